// The character-class table: ASCII in the lower half, Latin-1 in the upper.
#include <orvek/ctype.h>
#include <orvek/export.h>

namespace orvek {

namespace {

constexpr u8 class_of(unsigned c)
{
    u8 m = 0;
    // In Latin-1, 0xd7 and 0xf7 are the multiplication and division signs, so the letter ranges
    // step around them and the punctuation test takes them.
    if ((c >= 0x41 && c <= 0x5a) || (c >= 0xc0 && c <= 0xd6) || (c >= 0xd8 && c <= 0xde))
        m |= ctype_upper;
    if ((c >= 0x61 && c <= 0x7a) || (c >= 0xdf && c <= 0xf6) || c >= 0xf8)
        m |= ctype_lower;
    if (c >= 0x30 && c <= 0x39)
        m |= ctype_digit;
    if (c <= 0x1f || c == 0x7f)
        m |= ctype_cntrl;
    if ((c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
        (c >= 0x7b && c <= 0x7e) || (c >= 0xa1 && c <= 0xbf) || c == 0xd7 || c == 0xf7)
        m |= ctype_punct;
    if ((c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0)
        m |= ctype_space;
    // Letters only: the digits carry ctype_digit instead, so a test for hex digits has to accept
    // either bit.
    if ((c >= 0x41 && c <= 0x46) || (c >= 0x61 && c <= 0x66))
        m |= ctype_hex;
    if (c == 0x20 || c == 0xa0)
        m |= ctype_hardspace;
    return m;
}

}  // namespace

#define CT4(c) class_of(c), class_of(c + 1), class_of(c + 2), class_of(c + 3)
#define CT16(c) CT4(c), CT4(c + 4), CT4(c + 8), CT4(c + 12)
#define CT64(c) CT16(c), CT16(c + 16), CT16(c + 32), CT16(c + 48)

// Four blocks of 64 fill the table at compile time. Entries 0x80 to 0x9f have no class, and an
// index must lie in 0 to 255.
constinit const u8 _ctype[256] = {CT64(0x00), CT64(0x40), CT64(0x80), CT64(0xc0)};

#undef CT4
#undef CT16
#undef CT64

EXPORT_SYMBOL(_ctype);

}  // namespace orvek
