// The LZO compressors: "lzo" (plain LZO1X) and "lzo-rle" (LZO1X with its
// zero-run instruction), each as a compression algorithm and as a
// synchronous compressor. A context is the compressor's work area; the one
// decoder reads either format. Every failure, too little room included, is
// -EINVAL, and the produced length changes only on success.
#include <orvek/crypto/acompress.h>
#include <orvek/crypto/algapi.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/lzo.h>
#include <orvek/vmalloc.h>

#include "internal.h"

namespace orvek {

namespace {

struct lzo_ctx {
    void* lzo_comp_mem;
};

void* lzo_alloc_ctx(crypto_scomp*)
{
    void* ctx = kvmalloc_node(LZO1X_1_MEM_COMPRESS, GFP_KERNEL, NUMA_NO_NODE);
    return ctx ? ctx : ERR_PTR<void>(-ENOMEM);
}

void lzo_free_ctx(crypto_scomp*, void* ctx) { kvfree(ctx); }

lzo_ctx* lzo_ctx_of(crypto_tfm* tfm) { return static_cast<lzo_ctx*>(crypto_tfm_ctx(tfm)); }

int lzo_init(crypto_tfm* tfm)
{
    lzo_ctx* ctx = lzo_ctx_of(tfm);
    ctx->lzo_comp_mem = lzo_alloc_ctx(nullptr);
    return IS_ERR(ctx->lzo_comp_mem) ? -ENOMEM : 0;
}

void lzo_exit(crypto_tfm* tfm) { kvfree(lzo_ctx_of(tfm)->lzo_comp_mem); }

// Version 0 writes plain LZO1X, 1 lzo-rle.
template <int Version>
int __lzo_compress(const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx)
{
    size_t tmp_len = *dlen;
    int err = Version ? lzorle1x_1_compress_safe(src, slen, dst, &tmp_len, ctx)
                      : lzo1x_1_compress_safe(src, slen, dst, &tmp_len, ctx);
    if (err != LZO_E_OK)
        return -EINVAL;
    *dlen = unsigned(tmp_len);
    return 0;
}

int __lzo_decompress(const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    size_t tmp_len = *dlen;
    if (lzo1x_decompress_safe(src, slen, dst, &tmp_len) != LZO_E_OK)
        return -EINVAL;
    *dlen = unsigned(tmp_len);
    return 0;
}

template <int Version>
int lzo_compress(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    return __lzo_compress<Version>(src, slen, dst, dlen, lzo_ctx_of(tfm)->lzo_comp_mem);
}

template <int Version>
int lzo_scompress(crypto_scomp*, const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx)
{
    return __lzo_compress<Version>(src, slen, dst, dlen, ctx);
}

int lzo_decompress(crypto_tfm*, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    return __lzo_decompress(src, slen, dst, dlen);
}

int lzo_sdecompress(crypto_scomp*, const u8* src, unsigned slen, u8* dst, unsigned* dlen, void*)
{
    return __lzo_decompress(src, slen, dst, dlen);
}

crypto_alg alg = {
    .flags = ALG_KIND_COMPRESS,
    .ctx_size = sizeof(lzo_ctx),
    .name = "lzo",
    .driver_name = "lzo-generic",
    .compress = {.compress = lzo_compress<0>, .decompress = lzo_decompress},
    .init = lzo_init,
    .exit = lzo_exit,
};

scomp_alg scomp = {
    .alloc_ctx = lzo_alloc_ctx,
    .free_ctx = lzo_free_ctx,
    .compress = lzo_scompress<0>,
    .decompress = lzo_sdecompress,
    .calg = {.base = {.name = "lzo", .driver_name = "lzo-scomp"}},
};

// The lzo-rle records share the plain ones' set-up and decoder.
crypto_alg lzorle_alg = {
    .flags = ALG_KIND_COMPRESS,
    .ctx_size = sizeof(lzo_ctx),
    .name = "lzo-rle",
    .driver_name = "lzo-rle-generic",
    .compress = {.compress = lzo_compress<1>, .decompress = lzo_decompress},
    .init = lzo_init,
    .exit = lzo_exit,
};

scomp_alg lzorle_scomp = {
    .alloc_ctx = lzo_alloc_ctx,
    .free_ctx = lzo_free_ctx,
    .compress = lzo_scompress<1>,
    .decompress = lzo_sdecompress,
    .calg = {.base = {.name = "lzo-rle", .driver_name = "lzo-rle-scomp"}},
};

// Registers the compression record, then the synchronous one; a failure
// of the second takes the first back.
int register_pair(crypto_alg* a, scomp_alg* s)
{
    int ret = crypto_register_alg(a);
    if (ret)
        return ret;
    ret = crypto_register_scomp(s);
    if (ret)
        crypto_unregister_alg(a);
    return ret;
}

}  // namespace

__init int lzo_mod_init() { return register_pair(&alg, &scomp); }

__init int lzorle_mod_init() { return register_pair(&lzorle_alg, &lzorle_scomp); }

}  // namespace orvek
