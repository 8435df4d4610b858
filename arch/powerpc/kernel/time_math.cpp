// Timebase arithmetic: a 128-by-32 division and the tick-to-nanosecond
// factors built from it and the high half of a 64 x 64 multiply.
#include <orvek/arch/timebase.h>

namespace orvek {

// Long division in 32-bit digits, highest first, each remainder becoming the high word of the next
// partial dividend. It is smaller than the divisor, so each digit fits 32 bits; the divisor must
// not be zero.
void div128_by_32(u64 dividend_high, u64 dividend_low, u32 divisor, u32 result[4])
{
    const u32 words[4] = {u32(dividend_high >> 32), u32(dividend_high), u32(dividend_low >> 32),
                          u32(dividend_low)};
    u32 rem = 0;
    for (int i = 0; i < 4; ++i) {
        if (rem) {
            u64 part = (u64(rem) << 32) | words[i];
            result[i] = u32(part / divisor);
            rem = u32(part % divisor);
        } else {
            result[i] = words[i] / divisor;
            rem = words[i] % divisor;
        }
    }
}

tb_ns_factors tb_ns_factors_for(u32 freq)
{
    u32 q[4];
    div128_by_32(1000000000ull, 0, freq, q);
    u64 upper = (u64(q[0]) << 32) | q[1];
    u64 lower = (u64(q[2]) << 32) | q[3];
    // Shift until the quotient fits 64 bits: 125 MHz gives upper 8, so shift 4 and scale 2^63.
    unsigned shift = upper ? 64 - __builtin_clzll(upper) : 0;
    u64 scale = shift ? (lower >> shift) | (upper << (64 - shift)) : lower;
    return {scale, shift};
}

u32 decrementer_reload_value(u64 next_tb, u64 now, u64 max, bool irq_work_pending)
{
    if (irq_work_pending)
        return 1;
    // The caller ensures next_tb is after now; otherwise the difference would wrap to a huge
    // value.
    u64 left = next_tb - now;
    return u32(left < max ? left : max);
}

}  // namespace orvek
