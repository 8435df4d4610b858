// The attribute record that getattr fills, and its mask and attribute bits.
//
// The host C library defines macros of the same names; they are hidden while
// the constants are declared and restored afterwards (the values are equal).
#pragma once

#include <orvek/stat.h>
#include <orvek/time.h>
#include <orvek/types.h>

namespace orvek {
#pragma push_macro("STATX__RESERVED")
#undef STATX__RESERVED
#pragma push_macro("STATX_ATTR_CHANGE_MONOTONIC")
#undef STATX_ATTR_CHANGE_MONOTONIC
#pragma push_macro("AT_GETATTR_NOSEC")
#undef AT_GETATTR_NOSEC
#pragma push_macro("AT_NO_AUTOMOUNT")
#undef AT_NO_AUTOMOUNT
#pragma push_macro("AT_STATX_SYNC_TYPE")
#undef AT_STATX_SYNC_TYPE
#pragma push_macro("AT_STATX_SYNC_AS_STAT")
#undef AT_STATX_SYNC_AS_STAT
#pragma push_macro("AT_STATX_FORCE_SYNC")
#undef AT_STATX_FORCE_SYNC
#pragma push_macro("AT_STATX_DONT_SYNC")
#undef AT_STATX_DONT_SYNC
#pragma push_macro("STATX_TYPE")
#undef STATX_TYPE
#pragma push_macro("STATX_MODE")
#undef STATX_MODE
#pragma push_macro("STATX_NLINK")
#undef STATX_NLINK
#pragma push_macro("STATX_UID")
#undef STATX_UID
#pragma push_macro("STATX_GID")
#undef STATX_GID
#pragma push_macro("STATX_ATIME")
#undef STATX_ATIME
#pragma push_macro("STATX_MTIME")
#undef STATX_MTIME
#pragma push_macro("STATX_CTIME")
#undef STATX_CTIME
#pragma push_macro("STATX_INO")
#undef STATX_INO
#pragma push_macro("STATX_SIZE")
#undef STATX_SIZE
#pragma push_macro("STATX_BLOCKS")
#undef STATX_BLOCKS
#pragma push_macro("STATX_BASIC_STATS")
#undef STATX_BASIC_STATS
#pragma push_macro("STATX_BTIME")
#undef STATX_BTIME
#pragma push_macro("STATX_MNT_ID")
#undef STATX_MNT_ID
#pragma push_macro("STATX_DIOALIGN")
#undef STATX_DIOALIGN
#pragma push_macro("STATX_CHANGE_COOKIE")
#undef STATX_CHANGE_COOKIE
#pragma push_macro("STATX_ATTR_IMMUTABLE")
#undef STATX_ATTR_IMMUTABLE
#pragma push_macro("STATX_ATTR_APPEND")
#undef STATX_ATTR_APPEND
#pragma push_macro("STATX_ATTR_NODUMP")
#undef STATX_ATTR_NODUMP
#pragma push_macro("STATX_ATTR_AUTOMOUNT")
#undef STATX_ATTR_AUTOMOUNT
#pragma push_macro("STATX_ATTR_MOUNT_ROOT")
#undef STATX_ATTR_MOUNT_ROOT
#pragma push_macro("STATX_ATTR_DAX")
#undef STATX_ATTR_DAX
// The attributes of a file as getattr reports them.
struct kstat {
    u32 result_mask;  // STATX_* of the fields filled
    umode_t mode;
    u32 nlink;
    u32 blksize;
    u64 attributes;
    u64 attributes_mask;
    u64 ino;
    u32 dev;
    u32 rdev;
    u32 uid;
    u32 gid;
    s64 size;
    timespec64 atime;
    timespec64 mtime;
    timespec64 ctime;
    timespec64 btime;
    u64 blocks;  // 512-byte blocks
    u64 mnt_id;
    u32 dio_mem_align;
    u32 dio_offset_align;
    u64 change_cookie;
};

constexpr u32 STATX_TYPE = 0x1;
constexpr u32 STATX_MODE = 0x2;
constexpr u32 STATX_NLINK = 0x4;
constexpr u32 STATX_UID = 0x8;
constexpr u32 STATX_GID = 0x10;
constexpr u32 STATX_ATIME = 0x20;
constexpr u32 STATX_MTIME = 0x40;
constexpr u32 STATX_CTIME = 0x80;
constexpr u32 STATX_INO = 0x100;
constexpr u32 STATX_SIZE = 0x200;
constexpr u32 STATX_BLOCKS = 0x400;
constexpr u32 STATX_BASIC_STATS = 0x7ff;
constexpr u32 STATX_BTIME = 0x800;
constexpr u32 STATX_MNT_ID = 0x1000;
constexpr u32 STATX_DIOALIGN = 0x2000;
constexpr u32 STATX_CHANGE_COOKIE = 0x40000000;

constexpr u64 STATX_ATTR_IMMUTABLE = 0x10;
constexpr u64 STATX_ATTR_APPEND = 0x20;
constexpr u64 STATX_ATTR_NODUMP = 0x40;
constexpr u64 STATX_ATTR_AUTOMOUNT = 0x1000;
constexpr u64 STATX_ATTR_MOUNT_ROOT = 0x2000;
constexpr u64 STATX_ATTR_DAX = 0x200000;
// Internal: the change time only grows. Never reported to user space.
constexpr u64 STATX_ATTR_CHANGE_MONOTONIC = 0x8000000000000000ull;
// The request bit no caller may set.
constexpr u32 STATX__RESERVED = 0x80000000;

// At-flags of the stat calls beside those of the walk (<orvek/namei.h>).
constexpr unsigned AT_NO_AUTOMOUNT = 0x800;
constexpr unsigned AT_STATX_SYNC_TYPE = 0x6000;
constexpr unsigned AT_STATX_SYNC_AS_STAT = 0x0000;
constexpr unsigned AT_STATX_FORCE_SYNC = 0x2000;
constexpr unsigned AT_STATX_DONT_SYNC = 0x4000;
// Internal: getattr is called without the security hook.
constexpr unsigned AT_GETATTR_NOSEC = 0x80000000;

#pragma pop_macro("STATX_ATTR_DAX")
#pragma pop_macro("STATX_ATTR_MOUNT_ROOT")
#pragma pop_macro("STATX_ATTR_AUTOMOUNT")
#pragma pop_macro("STATX_ATTR_NODUMP")
#pragma pop_macro("STATX_ATTR_APPEND")
#pragma pop_macro("STATX_ATTR_IMMUTABLE")
#pragma pop_macro("STATX_CHANGE_COOKIE")
#pragma pop_macro("STATX_DIOALIGN")
#pragma pop_macro("STATX_MNT_ID")
#pragma pop_macro("STATX_BTIME")
#pragma pop_macro("STATX_BASIC_STATS")
#pragma pop_macro("STATX_BLOCKS")
#pragma pop_macro("STATX_SIZE")
#pragma pop_macro("STATX_INO")
#pragma pop_macro("STATX_CTIME")
#pragma pop_macro("STATX_MTIME")
#pragma pop_macro("STATX_ATIME")
#pragma pop_macro("STATX_GID")
#pragma pop_macro("STATX_UID")
#pragma pop_macro("STATX_NLINK")
#pragma pop_macro("STATX_MODE")
#pragma pop_macro("STATX_TYPE")
#pragma pop_macro("AT_NO_AUTOMOUNT")
#pragma pop_macro("AT_STATX_SYNC_TYPE")
#pragma pop_macro("AT_STATX_SYNC_AS_STAT")
#pragma pop_macro("AT_STATX_FORCE_SYNC")
#pragma pop_macro("AT_STATX_DONT_SYNC")
#pragma pop_macro("STATX__RESERVED")
#pragma pop_macro("STATX_ATTR_CHANGE_MONOTONIC")
#pragma pop_macro("AT_GETATTR_NOSEC")
}  // namespace orvek
