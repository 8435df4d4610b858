// The IFC NAND driver against the IFC model running its instruction
// sequences on the raw NAND chip model: probe on each controller version
// with the chip selects as a boot loader leaves them, buffer slots and the
// buffer-memory start, the emulated legacy commands, per-sector ECC status
// with corrected, uncorrectable and erased pages, time-out and write-protect
// events, two banks sharing one state, and random MTD I/O against a byte
// model with bit flips and factory-bad blocks.
#include <map>
#include <random>

#include <orvek/fsl_ifc.h>
#include <orvek/host/ifc_model.h>
#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/mtd/mtd.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>

#include "nand_support.h"
#include "raw/fsl_ifc_nand.h"
#include "support/board_mpic.h"

namespace {

using namespace orvek;
using namespace nandtest;

// Two controllers of the tree: one with a NAND interrupt and two banks, one
// whose single interrupt also carries the NAND events.
struct ifc_node {
    const char* path;
    phys_addr_t base;
    // A nand_source of 0 means the node has no NAND line of its own, and the driver then leaves
    // nand_irq at 0 and relies on the common handler.
    unsigned source, nand_source;
    // Chip-select address of each bank. The probe messages and the flash name repeat it, so it has
    // to agree with the nand@ children of the node. A node with one bank leaves the second entry 0
    // and can be bound with a single bank_setup only.
    phys_addr_t window[2];
};
constexpr ifc_node TWO_IRQS = {"/ifc-tests/ifc@e8400000", 0xe8400000, 65, 66, {0xf0000000, 0xf0100000}};
constexpr ifc_node ONE_IRQ = {"/ifc-tests/ifc@e8500000", 0xe8500000, 67, 0, {0xf0200000, 0}};
// The driver chooses its ECC engine from this bit as found in CSOR: set gives the controller's own
// ECC, clear gives software Hamming.
constexpr u32 CSOR_ECC_EN = 1u << 26;
constexpr u32 CSOR_ECC_8BIT = 1u << 28;
// Goes with the 2 KiB chips. The tests on 512-byte pages leave it out, so page size in CSOR and
// chip geometry have to be changed together.
constexpr u32 CSOR_PGS_2K = 1u << 19;

// A 64 MiB chip of 2 KiB pages and a small-page 8 MiB one.
host_nand_geometry large_chip()
{
    // 2048 bytes * 64 pages * 512 blocks = 64 MiB, the size the probe test expects. One erase
    // block is 128 KiB, so page 64 starts block 1.
    host_nand_geometry g;
    g.pagesize = 2048;
    g.oobsize = 64;
    g.pages_per_block = 64;
    g.blocks = 512;
    g.row_cycles = 2;
    const u8 id[8] = {0x20, 0xf2, 0x00, 0x15, 0x00, 0, 0, 0};
    memcpy(g.id, id, sizeof id);
    return g;
}

host_nand_geometry small_chip()
{
    // 512 bytes * 16 pages * 1024 blocks = 8 MiB, with 16 OOB bytes that hold a single ECC step.
    host_nand_geometry g;
    g.pagesize = 512;
    g.oobsize = 16;
    g.pages_per_block = 16;
    g.blocks = 1024;
    g.row_cycles = 2;
    const u8 id[8] = {0x20, 0xe6, 0, 0, 0, 0, 0, 0};
    memcpy(g.id, id, sizeof id);
    return g;
}

// A small-page 16 MiB chip on a 16-bit bus.
host_nand_geometry bus16_chip()
{
    // Starts from the small-page chip and doubles the pages per block: 512 * 32 * 1024 = 16 MiB.
    // The ID has to be replaced along with the geometry.
    host_nand_geometry g = small_chip();
    g.pages_per_block = 32;
    g.bus16 = true;
    const u8 id[8] = {0x20, 0x53, 0, 0, 0, 0, 0, 0};
    memcpy(g.id, id, sizeof id);
    return g;
}

// What one chip select gets before the probe. The position in the vector passed to bind is the
// bank number, and two entries are the most, since the rig has two chips and a node two windows.
struct bank_setup {
    host_nand_geometry g;
    u32 csor;
    std::vector<u32> bad_blocks;  // factory marks in the first page's OOB
};

// Fixture for the driver tests. The interrupt controller model is started once for the suite,
// while each bind builds a fresh controller, chips and device, so no test sees the flash contents
// of another.
class IfcNand : public ::testing::Test {
public:
    using mpic = test_support::board_mpic;
    // The list has to cover the source numbers of both ifc_node constants, and the stop below has
    // to name the same ones.
    static void SetUpTestSuite() { ASSERT_TRUE(mpic::start({65, 66, 67})); }
    static void TearDownTestSuite() { mpic::stop({65, 66, 67}); }

