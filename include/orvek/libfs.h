// Directory and name operations for file systems whose whole namespace
// lives in the dentry cache: lookups that only add negative dentries, the
// emptiness test, renames, and the per-directory map of stable directory
// offsets that readdir positions name.
#pragma once

#include <orvek/compiler.h>
#include <orvek/dcache.h>
#include <orvek/time.h>
#include <orvek/types.h>
#include <orvek/xarray.h>

namespace orvek {

struct dentry;
struct file;
struct file_operations;
struct fid;
struct kstat;
struct path;
struct inode_operations;
struct dir_context;
struct fs_context;
struct fs_type;
struct kstatfs;
struct superblock_operations;
struct superblock;
struct vfsmount;
struct xattr_handler;
struct dentry_operations;
struct delayed_call;
struct iattr;
struct inode;
struct iov_iter;
struct kiocb;
struct mnt_idmap;
struct address_space;
struct address_space_operations;
struct file_lock;
struct folio;
struct page;

// A directory's offset map: offset -> child dentry. Offsets 0 to 2 are the
// positions of ".", ".." and the start of the listing; children get offsets
// from 3 up to DIR_OFFSET_MAX, handed out cyclically.
struct offset_ctx {
    xarray xa;
    u32 next_offset;
};

constexpr u32 DIR_OFFSET_MIN = 3;
constexpr u32 DIR_OFFSET_MAX = 0x7ffffffe;
// The position past the last child: nothing more is listed.
constexpr u32 DIR_OFFSET_EOD = 0x7fffffff;
// A child's offset in its directory's map (0: none); kept in d_fsdata.
inline u32 dentry2offset(const dentry* d) { return u32(reinterpret_cast<uintptr_t>(d->d_fsdata)); }

// The page of a transaction file: the response length, then the data.
struct simple_transaction_argresp {
    u32 size;
    char data[4096 - sizeof(u32)];
};
// Largest response; requests are one byte shorter.
constexpr size_t SIMPLE_TRANSACTION_LIMIT = 4096 - sizeof(u32);

// Rename flags. The host C library defines macros of the same names and
// values; they are hidden while the constants are declared.
#pragma push_macro("RENAME_NOREPLACE")
#undef RENAME_NOREPLACE
#pragma push_macro("RENAME_EXCHANGE")
#undef RENAME_EXCHANGE
#pragma push_macro("RENAME_WHITEOUT")
#undef RENAME_WHITEOUT
constexpr unsigned int RENAME_NOREPLACE = 0x1;
constexpr unsigned int RENAME_EXCHANGE = 0x2;
constexpr unsigned int RENAME_WHITEOUT = 0x4;
#pragma pop_macro("RENAME_WHITEOUT")
#pragma pop_macro("RENAME_EXCHANGE")
#pragma pop_macro("RENAME_NOREPLACE")
// What a whiteout rename leaves at the old name: a character device 0:0
// without permission bits.
constexpr umode_t WHITEOUT_MODE = 0;
constexpr dev_t WHITEOUT_DEV = 0;

extern const dentry_operations simple_dentry_operations;

// One row of a file table for simple_fill_super: a null name skips the row
// (its index still counts), an empty name ends the table; the index becomes
// the inode number, so tables start at 2 (1 is the root).
struct tree_descr {
    const char* name;
    const file_operations* ops;
    int mode;
};

// The private data of a pseudo file system's context.
struct pseudo_fs_context {
    const superblock_operations* ops;  // null: statfs only
    const xattr_handler* const* xattr;
    const dentry_operations* dops;
    unsigned long magic;
};

extern const superblock_operations simple_super_operations;

ORVEK_C_BEGIN
// A super block of 4096-byte blocks whose root directory holds the table's
// files: 0 or -ENOMEM (nothing is left over on failure).
int simple_fill_super(superblock* s, unsigned long magic, const tree_descr* files);
// Makes fc a pseudo file system's context (a kernel-only instance with one
// root directory); null when out of memory.
pseudo_fs_context* init_pseudo(fs_context* fc, unsigned long magic);
int simple_statfs(dentry* d, kstatfs* buf);
// An internal mount of the type held while *count is above zero.
int simple_pin_fs(fs_type* type, vfsmount** mount, int* count);
void simple_release_fs(vfsmount** mount, int* count);

// Name changes of directories whose namespace is the dentry cache; the
// dcache holds each positive child by one reference.
int simple_unlink(inode* dir, dentry* d);
int simple_link(dentry* old_dentry, inode* dir, dentry* d);
// -ENOTEMPTY while a child is positive.
int simple_rmdir(inode* dir, dentry* d);
// Nothing: neither encryption nor case folding exists here.
void generic_set_encrypted_ci_d_ops(dentry* d);
// Removes the subtree at d bottom-up; callback (when given) sees each removed
// dentry just before the reference that kept it is dropped.
void simple_recursive_removal(dentry* d, void (*callback)(dentry*));
// generic_fillattr, with the blocks of the cached pages.
int simple_getattr(mnt_idmap* idmap, const path* p, kstat* stat, u32 request_mask, unsigned int flags);
void kfree_link(void* p);
ssize_t noop_direct_IO(kiocb* iocb, iov_iter* iter);
// A private inode (mode 0600, no type) of the caller's file-system ids that
// never joins a writeback list; -ENOMEM.
inode* alloc_anon_inode(superblock* s);
// Decode file handles of words (inode, generation, parent inode, parent
// generation) through get_inode; null when the handle is too short.
dentry* generic_fh_to_dentry(superblock* s, fid* fid, int fh_len, int fh_type,
                             inode* (*get_inode)(superblock* s, u64 ino, u32 gen));
dentry* generic_fh_to_parent(superblock* s, fid* fid, int fh_len, int fh_type,
                             inode* (*get_inode)(superblock* s, u64 ino, u32 gen));
// Whether num_blocks blocks of 2^blocksize_bits bytes can be addressed:
// 0, -EINVAL for a block size outside 512 to 4096, -EFBIG when too many.
int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks);

