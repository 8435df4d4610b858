// Dirty-page limits and the throttling of writers.
//
// The amount of dirty and under-writeback page-cache memory is kept below a
// global threshold, derived from the dirty sysctls and the dirtyable memory.
// Each device gets a share of it that follows its recent share of completed
// writeback. A task that dirties pages passes, every so many pages, through
// the throttle: it starts background writeback when too much is dirty and
// then sleeps in short pauses, so that its dirtying rate follows the
// device's measured write bandwidth, scaled by how far the dirty count is
// from the set point between the background and the dirty threshold.
//
// All counts are pages of 4096 bytes and all times jiffies of the 100 Hz
// tick. One CPU: every per-CPU counter has one instance.
#include <orvek/backing-dev.h>
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/cpu.h>
#include <orvek/cpuhotplug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/math64.h>
#include <orvek/mmzone.h>
#include <orvek/page_layout.h>
#include <orvek/pagemap.h>
#include <orvek/preempt.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/reclaim.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/signal.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/vmstat.h>
#include <orvek/wait.h>
#include <orvek/writeback.h>

#include "writeback_internal.h"

namespace orvek {

int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
unsigned int dirty_writeback_interval = 5 * 100;
unsigned int dirty_expire_interval = 30 * 100;
int laptop_mode;
wb_domain global_wb_domain;

unsigned long ratelimit_pages = 32;
unsigned long bdp_ratelimits;
unsigned long dirty_throttle_leaks;
unsigned long bdi_min_ratio;

namespace {

// Guards global_wb_domain.dirty_limit and its time stamp.
constinit spinlock_t domain_lock;

inline bool rt_or_dl_writer() { return current->prio < MAX_RT_PRIO; }

inline unsigned long pages_of_bytes(unsigned long bytes)
{
    // Rounded up without overflowing near the top of the range.
    return bytes / PAGE_SIZE + (bytes % PAGE_SIZE != 0);
}

inline unsigned long dirty_freerun_ceiling(unsigned long thresh, unsigned long bg_thresh)
{
    return (thresh + bg_thresh) / 2;
}

inline unsigned long hard_dirty_limit(unsigned long thresh)
{
    return max(thresh, READ_ONCE(global_wb_domain.dirty_limit));
}

}  // namespace

// ---- Dirtyable memory and the domain limits -------------------------------

unsigned long global_dirtyable_memory()
{
    unsigned long x = global_zone_page_state(NR_FREE_PAGES);
    // The reserves cannot be dirtied: reclaim could not refill them.
    x -= min(x, totalreserve_pages);
    x += global_node_page_state(NR_INACTIVE_FILE);
    x += global_node_page_state(NR_ACTIVE_FILE);
    return x + 1;  // never 0
}

void dirty_limits_of(unsigned long avail, int ratio, unsigned long bytes, int bg_ratio, unsigned long bg_bytes,
                     bool rt, unsigned long dirty_limit, unsigned long* pthresh, unsigned long* pbg_thresh)
{
    unsigned long thresh, bg_thresh;
    // The ratio is turned into a per-page fraction first to keep precision.
    if (bytes)
        thresh = pages_of_bytes(bytes);
    else
        thresh = (static_cast<unsigned long>(ratio) * PAGE_SIZE / 100) * avail / PAGE_SIZE;
    if (bg_bytes)
        bg_thresh = pages_of_bytes(bg_bytes);
    else
        bg_thresh = (static_cast<unsigned long>(bg_ratio) * PAGE_SIZE / 100) * avail / PAGE_SIZE;
    // Real-time writers get a little more room, so that they are throttled
    // after the others.
    if (rt) {
        bg_thresh += bg_thresh / 4 + dirty_limit / 32;
        thresh += thresh / 4 + dirty_limit / 32;
    }
    if (bg_thresh >= thresh)
        bg_thresh = thresh / 2;
    *pthresh = thresh;
    *pbg_thresh = bg_thresh;
}

void domain_dirty_limits(dirty_ctl* dtc)
{
    dirty_limits_of(dtc->avail, READ_ONCE(vm_dirty_ratio), READ_ONCE(vm_dirty_bytes),
                    READ_ONCE(dirty_background_ratio), READ_ONCE(dirty_background_bytes), rt_or_dl_writer(),
                    READ_ONCE(global_wb_domain.dirty_limit), &dtc->thresh, &dtc->bg_thresh);
}

void global_dirty_limits(unsigned long* pbackground, unsigned long* pdirty)
{
    dirty_ctl gdtc = {};
    gdtc.avail = global_dirtyable_memory();
    domain_dirty_limits(&gdtc);
    *pbackground = gdtc.bg_thresh;
    *pdirty = gdtc.thresh;
}

void writeback_set_ratelimit()
{
    unsigned long background_thresh, dirty_thresh;
    global_dirty_limits(&background_thresh, &dirty_thresh);
    {
        spin_guard g(&domain_lock);
        global_wb_domain.dirty_limit = dirty_thresh;
    }
    ratelimit_pages = dirty_thresh / (num_online_cpus() * 32);
    if (ratelimit_pages < 16)
        ratelimit_pages = 16;
}

int page_writeback_cpu_online(unsigned int)
{
    writeback_set_ratelimit();
    return 0;
}

// ---- A device's share -----------------------------------------------------

unsigned long __wb_calc_thresh(dirty_ctl* dtc)
{
    backing_dev_info* bdi = dtc->wb->bdi;
    unsigned long numerator, denominator;
    fprop_fraction_percpu(&global_wb_domain.completions, dtc->wb_completions, &numerator, &denominator);
    if (!denominator)
        denominator = 1;
    u64 thresh = dtc->thresh;
    // The devices' minimum shares are set aside; the rest is divided by
    // the share of recent completions.
    u64 base = div_u64(thresh * (MAX_BDI_RATIO - READ_ONCE(bdi_min_ratio)), MAX_BDI_RATIO);
    u64 wb_thresh = div64_u64(base * numerator, denominator);
    wb_thresh += div_u64(thresh * bdi->min_ratio, MAX_BDI_RATIO);
    u64 cap = div_u64(thresh * bdi->max_ratio, MAX_BDI_RATIO);
    if (wb_thresh > cap)
        wb_thresh = cap;
    return static_cast<unsigned long>(wb_thresh);
}

unsigned long wb_calc_thresh(bdi_writeback* wb, unsigned long thresh)
{
    dirty_ctl gdtc = {};
    gdtc.wb = wb;
    gdtc.wb_completions = &wb->completions;
    gdtc.thresh = thresh;
    return __wb_calc_thresh(&gdtc);
}

void wb_dirty_limits(dirty_ctl* dtc)
{
    bdi_writeback* wb = dtc->wb;
    dtc->wb_thresh = __wb_calc_thresh(dtc);
    dtc->wb_bg_thresh = dtc->thresh ? static_cast<unsigned long>(div_u64(u64(dtc->wb_thresh) * dtc->bg_thresh,
                                                                         static_cast<u32>(dtc->thresh)))
                                    : 0;
    dtc->wb_dirty = static_cast<unsigned long>(wb_stat_sum(wb, WB_RECLAIMABLE) + wb_stat_sum(wb, WB_WRITEBACK));
}

// ---- The position ratio ---------------------------------------------------

// 1.0 at the set point, 2.0 far below it and 0 at the limit, on a cubic
// curve: steep near both ends, flat around the set point.
long long pos_ratio_polynom(unsigned long setpoint, unsigned long dirty, unsigned long limit)
{
    constexpr long long one = 1ll << RATELIMIT_CALC_SHIFT;
    long long x = div64_s64((static_cast<long long>(setpoint) - static_cast<long long>(dirty)) * one,
                            static_cast<long long>((limit - setpoint) | 1));
    // Beyond |x| = 2^20 the cube is far outside 0..2.0 whichever way; the
    // clamp keeps the products within 64 bits.
    if (x > (1ll << 20))
        return 2 * one;
    if (x < -(1ll << 20))
        return 0;
    long long pos_ratio = x;
    pos_ratio = pos_ratio * x >> RATELIMIT_CALC_SHIFT;
    pos_ratio = pos_ratio * x >> RATELIMIT_CALC_SHIFT;
    pos_ratio += one;
    return clamp(pos_ratio, 0ll, 2 * one);
}

void wb_position_ratio(dirty_ctl* dtc)
{
    bdi_writeback* wb = dtc->wb;
    unsigned long write_bw = READ_ONCE(wb->avg_write_bandwidth);
    unsigned long freerun = dirty_freerun_ceiling(dtc->thresh, dtc->bg_thresh);
    unsigned long limit = hard_dirty_limit(dtc->thresh);
    unsigned long wb_thresh = dtc->wb_thresh;

    dtc->pos_ratio = 0;
    if (dtc->dirty >= limit)
        return;
    unsigned long setpoint = (freerun + limit) / 2;
    long long pos_ratio = pos_ratio_polynom(setpoint, dtc->dirty, limit);

    if (wb->bdi->capabilities & BDI_CAP_STRICTLIMIT) {
        // A device under a strict limit is held to its own set point, even
        // when the global count is low.
        if (dtc->wb_dirty < 8) {
            dtc->pos_ratio = static_cast<unsigned long>(min(pos_ratio * 2, 2ll << RATELIMIT_CALC_SHIFT));
            return;
        }
        if (dtc->wb_dirty >= wb_thresh)
            return;
        unsigned long wb_setpoint = dirty_freerun_ceiling(wb_thresh, dtc->wb_bg_thresh);
        if (wb_setpoint == 0 || wb_setpoint == wb_thresh)
            return;
        long long wb_pos_ratio = pos_ratio_polynom(wb_setpoint, dtc->wb_dirty, wb_thresh);
        dtc->pos_ratio = static_cast<unsigned long>(min(pos_ratio, wb_pos_ratio));
        return;
    }

    // Scale by the device's own position: a linear slope through the
    // device's set point, whose span grows with its bandwidth. An idle
    // device (tiny share) still gets a workable threshold.
    unsigned long t = min(wb_thresh, dtc->thresh);
    t = max(t, (limit - dtc->dirty) / 8);
    unsigned long x = static_cast<unsigned long>(div_u64(u64(t) << 16, static_cast<u32>(dtc->thresh | 1)));
    unsigned long wb_setpoint = static_cast<unsigned long>(u64(setpoint) * x >> 16);
    unsigned long span = static_cast<unsigned long>(u64(dtc->thresh - t + 8 * write_bw) * x >> 16);
    unsigned long x_intercept = wb_setpoint + span;

    u64 ratio = static_cast<u64>(pos_ratio);
    if (dtc->wb_dirty < x_intercept - span / 4)
        ratio = div64_u64(ratio * (x_intercept - dtc->wb_dirty), (x_intercept - wb_setpoint) | 1);
    else
        ratio /= 4;

    // Below half its threshold a device is pushed up quickly, so that a
    // slow device keeps enough pages queued to stay busy.
    x_intercept = t / 2;
    if (dtc->wb_dirty < x_intercept) {
        if (dtc->wb_dirty > x_intercept / 8)
            ratio = div_u64(ratio * x_intercept, static_cast<u32>(dtc->wb_dirty));
        else
            ratio *= 8;
    }
    dtc->pos_ratio = static_cast<unsigned long>(ratio);
}

// ---- Pause bounds ---------------------------------------------------------

unsigned long wb_max_pause(bdi_writeback* wb, unsigned long wb_dirty)
{
    unsigned long bw = READ_ONCE(wb->avg_write_bandwidth);
    // About the time the device needs to write wb_dirty pages, at most
    // 20 jiffies (16 is 1 + HZ/8 rounded up to a power of two).
    unsigned long t = wb_dirty / (1 + bw / 16);
    t++;
    return min(t, MAX_PAUSE);
}

long wb_min_pause(bdi_writeback* wb, long max_pause, unsigned long task_ratelimit, unsigned long dirty_ratelimit,
                  int* nr_dirtied_pause)
{
    long hi = ilog2(READ_ONCE(wb->avg_write_bandwidth));
    long lo = ilog2(dirty_ratelimit);
    // Pause longer when the rate limit is far below the bandwidth (many
    // writers share the device), so that each pause covers more pages.
    long t = 1;
    if (hi > lo)
        t += (hi - lo) * (10 * static_cast<long>(HZ)) / 1024;
    t = min(t, 1 + max_pause / 2);
    long pages = static_cast<long>(dirty_ratelimit * static_cast<unsigned long>(t) / 128);
    // Very slow rates: sleep longer rather than check every page.
    if (pages < static_cast<long>(DIRTY_POLL_THRESH)) {
        t = max_pause;
        pages = static_cast<long>(dirty_ratelimit * static_cast<unsigned long>(t) / 128);
        if (pages > static_cast<long>(DIRTY_POLL_THRESH)) {
            pages = DIRTY_POLL_THRESH;
            t = static_cast<long>(HZ * DIRTY_POLL_THRESH / dirty_ratelimit);
        }
    }
    u64 pause = div64_u64(u64(HZ) * static_cast<unsigned long>(pages), u64(task_ratelimit) + 1);
    if (static_cast<long long>(pause) > max_pause) {
        t = max_pause;
        pages = static_cast<long>(task_ratelimit * static_cast<unsigned long>(t) / 128);
    }
    *nr_dirtied_pause = static_cast<int>(pages);
    return pages >= static_cast<long>(DIRTY_POLL_THRESH) ? 1 + t / 2 : t;
}

unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh)
{
    // The square root of the distance to the threshold: polled often close
    // to it, rarely far below it.
    if (thresh > dirty)
        return 1ul << (ilog2(thresh - dirty) >> 1);
    return 1;
}

