// Timecounters: a driver's counter turned into nanoseconds since a start
// time. The fraction below a nanosecond is carried from read to read, so no
// time is lost however often the counter is read.
#include <orvek/timecounter.h>

namespace orvek {

namespace {

u64 cyclecounter_cyc2ns(const cycle_source* cc, u64 cycles, u64 mask, u64* frac)
{
    u64 ns = cycles * cc->mult + *frac;
    *frac = ns & mask;
    return ns >> cc->shift;
}

u64 timecounter_read_delta(timecounter* tc)
{
    u64 cycle_now = tc->cc->read(tc->cc);
    u64 cycle_delta = (cycle_now - tc->cycle_last) & tc->cc->mask;
    u64 ns_offset = cyclecounter_cyc2ns(tc->cc, cycle_delta, tc->frac_mask, &tc->frac);
    tc->cycle_last = cycle_now;
    return ns_offset;
}

// Nanoseconds of `cycles` counted backwards from cycle_last.
u64 cc_cyc2ns_backwards(const cycle_source* cc, u64 cycles, u64 frac)
{
    return (cycles * cc->mult - frac) >> cc->shift;
}

}  // namespace

void timecounter_init(timecounter* tc, const cycle_source* cc, u64 start_tstamp)
{
    tc->cc = cc;
    tc->cycle_last = cc->read(cc);
    tc->nsec = start_tstamp;
    tc->frac_mask = (1ull << cc->shift) - 1;
    tc->frac = 0;
}

u64 timecounter_read(timecounter* tc)
{
    tc->nsec += timecounter_read_delta(tc);
    return tc->nsec;
}

u64 timecounter_cyc2time(const timecounter* tc, u64 cycle_tstamp)
{
    u64 delta = (cycle_tstamp - tc->cycle_last) & tc->cc->mask;
    u64 frac = tc->frac;
    // More than half the counter's range ahead means it lies behind.
    if (delta > tc->cc->mask / 2) {
        delta = (tc->cycle_last - cycle_tstamp) & tc->cc->mask;
        return tc->nsec - cc_cyc2ns_backwards(tc->cc, delta, frac);
    }
    return tc->nsec + cyclecounter_cyc2ns(tc->cc, delta, tc->frac_mask, &frac);
}

}  // namespace orvek
