// Page reclaim over the node's two-list LRU: how much of each list one pass
// scans at a priority, when active folios are aged onto the inactive lists,
// what the node learns from a pass, the isolation of folios from the lists
// and their return, the detaching of clean page-cache folios from their
// mapping, and the rescue of folios that became evictable again.
//
// There is no swap: anonymous folios can never be written out, so the
// anonymous lists get no scan target and are never aged; only the file lists
// and the shrinkers give memory back.
#include <orvek/bitops.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/compaction.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/list.h>
#include <orvek/math.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/pagevec.h>
#include <orvek/reclaim.h>
#include <orvek/rmap.h>
#include <orvek/sched.h>
#include <orvek/shrinker.h>
#include <orvek/signal.h>
#include <orvek/swap.h>
#include <orvek/vmstat.h>
#include <orvek/wait.h>
#include <orvek/writeback.h>
#include <orvek/xarray.h>

#include "internal.h"
#include "vmscan_internal.h"

namespace orvek {

int vm_swappiness = 60;

namespace {

bool is_file_lru(lru_list lru) { return lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE; }
bool is_active_lru(lru_list lru) { return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE; }

// Pages of one list over the zones 0 to zone_idx.
unsigned long lruvec_lru_size(lru_list lru, int zone_idx)
{
    unsigned long size = 0;
    for (int zid = 0; zid <= zone_idx && zid < MAX_NR_ZONES; ++zid) {
        zone* z = &contig_page_data.zones[zid];
        if (!zone_managed_pages(z))
            continue;
        size += zone_page_state(z, zone_stat_item(int(NR_ZONE_INACTIVE_ANON) + int(lru)));
    }
    return size;
}

// Takes the pages isolated from one list off its node and zone counters.
void update_lru_sizes(lru_list lru, const unsigned long* nr_zone_taken)
{
    for (int zid = 0; zid < MAX_NR_ZONES; ++zid) {
        if (!nr_zone_taken[zid])
            continue;
        long nr = long(nr_zone_taken[zid]);
        mod_node_page_state(&contig_page_data, node_stat_item(int(NR_INACTIVE_ANON) + int(lru)), -nr);
        mod_zone_page_state(&contig_page_data.zones[zid],
                            zone_stat_item(int(NR_ZONE_INACTIVE_ANON) + int(lru)), -nr);
    }
}

node_stat_item isolated_item(bool file) { return file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON; }

void shrink_active_list(unsigned long nr_to_scan, lruvec* lv, scan_control* sc, lru_list lru)
{
    pglist_data* pgdat = &contig_page_data;
    bool file = is_file_lru(lru);
    unsigned long nr_scanned = 0;
    unsigned long nr_rotated = 0;
    list_head l_hold, l_active, l_inactive;
    INIT_LIST_HEAD(&l_hold);
    INIT_LIST_HEAD(&l_active);
    INIT_LIST_HEAD(&l_inactive);

    lru_add_drain();
    spin_lock_irq(&lv->lru_lock);
    unsigned long nr_taken = isolate_lru_folios(nr_to_scan, lv, &l_hold, &nr_scanned, sc, lru);
    mod_node_page_state(pgdat, isolated_item(file), long(nr_taken));
    __count_vm_events(PGREFILL, long(nr_scanned));
    spin_unlock_irq(&lv->lru_lock);

    while (!list_empty(&l_hold)) {
        cond_resched();
        folio* f = lru_to_folio(&l_hold);
        list_del(&f->pg.list);
        if (!folio_evictable(f)) {
            folio_putback_lru(f);
            continue;
        }
        if (buffer_heads_over_limit && folio_needs_release(f) && folio_trylock(f)) {
            filemap_release_folio(f, gfp_t{});
            folio_unlock(f);
        }
        unsigned long vm_flags = 0;
        if (folio_referenced(f, 0, nullptr, &vm_flags) != 0) {
            // Executable file pages are the ones a small working set
            // thrashes on first; give them another trip round the active
            // list.
            if ((vm_flags & VM_EXEC) && folio_is_file_lru(f)) {
                nr_rotated += unsigned(folio_lru_pages(f));
                list_add(&f->pg.list, &l_active);
                continue;
            }
        }
        folio_clear_flag(f, PG_active);
        folio_set_flag(f, PG_workingset);
        list_add(&f->pg.list, &l_inactive);
    }

    {
        spin_irq_guard guard(&lv->lru_lock);
        move_folios_to_lru(lv, &l_active);
        unsigned nr_deactivate = move_folios_to_lru(lv, &l_inactive);
        // What is left on both lists was freed meanwhile.
        list_splice(&l_inactive, &l_active);
        __count_vm_events(PGDEACTIVATE, nr_deactivate);
        mod_node_page_state(pgdat, isolated_item(file), -long(nr_taken));
    }

    if (nr_rotated)
        lru_note_cost(lv, file, 0, unsigned(nr_rotated));
    free_unref_page_list(&l_active);
}

// A direct reclaimer that finds more folios of a type isolated than are
// left on its inactive list waits, so that many reclaimers do not isolate
// the whole list between them. Callers without I/O or file-system access
// may isolate more, since they cannot free much of what they take.
bool too_many_isolated(pglist_data* pgdat, bool file, scan_control* sc)
{
    if (current_is_kswapd())
        return false;
    unsigned long inactive = node_page_state(pgdat, file ? NR_INACTIVE_FILE : NR_INACTIVE_ANON);
    unsigned long isolated = node_page_state(pgdat, isolated_item(file));
    if ((sc->gfp_mask & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS))
        inactive >>= 3;
    bool too_many = isolated > inactive;
    if (!too_many)
        wake_throttle_isolated(pgdat);
    return too_many;
}

unsigned long shrink_inactive_list(unsigned long nr_to_scan, lruvec* lv, scan_control* sc, lru_list lru)
{
    pglist_data* pgdat = &contig_page_data;
    bool file = is_file_lru(lru);
    bool stalled = false;
    while (too_many_isolated(pgdat, file, sc)) {
        if (stalled)
            return 0;
        stalled = true;
        reclaim_throttle(pgdat, VMSCAN_THROTTLE_ISOLATED);
        // A killed task gets out quickly, as though it had made progress.
        if (fatal_signal_pending(current))
            return SWAP_CLUSTER_MAX;
    }

    list_head folio_list;
    INIT_LIST_HEAD(&folio_list);
    unsigned long nr_scanned = 0;
    lru_add_drain();
    spin_lock_irq(&lv->lru_lock);
    unsigned long nr_taken = isolate_lru_folios(nr_to_scan, lv, &folio_list, &nr_scanned, sc, lru);
    mod_node_page_state(pgdat, isolated_item(file), long(nr_taken));
    __count_vm_events(current_is_kswapd() ? PGSCAN_KSWAPD : PGSCAN_DIRECT, long(nr_scanned));
    __count_vm_events(file ? PGSCAN_FILE : PGSCAN_ANON, long(nr_scanned));
    spin_unlock_irq(&lv->lru_lock);
    if (nr_taken == 0)
        return 0;

    reclaim_stat stat;
    unsigned long nr_reclaimed = shrink_folio_list(&folio_list, pgdat, sc, &stat, false);

    {
        spin_irq_guard guard(&lv->lru_lock);
        move_folios_to_lru(lv, &folio_list);
        mod_node_page_state(pgdat, isolated_item(file), -long(nr_taken));
        __count_vm_events(current_is_kswapd() ? PGSTEAL_KSWAPD : PGSTEAL_DIRECT, long(nr_reclaimed));
        __count_vm_events(file ? PGSTEAL_FILE : PGSTEAL_ANON, long(nr_reclaimed));
    }

    lru_note_cost(lv, file, stat.nr_pageout, unsigned(nr_scanned - nr_reclaimed));
    free_unref_page_list(&folio_list);

    // Every folio taken was dirty and nobody has queued it for writing: the
    // flushers are behind, so start them now rather than wait for their
    // timers.
    if (stat.nr_unqueued_dirty == nr_taken)
        wakeup_flusher_threads(WB_REASON_VMSCAN);

    sc->nr.dirty += stat.nr_dirty;
    sc->nr.congested += stat.nr_congested;
    sc->nr.unqueued_dirty += stat.nr_unqueued_dirty;
    sc->nr.writeback += stat.nr_writeback;
    sc->nr.immediate += stat.nr_immediate;
    sc->nr.taken += unsigned(nr_taken);
    if (file)
        sc->nr.file_taken += unsigned(nr_taken);
    return nr_reclaimed;
}

unsigned long shrink_list(lru_list lru, unsigned long nr_to_scan, lruvec* lv, scan_control* sc)
{
    if (is_active_lru(lru)) {
        if (sc->may_deactivate & (1u << unsigned(is_file_lru(lru))))
            shrink_active_list(nr_to_scan, lv, sc, lru);
        else
            sc->skipped_deactivate = 1;
        return 0;
    }
    return shrink_inactive_list(nr_to_scan, lv, sc, lru);
}

void shrink_lruvec(lruvec* lv, scan_control* sc)
{
    unsigned long nr[LRU_UNEVICTABLE];
    get_scan_count(lv, sc, nr);
    // Direct reclaim at the first priority scans its whole share of every
    // list, so that one small request ages the lists in proportion.
    bool proportional_reclaim = !current_is_kswapd() && sc->priority == DEF_PRIORITY;
    unsigned long nr_to_reclaim = sc->nr_to_reclaim;
    unsigned long nr_reclaimed = 0;
    // One plug over the whole scan, so that the page-outs it starts reach
    // the device merged.
    blk_plug plug;
    blk_start_plug(&plug);

    while (nr[LRU_INACTIVE_ANON] || nr[LRU_ACTIVE_FILE] || nr[LRU_INACTIVE_FILE]) {
        for (int i = 0; i < LRU_UNEVICTABLE; ++i) {
            lru_list lru = lru_list(i);
            if (!nr[lru])
                continue;
            unsigned long nr_to_scan = min(nr[lru], SWAP_CLUSTER_MAX);
            nr[lru] -= nr_to_scan;
            nr_reclaimed += shrink_list(lru, nr_to_scan, lv, sc);
        }
        cond_resched();
        if (nr_reclaimed < nr_to_reclaim || proportional_reclaim)
            continue;
        // Enough was reclaimed. Rebalancing the rest of the scan between
        // the anonymous and the file lists needs an anonymous target,
        // which a system without swap never has.
        break;
    }
    blk_finish_plug(&plug);
    sc->nr_reclaimed += nr_reclaimed;
}

// Decides which active lists may be aged in this pass, and two modes the
// pass runs in.
void prepare_scan_count(pglist_data* pgdat, scan_control* sc)
{
    lruvec* lv = folio_lruvec(nullptr);
    {
        spin_irq_guard guard(&lv->lru_lock);
        sc->anon_cost = lv->anon_cost;
        sc->file_cost = lv->file_cost;
    }

    if (!sc->force_deactivate) {
        // Age a type's active list when its folios are refaulting into the
        // active list, or when its inactive list has become too small.
        unsigned long refaults = node_page_state(pgdat, WORKINGSET_ACTIVATE_ANON);
        if (refaults != lv->refaults[0] || inactive_is_low(lv, LRU_INACTIVE_ANON))
            sc->may_deactivate |= DEACTIVATE_ANON;
        else
            sc->may_deactivate &= ~DEACTIVATE_ANON;
        refaults = node_page_state(pgdat, WORKINGSET_ACTIVATE_FILE);
        if (refaults != lv->refaults[1] || inactive_is_low(lv, LRU_INACTIVE_FILE))
            sc->may_deactivate |= DEACTIVATE_FILE;
        else
            sc->may_deactivate &= ~DEACTIVATE_FILE;
    } else {
        sc->may_deactivate = DEACTIVATE_ANON | DEACTIVATE_FILE;
    }

    // Plenty of inactive file folios that no refault protects: trim the
    // cache first.
    unsigned long file = node_page_state(pgdat, NR_INACTIVE_FILE);
    sc->cache_trim_mode = !(sc->may_deactivate & DEACTIVATE_FILE) && (file >> sc->priority) != 0;

    // Whether the file cache is so small that it cannot refill the free
    // pages to the high watermarks on its own.
    unsigned long free = 0;
    unsigned long total_high_wmark = 0;
    for (int zid = 0; zid < MAX_NR_ZONES; ++zid) {
        zone* z = &pgdat->zones[zid];
        free += zone_page_state(z, NR_FREE_PAGES);
        if (!zone_managed_pages(z))
            continue;
        total_high_wmark += high_wmark_pages(z);
    }
    file = node_page_state(pgdat, NR_ACTIVE_FILE) + node_page_state(pgdat, NR_INACTIVE_FILE);
    unsigned long anon = node_page_state(pgdat, NR_INACTIVE_ANON);
    sc->file_is_tiny = file + free <= total_high_wmark && !(sc->may_deactivate & DEACTIVATE_ANON) &&
                       (anon >> sc->priority) != 0;
}

// While the caller's allocation of a high order waits on compaction, keep
// reclaiming until compaction has room to run.
bool in_reclaim_compaction(const scan_control* sc)
{
    if (!(sc->gfp_mask & __GFP_IO) || !sc->order)
        return false;
    return sc->order > int(PAGE_ALLOC_COSTLY_ORDER) || sc->priority < DEF_PRIORITY - 2;
}

bool should_continue_reclaim(pglist_data* pgdat, unsigned long nr_reclaimed, scan_control* sc)
{
    if (!in_reclaim_compaction(sc))
        return false;
    if (!nr_reclaimed)
        return false;
    for (int zid = 0; zid <= sc->reclaim_idx && zid < MAX_NR_ZONES; ++zid) {
        zone* z = &pgdat->zones[zid];
        if (!zone_managed_pages(z))
            continue;
        if (zone_watermark_ok(z, unsigned(sc->order), min_wmark_pages(z), sc->reclaim_idx, 0))
            return false;
        if (compaction_suitable(z, sc->order, sc->reclaim_idx))
            return false;
    }
    unsigned long pages_for_compaction = 2ul << sc->order;
    return node_page_state(pgdat, NR_INACTIVE_FILE) > pages_for_compaction;
}

void flush_reclaim_state(scan_control* sc)
{
    reclaim_state* rs = current->reclaim_state;
    if (rs) {
        sc->nr_reclaimed += rs->reclaimed;
        rs->reclaimed = 0;
    }
}

// A task may be throttled on congestion unless it writes for others.
bool current_may_throttle() { return !(current->flags & PF_LOCAL_THROTTLE); }

}  // namespace

bool inactive_is_low(lruvec*, lru_list inactive_lru)
{
    lru_list active_lru = lru_list(int(inactive_lru) + 1);
    pglist_data* pgdat = &contig_page_data;
    unsigned long inactive = node_page_state(pgdat, node_stat_item(int(NR_INACTIVE_ANON) + int(inactive_lru)));
    unsigned long active = node_page_state(pgdat, node_stat_item(int(NR_INACTIVE_ANON) + int(active_lru)));
    // The larger the lists, the larger the active share may be: with 1 GiB
    // of them 3:1, with 10 GiB 10:1.
    unsigned long gb = (inactive + active) >> (30 - PAGE_SHIFT);
    unsigned long inactive_ratio = gb ? int_sqrt(10 * gb) : 1;
    return inactive * inactive_ratio < active;
}

void get_scan_count(lruvec*, scan_control* sc, unsigned long* nr)
{
    // Anonymous folios cannot be reclaimed without swap: the whole scan
    // goes to the file lists.
    nr[LRU_INACTIVE_ANON] = 0;
    nr[LRU_ACTIVE_ANON] = 0;
    nr[LRU_INACTIVE_FILE] = lruvec_lru_size(LRU_INACTIVE_FILE, sc->reclaim_idx) >> sc->priority;
    nr[LRU_ACTIVE_FILE] = lruvec_lru_size(LRU_ACTIVE_FILE, sc->reclaim_idx) >> sc->priority;
}

unsigned long isolate_lru_folios(unsigned long nr_to_scan, lruvec* lv, list_head* dst, unsigned long* nr_scanned,
                                 scan_control* sc, lru_list lru)
{
    list_head* src = &lv->lists[lru];
    unsigned long nr_taken = 0;
    unsigned long nr_zone_taken[MAX_NR_ZONES] = {};
    unsigned long nr_skipped[MAX_NR_ZONES] = {};
    unsigned long total_scan = 0;
    unsigned long scan = 0;
    list_head folios_skipped;
    INIT_LIST_HEAD(&folios_skipped);

    while (scan < nr_to_scan && !list_empty(src)) {
        folio* f = lru_to_folio(src);
        unsigned long nr_pages = unsigned(folio_lru_pages(f));
        int zid = page_zonenum(&f->pg);
        list_head* move_to = src;
        total_scan += nr_pages;
        if (zid > sc->reclaim_idx) {
            // Not counted towards the scan, so that a run of folios of a
            // higher zone does not end it early.
            nr_skipped[zid] += nr_pages;
            move_to = &folios_skipped;
            goto move;
        }
        scan += nr_pages;
        if (!folio_test_flag(f, PG_lru))
            goto move;
        if (!sc->may_unmap && folio_mapped(f))
            goto move;
        // Being freed: leave it to whoever drops the last reference.
        if (!folio_try_get(f))
            goto move;
        // Someone else is isolating it.
        if (!folio_test_clear_flag(f, PG_lru)) {
            folio_put(f);
            goto move;
        }
        nr_taken += nr_pages;
        nr_zone_taken[zid] += nr_pages;
        move_to = dst;
    move:
        list_move(&f->pg.list, move_to);
    }

    if (!list_empty(&folios_skipped)) {
        list_splice(&folios_skipped, src);
        for (int zid = 0; zid < MAX_NR_ZONES; ++zid)
            if (nr_skipped[zid])
                __count_vm_events(vm_event_item(int(PGSKIP_NORMAL) + zid), long(nr_skipped[zid]));
    }
    *nr_scanned = total_scan;
    update_lru_sizes(lru, nr_zone_taken);
    return nr_taken;
}

bool folio_isolate_lru(folio* f)
{
    if (!folio_test_clear_flag(f, PG_lru))
        return false;
    lruvec* lv = folio_lruvec(f);
    folio_get(f);
    spin_irq_guard guard(&lv->lru_lock);
    lruvec_del_folio(lv, f);
    return true;
}

void folio_putback_lru(folio* f)
{
    folio_add_lru(f);
    folio_put(f);
}

unsigned int move_folios_to_lru(lruvec* lv, list_head* list)
{
    unsigned int nr_moved = 0;
    list_head folios_to_free;
    INIT_LIST_HEAD(&folios_to_free);
    while (!list_empty(list)) {
        folio* f = lru_to_folio(list);
        list_del(&f->pg.list);
        if (!folio_evictable(f)) {
            // The add batch takes the lock itself.
            spin_unlock_irq(&lv->lru_lock);
            folio_putback_lru(f);
            spin_lock_irq(&lv->lru_lock);
            continue;
        }
        folio_set_flag(f, PG_lru);
        if (atomic_dec_and_test(&f->pg._refcount)) {
            folio_clear_lru_flags(f);
            if (folio_test_large(f)) {
                spin_unlock_irq(&lv->lru_lock);
                destroy_large_folio(f);
                spin_lock_irq(&lv->lru_lock);
            } else {
                list_add(&f->pg.list, &folios_to_free);
            }
            continue;
        }
        lruvec_add_folio(lv, f);
        unsigned int nr_pages = unsigned(folio_lru_pages(f));
        nr_moved += nr_pages;
        // Activations advance the working-set clock that refault
        // distances are measured on.
        if (folio_test_active(f))
            atomic_add(int(nr_pages), &lv->nonresident_age);
    }
    list_splice(&folios_to_free, list);
    return nr_moved;
}

int __remove_mapping(address_space* mapping, folio* f, bool reclaimed, void* target)
{
    BUG_ON(!folio_test_locked(f));
    BUG_ON(mapping != folio_mapping(f));

    xa_lock_irq(&mapping->folios);
    // The page cache's references and the caller's isolation reference are
    // all there may be: a lookup that raced in holds one more, and the
    // freeze fails. A lookup after the freeze sees a zero count and retries,
    // by which time the folio has left the index.
    int refcount = 1 + int(folio_nr_pages(f));
    if (atomic_cmpxchg(&f->pg._refcount, refcount, 0) != refcount)
        goto cannot_free;
    // Dirtied through a reference taken before the freeze.
    if (folio_test_dirty(f)) {
        atomic_set(&f->pg._refcount, refcount);
        goto cannot_free;
    }
    {
        void (*free_folio)(folio*) = mapping->ops ? mapping->ops->free_folio : nullptr;
        void* shadow = nullptr;
        if (reclaimed && folio_is_file_lru(f) && !mapping_exiting(mapping))
            shadow = workingset_eviction(f, target);
        __filemap_remove_folio(f, shadow);
        xa_unlock_irq(&mapping->folios);
        if (mapping_shrinkable(mapping))
            inode_add_lru(mapping->host);
        if (free_folio)
            free_folio(f);
        return 1;
    }
cannot_free:
    xa_unlock_irq(&mapping->folios);
    return 0;
}

long remove_mapping(address_space* mapping, folio* f)
{
    if (__remove_mapping(mapping, f, false, nullptr)) {
        // Only the caller's reference is left.
        atomic_set(&f->pg._refcount, 1);
        return folio_nr_pages(f);
    }
    return 0;
}

void check_move_unevictable_folios(folio_batch* fbatch)
{
    lruvec* lv = nullptr;
    long pgscanned = 0;
    long pgrescued = 0;
    for (unsigned i = 0; i < folio_batch_count(fbatch); ++i) {
        folio* f = fbatch->folios[i];
        long nr_pages = folio_lru_pages(f);
        pgscanned += nr_pages;
        // Isolated by someone else, who puts it on the right list.
        if (!folio_test_clear_flag(f, PG_lru))
            continue;
        if (!lv) {
            lv = folio_lruvec(f);
            spin_lock_irq(&lv->lru_lock);
        }
        if (folio_evictable(f) && folio_test_flag(f, PG_unevictable)) {
            lruvec_del_folio(lv, f);
            folio_clear_flag(f, PG_unevictable);
            lruvec_add_folio(lv, f);
            pgrescued += nr_pages;
        }
        folio_set_flag(f, PG_lru);
    }
    if (lv) {
        __count_vm_events(UNEVICTABLE_PGRESCUED, pgrescued);
        __count_vm_events(UNEVICTABLE_PGSCANNED, pgscanned);
        spin_unlock_irq(&lv->lru_lock);
    } else if (pgscanned) {
        count_vm_events(UNEVICTABLE_PGSCANNED, pgscanned);
    }
}

unsigned long zone_reclaimable_pages(zone* z)
{
    unsigned long nr = zone_page_state(z, NR_ZONE_INACTIVE_FILE) + zone_page_state(z, NR_ZONE_ACTIVE_FILE);
    return nr ? nr : zone_page_state(z, NR_FREE_PAGES);
}

void set_task_reclaim_state(task_struct* task, reclaim_state* rs)
{
    // Reclaim does not nest, and a record is only detached once.
    BUG_ON(rs && task->reclaim_state);
    BUG_ON(!rs && !task->reclaim_state);
    task->reclaim_state = rs;
}

void shrink_node(pglist_data* pgdat, scan_control* sc)
{
    if (lru_gen_enabled()) {
        lru_gen_shrink_node(pgdat, sc);
        return;
    }
    lruvec* target_lruvec = folio_lruvec(nullptr);
    bool reclaimable = false;
    for (;;) {
        sc->nr = {};
        unsigned long nr_reclaimed = sc->nr_reclaimed;
        prepare_scan_count(pgdat, sc);
        shrink_lruvec(target_lruvec, sc);
        shrink_slab(sc->gfp_mask, pgdat->id, sc->priority);
        flush_reclaim_state(sc);

        unsigned long nr_node_reclaimed = sc->nr_reclaimed - nr_reclaimed;
        if (nr_node_reclaimed)
            reclaimable = true;

        if (current_is_kswapd()) {
            // Everything taken was already being written: the device is
            // the bottleneck, and waiting is all reclaim can do.
            if (sc->nr.writeback && sc->nr.writeback == sc->nr.taken)
                set_bit(PGDAT_WRITEBACK, &pgdat->flags);
            // The flushers are not keeping up with the dirty file folios at
            // the list tails: let this thread write them itself.
            if (sc->nr.unqueued_dirty == sc->nr.file_taken)
                set_bit(PGDAT_DIRTY, &pgdat->flags);
            // Folios marked for reclaim came round again still under
            // writeback: pause for the writes to finish.
            if (sc->nr.immediate)
                reclaim_throttle(pgdat, VMSCAN_THROTTLE_WRITEBACK);
            if (sc->nr.dirty && sc->nr.dirty == sc->nr.congested)
                set_bit(LRUVEC_NODE_CONGESTED, &target_lruvec->flags);
        }
        if (!current_is_kswapd() && current_may_throttle() && test_bit(LRUVEC_NODE_CONGESTED, &target_lruvec->flags))
            reclaim_throttle(pgdat, VMSCAN_THROTTLE_CONGESTED);

        if (!should_continue_reclaim(pgdat, nr_node_reclaimed, sc))
            break;
    }
    // Progress: the node is not hopeless for the reclaim thread.
    if (reclaimable)
        pgdat->kswapd_failures = 0;
}

EXPORT_SYMBOL(check_move_unevictable_folios);

}  // namespace orvek
