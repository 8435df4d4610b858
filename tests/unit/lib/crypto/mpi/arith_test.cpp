// Number arithmetic against Python's integers: random operands of 0 to 140
// limbs (across the Karatsuba threshold), both signs, and the result in a
// record of its own and in each operand's record; then the edge cases of
// signs, lengths and reductions as tables.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>

#include <orvek/mpi.h>

#include "mpi-internal.h"
#include "mpi_support.h"

namespace {

using mpitest::num;
using mpitest::str;
using orvek::mpi;

// Operands start as hex text. The differential tests turn each case into a request line for the
// Python oracle, fetch all the answers in one batch, then replay the cases through the library and
// compare its printed results with the answers at the same index. Shared checkers repeat one
// operation under several aliasing patterns, rebuilding an operand from its text once a call has
// overwritten it. The limb tests work on raw arrays below the number records, and the edge tests
// carry their expected values with them. Generators have fixed seeds, so a failing case comes back
// on the next run.
constexpr int MAX_LIMBS = 140;

// Runs a two-operand operation with the result fresh, in u's record, in
// v's record and, for a square, with u and v one record.
using binary_op = std::function<void(mpi*, mpi*, mpi*)>;

// The printed operands are compared with a and b after the call, so the case literals must be
// spelled exactly as str prints them. A leading zero or an upper-case digit in a literal would
// look like a changed operand.
void check_binary(const std::string& name, const binary_op& f, const std::vector<std::pair<std::string, std::string>>& cases)
{
    std::vector<std::string> requests;
    for (const auto& [a, b] : cases)
        requests.push_back(name + " " + a + " " + b);
    std::vector<std::string> want = mpitest::oracle(requests);
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& [a, b] = cases[i];
        SCOPED_TRACE(requests[i]);
        {
            // w is allocated with no limbs, so f has to make room for a nonzero result itself. The
            // later blocks build new operands because each of them destroys one.
            num u(a), v(b), w(orvek::mpi_alloc(0));
            f(w, u, v);
            EXPECT_EQ(str(w), want[i]) << "fresh result";
            EXPECT_EQ(str(u), a) << "operand changed";
            EXPECT_EQ(str(v), b) << "operand changed";
        }
        {
            num u(a), v(b);
            // With the result in u, f must not store a limb of the result over one of u that it
            // still has to read. The next block asks the same for v, which a routine that swaps
            // its operands by length could treat differently.
            f(u, u, v);
            EXPECT_EQ(str(u), want[i]) << "result in the first operand";
        }
        {
            num u(a), v(b);
            f(v, u, v);
            EXPECT_EQ(str(v), want[i]) << "result in the second operand";
        }
        // Text is compared here, not value, so 0x0 and -0x0 do not count as equal. In random_pairs
        // b is copied from a once in 8 draws, and 3 of 4 copies survive the redraw after it, so
        // about 3 in 32 pairs, or 14 of 150, come here.
        if (a == b) {
            num u(a), w(orvek::mpi_alloc(1));
            f(w, u, u);
            EXPECT_EQ(str(w), want[i]) << "one record for both operands";
            // Must stay the last call of the block, since it overwrites the operand that the call
            // before it still needed.
            f(u, u, u);
            EXPECT_EQ(str(u), want[i]) << "one record for everything";
        }
    }
}

// Draws until count pairs are accepted. A rejected pair has already advanced the generator, so
// changing the filter or the order of the draws changes the later pairs for the same seed.
std::vector<std::pair<std::string, std::string>> random_pairs(unsigned seed, int count, bool nonzero_second)
{
    std::mt19937 rng(seed);
    std::vector<std::pair<std::string, std::string>> cases;
    while (int(cases.size()) < count) {
        std::string a = mpitest::random_literal(rng, MAX_LIMBS);
        std::string b = rng() % 8 == 0 ? a : mpitest::random_literal(rng, MAX_LIMBS);
        // Near-equal lengths exercise the cancelling subtraction paths.
        if (rng() % 4 == 0)
            b = mpitest::random_literal_limbs(rng, num(a)->nlimbs, rng() & 1);
        // Zero has two spellings because a literal can carry a minus sign. Both must go when the
        // second operand is a divisor, as neither side has a remainder for division by zero.
        if (nonzero_second && (b == "0x0" || b == "-0x0"))
            continue;
        cases.emplace_back(a, b);
    }
    return cases;
}

