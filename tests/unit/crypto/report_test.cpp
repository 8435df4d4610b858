// The report records each front end writes for an algorithm: one netlink
// attribute of the kind's type number whose payload is the fixed-layout
// record, text NUL-padded, numbers in host order; and -EMSGSIZE when the
// message has no room.
#include "crypto_support.h"

#include <orvek/crypto/acompress.h>
#include <orvek/crypto/aead.h>
#include <orvek/crypto/ahash.h>
#include <orvek/crypto/report.h>
#include <orvek/crypto/rng.h>
#include <orvek/nlattr.h>
#include <orvek/skbuff.h>

namespace {

using orvek::u8;
using orvek::u32;

// One decoded report. When err is non-zero no attribute was read, so type stays -1 and payload
// stays empty; asserting the payload size before indexing it then stops the test.
struct report {
    int err;
    int type;
    std::vector<u8> payload;
};

// The report into a message with room bytes of tailroom left.
report report_of(orvek::crypto_alg* alg, unsigned room = 512)
{
    orvek::sk_buff* skb = orvek::alloc_skb(room, orvek::GFP_KERNEL);
    // alloc_skb may leave more tailroom than was asked for. The surplus is taken up front so that
    // exactly room bytes remain, which makes the too-small case exact: with room 100, a 140-byte
    // record plus its attribute header can't fit.
    const unsigned used = unsigned(orvek::skb_tailroom(skb)) - room;
    orvek::skb_put(skb, used);
    report r{alg->type->report(skb, alg), -1, {}};
    if (!r.err) {
        auto* nla = reinterpret_cast<orvek::nlattr*>(skb->data + used);
        r.type = orvek::nla_type(nla);
        auto* p = static_cast<u8*>(orvek::nla_data(nla));
        // The payload is copied because p points into the buffer that kfree_skb releases below.
        r.payload.assign(p, p + orvek::nla_len(nla));
        // Whatever the report added beyond the surplus must be one whole attribute, header and
        // alignment padding included; a second attribute or a stray byte would make the lengths
        // differ.
        EXPECT_EQ(skb->len - used, unsigned(orvek::nla_total_size(orvek::nla_len(nla))));
    }
    orvek::kfree_skb(skb);
    return r;
}

std::string text(const std::vector<u8>& p, size_t at)
{
    // Takes the full 64-byte field, NULs included, so at + 64 must not exceed the payload size;
    // callers assert that size first. After the first NUL no other character may follow.
    std::string s(reinterpret_cast<const char*>(p.data() + at), 64);
    EXPECT_EQ(s.find_first_not_of('\0', s.find('\0')), std::string::npos) << "NUL-padded";
    // Going through c_str cuts the string at its first NUL. Returning s itself would give 64
    // characters, which would not equal a short literal such as "aead".
    return s.c_str();
}

u32 word(const std::vector<u8>& p, size_t at)
{
    u32 v;
    std::memcpy(&v, p.data() + at, 4);
    return v;
}

// Looks a registered algorithm up by name and reports it.
report report_named(const char* name)
{
    orvek::crypto_alg* alg = orvek::crypto_alg_mod_lookup(name, 0, 0);
    EXPECT_FALSE(orvek::IS_ERR(alg)) << name;
    if (orvek::IS_ERR(alg))
        return {-1, -1, {}};
    report r = report_of(alg);
    // The lookup's reference is dropped only after the report has been copied out, so the
    // algorithm stays held while its type's report callback reads it.
    orvek::crypto_mod_put(alg);
    return r;
}

// These callbacks fill the records' function pointers. The test sets no key and starts no
// operation, so none of its checks depend on what they return.
int aead_setkey(orvek::crypto_aead*, const u8*, unsigned) { return 0; }
int aead_op(orvek::aead_request*) { return 0; }
int hash_op(orvek::ahash_request*) { return 0; }
int rng_generate(orvek::crypto_rng*, const u8*, unsigned, u8*, unsigned) { return 0; }
int rng_seed(orvek::crypto_rng*, const u8*, unsigned) { return 0; }
int acomp_op(orvek::acomp_req*) { return 0; }
void* scomp_alloc(orvek::crypto_scomp*) { return nullptr; }
void scomp_free(orvek::crypto_scomp*, void*) {}
int scomp_op(orvek::crypto_scomp*, const u8*, unsigned, u8*, unsigned*, void*) { return 0; }

TEST(Report, EveryKindWritesItsRecord)
{
    // Built-in algorithms of three kinds.
    report sk = report_named("ecb(cipher_null)");
    EXPECT_EQ(sk.err, 0);
    EXPECT_EQ(sk.type, orvek::CRYPTOCFGA_REPORT_BLKCIPHER);
    // The size follows from the layout: two 64-byte texts and four 32-bit words, 64 + 64 + 4 * 4 =
    // 144. ASSERT stops the test here, since the reads below don't check bounds.
    ASSERT_EQ(sk.payload.size(), 144u);
    EXPECT_EQ(text(sk.payload, 0), "skcipher");
    EXPECT_EQ(text(sk.payload, 64), "<none>");
    EXPECT_EQ(word(sk.payload, 128), 1u);  // blocksize
    EXPECT_EQ(word(sk.payload, 132), 0u);
    EXPECT_EQ(word(sk.payload, 136), 0u);
    EXPECT_EQ(word(sk.payload, 140), 0u);

    report sh = report_named("digest_null");
    // Both hash front ends use this one attribute type; the text at offset 0, "shash" here and
    // "ahash" below, tells them apart.
    EXPECT_EQ(sh.type, orvek::CRYPTOCFGA_REPORT_HASH);
    ASSERT_EQ(sh.payload.size(), 72u);
    EXPECT_EQ(text(sh.payload, 0), "shash");
    EXPECT_EQ(word(sh.payload, 64), 1u);
    EXPECT_EQ(word(sh.payload, 68), 0u);

    report ak = report_named("rsa");
    EXPECT_EQ(ak.type, orvek::CRYPTOCFGA_REPORT_AKCIPHER);
    ASSERT_EQ(ak.payload.size(), 64u);
    EXPECT_EQ(text(ak.payload, 0), "akcipher");

    // Test records of the other kinds.
    orvek::aead_alg aead{};
    aead.setkey = aead_setkey;
    aead.encrypt = aead_op;
    aead.decrypt = aead_op;
    aead.ivsize = 12;
    aead.maxauthsize = 16;
    aead.base.block_size = 1;
    std::strcpy(aead.base.name, "report-aead");
    std::strcpy(aead.base.driver_name, "report-aead-test");
    ASSERT_EQ(orvek::crypto_register_aead(&aead), 0);
    report ae = report_of(&aead.base);
    EXPECT_EQ(ae.type, orvek::CRYPTOCFGA_REPORT_AEAD);
    ASSERT_EQ(ae.payload.size(), 140u);
    EXPECT_EQ(text(ae.payload, 0), "aead");
    EXPECT_EQ(text(ae.payload, 64), "<none>");
    EXPECT_EQ(word(ae.payload, 128), 1u);
    EXPECT_EQ(word(ae.payload, 132), 16u);  // maxauthsize before ivsize
    EXPECT_EQ(word(ae.payload, 136), 12u);
    // No room in the message.
    EXPECT_EQ(report_of(&aead.base, 100).err, -EMSGSIZE);
    // The algorithm is a local that was registered by address, so it must be unregistered before
    // it goes out of scope.
    orvek::crypto_unregister_aead(&aead);

    orvek::ahash_alg ahash{};
    ahash.init = ahash.update = ahash.final = ahash.digest = hash_op;
    ahash.halg.digestsize = 20;
    // Set but not reported: the 72-byte record holds the text, the block size and the digest size,
    // 64 + 4 + 4.
    ahash.halg.statesize = 8;
    ahash.halg.base.block_size = 64;
    std::strcpy(ahash.halg.base.name, "report-ahash");
    std::strcpy(ahash.halg.base.driver_name, "report-ahash-test");
    ASSERT_EQ(orvek::crypto_register_ahash(&ahash), 0);
    report ah = report_of(&ahash.halg.base);
    EXPECT_EQ(ah.type, orvek::CRYPTOCFGA_REPORT_HASH);
    ASSERT_EQ(ah.payload.size(), 72u);
    EXPECT_EQ(text(ah.payload, 0), "ahash");
    EXPECT_EQ(word(ah.payload, 64), 64u);
    EXPECT_EQ(word(ah.payload, 68), 20u);
    orvek::crypto_unregister_ahash(&ahash);

    orvek::rng_alg rng{};
    rng.generate = rng_generate;
    rng.seed = rng_seed;
    rng.seedsize = 13;
    std::strcpy(rng.base.name, "report-rng");
    std::strcpy(rng.base.driver_name, "report-rng-test");
    ASSERT_EQ(orvek::crypto_register_rng(&rng), 0);
    report rn = report_of(&rng.base);
    EXPECT_EQ(rn.type, orvek::CRYPTOCFGA_REPORT_RNG);
    ASSERT_EQ(rn.payload.size(), 68u);
    EXPECT_EQ(text(rn.payload, 0), "rng");
    EXPECT_EQ(word(rn.payload, 64), 13u);
    orvek::crypto_unregister_rng(&rng);

    orvek::scomp_alg scomp{};
    scomp.alloc_ctx = scomp_alloc;
    scomp.free_ctx = scomp_free;
    scomp.compress = scomp.decompress = scomp_op;
    std::strcpy(scomp.calg.base.name, "report-comp");
    std::strcpy(scomp.calg.base.driver_name, "report-comp-scomp");
    ASSERT_EQ(orvek::crypto_register_scomp(&scomp), 0);
    report sc = report_of(&scomp.calg.base);
    // Unlike the hashes, the two compression front ends have separate attribute types, COMPRESS
    // here and ACOMP below, although both records are just the 64-byte text.
    EXPECT_EQ(sc.type, orvek::CRYPTOCFGA_REPORT_COMPRESS);
    ASSERT_EQ(sc.payload.size(), 64u);
    EXPECT_EQ(text(sc.payload, 0), "scomp");
    orvek::crypto_unregister_scomp(&scomp);

    orvek::acomp_alg acomp{};
    acomp.compress = acomp.decompress = acomp_op;
    std::strcpy(acomp.calg.base.name, "report-acomp");
    std::strcpy(acomp.calg.base.driver_name, "report-acomp-test");
    ASSERT_EQ(orvek::crypto_register_acomp(&acomp), 0);
    report ac = report_of(&acomp.calg.base);
    EXPECT_EQ(ac.type, orvek::CRYPTOCFGA_REPORT_ACOMP);
    ASSERT_EQ(ac.payload.size(), 64u);
    EXPECT_EQ(text(ac.payload, 0), "acomp");
    orvek::crypto_unregister_acomp(&acomp);
}

}  // namespace
