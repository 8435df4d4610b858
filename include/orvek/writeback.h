// Dirty-page limits and the throttling of the writers of file pages, the
// flusher services that writeback asks for, and the request that every
// writeback path hands to a mapping's writepage(s) operations.
#pragma once

#include <orvek/bio.h>
#include <orvek/compiler.h>
#include <orvek/flex_proportions.h>
#include <orvek/gfp.h>
#include <orvek/sysctl.h>
#include <orvek/timer.h>
#include <orvek/types.h>

namespace orvek {

struct address_space;
struct folio;
struct inode;
struct page;
struct superblock;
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

// The last byte of any file: the range_end of a request for the whole file.
constexpr loff_t WHOLE_FILE_END = 0x7fffffffffffffffll;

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

// The request flags a write of this writeback's folios carries: synchronous
// for data integrity, background for periodic and background writeback.
inline blk_opf_t wbc_to_write_flags(const writeback_control* wbc)
{
    if (wbc->sync_mode == WB_SYNC_ALL)
        return OPF_SYNC;
    if (wbc->for_kupdate || wbc->for_background)
        return OPF_BACKGROUND;
    return 0;
}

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

// The super block's list of inodes with folios under writeback: an inode
// joins it when its first folio starts writeback and leaves it when its
// last one ends (called with the mapping's index lock held).
void sb_mark_inode_writeback(inode* ino);
void sb_clear_inode_writeback(inode* ino);

// ---- Folio dirty and writeback state ----------------------------------------------
// The dirty bit is only ever set by test-and-set and cleared by
// test-and-clear; the counters and index marks follow the side that changed
// it. Marks change under the mapping's index lock with interrupts saved.

// Marks a folio dirty through its mapping's dirty_folio operation (an
// empty slot: the bit alone); true if it was clean.
bool folio_mark_dirty(folio* f);
// set_page_dirty with the page's folio locked around it.
bool set_page_dirty_lock(page* pg);
// The dirty_folio of mappings that are never written back: the bit only.
bool noop_dirty_folio(address_space* mapping, folio* f);
// The dirty_folio of mappings without buffers: the bit, the counters, the
// dirty mark and the host inode's pages-dirty state.
bool filemap_dirty_folio(address_space* mapping, folio* f);
// Counts and marks a folio whose dirty bit the caller has just set; warns
// once for a folio that is not up to date when warn is set. A folio that
// truncation took out of the mapping stays unmarked.
void __folio_mark_dirty(folio* f, address_space* mapping, int warn);
// Before writing a locked folio: write-protects its mappings, clears its
// dirty bit (and the dirty accounting); false when it was not dirty.
bool folio_clear_dirty_for_io(folio* f);
// Drops the dirty state of a folio that truncation removes.
void __folio_cancel_dirty(folio* f);
// A writepage that does not write the folio gives it back dirty; the pages
// are counted as skipped, not as newly dirtied.
bool folio_redirty_for_writepage(writeback_control* wbc, folio* f);
// Sets the writeback bit of a locked folio and its mark (dropping the
// towrite mark unless keep_write); true if it was already set.
bool __folio_start_writeback(folio* f, bool keep_write);
bool set_page_writeback(page* pg);
// Waits for the end of writeback: 0, or -EINTR on a fatal signal.
int folio_wait_writeback_killable(folio* f);

// ---- The writeback walk --------------------------------------------------------------
// Called by write_cache_pages for every locked folio it cleared for I/O;
// the callback unlocks it (or returns WRITEPAGE_ACTIVATE with it locked).
using writepage_t = int (*)(folio* f, writeback_control* wbc, void* data);

// Sets the towrite mark on every dirty-marked entry of the index range
// [start, end], dropping the index lock every 4096 entries.
void tag_pages_for_writeback(address_space* mapping, unsigned long start, unsigned long end);
// Writes the dirty folios of the request's range (or from the mapping's
// cursor, for a cyclic request) through writepage: 0 or the first error
// (the only one, for a background request, which stops there).
int write_cache_pages(address_space* mapping, writeback_control* wbc, writepage_t writepage, void* data);
// Writes a mapping's dirty data through its writepages, or writepage one
// folio at a time: 0 or the error; -ENOMEM is retried for integrity.
int do_writepages(address_space* mapping, writeback_control* wbc);
// Writes an inode's own record (not its data) if it is dirty, waiting for
// it when wait is set: 0 or the error of the file system's write_inode.
int sync_inode_metadata(inode* ino, int wait);

// ---- Inode writeback ------------------------------------------------------------------
// The age after which timestamp-only dirt is written ("dirtytime_expire_seconds").
extern unsigned int dirtytime_expire_interval;
// Writes one inode (pages and record) outside the flusher; an inode under
// writeback is skipped (WB_SYNC_NONE) or waited for (WB_SYNC_ALL). 0 or the
// first error of writepages, the page wait or write_inode.
int writeback_single_inode(inode* ino, writeback_control* wbc);
// Start non-integrity writeback of the superblock's inodes on its device's
// flusher and wait until that work is done; s_umount must be held (the
// try_to form takes it shared if it can, and does nothing while the flusher
// already writes).
void writeback_inodes_sb(superblock* sb, wb_reason reason);
void writeback_inodes_sb_nr(superblock* sb, unsigned long nr, wb_reason reason);
void try_to_writeback_inodes_sb(superblock* sb, wb_reason reason);
// Data-integrity writeback of the superblock: writes every inode dirty at
// the call and waits for every page under writeback; s_umount held.
void sync_inodes_sb(superblock* sb);
// A flush-everything request to one device's flushers.
void wakeup_flusher_threads_bdi(backing_dev_info* bdi, wb_reason reason);
// The handler of "dirtytime_expire_seconds": 0 stops the expiry work, any
// other value runs it at once.
int dirtytime_interval_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
int start_dirtytime_writeback();
ORVEK_C_END

}  // namespace orvek
