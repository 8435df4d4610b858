// Buffered writes over iomap mappings: the write loop, the preparation and
// completion of one write step on a locked folio, write faults on shared
// mappings, zeroing, unsharing of shared blocks and the release of delayed
// allocations that a short write left without data.
//
// A write step never crosses a page boundary (folios are one page).
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/mm_types.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/string.h>
#include <orvek/uio.h>
#include <orvek/wait.h>
#include <orvek/writeback.h>

#include "internal.h"

namespace orvek {

namespace {

// The data cache is cleaned before the page is next executed.
void iomap_flush_dcache(folio* f) { folio_clear_flag(f, PG_dcache_clean); }

bool iomap_mapping_writably_mapped(const address_space* mapping) { return atomic_read(&mapping->writable_mmaps) > 0; }

// Bytes from pos to the end of its page, from 1 to PAGE_SIZE. With 4096-byte pages, pos 5000 gives
// 4096 - 904 = 3192; a page-aligned pos gives the whole page, not 0.
size_t page_rest(s64 pos) { return PAGE_SIZE - (size_t(pos) & (PAGE_SIZE - 1)); }

// A put_folio hook takes over both the unlock and the reference drop, so a filesystem that
// supplies one has to do both itself. copied is 0 when the step was abandoned before any data went
// in.
void iomap_put_folio(struct iomap_iter* iter, s64 pos, size_t copied, folio* f)
{
    const iomap_folio_ops* fops = iter->iomap.folio_ops;
    if (fops && fops->put_folio) {
        fops->put_folio(iter->inode_, pos, copied, f);
    } else {
        folio_unlock(f);
        folio_put(f);
    }
}

// Drops page cache that a failed or short step instantiated past i_size.
void iomap_write_failed(inode* ino, s64 pos, size_t len)
{
    s64 isize = ino->i_size;
    // Cache below i_size may hold file data and is kept. With i_size 5000, a failed step at 4096
    // of 4096 bytes drops only 5000 to 8191; the end passed on is inclusive.
    if (pos + s64(len) > isize)
        truncate_pagecache_range(ino, pos > isize ? pos : isize, pos + s64(len) - 1);
}

// Reads or zeroes the blocks of a folio that a partial write leaves
// partly untouched.
int __iomap_write_begin(const struct iomap_iter* iter, s64 pos, size_t len, folio* f)
{
    inode* ino = iter->inode_;
    size_t bs = iomap_block_size(ino);
    s64 block_start = pos & ~s64(bs - 1);
    // The range is widened to whole blocks, because uptodate state is kept per block. With
    // 1024-byte blocks, pos 1500 and len 100 give block_start 1024 and block_end 2048, while from
    // and to stay at the exact bytes 1500 and 1600.
    s64 block_end = (pos + s64(len) + s64(bs) - 1) & ~s64(bs - 1);
    size_t from = size_t(pos) & (PAGE_SIZE - 1);
    size_t to = from + len;
    bool unshare = iter->flags & IOMAP_UNSHARE;

    // A step that replaces the whole folio needs neither old data nor per-block state. Unsharing
    // cannot take this exit: it brings no new bytes, so the folio must first hold what is on disk.
    if (!unshare && from == 0 && to == PAGE_SIZE)
        return 0;
    iomap_folio_state* ifs = ifs_alloc(ino, f, iter->flags);
    // Without per-block state a folio of several blocks cannot record which of them are valid, and
    // a caller that must not wait is sent back to retry.
    if ((iter->flags & IOMAP_NOWAIT) && !ifs && iomap_folio_blocks(ino) > 1)
        return -EAGAIN;
    if (folio_test_uptodate(f))
        return 0;
    folio_clear_flag(f, PG_error);

    do {
        size_t poff, plen;
        // block_start is passed by address: the helper can move it forward over blocks that need
        // no work, so the code below must use the updated value. A zero plen means nothing is left
        // to prepare.
        iomap_adjust_read_range(ino, f, &block_start, block_end - block_start, &poff, &plen);
        if (!plen)
            break;
        // Blocks wholly overwritten or wholly untouched need nothing now;
        // write_end marks what the copy covers.
        if (!unshare && (from <= poff || from >= poff + plen) && (to <= poff || to >= poff + plen)) {
            block_start += s64(plen);
            continue;
        }
        // Only the bytes around the copy are cleared. In the block 1024 to 2047 with from 1500 and
        // to 1600, that is 1024 to 1499 and 1600 to 2047; the middle is left for the copy.
        if (iomap_block_needs_zeroing(iter, block_start)) {
            if (WARN_ON_ONCE(unshare))
                return -EIO;
            if (poff < from)
                iomap_zero_folio_range(f, poff, from - poff);
            if (to < poff + plen)
                iomap_zero_folio_range(f, to, poff + plen - to);
        } else {
            // The read below is synchronous and sleeps until the bio completes, which a NOWAIT
            // caller must not do.
            if (iter->flags & IOMAP_NOWAIT)
                return -EAGAIN;
            int ret = iomap_read_folio_range(iter, f, block_start, plen);
            if (ret)
                return ret;
        }
        iomap_set_range_uptodate(f, poff, plen);
        block_start += s64(plen);
    } while (block_start < block_end);
    return 0;
}

// On success returns 0 with the prepared folio, locked, in foliop, to be passed to
// iomap_write_end. It also returns 0 when the mapping has gone stale, but then the folio is
// already released and foliop untouched, so callers must test IOMAP_F_STALE before using it.
int iomap_write_begin(struct iomap_iter* iter, s64 pos, size_t len, folio** foliop)
{
    const iomap_folio_ops* fops = iter->iomap.folio_ops;
    const struct iomap* srcmap = iomap_iter_srcmap(iter);

    // Callers clip the step to the mapping beforehand. A step running over its end would put data
    // under blocks this mapping does not describe, in the source mapping as well when that is a
    // separate one.
    BUG_ON(pos + s64(len) > iter->iomap.offset + s64(iter->iomap.length));
    if (srcmap != &iter->iomap)
        BUG_ON(pos + s64(len) > srcmap->offset + s64(srcmap->length));
    if (fatal_signal_pending(current))
        return -EINTR;
    // This shortens only the local len. The caller's count is unchanged, so callers limit their
    // own step to page_rest(pos) too.
    if (len > page_rest(pos))
        len = page_rest(pos);

    folio* f = fops && fops->get_folio ? fops->get_folio(iter, pos, len) : iomap_get_folio(iter, pos, len);
    if (IS_ERR(f))
        return int(PTR_ERR(f));

    int status = 0;
    // The mapping was looked up before the folio was locked and may have changed since. The check
    // has to come after the lock is taken, or a change could still slip in between the check and
    // the use of the folio.
    if (fops && fops->iomap_valid && !fops->iomap_valid(iter->inode_, &iter->iomap)) {
        iter->iomap.flags |= IOMAP_F_STALE;
    } else if (srcmap->type == IOMAP_INLINE) {
        status = WARN_ON_ONCE(srcmap->offset != 0) ? -EIO : iomap_read_inline_data(iter, f);
        if (!status) {
            *foliop = f;
            return 0;
        }
    } else if (srcmap->flags & IOMAP_F_BUFFER_HEAD) {
        status = iomap_bh_write_begin(f, pos, len, srcmap);
        if (!status) {
            *foliop = f;
            return 0;
        }
    } else {
        status = __iomap_write_begin(iter, pos, len, f);
        if (!status) {
            *foliop = f;
            return 0;
        }
    }
    // The folio is given up before the cache is truncated, since truncation locks the folios it
    // removes and would deadlock on one still locked here.
    iomap_put_folio(iter, pos, 0, f);
    iomap_write_failed(iter->inode_, pos, len);
    return status;
}

size_t __iomap_write_end(inode* ino, s64 pos, size_t len, size_t copied, folio* f)
{
    iomap_flush_dcache(f);
    // A short copy into a folio that was not read is discarded whole: the
    // rest of its blocks hold nothing valid.
    if (copied < len && !folio_test_uptodate(f))
        return 0;
    size_t off = size_t(pos) & (PAGE_SIZE - 1);
    // Uptodate covers len but dirty covers only copied. That is sound because a short copy gets
    // this far only if the whole folio was valid beforehand, so the uncopied tail still holds good
    // data that needs no writeback.
    iomap_set_range_uptodate(f, off, len);
    iomap_folio_state* ifs = ifs_of(f);
    if (ifs)
        ifs_set_range_dirty(f, ifs, off, copied);
    filemap_dirty_folio(ino->i_mapping, f);
    return copied;
}

// Inline data lives in memory at inline_data rather than in blocks of its own. The bytes are
// copied from the folio straight back there and the inode is dirtied instead of the folio.
size_t iomap_write_end_inline(const struct iomap_iter* iter, folio* f, s64 pos, size_t copied)
{
    const struct iomap* m = iomap_iter_srcmap(iter);
    WARN_ON_ONCE(!folio_test_uptodate(f));
    // The inline area must end within the page it starts in. If inline_data sits 3000 bytes into a
    // 4096-byte page, length may be at most 1096.
    BUG_ON(m->length > PAGE_SIZE - (reinterpret_cast<uintptr_t>(m->inline_data) & (PAGE_SIZE - 1)));
    iomap_flush_dcache(f);
    memcpy(static_cast<char*>(m->inline_data) + (pos - m->offset),
           static_cast<char*>(page_address(&f->pg)) + (size_t(pos) & (PAGE_SIZE - 1)), copied);
    __mark_inode_dirty(iter->inode_, int(I_DIRTY_ALL));
    return copied;
}

// The bytes of the step accepted (0: retry).
size_t iomap_write_end(struct iomap_iter* iter, s64 pos, size_t len, size_t copied, folio* f)
{
    const struct iomap* srcmap = iomap_iter_srcmap(iter);
    inode* ino = iter->inode_;
    s64 old_size = ino->i_size;
    size_t ret;

    if (srcmap->type == IOMAP_INLINE) {
        ret = iomap_write_end_inline(iter, f, pos, copied);
    } else if (srcmap->flags & IOMAP_F_BUFFER_HEAD) {
        ret = iomap_bh_write_end(ino, pos, len, copied, f);
    } else {
        ret = __iomap_write_end(ino, pos, len, copied, f);
    }

    // i_size grows after the data is in the folio but before the folio is released. Otherwise
    // writeback could lock a dirty folio that still appears to lie past the end of the file.
    if (pos + s64(ret) > old_size) {
        WRITE_ONCE(ino->i_size, pos + s64(ret));
        iter->iomap.flags |= IOMAP_F_SIZE_CHANGED;
    }
    iomap_put_folio(iter, pos, ret, f);
    // The write began beyond the old end of file, so a page that straddled that end may already be
    // mapped writable. This makes the next store to it fault again, so that the blocks now inside
    // the file get allocated.
    if (old_size < pos)
        pagecache_isize_extended(ino, old_size, pos);
    if (ret < len)
        iomap_write_failed(ino, pos + s64(ret), len - ret);
    return ret;
}

// Copies from the iterator into the cache until the mapping or the source runs out, an error
// occurs or the mapping goes stale. Returns the bytes written, or the status if there were none;
// an error after some progress is not reported by this call.
s64 iomap_write_iter(struct iomap_iter* iter, iov_iter* i)
{
    s64 length = s64(iomap_length(iter));
    s64 pos = iter->pos;
    address_space* mapping = iter->inode_->i_mapping;
    unsigned bdp_flags = (iter->flags & IOMAP_NOWAIT) ? DIRTY_THROTTLE_NOWAIT : 0;
    size_t chunk = PAGE_SIZE;
    ssize_t total_written = 0;
    long status = 0;

    do {
        size_t offset = size_t(pos) & (chunk - 1);
        size_t bytes = chunk - offset;
        if (bytes > iov_iter_count(i))
            bytes = iov_iter_count(i);
        for (;;) {
            if (s64(bytes) > length)
                bytes = size_t(length);

            // Throttling can sleep, so it is done while no folio is locked. With
            // DIRTY_THROTTLE_NOWAIT a nonzero status comes back instead and ends the step.
            status = balance_dirty_pages_ratelimited_flags(mapping, bdp_flags);
            if (status)
                break;
            // The source is faulted in before the folio is locked: the
            // copy below runs with faults off, and the source may be this
            // very folio through a mapping.
            if (fault_in_iov_iter_readable(i, bytes) == bytes) {
                // The call returns the bytes it could not fault in, so only a wholly unreadable
                // source is an error. A partly readable one goes on and ends in a short copy.
                status = -EFAULT;
                break;
            }
            folio* f = nullptr;
            status = iomap_write_begin(iter, pos, bytes, &f);
            if (status)
                break;
            if (iter->iomap.flags & IOMAP_F_STALE)
                break;
            if (bytes > page_rest(pos))
                bytes = page_rest(pos);
            // User space may have stored to this page through a writable shared mapping, so the
            // flag is cleared before the copy as well as after it in write_end.
            if (iomap_mapping_writably_mapped(mapping))
                iomap_flush_dcache(f);
            size_t copied = copy_page_from_iter_atomic(&f->pg, offset, bytes, i);
            size_t written = iomap_write_end(iter, pos, bytes, copied, f);
            // The copy advanced the iterator by copied. Bytes that write_end refused are given
            // back, so that the source position and pos stay in step.
            if (written < copied)
                iov_iter_revert(i, copied - written);
            cond_resched();
            // For example, 1000 bytes are wanted, 300 are copied and the folio is not up to date:
            // write_end accepts 0, the iterator goes back 300 and the retry asks for 300. If
            // nothing was copied, the same size is tried again after another fault-in.
            if (!written) {
                // Nothing accepted: try again with what could be copied.
                if (copied)
                    bytes = copied < page_rest(pos) ? copied : page_rest(pos);
                continue;
            }
            pos += s64(written);
            total_written += ssize_t(written);
            length -= s64(written);
            break;
        }
        if (status)
            break;
        if (iter->iomap.flags & IOMAP_F_STALE)
            break;
    } while (iov_iter_count(i) && length);

    return total_written ? total_written : status;
}

// Rewrites the step's bytes through the cache a page at a time: zeroing
// them, or (unsharing) keeping the data write_begin read so that writeback
// puts it in the file's own blocks. The bytes done or an error.
s64 iomap_rewrite_iter(struct iomap_iter* iter, bool zero)
{
    s64 pos = iter->pos;
    s64 length = s64(iomap_length(iter));
    s64 written = 0;
    do {
        size_t bytes = page_rest(pos);
        if (s64(bytes) > length)
            bytes = size_t(length);
        folio* f = nullptr;
        int status = iomap_write_begin(iter, pos, bytes, &f);
        if (status)
            return status;
        if (iter->iomap.flags & IOMAP_F_STALE)
            break;
        if (zero) {
            iomap_zero_folio_range(f, size_t(pos) & (PAGE_SIZE - 1), bytes);
            folio_mark_accessed(f);
        }
        // copied equals len here, so the short-copy refusal cannot apply. A result of 0 would
        // leave pos and length unchanged and loop forever, hence the error.
        size_t done = iomap_write_end(iter, pos, bytes, bytes, f);
        if (WARN_ON_ONCE(done == 0))
            return -EIO;
        pos += s64(done);
        written += s64(done);
        length -= s64(done);
        if (!zero) {
            cond_resched();
            balance_dirty_pages_ratelimited_flags(iter->inode_->i_mapping, 0);
        }
    } while (length > 0);
    return written;
}

s64 iomap_unshare_iter(struct iomap_iter* iter)
{
    const struct iomap* srcmap = iomap_iter_srcmap(iter);
    // Only shared blocks with data of their own are copied.
    if (!(iter->iomap.flags & IOMAP_F_SHARED) || srcmap->type != IOMAP_MAPPED)
        return s64(iomap_length(iter));
    return iomap_rewrite_iter(iter, false);
}

s64 iomap_zero_iter(struct iomap_iter* iter, bool* did_zero)
{
    const struct iomap* srcmap = iomap_iter_srcmap(iter);
    // Holes and unwritten extents read as zeros already.
    if (srcmap->type == IOMAP_HOLE || srcmap->type == IOMAP_UNWRITTEN)
        return s64(iomap_length(iter));
    s64 ret = iomap_rewrite_iter(iter, true);
    // did_zero is only ever set, not cleared, so the caller must initialise it. Ranges skipped
    // above leave it alone.
    if (ret >= 0 && did_zero)
        *did_zero = true;
    return ret;
}

}  // namespace

// Finds or creates the folio at pos and returns it locked and referenced, or an error pointer.
// GET_NOFS keeps memory reclaim from re-entering the filesystem during the allocation. Filesystems
// with their own get_folio hook can call this from it.
folio* iomap_get_folio(struct iomap_iter* iter, s64 pos, size_t)
{
    unsigned fgp = GET_WRITEBEGIN | GET_NOFS;
    if (iter->flags & IOMAP_NOWAIT)
        fgp |= GET_NOWAIT;
    address_space* mapping = iter->inode_->i_mapping;
    return __filemap_get_folio(mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT), fgp, mapping_gfp_mask(mapping));
}

