// Direct I/O over iomap mappings: data moves between the caller's memory
// and the device in bios built straight from the iterator's pages, without
// the page cache. One record per request counts the submitter and every bio
// in flight; the last reference decides who completes it: the waiting
// submitter, the bio completion itself (reads), or the superblock's
// direct-I/O workqueue (completions that may block).
#include <orvek/arch/atomic.h>
#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/mm.h>
#include <orvek/pagemap.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uio.h>
#include <orvek/workqueue.h>
#include <orvek/writeback.h>

#include "internal.h"

namespace orvek {

// One request.
struct iomap_dio {
    kiocb* iocb;
    const iomap_dio_ops* dops;
    s64 i_size;          // when the request started
    s64 size;            // bytes for which bios were built (or copied)
    atomic_t ref;        // the submitter plus one per bio in flight
    u32 flags;           // IOMAP_DIO_*
    int error;           // the first error; set from 0 only
    size_t done_before;  // the caller's bytes before this call
    // Stored just before the submitter drops its reference, so the bio that drops the last one
    // reads the final choice.
    bool wait_for_completion;
    // The two halves share memory. submit serves until the last reference is gone; aio replaces it
    // once a completion is queued, when the iterator and the waiter are no longer needed.
    union {
        struct {
            iov_iter* iter;
            task_struct* waiter;  // cleared by the last completion
        } submit;
        struct {
            work_struct work;
        } aio;
    };
};

namespace {

void iomap_dio_set_error(iomap_dio* dio, int error)
{
    // Several bios may fail at once. The exchange succeeds only from 0, so the first error stays
    // and later ones are dropped.
    int expected = 0;
    try_cmpxchg(&dio->error, &expected, error);
}

void iomap_dio_submit_bio(const struct iomap_iter* iter, iomap_dio* dio, bio* b, s64 pos)
{
    // Taken before the bio is handed over: the bio may complete, and drop this reference, before
    // the submit call returns.
    atomic_inc(&dio->ref);
    // A synchronous request is not polled. For the others the bio is left in private_, where the
    // poller finds it; completion inline or by the issuer overwrites that pointer.
    if ((dio->iocb->ki_flags & IOCB_HIPRI) && !is_sync_kiocb(dio->iocb)) {
        b->opf |= OPF_POLLED;
        if (dio->iocb->ki_flags & IOCB_NOWAIT)
            b->opf |= OPF_NOWAIT;
        dio->iocb->private_ = b;
    }
    if (dio->dops && dio->dops->submit_io)
        dio->dops->submit_io(iter, b, pos);
    else
        submit_bio(b);
}

bioset* iomap_dio_pool(const iomap_dio* dio)
{
    return dio->dops && dio->dops->bio_set ? dio->dops->bio_set : &fs_bio_set;
}

// Writes zeros over [pos, pos + len) of the device through the mapping.
void iomap_dio_zero(const struct iomap_iter* iter, iomap_dio* dio, s64 pos, unsigned len)
{
    // A bio of one segment over the shared zero page, so len must not exceed a page. These bytes
    // stay out of dio->size, which counts the caller's data alone.
    bio* b = bio_alloc_bioset(iter->iomap.bdev, 1, REQ_OP_WRITE | OPF_SYNC | OPF_IDLE, GFP_KERNEL, iomap_dio_pool(dio));
    b->iter.sector = iomap_sector(&iter->iomap, pos);
    b->private_ = dio;
    b->end_io = iomap_dio_bio_end_io;
    __bio_add_page(b, empty_zero_page, len, 0);
    iomap_dio_submit_bio(iter, dio, b, pos);
}

void iomap_dio_complete_work(work_struct* work)
{
    iomap_dio* dio = owner_of<&iomap_dio::aio>(reinterpret_cast<decltype(iomap_dio::aio)*>(work));
    // Read first, because iomap_dio_complete frees dio before ki_complete runs.
    kiocb* iocb = dio->iocb;
    iocb->ki_complete(iocb, long(iomap_dio_complete(dio)));
}

// The deferred-completion hook a caller-completed write leaves in its kiocb.
ssize_t iomap_dio_deferred_complete(void* data)
{
    return iomap_dio_complete(static_cast<iomap_dio*>(data));
}

// Submits the bios for one mapping and returns the bytes taken from the iterator, or an error if
// there were none. The completion flags are settled first, then come leading zeroes, data and
// trailing zeroes. The iterator is cut to the mapping on entry and gets its remaining count back
// on the way out.
s64 iomap_dio_bio_iter(const struct iomap_iter* iter, iomap_dio* dio)
{
    const struct iomap* m = &iter->iomap;
    inode* ino = iter->inode_;
    unsigned blkbits = ino->i_blkbits;
    unsigned fs_block_size = 1u << blkbits;
    s64 pos = iter->pos;
    s64 length = s64(iomap_length(iter));
    unsigned lbs = bdev_logical_block_size(m->bdev);
    unsigned align = bdev_dma_alignment(m->bdev);
    iov_iter* di = dio->submit.iter;
    bool need_zeroout = false;
    bool use_fua = false;
    blk_opf_t opf;
    s64 copied = 0;
    int ret = 0;

    // The block size is a power of two, so one mask tests position and length together: with
    // 512-byte blocks, pos 4096 and length 1000 leave 488 in the low bits and are refused.
    if ((pos | length) & s64(lbs - 1) || !iov_iter_is_aligned(di, align, lbs - 1))
        return -EINVAL;

    // The device still holds old data in unwritten blocks, so the parts of the end blocks that the
    // write does not cover need zeroes. The flag reaches the filesystem through dops->end_io.
    if (m->type == IOMAP_UNWRITTEN) {
        dio->flags |= IOMAP_DIO_UNWRITTEN;
        need_zeroout = true;
    }
    if (m->flags & IOMAP_F_SHARED)
        dio->flags |= IOMAP_DIO_COW;
    if (m->flags & IOMAP_F_NEW) {
        need_zeroout = true;
    } else if (m->type == IOMAP_MAPPED) {
        // A pure overwrite of stable metadata can use FUA and skip the
        // cache flush at completion.
        if (!(m->flags & (IOMAP_F_SHARED | IOMAP_F_DIRTY)) && (dio->flags & IOMAP_DIO_WRITE_THROUGH) &&
            (bdev_fua(m->bdev) || !bdev_write_cache(m->bdev)))
            use_fua = true;
        else if (dio->flags & IOMAP_DIO_NEED_SYNC)
            dio->flags &= ~IOMAP_DIO_CALLER_COMP;
    }

    // Keeps the bios from taking pages beyond this mapping. With 16384 bytes left and a mapping of
    // 4096, the count is 4096 during the loop and 12288 after all of them are submitted.
    size_t orig_count = iov_iter_count(di);
    if (size_t(length) < orig_count)
        di->count = size_t(length);
    if (!iov_iter_count(di)) {
        di->count = orig_count;
        return 0;
    }

    // The issuer may finish the request only if no heavier work remains. Zeroing, extent
    // conversion, a cache flush or a write at or past the end of the file rules that out for the
    // whole request.
    if (need_zeroout || ((dio->flags & IOMAP_DIO_NEED_SYNC) && !use_fua) ||
        ((dio->flags & IOMAP_DIO_WRITE) && pos >= ino->i_size))
        dio->flags &= ~IOMAP_DIO_CALLER_COMP;
    // With both shortcuts gone the last bio hands the request to the workqueue, so polling for it
    // is given up.
    if (!(dio->flags & (IOMAP_DIO_INLINE_COMP | IOMAP_DIO_CALLER_COMP)))
        dio->iocb->ki_flags &= ~IOCB_HIPRI;

    if (need_zeroout) {
        // With 4096-byte blocks a write at 5120 gives pad 1024, and zeroes go over [4096, 5120).
        unsigned pad = unsigned(pos & s64(fs_block_size - 1));
        if (pad)
            iomap_dio_zero(iter, dio, pos - pad, pad);
    }

    if (dio->flags & IOMAP_DIO_WRITE) {
        opf = REQ_OP_WRITE | OPF_SYNC | OPF_IDLE;
        // A mapping written without FUA may leave data in the device's cache. Dropping
        // WRITE_THROUGH then keeps IOMAP_DIO_NEED_SYNC in force when submission ends.
        if (use_fua)
            opf |= OPF_FUA;
        else
            dio->flags &= ~IOMAP_DIO_WRITE_THROUGH;
    } else {
        opf = REQ_OP_READ;
    }

    // A bvec iterator asks for no vector slots, and the 0 also ends the loop after one bio.
    int nr_pages = iov_iter_is_bvec(di) ? 0 : iov_iter_npages(di, int(BIO_MAX_VECS));
    // A bio of an earlier mapping may have failed already. Reporting 0 bytes ends the iteration,
    // and the recorded error becomes the result.
    if (dio->error) {
        di->count = orig_count;
        return 0;
    }
    bool stopped_by_error = false;
    do {
        bio* b = bio_alloc_bioset(m->bdev, static_cast<unsigned short>(nr_pages), opf, GFP_KERNEL, iomap_dio_pool(dio));
        b->iter.sector = iomap_sector(m, pos);
        b->ioprio = dio->iocb->ki_ioprio;
        b->private_ = dio;
        b->end_io = iomap_dio_bio_end_io;
        ret = bio_iov_iter_get_pages(b, di);
        // This bio was not submitted and holds no reference on dio, so a put is enough. Control
        // still reaches the tail zeroing, since earlier bios may have ended inside a new block.
        if (ret) {
            bio_put(b);
            break;
        }
        // Read before submission, after which the bio may be completed and freed.
        size_t n = b->iter.size;
        // The pages are dirtied before the device fills them; the completion checks them again, in
        // case they were cleaned meanwhile.
        if (dio->flags & IOMAP_DIO_DIRTY)
            bio_set_pages_dirty(b);
        dio->size += s64(n);
        copied += s64(n);
        nr_pages = iov_iter_is_bvec(di) ? 0 : iov_iter_npages(di, int(BIO_MAX_VECS));
        // The request needs another bio, while private_ can name one for the poller.
        if (nr_pages)
            dio->iocb->ki_flags &= ~IOCB_HIPRI;
        iomap_dio_submit_bio(iter, dio, b, pos);
        pos += s64(n);
        if (nr_pages && dio->error) {
            // A completion failed meanwhile: nothing more is submitted.
            stopped_by_error = true;
            break;
        }
    } while (nr_pages);

    // The rest of the last block: zeroes after a write into new or unwritten
    // blocks, or one that ends at or beyond the end of the file.
    if (!stopped_by_error && (need_zeroout || ((dio->flags & IOMAP_DIO_WRITE) && pos >= ino->i_size))) {
        // With 4096-byte blocks a write that ends at 5632 gives pad 1536, so 2560 zeroes fill the
        // block up to 8192.
        unsigned pad = unsigned(pos & s64(fs_block_size - 1));
        if (pad)
            iomap_dio_zero(iter, dio, pos, fs_block_size - pad);
    }
    di->count = orig_count - size_t(copied);
    // Bytes already submitted win over a later error, so the iteration moves on by what is in
    // flight.
    if (copied)
        return copied;
    return ret;
}

// Reads from holes and unwritten extents: zeroes go straight to the caller's memory without a bio.
// A partial copy counts as progress; no progress at all is a fault.
s64 iomap_dio_hole_iter(const struct iomap_iter* iter, iomap_dio* dio)
{
    size_t len = size_t(iomap_length(iter));
    if (len > iov_iter_count(dio->submit.iter))
        len = iov_iter_count(dio->submit.iter);
    size_t n = iov_iter_zero(len, dio->submit.iter);
    dio->size += s64(n);
    if (!n)
        return -EFAULT;
    return s64(n);
}

s64 iomap_dio_inline_iter(const struct iomap_iter* iter, iomap_dio* dio)
{
    const struct iomap* m = &iter->iomap;
    inode* ino = iter->inode_;
    iov_iter* di = dio->submit.iter;
    s64 pos = iter->pos;
    u64 length = iomap_length(iter);
    char* inline_data = static_cast<char*>(m->inline_data) + (pos - m->offset);

    // Inline data must stay within the page it starts in. With 4096-byte pages, data at page
    // offset 1024 may be at most 3072 bytes long.
    if (WARN_ON_ONCE(m->length > PAGE_SIZE - (reinterpret_cast<uintptr_t>(m->inline_data) & (PAGE_SIZE - 1))))
        return -EIO;
    if (WARN_ON_ONCE(length > 0x7fffffffu))
        return -EFAULT;
    size_t copied;
    if (dio->flags & IOMAP_DIO_WRITE) {
        s64 size = ino->i_size;
        // A write past the end leaves a gap: with size 100 and pos 160, the 60 bytes between are
        // zeroed so that old contents do not become file data.
        if (pos > size)
            memset(static_cast<char*>(m->inline_data) + (size - m->offset), 0, size_t(pos - size));
        copied = copy_from_iter(inline_data, size_t(length), di);
        if (copied) {
            // The size grows by what was really copied, so a short copy does not expose bytes that
            // were not written.
            if (pos + s64(copied) > size)
                WRITE_ONCE(ino->i_size, pos + s64(copied));
            __mark_inode_dirty(ino, int(I_DIRTY_ALL));
        }
    } else {
        copied = copy_to_iter(inline_data, size_t(length), di);
    }
    dio->size += s64(copied);
    if (!copied)
        return -EFAULT;
    return s64(copied);
}

s64 iomap_dio_iter(const struct iomap_iter* iter, iomap_dio* dio)
{
    switch (iter->iomap.type) {
    case IOMAP_HOLE:
        // Nothing here allocates blocks, so a write must find its range already mapped.
        if (WARN_ON_ONCE(dio->flags & IOMAP_DIO_WRITE))
            return -EIO;
        return iomap_dio_hole_iter(iter, dio);
    case IOMAP_UNWRITTEN:
        // Unwritten blocks have storage but no file data yet, so they read as zeroes.
        if (!(dio->flags & IOMAP_DIO_WRITE))
            return iomap_dio_hole_iter(iter, dio);
        return iomap_dio_bio_iter(iter, dio);
    case IOMAP_MAPPED:
        return iomap_dio_bio_iter(iter, dio);
    case IOMAP_INLINE:
        return iomap_dio_inline_iter(iter, dio);
    case IOMAP_DELALLOC:
        // Buffered writes hold the range: the caller mixed the two kinds of I/O.
        pr_warn_ratelimited("Direct I/O collision with buffered writes! File: %pD4 Comm: %.20s\n",
                            dio->iocb->ki_filp, current->comm);
        return -EIO;
    default:
        WARN_ON_ONCE(1);
        return -EIO;
    }
}

bool iomap_dio_is_dsync(const kiocb* iocb, const inode* ino)
{
    return (iocb->ki_flags & IOCB_DSYNC) || (ino->i_sb->s_flags & SB_SYNCHRONOUS) || (ino->i_flags & S_SYNC);
}

}  // namespace

void iomap_dio_bio_end_io(bio* b)
{
    iomap_dio* dio = static_cast<iomap_dio*>(b->private_);
    // Read before the reference is dropped: once it is gone, another path may free dio.
    bool should_dirty = dio->flags & IOMAP_DIO_DIRTY;

    if (b->status)
        iomap_dio_set_error(dio, blk_status_to_errno(b->status));

    // The submitter holds a reference until it has stored its decision, so the bio that gets here
    // sees final flags.
    if (atomic_dec_and_test(&dio->ref)) {
        if (dio->wait_for_completion) {
            // Fetched before the field is cleared, because the submitter may complete and free dio
            // as soon as it sees null.
            task_struct* waiter = dio->submit.waiter;
            WRITE_ONCE(dio->submit.waiter, nullptr);
            // The waiter may be running this completion itself; it then needs its state reset, not
            // a wakeup.
            if (waiter == current)
                __set_current_state(TASK_RUNNING);
            else
                wake_up_process(waiter);
        } else {
            // A failed read goes to the workqueue instead, so its error handling runs where it may
            // sleep.
            if (dio->error)
                dio->flags &= ~IOMAP_DIO_INLINE_COMP;
            kiocb* iocb = dio->iocb;
            if (dio->flags & IOMAP_DIO_INLINE_COMP) {
                // Polling may have left a pointer to this bio here, and the bio is about to go
                // away.
                WRITE_ONCE(iocb->private_, nullptr);
                iocb->ki_complete(iocb, long(iomap_dio_complete(dio)));
            } else if (dio->flags & IOMAP_DIO_CALLER_COMP) {
                // The issuer finishes the request in task context.
                iocb->private_ = dio;
                // The 0 passed below is not the result. The hook, called with private_, produces
                // the real one and frees dio.
                iocb->ki_deferred_complete = iomap_dio_deferred_complete;
                iocb->ki_complete(iocb, 0);
            } else {
                inode* ino = file_inode(iocb->ki_filp);
                // Overwrites the iterator and waiter pointers, which share this memory.
                INIT_WORK(&dio->aio.work, iomap_dio_complete_work);
                queue_work(ino->i_sb->s_dio_done_wq, &dio->aio.work);
            }
        }
    }

    // dio may be gone by now, so just the bio is used. bio_check_pages_dirty takes over the bio
    // and its pages, hence no put on that branch.
    if (should_dirty) {
        bio_check_pages_dirty(b);
    } else {
        if (bio_flagged(b, BIOF_PAGE_PINNED))
            __bio_release_pages(b, false);
        bio_put(b);
    }
}

// Turns a finished request into its return value and frees it. Call it once, after the last
// reference is gone.
ssize_t iomap_dio_complete(iomap_dio* dio)
{
    const iomap_dio_ops* dops = dio->dops;
    kiocb* iocb = dio->iocb;
    s64 offset = iocb->ki_pos;
    ssize_t ret = dio->error;

    // The hook's return value replaces the recorded error; 0 selects the byte count below.
    if (dops && dops->end_io)
        ret = dops->end_io(iocb, ssize_t(dio->size), int(ret), dio->flags);
    if (ret == 0) {
        // A read of 4096 bytes at 8192 in a file of 10000 bytes reports 1808.
        ret = ssize_t(dio->size);
        // A short read at the end of the file.
        if (offset + ret > dio->i_size && !(dio->flags & IOMAP_DIO_WRITE))
            ret = ssize_t(dio->i_size - offset);
    }
    // Readers may have refilled the page cache with old data while the write was in flight, so the
    // range is dropped again.
    if (!dio->error && dio->size && (dio->flags & IOMAP_DIO_WRITE))
        kiocb_invalidate_post_direct_write(iocb, size_t(dio->size));

    inode* ino = file_inode(iocb->ki_filp);
    // Pairs with the increment in __iomap_dio_rw. It follows the end_io hook and the invalidation,
    // so a task waiting for zero finds both done.
    if (atomic_dec_and_test(&ino->i_dio_count))
        wake_up_bit(&ino->i_state, __I_DIO_WAKEUP);

    if (ret > 0) {
        iocb->ki_pos += ret;
        if ((dio->flags & IOMAP_DIO_NEED_SYNC) && iomap_dio_is_dsync(iocb, ino)) {
            // The range is inclusive: 4096 bytes written at 8192 sync 8192 to 12287. Without
            // IOCB_SYNC a data-only sync is requested.
            int err = vfs_fsync_range(iocb->ki_filp, offset, iocb->ki_pos - 1, !(iocb->ki_flags & IOCB_SYNC));
            if (err)
                ret = err;
        }
        if (ret > 0)
            ret += ssize_t(dio->done_before);
    }
    kfree(dio);
    return ret;
}

// Returns null when there is nothing to do, an error pointer, -EIOCBQUEUED when the completions
// own the request, or a finished dio that the caller must pass to iomap_dio_complete.
iomap_dio* __iomap_dio_rw(kiocb* iocb, iov_iter* iter, const iomap_ops* ops, const iomap_dio_ops* dops,
                          unsigned dio_flags, void* private_, size_t done_before)
{
    inode* ino = file_inode(iocb->ki_filp);
    struct iomap_iter iomi{};
    iomi.inode_ = ino;
    iomi.pos = iocb->ki_pos;
    iomi.len = iov_iter_count(iter);
    iomi.flags = IOMAP_DIRECT;
    iomi.private_ = private_;
    bool wait_for_completion = is_sync_kiocb(iocb) || (dio_flags & IOMAP_DIO_FORCE_WAIT);
    int ret = 0;

    if (!iomi.len)
        return nullptr;

    auto* dio = static_cast<iomap_dio*>(kmalloc(sizeof(iomap_dio), GFP_KERNEL));
    if (!dio)
        return ERR_PTR<iomap_dio>(-ENOMEM);
    dio->iocb = iocb;
    // The submitter's own reference keeps early completions from finishing the request while more
    // bios are being built.
    atomic_set(&dio->ref, 1);
    dio->size = 0;
    dio->i_size = ino->i_size;
    dio->dops = dops;
    dio->error = 0;
    dio->flags = 0;
    dio->done_before = done_before;
    dio->wait_for_completion = false;
    dio->submit.iter = iter;
    dio->submit.waiter = current;

    if (iocb->ki_flags & IOCB_NOWAIT)
        iomi.flags |= IOMAP_NOWAIT;

    if (!iter->is_source) {
        dio->flags |= IOMAP_DIO_INLINE_COMP;
        if (iomi.pos >= dio->i_size)
            goto out_free_dio;
        if (user_backed_iter(iter))
            dio->flags |= IOMAP_DIO_DIRTY;
        // Dirty cached pages must reach the device first, or the read would return older data.
        ret = kiocb_write_and_wait(iocb, iomi.len);
        if (ret)
            goto out_free_dio;
    } else {
        iomi.flags |= IOMAP_WRITE;
        dio->flags |= IOMAP_DIO_WRITE;
        if (iocb->ki_flags & IOCB_DIO_CALLER_COMP)
            dio->flags |= IOMAP_DIO_CALLER_COMP;
        // The write must lie inside the file: with a size of 8192, 4096 bytes at 4096 pass, while
        // the same length at 6144 gets -EAGAIN.
        if (dio_flags & IOMAP_DIO_OVERWRITE_ONLY) {
            ret = -EAGAIN;
            if (iomi.pos >= dio->i_size || iomi.pos + s64(iomi.len) > dio->i_size)
                goto out_free_dio;
            iomi.flags |= IOMAP_OVERWRITE_ONLY;
        }
        if (iomap_dio_is_dsync(iocb, ino)) {
            dio->flags |= IOMAP_DIO_NEED_SYNC;
            // Without full sync, FUA writes can do without the cache flush.
            if (!(iocb->ki_flags & IOCB_SYNC))
                dio->flags |= IOMAP_DIO_WRITE_THROUGH;
        }
        // Cached copies would hide the new data from buffered readers. A failure other than
        // -EAGAIN becomes -ENOTBLK, which tells the caller to fall back to buffered I/O.
        ret = kiocb_invalidate_pages(iocb, iomi.len);
        if (ret) {
            if (ret != -EAGAIN)
                ret = -ENOTBLK;
            goto out_free_dio;
        }
    }
    // Created up front, since a bio completion may run where it cannot sleep to allocate a
    // workqueue.
    if (!wait_for_completion && !ino->i_sb->s_dio_done_wq) {
        ret = sb_init_dio_done_wq(ino->i_sb);
        if (ret < 0)
            goto out_free_dio;
    }

    // No failure after this point leaves through out_free_dio; iomap_dio_complete drops the count.
    atomic_inc(&ino->i_dio_count);
    {
        blk_plug plug;
        blk_start_plug(&plug);
        while ((ret = iomap_iter(&iomi, ops)) > 0) {
            iomi.processed = iomap_dio_iter(&iomi, dio);
            // Only single-bio requests may be polled.
            iocb->ki_flags &= ~IOCB_HIPRI;
        }
        blk_finish_plug(&plug);
    }

    // No data past the end of the file is reported.
    if (!(dio->flags & IOMAP_DIO_WRITE) && iomi.pos > dio->i_size)
        iov_iter_revert(iter, size_t(iomi.pos - dio->i_size));

    // After some progress a fault becomes a short transfer. Waiting for it lets the caller fault
    // in its memory and go on from there.
    if (ret == -EFAULT && dio->size && (dio_flags & IOMAP_DIO_PARTIAL)) {
        if (!(iocb->ki_flags & IOCB_NOWAIT))
            wait_for_completion = true;
        ret = 0;
    }
    // The filesystem asks for buffered I/O. The bios in flight are waited for, and the bytes done
    // so far are reported.
    if (ret == -ENOTBLK) {
        wait_for_completion = true;
        ret = 0;
    }
    if (ret < 0)
        iomap_dio_set_error(dio, ret);

    // The flag survives only if no mapping was sent as bios without FUA, so no flush is due.
    if (dio->flags & IOMAP_DIO_WRITE_THROUGH)
        dio->flags &= ~IOMAP_DIO_NEED_SYNC;

    WRITE_ONCE(dio->wait_for_completion, wait_for_completion);
    if (!atomic_dec_and_test(&dio->ref)) {
        // The completions own dio from here and may have freed it, so it is not touched again.
        if (!wait_for_completion) {
            return ERR_PTR<iomap_dio>(-EIOCBQUEUED);
        }
        for (;;) {
            // The state is set before the test, so a wakeup that falls between the test and the
            // sleep makes the task runnable again instead of being lost.
            set_current_state(TASK_UNINTERRUPTIBLE);
            if (!READ_ONCE(dio->submit.waiter))
                break;
            blk_io_schedule();
        }
        __set_current_state(TASK_RUNNING);
    }
    return dio;

out_free_dio:
    // No bio exists and i_dio_count was not raised. ret is 0 for a read at or past the end of the
    // file, which gives null.
    kfree(dio);
    if (ret)
        return ERR_PTR<iomap_dio>(ret);
    return nullptr;
}

ssize_t iomap_dio_rw(kiocb* iocb, iov_iter* iter, const iomap_ops* ops, const iomap_dio_ops* dops,
                     unsigned dio_flags, void* private_, size_t done_before)
{
    iomap_dio* dio = __iomap_dio_rw(iocb, iter, ops, dops, dio_flags, private_, done_before);
    if (IS_ERR_OR_NULL(dio))
        return PTR_ERR_OR_ZERO(dio);
    return iomap_dio_complete(dio);
}

EXPORT_SYMBOL(iomap_dio_bio_end_io);
EXPORT_SYMBOL(iomap_dio_complete);
EXPORT_SYMBOL(__iomap_dio_rw);
EXPORT_SYMBOL(iomap_dio_rw);

}  // namespace orvek
