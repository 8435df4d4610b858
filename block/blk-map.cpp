// Mapping buffers into requests built by their callers (user buffers and
// vectors, kernel buffers): the pages of the buffer itself when the device
// can take them, otherwise pages of our own that the data is copied
// through, with everything undone once the request has completed.
#include <orvek/bio.h>
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uio.h>
#include <orvek/vmalloc.h>
#include <orvek/arch/thread.h>

#include "blk.h"

namespace orvek {

namespace {

// Passes when neither the address nor the length has a bit of the combined mask set, so the buffer
// starts and ends aligned. With masks of 511 and 3 the result is 511: length 1024 passes, length
// 1000 fails (1000 & 511 is 488). Failing is no error; blk_rq_map_kern then copies.
bool blk_rq_aligned(const request_queue* q, unsigned long addr, unsigned int len)
{
    const unsigned long mask = q->limits.dma_alignment | q->dma_pad_mask;
    return !((addr | len) & mask);
}

// The current task's kernel stack holds the buffer: it must not be handed
// to a device, which may still be reading it after the frame is gone.
bool object_is_on_stack(const void* obj)
{
    const auto* stack = static_cast<const char*>(current->stack);
    const auto* p = static_cast<const char*>(obj);
    // Only the start of the buffer is compared, and the range is half open: the first byte past
    // the stack does not match.
    return stack && p >= stack && p < stack + THREAD_SIZE;
}

// The counterpart of bio_kmalloc plus bio_init. The data pages are left alone, so an owner of
// copied pages must free them before calling this.
void bio_free_kmalloc(bio* b)
{
    bio_uninit(b);
    kfree(b);
}

void bio_map_kern_endio(bio* b) { bio_free_kmalloc(b); }

// Puts the pages of the caller's own buffer into the bio without copying, so the buffer has to
// stay in place until the bio completes. Failures come back as error pointers, not as null.
bio* bio_map_kern(request_queue* q, void* data, unsigned int len, gfp_t gfp)
{
    const unsigned long kaddr = reinterpret_cast<unsigned long>(data);
    // Counts the pages touched, not the length in pages. With 4096-byte pages, 0x300 bytes at
    // 0x1f00 end at 0x2200: end is 3, start is 1, so two pages are needed for less than one page
    // of data.
    const unsigned long end = (kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    const unsigned long start = kaddr >> PAGE_SHIFT;
    const int nr_pages = int(end - start);
    const bool is_vmalloc = is_vmalloc_addr(data);
    bio* b = bio_kmalloc(u16(nr_pages), gfp);
    if (!b)
        return ERR_PTR<bio>(-ENOMEM);
    bio_init(b, nullptr, bio_inline_vecs(b), u16(nr_pages), 0);
    if (is_vmalloc)
        b->private_ = data;
    // Only the first page is entered partway; the loop clears the offset after it.
    unsigned int offset = unsigned(kaddr & (PAGE_SIZE - 1));
    auto* p = static_cast<char*>(data);
    for (int i = 0; i < nr_pages && len; ++i) {
        unsigned int bytes = unsigned(PAGE_SIZE) - offset;
        if (bytes > len)
            bytes = len;
        // Neighbouring vmalloc pages need not be neighbours in physical memory, so the page is
        // looked up again for every step of p.
        page* pg = is_vmalloc ? vmalloc_to_page(p) : virt_to_page(p);
        // No partial mappings.
        if (bio_add_pc_page(q, b, pg, bytes, offset) < bytes) {
            // Only the bio is freed, since the pages belong to the caller's buffer.
            bio_free_kmalloc(b);
            return ERR_PTR<bio>(-EINVAL);
        }
        p += bytes;
        len -= bytes;
        offset = 0;
    }
    // From here on the bio frees itself when it completes, and a submitter may not touch it after
    // that. If it is never issued, blk_rq_map_kern frees it by hand.
    b->end_io = bio_map_kern_endio;
    return b;
}

// The pages go first, because the vectors that name them live inside the bio.
void bio_copy_kern_endio(bio* b)
{
    bio_free_pages(b);
    bio_free_kmalloc(b);
}

// Copies the data read back into the caller's buffer, in segment order.
void bio_copy_kern_endio_read(bio* b)
{
    auto* p = static_cast<char*>(b->private_);
    for (unsigned i = 0; i < b->vcnt; ++i) {
        const bvec* bv = &b->io_vec[i];
        memcpy(p, static_cast<char*>(page_address(bv->bv_page)) + bv->bv_offset, bv->bv_len);
        p += bv->bv_len;
    }
    bio_copy_kern_endio(b);
}

// Builds the bio on fresh pages. For a write the data is copied in here; for a read
// bio_copy_kern_endio_read copies it out at completion, so the caller's buffer must stay valid
// until then.
bio* bio_copy_kern(request_queue* q, void* data, unsigned int len, gfp_t gfp, bool reading)
{
    const unsigned long kaddr = reinterpret_cast<unsigned long>(data);
    const unsigned long end = (kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    const unsigned long start = kaddr >> PAGE_SHIFT;
    // A length that runs past the top of the address space wraps the sum and leaves end below
    // start. It is refused before the page count is derived from the two.
    if (end < start)
        return ERR_PTR<bio>(-EINVAL);
    const int nr_pages = int(end - start);
    bio* b = bio_kmalloc(u16(nr_pages), gfp);
    if (!b)
        return ERR_PTR<bio>(-ENOMEM);
    bio_init(b, nullptr, bio_inline_vecs(b), u16(nr_pages), 0);
    auto* p = static_cast<char*>(data);
    while (len) {
        unsigned int bytes = len < PAGE_SIZE ? len : unsigned(PAGE_SIZE);
        // Completion of a read copies whole segments back, so zeroed pages keep old memory
        // contents out of the caller's buffer when the device fills less than it was asked for.
        page* pg = alloc_page(GFP_NOIO | __GFP_ZERO | gfp);
        if (!pg) {
            bio_free_pages(b);
            bio_free_kmalloc(b);
            return ERR_PTR<bio>(-ENOMEM);
        }
        if (!reading)
            memcpy(page_address(pg), p, bytes);
        if (bio_add_pc_page(q, b, pg, bytes, 0) < bytes) {
            // The refused page never entered the bio, so bio_free_pages would not find it later.
            __free_pages(pg, 0);
            break;
        }
        len -= bytes;
        p += bytes;
    }
    if (reading) {
        b->end_io = bio_copy_kern_endio_read;
        b->private_ = data;
    } else {
        b->end_io = bio_copy_kern_endio;
    }
    return b;
}

// ---- User buffers ----

// What a copied bio needs at unmapping: the caller's iterator, with a copy
// of its vector array so that it outlives the caller's.
struct bio_copy_info {
    // True when bio_copy_user_iov allocated the pages, which are then freed at unmapping. Pages
    // that came with an rq_map_data stay with their owner.
    bool is_our_pages;
    // With this set, unmapping copies nothing back and frees no pages.
    bool is_null_mapped;
    // The position before this bio's data was consumed, which is where bio_uncopy_user starts
    // writing a read back.
    iov_iter iter;
    iovec iov[];
};

// Must run before the iterator advances, as the copy records where this bio's data begins. Too
// many vectors and a lack of memory both give null, which the caller reports as -ENOMEM.
bio_copy_info* bio_alloc_map_data(const iov_iter* data, gfp_t gfp)
{
    const bool has_array = iter_is_iovec(data) || iov_iter_is_kvec(data);
    const unsigned long nr = has_array ? data->nr_segments : 0;
    if (nr > UIO_MAXIOV)
        return nullptr;
    auto* bmd = static_cast<bio_copy_info*>(kmalloc(sizeof(bio_copy_info) + sizeof(iovec) * nr, gfp));
    if (!bmd)
        return nullptr;
    bmd->iter = *data;
    if (has_array) {
        // Both vector kinds are (address, length) pairs.
        static_assert(sizeof(iovec) == sizeof(kvec));
        memcpy(bmd->iov, data->__iov, sizeof(iovec) * nr);
        bmd->iter.__iov = bmd->iov;
    }
    return bmd;
}

// Fills the segments in order and leaves the caller's iterator just past the data taken, ready for
// the next bio. A short copy means unreadable memory and ends the walk with -EFAULT.
int bio_copy_from_iter(bio* b, iov_iter* iter)
{
    for (unsigned i = 0; i < b->vcnt; ++i) {
        const bvec* bv = &b->io_vec[i];
        if (copy_page_from_iter(bv->bv_page, bv->bv_offset, bv->bv_len, iter) < bv->bv_len)
            return -EFAULT;
    }
    return 0;
}

// The iterator is taken by value, so the one saved in the bio_copy_info does not move.
int bio_copy_to_iter(bio* b, iov_iter iter)
{
    for (unsigned i = 0; i < b->vcnt; ++i) {
        const bvec* bv = &b->io_vec[i];
        size_t ret = copy_page_to_iter(bv->bv_page, bv->bv_offset, bv->bv_len, &iter);
        // Tested before the short-copy check: once the caller's memory is used up, a segment
        // copied only in part is the normal end and not a fault.
        if (!iov_iter_count(&iter))
            break;
        if (ret < bv->bv_len)
            return -EFAULT;
    }
    return 0;
}

// Picks between the shared bio set and the general allocator, so the result must be released
// through blk_mq_map_bio_put. A count of 0 is used by blk_rq_map_user_bvec, which brings its own
// vector table.
bio* blk_rq_map_bio_alloc(request* rq, unsigned int nr_vecs, gfp_t gfp)
{
    if ((rq->cmd_flags & OPF_ALLOC_CACHE) && nr_vecs <= BIO_INLINE_VECS)
        return bio_alloc_bioset(nullptr, u16(nr_vecs), rq->cmd_flags, gfp, &fs_bio_set);
    bio* b = bio_kmalloc(u16(nr_vecs), gfp);
    if (!b)
        return nullptr;
    bio_init(b, nullptr, bio_inline_vecs(b), u16(nr_vecs), req_op(rq));
    return b;
}

// A bio goes back the way it came: to its set, or to the general
// allocator. Its cache flag cannot tell: a bio taken from a depleted
// reserve has lost it.
void blk_mq_map_bio_put(bio* b)
{
    if (b->pool)
        bio_put(b);
    else
        bio_free_kmalloc(b);
}

void bio_release_page(bio* b, page* pg)
{
    if (bio_flagged(b, BIOF_PAGE_PINNED))
        unpin_user_page(pg);
}

// Maps as much of the iterator as one bio takes and advances it by that amount;
// blk_rq_map_user_iov calls again for the rest. On failure the bio, its info and any pages
// allocated here are gone, while pages of map_data are untouched.
int bio_copy_user_iov(request* rq, rq_map_data* map_data, iov_iter* iter, gfp_t gfp)
{
    size_t len = iov_iter_count(iter);
    bio_copy_info* bmd = bio_alloc_map_data(iter, gfp);
    if (!bmd)
        return -ENOMEM;
    bmd->is_our_pages = !map_data;
    bmd->is_null_mapped = map_data && map_data->null_mapped;
    unsigned int offset = map_data ? unsigned(map_data->offset & (PAGE_SIZE - 1)) : 0;
    // The offset into the first page counts too: offset 512 with 8192 bytes makes 8704, hence
    // three 4096-byte pages.
    unsigned int nr_pages = unsigned(DIV_ROUND_UP(size_t(offset) + len, size_t(PAGE_SIZE)));
    if (nr_pages > BIO_MAX_VECS)
        nr_pages = BIO_MAX_VECS;
    int ret = -ENOMEM;
    bio* b = bio_kmalloc(u16(nr_pages), gfp);
    if (!b) {
        kfree(bmd);
        return -ENOMEM;
    }
    bio_init(b, nullptr, bio_inline_vecs(b), u16(nr_pages), req_op(rq));
    unsigned long i = 0;
    unsigned int per_entry = 1;
    if (map_data) {
        // The caller's entries are blocks of 1 << page_order pages, while i numbers single pages.
        // With order 2 and offset 20480, i is 5, which is page 1 of entry 1.
        per_entry = 1u << map_data->page_order;
        i = map_data->offset / PAGE_SIZE;
    }
    while (len) {
        unsigned int bytes = unsigned(PAGE_SIZE) - offset;
        if (bytes > len)
            bytes = unsigned(len);
        page* pg;
        if (map_data) {
            // The caller supplied too few pages for the data; ret still holds -ENOMEM at this
            // point.
            if (i == static_cast<unsigned long>(map_data->nr_entries) * per_entry)
                goto cleanup;
            pg = map_data->pages[i / per_entry] + (i % per_entry);
            ++i;
        } else {
            pg = alloc_page(GFP_NOIO | gfp);
            if (!pg)
                goto cleanup;
        }
        if (bio_add_pc_page(rq->queue, b, pg, bytes, offset) < bytes) {
            if (!map_data)
                __free_pages(pg, 0);
            break;
        }
        len -= bytes;
        offset = 0;
    }
    // Moves the caller's offset on, so that the next bio of the same mapping continues in the
    // pages behind this one.
    if (map_data)
        map_data->offset += b->iter.size;
    // Data enters the pages now for a write, and also when map_data asks for it with from_user
    // whatever the direction.
    if ((iter->is_source && !bmd->is_null_mapped) || (map_data && map_data->from_user)) {
        ret = bio_copy_from_iter(b, iter);
        if (ret)
            goto cleanup;
    } else {
        // Nothing was copied in, so our own pages are cleared to keep stale memory from reaching
        // the caller at unmapping. The iterator has to be advanced by hand, as no copy has moved
        // it.
        if (bmd->is_our_pages)
            zero_fill_bio(b);
        iov_iter_advance(iter, b->iter.size);
    }
    // A non-null private_ is how blk_rq_unmap_user recognises a copied bio.
    b->private_ = bmd;
    ret = blk_rq_append_bio(rq, b);
    if (ret)
        goto cleanup;
    return 0;
cleanup:
    if (!map_data)
        bio_free_pages(b);
    bio_free_kmalloc(b);
    kfree(bmd);
    return ret;
}

// Maps the caller's pages themselves into one bio. What the bio cannot take stays in the iterator
// for another call, and the pages taken are held until blk_rq_unmap_user.
int bio_map_user_iov(request* rq, iov_iter* iter, gfp_t gfp)
{
    request_queue* q = rq->queue;
    const unsigned int max_sectors = q->limits.max_hw_sectors;
    if (!iov_iter_count(iter))
        return -EINVAL;
    const int nr_vecs = iov_iter_npages(iter, int(BIO_MAX_VECS));
    bio* b = blk_rq_map_bio_alloc(rq, unsigned(nr_vecs), gfp);
    if (!b)
        return -ENOMEM;
    // The flag tells every later release whether there are pins to drop; for a kernel iterator
    // bio_release_page does nothing.
    if (user_backed_iter(iter))
        bio_set_flag(b, BIOF_PAGE_PINNED);
    int ret = 0;
    while (iov_iter_count(iter)) {
        page* stack_pages[8];
        page** pages = stack_pages;
        if (nr_vecs > 8) {
            pages = static_cast<page**>(kcalloc(size_t(nr_vecs), sizeof(page*), gfp));
            if (!pages) {
                ret = -ENOMEM;
                goto out_unmap;
            }
        }
        size_t offs = 0;
        const unsigned extraction_flags = test_bit(QF_PCI_P2PDMA, &q->queue_flags) ? ITER_ALLOW_P2PDMA : 0;
        ssize_t got =
            iov_iter_extract_pages(iter, &pages, ~size_t(0) >> 1, unsigned(nr_vecs), extraction_flags, &offs);
        if (got <= 0) {
            if (pages != stack_pages)
                kfree(pages);
            ret = got ? int(got) : -EFAULT;
            goto out_unmap;
        }
        size_t bytes = size_t(got);
        const unsigned npages = unsigned(DIV_ROUND_UP(offs + bytes, size_t(PAGE_SIZE)));
        unsigned j = 0;
        // A start the device cannot address leaves j at 0, so that all pages of this batch are
        // released below and their bytes go back to the iterator.
        if (!(offs & q->limits.dma_alignment)) {
            for (; j < npages; ++j) {
                page* pg = pages[j];
                unsigned n = unsigned(PAGE_SIZE - offs);
                if (n > bytes)
                    n = unsigned(bytes);
                bool same_page = false;
                if (!bio_add_hw_page(q, b, pg, n, unsigned(offs), max_sectors, &same_page))
                    break;
                // Joined to the page the last segment ended in: one pin is
                // enough.
                if (same_page)
                    bio_release_page(b, pg);
                bytes -= n;
                offs = 0;
            }
        }
        // Pages from j on did not enter the bio, so nothing else would drop their pins.
        while (j < npages)
            bio_release_page(b, pages[j++]);
        if (pages != stack_pages)
            kfree(pages);
        if (bytes) {
            // Extraction moved the iterator over the whole batch. Giving back the unmapped bytes
            // makes the next bio start exactly where this one ends.
            iov_iter_revert(iter, bytes);
            break;
        }
    }
    ret = blk_rq_append_bio(rq, b);
    if (ret)
        goto out_unmap;
    return 0;
out_unmap:
    // The device has not written to these pages, so they are released without being marked dirty.
    if (bio_flagged(b, BIOF_PAGE_PINNED))
        __bio_release_pages(b, false);
    blk_mq_map_bio_put(b);
    return ret;
}

bool bvec_gap(const queue_limits* lim, const bvec* prev, unsigned offset)
{
    const unsigned long mask = lim->virt_boundary_mask;
    return mask && ((offset & mask) || ((prev->bv_offset + prev->bv_len) & mask));
}

void blk_rq_reset_data(request* rq)
{
    rq->bio = rq->biotail = nullptr;
    rq->data_len = 0;
    rq->nr_phys_segments = 0;
}

// A segment iterator's table is borrowed as it is: 0, -EREMOTEIO when a
// gap means the data must be copied, or -EINVAL.
int blk_rq_map_user_bvec(request* rq, const iov_iter* iter)
{
    const queue_limits* lim = &rq->queue->limits;
    const size_t nr_iter = iov_iter_count(iter);
    const size_t nr_segs = iter->nr_segments;
    if (!nr_iter || (nr_iter >> 9) > lim->max_hw_sectors)
        return -EINVAL;
    if (nr_segs > lim->max_segments)
        return -EINVAL;
    bio* b = blk_rq_map_bio_alloc(rq, 0, GFP_KERNEL);
    if (!b)
        return -ENOMEM;
    b->io_vec = const_cast<bvec*>(iter->bvecs);
    b->vcnt = u16(nr_segs);
    b->iter.idx = 0;
    // The start offset goes into the bio's iterator, which leaves the borrowed table unchanged.
    b->iter.bvec_done = u32(iter->seg_offset);
    b->iter.size = u32(nr_iter);
    bio_set_flag(b, BIOF_CLONED);
    rq->bio = rq->biotail = b;
    b->next = nullptr;
    rq->nr_phys_segments = u16(nr_segs);
    rq->data_len = u32(nr_iter);
    rq->ioprio = b->ioprio;
    const bvec* prev = nullptr;
    size_t bytes = 0;
    unsigned nsegs = 0;
    int ret = -EINVAL;
    for (size_t k = 0; k < nr_segs && bytes < nr_iter; ++k) {
        bvec bv = iter->bvecs[k];
        if (k == 0) {
            bv.bv_offset += u32(iter->seg_offset);
            bv.bv_len -= u32(iter->seg_offset);
        }
        if (prev && bvec_gap(lim, prev, bv.bv_offset)) {
            ret = -EREMOTEIO;
            goto put_bio;
        }
        if (nsegs >= nr_segs || bytes > 0xffffffffu - bv.bv_len)
            goto put_bio;
        // The table has to end where the iterator ends. With a count of 6144 and two entries of
        // 4096, the second would reach 8192 and the mapping is refused.
        if (bytes + bv.bv_len > nr_iter)
            goto put_bio;
        if (bv.bv_offset + bv.bv_len > PAGE_SIZE)
            goto put_bio;
        nsegs++;
        bytes += bv.bv_len;
        // The raw entry serves as well as the trimmed copy: skipping seg_offset bytes moves the
        // start but not offset plus length, and bvec_gap uses only that end.
        prev = &iter->bvecs[k];
    }
    return 0;
put_bio:
    blk_rq_reset_data(rq);
    blk_mq_map_bio_put(b);
    return ret;
}

// Undoes one copied bio: the data read goes back to the caller.
int bio_uncopy_user(bio* b)
{
    auto* bmd = static_cast<bio_copy_info*>(b->private_);
    int ret = 0;
    if (!bmd->is_null_mapped) {
        // Completed from a worker: the caller's memory is out of reach.
        if (!current->mm)
            ret = -EINTR;
        else if (!op_is_write(b->opf))
            ret = bio_copy_to_iter(b, bmd->iter);
        if (bmd->is_our_pages)
            bio_free_pages(b);
    }
    kfree(bmd);
    return ret;
}

}  // namespace

// Chooses between copying, borrowing and pinning. Caller-supplied pages, misaligned data and
// kernel iterators other than segment tables are copied; user memory is pinned unless its gaps
// cross the virtual boundary. The request should hold no bio yet, because the first one found in
// it is taken as the head to undo on failure.
int blk_rq_map_user_iov(request_queue* q, request* rq, rq_map_data* map_data, const iov_iter* iter, gfp_t gfp_mask)
{
    const unsigned long align = q->dma_pad_mask | q->limits.dma_alignment;
    bool copy = false, map_bvec = false;
    if (map_data)
        copy = true;
    else if (iov_iter_alignment(iter) & align)
        copy = true;
    else if (iov_iter_is_bvec(iter))
        map_bvec = true;
    else if (!user_backed_iter(iter))
        copy = true;
    else if (q->limits.virt_boundary_mask)
        copy = q->limits.virt_boundary_mask & iov_iter_gap_alignment(iter);
    if (map_bvec) {
        int ret = blk_rq_map_user_bvec(rq, iter);
        if (!ret)
            return 0;
        if (ret != -EREMOTEIO)
            return ret;
        copy = true;
    }
    // The loop consumes a private copy, so the caller's iterator does not move.
    iov_iter i = *iter;
    bio* first = nullptr;
    do {
        int ret = copy ? bio_copy_user_iov(rq, map_data, &i, gfp_mask) : bio_map_user_iov(rq, &i, gfp_mask);
        if (ret) {
            if (first)
                blk_rq_unmap_user(first);
            blk_rq_reset_data(rq);
            return ret;
        }
        if (!first)
            first = rq->bio;
    } while (iov_iter_count(&i));
    return 0;
}

int blk_rq_map_user(request_queue* q, request* rq, rq_map_data* map_data, void __user* ubuf, unsigned long len,
                    gfp_t gfp_mask)
{
    iov_iter i;
    // A write request reads from user memory, which makes the buffer the source.
    int ret = import_ubuf(op_is_write(rq->cmd_flags) ? ITER_SOURCE : ITER_DEST, ubuf, len, &i);
    if (ret < 0)
        return ret;
    return blk_rq_map_user_iov(q, rq, map_data, &i, gfp_mask);
}

int blk_rq_map_user_io(request* req, rq_map_data* map_data, void __user* ubuf, unsigned long buf_len, gfp_t gfp_mask,
                       bool vec, int iov_count, bool check_iter_count, int rw)
{
    if (!vec) {
        if (!buf_len)
            return 0;
        return blk_rq_map_user(req->queue, req, map_data, ubuf, buf_len, gfp_mask);
    }
    iovec fast_iov[8];
    iovec* iov = fast_iov;
    iov_iter iter;
    // Without iov_count, buf_len carries the number of vectors; with it, buf_len is a limit in
    // bytes and is applied below.
    ssize_t got = import_iovec(rw, static_cast<const iovec __user*>(ubuf), iov_count ? unsigned(iov_count) : unsigned(buf_len),
                               8, &iov, &iter);
    if (got < 0)
        return int(got);
    if (iov_count) {
        // The shorter of the vector and the buffer length wins.
        if (iter.count > buf_len)
            iter.count = buf_len;
        if (check_iter_count && !iov_iter_count(&iter)) {
            kfree(iov);
            return -EINVAL;
        }
    }
    int ret = blk_rq_map_user_iov(req->queue, req, map_data, &iter, gfp_mask);
    kfree(iov);
    return ret;
}

// Takes the head of the chain that mapping left in rq->bio, after the request is done. An error
// does not stop the walk: every bio is still released, and the first error is returned. Reads that
// were copied need the caller's own task, since the data goes into its memory.
int blk_rq_unmap_user(bio* b)
{
    int ret = 0;
    while (b) {
        if (b->private_) {
            int ret2 = bio_uncopy_user(b);
            if (ret2 && !ret)
                ret = ret2;
        } else if (bio_flagged(b, BIOF_PAGE_PINNED)) {
            // Pages the device read into are dirty now.
            __bio_release_pages(b, !op_is_write(b->opf));
        }
        // The link is read first, as the put may free the bio.
        bio* next = b->next;
        blk_mq_map_bio_put(b);
        b = next;
    }
    return ret;
}

int blk_rq_map_kern(request_queue* q, request* rq, void* kbuf, unsigned int len, gfp_t gfp_mask)
{
    const bool reading = !op_is_write(rq->cmd_flags);
    if (u64(len) > u64(q->limits.max_hw_sectors) << 9)
        return -EINVAL;
    if (!len || !kbuf)
        return -EINVAL;
    const bool copy = !blk_rq_aligned(q, reinterpret_cast<unsigned long>(kbuf), len) || object_is_on_stack(kbuf);
    bio* b = copy ? bio_copy_kern(q, kbuf, len, gfp_mask, reading) : bio_map_kern(q, kbuf, len, gfp_mask);
    if (IS_ERR(b))
        return int(PTR_ERR(b));
    // Only the operation bits are replaced; the other flags of the bio stay.
    b->opf = (b->opf & ~REQ_OP_MASK) | req_op(rq);
    int ret = blk_rq_append_bio(rq, b);
    if (ret) {
        // The pages of a copy are ours: they go with the bio.
        if (copy)
            bio_free_pages(b);
        // The bio was never issued, so its completion handler will not run and it has to be freed
        // here.
        bio_free_kmalloc(b);
    }
    return ret;
}

}  // namespace orvek
