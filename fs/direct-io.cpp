// Direct I/O for block-mapped file systems: file blocks are mapped with the
// file system's get_block, user pages are taken from the iterator and put
// into bios as they come, and the request completes in the caller or, for
// an asynchronous kiocb, from the last bio's completion.
//
// Requests may be aligned only to the device's logical block size, finer
// than the file system's block: the I/O then runs in device blocks, and the
// parts of a newly allocated file-system block that the request does not
// cover are written with zeros so that no stale disk contents appear in the
// file.
#include <orvek/direct-io.h>
#include <orvek/export.h>

#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/buffer_head.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/highmem.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/pagemap.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uio.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

namespace orvek {

namespace {

// User pages taken from the iterator at once.
constexpr unsigned DIO_PAGES = 64;
// Bios made between two reaps of completed ones during submission.
constexpr int DIO_REAP_INTERVAL = 64;

// Flags of dio_complete.
constexpr unsigned DIO_COMPLETE_ASYNC = 0x1;       // advance the position, sync, call ki_complete
constexpr unsigned DIO_COMPLETE_INVALIDATE = 0x2;  // drop the cache of a written range

// A mapping result whose completion must not run in interrupt context.
constexpr unsigned BH_Defer_Completion = 15;

// The state shared by submission and completion. refcount, bio_list and
// waiter change only with local interrupts disabled: bio completions run in
// block completion context.
struct dio {
    int flags;  // DIO_LOCKING, DIO_SKIP_HOLES
    blk_opf_t opf;
    gendisk* bio_disk;
    inode* inode_;
    loff_t i_size;  // at submission
    dio_iodone_t* end_io;
    bool is_pinned;  // user pages: each queued or attached page holds a pin
    void* private_;  // from the last get_block, for end_io
    int page_errors;  // first error taking user pages
    int is_async;
    bool defer_completion;
    bool should_dirty;  // a read into user memory
    int io_error;
    unsigned long refcount;  // the submitter's plus one per submitted bio
    bio* bio_list;  // completed bios for the submitter, linked through private_
    task_struct* waiter;
    kiocb* iocb;
    ssize_t result;  // bytes mapped into bios or zero-filled
    // Only what is above is cleared at allocation.
    union {
        page* pages[DIO_PAGES];
        work_struct complete_work;  // deferred asynchronous completion
    };
};

// The submission state, on the submitter's stack.
struct dio_submit {
    bio* bio_;
    unsigned blkbits;    // of the I/O blocks
    unsigned blkfactor;  // file-system block bits - blkbits
    bool start_zero_done;
    int pages_in_io;  // estimate of pages still to go, for sizing bios
    u64 block_in_file;  // in I/O blocks
    unsigned blocks_available;  // I/O blocks left in the current mapping
    int reap_counter;
    u64 final_block_in_request;
    bool boundary;
    get_block_t* get_block;
    loff_t logical_offset_in_bio;  // file offset of the bio's first byte
    u64 final_block_in_bio;  // device block after the bio's end
    u64 next_block_for_io;   // in I/O blocks
    // The pending section: a run of one page going to consecutive blocks.
    page* cur_page;
    unsigned cur_page_offset;
    unsigned cur_page_len;
    u64 cur_page_block;
    loff_t cur_page_fs_offset;
    iov_iter* iter;
    // The queue of user pages taken from the iterator.
    unsigned head, tail;
    size_t from, to;  // start in the first page, end in the last
};

kmem_cache* dio_cache;

bool dio_is_write(const dio* d) { return op_is_write(d->opf); }

unsigned log2_of(unsigned v)
{
    unsigned bits = 0;
    while ((1u << (bits + 1)) <= v)
        bits++;
    return bits;
}

bool inode_is_sync(const inode* ino)
{
    return (ino->i_flags & S_SYNC) || (ino->i_sb && (ino->i_sb->s_flags & SB_SYNCHRONOUS));
}

bool iocb_is_dsync(const kiocb* iocb, const inode* ino)
{
    return (iocb->ki_flags & IOCB_DSYNC) || inode_is_sync(ino);
}

void dio_pin_page(dio* d, page* pg)
{
    if (d->is_pinned)
        folio_add_pin(page_folio(pg));
}

void dio_unpin_page(dio* d, page* pg)
{
    if (d->is_pinned)
        unpin_user_page(pg);
}

// Completion on the superblock's workqueue: created on first use.
int dio_set_defer_completion(dio* d)
{
    if (d->defer_completion)
        return 0;
    d->defer_completion = true;
    superblock* sb = d->inode_->i_sb;
    if (!sb->s_dio_done_wq)
        return sb_init_dio_done_wq(sb);
    return 0;
}

// Takes up to DIO_PAGES more user pages. On a write whose mapped blocks
// would otherwise keep stale contents, a fault is recorded and one page of
// zeros stands in, so that those blocks are written with zeros.
int dio_refill_pages(dio* d, dio_submit* sdio)
{
    page** pages = d->pages;
    size_t from = 0;
    ssize_t ret = iov_iter_extract_pages(sdio->iter, &pages, MAX_RW_COUNT, DIO_PAGES, 0, &from);
    if (ret < 0 && sdio->blocks_available && dio_is_write(d)) {
        if (d->page_errors == 0)
            d->page_errors = int(ret);
        d->pages[0] = empty_zero_page;
        dio_pin_page(d, empty_zero_page);
        sdio->head = 0;
        sdio->tail = 1;
        sdio->from = 0;
        sdio->to = PAGE_SIZE;
        return 0;
    }
    if (ret < 0)
        return int(ret);
    if (ret == 0)
        return -EFAULT;  // the iterator holds less than the request said
    size_t span = size_t(ret) + from;
    sdio->head = 0;
    sdio->tail = unsigned((span + PAGE_SIZE - 1) / PAGE_SIZE);
    sdio->from = from;
    sdio->to = ((span - 1) & (PAGE_SIZE - 1)) + 1;
    return 0;
}

page* dio_get_page(dio* d, dio_submit* sdio)
{
    if (sdio->head == sdio->tail) {
        int ret = dio_refill_pages(d, sdio);
        if (ret)
            return static_cast<page*>(ERR_PTR(ret));
        BUG_ON(sdio->head == sdio->tail);
    }
    return d->pages[sdio->head];
}

// Drops the pins of the pages still queued.
void dio_cleanup(dio* d, dio_submit* sdio)
{
    while (sdio->head < sdio->tail)
        dio_unpin_page(d, d->pages[sdio->head++]);
}

// Records a bio's status and lets go of its pages and the bio.
int dio_bio_complete(dio* d, bio* b)
{
    blk_status err = b->status;
    bool should_dirty = !dio_is_write(d) && d->should_dirty;
    if (err) {
        if (err == STATUS_AGAIN && (b->opf & OPF_NOWAIT))
            d->io_error = -EAGAIN;
        else
            d->io_error = -EIO;
    }
    if (d->is_async && should_dirty) {
        bio_check_pages_dirty(b);
    } else {
        if (bio_flagged(b, BIOF_PAGE_PINNED))
            __bio_release_pages(b, should_dirty);
        bio_put(b);
    }
    return err ? blk_status_to_errno(err) : 0;
}

// Reaps the completed bios when enough new ones were made since the last
// reap: the first error, or 0.
int dio_bio_reap(dio* d, dio_submit* sdio)
{
    int ret = 0;
    if (sdio->reap_counter++ >= DIO_REAP_INTERVAL) {
        for (;;) {
            bio* b;
            {
                irq_save_guard g;
                b = d->bio_list;
                if (!b)
                    break;
                d->bio_list = static_cast<bio*>(b->private_);
            }
            int ret2 = dio_bio_complete(d, b);
            if (!ret)
                ret = ret2;
        }
        sdio->reap_counter = 0;
    }
    return ret;
}

ssize_t dio_complete(dio* d, ssize_t ret, unsigned flags);

void dio_aio_complete_work(work_struct* work)
{
    dio* d = owner_of<&dio::complete_work>(work);
    dio_complete(d, 0, DIO_COMPLETE_ASYNC | DIO_COMPLETE_INVALIDATE);
}

// Completion of a bio of a synchronous request: the submitter reaps it.
void dio_bio_end_io(bio* b)
{
    auto* d = static_cast<dio*>(b->private_);
    irq_save_guard g;
    b->private_ = d->bio_list;
    d->bio_list = b;
    if (--d->refcount == 1 && d->waiter)
        wake_up_process(d->waiter);
}

// Completion of a bio of an asynchronous request: the last one completes
// the request, on the workqueue when that may block.
void dio_bio_end_aio(bio* b)
{
    auto* d = static_cast<dio*>(b->private_);
    dio_bio_complete(d, b);
    unsigned long remaining;
    {
        irq_save_guard g;
        remaining = --d->refcount;
        if (remaining == 1 && d->waiter)
            wake_up_process(d->waiter);
    }
    if (remaining)
        return;
    bool defer = false;
    if (d->result > 0)
        defer = d->defer_completion || (dio_is_write(d) && d->inode_->i_mapping->nr_pages);
    if (defer) {
        INIT_WORK(&d->complete_work, dio_aio_complete_work);
        queue_work(d->inode_->i_sb->s_dio_done_wq, &d->complete_work);
    } else {
        dio_complete(d, 0, DIO_COMPLETE_ASYNC);
    }
}

void dio_bio_alloc(dio* d, dio_submit* sdio, block_device* bdev, u64 first_sector, int nr_vecs)
{
    bio* b = bio_alloc_bioset(bdev, u16(nr_vecs), d->opf, GFP_KERNEL, &fs_bio_set);
    b->iter.sector = first_sector;
    b->end_io = d->is_async ? dio_bio_end_aio : dio_bio_end_io;
    b->ioprio = d->iocb->ki_ioprio;
    if (d->is_pinned)
        bio_set_flag(b, BIOF_PAGE_PINNED);
    sdio->bio_ = b;
    sdio->logical_offset_in_bio = sdio->cur_page_fs_offset;
}

void dio_bio_submit(dio* d, dio_submit* sdio)
{
    bio* b = sdio->bio_;
    b->private_ = d;
    {
        irq_save_guard g;
        d->refcount++;
    }
    if (d->is_async && !dio_is_write(d) && d->should_dirty)
        bio_set_pages_dirty(b);
    d->bio_disk = b->bdev ? b->bdev->bd_disk : nullptr;
    submit_bio(b);
    sdio->bio_ = nullptr;
    sdio->boundary = false;
    sdio->logical_offset_in_bio = 0;
}

int dio_new_bio(dio* d, dio_submit* sdio, u64 start_block, buffer_head* map_bh)
{
    int ret = dio_bio_reap(d, sdio);
    if (ret)
        return ret;
    int nr_pages = min(sdio->pages_in_io, int(BIO_MAX_VECS));
    BUG_ON(nr_pages <= 0);
    dio_bio_alloc(d, sdio, map_bh->b_bdev, start_block << (sdio->blkbits - 9), nr_pages);
    return 0;
}

// Adds the pending section to the bio: 0, or 1 when the bio is full.
int dio_bio_add_page(dio* d, dio_submit* sdio)
{
    unsigned added = bio_add_page(sdio->bio_, sdio->cur_page, sdio->cur_page_len, sdio->cur_page_offset);
    if (added != sdio->cur_page_len)
        return 1;
    if (sdio->cur_page_offset + sdio->cur_page_len == PAGE_SIZE)
        sdio->pages_in_io--;
    // The bio holds its own pin, released at its completion.
    dio_pin_page(d, sdio->cur_page);
    sdio->final_block_in_bio = sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits);
    return 0;
}

// Puts the pending section into a bio, submitting the bio built so far
// first when the section does not continue it on disk and in the file.
int dio_send_cur_page(dio* d, dio_submit* sdio, buffer_head* map_bh)
{
    if (sdio->bio_) {
        loff_t bio_next_offset = sdio->logical_offset_in_bio + loff_t(sdio->bio_->iter.size);
        if (sdio->final_block_in_bio != sdio->cur_page_block || sdio->cur_page_fs_offset != bio_next_offset)
            dio_bio_submit(d, sdio);
    }
    if (!sdio->bio_) {
        int ret = dio_new_bio(d, sdio, sdio->cur_page_block, map_bh);
        if (ret)
            return ret;
    }
    if (dio_bio_add_page(d, sdio)) {
        dio_bio_submit(d, sdio);
        int ret = dio_new_bio(d, sdio, sdio->cur_page_block, map_bh);
        if (ret)
            return ret;
        BUG_ON(dio_bio_add_page(d, sdio));
    }
    return 0;
}

// Adds len bytes at offset of a page going to device block blocknr: they
// join the pending section when they continue it, else the pending section
// goes to a bio and these bytes become the pending one. At a boundary the
// bio goes out at once, so that the file system's next metadata read is not
// held behind it.
int submit_page_section(dio* d, dio_submit* sdio, page* pg, unsigned offset, unsigned len, u64 blocknr,
                        buffer_head* map_bh)
{
    int ret = 0;
    bool boundary = sdio->boundary;
    if (sdio->cur_page == pg && sdio->cur_page_offset + sdio->cur_page_len == offset &&
        sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits) == blocknr) {
        sdio->cur_page_len += len;
    } else {
        if (sdio->cur_page) {
            ret = dio_send_cur_page(d, sdio, map_bh);
            dio_unpin_page(d, sdio->cur_page);
            sdio->cur_page = nullptr;
            if (ret)
                return ret;
        }
        dio_pin_page(d, pg);
        sdio->cur_page = pg;
        sdio->cur_page_offset = offset;
        sdio->cur_page_len = len;
        sdio->cur_page_block = blocknr;
        sdio->cur_page_fs_offset = loff_t(sdio->block_in_file) << sdio->blkbits;
    }
    if (boundary) {
        ret = dio_send_cur_page(d, sdio, map_bh);
        if (sdio->bio_)
            dio_bio_submit(d, sdio);
        dio_unpin_page(d, sdio->cur_page);
        sdio->cur_page = nullptr;
    }
    return ret;
}

