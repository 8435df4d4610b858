// TODO(interim): the time entry points of start-up before the time
// subsystem exists (ktime_get is the tick-based one of timekeeping_interim).
#include <orvek/start_services.h>

namespace orvek {

[[gnu::weak]] void tick_init() {}
[[gnu::weak]] void init_timers() {}
[[gnu::weak]] void hrtimers_init() {}
[[gnu::weak]] void timekeeping_init() {}

}  // namespace orvek
