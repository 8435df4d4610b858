// The encrypt-then-MAC templates: the key blob's table, random requests of
// authenc(cbcmac(aes),ctr(aes)) and authencesn over the same pair against
// the oracle's CBC-MAC and AES-CTR, a refused tag that leaves the payload
// undecrypted, the sequence-number halves put back in place, and the null
// instance's record.
#include "aead_support.h"

#include <orvek/crypto/authenc.h>

namespace {

using namespace aead_test;
using orvek::crypto_aead;
using orvek::u16;
using orvek::u32;

// A blob: the attribute header in CPU order, enckeylen big-endian, keys.
std::vector<u8> blob(u16 len, u16 type, u32 enckeylen, const std::vector<u8>& authkey, const std::vector<u8>& enckey)
{
    // The length and type go in with memcpy in the host's byte order, while the loop fills bytes 4
    // to 7 with enckeylen high byte first, so 16 becomes 00 00 00 10. The hash key follows at byte
    // 8 and the cipher key comes last.
    std::vector<u8> b(8);
    std::memcpy(b.data(), &len, 2);
    std::memcpy(b.data() + 2, &type, 2);
    for (int i = 0; i < 4; ++i)
        b[4 + size_t(i)] = u8(enckeylen >> (24 - 8 * i));
    return cat(cat(b, authkey), enckey);
}

TEST(AuthencKeys, TheBlobTable)
{
    std::vector<u8> a20(20), e16(16);
    for (size_t i = 0; i < 20; ++i)
        a20[i] = u8(0x40 + i);
    for (size_t i = 0; i < 16; ++i)
        e16[i] = u8(0x80 + i);
    std::vector<u8> good = blob(8, 1, 16, a20, e16);
    ASSERT_EQ(good.size(), 44u);
    orvek::crypto_authenc_keys keys;
    ASSERT_EQ(orvek::crypto_authenc_extractkeys(&keys, good.data(), 44), 0);
    EXPECT_EQ(keys.authkeylen, 20u);
    // The pointers lead into the blob itself, so the blob has to outlive keys. The cipher key is
    // the last enckeylen bytes, from 44 - 16 = 28, and the hash key is what lies between it and
    // the header.
    EXPECT_EQ(keys.authkey, good.data() + 8);
    EXPECT_EQ(keys.enckeylen, 16u);
    EXPECT_EQ(keys.enckey, good.data() + 28);
    // len is kept apart from key.size() so that a row can announce fewer bytes than its vector
    // holds, as the rows with 6 and 3 do. The first row has 8 + 36 = 44 bytes but asks for a
    // 37-byte cipher key, one more than follows the header.
    struct row {
        const char* what;
        std::vector<u8> key;
        size_t len;
    } bad[] = {
        {"enckeylen past the end", blob(8, 1, 37, {}, std::vector<u8>(36)), 44},
        {"header length 12", blob(12, 1, 16, a20, e16), 44},
        {"header length 3", blob(3, 1, 16, a20, e16), 44},
        {"header length past the key", blob(8, 1, 0, {}, {}), 6},
        {"type 2", blob(8, 2, 16, a20, e16), 44},
        {"shorter than a header", good, 3},
    };
    for (const row& r : bad)
        EXPECT_EQ(orvek::crypto_authenc_extractkeys(&keys, r.key.data(), unsigned(r.len)), -EINVAL) << r.what;
    // All of it the hash key.
    std::vector<u8> only_auth = blob(8, 1, 0, a20, {});
    ASSERT_EQ(orvek::crypto_authenc_extractkeys(&keys, only_auth.data(), unsigned(only_auth.size())), 0);
    EXPECT_EQ(keys.authkeylen, 20u);
    EXPECT_EQ(keys.enckeylen, 0u);
}

struct etm_case {
    std::vector<u8> akey, ekey, iv, assoc, pt;
    unsigned authsize;
    bool in_place;
};

// The case as an AEAD case: the oracle gives ciphertext | full MAC.
aead_case as_aead(const etm_case& e, const std::string& answer)
{
    // The request carries no tag size, so the answer ends in the full 16-byte MAC and the resize
    // keeps only its leading authsize bytes. A 100-byte payload with a 4-byte tag goes from 116
    // bytes to 104. An authsize above 16 would be filled up with zeros.
    std::vector<u8> sealed = unhex(answer);
    sealed.resize(e.pt.size() + e.authsize);
    return {blob(8, 1, u32(e.ekey.size()), e.akey, e.ekey), e.iv, e.assoc, e.pt, e.authsize, e.in_place, hx(sealed)};
}

std::vector<etm_case> random_cases(std::mt19937& rng, int count, unsigned min_tag, unsigned min_assoc)
{
    // The hash key runs 16, 24, 32 and the cipher key 24, 32, 16, so the two differ in length in
    // every case and a wrong split of the blob shows. Tags run from min_tag to 16: with min_tag 4,
    // n = 14 gives 4 + 14 % 13 = 5. min_tag must stay below 17, or the modulus is zero.
    std::vector<etm_case> cases;
    for (int n = 0; n < count; ++n)
        cases.push_back({random_bytes(rng, 16 + 8 * (n % 3)), random_bytes(rng, 16 + 8 * ((n + 1) % 3)),
                         random_bytes(rng, 16), random_bytes(rng, min_assoc + rng() % 300),
                         random_bytes(rng, n % 6 == 0 ? 0 : rng() % 1001), min_tag + unsigned(n) % (17 - min_tag),
                         bool(n % 2)});
    return cases;
}

std::string request(const char* kind, const etm_case& e)
{
    return std::string(kind) + " " + hx(e.akey) + " " + hx(e.ekey) + " " + hx(e.iv) + " " + hx(e.assoc) + " " +
           hx(e.pt);
}

TEST(Authenc, RandomRequestsOfEveryTagSizeMatchTheReference)
{
    std::mt19937 rng(4303);
    crypto_aead* tfm = alloc("authenc(cbcmac(aes),ctr(aes))");
    ASSERT_TRUE(tfm);
    EXPECT_STREQ(tfm->base.alg->driver_name, "authenc(cbcmac(aes-generic),ctr(aes-generic))");
    EXPECT_EQ(tfm->base.alg->priority, 100 * 10 + 100);
    EXPECT_EQ(orvek::crypto_aead_ivsize(tfm), 16u);
    EXPECT_EQ(orvek::crypto_aead_maxauthsize(tfm), 16u);
    std::vector<etm_case> cases = random_cases(rng, 48, 1, 0);
    std::vector<std::string> req;
    for (const etm_case& e : cases)
        req.push_back(request("authenc", e));
    std::vector<std::string> ans = oracle(req);
    // The tag is computed over the ciphertext, so it can be checked before anything is decrypted;
    // that is why a refused tag is expected to leave the payload untouched.
    for (size_t n = 0; n < cases.size(); ++n)
        check_aead_case(tfm, as_aead(cases[n], ans[n]), rng, on_bad_tag::untouched, "case " + std::to_string(n));
    u8 key[8] = {};
    EXPECT_EQ(orvek::crypto_aead_setkey(tfm, key, 8), -EINVAL) << "a blob without keys";
    EXPECT_EQ(orvek::crypto_aead_setauthsize(tfm, 0), -EINVAL);
    EXPECT_EQ(orvek::crypto_aead_setauthsize(tfm, 17), -EINVAL);
    orvek::crypto_free_aead(tfm);
}

TEST(Authenc, TheNullInstance)
{
    std::mt19937 rng(1000);
    crypto_aead* tfm = alloc("authenc(digest_null,ecb(cipher_null))");
    ASSERT_TRUE(tfm);
    EXPECT_EQ(tfm->base.alg->priority, 1000);
    EXPECT_EQ(tfm->base.alg->block_size, 1u);
    EXPECT_EQ(orvek::crypto_aead_ivsize(tfm), 0u);
    EXPECT_EQ(orvek::crypto_aead_maxauthsize(tfm), 0u);
    // The header alone is a full key here, as both halves are zero bytes long. The request needs
    // no IV, hence the nullptr below, and no room for a tag, so 20 + 80 bytes fill the buffers
    // exactly.
    std::vector<u8> key = blob(8, 1, 0, {}, {});
    ASSERT_EQ(orvek::crypto_aead_setkey(tfm, key.data(), unsigned(key.size())), 0);
    std::vector<u8> data = random_bytes(rng, 100);
    sg_buffer src(data, 100, rng, 3), dst({}, 100, rng, 3);
    ASSERT_EQ(run_aead(tfm, true, src.sg(), dst.sg(), 20, 80, nullptr), 0);
    EXPECT_EQ(hx(dst.bytes(0, 100)), hx(data)) << "associated data copied, payload copied";
    orvek::crypto_free_aead(tfm);
}

TEST(Authencesn, RandomRequestsMatchTheReferenceAndTheHalvesArePutBack)
{
    std::mt19937 rng(4304);
    crypto_aead* tfm = alloc("authencesn(cbcmac(aes),ctr(aes))");
    ASSERT_TRUE(tfm);
    EXPECT_STREQ(tfm->base.alg->driver_name, "authencesn(cbcmac(aes-generic),ctr(aes-generic))");
    std::vector<etm_case> cases = random_cases(rng, 48, 4, 8);
    std::vector<std::string> req;
    for (const etm_case& e : cases)
        req.push_back(request("authencesn", e));
    std::vector<std::string> ans = oracle(req);
    for (size_t n = 0; n < cases.size(); ++n) {
        aead_case c = as_aead(cases[n], ans[n]);
        // Only requests in place are held to an untouched payload after a refused tag; with a
        // destination of its own the check runs with on_bad_tag::scratch.
        check_aead_case(tfm, c, rng, c.in_place ? on_bad_tag::untouched : on_bad_tag::scratch,
                        "case " + std::to_string(n));
        // The associated data reads as before, in the destination too.
        size_t alen = c.assoc.size(), total = alen + c.pt.size() + c.authsize;
        // The requests below use the key and tag size that check_aead_case has set on tfm. Each
        // gets a fresh copy of the IV, so nothing the encryption leaves in iv can reach the
        // decryption.
        std::vector<u8> iv = c.iv;
        sg_buffer src(cat(c.assoc, c.pt), total, rng, 4), dst({}, total, rng, 4);
        sg_buffer& out = c.in_place ? src : dst;
        ASSERT_EQ(run_aead(tfm, true, src.sg(), out.sg(), unsigned(alen), unsigned(c.pt.size()), iv.data()), 0);
        EXPECT_EQ(hx(out.bytes(0, alen)), hx(c.assoc)) << n;
        iv = c.iv;
        sg_buffer back({}, total, rng, 4);
        sg_buffer& plain = c.in_place ? out : back;
        ASSERT_EQ(run_aead(tfm, false, out.sg(), plain.sg(), unsigned(alen), unsigned(c.pt.size() + c.authsize),
                           iv.data()),
                  0);
        EXPECT_EQ(hx(plain.bytes(0, alen)), hx(c.assoc)) << n;
        EXPECT_EQ(hx(plain.bytes(alen, c.pt.size())), hx(c.pt)) << n;
    }
    orvek::crypto_free_aead(tfm);
}

TEST(Authencesn, ShortAssociatedDataAndSmallTagsAreRefused)
{
    std::mt19937 rng(7);
    crypto_aead* tfm = alloc("authencesn(cbcmac(aes),ctr(aes))");
    ASSERT_TRUE(tfm);
    std::vector<u8> key = blob(8, 1, 16, random_bytes(rng, 16), random_bytes(rng, 16));
    ASSERT_EQ(orvek::crypto_aead_setkey(tfm, key.data(), unsigned(key.size())), 0);
    // Size 16 comes last and is accepted, so the requests after the loop run with a 16-byte tag:
    // 20 bytes of payload are 36 when decrypting.
    for (unsigned size = 0; size <= 16; ++size)
        EXPECT_EQ(orvek::crypto_aead_setauthsize(tfm, size), size >= 4 ? 0 : -EINVAL) << size;
    u8 iv[16] = {};
    sg_buffer buf(std::vector<u8>(64, 3), 64, rng);
    // 7 + 20 + 16 = 43 bytes fit in the 64 of the buffer, so what is refused is the associated
    // data, one byte short of the 8 that are needed.
    EXPECT_EQ(run_aead(tfm, true, buf.sg(), buf.sg(), 7, 20, iv), -EINVAL);
    EXPECT_EQ(run_aead(tfm, false, buf.sg(), buf.sg(), 7, 36, iv), -EINVAL);
    orvek::crypto_free_aead(tfm);
    // With no digest there is no tag to make or check.
    tfm = alloc("authencesn(digest_null,ecb(cipher_null))");
    ASSERT_TRUE(tfm);
    EXPECT_EQ(orvek::crypto_aead_maxauthsize(tfm), 0u);
    std::vector<u8> none = blob(8, 1, 0, {}, {});
    ASSERT_EQ(orvek::crypto_aead_setkey(tfm, none.data(), unsigned(none.size())), 0);
    std::vector<u8> data = random_bytes(rng, 40);
    sg_buffer src(data, 40, rng, 2), dst({}, 40, rng, 2);
    ASSERT_EQ(run_aead(tfm, true, src.sg(), dst.sg(), 8, 32, nullptr), 0);
    EXPECT_EQ(hx(dst.bytes(0, 40)), hx(data));
    ASSERT_EQ(run_aead(tfm, false, dst.sg(), dst.sg(), 8, 32, nullptr), 0);
    EXPECT_EQ(hx(dst.bytes(0, 40)), hx(data));
    orvek::crypto_free_aead(tfm);
}

}  // namespace
