// TODO(interim): the time entry points of start-up before the time
// subsystem exists; ktime_get counts nothing yet.
#include <orvek/start_services.h>

namespace orvek {

[[gnu::weak]] void tick_init() {}
[[gnu::weak]] void init_timers() {}
[[gnu::weak]] void hrtimers_init() {}
[[gnu::weak]] void timekeeping_init() {}
[[gnu::weak]] s64 ktime_get() { return 0; }

}  // namespace orvek

#include <orvek/hrtimer.h>

namespace orvek {

[[gnu::weak]] void hrtimer_run_queues() {}

}  // namespace orvek