TEST(MpiDifferential, AddSubAndMulMatchPythonForEveryAliasing)
{
    auto cases = random_pairs(1, 150, false);
    check_binary("add", orvek::mpi_add, cases);
    check_binary("sub", orvek::mpi_sub, cases);
    check_binary("mul", orvek::mpi_mul, cases);
}

TEST(MpiDifferential, RemaindersMatchPythonForEveryAliasing)
{
    auto cases = random_pairs(2, 150, true);
    check_binary("fdiv_r", orvek::mpi_fdiv_r, cases);
    // mpi_mod is held to the same floored remainder as mpi_fdiv_r: a nonzero result takes the sign
    // of the divisor, so -15 by 7 gives 6, not -1.
    check_binary("fdiv_r", orvek::mpi_mod, cases);
}

TEST(MpiDifferential, TruncatingDivisionGivesQuotientAndRemainderInAnyRecord)
{
    auto cases = random_pairs(3, 150, true);
    std::vector<std::string> requests;
    for (const auto& [a, b] : cases)
        requests.push_back("tdiv_qr " + a + " " + b);
    auto want = mpitest::oracle(requests);
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& [a, b] = cases[i];
        SCOPED_TRACE(requests[i]);
        // The oracle answers with quotient and remainder in one line with a space between them.
        // Both are cut out once here and then serve all the record layouts below.
        std::string q = want[i].substr(0, want[i].find(' '));
        std::string r = want[i].substr(want[i].find(' ') + 1);
        {
            num n(a), d(b), qq(orvek::mpi_alloc(0)), rr(orvek::mpi_alloc(0));
            orvek::mpi_tdiv_qr(qq, rr, n, d);
            EXPECT_EQ(str(qq), q);
            EXPECT_EQ(str(rr), r);
        }
        {
            num n(a), d(b), rr(orvek::mpi_alloc(0));
            // The quotient replaces the dividend while the remainder is still being formed from
            // it, so the routine needs its own copy of whatever it reads late. The next block does
            // the same to the divisor through the remainder.
            orvek::mpi_tdiv_qr(n, rr, n, d);
            EXPECT_EQ(str(n), q) << "quotient in the dividend";
            EXPECT_EQ(str(rr), r);
        }
        {
            num n(a), d(b), qq(orvek::mpi_alloc(0));
            orvek::mpi_tdiv_qr(qq, d, n, d);
            EXPECT_EQ(str(qq), q);
            EXPECT_EQ(str(d), r) << "remainder in the divisor";
        }
        {
            num n(a), d(b);
            orvek::mpi_tdiv_r(n, n, d);
            EXPECT_EQ(str(n), r) << "remainder in the dividend";
        }
    }
}

TEST(MpiDifferential, SubUiMatchesPython)
{
    std::mt19937 rng(4);
    std::vector<std::pair<std::string, unsigned>> cases;
    for (int i = 0; i < 200; ++i) {
        // Every third subtrahend is below 16 and the others span 32 bits. The next line alternates
        // short and long operands, and as 2 and 3 share no factor, each size of operand meets each
        // kind of subtrahend. Short ones against large subtrahends make the result change sign.
        unsigned v = i % 3 == 0 ? rng() % 16 : rng();
        cases.emplace_back(mpitest::random_literal(rng, i % 2 ? 2 : MAX_LIMBS), v);
    }
    std::vector<std::string> requests;
    for (const auto& [a, v] : cases)
        requests.push_back("sub_ui " + a + " " + std::to_string(v));
    auto want = mpitest::oracle(requests);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(requests[i]);
        num u(cases[i].first), w(orvek::mpi_alloc(0));
        ASSERT_EQ(orvek::mpi_sub_ui(w, u, cases[i].second), 0);
        EXPECT_EQ(str(w), want[i]);
        // Reuses u, which still holds the original operand because the first call wrote to w.
        ASSERT_EQ(orvek::mpi_sub_ui(u, u, cases[i].second), 0);
        EXPECT_EQ(str(u), want[i]) << "in place";
    }
}

