// Whole-range helpers on the RAM disk, checked by the bios the disk
// received: discard cut at the granularity, write-zeroes with and without
// the fallback to zero pages, secure erase, and the refusals.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/errno.h>
#include <orvek/mm.h>

#include "lib/fault_inject.h"
#include "ram_disk.h"
#include "test_disks.h"

namespace {

using namespace orvek;
using blockdev_model::ram_disk;

using piece = std::pair<unsigned long long, unsigned>;

std::vector<piece> recorded(const ram_disk& d, blk_opf_t op)
{
    std::vector<piece> out;
    for (const auto& r : d.bios())
        if ((r.opf & REQ_OP_MASK) == op)
            out.push_back({r.sector, r.size >> 9});
    return out;
}

void fill(ram_disk& d, u8 v) { std::memset(d.bytes().data(), v, d.bytes().size()); }

bool zero(ram_disk& d, u64 sector, u64 count)
{
    for (u64 i = sector * 512; i < (sector + count) * 512; ++i)
        if (d.bytes()[i])
            return false;
    return true;
}

TEST(BlockLib, DiscardIsCutAtTheGranularity)
{
    ram_disk d({.nr_sectors = 8192});
    blk_queue_max_discard_sectors(d.queue(), 1024);
    d.queue()->limits.discard_granularity = 4096;
    fill(d, 0xff);
    EXPECT_EQ(blkdev_issue_discard(d.bdev(), 3, 8, GFP_KERNEL), 0);
    EXPECT_EQ(recorded(d, REQ_OP_DISCARD), (std::vector<piece>{{3, 5}, {8, 3}}));
    EXPECT_TRUE(zero(d, 3, 8));
    EXPECT_EQ(d.sector_data(2)[511], 0xff);
    EXPECT_EQ(d.sector_data(11)[0], 0xff);

    // On a partition the granularity counts from the disk's start.
    blktest::partition part(d, 1, 4096);
    d.clear_record();
    EXPECT_EQ(blkdev_issue_discard(&part.bdev, 0, 16, GFP_KERNEL), 0);
    EXPECT_EQ(recorded(d, REQ_OP_DISCARD), (std::vector<piece>{{1, 7}, {8, 9}}));

    // A device that refuses discards at run time is not an error.
    d.clear_record();
    d.inject_error(100, 8, blockdev_model::ERR_WRITE, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(blkdev_issue_discard(d.bdev(), 96, 16, GFP_KERNEL), 0);
    ASSERT_EQ(recorded(d, REQ_OP_DISCARD).size(), 1u);
    EXPECT_EQ(d.bios()[0].status, STATUS_NOT_SUPPORTED);
    d.clear_errors();

    EXPECT_EQ(blkdev_issue_discard(d.bdev(), 0, 0, GFP_KERNEL), -EINVAL);
}

TEST(BlockLib, Refusals)
{
    ram_disk d({.nr_sectors = 4096, .logical_block_size = 4096});
    struct {
        const char* what;
        int (*call)(block_device*);
        unsigned max_discard, granularity, max_write_zeroes, max_secure_erase;
        bool read_only;
        int err;
    } cases[] = {
        {"discard without support", [](block_device* b) { return blkdev_issue_discard(b, 0, 8, GFP_KERNEL); }, 0, 0,
         0, 0, false, -EOPNOTSUPP},
        {"discard with granularity 0", [](block_device* b) { return blkdev_issue_discard(b, 0, 8, GFP_KERNEL); }, 64,
         0, 0, 0, false, -EOPNOTSUPP},
        {"discard not on a block", [](block_device* b) { return blkdev_issue_discard(b, 4, 8, GFP_KERNEL); }, 64, 4096,
         0, 0, false, -EINVAL},
        {"discard of a read-only device", [](block_device* b) { return blkdev_issue_discard(b, 0, 8, GFP_KERNEL); },
         64, 4096, 0, 0, true, -EPERM},
        {"zero-out not on a block", [](block_device* b) { return blkdev_issue_zeroout(b, 0, 9, GFP_KERNEL, 0); }, 0,
         0, 0, 0, false, -EINVAL},
        {"zero-out without fallback", [](block_device* b) {
             return blkdev_issue_zeroout(b, 0, 8, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK);
         }, 0, 0, 0, 0, false, -EOPNOTSUPP},
        {"zero-out of a read-only device", [](block_device* b) { return blkdev_issue_zeroout(b, 0, 8, GFP_KERNEL, 0); },
         0, 0, 64, 0, true, -EPERM},
        {"secure erase without support", [](block_device* b) { return blkdev_issue_secure_erase(b, 0, 8, GFP_KERNEL); },
         0, 0, 0, 0, false, -EOPNOTSUPP},
        {"secure erase not whole blocks", [](block_device* b) {
             return blkdev_issue_secure_erase(b, 0, 12, GFP_KERNEL);
         }, 0, 0, 0, 64, false, -EINVAL},
        {"secure erase of a read-only device", [](block_device* b) {
             return blkdev_issue_secure_erase(b, 0, 8, GFP_KERNEL);
         }, 0, 0, 0, 64, true, -EPERM},
    };
    for (const auto& c : cases) {
        blk_queue_max_discard_sectors(d.queue(), c.max_discard);
        d.queue()->limits.discard_granularity = c.granularity;
        blk_queue_max_write_zeroes_sectors(d.queue(), c.max_write_zeroes);
        blk_queue_max_secure_erase_sectors(d.queue(), c.max_secure_erase);
        d.bdev()->bd_read_only = c.read_only;
        d.clear_record();
        EXPECT_EQ(c.call(d.bdev()), c.err) << c.what;
        EXPECT_EQ(d.bios().size(), 0u) << c.what;
    }
    d.bdev()->bd_read_only = false;
}

TEST(BlockLib, ZeroOut)
{
    ram_disk d({.nr_sectors = 8192});
    fill(d, 0xee);
    // Without write-zeroes: zero pages, at most 256 per bio.
    EXPECT_EQ(blkdev_issue_zeroout(d.bdev(), 10, 4100, GFP_KERNEL, 0), 0);
    auto writes = recorded(d, REQ_OP_WRITE);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0], piece(10, 2048));
    EXPECT_EQ(writes[1], piece(2058, 2048));
    EXPECT_EQ(writes[2], piece(4106, 4));
    for (const auto& r : d.bios())
        for (page* p : r.pages)
            ASSERT_EQ(p, empty_zero_page);
    EXPECT_TRUE(zero(d, 10, 4100));
    EXPECT_EQ(d.sector_data(9)[511], 0xee);
    EXPECT_EQ(d.sector_data(4110)[0], 0xee);