// Writes zeros over the part of a newly allocated file-system block that
// lies before the request (end false) or after it (end true).
void dio_zero_block(dio* d, dio_submit* sdio, bool end, buffer_head* map_bh)
{
    sdio->start_zero_done = true;
    if (!sdio->blkfactor || !buffer_new(map_bh))
        return;
    unsigned per_fs_block = 1u << sdio->blkfactor;
    unsigned blocks = unsigned(sdio->block_in_file & (per_fs_block - 1));
    if (!blocks)
        return;
    if (end)
        blocks = per_fs_block - blocks;
    unsigned bytes = blocks << sdio->blkbits;
    if (submit_page_section(d, sdio, empty_zero_page, 0, bytes, sdio->next_block_for_io, map_bh))
        return;
    sdio->next_block_for_io += blocks;
}

// Maps the file-system blocks from the current one to the end of the
// request in one get_block call. A fault taking user pages is returned
// instead, as the zero page stood in for the data.
int get_more_blocks(dio* d, dio_submit* sdio, buffer_head* map_bh)
{
    int ret = d->page_errors;
    if (ret)
        return ret;
    BUG_ON(sdio->block_in_file >= sdio->final_block_in_request);
    inode* ino = d->inode_;
    const unsigned i_blkbits = sdio->blkbits + sdio->blkfactor;
    u64 fs_startblk = sdio->block_in_file >> sdio->blkfactor;
    u64 fs_endblk = (sdio->final_block_in_request - 1) >> sdio->blkfactor;
    u64 fs_count = fs_endblk - fs_startblk + 1;
    map_bh->b_state = 0;
    map_bh->b_size = u32(fs_count << i_blkbits);
    int create = dio_is_write(d);
    // Writes inside the file may not fill holes: the caller writes those
    // through the page cache.
    if (d->flags & DIO_SKIP_HOLES) {
        loff_t i_size = ino->i_size;
        if (i_size && fs_startblk <= u64(i_size - 1) >> i_blkbits)
            create = 0;
    }
    ret = sdio->get_block(ino, fs_startblk, map_bh, create);
    d->private_ = map_bh->b_private;
    if (!ret && test_bit(BH_Defer_Completion, &map_bh->b_state))
        ret = dio_set_defer_completion(d);
    return ret;
}

