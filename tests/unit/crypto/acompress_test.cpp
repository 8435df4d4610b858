// The compression front ends and the adapter between them, with a test
// synchronous compressor whose output depends on each input byte's
// position ("compress" XORs with a position stream and appends the length
// byte; "decompress" undoes it) and whose produced length is chosen by the
// test, and vmalloc failures injected through a link-time wrapper.
#include "crypto_support.h"

#include <orvek/crypto/acompress.h>
#include <orvek/crypto/scatterwalk.h>

namespace {

using namespace crypto_test;
using orvek::scatterlist;
using orvek::u8;

// Both counters start at zero, which makes the wrapper transparent until a test arms it.
int vmalloc_passes;    // vmalloc calls to let through before refusing
int vmalloc_failures;  // vmalloc calls still to refuse

}  // namespace

// The names spell the mangled form of orvek::vmalloc(unsigned long), and extern "C" keeps them
// from being mangled again. The linker's wrap option sends calls to the __wrap_ symbol and binds
// __real_ to the real allocator, so a changed signature needs new names here.
extern "C" void* __real__ZN5orvek7vmallocEm(unsigned long size);
extern "C" void* __wrap__ZN5orvek7vmallocEm(unsigned long size)
{
    // Passes are spent before failures: with one of each, the first call succeeds, the second
    // returns null and the third succeeds again.
    if (vmalloc_passes > 0) {
        --vmalloc_passes;
    } else if (vmalloc_failures > 0) {
        --vmalloc_failures;
        return nullptr;
    }
    return __real__ZN5orvek7vmallocEm(size);
}

