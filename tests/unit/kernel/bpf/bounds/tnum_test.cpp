// Tracked numbers: the edge table at full width, every tracked number of an
// 8-bit word through the unary operations and shifts against brute force,
// random pairs through the binary operations at both widths.
#include <gtest/gtest.h>

#include <functional>

#include <orvek/tnum.h>

#include "bounds_support.h"

namespace {

using namespace bounds_test;
using orvek::tnum;
using orvek::u64;
using orvek::u8;
namespace b = orvek::bounds;

// Checks tracked numbers, pairs of a value and a mask whose set bits are unknown, by setting each
// abstract operation against its concrete meaning. Fixed tables pin exact results, predicates and
// text at 64 bits. The loops then list an operand's members, run the concrete operation on them,
// cut the outcome to the word and demand that the abstract result still holds it. There a result
// may hold more than it must; exactness is asked only of the alignment and containment predicates
// and of ranges with a single value.
constexpr u64 ALL = ~u64(0);

// Compares the representation: {4, 1} and {4, 0} share a value and still differ, so the tables
// also notice a lost or surplus unknown bit.
bool same(tnum a, tnum b) { return a.value == b.value && a.mask == b.mask; }

TEST(Tnum, EdgeTable)
{
    // Some rows worked through: 4 and 5 differ in bit 0, so their range is {4, 1}. Adding an
    // unknown bit 0 to 1 gives 1 or 2, so the carry leaves bits 0 and 1 both unknown, {0, 3}. The
    // size of a cast counts bytes, so a cast to 2 keeps 16 bits. A 32-bit arithmetic shift copies
    // bit 31 downwards and leaves the upper half zero.
    struct row {
        const char* what;
        tnum got, want;
    } rows[] = {
        {"range x..x", orvek::tnum_range(0x1234, 0x1234), {0x1234, 0}},
        {"range 0..max", orvek::tnum_range(0, ALL), orvek::tnum_unknown},
        {"range across bit 63", orvek::tnum_range(0x7fffffffffffffff, 0x8000000000000000), orvek::tnum_unknown},
        {"range 0..2^63-1", orvek::tnum_range(0, 0x7fffffffffffffff), {0, 0x7fffffffffffffff}},
        {"range 0..7", orvek::tnum_range(0, 7), {0, 7}},
        {"range 4..5", orvek::tnum_range(4, 5), {4, 1}},
        {"cast 8", orvek::tnum_cast({0x1234, 0xff00000000000000}, 8), {0x1234, 0xff00000000000000}},
        {"cast 2", orvek::tnum_cast({0x12345, 0xff000000000f0000}, 2), {0x2345, 0}},
        {"subreg of unknown", orvek::tnum_subreg(orvek::tnum_unknown), {0, 0xffffffff}},
        {"add carries", orvek::tnum_add({1, 0}, {0, 1}), {0, 3}},
        {"mul of constants", orvek::tnum_mul({7, 0}, {6, 0}), {42, 0}},
        {"mul by zero", orvek::tnum_mul({0, 0}, orvek::tnum_unknown), {0, 0}},
        {"mul unknown by zero", orvek::tnum_mul(orvek::tnum_unknown, {0, 0}), {0, 0}},
        {"arshift 32", orvek::tnum_arshift({0x80000000, 0}, 4, 32), {0xf8000000, 0}},
        {"arshift 64", orvek::tnum_arshift({0x8000000000000000, 0}, 4, 64), {0xf800000000000000, 0}},
        {"const subreg", orvek::tnum_const_subreg(orvek::tnum_unknown, 5), {5, 0xffffffff00000000}},
        {"clear subreg", orvek::tnum_clear_subreg({0x100000001, 0x2000000f0}), {0x100000000, 0x200000000}},
        {"intersect", orvek::tnum_intersect({0, 0xff}, {0x10, 0x0f}), {0x10, 0x0f}},
        {"and", orvek::tnum_and({0xf0, 0x0f}, {0x3c, 0}), {0x30, 0x0c}},
        {"or", orvek::tnum_or({0xf0, 0x0f}, {0x01, 0}), {0xf1, 0x0e}},
        {"xor", orvek::tnum_xor({0xf0, 0x0f}, {0xff, 0}), {0x00, 0x0f}},
        {"xor known", orvek::tnum_xor({0xf0, 0x00}, {0xff, 0}), {0x0f, 0}},
        {"lshift", orvek::tnum_lshift({1, 2}, 4), {0x10, 0x20}},
        {"rshift", orvek::tnum_rshift({0x10, ALL & ~u64(0x10)}, 4), {1, 0x0ffffffffffffffe}},
    };
    for (auto& r : rows)
        EXPECT_TRUE(same(r.got, r.want)) << r.what << ": " << std::hex << r.got.value << "/" << r.got.mask;
}

TEST(Tnum, Predicates)
{
    // A size of 0 puts no demand on the bits.
    EXPECT_TRUE(orvek::tnum_is_aligned({3, 5}, 0));
    // Known ones and unknown bits count alike: 8 | 0x30 is 0x38, whose low three bits are clear,
    // while the 0x3c of the next line may have bit 2 set.
    EXPECT_TRUE(orvek::tnum_is_aligned({8, 0x30}, 8));
    EXPECT_FALSE(orvek::tnum_is_aligned({8, 0x34}, 8));
    // The first argument is the container, the second is what must fit inside it.
    EXPECT_TRUE(orvek::tnum_in(orvek::tnum_unknown, {5, 0}));
    EXPECT_TRUE(orvek::tnum_in(orvek::tnum_unknown, orvek::tnum_unknown));
    EXPECT_FALSE(orvek::tnum_in({0, 0xff}, orvek::tnum_unknown));
    EXPECT_TRUE(orvek::tnum_in({0, 0xff}, {0x12, 0x0c}));
    // Bit 4 is known to be 1 in the one and 0 in the other, so they share no member.
    EXPECT_FALSE(orvek::tnum_in({0x10, 0x0f}, {0x00, 0x0f}));
    EXPECT_TRUE(orvek::tnum_is_const({5, 0}));
    EXPECT_TRUE(orvek::tnum_equals_const({5, 0}, 5));
    // The value matches, but bit 0 is unknown, so the number may also be 5.
    EXPECT_FALSE(orvek::tnum_equals_const({4, 1}, 4));
    EXPECT_TRUE(orvek::tnum_is_unknown(orvek::tnum_unknown));
    EXPECT_TRUE(orvek::tnum_subreg_is_const({0, 0xffffffff00000000}));
}

TEST(Tnum, TextForm)
{
    char buf[48];
    // The length returned leaves out the terminating NUL.
    EXPECT_EQ(orvek::tnum_strn(buf, sizeof(buf), {0x10, 0xf}), 11);
    EXPECT_STREQ(buf, "(0x10; 0xf)");
    // The kernel formatter gives zero its prefix too.
    orvek::tnum_strn(buf, sizeof(buf), {0, 0});
    EXPECT_STREQ(buf, "(0x0; 0x0)");
    // Cut to the buffer; the result is the full length.
    EXPECT_EQ(orvek::tnum_strn(buf, 5, orvek::tnum_unknown), 25);
    // Five bytes hold four characters and the NUL.
    EXPECT_STREQ(buf, "(0x0");
}

// The low `width` bits of x shifted right arithmetically, as a width-bit word.
unsigned asr(unsigned x, int width, int s)
{
    // Moving the word's top bit up to bit 63 lets the signed shift back copy it downwards. For x =
    // 0x80, width 8 and s = 4, v is -128, the shift gives -8 and the final mask leaves 0xf8.
    int64_t v = int64_t(uint64_t(x) << (64 - width)) >> (64 - width);
    return unsigned(v >> s) & ((1u << width) - 1);
}

// Each unary operation of the 8-bit word, with its concrete meaning.
TEST(Tnum, EveryTnumThroughUnaryOperations)
{
    // Each bit is 0, 1 or unknown, which makes 3^8 = 6561 valid values, few enough to go through
    // completely.
    for (tnum8 t : all_tnum8()) {
        auto xs = members8(t);
        // A failed ASSERT leaves only this lambda, so the loops below go on to the next operation.
        // The concrete result is cut to 8 bits because f works on a full unsigned: 0xff << 7 is
        // 0x7f80, of which the word keeps 0x80.
        auto check = [&](const char* what, tnum8 r, const std::function<unsigned(unsigned)>& f) {
            ASSERT_TRUE(tnum8_valid(r)) << what;
            for (unsigned x : xs)
                ASSERT_TRUE(tnum8_holds(r, f(x) & 0xff))
                    << what << " of " << x << " in " << t.value << "/" << t.mask << " -> " << r.value << "/"
                    << r.mask;
        };
        for (int s = 0; s < 8; s++) {
            check("lshift", b::tnum_lshift_w(t, u8(s)), [&](unsigned x) { return x << s; });
            check("rshift", b::tnum_rshift_w(t, u8(s)), [&](unsigned x) { return x >> s; });
            check("arshift", b::tnum_arshift_w(t, u8(s), 8), [&](unsigned x) { return asr(x, 8, s); });
        }
        // The narrow word's subregister is its low 4 bits, so the sign is bit 3 and the upper half
        // of the result is zero: 0xf8 shifted by 1 is 8 seen as -8, then -4, giving 0x0c.
        for (int s = 0; s < 4; s++)
            check("arshift32", b::tnum_arshift_w(t, u8(s), 4),
                  [&](unsigned x) { return asr(x & 0xf, 4, s); });
        // Here n counts bits, unlike the byte size of tnum_cast; n = 0 keeps nothing, so the
        // result must hold 0.
        for (int n = 0; n <= 8; n++)
            check("cast", b::tnum_cast_bits_w(t, n), [&](unsigned x) { return n == 8 ? x : x & ((1u << n) - 1); });
        check("subreg", b::tnum_subreg_w(t), [](unsigned x) { return x & 0xf; });
        check("clear_subreg", b::tnum_clear_subreg_w(t), [](unsigned x) { return x & 0xf0; });
        for (unsigned c = 0; c < 16; c++)
            check("const_subreg", b::tnum_const_subreg_w(t, u4w(c)), [&](unsigned x) { return (x & 0xf0) | c; });
        for (unsigned size : {1u, 2u, 4u, 8u, 16u}) {
            // Alignment must be exact in both directions: true when no member has a bit below
            // size, false as soon as one has. For size 1 the mask is 0 and every member passes.
            bool all = true;
            for (unsigned x : xs)
                all = all && !(x & (size - 1));
            ASSERT_EQ(b::tnum_is_aligned_w(t, u8w(size)), all) << size;
        }
    }
}

TEST(Tnum, EveryRangeOfTheNarrowWord)
{
    for (unsigned lo = 0; lo < 256; lo++)
        for (unsigned hi = lo; hi < 256; hi++) {
            tnum8 r = b::tnum_range_w<tnum8>(u8w(lo), u8w(hi));
            ASSERT_TRUE(tnum8_valid(r));
            // Only the ends are tested. Where the unknown bits form one run from bit 0, as in {4,
            // 1} for 4..5, a value that holds both ends holds everything between them.
            ASSERT_TRUE(tnum8_holds(r, lo) && tnum8_holds(r, hi)) << lo << ".." << hi;
            if (lo == hi) {
                ASSERT_EQ(r.mask.raw, 0u);
            }
        }
}

tnum8 random_tnum8(edge_rng& g)
{
    // A mask from the second branch can leave all 8 bits unknown, so one pair of operands may mean
    // 256 * 256 member pairs for each operation. Clearing the value under the mask keeps the rule
    // that an unknown bit is 0 in the value.
    unsigned m = g.below(3) ? unsigned(g.sparse_mask(8, 5)) : unsigned(g.any() & 0xff);
    return tnum8{u8w(unsigned(g.edge(8)) & ~m), u8w(m)};
}

TEST(Tnum, RandomPairsThroughBinaryOperations)
{
    // Lambdas without captures convert to these function pointers. The concrete side wraps modulo
    // 2^32, and its low 8 bits are still right: 3 - 5 is 0xfffffffe, cut to 0xfe.
    struct op {
        const char* name;
        tnum8 (*abs)(tnum8, tnum8);
        unsigned (*con)(unsigned, unsigned);
    } ops[] = {
        {"add", b::tnum_add_w<tnum8>, [](unsigned x, unsigned y) { return x + y; }},
        {"sub", b::tnum_sub_w<tnum8>, [](unsigned x, unsigned y) { return x - y; }},
        {"mul", b::tnum_mul_w<tnum8>, [](unsigned x, unsigned y) { return x * y; }},
        {"and", b::tnum_and_w<tnum8>, [](unsigned x, unsigned y) { return x & y; }},
        {"or", b::tnum_or_w<tnum8>, [](unsigned x, unsigned y) { return x | y; }},
        {"xor", b::tnum_xor_w<tnum8>, [](unsigned x, unsigned y) { return x ^ y; }},
    };
    edge_rng g(0x7e57);
    for (uint64_t i = 0, n = bounds_iters(20000); i < n; i++) {
        tnum8 a = random_tnum8(g), c = random_tnum8(g);
        auto xs = members8(a), ys = members8(c);
        for (auto& o : ops) {
            tnum8 r = o.abs(a, c);
            ASSERT_TRUE(tnum8_valid(r)) << o.name;
            for (unsigned x : xs)
                for (unsigned y : ys)
                    ASSERT_TRUE(tnum8_holds(r, o.con(x, y) & 0xff))
                        << o.name << " " << x << " " << y << " of " << a.value << "/" << a.mask << " and "
                        << c.value << "/" << c.mask;
        }
        // The intersection holds what both allow; tnum_in is exact.
        tnum8 r = b::tnum_intersect_w(a, c);
        // Stays true while each member of c is also one of a, which is what tnum_in_w(a, c) must
        // answer.
        bool sub = true;
        for (unsigned y : ys) {
            // Only shared members bind the intersection; when a and c have none, nothing is asked
            // of its contents.
            if (tnum8_holds(a, y)) {
                ASSERT_TRUE(tnum8_holds(r, y));
            }
            sub = sub && tnum8_holds(a, y);
        }
        ASSERT_EQ(b::tnum_in_w(a, c), sub);
    }
}

tnum random_tnum64(edge_rng& g)
{
    // The member list doubles with each unknown bit and the lists are multiplied below, so the
    // mask must stay sparse.
    u64 m = g.sparse_mask(64, 5);
    return tnum{g.edge(64) & ~m, m};
}

TEST(Tnum, FullWidthPairsWithFewUnknownBits)
{
    struct op {
        const char* name;
        tnum (*abs)(tnum, tnum);
        u64 (*con)(u64, u64);
    } ops[] = {
        {"add", orvek::tnum_add, [](u64 x, u64 y) { return x + y; }},
        {"sub", orvek::tnum_sub, [](u64 x, u64 y) { return x - y; }},
        {"mul", orvek::tnum_mul, [](u64 x, u64 y) { return x * y; }},
        {"and", orvek::tnum_and, [](u64 x, u64 y) { return x & y; }},
        {"or", orvek::tnum_or, [](u64 x, u64 y) { return x | y; }},
        {"xor", orvek::tnum_xor, [](u64 x, u64 y) { return x ^ y; }},
    };
    edge_rng g(0x64);
    for (uint64_t i = 0, n = bounds_iters(5000); i < n; i++) {
        tnum a = random_tnum64(g), c = random_tnum64(g);
        auto xs = members64(a), ys = members64(c);
        for (auto& o : ops) {
            tnum r = o.abs(a, c);
            // No bit may be both known to be 1 and unknown; a result that broke this would fail
            // here before any member is tried.
            ASSERT_EQ(r.value & r.mask, 0u) << o.name;
            for (u64 x : xs)
                for (u64 y : ys)
                    ASSERT_TRUE(tnum64_holds(r, o.con(x, y))) << o.name << std::hex << " " << x << " " << y;
        }
        // The ends of the valid counts and the two sides of the half word. A count of 64 would be
        // undefined for the concrete shifts.
        for (int s : {0, 1, 31, 32, 63}) {
            tnum l = orvek::tnum_lshift(a, u8(s)), rr = orvek::tnum_rshift(a, u8(s)),
                 ar = orvek::tnum_arshift(a, u8(s), 64);
            for (u64 x : xs) {
                ASSERT_TRUE(tnum64_holds(l, x << s));
                ASSERT_TRUE(tnum64_holds(rr, x >> s));
                ASSERT_TRUE(tnum64_holds(ar, u64(int64_t(x) >> s)));
            }
        }
        // The sum can pass 2^64: lo = 2^64 - 2 plus 5 wraps to 3, which is below lo, so hi becomes
        // the largest value.
        u64 lo = g.edge(64), hi = lo + g.below(1024);
        if (hi < lo)
            hi = ~u64(0);
        tnum r = orvek::tnum_range(lo, hi);
        // The exit comes after the test of hi, because a condition x <= hi would never turn false
        // when hi is the largest value.
        for (u64 x = lo;; x++) {
            ASSERT_TRUE(tnum64_holds(r, x)) << std::hex << lo << ".." << hi;
            if (x == hi)
                break;
        }
    }
}

}  // namespace
