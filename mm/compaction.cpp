// One compaction run over one zone. The migration scanner walks pageblocks
// up from the zone start isolating pages that can move; the free scanner
// walks down from the zone end isolating free pages as their targets; the
// pages are moved with migrate_pages, so used pages gather at the top and
// free space at the bottom. The run ends when the scanners meet or a free
// block of the wanted order exists. Cached scanner positions and a skip bit
// per pageblock keep repeated runs from rescanning blocks that just failed.
#include <orvek/bug.h>
#include <orvek/compaction.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/migrate.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/reclaim.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/signal.h>
#include <orvek/swap.h>
#include <orvek/vmstat.h>
#include <orvek/wait.h>

#include "compaction_internal.h"
#include "internal.h"
#include "vmscan_internal.h"

namespace orvek {

namespace {

using ulong = unsigned long;

unsigned long pageblock_start_pfn(unsigned long pfn) { return pfn & ~(pageblock_nr_pages - 1); }
unsigned long pageblock_end_pfn(unsigned long pfn) { return pageblock_start_pfn(pfn) + pageblock_nr_pages; }
unsigned long pageblock_nr(unsigned long pfn) { return pfn >> pageblock_order; }

folio* list_folio(list_head* l) { return reinterpret_cast<folio*>(owner_of<&page::list>(l)); }

bool is_migrate_movable(int mt) { return mt == MIGRATE_MOVABLE; }

bool compact_scanners_met(const compaction_run* cc)
{
    return pageblock_nr(cc->migrate_pfn) >= pageblock_nr(cc->free_pfn);
}

// The first page of a block wholly in the zone, or null.
page* pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, zone* z)
{
    if (z->contiguous)
        return pfn_to_page(start_pfn);
    return __pageblock_pfn_to_page(start_pfn, end_pfn, z);
}

bool isolation_suitable(const compaction_run* cc, page* pg)
{
    return cc->ignore_skip_hint || !get_pageblock_skip(pg);
}

// Sets the skip bit unless it was set already: its old value.
bool test_and_set_skip(compaction_run* cc, page* pg)
{
    if (cc->ignore_skip_hint)
        return false;
    bool skip = get_pageblock_skip(pg);
    if (!skip && !cc->no_set_skip_hint)
        set_pageblock_skip(pg);
    return skip;
}

// The migration caches only move forwards; the sync cache only for sync
// runs, so that an async pass never hides blocks from a heavier one.
void update_cached_migrate(compaction_run* cc, unsigned long pfn)
{
    zone* z = cc->zone_;
    if (cc->no_set_skip_hint)
        return;
    pfn = pageblock_end_pfn(pfn);
    if (pfn > z->cached_migrate_pfn[0])
        z->cached_migrate_pfn[0] = pfn;
    if (cc->mode != MIGRATE_ASYNC && pfn > z->cached_migrate_pfn[1])
        z->cached_migrate_pfn[1] = pfn;
}

void update_pageblock_skip(compaction_run* cc, page* pg, unsigned long pfn)
{
    zone* z = cc->zone_;
    if (cc->no_set_skip_hint)
        return;
    set_pageblock_skip(pg);
    if (pfn < z->cached_free_pfn)
        z->cached_free_pfn = pfn;
}

void reset_cached_positions(zone* z)
{
    z->cached_migrate_pfn[0] = z->first_pfn;
    z->cached_migrate_pfn[1] = z->first_pfn;
    z->cached_free_pfn = pageblock_start_pfn(zone_end_pfn(z) - 1);
}

// Whether a block's pages may be moved: never a block that one huge block
// fills; for async direct runs only blocks of the request's kind.
bool suitable_migration_source(const compaction_run* cc, page* pg)
{
    if (pageblock_skip_persistent(pg))
        return false;
    if (cc->mode != MIGRATE_ASYNC || !cc->direct)
        return true;
    int block_mt = get_pageblock_migratetype(pg);
    if (cc->migratetype == MIGRATE_MOVABLE)
        return is_migrate_movable(block_mt);
    return block_mt == cc->migratetype;
}

// Whether a block's free pages may serve as targets: not one that starts
// with a free block as large as the one wanted, and a movable block.
bool suitable_migration_target(const compaction_run* cc, page* pg)
{
    if (PageBuddy(pg)) {
        unsigned limit = cc->order < 0 ? pageblock_order : unsigned(cc->order);
        if (buddy_order(pg) >= limit)
            return false;
    }
    if (cc->ignore_block_suitable)
        return true;
    return is_migrate_movable(get_pageblock_migratetype(pg));
}

// Too many pages isolated already: more would leave reclaim nothing to
// work on.
bool too_many_isolated(const compaction_run* cc)
{
    pglist_data* pgdat = cc->zone_->node;
    unsigned long active = node_page_state(pgdat, NR_ACTIVE_FILE) + node_page_state(pgdat, NR_ACTIVE_ANON);
    unsigned long inactive = node_page_state(pgdat, NR_INACTIVE_FILE) + node_page_state(pgdat, NR_INACTIVE_ANON);
    unsigned long isolated = node_page_state(pgdat, NR_ISOLATED_FILE) + node_page_state(pgdat, NR_ISOLATED_ANON);
    if (cc->gfp & __GFP_FS) {
        inactive >>= 3;
        active >>= 3;
    }
    bool too_many = isolated > (inactive + active) / 2;
    if (!too_many)
        wake_throttle_isolated(pgdat);
    return too_many;
}

}  // namespace

