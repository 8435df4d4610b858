// The allocation paths: taking a block from the free lists (with fallback_table
// between migratetypes), the per-CPU lists in front of them, the watermark
// checks, the slow path (reclaim, compaction, the OOM decision) and the
// allocation interfaces.
#include <orvek/bug.h>
#include <orvek/cpuhotplug.h>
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
#include <orvek/page_layout.h>
#include <orvek/panic.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/compaction.h>
#include <orvek/coredump.h>
#include <orvek/oom.h>
#include <orvek/reclaim.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/mm.h>
#include <orvek/signal.h>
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

bool init_on_alloc;
// Every entry point here masks its gfp flags with this before the request goes further. It starts
// as the boot mask, so flags outside that mask are dropped until the variable is widened.
gfp_t gfp_allowed_mask = GFP_BOOT_MASK;

// ---- Taking blocks ----------------------------------------------------------

namespace {

// Compared with > after the counter has been raised, so the seventeenth round in a row without
// progress ends the retries in reclaim_retry_check. For orders above PAGE_ALLOC_COSTLY_ORDER a
// round counts as fruitless even when reclaim freed something.
constexpr int MAX_RECLAIM_RETRIES = 16;
// Applies up to PAGE_ALLOC_COSTLY_ORDER; compact_retry_check allows 4 retries above it. The count
// starts again whenever the compaction priority moves a step.
constexpr int MAX_COMPACT_RETRIES = 16;

// One row per migratetype, in the order of their values.
static_assert(MIGRATE_UNMOVABLE == 0 && MIGRATE_MOVABLE == 1 && MIGRATE_RECLAIMABLE == 2);
// Each row lists the other two types in order of preference, and find_suitable_fallback takes the
// first one that has a free block. An unmovable request tries reclaimable blocks first, so movable
// blocks are broken into last.
const int fallback_table[MIGRATE_PCPTYPES][MIGRATE_PCPTYPES - 1] = {
    /* MIGRATE_UNMOVABLE */ {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE},
    /* MIGRATE_MOVABLE */ {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE},
    /* MIGRATE_RECLAIMABLE */ {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE},
};

bool current_is_memalloc() { return current->flags & PF_MEMALLOC; }

// Marks the current task as reclaiming for its own allocation; returns the
// flag's previous state for memalloc_restore.
unsigned memalloc_set()
{
    // While the flag is set, reserve_access_flags lets nested allocations of this task ignore the
    // watermarks (unless they carry __GFP_NOMEMALLOC), and alloc_pages_slow stops them before
    // direct reclaim. Without it, reclaim that allocates could enter reclaim again and recurse.
    task_struct* t = current;
    unsigned old = t->flags & PF_MEMALLOC;
    t->flags |= PF_MEMALLOC;
    return old;
}

// Puts back the saved state instead of just clearing the bit, so a task that already had
// PF_MEMALLOC set before memalloc_set keeps it afterwards.
void memalloc_restore(unsigned old)
{
    task_struct* t = current;
    t->flags = (t->flags & ~PF_MEMALLOC) | old;
}

// Splits a block of order high down to order low by giving the upper half back at each step. With
// low 0 and high 3, p[4] goes back as order 2, p[2] as order 1 and p[1] as order 0, which leaves
// p[0] for the caller. With low equal to high nothing is returned.
void expand(zone* z, page* p, unsigned low, unsigned high, int mt)
{
    unsigned long size = 1ul << high;
    while (high > low) {
        high--;
        size >>= 1;
        add_to_free_list(&p[size], z, high, mt, false);
    }
}

// Looks for the smallest sufficient block of exactly this migratetype, without fallback, and
// returns null if no order has one. It changes the free lists, so callers hold the zone lock.
// NR_FREE_PAGES is left for the caller to lower.
page* take_smallest_block(zone* z, unsigned order, int mt)
{
    for (unsigned o = order; o < NR_PAGE_ORDERS; ++o) {
        page* p = free_list_first(z, o, mt);
        if (!p)
            continue;
        del_page_from_free_list(p, z, o);
        expand(z, p, order, o, mt);
        // Records the type of the list the block came from. This can differ from the pageblock's
        // own tag, for instance after a steal that moved free blocks without changing the tag.
        p->index = unsigned(mt);
        return p;
    }
    return nullptr;
}

// Decides whether a request may claim a whole pageblock instead of one free block. Movable
// requests need a large block: with a pageblock_order of 9 the limit is order 4. Unmovable and
// reclaimable requests qualify at any order, because their pages, once scattered, would leave many
// pageblocks mixed.
bool can_steal_fallback(unsigned order, int start_mt)
{
    return order >= pageblock_order / 2 || start_mt == MIGRATE_RECLAIMABLE || start_mt == MIGRATE_UNMOVABLE ||
           page_group_by_mobility_disabled;
}

// Raises the zone's boost by one pageblock per call, up to a cap of watermark_boost_factor
// ten-thousandths of the high watermark. With a high mark of 2000 pages, a factor of 15000 and
// 512-page blocks the cap is 3000, so the boost goes 512, 1024 and so on up to 3000. A nonzero cap
// below one pageblock is raised to one pageblock, and zones under four pageblocks are not boosted.
bool boost_watermark(zone* z)
{
    if (!watermark_boost_factor)
        return false;
    if (zone_managed_pages(z) < pageblock_nr_pages * 4)
        return false;
    unsigned long max_boost =
        mult_frac<unsigned long>(z->watermark[WMARK_HIGH], unsigned(watermark_boost_factor), 10000ul);
    if (!max_boost)
        return false;
    max_boost = max(pageblock_nr_pages, max_boost);
    z->watermark_boost = min(z->watermark_boost + pageblock_nr_pages, max_boost);
    return true;
}

bool page_looks_movable(page* p)
{
    return page_flag(compound_head(p), PG_lru) ||
           (reinterpret_cast<unsigned long>(p->mapping) & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_MOVABLE;
}

// Walks the range with end_pfn included. A free block is moved whole and the walk jumps past it,
// so an order 3 block at pfn 64 continues at 72; other pages are stepped over singly and counted
// if they look movable. Returns the number of free pages moved. The caller holds the zone lock,
// since PageBuddy and the block's order are stable only under it.
unsigned long move_freepages(zone* z, unsigned long start_pfn, unsigned long end_pfn, int mt, int* movable)
{
    unsigned long moved = 0;
    for (unsigned long pfn = start_pfn; pfn <= end_pfn;) {
        page* p = pfn_to_page(pfn);
        if (!PageBuddy(p)) {
            if (movable && page_looks_movable(p))
                (*movable)++;
            pfn++;
            continue;
        }
        unsigned order = unsigned(buddy_order(p));
        move_to_free_list(p, z, order, mt);
        pfn += 1ul << order;
        moved += 1ul << order;
    }
    return moved;
}

void change_pageblock_range(page* p, unsigned order, int mt)
{
    // A block larger than a pageblock covers several tags, and all of them must change: at
    // pageblock_order + 1 this gives 2. Smaller orders still retag the one pageblock they lie in.
    unsigned long nr = order >= pageblock_order ? 1ul << (order - pageblock_order) : 1;
    while (nr--) {
        set_pageblock_migratetype(p, mt);
        p += pageblock_nr_pages;
    }
}

}  // namespace

// Moves the free blocks of the pageblock around p to the list of mt and leaves the pageblock's tag
// to the caller. If the pageblock starts before the zone, the walk begins at p itself; if it ends
// beyond the zone, nothing moves and 0 is returned. The movable count is cleared first, so it is
// valid in that case too.
int move_freepages_block(zone* z, page* p, int mt, int* movable)
{
    if (movable)
        *movable = 0;
    unsigned long pfn = page_to_pfn(p);
    unsigned long start_pfn = pfn & ~(pageblock_nr_pages - 1);
    unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;
    if (!zone_spans_pfn(z, start_pfn))
        start_pfn = pfn;
    if (!zone_spans_pfn(z, end_pfn))
        return 0;
    return int(move_freepages(z, start_pfn, end_pfn, mt, movable));
}

// Moves p, or the free part of its whole pageblock, onto the list of start_mt, but hands nothing
// out: take_block then finds the block with its next take_smallest_block. Called with the zone
// lock held and p still on a free list.
void steal_suitable_fallback(zone* z, page* p, unsigned alloc_flags, int start_mt, bool whole_block)
{
    unsigned order = unsigned(buddy_order(p));
    int old_type = get_pageblock_migratetype(p);
    // A pageblock of the high-atomic reserve keeps its tag, because reserved_highatomic counts it;
    // just the one free block changes lists.
    if (old_type == MIGRATE_HIGHATOMIC)
        goto single_page;
    if (order >= pageblock_order) {
        change_pageblock_range(p, order, start_mt);
        goto single_page;
    }
    // boost_watermark runs first, so the boost is raised even for a request without wake_reclaim.
    // The zone flag merely tells rmqueue to wake the reclaim thread later, once the zone lock has
    // been dropped.
    if (boost_watermark(z) && (alloc_flags & wake_reclaim))
        set_bit(ZONE_BOOSTED_WATERMARK, &z->flags);
    if (!whole_block)
        goto single_page;
    {
        int movable = 0;
        int free_pages = move_freepages_block(z, p, start_mt, &movable);
        if (!free_pages)
            goto single_page;
        // Estimates how many used pages already suit the new type. For a movable request these are
        // the movable ones; for another type entering a movable block, they are the used pages
        // that do not look movable. In other pairings the kind of the used pages cannot be told,
        // so none are counted.
        int alike;
        if (start_mt == MIGRATE_MOVABLE)
            alike = movable;
        else if (old_type == MIGRATE_MOVABLE)
            alike = int(pageblock_nr_pages) - free_pages - movable;
        else
            alike = 0;
        // Retags the pageblock when at least half of it is free or alike. With 512 pages, 100 free
        // and 160 movable ones, a movable request reaches 260 and passes the limit of 256. Below
        // the limit the free pages stay on the new list while the tag keeps its old type.
        if (free_pages + alike >= int(pageblock_nr_pages / 2) || page_group_by_mobility_disabled)
            set_pageblock_migratetype(p, start_mt);
        return;
    }
single_page:
    move_to_free_list(p, z, order, start_mt);
}

// Returns the first fallback type with a free block in this area, or -1. With only_stealable set,
// a type counts only if can_steal_fallback allows the claim. The output can_steal is left
// unwritten when the area holds no blocks at all, so callers initialise it.
int find_suitable_fallback(free_area* area, unsigned order, int mt, bool only_stealable, bool* can_steal)
{
    if (!area->block_count)
        return -1;
    *can_steal = false;
    for (int fmt : fallback_table[mt]) {
        if (list_empty(&area->free_list[fmt]))
            continue;
        if (can_steal_fallback(order, mt))
            *can_steal = true;
        if (!only_stealable || *can_steal)
            return fmt;
    }
    return -1;
}

namespace {

// Searches from the largest order down, because taking one big block from a foreign type spoils
// fewer pageblocks than many small ones. True means a block now sits on the list of start_mt, not
// that one was allocated.
bool take_fallback_block(zone* z, int order, int start_mt, unsigned alloc_flags)
{
    bool can_steal = false;
    int fallback_mt = -1;
    int o;
    for (o = int(MAX_ORDER); o >= order; --o) {
        fallback_mt = find_suitable_fallback(&z->free_lists[o], unsigned(o), start_mt, false, &can_steal);
        if (fallback_mt == -1)
            continue;
        // A movable request that may not claim the pageblock gains nothing from splitting a large
        // block, so it searches again from its own order upwards for the smallest foreign block.
        if (!can_steal && start_mt == MIGRATE_MOVABLE && o > order)
            goto find_smallest;
        goto do_steal;
    }
    return false;
find_smallest:
    for (o = order; o < int(NR_PAGE_ORDERS); ++o) {
        fallback_mt = find_suitable_fallback(&z->free_lists[o], unsigned(o), start_mt, false, &can_steal);
        if (fallback_mt != -1)
            break;
    }
    // The first loop has just found a block of at least this order and the zone lock is still
    // held, so the second search must find one too.
    if (WARN_ON_ONCE(o == int(NR_PAGE_ORDERS)))
        return false;
do_steal:
    steal_suitable_fallback(z, free_list_first(z, unsigned(o), fallback_mt), alloc_flags, start_mt, can_steal);
    return true;
}

// Each successful fallback puts a block of sufficient order on the list of mt, so the next pass
// finds it. The loop ends with null when neither the own type nor a fallback has a block.
page* take_block(zone* z, unsigned order, int mt, unsigned alloc_flags)
{
    for (;;) {
        page* p = take_smallest_block(z, order, mt);
        if (p || !take_fallback_block(z, int(order), mt, alloc_flags))
            return p;
    }
}

}  // namespace

// Moves up to count blocks to the tail of list under a single hold of the zone lock and returns
// how many it got, possibly 0. The count is in blocks, the statistics in pages: 5 blocks of order
// 2 lower NR_FREE_PAGES by 20.
[[gnu::noinline]] int rmqueue_bulk(zone* z, unsigned order, int count, list_head* list, int mt, unsigned alloc_flags)
{
    spin_irqsave_guard guard(&z->lock);
    int i;
    for (i = 0; i < count; ++i) {
        page* p = take_block(z, order, mt, alloc_flags);
        if (!p)
            break;
        list_add_tail(&p->list, list);
    }
    mod_zone_page_state(z, NR_FREE_PAGES, -(long(i) << order));
    return i;
}

namespace {

// The allocation event of a zone's index (as its zoneref also holds it): the
// events follow the zones' order, so the index is added to the first one.
static_assert(ZONE_NORMAL == 0 && ZONE_MOVABLE == 1 && MAX_NR_ZONES == 2 && int(PGALLOC_MOVABLE) == int(PGALLOC_NORMAL) + int(ZONE_MOVABLE));
inline vm_event_item pgalloc_event_of_index(int zidx) { return vm_event_item(int(PGALLOC_NORMAL) + zidx); }
inline vm_event_item pgalloc_event(zone* z) { return pgalloc_event_of_index(zone_idx(z)); }
inline void count_pgalloc(zone* z, long nr) { count_vm_events(pgalloc_event(z), nr); }

page* rmqueue_pcplist(zone* z, unsigned order, int mt, unsigned alloc_flags)
{
    // Interrupts stay off for the whole of the list work, so an allocation or free from an
    // interrupt on this CPU cannot find the list and its count half changed.
    irq_save_guard irq;
    per_cpu_pages* pcp = z->pcp;
    pcp->free_scale = short(pcp->free_scale >> 1);
    // The lists form one array grouped by order, three migratetypes to a group. Order 2 with
    // MIGRATE_MOVABLE gives index 2 * 3 + 1 = 7.
    list_head* list = &pcp->lists[order * MIGRATE_PCPTYPES + unsigned(mt)];
    page* p;
    do {
        if (list_empty(list)) {
            int batch = READ_ONCE(pcp->batch);
            // The batch is in pages, so it shrinks with the order: a batch of 63 refills 15 blocks
            // at order 2 and 7 at order 3. At least 2 blocks are taken, unless the batch is 1 or
            // less, which is used as it stands. pcp->count is kept in pages as well, hence the
            // shifts.
            int count = batch > 1 ? max(batch >> order, 2) : batch;
            int moved = rmqueue_bulk(z, order, count, list, mt, alloc_flags);
            pcp->count += moved << order;
            if (list_empty(list))
                return nullptr;
        }
        // The block is unlinked and uncounted before check_new_pages sees it. One that fails the
        // check is dropped, not put back, and the loop goes on to the next block.
        p = container_of(list->next, page, list);
        list_del(&p->list);
        pcp->count -= 1 << order;
    } while (check_new_pages(p, order));
    __count_vm_events(pgalloc_event(z), 1l << order);
    return p;
}

// Takes a block straight from the zone's free lists. Requests with atomic_reserve try the
// high-atomic reserve first; oom_victim and cannot_block requests turn to it just as a last
// resort, after the normal lists and their fallbacks.
[[gnu::noinline]] page* rmqueue_buddy(zone* z, unsigned order, unsigned alloc_flags, int mt)
{
    page* p;
    do {
        p = nullptr;
        spin_irqsave_guard lock(&z->lock);
        if (alloc_flags & atomic_reserve)
            p = take_smallest_block(z, order, MIGRATE_HIGHATOMIC);
        if (!p) {
            p = take_block(z, order, mt, alloc_flags);
            if (!p && (alloc_flags & (oom_victim | cannot_block)))
                p = take_smallest_block(z, order, MIGRATE_HIGHATOMIC);
            if (!p)
                return nullptr;
        }
        mod_zone_page_state(z, NR_FREE_PAGES, -(1l << order));
        // The lock is dropped before the checks of the new pages.
    } while (check_new_pages(p, order));
    count_pgalloc(z, 1l << order);
    return p;
}

page* rmqueue(zone* z, unsigned order, gfp_t gfp, unsigned alloc_flags, int mt)
{
    WARN_ON_ONCE((gfp & __GFP_NOFAIL) && order > 1);
    page* p = nullptr;
    // Orders up to PAGE_ALLOC_COSTLY_ORDER try the per-CPU lists first. A miss there is not final,
    // since rmqueue_buddy can also reach the high-atomic reserve, which the per-CPU refill does
    // not use.
    if (order <= PAGE_ALLOC_COSTLY_ORDER)
        p = rmqueue_pcplist(z, order, mt, alloc_flags);
    if (!p)
        p = rmqueue_buddy(z, order, alloc_flags, mt);
    if ((alloc_flags & wake_reclaim) && test_bit(ZONE_BOOSTED_WATERMARK, &z->flags)) {
        clear_bit(ZONE_BOOSTED_WATERMARK, &z->flags);
        wakeup_kswapd(z, gfp_t{}, 0, zone_idx(z));
    }
    return p;
}

// Whether prep_new_page clears the new page.
inline bool prep_new_page_clears(gfp_t gfp)
{
    // With init_on_free set the clearing is skipped even for __GFP_ZERO, which relies on pages
    // having been cleared when they were freed. A __GFP_ZEROTAGS request is not cleared here
    // either.
    return !init_on_free && (init_on_alloc || (gfp & __GFP_ZERO)) && !(gfp & __GFP_ZEROTAGS);
}

// prep_new_page's steps on the page records, without the clearing.
[[gnu::always_inline]] inline void prep_new_page_records(page* p, unsigned order, gfp_t gfp, unsigned alloc_flags)
{
    p->private_ = 0;
    set_page_count(p, 1);
    unpoison_block(p, order);
    if (unlikely(order && (gfp & __GFP_COMP)))
        prep_compound_page(p, order);
    // Notes whether the block was obtained with the watermarks ignored. This is written after
    // prep_compound_page, so the head's final value is set here.
    p->compound_head = (alloc_flags & ignore_marks) ? 2 : 0;
}

// A page taken off the free lists made ready for its user: its records,
// then its contents cleared when asked (the records' steps do not touch
// the contents).
[[gnu::always_inline]] inline void prep_new_page(page* p, unsigned order, gfp_t gfp, unsigned alloc_flags)
{
    prep_new_page_records(p, order, gfp, alloc_flags);
    if (unlikely(prep_new_page_clears(gfp)))
        memset(page_address(p), 0, PAGE_SIZE << order);
}

// Turns the pageblock of a page just handed to an atomic high-order request into reserve, so later
// requests of that kind find blocks. The limit is 1% of the managed pages plus one pageblock: with
// 262144 pages and 512-page blocks it is 3133, so reserving stops at 7 blocks, or 3584 pages.
[[gnu::noinline, gnu::cold]] void reserve_atomic_pageblock(page* p, zone* z)
{
    unsigned long max_managed = zone_managed_pages(z) / 100 + pageblock_nr_pages;
    if (z->reserved_highatomic >= max_managed)
        return;
    spin_irqsave_guard guard(&z->lock);
    // The limit is tested again because another CPU may have added a block between the unlocked
    // test and taking the lock.
    if (z->reserved_highatomic < max_managed) {
        int mt = get_pageblock_migratetype(p);
        // A pageblock that is already MIGRATE_HIGHATOMIC has a larger type value and is passed
        // over, which keeps it from being counted twice in reserved_highatomic.
        if (mt < MIGRATE_PCPTYPES) {
            z->reserved_highatomic += pageblock_nr_pages;
            set_pageblock_migratetype(p, MIGRATE_HIGHATOMIC);
            move_freepages_block(z, p, MIGRATE_HIGHATOMIC, nullptr);
        }
    }
}

// Answers order 0 requests from the counters when they clear the mark without any relaxation, and
// leaves the rest to __zone_watermark_ok. The last test lets high-priority order 0 requests at the
// min mark be judged by the stored min watermark, without a temporary boost holding them back.
bool zone_watermark_fast(zone* z, unsigned order, unsigned long mark, int highest, unsigned alloc_flags, gfp_t)
{
    long free_pages = long(zone_page_state(z, NR_FREE_PAGES));
    if (!order) {
        long reserve = (alloc_flags & ALLOC_RESERVES) ? 0 : long(z->reserved_highatomic);
        // Subtracting at most free_pages keeps the result from going negative when the reserve is
        // larger than what is free.
        long fast_free = free_pages - min(free_pages, reserve);
        if (fast_free > long(mark) + z->lowmem_reserve[highest])
            return true;
    }
    if (__zone_watermark_ok(z, order, mark, highest, alloc_flags, free_pages))
        return true;
    if (!order && (alloc_flags & high_priority) && z->watermark_boost &&
        (alloc_flags & ALLOC_WMARK_MASK) == mark_min)
        return __zone_watermark_ok(z, order, z->watermark[WMARK_MIN], highest, alloc_flags, free_pages);
    return false;
}

}  // namespace

// Tests whether the zone would stay above the mark after the request and, for orders above 0,
// whether a large enough block really exists. Free pages come in as an argument so that
// reclaim_retry_check can ask about a hypothetical amount.
bool __zone_watermark_ok(zone* z, unsigned order, unsigned long mark, int highest, unsigned alloc_flags,
                         long free_pages)
{
    long m = long(mark);
    // Discounts all but one page of the request, and the comparison below is strict. With 1007
    // free pages an order 3 request counts 1000, which fails a mark of 1000.
    free_pages -= (1l << order) - 1;
    if (!(alloc_flags & ALLOC_RESERVES))
        free_pages -= long(z->reserved_highatomic);
    // Each privilege lowers the mark further. From 1000, high_priority gives 500, cannot_block on
    // top of it 375, and oom_victim then halves the result to 188. The lowmem reserve is added
    // afterwards and is not reduced.
    if (alloc_flags & high_priority) {
        m -= m / 2;
        if (alloc_flags & cannot_block)
            m -= m / 4;
    }
    if (alloc_flags & oom_victim)
        m -= m / 2;
    if (free_pages <= m + z->lowmem_reserve[highest])
        return false;
    if (!order)
        return true;
    // Enough free pages in total may still be scattered in small blocks, so this looks for a free
    // block of the order or above. Blocks of the high-atomic reserve count just for requests that
    // rmqueue_buddy would let take them.
    for (unsigned o = order; o < NR_PAGE_ORDERS; ++o) {
        free_area* area = &z->free_lists[o];
        if (!area->block_count)
            continue;
        for (int mt = 0; mt < MIGRATE_PCPTYPES; ++mt)
            if (!list_empty(&area->free_list[mt]))
                return true;
        if ((alloc_flags & (atomic_reserve | oom_victim)) && !list_empty(&area->free_list[MIGRATE_HIGHATOMIC]))
            return true;
    }
    return false;
}

bool zone_watermark_ok(zone* z, unsigned order, unsigned long mark, int highest, unsigned alloc_flags)
{
    return __zone_watermark_ok(z, order, mark, highest, alloc_flags, long(zone_page_state(z, NR_FREE_PAGES)));
}

bool zone_watermark_ok_safe(zone* z, unsigned order, unsigned long mark, int highest)
{
    return zone_watermark_ok(z, order, mark, highest, 0);
}

// Tries the zones from the preferred one on, and returns the first block it can take, already
// prepared for use. A zone below its watermark is passed over unless ignore_marks is set; a zone
// whose lists still yield nothing sends the walk to the next one. It does not reclaim or sleep for
// memory.
page* get_page_from_freelist(gfp_t gfp, unsigned order, unsigned alloc_flags, alloc_request* ac)
{
    pglist_data* last_pgdat = nullptr;
    bool last_dirty_ok = false;
    for (zoneref* z = ac->preferred; z->zone_; z = next_zones(z + 1, ac->highest_zone)) {
        zone* zn = z->zone_;
        if (z->zone_idx > ac->highest_zone)
            continue;
        if (ac->spread_dirty) {
            // The node's dirty state is looked up once per run of zones on the same node and
            // reused for the others.
            if (zn->node != last_pgdat) {
                last_pgdat = zn->node;
                last_dirty_ok = node_dirty_ok(last_pgdat);
            }
            if (!last_dirty_ok)
                continue;
        }
        unsigned long mark = wmark_pages(zn, int(alloc_flags & ALLOC_WMARK_MASK));
        if (!zone_watermark_fast(zn, order, mark, ac->highest_zone, alloc_flags, gfp) &&
            !(alloc_flags & ignore_marks))
            continue;
        page* p = rmqueue(zn, order, gfp, alloc_flags, ac->migratetype);
        if (p) {
            prep_new_page(p, order, gfp, alloc_flags);
            if (alloc_flags & atomic_reserve)
                reserve_atomic_pageblock(p, zn);
            return p;
        }
    }
    return nullptr;
}

// Gives one reserved pageblock back to the type of the current request. Without force, a zone
// keeps its last pageblock of reserve. True means free pages really moved, so a caller has reason
// to try again.
bool unreserve_highatomic_pageblock(alloc_request* ac, bool force)
{
    zone* zn;
    for_each_zone_zonelist(z, zn, ac->zonelist_, ac->highest_zone) {
        if (!force && zn->reserved_highatomic <= pageblock_nr_pages)
            continue;
        spin_irqsave_guard lock(&zn->lock);
        for (unsigned o = 0; o < NR_PAGE_ORDERS; ++o) {
            page* p = free_list_first(zn, o, MIGRATE_HIGHATOMIC);
            if (!p)
                continue;
            // The free block may lie in a pageblock that no longer has the reserve tag, and then
            // the count must stay as it is. The min stops the unsigned counter from wrapping below
            // zero.
            if (get_pageblock_migratetype(p) == MIGRATE_HIGHATOMIC)
                zn->reserved_highatomic -= min(pageblock_nr_pages, zn->reserved_highatomic);
            set_pageblock_migratetype(p, ac->migratetype);
            if (move_freepages_block(zn, p, ac->migratetype, nullptr))
                return true;
        }
    }
    return false;
}

// ---- Allocation -----------------------------------------------------------

namespace {

// Translates the gfp flags into the slow path's rights: the min mark instead of the low one, and a
// larger share of the reserve for requests that are urgent or cannot wait. An atomic request above
// order 0 with __GFP_HIGH also gains the high-atomic reserve.
unsigned slow_path_flags(gfp_t gfp, unsigned order)
{
    unsigned flags = mark_min | cpuset_check;
    flags |= gfp & __GFP_HIGH ? unsigned(high_priority) : 0u;
    flags |= gfp & __GFP_KSWAPD_RECLAIM ? unsigned(wake_reclaim) : 0u;
    if (!(gfp & __GFP_DIRECT_RECLAIM)) {
        if (!(gfp & __GFP_NOMEMALLOC)) {
            flags |= cannot_block;
            if (order > 0 && (gfp & __GFP_HIGH))
                flags |= atomic_reserve;
        }
        if (gfp & __GFP_HIGH)
            flags &= ~cpuset_check;
    } else if (current->prio < MAX_RT_PRIO && in_task()) {
        // Real-time and deadline tasks that can wait still get the
        // high-priority share of the reserve.
        flags |= high_priority;
    }
    return flags;
}

// Decides who may go below the normal marks. __GFP_NOMEMALLOC is tested first and so overrules
// both __GFP_MEMALLOC and the task's own PF_MEMALLOC. An OOM victim outside interrupts gets the
// milder oom_victim, which halves the mark instead of ignoring it. 0 means no special access.
unsigned reserve_access_flags(gfp_t gfp)
{
    if (gfp & __GFP_NOMEMALLOC)
        return 0;
    if (gfp & __GFP_MEMALLOC)
        return ignore_marks;
    if (in_serving_softirq() && current_is_memalloc())
        return ignore_marks;
    if (!in_interrupt()) {
        if (current_is_memalloc())
            return ignore_marks;
        if (tsk_is_oom_victim(current))
            return oom_victim;
    }
    return 0;
}

void wake_all_kswapds(unsigned order, gfp_t gfp, alloc_request* ac)
{
    pglist_data* last = nullptr;
    zone* zn;
    for_each_zone_zonelist(z, zn, ac->zonelist_, ac->highest_zone) {
        if (zn->node != last && zone_managed_pages(zn)) {
            wakeup_kswapd(zn, gfp, int(order), ac->highest_zone);
            last = zn->node;
        }
    }
}

page* cpuset_fallback(gfp_t gfp, unsigned order, unsigned alloc_flags, alloc_request* ac)
{
    page* p = get_page_from_freelist(gfp, order, alloc_flags | cpuset_check, ac);
    if (!p)
        p = get_page_from_freelist(gfp, order, alloc_flags, ac);
    return p;
}

// Reclaims on behalf of the caller and then tries the free lists. If reclaim made progress but
// nothing can be taken, the freed pages may sit in per-CPU lists or in the high-atomic reserve, so
// both are released before one more try.
page* direct_reclaim(gfp_t gfp, unsigned order, unsigned alloc_flags, alloc_request* ac, unsigned long* progress)
{
    cond_resched();
    unsigned saved = memalloc_set();
    *progress = try_to_free_pages(ac->zonelist_, int(order), gfp, ac->nodemask);
    memalloc_restore(saved);
    cond_resched();
    if (!*progress)
        return nullptr;
    page* p = get_page_from_freelist(gfp, order, alloc_flags, ac);
    if (!p) {
        unreserve_highatomic_pageblock(ac, false);
        drain_all_pages(nullptr);
        p = get_page_from_freelist(gfp, order, alloc_flags, ac);
    }
    return p;
}

page* __alloc_pages_direct_compact(gfp_t gfp, unsigned order, unsigned alloc_flags, alloc_request* ac, int prio,
                                   int* result)
{
    // Order 0 needs no compaction. The result is left unwritten here, which is why
    // alloc_pages_slow starts it at COMPACT_SKIPPED.
    if (!order)
        return nullptr;
    page* captured = nullptr;
    unsigned saved = memalloc_set();
    *result = try_to_compact_pages(gfp, order, alloc_flags, ac, prio, &captured);
    memalloc_restore(saved);
    if (*result == COMPACT_SKIPPED)
        return nullptr;
    count_vm_event(COMPACTSTALL);
    page* p = captured;
    // A captured block came straight from compaction without passing get_page_from_freelist, so it
    // has to be prepared here.
    if (p)
        prep_new_page(p, order, gfp, alloc_flags);
    else
        p = get_page_from_freelist(gfp, order, alloc_flags, ac);
    if (p) {
        zone* z = page_zone(p);
        z->skip_flush_pending = false;
        compaction_defer_reset(z, int(order), true);
        count_vm_event(COMPACTSUCCESS);
        return p;
    }
    count_vm_event(COMPACTFAIL);
    cond_resched();
    return nullptr;
}

// Decides whether another round of reclaim is worthwhile. It counts every reclaimable page as if
// it were already free: with 100 free and 900 reclaimable pages the min mark is tested against
// 1000. If even that fails in all zones, more reclaim cannot help, and only releasing high-atomic
// reserve can still justify a retry.
bool reclaim_retry_check(gfp_t, unsigned order, alloc_request* ac, unsigned alloc_flags, bool progress,
                          int* no_progress_loops)
{
    if (progress && order <= PAGE_ALLOC_COSTLY_ORDER)
        *no_progress_loops = 0;
    else
        (*no_progress_loops)++;
    if (*no_progress_loops > MAX_RECLAIM_RETRIES)
        return unreserve_highatomic_pageblock(ac, true);
    bool ret = false;
    zone* zn;
    for_each_zone_zonelist(z, zn, ac->zonelist_, ac->highest_zone) {
        long available = long(zone_reclaimable_pages(zn) + zone_page_state(zn, NR_FREE_PAGES));
        if (__zone_watermark_ok(zn, order, min_wmark_pages(zn), ac->highest_zone, alloc_flags, available)) {
            ret = true;
            break;
        }
    }
    if (current->flags & PF_WQ_WORKER)
        schedule_timeout_uninterruptible(1);
    else
        cond_resched();
    return ret || unreserve_highatomic_pageblock(ac, true);
}

// Allows a retry while compaction succeeds without yielding a block, up to the limit, and then
// moves to a stronger priority, where a lower value is stronger. Costly orders stop at
// COMPACT_PRIO_SYNC_LIGHT. A skipped compaction is retried only if some zone looks suitable for
// it.
bool compact_retry_check(alloc_request* ac, unsigned order, unsigned alloc_flags, int result, int* prio, int* retries)
{
    // A task that is being killed frees its memory on the way out: more
    // compaction on its behalf only delays that.
    if (!order || fatal_signal_pending(current))
        return false;
    if (result == COMPACT_SKIPPED)
        return compaction_zonelist_suitable(ac, int(order), int(alloc_flags));
    if (result == COMPACT_SUCCESS) {
        int max_retries = order > PAGE_ALLOC_COSTLY_ORDER ? 4 : MAX_COMPACT_RETRIES;
        if (++(*retries) <= max_retries)
            return true;
    }
    int min_prio = order > PAGE_ALLOC_COSTLY_ORDER ? COMPACT_PRIO_SYNC_LIGHT : COMPACT_PRIO_SYNC_FULL;
    if (*prio > min_prio) {
        (*prio)--;
        *retries = 0;
        return true;
    }
    return false;
}

// Whether a request that found no memory may have a process killed for it.
// A task dumping core is itself on its way out and its dump is best effort;
// a costly order is no sign of memory running out; and a request that may
// fail or must stay on its node would rather fail than kill.
bool may_kill_for(gfp_t gfp, unsigned order)
{
    return !(current->flags & PF_DUMPCORE) && order <= PAGE_ALLOC_COSTLY_ORDER &&
           !(gfp & (__GFP_RETRY_MAYFAIL | __GFP_THISNODE));
}

page* alloc_pages_try_oom(gfp_t gfp, unsigned order, alloc_request* ac, unsigned long* progress)
{
    *progress = 0;
    // A held lock means another task is already handling the shortage. Reporting progress makes
    // the caller retry after a tick instead of failing or killing a second process.
    if (!mutex_trylock(&oom_lock)) {
        *progress = 1;
        schedule_timeout_uninterruptible(1);
        return nullptr;
    }
    // A last look before killing, at the high mark: it succeeds when a kill that has just finished
    // freed plenty of memory. Direct reclaim is masked out because oom_lock is held.
    page* p = get_page_from_freelist((gfp | __GFP_HARDWALL) & ~__GFP_DIRECT_RECLAIM, order,
                                     mark_high | cpuset_check, ac);
    if (!p && may_kill_for(gfp, order)) {
        oom_control oc = {.zonelist_ = ac->zonelist_, .nodemask = ac->nodemask, .memcg = nullptr, .gfp_mask = gfp,
                          .order = int(order), .totalpages = 0, .chosen = nullptr, .chosen_points = 0,
                          .constraint = CONSTRAINT_NONE};
        bool killed = out_of_memory(&oc);
        if (killed || (gfp & __GFP_NOFAIL)) {
            *progress = 1;
            if (gfp & __GFP_NOFAIL) {
                // Not a failure report: __GFP_NOWARN does not silence it.
                WARN_ONCE(!killed, "nofail allocation without an OOM kill");
                p = cpuset_fallback(gfp, order, ignore_marks, ac);
            }
        }
    }
    mutex_unlock(&oom_lock);
    return p;
}

// Escalates step by step: wake the reclaim threads, retry at the min mark, compact, reclaim
// directly, and finally consider an OOM kill. The retry label is entered again while a step
// promises progress. Requests that cannot do direct reclaim leave after the free list attempts.
page* alloc_pages_slow(gfp_t gfp, unsigned order, alloc_request* ac)
{
    bool can_direct_reclaim = bool(gfp & __GFP_DIRECT_RECLAIM);
    bool costly = order > PAGE_ALLOC_COSTLY_ORDER;
    unsigned long progress = 0;
    int prio = COMPACT_PRIO_SYNC_LIGHT;
    int compact_result = COMPACT_SKIPPED;
    int compaction_retries = 0;
    int no_progress_loops = 0;
    page* p = nullptr;
    unsigned alloc_flags = slow_path_flags(gfp, order);
    unsigned reserve_flags;

    ac->preferred = first_zones_zonelist(ac->zonelist_, ac->highest_zone);
    if (!ac->preferred->zone_)
        goto nopage;
    if (alloc_flags & wake_reclaim)
        wake_all_kswapds(order, gfp, ac);
    p = get_page_from_freelist(gfp, order, alloc_flags, ac);
    if (p)
        return p;
    // Tries cheap asynchronous compaction before reclaim, since a high-order request often fails
    // for lack of contiguous pages and not of memory. Tasks with access to the reserves skip it
    // and go on to use them.
    if (can_direct_reclaim && (gfp & __GFP_IO) && (costly || (order > 0 && ac->migratetype != MIGRATE_MOVABLE)) &&
        !gfp_pfmemalloc_allowed(gfp)) {
        p = __alloc_pages_direct_compact(gfp, order, alloc_flags, ac, COMPACT_PRIO_ASYNC, &compact_result);
        if (p)
            return p;
        if (costly && (gfp & __GFP_NORETRY)) {
            if (compact_result == COMPACT_SKIPPED || compact_result == COMPACT_DEFERRED || (gfp & __GFP_THISNODE))
                goto nopage;
            prio = COMPACT_PRIO_ASYNC;
        }
    }
retry:
    if (alloc_flags & wake_reclaim)
        wake_all_kswapds(order, gfp, ac);
    // Worked out anew on each round, because the task may have become an OOM victim while it
    // reclaimed or slept. The reserve flags replace the earlier ones, with wake_reclaim kept.
    reserve_flags = reserve_access_flags(gfp);
    if (reserve_flags)
        alloc_flags = reserve_flags | (alloc_flags & wake_reclaim);
    if (!(alloc_flags & cpuset_check) || reserve_flags) {
        ac->nodemask = nullptr;
        ac->preferred = first_zones_zonelist(ac->zonelist_, ac->highest_zone);
    }
    p = get_page_from_freelist(gfp, order, alloc_flags, ac);
    if (p)
        return p;
    // A task already in reclaim must not start it again; it has just tried with the watermarks it
    // is entitled to ignore.
    if (!can_direct_reclaim || current_is_memalloc())
        goto nopage;
    p = direct_reclaim(gfp, order, alloc_flags, ac, &progress);
    if (p)
        return p;
    p = __alloc_pages_direct_compact(gfp, order, alloc_flags, ac, prio, &compact_result);
    if (p)
        return p;
    if (gfp & __GFP_NORETRY)
        goto nopage;
    if (costly && (!(gfp & __GFP_RETRY_MAYFAIL) || !(gfp & __GFP_IO)))
        goto nopage;
    if (reclaim_retry_check(gfp, order, ac, alloc_flags, progress > 0, &no_progress_loops))
        goto retry;
    if (progress > 0 && (gfp & __GFP_IO) &&
        compact_retry_check(ac, order, alloc_flags, compact_result, &prio, &compaction_retries))
        goto retry;
    p = alloc_pages_try_oom(gfp, order, ac, &progress);
    if (p)
        return p;
    // A victim that has already tried with its reserve share, or that may not use the reserves,
    // gives up here so that it can exit and release its memory.
    if (tsk_is_oom_victim(current) && ((alloc_flags & oom_victim) || (gfp & __GFP_NOMEMALLOC)))
        goto nopage;
    if (progress) {
        no_progress_loops = 0;
        goto retry;
    }
nopage:
    // A no-fail request that can reclaim does not leave with null: it tries with the high-priority
    // share and then starts again, without limit. One that cannot reclaim has no means to wait for
    // memory and does fail.
    if (gfp & __GFP_NOFAIL) {
        bool warn = !(gfp & __GFP_NOWARN);
        if (!can_direct_reclaim) {
            WARN_ONCE(warn, "nofail allocation that cannot reclaim");
            goto fail;
        }
        WARN_ONCE(warn && current_is_memalloc(), "nofail allocation while reclaiming");
        WARN_ONCE(warn && costly, "nofail allocation of order %u", order);
        p = cpuset_fallback(gfp, order, high_priority, ac);
        if (p)
            return p;
        cond_resched();
        goto retry;
    }
fail:
    warn_alloc(gfp, ac->nodemask, "page allocation failure: order:%u", order);
    return nullptr;
}

alloc_request prepare_alloc_context(gfp_t gfp, void* nodemask)
{
    alloc_request ac = {
        .zonelist_ = contig_page_data.node_zonelists,
        .nodemask = nodemask,
        .migratetype = page_group_by_mobility_disabled ? MIGRATE_UNMOVABLE : gfp_migratetype(gfp),
        .highest_zone = gfp_zone(gfp),
        .spread_dirty = bool(gfp & __GFP_WRITE),
    };
    ac.preferred = first_zones_zonelist(ac.zonelist_, ac.highest_zone);
    return ac;
}

// The rare ends of a page the fast path took: a boosted watermark wakes the
// reclaim thread, then the new block is prepared in full. Out of line and
// reached by a tail call, so that the fast path keeps no values live across
// a call and saves no registers.
[[gnu::noinline, gnu::cold]] page* alloc_pcp_finish(page* p, zone* z, gfp_t gfp, unsigned order)
{
    if ((gfp & __GFP_KSWAPD_RECLAIM) && test_bit(ZONE_BOOSTED_WATERMARK, &z->flags)) {
        clear_bit(ZONE_BOOSTED_WATERMARK, &z->flags);
        wakeup_kswapd(z, gfp_t{}, 0, zone_idx(z));
    }
    prep_new_page(p, order, gfp, mark_low);
    return p;
}

// A common request of an order the per-CPU lists hold (0 to 3), inline: the
// first zone of the zonelist passes its low watermark at once and its
// per-CPU list of that order has a block whose links the removal's check
// accepts. Exactly what get_page_from_freelist does in that case (the
// watermark test of an order above 0 is the full one, as there); anything
// else (a dirty-spread request, a no-fail request above order 1, an empty
// list, links the full check must look at, page checks) returns null before
// any state changes and takes the full path, which meets the same list and
// the same block.
[[gnu::always_inline]] inline page* alloc_pcp_fast(gfp_t gfp, unsigned order)
{
    if (unlikely((gfp & __GFP_WRITE) || page_checks_enabled))
        return nullptr;
    if (unlikely(order > 1 && (gfp & __GFP_NOFAIL)))
        return nullptr;
    int highest = gfp_zone(gfp);
    zoneref* zr = first_zones_zonelist(contig_page_data.node_zonelists, highest);
    zone* z = zr->zone_;
    if (unlikely(!z))
        return nullptr;
    long free_pages = long(zone_page_state(z, NR_FREE_PAGES));
    if (!order) {
        long reserve = long(z->reserved_highatomic);
        // The same order 0 test as in zone_watermark_fast, with the high-atomic reserve discounted
        // in full because this request has no right to it.
        if (free_pages - min(free_pages, reserve) <= long(wmark_pages(z, WMARK_LOW)) + z->lowmem_reserve[highest])
            return nullptr;
    } else if (!__zone_watermark_ok(z, order, wmark_pages(z, WMARK_LOW), highest, mark_low, free_pages)) {
        return nullptr;
    }
    // Grouping by mobility is off only on boards with very little memory.
    int mt = unlikely(page_group_by_mobility_disabled) ? MIGRATE_UNMOVABLE : gfp_migratetype(gfp);
    page* p;
    {
        irq_save_guard irq;
        per_cpu_pages* pcp = z->pcp;
        list_head* list = &pcp->lists[order * MIGRATE_PCPTYPES + unsigned(mt)];
        list_head* first = list->next;
        if (unlikely(first == list))
            return nullptr;
        // The removal's own check, made first: with the links it accepts the
        // removal cannot fail, and any others are left to the full path's
        // removal to report.
        if (unlikely(!list_del_links_ok(first)))
            return nullptr;
        pcp->free_scale = short(pcp->free_scale >> 1);
        p = container_of(first, page, list);
        // Removes the block without the list check, which has just been made, and poisons both
        // links so that a later use through the removed entry shows up.
        __list_del(first->prev, first->next);
        first->next = list_poison1<list_head>();
        first->prev = list_poison2<list_head>();
        pcp->count -= 1 << order;
        __count_vm_events(pgalloc_event_of_index(zr->zone_idx), 1l << order);
    }
    if (unlikely(((gfp & __GFP_KSWAPD_RECLAIM) && test_bit(ZONE_BOOSTED_WATERMARK, &z->flags)) ||
                 prep_new_page_clears(gfp) || order))
        return alloc_pcp_finish(p, z, gfp, order);
    // prep_new_page for an order-0 page it need not clear.
    prep_new_page_records(p, 0, gfp, mark_low);
    return p;
}

}  // namespace

bool gfp_pfmemalloc_allowed(gfp_t gfp) { return reserve_access_flags(gfp) != 0; }

void warn_alloc(gfp_t gfp, void* nodemask, const char* fmt, ...)
{
    static constinit ratelimit nopage_rs = {.interval = 1000, .burst = 1};
    // The rate limit is asked last, so requests that are silent anyway do not use up the one
    // message allowed per interval.
    if ((gfp & __GFP_NOWARN) || (gfp & GFP_DMA) || !__ratelimit(&nopage_rs))
        return;
    va_list args;
    va_start(args, fmt);
    nested_format vaf = {.fmt = fmt, .args = &args};
    gfp_t mask = gfp;
    constexpr int nr_nodes = 1;  // the node mask's bits: one node
    printk(KERN_WARNING "%s: %pV, mode:%#x(%pGg), nodemask=%*pbl\n", current->comm, &vaf, gfp_bits(gfp), &mask,
           nr_nodes, nodemask);
    va_end(args);
    dump_stack();
    __show_mem(0, nullptr, gfp_zone(gfp));
}

namespace {

// The zone walk and the slow path, for a mask already narrowed to the
// task's context. Out of line, so that the order-0 fast path of
// __alloc_pages saves no registers for them.
[[gnu::noinline]] page* alloc_pages_walk(gfp_t gfp, unsigned order, void* nodemask)
{
    alloc_request ac = prepare_alloc_context(gfp, nodemask);
    unsigned alloc_flags = mark_low | (gfp & __GFP_KSWAPD_RECLAIM ? unsigned(wake_reclaim) : 0u);
    page* p = get_page_from_freelist(gfp, order, alloc_flags, &ac);
    if (p)
        return p;
    // The limit on dirty pages per node merely steers placement. Once the first walk has failed it
    // is dropped, so that a __GFP_WRITE request can use memory that does exist.
    ac.spread_dirty = false;
    ac.nodemask = nodemask;
    return alloc_pages_slow(gfp, order, &ac);
}

// Any order, with the allocator perhaps not ready yet: the orders of the
// per-CPU lists through the fast path first, the rest through the zone walk.
[[gnu::noinline]] page* alloc_pages_checked(gfp_t gfp, unsigned order, void* nodemask)
{
    if (order > MAX_ORDER) {
        WARN_ON_ONCE(!(gfp & __GFP_NOWARN));
        return nullptr;
    }
    if (!page_allocator_ready) {
        arch_memory_unavailable();
        // The flag is read again because the architecture hook may return with the allocator
        // ready; if it has not, the request fails with null.
        if (!page_allocator_ready)
            return nullptr;
    }
    gfp = current_gfp_context(gfp & gfp_allowed_mask);
    if (order <= PAGE_ALLOC_COSTLY_ORDER)
        if (page* p = alloc_pcp_fast(gfp, order))
            return p;
    return alloc_pages_walk(gfp, order, nodemask);
}

}  // namespace

page* __alloc_pages(gfp_t gfp, unsigned order, int, void* nodemask)
{
    if (unlikely(order || !page_allocator_ready))
        return alloc_pages_checked(gfp, order, nodemask);
    gfp = current_gfp_context(gfp & gfp_allowed_mask);
    if (page* p = alloc_pcp_fast(gfp, 0))
        return p;
    return alloc_pages_walk(gfp, 0, nodemask);
}

folio* __folio_alloc(gfp_t gfp, unsigned order, int nid, void* nodemask)
{
    return reinterpret_cast<folio*>(__alloc_pages(gfp | __GFP_COMP, order, nid, nodemask));
}

unsigned long __get_free_pages(gfp_t gfp, unsigned order)
{
    if (!page_allocator_ready)
        arch_memory_unavailable();
    if (!page_allocator_ready)
        return 0;
    // The result is an address in the kernel mapping, so high memory is masked out: such pages
    // need not have one. Failure is returned as 0.
    page* p = alloc_pages(gfp & ~__GFP_HIGHMEM, order);
    return p ? reinterpret_cast<unsigned long>(page_address(p)) : 0;
}

unsigned long get_zeroed_page(gfp_t gfp) { return __get_free_pages(gfp | __GFP_ZERO, 0); }

namespace {

// Splits a block into single pages and frees the tail the size does not need. For 5 pages out of
// an order 3 block, pages 1 to 4 get a reference, page 0 already has one, and pages 5 to 7 are
// freed. An address of 0 passes through as null.
void* make_alloc_exact(unsigned long addr, unsigned order, size_t size)
{
    if (!addr)
        return nullptr;
    page* p = virt_to_page(reinterpret_cast<void*>(addr));
    unsigned long nr = PAGE_ALIGN(size) >> PAGE_SHIFT;
    // Only the pages kept get a reference; the rest, still unreferenced,
    // go straight back to the free lists.
    for (unsigned long i = 1; i < nr; ++i)
        set_page_count(p + i, 1);
    for (unsigned long i = nr; i < (1ul << order); ++i)
        __free_pages_ok(p + i, 0, free_to_tail);
    return reinterpret_cast<void*>(addr);
}

}  // namespace

void* alloc_pages_exact(size_t size, gfp_t gfp)
{
    unsigned order = get_order(size);
    // A compound block cannot be split into separately counted pages, and the kept pages need a
    // kernel address, so both flags are removed with a warning.
    if (WARN_ON_ONCE(gfp & (__GFP_COMP | __GFP_HIGHMEM)))
        gfp &= ~(__GFP_COMP | __GFP_HIGHMEM);
    return make_alloc_exact(__get_free_pages(gfp, order), order, size);
}

int alloc_node_checked(int nid, gfp_t gfp)
{
    if (nid == NUMA_NO_NODE)
        return 0;
    if (nid != 0 && (gfp & __GFP_THISNODE) && (gfp & __GFP_NOWARN)) {
        pr_warn("%pGg allocation from offline node %d\n", &gfp, nid);
        dump_stack();
    }
    return nid;
}

void* alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp)
{
    unsigned order = get_order(size);
    if (WARN_ON_ONCE(gfp & (__GFP_COMP | __GFP_HIGHMEM)))
        gfp &= ~(__GFP_COMP | __GFP_HIGHMEM);
    page* p = __alloc_pages(gfp, order, alloc_node_checked(nid, gfp), nullptr);
    return p ? make_alloc_exact(reinterpret_cast<unsigned long>(page_address(p)), order, size) : nullptr;
}

