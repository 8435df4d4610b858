// The LRU calls of the mapping layer: adding a new anonymous folio to the
// LRU, draining the per-CPU batches, releasing a batch of pages, and the
// dirty mark a zap passes on (the accessed mark is the page cache's,
// <orvek/pagemap.h>).
//
// TODO(interim): the least of these calls that the page tables' copy and
// zap need, until the LRU lists of reclaim exist: no folio is on an LRU, so
// adding and draining do nothing, a release drops one reference on each page
// (the last frees it), and the dirty mark sets the page flag.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct folio;
struct page;
struct vm_area_struct;

ORVEK_C_BEGIN
void folio_add_lru_vma(folio* f, vm_area_struct* vma);
void lru_add_drain();
void release_pages(page** pages, int nr);
bool set_page_dirty(page* pg);
ORVEK_C_END

}  // namespace orvek
