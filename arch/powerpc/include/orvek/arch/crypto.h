// The board's crypto primitives on the SPE unit (arch/powerpc/lib/
// blake2s_spe.S, chacha_spe.S and random_spe.S): each hook does the work and
// returns true, or returns false for data the routines do not take, which
// the portable code then handles.
#pragma once

#include <orvek/crypto/blake2s.h>
#include <orvek/types.h>

#include <cstddef>

namespace orvek {

extern "C" void spe_blake2s_compress(blake2s_hash_state* state, const u8* block, size_t nblocks, u32 inc);
extern "C" void spe_chacha_block(u32* state, u8* out, int nrounds);
extern "C" void spe_crng_extract(blake2s_hash_state* pool, const u32* seed_words, u8* key, u32* chacha_state,
                                 u8* rest);

// random_spe.S reads and writes the state record at these offsets.
static_assert(offsetof(blake2s_hash_state, t) == 32 && offsetof(blake2s_hash_state, f) == 40);
static_assert(offsetof(blake2s_hash_state, buf) == 48 && offsetof(blake2s_hash_state, buflen) == 112);
static_assert(offsetof(blake2s_hash_state, outlen) == 116);

// BLAKE2s compression of one or more word-aligned blocks.
inline bool arch_blake2s_compress(blake2s_hash_state* state, const u8* block, size_t nblocks, u32 inc)
{
    if (!nblocks || reinterpret_cast<uintptr_t>(block) % alignof(u32) != 0)
        return false;
    spe_blake2s_compress(state, block, nblocks, inc);
    return true;
}

// A ChaCha block of 12 or 20 rounds into a word-aligned buffer.
inline bool arch_chacha_block(u32* state, u8* out, int nrounds)
{
    if ((nrounds != 20 && nrounds != 12) || reinterpret_cast<uintptr_t>(out) % alignof(u32) != 0)
        return false;
    spe_chacha_block(state, out, nrounds);
    return true;
}

// The random generator's extraction of a key from its input pool and the
// fast key erasure on that key, in one (drivers/char/random.cpp has the
// steps): pool is the input pool, a BLAKE2s-256 state; seed_words are the
// eight words of the block the extraction hashes before its counter; the
// ChaCha block's first 32 bytes go to key, its last 32 to rest, and
// chacha_state is left keyed with the extracted key and counter 1. Takes a
// pool whose buffered length is a multiple of four, and word-aligned
// buffers.
inline bool arch_crng_extract(blake2s_hash_state* pool, const u32* seed_words, u8* key, u32* chacha_state, u8* rest)
{
    if (pool->buflen % 4 != 0 || pool->outlen != BLAKE2S_HASH_SIZE ||
        (reinterpret_cast<uintptr_t>(pool) | reinterpret_cast<uintptr_t>(key) |
         reinterpret_cast<uintptr_t>(chacha_state) | reinterpret_cast<uintptr_t>(rest)) % alignof(u32) != 0)
        return false;
    spe_crng_extract(pool, seed_words, key, chacha_state, rest);
    return true;
}

}  // namespace orvek
