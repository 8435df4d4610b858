// Attaching ubinize images and empty devices on the NAND and NOR models,
// the geometry UBI derives, the "ubi.mtd" parameter, and what writes, atomic
// changes, unmaps, bad blocks and power cuts leave for the next attach.
#include <algorithm>
#include <random>

#include <orvek/of.h>

#include "alloc_fault.h"
#include "ubi_rig.h"

namespace {

using namespace orvek;
using namespace ubitest;

// An erase block of 131072 bytes less two pages of 2048, one for each UBI header.
constexpr int NAND_LEB = 126976;

// Tests that use this fixture share the global watch object. Each starts with a fresh one, so
// faults planted by an earlier test are gone.
struct UbiTest : ::testing::Test {
    void SetUp() override
    {
        watch = flash_watch{};
        watch.active = true;
    }
    // Checks the whole test at once. Tests that load a raw dump switch the watch off for that
    // time, because the load is not UBI's own writing.
    void TearDown() override { EXPECT_EQ(watch.bit_set_violations, 0); }
};

// ---- Geometry ---------------------------------------------------------------

struct geometry_case {
    const char* name;
    u8 type;
    u32 writesize, erasesize, subpage_sft;
    u64 size;
    // Zero lets UBI choose the offset; other values are requests that it may refuse.
    int vid_hdr_offset;
    // When err is not zero, the four values after it are not compared.
    int err, hdrs_min_io, vid_off, leb_start, leb_size;
};

TEST(UbiGeometry, DerivedFromTheMtdDevice)
{
    // With 2048-byte units the headers lie at 0 and 2048 and data starts at 4096, leaving 126976
    // of 131072 bytes. With 512-byte sub-pages the VID header moves to 512 and data starts at the
    // next full page, 2048. On NOR the 64-byte headers lie back to back, so data starts at 128.
    // Offset 1000 is no multiple of 512, and 1536 is no power of two.
    const geometry_case cases[] = {
        {"nand 2048, no sub-pages", MTD_NANDFLASH, 2048, 131072, 0, 8u << 20, 0, 0, 2048, 2048, 4096, 126976},
        {"nand 2048, 512 sub-pages", MTD_NANDFLASH, 2048, 131072, 2, 8u << 20, 0, 0, 512, 512, 2048, 129024},
        {"nor, 1-byte writes", MTD_NORFLASH, 1, 65536, 0, 8u << 20, 0, 0, 1, 64, 128, 65408},
        {"offset 1000 on 512 units", MTD_NANDFLASH, 2048, 131072, 2, 8u << 20, 1000, -EINVAL, 0, 0, 0, 0},
        {"offset 2048 on 512 units", MTD_NANDFLASH, 2048, 131072, 2, 8u << 20, 2048, 0, 512, 2048, 4096, 126976},
        {"odd write size", MTD_NANDFLASH, 1536, 131072, 0, 8u << 20, 0, -EINVAL, 0, 0, 0, 0},
    };
    for (const geometry_case& c : cases) {
        SCOPED_TRACE(c.name);
        mtd_device mtd{};
        mtd.type = c.type;
        mtd.writesize = c.writesize;
        // The NOR case has a write buffer larger than its one-byte write unit; the expected header
        // unit is still 1.
        mtd.writebufsize = c.writesize == 1 ? 2048 : c.writesize;
        mtd.erasesize = c.erasesize;
        mtd.subpage_sft = int(c.subpage_sft);
        mtd.size = c.size;
        mtd.flags = MTD_WRITEABLE;
        auto ubi = std::make_unique<ubi_device>();
        ubi->mtd = &mtd;
        ubi->vid_hdr_offset = c.vid_hdr_offset;
        ASSERT_EQ(ubi_io_init_for_test(ubi.get(), 20), c.err);
        if (c.err)
            continue;
        EXPECT_EQ(ubi->hdrs_min_io_size, c.hdrs_min_io);
        EXPECT_EQ(ubi->vid_hdr_offset, c.vid_off);
        EXPECT_EQ(ubi->leb_start, c.leb_start);
        EXPECT_EQ(ubi->leb_size, c.leb_size);
        EXPECT_EQ(ubi->nor_flash, c.type == MTD_NORFLASH);
    }
}

// Reports each block as good. That the hook is set at all is what tells UBI that the device can
// have bad blocks.
int nand_isbad_never(mtd_device*, loff_t) { return 0; }

TEST(UbiGeometry, BadBlockLimitIsAShareOfTheWholeChip)
{
    const struct {
        u32 pebs;
        // The limit is pebs * per1024 / 1024, rounded up: 1000 * 20 / 1024 is 19.5 and gives 20,
        // 2048 * 20 / 1024 gives 40, and 100 * 768 / 1024 gives 75.
        int per1024, limit;
    } cases[] = {{1024, 20, 20}, {1000, 20, 20}, {2048, 20, 40}, {100, 768, 75}, {4096, 1, 4}};
    for (auto c : cases) {
        SCOPED_TRACE(c.pebs);
        mtd_device mtd{};
        mtd.type = MTD_NANDFLASH;
        mtd.writesize = mtd.writebufsize = 2048;
        mtd.erasesize = 131072;
        // Widened before multiplying: 4096 blocks of 131072 bytes are 512 MiB, and larger counts
        // would pass 32 bits.
        mtd.size = u64(c.pebs) * mtd.erasesize;
        mtd.flags = MTD_WRITEABLE;
        mtd._block_isbad = nand_isbad_never;
        auto ubi = std::make_unique<ubi_device>();
        ubi->mtd = &mtd;
        ASSERT_EQ(ubi_io_init_for_test(ubi.get(), c.per1024), 0);
        EXPECT_TRUE(ubi->bad_allowed);
        EXPECT_EQ(ubi->bad_peb_limit, c.limit);
    }
}

TEST(UbiHelpers, DataLengthAndReserve)
{
    ubi_device ubi{};
    ubi.min_io_size = 512;
    std::vector<u8> buf(2048, 0xff);
    // Trailing 0xff bytes are not counted and the rest is rounded up to the 512-byte unit. A
    // buffer of 0xff gives 0, a last byte at 100 gives 512, and one at 1536 needs 1537 bytes and
    // so gives 2048.
    EXPECT_EQ(ubi_calc_data_len(&ubi, buf.data(), 2048), 0);
    buf[100] = 0;
    EXPECT_EQ(ubi_calc_data_len(&ubi, buf.data(), 2048), 512);
    buf[1536] = 0x7f;
    EXPECT_EQ(ubi_calc_data_len(&ubi, buf.data(), 2048), 2048);

    ubi.beb_rsvd_level = 20;
    ubi.beb_rsvd_pebs = 5;
    ubi.avail_pebs = 3;
    ubi.rsvd_pebs = 10;
    // The reserve lacks 20 - 5 = 15 blocks but only 3 are available, so 3 move over: the reserve
    // goes from 5 to 8, the reserved total from 10 to 13, and none stay available.
    ubi_update_reserved(&ubi);
    EXPECT_EQ(ubi.beb_rsvd_pebs, 8);
    EXPECT_EQ(ubi.avail_pebs, 0);
    EXPECT_EQ(ubi.rsvd_pebs, 13);
}

// ---- The "ubi.mtd" parameter ------------------------------------------------

TEST(UbiParam, Fields)
{
    // The byte count has to fit an int, and its largest value is refused too: "2G" is one more
    // than that, and "0x7FFFFFFF" is exactly that. "4294967297K" would shrink to 1K if its number
    // were cut to 32 bits. An omitted count, as in "x,,10", is an error and not a default.
    const struct {
        const char* val;
        int err;
        // Whether a record is added. This is separate from err, because an empty parameter returns
        // 0 without adding one.
        bool counted;
        const char* name;
        int vid_hdr_offs, max_beb, ubi_num;
        const char* log;
    } cases[] = {
        {"rootfs,2048", 0, true, "rootfs", 2048, 0, -1, nullptr},
        {"data,1K,10,3", 0, true, "data", 1024, 10, 3, nullptr},
        {"0,0x800", 0, true, "0", 2048, 0, -1, nullptr},
        {"x,3M", 0, true, "x", 3 << 20, 0, -1, nullptr},
        {"x,2G", -EINVAL, false, nullptr, 0, 0, 0, "incorrect bytes count: \"2G\""},
        {"x,4294967297K", -EINVAL, false, nullptr, 0, 0, 0, "incorrect bytes count"},
        {"x,0x7FFFFFFF", -EINVAL, false, nullptr, 0, 0, 0, "incorrect bytes count"},
        {"x,12Q", -EINVAL, false, nullptr, 0, 0, 0, "incorrect bytes count"},
        {"x,,10", -EINVAL, false, nullptr, 0, 0, 0, "incorrect bytes count: \"\""},
        {"x,0,abc", -EINVAL, false, nullptr, 0, 0, 0, "bad value for max_beb_per1024 parameter: abc"},
        {"x,0,0,-2", -EINVAL, false, nullptr, 0, 0, 0, "bad value for ubi_num parameter: -2"},
        {"a,1,2,3,4,5,6", -EINVAL, false, nullptr, 0, 0, 0, "too many arguments at \"a,1,2,3,4,5,6\""},
        {"", 0, false, nullptr, 0, 0, 0, "UBI warning: empty 'mtd=' parameter - ignored"},
        {"0123456789012345678901234567890123456789012345678901234567890123", -EINVAL, false, nullptr, 0, 0, 0,
         "max. is 64"},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.val);
        int before = ubi_mtd_devs;
        libtest::log_capture log;
        EXPECT_EQ(ubi_mtd_param_parse(c.val, nullptr), c.err);
        EXPECT_EQ(ubi_mtd_devs, before + (c.counted ? 1 : 0));
        if (c.counted) {
            // A new record goes to the end of the table, at the index that was the count before
            // the call.
            const mtd_dev_param& p = ubi_mtd_dev_param[before];
            EXPECT_STREQ(p.name, c.name);
            EXPECT_EQ(p.vid_hdr_offs, c.vid_hdr_offs);
            EXPECT_EQ(p.max_beb_per1024, c.max_beb);
            EXPECT_EQ(p.ubi_num, c.ubi_num);
            // Takes the record out again. The table is global, and the start-up tests attach
            // whatever is listed in it.
            ubi_mtd_devs = before;
        }
        if (c.log) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        }
    }
}

