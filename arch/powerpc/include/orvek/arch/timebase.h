// Timebase arithmetic of the board, free of any register access: the high
// half of a 64 x 64 multiply, a 128-by-32 division and the tick-to-nanosecond
// factors built from them.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

// Factors that turn timebase ticks into nanoseconds.
struct tb_ns_factors {
    u64 scale;
    unsigned shift;
};

ORVEK_C_BEGIN
// The upper 64 bits of the 128-bit product a * b. Inline: the scheduler
// clock converts with it on every task switch.
inline u64 mulhdu(u64 a, u64 b)
{
    const u64 a_lo = u32(a), a_hi = a >> 32;
    const u64 b_lo = u32(b), b_hi = b >> 32;
    // Schoolbook on 32-bit halves; a zero low half of b or a zero high half
    // of a contributes no partial products. With b's low half zero the
    // middle sum is one 32-bit word and carries nothing into the high half.
    u64 high = a_hi * b_hi;
    u64 p = a_lo * b_hi;
    if (!b_lo)
        return high + (p >> 32);
    u64 middle = (a_lo * b_lo) >> 32;
    if (a_hi) {
        u64 q = a_hi * b_lo;
        high += q >> 32;
        middle += u32(q);
    }
    high += p >> 32;
    middle += u32(p);
    return high + (middle >> 32);
}
// (dividend_high:dividend_low) / divisor as four 32-bit words, most
// significant first.
void div128_by_32(u64 dividend_high, u64 dividend_low, u32 divisor, u32 result[4]);
// The timebase and processor frequencies (Hz), from the device tree at
// start-up (time_calibrate.cpp).
extern unsigned long ppc_tb_freq;
extern unsigned long ppc_proc_freq;
ORVEK_C_END

// Conversion factors for a timebase frequency: 10^9 * 2^64 / freq, split into
// a 64-bit scale and the left shift that restores the dropped upper bits.
tb_ns_factors tb_ns_factors_for(u32 freq);
// The shift is the bit count of 10^9 / freq, at most 30 for any frequency
// of 1 Hz and more, so the 64-bit shift is two 32-bit ones: the low word's
// top bits move into the high word (through two steps, which stay defined
// for a shift of 0).
inline u64 tb_ticks_to_ns(u64 ticks, tb_ns_factors f)
{
    const u64 v = mulhdu(ticks, f.scale);
    const u32 hi = u32(v >> 32), lo = u32(v);
    return (u64((hi << f.shift) | ((lo >> 1) >> (31 - f.shift))) << 32) | u32(lo << f.shift);
}
// A 400 MHz timebase ticks every 2.5 ns: its factors are the scale 5 * 2^61
// and the shift 2, and the conversion above is floor(5 * ticks / 8) * 4 taken
// modulo 2^64. With u = 2 * ticks + floor(ticks / 2) = floor(5 * ticks / 2),
// floor(5 * ticks / 8) = floor(u / 4), so the product is u with its two low
// bits cleared: two shifts and an add, the same bits for every tick count,
// the wrap of 2 * ticks included (clearing low bits commutes with it).
constexpr tb_ns_factors TB_NS_FACTORS_2_5_NS = {0xa000000000000000ull, 2};
inline bool tb_ns_factors_are_2_5_ns(tb_ns_factors f)
{
    return f.scale == TB_NS_FACTORS_2_5_NS.scale && f.shift == TB_NS_FACTORS_2_5_NS.shift;
}
inline u64 tb_ticks_to_ns_2_5_ns(u64 ticks) { return ((ticks << 1) + (ticks >> 1)) & ~u64(3); }
// The decrementer value that reaches the event at next_tb from now: the
// distance, capped at max so that far events pass through reloads; 1 when
// irq work is pending.
u32 decrementer_reload_value(u64 next_tb, u64 now, u64 max, bool irq_work_pending);

}  // namespace orvek