// Walks the request's blocks and user pages, building bios.
int do_direct_IO(dio* d, dio_submit* sdio, buffer_head* map_bh)
{
    const unsigned blkbits = sdio->blkbits;
    const unsigned i_blkbits = blkbits + sdio->blkfactor;
    int ret = 0;

    while (sdio->block_in_file < sdio->final_block_in_request) {
        page* pg = dio_get_page(d, sdio);
        if (IS_ERR(pg))
            return int(PTR_ERR(pg));
        size_t from = sdio->head ? 0 : sdio->from;
        size_t to = sdio->head == sdio->tail - 1 ? sdio->to : PAGE_SIZE;
        sdio->head++;

        while (from < to) {
            if (sdio->blocks_available == 0) {
                ret = get_more_blocks(d, sdio, map_bh);
                if (ret) {
                    dio_unpin_page(d, pg);
                    return ret;
                }
                if (buffer_mapped(map_bh)) {
                    sdio->blocks_available = map_bh->b_size >> blkbits;
                    sdio->next_block_for_io = map_bh->b_blocknr << sdio->blkfactor;
                    if (buffer_new(map_bh))
                        clean_bdev_aliases(map_bh->b_bdev, map_bh->b_blocknr, map_bh->b_size >> i_blkbits);
                    if (sdio->blkfactor) {
                        // The request starts inside this file-system block.
                        // A new block is written from its start (the zeroed
                        // head comes first); an old one at the request's
                        // own position.
                        unsigned r = unsigned(sdio->block_in_file & ((1u << sdio->blkfactor) - 1));
                        if (!buffer_new(map_bh))
                            sdio->next_block_for_io += r;
                        sdio->blocks_available -= r;
                    }
                }
            }

            if (!buffer_mapped(map_bh)) {
                // A hole: a write falls back to buffered I/O from here; a
                // read returns zeros up to the end of the file.
                if (dio_is_write(d)) {
                    dio_unpin_page(d, pg);
                    return -ENOTBLK;
                }
                loff_t i_size_aligned = (d->inode_->i_size + (loff_t(1) << blkbits) - 1) & ~((loff_t(1) << blkbits) - 1);
                if (sdio->block_in_file >= u64(i_size_aligned) >> blkbits) {
                    dio_unpin_page(d, pg);
                    return 0;
                }
                zero_user_segments(pg, unsigned(from), unsigned(from + (1u << blkbits)), 0, 0);
                sdio->block_in_file++;
                from += 1u << blkbits;
                d->result += 1u << blkbits;
            } else {
                if (sdio->blkfactor && !sdio->start_zero_done)
                    dio_zero_block(d, sdio, false, map_bh);
                u64 chunk = sdio->blocks_available;
                chunk = min(chunk, u64((to - from) >> blkbits));
                chunk = min(chunk, sdio->final_block_in_request - sdio->block_in_file);
                unsigned chunk_bytes = unsigned(chunk) << blkbits;
                BUG_ON(chunk_bytes == 0);
                if (chunk == sdio->blocks_available)
                    sdio->boundary = buffer_boundary(map_bh);
                ret = submit_page_section(d, sdio, pg, unsigned(from), chunk_bytes, sdio->next_block_for_io, map_bh);
                if (ret) {
                    dio_unpin_page(d, pg);
                    return ret;
                }
                sdio->next_block_for_io += chunk;
                sdio->block_in_file += chunk;
                from += chunk_bytes;
                d->result += chunk_bytes;
                sdio->blocks_available -= unsigned(chunk);
            }
            BUG_ON(sdio->block_in_file > sdio->final_block_in_request);
            if (sdio->block_in_file == sdio->final_block_in_request)
                break;
        }
        dio_unpin_page(d, pg);
    }
    return ret;
}

