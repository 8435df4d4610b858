// UBIFS's interface to the VFS: compression, start-up and mounting, inode
// flags and ioctls, directories and extended attributes. The pieces of the
// file system have headers of their own, which each file includes as it
// uses them: the per-mount record (ubifs_info.h), the on-flash helpers
// (flash.h), the journal (journal.h), the tree node cache (tnc.h), the LEB
// properties (lpt.h) and the debugging layer (debug.h).
#pragma once

#include "ubifs_info.h"

namespace orvek {

struct inode;
struct qstr;
struct superblock;

// ---- compression (compress.cpp) ------------------------------------------------

struct crypto_tfm;

// One compression type: its transform (none for type 0), the locks that
// serialise the shared transform, and its names here and in the crypto layer.
struct compr_desc {
    int type;
    crypto_tfm* tfm;
    mutex* comp_lock;
    mutex* decomp_lock;
    const char* name;
    const char* crypto_name;
};
// The started compressors by type.
extern compr_desc* compr_table[UBIFS_COMPR_TYPES_CNT];

// Compresses in_len bytes into out_buf (room for in_len bytes, *out_len on
// entry); *compr_type becomes 0 when the data is stored as it is. Never fails.
void ubifs_compress(const ubifs_info* c, const void* in_buf, int in_len, void* out_buf, int* out_len, int* compr_type);
// Decompresses into out of capacity *out_len; *out_len becomes the length.
int ubifs_decompress(const ubifs_info* c, const void* buf, int len, void* out, int* out_len, int compr_type);
int ubifs_compressors_init();
void ubifs_compressors_exit();
// Whether the compressor of a type is built into this kernel, and its name.
bool ubifs_compr_present(ubifs_info* c, int compr_type);
const char* ubifs_compr_name(ubifs_info* c, int compr_type);

// ---- start-up and mounting (super.cpp) --------------------------------------

// Inode records come from this cache; start-up creates it.
struct kmem_cache;
extern kmem_cache* ubifs_inode_slab;
struct fs_type;
extern fs_type ubifs_fs_type;
int ubifs_init();
void ubifs_exit();
// Mounting and the inode cache.
dentry* ubifs_mount(fs_type* type, int flags, const char* name, void* data);
void kill_ubifs_super(superblock* sb);
int ubifs_parse_options(ubifs_info* c, char* options, int is_remount);
void ubifs_umount(ubifs_info* c);
inode* ubifs_iget(superblock* sb, unsigned long inum);
void ubifs_set_inode_flags(inode* ino);
// The operation tables inodes get by type.
extern const inode_operations ubifs_file_inode_operations;
extern const file_operations ubifs_file_operations;
extern const address_space_operations ubifs_file_address_operations;
extern const inode_operations ubifs_symlink_inode_operations;
extern const inode_operations ubifs_dir_inode_operations;
extern const file_operations ubifs_dir_operations;
// One block of a file, decompressed into addr (4096 bytes); -ENOENT for a
// hole, which is zeroed.
int ubifs_read_block(inode* ino, void* addr, unsigned block, ubifs_data_node* dn);
// Decompresses a data node of ino into the 4096-byte block at addr, zeroing
// the rest of it: the node's data length, or -EINVAL for a bad node (no
// message).
int ubifs_decode_block(ubifs_info* c, inode* ino, const ubifs_data_node* dn, void* addr);
// Writes the file's dirty pages of the range and its inode, then the
// write-buffers holding its nodes; also the fsync of directories.
int ubifs_fsync(file* f, loff_t start, loff_t end, int datasync);
struct iattr;
struct mnt_idmap;
// Changes an inode's attributes, a size below the current one truncating
// the file; also the setattr of directories and symbolic links.
int ubifs_setattr(mnt_idmap* idmap, dentry* d, iattr* attr);
// Updates an inode's times and marks it dirty; also for directories.
int ubifs_update_time(inode* ino, int flags);

// ---- inode flags and file ioctls (ioctl.cpp) ------------------------------------

struct fileattr;
// The inode's flags in the attribute ioctls' flag word; -ENOTTY for a
// device node, FIFO or socket.
int ubifs_fileattr_get(dentry* d, fileattr* fa);
// Changes the settable flags (compress, sync, immutable, append-only, and
// for a directory dirsync): -ENOTTY for a special file, -EOPNOTSUPP for an
// extended attribute or a flag UBIFS does not keep, or a budgeting error.
int ubifs_fileattr_set(mnt_idmap* idmap, dentry* d, fileattr* fa);
// The file ioctl entry: -EOPNOTSUPP for the file-encryption commands,
// -ENOTTY for any other.
long ubifs_ioctl(file* f, unsigned int cmd, unsigned long arg);

// ---- directories (dir.cpp) -------------------------------------------------------

struct kstat;
struct mnt_idmap;
struct path;
// A new in-memory inode in dir (an attribute inode of the host dir when
// is_xattr): its number, creation sequence number, flags and tables.
inode* ubifs_new_inode(ubifs_info* c, inode* dir, umode_t mode, bool is_xattr);
// 0 when dir has no entries, -ENOTEMPTY when it has, or an error.
int ubifs_check_dir_empty(inode* dir);
int ubifs_getattr(mnt_idmap* idmap, const path* p, kstat* stat, u32 request_mask, unsigned int flags);

// ---- extended attributes (xattr.cpp) ----------------------------------------------

struct xattr_handler;
extern const xattr_handler* const ubifs_xattr_handlers[];
ssize_t ubifs_listxattr(dentry* d, char* buffer, size_t size);
ssize_t ubifs_xattr_get(inode* host, const char* name, void* buf, size_t size);
int ubifs_xattr_set(inode* host, const char* name, const void* value, size_t size, int flags, bool check_lock);
// Removes the attributes of a host about to be deleted one by one when
// there are more than one node group can delete.
int ubifs_purge_xattrs(inode* host);
// Drops a cached attribute inode whose entry left the index.
void ubifs_evict_xattr_inode(ubifs_info* c, unsigned long xattr_inum);
// The hook that would give new inodes security attributes: none here.
int ubifs_init_security(inode* dir, inode* ino, const qstr* qstr);

}  // namespace orvek
