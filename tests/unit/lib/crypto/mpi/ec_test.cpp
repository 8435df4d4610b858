// Curve points against the cryptography package: X25519 and X448 on the
// Montgomery ladder (public keys and exchanges), P-256 and P-384 k times
// the base point, Ed25519 public points from seeds; scalars 0, 1 and -1,
// the on-curve test, the field routines' size checks and the messages.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include <orvek/mpi_ec.h>

#include "lib/test_support.h"
#include "mpi_support.h"

namespace {

using mpitest::num;
using mpitest::str;
using orvek::mpi;

// Random bytes in hex form the requests for a Python oracle, whose replies give the scalar to use
// and the expected coordinates or encoding. A test sets up a context for one curve, multiplies a
// point in projective coordinates, converts the result to affine ones and compares the text. The
// point and context wrappers tie the library's objects to a scope, and the fixture initializes the
// library before the first context is made. Other tests leave the oracle out and check the field
// routines, refused points and logged messages against fixed values.
std::string random_hex(std::mt19937& rng, int bytes)
{
    std::string s;
    char buf[4];
    for (int i = 0; i < bytes; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", unsigned(rng() & 0xff));
        s += buf;
    }
    return s;
}

// Splits a reply at white space. The number of words carries meaning: for the Montgomery curves
// two words are a public key and three an exchange.
std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string x; in >> x;)
        w.push_back(x);
    return w;
}

// Owns one library point and releases it at the end of the scope. Pass it by reference: a copy
// would share p and release it twice. The conversion operator lets it stand where the library
// expects its own point type.
struct point {
    orvek::mpi_point* p = orvek::mpi_point_new();
    point() = default;
    // Delegates to the default constructor, so the point counts as built before the coordinates
    // are set, and the destructor still releases it if parsing a literal throws.
    point(const std::string& x, const std::string& y, const std::string& z) : point()
    {
        set(p->x, x);
        set(p->y, y);
        set(p->z, z);
    }
    static void set(mpi* m, const std::string& lit)
    {
        // v ends with this function, so its value goes into the record that the point already
        // owns.
        num v(lit);
        orvek::mpi_set(m, v);
    }
    ~point() { orvek::mpi_point_release(p); }
    operator orvek::mpi_point*() const { return p; }
};

// Pairs mpi_ec_init with mpi_ec_deinit. Contexts for different curves can live side by side, as
// the comparison of field routines needs.
struct context {
    orvek::mpi_ec_context ctx;
    context(orvek::gcry_mpi_ec_models model, orvek::ecc_dialects dialect, const char* p, const char* a, const char* b)
    {
        // These records end with the constructor, while the context goes on being used, so the
        // arithmetic depends on what mpi_ec_init keeps for itself.
        num pp(p), aa(a), bb(b);
        orvek::mpi_ec_init(&ctx, model, dialect, 0, pp, aa, bb);
    }
    ~context() { orvek::mpi_ec_deinit(&ctx); }
    // Makes &c yield the library's context, as its calls expect. The address of the wrapper itself
    // is no longer to be had with a plain &.
    orvek::mpi_ec_context* operator&() { return &ctx; }
};

class MpiEc : public ::testing::Test {
protected:
    // Runs once, ahead of the first test of the suite. If it fails, the curve tests have nothing
    // to stand on.
    static void SetUpTestSuite() { ASSERT_EQ(orvek::mpi_init(), 0); }
};

// 2^255 - 19, so the last byte is 256 - 19 = 237, or 0xed. It fills eight 32-bit limbs with the
// top bit clear, and the prime below fills fourteen completely.
const char* P25519 = "0x7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed";
const char* P448 = "0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffffffffffffffffffffffffffffffffffffffffffffffffffff";

