// BLAKE2s: the buffered update, the final block and the compression
// function.
#include <orvek/arch/crypto.h>
#include <orvek/bitops.h>
#include <orvek/byteorder.h>
#include <orvek/crypto/blake2s.h>
#include <orvek/init.h>

#include <utility>

#include "crypto_internal.h"

namespace orvek {

namespace {

// Hashes a message piece by piece into a state that the caller holds. blake2s_update gathers bytes
// in the state's buffer and passes full blocks to blake2s_compress, holding the latest one back;
// blake2s_final pads what is buffered, compresses it with the final flag set and writes the
// digest. Compression mixes sixteen message words into sixteen working words over ten rounds, and
// each round takes the message words in the order of one row of this table. The state must be set
// up before the first call and not used after blake2s_final, which wipes it.
constexpr u8 SIGMA[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// Each statement uses the sum or rotation made just before it, so the order is fixed. The
// additions are meant to wrap modulo 2^32.
[[gnu::always_inline]] inline void mix(u32* v, int a, int b, int c, int d, u32 x, u32 y)
{
    v[a] += v[b] + x; v[d] = ror32(v[d] ^ v[a], 16);
    v[c] += v[d];     v[b] = ror32(v[b] ^ v[c], 12);
    v[a] += v[b] + y; v[d] = ror32(v[d] ^ v[a], 8);
    v[c] += v[d];     v[b] = ror32(v[b] ^ v[c], 7);
}

// Round R with its permutation known at compile time: every message word is
// one load at a fixed offset, and the working words stay in registers.
template <size_t R>
[[gnu::always_inline]] inline void blake2s_round(u32* v, const u32* m)
{
    constexpr const u8* s = SIGMA[R];
    mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    // The four calls above mix the columns of v seen as a 4 by 4 matrix; these four mix its
    // diagonals, 0, 5, 10, 15 being the main one.
    mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

template <size_t... R>
[[gnu::always_inline]] inline void blake2s_rounds(u32* v, const u32* m, std::index_sequence<R...>)
{
    (blake2s_round<R>(v, m), ...);
}

}  // namespace

// inc is the number of message bytes that one block adds to the counter: the block size from
// blake2s_update, the buffered count for the last block. A smaller inc therefore goes with nblocks
// = 1.
void blake2s_compress(blake2s_hash_state* state, const u8* block, size_t nblocks, u32 inc)
{
    // The architecture's version where it has one for these blocks.
    if (arch_blake2s_compress(state, block, nblocks, inc))
        return;
    u32 m[16];
    u32 v[16];
    for (; nblocks; --nblocks, block += BLAKE2S_BLOCK_SIZE) {
        state->t[0] += inc;
        // Carries into the high counter word: a sum that wrapped is below inc. With t[0] =
        // 0xffffffc0 and inc = 64 the sum is 0, which is less than 64, so t[1] goes up by one.
        state->t[1] += state->t[0] < inc;
        if (reinterpret_cast<uintptr_t>(block) % alignof(u32) == 0) {
            // One byte-order-converting load per word.
            const void* words = __builtin_assume_aligned(block, alignof(u32));
            for (unsigned i = 0; i < 16; ++i) {
                le32 w;
                __builtin_memcpy(&w, static_cast<const u8*>(words) + 4 * i, sizeof w);
                m[i] = le32_to_cpu(w);
            }
        } else {
            for (unsigned i = 0; i < 16; ++i)
                m[i] = get_unaligned_le32(block + 4 * i);
        }
        for (unsigned i = 0; i < 8; ++i) {
            v[i] = state->h[i];
            v[8 + i] = BLAKE2S_IV[i];
        }
        v[12] ^= state->t[0];
        v[13] ^= state->t[1];
        // blake2s_final sets f[0] to all ones, so for the closing block this inverts v[14] and the
        // result differs from that of the same block in mid-message.
        v[14] ^= state->f[0];
        v[15] ^= state->f[1];
        blake2s_rounds(v, m, std::make_index_sequence<10>());
        for (unsigned i = 0; i < 8; ++i)
            state->h[i] ^= v[i] ^ v[8 + i];
    }
    crypto_wipe(m, sizeof m);
    crypto_wipe(v, sizeof v);
}

void blake2s_update(blake2s_hash_state* state, const u8* in, size_t inlen)
{
    if (!inlen)
        return;
    size_t fill = BLAKE2S_BLOCK_SIZE - state->buflen;
    // Strictly greater, because a block that exactly fills the buffer may be the last one and then
    // has to wait for blake2s_final. With buflen = 40 and inlen = 24, fill is 24 and the bytes are
    // just buffered.
    if (inlen > fill) {
        __builtin_memcpy(state->buf + state->buflen, in, fill);
        blake2s_compress(state, state->buf, 1, BLAKE2S_BLOCK_SIZE);
        state->buflen = 0;
        in += fill;
        inlen -= fill;
    }
    if (inlen > BLAKE2S_BLOCK_SIZE) {
        // Rounds up and takes one off, so that 1 to 64 bytes remain for the buffer. For inlen =
        // 128 this gives 191 / 64 - 1 = 1 block and 64 bytes left; for 130 it gives 2 blocks and 2
        // bytes.
        size_t nblocks = (inlen + BLAKE2S_BLOCK_SIZE - 1) / BLAKE2S_BLOCK_SIZE - 1;
        blake2s_compress(state, in, nblocks, BLAKE2S_BLOCK_SIZE);
        in += nblocks * BLAKE2S_BLOCK_SIZE;
        inlen -= nblocks * BLAKE2S_BLOCK_SIZE;
    }
    __builtin_memcpy(state->buf + state->buflen, in, inlen);
    state->buflen += u32(inlen);
}

void blake2s_final(blake2s_hash_state* state, u8* out)
{
    state->f[0] = 0xffffffff;
    u32 buflen = state->buflen;
    if (buflen % 4 == 0 && reinterpret_cast<uintptr_t>(state) % alignof(u32) == 0) {
        // The padding a word at a time, in line (none for a full block).
        auto* words = static_cast<u32*>(__builtin_assume_aligned(state->buf, alignof(u32)));
        for (u32 i = buflen / 4; i < BLAKE2S_BLOCK_SIZE / 4; ++i)
            words[i] = 0;
    } else {
        __builtin_memset(state->buf + buflen, 0, BLAKE2S_BLOCK_SIZE - buflen);
    }
    // Counts buflen bytes, not a whole block, so the zero padding stays out of the length.
    blake2s_compress(state, state->buf, 1, buflen);
    if (state->outlen == BLAKE2S_HASH_SIZE && reinterpret_cast<uintptr_t>(out) % alignof(u32) == 0) {
        // The whole digest straight into the caller's buffer: one
        // byte-order-converting store per word.
        void* words = __builtin_assume_aligned(out, alignof(u32));
        for (unsigned i = 0; i < 8; ++i) {
            le32 w = cpu_to_le32(state->h[i]);
            __builtin_memcpy(static_cast<u8*>(words) + 4 * i, &w, sizeof w);
        }
    } else if (state->outlen == BLAKE2S_HASH_SIZE) {
        for (unsigned i = 0; i < 8; ++i)
            put_unaligned_le32(state->h[i], out + 4 * i);
    } else {
        // A shorter digest is a prefix of the full one, so all words are encoded here and outlen
        // bytes copied; out need not hold more than that.
        alignas(4) u8 digest[BLAKE2S_HASH_SIZE];
        for (unsigned i = 0; i < 8; ++i)
            put_unaligned_le32(state->h[i], digest + 4 * i);
        __builtin_memcpy(out, digest, state->outlen);
        crypto_wipe(digest, sizeof digest);
    }
    crypto_wipe(state, sizeof *state);
}

__init int blake2s_mod_init() { return 0; }
device_initcall(blake2s_mod_init);

}  // namespace orvek
