// Timebase arithmetic: the high multiply, the 128-by-32 division, the
// tick-to-nanosecond factors at the timebase rates of the boards, and the
// decrementer reload near its 31-bit limit.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include <orvek/arch/timebase.h>

namespace {

// 128-bit numbers for the reference results, as four 32-bit limbs, least
// significant first (the host build has no 128-bit integer type).
using Wide = std::array<std::uint32_t, 4>;

Wide wide_mul(std::uint64_t a, std::uint64_t b)
{
    const std::uint32_t x[2] = {std::uint32_t(a), std::uint32_t(a >> 32)};
    const std::uint32_t y[2] = {std::uint32_t(b), std::uint32_t(b >> 32)};
    Wide r{};
    for (int i = 0; i < 2; ++i) {
        std::uint64_t carry = 0;
        for (int j = 0; j < 2; ++j) {
            std::uint64_t t = std::uint64_t(x[i]) * y[j] + r[i + j] + carry;
            r[i + j] = std::uint32_t(t);
            carry = t >> 32;
        }
        r[i + 2] = std::uint32_t(carry);
    }
    return r;
}

std::uint64_t wide_high(const Wide& w) { return (std::uint64_t(w[3]) << 32) | w[2]; }

TEST(Mulhdu, MatchesTheWideProduct)
{
    const orvek::u64 values[] = {0,          1,          2,           0xffffffffull,       0x100000000ull,
                                 0x123456789abcdefull, 0xfedcba9876543210ull, 0x8000000000000000ull,
                                 0xffffffff00000000ull, ~0ull};
    for (orvek::u64 a : values)
        for (orvek::u64 b : values)
            EXPECT_EQ(orvek::mulhdu(a, b), wide_high(wide_mul(a, b))) << std::hex << a << " * " << b;
}

TEST(Mulhdu, AllOnesSquared) { EXPECT_EQ(orvek::mulhdu(~0ull, ~0ull), ~0ull - 1); }

TEST(Div128By32, LongDivisionMostSignificantWordFirst)
{
    struct Case {
        orvek::u64 high, low;
        orvek::u32 divisor;
    } cases[] = {
        {1000000000ull, 0, 400000000},
        {1000000000ull, 0, 125000000},
        {0, 7, 2},
        {~0ull, ~0ull, 0xffffffff},
        {0x123456789ull, 0xabcdef0123456789ull, 3},
    };
    for (const Case& c : cases) {
        orvek::u32 r[4];
        orvek::div128_by_32(c.high, c.low, c.divisor, r);
        // quotient * divisor + remainder == dividend, with remainder < divisor
        const std::uint32_t q[4] = {r[3], r[2], r[1], r[0]};
        const std::uint32_t n[4] = {std::uint32_t(c.low), std::uint32_t(c.low >> 32), std::uint32_t(c.high),
                                    std::uint32_t(c.high >> 32)};
        std::uint64_t carry = 0, borrow = 0;
        std::uint32_t diff[4];
        for (int i = 0; i < 4; ++i) {
            std::uint64_t prod = std::uint64_t(q[i]) * c.divisor + carry;
            carry = prod >> 32;
            std::uint64_t d = std::uint64_t(n[i]) - std::uint32_t(prod) - borrow;
            diff[i] = std::uint32_t(d);
            borrow = (d >> 63) & 1;
        }
        EXPECT_EQ(carry, 0u);
        EXPECT_EQ(borrow, 0u);
        EXPECT_EQ(diff[1] | diff[2] | diff[3], 0u);
        EXPECT_LT(diff[0], c.divisor);
    }
}

// Nanoseconds for a timebase frequency, over one second and the largest
// decrementer load: never above the exact value, and below it by less than
// the step of the final shift (the high multiply truncates before it).
class TbToNs : public ::testing::TestWithParam<orvek::u32> {};

TEST_P(TbToNs, OneSecondAndTheDecrementerLimit)
{
    const orvek::u32 freq = GetParam();
    const orvek::tb_ns_factors f = orvek::tb_ns_factors_for(freq);
    EXPECT_LT(f.shift, 64u);
    const orvek::u64 ticks[] = {0, 1, freq, 0x7fffffff, 0x80000000ull, 3600ull * freq, 1ull << 50};
    for (orvek::u64 t : ticks) {
        long double exact = (long double)t * 1e9L / freq;
        long double got = (long double)orvek::tb_ticks_to_ns(t, f);
        const long double step = (long double)(1u << f.shift);
        EXPECT_LE(got, exact + 1e-6L) << t;
        EXPECT_GT(got + step + exact * 1e-15L, exact) << t;
    }
}

// The reference board's 400 MHz, the default 125 MHz, and the usual e500
// rates of these boards' buses divided by eight.
INSTANTIATE_TEST_SUITE_P(Rates, TbToNs, ::testing::Values(400000000u, 125000000u, 50000000u, 33333333u, 1000000000u));

TEST(TbToNs, FourHundredMegahertzIsTwoAndAHalfNanosecondsPerTick)
{
    const orvek::tb_ns_factors f = orvek::tb_ns_factors_for(400000000);
    EXPECT_EQ(f.shift, 2u);
    EXPECT_EQ(orvek::tb_ticks_to_ns(400, f), 1000u);
    EXPECT_EQ(orvek::tb_ticks_to_ns(400000000, f), 1000000000u);
}

// The conversion's shift is done on 32-bit halves; it must give the 64-bit
// shift's bits for every shift a frequency can produce, 0 (above 1 GHz) up
// to 30 (1 Hz), the high word's lost top bits included.
TEST(TbToNs, SplitShiftMatchesTheWideShiftFromOneHertzToFourGigahertz)
{
    const orvek::u32 freqs[] = {1u, 2u, 3u, 1000u, 32768u, 33333333u, 400000000u, 999999999u, 1000000000u,
                                0xffffffffu};
    const orvek::u64 ticks[] = {0, 1, 0xffffffffull, 0x100000000ull, 0x123456789abcdefull, ~0ull};
    unsigned shifts_seen = 0;
    for (orvek::u32 freq : freqs) {
        const orvek::tb_ns_factors f = orvek::tb_ns_factors_for(freq);
        ASSERT_LE(f.shift, 30u) << freq;
        shifts_seen |= 1u << f.shift;
        for (orvek::u64 t : ticks)
            EXPECT_EQ(orvek::tb_ticks_to_ns(t, f), orvek::mulhdu(t, f.scale) << f.shift) << freq << " " << t;
    }
    EXPECT_TRUE(shifts_seen & 1u);
    EXPECT_TRUE(shifts_seen & (1u << 30));
}

// The shifts of the 2.5 ns tick give the general product's bits over the
// whole range: small counts, the word boundaries, the points where 5 * ticks
// and 2 * ticks pass 2^64, the top, and a spread of counts between.
TEST(TbToNs, TwoAndAHalfNanosecondShiftsMatchTheProductOverTheWholeRange)
{
    const orvek::tb_ns_factors f = orvek::tb_ns_factors_for(400000000);
    ASSERT_TRUE(orvek::tb_ns_factors_are_2_5_ns(f));
    std::vector<std::uint64_t> ticks;
    for (orvek::u64 t = 0; t < 64; ++t)
        ticks.push_back(t);
    const orvek::u64 edges[] = {0xffffffffull,         0x100000000ull,         0x1ffffffffull,
                                0x200000000ull,        0x3333333333333333ull,  0x3333333333333334ull,
                                0x6666666666666666ull, 0x6666666666666667ull,  0x7fffffffffffffffull,
                                0x8000000000000000ull, 0xccccccccccccccccull,  0xcccccccccccccccdull,
                                0xfffffffffffffffcull, ~0ull};
    for (orvek::u64 e : edges)
        for (orvek::u64 d = 0; d < 8; ++d) {
            ticks.push_back(e + d);
            ticks.push_back(e - d);
        }
    orvek::u64 x = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 100000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        ticks.push_back(x);
        ticks.push_back(x >> (i % 64));
    }
    for (orvek::u64 t : ticks)
        ASSERT_EQ(orvek::tb_ticks_to_ns_2_5_ns(t), orvek::tb_ticks_to_ns(t, f)) << t;
}

