// Backing devices: where a set of inodes writes its data. Each device holds
// its readahead and I/O sizes, its writeback capabilities, its share limits
// of the dirty threshold and one embedded writeback context, which carries
// the flusher's inode lists and work and the bandwidth estimates.
#pragma once

#include <orvek/atomic.h>
#include <orvek/bitops.h>
#include <orvek/compiler.h>
#include <orvek/flex_proportions.h>
#include <orvek/fs.h>
#include <orvek/irqflags.h>
#include <orvek/list.h>
#include <orvek/rbtree.h>
#include <orvek/refcount.h>
#include <orvek/spinlock.h>
#include <orvek/timer.h>
#include <orvek/types.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

#include <cstdarg>

namespace orvek {

struct device;
struct device_class;
struct dentry;

// Bits of bdi_writeback::state.
enum wb_state : unsigned {
    WB_registered = 0,         // work may be queued
    WB_writeback_running = 1,  // the flusher is writing
    WB_has_dirty_io = 2,       // some inode of the wb is dirty
    WB_start_all = 3,          // a full writeback has been asked for
};

// The statistics of a wb, in pages.
enum wb_stat_item : unsigned {
    WB_RECLAIMABLE,  // dirty
    WB_WRITEBACK,
    WB_DIRTIED,
    WB_WRITTEN,
    NR_WB_STAT_ITEMS
};

// Capability bits of a device.
constexpr unsigned BDI_CAP_WRITEBACK = 1u << 0;
constexpr unsigned BDI_CAP_WRITEBACK_ACCT = 1u << 1;
constexpr unsigned BDI_CAP_STRICTLIMIT = 1u << 2;

// Ratios of a device are parts per million of the dirty threshold.
constexpr unsigned BDI_RATIO_SCALE = 10000;  // per percent
constexpr unsigned MAX_BDI_RATIO = 100 * BDI_RATIO_SCALE;

// Initial write bandwidth and dirty rate limit: 100 MB/s in pages.
constexpr unsigned long INIT_BW = 25600;

struct backing_dev_info;

// The writeback context of a device (one per device: there are no control
// groups). The inode lists and the bandwidth update are guarded by
// list_lock, the work list by work_lock (taken with interrupts off, since
// writeback completion queues work from interrupt context).
struct bdi_writeback {
    backing_dev_info* bdi;
    unsigned long state;  // wb_state bits, changed atomically
    unsigned long last_old_flush;
    list_head b_dirty, b_io, b_more_io, b_dirty_time;
    spinlock_t list_lock;
    atomic_t writeback_inodes;
    s64 stat[NR_WB_STAT_ITEMS];
    unsigned long bw_time_stamp;
    unsigned long dirtied_stamp;
    unsigned long written_stamp;
    unsigned long write_bandwidth;      // pages per second
    unsigned long avg_write_bandwidth;  // smoothed
    unsigned long dirty_ratelimit;      // pages per second
    unsigned long balanced_dirty_ratelimit;
    fprop_local_percpu completions;
    int dirty_exceeded;
    int start_all_reason;
    spinlock_t work_lock;
    list_head work_list;
    delayed_work dwork;     // the flusher
    delayed_work bw_dwork;  // the deferred bandwidth update
    list_head bdi_node;     // in bdi->wb_list
};

// A backing device; allocated zeroed by bdi_alloc and reference counted.
// The ratio fields are guarded by the device lock of the device list.
struct backing_dev_info {
    u64 id;               // from 1, assigned at registration
    struct rb_node rb_node;  // in the id tree
    list_head bdi_list;   // in the device list (RCU)
    unsigned long ra_pages;  // the largest readahead window, in pages
    unsigned long io_pages;  // the largest single I/O, in pages
    refcount_t refcnt;
    unsigned int capabilities;  // BDI_CAP_*
    unsigned int min_ratio;     // ppm
    unsigned int max_ratio;     // ppm
    unsigned int max_prop_frac;  // of FPROP_FRAC_BASE
    atomic_t tot_write_bandwidth;  // non-zero exactly when the device has dirty I/O
    unsigned long last_bdp_sleep;
    bdi_writeback wb;
    list_head wb_list;
    wait_queue_head wb_waitq;
    device* dev;  // the class device, null until registered
    char dev_name[64];
    device* owner;
    timer laptop_mode_wb_timer;
    dentry* debug_dir;
};

ORVEK_C_BEGIN
// The device of inodes that are never written back: capabilities 0, never
// registered. driver_init sets it up first.
extern backing_dev_info noop_backing_dev_info;
// A zeroed, initialised device (capabilities writeback and accounting,
// readahead and I/O of 32 pages), or null without memory.
backing_dev_info* bdi_alloc(int node_id);
// Initialises a zeroed device: 0 or the error of the proportion set-up.
int bdi_init(backing_dev_info* bdi);
// Makes the device visible under the name formatted from fmt: its class
// device, its debugfs directory, an id. 0 at once for a registered device;
// the class device's error leaves it unregistered and reusable.
int bdi_register(backing_dev_info* bdi, const char* fmt, ...) __printf(2, 3);
int bdi_register_va(backing_dev_info* bdi, const char* fmt, va_list args) __printf(2, 0);
// Hides the device, drains its work and releases its minimum share.
void bdi_unregister(backing_dev_info* bdi);
// Drops a reference; the last frees the device.
void bdi_put(backing_dev_info* bdi);
// Takes a reference; the device.
inline backing_dev_info* bdi_get(backing_dev_info* bdi)
{
    refcount_inc(&bdi->refcnt);
    return bdi;
}
// The device that owns bdi; a reference on it is held until unregistration.
void bdi_set_owner(backing_dev_info* bdi, device* owner);
// The device's name, or "(unknown)" before registration.
const char* bdi_dev_name(backing_dev_info* bdi);
// The device of an inode's data: the no-op device for null, else the
// super block's.
backing_dev_info* inode_to_bdi(inode* ino);
// Queues the flusher after the periodic interval, unless it is pending.
void wb_wakeup_delayed(bdi_writeback* wb);
void wb_update_bandwidth_workfn(work_struct* work);

// Boot: the class "bdi" and its debugfs directory; the workqueue
// "writeback" (-ENOMEM if it cannot be made).
int bdi_class_init();
int default_bdi_init();

// The workqueue of the flushers and of the deferred bandwidth updates.
extern workqueue* bdi_wq;
// Every registered device, in registration order; changed under the device
// lock, read under RCU.
extern list_head bdi_list;
ORVEK_C_END

inline bool wb_has_dirty_io(const bdi_writeback* wb) { return test_bit(WB_has_dirty_io, &wb->state); }

inline s64 wb_stat(const bdi_writeback* wb, wb_stat_item item) { return READ_ONCE(wb->stat[item]); }
// One CPU: the exact and the approximate read are the same.
inline s64 wb_stat_sum(const bdi_writeback* wb, wb_stat_item item) { return wb_stat(wb, item); }
inline void wb_stat_mod(bdi_writeback* wb, wb_stat_item item, s64 amount)
{
    irq_save_guard g;
    wb->stat[item] += amount;
}

inline unsigned long wb_stat_error() { return 1; }

}  // namespace orvek
