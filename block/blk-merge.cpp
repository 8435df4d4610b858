// Cutting bios to their queue's limits: discards to the discard cap and
// granularity, write-zeroes to their cap, reads and writes to the largest
// I/O at their position and to the segment rules (count, size, boundary and
// gap masks), counting the physical segments on the way.
#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/printk.h>

#include "blk.h"

namespace orvek {

namespace {

// Splits never start I/O to get memory.
constexpr gfp_t SPLIT_GFP = GFP_NOIO;

phys_addr_t page_phys(const page* pg) { return phys_addr_t(page_to_pfn(pg)) << PAGE_SHIFT; }

// Whether a segment starting at offset may not follow prev on a device with
// a virtual boundary (a gap the device cannot take).
bool bvec_gap_to_prev(const queue_limits* lim, const bvec* prev, unsigned offset)
{
    unsigned long mask = lim->virt_boundary_mask;
    if (!mask)
        return false;
    return (offset & mask) || ((prev->bv_offset + prev->bv_len) & mask);
}

// Bytes from an address to the end of its segment-boundary window, capped
// at the largest segment.
unsigned get_max_segment_size(const queue_limits* lim, const page* start_page, unsigned long offset)
{
    u64 mask = lim->seg_boundary_mask;
    u64 in_window = mask & (page_phys(start_page) + offset);
    return unsigned(min(mask - in_window, u64(lim->max_segment_size) - 1) + 1);
}

unsigned blk_chunk_sectors_left(u64 offset, unsigned chunk_sectors)
{
    if (!(chunk_sectors & (chunk_sectors - 1)))
        return chunk_sectors - unsigned(offset & (chunk_sectors - 1));
    return chunk_sectors - unsigned(offset % chunk_sectors);
}

// The largest I/O a read or write may have at its start sector, ending on a
// physical block boundary when it can.
unsigned get_max_io_size(const bio* b, const queue_limits* lim)
{
    unsigned pbs = lim->physical_block_size >> 9;
    unsigned lbs = lim->logical_block_size >> 9;
    unsigned max_sectors = lim->max_sectors;
    if (lim->chunk_sectors)
        max_sectors = min(max_sectors, blk_chunk_sectors_left(b->iter.sector, lim->chunk_sectors));
    unsigned start = unsigned(b->iter.sector & (pbs - 1));
    unsigned end = (start + max_sectors) & ~(pbs - 1);
    if (end > start)
        return end - start;
    return max_sectors & ~(lbs - 1);
}

// The largest whole number of logical blocks below 4 GiB, in sectors.
unsigned bio_allowed_max_sectors(const queue_limits* lim)
{
    return (0xffffffffu - 0xffffffffu % lim->logical_block_size) >> 9;
}

}  // namespace

// Counts the pieces of one segment within max_segs and max_bytes: true when
// the segment does not fit whole.
bool bvec_split_segs(const queue_limits* lim, const bvec* bv, unsigned* nsegs, unsigned* bytes, unsigned max_segs,
                     unsigned max_bytes)
{
    unsigned max_len = max_bytes - *bytes;
    unsigned len = min(bv->bv_len, max_len);
    unsigned total_len = 0;
    while (len && *nsegs < max_segs) {
        unsigned seg_size = get_max_segment_size(lim, bv->bv_page, bv->bv_offset + total_len);
        seg_size = min(seg_size, len);
        (*nsegs)++;
        total_len += seg_size;
        len -= seg_size;
        if ((bv->bv_offset + total_len) & lim->virt_boundary_mask)
            break;
    }
    *bytes += total_len;
    return len > 0 || bv->bv_len > max_len;
}

bio* bio_split_rw(bio* b, const queue_limits* lim, unsigned* segs, bioset* bs, unsigned max_bytes)
{
    bvec prev{};
    bool have_prev = false;
    unsigned nsegs = 0, bytes = 0;
    u32 left = b->iter.size;
    u32 done = b->iter.bvec_done;
    for (u32 idx = b->iter.idx; left; ++idx, done = 0) {
        const bvec* seg = &b->io_vec[idx];
        bvec bv = {.bv_page = seg->bv_page, .bv_len = min(seg->bv_len - done, left), .bv_offset = seg->bv_offset + done};
        left -= bv.bv_len;
        if (have_prev && bvec_gap_to_prev(lim, &prev, bv.bv_offset))
            goto split;
        if (nsegs < lim->max_segments && bytes + bv.bv_len <= max_bytes && bv.bv_offset + bv.bv_len <= PAGE_SIZE) {
            nsegs++;
            bytes += bv.bv_len;
        } else if (bvec_split_segs(lim, &bv, &nsegs, &bytes, lim->max_segments, max_bytes)) {
            goto split;
        }
        prev = bv;
        have_prev = true;
    }
    *segs = nsegs;
    return nullptr;
split:
    if (b->opf & OPF_NOWAIT) {
        b->status = STATUS_AGAIN;
        bio_endio(b);
        return static_cast<bio*>(ERR_PTR(-EAGAIN));
    }
    *segs = nsegs;
    {
        unsigned align = lim->logical_block_size;
        if (op_is_write(b->opf) && lim->zone_write_granularity)
            align = lim->zone_write_granularity;
        bytes -= bytes % align;
    }
    // Fewer bytes than one block fit before the split point: the bio can
    // never be issued within these limits.
    if (!bytes) {
        WARN_ONCE(true, "%pg: bio cannot be split within the queue limits\n", b->bdev);
        b->status = STATUS_IO_ERROR;
        bio_endio(b);
        return static_cast<bio*>(ERR_PTR(-EIO));
    }
    b->opf &= ~OPF_POLLED;
    b->cookie = ~0u;
    return bio_split(b, int(bytes >> 9), SPLIT_GFP, bs);
}

namespace {

bio* bio_split_discard(bio* b, const queue_limits* lim, unsigned* nsegs, bioset* bs)
{
    *nsegs = 1;
    unsigned granularity = max(lim->discard_granularity >> 9, 1u);
    unsigned max_discard = min(lim->max_discard_sectors, bio_allowed_max_sectors(lim));
    max_discard -= max_discard % granularity;
    if (!max_discard || bio_sectors(b) <= max_discard)
        return nullptr;
    unsigned split_sectors = max_discard;
    // The remainder starts on a granularity boundary.
    unsigned alignment = (lim->discard_alignment >> 9) % granularity;
    unsigned tmp = unsigned((b->iter.sector + split_sectors - alignment) % granularity);
    if (split_sectors > tmp)
        split_sectors -= tmp;
    return bio_split(b, int(split_sectors), SPLIT_GFP, bs);
}

bio* bio_split_write_zeroes(bio* b, const queue_limits* lim, unsigned* nsegs, bioset* bs)
{
    *nsegs = 0;
    if (!lim->max_write_zeroes_sectors || bio_sectors(b) <= lim->max_write_zeroes_sectors)
        return nullptr;
    return bio_split(b, int(lim->max_write_zeroes_sectors), SPLIT_GFP, bs);
}

}  // namespace

bool bio_may_exceed_limits(bio* b, const queue_limits* lim)
{
    switch (bio_op(b)) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
    case REQ_OP_WRITE_ZEROES:
        return true;
    default:
        break;
    }
    if (lim->chunk_sectors)
        return true;
    if (b->vcnt != 1)
        return true;
    return b->io_vec[0].bv_len + b->io_vec[0].bv_offset > PAGE_SIZE;
}

bio* __bio_split_to_limits(bio* b, const queue_limits* lim, unsigned* nr_segs)
{
    bioset* bs = &b->bdev->bd_disk->bio_split;
    bio* split;
    switch (bio_op(b)) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
        split = bio_split_discard(b, lim, nr_segs, bs);
        break;
    case REQ_OP_WRITE_ZEROES:
        split = bio_split_write_zeroes(b, lim, nr_segs, bs);
        break;
    default:
        split = bio_split_rw(b, lim, nr_segs, bs, get_max_io_size(b, lim) << 9);
        if (IS_ERR(split))
            return nullptr;
        break;
    }
    if (split) {
        // The front part is processed now and cannot merge any more; the
        // rest goes back to submission and completes the caller's bio once
        // the front part has completed too.
        split->opf |= OPF_NOMERGE;
        bio_chain(split, b);
        submit_bio_noacct(b);
        return split;
    }
    return b;
}

bio* bio_split_to_limits(bio* b)
{
    const queue_limits* lim = &bdev_get_queue(b->bdev)->limits;
    unsigned nr_segs = 0;
    if (bio_may_exceed_limits(b, lim))
        return __bio_split_to_limits(b, lim, &nr_segs);
    return b;
}

}  // namespace orvek