    // Owns the models and the device probed on them. It lives on the heap, so the addresses of
    // model and chips handed out in bind stay valid when the rig is returned, and tests can change
    // the model's state through it afterwards.
    struct rig {
        host_ifc model{};
        host_nand chips[2]{};
        // Set once a chip is initialised, so that the destructor releases just the chips bind set
        // up.
        bool chip_used[2] = {};
        platform_device* pdev = nullptr;
        std::string node;
        std::string log;
        fsl_ifc_ctrl* ctrl() { return pdev ? static_cast<fsl_ifc_ctrl*>(platform_get_drvdata(pdev)) : nullptr; }
        // The lookup takes a reference on the device, which is dropped before returning. The
        // result is therefore a borrowed pointer, good only while the child stays registered.
        platform_device* child(int bank)
        {
            device_node* np = of_find_node_by_path((node + (bank ? "/nand@1,0" : "/nand@0,0")).c_str());
            platform_device* pd = np ? of_find_device_by_node(np) : nullptr;
            if (pd)
                put_device(&pd->dev);
            return pd;
        }
        // Null when the child device does not exist and also when it exists without driver data,
        // as after a failed probe. Tests use this as the sign of whether the bank was bound.
        ifc_nand_chip* nand(int bank)
        {
            platform_device* pd = child(bank);
            return pd ? static_cast<ifc_nand_chip*>(platform_get_drvdata(pd)) : nullptr;
        }
        mtd_device* mtd(int bank)
        {
            ifc_nand_chip* c = nand(bank);
            return c ? nand_to_mtd(&c->chip) : nullptr;
        }
        // The device goes first because its driver works on the model's registers and chips while
        // it unbinds. The controller model is released next, and the chips attached to it last.
        ~rig()
        {
            if (pdev)
                of_platform_device_destroy(&pdev->dev, nullptr);
            host_ifc_release(&model);
            for (int b = 0; b < 2; ++b) {
                if (chip_used[b])
                    host_nand_release(&chips[b]);
            }
        }
    };

