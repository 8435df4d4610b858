// The Jenkins lookup3 hash over bytes and over 32-bit words.
#pragma once

#include <orvek/bitops.h>
#include <orvek/types.h>

namespace orvek {

// Hashes a key to 32 bits for table lookup, with no claim to cryptographic strength. Both hash
// functions seed three words from the length and initval, stir in 12 bytes per __jhash_mix, and
// close the tail with __jhash_final, returning c. Pass the same initval whenever hashes are to be
// compared.
constexpr u32 JHASH_INITVAL = 0xdeadbeef;

// Each step can be undone, so mixing loses nothing already absorbed in a, b and c.
[[gnu::always_inline]] inline void __jhash_mix(u32& a, u32& b, u32& c)
{
    a -= c; a ^= rol32(c, 4);  c += b;
    b -= a; b ^= rol32(a, 6);  a += c;
    c -= b; c ^= rol32(b, 8);  b += a;
    a -= c; a ^= rol32(c, 16); c += b;
    b -= a; b ^= rol32(a, 19); a += c;
    c -= b; c ^= rol32(b, 4);  b += a;
}

[[gnu::always_inline]] inline void __jhash_final(u32& a, u32& b, u32& c)
{
    c ^= b; c -= rol32(b, 14);
    a ^= c; a -= rol32(c, 11);
    b ^= a; b -= rol32(a, 25);
    c ^= b; c -= rol32(b, 16);
    a ^= c; a -= rol32(c, 4);
    b ^= a; b -= rol32(a, 14);
    c ^= b; c -= rol32(b, 24);
}

// Whole 12-byte blocks are read as three native 32-bit words; the last 1 to
// 12 bytes are added byte by byte, byte k of a word at bit 8 * k.
inline u32 jhash(const void* key, u32 length, u32 initval)
{
    const u8* k = static_cast<const u8*>(key);
    u32 a, b, c;
    a = b = c = JHASH_INITVAL + length + initval;
    // Strictly greater, so a last full block is left for the final mix: 24 bytes take one pass,
    // then case 12.
    while (length > 12) {
        u32 w[3];
        // Copying lets key have any alignment.
        __builtin_memcpy(w, k, 12);
        a += w[0];
        b += w[1];
        c += w[2];
        __jhash_mix(a, b, c);
        length -= 12;
        k += 12;
    }
    switch (length) {
    case 12: c += static_cast<u32>(k[11]) << 24; [[fallthrough]];
    case 11: c += static_cast<u32>(k[10]) << 16; [[fallthrough]];
    case 10: c += static_cast<u32>(k[9]) << 8; [[fallthrough]];
    case 9: c += k[8]; [[fallthrough]];
    case 8: b += static_cast<u32>(k[7]) << 24; [[fallthrough]];
    case 7: b += static_cast<u32>(k[6]) << 16; [[fallthrough]];
    case 6: b += static_cast<u32>(k[5]) << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += static_cast<u32>(k[3]) << 24; [[fallthrough]];
    case 3: a += static_cast<u32>(k[2]) << 16; [[fallthrough]];
    case 2: a += static_cast<u32>(k[1]) << 8; [[fallthrough]];
    case 1:
        a += k[0];
        __jhash_final(a, b, c);
        break;
    // Reached only for an empty key, which returns the seed unmixed.
    case 0:
        break;
    }
    return c;
}

// The same mixing over length 32-bit words.
[[gnu::always_inline]] inline u32 jhash2(const u32* k, u32 length, u32 initval)
{
    u32 a, b, c;
    // The length counts in bytes, so on a little-endian machine 3 words hash as jhash does over
    // the same 12 bytes.
    a = b = c = JHASH_INITVAL + (length << 2) + initval;
    while (length > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        __jhash_mix(a, b, c);
        length -= 3;
        k += 3;
    }
    switch (length) {
    case 3: c += k[2]; [[fallthrough]];
    case 2: b += k[1]; [[fallthrough]];
    case 1:
        a += k[0];
        __jhash_final(a, b, c);
        break;
    case 0:
        break;
    }
    return c;
}

}  // namespace orvek
