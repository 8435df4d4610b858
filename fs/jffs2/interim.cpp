// The collector's rewriting of live nodes from an inode in memory, in the
// least form before its movers exist.
#include <orvek/err.h>
#include <orvek/errno.h>

#include "nodelist.h"

namespace orvek {

// TODO(interim): rewriting a node from an inode in memory (metadata,
// entries, holes, data with page merging) comes with the collector's
// movers; until then nothing is moved.
int jffs2_garbage_collect_live(jffs2_sb_info*, jffs2_eraseblock*, jffs2_raw_node_ref*, jffs2_inode_info*)
{
    return 0;
}

}  // namespace orvek
