// Monotonic time.
//
// TODO(interim): derived from the tick counter until the time subsystem's
// clocksource exists.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
// Nanoseconds of monotonic time.
ktime_t ktime_get();
ORVEK_C_END

}  // namespace orvek
