// The GCM templates: the published GCM test cases with their hash
// keys and GHASH values, random requests of every accepted tag size over
// random splits against AESGCM (gcm, rfc4106, and rfc4543 as GMAC), the
// tag-size and associated-length tables, and how names resolve.
#include "aead_support.h"

#include <orvek/crypto/aes.h>
#include <orvek/crypto/api.h>

namespace {

using namespace aead_test;
using orvek::crypto_aead;

// Non-null fields are hex strings. ct leaves the tag out, so the test joins ct and tag to get the
// whole expected output.
struct spec_case {
    const char* key;
    const char* iv;
    const char* assoc;
    const char* pt;
    const char* ct;
    const char* tag;
    const char* h;
    const char* ghash;  // GHASH(H, A, C), or null
};

const char* const tc3_pt =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
const char* const tc3_ct =
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985";

// The test of the rebuilt template picks row 2 by index, so a row put in front of it changes what
// that test runs. The last row has 20 bytes of associated data and 60 of payload, neither a
// multiple of 16, which is what makes the padding matter.
const spec_case spec_cases[] = {
    {"00000000000000000000000000000000", "000000000000000000000000", "", "", "", "58e2fccefa7e3061367f1d57a4e7455a",
     "66e94bd4ef8a2c3b884cfa59ca342b2e", "00000000000000000000000000000000"},
    {"00000000000000000000000000000000", "000000000000000000000000", "", "00000000000000000000000000000000",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf", "66e94bd4ef8a2c3b884cfa59ca342b2e",
     "f38cbb1ad69223dcc3457ae5b6b0f885"},
    {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "", tc3_pt, tc3_ct,
     "4d5c2af327cd64a62cf35abd2ba6fab4", "b83b533708bf535d0aa6e52980d53b78", "7f1b32b81b820d02614f8895ac1d4eac"},
    {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47", "b83b533708bf535d0aa6e52980d53b78", nullptr},
};

// Rounds up to whole 16-byte blocks with zero bytes, as GHASH takes its input: 20 bytes become (20
// + 15) / 16 * 16 = 32, 60 become 64, and a length of 0 or 16 stays as it is.
std::vector<u8> padded(std::vector<u8> v)
{
    v.resize((v.size() + 15) / 16 * 16, 0);
    return v;
}

TEST(Gcm, ThePublishedTestCasesWithTheirHashKeysAndGhashValues)
{
    std::mt19937 rng(38);
    crypto_aead* tfm = alloc("gcm(aes)");
    ASSERT_TRUE(tfm);
    // A bare block cipher and a bare hash, keyed apart from the template, let the loop rebuild
    // each tag by hand, so the check does not rest on the template alone.
    orvek::crypto_tfm* aes = orvek::crypto_alloc_cipher("aes", 0, 0);
    orvek::crypto_shash* ghash = orvek::crypto_alloc_shash("ghash", 0, 0);
    for (const spec_case& c : spec_cases) {
        aead_case a{unhex(c.key), unhex(c.iv), unhex(c.assoc), unhex(c.pt), 16, false,
                    std::string(c.ct) + c.tag};
        check_aead_case(tfm, a, rng, on_bad_tag::plaintext_left, c.tag);
        // H = E(K, 0) and the tag is E(K, J0) XOR GHASH(H, A, C).
        u8 zero[16] = {}, h[16], ej0[16];
        orvek::crypto_cipher_setkey(aes, a.key.data(), 16);
        orvek::crypto_cipher_encrypt_one(aes, h, zero);
        EXPECT_EQ(hex(h, 16), c.h);
        std::vector<u8> j0 = cat(a.iv, {0, 0, 0, 1});
        orvek::crypto_cipher_encrypt_one(aes, ej0, j0.data());
        std::vector<u8> in = cat(padded(a.assoc), padded(unhex(c.ct)));
        // The closing block holds both bit lengths as 64-bit big-endian numbers, associated data
        // first. In the last row 20 bytes give 160, ending in a0, and 60 bytes give 480, ending in
        // 01 e0. The payload length stands for the ciphertext's, as counter mode keeps the size.
        for (unsigned bits : {unsigned(a.assoc.size() * 8), unsigned(a.pt.size() * 8)})
            in.insert(in.end(), {0, 0, 0, 0, u8(bits >> 24), u8(bits >> 16), u8(bits >> 8), u8(bits)});
        orvek::crypto_shash_setkey(ghash, h, 16);
        std::vector<u8> g = shash_digest(ghash, in);
        if (c.ghash) {
            EXPECT_EQ(hx(g), c.ghash);
        }
        for (int i = 0; i < 16; ++i)
            g[size_t(i)] ^= ej0[i];
        EXPECT_EQ(hx(g), c.tag);
    }
    orvek::crypto_free_shash(ghash);
    orvek::crypto_free_tfm(aes);
    orvek::crypto_free_aead(tfm);
}

TEST(Gcm, RandomRequestsOfEveryTagSizeMatchAesgcm)
{
    std::mt19937 rng(4106);
    crypto_aead* tfm = alloc("gcm(aes)");
    ASSERT_TRUE(tfm);
    const unsigned tags[] = {4, 8, 12, 13, 14, 15, 16};
    std::vector<aead_case> cases;
    std::vector<std::string> req;
    // The index picks the shape and rng only the contents and lengths. Case 4 has a 24-byte key, a
    // 14-byte tag and runs out of place; cases 0 and 35 have neither associated data nor payload.
    // Since 3 and 7 share no factor, each key size meets each tag size within 21 cases.
    for (int n = 0; n < 70; ++n) {
        aead_case c{random_bytes(rng, 16 + 8 * (n % 3)), random_bytes(rng, 12),
                    random_bytes(rng, n % 5 == 0 ? 0 : rng() % 301), random_bytes(rng, n % 7 == 0 ? 0 : rng() % 1001),
                    tags[n % 7], bool(n % 2), ""};
        req.push_back("gcm " + hx(c.key) + " " + hx(c.iv) + " " + hx(c.assoc) + " " + hx(c.pt) + " " +
                      std::to_string(c.authsize));
        cases.push_back(std::move(c));
    }
    std::vector<std::string> ans = oracle(req);
    for (size_t n = 0; n < cases.size(); ++n) {
        cases[n].expect = ans[n];
        check_aead_case(tfm, cases[n], rng, on_bad_tag::plaintext_left, "case " + std::to_string(n));
    }
    orvek::crypto_free_aead(tfm);
}

TEST(Gcm, TagSizesOutsideTheListAreRefused)
{
    crypto_aead* tfm = alloc("gcm(aes)");
    ASSERT_TRUE(tfm);
    for (unsigned size = 0; size <= 17; ++size) {
        bool ok = size == 4 || size == 8 || (size >= 12 && size <= 16);
        EXPECT_EQ(orvek::crypto_aead_setauthsize(tfm, size), ok ? 0 : -EINVAL) << size;
    }
    orvek::crypto_free_aead(tfm);
}

TEST(Gcm, NamesPrioritiesAndARebuildOnAFasterAes)
{
    crypto_aead* tfm = alloc("gcm(aes)");
    ASSERT_TRUE(tfm);
    EXPECT_STREQ(tfm->base.alg->name, "gcm(aes)");
    EXPECT_STREQ(tfm->base.alg->driver_name, "gcm_base(ctr(aes-generic),ghash-generic)");
    EXPECT_EQ(tfm->base.alg->priority, 100);
    EXPECT_EQ(orvek::crypto_aead_ivsize(tfm), 12u);
    EXPECT_EQ(orvek::crypto_aead_maxauthsize(tfm), 16u);
    EXPECT_EQ(tfm->base.alg->block_size, 1u);
    orvek::crypto_free_aead(tfm);

    // An "aes" of priority 300 takes over: gcm(aes) is built again on it.
    orvek::crypto_alg faster = aes_record_copy("aes", "aes-test", 300);
    ASSERT_EQ(orvek::crypto_register_alg(&faster), 0);
    tfm = alloc("gcm(aes)");
    ASSERT_TRUE(tfm);
    EXPECT_STREQ(tfm->base.alg->driver_name, "gcm_base(ctr(aes-test),ghash-generic)");
    EXPECT_EQ(tfm->base.alg->priority, (300 + 100) / 2);
    std::mt19937 rng(300);
    // A name alone would not show that the new instance encrypts correctly, so published row 2
    // runs through it, this time in place.
    aead_case c{unhex(spec_cases[2].key), unhex(spec_cases[2].iv), {}, unhex(tc3_pt), 16, true,
                std::string(tc3_ct) + spec_cases[2].tag};
    check_aead_case(tfm, c, rng, on_bad_tag::plaintext_left, "on aes-test");
    orvek::crypto_free_aead(tfm);
    // Comes after the transform built on the record is freed and before the local record goes out
    // of scope. The lookup that follows must get aes-generic again, not the instance made on
    // aes-test.
    orvek::crypto_unregister_alg(&faster);
    tfm = alloc("gcm(aes)");
    ASSERT_TRUE(tfm);
    EXPECT_STREQ(tfm->base.alg->driver_name, "gcm_base(ctr(aes-generic),ghash-generic)");
    orvek::crypto_free_aead(tfm);
}

TEST(Gcm, GcmBaseNamesItsChildren)
{
    crypto_aead* tfm = alloc("gcm_base(ctr(aes-generic),ghash-generic)");
    ASSERT_TRUE(tfm);
    EXPECT_STREQ(tfm->base.alg->name, "gcm(aes)");
    orvek::crypto_free_aead(tfm);
    // The hash must be GHASH and the cipher a counter mode.
    EXPECT_TRUE(orvek::IS_ERR(orvek::crypto_alloc_aead("gcm_base(ctr(aes),cbcmac(aes))", 0, 0)));
    // Each of the two lookups has one wrong child and one right one. Above, cbcmac(aes) is not
    // GHASH; here the RFC 3686 form builds its counter block from its own nonce and an 8-byte IV,
    // so GCM could not hand it a whole counter block.
    EXPECT_TRUE(orvek::IS_ERR(orvek::crypto_alloc_aead("gcm_base(rfc3686(ctr(aes)),ghash)", 0, 0)));
}

// The RFC 4106 request: associated data (an ESP header of 8 or 12 bytes,
// then the 8-byte IV), the payload, the tag.
TEST(Rfc4106, RandomRequestsMatchAesgcmWithTheSaltAndIvAsNonce)
{
    std::mt19937 rng(4106);
    crypto_aead* tfm = alloc("rfc4106(gcm(aes))");
    ASSERT_TRUE(tfm);
    EXPECT_STREQ(tfm->base.alg->driver_name, "rfc4106(gcm_base(ctr(aes-generic),ghash-generic))");
    EXPECT_EQ(orvek::crypto_aead_ivsize(tfm), 8u);
    check_ipsec_cases(tfm, "gcm", 4, 40, rng);
    orvek::crypto_free_aead(tfm);
}

// The RFC 4543 request authenticates associated data and payload alike
// and encrypts nothing.
TEST(Rfc4543, GmacOverEverythingMatchesAesgcmAndOutOfPlaceCopies)
{
    std::mt19937 rng(4543);
    crypto_aead* tfm = alloc("rfc4543(gcm(aes))");
    ASSERT_TRUE(tfm);
    EXPECT_STREQ(tfm->base.alg->driver_name, "rfc4543(gcm_base(ctr(aes-generic),ghash-generic))");
    std::vector<aead_case> cases;
    std::vector<std::string> req;
    for (int n = 0; n < 30; ++n) {
        std::vector<u8> key = random_bytes(rng, 20 + 8 * (n % 3));
        std::vector<u8> iv = random_bytes(rng, 8);
        // The header size follows n % 2 and the in-place flag n % 4, so four cases in a row cover
        // all four pairings. With the IV the associated data comes to 16 or 20 bytes, the two
        // lengths the template takes.
        aead_case c{key, iv, cat(random_bytes(rng, n % 2 ? 8 : 12), iv), random_bytes(rng, rng() % 600), 16,
                    n % 4 < 2, ""};
        std::vector<u8> nonce = cat(std::vector<u8>(key.end() - 4, key.end()), iv);
        std::vector<u8> aes_key(key.begin(), key.end() - 4);
        // The reference gets associated data and payload joined as its associated data and a dash
        // for the plaintext, so its answer is the tag by itself.
        req.push_back("gcm " + hx(aes_key) + " " + hx(nonce) + " " + hx(cat(c.assoc, c.pt)) + " - 16");
        cases.push_back(std::move(c));
    }
    std::vector<std::string> ans = oracle(req);
    for (size_t n = 0; n < cases.size(); ++n) {
        // The payload travels in clear, so the expected output is the plaintext followed by the
        // tag. hx writes an empty payload as a dash, which must not end up in front of the tag.
        cases[n].expect = hx(cases[n].pt) == "-" ? ans[n] : hx(cases[n].pt) + ans[n];
        check_aead_case(tfm, cases[n], rng, on_bad_tag::plaintext_left, "case " + std::to_string(n));
    }
    // Out of place, the whole associated data reaches the destination.
    aead_case& c = cases[2];
    ASSERT_FALSE(c.in_place);
    std::vector<u8> iv = c.iv;
    sg_buffer src(cat(c.assoc, c.pt), c.assoc.size() + c.pt.size() + 16, rng, 3);
    // The destination starts without any of the data, so associated data found in it afterwards
    // was put there by the encryption. Both lists have 16 bytes to spare for the tag.
    sg_buffer dst({}, c.assoc.size() + c.pt.size() + 16, rng, 3);
    ASSERT_EQ(orvek::crypto_aead_setkey(tfm, c.key.data(), unsigned(c.key.size())), 0);
    ASSERT_EQ(run_aead(tfm, true, src.sg(), dst.sg(), unsigned(c.assoc.size()), unsigned(c.pt.size()), iv.data()), 0);
    EXPECT_EQ(hx(dst.bytes(0, c.assoc.size())), hx(c.assoc));
    for (unsigned size : {4u, 8u, 12u})
        EXPECT_EQ(orvek::crypto_aead_setauthsize(tfm, size), -EINVAL);
    orvek::crypto_free_aead(tfm);
}

TEST(GcmIpsecForms, AssociatedLengthsOtherThan16And20AndShortKeysAreRefused)
{
    std::mt19937 rng(20);
    for (const char* name : {"rfc4106(gcm(aes))", "rfc4543(gcm(aes))"}) {
        crypto_aead* tfm = alloc(name);
        ASSERT_TRUE(tfm);
        u8 key[20] = {};
        EXPECT_EQ(orvek::crypto_aead_setkey(tfm, key, 3), -EINVAL) << name;
        ASSERT_EQ(orvek::crypto_aead_setkey(tfm, key, 20), 0);
        for (unsigned assoclen : {0u, 8u, 12u, 24u}) {
            u8 iv[8] = {};
            // 64 bytes cover the longest request, 24 + 16 + 16 = 56, and a good key is set by now,
            // so -EINVAL here comes from the associated length. 8 and 12 are header sizes with the
            // IV left out.
            sg_buffer buf(std::vector<u8>(64, 1), 64, rng);
            EXPECT_EQ(run_aead(tfm, true, buf.sg(), buf.sg(), assoclen, 16, iv), -EINVAL) << name << assoclen;
            EXPECT_EQ(run_aead(tfm, false, buf.sg(), buf.sg(), assoclen, 32, iv), -EINVAL) << name << assoclen;
        }
        orvek::crypto_free_aead(tfm);
    }
    crypto_aead* tfm = alloc("rfc4106(gcm(aes))");
    for (unsigned size = 0; size <= 16; ++size)
        EXPECT_EQ(orvek::crypto_aead_setauthsize(tfm, size), size == 8 || size == 12 || size == 16 ? 0 : -EINVAL);
    orvek::crypto_free_aead(tfm);
}

TEST(Gcm, RequestsBeforeAKeyAreRefused)
{
    crypto_aead* tfm = alloc("gcm(aes)");
    ASSERT_TRUE(tfm);
    std::mt19937 rng(126);
    u8 iv[12] = {};
    sg_buffer buf(std::vector<u8>(48, 0), 48, rng);
    EXPECT_EQ(run_aead(tfm, true, buf.sg(), buf.sg(), 0, 16, iv), -ENOKEY);
    u8 key[20] = {};
    // 20 bytes suit the IPsec forms, where 4 are salt, but plain gcm(aes) passes the whole key to
    // AES. The refused key leaves the transform keyless, as the next request shows.
    EXPECT_EQ(orvek::crypto_aead_setkey(tfm, key, 20), -EINVAL) << "an AES key of 20 bytes";
    EXPECT_EQ(run_aead(tfm, true, buf.sg(), buf.sg(), 0, 16, iv), -ENOKEY);
    orvek::crypto_free_aead(tfm);
}

}  // namespace
