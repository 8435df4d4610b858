// The AES S-box, its inverse and GF(2^8) arithmetic, computed from their
// definition at compile time.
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

constexpr u8 inverse(u8 a)
{
    if (!a)
        return 0;
    // a^254 = a^-1, by square and multiply (few enough steps for every
    // compiler's constant evaluation of all 256 entries).
    u8 r = 1;
    for (unsigned e = 254; e; e >>= 1) {
        if (e & 1)
            r = mul(r, a);
        a = mul(a, a);
    }
    return r;
}

constexpr u8 rotl8(u8 v, int s) { return u8((v << s) | (v >> (8 - s))); }

// Aligned so that each 64-byte stretch of a box is one cache line.
struct alignas(64) sboxes {
    u8 fwd[256];
    u8 inv[256];
};

constexpr sboxes make_sboxes()
{
    sboxes s{};
    for (int i = 0; i < 256; ++i) {
        u8 b = inverse(u8(i));
        u8 v = u8(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
        s.fwd[i] = v;
        s.inv[v] = u8(i);
    }
    return s;
}

inline constexpr sboxes boxes = make_sboxes();
static_assert(boxes.fwd[0] == 0x63 && boxes.fwd[1] == 0x7c && boxes.fwd[0xff] == 0x16);
static_assert(boxes.inv[0] == 0x52 && boxes.inv[0xff] == 0x7d);

}  // namespace orvek::aes_gf
