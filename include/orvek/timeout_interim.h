// Sleeping with a time-out, in jiffies.
//
// TODO(interim): the least of the timer code that the sleeping primitives
// need, until the time subsystem provides schedule_timeout over its timer
// wheel. A timed sleeper is woken by timeout_interim_tick, which the tick
// calls after advancing jiffies.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

// The largest time-out, taken as "no time-out".
constexpr long MAX_SCHEDULE_TIMEOUT = 0x7fffffff;

ORVEK_C_BEGIN
// Sleeps in the state the caller has set until woken or until `timeout`
// jiffies have passed; returns the jiffies left (0 when the time ran out).
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
// schedule_timeout counted as I/O wait.
long io_schedule_timeout(long timeout);
// Wakes the timed sleepers whose time has come.
void timeout_interim_tick();
ORVEK_C_END

}  // namespace orvek
