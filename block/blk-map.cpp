// Mapping kernel buffers into requests built by their callers: the pages of
// the buffer itself when the device can take them, otherwise pages of our
// own that the data is copied through.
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
#include <orvek/vmalloc.h>
#include <orvek/arch/thread.h>

#include "blk.h"

namespace orvek {

namespace {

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
    return stack && p >= stack && p < stack + THREAD_SIZE;
}

void bio_free_kmalloc(bio* b)
{
    bio_uninit(b);
    kfree(b);
}

void bio_map_kern_endio(bio* b) { bio_free_kmalloc(b); }

bio* bio_map_kern(request_queue* q, void* data, unsigned int len, gfp_t gfp)
{
    const unsigned long kaddr = reinterpret_cast<unsigned long>(data);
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
    unsigned int offset = unsigned(kaddr & (PAGE_SIZE - 1));
    auto* p = static_cast<char*>(data);
    for (int i = 0; i < nr_pages && len; ++i) {
        unsigned int bytes = unsigned(PAGE_SIZE) - offset;
        if (bytes > len)
            bytes = len;
        page* pg = is_vmalloc ? vmalloc_to_page(p) : virt_to_page(p);
        // No partial mappings.
        if (bio_add_pc_page(q, b, pg, bytes, offset) < bytes) {
            bio_free_kmalloc(b);
            return ERR_PTR<bio>(-EINVAL);
        }
        p += bytes;
        len -= bytes;
        offset = 0;
    }
    b->end_io = bio_map_kern_endio;
    return b;
}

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

bio* bio_copy_kern(request_queue* q, void* data, unsigned int len, gfp_t gfp, bool reading)
{
    const unsigned long kaddr = reinterpret_cast<unsigned long>(data);
    const unsigned long end = (kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    const unsigned long start = kaddr >> PAGE_SHIFT;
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
        page* pg = alloc_page(GFP_NOIO | __GFP_ZERO | gfp);
        if (!pg) {
            bio_free_pages(b);
            bio_free_kmalloc(b);
            return ERR_PTR<bio>(-ENOMEM);
        }
        if (!reading)
            memcpy(page_address(pg), p, bytes);
        if (bio_add_pc_page(q, b, pg, bytes, 0) < bytes) {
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

}  // namespace

int blk_rq_map_kern(request_queue* q, request* rq, void* kbuf, unsigned int len, gfp_t gfp_mask)
{
    const bool reading = !op_is_write(rq->cmd_flags);
    if (len > (q->limits.max_hw_sectors << 9))
        return -EINVAL;
    if (!len || !kbuf)
        return -EINVAL;
    bio* b;
    if (!blk_rq_aligned(q, reinterpret_cast<unsigned long>(kbuf), len) || object_is_on_stack(kbuf))
        b = bio_copy_kern(q, kbuf, len, gfp_mask, reading);
    else
        b = bio_map_kern(q, kbuf, len, gfp_mask);
    if (IS_ERR(b))
        return int(PTR_ERR(b));
    b->opf = (b->opf & ~REQ_OP_MASK) | req_op(rq);
    int ret = blk_rq_append_bio(rq, b);
    if (ret)
        bio_free_kmalloc(b);
    return ret;
}

}  // namespace orvek
