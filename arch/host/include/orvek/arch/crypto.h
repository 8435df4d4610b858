// The simulated board's crypto primitives: none of its own, the portable
// code does all the work.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct blake2s_hash_state;

inline bool arch_blake2s_compress(blake2s_hash_state*, const u8*, size_t, u32) { return false; }
inline bool arch_chacha_block(u32*, u8*, int) { return false; }
inline bool arch_crng_extract(blake2s_hash_state*, const u32*, u8*, u32*, u8*) { return false; }

}  // namespace orvek
