// kswapd, the node's background reclaimer.
//
// The allocator wakes it when a zone falls below its low watermark. It then
// reclaims until some zone up to the requested one meets its high watermark
// (plus boost) at the requested order, and sleeps again: first for 100 ms,
// so that a node that drops below its marks again at once is seen, then
// until woken. It also works off the watermark boosts the allocator adds
// after fragmenting fallbacks; that boosted reclaim is light (no writing, no
// swapping, never below priority 10) and gives up as soon as it stalls.
//
// A node where 16 runs in a row freed nothing is hopeless: kswapd then
// counts itself balanced and wake-ups only wake compaction, leaving the node
// to direct reclaim and the OOM killer, until some reclaim pass frees
// something again. Such a node runs no balancing, whose end is what lowers a
// boost, so a wake-up drops the boosts of a hopeless node itself.
#include <orvek/bug.h>
#include <orvek/compaction.h>
#include <orvek/err.h>
#include <orvek/init.h>
#include <orvek/kthread.h>
#include <orvek/math.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/printk.h>
#include <orvek/reclaim.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/start.h>
#include <orvek/swap.h>
#include <orvek/timer.h>
#include <orvek/vmstat.h>
#include <orvek/wait.h>
#include <orvek/writeback.h>

#include "internal.h"
#include "vmscan_internal.h"

