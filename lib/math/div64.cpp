// 64-bit division helpers.
#include <orvek/bitops.h>
#include <orvek/math64.h>

namespace orvek {

namespace {

int ilog2_u64(u64 x) { return x ? 63 - __builtin_clzll(x) : -1; }
u64 magnitude(s64 v) { return v < 0 ? 0 - u64(v) : u64(v); }

}  // namespace

u64 div_u64_rem(u64 dividend, u32 divisor, u32* remainder)
{
    if (!(dividend >> 32)) {
        u32 d = u32(dividend);
        *remainder = d % divisor;
        return d / divisor;
    }
    // One 64-bit division: the remainder follows from the quotient in the
    // low word, where the product's wrap-around cancels.
    u64 quotient = dividend / divisor;
    *remainder = u32(dividend) - u32(quotient) * divisor;
    return quotient;
}

s64 div_s64_rem(s64 dividend, s32 divisor, s32* remainder)
{
    u32 rem;
    u32 mag_divisor = divisor < 0 ? 0u - u32(divisor) : u32(divisor);
    u64 quotient = div_u64_rem(magnitude(dividend), mag_divisor, &rem);
    *remainder = dividend < 0 ? -s32(rem) : s32(rem);
    return (dividend < 0) != (divisor < 0) ? -s64(quotient) : s64(quotient);
}

u64 div64_u64_rem(u64 dividend, u64 divisor, u64* remainder)
{
    u32 high = u32(divisor >> 32);
    if (high == 0) {
        u32 rem32;
        u64 quot = div_u64_rem(dividend, u32(divisor), &rem32);
        *remainder = rem32;
        return quot;
    }
    // An estimate from the top bits is exact or one too large.
    int n = fls(high);
    u32 unused;
    u64 quot = div_u64_rem(dividend >> n, u32(divisor >> n), &unused);
    if (quot != 0)
        quot--;
    *remainder = dividend - quot * divisor;
    if (*remainder >= divisor) {
        quot++;
        *remainder -= divisor;
    }
    return quot;
}

u64 div64_u64(u64 dividend, u64 divisor)
{
    u64 remainder;
    return div64_u64_rem(dividend, divisor, &remainder);
}

s64 div64_s64(s64 dividend, s64 divisor)
{
    u64 quot = div64_u64(magnitude(dividend), magnitude(divisor));
    return (dividend < 0) != (divisor < 0) ? s64(0 - quot) : s64(quot);
}

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64* remainder)
{
    u32 ret = 0;
    while (dividend >= divisor) {
        // Keeps the compiler from turning the loop back into a division.
        __asm__("" : "+rm"(dividend));
        dividend -= divisor;
        ret++;
    }
    *remainder = dividend;
    return ret;
}

u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 c)
{
    if (ilog2_u64(a) + ilog2_u64(b) <= 62)
        return div64_u64(a * b, c);
    u64 rem;
    u64 res = div64_u64_rem(b, c, &rem) * a;
    b = rem;
    int shift = ilog2_u64(a) + ilog2_u64(b) - 62;
    if (shift > 0) {
        // Drop precision evenly from b and c: the remaining product fits.
        b >>= shift;
        c >>= shift;
        if (!c)
            return res;
    }
    return res + div64_u64(a * b, c);
}

}  // namespace orvek
