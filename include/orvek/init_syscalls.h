// Name-space operations for start-up code, before any user process exists:
// each takes kernel strings, resolves them from the current task's working
// directory and root, has the effect of the matching system call and
// returns 0 or a negative error. Nothing is logged; the caller decides what
// a failure means.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct file;
struct kstat;
struct timespec64;

ORVEK_C_BEGIN
// mount(2) of dev_name on dir_name (the last link followed).
int init_mount(const char* dev_name, const char* dir_name, const char* type_page, unsigned long flags, void* data_page);
// umount2(2): MNT_* flags, UMOUNT_NOFOLLOW leaves a final link unfollowed.
int init_umount(const char* name, int flags);
// The current task's working directory or root (the root needs
// CAP_SYS_CHROOT: -EPERM).
int init_chdir(const char* filename);
int init_chroot(const char* filename);
// Owner and group (-1 keeps one) and mode; AT_SYMLINK_NOFOLLOW changes a
// final link itself.
int init_chown(const char* filename, uid_t user, gid_t group, int flags);
int init_chmod(const char* filename, umode_t mode);
// Whether the file exists and may be reached (MAY_ACCESS).
int init_eaccess(const char* filename);
// The basic attributes; AT_SYMLINK_NOFOLLOW describes a final link itself.
int init_stat(const char* filename, kstat* stat, int flags);
// A device node, FIFO or socket (the device number in its user form; any
// other type: -EINVAL).
int init_mknod(const char* filename, umode_t mode, unsigned int dev);
// A hard link (a final link in oldname is linked itself; across mounts:
// -EXDEV) and a symbolic link holding oldname.
int init_link(const char* oldname, const char* newname);
int init_symlink(const char* oldname, const char* newname);
int init_unlink(const char* pathname);
int init_mkdir(const char* pathname, umode_t mode);
int init_rmdir(const char* pathname);
// Access and modification times (null: now) of the name, a final link
// itself.
int init_utimes(const char* filename, timespec64* ts);
// Installs a new reference to the file at the lowest free descriptor.
int init_dup(file* f);
ORVEK_C_END

}  // namespace orvek