// ---- Bandwidth and rate-limit estimation ----------------------------------

namespace {

void domain_update_dirty_limit(dirty_ctl* dtc, unsigned long now)
{
    wb_domain* dom = &global_wb_domain;
    if (time_before(now, dom->dirty_limit_tstamp + BANDWIDTH_INTERVAL))
        return;
    spin_guard g(&domain_lock);
    if (!time_after_eq(now, dom->dirty_limit_tstamp + BANDWIDTH_INTERVAL))
        return;
    // Up at once with the threshold, down slowly, so that a shrinking
    // threshold does not throttle everyone at once.
    unsigned long limit = dom->dirty_limit;
    if (limit < dtc->thresh) {
        dom->dirty_limit = dtc->thresh;
    } else {
        unsigned long m = max(dtc->thresh, dtc->dirty);
        if (limit > m)
            dom->dirty_limit = limit - ((limit - m) >> 5);
    }
    dom->dirty_limit_tstamp = now;
}

void wb_update_write_bandwidth(bdi_writeback* wb, unsigned long elapsed, unsigned long written)
{
    unsigned long avg = wb->avg_write_bandwidth;
    unsigned long old = wb->write_bandwidth;
    u64 bw = u64(written - min(written, wb->written_stamp)) * HZ;
    if (elapsed > BANDWIDTH_PERIOD) {
        bw = div64_u64(bw, elapsed);
        avg = static_cast<unsigned long>(bw);
    } else {
        // A moving average over the period, then a second, slower one that
        // follows only sustained moves.
        bw += u64(old) * (BANDWIDTH_PERIOD - elapsed);
        bw >>= 9;
        if (avg > old && old >= static_cast<unsigned long>(bw))
            avg -= (avg - old) >> 3;
        if (avg < old && old <= static_cast<unsigned long>(bw))
            avg += (old - avg) >> 3;
    }
    avg = max(avg, 1ul);
    if (wb_has_dirty_io(wb)) {
        long delta = static_cast<long>(avg - wb->avg_write_bandwidth);
        int total = atomic_add_return(static_cast<int>(delta), &wb->bdi->tot_write_bandwidth);
        WARN_ON_ONCE(total <= 0);
    }
    WRITE_ONCE(wb->write_bandwidth, static_cast<unsigned long>(bw));
    WRITE_ONCE(wb->avg_write_bandwidth, avg);
}

}  // namespace

