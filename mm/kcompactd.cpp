// kcompactd, the per-node compaction thread: woken by reclaim when a
// high-order request could not be met, and compacting on its own every
// 500 ms while the node's fragmentation score is above the high mark.
#include <orvek/compaction.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/kthread.h>
#include <orvek/migrate.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/vmstat.h>
#include <orvek/wait.h>

#include "compaction_internal.h"
#include "internal.h"

namespace orvek {

// Runs one background thread that compacts memory zones, either for a recorded high-order request
// or to bring down a fragmentation score. Wakers leave the wanted order and highest zone in the
// shared node record and wake the thread only if some zone could benefit. The thread's loop sleeps
// on that record's wait queue, then either serves the request zone by zone or, on a timeout or a
// proactive trigger, weighs a proactive round. Starting and stopping go through the task pointer
// in the same record, and wakeups are ignored while it is null.
kcompactd_node kcompactd_nodes[1];

namespace {

// The sleep between proactive rounds in jiffies; after a round that made
// no progress it is 2^6 times longer.
constexpr long HPAGE_FRAG_CHECK_INTERVAL_MSEC = 500;
// The product is taken before the division so that a HZ below 1000 does not round to zero: with HZ
// at 250 this is 500 * 250 / 1000 = 125 jiffies.
constexpr long KCOMPACTD_DEFAULT_TIMEOUT = HPAGE_FRAG_CHECK_INTERVAL_MSEC * HZ / 1000;

void count_daemon_scans(const compaction_run* cc)
{
    count_vm_events(KCOMPACTD_MIGRATE_SCANNED, long(cc->migrate_scanned));
    count_vm_events(KCOMPACTD_FREE_SCANNED, long(cc->free_scanned));
}

}  // namespace

bool kswapd_is_running(pglist_data* pgdat) { return pgdat->kswapd && READ_ONCE(pgdat->kswapd->state) == TASK_RUNNING; }

namespace {

// Proactive work yields to a running kswapd, and a proactiveness of 0 turns it off. The score must
// exceed the mark; a score equal to it starts nothing.
bool should_proactive_compact_node(pglist_data* pgdat)
{
    if (!sysctl_compaction_proactiveness || kswapd_is_running(pgdat))
        return false;
    return fragmentation_score_node(pgdat) > fragmentation_score_wmark(false);
}

void proactive_compact_node(pglist_data* pgdat)
{
    for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
        zone* z = &pgdat->zones[zid];
        if (!populated_zone(z))
            continue;
        compaction_run cc = whole_zone_compaction(z, MIGRATE_SYNC_LIGHT);
        cc.proactive = true;
        compact_zone(&cc, nullptr);
        count_daemon_scans(&cc);
    }
}

// The wait condition of the thread's sleep. It includes the stop request, so that kthread_stop can
// end a sleep that has no timeout.
bool kcompactd_work_requested(pglist_data* pgdat)
{
    kcompactd_node* kn = node_state(pgdat);
    return kn->kcompactd_order > 0 || kthread_should_stop() || kn->proactive_trigger;
}

// True as soon as one populated zone within the limit both fails the min watermark at the
// requested order and is suitable for compaction. Zones that already pass the watermark need no
// work.
bool kcompactd_node_suitable(pglist_data* pgdat)
{
    kcompactd_node* kn = node_state(pgdat);
    for (int zid = 0; zid <= kn->kcompactd_zone_limit; zid++) {
        zone* z = &pgdat->zones[zid];
        if (!populated_zone(z))
            continue;
        if (zone_watermark_ok(z, unsigned(kn->kcompactd_order), min_wmark_pages(z),
                              kn->kcompactd_zone_limit, 0))
            continue;
        if (compaction_suitable(z, kn->kcompactd_order, kn->kcompactd_zone_limit))
            return true;
    }
    return false;
}

void kcompactd_do_work(pglist_data* pgdat)
{
    kcompactd_node* kn = node_state(pgdat);
    compaction_run cc = {};
    // The order and zone limit are copied here because wakers may change the record during the
    // run; the copies are compared with it at the end.
    cc.order = kn->kcompactd_order;
    cc.search_order = s16(cc.order);
    cc.highest_zone = kn->kcompactd_zone_limit;
    cc.mode = MIGRATE_SYNC_LIGHT;
    cc.ignore_skip_hint = false;
    cc.gfp = GFP_KERNEL;
    count_vm_event(KCOMPACTD_WAKE);
    for (int zid = 0; zid <= cc.highest_zone; zid++) {
        zone* z = &pgdat->zones[zid];
        if (!populated_zone(z))
            continue;
        // Zones put off after earlier failed runs are skipped, which keeps repeated requests from
        // rescanning them each time.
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
    if (kn->kcompactd_order <= cc.order)
        kn->kcompactd_order = 0;
    // A limit lowered during the run is kept: if the run used 2 and a waker set 1, the 1 stays.
    // Otherwise the limit returns to the top zone, ready to be lowered again.
    if (kn->kcompactd_zone_limit >= cc.highest_zone)
        kn->kcompactd_zone_limit = pgdat->zone_count - 1;
}

int kcompactd(void* p)
{
    auto* pgdat = static_cast<pglist_data*>(p);
    kcompactd_node* kn = node_state(pgdat);
    long default_timeout = KCOMPACTD_DEFAULT_TIMEOUT;
    long timeout = default_timeout;
    current->flags |= PF_KCOMPACTD;
    kn->kcompactd_order = 0;
    kn->kcompactd_zone_limit = pgdat->zone_count - 1;
    while (!kthread_should_stop()) {
        // With proactiveness at 0 there is no periodic round, so the thread sleeps until it is
        // woken.
        long wait = sysctl_compaction_proactiveness ? timeout : MAX_SCHEDULE_TIMEOUT;
        long left = wait_event_interruptible_timeout(kn->kcompactd_wait, kcompactd_work_requested(pgdat), wait);
        // A result of 0 means the time ran out with nothing requested. When a trigger and an order
        // are both pending, the proactive branch goes first; the order stays recorded and ends the
        // next wait at once.
        if (left && !kn->proactive_trigger) {
            if (kthread_should_stop())
                break;
            kcompactd_do_work(pgdat);
            timeout = default_timeout;
            continue;
        }
        timeout = default_timeout;
        if (should_proactive_compact_node(pgdat)) {
            // A score going from 82 to 80 keeps the 500 ms interval, while 82 to 82 stretches it
            // to 500 ms * 64 = 32 s.
            unsigned int prev_score = fragmentation_score_node(pgdat);
            proactive_compact_node(pgdat);
            unsigned int score = fragmentation_score_node(pgdat);
            // No progress: look again much later.
            if (score >= prev_score)
                timeout = default_timeout << COMPACT_MAX_DEFER_SHIFT;
        }
        // Cleared even when no round was run, since a trigger left set would end every later wait
        // immediately.
        kn->proactive_trigger = false;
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
    // Requests merge into the largest order and the lowest zone limit: order 3 with limit 2
    // followed by order 5 with limit 1 leaves 5 and 1. They are recorded before the checks below,
    // so a request that wakes nobody still stands when the thread next tests its condition.
    if (kn->kcompactd_order < order)
        kn->kcompactd_order = order;
    if (kn->kcompactd_zone_limit > highest_zoneidx)
        kn->kcompactd_zone_limit = highest_zoneidx;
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
    // The new thread does not run until it is woken, so the pointer is in place before its first
    // step.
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

}  // namespace orvek
