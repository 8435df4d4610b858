// TODO(interim): no inode has a lock context before file locks exist, so
// there is never a lease to break.
#include "internal.h"

namespace orvek {

int __break_lease(inode*, unsigned int, unsigned int) { return 0; }

}  // namespace orvek
