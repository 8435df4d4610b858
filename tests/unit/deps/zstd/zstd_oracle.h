// The host's plain build of the zstd library as the reference for frames
// (zstd_oracle.c): each call compresses src with the parameters p on a fresh
// context of its own and gives the frame's size or the library's error.
#pragma once

#include <stddef.h>

#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#endif
#include <zstd.h>

#ifdef __cplusplus
extern "C" {
#endif

// One call of the library's one-shot compression.
size_t zstd_oracle_compress(const ZSTD_parameters* p, void* dst, size_t capacity, const void* src, size_t size);
// The source pledged, fed in pieces of chunk bytes, then the frame ended.
size_t zstd_oracle_compress_stream(const ZSTD_parameters* p, void* dst, size_t capacity, const void* src, size_t size,
                                   size_t chunk);

#ifdef __cplusplus
}
#endif
