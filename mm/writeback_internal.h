// Dirty-limit arithmetic and the device list, shared by the dirty throttle
// (mm/page-writeback.cpp) and the backing devices (mm/backing-dev.cpp).
#pragma once

#include <orvek/backing-dev.h>
#include <orvek/list.h>
#include <orvek/spinlock.h>
#include <orvek/writeback.h>

namespace orvek {

// Fixed point of rates and position ratios: 1.0 is 1 << 10.
constexpr unsigned RATELIMIT_CALC_SHIFT = 10;
constexpr unsigned long BANDWIDTH_INTERVAL = 20;  // jiffies between bandwidth updates
constexpr unsigned long MAX_PAUSE = 20;           // the longest single sleep, jiffies
constexpr unsigned long DIRTY_POLL_THRESH = 32;   // pages
constexpr unsigned long VM_COMPLETIONS_PERIOD_LEN = 300;  // aging of the completions, jiffies
constexpr unsigned long BANDWIDTH_PERIOD = 512;   // averaging period of the bandwidth, jiffies

// One evaluation of the limits, on the caller's stack.
struct dirty_ctl {
    bdi_writeback* wb;
    fprop_local_percpu* wb_completions;
    unsigned long avail;  // dirtyable memory, pages
    unsigned long dirty;  // file-dirty plus writeback pages
    unsigned long thresh;
    unsigned long bg_thresh;
    unsigned long wb_dirty;
    unsigned long wb_thresh;
    unsigned long wb_bg_thresh;
    unsigned long pos_ratio;  // of 1 << RATELIMIT_CALC_SHIFT
};

// The device lock (bottom halves off): the tree, the id counter and the
// share limits of every device (the list is in <orvek/backing-dev.h>).
extern spinlock_t bdi_lock;

// The dirtying budget between checks, and the per-CPU counters of pages
// dirtied on this CPU and of pages dirtied by exited tasks.
extern unsigned long ratelimit_pages;
extern unsigned long bdp_ratelimits;
extern unsigned long dirty_throttle_leaks;
// The sum of the min_ratio of all devices, ppm; stays below 100 %.
extern unsigned long bdi_min_ratio;

unsigned long global_dirtyable_memory();
// The thresholds for avail dirtyable pages under the given tunables; rt
// raises both (a real-time or deadline writer).
void dirty_limits_of(unsigned long avail, int ratio, unsigned long bytes, int bg_ratio, unsigned long bg_bytes,
                     bool rt, unsigned long dirty_limit, unsigned long* pthresh, unsigned long* pbg_thresh);
void domain_dirty_limits(dirty_ctl* dtc);
unsigned long __wb_calc_thresh(dirty_ctl* dtc);
void wb_dirty_limits(dirty_ctl* dtc);
long long pos_ratio_polynom(unsigned long setpoint, unsigned long dirty, unsigned long limit);
void wb_position_ratio(dirty_ctl* dtc);
unsigned long wb_max_pause(bdi_writeback* wb, unsigned long wb_dirty);
long wb_min_pause(bdi_writeback* wb, long max_pause, unsigned long task_ratelimit, unsigned long dirty_ratelimit,
                  int* nr_dirtied_pause);
unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh);
void wb_update_dirty_ratelimit(dirty_ctl* dtc, unsigned long dirtied, unsigned long elapsed);
void __wb_update_bandwidth(dirty_ctl* dtc, bool update_ratelimit);
// Recomputes the global dirty limit and the per-CPU budget.
void writeback_set_ratelimit();

}  // namespace orvek