// Fills a list or the empty slots of an array with order 0 pages and returns the number populated,
// including leading slots that were already filled. It may stop short of nr_pages, so callers must
// check the result. The pages come from one zone's per-CPU list under a single interrupt-off
// section.
unsigned long __alloc_pages_bulk(gfp_t gfp, int nid, void* nodemask, int nr_pages, list_head* page_list,
                                 page** page_array)
{
    int nr_populated = 0;
    while (page_array && nr_populated < nr_pages && page_array[nr_populated])
        nr_populated++;
    if (nr_pages <= 0 || nr_pages - nr_populated == 0)
        return unsigned(nr_populated);
    auto single = [&]() -> unsigned long {
        page* p = __alloc_pages(gfp, 0, nid, nodemask);
        if (p) {
            if (page_list)
                list_add(&p->list, page_list);
            else
                page_array[nr_populated] = p;
            nr_populated++;
        }
        return unsigned(nr_populated);
    };
    if (nr_pages - nr_populated == 1)
        return single();
    gfp = current_gfp_context(gfp & gfp_allowed_mask);
    alloc_request ac = prepare_alloc_context(gfp, nodemask);
    ac.spread_dirty = false;
    zone* chosen = nullptr;
    zone* zn;
    for_each_zone_zonelist(z, zn, ac.zonelist_, ac.highest_zone) {
        // Adds the whole request to the low mark, so the zone can give up nr_pages and still stay
        // above it. With a low mark of 1000 and 64 pages the test is against 1064. If no zone
        // passes, a single page is requested the normal way.
        unsigned long mark = low_wmark_pages(zn) + unsigned(nr_pages);
        if (zone_watermark_fast(zn, 0, mark, zone_idx(ac.preferred->zone_), 0, gfp)) {
            chosen = zn;
            break;
        }
    }
    if (!chosen)
        return single();
    unsigned long flags = local_irq_save();
    per_cpu_pages* pcp = chosen->pcp;
    list_head* list = &pcp->lists[ac.migratetype];
    int taken = 0;
    while (nr_populated < nr_pages) {
        if (page_array && page_array[nr_populated]) {
            nr_populated++;
            continue;
        }
        if (list_empty(list)) {
            int batch = READ_ONCE(pcp->batch);
            pcp->count += rmqueue_bulk(chosen, 0, max(batch, 1), list, ac.migratetype, 0);
        }
        if (list_empty(list))
            break;
        page* p = container_of(list->next, page, list);
        list_del(&p->list);
        pcp->count--;
        // A page that fails its check is dropped, and nr_populated stays put, so the same slot
        // gets the next page.
        if (check_new_pages(p, 0))
            continue;
        prep_new_page(p, 0, gfp, 0);
        if (page_list)
            list_add(&p->list, page_list);
        else
            page_array[nr_populated] = p;
        nr_populated++;
        taken++;
    }
    local_irq_restore(flags);
    if (taken)
        count_pgalloc(chosen, taken);
    // Nothing came off the per-CPU list, so one page goes through __alloc_pages, which can reclaim
    // if the flags permit. This gives the caller a chance of progress even under shortage.
    if (!taken)
        return single();
    return unsigned(nr_populated);
}

