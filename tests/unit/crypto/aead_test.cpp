// The AEAD front end and the AEAD walks: key state, tag sizes, the
// decryption length check and registration limits, with a test algorithm
// that XORs the data after the associated data with a position-dependent
// keystream and appends a tag made from the lengths.
#include "crypto_support.h"

#include <orvek/crypto/aead.h>
#include <orvek/crypto/scatterwalk.h>
#include <orvek/crypto/skcipher.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>

namespace {

using namespace crypto_test;
using orvek::scatterlist;
using orvek::u8;

// The value depends on the position, so a walk that drops, repeats or restarts bytes shows up:
// ks(0) is 5, ks(1) is 34 and ks(9) is 266 cut to 10. XOR with it undoes itself, so one walk
// serves both directions.
u8 ks(unsigned pos) { return u8(pos * 29 + 5); }

std::vector<unsigned> decrypt_calls;  // cryptlen of each decryption that reached the algorithm

int pos_aead_walk(orvek::aead_request* req, bool enc)
{
    orvek::skcipher_walk walk;
    // When there is nothing to walk the loop is skipped, and the code from starting the walk is
    // what the caller gets.
    int err = enc ? orvek::skcipher_walk_aead_encrypt(&walk, req, false)
                  : orvek::skcipher_walk_aead_decrypt(&walk, req, false);
    // Counts over all steps, not within one, because the keystream runs on across entries of the
    // scatterlist.
    unsigned pos = 0;
    while (walk.nbytes) {
        for (unsigned i = 0; i < walk.nbytes; ++i)
            walk.dst.virt.addr[i] = walk.src.virt.addr[i] ^ ks(pos + i);
        pos += walk.nbytes;
        err = orvek::skcipher_walk_done(&walk, 0);
    }
    return err;
}

int pos_encrypt(orvek::aead_request* req)
{
    int err = pos_aead_walk(req, true);
    if (err)
        return err;
    unsigned authsize = orvek::crypto_aead_authsize(orvek::crypto_aead_reqtfm(req));
    std::vector<u8> tag(authsize);
    // Gives 53, 54 and so on for 40 bytes of data after 13 of associated data, so a wrong length
    // passed to the algorithm changes the tag.
    for (unsigned i = 0; i < authsize; ++i)
        tag[i] = u8(req->cryptlen + req->assoclen + i);
    orvek::scatterwalk_map_and_copy(tag.data(), req->dst, req->assoclen + req->cryptlen, authsize, 1);
    return 0;
}

int pos_decrypt(orvek::aead_request* req)
{
    decrypt_calls.push_back(req->cryptlen);
    return pos_aead_walk(req, false);
}

int pos_setkey(orvek::crypto_aead*, const u8*, unsigned keylen) { return keylen ? 0 : -EINVAL; }
// Refuses odd sizes within the limit, such as 7, which shows that the algorithm is asked too. It
// accepts 0, so a refusal of 0 comes from the front end.
int even_authsize(orvek::crypto_aead*, unsigned authsize) { return authsize % 2 ? -EINVAL : 0; }

// Registration takes the address of alg, so the object has to stay alive until it is unregistered.
// Fields not set here stay zero, among them chunksize.
struct pos_aead {
    orvek::aead_alg alg{};
    explicit pos_aead(const char* name, unsigned maxauthsize = 16)
    {
        alg.setkey = pos_setkey;
        alg.setauthsize = even_authsize;
        alg.encrypt = pos_encrypt;
        alg.decrypt = pos_decrypt;
        alg.ivsize = 12;
        alg.maxauthsize = maxauthsize;
        alg.base.block_size = 1;
        alg.base.priority = 100;
        std::snprintf(alg.base.name, sizeof alg.base.name, "%s", name);
        std::snprintf(alg.base.driver_name, sizeof alg.base.driver_name, "%s-pos", name);
    }
};

TEST(Aead, KeysTagsAndTheWalkPastTheAssociatedData)
{
    pos_aead a("pos-aead");
    ASSERT_EQ(orvek::crypto_register_aead(&a.alg), 0);
    // The record left chunksize at 0, so registration filled in the 1.
    EXPECT_EQ(a.alg.chunksize, 1u);
    orvek::crypto_aead* tfm = orvek::crypto_alloc_aead("pos-aead", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    EXPECT_EQ(orvek::crypto_aead_authsize(tfm), 16u);

    u8* mem = reinterpret_cast<u8*>(orvek::__get_free_pages(orvek::GFP_KERNEL, 1));
    for (unsigned i = 0; i < 8192; ++i)
        mem[i] = u8(i);
    // 13 bytes of associated data, then 40 of plaintext and room for the
    // tag, over three entries; the first data byte sits 3 bytes into the
    // second entry.
    scatterlist sg[3];
    orvek::sg_init_table(sg, 3);
    // This entry ends exactly at offset 4096. It holds 10 of the 13 associated bytes; the second
    // entry has the other 3 and 17 data bytes, the third the remaining 23, the tag and some slack.
    orvek::sg_set_buf(&sg[0], mem + 4086, 10);
    orvek::sg_set_buf(&sg[1], mem + 5000, 20);
    orvek::sg_set_buf(&sg[2], mem + 6001, 60);
    std::vector<u8> before(mem, mem + 8192);
    alignas(8) u8 iv[12] = {};
    orvek::aead_request* req = orvek::aead_request_alloc(tfm, orvek::GFP_KERNEL);
    orvek::aead_request_set_callback(req, 0, nullptr, nullptr);
    orvek::aead_request_set_ad(req, 13);
    orvek::aead_request_set_crypt(req, sg, sg, 40, iv);
    EXPECT_EQ(orvek::crypto_aead_encrypt(req), -ENOKEY);
    EXPECT_EQ(orvek::crypto_aead_decrypt(req), -ENOKEY);
    const u8 key[4] = {1, 2, 3, 4};
    ASSERT_EQ(orvek::crypto_aead_setkey(tfm, key + 1, 3), 0);
    ASSERT_EQ(orvek::crypto_aead_encrypt(req), 0);
    // The associated data is untouched; the data is transformed in order;
    // the tag follows it.
    std::vector<unsigned> order;
    // Maps a byte's place in the request to its offset in mem: order[13] is 5003, the first data
    // byte, and order[53] is 6024, the first tag byte.
    for (unsigned i = 0; i < 10; ++i)
        order.push_back(4086 + i);
    for (unsigned i = 0; i < 20; ++i)
        order.push_back(5000 + i);
    for (unsigned i = 0; i < 60; ++i)
        order.push_back(6001 + i);
    for (unsigned i = 0; i < 13; ++i)
        EXPECT_EQ(mem[order[i]], before[order[i]]);
    for (unsigned i = 0; i < 40; ++i)
        ASSERT_EQ(mem[order[13 + i]], u8(before[order[13 + i]] ^ ks(i))) << i;
    for (unsigned i = 0; i < 16; ++i)
        EXPECT_EQ(mem[order[53 + i]], u8(53 + i));
    // 13 + 40 + 16 = 69 is the first byte past the tag.
    EXPECT_EQ(mem[order[69]], before[order[69]]);
    // Decryption walks the ciphertext without the tag and restores it.
    orvek::aead_request_set_crypt(req, sg, sg, 56, iv);
    decrypt_calls.clear();
    ASSERT_EQ(orvek::crypto_aead_decrypt(req), 0);
    for (unsigned i = 0; i < 40; ++i)
        ASSERT_EQ(mem[order[13 + i]], before[order[13 + i]]) << i;
    // An empty message with its tag reaches the algorithm; shorter is
    // refused before it.
    orvek::aead_request_set_crypt(req, sg, sg, 16, iv);
    EXPECT_EQ(orvek::crypto_aead_decrypt(req), 0);
    orvek::aead_request_set_crypt(req, sg, sg, 15, iv);
    EXPECT_EQ(orvek::crypto_aead_decrypt(req), -EINVAL);
    // Lengths are logged with the tag included, and 15 is absent because the front end turned it
    // away before the algorithm ran.
    EXPECT_EQ(decrypt_calls, (std::vector<unsigned>{56, 16}));

    // Rows run in order on one transform, and after is the size in force once the call returns: a
    // refusal keeps the 16, the 8 takes effect, and the last row restores 16 for what follows.
    struct {
        unsigned authsize;
        int want;
        unsigned after;
    } sizes[] = {{0, -EINVAL, 16}, {17, -EINVAL, 16}, {7, -EINVAL, 16}, {8, 0, 8}, {16, 0, 16}};
    for (const auto& s : sizes) {
        EXPECT_EQ(orvek::crypto_aead_setauthsize(tfm, s.authsize), s.want) << s.authsize;
        EXPECT_EQ(orvek::crypto_aead_authsize(tfm), s.after) << s.authsize;
    }
    // A failed key after a good one leaves the transform keyless.
    EXPECT_EQ(orvek::crypto_aead_setkey(tfm, key, 0), -EINVAL);
    EXPECT_EQ(orvek::crypto_aead_encrypt(req), -ENOKEY);
    orvek::aead_request_free(req);
    orvek::crypto_free_aead(tfm);
    orvek::free_pages(reinterpret_cast<unsigned long>(mem), 1);
    // The record is looked up by driver name and has to be read while the algorithm is still
    // registered, so this comes before the unregistration.
    EXPECT_NE(proc_record("pos-aead-pos").find("type         : aead\n"
                                               "async        : no\n"
                                               "blocksize    : 1\n"
                                               "ivsize       : 12\n"
                                               "maxauthsize  : 16\n"
                                               "geniv        : <none>\n"),
              std::string::npos)
        << proc_record("pos-aead-pos");
    orvek::crypto_unregister_aead(&a.alg);
}

TEST(Aead, TaglessAlgorithmsAndRegistrationLimits)
{
    pos_aead tagless("tagless-aead", 0);
    ASSERT_EQ(orvek::crypto_register_aead(&tagless.alg), 0);
    orvek::crypto_aead* tfm = orvek::crypto_alloc_aead("tagless-aead", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    EXPECT_EQ(orvek::crypto_aead_setauthsize(tfm, 0), 0);
    // 2 is even, so the algorithm's own check would let it through; the refusal comes from the
    // maximum of 0.
    EXPECT_EQ(orvek::crypto_aead_setauthsize(tfm, 2), -EINVAL);
    orvek::crypto_free_aead(tfm);
    orvek::crypto_unregister_aead(&tagless.alg);

    struct {
        const char* what;
        std::function<void(orvek::aead_alg*)> change;
        int want;
    } limits[] = {
        {"all 512", [](orvek::aead_alg* a) { a->ivsize = a->maxauthsize = a->chunksize = 512; }, 0},
        {"ivsize 513", [](orvek::aead_alg* a) { a->ivsize = 513; }, -EINVAL},
        {"maxauthsize 513", [](orvek::aead_alg* a) { a->maxauthsize = 513; }, -EINVAL},
        {"chunksize 513", [](orvek::aead_alg* a) { a->chunksize = 513; }, -EINVAL},
    };
    for (const auto& l : limits) {
        // A fresh record for each row keeps one change from leaking into the next.
        pos_aead a("limit-aead");
        l.change(&a.alg);
        int err = orvek::crypto_register_aead(&a.alg);
        EXPECT_EQ(err, l.want) << l.what;
        if (!err)
            orvek::crypto_unregister_aead(&a.alg);
    }
    // An array unwinds when a later record fails.
    pos_aead one("arr-aead-1"), two("arr-aead-2");
    // The array holds copies, and these are what is registered; one and two only supply the
    // fields. 1000 is over the limit of 512, so the second fails and the first must be withdrawn,
    // which the lookup by name confirms.
    orvek::aead_alg algs[2] = {one.alg, two.alg};
    algs[1].ivsize = 1000;
    EXPECT_EQ(orvek::crypto_register_aeads(algs, 2), -EINVAL);
    EXPECT_EQ(listed("arr-aead-1"), 0u);
}

}  // namespace
