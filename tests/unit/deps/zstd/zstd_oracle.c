/* The reference the interface's frames are checked against: the zstd
 * library of the same source, built plainly for the host (its own
 * allocating contexts, its own defaults), given the parameters through its
 * parameter-record calls. Linked as one object whose only global names are
 * the two functions below (tests/unit/deps/zstd/test.cmake). */
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "zstd_oracle.h"

/* The parameters of p on a fresh context; NULL when the library refuses them. */
static ZSTD_CCtx* zstd_oracle_context(const ZSTD_parameters* p)
{
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    if (!cctx)
        return NULL;
    if (ZSTD_isError(ZSTD_CCtx_setCParams(cctx, p->cParams)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, p->fParams.contentSizeFlag)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, p->fParams.checksumFlag)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, !p->fParams.noDictIDFlag))) {
        ZSTD_freeCCtx(cctx);
        return NULL;
    }
    return cctx;
}

size_t zstd_oracle_compress(const ZSTD_parameters* p, void* dst, size_t capacity, const void* src, size_t size)
{
    ZSTD_CCtx* cctx = zstd_oracle_context(p);
    if (!cctx)
        return (size_t)-ZSTD_error_GENERIC;
    size_t n = ZSTD_compress2(cctx, dst, capacity, src, size);
    ZSTD_freeCCtx(cctx);
    return n;
}

size_t zstd_oracle_compress_stream(const ZSTD_parameters* p, void* dst, size_t capacity, const void* src, size_t size,
                                   size_t chunk)
{
    ZSTD_CCtx* cctx = zstd_oracle_context(p);
    if (!cctx)
        return (size_t)-ZSTD_error_GENERIC;
    size_t ret = ZSTD_CCtx_setPledgedSrcSize(cctx, size);
    ZSTD_outBuffer out = {dst, capacity, 0};
    for (size_t at = 0; !ZSTD_isError(ret) && at < size; at += chunk) {
        ZSTD_inBuffer in = {(const char*)src + at, size - at < chunk ? size - at : chunk, 0};
        while (!ZSTD_isError(ret) && in.pos < in.size)
            ret = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_continue);
    }
    if (!ZSTD_isError(ret)) {
        ZSTD_inBuffer none = {NULL, 0, 0};
        ret = ZSTD_compressStream2(cctx, &out, &none, ZSTD_e_end);
        if (ret != 0 && !ZSTD_isError(ret))
            ret = (size_t)-ZSTD_error_dstSize_tooSmall;
    }
    ZSTD_freeCCtx(cctx);
    return ZSTD_isError(ret) ? ret : out.pos;
}