// ---- ubinize images ---------------------------------------------------------

void expect_nand_image_volumes(flash& f, const std::vector<u8>& dyn, const std::vector<u8>& st)
{
    ubi_device* ubi = f.ubi();
    ASSERT_NE(ubi, nullptr);
    // The count includes UBI's internal layout volume, which is subtracted here.
    EXPECT_EQ(ubi->vol_count - 1, 3);
    ubi_volume* v0 = f.vol(0);
    ubi_volume* v1 = f.vol(1);
    ubi_volume* v2 = f.vol(2);
    ASSERT_TRUE(v0 && v1 && v2);
    EXPECT_STREQ(v0->name, "data");
    EXPECT_EQ(v0->vol_type, UBI_DYNAMIC_VOLUME);
    EXPECT_EQ(v0->reserved_pebs, 9);  // 1 MiB in LEBs of 126976 bytes
    EXPECT_STREQ(v1->name, "static");
    EXPECT_EQ(v1->vol_type, UBI_STATIC_VOLUME);
    EXPECT_EQ(v1->used_ebs, 2);
    // A static volume knows its exact length: the first LEB is full and the last one holds the
    // remaining bytes.
    EXPECT_EQ(v1->last_eb_bytes, int(st.size()) - NAND_LEB);
    EXPECT_EQ(v1->used_bytes, s64(st.size()));
    EXPECT_STREQ(v2->name, "grow");
    for (int l = 0; l < 3; l++)
        EXPECT_EQ(read_leb(ubi, v0, l, NAND_LEB), slice(dyn, size_t(l) * NAND_LEB, NAND_LEB)) << l;
    // LEB 5 lies behind the data of the image, and a LEB without data reads as 0xff.
    EXPECT_EQ(read_leb(ubi, v0, 5, NAND_LEB), std::vector<u8>(NAND_LEB, 0xff));
    EXPECT_EQ(read_leb(ubi, v1, 0, NAND_LEB, 1), slice(st, 0, NAND_LEB));
    EXPECT_EQ(read_leb(ubi, v1, 1, v1->last_eb_bytes, 1), slice(st, NAND_LEB, size_t(v1->last_eb_bytes)));
}

