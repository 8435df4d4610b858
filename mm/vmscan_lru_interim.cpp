// TODO(interim): taking folios off their LRU lists for reclaim, putting them
// back, and reclaiming a list of them, until page reclaim gives these: an
// isolated folio leaves its list with a reference; reclaiming a list frees
// nothing and puts every folio back.
#include <orvek/list.h>
#include <orvek/mmzone.h>
#include <orvek/pagemap.h>
#include <orvek/swap.h>

#include "internal.h"

namespace orvek {

bool folio_isolate_lru(folio* f)
{
    if (!folio_test_clear_flag(f, PG_lru))
        return false;
    folio_get(f);
    lruvec* lv = folio_lruvec(f);
    unsigned long flags = spin_lock_irqsave(&lv->lru_lock);
    lruvec_del_folio(lv, f);
    spin_unlock_irqrestore(&lv->lru_lock, flags);
    return true;
}

void folio_putback_lru(folio* f)
{
    folio_add_lru(f);
    folio_put(f);
}

unsigned long reclaim_pages(list_head* folio_list)
{
    while (!list_empty(folio_list)) {
        folio* f = page_folio(container_of(folio_list->next, page, list));
        list_del(&f->pg.list);
        folio_putback_lru(f);
    }
    return 0;
}

}  // namespace orvek
