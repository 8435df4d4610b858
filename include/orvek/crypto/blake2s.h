// The BLAKE2s hash (10 rounds, 64-byte blocks). The caller fills h, t, f
// and the digest length as BLAKE2s defines for its hash; update and final
// carry on from there.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

constexpr unsigned BLAKE2S_BLOCK_SIZE = 64;
constexpr unsigned BLAKE2S_HASH_SIZE = 32;
constexpr unsigned BLAKE2S_KEY_SIZE = 32;

struct blake2s_hash_state {
    u32 h[8];
    u32 t[2];  // byte counter, low word first
    u32 f[2];  // finalisation flags
    u8 buf[BLAKE2S_BLOCK_SIZE];
    u32 buflen;  // 0 to 64
    u32 outlen;  // digest length in bytes
};

// The initial chaining values.
inline constexpr u32 BLAKE2S_IV[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

ORVEK_C_BEGIN
// Absorbs inlen bytes; a full last block stays buffered for final.
void blake2s_update(blake2s_hash_state* state, const u8* in, size_t inlen);
// Writes the digest (outlen bytes) and wipes the state.
void blake2s_final(blake2s_hash_state* state, u8* out);
// nblocks 64-byte blocks, adding inc to the counter before each.
void blake2s_compress(blake2s_hash_state* state, const u8* block, size_t nblocks, u32 inc);
// The library's start-up: there is nothing to prepare; returns 0.
int blake2s_mod_init();
ORVEK_C_END

}  // namespace orvek
