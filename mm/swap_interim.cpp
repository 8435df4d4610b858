// TODO(interim): the LRU calls of the mapping layer until reclaim's LRU lists
// exist (see <orvek/swap.h>).
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/swap.h>

namespace orvek {

void folio_add_lru_vma(folio*, vm_area_struct*) {}

void lru_add_drain() {}

void release_pages(page** pages, int nr)
{
    for (int i = 0; i < nr; ++i)
        put_page(pages[i]);
}

bool set_page_dirty(page* pg)
{
    page* head = compound_head(pg);
    bool was = page_flag(head, PG_dirty);
    set_page_flag(head, PG_dirty);
    return !was;
}

}  // namespace orvek
