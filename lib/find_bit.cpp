// The find-bit family: whole-word scans with the first and last words masked.
#include <orvek/byteorder.h>
#include <orvek/find.h>

#include "bitmap_words.h"

namespace orvek {

namespace {

// Ones at and above bit (start mod 32).
inline unsigned long first_word_mask(unsigned long start) { return ~0ul << (start % BITS); }
// Ones below bit (nbits mod 32), or all ones when nbits is a multiple of 32.
inline unsigned long last_word_mask(unsigned long nbits) { return ~0ul >> (-nbits % BITS); }

// The next set bit of the words that fetch(i) produces, at or after start.
template <typename Fetch>
inline unsigned long find_next(Fetch fetch, unsigned long size, unsigned long start)
{
    // Also covers size 0, so an empty bitmap is never read.
    if (start >= size)
        return size;
    unsigned long idx = start / BITS;
    // Only the first word needs its low bits masked. A start of 37 gives word 1 with bits 0 to 4
    // cleared.
    unsigned long w = fetch(idx) & first_word_mask(start);
    while (!w) {
        // Checked before the fetch, so no word past the bitmap is read: size 40 uses words 0 and
        // 1, and at idx 2 the test 64 >= 40 ends the scan.
        if (++idx * BITS >= size)
            return size;
        w = fetch(idx);
    }
    // The last word is not masked, so a hit may lie past the end, above all for inverted words,
    // where unused zero bits become ones. With size 40, a hit at bit 45 is returned as 40, meaning
    // none found.
    return min(idx * BITS + __ffs(w), size);
}

// Takes away the n lowest set bits, then returns the index of the next one.
inline unsigned long nth_in_word(unsigned long w, unsigned long n)
{
    // Each round clears the lowest set bit: 10110 in binary with n = 1 becomes 10100, and the
    // result is 2. The word must hold more than n set bits, or __ffs would be given 0.
    while (n--)
        w &= w - 1;
    return __ffs(w);
}

// Counts from 0, so n = 0 asks for the first set bit; size is returned when there are n or fewer.
// Words are skipped by their number of set bits: if the first two hold 3 and 5, n = 4 passes the
// first, becomes 1, and picks the second lowest set bit of the next.
template <typename Fetch>
inline unsigned long find_nth(Fetch fetch, unsigned long size, unsigned long n)
{
    unsigned long idx = 0;
    // Takes complete words only; a partial last word is left for the masked step below.
    for (; (idx + 1) * BITS <= size; idx++) {
        unsigned long w = fetch(idx);
        unsigned long weight = hweight_long(w);
        if (weight > n)
            return min(idx * BITS + nth_in_word(w, n), size);
        n -= weight;
    }
    // The mask is needed before counting here, because set bits past size would add to the weight.
    // When size is a multiple of BITS, there is no further word to read.
    if (size % BITS) {
        unsigned long w = fetch(idx) & last_word_mask(size);
        if (hweight_long(w) > n)
            return min(idx * BITS + nth_in_word(w, n), size);
    }
    return size;
}

// A little-endian word as this CPU sees it: byte-swapped on a big-endian CPU.
inline unsigned long le_word(const void* addr, unsigned long idx)
{
    // Reads a full unsigned long, so addr must be aligned for one and the storage must reach to
    // the end of the last word.
    unsigned long w = static_cast<const unsigned long*>(addr)[idx];
    return cpu_is_big_endian ? swab32(w) : w;
}

}  // namespace

unsigned long _find_first_bit(const unsigned long* addr, unsigned long size)
{
    return find_next([=](unsigned long i) { return addr[i]; }, size, 0);
}

unsigned long _find_first_zero_bit(const unsigned long* addr, unsigned long size)
{
    // A zero bit is found as a set bit of the inverted word; the other zero searches work the same
    // way.
    return find_next([=](unsigned long i) { return ~addr[i]; }, size, 0);
}

unsigned long _find_first_and_bit(const unsigned long* a, const unsigned long* b, unsigned long size)
{
    return find_next([=](unsigned long i) { return a[i] & b[i]; }, size, 0);
}

unsigned long _find_next_bit(const unsigned long* addr, unsigned long size, unsigned long offset)
{
    return find_next([=](unsigned long i) { return addr[i]; }, size, offset);
}

unsigned long _find_next_zero_bit(const unsigned long* addr, unsigned long size, unsigned long offset)
{
    return find_next([=](unsigned long i) { return ~addr[i]; }, size, offset);
}

unsigned long _find_next_and_bit(const unsigned long* a, const unsigned long* b, unsigned long size,
                                 unsigned long offset)
{
    return find_next([=](unsigned long i) { return a[i] & b[i]; }, size, offset);
}

unsigned long _find_next_andnot_bit(const unsigned long* a, const unsigned long* b, unsigned long size,
                                    unsigned long offset)
{
    return find_next([=](unsigned long i) { return a[i] & ~b[i]; }, size, offset);
}

unsigned long _find_next_or_bit(const unsigned long* a, const unsigned long* b, unsigned long size,
                                unsigned long offset)
{
    return find_next([=](unsigned long i) { return a[i] | b[i]; }, size, offset);
}

unsigned long _find_last_bit(const unsigned long* addr, unsigned long size)
{
    // size - 1 would wrap for 0 and index far outside the bitmap.
    if (!size)
        return size;
    unsigned long idx = (size - 1) / BITS;
    // Bits at or above size would be met first when searching from the top, so they are cleared
    // here. Size 40 keeps bits 0 to 7 of word 1.
    unsigned long w = addr[idx] & last_word_mask(size);
    for (;;) {
        if (w)
            return idx * BITS + __fls(w);
        // idx is unsigned, so it must be tested before it is decreased.
        if (!idx)
            return size;
        w = addr[--idx];
    }
}

unsigned long __find_nth_bit(const unsigned long* addr, unsigned long size, unsigned long n)
{
    return find_nth([=](unsigned long i) { return addr[i]; }, size, n);
}

unsigned long __find_nth_and_bit(const unsigned long* a, const unsigned long* b, unsigned long size, unsigned long n)
{
    return find_nth([=](unsigned long i) { return a[i] & b[i]; }, size, n);
}

unsigned long __find_nth_andnot_bit(const unsigned long* a, const unsigned long* b, unsigned long size,
                                    unsigned long n)
{
    return find_nth([=](unsigned long i) { return a[i] & ~b[i]; }, size, n);
}

unsigned long __find_nth_and_andnot_bit(const unsigned long* a, const unsigned long* b, const unsigned long* c,
                                        unsigned long size, unsigned long n)
{
    return find_nth([=](unsigned long i) { return a[i] & b[i] & ~c[i]; }, size, n);
}

unsigned long _find_first_zero_bit_le(const void* addr, unsigned long size)
{
    return find_next([=](unsigned long i) { return ~le_word(addr, i); }, size, 0);
}

unsigned long _find_next_zero_bit_le(const void* addr, unsigned long size, unsigned long offset)
{
    return find_next([=](unsigned long i) { return ~le_word(addr, i); }, size, offset);
}

unsigned long _find_next_bit_le(const void* addr, unsigned long size, unsigned long offset)
{
    return find_next([=](unsigned long i) { return le_word(addr, i); }, size, offset);
}

unsigned long find_next_clump8(unsigned long* clump, const unsigned long* addr, unsigned long size,
                               unsigned long offset)
{
    // With offset 10 and the next set bit at 13, the result is 8 and the clump holds bits 8 to 15,
    // including set ones below offset. When nothing is found, *clump is not written.
    offset = _find_next_bit(addr, size, offset);
    if (offset == size)
        return size;
    offset = ALIGN_DOWN(offset, 8ul);
    *clump = (addr[offset / BITS] >> (offset % BITS)) & 0xff;
    return offset;
}

}  // namespace orvek
