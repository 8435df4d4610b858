/*
 * Bytes that the board's compressor cannot shrink, for the board's test
 * programs that fill a file system: noise() writes n bytes of a xorshift
 * stream started from seed, the same bytes for the same seed.
 */
#ifndef ORVEK_TESTS_USER_NOISE_H
#define ORVEK_TESTS_USER_NOISE_H

#include <stddef.h>

static inline void noise(char *out, size_t n, unsigned seed)
{
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = (char)x;
    }
}

#endif
