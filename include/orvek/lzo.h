// LZO1X compression with the fast LZO1X-1 method, its lzo-rle variant (a
// versioned stream with a run-length instruction for zero bytes), and the
// bounds-checked decoder that reads both. Nothing here allocates or keeps
// state between calls: each compression call takes the caller's work area of
// LZO1X_1_MEM_COMPRESS bytes. Lengths are in-out where a pointer is taken:
// the output capacity on entry (ignored by the unbounded compressors), the
// bytes produced on return.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

// The compressor's dictionary: 8192 16-bit block positions.
constexpr unsigned LZO1X_1_MEM_COMPRESS = 16384;

// The room the unbounded compressors may need for x input bytes: the
// literal-run length bytes of incompressible input, the lzo-rle header, the
// end marker and the 16-byte over-copy of a short literal run.
constexpr size_t lzo1x_worst_compress(size_t x) { return x + x / 16 + 64 + 3 + 2; }

// Result codes.
enum : int {
    LZO_E_OK = 0,
    LZO_E_ERROR = -1,                // malformed stream
    LZO_E_INPUT_OVERRUN = -4,        // the input ends inside an instruction
    LZO_E_OUTPUT_OVERRUN = -5,       // the output does not fit the capacity
    LZO_E_LOOKBEHIND_OVERRUN = -6,   // a match reaches before the output start
    LZO_E_INPUT_NOT_CONSUMED = -8,   // bytes follow the end marker
};

ORVEK_C_BEGIN
// The generic compressors: bitstream version 0 writes plain LZO1X, 1 writes
// lzo-rle. The unbounded one always returns 0 and needs an output of
// lzo1x_worst_compress(in_len) bytes; the bounded one never writes past
// *out_len and returns LZO_E_OUTPUT_OVERRUN when the stream does not fit
// (possibly up to 16 bytes before the exact size would: short literal runs
// are copied in whole words).
int lzogeneric1x_1_compress(const u8* in, size_t in_len, u8* out, size_t* out_len, void* wrkmem,
                            int bitstream_version);
int lzogeneric1x_1_compress_safe(const u8* in, size_t in_len, u8* out, size_t* out_len, void* wrkmem,
                                 int bitstream_version);

int lzo1x_1_compress(const u8* in, size_t in_len, u8* out, size_t* out_len, void* wrkmem);
int lzorle1x_1_compress(const u8* in, size_t in_len, u8* out, size_t* out_len, void* wrkmem);
int lzo1x_1_compress_safe(const u8* in, size_t in_len, u8* out, size_t* out_len, void* wrkmem);
int lzorle1x_1_compress_safe(const u8* in, size_t in_len, u8* out, size_t* out_len, void* wrkmem);

// Decodes plain LZO1X or lzo-rle into out, whose capacity is *out_len.
// Never reads past in_len nor writes past the capacity; bytes after the
// produced length but inside the capacity may be overwritten. *out_len is
// the bytes produced, also on an error (except a malformed over-long count).
int lzo1x_decompress_safe(const u8* in, size_t in_len, u8* out, size_t* out_len);
ORVEK_C_END

}  // namespace orvek
