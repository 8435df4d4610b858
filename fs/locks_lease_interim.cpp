// TODO(interim): leases answer as when they are switched off
// ("leases-enable" 0) until leases exist: no inode's lease list ever holds
// one, so there is never a lease to break, none is held or to drop, and a
// new one is refused.
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/filelock.h>

#include "internal.h"

namespace orvek {

int __break_lease(inode*, unsigned int, unsigned int) { return 0; }

int fcntl_setlease(unsigned int, file*, int arg) { return arg == F_UNLCK ? -EAGAIN : -EINVAL; }
int fcntl_getlease(file*) { return F_UNLCK; }

}  // namespace orvek
