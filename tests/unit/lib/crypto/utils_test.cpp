// The constant-time comparison and the buffer XOR: every length around the
// word and 16-byte paths, at every offset, against byte-wise references.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include <orvek/crypto/utils.h>

namespace {

using orvek::u8;

TEST(CryptoMemneq, EqualRangesGiveZeroAndAnySingleBitDifferenceIsSeen)
{
    std::mt19937 rng(16);
    for (size_t size : {0u, 1u, 3u, 4u, 5u, 7u, 15u, 16u, 17u, 31u, 32u, 33u, 64u}) {
        for (size_t offset = 0; offset < 4; ++offset) {
            std::vector<u8> a(size + 8), b(size + 8);
            for (auto& c : a)
                c = u8(rng());
            // b has to be copied before a is shifted: both moves then start from the same bytes at
            // offset, and pa and pb end up equal. The eight spare bytes leave room for the shifts,
            // and memmove is needed because source and target overlap.
            b = a;
            // The two ranges at different misalignments.
            std::memmove(b.data() + 3, b.data() + offset, size);
            std::memmove(a.data() + offset + 1, a.data() + offset, size);
            const u8* pa = a.data() + offset + 1;
            u8* pb = b.data() + 3;
            EXPECT_EQ(orvek::__crypto_memneq(pa, pb, size), 0u) << size;
            for (size_t bit = 0; bit < size * 8; ++bit) {
                pb[bit / 8] ^= u8(1u << (bit % 8));
                EXPECT_NE(orvek::__crypto_memneq(pa, pb, size), 0u) << size << " bit " << bit;
                EXPECT_TRUE(orvek::crypto_memneq(pa, pb, size));
                // Flipping the bit back restores equality, so each round tests one differing bit
                // alone.
                pb[bit / 8] ^= u8(1u << (bit % 8));
            }
        }
    }
}

TEST(CryptoMemneq, SixteenByteRangesDifferingInTheLastBit)
{
    u8 a[16] = {}, b[16] = {};
    // Only the last byte differs, so comparing 15 bytes or none must report equality.
    b[15] = 1;
    EXPECT_NE(orvek::__crypto_memneq(a, b, 16), 0u);
    EXPECT_EQ(orvek::__crypto_memneq(a, b, 15), 0u);
    EXPECT_EQ(orvek::__crypto_memneq(a, b, 0), 0u);
}

TEST(CryptoXor, EveryLengthAtOddAddressesGivesTheBytewiseXor)
{
    std::mt19937 rng(23);
    for (unsigned len = 0; len <= 40; ++len) {
        for (unsigned off = 0; off < 4; ++off) {
            // The target starts at most 4 bytes in, which leaves at least one guard byte before it
            // and five after it.
            std::vector<u8> s1(len + 9), s2(len + 9), dst(len + 9, 0x5a);
            for (auto& c : s1)
                c = u8(rng());
            for (auto& c : s2)
                c = u8(rng());
            u8* d = dst.data() + 1 + off;
            const u8* a = s1.data() + off;
            // This source stays at offset 3 while the other moves from 0 to 3, so the two are
            // aligned alike only in the last round.
            const u8* b = s2.data() + 3;
            orvek::__crypto_xor(d, a, b, len);
            for (unsigned i = 0; i < len; ++i)
                ASSERT_EQ(d[i], u8(a[i] ^ b[i])) << len << " " << off << " " << i;
            // Nothing outside the range is written.
            for (u8* p = dst.data(); p < d; ++p)
                EXPECT_EQ(*p, 0x5a);
            for (u8* p = d + len; p < dst.data() + dst.size(); ++p)
                EXPECT_EQ(*p, 0x5a);
        }
    }
}

TEST(CryptoXor, InPlaceIntoTheFirstSource)
{
    for (unsigned len : {1u, 2u, 3u, 5u, 7u, 16u, 19u}) {
        u8 buf[24], key[24], want[24];
        for (unsigned i = 0; i < 24; ++i) {
            buf[i] = u8(i * 7 + 1);
            key[i] = u8(0xa0 + i);
            want[i] = u8(buf[i] ^ key[i]);
        }
        // The key starts one byte further on than the data, so the two are aligned differently.
        orvek::__crypto_xor(buf + 1, buf + 1, key + 2, len);
        // buf has been overwritten, so its old byte is recovered as want ^ key. For i = 0, 0xa9 ^
        // 0xa1 gives back 8, and 8 ^ 0xa2 = 0xaa is expected.
        for (unsigned i = 0; i < len; ++i)
            EXPECT_EQ(buf[1 + i], u8(want[1 + i] ^ key[1 + i] ^ key[2 + i])) << len;
    }
}

}  // namespace