// Rotates a free list so that the entries after pg come first: pg and
// what precedes it go to the tail.
void move_freelist_tail(list_head* freelist, page* pg)
{
    LIST_HEAD(sublist);
    if (!list_is_last(&pg->list, freelist)) {
        list_cut_position(&sublist, freelist, &pg->list);
        list_splice_tail(&sublist, freelist);
    }
}

namespace {

// Rotates a free list so that pg comes first.
void move_freelist_head(list_head* freelist, page* pg)
{
    LIST_HEAD(sublist);
    if (!list_is_first(&pg->list, freelist)) {
        list_cut_before(&sublist, freelist, &pg->list);
        list_splice_tail(&sublist, freelist);
    }
}

// Entries a fast search may look at: fewer after each failure.
unsigned int freelist_scan_limit(const compaction_run* cc)
{
    unsigned shift = min(31u, unsigned(cc->fast_search_fail));
    return (COMPACT_CLUSTER_MAX >> shift) + 1;
}

// The next order of the fast free search, or -1 once it is back at its
// first order (then the next search starts one order lower).
int next_search_order(compaction_run* cc, int order)
{
    order--;
    if (order < 0)
        order = cc->order - 1;
    if (order == cc->search_order) {
        cc->search_order--;
        if (cc->search_order < 0)
            cc->search_order = s16(cc->order - 1);
        return -1;
    }
    return order;
}

// After a fast hit, the rest of the hit's pageblock is taken too; a block
// scanned to its end is skipped next time.
void fast_isolate_around(compaction_run* cc, unsigned long pfn)
{
    zone* z = cc->zone_;
    if (cc->nr_freepages >= cc->nr_migratepages)
        return;
    if (cc->direct && cc->mode == MIGRATE_ASYNC)
        return;
    unsigned long start_pfn = max(pageblock_start_pfn(pfn), z->first_pfn);
    unsigned long end_pfn = min(pageblock_end_pfn(pfn), zone_end_pfn(z));
    page* pg = pageblock_pfn_to_page(start_pfn, end_pfn, z);
    if (!pg)
        return;
    isolate_freepages_block(cc, &start_pfn, end_pfn, &cc->freepages, 1, false);
    if (start_pfn == end_pfn && !cc->no_set_skip_hint)
        set_pageblock_skip(pg);
}

}  // namespace

// Takes free blocks from the movable free lists, preferring ones high in
// the zone (at or above a low mark a quarter of the way down to the
// migration cursor, never below half of it), instead of walking the
// pageblocks one by one.
void fast_isolate_freepages(compaction_run* cc)
{
    zone* z = cc->zone_;
    if (cc->order <= 0)
        return;
    unsigned int limit = max(1u, freelist_scan_limit(cc) >> 1);
    bool scan_start = false;
    if (cc->free_pfn >= z->initial_free_pfn) {
        limit = pageblock_nr_pages >> 1;
        scan_start = true;
    }
    unsigned long distance = cc->free_pfn > cc->migrate_pfn ? cc->free_pfn - cc->migrate_pfn : 0;
    unsigned long low_pfn = pageblock_start_pfn(cc->free_pfn - (distance >> 2));
    unsigned long min_pfn = pageblock_start_pfn(cc->free_pfn - (distance >> 1));
    if (WARN_ON_ONCE(low_pfn < min_pfn))
        low_pfn = min_pfn;

    cc->search_order = s16(min(cc->order - 1, int(cc->search_order)));
    unsigned long highest = 0;
    unsigned long nr_scanned = 0;
    page* pg = nullptr;
    for (int order = cc->search_order; !pg && order >= 0; order = next_search_order(cc, order)) {
        list_head* freelist = &z->free_lists[order].free_list[MIGRATE_MOVABLE];
        unsigned long order_scanned = 0;
        unsigned long high_pfn = 0;
        page* freepage = nullptr;
        unsigned long flags = spin_lock_irqsave(&z->lock);
        for (list_head* l = freelist->prev; l != freelist; l = l->prev) {
            freepage = container_of(l, page, list);
            order_scanned++;
            nr_scanned++;
            unsigned long pfn = page_to_pfn(freepage);
            if (pfn >= highest)
                highest = max(pageblock_start_pfn(pfn), z->first_pfn);
            if (pfn >= low_pfn) {
                cc->search_order = s16(order);
                pg = freepage;
                break;
            }
            if (pfn >= min_pfn && pfn > high_pfn) {
                high_pfn = pfn;
                limit >>= 1;  // a candidate is in hand: look less far
            }
            if (order_scanned >= limit)
                break;
        }
        if (!pg && high_pfn) {
            pg = pfn_to_page(high_pfn);
            freepage = pg;
        }
        if (freepage)
            move_freelist_head(freelist, freepage);
        if (pg) {
            int isolated = __isolate_free_page(pg, unsigned(order));
            if (isolated) {
                pg->private_ = unsigned(order);
                nr_scanned += unsigned(isolated) - 1;
                cc->nr_freepages += unsigned(isolated);
                list_add_tail(&pg->list, &cc->freepages);
                count_vm_events(COMPACTISOLATED, isolated);
            } else {
                // The block could not be split off: give up the search and
                // start one order lower next time.
                pg = nullptr;
                cc->search_order--;
                if (cc->search_order < 0)
                    cc->search_order = s16(cc->order - 1);
                spin_unlock_irqrestore(&z->lock, flags);
                break;
            }
        }
        spin_unlock_irqrestore(&z->lock, flags);
        if (cc->nr_freepages >= cc->nr_migratepages)
            break;
        if (order_scanned >= limit)
            limit = max(1u, limit >> 1);
    }
    cc->free_scanned += nr_scanned;

    if (!pg) {
        cc->fast_search_fail++;
        if (scan_start) {
            // The first search of a cycle: carry on from the highest block
            // the lists showed.
            if (highest && highest >= min_pfn) {
                pg = pfn_to_page(highest);
                cc->free_pfn = highest;
            }
        } else if (cc->direct && pfn_valid(min_pfn)) {
            pg = pageblock_pfn_to_page(min_pfn, min(pageblock_end_pfn(min_pfn), zone_end_pfn(z)), z);
            if (pg && !suitable_migration_target(cc, pg))
                pg = nullptr;
            cc->free_pfn = min_pfn;
        }
    }
    if (highest && highest >= z->cached_free_pfn) {
        highest -= pageblock_nr_pages;
        z->cached_free_pfn = highest;
    }
    if (!pg)
        return;
    fast_isolate_around(cc, page_to_pfn(pg));
}

