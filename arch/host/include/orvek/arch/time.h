// The timebase and decrementer of the simulated board. Time is virtual: the
// timebase advances only when the idle loop has nothing to run (to the next
// event) or when a test advances it, so timed behaviour is instant and
// repeatable.
#pragma once

#include <orvek/types.h>

namespace orvek {

// Timebase frequency of the simulated board, the board's default.
constexpr u32 HOST_TB_FREQ = 125000000;
// Largest decrementer load value.
constexpr u32 DECREMENTER_MAX = 0x7fffffff;

// The 64-bit timebase.
u64 get_tb();
// The timebase's low word alone.
inline u32 get_tbl() { return static_cast<u32>(get_tb()); }
// Loads the decrementer: it counts down with the timebase and raises the
// decrementer interrupt when it passes from 1 to 0; 0 stops it.
void set_dec(u32 ticks);
// Ticks left in the decrementer (0 when stopped or expired).
u32 get_dec();

struct clockevent_device;

// The one-shot clock event built on the decrementer: the next event falls
// `delta` ticks from now (0 is taken as 1); shutdown cancels it. They are
// the operations of the clock-event device "decrementer", which time_init
// registers as the board's does: the tick core sets its handler, and the
// timer interrupt calls that when the programmed time has come, so that the
// tick advances jiffies and the timekeeper together as on the board.
int decrementer_set_next_event(unsigned long delta, clockevent_device* dev = nullptr);
int decrementer_shutdown(clockevent_device* dev = nullptr);
extern clockevent_device decrementers;

// Busy waits. On the simulated board the wait itself is what moves time on:
// virtual time advances by the amount (interrupts falling due meanwhile are
// taken at their time when enabled), so a driver's polling delay neither
// hangs nor takes real time. Reading the timebase never advances it.
void __delay(unsigned long ticks);
void udelay(unsigned long usecs);

// Nanoseconds from timebase ticks, and since the simulated board started.
u64 tb_to_ns(u64 ticks);
u64 sched_clock();

}  // namespace orvek
