// Block devices over volumes: random sector ranges read through the block
// layer against the volume's bytes, creation and removal through the volume
// node, capacities and resizes, the automatic devices of "rootfs" and "fit"
// volumes with the root device, and the "ubi.block" values.
#include <random>

#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/start.h>

#include "ubi_nodes.h"

namespace {

using namespace orvek;
using namespace ubitest;

// Reads len bytes (whole sectors, at most 16 pages) at a sector through
// one bio of as many pages.
int read_sectors(block_device* bdev, u64 sector, std::vector<u8>& out, size_t len)
{
    unsigned pages = unsigned((len + PAGE_SIZE - 1) / PAGE_SIZE);
    bio* b = bio_alloc(bdev, u16(pages), REQ_OP_READ, GFP_KERNEL);
    std::vector<page*> pg;
    for (unsigned i = 0; i < pages; i++) {
        pg.push_back(alloc_page(GFP_KERNEL));
        __bio_add_page(b, pg.back(), unsigned(std::min<size_t>(PAGE_SIZE, len - i * PAGE_SIZE)), 0);
    }
    b->iter.sector = sector;
    int ret = submit_bio_wait(b);
    bio_put(b);
    out.clear();
    for (unsigned i = 0; i < pages; i++) {
        const u8* p = static_cast<const u8*>(page_address(pg[i]));
        out.insert(out.end(), p, p + std::min<size_t>(PAGE_SIZE, len - i * PAGE_SIZE));
        __free_pages(pg[i], 0);
    }
    return ret;
}

int write_sector(block_device* bdev, u64 sector)
{
    page* pg = alloc_page(GFP_KERNEL);
    bio* b = bio_alloc(bdev, 1, REQ_OP_WRITE, GFP_KERNEL);
    __bio_add_page(b, pg, 512, 0);
    b->iter.sector = sector;
    int ret = submit_bio_wait(b);
    bio_put(b);
    __free_pages(pg, 0);
    return ret;
}

class UbiBlock : public UbiNodes {
protected:
    orvek::dev_t saved_root = 0;
    void SetUp() override
    {
        UbiNodes::SetUp();
        saved_root = root_dev_number;
    }
    void TearDown() override
    {
        root_dev_number = saved_root;
        UbiNodes::TearDown();
    }
    std::string disk(int vol_id) { return "/dev/ubiblock" + std::to_string(f->ubi_num) + "_" + std::to_string(vol_id); }
    orvek::dev_t devt(int vol_id)
    {
        orvek::dev_t d = 0;
        return early_lookup_bdev(disk(vol_id).c_str(), &d) ? 0 : d;
    }
    long blk(int vol_id, unsigned cmd)
    {
        int fd = open_node(vol_node(vol_id), O_RDONLY);
        EXPECT_GE(fd, 0);
        long r = ioctl(fd, cmd, REC);
        close_fd(fd);
        return r;
    }
};

TEST_F(UbiBlock, RandomSectorRangesEqualTheVolume)
{
    start("nand.img");
    std::vector<u8> vol = read_volume(0);
    ASSERT_EQ(vol.size(), 9u * LEB);
    EXPECT_EQ(devt(0), 0u);
    libtest::log_capture log;
    ASSERT_EQ(blk(0, UBI_CMD_BLK_CREATE), 0);
    EXPECT_NE(log.text().find("created from ubi" + std::to_string(f->ubi_num) + ":0(data)"), std::string::npos)
        << log.text();
    EXPECT_EQ(blk(0, UBI_CMD_BLK_CREATE), -EEXIST);
    orvek::dev_t dev = devt(0);
    ASSERT_NE(dev, 0u);
    EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(dev, BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr, nullptr)), -EROFS);
    block_device* bdev = blkdev_get_by_dev(dev, BLK_OPEN_READ, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(bdev));
    EXPECT_EQ(get_capacity(bdev->bd_disk), 9u * LEB / 512);
    // A second opener shares the open volume; writing stays refused.
    block_device* again = blkdev_get_by_dev(dev, BLK_OPEN_READ, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(again));
    blkdev_put(again, nullptr);
    EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(dev, BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr, nullptr)), -EROFS);
    std::mt19937 rng(3);
    std::vector<u8> got;
    // 1024 bytes before the end of LEB 0, then 3072 from the start of LEB 1.
    ASSERT_EQ(read_sectors(bdev, (LEB - 1024) / 512, got, 4096), 0);
    EXPECT_EQ(got, slice(vol, LEB - 1024, 4096));
    for (int i = 0; i < 60; i++) {
        size_t sectors = 1 + rng() % 128;
        u64 sector = rng() % (9u * LEB / 512 - sectors);
        if (i % 3 == 0)  // straddle a LEB end
            sector = u64((1 + rng() % 7) * LEB / 512) - rng() % std::min<size_t>(sectors, 8);
        SCOPED_TRACE("sector " + std::to_string(sector) + ", " + std::to_string(sectors) + " sectors");
        ASSERT_EQ(read_sectors(bdev, sector, got, sectors * 512), 0);
        EXPECT_EQ(got, slice(vol, size_t(sector) * 512, sectors * 512));
    }
    EXPECT_NE(write_sector(bdev, 0), 0) << "the disk takes no writes";
    EXPECT_EQ(blk(0, UBI_CMD_BLK_REMOVE), -EBUSY);
    EXPECT_EQ(rmvol(0), -EBUSY) << "the open disk holds the volume";
    blkdev_put(bdev, nullptr);
    log.clear();
    EXPECT_EQ(blk(0, UBI_CMD_BLK_REMOVE), 0);
    EXPECT_NE(log.text().find("released"), std::string::npos);
    EXPECT_EQ(blk(0, UBI_CMD_BLK_REMOVE), -ENODEV);
    EXPECT_EQ(devt(0), 0u);
    // Removing a volume removes its closed disk.
    ASSERT_EQ(blk(1, UBI_CMD_BLK_CREATE), 0);
    ASSERT_NE(devt(1), 0u);
    ASSERT_EQ(rmvol(1), 0);
    EXPECT_EQ(devt(1), 0u);
}

