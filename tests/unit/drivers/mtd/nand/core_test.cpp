// The generic NAND device and the shared helpers: positions, the 3-bit
// block-state cache, bad-block tests and marking through it, erase over the
// device operations, the maximum bad-block count, the MLC pairing, bit-field
// extraction and parameter-page text clean-up.
#include "nand_support.h"

namespace {

using namespace orvek;
using namespace nandtest;

// A generic device whose operations are scripted by the test.
struct scripted_device {
    // Has to stay the first member, because of() casts the nanddev pointer straight back to this
    // struct.
    nanddev nand{};
    // Block entries in call order, one list per operation, so a test can tell both which blocks
    // reached the device and which calls never did.
    std::vector<u32> erased, marked, asked;
    // Indexed by entry without a range check. The 64 values fit the default organisation of 2 LUNs
    // with 32 blocks each; isbad must not be asked about a higher entry.
    std::vector<bool> bad = std::vector<bool>(64);
    std::vector<bool> reserved;
    int markbad_result = 0;
    int erase_result = 0;

    static scripted_device* of(nanddev* n) { return reinterpret_cast<scripted_device*>(n); }
    static int erase(nanddev* n, const nand_pos* pos)
    {
        of(n)->erased.push_back(nanddev_bbt_pos_to_entry(n, pos));
        return of(n)->erase_result;
    }
    static int markbad(nanddev* n, const nand_pos* pos)
    {
        of(n)->marked.push_back(nanddev_bbt_pos_to_entry(n, pos));
        return of(n)->markbad_result;
    }
    static bool isbad(nanddev* n, const nand_pos* pos)
    {
        u32 e = nanddev_bbt_pos_to_entry(n, pos);
        // Recorded before answering, which lets a test tell a real query from an answer taken out
        // of the state cache.
        of(n)->asked.push_back(e);
        return of(n)->bad[e];
    }
    static constexpr nanddev_ops ops = {.erase = erase, .markbad = markbad, .isbad = isbad};

