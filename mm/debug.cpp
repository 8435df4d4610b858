// The report of one page record: its counts, mapping and flags, and the raw
// words of the record (and of its head's when it is part of a compound page).
#include <orvek/fs.h>
#include <orvek/hexdump.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/printk.h>
#include <orvek/rmap.h>

namespace orvek {

void dump_page(page* pg, const char* reason)
{
    if (pg->flags == ~0ul) {
        printk(KERN_WARNING "page:%p is uninitialized and poisoned", static_cast<void*>(pg));
    } else {
        page* head = compound_head(pg);
        // A page too far from its supposed head is a corrupt record: it is
        // shown as its own head.
        if (head > pg || pg - head > 2048)
            head = pg;
        bool slab = page_flag(head, PG_slab);
        int mapcount = slab ? 0 : page_mapcount(pg);
        printk(KERN_WARNING "page:%p refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n",
               static_cast<void*>(pg), page_count(head), mapcount, head->mapping, pg->index, page_to_pfn(pg));
        if (PageHead(head))
            printk(KERN_WARNING "head:%p order:%u entire_mapcount:%d nr_pages_mapped:%d pincount:%d\n",
                   static_cast<void*>(head), compound_order(head), 0, 0,
                   int(folio_pincount(reinterpret_cast<folio*>(head))));
        const char* type = "";
        if (folio_test_anon(reinterpret_cast<folio*>(head)))
            type = "anon ";
        else if (address_space* mapping = folio_mapping(reinterpret_cast<folio*>(head)))
            dump_mapping(mapping);
        unsigned long flags = head->flags & PAGE_FLAGS_MASK;
        printk(KERN_WARNING "%sflags: %pGp%s\n", type, static_cast<void*>(&flags), "");
        printk(KERN_WARNING "page_type: %pGt\n", static_cast<void*>(&head->page_type));
        print_hex_dump(KERN_WARNING, "raw: ", DUMP_PREFIX_NONE, 32, sizeof(unsigned long), pg, sizeof(page),
                       false);
        if (head != pg)
            print_hex_dump(KERN_WARNING, "head: ", DUMP_PREFIX_NONE, 32, sizeof(unsigned long), head,
                           sizeof(page), false);
    }
    if (reason)
        printk(KERN_WARNING "page dumped because: %s\n", reason);
}

}  // namespace orvek
