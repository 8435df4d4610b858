// GF(2^128) multiplication: each bit order against a polynomial multiply
// in the oracle, the 4k and 64k tables against the constant-time and bbe
// multiplies for every byte in every position, and the 64k constructor's
// clean failure when one of its tables cannot be allocated.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include <orvek/crypto/gf128mul.h>
#include <orvek/slab.h>

#include "lib/fault_inject.h"
#include "support/memory_up.h"
#include "oracle.h"

namespace {

using orvek::gf128_be_elem;
using orvek::gf128_le_elem;
using orvek::u8;

// The frees the 64k failure test watches.
std::set<const void*>* watched_frees;

}  // namespace

// orvek::kfree_sensitive(const void*)
extern "C" void __real__ZN5orvek15kfree_sensitiveEPKv(const void* p);
// Relies on the linker's --wrap option for this symbol: calls to the function arrive here, and the
// __real_ name reaches the actual one. Both names contain the mangled C++ name, so a change to the
// function's namespace, name or parameter type has to be repeated in them.
extern "C" void __wrap__ZN5orvek15kfree_sensitiveEPKv(const void* p)
{
    // Null is left out so that the size of the set counts only blocks that were really allocated.
    // The call is passed on in either case, so watching does not change what gets freed.
    if (watched_frees && p)
        watched_frees->insert(p);
    __real__ZN5orvek15kfree_sensitiveEPKv(p);
}

