// Block special files: their file operations (open and release with the
// open modes, buffered and direct reads and writes, seeking, fsync,
// fallocate, mmap) and the page-cache operations of device inodes.
//
// Buffered I/O holds the device inode's rw-semaphore shared so that a
// block-size change cannot run under it; seeking, fallocate and the range
// ioctls hold it exclusively. Direct I/O takes no lock here.
#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/buffer_head.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/falloc.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/fs_iomap.h>
#include <orvek/init.h>
#include <orvek/libfs.h>
#include <orvek/migrate.h>
#include <orvek/mpage.h>
#include <orvek/pagemap.h>
#include <orvek/rwsem.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/splice.h>
#include <orvek/uio.h>

#include "blk.h"

namespace orvek {

namespace {

// Moves data between user files opened on block devices and the devices, through the page cache or
// by direct I/O. Opening a file points its f_mapping at the device inode, and the later operations
// find the device from there. Reads and writes are first trimmed to the device size, then go to
// blkdev_direct_IO or the buffered path, and a direct transfer that stops short may be finished
// through the cache. Direct I/O picks one of three routines by request size and by whether the
// caller waits. The two that can complete asynchronously share a blkdev_dio record, which must
// outlive the bios that refer to it.
constexpr int DIO_INLINE_BIO_VECS = 4;
constexpr u32 DIO_SHOULD_DIRTY = 1;
constexpr u32 DIO_IS_SYNC = 2;

// In front of the first bio of a request (the bio set's front padding).
struct blkdev_dio {
    // DIO_IS_SYNC tells which member is live: waiter when the submitter sleeps for the result,
    // iocb when completion is reported through ki_complete.
    union {
        kiocb* iocb;
        task_struct* waiter;
    };
    size_t size;
    // Counts the bios of a __blkdev_direct_IO request that have yet to complete. The single-bio
    // asynchronous path leaves it unset, since its one completion ends the request.
    atomic_t ref;
    u32 flags;
    // Must stay the last member: the pool reserves exactly the bytes in front of it as padding, so
    // a field placed after it would have no room of its own.
    bio bio_;
};

bioset blkdev_dio_pool;

// Valid just for bios from blkdev_dio_pool. A bio from plain bio_alloc has no record in front of
// it.
blkdev_dio* dio_of(bio* b) { return container_of(b, blkdev_dio, bio_); }

// Maps block n of the device inode to block n of the device itself, so no lookup is needed and the
// mapping cannot fail. The page-cache helpers below all take it as their callback.
int blkdev_get_block(inode* ino, sector_t iblock, buffer_head* bh, int)
{
    bh->b_bdev = I_BDEV(ino);
    bh->b_blocknr = iblock;
    set_buffer_mapped(bh);
    return 0;
}

// Describes everything from the aligned offset to the end of the device as one mapped extent whose
// disk address equals its file offset. With 512-byte blocks and a size of 4096, offset 1000 rounds
// down to 512 and the length becomes 3584. An offset at or past the end gives -EIO.
int blkdev_iomap_begin(inode* ino, s64 offset, u64, unsigned, iomap* map, iomap*)
{
    block_device* bdev = I_BDEV(ino);
    s64 isize = ino->i_size;
    map->bdev = bdev;
    map->offset = offset & ~s64(bdev_logical_block_size(bdev) - 1);
    if (map->offset >= isize)
        return -EIO;
    map->type = IOMAP_MAPPED;
    map->addr = u64(map->offset);
    map->length = u64(isize - map->offset);
    map->flags |= IOMAP_F_BUFFER_HEAD;
    return 0;
}

const iomap_ops blkdev_iomap_ops = {.iomap_begin = blkdev_iomap_begin};

int blkdev_writepage(page* pg, writeback_control* wbc) { return block_write_full_page(pg, blkdev_get_block, wbc); }

int blkdev_read_folio(file*, folio* f) { return block_read_full_folio(f, blkdev_get_block); }

void blkdev_readahead(readahead_control* rac) { mpage_readahead(rac, blkdev_get_block); }

int blkdev_write_begin(file*, address_space* mapping, loff_t pos, unsigned len, page** pagep, void**)
{
    return block_write_begin(mapping, pos, len, pagep, blkdev_get_block);
}

int blkdev_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pg,
                     void* fsdata)
{
    int ret = block_write_end(f, mapping, pos, len, copied, pg, fsdata);
    // The page came locked and referenced from blkdev_write_begin, so both are given up here
    // whatever block_write_end returned.
    unlock_page(pg);
    put_page(pg);
    return ret;
}

// A write must be durable if the request, the inode's superblock or the inode itself asks for it.
bool iocb_dsync(const kiocb* iocb)
{
    inode* ino = iocb->ki_filp->f_mapping->host;
    return (iocb->ki_flags & IOCB_DSYNC) || (ino->i_sb->s_flags & SB_SYNCHRONOUS) || (ino->i_flags & S_SYNC);
}

blk_opf_t dio_bio_write_op(kiocb* iocb)
{
    blk_opf_t opf = REQ_OP_WRITE | OPF_SYNC | OPF_IDLE;
    // Forced unit access makes the device report completion after the data is on stable media. An
    // asynchronous write depends on this, because blkdev_write_iter issues no fsync for
    // -EIOCBQUEUED.
    if (iocb_dsync(iocb))
        opf |= OPF_FUA;
    return opf;
}

// Gives back the pages of a direct-I/O bio: pinned user pages are unpinned,
// dirtied first when asked. Pages attached from a bio-vector iterator
// (splice, sendfile) stay with their owner.
void blkdev_dio_release_pages(bio* b, bool mark_dirty)
{
    if (bio_flagged(b, BIOF_PAGE_PINNED))
        __bio_release_pages(b, mark_dirty);
}

// Checks the device position as well as the memory addresses and lengths of the iterator. With
// 512-byte blocks the mask is 511: position 1536 passes, while 1000 leaves 488 and is refused.
bool blkdev_dio_unaligned(block_device* bdev, loff_t pos, iov_iter* iter)
{
    return (pos & loff_t(bdev_logical_block_size(bdev) - 1)) ||
           !iov_iter_is_aligned(iter, bdev_dma_alignment(bdev), bdev_logical_block_size(bdev) - 1);
}

// Synchronous transfer that fits in one bio. The bio can live on the stack because submit_bio_wait
// does not return before the I/O has ended.
ssize_t __blkdev_direct_IO_simple(kiocb* iocb, iov_iter* iter, block_device* bdev, unsigned nr_pages)
{
    bvec inline_vecs[DIO_INLINE_BIO_VECS];
    bvec* vecs;
    loff_t pos = iocb->ki_pos;
    if (blkdev_dio_unaligned(bdev, pos, iter))
        return -EINVAL;
    // Small requests avoid an allocation. A bio-vector iterator arrives with nr_pages 0 and also
    // lands here, since it brings its own vectors.
    if (nr_pages <= DIO_INLINE_BIO_VECS) {
        vecs = inline_vecs;
    } else {
        vecs = static_cast<bvec*>(kmalloc_array(nr_pages, sizeof(bvec), GFP_KERNEL));
        if (!vecs)
            return -ENOMEM;
    }
    bio b;
    if (iter->is_source)
        bio_init(&b, bdev, vecs, u16(nr_pages), dio_bio_write_op(iocb));
    else
        bio_init(&b, bdev, vecs, u16(nr_pages), REQ_OP_READ);
    b.iter.sector = u64(pos) >> 9;
    b.ioprio = iocb->ki_ioprio;
    ssize_t ret = bio_iov_iter_get_pages(&b, iter);
    if (unlikely(ret))
        goto out;
    // The size is saved before submission, because completing the bio consumes its iterator.
    ret = b.iter.size;
    if (iocb->ki_flags & IOCB_NOWAIT)
        b.opf |= OPF_NOWAIT;
    submit_bio_wait(&b);
    // This runs in the submitter's own context, so pages of a user read can be dirtied directly,
    // without the deferred check the asynchronous completions need.
    blkdev_dio_release_pages(&b, !iter->is_source && user_backed_iter(iter));
    if (unlikely(b.status))
        ret = blk_status_to_errno(b.status);
out:
    if (vecs != inline_vecs)
        kfree(vecs);
    bio_uninit(&b);
    return ret;
}

void blkdev_bio_end_io_async(bio* b)
{
    blkdev_dio* dio = dio_of(b);
    kiocb* iocb = dio->iocb;
    // The polling code finds the bio through this pointer, so it is cleared before the bio can go
    // away.
    iocb->private_ = nullptr;
    ssize_t ret;
    if (likely(!b->status)) {
        ret = ssize_t(dio->size);
        iocb->ki_pos += loff_t(ret);
    } else {
        ret = blk_status_to_errno(b->status);
    }
    // The iocb may be freed by its owner once this returns. The code after it touches just the bio
    // and its record, which the bio's reference still keeps.
    iocb->ki_complete(iocb, long(ret));
    // bio_check_pages_dirty takes over both the pages and the bio reference, which is why the
    // other branch releases and puts by hand.
    if (dio->flags & DIO_SHOULD_DIRTY) {
        bio_check_pages_dirty(b);
    } else {
        blkdev_dio_release_pages(b, false);
        bio_put(b);
    }
}

// Single-bio transfer for callers that do not wait. Errors found before submission are returned
// directly; after it the result is -EIOCBQUEUED and the outcome arrives through
// blkdev_bio_end_io_async.
ssize_t __blkdev_direct_IO_async(kiocb* iocb, iov_iter* iter, block_device* bdev, unsigned nr_pages)
{
    bool is_read = !iter->is_source;
    blk_opf_t opf = is_read ? REQ_OP_READ : dio_bio_write_op(iocb);
    loff_t pos = iocb->ki_pos;
    if (blkdev_dio_unaligned(bdev, pos, iter))
        return -EINVAL;
    bio* b = bio_alloc_bioset(bdev, u16(nr_pages), opf, GFP_KERNEL, &blkdev_dio_pool);
    blkdev_dio* dio = dio_of(b);
    dio->flags = 0;
    dio->iocb = iocb;
    b->iter.sector = u64(pos) >> 9;
    b->end_io = blkdev_bio_end_io_async;
    b->ioprio = iocb->ki_ioprio;
    // The bio borrows the iterator's vectors instead of pinning pages, and the iterator is then
    // moved forward by hand to account for them.
    if (iov_iter_is_bvec(iter)) {
        bio_iov_bvec_set(b, iter);
        iov_iter_advance(iter, b->iter.size);
    } else {
        int ret = bio_iov_iter_get_pages(b, iter);
        if (unlikely(ret)) {
            bio_put(b);
            return ret;
        }
    }
    dio->size = b->iter.size;
    if (is_read && user_backed_iter(iter)) {
        dio->flags |= DIO_SHOULD_DIRTY;
        // Pages are dirtied here, where sleeping is allowed; the completion handler then checks
        // that they stayed dirty while the device wrote to them.
        bio_set_pages_dirty(b);
    }
    if (iocb->ki_flags & IOCB_NOWAIT)
        b->opf |= OPF_NOWAIT;
    if (iocb->ki_flags & IOCB_HIPRI) {
        b->opf |= OPF_POLLED;
        submit_bio(b);
        // Publishes the bio so that the iopoll operation can find it and poll for its completion.
        WRITE_ONCE(iocb->private_, b);
    } else {
        submit_bio(b);
    }
    return -EIOCBQUEUED;
}

// Runs once for each bio of a request; the one that drops the last count delivers the result. The
// record comes from private_, not dio_of, because the bios after the first are not from the pool.
void blkdev_bio_end_io(bio* b)
{
    auto* dio = static_cast<blkdev_dio*>(b->private_);
    // Copied before the count is dropped: after that another bio's completion or the waiter may
    // free the record.
    bool should_dirty = dio->flags & DIO_SHOULD_DIRTY;
    // Errors are gathered in the first bio's status, and one already stored there is kept.
    if (b->status && !dio->bio_.status)
        dio->bio_.status = b->status;
    if (atomic_dec_and_test(&dio->ref)) {
        if (!(dio->flags & DIO_IS_SYNC)) {
            kiocb* iocb = dio->iocb;
            ssize_t ret;
            WRITE_ONCE(iocb->private_, nullptr);
            if (likely(!dio->bio_.status)) {
                ret = ssize_t(dio->size);
                iocb->ki_pos += loff_t(ret);
            } else {
                ret = blk_status_to_errno(dio->bio_.status);
            }
            iocb->ki_complete(iocb, long(ret));
            bio_put(&dio->bio_);
        } else {
            // Read before the field is cleared, because the submitter treats null as the end of
            // the I/O and may release the record at once.
            task_struct* waiter = dio->waiter;
            WRITE_ONCE(dio->waiter, nullptr);
            wake_up_process(waiter);
        }
    }
    if (should_dirty) {
        bio_check_pages_dirty(b);
    } else {
        blkdev_dio_release_pages(b, false);
        bio_put(b);
    }
}

// Splits a transfer too large for one bio into a chain sharing one record. The first bio holds
// that record, and the count starts at 1 for it.
ssize_t __blkdev_direct_IO(kiocb* iocb, iov_iter* iter, block_device* bdev, unsigned nr_pages)
{
    bool is_read = !iter->is_source;
    blk_opf_t opf = is_read ? REQ_OP_READ : dio_bio_write_op(iocb);
    loff_t pos = iocb->ki_pos;
    int ret = 0;
    if (blkdev_dio_unaligned(bdev, pos, iter))
        return -EINVAL;
    bio* b = bio_alloc_bioset(bdev, u16(nr_pages), opf, GFP_KERNEL, &blkdev_dio_pool);
    blkdev_dio* dio = dio_of(b);
    atomic_set(&dio->ref, 1);
    // The extra reference keeps the record alive past its bio's completion.
    bio_get(b);
    bool is_sync = is_sync_kiocb(iocb);
    if (is_sync) {
        dio->flags = DIO_IS_SYNC;
        dio->waiter = current;
    } else {
        dio->flags = 0;
        dio->iocb = iocb;
    }
    dio->size = 0;
    if (is_read && user_backed_iter(iter))
        dio->flags |= DIO_SHOULD_DIRTY;
    blk_plug plug;
    blk_start_plug(&plug);
    for (;;) {
        b->iter.sector = u64(pos) >> 9;
        b->private_ = dio;
        b->end_io = blkdev_bio_end_io;
        b->ioprio = iocb->ki_ioprio;
        ret = bio_iov_iter_get_pages(b, iter);
        if (unlikely(ret)) {
            // The bio was not submitted, so it is ended by hand. Its share of the count is dropped
            // by the usual handler, and the request finishes once the earlier bios are done.
            b->status = STATUS_IO_ERROR;
            bio_endio(b);
            break;
        }
        if (iocb->ki_flags & IOCB_NOWAIT) {
            // A non-blocking request never spans several bios.
            if (iov_iter_count(iter)) {
                blkdev_dio_release_pages(b, false);
                // This is the first bio: its extra reference for the
                // record goes with it.
                bio_clear_flag(b, BIOF_REFFED);
                bio_put(b);
                blk_finish_plug(&plug);
                return -EAGAIN;
            }
            b->opf |= OPF_NOWAIT;
        }
        if (is_read && (dio->flags & DIO_SHOULD_DIRTY))
            bio_set_pages_dirty(b);
        // Added before submission so that whichever completion comes last sees the full total.
        dio->size += b->iter.size;
        pos += b->iter.size;
        unsigned left = unsigned(iov_iter_npages(iter, int(BIO_MAX_VECS)));
        if (!left) {
            submit_bio(b);
            break;
        }
        // The next bio is counted before the current one is submitted. Otherwise a fast completion
        // could bring the count to zero while more was to come. With three bios the count is
        // raised to 2 and then 3, and the last is submitted without a further increment.
        atomic_inc(&dio->ref);
        submit_bio(b);
        b = bio_alloc(bdev, u16(left), opf, GFP_KERNEL);
    }
    blk_finish_plug(&plug);
    if (!is_sync)
        return -EIOCBQUEUED;
    for (;;) {
        // The state is set before waiter is tested, so a wake-up arriving between the test and the
        // sleep makes the task runnable again instead of being lost.
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!READ_ONCE(dio->waiter))
            break;
        blk_io_schedule();
    }
    __set_current_state(TASK_RUNNING);
    // A failure to gather pages takes precedence over the device status; the byte total is
    // returned when neither failed.
    ssize_t result = ret;
    if (!result)
        result = blk_status_to_errno(dio->bio_.status);
    if (likely(!result))
        result = ssize_t(dio->size);
    bio_put(&dio->bio_);
    return result;
}