// Three-operand modular operations with the result in each record.
using modular_op = std::function<void(mpi*, mpi*, mpi*, mpi*)>;

// The name selects the operation in the oracle and f the routine under test, so the two must mean
// the same, down to the sign of a result for negative operands.
void check_modular(const std::string& name, const modular_op& f, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::array<std::string, 3>> cases;
    while (cases.size() < 100) {
        std::string m = mpitest::random_literal(rng, 40);
        // Zero is refused in both spellings, but a negative modulus stays in, so sign handling is
        // tested on all three operands.
        if (m == "0x0" || m == "-0x0")
            continue;
        cases.push_back({mpitest::random_literal(rng, 40), mpitest::random_literal(rng, 40), m});
    }
    std::vector<std::string> requests;
    for (const auto& c : cases)
        requests.push_back(name + " " + c[0] + " " + c[1] + " " + c[2]);
    auto want = mpitest::oracle(requests);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(requests[i]);
        for (int alias = 0; alias < 4; ++alias) {
            // Built anew for each aliasing, because the previous round may have left its result in
            // u or v.
            num u(cases[i][0]), v(cases[i][1]), m(cases[i][2]), w(orvek::mpi_alloc(0));
            mpi* res = alias == 0 ? w.p : alias == 1 ? u.p : alias == 2 ? v.p : w.p;
            f(res, u, v, m);
            EXPECT_EQ(str(res), want[i]) << "aliasing " << alias;
        }
    }
}

TEST(MpiDifferential, AddmAndMulmMatchPython)
{
    check_modular("addm", orvek::mpi_addm, 5);
    check_modular("mulm", orvek::mpi_mulm, 6);
}

// Kept as text rather than as records, so that check_powm can rebuild an operand after a call has
// put its result there.
struct powm_case {
    std::string base, exp, mod;
};

// One set of records serves several calls, so the order matters: the result goes to a fresh
// record, then the base, the modulus and last the exponent. Each call needs the operands not yet
// overwritten to be intact, and would give a wrong answer if an earlier one had changed them.
void check_powm(const std::vector<powm_case>& cases)
{
    std::vector<std::string> requests;
    for (const auto& c : cases)
        requests.push_back("powm " + c.base + " " + c.exp + " " + c.mod);
    auto want = mpitest::oracle(requests);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(requests[i]);
        num b(cases[i].base), e(cases[i].exp), m(cases[i].mod), r(orvek::mpi_alloc(0));
        ASSERT_EQ(orvek::mpi_powm(r, b, e, m), 0);
        EXPECT_EQ(str(r), want[i]);
        EXPECT_EQ(str(b), cases[i].base);
        ASSERT_EQ(orvek::mpi_powm(b, b, e, m), 0);
        EXPECT_EQ(str(b), want[i]) << "result in the base";
        // The base now holds a result, so a second copy takes its place. The same happens to the
        // modulus below, before the exponent is overwritten.
        num b2(cases[i].base);
        ASSERT_EQ(orvek::mpi_powm(m, b2, e, m), 0);
        EXPECT_EQ(str(m), want[i]) << "result in the modulus";
        num m2(cases[i].mod);
        ASSERT_EQ(orvek::mpi_powm(e, b2, e, m2), 0);
        EXPECT_EQ(str(e), want[i]) << "result in the exponent";
    }
}

