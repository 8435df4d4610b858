// Cutting bios to their queue's limits: discards to the discard cap and
// granularity, write-zeroes to their cap, reads and writes to the largest
// I/O at their position and to the segment rules (count, size, boundary and
// gap masks), counting the physical segments on the way. Then the request
// side: merging bios into waiting requests and requests into each other,
// writing a request's segments into a scatter-gather table, and arming the
// request time-out.
#include <orvek/bio.h>
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/printk.h>
#include <orvek/scatterlist.h>
#include <orvek/sched.h>
#include <orvek/timer.h>
#include <orvek/workqueue.h>

#include "blk-mq.h"
#include "blk-rq-qos.h"
#include "blk.h"
#include "elevator.h"

namespace orvek {

namespace {

// Splits never start I/O to get memory.
constexpr gfp_t SPLIT_GFP = GFP_NOIO;

// Whether a segment starting at offset may not follow prev on a device with
// a virtual boundary (a gap the device cannot take).
bool bvec_gap_to_prev(const queue_limits* lim, const bvec* prev, unsigned offset)
{
    unsigned long mask = lim->virt_boundary_mask;
    // No mask means no virtual boundary, and segments may then follow each other at any offset.
    if (!mask)
        return false;
    // Both sides of the joint must lie on the boundary. With mask 4095, a segment ending at offset
    // 4096 followed by one starting at 0 passes, while an end at 3584 or a start at 512 is a gap.
    return (offset & mask) || ((prev->bv_offset + prev->bv_len) & mask);
}

// Bytes from an address to the end of its segment-boundary window, capped
// at the largest segment.
unsigned get_max_segment_size(const queue_limits* lim, const page* start_page, unsigned long offset)
{
    u64 mask = lim->seg_boundary_mask;
    u64 in_window = mask & (page_to_phys(start_page) + offset);
    // The 1 is added after the minimum: with an all-ones mask and address 0, mask - in_window + 1
    // would wrap to 0. With mask 0xffff and an address ending in 0xf000, 0xfff + 1 gives 4096
    // bytes.
    return unsigned(min(mask - in_window, u64(lim->max_segment_size) - 1) + 1);
}

// Sectors from the offset to the end of its chunk, from 1 up to a whole chunk. For 256-sector
// chunks, offset 1000 lies 232 into its chunk, so 24 are left. A power of two takes the mask;
// other sizes need the division. The chunk size must not be 0.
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
    // With 8-sector physical blocks, 255 sectors allowed and a start at sector 3, end is 258
    // rounded down to 256. The result is 253 sectors, and the next bio starts aligned.
    unsigned end = (start + max_sectors) & ~(pbs - 1);
    if (end > start)
        return end - start;
    // The limit does not reach the next physical boundary, so whole logical blocks have to do.
    return max_sectors & ~(lbs - 1);
}

// The largest whole number of logical blocks below 4 GiB, in sectors.
unsigned bio_allowed_max_sectors(const queue_limits* lim)
{
    // For 512-byte blocks this is 0xfffffe00 bytes or 8388607 sectors, and for 4096-byte blocks
    // 8388600.
    return (0xffffffffu - 0xffffffffu % lim->logical_block_size) >> 9;
}

}  // namespace

// Counts the pieces of one segment within max_segs and max_bytes: true when
// the segment does not fit whole.
bool bvec_split_segs(const queue_limits* lim, const bvec* bv, unsigned* nsegs, unsigned* bytes, unsigned max_segs,
                     unsigned max_bytes)
{
    // The bytes counted so far must not exceed max_bytes, or this subtraction wraps. The function
    // keeps that true itself, since it adds no more than max_len.
    unsigned max_len = max_bytes - *bytes;
    unsigned len = min(bv->bv_len, max_len);
    unsigned total_len = 0;
    while (len && *nsegs < max_segs) {
        unsigned seg_size = get_max_segment_size(lim, bv->bv_page, bv->bv_offset + total_len);
        seg_size = min(seg_size, len);
        (*nsegs)++;
        total_len += seg_size;
        len -= seg_size;
        // A piece that ends off the virtual boundary cannot be followed by another one, so
        // counting stops here.
        if ((bv->bv_offset + total_len) & lim->virt_boundary_mask)
            break;
    }
    *bytes += total_len;
    // Either the segment count or a boundary stopped the loop, or the byte limit had already cut
    // the segment.
    return len > 0 || bv->bv_len > max_len;
}

