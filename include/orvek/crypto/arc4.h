// The ARC4 stream cipher: a key schedule and a keystream that carries on
// across calls.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

constexpr unsigned ARC4_MIN_KEY_SIZE = 1;
constexpr unsigned ARC4_MAX_KEY_SIZE = 256;

struct arc4_state {
    u32 S[256];  // the permutation, one byte value per word
    u32 x;
    u32 y;
};

ORVEK_C_BEGIN
// Always 0; the key bytes are used cyclically.
int arc4_setkey(arc4_state* ctx, const u8* in_key, unsigned key_len);
// XORs len keystream bytes with in into out (which may equal in).
void arc4_crypt(arc4_state* ctx, u8* out, const u8* in, unsigned len);
ORVEK_C_END

}  // namespace orvek
