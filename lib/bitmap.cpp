// Word-wise bitmap operations, regions, zero-area search, remapping and
// conversions. Scans work on whole words; only the last word is masked.
#include <orvek/bitmap.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/slab.h>

#include "bitmap_words.h"

namespace orvek {

namespace {
// Operations take maps as arrays of words plus a bit count, and most loop over the words directly.
// Where bits above the count could change an answer, full words are handled first and the last
// partial word is masked; several others write whole words and leave the bits above the count
// unspecified. Regions are power-of-two blocks handled by one shared routine, and remapping works
// through the rank of a bit among the set bits. Updates are plain reads and writes without
// locking, so callers must serialize writers that share a word.
inline unsigned full_words(unsigned nbits) { return nbits / BITS; }
// Rounds up, so a partial last word is included; full_words rounds down and leaves it out.
inline unsigned all_words(unsigned nbits) { return BITS_TO_LONGS(nbits); }
}  // namespace

bool __bitmap_equal(const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
    // The index outlives the loop on purpose: afterwards it names the partial word, which exists
    // only if nbits % BITS is not zero.
    unsigned k, lim = full_words(nbits);
    for (k = 0; k < lim; ++k)
        if (a[k] != b[k])
            return false;
    if (nbits % BITS)
        if ((a[k] ^ b[k]) & BITMAP_LAST_WORD_MASK(nbits))
            return false;
    return true;
}

void __bitmap_complement(unsigned long* dst, const unsigned long* src, unsigned int nbits)
{
    // The complement turns zero bits above nbits into ones, so later readers must mask the last
    // word.
    for (unsigned k = 0, lim = all_words(nbits); k < lim; ++k)
        dst[k] = ~src[k];
}

bool __bitmap_and(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
    unsigned k, lim = full_words(nbits);
    // Collects every word written, so the return value tells whether the result has a bit set
    // without a second scan.
    unsigned long result = 0;
    for (k = 0; k < lim; k++)
        result |= (dst[k] = a[k] & b[k]);
    if (nbits % BITS)
        result |= (dst[k] = a[k] & b[k] & BITMAP_LAST_WORD_MASK(nbits));
    return result != 0;
}

void __bitmap_or(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
    for (unsigned k = 0, lim = all_words(nbits); k < lim; k++)
        dst[k] = a[k] | b[k];
}

void __bitmap_xor(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
    for (unsigned k = 0, lim = all_words(nbits); k < lim; k++)
        dst[k] = a[k] ^ b[k];
}

bool __bitmap_andnot(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
    unsigned k, lim = full_words(nbits);
    unsigned long result = 0;
    for (k = 0; k < lim; k++)
        result |= (dst[k] = a[k] & ~b[k]);
    if (nbits % BITS)
        result |= (dst[k] = a[k] & ~b[k] & BITMAP_LAST_WORD_MASK(nbits));
    return result != 0;
}

void __bitmap_replace(unsigned long* dst, const unsigned long* old, const unsigned long* new_,
                      const unsigned long* mask, unsigned int nbits)
{
    // A set mask bit takes new_, a clear one keeps old: old 1100, new_ 1010 and mask 0110 give
    // 1000 | 0010 = 1010.
    for (unsigned k = 0, lim = all_words(nbits); k < lim; k++)
        dst[k] = (old[k] & ~mask[k]) | (new_[k] & mask[k]);
}

bool __bitmap_intersects(const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
    unsigned k, lim = full_words(nbits);
    for (k = 0; k < lim; ++k)
        if (a[k] & b[k])
            return true;
    if (nbits % BITS)
        if ((a[k] & b[k]) & BITMAP_LAST_WORD_MASK(nbits))
            return true;
    return false;
}

bool __bitmap_subset(const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
    unsigned k, lim = full_words(nbits);
    // A bit in a but not in b disproves the subset; an empty a is a subset of anything.
    for (k = 0; k < lim; ++k)
        if (a[k] & ~b[k])
            return false;
    if (nbits % BITS)
        if ((a[k] & ~b[k]) & BITMAP_LAST_WORD_MASK(nbits))
            return false;
    return true;
}

namespace {
// Taking the word through fetch lets the weight of an intersection be counted without a temporary
// map.
template <typename Fetch>
unsigned weight_of(Fetch fetch, unsigned nbits)
{
    unsigned k, w = 0, lim = full_words(nbits);
    for (k = 0; k < lim; k++)
        w += hweight32(fetch(k));
    if (nbits % BITS)
        w += hweight32(fetch(k) & BITMAP_LAST_WORD_MASK(nbits));
    return w;
}
}  // namespace

unsigned int __bitmap_weight(const unsigned long* a, unsigned int nbits)
{
    return weight_of([=](unsigned k) { return a[k]; }, nbits);
}

unsigned int __bitmap_weight_and(const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
    return weight_of([=](unsigned k) { return a[k] & b[k]; }, nbits);
}

namespace {
// Sets or clears bits start .. start + len - 1, whole words in the middle.
void bitmap_write_range(unsigned long* map, unsigned int start, int len, bool set)
{
    // For start 30 and len 5 with 32-bit words, the loop writes bits 30-31 with the first mask,
    // then the tail writes bits 32-34 with 0x7. If the range lies inside one word the loop does
    // not run and both masks meet in the tail: start 4, len 3 gives 0x70.
    unsigned long* p = map + BIT_WORD(start);
    const unsigned int size = start + len;
    int bits_in_word = BITS - (start % BITS);
    unsigned long mask = BITMAP_FIRST_WORD_MASK(start);
    while (len - bits_in_word >= 0) {
        *p = set ? *p | mask : *p & ~mask;
        len -= bits_in_word;
        bits_in_word = BITS;
        mask = ~0ul;
        p++;
    }
    // A range ending on a word boundary stops here; p then points past the range and possibly past
    // the map.
    if (len) {
        mask &= BITMAP_LAST_WORD_MASK(size);
        *p = set ? *p | mask : *p & ~mask;
    }
}
}  // namespace

void __bitmap_set(unsigned long* map, unsigned int start, int len) { bitmap_write_range(map, start, len, true); }
void __bitmap_clear(unsigned long* map, unsigned int start, int len) { bitmap_write_range(map, start, len, false); }

void __bitmap_shift_right(unsigned long* dst, const unsigned long* src, unsigned int shift, unsigned int nbits)
{
    unsigned k, lim = all_words(nbits);
    unsigned off = shift / BITS, rem = shift % BITS;
    unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);
    // Words are written in ascending order and read at or above the one being written, so dst may
    // be src.
    for (k = 0; off + k < lim; ++k) {
        unsigned long upper, lower;
        // The bits of src above nbits are dropped before shifting.
        if (!rem || off + k + 1 >= lim) {
            // With rem 0 the other branch would shift by the full word width, which is undefined;
            // past the last word there is nothing to bring in.
            upper = 0;
        } else {
            upper = src[off + k + 1];
            if (off + k + 1 == lim - 1)
                upper &= mask;
            upper <<= (BITS - rem);
        }
        lower = src[off + k];
        if (off + k == lim - 1)
            lower &= mask;
        lower >>= rem;
        dst[k] = lower | upper;
    }
    // The top off words received nothing in the loop. The min keeps the clearing inside the map
    // when shift exceeds its length.
    if (off)
        memset(&dst[lim - min(off, lim)], 0, min(off, lim) * sizeof(unsigned long));
}

