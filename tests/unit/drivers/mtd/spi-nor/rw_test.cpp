// Reads, programs and erases through the MTD interface on chip models of
// several families, against a byte array that follows the flash rules: a
// program that crosses a page boundary, uses the wrong address width or
// lands in the wrong place shows as wrong bytes.
#include "spinor_rig.h"

#include <orvek/mtd/mtd.h>

using namespace spinor_test;

namespace {

// A chip model and what the probe must make of it. The label becomes part of the test name, while
// part is the table row expected to match; the two differ for mx25l25635f, which is found as
// mx25l25635e.
struct chip_case {
    const char* label;
    host_spinor_type type;
    std::vector<u8> sfdp;
    unsigned cs;
    const char* part;
    u8 addr_nbytes;
    u32 erasesize;
};

std::vector<u8> w25q128jv_sfdp()
{
    bfpt_desc d{.size = 16 << 20, .erases = {{12, 0x20}, {15, 0x52}, {16, 0xd8}}, .dual = true, .quad = true,
                .qer = 4, .dword16 = 0};
    return sfdp_image({{0xff00, 1, 6, bfpt_dwords(d)}});
}

std::vector<u8> mx25l25635f_sfdp()
{
    // The one image in this file that sets dword5; in the JEDEC basic table its bit 4 announces
    // 4-4-4 fast read.
    bfpt_desc d{.size = 32 << 20, .erases = {{12, 0x20}, {15, 0x52}, {16, 0xd8}}, .dual = true, .quad = true,
                .qer = 2, .dword5 = 1u << 4};
    return sfdp_image({{0xff00, 1, 6, bfpt_dwords(d)}});
}

std::vector<u8> mt25ql256a_sfdp()
{
    bfpt_desc d{.size = 32 << 20, .erases = {{12, 0x20}, {16, 0xd8}}, .dual = true, .quad = true};
    return sfdp_image({{0xff00, 1, 6, bfpt_dwords(d)}});
}

std::vector<u8> mx25uw51245g_sfdp()
{
    // Declares neither dual nor quad reads, unlike the three images above.
    bfpt_desc d{.size = 64 << 20, .erases = {{12, 0x20}, {16, 0xd8}}};
    return sfdp_image({{0xff00, 1, 6, bfpt_dwords(d)}});
}

std::vector<chip_case> cases()
{
    // The order matters: RandomOps derives its seed from the index, and the uniform erase test
    // takes entry 0 as the w25q128jv. Chips above 16 MiB expect 4 address bytes, since three reach
    // only 16 MiB. An empty image leaves the chip without SFDP.
    return {
        {"w25q128jv", chip_type("w25q128jv", {0xef, 0x70, 0x18}, 16 << 20, HOST_SPINOR_CR | HOST_SPINOR_TB, 256,
                                65536, 256 << 10),
         w25q128jv_sfdp(), 0, "w25q128jv", 3, 65536},
        {"m25p80", chip_type("m25p80", {0x20, 0x20, 0x14}, 1 << 20, 0), {}, 0, "m25p80", 3, 65536},
        {"mx25l25635f",
         chip_type("mx25l25635f", {0xc2, 0x20, 0x19}, 32 << 20, HOST_SPINOR_EN4B | HOST_SPINOR_4B_OPCODES),
         mx25l25635f_sfdp(), 1, "mx25l25635e", 4, 65536},
        {"mt25ql256a",
         chip_type("mt25ql256a", {0x20, 0xba, 0x19, 0x10, 0x44, 0x00}, 32 << 20,
                   HOST_SPINOR_FSR | HOST_SPINOR_EN4B | HOST_SPINOR_4B_OPCODES),
         mt25ql256a_sfdp(), 0, "mt25ql256a", 4, 65536},
        {"sst26vf064b", chip_type("sst26vf064b", {0xbf, 0x26, 0x43}, 8 << 20, HOST_SPINOR_CR), {}, 0,
         "sst26vf064b", 3, 65536},
        {"w25q32dw_named", chip_type("w25q32dw", {0xef, 0x60, 0x16}, 4 << 20, HOST_SPINOR_CR | HOST_SPINOR_SECR), {},
         2, "w25q32dw", 3, 65536},
        // Four banks with read-while-write: the reservations instead of one lock.
        {"mx25uw51245g_rww", chip_type("mx25uw51245g", {0xc2, 0x81, 0x3a}, 64 << 20, HOST_SPINOR_EN4B),
         mx25uw51245g_sfdp(), 0, "mx25uw51245g", 4, 65536},
        {"n25q256a_4byte_mode",
         chip_type("n25q256a", {0x20, 0xba, 0x19}, 32 << 20, HOST_SPINOR_FSR | HOST_SPINOR_EN4B), {}, 0,
         "n25q256a", 4, 65536},
    };
}

// The parameter is an index into cases(), which is built afresh wherever it is needed.
class RandomOps : public ::testing::TestWithParam<size_t> {};

// Applies the same random programs, reads and erases to the driver and to the oracle. Reads are
// compared as they happen, and the whole array at the end.
TEST_P(RandomOps, MatchTheByteOracle)
{
    chip_case c = cases()[GetParam()];
    rig r;
    r.attach(c.cs, c.type, c.sfdp);
    r.up();
    spi_nor* nor = r.nor(c.cs);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    EXPECT_STREQ(nor->info->name, c.part);
    EXPECT_EQ(nor->addr_nbytes, c.addr_nbytes);
    mtd_device* mtd = &nor->mtd;
    EXPECT_EQ(mtd->size, c.type.size);
    EXPECT_EQ(mtd->erasesize, c.erasesize);
    if (!std::strcmp(c.part, "mx25uw51245g")) {
        EXPECT_TRUE(nor->flags & SNOR_F_RWW);
        // 64 MiB divided into four banks.
        EXPECT_EQ(nor->params->bank_size, 16u << 20);
    }

    // The oracle starts erased, as the chip model does.
    oracle o{std::vector<u8>(c.type.size, 0xff), c.type.page_size};
    // A fixed seed per chip makes a failure repeatable while the chips get different sequences;
    // index 3 uses 3 * 977 + 5 = 2936.
    std::mt19937 rng(unsigned(GetParam()) * 977 + 5);
    // Work near the start, a page boundary and, on large chips, the 16 MiB line
    // a wrong address width would fold onto the start.
    std::vector<unsigned long long> hot = {0, 0x10000 - 300, c.type.size / 2 - 5000, c.type.size - 70000};
    for (int step = 0; step < 120; step++) {
        u64 base = hot[rng() % hot.size()];
        // Offsets stay below 9000 from a few bases, so operations often hit the same sectors and
        // programs land on bytes that were already written.
        u64 at = base + rng() % 9000;
        // Out of ten steps, about five program, three read and two erase.
        unsigned kind = rng() % 10;
        if (kind < 5) {
            size_t len = 1 + rng() % 700;
            if (at + len > c.type.size)
                len = size_t(c.type.size - at);
            std::vector<u8> data(len);
            for (u8& b : data)
                b = u8(rng());
            size_t ret = 0;
            ASSERT_EQ(mtd_write(mtd, loff_t(at), len, &ret, data.data()), 0);
            ASSERT_EQ(ret, len);
            // The oracle is updated only after the driver has reported the full length, and with
            // no erase before it, so old and new data combine.
            o.program(at, data.data(), len);
        } else if (kind < 8) {
            size_t len = 1 + rng() % 6000;
            if (at + len > c.type.size)
                len = size_t(c.type.size - at);
            std::vector<u8> got(len);
            size_t ret = 0;
            ASSERT_EQ(mtd_read(mtd, loff_t(at), len, &ret, got.data()), 0);
            ASSERT_EQ(ret, len);
            ASSERT_EQ(0, std::memcmp(got.data(), &o.bytes[at], len)) << "read at " << at << " step " << step;
        } else {
            u64 eb = mtd->erasesize;
            // Rounds down to a sector start, because the driver refuses an unaligned erase: 70000
            // becomes 65536.
            u64 addr = at / eb * eb;
            u64 len = eb * (1 + rng() % 2);
            // A two-sector erase that begins in the last sector would run off the chip, so it is
            // cut to one.
            if (addr + len > c.type.size)
                len = c.type.size - addr;
            ASSERT_EQ(mtd_erase_range(mtd, addr, len), 0);
            o.erase(addr, len);
        }
    }
    // Looks at the model's array and not through the driver, so a stray write to an area that was
    // never read back is caught, as is a read and a write that go wrong in the same way.
    ASSERT_EQ(0, std::memcmp(r.mem[c.cs].data(), o.bytes.data(), c.type.size)) << "array differs";
}

// The end of the range is exclusive, so a row added to cases() is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Chips, RandomOps, ::testing::Range(size_t(0), cases().size()),
                         [](const auto& info) { return std::string(cases()[info.param].label); });

