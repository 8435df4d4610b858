// TODO(interim): marking a folio dirty and cancelling its dirty state, for
// the fault and truncation paths, until folio writeback exists: the dirty
// mark of the index is set, but no dirtying is accounted and the host inode
// is not marked dirty.
#include <orvek/pagemap.h>
#include <orvek/xarray.h>

namespace orvek {

bool folio_mark_dirty(folio* f)
{
    address_space* mapping = folio_mapping_raw(f);
    if (!mapping)
        return !folio_test_set_flag(f, PG_dirty);
    // The reclaim bit (readahead marker, or rotation at the end of
    // writeback) no longer applies to a folio dirtied again.
    if (folio_test_readahead(f))
        folio_clear_readahead(f);
    if (mapping->a_ops && mapping->a_ops->dirty_folio)
        return mapping->a_ops->dirty_folio(mapping, f);
    if (folio_test_set_flag(f, PG_dirty))
        return false;
    unsigned long flags = spin_lock_irqsave(&mapping->i_pages.xa_lock);
    if (folio_mapping_raw(f))
        __xa_set_mark(&mapping->i_pages, folio_index(f), PAGECACHE_TAG_DIRTY);
    spin_unlock_irqrestore(&mapping->i_pages.xa_lock, flags);
    return true;
}

void __folio_cancel_dirty(folio* f)
{
    address_space* mapping = folio_mapping_raw(f);
    if (mapping && mapping_can_writeback(mapping)) {
        if (folio_test_clear_flag(f, PG_dirty))
            folio_account_cleaned(f);
    } else {
        folio_clear_flag(f, PG_dirty);
    }
}

}  // namespace orvek
