// sysfs attribute groups: a set of attribute files added to a kobject's
// directory, or to a named subdirectory of it, in one call, with
// per-attribute visibility decided by callbacks.
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/kernfs.h>
#include <orvek/kobject.h>
#include <orvek/printk.h>
#include <orvek/sysfs.h>

#include "sysfs.h"

namespace orvek {

namespace {

// Modes a group's attribute may have: the preallocation bit and read for
// all, write for owner and group.
constexpr umode_t SYSFS_GROUP_MODE_MASK = SYSFS_PREALLOC | 0664;

// Works by name and ignores each removal's result, so an attribute that was hidden and never got a
// file does not stop the walk.
void remove_files(kernfs_node* parent, const attribute_group* grp)
{
    if (grp->attrs)
        for (attribute* const* attr = grp->attrs; *attr; ++attr)
            kernfs_remove_by_name_ns(parent, (*attr)->name, nullptr);
    if (grp->bin_attrs)
        for (bin_attribute* const* battr = grp->bin_attrs; *battr; ++battr)
            kernfs_remove_by_name_ns(parent, (*battr)->attr.name, nullptr);
}

// Removes the files of the group's attributes only: a file of the same name
// made from another attribute (the one a failed create collided with) is
// not the group's and stays.
void remove_own_files(kernfs_node* parent, const attribute_group* grp)
{
    auto remove_own = [parent](const char* name, const void* attr) {
        // The lookup takes a reference, which keeps kn usable through its own removal until the
        // put below.
        kernfs_node* kn = kernfs_find_and_get_ns(parent, name, nullptr);
        // Comparing priv with the attribute's address tells apart two attributes that share a
        // name.
        if (kn && kernfs_type(kn) == KERNFS_FILE && kn->priv == attr)
            kernfs_remove(kn);
        kernfs_put(kn);
    };
    if (grp->attrs)
        for (attribute* const* attr = grp->attrs; *attr; ++attr)
            remove_own((*attr)->name, *attr);
    // For a binary file the address compared is that of the bin_attribute, while the name comes
    // from its inner attr.
    if (grp->bin_attrs)
        for (bin_attribute* const* battr = grp->bin_attrs; *battr; ++battr)
            remove_own((*battr)->attr.name, *battr);
}

// Bits outside the mask are reported and then dropped, not refused: a mode of 0666 warns and the
// file is made with 0664, while 0444 passes unchanged.
umode_t checked_mode(const char* name, umode_t mode)
{
    WARN(mode & ~SYSFS_GROUP_MODE_MASK, "Attribute %s: Invalid permissions 0%o\n", name, unsigned(mode));
    return mode & SYSFS_GROUP_MODE_MASK;
}

// Makes the text files first, then the binary ones, in the directory parent. The first failure
// ends the work and takes back the group's files through remove_own_files, so the caller is left
// with either the visible files or none of the group's.
int create_files(kernfs_node* parent, kobject* kobj, kuid_t uid, kgid_t gid, const attribute_group* grp,
                 bool update)
{
    int error = 0;
    if (grp->attrs) {
        for (int i = 0; grp->attrs[i] && !error; ++i) {
            attribute* attr = grp->attrs[i];
            umode_t mode = attr->mode;
            // An update re-asks visibility, so the file is made anew.
            if (update)
                kernfs_remove_by_name_ns(parent, attr->name, nullptr);
            // The callback's answer replaces the attribute's own mode, and zero means no file. On
            // an update the old file is already gone by now, so answering zero is what hides an
            // attribute that was visible before.
            if (grp->is_visible) {
                mode = grp->is_visible(kobj, attr, i);
                if (!mode)
                    continue;
            }
            error = sysfs_add_file_mode_ns(parent, attr, checked_mode(attr->name, mode), uid, gid, nullptr);
        }
        if (error) {
            // The clean-up walks both lists, so when an update fails among the text files, the
            // binary files left from the earlier creation go too.
            remove_own_files(parent, grp);
            return error;
        }
    }
    if (grp->bin_attrs) {
        // The index restarts at zero here, so is_bin_visible gets a position in bin_attrs, not one
        // counted on from attrs.
        for (int i = 0; grp->bin_attrs[i] && !error; ++i) {
            bin_attribute* battr = grp->bin_attrs[i];
            umode_t mode = battr->attr.mode;
            if (update)
                kernfs_remove_by_name_ns(parent, battr->attr.name, nullptr);
            if (grp->is_bin_visible) {
                mode = grp->is_bin_visible(kobj, battr, i);
                if (!mode)
                    continue;
            }
            error =
                sysfs_add_bin_file_mode_ns(parent, battr, checked_mode(battr->attr.name, mode), uid, gid, nullptr);
        }
        if (error)
            remove_own_files(parent, grp);
    }
    return error;
}

// Common path of creation and update. Creation makes the named subdirectory, while an update needs
// it to exist. Without a group name both work directly in the object's own directory.
int internal_create_group(kobject* kobj, bool update, const attribute_group* grp)
{
    // A missing directory is warned about only for creation.
    if (WARN_ON(!kobj || (!update && !kobj->dir_node)))
        return -EINVAL;
    // An update of an object without a directory is a silent no-op error.
    if (!kobj->dir_node)
        return -EINVAL;
    // A group with neither list succeeds at once, so a name alone never yields an empty
    // subdirectory.
    if (!grp->attrs && !grp->bin_attrs)
        return 0;
    kuid_t uid;
    kgid_t gid;
    // The object's owner is given to the new subdirectory and to the files in it alike.
    kobject_get_ownership(kobj, &uid, &gid);
    kernfs_node* kn;
    if (grp->name) {
        if (update) {
            // This lookup takes a reference that the other two branches do not have; the last put
            // of the function returns it.
            kn = kernfs_find_and_get_ns(kobj->dir_node, grp->name, nullptr);
            if (!kn) {
                pr_warn("Can't update unknown attr grp name: %s/%s\n", kobject_name(kobj), grp->name);
                return -EINVAL;
            }
        } else {
            kn = kernfs_create_dir_ns(kobj->dir_node, grp->name, SYSFS_DIR_MODE, uid, gid, kobj, nullptr);
            if (IS_ERR(kn)) {
                if (PTR_ERR(kn) == -EEXIST)
                    sysfs_warn_dup(kobj->dir_node, grp->name);
                return int(PTR_ERR(kn));
            }
        }
    } else {
        kn = kobj->dir_node;
    }
    // Held while files are made, whichever branch chose kn, so that the removal below cannot free
    // the node before the put.
    kernfs_get(kn);
    int error = create_files(kn, kobj, uid, gid, grp, update);
    // Removes only a subdirectory made by this call. Without a name kn is the object's own
    // directory, which must stay, and a failed update leaves its subdirectory in place without the
    // group's files.
    if (error && grp->name && !update)
        kernfs_remove(kn);
    kernfs_put(kn);
    // A named update holds two references, one from the lookup and one from kernfs_get, and gives
    // back the second here.
    if (grp->name && update)
        kernfs_put(kn);
    return error;
}

// Hands the same iattr to each listed attribute's file. A name without a node ends the walk with
// -ENOENT, and files handled before it keep their new owner.
int group_attrs_change_owner(kernfs_node* grp_kn, const attribute_group* grp, iattr* newattrs)
{
    auto change = [grp_kn, newattrs](const char* name) {
        kernfs_node* kn = kernfs_find_and_get_ns(grp_kn, name, nullptr);
        if (!kn)
            return -ENOENT;
        int error = kernfs_setattr(kn, newattrs);
        kernfs_put(kn);
        return error;
    };
    if (grp->attrs)
        for (attribute* const* attr = grp->attrs; *attr; ++attr)
            if (int error = change((*attr)->name))
                return error;
    if (grp->bin_attrs)
        for (bin_attribute* const* battr = grp->bin_attrs; *battr; ++battr)
            if (int error = change((*battr)->attr.name))
                return error;
    return 0;
}

// Takes a null-terminated list; a null list is a success with nothing done.
int internal_create_groups(kobject* kobj, bool update, const attribute_group* const* groups)
{
    if (!groups)
        return 0;
    for (int i = 0; groups[i]; ++i) {
        int error = internal_create_group(kobj, update, groups[i]);
        if (error) {
            // Undoes the earlier groups in reverse order: if groups[2] fails, groups[1] and then
            // groups[0] are removed. The failing group has already cleaned up after itself. A
            // failed update takes the same path, so the groups before the failing one are removed,
            // not put back to their former state.
            while (--i >= 0)
                sysfs_remove_group(kobj, groups[i]);
            return error;
        }
    }
    return 0;
}

}  // namespace

int sysfs_create_group(kobject* kobj, const attribute_group* grp) { return internal_create_group(kobj, false, grp); }

int sysfs_update_group(kobject* kobj, const attribute_group* grp) { return internal_create_group(kobj, true, grp); }

int sysfs_create_groups(kobject* kobj, const attribute_group* const* groups)
{
    return internal_create_groups(kobj, false, groups);
}

int sysfs_update_groups(kobject* kobj, const attribute_group* const* groups)
{
    return internal_create_groups(kobj, true, groups);
}

// The object must still have its directory. A named group loses its whole subdirectory, including
// files merged or links added later; an unnamed one loses just the listed names.
void sysfs_remove_group(kobject* kobj, const attribute_group* grp)
{
    kernfs_node* parent = kobj->dir_node;
    kernfs_node* kn;
    if (grp->name) {
        kn = kernfs_find_and_get_ns(parent, grp->name, nullptr);
        if (!kn) {
            WARN(1, "sysfs group '%s' not found for kobject '%s'\n", grp->name, kobject_name(kobj));
            return;
        }
    } else {
        kn = parent;
        // Matches the reference that the named lookup takes, so both branches end in the same put.
        kernfs_get(kn);
    }
    remove_files(kn, grp);
    if (grp->name)
        kernfs_remove(kn);
    kernfs_put(kn);
}

void sysfs_remove_groups(kobject* kobj, const attribute_group* const* groups)
{
    if (!groups)
        return;
    for (int i = 0; groups[i]; ++i)
        sysfs_remove_group(kobj, groups[i]);
}

// Adds text files to a subdirectory that already exists, so grp must have a name and a non-null
// attrs list. The attributes' own modes are used as they stand, without is_visible or
// checked_mode.
int sysfs_merge_group(kobject* kobj, const attribute_group* grp)
{
    kernfs_node* parent = kernfs_find_and_get_ns(kobj->dir_node, grp->name, nullptr);
    if (!parent)
        return -ENOENT;
    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    int error = 0;
    int i = 0;
    // The increment also runs after a failure, which leaves i one past the failing entry. If
    // attrs[2] fails, i is 3, and the loop below steps to 2, skips it, and removes entries 1 and
    // 0. The failing name is skipped because it may belong to a file that was there before.
    for (; grp->attrs[i] && !error; ++i)
        error = sysfs_add_file_mode_ns(parent, grp->attrs[i], grp->attrs[i]->mode, uid, gid, nullptr);
    if (error) {
        // attrs[i - 1] failed; the ones before it were made by this call.
        for (--i; --i >= 0;)
            kernfs_remove_by_name_ns(parent, grp->attrs[i]->name, nullptr);
    }
    kernfs_put(parent);
    return error;
}

// Counterpart of sysfs_merge_group: the subdirectory and the files not listed in grp stay. A
// missing subdirectory is silently accepted.
void sysfs_unmerge_group(kobject* kobj, const attribute_group* grp)
{
    kernfs_node* parent = kernfs_find_and_get_ns(kobj->dir_node, grp->name, nullptr);
    if (!parent)
        return;
    for (attribute* const* attr = grp->attrs; *attr; ++attr)
        kernfs_remove_by_name_ns(parent, (*attr)->name, nullptr);
    kernfs_put(parent);
}

// The link goes into the group's subdirectory, which must exist; the reference on it is held
// across the creation.
int sysfs_add_link_to_group(kobject* kobj, const char* group_name, kobject* target, const char* link_name)
{
    kernfs_node* parent = kernfs_find_and_get_ns(kobj->dir_node, group_name, nullptr);
    if (!parent)
        return -ENOENT;
    int error = sysfs_create_link_sd(parent, target, link_name);
    kernfs_put(parent);
    return error;
}

void sysfs_remove_link_from_group(kobject* kobj, const char* group_name, const char* link_name)
{
    kernfs_node* parent = kernfs_find_and_get_ns(kobj->dir_node, group_name, nullptr);
    if (!parent)
        return;
    kernfs_remove_by_name_ns(parent, link_name, nullptr);
    kernfs_put(parent);
}

// Links to a single entry inside the target's directory, such as one attribute or group, instead
// of to the directory itself. Without symlink_name the link takes the entry's own name.
int compat_only_sysfs_link_entry_to_kobj(kobject* kobj, kobject* target_kobj, const char* target_name,
                                         const char* symlink_name)
{
    kernfs_node* target = smp_load_acquire(&target_kobj->dir_node);
    if (!target)
        return -ENOENT;
    kernfs_get(target);
    kernfs_node* entry = kernfs_find_and_get_ns(target, target_name, nullptr);
    // The entry carries its own reference, so the directory's can go before the link is made.
    kernfs_put(target);
    if (!entry)
        return -ENOENT;
    if (!symlink_name)
        symlink_name = target_name;
    kernfs_node* link = kernfs_create_link(kobj->dir_node, symlink_name, entry);
    if (PTR_ERR(link) == -EEXIST)
        sysfs_warn_dup(kobj->dir_node, symlink_name);
    kernfs_put(entry);
    return IS_ERR(link) ? int(PTR_ERR(link)) : 0;
}

// Changes the directory first and then the files. For a group without a name that directory is the
// object's own, so its owner changes as well.
int sysfs_group_change_owner(kobject* kobj, const attribute_group* grp, kuid_t uid, kgid_t gid)
{
    if (!kobject_in_sysfs(kobj))
        return -EINVAL;
    kernfs_node* grp_kn = sysfs_group_dir(kobj, grp->name);
    if (!grp_kn)
        return -ENOENT;
    iattr newattrs = {};
    // Only the fields flagged here are to be applied; the rest of newattrs is zero and must not
    // count as a request.
    newattrs.ia_valid = ATTR_UID | ATTR_GID;
    newattrs.ia_vfsuid = vfsuid_t{uid};
    newattrs.ia_vfsgid = vfsgid_t{gid};
    int error = kernfs_setattr(grp_kn, &newattrs);
    if (!error)
        error = group_attrs_change_owner(grp_kn, grp, &newattrs);
    kernfs_put(grp_kn);
    return error;
}

// Stops at the first group that fails; the groups before it keep the new owner.
int sysfs_groups_change_owner(kobject* kobj, const attribute_group* const* groups, kuid_t uid, kgid_t gid)
{
    if (!kobject_in_sysfs(kobj))
        return -EINVAL;
    if (!groups)
        return 0;
    int error = 0;
    for (int i = 0; groups[i] && !error; ++i)
        error = sysfs_group_change_owner(kobj, groups[i], uid, gid);
    return error;
}

EXPORT_SYMBOL_GPL(compat_only_sysfs_link_entry_to_kobj);
EXPORT_SYMBOL_GPL(sysfs_add_link_to_group);
EXPORT_SYMBOL_GPL(sysfs_create_group);
EXPORT_SYMBOL_GPL(sysfs_create_groups);
EXPORT_SYMBOL_GPL(sysfs_group_change_owner);
EXPORT_SYMBOL_GPL(sysfs_groups_change_owner);
EXPORT_SYMBOL_GPL(sysfs_merge_group);
EXPORT_SYMBOL_GPL(sysfs_remove_group);
EXPORT_SYMBOL_GPL(sysfs_remove_groups);
EXPORT_SYMBOL_GPL(sysfs_remove_link_from_group);
EXPORT_SYMBOL_GPL(sysfs_unmerge_group);
EXPORT_SYMBOL_GPL(sysfs_update_group);
EXPORT_SYMBOL_GPL(sysfs_update_groups);

}  // namespace orvek
