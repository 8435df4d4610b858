// 8D-8D-8D transfers on a controller of this test that runs memory
// operations itself and answers as an octal chip would: every octal DTR
// read and program the chip sees starts at an even address and moves an
// even number of bytes, while the caller's odd edges are served exactly.
#include "spinor_rig.h"

#include <orvek/slab.h>
#include <orvek/string.h>

using namespace spinor_test;

namespace {

constexpr u32 CHIP_SIZE = 64 * MiB;
// The driver can learn this opcode only from the SFDP profile table built below, so seeing it in
// use proves that the table was parsed.
constexpr u8 OCTAL_READ_OPCODE = 0xee;

// The chip's state: its array, its SFDP image, its write-enable latch, and records of the octal
// traffic for the tests to check.
struct octal_chip {
    std::vector<u8> mem = std::vector<u8>(CHIP_SIZE, 0xff);
    std::vector<u8> sfdp;
    unsigned odd_ops = 0;     // octal DTR reads or programs with an odd edge
    std::vector<std::pair<u32, u32>> programs;  // address and length of each octal program
    bool wel = false;
};

// octal_exec() ignores its spi_mem argument and finds the chip here, so only one octal_rig may
// exist at a time.
octal_chip* chip;

// Tells the two modes apart by opcode length: two bytes mean an 8D-8D-8D transfer, one byte an
// ordinary command. Write enable is handled only in the one-byte form; sent as two bytes it would
// leave wel clear and the next program would be dropped.
int octal_exec(spi_mem*, const spi_mem_op* op)
{
    auto* in = static_cast<u8*>(op->data.buf.in);
    auto* out = static_cast<const u8*>(op->data.buf.out);
    u32 addr = u32(op->addr.val);
    unsigned n = op->data.nbytes;
    if (op->cmd.nbytes == 2) {
        // The opcode is the high byte; the low byte is not checked.
        u8 opcode = u8(op->cmd.opcode >> 8);
        if ((addr & 1) || (n & 1))
            chip->odd_ops++;
        if (opcode == OCTAL_READ_OPCODE) {
            for (unsigned i = 0; i < n; i++)
                in[i] = chip->mem[(addr + i) % CHIP_SIZE];
        } else if (opcode == 0x12 && chip->wel) {
            // Reached only with wel set. A program without a write enable still returns 0 but
            // changes nothing, so it shows up as wrong bytes and not as an error.
            chip->programs.push_back({addr, n});
            // Wraps inside the 256-byte page as flash does: four bytes at 0x2fe land at 0x2fe,
            // 0x2ff, 0x200 and 0x201. The AND can clear bits but not set them.
            for (unsigned i = 0; i < n; i++)
                chip->mem[(addr - addr % 256) + (addr % 256 + i) % 256] &= out[i];
            // The latch drops after a program, so the next one needs its own write enable.
            chip->wel = false;
        }
        return 0;
    }
    switch (op->cmd.opcode) {
    case 0x9f: {
        const u8 id[6] = {0xc2, 0x81, 0x3a, 0, 0, 0};
        std::memcpy(in, id, n < 6 ? n : 6);
        break;
    }
    case 0x5a:
        for (unsigned i = 0; i < n; i++)
            in[i] = addr + i < chip->sfdp.size() ? chip->sfdp[addr + i] : 0xff;
        break;
    case 0x05:
        // Status reads as zero, never busy, because a program is complete when octal_exec()
        // returns.
        std::memset(in, 0, n);
        break;
    case 0x06:
        chip->wel = true;
        break;
    case 0x04:
        chip->wel = false;
        break;
    default:
        break;
    }
    return 0;
}

// With exec_op as the sole hook, there is no direct mapping or status polling that could move data
// past the counters in octal_exec().
constexpr spi_controller_mem_ops octal_ops = {
    .adjust_op_size = nullptr,
    .supports_op = nullptr,
    .exec_op = octal_exec,
    .get_name = nullptr,
    .dirmap_create = nullptr,
    .dirmap_destroy = nullptr,
    .dirmap_read = nullptr,
    .dirmap_write = nullptr,
    .poll_status = nullptr,
};
constexpr spi_controller_mem_caps octal_caps = {.dtr = true, .ecc = false, .swap16 = false, .per_op_freq = false};

std::vector<u8> octal_sfdp()
{
    bfpt_desc d{.size = CHIP_SIZE, .erases = {{12, 0x21}, {16, 0xdc}}, .length = 20};
    std::vector<u32> bfpt = bfpt_dwords(d);
    // The read opcode sits in bits 15 to 8 of the first word.
    std::vector<u32> profile = {u32(OCTAL_READ_OPCODE) << 8 | (1u << 28), 0, 0, 20u << 7, 0};
    // The second word packs one erase opcode per byte, lowest first: 0x21 for 4 KiB and 0xdc for
    // 64 KiB, the same pair the basic table lists.
    std::vector<u32> fourbait = {(1u << 0) | (1u << 1) | (1u << 6) | (1u << 9) | (1u << 10), 0xdc21};
    return sfdp_image({{0xff00, 1, 6, bfpt}, {0xff05, 1, 0, profile}, {0xff84, 1, 0, fourbait}});
}

struct octal_rig {
    platform_device* pdev = nullptr;
    spi_controller* ctlr = nullptr;
    spi_device* spi = nullptr;
    octal_chip state;