TEST(MpiDifferential, PowmOfSmallOperandsMatchesPython)
{
    std::mt19937 rng(7);
    std::vector<powm_case> cases;
    while (cases.size() < 80) {
        std::string m = mpitest::random_literal(rng, 24, false);
        if (m == "0x0")
            continue;
        // The base can have 40 limbs against at most 24 in the modulus, so it often has to be
        // reduced before the first multiplication. It may also be negative, while exponent and
        // modulus are not.
        cases.push_back({mpitest::random_literal(rng, 40), mpitest::random_literal(rng, 3, false), m});
    }
    check_powm(cases);
}

TEST(MpiDifferential, PowmWithRsaSizedModuliMatchesPython)
{
    std::mt19937 rng(8);
    std::vector<powm_case> cases;
    // With 32-bit limbs these are moduli of 2048 and 4096 bits. The sign of the base is flipped
    // between the two cases of a round, so both kinds of exponent meet a negative base at each
    // size.
    for (int limbs : {64, 128}) {
        for (int k = 0; k < 2; ++k) {
            std::string m = mpitest::random_literal_limbs(rng, limbs, false);
            // Exponent 65537 and one of full size; a negative base too.
            cases.push_back({mpitest::random_literal_limbs(rng, limbs, k == 1), "0x10001", m});
            cases.push_back({mpitest::random_literal_limbs(rng, limbs, k == 0),
                             mpitest::random_literal_limbs(rng, limbs, false), m});
        }
    }
    check_powm(cases);
}

TEST(MpiDifferential, InvmMatchesPythonAndReportsNoInverseForCommonFactors)
{
    std::mt19937 rng(9);
    std::vector<std::pair<std::string, std::string>> cases;
    while (cases.size() < 150) {
        std::string a = mpitest::random_literal(rng, 30, false);
        std::string n = mpitest::random_literal(rng, 30, false);
        // A modulus of 1 is kept out of the comparison. InvmTable fixes what mpi_invm does with
        // it, which is to report no inverse.
        if (a == "0x0" || n == "0x0" || n == "0x1")
            continue;
        // Tests the number of accepted cases, not of draws, so exactly 30 of the 150 pairs are
        // multiplied by a common factor f. A number has an inverse modulo n only if the two share
        // no factor above 1.
        if (cases.size() % 5 == 0) {
            // A shared factor: a odd prime-ish multiple, or both even.
            num x(a), f(mpitest::random_literal_limbs(rng, 2, false)), p(orvek::mpi_alloc(0)), q(orvek::mpi_alloc(0));
            orvek::mpi_mul(p, x, f);
            num y(n);
            orvek::mpi_mul(q, y, f);
            // Back to text, because the records p and q end with this block while the request and
            // the later test need the products.
            a = str(p);
            n = str(q);
        }
        cases.emplace_back(a, n);
    }
    std::vector<std::string> requests;
    for (const auto& [a, n] : cases)
        requests.push_back("invm " + a + " " + n);
    auto want = mpitest::oracle(requests);
    int none = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(requests[i]);
        num a(cases[i].first), n(cases[i].second), x(orvek::mpi_alloc(0));
        int ok = orvek::mpi_invm(x, a, n);
        // Here only the return value counts. That x keeps its old value is checked in InvmTable.
        if (want[i] == "none") {
            ++none;
            EXPECT_EQ(ok, 0);
        } else {
            EXPECT_EQ(ok, 1);
            EXPECT_EQ(str(x), want[i]);
        }
    }
    // Guards the table itself: 30 pairs are built with a common factor and random pairs add more,
    // so a count of 20 or less would mean that the generation above no longer does its work.
    EXPECT_GT(none, 20) << "the table should hold numbers with common factors";
}