TEST_F(UbiTest, NandImageAttachesWithItsVolumesAndGrowsTheAutoResizeOne)
{
    auto f = flash::make_nand(64);
    f->load(read_file(fixture("nand.img")));
    std::vector<u8> dyn = read_file(fixture("nand_dyn.bin")), st = read_file(fixture("nand_static.bin"));
    libtest::log_capture log;
    ASSERT_EQ(f->attach(), 0);
    ubi_device* ubi = f->ubi();
    EXPECT_NE(log.text().find("ubi" + std::to_string(f->ubi_num) + ": attached mtd" + std::to_string(f->mtd->index) +
                              " (name \"ubitest-nand\", size 8 MiB)"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("volume 2 (\"grow\") re-sized from 17 to "), std::string::npos) << log.text();
    // Each volume's device object is set up once and then added.
    EXPECT_EQ(log.text().find("tried to init an initialized object"), std::string::npos) << log.text();
    EXPECT_EQ(ubi->image_seq, 77);
    EXPECT_EQ(ubi->leb_size, NAND_LEB);
    EXPECT_EQ(ubi->avail_pebs, 0);
    EXPECT_EQ(ubi->autoresize_vol_id, 2);
    // The flag has to be cleared in the volume table, or the next attach would try to grow the
    // volume again. The second attach below finds no volume to resize (-1).
    EXPECT_EQ(ubi->vtbl[2].flags & UBI_VTBL_AUTORESIZE_FLG, 0);
    // 64 PEBs: a limit of 20 per 1024 rounds up to 2; the grown volume
    // takes all that the other volumes, layout 2, EBA 1, WL 1 leave.
    EXPECT_EQ(ubi->bad_peb_limit, 2);
    EXPECT_EQ(ubi->beb_rsvd_pebs, 2);
    // This comes to 47: 64 blocks less 9 for "data", 2 for "static", 2 for the layout volume, 1
    // each for EBA and wear levelling, and the reserve of 2.
    EXPECT_EQ(f->vol(2)->reserved_pebs, 64 - 9 - 2 - 2 - 1 - 1 - 2);
    expect_nand_image_volumes(*f, dyn, st);
    // Pending erases and moves have to finish before the headers on the flash are checked.
    settle(ubi);
    // The arguments are the offsets of the VID header and of the data. An empty string means that
    // no problem was found.
    EXPECT_EQ(f->check_headers(2048, 4096), "");

    // Detached and attached again: the grown size and the data stay.
    ASSERT_EQ(f->detach(), 0);
    ASSERT_EQ(f->attach(), 0);
    EXPECT_EQ(f->vol(2)->reserved_pebs, 64 - 9 - 2 - 2 - 1 - 1 - 2);
    EXPECT_EQ(f->ubi()->autoresize_vol_id, -1);
    expect_nand_image_volumes(*f, dyn, st);
}

TEST_F(UbiTest, WritesChangesAndUnmapsSurviveReattach)
{
    auto f = flash::make_nand(64);
    f->load(read_file(fixture("nand.img")));
    std::vector<u8> dyn = read_file(fixture("nand_dyn.bin"));
    ASSERT_EQ(f->attach(), 0);
    ubi_device* ubi = f->ubi();
    ubi_volume* v0 = f->vol(0);
    ubi_volume* v2 = f->vol(2);
    std::vector<u8> a = nandtest::pattern(8192, 11), b = nandtest::pattern(NAND_LEB, 12);
    ASSERT_EQ(ubi_eba_write_leb(ubi, v2, 3, a.data(), 0, 4096), 0);
    // Continues where the first write ended. Pages already programmed are not written again.
    ASSERT_EQ(ubi_eba_write_leb(ubi, v2, 3, a.data() + 4096, 4096, 4096), 0);
    ASSERT_EQ(ubi_eba_atomic_leb_change(ubi, v0, 1, b.data(), NAND_LEB), 0);
    // The unmap changes the mapping at once but the flash only later, when the old block is
    // erased.
    ASSERT_EQ(ubi_eba_unmap_leb(ubi, v0, 2), 0);
    // A change to zero bytes leaves the LEB mapped but empty, which is not the same as unmapped.
    // The check after the second attach keeps the two apart.
    ASSERT_EQ(ubi_eba_atomic_leb_change(ubi, v0, 4, nullptr, 0), 0);
    EXPECT_TRUE(ubi_eba_is_mapped(v0, 4));
    // Needed before detaching: as long as the old block of LEB 2 is not erased, its headers are
    // still on the flash and the next scan would map it again.
    settle(ubi);
    EXPECT_EQ(f->check_headers(2048, 4096), "");
    ASSERT_EQ(f->detach(), 0);
    ASSERT_EQ(f->attach(), 0);
    // Attaching builds new objects, so the device and volume pointers from before the detach must
    // not be used any more.
    ubi = f->ubi();
    v0 = f->vol(0);
    v2 = f->vol(2);
    EXPECT_EQ(read_leb(ubi, v2, 3, 8192), a);
    EXPECT_EQ(read_leb(ubi, v0, 1, NAND_LEB), b);
    EXPECT_FALSE(ubi_eba_is_mapped(v0, 2));
    EXPECT_EQ(read_leb(ubi, v0, 2, NAND_LEB), std::vector<u8>(NAND_LEB, 0xff));
    EXPECT_TRUE(ubi_eba_is_mapped(v0, 4));
    EXPECT_EQ(read_leb(ubi, v0, 0, NAND_LEB), slice(dyn, 0, NAND_LEB));
}

TEST_F(UbiTest, NorImageAttachesOnTheCfiModel)
{
    auto f = flash::make_nor();
    f->load(read_file(fixture("nor.img")));
    std::vector<u8> dyn = read_file(fixture("nor_dyn.bin")), st = read_file(fixture("nor_static.bin"));
    libtest::log_capture log;
    ASSERT_EQ(f->attach(), 0);
    ubi_device* ubi = f->ubi();
    EXPECT_EQ(ubi->leb_size, NOR_LEB);
    EXPECT_EQ(ubi->min_io_size, 1);
    // An 8 MiB chip has 128 erase blocks of 64 KiB.
    EXPECT_EQ(ubi->good_peb_count, 128);
    EXPECT_FALSE(ubi->bad_allowed);
    EXPECT_EQ(ubi->image_seq, 78);
    ubi_volume* v0 = f->vol(0);
    ubi_volume* v3 = f->vol(3);
    ASSERT_TRUE(v0 && v3);
    EXPECT_STREQ(v0->name, "rootfs_data");
    for (int l = 0; l < 4; l++)
        EXPECT_EQ(read_leb(ubi, v0, l, NOR_LEB), slice(dyn, size_t(l) * NOR_LEB, NOR_LEB)) << l;
    EXPECT_EQ(v3->used_bytes, 777);
    EXPECT_EQ(read_leb(ubi, v3, 0, 777, 1), st);
    // An atomic change writes the new data to another block and erases the old one, so it
    // exercises both slow operations of the chip.
    std::vector<u8> c = nandtest::pattern(NOR_LEB, 5);
    ASSERT_EQ(ubi_eba_atomic_leb_change(ubi, v0, 0, c.data(), NOR_LEB), 0);
    settle(ubi);
    EXPECT_EQ(f->check_headers(64, 128), "");
    ASSERT_EQ(f->detach(), 0);
    ASSERT_EQ(f->attach(), 0);
    EXPECT_EQ(read_leb(f->ubi(), f->vol(0), 0, NOR_LEB), c);
    // Erases queued behind the background thread's wait for the chip, and
    // none fails.
    EXPECT_EQ(log.text().find("timed out"), std::string::npos) << log.text();
    // -5 is -EIO. The log covers both attaches and the detach between them.
    EXPECT_EQ(log.text().find("error -5 while erasing"), std::string::npos) << log.text();
}

TEST_F(UbiTest, EmptyDeviceGetsAVolumeTable)
{
    auto f = flash::make_nand(32);
    libtest::log_capture log;
    ASSERT_EQ(f->attach(), 0);
    EXPECT_NE(log.text().find("empty MTD device detected"), std::string::npos) << log.text();
    ubi_device* ubi = f->ubi();
    // The only volume is the internal layout volume.
    EXPECT_EQ(ubi->vol_count, 1);
    EXPECT_EQ(ubi->vtbl_slots, 128);
    // Internal volumes come after the slots for user volumes, so with 128 slots the layout volume
    // is at index 128. Its two LEBs hold the two copies of the volume table.
    ubi_volume* layout = ubi->volumes[ubi->vtbl_slots];
    ASSERT_NE(layout, nullptr);
    EXPECT_TRUE(ubi_eba_is_mapped(layout, 0));
    EXPECT_TRUE(ubi_eba_is_mapped(layout, 1));
    int seq = ubi->image_seq;
    settle(ubi);
    EXPECT_EQ(f->check_headers(2048, 4096), "");
    ASSERT_EQ(f->detach(), 0);
    // Cleared so that the next search sees only the second attach, which must find the table
    // written by the first.
    log.clear();
    ASSERT_EQ(f->attach(), 0);
    EXPECT_EQ(log.text().find("empty MTD device detected"), std::string::npos);
    // The sequence number was chosen for the empty device and has to be read back from the flash,
    // not chosen anew.
    EXPECT_EQ(f->ubi()->image_seq, seq);
}

// Chips of several sizes, up to one whose bad-block table and block count
// no longer fit in the first pages of the chip's first blocks: an empty
// device attaches, every block is checked, and it attaches again.
TEST_F(UbiTest, EmptyChipsOfEverySizeAttach)
{
    for (u32 blocks : {64u, 160u, 256u, 1024u}) {
        SCOPED_TRACE(blocks);
        auto f = flash::make_nand(blocks);
        libtest::log_capture log;
        ASSERT_EQ(f->attach(), 0) << log.text();
        EXPECT_EQ(f->ubi()->bad_peb_count, 0);
        // Each block the MTD device offers must be counted as good, so the expected count comes
        // from the device's own size.
        EXPECT_EQ(u32(f->ubi()->good_peb_count), u32(f->mtd->size / f->mtd->erasesize));
        EXPECT_EQ(log.text().find("error"), std::string::npos) << log.text();
        ASSERT_EQ(f->detach(), 0);
        ASSERT_EQ(f->attach(), 0) << log.text();
    }
}

TEST_F(UbiTest, AttachingTwiceIsRefused)
{
    auto f = flash::make_nand(16);
    ASSERT_EQ(f->attach(), 0);
    // A direct attach call works on a reference held by its caller. The refused call does not use
    // it up, so it is given back below.
    ASSERT_EQ(__get_mtd_device(f->mtd), 0);
    libtest::log_capture log;
    {
        // ubi_attach_mtd_dev expects its caller to hold this mutex. The inner scope releases it
        // before detach is called.
        mutex_guard guard(&ubi_devices_mutex);
        EXPECT_EQ(ubi_attach_mtd_dev(f->mtd, UBI_DEV_NUM_AUTO, 0, 0, false, false), -EEXIST);
    }
    __put_mtd_device(f->mtd);
    EXPECT_NE(log.text().find("ubi: mtd" + std::to_string(f->mtd->index) + " is already attached to ubi"),
              std::string::npos);
    // A reference held keeps the device attached.
    ubi_device* ubi = ubi_get_device(f->ubi_num);
    ASSERT_NE(ubi, nullptr);
    EXPECT_EQ(f->detach(), -EBUSY);
    ubi_put_device(ubi);
    EXPECT_EQ(f->detach(), 0);
}

TEST_F(UbiTest, FailedEraseMarksBadAndShrinksTheReserve)
{
    auto f = flash::make_nand(64);
    f->load(read_file(fixture("nand.img")));
    ASSERT_EQ(f->attach(), 0);
    ubi_device* ubi = f->ubi();
    // Work left over from attaching could still move blocks, so it is finished before the counts
    // and the block number are taken.
    settle(ubi);
    int reserve = ubi->beb_rsvd_pebs, good = ubi->good_peb_count;
    ubi_volume* v0 = f->vol(0);
    // The physical block behind LEB 0, which the unmap below sends to be erased.
    int pnum = v0->eba_tbl->entries[0].pnum;
    ASSERT_GE(pnum, 0);
    watch.fail_erase_pnum = pnum;
    libtest::log_capture log;
    // Returns 0 although the erase is going to fail, because the erase is only queued here and
    // runs during the settle below.
    ASSERT_EQ(ubi_eba_unmap_leb(ubi, v0, 0), 0);
    settle(ubi);
    EXPECT_NE(log.text().find("mark PEB " + std::to_string(pnum) + " as bad"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find(std::to_string(reserve - 1) + " PEBs left in the reserve"), std::string::npos);
    EXPECT_EQ(ubi->beb_rsvd_pebs, reserve - 1);
    EXPECT_EQ(ubi->good_peb_count, good - 1);
    EXPECT_EQ(ubi->bad_peb_count, 1);
    // Wear levelling no longer knows the block, so it cannot be handed out again.
    EXPECT_EQ(ubi->lookuptbl[pnum], nullptr);
    // One bad block is covered by the reserve and must not turn the device read-only.
    EXPECT_EQ(ubi->ro_mode, 0);
    ASSERT_EQ(f->detach(), 0);
    // Erases work again, so the bad block counted after this attach can only come from the mark on
    // the flash.
    watch.fail_erase_pnum = -1;
    ASSERT_EQ(f->attach(), 0);
    EXPECT_EQ(f->ubi()->bad_peb_count, 1);
}

// ---- Power cuts -------------------------------------------------------------

// A bounded run of changes is cut at each of its programs and erases in
// turn; the next attach must succeed, every changed LEB must be old or new,
// and changes completed before the cut must stay.
TEST_F(UbiTest, CutAtEveryProgramAndEraseLeavesOldOrNew)
{
    auto base = flash::make_nand(32);
    base->load(read_file(fixture("nand.img")));
    // One dump serves as the starting state of each round, so all rounds begin with the same flash
    // contents.
    std::vector<u8> img = base->dump();
    base.reset();
    std::vector<u8> dyn = read_file(fixture("nand_dyn.bin"));
    const int changes = 4;
    std::vector<std::vector<u8>> data;
    for (int i = 0; i < changes; i++)
        data.push_back(nandtest::pattern(NAND_LEB, 100 + u32(i)));
    // Negative until the first round has counted the operations. That round runs without a cut;
    // the following rounds, 1 to total, cut at their own number.
    long total = -1;
    for (long cut = 0; total < 0 || cut <= total; cut++) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        auto f = flash::make_nand(32);
        // Loading the dump is not UBI's work, so the watch must neither judge nor count it.
        watch.active = false;
        f->load(img);
        watch.active = true;
        {
            nandtest::quiet_log quiet;
            ASSERT_EQ(f->attach(), 0);
            settle(f->ubi());
            // Attaching and its follow-up work are done, so the numbers start at the first change.
            watch.ops = 0;
            watch.cut_at = total < 0 ? -1 : cut;
            int done = 0;
            for (int i = 0; i < changes; i++) {
                // Alternating LEBs 0 and 1, so that each change retires a PEB.
                if (ubi_eba_atomic_leb_change(f->ubi(), f->vol(0), i % 2, data[size_t(i)].data(), NAND_LEB))
                    break;
                done = i + 1;
            }
            // Erasures after the cut fail; only the flash's state matters.
            (void)ubi_wl_flush(f->ubi(), UBI_ALL, UBI_ALL);
            // Read after the flush, so that the erases of the retired blocks are counted as well.
            if (total < 0)
                total = watch.ops;
            ASSERT_EQ(f->detach(1), 0);
            // The power is back: the flash accepts programs and erases again before the next
            // attach.
            watch.cut = false;
            watch.cut_at = -1;
            // Whatever the cut left, the scan's result passes its self-check.
            watch.chk_gen_at_attach = true;
            ASSERT_EQ(f->attach(), 0);
            watch.chk_gen_at_attach = false;
            for (int l = 0; l < 2; l++) {
                std::vector<u8> got = read_leb(f->ubi(), f->vol(0), l, NAND_LEB);
                // The newest completed change of this LEB, or the one in flight.
                int last_done = -1;
                for (int i = 0; i < done; i++)
                    if (i % 2 == l)
                        last_done = i;
                // Example: with done == 3, LEB 0 must hold change 2. LEB 1 may hold change 1, or
                // change 3, which was under way at the cut. A LEB without a completed change still
                // has the data of the image.
                std::vector<u8> old = last_done >= 0 ? data[size_t(last_done)] : slice(dyn, size_t(l) * NAND_LEB, NAND_LEB);
                // Once all changes are done none is in flight, and the test below then does not
                // index data past its end.
                bool in_flight = done < changes && done % 2 == l;
                bool ok = got == old || (in_flight && got == data[size_t(done)]);
                EXPECT_TRUE(ok) << "LEB " << l << " after " << done << " changes";
            }
        }
    }
    // Makes sure that the counting round really saw programs and erases; with a total near zero
    // the loop would prove little.
    EXPECT_GT(total, 8);
}

// ---- The scan's self-check ---------------------------------------------------

TEST_F(UbiTest, ScanSelfCheckPassesOnImagesAndAnEmptyDevice)
{
    struct image_case {
        const char* name;
        bool nor;
        const char* image;  // none: an erased device
    };
    const image_case cases[] = {
        {"nand image", false, "nand.img"},
        {"nor image", true, "nor.img"},
        {"erased nand", false, nullptr},
    };
    for (const image_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = c.nor ? flash::make_nor() : flash::make_nand(64);
        if (c.image)
            f->load(read_file(fixture(c.image)));
        // Stays set for both attaches of the round, so the scan checks itself on the fresh flash
        // and again on what UBI has written since.
        watch.chk_gen_at_attach = true;
        libtest::log_capture log;
        ASSERT_EQ(f->attach(), 0) << log.text();
        EXPECT_EQ(log.text().find("not referred"), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find("bad attaching"), std::string::npos) << log.text();
        // Written, detached and attached again: still consistent.
        settle(f->ubi());
        ASSERT_EQ(f->detach(), 0);
        ASSERT_EQ(f->attach(), 0) << log.text();
        watch.chk_gen_at_attach = false;
    }
}

TEST_F(UbiTest, ScanSelfCheckRefusesAVidHeaderThatDiffersWhenReadAgain)
{
    struct tamper_case {
        const char* name;
        std::function<int(ubi_vid_hdr*)> tamper;
        int err;
        const char* message;
    };
    // The self-check reads each VID header again and compares it with the scan's result, and the
    // hook changes that second read. A header that differs gives -EINVAL. One that cannot be read
    // gives -EIO, also for UBI_IO_CORRUPT_HDR, which is a positive code (3) and not an errno.
    const tamper_case cases[] = {
        {"lnum", [](ubi_vid_hdr* h) { h->lnum = cpu_to_be32(be32_to_cpu(h->lnum) + 1); return 0; }, -EINVAL,
         "bad lnum 0"},
        {"sqnum", [](ubi_vid_hdr* h) { h->sqnum = cpu_to_be64(be64_to_cpu(h->sqnum) + 1000); return 0; }, -EINVAL,
         "bad sqnum "},
        {"vol_id", [](ubi_vid_hdr* h) { h->vol_id = cpu_to_be32(be32_to_cpu(h->vol_id) + 7); return 0; }, -EINVAL,
         "bad vol_id "},
        {"compat", [](ubi_vid_hdr* h) { h->compat = 9; return 0; }, -EINVAL, "bad compat 9"},
        {"data_pad", [](ubi_vid_hdr* h) { h->data_pad = cpu_to_be32(8); return 0; }, -EINVAL, "bad data_pad "},
        {"used_ebs", [](ubi_vid_hdr* h) { h->used_ebs = cpu_to_be32(be32_to_cpu(h->used_ebs) + 3); return 0; },
         -EINVAL, "bad used_ebs "},
        {"type", [](ubi_vid_hdr* h) { h->vol_type = h->vol_type == 1 ? 2 : 1; return 0; }, -EINVAL, "bad vol_type"},
        {"read error", [](ubi_vid_hdr*) { return -EIO; }, -EIO, "VID header is not OK (-5)"},
        {"corrupt header", [](ubi_vid_hdr*) { return UBI_IO_CORRUPT_HDR; }, -EIO, "VID header is not OK (3)"},
    };
    for (const tamper_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = flash::make_nand(64);
        f->load(read_file(fixture("nand.img")));
        watch.chk_gen_at_attach = true;
        watch.tamper_reread = c.tamper;
        libtest::log_capture log;
        EXPECT_EQ(f->attach(), c.err);
        // Shows that the hook ran, so the failure comes from the planted difference.
        EXPECT_TRUE(watch.tampered);
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
        if (c.err == -EINVAL) {
            EXPECT_NE(log.text().find("bad attaching information about volume "), std::string::npos) << log.text();
        }
        // Without the planted difference the same flash attaches.
        watch.tamper_reread = nullptr;
        ASSERT_EQ(f->attach(), 0);
        watch.chk_gen_at_attach = false;
    }
}

// ---- Random model check -----------------------------------------------------

TEST_F(UbiTest, RandomOperationsAgreeWithAByteModel)
{
    auto f = flash::make_nand(32);
    ASSERT_EQ(f->attach(), 0);
    // One dynamic volume made through the volume table.
    ubi_device* ubi = f->ubi();
    ubi_vtbl_record rec = {};
    int lebs = 8;
    rec.reserved_pebs = cpu_to_be32(u32(lebs));
    rec.alignment = cpu_to_be32(1);
    rec.vol_type = UBI_VID_DYNAMIC;
    // The length of "rand" without a terminating null.
    rec.name_len = cpu_to_be16(4);
    std::memcpy(rec.name, "rand", 4);
    // This changes the table on the flash; the volume itself appears when the device is attached
    // again and the table is read.
    ASSERT_EQ(ubi_change_vtbl_record(ubi, 0, &rec), 0);
    ASSERT_EQ(f->detach(), 0);
    ASSERT_EQ(f->attach(), 0);
    ASSERT_NE(f->vol(0), nullptr);
    // What each LEB should read as. Bytes never written are 0xff, as in an unmapped LEB.
    std::vector<std::vector<u8>> model(size_t(lebs), std::vector<u8>(NAND_LEB, 0xff));
    // This is also the offset of the next append, because the pages of a LEB are programmed in
    // order and once each.
    std::vector<int> written(size_t(lebs), 0);  // bytes written from the start of each LEB
    // The fixed seed gives the same sequence on each run, so a failing step can be repeated.
    std::mt19937 rng(7);
    int failing = -1;
    nandtest::quiet_log quiet;
    for (int step = 0; step < 150; step++) {
        ubi = f->ubi();
        ubi_volume* v = f->vol(0);
        int l = int(rng() % u32(lebs));
        if (step == 60) {
            // Programs into the free PEB handed out next start failing: the
            // data goes elsewhere and the PEB ends up marked bad.
            failing = rb_entry(ubi->free.rb_node, ubi_wl_entry, rb)->pnum;
            watch.fail_write_pnum = failing;
            std::vector<u8> d = nandtest::pattern(2048, 60);
            // Unmapping first makes the write ask for a new block, which is how it meets the
            // failing one.
            ASSERT_EQ(ubi_eba_unmap_leb(ubi, v, l), 0);
            ASSERT_EQ(ubi_eba_write_leb(ubi, v, l, d.data(), 0, 2048), 0);
            model[size_t(l)].assign(NAND_LEB, 0xff);
            std::memcpy(model[size_t(l)].data(), d.data(), 2048);
            written[size_t(l)] = 2048;
            settle(ubi);
            EXPECT_EQ(ubi->bad_peb_count, 1);
            EXPECT_EQ(ubi->lookuptbl[failing], nullptr);
            continue;
        }
        switch (rng() % 5) {
        case 0: {  // append a page
            // 62 pages of 2048 bytes fill a LEB, and a full one is left alone.
            if (written[size_t(l)] >= NAND_LEB)
                break;
            std::vector<u8> d = nandtest::pattern(2048, rng());
            ASSERT_EQ(ubi_eba_write_leb(ubi, v, l, d.data(), written[size_t(l)], 2048), 0);
            std::memcpy(&model[size_t(l)][size_t(written[size_t(l)])], d.data(), 2048);
            written[size_t(l)] += 2048;
            break;
        }
        case 1: {
            // One to four pages, 2048 to 8192 bytes.
            int len = int(rng() % 4 + 1) * 2048;
            std::vector<u8> d = nandtest::pattern(size_t(len), rng());
            ASSERT_EQ(ubi_eba_atomic_leb_change(ubi, v, l, d.data(), len), 0);
            // An atomic change replaces the whole LEB, so everything behind the new data reads as
            // 0xff again.
            model[size_t(l)].assign(NAND_LEB, 0xff);
            std::memcpy(model[size_t(l)].data(), d.data(), size_t(len));
            written[size_t(l)] = len;
            break;
        }
        case 2:
            ASSERT_EQ(ubi_eba_unmap_leb(ubi, v, l), 0);
            model[size_t(l)].assign(NAND_LEB, 0xff);
            written[size_t(l)] = 0;
            break;
        case 3: {
            // A corrected bit flip in the LEB's first page asks for a scrub.
            int pnum = v->eba_tbl->entries[l].pnum;
            // An unmapped LEB has a negative block number and no page to damage. A block has 64
            // pages and the first two hold the headers, so page 2 is the first one with data.
            if (pnum >= 0)
                host_nand_inject_flip(&f->nand->model, u32(pnum) * 64 + 2, 10, 0x04);
            // The read must return the corrected bytes, also when the flip has just been planted.
            EXPECT_EQ(read_leb(ubi, v, l, NAND_LEB), model[size_t(l)]);
            break;
        }
        case 4:
            // One in four of these picks attaches again, about one step in twenty.
            if (rng() % 4 == 0) {
                settle(ubi);
                ASSERT_EQ(f->detach(), 0);
                ASSERT_EQ(f->attach(), 0);
            }
            break;
        }
        if (step % 10 == 0) {
            // A block that waits for its erase is in none of the places counted below, so the
            // queue has to be empty first.
            settle(f->ubi());
            // Fetched again because the step above may have attached the device anew.
            ubi = f->ubi();
            // Each good PEB is in exactly one place of wear levelling.
            std::vector<int> places(size_t(ubi->peb_count), 0);
            for (rb_root* t : {&ubi->used, &ubi->free, &ubi->scrub, &ubi->erroneous})
                for (rb_node* n = rb_first(t); n; n = rb_next(n))
                    places[size_t(rb_entry(n, ubi_wl_entry, rb)->pnum)]++;
            // The protection queue keeps recently used blocks on lists and not in a tree, so it is
            // walked separately.
            for (int q = 0; q < UBI_PROT_QUEUE_LEN; q++)
                for (ubi_wl_entry& e : list_entries<&ubi_wl_entry::list>(&ubi->pq[q]))
                    places[size_t(e.pnum)]++;
            int known = 0;
            for (int p = 0; p < ubi->peb_count; p++) {
                known += ubi->lookuptbl[p] != nullptr;
                // A block without a lookup entry, such as the one marked bad, must be in no place
                // at all. A count of 2 would mean that one block could be handed out twice.
                EXPECT_EQ(places[size_t(p)], ubi->lookuptbl[p] ? 1 : 0) << "PEB " << p;
            }
            // Blocks with corrupted contents count as good but are kept away from wear levelling.
            EXPECT_EQ(known, ubi->good_peb_count - ubi->corr_peb_count);
            EXPECT_EQ(ubi->works_count, 0);
        }
    }
    settle(f->ubi());
    for (int l = 0; l < lebs; l++)
        EXPECT_EQ(read_leb(f->ubi(), f->vol(0), l, NAND_LEB), model[size_t(l)]) << l;
    // The failed program was handled by moving the data, so the device must not have become
    // read-only.
    EXPECT_EQ(f->ubi()->ro_mode, 0);
    EXPECT_EQ(f->ubi()->bad_peb_count, 1);
    EXPECT_EQ(f->ubi()->lookuptbl[failing], nullptr);
    EXPECT_EQ(f->check_headers(2048, 4096), "");
}

}  // namespace

