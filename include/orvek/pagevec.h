// Small batches of folios, handed between the page cache, the LRU lists and
// reclaim.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct folio;

constexpr unsigned PAGEVEC_SIZE = 15;

struct folio_batch {
    unsigned char nr;
    bool percpu_pvec_drained;
    folio* folios[PAGEVEC_SIZE];
};

inline void folio_batch_init(folio_batch* fbatch)
{
    fbatch->nr = 0;
    fbatch->percpu_pvec_drained = false;
}
inline void folio_batch_reinit(folio_batch* fbatch) { fbatch->nr = 0; }
inline unsigned folio_batch_count(const folio_batch* fbatch) { return fbatch->nr; }
inline unsigned folio_batch_space(const folio_batch* fbatch) { return PAGEVEC_SIZE - fbatch->nr; }
// Adds a folio; the space left after it.
inline unsigned folio_batch_add(folio_batch* fbatch, folio* f)
{
    fbatch->folios[fbatch->nr++] = f;
    return folio_batch_space(fbatch);
}

ORVEK_C_BEGIN
// Drains this CPU's LRU batches once per batch, then drops the batch's
// references.
void __folio_batch_release(folio_batch* fbatch);
// Removes value entries, keeping the order of the folios.
void folio_batch_remove_exceptionals(folio_batch* fbatch);
ORVEK_C_END

inline void folio_batch_release(folio_batch* fbatch)
{
    if (folio_batch_count(fbatch))
        __folio_batch_release(fbatch);
}

}  // namespace orvek