ssize_t blkdev_direct_IO(kiocb* iocb, iov_iter* iter)
{
    block_device* bdev = I_BDEV(iocb->ki_filp->f_mapping->host);
    if (!iov_iter_count(iter))
        return 0;
    // Asks for one page more than a bio can hold, so that a request that fits exactly can be told
    // from one that does not. Bio-vector iterators need no vectors allocated and count as 0.
    unsigned nr_pages = iov_iter_is_bvec(iter) ? 0 : unsigned(iov_iter_npages(iter, int(BIO_MAX_VECS) + 1));
    if (likely(nr_pages <= BIO_MAX_VECS)) {
        if (is_sync_kiocb(iocb))
            return __blkdev_direct_IO_simple(iocb, iter, bdev, nr_pages);
        return __blkdev_direct_IO_async(iocb, iter, bdev, nr_pages);
    }
    return __blkdev_direct_IO(iocb, iter, bdev, unsigned(iov_iter_npages(iter, int(BIO_MAX_VECS))));
}

ssize_t blkdev_buffered_write(kiocb* iocb, iov_iter* from)
{
    inode* ino = iocb->ki_filp->f_mapping->host;
    rwsem_read_guard g(&ino->i_rwsem);
    return iomap_file_buffered_write(iocb, from, &blkdev_iomap_ops);
}

