// Direct reclaim, in the allocating task, and the throttling of reclaimers.
//
// An allocation that found no free page above its watermark reclaims
// synchronously: a priority loop over the zones it may use, 32 pages wanted,
// from priority 12 down to 0. Before that, while the normal zone's free
// pages are below half its min reserve, the task waits for kswapd to
// restore them, so that many reclaimers do not drain the emergency reserve
// between them; a task that cannot enter file systems waits at most a
// second, since kswapd may need what it holds.
//
// Reclaimers that cannot progress wait a short, reason-dependent time on
// one of the node's throttle queues; writeback completions, passes that
// free memory and a shorter isolated list wake them early.
#include <orvek/bug.h>
#include <orvek/compaction.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/reclaim.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/mm.h>
#include <orvek/signal.h>
#include <orvek/swap.h>
#include <orvek/timer.h>
#include <orvek/vmstat.h>
#include <orvek/wait.h>
#include <orvek/writeback.h>

#include "internal.h"
#include "vmscan_internal.h"

namespace orvek {

namespace {

// Congestion or no progress waits are pointless on a node about to run out
// for good, or when too few folios wait for writeback to be worth the wait.
bool skip_throttle_noprogress(pglist_data* pgdat)
{
    if (pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES)
        return true;
    unsigned long reclaimable = 0;
    unsigned long write_pending = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        zone* z = &pgdat->zones[i];
        if (!managed_zone(z))
            continue;
        reclaimable += zone_reclaimable_pages(z);
        write_pending += zone_page_state(z, NR_ZONE_WRITE_PENDING);
    }
    return 2 * write_pending <= reclaimable;
}

// Whether a costly allocation had better compact than go on reclaiming:
// the zone already has the pages, or compaction can make the block and
// there is room above the high watermark for it to work in.
bool compaction_ready(zone* z, scan_control* sc)
{
    if (zone_watermark_ok(z, unsigned(sc->order), min_wmark_pages(z), sc->reclaim_idx, 0))
        return true;
    if (!compaction_suitable(z, sc->order, sc->reclaim_idx))
        return false;
    unsigned long watermark = high_wmark_pages(z) + (2ul << sc->order);
    return zone_watermark_ok_safe(z, 0, watermark, sc->reclaim_idx);
}

void consider_reclaim_throttle(pglist_data* pgdat, scan_control* sc)
{
    // Freeing an eighth of what was scanned is progress: the throttled
    // may go.
    if (sc->nr_reclaimed > (sc->nr_scanned >> 3)) {
        waitqueue_head* wqh = &pgdat->reclaim_wait[VMSCAN_THROTTLE_NOPROGRESS];
        if (waitqueue_active(wqh))
            wake_up(wqh);
        return;
    }
    if (current_is_kswapd())
        return;
    if (sc->priority == 1 && !sc->nr_reclaimed)
        reclaim_throttle(pgdat, VMSCAN_THROTTLE_NOPROGRESS);
}

void shrink_zones(zonelist* zl, scan_control* sc)
{
    gfp_t orig_mask = sc->gfp_mask;
    // Buffer heads pin lowmem: let reclaim take folios of every zone.
    if (buffer_heads_over_limit) {
        sc->gfp_mask |= __GFP_HIGHMEM;
        sc->reclaim_idx = s8(gfp_zone(sc->gfp_mask));
    }
    pglist_data* first_pgdat = nullptr;
    pglist_data* last_pgdat = nullptr;
    zone* z;
    for_each_zone_zonelist(zref, z, zl, sc->reclaim_idx) {
        if (sc->order > int(PAGE_ALLOC_COSTLY_ORDER) && (sc->gfp_mask & __GFP_IO) && compaction_ready(z, sc)) {
            sc->compaction_ready = 1;
            continue;
        }
        if (z->node == last_pgdat)
            continue;
        if (!first_pgdat)
            first_pgdat = z->node;
        last_pgdat = z->node;
        shrink_node(z->node, sc);
    }
    if (first_pgdat)
        consider_reclaim_throttle(first_pgdat, sc);
    sc->gfp_mask = orig_mask;
}

unsigned long do_try_to_free_pages(zonelist* zl, scan_control* sc)
{
    int initial_priority = sc->priority;
    for (;;) {
        count_vm_event(vm_event_item(int(ALLOCSTALL_NORMAL) + sc->reclaim_idx));
        do {
            sc->nr_scanned = 0;
            shrink_zones(zl, sc);
            if (sc->nr_reclaimed >= sc->nr_to_reclaim)
                break;
            if (sc->compaction_ready)
                break;
            // Struggling: write dirty folios even in laptop mode.
            if (sc->priority < DEF_PRIORITY - 2)
                sc->may_writepage = 1;
        } while (--sc->priority >= 0);

        if (!lru_gen_enabled())
            snapshot_refaults(&contig_page_data);
        if (sc->nr_reclaimed)
            return sc->nr_reclaimed;
        // The allocator compacts instead: not an out-of-memory case.
        if (sc->compaction_ready)
            return 1;
        // Nothing freed while active lists were left alone: once more,
        // ageing them.
        if (!sc->skipped_deactivate)
            return 0;
        sc->priority = s8(initial_priority);
        sc->force_deactivate = 1;
        sc->skipped_deactivate = 0;
    }
}

// True when the task should give up because it was killed while held back.
bool throttle_direct_reclaim(gfp_t gfp_mask, zonelist* zl)
{
    // Kernel threads may be what frees the reserve (kswapd among them); a
    // killed task exits quickly and frees memory.
    if (current->flags & PF_KTHREAD)
        return false;
    if (fatal_signal_pending(current))
        return false;

    pglist_data* pgdat = nullptr;
    zone* z;
    for_each_zone_zonelist(zref, z, zl, gfp_zone(gfp_mask)) {
        // One node: any node mask the allocation got allows it.
        if (zone_idx(z) > ZONE_NORMAL)
            continue;
        pgdat = z->node;
        break;
    }
    if (!pgdat || allow_direct_reclaim(pgdat))
        return false;

    count_vm_event(PGSCAN_DIRECT_THROTTLE);
    // Without file-system access the task may hold what kswapd needs to
    // make progress: wait a bounded time only.
    if (!(gfp_mask & __GFP_FS))
        wait_event_interruptible_timeout(pgdat->pfmemalloc_wait, allow_direct_reclaim(pgdat), HZ);
    else
        wait_event_killable(pgdat->pfmemalloc_wait, allow_direct_reclaim(pgdat));
    return fatal_signal_pending(current);
}

}  // namespace

