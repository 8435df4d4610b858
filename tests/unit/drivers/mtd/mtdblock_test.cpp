// mtdblock over registered flash: random sector I/O, flushes and closes
// against a byte array with the flash rules; the erase-block cache (a
// 512-byte write keeps the rest of its block, reaches the flash only on a
// flush, a write elsewhere or the close, and a cut write-back loses at most
// that block); positions beyond 4 GiB; requests after the flash is removed.
#include <random>

#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/err.h>
#include <orvek/kdev_t.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>

#include "mtd_support.h"

namespace mtdtest {
namespace {

using namespace orvek;

// One bio of len bytes (at most a page) at a sector.
// The last I/O's page kept its clean data-cache mark.
bool last_page_clean;

// Copies through a freshly allocated page, so the caller's buffer never reaches the block layer
// itself. Returns -ENOMEM or the result of submit_bio_wait, and fills buf only when a read
// succeeds.
int sector_io(block_device* bdev, blk_opf_t op, u64 sector, void* buf, unsigned len)
{
    page* pg = alloc_page(GFP_KERNEL);
    if (!pg)
        return -ENOMEM;
    // Set by hand before the I/O, so that a missing mark afterwards shows that the request path
    // cleared it.
    folio_set_flag(page_folio(pg), PG_dcache_clean);
    if (op == REQ_OP_WRITE)
        std::memcpy(page_address(pg), buf, len);
    bio* b = bio_alloc(bdev, 1, op, GFP_KERNEL);
    // Positions count in 512-byte units whatever the page or erase-block size: sector 8 is byte
    // 4096.
    b->iter.sector = sector;
    __bio_add_page(b, pg, len, 0);
    int ret = submit_bio_wait(b);
    bio_put(b);
    // Must be read before __free_pages, after which the page may belong to someone else.
    last_page_clean = folio_test_flag(page_folio(pg), PG_dcache_clean);
    if (op == REQ_OP_READ && !ret)
        std::memcpy(buf, page_address(pg), len);
    __free_pages(pg, 0);
    return ret;
}

// Opens the block device whose minor is the MTD index and closes it on scope exit. A failed open
// records a test failure and leaves bdev null, so each test checks bdev before using it.
struct open_disk {
    block_device* bdev = nullptr;
    explicit open_disk(const mtd_device* mtd, blk_mode_t mode = BLK_OPEN_READ | BLK_OPEN_WRITE)
    {
        bdev = blkdev_get_by_dev(MKDEV(MTD_BLOCK_MAJOR, unsigned(mtd->index)), mode, nullptr, nullptr);
        EXPECT_FALSE(IS_ERR(bdev)) << PTR_ERR(bdev);
        if (IS_ERR(bdev))
            bdev = nullptr;
    }
    void close()
    {
        // The null check and the reset below let a test close early and still have the destructor
        // run without a second put.
        if (bdev)
            blkdev_put(bdev, nullptr);
        bdev = nullptr;
    }
    ~open_disk() { close(); }
};

// TearDown unregisters the chips after the test body has returned, so an open_disk local to the
// body is closed by then.
class MtdBlock : public Registry {};

TEST_F(MtdBlock, DiskNamedAfterTheDeviceNumber)
{
    ram_flash* f = chip({}, "blk");
    ASSERT_EQ(register_chip(f), 0);
    open_disk d(&f->mtd);
    ASSERT_NE(d.bdev, nullptr);
    EXPECT_EQ(std::string(d.bdev->bd_disk->disk_name), "mtdblock" + std::to_string(f->mtd.index));
    EXPECT_EQ(get_capacity(d.bdev->bd_disk), f->mtd.size >> 9);
}

TEST_F(MtdBlock, RequestPagesLoseTheirCleanDataCacheMark)
{
    ram_flash* f = chip({}, "blk");
    ASSERT_EQ(register_chip(f), 0);
    open_disk d(&f->mtd);
    ASSERT_NE(d.bdev, nullptr);
    std::vector<u8> buf(4096, 0x5a);
    for (blk_opf_t op : {REQ_OP_READ, REQ_OP_WRITE}) {
        // Preset to true on each pass, so a false seen below comes from this I/O and not from the
        // previous operation.
        last_page_clean = true;
        ASSERT_EQ(sector_io(d.bdev, op, 8, buf.data(), 4096), 0);
        EXPECT_FALSE(last_page_clean) << op;
    }
}

TEST_F(MtdBlock, RandomSectorIoMatchesFlashAfterClose)
{
    ram_flash* f = chip({}, "blk");
    ASSERT_EQ(register_chip(f), 0);
    // Taken before any I/O, so sectors that are never written are compared with their first
    // contents too.
    std::vector<u8> shadow(f->data);
    // The fixed seed makes a failing sequence repeat on the next run.
    std::mt19937 rnd(3);
    {
        // The inner scope ends before the final comparison, so the disk is closed when the flash
        // is examined.
        open_disk d(&f->mtd);
        ASSERT_NE(d.bdev, nullptr);
        std::vector<u8> buf(4096);
        for (int round = 0; round < 80; ++round) {
            unsigned n = 1 + rnd() % 8;
            // n is 1 to 8, and the remainder keeps sector + n below the device's sector count, so
            // no request runs past the end.
            u64 sector = rnd() % (f->mtd.size / 512 - n);
            if (rnd() % 2) {
                for (unsigned i = 0; i < n * 512; ++i)
                    buf[i] = u8(rnd());
                ASSERT_EQ(sector_io(d.bdev, REQ_OP_WRITE, sector, buf.data(), n * 512), 0);
                std::memcpy(&shadow[sector * 512], buf.data(), n * 512);
            } else {
                ASSERT_EQ(sector_io(d.bdev, REQ_OP_READ, sector, buf.data(), n * 512), 0);
                // Checked while the disk is still open: the data may come from the cached block or
                // from the flash, and must match in both cases.
                ASSERT_EQ(std::memcmp(buf.data(), &shadow[sector * 512], n * 512), 0) << sector;
            }
            // Flushes follow rounds 19, 39, 59 and 79. In the rounds between them, dirty blocks
            // get written back as writes move to other blocks.
            if (round % 20 == 19) {
                ASSERT_EQ(blkdev_issue_flush(d.bdev), 0);
            }
        }
    }
    EXPECT_TRUE(f->data == shadow);
}

TEST_F(MtdBlock, SmallWriteKeepsRestOfBlockAndWaitsForFlush)
{
    ram_flash* f = chip({}, "blk");
    ASSERT_EQ(register_chip(f), 0);
    // A varied pattern instead of erased bytes: if the write-back lost the rest of the block or
    // shifted it, the comparison at the end would show it.
    for (size_t i = 0; i < 0x10000; ++i)
        f->data[0x20000 + i] = u8(i * 7);
    std::vector<u8> before(f->data);
    open_disk d(&f->mtd);
    ASSERT_NE(d.bdev, nullptr);
    std::vector<u8> sector(512, 0xa5);
    // Byte 0x21000 is sector 264, which lies 0x1000 bytes into the erase block at 0x20000.
    ASSERT_EQ(sector_io(d.bdev, REQ_OP_WRITE, (0x20000 + 0x1000) / 512, sector.data(), 512), 0);
    EXPECT_TRUE(f->data == before) << "the write waits in the cache";
    EXPECT_TRUE(f->erase_calls.empty());
    std::vector<u8> back(512);
    ASSERT_EQ(sector_io(d.bdev, REQ_OP_READ, (0x20000 + 0x1000) / 512, back.data(), 512), 0);
    EXPECT_EQ(back, sector) << "reads see the cached block";
    ASSERT_EQ(blkdev_issue_flush(d.bdev), 0);
    // One erase of the full 64 KiB block serves a 512-byte change, because the write-back works on
    // whole erase blocks.
    ASSERT_EQ(f->erase_calls.size(), 1u);
    EXPECT_EQ(f->erase_calls[0].addr, 0x20000u);
    EXPECT_EQ(f->erase_calls[0].len, 0x10000u);
    std::vector<u8> want(before);
    std::memcpy(&want[0x21000], sector.data(), 512);
    EXPECT_TRUE(f->data == want);
}

TEST_F(MtdBlock, FailedWriteBackLosesOnlyThatBlock)
{
    ram_flash* f = chip({}, "blk");
    ASSERT_EQ(register_chip(f), 0);
    std::vector<u8> before(f->data);
    open_disk d(&f->mtd);
    ASSERT_NE(d.bdev, nullptr);
    std::vector<u8> sector(512, 0x11);
    // This succeeds because it only dirties the cached block; the error can first appear at the
    // flush.
    ASSERT_EQ(sector_io(d.bdev, REQ_OP_WRITE, 0x30000 / 512, sector.data(), 512), 0);
    // The block goes bad under the write-back: its erase fails.
    f->bad.insert(0x30000);
    EXPECT_NE(blkdev_issue_flush(d.bdev), 0);
    f->bad.clear();
    // Another block's data still arrives.
    ASSERT_EQ(sector_io(d.bdev, REQ_OP_WRITE, 0x50000 / 512, sector.data(), 512), 0);
    // No flush precedes this close, so the close itself has to write back block 0x50000.
    d.close();
    for (size_t ofs = 0; ofs < f->data.size(); ofs += 0x10000) {
        // Block 0x30000 is the one allowed to be lost, and 0x50000 was changed on purpose; its
        // written sector is checked after the loop.
        if (ofs == 0x30000 || ofs == 0x50000)
            continue;
        EXPECT_EQ(std::memcmp(&f->data[ofs], &before[ofs], 0x10000), 0) << ofs;
    }
    EXPECT_EQ(std::memcmp(&f->data[0x50000], sector.data(), 512), 0);
}

TEST_F(MtdBlock, ReadOnlyDeviceRefusesWrites)
{
    ram_flash* f = chip({}, "blk");
    // Cleared before registration, so the disk is created for a device that is already read-only.
    f->mtd.flags &= ~MTD_WRITEABLE;
    ASSERT_EQ(register_chip(f), 0);
    // The default mode also asks for write access, so this open names read access alone.
    open_disk d(&f->mtd, BLK_OPEN_READ);
    ASSERT_NE(d.bdev, nullptr);
    EXPECT_TRUE(bdev_read_only(d.bdev));
}

TEST_F(MtdBlock, RequestsFailAfterRemoval)
{
    ram_flash* f = chip({}, "blk");
    ASSERT_EQ(register_chip(f), 0);
    open_disk d(&f->mtd);
    ASSERT_NE(d.bdev, nullptr);
    std::vector<u8> buf(512);
    ASSERT_EQ(sector_io(d.bdev, REQ_OP_READ, 0, buf.data(), 512), 0);
    // Unregisters the device while its disk is still open and destroys the ram_flash, so f dangles
    // from here on and only d may be used. TearDown calls this again on an empty list.
    remove_chips();
    EXPECT_NE(sector_io(d.bdev, REQ_OP_READ, 0, buf.data(), 512), 0);
    d.close();
}

// A large sparse device: its hooks record the offsets they see.
struct big_flash {
    mtd_device mtd{};
    std::vector<unsigned long long> reads, writes, erases;
    static big_flash* of(mtd_device* m) { return static_cast<big_flash*>(m->priv); }
    // The hooks capture nothing and find their object through priv, so a big_flash must stay where
    // it was constructed: a copy's priv would still point to the first object.
    big_flash()
    {
        mtd.name = "big";
        mtd.type = MTD_NORFLASH;
        mtd.flags = MTD_WRITEABLE;
        mtd.size = 8ULL << 30;
        mtd.erasesize = 0x20000;
        mtd.writesize = 1;
        mtd.writebufsize = 1;
        mtd.priv = this;
        INIT_LIST_HEAD(&mtd.partitions);
        mtd._read = [](mtd_device* m, loff_t from, size_t len, size_t* retlen, u8* buf) {
            of(m)->reads.push_back(u64(from));
            // Nothing is stored, so reads return erased bytes whatever was written before; the
            // test looks at offsets, not data.
            std::memset(buf, 0xff, len);
            *retlen = len;
            return 0;
        };
        mtd._write = [](mtd_device* m, loff_t to, size_t len, size_t* retlen, const u8*) {
            of(m)->writes.push_back(u64(to));
            *retlen = len;
            return 0;
        };
        mtd._erase = [](mtd_device* m, erase_info* ei) {
            of(m)->erases.push_back(ei->addr);
            return 0;
        };
    }
};

TEST_F(MtdBlock, PositionsBeyondFourGiB)
{
    big_flash big;
    // Registered directly and not through chip(), so remove_chips does not know this device and
    // the test has to unregister it.
    ASSERT_EQ(mtd_device_parse_register(&big.mtd, nullptr, nullptr, nullptr, 0), 0);
    {
        open_disk d(&big.mtd);
        ASSERT_NE(d.bdev, nullptr);
        EXPECT_EQ(get_capacity(d.bdev->bd_disk), (8ULL << 30) >> 9);
        // The position lies 0x400 bytes into an erase block above 4 GiB. Cut to 32 bits it would
        // become 1 GiB + 0x20400, and the recorded offsets would differ.
        const u64 pos = (5ULL << 30) + 0x20000 + 0x400;
        std::vector<u8> buf(512, 0);
        ASSERT_EQ(sector_io(d.bdev, REQ_OP_WRITE, pos / 512, buf.data(), 512), 0);
        ASSERT_EQ(sector_io(d.bdev, REQ_OP_READ, (6ULL << 30) / 512, buf.data(), 512), 0);
        ASSERT_EQ(blkdev_issue_flush(d.bdev), 0);
        // The small write first reads its whole block from the block's start; the later read at 6
        // GiB goes to the flash at its own position.
        EXPECT_EQ(big.reads, (std::vector<unsigned long long>{(5ULL << 30) + 0x20000, 6ULL << 30}));
        EXPECT_EQ(big.erases, (std::vector<unsigned long long>{(5ULL << 30) + 0x20000}));
        EXPECT_EQ(big.writes, (std::vector<unsigned long long>{(5ULL << 30) + 0x20000}));
    }
    // Comes after the scope that closes the disk, and before TearDown, which expects an empty
    // device list.
    EXPECT_EQ(mtd_device_unregister(&big.mtd), 0);
}

}  // namespace
}  // namespace mtdtest