// Writes at most up to the end of the device. The iterator is shortened for the duration and gets
// the cut bytes back before returning, so the caller sees how much was left unwritten.
ssize_t blkdev_write_iter(kiocb* iocb, iov_iter* from)
{
    file* f = iocb->ki_filp;
    block_device* bdev = I_BDEV(f->f_mapping->host);
    inode* bd_inode = bdev->bd_inode;
    loff_t size = bd_inode->i_size;
    if (bdev_read_only(bdev))
        return -EPERM;
    if (IS_SWAPFILE(bd_inode))
        return -ETXTBSY;
    if (!iov_iter_count(from))
        return 0;
    if (iocb->ki_pos >= size)
        return -ENOSPC;
    // The buffered path can sleep on the semaphore, so a non-blocking write is accepted only
    // together with direct I/O.
    if ((iocb->ki_flags & (IOCB_NOWAIT | IOCB_DIRECT)) == IOCB_NOWAIT)
        return -EOPNOTSUPP;
    // The room left is 64 bits wide: cut to size_t first it would wrap on
    // devices of 4 GB and more.
    size_t shorted = 0;
    u64 room = u64(size - iocb->ki_pos);
    // On a 4096-byte device, 2048 bytes at position 3584 have room for 512, so 1536 are cut off.
    if (u64(iov_iter_count(from)) > room) {
        shorted = iov_iter_count(from) - size_t(room);
        from->count -= shorted;
    }
    ssize_t ret = file_update_time(f);
    if (ret) {
        from->count += shorted;
        return ret;
    }
    if (iocb->ki_flags & IOCB_DIRECT) {
        // Cached pages over the range must go first, or later reads could return old data. If some
        // are busy, ret becomes 0 and the whole write falls through to the buffered path.
        ret = kiocb_invalidate_pages(iocb, iov_iter_count(from));
        if (ret) {
            if (ret == -EBUSY)
                ret = 0;
        } else {
            size_t count = iov_iter_count(from);
            ret = blkdev_direct_IO(iocb, from);
            if (ret > 0) {
                kiocb_invalidate_post_direct_write(iocb, size_t(ret));
                if (is_sync_kiocb(iocb))
                    iocb->ki_pos += ret;
            }
            // The iterator may have moved further than the data written. If 8192 bytes were
            // consumed but 4096 written, it steps back 4096, and the buffered pass picks up from
            // there. An error steps back everything consumed; a queued request is left alone, as
            // its completion decides the outcome.
            if (ret != -EIOCBQUEUED && ret >= 0 && size_t(ret) < count - iov_iter_count(from))
                iov_iter_revert(from, count - iov_iter_count(from) - size_t(ret));
            else if (ret < 0 && ret != -EIOCBQUEUED)
                iov_iter_revert(from, count - iov_iter_count(from));
        }
        if (ret >= 0 && iov_iter_count(from)) {
            iocb->ki_flags &= ~IOCB_DIRECT;
            ssize_t buffered = blkdev_buffered_write(iocb, from);
            iocb->ki_flags |= IOCB_DIRECT;
            ret = direct_write_fallback(iocb, from, ret, buffered);
        }
    } else {
        ret = blkdev_buffered_write(iocb, from);
    }
    if (ret > 0 && (iocb_dsync(iocb) || (iocb->ki_flags & IOCB_SYNC))) {
        // The position is already past the data: with ret 4096 and ki_pos 8192 the range is 4096
        // to 8191, inclusive. The last argument is 1 when syncing the data suffices and 0 for a
        // full sync.
        int err = vfs_fsync_range(f, iocb->ki_pos - ret, iocb->ki_pos - 1, (iocb->ki_flags & IOCB_SYNC) ? 0 : 1);
        if (err)
            ret = err;
    }
    from->count += shorted;
    return ret;
}