void __bitmap_shift_left(unsigned long* dst, const unsigned long* src, unsigned int shift, unsigned int nbits)
{
    int k;
    unsigned lim = all_words(nbits);
    unsigned off = shift / BITS, rem = shift % BITS;
    // Going down lets dst be src, since each word is written at or above those still to be read.
    // The signed index makes the loop empty when off is at least lim. Bits pushed above nbits
    // within the last word are not masked.
    for (k = static_cast<int>(lim) - static_cast<int>(off) - 1; k >= 0; --k) {
        unsigned long upper, lower;
        if (rem && k > 0)
            lower = src[k - 1] >> (BITS - rem);
        else
            lower = 0;
        upper = src[k] << rem;
        dst[k + off] = lower | upper;
    }
    if (off)
        memset(dst, 0, min(off, lim) * sizeof(unsigned long));
}

void bitmap_cut(unsigned long* dst, const unsigned long* src, unsigned int first, unsigned int cut,
                unsigned int nbits)
{
    unsigned int len = all_words(nbits);
    unsigned long keep = 0, carry;
    // The bits below first in its word are saved from src before the move, because dst may overlap
    // it and the shifting below disturbs them. The word at first / BITS is always accessed, so
    // first must lie inside the map.
    if (first % BITS)
        keep = src[first / BITS] & (~0ul >> (BITS - first % BITS));
    memmove(dst, src, len * sizeof(*dst));
    // Whatever lies above nbits in the source is not part of the map: the
    // bits shifted down into the top must be zeros.
    if (nbits % BITS)
        dst[len - 1] &= ~0ul >> (BITS - nbits % BITS);
    // Each pass moves everything from that word upward down by one bit, so the cost grows with cut
    // times the number of words. With 8 bits 10110110, first 2 and cut 3, the passes give
    // 00010110; clearing the low two bits and restoring keep, 10, yields 00010110.
    while (cut--) {
        for (unsigned i = first / BITS; i < len; i++) {
            carry = i < len - 1 ? dst[i + 1] & 1ul : 0;
            dst[i] = (dst[i] >> 1) | (carry << (BITS - 1));
        }
    }
    dst[first / BITS] &= ~0ul << (first % BITS);
    dst[first / BITS] |= keep;
}

