// Private calls between the parts of sysfs: the hierarchy's root node, the
// duplicate-name warning, and file and link creation in a given directory
// node (shared by the group code).
#pragma once

#include <orvek/compiler.h>
#include <orvek/kernfs.h>
#include <orvek/kobject.h>
#include <orvek/sysfs.h>
#include <orvek/types.h>
#include <orvek/uidgid.h>

namespace orvek {

ORVEK_C_BEGIN
// The parent of every kobject directory whose kobject has no parent.
kernfs_node* sysfs_root_node();
// "sysfs: cannot create duplicate filename '<parent's path>/<name>'" with a
// stack trace.
void sysfs_warn_dup(kernfs_node* parent, const char* name);
int sysfs_add_file_mode_ns(kernfs_node* parent, const attribute* attr, umode_t mode, kuid_t uid, kgid_t gid,
                           const void* ns);
int sysfs_add_bin_file_mode_ns(kernfs_node* parent, const bin_attribute* battr, umode_t mode, kuid_t uid,
                               kgid_t gid, const void* ns);
int sysfs_create_link_sd(kernfs_node* kn, kobject* target, const char* name);
ORVEK_C_END

// kobj's directory (no group) or its group subdirectory, with a reference, or
// null.
inline kernfs_node* sysfs_group_dir(kobject* kobj, const char* group)
{
    if (!group) {
        kernfs_get(kobj->dir_node);
        return kobj->dir_node;
    }
    return kernfs_find_and_get_ns(kobj->dir_node, group, nullptr);
}

// The mode of a kobject's directory and of its groups' directories.
constexpr umode_t SYSFS_DIR_MODE = 0755;

}  // namespace orvek
