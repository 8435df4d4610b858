// Inode writeback: which inodes are dirty, in what order they go out, and
// the flusher of each backing device that writes them.
//
// A dirty inode sits on one of the lists of its device's writeback context:
// b_dirty (waiting, newest at the head), b_io (taken by the current pass
// from the tail), b_more_io (cut short, back to b_io at the next pass) and
// b_dirty_time (only its timestamps are dirty). The flusher (wb_workfn, the
// context's delayed work on the "writeback" workqueue) runs queued work
// items first, then a pending flush-everything request, then periodic
// writeback of old data, then background writeback while dirty memory is
// above the background threshold.
//
// Locks: the context's list_lock is taken before an inode's i_lock; neither
// is held while pages are written. The work list is changed with interrupts
// off, since work is finished and queued from any context.
#include "internal.h"

#include <orvek/atomic.h>
#include <orvek/backing-dev.h>
#include <orvek/bitops.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/mmzone.h>
#include <orvek/pagemap.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/rwsem.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/sysctl.h>
#include <orvek/vmstat.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>
#include <orvek/writeback.h>

namespace orvek {

unsigned int dirtytime_expire_interval = 12 * 60 * 60;  // seconds

namespace {

// The least a non-integrity pass writes of one inode before it moves on:
// 4 MiB, so that seeks do not dominate.
constexpr long MIN_WRITEBACK_PAGES = 1024;
// The share of the global dirty limit one inode may take per turn.
constexpr unsigned long DIRTY_SCOPE = 8;

// Waits for a set of queued work items: the requester holds one count,
// each queued item another.
struct wb_completion {
    atomic_t cnt;
    wait_queue_head* waitq;
};

// One request to a flusher; on the requester's stack unless auto_free.
struct wb_writeback_work {
    long nr_pages;
    superblock* sb;
    writeback_sync_modes sync_mode;
    unsigned tagged_writepages : 1;
    unsigned for_kupdate : 1;
    unsigned range_cyclic : 1;
    unsigned for_background : 1;
    unsigned for_sync : 1;
    unsigned auto_free : 1;
    wb_reason reason;
    list_head list;  // in work_list
    wb_completion* done;
};

inline void wb_completion_init(wb_completion* done, backing_dev_info* bdi)
{
    atomic_set(&done->cnt, 1);
    done->waitq = &bdi->wb_waitq;
}

inline inode* wb_inode(list_head* head) { return owner_of<&inode::i_io_list>(head); }

inline bool bdi_has_dirty_io(backing_dev_info* bdi) { return atomic_read(&bdi->tot_write_bandwidth) != 0; }

inline bool mapping_tagged(address_space* mapping, xa_mark_t tag) { return xa_marked(&mapping->folios, tag); }

inline bool sb_is_blkdev_sb(const superblock* sb) { return sb == blockdev_superblock; }
inline bool inode_is_blkdev(const inode* ino) { return sb_is_blkdev_sb(ino->i_sb); }

// ---- List bookkeeping ---------------------------------------------------------

// The context's lists became non-empty: its device now has dirty I/O.
bool wb_io_lists_populated(bdi_writeback* wb)
{
    if (wb_has_dirty_io(wb))
        return false;
    set_bit(WB_has_dirty_io, &wb->state);
    WARN_ON_ONCE(!wb->avg_write_bandwidth);
    atomic_add(static_cast<int>(wb->avg_write_bandwidth), &wb->bdi->tot_write_bandwidth);
    return true;
}

void wb_io_lists_depopulated(bdi_writeback* wb)
{
    if (wb_has_dirty_io(wb) && list_empty(&wb->b_dirty) && list_empty(&wb->b_io) && list_empty(&wb->b_more_io)) {
        clear_bit(WB_has_dirty_io, &wb->state);
        WARN_ON_ONCE(atomic_sub_return(static_cast<int>(wb->avg_write_bandwidth), &wb->bdi->tot_write_bandwidth) < 0);
    }
}

// Moves the inode to the head of one of the context's lists; true when the
// context's lists went from empty to populated. list_lock and i_lock held.
bool inode_io_list_move_locked(inode* ino, bdi_writeback* wb, list_head* head)
{
    WARN_ON_ONCE(ino->i_state & I_FREEING);
    list_move(&ino->i_io_list, head);
    if (head != &wb->b_dirty_time)
        return wb_io_lists_populated(wb);
    wb_io_lists_depopulated(wb);
    return false;
}

// Takes a clean inode off the lists; it is no longer the flusher's to place.
void inode_io_list_remove_locked(inode* ino, bdi_writeback* wb)
{
    ino->i_state &= ~I_SYNC_QUEUED;
    list_del_init(&ino->i_io_list);
    wb_io_lists_depopulated(wb);
}

// Back to b_dirty, keeping that list in age order: an inode older than the
// newest one there is treated as dirtied now. list_lock and i_lock held.
void redirty_tail_locked(inode* ino, bdi_writeback* wb)
{
    ino->i_state &= ~I_SYNC_QUEUED;
    if (ino->i_state & I_FREEING) {
        list_del_init(&ino->i_io_list);
        wb_io_lists_depopulated(wb);
        return;
    }
    if (!list_empty(&wb->b_dirty)) {
        inode* newest = wb_inode(wb->b_dirty.next);
        if (time_before(ino->dirtied_when, newest->dirtied_when))
            ino->dirtied_when = jiffies;
    }
    inode_io_list_move_locked(ino, wb, &wb->b_dirty);
}

void redirty_tail(inode* ino, bdi_writeback* wb)
{
    spin_guard g(&ino->i_lock);
    redirty_tail_locked(ino, wb);
}

// Writeback of the inode was cut short: it goes on at the next pass.
void requeue_io(inode* ino, bdi_writeback* wb) { inode_io_list_move_locked(ino, wb, &wb->b_more_io); }

// Whether the inode was dirtied after t. A dirtied_when in the future means
// the tick counter wrapped while the inode stayed dirty: that is expired.
bool inode_dirtied_after(const inode* ino, unsigned long t)
{
    return time_after(ino->dirtied_when, t) && time_before_eq(ino->dirtied_when, jiffies);
}

// Moves the inodes of delaying dirtied at or before dirtied_before to the
// head of dispatch, oldest last, grouped by superblock so that each
// superblock is locked once per pass. list_lock held.
int move_expired_inodes(list_head* delaying, list_head* dispatch, unsigned long dirtied_before)
{
    LIST_HEAD(tmp);
    int moved = 0;
    bool do_sb_sort = false;
    superblock* sb = nullptr;
    while (!list_empty(delaying)) {
        inode* ino = wb_inode(delaying->prev);
        if (inode_dirtied_after(ino, dirtied_before))
            break;
        list_move(&ino->i_io_list, &tmp);
        moved++;
        {
            spin_guard g(&ino->i_lock);
            ino->i_state |= I_SYNC_QUEUED;
        }
        if (sb_is_blkdev_sb(ino->i_sb))
            continue;
        if (sb && sb != ino->i_sb)
            do_sb_sort = true;
        sb = ino->i_sb;
    }
    if (!do_sb_sort) {
        list_splice(&tmp, dispatch);
        return moved;
    }
    while (!list_empty(&tmp)) {
        sb = wb_inode(tmp.prev)->i_sb;
        for (list_head *pos = tmp.prev, *prev = pos->prev; pos != &tmp; pos = prev, prev = pos->prev) {
            inode* ino = wb_inode(pos);
            if (ino->i_sb == sb)
                list_move(&ino->i_io_list, dispatch);
        }
    }
    return moved;
}

// Fills b_io for a pass: what was cut short, then the inodes dirtied at or
// before dirtied_before, then the timestamp-only inodes that expired (all of
// them up to the cutoff for a sync). list_lock held.
void queue_io(bdi_writeback* wb, wb_writeback_work* work, unsigned long dirtied_before)
{
    list_splice_init(&wb->b_more_io, &wb->b_io);
    int moved = move_expired_inodes(&wb->b_dirty, &wb->b_io, dirtied_before);
    unsigned long time_expire_jif = dirtied_before;
    if (!work->for_sync)
        time_expire_jif = jiffies - dirtytime_expire_interval * HZ;
    moved += move_expired_inodes(&wb->b_dirty_time, &wb->b_io, time_expire_jif);
    if (moved)
        wb_io_lists_populated(wb);
}

// ---- Waiting for I_SYNC -------------------------------------------------------

// i_lock held; dropped while sleeping and held again on return.
void __inode_wait_for_writeback(inode* ino)
{
    while (ino->i_state & I_SYNC) {
        spin_unlock(&ino->i_lock);
        wait_on_bit(&ino->i_state, __I_SYNC, TASK_UNINTERRUPTIBLE);
        spin_lock(&ino->i_lock);
    }
}

// The flusher's wait: it holds no reference on the inode, so it sleeps at
// most once and never looks at the inode again. i_lock held, released.
void inode_sleep_on_writeback(inode* ino)
{
    waitqueue_head* wqh = bit_waitqueue(&ino->i_state, __I_SYNC);
    bit_wait_entry wait{};
    wait.key.word = &ino->i_state;
    wait.key.bit = __I_SYNC;
    init_wait_entry(&wait.entry, 0);
    wait.entry.wake_fn = wake_bit_function;
    prepare_to_wait(wqh, &wait.entry, TASK_UNINTERRUPTIBLE);
    bool sleep = ino->i_state & I_SYNC;
    spin_unlock(&ino->i_lock);
    if (sleep)
        schedule();
    finish_wait(wqh, &wait.entry);
}

// The end of a writeback of the inode. i_lock held.
void inode_sync_complete(inode* ino)
{
    ino->i_state &= ~I_SYNC;
    inode_add_lru(ino);
    barrier();
    wake_up_bit(&ino->i_state, __I_SYNC);
}

// ---- Writing one inode --------------------------------------------------------

int write_inode(inode* ino, writeback_control* wbc)
{
    const superblock_operations* op = ino->i_sb->s_op;
    if (op && op->write_inode && !is_bad_inode(ino))
        return op->write_inode(ino, wbc);
    return 0;
}

// Writes the inode's pages and, if its metadata is dirty, the inode itself.
// The caller holds I_SYNC.
int __writeback_single_inode(inode* ino, writeback_control* wbc)
{
    address_space* mapping = ino->i_mapping;
    WARN_ON(!(ino->i_state & I_SYNC));

    int ret = do_writepages(mapping, wbc);
    // Integrity writeback waits here, unless it is a sync, which waits for
    // the whole superblock at once afterwards.
    if (wbc->sync_mode == WB_SYNC_ALL && !wbc->for_sync) {
        int err = filemap_fdatawait_range(mapping, 0, WHOLE_FILE_END);
        if (ret == 0)
            ret = err;
    }
    // Expired or synced timestamps become inode dirt, so that the file
    // system writes them with the inode.
    if ((ino->i_state & I_DIRTY_TIME) &&
        (wbc->sync_mode == WB_SYNC_ALL || time_after(jiffies, ino->dirtied_time_when + dirtytime_expire_interval * HZ)))
        __mark_inode_dirty(ino, int(I_DIRTY_SYNC));

    unsigned long dirty;
    {
        spin_guard g(&ino->i_lock);
        dirty = ino->i_state & I_DIRTY;
        ino->i_state &= ~dirty;
        // Pages dirtied during the write keep the inode dirty; a dirtier
        // that saw I_DIRTY_PAGES set before it was cleared above left it
        // to this check.
        barrier();
        if (mapping_tagged(mapping, PAGECACHE_TAG_DIRTY))
            ino->i_state |= I_DIRTY_PAGES;
    }
    if (dirty & ~I_DIRTY_PAGES) {
        int err = write_inode(ino, wbc);
        if (err) {
            // Not written: the inode stays dirty and is tried again later
            // (the caller places it by its state).
            spin_guard g(&ino->i_lock);
            ino->i_state |= dirty & I_DIRTY_INODE;
        }
        if (ret == 0)
            ret = err;
    }
    return ret;
}

// Where the flusher puts an inode it has written. list_lock and i_lock held.
void requeue_inode(inode* ino, bdi_writeback* wb, writeback_control* wbc)
{
    if (ino->i_state & I_FREEING)
        return;
    // Dirtied again during an integrity pass: not taken again by this pass.
    if ((ino->i_state & I_DIRTY) && (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages))
        ino->dirtied_when = jiffies;
    if (wbc->pages_skipped) {
        // Pages the file system could not write now: try later.
        if (ino->i_state & I_DIRTY_ALL)
            redirty_tail_locked(ino, wb);
        else
            inode_io_list_remove_locked(ino, wb);
        return;
    }
    if (mapping_tagged(ino->i_mapping, PAGECACHE_TAG_DIRTY)) {
        if (wbc->nr_to_write <= 0)
            requeue_io(ino, wb);  // its slice is used up; more at the next pass
        else
            redirty_tail_locked(ino, wb);  // blocked by something else: wait a turn instead of spinning
    } else if (ino->i_state & I_DIRTY) {
        redirty_tail_locked(ino, wb);
    } else if (ino->i_state & I_DIRTY_TIME) {
        ino->dirtied_when = jiffies;
        inode_io_list_move_locked(ino, wb, &wb->b_dirty_time);
        ino->i_state &= ~I_SYNC_QUEUED;
    } else {
        inode_io_list_remove_locked(ino, wb);
    }
}

// How many pages one inode may write in this turn.
long writeback_chunk_size(bdi_writeback* wb, wb_writeback_work* work)
{
    if (work->sync_mode == WB_SYNC_ALL || work->tagged_writepages)
        return LONG_MAX;
    unsigned long pages = min(wb->avg_write_bandwidth / 2, READ_ONCE(global_wb_domain.dirty_limit) / DIRTY_SCOPE);
    pages = min(pages, static_cast<unsigned long>(work->nr_pages));
    pages = (pages + MIN_WRITEBACK_PAGES) / MIN_WRITEBACK_PAGES * MIN_WRITEBACK_PAGES;
    return static_cast<long>(min(pages, static_cast<unsigned long>(LONG_MAX)));
}

// Once something was written, a pass over one superblock (or over all of
// them) ends after 100 ms or when the work's pages are done, so that other
// superblocks and queued work get their turn.
bool writeback_slice_done(unsigned long start_time, long wrote, const wb_writeback_work* work)
{
    return wrote && (time_is_before_jiffies(start_time + HZ / 10) || work->nr_pages <= 0);
}

// Writes inodes of sb from the tail of b_io; returns the pages and inodes
// cleaned. list_lock held (dropped while writing).
long writeback_sb_inodes(superblock* sb, bdi_writeback* wb, wb_writeback_work* work)
{
    writeback_control wbc{};
    wbc.sync_mode = work->sync_mode;
    wbc.tagged_writepages = work->tagged_writepages;
    wbc.for_kupdate = work->for_kupdate;
    wbc.for_background = work->for_background;
    wbc.for_sync = work->for_sync;
    wbc.range_cyclic = work->range_cyclic;
    wbc.range_start = 0;
    wbc.range_end = WHOLE_FILE_END;
    unsigned long start_time = jiffies;
    long total_wrote = 0;

    while (!list_empty(&wb->b_io)) {
        inode* ino = wb_inode(wb->b_io.prev);
        if (ino->i_sb != sb) {
            if (work->sb) {
                // Only this superblock is asked for: the others wait.
                redirty_tail(ino, wb);
                continue;
            }
            break;  // the caller locks the next superblock
        }
        spin_lock(&ino->i_lock);
        if (ino->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
            redirty_tail_locked(ino, wb);
            spin_unlock(&ino->i_lock);
            continue;
        }
        if ((ino->i_state & I_SYNC) && wbc.sync_mode != WB_SYNC_ALL) {
            // Someone else writes it; an integrity pass will wait for it.
            requeue_io(ino, wb);
            spin_unlock(&ino->i_lock);
            continue;
        }
        spin_unlock(&wb->list_lock);
        if (ino->i_state & I_SYNC) {
            inode_sleep_on_writeback(ino);
            spin_lock(&wb->list_lock);
            continue;
        }
        ino->i_state |= I_SYNC;
        spin_unlock(&ino->i_lock);

        long write_chunk = writeback_chunk_size(wb, work);
        wbc.nr_to_write = write_chunk;
        wbc.pages_skipped = 0;
        __writeback_single_inode(ino, &wbc);

        work->nr_pages -= write_chunk - wbc.nr_to_write;
        long wrote = write_chunk - wbc.nr_to_write - wbc.pages_skipped;
        total_wrote += wrote > 0 ? wrote : 0;
        if (need_resched()) {
            // What this pass has plugged goes out before the writer yields.
            blk_flush_plug(current->plug, false);
            cond_resched();
        }

        spin_lock(&wb->list_lock);
        {
            spin_guard guard(&ino->i_lock);
            if (!(ino->i_state & I_DIRTY_ALL))
                total_wrote++;
            requeue_inode(ino, wb, &wbc);
            inode_sync_complete(ino);
        }

        if (writeback_slice_done(start_time, total_wrote, work))
            break;
    }
    return total_wrote;
}

// Writes the inodes of b_io of every superblock that can be locked now.
// list_lock held.
long __writeback_inodes_wb(bdi_writeback* wb, wb_writeback_work* work)
{
    unsigned long start_time = jiffies;
    long wrote = 0;
    while (!list_empty(&wb->b_io)) {
        inode* ino = wb_inode(wb->b_io.prev);
        superblock* sb = ino->i_sb;
        if (!super_trylock_shared(sb)) {
            // Being unmounted or remounted: leave it to the next pass.
            redirty_tail(ino, wb);
            continue;
        }
        wrote += writeback_sb_inodes(sb, wb, work);
        up_read(&sb->s_umount);
        if (writeback_slice_done(start_time, wrote, work))
            break;
    }
    return wrote;
}

// One pass of at most nr_pages for the rescuer thread.
long writeback_inodes_wb(bdi_writeback* wb, long nr_pages, wb_reason reason)
{
    wb_writeback_work work{};
    work.nr_pages = nr_pages;
    work.sync_mode = WB_SYNC_NONE;
    work.range_cyclic = 1;
    work.reason = reason;
    blk_plug plug;
    blk_start_plug(&plug);
    {
        spin_guard guard(&wb->list_lock);
        if (list_empty(&wb->b_io))
            queue_io(wb, &work, jiffies);
        __writeback_inodes_wb(wb, &work);
    }
    blk_finish_plug(&plug);
    return nr_pages - work.nr_pages;
}

// Runs one work item: passes over b_io until its pages are written or there
// is nothing more to write. Returns the pages written.
long wb_writeback(bdi_writeback* wb, wb_writeback_work* work)
{
    long nr_pages = work->nr_pages;
    // Inodes dirtied after the start are not chased, so a sync ends.
    unsigned long dirtied_before = jiffies;
    // The pass's bios reach the device together.
    blk_plug plug;
    blk_start_plug(&plug);
    // Whether this item has filled b_io itself yet.
    bool queued = false;
    spin_lock(&wb->list_lock);
    for (;;) {
        if (work->nr_pages <= 0)
            break;
        // Periodic and background writeback make way for explicit work.
        if ((work->for_background || work->for_kupdate) && !list_empty(&wb->work_list))
            break;
        if (work->for_background && !wb_over_bg_thresh(wb))
            break;
        if (work->for_kupdate)
            dirtied_before = jiffies - msecs_to_jiffies(dirty_expire_interval * 10);
        else if (work->for_background)
            dirtied_before = jiffies;

        if (list_empty(&wb->b_io)) {
            queue_io(wb, work, dirtied_before);
            queued = true;
        }
        long progress = work->sb ? writeback_sb_inodes(work->sb, wb, work) : __writeback_inodes_wb(wb, work);

        // Inodes go to b_io in batches: go on while a batch makes progress
        // or this item has not filled b_io itself yet.
        if (progress || !queued)
            continue;
        if (list_empty(&wb->b_more_io))
            break;
        // Nothing was written, only busy inodes are left: wait for the
        // oldest one, then try again.
        inode* ino = wb_inode(wb->b_more_io.prev);
        spin_lock(&ino->i_lock);
        spin_unlock(&wb->list_lock);
        inode_sleep_on_writeback(ino);
        spin_lock(&wb->list_lock);
    }
    spin_unlock(&wb->list_lock);
    blk_finish_plug(&plug);
    return nr_pages - work->nr_pages;
}

// ---- Work items ---------------------------------------------------------------

void finish_writeback_work(wb_writeback_work* work)
{
    wb_completion* done = work->done;
    if (work->auto_free)
        kfree(work);
    if (done) {
        wait_queue_head* waitq = done->waitq;
        // The requester's stack may go once the count drops to 0.
        if (atomic_dec_return(&done->cnt) == 0)
            wake_up_all(waitq);
    }
}

void wb_queue_work(bdi_writeback* wb, wb_writeback_work* work)
{
    if (work->done)
        atomic_inc(&work->done->cnt);
    spin_irqsave_guard g(&wb->work_lock);
    if (test_bit(WB_registered, &wb->state)) {
        list_add_tail(&work->list, &wb->work_list);
        mod_delayed_work(bdi_wq, &wb->dwork, 0);
    } else {
        finish_writeback_work(work);
    }
}

void wb_wait_for_completion(wb_completion* done)
{
    atomic_dec(&done->cnt);
    wait_event(*done->waitq, !atomic_read(&done->cnt));
}

wb_writeback_work* get_next_work_item(bdi_writeback* wb)
{
    spin_irqsave_guard g(&wb->work_lock);
    if (list_empty(&wb->work_list))
        return nullptr;
    wb_writeback_work* work = list_first_entry(&wb->work_list, wb_writeback_work, list);
    list_del_init(&work->list);
    return work;
}

// What a flush-everything or periodic pass aims at: every dirty page and
// inode.
long get_nr_dirty_pages()
{
    return static_cast<long>(global_node_page_state(NR_FILE_DIRTY)) + get_nr_dirty_inodes();
}

long wb_check_start_all(bdi_writeback* wb)
{
    if (!test_bit(WB_start_all, &wb->state))
        return 0;
    long nr_pages = get_nr_dirty_pages();
    long written = 0;
    if (nr_pages) {
        wb_writeback_work work{};
        work.nr_pages = nr_pages;
        work.sync_mode = WB_SYNC_NONE;
        work.range_cyclic = 1;
        work.reason = static_cast<wb_reason>(wb->start_all_reason);
        written = wb_writeback(wb, &work);
    }
    clear_bit(WB_start_all, &wb->state);
    return written;
}

long wb_check_old_data_flush(bdi_writeback* wb)
{
    if (!dirty_writeback_interval)
        return 0;
    unsigned long expired = wb->last_old_flush + msecs_to_jiffies(dirty_writeback_interval * 10);
    if (time_before(jiffies, expired))
        return 0;
    wb->last_old_flush = jiffies;
    long nr_pages = get_nr_dirty_pages();
    if (!nr_pages)
        return 0;
    wb_writeback_work work{};
    work.nr_pages = nr_pages;
    work.sync_mode = WB_SYNC_NONE;
    work.for_kupdate = 1;
    work.range_cyclic = 1;
    work.reason = WB_REASON_PERIODIC;
    return wb_writeback(wb, &work);
}

long wb_check_background_flush(bdi_writeback* wb)
{
    if (!wb_over_bg_thresh(wb))
        return 0;
    wb_writeback_work work{};
    work.nr_pages = LONG_MAX;
    work.sync_mode = WB_SYNC_NONE;
    work.for_background = 1;
    work.range_cyclic = 1;
    work.reason = WB_REASON_BACKGROUND;
    return wb_writeback(wb, &work);
}

long wb_do_writeback(bdi_writeback* wb)
{
    long wrote = 0;
    set_bit(WB_writeback_running, &wb->state);
    while (wb_writeback_work* work = get_next_work_item(wb)) {
        wrote += wb_writeback(wb, work);
        finish_writeback_work(work);
    }
    wrote += wb_check_start_all(wb);
    wrote += wb_check_old_data_flush(wb);
    wrote += wb_check_background_flush(wb);
    clear_bit(WB_writeback_running, &wb->state);
    return wrote;
}

// A flush-everything request to one context; requests coalesce while one
// is pending.
void wb_start_writeback(bdi_writeback* wb, wb_reason reason)
{
    if (!wb_has_dirty_io(wb))
        return;
    if (test_bit(WB_start_all, &wb->state) || test_and_set_bit(WB_start_all, &wb->state))
        return;
    wb->start_all_reason = reason;
    wb_wakeup(wb);
}

void __wakeup_flusher_threads_bdi(backing_dev_info* bdi, wb_reason reason)
{
    if (!bdi_has_dirty_io(bdi))
        return;
    for (bdi_writeback& wb : list_entries<&bdi_writeback::bdi_node>(&bdi->wb_list))
        wb_start_writeback(&wb, reason);
}

// ---- Superblock writeback -----------------------------------------------------

void __writeback_inodes_sb_nr(superblock* sb, unsigned long nr, wb_reason reason, bool skip_if_busy)
{
    backing_dev_info* bdi = sb->s_bdi;
    wb_completion done;
    wb_completion_init(&done, bdi);
    wb_writeback_work work{};
    work.nr_pages = static_cast<long>(min(nr, static_cast<unsigned long>(LONG_MAX)));
    work.sb = sb;
    work.sync_mode = WB_SYNC_NONE;
    work.tagged_writepages = 1;
    work.reason = reason;
    work.done = &done;
    if (!bdi_has_dirty_io(bdi) || bdi == &noop_backing_dev_info)
        return;
    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    if (!(skip_if_busy && test_bit(WB_writeback_running, &bdi->wb.state)))
        wb_queue_work(&bdi->wb, &work);
    wb_wait_for_completion(&done);
}

// ---- Timestamp expiry ---------------------------------------------------------

void wakeup_dirtytime_writeback(work_struct* w);
constinit delayed_work dirtytime_work{};

void wakeup_dirtytime_writeback(work_struct*)
{
    {
        rcu_read_guard rcu;
        for (backing_dev_info& bdi : list_entries<&backing_dev_info::bdi_list>(&bdi_list)) {
            for (bdi_writeback& wb : list_entries<&bdi_writeback::bdi_node>(&bdi.wb_list)) {
                if (!list_empty(&wb.b_dirty_time))
                    wb_wakeup(&wb);
            }
        }
    }
    if (dirtytime_expire_interval)
        schedule_delayed_work(&dirtytime_work, dirtytime_expire_interval * HZ);
}

// The longest interval whose tick count still compares as a time ahead on a
// 32-bit jiffies counter: INT_MAX ticks of 100 Hz.
constexpr int dirtytime_expire_max = 0x7fffffff / int(HZ);

ctl_table vm_fs_writeback_table[] = {
    {.procname = "dirtytime_expire_seconds", .data = &dirtytime_expire_interval,
     .maxlen = sizeof(dirtytime_expire_interval), .mode = 0644, .proc_handler = dirtytime_interval_handler,
     .extra1 = const_cast<int*>(SYSCTL_ZERO), .extra2 = const_cast<int*>(&dirtytime_expire_max)},
};

}  // namespace

// ---- Marking dirty ------------------------------------------------------------

void __mark_inode_dirty(inode* ino, int flags_in)
{
    superblock* sb = ino->i_sb;
    unsigned long flags = static_cast<unsigned long>(flags_in);
    bool dirtytime = false;

    if (flags & I_DIRTY_INODE) {
        // Inode dirt takes the timestamps along: the file system is told
        // about both at once.
        {
            spin_guard g(&ino->i_lock);
            if (ino->i_state & I_DIRTY_TIME) {
                ino->i_state &= ~I_DIRTY_TIME;
                flags |= I_DIRTY_TIME;
            }
        }
        if (sb->s_op && sb->s_op->dirty_inode)
            sb->s_op->dirty_inode(ino, int(flags & (I_DIRTY_INODE | I_DIRTY_TIME)));
        flags &= ~I_DIRTY_TIME;
    } else {
        dirtytime = flags & I_DIRTY_TIME;
        WARN_ON_ONCE(dirtytime && flags != I_DIRTY_TIME);
    }

    // Pairs with the barrier of __writeback_single_inode: either it sees
    // the new dirty pages or this sees I_DIRTY_PAGES cleared.
    barrier();
    if ((READ_ONCE(ino->i_state) & flags) == flags)
        return;

    bdi_writeback* wb = &inode_to_bdi(ino)->wb;
    bool wakeup_bdi = false;
    // The no-op device is set up with the driver core; before that an inode
    // of it only records its state (that device is never flushed anyway).
    if (!wb->bdi) {
        spin_guard g(&ino->i_lock);
        ino->i_state |= flags;
        return;
    }
    {
        spin_guard lg(&wb->list_lock);
        spin_guard ig(&ino->i_lock);
        if ((ino->i_state & flags) == flags)
            return;
        unsigned long was_dirty = ino->i_state & I_DIRTY;
        ino->i_state |= flags;
        // The flusher places a queued inode by its state when it is done;
        // unhashed inodes are never written back; a dirty inode keeps its
        // place, so that the lists stay in age order.
        if (ino->i_state & I_SYNC_QUEUED)
            return;
        if (!inode_is_blkdev(ino) && inode_unhashed(ino))
            return;
        if (ino->i_state & I_FREEING)
            return;
        if (was_dirty)
            return;
        ino->dirtied_when = jiffies;
        if (dirtytime)
            ino->dirtied_time_when = jiffies;
        list_head* dirty_list = (ino->i_state & I_DIRTY) ? &wb->b_dirty : &wb->b_dirty_time;
        wakeup_bdi = inode_io_list_move_locked(ino, wb, dirty_list);
    }
    // The first dirty inode of the context starts its periodic flusher.
    if (wakeup_bdi && (wb->bdi->capabilities & BDI_CAP_WRITEBACK))
        wb_wakeup_delayed(wb);
}

void inode_io_list_del(inode* ino)
{
    bdi_writeback* wb = &inode_to_bdi(ino)->wb;
    if (!wb->bdi) {
        list_del_init(&ino->i_io_list);
        return;
    }
    spin_guard lg(&wb->list_lock);
    spin_guard ig(&ino->i_lock);
    ino->i_state &= ~I_SYNC_QUEUED;
    list_del_init(&ino->i_io_list);
    wb_io_lists_depopulated(wb);
}

// ---- Writing outside the flusher ----------------------------------------------

int writeback_single_inode(inode* ino, writeback_control* wbc)
{
    int ret = 0;
    spin_lock(&ino->i_lock);
    if (!atomic_read(&ino->i_count))
        WARN_ON(!(ino->i_state & (I_WILL_FREE | I_FREEING)));
    else
        WARN_ON(ino->i_state & I_WILL_FREE);

    if (ino->i_state & I_SYNC) {
        // Writeback runs already; only integrity writeback waits for it.
        if (wbc->sync_mode != WB_SYNC_ALL)
            goto out;
        __inode_wait_for_writeback(ino);
    }
    WARN_ON(ino->i_state & I_SYNC);
    // Clean, and for integrity nothing under writeback either: done.
    if (!(ino->i_state & I_DIRTY_ALL) &&
        (wbc->sync_mode != WB_SYNC_ALL || !mapping_tagged(ino->i_mapping, PAGECACHE_TAG_WRITEBACK)))
        goto out;
    ino->i_state |= I_SYNC;
    spin_unlock(&ino->i_lock);

    ret = __writeback_single_inode(ino, wbc);

    {
        bdi_writeback* wb = &inode_to_bdi(ino)->wb;
        {
            spin_guard guard(&wb->list_lock);
            spin_lock(&ino->i_lock);
            if (wb->bdi && !(ino->i_state & I_FREEING)) {
                if (!(ino->i_state & I_DIRTY_ALL)) {
                    inode_io_list_remove_locked(ino, wb);
                } else if (!(ino->i_state & I_SYNC_QUEUED)) {
                    if (ino->i_state & I_DIRTY) {
                        redirty_tail_locked(ino, wb);
                    } else if (ino->i_state & I_DIRTY_TIME) {
                        ino->dirtied_when = jiffies;
                        inode_io_list_move_locked(ino, wb, &wb->b_dirty_time);
                    }
                }
            }
        }
        inode_sync_complete(ino);
    }
out:
    spin_unlock(&ino->i_lock);
    return ret;
}

int write_inode_now(inode* ino, int sync)
{
    writeback_control wbc{};
    wbc.nr_to_write = LONG_MAX;
    wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
    wbc.range_start = 0;
    wbc.range_end = WHOLE_FILE_END;
    if (!(inode_to_bdi(ino)->capabilities & BDI_CAP_WRITEBACK))
        wbc.nr_to_write = 0;
    return writeback_single_inode(ino, &wbc);
}

int sync_inode_metadata(inode* ino, int wait)
{
    writeback_control wbc{};
    wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
    wbc.nr_to_write = 0;  // metadata only
    return writeback_single_inode(ino, &wbc);
}

void inode_wait_for_writeback(inode* ino)
{
    spin_guard g(&ino->i_lock);
    __inode_wait_for_writeback(ino);
}

// ---- The superblock's inodes under writeback ----------------------------------

void sb_mark_inode_writeback(inode* ino)
{
    superblock* sb = ino->i_sb;
    if (!list_empty(&ino->i_wb_list))
        return;
    irq_save_guard g;
    if (list_empty(&ino->i_wb_list))
        list_add_tail(&ino->i_wb_list, &sb->s_inodes_wb);
}

void sb_clear_inode_writeback(inode* ino)
{
    if (list_empty(&ino->i_wb_list))
        return;
    irq_save_guard g;
    if (!list_empty(&ino->i_wb_list))
        list_del_init(&ino->i_wb_list);
}

// ---- Superblock writeback -----------------------------------------------------

void writeback_inodes_sb_nr(superblock* sb, unsigned long nr, wb_reason reason)
{
    __writeback_inodes_sb_nr(sb, nr, reason, false);
}

void writeback_inodes_sb(superblock* sb, wb_reason reason)
{
    writeback_inodes_sb_nr(sb, static_cast<unsigned long>(get_nr_dirty_pages()), reason);
}

void try_to_writeback_inodes_sb(superblock* sb, wb_reason reason)
{
    if (!down_read_trylock(&sb->s_umount))
        return;
    __writeback_inodes_sb_nr(sb, static_cast<unsigned long>(get_nr_dirty_pages()), reason, true);
    up_read(&sb->s_umount);
}

namespace {

// Waits for every page of sb that is under writeback, keeping the errors
// for the files' next fsync.
void wait_sb_inodes(superblock* sb)
{
    LIST_HEAD(sync_list);
    mutex_guard g(&sb->s_sync_lock);
    {
        irq_save_guard ig;
        list_splice_init(&sb->s_inodes_wb, &sync_list);
    }
    while (!list_empty(&sync_list)) {
        inode* ino = list_first_entry(&sync_list, inode, i_wb_list);
        address_space* mapping = &ino->i_data;
        // Back on the superblock's list first, so that a completion that
        // takes it off finds it there.
        {
            irq_save_guard ig;
            list_move_tail(&ino->i_wb_list, &sb->s_inodes_wb);
        }
        if (!mapping_tagged(mapping, PAGECACHE_TAG_WRITEBACK))
            continue;
        {
            spin_guard il(&ino->i_lock);
            if (ino->i_state & (I_FREEING | I_WILL_FREE | I_NEW))
                continue;
            __iget(ino);
        }
        filemap_fdatawait_keep_errors(mapping);
        cond_resched();
        iput(ino);
    }
}

}  // namespace

void sync_inodes_sb(superblock* sb)
{
    backing_dev_info* bdi = sb->s_bdi;
    // A device without dirty I/O still goes through: timestamp-only inodes
    // and pages already under writeback are waited for.
    if (bdi == &noop_backing_dev_info)
        return;
    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    wb_completion done;
    wb_completion_init(&done, bdi);
    wb_writeback_work work{};
    work.nr_pages = LONG_MAX;
    work.sb = sb;
    work.sync_mode = WB_SYNC_ALL;
    work.range_cyclic = 0;
    work.for_sync = 1;
    work.reason = WB_REASON_SYNC;
    work.done = &done;
    wb_queue_work(&bdi->wb, &work);
    wb_wait_for_completion(&done);
    wait_sb_inodes(sb);
}

// ---- The flusher --------------------------------------------------------------

void wb_workfn(work_struct* w)
{
    bdi_writeback* wb = container_of(to_delayed_work(w), bdi_writeback, dwork);
    set_worker_desc("flush-%s", bdi_dev_name(wb->bdi));

    if (!current_is_workqueue_rescuer() || !test_bit(WB_registered, &wb->state)) {
        // A context that is no longer registered drains its work here too.
        do {
            wb_do_writeback(wb);
        } while (!list_empty(&wb->work_list));
    } else {
        // No worker could be had: write a little so that memory reclaim
        // makes progress, and leave the rest to a proper worker.
        writeback_inodes_wb(wb, MIN_WRITEBACK_PAGES, WB_REASON_FORKER_THREAD);
    }
    if (!list_empty(&wb->work_list))
        wb_wakeup(wb);
    else if (wb_has_dirty_io(wb) && dirty_writeback_interval)
        wb_wakeup_delayed(wb);
}

void wb_wakeup(bdi_writeback* wb)
{
    spin_irqsave_guard g(&wb->work_lock);
    if (test_bit(WB_registered, &wb->state))
        mod_delayed_work(bdi_wq, &wb->dwork, 0);
}

void wb_start_background_writeback(bdi_writeback* wb) { wb_wakeup(wb); }

void wakeup_flusher_threads_bdi(backing_dev_info* bdi, wb_reason reason)
{
    rcu_read_guard rcu;
    __wakeup_flusher_threads_bdi(bdi, reason);
}

void wakeup_flusher_threads(wb_reason reason)
{
    // Writeback progress is expected: the caller's plugged I/O goes first.
    blk_flush_plug(current->plug, true);
    rcu_read_guard rcu;
    for (backing_dev_info& bdi : list_entries<&backing_dev_info::bdi_list>(&bdi_list))
        __wakeup_flusher_threads_bdi(&bdi, reason);
}

int dirtytime_interval_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write) {
        if (dirtytime_expire_interval)
            mod_delayed_work(system_wq, &dirtytime_work, 0);
        else
            cancel_delayed_work_sync(&dirtytime_work);
    }
    return ret;
}

int start_dirtytime_writeback()
{
    INIT_DELAYED_WORK(&dirtytime_work, wakeup_dirtytime_writeback);
    if (dirtytime_expire_interval)
        schedule_delayed_work(&dirtytime_work, dirtytime_expire_interval * HZ);
    register_sysctl_init("vm", vm_fs_writeback_table, "vm_fs_writeback_table");
    return 0;
}
device_initcall(start_dirtytime_writeback);

}  // namespace orvek