namespace {

// Each allocation made while attaching fails in turn: the attach fails
// cleanly or copes, nothing allocated during it is left once it failed (or
// once the device is detached again), and the MTD reference goes back.
TEST_F(UbiTest, EachAllocationOfAttachFailedInTurn)
{
    auto base = flash::make_nand(32);
    base->load(read_file(fixture("nand_small.img")));
    std::vector<u8> img = base->dump();
    base.reset();
    // UBI's code lies between its first and last files in the image.
    const void* fns[] = {reinterpret_cast<const void*>(&ubi_add_to_av), reinterpret_cast<const void*>(&ubi_attach),
                         reinterpret_cast<const void*>(&ubi_attach_mtd_dev), reinterpret_cast<const void*>(&ubi_msg),
                         reinterpret_cast<const void*>(&ubi_eba_init), reinterpret_cast<const void*>(&ubi_io_read),
                         reinterpret_cast<const void*>(&ubi_read_volume_table),
                         reinterpret_cast<const void*>(&ubi_wl_init), reinterpret_cast<const void*>(&ubi_wl_close),
                         reinterpret_cast<const void*>(&ubi_thread)};
    faults.lo = *std::min_element(std::begin(fns), std::end(fns));
    // The margins are needed because the list holds the start addresses of functions: the body of
    // the highest one lies beyond its address, and other functions can lie on either side.
    faults.hi = static_cast<const char*>(*std::max_element(std::begin(fns), std::end(fns))) + 0x4000;
    faults.lo = static_cast<const char*>(faults.lo) - 0x4000;
    // Negative until the first round has counted the allocations without failing one.
    long total = -1;
    int failures = 0;
    for (long n = 0; total < 0 || n < total; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        auto f = flash::make_nand(32);
        watch.active = false;
        f->load(img);
        watch.active = true;
        // Taken before attaching, for comparison once the round is over.
        int refs = f->mtd->refcnt.refs.counter;
        int err;
        {
            nandtest::quiet_log quiet;
            // Arming also clears the table of live blocks, so what the setup above allocated is
            // not counted as left over.
            alloc_fault_arm(total < 0 ? -1 : n);
            err = f->attach();
            // Attaching may succeed although an allocation failed, for example one made for
            // background work. The device is then detached, so that the leak check applies to this
            // outcome as well.
            if (!err) {
                // A work whose allocation failed is queued again.
                (void)ubi_wl_flush(f->ubi(), UBI_ALL, UBI_ALL);
                settle(f->ubi());
                EXPECT_EQ(f->detach(), 0);
            }
            // Only after the detach: frees are not recorded while disarmed, and released blocks
            // would look like leaks.
            faults.armed = false;
        }
        if (total < 0) {
            ASSERT_EQ(err, 0);
            total = faults.count;
        }
        failures += err != 0;
        // If the table had been full, the zero expected below would prove nothing.
        EXPECT_FALSE(faults.overflow);
        EXPECT_EQ(faults.nlive, 0) << "blocks left after attach with error " << err;
        EXPECT_EQ(f->mtd->refcnt.refs.counter, refs);
        if (err) {
            EXPECT_EQ(err, -ENOMEM);
        }
    }
    EXPECT_GT(total, 20);
    // If no attach failed, the address range probably did not cover UBI's code.
    EXPECT_GT(failures, 0);
}

}  // namespace

