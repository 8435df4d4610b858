// TODO(interim): no POSIX interval timer exists yet, so no timer signal asks
// for a re-arm; the request is dropped.
#include <orvek/posix-timers.h>

namespace orvek {

void posixtimer_rearm(kernel_siginfo*) {}

}  // namespace orvek