TEST_F(UbiBlock, CapacityFollowsStaticUpdatesOnly)
{
    start(nullptr, 32);
    ASSERT_EQ(mkvol(0, 3 * LEB, STAT, "st"), 0);
    ASSERT_EQ(mkvol(1, 2 * LEB, DYN, "dyn"), 0);
    std::vector<u8> data = nandtest::pattern(4097, 1);
    ASSERT_EQ(update(0, data, [] { return size_t(1000); }), 0);
    libtest::log_capture log;
    ASSERT_EQ(blk(0, UBI_CMD_BLK_CREATE), 0);
    EXPECT_NE(log.text().find("volume size is not a multiple of 512, last 1 bytes are ignored!"), std::string::npos)
        << log.text();
    block_device* bdev = blkdev_get_by_dev(devt(0), BLK_OPEN_READ, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(bdev));
    EXPECT_EQ(get_capacity(bdev->bd_disk), 8u);
    std::vector<u8> got;
    ASSERT_EQ(read_sectors(bdev, 0, got, 4096), 0);
    EXPECT_EQ(got, slice(data, 0, 4096));
    blkdev_put(bdev, nullptr);
    data = nandtest::pattern(LEB + 512 * 3, 2);
    log.clear();
    ASSERT_EQ(update(0, data, [] { return size_t(30000); }), 0);
    EXPECT_NE(log.text().find("resized to " + std::to_string(data.size()) + " bytes"), std::string::npos)
        << log.text();
    bdev = blkdev_get_by_dev(devt(0), BLK_OPEN_READ, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(bdev));
    EXPECT_EQ(get_capacity(bdev->bd_disk), data.size() / 512);
    ASSERT_EQ(read_sectors(bdev, LEB / 512 - 2, got, 4 * 512), 0);
    EXPECT_EQ(got, slice(data, LEB - 1024, 2048));
    blkdev_put(bdev, nullptr);
    // A dynamic volume keeps its size whatever its contents; a resize grows it.
    ASSERT_EQ(blk(1, UBI_CMD_BLK_CREATE), 0);
    log.clear();
    ASSERT_EQ(update(1, data, [] { return size_t(30000); }), 0);
    EXPECT_EQ(log.text().find("resized to"), std::string::npos);
    ASSERT_EQ(rsvol(1, 4 * LEB), 0);
    EXPECT_NE(log.text().find("resized to " + std::to_string(4 * LEB) + " bytes"), std::string::npos);
}

