// File handles: how a file system turns an inode into a handle and back,
// and the generic layer that encodes with a default format and decodes with
// reconnection of directory chains.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct dentry;
struct inode;
struct superblock;
struct vfsmount;

// The handle type that names no valid handle (also: the buffer was too
// small; the needed length in words is returned).
constexpr int FILEID_INVALID = 255;
// Inode number and generation, 32 bits each.
constexpr int FILEID_INO32_GEN = 1;
// The same followed by the parent directory's inode number and generation.
constexpr int FILEID_INO32_GEN_PARENT = 2;

// A handle body as 32-bit words in host byte order.
struct fid {
    u32 raw[32];
};

struct export_ops {
    int (*encode_fh)(inode* ino, u32* fh, int* max_len, inode* parent);
    dentry* (*fh_to_dentry)(superblock* sb, fid* fid, int fh_len, int fh_type);
    dentry* (*fh_to_parent)(superblock* sb, fid* fid, int fh_len, int fh_type);
    int (*get_name)(dentry* parent, char* name, dentry* child);  // name: 256 bytes
    dentry* (*get_parent)(dentry* child);
};

// Encoding flags: also encode the parent of a non-directory; the handle
// only identifies the inode (it need not open it).
constexpr int EXPORT_FH_CONNECTABLE = 1;
constexpr int EXPORT_FH_FID = 2;

ORVEK_C_BEGIN
// Whether the operations can turn handles back into dentries.
bool exportfs_can_decode_fh(const export_ops* nop);
// The inode's handle in fid, *max_len 32-bit words at most (updated to the
// words used or needed); parent or null. The handle type, FILEID_INVALID
// when the room is too small, or -EOPNOTSUPP.
int exportfs_encode_inode_fh(inode* ino, fid* fid, int* max_len, inode* parent, int flags);
// The same for a dentry; with EXPORT_FH_CONNECTABLE a non-directory's
// parent is encoded too.
int exportfs_encode_fh(dentry* d, fid* fid, int* max_len, int flags);
// The dentry a handle names on the mount's file system (referenced), null,
// or an error pointer. With an acceptance test the result passes it
// (directories are reconnected to the root first) or -EACCES is returned.
dentry* exportfs_decode_fh_raw(vfsmount* mnt, fid* fid, int fh_len, int fileid_type,
                               int (*acceptable)(void* context, dentry* de), void* context);
// As the raw form, but null and every error except -ENOMEM are -ESTALE.
dentry* exportfs_decode_fh(vfsmount* mnt, fid* fid, int fh_len, int fileid_type,
                           int (*acceptable)(void* context, dentry* de), void* context);
ORVEK_C_END

}  // namespace orvek