// Walks the segments until a limit is hit. Null means the whole bio fits and *segs is its count;
// otherwise the front part is returned. An error pointer means the bio has already been ended with
// its status and must not be touched again.
bio* bio_split_rw(bio* b, const queue_limits* lim, unsigned* segs, bioset* bs, unsigned max_bytes)
{
    bvec prev{};
    bool have_prev = false;
    unsigned nsegs = 0, bytes = 0;
    u32 left = b->iter.size;
    u32 done = b->iter.bvec_done;
    // Only the first segment can have been consumed in part, so done is cleared after it.
    for (u32 idx = b->iter.idx; left; ++idx, done = 0) {
        const bvec* seg = &b->io_vec[idx];
        bvec bv = {.bv_page = seg->bv_page, .bv_len = min(seg->bv_len - done, left), .bv_offset = seg->bv_offset + done};
        left -= bv.bv_len;
        if (have_prev && bvec_gap_to_prev(lim, &prev, bv.bv_offset))
            goto split;
        // A segment within one page and within both limits counts as one without further work. The
        // others are counted piece by piece, and the pieces that still fit are kept even when the
        // split falls inside the segment.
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
    // Splitting may have to wait for memory, which such a bio forbids, so it is ended for the
    // submitter to retry.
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
        // The cut must fall between blocks: 10240 bytes with an alignment of 4096 become 8192. The
        // segment count is not lowered with it and may therefore exceed what the front part needs.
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
    // A bio that has to be split is no longer polled for, so both the flag and its cookie are
    // reset.
    b->opf &= ~OPF_POLLED;
    b->cookie = ~0u;
    return bio_split(b, int(bytes >> 9), SPLIT_GFP, bs);
}

namespace {

// A discard counts as one segment whatever its length, since it carries no data. Null means that
// it can go out as it is.
bio* bio_split_discard(bio* b, const queue_limits* lim, unsigned* nsegs, bioset* bs)
{
    *nsegs = 1;
    unsigned granularity = max(lim->discard_granularity >> 9, 1u);
    unsigned max_discard = min(lim->max_discard_sectors, bio_allowed_max_sectors(lim));
    // With the cap a multiple of the granularity, a split from an aligned start ends aligned as
    // well.
    max_discard -= max_discard % granularity;
    if (!max_discard || bio_sectors(b) <= max_discard)
        return nullptr;
    unsigned split_sectors = max_discard;
    // The remainder starts on a granularity boundary.
    unsigned alignment = (lim->discard_alignment >> 9) % granularity;
    // With granularity 8, no alignment offset, a start at sector 5 and 64 sectors allowed, 69 % 8
    // is 5. The front part shrinks to 59 sectors and the rest starts at 64.
    unsigned tmp = unsigned((b->iter.sector + split_sectors - alignment) % granularity);
    // A front part no longer than the excess keeps its length, since subtracting would leave
    // nothing to split off.
    if (split_sectors > tmp)
        split_sectors -= tmp;
    return bio_split(b, int(split_sectors), SPLIT_GFP, bs);
}

// Write-zeroes has no data and so no segments. A cap of 0 leaves the bio whole instead of asking
// for a split of zero sectors.
bio* bio_split_write_zeroes(bio* b, const queue_limits* lim, unsigned* nsegs, bioset* bs)
{
    *nsegs = 0;
    if (!lim->max_write_zeroes_sectors || bio_sectors(b) <= lim->max_write_zeroes_sectors)
        return nullptr;
    return bio_split(b, int(lim->max_write_zeroes_sectors), SPLIT_GFP, bs);
}

}  // namespace

// A cheap test that spares simple bios the full walk. Only a read or write with a single segment
// inside one page, on a queue without chunks, gets false; true means only that the limits have to
// be checked.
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

// Returns the part to process now: the bio itself when it fits, else a new front part. Null means
// that the bio was already completed with an error, so the caller has to drop it.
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
        // A bio's size is 32 bits of bytes: a larger limit does not wrap.
        split = bio_split_rw(b, lim, nr_segs, bs, unsigned(min(u64(get_max_io_size(b, lim)) << 9, u64(~0u))));
        if (IS_ERR(split))
            return nullptr;
        break;
    }
    if (split) {
        // The front part is processed now and cannot merge any more; the
        // rest goes back to submission and completes the caller's bio once
        // the front part has completed too.
        split->opf |= OPF_NOMERGE;
        // Chaining comes before resubmission, so that the remainder cannot complete the caller's
        // bio while the front part is still outstanding.
        bio_chain(split, b);
        submit_bio_noacct(b);
        return split;
    }
    return b;
}

// For callers that need no segment count. The result is to be used in place of the argument, and
// null has the same meaning as in __bio_split_to_limits.
bio* bio_split_to_limits(bio* b)
{
    const queue_limits* lim = &bdev_get_queue(b->bdev)->limits;
    unsigned nr_segs = 0;
    if (bio_may_exceed_limits(b, lim))
        return __bio_split_to_limits(b, lim, &nr_segs);
    return b;
}

// ---- The request side -------------------------------------------------------------

