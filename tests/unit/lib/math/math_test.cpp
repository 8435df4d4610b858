// 64-bit division, integer math, heap sort and the text-search registry.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/err.h>
#include <orvek/math.h>
#include <orvek/math64.h>
#include <orvek/slab.h>
#include <orvek/sort.h>
#include <orvek/textsearch.h>

#include "../test_support.h"

namespace {

TEST(Div64, EdgeCases)
{
    // 2^64 - 1 is (2^32 + 1) * (2^32 - 1), so the division is exact with a divisor that just
    // exceeds 32 bits.
    EXPECT_EQ(orvek::div64_u64(~0ull, (1ull << 32) + 1), 4294967295ull);
    EXPECT_EQ(orvek::div64_u64(~0ull, 1), ~0ull);
    int32_t rem;
    // Signed quotients round toward zero and the remainder takes the dividend's sign: -3 * 2 + -1
    // = -7, and below, -3 * -2 + 1 = 7.
    EXPECT_EQ(orvek::div_s64_rem(-7, 2, &rem), -3);
    EXPECT_EQ(rem, -1);
    EXPECT_EQ(orvek::div_s64_rem(7, -2, &rem), -3);
    EXPECT_EQ(rem, 1);
    EXPECT_EQ(orvek::div64_s64(-9, 2), -4);
    // The multiplication binds before the shift, so the divisor is -2^62 and -2^63 / -2^62 is 2.
    EXPECT_EQ(orvek::div64_s64(INT64_MIN, -1 * int64_t(1) << 62), 2);
    uint64_t r64;
    EXPECT_EQ(orvek::iter_div_u64_rem(1000000123ull, 1000000000u, &r64), 1u);
    EXPECT_EQ(r64, 123u);
    // The product 2^80 does not fit in 64 bits, so this passes only if the intermediate result is
    // kept wider than the operands.
    EXPECT_EQ(orvek::mul_u64_u64_div_u64(1ull << 40, 1ull << 40, 1ull << 30), 1ull << 50);
    EXPECT_EQ(orvek::mul_u64_u64_div_u64(0, ~0ull, 7), 0u);
    EXPECT_EQ(orvek::mul_u64_u64_div_u64(1000, 3000, 7), 3000000u / 7);
}

TEST(Div64, AgreesWithNativeDivision)
{
    std::mt19937_64 rng(5);
    for (int i = 0; i < 20000; ++i) {
        // The random shift of 0 to 63 spreads the values over all magnitudes; unshifted ones would
        // nearly all be close to 2^64. The | 1 on the divisor rules out zero.
        uint64_t a = rng() >> (rng() % 64);
        uint64_t b = (rng() >> (rng() % 64)) | 1;
        uint64_t rem;
        ASSERT_EQ(orvek::div64_u64_rem(a, b, &rem), a / b) << a << " / " << b;
        ASSERT_EQ(rem, a % b);
        uint32_t d = uint32_t(b) | 1;
        uint32_t r32;
        ASSERT_EQ(orvek::div_u64_rem(a, d, &r32), a / d);
        ASSERT_EQ(r32, a % d);
        ASSERT_EQ(orvek::div_u64(a, d), a / d);
        int64_t sa = int64_t(a) * ((i & 1) ? -1 : 1);
        // Shifting right by one clears the sign bit and | 1 keeps the divisor non-zero before a
        // sign is applied. Bits 0 and 1 of i flip the two signs independently, so four successive
        // rounds go through each combination.
        int64_t sb = int64_t(b >> 1 | 1) * ((i & 2) ? -1 : 1);
        ASSERT_EQ(orvek::div64_s64(sa, sb), sa / sb);
    }
}

// The reciprocal quotients by 1000 and 1000000 against the division, on
// random dividends of every magnitude, on the multiples and their
// neighbours, and at the ends of the range.
TEST(Div64, ReciprocalQuotientsAreExact)
{
    std::mt19937_64 rng(7);
    const uint64_t edges[] = {0, 1, 999, 1000, 1001, 999999, 1000000, 1000001, ~0ull, ~0ull - 999, 1ull << 63,
                              (1ull << 63) - 1, 1ull << 32, (1ull << 32) - 1};
    for (uint64_t n : edges) {
        EXPECT_EQ(orvek::div_u64_1000(n), n / 1000) << n;
        EXPECT_EQ(orvek::div_u64_1000000(n), n / 1000000) << n;
    }
    for (int i = 0; i < 200000; ++i) {
        uint64_t n = rng() >> (rng() % 64);
        ASSERT_EQ(orvek::div_u64_1000(n), n / 1000) << n;
        ASSERT_EQ(orvek::div_u64_1000000(n), n / 1000000) << n;
        // k and m are n rounded down to a multiple; for n = 123456789 they are 123456000 and
        // 123000000. The quotient changes between k - 1 and k and stays the same up to k + 999,
        // where an inexact reciprocal would show first. For n below 1000, k - 1 wraps to 2^64 - 1,
        // which is still a valid dividend.
        uint64_t k = n / 1000 * 1000, m = n / 1000000 * 1000000;
        for (uint64_t j : {k - 1, k, k + 999, m - 1, m, m + 999999}) {
            ASSERT_EQ(orvek::div_u64_1000(j), j / 1000) << j;
            ASSERT_EQ(orvek::div_u64_1000000(j), j / 1000000) << j;
        }
    }
    uint64_t a = rng(), b = rng();
    // The expected high word is built from four 32-bit half products. mid adds up the parts that
    // land in bits 32 to 63, and its own upper half is the carry into the high word.
    uint64_t al = uint32_t(a), ah = a >> 32, bl = uint32_t(b), bh = b >> 32;
    uint64_t mid = ((al * bl) >> 32) + uint32_t(al * bh) + uint32_t(ah * bl);
    EXPECT_EQ(orvek::mul_u64_u64_high(a, b), ah * bh + ((al * bh) >> 32) + ((ah * bl) >> 32) + (mid >> 32));
    // (2^64 - 1)^2 is 2^128 - 2^65 + 1, whose high word is 2^64 - 2.
    EXPECT_EQ(orvek::mul_u64_u64_high(~0ull, ~0ull), ~0ull - 1);
    EXPECT_EQ(orvek::mul_u64_u64_high(1ull << 32, 1ull << 32), 1u);
}

TEST(IntMath, GcdLcmPow)
{
    EXPECT_EQ(orvek::gcd(12, 18), 6u);
    // A zero operand yields the other operand, in either position.
    EXPECT_EQ(orvek::gcd(0, 5), 5u);
    EXPECT_EQ(orvek::gcd(7, 0), 7u);
    EXPECT_EQ(orvek::gcd(48, 64), 16u);
    EXPECT_EQ(orvek::gcd(17, 5), 1u);
    EXPECT_EQ(orvek::lcm(4, 6), 12u);
    // lcm gives 0 when an operand is 0, whereas lcm_not_zero falls back to the operand that is not
    // zero.
    EXPECT_EQ(orvek::lcm(0, 6), 0u);
    EXPECT_EQ(orvek::lcm_not_zero(0, 5), 5u);
    EXPECT_EQ(orvek::lcm_not_zero(3, 0), 3u);
    EXPECT_EQ(orvek::int_pow(3, 0), 1u);
    EXPECT_EQ(orvek::int_pow(3, 5), 243u);
    // The result wraps modulo 2^64, so 2^64 itself becomes 0.
    EXPECT_EQ(orvek::int_pow(2, 64), 0u);
}

TEST(IntMath, Roots)
{
    EXPECT_EQ(orvek::int_sqrt(15), 3u);
    EXPECT_EQ(orvek::int_sqrt(16), 4u);
    EXPECT_EQ(orvek::int_sqrt(0), 0u);
    EXPECT_EQ(orvek::int_sqrt(1), 1u);
    // The root is rounded down: 65535^2 is 4294836225, and 65536^2 is 2^32, one more than the
    // argument.
    EXPECT_EQ(orvek::int_sqrt(0xffffffffu), 65535u);
    EXPECT_EQ(orvek::int_sqrt64(1ull << 62), 1u << 31);
    EXPECT_EQ(orvek::int_sqrt64(~0ull), 0xffffffffu);
    std::mt19937 rng(9);
    for (int i = 0; i < 10000; ++i) {
        uint32_t x = rng();
        // y is held in 64 bits because (y + 1)^2 can reach 2^32, which would wrap to 0 in 32 bits
        // and fail the upper bound.
        uint64_t y = orvek::int_sqrt(x);
        ASSERT_LE(y * y, x);
        ASSERT_GT((y + 1) * (y + 1), x);
    }
}

TEST(IntMath, Logarithms)
{
    EXPECT_EQ(orvek::intlog2(1), 0u);
    // Results are fixed point with 24 fractional bits, so a logarithm of 1 is 2^24 = 16777216.
    EXPECT_EQ(orvek::intlog2(2), 16777216u);
    EXPECT_EQ(orvek::intlog2(1024), 10u << 24);
    // Nine units above 2^24: the base 10 result is an approximation, and this pins its exact
    // value.
    EXPECT_EQ(orvek::intlog10(10), 16777225u);
    for (uint32_t v : {3u, 100u, 12345u, 0x80000001u}) {
        double exact = std::log2(double(v)) * (1 << 24);
        // 256 units are 256 / 2^24, an error of about 0.000015 in the logarithm.
        EXPECT_NEAR(double(orvek::intlog2(v)), exact, 256.0) << v;  // linear interpolation in the table
    }
    // The capture has to exist before the calls with 0, which return 0 and log a warning.
    libtest::log_capture log;
    EXPECT_EQ(orvek::intlog2(0), 0u);
    EXPECT_EQ(orvek::intlog10(0), 0u);
    EXPECT_NE(log.text().find("WARNING:"), std::string::npos);
}

TEST(IntMath, Reciprocals)
{
    orvek::reciprocal_pair one = orvek::reciprocal_value(1);
    EXPECT_EQ(one.m, 1u);
    EXPECT_EQ(one.sh1, 0);
    EXPECT_EQ(one.sh2, 0);
    std::mt19937 rng(11);
    for (uint32_t d : {1u, 2u, 3u, 7u, 10u, 192u, 1000u, 0x7fffffffu, 0x80000001u, 0xffffffffu}) {
        orvek::reciprocal_pair r = orvek::reciprocal_value(d);
        for (int i = 0; i < 2000; ++i) {
            uint32_t a = rng();
            ASSERT_EQ(orvek::reciprocal_divide(a, r), a / d) << a << " / " << d;
        }
        // The largest dividend is tried on its own because random values are unlikely to hit it;
        // for d = 0xffffffff it is the only one with a quotient of 1.
        ASSERT_EQ(orvek::reciprocal_divide(0xffffffffu, r), 0xffffffffu / d);
    }
    orvek::reciprocal_pair_adv adv = orvek::reciprocal_value_adv(7, 32);
    EXPECT_EQ(adv.exp, 3);
    EXPECT_TRUE(adv.is_wide_m);
    // With a narrow multiplier, q = (a * m) >> (32 + sh).
    orvek::reciprocal_pair_adv adv3 = orvek::reciprocal_value_adv(3, 32);
    // The formula below holds only for a multiplier that is not wide, so the test stops here
    // otherwise.
    ASSERT_FALSE(adv3.is_wide_m);
    for (int i = 0; i < 2000; ++i) {
        uint32_t a = rng();
        ASSERT_EQ(uint32_t((uint64_t(a) * adv3.m) >> (32 + adv3.sh)), a / 3);
    }
    libtest::log_capture log;
    // The divisor lies just above 2^31, so its logarithm rounds up to 32, which is reported as
    // unsupported.
    orvek::reciprocal_value_adv(0x80000001u, 32);
    EXPECT_NE(log.text().find("ceil(log2(0x80000001)) == 32, reciprocal_value_adv doesn't support such divisor"),
              std::string::npos)
        << log.text();
}

int calls;
// Compares instead of subtracting, because the difference of two ints can overflow; x > y supplies
// the 1 or 0. Each call is counted so that a test can tell whether any comparison took place.
int cmp_int(const void* a, const void* b)
{
    ++calls;
    int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
    return x < y ? -1 : x > y;
}

// With a four-byte int the seven bytes of members are padded to eight, giving elements as large as
// a uint64_t but possibly less strictly aligned.
struct rec {
    int key;
    char tag[3];
};
int cmp_rec(const void* a, const void* b)
{
    // Subtraction cannot overflow here, as the test draws its keys from 0 to 999.
    return static_cast<const rec*>(a)->key - static_cast<const rec*>(b)->key;
}
int cmp_u64(const void* a, const void* b)
{
    uint64_t x = *static_cast<const uint64_t*>(a), y = *static_cast<const uint64_t*>(b);
    return x < y ? -1 : x > y;
}

TEST(Sort, OrdersEverySizeAndSwapKind)
{
    calls = 0;
    int one = 5;
    // One element or none needs no comparison, and with a count of 0 the base pointer may be null.
    orvek::sort(&one, 1, sizeof one, cmp_int, nullptr);
    orvek::sort(nullptr, 0, sizeof one, cmp_int, nullptr);
    EXPECT_EQ(calls, 0);

    std::mt19937 rng(1);
    for (size_t n = 0; n < 80; ++n) {
        std::vector<int> v(n);
        for (auto& x : v)
            x = int(rng() % 10);  // many equal keys
        std::vector<int> want = v;
        std::sort(want.begin(), want.end());
        orvek::sort(v.data(), v.size(), sizeof(int), cmp_int, nullptr);
        ASSERT_EQ(v, want) << n;

        std::vector<uint64_t> w(n);
        for (auto& x : w)
            x = rng() | uint64_t(rng()) << 32;
        std::vector<uint64_t> wwant = w;
        std::sort(wwant.begin(), wwant.end());
        orvek::sort(w.data(), w.size(), sizeof(uint64_t), cmp_u64, nullptr);
        ASSERT_EQ(w, wwant);

        std::vector<rec> r(n);
        for (size_t i = 0; i < n; ++i)
            r[i] = {int(rng() % 1000), {char('a' + i % 26), 'x', 'y'}};
        orvek::sort(r.data(), r.size(), sizeof(rec), cmp_rec, nullptr);
        // Only the key order is checked: records with equal keys may end up in any order, so a
        // comparison with another sort's output could fail on their tags.
        ASSERT_TRUE(std::is_sorted(r.begin(), r.end(), [](const rec& a, const rec& b) { return a.key < b.key; }));
    }
    // Odd element sizes swap bytes.
    char bytes[] = "qwertyuiopasdfghjklzxcvbnm";
    // The count of 26 leaves out the terminating NUL, which stays in place for the string
    // comparison.
    orvek::sort(bytes, 26, 1, [](const void* a, const void* b) {
        return int(*static_cast<const char*>(a)) - int(*static_cast<const char*>(b));
    }, nullptr);
    EXPECT_STREQ(bytes, "abcdefghijklmnopqrstuvwxyz");
}

// priv points to the direction: with -1, comparing 5 and 3 gives -2, so the larger value sorts
// first.
int cmp_dir(const void* a, const void* b, const void* priv)
{
    int dir = *static_cast<const int*>(priv);
    return dir * (*static_cast<const int*>(a) - *static_cast<const int*>(b));
}

int swap_count;
void swap_counted(void* a, void* b, int size, const void*)
{
    ++swap_count;
    std::swap_ranges(static_cast<char*>(a), static_cast<char*>(a) + size, static_cast<char*>(b));
}

TEST(Sort, CustomSwapAndContext)
{
    std::vector<int> v = {5, 3, 9, 1, 7};
    const int descending = -1;
    orvek::sort_r(v.data(), v.size(), sizeof(int), cmp_dir, swap_counted, &descending);
    EXPECT_EQ(v, (std::vector<int>{9, 7, 5, 3, 1}));
    // The input is not in descending order, so some elements must have been exchanged, and a count
    // above 0 shows that the supplied function was used.
    EXPECT_GT(swap_count, 0);
}

// A naive algorithm registered for the tests: finds the pattern in linear data.
struct naive_config {
    // Must remain the first member: naive_find and the accessors cast a pointer to it back to the
    // whole naive_config.
    orvek::textsearch_config conf;
    unsigned len;
    char pattern[16];
};

// Refuses patterns longer than the 16-byte buffer with an error pointer, and otherwise returns the
// conf embedded in a zeroed naive_config. The pattern is stored without a terminator, so len has
// to go with it.
orvek::textsearch_config* naive_init(const void* pattern, unsigned len, orvek::gfp_t gfp, int)
{
    if (len > 16)
        return orvek::ERR_PTR<orvek::textsearch_config>(-EINVAL);
    auto* c = static_cast<naive_config*>(orvek::kzalloc(sizeof(naive_config), gfp));
    c->len = len;
    std::memcpy(c->pattern, pattern, len);
    return &c->conf;
}

// Searches just the first block fetched and returns the offset of the first match, or UINT_MAX.
// The bound adds to i instead of subtracting from n, so a text shorter than the pattern ends the
// loop at once where n - len would wrap.
unsigned naive_find(orvek::textsearch_config* conf, orvek::textsearch_state* state)
{
    auto* c = reinterpret_cast<naive_config*>(conf);
    const orvek::u8* data;
    unsigned n = conf->get_next_block(0, &data, conf, state);
    for (unsigned i = 0; i + c->len <= n; ++i)
        if (!std::memcmp(data + i, c->pattern, c->len))
            return i;
    return UINT_MAX;
}

void* naive_pattern(orvek::textsearch_config* conf) { return reinterpret_cast<naive_config*>(conf)->pattern; }
unsigned naive_pattern_len(orvek::textsearch_config* conf) { return reinterpret_cast<naive_config*>(conf)->len; }

TEST(Textsearch, RegistryAndLinearSearch)
{
    // conf->ops ends up pointing at this local object, so it has to be unregistered before the
    // test returns.
    orvek::textsearch_algo naive = {.name = "naive", .init = naive_init, .find = naive_find,
                                    .get_pattern = naive_pattern, .get_pattern_len = naive_pattern_len};
    // A different object with the same name, copied before registration; being refused with
    // -EEXIST shows that the name decides.
    orvek::textsearch_algo twin = naive;
    orvek::textsearch_algo broken = {.name = "broken"};
    EXPECT_EQ(orvek::textsearch_register(&broken), -EINVAL);
    EXPECT_EQ(orvek::textsearch_register(&naive), 0);
    EXPECT_EQ(orvek::textsearch_register(&twin), -EEXIST);

    EXPECT_EQ(orvek::PTR_ERR(orvek::textsearch_prepare("bm", "ab", 2, orvek::GFP_KERNEL, 0)), -ENOENT);
    // naive_init would accept a length of 0, so this -EINVAL comes from textsearch_prepare itself,
    // while the one for 20 bytes is naive_init's error passed on.
    EXPECT_EQ(orvek::PTR_ERR(orvek::textsearch_prepare("naive", "ab", 0, orvek::GFP_KERNEL, 0)), -EINVAL);
    EXPECT_EQ(orvek::PTR_ERR(orvek::textsearch_prepare("naive", std::string(20, 'a').c_str(), 20,
                                                       orvek::GFP_KERNEL, 0)),
              -EINVAL);

    orvek::textsearch_config* conf = orvek::textsearch_prepare("naive", "lo w", 4, orvek::GFP_KERNEL, 0);
    ASSERT_FALSE(orvek::IS_ERR(conf));
    EXPECT_EQ(conf->ops, &naive);
    orvek::textsearch_state state;
    // At i = 3 the four bytes "lo w" match, and 3 + 4 is within 11.
    EXPECT_EQ(orvek::textsearch_find_continuous(conf, &state, "hello world", 11), 3u);
    EXPECT_EQ(orvek::textsearch_find_continuous(conf, &state, "hello", 5), UINT_MAX);
    // The configuration still refers to naive through ops, so it is released before the algorithm
    // is unregistered.
    orvek::textsearch_destroy(conf);

    EXPECT_EQ(orvek::textsearch_unregister(&naive), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(naive.prev), 0x122u);
    EXPECT_EQ(orvek::textsearch_unregister(&naive), -ENOENT);
}

}  // namespace
