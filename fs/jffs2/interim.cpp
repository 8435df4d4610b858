// The collector's view of in-memory inodes and its rewriting of their
// nodes, in the least form before the inode code exists.
#include <orvek/err.h>
#include <orvek/errno.h>

#include "nodelist.h"

namespace orvek {

// TODO(interim): rewriting a node from an inode in memory needs the node
// writers and the page reads of the inode code; no inode is in memory before
// they exist, so nothing reaches here and nothing is moved.
int jffs2_garbage_collect_live(jffs2_sb_info*, jffs2_eraseblock*, jffs2_raw_node_ref*, jffs2_inode_info*)
{
    return 0;
}

// TODO(interim): no inode of the file system is in memory before its VFS
// side exists, so the collector is never given one.
jffs2_inode_info* jffs2_gc_fetch_inode(jffs2_sb_info*, int, int) { return nullptr; }

// TODO(interim): nothing is fetched, so nothing is released.
void jffs2_gc_release_inode(jffs2_sb_info*, jffs2_inode_info*) {}

}  // namespace orvek