// The rate limit moves toward the balanced rate: the rate at which the
// dirtying tasks together would match the write bandwidth. It moves only
// when the dirty count is on the side where moving brings it back to the
// set point, and in steps that shrink as it comes close.
void wb_update_dirty_ratelimit(dirty_ctl* dtc, unsigned long dirtied, unsigned long elapsed)
{
    bdi_writeback* wb = dtc->wb;
    unsigned long dirty = dtc->dirty;
    unsigned long freerun = dirty_freerun_ceiling(dtc->thresh, dtc->bg_thresh);
    unsigned long limit = hard_dirty_limit(dtc->thresh);
    unsigned long setpoint = (freerun + limit) / 2;
    unsigned long write_bw = wb->avg_write_bandwidth;
    unsigned long dirty_ratelimit = wb->dirty_ratelimit;

    unsigned long dirty_rate = (dirtied - wb->dirtied_stamp) * HZ / elapsed;
    unsigned long task_ratelimit = static_cast<unsigned long>(u64(dirty_ratelimit) * dtc->pos_ratio >>
                                                              RATELIMIT_CALC_SHIFT);
    task_ratelimit++;
    unsigned long balanced = static_cast<unsigned long>(
        div_u64(u64(task_ratelimit) * write_bw, static_cast<u32>(dirty_rate | 1)));
    if (balanced > write_bw)
        balanced = write_bw;

    if (wb->bdi->capabilities & BDI_CAP_STRICTLIMIT) {
        dirty = dtc->wb_dirty;
        if (dtc->wb_dirty < 8)
            setpoint = dtc->wb_dirty + 1;
        else
            setpoint = (dtc->wb_thresh + dtc->wb_bg_thresh) / 2;
    }

    unsigned long step = 0;
    if (dirty < setpoint) {
        unsigned long x = min(min(wb->balanced_dirty_ratelimit, balanced), task_ratelimit);
        if (dirty_ratelimit < x)
            step = x - dirty_ratelimit;
    } else {
        unsigned long x = max(max(wb->balanced_dirty_ratelimit, balanced), task_ratelimit);
        if (dirty_ratelimit > x)
            step = dirty_ratelimit - x;
    }
    unsigned long shift = dirty_ratelimit / (2 * step + 1);
    if (shift < static_cast<unsigned long>(BITS_PER_LONG))
        step = (step >> shift >> 3) + (((step >> shift) & 7) != 0);  // rounded up
    else
        step = 0;
    if (dirty_ratelimit < balanced)
        dirty_ratelimit += step;
    else
        dirty_ratelimit -= step;
    WRITE_ONCE(wb->dirty_ratelimit, max(dirty_ratelimit, 1ul));
    wb->balanced_dirty_ratelimit = balanced;
}

