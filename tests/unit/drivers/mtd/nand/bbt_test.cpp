// The bad-block table on the chip model: built from factory markers, stored
// on flash as a main copy and a mirror, rewritten with a new version when a
// block goes bad, read back after a reboot (also with an unreadable main
// copy, wrapped versions and power cuts during a rewrite), and the reserved
// table blocks.
#include "scan_support.h"

namespace {

using namespace orvek;
using namespace nandtest;

// Small chips by full-ID rows: 2 KiB pages, 16 KiB blocks (a zero byte
// common to row and chip would end the comparison early).
const nand_id_entry small_ids[] = {
    {"TEST 1MiB", {0xec, 0xf1, 0x80, 0x95, 0x41}, 2048, 1, 16384, 0, 5, 64, 1, 512},
    {"TEST 16MiB", {0xec, 0xf1, 0x80, 0x95, 0x42}, 2048, 16, 16384, 0, 5, 64, 1, 512},
    {nullptr, {}, 0, 0, 0, 0, 0, 0, 0, 0},
};

constexpr u32 PPB = 8;
constexpr u32 BS = 16384;

struct bbt_rig {
    std::unique_ptr<rig> r;
    u32 table_opts;
    const nand_id_entry* table = small_ids;

    explicit bbt_rig(u32 blocks, u32 opts = BBT_OPT_ON_FLASH, unsigned dies = 1) : table_opts(opts)
    {
        chip_config cfg;
        u8 id[] = {0xec, 0xf1, 0x80, 0x95, u8(blocks == 64 ? 0x41 : 0x42)};
        memset(cfg.g.id, 0, 8);
        memcpy(cfg.g.id, id, sizeof id);
        cfg.g.pages_per_block = PPB;
        cfg.g.blocks = blocks;
        r = std::make_unique<rig>(cfg);
        for (unsigned d = 1; d < dies; ++d)
            r->more_dies.push_back(cfg.g);
        r->prepare();
        r->chip.bbt_options = opts;
        maxchips = dies;
    }
    unsigned maxchips = 1;
    int scan() { return r->scan(maxchips, table); }
    int reboot_and_scan()
    {
        r->reboot();
        r->chip.bbt_options = table_opts;
        return scan();
    }
    u8* page(u32 p) { return r->page(p); }
    u8* oob(u32 p) { return r->page(p) + 2048; }
    // A factory marker (first page's marker byte 0).
    void factory_bad(u32 block) { oob(block * PPB)[0] = 0x00; }
    bool isbad(u32 block) { return mtd_block_isbad(r->mtd(), loff_t(block) * BS) != 0; }
    nand_chip& chip() { return r->chip; }
};

bool has_table(bbt_rig& b, u32 block, const char* pattern, u8 version)
{
    const u8* o = b.oob(block * PPB);
    return !memcmp(o + 8, pattern, 4) && o[12] == version;
}

TEST(NandBbt, FreshChipGetsMainAndMirrorAtVersionOne)
{
    bbt_rig b(64);
    b.factory_bad(5);
    ASSERT_EQ(b.scan(), 0);
    EXPECT_TRUE(has_table(b, 63, "Bbt0", 1));
    EXPECT_TRUE(has_table(b, 62, "1tbB", 1));
    // 64 blocks at 2 bits: 16 table bytes; block 5 factory bad (00), the
    // reserved table blocks stored as good.
    const u8* t = b.page(63 * PPB);
    std::vector<u8> want(16, 0xff);
    want[1] = 0xf3;
    EXPECT_EQ(std::vector<u8>(t, t + 16), want);
    EXPECT_EQ(std::vector<u8>(b.page(62 * PPB), b.page(62 * PPB) + 16), want);
    for (u32 i = 16; i < 2048; ++i)
        ASSERT_EQ(t[i], 0xff) << i;
    EXPECT_TRUE(b.isbad(5));
    EXPECT_FALSE(b.isbad(6));
    EXPECT_EQ(b.chip().bbt_td->pages[0], int(63 * PPB));
    EXPECT_EQ(b.chip().bbt_md->pages[0], int(62 * PPB));

    // The next scan finds both and writes nothing.
    unsigned erases = b.r->model.erases, programs = b.r->model.programs_done;
    ASSERT_EQ(b.reboot_and_scan(), 0);
    EXPECT_EQ(b.r->model.erases, erases);
    EXPECT_EQ(b.r->model.programs_done, programs);
    EXPECT_TRUE(b.isbad(5));
    EXPECT_FALSE(b.isbad(7));
}

TEST(NandBbt, TablesSkipFactoryBadBlocksAtTheEnd)
{
    bbt_rig b(64);
    b.factory_bad(63);
    ASSERT_EQ(b.scan(), 0);
    EXPECT_TRUE(has_table(b, 62, "Bbt0", 1));
    EXPECT_TRUE(has_table(b, 61, "1tbB", 1));
    EXPECT_TRUE(b.isbad(63));
}

TEST(NandBbt, TableBlockThatFailsToEraseIsMarkedBadAndSkipped)
{
    bbt_rig b(64);
    b.r->model.block_fail[63] = 2;
    console_capture cap;
    ASSERT_EQ(b.scan(), 0);
    EXPECT_TRUE(cap.has("nand_bbt: error while erasing BBT block -5"));
    EXPECT_FALSE(cap.has("nand_bbt: nand_bbt:"));
    EXPECT_TRUE(has_table(b, 62, "Bbt0", 1));
    EXPECT_TRUE(has_table(b, 61, "1tbB", 1));
    EXPECT_TRUE(b.isbad(63));
}

TEST(NandBbt, MarkingBadRewritesBothAtTheNextVersion)
{
    bbt_rig b(64);
    b.factory_bad(5);
    ASSERT_EQ(b.scan(), 0);
    ASSERT_EQ(mtd_block_markbad(b.r->mtd(), loff_t(10) * BS), 0);
    EXPECT_TRUE(has_table(b, 63, "Bbt0", 2));
    EXPECT_TRUE(has_table(b, 62, "1tbB", 2));
    // Block 10 worn: 10 in bits 4-5 of byte 2.
    EXPECT_EQ(b.page(63 * PPB)[2], 0xef);
    EXPECT_EQ(b.page(62 * PPB)[2], 0xef);
    EXPECT_EQ(b.r->mtd()->ecc_stats.badblocks, 2u);
    ASSERT_EQ(b.reboot_and_scan(), 0);
    EXPECT_TRUE(b.isbad(10));
    EXPECT_TRUE(b.isbad(5));
    EXPECT_EQ(b.chip().bbt_td->version[0], 2);
}

TEST(NandBbt, PowerCutDuringARewriteLosesNoKnownBadBlock)
{
    quiet_log quiet;
    // The rewrite after marking block 10: erase of block 10, its two marker
    // programs, then erase and program of the main copy, then of the mirror.
    for (int cut = 0; cut <= 7; ++cut) {
        bbt_rig b(64);
        b.factory_bad(5);
        ASSERT_EQ(b.scan(), 0);
        ASSERT_EQ(mtd_block_markbad(b.r->mtd(), loff_t(20) * BS), 0);
        b.r->model.cut_countdown = cut;
        (void)mtd_block_markbad(b.r->mtd(), loff_t(10) * BS);
        bool cut_happened = !b.r->model.powered;
        ASSERT_EQ(b.reboot_and_scan(), 0) << cut;
        EXPECT_TRUE(b.isbad(5)) << cut;
        EXPECT_TRUE(b.isbad(20)) << cut;
        // Once one copy of version 3 is complete the new block is known.
        bool new_copy = !cut_happened || cut >= 5;
        if (new_copy) {
            EXPECT_TRUE(b.isbad(10)) << cut;
        }
        // Both copies are back after the scan, at one version.
        EXPECT_NE(b.chip().bbt_td->pages[0], -1) << cut;
        EXPECT_NE(b.chip().bbt_md->pages[0], -1) << cut;
        EXPECT_EQ(b.chip().bbt_td->version[0], b.chip().bbt_md->version[0]) << cut;
        for (u32 blk = 60; blk < 64; ++blk)
            EXPECT_TRUE(nand_isreserved_bbt(&b.chip(), loff_t(blk) * BS) || b.isbad(blk)) << cut << " " << blk;
    }
}

TEST(NandBbt, UnreadableMainIsRewrittenFromTheMirror)
{
    bbt_rig b(64);
    b.factory_bad(5);
    ASSERT_EQ(b.scan(), 0);
    // Two flipped bits in one Hamming step of the main copy's data.
    host_nand_inject_flip(&b.r->model, 63 * PPB, 1, 0x81);
    unsigned erases = b.r->model.erases;
    console_capture cap;
    ASSERT_EQ(b.reboot_and_scan(), 0);
    EXPECT_TRUE(cap.has("nand_bbt: ECC error in BBT at 0x0000000fc000"));
    EXPECT_TRUE(b.isbad(5));
    EXPECT_EQ(b.r->model.erases, erases + 1);
    EXPECT_EQ(b.r->model.nflips, 0u);
    EXPECT_TRUE(has_table(b, 63, "Bbt0", 1));
    EXPECT_EQ(b.page(63 * PPB)[1], 0xf3);
}

TEST(NandBbt, NewerVersionBySignedDifference)
{
    bbt_rig b(64);
    ASSERT_EQ(b.scan(), 0);
    // Main at 0xff, mirror wrapped to 0x00: the mirror is newer.
    b.oob(63 * PPB)[12] = 0xff;
    b.oob(62 * PPB)[12] = 0x00;
    unsigned erases = b.r->model.erases;
    ASSERT_EQ(b.reboot_and_scan(), 0);
    EXPECT_TRUE(has_table(b, 63, "Bbt0", 0x00));
    EXPECT_TRUE(has_table(b, 62, "1tbB", 0x00));
    EXPECT_EQ(b.r->model.erases, erases + 1);
    // Settled: the next scan writes nothing.
    erases = b.r->model.erases;
    ASSERT_EQ(b.reboot_and_scan(), 0);
    EXPECT_EQ(b.r->model.erases, erases);
}

TEST(NandBbt, OneTablePairPerDie)
{
    bbt_rig b(64, BBT_OPT_ON_FLASH, 2);
    b.factory_bad(5);
    b.r->extra[0].array[size_t(9 * PPB) * 2112 + 2048] = 0x00;  // die 1, its block 9
    ASSERT_EQ(b.scan(), 0);
    ASSERT_EQ(b.chip().base.memorg.ntargets, 2u);
    EXPECT_TRUE(has_table(b, 63, "Bbt0", 1));
    EXPECT_TRUE(has_table(b, 62, "1tbB", 1));
    const u8* o1 = b.r->extra[0].array + size_t(63 * PPB) * 2112 + 2048;
    EXPECT_EQ(memcmp(o1 + 8, "Bbt0", 4), 0);
    EXPECT_EQ(b.chip().bbt_td->pages[1], int((64 + 63) * PPB));  // a device page
    EXPECT_TRUE(b.isbad(5));
    EXPECT_TRUE(b.isbad(64 + 9));
    EXPECT_FALSE(b.isbad(9));
    // Marking a block of die 1 rewrites die 1's pair only.
    ASSERT_EQ(mtd_block_markbad(b.r->mtd(), loff_t(64 + 20) * BS), 0);
    EXPECT_EQ(b.chip().bbt_td->version[1], 2);
    EXPECT_EQ(b.chip().bbt_td->version[0], 1);
    EXPECT_TRUE(has_table(b, 63, "Bbt0", 1));
    EXPECT_EQ(o1[12], 2);
    ASSERT_EQ(b.reboot_and_scan(), 0);
    EXPECT_TRUE(b.isbad(64 + 20));
    EXPECT_TRUE(b.isbad(64 + 9));
    EXPECT_FALSE(b.isbad(20));
}

TEST(NandBbt, ReservedBlocks)
{
    bbt_rig b(64);
    ASSERT_EQ(b.scan(), 0);
    for (u32 blk : {60u, 61u, 62u, 63u}) {
        loff_t at = loff_t(blk) * BS;
        EXPECT_EQ(nand_isreserved_bbt(&b.chip(), at), 1) << blk;
        EXPECT_EQ(nand_isbad_bbt(&b.chip(), at, 0), 1) << blk;
        EXPECT_EQ(nand_isbad_bbt(&b.chip(), at, 1), 0) << blk;
        EXPECT_EQ(mtd_block_isreserved(b.r->mtd(), at), 1) << blk;
    }
    EXPECT_EQ(nand_isreserved_bbt(&b.chip(), loff_t(59) * BS), 0);
    // Ordinary erases keep off the tables.
    erase_info ei{};
    ei.addr = 63ull * BS;
    ei.len = BS;
    EXPECT_NE(mtd_erase(b.r->mtd(), &ei), 0);
    EXPECT_TRUE(has_table(b, 63, "Bbt0", 1));
}

TEST(NandBbt, LargerDeviceAndTableInTheDataArea)
{
    struct {
        u32 opts;
        size_t table_at;
    } cases[] = {{BBT_OPT_ON_FLASH, 0}, {BBT_OPT_ON_FLASH | BBT_OPT_NO_OOB, 5}};
    for (const auto& c : cases) {
        bbt_rig b(1024, c.opts);
        b.factory_bad(700);
        ASSERT_EQ(b.scan(), 0);
        u32 first = 1023 * PPB;
        const u8* t = b.page(first) + c.table_at;
        // 1024 blocks at 2 bits: 256 bytes in one page.
        EXPECT_EQ(t[175], 0xfc);
        for (size_t i = 0; i < 256; ++i) {
            if (i != 175) {
                ASSERT_EQ(t[i], 0xff) << i;
            }
        }
        EXPECT_EQ(b.r->model.programs[first + 1], 0u);
        if (c.opts & BBT_OPT_NO_OOB) {
            EXPECT_EQ(memcmp(b.page(first), "Bbt0", 4), 0);
            EXPECT_EQ(b.page(first)[4], 1);
            EXPECT_EQ(memcmp(b.page(1022 * PPB), "1tbB", 4), 0);
        } else {
            EXPECT_TRUE(has_table(b, 1023, "Bbt0", 1));
            EXPECT_TRUE(has_table(b, 1022, "1tbB", 1));
        }
        ASSERT_EQ(b.reboot_and_scan(), 0);
        EXPECT_TRUE(b.isbad(700));
        EXPECT_FALSE(b.isbad(699));
    }
}

TEST(NandBbt, MemoryTableFromMarkersWithoutFlashTables)
{
    console_capture cap;
    bbt_rig b(64, 0);
    b.factory_bad(5);
    b.oob(9 * PPB + 1)[0] = 0x00;  // marker in the second page
    ASSERT_EQ(b.scan(), 0);
    EXPECT_TRUE(cap.has("Bad eraseblock 5 at 0x000000014000"));
    EXPECT_TRUE(b.isbad(5));
    EXPECT_TRUE(b.isbad(9));
    EXPECT_FALSE(b.isbad(63));
    EXPECT_EQ(b.chip().bbt_td, nullptr);
    EXPECT_EQ(b.r->mtd()->ecc_stats.badblocks, 2u);
    ASSERT_EQ(mtd_block_markbad(b.r->mtd(), loff_t(30) * BS), 0);
    EXPECT_TRUE(b.isbad(30));
    EXPECT_EQ(b.oob(30 * PPB)[0], 0x00);
    // Expert analysis mode sees every block as good.
    mtd_expert_analysis_mode = true;
    EXPECT_EQ(nand_isbad_bbt(&b.chip(), loff_t(5) * BS, 0), 0);
    mtd_expert_analysis_mode = false;
}

}  // namespace
