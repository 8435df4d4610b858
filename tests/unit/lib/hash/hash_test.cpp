// CRCs against bitwise references, keyed hashes and base64 against published
// vectors, the generator and BCD.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/base64.h>
#include <orvek/crc.h>
#include <orvek/prandom.h>
#include <orvek/siphash.h>

#include "../test_support.h"

namespace {

// Bit-at-a-time CRC that takes the low bit first, so poly must be given bit-reversed. It inverts
// nothing before or after, as the callers supply the seed, and n == 0 returns crc unchanged.
uint32_t ref_crc_reflected(uint32_t crc, const uint8_t* p, size_t n, uint32_t poly)
{
    while (n--) {
        crc ^= *p++;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
    }
    return crc;
}

// The mirror image of the reflected form: each byte enters at the top and bits leave from the high
// end, so poly is in normal bit order. The cast before the shift keeps a byte of 0x80 or more from
// overflowing a signed int.
uint32_t ref_crc_normal(uint32_t crc, const uint8_t* p, size_t n, uint32_t poly)
{
    while (n--) {
        crc ^= uint32_t(*p++) << 24;
        for (int k = 0; k < 8; ++k)
            crc = (crc << 1) ^ ((crc & 0x80000000u) ? poly : 0);
    }
    return crc;
}

uint16_t ref_crc16(uint16_t crc, const uint8_t* p, size_t n)
{
    while (n--) {
        crc ^= *p++;
        for (int k = 0; k < 8; ++k)
            crc = uint16_t((crc >> 1) ^ ((crc & 1) ? 0xa001 : 0));
    }
    return crc;
}

// Nine characters with no terminator, so 9 is the full array size.
const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(Crc, CheckValues)
{
    // The 32-bit functions do no inversion themselves; the caller passes ~0u and inverts the
    // result to reach the usual check values. crc16 below starts at 0 and is compared as returned.
    EXPECT_EQ(~orvek::crc32_le(~0u, check, 9), 0xcbf43926u);
    EXPECT_EQ(~orvek::__crc32c_le(~0u, check, 9), 0xe3069283u);
    EXPECT_EQ(~orvek::crc32_be(~0u, check, 9), 0xfc891918u);
    EXPECT_EQ(orvek::crc16(0, check, 9), 0xbb3d);
    EXPECT_EQ(orvek::crc32_le(0x1234, check, 0), 0x1234u);
    // Entry 1 is byte 1 run through eight steps of the bitwise form: 1, 0xa001, 0xf001, 0xd801 and
    // so on to 0xc0c1.
    EXPECT_EQ(orvek::crc16_table[1], 0xc0c1);
}

TEST(Crc, MatchBitwiseReferenceOverRandomBuffers)
{
    std::mt19937 rng(42);
    std::vector<uint8_t> data(64 + 8);
    for (int round = 0; round < 8; ++round) {
        for (auto& b : data)
            b = uint8_t(rng());
        // A CRC must continue from an arbitrary earlier state, so the seed is random rather than
        // ~0u.
        uint32_t seed = rng();
        for (size_t off = 0; off < 8; ++off)
            for (size_t len = 0; len <= 64; ++len) {
                // An exact-size copy at each alignment: any overread is reported.
                std::vector<uint8_t> backing(len + 8);
                // The backing has 8 spare bytes and off is at most 7, so p + len stays inside it.
                uint8_t* p = backing.data() + off;
                std::memcpy(p, data.data(), len);
                auto exact = libtest::exact_copy(p, len);
                // The slack behind p would hide a read past the end, so the exact-size copy is
                // checked as well.
                const uint8_t* q = reinterpret_cast<const uint8_t*>(exact.get());
                ASSERT_EQ(orvek::crc32_le(seed, p, len), ref_crc_reflected(seed, p, len, 0xedb88320u));
                ASSERT_EQ(orvek::__crc32c_le(seed, p, len), ref_crc_reflected(seed, p, len, 0x82f63b78u));
                ASSERT_EQ(orvek::crc32_be(seed, p, len), ref_crc_normal(seed, p, len, 0x04c11db7u));
                ASSERT_EQ(orvek::crc16(uint16_t(seed), q, len), ref_crc16(uint16_t(seed), q, len));
                ASSERT_EQ(orvek::crc32_le(seed, q, len), ref_crc_reflected(seed, q, len, 0xedb88320u));
            }
    }
}

TEST(Crc, ShiftCombinesConcatenations)
{
    // Shifting by zero bytes must be the identity.
    EXPECT_EQ(orvek::crc32_le_shift(0xdeadbeef, 0), 0xdeadbeefu);
    const uint8_t* a = check;
    const uint8_t* b = check + 4;
    uint32_t whole = orvek::crc32_le(~0u, check, 9);
    uint32_t first = orvek::crc32_le(~0u, a, 4);
    // CRCs are linear over XOR. Shifting the CRC of "1234" past 5 bytes and XORing in the CRC of
    // "56789" gives that of the whole. The second part starts from 0, since the ~0u seed is
    // already carried by the first.
    EXPECT_EQ(orvek::crc32_le_shift(first, 5) ^ orvek::crc32_le(0, b, 5), whole);
    uint32_t wholec = orvek::__crc32c_le(~0u, check, 9);
    uint32_t firstc = orvek::__crc32c_le(~0u, a, 4);
    EXPECT_EQ(orvek::__crc32c_le_shift(firstc, 5) ^ orvek::__crc32c_le(0, b, 5), wholec);

    std::mt19937 rng(3);
    std::vector<uint8_t> zeros(200, 0);
    // The lengths mix whole words with odd remainders, and the largest must stay within the 200
    // zero bytes.
    for (size_t n : {1u, 3u, 4u, 7u, 64u, 199u}) {
        uint32_t c = rng();
        // A shift by n is defined as feeding n zero bytes, so the plain CRC serves as the
        // reference.
        EXPECT_EQ(orvek::crc32_le_shift(c, n), orvek::crc32_le(c, zeros.data(), n)) << n;
        EXPECT_EQ(orvek::__crc32c_le_shift(c, n), orvek::__crc32c_le(c, zeros.data(), n)) << n;
    }
}

// Builds the key from bytes 00 to 0f, which makes key[0] 0x0706050403020100 and key[1]
// 0x0f0e0d0c0b0a0908.
orvek::sip_key128 sip_test_key()
{
    uint8_t k[16];
    for (int i = 0; i < 16; ++i)
        k[i] = uint8_t(i);
    orvek::sip_key128 key;
    std::memcpy(&key.key[0], k, 8);  // the host is little-endian
    std::memcpy(&key.key[1], k + 8, 8);
    return key;
}

TEST(SipHash, ReferenceVectors)
{
    // Key 00..0f, message 00..len-1 (the reference implementation's vectors).
    const std::pair<size_t, uint64_t> vectors[] = {
        {0, 0x726fdb47dd0e0e31ull}, {1, 0x74f839c593dc67fdull}, {2, 0x0d6c8009d9a94f5aull},
        {3, 0x85676696d7fb7e2dull}, {15, 0xa129ca6149be45e5ull},
    };
    orvek::sip_key128 key = sip_test_key();
    uint8_t msg[64];
    for (int i = 0; i < 64; ++i)
        msg[i] = uint8_t(i);
    for (const auto& [len, expect] : vectors) {
        // Length 15 is one 8-byte word and 7 tail bytes. With an exact-size copy, loading a full
        // word for the tail would run past the buffer.
        auto exact = libtest::exact_copy(msg, len);
        EXPECT_EQ(orvek::__siphash_unaligned(exact.get(), len, &key), expect) << len;
    }
}

TEST(SipHash, WordFormsEqualTheByteForm)
{
    orvek::sip_key128 key = sip_test_key();
    // On a little-endian host these words lie in memory as bytes 00 to 1f, so both forms hash the
    // same message.
    uint64_t w[4] = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, 0x1716151413121110ull, 0x1f1e1d1c1b1a1918ull};
    uint8_t bytes[32];
    std::memcpy(bytes, w, 32);
    EXPECT_EQ(orvek::siphash_1u64(w[0], &key), orvek::__siphash_unaligned(bytes, 8, &key));
    EXPECT_EQ(orvek::siphash_2u64(w[0], w[1], &key), orvek::__siphash_unaligned(bytes, 16, &key));
    EXPECT_EQ(orvek::siphash_3u64(w[0], w[1], w[2], &key), orvek::__siphash_unaligned(bytes, 24, &key));
    EXPECT_EQ(orvek::siphash_4u64(w[0], w[1], w[2], w[3], &key), orvek::__siphash_unaligned(bytes, 32, &key));
    EXPECT_EQ(orvek::siphash_1u32(0x03020100u, &key), orvek::__siphash_unaligned(bytes, 4, &key));
    // Twelve bytes are one full 64-bit word and a 4-byte tail, so the three arguments must be
    // joined in the same order as the bytes.
    EXPECT_EQ(orvek::siphash_3u32(0x03020100u, 0x07060504u, 0x0b0a0908u, &key),
              orvek::__siphash_unaligned(bytes, 12, &key));
}

