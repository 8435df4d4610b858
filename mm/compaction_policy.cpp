// When compaction runs and for whom: direct compaction by an allocation
// that failed, the exponential deferral of an order that keeps failing,
// the per-node thread kcompactd (woken by reclaim, and compacting on its
// own every 500 ms while the node is fragmented), and the "vm_compaction"
// sysctls.
#include <orvek/compaction.h>
#include <orvek/cpuhotplug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/kthread.h>
#include <orvek/migrate.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/printk.h>
#include <orvek/reclaim.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/signal.h>
#include <orvek/swap.h>
#include <orvek/sysctl.h>
#include <orvek/vmstat.h>
#include <orvek/wait.h>

#include "compaction_internal.h"
#include "internal.h"

namespace orvek {

int sysctl_compact_memory;
int sysctl_compaction_proactiveness = 20;
int sysctl_extfrag_threshold = 500;
int sysctl_compact_unevictable_allowed = 1;

kcompactd_node kcompactd_nodes[1];

namespace {

// The sleep between proactive rounds, and after a round that made no
// progress, in jiffies.
constexpr long HPAGE_FRAG_CHECK_INTERVAL_MSEC = 500;
constexpr long KCOMPACTD_DEFAULT_TIMEOUT = HPAGE_FRAG_CHECK_INTERVAL_MSEC * HZ / 1000;
constexpr unsigned COMPACT_MAX_DEFER_SHIFT_CAP = COMPACT_MAX_DEFER_SHIFT;

int zero = 0, one = 1, one_hundred = 100, one_thousand = 1000;

kcompactd_node* node_state(pglist_data*) { return &kcompactd_nodes[0]; }

// The allocation flag that ignores the CMA exclusion; with the zone's own
// free count and no reserves beyond it.
constexpr unsigned ALLOC_CMA_FLAG = 0x80;

// The watermark a run needs to meet before it starts: room for the pages
// it isolates at once, above the mark the allocation itself has to meet.
bool __compaction_suitable(zone* z, int order, int highest_zoneidx, unsigned long wmark_target)
{
    unsigned long watermark = order > int(PAGE_ALLOC_COSTLY_ORDER) ? low_wmark_pages(z) : min_wmark_pages(z);
    watermark += 2ul << order;
    return __zone_watermark_ok(z, 0, watermark, highest_zoneidx, ALLOC_CMA_FLAG, long(wmark_target));
}

// The kswapd of the node is not built yet; it never runs.
bool kswapd_is_running(pglist_data*) { return false; }

void count_daemon_scans(const compaction_run* cc)
{
    count_vm_events(KCOMPACTD_MIGRATE_SCANNED, long(cc->total_migrate_scanned));
    count_vm_events(KCOMPACTD_FREE_SCANNED, long(cc->total_free_scanned));
}

}  // namespace

// ---- Suitability ----

bool compaction_suitable(zone* z, int order, int highest_zoneidx)
{
    if (!__compaction_suitable(z, order, highest_zoneidx, zone_page_state(z, NR_FREE_PAGES)))
        return false;
    // For costly orders a low fragmentation index means the memory is
    // merely short: reclaim, not compaction, is what helps.
    if (order > int(PAGE_ALLOC_COSTLY_ORDER)) {
        int fragindex = fragmentation_index(z, unsigned(order));
        if (fragindex >= 0 && fragindex <= sysctl_extfrag_threshold)
            return false;
    }
    return true;
}

bool compaction_zonelist_suitable(void* acp, int order, int alloc_flags)
{
    auto* ac = static_cast<alloc_context*>(acp);
    zone* z;
    for_each_zone_zonelist(zref, z, ac->zonelist_, ac->highest_zoneidx) {
        unsigned long available = zone_reclaimable_pages(z) / unsigned(order > 0 ? order : 1);
        available += zone_page_state(z, NR_FREE_PAGES);
        if (__compaction_suitable(z, order, ac->highest_zoneidx, available))
            return true;
    }
    (void)alloc_flags;
    return false;
}

// ---- Deferral ----

void defer_compaction(zone* z, int order)
{
    z->compact_considered = 0;
    z->compact_defer_shift++;
    if (order < z->compact_order_failed)
        z->compact_order_failed = order;
    if (z->compact_defer_shift > COMPACT_MAX_DEFER_SHIFT_CAP)
        z->compact_defer_shift = COMPACT_MAX_DEFER_SHIFT_CAP;
}

bool compaction_deferred(zone* z, int order)
{
    unsigned long defer_limit = 1ul << z->compact_defer_shift;
    if (order < z->compact_order_failed)
        return false;
    if (++z->compact_considered >= defer_limit) {
        z->compact_considered = unsigned(defer_limit);
        return false;
    }
    return true;
}

void compaction_defer_reset(zone* z, int order, bool alloc_success)
{
    if (alloc_success) {
        z->compact_considered = 0;
        z->compact_defer_shift = 0;
    }
    if (order >= z->compact_order_failed)
        z->compact_order_failed = order + 1;
}

bool compaction_restarting(zone* z, int order)
{
    if (order < z->compact_order_failed)
        return false;
    return z->compact_defer_shift == COMPACT_MAX_DEFER_SHIFT && z->compact_considered >= 1u << COMPACT_MAX_DEFER_SHIFT;
}

// ---- Direct compaction ----

bool compaction_capture(capture_control* capc, page* pg, unsigned order, int migratetype)
{
    if (!capc || capc->pg || capc->cc->zone_ != page_zone(pg) || int(order) != capc->cc->order)
        return false;
    // A movable block below a whole pageblock is left for movable requests:
    // taking it for another kind would mix kinds in the block.
    if (order < pageblock_order && migratetype == MIGRATE_MOVABLE && capc->cc->migratetype != MIGRATE_MOVABLE)
        return false;
    capc->pg = pg;
    return true;
}

namespace {

int compact_zone_order(zone* z, int order, gfp_t gfp, int prio, unsigned alloc_flags, int highest_zoneidx,
                       page** capture)
{
    compaction_run cc = {};
    cc.order = order;
    cc.search_order = s16(order);
    cc.gfp_mask = gfp;
    cc.zone_ = z;
    cc.mode = prio == COMPACT_PRIO_ASYNC ? MIGRATE_ASYNC : MIGRATE_SYNC_LIGHT;
    cc.alloc_flags = alloc_flags;
    cc.highest_zoneidx = highest_zoneidx;
    cc.direct_compaction = true;
    cc.whole_zone = prio == MIN_COMPACT_PRIORITY;
    cc.ignore_skip_hint = prio == MIN_COMPACT_PRIORITY;
    cc.ignore_block_suitable = prio == MIN_COMPACT_PRIORITY;
    capture_control capc = {&cc, nullptr};
    // The slot is visible to the freeing path only while the run lasts.
    WRITE_ONCE(current->capture_control, &capc);
    int ret = compact_zone(&cc, &capc);
    WRITE_ONCE(current->capture_control, nullptr);
    page* pg = READ_ONCE(capc.pg);
    *capture = pg;
    if (pg)
        ret = COMPACT_SUCCESS;
    return ret;
}

}  // namespace

int try_to_compact_pages(gfp_t gfp, unsigned int order, unsigned int alloc_flags, void* acp, int prio,
                         page** capture)
{
    auto* ac = static_cast<alloc_context*>(acp);
    *capture = nullptr;
    // Moving pages may need I/O; without it do nothing.
    if (!(gfp & __GFP_IO))
        return COMPACT_SKIPPED;
    int rc = COMPACT_SKIPPED;
    zone* z;
    for_each_zone_zonelist(zref, z, ac->zonelist_, ac->highest_zoneidx) {
        if (prio > MIN_COMPACT_PRIORITY && compaction_deferred(z, int(order))) {
            rc = max(int(COMPACT_DEFERRED), rc);
            continue;
        }
        int status = compact_zone_order(z, int(order), gfp, prio, alloc_flags, ac->highest_zoneidx, capture);
        rc = max(status, rc);
        if (status == COMPACT_SUCCESS) {
            // The page is not allocated yet: the allocator resets the
            // deferral fully once it is.
            compaction_defer_reset(z, int(order), false);
            break;
        }
        if (prio != COMPACT_PRIO_ASYNC && (status == COMPACT_COMPLETE || status == COMPACT_PARTIAL_SKIPPED))
            defer_compaction(z, int(order));
        if ((prio == COMPACT_PRIO_ASYNC && test_tsk_need_resched(current)) || fatal_signal_pending(current))
            break;
    }
    return rc;
}

// ---- Fragmentation score ----

unsigned int fragmentation_score_zone(zone* z) { return extfrag_for_order(z, COMPACTION_HPAGE_ORDER); }

unsigned int fragmentation_score_zone_weighted(zone* z)
{
    unsigned long score = z->present_pages * fragmentation_score_zone(z);
    return unsigned(score / (z->zone_pgdat->node_present_pages + 1));
}

unsigned int fragmentation_score_node(pglist_data* pgdat)
{
    unsigned int score = 0;
    for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
        zone* z = &pgdat->node_zones[zid];
        if (populated_zone(z))
            score += fragmentation_score_zone_weighted(z);
    }
    return score;
}

