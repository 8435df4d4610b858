// The CCM templates: RFC 3610's packet vectors, random requests for every
// length-field size and tag size over random splits against AESCCM (ccm
// and rfc4309), the IV, length and tag-size tables, and the counter field
// the request leaves in the caller's IV.
#include "aead_support.h"

namespace {

using namespace aead_test;
using orvek::crypto_aead;

// The 16-byte CCM IV for a nonce: L' = 14 - nonce length, the nonce, then
// a counter field (random here: the request zeroes it).
std::vector<u8> ccm_iv(const std::vector<u8>& nonce, std::mt19937& rng)
{
    // Byte 0, the nonce and the counter field fill 16 bytes between them: a 13-byte nonce gives 1
    // and two counter bytes, a 7-byte nonce gives 7 and eight. The random fill would show up in
    // the result if a request used the caller's counter bytes as they stand.
    std::vector<u8> iv = cat({u8(14 - nonce.size())}, nonce);
    while (iv.size() < 16)
        iv.push_back(u8(rng()));
    return iv;
}

TEST(Ccm, Rfc3610PacketVectors)
{
    std::mt19937 rng(3610);
    crypto_aead* tfm = alloc("ccm(aes)");
    ASSERT_TRUE(tfm);
    EXPECT_STREQ(tfm->base.alg->driver_name, "ccm_base(ctr(aes-generic),cbcmac(aes-generic))");
    EXPECT_EQ(tfm->base.alg->priority, 100);
    EXPECT_EQ(orvek::crypto_aead_ivsize(tfm), 16u);
    struct packet {
        const char* nonce;
        const char* pt;
        const char* sealed;
    } packets[] = {
        {"00000003020100a0a1a2a3a4a5", "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e",
         "588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0"},
        {"00000004030201a0a1a2a3a4a5", "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "72c91a36e135f8cf291ca894085c87e3cc15c439c9e43a3ba091d56e10400916"},
        {"00000005040302a0a1a2a3a4a5", "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
         "51b1e5f44a197d1da46b0f8e2d282ae871e838bb64da8596574adaa76fbd9fb0c5"},
    };
    for (const packet& p : packets) {
        aead_case c{unhex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf"), ccm_iv(unhex(p.nonce), rng),
                    unhex("0001020304050607"), unhex(p.pt), 8, false, p.sealed};
        // CCM's MAC covers the plaintext, so the payload has to be decrypted before the tag can be
        // compared, and a refused tag finds the plaintext already in the buffer.
        check_aead_case(tfm, c, rng, on_bad_tag::plaintext_left, p.nonce);
    }
    orvek::crypto_free_aead(tfm);
}

TEST(Ccm, RandomRequestsOfEveryLengthFieldAndTagSizeMatchAesccm)
{
    std::mt19937 rng(38);
    crypto_aead* tfm = alloc("ccm(aes)");
    ASSERT_TRUE(tfm);
    std::vector<aead_case> cases;
    std::vector<std::string> req;
    for (int n = 0; n < 70; ++n) {
        // L from 2 to 8: nonces of 13 down to 7 bytes.
        std::vector<u8> nonce = random_bytes(rng, size_t(13 - n % 7));
        // The nonce size steps with n and the tag size with every seventh n, so the first 49 cases
        // meet all 49 pairs and the last 21 repeat tags 4, 6 and 8. For n = 10 the nonce has 13 -
        // 3 = 10 bytes and the tag 4 + 2 * 1 = 6.
        unsigned tag = 4 + 2 * unsigned((n / 7) % 7);
        aead_case c{random_bytes(rng, 16 + 8 * (n % 3)), ccm_iv(nonce, rng),
                    random_bytes(rng, n % 5 == 0 ? 0 : rng() % 301), random_bytes(rng, n % 9 == 0 ? 0 : rng() % 1001),
                    tag, bool(n % 2), ""};
        req.push_back("ccm " + hx(c.key) + " " + hx(nonce) + " " + hx(c.assoc) + " " + hx(c.pt) + " " +
                      std::to_string(tag));
        cases.push_back(std::move(c));
    }
    std::vector<std::string> ans = oracle(req);
    for (size_t n = 0; n < cases.size(); ++n) {
        cases[n].expect = ans[n];
        check_aead_case(tfm, cases[n], rng, on_bad_tag::plaintext_left, "case " + std::to_string(n));
    }
    orvek::crypto_free_aead(tfm);
}

TEST(Ccm, TheRequestZeroesTheCounterFieldOfTheCallersIv)
{
    std::mt19937 rng(0);
    crypto_aead* tfm = alloc("ccm(aes)");
    ASSERT_TRUE(tfm);
    std::vector<u8> key = random_bytes(rng, 16);
    ASSERT_EQ(orvek::crypto_aead_setkey(tfm, key.data(), 16), 0);
    // A 12-byte nonce puts 2 in byte 0 and leaves bytes 13 to 15 as the counter field, which is
    // why the comparisons below split at 13.
    std::vector<u8> iv = ccm_iv(random_bytes(rng, 12), rng);  // L = 3
    std::vector<u8> before = iv;
    sg_buffer buf(random_bytes(rng, 40), 64, rng);
    ASSERT_EQ(run_aead(tfm, true, buf.sg(), buf.sg(), 8, 32, iv.data()), 0);
    EXPECT_EQ(hx(std::vector<u8>(iv.begin(), iv.begin() + 13)), hx(std::vector<u8>(before.begin(), before.begin() + 13)))
        << "L' and the nonce are kept";
    EXPECT_NE(hx(std::vector<u8>(iv.begin() + 13, iv.end())), hx(std::vector<u8>(before.begin() + 13, before.end())));
    orvek::crypto_free_aead(tfm);
}

TEST(Ccm, TheIvLengthAndTagSizeTables)
{
    std::mt19937 rng(75);
    crypto_aead* tfm = alloc("ccm(aes)");
    ASSERT_TRUE(tfm);
    std::vector<u8> key = random_bytes(rng, 16);
    ASSERT_EQ(orvek::crypto_aead_setkey(tfm, key.data(), 16), 0);
    for (unsigned size = 0; size <= 17; ++size)
        EXPECT_EQ(orvek::crypto_aead_setauthsize(tfm, size), size >= 4 && size <= 16 && size % 2 == 0 ? 0 : -EINVAL)
            << size;
    ASSERT_EQ(orvek::crypto_aead_setauthsize(tfm, 16), 0);
    // Byte 0 of the IV is L' and must be 1 to 7.
    for (u8 lp : {u8(0), u8(8), u8(0xff)}) {
        std::vector<u8> iv(16, 0);
        iv[0] = lp;
        sg_buffer buf(std::vector<u8>(64, 0), 64, rng);
        EXPECT_EQ(run_aead(tfm, true, buf.sg(), buf.sg(), 0, 16, iv.data()), -EINVAL) << int(lp);
        iv[0] = lp;
        EXPECT_EQ(run_aead(tfm, false, buf.sg(), buf.sg(), 0, 32, iv.data()), -EINVAL) << int(lp);
    }
    // L = 2 holds a length up to 65535.
    for (unsigned len : {65535u, 65536u}) {
        // Byte 0 holds L - 1, so 1 selects a two-byte length field and 65536 = 2^16 is the first
        // payload that does not fit. The buffer has 16 bytes more than len, so both sizes have
        // room for the tag and only the length decides.
        std::vector<u8> iv(16, 0);
        iv[0] = 1;
        sg_buffer buf(std::vector<u8>(len + 16, 7), len + 16, rng, 3);
        EXPECT_EQ(run_aead(tfm, true, buf.sg(), buf.sg(), 0, len, iv.data()), len == 65535 ? 0 : -EOVERFLOW) << len;
    }
    // Associated data from 65280 bytes takes the 6-byte header; both sizes
    // against the reference.
    std::vector<std::string> req;
    std::vector<aead_case> cases;
    // 65280 is 0xff00: below it CCM writes the associated length in two bytes, from it on as ff fe
    // and four bytes. 65279 is therefore the last size with the short form.
    for (size_t alen : {65279u, 65280u}) {
        std::vector<u8> nonce = random_bytes(rng, 13);
        aead_case c{key, ccm_iv(nonce, rng), random_bytes(rng, alen), random_bytes(rng, 20), 16, true, ""};
        req.push_back("ccm " + hx(key) + " " + hx(nonce) + " " + hx(c.assoc) + " " + hx(c.pt) + " 16");
        cases.push_back(std::move(c));
    }
    std::vector<std::string> ans = oracle(req);
    for (size_t n = 0; n < cases.size(); ++n) {
        cases[n].expect = ans[n];
        check_aead_case(tfm, cases[n], rng, on_bad_tag::plaintext_left, std::to_string(cases[n].assoc.size()));
    }
    orvek::crypto_free_aead(tfm);
}

TEST(Ccm, CcmBaseRefusesACounterModeAndMacOnDifferentCiphers)
{
    crypto_aead* tfm = alloc("ccm_base(ctr(aes-generic),cbcmac(aes-generic))");
    ASSERT_TRUE(tfm);
    EXPECT_STREQ(tfm->base.alg->name, "ccm(aes)");
    orvek::crypto_free_aead(tfm);
    // A second 16-byte-block cipher under another name.
    orvek::crypto_alg other = aes_record_copy("aes-other", "aes-other-generic", 100);
    // other is a local record, so it has to be unregistered before the test returns, and after the
    // transform built on it has been freed.
    ASSERT_EQ(orvek::crypto_register_alg(&other), 0);
    // Both parts exist, since aes-other is registered and ccm(aes-other) is built from it just
    // below, so -ENOENT comes from the pairing of two ciphers.
    EXPECT_EQ(orvek::PTR_ERR(orvek::crypto_alloc_aead("ccm_base(ctr(aes),cbcmac(aes-other))", 0, 0)), -ENOENT);
    tfm = alloc("ccm(aes-other)");
    ASSERT_TRUE(tfm);
    EXPECT_STREQ(tfm->base.alg->driver_name, "ccm_base(ctr(aes-other-generic),cbcmac(aes-other-generic))");
    orvek::crypto_free_aead(tfm);
    orvek::crypto_unregister_alg(&other);
}

TEST(Rfc4309, RandomRequestsMatchAesccmWithTheSaltAndIvAsNonce)
{
    std::mt19937 rng(4309);
    crypto_aead* tfm = alloc("rfc4309(ccm(aes))");
    ASSERT_TRUE(tfm);
    EXPECT_STREQ(tfm->base.alg->driver_name, "rfc4309(ccm_base(ctr(aes-generic),cbcmac(aes-generic)))");
    EXPECT_EQ(orvek::crypto_aead_ivsize(tfm), 8u);
    check_ipsec_cases(tfm, "ccm", 3, 40, rng);
    // 19 bytes are a 16-byte AES key followed by the 3 salt bytes; with the 8-byte IV the salt
    // makes an 11-byte nonce. A key of 2 bytes cannot even hold the salt.
    u8 key[19] = {};
    EXPECT_EQ(orvek::crypto_aead_setkey(tfm, key, 2), -EINVAL);
    ASSERT_EQ(orvek::crypto_aead_setkey(tfm, key, 19), 0);
    for (unsigned size = 0; size <= 16; ++size)
        EXPECT_EQ(orvek::crypto_aead_setauthsize(tfm, size), size == 8 || size == 12 || size == 16 ? 0 : -EINVAL);
    // The loop above ended on an accepted size of 16, so with 24 bytes of associated data the
    // request needs 24 + 16 + 16 = 56 of the 64 bytes. Room is not the cause of the refusal.
    for (unsigned assoclen : {8u, 24u}) {
        u8 iv[8] = {};
        sg_buffer buf(std::vector<u8>(64, 1), 64, rng);
        EXPECT_EQ(run_aead(tfm, true, buf.sg(), buf.sg(), assoclen, 16, iv), -EINVAL) << assoclen;
    }
    orvek::crypto_free_aead(tfm);
}

}  // namespace
