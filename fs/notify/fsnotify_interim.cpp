// TODO(interim): notification before its subsystem exists: no inode or
// superblock is watched, so there is nothing to report or drop.
#include "../internal.h"

namespace orvek {

void fsnotify_inoderemove(inode*) {}
void fsnotify_inode_delete(inode*) {}
void fsnotify_sb_delete(superblock*) {}
int __fsnotify_parent(dentry*, u32, const void*, int) { return 0; }
int fsnotify(u32, const void*, int, inode*, const qstr*, inode*, u32) { return 0; }

}  // namespace orvek