namespace {

void isolate_freepages(compaction_run* cc)
{
    zone* z = cc->zone_;
    list_head* freelist = &cc->freepages;
    fast_isolate_freepages(cc);
    if (cc->nr_freepages) {
        split_map_pages(freelist);
        return;
    }
    long isolate_start_pfn = long(cc->free_pfn);
    long block_start_pfn = long(pageblock_start_pfn(cc->free_pfn));
    long block_end_pfn = long(min(ulong(block_start_pfn) + pageblock_nr_pages, zone_end_pfn(z)));
    long low_pfn = long(pageblock_end_pfn(cc->migrate_pfn));
    unsigned int stride = cc->mode == MIGRATE_ASYNC ? COMPACT_CLUSTER_MAX : 1;

    for (; block_start_pfn >= low_pfn; block_end_pfn = block_start_pfn, block_start_pfn -= long(pageblock_nr_pages),
                                       isolate_start_pfn = block_start_pfn) {
        if (!(ulong(block_start_pfn) % (COMPACT_CLUSTER_MAX * pageblock_nr_pages)))
            cond_resched();
        page* pg = pageblock_pfn_to_page(ulong(block_start_pfn), ulong(block_end_pfn), z);
        if (!pg)
            continue;
        if (!suitable_migration_target(cc, pg))
            continue;
        if (!isolation_suitable(cc, pg))
            continue;
        unsigned long start = ulong(isolate_start_pfn);
        unsigned long nr_isolated =
            isolate_freepages_block(cc, &start, ulong(block_end_pfn), freelist, stride, false);
        isolate_start_pfn = long(start);
        if (isolate_start_pfn == block_end_pfn)
            update_pageblock_skip(cc, pg, ulong(block_start_pfn) - pageblock_nr_pages);
        if (cc->nr_freepages >= cc->nr_migratepages) {
            // Continue at the block below next time when this one is done.
            if (isolate_start_pfn >= block_end_pfn)
                isolate_start_pfn = block_start_pfn - long(pageblock_nr_pages);
            break;
        }
        if (isolate_start_pfn < block_end_pfn)
            break;  // stopped early: contended
        // A block that gave pages is scanned densely next; empty ones ever
        // more sparsely.
        if (nr_isolated) {
            stride = 1;
            continue;
        }
        stride = min(COMPACT_CLUSTER_MAX, stride << 1);
    }
    cc->free_pfn = isolate_start_pfn < 0 ? 0 : ulong(isolate_start_pfn);
    split_map_pages(freelist);
}

// The lowest frame the fast migration search found, for a restart there
// when a later search finds nothing.
void update_fast_start_pfn(compaction_run* cc, unsigned long pfn)
{
    if (cc->fast_start_pfn == ~0ul)
        return;
    if (!cc->fast_start_pfn || pfn < cc->fast_start_pfn)
        cc->fast_start_pfn = pfn;
}

unsigned long reinit_migrate_pfn(compaction_run* cc)
{
    if (!cc->fast_start_pfn || cc->fast_start_pfn == ~0ul)
        return cc->migrate_pfn;
    cc->migrate_pfn = max(pageblock_start_pfn(cc->fast_start_pfn), cc->zone_->first_pfn);
    cc->fast_start_pfn = ~0ul;
    return cc->migrate_pfn;
}

}  // namespace

