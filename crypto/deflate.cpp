// The DEFLATE compressors: "deflate" (a raw stream with a 2 KiB window) as a
// compression algorithm and as a synchronous compressor, and "zlib-deflate"
// (a zlib stream with its header and Adler-32 trailer) as a synchronous
// compressor; and zlib_inflate_blob, one raw stream decoded in one call.
//
// A context holds a compression and a decompression stream, each with its
// workspace allocated once; every call resets its stream, so each output
// is a whole, independent stream. Every engine failure, too little room
// included, is -EINVAL with the produced length left alone.
#include <orvek/crypto/acompress.h>
#include <orvek/crypto/algapi.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>
#include <orvek/zlib.h>

#include "internal.h"

namespace orvek {

namespace {

// The level, window and memory settings of the raw format. The zlib format shares only the memory
// level: it compresses at ZLIB_DEFLATE_LEVEL with the MAX_WBITS window.
constexpr int DEFLATE_DEF_LEVEL = Z_DEFAULT_COMPRESSION;
// A base-2 logarithm: 1 << 11 is 2048 bytes. Both directions use it, because a decoder with a
// smaller window could not resolve every distance the compressor may emit.
constexpr int DEFLATE_DEF_WINBITS = 11;
constexpr int DEFLATE_DEF_MEMLEVEL = MAX_MEM_LEVEL - 1;
constexpr int ZLIB_DEFLATE_LEVEL = 3;

// The two directions share nothing, but calls in the same direction reuse one stream and its
// workspace. Two compressions, or two decompressions, must therefore not run on one context at the
// same time.
struct deflate_ctx {
    z_stream comp_stream;
    z_stream decomp_stream;
};

// Format 0 is a raw stream, 1 a zlib stream.
int deflate_comp_init(deflate_ctx* ctx, int format)
{
    z_stream* stream = &ctx->comp_stream;
    // One workspace size for both formats: the largest window.
    stream->workspace = vzalloc(unsigned(zlib_deflate_workspacesize(MAX_WBITS, DEFLATE_DEF_MEMLEVEL)));
    if (!stream->workspace)
        return -ENOMEM;
    // The sign of the window argument selects the framing: a positive value gives a zlib header
    // and trailer, a negative one a raw stream.
    int ret = format ? zlib_deflateInit2(stream, ZLIB_DEFLATE_LEVEL, Z_DEFLATED, MAX_WBITS, DEFLATE_DEF_MEMLEVEL,
                                         Z_DEFAULT_STRATEGY)
                     : zlib_deflateInit2(stream, DEFLATE_DEF_LEVEL, Z_DEFLATED, -DEFLATE_DEF_WINBITS,
                                         DEFLATE_DEF_MEMLEVEL, Z_DEFAULT_STRATEGY);
    if (ret != Z_OK) {
        // The workspace is released here because __deflate_init returns at once when this function
        // fails and calls no exit function for it.
        vfree(stream->workspace);
        stream->workspace = nullptr;
        return -EINVAL;
    }
    return 0;
}

// Must be given the same format as deflate_comp_init: the window sign has to match for the context
// to read back what it wrote.
int deflate_decomp_init(deflate_ctx* ctx, int format)
{
    z_stream* stream = &ctx->decomp_stream;
    stream->workspace = vzalloc(unsigned(zlib_inflate_workspacesize()));
    if (!stream->workspace)
        return -ENOMEM;
    if (zlib_inflateInit2(stream, format ? MAX_WBITS : -DEFLATE_DEF_WINBITS) != Z_OK) {
        vfree(stream->workspace);
        stream->workspace = nullptr;
        return -EINVAL;
    }
    return 0;
}

void deflate_comp_exit(deflate_ctx* ctx)
{
    // The engine's state lives in the workspace, so the stream is ended before that memory is
    // freed.
    zlib_deflateEnd(&ctx->comp_stream);
    vfree(ctx->comp_stream.workspace);
}

void deflate_decomp_exit(deflate_ctx* ctx)
{
    zlib_inflateEnd(&ctx->decomp_stream);
    vfree(ctx->decomp_stream.workspace);
}

// Sets up both directions or neither: a failed step cleans up after itself, and a failed
// decompression set-up also undoes the finished compression side.
int __deflate_init(deflate_ctx* ctx, int format)
{
    int ret = deflate_comp_init(ctx, format);
    if (ret)
        return ret;
    ret = deflate_decomp_init(ctx, format);
    if (ret)
        deflate_comp_exit(ctx);
    return ret;
}

void __deflate_exit(deflate_ctx* ctx)
{
    deflate_comp_exit(ctx);
    deflate_decomp_exit(ctx);
}

// Returns the context or an ERR_PTR, never null, so a caller has to test with IS_ERR. The zeroed
// allocation gives both streams a defined state before the engine's init functions read them.
void* gen_deflate_alloc_ctx(crypto_scomp*, int format)
{
    auto* ctx = static_cast<deflate_ctx*>(kzalloc(sizeof(deflate_ctx), GFP_KERNEL));
    if (!ctx)
        return ERR_PTR<void>(-ENOMEM);
    int ret = __deflate_init(ctx, format);
    if (ret) {
        kfree(ctx);
        return ERR_PTR<void>(ret);
    }
    return ctx;
}

void* deflate_alloc_ctx(crypto_scomp* tfm) { return gen_deflate_alloc_ctx(tfm, 0); }
void* zlib_deflate_alloc_ctx(crypto_scomp* tfm) { return gen_deflate_alloc_ctx(tfm, 1); }

// On this path the context is part of the transform, so deflate_exit releases only the workspaces,
// whereas deflate_free_ctx also frees the structure that gen_deflate_alloc_ctx allocated.
int deflate_init(crypto_tfm* tfm) { return __deflate_init(static_cast<deflate_ctx*>(crypto_tfm_ctx(tfm)), 0); }
void deflate_exit(crypto_tfm* tfm) { __deflate_exit(static_cast<deflate_ctx*>(crypto_tfm_ctx(tfm))); }

void deflate_free_ctx(crypto_scomp*, void* ctx)
{
    __deflate_exit(static_cast<deflate_ctx*>(ctx));
    kfree_sensitive(ctx);
}

// On entry *dlen is the room in dst, on success the bytes produced. The format does not appear
// here, as it was fixed when the stream was initialised; that is why both formats can share this
// function.
int __deflate_compress(const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx)
{
    z_stream* stream = &static_cast<deflate_ctx*>(ctx)->comp_stream;
    if (zlib_deflateReset(stream) != Z_OK)
        return -EINVAL;
    stream->next_in = src;
    stream->avail_in = slen;
    stream->next_out = dst;
    stream->avail_out = *dlen;
    // Z_FINISH hands over the whole input in one call, so Z_STREAM_END is the only success. Z_OK
    // would mean that output is still pending because dst is full.
    if (zlib_deflate(stream, Z_FINISH) != Z_STREAM_END)
        return -EINVAL;
    *dlen = unsigned(stream->total_out);
    return 0;
}

// The counterpart of __deflate_compress, with the same use of *dlen. A first pass takes all the
// input; a second runs only if the input is used up, output room is left and the end has not been
// reported.
int __deflate_decompress(const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx)
{
    z_stream* stream = &static_cast<deflate_ctx*>(ctx)->decomp_stream;
    if (zlib_inflateReset(stream) != Z_OK)
        return -EINVAL;
    stream->next_in = src;
    stream->avail_in = slen;
    stream->next_out = dst;
    stream->avail_out = *dlen;
    int ret = zlib_inflate(stream, Z_SYNC_FLUSH);
    // A raw stream can end exactly at the input's end with the decoder
    // still wanting a byte of look-ahead: one zero byte lets it finish.
    if (ret == Z_OK && !stream->avail_in && stream->avail_out) {
        static constexpr u8 zerostuff = 0;
        // The extra byte comes from a local constant, so nothing is read beyond src + slen.
        stream->next_in = &zerostuff;
        stream->avail_in = 1;
        ret = zlib_inflate(stream, Z_FINISH);
    }
    // Tested after both passes, so a truncated stream that the extra byte did not complete is
    // still rejected.
    if (ret != Z_STREAM_END)
        return -EINVAL;
    *dlen = unsigned(stream->total_out);
    return 0;
}

int deflate_compress(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    return __deflate_compress(src, slen, dst, dlen, crypto_tfm_ctx(tfm));
}

int deflate_scompress(crypto_scomp*, const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx)
{
    return __deflate_compress(src, slen, dst, dlen, ctx);
}

int deflate_decompress(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    return __deflate_decompress(src, slen, dst, dlen, crypto_tfm_ctx(tfm));
}

int deflate_sdecompress(crypto_scomp*, const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx)
{
    return __deflate_decompress(src, slen, dst, dlen, ctx);
}

crypto_alg alg = {
    .flags = ALG_KIND_COMPRESS,
    .ctx_size = sizeof(deflate_ctx),
    .name = "deflate",
    .driver_name = "deflate-generic",
    .compress = {.compress = deflate_compress, .decompress = deflate_decompress},
    .init = deflate_init,
    .exit = deflate_exit,
};

// The entries differ only in alloc_ctx and their names: the allocation fixes the format, and the
// other callbacks work on whatever stream they are given.
scomp_alg scomp[] = {
    {
        .alloc_ctx = deflate_alloc_ctx,
        .free_ctx = deflate_free_ctx,
        .compress = deflate_scompress,
        .decompress = deflate_sdecompress,
        .calg = {.base = {.name = "deflate", .driver_name = "deflate-scomp"}},
    },
    {
        .alloc_ctx = zlib_deflate_alloc_ctx,
        .free_ctx = deflate_free_ctx,
        .compress = deflate_scompress,
        .decompress = deflate_sdecompress,
        .calg = {.base = {.name = "zlib-deflate", .driver_name = "zlib-deflate-scomp"}},
    },
};

}  // namespace

// Returns the number of bytes written to out, or a negative errno. It builds a temporary stream
// instead of using a deflate_ctx, and its MAX_WBITS window also covers streams made with a smaller
// one.
int zlib_inflate_blob(void* out, unsigned sz, const void* buf, unsigned len)
{
    auto* strm = static_cast<z_stream*>(kmalloc(sizeof(z_stream), GFP_KERNEL));
    if (!strm)
        return -ENOMEM;
    *strm = z_stream{};
    // Preset for the case where the workspace allocation fails and the block below is skipped.
    int rc = -ENOMEM;
    strm->workspace = kmalloc(size_t(zlib_inflate_workspacesize()), GFP_KERNEL);
    if (strm->workspace) {
        strm->next_in = static_cast<const u8*>(buf);
        strm->avail_in = len;
        strm->next_out = static_cast<u8*>(out);
        strm->avail_out = sz;
        rc = zlib_inflateInit2(strm, -MAX_WBITS);
        if (rc == Z_OK) {
            rc = zlib_inflate(strm, Z_FINISH);
            // The length is read before zlib_inflateEnd and before the stream is freed. A stream
            // that does not end within sz bytes yields -EINVAL, not a partial length.
            rc = rc == Z_STREAM_END ? int(strm->total_out) : -EINVAL;
            zlib_inflateEnd(strm);
        } else {
            rc = -EINVAL;
        }
        kfree(strm->workspace);
    }
    kfree(strm);
    return rc;
}

// Registers the plain algorithm first and takes it back if the synchronous compressors fail, so a
// failed init leaves neither behind. The 2 must match the number of entries in scomp.
__init int deflate_mod_init()
{
    int ret = crypto_register_alg(&alg);
    if (ret)
        return ret;
    ret = crypto_register_scomps(scomp, 2);
    if (ret)
        crypto_unregister_alg(&alg);
    return ret;
}

EXPORT_SYMBOL(zlib_inflate_blob);

}  // namespace orvek
