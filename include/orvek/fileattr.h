// The file attributes the attribute ioctls exchange with file systems: the
// flags view (FS_*_FL, FS_IOC_GETFLAGS/SETFLAGS) and the extended view
// (FS_XFLAG_* with four numbers, FS_IOC_FSGETXATTR/FSSETXATTR).
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct dentry;
struct mnt_idmap;

// The commands of the two views.
constexpr unsigned FS_IOC_GETFLAGS = 0x40046601;
constexpr unsigned FS_IOC_SETFLAGS = 0x80046602;
constexpr unsigned FS_IOC_FSGETXATTR = 0x401C581F;
constexpr unsigned FS_IOC_FSSETXATTR = 0x801C5820;

// The flags that have an extended counterpart.
constexpr u32 FS_SYNC_FL = 0x8;
constexpr u32 FS_IMMUTABLE_FL = 0x10;
constexpr u32 FS_APPEND_FL = 0x20;
constexpr u32 FS_NODUMP_FL = 0x40;
constexpr u32 FS_NOATIME_FL = 0x80;
constexpr u32 FS_DAX_FL = 0x2000000;
constexpr u32 FS_PROJINHERIT_FL = 0x20000000;
constexpr u32 FS_COMMON_FL = FS_SYNC_FL | FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                             FS_DAX_FL | FS_PROJINHERIT_FL;

constexpr u32 FS_XFLAG_IMMUTABLE = 0x8;
constexpr u32 FS_XFLAG_APPEND = 0x10;
constexpr u32 FS_XFLAG_SYNC = 0x20;
constexpr u32 FS_XFLAG_NOATIME = 0x40;
constexpr u32 FS_XFLAG_NODUMP = 0x80;
constexpr u32 FS_XFLAG_PROJINHERIT = 0x200;
constexpr u32 FS_XFLAG_EXTSIZE = 0x800;
constexpr u32 FS_XFLAG_EXTSZINHERIT = 0x1000;
constexpr u32 FS_XFLAG_DAX = 0x8000;
constexpr u32 FS_XFLAG_COWEXTSIZE = 0x10000;
// The extended flags that have a counterpart among the plain flags.
constexpr u32 FS_XFLAG_COMMON = 0x82F8;

// The record of FS_IOC_FSGETXATTR/FSSETXATTR.
struct fsxattr {
    u32 fsx_xflags;
    u32 fsx_extsize;
    u32 fsx_nextents;
    u32 fsx_projid;
    u32 fsx_cowextsize;
    unsigned char fsx_pad[8];  // written as 0
};
static_assert(sizeof(fsxattr) == 28);

// Both views; flags_valid or fsx_valid says which one the caller filled.
struct fileattr {
    u32 flags;
    u32 fsx_xflags;
    u32 fsx_extsize;
    u32 fsx_nextents;
    u32 fsx_projid;
    u32 fsx_cowextsize;
    bool flags_valid : 1;
    bool fsx_valid : 1;
};

ORVEK_C_BEGIN
// Zero the record, fill one view from the argument and the other's common
// bits from it, and mark the view filled.
void fileattr_fill_flags(fileattr* fa, u32 flags);
void fileattr_fill_xflags(fileattr* fa, u32 xflags);
// The inode's fileattr_get: its result, -ENOIOCTLCMD when it has none.
int vfs_fileattr_get(dentry* d, fileattr* fa);
// Changes the attributes under the inode lock: the view the caller did not
// fill keeps the current values; -ENOIOCTLCMD without fileattr_set, -EPERM
// for a non-owner or an append/immutable change without
// CAP_ORVEK_IMMUTABLE, -EINVAL for flags the inode's type cannot carry or a
// project id the caller's namespace may not set.
int vfs_fileattr_set(mnt_idmap* idmap, dentry* d, fileattr* fa);
// Writes the extended view as an fsxattr record: 0 or -EFAULT.
int copy_fsxattr_to_user(const fileattr* fa, fsxattr __user* ufa);
ORVEK_C_END

}  // namespace orvek
