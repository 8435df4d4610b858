// The ChaCha block and HChaCha functions.
#include <orvek/arch/crypto.h>
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/crypto/chacha.h>
#include <orvek/export.h>

#include "crypto_internal.h"

namespace orvek {

namespace {

// Runs the ChaCha permutation for two callers: chacha_block_generic turns a 16-word state into 64
// bytes of keystream and advances the block counter in word 12, and hchacha_block_generic derives
// eight words from a state it leaves unchanged. Both permute a local copy and wipe it afterwards.
inline void quarter_round(u32* x, int a, int b, int c, int d)
{
    x[a] += x[b]; x[d] = rol32(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rol32(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rol32(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rol32(x[b] ^ x[c], 7);
}

void chacha_permute(u32* x, int nrounds)
{
    WARN_ON_ONCE(nrounds != 20 && nrounds != 12);
    for (int i = 0; i < nrounds; i += 2) {
        quarter_round(x, 0, 4, 8, 12);
        quarter_round(x, 1, 5, 9, 13);
        quarter_round(x, 2, 6, 10, 14);
        quarter_round(x, 3, 7, 11, 15);
        // The four calls above mix columns, these four diagonals. One pass is two rounds, so 20
        // rounds take 10 passes.
        quarter_round(x, 0, 5, 10, 15);
        quarter_round(x, 1, 6, 11, 12);
        quarter_round(x, 2, 7, 8, 13);
        quarter_round(x, 3, 4, 9, 14);
    }
}

}  // namespace

void chacha_block_generic(u32* state, u8* out, int nrounds)
{
    // The architecture's version where it has one for this block.
    if (arch_chacha_block(state, out, nrounds))
        return;
    u32 x[CHACHA_STATE_WORDS];
    for (unsigned i = 0; i < CHACHA_STATE_WORDS; ++i)
        x[i] = state[i];
    chacha_permute(x, nrounds);
    if (reinterpret_cast<uintptr_t>(out) % alignof(u32) == 0) {
        // One byte-order-converting store per word.
        void* words = __builtin_assume_aligned(out, alignof(u32));
        for (unsigned i = 0; i < CHACHA_STATE_WORDS; ++i) {
            // The permutation alone can be run backwards; adding the input state prevents that.
            le32 w = cpu_to_le32(x[i] + state[i]);
            __builtin_memcpy(static_cast<u8*>(words) + 4 * i, &w, sizeof w);
        }
    } else {
        for (unsigned i = 0; i < CHACHA_STATE_WORDS; ++i)
            put_unaligned_le32(x[i] + state[i], out + 4 * i);
    }
    // The next call then yields the next block. The counter wraps from 0xffffffff to 0 without a
    // carry into word 13.
    state[12]++;
    crypto_wipe(x, sizeof x);
}

void hchacha_block_generic(const u32* state, u32* out, int nrounds)
{
    u32 x[CHACHA_STATE_WORDS];
    for (unsigned i = 0; i < CHACHA_STATE_WORDS; ++i)
        x[i] = state[i];
    chacha_permute(x, nrounds);
    // Takes the first and last rows, without adding the input state.
    for (unsigned i = 0; i < 4; ++i) {
        out[i] = x[i];
        out[4 + i] = x[12 + i];
    }
    crypto_wipe(x, sizeof x);
}

EXPORT_SYMBOL(hchacha_block_generic);

}  // namespace orvek
