// sysfs: the driver model's kobjects as a file system. It is one kernfs
// hierarchy: every kobject in it has a directory node whose priv is the
// kobject, every attribute a file node whose priv is the attribute, and links
// between kobjects are kernfs symlinks. Text attributes are read through the
// kobject type's show and written through its store operation; binary
// attributes have their own read, write and mmap.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>
#include <orvek/uidgid.h>

namespace orvek {

struct kobject;
struct kernfs_node;
struct file;
struct address_space;
struct vm_area_struct;

// Mode bit of an attribute whose read and write buffer is allocated once at
// open; only the permission bits 0777 reach the file.
constexpr umode_t SYSFS_PREALLOC = 0x1000;

struct attribute {
    const char* name;
    umode_t mode;
};

// A file of raw bytes. size is the file size shown and the limit of reads
// and writes (0: no limit).
struct bin_attribute {
    attribute attr;
    size_t size;
    void* private_;  // free for the owner
    address_space* (*f_mapping)();
    ssize_t (*read)(file* filp, kobject* kobj, bin_attribute* attr, char* buf, loff_t off, size_t count);
    ssize_t (*write)(file* filp, kobject* kobj, bin_attribute* attr, char* buf, loff_t off, size_t count);
    int (*mmap)(file* filp, kobject* kobj, bin_attribute* attr, vm_area_struct* vma);
};

// A set of attributes made and removed together; with a name they live in a
// subdirectory of that name. The visibility callbacks return the mode to
// use, 0 leaving the attribute out. Both lists end with null.
struct attribute_group {
    const char* name;
    umode_t (*is_visible)(kobject* kobj, attribute* attr, int n);
    umode_t (*is_bin_visible)(kobject* kobj, bin_attribute* attr, int n);
    attribute** attrs;
    bin_attribute** bin_attrs;
};

struct sysfs_ops {
    ssize_t (*show)(kobject* kobj, attribute* attr, char* buf);
    ssize_t (*store)(kobject* kobj, attribute* attr, const char* buf, size_t count);
};

// Size of the buffer show fills and of the longest text store is given.
constexpr size_t SYSFS_BUF_SIZE = 4096;
// File-system magic of a sysfs super block.
constexpr unsigned long SYSFS_MAGIC = 0x62656572;

ORVEK_C_BEGIN
// Start-up: the hierarchy and the "sysfs" file system.
int sysfs_init();

// Directories. The object's directory goes under its parent's, or at the
// root when it has no parent: -ENOENT when the parent has no directory,
// -EEXIST (with the duplicate warning) when the name is taken.
int sysfs_create_dir_ns(kobject* kobj, const void* ns);
void sysfs_remove_dir(kobject* kobj);
int sysfs_rename_dir_ns(kobject* kobj, const char* new_name, const void* new_ns);
// Moves the directory under new_parent's (the root for null or one without
// a directory).
int sysfs_move_dir_ns(kobject* kobj, kobject* new_parent, const void* new_ns);
// A permanently empty directory on which another file system is mounted.
int sysfs_create_mount_point(kobject* parent_kobj, const char* name);
void sysfs_remove_mount_point(kobject* parent_kobj, const char* name);

// Attribute files; -EEXIST (with the duplicate warning) for a taken name.
int sysfs_create_file_ns(kobject* kobj, const attribute* attr, const void* ns);
// Null-terminated list; on failure the files already made are removed.
int sysfs_create_files(kobject* kobj, const attribute* const* attrs);
// Adds one attribute to the named group of the object, or to the object's
// own directory when group is null; -ENOENT without that group.
int sysfs_add_file_to_group(kobject* kobj, const attribute* attr, const char* group);
int sysfs_chmod_file(kobject* kobj, const attribute* attr, umode_t mode);
void sysfs_remove_file_ns(kobject* kobj, const attribute* attr, const void* ns);
void sysfs_remove_files(kobject* kobj, const attribute* const* attrs);
void sysfs_remove_file_from_group(kobject* kobj, const attribute* attr, const char* group);
// From the attribute's own store: removes it; true for the one caller that
// did.
bool sysfs_remove_file_self(kobject* kobj, const attribute* attr);
int sysfs_create_bin_file(kobject* kobj, const bin_attribute* attr);
void sysfs_remove_bin_file(kobject* kobj, const bin_attribute* attr);

// Signals a change of the attribute (in the named subdirectory, if any) to
// pollers of the file.
void sysfs_notify(kobject* kobj, const char* dir, const char* attr);
// For a store that waits for its own file's removal: drops its active
// reference and returns the node (null when the file is missing), which the
// unbreak takes back.
kernfs_node* sysfs_break_active_protection(kobject* kobj, const attribute* attr);
void sysfs_unbreak_active_protection(kernfs_node* kn);

// Owners: of one file by name; of the directory with the files directly in
// it and the type's default groups; of the link named name that points to
// targ. -EINVAL for an object not in sysfs, -ENOENT when the entry is
// missing.
int sysfs_file_change_owner(kobject* kobj, const char* name, kuid_t uid, kgid_t gid);
int sysfs_change_owner(kobject* kobj, kuid_t uid, kgid_t gid);
int sysfs_link_change_owner(kobject* kobj, kobject* targ, const char* name, kuid_t uid, kgid_t gid);

// Links: name in kobj's directory (the root for null) to target's.
int sysfs_create_link(kobject* kobj, kobject* target, const char* name);
// The same without the duplicate warning.
int sysfs_create_link_nowarn(kobject* kobj, kobject* target, const char* name);
void sysfs_remove_link(kobject* kobj, const char* name);
int sysfs_rename_link_ns(kobject* kobj, kobject* target, const char* old_name, const char* new_name,
                         const void* new_ns);
// Removes the link name to target, with target's tag in a tagged directory.
void sysfs_delete_link(kobject* kobj, kobject* target, const char* name);

// Groups. A failed group leaves no file of it behind (nor, at creation, its
// subdirectory). Update re-asks visibility and re-creates the files.
int sysfs_create_group(kobject* kobj, const attribute_group* grp);
int sysfs_update_group(kobject* kobj, const attribute_group* grp);
// Null-terminated lists of groups (null succeeds); a failing group removes
// those already made.
int sysfs_create_groups(kobject* kobj, const attribute_group* const* groups);
int sysfs_update_groups(kobject* kobj, const attribute_group* const* groups);
void sysfs_remove_group(kobject* kobj, const attribute_group* grp);
void sysfs_remove_groups(kobject* kobj, const attribute_group* const* groups);
// Adds (removes) the group's attrs to (from) the existing directory the
// group names.
int sysfs_merge_group(kobject* kobj, const attribute_group* grp);
void sysfs_unmerge_group(kobject* kobj, const attribute_group* grp);
int sysfs_add_link_to_group(kobject* kobj, const char* group_name, kobject* target, const char* link_name);
void sysfs_remove_link_from_group(kobject* kobj, const char* group_name, const char* link_name);
// A link in kobj's directory to the entry target_name of target's directory,
// named link_name (target_name when null).
int compat_only_sysfs_link_entry_to_kobj(kobject* kobj, kobject* target, const char* target_name,
                                         const char* link_name);
int sysfs_group_change_owner(kobject* kobj, const attribute_group* grp, kuid_t uid, kgid_t gid);
int sysfs_groups_change_owner(kobject* kobj, const attribute_group* const* groups, kuid_t uid, kgid_t gid);

// Formats into a show buffer, which must start a page; returns the length
// (at most SYSFS_BUF_SIZE - 1), 0 with a warning for a bad buffer.
int sysfs_emit(char* buf, const char* fmt, ...) __printf(2, 3);
// Formats at offset at of a show buffer; returns the length added.
int sysfs_emit_at(char* buf, int at, const char* fmt, ...) __printf(3, 4);

// Access by path ("/sys/kernel/warn_count") for the kernel's own tests,
// without a mount. Reads and writes check as an open of the file does: a
// file without read (write) permission bits, or whose operations cannot
// read (write), refuses with -EACCES for every caller; a missing one gives
// -ENOENT, a directory -EISDIR. Returns the bytes read or the store's
// result.
ssize_t sysfs_read_file(const char* path, char* buf, size_t size);
ssize_t sysfs_write_file(const char* path, const char* text, size_t count);
// The permission bits of the file or directory at path (links are
// followed), or 0 when there is none.
umode_t sysfs_path_mode(const char* path);
// The owner of the entry at path itself (a final link is not followed).
int sysfs_path_owner(const char* path, kuid_t* uid, kgid_t* gid);
// The entries of the directory at path, sorted by name, one a line: a
// directory's name ends with "/", a link's with "@" and its target's path.
// Returns the length written (cut to size), or -ENOENT / -ENOTDIR.
ssize_t sysfs_list_dir(const char* path, char* buf, size_t size);
ORVEK_C_END

inline int sysfs_create_file(kobject* kobj, const attribute* attr) { return sysfs_create_file_ns(kobj, attr, nullptr); }
inline void sysfs_remove_file(kobject* kobj, const attribute* attr) { sysfs_remove_file_ns(kobj, attr, nullptr); }
inline int sysfs_rename_link(kobject* kobj, kobject* target, const char* old_name, const char* new_name)
{
    return sysfs_rename_link_ns(kobj, target, old_name, new_name, nullptr);
}

}  // namespace orvek