namespace {

// Searches the UBI devices for the one on this MTD device and gives -1 if there is none. It is for
// tests in which the attach happens inside the code under test, so its number is not returned to
// them.
int ubi_num_of(mtd_device* mtd)
{
    for (int i = 0; i < UBI_MAX_DEVICES; i++) {
        ubi_device* ubi = ubi_get_device(i);
        if (!ubi)
            continue;
        bool match = ubi->mtd == mtd;
        // Each reference is given back at once, after the comparison that needs it; a reference
        // kept here would make a later detach fail with -EBUSY.
        ubi_put_device(ubi);
        if (match)
            return i;
    }
    return -1;
}

// A partition whose device-tree node is marked "orvek,ubi" is attached as
// soon as the MTD layer announces it.
TEST_F(UbiTest, MarkedPartitionIsAttachedWhenAnnounced)
{
    device_node* np = of_find_node_by_path("/ubi-tests/partition@0");
    ASSERT_NE(np, nullptr);
    // Put together step by step because the name, the image and the node all have to be in place
    // before the device is registered: the attach happens inside that call.
    auto f = std::make_unique<flash>();
    nandtest::chip_config c;
    c.g.blocks = 32;
    f->nand = std::make_unique<nandtest::rig>(c);
    f->nand->start();
    f->mtd = f->nand->mtd();
    f->mtd->name = "ubitest-marked";
    f->load(read_file(fixture("nand_small.img")));
    f->mtd->dev.of_node = np;
    libtest::log_capture log;
    ASSERT_EQ(mtd_device_parse_register(f->mtd, nullptr, nullptr, nullptr, 0), 0);
    // Set by hand, since f->attach() was not used and ubi(), vol() and detach() rely on the
    // number.
    f->ubi_num = ubi_num_of(f->mtd);
    ASSERT_GE(f->ubi_num, 0) << log.text();
    EXPECT_NE(log.text().find("attached mtd" + std::to_string(f->mtd->index) + " (name \"ubitest-marked\""),
              std::string::npos);
    EXPECT_STREQ(f->vol(0)->name, "one");
    EXPECT_EQ(f->detach(), 0);
    of_node_put(np);
}

// At the late start-up level, the "ubi.mtd" records are attached in order;
// without any, a partition named "data" whose first good block begins with
// "UBI#" is.
TEST_F(UbiTest, StartUpAttachesTheNamedPartitions)
{
    auto f = flash::make_nand(32);
    f->load(read_file(fixture("nand_small.img")));
    std::string param = std::string("ubitest-nand,2048");
    ASSERT_EQ(ubi_mtd_param_parse(param.c_str(), nullptr), 0);
    libtest::log_capture log;
    EXPECT_EQ(ubi_init_attach(), 0);
    // Drops the record again, or the second start-up below would also try to attach this
    // partition.
    ubi_mtd_devs -= 1;
    f->ubi_num = ubi_num_of(f->mtd);
    ASSERT_GE(f->ubi_num, 0) << log.text();
    // The offset given in the parameter reached the device.
    EXPECT_EQ(f->ubi()->vid_hdr_offset, 2048);
    EXPECT_EQ(f->detach(), 0);

    // A record naming no device (nor a path) is reported and skipped.
    ASSERT_EQ(ubi_mtd_param_parse("no-such-flash", nullptr), 0);
    log.clear();
    // One bad record does not make start-up fail; the error, -2 for -ENOENT, appears only in the
    // log.
    EXPECT_EQ(ubi_init_attach(), 0);
    ubi_mtd_devs -= 1;
    EXPECT_NE(log.text().find("UBI error: cannot open mtd no-such-flash, error -2"), std::string::npos)
        << log.text();
}

TEST_F(UbiTest, StartUpAutoAttachesAUbiDataPartition)
{
    // The second round fills the first 4096 bytes with 0x42, so the partition has the right name
    // but no UBI header.
    for (bool ubi_magic : {true, false}) {
        SCOPED_TRACE(ubi_magic);
        auto f = std::make_unique<flash>();
        nandtest::chip_config c;
        c.g.blocks = 32;
        f->nand = std::make_unique<nandtest::rig>(c);
        f->nand->start();
        f->mtd = f->nand->mtd();
        f->mtd->name = "data";
        ASSERT_EQ(mtd_device_parse_register(f->mtd, nullptr, nullptr, nullptr, 0), 0);
        std::vector<u8> img = read_file(fixture("nand_small.img"));
        if (!ubi_magic)
            img.assign(4096, 0x42);
        // Loading after registration is early enough here, because the contents are looked at only
        // when ubi_init_attach runs.
        f->load(img);
        libtest::log_capture log;
        EXPECT_EQ(ubi_init_attach(), 0);
        f->ubi_num = ubi_num_of(f->mtd);
        if (ubi_magic) {
            EXPECT_NE(log.text().find("UBI: auto-attach mtd" + std::to_string(f->mtd->index)), std::string::npos)
                << log.text();
            ASSERT_GE(f->ubi_num, 0);
            EXPECT_EQ(f->detach(), 0);
        } else {
            EXPECT_EQ(f->ubi_num, -1);
            EXPECT_NE(log.text().find("UBI error: no valid UBI magic found inside mtd" + std::to_string(f->mtd->index)),
                      std::string::npos)
                << log.text();
        }
    }
}

}  // namespace

