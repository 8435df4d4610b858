// The boot option's test disk: made from a file of the root file system,
// scanned for partitions, and served through its tag set.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testdisk.h"

#include <orvek/blkdev.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/bio.h>
#include <orvek/gfp.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/kdev_t.h>
#include <orvek/task_work.h>
#include "support/read_rest.h"

namespace {

using namespace orvek;

void write_root_file(const char* path, const std::vector<char>& bytes)
{
    file* f = filp_open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_FALSE(IS_ERR(f));
    loff_t pos = 0;
    ASSERT_EQ(kernel_write(f, bytes.data(), bytes.size(), &pos), ssize_t(bytes.size()));
    filp_close(f, nullptr);
    task_work_run();
    flush_delayed_fput();
}

int create_with(const char* arg)
{
    std::string a(arg);
    testdisk_setup(a.data());
    return testdisk_create();
}

TEST(TestDisk, FromAnInitramfsFile)
{
    // The disk lives for the rest of the boot: a repeated run finds the one
    // the first made, which a new request leaves as it is.
    if (!testdisk_disk()) {
        EXPECT_EQ(create_with("0"), -EINVAL);
        EXPECT_EQ(create_with("/no-such-image"), -ENOENT);
        EXPECT_EQ(testdisk_disk(), nullptr);

        std::ifstream in(ORVEK_TESTDISK_IMAGE, std::ios::binary);
        std::vector<char> image = test_support::read_rest<std::vector<char>>(in);
        ASSERT_EQ(image.size(), 4u << 20);
        write_root_file("/disk.img", image);
    }
    gendisk* made = testdisk_disk();
    ASSERT_EQ(create_with("/disk.img"), 0);
    gendisk* disk = testdisk_disk();
    if (made) {
        EXPECT_EQ(disk, made);
    }
    ASSERT_NE(disk, nullptr);
    EXPECT_STREQ(disk->disk_name, "testdisk0");
    EXPECT_EQ(disk->minors, 16);
    EXPECT_EQ(get_capacity(disk), 8192u);
    EXPECT_EQ(disk->queue->queue_depth, 2u);
    auto* p2 = static_cast<block_device*>(xa_load(&disk->part_tbl, 2));
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(p2->bd_dev, MKDEV(unsigned(disk->major), 2));
    EXPECT_STREQ(p2->bd_meta_info->volname, "rootfs");
    orvek::dev_t devt = 0;
    EXPECT_EQ(early_lookup_bdev("PARTLABEL=rootfs", &devt), 0);
    EXPECT_EQ(devt, p2->bd_dev);
    EXPECT_EQ(early_lookup_bdev("/dev/testdisk0p2", &devt), 0);
    EXPECT_EQ(devt, p2->bd_dev);

    // Writes through the partition read back; discarded sectors read as
    // zeros.
    block_device* b = blkdev_get_by_dev(p2->bd_dev, BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(b));
    page* pg = alloc_page(GFP_KERNEL);
    auto* mem = static_cast<u8*>(page_address(pg));
    auto io = [&](blk_opf_t op, u64 sector) {
        bio bi;
        bvec vec;
        bio_init(&bi, b, &vec, 1, op);
        bi.iter.sector = sector;
        __bio_add_page(&bi, pg, 4096, 0);
        int ret = submit_bio_wait(&bi);
        bio_uninit(&bi);
        return ret;
    };
    for (int i = 0; i < 4096; i++)
        mem[i] = u8(i * 7 + 1);
    EXPECT_EQ(io(REQ_OP_WRITE, 8), 0);
    std::memset(mem, 0, 4096);
    EXPECT_EQ(io(REQ_OP_READ, 8), 0);
    EXPECT_EQ(mem[1], 8);
    EXPECT_EQ(mem[4095], u8(4095 * 7 + 1));
    EXPECT_EQ(blkdev_issue_discard(b, 8, 8, GFP_KERNEL), 0);
    EXPECT_EQ(io(REQ_OP_READ, 8), 0);
    EXPECT_EQ(mem[1], 0);
    EXPECT_EQ(mem[4095], 0);
    // Past the end of the partition: refused before the driver.
    EXPECT_NE(io(REQ_OP_READ, bdev_nr_sectors(b) - 4), 0);
    __free_pages(pg, 0);
    blkdev_put(b, nullptr);
}

}  // namespace
