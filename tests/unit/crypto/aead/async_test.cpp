// The templates over an asynchronous counter mode: a "ctr(aes)" of higher
// priority that answers -EINPROGRESS and finishes each request later from
// a work item. GCM, CCM and authenc then go on from their completion
// callbacks, and every request must still give the synchronous answer,
// refuse a bad tag, and report through the caller's completion.
#include "aead_support.h"

#include <orvek/workqueue.h>

namespace {

using namespace aead_test;
using orvek::crypto_aead;
using orvek::crypto_skcipher;
using orvek::skcipher_request;

struct async_ctr_ctx {
    crypto_skcipher* inner;
};

// Lives in the outer request's context. The work item is embedded so that the worker can get back
// to the whole record from the work pointer alone.
struct async_ctr_req {
    orvek::work_struct work;
    skcipher_request* outer;
    bool enc;
    skcipher_request sub;  // the inner transform's context follows
};

int async_calls;

// The inner request has finished when the call returns, so err is the final result. Completing the
// outer request comes last because its owner may then free it, and this record with it.
void async_ctr_work(orvek::work_struct* work)
{
    auto* r = orvek::owner_of<&async_ctr_req::work>(work);
    int err = r->enc ? orvek::crypto_skcipher_encrypt(&r->sub) : orvek::crypto_skcipher_decrypt(&r->sub);
    r->outer->base.complete(r->outer->base.data, err);
}

// Prepares the inner request on the caller's own lists and IV, which therefore must stay valid
// until completion. Everything is filled in before schedule_work, since the worker may start at
// once, and the request is not touched after that.
int async_ctr_queue(skcipher_request* req, bool enc)
{
    auto* ctx = static_cast<async_ctr_ctx*>(orvek::crypto_skcipher_ctx(orvek::crypto_skcipher_reqtfm(req)));
    auto* r = static_cast<async_ctr_req*>(orvek::skcipher_request_ctx(req));
    r->outer = req;
    r->enc = enc;
    orvek::skcipher_request_set_tfm(&r->sub, ctx->inner);
    orvek::skcipher_request_set_callback(&r->sub, 0, nullptr, nullptr);
    orvek::skcipher_request_set_crypt(&r->sub, req->src, req->dst, req->cryptlen, req->iv);
    orvek::INIT_WORK(&r->work, async_ctr_work);
    orvek::schedule_work(&r->work);
    ++async_calls;
    // Returned even if the work has already run; the result arrives only through the callback.
    return -EINPROGRESS;
}

int async_ctr_encrypt(skcipher_request* req) { return async_ctr_queue(req, true); }
int async_ctr_decrypt(skcipher_request* req) { return async_ctr_queue(req, false); }

int async_ctr_setkey(crypto_skcipher* tfm, const u8* key, unsigned keylen)
{
    return orvek::crypto_skcipher_setkey(static_cast<async_ctr_ctx*>(orvek::crypto_skcipher_ctx(tfm))->inner, key,
                                         keylen);
}

int async_ctr_init(crypto_skcipher* tfm)
{
    // Names the generic cipher's driver, because a plain "ctr(aes)" would resolve to this
    // higher-priority algorithm itself.
    crypto_skcipher* inner = orvek::crypto_alloc_skcipher("ctr(aes-generic)", 0, 0);
    if (orvek::IS_ERR(inner))
        return int(orvek::PTR_ERR(inner));
    static_cast<async_ctr_ctx*>(orvek::crypto_skcipher_ctx(tfm))->inner = inner;
    // Reserves room for the inner transform's request context directly behind sub; without it the
    // inner cipher would write past the allocation.
    tfm->reqsize = unsigned(sizeof(async_ctr_req)) + orvek::crypto_skcipher_reqsize(inner);
    return 0;
}

void async_ctr_exit(crypto_skcipher* tfm)
{
    orvek::crypto_free_skcipher(static_cast<async_ctr_ctx*>(orvek::crypto_skcipher_ctx(tfm))->inner);
}

// Registers the asynchronous counter mode around each test, so templates allocated inside the test
// pick it as their child by priority. Transforms have to be freed before TearDown unregisters it.
class AsyncChildren : public ::testing::Test {
protected:
    void SetUp() override
    {
        alg_.setkey = async_ctr_setkey;
        alg_.encrypt = async_ctr_encrypt;
        alg_.decrypt = async_ctr_decrypt;
        alg_.init = async_ctr_init;
        alg_.exit = async_ctr_exit;
        alg_.min_keysize = 16;
        alg_.max_keysize = 32;
        alg_.ivsize = 16;
        alg_.chunksize = 16;
        alg_.base.flags = orvek::ALG_ASYNC;
        alg_.base.block_size = 1;
        alg_.base.ctx_size = sizeof(async_ctr_ctx);
        alg_.base.priority = 400;
        std::strcpy(alg_.base.name, "ctr(aes)");
        std::strcpy(alg_.base.driver_name, "ctr-aes-async");
        ASSERT_EQ(orvek::crypto_register_skcipher(&alg_), 0);
        async_calls = 0;
    }
    void TearDown() override { orvek::crypto_unregister_skcipher(&alg_); }

