// TODO(interim): writing a superblock's inodes and data back at unmount,
// until inode writeback exists; nothing is ever dirty before then.
#include "internal.h"

namespace orvek {

int sync_filesystem(superblock*) { return 0; }

}  // namespace orvek