namespace {

// The current multi-page segment of a bio, within its iterator.
bvec bio_first_seg(const bio* b)
{
    const bvec* seg = &b->io_vec[b->iter.idx];
    return {.bv_page = seg->bv_page, .bv_len = min(seg->bv_len - b->iter.bvec_done, b->iter.size),
            .bv_offset = seg->bv_offset + b->iter.bvec_done};
}

// The last multi-page segment of a bio, within its iterator.
bvec bio_last_seg(const bio* b)
{
    u32 left = b->iter.size;
    u32 done = b->iter.bvec_done;
    bvec last{};
    for (u32 idx = b->iter.idx; left; ++idx, done = 0) {
        const bvec* seg = &b->io_vec[idx];
        last = {.bv_page = seg->bv_page, .bv_len = min(seg->bv_len - done, left), .bv_offset = seg->bv_offset + done};
        left -= last.bv_len;
    }
    return last;
}

// Calls fn(segment) for each multi-page segment the bio's iterator covers.
template <typename Fn>
void for_each_seg(const bio* b, Fn fn)
{
    u32 left = b->iter.size;
    u32 done = b->iter.bvec_done;
    for (u32 idx = b->iter.idx; left; ++idx, done = 0) {
        const bvec* seg = &b->io_vec[idx];
        bvec bv = {.bv_page = seg->bv_page, .bv_len = min(seg->bv_len - done, left), .bv_offset = seg->bv_offset + done};
        left -= bv.bv_len;
        fn(bv);
    }
}

// The first ends exactly where the second starts, within one boundary
// window.
bool biovec_phys_mergeable(const queue_limits* lim, const bvec* v1, const bvec* v2)
{
    phys_addr_t addr1 = page_to_phys(v1->bv_page) + v1->bv_offset;
    phys_addr_t addr2 = page_to_phys(v2->bv_page) + v2->bv_offset;
    if (addr1 + v1->bv_len != addr2)
        return false;
    u64 mask = lim->seg_boundary_mask;
    // OR-ing the mask in gives the last address of the window for both ends. With mask 0xffff,
    // 4096 bytes at 0xf000 followed by 4096 at 0x10000 touch but give 0xffff and 0x1ffff, so they
    // stay apart.
    return (u64(addr1) | mask) == ((u64(addr2) + v2->bv_len - 1) | mask);
}

// Tells whether joining next behind prev would leave a gap the device cannot take. For a back
// merge prev_rq supplies the very first segment of the request; for a front merge prev is itself
// the new head.
bool bio_will_gap(request_queue* q, request* prev_rq, bio* prev, bio* next)
{
    const queue_limits* lim = &q->limits;
    if (!bio_has_data(prev) || !lim->virt_boundary_mask)
        return false;
    // A chain that already starts off the boundary is refused outright, whatever the joint looks
    // like.
    bvec pb = bio_first_seg(prev_rq ? prev_rq->bio : prev);
    if (pb.bv_offset & lim->virt_boundary_mask)
        return true;
    pb = bio_last_seg(prev);
    bvec nb = bio_first_seg(next);
    // Segments that touch in memory fuse into one, so there is no joint that could break the
    // boundary rule.
    if (biovec_phys_mergeable(lim, &pb, &nb))
        return false;
    return bvec_gap_to_prev(lim, &pb, nb.bv_offset);
}

bool req_gap_back_merge(request* req, bio* b) { return bio_will_gap(req->queue, req, req->biotail, b); }
// The bio would become the new head, so it takes the place of prev and no request is passed.
bool req_gap_front_merge(request* req, bio* b) { return bio_will_gap(req->queue, nullptr, b, req->bio); }

unsigned int blk_queue_get_max_sectors(const request* rq)
{
    const queue_limits* lim = &rq->queue->limits;
    switch (req_op(rq)) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
        // The cap keeps the length in bytes within 32 bits: 0x7fffff sectors are 0xfffffe00 bytes.
        return min(lim->max_discard_sectors, 0x7fffffu);
    case REQ_OP_WRITE_ZEROES:
        return lim->max_write_zeroes_sectors;
    default:
        return lim->max_sectors;
    }
}

// The largest size a request starting at offset may grow to. A front merge has to pass the bio's
// sector, because that becomes the start and decides how much of the chunk is left.
unsigned int blk_rq_get_max_sectors(const request* rq, u64 offset)
{
    const queue_limits* lim = &rq->queue->limits;
    if (blk_rq_is_passthrough(rq))
        return lim->max_hw_sectors;
    unsigned int max_sectors = blk_queue_get_max_sectors(rq);
    // Discards and secure erases may cross chunk boundaries; only the other operations are held to
    // them.
    if (!lim->chunk_sectors || req_op(rq) == REQ_OP_DISCARD || req_op(rq) == REQ_OP_SECURE_ERASE)
        return max_sectors;
    return min(max_sectors, blk_chunk_sectors_left(offset, lim->chunk_sectors));
}

unsigned int blk_rq_get_max_segments(const request* rq)
{
    if (req_op(rq) == REQ_OP_DISCARD)
        return rq->queue->limits.max_discard_segments;
    return rq->queue->limits.max_segments;
}

// Counts at least one range, even for a discard whose segment count is 0.
unsigned int blk_rq_nr_discard_segments(const request* rq) { return max(rq->nr_phys_segments, u16(1)); }

void req_set_nomerge(request_queue* q, request* req)
{
    req->cmd_flags |= OPF_NOMERGE;
    // The queue's shortcut to its last merged request must not lead to one that takes no more
    // merges.
    if (req == q->last_merge)
        q->last_merge = nullptr;
}

// Reserves room for the bio's segments and returns 1, or returns 0 and closes the request to
// further merges. The count is already raised on success, so the caller must go on and link the
// bio.
int ll_new_hw_segment(request* req, bio* b, unsigned int nr_phys_segs)
{
    // A discard's segment count stands for ranges, not memory. A contiguous bio only lengthens the
    // range, so the count stays.
    if (req_op(req) == REQ_OP_DISCARD)
        return 1;
    if (req->nr_phys_segments + nr_phys_segs > blk_rq_get_max_segments(req)) {
        req_set_nomerge(req->queue, req);
        return 0;
    }
    req->nr_phys_segments = u16(req->nr_phys_segments + nr_phys_segs);
    return 1;
}

// Checks only; the bio is linked by bio_attempt_front_merge. A gap refuses just this bio, while a
// size overrun marks the whole request as unmergeable.
int ll_front_merge_fn(request* req, bio* b, unsigned int nr_segs)
{
    if (req_gap_front_merge(req, b))
        return 0;
    if (blk_rq_sectors(req) + bio_sectors(b) > blk_rq_get_max_sectors(req, b->iter.sector)) {
        req_set_nomerge(req->queue, req);
        return 0;
    }
    return ll_new_hw_segment(req, b, nr_segs);
}