    // The default is one bit per cell, 2048-byte pages with 64 bytes of OOB, 64 pages per block,
    // 32 blocks per LUN of which at most 2 are bad, one plane, 2 LUNs and one target. That gives
    // 64 blocks of 128 KiB.
    explicit scripted_device(nand_memory_organization m = {1, 2048, 64, 64, 32, 2, 1, 2, 1})
    {
        nand.memorg = m;
        // EXPECT and not ASSERT, since a fatal assertion returns from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(nanddev_init(&nand, &ops, nullptr), 0);
    }
    ~scripted_device() { nanddev_cleanup(&nand); }
};
// Guards the cast in of(): a member placed before nand would make it yield a wrong address.
static_assert(offsetof(scripted_device, nand) == 0);

TEST(NandDevice, InitChecksOperationsAndOrganisation)
{
    nanddev nand{};
    nand.memorg = {1, 2048, 64, 64, 1024, 0, 1, 1, 1};
    EXPECT_EQ(nanddev_init(nullptr, &scripted_device::ops, nullptr), -EINVAL);
    EXPECT_EQ(nanddev_init(&nand, nullptr, nullptr), -EINVAL);
    // A copy with one operation removed, so the shared table stays complete for the other checks.
    nanddev_ops missing = scripted_device::ops;
    missing.isbad = nullptr;
    EXPECT_EQ(nanddev_init(&nand, &missing, nullptr), -EINVAL);
    // Pointers to the fields that may not be zero. The loop clears one at a time in a copy of a
    // valid organisation, so the refusal can only be due to that field.
    u32 nand_memory_organization::*required[] = {
        &nand_memory_organization::bits_per_cell,      &nand_memory_organization::pagesize,
        &nand_memory_organization::pages_per_eraseblock, &nand_memory_organization::eraseblocks_per_lun,
        &nand_memory_organization::planes_per_lun,     &nand_memory_organization::luns_per_target,
        &nand_memory_organization::ntargets};
    for (auto field : required) {
        nanddev d{};
        d.memorg = nand.memorg;
        d.memorg.*field = 0;
        EXPECT_EQ(nanddev_init(&d, &scripted_device::ops, nullptr), -EINVAL);
    }
    nand.memorg.oobsize = 0;  // may be 0
    ASSERT_EQ(nanddev_init(&nand, &scripted_device::ops, nullptr), 0);
    EXPECT_EQ(nand.mtd.type, MTD_NANDFLASH);
    EXPECT_EQ(nand.mtd.flags, MTD_WRITEABLE);
    EXPECT_EQ(nand.mtd.erasesize, 2048u * 64);
    EXPECT_EQ(nand.mtd.writesize, 2048u);
    EXPECT_EQ(nand.mtd.size, 2048ull * 64 * 1024);
    // 64 pages need 6 row bits, so the block number starts at bit 6; 1024 blocks need 10 more, so
    // the LUN number starts at bit 16.
    EXPECT_EQ(nand.rowconv.eraseblock_addr_shift, 6u);
    EXPECT_EQ(nand.rowconv.lun_addr_shift, 16u);
    nanddev_cleanup(&nand);
    // The same device is set up again after its cleanup, now with two bits per cell, which changes
    // the MTD type.
    nand.memorg.bits_per_cell = 2;
    ASSERT_EQ(nanddev_init(&nand, &scripted_device::ops, nullptr), 0);
    EXPECT_EQ(nand.mtd.type, MTD_MLCNANDFLASH);
    nanddev_cleanup(&nand);
}

TEST(NandDevice, OffsetsAndPositions)
{
    scripted_device d({1, 2048, 64, 64, 1024, 0, 1, 1, 1});
    nand_pos pos;
    // 0x20800 is one 128 KiB block (0x20000) plus one 2 KiB page (0x800). The return value is the
    // remainder inside the page, 0 here and 77 further down.
    EXPECT_EQ(nanddev_offs_to_pos(&d.nand, 0x20800, &pos), 0u);
    EXPECT_EQ(pos.target, 0u);
    EXPECT_EQ(pos.lun, 0u);
    EXPECT_EQ(pos.eraseblock, 1u);
    EXPECT_EQ(pos.page, 1u);
    EXPECT_EQ(nanddev_bbt_pos_to_entry(&d.nand, &pos), 1u);
    EXPECT_EQ(nanddev_pos_to_offs(&d.nand, &pos), 0x20800u);
    EXPECT_EQ(nanddev_offs_to_pos(&d.nand, 0x20800 + 77, &pos), 77u);

    // Two LUNs of two planes on two targets: stepping crosses them in order.
    scripted_device big({1, 2048, 64, 64, 4, 0, 2, 2, 2});
    // The fields are target, LUN, plane, block and page. Block 3 is the last of its LUN, so the
    // step goes to block 0 of LUN 1 and resets the page.
    nand_pos p{0, 0, 0, 3, 5};
    nanddev_pos_next_eraseblock(&big.nand, &p);
    EXPECT_EQ(p.lun, 1u);
    EXPECT_EQ(p.eraseblock, 0u);
    EXPECT_EQ(p.page, 0u);
    // The step stays inside the LUN. With two planes the odd block 3 belongs to plane 1.
    p = {0, 1, 1, 2, 9};
    nanddev_pos_next_eraseblock(&big.nand, &p);
    EXPECT_EQ(p.eraseblock, 3u);
    EXPECT_EQ(p.plane, 1u);
    EXPECT_EQ(p.page, 0u);
    // LUN 1 is the last on target 0, so the next one is LUN 0 of target 1.
    nanddev_pos_next_lun(&big.nand, &p);
    EXPECT_EQ(p.target, 1u);
    EXPECT_EQ(p.lun, 0u);
    nand_pos a{1, 0, 0, 0, 0}, b{0, 1, 1, 3, 63};
    // The target outranks the fields after it: the first block of target 1 sorts after the last
    // page of target 0.
    EXPECT_GT(nanddev_pos_cmp(&a, &b), 0);
    b = a;
    b.plane = 1;
    // The plane follows from the block number, so the comparison ignores it.
    EXPECT_EQ(nanddev_pos_cmp(&a, &b), 0);
    // Offset of target 1, LUN 1, block 2, page 3.
    nand_pos q{1, 1, 0, 2, 3};
    u64 offs = nanddev_pos_to_offs(&big.nand, &q);
    // Two LUNs on target 0 and one on target 1 come first, 4 blocks each: block 2 + 4 * 3 = 14,
    // page 14 * 64 + 3 = 899, byte 899 * 2048.
    EXPECT_EQ(offs, ((u64(2 + 4 * (1 + 1 * 2)) * 64) + 3) * 2048);
    nand_pos back;
    nanddev_offs_to_pos(&big.nand, offs, &back);
    EXPECT_EQ(nanddev_pos_cmp(&back, &q), 0);
    // The row address has 6 page bits and 2 block bits, so the LUN starts at bit 8: 256 + 128 + 3
    // = 387. The target is not part of it.
    EXPECT_EQ(nanddev_pos_to_row(&big.nand, &q), (1u << 8) | (2u << 6) | 3u);
}

TEST(NandDevice, StateCacheEntriesStraddleWords)
{
    scripted_device d;
    // Entry 10 is bits 30, 31 of word 0 and bit 0 of word 1.
    d.nand.bbt[0] = 0x3fffffff;
    // The entry's own three bits start as 0 and all others as 1, so a write that clears a
    // neighbour's bit would show.
    d.nand.bbt[1] = 0xfffffffe;
    // Factory bad is 4, binary 100: the low two bits leave word 0 as it was and the high bit sets
    // bit 0 of word 1.
    ASSERT_EQ(nanddev_bbt_set_block_status(&d.nand, 10, NAND_BBT_BLOCK_FACTORY_BAD), 0);
    EXPECT_EQ(d.nand.bbt[0], 0x3fffffffu);
    EXPECT_EQ(d.nand.bbt[1], 0xffffffffu);
    EXPECT_EQ(nanddev_bbt_get_block_status(&d.nand, 10), 4);
    // Worn is 2, binary 010: bit 31 of word 0 becomes 1 and bit 0 of word 1 has to be cleared
    // again.
    ASSERT_EQ(nanddev_bbt_set_block_status(&d.nand, 10, NAND_BBT_BLOCK_WORN), 0);
    EXPECT_EQ(d.nand.bbt[0], 0xbfffffffu);
    EXPECT_EQ(d.nand.bbt[1], 0xfffffffeu);
    // The count is 64, so n is the first entry outside the cache.
    const u32 n = nanddev_neraseblocks(&d.nand);
    EXPECT_EQ(nanddev_bbt_get_block_status(&d.nand, n), -ERANGE);
    EXPECT_EQ(nanddev_bbt_set_block_status(&d.nand, n, 1), -ERANGE);
    // Every entry keeps its own value.
    for (u32 e = 0; e < n; ++e)
        nanddev_bbt_set_block_status(&d.nand, e, int(e % 5));
    // A separate pass after all the writes, since a write that spilled into the entry before it
    // would go unseen if each were read back at once.
    for (u32 e = 0; e < n; ++e)
        EXPECT_EQ(nanddev_bbt_get_block_status(&d.nand, e), int(e % 5)) << e;
}

TEST(NandDevice, IsbadCachesTheAnswerAndMarkbadSkipsBadBlocks)
{
    scripted_device d;
    d.bad[3] = true;
    nand_pos p3{0, 0, 0, 3, 0}, p4{0, 0, 0, 4, 0};
    EXPECT_TRUE(nanddev_isbad(&d.nand, &p3));
    EXPECT_EQ(nanddev_bbt_get_block_status(&d.nand, 3), NAND_BBT_BLOCK_FACTORY_BAD);
    EXPECT_FALSE(nanddev_isbad(&d.nand, &p4));
    EXPECT_EQ(nanddev_bbt_get_block_status(&d.nand, 4), NAND_BBT_BLOCK_GOOD);
    // Answered from the cache: the list below still holds one query for each block.
    EXPECT_TRUE(nanddev_isbad(&d.nand, &p3));
    EXPECT_EQ(d.asked, (std::vector<u32>{3, 4}));
    // A block already known as bad counts as done: the call returns 0 without a marker write and
    // leaves the statistics alone.
    EXPECT_EQ(nanddev_markbad(&d.nand, &p3), 0);
    EXPECT_TRUE(d.marked.empty());
    EXPECT_EQ(d.nand.mtd.ecc_stats.badblocks, 0u);

    // A failing marker write with a cache: still counted, still worn.
    d.markbad_result = -EIO;
    // The hook's -EIO does not reach the caller here, because the worn state in the cache already
    // records the block.
    EXPECT_EQ(nanddev_markbad(&d.nand, &p4), 0);
    EXPECT_EQ(nanddev_bbt_get_block_status(&d.nand, 4), NAND_BBT_BLOCK_WORN);
    EXPECT_EQ(d.nand.mtd.ecc_stats.badblocks, 1u);
    EXPECT_TRUE(nanddev_isbad(&d.nand, &p4));

    // Without a cache: the error, not counted.
    nanddev_bbt_cleanup(&d.nand);
    nand_pos p5{0, 0, 0, 5, 0};
    // With no cache the marker is the only record of the block, so its failure is returned and the
    // count stays at 1.
    EXPECT_EQ(nanddev_markbad(&d.nand, &p5), -EIO);
    EXPECT_EQ(d.nand.mtd.ecc_stats.badblocks, 1u);
    d.markbad_result = 0;
    EXPECT_EQ(nanddev_markbad(&d.nand, &p5), 0);
    EXPECT_EQ(d.nand.mtd.ecc_stats.badblocks, 2u);
    // The reserved state is kept in the cache, so without one no block is reported as reserved.
    EXPECT_FALSE(nanddev_isreserved(&d.nand, &p5));
}

TEST(NandDevice, ExpertModeMakesEveryBlockGood)
{
    scripted_device d;
    d.bad[2] = true;
    nand_pos p{0, 0, 0, 2, 0};
    // A global flag, so it has to be reset before the test ends or later tests would see good
    // blocks as well.
    mtd_expert_analysis_mode = true;
    EXPECT_FALSE(nanddev_isbad(&d.nand, &p));
    mtd_expert_analysis_mode = false;
    // Also shows that the answer given in expert mode was not cached as good.
    EXPECT_TRUE(nanddev_isbad(&d.nand, &p));
}

TEST(NandDevice, EraseStopsAtAReservedBlock)
{
    scripted_device d;
    const u32 bs = d.nand.mtd.erasesize;
    nanddev_bbt_set_block_status(&d.nand, 6, NAND_BBT_BLOCK_RESERVED);
    erase_info e{};
    e.addr = 4 * bs;
    // The range starts at block 4 and covers 4 and 5 in full plus one byte of block 6, so a single
    // byte is enough to include a block.
    e.len = 2 * bs + 1;  // the last byte lies in block 6
    e.fail_addr = MTD_FAIL_ADDR_UNKNOWN;
    EXPECT_EQ(nanddev_mtd_erase(&d.nand.mtd, &e), -EIO);
    // Blocks before the reserved one are already erased when the call fails; nothing is undone.
    EXPECT_EQ(d.erased, (std::vector<u32>{4, 5}));
    EXPECT_EQ(e.fail_addr, 6ull * bs);
    // A failing first block reports the page of the first byte.
    d.erased.clear();
    d.erase_result = -EIO;
    // The start is 100 bytes into page 3 of block 8. The reported address drops the 100 bytes but
    // keeps the page.
    e.addr = 8 * bs + 3 * 2048 + 100;
    e.len = 10;
    EXPECT_EQ(nanddev_mtd_erase(&d.nand.mtd, &e), -EIO);
    EXPECT_EQ(e.fail_addr, 8ull * bs + 3 * 2048);
}

TEST(NandDevice, MaxBadBlocksCountsTheLunsVisited)
{
    scripted_device d;  // 2 LUNs of 32 blocks, 2 bad blocks per LUN
    const u64 lun = 32ull * d.nand.mtd.erasesize;
    struct {
        u64 offs, len;
        int count;
    } cases[] = {{0, lun, 2}, {0, lun + 1, 2}, {0, lun + 2048, 4}, {lun - 1, 2049, 4}, {lun, lun, 2}, {100, 10, 0} /* positions drop the offset inside a page */};
    // Ends are rounded down to a page. Length lun + 1 ends in page 0 of LUN 1, which rounds to
    // that LUN's start, so LUN 0 alone counts: 2. Length lun + 2048 ends at page 1, so both LUNs
    // count: 2 + 2 = 4.
    for (const auto& c : cases)
        EXPECT_EQ(nanddev_mtd_max_bad_blocks(&d.nand.mtd, loff_t(c.offs), size_t(c.len)), c.count) << c.offs;
    d.nand.memorg.max_bad_eraseblocks_per_lun = 0;
    // A limit of 0 is answered with an error and not with a count of no bad blocks.
    EXPECT_EQ(nanddev_mtd_max_bad_blocks(&d.nand.mtd, 0, 10), -ENOTSUPP);
}

TEST(NandHelpers, Dist3Pairing)
{
    mtd_device mtd{};
    mtd.writesize = 2048;
    mtd.erasesize = 2048 * 64;
    struct {
        int page, pair, group;
    } cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 0, 1}, {3, 2, 0}, {4, 1, 1}, {6, 2, 1}, {61, 31, 0}, {62, 30, 1},
                 {63, 32, 0}};
    // Odd pages p are in group 0 with pair (p + 1) / 2, and even pages from 2 on in group 1 with
    // pair (p - 2) / 2. Pages 1 and 4 thus share pair 1, three pages apart.
    for (const auto& c : cases) {
        mtd_pairing_info info{};
        ASSERT_EQ(nand_pairing_dist3_get_info(&mtd, c.page, &info), 0);
        EXPECT_EQ(info.pair, c.pair) << c.page;
        EXPECT_EQ(info.group, c.group) << c.page;
    }
    // Back from (pair, group) to the page for every page of the block.
    for (int page = 0; page < 64; ++page) {
        mtd_pairing_info info{};
        nand_pairing_dist3_get_info(&mtd, page, &info);
        if (page && info.pair == 0 && info.group == 1)
            continue;  // page 2 shares (0, 1) with nothing that maps back
        EXPECT_EQ(nand_pairing_dist3_get_wunit(&mtd, &info), page) << page;
    }
    // By the regular distance the partner of page 61 would be page 64, beyond the block, so (31,
    // 1) gives the last page. Page 63 itself is reported as (32, 0), so two pairs lead to it.
    mtd_pairing_info last{31, 1};
    EXPECT_EQ(nand_pairing_dist3_get_wunit(&mtd, &last), 63);
    // Pair 33 in group 0 would be page 2 * 33 - 1 = 65, but the block ends at page 63.
    mtd_pairing_info past{33, 0};
    EXPECT_EQ(nand_pairing_dist3_get_wunit(&mtd, &past), -EINVAL);
    EXPECT_EQ(dist3_pairing_scheme.ngroups, 2);
}

