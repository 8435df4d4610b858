// Base64 encoding and decoding.
#include <orvek/base64.h>

namespace orvek {

namespace {

// Both directions shift bits through the accumulator ac, with bits counting those not yet
// consumed; the encoder looks sextets up in this table and the decoder inverts it by character
// ranges. Two small BCD conversions follow.
constexpr char base64_table[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

int base64_encode(const u8* src, int srclen, char* dst)
{
    u32 ac = 0;
    int bits = 0;
    char* cp = dst;
    for (int i = 0; i < srclen; i++) {
        ac = (ac << 8) | src[i];
        bits += 8;
        do {
            bits -= 6;
            *cp++ = base64_table[(ac >> bits) & 0x3f];
        } while (bits >= 6);
    }
    // One leftover byte leaves 2 bits, giving one more character and two '='; two leftover bytes
    // leave 4 bits, giving one character and one '='. No NUL is appended.
    if (bits) {
        *cp++ = base64_table[(ac << (6 - bits)) & 0x3f];
        bits -= 6;
    }
    while (bits < 0) {
        *cp++ = '=';
        bits += 2;
    }
    return int(cp - dst);
}

int base64_decode(const char* src, int srclen, u8* dst)
{
    u32 ac = 0;
    int bits = 0;
    u8* bp = dst;
    for (int i = 0; i < srclen; i++) {
        if (src[i] == '=') {
            // Six zero bits wherever it stands.
            ac = ac << 6;
            bits += 6;
            if (bits >= 8)
                bits -= 8;
            continue;
        }
        int v = base64_value(src[i]);
        if (v < 0)
            return -1;
        ac = (ac << 6) | u32(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *bp++ = u8(ac >> bits);
        }
    }
    // Leftover bits must be zero: "TQ" decodes to one byte, but "TR" fails because its low four
    // bits are 0001.
    if (ac & ((1u << bits) - 1))
        return -1;
    return int(bp - dst);
}

// Each nibble is one decimal digit, so 0x42 gives 42.
unsigned _bcd2bin(unsigned char val) { return (val & 0x0f) + (val >> 4) * 10; }

unsigned char _bin2bcd(unsigned val) { return static_cast<unsigned char>(((val / 10) << 4) + val % 10); }

}  // namespace orvek