    octal_rig()
    {
        // The chip must be in place before spi_new_device(), because the probe runs from there and
        // already reads the ID and SFDP through octal_exec().
        chip = &state;
        state.sfdp = octal_sfdp();
        pdev = platform_device_alloc("spi-nor-octal-test", 1);
        EXPECT_NE(pdev, nullptr);
        EXPECT_EQ(platform_device_add(pdev), 0);
        ctlr = spi_alloc_master(&pdev->dev, 0);
        ctlr->mode_bits = SPI_TX_OCTAL | SPI_RX_OCTAL;
        ctlr->num_chipselect = 1;
        ctlr->mem_ops = &octal_ops;
        ctlr->mem_caps = &octal_caps;
        EXPECT_EQ(spi_register_controller(ctlr), 0);
        spi_board_info info = {};
        orvek::strscpy(info.modalias, "spi-nor", sizeof info.modalias);
        info.max_speed_hz = 100000000;
        // The eight-line mode is set on the device as well as on the controller.
        info.mode = SPI_TX_OCTAL | SPI_RX_OCTAL;
        spi = spi_new_device(ctlr, &info);
        EXPECT_NE(spi, nullptr);
    }
    ~octal_rig()
    {
        // The controller goes before its parent platform device, and the chip pointer is cleared
        // last, since commands sent during removal still reach octal_exec().
        spi_unregister_controller(ctlr);
        platform_device_unregister(pdev);
        chip = nullptr;
    }
    spi_nor* nor()
    {
        // Without a bound driver there is no driver data to follow. With one, the SPI device's
        // data is the spi_mem, whose own data is the spi_nor.
        if (!spi || !spi->dev.driver)
            return nullptr;
        auto* m = static_cast<spi_mem*>(spi_get_drvdata(spi));
        return static_cast<spi_nor*>(spi_mem_get_drvdata(m));
    }
};

TEST(OctalDtr, ScanChoosesEightLinesBothEdges)
{
    octal_rig r;
    spi_nor* nor = r.nor();
    ASSERT_NE(nor, nullptr);
    EXPECT_EQ(nor->read_proto, SNOR_PROTO_8_8_8_DTR);
    EXPECT_EQ(nor->write_proto, SNOR_PROTO_8_8_8_DTR);
    EXPECT_EQ(nor->read_opcode, OCTAL_READ_OPCODE);
    EXPECT_EQ(nor->program_opcode, 0x12);
    EXPECT_EQ(nor->addr_nbytes, 4);
    EXPECT_TRUE(nor->flags & SNOR_F_RWW);
}

TEST(OctalDtr, OddEdgesAreServedThroughEvenTransfers)
{
    octal_rig r;
    spi_nor* nor = r.nor();
    ASSERT_NE(nor, nullptr);
    // Written straight into the array. The i >> 8 term makes neighbouring 256-byte blocks differ
    // (byte 0 is 0, byte 256 is 1), so data from the wrong page is noticed.
    for (u32 i = 0; i < 3 * 4096; i++)
        r.state.mem[i] = u8(i * 31 + (i >> 8));
    struct {
        u32 from, len;
    } reads[] = {{0x1001, 1}, {0x1001, 2}, {0x1000, 3}, {0x1003, 5000}, {0x1002, 4097}, {0, 8192}, {7, 1}};
    // The cases cover an odd start, an odd end, and both. {0x1001, 2} has an even length but two
    // odd edges, so serving it takes the four bytes from 0x1000.
    for (const auto& c : reads) {
        SCOPED_TRACE(std::to_string(c.from) + "+" + std::to_string(c.len));
        std::vector<u8> got(c.len);
        size_t done = 0;
        ASSERT_EQ(mtd_read(&nor->mtd, c.from, c.len, &done, got.data()), 0);
        ASSERT_EQ(done, c.len);
        EXPECT_EQ(0, std::memcmp(got.data(), &r.state.mem[c.from], c.len));
    }
    EXPECT_EQ(r.state.odd_ops, 0u);

    // A 3-byte program at an odd address: four bytes from the even address
    // below, padded with the erased value.
    const u8 data[3] = {0x10, 0x20, 0x30};
    size_t done = 0;
    ASSERT_EQ(mtd_write(&nor->mtd, 0x20001, 3, &done, data), 0);
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(r.state.programs, (std::vector<std::pair<u32, u32>>{{0x20000, 4}}));
    // Padding with 0xff clears no bits, so the neighbours on both sides keep their value.
    EXPECT_EQ(r.state.mem[0x20000], 0xff);
    EXPECT_EQ(0, std::memcmp(&r.state.mem[0x20001], data, 3));
    EXPECT_EQ(r.state.mem[0x20004], 0xff);

    // Random programs against the byte oracle.
    std::vector<u8> oracle(r.state.mem.begin(), r.state.mem.begin() + 0x40000);
    std::mt19937 rng(17);
    for (int step = 0; step < 60; step++) {
        // The highest start is 0x2ffff and the longest write 600 bytes, so everything stays below
        // the oracle's 0x40000.
        u32 at = 0x10000 + rng() % 0x20000;
        size_t len = 1 + rng() % 600;
        std::vector<u8> buf(len);
        for (u8& b : buf)
            b = u8(rng());
        ASSERT_EQ(mtd_write(&nor->mtd, at, len, &done, buf.data()), 0);
        // Writes may overlap with no erase between them, so the expected value is the AND of old
        // and new.
        for (size_t i = 0; i < len; i++)
            oracle[at + i] &= buf[i];
    }
    EXPECT_EQ(0, std::memcmp(oracle.data(), r.state.mem.data(), oracle.size()));
    EXPECT_EQ(r.state.odd_ops, 0u);
    // The model wraps a program that runs past its page, so the driver has to split there even
    // after it has widened the edges.
    for (const auto& [addr, len] : r.state.programs)
        EXPECT_LE(addr % 256 + len, 256u) << "a program stays in its page";
}

}  // namespace