void __wb_update_bandwidth(dirty_ctl* dtc, bool update_ratelimit)
{
    bdi_writeback* wb = dtc->wb;
    unsigned long now = jiffies;
    spin_guard g(&wb->list_lock);
    unsigned long elapsed = max(now - wb->bw_time_stamp, 1ul);
    unsigned long dirtied = static_cast<unsigned long>(wb_stat(wb, WB_DIRTIED));
    unsigned long written = static_cast<unsigned long>(wb_stat(wb, WB_WRITTEN));
    if (update_ratelimit) {
        domain_update_dirty_limit(dtc, now);
        wb_update_dirty_ratelimit(dtc, dirtied, elapsed);
    }
    wb_update_write_bandwidth(wb, elapsed, written);
    wb->dirtied_stamp = dirtied;
    wb->written_stamp = written;
    WRITE_ONCE(wb->bw_time_stamp, now);
}

void wb_update_bandwidth(bdi_writeback* wb)
{
    dirty_ctl gdtc = {};
    gdtc.wb = wb;
    gdtc.wb_completions = &wb->completions;
    __wb_update_bandwidth(&gdtc, false);
}

// ---- Completions ----------------------------------------------------------

namespace {

inline unsigned long wp_next_time(unsigned long cur_time)
{
    cur_time += VM_COMPLETIONS_PERIOD_LEN;
    return cur_time ? cur_time : 1;  // 0 means aging is stopped
}

// Ages the completions; stops once they have decayed away, and the next
// completion starts it again.
void writeout_period(timer* t)
{
    wb_domain* dom = container_of(t, wb_domain, period_timer);
    int miss_periods = static_cast<int>((jiffies - dom->period_time) / VM_COMPLETIONS_PERIOD_LEN);
    if (fprop_new_period(&dom->completions, miss_periods + 1)) {
        dom->period_time = wp_next_time(dom->period_time + static_cast<unsigned long>(miss_periods) *
                                                               VM_COMPLETIONS_PERIOD_LEN);
        mod_timer(&dom->period_timer, dom->period_time);
    } else {
        dom->period_time = 0;
    }
}

}  // namespace