// Montgomery x-only multiplication against the package's key agreement.
void check_montgomery(const char* name, const char* p, const char* a, const char* base, int keylen)
{
    // Even requests ask for a public key, so the ladder starts from the base point. Odd ones add a
    // peer, whose coordinate takes the place of the base.
    std::mt19937 rng(41);
    std::vector<std::string> requests;
    for (int i = 0; i < 6; ++i) {
        std::string r = std::string(name) + " " + random_hex(rng, keylen);
        if (i % 2)
            r += " " + random_hex(rng, keylen);  // an exchange with a random peer
        requests.push_back(r);
    }
    auto want = mpitest::ec_oracle(requests);
    context c(orvek::EC_MODEL_MONTGOMERY, orvek::EC_DIALECT_STANDARD, p, a, "0x1");
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i]);
        auto w = words(want[i]);
        // Two words are read in either case, so a short reply has to stop the test before the
        // indexing below.
        ASSERT_GE(w.size(), 2u);
        bool exchange = w.size() == 3;
        // The scalar is taken from the reply, not from the random bytes of the request, because
        // the multiplication wants it as a number in the form the key agreement really used.
        num k("0x" + w[0]);
        // The ladder works on x alone, so y is only filled with 0. For the same reason no y is
        // asked for in the conversion below, which would fail on a Montgomery curve.
        point in(exchange ? "0x" + w[1] : base, "0x0", "0x1"), out;
        orvek::mpi_ec_mul_point(out, k, in, &c);
        num x(orvek::mpi_alloc(0));
        ASSERT_EQ(orvek::mpi_ec_get_affine(x, nullptr, out, &c), 0);
        std::string u = w[exchange ? 2 : 1];
        // The peer's u may be p or more: the package reduces it.
        num expect("0x" + u);
        // Passing the expected value through a record drops leading zeros, which a fixed-width
        // reply can have and str does not print.
        EXPECT_EQ(str(x), str(expect));
    }
}

TEST_F(MpiEc, X25519MatchesThePackage)
{
    // The coefficient is given as (A - 2) / 4, the constant of the ladder step: for A = 486662
    // that is 121665, or 0x1db41.
    check_montgomery("x25519", P25519, "0x1db41", "0x9", 32);
}

// The same form for A = 156326: (156326 - 2) / 4 = 39081, or 0x98a9.
TEST_F(MpiEc, X448MatchesThePackage) { check_montgomery("x448", P448, "0x98a9", "0x5", 56); }

TEST_F(MpiEc, SpecialPrimesInstallTheirOwnFieldRoutines)
{
    // The second prime differs only in its last byte, 0xeb for 0xed, and that is enough to get the
    // general routines. The choice depends on the exact prime, not on its size.
    context fast(orvek::EC_MODEL_EDWARDS, orvek::EC_DIALECT_STANDARD, P25519, "-0x1", "0x2");
    context generic(orvek::EC_MODEL_EDWARDS, orvek::EC_DIALECT_STANDARD,
                    "0x7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeb", "-0x1", "0x2");
    EXPECT_NE(fast.ctx.mulm, generic.ctx.mulm);
    // The coefficient -1 is stored as p - 1, so the field routines meet no negative number. The
    // full eight limbs checked next matter because the fast routines expect operands of the length
    // of the field.
    EXPECT_EQ(str(fast.ctx.a), "0x7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffec");
    EXPECT_EQ(fast.ctx.a->nlimbs, 8);
    EXPECT_EQ(str(generic.ctx.a), "0x7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffea");
    // Operands of another size are reported, and the routine carries on.
    libtest::log_capture log;
    // One limb each, against eight in the field, so both calls below have to log the mismatch.
    // Their results are still right: 5 times 7 is 35, or 0x23, and 5 plus 7 is 12.
    num u("0x5"), v("0x7"), w(orvek::mpi_alloc(0));
    fast.ctx.mulm(w, u, v, &fast);
    EXPECT_NE(log.text().find("mulm_25519: different sizes"), std::string::npos);
    EXPECT_EQ(str(w), "0x23");
    context f448(orvek::EC_MODEL_EDWARDS, orvek::EC_DIALECT_STANDARD, P448, "0x1", "0x2");
    f448.ctx.addm(w, u, v, &f448);
    EXPECT_NE(log.text().find("addm_448: different sizes"), std::string::npos);
    EXPECT_EQ(str(w), "0xc");
}

