// Bitmaps: arrays of 32-bit words holding nbits bits. Bits at or above nbits
// in the last word are excess bits: counts and tests ignore them, whole-word
// writers may set them. Callers serialise access; nothing here locks.
#pragma once

#include <orvek/bitops.h>
#include <orvek/compiler.h>
#include <orvek/find.h>
#include <orvek/gfp.h>
#include <orvek/string.h>
#include <orvek/types.h>

namespace orvek {

struct device;

#define DECLARE_BITMAP(name, bits) unsigned long name[::orvek::BITS_TO_LONGS(bits)]

// Ones below bit (nbits mod 32) of a word, or all ones for a multiple of 32.
constexpr unsigned long BITMAP_LAST_WORD_MASK(unsigned long nbits) { return ~0ul >> (-nbits % BITS_PER_LONG); }
constexpr unsigned long BITMAP_FIRST_WORD_MASK(unsigned long start) { return ~0ul << (start % BITS_PER_LONG); }

ORVEK_C_BEGIN
bool __bitmap_equal(const unsigned long* a, const unsigned long* b, unsigned int nbits);
void __bitmap_complement(unsigned long* dst, const unsigned long* src, unsigned int nbits);
bool __bitmap_and(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits);
void __bitmap_or(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits);
void __bitmap_xor(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits);
bool __bitmap_andnot(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits);
void __bitmap_replace(unsigned long* dst, const unsigned long* old, const unsigned long* new_,
                      const unsigned long* mask, unsigned int nbits);
bool __bitmap_intersects(const unsigned long* a, const unsigned long* b, unsigned int nbits);
bool __bitmap_subset(const unsigned long* a, const unsigned long* b, unsigned int nbits);
unsigned int __bitmap_weight(const unsigned long* a, unsigned int nbits);
unsigned int __bitmap_weight_and(const unsigned long* a, const unsigned long* b, unsigned int nbits);
void __bitmap_set(unsigned long* map, unsigned int start, int len);
void __bitmap_clear(unsigned long* map, unsigned int start, int len);
void __bitmap_shift_right(unsigned long* dst, const unsigned long* src, unsigned int shift, unsigned int nbits);
void __bitmap_shift_left(unsigned long* dst, const unsigned long* src, unsigned int shift, unsigned int nbits);
void bitmap_cut(unsigned long* dst, const unsigned long* src, unsigned int first, unsigned int cut,
                unsigned int nbits);

unsigned long* bitmap_alloc(unsigned int nbits, gfp_t flags);
unsigned long* bitmap_zalloc(unsigned int nbits, gfp_t flags);
unsigned long* bitmap_alloc_node(unsigned int nbits, gfp_t flags, int node);
unsigned long* bitmap_zalloc_node(unsigned int nbits, gfp_t flags, int node);
void bitmap_free(const unsigned long* bitmap);
// Bitmaps freed when the device's managed resources are released; NULL when
// memory is short.
unsigned long* devm_bitmap_alloc(device* dev, unsigned int nbits, gfp_t flags);
unsigned long* devm_bitmap_zalloc(device* dev, unsigned int nbits, gfp_t flags);

// Hexadecimal mask text ("ff,0000ff00"): 0, -EINVAL, or -EOVERFLOW.
int bitmap_parse(const char* buf, unsigned int buflen, unsigned long* maskp, int nmaskbits);
// Range-list text ("0-3,8,16-31:2/4", "N" for the last bit, "all"):
// 0, -EINVAL, -EOVERFLOW or -ERANGE.
int bitmap_parselist(const char* buf, unsigned long* maskp, int nmaskbits);
// The same over ulen bytes of user memory; also -EFAULT or -ENOMEM.
int bitmap_parse_user(const char __user* ubuf, unsigned int ulen, unsigned long* maskp, int nmaskbits);
int bitmap_parselist_user(const char __user* ubuf, unsigned int ulen, unsigned long* maskp, int nmaskbits);
// The list or mask form and a newline, up to the end of the buffer's page.
int bitmap_print_to_pagebuf(bool list, char* buf, const unsigned long* maskp, int nmaskbits);
// Copies count bytes of the text from offset (the NUL counted); -ENOMEM.
int bitmap_print_to_buf(bool list, char* buf, const unsigned long* maskp, int nmaskbits, loff_t off,
                        size_t count);
int bitmap_print_bitmask_to_buf(char* buf, const unsigned long* maskp, int nmaskbits, loff_t off, size_t count);
int bitmap_print_list_to_buf(char* buf, const unsigned long* maskp, int nmaskbits, loff_t off, size_t count);

// Regions of 2^order bits at multiples of 2^order.
int bitmap_find_free_region(unsigned long* bitmap, unsigned int bits, int order);
int bitmap_allocate_region(unsigned long* bitmap, unsigned int pos, int order);
void bitmap_release_region(unsigned long* bitmap, unsigned int pos, int order);

// The first aligned run of nr clear bits at or after start; a value above
// size means there is no room.
unsigned long bitmap_find_next_zero_area_off(unsigned long* map, unsigned long size, unsigned long start,
                                             unsigned int nr, unsigned long align_mask,
                                             unsigned long align_offset);

int bitmap_pos_to_ord(const unsigned long* buf, unsigned int pos, unsigned int nbits);
int bitmap_bitremap(int oldbit, const unsigned long* old, const unsigned long* new_, int bits);
void bitmap_remap(unsigned long* dst, const unsigned long* src, const unsigned long* old,
                  const unsigned long* new_, unsigned int nbits);

void bitmap_from_arr64(unsigned long* bitmap, const u64* buf, unsigned int nbits);
void bitmap_to_arr64(u64* buf, const unsigned long* bitmap, unsigned int nbits);
void bitmap_copy_le(unsigned long* dst, const unsigned long* src, unsigned int nbits);

// Number of set bits in a byte range.
size_t memweight(const void* ptr, size_t bytes);
ORVEK_C_END

inline unsigned long bitmap_find_next_zero_area(unsigned long* map, unsigned long size, unsigned long start,
                                                unsigned int nr, unsigned long align_mask)
{
    return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, 0);
}