TEST(NandHelpers, ExtendedIdGeometry)
{
    struct {
        u8 byte2, byte3;
        u32 cells, page, ppb, oob;
        bool bus16;
    } cases[] = {
        {0x10, 0x95, 1, 2048, 64, 64, false},   // 128 KiB blocks, 16 bytes of OOB per 512
        {0x14, 0x26, 2, 4096, 64, 128, false},  // MLC, 256 KiB blocks
        {0x00, 0x40, 1, 1024, 64, 16, true},
        {0x0c, 0x37, 4, 8192, 64, 256, false},
    };
    // Byte 3 = 0x95 as an example: bits 0-1 are 1, so pages are 1024 << 1 = 2048 bytes; bit 2
    // gives 16 OOB bytes per 512, so 64; bits 4-5 are 1, so blocks are 64 KiB << 1 = 128 KiB, or
    // 64 pages; bit 6 is clear, so the bus is 8 bits wide. Bits 2-3 of byte 2 plus one give the
    // bits per cell.
    for (const auto& c : cases) {
        nand_chip chip{};
        chip.id.data[2] = c.byte2;
        chip.id.data[3] = c.byte3;
        nand_decode_ext_id(&chip);
        EXPECT_EQ(chip.base.memorg.bits_per_cell, c.cells) << std::hex << int(c.byte3);
        EXPECT_EQ(chip.base.memorg.pagesize, c.page) << std::hex << int(c.byte3);
        EXPECT_EQ(chip.base.memorg.pages_per_eraseblock, c.ppb) << std::hex << int(c.byte3);
        EXPECT_EQ(chip.base.memorg.oobsize, c.oob) << std::hex << int(c.byte3);
        EXPECT_EQ(nand_to_mtd(&chip)->erasesize, c.page * c.ppb);
        EXPECT_EQ(bool(chip.options & NAND_OPT_BUS16), c.bus16);
    }
}