TEST_F(MpiEc, FastFieldsAgreeWithGenericReduction)
{
    std::mt19937 rng(42);
    for (const char* p : {P25519, P448}) {
        context fast(orvek::EC_MODEL_EDWARDS, orvek::EC_DIALECT_STANDARD, p, "0x1", "0x2");
        num pp(p);
        int n = pp->nlimbs;
        for (int i = 0; i < 200; ++i) {
            num a(mpitest::random_literal_limbs(rng, n, false)), b(mpitest::random_literal_limbs(rng, n, false));
            // The first two rounds take p - 1 twice, where the product is 1 and the difference 0.
            // The next two take p - 1 and 1, whose sum is exactly p and so reduces to 0.
            if (i < 4) {  // p - 1 against itself and small values
                orvek::mpi_set(a, pp);
                (void)orvek::mpi_sub_ui(a, a, 1);
                // The temporary record lives until the end of the whole statement, so its pointer
                // stays valid during the call.
                orvek::mpi_set(b, i < 2 ? a.p : num("0x1").p);
            }
            // The random numbers fill all the limbs and may be p or more, while the field routines
            // work on reduced operands.
            orvek::mpi_mod(a, a, pp);
            orvek::mpi_mod(b, b, pp);
            num w(orvek::mpi_alloc(0)), want(orvek::mpi_alloc(0));
            // Reduction can shorten a number, but the fast routines want exactly n limbs. The new
            // upper limbs are set to zero before nlimbs takes them in, since otherwise whatever
            // the memory held would become part of the value.
            for (num* x : {&a, &b}) {
                ASSERT_EQ(orvek::mpi_resize(*x, unsigned(n)), 0);
                for (int k = (*x)->nlimbs; k < n; ++k)
                    (*x)->d[k] = 0;
                (*x)->nlimbs = n;
            }
            // The result record needs the full length as well, even though its old value does not
            // matter.
            ASSERT_EQ(orvek::mpi_resize(w, unsigned(n)), 0);
            w->nlimbs = n;
            fast.ctx.mulm(w, a, b, &fast);
            orvek::mpi_mulm(want, a, b, pp);
            EXPECT_EQ(str(w), str(want)) << "mulm " << str(a) << " " << str(b);
            fast.ctx.subm(w, a, b, &fast);
            orvek::mpi_subm(want, a, b, pp);
            EXPECT_EQ(str(w), str(want)) << "subm";
            fast.ctx.addm(w, a, b, &fast);
            orvek::mpi_addm(want, a, b, pp);
            num reduced(orvek::mpi_alloc(0));
            orvek::mpi_mod(reduced, w, pp);  // 448's addm may leave p or more
            EXPECT_EQ(str(reduced), str(want)) << "addm";
        }
    }
}

// The coefficient a is missing because both curves use -3. order_bytes is the length of the random
// scalars, one byte less than the order of the curve (31 of 32, 47 of 48), so each scalar is below
// the order without a reduction.
struct weierstrass {
    const char* name;
    const char* p;
    const char* b;
    const char* gx;
    const char* gy;
    int order_bytes;
};

const weierstrass nist[] = {
    {"p256", "0xffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
     "0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
     "0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
     "0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5", 31},
    {"p384",
     "0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff",
     "0xb3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec2aef",
     "0xaa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7",
     "0x3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f", 47},
};

TEST_F(MpiEc, NistCurveMultiplesOfTheBaseMatchThePackage)
{
    std::mt19937 rng(43);
    for (const auto& curve : nist) {
        SCOPED_TRACE(curve.name);
        context c(orvek::EC_MODEL_WEIERSTRASS, orvek::EC_DIALECT_STANDARD, curve.p, "-0x3", curve.b);
        point g(curve.gx, curve.gy, "0x1");
        // Checks the constants of the table first: a wrong digit in b, gx or gy fails here and not
        // in the multiplications.
        EXPECT_EQ(orvek::mpi_ec_curve_point(g, &c), 1);
        // Small scalars separate the steps: 2 needs one doubling, 3 a doubling and an addition,
        // and 7 is 111 in binary, with an addition after each doubling.
        std::vector<std::string> ks = {"2", "3", "7"}, requests;
        for (int i = 0; i < 5; ++i)
            ks.push_back(random_hex(rng, curve.order_bytes));
        for (const auto& k : ks)
            requests.push_back(std::string(curve.name) + " " + k);
        auto want = mpitest::ec_oracle(requests);
        for (size_t i = 0; i < ks.size(); ++i) {
            SCOPED_TRACE(requests[i]);
            num k("0x" + ks[i]);
            point out;
            orvek::mpi_ec_mul_point(out, k, g, &c);
            // Tested on the projective result, before the division by z, so a failure here points
            // to the multiplication and not to the conversion.
            EXPECT_EQ(orvek::mpi_ec_curve_point(out, &c), 1);
            num x(orvek::mpi_alloc(0)), y(orvek::mpi_alloc(0));
            ASSERT_EQ(orvek::mpi_ec_get_affine(x, y, out, &c), 0);
            auto w = words(want[i]);
            // Compared as plain text, unlike in check_montgomery, so the oracle has to send
            // coordinates without leading zeros.
            EXPECT_EQ(str(x), "0x" + w[0]);
            EXPECT_EQ(str(y), "0x" + w[1]);
        }
    }
}

