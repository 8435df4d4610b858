// Zeroing parts of pages through the linear map.
#include <orvek/bug.h>
#include <orvek/export.h>
#include <orvek/highmem.h>
#include <orvek/mm.h>
#include <orvek/pagemap.h>
#include <orvek/string.h>

namespace orvek {

void zero_user_segments(page* pg, unsigned start1, unsigned end1, unsigned start2, unsigned end2)
{
    folio* f = page_folio(pg);
    size_t size = PAGE_SIZE * size_t(folio_nr_pages(f));
    BUG_ON(end1 > size || end2 > size);
    auto* base = static_cast<char*>(page_address(pg));
    if (end1 > start1)
        memset(base + start1, 0, end1 - start1);
    if (end2 > start2)
        memset(base + start2, 0, end2 - start2);
    // The kernel wrote through its own mapping: the page must be cleaned
    // from the data cache before it is executed.
    folio_clear_flag(f, PG_dcache_clean);
}
EXPORT_SYMBOL(zero_user_segments);

}  // namespace orvek
