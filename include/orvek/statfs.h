// The file-system usage record that statfs fills, the mount flags it
// reports, and the statfs family of calls.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct dentry;
struct path;
struct pt_regs;

struct kernel_fsid_t {
    s32 val[2];
};

// Zeroed before the file system fills it.
struct kstatfs {
    u32 f_type;
    s32 f_bsize;
    u64 f_blocks;
    u64 f_bfree;
    u64 f_bavail;
    u64 f_files;
    u64 f_ffree;
    kernel_fsid_t f_fsid;
    s32 f_namelen;
    s32 f_frsize;
    u32 f_flags;
    s32 f_spare[4];
};

// f_flags: the mount's and the superblock's flags as statfs reports them.
constexpr u32 ST_RDONLY = 0x0001;
constexpr u32 ST_NOSUID = 0x0002;
constexpr u32 ST_NODEV = 0x0004;
constexpr u32 ST_NOEXEC = 0x0008;
constexpr u32 ST_SYNCHRONOUS = 0x0010;
constexpr u32 ST_VALID = 0x0020;
constexpr u32 ST_MANDLOCK = 0x0040;
constexpr u32 ST_NOATIME = 0x0400;
constexpr u32 ST_NODIRATIME = 0x0800;
constexpr u32 ST_RELATIME = 0x1000;
constexpr u32 ST_NOSYMFOLLOW = 0x2000;

ORVEK_C_BEGIN
// The usage of the file system holding the path, with f_flags from the
// path's mount: 0, -ENOSYS when the file system cannot tell, or its error.
int vfs_statfs(const path* p, kstatfs* buf);
// The file-system id of the dentry's superblock as statfs reports it.
int vfs_get_fsid(dentry* d, kernel_fsid_t* fsid);
// vfs_statfs of a user path name (links followed, automounts triggered;
// retried once with revalidation on -ESTALE) or of an open descriptor
// (-EBADF when none is open).
int user_statfs(const char __user* pathname, kstatfs* st);
int fd_statfs(int fd, kstatfs* st);

// statfs(path, buf) and fstatfs(fd, buf): the 64-byte layout (system calls
// 99 and 100); statfs64(path, size, buf) and fstatfs64(fd, size, buf): the
// 88-byte layout (252 and 253); ustat(dev, buf): free blocks and inodes of a
// mounted device (62).
long sys_statfs(pt_regs* regs);
long sys_fstatfs(pt_regs* regs);
long sys_statfs64(pt_regs* regs);
long sys_fstatfs64(pt_regs* regs);
long sys_ustat(pt_regs* regs);

// Registers "overflowuid" and "overflowgid" under "fs".
int init_fs_sysctls();
ORVEK_C_END

}  // namespace orvek