// Read-ahead counts as having all fail-fast bits, whatever the bio itself says, so that it
// compares as different from a request that lacks any of them.
blk_opf_t bio_failfast(const bio* b)
{
    if (b->opf & OPF_RAHEAD)
        return OPF_FAILFAST_MASK;
    return b->opf & OPF_FAILFAST_MASK;
}

// A read-ahead bio joining a mixed-merge request keeps the read-ahead
// policy: all three fail-fast bits.
void blk_update_mixed_merge(request* req, bio* b, bool front_merge)
{
    if (req->rq_flags & RQF_MIXED_MERGE) {
        if (b->opf & OPF_RAHEAD)
            b->opf |= OPF_FAILFAST_MASK;
        // The request's own bits follow its first bio, and a front merge has just changed which
        // one that is.
        if (front_merge)
            req->cmd_flags = (req->cmd_flags & ~OPF_FAILFAST_MASK) | (b->opf & OPF_FAILFAST_MASK);
    }
}

void blk_account_io_merge_bio(request* req)
{
    if (!(req->rq_flags & RQF_IO_STAT) || blk_rq_is_passthrough(req) || !req->part)
        return;
    const int sgrp = op_stat_group(req->cmd_flags);
    req->part->bd_stats.merges[sgrp]++;
    if (bdev_is_partition(req->part))
        bdev_whole(req->part)->bd_stats.merges[sgrp]++;
}

void blk_account_io_merge_request(request* req)
{
    if (!(req->rq_flags & RQF_IO_STAT) || blk_rq_is_passthrough(req) || !req->part)
        return;
    const int sgrp = op_stat_group(req->cmd_flags);
    req->part->bd_stats.merges[sgrp]++;
    if (bdev_is_partition(req->part))
        bdev_whole(req->part)->bd_stats.merges[sgrp]++;
    // Two requests become one, so the absorbed one no longer counts as in flight. A merged bio was
    // never counted there, which is why blk_account_io_merge_bio has no such step.
    req->part->bd_stats.in_flight[op_is_write(req->cmd_flags) ? 1 : 0]--;
}

// NONE says that the bio does not belong to this request, so a search may go on. FAILED says that
// it matched but was refused, which ends the search in blk_bio_list_merge.
enum bio_merge_status {
    BIO_MERGE_OK,
    BIO_MERGE_NONE,
    BIO_MERGE_FAILED,
};

// The limits are checked against the old tail, so this has to happen before the bio is linked. On
// failure the bio is not linked and the caller still has to issue it.
bio_merge_status bio_attempt_back_merge(request* req, bio* b, unsigned int nr_segs)
{
    const blk_opf_t ff = bio_failfast(b);
    if (!ll_back_merge_fn(req, b, nr_segs))
        return BIO_MERGE_FAILED;
    rq_qos_merge(req->queue, req, b);
    // Has to run before the bio is linked: it stamps the request's policy on every bio in the
    // chain, and this one must keep its own.
    if ((req->cmd_flags & OPF_FAILFAST_MASK) != ff)
        blk_rq_set_mixed_merge(req);
    blk_update_mixed_merge(req, b, false);
    req->biotail->next = b;
    req->biotail = b;
    b->next = nullptr;
    req->data_len += b->iter.size;
    blk_account_io_merge_bio(req);
    return BIO_MERGE_OK;
}

bio_merge_status bio_attempt_front_merge(request* req, bio* b, unsigned int nr_segs)
{
    const blk_opf_t ff = bio_failfast(b);
    if (!ll_front_merge_fn(req, b, nr_segs))
        return BIO_MERGE_FAILED;
    rq_qos_merge(req->queue, req, b);
    if ((req->cmd_flags & OPF_FAILFAST_MASK) != ff)
        blk_rq_set_mixed_merge(req);
    blk_update_mixed_merge(req, b, true);
    b->next = req->bio;
    req->bio = b;
    // The request now starts where the new bio does; the end stays the same because data_len grows
    // by the same amount.
    req->sector = b->iter.sector;
    req->data_len += b->iter.size;
    blk_account_io_merge_bio(req);
    return BIO_MERGE_OK;
}

// Adds the bio as a further range of a multi-range discard. The ranges need not be adjacent, so no
// position is compared, only the number of ranges and the total size.
bio_merge_status bio_attempt_discard_merge(request_queue* q, request* req, bio* b)
{
    unsigned short segments = u16(blk_rq_nr_discard_segments(req));
    if (segments >= q->limits.max_discard_segments)
        goto no_merge;
    if (blk_rq_sectors(req) + bio_sectors(b) > blk_rq_get_max_sectors(req, blk_rq_pos(req)))
        goto no_merge;
    rq_qos_merge(q, req, b);
    req->biotail->next = b;
    req->biotail = b;
    b->next = nullptr;
    req->data_len += b->iter.size;
    req->nr_phys_segments = u16(segments + 1);
    blk_account_io_merge_bio(req);
    return BIO_MERGE_OK;
no_merge:
    req_set_nomerge(q, req);
    return BIO_MERGE_FAILED;
}