void wb_writeout_inc(bdi_writeback* wb)
{
    irq_save_guard g;
    wb->stat[WB_WRITTEN] += 1;
    wb_domain* dom = &global_wb_domain;
    __fprop_add_percpu_max(&dom->completions, &wb->completions, static_cast<int>(wb->bdi->max_prop_frac), 1);
    if (!dom->period_time) {
        dom->period_time = wp_next_time(jiffies);
        mod_timer(&dom->period_timer, dom->period_time);
    }
}

int wb_domain_init(wb_domain* dom, gfp_t gfp)
{
    memset(static_cast<void*>(dom), 0, sizeof(*dom));
    timer_setup(&dom->period_timer, writeout_period, TIMER_DEFERRABLE);
    dom->dirty_limit_tstamp = jiffies;
    return fprop_global_init(&dom->completions, gfp);
}

// ---- The throttle ---------------------------------------------------------

namespace {

void free_run(unsigned long now, unsigned long dirty, unsigned long thresh)
{
    current->dirty_paused_when = now;
    current->nr_dirtied = 0;
    current->nr_dirtied_pause = static_cast<int>(dirty_poll_interval(dirty, thresh));
}

int balance_dirty_pages(bdi_writeback* wb, unsigned long pages_dirtied, unsigned int flags)
{
    backing_dev_info* bdi = wb->bdi;
    bool strictlimit = bdi->capabilities & BDI_CAP_STRICTLIMIT;
    for (;;) {
        dirty_ctl gdtc = {};
        gdtc.wb = wb;
        gdtc.wb_completions = &wb->completions;
        unsigned long now = jiffies;
        unsigned long nr_reclaimable = global_node_page_state(NR_FILE_DIRTY);
        gdtc.avail = global_dirtyable_memory();
        gdtc.dirty = nr_reclaimable + global_node_page_state(NR_WRITEBACK);
        domain_dirty_limits(&gdtc);

        unsigned long dirty, thresh, bg_thresh;
        if (strictlimit) {
            wb_dirty_limits(&gdtc);
            dirty = gdtc.wb_dirty;
            thresh = gdtc.wb_thresh;
            bg_thresh = gdtc.wb_bg_thresh;
        } else {
            dirty = gdtc.dirty;
            thresh = gdtc.thresh;
            bg_thresh = gdtc.bg_thresh;
        }

        // In laptop mode the disk is spun up only once the dirty
        // threshold is near.
        if (!laptop_mode && nr_reclaimable > gdtc.bg_thresh && !test_bit(WB_writeback_running, &wb->state))
            wb_start_background_writeback(wb);

        if (dirty <= dirty_freerun_ceiling(thresh, bg_thresh)) {
            free_run(now, dirty, thresh);
            return 0;
        }

        if (!test_bit(WB_writeback_running, &wb->state))
            wb_start_background_writeback(wb);

        if (!strictlimit) {
            wb_dirty_limits(&gdtc);
            if ((current->flags & PF_LOCAL_THROTTLE) &&
                gdtc.wb_dirty < dirty_freerun_ceiling(gdtc.wb_thresh, gdtc.wb_bg_thresh)) {
                free_run(now, gdtc.dirty, gdtc.thresh);
                return 0;
            }
        }

        int dirty_exceeded = (gdtc.wb_dirty > gdtc.wb_thresh) && (gdtc.dirty > gdtc.thresh || strictlimit);
        if (dirty_exceeded != wb->dirty_exceeded)
            wb->dirty_exceeded = dirty_exceeded;

        wb_position_ratio(&gdtc);
        if (time_after(now, READ_ONCE(wb->bw_time_stamp) + BANDWIDTH_INTERVAL))
            __wb_update_bandwidth(&gdtc, true);

        unsigned long dirty_ratelimit = READ_ONCE(wb->dirty_ratelimit);
        unsigned long task_ratelimit =
            static_cast<unsigned long>(u64(dirty_ratelimit) * gdtc.pos_ratio >> RATELIMIT_CALC_SHIFT);
        long max_pause = static_cast<long>(wb_max_pause(wb, gdtc.wb_dirty));
        int nr_dirtied_pause = 0;
        long min_pause = wb_min_pause(wb, max_pause, task_ratelimit, dirty_ratelimit, &nr_dirtied_pause);

        long period, pause;
        if (!task_ratelimit) {
            period = pause = max_pause;
        } else {
            period = static_cast<long>(HZ * pages_dirtied / task_ratelimit);
            pause = period;
            if (current->dirty_paused_when)
                pause -= static_cast<long>(now - current->dirty_paused_when);
            // A pause too short to be worth a sleep is carried forward as
            // virtual time.
            if (pause < min_pause) {
                if (pause < -static_cast<long>(HZ)) {
                    current->dirty_paused_when = now;
                    current->nr_dirtied = 0;
                } else if (period) {
                    current->dirty_paused_when += static_cast<unsigned long>(period);
                    current->nr_dirtied = 0;
                } else if (current->nr_dirtied_pause <= static_cast<int>(pages_dirtied)) {
                    current->nr_dirtied_pause += static_cast<int>(pages_dirtied);
                }
                return 0;
            }
            if (pause > max_pause) {
                now += static_cast<unsigned long>(min(pause - max_pause, max_pause));
                pause = max_pause;
            }
        }

        if (flags & DIRTY_THROTTLE_NOWAIT)
            return -EAGAIN;

        __set_current_state(TASK_KILLABLE);
        bdi->last_bdp_sleep = jiffies;
        io_schedule_timeout(pause);

        current->dirty_paused_when = now + static_cast<unsigned long>(pause);
        current->nr_dirtied = 0;
        current->nr_dirtied_pause = nr_dirtied_pause;

        // One sleep is enough unless the device is blocked completely.
        if (task_ratelimit)
            return 0;
        if (gdtc.wb_dirty <= wb_stat_error())
            return 0;
        if (fatal_signal_pending(current))
            return 0;
    }
}

}  // namespace

