// TODO(interim): monotonic time from the tick counter (see
// <orvek/timekeeping.h>); the time subsystem's clocksource replaces it.
#include <orvek/jiffies.h>
#include <orvek/timekeeping.h>

namespace orvek {

ktime_t ktime_get() { return ktime_t(jiffies) * (1000000000 / HZ); }

}  // namespace orvek