// Reads up to the end of the device, returning 0 at or beyond it. A synchronous direct read that
// comes up short continues through the page cache.
ssize_t blkdev_read_iter(kiocb* iocb, iov_iter* to)
{
    block_device* bdev = I_BDEV(iocb->ki_filp->f_mapping->host);
    loff_t size = bdev_nr_sectors(bdev) << 9;
    loff_t pos = iocb->ki_pos;
    size_t shorted = 0;
    ssize_t ret = 0;
    size_t count = iov_iter_count(to);
    if (pos + loff_t(count) > size) {
        if (pos >= size)
            return 0;
        // From here size means the bytes left after pos. For a 4096-byte device, 1024 bytes at
        // 3584 leave 512, and the other 512 are cut off until reexpand.
        size -= pos;
        shorted = count - size_t(size);
        to->count -= shorted;
    }
    count = iov_iter_count(to);
    if (!count)
        goto reexpand;
    if (iocb->ki_flags & IOCB_DIRECT) {
        // Dirty cached pages are written out first, since a direct read bypasses the cache and
        // would otherwise miss them.
        ret = kiocb_write_and_wait(iocb, count);
        if (ret < 0)
            goto reexpand;
        if (!(iocb->ki_filp->f_flags & O_NOATIME))
            touch_atime(&iocb->ki_filp->f_path);
        ret = blkdev_direct_IO(iocb, to);
        if (ret > 0 && is_sync_kiocb(iocb))
            iocb->ki_pos += ret;
        if (ret != -EIOCBQUEUED) {
            size_t consumed = count - iov_iter_count(to);
            size_t done = ret > 0 ? size_t(ret) : 0;
            if (consumed > done)
                iov_iter_revert(to, consumed - done);
        }
        if (ret < 0 || !iov_iter_count(to))
            goto reexpand;
        if (!is_sync_kiocb(iocb))
            goto reexpand;
    }
    {
        rwsem_read_guard g(&bdev->bd_inode->i_rwsem);
        // ret carries the bytes the direct part has already read, so that the total covers both
        // parts.
        ret = filemap_read(iocb, to, ret);
    }
reexpand:
    if (unlikely(shorted))
        to->count += shorted;
    return ret;
}

