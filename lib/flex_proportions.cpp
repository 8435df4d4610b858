// Flexible proportions with period ageing. On this single-processor build
// each per-CPU count is one 64-bit count changed with interrupts disabled.
#include <orvek/compiler.h>
#include <orvek/flex_proportions.h>
#include <orvek/irqflags.h>
#include <orvek/math64.h>

namespace orvek {

// Tracks the share of recent events that belongs to each local counter, with older events halved
// in weight once per period. Events are added to the local and the global count together. A new
// period ages the global count at once, while a local count catches up when it is next added to or
// read. seq_count is odd during a period change, which makes readers wait or retry.
int fprop_global_init(fprop_global* p, gfp_t)
{
    p->period_count = 0;
    p->aged_events = 1;  // so that the denominator is never 0
    p->seq_count = 0;
    return 0;
}

void fprop_global_destroy(fprop_global*) {}

bool fprop_new_period(fprop_global* p, int periods)
{
    s64 events = READ_ONCE(p->aged_events);
    if (events <= 1)
        return false;
    irq_save_guard irq;
    WRITE_ONCE(p->seq_count, p->seq_count + 1);
    barrier();
    // events becomes the part to take away: of 80 events, two periods remove 80 - 20 = 60 and
    // leave 20. From 64 periods on the shift would be undefined, so the full amount goes.
    if (periods < 64)
        events -= events >> periods;
    // Subtract instead of storing, so that events added meanwhile survive.
    p->aged_events -= events;
    p->period_count += unsigned(periods);
    barrier();
    WRITE_ONCE(p->seq_count, p->seq_count + 1);
    return true;
}

int fprop_local_init_percpu(fprop_local_percpu* pl, gfp_t)
{
    pl->aged_events = 0;
    pl->period_count = 0;
    return 0;
}

void fprop_local_destroy_percpu(fprop_local_percpu*) {}

namespace {

void fprop_reflect_period_percpu(const fprop_global* p, fprop_local_percpu* pl)
{
    unsigned int period = READ_ONCE(p->period_count);
    if (pl->period_count == period)
        return;
    irq_save_guard irq;
    // Tested again with interrupts off, as an interrupt may have moved this count to a later
    // period; the unsigned difference would then wrap and clear it.
    if (pl->period_count < period) {
        unsigned int d = period - pl->period_count;
        pl->aged_events = d < 32 ? pl->aged_events >> d : 0;
        pl->period_count = period;
    }
}

}  // namespace

void fprop_fraction_percpu(fprop_global* p, fprop_local_percpu* pl, unsigned long* numerator,
                           unsigned long* denominator)
{
    unsigned int seq;
    s64 num, den;
    do {
        // An odd number means a period change is under way. A number that differs after the reads
        // means the two counts may be of different ages, so both are read again.
        while ((seq = READ_ONCE(p->seq_count)) & 1)
            barrier();
        barrier();
        fprop_reflect_period_percpu(p, pl);
        num = pl->aged_events;
        den = READ_ONCE(p->aged_events);
        barrier();
    } while (READ_ONCE(p->seq_count) != seq);
    // Keeps the fraction at 1 or below and the denominator above 0: 7 of 5 is reported as 7 of 7,
    // and 0 of 0 as 0 of 1.
    if (den <= num)
        den = num ? num : 1;
    *denominator = static_cast<unsigned long>(u32(den));
    *numerator = static_cast<unsigned long>(u32(num));
}

void __fprop_add_percpu(fprop_global* p, fprop_local_percpu* pl, long nr)
{
    // Ages the old events first, so that the new ones enter at full weight.
    fprop_reflect_period_percpu(p, pl);
    irq_save_guard irq;
    pl->aged_events += nr;
    p->aged_events += nr;
}

void __fprop_add_percpu_max(fprop_global* p, fprop_local_percpu* pl, int max_frac, unsigned long nr)
{
    if (unlikely(max_frac < int(FPROP_FRAC_BASE))) {
        unsigned long numerator, denominator;
        fprop_fraction_percpu(p, pl, &numerator, &denominator);
        // New events raise both counts, so the most that fits is tmp / room, rounded up. With a
        // base of 1024, a max_frac of 512 and 10 of 100 events, tmp is 40960 and room 512: 80 more
        // make 90 of 180.
        s64 tmp = s64(denominator) * max_frac - (s64(numerator) << FPROP_FRAC_SHIFT);
        if (tmp < 0)
            return;  // already above its cap
        s64 room = FPROP_FRAC_BASE - max_frac;
        if (tmp < s64(nr) * room)
            nr = static_cast<unsigned long>(div64_u64(u64(tmp + room - 1), u64(room)));
    }
    __fprop_add_percpu(p, pl, long(nr));
}

}  // namespace orvek