TEST(MpiDifferential, BarrettReductionMatchesPlainReduction)
{
    std::mt19937 rng(10);
    for (int limbs : {1, 2, 8, 17, 40}) {
        num m(mpitest::random_literal_limbs(rng, limbs, false));
        // One context serves all 30 reductions by this modulus, so a reduction that left something
        // behind in it would spoil the next.
        orvek::mpi_barrett_t ctx = orvek::mpi_barrett_init(m, 1);
        ASSERT_NE(ctx, nullptr);
        std::vector<std::string> xs, requests;
        for (int i = 0; i < 30; ++i) {
            // Barrett's estimate is made for operands of up to twice the length of the modulus,
            // which covers a product of two reduced numbers. For i = 0, 10 and 20 the limit is
            // three limbs higher, to see that longer operands still come out right.
            xs.push_back(mpitest::random_literal(rng, 2 * limbs + (i % 10 == 0 ? 3 : 0), false));
            requests.push_back("fdiv_r " + xs.back() + " " + str(m));
        }
        auto want = mpitest::oracle(requests);
        for (size_t i = 0; i < xs.size(); ++i) {
            SCOPED_TRACE(requests[i]);
            num x(xs[i]), r(orvek::mpi_alloc(0));
            orvek::mpi_mod_barrett(r, x, ctx);
            EXPECT_EQ(str(r), want[i]);
        }
        orvek::mpi_barrett_free(ctx);
    }
}

// Limb-level products across the threshold, squares included, against the
// schoolbook product.
TEST(MpiLimbs, KaratsubaProductsEqualSchoolbookProducts)
{
    std::mt19937 rng(11);
    // Karatsuba halves its operands, so the odd lengths matter: they leave one limb over that has
    // to be multiplied in separately. The sizes next to 16, 32 and 64 change how often the halving
    // repeats.
    for (int n : {15, 16, 17, 31, 32, 33, 64, 65, 100}) {
        std::vector<orvek::u32> u(n), v(n), want(2 * n), got(2 * n), sq(2 * n), sqwant(2 * n);
        // About one limb in three is all ones, which makes carries run through many limbs. Evenly
        // random limbs would hardly ever do that.
        for (auto& x : u)
            x = rng() % 3 ? rng() : 0xffffffffu;
        for (auto& x : v)
            x = rng() % 3 ? rng() : 0xffffffffu;
        orvek::mul_n_basecase(want.data(), u.data(), v.data(), n);
        orvek::mpihelp_mul_n(got.data(), u.data(), v.data(), n);
        EXPECT_EQ(got, want) << n << " limbs";
        orvek::mpih_sqr_n_basecase(sqwant.data(), u.data(), n);
        // One array as both operands makes this a square, so it is compared with the squaring base
        // case instead of the general one.
        orvek::mpihelp_mul_n(sq.data(), u.data(), u.data(), n);
        EXPECT_EQ(sq, sqwant) << n << " limbs squared";
    }
    // Unbalanced: a long operand against one above the threshold, with a
    // rest above and below it.
    for (auto [usize, vsize] : {std::pair{100, 16}, {100, 30}, {75, 20}, {140, 17}}) {
        std::vector<orvek::u32> u(usize), v(vsize), want(usize + vsize), got(usize + vsize);
        for (auto& x : u)
            x = rng();
        for (auto& x : v)
            x = rng();
        want.assign(usize + vsize, 0);
        // Row i adds u times v[i] at offset i. Its carry goes to limb usize + i, which no earlier
        // row has touched, so it can be stored instead of added.
        for (int i = 0; i < vsize; ++i)
            want[usize + i] = orvek::mpihelp_addmul_1(want.data() + i, u.data(), usize, v[i]);
        orvek::mpi_limb_t top;
        // The longer operand is passed first in each of these pairs. The top limb comes back
        // through the pointer as well and must equal the last limb of the product, even when that
        // is zero.
        ASSERT_EQ(orvek::mpihelp_mul(got.data(), u.data(), usize, v.data(), vsize, &top), 0);
        EXPECT_EQ(got, want) << usize << " by " << vsize;
        EXPECT_EQ(top, want.back());
    }
}

