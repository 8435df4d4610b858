// SipHash-2-4 against the reference test vectors (key 00..0f, message
// 00..len-1), which the pointer hash relies on.
#include <cstdint>

#include <gtest/gtest.h>

#include <orvek/siphash.h>

namespace {

orvek::sip_key128 reference_key()
{
    orvek::sip_key128 key;
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i)
        bytes[i] = (unsigned char)i;
    key.key[0] = key.key[1] = 0;
    for (int i = 0; i < 8; ++i) {
        key.key[0] |= uint64_t(bytes[i]) << (8 * i);
        key.key[1] |= uint64_t(bytes[8 + i]) << (8 * i);
    }
    return key;
}

TEST(Siphash, ReferenceVectors)
{
    const orvek::sip_key128 key = reference_key();
    unsigned char msg[64];
    for (int i = 0; i < 64; ++i)
        msg[i] = (unsigned char)i;
    EXPECT_EQ(orvek::__siphash_unaligned(msg, 0, &key), 0x726fdb47dd0e0e31ull);
    EXPECT_EQ(orvek::__siphash_unaligned(msg, 1, &key), 0x74f839c593dc67fdull);
    EXPECT_EQ(orvek::__siphash_unaligned(msg, 8, &key), 0x93f5f5799a932462ull);
    EXPECT_EQ(orvek::__siphash_unaligned(msg, 15, &key), 0xa129ca6149be45e5ull);
    // The 32-bit shortcut hashes the word's little-endian bytes.
    EXPECT_EQ(orvek::siphash_1u32(0x03020100u, &key), orvek::__siphash_unaligned(msg, 4, &key));
}

// Each fixed-word form hashes its words' little-endian encodings, end to end:
// the same value as the byte form over those bytes, for words whose every
// byte differs (so that a swapped, dropped or misplaced byte shows).
TEST(Siphash, FixedWordFormsHashTheWordsLittleEndianBytes)
{
    const orvek::sip_key128 key = reference_key();
    const uint64_t w[4] = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, 0x1716151413121110ull,
                           0x1f1e1d1c1b1a1918ull};
    unsigned char msg[32];
    for (int i = 0; i < 32; ++i)
        msg[i] = (unsigned char)i;
    EXPECT_EQ(orvek::siphash_1u64(w[0], &key), orvek::__siphash_unaligned(msg, 8, &key));
    EXPECT_EQ(orvek::siphash_1u64(w[0], &key), 0x93f5f5799a932462ull);
    EXPECT_EQ(orvek::siphash_2u64(w[0], w[1], &key), orvek::__siphash_unaligned(msg, 16, &key));
    EXPECT_EQ(orvek::siphash_3u64(w[0], w[1], w[2], &key), orvek::__siphash_unaligned(msg, 24, &key));
    EXPECT_EQ(orvek::siphash_4u64(w[0], w[1], w[2], w[3], &key), orvek::__siphash_unaligned(msg, 32, &key));
    EXPECT_EQ(orvek::siphash_1u32(0x03020100u, &key), orvek::__siphash_unaligned(msg, 4, &key));
    EXPECT_EQ(orvek::siphash_3u32(0x03020100u, 0x07060504u, 0x0b0a0908u, &key),
              orvek::__siphash_unaligned(msg, 12, &key));
    // Other words give other values.
    EXPECT_NE(orvek::siphash_3u32(0x03020100u, 0x07060504u, 0x0b0a0909u, &key),
              orvek::__siphash_unaligned(msg, 12, &key));
}

}  // namespace
