// TODO(interim): services the path walk calls before their owners exist:
// access times are never updated.
#include <orvek/mount.h>

#include "namei.h"

namespace orvek {

bool atime_needs_update(const path*, inode*) { return false; }
void touch_atime(const path*) {}

}  // namespace orvek