// Adds the dentry as negative: nothing exists that the cache does not hold.
dentry* simple_lookup(inode* dir, dentry* d, unsigned int flags);
int always_delete_dentry(const dentry* d);
// 1 when no child of the directory is positive, else 0.
int simple_empty(dentry* d);
void simple_rename_timestamp(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry);
int simple_rename_exchange(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry);
int simple_rename(mnt_idmap* idmap, inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry,
                  unsigned int flags);

// The link text kept in the inode.
const char* simple_get_link(dentry* d, inode* ino, delayed_call* done);

void simple_offset_init(offset_ctx* octx);
// 0, -EBUSY when the dentry has an offset, -ENOSPC when the range is full.
int simple_offset_add(offset_ctx* octx, dentry* d);
void simple_offset_remove(offset_ctx* octx, dentry* d);
int simple_offset_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry);
int simple_offset_rename_exchange(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry);
void simple_offset_destroy(offset_ctx* octx);
// The open-file operations of directories read through their offsets:
// children are listed in the order of the children list, each at its
// offset, and the listing ends at DIR_OFFSET_EOD.
extern const file_operations simple_offset_dir_operations;

// Directories read with a cursor: positions count positive children, the
// cursor (the file's private data) marks the place in the children list.
extern const file_operations simple_dir_operations;
extern const inode_operations simple_dir_inode_operations;
int dcache_dir_open(inode* ino, file* f);
int dcache_dir_close(inode* ino, file* f);
loff_t dcache_dir_lseek(file* f, loff_t offset, int whence);
int dcache_readdir(file* f, dir_context* ctx);

// Directories refuse plain reads with -EISDIR.
ssize_t generic_read_dir(file* f, char __user* buf, size_t len, loff_t* pos);
int noop_fsync(file* f, loff_t start, loff_t end, int datasync);

