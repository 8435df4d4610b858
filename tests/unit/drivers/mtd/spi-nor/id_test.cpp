// Identification of chips by JEDEC ID in the tables' search order, by the
// part name the device tree gives, and by SFDP alone; and the "spi-nor"
// sysfs group that shows the result.
#include "spinor_rig.h"

using namespace spinor_test;

namespace {

// Describes a chip by its basic table alone. Each erase pair is a size exponent and an opcode, so
// {12, 0x20} is 4 KiB and {16, 0xd8} is 64 KiB; page_shift 8 gives 256-byte pages.
std::vector<u8> generic_sfdp()
{
    bfpt_desc d{.size = 8 << 20, .erases = {{12, 0x20}, {16, 0xd8}}, .page_shift = 8};
    return sfdp_image({{0xff00, 1, 6, bfpt_dwords(d)}});
}

// One ID and the table row it must resolve to. A size of 0 means the size is not compared.
struct id_case {
    std::vector<u8> id;
    const char* part;
    const char* manufacturer;
    u64 size;
};

TEST(Identify, ByJedecIdInSearchOrder)
{
    const id_case cases[] = {
        // The 6-byte row comes before its 3-byte prefix.
        {{0x20, 0xba, 0x19, 0x10, 0x44, 0x00}, "mt25ql256a", "st", 32 << 20},
        {{0x20, 0xba, 0x19, 0x00, 0x00, 0x00}, "n25q256a", "st", 32 << 20},
        // Two rows share the ID: the first wins.
        {{0x1f, 0x47, 0x00}, "at25df321", "atmel", 4 << 20},
        // "spansion" is searched before "winbond".
        {{0xef, 0x40, 0x14}, "s25fl008k", "spansion", 1 << 20},
        {{0xef, 0x40, 0x17}, "s25fl064k", "spansion", 8 << 20},
        {{0x1f, 0x24, 0x00}, "3S200AN", "xilinx", 0},
        {{0xbf, 0x26, 0x43}, "sst26vf064b", "sst", 8 << 20},
    };
    for (const id_case& c : cases) {
        SCOPED_TRACE(c.part);
        rig r;
        // Each chip is modelled as 8 MiB with no SFDP image, so an expected size such as 32 MiB
        // can come only from the matched row.
        host_spinor_type t = chip_type("chip", {}, 8 << 20, 0);
        // Copies 3 or 6 bytes over the empty ID that chip_type() was given.
        std::memcpy(t.id, c.id.data(), c.id.size());
        if (!std::strcmp(c.part, "3S200AN"))
            t.flags |= HOST_SPINOR_DATAFLASH;
        // Chip select 1 is matched by ID. Selects 2 and 3 would not do here, because their nodes
        // name a part, as the tests below show.
        r.attach(1, t);
        r.up();
        spi_nor* nor = r.nor(1);
        ASSERT_NE(nor, nullptr) << r.probe_log;
        EXPECT_STREQ(nor->info->name, c.part);
        ASSERT_NE(nor->manufacturer, nullptr);
        EXPECT_STREQ(nor->manufacturer->name, c.manufacturer);
        if (c.size) {
            EXPECT_EQ(nor->mtd.size, c.size);
        }
        EXPECT_EQ(r.sys(1, "spi-nor/partname"), std::string(c.part) + "\n");
        EXPECT_EQ(r.sys(1, "spi-nor/manufacturer"), std::string(c.manufacturer) + "\n");
    }
}

// An ID that no row matches is still accepted when SFDP describes the chip. Size, page size and
// erase size must then come from the image, and the sysfs file must return that image byte for
// byte.
TEST(Identify, UnknownIdWithSfdpIsGeneric)
{
    rig r;
    std::vector<u8> image = generic_sfdp();
    r.attach(0, chip_type("odd", {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc}, 8 << 20, 0), image);
    r.up();
    spi_nor* nor = r.nor(0);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    EXPECT_STREQ(nor->info->name, "spi-nor-generic");
    EXPECT_EQ(nor->manufacturer, nullptr);
    EXPECT_EQ(nor->mtd.size, 8u << 20);
    EXPECT_EQ(nor->params->page_size, 256u);
    EXPECT_EQ(nor->mtd.erasesize, 65536u) << "the largest type when the row gives no sector size";
    EXPECT_EQ(r.sys(0, "spi-nor/partname"), "spi-nor-generic\n");
    EXPECT_EQ(r.sys(0, "spi-nor/jedec_id"), "123456789abc\n");
    // rfind("error", 0) searches at position 0 only, so a result of 0 means the text starts with
    // "error", which is what sys() gives for a file it cannot read.
    EXPECT_EQ(r.sys(0, "spi-nor/manufacturer").rfind("error", 0), 0u) << "hidden without a manufacturer";
    std::string raw = r.sys(0, "spi-nor/sfdp");
    EXPECT_EQ(raw, std::string(image.begin(), image.end()));
}

TEST(Identify, UnknownIdWithoutSfdpIsRefused)
{
    rig r;
    r.attach(0, chip_type("odd", {0x12, 0x34, 0x56}, 8 << 20, 0));
    r.up();
    EXPECT_EQ(r.nor(0), nullptr);
    // The chip has three ID bytes, but the message prints six, the rest as zeros.
    EXPECT_NE(r.probe_log.find("unrecognized JEDEC id bytes: 12 34 56 00 00 00"), std::string::npos) << r.probe_log;
}

// The node on chip select 2 names w25q32dw. The ID read from the chip outranks that name, and the
// mismatch is only logged: the probe still succeeds.
TEST(Identify, NamedRowThatReadsAnotherIdUsesTheDetectedRow)
{
    rig r;
    r.attach(2, chip_type("w25q128jv", {0xef, 0x70, 0x18}, 16 << 20, HOST_SPINOR_CR));
    r.up();
    spi_nor* nor = r.nor(2);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    EXPECT_STREQ(nor->info->name, "w25q128jv");
    EXPECT_NE(r.probe_log.find("found w25q128jv, expected w25q32dw"), std::string::npos) << r.probe_log;
    EXPECT_EQ(r.sys(2, "spi-nor/jedec_id"), "ef7018\n");
}

TEST(Identify, NamedRowThatReadsAnUnknownIdWithSfdpIsGeneric)
{
    rig r;
    r.attach(2, chip_type("odd", {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc}, 8 << 20, 0), generic_sfdp());
    r.up();
    spi_nor* nor = r.nor(2);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    EXPECT_STREQ(nor->info->name, "spi-nor-generic");
    EXPECT_EQ(nor->manufacturer, nullptr) << "the named part's vendor hooks are not the chip's";
    EXPECT_NE(r.probe_log.find("found spi-nor-generic, expected w25q32dw"), std::string::npos) << r.probe_log;
}

// The node on chip select 3 selects a row without an ID. The model does carry one, 20 20 14, so a
// null nor->id shows that it played no part in the choice.
TEST(Identify, NameOnlyRowHasNoJedecIdFile)
{
    rig r;
    r.attach(3, chip_type("m25p80", {0x20, 0x20, 0x14}, 1 << 20, 0));
    r.up();
    spi_nor* nor = r.nor(3);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    EXPECT_STREQ(nor->info->name, "m25p80-nonjedec");
    EXPECT_EQ(nor->id, nullptr) << "no detection for a row without an ID";
    EXPECT_EQ(r.sys(3, "spi-nor/jedec_id").rfind("error", 0), 0u);
    EXPECT_EQ(r.sys(3, "spi-nor/sfdp").rfind("error", 0), 0u);
    EXPECT_EQ(r.sys(3, "spi-nor/partname"), "m25p80-nonjedec\n");
}

TEST(Identify, FastReadOnlyWithTheDeviceTreeProperty)
{
    for (unsigned cs : {0u, 1u}) {
        // The rig lives inside the loop body, so the first board is torn down before the second
        // chip select is tried.
        rig r;
        r.attach(cs, chip_type("m25p80", {0x20, 0x20, 0x14}, 1 << 20, 0));
        r.up();
        spi_nor* nor = r.nor(cs);
        ASSERT_NE(nor, nullptr) << r.probe_log;
        // Chip select 0 has the fast-read property: opcode 0x0b with 8 dummy cycles. Chip select 1
        // lacks it and falls back to the plain read 0x03 with none.
        EXPECT_EQ(nor->read_opcode, cs == 0 ? 0x0b : 0x03) << cs;
        EXPECT_EQ(nor->read_dummy, cs == 0 ? 8 : 0) << cs;
        // A node without a label takes the SPI device's name, bus 0 and chip select 1.
        EXPECT_STREQ(nor->mtd.name, cs == 0 ? "boot-flash" : "spi0.1");
    }
}

TEST(Identify, RegistersItsMtdDeviceWithTheLabel)
{
    rig r;
    r.attach(0, chip_type("m25p80", {0x20, 0x20, 0x14}, 1 << 20, 0));
    r.up();
    spi_nor* nor = r.nor(0);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    mtd_device* mtd = get_mtd_device_nm("boot-flash");
    ASSERT_FALSE(IS_ERR_OR_NULL(mtd));
    EXPECT_EQ(mtd, &nor->mtd);
    EXPECT_EQ(mtd->type, MTD_NORFLASH);
    // Compares the whole flag word, so an additional flag fails the test too.
    EXPECT_EQ(mtd->flags, MTD_WRITEABLE | MTD_BIT_WRITEABLE);
    EXPECT_EQ(mtd->writesize, 1u);
    EXPECT_EQ(mtd->writebufsize, 256u);
    // Drops the reference taken by the lookup, so that r.down() removes a device nobody holds.
    put_mtd_device(mtd);
    EXPECT_EQ(mtd_suspend(&nor->mtd), 0);
    mtd_resume(&nor->mtd);
    r.down();
    EXPECT_TRUE(IS_ERR_OR_NULL(get_mtd_device_nm("boot-flash"))) << "removed with the device";
}

// Needs no rig: the driver registers while the board boots, before the tests run.
TEST(Identify, DriverIsOnTheBus)
{
    device_driver* drv = driver_find("spi-nor", &spi_bus_type);
    ASSERT_NE(drv, nullptr);
    ASSERT_NE(drv->of_match_table, nullptr);
    EXPECT_STREQ(drv->of_match_table[0].compatible, "jedec,spi-nor");
}

}  // namespace
