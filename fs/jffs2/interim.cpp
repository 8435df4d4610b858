// The collection services the core calls, in the least form that lets a
// medium be mounted, read and written before the garbage collector exists,
// and the collector's view of in-memory inodes.
#include <orvek/err.h>
#include <orvek/errno.h>

#include "nodelist.h"

namespace orvek {

// TODO(interim): the garbage collector frees space; until it exists a pass
// that a reservation asks for finds nothing to reclaim.
int jffs2_garbage_collect_pass(jffs2_sb_info*) { return -ENOSPC; }

// TODO(interim): no collection thread runs to be woken.
void jffs2_garbage_collect_trigger(jffs2_sb_info*) {}

// TODO(interim): no inode of the file system is in memory before its VFS
// side exists, so the collector is never given one.
jffs2_inode_info* jffs2_gc_fetch_inode(jffs2_sb_info*, int, int) { return nullptr; }

// TODO(interim): nothing is fetched, so nothing is released.
void jffs2_gc_release_inode(jffs2_sb_info*, jffs2_inode_info*) {}

}  // namespace orvek
