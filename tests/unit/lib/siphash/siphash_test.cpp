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

}  // namespace
