// TODO(interim): notification before its subsystem exists: no inode or
// superblock is watched, so there is nothing to report or drop.
#include "../internal.h"

namespace orvek {

void fsnotify_inoderemove(inode*) {}
void fsnotify_inode_delete(inode*) {}
void fsnotify_sb_delete(superblock*) {}
int __fsnotify_parent(dentry*, u32, const void*, int) { return 0; }
int fsnotify(u32, const void*, int, inode*, const qstr*, inode*, u32) { return 0; }

namespace {
constinit u32 fsnotify_sync_cookie = 0;
}  // namespace

u32 fsnotify_get_cookie()
{
    u32 c = ++fsnotify_sync_cookie;
    return c ? c : ++fsnotify_sync_cookie;
}

}  // namespace orvek
