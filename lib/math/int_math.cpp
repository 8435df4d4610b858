// Greatest common divisor, least common multiple, powers, square roots,
// fixed-point logarithms and reciprocal division.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/kernel.h>
#include <orvek/math.h>

namespace orvek {

namespace {

// round(log2(1 + i / 256) * 65536)
constexpr u16 logtable[256] = {
    0, 369, 736, 1102, 1466, 1829, 2190, 2551, 2909, 3267, 3623, 3978,
    4331, 4683, 5034, 5384, 5732, 6079, 6425, 6769, 7112, 7454, 7795, 8134,
    8473, 8810, 9146, 9480, 9814, 10146, 10477, 10807, 11136, 11464, 11791, 12116,
    12440, 12764, 13086, 13407, 13727, 14046, 14363, 14680, 14996, 15310, 15624, 15937,
    16248, 16559, 16868, 17177, 17484, 17791, 18096, 18401, 18704, 19007, 19308, 19609,
    19909, 20207, 20505, 20802, 21098, 21393, 21687, 21980, 22272, 22564, 22854, 23144,
    23433, 23720, 24007, 24293, 24579, 24863, 25146, 25429, 25711, 25992, 26272, 26551,
    26830, 27108, 27384, 27660, 27936, 28210, 28484, 28757, 29029, 29300, 29571, 29840,
    30109, 30378, 30645, 30912, 31178, 31443, 31707, 31971, 32234, 32496, 32758, 33019,
    33279, 33538, 33797, 34055, 34312, 34569, 34825, 35080, 35334, 35588, 35841, 36094,
    36346, 36597, 36847, 37097, 37346, 37595, 37842, 38090, 38336, 38582, 38827, 39072,
    39316, 39559, 39802, 40044, 40286, 40527, 40767, 41006, 41246, 41484, 41722, 41959,
    42196, 42432, 42667, 42902, 43137, 43370, 43603, 43836, 44068, 44300, 44530, 44761,
    44990, 45220, 45448, 45676, 45904, 46131, 46357, 46583, 46809, 47034, 47258, 47482,
    47705, 47928, 48150, 48372, 48593, 48813, 49034, 49253, 49472, 49691, 49909, 50127,
    50344, 50560, 50776, 50992, 51207, 51422, 51636, 51850, 52063, 52276, 52488, 52700,
    52911, 53122, 53332, 53542, 53751, 53960, 54169, 54377, 54584, 54791, 54998, 55204,
    55410, 55615, 55820, 56025, 56229, 56432, 56635, 56838, 57040, 57242, 57443, 57644,
    57845, 58045, 58245, 58444, 58643, 58841, 59039, 59237, 59434, 59631, 59827, 60023,
    60219, 60414, 60609, 60803, 60997, 61190, 61384, 61576, 61769, 61961, 62152, 62343,
    62534, 62725, 62915, 63104, 63294, 63483, 63671, 63859, 64047, 64234, 64421, 64608,
    64794, 64980, 65166, 65351,};

}  // namespace

unsigned long gcd(unsigned long a, unsigned long b)
{
    unsigned long r = a | b;
    if (!a || !b)
        return r;
    b >>= __builtin_ctzl(b);
    if (b == 1)
        return r & -r;
    for (;;) {
        a >>= __builtin_ctzl(a);
        if (a == 1)
            return r & -r;
        if (a == b)
            return a << __builtin_ctzl(r);
        if (a < b) {
            unsigned long t = a;
            a = b;
            b = t;
        }
        a -= b;
    }
}

unsigned long lcm(unsigned long a, unsigned long b)
{
    if (a && b)
        return (a / gcd(a, b)) * b;
    return 0;
}

unsigned long lcm_not_zero(unsigned long a, unsigned long b)
{
    unsigned long l = lcm(a, b);
    if (l)
        return l;
    return b ? b : a;
}

unsigned int intlog2(u32 value)
{
    if (WARN_ON(value == 0))
        return 0;
    unsigned msb = unsigned(fls(value) - 1);
    u32 significand = value << (31 - msb);
    unsigned logentry = (significand >> 23) % 256;
    u32 interpolation =
        ((significand & 0x7fffff) * ((logtable[(logentry + 1) % 256] - logtable[logentry]) & 0xffffu)) >> 15;
    return (msb << 24) + (u32(logtable[logentry]) << 8) + interpolation;
}

unsigned int intlog10(u32 value)
{
    if (WARN_ON(value == 0))
        return 0;
    // log10(2) * 2^31
    return unsigned((u64(intlog2(value)) * 646456993u) >> 31);
}

u64 int_pow(u64 base, unsigned int exp)
{
    u64 result = 1;
    while (exp) {
        if (exp & 1)
            result *= base;
        exp >>= 1;
        base *= base;
    }
    return result;
}

namespace {

template <typename T>
T sqrt_bits(T x, T m)
{
    T y = 0;
    while (m != 0) {
        T b = y + m;
        y >>= 1;
        if (x >= b) {
            x -= b;
            y += m;
        }
        m >>= 2;
    }
    return y;
}

}  // namespace

unsigned long int_sqrt(unsigned long x)
{
    if (x <= 1)
        return x;
    unsigned long m = 1ul << (unsigned(fls(x) - 1) & ~1u);
    return sqrt_bits(x, m);
}

u32 int_sqrt64(u64 x)
{
    if (x <= 0xfffffffful)
        return u32(int_sqrt(static_cast<unsigned long>(x)));
    u64 m = 1ull << (unsigned(63 - __builtin_clzll(x)) & ~1u);
    return u32(sqrt_bits<unsigned long long>(x, m));
}

reciprocal_pair reciprocal_value(u32 d)
{
    int l = fls(d - 1);
    u64 m = ((1ull << 32) * u32((1ull << l) - d)) / d + 1;
    return {.m = u32(m), .sh1 = u8(min(l, 1)), .sh2 = u8(max(l - 1, 0))};
}

reciprocal_pair_adv reciprocal_value_adv(u32 d, u8 prec)
{
    unsigned l = unsigned(fls(d - 1));
    WARN(l == 32, "ceil(log2(0x%08x)) == 32, %s doesn't support such divisor", d, __func__);
    // 2^(32 + l) does not fit for l = 32; the computation goes on with the
    // wrapped value, as the warning says the result is unusable.
    u64 top = l < 32 ? 1ull << (32 + l) : 0;
    u64 extra = 32 + l - prec < 64 ? 1ull << (32 + l - prec) : 0;
    u64 mlow = top / d;
    u64 mhigh = (top + extra) / d;
    unsigned post_shift = l;
    for (; post_shift > 0; post_shift--) {
        u64 lo = mlow >> 1, hi = mhigh >> 1;
        if (lo >= hi)
            break;
        mlow = lo;
        mhigh = hi;
    }
    return {.m = u32(mhigh), .sh = u8(post_shift), .exp = u8(l), .is_wide_m = mhigh > 0xffffffffu};
}

}  // namespace orvek