int balance_dirty_pages_ratelimited_flags(address_space* mapping, unsigned int flags)
{
    inode* ino = mapping->host;
    backing_dev_info* bdi = inode_to_bdi(ino);
    if (!(bdi->capabilities & BDI_CAP_WRITEBACK))
        return 0;
    bdi_writeback* wb = &bdi->wb;

    int ratelimit = current->nr_dirtied_pause;
    // Check often while the device is over its share.
    if (wb->dirty_exceeded)
        ratelimit = min(ratelimit, 32 >> (PAGE_SHIFT - 10));

    preempt_disable();
    // Many tasks dirtying a little each would never reach their own
    // budget: the per-CPU count catches them.
    if (current->nr_dirtied >= ratelimit) {
        bdp_ratelimits = 0;
    } else if (bdp_ratelimits >= ratelimit_pages) {
        bdp_ratelimits = 0;
        ratelimit = 0;
    }
    // Pages dirtied by exited tasks are charged to a live one.
    if (dirty_throttle_leaks > 0 && current->nr_dirtied < ratelimit) {
        unsigned long nr = min(dirty_throttle_leaks, static_cast<unsigned long>(ratelimit - current->nr_dirtied));
        dirty_throttle_leaks -= nr;
        current->nr_dirtied += static_cast<int>(nr);
    }
    preempt_enable();

    if (current->nr_dirtied >= ratelimit)
        return balance_dirty_pages(wb, static_cast<unsigned long>(current->nr_dirtied), flags);
    return 0;
}

void balance_dirty_pages_ratelimited(address_space* mapping) { balance_dirty_pages_ratelimited_flags(mapping, 0); }

void dirty_throttle_exit_leak(unsigned long nr_dirtied)
{
    irq_save_guard g;
    dirty_throttle_leaks += nr_dirtied;
}

// ---- Background writeback and the page allocator --------------------------

bool wb_over_bg_thresh(bdi_writeback* wb)
{
    dirty_ctl gdtc = {};
    gdtc.wb = wb;
    gdtc.wb_completions = &wb->completions;
    gdtc.avail = global_dirtyable_memory();
    gdtc.dirty = global_node_page_state(NR_FILE_DIRTY);
    domain_dirty_limits(&gdtc);
    if (gdtc.dirty > gdtc.bg_thresh)
        return true;
    return static_cast<unsigned long>(wb_stat(wb, WB_RECLAIMABLE)) > wb_calc_thresh(wb, gdtc.bg_thresh);
}

namespace {

unsigned long node_dirtyable_memory(pglist_data* pgdat)
{
    unsigned long nr_pages = 0;
    for (int z = 0; z < MAX_NR_ZONES; ++z) {
        zone* zn = &pgdat->zones[z];
        if (!populated_zone(zn))
            continue;
        nr_pages += zone_page_state(zn, NR_FREE_PAGES);
    }
    nr_pages -= min(nr_pages, pgdat->reserve_pages);
    nr_pages += node_page_state(pgdat, NR_INACTIVE_FILE);
    nr_pages += node_page_state(pgdat, NR_ACTIVE_FILE);
    return nr_pages;
}

}  // namespace

// A node's share of the dirty limit, so that allocations for pages that
// will be dirtied spread over the nodes instead of filling one with dirty
// pages that reclaim cannot free quickly.
bool node_dirty_ok(pglist_data* pgdat)
{
    unsigned long node_memory = node_dirtyable_memory(pgdat);
    unsigned long limit;
    unsigned long bytes = READ_ONCE(vm_dirty_bytes);
    if (bytes)
        limit = static_cast<unsigned long>(
            div64_u64(u64(pages_of_bytes(bytes)) * node_memory, global_dirtyable_memory()));
    else
        limit = static_cast<unsigned long>(READ_ONCE(vm_dirty_ratio)) * node_memory / 100;
    if (rt_or_dl_writer())
        limit += limit / 4;
    unsigned long nr = node_page_state(pgdat, NR_FILE_DIRTY) + node_page_state(pgdat, NR_WRITEBACK);
    return nr <= limit;
}

