// POSIX interval timers: the hand-over between a timer's expiry signal and
// its next period.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct kernel_siginfo;

ORVEK_C_BEGIN
// Called by the dequeuer, action-table lock held, for a timer signal whose
// record asks for a re-arm: starts the timer's next period and stores the
// overrun count in the record.
void posixtimer_rearm(kernel_siginfo* info);
ORVEK_C_END

}  // namespace orvek