TEST(MpiLimbs, SingleLimbDivisionMatchesPython)
{
    std::mt19937 rng(12);
    std::vector<std::string> requests;
    std::vector<std::pair<std::string, orvek::u32>> cases;
    for (int i = 0; i < 100; ++i) {
        // Three kinds of divisor: top bit set, so that no normalizing shift is needed; small, from
        // 1 to 1000; and any odd number. None can be zero, as the top bit, the 1 + and the | 1
        // rule it out.
        orvek::u32 d = i % 4 == 0 ? 0x80000000u | rng() : i % 4 == 1 ? 1 + rng() % 1000 : rng() | 1;
        cases.emplace_back(mpitest::random_literal(rng, i % 3 ? 6 : 1, false), d);
        requests.push_back("tdiv_qr " + cases.back().first + " " + std::to_string(d));
    }
    auto want = mpitest::oracle(requests);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(requests[i]);
        num n(cases[i].first);
        // One limb more than the quotient needs, so that the array is not empty when the dividend
        // is zero and has no limbs.
        std::vector<orvek::u32> q(n->nlimbs + 1);
        orvek::u32 r = orvek::mpihelp_divmod_1(q.data(), n->d, n->nlimbs, cases[i].second);
        EXPECT_EQ(orvek::mpihelp_mod_1(n->d, n->nlimbs, cases[i].second), r);
        num qq(orvek::mpi_alloc(unsigned(q.size())));
        for (size_t k = 0; k < q.size(); ++k)
            qq->d[k] = q[k];
        // A quotient gets as many limbs as its dividend, so its top limb can be zero: 5 divided by
        // 7 gives one limb of value 0. The comparison counts on str leaving such limbs out.
        qq->nlimbs = n->nlimbs;
        char rbuf[16];
        std::snprintf(rbuf, sizeof rbuf, "0x%x", r);
        EXPECT_EQ(str(qq) + " " + rbuf, want[i]);
    }
}

// ---- Edge cases of signs, lengths and reductions ----

TEST(MpiEdges, AddOfOppositesKeepsTheSignOfTheFirstAndComparesAsZero)
{
    // A zero can carry a minus sign. Code that asks whether a number is zero must look at nlimbs
    // or compare, and must not read a set sign as a value below zero.
    num a("-0x5"), b("0x5"), w(orvek::mpi_alloc(0));
    orvek::mpi_add(w, a, b);
    EXPECT_EQ(w->nlimbs, 0);
    EXPECT_EQ(w->sign, 1);
    EXPECT_EQ(orvek::mpi_cmp_ui(w, 0), 0);
}

TEST(MpiEdges, ComparisonTable)
{
    // 2^40 takes two limbs and 5 takes one, so that pair compares as 2 - 1 = 1. Rows with 99 fix
    // only the sign, which is all a caller may rely on there.
    struct row {
        const char* u;
        const char* v;
        int sign;  // of the result
        int exact;  // the exact value where it is fixed, else 99
    } rows[] = {
        {"-0x10000000000", "-0x5", -1, 99},
        {"-0x5", "-0x10000000000", 1, 99},
        {"0x10000000000", "0x5", 1, 1},  // the difference of the lengths
        {"0x5", "0x10000000000", -1, -1},
        {"0x5", "-0x7", 1, 1},
        {"-0x7", "0x5", -1, -1},
        {"-0x7", "-0x5", -1, 99},
        {"0x0", "0x0", 0, 0},
        {"0x123456789abcdef", "0x123456789abcdef", 0, 0},
    };
    for (const auto& r : rows) {
        num u(r.u), v(r.v);
        int c = orvek::mpi_cmp(u, v);
        EXPECT_EQ((c > 0) - (c < 0), r.sign) << r.u << " against " << r.v;
        if (r.exact != 99) {
            EXPECT_EQ(c, r.exact) << r.u << " against " << r.v;
        }
    }
    num m7("-0x7"), p5("0x5");
    // By absolute value 7 is above 5, though -7 is below 5 in the signed comparison above.
    EXPECT_GT(orvek::mpi_cmpabs(m7, p5), 0);
    // 0x100000000 has a low limb of zero, so a comparison of the low limb alone would put it below
    // 5. The length has to be looked at first.
    struct ui_row {
        const char* u;
        unsigned long v;
        int want;
    } ui_rows[] = {{"0x0", 0, 0}, {"0x0", 3, -1}, {"-0x3", 3, -1}, {"0x100000000", 5, 1}, {"0x5", 5, 0}, {"0x4", 5, -1}, {"0x6", 5, 1}};
    for (const auto& r : ui_rows) {
        num u(r.u);
        EXPECT_EQ(orvek::mpi_cmp_ui(u, r.v), r.want) << r.u << " against " << r.v;
    }
}

