// Single-bit operations on arrays of 32-bit words and bit scans of one word.
// Bit n is bit (n mod 32) of word n / 32, counting from the least significant.
#pragma once

#include <orvek/arch/atomic.h>
#include <orvek/compiler.h>
#include <orvek/kernel.h>
#include <orvek/types.h>

namespace orvek {

constexpr unsigned long BIT(unsigned n) { return 1ul << n; }
constexpr unsigned long BIT_MASK(unsigned long nr) { return 1ul << (nr % BITS_PER_LONG); }
constexpr unsigned long BIT_WORD(unsigned long nr) { return nr / BITS_PER_LONG; }
constexpr unsigned long BITS_TO_LONGS(unsigned long nr) { return (nr + BITS_PER_LONG - 1) / BITS_PER_LONG; }
constexpr unsigned long BITS_TO_U64(unsigned long nr) { return (nr + 63) / 64; }
constexpr unsigned long BITS_TO_BYTES(unsigned long nr) { return (nr + 7) / 8; }
// Ones from bit l up to bit h of a word (h >= l).
constexpr unsigned long GENMASK(unsigned h, unsigned l) { return (~0ul << l) & (~0ul >> (BITS_PER_LONG - 1 - h)); }

ORVEK_C_BEGIN
unsigned int __sw_hweight32(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight8(unsigned int w);
unsigned long __sw_hweight64(u64 w);
ORVEK_C_END

inline unsigned hweight32(u32 w) { return __sw_hweight32(w); }
inline unsigned hweight16(u32 w) { return __sw_hweight16(w); }
inline unsigned hweight8(u32 w) { return __sw_hweight8(w); }
inline unsigned long hweight64(u64 w) { return __sw_hweight64(w); }
inline unsigned long hweight_long(unsigned long w) { return __sw_hweight32(w); }

// Index of the lowest set bit; the word must not be 0.
inline unsigned long __ffs(unsigned long w) { return static_cast<unsigned long>(__builtin_ctzl(w)); }
// Index of the highest set bit; the word must not be 0.
inline unsigned long __fls(unsigned long w) { return BITS_PER_LONG - 1 - static_cast<unsigned long>(__builtin_clzl(w)); }
// 1-based position of the lowest set bit, 0 for 0.
inline int ffs(int x) { return __builtin_ffs(x); }
// 1-based position of the highest set bit, 0 for 0.
inline int fls(unsigned int x) { return x ? 32 - __builtin_clz(x) : 0; }
inline int fls64(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }
inline unsigned long ffz(unsigned long w) { return __ffs(~w); }
inline bool is_power_of_2(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }
// A 32-bit word rotated left or right by s bits (any s).
inline u32 rol32(u32 w, unsigned s) { return (w << (s & 31)) | (w >> ((-s) & 31)); }
inline u32 ror32(u32 w, unsigned s) { return (w >> (s & 31)) | (w << ((-s) & 31)); }
// The power of two at or above n (n >= 1, result below 2^32).
inline unsigned long roundup_pow_of_two(unsigned long n) { return n <= 1 ? 1 : 1ul << fls(n - 1); }
inline unsigned long rounddown_pow_of_two(unsigned long n) { return 1ul << (fls(n) - 1); }
inline int ilog2(unsigned long n) { return fls(n) - 1; }
inline int order_base_2(unsigned long n) { return n <= 1 ? 0 : ilog2(n - 1) + 1; }

// Non-atomic forms: the caller serialises access to the word.
inline void __set_bit(unsigned long nr, unsigned long* addr) { addr[BIT_WORD(nr)] |= BIT_MASK(nr); }
inline void __clear_bit(unsigned long nr, unsigned long* addr) { addr[BIT_WORD(nr)] &= ~BIT_MASK(nr); }
inline void __change_bit(unsigned long nr, unsigned long* addr) { addr[BIT_WORD(nr)] ^= BIT_MASK(nr); }
inline bool __test_and_set_bit(unsigned long nr, unsigned long* addr)
{
    unsigned long old = addr[BIT_WORD(nr)];
    addr[BIT_WORD(nr)] = old | BIT_MASK(nr);
    return old & BIT_MASK(nr);
}
inline bool __test_and_clear_bit(unsigned long nr, unsigned long* addr)
{
    unsigned long old = addr[BIT_WORD(nr)];
    addr[BIT_WORD(nr)] = old & ~BIT_MASK(nr);
    return old & BIT_MASK(nr);
}
inline bool test_bit(unsigned long nr, const unsigned long* addr) { return (addr[BIT_WORD(nr)] >> (nr % BITS_PER_LONG)) & 1; }

// Atomic forms (against interrupts and other CPUs).
inline void set_bit(unsigned long nr, unsigned long* addr)
{
    fetch_or(&addr[BIT_WORD(nr)], BIT_MASK(nr));
}
inline void clear_bit(unsigned long nr, unsigned long* addr)
{
    fetch_andnot(&addr[BIT_WORD(nr)], BIT_MASK(nr));
}
inline void change_bit(unsigned long nr, unsigned long* addr)
{
    fetch_xor(&addr[BIT_WORD(nr)], BIT_MASK(nr));
}
inline bool test_and_set_bit(unsigned long nr, unsigned long* addr)
{
    return fetch_or(&addr[BIT_WORD(nr)], BIT_MASK(nr)) & BIT_MASK(nr);
}
inline bool test_and_clear_bit(unsigned long nr, unsigned long* addr)
{
    return fetch_andnot(&addr[BIT_WORD(nr)], BIT_MASK(nr)) & BIT_MASK(nr);
}
inline void clear_bit_unlock(unsigned long nr, unsigned long* addr)
{
    fetch_andnot(&addr[BIT_WORD(nr)], BIT_MASK(nr));
}

}  // namespace orvek
