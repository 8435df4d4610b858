// Division of nanosecond time values.
#include <orvek/clockchips.h>
#include <orvek/clocksource.h>
#include <orvek/delay.h>
#include <orvek/hrtimer.h>
#include <orvek/jiffies.h>
#include <orvek/ktime.h>
#include <orvek/math64.h>
#include <orvek/tick.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>
#include <orvek/timer.h>

namespace orvek {

s64 __ktime_divns(ktime_t kt, s64 div)
{
    bool neg = kt < 0;
    u64 dclc = neg ? u64(-kt) : u64(kt);
    u64 d = div < 0 ? u64(-div) : u64(div);
    bool dneg = div < 0;
    int sft = 0;
    // Shift both down until the divisor fits 32 bits.
    while (d >> 32) {
        d >>= 1;
        ++sft;
    }
    dclc >>= sft;
    u64 q = div_u64(dclc, u32(d));
    return (neg != dneg) ? -s64(q) : s64(q);
}

}  // namespace orvek