// Picks the migration scanner's next block from the movable free lists:
// a block low in the zone that has free pages of a fair size is likely
// to be emptied cheaply. *hit tells whether the search chose the block.
unsigned long fast_find_migrateblock(compaction_run* cc, bool* hit)
{
    zone* z = cc->zone_;
    unsigned long pfn = cc->migrate_pfn;
    *hit = false;
    if (cc->ignore_skip_hint || cc->finish_pageblock)
        return pfn;
    if (pfn != z->first_pfn && pfn != pageblock_start_pfn(pfn))
        return pfn;
    if (cc->order <= int(PAGE_ALLOC_COSTLY_ORDER))
        return pfn;
    // A direct run for an unmovable request would have to steal the block
    // the free page lies in, so it scans linearly.
    if (cc->direct && cc->migratetype != MIGRATE_MOVABLE)
        return pfn;

    unsigned long distance = cc->free_pfn > cc->migrate_pfn ? (cc->free_pfn - cc->migrate_pfn) >> 1 : 0;
    if (cc->migrate_pfn != z->first_pfn)
        distance >>= 2;
    unsigned long high_pfn = pageblock_start_pfn(cc->migrate_pfn + distance);
    unsigned int limit = freelist_scan_limit(cc);
    unsigned int nr_scanned = 0;
    bool stop = false;
    for (int order = cc->order - 1; order >= int(PAGE_ALLOC_COSTLY_ORDER) && !*hit && !stop; order--) {
        list_head* freelist = &z->free_lists[order].free_list[MIGRATE_MOVABLE];
        spin_irqsave_guard guard(&z->lock);
        for (list_head* l = freelist->next; l != freelist; l = l->next) {
            page* freepage = container_of(l, page, list);
            nr_scanned++;
            unsigned long free_pfn = page_to_pfn(freepage);
            if (free_pfn < high_pfn) {
                if (get_pageblock_skip(freepage))
                    continue;
                // Later searches look at other entries first.
                move_freelist_tail(freelist, freepage);
                update_fast_start_pfn(cc, free_pfn);
                pfn = max(pageblock_start_pfn(free_pfn), z->first_pfn);
                cc->fast_search_fail = 0;
                *hit = true;
                break;
            }
            if (nr_scanned >= limit) {
                move_freelist_tail(freelist, freepage);
                stop = true;
                break;
            }
        }
    }
    cc->migrate_scanned += nr_scanned;
    if (!*hit) {
        cc->fast_search_fail++;
        pfn = reinit_migrate_pfn(cc);
    }
    return pfn;
}

isolate_migrate_t isolate_migratepages(compaction_run* cc)
{
    zone* z = cc->zone_;
    int isolate_mode = (sysctl_compact_unevictable_allowed ? ISOLATE_UNEVICTABLE : 0) |
                       (cc->mode != MIGRATE_SYNC ? ISOLATE_ASYNC_MIGRATE : 0);
    bool fast_find_block = false;
    unsigned long low_pfn = fast_find_migrateblock(cc, &fast_find_block);
    unsigned long block_start_pfn = pageblock_start_pfn(low_pfn);
    if (block_start_pfn < z->first_pfn)
        block_start_pfn = z->first_pfn;
    unsigned long block_end_pfn = pageblock_end_pfn(low_pfn);
    for (unsigned n = 0; block_end_pfn <= cc->free_pfn; ++n, low_pfn = block_end_pfn, fast_find_block = false,
                  block_start_pfn = block_end_pfn, block_end_pfn += pageblock_nr_pages) {
        if (!(n % COMPACT_CLUSTER_MAX))
            cond_resched();
        page* pg = pageblock_pfn_to_page(block_start_pfn, block_end_pfn, z);
        cc->migrate_pfn = block_end_pfn;
        if (!pg)
            continue;
        // The skip bit is looked at only at a block's first frame: a block
        // half scanned is finished.
        if (!fast_find_block && low_pfn == block_start_pfn && !isolation_suitable(cc, pg))
            continue;
        if (!suitable_migration_source(cc, pg)) {
            update_cached_migrate(cc, block_end_pfn - 1);
            continue;
        }
        if (isolate_migratepages_block(cc, low_pfn, block_end_pfn, isolate_mode))
            return ISOLATE_ABORT;
        break;
    }
    return cc->nr_migratepages ? ISOLATE_SUCCESS : ISOLATE_NONE;
}