ssize_t iomap_file_buffered_write(kiocb* iocb, iov_iter* i, const iomap_ops* ops)
{
    struct iomap_iter iter{};
    iter.inode_ = iocb->ki_filp->f_mapping->host;
    iter.pos = iocb->ki_pos;
    iter.len = iov_iter_count(i);
    iter.flags = IOMAP_WRITE;
    if (iocb->ki_flags & IOCB_NOWAIT)
        iter.flags |= IOMAP_NOWAIT;
    int ret;
    while ((ret = iomap_iter(&iter, ops)) > 0)
        iter.processed = iomap_write_iter(&iter, i);
    // iomap_iter moves iter.pos forward by what each pass processed, so an unchanged position
    // means nothing was written and ret is the answer. After any progress the byte count is
    // returned, even if the loop ended with an error.
    if (iter.pos == iocb->ki_pos)
        return ret;
    ssize_t written = ssize_t(iter.pos - iocb->ki_pos);
    iocb->ki_pos = iter.pos;
    return written;
}

int iomap_file_unshare(inode* ino, s64 pos, s64 len, const iomap_ops* ops)
{
    s64 size = ino->i_size;
    if (pos < 0 || pos >= size)
        return 0;
    struct iomap_iter iter{};
    iter.inode_ = ino;
    iter.pos = pos;
    // The range is clipped to the file size: with size 10000, pos 8192 and len 4096, only 1808
    // bytes are processed.
    iter.len = u64(len < size - pos ? len : size - pos);
    iter.flags = IOMAP_WRITE | IOMAP_UNSHARE;
    int ret;
    while ((ret = iomap_iter(&iter, ops)) > 0)
        iter.processed = iomap_unshare_iter(&iter);
    return ret;
}