namespace {

// Walks the whole tree, because it is ordered by erase counter first and a block number alone
// cannot be looked up directly. No lock is taken, so callers let the background work finish first.
bool in_free(ubi_device* ubi, int pnum)
{
    for (rb_node* n = rb_first(&ubi->free); n; n = rb_next(n))
        if (rb_entry(n, ubi_wl_entry, rb)->pnum == pnum)
            return true;
    return false;
}

TEST_F(UbiTest, BitflipCheckOfAFreePebQueuesATorturedErase)
{
    auto f = flash::make_nand(32);
    f->load(read_file(fixture("nand_small.img")));
    ASSERT_EQ(f->attach(), 0);
    ubi_device* ubi = f->ubi();
    settle(ubi);
    // The leftmost entry, which is a free block with the lowest erase counter.
    int pnum = rb_entry(rb_first(&ubi->free), ubi_wl_entry, rb)->pnum;
    EXPECT_EQ(ubi_bitflip_check(ubi, pnum, 0), 0);  // clean: nothing to do
    host_nand_inject_flip(&f->nand->model, u32(pnum) * 64 + 5, 100, 0x10);
    libtest::log_capture log;
    // The flip can be corrected, so this is reported as -EUCLEAN and not as a read error, and one
    // erase is queued for the block.
    EXPECT_EQ(ubi_bitflip_check(ubi, pnum, 0), -EUCLEAN);
    EXPECT_EQ(ubi->works_count, 1);
    settle(ubi);
    EXPECT_NE(log.text().find("run torture test for PEB " + std::to_string(pnum)), std::string::npos) << log.text();
    // The block passed the torture test and is back among the free ones instead of being marked
    // bad.
    EXPECT_TRUE(in_free(ubi, pnum));
    EXPECT_EQ(ubi_bitflip_check(ubi, pnum, 0), 0);  // the erase took the flip away
    // Block numbers run from 0 to peb_count - 1, so this is the first invalid one.
    EXPECT_EQ(ubi_bitflip_check(ubi, ubi->peb_count, 0), -EINVAL);
    // Forced on a PEB holding data: it is scrubbed, and its data stays.
    ubi_volume* v0 = f->vol(0);
    std::vector<u8> d = nandtest::pattern(2048, 9);
    ASSERT_EQ(ubi_eba_write_leb(ubi, v0, 0, d.data(), 0, 2048), 0);
    int used = v0->eba_tbl->entries[0].pnum;
    settle(ubi);
    // With the last argument set, a scrub is queued without a bit flip being needed, and the call
    // returns 0.
    EXPECT_EQ(ubi_bitflip_check(ubi, used, 1), 0);
    settle(ubi);
    // Scrubbing copies the LEB to another block, so the number must change while the data read
    // below stays the same.
    EXPECT_NE(v0->eba_tbl->entries[0].pnum, used);
    EXPECT_EQ(slice(read_leb(ubi, v0, 0, NAND_LEB), 0, 2048), d);
}

}  // namespace
