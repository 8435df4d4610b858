// The file-system usage record that statfs fills.
#pragma once

#include <orvek/types.h>

namespace orvek {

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

}  // namespace orvek
