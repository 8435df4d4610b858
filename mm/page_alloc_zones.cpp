// Zones, pageblocks and set-up: the node and its zones, the pageblock flags
// (migratetype per block), compound pages and handing boot memory to the
// allocator.
#include <orvek/bug.h>
#include <orvek/cpuhotplug.h>
#include <orvek/dma_mapping.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/math.h>
#include <orvek/memory_poison.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/panic.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/reclaim.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/mm.h>
#include <orvek/sprintf.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/timer.h>
#include <orvek/vmstat.h>
#include <orvek/wait.h>

#include <cstdarg>

#include "internal.h"

namespace orvek {

// The reclaim wait queues are usable before the node is laid out: the
// allocator may wake or throttle reclaimers from the first allocation on.
constinit pglist_data contig_page_data = {
    .kswapd_wait = __WAIT_QUEUE_HEAD_INITIALIZER(contig_page_data.kswapd_wait),
    .pfmemalloc_wait = __WAIT_QUEUE_HEAD_INITIALIZER(contig_page_data.pfmemalloc_wait),
    .reclaim_wait = {__WAIT_QUEUE_HEAD_INITIALIZER(contig_page_data.reclaim_wait[0]),
                     __WAIT_QUEUE_HEAD_INITIALIZER(contig_page_data.reclaim_wait[1]),
                     __WAIT_QUEUE_HEAD_INITIALIZER(contig_page_data.reclaim_wait[2]),
                     __WAIT_QUEUE_HEAD_INITIALIZER(contig_page_data.reclaim_wait[3])},
    .kswapd_highest_zoneidx = MAX_NR_ZONES,
};
page* mem_map;
unsigned long max_mapnr;
constinit atomic_t _totalram_pages = {};
int movable_zone = -1;
// The image's width is 24 bits; free_area_init widens it before any driver
// runs.
unsigned int dma_zone_bits = 24;
// While this is set, set_pageblock_migratetype stores Unmovable for each type below
// MIGRATE_PCPTYPES, so those blocks are no longer told apart.
bool page_group_by_mobility_disabled;

const char* const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Movable", "Reclaimable", "HighAtomic"};
const char* const pageflag_names[NR_PAGEFLAGS] = {
    "locked",    "writeback",    "referenced", "uptodate",   "dirty",        "lru",     "head",     "waiters",
    "active",    "workingset",   "error",      "slab",       "owner_priv_1", "arch_1",  "reserved", "private",
    "private_2", "mappedtodisk", "reclaim",    "swapbacked", "unevictable",  "mlocked",
};

// ---- Zones, pageblocks and set-up --------------------------------------------

zone* next_zone(zone* z)
{
    // A zone whose node is not set counts as one of contig_page_data's zones.
    pglist_data* pgdat = z->node ? z->node : &contig_page_data;
    if (z < pgdat->zones + MAX_NR_ZONES - 1)
        return z + 1;
    return nullptr;
}

// Returns z itself if it already qualifies, so a caller that wants the following entry must pass z
// + 1. The list ends with an entry whose zone_ is null; that entry is returned when nothing at or
// below `highest` is left, so callers must test zone_, not the pointer.
zoneref* __next_zones_zonelist(zoneref* z, int highest, void*)
{
    while (z->zone_ && z->zone_idx > highest)
        z++;
    return z;
}

namespace {

// Each pageblock has four bits, eight blocks to a word. Blocks are counted from the zone's start
// rounded down to a block boundary, so a zone that begins in mid-block still has index 0 there.
// Block 10 is in word 1 at shift 8.
unsigned long* pageblock_word(const page* p, unsigned long pfn, unsigned* shift)
{
    const zone* z = page_zone(p);
    unsigned long idx = (pfn - (z->first_pfn & ~(pageblock_nr_pages - 1))) >> pageblock_order;
    *shift = unsigned(idx % 8) * 4;
    return &z->pageblock_bits[idx / 8];
}

}  // namespace

unsigned long get_pfnblock_flags_mask(const page* p, unsigned long pfn, unsigned long mask)
{
    return pfnblock_flags(p, pfn, mask);
}

// Flags and mask are given as if the block were at bit 0. The flags must lie within the mask,
// since extra bits would be ORed into a neighbouring block.
void set_pfnblock_flags_mask(page* p, unsigned long flags, unsigned long pfn, unsigned long mask)
{
    unsigned shift;
    unsigned long* w = pageblock_word(p, pfn, &shift);
    mask <<= shift;
    flags <<= shift;
    unsigned long old = READ_ONCE(*w);
    // Seven other blocks share the word, so a plain store could undo a concurrent change to one of
    // them. When the exchange sees another value, the new word is rebuilt from that value and
    // tried again.
    for (;;) {
        unsigned long seen =
            unsigned(arch_atomic_cmpxchg(reinterpret_cast<int*>(w), int(old), int((old & ~mask) | flags)));
        if (seen == old)
            break;
        old = seen;
    }
}

void set_pageblock_migratetype(page* p, int mt)
{
    if (page_group_by_mobility_disabled && mt < MIGRATE_PCPTYPES)
        mt = MIGRATE_UNMOVABLE;
    set_pfnblock_flags_mask(p, unsigned(mt), page_to_pfn(p), MIGRATETYPE_MASK);
}

// end_pfn is exclusive. Only the first and last frames are checked and a hole between them goes
// unnoticed, so the range should stay within one pageblock.
page* __pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, zone* z)
{
    end_pfn--;
    if (!pfn_valid(start_pfn) || !pfn_valid(end_pfn))
        return nullptr;
    page* start = pfn_to_page(start_pfn);
    if (page_zone(start) != z || page_zone(pfn_to_page(end_pfn)) != z)
        return nullptr;
    if (!zone_spans_pfn(z, start_pfn) || !zone_spans_pfn(z, end_pfn))
        return nullptr;
    return start;
}