namespace {

// Contexts allocated minus contexts freed, so a test can see that they come and go with requests.
unsigned ctx_live;

// The int's value is not used by either direction; only the context's lifetime matters.
void* pos_alloc_ctx(orvek::crypto_scomp*)
{
    ++ctx_live;
    return new int(0);
}
void pos_free_ctx(orvek::crypto_scomp*, void* ctx)
{
    --ctx_live;
    delete static_cast<int*>(ctx);
}
// On entry *dlen is the room in dst, on success the length produced. A refusal leaves it alone, so
// the caller still sees the capacity that was offered.
int pos_compress(orvek::crypto_scomp*, const u8* src, unsigned slen, u8* dst, unsigned* dlen, void*)
{
    if (slen + 1 > *dlen)
        return -ENOSPC;
    // The stream starts 1, 14, 27 and is cut to eight bits, so bytes that arrive in the wrong
    // order or at a shifted offset show up in the output.
    for (unsigned i = 0; i < slen; ++i)
        dst[i] = u8(src[i] ^ (i * 13 + 1));
    dst[slen] = u8(slen);
    *dlen = slen + 1;
    return 0;
}
int pos_decompress(orvek::crypto_scomp*, const u8* src, unsigned slen, u8* dst, unsigned* dlen, void*)
{
    // With slen 0 the unsigned subtraction wraps to the largest value, so empty input ends in
    // -ENOSPC for any smaller capacity.
    if (slen - 1 > *dlen)
        return -ENOSPC;
    // The loop stops before the trailing length byte and does not check it, which lets a test
    // decompress data that pos_compress did not make.
    for (unsigned i = 0; i + 1 < slen; ++i)
        dst[i] = u8(src[i] ^ (i * 13 + 1));
    *dlen = slen - 1;
    return 0;
}

// Keeps the compressor registered for the life of the object. The registered record is the member
// itself, so transforms on it have to be freed before the object goes out of scope.
struct pos_scomp {
    orvek::scomp_alg alg{};
    pos_scomp()
    {
        alg.alloc_ctx = pos_alloc_ctx;
        alg.free_ctx = pos_free_ctx;
        alg.compress = pos_compress;
        alg.decompress = pos_decompress;
        alg.calg.base.priority = 100;
        std::strcpy(alg.calg.base.name, "pos-comp");
        std::strcpy(alg.calg.base.driver_name, "pos-comp-scomp");
        // Fatal gtest assertions cannot be used in a constructor, so a failed registration is only
        // recorded here and the test's own allocation check stops it.
        EXPECT_EQ(orvek::crypto_register_scomp(&alg), 0);
    }
    ~pos_scomp() { orvek::crypto_unregister_scomp(&alg); }
};

// The final 0 selects the direction from the list into the flat buffer.
std::vector<u8> list_bytes(scatterlist* sg, unsigned n)
{
    std::vector<u8> out(n);
    orvek::scatterwalk_map_and_copy(out.data(), sg, 0, n, 0);
    return out;
}

TEST(Acomp, TheAdapterThroughTheScratchBuffers)
{
    pos_scomp p;
    // Registering the compressor allocates no scratch memory; the first transform does.
    EXPECT_FALSE(orvek::crypto_scomp_scratch_allocated());
    orvek::crypto_acomp* tfm = orvek::crypto_alloc_acomp("pos-comp", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    EXPECT_TRUE(orvek::crypto_scomp_scratch_allocated());
    orvek::acomp_req* req = orvek::acomp_request_alloc(tfm);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(ctx_live, 1u);

    std::vector<u8> big(orvek::SCOMP_SCRATCH_SIZE + 1);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = u8(i * 7);
    // The source over two entries.
    u8* a = static_cast<u8*>(orvek::kmalloc(70000, orvek::GFP_KERNEL));
    u8* b = static_cast<u8*>(orvek::kmalloc(70000, orvek::GFP_KERNEL));
    std::memcpy(a, big.data(), 70000);
    // The first entry holds 70000 bytes and this copy adds 61072, together 131072, which is
    // SCOMP_SCRATCH_SIZE. The one byte beyond it is set by index below, so the same list serves
    // both the refused and the accepted length.
    std::memcpy(b, big.data() + 70000, 61073 - 1);
    b[61072] = big[131072];
    scatterlist src[2];
    orvek::sg_init_table(src, 2);
    orvek::sg_set_buf(&src[0], a, 70000);
    orvek::sg_set_buf(&src[1], b, 61073);

    // Over 128 KiB of input is refused; 128 KiB fits (and its output,
    // one byte more, does not: the scratch capacity).
    orvek::acomp_request_set_params(req, src, nullptr, orvek::SCOMP_SCRATCH_SIZE + 1, 0);
    EXPECT_EQ(orvek::crypto_acomp_compress(req), -EINVAL);
    orvek::acomp_request_set_params(req, src, nullptr, orvek::SCOMP_SCRATCH_SIZE, 0);
    EXPECT_EQ(orvek::crypto_acomp_compress(req), -ENOSPC);  // the compressor's own answer
    // The request was set up with no destination and length 0, so this value is the scratch
    // capacity handed to the compressor.
    EXPECT_EQ(req->dlen, orvek::SCOMP_SCRATCH_SIZE);
    orvek::acomp_request_set_params(req, src, nullptr, orvek::SCOMP_SCRATCH_SIZE, 0);
    // Decompression shrinks its input by one byte, so a full scratch buffer of source yields
    // 131071 bytes and fits. With a null destination, the list has to be allocated during the
    // call.
    EXPECT_EQ(orvek::crypto_acomp_decompress(req), 0);
    ASSERT_NE(req->dst, nullptr);
    EXPECT_EQ(req->dlen, orvek::SCOMP_SCRATCH_SIZE - 1);
    {
        std::vector<u8> got = list_bytes(req->dst, req->dlen);
        for (unsigned i = 0; i < req->dlen; ++i)
            ASSERT_EQ(got[i], u8(big[i] ^ (i * 13 + 1))) << i;
        // An allocated destination of exactly the produced length.
        unsigned total = 0;
        // The allocated list may have several entries, so the lengths are summed along the chain.
        for (scatterlist* s = req->dst; s; s = orvek::sg_next(s))
            total += s->length;
        EXPECT_EQ(total, req->dlen);
    }
    orvek::acomp_request_free(req);
    EXPECT_EQ(ctx_live, 0u);

    // A caller's destination: the empty one refused, a short one -ENOSPC,
    // a large enough one filled.
    req = orvek::acomp_request_alloc(tfm);
    ASSERT_NE(req, nullptr);
    u8* out = static_cast<u8*>(orvek::kmalloc(200, orvek::GFP_KERNEL));
    std::memset(out, 0xee, 200);
    scatterlist dst;
    orvek::sg_init_one(&dst, out, 200);
    orvek::acomp_request_set_params(req, src, &dst, 100, 0);
    // Three capacities for 100 bytes of input, which need 101: 0 is refused with -EINVAL, 100 is
    // one short, and 101 fits exactly.
    EXPECT_EQ(orvek::crypto_acomp_compress(req), -EINVAL);
    orvek::acomp_request_set_params(req, src, &dst, 100, 100);
    EXPECT_EQ(orvek::crypto_acomp_compress(req), -ENOSPC);
    orvek::acomp_request_set_params(req, src, &dst, 100, 101);
    EXPECT_EQ(orvek::crypto_acomp_compress(req), 0);
    EXPECT_EQ(req->dlen, 101u);
    for (unsigned i = 0; i < 100; ++i)
        ASSERT_EQ(out[i], u8(big[i] ^ (i * 13 + 1)));
    EXPECT_EQ(out[100], 100);
    // The byte after the produced length keeps its 0xee fill, which shows that nothing past dlen
    // was written.
    EXPECT_EQ(out[101], 0xee);
    // A missing source is refused even though the destination is usable.
    orvek::acomp_request_set_params(req, nullptr, &dst, 0, 10);
    EXPECT_EQ(orvek::crypto_acomp_compress(req), -EINVAL);
    orvek::acomp_request_free(req);
    orvek::kfree(out);

    orvek::kfree(a);
    orvek::kfree(b);
    orvek::crypto_free_acomp(tfm);
    EXPECT_FALSE(orvek::crypto_scomp_scratch_allocated());
    EXPECT_NE(proc_record("pos-comp-scomp").find("type         : scomp\n"), std::string::npos);
}

TEST(Acomp, ScratchBuffersFollowTheirUsers)
{
    pos_scomp p;
    orvek::crypto_acomp* one = orvek::crypto_alloc_acomp("pos-comp", 0, 0);
    orvek::crypto_acomp* two = orvek::crypto_alloc_acomp("pos-comp", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(one));
    ASSERT_FALSE(orvek::IS_ERR(two));
    // The buffers are shared by the transforms: freeing one of two keeps them, and freeing the
    // last releases them.
    orvek::crypto_free_acomp(one);
    EXPECT_TRUE(orvek::crypto_scomp_scratch_allocated());
    orvek::crypto_free_acomp(two);
    EXPECT_FALSE(orvek::crypto_scomp_scratch_allocated());
    // Either buffer failing fails the allocation and keeps nothing; the
    // next allocation tries again.
    for (int passes : {0, 1}) {
        // With 0 passes the first buffer's vmalloc fails; with 1 the first succeeds and the second
        // fails, so the first has to be given back.
        vmalloc_passes = passes;
        vmalloc_failures = 1;
        EXPECT_EQ(err_of(orvek::crypto_alloc_acomp("pos-comp", 0, 0)), -ENOMEM) << passes;
        // Zero shows that the injected failure was really used up, so -ENOMEM came from the
        // intended call.
        EXPECT_EQ(vmalloc_failures, 0) << passes;
        EXPECT_FALSE(orvek::crypto_scomp_scratch_allocated());
        // A count of 1 means that the failed allocation dropped its reference to the algorithm.
        EXPECT_EQ(refs(&p.alg.calg.base), 1u);
    }
    // The checks in the loop are not fatal, so an unused failure could otherwise hit the next
    // allocation.
    vmalloc_failures = 0;
    orvek::crypto_acomp* again = orvek::crypto_alloc_acomp("pos-comp", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(again));
    EXPECT_TRUE(orvek::crypto_scomp_scratch_allocated());
    orvek::crypto_free_acomp(again);
}

// A request-based compressor passes through the front end unchanged.
int acomp_copy(orvek::acomp_req* req)
{
    // The result 7 is neither success nor an error code, so seeing it in the caller proves that
    // the front end returns the compressor's value as it is.
    req->dlen = req->slen;
    return 7;
}

TEST(Acomp, RequestCompressorsAndRegistration)
{
    orvek::acomp_alg alg{};
    alg.compress = acomp_copy;
    alg.decompress = acomp_copy;
    alg.dst_free = orvek::sgl_free;
    alg.reqsize = 40;
    alg.calg.base.priority = 100;
    std::strcpy(alg.calg.base.name, "req-comp");
    std::strcpy(alg.calg.base.driver_name, "req-comp-acomp");
    ASSERT_EQ(orvek::crypto_register_acomp(&alg), 0);
    // The test set no flags, so the kind bits come from registration.
    EXPECT_EQ(alg.calg.base.flags & orvek::ALG_KIND_MASK, orvek::ALG_KIND_ACOMPRESS);
    orvek::crypto_acomp* tfm = orvek::crypto_alloc_acomp("req-comp", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    EXPECT_EQ(tfm->reqsize, 40u);
    orvek::acomp_req* req = orvek::acomp_request_alloc(tfm);
    ASSERT_NE(req, nullptr);
    scatterlist sg;
    u8* buf = static_cast<u8*>(orvek::kzalloc(8, orvek::GFP_KERNEL));
    orvek::sg_init_one(&sg, buf, 8);
    orvek::acomp_request_set_params(req, &sg, &sg, 8, 8);
    EXPECT_EQ(orvek::crypto_acomp_compress(req), 7);
    orvek::acomp_request_free(req);
    orvek::kfree(buf);
    orvek::crypto_free_acomp(tfm);
    EXPECT_NE(proc_record("req-comp-acomp").find("type         : acomp\n"), std::string::npos);
    // The record lives on this function's stack, so it is unregistered before returning, after its
    // transform is freed and its proc entry read.
    orvek::crypto_unregister_acomp(&alg);
}

}  // namespace
