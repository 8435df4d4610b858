// A nanosecond time from a driver's free-running counter, kept without
// losing fractions of a nanosecond between reads.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

// A driver's counter: ns = (cycles * mult) >> shift.
struct cycle_source {
    u64 (*read)(const cycle_source* cc);
    u64 mask;
    u32 mult;
    u32 shift;
};

struct timecounter {
    const cycle_source* cc;
    u64 cycle_last;
    u64 nsec;       // the time at cycle_last
    u64 frac_mask;  // (1 << shift) - 1
    u64 frac;       // the remainder below a nanosecond, in 2^-shift ns
};

ORVEK_C_BEGIN
void timecounter_init(timecounter* tc, const cycle_source* cc, u64 start_tstamp);
// The current time; advances the state.
u64 timecounter_read(timecounter* tc);
// The time of a counter value near cycle_last, earlier ones included.
u64 timecounter_cyc2time(const timecounter* tc, u64 cycle_tstamp);
ORVEK_C_END

}  // namespace orvek
