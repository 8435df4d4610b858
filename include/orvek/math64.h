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
inline s64 div_s64(s64 dividend, s32 divisor)
{
    s32 remainder;
    return div_s64_rem(dividend, divisor, &remainder);
}

}  // namespace orvek