bool blk_mq_sched_allow_merge(request_queue* q, request* rq, bio* b)
{
    elevator_queue* e = queue_elevator(q);
    if (e && e->type->ops.allow_merge)
        return e->type->ops.allow_merge(q, rq, b);
    return true;
}

// First tests compatibility, then position. The plug list passes false for sched_allow_merge to
// skip the scheduler's veto. Even with true, only requests under a scheduler are put to it, and a
// veto counts as FAILED.
bio_merge_status blk_attempt_bio_merge(request_queue* q, request* rq, bio* b, unsigned int nr_segs,
                                       bool sched_allow_merge)
{
    if (!blk_rq_merge_ok(rq, b))
        return BIO_MERGE_NONE;
    switch (blk_try_merge(rq, b)) {
    case ELEVATOR_BACK_MERGE:
        if (!sched_allow_merge || !(rq->rq_flags & RQF_USE_SCHED) || blk_mq_sched_allow_merge(q, rq, b))
            return bio_attempt_back_merge(rq, b, nr_segs);
        break;
    case ELEVATOR_FRONT_MERGE:
        if (!sched_allow_merge || !(rq->rq_flags & RQF_USE_SCHED) || blk_mq_sched_allow_merge(q, rq, b))
            return bio_attempt_front_merge(rq, b, nr_segs);
        break;
    case ELEVATOR_DISCARD_MERGE:
        return bio_attempt_discard_merge(q, rq, b);
    default:
        return BIO_MERGE_NONE;
    }
    return BIO_MERGE_FAILED;
}

// Does for a whole request what ll_back_merge_fn does for a bio. On failure neither request is
// changed; on success req already carries the summed segment count.
bool ll_merge_requests_fn(request_queue* q, request* req, request* next)
{
    if (req_gap_back_merge(req, next->bio))
        return false;
    if (blk_rq_sectors(req) + blk_rq_sectors(next) > blk_rq_get_max_sectors(req, blk_rq_pos(req)))
        return false;
    unsigned int total = req->nr_phys_segments + next->nr_phys_segments;
    if (total > blk_rq_get_max_segments(req))
        return false;
    req->nr_phys_segments = u16(total);
    return true;
}

bool req_attempt_discard_merge(request_queue* q, request* req, request* next)
{
    unsigned short segments = u16(blk_rq_nr_discard_segments(req));
    if (segments >= q->limits.max_discard_segments)
        goto no_merge;
    if (blk_rq_sectors(req) + blk_rq_sectors(next) > blk_rq_get_max_sectors(req, blk_rq_pos(req)))
        goto no_merge;
    // Both requests may hold several ranges: 3 and 2 give 5. Only the range count from before the
    // merge was held against the limit.
    req->nr_phys_segments = u16(segments + blk_rq_nr_discard_segments(next));
    return true;
no_merge:
    req_set_nomerge(q, req);
    return false;
}

// Merges next into req: next (now without bios) for the caller to free,
// or null.
request* attempt_merge(request_queue* q, request* req, request* next)
{
    if (!rq_mergeable(req) || !rq_mergeable(next))
        return nullptr;
    if (req_op(req) != req_op(next))
        return nullptr;
    if (req->ioprio != next->ioprio)
        return nullptr;
    // Multi-range discards join whatever their positions; everything else has to be exactly
    // contiguous, with next behind req.
    if (blk_discard_mergable(req)) {
        if (!req_attempt_discard_merge(q, req, next))
            return nullptr;
    } else if (blk_rq_pos(req) + blk_rq_sectors(req) == blk_rq_pos(next)) {
        if (!ll_merge_requests_fn(q, req, next))
            return nullptr;
    } else {
        return nullptr;
    }
    // Both chains must carry their policies in their bios before they are linked, as afterwards
    // one set of request flags stands for bios that differ.
    if (((req->rq_flags | next->rq_flags) & RQF_MIXED_MERGE) ||
        (req->cmd_flags & OPF_FAILFAST_MASK) != (next->cmd_flags & OPF_FAILFAST_MASK)) {
        blk_rq_set_mixed_merge(req);
        blk_rq_set_mixed_merge(next);
    }
    // The merged request keeps the earlier start time, so its age covers the bio that has waited
    // longest.
    if (next->start_time_ns < req->start_time_ns)
        req->start_time_ns = next->start_time_ns;
    req->biotail->next = next->bio;
    req->biotail = next->biotail;
    req->data_len += blk_rq_bytes(next);
    // The elevator still knows next and has to let go of it. Multi-range discards are left out of
    // this call.
    if (!blk_discard_mergable(req))
        elv_merge_requests(q, req, next);
    blk_account_io_merge_request(next);
    // The bios now belong to req, and leaving the pointer would give them two owners.
    next->bio = nullptr;
    return next;
}

// After a bio has joined at the end, rq may have closed the gap to its successor. A returned
// request has been absorbed and is the caller's to free.
request* attempt_back_merge(request_queue* q, request* rq)
{
    request* next = elv_latter_request(q, rq);
    return next ? attempt_merge(q, rq, next) : nullptr;
}

// Here the predecessor survives and rq is the one absorbed and returned, so the caller must not go
// on using rq after a success.
request* attempt_front_merge(request_queue* q, request* rq)
{
    request* prev = elv_former_request(q, rq);
    return prev ? attempt_merge(q, prev, rq) : nullptr;
}

// Maps one segment (a bio's multi-page segment) into entries that stay
// within a page offset, the boundary window and the largest segment.
int blk_bvec_map_sg(const queue_limits* lim, const bvec* bv, scatterlist* sglist, scatterlist** sg);