// ---- Device share controls ------------------------------------------------

namespace {

int __bdi_set_min_ratio(backing_dev_info* bdi, unsigned int min_ratio)
{
    if (min_ratio > MAX_BDI_RATIO)
        return -EINVAL;
    spin_bh_guard guard(&bdi_lock);
    int ret = 0;
    if (min_ratio > bdi->max_ratio) {
        ret = -EINVAL;
    } else if (min_ratio < bdi->min_ratio) {
        bdi_min_ratio -= bdi->min_ratio - min_ratio;
        bdi->min_ratio = min_ratio;
    } else {
        // The minimum shares of all devices together stay below 100 %.
        unsigned int delta = min_ratio - bdi->min_ratio;
        if (bdi_min_ratio + delta < MAX_BDI_RATIO) {
            bdi_min_ratio += delta;
            bdi->min_ratio = min_ratio;
        } else {
            ret = -EINVAL;
        }
    }
    return ret;
}

int __bdi_set_max_ratio(backing_dev_info* bdi, unsigned int max_ratio)
{
    if (max_ratio > MAX_BDI_RATIO)
        return -EINVAL;
    spin_bh_guard guard(&bdi_lock);
    int ret = 0;
    if (bdi->min_ratio > max_ratio) {
        ret = -EINVAL;
    } else {
        bdi->max_ratio = max_ratio;
        bdi->max_prop_frac = FPROP_FRAC_BASE * max_ratio / MAX_BDI_RATIO;
    }
    return ret;
}

u64 bdi_get_bytes(unsigned int ratio)
{
    unsigned long background_thresh, dirty_thresh;
    global_dirty_limits(&background_thresh, &dirty_thresh);
    return div_u64(u64(dirty_thresh) * PAGE_SIZE * ratio, MAX_BDI_RATIO);
}

// The ratio of pages to the dirty threshold, ppm; -EINVAL for more than
// 100 % (also for any pages against a zero threshold).
int bdi_ratio_from_bytes(u64 bytes, unsigned int* ratio)
{
    u64 pages = bytes >> PAGE_SHIFT;
    if (pages > global_dirtyable_memory())
        return -EINVAL;
    unsigned long background_thresh, dirty_thresh;
    global_dirty_limits(&background_thresh, &dirty_thresh);
    if (!dirty_thresh) {
        *ratio = 0;
        return pages ? -EINVAL : 0;
    }
    u64 r = div64_u64(pages * MAX_BDI_RATIO, dirty_thresh);
    if (r > MAX_BDI_RATIO)
        return -EINVAL;
    *ratio = static_cast<unsigned int>(r);
    return 0;
}

}  // namespace

int bdi_set_min_ratio_no_scale(backing_dev_info* bdi, unsigned int min_ratio)
{
    return __bdi_set_min_ratio(bdi, min_ratio);
}

int bdi_set_max_ratio_no_scale(backing_dev_info* bdi, unsigned int max_ratio)
{
    return __bdi_set_max_ratio(bdi, max_ratio);
}

int bdi_set_min_ratio(backing_dev_info* bdi, unsigned int min_ratio)
{
    if (min_ratio > 100)
        return -EINVAL;
    return __bdi_set_min_ratio(bdi, min_ratio * BDI_RATIO_SCALE);
}

int bdi_set_max_ratio(backing_dev_info* bdi, unsigned int max_ratio)
{
    if (max_ratio > 100)
        return -EINVAL;
    return __bdi_set_max_ratio(bdi, max_ratio * BDI_RATIO_SCALE);
}

u64 bdi_get_min_bytes(backing_dev_info* bdi) { return bdi_get_bytes(bdi->min_ratio); }
u64 bdi_get_max_bytes(backing_dev_info* bdi) { return bdi_get_bytes(bdi->max_ratio); }

int bdi_set_min_bytes(backing_dev_info* bdi, u64 min_bytes)
{
    unsigned int ratio;
    int ret = bdi_ratio_from_bytes(min_bytes, &ratio);
    return ret ? ret : __bdi_set_min_ratio(bdi, ratio);
}

int bdi_set_max_bytes(backing_dev_info* bdi, u64 max_bytes)
{
    unsigned int ratio;
    int ret = bdi_ratio_from_bytes(max_bytes, &ratio);
    return ret ? ret : __bdi_set_max_ratio(bdi, ratio);
}

int bdi_set_strict_limit(backing_dev_info* bdi, unsigned int strict_limit)
{
    if (strict_limit > 1)
        return -EINVAL;
    spin_bh_guard guard(&bdi_lock);
    if (strict_limit)
        bdi->capabilities |= BDI_CAP_STRICTLIMIT;
    else
        bdi->capabilities &= ~BDI_CAP_STRICTLIMIT;
    return 0;
}

// ---- Laptop mode ----------------------------------------------------------

