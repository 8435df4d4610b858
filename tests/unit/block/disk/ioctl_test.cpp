// The ioctls of block-device files, called on opened device nodes with
// their arguments in user memory.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fs_support.h"
#include "lib/user_memory.h"
#include "support/as_caller.h"
#include "test_disk.h"

#include <orvek/blkdev.h>
#include <orvek/blkdev_abi.h>
#include <orvek/capability.h>
#include <orvek/errno.h>

namespace disk_test {
namespace {

using namespace orvek;
using test_support::as_caller;
using test_support::CAP;

// Calls block-device ioctls straight through the file's unlocked_ioctl handler, so tests see the
// kernel's negative error codes. SetUp adds a disk with two partitions and makes nodes for the
// disk and partition 1; a test opens a node, places its argument in user memory at BASE, makes the
// call and reads the result back from there. Input and output share that address, so a query
// overwrites what was stored before it. Files are closed with close_file inside the test, because
// TearDown deletes the disk they refer to. An as_caller object changes the calling identity until
// its scope ends.
class BlockIoctl : public libtest::user_memory {
protected:
    // A 16 MiB disk with partitions 1 and 2; its node and partition 1's.
    void SetUp() override
    {
        libtest::user_memory::SetUp();
        test_disk_options o;
        o.nr_sectors = 32768;
        o.major = 241;
        o.minors = 16;
        disk_ = new test_disk(o);
        // Loaded before add(), whose scan creates the partitions that part(1) below relies on.
        // They cover 1 to 2 MiB and 4 to 6 MiB, and the tests count on the free space after them.
        disk_->load(mbr_image(32768, {{0x83, 2048, 2048}, {0x83, 8192, 4096}}));
        // A fatal failure here leaves SetUp early, and gtest then skips the test body.
        ASSERT_EQ(disk_->add(), 0);
        whole_ = make_node("ioc0", disk_->devt());
        part1_ = make_node("ioc0p1", disk_->part(1)->bd_dev);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse order. If SetUp stopped before creating the disk, disk_ is null
        // and delete does nothing.
        delete disk_;
        libtest::user_memory::TearDown();
    }
    file* open(const std::string& path, int flags = O_RDWR)
    {
        file* f = filp_open(path.c_str(), flags, 0);
        // An ASSERT_ macro needs a function returning void, so a failed open is recorded here and
        // does not end the test.
        EXPECT_FALSE(IS_ERR(f)) << path << " " << PTR_ERR(f);
        return f;
    }
    static long ioctl(file* f, unsigned cmd, unsigned long arg) { return f->f_op->unlocked_ioctl(f, cmd, arg); }
    // Copies the object's bytes out of user memory, so T must be trivially copyable. The size read
    // is that of T, which has to match what the command wrote.
    template <typename T>
    static T at_base()
    {
        T v;
        std::string raw = get(BASE, sizeof v);
        std::memcpy(&v, raw.data(), sizeof v);
        return v;
    }
    // The counterpart of at_base: it replaces whatever an earlier call left at BASE.
    template <typename T>
    static void store(const T& v)
    {
        put(BASE, std::string(reinterpret_cast<const char*>(&v), sizeof v));
    }
    test_disk* disk_ = nullptr;
    std::string whole_, part1_;
};

TEST_F(BlockIoctl, Queries)
{
    file* f = open(whole_);
    // The bytes column is the width of the result each command writes, which differs: 2 for the
    // rotational flag, 4 or 8 for the others.
    struct {
        unsigned cmd;
        size_t bytes;
        u64 want;
    } table[] = {
        {BLK_IOC_GET_SIZE, 4, 32768},
        {BLK_IOC_GET_SIZE64, 8, 32768ull * 512},
        {BLK_IOC_GET_LOGICAL_BS, 4, 512},
        {BLK_IOC_PHYS_BS, 4, 512},
        {BLK_IOC_GET_RO, 4, 0},
        {BLK_IOC_ROTATIONAL, 2, 1},
        {BLK_IOC_DISCARD_ZEROES, 4, 0},
        {BLK_IOC_GET_ZONE_SECTORS, 4, 0},
        {BLK_IOC_GET_NR_ZONES, 4, 0},
        {BLK_IOC_GET_DISKSEQ, 8, disk_->disk()->diskseq},
        {BLK_IOC_GET_SOFT_BS, 4, 4096},
    };
    for (auto& row : table) {
        SCOPED_TRACE(row.cmd);
        // Filling with 0xff exposes a result that is too short: if only two bytes of a 4-byte zero
        // were written, the value would read back as 0xffff0000.
        put(BASE, std::string(8, '\xff'));
        EXPECT_EQ(ioctl(f, row.cmd, BASE), 0);
        // Starts at zero because a 2- or 4-byte result fills just the low bytes.
        u64 got = 0;
        std::string raw = get(BASE, row.bytes);
        std::memcpy(&got, raw.data(), row.bytes);  // little-endian host
        EXPECT_EQ(got, row.want);
        // A result that does not fit before the missing page.
        if (row.bytes == 4) {
            // Two of the four bytes fit before END, so the copy to user memory must fail.
            EXPECT_EQ(ioctl(f, row.cmd, END - 2), -EFAULT);
        }
    }
    // A braced list in a range-for needs a single element type, hence the cast and the u suffixes.
    for (unsigned cmd : {BLK_IOC_REPORT_ZONE, BLK_IOC_RESET_ZONE, BLK_IOC_TRACE_SETUP, unsigned(BLK_IOC_TRACE_START), 0x1234u,
                         0x20001266u})
        EXPECT_EQ(ioctl(f, cmd, BASE), -ENOTTY) << cmd;
    close_file(f);
}

TEST_F(BlockIoctl, HugeDeviceSize)
{
    test_disk_options o;
    o.name = "huge0";
    // 2^32 sectors is one more than a 4-byte result can hold, so the sector query must fail rather
    // than return 0. The byte query has 8 bytes and gives 2^32 * 512 = 2^41.
    o.nr_sectors = 1ull << 32;
    o.flags = GENHD_FL_NO_PART;
    test_disk huge(o);
    ASSERT_EQ(huge.add(), 0);
    file* f = open(make_node("huge0", huge.devt()), O_RDONLY);
    EXPECT_EQ(ioctl(f, BLK_IOC_GET_SIZE, BASE), -EFBIG);
    EXPECT_EQ(ioctl(f, BLK_IOC_GET_SIZE64, BASE), 0);
    EXPECT_EQ(at_base<u64>(), 1ull << 41);
    // Partitions cannot be scanned on it.
    EXPECT_EQ(ioctl(f, BLK_IOC_RESCAN, 0), -EINVAL);
    close_file(f);
}

TEST_F(BlockIoctl, ReadOnlyFlag)
{
    file* f = open(part1_);
    // Any nonzero value means read-only; the 5 stored here must read back as 1.
    store<int>(5);
    {
        // The identity lasts until the closing brace. The same call right after it, with the 5
        // still at BASE, succeeds.
        as_caller nobody(1000, 1000, 0);
        EXPECT_EQ(ioctl(f, BLK_IOC_SET_RO, BASE), -EACCES);
    }
    EXPECT_EQ(ioctl(f, BLK_IOC_SET_RO, BASE), 0);
    EXPECT_EQ(ioctl(f, BLK_IOC_GET_RO, BASE), 0);
    EXPECT_EQ(at_base<int>(), 1);
    // Makes the partition writable again, which also covers the clearing direction.
    store<int>(0);
    EXPECT_EQ(ioctl(f, BLK_IOC_SET_RO, BASE), 0);
    close_file(f);
}

TEST_F(BlockIoctl, Geometry)
{
    file* f = open(part1_);
    // A null argument gets -EINVAL, not the -EFAULT of an unmapped address.
    EXPECT_EQ(ioctl(f, BLK_IOC_GET_GEOMETRY, 0), -EINVAL);
    EXPECT_EQ(ioctl(f, BLK_IOC_GET_GEOMETRY, BASE), 0);
    disk_geometry g = at_base<disk_geometry>();
    EXPECT_EQ(g.heads, 4);
    EXPECT_EQ(g.sectors, 16);
    // Cylinders come from the whole disk even though a partition was opened: 4 heads * 16 sectors
    // = 64 per cylinder, and 32768 / 64 = 512. The start field is the one that belongs to the
    // partition.
    EXPECT_EQ(g.cylinders, 32768 / 64);
    EXPECT_EQ(g.start, 2048u);
    close_file(f);
}

TEST_F(BlockIoctl, RangeCommands)
{
    file* ro = open(whole_, O_RDONLY);
    file* rw = open(whole_);
    // An empty range is itself invalid, so -EBADF from the read-only file shows that the open mode
    // is checked before the range.
    store(blk_ioc_range{0, 0});
    EXPECT_EQ(ioctl(ro, BLK_IOC_ZEROOUT, BASE), -EBADF);
    EXPECT_EQ(ioctl(rw, BLK_IOC_ZEROOUT, BASE), -EINVAL);
    // No discard support: refused before the range is read.
    EXPECT_EQ(ioctl(rw, BLK_IOC_DISCARD, END), -EOPNOTSUPP);
    EXPECT_EQ(ioctl(rw, BLK_IOC_SECURE_DISCARD, END), -EOPNOTSUPP);
    // In order: a length and then a start that are not multiples of 512, a range that ends 512
    // bytes past the disk, and one whose end wraps around. In the last case 2^64 - 512 plus 1024
    // gives 512, which would look like a small valid end if the overflow were missed.
    struct {
        u64 start, length;
        long result;
    } table[] = {
        {512, 100, -EINVAL},
        {100, 512, -EINVAL},
        {32768ull * 512 - 512, 1024, -EINVAL},
        {~0ull - 511, 1024, -EINVAL},
        {4096, 8192, 0},
    };
    // A nonzero pattern written directly to the backing bytes makes the zeroed range visible.
    std::fill(disk_->bytes().begin(), disk_->bytes().end(), u8(0x5a));
    for (auto& row : table) {
        store(blk_ioc_range{row.start, row.length});
        EXPECT_EQ(ioctl(rw, BLK_IOC_ZEROOUT, BASE), row.result) << row.start << "+" << row.length;
    }
    // The accepted row covers bytes 4096 to 12287; the checks take both ends of it and the
    // neighbour on each side.
    EXPECT_EQ(disk_->bytes()[4095], 0x5a);
    EXPECT_EQ(disk_->bytes()[4096], 0);
    EXPECT_EQ(disk_->bytes()[4096 + 8191], 0);
    EXPECT_EQ(disk_->bytes()[4096 + 8192], 0x5a);
    close_file(ro);
    close_file(rw);
}

TEST_F(BlockIoctl, SoftBlockSizeAgainstAnotherHolder)
{
    // The variable's address identifies the claim and its value is not used. The same address must
    // be passed to blkdev_put.
    int holder;
    block_device* claim = blkdev_get_by_dev(disk_->part(1)->bd_dev, BLK_OPEN_READ, &holder, nullptr);
    ASSERT_FALSE(IS_ERR(claim));
    file* f = open(part1_, O_RDONLY);
    store<int>(1024);
    // The plain open above succeeds despite the claim, but changing the block size is refused
    // while someone else holds the device.
    EXPECT_EQ(ioctl(f, BLK_IOC_SET_SOFT_BS, BASE), -EBUSY);
    blkdev_put(claim, &holder);
    // The refused call left 1024 at BASE, so the same request can be repeated once the claim is
    // gone.
    EXPECT_EQ(ioctl(f, BLK_IOC_SET_SOFT_BS, BASE), 0);
    EXPECT_EQ(ioctl(f, BLK_IOC_GET_SOFT_BS, BASE), 0);
    EXPECT_EQ(at_base<int>(), 1024);
    EXPECT_EQ(ioctl(f, BLK_IOC_SET_SOFT_BS, 0), -EINVAL);
    close_file(f);
}

TEST_F(BlockIoctl, ExclusiveOpenOfAClaimedDevice)
{
    int holder;
    block_device* claim = blkdev_get_by_dev(disk_->part(1)->bd_dev, BLK_OPEN_READ, &holder, nullptr);
    ASSERT_FALSE(IS_ERR(claim));
    // Uses filp_open directly because the fixture's open() treats an error as a test failure.
    file* f = filp_open(part1_.c_str(), O_RDONLY | O_EXCL, 0);
    EXPECT_EQ(IS_ERR(f) ? PTR_ERR(f) : 0, -EBUSY);
    blkdev_put(claim, &holder);
}

TEST_F(BlockIoctl, Reservations)
{
    file* whole = open(whole_, O_RDONLY);
    file* part = open(part1_);
    for (unsigned cmd : {BLK_IOC_PR_REGISTER, BLK_IOC_PR_RESERVE, BLK_IOC_PR_RELEASE, BLK_IOC_PR_PREEMPT,
                         BLK_IOC_PR_PREEMPT_ABORT, BLK_IOC_PR_CLEAR}) {
        SCOPED_TRACE(cmd);
        // A partition is refused even for the privileged caller, while the whole disk gets as far
        // as the missing driver support.
        EXPECT_EQ(ioctl(part, cmd, BASE), -EPERM);
        EXPECT_EQ(ioctl(whole, cmd, BASE), -EOPNOTSUPP);
        // Lives until the end of this pass, so the next command starts with the original identity
        // again. Here -EPERM replaces -EOPNOTSUPP, so privilege is checked before support.
        as_caller nobody(1000, 1000, 0);
        EXPECT_EQ(ioctl(whole, cmd, BASE), -EPERM);
    }
    close_file(whole);
    close_file(part);
}

TEST_F(BlockIoctl, RescanWhilePartitionOpen)
{
    file* w = open(whole_, O_RDONLY);
    file* p = open(part1_, O_RDONLY);
    EXPECT_EQ(ioctl(p, BLK_IOC_RESCAN, 0), -EINVAL);
    EXPECT_EQ(ioctl(w, BLK_IOC_RESCAN, 0), -EBUSY);
    // close_file finishes the release at once. With a delayed one, partition 1 would still count
    // as open and the rescan would stay busy.
    close_file(p);
    EXPECT_EQ(ioctl(w, BLK_IOC_RESCAN, 0), 0);
    EXPECT_EQ(disk_->parts(), std::vector<int>({1, 2}));
    close_file(w);
}

TEST_F(BlockIoctl, PartitionTableChanges)
{
    file* w = open(whole_, O_RDONLY);
    auto request = [&](int op, s64 start, s64 length, int pno) {
        blk_ioc_partition p{};
        p.start = start;
        p.length = length;
        p.pno = pno;
        // The partition record goes 64 bytes above the argument block, which points to it, so the
        // two do not overlap.
        put(BASE + 64, std::string(reinterpret_cast<const char*>(&p), sizeof p));
        blk_ioc_part_arg a{op, 0, int(sizeof p), unsigned(BASE + 64)};
        put(BASE, std::string(reinterpret_cast<const char*>(&a), sizeof a));
        return ioctl(w, BLK_IOC_PARTITION, BASE);
    };
    constexpr s64 MiB = 1 << 20;
    constexpr s64 cap = 32768ll * 512;
    // Rows run in order and build on each other: partition 3 is added at 12 MiB with 1 MiB, then
    // grown to 2 MiB. A resize must repeat the current start, so 12 MiB + 512 is refused. The disk
    // ends at 16 MiB, so 15 + 2 MiB and 12 + 8 MiB both run past it. Refusals in between must
    // leave the partitions as they were.
    struct {
        int op;
        s64 start, length;
        int pno;
        long result;
    } table[] = {
        {BLK_IOC_PART_ADD, 8 * MiB, MiB, 0, -EINVAL},
        {BLK_IOC_PART_ADD, -512, MiB, 3, -EINVAL},
        {BLK_IOC_PART_ADD, 8 * MiB, 0, 3, -EINVAL},
        {BLK_IOC_PART_ADD, 100, MiB, 3, -EINVAL},
        {BLK_IOC_PART_ADD, cap, MiB, 3, -EINVAL},
        {BLK_IOC_PART_ADD, cap - MiB, 2 * MiB, 3, -EINVAL},
        {BLK_IOC_PART_ADD, MiB + 512, MiB, 3, -EBUSY},  // overlaps partition 1
        {BLK_IOC_PART_ADD, 12 * MiB, MiB, 1, -EBUSY},   // number taken
        {BLK_IOC_PART_ADD, 12 * MiB, MiB, 3, 0},
        {BLK_IOC_PART_RESIZE, 12 * MiB + 512, MiB, 3, -EINVAL},
        {BLK_IOC_PART_RESIZE, 12 * MiB, 2 * MiB, 3, 0},
        // Past the disk: refused like an add.
        {BLK_IOC_PART_RESIZE, 12 * MiB, 8 * MiB, 3, -EINVAL},
        {BLK_IOC_PART_RESIZE, 12 * MiB, MiB, 9, -ENXIO},
        {BLK_IOC_PART_DEL, 0, 0, 9, -ENXIO},
        {7, 12 * MiB, MiB, 4, -EINVAL},
    };
    for (auto& row : table) {
        SCOPED_TRACE(std::to_string(row.op) + " " + std::to_string(row.start) + " " + std::to_string(row.pno));
        EXPECT_EQ(request(row.op, row.start, row.length, row.pno), row.result);
    }
    ASSERT_NE(disk_->part(3), nullptr);
    // 12 MiB is sector 24576 and 2 MiB is 4096 sectors, the state after the successful resize and
    // not after the refused one to 8 MiB.
    EXPECT_EQ(disk_->part(3)->bd_start_sect, u64(12 * MiB / 512));
    EXPECT_EQ(bdev_nr_sectors(disk_->part(3)), u64(2 * MiB / 512));
    EXPECT_EQ(disk_->part(3)->bd_dev, MKDEV(241, 3));
    {
        as_caller nobody(1000, 1000, 0);
        EXPECT_EQ(request(BLK_IOC_PART_DEL, 0, 0, 3), -EACCES);
    }
    file* p1 = open(part1_, O_RDONLY);
    // Deleting fails while the partition is open and works right after close_file.
    EXPECT_EQ(request(BLK_IOC_PART_DEL, 0, 0, 1), -EBUSY);
    close_file(p1);
    EXPECT_EQ(request(BLK_IOC_PART_DEL, 0, 0, 1), 0);
    EXPECT_EQ(request(BLK_IOC_PART_DEL, 0, 0, 3), 0);
    // Partition 2 keeps its number when the others go.
    EXPECT_EQ(disk_->parts(), std::vector<int>({2}));
    // From a partition: refused.
    file* p2 = open(make_node("ioc0p2", disk_->part(2)->bd_dev), O_RDONLY);
    put(BASE + 64, std::string(sizeof(blk_ioc_partition), '\0'));
    // Built by hand because request() sends its calls through w, the whole-disk file.
    blk_ioc_part_arg a{BLK_IOC_PART_DEL, 0, 0, unsigned(BASE + 64)};
    put(BASE, std::string(reinterpret_cast<const char*>(&a), sizeof a));
    int two = 2;
    // The partition number follows two 8-byte fields, start and length, hence offset 16. Partition
    // 2 exists, so the refusal comes from using a partition's file; an absent number would give
    // -ENXIO, as in the table.
    put(BASE + 64 + 16, std::string(reinterpret_cast<const char*>(&two), sizeof two));
    EXPECT_EQ(ioctl(p2, BLK_IOC_PARTITION, BASE), -EINVAL);
    close_file(p2);
    close_file(w);
}

}  // namespace
}  // namespace disk_test