// Cuts fragments from the top of a cached block downwards. References are taken in advance: the
// page holds 32769, and ref_bias counts those not yet handed out, so giving out a fragment needs
// no atomic operation. The cache is changed without locking here, so the caller must keep other
// users of nc away.
void* page_frag_alloc_align(page_frag_cache* nc, unsigned fragsz, gfp_t gfp, unsigned align_mask)
{
    constexpr unsigned FRAG_SIZE = 32768;
    auto refill = [&]() -> page* {
        nc->size = u16(FRAG_SIZE);
        // The large block is tried without retries, warnings or reserves, because a single page is
        // an acceptable substitute. If that fails too, base becomes null and the next call tries
        // to refill again.
        page* p = alloc_pages(gfp | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC, 3);
        if (!p) {
            nc->size = u16(PAGE_SIZE);
            p = alloc_pages(gfp, 0);
        }
        nc->base = p ? page_address(p) : nullptr;
        return p;
    };
    page* p;
    if (!nc->base) {
    refill_block:
        p = refill();
        if (!p)
            return nullptr;
        atomic_add(int(FRAG_SIZE), &p->_refcount);
        nc->pfmemalloc = page_is_pfmemalloc(p);
        nc->ref_bias = FRAG_SIZE + 1;
        nc->offset = nc->size;
    }
    {
        int offset = int(nc->offset) - int(fragsz);
        if (offset < 0) {
            p = virt_to_page(nc->base);
            // Returns the unused references at once. After 8 fragments ref_bias is 32761, which
            // leaves 8 less the fragments already freed. If any remain, the block now belongs to
            // them and a new one is needed; at zero it can be reused.
            if (atomic_sub_return(int(nc->ref_bias), &p->_refcount) != 0)
                goto refill_block;
            // A block obtained from the reserves is freed and not recycled, so that scarce memory
            // does not stay in the cache.
            if (nc->pfmemalloc) {
                free_the_page(p, compound_order(p));
                goto refill_block;
            }
            set_page_count(p, int(FRAG_SIZE + 1));
            nc->ref_bias = FRAG_SIZE + 1;
            offset = int(nc->size) - int(fragsz);
            // The fragment is larger than the whole block, which can happen when the refill fell
            // back to a single page. The block stays cached for smaller requests.
            if (offset < 0)
                return nullptr;
        }
        nc->ref_bias--;
        // Masking rounds the offset down, which aligns the start and keeps the fragment inside the
        // free part. With offset 1000 and a mask for 64 bytes the fragment starts at 960, and the
        // 40 bytes above it are padding.
        nc->offset = u16(unsigned(offset) & align_mask);
        return static_cast<char*>(nc->base) + nc->offset;
    }
}

EXPORT_SYMBOL(init_on_alloc);

}  // namespace orvek
