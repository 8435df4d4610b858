// Whole-range device operations: discard, write-zeroes with a fallback to
// writing the shared zero page, and secure erase, each built as a chain of
// bios that completes the last one only after all earlier ones.
#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/wait.h>

#include "blk.h"

namespace orvek {

namespace {

// The logical block size in sectors, minus one.
u64 bdev_sector_mask(block_device* bdev) { return (bdev_logical_block_size(bdev) >> 9) - 1; }

// The longest discard at a sector: up to the next granularity boundary when
// the sector is not on one, so that the following bios start aligned;
// else the largest multiple of the granularity within 32 bits of bytes.
u64 bio_discard_limit(block_device* bdev, u64 sector)
{
    unsigned discard_granularity = bdev_discard_granularity(bdev);
    u64 granularity = max(discard_granularity >> 9, 1u);
    sector += bdev->bd_start_sect;
    u64 offset = (sector + granularity - 1) / granularity * granularity - sector;
    if (offset)
        return offset;
    return (0xffffffffu - 0xffffffffu % discard_granularity) >> 9;
}

constinit ratelimit granularity_ratelimit = {.interval = DEFAULT_RATELIMIT_INTERVAL,
                                             .burst = DEFAULT_RATELIMIT_BURST};

// The next bio of a chain (see blk_next_bio). Without memory the chain
// stops: nothing more is submitted and *biop keeps naming the last bio.
bool chain_next(bio** b, block_device* bdev, unsigned nr_pages, blk_opf_t opf, gfp_t gfp)
{
    bio* n = blk_next_bio(*b, bdev, nr_pages, opf, gfp);
    if (!n)
        return false;
    *b = n;
    return true;
}

// Ends a chain the caller waits for: the last bio is submitted and waited
// for whenever one exists, so that a chain cut short by a failure still
// completes and frees its bios. The first error wins.
int chain_wait(bio* b, int ret)
{
    if (!b)
        return ret;
    int wait_ret = submit_bio_wait(b);
    bio_put(b);
    return ret ? ret : wait_ret;
}

int __blkdev_issue_write_zeroes(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp, bio** biop, unsigned flags)
{
    if (bdev_read_only(bdev))
        return -EPERM;
    u64 max_sectors = bdev_get_queue(bdev) ? bdev_write_zeroes_sectors(bdev) : 0;
    if (!max_sectors)
        return -EOPNOTSUPP;
    // A bio's size is 32 bits of bytes.
    max_sectors = min(max_sectors, u64(BIO_MAX_SECTORS) & ~bdev_sector_mask(bdev));
    bio* b = *biop;
    while (nr_sects) {
        if (!chain_next(&b, bdev, 0, REQ_OP_WRITE_ZEROES, gfp)) {
            *biop = b;
            return -ENOMEM;
        }
        b->iter.sector = sector;
        if (flags & BLKDEV_ZERO_NOUNMAP)
            b->opf |= OPF_NOUNMAP;
        u64 len = min(nr_sects, max_sectors);
        b->iter.size = u32(len << 9);
        sector += len;
        nr_sects -= len;
        cond_resched();
    }
    *biop = b;
    return 0;
}

unsigned sectors_to_bio_pages(u64 nr_sects)
{
    u64 pages = (nr_sects + (PAGE_SIZE >> 9) - 1) / (PAGE_SIZE >> 9);
    return unsigned(min(pages, u64(BIO_MAX_VECS)));
}

int __blkdev_issue_zero_pages(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp, bio** biop)
{
    if (bdev_read_only(bdev))
        return -EPERM;
    bio* b = *biop;
    while (nr_sects) {
        if (!chain_next(&b, bdev, sectors_to_bio_pages(nr_sects), REQ_OP_WRITE, gfp)) {
            *biop = b;
            return -ENOMEM;
        }
        b->iter.sector = sector;
        while (nr_sects) {
            unsigned sz = unsigned(min(u64(PAGE_SIZE), nr_sects << 9));
            unsigned added = bio_add_page(b, empty_zero_page, sz, 0);
            nr_sects -= added >> 9;
            sector += added >> 9;
            if (added < sz)
                break;
        }
        cond_resched();
    }
    *biop = b;
    return 0;
}

}  // namespace

int __blkdev_issue_discard(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp, bio** biop)
{
    if (bdev_read_only(bdev))
        return -EPERM;
    if (!bdev_max_discard_sectors(bdev))
        return -EOPNOTSUPP;
    if (WARN_ON_ONCE(!bdev_discard_granularity(bdev))) {
        if (__ratelimit(&granularity_ratelimit))
            pr_err("%pg: Error: discard_granularity is 0.\n", bdev);
        return -EOPNOTSUPP;
    }
    u64 bs_mask = bdev_sector_mask(bdev);
    if ((sector | nr_sects) & bs_mask)
        return -EINVAL;
    if (!nr_sects)
        return -EINVAL;
    bio* b = *biop;
    while (nr_sects) {
        u64 req_sects = min(nr_sects, bio_discard_limit(bdev, sector));
        if (!chain_next(&b, bdev, 0, REQ_OP_DISCARD, gfp)) {
            *biop = b;
            return -ENOMEM;
        }
        b->iter.sector = sector;
        b->iter.size = u32(req_sects << 9);
        sector += req_sects;
        nr_sects -= req_sects;
        cond_resched();
    }
    *biop = b;
    return 0;
}

int blkdev_issue_discard(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp)
{
    bio* b = nullptr;
    blk_plug plug;
    blk_start_plug(&plug);
    int ret = __blkdev_issue_discard(bdev, sector, nr_sects, gfp, &b);
    if (!ret && b) {
        ret = submit_bio_wait(b);
        // A device that refuses discards at run time is not an error.
        if (ret == -EOPNOTSUPP)
            ret = 0;
        bio_put(b);
    } else {
        ret = chain_wait(b, ret);
    }
    blk_finish_plug(&plug);
    return ret;
}

int __blkdev_issue_zeroout(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp, bio** biop, unsigned flags)
{
    if ((sector | nr_sects) & bdev_sector_mask(bdev))
        return -EINVAL;
    int ret = __blkdev_issue_write_zeroes(bdev, sector, nr_sects, gfp, biop, flags);
    if (ret != -EOPNOTSUPP || (flags & BLKDEV_ZERO_NOFALLBACK))
        return ret;
    return __blkdev_issue_zero_pages(bdev, sector, nr_sects, gfp, biop);
}

int blkdev_issue_zeroout(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp, unsigned flags)
{
    if ((sector | nr_sects) & bdev_sector_mask(bdev))
        return -EINVAL;
    bool try_write_zeroes = bdev_write_zeroes_sectors(bdev) != 0;
    for (;;) {
        bio* b = nullptr;
        int ret;
        blk_plug plug;
        blk_start_plug(&plug);
        if (try_write_zeroes)
            ret = __blkdev_issue_write_zeroes(bdev, sector, nr_sects, gfp, &b, flags);
        else if (!(flags & BLKDEV_ZERO_NOFALLBACK))
            ret = __blkdev_issue_zero_pages(bdev, sector, nr_sects, gfp, &b);
        else
            ret = -EOPNOTSUPP;
        ret = chain_wait(b, ret);
        blk_finish_plug(&plug);
        if (ret && try_write_zeroes) {
            if (!(flags & BLKDEV_ZERO_NOFALLBACK)) {
                try_write_zeroes = false;
                continue;
            }
            // The device refused the command and dropped its support.
            if (!bdev_write_zeroes_sectors(bdev))
                ret = -EOPNOTSUPP;
        }
        return ret;
    }
}

int blkdev_issue_secure_erase(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp)
{
    u64 bs_mask = bdev_sector_mask(bdev);
    u64 max_sectors = min(u64(bdev_max_secure_erase_sectors(bdev)), u64(BIO_MAX_SECTORS));
    max_sectors &= ~bs_mask;
    if (!max_sectors)
        return -EOPNOTSUPP;
    if ((sector | nr_sects) & bs_mask)
        return -EINVAL;
    if (bdev_read_only(bdev))
        return -EPERM;
    int ret = 0;
    bio* b = nullptr;
    blk_plug plug;
    blk_start_plug(&plug);
    while (nr_sects) {
        u64 len = min(nr_sects, max_sectors);
        if (!chain_next(&b, bdev, 0, REQ_OP_SECURE_ERASE, gfp)) {
            ret = chain_wait(b, -ENOMEM);
            break;
        }
        b->iter.sector = sector;
        b->iter.size = u32(len << 9);
        sector += len;
        nr_sects -= len;
        if (!nr_sects) {
            ret = submit_bio_wait(b);
            bio_put(b);
            break;
        }
        cond_resched();
    }
    blk_finish_plug(&plug);
    return ret;
}

}  // namespace orvek
