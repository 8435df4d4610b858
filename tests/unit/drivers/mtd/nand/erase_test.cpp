// Erase, the factory bad-block markers, marking bad through the MTD layer,
// the chip lock with suspension, and power cuts in a program or erase.
#include <atomic>

#include <orvek/kthread.h>

#include "nand_support.h"
#include "support/run_in_task.h"

namespace {

using namespace orvek;
using namespace nandtest;

// Data bytes of one erase block: 64 pages of 2048 bytes. The OOB is not counted, so this is the
// unit of MTD addresses, not of the model's array.
constexpr u32 BLOCK = 0x20000;

// With no option set the first page is still searched, so the empty set behaves like
// NAND_OPT_BBM_PAGE0. The last page is 63 because a block has 64 pages.
TEST(NandMarkers, MarkerPagesByOption)
{
    auto r = make();
    struct {
        u32 options;
        std::vector<int> pages;
    } cases[] = {
        {0, {0}},
        {NAND_OPT_BBM_PAGE1, {1}},
        {NAND_OPT_BBM_PAGE0 | NAND_OPT_BBM_LASTPAGE, {0, 63}},
        {NAND_OPT_BBM_PAGE0 | NAND_OPT_BBM_PAGE1 | NAND_OPT_BBM_LASTPAGE, {0, 1, 63}},
        {NAND_OPT_BBM_LASTPAGE, {63}},
    };
    for (const auto& c : cases) {
        r->chip.options = c.options;
        std::vector<int> got;
        // The argument is the first page to consider and a negative result ends the walk. The next
        // call must start at p + 1, as p itself would qualify again.
        for (int p = nand_bbm_get_next_page(&r->chip, 0); p >= 0; p = nand_bbm_get_next_page(&r->chip, p + 1))
            got.push_back(p);
        EXPECT_EQ(got, c.pages) << std::hex << c.options;
    }
}

TEST(NandMarkers, FactoryMarkersInTheMakersPages)
{
    // The bits column is the number of ones a good marker must have: 0xf0 has four and passes a
    // limit of 4, 0xe0 has three and fails it, and 0xfe with seven fails a limit of 8.
    struct {
        const char* what;
        u32 options;
        u32 marked_page;  // in the block
        u32 pos;
        u8 marker;
        u32 bits;
        int bad;
    } cases[] = {
        {"first page", NAND_OPT_BBM_PAGE0, 0, 0, 0x00, 8, 1},
        {"second page", NAND_OPT_BBM_PAGE1, 1, 0, 0x00, 8, 1},
        {"second page, marker elsewhere", NAND_OPT_BBM_PAGE0, 1, 0, 0x00, 8, 0},
        {"last page", NAND_OPT_BBM_PAGE0 | NAND_OPT_BBM_LASTPAGE, 63, 0, 0x00, 8, 1},
        {"small-page position 5", 0, 0, 5, 0x00, 8, 1},
        {"four ones are enough", 0, 0, 0, 0xf0, 4, 0},
        {"three are not", 0, 0, 0, 0xe0, 4, 1},
        {"eight ones needed", 0, 0, 0, 0xfe, 8, 1},
        {"no usable markers", NAND_OPT_NO_BBM, 0, 0, 0x00, 8, 0},
    };
    for (const auto& c : cases) {
        auto r = make();
        // The options are added to those that make() set up, whereas the position and bit count
        // replace its values.
        r->chip.options |= c.options;
        r->chip.badblockpos = c.pos;
        r->chip.badblockbits = c.bits;
        // The marker goes straight into the model's array, past the driver. Page numbers run over
        // the whole chip, so block 3 starts at page 192, and the OOB starts at byte 2048 of a
        // page.
        r->page(3 * 64 + c.marked_page)[2048 + c.pos] = c.marker;
        unsigned reads = r->model.reads;
        EXPECT_EQ(mtd_block_isbad(r->mtd(), 3 * BLOCK), c.bad) << c.what;
        // The neighbouring block has no marker and must stay good, which catches a search that
        // strays outside the block it was asked about.
        EXPECT_EQ(mtd_block_isbad(r->mtd(), 2 * BLOCK), 0) << c.what;
        if (c.options & NAND_OPT_NO_BBM) {
            // Without usable markers the answer has to come without a chip access, as nothing in
            // the OOB could be trusted to mean "bad".
            EXPECT_EQ(r->model.reads, reads) << "nothing read";
        }
    }
}

TEST(NandMarkers, MarkingBadErasesThenWritesZeroMarkers)
{
    // On a 16-bit bus the marker is written as a whole word, so position 5 is rounded down to 4
    // and bytes 4 and 5 both become zero. The 8-bit row changes a single byte.
    struct {
        bool bus16;
        u32 pos;
        u32 options;
        std::vector<u32> pages;
        u32 first_byte, nbytes;
    } cases[] = {
        {false, 0, 0, {0}, 0, 1},
        {true, 5, NAND_OPT_BBM_PAGE0 | NAND_OPT_BBM_PAGE1 | NAND_OPT_BBM_LASTPAGE, {0, 1, 63}, 4, 2},
    };
    for (const auto& c : cases) {
        chip_config cfg;
        cfg.g.bus16 = c.bus16;
        cfg.options = c.options;
        auto r = make(cfg);
        r->chip.badblockpos = c.pos;
        auto data = pattern(2048, 1);
        size_t retlen;
        // Page 2 carries no marker in either row, so finding 0xff there later can only come from
        // the erase.
        ASSERT_EQ(mtd_write(r->mtd(), 5 * BLOCK + 2 * 2048, 2048, &retlen, data.data()), 0);
        ASSERT_EQ(mtd_block_markbad(r->mtd(), 5 * BLOCK), 0);
        EXPECT_EQ(r->mtd()->ecc_stats.badblocks, 1u);
        EXPECT_EQ(r->page(5 * 64 + 2)[0], 0xff) << "the block was erased first";
        // The whole OOB of all 64 pages is compared, so a marker in an extra page or a stray byte
        // beside a marker fails as well.
        for (u32 p = 0; p < 64; ++p) {
            bool marked = std::find(c.pages.begin(), c.pages.end(), p) != c.pages.end();
            for (u32 i = 0; i < 64; ++i) {
                bool zero = marked && i >= c.first_byte && i < c.first_byte + c.nbytes;
                ASSERT_EQ(r->page(5 * 64 + p)[2048 + i], zero ? 0x00 : 0xff) << "page " << p << " byte " << i;
            }
        }
        EXPECT_EQ(mtd_block_isbad(r->mtd(), 5 * BLOCK), 1);
        // Marking it again does nothing more.
        unsigned erases = r->model.erases;
        EXPECT_EQ(mtd_block_markbad(r->mtd(), 5 * BLOCK), 0);
        EXPECT_EQ(r->model.erases, erases);
        EXPECT_EQ(r->mtd()->ecc_stats.badblocks, 1u);
        // The refused erase leaves fail_addr unknown: that field names a block whose erase was
        // tried and failed, not one skipped for being bad.
        erase_info e{5 * BLOCK, BLOCK, MTD_FAIL_ADDR_UNKNOWN};
        EXPECT_EQ(mtd_erase(r->mtd(), &e), -EIO);
        EXPECT_EQ(e.fail_addr, MTD_FAIL_ADDR_UNKNOWN);
    }
}

TEST(NandErase, BadBlocksStopTheEraseAndFailuresReportTheBlock)
{
    auto r = make();
    // The zeros make an erase visible: a block that was erased reads 0xff at its start, one that
    // was not still reads 0x00.
    for (u32 b : {1u, 2u})
        memset(r->page(b * 64), 0x00, 100);
    r->page(2 * 64)[2048] = 0x00;  // block 2 is factory bad
    // The range covers blocks 1 and 2 and is worked through in order. Block 1 is already erased
    // when bad block 2 stops the request, so -EIO does not mean that nothing changed.
    erase_info e{BLOCK, 2 * BLOCK, MTD_FAIL_ADDR_UNKNOWN};
    {
        console_capture log;
        EXPECT_EQ(mtd_erase(r->mtd(), &e), -EIO);
        EXPECT_TRUE(log.has("nand: nand_erase_nand: attempt to erase a bad block at 0x00040000"));
    }
    EXPECT_EQ(r->page(64)[0], 0xff);
    EXPECT_EQ(r->page(128)[0], 0x00);
    EXPECT_EQ(e.fail_addr, MTD_FAIL_ADDR_UNKNOWN);
    // A block whose erase fails with the FAIL bit.
    r->model.block_fail[4] = 2;
    e = {3 * BLOCK, 2 * BLOCK, MTD_FAIL_ADDR_UNKNOWN};
    EXPECT_EQ(mtd_erase(r->mtd(), &e), -EIO);
    // The address is that of the failing block, 4 * 0x20000 = 0x80000, and not the start of the
    // request at block 3.
    EXPECT_EQ(e.fail_addr, 4ull * BLOCK);
    // Half a block is refused before the chip is taken.
    r->chip.suspended = true;  // taking the chip would wait for ever
    e = {BLOCK / 2, BLOCK, MTD_FAIL_ADDR_UNKNOWN};
    EXPECT_EQ(nand_erase_nand(&r->chip, &e, 0), -EINVAL);
    // Here the start is aligned but the length is one page too long; the case before has the
    // alignment wrong at the start.
    e = {0, BLOCK + 2048, MTD_FAIL_ADDR_UNKNOWN};
    EXPECT_EQ(nand_erase_nand(&r->chip, &e, 0), -EINVAL);
    r->chip.suspended = false;
}

TEST(NandErase, DeviceOperations)
{
    auto r = make();
    // Page 3 is dirtied rather than page 0, so the check below shows that the erase reaches beyond
    // the first page of the block.
    memset(r->page(7 * 64 + 3), 0, 16);
    // The fourth member selects the erase block, here block 7, which begins at page 7 * 64 = 448.
    nand_pos pos{0, 0, 0, 7, 0};
    EXPECT_EQ(rawnand_erase(&r->chip.base, &pos), 0);
    EXPECT_EQ(r->page(7 * 64 + 3)[0], 0xff);
    EXPECT_FALSE(rawnand_isbad(&r->chip.base, &pos));
    // Marking bad is called with the target already selected, and the test deselects it
    // afterwards. The erase and the bad-block queries around it are called without that bracket.
    nand_select_target(&r->chip, 0);
    EXPECT_EQ(rawnand_markbad(&r->chip.base, &pos), 0);
    nand_deselect_target(&r->chip);
    EXPECT_TRUE(rawnand_isbad(&r->chip.base, &pos));
    // Through the generic device's cache.
    nand_pos p8{0, 0, 0, 8, 0};
    // The query comes before the status check because it is what settles the cached status of
    // block 8.
    EXPECT_FALSE(nanddev_isbad(&r->chip.base, &p8));
    EXPECT_EQ(nanddev_bbt_get_block_status(&r->chip.base, 8), NAND_BBT_BLOCK_GOOD);
    EXPECT_TRUE(nanddev_isbad(&r->chip.base, &pos));
    // The status is derived from the marker found on the chip, so a block marked by the test
    // itself is also recorded as factory bad.
    EXPECT_EQ(nanddev_bbt_get_block_status(&r->chip.base, 7), NAND_BBT_BLOCK_FACTORY_BAD);
}

TEST(NandState, LockHooksAndResume)
{
    auto r = make();
    r->chip.suspended = true;  // no hook: the chip is not taken
    EXPECT_EQ(nand_lock(r->mtd(), 0, BLOCK), -ENOTSUPP);
    EXPECT_EQ(nand_unlock(r->mtd(), 0, BLOCK), -ENOTSUPP);
    r->chip.suspended = false;
    // Static storage is needed because the hook is a plain function pointer: a lambda that
    // converts to one cannot capture a local.
    static loff_t locked_at;
    r->chip.ops.lock_area = [](nand_chip*, loff_t ofs, u64) {
        locked_at = ofs;
        return 0;
    };
    EXPECT_EQ(nand_lock(r->mtd(), 3 * BLOCK, BLOCK), 0);
    EXPECT_EQ(locked_at, 3 * BLOCK);
    // Resume of a chip that is not suspended complains and changes nothing.
    {
        console_capture log;
        nand_resume(r->mtd());
        EXPECT_TRUE(log.has("nand: nand_resume called for a chip which is not in suspended state"));
    }
    EXPECT_FALSE(r->chip.suspended);
    EXPECT_EQ(nand_suspend(r->mtd()), 0);
    EXPECT_TRUE(r->chip.suspended);
    nand_resume(r->mtd());
    EXPECT_FALSE(r->chip.suspended);
    // A refusing suspend hook leaves the chip running.
    r->chip.ops.suspend = [](nand_chip*) { return -EBUSY; };
    // The hook's error reaches the caller unchanged, and the suspended flag must stay clear, or
    // later users of the chip would wait for a resume that nobody owes them.
    EXPECT_EQ(nand_suspend(r->mtd()), -EBUSY);
    EXPECT_FALSE(r->chip.suspended);
}

TEST(NandState, SuspensionHoldsOtherTasksUntilResume)
{
    auto r = make();
    auto data = pattern(2048, 3);
    size_t retlen;
    ASSERT_EQ(mtd_write(r->mtd(), 0, 2048, &retlen, data.data()), 0);
    ASSERT_EQ(nand_suspend(r->mtd()), 0);
    // Shared between two tasks, hence atomic: 0 before the reader runs, 1 just before its read, 2
    // after a good read and -1 after a failed one.
    std::atomic<int> state{0};
    std::vector<u8> buf(2048);
    // The lambda works on this function's locals by reference, so they must outlive the thread.
    task_struct* t = test_support::spawn_kthread(
        [&] {
            state = 1;
            size_t n;
            int ret = mtd_read(r->mtd(), 0, 2048, &n, buf.data());
            state = ret == 0 ? 2 : -1;
        },
        "nand-reader", true);
    ASSERT_NE(t, nullptr);
    // Gives the reader time to start and block. State 1 then means it entered mtd_read and has not
    // returned.
    msleep(50);
    EXPECT_EQ(state.load(), 1) << "the reader waits while the chip is suspended";
    // Not a single chip read has happened, so the reader is held before it touches the chip and
    // not halfway through an operation.
    EXPECT_EQ(r->model.reads, 0u);
    nand_resume(r->mtd());
    // The wait is limited to 100 rounds of 5 ms, so a reader that is not woken shows up as a
    // failed check of the state.
    for (int i = 0; i < 100 && state.load() == 1; ++i)
        msleep(5);
    EXPECT_EQ(state.load(), 2);
    EXPECT_EQ(buf, data);
    kthread_stop(t);
}

TEST(NandPowerCut, OnlyThePageOrBlockInProgressChanges)
{
    // Both kinds of interrupted operation run on a new chip. ECC is off so that the array holds
    // the written data with no code bytes added.
    for (bool erase : {false, true}) {
        auto r = make(chip_config{.ecc = ecc_kind::none});
        // Fill blocks 1-3 through the chip.
        auto before = pattern(3 * BLOCK, 4);
        size_t retlen;
        ASSERT_EQ(mtd_write(r->mtd(), BLOCK, before.size(), &retlen, before.data()), 0);
        // A snapshot of all 64 blocks of 64 pages, OOB included, taken after the fill and before
        // the cut is armed; the comparison below relies on that order.
        std::vector<u8> image(r->model.array, r->model.array + size_t(64) * 64 * r->page_bytes());
        r->model.cut_countdown = 0;  // the next program or erase
        int ret;
        if (erase) {
            // The erase hits block 2, between filled blocks 1 and 3, so damage to either neighbour
            // would show.
            erase_info e{2 * BLOCK, BLOCK, MTD_FAIL_ADDR_UNKNOWN};
            ret = mtd_erase(r->mtd(), &e);
        } else {
            auto page = pattern(2048, 5);
            // The program goes to page 7 of block 4, which the fill did not reach; its number on
            // the chip is 4 * 64 + 7 = 263.
            ret = mtd_write(r->mtd(), 4 * BLOCK + 2048 * 7, 2048, &retlen, page.data());
        }
        EXPECT_NE(ret, 0) << "a chip without power reports no success";
        // Power must be back before the model is used again; the recovery steps at the end need a
        // working chip.
        host_nand_power_on(&r->model);
        const u32 pb = r->page_bytes();
        for (u32 p = 0; p < 64 * 64; ++p) {
            bool inside = erase ? p / 64 == 2 : p == 4 * 64 + 7;
            int same = memcmp(r->page(p), image.data() + size_t(p) * pb, pb);
            if (!inside) {
                ASSERT_EQ(same, 0) << (erase ? "erase" : "program") << " changed page " << p;
            }
        }
        // The interrupted block or page is left half done.
        if (erase) {
            // A cut erase has cleared the first page of the block, while the last one, page 191,
            // still holds its old contents.
            EXPECT_EQ(r->page(2 * 64)[5], 0xff);
            EXPECT_EQ(0, memcmp(r->page(2 * 64 + 63), image.data() + size_t(2 * 64 + 63) * pb, pb));
        } else {
            auto page = pattern(2048, 5);
            // With 2048 + 64 = 2112 bytes to a page, the first 1056 carry the new data and byte
            // 1057 is still erased.
            EXPECT_EQ(0, memcmp(r->page(4 * 64 + 7), page.data(), pb / 2));
            EXPECT_EQ(r->page(4 * 64 + 7)[pb / 2 + 1], 0xff);
        }
        // The chip works again after power returns.
        auto again = pattern(2048, 6);
        // Block 4 serves both cases. After the cut program the erase also clears the half-written
        // page 7.
        erase_info e{4 * BLOCK, BLOCK, MTD_FAIL_ADDR_UNKNOWN};
        ASSERT_EQ(mtd_erase(r->mtd(), &e), 0);
        ASSERT_EQ(mtd_write(r->mtd(), 4 * BLOCK, 2048, &retlen, again.data()), 0);
        EXPECT_EQ(0, memcmp(r->page(4 * 64), again.data(), 2048));
    }
}

TEST(NandModel, ProgramOnlyClearsBitsAndCountsPartialPrograms)
{
    auto r = make(chip_config{.ecc = ecc_kind::none});
    mtd_oob_ops ops{};
    u8 oob[4] = {0x0f, 0xf0, 0x3c, 0xff};
    ops.mode = MTD_OPS_PLACE_OOB;
    ops.ooblen = 4;
    ops.oobbuf = oob;
    ASSERT_EQ(mtd_write_oob(r->mtd(), 10 * 2048, &ops), 0);
    // Each bit ends as the AND of the two programs: 0xf0 & 0x0f = 0x00 and 0x3c & 0xf0 = 0x30.
    // Writing 0xff leaves a byte as it was, and no program can bring a one back.
    u8 second[4] = {0xff, 0x0f, 0xf0, 0x00};
    ops.oobbuf = second;
    ASSERT_EQ(mtd_write_oob(r->mtd(), 10 * 2048, &ops), 0);
    // The pointer looks into the model's live array, so the same pointer shows the erased value at
    // the end.
    const u8* o = r->page(10) + 2048;
    EXPECT_EQ(o[0], 0x0f);
    EXPECT_EQ(o[1], 0x00);
    EXPECT_EQ(o[2], 0x30);
    EXPECT_EQ(o[3], 0x00);
    EXPECT_EQ(r->model.programs[10], 2u);
    erase_info e{0, BLOCK, MTD_FAIL_ADDR_UNKNOWN};
    ASSERT_EQ(mtd_erase(r->mtd(), &e), 0);
    // The count of partial programs belongs to one erase cycle and starts again from zero.
    EXPECT_EQ(r->model.programs[10], 0u);
    EXPECT_EQ(o[0], 0xff);
}

TEST(NandModel, BusyTimesPassInVirtualTime)
{
    auto r = make(chip_config{.ecc = ecc_kind::none});
    auto data = pattern(2048, 7);
    size_t retlen;
    u64 t0 = sched_clock();
    ASSERT_EQ(mtd_write(r->mtd(), 0, 2048, &retlen, data.data()), 0);
    u64 t1 = sched_clock();
    // A lower bound, not an exact time, because commands and data transfer may add to the
    // programming time.
    EXPECT_GE(t1 - t0, r->model.g.t_prog_ns);
    erase_info e{BLOCK, BLOCK, MTD_FAIL_ADDR_UNKNOWN};
    ASSERT_EQ(mtd_erase(r->mtd(), &e), 0);
    // Measured from t1, taken between the two operations, so the time of the write cannot hide an
    // erase that is too short.
    EXPECT_GE(sched_clock() - t1, r->model.g.t_erase_ns);
    EXPECT_EQ(r->model.busy_violations, 0u);
}

}  // namespace
