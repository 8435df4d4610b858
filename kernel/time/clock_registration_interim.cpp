// TODO(interim): registration of clock-event devices and clocksources until
// the tick and timekeeping cores exist: the conversion factors are computed
// and stored, the devices are remembered, nothing runs them yet. Every
// definition is weak, so the real cores replace it.
#include <orvek/clockchips.h>
#include <orvek/clocksource.h>
#include <orvek/time.h>

namespace orvek {

namespace {

constexpr u64 NSEC_PER_SECOND = 1000000000ull;

// The largest shift whose multiplier still fits 32 bits and whose products
// over maxsec seconds of `from` units stay below 2^64.
void interim_mult_shift(u32* mult, u32* shift, u32 from, u32 to, u32 maxsec)
{
    for (u32 sft = 32; sft > 0; --sft) {
        u64 m = ((u64(to) << sft) + from / 2) / from;
        if (m >> 32)
            continue;
        u64 units = u64(maxsec) * from;
        if (m && units > ~0ull / m)
            continue;
        *mult = u32(m);
        *shift = sft;
        return;
    }
    *mult = u32(to / from);
    *shift = 0;
}

}  // namespace

[[gnu::weak]] struct timezone sys_tz;

[[gnu::weak]] void clocks_calc_mult_shift(u32* mult, u32* shift, u32 from, u32 to, u32 maxsec)
{
    interim_mult_shift(mult, shift, from, to, maxsec);
}

[[gnu::weak]] void clockevents_config_and_register(clockevent_device* dev, u32 freq, unsigned long min_delta,
                                                   unsigned long max_delta)
{
    dev->min_delta_ticks = min_delta;
    dev->max_delta_ticks = max_delta;
    // ticks = ns * mult >> shift, over the longest programmable delta.
    u32 sec = u32(max_delta / freq);
    clocks_calc_mult_shift(&dev->mult, &dev->shift, u32(NSEC_PER_SECOND), freq, sec ? sec : 1);
    dev->state = CE_STATE_DETACHED;
}

[[gnu::weak]] int __clocksource_register_scale(clocksource* cs, u32 scale, u32 freq)
{
    // ns = cycles * mult >> shift, over ten minutes of cycles.
    clocks_calc_mult_shift(&cs->mult, &cs->shift, freq * scale, u32(NSEC_PER_SECOND), 600);
    return 0;
}

}  // namespace orvek
