// sysfs: the /sys tree, in which every kobject is a directory and its
// attributes are text files read through the object's show and written
// through its store operation.
//
// TODO(interim): the least of sysfs that attribute owners need: directories
// of kobjects, attribute files, groups and links, kept in a small tree of
// nodes and reached by path (sysfs_read_file, sysfs_write_file) until kernfs
// and the mounted file system exist.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>
#include <orvek/uidgid.h>

namespace orvek {

struct kobject;
struct kernfs_node;
struct file;

struct attribute {
    const char* name;
    umode_t mode;
};

// A file of raw bytes: reads are limited to size (0: no limit) before the
// read routine is called.
struct bin_attribute {
    attribute attr;
    size_t size;
    ssize_t (*read)(file* filp, kobject* kobj, bin_attribute* attr, char* buf, loff_t off, size_t count);
};

// A set of attributes made and removed together; with a name they live in a
// subdirectory of that name. Both lists end with null.
struct attribute_group {
    const char* name;
    attribute** attrs;
    bin_attribute** bin_attrs;
};

struct sysfs_ops {
    ssize_t (*show)(kobject* kobj, attribute* attr, char* buf);
    ssize_t (*store)(kobject* kobj, attribute* attr, const char* buf, size_t count);
};

// Size of the buffer show fills and of the longest text store is given.
constexpr size_t SYSFS_BUF_SIZE = 4096;

ORVEK_C_BEGIN
// The object's directory under its parent's, or at the root when it has no
// parent: -ENOENT when the parent has no directory, -EEXIST (with a warning)
// when the name is taken. The node is stored in the object.
int sysfs_create_dir_ns(kobject* kobj, const void* ns);
void sysfs_remove_dir(kobject* kobj);
int sysfs_rename_dir_ns(kobject* kobj, const char* new_name, const void* new_ns);
// Moves the directory under new_parent's (the root for null).
int sysfs_move_dir_ns(kobject* kobj, kobject* new_parent, const void* new_ns);
// A node stays allocated while a reference is held, even after removal.
void sysfs_node_get(kernfs_node* kn);
void sysfs_node_put(kernfs_node* kn);
// The number of subdirectories of a directory node.
unsigned kernfs_subdir_count(const kernfs_node* kn);
// Marks an empty directory so that its children are told apart by tag.
void kernfs_enable_ns(kernfs_node* kn);
// A link named name in kobj's directory (the root for null) to target's.
int sysfs_create_link(kobject* kobj, kobject* target, const char* name);
void sysfs_remove_link(kobject* kobj, const char* name);
void sysfs_delete_link(kobject* dir, kobject* target, const char* name);
int sysfs_rename_link_ns(kobject* dir, kobject* target, const char* old_name, const char* new_name, const void* ns);
// Null-terminated lists of groups (null succeeds); a failing group removes
// those already made.
int sysfs_create_groups(kobject* kobj, const attribute_group* const* groups);
void sysfs_remove_groups(kobject* kobj, const attribute_group* const* groups);
int sysfs_create_file_ns(kobject* kobj, const attribute* attr, const void* ns);
int sysfs_create_bin_file(kobject* kobj, const bin_attribute* attr);
void sysfs_remove_bin_file(kobject* kobj, const bin_attribute* attr);
void sysfs_remove_file_ns(kobject* kobj, const attribute* attr, const void* ns);
// 0, -EEXIST when a name is taken (nothing of the group is left), -ENOMEM.
int sysfs_create_group(kobject* kobj, const attribute_group* grp);
void sysfs_remove_group(kobject* kobj, const attribute_group* grp);
// Adds one attribute to the named group of the object, or to the object's
// own directory when group is null.
int sysfs_add_file_to_group(kobject* kobj, const attribute* attr, const char* group);
// Owners: of a directory with the files directly in it, of one file by
// name, of the files of groups (a named group's directory with its files),
// of the link named name that points to targ. -ENOENT when one is missing.
int sysfs_change_owner(kobject* kobj, kuid_t uid, kgid_t gid);
int sysfs_file_change_owner(kobject* kobj, const char* name, kuid_t uid, kgid_t gid);
int sysfs_groups_change_owner(kobject* kobj, const attribute_group* const* groups, kuid_t uid, kgid_t gid);
int sysfs_link_change_owner(kobject* kobj, kobject* targ, const char* name, kuid_t uid, kgid_t gid);
// The owner of the entry at path itself (a final link is not followed).
int sysfs_path_owner(const char* path, kuid_t* uid, kgid_t* gid);
// Formats into a show buffer; returns the length.
int sysfs_emit(char* buf, const char* fmt, ...) __printf(2, 3);
// Formats at offset at of a show buffer; returns the length added.
int sysfs_emit_at(char* buf, int at, const char* fmt, ...) __printf(3, 4);

// Path access ("/sys/kernel/warn_count"): a file without read (write)
// permission bits refuses reads (writes) with -EACCES for every caller, a
// missing one gives -ENOENT, a directory -EISDIR. Returns the bytes read or
// the store's result.
ssize_t sysfs_read_file(const char* path, char* buf, size_t size);
ssize_t sysfs_write_file(const char* path, const char* text, size_t count);
// The mode of the file or directory at path (links are followed), or 0
// when there is none.
umode_t sysfs_path_mode(const char* path);
// The entries of the directory at path, sorted by name, one a line: a
// directory's name ends with "/", a link's with "@" and its target's path.
// Returns the length written (cut to size), or -ENOENT / -ENOTDIR.
ssize_t sysfs_list_dir(const char* path, char* buf, size_t size);
ORVEK_C_END

inline int sysfs_create_file(kobject* kobj, const attribute* attr) { return sysfs_create_file_ns(kobj, attr, nullptr); }
inline void sysfs_remove_file(kobject* kobj, const attribute* attr) { sysfs_remove_file_ns(kobj, attr, nullptr); }

}  // namespace orvek
