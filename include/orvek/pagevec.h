// Small batches of folios, handed between the page cache, the LRU lists and
// reclaim.
#pragma once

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

}  // namespace orvek
