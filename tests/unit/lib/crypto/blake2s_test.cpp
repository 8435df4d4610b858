// BLAKE2s: digests of every length over random inputs of 0 to 300 bytes,
// fed in random pieces, keyed and unkeyed, against hashlib; the published
// example; the rule that a full last block stays buffered.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <orvek/crypto/blake2s.h>

#include "oracle.h"

namespace {

using orvek::blake2s_hash_state;
using orvek::u8;

// The state BLAKE2s defines for a digest of outlen bytes with a key of
// keylen bytes (the key block is then the first block of input).
void b2s_init(blake2s_hash_state* s, unsigned outlen, const u8* key, unsigned keylen)
{
    // Clearing everything puts the byte counter and the buffered length at zero. It is needed
    // before each digest, as the final call leaves no usable state behind.
    std::memset(s, 0, sizeof *s);
    for (int i = 0; i < 8; ++i)
        s->h[i] = orvek::BLAKE2S_IV[i];
    // The first state word takes in the digest length in its low byte and the key length in the
    // next; the two upper ones stand for fanout 1 and depth 1. A 32-byte digest with a 16-byte key
    // gives 0x01011020.
    s->h[0] ^= 0x01010000u ^ (keylen << 8) ^ outlen;
    s->outlen = outlen;
    // The key, at most 32 bytes, is padded with zeros to a full block. Without a key no block may
    // be fed, since even a block of zeros would change the digest. This also keeps a null key
    // pointer from being read.
    if (keylen) {
        u8 block[orvek::BLAKE2S_BLOCK_SIZE] = {};
        std::memcpy(block, key, keylen);
        orvek::blake2s_update(s, block, sizeof block);
    }
}

std::string digest(const std::vector<u8>& data, unsigned outlen, const std::vector<u8>& key, std::mt19937& rng)
{
    blake2s_hash_state s;
    b2s_init(&s, outlen, key.data(), unsigned(key.size()));
    size_t at = 0;
    while (at < data.size()) {
        // Pieces may be empty and may end anywhere in a block, so buffering, topping up and
        // whole-block runs are all mixed.
        size_t n = std::uniform_int_distribution<size_t>(0, data.size() - at)(rng);
        orvek::blake2s_update(&s, data.data() + at, n);
        at += n;
    }
    u8 out[32];
    orvek::blake2s_final(&s, out);
    // Looks at each byte of the structure, so chaining words, buffer and counters must all be zero
    // after the final call.
    for (unsigned i = 0; i < sizeof s; ++i)
        EXPECT_EQ(reinterpret_cast<const u8*>(&s)[i], 0) << "the state is wiped";
    // Shorter digests fill only the front of the 32-byte buffer, so just outlen bytes are turned
    // into text.
    return crypto_test::hex(out, outlen);
}

TEST(Blake2s, EveryDigestLengthOverRandomInputsMatchesHashlib)
{
    std::mt19937 rng(41123);
    struct job {
        std::vector<u8> data, key;
        unsigned outlen;
    };
    std::vector<job> jobs;
    std::vector<std::string> requests;
    for (unsigned outlen = 1; outlen <= 32; ++outlen) {
        for (int round = 0; round < 6; ++round) {
            job j;
            j.outlen = outlen;
            // Round 0 is the empty message. Being an even round it is also unkeyed, so the final
            // call has to compress a block that received no input at all.
            size_t len = round == 0 ? 0 : std::uniform_int_distribution<size_t>(0, 300)(rng);
            if (round == 1)
                len = 64 * (1 + outlen % 4);  // whole blocks: the last stays buffered
            j.data.resize(len);
            for (u8& b : j.data)
                b = u8(rng());
            // Odd rounds are keyed, which includes the whole-block round: there the key block and
            // the data together still end exactly on a block boundary.
            if (round % 2) {
                j.key.resize(std::uniform_int_distribution<size_t>(1, 32)(rng));
                for (u8& b : j.key)
                    b = u8(rng());
            }
            requests.push_back("blake2s " + std::to_string(outlen) + " " +
                               (j.key.empty() ? "-" : crypto_test::hex(j.key.data(), j.key.size())) + " " +
                               (j.data.empty() ? "-" : crypto_test::hex(j.data.data(), j.data.size())));
            jobs.push_back(std::move(j));
        }
    }
    std::vector<std::string> expected = crypto_test::oracle(requests);
    // The splitting draws from the same generator after all inputs are made, so it cannot alter
    // the requests already sent.
    for (size_t i = 0; i < jobs.size(); ++i)
        EXPECT_EQ(digest(jobs[i].data, jobs[i].outlen, jobs[i].key, rng), expected[i]) << requests[i];
}

TEST(Blake2s, PublishedExampleAbc)
{
    blake2s_hash_state s;
    b2s_init(&s, 32, nullptr, 0);
    orvek::blake2s_update(&s, reinterpret_cast<const u8*>("abc"), 3);
    u8 out[32];
    orvek::blake2s_final(&s, out);
    EXPECT_EQ(crypto_test::hex(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

TEST(Blake2s, AFullBlockStaysBufferedUntilFinal)
{
    u8 data[64];
    for (unsigned i = 0; i < 64; ++i)
        data[i] = u8(i * 7);
    blake2s_hash_state one, two;
    b2s_init(&one, 32, nullptr, 0);
    b2s_init(&two, 32, nullptr, 0);
    orvek::blake2s_update(&one, data, 64);
    EXPECT_EQ(one.buflen, 64u);
    EXPECT_EQ(one.t[0], 0u) << "nothing compressed yet";
    // The second state is still fresh here and serves as the record of the starting chaining
    // words.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(one.h[i], two.h[i]);
    orvek::blake2s_update(&two, data, 32);
    orvek::blake2s_update(&two, data + 32, 32);
    // An empty update on a full buffer must not push the block out, because the last block has to
    // be compressed with the final flag set.
    orvek::blake2s_update(&two, data, 0);
    u8 a[32], b[32];
    orvek::blake2s_final(&one, a);
    orvek::blake2s_final(&two, b);
    EXPECT_EQ(std::memcmp(a, b, 32), 0);
}

TEST(Blake2s, CounterCarriesIntoItsHighWord)
{
    blake2s_hash_state s;
    b2s_init(&s, 32, nullptr, 0);
    // This is 2^32 - 64. The first of the two blocks takes the low word to 0 and carries 1 into
    // the high word; the second leaves 0x40.
    s.t[0] = 0xffffffc0;
    u8 blocks[128] = {};
    orvek::blake2s_compress(&s, blocks, 2, 64);
    EXPECT_EQ(s.t[0], 0x40u);
    EXPECT_EQ(s.t[1], 1u);
}

}  // namespace