namespace {

// Whether the run is done: the scanners met, the wanted block exists, or
// (proactive runs) the zone is no longer fragmented.
int __compact_finished(compaction_run* cc)
{
    zone* z = cc->zone_;
    if (compact_scanners_met(cc)) {
        reset_cached_positions(z);
        if (cc->direct)
            z->skip_flush_pending = true;
        return cc->whole_zone ? COMPACT_COMPLETE : COMPACT_PARTIAL_SKIPPED;
    }
    int ret;
    if (cc->proactive) {
        if (kswapd_is_running(z->node))
            ret = COMPACT_PARTIAL_SKIPPED;
        else if (fragmentation_score_zone(z) > fragmentation_score_wmark(true))
            ret = COMPACT_CONTINUE;
        else
            ret = COMPACT_SUCCESS;
    } else if (cc->order == -1) {
        ret = COMPACT_CONTINUE;
    } else if (cc->migrate_pfn & (pageblock_nr_pages - 1)) {
        // Finish the block being emptied before looking for the result.
        ret = COMPACT_CONTINUE;
    } else {
        ret = COMPACT_NO_SUITABLE_PAGE;
        for (unsigned order = unsigned(cc->order); order < NR_PAGE_ORDERS; order++) {
            free_area* area = &z->free_lists[order];
            if (!list_empty(&area->free_list[cc->migratetype])) {
                ret = COMPACT_SUCCESS;
                break;
            }
            bool can_steal;
            if (find_suitable_fallback(area, order, cc->migratetype, true, &can_steal) != -1) {
                ret = COMPACT_SUCCESS;
                break;
            }
        }
    }
    if (cc->contended || fatal_signal_pending(current))
        ret = COMPACT_CONTENDED;
    return ret;
}

int compact_finished(compaction_run* cc)
{
    int ret = __compact_finished(cc);
    return ret == COMPACT_NO_SUITABLE_PAGE ? COMPACT_CONTINUE : ret;
}

}  // namespace

// ---- Skip bits ----

bool get_pageblock_skip(page* pg)
{
    return get_pfnblock_flags_mask(pg, page_to_pfn(pg), 1ul << PB_migrate_skip) != 0;
}

void set_pageblock_skip(page* pg)
{
    set_pfnblock_flags_mask(pg, 1ul << PB_migrate_skip, page_to_pfn(pg), 1ul << PB_migrate_skip);
}

void clear_pageblock_skip(page* pg) { set_pfnblock_flags_mask(pg, 0, page_to_pfn(pg), 1ul << PB_migrate_skip); }

bool pageblock_skip_persistent(page* pg)
{
    if (!PageHead(pg) && !PageTail(pg))
        return false;
    return compound_order(compound_head(pg)) >= pageblock_order;
}

namespace {

// Clears the skip bit of a block worth scanning again: from the low end a
// block with an LRU page, from the high end a movable block with a free
// page, judged by every 8th page. A block found once its end has started
// counts without sampling when its bit is clear.
bool __reset_isolation_pfn(zone* z, unsigned long pfn, bool from_low, bool found)
{
    if (!pfn_valid(pfn))
        return false;
    page* pg = pfn_to_page(pfn);
    if (page_zone(pg) != z || pageblock_skip_persistent(pg))
        return false;
    if (found && !get_pageblock_skip(pg))
        return true;
    if (!from_low && get_pageblock_migratetype(pg) != MIGRATE_MOVABLE)
        return false;
    unsigned long end = min(pfn + pageblock_nr_pages, zone_end_pfn(z));
    for (unsigned long p = pfn; p < end; p += 8) {
        page* q = pfn_to_page(p);
        if (from_low ? page_flag(q, PG_lru) : PageBuddy(q)) {
            clear_pageblock_skip(pg);
            return true;
        }
    }
    return false;
}

}  // namespace

void __reset_isolation_suitable(zone* z)
{
    if (!z->skip_flush_pending)
        return;
    z->skip_flush_pending = false;
    unsigned long migrate_pfn = z->first_pfn;
    unsigned long free_pfn = pageblock_start_pfn(zone_end_pfn(z) - 1);
    unsigned long reset_migrate = free_pfn, reset_free = migrate_pfn;
    bool source_set = false, free_set = false;
    for (; migrate_pfn < free_pfn; migrate_pfn += pageblock_nr_pages, free_pfn -= pageblock_nr_pages) {
        cond_resched();
        if (__reset_isolation_pfn(z, migrate_pfn, true, source_set) && migrate_pfn < reset_migrate) {
            source_set = true;
            reset_migrate = migrate_pfn;
            z->initial_migrate_pfn = reset_migrate;
            z->cached_migrate_pfn[0] = reset_migrate;
            z->cached_migrate_pfn[1] = reset_migrate;
        }
        if (__reset_isolation_pfn(z, free_pfn, false, free_set) && free_pfn > reset_free) {
            free_set = true;
            reset_free = free_pfn;
            z->initial_free_pfn = reset_free;
            z->cached_free_pfn = reset_free;
        }
    }
    // Without a block found at each end, leave the scanners no distance.
    if (reset_migrate >= reset_free) {
        z->cached_migrate_pfn[0] = migrate_pfn;
        z->cached_migrate_pfn[1] = migrate_pfn;
        z->cached_free_pfn = free_pfn;
    }
}

void reset_isolation_suitable(pglist_data* pgdat)
{
    for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
        zone* z = &pgdat->zones[zid];
        if (populated_zone(z) && z->skip_flush_pending)
            __reset_isolation_suitable(z);
    }
}

// ---- Free pages ----