scatterlist* blk_next_sg(scatterlist** sg, scatterlist* sglist)
{
    if (!*sg)
        return sglist;
    // A table reused for a shorter mapping keeps the old end mark.
    sg_unmark_end(*sg);
    return sg_next(*sg);
}

// Entries are not cut at page ends: 16384 bytes with a largest segment of 8192 and no boundary in
// the way give two entries of 8192.
int blk_bvec_map_sg(const queue_limits* lim, const bvec* bv, scatterlist* sglist, scatterlist** sg)
{
    unsigned nbytes = bv->bv_len;
    unsigned nsegs = 0, total = 0;
    while (nbytes > 0) {
        unsigned offset = bv->bv_offset + total;
        unsigned len = min(get_max_segment_size(lim, bv->bv_page, offset), nbytes);
        // The offset can lie beyond the first page: 5000 becomes page 1 and offset 904. This
        // relies on the pages of a segment being consecutive.
        page* pg = bv->bv_page + (offset >> PAGE_SHIFT);
        offset &= PAGE_SIZE - 1;
        *sg = blk_next_sg(sg, sglist);
        sg_set_page(*sg, pg, len, offset);
        total += len;
        nbytes -= len;
        nsegs++;
    }
    return int(nsegs);
}

}  // namespace

bool rq_mergeable(const request* rq)
{
    if (blk_rq_is_passthrough(rq))
        return false;
    switch (req_op(rq)) {
    case REQ_OP_FLUSH:
    case REQ_OP_WRITE_ZEROES:
    case REQ_OP_ZONE_APPEND:
        return false;
    default:
        break;
    }
    if (rq->cmd_flags & OPF_NOMERGE_FLAGS)
        return false;
    if (rq->rq_flags & RQF_NOMERGE_FLAGS)
        return false;
    return true;
}

// True only when the device takes several ranges in one command. Otherwise discards follow the
// ordinary rules and merge only when contiguous.
bool blk_discard_mergable(const request* rq)
{
    return req_op(rq) == REQ_OP_DISCARD && rq->queue->limits.max_discard_segments > 1;
}

// Shared by bio merging and blk_rq_append_bio. It does not link the bio, but on success the
// segment count already includes it, so the caller has to complete the merge.
int ll_back_merge_fn(request* req, bio* b, unsigned int nr_segs)
{
    if (req_gap_back_merge(req, b))
        return 0;
    if (blk_rq_sectors(req) + bio_sectors(b) > blk_rq_get_max_sectors(req, blk_rq_pos(req))) {
        req_set_nomerge(req->queue, req);
        return 0;
    }
    return ll_new_hw_segment(req, b, nr_segs);
}

// Copies the request's fail-fast bits into each of its bios, after which bios of another policy
// may join. A second call does nothing; repeating the copy would spread the head's policy over
// bios that differ.
void blk_rq_set_mixed_merge(request* rq)
{
    if (rq->rq_flags & RQF_MIXED_MERGE)
        return;
    const blk_opf_t ff = rq->cmd_flags & OPF_FAILFAST_MASK;
    // Each bio keeps the fail-fast policy it had in the request.
    for (bio* b = rq->bio; b; b = b->next) {
        WARN_ON_ONCE((b->opf & OPF_FAILFAST_MASK) && (b->opf & OPF_FAILFAST_MASK) != ff);
        b->opf |= ff;
    }
    rq->rq_flags |= RQF_MIXED_MERGE;
}

bool blk_rq_merge_ok(request* rq, bio* b)
{
    if (!rq_mergeable(rq) || (b->opf & OPF_NOMERGE_FLAGS))
        return false;
    if (req_op(rq) != bio_op(b))
        return false;
    return rq->ioprio == b->ioprio;
}

// For a request at sector 100 with 8 sectors, a bio at 108 goes to the back, and one at 92 with 8
// sectors goes to the front. Multi-range discards are sorted out first, as their position does not
// matter.
elv_merge_kind blk_try_merge(request* rq, bio* b)
{
    if (blk_discard_mergable(rq))
        return ELEVATOR_DISCARD_MERGE;
    if (blk_rq_pos(rq) + blk_rq_sectors(rq) == b->iter.sector)
        return ELEVATOR_BACK_MERGE;
    if (bio_end_sector(b) == blk_rq_pos(rq))
        return ELEVATOR_FRONT_MERGE;
    return ELEVATOR_NO_MERGE;
}

// Tries the bio against the task's own list of requests not yet sent out, which needs no lock
// here. Only the first request of this queue is tried, whatever the result.
bool blk_attempt_plug_merge(request_queue* q, bio* b, unsigned int nr_segs)
{
    blk_plug* plug = current->plug;
    if (!plug || !plug->mq_list)
        return false;
    for (request* rq = plug->mq_list; rq; rq = rq->rq_next) {
        if (rq->queue == q)
            return blk_attempt_bio_merge(q, rq, b, nr_segs, false) == BIO_MERGE_OK;
        // The plugged requests are all of one queue, so a head from another queue rules out the
        // rest.
        if (!plug->multiple_queues)
            break;
    }
    return false;
}

