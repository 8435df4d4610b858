// Header reads of an attached device, on header bytes laid by hand in a
// spare eraseblock of the NOR model: what each read returns and prints; the
// torture test; and read-only mode.
#include <functional>

#include "ubi_rig.h"

namespace {

using namespace orvek;
using namespace ubitest;

constexpr int SPARE = 100;  // erased and never handed out during the test

// The offsets are those the NOR device expects, with the VID header at 64 and data at 128. The
// checksum stays zero until seal fills it in.
ubi_ec_hdr good_ec()
{
    ubi_ec_hdr ec{};
    ec.magic = cpu_to_be32(UBI_EC_HDR_MAGIC);
    ec.version = 1;
    ec.ec = cpu_to_be64(7);
    ec.vid_hdr_offset = cpu_to_be32(64);
    ec.data_offset = cpu_to_be32(128);
    ec.image_seq = cpu_to_be32(78);
    return ec;
}

// The fields left at zero suit a dynamic LEB that is not a copy: LEB 0, no data size, no copy flag
// and no compat value.
ubi_vid_hdr good_vid()
{
    ubi_vid_hdr v{};
    v.magic = cpu_to_be32(UBI_VID_HDR_MAGIC);
    v.version = 1;
    v.vol_type = UBI_VID_DYNAMIC;
    v.vol_id = cpu_to_be32(0);
    v.sqnum = cpu_to_be64(5);
    return v;
}

template <typename H>
void seal(H& h)
{
    // The checksum covers the first 60 bytes of the 64-byte header and is stored in the last four,
    // so sealing must follow the final edit.
    h.hdr_crc = cpu_to_be32(crc_rule(&h, 60));
}

struct UbiIo : ::testing::Test {
    std::unique_ptr<flash> f;
    void SetUp() override
    {
        watch = flash_watch{};
        f = flash::make_nor();
        f->load(read_file(fixture("nor.img")));
        ASSERT_EQ(f->attach(), 0);
        settle(f->ubi());
        // The spare PEB goes out of wear levelling's hands for the test.
        ubi_device* ubi = f->ubi();
        ubi_wl_entry* e = ubi->lookuptbl[SPARE];
        ASSERT_NE(e, nullptr);
        // The entry must leave the free tree, the count and the lookup table before it is freed.
        // Otherwise the device could hand the PEB out under the test or follow a dangling pointer.
        rb_erase(&e->rb, &ubi->free);
        ubi->free_count--;
        ubi->lookuptbl[SPARE] = nullptr;
        kmem_cache_free(ubi_wl_entry_slab, e);
    }
    // This points straight into the memory of the chip model, so changes made through it bypass
    // the MTD layer and may set bits without an erase.
    u8* spare() { return f->nor->f.data + size_t(SPARE) * NOR_PEB; }
    // A null header leaves its 64 bytes erased. Only the first 256 bytes of the PEB are reset;
    // what lies behind them stays as it was.
    void lay(const void* ec, const void* vid)
    {
        std::memset(spare(), 0xff, 256);
        if (ec)
            std::memcpy(spare(), ec, 64);
        if (vid)
            std::memcpy(spare() + 64, vid, 64);
    }
};

TEST_F(UbiIo, EcHeaderResults)
{
    // A null edit stands for an erased PEB, and a null log for no expected message. Without reseal
    // the checksum belongs to the header before the edit, which is how the bad CRC case stores
    // counter 8 under the checksum for 7. The others are sealed again, so the edited field alone
    // decides. The counter 0x80000000 is one above the largest signed 32-bit value.
    const struct {
        const char* name;
        std::function<void(ubi_ec_hdr&)> edit;
        bool reseal;
        int result;
        const char* log;
    } cases[] = {
        {"valid", [](ubi_ec_hdr&) {}, true, 0, nullptr},
        {"erased", nullptr, false, UBI_IO_EMPTY, "no EC header found at PEB 100, only 0xFF bytes"},
        {"bad magic", [](ubi_ec_hdr& h) { h.magic = cpu_to_be32(0x55424900); }, true, UBI_IO_CORRUPT_HDR,
         "bad magic number at PEB 100: 55424900 instead of 55424923"},
        {"bad CRC", [](ubi_ec_hdr& h) { h.ec = cpu_to_be64(8); }, false, UBI_IO_CORRUPT_HDR,
         "bad EC header CRC at PEB 100"},
        {"other VID header offset", [](ubi_ec_hdr& h) { h.vid_hdr_offset = cpu_to_be32(128); }, true, -EINVAL,
         "bad VID header offset 128, expected 64"},
        {"other data offset", [](ubi_ec_hdr& h) { h.data_offset = cpu_to_be32(256); }, true, -EINVAL,
         "bad data offset 256, expected 128"},
        {"version 2", [](ubi_ec_hdr& h) { h.version = 2; }, true, -EINVAL,
         "node with incompatible UBI version found: this UBI version is 1, image version is 2"},
        {"erase counter too large", [](ubi_ec_hdr& h) { h.ec = cpu_to_be64(0x80000000ull); }, true, -EINVAL,
         "bad erase counter 2147483648"},
    };
    ubi_device* ubi = f->ubi();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ubi_ec_hdr h = good_ec();
        seal(h);
        if (c.edit) {
            c.edit(h);
            if (c.reseal)
                seal(h);
            lay(&h, nullptr);
        } else {
            lay(nullptr, nullptr);
        }
        ubi_ec_hdr got{};
        libtest::log_capture log;
        EXPECT_EQ(ubi_io_read_ec_hdr(ubi, SPARE, &got, 1), c.result);
        if (c.log) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        }
        // Negative results mean a header with a good checksum but unacceptable contents, and these
        // bring the validation message. Empty and corrupted headers return positive codes.
        if (c.result < 0) {
            EXPECT_NE(log.text().find("validation failed for PEB 100"), std::string::npos);
        }
        log.clear();
        (void)ubi_io_read_ec_hdr(ubi, SPARE, &got, 0);
        // Failed validation is left out here, because its errors are not held back by the verbose
        // argument.
        if (c.result >= 0) {
            EXPECT_EQ(log.text(), "");  // quiet without verbose
        }
    }
}