namespace orvek {

namespace {

// The boost of any managed zone up to highest_zoneidx asks for work even on
// a balanced node.
bool pgdat_watermark_boosted(pglist_data* pgdat, int highest_zoneidx)
{
    for (int i = highest_zoneidx; i >= 0; i--) {
        zone* z = &pgdat->zones[i];
        if (managed_zone(z) && z->watermark_boost)
            return true;
    }
    return false;
}

void clear_pgdat_congested(pglist_data* pgdat)
{
    clear_bit(LRUVEC_NODE_CONGESTED, &folio_lruvec(nullptr)->flags);
    clear_bit(PGDAT_DIRTY, &pgdat->flags);
    clear_bit(PGDAT_WRITEBACK, &pgdat->flags);
}

void set_reclaim_active(pglist_data* pgdat, int highest_zoneidx, bool on)
{
    for (int i = 0; i <= highest_zoneidx; i++) {
        zone* z = &pgdat->zones[i];
        if (!managed_zone(z))
            continue;
        if (on)
            set_bit(ZONE_RECLAIM_ACTIVE, &z->flags);
        else
            clear_bit(ZONE_RECLAIM_ACTIVE, &z->flags);
    }
}

// Lowers the zone's boost by at most `by`. The allocator raises the boost
// under the zone lock, possibly in interrupt context.
void lower_watermark_boost(zone* z, unsigned long by)
{
    spin_irqsave_guard guard(&z->lock);
    z->watermark_boost -= min(z->watermark_boost, by);
}

// A boost is a short nudge to background reclaim. On a hopeless node no
// reclaim will work it off, and the boosted marks would hold that memory
// away from every normal allocation until the node recovers, turning a
// wait for an OOM victim into a failed allocation: the boosts of the zones
// up to highest_zoneidx are dropped instead.
void drop_hopeless_boosts(pglist_data* pgdat, int highest_zoneidx)
{
    for (int i = 0; i <= highest_zoneidx; i++) {
        zone* z = &pgdat->zones[i];
        if (managed_zone(z) && z->watermark_boost)
            lower_watermark_boost(z, z->watermark_boost);
    }
}

// The pending request's zone, or prev when none is pending.
int kswapd_highest_zoneidx(pglist_data* pgdat, int prev)
{
    int curr = READ_ONCE(pgdat->kswapd_highest_zoneidx);
    return curr == MAX_NR_ZONES ? prev : curr;
}

// One shrink of the node aimed at the high watermarks; true when the pass
// scanned or freed as much as it aimed for, so the priority can stay.
bool kswapd_shrink_node(pglist_data* pgdat, scan_control* sc)
{
    sc->nr_to_reclaim = 0;
    for (int i = 0; i <= sc->reclaim_idx; i++) {
        zone* z = &pgdat->zones[i];
        if (!managed_zone(z))
            continue;
        sc->nr_to_reclaim += max(high_wmark_pages(z), SWAP_CLUSTER_MAX);
    }
    unsigned long nr_reclaimed = sc->nr_reclaimed;
    shrink_node(pgdat, sc);
    // Enough for compaction to build the block: reclaim for order 0 from
    // here on, and leave the rest to kcompactd.
    if (sc->order && sc->nr_reclaimed >= (2ul << sc->order))
        sc->order = 0;
    return max(sc->nr_scanned, sc->nr_reclaimed - nr_reclaimed) >= sc->nr_to_reclaim;
}

// One balancing run; the order it finished at (0 once it fell back).
int balance_pgdat(pglist_data* pgdat, int order, int highest_zoneidx)
{
    scan_control sc = {};
    sc.gfp_mask = GFP_KERNEL;
    sc.order = s8(order);
    sc.may_unmap = 1;
    set_task_reclaim_state(current, &sc.reclaim_state);
    count_vm_event(PAGEOUTRUN);

    unsigned long zone_boosts[MAX_NR_ZONES] = {};
    unsigned long nr_boost_reclaim = 0;
    for (int i = 0; i <= highest_zoneidx; i++) {
        zone* z = &pgdat->zones[i];
        if (!managed_zone(z))
            continue;
        nr_boost_reclaim += z->watermark_boost;
        zone_boosts[i] = z->watermark_boost;
    }
    bool boosted = nr_boost_reclaim != 0;

restart:
    set_reclaim_active(pgdat, highest_zoneidx, true);
    sc.priority = DEF_PRIORITY;
    do {
        unsigned long nr_reclaimed = sc.nr_reclaimed;
        bool raise_priority = true;
        sc.reclaim_idx = s8(highest_zoneidx);
        // Buffer heads pin lowmem: let reclaim take folios of every zone.
        if (buffer_heads_over_limit) {
            for (int i = MAX_NR_ZONES - 1; i >= 0; i--) {
                if (managed_zone(&pgdat->zones[i])) {
                    sc.reclaim_idx = s8(i);
                    break;
                }
            }
        }
        bool balanced = pgdat_balanced(pgdat, sc.order, highest_zoneidx);
        // A real shortage outranks the boost: reclaim normally for it.
        if (!balanced && nr_boost_reclaim) {
            nr_boost_reclaim = 0;
            goto restart;
        }
        if (!nr_boost_reclaim && balanced)
            goto out;
        // Boosted reclaim stays light.
        if (nr_boost_reclaim && sc.priority == DEF_PRIORITY - 2)
            raise_priority = false;
        sc.may_writepage = !laptop_mode && !nr_boost_reclaim;
        sc.may_swap = !nr_boost_reclaim;
        if (lru_gen_enabled())
            lru_gen_age_node(pgdat, &sc);
        // Struggling: write dirty folios even in laptop mode.
        if (sc.priority < DEF_PRIORITY - 2)
            sc.may_writepage = 1;

        sc.nr_scanned = 0;
        if (kswapd_shrink_node(pgdat, &sc))
            raise_priority = false;

        // Direct reclaimers held back may go as soon as the reserve is
        // back, without waiting for the whole run.
        if (waitqueue_active(&pgdat->pfmemalloc_wait) && allow_direct_reclaim(pgdat))
            wake_up_all(&pgdat->pfmemalloc_wait);
        if (kthread_should_stop())
            break;

        nr_reclaimed = sc.nr_reclaimed - nr_reclaimed;
        nr_boost_reclaim -= min(nr_boost_reclaim, nr_reclaimed);
        // Boosted reclaim cannot write; stalled, it would only spin.
        if (nr_boost_reclaim && !nr_reclaimed)
            break;
        if (raise_priority || !nr_reclaimed)
            sc.priority--;
    } while (sc.priority >= 1);

    if (!sc.nr_reclaimed)
        pgdat->kswapd_failures++;

out:
    set_reclaim_active(pgdat, highest_zoneidx, false);
    if (boosted) {
        for (int i = 0; i <= highest_zoneidx; i++) {
            if (zone_boosts[i])
                lower_watermark_boost(&pgdat->zones[i], zone_boosts[i]);
        }
        // The boost followed fragmentation: have kcompactd defragment.
        wakeup_kcompactd(pgdat, int(pageblock_order), highest_zoneidx);
    }
    if (!lru_gen_enabled())
        snapshot_refaults(pgdat);
    set_task_reclaim_state(current, nullptr);
    return sc.order;
}

void kswapd_try_to_sleep(pglist_data* pgdat, int alloc_order, int reclaim_order, int highest_zoneidx)
{
    if (kthread_should_stop())
        return;
    long remaining = 0;
    wait_entry wait;
    init_wait_entry(&wait, 0);
    prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);

    if (prepare_kswapd_sleep(pgdat, reclaim_order, highest_zoneidx)) {
        // About to sleep: compaction gets a clean start and the order
        // that was asked for.
        reset_isolation_suitable(pgdat);
        wakeup_kcompactd(pgdat, alloc_order, highest_zoneidx);
        remaining = schedule_timeout(HZ / 10);
        // Woken early: keep the newer request and the order just reached.
        if (remaining) {
            WRITE_ONCE(pgdat->kswapd_highest_zoneidx, kswapd_highest_zoneidx(pgdat, highest_zoneidx));
            if (READ_ONCE(pgdat->kswapd_order) < reclaim_order)
                WRITE_ONCE(pgdat->kswapd_order, reclaim_order);
        }
        finish_wait(&pgdat->kswapd_wait, &wait);
        init_wait_entry(&wait, 0);
        prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
    }

