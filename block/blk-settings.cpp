// Queue limits: the defaults, the setters drivers describe their device
// with, the alignment queries and the stacking of a lower device's limits
// into an upper one's.
#include <orvek/backing-dev.h>
#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/kernel.h>
#include <orvek/math.h>
#include <orvek/mm.h>
#include <orvek/printk.h>

#include "blk-rq-qos.h"
#include "blk.h"

namespace orvek {

namespace {

// Keeps a queue's I/O limits consistent while drivers set them and while devices are stacked. Many
// setters write straight into the queue's limits; those for block and transfer sizes also adjust
// related fields, so that io_min is at least the physical block, the physical block at least the
// logical one, and the sector limits whole logical blocks. Sizes and alignments are in bytes,
// sector counts in 512-byte units, hence the shifts by 9. Stacking folds one lower device at a
// time into the upper limits, then refreshes the read-ahead values derived from them.
unsigned round_down_to(unsigned v, unsigned m) { return m ? v - v % m : v; }

// Alignment offset of the limits at a sector.
unsigned queue_limit_alignment_offset(const queue_limits* lim, u64 sector)
{
    // The result is the distance in bytes from the sector to the next aligned position. With a
    // granularity of 4096, no alignment offset and sector 63, the remainder is 7 sectors or 3584
    // bytes, and (4096 + 0 - 3584) % 4096 gives 512. Adding the granularity first keeps the
    // unsigned subtraction from wrapping, and the last modulo turns a full granularity into 0.
    unsigned granularity = max(lim->physical_block_size, lim->io_min);
    unsigned alignment = unsigned(sector % (granularity >> 9)) << 9;
    return (granularity + lim->alignment_offset - alignment) % granularity;
}

unsigned queue_limit_discard_alignment(const queue_limits* lim, u64 sector)
{
    if (!lim->max_discard_sectors)
        return 0;
    // The sum is done in sectors and turned into bytes at the end. A granularity of 65536 bytes is
    // 128 sectors, so sector 100 with no discard alignment gives 28 sectors, or 14336 bytes. A
    // granularity under 512 bytes becomes 0 here and must return before the modulo.
    unsigned granularity = lim->discard_granularity >> 9;
    if (!granularity)
        return 0;
    unsigned offset = unsigned(sector % granularity);
    return ((granularity + (lim->discard_alignment >> 9) - offset) % granularity) << 9;
}

}  // namespace

void blk_set_default_limits(queue_limits* lim)
{
    *lim = {};
    lim->max_segments = BLK_MAX_SEGMENTS;
    lim->max_discard_segments = 1;
    lim->max_integrity_segments = 0;
    lim->seg_boundary_mask = 0xffffffffu;
    lim->virt_boundary_mask = 0;
    lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
    lim->max_sectors = lim->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
    // Zero means unset for these two: blk_queue_max_hw_sectors ignores a zero device limit and
    // uses the default cap when there is no user limit.
    lim->max_user_sectors = lim->max_dev_sectors = 0;
    lim->chunk_sectors = 0;
    lim->max_write_zeroes_sectors = 0;
    lim->max_zone_append_sectors = 0;
    lim->max_discard_sectors = 0;
    lim->max_hw_discard_sectors = 0;
    lim->max_secure_erase_sectors = 0;
    lim->discard_granularity = 0;
    lim->discard_alignment = 0;
    lim->discard_misaligned = 0;
    lim->logical_block_size = lim->physical_block_size = lim->io_min = 512;
    lim->bounce = 0;
    lim->alignment_offset = 0;
    lim->io_opt = 0;
    lim->misaligned = 0;
    lim->zoned = 0;
    lim->zone_write_granularity = 0;
    // A mask, not a size: buffers start on a 512-byte boundary.
    lim->dma_alignment = 511;
}

// Starts an upper device as permissive as possible, so that the minimums taken in blk_stack_limits
// yield the lower devices' values. The write-zeroes and zone-append limits need this most, as they
// are combined with a plain min, where a starting 0 would stick. The discard sector limits can
// stay 0, because min_not_zero takes 0 as unset.
void blk_set_stacking_limits(queue_limits* lim)
{
    blk_set_default_limits(lim);
    lim->max_segments = 0xffff;
    lim->max_discard_segments = 0xffff;
    lim->max_hw_sectors = 0xffffffffu;
    lim->max_segment_size = 0xffffffffu;
    lim->max_sectors = 0xffffffffu;
    lim->max_dev_sectors = 0xffffffffu;
    lim->max_write_zeroes_sectors = 0xffffffffu;
    lim->max_zone_append_sectors = 0xffffffffu;
}

void blk_queue_bounce_limit(request_queue* q, int bounce) { q->limits.bounce = bounce; }

void blk_queue_max_hw_sectors(request_queue* q, unsigned int max_hw_sectors)
{
    queue_limits* limits = &q->limits;
    unsigned lbs_sectors = limits->logical_block_size >> 9;
    // The product is widened to 64 bits so that a limit such as 0xffffffff cannot wrap and look
    // smaller than a page. The floor is one page, which is 8 sectors when pages are 4096 bytes.
    if ((u64(max_hw_sectors) << 9) < PAGE_SIZE) {
        max_hw_sectors = 1u << (PAGE_SHIFT - 9);
        pr_info("%s: set to minimum %d\n", "blk_queue_max_hw_sectors", int(max_hw_sectors));
    }
    max_hw_sectors = round_down_to(max_hw_sectors, lbs_sectors);
    limits->max_hw_sectors = max_hw_sectors;
    // The working limit is the hardware limit narrowed by the device limit, then by the user's
    // limit if there is one, or else by the default cap. max_hw_sectors itself keeps the wider
    // value.
    unsigned max_sectors = min_not_zero(max_hw_sectors, limits->max_dev_sectors);
    if (limits->max_user_sectors)
        max_sectors = min(max_sectors, limits->max_user_sectors);
    else
        max_sectors = min(max_sectors, BLK_DEF_MAX_SECTORS_CAP);
    // Rounded a second time because the device, user or default cap may not be a whole number of
    // logical blocks. With 4096-byte blocks, 255 sectors become 248.
    max_sectors = round_down_to(max_sectors, lbs_sectors);
    limits->max_sectors = max_sectors;
    if (q->disk && q->disk->bdi)
        q->disk->bdi->io_pages = max_sectors >> (PAGE_SHIFT - 9);
}

void blk_queue_chunk_sectors(request_queue* q, unsigned int chunk_sectors) { q->limits.chunk_sectors = chunk_sectors; }

void blk_queue_max_discard_sectors(request_queue* q, unsigned int max_discard_sectors)
{
    // The hardware limit and the limit in use are set together, so a lower value set earlier for
    // the latter is lost.
    q->limits.max_hw_discard_sectors = max_discard_sectors;
    q->limits.max_discard_sectors = max_discard_sectors;
}

void blk_queue_max_secure_erase_sectors(request_queue* q, unsigned int max_sectors)
{
    q->limits.max_secure_erase_sectors = max_sectors;
}

void blk_queue_max_write_zeroes_sectors(request_queue* q, unsigned int max_write_zeroes_sectors)
{
    q->limits.max_write_zeroes_sectors = max_write_zeroes_sectors;
}

void blk_queue_max_zone_append_sectors(request_queue*, unsigned int)
{
    // No device of this system is zoned.
    WARN_ON(true);
}

void blk_queue_max_discard_segments(request_queue* q, unsigned short max_segments)
{
    q->limits.max_discard_segments = max_segments;
}

void blk_queue_max_segments(request_queue* q, unsigned short max_segments)
{
    if (!max_segments) {
        max_segments = 1;
        pr_info("%s: set to minimum %d\n", "blk_queue_max_segments", int(max_segments));
    }
    q->limits.max_segments = max_segments;
}

void blk_queue_segment_boundary(request_queue* q, unsigned long mask)
{
    // The mask is a boundary size minus one, so the smallest one accepted keeps a whole aligned
    // page within a single segment.
    if (mask < PAGE_SIZE - 1) {
        mask = PAGE_SIZE - 1;
        pr_info("%s: set to minimum %lx\n", "blk_queue_segment_boundary", mask);
    }
    q->limits.seg_boundary_mask = mask;
}

void blk_queue_max_segment_size(request_queue* q, unsigned int max_size)
{
    // At least a page, so that a full page never has to be split between segments because of its
    // length.
    if (max_size < PAGE_SIZE) {
        max_size = PAGE_SIZE;
        pr_info("%s: set to minimum %d\n", "blk_queue_max_segment_size", int(max_size));
    }
    // A virtual boundary already lets segments be as long as they come.
    WARN_ON_ONCE(q->limits.virt_boundary_mask);
    q->limits.max_segment_size = max_size;
}

void blk_queue_virt_boundary(request_queue* q, unsigned long mask)
{
    q->limits.virt_boundary_mask = mask;
    // A non-zero mask lifts the segment size limit, so a size set earlier is dropped. Passing 0
    // later clears the mask but does not bring the old size back.
    if (mask)
        q->limits.max_segment_size = 0xffffffffu;
}

void blk_queue_logical_block_size(request_queue* q, unsigned int size)
{
    queue_limits* limits = &q->limits;
    limits->logical_block_size = size;
    // Raising the logical block pushes up the physical block and then io_min, in that order, as
    // each is compared with the one before it. Smaller sizes leave both alone.
    if (limits->physical_block_size < size)
        limits->physical_block_size = size;
    if (limits->io_min < limits->physical_block_size)
        limits->io_min = limits->physical_block_size;
    // Limits set under a smaller block size may no longer be whole blocks: 255 sectors become 248
    // when the size goes to 4096. This lets drivers set the block size after the transfer limit.
    limits->max_hw_sectors = round_down_to(limits->max_hw_sectors, size >> 9);
    limits->max_sectors = round_down_to(limits->max_sectors, size >> 9);
}

void blk_queue_physical_block_size(request_queue* q, unsigned int size)
{
    // A physical block smaller than the logical one is raised to it, so the logical size should be
    // set first if both are to be kept as given.
    q->limits.physical_block_size = max(size, q->limits.logical_block_size);
    if (q->limits.io_min < q->limits.physical_block_size)
        q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_zone_write_granularity(request_queue*, unsigned int)
{
    // No device of this system is zoned.
    WARN_ON_ONCE(true);
}

void blk_queue_alignment_offset(request_queue* q, unsigned int offset)
{
    // The mask keeps only the offset within a physical block and relies on that size being a power
    // of two. An offset of 3584 stays 3584 with 4096-byte blocks but becomes 0 with 512-byte ones,
    // so set the physical size first.
    q->limits.alignment_offset = offset & (q->limits.physical_block_size - 1);
    // An explicit offset replaces what stacking found out, so bdev_alignment_offset reports it
    // again instead of -1.
    q->limits.misaligned = 0;
}

void blk_limits_io_min(queue_limits* limits, unsigned int min)
{
    limits->io_min = max(max(min, limits->logical_block_size), limits->physical_block_size);
}

void blk_queue_io_min(request_queue* q, unsigned int min) { blk_limits_io_min(&q->limits, min); }

void blk_limits_io_opt(queue_limits* limits, unsigned int opt) { limits->io_opt = opt; }

void blk_queue_io_opt(request_queue* q, unsigned int opt)
{
    blk_limits_io_opt(&q->limits, opt);
    // Read-ahead covers two optimal I/Os but never fewer than 32 pages. With 4096-byte pages, 1
    // MiB gives 512 pages, while 64 KiB gives exactly 32. The 64-bit product keeps doubling a
    // large size from wrapping.
    if (q->disk && q->disk->bdi)
        q->disk->bdi->ra_pages = max(unsigned(u64(opt) * 2 / PAGE_SIZE), 32u);
}

void blk_queue_dma_alignment(request_queue* q, int mask) { q->limits.dma_alignment = unsigned(mask); }

void blk_queue_update_dma_alignment(request_queue* q, int mask)
{
    BUG_ON(mask > int(PAGE_SIZE));
    // Only ever tightens the mask, so several layers can each state their need in any order;
    // blk_queue_dma_alignment replaces it outright. For masks of the form 2^n - 1 the larger one
    // satisfies both.
    if (unsigned(mask) > q->limits.dma_alignment)
        q->limits.dma_alignment = unsigned(mask);
}

void blk_queue_update_dma_pad(request_queue* q, unsigned int mask)
{
    if (mask > q->dma_pad_mask)
        q->dma_pad_mask = mask;
}

void blk_queue_rq_timeout(request_queue* q, unsigned int timeout) { q->rq_timeout = timeout; }

void blk_queue_required_elevator_features(request_queue* q, unsigned int features)
{
    q->required_elevator_features = features;
}

void blk_set_queue_depth(request_queue* q, unsigned int depth)
{
    // Stored before the chain is told, so a policy hook that reads the queue's depth sees the new
    // value.
    q->queue_depth = depth;
    rq_qos_queue_depth_changed(q);
}

void blk_queue_write_cache(request_queue* q, bool wc, bool fua)
{
    if (wc) {
        blk_queue_flag_set(QF_HW_WC, q);
        blk_queue_flag_set(QF_WC, q);
    } else {
        blk_queue_flag_clear(QF_HW_WC, q);
        blk_queue_flag_clear(QF_WC, q);
    }
    // FUA is independent of the write cache setting. Both arguments are applied in full on each
    // call, so a caller changing one must pass the current value of the other.
    if (fua)
        blk_queue_flag_set(QF_FUA, q);
    else
        blk_queue_flag_clear(QF_FUA, q);
}

bool blk_queue_can_use_dma_map_merging(request_queue*, device*)
{
    // Without an IOMMU the DMA layer reports no merge boundary.
    return false;
}

void disk_set_zoned(gendisk* disk, int model)
{
    queue_limits* lim = &disk->queue->limits;
    // Zoned devices are not supported: a host-aware device is used as an
    // ordinary one, a host-managed one is refused its zone features.
    switch (model) {
    case BLK_ZONED_NONE:
    case BLK_ZONED_HA:
        lim->zoned = BLK_ZONED_NONE;
        break;
    case BLK_ZONED_HM:
        WARN_ON_ONCE(true);
        lim->zoned = BLK_ZONED_HM;
        blk_queue_zone_write_granularity(disk->queue, lim->logical_block_size);
        break;
    // An unknown model is reported once and handled as an ordinary disk.
    default:
        WARN_ON_ONCE(true);
        lim->zoned = BLK_ZONED_NONE;
        break;
    }
}

void disk_update_readahead(gendisk* disk)
{
    request_queue* q = disk->queue;
    if (!disk->bdi)
        return;
    // Recomputed from the limits as they stand, using the same formula as blk_queue_io_opt, so
    // values set directly on the backing device are overwritten.
    disk->bdi->ra_pages = max(unsigned(u64(q->limits.io_opt) * 2 / PAGE_SIZE), 32u);
    disk->bdi->io_pages = q->limits.max_sectors >> (PAGE_SHIFT - 9);
}

int bdev_alignment_offset(block_device* bdev)
{
    request_queue* q = bdev_get_queue(bdev);
    // Checked first because no single offset describes a misaligned stack; callers must expect -1.
    if (q->limits.misaligned)
        return -1;
    // A partition's offset depends on where it starts, so it is worked out at its first sector,
    // while the whole disk uses the stored value.
    if (bdev_is_partition(bdev))
        return int(queue_limit_alignment_offset(&q->limits, bdev->bd_start_sect));
    return int(q->limits.alignment_offset);
}

int bdev_discard_alignment(block_device* bdev)
{
    request_queue* q = bdev_get_queue(bdev);
    if (bdev_is_partition(bdev))
        return int(queue_limit_discard_alignment(&q->limits, bdev->bd_start_sect));
    return int(q->limits.discard_alignment);
}

// Folds the limits b of a lower device, whose data begins at sector start, into the upper limits
// t. Call it once for each lower device, as t accumulates. It returns -1 when this step found a
// misalignment, but every limit is still merged, so the result is usable either way. The
// misaligned flag stays set once any step has set it.
int blk_stack_limits(queue_limits* t, queue_limits* b, u64 start)
{
    int ret = 0;
    // min_not_zero takes 0 as no limit and keeps the other side's value. The plain min used for
    // write-zeroes and zone-append lets a 0 from any lower device switch the feature off for the
    // stack.
    t->max_sectors = min_not_zero(t->max_sectors, b->max_sectors);
    t->max_hw_sectors = min_not_zero(t->max_hw_sectors, b->max_hw_sectors);
    t->max_dev_sectors = min_not_zero(t->max_dev_sectors, b->max_dev_sectors);
    t->max_write_zeroes_sectors = min(t->max_write_zeroes_sectors, b->max_write_zeroes_sectors);
    t->max_zone_append_sectors = min(t->max_zone_append_sectors, b->max_zone_append_sectors);
    t->bounce = max(t->bounce, b->bounce);
    t->seg_boundary_mask = min_not_zero(t->seg_boundary_mask, b->seg_boundary_mask);
    t->virt_boundary_mask = min_not_zero(t->virt_boundary_mask, b->virt_boundary_mask);
    t->max_segments = min_not_zero(t->max_segments, b->max_segments);
    t->max_discard_segments = min_not_zero(t->max_discard_segments, b->max_discard_segments);
    t->max_integrity_segments = min_not_zero(t->max_integrity_segments, b->max_integrity_segments);
    t->max_segment_size = min_not_zero(t->max_segment_size, b->max_segment_size);
    t->misaligned |= b->misaligned;

    unsigned alignment = queue_limit_alignment_offset(b, start);
    // Both sides' preferred I/O sizes plus their offsets must divide each
    // other, or the top cannot be aligned for both.
    if (t->alignment_offset != alignment) {
        // Take 4096-byte blocks on both sides, no offset on top and a lower start at sector 63:
        // alignment is 512, so top is 4096 and bottom 4608. 4608 % 4096 leaves 512, and the stack
        // is misaligned. With 512-byte blocks on top, 4608 % 512 is 0 and it passes.
        unsigned top = max(t->physical_block_size, t->io_min) + t->alignment_offset;
        unsigned bottom = max(b->physical_block_size, b->io_min) + alignment;
        if (max(top, bottom) % min(top, bottom)) {
            t->misaligned = 1;
            ret = -1;
        }
    }

    t->logical_block_size = max(t->logical_block_size, b->logical_block_size);
    t->physical_block_size = max(t->physical_block_size, b->physical_block_size);
    t->io_min = max(t->io_min, b->io_min);
    // The least common multiple is a whole number of optimal I/Os for both sides: 64 KiB and 96
    // KiB give 192 KiB. If one side is 0, the other is taken.
    t->io_opt = unsigned(lcm_not_zero(t->io_opt, b->io_opt));
    t->dma_alignment = max(t->dma_alignment, b->dma_alignment);
    // Chunk boundaries of both sides must be respected, so the greatest common divisor is used:
    // 256 and 384 sectors give 128. A top without chunks takes the lower value, as gcd(0, n) is n.
    if (b->chunk_sectors)
        t->chunk_sectors = unsigned(gcd(t->chunk_sectors, b->chunk_sectors));

    // The checks from here on run on the merged values and in this order, because each later one
    // relies on the physical block size settled here. A value that does not fit is replaced by a
    // usable one and the stack marked misaligned.
    if (t->physical_block_size & (t->logical_block_size - 1)) {
        t->physical_block_size = t->logical_block_size;
        t->misaligned = 1;
        ret = -1;
    }
    if (t->io_min & (t->physical_block_size - 1)) {
        t->io_min = t->physical_block_size;
        t->misaligned = 1;
        ret = -1;
    }
    // A zero io_opt passes, so only a real hint that is not a multiple of the physical block is
    // dropped.
    if (t->io_opt & (t->physical_block_size - 1)) {
        t->io_opt = 0;
        t->misaligned = 1;
        ret = -1;
    }
    if ((t->chunk_sectors << 9) & (t->physical_block_size - 1)) {
        t->chunk_sectors = 0;
        t->misaligned = 1;
        ret = -1;
    }

    t->raid_partial_stripes_expensive = max(t->raid_partial_stripes_expensive, b->raid_partial_stripes_expensive);

    // Must follow the merging of block sizes, since the modulo uses the final ones. Offsets 0 and
    // 3584 with 4096-byte physical blocks give 3584: acceptable with 512-byte logical blocks,
    // misaligned with 4096-byte ones.
    t->alignment_offset = unsigned(lcm_not_zero(t->alignment_offset, alignment) % max(t->physical_block_size, t->io_min));
    if (t->alignment_offset & (t->logical_block_size - 1)) {
        t->misaligned = 1;
        ret = -1;
    }

    unsigned lbs_sectors = t->logical_block_size >> 9;
    // The merged logical block may be larger than either limit was rounded for: with 4096 bytes,
    // 1023 sectors become 1016. The floor of 8 sectors is 4096 bytes.
    t->max_sectors = max(round_down_to(t->max_sectors, lbs_sectors), 8u);
    t->max_hw_sectors = max(round_down_to(t->max_hw_sectors, lbs_sectors), 8u);
    t->max_dev_sectors = max(round_down_to(t->max_dev_sectors, lbs_sectors), 8u);

    // A lower device without a discard granularity leaves the upper discard limits untouched.
    if (b->discard_granularity) {
        alignment = queue_limit_discard_alignment(b, start);
        if (t->discard_granularity != 0 && t->discard_alignment != alignment) {
            unsigned top = t->discard_granularity + t->discard_alignment;
            unsigned bottom = b->discard_granularity + alignment;
            if ((max(top, bottom) % min(top, bottom)) != 0)
                t->discard_misaligned = 1;
        }
        t->max_discard_sectors = min_not_zero(t->max_discard_sectors, b->max_discard_sectors);
        t->max_hw_discard_sectors = min_not_zero(t->max_hw_discard_sectors, b->max_hw_discard_sectors);
        // The granularity is merged before the alignment because the next line divides by it; it
        // cannot be 0 there, as the lower one is not.
        t->discard_granularity = max(t->discard_granularity, b->discard_granularity);
        t->discard_alignment = unsigned(lcm_not_zero(t->discard_alignment, alignment) % t->discard_granularity);
    }
    t->max_secure_erase_sectors = min_not_zero(t->max_secure_erase_sectors, b->max_secure_erase_sectors);
    t->zone_write_granularity = max(t->zone_write_granularity, b->zone_write_granularity);
    t->zoned = max(t->zoned, b->zoned);
    // A stack that is not zoned must not keep the huge zone-append limit that
    // blk_set_stacking_limits starts from.
    if (!t->zoned) {
        t->zone_write_granularity = 0;
        t->max_zone_append_sectors = 0;
    }
    return ret;
}

void disk_stack_limits(gendisk* disk, block_device* bdev, u64 offset)
{
    request_queue* t = disk->queue;
    // The offset is in bytes and counts from the start of bdev, so the partition's own start
    // sector is added to place it on the underlying disk. A misalignment is only logged.
    if (blk_stack_limits(&t->limits, &bdev_get_queue(bdev)->limits, bdev->bd_start_sect + (offset >> 9)) < 0)
        pr_notice("%s: Warning: Device %pg is misaligned\n", disk->disk_name, bdev);
    // Stacking may have changed io_opt and max_sectors, from which the read-ahead values come.
    disk_update_readahead(disk);
}

}  // namespace orvek
