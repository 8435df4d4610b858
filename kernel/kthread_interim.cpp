// TODO(interim): the kernel-thread stop and park requests, until kernel
// threads have their own records. See <orvek/sched.h>.
#include <orvek/sched.h>

namespace orvek {

bool kthread_should_stop_or_park() { return false; }

}  // namespace orvek
