// TODO(interim): before file locks exist no lock can be taken or tested, so
// the record-lock commands answer that no locks are available; leases
// answer as when they are switched off ("leases-enable" 0): none is held,
// so there is none to drop, and a new one is refused.
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/filelock.h>

namespace orvek {

int fcntl_getlk(file*, unsigned int, flock*) { return -ENOLCK; }
int fcntl_setlk(unsigned int, file*, unsigned int, flock*) { return -ENOLCK; }
int fcntl_getlk64(file*, unsigned int, flock64*) { return -ENOLCK; }
int fcntl_setlk64(unsigned int, file*, unsigned int, flock64*) { return -ENOLCK; }

int fcntl_setlease(unsigned int, file*, int arg) { return arg == F_UNLCK ? -EAGAIN : -EINVAL; }
int fcntl_getlease(file*) { return F_UNLCK; }

}  // namespace orvek