TEST_F(UbiIo, VidHeaderResults)
{
    const struct {
        const char* name;
        std::function<void(ubi_vid_hdr&)> edit;
        int result;
        const char* log;
    } cases[] = {
        {"valid dynamic", [](ubi_vid_hdr&) {}, 0, nullptr},
        {"erased", nullptr, UBI_IO_EMPTY, "no VID header found at PEB 100, only 0xFF bytes"},
        {"vol_id 128", [](ubi_vid_hdr& h) { h.vol_id = cpu_to_be32(128); }, -EINVAL, "bad vol_id"},
        {"layout volume with compat 3",
         [](ubi_vid_hdr& h) {
             h.vol_id = cpu_to_be32(u32(UBI_LAYOUT_VOLUME_ID));
             h.compat = 3;
         },
         -EINVAL, "bad compat"},
        {"user volume with compat", [](ubi_vid_hdr& h) { h.compat = 5; }, -EINVAL, "bad compat"},
        {"copy flag 2", [](ubi_vid_hdr& h) { h.copy_flag = 2; }, -EINVAL, "bad copy_flag"},
        {"type 3", [](ubi_vid_hdr& h) { h.vol_type = 3; }, -EINVAL, "bad vol_type"},
        {"negative lnum", [](ubi_vid_hdr& h) { h.lnum = cpu_to_be32(0x80000000u); }, -EINVAL, "negative values"},
        {"dynamic with data size", [](ubi_vid_hdr& h) { h.data_size = cpu_to_be32(10); }, -EINVAL,
         "non-zero data_size"},
        {"dynamic copy without data size", [](ubi_vid_hdr& h) { h.copy_flag = 1; }, -EINVAL,
         "zero data_size of copy"},
        {"static last LEB of 1 byte",
         [](ubi_vid_hdr& h) {
             h.vol_type = UBI_VID_STATIC;
             // Two LEBs are used, so LEB 1 is the last one and may be partly filled, here with a
             // single byte.
             h.used_ebs = cpu_to_be32(2);
             h.lnum = cpu_to_be32(1);
             h.data_size = cpu_to_be32(1);
         },
         0, nullptr},
        {"static last LEB of a whole LEB",
         [](ubi_vid_hdr& h) {
             h.vol_type = UBI_VID_STATIC;
             h.used_ebs = cpu_to_be32(2);
             h.lnum = cpu_to_be32(1);
             // This is the upper end for the last LEB: 65536 bytes of PEB less the data offset of
             // 128.
             h.data_size = cpu_to_be32(65408);
         },
         0, nullptr},
        {"static earlier LEB short",
         [](ubi_vid_hdr& h) {
             h.vol_type = UBI_VID_STATIC;
             h.used_ebs = cpu_to_be32(2);
             // LEB 0 of two is not the last and has to be full, so one byte less than 65408 is
             // already an error.
             h.data_size = cpu_to_be32(65407);
         },
         -EINVAL, "bad data_size"},
        {"static beyond used_ebs",
         [](ubi_vid_hdr& h) {
             h.vol_type = UBI_VID_STATIC;
             h.used_ebs = cpu_to_be32(2);
             // With two used LEBs the valid numbers are 0 and 1.
             h.lnum = cpu_to_be32(2);
             h.data_size = cpu_to_be32(5);
         },
         -EINVAL, "too high lnum"},
        {"data_pad of half a LEB", [](ubi_vid_hdr& h) { h.data_pad = cpu_to_be32(65408 / 2); }, -EINVAL,
         "bad data_pad"},
    };
    ubi_device* ubi = f->ubi();
    ubi_vid_buf* vidb = ubi_alloc_vid_buf(ubi, GFP_KERNEL);
    ASSERT_NE(vidb, nullptr);
    // The EC header is valid throughout, so the VID header is the only thing that varies.
    ubi_ec_hdr ec = good_ec();
    seal(ec);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ubi_vid_hdr h = good_vid();
        if (c.edit) {
            c.edit(h);
            // Sealing after the edit gives a good checksum, so the read gets as far as the check
            // of the field.
            seal(h);
            lay(&ec, &h);
        } else {
            lay(&ec, nullptr);
        }
        libtest::log_capture log;
        EXPECT_EQ(ubi_io_read_vid_hdr(ubi, SPARE, vidb, 1), c.result);
        if (c.log) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        }
    }
    ubi_free_vid_buf(vidb);
}

