// The public-key cipher front end with a test algorithm whose output bytes
// depend on their position and on the input: the synchronous helpers'
// bounce buffer, the lengths they report, the waits for an asynchronous
// result and the -ENOSYS defaults.
#include "crypto_support.h"

#include <orvek/crypto/akcipher.h>
#include <orvek/crypto/scatterwalk.h>

namespace {

using namespace crypto_test;
using orvek::u8;

constexpr unsigned PLAIN = 245;  // what a decryption produces

unsigned seen_src_length;
bool seen_dst;
bool complete_async;  // answer -EINPROGRESS after completing

u8 out_byte(const u8* in, unsigned slen, unsigned i) { return u8(in[i % slen] ^ (i * 11 + 1)); }

int finish(orvek::akcipher_request* req, int err)
{
    if (!complete_async)
        return err;
    req->base.complete(req->base.data, err);
    return -EINPROGRESS;
}

// Produces out bytes into the destination, or after the input when there
// is none.
int produce(orvek::akcipher_request* req, unsigned out)
{
    seen_src_length = req->src->length;
    seen_dst = req->dst;
    if (req->dst_len < out) {
        req->dst_len = out;
        return finish(req, -EOVERFLOW);
    }
    std::vector<u8> in(req->src_len), res(out);
    orvek::scatterwalk_map_and_copy(in.data(), req->src, 0, req->src_len, 0);
    for (unsigned i = 0; i < out; ++i)
        res[i] = out_byte(in.data(), req->src_len, i);
    if (req->dst)
        orvek::scatterwalk_map_and_copy(res.data(), req->dst, 0, out, 1);
    else
        orvek::scatterwalk_map_and_copy(res.data(), req->src, req->src_len, out, 1);
    req->dst_len = out;
    return finish(req, 0);
}

int toy_encrypt(orvek::akcipher_request* req) { return produce(req, req->src_len); }
int toy_decrypt(orvek::akcipher_request* req) { return produce(req, PLAIN); }
int toy_set_pub(orvek::crypto_akcipher*, const void*, unsigned) { return 0; }
unsigned toy_max(orvek::crypto_akcipher*) { return 256; }
int toy_init(orvek::crypto_akcipher* tfm)
{
    tfm->reqsize = 24;
    return 0;
}

struct toy {
    orvek::akcipher_alg alg{};
    toy()
    {
        alg.encrypt = toy_encrypt;
        alg.decrypt = toy_decrypt;
        alg.set_pub_key = toy_set_pub;
        alg.max_size = toy_max;
        alg.init = toy_init;
        alg.base.priority = 100;
        std::strcpy(alg.base.name, "toy-pk");
        std::strcpy(alg.base.driver_name, "toy-pk-test");
        EXPECT_EQ(orvek::crypto_register_akcipher(&alg), 0);
    }
    ~toy() { orvek::crypto_unregister_akcipher(&alg); }
};

TEST(Akcipher, SyncDecryptReportsTheBytesProduced)
{
    toy t;
    orvek::crypto_akcipher* tfm = orvek::crypto_alloc_akcipher("toy-pk", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    EXPECT_EQ(orvek::crypto_akcipher_maxsize(tfm), 256u);
    std::vector<u8> in(256);
    for (unsigned i = 0; i < in.size(); ++i)
        in[i] = u8(i * 3 + 7);
    for (bool async : {false, true}) {
        complete_async = async;
        std::vector<u8> out(256, 0xee);
        EXPECT_EQ(orvek::crypto_akcipher_sync_decrypt(tfm, in.data(), 256, out.data(), 256), int(PLAIN)) << async;
        EXPECT_TRUE(seen_dst);
        EXPECT_EQ(seen_src_length, 256u);  // one bounce of max(slen, dlen)
        for (unsigned i = 0; i < PLAIN; ++i)
            ASSERT_EQ(out[i], out_byte(in.data(), 256, i)) << i;
        // The whole capacity is copied out: past the result come the
        // bounce's remaining bytes, here the input's tail.
        for (unsigned i = PLAIN; i < 256; ++i)
            ASSERT_EQ(out[i], in[i]) << i;
        // A capacity too small: the algorithm's error.
        EXPECT_EQ(orvek::crypto_akcipher_sync_decrypt(tfm, in.data(), 256, out.data(), 100), -EOVERFLOW) << async;
    }
    complete_async = false;
    orvek::crypto_free_akcipher(tfm);
}

TEST(Akcipher, SyncEncryptWithoutADestinationUsesTheBounceAlone)
{
    toy t;
    orvek::crypto_akcipher* tfm = orvek::crypto_alloc_akcipher("toy-pk", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    std::vector<u8> in(40, 9);
    EXPECT_EQ(orvek::crypto_akcipher_sync_encrypt(tfm, in.data(), 40, nullptr, 40), 0);
    EXPECT_FALSE(seen_dst);
    EXPECT_EQ(seen_src_length, 80u);
    std::vector<u8> out(40);
    EXPECT_EQ(orvek::crypto_akcipher_sync_encrypt(tfm, in.data(), 40, out.data(), 40), 0);
    EXPECT_EQ(seen_src_length, 40u);
    EXPECT_EQ(out[5], out_byte(in.data(), 40, 5));
    // Lengths whose sum wraps.
    EXPECT_EQ(orvek::crypto_akcipher_sync_encrypt(tfm, in.data(), 40, nullptr, 0xfffffff0u), -EOVERFLOW);
    orvek::crypto_free_akcipher(tfm);
}

TEST(Akcipher, MissingOperationsAnswerEnosys)
{
    toy t;
    EXPECT_EQ(t.alg.base.flags & orvek::ALG_KIND_MASK, orvek::ALG_KIND_AKCIPHER);
    orvek::crypto_akcipher* tfm = orvek::crypto_alloc_akcipher("toy-pk", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    EXPECT_EQ(orvek::crypto_akcipher_reqsize(tfm), 24u);
    EXPECT_EQ(orvek::crypto_akcipher_set_priv_key(tfm, "k", 1), -ENOSYS);
    EXPECT_EQ(orvek::crypto_akcipher_set_pub_key(tfm, "k", 1), 0);
    std::vector<u8> reqmem(sizeof(orvek::akcipher_request) + 24);
    auto* req = reinterpret_cast<orvek::akcipher_request*>(reqmem.data());
    orvek::akcipher_request_set_tfm(req, tfm);
    EXPECT_EQ(orvek::crypto_akcipher_sign(req), -ENOSYS);
    EXPECT_EQ(orvek::crypto_akcipher_verify(req), -ENOSYS);
    orvek::crypto_free_akcipher(tfm);
    EXPECT_NE(proc_record("toy-pk-test").find("type         : akcipher\n"), std::string::npos);
}

}  // namespace
