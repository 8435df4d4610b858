// The software IEEE 754 arithmetic against the host's SSE unit: add,
// subtract, multiply, divide, the format conversions and integer
// conversions, in binary32 and binary64, under the four rounding modes, for
// operands drawn from special values, boundaries and random bit patterns;
// results bit for bit (NaNs only as NaNs: the payload of a made NaN differs)
// and the five exception flags.
#include <cfenv>
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "ieee754.h"

namespace {

using namespace orvek::ieee754;
using orvek::u32;
using orvek::u64;

// Indexed by the same mode number that is handed to the software operations, so the order has to
// agree with the library's ROUND_ values. If two entries were swapped, results rounded in
// different directions would be compared.
const int host_modes[4] = {FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};

// Maps the host's sticky exception bits to FLAG_ bits. They accumulate until cleared, so a caller
// runs feclearexcept, then one operation, then this, with no other floating-point work in between.
unsigned host_flags()
{
    unsigned f = 0;
    if (std::fetestexcept(FE_INEXACT))
        f |= FLAG_INEXACT;
    if (std::fetestexcept(FE_INVALID))
        f |= FLAG_INVALID;
    if (std::fetestexcept(FE_DIVBYZERO))
        f |= FLAG_DIVZERO;
    if (std::fetestexcept(FE_UNDERFLOW))
        f |= FLAG_UNDERFLOW;
    if (std::fetestexcept(FE_OVERFLOW))
        f |= FLAG_OVERFLOW;
    return f;
}

// Copies the representation instead of converting the value: 1.0f becomes 0x3f800000. W and T must
// have the same size, since sizeof w bytes are read from v.
template <class W, class T>
W bits_of(T v)
{
    W w;
    std::memcpy(&w, &v, sizeof w);
    return w;
}
// The inverse of bits_of. T cannot be deduced from the argument, so callers name it.
template <class T, class W>
T value_of(W w)
{
    T v;
    std::memcpy(&v, &w, sizeof v);
    return v;
}

// Host operations kept out of constant folding.
template <class T>
[[gnu::noinline]] T host_op(int op, T a, T b)
{
    // The volatile reads force the operation to run when called, under the rounding mode then in
    // force and after the caller's feclearexcept.
    volatile T x = a, y = b;
    switch (op) {
    case 0:
        return x + y;
    case 1:
        return x - y;
    case 2:
        return x * y;
    default:
        return x / y;
    }
}

// The op numbers must stay in step with host_op, or different operations get compared. Subtraction
// has no function of its own: it is add with the third argument true.
template <class F>
typename F::word soft_op(int op, typename F::word a, typename F::word b, unsigned mode, unsigned* flags)
{
    switch (op) {
    case 0:
        return add<F>(a, b, false, mode, flags);
    case 1:
        return add<F>(a, b, true, mode, flags);
    case 2:
        return mul<F>(a, b, mode, flags);
    default:
        return div<F>(a, b, mode, flags);
    }
}

// Operands: specials, boundaries and their neighbours, then random words
// (uniform bits, and values of nearby exponents so that additions cancel).
template <class W>
std::vector<W> operands(std::mt19937& rng, int exp_bits, int frac_bits, int randoms)
{
    // frac_bits leaves out the implicit leading bit, so for binary32 the shift is 8 + 23 = 31.
    const W sign = W(1) << (exp_bits + frac_bits);
    // The lowest exponent bit, which read as a whole word is also the smallest normal number
    // (0x00800000 in binary32).
    const W exp_one = W(1) << frac_bits;
    const W frac_mask = exp_one - 1;
    const W inf = W((W(1) << exp_bits) - 1) << frac_bits;
    // In order: zero, the two smallest subnormals, the largest subnormal, the smallest normal and
    // its successor, the last value with the lowest normal exponent, the largest finite, infinity,
    // a quiet NaN, a signalling NaN, 1.0, 2.0 and the value just below 2.0.
    std::vector<W> v = {0, 1, 2, frac_mask, exp_one, exp_one + 1, W(exp_one * 2 - 1), inf - 1, inf,
                        inf | (W(1) << (frac_bits - 1)), inf | 1,
                        W(W((W(1) << (exp_bits - 1)) - 1) << frac_bits),  // 1.0
                        W(W((W(1) << (exp_bits - 1))) << frac_bits),      // 2.0
                        W(W((W(1) << (exp_bits - 1)) - 1) << frac_bits) | frac_mask};
    // The size is taken before the loop because push_back grows v; reading v.size() in the
    // condition would never end. The 14 values become 28 with their negatives.
    size_t n = v.size();
    for (size_t i = 0; i < n; ++i)
        v.push_back(v[i] | sign);
    std::uniform_int_distribution<unsigned long long> any;
    // Each round appends three words: a uniform one, one sharing its exponent field, and one with
    // an exponent field of 0 to 3 whose sign is set when bit 1 of i is. The result holds 28 + 3 *
    // randoms operands.
    for (int i = 0; i < randoms; ++i) {
        W w = W(any(rng));
        v.push_back(w);
        // A neighbour of similar exponent.
        W near = (w & ~frac_mask) | (W(any(rng)) & frac_mask);
        if (i & 1)
            near ^= sign;
        v.push_back(near);
        // Small exponents, near the subnormal range.
        v.push_back((W(any(rng)) & (frac_mask | exp_one | (exp_one << 1))) ^ (i & 2 ? sign : 0));
    }
    return v;
}

template <class F, class T>
void check_arith(int randoms)
{
    using W = typename F::word;
    std::mt19937 rng(12345);
    // F::precision counts the implicit leading bit, operands does not, hence the minus one.
    auto ops = operands<W>(rng, F::exp_bits, F::precision - 1, randoms);
    for (int op = 0; op < 4; ++op)
        for (unsigned mode = 0; mode < 4; ++mode) {
            ASSERT_EQ(std::fesetround(host_modes[mode]), 0);
            for (size_t i = 0; i < ops.size(); ++i) {
                // Pairs each operand with every seventh one, starting at i % 7, so j also reaches
                // i itself. With 928 operands that is about 123,000 pairs per operation and mode
                // instead of some 861,000.
                for (size_t j = i % 7; j < ops.size(); j += 7) {
                    W a = ops[i], b = ops[j];
                    std::feclearexcept(FE_ALL_EXCEPT);
                    T r = host_op<T>(op, value_of<T>(a), value_of<T>(b));
                    // Read before the software operation runs, so that nothing but host_op can
                    // have contributed.
                    unsigned want_flags = host_flags();
                    unsigned flags = 0;
                    W got = soft_op<F>(op, a, b, mode, &flags);
                    W want = bits_of<W>(r);
                    bool nan = std::isnan(r);
                    // Comparing words rather than values keeps +0 and -0 distinct.
                    if (nan ? !fmt<F>::is_nan(got) : got != want) {
                        // FAIL returns from the function, so the mode is restored first; otherwise
                        // it would leak into later tests.
                        std::fesetround(FE_TONEAREST);
                        FAIL() << "op " << op << " mode " << mode << std::hex << " a " << u64(a) << " b " << u64(b)
                               << " got " << u64(got) << " want " << u64(want);
                    }
                    if (flags != want_flags) {
                        std::fesetround(FE_TONEAREST);
                        FAIL() << "op " << op << " mode " << mode << std::hex << " a " << u64(a) << " b " << u64(b)
                               << " flags " << flags << " want " << want_flags;
                    }
                }
            }
        }
    std::fesetround(FE_TONEAREST);
}

TEST(Ieee754, Binary32ArithmeticMatchesTheHostUnit) { check_arith<binary32, float>(300); }
TEST(Ieee754, Binary64ArithmeticMatchesTheHostUnit) { check_arith<binary64, double>(300); }

TEST(Ieee754, FormatConversionsMatchTheHostUnit)
{
    std::mt19937 rng(777);
    auto doubles = operands<u64>(rng, 11, 52, 2000);
    auto singles = operands<u32>(rng, 8, 23, 500);
    for (unsigned mode = 0; mode < 4; ++mode) {
        ASSERT_EQ(std::fesetround(host_modes[mode]), 0);
        for (u64 d : doubles) {
            std::feclearexcept(FE_ALL_EXCEPT);
            volatile double x = value_of<double>(d);
            // Narrowing happens here at run time, in the current mode; it can overflow, underflow,
            // be inexact, or be invalid for a signalling NaN.
            float r = float(x);
            unsigned want_flags = host_flags();
            unsigned flags = 0;
            u32 got = convert<binary64, binary32>(d, mode, &flags);
            if (std::isnan(r))
                EXPECT_TRUE(fmt<binary32>::is_nan(got)) << std::hex << d;
            else
                EXPECT_EQ(got, bits_of<u32>(r)) << std::hex << d << " mode " << mode;
            EXPECT_EQ(flags, want_flags) << std::hex << d << " mode " << mode;
        }
        // Widening is exact, since binary64 holds each binary32 value, subnormals included. The
        // mode must therefore make no difference, and a signalling NaN is what can still raise a
        // flag.
        for (u32 s : singles) {
            std::feclearexcept(FE_ALL_EXCEPT);
            volatile float x = value_of<float>(s);
            double r = double(x);
            unsigned want_flags = host_flags();
            unsigned flags = 0;
            u64 got = convert<binary32, binary64>(s, mode, &flags);
            if (std::isnan(r))
                EXPECT_TRUE(fmt<binary64>::is_nan(got));
            else
                EXPECT_EQ(got, bits_of<u64>(r)) << std::hex << s;
            EXPECT_EQ(flags, want_flags) << std::hex << s;
        }
    }
    std::fesetround(FE_TONEAREST);
}

// Integer conversions: the host rounds to an integral value in the mode
// (exactly), then the rules of the conversion decide range and flags.
template <class F, class T>
void check_to_int(int bits, bool is_signed, int scale)
{
    using W = typename F::word;
    std::mt19937 rng(99);
    auto ops = operands<W>(rng, F::exp_bits, F::precision - 1, 1500);
    // Values around the integer range and around halves.
    for (double v : {0.5, 1.5, 2.5, -0.5, -1.5, 0.49999999, 2147483647.0, 2147483647.5, 2147483648.0,
                     -2147483648.0, -2147483648.5, -2147483649.0, 4294967295.0, 4294967295.5, 4294967296.0,
                     9223372036854775807.0, 18446744073709551615.0, -1.0, -0.0, 1e-30, -1e-30})
        ops.push_back(bits_of<W>(T(v)));
    // For 32 bits the limits are -2147483648 to 2147483647 signed and 0 to 4294967295 unsigned.
    // The unsigned 64-bit limit, 2^64 - 1, needs a long double with 64 significant bits, as x87
    // has.
    long double lo = is_signed ? -std::ldexp(1.0L, bits - 1) : 0.0L;
    long double hi = is_signed ? std::ldexp(1.0L, bits - 1) - 1 : std::ldexp(1.0L, bits) - 1;
    for (unsigned mode = 0; mode < 5; ++mode) {
        // The fifth pass rounds toward zero through the named constant; failure messages show it
        // as mode 4.
        unsigned m = mode == 4 ? unsigned(ROUND_ZERO) : mode;
        for (W w : ops) {
            T x = value_of<T>(w);
            unsigned flags = 0;
            u64 got = to_int<F>(w, bits, is_signed, scale, m, &flags);
            unsigned want_flags = 0;
            u64 want;
            if (std::isnan(x)) {
                want = 0;
                want_flags = FLAG_INVALID;
            } else {
                // The scaling by 2^scale is exact, so nearbyint does the one rounding, in the mode
                // set here. Nearest is restored at once, so the ASSERTs below can return early
                // without leaking a mode.
                std::fesetround(host_modes[m]);
                long double scaled = std::ldexp(static_cast<long double>(x), scale);
                long double r = std::nearbyint(scaled);
                std::fesetround(FE_TONEAREST);
                // The range is tested after rounding. As binary64 to signed 32 bits, 2147483647.5
                // toward zero fits and is inexact, but to nearest it becomes 2147483648 and
                // saturates. Likewise -0.5 to unsigned gives 0 when it rounds to -0, and is
                // invalid when it rounds to -1.
                if (r < lo || r > hi) {
                    // Saturation reports invalid alone, without inexact. Infinities take this path
                    // too.
                    want_flags = FLAG_INVALID;
                    want = r < lo ? (is_signed ? u64(0) - (u64(1) << (bits - 1)) : 0)
                                  : (is_signed ? (u64(1) << (bits - 1)) - 1 : (bits == 64 ? ~u64(0) : (u64(1) << bits) - 1));
                } else {
                    if (r != scaled)
                        want_flags = FLAG_INEXACT;
                    // The magnitude is converted and then negated in unsigned arithmetic, because
                    // converting a negative floating value straight to u64 is undefined. -3 gives
                    // 0xfffffffffffffffd.
                    want = r < 0 ? u64(0) - u64(-r) : u64(r);
                }
            }
            // A negative expected value is sign-extended to 64 bits, so for 32-bit conversions
            // just the low words are compared.
            if (bits == 32) {
                got &= 0xffffffffu;
                want &= 0xffffffffu;
            }
            ASSERT_EQ(got, want) << std::hex << u64(w) << " mode " << mode << " scale " << std::dec << scale;
            ASSERT_EQ(flags, want_flags) << std::hex << u64(w) << " mode " << mode;
        }
    }
}

TEST(Ieee754, IntegerConversionsRoundSaturateAndFlag)
{
    check_to_int<binary32, float>(32, false, 0);
    check_to_int<binary32, float>(32, true, 0);
    // Scales 32 and 31 treat the operand as a fraction: 0.5 becomes 2^31 unsigned or 2^30 signed,
    // and 1.0 is already out of range.
    check_to_int<binary32, float>(32, false, 32);
    check_to_int<binary32, float>(32, true, 31);
    check_to_int<binary64, double>(32, false, 0);
    check_to_int<binary64, double>(32, true, 0);
    check_to_int<binary64, double>(32, true, 31);
    check_to_int<binary64, double>(64, false, 0);
    check_to_int<binary64, double>(64, true, 0);
}

TEST(Ieee754, ComparesTreatZerosAsEqualAndNaNsAsUnordered)
{
    struct row {
        float a, b;
        bool gt, lt, eq;
    };
    const float qnan = std::nanf("");
    const row rows[] = {
        {1, 2, false, true, false},       {2, 1, true, false, false},      {0.0f, -0.0f, false, false, true},
        {-1, -2, true, false, false},     {qnan, 1, false, false, false},  {INFINITY, 1e38f, true, false, false},
        {-INFINITY, -INFINITY, false, false, true},
    };
    for (const row& r : rows) {
        unsigned flags = 0;
        u32 a = bits_of<u32>(r.a), b = bits_of<u32>(r.b);
        EXPECT_EQ(compare<binary32>(a, b, cmp::gt, &flags), r.gt) << r.a << " " << r.b;
        EXPECT_EQ(compare<binary32>(a, b, cmp::lt, &flags), r.lt) << r.a << " " << r.b;
        EXPECT_EQ(compare<binary32>(a, b, cmp::eq, &flags), r.eq) << r.a << " " << r.b;
        EXPECT_EQ(flags, 0u) << "a quiet NaN raises nothing";
    }
    unsigned flags = 0;
    // 0x7f800001 has a nonzero fraction with its top bit clear, so it is a signalling NaN, which
    // raises invalid even for equality. The binary64 case below puts the NaN in the second
    // operand.
    EXPECT_FALSE(compare<binary32>(0x7f800001u, 0x3f800000u, cmp::eq, &flags));
    EXPECT_EQ(flags, unsigned(FLAG_INVALID));
    flags = 0;
    EXPECT_FALSE(compare<binary64>(0x3ff0000000000000ull, 0x7ff0000000000001ull, cmp::lt, &flags));
    EXPECT_EQ(flags, unsigned(FLAG_INVALID));
}

}  // namespace