// Sleeps until a completed bio is listed or only the submitter's reference
// is left; returns the bio taken off the list, or null.
bio* dio_await_one(dio* d)
{
    bio* b = nullptr;
    unsigned long flags = arch_local_irq_save();
    while (d->refcount > 1 && !d->bio_list) {
        // The state is set before interrupts come back on, so a completion
        // in between wakes this task instead of being missed.
        __set_current_state(TASK_UNINTERRUPTIBLE);
        d->waiter = current;
        arch_local_irq_restore(flags);
        blk_io_schedule();
        __set_current_state(TASK_RUNNING);
        flags = arch_local_irq_save();
        d->waiter = nullptr;
    }
    if (d->bio_list) {
        b = d->bio_list;
        d->bio_list = static_cast<bio*>(b->private_);
    }
    arch_local_irq_restore(flags);
    return b;
}

void dio_await_completion(dio* d)
{
    while (bio* b = dio_await_one(d))
        dio_bio_complete(d, b);
}

unsigned long drop_refcount(dio* d)
{
    irq_save_guard g;
    return --d->refcount;
}

// Ends the request: works out its result, calls the file system's end_io,
// drops the cached pages of a written range and, for an asynchronous
// request, advances the position, syncs a data-sync write and reports to the
// kiocb's owner. Frees the record.
ssize_t dio_complete(dio* d, ssize_t ret, unsigned flags)
{
    kiocb* iocb = d->iocb;
    const loff_t offset = iocb->ki_pos;
    ssize_t transferred = 0;

    if (ret == -EIOCBQUEUED)
        ret = 0;
    if (d->result > 0) {
        transferred = d->result;
        // The zero-filled tail block of a read may pass the end of the file.
        if (!dio_is_write(d) && offset + transferred > d->i_size)
            transferred = ssize_t(d->i_size - offset);
        if (ret == -EFAULT)
            ret = 0;
    }
    if (ret == 0)
        ret = d->page_errors;
    if (ret == 0)
        ret = d->io_error;
    if (ret == 0)
        ret = transferred;

    if (d->end_io) {
        int err = d->end_io(iocb, offset, ret, d->private_);
        if (err)
            ret = err;
    }
    if ((flags & DIO_COMPLETE_INVALIDATE) && ret > 0 && dio_is_write(d))
        kiocb_invalidate_post_direct_write(iocb, size_t(ret));
    inode_dio_end(d->inode_);

    if (flags & DIO_COMPLETE_ASYNC) {
        iocb->ki_pos += transferred;
        if (ret > 0 && dio_is_write(d) && iocb_is_dsync(iocb, d->inode_)) {
            int err = vfs_fsync_range(iocb->ki_filp, iocb->ki_pos - ret, iocb->ki_pos - 1,
                                      (iocb->ki_flags & IOCB_SYNC) ? 0 : 1);
            if (err)
                ret = err;
        }
        iocb->ki_complete(iocb, long(ret));
    }
    kmem_cache_free(dio_cache, d);
    return ret;
}

