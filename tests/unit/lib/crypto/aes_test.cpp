// The library AES: the FIPS 197 example vectors for the three key sizes in
// both directions and in place, random keys and blocks against AES-ECB of
// the cryptography package, and the key-length check.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <orvek/crypto/aes.h>

#include "aes_vectors.h"
#include "oracle.h"

namespace {

using orvek::aes_key_schedule;
using orvek::u8;

using crypto_test::unhex;

// The vectors cover 128, 192 and 256-bit keys with one shared plaintext. One schedule serves both
// directions, so each key is expanded once and then used for four calls.
TEST(LibAes, Fips197ExamplesInBothDirectionsAndInPlace)
{
    const std::vector<u8> plain = unhex(crypto_test::fips197_plain);
    for (const crypto_test::fips197_case& c : crypto_test::fips197) {
        std::vector<u8> key = unhex(c.key);
        aes_key_schedule ctx;
        // An assertion that stops the test, because the calls after it read a schedule that is
        // filled only when the expansion returns 0.
        ASSERT_EQ(orvek::aes_expandkey(&ctx, key.data(), unsigned(key.size())), 0);
        EXPECT_EQ(ctx.key_length, key.size());
        u8 out[16], back[16];
        orvek::aes_encrypt(&ctx, out, plain.data());
        EXPECT_EQ(crypto_test::hex(out, 16), c.cipher) << c.key;
        orvek::aes_decrypt(&ctx, back, out);
        EXPECT_EQ(crypto_test::hex(back, 16), crypto_test::hex(plain.data(), 16));
        // In place, from an odd address.
        u8 buf[17];
        // The 17 bytes leave room for a 16-byte block shifted by one. With source and destination
        // the same, storing output before the whole input block is read would corrupt the result.
        std::memcpy(buf + 1, plain.data(), 16);
        orvek::aes_encrypt(&ctx, buf + 1, buf + 1);
        EXPECT_EQ(crypto_test::hex(buf + 1, 16), c.cipher);
        orvek::aes_decrypt(&ctx, buf + 1, buf + 1);
        EXPECT_EQ(crypto_test::hex(buf + 1, 16), crypto_test::hex(plain.data(), 16));
    }
}

TEST(LibAes, Fips197Aes128KeyExpansionLastRoundKey)
{
    // FIPS 197 appendix A.1: key 2b7e1516..., w[40..43] = d014f9a8 c9ee2589 e13f0cc8 b6630ca6.
    std::vector<u8> key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
    aes_key_schedule ctx;
    ASSERT_EQ(orvek::aes_expandkey(&ctx, key.data(), 16), 0);
    u8 last[16];
    // A schedule word holds its four key bytes with the first one lowest, so w[40], published as
    // d014f9a8, is the number 0xa8f914d0 here. Shifting by 0, 8, 16 and 24 gives back the
    // published byte order. AES-128 has ten rounds, which puts the last round key at words 40 to
    // 43.
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b)
            last[4 * i + b] = u8(ctx.key_enc[40 + i] >> (8 * b));
    EXPECT_EQ(crypto_test::hex(last, 16), "d014f9a8c9ee2589e13f0cc8b6630ca6");
    // The inverse schedule starts with the last round key and ends with the first.
    for (int i = 0; i < 4; ++i) {
        // Just the two outer round keys can be compared word for word; the ones between them also
        // go through the inverse column mix in this form of the inverse cipher.
        EXPECT_EQ(ctx.key_dec[i], ctx.key_enc[40 + i]);
        EXPECT_EQ(ctx.key_dec[40 + i], ctx.key_enc[i]);
    }
}

TEST(LibAes, RandomKeysAndBlocksMatchTheReference)
{
    // The fixed seed gives the same jobs on each run, so the job number printed with a failure can
    // be reproduced.
    std::mt19937 rng(197);
    struct job {
        std::vector<u8> key, data;
    };
    std::vector<job> jobs;
    std::vector<std::string> requests;
    for (int n = 0; n < 60; ++n) {
        job j;
        // The key size cycles through 16, 24 and 32 bytes and the data through one to four blocks.
        // As 3 and 4 share no factor, the 60 jobs meet each of the 12 pairings five times.
        j.key.resize(16 + 8 * (n % 3));
        for (auto& c : j.key)
            c = u8(rng());
        j.data.resize(16 * (1 + n % 4));
        for (auto& c : j.data)
            c = u8(rng());
        requests.push_back("aes-enc " + crypto_test::hex(j.key.data(), j.key.size()) + " " +
                           crypto_test::hex(j.data.data(), j.data.size()));
        // The same random data is also taken as ciphertext, so decryption is checked on its own
        // and not as the undoing of the encryption. Job n owns answers 2n and 2n + 1.
        requests.push_back("aes-dec " + crypto_test::hex(j.key.data(), j.key.size()) + " " +
                           crypto_test::hex(j.data.data(), j.data.size()));
        jobs.push_back(std::move(j));
    }
    std::vector<std::string> answers = crypto_test::oracle(requests);
    for (size_t n = 0; n < jobs.size(); ++n) {
        aes_key_schedule ctx;
        ASSERT_EQ(orvek::aes_expandkey(&ctx, jobs[n].key.data(), unsigned(jobs[n].key.size())), 0);
        std::vector<u8> enc(jobs[n].data.size()), dec(jobs[n].data.size());
        // In ECB each block stands alone, so one schedule and a step of 16 bytes are enough.
        for (size_t at = 0; at < enc.size(); at += 16) {
            orvek::aes_encrypt(&ctx, enc.data() + at, jobs[n].data.data() + at);
            orvek::aes_decrypt(&ctx, dec.data() + at, jobs[n].data.data() + at);
        }
        EXPECT_EQ(crypto_test::hex(enc.data(), enc.size()), answers[2 * n]) << n;
        EXPECT_EQ(crypto_test::hex(dec.data(), dec.size()), answers[2 * n + 1]) << n;
    }
}

TEST(LibAes, KeyLengthsOtherThan16_24_32AreRefusedAndLeaveTheScheduleAlone)
{
    // The buffer is as long as the largest length tried, so even a call that read all 40 bytes
    // would stay inside it.
    u8 key[40] = {1, 2, 3};
    for (unsigned len : {0u, 15u, 17u, 20u, 23u, 25u, 31u, 33u, 40u}) {
        aes_key_schedule ctx;
        // The fill gives the schedule a known content, so a refused call that had already stored a
        // length or some key words shows up in the comparison.
        std::memset(&ctx, 0xa5, sizeof ctx);
        aes_key_schedule before = ctx;
        EXPECT_EQ(orvek::aes_expandkey(&ctx, key, len), -22 /* EINVAL */) << len;
        EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0) << len;
    }
}

}  // namespace