TEST(Write, SplitsAtPageBoundariesAndNeverWraps)
{
    rig r;
    host_spinor* chip = r.attach(0, chip_type("m25p80", {0x20, 0x20, 0x14}, 1 << 20, 0));
    r.up();
    spi_nor* nor = r.nor(0);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    // Resets the program count and the log, so the probe's commands do not count.
    host_spinor_clear_log(chip);
    std::vector<u8> data(300, 0x5a);
    size_t ret = 0;
    ASSERT_EQ(mtd_write(&nor->mtd, 200, data.size(), &ret, data.data()), 0);
    // From 200 to the page end is 56 bytes, and the other 244 fit into the next page. Sent as one
    // program, they would wrap onto the start of the first page.
    EXPECT_EQ(chip->programs, 2u);
    std::vector<unsigned> program_lengths;
    for (unsigned i = 0; i < chip->log_len; i++)
        if (chip->log[i] == 0x02)
            program_lengths.push_back(chip->log_bytes[i]);
    EXPECT_EQ(program_lengths, (std::vector<unsigned>{56, 244}));
    for (unsigned i = 0; i < 1024; i++)
        EXPECT_EQ(r.mem[0][i], (i >= 200 && i < 500) ? 0x5a : 0xff) << i;
}

TEST(Erase, UniformMapChecksLengthAndAddress)
{
    rig r;
    // Entry 0 must stay the w25q128jv, to match the SFDP image passed with it.
    host_spinor* chip = r.attach(0, cases()[0].type, w25q128jv_sfdp());
    r.up();
    spi_nor* nor = r.nor(0);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    // The row's sector size is the wanted erase size, though 4 KiB erases exist.
    ASSERT_EQ(nor->mtd.erasesize, 65536u);
    size_t ret = 0;
    std::vector<u8> zeros(8192, 0);
    // Zeros make a wrongly executed erase visible, since it would turn them into 0xff.
    ASSERT_EQ(mtd_write(&nor->mtd, 0, zeros.size(), &ret, zeros.data()), 0);
    host_spinor_clear_log(chip);
    // 6144 is not a multiple of the 64 KiB erase size, nor of 4 KiB.
    EXPECT_EQ(mtd_erase_range(&nor->mtd, 0, 6144), -EINVAL);
    // An address inside a sector would erase the whole sector around it.
    EXPECT_EQ(mtd_erase_range(&nor->mtd, 2048, 65536), -EINVAL);
    EXPECT_EQ(chip->transactions, 0u) << "refused before any command";
    EXPECT_EQ(r.mem[0][0], 0);
    EXPECT_EQ(r.mem[0][6000], 0);
}

