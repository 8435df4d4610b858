// Base64 text (RFC 4648 alphabet, "=" padding) and BCD digits.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

constexpr int BASE64_CHARS(int nbytes) { return (nbytes + 2) / 3 * 4; }

ORVEK_C_BEGIN
// Writes 4 characters per started group of 3 bytes; returns their count.
int base64_encode(const u8* src, int len, char* dst);
// Returns the bytes written, or -1 for a character outside the alphabet, a
// NUL, or non-zero bits left after the last whole byte.
int base64_decode(const char* src, int len, u8* dst);

unsigned _bcd2bin(unsigned char val);
unsigned char _bin2bcd(unsigned val);
ORVEK_C_END

}  // namespace orvek
