// The live tree in sysfs: /sys/firmware/devicetree/base holds a directory
// per node and a read-only file per property whose content is the value's
// raw bytes; /proc/device-tree links to it. Names that collide within one
// directory get "#1", "#2" ... appended.
#include "of_private.h"

#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/kobject.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

namespace orvek {

kset* devicetree_kset;

namespace {

// Nodes are never freed: the tree lives as long as the system.
void of_node_release(kobject*) {}

}  // namespace

const kobj_type of_node_ktype = {.release = of_node_release};

namespace {

ssize_t of_node_property_read(file*, kobject*, bin_attribute* bin_attr, char* buf, loff_t offset, size_t count)
{
    property* pp = container_of(bin_attr, property, attr);
    if (offset < 0 || offset >= pp->length)
        return 0;
    size_t n = min(count, size_t(pp->length - offset));
    memcpy(buf, static_cast<const char*>(pp->value) + offset, n);
    return ssize_t(n);
}

// Whether dir's directory has an entry called name.
bool dir_has_entry(kobject* dir, const char* name)
{
    char* dir_path = kobject_get_path(dir, GFP_KERNEL);
    if (!dir_path)
        return false;
    char* path = kasprintf(GFP_KERNEL, "/sys%s/%s", dir_path, name);
    kfree(dir_path);
    bool exists = path && sysfs_path_mode(path);
    kfree(path);
    return exists;
}

// A copy of orig_name, or of it with "#N" appended when the name is taken
// in dir (the 16th candidate is taken unchecked); null when memory is short.
char* safe_name(kobject* dir, const char* orig_name)
{
    char* name = kstrdup(orig_name, GFP_KERNEL);
    int i = 0;
    while (i < 16 && name && dir_has_entry(dir, name)) {
        kfree(name);
        name = kasprintf(GFP_KERNEL, "%s#%i", orig_name, ++i);
    }
    if (!name)
        return nullptr;
    if (i)
        pr_warn("Duplicate name in %s, renamed to \"%s\"\n", kobject_name(dir), name);
    return name;
}

bool secure_property(const property* pp) { return !strncmp(pp->name, "security-", 9); }

void remove_property_file(device_node* np, property* pp)
{
    if (!pp->attr.attr.name)
        return;
    sysfs_remove_bin_file(&np->kobj, &pp->attr);
    kfree(pp->attr.attr.name);
    pp->attr.attr.name = nullptr;
}

const char* node_basename(const device_node* np)
{
    const char* slash = strrchr(np->node_name, '/');
    return slash ? slash + 1 : np->node_name;
}

}  // namespace

int __of_add_property_sysfs(device_node* np, property* pp)
{
    if (!devicetree_kset || !of_node_is_attached(np))
        return 0;
    // Security-sensitive values are shown to their owner only, unsized.
    bool secure = secure_property(pp);
    pp->attr.attr.name = safe_name(&np->kobj, pp->name);
    pp->attr.attr.mode = secure ? 0400 : 0444;
    pp->attr.size = secure ? 0 : size_t(pp->length);
    pp->attr.read = of_node_property_read;
    int rc = pp->attr.attr.name ? sysfs_create_bin_file(&np->kobj, &pp->attr) : -ENOMEM;
    if (WARN(rc, "error adding attribute %s to node %pOF\n", pp->name, np)) {
        kfree(pp->attr.attr.name);
        pp->attr.attr.name = nullptr;
    }
    return rc;
}

void __of_remove_property_sysfs(device_node* np, property* prop)
{
    if (devicetree_kset && of_node_is_attached(np))
        remove_property_file(np, prop);
}

void __of_update_property_sysfs(device_node* np, property* newprop, property* oldprop)
{
    if (!devicetree_kset)
        return;
    if (oldprop)
        __of_remove_property_sysfs(np, oldprop);
    __of_add_property_sysfs(np, newprop);
}

int __of_attach_node_sysfs(device_node* np)
{
    if (!devicetree_kset)
        return 0;
    if (!(np->kobj.state & KOBJ_STATE_INITIALIZED))
        kobject_init(&np->kobj, &of_node_ktype);
    np->kobj.kset = devicetree_kset;
    char* name;
    kobject* parent;
    if (!np->parent) {
        // The root lands in the kset's own directory.
        name = safe_name(&devicetree_kset->kobj, "base");
        parent = nullptr;
    } else {
        name = safe_name(&np->parent->kobj, node_basename(np));
        parent = &np->parent->kobj;
    }
    if (!name)
        return -ENOMEM;
    int rc = kobject_add(&np->kobj, parent, "%s", name);
    kfree(name);
    if (rc)
        return rc;
    property* pp;
    for_each_property_of_node(np, pp)
        __of_add_property_sysfs(np, pp);
    return 0;
}

void __of_detach_node_sysfs(device_node* np)
{
    BUG_ON(!(np->kobj.state & KOBJ_STATE_INITIALIZED));
    if (!devicetree_kset || !of_node_is_attached(np))
        return;
    property* pp;
    for_each_property_of_node(np, pp)
        remove_property_file(np, pp);
    kobject_del(&np->kobj);
}

void of_core_init()
{
    mutex_lock(&of_tree_mutex);
    devicetree_kset = kset_create_and_add("devicetree", nullptr, firmware_kobj);
    if (!devicetree_kset) {
        mutex_unlock(&of_tree_mutex);
        pr_err("OF: failed to register existing nodes\n");
        return;
    }
    device_node* np;
    for_each_of_allnodes(np) {
        __of_attach_node_sysfs(np);
        if (np->phandle) {
            unsigned slot = u32(np->phandle * 0x61C88647u) >> 25;
            spin_irqsave_guard guard(&of_tree_lock);
            if (!of_phandle_cache[slot])
                of_phandle_cache[slot] = np;
        }
    }
    mutex_unlock(&of_tree_mutex);
    if (of_root)
        proc_symlink("device-tree", nullptr, "/sys/firmware/devicetree/base");
}

}  // namespace orvek
