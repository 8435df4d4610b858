// Dirty-page limits and the throttling of the writers of file pages, the
// flusher services that writeback asks for, and the request that every
// writeback path hands to a mapping's writepage(s) operations.
#pragma once

#include <orvek/compiler.h>
#include <orvek/flex_proportions.h>
#include <orvek/gfp.h>
#include <orvek/sysctl.h>
#include <orvek/timer.h>
#include <orvek/types.h>

namespace orvek {

struct address_space;
struct folio;
struct backing_dev_info;
struct bdi_writeback;
struct work_struct;

// Flags of balance_dirty_pages_ratelimited_flags.
constexpr unsigned DIRTY_THROTTLE_NOWAIT = 1u << 0;  // never sleep: -EAGAIN instead

// Why the flushers are asked to write.
enum wb_reason : int {
    WB_REASON_BACKGROUND = 0,
    WB_REASON_VMSCAN = 1,
    WB_REASON_SYNC = 2,
    WB_REASON_PERIODIC = 3,
    WB_REASON_LAPTOP_TIMER = 4,
    WB_REASON_FS_FREE_SPACE = 5,
    WB_REASON_FORKER_THREAD = 6,
    WB_REASON_FOREIGN_FLUSH = 7,
};

// A writeback domain: the global share of completed writeback among the
// devices, and the hard dirty limit. dirty_limit and its time stamp are
// guarded by the domain lock.
struct wb_domain {
    fprop_global completions;
    timer period_timer;        // ages the completions (deferrable)
    unsigned long period_time;  // jiffies of the next aging; 0: aging stopped
    unsigned long dirty_limit_tstamp;
    unsigned long dirty_limit;  // follows the dirty threshold up at once, down slowly
};

// Writeback modes: background (busy folios may be skipped) or data
// integrity (waits for folios already under writeback).
enum writeback_sync_modes : int { WB_SYNC_NONE = 0, WB_SYNC_ALL = 1 };

// One writeback request.
struct writeback_control {
    long nr_to_write;     // pages still to write
    long pages_skipped;   // pages a writepage gave back
    loff_t range_start;   // bytes; range_end inclusive, 0..2^63-1 the whole file
    loff_t range_end;
    writeback_sync_modes sync_mode;
    unsigned for_kupdate : 1;
    unsigned for_background : 1;
    unsigned tagged_writepages : 1;
    unsigned for_reclaim : 1;
    unsigned range_cyclic : 1;
    unsigned for_sync : 1;
    unsigned unpinned_fscache_wb : 1;
    unsigned no_cgroup_owner : 1;
    unsigned punt_to_cgroup : 1;
    void* swap_plug;
};

// A writepage result: the folio was not written, is still locked and is to
// stay active.
constexpr int WRITEPAGE_ACTIVATE = 0x80000;

ORVEK_C_BEGIN
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
extern unsigned int dirty_writeback_interval;  // centiseconds
extern unsigned int dirty_expire_interval;     // centiseconds
extern int laptop_mode;                        // jiffies; 0 is off
extern wb_domain global_wb_domain;

// Called after a task dirtied pages of the mapping: may make it wait for
// writeback when too much of memory is dirty. 0, or -EAGAIN with
// DIRTY_THROTTLE_NOWAIT when the task would have had to pause.
int balance_dirty_pages_ratelimited_flags(address_space* mapping, unsigned int flags);
void balance_dirty_pages_ratelimited(address_space* mapping);
// The global background and dirty thresholds, in pages.
void global_dirty_limits(unsigned long* pbackground, unsigned long* pdirty);
// The wb's share of a global threshold.
unsigned long wb_calc_thresh(bdi_writeback* wb, unsigned long thresh);
// Whether background writeback of the wb should go on.
bool wb_over_bg_thresh(bdi_writeback* wb);
// The bandwidth estimate of the wb, without a rate-limit update.
void wb_update_bandwidth(bdi_writeback* wb);
// One page of writeback of the wb has completed.
void wb_writeout_inc(bdi_writeback* wb);
int wb_domain_init(wb_domain* dom, gfp_t gfp);

// The share limits of a device: 0 or -EINVAL.
int bdi_set_min_ratio(backing_dev_info* bdi, unsigned int min_ratio);
int bdi_set_max_ratio(backing_dev_info* bdi, unsigned int max_ratio);
int bdi_set_min_ratio_no_scale(backing_dev_info* bdi, unsigned int min_ratio);
int bdi_set_max_ratio_no_scale(backing_dev_info* bdi, unsigned int max_ratio);
int bdi_set_min_bytes(backing_dev_info* bdi, u64 min_bytes);
int bdi_set_max_bytes(backing_dev_info* bdi, u64 max_bytes);
int bdi_set_strict_limit(backing_dev_info* bdi, unsigned int strict_limit);
u64 bdi_get_min_bytes(backing_dev_info* bdi);
u64 bdi_get_max_bytes(backing_dev_info* bdi);

// Laptop mode: deferred writeback after the last I/O.
void laptop_mode_timer_fn(timer* t);
void laptop_io_completion(backing_dev_info* bdi);
void laptop_sync_completion();

int page_writeback_cpu_online(unsigned int cpu);

// Pages dirtied by exited tasks and not yet charged to anyone.
void dirty_throttle_exit_leak(unsigned long nr_dirtied);

int dirty_background_ratio_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
int dirty_background_bytes_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
int dirty_ratio_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
int dirty_bytes_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
int dirty_writeback_centisecs_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);

// Flusher services (inode writeback).
// Starts background writeback of the wb.
void wb_start_background_writeback(bdi_writeback* wb);
// Wakes the wb's flusher at once.
void wb_wakeup(bdi_writeback* wb);
// Asks the flushers of every device to write, for reason.
void wakeup_flusher_threads(wb_reason reason);
// The flusher work of a wb.
void wb_workfn(work_struct* work);

// Before writing a locked folio: clears its dirty bit (and the dirty
// accounting); false when it was not dirty.
bool folio_clear_dirty_for_io(folio* f);
ORVEK_C_END

}  // namespace orvek
