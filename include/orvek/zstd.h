// Zstandard compression and decompression with caller-provided workspaces:
// contexts and streams are the library's static contexts, built inside a
// workspace the caller allocates (sized by the *_workspace_bound calls) and
// frees; nothing here allocates. Results are byte counts or, for values that
// zstd_is_error() accepts, negated library error codes. Link target: orvek_zstd.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

// Aliases the zstd library's types, so a zstd_cctx* is a ZSTD_CCtx* and needs no conversion, and
// declares the calls on them. Both directions run alike: size a workspace from the parameters or
// window limit, build the context inside it, then make the compress or decompress calls.
#define ORVEK_DEPS_C_HEADERS 1
#include <zstd.h>
#include <zstd_errors.h>
#undef ORVEK_DEPS_C_HEADERS

namespace orvek {

using zstd_error_code = ZSTD_ErrorCode;
using zstd_strategy = ZSTD_strategy;
using zstd_compression_parameters = ZSTD_compressionParameters;
using zstd_frame_parameters = ZSTD_frameParameters;
using zstd_parameters = ZSTD_parameters;
using zstd_cctx = ZSTD_CCtx;
using zstd_dctx = ZSTD_DCtx;
using zstd_cstream = ZSTD_CStream;
using zstd_dstream = ZSTD_DStream;
using zstd_in_buffer = ZSTD_inBuffer;
using zstd_out_buffer = ZSTD_outBuffer;
using zstd_frame_header = ZSTD_frameHeader;

ORVEK_C_BEGIN
unsigned int zstd_is_error(size_t code);
// Results are size_t, so a test for less than 0 is never true; ask zstd_is_error() first and take
// the code only from a result it accepts.
zstd_error_code zstd_get_error_code(size_t code);
const char* zstd_get_error_name(size_t code);

int zstd_min_clevel(void);
int zstd_max_clevel(void);
size_t zstd_compress_bound(size_t src_size);
zstd_parameters zstd_get_params(int level, unsigned long long estimated_src_size);

// The workspace cannot grow, so size it for the largest parameters the context will be run with.
size_t zstd_cctx_workspace_bound(const zstd_compression_parameters* parameters);
zstd_cctx* zstd_init_cctx(void* workspace, size_t workspace_size);
size_t zstd_compress_cctx(zstd_cctx* cctx, void* dst, size_t dst_capacity, const void* src,
                          size_t src_size, const zstd_parameters* parameters);

size_t zstd_cstream_workspace_bound(const zstd_compression_parameters* parameters);
zstd_cstream* zstd_init_cstream(const zstd_parameters* parameters,
                                unsigned long long pledged_src_size, void* workspace,
                                size_t workspace_size);
size_t zstd_reset_cstream(zstd_cstream* cstream, unsigned long long pledged_src_size);
// One call may leave input unread: the library advances pos in both buffers, so drain output and
// repeat until input->pos reaches input->size.
size_t zstd_compress_stream(zstd_cstream* cstream, zstd_out_buffer* output, zstd_in_buffer* input);
size_t zstd_flush_stream(zstd_cstream* cstream, zstd_out_buffer* output);
// A positive count that is no error means data is still held back; call again with more output
// room until it returns 0, or the frame stays incomplete.
size_t zstd_end_stream(zstd_cstream* cstream, zstd_out_buffer* output);

size_t zstd_dctx_workspace_bound(void);
zstd_dctx* zstd_init_dctx(void* workspace, size_t workspace_size);
size_t zstd_decompress_dctx(zstd_dctx* dctx, void* dst, size_t dst_capacity, const void* src,
                            size_t src_size);

size_t zstd_dstream_workspace_bound(size_t max_window_size);
// Give the same max_window_size as to the bound call; a frame needing a larger window fails to
// decode.
zstd_dstream* zstd_init_dstream(size_t max_window_size, void* workspace, size_t workspace_size);
size_t zstd_reset_dstream(zstd_dstream* dstream);
// 0 marks the end of a frame; another non-error value only means that more calls are needed.
size_t zstd_decompress_stream(zstd_dstream* dstream, zstd_out_buffer* output, zstd_in_buffer* input);

// src must start at a frame and hold all of it; adding the result to src steps to the next of
// several joined frames.
size_t zstd_find_frame_compressed_size(const void* src, size_t src_size);
// Only 0 means the header was filled in; a positive non-error result is the src_size needed to
// read it.
size_t zstd_get_frame_header(zstd_frame_header* header, const void* src, size_t src_size);
ORVEK_C_END

}  // namespace orvek