unsigned long isolate_freepages_block(compaction_run* cc, unsigned long* start_pfn, unsigned long end_pfn,
                                      list_head* freelist, unsigned int stride, bool strict)
{
    zone* z = cc->zone_;
    unsigned long nr_scanned = 0, total_isolated = 0;
    unsigned long blockpfn = *start_pfn;
    unsigned long flags = 0;
    bool locked = false;
    for (; blockpfn < end_pfn; blockpfn += stride) {
        nr_scanned++;
        if (!(blockpfn % COMPACT_CLUSTER_MAX)) {
            if (locked) {
                spin_unlock_irqrestore(&z->lock, flags);
                locked = false;
            }
            if (fatal_signal_pending(current)) {
                cc->contended = true;
                break;
            }
            cond_resched();
        }
        page* pg = pfn_to_page(blockpfn);
        if (PageHead(pg)) {
            blockpfn += (1ul << compound_order(pg)) - 1;
            if (strict)
                break;
            continue;
        }
        if (!PageBuddy(pg)) {
            if (strict)
                break;
            continue;
        }
        if (!locked) {
            flags = spin_lock_irqsave(&z->lock);
            locked = true;
        }
        // Looked at without the lock first: check again under it.
        if (!PageBuddy(pg)) {
            if (strict)
                break;
            continue;
        }
        unsigned order = unsigned(buddy_order(pg));
        int isolated = __isolate_free_page(pg, order);
        if (!isolated)
            break;
        pg->private_ = order;
        nr_scanned += unsigned(isolated) - 1;
        total_isolated += unsigned(isolated);
        cc->nr_freepages += unsigned(isolated);
        list_add_tail(&pg->list, freelist);
        if (!strict && cc->nr_migratepages <= cc->nr_freepages) {
            blockpfn += unsigned(isolated);
            break;
        }
        blockpfn += unsigned(isolated) - 1;
    }
    if (locked)
        spin_unlock_irqrestore(&z->lock, flags);
    if (blockpfn > end_pfn)
        blockpfn = end_pfn;
    *start_pfn = blockpfn;
    if (strict && blockpfn < end_pfn)
        total_isolated = 0;
    cc->free_scanned += nr_scanned;
    if (total_isolated)
        count_vm_events(COMPACTISOLATED, long(total_isolated));
    return total_isolated;
}

void split_map_pages(list_head* freepages)
{
    LIST_HEAD(tmp);
    while (!list_empty(freepages)) {
        page* pg = &list_folio(freepages->next)->pg;
        list_del(&pg->list);
        unsigned order = unsigned(pg->private_);
        unsigned long nr = 1ul << order;
        // Each block becomes allocated order-0 pages, ready to be targets.
        unpoison_block(pg, order);
        for (unsigned long i = 0; i < nr; i++) {
            page* p = pg + i;
            p->private_ = 0;
            p->compound_head = 0;
            set_page_count(p, 1);
            list_add_tail(&p->list, &tmp);
        }
    }
    list_splice(&tmp, freepages);
}

unsigned long release_freepages(list_head* freelist)
{
    unsigned long high_pfn = 0;
    while (!list_empty(freelist)) {
        page* pg = &list_folio(freelist->next)->pg;
        list_del(&pg->list);
        unsigned long pfn = page_to_pfn(pg);
        put_page(pg);
        if (pfn > high_pfn)
            high_pfn = pfn;
    }
    return high_pfn;
}

folio* compaction_alloc(folio*, unsigned long data)
{
    auto* cc = reinterpret_cast<compaction_run*>(data);
    if (list_empty(&cc->freepages)) {
        isolate_freepages(cc);
        if (list_empty(&cc->freepages))
            return nullptr;
    }
    folio* dst = list_folio(cc->freepages.next);
    list_del(&dst->pg.list);
    cc->nr_freepages--;
    return dst;
}

void compaction_free(folio* dst, unsigned long data)
{
    auto* cc = reinterpret_cast<compaction_run*>(data);
    list_add(&dst->pg.list, &cc->freepages);
    cc->nr_freepages++;
}

// ---- Pages to move ----