    // With write-zeroes: the command, cut to its cap, with the no-unmap flag
    // when asked.
    fill(d, 0xee);
    d.clear_record();
    blk_queue_max_write_zeroes_sectors(d.queue(), 1000);
    EXPECT_EQ(blkdev_issue_zeroout(d.bdev(), 0, 2500, GFP_KERNEL, BLKDEV_ZERO_NOUNMAP), 0);
    EXPECT_EQ(recorded(d, REQ_OP_WRITE_ZEROES), (std::vector<piece>{{0, 1000}, {1000, 1000}, {2000, 500}}));
    for (const auto& r : d.bios())
        EXPECT_TRUE(r.opf & OPF_NOUNMAP);
    EXPECT_TRUE(zero(d, 0, 2500));

    // A device that refuses the command at run time: the range is written
    // with zero pages instead, unless the caller forbids the fallback.
    d.clear_record();
    d.inject_error(0, 8192, blockdev_model::ERR_WRITE, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(blkdev_issue_zeroout(d.bdev(), 0, 16, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK), -EOPNOTSUPP);
    EXPECT_EQ(recorded(d, REQ_OP_WRITE).size(), 0u);
    d.clear_errors();
    d.inject_error(0, 8192, blockdev_model::ERR_WRITE, STATUS_MEDIUM);
    // An error other than "not supported" with the fallback forbidden is
    // passed on while the device still reports support.
    EXPECT_EQ(blkdev_issue_zeroout(d.bdev(), 0, 16, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK), -ENODATA);
    d.clear_errors();
    d.clear_record();
    d.inject_error(0, 8192, blockdev_model::ERR_WRITE, STATUS_NOT_SUPPORTED);
    // The first try fails; the fallback writes fail the same way here, so
    // both kinds of bio reach the disk.
    EXPECT_NE(blkdev_issue_zeroout(d.bdev(), 0, 16, GFP_KERNEL, 0), 0);
    EXPECT_EQ(recorded(d, REQ_OP_WRITE_ZEROES).size(), 1u);
    EXPECT_EQ(recorded(d, REQ_OP_WRITE).size(), 1u);
    d.clear_errors();

    // The builder: a write-zeroes chain, or zero pages when unsupported.
    blk_queue_max_write_zeroes_sectors(d.queue(), 0);
    bio* b = nullptr;
    EXPECT_EQ(__blkdev_issue_zeroout(d.bdev(), 0, 8, GFP_KERNEL, &b, BLKDEV_ZERO_NOFALLBACK), -EOPNOTSUPP);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(__blkdev_issue_zeroout(d.bdev(), 0, 8, GFP_KERNEL, &b, 0), 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(bio_op(b), REQ_OP_WRITE);
    EXPECT_EQ(b->iter.size, 4096u);
    EXPECT_EQ(submit_bio_wait(b), 0);
    bio_put(b);
}

TEST(BlockLib, SecureErase)
{
    ram_disk d({.nr_sectors = 8192});
    blk_queue_max_secure_erase_sectors(d.queue(), 100);
    fill(d, 0x11);
    EXPECT_EQ(blkdev_issue_secure_erase(d.bdev(), 8, 250, GFP_KERNEL), 0);
    EXPECT_EQ(recorded(d, REQ_OP_SECURE_ERASE), (std::vector<piece>{{8, 100}, {108, 100}, {208, 50}}));
    EXPECT_TRUE(zero(d, 8, 250));
}

// Without memory for the next bio a chain stops with -ENOMEM: the builder
// leaves the last bio to its caller, and the waiting helpers still issue
// and wait for what they had built.
TEST(BlockLib, ChainStopsWithoutMemory)
{
    ram_disk d({.nr_sectors = 8192});
    blk_queue_max_discard_sectors(d.queue(), 8);
    blk_queue_max_write_zeroes_sectors(d.queue(), 8);
    blk_queue_max_secure_erase_sectors(d.queue(), 8);
    d.queue()->limits.discard_granularity = 4096;
    std::vector<bio*> held;
    {
        fault::scope no_memory;
        // Empty the file-system set's reserve.
        while (bio* b = bio_alloc(nullptr, 0, REQ_OP_READ, GFP_NOWAIT))
            held.push_back(b);
        ASSERT_FALSE(held.empty());
        bio* last = nullptr;
        EXPECT_EQ(__blkdev_issue_discard(d.bdev(), 0, 24, GFP_NOWAIT, &last), -ENOMEM);
        EXPECT_EQ(last, nullptr);
        EXPECT_TRUE(d.bios().empty());

        // One bio left: it is issued, the rest of the range is not.
        using issue_fn = int (*)(block_device*);
        const struct {
            issue_fn issue;
            unsigned first_sectors;
        } cases[] = {
            // Cut at the 8-sector granularity: 5 sectors up to sector 8.
            {[](block_device* bdev) { return blkdev_issue_discard(bdev, 3, 24, GFP_NOWAIT); }, 5},
            {[](block_device* bdev) { return blkdev_issue_zeroout(bdev, 3, 24, GFP_NOWAIT, BLKDEV_ZERO_NOFALLBACK); },
             8},
            {[](block_device* bdev) { return blkdev_issue_secure_erase(bdev, 3, 24, GFP_NOWAIT); }, 8},
        };
        bio_put(held.back());
        held.pop_back();
        for (size_t k = 0; k < std::size(cases); ++k) {
            SCOPED_TRACE(k);
            d.clear_record();
            EXPECT_EQ(cases[k].issue(d.bdev()), -ENOMEM);
            ASSERT_EQ(d.bios().size(), 1u);
            EXPECT_EQ(d.bios()[0].sector, 3u);
            EXPECT_EQ(d.bios()[0].size, cases[k].first_sectors * 512);
        }
    }
    for (bio* b : held)
        bio_put(b);
}

}  // namespace