TEST_F(UbiBlock, RootfsAndFitVolumesGetTheirDisks)
{
    start(nullptr, 32);
    root_dev_number = 0;
    libtest::log_capture log;
    ASSERT_EQ(mkvol(0, LEB, DYN, "fit"), 0);
    EXPECT_NE(devt(0), 0u) << "an empty fit volume gets a disk";
    EXPECT_EQ(root_dev_number, 0u) << "fit is never the root";
    ASSERT_EQ(mkvol(1, LEB, DYN, "rootfs"), 0);
    orvek::dev_t root = devt(1);
    ASSERT_NE(root, 0u);
    EXPECT_EQ(root_dev_number, root);
    std::string notice = "ubiblock: device ubiblock" + std::to_string(f->ubi_num) + "_1 (rootfs) set to be root filesystem";
    EXPECT_NE(log.text().find(notice), std::string::npos) << log.text();
    ASSERT_EQ(mkvol(2, LEB, DYN, "other"), 0);
    EXPECT_EQ(devt(2), 0u);
    // LEB 0 of rootfs now begins with the UBIFS node magic; after a new
    // attach it gets no disk, and the root stays where it was.
    ubi_volume_desc* d = ubi_open_volume(f->ubi_num, 1, UBI_OPEN_RW);
    std::vector<u8> magic(2048, 0);
    magic[0] = 0x31, magic[1] = 0x18, magic[2] = 0x10, magic[3] = 0x06;
    ASSERT_EQ(ubi_leb_write(d, 0, magic.data(), 0, 2048), 0);
    ubi_close_volume(d);
    ASSERT_EQ(f->detach(), 0);
    EXPECT_EQ(devt(1), 0u);
    log.clear();
    ASSERT_EQ(f->attach(), 0);
    EXPECT_EQ(devt(1), 0u);
    EXPECT_NE(devt(0), 0u);
    // Any other first bytes: a disk again, without a second root notice.
    ASSERT_EQ(f->detach(), 0);
    ASSERT_EQ(f->attach(), 0);
    d = ubi_open_volume(f->ubi_num, 1, UBI_OPEN_RW);
    magic[3] = 0x07;
    ASSERT_EQ(ubi_leb_change(d, 0, magic.data(), 2048), 0);
    ubi_close_volume(d);
    ASSERT_EQ(f->detach(), 0);
    log.clear();
    ASSERT_EQ(f->attach(), 0);
    EXPECT_NE(devt(1), 0u);
    EXPECT_EQ(log.text().find("set to be root filesystem"), std::string::npos);
    EXPECT_EQ(root_dev_number, root);
}

TEST_F(UbiBlock, BlockParameterValues)
{
    start(nullptr, 32);
    root_dev_number = 0;
    // A device number that no other test uses.
    ASSERT_EQ(f->detach(), 0);
    ubi_attach_record at{};
    at.ubi_num = 29;
    at.mtd_num = f->mtd->index;
    put(REC, at);
    ASSERT_EQ(ubi_ctrl_cdev_operations.unlocked_ioctl(nullptr, UBI_CMD_ATTACH, REC), 0);
    f->ubi_num = 29;
    const int n = f->ubi_num;
    std::string v62(62, 'p'), v63(63, 'p');
    libtest::log_capture log;
    const struct {
        std::string value;
        int err;
    } values[] = {
        {v62, 0},
        {v63, -EINVAL},
        {"x,3", -EINVAL},
        {"", 0},
        {std::to_string(n) + ",3,9", 0},
        {std::to_string(n) + ",rootfs\n", 0},
        {"/p" + std::to_string(n) + "_5", 0},
    };
    for (const auto& c : values) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(ubiblock_set_param(c.value.c_str(), nullptr), c.err);
    }
    EXPECT_EQ(ubiblock_set_param(nullptr, nullptr), -EINVAL);
    EXPECT_NE(log.text().find("UBI: block: parameter \"" + v63 + "\" is too long, max. is 63"), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("UBI: block: empty 'block=' parameter - ignored"), std::string::npos);
    // "N,3,9" names volume 3; "N,rootfs" names the rootfs volume even when
    // it holds UBIFS; the path names volume 5 through its node.
    ASSERT_EQ(mkvol(3, LEB, DYN, "three"), 0);
    EXPECT_NE(devt(3), 0u);
    ASSERT_EQ(mkvol(9, LEB, DYN, "nine"), 0);
    EXPECT_EQ(devt(9), 0u);
    ASSERT_EQ(mknod("/p" + std::to_string(n) + "_5", umode_t(S_IFCHR | 0600), MKDEV(major(), 6)), 0);
    ASSERT_EQ(mkvol(5, LEB, DYN, "five"), 0);
    EXPECT_NE(devt(5), 0u);
    ASSERT_EQ(mkvol(1, LEB, DYN, "rootfs"), 0);
    ubi_volume_desc* d = ubi_open_volume(f->ubi_num, 1, UBI_OPEN_RW);
    std::vector<u8> magic(2048, 0);
    magic[0] = 0x31, magic[1] = 0x18, magic[2] = 0x10, magic[3] = 0x06;
    ASSERT_EQ(ubi_leb_write(d, 0, magic.data(), 0, 2048), 0);
    ubi_close_volume(d);
    ASSERT_EQ(f->detach(), 0);
    put(REC, at);
    ASSERT_EQ(ubi_ctrl_cdev_operations.unlocked_ioctl(nullptr, UBI_CMD_ATTACH, REC), 0);
    f->ubi_num = 29;
    EXPECT_NE(devt(1), 0u) << "named by the parameter";
    EXPECT_NE(root_dev_number, 0u);
    // The table holds 32 values; further ones are refused with a message.
    int added = 0;
    log.clear();
    while (ubiblock_set_param("31,7", nullptr) == 0 && added < 40)
        added++;
    EXPECT_LT(added, 32);
    EXPECT_NE(log.text().find("UBI: block: too many parameters, max. is 32"), std::string::npos) << log.text();
    EXPECT_EQ(ubiblock_set_param("31,8", nullptr), -EINVAL);
    ubiblock_clear_params_for_test();
}

}  // namespace