TEST_F(MpiEc, WeierstrassScalarsZeroOneAndMinusOne)
{
    const auto& curve = nist[0];
    context c(orvek::EC_MODEL_WEIERSTRASS, orvek::EC_DIALECT_STANDARD, curve.p, "-0x3", curve.b);
    point g(curve.gx, curve.gy, "0x1");
    struct row {
        const char* k;
        const char* x;
        const char* y;
        const char* z;
    };
    // The negative of a point (x, y) is (x, p - y), which gives the expected y for the scalar -1.
    num p(curve.p), gy(curve.gy), neg(orvek::mpi_alloc(0));
    orvek::mpi_sub(neg, p, gy);
    std::string negy = str(neg);
    // Raw coordinates are compared, without conversion. Scalar 0 gives z = 0, the point at
    // infinity, which has no affine form, and scalars 1 and -1 give z = 1, so that x and y are
    // already the affine values.
    for (const auto& r : {row{"0x0", "0x0", "0x0", "0x0"}, row{"0x1", curve.gx, curve.gy, "0x1"},
                          row{"-0x1", curve.gx, negy.c_str(), "0x1"}}) {
        num k(r.k);
        point out;
        orvek::mpi_ec_mul_point(out, k, g, &c);
        EXPECT_EQ(str(out.p->x), r.x) << r.k;
        EXPECT_EQ(str(out.p->y), r.y) << r.k;
        EXPECT_EQ(str(out.p->z), r.z) << r.k;
    }
}

TEST_F(MpiEc, AffineOfInfinityFailsAndLeavesTheCoordinates)
{
    const auto& curve = nist[0];
    context c(orvek::EC_MODEL_WEIERSTRASS, orvek::EC_DIALECT_STANDARD, curve.p, "-0x3", curve.b);
    // z = 0 marks infinity, whatever x and y hold. The outputs start at two different values, so a
    // write to either would show.
    point inf("0x1", "0x1", "0x0");
    num x("0x2a"), y("0x2b");
    EXPECT_EQ(orvek::mpi_ec_get_affine(x, y, inf, &c), -1);
    EXPECT_EQ(str(x), "0x2a");
    EXPECT_EQ(str(y), "0x2b");
    EXPECT_EQ(orvek::mpi_ec_curve_point(inf, &c), 0);
}

TEST_F(MpiEc, OnCurveTestRejectsCoordinatesOfPOrMore)
{
    context m(orvek::EC_MODEL_MONTGOMERY, orvek::EC_DIALECT_STANDARD, P25519, "0x1db41", "0x1");
    // The first point passes with y = 0, so on this model the test looks at x alone. The second
    // has x = p, which stands for 0 but is not reduced.
    point nine("0x9", "0x0", "0x1"), at_p(P25519, "0x0", "0x1");
    EXPECT_EQ(orvek::mpi_ec_curve_point(nine, &m), 1);
    EXPECT_EQ(orvek::mpi_ec_curve_point(at_p, &m), 0);
    // The base point's x plus p is congruent to a point on the curve and
    // still refused.
    const auto& curve = nist[0];
    context w(orvek::EC_MODEL_WEIERSTRASS, orvek::EC_DIALECT_STANDARD, curve.p, "-0x3", curve.b);
    num gx(curve.gx), p(curve.p), big(orvek::mpi_alloc(0));
    orvek::mpi_add(big, gx, p);
    // The last point has both coordinates below p but does not satisfy the equation, so the test
    // is shown to refuse for this reason too, not just for size.
    point g(curve.gx, curve.gy, "0x1"), shifted(str(big), curve.gy, "0x1"), off(curve.gx, curve.gx, "0x1");
    EXPECT_EQ(orvek::mpi_ec_curve_point(g, &w), 1);
    EXPECT_EQ(orvek::mpi_ec_curve_point(shifted, &w), 0);
    EXPECT_EQ(orvek::mpi_ec_curve_point(off, &w), 0);
}