TEST(HalfSipHash, VectorsAndWordForms)
{
    // In little-endian order these two words are key bytes 00 to 07.
    orvek::halfsip_key64 key = {{0x03020100u, 0x07060504u}};
    uint8_t msg[16];
    for (int i = 0; i < 16; ++i)
        msg[i] = uint8_t(i);
    // The published vectors are for HalfSipHash-2-4; these are the same key and
    // messages under 1-3 rounds, from an independent implementation that
    // reproduces the published 2-4 vectors (0x5b9f35a9, 0xb85a4727, 0x03a662fa).
    const std::pair<size_t, uint32_t> vectors[] = {
        {0, 0x5814c896u}, {1, 0xe7e864cau}, {2, 0xbc4b0e30u}, {3, 0x01539939u},
        {4, 0x7e059ea6u}, {7, 0x9d38d9d6u}, {8, 0x577999b1u}, {15, 0xd0257b04u},
    };
    for (const auto& [len, expect] : vectors) {
        auto exact = libtest::exact_copy(msg, len);
        EXPECT_EQ(orvek::__hsiphash_unaligned(exact.get(), len, &key), expect) << len;
    }
    // Each 32-bit argument is the little-endian reading of the next four message bytes, starting
    // with 00 01 02 03.
    EXPECT_EQ(orvek::hsiphash_1u32(0x03020100u, &key), orvek::__hsiphash_unaligned(msg, 4, &key));
    EXPECT_EQ(orvek::hsiphash_2u32(0x03020100u, 0x07060504u, &key), orvek::__hsiphash_unaligned(msg, 8, &key));
    EXPECT_EQ(orvek::hsiphash_3u32(0x03020100u, 0x07060504u, 0x0b0a0908u, &key),
              orvek::__hsiphash_unaligned(msg, 12, &key));
    EXPECT_EQ(orvek::hsiphash_4u32(0x03020100u, 0x07060504u, 0x0b0a0908u, 0x0f0e0d0cu, &key),
              orvek::__hsiphash_unaligned(msg, 16, &key));
}