unsigned int fragmentation_score_wmark(bool low)
{
    unsigned int wmark_low = unsigned(max(100 - sysctl_compaction_proactiveness, 5));
    return low ? wmark_low : min(wmark_low + 10, 100u);
}

// ---- kcompactd ----

namespace {

bool should_proactive_compact_node(pglist_data* pgdat)
{
    if (!sysctl_compaction_proactiveness || kswapd_is_running(pgdat))
        return false;
    return fragmentation_score_node(pgdat) > fragmentation_score_wmark(false);
}

void proactive_compact_node(pglist_data* pgdat)
{
    for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
        zone* z = &pgdat->node_zones[zid];
        if (!populated_zone(z))
            continue;
        compaction_run cc = {};
        cc.order = -1;
        cc.mode = MIGRATE_SYNC_LIGHT;
        cc.ignore_skip_hint = true;
        cc.whole_zone = true;
        cc.gfp_mask = GFP_KERNEL;
        cc.proactive_compaction = true;
        cc.zone_ = z;
        compact_zone(&cc, nullptr);
        count_daemon_scans(&cc);
    }
}

bool kcompactd_work_requested(pglist_data* pgdat)
{
    kcompactd_node* kn = node_state(pgdat);
    return kn->kcompactd_max_order > 0 || kthread_should_stop() || kn->proactive_compact_trigger;
}