// The flag is set only after each pageblock has passed; one failing block leaves it as it was.
void set_zone_contiguous(zone* z)
{
    unsigned long block_start = z->first_pfn;
    // The + 1 matters when the zone starts on a block boundary, where ALIGN alone would give an
    // empty first range. With blocks of 1024 pages, a start of 2048 or of 2500 gives 3072.
    unsigned long block_end = ALIGN(block_start + 1, pageblock_nr_pages);
    for (; block_start < zone_end_pfn(z); block_start = block_end, block_end += pageblock_nr_pages) {
        block_end = min(block_end, zone_end_pfn(z));
        if (!__pageblock_pfn_to_page(block_start, block_end, z))
            return;
        cond_resched();
    }
    z->contiguous = true;
}

void prep_compound_page(page* p, unsigned order)
{
    set_page_flag(p, PG_head);
    unsigned long nr = 1ul << order;
    for (unsigned long i = 1; i < nr; ++i) {
        page* t = p + i;
        t->mapping = reinterpret_cast<void*>(TAIL_MAPPING);
        // Bit 0 marks a tail page; it is free for this because page records are aligned, and the
        // other bits lead back to the head.
        t->compound_head = reinterpret_cast<unsigned long>(p) + 1;
        t->private_ = 0;
    }
    // An order-0 block has no tail, so p[1] would be the record of a page outside it.
    if (WARN_ON_ONCE(order == 0))
        return;
    p[1].flags = (p[1].flags & ~0xfful) | order;
    p[1].mapping = reinterpret_cast<void*>(-1l);
    p[1].index = 0;
    p[1].private_ = 0;
    if (order > 1)
        INIT_LIST_HEAD(deferred_list(p));
}

void adjust_managed_page_count(page* p, long count)
{
    atomic_add(int(count), &page_zone(p)->managed);
    atomic_add(int(count), &_totalram_pages);
}

// Only whole pages inside the range are given back. With 4 KiB pages, 0x1800 to 0x3800 frees just
// the page at 0x2000.
unsigned long free_reserved_area(void* start, void* end, int poison, const char* s)
{
    unsigned long pos = PAGE_ALIGN(reinterpret_cast<unsigned long>(start));
    unsigned long last = reinterpret_cast<unsigned long>(end) & PAGE_MASK;
    unsigned long pages = 0;
    for (; pos < last; pos += PAGE_SIZE, pages++) {
        void* direct = reinterpret_cast<void*>(pos);
        page* p = virt_to_page(direct);
        // A negative poison turns into a large unsigned number and so skips the fill.
        if (unsigned(poison) <= 0xff)
            memset(direct, poison, PAGE_SIZE);
        clear_page_flag(p, PG_reserved);
        // __free_pages drops a reference, so the page must hold one first.
        set_page_count(p, 1);
        __free_pages(p, 0);
        adjust_managed_page_count(p, 1);
    }
    if (s)
        pr_info("Freeing %s memory: %ldK\n", s, long(pages << (PAGE_SHIFT - 10)));
    return pages;
}

void __free_pages_core(page* p, unsigned order)
{
    unsigned long nr = 1ul << order;
    for (unsigned long i = 0; i < nr; ++i) {
        clear_page_flag(p + i, PG_reserved);
        // The block goes straight to __free_pages_ok, not through __free_pages, so there is no
        // reference to drop.
        set_page_count(p + i, 0);
    }
    atomic_add(int(nr), &page_zone(p)->managed);
    page_allocator_ready = true;
    __free_pages_ok(p, order, free_to_tail);
}

// Rounds outwards, so a page only partly in the range is reserved too: with 4 KiB pages, 0x1800 to
// 0x2001 covers frames 1 and 2.
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end)
{
    unsigned long start_pfn = start >> PAGE_SHIFT;
    unsigned long end_pfn = (end + PAGE_SIZE - 1) >> PAGE_SHIFT;
    for (unsigned long pfn = start_pfn; pfn < end_pfn; ++pfn) {
        if (!pfn_valid(pfn))
            continue;
        page* p = pfn_to_page(pfn);
        INIT_LIST_HEAD(&p->list);
        set_page_flag(p, PG_reserved);
    }
}

EXPORT_SYMBOL(max_mapnr);
EXPORT_SYMBOL(contig_page_data);
EXPORT_SYMBOL(mem_map);
EXPORT_SYMBOL(movable_zone);
EXPORT_SYMBOL(_totalram_pages);

}  // namespace orvek