    // Builds the models, sets the chip selects, runs the optional hook and then creates the
    // platform device, which probes the controller and its NAND children. A failed probe is not an
    // error here: callers look at ctrl(), nand() and the captured log.
    static std::unique_ptr<rig> bind(u32 revision, const std::vector<bank_setup>& banks,
                                     const std::function<void(rig&)>& before = nullptr,
                                     const ifc_node& where = TWO_IRQS)
    {
        auto r = std::make_unique<rig>();
        r->node = where.path;
        EXPECT_EQ(host_ifc_init(&r->model, where.base, revision, host_board_mpic(), where.source, where.nand_source),
                  0);
        for (size_t b = 0; b < banks.size(); ++b) {
            EXPECT_EQ(host_nand_init(&r->chips[b], banks[b].g), 0);
            r->chip_used[b] = true;
            // The mark is the first OOB byte of the block's first page, and the OOB follows the
            // data in the page buffer. For block 7 of the large chip that is page 448, byte 2048.
            // It has to be there before the probe, which scans for it.
            for (u32 blk : banks[b].bad_blocks)
                host_nand_page(&r->chips[b], blk * banks[b].g.pages_per_block)[banks[b].g.pagesize] = 0;
            // Bank 1 of TWO_IRQS becomes 0xf0100003, and the 16-bit chip in bank 0 gives
            // 0xf0000103. The driver finds its bank by comparing the address part with the child
            // node's address.
            r->model.cspr[b] = u32(where.window[b]) | 0x3 | (banks[b].g.bus16 ? 0x100 : 0);  // NAND, valid
            r->model.csor[b] = banks[b].csor;
            // A recognisable value that the probe test reads back, to show that the driver left
            // the register as it was.
            r->model.csor_ext[b] = 0x1234;
            EXPECT_EQ(host_ifc_attach_nand(&r->model, unsigned(b), &r->chips[b], where.window[b], 0x10000), 0);
        }
        // Runs after the registers are filled in and before the device exists, so a fault set here
        // already acts during the probe.
        if (before)
            before(*r);
        console_capture cap;
        device_node* np = of_find_node_by_path(where.path);
        EXPECT_NE(np, nullptr);
        r->pdev = of_platform_device_create(np, nullptr, nullptr);
        EXPECT_NE(r->pdev, nullptr);
        // Copied into the rig because log_text is shared: later captures write to it and tests
        // clear it.
        r->log = log_text;
        return r;
    }
};

// The same size and seed give the same bytes each time, so a failing comparison can be repeated.
// Each byte is the low 8 bits of one generator output.
std::vector<u8> mt19937_pattern(size_t n, unsigned seed)
{
    std::vector<u8> v(n);
    std::mt19937 rng(seed);
    for (u8& b : v)
        b = u8(rng());
    return v;
}

TEST_F(IfcNand, ProbeOnEachVersion)
{
    struct {
        u32 revision;
        // The slot of a page is its number and this mask: with 3, page 68 lands in slot 0 and page
        // 69 in slot 1. Version 2.0 has twice the slots, hence 7.
        unsigned buf_mask;
        // Only version 2.0 starts its buffer memory through the register the model counts. Version
        // 1.1 does it with an ID read, and 1.0 needs neither.
        unsigned sram_inits;
        const char* version_msg;
    } cases[] = {
        {0x01000000, 3, 0, "IFC version 1.0, 4 banks"},
        {0x01010000, 3, 0, "IFC version 1.1, 8 banks"},
        {0x02000000, 7, 1, "IFC version 2.0, 8 banks"},
    };
    for (const auto& c : cases) {
        u32 csor = CSOR_ECC_EN | CSOR_PGS_2K;
        // The rig ends with each pass of the loop, which frees the node, the register range and
        // the interrupts for the next version.
        auto r = bind(c.revision, {{large_chip(), csor, {}}});
        SCOPED_TRACE(c.version_msg);
        ASSERT_NE(r->ctrl(), nullptr) << r->log;
        EXPECT_NE(r->log.find(c.version_msg), std::string::npos) << r->log;
        EXPECT_NE(r->log.find("IFC NAND device at 0xf0000000, bank 0"), std::string::npos) << r->log;
        ifc_nand_chip* chip = r->nand(0);
        ASSERT_NE(chip, nullptr) << r->log;
        mtd_device* mtd = nand_to_mtd(&chip->chip);
        // The name is built from the bank's bus address, 0xf0000000 here, not from the chip.
        EXPECT_STREQ(mtd->name, "f0000000.flash");
        EXPECT_EQ(mtd->size, 64ull << 20);
        EXPECT_EQ(mtd->writesize, 2048u);
        EXPECT_EQ(mtd->oobsize, 64u);
        EXPECT_EQ(chip->buf_mask, c.buf_mask);
        EXPECT_EQ(r->model.sram_inits, c.sram_inits);
        // The ID read that starts version 1.1's buffer memory left the
        // options as the boot loader set them.
        EXPECT_EQ(r->model.csor[0], csor);
        EXPECT_EQ(r->model.csor_ext[0], 0x1234u);
        EXPECT_EQ(r->model.nand_evter_en, 0x8c000000u);
        EXPECT_EQ(r->model.nand_evter_intr_en, 0x8c000000u);
        EXPECT_EQ(chip->chip.ecc.engine_type, u32(NAND_ECC_ENGINE_TYPE_ON_HOST));
        // 2048 / 512 = 4 steps of 8 ECC bytes each, which makes the total of 32 below.
        EXPECT_EQ(chip->chip.ecc.steps, 4);
        EXPECT_EQ(chip->chip.ecc.total, 32);
        EXPECT_EQ(chip->chip.ecc.strength, 4);
        // The sum of the two free regions checked below, 6 + 24. The other 34 of the 64 bytes are
        // the 32 ECC bytes and bytes 0-1, kept for the bad-block mark.
        EXPECT_EQ(mtd->oobavail, 30u);
        // ECC at OOB bytes 8-39, free 2-7 and 40-63.
        mtd_oob_region reg{};
        EXPECT_EQ(mtd_ooblayout_ecc(mtd, 0, &reg), 0);
        EXPECT_EQ(reg.offset, 8u);
        EXPECT_EQ(reg.length, 32u);
        EXPECT_EQ(mtd_ooblayout_ecc(mtd, 1, &reg), -ERANGE);
        EXPECT_EQ(mtd_ooblayout_free(mtd, 0, &reg), 0);
        EXPECT_EQ(reg.offset, 2u);
        EXPECT_EQ(reg.length, 6u);
        EXPECT_EQ(mtd_ooblayout_free(mtd, 1, &reg), 0);
        EXPECT_EQ(reg.offset, 40u);
        EXPECT_EQ(reg.length, 24u);
        EXPECT_EQ(mtd_ooblayout_free(mtd, 2, &reg), -ERANGE);
        // The table pair the scan wrote in the last blocks.
        EXPECT_GT(r->chips[0].programs_done, 0u);
        // The chip model counts accesses made while it is busy, so 0 shows that the driver waited
        // for each operation to end.
        EXPECT_EQ(r->chips[0].busy_violations, 0u);
    }
}

// With one interrupt line the common handler completes the commands.
TEST_F(IfcNand, NandEventsOnTheCommonInterrupt)
{
    auto r = bind(0x01000000, {{large_chip(), CSOR_ECC_EN | CSOR_PGS_2K, {}}}, nullptr, ONE_IRQ);
    ASSERT_NE(r->ctrl(), nullptr) << r->log;
    EXPECT_EQ(r->ctrl()->nand_irq, 0);
    EXPECT_NE(r->log.find("IFC NAND device at 0xf0200000, bank 0"), std::string::npos) << r->log;
    mtd_device* mtd = r->mtd(0);
    ASSERT_NE(mtd, nullptr);
    // Two pages, written from the start of block 1. Each program and read ends with an event, so a
    // lost one would show up as an error from the calls below.
    auto data = mt19937_pattern(4096, 21);
    size_t len = 0;
    ASSERT_EQ(mtd_write(mtd, 2048 * 64, data.size(), &len, data.data()), 0);
    std::vector<u8> back(data.size());
    EXPECT_EQ(mtd_read(mtd, 2048 * 64, back.size(), &len, back.data()), 0);
    EXPECT_EQ(back, data);
}

// Each version is stopped in its own way of starting the buffer memory: 2.0 by an initialisation
// that never finishes, 1.1 by an ID read that never completes.
TEST_F(IfcNand, BufferMemoryStartTimesOut)
{
    struct {
        u32 revision;
        bool stuck, hang;
        const char* msg;
    } cases[] = {
        {0x02000000, true, false, "Failed to initialize SRAM!"},
        {0x01010000, false, true, "fsl-ifc: Failed to Initialise SRAM"},
    };
    for (const auto& c : cases) {
        auto r = bind(c.revision, {{large_chip(), CSOR_ECC_EN | CSOR_PGS_2K, {}}}, [&](rig& rg) {
            rg.model.sram_stuck = c.stuck;
            rg.model.hang = c.hang;
        });
        SCOPED_TRACE(c.msg);
        EXPECT_NE(r->log.find(c.msg), std::string::npos) << r->log;
        EXPECT_EQ(r->nand(0), nullptr);
        ASSERT_NE(r->ctrl(), nullptr);
        // The controller itself stays bound after the bank fails, but the shared NAND state must
        // not be left behind, since no bank uses it.
        EXPECT_EQ(r->ctrl()->nand_ctrl, nullptr);
    }
}

TEST_F(IfcNand, WithoutEccCheckingSoftwareHamming)
{
    auto r = bind(0x01000000, {{large_chip(), CSOR_PGS_2K, {}}});
    ifc_nand_chip* chip = r->nand(0);
    ASSERT_NE(chip, nullptr) << r->log;
    EXPECT_EQ(chip->chip.ecc.engine_type, u32(NAND_ECC_ENGINE_TYPE_SOFT));
    EXPECT_EQ(chip->chip.ecc.algo, u32(NAND_ECC_ALGO_HAMMING));
    mtd_device* mtd = nand_to_mtd(&chip->chip);
    auto data = mt19937_pattern(2048, 7);
    size_t len = 0;
    ASSERT_EQ(mtd_write(mtd, 0, 2048, &len, data.data()), 0);
    std::vector<u8> back(2048);
    // Flipped in the chip's array after the write, so the stored ECC still belongs to the original
    // data. Byte 100 loses or gains bit 2 only.
    host_nand_inject_flip(&r->chips[0], 0, 100, 0x04);
    // One flip reaches the one-bit code's threshold.
    EXPECT_EQ(mtd_read(mtd, 0, 2048, &len, back.data()), -EUCLEAN);
    EXPECT_EQ(back, data);
    EXPECT_EQ(mtd->ecc_stats.corrected, 1u);
}

// Per-sector counts: corrected flips give their count, more than the
// strength fail, an erased page passes with its flips.
TEST_F(IfcNand, SectorEccStatus)
{
    auto r = bind(0x01010000, {{large_chip(), CSOR_ECC_EN | CSOR_PGS_2K, {}}});
    mtd_device* mtd = r->mtd(0);
    ASSERT_NE(mtd, nullptr) << r->log;
    host_nand* chip = &r->chips[0];
    // Pages 4 to 7 of block 1 written: page 4 uses slot 0 (sectors 0-3),
    // page 5 slot 1 (sectors 4-7).
    u32 base_page = 64;
    auto data = mt19937_pattern(4 * 2048, 11);
    size_t len = 0;
    // The data covers pages 68 to 71, so page p of block 1 has its bytes at (p - 4) * 2048 in the
    // pattern.
    ASSERT_EQ(mtd_write(mtd, loff_t(base_page + 4) * 2048, data.size(), &len, data.data()), 0);
    struct {
        const char* what;
        u32 page;
        std::vector<std::pair<u32, u8>> flips;  // byte, mask
        // The return value follows the worst sector, while the corrected count is the sum over the
        // page. Bytes 20 and 1100 lie in sectors 0 and 2 with one and two flips: the sum is 3, but
        // the largest count of 2 still reads as 0.
        int ret;
        u32 corrected, failed;
        bool erased;
    } cases[] = {
        {"clean", 4, {}, 0, 0, 0, false},
        {"two in sector 1 of slot 1", 5, {{600, 0x03}}, 0, 2, 0, false},
        {"four in one sector, at the threshold", 6, {{10, 0x0f}}, -EUCLEAN, 4, 0, false},
        {"one and two: the largest sector count", 4, {{20, 0x01}, {1100, 0x11}}, 0, 3, 0, false},
        // Every step of a written page then fails the erased test.
        {"five in one sector", 7, {{1030, 0x1f}}, -EBADMSG, 0, 4, false},
        {"erased page", 9, {}, 0, 0, 0, true},
        {"erased page with two flips", 10, {{3, 0x01}, {1500, 0x80}}, 0, 2, 0, true},
        {"erased page with five flips in a step", 11, {{3, 0x1f}}, -EBADMSG, 0, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        u32 page = base_page + c.page;
        // Away from the page the core holds from the last read.
        std::vector<u8> other(2048);
        (void)mtd_read(mtd, 0, 2048, &len, other.data());
        for (auto [byte, mask] : c.flips)
            host_nand_inject_flip(chip, page, byte, mask);
        // The counters run on over all cases, so each case is judged by the difference. The
        // snapshot comes after the read of page 0, which therefore cannot disturb it.
        mtd_ecc_stats before = mtd->ecc_stats;
        std::vector<u8> back(2048);
        EXPECT_EQ(mtd_read(mtd, loff_t(page) * 2048, 2048, &len, back.data()), c.ret);
        EXPECT_EQ(mtd->ecc_stats.corrected - before.corrected, c.corrected);
        EXPECT_EQ(mtd->ecc_stats.failed - before.failed, c.failed);
        if (c.ret == -EBADMSG)
            continue;
        // Pages 9 and 10 were never written and must read as all 0xff, their flips removed. Page
        // 5, as a written example, is compared with the pattern from byte 2048.
        if (c.erased)
            EXPECT_EQ(back, std::vector<u8>(2048, 0xff));
        else
            EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + (c.page - 4) * 2048));
    }
    // Page 5's counts are in the second status register: sector 4 (its
    // first) in bits 27..24, sector 5 (the two flips above and one more)
    // in 19..16.
    host_nand_inject_flip(chip, base_page + 5, 700, 0x01);
    std::vector<u8> back(2048);
    // Bytes 600 and 700 are both in the page's sector 1, and injected flips stay in the array, so
    // it now has three. Two read as 0 above, and three are enough for -EUCLEAN.
    EXPECT_EQ(mtd_read(mtd, loff_t(base_page + 5) * 2048, 2048, &len, back.data()), -EUCLEAN);
    EXPECT_EQ(r->model.eccstat[0], 0u);
    // A count of 3 in bits 19..16 is 3 << 16. The first register stays 0 because sectors 0-3
    // belong to slot 0, which this read did not use.
    EXPECT_EQ(r->model.eccstat[1], 0x00030000u);
}