TEST(MpiEdges, SubUiTable)
{
    // The limb count is checked beside the text because a leftover zero limb would not show there.
    // Subtracting 1 from 0x100000000 borrows and drops from two limbs to one, while -0xffffffff
    // minus 1 carries into a second.
    struct row {
        const char* u;
        unsigned long v;
        const char* want;
        int nlimbs;
    } rows[] = {{"0x0", 7, "-0x7", 1}, {"0x3", 7, "-0x4", 1}, {"0x100000000", 1, "0xffffffff", 1}, {"-0x3", 7, "-0xa", 1},
                {"-0xffffffff", 1, "-0x100000000", 2}, {"0x7", 7, "0x0", 0}};
    for (const auto& r : rows) {
        num u(r.u), w(orvek::mpi_alloc(0));
        ASSERT_EQ(orvek::mpi_sub_ui(w, u, r.v), 0);
        EXPECT_EQ(str(w), r.want) << r.u << " - " << r.v;
        EXPECT_EQ(w->nlimbs, r.nlimbs) << r.u << " - " << r.v;
    }
}

TEST(MpiEdges, SignedReductionTable)
{
    num m3("-0x3"), p5("0x5"), p7("0x7"), m15("-0xf"), p15("0xf"), m7("-0x7"), w(orvek::mpi_alloc(0));
    // -3 times 5 is -15, and division truncated toward zero leaves -1. A caller that wants a
    // result from 0 to 6 has to reduce again.
    orvek::mpi_mulm(w, m3, p5, p7);
    EXPECT_EQ(str(w), "-0x1") << "mulm keeps the sign of the product";
    // Floored division takes the quotient down to -3, so -15 + 21 = 6. For 15 by -7 below it is
    // again -3, and 15 - 21 = -6 has the sign of the divisor.
    orvek::mpi_mod(w, m15, p7);
    EXPECT_EQ(str(w), "0x6");
    orvek::mpi_fdiv_r(w, p15, m7);
    EXPECT_EQ(str(w), "-0x6");
    num n("-0x7"), d("0x2"), q(orvek::mpi_alloc(0)), r(orvek::mpi_alloc(0));
    // Truncation gives -3 with remainder -1, where flooring would give -4 with remainder 1.
    orvek::mpi_tdiv_qr(q, r, n, d);
    EXPECT_EQ(str(q), "-0x3");
    EXPECT_EQ(str(r), "-0x1");
}

