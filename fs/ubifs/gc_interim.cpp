// The least of garbage collection that the LEB search and budgeting need,
// standing in.
#include <orvek/errno.h>
#include <orvek/list.h>

#include "ubifs.h"

namespace orvek {

// TODO(interim): garbage collection does not free index LEBs yet, so the
// list of those waiting for the commit stays empty and none can be taken.
int ubifs_get_idx_gc_leb(ubifs_info* c)
{
    ubifs_assert(c, list_empty(&c->idx_gc));
    return -ENOSPC;
}

// TODO(interim): there is no garbage collection yet: no LEB can be freed.
int ubifs_garbage_collect(ubifs_info*, int) { return -ENOSPC; }

}  // namespace orvek