TEST_F(IfcNand, EventsAndUnansweredCommands)
{
    auto r = bind(0x01000000, {{large_chip(), CSOR_ECC_EN | CSOR_PGS_2K, {}}});
    mtd_device* mtd = r->mtd(0);
    ASSERT_NE(mtd, nullptr) << r->log;
    auto data = mt19937_pattern(2048, 3);
    size_t len = 0;
    std::vector<u8> back(2048);
    {
        console_capture cap;
        // This is the controller's write-protect event, which fails the program itself. The chip's
        // own write_protect flag in other tests affects only the status byte.
        r->model.write_protect = true;
        EXPECT_EQ(mtd_write(mtd, 2048 * 128, 2048, &len, data.data()), -EIO);
        EXPECT_TRUE(cap.has("NAND Flash Write Protect Error")) << log_text;
        r->model.write_protect = false;
    }
    {
        console_capture cap;
        // Applies to one command and is not reset here, unlike write_protect and hang, which hold
        // until the test clears them.
        r->model.timeout_next = true;
        EXPECT_EQ(mtd_read(mtd, 0, 2048, &len, back.data()), -EIO);
        EXPECT_TRUE(cap.has("NAND Flash Timeout Error")) << log_text;
    }
    {
        console_capture cap;
        // With no event at all the driver's own wait has to run out, so the result is -ETIMEDOUT
        // rather than the -EIO of a reported event.
        r->model.hang = true;
        EXPECT_EQ(mtd_read(mtd, 2048, 2048, &len, back.data()), -ETIMEDOUT);
        EXPECT_TRUE(cap.has("Controller is not responding")) << log_text;
        r->model.hang = false;
    }
    // Working again afterwards.
    EXPECT_EQ(mtd_write(mtd, 2048 * 130, 2048, &len, data.data()), 0);
    EXPECT_EQ(mtd_read(mtd, 2048 * 130, 2048, &len, back.data()), 0);
    EXPECT_EQ(back, data);
}

