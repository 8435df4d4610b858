// TODO(interim): bios, bio sets, plugs and the task's I/O priority before
// the block layer exists: bios come from the general allocator (a sleeping
// mask never fails), a submitted bio goes straight to its disk's
// submit_bio operation, and plugs hold nothing back.
#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/completion.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/pagemap.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/workqueue.h>
#include <orvek/writeback.h>

namespace orvek {

// Builds bios, fills them with pages, sends them to a disk's submit_bio operation and carries
// their completion back to the owner. bio_alloc_bioset places the bio and its segment table in one
// allocation; the page helpers append to that table and keep iter.size equal to the bytes added.
// Submission checks the range, shifts the sector to the whole disk and calls the driver, which
// reports back through bio_endio. That walks chained parents before it runs the owner's end_io.
// Pages taken from user memory stay pinned until the release helpers walk the same segment table
// again.
constinit bioset fs_bio_set = {.front_pad = 0, .flags = BIOSET_NEED_BVECS, .initialised = true};

// ---- Status codes -----------------------------------------------------------

namespace {

constexpr int status_errno[] = {
    0,        -EOPNOTSUPP, -ETIMEDOUT, -ENOSPC,  -ENOLINK, -EREMOTEIO, -EBADE,  -ENODATA, -EILSEQ, -ENOMEM,
    -EIO,     -EREMCHG,    -EAGAIN,    -EBUSY,   0,        -ETOOMANYREFS, -EOVERFLOW, -ENODEV, -ETIME,
};
static_assert(sizeof(status_errno) / sizeof(status_errno[0]) == STATUS_DURATION_LIMIT + 1);

}  // namespace

int blk_status_to_errno(blk_status status)
{
    if (unsigned(status) >= sizeof(status_errno) / sizeof(status_errno[0]))
        return -EIO;
    return status_errno[status];
}

blk_status errno_to_blk_status(int err)
{
    if (!err)
        return STATUS_OK;
    // The scan starts at 1 because zero was handled above. The first row that matches wins, and a
    // positive or unlisted error becomes the generic I/O error.
    for (unsigned s = 1; s < sizeof(status_errno) / sizeof(status_errno[0]); ++s)
        if (status_errno[s] == err)
            return blk_status(s);
    return STATUS_IO_ERROR;
}

// ---- Allocation -------------------------------------------------------------

int bioset_init(bioset* bs, unsigned, unsigned front_pad, int flags)
{
    // No reserve is set aside, so there is nothing here that can fail. The front pad must stay
    // unchanged while bios of this set exist, since bio_put subtracts it again to find the start
    // of the allocation.
    bs->front_pad = front_pad;
    bs->flags = flags;
    bs->initialised = true;
    return 0;
}

void bioset_exit(bioset* bs) { bs->initialised = false; }

// Clears the whole bio first, so flags, status, private_ and end_io from an earlier use are gone.
// Both counters start at 1: one completion to wait for and one reference held by the caller. The
// pool stays null, which is why a bio set up only by this call must not be handed to bio_put for
// freeing.
void bio_init(bio* b, block_device* bdev, bvec* table, unsigned short max_vecs, blk_opf_t opf)
{
    *b = {};
    b->bdev = bdev;
    b->opf = opf;
    b->cookie = ~0u;
    atomic_set(&b->remaining, 1);
    atomic_set(&b->cnt, 1);
    b->max_vecs = max_vecs;
    b->io_vec = table;
}

void bio_uninit(bio*) {}

bio* bio_alloc_bioset(block_device* bdev, unsigned short nr_vecs, blk_opf_t opf, gfp_t gfp, bioset* bs)
{
    if (WARN_ON_ONCE(nr_vecs && !(bs->flags & BIOSET_NEED_BVECS)))
        return nullptr;
    if (WARN_ON_ONCE(nr_vecs > BIO_MAX_VECS))
        return nullptr;
    if (gfpflags_allow_blocking(gfp))
        gfp = gfp | __GFP_NOFAIL;
    // One block holds the front pad, the bio and its segment table, in that order. With a front
    // pad of 64 and 4 vectors, the bio begins at byte 64 and its table directly after the bio.
    // Only the bio itself is cleared by bio_init; the pad and the table hold whatever kmalloc
    // returned.
    size_t size = bs->front_pad + sizeof(bio) + size_t(nr_vecs) * sizeof(bvec);
    auto* mem = static_cast<char*>(kmalloc(size, gfp));
    if (!mem)
        return nullptr;
    auto* b = reinterpret_cast<bio*>(mem + bs->front_pad);
    bio_init(b, bdev, nr_vecs ? reinterpret_cast<bvec*>(b + 1) : nullptr, nr_vecs, opf);
    b->pool = bs;
    return b;
}

void bio_get(bio* b)
{
    // The flag tells bio_put that the count matters. A bio that was never shared skips the atomic
    // decrement and is freed on its first put; after one bio_get the count is 2 and it takes two
    // puts.
    bio_set_flag(b, BIOF_REFFED);
    atomic_inc(&b->cnt);
}

void bio_put(bio* b)
{
    if (bio_flagged(b, BIOF_REFFED)) {
        BUG_ON(!atomic_read(&b->cnt));
        if (!atomic_dec_and_test(&b->cnt))
            return;
    }
    if (WARN_ON_ONCE(!b->pool))
        return;
    bio_uninit(b);
    // The allocation started front_pad bytes before the bio, so that address, and not the bio's
    // own, goes back to the allocator.
    kfree(reinterpret_cast<char*>(b) - b->pool->front_pad);
}

// ---- Pages ------------------------------------------------------------------

namespace {

// Whether [pg + offset, + len) starts where the last segment ends in
// physical memory, so that it can grow that segment.
bool bvec_contiguous(const bvec* bv, const page* pg, unsigned offset)
{
    // Compares physical addresses, so two pages match only when their frames are adjacent. With
    // 4096-byte pages, a segment in frame 100 at offset 512 with length 3584 ends where frame 101
    // begins, so frame 101 at offset 0 can extend it.
    u64 end = (u64(page_to_pfn(bv->bv_page)) << PAGE_SHIFT) + bv->bv_offset + bv->bv_len;
    return end == (u64(page_to_pfn(pg)) << PAGE_SHIFT) + offset;
}

// The page that holds the last byte of a segment.
page* bvec_last_page(const bvec* bv)
{
    // Subtracting 1 keeps a segment that ends exactly on a page boundary from naming the page
    // after it. This needs a length above zero, or the subtraction steps back before the segment.
    return pfn_to_page(page_to_pfn(bv->bv_page) + (bv->bv_offset + bv->bv_len - 1) / PAGE_SIZE);
}

}  // namespace

// Appends without trying to merge. The caller must have made sure that a table slot is free and
// that the size sum fits in 32 bits, because the warnings do not stop the write.
void __bio_add_page(bio* b, page* pg, unsigned len, unsigned offset)
{
    WARN_ON_ONCE(bio_flagged(b, BIOF_CLONED));
    WARN_ON_ONCE(b->vcnt >= b->max_vecs);
    b->io_vec[b->vcnt] = {.bv_page = pg, .bv_len = len, .bv_offset = offset};
    b->vcnt++;
    b->iter.size += len;
}

unsigned bio_add_page(bio* b, page* pg, unsigned len, unsigned offset)
{
    if (WARN_ON_ONCE(bio_flagged(b, BIOF_CLONED)))
        return 0;
    // Written as a subtraction so that the test itself cannot wrap. The page is added whole or not
    // at all, and 0 tells the caller to submit this bio and start another.
    if (b->iter.size > 0xffffffffu - len)
        return 0;
    // Merging is tried before the capacity test, so a bio with a full table can still grow its
    // last segment.
    if (b->vcnt && bvec_contiguous(&b->io_vec[b->vcnt - 1], pg, offset)) {
        b->io_vec[b->vcnt - 1].bv_len += len;
        b->iter.size += len;
        return len;
    }
    if (b->vcnt >= b->max_vecs)
        return 0;
    __bio_add_page(b, pg, len, offset);
    return len;
}

bool bio_add_folio(bio* b, folio* f, size_t len, size_t offset)
{
    if (len > 0xffffffffu || offset > 0xffffffffu)
        return false;
    return bio_add_page(b, &f->pg, unsigned(len), unsigned(offset)) > 0;
}

void bio_add_folio_nofail(bio* b, folio* f, size_t len, size_t offset)
{
    WARN_ON_ONCE(len > 0xffffffffu);
    WARN_ON_ONCE(offset > 0xffffffffu);
    __bio_add_page(b, &f->pg, unsigned(len), unsigned(offset));
}

namespace {

// Calls fn(address, length) for each piece of the bytes the bio's iterator
// covers, starting skip bytes in.
template <typename Fn>
void bio_for_each_piece(bio* b, u32 skip, Fn fn)
{
    // Walks from the iterator's current position rather than from the first segment, and bvec_done
    // applies just to the first one visited. With two 4096-byte segments and a skip of 6144, the
    // first is passed over whole, skip drops to 2048, and fn gets the last 2048 bytes of the
    // second.
    u32 left = b->iter.size;
    u32 done = b->iter.bvec_done;
    for (u32 idx = b->iter.idx; left && idx < b->vcnt; ++idx, done = 0) {
        const bvec* bv = &b->io_vec[idx];
        u32 n = min(bv->bv_len - done, left);
        left -= n;
        if (skip >= n) {
            skip -= n;
            continue;
        }
        fn(static_cast<char*>(page_address(bv->bv_page)) + bv->bv_offset + done + skip, n - skip);
        skip = 0;
    }
}

// Calls fn(page) for every page the bio's segments touch.
template <typename Fn>
void bio_for_each_page(bio* b, Fn fn)
{
    // Goes by the segment table and ignores the iterator, so it still finds the pages after a
    // driver has advanced the iterator. A segment may span several pages, and each of them is
    // visited.
    for (u32 idx = 0; idx < b->vcnt; ++idx) {
        const bvec* bv = &b->io_vec[idx];
        if (!bv->bv_len)
            continue;
        unsigned long first = page_to_pfn(bv->bv_page) + bv->bv_offset / PAGE_SIZE;
        unsigned long last = page_to_pfn(bvec_last_page(bv));
        for (unsigned long pfn = first; pfn <= last; ++pfn)
            fn(pfn_to_page(pfn));
    }
}

// One pass of filling a bio from an iterator: 0 or an error.
int bio_iov_fill(bio* b, iov_iter* iter)
{
    constexpr unsigned BATCH = 16;
    page* pages[BATCH];
    page** pp = pages;
    unsigned nr = min(unsigned(b->max_vecs - b->vcnt), BATCH);
    size_t offset = 0;
    ssize_t got = iov_iter_extract_pages(iter, &pp, 0xffffffffu - b->iter.size, nr, 0, &offset);
    if (got <= 0)
        return got ? int(got) : -EFAULT;
    size_t bytes = size_t(got);
    unsigned npages = unsigned((offset + bytes + PAGE_SIZE - 1) / PAGE_SIZE);
    bool pinned = bio_flagged(b, BIOF_PAGE_PINNED);
    if (b->bdev) {
        // The bio must end on a logical block boundary. With 512-byte blocks, 5000 extracted bytes
        // leave a trim of 392, which is given back to the iterator, and 4608 stay. The mask relies
        // on the block size being a power of two.
        size_t trim = bytes & (bdev_logical_block_size(b->bdev) - 1);
        iov_iter_revert(iter, trim);
        bytes -= trim;
    }
    int ret = bytes ? 0 : -EFAULT;
    unsigned used = 0;
    for (; used < npages && bytes; ++used) {
        unsigned len = unsigned(min(size_t(PAGE_SIZE) - offset, bytes));
        page* pg = pages[used];
        bvec* last = b->vcnt ? &b->io_vec[b->vcnt - 1] : nullptr;
        if (last && bvec_contiguous(last, pg, unsigned(offset))) {
            // Must be worked out before the length grows, since bvec_last_page depends on it. When
            // the new bytes lie in the page the segment already ends in, that page now has two
            // pins but will be visited once at release, so the extra pin is dropped here.
            bool same_page = bvec_last_page(last) == pg;
            last->bv_len += len;
            b->iter.size += len;
            if (same_page && pinned)
                unpin_user_page(pg);
        } else {
            __bio_add_page(b, pg, len, unsigned(offset));
        }
        bytes -= len;
        offset = 0;
    }
    // Pages that hold nothing but trimmed bytes never entered the table, so release would not find
    // them; their pins are dropped now.
    if (pinned)
        for (unsigned k = used; k < npages; ++k)
            unpin_user_page(pages[k]);
    return ret;
}

}  // namespace

int bio_iov_iter_get_pages(bio* b, iov_iter* iter)
{
    if (WARN_ON_ONCE(bio_flagged(b, BIOF_CLONED)))
        return -EIO;
    if (iov_iter_is_bvec(iter)) {
        WARN_ON_ONCE(b->max_vecs);
        // The bio borrows the iterator's own segment array instead of copying it, so that array
        // must outlive the I/O. BIOF_CLONED then keeps the add helpers from writing into it.
        b->vcnt = u16(iter->nr_segments);
        b->io_vec = const_cast<bvec*>(iter->bvecs);
        b->iter.bvec_done = u32(iter->seg_offset);
        b->iter.size = u32(iter->count);
        bio_set_flag(b, BIOF_CLONED);
        iov_iter_advance(iter, b->iter.size);
        return 0;
    }
    if (user_backed_iter(iter))
        bio_set_flag(b, BIOF_PAGE_PINNED);
    int ret;
    do {
        ret = bio_iov_fill(b, iter);
    } while (!ret && iter->count && b->vcnt < b->max_vecs);
    // An error after some pages were added is not reported: the bio is usable for what it holds,
    // and the iterator shows the caller what remains.
    return b->vcnt ? 0 : ret;
}

void __bio_release_pages(bio* b, bool mark_dirty)
{
    WARN_ON_ONCE(bio_flagged(b, BIOF_CLONED));
    bool pinned = bio_flagged(b, BIOF_PAGE_PINNED);
    bio_for_each_page(b, [&](page* pg) {
        if (mark_dirty) {
            folio* f = page_folio(pg);
            folio_lock(f);
            folio_mark_dirty(f);
            folio_unlock(f);
        }
        if (pinned)
            unpin_user_page(pg);
    });
}

void bio_set_pages_dirty(bio* b)
{
    bio_for_each_page(b, [](page* pg) {
        folio* f = page_folio(pg);
        folio_lock(f);
        folio_mark_dirty(f);
        folio_unlock(f);
    });
}

namespace {

// Bios whose pages were cleaned while a read into them was in flight,
// linked through private_ (interrupts off).
bio* bio_dirty_list;

void bio_dirty_fn(work_struct*)
{
    unsigned long flags = local_irq_save();
    // Takes the whole list in one step so that interrupts are off just briefly. The work itself
    // runs with them on, because locking a folio may sleep.
    bio* next = bio_dirty_list;
    bio_dirty_list = nullptr;
    local_irq_restore(flags);
    while (next) {
        bio* b = next;
        // The link is read before bio_put, which may free the bio.
        next = static_cast<bio*>(b->private_);
        if (bio_flagged(b, BIOF_PAGE_PINNED))
            __bio_release_pages(b, true);
        bio_put(b);
    }
}

DECLARE_WORK(bio_dirty_work, bio_dirty_fn);

}  // namespace

// Takes over the caller's reference to a finished read. If the pages are still dirty they are
// released at once; otherwise the bio is queued for bio_dirty_fn, since this may run where
// folio_lock is not allowed to sleep. private_ is reused as the list link, so its old value is
// lost.
void bio_check_pages_dirty(bio* b)
{
    bool all_dirty = true;
    bio_for_each_page(b, [&](page* pg) {
        if (!folio_test_dirty(page_folio(pg)))
            all_dirty = false;
    });
    if (all_dirty) {
        if (bio_flagged(b, BIOF_PAGE_PINNED))
            __bio_release_pages(b, false);
        bio_put(b);
        return;
    }
    unsigned long flags = local_irq_save();
    b->private_ = bio_dirty_list;
    bio_dirty_list = b;
    local_irq_restore(flags);
    schedule_work(&bio_dirty_work);
}

// ---- Submission and completion ------------------------------------------------

namespace {

// Its address marks a bio as a chained child. bio_endio compares end_io with it and performs the
// same steps inline.
void bio_chain_endio(bio* b)
{
    auto* parent = static_cast<bio*>(b->private_);
    if (!parent->status)
        parent->status = b->status;
    bio_put(b);
    bio_endio(parent);
}

void submit_bio_wait_endio(bio* b) { complete(static_cast<completion*>(b->private_)); }

void bio_io_error(bio* b)
{
    b->status = STATUS_IO_ERROR;
    bio_endio(b);
}

}  // namespace

void bio_chain(bio* b, bio* parent)
{
    BUG_ON(b->private_ || b->end_io);
    b->private_ = parent;
    b->end_io = bio_chain_endio;
    bio_set_flag(parent, BIOF_CHAIN);
    // The parent now waits for one more completion. With one child, remaining goes from 1 to 2,
    // and the parent ends when both the child and its own I/O have called bio_endio, in either
    // order. Chain before submitting the child, or it could finish first.
    atomic_inc(&parent->remaining);
}

void bio_endio(bio* b)
{
    for (;;) {
        if (bio_flagged(b, BIOF_CHAIN)) {
            BUG_ON(atomic_read(&b->remaining) <= 0);
            if (!atomic_dec_and_test(&b->remaining))
                return;
            bio_clear_flag(b, BIOF_CHAIN);
        }
        if (b->end_io != bio_chain_endio)
            break;
        // Completing a chain walks up to its parents in a loop rather than
        // by recursion, so that long chains use no stack.
        auto* parent = static_cast<bio*>(b->private_);
        // The first error to reach the parent is kept; later ones do not overwrite it.
        if (!parent->status)
            parent->status = b->status;
        bio_put(b);
        b = parent;
    }
    bio_uninit(b);
    // The callback may free the bio, so nothing touches it afterwards.
    if (b->end_io)
        b->end_io(b);
}

void guard_bio_eod(bio* b)
{
    u64 maxsector = b->bdev->bd_nr_sectors;
    if (!maxsector)
        return;
    // A bio that starts beyond the end fails at submission.
    if (b->iter.sector >= maxsector)
        return;
    // From here on this is the room left after the start. On a device of 1000 sectors, a bio of
    // 4096 bytes at sector 996 has 4 sectors left, so new_size is 2048. A read gets its last 2048
    // bytes zeroed before the size is cut, because the walk needs the old size.
    maxsector -= b->iter.sector;
    if ((b->iter.size >> 9) <= maxsector)
        return;
    u32 new_size = u32(maxsector << 9);
    if (bio_op(b) == REQ_OP_READ)
        bio_for_each_piece(b, new_size, [](char* addr, u32 len) { memset(addr, 0, len); });
    b->iter.size = new_size;
}

void submit_bio(bio* b)
{
    block_device* bdev = b->bdev;
    u64 max = bdev->bd_nr_sectors;
    unsigned n = bio_sectors(b);
    // Subtracting from max avoids overflow in sector plus length. With max 1000 and 8 sectors, 992
    // is the last valid start. A bio without data skips the test.
    if (n && (n > max || b->iter.sector > max - n)) {
        static constinit ratelimit rs = {.interval = DEFAULT_RATELIMIT_INTERVAL, .burst = DEFAULT_RATELIMIT_BURST};
        if (__ratelimit(&rs)) {
            pr_info("%s: attempt to access beyond end of device\n", current->comm);
            pr_info("%pg: rw=%d, sector=%llu, nr_sectors = %u limit=%llu\n", bdev, int(b->opf),
                    static_cast<unsigned long long>(b->iter.sector), n, static_cast<unsigned long long>(max));
        }
        bio_io_error(b);
        return;
    }
    // Cache flags mean nothing to a device without a volatile cache.
    if ((b->opf & (REQ_PREFLUSH | REQ_FUA)) && !bdev_write_cache(bdev))
        b->opf &= ~(REQ_PREFLUSH | REQ_FUA);
    b->iter.sector += bdev->bd_start_sect;
    gendisk* disk = bdev->bd_disk;
    if (!disk || !disk->fops || !disk->fops->submit_bio) {
        bio_io_error(b);
        return;
    }
    disk->fops->submit_bio(b);
}

// The completion lives on this stack, so the function must not return before end_io has run.
// private_ and end_io are overwritten, which rules out a bio already chained to a parent. The
// caller still owns the bio afterwards.
int submit_bio_wait(bio* b)
{
    completion done;
    init_completion(&done);
    b->private_ = &done;
    b->end_io = submit_bio_wait_endio;
    b->opf |= REQ_SYNC;
    submit_bio(b);
    wait_for_completion_io(&done);
    return blk_status_to_errno(b->status);
}

// ---- Plugs and priorities ---------------------------------------------------

void blk_start_plug(blk_plug* plug) { plug->nr_ios = 1; }
void blk_finish_plug(blk_plug*) {}
void __blk_flush_plug(blk_plug*, bool) {}

void blk_io_schedule() { io_schedule(); }

int __get_task_ioprio(task_struct* p)
{
    constexpr int IOPRIO_CLASS_RT = 1, IOPRIO_CLASS_BE = 2, IOPRIO_CLASS_IDLE = 3;
    int cls = IOPRIO_CLASS_BE;
    if (p->policy == SCHED_IDLE)
        cls = IOPRIO_CLASS_IDLE;
    else if (p->policy == SCHED_FIFO || p->policy == SCHED_RR || p->policy == SCHED_DEADLINE)
        cls = IOPRIO_CLASS_RT;
    // Maps static priorities 100 to 139 onto levels 0 to 7, lower meaning more urgent. The default
    // of 120 gives 20 / 5 = 4, and 139 gives 39 / 5 = 7. The class goes above bit 13, so an
    // ordinary task gets 2 << 13 | 4.
    int level = (p->static_prio - 120 + 20) / 5;
    if (level < 0 || level > 7)
        return 0xe000;
    return cls << 13 | level;
}

}  // namespace orvek