void laptop_mode_timer_fn(timer* t)
{
    backing_dev_info* bdi = container_of(t, backing_dev_info, laptop_mode_wb_timer);
    if (!atomic_read(&bdi->tot_write_bandwidth))
        return;
    rcu_read_guard rcu;
    for (bdi_writeback& wb : list_entries<&bdi_writeback::bdi_node>(&bdi->wb_list)) {
        if (!wb_has_dirty_io(&wb))
            continue;
        if (test_bit(WB_start_all, &wb.state) || test_and_set_bit(WB_start_all, &wb.state))
            continue;
        wb.start_all_reason = WB_REASON_LAPTOP_TIMER;
        wb_wakeup(&wb);
    }
}

void laptop_io_completion(backing_dev_info* bdi)
{
    mod_timer(&bdi->laptop_mode_wb_timer, jiffies + static_cast<unsigned long>(laptop_mode));
}

void laptop_sync_completion()
{
    rcu_read_guard rcu;
    for (backing_dev_info& bdi : list_entries<&backing_dev_info::bdi_list>(&bdi_list))
        timer_delete(&bdi.laptop_mode_wb_timer);
}

// ---- The "vm" sysctls -----------------------------------------------------

int dirty_background_ratio_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        dirty_background_bytes = 0;
    return ret;
}

int dirty_background_bytes_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        dirty_background_ratio = 0;
    return ret;
}

int dirty_ratio_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int old_ratio = vm_dirty_ratio;
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write && vm_dirty_ratio != old_ratio) {
        vm_dirty_bytes = 0;
        writeback_set_ratelimit();
    }
    return ret;
}

int dirty_bytes_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    unsigned long old_bytes = vm_dirty_bytes;
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write && vm_dirty_bytes != old_bytes) {
        writeback_set_ratelimit();
        vm_dirty_ratio = 0;
    }
    return ret;
}

int dirty_writeback_centisecs_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    unsigned int old_interval = dirty_writeback_interval;
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    // A new interval takes effect at once; 0 stops periodic writeback,
    // which the flushers read.
    if (ret == 0 && write && dirty_writeback_interval && dirty_writeback_interval != old_interval)
        wakeup_flusher_threads(WB_REASON_PERIODIC);
    return ret;
}

namespace {

constinit const unsigned long dirty_bytes_min = 2 * PAGE_SIZE;
constinit const unsigned long dirty_background_bytes_min = 1;

ctl_table vm_page_writeback_sysctls[] = {
    {.procname = "dirty_background_ratio", .data = &dirty_background_ratio,
     .maxlen = sizeof(dirty_background_ratio), .mode = 0644, .proc_handler = dirty_background_ratio_handler,
     .extra1 = const_cast<int*>(SYSCTL_ZERO), .extra2 = const_cast<int*>(SYSCTL_ONE_HUNDRED)},
    {.procname = "dirty_background_bytes", .data = &dirty_background_bytes,
     .maxlen = sizeof(dirty_background_bytes), .mode = 0644, .proc_handler = dirty_background_bytes_handler,
     .extra1 = const_cast<unsigned long*>(&dirty_background_bytes_min)},
    {.procname = "dirty_ratio", .data = &vm_dirty_ratio, .maxlen = sizeof(vm_dirty_ratio), .mode = 0644,
     .proc_handler = dirty_ratio_handler, .extra1 = const_cast<int*>(SYSCTL_ZERO),
     .extra2 = const_cast<int*>(SYSCTL_ONE_HUNDRED)},
    {.procname = "dirty_bytes", .data = &vm_dirty_bytes, .maxlen = sizeof(vm_dirty_bytes), .mode = 0644,
     .proc_handler = dirty_bytes_handler, .extra1 = const_cast<unsigned long*>(&dirty_bytes_min)},
    {.procname = "dirty_writeback_centisecs", .data = &dirty_writeback_interval,
     .maxlen = sizeof(dirty_writeback_interval), .mode = 0644,
     .proc_handler = dirty_writeback_centisecs_handler},
    {.procname = "dirty_expire_centisecs", .data = &dirty_expire_interval,
     .maxlen = sizeof(dirty_expire_interval), .mode = 0644, .proc_handler = proc_dointvec_minmax,
     .extra1 = const_cast<int*>(SYSCTL_ZERO)},
    {.procname = "laptop_mode", .data = &laptop_mode, .maxlen = sizeof(laptop_mode), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
};

}  // namespace

// ---- Boot -----------------------------------------------------------------

void page_writeback_init()
{
    BUG_ON(wb_domain_init(&global_wb_domain, GFP_KERNEL));
    cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "mm/writeback:online", page_writeback_cpu_online, nullptr);
    cpuhp_setup_state(CPUHP_MM_WRITEBACK_DEAD, "mm/writeback:dead", nullptr, page_writeback_cpu_online);
    register_sysctl_init("vm", vm_page_writeback_sysctls, "vm_page_writeback_sysctls");
}

EXPORT_SYMBOL(balance_dirty_pages_ratelimited);
EXPORT_SYMBOL(balance_dirty_pages_ratelimited_flags);
EXPORT_SYMBOL(bdi_set_max_ratio);
EXPORT_SYMBOL(dirty_writeback_interval);
EXPORT_SYMBOL(laptop_mode);
EXPORT_SYMBOL(wb_writeout_inc);

}  // namespace orvek
