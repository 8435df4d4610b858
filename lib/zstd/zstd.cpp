// The kernel's Zstandard interface: each call forwards to the library's
// static-context API.
#include <orvek/export.h>
#include <orvek/zstd.h>

namespace orvek {

namespace {

// Resets the context and applies the parameters and the pledged size, in the
// library's parameter order; the first error is the result.
size_t apply_parameters(ZSTD_CCtx* cctx, const zstd_parameters* p, unsigned long long pledged)
{
    // Clears the parameters as well as the session, so nothing set for an earlier frame on this
    // context carries over. It has to come first, because a reset also forgets the pledged size.
    size_t err = ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    if (ZSTD_isError(err))
        return err;
    err = ZSTD_CCtx_setPledgedSrcSize(cctx, pledged);
    if (ZSTD_isError(err))
        return err;
    // The three frame flags follow the compression parameters. The dictionary flag is inverted:
    // noDictIDFlag 0 turns ZSTD_c_dictIDFlag on, and any other value turns it off.
    const struct {
        ZSTD_cParameter param;
        int value;
    } settings[] = {
        {ZSTD_c_windowLog, int(p->cParams.windowLog)},
        {ZSTD_c_hashLog, int(p->cParams.hashLog)},
        {ZSTD_c_chainLog, int(p->cParams.chainLog)},
        {ZSTD_c_searchLog, int(p->cParams.searchLog)},
        {ZSTD_c_minMatch, int(p->cParams.minMatch)},
        {ZSTD_c_targetLength, int(p->cParams.targetLength)},
        {ZSTD_c_strategy, int(p->cParams.strategy)},
        {ZSTD_c_contentSizeFlag, p->fParams.contentSizeFlag},
        {ZSTD_c_checksumFlag, p->fParams.checksumFlag},
        {ZSTD_c_dictIDFlag, !p->fParams.noDictIDFlag},
    };
    // Stops at the first rejected value, leaving the earlier ones applied; the next call starts
    // with a full reset, so a half-configured context does not affect it.
    for (const auto& s : settings) {
        err = ZSTD_CCtx_setParameter(cctx, s.param, s.value);
        if (ZSTD_isError(err))
            return err;
    }
    return 0;
}

// The library takes an unknown size where callers pledge 0.
unsigned long long pledge(unsigned long long size) { return size ? size : ZSTD_CONTENTSIZE_UNKNOWN; }

}  // namespace

// Sizes and errors share one size_t, with errors at the very top of its range, so every size_t
// result that may be an error has to pass this test before it is used as a length.
unsigned int zstd_is_error(size_t code) { return ZSTD_isError(code); }
zstd_error_code zstd_get_error_code(size_t code) { return ZSTD_getErrorCode(code); }
const char* zstd_get_error_name(size_t code) { return ZSTD_getErrorName(code); }

int zstd_min_clevel(void) { return ZSTD_minCLevel(); }
int zstd_max_clevel(void) { return ZSTD_maxCLevel(); }
// The worst-case compressed size for src_size bytes in a single pass; a destination this large
// cannot be too small for zstd_compress_cctx().
size_t zstd_compress_bound(size_t src_size) { return ZSTD_compressBound(src_size); }

// The last argument is the dictionary size, fixed at 0. The library reads an estimate of 0 as an
// unknown size.
zstd_parameters zstd_get_params(int level, unsigned long long estimated_src_size)
{
    return ZSTD_getParams(level, estimated_src_size, 0);
}

size_t zstd_cctx_workspace_bound(const zstd_compression_parameters* parameters)
{
    return ZSTD_estimateCCtxSize_usingCParams(*parameters);
}

// The context is built inside the workspace, so there is nothing to free separately and the caller
// must keep that memory as long as the context is used. The library returns null if the memory is
// too small or not aligned to 8 bytes.
zstd_cctx* zstd_init_cctx(void* workspace, size_t workspace_size)
{
    if (!workspace)
        return nullptr;
    return ZSTD_initStaticCCtx(workspace, workspace_size);
}

size_t zstd_compress_cctx(zstd_cctx* cctx, void* dst, size_t dst_capacity, const void* src,
                          size_t src_size, const zstd_parameters* parameters)
{
    // src_size is pledged as it is, without pledge(), so 0 means an empty input here and not an
    // unknown size.
    size_t err = apply_parameters(cctx, parameters, src_size);
    if (ZSTD_isError(err))
        return err;
    return ZSTD_compress2(cctx, dst, dst_capacity, src, src_size);
}

size_t zstd_cstream_workspace_bound(const zstd_compression_parameters* parameters)
{
    return ZSTD_estimateCStreamSize_usingCParams(*parameters);
}

// Null covers each failure alike: no workspace, one the library refuses, or a parameter it
// rejects. A compression stream is the same library type as a compression context, which is why
// apply_parameters() accepts it.
zstd_cstream* zstd_init_cstream(const zstd_parameters* parameters,
                                unsigned long long pledged_src_size, void* workspace,
                                size_t workspace_size)
{
    if (!workspace)
        return nullptr;
    ZSTD_CStream* cstream = ZSTD_initStaticCStream(workspace, workspace_size);
    if (!cstream)
        return nullptr;
    if (ZSTD_isError(apply_parameters(cstream, parameters, pledge(pledged_src_size))))
        return nullptr;
    return cstream;
}

size_t zstd_reset_cstream(zstd_cstream* cstream, unsigned long long pledged_src_size)
{
    // Only the session is reset, so the parameters from zstd_init_cstream() stay in force for the
    // next frame. The new pledge must follow, as the reset drops the old one.
    size_t err = ZSTD_CCtx_reset(cstream, ZSTD_reset_session_only);
    if (ZSTD_isError(err))
        return err;
    err = ZSTD_CCtx_setPledgedSrcSize(cstream, pledge(pledged_src_size));
    return ZSTD_isError(err) ? err : 0;
}

// The library advances the positions in both buffers. A result that is not an error is only a hint
// for the next input size, not a count of bytes written.
size_t zstd_compress_stream(zstd_cstream* cstream, zstd_out_buffer* output, zstd_in_buffer* input)
{
    return ZSTD_compressStream(cstream, output, input);
}

// Returns the bytes still held inside the context: 0 means all is flushed, while a positive value
// asks for another call with more output room.
size_t zstd_flush_stream(zstd_cstream* cstream, zstd_out_buffer* output)
{
    return ZSTD_flushStream(cstream, output);
}

// Like the flush, but it also closes the frame; the frame is complete only once this returns 0.
size_t zstd_end_stream(zstd_cstream* cstream, zstd_out_buffer* output)
{
    return ZSTD_endStream(cstream, output);
}

size_t zstd_dctx_workspace_bound(void) { return ZSTD_estimateDCtxSize(); }

zstd_dctx* zstd_init_dctx(void* workspace, size_t workspace_size)
{
    if (!workspace)
        return nullptr;
    return ZSTD_initStaticDCtx(workspace, workspace_size);
}

size_t zstd_decompress_dctx(zstd_dctx* dctx, void* dst, size_t dst_capacity, const void* src,
                            size_t src_size)
{
    return ZSTD_decompressDCtx(dctx, dst, dst_capacity, src, src_size);
}

size_t zstd_dstream_workspace_bound(size_t max_window_size)
{
    return ZSTD_estimateDStreamSize(max_window_size);
}

// A static context cannot grow, so the workspace should be sized by zstd_dstream_workspace_bound()
// for the largest window expected; a frame that needs more memory fails while decoding.
zstd_dstream* zstd_init_dstream(size_t max_window_size, void* workspace, size_t workspace_size)
{
    if (!workspace)
        return nullptr;
    return ZSTD_initStaticDStream(workspace, workspace_size);
}

size_t zstd_reset_dstream(zstd_dstream* dstream)
{
    return ZSTD_DCtx_reset(dstream, ZSTD_reset_session_only);
}

// 0 means a frame is fully decoded and flushed; a positive value is a hint that more is to come,
// and errors are told apart with zstd_is_error().
size_t zstd_decompress_stream(zstd_dstream* dstream, zstd_out_buffer* output, zstd_in_buffer* input)
{
    return ZSTD_decompressStream(dstream, output, input);
}

// Measures the first frame only, without decompressing it, so a caller can step from one frame to
// the next.
size_t zstd_find_frame_compressed_size(const void* src, size_t src_size)
{
    return ZSTD_findFrameCompressedSize(src, src_size);
}

// Has three outcomes: 0 when the header is filled in, an error code, or a positive count of the
// source bytes needed to decode the header. A nonzero result is therefore not always an error.
size_t zstd_get_frame_header(zstd_frame_header* header, const void* src, size_t src_size)
{
    return ZSTD_getFrameHeader(header, src, src_size);
}

EXPORT_SYMBOL(zstd_is_error);
EXPORT_SYMBOL(zstd_get_error_code);
EXPORT_SYMBOL(zstd_get_error_name);
EXPORT_SYMBOL(zstd_min_clevel);
EXPORT_SYMBOL(zstd_max_clevel);
EXPORT_SYMBOL(zstd_compress_bound);
EXPORT_SYMBOL(zstd_get_params);
EXPORT_SYMBOL(zstd_cctx_workspace_bound);
EXPORT_SYMBOL(zstd_init_cctx);
EXPORT_SYMBOL(zstd_compress_cctx);
EXPORT_SYMBOL(zstd_cstream_workspace_bound);
EXPORT_SYMBOL(zstd_init_cstream);
EXPORT_SYMBOL(zstd_reset_cstream);
EXPORT_SYMBOL(zstd_compress_stream);
EXPORT_SYMBOL(zstd_flush_stream);
EXPORT_SYMBOL(zstd_end_stream);
EXPORT_SYMBOL(zstd_dctx_workspace_bound);
EXPORT_SYMBOL(zstd_init_dctx);
EXPORT_SYMBOL(zstd_decompress_dctx);
EXPORT_SYMBOL(zstd_dstream_workspace_bound);
EXPORT_SYMBOL(zstd_init_dstream);
EXPORT_SYMBOL(zstd_reset_dstream);
EXPORT_SYMBOL(zstd_decompress_stream);
EXPORT_SYMBOL(zstd_find_frame_compressed_size);
EXPORT_SYMBOL(zstd_get_frame_header);

}  // namespace orvek
