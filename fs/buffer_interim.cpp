// TODO(interim): buffer records of a mapping before buffer heads exist: no
// inode has any, so they are never over their share of memory.
#include <orvek/pagemap.h>

#include "internal.h"

namespace orvek {

int buffer_heads_over_limit;

int inode_has_buffers(inode*) { return 0; }
int remove_inode_buffers(inode*) { return 1; }

}  // namespace orvek
