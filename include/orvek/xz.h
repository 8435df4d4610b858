// The XZ decoder: a multi-call decoder of .xz streams (LZMA2 with the
// branch/call/jump filters for x86, PowerPC, IA-64, ARM, ARM-Thumb, ARM64 and
// SPARC code; CRC32, CRC64, SHA-256 or no check). Link target: orvek_lzma.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

enum xz_mode {
    XZ_SINGLE,    // the whole stream in one call
    XZ_PREALLOC,  // multi-call; all memory taken at init for dictionaries up to dict_max
    XZ_DYNALLOC,  // multi-call; memory taken as the stream needs it, up to dict_max
};

enum xz_ret {
    XZ_OK,                 // progress; call again
    XZ_STREAM_END,         // the stream ended and its check matched
    XZ_UNSUPPORTED_CHECK,  // the stream's check type cannot be verified
    XZ_MEM_ERROR,          // memory could not be had
    XZ_MEMLIMIT_ERROR,     // the dictionary is larger than dict_max
    XZ_FORMAT_ERROR,       // not an .xz stream
    XZ_OPTIONS_ERROR,      // headers ask for something this decoder does not do
    XZ_DATA_ERROR,         // corrupt data
    XZ_BUF_ERROR,          // no progress possible (truncated input or full output)
};

// The caller's buffers: the decoder reads in[in_pos..in_size) and writes
// out[out_pos..out_size), advancing both positions.
struct xz_buf {
    const u8* in;
    size_t in_pos;
    size_t in_size;
    u8* out;
    size_t out_pos;
    size_t out_size;
};

struct xz_dec;

ORVEK_C_BEGIN
// A decoder, or null when memory is short. dict_max bounds the dictionary the
// streams may ask for (0 in XZ_DYNALLOC mode: no bound).
xz_dec* xz_dec_init(xz_mode mode, u32 dict_max);
// Decodes as much as the buffers allow. In XZ_SINGLE mode a stream that does
// not end within the buffers gives XZ_BUF_ERROR.
xz_ret xz_dec_run(xz_dec* s, xz_buf* b);
// Starts a new stream (after the end of one, or an error).
void xz_dec_reset(xz_dec* s);
void xz_dec_end(xz_dec* s);
ORVEK_C_END

}  // namespace orvek
