// Probing CFI chips: which bus layouts are found and reported, the geometry
// built from the query structure, aliases of undecoded address lines, the
// bounds of the window, and the command words and addresses for each
// layout.
#include "nor_rig.h"

namespace nortest {
namespace {

struct probe_case {
    layout l;
    const char* found;  // the info line of the first chip set
    u64 size;
    u32 erasesize;
    int numchips;
};

class ProbeTable : public ::testing::TestWithParam<probe_case> {};

TEST_P(ProbeTable, FindsLayoutAndGeometry)
{
    const probe_case& c = GetParam();
    console_capture cap;
    nor_rig rig(c.l);
    ASSERT_TRUE(rig.probe());
    EXPECT_EQ(rig.mtd->size, c.size);
    EXPECT_EQ(rig.mtd->erasesize, c.erasesize);
    EXPECT_EQ(rig.cfi()->numchips, c.numchips);
    EXPECT_EQ(rig.cfi()->interleave, c.l.interleave);
    EXPECT_EQ(rig.cfi()->device_type, c.l.device_width);
    EXPECT_EQ(rig.mtd->type, MTD_NORFLASH);
    EXPECT_EQ(rig.mtd->flags & (MTD_WRITEABLE | MTD_BIT_WRITEABLE), MTD_WRITEABLE | MTD_BIT_WRITEABLE);
    EXPECT_NE(log_text.find(c.found), std::string::npos) << log_text;
}

const probe_case probe_cases[] = {
    {{&host_cfi_qemu_board, 1, 2, false}, "nor-test: Found 1 x16 devices at 0x0 in 16-bit bank", 8 << 20, 0x10000, 1},
    {{&host_cfi_qemu_board, 1, 2, true}, "nor-test: Found 1 x16 devices at 0x0 in 16-bit bank", 8 << 20, 0x10000, 1},
    {{&host_cfi_28f128j3, 1, 2, false}, "Found 1 x16 devices at 0x0 in 16-bit bank", 16 << 20, 0x20000, 1},
    {{&host_cfi_28f128j3, 2, 1, false}, "Found 2 x8 devices at 0x0 in 16-bit bank", 32 << 20, 0x40000, 1},
    {{&host_cfi_28f128j3, 2, 2, false}, "Found 2 x16 devices at 0x0 in 32-bit bank", 32 << 20, 0x40000, 1},
    {{&host_cfi_qemu_board, 1, 2, false, 2}, "nor-test: Found 1 x16 devices at 0x800000 in 16-bit bank", 16 << 20,
     0x10000, 2},
};

INSTANTIATE_TEST_SUITE_P(Layouts, ProbeTable, ::testing::ValuesIn(probe_cases),
                         [](const auto& info) { return layout_name(info.param.l); });

TEST(Probe, ReportsManufacturerAndChip)
{
    console_capture cap;
    nor_rig rig({&host_cfi_28f256l18, 1, 2, false});
    ASSERT_TRUE(rig.probe());
    EXPECT_NE(log_text.find("Manufacturer ID 0x000089 Chip ID 0x00880e"), std::string::npos) << log_text;
    EXPECT_EQ(rig.cfi()->mfr_id, 0x89);
    EXPECT_EQ(rig.cfi()->chip_id, 0x880e);
}

TEST(Probe, WrongBankWidthFindsNothing)
{
    // A 16-bit chip behind a window that claims a 32-bit bus answers no
    // layout tried.
    nor_rig rig({&host_cfi_qemu_board, 1, 2, false});
    rig.map.bankwidth = 4;
    simple_map_init(&rig.map);
    EXPECT_FALSE(rig.probe());
    EXPECT_EQ(rig.map.chip_priv, nullptr);
}

TEST(Probe, CorruptTablesGiveNoCrash)
{
    // Time exponents far beyond any chip: the times saturate.
    for (const host_cfi_chip_type* t : {&host_cfi_qemu_board, &host_cfi_mx29lv640eb}) {
        nor_rig rig({t, 1, 2, false});
        for (unsigned a = 0x1f; a <= 0x26; ++a)
            host_cfi_flash_patch_query(&rig.f, a, 0x7f);
        ASSERT_TRUE(rig.probe()) << t->name;
        EXPECT_GT(rig.cfi()->chips[0].word_write_time, 0);
        EXPECT_GT(rig.cfi()->chips[0].erase_time, 0);
    }
    // A chip set of 4 GiB (2 chips of 2 GiB) does not fit the window's
    // addresses: no device.
    {
        nor_rig rig({&host_cfi_28f128j3, 2, 2, false});
        host_cfi_flash_patch_query(&rig.f, 0x27, 31);
        EXPECT_FALSE(rig.probe());
    }
    // A chip of one byte: too small for its own query commands.
    {
        nor_rig rig({&host_cfi_qemu_board, 1, 2, false});
        host_cfi_flash_patch_query(&rig.f, 0x27, 0);
        EXPECT_FALSE(rig.probe());
    }
    // Regions of empty blocks: no device.
    {
        nor_rig rig({&host_cfi_qemu_board, 1, 2, false});
        for (unsigned a = 0x2d; a <= 0x30; ++a)
            host_cfi_flash_patch_query(&rig.f, a, 0);
        EXPECT_FALSE(rig.probe());
    }
}

// A window too small for the query commands holds no chip; a chip larger
// than its window is probed and seen only as far as the window reaches.
TEST(Probe, TheWindowBoundsWhatIsProbedAndSeen)
{
    struct row {
        unsigned long size;
        const char* notice;
    };
    const row rows[] = {
        {0x80, "Probe at base[0x55](0x00000055) past the end of the map(0x0000007f)"},
        {0, "Probe at base[0x00](0x00000000) past the end of the map(0xffffffff)"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.size);
        console_capture cap;
        nor_rig rig({&host_cfi_qemu_board, 1, 2, false});
        rig.map.size = c.size;
        EXPECT_FALSE(rig.probe());
        EXPECT_NE(log_text.find(c.notice), std::string::npos) << log_text;
        EXPECT_EQ(log_text.find("Found"), std::string::npos) << "no chip is queried";
    }
    console_capture cap;
    nor_rig rig({&host_cfi_qemu_board, 1, 2, false});
    rig.map.size = 4 << 20;
    ASSERT_TRUE(rig.probe());
    EXPECT_NE(log_text.find("NOR chip too large to fit in mapping. Attempting to cope..."), std::string::npos)
        << log_text;
    EXPECT_NE(log_text.find("Reducing visibility of 8192KiB chip to 4096KiB"), std::string::npos) << log_text;
    EXPECT_EQ(rig.mtd->size, u64(4 << 20));
    EXPECT_EQ(rig.cfi()->numchips, 1);
}

struct cmd_case {
    int bankwidth, interleave, device_type, swap;
    unsigned long cmd;
    unsigned long word;
};

TEST(CommandWords, BuiltForTheBus)
{
    const cmd_case cases[] = {
        {4, 2, 2, 0, 0x55, 0x00550055},
        {4, 2, 2, CFI_LITTLE_ENDIAN, 0x55, 0x55005500},
        {2, 1, 2, 0, 0x98, 0x0098},
        {2, 1, 2, CFI_LITTLE_ENDIAN, 0x98, 0x9800},
        {2, 2, 1, 0, 0x70, 0x7070},
        {1, 1, 1, 0, 0xff, 0xff},
        {4, 1, 4, CFI_LITTLE_ENDIAN, 0x80, 0x80000000},
    };
    for (const cmd_case& c : cases) {
        map_info map{};
        map.bankwidth = c.bankwidth;
        map.swap = c.swap;
        cfi_array cfi{};
        cfi.interleave = c.interleave;
        cfi.device_type = c.device_type;
        EXPECT_EQ(cfi_build_cmd(c.cmd, &map, &cfi).x[0], c.word) << c.bankwidth << " " << c.interleave;
        EXPECT_EQ(cfi_merge_status(cfi_build_cmd(c.cmd, &map, &cfi), &map, &cfi) & 0xff, c.cmd);
    }
}

TEST(CommandWords, AddressesScaleWithLayout)
{
    map_info map{};
    cfi_array cfi{};
    map.bankwidth = 2;
    cfi.interleave = 1;
    cfi.device_type = 2;
    EXPECT_EQ(cfi_build_cmd_addr(0x555, &map, &cfi), 0xaaau);
    map.bankwidth = 1;
    // A x16 chip in byte mode: the 0xaa cycles take the extra address bit.
    EXPECT_EQ(cfi_build_cmd_addr(0xaa, &map, &cfi), 0x155u);
    EXPECT_EQ(cfi_build_cmd_addr(0x55, &map, &cfi), 0xaau);
}

}  // namespace
}  // namespace nortest
