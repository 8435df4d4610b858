// TODO(interim): buffer records of a mapping before buffer heads exist: no
// inode has any.
#include "internal.h"

namespace orvek {

int inode_has_buffers(inode*) { return 0; }
int remove_inode_buffers(inode*) { return 1; }

}  // namespace orvek
