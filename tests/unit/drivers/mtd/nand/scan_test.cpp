// The chip scan on the chip model: ID lengths, the ID table's full-ID and
// device-ID rows with their fall-through to the parameter pages and the
// makers' decoders, the bus-width check, dies, row cycles, the bit-flip
// threshold, device-tree settings, the interface choice, continuous reads,
// secure regions, and the release of everything after each failing step.
#include <cstring>

#include "scan_support.h"

namespace {

using namespace orvek;
using namespace nandtest;

// The length follows from the shape of the eight bytes. Trailing zeros are not counted, so five
// bytes and three zeros give 5; a repeating pattern counts one period, so ad f1 00 1d twice gives
// 4 and eight times ec gives 1; with neither, the length is 8.
TEST(NandScan, IdLengthFromTheBytes)
{
    struct {
        std::vector<u8> id;
        int len;
    } cases[] = {
        {{0x2c, 0xda, 0x90, 0x95, 0x06, 0, 0, 0}, 5},
        {{0x98, 0xd1, 0x90, 0x15, 0x76, 0x14, 0x01, 0}, 7},
        {{0xad, 0xf1, 0x00, 0x1d, 0xad, 0xf1, 0x00, 0x1d}, 4},
        {{0xec, 0xec, 0xec, 0xec, 0xec, 0xec, 0xec, 0xec}, 1},
        {{0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {{0xec, 0xf1, 0x00, 0x95, 0x41, 0x01, 0x02, 0x03}, 8},
    };
    for (const auto& c : cases) {
        chip_config cfg;
        // Copies a fixed eight bytes, so each row above has to list all eight, zeros included.
        std::memcpy(cfg.g.id, c.id.data(), 8);
        cfg.g.blocks = 16;
        cfg.options = NAND_OPT_NO_BBT_SCAN | NAND_OPT_QUIET_NODEV;
        auto r_owner = std::make_unique<rig>(cfg);
    rig& r = *r_owner;
        r.prepare();
        (void)r.scan();
        // The scan's result is dropped because some of these IDs, such as the all-zero one, name
        // no chip. The length has to be left in chip.id either way.
        EXPECT_EQ(r.chip.id.len, c.len) << std::hex << int(c.id[0]) << " " << int(c.id[1]);
    }
}

TEST(NandScan, FullIdRowGivesTheGeometryWithoutParameterPages)
{
    // Toshiba TC58NVG0S3E.
    chip_config cfg = id_chip({0x98, 0xd1, 0x90, 0x15, 0x76, 0x14, 0x01, 0x00});
    // set_onfi() stores the vector's data pointer and not a copy, so the vector must outlive the
    // rig that reads the page through it.
    auto onfi = param_fixture("s34ml01g1");
    set_onfi(cfg, onfi);  // would be found if it were asked for
    auto r_owner = std::make_unique<rig>(cfg);
    rig& r = *r_owner;
    r.prepare();
    ASSERT_EQ(r.scan(), 0);
    nand_chip& c = r.chip;
    EXPECT_STREQ(c.parameters.model, "TC58NVG0S3E 1G 3.3V 8-bit");
    EXPECT_EQ(c.base.memorg.pagesize, 2048u);
    EXPECT_EQ(c.base.memorg.oobsize, 64u);
    EXPECT_EQ(c.base.memorg.pages_per_eraseblock, 64u);
    EXPECT_EQ(c.base.memorg.eraseblocks_per_lun, 1024u);
    EXPECT_EQ(c.base.ecc.requirements.strength, 1u);
    EXPECT_EQ(c.base.ecc.requirements.step_size, 512u);
    // The size follows from the row's geometry: 2048 bytes x 64 pages x 1024 blocks = 128 MiB.
    EXPECT_EQ(r.mtd()->size, 128ull << 20);
    EXPECT_EQ(c.parameters.onfi, nullptr);
    // Read ID at address 20 is how the ONFI signature is asked for. Its absence from the log
    // proves that the full-ID match ended the search early; a null onfi pointer alone could also
    // mean a page that was read and rejected.
    EXPECT_FALSE(saw_op(r, "CMD 90; ADDR 20"));
    EXPECT_STREQ(c.manufacturer.desc->name, "Toshiba");
    // The Toshiba set-up took the model's timing hook.
    EXPECT_NE(c.ops.choose_interface_config, nullptr);
}

TEST(NandScan, DifferentFifthByteFallsThroughToTheDeviceRow)
{
    // One byte away from the full ID of the test above (0x77 for 0x76), so that row no longer
    // matches and the device code 0xd1 selects the row instead.
    chip_config cfg = id_chip({0x98, 0xd1, 0x90, 0x15, 0x77, 0x14, 0x01, 0x00});
    auto r_owner = std::make_unique<rig>(cfg);
    rig& r = *r_owner;
    r.prepare();
    ASSERT_EQ(r.scan(), 0);
    nand_chip& c = r.chip;
    EXPECT_STREQ(c.parameters.model, "NAND 128MiB 3,3V 8-bit");
    // Address 20 asks for the ONFI signature and address 40 for the JEDEC one. The configuration
    // sets neither, so both probes come back without a match and the ID bytes have to supply the
    // geometry.
    EXPECT_TRUE(saw_op(r, "CMD 90; ADDR 20"));
    EXPECT_TRUE(saw_op(r, "CMD 90; ADDR 40"));
    // Toshiba's decoding: the extended-ID geometry and 1 bit per 512 bytes.
    EXPECT_EQ(c.base.memorg.pagesize, 2048u);
    EXPECT_EQ(c.base.memorg.oobsize, 64u);
    // Bits 4-5 of the fourth ID byte, 0x15, are 1: 64 KiB << 1 = 128 KiB. Its low two bits are
    // also 1, which gives the page size above as 1 KiB << 1.
    EXPECT_EQ(r.mtd()->erasesize, 128u * 1024);
    EXPECT_EQ(c.base.ecc.requirements.strength, 1u);
    // 128 MiB from the device row divided by the 128 KiB block.
    EXPECT_EQ(c.base.memorg.eraseblocks_per_lun, 1024u);
}

TEST(NandScan, DeviceRowsOfSmallPageChips)
{
    struct {
        std::vector<u8> id;
        bool bus16;
        const char* model;
        u64 size;
        u32 block;
        u32 badblockpos;
    } cases[] = {
        {{0xec, 0x73}, false, "NAND 16MiB 3,3V 8-bit", 16ull << 20, 16384, 5},
        // A 16-bit small-page chip: the marker moves to byte 0.
        {{0x20, 0x55}, true, "NAND 32MiB 3,3V 16-bit", 32ull << 20, 16384, 0},
    };
    for (const auto& c : cases) {
        // Starts from an all-zero ID and overlays two bytes. Small-page IDs carry no geometry
        // bytes, so page size, spare area and block size must come from the device row.
        chip_config cfg = id_chip({});
        std::memcpy(cfg.g.id, c.id.data(), c.id.size());
        // id_chip() sets no page geometry, so the model is shaped by hand to agree with what the
        // scan will derive: 32 pages of 512 bytes make the 16384-byte block.
        cfg.g.pagesize = 512;
        cfg.g.oobsize = 16;
        cfg.g.pages_per_block = 32;
        // The width must agree with the device row. The next test leaves this unset for the same
        // 0x55 chip, and its scan fails.
        cfg.g.bus16 = c.bus16;
        // Two row cycles are enough for both chips: 16 MiB / 512 is 32768 pages and 32 MiB / 512
        // is 65536, which just fits 16 bits.
        cfg.g.row_cycles = 2;
        auto r_owner = std::make_unique<rig>(cfg);
    rig& r = *r_owner;
        r.prepare();
        ASSERT_EQ(r.scan(), 0) << c.model;
        EXPECT_STREQ(r.chip.parameters.model, c.model);
        EXPECT_EQ(r.mtd()->writesize, 512u);
        EXPECT_EQ(r.mtd()->oobsize, 16u);
        EXPECT_EQ(r.mtd()->erasesize, c.block);
        EXPECT_EQ(r.mtd()->size, c.size);
        EXPECT_EQ(r.chip.badblockpos, c.badblockpos);
        EXPECT_EQ(r.chip.base.memorg.bits_per_cell, 1u);
        EXPECT_EQ(bool(r.chip.options & NAND_OPT_BUS16), c.bus16);
    }
}

TEST(NandScan, BusWidthMismatchFailsAndFreesTheModel)
{
    console_capture cap;
    // Device code 0x55 is the 16-bit part of the table above, while bus16 stays unset here, so the
    // controller side claims 8 bits.
    chip_config cfg = id_chip({0x20, 0x55});
    cfg.g.pagesize = 512;
    cfg.g.oobsize = 16;
    cfg.g.pages_per_block = 32;
    auto r_owner = std::make_unique<rig>(cfg);
    rig& r = *r_owner;
    r.prepare();
    EXPECT_EQ(r.scan(), -EINVAL);
    EXPECT_TRUE(cap.has("nand: bus width 8 instead of 16 bits"));
    EXPECT_TRUE(cap.has("nand: No NAND device found"));
    // The mismatch is found after the device row was matched, so the model name has to be taken
    // back. The null pointers and the zero attach count show that nothing from identification
    // stays behind and that the controller's attach step was not reached.
    EXPECT_EQ(r.chip.parameters.model, nullptr);
    EXPECT_EQ(r.mtd()->name, nullptr);
    EXPECT_EQ(r.chip.data_buf, nullptr);
    EXPECT_EQ(r.attach_calls, 0);

    // With the width taken from the chip the same chip scans.
    cfg.options |= NAND_OPT_AUTO_BUSWIDTH;
    auto a_owner = std::make_unique<rig>(cfg);
    rig& a = *a_owner;
    a.prepare();
    EXPECT_EQ(a.scan(), 0);
    // cfg.g.bus16 is still unset, so the 16-bit option can come from nothing but the ID.
    EXPECT_TRUE(a.chip.options & NAND_OPT_BUS16);
}

TEST(NandScan, MakerDetectReplacesTheExtendedIdRule)
{
    // A Samsung 6-byte MLC ID: Samsung's own page, OOB and block decoding
    // (the generic rule would give 2 KiB pages and 256 KiB blocks).
    chip_config cfg = id_chip({0xec, 0xd7, 0x94, 0x7a, 0x54, 0x43}, ecc_kind::none);
    auto r_owner = std::make_unique<rig>(cfg);
    rig& r = *r_owner;
    r.prepare();
    ASSERT_EQ(r.scan(), 0);
    // The low two bits of the fourth byte, 0x7a, are 2. Samsung's rule for this ID starts at 2
    // KiB, so the page is 2 KiB << 2 = 8 KiB; the generic rule starts at 1 KiB.
    EXPECT_EQ(r.mtd()->writesize, 8192u);
    EXPECT_EQ(r.mtd()->oobsize, 640u);
    EXPECT_EQ(r.mtd()->erasesize, 1024u * 1024);
    // 1 MiB per block / 8 KiB per page = 128.
    EXPECT_EQ(r.chip.base.memorg.pages_per_eraseblock, 128u);
    EXPECT_EQ(r.chip.base.ecc.requirements.strength, 24u);
    EXPECT_EQ(r.chip.base.ecc.requirements.step_size, 1024u);
    // Bits 2-3 of the third byte, 0x94, are 1, which stands for two bits per cell.
    EXPECT_EQ(r.chip.base.memorg.bits_per_cell, 2u);
    EXPECT_TRUE(r.chip.options & NAND_OPT_BBM_LASTPAGE);
}

TEST(NandScan, DiesAnsweringWithTheSameId)
{
    console_capture cap;
    chip_config cfg = id_chip({0xec, 0xf1, 0x00, 0x95, 0x41});
    auto r_owner = std::make_unique<rig>(cfg);
    rig& r = *r_owner;
    host_nand_geometry other = cfg.g;
    other.id[1] = 0xda;
    // The first die is the chip itself, and these three follow it: a match, a mismatch, then a
    // match again. Counting stops at the first mismatch, so the last die is left out although its
    // ID fits, and the result is 2 and not 3.
    r.more_dies = {cfg.g, other, cfg.g};
    r.prepare();
    ASSERT_EQ(r.scan(4), 0);
    EXPECT_EQ(r.chip.base.memorg.ntargets, 2u);
    EXPECT_EQ(r.mtd()->size, 2 * (128ull << 20));
    EXPECT_TRUE(cap.has("nand: 2 chips detected"));
    // No die may stay selected once the scan has returned; -1 means that none is.
    EXPECT_EQ(r.chip.cur_cs, -1);

    // The capture still holds the "2 chips detected" line of the first scan, which would make the
    // check below fail.
    log_text.clear();
    auto one_owner = std::make_unique<rig>(cfg);
    rig& one = *one_owner;
    one.more_dies = {cfg.g};
    one.prepare();
    // A matching second die is present, but the caller allows one, and that limit wins.
    ASSERT_EQ(one.scan(1), 0);
    EXPECT_EQ(one.chip.base.memorg.ntargets, 1u);
    EXPECT_FALSE(cap.has("chips detected"));
    EXPECT_EQ(one.extra[0].cmd, -1);  // never addressed
}

TEST(NandScan, RowCyclesFromTheTargetSize)
{
    struct {
        u8 dev;
        bool three;
    } cases[] = {
        {0xf1, false},  // 128 MiB of 2 KiB pages: exactly 65536 pages
        {0xda, true},   // 256 MiB: 131072 pages
    };
    for (const auto& c : cases) {
        chip_config cfg = id_chip({0xec, c.dev, 0x00, 0x95, 0x41});
        auto r_owner = std::make_unique<rig>(cfg);
    rig& r = *r_owner;
        r.prepare();
        ASSERT_EQ(r.scan(), 0);
        // Two row cycles carry 16 bits. 65536 pages are numbered 0 to 65535 and fit, so the third
        // cycle is added from the first page beyond that and not at the boundary itself.
        EXPECT_EQ(bool(r.chip.options & NAND_OPT_3_ROW_CYCLES), c.three) << std::hex << int(c.dev);
        // The mask is the page count less one, 0xffff for 128 MiB and 0x1ffff for 256 MiB. This
        // works as a mask because the page count is a power of two.
        EXPECT_EQ(r.chip.pagemask, u32(r.mtd()->size / 2048 - 1));
    }
}

// Hands its arguments to the raw read, so no bit is corrected or counted. The scan tests need a
// hook to be present, not working ECC.
int read_page_stub(nand_chip* chip, u8* buf, int oob_required, int page)
{
    return nand_read_page_raw(chip, buf, oob_required, page);
}
// The write counterpart: the page goes out raw, with no ECC bytes computed.
int write_page_stub(nand_chip* chip, const u8* buf, int oob_required, int page)
{
    return nand_write_page_raw(chip, buf, oob_required, page);
}

// An unset threshold becomes three quarters of the strength, rounded up: 4 gives 3, 8 gives 6, and
// 1 gives 1 because 0.75 rounds up. Strength 0 leaves 0. A value set before the scan is kept, as
// in the last row, where 2 stays 2 instead of becoming 3.
TEST(NandScan, BitflipThreshold)
{
    struct {
        int strength;
        u32 preset;
        u32 want;
    } cases[] = {{4, 0, 3}, {1, 0, 1}, {0, 0, 0}, {8, 0, 6}, {4, 2, 2}};
    for (const auto& c : cases) {
        // With ecc_kind::unset the test fills in the ECC fields itself further down; strength 0 is
        // reached through the kind without ECC.
        chip_config cfg = id_chip({0xec, 0xf1, 0x00, 0x95, 0x41}, c.strength ? ecc_kind::unset : ecc_kind::none);
        auto r_owner = std::make_unique<rig>(cfg);
    rig& r = *r_owner;
        r.prepare();
        // Has to be in place before scan(), which takes zero to mean that no threshold was chosen.
        r.mtd()->bitflip_threshold = c.preset;
        if (c.strength) {
            r.chip.ecc.engine_type = NAND_ECC_ENGINE_TYPE_ON_HOST;
            r.chip.ecc.size = 512;
            r.chip.ecc.strength = c.strength;
            r.chip.ecc.read_page = read_page_stub;
            r.chip.ecc.write_page = write_page_stub;
        }
        ASSERT_EQ(r.scan(), 0) << c.strength;
        EXPECT_EQ(r.mtd()->bitflip_threshold, c.want) << c.strength << " " << c.preset;
    }
}

TEST(NandScan, OnHostEccChecks)
{
    console_capture cap;
    // No step size and no strength.
    {
        chip_config cfg = id_chip({0xec, 0xf1, 0x00, 0x95, 0x41}, ecc_kind::unset);
        auto r_owner = std::make_unique<rig>(cfg);
    rig& r = *r_owner;
        r.prepare();
        r.chip.ecc.engine_type = NAND_ECC_ENGINE_TYPE_ON_HOST;
        r.chip.ecc.read_page = read_page_stub;
        r.chip.ecc.write_page = write_page_stub;
        // A step size of zero is not treated as too large for the page, so there is no fallback to
        // software; the missing strength is an error. It is found after the controller was
        // attached, hence one detach, and the buffers and the model name are released as well.
        EXPECT_EQ(r.scan(), -EINVAL);
        EXPECT_TRUE(cap.has("Driver must set ecc.strength when using hardware ECC"));
        EXPECT_FALSE(cap.has("fallback to SW ECC"));
        EXPECT_EQ(r.detach_calls, 1);
        EXPECT_EQ(r.chip.data_buf, nullptr);
        EXPECT_EQ(r.chip.parameters.model, nullptr);
    }
    // A step larger than the page falls back to software Hamming.
    {
        // The capture is shared by the three blocks, so older messages are dropped before each new
        // scan.
        log_text.clear();
        chip_config cfg = id_chip({0xec, 0x73}, ecc_kind::unset);
        cfg.g.pagesize = 512;
        cfg.g.oobsize = 16;
        cfg.g.pages_per_block = 32;
        auto r_owner = std::make_unique<rig>(cfg);
    rig& r = *r_owner;
        r.prepare();
        r.chip.ecc.engine_type = NAND_ECC_ENGINE_TYPE_ON_HOST;
        // 1024 is twice the 512-byte page, so not even one ECC step fits.
        r.chip.ecc.size = 1024;
        r.chip.ecc.strength = 4;
        r.chip.ecc.read_page = read_page_stub;
        r.chip.ecc.write_page = write_page_stub;
        ASSERT_EQ(r.scan(), 0);
        EXPECT_TRUE(cap.has("nand: 1024 byte HW ECC not possible on 512 byte page size, fallback to SW ECC"));
        EXPECT_EQ(r.chip.ecc.engine_type, NAND_ECC_ENGINE_TYPE_SOFT);
        // The driver's strength of 4 is replaced: software Hamming corrects one bit per step.
        EXPECT_EQ(r.chip.ecc.strength, 1);
    }
    // OOB of 224 bytes has no built-in layout.
    {
        log_text.clear();
        chip_config cfg = id_chip({0x98, 0xdc, 0x90, 0x26, 0x76, 0x15, 0x01, 0x08}, ecc_kind::unset);
        auto r_owner = std::make_unique<rig>(cfg);
    rig& r = *r_owner;
        r.prepare();
        r.chip.ecc.engine_type = NAND_ECC_ENGINE_TYPE_ON_HOST;
        // Step and strength are valid this time, so the scan gets past the checks of the two
        // blocks above and stops at the missing layout.
        r.chip.ecc.size = 512;
        r.chip.ecc.strength = 4;
        r.chip.ecc.read_page = read_page_stub;
        r.chip.ecc.write_page = write_page_stub;
        EXPECT_EQ(r.scan(), -EINVAL);
        EXPECT_TRUE(cap.has("No oob scheme defined for oobsize 224"));
        EXPECT_EQ(r.detach_calls, 1);
    }
}

// Each row breaks the scan at another stage and expects the same empty chip afterwards. The last
// column tells the stages apart: detach runs once if attach had succeeded and not at all if the
// scan failed before it or in attach itself, since there is nothing to undo then.
TEST(NandScan, UnwindingAfterEachFailingStep)
{
    struct {
        const char* what;
        int want;
        int detach;
    } cases[] = {
        {"reset", -EIO, 0},
        {"attach", -ENOSPC, 0},
        {"interface", -EOPNOTSUPP, 1},
        {"secure", -EINVAL, 1},
        {"nodev", -ENODEV, 0},
    };
    for (const auto& c : cases) {
        console_capture cap;
        std::string what = c.what;
        chip_config cfg = id_chip({0xec, 0xf1, 0x00, 0x95, 0x41}, what == "secure" ? ecc_kind::none : ecc_kind::soft_hamming);
        if (what == "nodev")
            cfg.g.id[1] = 0x01;
        auto r_owner = std::make_unique<rig>(cfg);
    rig& r = *r_owner;
        // The controller offers to set timings but turns down each one it is asked about, so the
        // interface choice ends with no usable mode.
        if (what == "interface") {
            r.has_setup_interface = true;
            r.refuse_checks = true;
        }
        // nand@14 lists more secure regions than the chip's count can hold; the SecureRegions test
        // covers that refusal by itself.
        r.prepare(what == "secure" ? scan_node("nand@14") : nullptr);
        // Operation 0 is the first one the scan sends, so the failure comes before any ID byte has
        // been read.
        if (what == "reset")
            r.fail_op_at = 0;
        if (what == "attach")
            r.attach_result = -ENOSPC;
        EXPECT_EQ(r.scan(), c.want) << c.what;
        EXPECT_EQ(r.detach_calls, c.detach) << c.what;
        // The pointers must be null and not merely freed, so that later code on the same chip
        // finds no stale address.
        EXPECT_EQ(r.chip.data_buf, nullptr) << c.what;
        EXPECT_EQ(r.chip.ecc.calc_buf, nullptr) << c.what;
        EXPECT_EQ(r.chip.ecc.code_buf, nullptr) << c.what;
        EXPECT_EQ(r.chip.parameters.model, nullptr) << c.what;
        EXPECT_EQ(r.chip.best_interface_config, nullptr) << c.what;
        EXPECT_EQ(r.chip.secure_regions, nullptr) << c.what;
        EXPECT_EQ(r.chip.base.bbt, nullptr) << c.what;
        EXPECT_EQ(r.chip.cur_cs, -1) << c.what;
        // The message belongs to the identification stage. A failing reset prints it too, although
        // the scan then returns -EIO and not -ENODEV; later failures must not claim that no device
        // was found.
        bool nodev = what == "reset" || what == "nodev";
        EXPECT_EQ(cap.has("nand: No NAND device found"), nodev) << c.what;
    }
}

TEST(NandScan, LegacyHooksScanToo)
{
    // A controller driver with only the legacy hooks gets the chip's own
    // controller and the default command function for large pages.
    chip_config cfg = id_chip({0xec, 0xf1, 0x00, 0x95, 0x41});
    cfg.bus = bus_kind::legacy;
    // Clears the NAND_OPT_NO_BBT_SCAN that id_chip() sets, so a bad-block table is built; the
    // check for a non-null bbt below depends on it.
    cfg.options = 0;
    auto r_owner = std::make_unique<rig>(cfg);
    rig& r = *r_owner;
    r.prepare();
    ASSERT_EQ(r.scan(), 0);
    EXPECT_EQ(r.chip.controller, &r.chip.legacy.dummy_controller);
    EXPECT_EQ(r.chip.legacy.cmdfunc, nand_command_lp);
    EXPECT_EQ(r.mtd()->writesize, 2048u);
    EXPECT_NE(r.chip.bbt, nullptr);
    auto data = pattern(2048, 5);
    size_t retlen;
    // Writes one full page at page 3 of the first block, then reads it back, so the default legacy
    // functions are tried for data in both directions and not just for the ID.
    ASSERT_EQ(mtd_write(r.mtd(), 3 * 2048, data.size(), &retlen, data.data()), 0);
    std::vector<u8> back(2048);
    ASSERT_EQ(mtd_read(r.mtd(), 3 * 2048, back.size(), &retlen, back.data()), 0);
    EXPECT_EQ(back, data);
}

TEST(NandScan, SecondIdReadMustMatch)
{
    console_capture cap;
    chip_config cfg = id_chip({0xec, 0xf1, 0x00, 0x95, 0x41});
    auto r_owner = std::make_unique<rig>(cfg);
    rig& r = *r_owner;
    // The ID the chip gives after its first answer. Maker byte ec stays the same and the device
    // byte changes from f1 to da, so a comparison of the maker alone would not notice.
    r.id_after_first = {0xec, 0xda, 0x10, 0x95, 0x44};
    r.prepare();
    EXPECT_EQ(r.scan(), -ENODEV);
    EXPECT_TRUE(cap.has("nand: second ID read did not match ec,f1 against ec,da"));
    EXPECT_TRUE(cap.has("nand: No NAND device found"));
    EXPECT_EQ(r.chip.parameters.model, nullptr);
}

TEST(NandScan, ToshibaModelHooksByName)
{
    struct {
        const char* name;
        bool hook, scramble;
    } cases[] = {
        {"TC58TEG5DCLTA00", true, true},
        {"TC58TEG5DCLTA00 64G", false, false},  // compared whole
        {"TC58NVG0S3E 1G", true, false},         // compared by prefix
        {"TH58NVG3S0HBAI4 8G", true, false},
    };
    for (const auto& c : cases) {
        // A private ID table with one row for this exact ID, so the model name is the one thing
        // that changes between cases. The row with the null name ends the table.
        const nand_id_entry ids[] = {
            {c.name, {0x98, 0xd1, 0x90, 0x15, 0x76}, 2048, 128, 131072, 0, 5, 64, 1, 512},
            {nullptr, {}, 0, 0, 0, 0, 0, 0, 0, 0},
        };
        chip_config cfg = id_chip({0x98, 0xd1, 0x90, 0x15, 0x76});
        auto r_owner = std::make_unique<rig>(cfg);
        rig& r = *r_owner;
        r.prepare();
        ASSERT_EQ(r.scan(1, ids), 0) << c.name;
        EXPECT_EQ(r.chip.ops.choose_interface_config != nullptr, c.hook) << c.name;
        EXPECT_EQ(bool(r.chip.options & NAND_OPT_SCRAMBLE), c.scramble) << c.name;
        // The scrambling option and the pairing scheme go together: the one name that turns on the
        // first must also get the second, and the others get neither.
        EXPECT_EQ(r.mtd()->pairing == &dist3_pairing_scheme, c.scramble) << c.name;
    }
}

TEST(NandScan, DeviceTreeSettings)
{
    struct {
        const char* node;
        int want;
    } cases[] = {{"nand@10", -EINVAL}, {"nand@11", -EINVAL}};
    for (const auto& c : cases) {
        chip_config cfg = id_chip({0xec, 0xf1, 0x00, 0x95, 0x41});
        // Both scans are meant to fail. The expected -EINVAL shows that a refused node setting
        // stops the scan instead of being skipped.
        cfg.options |= NAND_OPT_QUIET_NODEV;
        auto r_owner = std::make_unique<rig>(cfg);
    rig& r = *r_owner;
        r.prepare(scan_node(c.node));
        EXPECT_EQ(r.scan(), c.want) << c.node;
    }
    // "soft" by the older property, the boot-medium bit and the table bit.
    chip_config cfg = id_chip({0xec, 0xf1, 0x00, 0x95, 0x41}, ecc_kind::unset);
    auto r_owner = std::make_unique<rig>(cfg);
    rig& r = *r_owner;
    r.prepare(scan_node("nand@12"));
    ASSERT_EQ(r.scan(), 0);
    EXPECT_EQ(r.chip.ecc.engine_type, NAND_ECC_ENGINE_TYPE_SOFT);
    EXPECT_EQ(r.chip.ecc.algo, NAND_ECC_ALGO_HAMMING);
    EXPECT_TRUE(r.chip.options & NAND_OPT_BOOT_MEDIUM);
    EXPECT_TRUE(r.chip.bbt_options & BBT_OPT_ON_FLASH);
    // "HW_syndrome", compared without regard to case.
    chip_config h = id_chip({0xec, 0xf1, 0x00, 0x95, 0x41}, ecc_kind::unset);
    auto s_owner = std::make_unique<rig>(h);
    rig& s = *s_owner;
    s.prepare(scan_node("nand@15"));
    EXPECT_EQ(s.scan(), -EINVAL);  // no hooks for interleaved on-host ECC
    // The settings read from the node stay in the chip after the failed scan, which lets the test
    // tell a parsed property from an ignored one.
    EXPECT_EQ(s.chip.ecc.engine_type, NAND_ECC_ENGINE_TYPE_ON_HOST);
    EXPECT_EQ(s.chip.ecc.placement, NAND_ECC_PLACEMENT_INTERLEAVED);
}

TEST(NandScan, SecureRegions)
{
    chip_config cfg = id_chip({0xec, 0xf1, 0x00, 0x95, 0x41}, ecc_kind::none);
    auto r_owner = std::make_unique<rig>(cfg);
    rig& r = *r_owner;
    r.prepare(scan_node("nand@13"));
    ASSERT_EQ(r.scan(), 0);
    ASSERT_EQ(r.chip.nr_secure_regions, 1);
    EXPECT_EQ(r.chip.secure_regions[0].offset, 0x40000u);
    EXPECT_EQ(r.chip.secure_regions[0].size, 0x20000u);
    // The region refuses I/O.
    u8 buf[16];
    size_t retlen;
    // The region covers 0x40000 to 0x5ffff, the third 128 KiB block. The read at 0x20000 lies in
    // the block before it and must still pass.
    EXPECT_EQ(mtd_read(r.mtd(), 0x40000, sizeof buf, &retlen, buf), -EIO);
    EXPECT_EQ(mtd_read(r.mtd(), 0x20000, sizeof buf, &retlen, buf), 0);

    // 256 regions do not fit the 8-bit count: the scan is refused rather
    // than left without protection.
    auto many_owner = std::make_unique<rig>(cfg);
    rig& many = *many_owner;
    many.prepare(scan_node("nand@14"));
    EXPECT_EQ(many.scan(), -EINVAL);
    // Cut to 8 bits, 256 would become 0, the same as having no regions. The count is 0 here as
    // well, so the error code is what reports the problem.
    EXPECT_EQ(many.chip.nr_secure_regions, 0);
}

// The configurations the controller was asked about, after the resets'
// own set-ups: check-only requests (-1) and set-ups of a target.
std::vector<std::pair<int, nand_interface_config>> asked_after_reset(const rig& r)
{
    std::vector<std::pair<int, nand_interface_config>> out;
    bool seen_check = false;
    for (const auto& a : r.iface_asked) {
        // The flag is raised before it is tested, so the first check-only request is itself part
        // of the result, and so is each later entry of either kind. If no check was made, the
        // result is empty.
        seen_check |= a.first == -1;
        if (seen_check)
            out.push_back(a);
    }
    return out;
}

TEST(NandScan, InterfaceChoiceWithAControllerThatSetsTimings)
{
    // S34ML01G1: SDR modes 0-4, no NV-DDR; the controller takes modes 0-3.
    auto pages = param_fixture("s34ml01g1");
    chip_config cfg = id_chip({0x01, 0xf1, 0x00, 0x1d});
    set_onfi(cfg, pages);
    auto r_owner = std::make_unique<rig>(cfg);
    rig& r = *r_owner;
    r.has_setup_interface = true;
    // Bit n stands for mode n: 0x0f accepts modes 0 to 3.
    r.sdr_modes_ok = 0x0f;
    r.prepare();
    ASSERT_EQ(r.scan(), 0);
    auto asked = asked_after_reset(r);
    // The search runs from the fastest mode down: mode 4 is asked and refused, mode 3 is asked and
    // accepted, and then mode 3 is set up on the target. Modes 2 to 0 are not asked.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].first, -1);
    EXPECT_EQ(asked[0].second.type, NAND_SDR_IFACE);
    EXPECT_EQ(asked[0].second.timing_mode, 4u);
    EXPECT_EQ(asked[1].second.timing_mode, 3u);
    EXPECT_EQ(asked[2].first, 0);  // set-up of target 0
    EXPECT_EQ(asked[2].second.timing_mode, 3u);
    ASSERT_NE(r.chip.best_interface_config, nullptr);
    EXPECT_EQ(r.chip.best_interface_config->timing_mode, 3u);
    // The chip's own figures replace the placeholders.
    EXPECT_EQ(r.chip.best_interface_config->timings.sdr.tPROG_max, 700ull * 1000000);
    // Timings are held in picoseconds: 10000 us x 1000000 = 10 ms for an erase, as 700 us is for a
    // program above.
    EXPECT_EQ(r.chip.best_interface_config->timings.sdr.tBERS_max, 10000ull * 1000000);
    // Compares pointers: the current configuration is the chosen object itself, not a copy with
    // equal figures.
    EXPECT_EQ(r.chip.current_interface_config, r.chip.best_interface_config);
    // The mode must reach the chip too, or chip and controller would run at different timings. The
    // model keeps what Set Features wrote.
    EXPECT_EQ(r.model.features[ONFI_FEATURE_ADDR_TIMING_MODE][0], 3);

    // An empty SDR set is refused without asking the controller.
    auto none = param_fixture("no_modes");
    chip_config n = id_chip({0x2c, 0xda});
    set_onfi(n, none);
    auto e_owner = std::make_unique<rig>(n);
    rig& e = *e_owner;
    e.has_setup_interface = true;
    e.prepare();
    EXPECT_EQ(e.scan(), -EOPNOTSUPP);
    EXPECT_TRUE(asked_after_reset(e).empty());

    // NV-DDR is tried first: modes 0-3 offered, the controller takes 0-2.
    auto ddr = param_fixture("nvddr");
    chip_config d = id_chip({0x2c, 0xda});
    set_onfi(d, ddr);
    auto v_owner = std::make_unique<rig>(d);
    rig& v = *v_owner;
    v.has_setup_interface = true;
    // Modes 0 to 2. Of the offered 0 to 3, mode 3 is refused and mode 2 is the best one left.
    v.nvddr_modes_ok = 0x07;
    v.prepare();
    ASSERT_EQ(v.scan(), 0);
    ASSERT_NE(v.chip.best_interface_config, nullptr);
    EXPECT_EQ(v.chip.best_interface_config->type, NAND_NVDDR_IFACE);
    EXPECT_EQ(v.chip.best_interface_config->timing_mode, 2u);
    EXPECT_EQ(v.chip.best_interface_config->timings.nvddr.tCAD_min, 25000u);

    // Without a parameter page the search starts and ends at mode 0.
    chip_config k = id_chip({0xec, 0xf1, 0x00, 0x95, 0x41});
    auto s_owner = std::make_unique<rig>(k);
    rig& s = *s_owner;
    s.has_setup_interface = true;
    s.prepare();
    ASSERT_EQ(s.scan(), 0);
    auto sa = asked_after_reset(s);
    // NV-DDR mode 0 is asked first and not taken, then SDR mode 0. Set-ups may follow, so the test
    // asks for at least two entries and looks at the first two.
    ASSERT_GE(sa.size(), 2u);
    EXPECT_EQ(sa[0].second.type, NAND_NVDDR_IFACE);
    EXPECT_EQ(sa[0].second.timing_mode, 0u);
    EXPECT_EQ(sa[1].second.type, NAND_SDR_IFACE);
    EXPECT_EQ(s.chip.best_interface_config->type, NAND_SDR_IFACE);
    EXPECT_EQ(s.chip.best_interface_config->timing_mode, 0u);
}

// A check hook that refuses any operation containing the sequential cache-read command and accepts
// the rest, like a controller without continuous reads.
int refuse_cont_reads(rig*, const nand_operation* op)
{
    // The type is tested before the opcode because ctx.cmd has meaning for command instructions
    // only.
    for (u32 i = 0; i < op->ninstrs; ++i)
        if (op->instrs[i].type == NAND_OP_CMD_INSTR && op->instrs[i].ctx.cmd.opcode == NAND_CMD_READCACHESEQ)
            return -EOPNOTSUPP;
    return 0;
}

TEST(NandScan, ContinuousReadsAndDataOnlyReads)
{
    // MT29F2G08ABAEA offers the read-cache command.
    auto pages = param_fixture("mt29f2g08abaea");
    struct {
        bool refuse;
        bool want;
    } cases[] = {{false, true}, {true, false}};
    for (const auto& c : cases) {
        chip_config cfg = id_chip({0x2c, 0xda, 0x90, 0x95, 0x06});
        set_onfi(cfg, pages);
        auto r_owner = std::make_unique<rig>(cfg);
    rig& r = *r_owner;
        if (c.refuse)
            r.check_hook = refuse_cont_reads;
        r.prepare();
        ASSERT_EQ(r.scan(), 0);
        // What the chip offers and what the controller can run are kept apart: the refusal clears
        // cont_read and leaves the chip's own flag and data-only reads alone.
        EXPECT_TRUE(r.chip.parameters.supports_read_cache);
        EXPECT_EQ(r.ctrl.supported_op.cont_read, c.want);
        EXPECT_TRUE(r.ctrl.supported_op.data_only_read);
    }
}

TEST(NandScan, ScannedChipReadsAndWritesThroughTheMtdLayer)
{
    chip_config cfg = id_chip({0xec, 0xf1, 0x00, 0x95, 0x41});
    // Drops the no-scan option of id_chip(), so the bad-block scan runs here as part of the
    // set-up.
    cfg.options = 0;
    auto r_owner = std::make_unique<rig>(cfg);
    rig& r = *r_owner;
    r.prepare();
    ASSERT_EQ(r.scan(), 0);
    mtd_device* m = r.mtd();
    EXPECT_STREQ(m->name, "NAND 128MiB 3,3V 8-bit");
    EXPECT_EQ(m->ecc_strength, 1u);
    EXPECT_EQ(m->ecc_step_size, 256u);
    // This Samsung chip (byte 4 & 3 = 1) refuses partial-page programs.
    EXPECT_TRUE(r.chip.options & NAND_OPT_NO_SUBPAGE_PROG);
    // A shift of 0 makes the subpage the whole page: 2048 >> 0 = 2048.
    EXPECT_EQ(m->subpage_sft, 0);
    EXPECT_EQ(r.chip.subpagesize, 2048u);
    EXPECT_TRUE(r.chip.options & NAND_OPT_SUBPAGE_READ);
    // Samsung SLC: markers in the first two pages.
    EXPECT_TRUE(r.chip.options & NAND_OPT_BBM_PAGE0);
    EXPECT_TRUE(r.chip.options & NAND_OPT_BBM_PAGE1);
    auto data = pattern(4096, 7);
    size_t retlen;
    ASSERT_EQ(mtd_write(m, 2 * m->erasesize, data.size(), &retlen, data.data()), 0);
    // Page 2 x 64 + 1 = 129 is the second of the two pages just written; the mask 0x10 flips a
    // single bit of its byte 100.
    host_nand_inject_flip(&r.model, 2 * 64 + 1, 100, 0x10);
    std::vector<u8> back(4096);
    // Strength 1 gives a bit-flip threshold of 1, so one corrected bit already reaches it. The
    // read returns -EUCLEAN, yet the data is complete and correct, as the next check shows.
    EXPECT_EQ(mtd_read(m, 2 * m->erasesize, back.size(), &retlen, back.data()), -EUCLEAN);
    EXPECT_EQ(back, data);
}

}  // namespace
