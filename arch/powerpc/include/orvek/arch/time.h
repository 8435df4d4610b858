// The e500 timebase and decrementer: the "timebase" clocksource, the
// one-shot "decrementer" clock event, the scheduler clock, the busy waits and
// the conversion of timebase ticks to nanoseconds.
#pragma once

#include <orvek/arch/timebase.h>
#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct pt_regs;
struct clockevent_device;
struct clocksource;

// Largest decrementer load value (the DEC register is 32 bits; the top bit
// would make it negative).
constexpr u64 DECREMENTER_MAX = 0x7fffffff;

ORVEK_C_BEGIN
extern unsigned long tb_ticks_per_sec;
extern unsigned long tb_ticks_per_jiffy;
extern unsigned long tb_ticks_per_usec;
extern u64 decrementer_max;
extern u64 decrementers_next_tb;
extern u64 tb_to_ns_scale;
extern unsigned tb_to_ns_shift;
// What sched_clock reads besides the factors, side by side so that one
// address reaches both: the timebase at time_init, and whether the factors
// are those of a 2.5 ns tick, which it then converts by shifts
// (tb_ticks_to_ns_2_5_ns). Both are set at start-up.
struct sched_clock_origin {
    u64 boot_tb;
    bool tb_to_ns_2_5_ns;
};
extern sched_clock_origin sched_clock_start;
extern long timezone_offset;
// Set when irq work waits for the next timer interrupt.
extern u8 irq_work_pending_flag;
// The boot CPU's decrementer clock-event device.
extern clockevent_device decrementers;

// The 64-bit timebase, read so that the two halves belong together.
inline u64 get_tb()
{
    u32 hi, lo, again;
    do {
        __asm__ __volatile__("mfspr %0,269" : "=r"(hi));
        __asm__ __volatile__("mfspr %0,268" : "=r"(lo));
        __asm__ __volatile__("mfspr %0,269" : "=r"(again));
    } while (hi != again);
    return (u64(hi) << 32) | lo;
}
// The timebase's low word alone.
inline u32 get_tbl()
{
    u32 tbl;
    __asm__ __volatile__("mfspr %0,268" : "=r"(tbl));
    return tbl;
}
u64 timebase_read(clocksource* cs);
u64 tb_to_ns(u64 ticks);
// Nanoseconds since time_init. Inline: the scheduler reads it on every task
// switch. The board's 2.5 ns tick takes the shifts, which give the general
// product's bits; any other rate the product.
inline u64 sched_clock()
{
    const u64 ticks = get_tb() - sched_clock_start.boot_tb;
    if (sched_clock_start.tb_to_ns_2_5_ns) [[likely]]
        return tb_ticks_to_ns_2_5_ns(ticks);
    return tb_ticks_to_ns(ticks, {tb_to_ns_scale, tb_to_ns_shift});
}
void __delay(unsigned long ticks);
void udelay(unsigned long usecs);

int decrementer_set_next_event(unsigned long delta, clockevent_device* dev);
int decrementer_shutdown(clockevent_device* dev);
void timer_interrupt(pt_regs* regs);
// time_init and calibrate_delay, the start-up steps, are in <orvek/start.h>.
void generic_calibrate_decr();
int get_freq(const char* name, int cells, unsigned long* val);
ORVEK_C_END

}  // namespace orvek