    if (!remaining && prepare_kswapd_sleep(pgdat, reclaim_order, highest_zoneidx)) {
        if (!kthread_should_stop())
            schedule();
    } else if (remaining) {
        count_vm_event(KSWAPD_LOW_WMARK_HIT_QUICKLY);
    } else {
        count_vm_event(KSWAPD_HIGH_WMARK_HIT_QUICKLY);
    }
    finish_wait(&pgdat->kswapd_wait, &wait);
}

int kswapd(void* p)
{
    auto* pgdat = static_cast<pglist_data*>(p);
    int highest_zoneidx = MAX_NR_ZONES - 1;
    current->flags |= PF_MEMALLOC | PF_KSWAPD;
    WRITE_ONCE(pgdat->kswapd_order, 0);
    WRITE_ONCE(pgdat->kswapd_highest_zoneidx, int(MAX_NR_ZONES));
    atomic_set(&pgdat->nr_writeback_throttled, 0);
    for (;;) {
        int alloc_order = READ_ONCE(pgdat->kswapd_order);
        int reclaim_order = alloc_order;
        highest_zoneidx = kswapd_highest_zoneidx(pgdat, highest_zoneidx);
        for (;;) {
            kswapd_try_to_sleep(pgdat, alloc_order, reclaim_order, highest_zoneidx);
            alloc_order = READ_ONCE(pgdat->kswapd_order);
            highest_zoneidx = kswapd_highest_zoneidx(pgdat, highest_zoneidx);
            WRITE_ONCE(pgdat->kswapd_order, 0);
            WRITE_ONCE(pgdat->kswapd_highest_zoneidx, int(MAX_NR_ZONES));
            if (kthread_should_stop()) {
                current->flags &= ~(PF_MEMALLOC | PF_KSWAPD);
                return 0;
            }
            reclaim_order = balance_pgdat(pgdat, alloc_order, highest_zoneidx);
            // Fell back to order 0: sleep judging what was reached, while
            // kcompactd is asked for what was wanted.
            if (reclaim_order >= alloc_order)
                break;
        }
    }
}

}  // namespace

bool pgdat_balanced(pglist_data* pgdat, int order, int highest_zoneidx)
{
    bool any_managed = false;
    for (int i = 0; i <= highest_zoneidx; i++) {
        zone* z = &pgdat->zones[i];
        if (!managed_zone(z))
            continue;
        any_managed = true;
        if (zone_watermark_ok_safe(z, unsigned(order), high_wmark_pages(z), highest_zoneidx))
            return true;
    }
    // A node without memory in the range cannot be helped by reclaim.
    return !any_managed;
}

bool prepare_kswapd_sleep(pglist_data* pgdat, int order, int highest_zoneidx)
{
    // Throttled reclaimers woken too early only wake kswapd again and are
    // held back once more.
    if (waitqueue_active(&pgdat->pfmemalloc_wait))
        wake_up_all(&pgdat->pfmemalloc_wait);
    if (pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES)
        return true;
    if (pgdat_balanced(pgdat, order, highest_zoneidx)) {
        clear_pgdat_congested(pgdat);
        return true;
    }
    return false;
}

void wakeup_kswapd(zone* z, gfp_t gfp, int order, int highest_zoneidx)
{
    if (!managed_zone(z))
        return;
    pglist_data* pgdat = z->node;
    int curr_idx = READ_ONCE(pgdat->kswapd_highest_zoneidx);
    if (curr_idx == MAX_NR_ZONES || curr_idx < highest_zoneidx)
        WRITE_ONCE(pgdat->kswapd_highest_zoneidx, highest_zoneidx);
    if (READ_ONCE(pgdat->kswapd_order) < order)
        WRITE_ONCE(pgdat->kswapd_order, order);
    // Not started, or awake already.
    if (!pgdat->kswapd || !waitqueue_active(&pgdat->kswapd_wait))
        return;
    bool hopeless = pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES;
    if (hopeless)
        drop_hopeless_boosts(pgdat, highest_zoneidx);
    if (hopeless ||
        (pgdat_balanced(pgdat, order, highest_zoneidx) && !pgdat_watermark_boosted(pgdat, highest_zoneidx))) {
        // There is free memory, maybe not in blocks of the order: a caller
        // that cannot compact itself has kcompactd do it.
        if (!(gfp & __GFP_DIRECT_RECLAIM))
            wakeup_kcompactd(pgdat, order, highest_zoneidx);
        return;
    }
    wake_up_interruptible(&pgdat->kswapd_wait);
}

void kswapd_run(int nid)
{
    pglist_data* pgdat = &contig_page_data;
    if (pgdat->kswapd)
        return;
    task_struct* t = kthread_create_on_node(kswapd, pgdat, nid, "kswapd%d", nid);
    if (IS_ERR(t)) {
        // Without it at boot the system cannot reclaim in the background.
        BUG_ON(system_state < SYSTEM_RUNNING);
        pr_err("vmscan: Failed to start kswapd on node %d\n", nid);
        pgdat->kswapd = nullptr;
        return;
    }
    pgdat->kswapd = t;
    wake_up_process(t);
}

void kswapd_stop(int)
{
    pglist_data* pgdat = &contig_page_data;
    if (pgdat->kswapd) {
        kthread_stop(pgdat->kswapd);
        pgdat->kswapd = nullptr;
    }
}

}  // namespace orvek
