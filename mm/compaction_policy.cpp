// When compaction runs and for whom: direct compaction by an allocation
// that failed, the exponential deferral of an order that keeps failing,
// the fragmentation score that drives kcompactd's proactive runs, the
// "vm_compaction" sysctls and the start-up that brings up kcompactd.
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

namespace {

constexpr unsigned COMPACT_MAX_DEFER_SHIFT_CAP = COMPACT_MAX_DEFER_SHIFT;

int zero = 0, one = 1, one_hundred = 100, one_thousand = 1000;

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
    auto* ac = static_cast<alloc_request*>(acp);
    zone* z;
    for_each_zone_zonelist(zref, z, ac->zonelist_, ac->highest_zone) {
        unsigned long available = zone_reclaimable_pages(z) / unsigned(order > 0 ? order : 1);
        available += zone_page_state(z, NR_FREE_PAGES);
        if (__compaction_suitable(z, order, ac->highest_zone, available))
            return true;
    }
    (void)alloc_flags;
    return false;
}

// ---- Deferral ----

void defer_compaction(zone* z, int order)
{
    z->defer_considered = 0;
    z->defer_shift++;
    if (order < z->defer_order_failed)
        z->defer_order_failed = order;
    if (z->defer_shift > COMPACT_MAX_DEFER_SHIFT_CAP)
        z->defer_shift = COMPACT_MAX_DEFER_SHIFT_CAP;
}

bool compaction_deferred(zone* z, int order)
{
    unsigned long defer_limit = 1ul << z->defer_shift;
    if (order < z->defer_order_failed)
        return false;
    if (++z->defer_considered >= defer_limit) {
        z->defer_considered = unsigned(defer_limit);
        return false;
    }
    return true;
}

void compaction_defer_reset(zone* z, int order, bool alloc_success)
{
    if (alloc_success) {
        z->defer_considered = 0;
        z->defer_shift = 0;
    }
    if (order >= z->defer_order_failed)
        z->defer_order_failed = order + 1;
}

bool compaction_restarting(zone* z, int order)
{
    if (order < z->defer_order_failed)
        return false;
    return z->defer_shift == COMPACT_MAX_DEFER_SHIFT && z->defer_considered >= 1u << COMPACT_MAX_DEFER_SHIFT;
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
    cc.gfp = gfp;
    cc.zone_ = z;
    cc.mode = prio == COMPACT_PRIO_ASYNC ? MIGRATE_ASYNC : MIGRATE_SYNC_LIGHT;
    cc.alloc_flags = alloc_flags;
    cc.highest_zone = highest_zoneidx;
    cc.direct = true;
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
    auto* ac = static_cast<alloc_request*>(acp);
    *capture = nullptr;
    // Moving pages may need I/O; without it do nothing.
    if (!(gfp & __GFP_IO))
        return COMPACT_SKIPPED;
    int rc = COMPACT_SKIPPED;
    zone* z;
    for_each_zone_zonelist(zref, z, ac->zonelist_, ac->highest_zone) {
        if (prio > MIN_COMPACT_PRIORITY && compaction_deferred(z, int(order))) {
            rc = max(int(COMPACT_DEFERRED), rc);
            continue;
        }
        int status = compact_zone_order(z, int(order), gfp, prio, alloc_flags, ac->highest_zone, capture);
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
    unsigned long score = z->present * fragmentation_score_zone(z);
    return unsigned(score / (z->node->present + 1));
}

unsigned int fragmentation_score_node(pglist_data* pgdat)
{
    unsigned int score = 0;
    for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
        zone* z = &pgdat->zones[zid];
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
            zone* z = &pgdat->zones[zid];
            if (!populated_zone(z))
                continue;
            compaction_run cc = whole_zone_compaction(z, MIGRATE_SYNC);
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
        if (!kn->proactive_trigger) {
            kn->proactive_trigger = true;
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
    {.procname = "compact_memory", .data = &sysctl_compact_memory, .maxlen = sizeof(int), .mode = 0200,
     .proc_handler = sysctl_compaction_handler},
    {.procname = "compaction_proactiveness", .data = &sysctl_compaction_proactiveness, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = compaction_proactiveness_sysctl_handler, .extra1 = &zero,
     .extra2 = &one_hundred},
    {.procname = "extfrag_threshold", .data = &sysctl_extfrag_threshold, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &one_thousand},
    {.procname = "compact_unevictable_allowed", .data = &sysctl_compact_unevictable_allowed,
     .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax_warn_RT_change,
     .extra1 = &zero, .extra2 = &one},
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
