// 64-bit division on a 32-bit machine. Dividing by zero is the caller's
// fault and is not checked.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
u64 div_u64_rem(u64 dividend, u32 divisor, u32* remainder);
s64 div_s64_rem(s64 dividend, s32 divisor, s32* remainder);
u64 div64_u64(u64 dividend, u64 divisor);
u64 div64_u64_rem(u64 dividend, u64 divisor, u64* remainder);
s64 div64_s64(s64 dividend, s64 divisor);
// By repeated subtraction: for quotients known to be small.
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64* remainder);
// a * b / c without a 128-bit product.
u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 c);
ORVEK_C_END

// The quotient alone: one division, with no remainder to compute (the
// packet paths' clock conversions call this per segment).
inline u64 div_u64(u64 dividend, u32 divisor)
{
    if (!(dividend >> 32))
        return u32(dividend) / divisor;
    return dividend / divisor;
}
// The high 64 bits of the 128-bit product, from 32-bit halves.
inline u64 mul_u64_u64_high(u64 a, u64 b)
{
    u64 al = u32(a), ah = a >> 32, bl = u32(b), bh = b >> 32;
    u64 lh = al * bh, hl = ah * bl;
    u64 mid = ((al * bl) >> 32) + u32(lh) + u32(hl);
    return ah * bh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

// Quotients by 1000 and by 1000000 (nanoseconds to micro- and
// milliseconds, which the packet paths take several times a segment) as a
// multiply with the rounded-up reciprocal instead of a 64-bit division,
// which this 32-bit machine makes a library call: with the divisor's twos
// shifted out first, the reciprocal's error stays below what could carry a
// quotient over, so the result is exact for every dividend.
inline u64 div_u64_1000(u64 dividend) { return mul_u64_u64_high(dividend >> 3, 0x20c49ba5e353f7cfull) >> 4; }
inline u64 div_u64_1000000(u64 dividend)
{
    return mul_u64_u64_high(dividend >> 6, 0x0431bde82d7b634eull) >> 8;
}

inline s64 div_s64(s64 dividend, s32 divisor)
{
    s32 remainder;
    return div_s64_rem(dividend, divisor, &remainder);
}

}  // namespace orvek