bool blk_bio_list_merge(request_queue* q, list_head* list, bio* b, unsigned int nr_segs)
{
    // Looks at no more than eight requests, starting from the tail of the list, to bound the time
    // spent under the caller's lock.
    int checked = 8;
    request* rq;
    list_for_each_entry_reverse(rq, list, queuelist) {
        if (!checked--)
            break;
        switch (blk_attempt_bio_merge(q, rq, b, nr_segs, true)) {
        case BIO_MERGE_NONE:
            continue;
        case BIO_MERGE_OK:
            return true;
        case BIO_MERGE_FAILED:
            return false;
        }
    }
    return false;
}

// Joins the bio to the request the elevator finds, then tries to close the gap to the neighbouring
// request. *merged_request is written only after a back or front merge, so the caller has to set
// it to null beforehand and free whatever it holds afterwards.
bool blk_mq_sched_try_merge(request_queue* q, bio* b, unsigned int nr_segs, request** merged_request)
{
    request* rq;
    switch (elv_merge(q, &rq, b)) {
    case ELEVATOR_BACK_MERGE:
        if (!blk_mq_sched_allow_merge(q, rq, b))
            return false;
        if (bio_attempt_back_merge(rq, b, nr_segs) != BIO_MERGE_OK)
            return false;
        *merged_request = attempt_back_merge(q, rq);
        // When two requests were joined, attempt_merge has dealt with the elevator itself; only a
        // request that merely grew is reported here.
        if (!*merged_request)
            elv_merged_request(q, rq, ELEVATOR_BACK_MERGE);
        return true;
    case ELEVATOR_FRONT_MERGE:
        if (!blk_mq_sched_allow_merge(q, rq, b))
            return false;
        if (bio_attempt_front_merge(rq, b, nr_segs) != BIO_MERGE_OK)
            return false;
        *merged_request = attempt_front_merge(q, rq);
        if (!*merged_request)
            elv_merged_request(q, rq, ELEVATOR_FRONT_MERGE);
        return true;
    case ELEVATOR_DISCARD_MERGE:
        return bio_attempt_discard_merge(q, rq, b) == BIO_MERGE_OK;
    default:
        return false;
    }
}

bool blk_attempt_req_merge(request_queue* q, request* rq, request* next)
{
    return attempt_merge(q, rq, next) != nullptr;
}

// Counts the segments afresh from the bios. Touching segments of neighbouring bios are counted
// apart, although __blk_rq_map_sg may join them, so the result can be higher than the number of
// entries used.
unsigned int blk_recalc_rq_segments(request* rq)
{
    if (!rq->bio)
        return 0;
    switch (bio_op(rq->bio)) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
        // Each bio is a range of its own on a device that takes several; otherwise all bios form
        // one contiguous range.
        if (rq->queue->limits.max_discard_segments > 1) {
            unsigned int n = 0;
            for (bio* b = rq->bio; b; b = b->next)
                ++n;
            return n;
        }
        return 1;
    case REQ_OP_WRITE_ZEROES:
        return 0;
    default:
        break;
    }
    const queue_limits* lim = &rq->queue->limits;
    unsigned int nr_phys_segs = 0, bytes = 0;
    // Limits of ~0u switch off the count and byte caps, so that only boundaries and the segment
    // size cut pieces.
    for (bio* b = rq->bio; b; b = b->next)
        for_each_seg(b, [&](const bvec& bv) { bvec_split_segs(lim, &bv, &nr_phys_segs, &bytes, ~0u, ~0u); });
    return nr_phys_segs;
}

// Fills the table and returns the number of entries used. *last_sg must be null to start at
// sglist; otherwise entries are added behind it. It is left at the last entry, which gets the end
// mark. The table needs room for the request's segment count.
int __blk_rq_map_sg(request_queue* q, request* rq, scatterlist* sglist, scatterlist** last_sg)
{
    const queue_limits* lim = &q->limits;
    int nsegs = 0;
    // A special payload replaces the data of the bios and takes exactly one entry.
    if (rq->rq_flags & RQF_SPECIAL_PAYLOAD) {
        *last_sg = blk_next_sg(last_sg, sglist);
        sg_set_page(*last_sg, rq->special_vec.bv_page, rq->special_vec.bv_len, rq->special_vec.bv_offset);
        nsegs = 1;
    } else if (rq->bio) {
        bvec bvprv{};
        bool have_prv = false;
        for (bio* b = rq->bio; b; b = b->next) {
            bool first = true;
            for_each_seg(b, [&](const bvec& bv) {
                // Only the first segment of a following bio can join the
                // entry before it: within a bio adjacent pages were joined
                // when they were added.
                if (first && have_prv && *last_sg && (*last_sg)->length + bv.bv_len <= lim->max_segment_size &&
                    biovec_phys_mergeable(lim, &bvprv, &bv)) {
                    (*last_sg)->length += bv.bv_len;
                } else if (bv.bv_offset + bv.bv_len <= PAGE_SIZE) {
                    *last_sg = blk_next_sg(last_sg, sglist);
                    sg_set_page(*last_sg, bv.bv_page, bv.bv_len, bv.bv_offset);
                    nsegs++;
                } else {
                    nsegs += blk_bvec_map_sg(lim, &bv, sglist, last_sg);
                }
                first = false;
                have_prv = true;
                bvprv = bv;
            });
        }
    }
    if (*last_sg)
        sg_mark_end(*last_sg);
    unsigned int expected = (rq->rq_flags & RQF_SPECIAL_PAYLOAD) ? 1 : rq->nr_phys_segments;
    // Joining can make the number smaller than the segment count, but a larger one would overrun a
    // table sized by that count.
    WARN_ON(unsigned(nsegs) > expected);
    return nsegs;
}

