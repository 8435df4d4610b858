// The AES S-box and its inverse, computed from their definition (the
// multiplicative inverse in GF(2^8) followed by the affine map) when
// compiling, and GF(2^8) multiplication for tables derived from them.
// Only the AES implementations include this.
#pragma once

#include <orvek/types.h>

namespace orvek::aes_gf {

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr u8 mul(u8 a, u8 b)
{
    u8 p = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & 1)
            p ^= a;
        bool high = a & 0x80;
        a = u8(a << 1);
        if (high)
            a ^= 0x1b;
        b >>= 1;
    }
    return p;
}

constexpr u8 rotl8(u8 v, int s) { return u8((v << s) | (v >> (8 - s))); }

// Aligned so that each 64-byte stretch of a box is one cache line.
struct alignas(64) sboxes {
    u8 fwd[256];
    u8 inv[256];
};

constexpr sboxes make_sboxes()
{
    // Powers of the generator 3 give every non-zero element; the inverse of
    // 3^i is 3^(255 - i).
    u8 exp[256] = {};
    u8 log[256] = {};
    u8 v = 1;
    for (int i = 0; i < 255; ++i) {
        exp[i] = v;
        log[v] = u8(i);
        v = mul(v, 3);
    }
    sboxes s{};
    for (int i = 0; i < 256; ++i) {
        u8 b = i ? exp[(255 - log[i]) % 255] : 0;
        u8 out = u8(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
        s.fwd[i] = out;
        s.inv[out] = u8(i);
    }
    return s;
}

inline constexpr sboxes boxes = make_sboxes();
static_assert(boxes.fwd[0] == 0x63 && boxes.fwd[1] == 0x7c && boxes.fwd[0x53] == 0xed && boxes.fwd[0xff] == 0x16);
static_assert(boxes.inv[0] == 0x52 && boxes.inv[0xff] == 0x7d);

}  // namespace orvek::aes_gf
