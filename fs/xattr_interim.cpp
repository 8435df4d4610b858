// TODO(interim): no inode has extended attributes before their layer
// exists: removing one is not supported.
#include <orvek/errno.h>

#include "internal.h"

namespace orvek {

int __vfs_removexattr(mnt_idmap*, dentry*, const char*) { return -EOPNOTSUPP; }

}  // namespace orvek
