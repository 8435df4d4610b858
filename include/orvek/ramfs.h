// ramfs: files kept only in the page cache, never written back or evicted,
// with no size limit of its own; also the initial root file system when the
// boot does not choose tmpfs for it.
#pragma once

#include <orvek/compiler.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>

namespace orvek {

constexpr unsigned long RAMFS_MAGIC = 0x858458f6;

ORVEK_C_BEGIN
// A ramfs mount request (root mode 0755 until "mode=" says otherwise):
// 0 or -ENOMEM.
int ramfs_init_fs_context(fs_context* fc);
// A new inode of the given mode (and device number for device nodes) on
// sb, owned by the creating task within dir (null for the root), or null
// when memory is short.
inode* ramfs_get_inode(superblock* sb, const inode* dir, umode_t mode, dev_t dev);
int ramfs_fill_super(superblock* sb, fs_context* fc);
// Frees the instance's options, then drops every pinned entry.
void ramfs_kill_sb(superblock* sb);
// Registers the "ramfs" type at start-up.
int init_ramfs_fs();
ORVEK_C_END

}  // namespace orvek