// Only the factors of a 2.5 ns tick take the shifts.
TEST(TbToNs, OnlyTheFourHundredMegahertzFactorsAreTheTwoAndAHalfNanosecondTick)
{
    const struct {
        orvek::u32 freq;
        bool shifts;
    } cases[] = {{400000000u, true},  {399999999u, false}, {400000001u, false}, {200000000u, false},
                 {800000000u, false}, {125000000u, false}, {33333333u, false},  {1000000000u, false}};
    for (const auto& c : cases)
        EXPECT_EQ(orvek::tb_ns_factors_are_2_5_ns(orvek::tb_ns_factors_for(c.freq)), c.shifts) << c.freq;
    EXPECT_FALSE(orvek::tb_ns_factors_are_2_5_ns({0xa000000000000000ull, 1}));
    EXPECT_FALSE(orvek::tb_ns_factors_are_2_5_ns({0xa000000000000001ull, 2}));
}

TEST(DecrementerReload, CappedAtTheLimitSoFarEventsPassThroughReloads)
{
    constexpr orvek::u64 max = 0x7fffffff;
    EXPECT_EQ(orvek::decrementer_reload_value(1000 + max - 1, 1000, max, false), max - 1);
    EXPECT_EQ(orvek::decrementer_reload_value(1000 + max, 1000, max, false), max);
    EXPECT_EQ(orvek::decrementer_reload_value(1000 + max + 1, 1000, max, false), max);
    // An event ten seconds away at 400 MHz needs two reloads before the last load.
    orvek::u64 now = 0, next = 4000000000ull;
    int loads = 0;
    while (now < next) {
        now += orvek::decrementer_reload_value(next, now, max, false);
        ++loads;
    }
    EXPECT_EQ(now, next);
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(orvek::decrementer_reload_value(next, 0, max, true), 1u);
}

}  // namespace
