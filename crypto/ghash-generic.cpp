// GHASH, the universal hash of GCM, as a keyed synchronous hash: the
// accumulator is multiplied by the key H after every 16 bytes through a
// 4 KiB table of H's multiples in GHASH bit order. A partial block waits in
// the accumulator until more data or the final pads it with zeros.
#include <orvek/crypto/ahash.h>
#include <orvek/crypto/gf128mul.h>
#include <orvek/crypto/utils.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

constexpr unsigned GHASH_BLOCK_SIZE = 16;
constexpr unsigned GHASH_DIGEST_SIZE = 16;

struct ghash_ctx {
    gf128mul_table_4k* gf128;  // the multiples of H, or null before a key
};

struct ghash_desc_ctx {
    u8 buffer[GHASH_BLOCK_SIZE];  // the accumulator Y
    u32 bytes;                    // bytes missing from the pending partial block
};
static_assert(sizeof(ghash_desc_ctx) == 20);

// The accumulator is the first member of an 8-byte-aligned descriptor.
inline gf128_be_elem* accumulator(ghash_desc_ctx* dctx) { return reinterpret_cast<gf128_be_elem*>(dctx->buffer); }

int ghash_init(shash_desc* desc)
{
    auto* dctx = static_cast<ghash_desc_ctx*>(shash_desc_ctx(desc));
    memset(dctx, 0, sizeof *dctx);
    return 0;
}

int ghash_setkey(crypto_shash* tfm, const u8* key, unsigned keylen)
{
    auto* ctx = static_cast<ghash_ctx*>(crypto_shash_ctx(tfm));
    if (keylen != GHASH_BLOCK_SIZE)
        return -EINVAL;
    if (ctx->gf128)
        kfree_sensitive(ctx->gf128);
    gf128_be_elem k;
    memcpy(&k, key, GHASH_BLOCK_SIZE);
    ctx->gf128 = gf128mul_init_4k_lle(&k);
    memzero_explicit(&k, sizeof k);
    return ctx->gf128 ? 0 : -ENOMEM;
}

int ghash_update(shash_desc* desc, const u8* src, unsigned srclen)
{
    auto* dctx = static_cast<ghash_desc_ctx*>(shash_desc_ctx(desc));
    auto* ctx = static_cast<ghash_ctx*>(crypto_shash_ctx(desc->tfm));
    u8* dst = dctx->buffer;
    if (dctx->bytes) {
        unsigned n = min(srclen, dctx->bytes);
        __crypto_xor(dst + (GHASH_BLOCK_SIZE - dctx->bytes), dst + (GHASH_BLOCK_SIZE - dctx->bytes), src, n);
        dctx->bytes -= n;
        srclen -= n;
        src += n;
        if (!dctx->bytes)
            gf128mul_4k_lle(accumulator(dctx), ctx->gf128);
    }
    while (srclen >= GHASH_BLOCK_SIZE) {
        __crypto_xor(dst, dst, src, GHASH_BLOCK_SIZE);
        gf128mul_4k_lle(accumulator(dctx), ctx->gf128);
        src += GHASH_BLOCK_SIZE;
        srclen -= GHASH_BLOCK_SIZE;
    }
    if (srclen) {
        dctx->bytes = GHASH_BLOCK_SIZE - srclen;
        __crypto_xor(dst, dst, src, srclen);
    }
    return 0;
}

int ghash_final(shash_desc* desc, u8* out)
{
    auto* dctx = static_cast<ghash_desc_ctx*>(shash_desc_ctx(desc));
    auto* ctx = static_cast<ghash_ctx*>(crypto_shash_ctx(desc->tfm));
    // The missing bytes of a partial block count as zeros.
    if (dctx->bytes)
        gf128mul_4k_lle(accumulator(dctx), ctx->gf128);
    dctx->bytes = 0;
    memcpy(out, dctx->buffer, GHASH_BLOCK_SIZE);
    return 0;
}

void ghash_exit_tfm(crypto_tfm* tfm)
{
    auto* ctx = static_cast<ghash_ctx*>(crypto_tfm_ctx(tfm));
    if (ctx->gf128)
        kfree_sensitive(ctx->gf128);
}

shash_alg ghash_alg = {
    .init = ghash_init,
    .update = ghash_update,
    .final = ghash_final,
    .setkey = ghash_setkey,
    .descsize = sizeof(ghash_desc_ctx),
    .halg = {
        .digestsize = GHASH_DIGEST_SIZE,
        .base = {
            .block_size = GHASH_BLOCK_SIZE,
            .ctx_size = sizeof(ghash_ctx),
            .align_mask = 0,
            .priority = 100,
            .name = "ghash",
            .driver_name = "ghash-generic",
            .exit = ghash_exit_tfm,
        },
    },
};

}  // namespace

__init int ghash_mod_init() { return crypto_register_shash(&ghash_alg); }

}  // namespace orvek
