// Extent reports (FS_IOC_FIEMAP): the user records, and the two helpers a
// file system's fiemap inode operation calls to check the request and to
// hand out one extent at a time.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct inode;

constexpr unsigned FS_IOC_FIEMAP = 0xC020660B;

// The request header, followed by the caller's array of fm_extent_count
// extents.
struct fiemap {
    u64 fm_start;
    u64 fm_length;
    u32 fm_flags;  // FIEMAP_FLAG_*; on -EBADR the flags not supported
    u32 fm_mapped_extents;
    u32 fm_extent_count;  // 0: only count the extents
    u32 fm_reserved;
};
struct fiemap_extent {
    u64 fe_logical;
    u64 fe_physical;
    u64 fe_length;
    u64 fe_reserved64[2];
    u32 fe_flags;  // FIEMAP_EXTENT_*
    u32 fe_reserved[3];
};
static_assert(sizeof(fiemap) == 32 && sizeof(fiemap_extent) == 56);
static_assert(__builtin_offsetof(fiemap_extent, fe_flags) == 40);

constexpr u32 FIEMAP_FLAG_SYNC = 0x1;
// The most extents one request may ask for: their array size fits 32 bits.
constexpr u32 FIEMAP_MAX_EXTENTS = 0x4924924;

constexpr u32 FIEMAP_EXTENT_LAST = 0x1;
constexpr u32 FIEMAP_EXTENT_UNKNOWN = 0x2;
constexpr u32 FIEMAP_EXTENT_DELALLOC = 0x4;
constexpr u32 FIEMAP_EXTENT_ENCODED = 0x8;
constexpr u32 FIEMAP_EXTENT_DATA_ENCRYPTED = 0x80;
constexpr u32 FIEMAP_EXTENT_NOT_ALIGNED = 0x100;
constexpr u32 FIEMAP_EXTENT_DATA_INLINE = 0x200;
constexpr u32 FIEMAP_EXTENT_DATA_TAIL = 0x400;
constexpr u32 FIEMAP_EXTENT_UNWRITTEN = 0x800;
constexpr u32 FIEMAP_EXTENT_MERGED = 0x1000;
constexpr u32 FIEMAP_EXTENT_SHARED = 0x2000;

// One request as the file system sees it.
struct fiemap_extent_info {
    u32 fi_flags;
    u32 fi_extents_mapped;
    u32 fi_extents_max;
    fiemap_extent __user* fi_extents_start;
};

ORVEK_C_BEGIN
// Checks the range and the flags of a request against the inode's size
// limit and the flags the file system supports (FIEMAP_FLAG_SYNC always
// is): 0 with *len cut to the limit, -EINVAL for length 0, -EFBIG for a
// start at or past the limit, -EBADR with fi_flags the unsupported ones, or
// the error of the write-back that FIEMAP_FLAG_SYNC asks for.
int fiemap_prep(inode* ino, fiemap_extent_info* fieinfo, u64 start, u64* len, u32 supported_flags);
// Reports one extent: 0 to go on, 1 when the array is full or the extent
// was the last, -EFAULT. With no array the extents are only counted.
int fiemap_fill_next_extent(fiemap_extent_info* info, u64 logical, u64 phys, u64 len, u32 flags);
ORVEK_C_END

}  // namespace orvek
