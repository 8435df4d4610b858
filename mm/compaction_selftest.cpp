// The boot option "compaction_selftest" fragments the Normal zone once the
// initcalls run and compacts it: a pageblock whose every other page is held
// by movable pages of the test's own, free single pages as the only
// targets, and no free block of order 9 or more anywhere. One compaction
// run must make an order-9 block allocatable, and every moved page must
// keep its contents.
#include <orvek/compaction.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/migrate.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/printk.h>
#include <orvek/string.h>
#include <orvek/vmstat.h>

#include "compaction_internal.h"
#include "internal.h"

namespace orvek {

namespace {

bool compaction_selftest_requested;

__init int compaction_selftest_setup(char*)
{
    compaction_selftest_requested = true;
    return 1;
}
__setup("compaction_selftest", compaction_selftest_setup);

// Held blocks keep their order in private_ and sit on one list.
constexpr gfp_t HOLD_GFP = (GFP_KERNEL | __GFP_MOVABLE | __GFP_NOWARN) & ~__GFP_RECLAIM;

void hold(list_head* l, page* pg, unsigned order)
{
    pg->private_ = order;
    list_add_tail(&pg->list, l);
}

void release_all(list_head* l)
{
    while (!list_empty(l)) {
        page* pg = container_of(l->next, page, list);
        list_del(&pg->list);
        unsigned order = unsigned(pg->private_);
        pg->private_ = 0;
        __free_pages(pg, order);
    }
}

// The test's movable pages: each one's first word names its index, and a
// move copies the page and hands the driver's reference to the copy.
unsigned long selftest_moves;

bool selftest_isolate(page*, int) { return true; }
int selftest_migrate(page* dst, page* src, int)
{
    memcpy(page_address(dst), page_address(src), PAGE_SIZE);
    get_page(dst);
    __SetPageMovable(dst, page_movable_ops(src));
    __ClearPageMovable(src);
    put_page(src);
    selftest_moves++;
    return MIGRATEPAGE_SUCCESS;
}
void selftest_putback(page*) {}
constexpr movable_operations selftest_ops = {selftest_isolate, selftest_migrate, selftest_putback};

unsigned long free_blocks_from(zone* z, unsigned order)
{
    unsigned long n = 0;
    for (unsigned o = order; o < NR_PAGE_ORDERS; ++o)
        n += z->free_lists[o].block_count;
    return n;
}

// The highest page holding each index, found by scanning the zone for the
// test's movable pages.
bool check_movable_pages(zone* z, unsigned long expected)
{
    unsigned long found = 0;
    for (unsigned long pfn = z->first_pfn; pfn < zone_end_pfn(z); ++pfn) {
        page* pg = pfn_to_page(pfn);
        if (!PageMovable(pg) || page_movable_ops(pg) != &selftest_ops)
            continue;
        auto* words = static_cast<unsigned long*>(page_address(pg));
        if (words[1] != ~words[0] || words[PAGE_SIZE / sizeof(unsigned long) - 1] != words[0]) {
            pr_err("compaction_selftest: page %lu lost its contents\n", words[0]);
            return false;
        }
        found++;
    }
    if (found != expected) {
        pr_err("compaction_selftest: %lu of %lu movable pages found\n", found, expected);
        return false;
    }
    return true;
}

void free_movable_pages(zone* z)
{
    for (unsigned long pfn = z->first_pfn; pfn < zone_end_pfn(z); ++pfn) {
        page* pg = pfn_to_page(pfn);
        if (PageMovable(pg) && page_movable_ops(pg) == &selftest_ops) {
            pg->mapping = nullptr;
            put_page(pg);
        }
    }
}

}  // namespace

int compaction_selftest()
{
    zone* z = &contig_page_data.zones[ZONE_NORMAL];
    LIST_HEAD(held);
    LIST_HEAD(frags);
    LIST_HEAD(whole);
    drain_all_pages(nullptr);
    // Everything free is taken, largest blocks first; whole pageblocks are
    // kept apart in address order.
    for (int order = MAX_ORDER; order >= 0; --order) {
        while (page* pg = alloc_pages(HOLD_GFP, unsigned(order))) {
            if (unsigned(order) == MAX_ORDER) {
                list_head* pos = whole.next;
                while (pos != &whole && container_of(pos, page, list) < pg)
                    pos = pos->next;
                pg->private_ = MAX_ORDER;
                list_add_tail(&pg->list, pos);
            } else {
                hold(&frags, pg, unsigned(order));
            }
        }
        drain_all_pages(nullptr);
    }
    unsigned long nr_whole = 0;
    for (list_head* pos = whole.next; pos != &whole; pos = pos->next)
        nr_whole++;
    if (nr_whole < 3) {
        pr_err("compaction_selftest: only %lu free pageblocks\n", nr_whole);
        release_all(&frags);
        release_all(&whole);
        return -ENOMEM;
    }

    // The source: the lowest free pageblock, filled with the test's movable
    // pages, then every other one freed.
    page* src_block = container_of(whole.next, page, list);
    list_del(&src_block->list);
    split_page(src_block, MAX_ORDER);
    unsigned long nr_movable = 0;
    for (unsigned long i = 0; i < pageblock_nr_pages; ++i) {
        page* pg = src_block + i;
        if (i & 1) {
            __free_pages(pg, 0);
            continue;
        }
        auto* words = static_cast<unsigned long*>(page_address(pg));
        memset(words, 0, PAGE_SIZE);
        words[0] = i;
        words[1] = ~i;
        words[PAGE_SIZE / sizeof(unsigned long) - 1] = i;
        __SetPageMovable(pg, &selftest_ops);
        nr_movable++;
    }
    // The pieces below order 9 cannot make one; they are memory the run
    // may use.
    release_all(&frags);
    drain_all_pages(nullptr);
    // The targets: every other page of the highest free pageblocks, as many
    // as it takes for the zone to stand a pageblock clear of the mark a run
    // must meet before it starts (below it the run skips, and the pieces
    // alone can fall short). After each, whatever still forms a large block
    // is taken again.
    const unsigned long needed = low_wmark_pages(z) + (2ul << 9) + pageblock_nr_pages;
    unsigned targets = 0;
    while (!list_empty(&whole) && (!targets || zone_page_state(z, NR_FREE_PAGES) < needed)) {
        page* dst_block = container_of(whole.prev, page, list);
        list_del(&dst_block->list);
        split_page(dst_block, MAX_ORDER);
        // The even pages are the free ones: the free scanner steps sparsely
        // (by a power of two) through blocks that gave nothing, from each
        // block's first page, and must meet them.
        for (unsigned long i = 0; i < pageblock_nr_pages; ++i) {
            if (i & 1)
                hold(&held, dst_block + i, 0);
            else
                __free_pages(dst_block + i, 0);
        }
        drain_all_pages(nullptr);
        while (page* pg = alloc_pages(HOLD_GFP, 9))
            hold(&held, pg, 9);
        drain_all_pages(nullptr);
        targets++;
    }

    int ret = 0;
    if (free_blocks_from(z, 9)) {
        pr_err("compaction_selftest: a free order-9 block is left before the run\n");
        ret = -EIO;
    }
    compaction_run cc = {};
    cc.order = 9;
    cc.gfp = GFP_KERNEL | __GFP_MOVABLE;
    cc.zone_ = z;
    cc.mode = MIGRATE_SYNC_LIGHT;
    cc.alloc_flags = mark_low;
    cc.highest_zone = ZONE_NORMAL;
    cc.whole_zone = true;
    cc.ignore_skip_hint = true;
    int result = ret ? COMPACT_SKIPPED : compact_zone(&cc, nullptr);
    drain_all_pages(nullptr);
    page* big = ret ? nullptr : alloc_pages(HOLD_GFP, 9);
    if (!ret && (result != COMPACT_SUCCESS || !big)) {
        pr_err("compaction_selftest: compaction result %d, order-9 block %s\n", result,
               big ? "allocated" : "not allocatable");
        ret = -EIO;
    }
    if (big)
        __free_pages(big, 9);
    if (!check_movable_pages(z, nr_movable))
        ret = -EIO;
    if (!ret)
        pr_info("compaction_selftest: order-9 block made from a fragmented zone, %lu pages moved intact\n",
                selftest_moves);
    free_movable_pages(z);
    release_all(&held);
    release_all(&whole);
    drain_all_pages(nullptr);
    return ret;
}

namespace {

__init int compaction_selftest_init()
{
    if (compaction_selftest_requested)
        compaction_selftest();
    return 0;
}
late_initcall(compaction_selftest_init);

}  // namespace

}  // namespace orvek