// Makes the inode a permanently empty, read-only directory owned by root:
// it lists only "." and "..", finds nothing and refuses attribute changes.
void make_empty_dir_inode(inode* ino);
bool is_empty_dir_inode(inode* ino);

// The default setattr of simple file systems: checks, truncates the cache
// on a size change, copies the attributes and dirties the inode.
int simple_setattr(mnt_idmap* idmap, dentry* d, iattr* attr);
// The change counter's increment (force, or only when it was read since the
// last one): whether it moved. The query marks the value as read.
bool inode_maybe_inc_iversion(inode* ino, bool force);
u64 inode_query_iversion(inode* ino);
// After a direct write fell back to buffered writing for the rest: writes
// back and drops the buffered bytes, so that later reads see the device;
// the bytes written, or only the direct bytes when the buffered part or its
// writeback failed (an error if there were none).
ssize_t direct_write_fallback(kiocb* iocb, iov_iter* iter, ssize_t direct_written, ssize_t buffered_written);

// Copies between a buffer of `available` bytes at *ppos and the caller;
// the bytes copied (position advanced), 0 at or past the end, -EINVAL for a
// negative position, -EFAULT when nothing could be copied.
ssize_t simple_read_from_buffer(void __user* to, size_t count, loff_t* ppos, const void* from, size_t available);
ssize_t simple_write_to_buffer(void* to, size_t available, loff_t* ppos, const void __user* from, size_t count);
ssize_t memory_read_from_buffer(void* to, size_t count, loff_t* ppos, const void* from, size_t available);

// One-shot transaction files: a write carries the request, a later read the
// response, both in one page kept in the file's private data.
char* simple_transaction_get(file* f, const char __user* buf, size_t size);
void simple_transaction_set(file* f, size_t n);
ssize_t simple_transaction_read(file* f, char __user* buf, size_t size, loff_t* pos);
int simple_transaction_release(inode* ino, file* f);

// Numeric attribute files: get/set of one value, formatted with fmt.
int simple_attr_open(inode* ino, file* f, int (*get)(void*, u64*), int (*set)(void*, u64), const char* fmt);
int simple_attr_release(inode* ino, file* f);
ssize_t simple_attr_read(file* f, char __user* buf, size_t len, loff_t* ppos);
ssize_t simple_attr_write(file* f, const char __user* buf, size_t len, loff_t* ppos);
ssize_t simple_attr_write_signed(file* f, const char __user* buf, size_t len, loff_t* ppos);

// The inode's private pointer becomes the file's private data.
int simple_open(inode* ino, file* f);
// Access, modification and change times all now; returns that time.
timespec64 simple_inode_init_ts(inode* ino);

// The page cache of RAM-backed files, where a page not in the cache is a
// hole: reading one gives zeroes; write_begin takes the page locked (the
// parts a partial write leaves are zeroed on a new page) and write_end
// grows the size to the end of the copy, dirties and releases the page and
// returns the bytes copied. write_end runs with the inode lock held.
int simple_read_folio(file* f, folio* fo);
int simple_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, page** pagep, void** fsdata);
int simple_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pg,
                     void* fsdata);
// Leases are refused: -EINVAL.
int simple_nosetlease(file* f, int arg, file_lock** flp, void** priv);
// Writes the range back and waits, then, under the inode lock, the
// mapping's buffers and (unless a data-only sync needs none) the inode's
// metadata; a writeback error not yet seen through this file is reported
// when nothing else failed. generic_file_fsync then flushes the device's
// write cache.
int __generic_file_fsync(file* f, loff_t start, loff_t end, int datasync);
int generic_file_fsync(file* f, loff_t start, loff_t end, int datasync);
// Address-space operations of RAM-backed files (the functions above, with
// dirty pages never accounted for writeback).
extern const address_space_operations ram_aops;
// Symbolic links whose body is the inode's i_link text.
extern const inode_operations simple_symlink_inode_operations;
ORVEK_C_END

}  // namespace orvek
