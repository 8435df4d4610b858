// The vendor paths: flag-status and Spansion error clearing, SST byte-pair
// programming, Xilinx pages of 264 bytes, one-byte status writes of
// Macronix parts, 4-byte mode left at removal with a broken reset line, and
// the non-uniform sector map of the S25FS-S parts.
#include "spinor_rig.h"

#include "lib/debugfs_files.h"

using namespace spinor_test;

namespace {

// The opcodes of the logged transactions that are in `ops`, with their data byte counts.
std::vector<std::pair<u8, u32>> logged(const host_spinor* chip, std::initializer_list<u8> ops)
{
    std::vector<std::pair<u8, u32>> v;
    // The log's size bounds the loop as well, in case more transactions were counted than stored.
    // Using sizeof for this relies on one-byte entries.
    for (unsigned i = 0; i < chip->log_len && i < sizeof chip->log; i++)
        for (u8 op : ops)
            if (chip->log[i] == op)
                v.push_back({op, chip->log_bytes[i]});
    return v;
}

TEST(Vendor, FlagStatusErrorIsClearedAndReported)
{
    rig r;
    host_spinor* chip = r.attach(0, chip_type("mt25ql256a", {0x20, 0xba, 0x19, 0x10, 0x44, 0x00}, 32 * MiB,
                                              HOST_SPINOR_FSR | HOST_SPINOR_EN4B | HOST_SPINOR_4B_OPCODES, 256,
                                              65536, 512 * KiB));
    r.up();
    spi_nor* nor = r.nor(0);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    // Protects the last 512 KiB, one protection unit of this chip, so the write 4 KiB before the
    // end falls inside it.
    ASSERT_EQ(mtd_lock(&nor->mtd, loff_t(32 * MiB - 512 * KiB), 512 * KiB), 0);
    // Started after the probe, so the messages found belong to the write below.
    console_capture log;
    std::vector<u8> data(100, 0);
    size_t done = 0;
    EXPECT_EQ(mtd_write(&nor->mtd, loff_t(32 * MiB - 4096), data.size(), &done, data.data()), -EIO);
    EXPECT_TRUE(log.has("Program operation failed.")) << log_text;
    EXPECT_TRUE(log.has("Attempted to modify a protected sector.")) << log_text;
    // Covers the three error and protection bits 0x20, 0x10 and 0x02, which would otherwise still
    // be set when the next command's status is read.
    EXPECT_EQ(chip->fsr & 0x32, 0) << "cleared for the next command";
    done = 0;
    // A write outside the protected part has to succeed right after the failure; a leftover error
    // would make it fail too.
    ASSERT_EQ(mtd_write(&nor->mtd, 4096, data.size(), &done, data.data()), 0);
    EXPECT_EQ(r.mem[0][4096], 0);
}

TEST(Vendor, SpansionErrorIsClearedAndTheChipStaysUsable)
{
    rig r;
    host_spinor* chip = r.attach(0, chip_type("s25fl512s", {0x01, 0x02, 0x20, 0x4d, 0x00, 0x80}, 64 * MiB,
                                              HOST_SPINOR_SPANSION_ERR | HOST_SPINOR_4B_OPCODES, 256, 256 * KiB,
                                              256 * KiB));
    r.up();
    spi_nor* nor = r.nor(0);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    EXPECT_TRUE(nor->flags & SNOR_F_4B_OPCODES);
    // The 4-byte form of page program, which reaches the top of a 64 MiB chip without changing the
    // address mode.
    EXPECT_EQ(nor->program_opcode, 0x12);
    // Set on the model directly rather than through mtd_lock(), so the driver learns of the
    // protection just from the failed program.
    chip->sr1 = 0x04;  // the top 256 KiB protected
    console_capture log;
    host_spinor_clear_log(chip);
    std::vector<u8> data(16, 0);
    size_t done = 0;
    EXPECT_EQ(mtd_write(&nor->mtd, loff_t(64 * MiB - 16), data.size(), &done, data.data()), -EIO);
    EXPECT_TRUE(log.has("Programming Error occurred")) << log_text;
    // The list holds exactly one clear command: none would leave the error standing, and a second
    // would mean it was sent without need.
    EXPECT_EQ(logged(chip, {0x30}).size(), 1u) << "error cleared with 0x30";
    EXPECT_EQ(chip->sr1 & 0x60, 0);
    // Shows that the driver and the chip have left the error state: the same call at an open
    // address works.
    ASSERT_EQ(mtd_write(&nor->mtd, 0, data.size(), &done, data.data()), 0);
    EXPECT_EQ(r.mem[0][0], 0);
}

TEST(Vendor, SstBytePairsFromAnOddAddress)
{
    rig r;
    host_spinor* chip =
        r.attach(0, chip_type("sst25vf016b", {0xbf, 0x25, 0x41}, 2 * MiB, HOST_SPINOR_SST_AAI, 256, 65536, 64 * KiB));
    r.up();
    spi_nor* nor = r.nor(0);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    host_spinor_clear_log(chip);
    const u8 data[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
    size_t done = 0;
    // Pairs have to start at an even address, so address 1 goes out as a single byte. Pairs at 2
    // and 4 then cover the rest, 1 + 2 + 2 = 5 bytes, and a write disable ends the pair mode.
    ASSERT_EQ(mtd_write(&nor->mtd, 1, sizeof data, &done, data), 0);
    EXPECT_EQ(done, 5u);
    // One byte, a pair with its address, a pair without, no trailing byte.
    EXPECT_EQ(logged(chip, {0x02, 0xad, 0x04}),
              (std::vector<std::pair<u8, u32>>{{0x02, 1}, {0xad, 2}, {0xad, 2}, {0x04, 0}}));
    EXPECT_EQ(0, std::memcmp(&r.mem[0][1], data, 5));
    // The neighbours at 0 and 6 stay erased, so no pair was padded or shifted by one.
    EXPECT_EQ(r.mem[0][0], 0xff);
    EXPECT_EQ(r.mem[0][6], 0xff);

    host_spinor_clear_log(chip);
    // The opposite shape: an even start with an odd length. The pair covers 100 and 101, the write
    // disable has to end the pair mode before the ordinary one-byte program at 102, and another
    // write disable follows.
    ASSERT_EQ(mtd_write(&nor->mtd, 100, 3, &done, data), 0);
    EXPECT_EQ(logged(chip, {0x02, 0xad, 0x04}),
              (std::vector<std::pair<u8, u32>>{{0xad, 2}, {0x04, 0}, {0x02, 1}, {0x04, 0}}));
    EXPECT_EQ(0, std::memcmp(&r.mem[0][100], data, 3));
}

TEST(Vendor, XilinxPagesOf264Bytes)
{
    rig r;
    // 256 blocks of eight 264-byte pages.
    host_spinor* chip = r.attach(1, chip_type("3S200AN", {0x1f, 0x24, 0x00}, 2112 * 256, HOST_SPINOR_DATAFLASH, 264,
                                              2112, 2112));
    r.up();
    spi_nor* nor = r.nor(1);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    EXPECT_EQ(nor->params->page_size, 264u);
    EXPECT_EQ(nor->mtd.erasesize, 2112u);
    // 264 is no power of two, so a linear address can't be sent as it is and has to be turned into
    // page and offset.
    EXPECT_NE(nor->params->convert_addr, nullptr);
    host_spinor_clear_log(chip);
    std::vector<u8> data(600);
    // The values repeat after 256 bytes, not after 264, so data put one page off would not match.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = u8(i + 1);
    size_t done = 0;
    ASSERT_EQ(mtd_write(&nor->mtd, 200, data.size(), &done, data.data()), 0);
    // Starting at 200, 64 bytes fill the first page (264 - 200), two whole pages follow, and 8
    // bytes are left: 64 + 264 + 264 + 8 = 600.
    EXPECT_EQ(logged(chip, {0x82}), (std::vector<std::pair<u8, u32>>{{0x82, 64}, {0x82, 264}, {0x82, 264}, {0x82, 8}}));
    std::vector<u8> back(600);
    ASSERT_EQ(mtd_read(&nor->mtd, 200, back.size(), &done, back.data()), 0);
    EXPECT_EQ(back, data);
    // Looks at the model's array as well: a wrong conversion used by both read and write would
    // cancel out in the read-back.
    EXPECT_EQ(0, std::memcmp(&r.mem[1][200], data.data(), data.size()));
    // Puts data at the first byte after block 0, to show below that the erase stops at 2112.
    ASSERT_EQ(mtd_write(&nor->mtd, 2112, 10, &done, data.data()), 0);
    EXPECT_EQ(r.mem[1][2112], data[0]);
    ASSERT_EQ(mtd_erase_range(&nor->mtd, 0, 2112), 0);
    EXPECT_EQ(r.mem[1][200], 0xff);
    EXPECT_EQ(r.mem[1][2111], 0xff);
    EXPECT_EQ(r.mem[1][2112], data[0]) << "the next block stays";
}

TEST(Vendor, XilinxPowerOfTwoPages)
{
    rig r;
    // The chip set to 256-byte pages: 256 blocks of eight.
    host_spinor* chip = r.attach(1, chip_type("3S200AN", {0x1f, 0x24, 0x00}, 2048 * 256,
                                              HOST_SPINOR_DATAFLASH | HOST_SPINOR_POW2_PAGES, 256, 2048, 2048));
    r.up();
    spi_nor* nor = r.nor(1);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    EXPECT_EQ(nor->params->page_size, 256u);
    // The same chip ID as in the 264-byte test, so the smaller size has to come from the page
    // setting the chip reports.
    EXPECT_EQ(nor->mtd.size, 2048u * 256);
    EXPECT_EQ(nor->mtd.erasesize, 2048u);
    // With pages of 256 bytes linear addresses work unchanged, so no conversion is installed.
    EXPECT_EQ(nor->params->convert_addr, nullptr);
    // The erase map has to shrink along with the size, or it would still describe the 264-byte
    // layout.
    EXPECT_EQ(spi_nor_region_end(nor->params->erase_map.regions), nor->mtd.size) << "the map ends with the chip";
    host_spinor_clear_log(chip);
    std::vector<u8> data(300, 0x42);
    size_t done = 0;
    ASSERT_EQ(mtd_write(&nor->mtd, 200, data.size(), &done, data.data()), 0);
    // 56 bytes reach the page end at 256. The other 244 fit in the next page and end at 499, so
    // 500 is the first byte left erased.
    EXPECT_EQ(logged(chip, {0x82}), (std::vector<std::pair<u8, u32>>{{0x82, 56}, {0x82, 244}}));
    EXPECT_EQ(r.mem[1][200], 0x42);
    EXPECT_EQ(r.mem[1][499], 0x42);
    EXPECT_EQ(r.mem[1][500], 0xff);
}

// S25HL512T: registers by address, the address mode found by reading the
// status register both ways, 512-byte pages from CFR3V, ECC units of 16
// bytes, and status polling through STR1V with error clearing by 0x82.
TEST(Vendor, CypressRegistersByAddress)
{
    bfpt_desc d{.size = 64 * MiB, .erases = {{12, 0x20}, {18, 0xd8}}, .page_shift = 9, .addr_bytes = 1};
    // The register map table gives the address offset of the volatile registers in its first
    // DWORD. With no further table for a second die, one die is expected.
    std::vector<u32> sccr(22, 0);
    sccr[0] = 0x800000;
    rig r;
    host_spinor* chip = r.attach(0,
                                 chip_type("s25hl512t", {0x34, 0x2a, 0x1a, 0x0f, 0x03, 0x90}, 64 * MiB,
                                           HOST_SPINOR_ANY_REG | HOST_SPINOR_SPANSION_ERR | HOST_SPINOR_4B_OPCODES |
                                               HOST_SPINOR_EN4B,
                                           512, 256 * KiB, 256 * KiB),
                                 sfdp_image({{0xff00, 1, 6, bfpt_dwords(d)}, {0xff87, 1, 0, sccr}}));
    // Set before up(), because the page size is read from this register during the probe.
    chip->cfr[3] = 0x10;  // CFR3V: 512-byte pages
    r.up();
    spi_nor* nor = r.nor(0);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    EXPECT_EQ(nor->params->n_dice, 1);
    // Two different widths: register accesses follow the mode the chip is in, three bytes, while
    // array commands use the 4-byte opcodes and so four.
    EXPECT_EQ(nor->params->addr_mode_nbytes, 3) << "the chip answered in 3-byte mode";
    EXPECT_EQ(nor->addr_nbytes, 4);
    EXPECT_EQ(nor->params->page_size, 512u);
    // Data is written in units of 16 bytes, and the exact flag value shows that the chip isn't
    // offered as writable bit by bit: clearing more bits later would not fit the ECC of the unit.
    EXPECT_EQ(nor->mtd.writesize, 16u);
    EXPECT_EQ(nor->mtd.flags, MTD_WRITEABLE);
    EXPECT_EQ(nor->erase_opcode, 0xdc);
    EXPECT_EQ(nor->program_opcode, 0x12);

    std::vector<u8> data(1000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = u8(i * 3);
    size_t done = 0;
    host_spinor_clear_log(chip);
    // 304 is a multiple of 16. The first program takes 512 - 304 = 208 bytes to the page end, then
    // come one full page and the last 280, 1000 in all.
    ASSERT_EQ(mtd_write(&nor->mtd, 304, data.size(), &done, data.data()), 0);
    EXPECT_EQ(logged(chip, {0x12}), (std::vector<std::pair<u8, u32>>{{0x12, 208}, {0x12, 512}, {0x12, 280}}));
    EXPECT_EQ(0, std::memcmp(&r.mem[0][304], data.data(), data.size()));

    chip->sr1 = 0x04;  // the top of the chip protected
    console_capture log;
    host_spinor_clear_log(chip);
    EXPECT_EQ(mtd_write(&nor->mtd, loff_t(64 * MiB - 16), 16, &done, data.data()), -EIO);
    EXPECT_TRUE(log.has("Programming Error occurred")) << log_text;
    // Here 0x82 clears the error; on the parts with 264-byte pages the same opcode programs a
    // page. The log was emptied before the write, so the count belongs to this failure.
    EXPECT_EQ(logged(chip, {0x82}).size(), 1u);
    EXPECT_EQ(chip->sr1 & 0x60, 0);
}

TEST(Vendor, MacronixWritesItsStatusRegisterWithOneByte)
{
    rig r;
    host_spinor* chip =
        r.attach(0, chip_type("mx25l6405d", {0xc2, 0x20, 0x17}, 8 * MiB, HOST_SPINOR_BP4, 256, 65536, 64 * KiB));
    r.up();
    spi_nor* nor = r.nor(0);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    EXPECT_TRUE(nor->flags & SNOR_F_HAS_LOCK);
    EXPECT_FALSE(nor->flags & SNOR_F_HAS_16BIT_SR);
    host_spinor_clear_log(chip);
    // Locks the last 64 KiB. The flag checked above matters here: with 16-bit status writes the
    // command would carry two bytes, while this part is to get one.
    ASSERT_EQ(mtd_lock(&nor->mtd, loff_t(8 * MiB - 64 * KiB), 64 * KiB), 0);
    EXPECT_EQ(logged(chip, {0x01}), (std::vector<std::pair<u8, u32>>{{0x01, 1}}));
    // 0x04 is the protection of the top block and 0x80 the bit that guards the status register
    // itself.
    EXPECT_EQ(chip->sr1, 0x84);
}

TEST(Vendor, BrokenResetLeavesFourByteModeAtRemoval)
{
    rig r;
    // Both chips are copies of one type, so what differs between them below comes from the chip
    // select they sit on.
    const host_spinor_type n25q256a =
        chip_type("n25q256a", {0x20, 0xba, 0x19}, 32 * MiB, HOST_SPINOR_FSR | HOST_SPINOR_EN4B);
    host_spinor* plain = r.attach(0, n25q256a);
    host_spinor* broken = r.attach(1, n25q256a);
    r.up();
    ASSERT_NE(r.nor(0), nullptr) << r.probe_log;
    ASSERT_NE(r.nor(1), nullptr) << r.probe_log;
    // (The warning about it is printed once per boot, by whichever chip came first.)
    EXPECT_FALSE(r.nor(0)->flags & SNOR_F_BROKEN_RESET);
    EXPECT_TRUE(r.nor(1)->flags & SNOR_F_BROKEN_RESET);
    // Both have to enter 4-byte mode first, or the difference after removal would prove nothing.
    EXPECT_TRUE(plain->four_byte);
    EXPECT_TRUE(broken->four_byte);
    // Removes the driver while the rig keeps the models, so their address mode can be read
    // afterwards.
    r.down();
    EXPECT_TRUE(plain->four_byte) << "a chip whose reset works stays";
    EXPECT_FALSE(broken->four_byte) << "back to 3-byte addresses for the boot loader";
}

// S25FS512S: 4 KiB sectors in the first 32 KiB, the rest of the first 256 KiB
// erased as one, then 256 KiB sectors.
std::vector<u8> s25fs512s_sfdp()
{
    bfpt_desc d{.size = 64 * MiB, .erases = {{12, 0x20}, {18, 0xd8}}, .dual = true, .page_shift = 9};
    auto region = [](u64 size, u32 mask) { return u32(((size / 256 - 1) << 8) | mask); };
    // One detection command gives a one-bit ID. The tests leave bit 3 of the status register
    // clear, so map 0 is used. Its regions add up to the chip: 32 KiB + 224 KiB + (64 MiB - 512
    // KiB) + 256 KiB = 64 MiB.
    std::vector<u32> smpt = {
        (0x08u << 24) | (0u << 22) | (0u << 16) | (0x05u << 8) | 1u,  // RDSR, bit 3: the map in use
        0,
        (3u << 16) | (0u << 8) | 2u,  // map 0: four regions
        region(32 * KiB, 0x1),
        region(224 * KiB, 0x2),
        region(64 * MiB - 512 * KiB, 0x2),
        region(256 * KiB, 0x2),
        (0u << 16) | (1u << 8) | 3u,  // map 1 (last): one region
        region(64 * MiB, 0x2),
    };
    return sfdp_image({{0xff00, 1, 6, bfpt_dwords(d)}, {0xff81, 1, 0, smpt}});
}

TEST(Vendor, NonUniformEraseFollowsTheSectorMap)
{
    rig r;
    host_spinor* chip = r.attach(0, chip_type("s25fs512s", {0x01, 0x02, 0x20, 0x4d, 0x00, 0x81}, 64 * MiB,
                                              HOST_SPINOR_SPANSION_ERR | HOST_SPINOR_4B_OPCODES, 256, 256 * KiB),
                                 s25fs512s_sfdp());
    r.up();
    spi_nor* nor = r.nor(0);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    // The table says 2^9 and the model programs 256 bytes at a time, so the driver's correction
    // has to win over the table.
    EXPECT_EQ(nor->params->page_size, 256u) << "the table's 512 is fixed up";
    EXPECT_FALSE(spi_nor_has_uniform_erase(nor));
    EXPECT_EQ(nor->mtd.erasesize, 256 * KiB);
    host_spinor_clear_log(chip);
    // Takes in the small sectors, the rest of the first 256 KiB and one whole large sector, so
    // each kind of region is crossed.
    ASSERT_EQ(mtd_erase_range(&nor->mtd, 0, 512 * KiB), 0);
    std::vector<std::pair<u8, u32>> erases;
    for (unsigned i = 0; i < chip->log_len; i++)
        if (chip->log[i] == 0x21 || chip->log[i] == 0xdc)
            erases.push_back({chip->log[i], chip->log_addr[i]});
    std::vector<std::pair<u8, u32>> want;
    // Eight 4 KiB erases, 32 KiB / 4 KiB, each with the 4-byte opcode 0x21.
    for (u32 a = 0; a < 32 * KiB; a += 4096)
        want.push_back({0x21, a});
    // The 224 KiB left of the first large sector go with one large erase, though the command's
    // nominal size is 256 KiB. Its address is the region's start, not a multiple of the erase
    // size.
    want.push_back({0xdc, 32 * KiB});
    want.push_back({0xdc, 256 * KiB});
    EXPECT_EQ(erases, want);

    // The sector map as debugfs shows it: the erase types in ascending size,
    // the two the table leaves out first.
    char buf[4096];
    std::string path = std::string("spi-nor/") + dev_name(nor->dev) + "/params";
    ssize_t n = debugfs_files::read_file(path.c_str(), buf, sizeof buf);
    ASSERT_GT(n, 0) << n;
    // Built from the returned length, as nothing here relies on the buffer being terminated.
    std::string text(buf, size_t(n));
    EXPECT_NE(text.find("name\t\ts25fs512s\n"), std::string::npos) << text;
    EXPECT_NE(text.find("id\t\t01 02 20 4d 00 81\n"), std::string::npos) << text;
    EXPECT_NE(text.find("size\t\t64.0 MiB\n"), std::string::npos) << text;
    EXPECT_NE(text.find("address nbytes\t4\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" 21 (4.00 KiB) [2]\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" dc (256 KiB) [3]\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" 00000000-00007fff |     [  2 ] | \n"), std::string::npos) << text;
    // A region smaller than its erase type, 224 KiB against 256 KiB, is marked overlaid. The
    // digits in brackets are slots after sorting, so 4 KiB is 2 and 256 KiB is 3.
    EXPECT_NE(text.find(" 00008000-0003ffff |     [   3] | overlaid\n"), std::string::npos) << text;
    // Runs from 256 KiB to 64 MiB - 256 KiB; 0x04000000 - 0x40000 - 1 is 0x03fbffff.
    EXPECT_NE(text.find(" 00040000-03fbffff |     [   3] | \n"), std::string::npos) << text;
}

TEST(Vendor, DebugfsShowsAUniformChip)
{
    rig r;
    r.attach(0, chip_type("m25p80", {0x20, 0x20, 0x14}, 1 * MiB, 0));
    r.up();
    spi_nor* nor = r.nor(0);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    char buf[4096];
    std::string base = std::string("spi-nor/") + dev_name(nor->dev);
    ssize_t n = debugfs_files::read_file((base + "/params").c_str(), buf, sizeof buf);
    ASSERT_GT(n, 0) << n;
    std::string text(buf, size_t(n));
    // Compared as a whole, so a change of a label, a tab or the order of lines in this output
    // fails the test. With no SFDP image the single erase type sits in slot 0, and 1 MiB ends at
    // 0x000fffff.
    const char* want =
        "name\t\tm25p80\n"
        "id\t\t20 20 14 00 00 00\n"
        "size\t\t1.00 MiB\n"
        "write size\t1\n"
        "page size\t256\n"
        "address nbytes\t3\n"
        "flags\t\tHAS_LOCK\n"
        "\n"
        "opcodes\n"
        " read\t\t0x0b\n"
        "  dummy cycles\t8\n"
        " erase\t\t0xd8\n"
        " program\t0x02\n"
        " 8D extension\tnone\n"
        "\n"
        "protocols\n"
        " read\t\t1S-1S-1S\n"
        " write\t\t1S-1S-1S\n"
        " register\t1S-1S-1S\n"
        "\n"
        "erase commands\n"
        " d8 (64.0 KiB) [0]\n"
        " c7 (1.00 MiB)\n"
        "\n"
        "sector map\n"
        " region (in hex)   | erase mask | flags\n"
        " ------------------+------------+----------\n"
        " 00000000-000fffff |     [0   ] | \n";
    EXPECT_EQ(text, want);
    n = debugfs_files::read_file((base + "/capabilities").c_str(), buf, sizeof buf);
    ASSERT_GT(n, 0) << n;
    // Just the plain and the fast read are listed, as a chip without SFDP tables or further flags
    // offers no dual or quad mode here.
    EXPECT_EQ(std::string(buf, size_t(n)),
              "Supported read modes by the flash\n"
              " 1S-1S-1S\n  opcode\t0x03\n  mode cycles\t0\n  dummy cycles\t0\n"
              " 1S-1S-1S (fast read)\n  opcode\t0x0b\n  mode cycles\t0\n  dummy cycles\t8\n"
              "\nSupported page program modes by the flash\n"
              " 1S-1S-1S\n  opcode\t0x02\n");
}

}  // namespace