bool allow_direct_reclaim(pglist_data* pgdat)
{
    if (pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES)
        return true;
    unsigned long pfmemalloc_reserve = 0;
    unsigned long free_pages = 0;
    for (int i = 0; i <= ZONE_NORMAL; i++) {
        zone* z = &pgdat->zones[i];
        if (!managed_zone(z) || !zone_reclaimable_pages(z))
            continue;
        pfmemalloc_reserve += min_wmark_pages(z);
        free_pages += zone_page_state(z, NR_FREE_PAGES);
    }
    if (!pfmemalloc_reserve)
        return true;
    bool wmark_ok = free_pages > pfmemalloc_reserve / 2;
    // Have kswapd restore the normal zone the throttled wait for.
    if (!wmark_ok && pgdat->kswapd && waitqueue_active(&pgdat->kswapd_wait)) {
        if (READ_ONCE(pgdat->kswapd_highest_zoneidx) > ZONE_NORMAL)
            WRITE_ONCE(pgdat->kswapd_highest_zoneidx, int(ZONE_NORMAL));
        wake_up_interruptible(&pgdat->kswapd_wait);
    }
    return wmark_ok;
}

void snapshot_refaults(pglist_data* pgdat)
{
    lruvec* lv = folio_lruvec(nullptr);
    lv->refaults[0] = node_page_state(pgdat, WORKINGSET_ACTIVATE_ANON);
    lv->refaults[1] = node_page_state(pgdat, WORKINGSET_ACTIVATE_FILE);
}

unsigned long try_to_free_pages(zonelist* zl, int order, gfp_t gfp, void* nodemask)
{
    scan_control sc = {};
    sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
    sc.gfp_mask = current_gfp_context(gfp);
    sc.reclaim_idx = s8(gfp_zone(gfp));
    sc.order = s8(order);
    sc.nodemask = nodemask;
    sc.priority = DEF_PRIORITY;
    sc.may_writepage = !laptop_mode;
    sc.may_unmap = 1;
    sc.may_swap = 1;
    // Killed while held back: report progress, so that the allocator does
    // not kill another task for one that is exiting.
    if (throttle_direct_reclaim(sc.gfp_mask, zl))
        return 1;
    set_task_reclaim_state(current, &sc.reclaim_state);
    unsigned long nr_reclaimed = do_try_to_free_pages(zl, &sc);
    set_task_reclaim_state(current, nullptr);
    return nr_reclaimed;
}

void reclaim_throttle(pglist_data* pgdat, int reason)
{
    // Kernel threads and user workers may be what others wait for.
    if (!current_is_kswapd() && (current->flags & (PF_USER_WORKER | PF_KTHREAD))) {
        cond_resched();
        return;
    }
    long timeout;
    switch (reason) {
    case VMSCAN_THROTTLE_WRITEBACK:
        timeout = HZ / 10;
        if (atomic_inc_return(&pgdat->nr_writeback_throttled) == 1)
            WRITE_ONCE(pgdat->nr_reclaim_start, node_page_state(pgdat, NR_THROTTLED_WRITTEN));
        break;
    case VMSCAN_THROTTLE_CONGESTED:
    case VMSCAN_THROTTLE_NOPROGRESS:
        if (skip_throttle_noprogress(pgdat)) {
            cond_resched();
            return;
        }
        timeout = 1;
        break;
    case VMSCAN_THROTTLE_ISOLATED:
        timeout = HZ / 50;
        break;
    default:
        BUG();
    }
    waitqueue_head* wqh = &pgdat->reclaim_wait[reason];
    wait_entry wait;
    init_wait_entry(&wait, 0);
    prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
    schedule_timeout(timeout);
    finish_wait(wqh, &wait);
    if (reason == VMSCAN_THROTTLE_WRITEBACK)
        atomic_dec(&pgdat->nr_writeback_throttled);
}

void wake_throttle_isolated(pglist_data* pgdat)
{
    waitqueue_head* wqh = &pgdat->reclaim_wait[VMSCAN_THROTTLE_ISOLATED];
    if (waitqueue_active(wqh))
        wake_up(wqh);
}

void __acct_reclaim_writeback(pglist_data* pgdat, folio* f, int nr_throttled)
{
    mod_node_page_state(pgdat, NR_THROTTLED_WRITTEN, folio_nr_pages(f));
    unsigned long nr_written = node_page_state(pgdat, NR_THROTTLED_WRITTEN);
    // Each throttled task waits for a cluster's worth of written pages.
    if (nr_written > READ_ONCE(pgdat->nr_reclaim_start) + SWAP_CLUSTER_MAX * unsigned(nr_throttled))
        wake_up(&pgdat->reclaim_wait[VMSCAN_THROTTLE_WRITEBACK]);
}

}  // namespace orvek