loff_t blkdev_llseek(file* f, loff_t offset, int whence)
{
    inode* bd_inode = f->f_mapping->host;
    rwsem_write_guard g(&bd_inode->i_rwsem);
    return fixed_size_llseek(f, offset, whence, bd_inode->i_size);
}

// The order matters: the flush covers data that has already reached the device, so cached pages
// are written and waited for first. A device without flush support counts as success.
int blkdev_fsync(file* f, loff_t start, loff_t end, int)
{
    block_device* bdev = I_BDEV(f->f_mapping->host);
    int error = file_write_and_wait_range(f, start, end);
    if (error)
        return error;
    error = blkdev_issue_flush(bdev);
    if (error == -EOPNOTSUPP)
        error = 0;
    return error;
}

int blkdev_open(inode* ino, file* f)
{
    f->f_flags |= O_LARGEFILE;
    f->f_mode |= FMODE_CAN_ODIRECT;
    // The file itself holds an exclusive open.
    if (f->f_flags & O_EXCL)
        f->private_data = f;
    block_device* bdev = blkdev_get_by_dev(ino->i_rdev, file_to_blk_mode(f), f->private_data, nullptr);
    if (IS_ERR(bdev))
        return int(PTR_ERR(bdev));
    if (bdev->bd_queue && test_bit(QF_NOWAIT, &bdev->bd_queue->queue_flags))
        f->f_mode |= FMODE_NOWAIT;
    // The opened inode may be any special file naming this device; from here on all of them share
    // the device inode's page cache.
    f->f_mapping = bdev->bd_inode->i_mapping;
    f->f_wb_err = errseq_sample(&f->f_mapping->wb_err);
    return 0;
}