TEST_F(UbiIo, TortureTestCountsFourErasuresAndLeavesThePebErased)
{
    ubi_device* ubi = f->ubi();
    lay(nullptr, nullptr);
    // These bytes lie beyond the 256 that lay resets, so the final pattern check shows that the
    // whole PEB was erased.
    std::memset(spare() + 1000, 0x12, 100);
    int torture = 1;
    libtest::log_capture log;
    // Three pattern passes begin with an erase each, and a last erase leaves the PEB empty, which
    // makes four. The plain erase further down counts one.
    EXPECT_EQ(ubi_io_sync_erase(ubi, SPARE, &torture), 4);
    EXPECT_EQ(torture, 0);
    EXPECT_NE(log.text().find("run torture test for PEB 100"), std::string::npos);
    EXPECT_NE(log.text().find("PEB 100 passed torture test, do not mark it as bad"), std::string::npos);
    EXPECT_TRUE(ubi_check_pattern(spare(), 0xff, NOR_PEB));
    torture = 0;
    EXPECT_EQ(ubi_io_sync_erase(ubi, SPARE, &torture), 1);
}

// On NOR both headers are spoiled before the erase, so that an erase cut
// short leaves no PEB the scan would take for valid.
TEST_F(UbiIo, NorEraseSpoilsBothHeadersFirst)
{
    ubi_device* ubi = f->ubi();
    ubi_ec_hdr ec = good_ec();
    seal(ec);
    ubi_vid_hdr v = good_vid();
    seal(v);
    lay(&ec, &v);
    watch.active = true;
    // Counting starts at this call: operations 0 and 1 are the two header writes, and operation 2
    // is cut before it changes the block.
    watch.ops = 0;
    watch.cut_at = 2;  // the erase itself
    EXPECT_LT(ubi_io_sync_erase(ubi, SPARE, nullptr), 0);
    // This lifts the cut as well; otherwise the erase in the second half would fail.
    watch = flash_watch{};
    u32 zero = 0;
    // Four zero bytes replace each magic number. Programming zeros only clears bits, so it needs
    // no erase beforehand.
    EXPECT_EQ(std::memcmp(spare(), &zero, 4), 0);
    EXPECT_EQ(std::memcmp(spare() + 64, &zero, 4), 0);
    ubi_ec_hdr got{};
    // The spoiled header has to read as corrupted, not as empty, because the rest of the block
    // still holds data.
    EXPECT_EQ(ubi_io_read_ec_hdr(ubi, SPARE, &got, 0), UBI_IO_CORRUPT_HDR);

    // A header with a good checksum that fails its checks is spoiled and
    // erased too.
    ec = good_ec();
    ec.vid_hdr_offset = cpu_to_be32(128);
    seal(ec);
    lay(&ec, nullptr);
    EXPECT_EQ(ubi_io_sync_erase(ubi, SPARE, nullptr), 1);
    EXPECT_TRUE(std::all_of(spare(), spare() + 256, [](u8 c) { return c == 0xff; }));
}

TEST_F(UbiIo, ReadOnlyModeRefusesChangesButReads)
{
    ubi_device* ubi = f->ubi();
    // The flag is set directly, without an error leading to it, so the refusals below come from
    // the mode alone.
    ubi->ro_mode = 1;
    std::vector<u8> buf(64);
    libtest::log_capture log;
    EXPECT_EQ(ubi_io_read(ubi, buf.data(), 0, 0, 64), 0);
    EXPECT_EQ(ubi_io_write(ubi, buf.data(), SPARE, 0, 64), -EROFS);
    EXPECT_EQ(ubi_io_sync_erase(ubi, SPARE, nullptr), -EROFS);
    EXPECT_EQ(ubi_io_mark_bad(ubi, SPARE), -EROFS);
    EXPECT_EQ(ubi_eba_write_leb(ubi, f->vol(0), 0, buf.data(), 0, 64), -EROFS);
    EXPECT_EQ(ubi_eba_unmap_leb(ubi, f->vol(0), 0), -EROFS);
    EXPECT_NE(log.text().find("read-only mode"), std::string::npos);
    // The refused write and unmap must have left LEB 0 mapped and its contents equal to the
    // fixture.
    std::vector<u8> leb = read_leb(ubi, f->vol(0), 0, 64);
    EXPECT_EQ(leb, slice(read_file(fixture("nor_dyn.bin")), 0, 64));
}

}  // namespace
