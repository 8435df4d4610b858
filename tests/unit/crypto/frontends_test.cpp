// The small services and front ends: the request queue and its backlog,
// the counter increment, single-block ciphers with their key and alignment
// rules, compression, and the null algorithms registered at start-up.
#include "crypto_support.h"

#include <orvek/slab.h>

namespace {

using namespace crypto_test;
using orvek::u8;

// Drives the request queue, crypto_inc, the single-block cipher and compression front ends and the
// null algorithms, comparing return codes, lengths, addresses and reference counts. Tests that
// bring their own algorithm register the record, allocate a transform by name, use it, free it and
// only then unregister; the null algorithms are looked up without registering. What the cipher
// front end hands down is read from the context that the make_cipher algorithm fills in, so the
// tests see the very pointers it received.
TEST(QueueTest, TheBacklogMarkFollowsTheLimit)
{
    orvek::crypto_queue q;
    // With a limit of 1, a fits. b may not wait and is refused without being linked, so the length
    // stays 1. c and d may wait: they get -EBUSY yet are queued, which brings the length to 3.
    orvek::crypto_init_queue(&q, 1);
    orvek::crypto_async_request a{}, b{}, c{}, d{};
    c.flags = d.flags = orvek::TFM_REQ_MAY_BACKLOG;
    EXPECT_EQ(orvek::crypto_enqueue_request(&q, &a), -EINPROGRESS);
    EXPECT_EQ(orvek::crypto_enqueue_request(&q, &b), -ENOSPC);
    EXPECT_EQ(orvek::crypto_queue_len(&q), 1u);
    EXPECT_EQ(orvek::crypto_enqueue_request(&q, &c), -EBUSY);
    EXPECT_EQ(q.backlog, &c.list);
    EXPECT_EQ(orvek::crypto_enqueue_request(&q, &d), -EBUSY);
    // The mark stays on the first request beyond the limit; d only joins behind it.
    EXPECT_EQ(q.backlog, &c.list);
    EXPECT_EQ(orvek::crypto_queue_len(&q), 3u);
    EXPECT_EQ(orvek::crypto_dequeue_request(&q), &a);
    // With a gone, c falls within the limit of 1 and d becomes the first one beyond it.
    EXPECT_EQ(q.backlog, &d.list);
    // A request put back at the head moves the mark towards the head.
    orvek::crypto_enqueue_request_head(&q, &a);
    // The order is now a, c, d, and only a is within the limit.
    EXPECT_EQ(q.backlog, &c.list);
    EXPECT_EQ(orvek::crypto_dequeue_request(&q), &a);
    EXPECT_EQ(orvek::crypto_dequeue_request(&q), &c);
    EXPECT_EQ(orvek::crypto_dequeue_request(&q), &d);
    // A mark on the list head itself means that nothing is waiting beyond the limit.
    EXPECT_EQ(q.backlog, &q.list);
    EXPECT_EQ(orvek::crypto_dequeue_request(&q), nullptr);
}

TEST(IncTest, BigEndianIncrement)
{
    // The rows cover a carry through every byte, a carry that stops part way, and odd lengths. In
    // the second row the low four bytes wrap to 0 and the carry turns the 1 before them into 2. An
    // all-0xff counter wraps to zero.
    struct row {
        std::vector<u8> in, out;
    } rows[] = {
        {std::vector<u8>(16, 0xff), std::vector<u8>(16, 0)},
        {{0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff}, {0, 0, 0, 2, 0, 0, 0, 0}},
        {{0x00, 0xff, 0xff, 0xff, 0xff}, {0x01, 0, 0, 0, 0}},
        {{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf1}},
        {{0xfe, 0xff}, {0xff, 0x00}},
        {{0xff}, {0x00}},
        {{0, 0, 0xff, 0xff, 0xff, 0xff, 0xff}, {0, 1, 0, 0, 0, 0, 0}},
    };
    for (const row& r : rows) {
        // Unaligned on purpose: word accesses need no alignment.
        std::vector<u8> buf(r.in.size() + 1);
        std::copy(r.in.begin(), r.in.end(), buf.begin() + 1);
        orvek::crypto_inc(buf.data() + 1, unsigned(r.in.size()));
        EXPECT_EQ(std::vector<u8>(buf.begin() + 1, buf.end()), r.out);
    }
}

// The parameter is the algorithm's alignment mask, the required alignment minus one.
class CipherTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(CipherTest, KeysAndBlocksAtAnyAlignment)
{
    unsigned align_mask = GetParam();
    auto c = make_cipher("fe-cipher", "fe-cipher-a", 100, align_mask);
    ASSERT_EQ(orvek::crypto_register_alg(&c->alg), 0);
    orvek::crypto_tfm* tfm = orvek::crypto_alloc_cipher("fe-cipher", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    // Points into the transform, so it must not be used once tfm is freed.
    auto* ctx = static_cast<cipher_ctx*>(orvek::crypto_tfm_ctx(tfm));
    // The furthest read is offset 8 plus 33 bytes, well inside the array. The 64-byte alignment
    // makes the offset alone decide whether a key address is aligned.
    alignas(64) u8 key[64 + 33];
    for (unsigned i = 0; i < sizeof key; ++i)
        key[i] = u8(i * 7 + 1);
    // Lengths at and just beyond both ends of the 16 to 32 range that make_cipher sets, plus one
    // inside it and zero.
    struct row {
        unsigned len;
        int result;
    } lengths[] = {{15, -EINVAL}, {16, 0}, {24, 0}, {32, 0}, {33, -EINVAL}, {0, -EINVAL}};
    for (unsigned misalign : {0u, 1u, 3u, 8u}) {
        for (const row& r : lengths) {
            unsigned calls = ctx->setkey_calls;
            EXPECT_EQ(orvek::crypto_cipher_setkey(tfm, key + misalign, r.len), r.result) << r.len;
            // A refused length must not reach the algorithm: 15 leaves the count as it was, 16
            // adds one.
            EXPECT_EQ(ctx->setkey_calls, calls + (r.result == 0)) << r.len;
            if (r.result)
                continue;
            EXPECT_EQ(std::memcmp(ctx->key, key + misalign, r.len), 0);
            // Offset 8 passes under mask 7, so the algorithm sees the caller's own address; under
            // mask 15, 8 & 15 is 8 and it must see a copy.
            bool aligned = !((uintptr_t(key) + misalign) & align_mask);
            // The caller's key when aligned, else an aligned copy.
            EXPECT_EQ(ctx->last_key == key + misalign, aligned) << misalign;
            EXPECT_EQ(uintptr_t(ctx->last_key) & align_mask, 0u);
        }
    }
    // The loop leaves the key from offset 8 in the context, while ref below is computed from
    // offset 0.
    ASSERT_EQ(orvek::crypto_cipher_setkey(tfm, key, 16), 0);
    alignas(64) u8 ref[16], buf[64 + 16];
    for (int i = 0; i < 16; ++i)
        ref[i] = u8(i) ^ key[i];
    for (unsigned off : {0u, 1u, 4u, 7u, 16u}) {
        for (int i = 0; i < 16; ++i)
            buf[off + i] = u8(i);
        // In place, at any offset.
        orvek::crypto_cipher_encrypt_one(tfm, buf + off, buf + off);
        EXPECT_EQ(std::memcmp(buf + off, ref, 16), 0) << off;
        EXPECT_EQ(uintptr_t(ctx->last_src) & align_mask, 0u);
        // Data follows the same rule as keys: offset 4 goes straight through under mask 3 but by
        // way of an aligned buffer under mask 7.
        EXPECT_EQ(ctx->last_src == buf + off, !((uintptr_t(buf) + off) & align_mask)) << off;
        orvek::crypto_cipher_decrypt_one(tfm, buf + off, buf + off);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(buf[off + i], u8(i));
    }
    // A clone carries the flags but not the key.
    tfm->flags |= orvek::TFM_REQ_FORBID_WEAK_KEYS;
    orvek::crypto_tfm* clone = orvek::crypto_clone_cipher(tfm);
    ASSERT_FALSE(orvek::IS_ERR(clone));
    EXPECT_EQ(clone->flags, orvek::TFM_REQ_FORBID_WEAK_KEYS);
    EXPECT_EQ(static_cast<cipher_ctx*>(orvek::crypto_tfm_ctx(clone))->keylen, 0u);
    // One reference for the registration and one for each of the two transforms.
    EXPECT_EQ(refs(&c->alg), 3u);
    orvek::crypto_free_tfm(clone);
    orvek::crypto_free_tfm(tfm);
    orvek::crypto_unregister_alg(&c->alg);
}

// 0 accepts any address; 3, 7 and 15 ask for multiples of 4, 8 and 16.
INSTANTIATE_TEST_SUITE_P(AlignMasks, CipherTest, ::testing::Values(0u, 3u, 7u, 15u));

// Does nothing, as its presence in the record is what matters to cloning.
int no_init(orvek::crypto_tfm*) { return 0; }

TEST(CipherTest, ACipherWithAConstructorCannotBeCloned)
{
    auto c = make_cipher("fe-init", "fe-init-a", 100);
    c->alg.init = no_init;
    ASSERT_EQ(orvek::crypto_register_alg(&c->alg), 0);
    orvek::crypto_tfm* tfm = orvek::crypto_alloc_cipher("fe-init", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    EXPECT_EQ(err_of(orvek::crypto_clone_cipher(tfm)), -ENOSYS);
    // The registration and tfm hold one each, so the failed clone has left no reference behind.
    EXPECT_EQ(refs(&c->alg), 2u);
    orvek::crypto_free_tfm(tfm);
    orvek::crypto_unregister_alg(&c->alg);
}

TEST(NullTest, TheNullCipherAndCompressor)
{
    orvek::crypto_tfm* comp = orvek::crypto_alloc_comp("compress_null", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(comp));
    EXPECT_STREQ(comp->alg->driver_name, "compress_null-generic");
    const u8 src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    u8 dst[8] = {};
    // Capacity on the way in, bytes produced on the way out; it has to be set again before a call
    // that needs a different capacity.
    unsigned dlen = 8;
    EXPECT_EQ(orvek::crypto_comp_compress(comp, src, 8, dst, &dlen), 0);
    EXPECT_EQ(dlen, 8u);
    EXPECT_EQ(std::memcmp(dst, src, 8), 0);
    // A capacity one byte short: the error, and the length left alone.
    dlen = 7;
    EXPECT_EQ(orvek::crypto_comp_compress(comp, src, 8, dst, &dlen), -EINVAL);
    EXPECT_EQ(dlen, 7u);
    dlen = 8;
    // Three bytes into a capacity of 8 shows that the length reports the output, not the room.
    EXPECT_EQ(orvek::crypto_comp_decompress(comp, src, 3, dst, &dlen), 0);
    EXPECT_EQ(dlen, 3u);
    orvek::crypto_free_tfm(comp);

    orvek::crypto_tfm* cipher = orvek::crypto_alloc_cipher("cipher_null", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(cipher));
    // Both key size limits are 0 for this cipher, so the empty key is the one length it takes.
    EXPECT_EQ(orvek::crypto_cipher_setkey(cipher, nullptr, 0), 0);
    // A non-empty key is refused by the key-size check.
    EXPECT_EQ(orvek::crypto_cipher_setkey(cipher, src, 1), -EINVAL);
    // Starts out different from src[0], so the 1 found afterwards must have been written by the
    // call. One byte is enough because the block size is 1.
    u8 block = 0x5a;
    orvek::crypto_cipher_encrypt_one(cipher, &block, src);
    EXPECT_EQ(block, 1);
    // Both transforms have to be freed before the listing is read, as the expected text shows a
    // reference count of 1.
    orvek::crypto_free_tfm(cipher);

    // Both as /proc/crypto lists them.
    std::string text = proc_crypto();
    EXPECT_NE(text.find("name         : cipher_null\n"
                        "driver       : cipher_null-generic\n"
                        "module       : kernel\n"
                        "priority     : 0\n"
                        "refcnt       : 1\n"
                        "selftest     : passed\n"
                        "internal     : no\n"
                        "type         : cipher\n"
                        "blocksize    : 1\n"
                        "min keysize  : 0\n"
                        "max keysize  : 0\n\n"),
              std::string::npos)
        << text;
    // The blank line right after the type shows that a compression record ends there, without the
    // block and key size lines of a cipher.
    EXPECT_NE(text.find("name         : compress_null\n"
                        "driver       : compress_null-generic\n"
                        "module       : kernel\n"
                        "priority     : 0\n"
                        "refcnt       : 1\n"
                        "selftest     : passed\n"
                        "internal     : no\n"
                        "type         : compression\n\n"),
              std::string::npos);
}

// A compressor that fails with a too-small capacity, without touching the
// length.
int small_compress(orvek::crypto_tfm*, const u8*, unsigned slen, u8*, unsigned* dlen)
{
    // Looks at the lengths alone and produces no output, so any change to the length or result
    // would come from the front end.
    return slen > *dlen ? -EINVAL : 0;
}

TEST(CompressTest, TheFrontEndPassesResultsAndLengthsThrough)
{
    // The record lives on the stack, so it must be unregistered before the test returns.
    test_alg c("fe-comp", "fe-comp-a", 100, orvek::ALG_KIND_COMPRESS);
    // One callback serves both directions, so compress and decompress should answer alike: 32
    // bytes into 4 gives -EINVAL and leaves 4.
    c.alg.compress = {.compress = small_compress, .decompress = small_compress};
    ASSERT_EQ(orvek::crypto_register_alg(&c.alg), 0);
    orvek::crypto_tfm* tfm = orvek::crypto_alloc_comp("fe-comp", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    u8 src[32] = {}, dst[4];
    unsigned dlen = 4;
    EXPECT_EQ(orvek::crypto_comp_compress(tfm, src, 32, dst, &dlen), -EINVAL);
    EXPECT_EQ(dlen, 4u);
    EXPECT_EQ(orvek::crypto_comp_decompress(tfm, src, 32, dst, &dlen), -EINVAL);
    EXPECT_EQ(dlen, 4u);
    orvek::crypto_free_tfm(tfm);
    // A compression lookup does not find a cipher of the name.
    EXPECT_EQ(err_of(orvek::crypto_alloc_comp("cipher_null", 0, 0)), -ENOENT);
    orvek::crypto_unregister_alg(&c.alg);
}

}  // namespace