bool kcompactd_node_suitable(pglist_data* pgdat)
{
    kcompactd_node* kn = node_state(pgdat);
    for (int zid = 0; zid <= kn->kcompactd_highest_zoneidx; zid++) {
        zone* z = &pgdat->node_zones[zid];
        if (!populated_zone(z))
            continue;
        if (zone_watermark_ok(z, unsigned(kn->kcompactd_max_order), min_wmark_pages(z),
                              kn->kcompactd_highest_zoneidx, 0))
            continue;
        if (compaction_suitable(z, kn->kcompactd_max_order, kn->kcompactd_highest_zoneidx))
            return true;
    }
    return false;
}

void kcompactd_do_work(pglist_data* pgdat)
{
    kcompactd_node* kn = node_state(pgdat);
    compaction_run cc = {};
    cc.order = kn->kcompactd_max_order;
    cc.search_order = s16(cc.order);
    cc.highest_zoneidx = kn->kcompactd_highest_zoneidx;
    cc.mode = MIGRATE_SYNC_LIGHT;
    cc.ignore_skip_hint = false;
    cc.gfp_mask = GFP_KERNEL;
    count_vm_event(KCOMPACTD_WAKE);
    for (int zid = 0; zid <= cc.highest_zoneidx; zid++) {
        zone* z = &pgdat->node_zones[zid];
        if (!populated_zone(z))
            continue;
        if (compaction_deferred(z, cc.order))
            continue;
        if (zone_watermark_ok(z, unsigned(cc.order), min_wmark_pages(z), zid, 0))
            continue;
        if (!compaction_suitable(z, cc.order, zid))
            continue;
        if (kthread_should_stop())
            return;
        cc.zone_ = z;
        int status = compact_zone(&cc, nullptr);
        if (status == COMPACT_SUCCESS) {
            compaction_defer_reset(z, cc.order, false);
        } else if (status == COMPACT_PARTIAL_SKIPPED || status == COMPACT_COMPLETE) {
            // Pages freed by the run may wait in per-CPU lists; give them
            // back before judging the next request.
            drain_all_pages(z);
            defer_compaction(z, cc.order);
        }
        count_daemon_scans(&cc);
    }
    // Requests that came in meanwhile for more stay for the next round.
    if (kn->kcompactd_max_order <= cc.order)
        kn->kcompactd_max_order = 0;
    if (kn->kcompactd_highest_zoneidx >= cc.highest_zoneidx)
        kn->kcompactd_highest_zoneidx = pgdat->nr_zones - 1;
}