namespace {

// Works for both element types because it copies raw bytes. The same 16 bytes can thus be read in
// any of the bit orders.
template <class T>
T random_elem(std::mt19937& rng)
{
    T e;
    u8 bytes[16];
    for (auto& b : bytes)
        b = u8(rng());
    std::memcpy(&e, bytes, 16);
    return e;
}

template <class T>
std::string hx(const T& e)
{
    return crypto_test::hex(&e, 16);
}

TEST(Gf128mul, EachOrderMatchesThePolynomialMultiply)
{
    std::mt19937 rng(12838);
    std::vector<gf128_be_elem> a, b;
    std::vector<std::string> requests;
    for (int n = 0; n < 40; ++n) {
        a.push_back(random_elem<gf128_be_elem>(rng));
        b.push_back(random_elem<gf128_be_elem>(rng));
    }
    // Single-bit elements find an order or reduction mistake at once.
    gf128_be_elem one_bit{};
    // In lle order this bit is the polynomial 1, so the product is 1 again. In bbe order it is
    // x^127, and its square x^254 needs the full reduction.
    reinterpret_cast<u8*>(&one_bit)[0] = 0x80;
    a.push_back(one_bit);
    b.push_back(one_bit);
    reinterpret_cast<u8*>(&one_bit)[0] = 0;
    // The opposite end: now bbe reads the element as 1 and must return the other operand
    // unchanged, while lle reads x^127.
    reinterpret_cast<u8*>(&one_bit)[15] = 0x01;
    a.push_back(one_bit);
    b.push_back(a[0]);
    // Three requests per pair, so pair n finds its answers at 3n for lle, 3n + 1 for bbe and 3n +
    // 2 for ble.
    for (size_t n = 0; n < a.size(); ++n) {
        requests.push_back("gf128 lle " + hx(a[n]) + " " + hx(b[n]));
        requests.push_back("gf128 bbe " + hx(a[n]) + " " + hx(b[n]));
        // x^8 in ble: the byte 0x00 01 00 .. of a little-endian number 256.
        requests.push_back("gf128 ble " + hx(a[n]) + " 00010000000000000000000000000000");
    }
    std::vector<std::string> answers = crypto_test::oracle(requests);
    for (size_t n = 0; n < a.size(); ++n) {
        gf128_be_elem r = a[n];
        orvek::gf128mul_lle(&r, &b[n]);
        EXPECT_EQ(hx(r), answers[3 * n]) << n;
        // The multiply overwrites its first operand, so the copy has to be renewed before the
        // second order is tried.
        r = a[n];
        orvek::gf128mul_bbe(&r, &b[n]);
        EXPECT_EQ(hx(r), answers[3 * n + 1]) << n;
        gf128_le_elem x, out;
        // Carries the bytes over unchanged into the little-endian type; nothing is swapped, only
        // the reading of the bits differs.
        std::memcpy(&x, &a[n], 16);
        orvek::gf128mul_x8_ble(&out, &x);
        EXPECT_EQ(hx(out), answers[3 * n + 2]) << n;
    }
}

TEST(Gf128mul, FourKTablesAgreeWithTheDirectMultiplyForEveryByteInEveryPosition)
{
    std::mt19937 rng(4096);
    for (int round = 0; round < 3; ++round) {
        gf128_be_elem g = random_elem<gf128_be_elem>(rng);
        orvek::gf128mul_table_4k* lle = orvek::gf128mul_init_4k_lle(&g);
        orvek::gf128mul_table_4k* bbe = orvek::gf128mul_init_4k_bbe(&g);
        ASSERT_TRUE(lle && bbe);
        // Multiplication by a fixed g is linear, so the product of any element is the XOR of the
        // products of its single bytes. The 16 * 256 single-byte elements therefore test each
        // contribution by itself.
        for (unsigned pos = 0; pos < 16; ++pos) {
            for (unsigned v = 0; v < 256; ++v) {
                gf128_be_elem a{};
                reinterpret_cast<u8*>(&a)[pos] = u8(v);
                gf128_be_elem want = a, got = a;
                orvek::gf128mul_lle(&want, &g);
                orvek::gf128mul_4k_lle(&got, lle);
                ASSERT_EQ(hx(got), hx(want)) << pos << " " << v;
                want = got = a;
                orvek::gf128mul_bbe(&want, &g);
                orvek::gf128mul_4k_bbe(&got, bbe);
                ASSERT_EQ(hx(got), hx(want)) << pos << " " << v;
            }
        }
        // Elements with all bytes in play then check that the contributions are also combined
        // correctly.
        for (int n = 0; n < 200; ++n) {
            gf128_be_elem a = random_elem<gf128_be_elem>(rng);
            gf128_be_elem want = a, got = a;
            orvek::gf128mul_lle(&want, &g);
            orvek::gf128mul_4k_lle(&got, lle);
            ASSERT_EQ(hx(got), hx(want));
        }
        // The 4k tables are released with one call each; the 64k form is a pointer array with
        // separate tables and needs gf128mul_free_64k.
        orvek::kfree_sensitive(lle);
        orvek::kfree_sensitive(bbe);
    }
}

TEST(Gf128mul, SixtyFourKTableAgreesWithTheBbeMultiply)
{
    std::mt19937 rng(65536);
    gf128_be_elem g = random_elem<gf128_be_elem>(rng);
    orvek::gf128mul_table_64k* t = orvek::gf128mul_init_64k_bbe(&g);
    ASSERT_NE(t, nullptr);
    for (unsigned pos = 0; pos < 16; ++pos) {
        for (unsigned v = 0; v < 256; ++v) {
            gf128_be_elem a{};
            reinterpret_cast<u8*>(&a)[pos] = u8(v);
            gf128_be_elem want = a, got = a;
            orvek::gf128mul_bbe(&want, &g);
            orvek::gf128mul_64k_bbe(&got, t);
            ASSERT_EQ(hx(got), hx(want)) << pos << " " << v;
        }
    }
    for (int n = 0; n < 200; ++n) {
        gf128_be_elem a = random_elem<gf128_be_elem>(rng);
        gf128_be_elem want = a, got = a;
        orvek::gf128mul_bbe(&want, &g);
        orvek::gf128mul_64k_bbe(&got, t);
        ASSERT_EQ(hx(got), hx(want));
    }
    orvek::gf128mul_free_64k(t);
}

TEST(Gf128mul, AFailedNinthSixtyFourKTableFreesTheEightAlreadyMade)
{
    // The zero element is enough here, as the test looks at allocations and frees and not at
    // products.
    gf128_be_elem g{};
    std::set<const void*> freed;
    // The counted requests below are the constructor's, not the bring-up's.
    test_support::bring_memory_up();
    fault::refused = 0;
    // Watching starts just before the constructor and ends right after it, so no other frees are
    // counted. The pointer must be reset before the local set goes away, or the wrapper would
    // write to a dead object.
    watched_frees = &freed;
    orvek::gf128mul_table_64k* t;
    {
        // The pointer array and eight tables succeed, the ninth table fails.
        fault::scope failing(9, 1);
        // The inner block ends the fault injection here, which lets the second attempt further
        // down get its memory.
        t = orvek::gf128mul_init_64k_bbe(&g);
    }
    watched_frees = nullptr;
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(fault::refused, 1);
    EXPECT_EQ(freed.size(), 9u) << "the eight tables and the pointer array";
    // With memory available again the table is built.
    t = orvek::gf128mul_init_64k_bbe(&g);
    // The retry shows that the failed attempt left nothing behind that prevents a later table from
    // being built.
    ASSERT_NE(t, nullptr);
    orvek::gf128mul_free_64k(t);
}

}  // namespace