TEST_F(IfcNand, LegacyCommandEdges)
{
    auto r = bind(0x01000000, {{large_chip(), CSOR_ECC_EN | CSOR_PGS_2K, {}}});
    ifc_nand_chip* priv = r->nand(0);
    ASSERT_NE(priv, nullptr) << r->log;
    nand_chip* chip = &priv->chip;
    // The legacy hooks are called directly here, without the MTD layer that would normally take
    // the device. The lock has to be held until the last of them.
    nand_get_device(chip);
    console_capture cap;
    // Nine bytes after an ID read: eight come.
    chip->legacy.cmdfunc(chip, NAND_CMD_READID, 0, -1);
    u8 id[9] = {};
    chip->legacy.read_buf(chip, id, 9);
    EXPECT_EQ(id[0], 0x20);
    EXPECT_EQ(id[1], 0xf2);
    EXPECT_TRUE(cap.has("fsl_ifc_read_buf: beyond end of buffer (9 requested, 8 available)")) << log_text;
    log_text.clear();
    // The previous read used up the eight ID bytes, so nothing is left and the driver returns 0xff
    // with a message.
    EXPECT_EQ(chip->legacy.read_byte(chip), 0xff);
    EXPECT_TRUE(cap.has("fsl_ifc_read_byte: beyond end of buffer")) << log_text;
    // The status of a write-protected chip still shows "not protected".
    r->chips[0].write_protect = true;
    chip->legacy.cmdfunc(chip, NAND_CMD_STATUS, -1, -1);
    // In the NAND status byte a set WP bit means "not protected". Both the plain status read and
    // waitfunc must show it set, although the chip reports it clear.
    EXPECT_EQ(chip->legacy.read_byte(chip) & NAND_STATUS_WP, NAND_STATUS_WP);
    EXPECT_EQ(chip->legacy.waitfunc(chip) & NAND_STATUS_WP, NAND_STATUS_WP);
    r->chips[0].write_protect = false;
    log_text.clear();
    chip->legacy.cmdfunc(chip, 0x85, 0, -1);
    EXPECT_TRUE(cap.has("fsl_ifc_cmdfunc: error, unsupported command 0x85.")) << log_text;
    nand_release_device(chip);
}