// Unlike unsharing, the range is not clipped to i_size. Steps that are rewritten go through
// iomap_write_end, which raises i_size if they reach past it.
int iomap_zero_range(inode* ino, s64 pos, s64 len, bool* did_zero, const iomap_ops* ops)
{
    struct iomap_iter iter{};
    iter.inode_ = ino;
    iter.pos = pos;
    iter.len = u64(len);
    iter.flags = IOMAP_ZERO;
    int ret;
    while ((ret = iomap_iter(&iter, ops)) > 0)
        iter.processed = iomap_zero_iter(&iter, did_zero);
    return ret;
}

// Zeroes from pos to the end of its block, so that old bytes there do not reappear if the file
// later grows. With 4096-byte blocks and pos 5000, off is 904 and 3192 bytes are zeroed. An
// aligned pos needs nothing.
int iomap_truncate_page(inode* ino, s64 pos, bool* did_zero, const iomap_ops* ops)
{
    unsigned bs = iomap_block_size(ino);
    unsigned off = unsigned(pos & s64(bs - 1));
    if (!off)
        return 0;
    return iomap_zero_range(ino, pos, bs - off, did_zero, ops);
}

// Makes a mapped page ready to be written through the mapping. On VM_FAULT_LOCKED the folio stays
// locked for the fault handler; on the other results it has been unlocked here.
vm_fault_t iomap_page_mkwrite(vm_fault* vmf, const iomap_ops* ops)
{
    inode* ino = file_inode(vmf->vma->vm_file);
    folio* f = page_folio(vmf->page);
    folio_lock(f);

    s64 size = ino->i_size;
    unsigned long last_index = static_cast<unsigned long>(size >> PAGE_SHIFT);
    // Truncation may have removed the folio before the lock was obtained, so its mapping is
    // checked again. With size 8192, last_index is 2 but that page holds no file bytes, which the
    // last condition catches.
    bool beyond = folio_mapping_raw(f) != ino->i_mapping || folio_index(f) > last_index ||
                  (folio_index(f) == last_index && !(size & s64(PAGE_SIZE - 1)));
    if (beyond) {
        folio_unlock(f);
        return VM_FAULT_NOPAGE;
    }
    struct iomap_iter iter{};
    iter.inode_ = ino;
    iter.pos = iomap_folio_pos(f);
    // The last page counts only up to the end of the file: with size 10000, page 2 is mapped for
    // 1808 bytes.
    iter.len = folio_index(f) == last_index ? u64(size & s64(PAGE_SIZE - 1)) : PAGE_SIZE;
    iter.flags = IOMAP_WRITE | IOMAP_FAULT;
    int ret;
    while ((ret = iomap_iter(&iter, ops)) > 0) {
        s64 length = s64(iomap_length(&iter));
        if (iter.iomap.flags & IOMAP_F_BUFFER_HEAD) {
            int r = iomap_bh_write_begin(f, iter.pos, size_t(length), &iter.iomap);
            if (r) {
                // The negative value is handed to iomap_iter, whose next call ends the loop and
                // supplies the ret handled below.
                iter.processed = r;
                continue;
            }
            size_t from = size_t(iter.pos - iomap_folio_pos(f));
            iomap_bh_commit_write(f, from, from + size_t(length));
        } else {
            WARN_ON_ONCE(!folio_test_uptodate(f));
            folio_mark_dirty(f);
        }
        iter.processed = length;
    }
    if (ret < 0) {
        folio_unlock(f);
        if (ret == -ENOMEM)
            return VM_FAULT_OOM;
        if (ret == -EFAULT || ret == -EAGAIN)
            return VM_FAULT_NOPAGE;
        return VM_FAULT_SIGBUS;
    }
    // If the device needs unchanging data during writeback, the store has to wait for writeback in
    // progress. The folio lock is still held, so no new writeback can start on it meanwhile.
    folio_wait_stable(f);
    return VM_FAULT_LOCKED;
}