int blkdev_release(inode*, file* f)
{
    // Passes the same holder as the open did, which is null for a non-exclusive open.
    blkdev_put(I_BDEV(f->f_mapping->host), f->private_data);
    return 0;
}

int blkdev_mmap(file* f, vm_area_struct* vma)
{
    if (bdev_read_only(I_BDEV(f->f_mapping->host)))
        return generic_file_readonly_mmap(f, vma);
    return generic_file_mmap(f, vma);
}

constexpr int FALLOC_FL_NO_HIDE_STALE = 0x4;
constexpr int BLKDEV_FALLOC_FL_SUPPORTED =
    FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE | FALLOC_FL_NO_HIDE_STALE;

// Zeroes or discards a block-aligned range of the device. A device cannot grow, so a range past
// the end is refused, or trimmed when FALLOC_FL_KEEP_SIZE is given: on 8192 bytes, start 4096 with
// len 8192 becomes len 4096 and end 8191.
long blkdev_fallocate(file* f, int mode, loff_t start, loff_t len)
{
    inode* ino = f->f_mapping->host;
    block_device* bdev = I_BDEV(ino);
    loff_t end = start + len - 1;
    loff_t isize = ino->i_size;
    if (mode & ~BLKDEV_FALLOC_FL_SUPPORTED)
        return -EOPNOTSUPP;
    if (start >= isize)
        return -EINVAL;
    if (end >= isize) {
        if (mode & FALLOC_FL_KEEP_SIZE) {
            len = isize - start;
            end = start + len - 1;
        } else {
            return -EINVAL;
        }
    }
    if ((start | len) & loff_t(bdev_logical_block_size(bdev) - 1))
        return -EINVAL;
    rwsem_write_guard g1(&ino->i_rwsem);
    // Held over both steps so that page faults and reads cannot refill the cache between dropping
    // the pages and changing the device.
    rwsem_write_guard g2(&ino->i_mapping->invalidate_lock);
    long error;
    switch (mode) {
    case FALLOC_FL_ZERO_RANGE:
    case FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE:
        // In each case the cached pages are dropped first; a dirty page left behind could be
        // written back over the new contents.
        error = truncate_bdev_range(bdev, file_to_blk_mode(f), start, end);
        // BLKDEV_ZERO_NOUNMAP keeps the blocks allocated on the device, as zeroing a range should
        // not give up its space.
        if (!error)
            error = blkdev_issue_zeroout(bdev, u64(start) >> 9, u64(len) >> 9, GFP_KERNEL, BLKDEV_ZERO_NOUNMAP);
        break;
    case FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE:
        error = truncate_bdev_range(bdev, file_to_blk_mode(f), start, end);
        // BLKDEV_ZERO_NOFALLBACK fails instead of writing zero pages when the device has no
        // offload for it.
        if (!error)
            error = blkdev_issue_zeroout(bdev, u64(start) >> 9, u64(len) >> 9, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK);
        break;
    case FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE | FALLOC_FL_NO_HIDE_STALE:
        error = truncate_bdev_range(bdev, file_to_blk_mode(f), start, end);
        // A plain discard does not promise that the range reads back as zeros.
        if (!error)
            error = blkdev_issue_discard(bdev, u64(start) >> 9, u64(len) >> 9, GFP_KERNEL);
        break;
    // Also reached by mode 0 and by combinations the mask admits but no case matches, such as
    // zeroing with FALLOC_FL_NO_HIDE_STALE.
    default:
        error = -EOPNOTSUPP;
    }
    return error;
}

}  // namespace

