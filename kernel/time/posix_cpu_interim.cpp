// TODO(interim): the per-tick check of POSIX CPU timers; there are none yet.
#include "time_internal.h"

namespace orvek {

[[gnu::weak]] void run_posix_cpu_timers() {}

}  // namespace orvek