int iomap_file_buffered_write_punch_delalloc(inode* ino, struct iomap* iomap, s64 pos, s64 length,
                                             ssize_t written, int (*punch)(inode* ino, s64 offset, s64 length))
{
    // Only a reservation newly made for this write may be released. One that existed before can
    // belong to data cached by earlier writes.
    if (iomap->type != IOMAP_DELALLOC || !(iomap->flags & IOMAP_F_NEW))
        return 0;
    s64 bs = s64(iomap_block_size(ino));
    // Blocks that received any data are kept. With 4096-byte blocks and pos 5000, nothing written
    // gives start 4096, while 1000 bytes written gives 6000 rounded up to 8192. A length of 10000
    // puts end at 16384.
    s64 start = written == 0 ? pos & ~(bs - 1) : (pos + written + bs - 1) & ~(bs - 1);
    s64 end = (pos + length + bs - 1) & ~(bs - 1);
    if (start >= end)
        return 0;

    address_space* mapping = ino->i_mapping;
    down_write(&mapping->invalidate_lock);
    s64 size = ino->i_size;
    // Cached data is looked for only below i_size. Anything from there to end stays pending for
    // the final punch.
    s64 scan_end = size < end ? size : end;
    s64 punch_start = start;
    int error = 0;
    while (start < scan_end) {
        s64 data_end;
        start = mapping_seek_hole_data(mapping, start, scan_end, SEEK_DATA);
        // -ENXIO means no cached data remains in the range, which is a normal end of the scan and
        // not an error.
        if (start == -ENXIO || start == scan_end)
            break;
        if (start < 0) {
            error = int(start);
            goto out;
        }
        WARN_ON_ONCE(start < punch_start);
        WARN_ON_ONCE(start > scan_end);
        data_end = mapping_seek_hole_data(mapping, start, scan_end, SEEK_HOLE);
        if (data_end < 0) {
            error = int(data_end);
            goto out;
        }
        // The cache changed under the scan: look again from here.
        if (data_end == start)
            continue;
        WARN_ON_ONCE(data_end < start);
        WARN_ON_ONCE(data_end > scan_end);

        while (start < data_end) {
            folio* f =
                __filemap_get_folio(mapping, static_cast<unsigned long>(start >> PAGE_SHIFT), GET_LOCK, GFP_KERNEL);
            // No folio is cached at this index any more, so the scan moves to the next page
            // boundary; from 5000 it goes to 8192.
            if (IS_ERR_OR_NULL(f)) {
                start = (start & ~s64(PAGE_SIZE - 1)) + s64(PAGE_SIZE);
                continue;
            }
            s64 fstart = iomap_folio_pos(f);
            s64 fend = fstart + s64(PAGE_SIZE);
            if (folio_test_dirty(f)) {
                if (punch_start < fstart)
                    error = punch(ino, punch_start, fstart - punch_start);
                iomap_folio_state* ifs = ifs_of(f);
                if (!error && ifs) {
                    s64 last_byte = (fend < data_end ? fend : data_end) - 1;
                    unsigned first_blk = unsigned((start - fstart) / bs);
                    unsigned last_blk = unsigned((last_byte - fstart) / bs);
                    for (unsigned b = first_blk; b <= last_blk && !error; b++)
                        if (!ifs_block_is_dirty(f, ifs, b))
                            error = punch(ino, fstart + s64(b) * bs, bs);
                }
                punch_start = fend < data_end ? fend : data_end;
            }
            folio_unlock(f);
            folio_put(f);
            if (error)
                goto out;
            start = fend;
        }
    }
    if (punch_start < end)
        error = punch(ino, punch_start, end - punch_start);
out:
    up_write(&mapping->invalidate_lock);
    return error;
}

EXPORT_SYMBOL(iomap_file_buffered_write);
EXPORT_SYMBOL(iomap_file_buffered_write_punch_delalloc);
EXPORT_SYMBOL(iomap_file_unshare);
EXPORT_SYMBOL(iomap_get_folio);
EXPORT_SYMBOL(iomap_page_mkwrite);
EXPORT_SYMBOL(iomap_truncate_page);
EXPORT_SYMBOL(iomap_zero_range);

}  // namespace orvek
