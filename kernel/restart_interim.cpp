// TODO(interim): the restart function of calls that cannot be restarted,
// until the signal code provides it.
#include <orvek/errno.h>
#include <orvek/restart_block.h>

namespace orvek {

[[gnu::weak]] long do_no_restart_syscall(restart_block*) { return -EINTR; }

}  // namespace orvek