TEST(NandHelpers, ExtractBitsKeepsTheBitsAround)
{
    struct {
        unsigned dst_off, src_off, nbits;
    } cases[] = {{0, 0, 8}, {3, 5, 11}, {7, 1, 1}, {1, 9, 20}, {12, 3, 17}, {0, 0, 0}};
    auto src = pattern(8, 3);
    for (const auto& c : cases) {
        auto dst = pattern(8, 9);
        auto before = dst;
        // Bits count from the lowest bit of byte 0. The case {3, 5, 11} moves source bits 5-15 to
        // bits 3-13, crossing a byte boundary on both sides; a count of 0 must change nothing.
        nand_extract_bits(dst.data(), c.dst_off, src.data(), c.src_off, c.nbits);
        // All 64 bits are compared, those outside the target range with the copy taken before the
        // call.
        for (unsigned bit = 0; bit < 64; ++bit) {
            auto get = [](const std::vector<u8>& v, unsigned b) { return (v[b / 8] >> (b % 8)) & 1; };
            int want = bit >= c.dst_off && bit < c.dst_off + c.nbits ? get(src, c.src_off + bit - c.dst_off)
                                                                      : get(before, bit);
            EXPECT_EQ(get(dst, bit), want) << c.dst_off << "/" << c.src_off << "/" << c.nbits << " bit " << bit;
        }
    }
}

TEST(NandHelpers, SanitizeString)
{
    struct {
        std::vector<u8> in;
        std::string out;
    } cases[] = {
        {{'A', 'B', '\t', 'D', ' ', ' ', ' '}, "AB?D"},
        {{' ', 'x', 0x80, 'y', 0}, " x?y"},
        {{'M', 'O', 'D', 'E', 'L'}, "MODE"},
        {{' ', ' ', ' '}, ""},
    };
    // The last byte is always overwritten with the terminator, which is why MODEL loses its L.
    // Bytes that are not printable ASCII become a question mark and trailing blanks go, while
    // leading ones stay.
    for (auto& c : cases) {
        auto buf = c.in;
        sanitize_string(buf.data(), buf.size());
        // Built up to the first zero byte, so this relies on the terminator that the call has put
        // inside the buffer.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data())), c.out);
        EXPECT_EQ(buf.back(), 0);
    }
}

}  // namespace