// Allocation: whole words, one memory node.
unsigned long* bitmap_alloc(unsigned int nbits, gfp_t flags)
{
    // The contents are uninitialized unless the flags contain __GFP_ZERO, as bitmap_zalloc
    // arranges.
    return static_cast<unsigned long*>(kmalloc_array(BITS_TO_LONGS(nbits), sizeof(unsigned long), flags));
}

unsigned long* bitmap_zalloc(unsigned int nbits, gfp_t flags) { return bitmap_alloc(nbits, flags | __GFP_ZERO); }
// The node argument is ignored here and in the zeroing variant.
unsigned long* bitmap_alloc_node(unsigned int nbits, gfp_t flags, int) { return bitmap_alloc(nbits, flags); }
unsigned long* bitmap_zalloc_node(unsigned int nbits, gfp_t flags, int) { return bitmap_zalloc(nbits, flags); }
void bitmap_free(const unsigned long* bitmap) { kfree(bitmap); }

namespace {
// Adapts bitmap_free to the void pointer signature that device actions need.
void devm_bitmap_free(void* data) { bitmap_free(static_cast<unsigned long*>(data)); }
}  // namespace

unsigned long* devm_bitmap_alloc(device* dev, unsigned int nbits, gfp_t flags)
{
    unsigned long* bitmap = bitmap_alloc(nbits, flags);
    if (!bitmap)
        return nullptr;
    // Once registered, the bitmap belongs to the device and is freed by the action, so callers
    // must not free it with bitmap_free. If registration fails, nothing would release it later,
    // hence the free here.
    if (devm_add_action(dev, devm_bitmap_free, bitmap)) {
        bitmap_free(bitmap);
        return nullptr;
    }
    return bitmap;
}

unsigned long* devm_bitmap_zalloc(device* dev, unsigned int nbits, gfp_t flags)
{
    return devm_bitmap_alloc(dev, nbits, flags | __GFP_ZERO);
}

// Regions: one mask per word for regions below a word, whole words above.
namespace {
enum class reg_op { isfree, alloc, release };

bool region_op(unsigned long* bitmap, unsigned int pos, int order, reg_op op)
{
    int nbits_reg = 1 << order;
    int index = pos / BITS;
    int offset = pos - index * BITS;
    int nlongs_reg = BITS_TO_LONGS(nbits_reg);
    int nbitsinlong = min(nbits_reg, static_cast<int>(BITS));
    // Building the mask from its top bit avoids shifting by a full word width: 8 bits give 0x80 +
    // 0x7f = 0xff, and at pos 8 this becomes 0xff00. The same mask serves each word, so pos must
    // be a multiple of the region size.
    unsigned long mask = (1ul << (nbitsinlong - 1));
    mask += mask - 1;
    mask <<= offset;
    for (int i = 0; i < nlongs_reg; i++) {
        switch (op) {
        case reg_op::isfree:
            if (bitmap[index + i] & mask)
                return false;
            break;
        case reg_op::alloc:
            bitmap[index + i] |= mask;
            break;
        case reg_op::release:
            bitmap[index + i] &= ~mask;
            break;
        }
    }
    return true;
}
}  // namespace

int bitmap_find_free_region(unsigned long* bitmap, unsigned int bits, int order)
{
    // Stepping by the region size tries aligned positions only, and the first free one wins; a
    // tail shorter than a region is not considered.
    for (unsigned pos = 0, end; (end = pos + (1u << order)) <= bits; pos = end) {
        if (!region_op(bitmap, pos, order, reg_op::isfree))
            continue;
        region_op(bitmap, pos, order, reg_op::alloc);
        return static_cast<int>(pos);
    }
    return -ENOMEM;
}

int bitmap_allocate_region(unsigned long* bitmap, unsigned int pos, int order)
{
    // The whole region is tested before a bit is set, so a busy region leaves the map unchanged.
    if (!region_op(bitmap, pos, order, reg_op::isfree))
        return -EBUSY;
    region_op(bitmap, pos, order, reg_op::alloc);
    return 0;
}

void bitmap_release_region(unsigned long* bitmap, unsigned int pos, int order)
{
    region_op(bitmap, pos, order, reg_op::release);
}

unsigned long bitmap_find_next_zero_area_off(unsigned long* map, unsigned long size, unsigned long start,
                                             unsigned int nr, unsigned long align_mask,
                                             unsigned long align_offset)
{
    for (;;) {
        unsigned long index = find_next_zero_bit(map, size, start);
        // Rounds up so that index + align_offset is a multiple of align_mask + 1, which must be a
        // power of two. Index 5 with mask 7 gives 8; with offset 2 it gives 6, as 6 + 2 = 8.
        index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
        unsigned long end = index + nr;
        // Failure is reported as a value greater than size, so callers must compare the result
        // with size.
        if (end > size)
            return end;
        unsigned long i = find_next_bit(map, end, index);
        if (i >= end)
            return index;
        // No area containing the busy bit i can fit, so the search resumes just after it.
        start = i + 1;
    }
}

