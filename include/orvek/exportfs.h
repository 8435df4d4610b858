// File handles: how a file system turns an inode into a handle and back.
//
// TODO(interim): the slots the file systems built so far fill, until the
// export helpers exist.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct dentry;
struct inode;
struct superblock;

// The handle type that names no valid handle.
constexpr int FILEID_INVALID = 255;
// Inode number and generation, 32 bits each.
constexpr int FILEID_INO32_GEN = 1;

// A handle body as 32-bit words.
struct fid {
    u32 raw[32];
};

struct export_operations {
    int (*encode_fh)(inode* ino, u32* fh, int* max_len, inode* parent);
    dentry* (*fh_to_dentry)(superblock* sb, fid* fid, int fh_len, int fh_type);
    dentry* (*fh_to_parent)(superblock* sb, fid* fid, int fh_len, int fh_type);
    int (*get_name)(dentry* parent, char* name, dentry* child);
    dentry* (*get_parent)(dentry* child);
};

// Encoding flag: the handle only identifies the inode (it need not open it).
constexpr int EXPORT_FH_FID = 2;

ORVEK_C_BEGIN
// The inode's handle in fid, *max_len 32-bit words at most (updated to the
// words used); parent or null. The handle type, or FILEID_INVALID / a
// negative error when none can be made.
// (fs/exportfs/expfs_interim.cpp stands in.)
int exportfs_encode_inode_fh(inode* ino, fid* fid, int* max_len, inode* parent, int flags);
ORVEK_C_END

}  // namespace orvek
