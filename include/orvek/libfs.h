// Directory and name operations for file systems whose whole namespace
// lives in the dentry cache: lookups that only add negative dentries, the
// emptiness test, renames, and the per-directory map of stable directory
// offsets that readdir positions name.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>
#include <orvek/xarray.h>

namespace orvek {

struct dentry;
struct dentry_operations;
struct delayed_call;
struct iattr;
struct inode;
struct iov_iter;
struct kiocb;
struct mnt_idmap;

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

extern const dentry_operations simple_dentry_operations;

ORVEK_C_BEGIN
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
// The open-file operations of directories read through their offsets.
// TODO(interim): fs/libfs_dir_interim.cpp stands in with an empty table.
extern const file_operations simple_offset_dir_operations;

// The default setattr of simple file systems, and the change counter's
// increment (force, or only when it was read since the last one): whether
// it moved. TODO(interim): fs/libfs_attr_interim.cpp stands in for both.
int simple_setattr(mnt_idmap* idmap, dentry* d, iattr* attr);
bool inode_maybe_inc_iversion(inode* ino, bool force);
// After a direct write fell back to buffered writing for the rest: writes
// back and drops the buffered bytes, so that later reads see the device;
// the bytes written, or only the direct bytes when the buffered part or its
// writeback failed (an error if there were none).
ssize_t direct_write_fallback(kiocb* iocb, iov_iter* iter, ssize_t direct_written, ssize_t buffered_written);
ORVEK_C_END

}  // namespace orvek