TEST_F(IfcNand, SmallPageChip)
{
    auto r = bind(0x01000000, {{small_chip(), CSOR_ECC_EN, {}}});
    ifc_nand_chip* priv = r->nand(0);
    ASSERT_NE(priv, nullptr) << r->log;
    mtd_device* mtd = nand_to_mtd(&priv->chip);
    EXPECT_EQ(mtd->writesize, 512u);
    // Small pages divide the same buffer more finely: 16 slots of 512 bytes hold as much data as
    // the 4 slots of 2048 on this version.
    EXPECT_EQ(priv->buf_mask, 15u);
    EXPECT_EQ(priv->chip.bbt_td->pattern_offset, 0);
    mtd_oob_region reg{};
    // Byte 5 is left out between the two regions, as it holds the bad-block mark on 8-bit
    // small-page chips. The ECC starts at byte 8.
    EXPECT_EQ(mtd_ooblayout_free(mtd, 0, &reg), 0);
    EXPECT_EQ(reg.offset, 0u);
    EXPECT_EQ(reg.length, 5u);
    EXPECT_EQ(mtd_ooblayout_free(mtd, 1, &reg), 0);
    EXPECT_EQ(reg.offset, 6u);
    EXPECT_EQ(reg.length, 2u);
    // Data and OOB bytes of a page, and a 3-bit flip corrected.
    auto data = mt19937_pattern(512, 5);
    size_t len = 0;
    ASSERT_EQ(mtd_write(mtd, 512 * 40, 512, &len, data.data()), 0);
    host_nand_inject_flip(&r->chips[0], 40, 77, 0x07);
    std::vector<u8> back(512);
    EXPECT_EQ(mtd_read(mtd, 512 * 40, 512, &len, back.data()), -EUCLEAN);
    EXPECT_EQ(back, data);
    u8 oob[4] = {1, 2, 3, 4};
    mtd_oob_ops ops{};
    // In this mode the bytes go to the free regions in order, so all four fit in the first one, at
    // OOB bytes 0-3. Page 41 has not been written before.
    ops.mode = MTD_OPS_AUTO_OOB;
    ops.ooblen = 4;
    ops.oobbuf = oob;
    ASSERT_EQ(mtd_write_oob(mtd, 512 * 41, &ops), 0);
    u8 oob_back[4] = {};
    ops.oobbuf = oob_back;
    ASSERT_EQ(mtd_read_oob(mtd, 512 * 41, &ops), 0);
    EXPECT_EQ(memcmp(oob, oob_back, 4), 0);
}

