// Delays: busy waits for short times, sleeps for longer ones.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

// The architecture's busy waits, __delay (ticks) and udelay (microseconds).
#include <orvek/arch/time.h>

namespace orvek {

ORVEK_C_BEGIN
// The delay loop's iterations per tick, set by the architecture's
// calibration (0 before it).
extern unsigned long loops_per_jiffy;

// Sleeps at least `msecs` milliseconds, uninterruptibly.
void msleep(unsigned int msecs);
// Sleeps interruptibly; returns the milliseconds left when a signal ended it.
unsigned long msleep_interruptible(unsigned int msecs);
// Sleeps between min and max microseconds in the given task state, never less
// than min.
void usleep_range_state(unsigned long min, unsigned long max, unsigned int state);
ORVEK_C_END

inline void mdelay(unsigned long msecs)
{
    while (msecs--)
        udelay(1000);
}
inline void usleep_range(unsigned long min, unsigned long max) { usleep_range_state(min, max, 0x0002); }
inline void ssleep(unsigned int seconds) { msleep(seconds * 1000); }

}  // namespace orvek
