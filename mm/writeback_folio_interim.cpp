// TODO(interim): the dirty-state step of folio writeback that page-out
// calls, until folio writeback exists: the dirty bit is cleared, and the
// dirty counters follow for a mapping that can write back. Shared writable
// mappings are not write-protected first.
#include <orvek/pagemap.h>
#include <orvek/vmstat.h>
#include <orvek/writeback.h>

namespace orvek {

bool folio_clear_dirty_for_io(folio* f)
{
    address_space* mapping = folio_mapping(f);
    if (!folio_test_clear_flag(f, PG_dirty))
        return false;
    if (mapping && mapping_can_writeback(mapping)) {
        mod_node_page_state(&contig_page_data, NR_FILE_DIRTY, -folio_nr_pages(f));
        mod_zone_page_state(page_zone(&f->pg), NR_ZONE_WRITE_PENDING, -folio_nr_pages(f));
    }
    return true;
}

}  // namespace orvek
