// The "zstd" compressor as a compression algorithm and as a synchronous
// compressor: Zstandard at level 3, with the level's parameters for an
// unknown source size and the real size pledged at each call, so that
// every frame records its content size. A context holds a compression and
// a decompression context built in workspaces allocated once. Every engine
// error, a destination too small included, is -EINVAL, and the produced
// length changes only on success.
#include <orvek/crypto/acompress.h>
#include <orvek/crypto/algapi.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>
#include <orvek/zstd.h>

#include "internal.h"

namespace orvek {

namespace {

// Offers one compression engine through two interfaces that share the same core routines. The
// transform callbacks find their zstd_ctx in the transform's own memory, while the synchronous
// ones are handed a context made by zstd_alloc_ctx; both paths end in __zstd_compress or
// __zstd_decompress. A context must pass __zstd_init before use and serves one call per direction
// at a time, because the engine keeps its working state in the workspaces. The level set here also
// decides how large the compression workspace is.
constexpr int ZSTD_DEF_LEVEL = 3;

// cctx and dctx point into cwksp and dwksp, so freeing a workspace ends its engine context too;
// the engine pointers are not freed on their own.
struct zstd_ctx {
    zstd_cctx* cctx;
    zstd_dctx* dctx;
    void* cwksp;
    void* dwksp;
};

// Workspace sizing and each compression both take their parameters from here. The workspace cannot
// grow, so parameters that differed between the two could need more room than was reserved.
zstd_parameters zstd_params() { return zstd_get_params(ZSTD_DEF_LEVEL, 0); }

int zstd_comp_init(zstd_ctx* ctx)
{
    const zstd_parameters params = zstd_params();
    const size_t wksp_size = zstd_cctx_workspace_bound(&params.cParams);
    ctx->cwksp = vzalloc(wksp_size);
    if (!ctx->cwksp)
        return -ENOMEM;
    ctx->cctx = zstd_init_cctx(ctx->cwksp, wksp_size);
    // The engine answers null if the workspace is too small or misaligned. Freeing and clearing it
    // here means a failed init leaves nothing for the caller to release.
    if (!ctx->cctx) {
        vfree(ctx->cwksp);
        ctx->cwksp = nullptr;
        return -EINVAL;
    }
    return 0;
}

int zstd_decomp_init(zstd_ctx* ctx)
{
    const size_t wksp_size = zstd_dctx_workspace_bound();
    ctx->dwksp = vzalloc(wksp_size);
    if (!ctx->dwksp)
        return -ENOMEM;
    ctx->dctx = zstd_init_dctx(ctx->dwksp, wksp_size);
    if (!ctx->dctx) {
        vfree(ctx->dwksp);
        ctx->dwksp = nullptr;
        return -EINVAL;
    }
    return 0;
}

void zstd_comp_exit(zstd_ctx* ctx)
{
    vfree(ctx->cwksp);
    ctx->cwksp = nullptr;
    ctx->cctx = nullptr;
}

void zstd_decomp_exit(zstd_ctx* ctx)
{
    vfree(ctx->dwksp);
    ctx->dwksp = nullptr;
    ctx->dctx = nullptr;
}

// All or nothing: if the decompression half fails, the compression half is torn down again, so
// __zstd_exit is needed only after success.
int __zstd_init(zstd_ctx* ctx)
{
    int ret = zstd_comp_init(ctx);
    if (ret)
        return ret;
    ret = zstd_decomp_init(ctx);
    if (ret)
        zstd_comp_exit(ctx);
    return ret;
}

void __zstd_exit(zstd_ctx* ctx)
{
    zstd_comp_exit(ctx);
    zstd_decomp_exit(ctx);
}

// Failures come back as encoded error pointers and not as null, so the caller has to test the
// result with IS_ERR.
void* zstd_alloc_ctx(crypto_scomp*)
{
    auto* ctx = static_cast<zstd_ctx*>(kzalloc(sizeof(zstd_ctx), GFP_KERNEL));
    if (!ctx)
        return ERR_PTR<void>(-ENOMEM);
    int ret = __zstd_init(ctx);
    if (ret) {
        kfree(ctx);
        return ERR_PTR<void>(ret);
    }
    return ctx;
}

void zstd_free_ctx(crypto_scomp*, void* ctx)
{
    __zstd_exit(static_cast<zstd_ctx*>(ctx));
    kfree_sensitive(ctx);
}

zstd_ctx* zstd_ctx_of(crypto_tfm* tfm) { return static_cast<zstd_ctx*>(crypto_tfm_ctx(tfm)); }

// The zstd_ctx itself lives in the ctx_size bytes that belong to the transform; only the
// workspaces are allocated and released here.
int zstd_init(crypto_tfm* tfm) { return __zstd_init(zstd_ctx_of(tfm)); }
void zstd_exit(crypto_tfm* tfm) { __zstd_exit(zstd_ctx_of(tfm)); }

// dlen is the capacity on entry and the produced length on success. With *dlen 4096 and a 900-byte
// frame it becomes 900, so a caller reusing the buffer must set it back to 4096 first.
int __zstd_compress(const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx)
{
    const zstd_parameters params = zstd_params();
    const size_t out_len = zstd_compress_cctx(static_cast<zstd_ctx*>(ctx)->cctx, dst, *dlen, src, slen, &params);
    // Error codes are size_t values near the top of the range, so they must be tested before the
    // result is narrowed to unsigned.
    if (zstd_is_error(out_len))
        return -EINVAL;
    *dlen = unsigned(out_len);
    return 0;
}

int __zstd_decompress(const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx)
{
    const size_t out_len = zstd_decompress_dctx(static_cast<zstd_ctx*>(ctx)->dctx, dst, *dlen, src, slen);
    if (zstd_is_error(out_len))
        return -EINVAL;
    *dlen = unsigned(out_len);
    return 0;
}

int zstd_compress(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    return __zstd_compress(src, slen, dst, dlen, zstd_ctx_of(tfm));
}

int zstd_scompress(crypto_scomp*, const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx)
{
    return __zstd_compress(src, slen, dst, dlen, ctx);
}

int zstd_decompress(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    return __zstd_decompress(src, slen, dst, dlen, zstd_ctx_of(tfm));
}

int zstd_sdecompress(crypto_scomp*, const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx)
{
    return __zstd_decompress(src, slen, dst, dlen, ctx);
}

crypto_alg alg = {
    .flags = ALG_KIND_COMPRESS,
    .ctx_size = sizeof(zstd_ctx),
    .name = "zstd",
    .driver_name = "zstd-generic",
    .compress = {.compress = zstd_compress, .decompress = zstd_decompress},
    .init = zstd_init,
    .exit = zstd_exit,
};

scomp_alg scomp = {
    .alloc_ctx = zstd_alloc_ctx,
    .free_ctx = zstd_free_ctx,
    .compress = zstd_scompress,
    .decompress = zstd_sdecompress,
    .calg = {.base = {.name = "zstd", .driver_name = "zstd-scomp"}},
};

}  // namespace

__init int zstd_mod_init()
{
    int ret = crypto_register_alg(&alg);
    if (ret)
        return ret;
    // Either both registrations stand or neither does: a failure here withdraws the first one.
    ret = crypto_register_scomp(&scomp);
    if (ret)
        crypto_unregister_alg(&alg);
    return ret;
}

}  // namespace orvek
