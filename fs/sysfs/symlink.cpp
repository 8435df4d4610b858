// sysfs links: a kernfs symlink in one kobject's directory (or at the root)
// to another kobject's directory.
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/kernfs.h>
#include <orvek/kobject.h>
#include <orvek/sysfs.h>

#include "sysfs.h"

namespace orvek {

namespace {

// The directory node of an object, or null when it has none (or is being
// removed, which clears it first).
kernfs_node* dir_of(kobject* kobj) { return smp_load_acquire(&kobj->dir_node); }

// Shared by all creation calls. A target without a directory is a quiet -ENOENT, while a missing
// name or parent is a caller's mistake and warns.
int sysfs_do_create_link_sd(kernfs_node* parent, kobject* target_kobj, const char* name, bool warn)
{
    if (WARN_ON(!name || !parent))
        return -EINVAL;
    kernfs_node* target = dir_of(target_kobj);
    if (!target)
        return -ENOENT;
    // Holds the target's node only for the duration of the call.
    kernfs_get(target);
    kernfs_node* kn = kernfs_create_link(parent, name, target);
    kernfs_put(target);
    if (!IS_ERR(kn))
        return 0;
    if (warn && PTR_ERR(kn) == -EEXIST)
        sysfs_warn_dup(parent, name);
    return int(PTR_ERR(kn));
}

// A null kobj means the root of the hierarchy. An object without a directory is answered here with
// -EFAULT, before the warning in sysfs_do_create_link_sd can fire.
int sysfs_do_create_link(kobject* kobj, kobject* target, const char* name, bool warn)
{
    kernfs_node* parent = kobj ? kobj->dir_node : sysfs_root_node();
    if (!parent)
        return -EFAULT;
    return sysfs_do_create_link_sd(parent, target, name, warn);
}

}  // namespace

int sysfs_create_link_sd(kernfs_node* kn, kobject* target, const char* name)
{
    return sysfs_do_create_link_sd(kn, target, name, true);
}

int sysfs_create_link(kobject* kobj, kobject* target, const char* name)
{
    return sysfs_do_create_link(kobj, target, name, true);
}

int sysfs_create_link_nowarn(kobject* kobj, kobject* target, const char* name)
{
    return sysfs_do_create_link(kobj, target, name, false);
}

// Looks only for an untagged name; a link in a tagged directory goes through sysfs_delete_link.
void sysfs_remove_link(kobject* kobj, const char* name)
{
    kernfs_node* parent = kobj ? kobj->dir_node : sysfs_root_node();
    kernfs_remove_by_name_ns(parent, name, nullptr);
}

// In a tagged directory the link is found under its target's tag, so this must run while targ
// still has its directory. Otherwise the search is made without a tag.
void sysfs_delete_link(kobject* kobj, kobject* targ, const char* name)
{
    const void* ns = nullptr;
    kernfs_node* target = dir_of(targ);
    if (target && kernfs_ns_enabled(kobj->dir_node))
        ns = target->ns;
    kernfs_remove_by_name_ns(kobj->dir_node, name, ns);
}

int sysfs_rename_link_ns(kobject* kobj, kobject* targ, const char* old_name, const char* new_name,
                         const void* new_ns)
{
    // The parent as for creation: an object without a directory has no
    // links to rename.
    kernfs_node* parent = kobj ? kobj->dir_node : sysfs_root_node();
    if (!parent)
        return -EFAULT;
    kernfs_node* target = dir_of(targ);
    const void* old_ns = target ? target->ns : nullptr;
    kernfs_node* kn = kernfs_find_and_get_ns(parent, old_name, old_ns);
    if (!kn)
        return -ENOENT;
    int result = -EINVAL;
    // The link must lead to targ's own directory node, whose priv is the object. A link to a
    // single attribute, as compat_only_sysfs_link_entry_to_kobj can make, gives -EINVAL.
    if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.target->priv == targ)
        result = kernfs_rename_ns(kn, parent, new_name, new_ns);
    kernfs_put(kn);
    return result;
}

EXPORT_SYMBOL_GPL(sysfs_create_link);
EXPORT_SYMBOL_GPL(sysfs_create_link_nowarn);
EXPORT_SYMBOL_GPL(sysfs_remove_link);
EXPORT_SYMBOL_GPL(sysfs_rename_link_ns);

}  // namespace orvek