// Derives the block layer's open mode from the file's current state, so private_data must already
// hold the exclusive holder, if there is one.
blk_mode_t file_to_blk_mode(file* f)
{
    blk_mode_t mode = 0;
    if (f->f_mode & FMODE_READ)
        mode |= BLK_OPEN_READ;
    if (f->f_mode & FMODE_WRITE)
        mode |= BLK_OPEN_WRITE;
    if (f->private_data)
        mode |= BLK_OPEN_EXCL;
    if (f->f_flags & O_NONBLOCK)
        mode |= BLK_OPEN_NDELAY;
    // Both access bits set at once, value 3, is the special access mode for opening a device for
    // ioctls rather than data.
    if ((f->f_flags & O_ACCMODE) == (O_WRONLY | O_RDWR))
        mode |= BLK_OPEN_WRITE_IOCTL;
    return mode;
}

const address_space_operations def_blk_aops = {
    .writepage = blkdev_writepage,
    .read_folio = blkdev_read_folio,
    .dirty_folio = block_dirty_folio,
    .readahead = blkdev_readahead,
    .write_begin = blkdev_write_begin,
    .write_end = blkdev_write_end,
    .invalidate_folio = block_invalidate_folio,
    .migrate_folio = buffer_migrate_folio_norefs,
    .is_partially_uptodate = block_is_partially_uptodate,
    .check_dirty_writeback = buffer_check_dirty_writeback,
};

// The iopoll entry relies on the bio that __blkdev_direct_IO_async stores in the iocb's private_
// for polled requests.
const file_operations def_blk_fops = {
    .unlocked_ioctl = blkdev_ioctl,
    .open = blkdev_open,
    .release = blkdev_release,
    .mmap = blkdev_mmap,
    .llseek = blkdev_llseek,
    .read_iter = blkdev_read_iter,
    .write_iter = blkdev_write_iter,
    .fsync = blkdev_fsync,
    .splice_read = filemap_splice_read,
    .splice_write = iter_file_splice_write,
    .fallocate = blkdev_fallocate,
    .iopoll = iocb_bio_iopoll,
};

// The front padding equals the offset of bio_, which is what lets dio_of step back from a pool bio
// to its record. The pool must exist before the first direct request that goes past the simple
// path.
int blkdev_init()
{
    return bioset_init(&blkdev_dio_pool, 4, offsetof(blkdev_dio, bio_), BIOSET_NEED_BVECS | BIOSET_PERCPU_CACHE);
}

namespace {

int blkdev_init_call() { return blkdev_init(); }
device_initcall(blkdev_init_call);

}  // namespace

}  // namespace orvek
