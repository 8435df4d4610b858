// TODO(interim): dropping a page reference, until folios have their own
// release path (LRU removal, mapping teardown). The last reference hands the
// page, or the whole compound page it belongs to, back to the page allocator.
#include <orvek/mm.h>
#include <orvek/page_alloc.h>

namespace orvek {

void put_page(page* p)
{
    page* head = compound_head(p);
    // __free_pages drops the reference and frees the block at zero; on a
    // compound head it never splits.
    __free_pages(head, compound_order(head));
}

}  // namespace orvek
