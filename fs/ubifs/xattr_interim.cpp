// The least of the extended-attribute code the tree node cache calls,
// standing in until extended attributes exist.
#include "ubifs.h"

namespace orvek {

// TODO(interim): extended-attribute inodes are not cached yet; there is
// nothing to drop.
void ubifs_evict_xattr_inode(ubifs_info*, unsigned long) {}

}  // namespace orvek