int kcompactd(void* p)
{
    auto* pgdat = static_cast<pglist_data*>(p);
    kcompactd_node* kn = node_state(pgdat);
    long default_timeout = KCOMPACTD_DEFAULT_TIMEOUT;
    long timeout = default_timeout;
    current->flags |= PF_KCOMPACTD;
    kn->kcompactd_max_order = 0;
    kn->kcompactd_highest_zoneidx = pgdat->nr_zones - 1;
    while (!kthread_should_stop()) {
        long wait = sysctl_compaction_proactiveness ? timeout : MAX_SCHEDULE_TIMEOUT;
        long left = wait_event_interruptible_timeout(kn->kcompactd_wait, kcompactd_work_requested(pgdat), wait);
        if (left && !kn->proactive_compact_trigger) {
            if (kthread_should_stop())
                break;
            kcompactd_do_work(pgdat);
            timeout = default_timeout;
            continue;
        }
        timeout = default_timeout;
        if (should_proactive_compact_node(pgdat)) {
            unsigned int prev_score = fragmentation_score_node(pgdat);
            proactive_compact_node(pgdat);
            unsigned int score = fragmentation_score_node(pgdat);
            // No progress: look again much later.
            if (score >= prev_score)
                timeout = default_timeout << COMPACT_MAX_DEFER_SHIFT;
        }
        kn->proactive_compact_trigger = false;
    }
    current->flags &= ~PF_KCOMPACTD;
    return 0;
}

}  // namespace

void wakeup_kcompactd(pglist_data* pgdat, int order, int highest_zoneidx)
{
    if (!order)
        return;
    kcompactd_node* kn = node_state(pgdat);
    if (!kn->kcompactd_task)
        return;  // not started: its wait queue is not set up yet
    if (kn->kcompactd_max_order < order)
        kn->kcompactd_max_order = order;
    if (kn->kcompactd_highest_zoneidx > highest_zoneidx)
        kn->kcompactd_highest_zoneidx = highest_zoneidx;
    if (!waitqueue_active(&kn->kcompactd_wait))
        return;
    if (!kcompactd_node_suitable(pgdat))
        return;
    wake_up_interruptible(&kn->kcompactd_wait);
}