    orvek::skcipher_alg alg_{};
};

TEST_F(AsyncChildren, GcmCcmAndAuthencGoOnFromTheirCompletions)
{
    // A fixed seed keeps keys, lengths and scatterlist cuts the same in each run.
    std::mt19937 rng(115);
    struct row {
        const char* name;
        const char* driver;
        const char* kind;  // the oracle's request
        unsigned authsize;
        on_bad_tag bad;
    } rows[] = {
        {"gcm(aes)", "gcm_base(ctr-aes-async,ghash-generic)", "gcm", 16, on_bad_tag::plaintext_left},
        {"ccm(aes)", "ccm_base(ctr-aes-async,cbcmac(aes-generic))", "ccm", 12, on_bad_tag::plaintext_left},
        {"authenc(cbcmac(aes),ctr(aes))", "authenc(cbcmac(aes-generic),ctr-aes-async)", "authenc", 10,
         on_bad_tag::untouched},
    };
    for (const row& r : rows) {
        crypto_aead* tfm = orvek::crypto_alloc_aead(r.name, 0, 0);
        ASSERT_FALSE(orvek::IS_ERR(tfm)) << r.name << " " << orvek::PTR_ERR(tfm);
        // The driver name shows which children were chosen, so a template that fell back to a
        // synchronous counter mode fails here.
        EXPECT_STREQ(tfm->base.alg->driver_name, r.driver);
        EXPECT_TRUE(tfm->base.alg->flags & orvek::ALG_ASYNC) << r.name;
        // Associated data grows by 7 bytes and plaintext by 53, from both empty at n = 0 to 35 and
        // 265 at n = 5. Odd cases run in place.
        for (int n = 0; n < 6; ++n) {
            std::vector<u8> key = random_bytes(rng, 16), key2 = random_bytes(rng, 16);
            std::vector<u8> assoc = random_bytes(rng, n * 7), pt = random_bytes(rng, n * 53);
            aead_case c{key, {}, assoc, pt, r.authsize, bool(n % 2), ""};
            std::string req;
            if (std::string(r.kind) == "gcm") {
                c.iv = random_bytes(rng, 12);
                req = "gcm " + hx(key) + " " + hx(c.iv) + " " + hx(assoc) + " " + hx(pt) + " 16";
            } else if (std::string(r.kind) == "ccm") {
                std::vector<u8> nonce = random_bytes(rng, 12);
                // CCM's IV block starts with the size of the length field minus one: 2 means three
                // bytes, which leaves 15 - 3 = 12 for the nonce. The three zeros fill the block to
                // 16.
                c.iv = cat(cat({2}, nonce), {0, 0, 0});
                req = "ccm " + hx(key) + " " + hx(nonce) + " " + hx(assoc) + " " + hx(pt) + " 12";
            } else {
                c.iv = random_bytes(rng, 16);
                // The authenc key starts with two 16-bit fields, 8 and 1, in the CPU's byte order,
                // hence the two variants. The last four bytes give the cipher key's length, 16, in
                // big-endian on both. The MAC key and then the cipher key follow.
                std::vector<u8> blob = {8, 0, 1, 0, 0, 0, 0, 16};
                if (orvek::cpu_is_big_endian)
                    blob = {0, 8, 0, 1, 0, 0, 0, 16};
                c.key = cat(cat(blob, key2), key);
                req = "authenc " + hx(key2) + " " + hx(key) + " " + hx(c.iv) + " " + hx(assoc) + " " + hx(pt);
            }
            // The answer is hex, two digits a byte: the authenc case n = 1 keeps 53 + 10 bytes, or
            // 126 digits.
            std::string ans = oracle({req})[0];
            // authenc's answer carries the whole MAC.
            c.expect = ans.substr(0, 2 * (pt.size() + r.authsize));
            if (c.expect.empty())
                c.expect = "-";
            check_aead_case(tfm, c, rng, r.bad, std::string(r.name) + " " + std::to_string(n));
        }
        orvek::crypto_free_aead(tfm);
    }
    // Right answers alone would also come from a synchronous child, so this confirms that requests
    // went through the work queue.
    EXPECT_GT(async_calls, 0);
}

}  // namespace