TEST(Erase, WholeChipIsOneChipErase)
{
    rig r;
    host_spinor* chip = r.attach(0, chip_type("m25p80", {0x20, 0x20, 0x14}, 1 << 20, 0));
    r.up();
    spi_nor* nor = r.nor(0);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    host_spinor_clear_log(chip);
    ASSERT_EQ(mtd_erase_range(&nor->mtd, 0, 1 << 20), 0);
    EXPECT_EQ(chip->chip_erases, 1u);
    EXPECT_EQ(chip->erases, 0u);
    host_spinor_clear_log(chip);
    // One sector short of the whole chip: 15 sector erases and no chip erase. The log was cleared
    // again in between, so the first erase is not counted.
    ASSERT_EQ(mtd_erase_range(&nor->mtd, 0, (1 << 20) - 65536), 0);
    EXPECT_EQ(chip->chip_erases, 0u);
    EXPECT_EQ(chip->erases, 15u);
}

// Runs a program and then an erase on the bare chip model, cuts the power while each is busy, and
// checks that only the page or sector being worked on may differ.
TEST(PowerCut, InAProgramOrEraseLeavesOtherPagesIntact)
{
    rig r;
    host_spinor* chip = r.attach(0, chip_type("m25p80", {0x20, 0x20, 0x14}, 1 << 20, 0));
    r.up();
    spi_nor* nor = r.nor(0);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    // The i >> 9 term changes the pattern from one 512-byte block to the next. Only its first two
    // sectors are written to the chip.
    std::vector<u8> pattern(1 << 20);
    for (size_t i = 0; i < pattern.size(); i++)
        pattern[i] = u8(i * 7 + (i >> 9));
    size_t ret = 0;
    ASSERT_EQ(mtd_write(&nor->mtd, 0, 65536 * 2, &ret, pattern.data()), 0);
    // Taken from the array, so it also holds the 0xff of the part that was not written.
    std::vector<u8> before = r.mem[0];

    // A program of page 3 of the second sector, cut while it runs.
    u8 page[256];
    std::memset(page, 0, sizeof page);
    chip->sr1 |= 0x02;
    chip->cmd[0] = 0x02;
    chip->pos = 0;
    // Drive the chip directly: WREN, page program, then the cut.
    auto xfer = [&](std::initializer_list<u8> bytes) {
        // Selects the chip and leaves it selected. The caller has to deselect it, which ends the
        // command.
        chip->hw.select(&chip->hw, true);
        for (u8 b : bytes)
            chip->hw.exchange(&chip->hw, b, false);
    };
    xfer({0x06});
    chip->hw.select(&chip->hw, false);
    chip->hw.select(&chip->hw, true);
    // Page program at 0x010300, which is 0x10000 + 3 * 256. It is sent without xfer(), so that the
    // 256 data bytes can follow under the same select.
    for (u8 b : {u8(0x02), u8(0x01), u8(0x03), u8(0x00)})
        chip->hw.exchange(&chip->hw, b, false);
    for (u8 b : page)
        chip->hw.exchange(&chip->hw, b, false);
    // Deselecting starts the program.
    chip->hw.select(&chip->hw, false);
    // If the chip were already idle, the cut would interrupt nothing and the checks below would
    // prove nothing.
    ASSERT_TRUE(host_spinor_busy(chip));
    host_spinor_power_cut(chip);
    for (size_t i = 0; i < before.size(); i++) {
        // The interrupted page, 0x10300 to 0x103ff, may hold anything, so it is left out.
        if (i < 0x10300 || i >= 0x10400) {
            ASSERT_EQ(r.mem[0][i], before[i]) << i;
        }
    }

    // An erase of the first sector, cut while it runs.
    xfer({0x06});
    chip->hw.select(&chip->hw, false);
    // Sector erase at address 0.
    xfer({0xd8, 0x00, 0x00, 0x00});
    chip->hw.select(&chip->hw, false);
    ASSERT_TRUE(host_spinor_busy(chip));
    host_spinor_power_cut(chip);
    std::vector<u8> after_cut = r.mem[0];
    // Starts at the second sector, as the first was being erased. The page from the earlier cut is
    // skipped again, because its content no longer matches the snapshot.
    for (size_t i = 65536; i < after_cut.size(); i++) {
        if (i < 0x10300 || i >= 0x10400) {
            ASSERT_EQ(after_cut[i], before[i]) << i;
        }
    }

    // The driver reads the other pages back unchanged after the cut.
    std::vector<u8> got(65536);
    // Reads the second sector, in which the interrupted page is at offsets 0x300 to 0x3ff.
    ASSERT_EQ(mtd_read(&nor->mtd, 65536, got.size(), &ret, got.data()), 0);
    for (size_t i = 0; i < got.size(); i++) {
        if (i < 0x300 || i >= 0x400) {
            ASSERT_EQ(got[i], pattern[65536 + i]) << i;
        }
    }
}

}  // namespace
