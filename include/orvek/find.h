// Searches for set and clear bits in bitmaps. Every search returns the size
// passed in when nothing is found; the next-bit searches return it at once
// when the offset is at or beyond the size.
#pragma once

#include <orvek/bitops.h>

namespace orvek {

ORVEK_C_BEGIN
unsigned long _find_first_bit(const unsigned long* addr, unsigned long size);
unsigned long _find_first_zero_bit(const unsigned long* addr, unsigned long size);
unsigned long _find_first_and_bit(const unsigned long* a, const unsigned long* b, unsigned long size);
unsigned long _find_next_bit(const unsigned long* addr, unsigned long size, unsigned long offset);
unsigned long _find_next_zero_bit(const unsigned long* addr, unsigned long size, unsigned long offset);
unsigned long _find_next_and_bit(const unsigned long* a, const unsigned long* b, unsigned long size,
                                 unsigned long offset);
unsigned long _find_next_andnot_bit(const unsigned long* a, const unsigned long* b, unsigned long size,
                                    unsigned long offset);
unsigned long _find_next_or_bit(const unsigned long* a, const unsigned long* b, unsigned long size,
                                unsigned long offset);
// Last set bit; the size when none is set (0 for size 0).
unsigned long _find_last_bit(const unsigned long* addr, unsigned long size);
// The n-th set bit, counting from 0.
unsigned long __find_nth_bit(const unsigned long* addr, unsigned long size, unsigned long n);
unsigned long __find_nth_and_bit(const unsigned long* a, const unsigned long* b, unsigned long size,
                                 unsigned long n);
unsigned long __find_nth_andnot_bit(const unsigned long* a, const unsigned long* b, unsigned long size,
                                    unsigned long n);
unsigned long __find_nth_and_andnot_bit(const unsigned long* a, const unsigned long* b, const unsigned long* c,
                                        unsigned long size, unsigned long n);
// Little-endian bit order: bit n is bit (n mod 8) of byte n / 8.
unsigned long _find_first_zero_bit_le(const void* addr, unsigned long size);
unsigned long _find_next_zero_bit_le(const void* addr, unsigned long size, unsigned long offset);
unsigned long _find_next_bit_le(const void* addr, unsigned long size, unsigned long offset);
// The next set bit at or after offset: stores its 8-bit group in *clump and
// returns the group's first bit (8k); the size when none.
unsigned long find_next_clump8(unsigned long* clump, const unsigned long* addr, unsigned long size,
                               unsigned long offset);
ORVEK_C_END

inline unsigned long find_first_bit(const unsigned long* a, unsigned long size) { return _find_first_bit(a, size); }
inline unsigned long find_first_zero_bit(const unsigned long* a, unsigned long size) { return _find_first_zero_bit(a, size); }
inline unsigned long find_first_and_bit(const unsigned long* a, const unsigned long* b, unsigned long size)
{
    return _find_first_and_bit(a, b, size);
}
inline unsigned long find_next_bit(const unsigned long* a, unsigned long size, unsigned long off)
{
    return _find_next_bit(a, size, off);
}
inline unsigned long find_next_zero_bit(const unsigned long* a, unsigned long size, unsigned long off)
{
    return _find_next_zero_bit(a, size, off);
}
inline unsigned long find_next_and_bit(const unsigned long* a, const unsigned long* b, unsigned long size,
                                       unsigned long off)
{
    return _find_next_and_bit(a, b, size, off);
}
inline unsigned long find_next_andnot_bit(const unsigned long* a, const unsigned long* b, unsigned long size,
                                          unsigned long off)
{
    return _find_next_andnot_bit(a, b, size, off);
}
inline unsigned long find_next_or_bit(const unsigned long* a, const unsigned long* b, unsigned long size,
                                      unsigned long off)
{
    return _find_next_or_bit(a, b, size, off);
}
inline unsigned long find_last_bit(const unsigned long* a, unsigned long size) { return _find_last_bit(a, size); }
inline unsigned long find_nth_bit(const unsigned long* a, unsigned long size, unsigned long n)
{
    return __find_nth_bit(a, size, n);
}
inline unsigned long find_first_zero_bit_le(const void* a, unsigned long size) { return _find_first_zero_bit_le(a, size); }
inline unsigned long find_next_zero_bit_le(const void* a, unsigned long size, unsigned long off)
{
    return _find_next_zero_bit_le(a, size, off);
}
inline unsigned long find_next_bit_le(const void* a, unsigned long size, unsigned long off)
{
    return _find_next_bit_le(a, size, off);
}

#define for_each_set_bit(bit, addr, size) \
    for ((bit) = 0; (bit) = ::orvek::find_next_bit((addr), (size), (bit)), (bit) < (size); (bit)++)
#define for_each_clear_bit(bit, addr, size) \
    for ((bit) = 0; (bit) = ::orvek::find_next_zero_bit((addr), (size), (bit)), (bit) < (size); (bit)++)
#define for_each_set_clump8(start, clump, bits, size)                                          \
    for ((start) = ::orvek::find_next_clump8(&(clump), (bits), (size), 0); (start) < (size); \
         (start) = ::orvek::find_next_clump8(&(clump), (bits), (size), (start) + 8))

}  // namespace orvek