TEST(MpiEdges, PowmTable)
{
    // Exponent 0 gives 1 except modulo 1, where the only residue is 0. In the signed rows -8
    // becomes 2 and 4 stays 4 modulo 5. In the last row the base is 3 modulo 7 and 0x10001 is 5
    // modulo 6, so the result is 3^5 = 243, which is 5 modulo 7.
    struct row {
        const char* b;
        const char* e;
        const char* m;
        const char* want;
    } rows[] = {
        {"0x5", "0x0", "0x1", "0x0"},
        {"0x5", "0x0", "0x7", "0x1"},
        {"-0x2", "0x3", "0x5", "0x2"},
        {"-0x2", "0x2", "0x5", "0x4"},
        {"0x0", "0x5", "0x7", "0x0"},
        {"0x1c", "0x3", "0x7", "0x0"},  // a base reduced to zero
        {"0x123456789abcdef0123456789", "0x10001", "0x7", "0x5"},
    };
    for (const auto& r : rows) {
        num b(r.b), e(r.e), m(r.m), res(orvek::mpi_alloc(0));
        ASSERT_EQ(orvek::mpi_powm(res, b, e, m), 0) << r.b;
        EXPECT_EQ(str(res), r.want) << r.b << "^" << r.e << " mod " << r.m;
        // Results lie from 0 to m - 1 even for a negative base, and a zero result has no sign
        // either.
        EXPECT_EQ(res->sign, 0);
    }
    num b("0x2"), e("0x3"), zero("0x0"), res(orvek::mpi_alloc(0));
    // A zero modulus is refused with an error code, so callers have to check the return value
    // before they use the result.
    EXPECT_EQ(orvek::mpi_powm(res, b, e, zero), -22);
}

TEST(MpiEdges, InvmTable)
{
    struct row {
        const char* a;
        const char* n;
        int ok;
        const char* want;
    } rows[] = {
        {"0x3", "0x7", 1, "0x5"}, {"0x0", "0x7", 0, nullptr}, {"0x3", "0x1", 0, nullptr},
        {"0x4", "0x6", 0, nullptr},  // both even
        {"0x3", "0x9", 0, nullptr},  // odd, common factor 3
        {"0x6", "0x9", 0, nullptr}, {"0x3", "0x8", 1, "0x3"},  // even modulus
    };
    for (const auto& r : rows) {
        // x starts at 42, a value no row expects as an inverse, so a write on the failing path
        // would show.
        num a(r.a), n(r.n), x("0x2a");
        EXPECT_EQ(orvek::mpi_invm(x, a, n), r.ok) << r.a << " mod " << r.n;
        EXPECT_EQ(str(x), r.want ? r.want : "0x2a") << "no inverse leaves x alone";
    }
}

TEST(MpiEdges, ShiftTable)
{
    // Counts are in bits and may exceed a limb: 33 is one whole limb and one bit, 68 is two limbs
    // and four bits. Shifting right past the top bit leaves zero, and a negative number keeps its
    // sign.
    struct row {
        const char* a;
        bool left;
        unsigned n;
        const char* want;
    } rows[] = {
        {"0x1", true, 0, "0x1"},
        {"0x1", true, 31, "0x80000000"},
        {"0x1", true, 32, "0x100000000"},
        {"0x1", true, 33, "0x200000000"},
        {"0xffffffffffffffff", true, 68, "0xffffffffffffffff00000000000000000"},
        {"0x200000000", false, 40, "0x0"},
        {"0x200000000", false, 33, "0x1"},
        {"-0x300000000", false, 32, "-0x3"},
        {"0x123456789abcdef", false, 4, "0x123456789abcde"},
    };
    for (const auto& r : rows) {
        num a(r.a), x(orvek::mpi_alloc(0));
        if (r.left)
            orvek::mpi_lshift(x, a, r.n);
        else
            orvek::mpi_rshift(x, a, r.n);
        EXPECT_EQ(str(x), r.want) << r.a << (r.left ? " << " : " >> ") << r.n;
        if (r.left)
            orvek::mpi_lshift(a, a, r.n);
        else
            orvek::mpi_rshift(a, a, r.n);
        EXPECT_EQ(str(a), r.want) << "in place";
    }
    num z("0x0");
    // Moving zero up by whole limbs must not give it a length, or it would become a number made of
    // zero limbs.
    orvek::mpi_lshift_limbs(z, 3);
    EXPECT_EQ(z->nlimbs, 0);
    num y("0x1234567890");
    // The number has two limbs, so dropping five asks for more than there are and must end at zero
    // rather than at a negative length.
    orvek::mpi_rshift_limbs(y, 5);
    EXPECT_EQ(str(y), "0x0");
}

}  // namespace
