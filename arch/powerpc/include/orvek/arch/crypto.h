// The board's crypto primitives on the SPE unit (arch/powerpc/lib/
// blake2s_spe.S and chacha_spe.S): each hook does the work and returns
// true, or returns false for data the routines do not take, which the
// portable code then handles.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct blake2s_hash_state;

extern "C" void spe_blake2s_compress(blake2s_hash_state* state, const u8* block, size_t nblocks, u32 inc);
extern "C" void spe_chacha_block(u32* state, u8* out, int nrounds);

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

}  // namespace orvek
