// File data on its way out: the buffered write loop through the file
// system's write_begin and write_end, the write operation of most file
// systems with its direct branch, the glue that keeps the cache consistent
// around direct writes, starting and waiting for writeback of a range,
// reporting writeback errors once to every open file, and the queries on a
// range of the cache (pages present, busy, holes and data).
#include <orvek/arch/atomic.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/errseq.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/libfs.h>
#include <orvek/pagemap.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/uio.h>
#include <orvek/writeback.h>
#include <orvek/xarray.h>

namespace orvek {

namespace {

// Whether a direct read must wait for writeback over [pos, end].
bool filemap_range_needs_writeback(address_space* mapping, loff_t pos, loff_t end)
{
    // An empty mapping, or one with neither the dirty nor the writeback mark anywhere, is answered
    // from mapping-wide state; the walk over the range runs only when some folio could matter.
    if (!mapping->nr_pages)
        return false;
    if (!xa_marked(&mapping->folios, PAGECACHE_TAG_DIRTY) && !xa_marked(&mapping->folios, PAGECACHE_TAG_WRITEBACK))
        return false;
    if (end < pos)
        return false;
    return filemap_range_has_writeback(mapping, pos, end);
}

int filemap_check_and_keep_errors(address_space* mapping)
{
    // Unlike filemap_check_errors, this leaves the flags set, so a later check still finds the
    // error. -EIO wins when both flags are set.
    if (mapping->flags & (1ul << MAPPING_EIO))
        return -EIO;
    if (mapping->flags & (1ul << MAPPING_ENOSPC))
        return -ENOSPC;
    return 0;
}

void __filemap_fdatawait_range(address_space* mapping, loff_t start_byte, loff_t end_byte)
{
    // The end is inclusive: with 4096-byte pages, bytes 0 to 4096 cover indexes 0 and 1. The walk
    // returns no error itself; the callers pick that up afterwards from the mapping flags or the
    // error sequence.
    if (end_byte < start_byte)
        return;
    unsigned long index = pagecache_index(start_byte);
    unsigned long end = pagecache_index(end_byte);
    folio_batch fbatch;
    folio_batch_init(&fbatch);
    while (index <= end) {
        // The lookup moves index past the folios it returns, so each round goes on where the last
        // one stopped. The batch holds a reference on its folios, needed because the wait below
        // can sleep.
        unsigned nr = filemap_get_folios_tag(mapping, &index, end, PAGECACHE_TAG_WRITEBACK, &fbatch);
        if (!nr)
            break;
        for (unsigned i = 0; i < nr; i++) {
            folio* f = fbatch.folios[i];
            folio_wait_writeback(f);
            folio_clear_flag(f, PG_error);
        }
        folio_batch_release(&fbatch);
        cond_resched();
    }
}

// With IOCB_DSYNC, a synchronous mount or a synchronous inode, the bytes
// just written reach the device before the write returns.
ssize_t generic_write_sync(kiocb* iocb, ssize_t count)
{
    file* f = iocb->ki_filp;
    inode* ino = f->f_mapping->host;
    bool sync = (iocb->ki_flags & IOCB_DSYNC) || (ino->i_sb && (ino->i_sb->s_flags & SB_SYNCHRONOUS)) ||
                (ino->i_flags & S_SYNC);
    if (!sync)
        return count;
    // ki_pos has already moved past the data, so the range is rebuilt backwards from it: 100 bytes
    // written at 4096 leave ki_pos at 4196, and bytes 4096 to 4195 are synced. The last argument
    // asks for a data-only sync unless IOCB_SYNC is set.
    int ret = vfs_fsync_range(f, iocb->ki_pos - count, iocb->ki_pos - 1, (iocb->ki_flags & IOCB_SYNC) ? 0 : 1);
    if (ret)
        return ret;
    return count;
}

}  // namespace

// ---- Buffered and direct writes --------------------------------------------------------

ssize_t generic_perform_write(kiocb* iocb, iov_iter* from)
{
    // Each step takes a page from write_begin, fills it and lets write_end commit it. iocb->ki_pos
    // moves once, at the end, by the total. An error after some progress is not returned; the
    // caller sees the short count instead.
    file* f = iocb->ki_filp;
    loff_t pos = iocb->ki_pos;
    address_space* mapping = f->f_mapping;
    const address_space_operations* a_ops = mapping->ops;
    ssize_t written = 0;
    long status = 0;
    do {
        size_t offset = static_cast<size_t>(pos & (PAGE_SIZE - 1));
        // One step stays inside one page: with 4096-byte pages, pos 5000 gives offset 904 and at
        // most 3192 bytes, and a following step starts at offset 0.
        size_t bytes = PAGE_SIZE - offset;
        if (bytes > iov_iter_count(from))
            bytes = iov_iter_count(from);
        for (;;) {
            // Fault the source in first: the copy below runs with faults
            // off, since the source may be this very page, not yet up to
            // date and locked by write_begin.
            if (unlikely(fault_in_iov_iter_readable(from, bytes) == bytes)) {
                // The helper returns the number of bytes it could not fault in, so only a source
                // with nothing readable fails here. A partly readable one goes on to a short copy.
                status = -EFAULT;
                break;
            }
            if (fatal_signal_pending(current)) {
                status = -EINTR;
                break;
            }
            page* pg = nullptr;
            void* fsdata = nullptr;
            status = a_ops->write_begin(f, mapping, pos, unsigned(bytes), &pg, &fsdata);
            if (unlikely(status < 0))
                break;
            if (mapping_writably_mapped(mapping))
                dcache_page_flush(pg);
            // With faults off the copy may stop short, even at 0, and it advances the iterator by
            // what it copied. write_end is called in either case, because it finishes what
            // write_begin started, and it decides how much of the copy counts.
            size_t copied = copy_page_from_iter_atomic(pg, offset, bytes, from);
            dcache_page_flush(pg);
            status = a_ops->write_end(f, mapping, pos, unsigned(bytes), unsigned(copied), pg, fsdata);
            if (unlikely(status != long(copied))) {
                // The iterator has to match what write_end accepted: with 1000 bytes copied and
                // 600 accepted, 400 are pushed back; with an error or 0, all 1000 are.
                iov_iter_revert(from, copied - size_t(status > 0 ? status : 0));
                if (status < 0)
                    break;
            }
            cond_resched();
            if (likely(status))
                break;
            // The file system refused a short copy: try again with what
            // could be copied, until the source gives nothing at all.
            if (copied)
                bytes = copied;
        }
        if (status <= 0)
            break;
        pos += status;
        written += status;
        // Throttling waits until write_end has finished with the page, so a writer slowed down
        // here is between two pages.
        balance_dirty_pages_ratelimited(mapping);
    } while (iov_iter_count(from));
    if (!written)
        return status;
    iocb->ki_pos += written;
    return written;
}

ssize_t generic_file_direct_write(kiocb* iocb, iov_iter* from)
{
    // The order matters: cached pages of the range are written back and dropped, direct_IO runs,
    // then pages that came back meanwhile are dropped again. A return of 0 leaves the whole write
    // to the caller's buffered path.
    address_space* mapping = iocb->ki_filp->f_mapping;
    inode* ino = mapping->host;
    size_t write_len = iov_iter_count(from);
    ssize_t written = kiocb_invalidate_pages(iocb, write_len);
    if (written) {
        // Pages that cannot be dropped: the write goes through the cache.
        if (written == -EBUSY)
            return 0;
        return written;
    }
    if (!mapping->ops || !mapping->ops->direct_IO)
        return -EINVAL;
    written = mapping->ops->direct_IO(iocb, from);
    if (written > 0) {
        // This takes iocb->ki_pos as the start of the written range, so it must run before ki_pos
        // is advanced below.
        kiocb_invalidate_post_direct_write(iocb, size_t(written));
        loff_t pos = iocb->ki_pos + written;
        // The size only grows here, and a block device keeps its size whatever is written to it.
        if (pos > i_size_read(ino) && !S_ISBLK(ino->i_mode)) {
            WRITE_ONCE(ino->i_size, pos);
            __mark_inode_dirty(ino, int(I_DIRTY));
        }
        iocb->ki_pos = pos;
    }
    // A queued request still owns the iterator; otherwise it shows exactly
    // what was written, whatever the file system consumed.
    if (written != -EIOCBQUEUED) {
        size_t done = written > 0 ? size_t(written) : 0;
        // If 8192 bytes were asked for, 4096 were written and the iterator moved by 8192, then
        // 4096 are given back, so a buffered write of the rest starts at the right byte.
        size_t consumed = write_len - iov_iter_count(from);
        if (consumed > done)
            iov_iter_revert(from, consumed - done);
    }
    return written;
}

ssize_t __generic_file_write_iter(kiocb* iocb, iov_iter* from)
{
    file* f = iocb->ki_filp;
    // Privileges and timestamps are dealt with before any data moves, so a failure there leaves
    // the file contents untouched. This function does not sync; generic_file_write_iter does that
    // after it.
    ssize_t ret = file_remove_privs(f);
    if (ret)
        return ret;
    ret = file_update_time(f);
    if (ret)
        return ret;
    if (!(iocb->ki_flags & IOCB_DIRECT))
        return generic_perform_write(iocb, from);
    ssize_t direct = generic_file_direct_write(iocb, from);
    // A negative result ends the write, including -EIOCBQUEUED, where the queued request still
    // owns the iterator. A short direct write, or 0 for pages that could not be dropped, leaves
    // bytes that the buffered path writes from the current ki_pos.
    if (direct < 0 || !iov_iter_count(from))
        return direct;
    ssize_t buffered = generic_perform_write(iocb, from);
    return direct_write_fallback(iocb, from, direct, buffered);
}

ssize_t generic_file_write_iter(kiocb* iocb, iov_iter* from)
{
    inode* ino = iocb->ki_filp->f_mapping->host;
    inode_lock(ino);
    // For an appending write the position comes from the file size, so the checks belong under the
    // same inode lock as the write itself.
    ssize_t ret = generic_write_checks(iocb, from);
    if (ret > 0)
        ret = __generic_file_write_iter(iocb, from);
    inode_unlock(ino);
    // The sync runs after the inode lock is dropped, so other writers need not wait for the
    // device. Zero, errors and -EIOCBQUEUED skip it, and a failed sync replaces the byte count.
    if (ret > 0)
        ret = generic_write_sync(iocb, ret);
    return ret;
}

// ---- Direct-I/O glue -----------------------------------------------------------------

int kiocb_write_and_wait(kiocb* iocb, size_t count)
{
    address_space* mapping = iocb->ki_filp->f_mapping;
    loff_t pos = iocb->ki_pos;
    // The end is inclusive, so a count of 0 gives pos - 1, which the range helpers treat as empty.
    // An IOCB_NOWAIT request starts no writeback and gets -EAGAIN if the range is busy.
    loff_t end = pos + loff_t(count) - 1;
    if (iocb->ki_flags & IOCB_NOWAIT)
        return filemap_range_needs_writeback(mapping, pos, end) ? -EAGAIN : 0;
    return filemap_write_and_wait_range(mapping, pos, end);
}

int kiocb_invalidate_pages(kiocb* iocb, size_t count)
{
    address_space* mapping = iocb->ki_filp->f_mapping;
    loff_t pos = iocb->ki_pos;
    loff_t end = pos + loff_t(count) - 1;
    if (iocb->ki_flags & IOCB_NOWAIT) {
        // Writing back and dropping pages can block, so for IOCB_NOWAIT a single cached page, even
        // a clean one, is enough for -EAGAIN.
        if (filemap_range_has_page(mapping, pos, end))
            return -EAGAIN;
    } else {
        // Older cached data must reach the device before the direct write; written back later, it
        // could overwrite the new bytes.
        int ret = filemap_write_and_wait_range(mapping, pos, end);
        if (ret)
            return ret;
    }
    // Before the direct write, so that a queued request's -EIOCBQUEUED is
    // never overwritten by an invalidation failure.
    if (end < pos)
        return 0;
    return invalidate_inode_pages2_range(mapping, pagecache_index(pos), pagecache_index(end));
}

void kiocb_invalidate_post_direct_write(kiocb* iocb, size_t count)
{
    address_space* mapping = iocb->ki_filp->f_mapping;
    // Reads and page faults can bring pages back while the direct write runs, and those may hold
    // the old bytes. The data is already on its way by now, so a failure to drop them is recorded
    // and logged instead of returned.
    if (!mapping->nr_pages || !count)
        return;
    loff_t pos = iocb->ki_pos;
    if (invalidate_inode_pages2_range(mapping, pagecache_index(pos), pagecache_index(pos + loff_t(count) - 1)))
        dio_warn_stale_pagecache(iocb->ki_filp);
}

void dio_warn_stale_pagecache(file* f)
{
    // One limiter serves all files: at most 10 reports in 86400 seconds. The error is put into the
    // sequence before the limiter is asked, so a suppressed message still leaves -EIO for the open
    // files to see.
    static constinit ratelimit rs = {.interval = 86400 * HZ, .burst = 10};
    errseq_set(&f->f_mapping->wb_err, -EIO);
    if (!__ratelimit(&rs))
        return;
    char buf[128];
    const char* path = "(unknown)";
    if (f->f_path.dentry) {
        // The returned string lies inside buf, which therefore has to live until the last pr_crit.
        // A path that does not fit comes back as an error pointer, and "(unknown)" is printed.
        char* p = d_path(&f->f_path, buf, sizeof(buf));
        if (!IS_ERR(p))
            path = p;
    }
    pr_crit("Page cache invalidation failure on direct I/O.  Possible data corruption due to collision with buffered I/O!\n");
    pr_crit("File: %s PID: %d Comm: %.20s\n", path, current->pid, current->comm);
}

// ---- Starting writeback ----------------------------------------------------------------

int filemap_fdatawrite_wbc(address_space* mapping, writeback_control* wbc)
{
    if (!mapping_can_writeback(mapping) || !xa_marked(&mapping->folios, PAGECACHE_TAG_DIRTY))
        return 0;
    return do_writepages(mapping, wbc);
}

int __filemap_fdatawrite_range(address_space* mapping, loff_t start, loff_t end, int sync_mode)
{
    writeback_control wbc{};
    // No page limit: the byte range alone bounds the work.
    wbc.nr_to_write = LONG_MAX;
    wbc.range_start = start;
    wbc.range_end = end;
    wbc.sync_mode = static_cast<writeback_sync_modes>(sync_mode);
    return filemap_fdatawrite_wbc(mapping, &wbc);
}

int filemap_fdatawrite_range(address_space* mapping, loff_t start, loff_t end)
{
    // WB_SYNC_ALL is the data integrity mode: a dirty folio already under writeback is waited for
    // and written again, where the WB_SYNC_NONE of filemap_flush may pass over it. Neither mode
    // waits for the new writeback to finish.
    return __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}

int filemap_fdatawrite(address_space* mapping) { return filemap_fdatawrite_range(mapping, 0, WHOLE_FILE_END); }

int filemap_flush(address_space* mapping) { return __filemap_fdatawrite_range(mapping, 0, WHOLE_FILE_END, WB_SYNC_NONE); }

// ---- Waiting and reporting -------------------------------------------------------------

int filemap_check_errors(address_space* mapping)
{
    // Each flag is tested and cleared in one atomic step, so a recorded error goes to one caller
    // only. -EIO is looked at last and replaces -ENOSPC when both were set.
    int ret = 0;
    if (fetch_andnot(&mapping->flags, 1ul << MAPPING_ENOSPC) & (1ul << MAPPING_ENOSPC))
        ret = -ENOSPC;
    if (fetch_andnot(&mapping->flags, 1ul << MAPPING_EIO) & (1ul << MAPPING_EIO))
        ret = -EIO;
    return ret;
}

int filemap_fdatawait_range(address_space* mapping, loff_t start, loff_t end)
{
    __filemap_fdatawait_range(mapping, start, end);
    return filemap_check_errors(mapping);
}

int filemap_fdatawait_range_keep_errors(address_space* mapping, loff_t start, loff_t end)
{
    __filemap_fdatawait_range(mapping, start, end);
    return filemap_check_and_keep_errors(mapping);
}

int filemap_fdatawait_keep_errors(address_space* mapping)
{
    return filemap_fdatawait_range_keep_errors(mapping, 0, WHOLE_FILE_END);
}

int file_fdatawait_range(file* f, loff_t start, loff_t end)
{
    // The error comes from the sequence and this file's own position in it, so another open file
    // can still report the same failure; filemap_fdatawait_range instead consumes the shared
    // flags.
    __filemap_fdatawait_range(f->f_mapping, start, end);
    return file_check_and_advance_wb_err(f);
}

int filemap_write_and_wait_range(address_space* mapping, loff_t start, loff_t end)
{
    if (end < start)
        return 0;
    int err = 0;
    if (mapping->nr_pages) {
        // Another error, such as -ENOSPC, may come after some folios were already submitted, so
        // the wait is still made.
        err = __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
        // A device that failed outright has nothing in flight to wait for.
        if (err != -EIO)
            __filemap_fdatawait_range(mapping, start, end);
    }
    // The flags are collected even when starting the writeback failed, so they are not left over
    // for the next caller. The start error takes precedence in the result.
    int err2 = filemap_check_errors(mapping);
    return err ? err : err2;
}

int file_write_and_wait_range(file* f, loff_t start, loff_t end)
{
    address_space* mapping = f->f_mapping;
    if (end < start)
        return 0;
    int err = 0;
    if (mapping->nr_pages) {
        err = __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
        if (err != -EIO)
            __filemap_fdatawait_range(mapping, start, end);
    }
    // This runs even for an empty mapping: a folio whose writeback failed may have left the cache
    // since, and its error still has to be reported.
    int err2 = file_check_and_advance_wb_err(f);
    return err ? err : err2;
}

void __filemap_set_wb_err(address_space* mapping, int err) { errseq_set(&mapping->wb_err, err); }

int file_check_and_advance_wb_err(file* f)
{
    address_space* mapping = f->f_mapping;
    int err = 0;
    // The plain check keeps the usual case, no new error, free of updates. Otherwise f_wb_err is
    // advanced, so this file reports the error once while other files keep their own position.
    if (errseq_check(&mapping->wb_err, READ_ONCE(f->f_wb_err)))
        err = errseq_check_and_advance(&mapping->wb_err, &f->f_wb_err);
    // The error has been reported through the sequence; a later check of
    // the legacy flags must not report it again.
    fetch_andnot(&mapping->flags, (1ul << MAPPING_EIO) | (1ul << MAPPING_ENOSPC));
    return err;
}

// ---- Queries ---------------------------------------------------------------------------

bool filemap_range_has_page(address_space* mapping, loff_t start, loff_t end)
{
    if (end < start)
        return false;
    // The entry is only compared with null and never dereferenced as a folio, so no reference is
    // taken. The answer can be out of date as soon as the RCU section ends.
    XA_STATE(xas, &mapping->folios, pagecache_index(start));
    unsigned long max = pagecache_index(end);
    void* entry;
    {
        rcu_read_guard rcu;
        for (;;) {
            entry = xas_find(&xas, max);
            if (xas_retry(&xas, entry))
                continue;
            if (xa_is_value(entry))
                continue;  // a shadow is no page
            break;
        }
    }
    return entry != nullptr;
}

bool filemap_range_has_writeback(address_space* mapping, loff_t start, loff_t end)
{
    if (end < start)
        return false;
    // Leaving the loop by break keeps entry non-null, while running off the range leaves it null;
    // the return value relies on that. A locked folio counts as busy, since its holder may be
    // about to dirty it or write it.
    XA_STATE(xas, &mapping->folios, pagecache_index(start));
    unsigned long max = pagecache_index(end);
    void* entry;
    rcu_read_lock();
    xas_for_each(&xas, entry, max) {
        if (xas_retry(&xas, entry) || xa_is_value(entry))
            continue;
        auto* f = static_cast<folio*>(entry);
        if (folio_test_dirty(f) || folio_test_locked(f) || folio_test_writeback(f))
            break;
    }
    rcu_read_unlock();
    return entry != nullptr;
}

namespace {

// The next present entry at or after the cursor, not beyond max: a shadow
// entry as it is, a folio referenced and checked to be still in its slot.
void* seek_next_entry(xa_state* xas, unsigned long max)
{
    void* entry;
    rcu_read_guard rcu;
    for (;;) {
        entry = xas_find(xas, max);
        if (!entry || xa_is_value(entry))
            break;
        if (xas_retry(xas, entry))
            continue;
        auto* f = static_cast<folio*>(entry);
        // The reference cannot be taken on a folio being freed, and once it is taken the slot is
        // read again, as the folio may have been replaced in between. Either failure restarts the
        // walk at the same index. The caller owns the reference of a returned folio.
        if (folio_try_get(f)) {
            if (likely(f == xas_reload(xas)))
                break;
            folio_put(f);
        }
        xas_reset(xas);
    }
    return entry;
}

// A folio up to date in parts: moves start block by block until the block
// at start is in the state sought (data or hole); the result may be the
// folio's end.
loff_t folio_seek_blocks(address_space* mapping, folio* f, loff_t start, loff_t folio_end, bool seek_data)
{
    folio_lock(f);
    // Taking the lock can sleep, and a folio truncated meanwhile no longer belongs to this
    // mapping, so its blocks are not examined.
    if (unlikely(folio_mapping_raw(f) != mapping)) {
        folio_unlock(f);
        return start;
    }
    loff_t bsz = loff_t(1) << mapping->host->i_blkbits;
    loff_t fpos = loff_t(folio_index(f)) << PAGE_SHIFT;
    while (start < folio_end) {
        // With 1024-byte blocks, start 5000 lies in the block at 4096; if that block is in the
        // wrong state, start moves to 5120. If it is in the right one, 5000 itself is the answer,
        // not rounded down.
        loff_t block = start & ~(bsz - 1);
        bool uptodate = mapping->ops->is_partially_uptodate(f, size_t(block - fpos), size_t(bsz));
        if (uptodate == seek_data)
            break;
        start = block + bsz;
    }
    folio_unlock(f);
    return start;
}

}  // namespace

loff_t mapping_seek_hole_data(address_space* mapping, loff_t start, loff_t end, int whence)
{
    if (end <= start)
        return -ENXIO;
    // start is the running answer: each entry either settles it or pushes it forward. end is
    // exclusive here, unlike in the other range functions, so the last index comes from end - 1.
    bool seek_data = whence == SEEK_DATA;
    bool partial = mapping->ops && mapping->ops->is_partially_uptodate;
    XA_STATE(xas, &mapping->folios, pagecache_index(start));
    unsigned long max = pagecache_index(end - 1);
    bool found = false;
    void* entry;
    while (!found && (entry = seek_next_entry(&xas, max)) != nullptr) {
        loff_t pos = loff_t(xas.index) << PAGE_SHIFT;
        loff_t entry_end = pos + loff_t(PAGE_SIZE);
        folio* f = xa_is_value(entry) ? nullptr : static_cast<folio*>(entry);
        // With 4096-byte pages, start at 4096 and the next entry at 12288, a hole search answers
        // 4096, while a data search jumps to 12288 and then examines that entry.
        if (start < pos) {
            // A gap before this entry.
            if (!seek_data) {
                found = true;
            } else {
                start = pos;
            }
        }
        if (!found) {
            if (!f || folio_test_uptodate(f)) {
                // Data: a shadow entry stands for data that was read.
                if (seek_data)
                    found = true;
                else
                    start = entry_end;
            } else if (!partial) {
                // Without a per-block query, a folio that is not up to date counts as a hole as a
                // whole.
                if (!seek_data)
                    found = true;
                else
                    start = entry_end;
            } else {
                start = folio_seek_blocks(mapping, f, start, entry_end, seek_data);
                if (start < entry_end)
                    found = true;
            }
        }
        // Drops the reference seek_next_entry took; a shadow entry has none.
        if (f)
            folio_put(f);
        if (!found && start >= end)
            break;
        // Tested before the step below, so the cursor is not moved beyond max, where index + 1
        // could wrap.
        if (!found && xas.index >= max)
            break;
        if (!found)
            xas_set(&xas, xas.index + 1);
    }
    if (!found && seek_data)
        return -ENXIO;
    // start moves by whole pages and can pass end: with end 5000 and data up to 8191, a hole
    // search returns 5000. When the entries run out, the rest from start on is a hole.
    return start > end ? end : start;
}

void filemap_invalidate_lock_two(address_space* mapping1, address_space* mapping2)
{
    // Locking in address order keeps two callers with the same pair, given in opposite order, from
    // deadlocking. Null sorts first and is skipped, and a mapping passed twice is locked once.
    if (mapping1 > mapping2) {
        address_space* t = mapping1;
        mapping1 = mapping2;
        mapping2 = t;
    }
    if (mapping1)
        down_write(&mapping1->invalidate_lock);
    if (mapping2 && mapping1 != mapping2)
        down_write(&mapping2->invalidate_lock);
}

void filemap_invalidate_unlock_two(address_space* mapping1, address_space* mapping2)
{
    // Release order cannot deadlock, so no sorting is needed; the null and duplicate rules must
    // match those of the lock function.
    if (mapping1)
        up_write(&mapping1->invalidate_lock);
    if (mapping2 && mapping1 != mapping2)
        up_write(&mapping2->invalidate_lock);
}

EXPORT_SYMBOL(file_check_and_advance_wb_err);
EXPORT_SYMBOL(file_fdatawait_range);
EXPORT_SYMBOL(file_write_and_wait_range);
EXPORT_SYMBOL(filemap_check_errors);
EXPORT_SYMBOL(filemap_fdatawait_keep_errors);
EXPORT_SYMBOL(filemap_fdatawait_range);
EXPORT_SYMBOL(filemap_fdatawait_range_keep_errors);
EXPORT_SYMBOL(filemap_fdatawrite);
EXPORT_SYMBOL(filemap_fdatawrite_range);
EXPORT_SYMBOL(filemap_fdatawrite_wbc);
EXPORT_SYMBOL(filemap_flush);
EXPORT_SYMBOL(filemap_invalidate_lock_two);
EXPORT_SYMBOL(filemap_invalidate_unlock_two);
EXPORT_SYMBOL(filemap_range_has_page);
EXPORT_SYMBOL(filemap_range_has_writeback);
EXPORT_SYMBOL(__filemap_set_wb_err);
EXPORT_SYMBOL(filemap_write_and_wait_range);
EXPORT_SYMBOL(generic_file_direct_write);
EXPORT_SYMBOL(generic_file_write_iter);
EXPORT_SYMBOL(__generic_file_write_iter);
EXPORT_SYMBOL(generic_perform_write);

}  // namespace orvek
