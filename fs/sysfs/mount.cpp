// The sysfs hierarchy and the "sysfs" file system. Super blocks are shared
// per network-namespace tag; a new one belongs to the initial user namespace
// whoever mounts, and is visible to mounts inside user namespaces.
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/kernfs.h>
#include <orvek/kobject.h>
#include <orvek/net_namespace.h>
#include <orvek/radix-tree.h>
#include <orvek/slab.h>
#include <orvek/sysfs.h>
#include <orvek/user_namespace.h>

#include "sysfs.h"

namespace orvek {

namespace {

kernfs_root* sysfs_root;
kernfs_node* sysfs_root_kn;

int sysfs_get_tree(fs_context* fc)
{
    auto* kfc = static_cast<kernfs_fs_context*>(fc->fs_private);
    int ret = kernfs_get_tree(fc);
    if (ret)
        return ret;
    if (kfc->new_sb_created)
        fc->root->d_sb->s_iflags |= SB_I_USERNS_VISIBLE;
    return 0;
}

void sysfs_fs_context_free(fs_context* fc)
{
    auto* kfc = static_cast<kernfs_fs_context*>(fc->fs_private);
    if (kfc->ns_tag)
        kobj_ns_drop(KOBJ_NS_TYPE_NET, kfc->ns_tag);
    kernfs_free_fs_context(fc);
    kfree(kfc);
}

const fs_context_operations sysfs_fs_context_ops = {
    .free = sysfs_fs_context_free,
    .get_tree = sysfs_get_tree,
};

int sysfs_init_fs_context(fs_context* fc)
{
    if (!(fc->sb_flags & SB_KERNMOUNT) && !kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET))
        return -EPERM;
    auto* kfc = static_cast<kernfs_fs_context*>(kzalloc(sizeof(kernfs_fs_context), GFP_KERNEL));
    if (!kfc)
        return -ENOMEM;
    kfc->ns_tag = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
    kfc->root = sysfs_root;
    kfc->magic = SYSFS_MAGIC;
    fc->fs_private = kfc;
    fc->ops = &sysfs_fs_context_ops;
    // A mount tagged with a network namespace belongs to that namespace's
    // owner.
    if (kfc->ns_tag) {
        put_user_ns(fc->user_ns);
        fc->user_ns = get_user_ns(static_cast<struct net*>(kfc->ns_tag)->user_ns);
    }
    fc->global = true;
    return 0;
}

void sysfs_kill_sb(superblock* sb)
{
    void* ns = const_cast<void*>(kernfs_super_ns(sb));
    kernfs_kill_sb(sb);
    kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
}

fs_type sysfs_fs_type = {
    .name = "sysfs",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = sysfs_init_fs_context,
    .kill_sb = sysfs_kill_sb,
};

}  // namespace

int sysfs_init()
{
    if (sysfs_root)
        return 0;
    kernfs_root* root = kernfs_create_root(nullptr, KERNFS_ROOT_RECHECK_OPEN_PERMISSION, nullptr);
    if (IS_ERR(root))
        return int(PTR_ERR(root));
    int err = register_filesystem(&sysfs_fs_type);
    if (err) {
        kernfs_destroy_root(root);
        return err;
    }
    sysfs_root = root;
    sysfs_root_kn = kernfs_root_to_node(root);
    return 0;
}

// The VFS start-up makes the hierarchy before any kobject is registered. A
// kobject registered without it (by the host's tests of the driver model,
// which start nothing) starts the node numbering, kernfs and sysfs here on
// first use.
kernfs_node* sysfs_root_node()
{
    if (unlikely(!sysfs_root_kn)) {
        radix_tree_init();
        kernfs_init();
        sysfs_init();
    }
    return sysfs_root_kn;
}

}  // namespace orvek
