// DEFLATE compression and decompression (zlib) with caller-provided
// workspaces. The caller allocates `workspace` with the size the matching
// workspace-size call returns and keeps it for the stream's life; the library
// allocates nothing else. Link target: orvek_zlib.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

// Flush modes.
enum : int {
    Z_NO_FLUSH = 0,
    Z_PARTIAL_FLUSH = 1,
    Z_SYNC_FLUSH = 2,
    Z_FULL_FLUSH = 3,
    Z_FINISH = 4,
    Z_BLOCK = 5,
    Z_TREES = 6,
};

// Results.
enum : int {
    Z_OK = 0,
    Z_STREAM_END = 1,
    Z_NEED_DICT = 2,
    Z_ERRNO = -1,
    Z_STREAM_ERROR = -2,
    Z_DATA_ERROR = -3,
    Z_MEM_ERROR = -4,
    Z_BUF_ERROR = -5,
    Z_VERSION_ERROR = -6,
};

// Levels, strategies and the method.
enum : int {
    Z_NO_COMPRESSION = 0,
    Z_BEST_SPEED = 1,
    Z_BEST_COMPRESSION = 9,
    Z_DEFAULT_COMPRESSION = -1,
    Z_FILTERED = 1,
    Z_HUFFMAN_ONLY = 2,
    Z_RLE = 3,
    Z_FIXED = 4,
    Z_DEFAULT_STRATEGY = 0,
    Z_DEFLATED = 8,
};

// Window bits 8..15 give a zlib stream (header and Adler-32 trailer), -8..-15
// a raw DEFLATE stream, 16 + 8..15 a gzip stream; inflate also takes 32 +
// 8..15 to detect zlib or gzip.
constexpr int MAX_WBITS = 15;
constexpr int MAX_MEM_LEVEL = 9;
constexpr int DEF_MEM_LEVEL = 8;

struct z_stream_s {
    const u8* next_in;        // next input byte
    unsigned avail_in;        // bytes available at next_in
    unsigned long total_in;   // input bytes read so far
    u8* next_out;             // next output byte goes here
    unsigned avail_out;       // room left at next_out
    unsigned long total_out;  // bytes written so far
    const char* msg;          // last error text, or null
    void* state;              // the library's stream (inside the workspace)
    void* workspace;          // caller-provided working memory
    int data_type;            // deflate's guess of the data type
    unsigned long adler;      // Adler-32 or CRC-32 of the data so far
};
using z_stream = z_stream_s;
using z_streamp = z_stream*;

ORVEK_C_BEGIN
int zlib_deflate_workspacesize(int window_bits, int mem_level);
int zlib_deflateInit2(z_streamp strm, int level, int method, int window_bits, int mem_level,
                      int strategy);
int zlib_deflate(z_streamp strm, int flush);
int zlib_deflateReset(z_streamp strm);
int zlib_deflateEnd(z_streamp strm);

int zlib_inflate_workspacesize(void);
int zlib_inflateInit2(z_streamp strm, int window_bits);
int zlib_inflate(z_streamp strm, int flush);
int zlib_inflateReset(z_streamp strm);
int zlib_inflateEnd(z_streamp strm);

// Decodes one raw DEFLATE stream (no zlib or gzip header) of len bytes at
// buf into the sz bytes at out: the bytes produced, -ENOMEM without memory
// for the decoder, -EINVAL for a stream that does not end within the input
// and the output. Built with the deflate algorithms (crypto/deflate.cpp).
int zlib_inflate_blob(void* out, unsigned sz, const void* buf, unsigned len);
ORVEK_C_END

}  // namespace orvek