TEST_F(IfcNand, SixteenBitBus)
{
    auto r = bind(0x01000000, {{bus16_chip(), CSOR_ECC_EN, {}}});
    ifc_nand_chip* priv = r->nand(0);
    ASSERT_NE(priv, nullptr) << r->log;
    nand_chip* chip = &priv->chip;
    mtd_device* mtd = nand_to_mtd(chip);
    EXPECT_TRUE(chip->options & NAND_OPT_BUS16);
    EXPECT_EQ(mtd->size, 16ull << 20);
    EXPECT_EQ(mtd->writesize, 512u);
    // No 8-bit small-page layout: the free bytes are 2-7.
    mtd_oob_region reg{};
    EXPECT_EQ(mtd_ooblayout_free(mtd, 0, &reg), 0);
    EXPECT_EQ(reg.offset, 2u);
    EXPECT_EQ(reg.length, 6u);
    auto data = mt19937_pattern(2 * 512, 9);
    size_t len = 0;
    ASSERT_EQ(mtd_write(mtd, 512 * 64, data.size(), &len, data.data()), 0);
    // Looks at the chip's array directly: a byte swap made on both write and read would cancel out
    // in the comparison further down.
    EXPECT_EQ(memcmp(host_nand_page(&r->chips[0], 64), data.data(), 512), 0);
    host_nand_inject_flip(&r->chips[0], 65, 3, 0x01);
    std::vector<u8> back(data.size());
    // One corrected flip stays below the threshold, so the read returns 0 and the flip shows only
    // in the statistics.
    EXPECT_EQ(mtd_read(mtd, 512 * 64, back.size(), &len, back.data()), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(mtd->ecc_stats.corrected, 1u);
    // The status byte in the first 16-bit unit still shows "not protected".
    r->chips[0].write_protect = true;
    nand_get_device(chip);
    chip->legacy.cmdfunc(chip, NAND_CMD_STATUS, -1, -1);
    EXPECT_EQ(chip->legacy.read_byte(chip) & NAND_STATUS_WP, NAND_STATUS_WP);
    nand_release_device(chip);
    r->chips[0].write_protect = false;
    EXPECT_EQ(r->chips[0].busy_violations, 0u);
}

TEST_F(IfcNand, TwoBanksShareOneState)
{
    auto r = bind(0x02000000, {{large_chip(), CSOR_ECC_EN | CSOR_PGS_2K, {}},
                               {large_chip(), CSOR_ECC_EN | CSOR_PGS_2K, {}}});
    ASSERT_NE(r->nand(0), nullptr) << r->log;
    ASSERT_NE(r->nand(1), nullptr) << r->log;
    EXPECT_NE(r->log.find("IFC NAND device at 0xf0100000, bank 1"), std::string::npos) << r->log;
    // The state hangs off the controller, not off a bank. The first bank to probe creates it and
    // the second finds it there.
    auto* state = static_cast<ifc_nand_state*>(r->ctrl()->nand_ctrl);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->users, 2);
    EXPECT_EQ(state->chips[0], r->nand(0));
    EXPECT_EQ(state->chips[1], r->nand(1));
    EXPECT_EQ(r->nand(0)->chip.controller, r->nand(1)->chip.controller);
    // Removing one bank must clear its own slot and lower the count, yet keep the state for the
    // other bank.
    of_platform_device_destroy(&r->child(1)->dev, nullptr);
    EXPECT_EQ(r->ctrl()->nand_ctrl, state);
    EXPECT_EQ(state->users, 1);
    EXPECT_EQ(state->chips[1], nullptr);
    // The last bank takes the state with it, so only the controller's pointer is checked after
    // this and state is no longer read.
    of_platform_device_destroy(&r->child(0)->dev, nullptr);
    EXPECT_EQ(r->ctrl()->nand_ctrl, nullptr);
}

