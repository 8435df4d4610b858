// Number records, the shared constants, imports and exports (raw, prefixed,
// hexadecimal, scatterlists), the printing formats, the conditional swap,
// and every operation under refused allocations.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <orvek/err.h>
#include <orvek/mpi.h>
#include <orvek/scatterlist.h>
#include <orvek/slab.h>

#include "../../fault_inject.h"
#include "lib/test_support.h"
#include "mpi-internal.h"
#include "mpi_support.h"

namespace {

using mpitest::num;
using mpitest::str;
using orvek::mpi;
using orvek::u8;

TEST(MpiRecords, ResizeGrowsExactlyAndKeepsTheLimbs)
{
    num a("0x1122334455667788");
    ASSERT_EQ(orvek::mpi_resize(a, 1), 0);
    // The literal has two limbs and make allocates just that many, so a request for one limb must
    // not shrink the array.
    EXPECT_EQ(a->alloced, 2) << "a smaller request does nothing";
    ASSERT_EQ(orvek::mpi_resize(a, 5), 0);
    EXPECT_EQ(a->alloced, 5);
    EXPECT_EQ(str(a), "0x1122334455667788");
    EXPECT_EQ(a->d[2], 0u);
    EXPECT_EQ(a->d[4], 0u);
    // 0x40000000 limbs of 4 bytes come to 2^32 bytes. The call must answer -12 (ENOMEM) and leave
    // the number as it was.
    EXPECT_EQ(orvek::mpi_resize(a, 0x40000000), -12);
    EXPECT_EQ(a->alloced, 5);
    {
        // When growth is refused, the old array has to survive with both its size and its limbs.
        fault::scope refuse;
        EXPECT_EQ(orvek::mpi_resize(a, 9), -12);
    }
    EXPECT_EQ(a->alloced, 5);
    EXPECT_EQ(str(a), "0x1122334455667788");
}

TEST(MpiRecords, SetAndCopyDropTheConstantFlagsAndAllocLikeKeepsThem)
{
    num a("-0x123456789");
    // 48 is the flag value that the shared constants carry. Copying and setting must keep only the
    // 1, while mpi_alloc_like passes on the full 49 together with room for both limbs, but no
    // value.
    a->flags = 48 | 1;
    num c(orvek::mpi_copy(a));
    EXPECT_EQ(str(c), "-0x123456789");
    EXPECT_EQ(c->flags, 1u);
    num s(orvek::mpi_set(nullptr, a));
    EXPECT_EQ(str(s), "-0x123456789");
    EXPECT_EQ(s->flags, 1u);
    num l(orvek::mpi_alloc_like(a));
    EXPECT_EQ(l->flags, 49u);
    EXPECT_EQ(l->nlimbs, 0);
    EXPECT_GE(l->alloced, 2);
    // The num destructors free both numbers at the end of the test, so the constant flags have to
    // go before mpi_free sees them.
    l->flags = 0;
    a->flags = 0;
    num u(orvek::mpi_set_ui(nullptr, 0xdeadbeef));
    EXPECT_EQ(str(u), "0xdeadbeef");
    orvek::mpi_set_ui(u, 0);
    EXPECT_EQ(u->nlimbs, 0);
    EXPECT_EQ(orvek::mpi_copy(nullptr), nullptr);
    EXPECT_EQ(orvek::mpi_alloc_like(nullptr), nullptr);
}

TEST(MpiRecords, FreeOfAnUnknownFlagIsLogged)
{
    libtest::log_capture log;
    mpi* a = orvek::mpi_alloc(1);
    a->flags = 8;
    orvek::mpi_free(a);
    EXPECT_NE(log.text().find("invalid flag value in mpi"), std::string::npos);
    // Without this, the search below would find the message from the first half of the test.
    log.clear();
    orvek::mpi_free(orvek::mpi_alloc(2));
    orvek::mpi_free(nullptr);
    EXPECT_EQ(log.text().find("invalid flag"), std::string::npos);
}

TEST(MpiRecords, SharedConstantsHoldTheirValues)
{
    ASSERT_EQ(orvek::mpi_init(), 0);
    const char* want[] = {"0x0", "0x1", "0x2", "0x3", "0x4", "0x8"};
    // The index is the selector, so the order of want fixes the order of the enumeration: selector
    // 5 stands for the value 8, and 6 is the first one refused.
    for (int i = 0; i < 6; ++i) {
        mpi* c = orvek::mpi_const(orvek::gcry_mpi_constants(i));
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(str(c), want[i]);
        EXPECT_EQ(c->flags, 48u);
    }
    libtest::log_capture log;
    EXPECT_EQ(orvek::mpi_const(orvek::gcry_mpi_constants(6)), nullptr);
    EXPECT_NE(log.text().find("MPI: invalid mpi_const selector 6"), std::string::npos);
}

TEST(MpiRecords, BitAccessors)
{
    num a("0x100000000");
    a->d[0] = 0;
    ASSERT_EQ(orvek::mpi_resize(a, 4), 0);
    a->nlimbs = 4;  // zero top limbs
    // Bit 32 is the highest one set, which makes 33 bits. The call also writes to its argument:
    // nlimbs falls from 4 to 2.
    EXPECT_EQ(orvek::mpi_get_nbits(a), 33u);
    EXPECT_EQ(a->nlimbs, 2) << "normalised";
    EXPECT_EQ(orvek::mpi_test_bit(a, 32), 1);
    EXPECT_EQ(orvek::mpi_test_bit(a, 31), 0);
    EXPECT_EQ(orvek::mpi_test_bit(a, 1000), 0);
    // This clears the only bit set, so the top limb becomes zero while nlimbs stays at 2. The
    // later call for bit 5000 lies beyond the array and must do no harm.
    orvek::mpi_clear_bit(a, 32);
    EXPECT_EQ(a->nlimbs, 2) << "no normalisation";
    orvek::mpi_clear_bit(a, 5000);

    num b("0xffffffffffffffff");
    // Setting bit 35 as the highest clears everything above it and keeps what is below: bits 0 to
    // 35 are 36 ones, or nine f digits.
    orvek::mpi_set_highbit(b, 35);
    EXPECT_EQ(str(b), "0xfffffffff");
    // Bit 100 is bit 4 of limb 3, so the number grows to four limbs and the limb in between must
    // be filled with zero.
    orvek::mpi_set_highbit(b, 100);
    EXPECT_EQ(str(b), "0x10000000000000000fffffffff");
    EXPECT_EQ(b->nlimbs, 4);
    num z("0x0");
    EXPECT_EQ(orvek::mpi_get_nbits(z), 0u);
}

TEST(MpiRecords, SwapCondExchangesOnlyWhenBothArraysHoldBoth)
{
    num a("0x1"), b("-0x30000000200000001");
    // b has three limbs, so a needs room for three before an exchange can happen. The sign has to
    // move along with the limbs.
    ASSERT_EQ(orvek::mpi_resize(a, 3), 0);
    orvek::mpi_swap_cond(a, b, 0);
    EXPECT_EQ(str(a), "0x1");
    EXPECT_EQ(str(b), "-0x30000000200000001");
    orvek::mpi_swap_cond(a, b, 1);
    EXPECT_EQ(str(a), "-0x30000000200000001");
    EXPECT_EQ(str(b), "0x1");
    num c("0x5");
    ASSERT_EQ(orvek::mpi_resize(c, 2), 0);
    // a now holds three limbs and c has room for two, so even with the condition set neither
    // number may change.
    orvek::mpi_swap_cond(a, c, 1);
    EXPECT_EQ(str(a), "-0x30000000200000001") << "c's array has 2 limbs";
    EXPECT_EQ(str(c), "0x5");
}

// ---- Imports ----

TEST(MpiImport, RawDataLimitCountsBytesAfterLeadingZeros)
{
    libtest::log_capture log;
    std::vector<u8> buf(2048, 0xab);
    buf[0] = 0x01;
    num a(orvek::mpi_read_raw_data(buf.data(), buf.size()));
    ASSERT_NE(a.p, nullptr);
    // 2048 bytes are 16384 bits, the most that is accepted; the leading byte 0x01 has seven zero
    // bits on top, which leaves 16377.
    EXPECT_EQ(a->nbits, 16377);
    EXPECT_EQ(a->nlimbs, 512);
    EXPECT_EQ(a->d[511], 0x01ababab);

    buf.push_back(0xab);  // 2049 bytes
    // The limit is checked on whole bytes: 2049 * 8 = 16392 is what the log reports, although the
    // number itself has 16385 bits.
    EXPECT_EQ(orvek::mpi_read_raw_data(buf.data(), buf.size()), nullptr);
    EXPECT_NE(log.text().find("MPI: mpi too large (16392 bits)"), std::string::npos);
    buf.insert(buf.begin(), 0x00);  // 2050 bytes, one leading zero
    EXPECT_EQ(orvek::mpi_read_raw_data(buf.data(), buf.size()), nullptr);

    u8 zeros[3] = {};
    num z(orvek::mpi_read_raw_data(zeros, 3));
    ASSERT_NE(z.p, nullptr);
    EXPECT_EQ(z->nlimbs, 0);
    EXPECT_EQ(z->nbits, 0);
    EXPECT_EQ(z->sign, 0);

    u8 five[5] = {0x00, 0x12, 0x34, 0x56, 0x78};
    num f(orvek::mpi_read_raw_data(five, 5));
    EXPECT_EQ(str(f), "0x12345678");
    // The zero byte is skipped and 0x12 starts with three zero bits, so 32 - 3 = 29.
    EXPECT_EQ(f->nbits, 29);
}

TEST(MpiImport, PrefixedForm)
{
    libtest::log_capture log;
    const u8 data[] = {0x00, 0x09, 0x01, 0xff};
    unsigned len = 4;
    mpi* a = orvek::mpi_read_from_buffer(data, &len);
    // The first two bytes are a big-endian bit count. 9 bits take two bytes, so the value is 01
    // ff, and len comes back as the 4 bytes consumed.
    ASSERT_FALSE(orvek::IS_ERR(a));
    EXPECT_EQ(str(a), "0x1ff");
    EXPECT_EQ(len, 4u);
    orvek::mpi_free(a);

    // The prefix still asks for two bytes of number but only one is left. A length of 1, tried
    // next, cannot even hold the prefix.
    len = 3;
    EXPECT_EQ(orvek::PTR_ERR(orvek::mpi_read_from_buffer(data, &len)), -22);
    EXPECT_NE(log.text().find("MPI: mpi larger than buffer nbytes=2 ret_nread=3"), std::string::npos);
    len = 1;
    EXPECT_EQ(orvek::PTR_ERR(orvek::mpi_read_from_buffer(data, &len)), -22);
    // 0x4001 is 16385 bits, one more than the limit, and is refused before the lack of number
    // bytes matters.
    const u8 big[] = {0x40, 0x01};
    len = 2;
    EXPECT_EQ(orvek::PTR_ERR(orvek::mpi_read_from_buffer(big, &len)), -22);
    EXPECT_NE(log.text().find("MPI: mpi too large (16385 bits)"), std::string::npos);
    // The declared bit count is not compared with the real length.
    const u8 loose[] = {0x00, 0x10, 0x00, 0x05, 0xee};
    // 16 bits mean the two bytes 00 05, so len drops from 5 to 4 and the final 0xee stays unread.
    len = 5;
    a = orvek::mpi_read_from_buffer(loose, &len);
    ASSERT_FALSE(orvek::IS_ERR(a));
    EXPECT_EQ(str(a), "0x5");
    EXPECT_EQ(len, 4u);
    orvek::mpi_free(a);
}

TEST(MpiImport, HexadecimalStrings)
{
    struct row {
        const char* s;
        int ret;
        const char* want;
    } rows[] = {
        {"-0x1A2", 0, "-0x1a2"}, {"abc", 0, "0xabc"}, {"0X12", -22, nullptr}, {"12g4", -22, nullptr},
        {"00000000000000ff", 0, "0xff"}, {"", 0, "0x0"}, {"0x", 0, "0x0"}, {"123456789abcdef01", 0, "0x123456789abcdef01"},
    };
    for (const auto& r : rows) {
        // Starting from a value other than zero shows that a refused string clears the number
        // rather than leaving the old value, and that an empty string really stores zero.
        num a("0x77");
        EXPECT_EQ(orvek::mpi_fromstr(a, r.s), r.ret) << r.s;
        if (r.want)
            EXPECT_EQ(str(a), r.want) << r.s;
        else
            EXPECT_EQ(a->nlimbs, 0) << "cleared";
    }
    // mpi_scanval makes a new number: an empty string gives zero, which is not the same as the
    // null returned for bad digits.
    num e(orvek::mpi_scanval(""));
    ASSERT_NE(e.p, nullptr);
    EXPECT_EQ(e->nlimbs, 0);
    EXPECT_EQ(orvek::mpi_scanval("xyz"), nullptr);
    num p(orvek::mpi_scanval("0000000000000000000000000000000000000000000000000000000000000005"));
    EXPECT_EQ(p->nlimbs, 1) << "normalised";
}

// ---- Exports ----

TEST(MpiExport, ReadBufferReportsTheMagnitudeLength)
{
    num a("0xff0000");
    u8 buf[8] = {};
    // n and sign start with values that the call would not produce, so a missing write is noticed.
    unsigned n = 99;
    int sign = 7;
    EXPECT_EQ(orvek::mpi_read_buffer(a, buf, 8, &n, &sign), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(sign, 0);
    EXPECT_EQ(libtest::hex(buf, 3), "ff0000");
    // With too little room the answer is -75 (EOVERFLOW), and n still tells the caller that 3
    // bytes are needed.
    EXPECT_EQ(orvek::mpi_read_buffer(a, buf, 2, &n, nullptr), -75);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(orvek::mpi_read_buffer(a, nullptr, 8, &n, nullptr), -22);
    EXPECT_EQ(orvek::mpi_read_buffer(a, buf, 8, nullptr, nullptr), -22);
    num z("0x0");
    // Zero has no magnitude bytes, so a buffer size of 0 is enough.
    EXPECT_EQ(orvek::mpi_read_buffer(z, buf, 0, &n, nullptr), 0);
    EXPECT_EQ(n, 0u);

    num m("-0x102030405");
    // The returned buffer belongs to the caller, who releases it with kfree. It holds the
    // magnitude only; the sign comes back separately.
    void* p = orvek::mpi_get_buffer(m, &n, &sign);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(libtest::hex(p, n), "0102030405");
    EXPECT_EQ(sign, 1);
    orvek::kfree(p);
    EXPECT_EQ(orvek::mpi_get_buffer(m, nullptr, nullptr), nullptr);
}

// A scatterlist over one buffer cut at the given offsets.
struct split_list {
    std::vector<orvek::scatterlist> sg;
    u8* buf;
    // Cuts must be in ascending order and at most len, since each entry's length is the distance
    // to the previous cut. Length 10 with cuts 3, 4 and 9 gives entries of 3, 1, 5 and 1 bytes;
    // equal cuts give empty entries.
    split_list(size_t len, std::vector<size_t> cuts)
    {
        buf = static_cast<u8*>(orvek::kmalloc(len ? len : 1, orvek::GFP_KERNEL));
        // The filler makes any byte that an export fails to write visible.
        memset(buf, 0x5a, len);
        cuts.push_back(len);
        sg.resize(cuts.size());
        orvek::sg_init_table(sg.data(), unsigned(sg.size()));
        size_t at = 0;
        for (size_t i = 0; i < cuts.size(); ++i) {
            orvek::sg_set_buf(&sg[i], buf + at, unsigned(cuts[i] - at));
            at = cuts[i];
        }
    }
    ~split_list() { orvek::kfree(buf); }
};

TEST(MpiExport, WriteToSglPadsWithZerosAndRefusesShortLists)
{
    num a("0x1ff");
    split_list l(10, {3, 4, 9});
    int sign = 5;
    EXPECT_EQ(orvek::mpi_write_to_sgl(a, l.sg.data(), 10, &sign), 0);
    EXPECT_EQ(libtest::hex(l.buf, 10), "000000000000000001ff");
    EXPECT_EQ(sign, 0);
    // Two bytes would hold 0x1ff, yet 3 are refused: the room needed is counted in whole limbs,
    // here 4 bytes. Asking for 11 bytes fails differently, because the list has only 10.
    EXPECT_EQ(orvek::mpi_write_to_sgl(a, l.sg.data(), 3, nullptr), -75);
    EXPECT_EQ(orvek::mpi_write_to_sgl(a, l.sg.data(), 11, nullptr), -22);
}

TEST(MpiExport, ScatterlistRoundTripsOverRandomSplits)
{
    std::mt19937 rng(21);
    for (int round = 0; round < 60; ++round) {
        int limbs = int(rng() % 40);
        num a(mpitest::random_literal_limbs(rng, limbs, false));
        // The export needs at least the full limbs; the 0 to 8 extra bytes become leading zeros
        // that both imports have to skip.
        unsigned len = unsigned(limbs) * 4 + rng() % 9;
        std::vector<size_t> cuts;
        // Testing len keeps the remainder below from dividing by zero. Cuts may repeat or be 0, so
        // empty entries occur at the start and in the middle.
        for (unsigned k = 0, n = rng() % 6; k < n && len; ++k)
            cuts.push_back(rng() % len);
        std::sort(cuts.begin(), cuts.end());
        split_list l(len, cuts);
        ASSERT_EQ(orvek::mpi_write_to_sgl(a, l.sg.data(), len, nullptr), 0);
        num b(orvek::mpi_read_raw_from_sgl(l.sg.data(), len));
        ASSERT_NE(b.p, nullptr);
        EXPECT_EQ(str(b), str(a)) << len << " bytes in " << l.sg.size() << " entries";
        // The same bytes through the raw import.
        num c(orvek::mpi_read_raw_data(l.buf, len));
        EXPECT_EQ(str(c), str(a));
        // str does not look at nbits, so the two imports are compared on it separately.
        EXPECT_EQ(b->nbits, c->nbits);
    }
}

TEST(MpiImport, ScatterlistLimitsAndZeros)
{
    libtest::log_capture log;
    split_list zeros(12, {1, 5});
    memset(zeros.buf, 0, 12);
    num z(orvek::mpi_read_raw_from_sgl(zeros.sg.data(), 12));
    ASSERT_NE(z.p, nullptr);
    EXPECT_EQ(z->nlimbs, 0);
    EXPECT_EQ(orvek::mpi_read_raw_from_sgl(zeros.sg.data(), 13), nullptr) << "the list is shorter";

    // The first cut puts the two leading zeros in an entry of their own. After them come 0x01 and
    // 2048 filler bytes, so 2049 bytes count and the import is refused; reading one byte less
    // gives exactly 2048, which is accepted.
    split_list big(2051, {2, 700});
    memset(big.buf, 0, 2);
    big.buf[2] = 1;
    EXPECT_EQ(orvek::mpi_read_raw_from_sgl(big.sg.data(), 2051), nullptr);
    EXPECT_NE(log.text().find("MPI: mpi too large (16392 bits)"), std::string::npos);
    num ok(orvek::mpi_read_raw_from_sgl(big.sg.data(), 2050));
    ASSERT_NE(ok.p, nullptr);
    EXPECT_EQ(ok->nbits, 16377);
}

// ---- Printing ----

TEST(MpiPrint, FormatsTable)
{
    // STD is the shortest two's complement: 0x80 needs a zero byte in front, and -0x81 is 0x10000
    // - 0x81 = 0xff7f. SSH puts a four-byte length before that form, and PGP a two-byte bit count
    // before the magnitude, with negatives refused. HEX gives ASCII digits and a closing zero
    // byte, and USG drops the sign.
    struct row {
        orvek::gcry_mpi_format fmt;
        const char* value;
        int ret;
        const char* bytes;  // hex of the output
    } rows[] = {
        {orvek::MPI_PRINT_STD, "-0x1", 0, "ff"},
        {orvek::MPI_PRINT_STD, "0x80", 0, "0080"},
        {orvek::MPI_PRINT_STD, "-0x80", 0, "80"},
        {orvek::MPI_PRINT_STD, "-0x81", 0, "ff7f"},
        {orvek::MPI_PRINT_STD, "-0x100", 0, "ff00"},
        {orvek::MPI_PRINT_STD, "0x7f", 0, "7f"},
        {orvek::MPI_PRINT_STD, "-0x0", 0, ""},
        {orvek::MPI_PRINT_SSH, "0x80", 0, "000000020080"},
        {orvek::MPI_PRINT_SSH, "-0x1234", 0, "00000002edcc"},
        {orvek::MPI_PRINT_PGP, "0x1ff", 0, "000901ff"},
        {orvek::MPI_PRINT_PGP, "-0x5", -22, ""},
        {orvek::MPI_PRINT_HEX, "0x0", 0, "303000"},
        {orvek::MPI_PRINT_HEX, "-0xab", 0, "2d3030414200"},
        {orvek::MPI_PRINT_HEX, "0x1ab", 0, "3031414200"},
        {orvek::MPI_PRINT_USG, "-0x1ab", 0, "01ab"},
        {orvek::gcry_mpi_format(0), "0x1", -22, ""},
        {orvek::gcry_mpi_format(6), "0x1", -22, ""},
    };
    for (const auto& r : rows) {
        num a(r.value);
        size_t len = 99;
        EXPECT_EQ(orvek::mpi_print(r.fmt, nullptr, 0, &len, a), r.ret) << r.value << " format " << r.fmt;
        u8 buf[64];
        size_t n = 99;
        EXPECT_EQ(orvek::mpi_print(r.fmt, buf, sizeof buf, &n, a), r.ret) << r.value;
        if (r.ret)
            continue;
        EXPECT_EQ(len, n) << "the null buffer gives the length";
        std::string got = libtest::hex(buf, n);
        EXPECT_EQ(got, r.bytes) << r.value << " format " << r.fmt;
        // An empty output cannot be made one byte too short, and n - 1 would wrap around.
        if (n) {
            u8 small[64];
            memset(small, 0xee, sizeof small);
            // One byte too few must give -7 (E2BIG).
            EXPECT_EQ(orvek::mpi_print(r.fmt, small, n - 1, nullptr, a), -7) << r.value;
            EXPECT_EQ(small[0], 0xee) << "nothing is written";
        }
    }
}

// ---- Refused allocations ----

// Runs op with the first k allocations let through, for k = 0, 1, ...
// until it runs without a refusal; ASan reports any use of a missing array
// and every number must still be freeable.
template <typename Op>
void under_refusals(Op op)
{
    // The allocator sets itself up on first use, which must not be refused.
    orvek::kfree(orvek::kmalloc(16, orvek::GFP_KERNEL));
    // Pass k refuses after k successes, so each allocation in op is in turn the first to fail. The
    // loop ends with the first pass that refuses nothing, and the assertion stops an op that would
    // never get there.
    for (int pass = 0;; ++pass) {
        fault::refused = 0;
        {
            fault::scope s(pass);
            op();
        }
        if (!fault::refused)
            break;
        ASSERT_LT(pass, 100000);
    }
}

TEST(MpiRefusals, NoOperationTouchesAMissingArray)
{
    std::mt19937 rng(31);
    std::string a = mpitest::random_literal_limbs(rng, 40, true);
    std::string b = mpitest::random_literal_limbs(rng, 20, false);
    std::string m = mpitest::random_literal_limbs(rng, 18, false);
    // Inversion and exponentiation allocate at every step: small operands
    // keep the number of refusal points down.
    std::string sa = mpitest::random_literal_limbs(rng, 3, false);
    // The extra digit makes the number odd, so it has no factor 2 in common with the other
    // operand.
    std::string sb = mpitest::random_literal_limbs(rng, 2, false) + "1";
    auto with3 = [&](auto f, bool small = false) {
        under_refusals([&] {
            // The operands are built under refusal as well, hence the null checks. w starts
            // without room, so the operation has to grow it.
            num x(small ? sa : a), y(small ? sb : b), w(orvek::mpi_alloc(0));
            if (!x.p || !y.p || !w.p)
                return;
            f(w.p, x.p, y.p);
            // The result now overwrites the first operand, then the second, where growing the
            // destination may replace an array that is still being read.
            f(x.p, x.p, y.p);
            f(y.p, x.p, y.p);
        });
    };
    with3([](mpi* w, mpi* u, mpi* v) { orvek::mpi_add(w, u, v); });
    with3([](mpi* w, mpi* u, mpi* v) { orvek::mpi_sub(w, u, v); });
    with3([](mpi* w, mpi* u, mpi* v) { orvek::mpi_mul(w, u, v); });
    // The quotient goes to w while the remainder replaces the dividend u.
    with3([](mpi* w, mpi* u, mpi* v) { orvek::mpi_tdiv_qr(w, u, u, v); });
    with3([](mpi* w, mpi* u, mpi* v) { orvek::mpi_fdiv_r(w, u, v); });
    with3([](mpi* w, mpi* u, mpi* v) { (void)orvek::mpi_sub_ui(w, u, 5); });
    with3([](mpi* w, mpi* u, mpi* v) { orvek::mpi_lshift(w, u, 77); });
    with3([](mpi* w, mpi* u, mpi* v) { orvek::mpi_invm(w, u, v); }, true);
    with3([&](mpi* w, mpi* u, mpi* v) {
        num mm(m);
        if (mm.p) {
            int err = orvek::mpi_powm(w, u, v, mm);
            EXPECT_TRUE(err == 0 || err == -12);
        }
    }, true);
    under_refusals([&] {
        num x(a);
        if (!x.p)
            return;
        orvek::mpi_set_highbit(x, 3000);
        orvek::mpi_fromstr(x, "123456789abcdef0123456789abcdef");
        mpi* c = orvek::mpi_copy(x);
        // mpi_free accepts null, so a refused copy needs no check here.
        orvek::mpi_free(c);
        mpi* s = orvek::mpi_set(nullptr, x);
        orvek::mpi_free(s);
        orvek::mpi_free(orvek::mpi_set_ui(nullptr, 3));
        orvek::mpi_free(orvek::mpi_scanval("abcdef"));
        unsigned n;
        orvek::kfree(orvek::mpi_get_buffer(x, &n, nullptr));
        size_t len;
        u8 out[256];
        orvek::mpi_print(orvek::MPI_PRINT_HEX, out, sizeof out, &len, x);
        const u8 raw[] = {0, 9, 1, 0xff};
        unsigned rl = 4;
        mpi* r = orvek::mpi_read_from_buffer(raw, &rl);
        // This import reports failure as an error pointer, not as null, so it must be told apart
        // before freeing.
        if (!orvek::IS_ERR(r))
            orvek::mpi_free(r);
        else
            EXPECT_EQ(orvek::PTR_ERR(r), -12);
    });
    under_refusals([&] {
        // A product over the threshold needs Karatsuba scratch.
        std::vector<orvek::u32> u(70, 0x12345678), v(33, 0x9abcdef0), p(103);
        orvek::mpi_limb_t top;
        // The product of 70 and 33 limbs takes 103, the size of p; the longer operand is passed
        // first.
        int err = orvek::mpihelp_mul(p.data(), u.data(), 70, v.data(), 33, &top);
        EXPECT_TRUE(err == 0 || err == -12);
    });
}

}  // namespace
