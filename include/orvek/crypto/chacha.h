// The ChaCha block function (20 or 12 rounds) over a caller-laid-out state:
// four constant words, eight key words, the block counter (word 12) and
// three nonce words, all in CPU order.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

constexpr unsigned CHACHA_STATE_WORDS = 16;
constexpr unsigned CHACHA_BLOCK_SIZE = 64;
constexpr unsigned CHACHA_KEY_SIZE = 32;

ORVEK_C_BEGIN
// One keystream block into out (little-endian words); advances word 12 by
// one without carrying into word 13. A round count other than 20 or 12
// warns once and still runs.
void chacha_block_generic(u32* state, u8* out, int nrounds);
// The HChaCha words (0-3 and 12-15 of the permuted state) into out; the
// state is unchanged.
void hchacha_block_generic(const u32* state, u32* out, int nrounds);
ORVEK_C_END

// The four constant words, "expand 32-byte k".
inline void chacha_init_consts(u32* state)
{
    state[0] = 0x61707865;
    state[1] = 0x3320646e;
    state[2] = 0x79622d32;
    state[3] = 0x6b206574;
}

}  // namespace orvek