// Random erases, writes and reads on both banks against a byte model, with
// flips within the strength and factory-bad blocks.
TEST_F(IfcNand, RandomIoAgainstByteModel)
{
    const std::vector<u32> bad[2] = {{7, 100}, {3}};
    auto r = bind(0x02000000, {{large_chip(), CSOR_ECC_EN | CSOR_PGS_2K, bad[0]},
                               {large_chip(), CSOR_ECC_EN | CSOR_PGS_2K, bad[1]}});
    // A fixed seed, so that a failing sequence can be run again.
    std::mt19937 rng(20261229);
    // 200 of the 512 blocks keep the random erases and writes away from the end of the chip, where
    // the bad-block tables are.
    const u32 ps = 2048, ppb = 64, blocks = 200;  // the first 200 blocks
    struct side {
        mtd_device* mtd;
        std::vector<u8> bytes;
        std::vector<u32> next_page;  // next page to program per block
        std::vector<bool> bad;
    } sides[2];
    for (int b = 0; b < 2; ++b) {
        sides[b].mtd = r->mtd(b);
        ASSERT_NE(sides[b].mtd, nullptr) << r->log;
        // 0xff is what erased flash reads as, so the model is right before anything is written. It
        // takes 200 * 128 KiB = 25 MiB per bank.
        sides[b].bytes.assign(size_t(blocks) * ppb * ps, 0xff);
        sides[b].next_page.assign(blocks, 0);
        sides[b].bad.assign(blocks, false);
        // Taken from the driver rather than copied from the list, so the checks below compare the
        // scan's result with the factory marks in both directions: none missed and none added.
        for (u32 blk = 0; blk < blocks; ++blk)
            sides[b].bad[blk] = mtd_block_isbad(sides[b].mtd, loff_t(blk) * ppb * ps) != 0;
        for (u32 blk : bad[b])
            EXPECT_TRUE(sides[b].bad[blk]) << "bank " << b << " block " << blk;
        // Only the factory marks are bad among these blocks.
        EXPECT_EQ(std::count(sides[b].bad.begin(), sides[b].bad.end(), true), long(bad[b].size()));
    }
    for (int step = 0; step < 300; ++step) {
        side& s = sides[rng() % 2];
        // The position of the chosen side in the array is the bank number, which keeps the byte
        // model and the chip together.
        host_nand* chip = &r->chips[&s - sides];
        u32 blk = rng() % blocks;
        if (s.bad[blk])
            continue;
        size_t len = 0;
        switch (rng() % 4) {
        case 0: {
            erase_info ei{};
            ei.addr = u64(blk) * ppb * ps;
            ei.len = ppb * ps;
            ASSERT_EQ(mtd_erase(s.mtd, &ei), 0);
            std::fill_n(s.bytes.begin() + long(ei.addr), ppb * ps, 0xff);
            // An erase makes the block writable from its first page again.
            s.next_page[blk] = 0;
            break;
        }
        case 1: {
            // A full block takes no more writes until a later step erases it, since a page must
            // not be programmed twice.
            if (s.next_page[blk] >= ppb)
                break;
            // One to three pages, but not past the end of the block: with next_page at 62, min(3,
            // 2) leaves one or two.
            u32 n = 1 + rng() % std::min<u32>(3, ppb - s.next_page[blk]);
            u32 page = blk * ppb + s.next_page[blk];
            auto data = mt19937_pattern(size_t(n) * ps, unsigned(rng()));
            ASSERT_EQ(mtd_write(s.mtd, loff_t(page) * ps, data.size(), &len, data.data()), 0);
            std::copy(data.begin(), data.end(), s.bytes.begin() + long(page) * ps);
            s.next_page[blk] += n;
            // Up to three flips in one sector of a written page.
            u32 flips = rng() % 4;
            // All flips go into the first page of this write. That page is not written again
            // before an erase, so no sector collects more than three, within the strength of 4,
            // and the reads must always give the model's bytes.
            u32 sector = rng() % 4;
            for (u32 i = 0; i < flips; ++i)
                host_nand_inject_flip(chip, page, sector * 512 + rng() % 512, u8(1u << (rng() % 8)));
            break;
        }
        // Takes two of the four values, so about half of the steps read. The range starts at any
        // byte of the block and may run on into the next one, even a bad block, whose model bytes
        // are still 0xff.
        default: {
            u64 off = u64(blk) * ppb * ps + rng() % (ppb * ps);
            size_t n = 1 + rng() % (3 * ps);
            // Cuts the length at the end of the modelled 200 blocks, beyond which there is nothing
            // to compare with.
            n = std::min<size_t>(n, size_t(blocks) * ppb * ps - off);
            std::vector<u8> back(n);
            int ret = mtd_read(s.mtd, loff_t(off), n, &len, back.data());
            // Three flips in one sector reach the threshold, so -EUCLEAN is as good a result as 0.
            // The full length and the right bytes are required either way.
            ASSERT_TRUE(ret == 0 || ret == -EUCLEAN) << ret;
            ASSERT_EQ(len, n);
            ASSERT_TRUE(std::equal(back.begin(), back.end(), s.bytes.begin() + long(off))) << "at " << off;
            break;
        }
        }
    }
    for (int b = 0; b < 2; ++b) {
        // No read may have been uncorrectable, including any the core made on its own and did not
        // return through mtd_read.
        EXPECT_EQ(sides[b].mtd->ecc_stats.failed, 0u);
        EXPECT_EQ(r->chips[b].busy_violations, 0u);
    }
}

}  // namespace
