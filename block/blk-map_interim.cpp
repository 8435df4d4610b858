// TODO(interim): a user buffer reaches a passthrough request only through
// pages of the mapper's own (one bio of at most 256 pages, copied in for a
// write and back at unmap for a read), and a request's scatter list has one
// entry per segment, until the buffer mappers bring direct mapping and
// vectors and request merging brings segment merging.
#include <orvek/bio.h>
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/scatterlist.h>
#include <orvek/slab.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

// Where a copied bio's data goes back to.
struct map_copy_info {
    char __user* ubuf;
    unsigned long len;
};

void map_free_bio(bio* b)
{
    for (unsigned i = 0; i < b->vcnt; i++)
        __free_page(b->io_vec[i].bv_page);
    kfree(b->private_);
    bio_uninit(b);
    kfree(b);
}

}  // namespace

int blk_rq_map_user(request_queue* q, request* rq, rq_map_data* map_data, void __user* ubuf, unsigned long len,
                    gfp_t gfp)
{
    if (map_data || rq->bio || !len || len > (unsigned long)(q->limits.max_hw_sectors) << 9)
        return -EINVAL;
    unsigned long npages = (len + PAGE_SIZE - 1) / PAGE_SIZE;
    if (npages > BIO_MAX_VECS)
        return -EINVAL;
    bio* b = bio_kmalloc(u16(npages), gfp);
    if (!b)
        return -ENOMEM;
    bio_init(b, nullptr, bio_inline_vecs(b), u16(npages), rq->cmd_flags);
    auto* info = static_cast<map_copy_info*>(kmalloc(sizeof(map_copy_info), gfp));
    if (!info) {
        bio_uninit(b);
        kfree(b);
        return -ENOMEM;
    }
    info->ubuf = static_cast<char __user*>(ubuf);
    info->len = len;
    b->private_ = info;
    for (unsigned long done = 0; done < len;) {
        unsigned piece = unsigned(len - done < PAGE_SIZE ? len - done : PAGE_SIZE);
        page* pg = alloc_page(gfp | __GFP_ZERO);
        if (!pg) {
            map_free_bio(b);
            return -ENOMEM;
        }
        __bio_add_page(b, pg, piece, 0);
        if (op_is_write(rq->cmd_flags) && copy_from_user(page_address(pg), info->ubuf + done, piece)) {
            map_free_bio(b);
            return -EFAULT;
        }
        done += piece;
    }
    rq->bio = rq->biotail = b;
    rq->data_len = b->iter.size;
    rq->nr_phys_segments = b->vcnt;
    rq->ioprio = b->ioprio;
    return 0;
}

int blk_rq_unmap_user(bio* b)
{
    int ret = 0;
    while (b) {
        bio* next = b->next;
        auto* info = static_cast<map_copy_info*>(b->private_);
        if (!op_is_write(b->opf)) {
            unsigned long done = 0;
            for (unsigned i = 0; i < b->vcnt && done < info->len; i++) {
                const bvec& bv = b->io_vec[i];
                if (copy_to_user(info->ubuf + done, static_cast<char*>(page_address(bv.bv_page)) + bv.bv_offset,
                                 bv.bv_len) &&
                    !ret)
                    ret = -EFAULT;
                done += bv.bv_len;
            }
        }
        map_free_bio(b);
        b = next;
    }
    return ret;
}

int __blk_rq_map_sg(request_queue*, request* rq, scatterlist* sglist, scatterlist** last_sg)
{
    int nsegs = 0;
    for (bio* b = rq->bio; b; b = b->next) {
        for (unsigned i = 0; i < b->vcnt; i++) {
            scatterlist* sg = *last_sg ? sg_next(*last_sg) : sglist;
            sg_set_page(sg, b->io_vec[i].bv_page, b->io_vec[i].bv_len, b->io_vec[i].bv_offset);
            *last_sg = sg;
            nsegs++;
        }
    }
    if (*last_sg)
        sg_mark_end(*last_sg);
    return nsegs;
}

}  // namespace orvek