inline size_t bitmap_size(unsigned int nbits) { return BITS_TO_LONGS(nbits) * sizeof(unsigned long); }
inline void bitmap_zero(unsigned long* dst, unsigned int nbits) { memset(dst, 0, bitmap_size(nbits)); }
inline void bitmap_fill(unsigned long* dst, unsigned int nbits) { memset(dst, 0xff, bitmap_size(nbits)); }
inline void bitmap_copy(unsigned long* dst, const unsigned long* src, unsigned int nbits)
{
    memcpy(dst, src, bitmap_size(nbits));
}
inline bool bitmap_and(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
    return __bitmap_and(dst, a, b, nbits);
}
inline void bitmap_or(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
    __bitmap_or(dst, a, b, nbits);
}
inline void bitmap_xor(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
    __bitmap_xor(dst, a, b, nbits);
}
inline bool bitmap_andnot(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
    return __bitmap_andnot(dst, a, b, nbits);
}
inline void bitmap_complement(unsigned long* dst, const unsigned long* src, unsigned int nbits)
{
    __bitmap_complement(dst, src, nbits);
}
inline bool bitmap_equal(const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
    return __bitmap_equal(a, b, nbits);
}
inline bool bitmap_intersects(const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
    return __bitmap_intersects(a, b, nbits);
}
inline bool bitmap_subset(const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
    return __bitmap_subset(a, b, nbits);
}
inline unsigned int bitmap_weight(const unsigned long* a, unsigned int nbits) { return __bitmap_weight(a, nbits); }
inline bool bitmap_empty(const unsigned long* a, unsigned int nbits) { return find_first_bit(a, nbits) >= nbits; }
inline bool bitmap_full(const unsigned long* a, unsigned int nbits) { return find_first_zero_bit(a, nbits) >= nbits; }
inline void bitmap_set(unsigned long* map, unsigned int start, unsigned int nbits)
{
    __bitmap_set(map, start, static_cast<int>(nbits));
}
inline void bitmap_clear(unsigned long* map, unsigned int start, unsigned int nbits)
{
    __bitmap_clear(map, start, static_cast<int>(nbits));
}
inline void bitmap_shift_right(unsigned long* dst, const unsigned long* src, unsigned int n, unsigned int nbits)
{
    __bitmap_shift_right(dst, src, n, nbits);
}
inline void bitmap_shift_left(unsigned long* dst, const unsigned long* src, unsigned int n, unsigned int nbits)
{
    __bitmap_shift_left(dst, src, n, nbits);
}

}  // namespace orvek
