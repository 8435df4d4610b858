// TODO(interim): the mlock path of the LRU until mlocked mappings exist: a
// folio newly mapped in a VMA joins the LRU like any other, there is no
// mlock batch to drain, and the dirty mark of a zap sets the page flag until
// writeback's dirtying exists.
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/pagemap.h>
#include <orvek/swap.h>

#include "internal.h"

namespace orvek {

void folio_add_lru_vma(folio* f, vm_area_struct*) { folio_add_lru(f); }

void mlock_drain_local() {}

bool set_page_dirty(page* pg)
{
    page* head = compound_head(pg);
    bool was = page_flag(head, PG_dirty);
    set_page_flag(head, PG_dirty);
    return !was;
}

}  // namespace orvek