int bitmap_pos_to_ord(const unsigned long* buf, unsigned int pos, unsigned int nbits)
{
    if (pos >= nbits || !test_bit(pos, buf))
        return -1;
    // The rank is the number of set bits below pos: with bits 4, 7 and 9 set, position 7 has rank
    // 1.
    return static_cast<int>(bitmap_weight(buf, pos));
}

int bitmap_bitremap(int oldbit, const unsigned long* old, const unsigned long* new_, int bits)
{
    int w = static_cast<int>(bitmap_weight(new_, bits));
    int n = bitmap_pos_to_ord(old, oldbit, bits);
    // A bit outside old, or an empty new_, maps to itself; the second test also prevents a
    // division by zero below.
    if (n < 0 || w == 0)
        return oldbit;
    // Ranks wrap when new_ has fewer bits: with old 4-7 and new_ {1, 3}, bit 6 has rank 2, and 2 %
    // 2 = 0 selects bit 1.
    return static_cast<int>(find_nth_bit(new_, bits, n % w));
}

void bitmap_remap(unsigned long* dst, const unsigned long* src, const unsigned long* old,
                  const unsigned long* new_, unsigned int nbits)
{
    // The map is not remapped in place: clearing dst would wipe out the source, so this case
    // returns with the map unchanged.
    if (dst == src)
        return;
    bitmap_zero(dst, nbits);
    unsigned int w = bitmap_weight(new_, nbits);
    unsigned long oldbit;
    for_each_set_bit(oldbit, src, nbits) {
        int n = bitmap_pos_to_ord(old, oldbit, nbits);
        if (n < 0 || w == 0)
            __set_bit(oldbit, dst);
        else
            __set_bit(find_nth_bit(new_, nbits, n % w), dst);
    }
}

void bitmap_from_arr64(unsigned long* bitmap, const u64* buf, unsigned int nbits)
{
    int n;
    for (n = static_cast<int>(nbits); n > 0; n -= 64) {
        u64 val = *buf++;
        *bitmap++ = static_cast<unsigned long>(val);
        // The upper half is stored only if the map reaches into it, so no word beyond the map is
        // written: 70 bits take two words from the first u64 and one from the second.
        if (n > 32)
            *bitmap++ = static_cast<unsigned long>(val >> 32);
    }
    // The excess bits of the last word written are cleared.
    if (nbits % BITS)
        bitmap[-1] &= BITMAP_LAST_WORD_MASK(nbits);
}

void bitmap_to_arr64(u64* buf, const unsigned long* bitmap, unsigned int nbits)
{
    const unsigned long* end = bitmap + BITS_TO_LONGS(nbits);
    while (bitmap < end) {
        *buf = *bitmap++;
        // With an odd number of words the last u64 gets only its lower half, and its upper half is
        // zero.
        if (bitmap < end)
            *buf |= static_cast<u64>(*bitmap++) << 32;
        buf++;
    }
    // The unsigned negation gives the number of excess bits: for nbits 70 it is 58, which leaves
    // the low 6 bits.
    if (nbits % 64)
        buf[-1] &= ~0ull >> (-nbits % 64);
}

void bitmap_copy_le(unsigned long* dst, const unsigned long* src, unsigned int nbits)
{
    // Only whole words are converted; a trailing partial word of dst is left as it was.
    for (unsigned i = 0; i < nbits / BITS; i++)
        dst[i] = cpu_is_big_endian ? swab32(src[i]) : src[i];
}

size_t memweight(const void* ptr, size_t bytes)
{
    size_t ret = 0;
    const unsigned char* bitmap = static_cast<const unsigned char*>(ptr);
    // Single bytes are counted until the pointer is aligned for word access. An address 3 past a
    // 4-byte boundary with 10 bytes splits into 1 byte, 2 words and 1 byte.
    for (; bytes > 0 && (reinterpret_cast<uintptr_t>(bitmap) % sizeof(long)); bytes--, bitmap++)
        ret += hweight8(*bitmap);
    size_t longs = bytes / sizeof(long);
    if (longs) {
        // The bit count passed on is a 32-bit number, so longs * BITS must not overflow it.
        BUG_ON(longs >= static_cast<size_t>(INT_MAX / BITS));
        ret += __bitmap_weight(reinterpret_cast<const unsigned long*>(bitmap), longs * BITS);
        bytes -= longs * sizeof(long);
        bitmap += longs * sizeof(long);
    }
    for (; bytes > 0; bytes--, bitmap++)
        ret += hweight8(*bitmap);
    return ret;
}

}  // namespace orvek
