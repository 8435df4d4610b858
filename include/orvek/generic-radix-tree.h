// Generic radix trees: a large sparse array of fixed-size objects stored in
// whole pages and addressed by byte offset. Readers take no lock; writers
// race only through compare-and-swap on the root and on child slots, and a
// page once linked stays until __genradix_free, so returned addresses stay
// valid.
//
// The root word holds the top page's address with the depth in its two low
// bits: 0 when the root page holds data, 1 or 2 for that many levels of
// pointer pages (1,024 children each) above the 4,096-byte data pages.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/types.h>

namespace orvek {

struct genradix {
    void* root;
};

struct genradix_iter {
    size_t offset;  // byte offset; all ones at the end
    size_t pos;     // object index; all ones at the end
};

constexpr size_t GENRADIX_PAGE_SIZE = 4096;

#define GENRADIX_INITIALIZER {nullptr}

ORVEK_C_BEGIN
// The byte at offset, or null when its page is not allocated.
void* __genradix_ptr(genradix* radix, size_t offset);
// The same, allocating missing pages; null when an allocation fails.
void* __genradix_ptr_alloc(genradix* radix, size_t offset, gfp_t gfp_mask);
// The object at the iterator, skipping unallocated ranges; null at the end.
void* __genradix_iter_peek(genradix_iter* iter, genradix* radix, size_t objs_per_page);
// Allocates every page for offsets 0 .. size - 1: 0 or -ENOMEM.
int __genradix_prealloc(genradix* radix, size_t size, gfp_t gfp_mask);
// Detaches the root and frees every page.
void __genradix_free(genradix* radix);
ORVEK_C_END

inline void genradix_init(genradix* radix) { radix->root = nullptr; }

// Objects never straddle pages: object idx of objsize bytes lives here.
inline size_t __genradix_obj_offset(size_t idx, size_t objsize)
{
    size_t per_page = GENRADIX_PAGE_SIZE / objsize;
    return (idx / per_page) * GENRADIX_PAGE_SIZE + (idx % per_page) * objsize;
}

template <typename T>
inline T* genradix_ptr(genradix* radix, size_t idx)
{
    return static_cast<T*>(__genradix_ptr(radix, __genradix_obj_offset(idx, sizeof(T))));
}
template <typename T>
inline T* genradix_ptr_alloc(genradix* radix, size_t idx, gfp_t gfp)
{
    return static_cast<T*>(__genradix_ptr_alloc(radix, __genradix_obj_offset(idx, sizeof(T)), gfp));
}
template <typename T>
inline T* genradix_iter_peek(genradix_iter* iter, genradix* radix)
{
    return static_cast<T*>(__genradix_iter_peek(iter, radix, GENRADIX_PAGE_SIZE / sizeof(T)));
}
inline genradix_iter genradix_iter_init(size_t start_idx, size_t objsize)
{
    return {__genradix_obj_offset(start_idx, objsize), start_idx};
}
// Moves to the next object, skipping the unused tail of a page.
inline void __genradix_iter_advance(genradix_iter* iter, size_t objsize)
{
    if (iter->offset + objsize < iter->offset) {
        iter->offset = ~size_t(0);
        iter->pos = ~size_t(0);
        return;
    }
    iter->offset += objsize;
    iter->pos++;
    if ((iter->offset & (GENRADIX_PAGE_SIZE - 1)) + objsize > GENRADIX_PAGE_SIZE)
        iter->offset = (iter->offset + GENRADIX_PAGE_SIZE - 1) & ~(GENRADIX_PAGE_SIZE - 1);
}

}  // namespace orvek