TEST(Prandom, Lfsr113Steps)
{
    // Each value is the lowest bit its component's mask keeps. The first step gives 0x80000, 0x20,
    // 0x800 and 0x100000, so the first output is their XOR, 0x180820.
    orvek::prandom_state s = {2, 8, 16, 128};
    orvek::prandom_state r = s;
    auto step = [](uint32_t v, int a, int b, uint32_t c, int d) { return ((v & c) << d) ^ (((v << a) ^ v) >> b); };
    for (int i = 0; i < 100; ++i) {
        r.s1 = step(r.s1, 6, 13, 0xfffffffeu, 18);
        r.s2 = step(r.s2, 2, 27, 0xfffffff8u, 2);
        r.s3 = step(r.s3, 13, 21, 0xfffffff0u, 7);
        r.s4 = step(r.s4, 3, 12, 0xffffff80u, 13);
        ASSERT_EQ(orvek::prandom_u32_state(&s), r.s1 ^ r.s2 ^ r.s3 ^ r.s4);
    }

    orvek::prandom_state a = {12345, 67890, 13579, 24680};
    // The copy replays the same sequence, so the words behind the byte output are known.
    orvek::prandom_state b = a;
    uint32_t w0 = orvek::prandom_u32_state(&b);
    uint32_t w1 = orvek::prandom_u32_state(&b);
    // Seven bytes exactly, so storing the second word whole would overrun the buffer.
    auto out = libtest::exact_copy("\0\0\0\0\0\0\0", 7);
    // Seven bytes use two outputs: the first in full, then the low three bytes of the second,
    // lowest first.
    orvek::prandom_bytes_state(&a, out.get(), 7);
    EXPECT_EQ(std::memcmp(out.get(), &w0, 4), 0);
    EXPECT_EQ(uint8_t(out[4]), uint8_t(w1));
    EXPECT_EQ(uint8_t(out[5]), uint8_t(w1 >> 8));
    EXPECT_EQ(uint8_t(out[6]), uint8_t(w1 >> 16));
}