int isolate_migratepages_block(compaction_run* cc, unsigned long low_pfn, unsigned long end_pfn, int mode)
{
    pglist_data* pgdat = cc->zone_->node;
    unsigned long start_pfn = low_pfn;
    unsigned long nr_isolated = 0;
    page* valid_page = nullptr;
    bool skip_updated = false;
    int ret = 0;

    while (too_many_isolated(cc)) {
        if (cc->nr_migratepages)
            return -EAGAIN;
        if (cc->mode == MIGRATE_ASYNC)
            return -EAGAIN;
        reclaim_throttle(pgdat, VMSCAN_THROTTLE_ISOLATED);
        if (fatal_signal_pending(current))
            return -EINTR;
    }
    cond_resched();

    // An async direct run works in chunks of the wanted order: one page
    // that cannot move spoils its chunk, so the chunk is given up at once,
    // and a chunk that gave pages is migrated before the next is looked at.
    bool skip_on_failure = cc->direct && cc->mode == MIGRATE_ASYNC && cc->order > 0;
    unsigned long chunk_mask = skip_on_failure ? (1ul << unsigned(cc->order)) - 1 : 0;
    unsigned long next_skip_pfn = skip_on_failure ? (low_pfn + 1 + chunk_mask) & ~chunk_mask : 0;

    for (; low_pfn < end_pfn; low_pfn++) {
        if (skip_on_failure && low_pfn >= next_skip_pfn) {
            if (nr_isolated)
                break;
            next_skip_pfn = (low_pfn + 1 + chunk_mask) & ~chunk_mask;
        }
        if (!(low_pfn % COMPACT_CLUSTER_MAX)) {
            if (fatal_signal_pending(current)) {
                cc->contended = true;
                ret = -EINTR;
                break;
            }
            cond_resched();
        }
        cc->migrate_scanned++;
        page* pg = pfn_to_page(low_pfn);
        folio* f = nullptr;
        if (!valid_page && (low_pfn & (pageblock_nr_pages - 1)) == 0) {
            if (!cc->ignore_skip_hint && get_pageblock_skip(pg)) {
                low_pfn = end_pfn;
                break;
            }
            valid_page = pg;
        }
        if (PageBuddy(pg)) {
            unsigned long order = buddy_order(pg);
            if (order > 0 && order <= MAX_ORDER)
                low_pfn += (1ul << order) - 1;
            continue;
        }
        if (PageHead(pg) || PageTail(pg)) {
            page* head = compound_head(pg);
            low_pfn = page_to_pfn(head) + (1ul << compound_order(head)) - 1;
            goto isolate_fail;
        }
        f = page_folio(pg);
        if (!page_flag(pg, PG_lru)) {
            if (__PageMovable(pg) && !PageIsolated(pg) && isolate_movable_page(pg, mode)) {
                list_add(&f->pg.list, &cc->migratepages);
                cc->nr_migratepages++;
                nr_isolated++;
                goto isolated;
            }
            goto isolate_fail;
        }
        if (!folio_try_get(f))
            goto isolate_fail;
        {
            address_space* mapping = folio_mapping(f);
            // A page with more references than mappings (beyond ours) is
            // pinned: moving it would lose the pinner's writes.
            bool fail = (!mapping && folio_ref_count(f) - 1 > folio_mapcount(f)) ||
                        (mapping && !(cc->gfp & __GFP_FS)) || !folio_test_flag(f, PG_lru) ||
                        (folio_test_flag(f, PG_unevictable) && !(mode & ISOLATE_UNEVICTABLE)) ||
                        (folio_test_writeback(f) && (mode & ISOLATE_ASYNC_MIGRATE));
            if (!fail && folio_test_dirty(f) && (mode & ISOLATE_ASYNC_MIGRATE)) {
                if (!folio_trylock(f)) {
                    fail = true;
                } else {
                    address_space* m = folio_mapping(f);
                    fail = m && !(m->ops && m->ops->migrate_folio);
                    folio_unlock(f);
                }
            }
            if (fail || !folio_test_clear_flag(f, PG_lru)) {
                folio_put(f);
                goto isolate_fail;
            }
        }
        {
            lruvec* lv = folio_lruvec(f);
            unsigned long flags = spin_lock_irqsave(&lv->lru_lock);
            if (!skip_updated && valid_page) {
                skip_updated = true;
                if (test_and_set_skip(cc, valid_page) && !cc->finish_pageblock) {
                    folio_set_flag(f, PG_lru);
                    spin_unlock_irqrestore(&lv->lru_lock, flags);
                    folio_put(f);
                    low_pfn = end_pfn;
                    break;
                }
            }
            lruvec_del_folio(lv, f);
            spin_unlock_irqrestore(&lv->lru_lock, flags);
        }
        mod_node_page_state(pgdat, folio_test_swapbacked(f) ? NR_ISOLATED_ANON : NR_ISOLATED_FILE, 1);
        list_add(&f->pg.list, &cc->migratepages);
        cc->nr_migratepages++;
        nr_isolated++;
    isolated:
        if (cc->nr_migratepages >= COMPACT_CLUSTER_MAX && !cc->finish_pageblock && !cc->contended) {
            ++low_pfn;
            break;
        }
        continue;
    isolate_fail:
        if (!skip_on_failure)
            continue;
        if (nr_isolated) {
            putback_movable_pages(&cc->migratepages);
            cc->nr_migratepages = 0;
            nr_isolated = 0;
        }
        if (low_pfn < next_skip_pfn) {
            low_pfn = next_skip_pfn - 1;
            next_skip_pfn += chunk_mask + 1;
        }
    }
    if (low_pfn > end_pfn)
        low_pfn = end_pfn;
    // A block that gave nothing is skipped until the bits are reset.
    if (low_pfn == end_pfn && (!nr_isolated || cc->finish_pageblock)) {
        if (!cc->no_set_skip_hint && valid_page && !skip_updated)
            set_pageblock_skip(valid_page);
        update_cached_migrate(cc, low_pfn - 1);
    }
    if (nr_isolated)
        count_vm_events(COMPACTISOLATED, long(nr_isolated));
    (void)start_pfn;
    cc->migrate_pfn = low_pfn;
    return ret;
}

// ---- The run ----

