// The ChaCha20 block function: the RFC 8439 block and keystream examples
// (the block written at every alignment), random keys, nonces and counters
// against the cryptography package, the 32-bit counter wrap, and HChaCha's
// published example.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <orvek/byteorder.h>
#include <orvek/crypto/chacha.h>

#include "oracle.h"

namespace {

using orvek::u32;
using orvek::u8;

// Lays out the state of RFC 8439: constants in words 0 to 3, the 32-byte key in 4 to 11, the block
// counter in 12 and the 12-byte nonce in 13 to 15. Key and nonce are read as little-endian words
// from byte pointers that need no alignment.
void setup(u32* state, const u8* key, u32 counter, const u8* nonce)
{
    orvek::chacha_init_consts(state);
    for (int i = 0; i < 8; ++i)
        state[4 + i] = orvek::get_unaligned_le32(key + 4 * i);
    state[12] = counter;
    for (int i = 0; i < 3; ++i)
        state[13 + i] = orvek::get_unaligned_le32(nonce + 4 * i);
}

using crypto_test::unhex;

TEST(Chacha20, Rfc8439BlockFunctionExample)
{
    u8 key[32];
    for (int i = 0; i < 32; ++i)
        key[i] = u8(i);
    const u8 nonce[12] = {0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0};
    u32 state[16];
    setup(state, key, 1, nonce);
    u8 out[64];
    orvek::chacha_block_generic(state, out, 20);
    EXPECT_EQ(crypto_test::hex(out, 64),
              "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
              "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
    // The call itself advances the counter, so a caller gets the next block by calling again with
    // the same state.
    EXPECT_EQ(state[12], 2u);
}

TEST(Chacha20, Rfc8439KeystreamOfTheSunscreenExample)
{
    u8 key[32];
    for (int i = 0; i < 32; ++i)
        key[i] = u8(i);
    const u8 nonce[12] = {0, 0, 0, 0, 0, 0, 0, 0x4a, 0, 0, 0, 0};
    u32 state[16];
    setup(state, key, 1, nonce);
    u8 ks[128];
    orvek::chacha_block_generic(state, ks, 20);
    // No new setup between the calls: the first block uses counter 1, this one 2, which leaves 3
    // for the check at the end.
    orvek::chacha_block_generic(state, ks + 64, 20);
    // The first bytes of the published ciphertext XORed with
    // "Ladies and Gentlemen of the class of '99: If I could offer you o".
    const char* plain = "Ladies and Gentlemen of the class of '99: If I could offer you o";
    std::vector<u8> cipher = unhex("6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
                                   "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8");
    // The cipher is a plain XOR, so keystream and text together must give the published bytes. The
    // text is 64 characters long and so covers just the first of the two blocks.
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(u8(ks[i] ^ u8(plain[i])), cipher[size_t(i)]) << i;
    EXPECT_EQ(state[12], 3u);
}

TEST(Chacha20, RandomKeysNoncesAndCountersMatchTheReference)
{
    std::mt19937 rng(8439);
    struct job {
        u8 key[32], nonce[12];
        u32 counter;
        unsigned blocks;
    };
    std::vector<job> jobs(40);
    std::vector<std::string> requests;
    for (size_t n = 0; n < jobs.size(); ++n) {
        job& j = jobs[n];
        for (u8& b : j.key)
            b = u8(rng());
        for (u8& b : j.nonce)
            b = u8(rng());
        // The first four jobs start at 0xffffffff down to 0xfffffffc, right below the wrap. Job 0
        // then has room for one block and job 3 for four.
        j.counter = n < 4 ? 0xffffffffu - u32(n) : u32(rng());
        j.blocks = 1 + rng() % 4;
        // The reference's counter runs on into the nonce past 2^32; ours
        // wraps, so a request stops at the wrap.
        if (static_cast<unsigned long long>(j.counter) + j.blocks > 0x100000000ull)
            j.blocks = unsigned(0x100000000ull - j.counter);
        // The counter and the block count go out in decimal, the key and nonce in hex. The whole
        // request is printed on a mismatch, so a failing case can be repeated alone.
        requests.push_back("chacha20 " + crypto_test::hex(j.key, 32) + " " + crypto_test::hex(j.nonce, 12) + " " +
                           std::to_string(j.counter) + " " + std::to_string(j.blocks));
    }
    std::vector<std::string> expected = crypto_test::oracle(requests);
    for (size_t n = 0; n < jobs.size(); ++n) {
        u32 state[16];
        setup(state, jobs[n].key, jobs[n].counter, jobs[n].nonce);
        std::vector<u8> ks(64 * jobs[n].blocks);
        // The state is set up once per job, so a counter that failed to advance would repeat the
        // first block and miss the reference from the second one on.
        for (unsigned b = 0; b < jobs[n].blocks; ++b)
            orvek::chacha_block_generic(state, ks.data() + 64 * b, 20);
        EXPECT_EQ(crypto_test::hex(ks.data(), ks.size()), expected[n]) << requests[n];
    }
}

TEST(Chacha20, TheBlockIsTheSameAtEveryAlignmentOfTheOutput)
{
    u8 key[32];
    for (int i = 0; i < 32; ++i)
        key[i] = u8(i);
    const u8 nonce[12] = {0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0};
    const std::string rfc8439 = "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                                "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e";
    // Aligning the buffer to 8 makes the offset equal to the real misalignment. The 8 spare bytes
    // leave guard bytes around the block: at offset 0 all 8 lie after it, at offset 7 there are 7
    // before and 1 after.
    alignas(8) u8 buf[64 + 8];
    for (unsigned offset = 0; offset < 8; ++offset) {
        u32 state[16];
        // Set up again for each offset, because the previous call moved the counter on and the
        // next output would be the block for counter 2.
        setup(state, key, 1, nonce);
        // Refilled each time, as the block written at the previous offset covers bytes that are
        // guards at this one.
        std::memset(buf, 0xa5, sizeof buf);
        orvek::chacha_block_generic(state, buf + offset, 20);
        EXPECT_EQ(crypto_test::hex(buf + offset, 64), rfc8439) << offset;
        for (unsigned i = 0; i < offset; ++i)
            EXPECT_EQ(buf[i], 0xa5) << "before the block, offset " << offset;
        for (unsigned i = offset + 64; i < sizeof buf; ++i)
            EXPECT_EQ(buf[i], 0xa5) << "after the block, offset " << offset;
    }
}

TEST(Chacha20, CounterWrapsWithoutTouchingTheNonce)
{
    u32 state[16] = {};
    orvek::chacha_init_consts(state);
    // The last counter value. A carry into the next word would turn the 0x1234 there into 0x1235.
    state[12] = 0xffffffff;
    state[13] = 0x1234;
    u8 out[64];
    orvek::chacha_block_generic(state, out, 20);
    EXPECT_EQ(state[12], 0u);
    EXPECT_EQ(state[13], 0x1234u);
}

TEST(Chacha20, TwelveRoundsDifferFromTwenty)
{
    // Both states start out equal, so the round count is the only thing that can make the outputs
    // differ. The test shows that the argument is honoured; it does not check the twelve-round
    // output against a reference.
    u32 a[16] = {}, b[16] = {};
    orvek::chacha_init_consts(a);
    orvek::chacha_init_consts(b);
    u8 x[64], y[64];
    orvek::chacha_block_generic(a, x, 20);
    orvek::chacha_block_generic(b, y, 12);
    EXPECT_NE(std::memcmp(x, y, 64), 0);
}

TEST(HChacha20, PublishedSubkeyExample)
{
    // The HChaCha20 example of the XChaCha draft: key 00..1f, nonce
    // 000000090000004a0000000031415927.
    u8 key[32];
    for (int i = 0; i < 32; ++i)
        key[i] = u8(i);
    const u8 nonce[16] = {0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0, 0x31, 0x41, 0x59, 0x27};
    u32 state[16];
    orvek::chacha_init_consts(state);
    for (int i = 0; i < 8; ++i)
        state[4 + i] = orvek::get_unaligned_le32(key + 4 * i);
    // The nonce is 16 bytes here and fills words 12 to 15, leaving no separate counter. That is
    // why the state is built by hand and not with setup().
    for (int i = 0; i < 4; ++i)
        state[12 + i] = orvek::get_unaligned_le32(nonce + 4 * i);
    u32 before[16];
    // Kept for the last check: unlike the block function, which advances word 12, this call must
    // leave its input state as it was.
    std::memcpy(before, state, sizeof before);
    u32 out[8];
    orvek::hchacha_block_generic(state, out, 20);
    u8 bytes[32];
    // The result comes back as eight words, and the published subkey is a byte string, so they are
    // stored in little-endian order before the comparison.
    for (int i = 0; i < 8; ++i)
        orvek::put_unaligned_le32(out[i], bytes + 4 * i);
    EXPECT_EQ(crypto_test::hex(bytes, 32), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
    EXPECT_EQ(std::memcmp(before, state, sizeof before), 0);
}

}  // namespace
