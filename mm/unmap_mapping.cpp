// Removing the user mappings of a range of a file's pages, for truncation
// and hole punching.
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/rmap.h>

#include "vma_internal.h"

namespace orvek {

namespace {

// Turns a range of a file's page indices into zaps of user address ranges. A byte range is first
// converted to pages, and both the page-range and the single-folio entry points then walk the
// mapping's interval tree, which finds the VMAs that overlap the range. The walk needs the i_mmap
// lock, which its callers hold for reading from the empty-tree test to the end.
void unmap_mapping_range_tree(rb_root_cached* root, unsigned long first, unsigned long last, zap_details* details)
{
    for (vm_area_struct* vma = vma_interval_tree_iter_first(root, first, last); vma;
         vma = vma_interval_tree_iter_next(vma, first, last)) {
        unsigned long vba = vma->vm_pgoff;
        unsigned long vea = vba + vma_pages(vma) - 1;
        // Clamps the range to the pages this VMA maps. A VMA of 4 pages at vm_pgoff 10 covers 10
        // to 13; for the range 12 to 20 the zap starts 2 pages above vm_start and is 2 pages long.
        unsigned long zba = first > vba ? first : vba;
        unsigned long zea = last < vea ? last : vea;
        zap_page_range_single(vma, vma->vm_start + ((zba - vba) << PAGE_SHIFT), (zea - zba + 1) << PAGE_SHIFT,
                              details);
    }
}

}  // namespace

void unmap_mapping_pages(address_space* mapping, unsigned long start, unsigned long nr, bool even_cows)
{
    zap_details details = {nullptr, even_cows};
    unsigned long first = start;
    unsigned long last = start + nr - 1;
    // A count of 0, or one that runs past the top index, means up to the end of the file: start 5
    // with nr 0 gives last 4, which becomes ULONG_MAX. truncate_pagecache relies on this by
    // passing a hole length of 0.
    if (last < first)
        last = ULONG_MAX;
    i_mmap_lock_read(mapping);
    if (!RB_EMPTY_ROOT(&mapping->mmap_tree.rb_root))
        unmap_mapping_range_tree(&mapping->mmap_tree, first, last, &details);
    i_mmap_unlock_read(mapping);
}

void unmap_mapping_range(address_space* mapping, s64 holebegin, s64 holelen, int even_cows)
{
    // The start rounds down and the length rounds up separately, so a page-aligned holebegin is
    // expected, as the truncation code passes it.
    unsigned long hba = static_cast<unsigned long>(u64(holebegin) >> PAGE_SHIFT);
    unsigned long hlen = static_cast<unsigned long>((u64(holelen) + PAGE_SIZE - 1) >> PAGE_SHIFT);
    // A hole whose end does not fit a 32-bit page index runs to the end.
    if (sizeof(holelen) > sizeof(hlen)) {
        u64 holeend = (u64(holebegin) + u64(holelen) + PAGE_SIZE - 1) >> PAGE_SHIFT;
        if (holeend & ~u64(ULONG_MAX))
            hlen = ULONG_MAX - hba + 1;
    }
    unmap_mapping_pages(mapping, hba, hlen, even_cows);
}

// The folio must belong to a file mapping, since the pointer is used without a null test; the
// callers in truncation hold the folio lock. An order-2 folio at index 8 gives the range 8 to 11.
void unmap_mapping_folio(folio* f)
{
    address_space* mapping = static_cast<address_space*>(f->pg.mapping);
    unsigned long first = f->pg.index;
    unsigned long last = first + (1ul << compound_order(&f->pg)) - 1;
    zap_details details = {f, false};
    i_mmap_lock_read(mapping);
    if (!RB_EMPTY_ROOT(&mapping->mmap_tree.rb_root))
        unmap_mapping_range_tree(&mapping->mmap_tree, first, last, &details);
    i_mmap_unlock_read(mapping);
}

}  // namespace orvek
