// sysfs directories: one per kobject, under its parent's or at the root, and
// the permanently empty directories other file systems are mounted on.
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/kernfs.h>
#include <orvek/kobject.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "sysfs.h"

namespace orvek {

namespace {

constexpr size_t SYSFS_PATH_MAX = 4096;

}  // namespace

void sysfs_warn_dup(kernfs_node* parent, const char* name)
{
    auto* buf = static_cast<char*>(kzalloc(SYSFS_PATH_MAX, GFP_KERNEL));
    if (buf)
        kernfs_path_from_node(parent, nullptr, buf, SYSFS_PATH_MAX);
    pr_warn("sysfs: cannot create duplicate filename '%s/%s'\n", buf ? buf : "", name);
    dump_stack();
    kfree(buf);
}

int sysfs_create_dir_ns(kobject* kobj, const void* ns)
{
    if (WARN_ON(!kobj))
        return -EINVAL;
    kernfs_node* parent = kobj->parent ? kobj->parent->dir_node : sysfs_root_node();
    if (!parent)
        return -ENOENT;
    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    kernfs_node* kn = kernfs_create_dir_ns(parent, kobject_name(kobj), SYSFS_DIR_MODE, uid, gid, kobj, ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, kobject_name(kobj));
        return int(PTR_ERR(kn));
    }
    kobj->dir_node = kn;
    return 0;
}

void sysfs_remove_dir(kobject* kobj)
{
    // The object forgets its node first, so that links made to it from now
    // on fail rather than point into a tree being removed.
    kernfs_node* kn = kobj->dir_node;
    smp_store_release(&kobj->dir_node, nullptr);
    if (kn) {
        WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
        kernfs_remove(kn);
    }
}

int sysfs_rename_dir_ns(kobject* kobj, const char* new_name, const void* new_ns)
{
    kernfs_node* parent = kernfs_get_parent(kobj->dir_node);
    int ret = kernfs_rename_ns(kobj->dir_node, parent, new_name, new_ns);
    kernfs_put(parent);
    return ret;
}

int sysfs_move_dir_ns(kobject* kobj, kobject* new_parent_kobj, const void* new_ns)
{
    kernfs_node* kn = kobj->dir_node;
    kernfs_node* new_parent =
        new_parent_kobj && new_parent_kobj->dir_node ? new_parent_kobj->dir_node : sysfs_root_node();
    // The name is the node's own, which the move may replace.
    char* name = kstrdup(kn->name, GFP_KERNEL);
    if (!name)
        return -ENOMEM;
    int ret = kernfs_rename_ns(kn, new_parent, name, new_ns);
    kfree(name);
    return ret;
}

int sysfs_create_mount_point(kobject* parent_kobj, const char* name)
{
    kernfs_node* parent = parent_kobj->dir_node;
    kernfs_node* kn = kernfs_create_empty_dir(parent, name);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, name);
        return int(PTR_ERR(kn));
    }
    return 0;
}

void sysfs_remove_mount_point(kobject* parent_kobj, const char* name)
{
    kernfs_remove_by_name_ns(parent_kobj->dir_node, name, nullptr);
}

EXPORT_SYMBOL_GPL(sysfs_create_dir_ns);
EXPORT_SYMBOL_GPL(sysfs_create_mount_point);
EXPORT_SYMBOL_GPL(sysfs_move_dir_ns);
EXPORT_SYMBOL_GPL(sysfs_remove_mount_point);
EXPORT_SYMBOL_GPL(sysfs_rename_dir_ns);

}  // namespace orvek