TEST(Prandom, SeededStateNeverStalls)
{
    for (int i = 0; i < 50; ++i) {
        orvek::prandom_state s = {};
        // An s1 of 1 shows the stall: the mask clears it, and (64 ^ 1) >> 13 is 0, so the next
        // value is 0 and stays there.
        orvek::prandom_seed_full_state(&s);
        // The masks keep the bits that survive a step; a component of only
        // lower bits would become zero for good.
        EXPECT_NE(s.s1 & 0xfffffffeu, 0u);
        EXPECT_NE(s.s2 & 0xfffffff8u, 0u);
        EXPECT_NE(s.s3 & 0xfffffff0u, 0u);
        EXPECT_NE(s.s4 & 0xffffff80u, 0u);
    }
}

TEST(Base64, Rfc4648Vectors)
{
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : vectors) {
        // The extra byte keeps the vector non-empty for the empty string, so data() has an element
        // to point at.
        std::vector<char> enc(size_t(orvek::BASE64_CHARS(int(plain.size()))) + 1);
        int n = orvek::base64_encode(reinterpret_cast<const uint8_t*>(plain.data()), int(plain.size()), enc.data());
        // The returned count sets the string's length; nothing here relies on a terminator.
        EXPECT_EQ(std::string(enc.data(), size_t(n)), text);
        auto in = libtest::exact_copy(text.data(), text.size());
        std::vector<uint8_t> dec(text.size() + 1);
        n = orvek::base64_decode(in.get(), int(text.size()), dec.data());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(dec.data()), size_t(n)), plain);
    }
    char out[8];
    EXPECT_EQ(orvek::base64_encode(reinterpret_cast<const uint8_t*>("x"), 0, out), 0);
    EXPECT_EQ(orvek::base64_encode(reinterpret_cast<const uint8_t*>("x"), -1, out), 0);
}

TEST(Base64, MalformedText)
{
    uint8_t out[16];
    // Z is 011001 and h is 100001. The first eight bits make 'f', and the four left over are 0001.
    EXPECT_EQ(orvek::base64_decode("Zh", 2, out), -1);  // spare bits not zero
    EXPECT_EQ(orvek::base64_decode("Zh==", 4, out), 1);  // padding is not counted or placed
    EXPECT_EQ(orvek::base64_decode("Zm9v!A==", 8, out), -1);
    // The NUL lies inside the given length and must be rejected like other characters outside the
    // alphabet. A lookup by strchr would match the table's own terminator.
    EXPECT_EQ(orvek::base64_decode("Zm\0v", 4, out), -1);
    EXPECT_EQ(orvek::base64_decode("Z", 1, out), -1);
    // Padding is optional: g is 100000, so the four spare bits are zero and one byte results.
    EXPECT_EQ(orvek::base64_decode("Zg", 2, out), 1);
    EXPECT_EQ(orvek::base64_decode("=Zg=", 4, out), 2);  // "=" is six zero bits anywhere
}

TEST(Base64, TruncatedTextNeverOverreads)
{
    const std::string text = "Zm9vYmFyYmF6cXV4";
    for (size_t len = 0; len <= text.size(); ++len) {
        auto in = libtest::exact_copy(text.data(), len);
        std::vector<uint8_t> out(len);
        int n = orvek::base64_decode(in.get(), int(len), out.data());
        // Whole bytes in len six-bit characters: 6 characters hold 36 bits, so at most 4 bytes. A
        // cut that leaves non-zero spare bits, such as "Z" alone, returns -1 and also meets the
        // bound.
        EXPECT_LE(n, int(len * 3 / 4));
    }
}

TEST(Bcd, Conversions)
{
    // Each hex digit is one decimal digit: 5 * 10 + 9 = 59. The largest two-digit value is 0x99.
    EXPECT_EQ(orvek::_bcd2bin(0x59), 59u);
    EXPECT_EQ(orvek::_bin2bcd(59), 0x59);
    EXPECT_EQ(orvek::_bin2bcd(0), 0x00);
    EXPECT_EQ(orvek::_bcd2bin(0x99), 99u);
}

}  // namespace
