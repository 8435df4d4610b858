// The boot option "page_alloc_selftest" drains every zone through the page
// allocator once the initcalls run, then frees it all again: every free page
// must be handed out, and freeing must rebuild the very same free areas.
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/printk.h>
#include <orvek/vmstat.h>

namespace orvek {

namespace {

bool page_alloc_selftest_requested;

__init int page_alloc_selftest_setup(char*)
{
    page_alloc_selftest_requested = true;
    return 1;
}
__setup("page_alloc_selftest", page_alloc_selftest_setup);

struct zone_snapshot {
    unsigned long nr_free;
    unsigned long blocks[NR_PAGE_ORDERS];
};

void snapshot_zone(zone* z, zone_snapshot* s)
{
    s->nr_free = zone_page_state(z, NR_FREE_PAGES);
    for (unsigned o = 0; o < NR_PAGE_ORDERS; ++o)
        s->blocks[o] = z->free_lists[o].block_count;
}

bool same_free_areas(const zone_snapshot* a, const zone_snapshot* b)
{
    if (a->nr_free != b->nr_free)
        return false;
    for (unsigned o = 0; o < NR_PAGE_ORDERS; ++o)
        if (a->blocks[o] != b->blocks[o])
            return false;
    return true;
}

// Takes every block the allocator hands out, largest orders first, onto
// `taken`; the order of each block is kept in its `private_`.
unsigned long take_everything(list_head* taken)
{
    // Movable requests reach every zone; the reserves are open to them too.
    // No reclaim: its work would allocate (and keep) pages while they are
    // counted, whenever there is something to reclaim.
    constexpr gfp_t gfp = (GFP_HIGHUSER_MOVABLE & ~__GFP_RECLAIM) | __GFP_MEMALLOC | __GFP_NOWARN | __GFP_NORETRY;
    unsigned long pages = 0;
    for (int order = MAX_ORDER; order >= 0; --order) {
        while (page* p = alloc_pages(gfp, unsigned(order))) {
            p->private_ = unsigned(order);
            list_add_tail(&p->list, taken);
            pages += 1ul << order;
        }
        drain_all_pages(nullptr);
    }
    return pages;
}

}  // namespace

int page_alloc_selftest()
{
    zone_snapshot before[MAX_NR_ZONES] = {};
    drain_all_pages(nullptr);
    for (int i = 0; i < MAX_NR_ZONES; ++i)
        snapshot_zone(&contig_page_data.zones[i], &before[i]);

    LIST_HEAD(taken);
    unsigned long pages = take_everything(&taken);
    int ret = 0;
    for (int i = 0; i < MAX_NR_ZONES; ++i) {
        zone* z = &contig_page_data.zones[i];
        if (!populated_zone(z))
            continue;
        unsigned long left = zone_page_state(z, NR_FREE_PAGES);
        if (left) {
            pr_err("page_alloc_selftest: zone %s: %lu of %lu free pages not handed out\n", z->name, left,
                   before[i].nr_free);
            ret = -EIO;
        }
    }

    while (!list_empty(&taken)) {
        page* p = container_of(taken.next, page, list);
        list_del(&p->list);
        unsigned order = unsigned(p->private_);
        p->private_ = 0;
        __free_pages(p, order);
    }
    drain_all_pages(nullptr);

    for (int i = 0; i < MAX_NR_ZONES; ++i) {
        zone* z = &contig_page_data.zones[i];
        if (!populated_zone(z))
            continue;
        zone_snapshot after;
        snapshot_zone(z, &after);
        if (!same_free_areas(&before[i], &after)) {
            pr_err("page_alloc_selftest: zone %s: %lu free pages after refill, %lu before\n", z->name,
                   after.nr_free, before[i].nr_free);
            ret = -EIO;
        } else {
            pr_info("page_alloc_selftest: zone %s: %lu pages drained and refilled\n", z->name,
                    before[i].nr_free);
        }
    }
    if (!ret)
        pr_info("page_alloc_selftest: every zone drained and refilled (%lu pages)\n", pages);
    return ret;
}

namespace {

__init int page_alloc_selftest_init()
{
    if (page_alloc_selftest_requested)
        page_alloc_selftest();
    return 0;
}
late_initcall(page_alloc_selftest_init);

}  // namespace

}  // namespace orvek