int dio_init()
{
    dio_cache = kmem_cache_create("dio", sizeof(dio), 8, SLAB_PANIC, nullptr);
    return 0;
}

}  // namespace

device_initcall(dio_init);

ssize_t __blockdev_direct_IO(kiocb* iocb, inode* ino, block_device* bdev, iov_iter* iter, get_block_t* get_block,
                             dio_iodone_t* end_io, int flags)
{
    const unsigned i_blkbits = ino->i_blkbits;
    unsigned blkbits = i_blkbits;
    unsigned long blocksize_mask = (1ul << blkbits) - 1;
    const size_t count = iov_iter_count(iter);
    const loff_t offset = iocb->ki_pos;
    const loff_t end = offset + loff_t(count);
    const bool is_read = !iter->is_source;
    const unsigned long align = (unsigned long)offset | iov_iter_alignment(iter);
    ssize_t retval = -EINVAL;
    dio_submit sdio{};
    buffer_head map_bh{};
    blk_plug plug;

    if (is_read && !count)
        return 0;

    auto* d = static_cast<dio*>(kmem_cache_alloc(dio_cache, GFP_KERNEL));
    if (!d)
        return -ENOMEM;
    memset(d, 0, offsetof(dio, pages));
    d->flags = flags;
    const bool locked = is_read && (flags & DIO_LOCKING);
    if (locked)
        inode_lock(ino);
    d->is_pinned = user_backed_iter(iter);
    d->i_size = ino->i_size;

    if (is_read && offset >= d->i_size) {
        retval = 0;
        goto fail_dio;
    }
    if (align & blocksize_mask) {
        if (bdev)
            blkbits = log2_of(max(bdev_logical_block_size(bdev), 512u));
        blocksize_mask = (1ul << blkbits) - 1;
        if (!bdev || (align & blocksize_mask))
            goto fail_dio;
    }
    if (locked) {
        retval = filemap_write_and_wait_range(ino->i_mapping, offset, end - 1);
        if (retval)
            goto fail_dio;
    }

    // A write that extends the file always waits: the size is updated only
    // after its data is on disk.
    d->is_async = !is_sync_kiocb(iocb) && !(!is_read && end > d->i_size);
    d->inode_ = ino;
    if (!is_read) {
        d->opf = REQ_OP_WRITE | OPF_SYNC | OPF_IDLE;
        if (iocb->ki_flags & IOCB_NOWAIT)
            d->opf |= OPF_NOWAIT;
    } else {
        d->opf = REQ_OP_READ;
    }
    if (d->is_async && !is_read) {
        retval = 0;
        if (iocb_is_dsync(iocb, ino))
            retval = dio_set_defer_completion(d);
        else if (!ino->i_sb->s_dio_done_wq)
            retval = sb_init_dio_done_wq(ino->i_sb);
        if (retval)
            goto fail_dio;
    }

    inode_dio_begin(ino);
    sdio.blkbits = blkbits;
    sdio.blkfactor = i_blkbits - blkbits;
    sdio.block_in_file = u64(offset) >> blkbits;
    sdio.get_block = get_block;
    d->end_io = end_io;
    sdio.final_block_in_bio = ~u64(0);
    sdio.next_block_for_io = ~u64(0);
    d->iocb = iocb;
    d->refcount = 1;
    d->should_dirty = user_backed_iter(iter) && is_read;
    sdio.iter = iter;
    sdio.final_block_in_request = u64(end) >> blkbits;
    if (sdio.blkfactor)
        sdio.pages_in_io = 2;  // the two partial blocks to zero
    sdio.pages_in_io += iov_iter_npages(iter, INT_MAX);

    blk_start_plug(&plug);
    retval = do_direct_IO(d, &sdio, &map_bh);
    if (retval)
        dio_cleanup(d, &sdio);
    if (retval == -ENOTBLK)
        retval = 0;  // the caller writes the rest through the page cache
    dio_zero_block(d, &sdio, true, &map_bh);
    if (sdio.cur_page) {
        ssize_t ret2 = dio_send_cur_page(d, &sdio, &map_bh);
        if (retval == 0)
            retval = ret2;
        dio_unpin_page(d, sdio.cur_page);
        sdio.cur_page = nullptr;
    }
    if (sdio.bio_)
        dio_bio_submit(d, &sdio);
    blk_finish_plug(&plug);
    dio_cleanup(d, &sdio);
    if (locked)
        inode_unlock(ino);

    BUG_ON(retval == -EIOCBQUEUED);
    if (d->is_async && retval == 0 && d->result && (is_read || size_t(d->result) == count))
        retval = -EIOCBQUEUED;
    else
        dio_await_completion(d);

    if (drop_refcount(d) == 0)
        retval = dio_complete(d, retval, DIO_COMPLETE_INVALIDATE);
    else
        BUG_ON(retval != -EIOCBQUEUED);
    return retval;

fail_dio:
    if (locked)
        inode_unlock(ino);
    kmem_cache_free(dio_cache, d);
    return retval;
}

EXPORT_SYMBOL(__blockdev_direct_IO);

}  // namespace orvek
