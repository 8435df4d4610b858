// Opening block devices: exclusive claims between a disk and its
// partitions, opens of empty partitions, soft block sizes, freezing, and
// path look-ups.
#include <string>

#include <gtest/gtest.h>

#include "fs_support.h"
#include "internal.h"
#include "lib/workqueue_boot.h"
#include "test_disk.h"

#include <orvek/blkdev.h>
#include <orvek/errno.h>
#include <orvek/kstat.h>
#include <orvek/namei.h>
#include <orvek/kthread.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>

namespace disk_test {
namespace {

using namespace orvek;

// A disk of 16 MiB with partitions 1 to 3.
struct three_parts {
    test_disk d;
    three_parts() : d(opts())
    {
        // Each entry is type, first sector and length. Partitions 1 and 2 are 1 MiB, while
        // partition 3 has 3 sectors, or 1536 bytes, which the block size test depends on. The
        // table must be loaded before add, which scans it.
        d.load(mbr_image(32768, {{0x83, 2048, 2048}, {0x83, 4096, 2048}, {0x83, 6144, 3}}));
        EXPECT_EQ(d.add(), 0);
    }
    static test_disk_options opts()
    {
        test_disk_options o;
        o.nr_sectors = 32768;
        return o;
    }
    // Number 0 stands for the whole disk; any other number must name an existing partition,
    // because the result of part is dereferenced unchecked.
    orvek::dev_t dev(int n) { return n ? d.part(n)->bd_dev : d.devt(); }
};

// Only the addresses are used, as identities of the claimants; the values are never read.
int holder_a, holder_b, holder_c;

// Reduces an open's result to 0 or a negative errno. It does not close anything, so a successful
// open still needs its blkdev_put.
long open_err(block_device* b) { return IS_ERR(b) ? PTR_ERR(b) : 0; }

TEST(BdevClaims, SameHolderTwiceOthersWait)
{
    wq_boot::run_in_kernel([] {
        three_parts t;
        block_device* a1 = blkdev_get_by_dev(t.dev(1), BLK_OPEN_READ, &holder_a, nullptr);
        block_device* a2 = blkdev_get_by_dev(t.dev(1), BLK_OPEN_READ, &holder_a, nullptr);
        ASSERT_EQ(open_err(a1), 0);
        ASSERT_EQ(open_err(a2), 0);
        EXPECT_EQ(open_err(blkdev_get_by_dev(t.dev(1), BLK_OPEN_READ, &holder_b, nullptr)), -EBUSY);
        blkdev_put(a1, &holder_a);
        // One of two claims by holder_a is gone, but the other still keeps holder_b out.
        EXPECT_EQ(open_err(blkdev_get_by_dev(t.dev(1), BLK_OPEN_READ, &holder_b, nullptr)), -EBUSY);
        blkdev_put(a2, &holder_a);
        block_device* b = blkdev_get_by_dev(t.dev(1), BLK_OPEN_READ, &holder_b, nullptr);
        ASSERT_EQ(open_err(b), 0);
        blkdev_put(b, &holder_b);
        // A claim on a partition is counted on the whole disk too, so both of its fields must be
        // back to their idle state.
        EXPECT_EQ(t.d.whole()->bd_holders, 0);
        EXPECT_EQ(t.d.whole()->bd_holder, nullptr);
    });
}

TEST(BdevClaims, PartitionsAndTheWholeDisk)
{
    wq_boot::run_in_kernel([] {
        three_parts t;
        block_device* a = blkdev_get_by_dev(t.dev(1), BLK_OPEN_READ, &holder_a, nullptr);
        ASSERT_EQ(open_err(a), 0);
        block_device* b = blkdev_get_by_dev(t.dev(2), BLK_OPEN_READ, &holder_b, nullptr);
        ASSERT_EQ(open_err(b), 0);
        EXPECT_EQ(open_err(blkdev_get_by_dev(t.dev(0), BLK_OPEN_READ, &holder_b, nullptr)), -EBUSY);
        // Even the holder of partition 1 cannot take the whole disk: while partitions are claimed,
        // the disk is marked as claimed on their behalf and not for holder_a.
        EXPECT_EQ(open_err(blkdev_get_by_dev(t.dev(0), BLK_OPEN_READ, &holder_a, nullptr)), -EBUSY);
        blkdev_put(a, &holder_a);
        blkdev_put(b, &holder_b);
        block_device* w = blkdev_get_by_dev(t.dev(0), BLK_OPEN_READ, &holder_b, nullptr);
        ASSERT_EQ(open_err(w), 0);
        // One claim gives 2 here, because it is counted once for the device opened and once for
        // the whole disk, and these are the same device.
        EXPECT_EQ(t.d.whole()->bd_holders, 2);
        EXPECT_EQ(open_err(blkdev_get_by_dev(t.dev(3), BLK_OPEN_READ, &holder_c, nullptr)), -EBUSY);
        blkdev_put(w, &holder_b);
        EXPECT_EQ(t.d.whole()->bd_holders, 0);
    });
}

TEST(BdevClaims, DifferentHolderOpsAreRefused)
{
    // Static, so that the lambda can use it without a capture. The same holder with a different
    // ops pointer must be refused.
    static const blk_holder_ops ops = {};
    wq_boot::run_in_kernel([] {
        three_parts t;
        block_device* a = blkdev_get_by_dev(t.dev(1), BLK_OPEN_READ, &holder_a, nullptr);
        ASSERT_EQ(open_err(a), 0);
        EXPECT_EQ(open_err(blkdev_get_by_dev(t.dev(1), BLK_OPEN_READ, &holder_a, &ops)), -EBUSY);
        blkdev_put(a, &holder_a);
        // An exclusive mode without a holder is a caller fault.
        EXPECT_EQ(open_err(blkdev_get_by_dev(t.dev(1), BLK_OPEN_READ | BLK_OPEN_EXCL, nullptr, nullptr)), -EIO);
    });
}

TEST(BdevClaims, HalfWayClaimMakesOthersWait)
{
    wq_boot::run_in_kernel([] {
        three_parts t;
        block_device* p1 = t.d.part(1);
        // Starts a claim without finishing it. The mark is on the whole disk, so an open of
        // partition 2 by another holder has to wait instead of failing with -EBUSY.
        ASSERT_EQ(bd_prepare_to_claim(p1, &holder_a, nullptr), 0);
        // Written by the spawned thread and polled here; it is set after got, so got is valid once
        // done is seen.
        volatile bool done = false;
        block_device* got = nullptr;
        orvek::dev_t dev2 = t.dev(2);
        wq_boot::spawn([&] {
            got = blkdev_get_by_dev(dev2, BLK_OPEN_READ, &holder_b, nullptr);
            done = true;
        });
        // Ten ticks in all give the opener time to reach its wait before done is checked.
        for (int i = 0; i < 5; i++)
            schedule_timeout_uninterruptible(2);
        EXPECT_FALSE(done);
        bd_abort_claiming(p1, &holder_a);
        // The wait is bounded at about 100 ticks, so an opener that is never woken shows up as a
        // failure and not as a hang.
        for (int i = 0; i < 100 && !done; i++)
            schedule_timeout_uninterruptible(1);
        ASSERT_TRUE(done);
        ASSERT_EQ(open_err(got), 0);
        blkdev_put(got, &holder_b);
    });
}

TEST(BdevOpen, EmptyPartitionAndOpenCounts)
{
    wq_boot::run_in_kernel([] {
        three_parts t;
        // Partition 4 starts at sector 20000 with length 0. It exists in memory but not in the
        // table on the disk.
        ASSERT_EQ(bdev_add_partition(t.d.disk(), 4, 20000, 0), 0);
        int before = atomic_read(&t.d.whole()->bd_openers);
        EXPECT_EQ(open_err(blkdev_get_by_dev(t.dev(4), BLK_OPEN_READ, nullptr, nullptr)), -ENXIO);
        // Opening a partition opens the whole disk as well, so the failed open must have given
        // that count back.
        EXPECT_EQ(atomic_read(&t.d.whole()->bd_openers), before);
        block_device* p = blkdev_get_by_dev(t.dev(2), BLK_OPEN_READ, nullptr, nullptr);
        ASSERT_EQ(open_err(p), 0);
        EXPECT_EQ(atomic_read(&t.d.whole()->bd_openers), before + 1);
        EXPECT_EQ(t.d.disk()->open_partitions, 1u);
        // A rescan is refused while a partition is open.
        EXPECT_EQ(disk_scan_partitions(t.d.disk(), BLK_OPEN_READ), -EBUSY);
        blkdev_put(p, nullptr);
        EXPECT_EQ(t.d.disk()->open_partitions, 0u);
        EXPECT_EQ(disk_scan_partitions(t.d.disk(), BLK_OPEN_READ), 0);
        // The rescan read the table again: partition 4 is gone.
        EXPECT_EQ(t.d.parts(), std::vector<int>({1, 2, 3}));
    });
}

TEST(BdevBlockSize, InitialAndSet)
{
    wq_boot::run_in_kernel([] {
        three_parts t;
        block_device* p2 = blkdev_get_by_dev(t.dev(2), BLK_OPEN_READ, nullptr, nullptr);
        block_device* p3 = blkdev_get_by_dev(t.dev(3), BLK_OPEN_READ, nullptr, nullptr);
        ASSERT_EQ(open_err(p2), 0);
        ASSERT_EQ(open_err(p3), 0);
        // The initial size doubles from 512 while the device size stays a multiple of it, up to
        // the page size. 1 MiB reaches 4096; 1536 is not a multiple of 1024 and stays at 512.
        EXPECT_EQ(1 << p2->bd_inode->i_blkbits, 4096);  // 1 MiB
        EXPECT_EQ(1 << p3->bd_inode->i_blkbits, 512);   // 1536 bytes
        // 256 is below a sector, 8192 is above a page, and 3072 is not a power of two.
        for (int bad : {256, 8192, 3072, 0, -512})
            EXPECT_EQ(set_blocksize(p2, bad), -EINVAL) << bad;
        EXPECT_EQ(set_blocksize(p2, 4096), 0);
        EXPECT_EQ(set_blocksize(p2, 1024), 0);
        EXPECT_EQ(1 << p2->bd_inode->i_blkbits, 1024);
        blkdev_put(p2, nullptr);
        blkdev_put(p3, nullptr);
    });
}

TEST(BdevFreeze, CountsNest)
{
    wq_boot::run_in_kernel([] {
        three_parts t;
        block_device* w = t.d.whole();
        EXPECT_EQ(freeze_bdev(w), 0);
        EXPECT_EQ(freeze_bdev(w), 0);
        EXPECT_EQ(w->bd_fsfreeze_count, 2);
        EXPECT_EQ(thaw_bdev(w), 0);
        EXPECT_EQ(thaw_bdev(w), 0);
        // Two freezes were matched by two thaws, so a third has nothing to undo.
        EXPECT_EQ(thaw_bdev(w), -EINVAL);
    });
}

TEST(BdevLookup, Paths)
{
    wq_boot::run_in_kernel([] {
        three_parts t;
        std::string node = make_node("td0p2", t.dev(2));
        orvek::dev_t dev = 0;
        EXPECT_EQ(lookup_bdev(node.c_str(), &dev), 0);
        EXPECT_EQ(dev, t.dev(2));
        EXPECT_EQ(lookup_bdev("", &dev), -EINVAL);
        EXPECT_EQ(lookup_bdev(nullptr, &dev), -EINVAL);
        EXPECT_EQ(lookup_bdev("/dev/no-such-node", &dev), -ENOENT);
        // A regular file exists at the path, so the look-up must fail on its type and not on a
        // missing name.
        file* f = filp_open("/dev/plain", O_CREAT | O_WRONLY, 0600);
        ASSERT_FALSE(IS_ERR(f));
        close_file(f);
        EXPECT_EQ(lookup_bdev("/dev/plain", &dev), -ENOTBLK);

        // A read-only device refuses a writer and keeps no open.
        set_disk_ro(t.d.disk(), true);
        bdev_handle* h = bdev_open_by_path(node.c_str(), BLK_OPEN_READ | BLK_OPEN_WRITE, &holder_a, nullptr);
        EXPECT_EQ(IS_ERR(h) ? PTR_ERR(h) : 0, -EACCES);
        // The refused open must leave neither an open count nor the claim made for holder_a.
        EXPECT_EQ(atomic_read(&t.d.part(2)->bd_openers), 0);
        EXPECT_EQ(t.d.part(2)->bd_holder, nullptr);
        h = bdev_open_by_path(node.c_str(), BLK_OPEN_READ, &holder_a, nullptr);
        ASSERT_FALSE(IS_ERR(h));
        EXPECT_EQ(h->bdev, t.d.part(2));
        bdev_release(h);
        set_disk_ro(t.d.disk(), false);
    });
}

TEST(BdevLookup, StatxOfANodeGivesTheDirectIoAlignments)
{
    wq_boot::run_in_kernel([] {
        three_parts t;
        std::string node = make_node("td0", t.dev(0));
        filename* name = getname_kernel(node.c_str());
        kstat st;
        ASSERT_EQ(vfs_statx(AT_FDCWD, name, 0, &st, STATX_BASIC_STATS | STATX_DIOALIGN), 0);
        EXPECT_TRUE(st.result_mask & STATX_DIOALIGN);
        EXPECT_EQ(st.dio_offset_align, 512u);
        // The queue keeps the alignment as a mask, so a mask of 511 would be reported as 512.
        EXPECT_EQ(st.dio_mem_align, bdev_dma_alignment(t.d.whole()) + 1);
        // Not asked for: not filled.
        ASSERT_EQ(vfs_statx(AT_FDCWD, name, 0, &st, STATX_BASIC_STATS), 0);
        EXPECT_FALSE(st.result_mask & STATX_DIOALIGN);
        // The name serves both calls above, so it is released after the second.
        putname(name);
    });
}

TEST(BdevHolders, StackedDiskLinks)
{
    wq_boot::run_in_kernel([] {
        three_parts lower;
        test_disk_options o;
        o.name = "upper0";
        test_disk upper(o);
        ASSERT_EQ(upper.add(), 0);
        block_device* p1 = blkdev_get_by_dev(lower.dev(1), BLK_OPEN_READ, &holder_a, nullptr);
        ASSERT_EQ(open_err(p1), 0);
        EXPECT_EQ(bd_link_disk_holder(p1, upper.disk()), 0);
        // Linking the same pair again raises a count on the one link, so two unlinks are needed
        // before the list is empty.
        EXPECT_EQ(bd_link_disk_holder(p1, upper.disk()), 0);
        // A device of the disk itself cannot hold it.
        EXPECT_EQ(bd_link_disk_holder(upper.whole(), upper.disk()), -EINVAL);
        EXPECT_FALSE(list_empty(&upper.disk()->slave_bdevs));
        bd_unlink_disk_holder(p1, upper.disk());
        EXPECT_FALSE(list_empty(&upper.disk()->slave_bdevs));
        bd_unlink_disk_holder(p1, upper.disk());
        EXPECT_TRUE(list_empty(&upper.disk()->slave_bdevs));
        // Both links are gone by now; the claim on the lower partition is dropped after them.
        blkdev_put(p1, &holder_a);
    });
}

}  // namespace
}  // namespace disk_test
