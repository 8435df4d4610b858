// Page reads and writes through the MTD hooks on the chip model: bit flips
// and their counts, the page cache, partial-page reads, read retry, OOB
// placement, secure regions, write protection, subpage writes, the erased
// page test, and the ECC and OOB methods' layouts on the flash.
#include <cstring>

#include "nand_support.h"

namespace {

using namespace orvek;
using namespace nandtest;

// Sets just the ECC kind and leaves the rest at chip_config's defaults. The tests' arithmetic
// takes these as 2048-byte pages with 64 OOB bytes and 64 pages to a block, so a block is 0x20000
// bytes.
chip_config large(ecc_kind ecc = ecc_kind::soft_hamming)
{
    chip_config c;
    c.ecc = ecc;
    return c;
}

// Writes the page through the chip's own write path (ECC included).
void write_page(rig& r, u32 page, const std::vector<u8>& data)
{
    size_t retlen = 0;
    // The data may span several pages from the start of the given one. A failed ASSERT in this
    // helper leaves the helper, not the calling test, which runs on with the failure recorded.
    ASSERT_EQ(mtd_write(r.mtd(), loff_t(page) * 2048, data.size(), &retlen, data.data()), 0);
    ASSERT_EQ(retlen, data.size());
}

// Calls the chip's read hook directly, because mtd_read turns a positive bit-flip count into 0 or
// -EUCLEAN and would hide it. The mode is MTD_OPS_PLACE_OOB, so ECC still runs despite the name.
// The length read is stored whatever the result.
int read_raw_result(rig& r, loff_t from, size_t len, u8* buf, size_t* retlen)
{
    mtd_oob_ops ops{};
    ops.mode = MTD_OPS_PLACE_OOB;
    ops.len = len;
    ops.datbuf = buf;
    int ret = nand_read_oob(r.mtd(), from, &ops);
    *retlen = ops.retlen;
    return ret;
}

TEST(NandRead, CorrectedBitsAreCountedAndTheMaximumReturned)
{
    auto r = make(large());
    auto data = pattern(2 * 2048, 1);
    write_page(*r, 4, data);
    // Page 4: flips in two 256-byte steps; page 5: in three.
    host_nand_inject_flip(&r->model, 4, 10, 0x01);
    host_nand_inject_flip(&r->model, 4, 300, 0x80);
    // Each flip sits alone in its 256-byte step, which the Hamming code can still correct. That
    // makes 2 corrected bits on page 4 and 3 on page 5.
    for (u32 s : {0u, 3u, 7u})
        host_nand_inject_flip(&r->model, 5, s * 256 + 5, 0x04);
    std::vector<u8> buf(data.size());
    size_t retlen;
    // The result is the worst single step, 1, and not the sum of 5, which goes to ecc_stats. The
    // statistics are checked before the next read, which would count the same flips again.
    EXPECT_EQ(read_raw_result(*r, 4 * 2048, buf.size(), buf.data(), &retlen), 1);
    EXPECT_EQ(buf, data);
    EXPECT_EQ(r->mtd()->ecc_stats.corrected, 5u);
    EXPECT_EQ(r->mtd()->ecc_stats.failed, 0u);
    // Through the MTD layer a maximum at the threshold is -EUCLEAN.
    EXPECT_EQ(mtd_read(r->mtd(), 4 * 2048, buf.size(), &retlen, buf.data()), -EUCLEAN);
}

TEST(NandRead, PartialReadsAreServedFromThePageCache)
{
    auto r = make(large());
    auto data = pattern(2048, 2);
    write_page(*r, 9, data);
    // Byte 1500 lies outside both ranges read below, 100-299 and 1000-1199. They still return 1,
    // because the whole page is read and corrected and its maximum is kept with the cache.
    host_nand_inject_flip(&r->model, 9, 1500, 0x10);
    u8 buf[200];
    size_t retlen;
    // Taken as a baseline, so the checks count just the array reads made from here on.
    unsigned reads = r->model.reads;
    EXPECT_EQ(read_raw_result(*r, 9 * 2048 + 100, 200, buf, &retlen), 1);
    EXPECT_EQ(0, std::memcmp(buf, data.data() + 100, 200));
    EXPECT_EQ(r->chip.pagecache.page, 9);
    EXPECT_EQ(r->chip.pagecache.bitflips, 1u);
    EXPECT_EQ(r->model.reads, reads + 1);
    // A cache hit must report the bit flips saved with the page. Returning 0 here would hide the
    // page's wear from the caller.
    EXPECT_EQ(read_raw_result(*r, 9 * 2048 + 1000, 200, buf, &retlen), 1);
    EXPECT_EQ(0, std::memcmp(buf, data.data() + 1000, 200));
    EXPECT_EQ(r->model.reads, reads + 1) << "no second read of the array";
    // A raw read is served by the flash, not by the corrected cache.
    mtd_oob_ops raw{};
    raw.mode = MTD_OPS_RAW;
    raw.len = 200;
    raw.datbuf = buf;
    // The read starts at 1400, so the flipped byte 1500 lands in buf[100]. The result is 0 because
    // no ECC runs in raw mode.
    EXPECT_EQ(nand_read_oob(r->mtd(), 9 * 2048 + 1400, &raw), 0);
    EXPECT_EQ(buf[100], u8(data[1500] ^ 0x10)) << "the flipped bit as the flash holds it";
    EXPECT_EQ(r->model.reads, reads + 2);
    EXPECT_EQ(r->chip.pagecache.page, -1) << "a bounced raw read leaves nothing cached";
    // The raw read emptied the cache, so this read costs one array read. It also fills the cache
    // again, which the OOB request below needs for its check to mean anything.
    reads = r->model.reads;
    EXPECT_EQ(read_raw_result(*r, 9 * 2048 + 1000, 200, buf, &retlen), 1);
    EXPECT_EQ(r->model.reads, reads + 1);
    // An OOB request reads the cached page again.
    reads = r->model.reads;
    mtd_oob_ops ops{};
    u8 oob[8];
    ops.mode = MTD_OPS_PLACE_OOB;
    ops.len = 200;
    ops.datbuf = buf;
    ops.ooblen = 8;
    ops.oobbuf = oob;
    // The request falls inside the cached page, but the cache holds no OOB bytes to serve it from,
    // so the array is read once more and the cache is dropped.
    EXPECT_EQ(nand_read_oob(r->mtd(), 9 * 2048, &ops), 1);
    EXPECT_EQ(r->model.reads, reads + 1);
    EXPECT_EQ(r->chip.pagecache.page, -1);
}

TEST(NandRead, SubpageReadsCacheNothing)
{
    chip_config c = large();
    c.options = NAND_OPT_SUBPAGE_READ;
    auto r = make(c);
    auto data = pattern(2048, 3);
    write_page(*r, 2, data);
    // Byte 700 is in step 2 (bytes 512-767), inside the part that is read, so the flip is seen and
    // corrected even though the rest of the page is not fetched.
    host_nand_inject_flip(&r->model, 2, 700, 0x02);
    r->clear_logs();
    u8 buf[200];
    size_t retlen;
    // Bytes 600-799 run from step 600 / 256 = 2 to step 799 / 256 = 3, so the read widens to those
    // two whole steps. Less than a step could not be checked against its code.
    EXPECT_EQ(read_raw_result(*r, 2 * 2048 + 600, 200, buf, &retlen), 1);
    EXPECT_EQ(0, std::memcmp(buf, data.data() + 600, 200));
    EXPECT_EQ(r->chip.pagecache.page, -1);
    // Steps 2 and 3 (bytes 512-1023) and their codes, OOB bytes 46-51.
    bool read_steps = false, read_codes = false;
    for (const auto& op : r->ops_log) {
        std::string d = describe(op);
        // Column 512 is 0x0200, sent low byte first as 00 02, followed by page 2 as 02 00.
        read_steps |= d == "CMD 00; ADDR 00 02 02 00; CMD 30 +200; WAIT 1 +40; IN 512";
        // The codes start at OOB byte 40 with 3 bytes a step, so step 2 begins at 40 + 2 * 3 = 46.
        // Column 2048 + 46 is 0x082e, and two steps make 6 bytes.
        read_codes |= d == "CMD 05; ADDR 2e 08; CMD e0 +500; IN 6";
    }
    EXPECT_TRUE(read_steps);
    EXPECT_TRUE(read_codes);
}

TEST(NandRead, UncorrectableMiddlePageFailsTheReadButNotTheOthers)
{
    auto r = make(large());
    auto data = pattern(3 * 2048, 4);
    write_page(*r, 20, data);
    host_nand_inject_flip(&r->model, 21, 40, 0x03);  // two bits of one step
    std::vector<u8> buf(data.size());
    size_t retlen;
    EXPECT_EQ(mtd_read(r->mtd(), 20 * 2048, buf.size(), &retlen, buf.data()), -EBADMSG);
    // The full length is reported although page 21 failed. A caller has to look at the result, not
    // at retlen, to learn that some of the data is bad.
    EXPECT_EQ(retlen, buf.size());
    EXPECT_EQ(r->mtd()->ecc_stats.failed, 1u);
    // Pages 20 and 22, on either side of the failed page, must both arrive intact, so the read
    // goes on after the error.
    EXPECT_EQ(0, std::memcmp(buf.data(), data.data(), 2048));
    EXPECT_EQ(0, std::memcmp(buf.data() + 4096, data.data() + 4096, 2048));
}

// The expected modes show the retry loop: levels go up from 1 until the page reads or the levels
// run out, then mode 0 is set again. read_retries counts mode 0 too, so a value of 2 tries level 1
// alone, and 0 sets no mode at all.
TEST(NandRead, ReadRetryLevels)
{
    struct {
        int retries;
        u32 needs;  // the level at which the page reads
        int ret;
        std::vector<int> modes;
        u32 failed;
    } cases[] = {
        {3, 2, 0, {1, 2, 0}, 0},
        {2, 5, -EBADMSG, {1, 0}, 1},
        {0, 1, -EBADMSG, {}, 1},
    };
    for (const auto& c : cases) {
        auto r = make(large());
        auto data = pattern(2048, 5);
        write_page(*r, 30, data);
        // 0x11 flips two bits of one byte, which is more than the Hamming code corrects in a step,
        // so the read fails until the chip is at the level the case needs.
        host_nand_inject_flip(&r->model, 30, 600, 0x11, c.needs);
        r->chip.read_retries = c.retries;
        std::vector<u8> buf(2048);
        size_t retlen;
        EXPECT_EQ(mtd_read(r->mtd(), 30 * 2048, buf.size(), &retlen, buf.data()), c.ret) << c.retries;
        EXPECT_EQ(r->retry_modes, c.modes) << c.retries;
        // Failed attempts that a later level makes good must not stay in the statistics: the first
        // case reads wrong at levels 0 and 1 and still ends with failed at 0.
        EXPECT_EQ(r->mtd()->ecc_stats.failed, c.failed) << c.retries;
        // Checked in the chip's own feature register, since a level left set would apply to later
        // reads of other pages.
        EXPECT_EQ(r->model.features[HOST_NAND_FEATURE_READ_RETRY][0], 0) << "mode 0 again";
        if (!c.ret) {
            EXPECT_EQ(buf, data);
        }
    }
}

TEST(NandRead, APageRetriedInsideAContinuousReadIsReadAgainFromTheArray)
{
    // Pages 100-105 in one continuous read; page 102 reads right only at
    // retry level 1. Its second read is a page read of its own, and the
    // pages after it are the right ones too.
    chip_config c = large();
    c.cont_read = true;
    auto r = make(c);
    std::vector<std::vector<u8>> pages;
    for (u32 p = 100; p <= 105; ++p) {
        // The page number seeds the pattern, so a page delivered in another's place shows up as a
        // mismatch.
        pages.push_back(pattern(2048, int(p)));
        write_page(*r, p, pages.back());
    }
    host_nand_inject_flip(&r->model, 102, 600, 0x11, 1);
    r->chip.read_retries = 2;
    r->clear_logs();
    std::vector<u8> buf(6 * 2048);
    size_t retlen = 0;
    EXPECT_EQ(mtd_read(r->mtd(), 100 * 2048, buf.size(), &retlen, buf.data()), 0);
    EXPECT_EQ(retlen, buf.size());
    for (u32 i = 0; i < 6; ++i)
        EXPECT_TRUE(std::equal(pages[i].begin(), pages[i].end(), buf.begin() + i * 2048)) << "page " << 100 + i;
    // Level 1 is set once for page 102 and then undone. Pages 103-105 are read at mode 0 with no
    // retry of their own.
    EXPECT_EQ(r->retry_modes, (std::vector<int>{1, 0}));
    EXPECT_EQ(r->mtd()->ecc_stats.failed, 0u);
    // The continuous read did run: its first page started a sequence.
    ASSERT_FALSE(r->ops_log.empty());
    EXPECT_NE(describe(r->ops_log.front()).find("CMD 31"), std::string::npos) << describe(r->ops_log.front());
    // The sequence is ended before the retry level is set, and the page
    // is read again with a page read of its own.
    std::vector<std::string> ops;
    for (const auto& op : r->ops_log)
        ops.push_back(describe(op));
    auto end = std::find(ops.begin(), ops.end(), "CMD 3f +200; WAIT 1 +40");
    ASSERT_NE(end, ops.end());
    // Makes sure two more operations follow the end of the sequence before end[1] and end[2] are
    // used.
    ASSERT_LT(end + 2, ops.end());
    EXPECT_EQ(end[1].rfind("CMD ef; ADDR 89", 0), 0u) << end[1];
    // 0x66 is page 102, read from column 0 with the plain 00/30 page read.
    EXPECT_EQ(end[2], "CMD 00; ADDR 00 00 66 00; CMD 30 +200; WAIT 1 +40; IN 2048");
    EXPECT_FALSE(r->chip.cont_read.ongoing);
    EXPECT_EQ(r->model.busy_violations, 0u);
}

TEST(NandRead, RetriedPageDeliversItsOobOnce)
{
    auto r = make(large());
    auto data = pattern(2 * 2048, 6);
    // Free OOB bytes 2-39 and 64.. in the Hamming layout: 38 per page.
    std::vector<u8> oob(2 * 38);
    // Values run from 1 to 76, so each byte differs from the others and a shifted, repeated or
    // skipped byte is noticed.
    for (size_t i = 0; i < oob.size(); ++i)
        oob[i] = u8(i + 1);
    mtd_oob_ops w{};
    w.mode = MTD_OPS_AUTO_OOB;
    w.len = data.size();
    w.datbuf = data.data();
    w.ooblen = oob.size();
    w.oobbuf = oob.data();
    ASSERT_EQ(mtd_write_oob(r->mtd(), 40 * 2048, &w), 0);
    // Page 40 reads right only at level 1, data and a free OOB byte alike.
    host_nand_inject_flip(&r->model, 40, 77, 0x30, 1);
    // OOB byte 5 is the fourth free byte of page 40, so it should arrive as rd[3] = 4. The Hamming
    // codes do not cover it, so bytes kept from the failed first attempt would reach the caller
    // inverted.
    host_nand_inject_flip(&r->model, 40, 2048 + 5, 0xff, 1);
    r->chip.read_retries = 2;
    std::vector<u8> buf(data.size()), rd(oob.size());
    mtd_oob_ops ops{};
    ops.mode = MTD_OPS_AUTO_OOB;
    ops.len = buf.size();
    ops.datbuf = buf.data();
    ops.ooblen = rd.size();
    ops.oobbuf = rd.data();
    EXPECT_EQ(mtd_read_oob(r->mtd(), 40 * 2048, &ops), 0);
    EXPECT_EQ(ops.retlen, buf.size());
    // The retry has to deliver page 40's 38 bytes over the first attempt's. Were they appended
    // instead, page 41's share would land in the wrong place.
    EXPECT_EQ(ops.oobretlen, rd.size());
    EXPECT_EQ(buf, data);
    EXPECT_EQ(rd, oob);
}

TEST(NandRead, SecureRegionsRefuseOverlaps)
{
    auto r = make(large());
    nand_secure_region* regions = static_cast<nand_secure_region*>(kmalloc(sizeof(nand_secure_region), GFP_KERNEL));
    // An entry is a start and a size, so this one covers 0x40000 up to but not including 0x48000.
    regions[0] = {0x40000, 0x8000};  // the first 32 KiB of block 2
    r->chip.secure_regions = regions;
    r->chip.nr_secure_regions = 1;
    std::vector<u8> buf(2048);
    size_t retlen = 99;
    // Requests that merely touch the region pass: this one starts where it ends, and the next one
    // ends where it starts.
    EXPECT_EQ(mtd_read(r->mtd(), 0x48000, 2048, &retlen, buf.data()), 0);
    EXPECT_EQ(mtd_read(r->mtd(), 0x40000 - 2048, 2048, &retlen, buf.data()), 0);
    // Bytes 0x47fff and 0x48000: one byte inside the region is enough to refuse the whole request,
    // and retlen drops from 2048 to 0.
    EXPECT_EQ(mtd_read(r->mtd(), 0x48000 - 1, 2, &retlen, buf.data()), -EIO);
    EXPECT_EQ(retlen, 0u);
    EXPECT_EQ(mtd_write(r->mtd(), 0x40000, 2048, &retlen, buf.data()), -EIO);
    // Block 1 ends just before the region and may be erased. Stretched to blocks 1 and 2 below,
    // the same erase is refused.
    erase_info e{0x20000, 0x20000, MTD_FAIL_ADDR_UNKNOWN};
    EXPECT_EQ(mtd_erase(r->mtd(), &e), 0);
    e = {0x20000, 0x40000, MTD_FAIL_ADDR_UNKNOWN};
    EXPECT_EQ(mtd_erase(r->mtd(), &e), -EIO);
    // Even looking at the bad-block marker counts as an access to the region, so it gives an error
    // and not a good or bad verdict.
    EXPECT_EQ(nand_isbad_bbm(&r->chip, 0x40000), -EIO);
}

TEST(NandRead, BadRequestsAreRefusedBeforeTheChip)
{
    auto r = make(large());
    r->clear_logs();
    u8 buf[64], oob[64];
    mtd_oob_ops ops{};
    ops.mode = 3;
    ops.len = 64;
    ops.datbuf = buf;
    EXPECT_EQ(nand_read_oob(r->mtd(), 0, &ops), -ENOTSUPP);
    EXPECT_EQ(nand_write_oob(r->mtd(), 0, &ops), -ENOTSUPP);
    // A non-zero OOB offset whose length passes one page's OOB.
    ops = {};
    ops.mode = MTD_OPS_PLACE_OOB;
    ops.ooboffs = 2;
    // 2 + 63 = 65, one byte more than the 64 OOB bytes of a page. The same limit holds below when
    // data is read along with the OOB.
    ops.ooblen = 63;
    ops.oobbuf = oob;
    EXPECT_EQ(nand_read_oob(r->mtd(), 0, &ops), -EINVAL);
    ops.len = 64;
    ops.datbuf = buf;
    EXPECT_EQ(nand_read_oob(r->mtd(), 0, &ops), -EINVAL);
    // The log was cleared after setup, so an empty one shows that no refusal above cost a chip
    // operation.
    EXPECT_TRUE(r->ops_log.empty());
    for (u32 p = 0; p < 64 * 64; ++p)
        ASSERT_EQ(r->model.programs[p], 0u);
}

// A stand-in for a controller's ECC unit: 7 code bytes per 512-byte step,
// strength 4, decoding nothing (any difference is uncorrectable).
void fake_hwctl(nand_chip*, int) {}
// Code byte i sums the inverted data bytes i, i + 7, i + 14 and so on, each weighted by its
// position, and inverts the sum. All 0xff data sums to 0 and gives 0xff. With just bit 0 of byte 3
// cleared, code byte 3 becomes ~(1 * 4) = 0xfb.
int fake_calculate(nand_chip*, const u8* dat, u8* code)
{
    // An erased step has an erased code, as with real codes.
    for (int i = 0; i < 7; ++i) {
        unsigned x = 0;
        for (int j = i; j < 512; j += 7)
            x += unsigned(u8(~dat[j])) * unsigned(j + 1);
        code[i] = u8(~x);
    }
    return 0;
}
// Compares the stored code with the calculated one and changes no data. Without a calculated code
// it reports no errors.
int fake_correct(nand_chip*, u8*, u8* read, u8* calc) { return calc && std::memcmp(read, calc, 7) ? -EBADMSG : 0; }

// Swaps the rig's software Hamming engine for the fake one. The Hamming cleanup comes first, while
// the ECC fields still describe that engine, and the free OOB bytes are counted after the new
// layout is set, because the count is taken from it. The 4 steps of 7 bytes give the total of 28.
void use_fake_hw_ecc(rig& r)
{
    nand_ecc_ctrl& e = r.chip.ecc;
    rawnand_sw_hamming_cleanup(&r.chip);
    e.engine_type = NAND_ECC_ENGINE_TYPE_ON_HOST;
    e.algo = NAND_ECC_ALGO_BCH;
    e.size = 512;
    e.steps = 4;
    e.bytes = 7;
    e.total = 28;
    e.strength = 4;
    e.hwctl = fake_hwctl;
    e.calculate = fake_calculate;
    e.correct = fake_correct;
    e.read_page = nand_read_page_hwecc;
    e.write_page = nand_write_page_hwecc;
    e.write_subpage = nand_write_subpage_hwecc;
    r.chip.base.ecc.ctx.total = 28;
    r.mtd()->ooblayout = nand_get_large_page_ooblayout();
    r.mtd()->oobavail = u32(mtd_ooblayout_count_freebytes(r.mtd()));
    r.mtd()->bitflip_threshold = 3;
}

TEST(NandRead, ErasedStepsWithFewZeroBitsReadAsErased)
{
    struct {
        unsigned zero_bits;
        bool check;
        // The limit is the strength of 4 bits per step: 4 zero bits still pass as erased and are
        // counted as corrected, 5 fail. With the check off, a single zero bit already fails.
        int ret;
        u32 corrected, failed;
    } cases[] = {{1, true, 1, 1, 0}, {4, true, 4, 4, 0}, {5, true, -EBADMSG, 0, 1}, {1, false, -EBADMSG, 0, 1}};
    for (const auto& c : cases) {
        auto r = make(large());
        use_fake_hw_ecc(*r);
        if (c.check)
            r->chip.ecc.options |= NAND_ECC_GENERIC_ERASED_CHECK;
        // Clears bits straight in the model's page, which was not programmed and so has 0xff as
        // its stored codes. Bytes 100, 103, up to 112 are all in step 0, so the bits add up within
        // one step.
        for (unsigned b = 0; b < c.zero_bits; ++b)
            r->page(3)[100 + b * 3] &= u8(~(1u << b));
        std::vector<u8> buf(2048);
        size_t retlen;
        EXPECT_EQ(read_raw_result(*r, 3 * 2048, 2048, buf.data(), &retlen), c.ret) << c.zero_bits;
        EXPECT_EQ(r->mtd()->ecc_stats.corrected, c.corrected) << c.zero_bits;
        EXPECT_EQ(r->mtd()->ecc_stats.failed, c.failed) << c.zero_bits;
        if (c.ret >= 0) {
            // The cleared bits must be set again in the caller's buffer, so that the page reads as
            // wholly erased.
            EXPECT_EQ(buf, std::vector<u8>(2048, 0xff));
        }
    }
}

TEST(NandRead, ErasedBufferCount)
{
    std::vector<u8> buf(37, 0xff);
    buf[5] = 0x00;
    // The third argument is the number of zero bits allowed. Byte 5 holds 8 of them, which passes
    // a limit of 8 and fails one of 7.
    EXPECT_EQ(nand_check_erased_buf(buf.data(), 37, 8), 8);
    EXPECT_EQ(nand_check_erased_buf(buf.data(), 37, 7), -EBADMSG);
    buf[36] = 0x7f;  // in the unaligned tail
    // Starting one byte in makes the head unaligned as well. The 8 bits of byte 5 and the one of
    // byte 36 make 9.
    EXPECT_EQ(nand_check_erased_buf(buf.data() + 1, 36, 9), 9);
    std::vector<u8> ecc(7, 0xff), extra(3, 0xff);
    ecc[2] = 0xfe;
    extra[0] = 0xfc;
    std::vector<u8> data(64, 0xff);
    data[9] = 0xf7;
    // The limit applies to the three buffers together: 1 bit in the data, 1 in the code and 2 in
    // the extra bytes make 4. On success the data and code are filled with 0xff again, so the bits
    // are cleared anew before the failing call.
    EXPECT_EQ(nand_check_erased_ecc_chunk(data.data(), 64, ecc.data(), 7, extra.data(), 3, 4), 4);
    EXPECT_EQ(data, std::vector<u8>(64, 0xff));
    EXPECT_EQ(ecc, std::vector<u8>(7, 0xff));
    data[9] = 0xf7;
    ecc[2] = 0xfe;
    extra[0] = 0xfc;
    EXPECT_EQ(nand_check_erased_ecc_chunk(data.data(), 64, ecc.data(), 7, extra.data(), 3, 3), -EBADMSG);
    EXPECT_EQ(data[9], 0xf7) << "nothing changed on failure";
}

// ---- Writes ---------------------------------------------------------------------------

TEST(NandWrite, WholePagesGoStraightFromTheCallersBuffer)
{
    auto r = make(large(ecc_kind::none));
    auto data = pattern(4096, 7);
    r->clear_logs();
    size_t retlen;
    ASSERT_EQ(mtd_write(r->mtd(), 2048, 4096, &retlen, data.data()), 0);
    EXPECT_EQ(retlen, 4096u);
    // Collects the addresses the data was sent from, not its contents. Equal addresses prove that
    // full pages are not copied through the chip's buffer first.
    std::vector<const void*> sources;
    for (const auto& op : r->ops_log)
        for (const auto& in : op)
            if (in.type == NAND_OP_DATA_OUT_INSTR && in.len == 2048)
                sources.push_back(in.buf);
    EXPECT_EQ(sources, (std::vector<const void*>{data.data(), data.data() + 2048}));
    EXPECT_EQ(0, std::memcmp(r->page(1), data.data(), 2048));
    EXPECT_EQ(0, std::memcmp(r->page(2), data.data() + 2048, 2048));
    EXPECT_EQ(r->model.programs[1], 1u);
    EXPECT_EQ(r->model.programs[3], 0u);
}

TEST(NandWrite, AlignmentToTheSubpage)
{
    chip_config c = large(ecc_kind::none);
    c.subpagesize = 512;
    auto r = make(c);
    auto data = pattern(512, 8);
    size_t retlen;
    // The start and the length are checked separately: here the offset is off by 100, in the next
    // call the length is. Neither may program anything.
    EXPECT_EQ(mtd_write(r->mtd(), 2048 + 100, 512, &retlen, data.data()), -EINVAL);
    EXPECT_EQ(mtd_write(r->mtd(), 2048, 100, &retlen, data.data()), -EINVAL);
    EXPECT_EQ(r->model.programs_done, 0u);
}

// One call of a recording write method. buf is the pointer as received, for checking which buffer
// was used. page is a copy of the contents, since the chip's buffer can be overwritten after the
// call.
struct subpage_call {
    u32 offset, len;
    const u8* buf;
    std::vector<u8> page;
};
std::vector<subpage_call> subpage_calls, page_calls;

// Notes the call and then programs the whole page raw, so the write completes normally. The logs
// are globals that outlive a test pass and have to be cleared before use.
int record_write_subpage(nand_chip* chip, u32 offset, u32 len, const u8* buf, int oob_required, int page)
{
    subpage_calls.push_back({offset, len, buf, std::vector<u8>(buf, buf + 2048)});
    return nand_write_page_raw(chip, buf, oob_required, page);
}
int record_write_page(nand_chip* chip, const u8* buf, int oob_required, int page)
{
    page_calls.push_back({0, 2048, buf, std::vector<u8>(buf, buf + 2048)});
    return nand_write_page_raw(chip, buf, oob_required, page);
}

TEST(NandWrite, PartialPagesUseTheSubpageMethodUnlessTheChipForbidsIt)
{
    for (bool forbid : {false, true}) {
        chip_config c = large(ecc_kind::none);
        c.subpagesize = 512;
        c.options = forbid ? NAND_OPT_NO_SUBPAGE_PROG : 0;
        auto r = make(c);
        r->chip.ecc.write_subpage = record_write_subpage;
        r->chip.ecc.write_page = record_write_page;
        subpage_calls.clear();
        page_calls.clear();
        auto data = pattern(512, 9);
        size_t retlen;
        // 2560 is page 1, column 512, which is exactly the second 512-byte subpage.
        ASSERT_EQ(mtd_write(r->mtd(), 2560, 512, &retlen, data.data()), 0);
        auto& calls = forbid ? page_calls : subpage_calls;
        ASSERT_EQ(calls.size(), 1u) << forbid;
        EXPECT_TRUE((forbid ? subpage_calls : page_calls).empty());
        // A partial write goes through the chip's own page buffer, because the method is handed a
        // full page. The bytes around the caller's 512 must be 0xff there, which leaves the flash
        // cells as they are.
        EXPECT_EQ(calls[0].buf, r->chip.data_buf);
        if (!forbid) {
            EXPECT_EQ(calls[0].offset, 512u);
            EXPECT_EQ(calls[0].len, 512u);
        }
        for (u32 i = 0; i < 2048; ++i)
            ASSERT_EQ(calls[0].page[i], i >= 512 && i < 1024 ? data[i - 512] : 0xff) << i;
    }
}

TEST(NandWrite, WriteProtection)
{
    for (bool ignore : {false, true}) {
        chip_config c = large(ecc_kind::none);
        c.options = ignore ? NAND_OPT_IGNORE_WP : 0;
        auto r = make(c);
        r->model.write_protect = true;
        auto data = pattern(2048, 10);
        r->clear_logs();
        size_t retlen;
        EXPECT_EQ(mtd_write(r->mtd(), 0, 2048, &retlen, data.data()), -EIO) << ignore;
        ASSERT_FALSE(r->ops_log.empty());
        // Without the test the program is tried (and the chip refuses it).
        EXPECT_EQ(describe(r->ops_log.front()).substr(0, 6), ignore ? "CMD 80" : "CMD 70") << ignore;
        u8 oob[4] = {};
        mtd_oob_ops ops{};
        ops.mode = MTD_OPS_PLACE_OOB;
        ops.ooblen = 4;
        ops.oobbuf = oob;
        // Unlike the data write, which gives -EIO both ways, the OOB write tells the cases apart:
        // -EROFS from the check, -EIO from a program that failed.
        EXPECT_EQ(mtd_write_oob(r->mtd(), 0, &ops), ignore ? -EIO : -EROFS) << ignore;
        EXPECT_EQ(r->model.programs_done, 0u);
        erase_info e{0, 0x20000, MTD_FAIL_ADDR_UNKNOWN};
        EXPECT_EQ(mtd_erase(r->mtd(), &e), -EIO);
    }
}

TEST(NandWrite, PageCacheStaysHonest)
{
    auto r = make(large(ecc_kind::none));
    auto data = pattern(2 * 2048, 11);
    u8 buf[16];
    size_t retlen;
    struct {
        u32 cached;
        u64 to;
        size_t len;
        bool stays;
    } cases[] = {{2, 2048, 4096, false}, {3, 2048, 4096, true}, {3, 2048, 512, false}, {0, 2048, 512, false}};
    for (const auto& c : cases) {
        ASSERT_EQ(read_raw_result(*r, c.cached * 2048 + 8, 16, buf, &retlen), 0);
        ASSERT_EQ(r->chip.pagecache.page, int(c.cached));
        erase_info e{0, 0x20000, MTD_FAIL_ADDR_UNKNOWN};
        if (c.len < 2048) {
            // Lets the 512-byte write pass the alignment check. Rows with partial writes come
            // last, as the setting is not undone.
            r->chip.subpagesize = 512;
        }
        ASSERT_EQ(mtd_write(r->mtd(), loff_t(c.to), c.len, &retlen, data.data()), 0);
        EXPECT_EQ(r->chip.pagecache.page, c.stays ? int(c.cached) : -1) << c.cached << " " << c.len;
        // Leaves block 0 blank, so the next row programs erased pages again.
        ASSERT_EQ(mtd_erase(r->mtd(), &e), 0);
    }
    // Erasing a block drops a cached page inside it.
    ASSERT_EQ(read_raw_result(*r, 65 * 2048, 16, buf, &retlen), 0);
    erase_info e{0x20000, 0x20000, MTD_FAIL_ADDR_UNKNOWN};
    ASSERT_EQ(mtd_erase(r->mtd(), &e), 0);
    EXPECT_EQ(r->chip.pagecache.page, -1);
}

TEST(NandWrite, OobWithDataFillsEachPagesShare)
{
    auto r = make(large(ecc_kind::none));
    auto data = pattern(4096, 12);
    auto oob = pattern(80, 13);
    mtd_oob_ops ops{};
    ops.mode = MTD_OPS_PLACE_OOB;
    ops.len = 4096;
    ops.datbuf = data.data();
    ops.ooblen = 80;
    ops.oobbuf = oob.data();
    ASSERT_EQ(mtd_write_oob(r->mtd(), 4 * 2048, &ops), 0);
    EXPECT_EQ(ops.oobretlen, 80u);
    // The 80 bytes split into 64 for page 4 and 16 for page 5, whose remaining OOB bytes stay
    // 0xff.
    EXPECT_EQ(0, std::memcmp(r->page(4) + 2048, oob.data(), 64));
    EXPECT_EQ(0, std::memcmp(r->page(5) + 2048, oob.data() + 64, 16));
    for (u32 i = 16; i < 64; ++i)
        ASSERT_EQ(r->page(5)[2048 + i], 0xff);
    // With an offset the OOB has to fit one page, and 2 + 80 = 82 is more than 64, so the write is
    // refused before page 8 is programmed.
    ops.ooboffs = 2;
    EXPECT_EQ(mtd_write_oob(r->mtd(), 8 * 2048, &ops), -EINVAL);
    EXPECT_EQ(r->model.programs[8], 0u);
}

TEST(NandWrite, OobOnlyWriteResetsTheTargetAndPlacesTheBytes)
{
    auto r = make(large(ecc_kind::none));
    auto oob = pattern(10, 14);
    mtd_oob_ops ops{};
    ops.mode = MTD_OPS_PLACE_OOB;
    ops.ooboffs = 4;
    ops.ooblen = 10;
    ops.oobbuf = oob.data();
    r->clear_logs();
    ASSERT_EQ(mtd_write_oob(r->mtd(), 6 * 2048, &ops), 0);
    EXPECT_EQ(ops.oobretlen, 10u);
    ASSERT_FALSE(r->ops_log.empty());
    EXPECT_EQ(describe(r->ops_log.front()), "CMD ff +200; WAIT 250");
    const u8* o = r->page(6) + 2048;
    // The 10 bytes land at OOB bytes 4-13. Everything else is sent as 0xff, so the data area and
    // the bad-block marker bytes stay untouched.
    for (u32 i = 0; i < 64; ++i)
        ASSERT_EQ(o[i], i >= 4 && i < 14 ? oob[i - 4] : 0xff) << i;
    EXPECT_EQ(0, std::memcmp(r->page(6), std::vector<u8>(2048, 0xff).data(), 2048));
    // 60 + 10 = 70 passes the end of the 64-byte OOB.
    ops.ooboffs = 60;
    EXPECT_EQ(mtd_write_oob(r->mtd(), 7 * 2048, &ops), -EINVAL);
}

TEST(NandWrite, SubpageHweccLeavesOtherStepsErased)
{
    auto r = make(large());
    use_fake_hw_ecc(*r);
    std::vector<u8> page(2048, 0xff);
    auto part = pattern(512, 15);
    std::memcpy(page.data() + 512, part.data(), 512);
    // Stale zeros in the chip's OOB buffer would clear the codes of the other steps if the method
    // sent them as they are, and those steps could not be programmed correctly later.
    std::memset(r->chip.oob_poi, 0x00, 64);  // must not reach the flash
    // The method is called directly and not through the MTD hooks, so the target has to be
    // selected here.
    nand_select_target(&r->chip, 0);
    ASSERT_EQ(nand_write_subpage_hwecc(&r->chip, 512, 512, page.data(), 0, 12), 0);
    u8 code[7];
    fake_calculate(&r->chip, part.data(), code);
    const u8* o = r->page(12) + 2048;
    // Step 1's code is ECC bytes 7-13, OOB bytes 36 + 7 ... 36 + 13.
    for (u32 i = 0; i < 64; ++i)
        ASSERT_EQ(o[i], i >= 43 && i < 50 ? code[i - 43] : 0xff) << i;
    EXPECT_EQ(0, std::memcmp(r->page(12) + 512, part.data(), 512));
}

TEST(NandWrite, SyndromeOobWithoutPadsWritesOnlyTheTail)
{
    auto r = make(large(ecc_kind::none));
    r->chip.ecc.steps = 4;
    r->chip.ecc.size = 512;
    r->chip.ecc.bytes = 3;
    // A value other than 0xff in the whole buffer shows on the flash exactly which bytes were
    // sent.
    std::memset(r->chip.oob_poi, 0xa5, 64);
    nand_select_target(&r->chip, 0);
    r->clear_logs();
    ASSERT_EQ(nand_write_oob_syndrome(&r->chip, 14), 0);
    ASSERT_FALSE(r->ops_log.empty());
    // In the syndrome layout each step's code follows its data, so four steps take 4 * (512 + 3) =
    // 2060 bytes. That is column 0x080c, sent as 0c 08, and 2112 - 2060 leaves 52 bytes to write.
    EXPECT_EQ(describe(r->ops_log[0]), "CMD 80; ADDR 0c 08 0e 00 +400");
    EXPECT_EQ(describe(r->ops_log[1]), "OUT 52");
    // Column 2060 on the flash is OOB byte 12.
    for (u32 i = 0; i < 64; ++i)
        ASSERT_EQ(r->page(14)[2048 + i], i >= 12 ? 0xa5 : 0xff) << i;
}

TEST(NandWrite, SoftwareEccMethodsRoundTripOnEveryBus)
{
    struct {
        const char* what;
        bus_kind bus;
        bool bus16;
        u32 pagesize, oobsize, ppb, step;
    } cases[] = {
        {"exec, 8-bit, large", bus_kind::exec, false, 2048, 64, 64, 256},
        {"exec, 16-bit, large", bus_kind::exec, true, 2048, 64, 64, 512},
        {"legacy, 8-bit, large", bus_kind::legacy, false, 2048, 64, 64, 256},
        {"legacy, 16-bit, large", bus_kind::legacy, true, 2048, 64, 64, 256},
        {"exec, small", bus_kind::exec, false, 512, 16, 32, 256},
        {"legacy, small", bus_kind::legacy, false, 512, 16, 32, 256},
        {"legacy, 16-bit, small", bus_kind::legacy, true, 512, 16, 32, 256},
    };
    for (const auto& c : cases) {
        chip_config cfg;
        cfg.g.pagesize = c.pagesize;
        cfg.g.oobsize = c.oobsize;
        cfg.g.pages_per_block = c.ppb;
        cfg.g.bus16 = c.bus16;
        cfg.bus = c.bus;
        cfg.ecc_step = c.step;
        auto r = make(cfg);
        auto data = pattern(3 * c.pagesize, 16);
        size_t retlen;
        ASSERT_EQ(mtd_write(r->mtd(), c.pagesize, data.size(), &retlen, data.data()), 0) << c.what;
        // Page 2 is the second of the three pages written, and byte 33 is in its first step. One
        // corrected bit there already makes the whole read return -EUCLEAN.
        host_nand_inject_flip(&r->model, 2, 33, 0x40);
        std::vector<u8> buf(data.size());
        EXPECT_EQ(mtd_read(r->mtd(), c.pagesize, buf.size(), &retlen, buf.data()), -EUCLEAN) << c.what;
        EXPECT_EQ(buf, data) << c.what;
        EXPECT_EQ(0, std::memcmp(r->page(1), data.data(), c.pagesize)) << c.what;
        // The OOB holds the codes where the layout puts them.
        u8 code[3];
        // Works out the first step's code independently of the write path, then compares it with
        // the first three ECC bytes picked from the flash through the layout.
        ecc_sw_hamming_calculate(data.data(), c.step, code, false);
        u8 got[3];
        ASSERT_EQ(mtd_ooblayout_get_eccbytes(r->mtd(), got, r->page(1) + c.pagesize, 0, 3), 0);
        EXPECT_EQ(0, std::memcmp(got, code, 3)) << c.what;
        // Partial reads, OOB reads and erase on the same bus.
        u8 part[100];
        // Bytes 20-119 of page 2 include the flipped byte 33, so the correction is checked on a
        // partial read too.
        EXPECT_EQ(mtd_read(r->mtd(), 2 * c.pagesize + 20, 100, &retlen, part), -EUCLEAN) << c.what;
        EXPECT_EQ(0, std::memcmp(part, data.data() + c.pagesize + 20, 100)) << c.what;
        std::vector<u8> oob(c.oobsize);
        mtd_oob_ops ops{};
        ops.mode = MTD_OPS_RAW;
        ops.ooblen = c.oobsize;
        ops.oobbuf = oob.data();
        ASSERT_EQ(mtd_read_oob(r->mtd(), c.pagesize, &ops), 0) << c.what;
        EXPECT_EQ(0, std::memcmp(oob.data(), r->page(1) + c.pagesize, c.oobsize)) << c.what;
        erase_info e{0, r->mtd()->erasesize, MTD_FAIL_ADDR_UNKNOWN};
        ASSERT_EQ(mtd_erase(r->mtd(), &e), 0) << c.what;
        EXPECT_EQ(r->page(1)[0], 0xff);
        // Counted over the whole pass, so it covers the waits of the write, read and erase paths
        // on this bus.
        EXPECT_EQ(r->model.busy_violations, 0u) << c.what;
    }
}

}  // namespace

namespace {

TEST(NandWrite, PanicWriteWithoutTheLock)
{
    auto r = make(large());
    auto data = pattern(2048, 20);
    // The panic write has to finish without taking this mutex, as nothing would release it during
    // the call and waiting would hang the test.
    mutex_lock(&r->chip.lock);  // held by whoever crashed
    r->mtd()->oops_panic_write = true;
    size_t retlen = 0;
    EXPECT_EQ(panic_nand_write(r->mtd(), 9 * 2048, 2048, &retlen, data.data()), 0);
    EXPECT_EQ(retlen, 2048u);
    // The flag and the mutex are both put back before the page is checked with an ordinary read.
    r->mtd()->oops_panic_write = false;
    mutex_unlock(&r->chip.lock);
    std::vector<u8> buf(2048);
    EXPECT_EQ(mtd_read(r->mtd(), 9 * 2048, 2048, &retlen, buf.data()), 0);
    EXPECT_EQ(buf, data);
}

}  // namespace