int kcompactd_run(int nid)
{
    pglist_data* pgdat = &contig_page_data;
    kcompactd_node* kn = node_state(pgdat);
    if (kn->kcompactd_task)
        return 0;
    task_struct* t = kthread_create_on_node(kcompactd, pgdat, nid, "kcompactd%d", nid);
    if (IS_ERR(t)) {
        pr_err("Failed to start kcompactd on node %d\n", nid);
        kn->kcompactd_task = nullptr;
        return int(PTR_ERR(t));
    }
    kn->kcompactd_task = t;
    wake_up_process(t);
    return 0;
}

void kcompactd_stop(int)
{
    kcompactd_node* kn = node_state(&contig_page_data);
    if (kn->kcompactd_task) {
        kthread_stop(kn->kcompactd_task);
        kn->kcompactd_task = nullptr;
    }
}

int kcompactd_cpu_online(unsigned int) { return 0; }

// ---- Sysctls ----

int sysctl_compaction_handler(ctl_table* table, int write, void* buffer, size_t* length, loff_t* ppos)
{
    int ret = proc_dointvec(table, write, buffer, length, ppos);
    if (ret)
        return ret;
    if (sysctl_compact_memory != 1)
        return -EINVAL;
    if (write) {
        lru_add_drain_all();
        pglist_data* pgdat = &contig_page_data;
        for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
            zone* z = &pgdat->node_zones[zid];
            if (!populated_zone(z))
                continue;
            compaction_run cc = {};
            cc.order = -1;
            cc.zone_ = z;
            cc.mode = MIGRATE_SYNC;
            cc.ignore_skip_hint = true;
            cc.whole_zone = true;
            cc.gfp_mask = GFP_KERNEL;
            compact_zone(&cc, nullptr);
            cond_resched();
        }
    }
    return 0;
}

int compaction_proactiveness_sysctl_handler(ctl_table* table, int write, void* buffer, size_t* length,
                                            loff_t* ppos)
{
    int rc = proc_dointvec_minmax(table, write, buffer, length, ppos);
    if (rc)
        return rc;
    if (write && sysctl_compaction_proactiveness) {
        kcompactd_node* kn = node_state(&contig_page_data);
        if (!kn->proactive_compact_trigger) {
            kn->proactive_compact_trigger = true;
            wake_up_interruptible(&kn->kcompactd_wait);
        }
    }
    return 0;
}

// A plain range-checked integer here: no real-time kernel variant exists.
int proc_dointvec_minmax_warn_RT_change(ctl_table* table, int write, void* buffer, size_t* length, loff_t* ppos)
{
    return proc_dointvec_minmax(table, write, buffer, length, ppos);
}

namespace {

ctl_table vm_compaction[] = {
    {"compact_memory", &sysctl_compact_memory, sizeof(int), 0200, sysctl_compaction_handler, nullptr, nullptr},
    {"compaction_proactiveness", &sysctl_compaction_proactiveness, sizeof(int), 0644,
     compaction_proactiveness_sysctl_handler, &zero, &one_hundred},
    {"extfrag_threshold", &sysctl_extfrag_threshold, sizeof(int), 0644, proc_dointvec_minmax, &zero,
     &one_thousand},
    {"compact_unevictable_allowed", &sysctl_compact_unevictable_allowed, sizeof(int), 0644,
     proc_dointvec_minmax_warn_RT_change, &zero, &one},
};

}  // namespace

int kcompactd_init()
{
    init_waitqueue_head(&kcompactd_nodes[0].kcompactd_wait);
    int ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "mm/compaction:online",
                                        [](unsigned int cpu) { return kcompactd_cpu_online(cpu); }, nullptr);
    if (ret < 0) {
        pr_err("kcompactd: failed to register hotplug callbacks.\n");
        return ret;
    }
    kcompactd_run(0);
    register_sysctl_init("vm", vm_compaction, "vm_compaction");
    return 0;
}
subsys_initcall(kcompactd_init);

}  // namespace orvek