int compact_zone(compaction_run* cc, capture_control* capc)
{
    zone* z = cc->zone_;
    unsigned long start_pfn = z->first_pfn;
    unsigned long end_pfn = zone_end_pfn(z);
    bool sync = cc->mode != MIGRATE_ASYNC;
    int ret;

    cc->migrate_scanned = 0;
    cc->free_scanned = 0;
    cc->nr_migratepages = 0;
    cc->nr_freepages = 0;
    INIT_LIST_HEAD(&cc->freepages);
    INIT_LIST_HEAD(&cc->migratepages);
    cc->fast_start_pfn = 0;
    cc->migratetype = page_group_by_mobility_disabled ? MIGRATE_UNMOVABLE : gfp_migratetype(cc->gfp);

    if (cc->order >= 0) {
        unsigned long mark = wmark_pages(z, int(cc->alloc_flags & ALLOC_WMARK_MASK));
        if (zone_watermark_ok(z, unsigned(cc->order), mark, cc->highest_zone, cc->alloc_flags))
            return COMPACT_SUCCESS;
        if (!compaction_suitable(z, cc->order, cc->highest_zone))
            return COMPACT_SKIPPED;
    }
    if (compaction_restarting(z, cc->order))
        __reset_isolation_suitable(z);

    if (cc->whole_zone) {
        cc->migrate_pfn = start_pfn;
        cc->free_pfn = pageblock_start_pfn(end_pfn - 1);
    } else {
        cc->migrate_pfn = z->cached_migrate_pfn[sync];
        cc->free_pfn = z->cached_free_pfn;
        if (cc->free_pfn < start_pfn || cc->free_pfn >= end_pfn) {
            cc->free_pfn = pageblock_start_pfn(end_pfn - 1);
            z->cached_free_pfn = cc->free_pfn;
        }
        if (cc->migrate_pfn < start_pfn || cc->migrate_pfn >= end_pfn) {
            cc->migrate_pfn = start_pfn;
            z->cached_migrate_pfn[0] = cc->migrate_pfn;
            z->cached_migrate_pfn[1] = cc->migrate_pfn;
        }
        if (cc->migrate_pfn <= z->initial_migrate_pfn)
            cc->whole_zone = true;
    }
    // The block of the last batch that was isolated; the zone may start at
    // frame 0, so whether there is one is kept apart from its frame.
    unsigned long last_migrated_pfn = 0;
    bool migrated_block = false;
    bool update_cached = !sync && z->cached_migrate_pfn[0] == z->cached_migrate_pfn[1];
    lru_add_drain();

    while ((ret = compact_finished(cc)) == COMPACT_CONTINUE) {
        unsigned long iteration_start_pfn = cc->migrate_pfn;
        cc->finish_pageblock = false;
        if (migrated_block && pageblock_start_pfn(last_migrated_pfn) == pageblock_start_pfn(iteration_start_pfn))
            cc->finish_pageblock = true;
    rescan:
        switch (isolate_migratepages(cc)) {
        case ISOLATE_ABORT:
            ret = COMPACT_CONTENDED;
            putback_movable_pages(&cc->migratepages);
            cc->nr_migratepages = 0;
            goto out;
        case ISOLATE_NONE:
            if (update_cached)
                z->cached_migrate_pfn[1] = z->cached_migrate_pfn[0];
            goto check_drain;
        case ISOLATE_SUCCESS:
            update_cached = false;
            last_migrated_pfn = max(z->first_pfn, pageblock_start_pfn(cc->migrate_pfn - 1));
            migrated_block = true;
            break;
        }
        {
            unsigned nr_succeeded = 0;
            int err = migrate_pages(&cc->migratepages, compaction_alloc, compaction_free,
                                    reinterpret_cast<unsigned long>(cc), cc->mode, MR_COMPACTION, &nr_succeeded);
            cc->nr_migratepages = 0;
            if (err) {
                putback_movable_pages(&cc->migratepages);
                if (err == -ENOMEM && !compact_scanners_met(cc)) {
                    ret = COMPACT_CONTENDED;
                    goto out;
                }
                // A block that failed part-way is finished in one go, so that
                // the rest of it is not rescanned batch by batch.
                if ((cc->migrate_pfn & (pageblock_nr_pages - 1)) && !cc->ignore_skip_hint &&
                    !cc->finish_pageblock && cc->mode != MIGRATE_SYNC) {
                    cc->finish_pageblock = true;
                    if (cc->order == int(COMPACTION_HPAGE_ORDER))
                        migrated_block = false;
                    goto rescan;
                }
            }
        }
        if (capc && capc->pg) {
            ret = COMPACT_SUCCESS;
            break;
        }
    check_drain:
        // Pages freed by migration wait in per-CPU lists: give them to the
        // buddy lists once the scanner has left the block of the order.
        if (cc->order > 0 && migrated_block) {
            unsigned long current_block_start = cc->migrate_pfn & ~((1ul << unsigned(cc->order)) - 1);
            if (last_migrated_pfn < current_block_start) {
                lru_add_drain_cpu_zone(z);
                migrated_block = false;
            }
        }
    }
out:
    if (cc->nr_freepages > 0) {
        unsigned long free_pfn = release_freepages(&cc->freepages);
        cc->nr_freepages = 0;
        free_pfn = pageblock_start_pfn(free_pfn);
        if (free_pfn > z->cached_free_pfn)
            z->cached_free_pfn = free_pfn;
    }
    count_vm_events(COMPACTMIGRATE_SCANNED, long(cc->migrate_scanned));
    count_vm_events(COMPACTFREE_SCANNED, long(cc->free_scanned));
    return ret;
}

}  // namespace orvek