namespace {

// A product just below the smallest normal that rounds up to it: tiny
// before rounding, not after, so no underflow (as the host reports too).
TEST(Ieee754, TininessIsDetectedAfterRounding)
{
    unsigned flags = 0;
    // The factors are 2^-1022 * (1 + 2^-52) and 1 - 2^-52, so the exact product is 2^-1022 * (1 -
    // 2^-104), which rounds to 2^-1022 even at full precision.
    EXPECT_EQ(mul<binary64>(0x0010000000000001ull, 0x3feffffffffffffeull, ROUND_NEAREST, &flags), 0x0010000000000000ull);
    EXPECT_EQ(flags, unsigned(FLAG_INEXACT));
    flags = 0;
    // The same construction in binary32: 2^-126 * (1 - 2^-46).
    EXPECT_EQ(mul<binary32>(0x00800001u, 0x3f7ffffeu, ROUND_NEAREST, &flags), 0x00800000u);
    EXPECT_EQ(flags, unsigned(FLAG_INEXACT));
    std::feclearexcept(FE_ALL_EXCEPT);
    volatile double r = host_op<double>(2, value_of<double>(0x0010000000000001ull), value_of<double>(0x3feffffffffffffeull));
    EXPECT_EQ(bits_of<u64>(double(r)), 0x0010000000000000ull);
    EXPECT_EQ(host_flags(), unsigned(FLAG_INEXACT));
    // Toward zero the same product stays below: tiny and inexact.
    flags = 0;
    // Truncated to 53 bits the product is still below 2^-1022, so it is tiny, and the result is
    // the largest subnormal.
    EXPECT_EQ(mul<binary64>(0x0010000000000001ull, 0x3feffffffffffffeull, ROUND_ZERO, &flags), 0x000fffffffffffffull);
    EXPECT_EQ(flags, unsigned(FLAG_INEXACT | FLAG_UNDERFLOW));
}

}  // namespace
