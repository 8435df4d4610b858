// TODO(interim): truncation and invalidation before their code exists:
// eviction drops nothing, and invalidation drops the clean, unlocked,
// unmapped folios of a range that nobody else holds, without working-set
// shadows or private-data release beyond the mapping's own.
#include <orvek/pagemap.h>
#include <orvek/xarray.h>

namespace orvek {

void truncate_inode_pages_final(address_space*) {}

unsigned long mapping_try_invalidate(address_space* mapping, unsigned long start, unsigned long end,
                                     unsigned long* nr_failed)
{
    unsigned long indices[PAGEVEC_SIZE];
    unsigned long index = start;
    unsigned long count = 0;
    folio_batch fbatch;
    folio_batch_init(&fbatch);
    while (index <= end && find_lock_entries(mapping, &index, end, &fbatch, indices)) {
        for (unsigned i = 0; i < folio_batch_count(&fbatch); i++) {
            folio* f = fbatch.folios[i];
            if (xa_is_value(f))
                continue;
            // The cache's reference and the lookup's: anything more is a user.
            bool busy = folio_test_dirty(f) || folio_test_writeback(f) || folio_mapped(f) ||
                        folio_ref_count(f) > 2 || !filemap_release_folio(f, gfp_t{});
            if (busy) {
                if (nr_failed)
                    (*nr_failed)++;
            } else {
                filemap_remove_folio(f);
                count++;
            }
            folio_unlock(f);
        }
        folio_batch_remove_exceptionals(&fbatch);
        folio_batch_release(&fbatch);
        if (!index)
            break;  // wrapped past the top index
        cond_resched();
    }
    return count;
}

unsigned long invalidate_mapping_pages(address_space* mapping, unsigned long start, unsigned long end)
{
    return mapping_try_invalidate(mapping, start, end, nullptr);
}

}  // namespace orvek