// ---- Merging a bio into a waiting request ----

bool blk_mq_sched_bio_merge(request_queue* q, bio* b, unsigned int nr_segs)
{
    elevator_queue* e = queue_elevator(q);
    // An elevator with its own lookup takes over completely; the per-CPU list below is then not
    // searched.
    if (e && e->type->ops.bio_merge)
        return e->type->ops.bio_merge(q, b, nr_segs);
    blk_mq_ctx* ctx = blk_mq_get_ctx(q);
    blk_mq_hw_ctx* hctx = blk_mq_map_queue(q, b->opf, ctx);
    unsigned int type = hctx->type;
    // The list is looked at without the lock to skip the common empty case. A request added just
    // then costs only a missed merge, as the search itself runs under the lock.
    if (!(hctx->flags & BLK_MQ_F_SHOULD_MERGE) || list_empty(&ctx->rq_lists[type]))
        return false;
    spin_guard guard(&ctx->lock);
    // Merged requests never leave their list here, so nothing is freed.
    return blk_bio_list_merge(q, &ctx->rq_lists[type], b, nr_segs);
}

// Tries the places where a bio can join a waiting request, starting with the task's plug, which
// needs no lock. True means that the bio has become part of a request and must not be submitted
// again.
bool blk_mq_attempt_bio_merge(request_queue* q, bio* b, unsigned int nr_segs)
{
    if (test_bit(QF_NOMERGES, &q->queue_flags) || (b->opf & OPF_NOMERGE_FLAGS))
        return false;
    if (blk_attempt_plug_merge(q, b, nr_segs))
        return true;
    return blk_mq_sched_bio_merge(q, b, nr_segs);
}

// ---- Request time-outs ----

namespace {

// Timers are rounded up by this mask + 1 so that many requests share one
// expiry: the next power of two of the tick rate, minus one.
constexpr unsigned long blk_timeout_mask = (1ul << (32 - __builtin_clz(HZ - 1))) - 1;
constexpr unsigned long BLK_MAX_TIMEOUT = 5 * HZ;

// Limits how far ahead the queue timer is set, not the request's deadline. With HZ at 1000 the
// mask is 1023, so a 30-second timeout gives 31024 ticks, cut to 6024.
unsigned long blk_rq_timeout(unsigned long timeout)
{
    unsigned long maxt = jiffies + BLK_MAX_TIMEOUT + blk_timeout_mask + 1;
    return time_after(timeout, maxt) ? maxt : timeout;
}

}  // namespace

// Starts the clock of one request on the timer that all requests of the queue share. A timeout of
// 0 is replaced by the queue's default and stays in the request.
void blk_add_timer(request* req)
{
    request_queue* q = req->queue;
    if (!req->timeout)
        req->timeout = q->rq_timeout;
    req->rq_flags &= ~RQF_TIMED_OUT;
    unsigned long expiry = jiffies + req->timeout;
    // The exact deadline is stored before the timer is touched, so that a timer firing at once
    // finds it in place. WRITE_ONCE keeps the store whole for a reader on another CPU.
    WRITE_ONCE(req->deadline, expiry);
    // Only re-arm when the new expiry is well before the pending one: a
    // difference below half a second is not worth a timer change.
    expiry = blk_rq_timeout(expiry + blk_timeout_mask + 1);
    if (!timer_pending(&q->timeout) || time_before(expiry, q->timeout.expires)) {
        // With HZ at 1000, a timer pending at 6024 and a new expiry of 5800 differ by 224, which
        // is under 500, so the timer stays. When no timer is pending the difference means nothing
        // and is not used.
        unsigned long diff = q->timeout.expires - expiry;
        if (!timer_pending(&q->timeout) || diff >= HZ / 2)
            mod_timer(&q->timeout, expiry);
    }
}

// Completes nothing itself: it makes the request due now and leaves the rest to the queue's
// time-out work, which runs on kblockd.
void blk_abort_request(request* req)
{
    WRITE_ONCE(req->deadline, jiffies);
    kblockd_schedule_work(&req->queue->timeout_work);
}

// ---- Requests built by their callers ----

int blk_rq_append_bio(request* rq, bio* b)
{
    unsigned int nr_segs = 0;
    for_each_seg(b, [&](const bvec&) { ++nr_segs; });
    // The first bio defines the request: length, segment count and priority are taken from it, and
    // no limit is checked.
    if (!rq->bio) {
        rq->bio = rq->biotail = b;
        b->next = nullptr;
        rq->nr_phys_segments = u16(nr_segs);
        rq->data_len = b->iter.size;
        rq->ioprio = b->ioprio;
        return 0;
    }
    // Later bios have to fit the limits like a back merge, which also adds their segments to the
    // count. On -EINVAL the bio is not linked, and the caller still has to free it.
    if (!ll_back_merge_fn(rq, b, nr_segs))
        return -EINVAL;
    rq->biotail->next = b;
    rq->biotail = b;
    b->next = nullptr;
    rq->data_len += b->iter.size;
    return 0;
}

// What loadable modules may bind to here (the declarations are this
// subsystem's own).
EXPORT_SYMBOL(blk_mq_sched_bio_merge);
EXPORT_SYMBOL(bio_split_to_limits);

}  // namespace orvek
