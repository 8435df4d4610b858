// Software population counts: the shift-and-add tree, without multiplication.
#include <orvek/bitops.h>

namespace orvek {

// Counts set bits by adding neighbouring fields, first pairs, then nibbles, then bytes; the 64-bit
// count is the sum of its two 32-bit halves.
unsigned int __sw_hweight32(unsigned int w)
{
    w = w - ((w >> 1) & 0x55555555);
    w = (w & 0x33333333) + ((w >> 2) & 0x33333333);
    // Masking after the addition is enough: two nibble counts total at most 8, which fits in four
    // bits.
    w = (w + (w >> 4)) & 0x0F0F0F0F;
    w = w + (w >> 8);
    w = w + (w >> 16);
    return w & 0xFF;
}

unsigned int __sw_hweight16(unsigned int w)
{
    unsigned int res = w - ((w >> 1) & 0x5555);
    res = (res & 0x3333) + ((res >> 2) & 0x3333);
    res = (res + (res >> 4)) & 0x0F0F;
    return (res + (res >> 8)) & 0x00FF;
}

unsigned int __sw_hweight8(unsigned int w)
{
    unsigned int res = w - ((w >> 1) & 0x55);
    res = (res & 0x33) + ((res >> 2) & 0x33);
    return (res + (res >> 4)) & 0x0F;
}

unsigned long __sw_hweight64(u64 w)
{
    return __sw_hweight32(static_cast<unsigned int>(w >> 32)) + __sw_hweight32(static_cast<unsigned int>(w));
}

}  // namespace orvek
