// ARC4 against the cryptography package, with the keystream carried across
// calls of every split; the SHA-1 block function, padded on the test side,
// against hashlib.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <orvek/crypto/arc4.h>
#include <orvek/crypto/sha1.h>

#include "oracle.h"

namespace {

using orvek::u32;
using orvek::u8;

// Each job is one keystream cut at random points. The pieces only join up to the reference output
// if the state carries the exact position from call to call.
TEST(Arc4, KeystreamMatchesTheReferenceAcrossSplitCalls)
{
    std::mt19937 rng(4);
    struct job {
        std::vector<u8> key, data;
    };
    std::vector<job> jobs;
    std::vector<std::string> requests;
    for (unsigned n = 0; n < 30; ++n) {
        job j;
        // The key lengths the reference takes: 40 to 256 bits.
        const size_t lengths[] = {5, 7, 8, 10, 16, 20, 24, 32};
        j.key.resize(lengths[n % 8]);
        for (auto& c : j.key)
            c = u8(rng());
        // The lengths run from 0 at n = 0 to 666 at n = 18, then start low again: n = 19 gives 703
        // % 700 = 3.
        j.data.resize(n * 37 % 700);
        for (auto& c : j.data)
            c = u8(rng());
        // Empty data is sent as "-", since its hex form would leave the request without a third
        // field.
        requests.push_back("arc4 " + crypto_test::hex(j.key.data(), j.key.size()) + " " +
                           (j.data.empty() ? "-" : crypto_test::hex(j.data.data(), j.data.size())));
        jobs.push_back(std::move(j));
    }
    std::vector<std::string> answers = crypto_test::oracle(requests);
    for (size_t n = 0; n < jobs.size(); ++n) {
        orvek::arc4_state st;
        EXPECT_EQ(orvek::arc4_setkey(&st, jobs[n].key.data(), unsigned(jobs[n].key.size())), 0);
        std::vector<u8> out(jobs[n].data.size());
        size_t at = 0;
        while (at < out.size()) {
            // The range includes 0, so empty calls occur in mid-stream too; such a draw leaves the
            // position where it is and the loop draws again.
            size_t len = std::uniform_int_distribution<size_t>(0, out.size() - at)(rng);
            orvek::arc4_crypt(&st, out.data() + at, jobs[n].data.data() + at, unsigned(len));
            at += len;
        }
        EXPECT_EQ(crypto_test::hex(out.data(), out.size()), answers[n]) << n;
        // Both indexes select among 256 state entries, so they must have been reduced again by the
        // end of each call.
        EXPECT_LT(st.x, 256u);
        EXPECT_LT(st.y, 256u);
    }
}

TEST(Arc4, Rfc6229FirstKeystreamBytesOfA40BitKey)
{
    const u8 key[5] = {0x01, 0x02, 0x03, 0x04, 0x05};
    orvek::arc4_state st;
    orvek::arc4_setkey(&st, key, 5);
    // ARC4 steps its first index before using it. A start at 1 means that the state stores the
    // index already stepped for the next byte.
    EXPECT_EQ(st.x, 1u);
    EXPECT_EQ(st.y, 0u);
    u8 zero[16] = {}, out[16];
    orvek::arc4_crypt(&st, out, zero, 0);
    EXPECT_EQ(st.x, 1u) << "a length of 0 changes nothing";
    // Encrypting zeros yields the bare keystream, which is the form the expected bytes are in.
    orvek::arc4_crypt(&st, out, zero, 16);
    EXPECT_EQ(crypto_test::hex(out, 16), "b2396305f03dc027ccc3524a0a1118a8");
}

// SHA-1 of data through sha1_transform, with the padding and length made here.
std::string sha1_of(const std::vector<u8>& data)
{
    std::vector<u8> msg = data;
    msg.push_back(0x80);
    // The zeros stop 8 bytes short of a block end to leave room for the length. With 55 data bytes
    // the 0x80 already reaches 56 and one block is enough; with 56 the message grows to 120 before
    // the length and takes two.
    while (msg.size() % 64 != 56)
        msg.push_back(0);
    // The count is in bits and covers the data alone, not the padding, and it goes in with the
    // high byte first.
    unsigned long long bits = 8ull * data.size();
    for (int i = 7; i >= 0; --i)
        msg.push_back(u8(bits >> (8 * i)));
    u32 digest[orvek::SHA1_DIGEST_WORDS];
    u32 ws[orvek::SHA1_WORKSPACE_WORDS];
    orvek::sha1_init(digest);
    // The digest carries over from block to block, while the workspace is scratch that the caller
    // supplies.
    for (size_t at = 0; at < msg.size(); at += 64)
        orvek::sha1_transform(digest, msg.data() + at, ws);
    u8 out[20];
    // SHA-1 writes its words with the high byte first, hence the shifts of 24, 16, 8 and 0.
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 4; ++b)
            out[4 * i + b] = u8(digest[i] >> (24 - 8 * b));
    return crypto_test::hex(out, 20);
}

TEST(Sha1, TransformWithTestSidePaddingMatchesHashlib)
{
    std::mt19937 rng(180);
    std::vector<std::vector<u8>> inputs;
    std::vector<std::string> requests;
    // The lengths sit on both sides of each padding step: 55 and 119 are the longest inputs that
    // fit one and two blocks, 56 and 120 the shortest that need one more.
    for (size_t len : {0u, 1u, 3u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
        std::vector<u8> d(len);
        for (auto& c : d)
            c = u8(rng());
        requests.push_back("sha1 " + (d.empty() ? std::string("-") : crypto_test::hex(d.data(), d.size())));
        inputs.push_back(std::move(d));
    }
    std::vector<std::string> answers = crypto_test::oracle(requests);
    for (size_t n = 0; n < inputs.size(); ++n)
        EXPECT_EQ(sha1_of(inputs[n]), answers[n]) << inputs[n].size();
    const char* abc = "abc";
    // The end pointer leaves out the terminating zero of the string literal.
    EXPECT_EQ(sha1_of(std::vector<u8>(abc, abc + 3)), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1, InitialValues)
{
    // Checked apart from the digests, so that a wrong starting word is told from a fault in the
    // block function.
    u32 d[5];
    orvek::sha1_init(d);
    EXPECT_EQ(d[0], 0x67452301u);
    EXPECT_EQ(d[1], 0xefcdab89u);
    EXPECT_EQ(d[2], 0x98badcfeu);
    EXPECT_EQ(d[3], 0x10325476u);
    EXPECT_EQ(d[4], 0xc3d2e1f0u);
}

}  // namespace