TEST_F(MpiEc, MontgomeryDoublingAndAdditionAreReportedUnsupported)
{
    libtest::log_capture log;
    context m(orvek::EC_MODEL_MONTGOMERY, orvek::EC_DIALECT_STANDARD, P25519, "0x1db41", "0x1");
    // r starts with x = 42, so an unsupported doubling that still wrote its result would be
    // noticed.
    point a("0x9", "0x0", "0x1"), r("0x2a", "0x0", "0x1");
    orvek::mpi_ec_dup_point(r, a, &m);
    EXPECT_NE(log.text().find("mpi_ec_dup_point: Montgomery not yet supported"), std::string::npos);
    EXPECT_EQ(str(r.p->x), "0x2a");
    orvek::mpi_ec_add_points(r, a, a, &m);
    EXPECT_NE(log.text().find("mpi_ec_add_points: Montgomery not yet supported"), std::string::npos);
    num y(orvek::mpi_alloc(0));
    // Asking for y is what fails here. With nullptr in its place the same call works, as the key
    // agreement tests rely on.
    EXPECT_EQ(orvek::mpi_ec_get_affine(nullptr, y, a, &m), -1);
    EXPECT_NE(log.text().find("mpi_ec_get_affine: Getting Y-coordinate on Montgomery is not supported"),
              std::string::npos);
}

TEST_F(MpiEc, MissingInverseIsLogged)
{
    // Over a composite "prime" 15, z = 3 has no inverse.
    libtest::log_capture log;
    context c(orvek::EC_MODEL_WEIERSTRASS, orvek::EC_DIALECT_STANDARD, "0xf", "0x1", "0x1");
    point q("0x1", "0x1", "0x3");
    num x(orvek::mpi_alloc(0));
    // Scaling x back to affine form needs the inverse of z, and 3 and 15 have the factor 3 in
    // common.
    orvek::mpi_ec_get_affine(x, nullptr, q, &c);
    EXPECT_NE(log.text().find("ec_invm: inverse does not exist:"), std::string::npos);
}

// Ed25519: a = -1, d = -121665/121666, base point with y = 4/5.
TEST_F(MpiEc, Ed25519PublicPointsFromSeedsMatchThePackage)
{
    num p(P25519), d(orvek::mpi_alloc(0)), inv(orvek::mpi_alloc(0)), t(orvek::mpi_alloc(0));
    num c121665("0x1db41"), c121666("0x1db42"), four("0x4"), five("0x5");
    // Division in the field is multiplication by an inverse: d becomes 121665 times the inverse of
    // 121666, and p - d then turns it into the negative as a number from 0 to p - 1.
    ASSERT_EQ(orvek::mpi_invm(inv, c121666, p), 1);
    orvek::mpi_mulm(d, c121665, inv, p);
    orvek::mpi_sub(d, p, d);
    // The temporary string lasts until the constructor has returned, and the constructor turns the
    // text into numbers before that.
    context c(orvek::EC_MODEL_EDWARDS, orvek::EC_DIALECT_ED25519, P25519, "-0x1", str(d).c_str());
    // inv is used again, now for 1/5. The old value is no longer needed, since d has been finished
    // above.
    ASSERT_EQ(orvek::mpi_invm(inv, five, p), 1);
    num by(orvek::mpi_alloc(0));
    orvek::mpi_mulm(by, four, inv, p);
    const char* bx = "0x216936d3cd6e53fec0a4e231fdd6dc5c692cc7609525a7b2c9562d608f25d51a";
    point base(bx, str(by), "0x1");
    // Confirms that d, the computed y and the given x belong together before any multiple is
    // taken.
    EXPECT_EQ(orvek::mpi_ec_curve_point(base, &c), 1);

    std::mt19937 rng(44);
    std::vector<std::string> requests;
    for (int i = 0; i < 4; ++i)
        requests.push_back("ed25519 " + random_hex(rng, 32));
    auto want = mpitest::ec_oracle(requests);
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i]);
        auto w = words(want[i]);
        // The reply gives the scalar first and then the encoded public point. The seed is not the
        // scalar, so it cannot be used here directly.
        num k("0x" + w[0]);
        point out;
        orvek::mpi_ec_mul_point(out, k, base, &c);
        num x(orvek::mpi_alloc(0)), y(orvek::mpi_alloc(0));
        ASSERT_EQ(orvek::mpi_ec_get_affine(x, y, out, &c), 0);
        EXPECT_EQ(orvek::mpi_ec_curve_point(out, &c), 1);
        // Encoding: y little-endian with x's low bit in bit 255.
        orvek::mpi_normalize(y);
        orvek::mpi_normalize(x);
        std::string enc;
        char buf[4];
        for (int byte = 0; byte < 32; ++byte) {
            // Limbs are 32 bits with the lowest first, so byte 6 is in limb 1, shifted down by 16.
            // Bytes past the last limb count as 0, which covers a y shorter than 32 bytes.
            unsigned v = byte / 4 < y->nlimbs ? (y->d[byte / 4] >> (8 * (byte % 4))) & 0xff : 0;
            // y is below 2^255, so the top bit of byte 31 is free and can take the low bit of x
            // without touching y.
            if (byte == 31 && x->nlimbs && (x->d[0] & 1))
                v |= 0x80;
            std::snprintf(buf, sizeof buf, "%02x", v);
            enc += buf;
        }
        EXPECT_EQ(enc, w[1]);
    }
}

