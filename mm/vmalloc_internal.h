// Calls between the virtual address allocator (vmap_area.cpp) and vmalloc
// (vmalloc.cpp).
#pragma once

#include <orvek/gfp.h>
#include <orvek/vmalloc.h>

namespace orvek {

constexpr unsigned VMAP_MAX_ALLOC = 32;         // largest block piece, in pages
constexpr unsigned VMAP_BBMAP_BITS = 1024;      // pages of a vmap block
constexpr unsigned long VMAP_BLOCK_SIZE = VMAP_BBMAP_BITS * 4096ul;
constexpr unsigned VMAP_PURGE_THRESHOLD = 256;  // a quarter of a block

// What of a request the allocations of area records and page tables keep:
// reclaim and its limits, reserves and warnings.
constexpr gfp_t GFP_VMAP_RECLAIM_MASK = __GFP_RECLAIM | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN |
                                        __GFP_RETRY_MAYFAIL | __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC |
                                        __GFP_NOMEMALLOC;

ORVEK_C_BEGIN
// Clears the entries of [start, end) without a TLB flush.
void __vunmap_range_noflush(unsigned long start, unsigned long end);
// A piece of 1..32 pages (rounded up to a power of two) from a vmap block,
// or an error pointer.
void* vb_alloc(unsigned long size, gfp_t gfp);
// Gives a piece back (its entries are cleared here).
void vb_free(unsigned long addr, unsigned long size);
// The areas placed before vmalloc_init, in address order.
extern vm_struct* vmlist;
bool vmap_is_ready();
// The busy-set view used by the tests of blocks: pages left and freed.
bool vmap_block_counts(unsigned long addr, unsigned long* pages_left, unsigned long* pages_freed);
// The busy area holding addr, or else the first one above it; null when
// none ends above addr. The busy areas in address order.
vmap_area* find_vmap_area_exceed_addr(unsigned long addr);
vmap_area* next_busy_vmap_area(vmap_area* va);
// Copies the page bitmap (VMAP_BBMAP_BITS bits, set where a piece is in use)
// of the vmap block holding addr; false when addr is in no block.
bool vmap_block_used_map(unsigned long addr, unsigned long* map);
ORVEK_C_END

// The bytes of an area a caller may use: its size less the guard page.
inline unsigned long get_vm_area_size(const vm_struct* area)
{
    return (area->flags & AREA_NO_GUARD) ? area->size : area->size - PAGE_SIZE;
}

}  // namespace orvek