// Ed448: a = 1, d = -39081 over 2^448 - 2^224 - 1, the base point of its
// standard; public points as 56 bytes of y (little-endian) and a byte with
// x's low bit in its top bit.
TEST_F(MpiEc, Ed448PublicPointsFromSeedsMatchThePackage)
{
    num p(P448), d(orvek::mpi_alloc(0)), c39081("0x98a9");
    // The negative coefficient goes in as p - 39081. It is a whole number, so no inverse is
    // needed, unlike for the other Edwards curve.
    orvek::mpi_sub(d, p, c39081);
    context c(orvek::EC_MODEL_EDWARDS, orvek::EC_DIALECT_STANDARD, P448, "0x1", str(d).c_str());
    point base("0x4f1970c66bed0ded221d15a622bf36da9e146570470f1767ea6de324a3d3a46412ae1af72ab66511433b80e18b00938e2626a82bc70cc05e",
               "0x693f46716eb6bc248876203756c9c7624bea73736ca3984087789c1e05a0c2d73ad3ff1ce67c39c4fdbd132c4ed7c8ad9808795bf230fa14",
               "0x1");
    // As above, the constants are checked together before the multiplications depend on them.
    EXPECT_EQ(orvek::mpi_ec_curve_point(base, &c), 1);

    std::mt19937 rng(45);
    std::vector<std::string> requests;
    // Seeds are 57 bytes long, one more than a coordinate, the same length as the encoded point.
    for (int i = 0; i < 3; ++i)
        requests.push_back("ed448 " + random_hex(rng, 57));
    auto want = mpitest::ec_oracle(requests);
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i]);
        auto w = words(want[i]);
        num k("0x" + w[0]);
        point out;
        orvek::mpi_ec_mul_point(out, k, base, &c);
        num x(orvek::mpi_alloc(0)), y(orvek::mpi_alloc(0));
        ASSERT_EQ(orvek::mpi_ec_get_affine(x, y, out, &c), 0);
        EXPECT_EQ(orvek::mpi_ec_curve_point(out, &c), 1);
        orvek::mpi_normalize(y);
        orvek::mpi_normalize(x);
        std::string enc;
        char buf[4];
        for (int byte = 0; byte < 57; ++byte) {
            unsigned v = byte / 4 < y->nlimbs ? (y->d[byte / 4] >> (8 * (byte % 4))) & 0xff : 0;
            // Fourteen limbs hold bytes 0 to 55, so y has no share in byte 56. The value is
            // therefore replaced here and not combined with a bit as in the 32-byte encoding.
            if (byte == 56)
                v = x->nlimbs && (x->d[0] & 1) ? 0x80 : 0;
            std::snprintf(buf, sizeof buf, "%02x", v);
            enc += buf;
        }
        EXPECT_EQ(enc, w[1]);
    }
}

}  // namespace
