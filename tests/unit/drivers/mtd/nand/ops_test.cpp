// NAND operations as instruction lists handed to exec_op, and the legacy
// command sequencers as control cycles on cmd_ctrl: row and column cycles,
// small-page pointers, 16-bit columns, NV-DDR doubling, status checks, the
// ready waits, continuous reads and the operation parser.
#include <cstring>

#include "nand_support.h"

namespace {

using namespace orvek;
using namespace nandtest;

// Only the row cycles and the bus width are set; the other fields keep the defaults of
// host_nand_geometry, which the tests below use as 2048+64 byte pages with 64 pages to a block.
host_nand_geometry large_page(u32 rows = 2, bool bus16 = false)
{
    host_nand_geometry g;
    g.row_cycles = rows;
    g.bus16 = bus16;
    return g;
}

// Pages of 512+16 bytes, for which reads pick the page's half or its OOB area by the opcode
// instead of a second column cycle.
host_nand_geometry small_page(bool bus16 = false)
{
    host_nand_geometry g;
    g.pagesize = 512;
    g.oobsize = 16;
    g.pages_per_block = 32;
    g.blocks = 128;
    g.bus16 = bus16;
    return g;
}

// Starts a rig, selects target 0 and then clears the logs, so that a test sees just the operations
// it issues itself. ECC is off unless asked for, which keeps the transfers raw.
std::unique_ptr<rig> started(const host_nand_geometry& g, bus_kind bus = bus_kind::exec,
                             ecc_kind ecc = ecc_kind::none, bool cont = false)
{
    chip_config c;
    c.g = g;
    c.bus = bus;
    c.ecc = ecc;
    c.cont_read = cont;
    auto r = std::make_unique<rig>(c);
    r->start();
    // The operation helpers need a selected target and fail with -EINVAL without one. The tests
    // that go through mtd_read give this selection up first.
    nand_select_target(&r->chip, 0);
    r->clear_logs();
    return r;
}

// Renders the logged operations for comparison. In the text, +n after an instruction is a delay in
// nanoseconds, WAIT n a timeout in milliseconds, and /8 a transfer forced to eight bits.
std::vector<std::string> described(const rig& r)
{
    std::vector<std::string> out;
    for (const auto& op : r.ops_log)
        out.push_back(describe(op));
    return out;
}

// Page 0x345 gives the row bytes 45 03 in each row, with a further 00 for the third cycle. Column
// 0x123 is sent as 23 01 on a large page. A small page has a single column byte: 0x110 becomes
// opcode 01 with column 0x10, and 0x204 becomes opcode 50 with column 04. On a 16-bit bus columns
// count words, so 0x110 becomes 0x88 and needs no opcode 01, and 0x124 becomes 0x92.
TEST(NandOps, PageReadInstructionLists)
{
    struct {
        const char* what;
        host_nand_geometry g;
        unsigned offset;
        std::string op;
    } cases[] = {
        {"large page", large_page(), 0x123, "CMD 00; ADDR 23 01 45 03; CMD 30 +200; WAIT 1 +40; IN 16"},
        {"three row cycles", large_page(3), 0x123, "CMD 00; ADDR 23 01 45 03 00; CMD 30 +200; WAIT 1 +40; IN 16"},
        {"small page, second half", small_page(), 0x110, "CMD 01; ADDR 10 45 03 +200; WAIT 1 +40; IN 16"},
        {"small page, 16-bit bus", small_page(true), 0x110, "CMD 00; ADDR 88 45 03 +200; WAIT 1 +40; IN 16"},
        {"small page, OOB", small_page(), 0x204, "CMD 50; ADDR 04 45 03 +200; WAIT 1 +40; IN 12"},
        {"large page, 16-bit bus", large_page(2, true), 0x124, "CMD 00; ADDR 92 00 45 03; CMD 30 +200; WAIT 1 +40; IN 16"},
    };
    for (const auto& c : cases) {
        auto r = started(c.g);
        u8 buf[16];
        // From offset 0x204 just 12 of the 16 OOB bytes are left, so a 16-byte read would run past
        // the page.
        unsigned len = c.offset == 0x204 ? 12 : 16;
        ASSERT_EQ(nand_read_page_op(&r->chip, 0x345, c.offset, buf, len), 0) << c.what;
        // Comparing with a one-element list also proves that the whole read was handed over as one
        // operation.
        EXPECT_EQ(described(*r), std::vector<std::string>{c.op}) << c.what;
        // The bytes are those of the page at that offset.
        u32 col = c.offset;
        EXPECT_EQ(0, std::memcmp(buf, r->page(0x345) + col, len)) << c.what;
        EXPECT_EQ(r->model.busy_violations, 0u) << c.what;
    }
}

TEST(NandOps, ArgumentErrorsSendNothing)
{
    auto r16 = started(large_page(2, true));
    u8 buf[64];
    // An odd byte offset has no word address on a 16-bit bus.
    EXPECT_EQ(nand_read_page_op(&r16->chip, 1, 0x123, buf, 16), -EINVAL);
    // 2048 + 60 + 8 = 2116 runs past the 2112 bytes of page and OOB; the OOB read below fails
    // likewise, with 60 + 8 over 64.
    EXPECT_EQ(nand_read_page_op(&r16->chip, 1, 2048 + 60, buf, 8), -EINVAL);
    EXPECT_EQ(nand_read_page_op(&r16->chip, 1, 0, nullptr, 8), -EINVAL);
    EXPECT_EQ(nand_read_oob_op(&r16->chip, 1, 60, buf, 8), -EINVAL);
    // Empty transfers and null buffers with a length are refused too, for programming, ID reads
    // and plain data alike.
    EXPECT_EQ(nand_prog_page_op(&r16->chip, 1, 0, buf, 0), -EINVAL);
    EXPECT_EQ(nand_readid_op(&r16->chip, 0, nullptr, 4), -EINVAL);
    EXPECT_EQ(nand_read_data_op(&r16->chip, buf, 0, false, false), -EINVAL);
    EXPECT_EQ(nand_write_data_op(&r16->chip, nullptr, 4, false), -EINVAL);
    // One check covers all the calls above: none may have reached the controller before its
    // arguments were refused.
    EXPECT_TRUE(r16->ops_log.empty());
    auto sp = started(small_page());
    // Small pages have no column-change commands, so the answer is "not supported" and not
    // "invalid argument".
    EXPECT_EQ(nand_change_read_column_op(&sp->chip, 4, buf, 4, false), -ENOTSUPP);
    EXPECT_EQ(nand_change_write_column_op(&sp->chip, 4, buf, 4, false), -ENOTSUPP);
    EXPECT_TRUE(sp->ops_log.empty());
    // A target past the chip's is refused before the controller.
    nand_deselect_target(&sp->chip);
    EXPECT_EQ(nand_status_op(&sp->chip, buf), -EINVAL);
    EXPECT_TRUE(sp->ops_log.empty());
}

// Covers whole operations first and then a program split into begin, column change and end. A
// successful program or erase is followed by a status read, and a failure the chip reports there
// comes back as -EIO.
TEST(NandOps, ProgramEraseAndStatus)
{
    auto sp = started(small_page());
    u8 data[12];
    std::memset(data, 0x5a, sizeof data);
    ASSERT_EQ(nand_prog_page_op(&sp->chip, 0x345, 0x204, data, sizeof data), 0);
    // A small-page program first sends the pointer command, here 50 for the OOB area, and then 80.
    // Column 04 is 0x204 less the 512 data bytes. The 66 ms wait is the 65535 us default maximum
    // rounded up.
    EXPECT_EQ(described(*sp), (std::vector<std::string>{
                                  "CMD 50; CMD 80; ADDR 04 45 03 +400; OUT 12; CMD 10 +200; WAIT 66",
                                  "CMD 70 +400; IN 1/8"}));
    EXPECT_EQ(0, std::memcmp(sp->page(0x345) + 512 + 4, data, sizeof data));
    // The byte just before the written range must still be erased, which shows that the pointer
    // and column landed exactly.
    EXPECT_EQ(sp->page(0x345)[512 + 3], 0xff);

    auto lp = started(large_page());
    u8 page[2112];
    std::memset(page, 0x0f, sizeof page);
    // The model's value 1 makes programs in block 3 fail, and 2 further down makes erases fail.
    // Page 3 * 64 + 1 lies in that block.
    lp->model.block_fail[3] = 1;
    EXPECT_EQ(nand_prog_page_op(&lp->chip, 3 * 64 + 1, 0, page, 2112), -EIO);
    lp->clear_logs();
    ASSERT_EQ(nand_erase_op(&lp->chip, 5), 0);
    // Erase sends row cycles and no column: block 5 starts at page 5 * 64 = 320 = 0x140, sent as
    // 40 01.
    EXPECT_EQ(described(*lp), (std::vector<std::string>{"CMD 60; ADDR 40 01; CMD d0 +200; WAIT 66", "CMD 70 +400; IN 1/8"}));
    lp->model.block_fail[5] = 2;
    EXPECT_EQ(nand_erase_op(&lp->chip, 5), -EIO);
    // Begin and end apart, with a column change between.
    lp->clear_logs();
    // Begin sends no opcode 10 and reads no status. Data may therefore still be added at another
    // column, and the outcome is known only from the end call.
    ASSERT_EQ(nand_prog_page_begin_op(&lp->chip, 7, 0, page, 16), 0);
    ASSERT_EQ(nand_change_write_column_op(&lp->chip, 2048, page, 4, false), 0);
    ASSERT_EQ(nand_prog_page_end_op(&lp->chip), 0);
    EXPECT_EQ(described(*lp), (std::vector<std::string>{"CMD 80; ADDR 00 00 07 00 +400; OUT 16",
                                                        "CMD 85; ADDR 00 08 +500; OUT 4",
                                                        "CMD 10 +200; WAIT 66", "CMD 70 +400; IN 1/8"}));
    // Columns 0 to 15 and 2048 to 2051 were loaded. The first byte after each range must stay
    // 0xff, so the two loads did not run on into the bytes between them.
    EXPECT_EQ(lp->page(7)[2048], 0x0f);
    EXPECT_EQ(lp->page(7)[2052], 0xff);
    EXPECT_EQ(lp->page(7)[15], 0x0f);
    EXPECT_EQ(lp->page(7)[16], 0xff);
    EXPECT_EQ(lp->model.busy_violations, 0u);
}

// An NV-DDR configuration of mode 0's timings.
nand_interface_config nvddr_config()
{
    // Fields not set below stay zero, including the timing mode, which the reset test fills in
    // itself.
    nand_interface_config c{};
    c.type = NAND_NVDDR_IFACE;
    // The long timings are taken from the reset configuration, so the timeouts stay comparable
    // with the SDR tests.
    const nand_sdr_timings& s = nand_get_reset_interface_config()->timings.sdr;
    nand_nvddr_timings& t = c.timings.nvddr;
    t.tBERS_max = s.tBERS_max;
    t.tCCS_min = s.tCCS_min;
    t.tPROG_max = s.tPROG_max;
    t.tR_max = s.tR_max;
    t.tADL_min = s.tADL_min;
    t.tFEAT_max = s.tFEAT_max;
    // tRR and tWB differ on purpose from the 40 and 200 ns seen in the SDR lists. The +20 and +100
    // in the expected text thus show that the NV-DDR record was used.
    t.tRR_min = 20000;
    t.tRST_max = 500000000;
    t.tWB_max = 100000;
    return c;
}

// On an NV-DDR interface ID, status and feature bytes arrive twice, so the helpers read double the
// length and keep every second byte.
TEST(NandOps, DoubleDataRateReadsEveryByteTwice)
{
    auto r = started(large_page());
    const nand_interface_config ddr = nvddr_config();
    // Only the chip's view of the interface is switched, with no set-up sequence. The model goes
    // on sending each byte once, which makes the halving visible in the result.
    r->chip.current_interface_config = &ddr;
    u8 id[4] = {};
    ASSERT_EQ(nand_readid_op(&r->chip, 0, id, 4), 0);
    EXPECT_EQ(described(*r), std::vector<std::string>{"CMD 90; ADDR 00 +400; IN 8/8"});
    // The model sends each byte once, so the even bytes of its ID arrive.
    EXPECT_EQ(id[0], r->model.g.id[0]);
    EXPECT_EQ(id[1], r->model.g.id[2]);
    EXPECT_EQ(id[2], r->model.g.id[4]);
    EXPECT_EQ(id[3], r->model.g.id[6]);
    r->clear_logs();
    u8 status = 0;
    ASSERT_EQ(nand_status_op(&r->chip, &status), 0);
    // Even a single status byte is doubled, to a read of two.
    EXPECT_EQ(described(*r), std::vector<std::string>{"CMD 70 +400; IN 2/8"});
    EXPECT_EQ(status & NAND_STATUS_READY, NAND_STATUS_READY);
    r->clear_logs();
    u8 param[4];
    ASSERT_EQ(nand_get_features(&r->chip, ONFI_FEATURE_ADDR_TIMING_MODE, param), 0);
    EXPECT_EQ(described(*r), std::vector<std::string>{"CMD ee; ADDR 01 +100; WAIT 1 +20; IN 8/8"});
    r->clear_logs();
    u8 b[3];
    ASSERT_EQ(nand_read_data_op(&r->chip, b, 3, true, false), 0);
    ASSERT_EQ(nand_read_data_op(&r->chip, b, 3, false, false), 0);
    // Doubling hangs on the force-8-bit argument: the first call passes true and reads 6 bytes for
    // 3, the second passes false and reads 3 as plain page data.
    EXPECT_EQ(described(*r), (std::vector<std::string>{"IN 6/8", "IN 3"}));
    // The parameter page has no doubling.
    r->clear_logs();
    u8 pp[16];
    ASSERT_EQ(nand_read_param_page_op(&r->chip, 0, pp, 16), 0);
    EXPECT_EQ(described(*r), std::vector<std::string>{"CMD ec; ADDR 00 +100; WAIT 1 +20; IN 16/8"});
}

// A feature address has to be in the chip's list before any command is sent. Clearing the chip's
// general support flag then blocks even a listed address.
TEST(NandOps, FeaturesNeedTheChipsList)
{
    auto r = started(large_page());
    u8 p[4] = {3, 0, 0, 0};
    EXPECT_EQ(nand_set_features(&r->chip, 0x02, p), -ENOTSUPP);
    EXPECT_EQ(nand_get_features(&r->chip, 0x02, p), -ENOTSUPP);
    EXPECT_TRUE(r->ops_log.empty());
    ASSERT_EQ(nand_set_features(&r->chip, ONFI_FEATURE_ADDR_TIMING_MODE, p), 0);
    EXPECT_EQ(described(*r), std::vector<std::string>{"CMD ef; ADDR 01 +400; OUT 4/8 +200; WAIT 1"});
    u8 back[4] = {};
    ASSERT_EQ(nand_get_features(&r->chip, ONFI_FEATURE_ADDR_TIMING_MODE, back), 0);
    // Reading back 3 shows that the value reached the model and not just the log.
    EXPECT_EQ(back[0], 3);
    r->chip.parameters.supports_set_get_features = false;
    EXPECT_EQ(nand_get_features(&r->chip, ONFI_FEATURE_ADDR_TIMING_MODE, back), -ENOTSUPP);
}

TEST(NandOps, SoftWaitTimesOutAndLeavesStatusMode)
{
    auto r = started(large_page());
    // The model stays busy for good, so the poll can end only by its 20 ms timeout.
    r->model.busy_until_ns = ~0ull;
    EXPECT_EQ(nand_soft_waitrdy(&r->chip, 20), -ETIMEDOUT);
    // How often the status is polled depends on timing, so just the first and last operations are
    // pinned, with at least one more between them.
    ASSERT_GE(r->ops_log.size(), 3u);
    EXPECT_EQ(describe(r->ops_log.front()), "CMD 70 +400");
    // Opcode 00 leaves status mode even after a timeout; otherwise later data reads would go on
    // returning the status byte.
    EXPECT_EQ(describe(r->ops_log.back()), "CMD 00");
    r->model.busy_until_ns = 0;
    r->clear_logs();
    EXPECT_EQ(nand_soft_waitrdy(&r->chip, 20), 0);
    EXPECT_EQ(described(*r), (std::vector<std::string>{"CMD 70 +400", "IN 1/8", "CMD 00"}));
    // Legacy controllers have no soft wait.
    auto l = started(large_page(), bus_kind::legacy);
    EXPECT_EQ(nand_soft_waitrdy(&l->chip, 20), -ENOTSUPP);
}

// Reads 101 pages as sequences that cannot cross a block. With 64 pages to a block these are pages
// 100 to 127, 128 to 191 and 192 to 200. The first page of a sequence carries the full address,
// the middle ones go on with opcode 31, and the last one ends the sequence with 3f.
TEST(NandOps, ContinuousReadOfPagesHundredToTwoHundred)
{
    auto r = started(large_page(), bus_kind::exec, ecc_kind::none, true);
    // Each page is filled with its own number, which fits a byte up to 200, so a page delivered in
    // the wrong place shows at once.
    for (u32 p = 100; p <= 200; ++p)
        std::memset(r->page(p), int(p), 2048);
    nand_deselect_target(&r->chip);
    r->clear_logs();
    std::vector<u8> buf(101 * 2048);
    size_t retlen = 0;
    ASSERT_EQ(mtd_read(r->mtd(), 100 * 2048, buf.size(), &retlen, buf.data()), 0);
    EXPECT_EQ(retlen, buf.size());
    for (u32 p = 100; p <= 200; ++p)
        ASSERT_EQ(buf[(p - 100) * 2048 + 77], u8(p)) << p;
    // One operation a page: 28 + 64 + 9 = 101 for the three sequences. The loop below indexes the
    // log by page and relies on this count.
    ASSERT_EQ(r->ops_log.size(), 101u);
    const std::string start = "CMD 00; ADDR 00 00 ";
    for (u32 p = 100; p <= 200; ++p) {
        std::string op = describe(r->ops_log[p - 100]);
        bool starts = p == 100 || p == 128 || p == 192;
        bool pauses = p == 127 || p == 191 || p == 200;
        if (starts) {
            char row[8];
            // The high row byte is always 00 because the pages stay below 256.
            snprintf(row, sizeof row, "%02x 00", p);
            EXPECT_EQ(op, start + row + "; CMD 30 +200; WAIT 1; CMD 31 +200; WAIT 1 +40; IN 2048") << p;
        } else {
            EXPECT_EQ(op, std::string(pauses ? "CMD 3f" : "CMD 31") + " +200; WAIT 1 +40; IN 2048") << p;
        }
    }
    // The state must be cleared when the read ends, or a later ordinary read would be taken for
    // part of the sequence.
    EXPECT_FALSE(r->chip.cont_read.ongoing);
    EXPECT_EQ(r->model.busy_violations, 0u);
    // A controller that refuses the sequences says so at the check.
    EXPECT_EQ(rawnand_check_cont_read_support(&r->chip), 0);
    // The refusal is switched on after the start, so the same chip answers both ways.
    r->cfg.reject_cont_read = true;
    EXPECT_EQ(rawnand_check_cont_read_support(&r->chip), -EOPNOTSUPP);
}

TEST(NandOps, AFailedContinuousReadLeavesNothingArmed)
{
    auto r = started(large_page(), bus_kind::exec, ecc_kind::none, true);
    // Page 107 lies inside the range of the failed read, 100 to 109, but after the page that
    // fails. Leftover sequence state would therefore catch the read of its OOB below.
    std::memset(r->page(107) + 2048, 0x5a, 64);
    nand_deselect_target(&r->chip);
    std::vector<u8> buf(10 * 2048);
    size_t retlen = 0;
    // The count starts from the operations already seen, so +0 would fail the first page and +3
    // fails page 103.
    r->fail_op_at = r->ops_seen + 3;  // the fourth page
    EXPECT_EQ(mtd_read(r->mtd(), 100 * 2048, buf.size(), &retlen, buf.data()), -EIO);
    // The pages before the failure, 100 to 102, still count as read.
    EXPECT_EQ(retlen, 3u * 2048);
    EXPECT_FALSE(r->chip.cont_read.ongoing);
    r->clear_logs();
    u8 oob[64];
    mtd_oob_ops ops{};
    ops.mode = MTD_OPS_PLACE_OOB;
    ops.ooblen = 64;
    ops.oobbuf = oob;
    ASSERT_EQ(mtd_read_oob(r->mtd(), 107 * 2048, &ops), 0);
    // An ordinary read with its own address: column 2048 is 00 08 and page 107 is 6b 00. No opcode
    // 31 or 3f may appear.
    EXPECT_EQ(described(*r), std::vector<std::string>{"CMD 00; ADDR 00 08 6b 00; CMD 30 +200; WAIT 1 +40; IN 64"});
    EXPECT_EQ(oob[10], 0x5a);
}

// The pause page is the end of the block or the last page, whichever comes first: 127 for 100 to
// 200, but 20 for 10 to 20. A start on a block's last page leaves no sequence there, so 63 moves
// on to 64. If that leaves a single page, as with 63 to 64, the continuous read is called off.
TEST(NandOps, ContinuousReadPauses)
{
    nand_chip chip{};
    // The two sizes are all the calculation needs here: their quotient is 64 pages to a block.
    nand_to_mtd(&chip)->writesize = 2048;
    nand_to_mtd(&chip)->erasesize = 64 * 2048;
    struct {
        u32 first, last, pause, new_first;
        bool ongoing;
    } cases[] = {
        {100, 200, 127, 100, true}, {10, 20, 20, 10, true}, {63, 200, 127, 64, true}, {63, 64, 64, 64, false},
    };
    for (const auto& c : cases) {
        chip.cont_read = {true, c.first, 0, c.last};
        rawnand_cap_cont_reads(&chip);
        EXPECT_EQ(chip.cont_read.pause_page, c.pause) << c.first;
        EXPECT_EQ(chip.cont_read.first_page, c.new_first) << c.first;
        EXPECT_EQ(chip.cont_read.ongoing, c.ongoing) << c.first;
    }
}

// ---- Operation parser -------------------------------------------------------------

std::vector<std::string> subops;

// Writes one sub-operation as text into the shared list, with data and address parts as
// start+count, so ADDR3+2 is two cycles from the fourth on. It returns 0 so that the parser goes
// on with the rest; callers clear the list before each run.
int record_subop(nand_chip*, const nand_subop* subop)
{
    std::string s;
    for (u32 i = 0; i < subop->ninstrs; ++i) {
        const nand_op_instr& in = subop->instrs[i];
        if (!s.empty())
            s += " ";
        if (in.type == NAND_OP_CMD_INSTR)
            s += "CMD";
        else if (in.type == NAND_OP_ADDR_INSTR)
            s += "ADDR" + std::to_string(nand_subop_get_addr_start_off(subop, i)) + "+" +
                 std::to_string(nand_subop_get_num_addr_cyc(subop, i));
        else
            s += "DATA" + std::to_string(nand_subop_get_data_start_off(subop, i)) + "+" +
                 std::to_string(nand_subop_get_data_len(subop, i));
    }
    subops.push_back(s);
    return 0;
}

// A limit of 0 means no limit: the address element of p5 below is made that way and takes all five
// cycles at once.
nand_op_parser_pattern_elem elem(nand_op_instr_type t, bool optional, u32 limit = 0)
{
    nand_op_parser_pattern_elem e{};
    e.type = t;
    e.optional = optional;
    if (t == NAND_OP_ADDR_INSTR)
        e.ctx.addr.maxcycles = limit;
    else
        e.ctx.data.maxlen = limit;
    return e;
}

// The parser hands the operation out piece by piece, each time to the pattern that gets furthest.
// In the first row seven address cycles become 3 with the command, then 2 and 2. In the last row
// p5 skips its missing optional command and takes five cycles and 10 of 16 bytes. The other 6 go
// to the pattern that is p3 without its address element.
TEST(NandParser, SplitsAndBestMatches)
{
    u8 addrs[8] = {};
    u8 data[16] = {};
    const nand_op_instr cmd_addr7[] = {nand_op_instr{NAND_OP_CMD_INSTR, {}, 0},
                                       nand_op_instr{NAND_OP_ADDR_INSTR, {.addr = {7, addrs}}, 0}};
    nand_op_instr addr5_in[2] = {};
    addr5_in[0].type = NAND_OP_ADDR_INSTR;
    addr5_in[0].ctx.addr = {5, addrs};
    addr5_in[1].type = NAND_OP_DATA_IN_INSTR;
    addr5_in[1].ctx.data.len = 16;
    addr5_in[1].ctx.data.buf.in = data;

    const nand_op_parser_pattern_elem p1[] = {elem(NAND_OP_CMD_INSTR, false), elem(NAND_OP_ADDR_INSTR, false, 3)};
    const nand_op_parser_pattern_elem p2[] = {elem(NAND_OP_ADDR_INSTR, false, 2)};
    // With at most two address cycles, p3 cannot reach its data element from a five-cycle address.
    // It therefore never matches, and the operation is refused before anything runs.
    const nand_op_parser_pattern_elem p3[] = {elem(NAND_OP_ADDR_INSTR, false, 2), elem(NAND_OP_DATA_IN_INSTR, false)};
    const nand_op_parser_pattern_elem p4[] = {elem(NAND_OP_ADDR_INSTR, false, 3)};
    const nand_op_parser_pattern_elem p5[] = {elem(NAND_OP_CMD_INSTR, true), elem(NAND_OP_ADDR_INSTR, false),
                                              elem(NAND_OP_DATA_IN_INSTR, false, 10)};
    struct {
        const char* what;
        std::vector<nand_op_parser_pattern> patterns;
        const nand_op_instr* instrs;
        u32 n;
        int ret;
        std::vector<std::string> subs;
    } cases[] = {
        {"addresses split over patterns", {{p1, 2, record_subop}, {p2, 1, record_subop}}, cmd_addr7, 2, 0,
         {"CMD ADDR0+3", "ADDR3+2", "ADDR5+2"}},
        {"a split stops before a mandatory element", {{p3, 2, record_subop}}, addr5_in, 2, -ENOTSUPP, {}},
        {"the larger end offset wins a tie", {{p2, 1, record_subop}, {p4, 1, record_subop}}, addr5_in, 1, 0,
         {"ADDR0+3", "ADDR3+2"}},
        {"optional elements and a data split", {{p5, 3, record_subop}, {p3 + 1, 1, record_subop}}, addr5_in, 2, 0,
         {"ADDR0+5 DATA0+10", "DATA10+6"}},
    };
    nand_chip chip{};
    for (auto& c : cases) {
        subops.clear();
        // The parser only points at the row's pattern list, which stays alive through both runs.
        nand_op_parser parser{c.patterns.data(), u32(c.patterns.size())};
        nand_operation op{0, c.instrs, c.n};
        EXPECT_EQ(nand_op_parser_exec_op(&chip, &parser, &op, false), c.ret) << c.what;
        EXPECT_EQ(subops, c.subs) << c.what;
        subops.clear();
        // A check-only run must give the same verdict as the real one without calling the
        // pattern's function.
        EXPECT_EQ(nand_op_parser_exec_op(&chip, &parser, &op, true), c.ret) << c.what;
        EXPECT_TRUE(subops.empty());
    }
    // An operation without instructions succeeds even with no patterns, since nothing is left to
    // match.
    nand_operation empty{0, nullptr, 0};
    nand_op_parser none{nullptr, 0};
    EXPECT_EQ(nand_op_parser_exec_op(&chip, &none, &empty, false), 0);
    // Accessors refuse the wrong instruction type.
    nand_subop sub{0, addr5_in, 2, 1, 0};
    EXPECT_EQ(nand_subop_get_data_len(&sub, 0), 0u);
    // The sub-operation starts one cycle into the five-cycle address, so four remain. Index 2
    // below is past its two instructions and gives 0.
    EXPECT_EQ(nand_subop_get_num_addr_cyc(&sub, 0), 4u);
    EXPECT_EQ(nand_subop_get_addr_start_off(&sub, 2), 0u);
}

// ---- Legacy command sequencers ------------------------------------------------------

constexpr cycle_rec END{NAND_CMD_NONE, 0x81};

// Each record is a value and its control bits: 0x83 or 0x03 with commands, 0x85 or 0x05 with
// addresses, the 0x80 bit marking a change of kind. Values are logged as passed, not cut to a
// byte, so page 0x345 shows as 0x345 and then 0x3. An OOB read at 4 becomes column 0x804, past the
// 2048 data bytes. On a 16-bit bus the column 0x10 is halved to 0x08, but the ID address 0x20 is
// not.
TEST(NandLegacy, CommandCycles)
{
    struct {
        const char* what;
        host_nand_geometry g;
        bool lp;
        unsigned command;
        int column, page;
        std::vector<cycle_rec> cycles;
    } cases[] = {
        {"small-page program pointer", small_page(), false, NAND_CMD_SEQIN, 0x110, 0x345,
         {{NAND_CMD_READ1, 0x83}, {NAND_CMD_SEQIN, 0x03}, {0x10, 0x85}, {0x345, 0x05}, {0x3, 0x05}, END}},
        {"large-page OOB read", large_page(), true, NAND_CMD_READOOB, 4, 0x345,
         {{NAND_CMD_READ0, 0x83}, {0x804, 0x85}, {0x8, 0x05}, {0x345, 0x05}, {0x3, 0x05}, END,
          {NAND_CMD_READSTART, 0x83}, END}},
        {"ID on a 16-bit bus", large_page(2, true), true, NAND_CMD_READID, 0x20, -1, {{0x90, 0x83}, {0x20, 0x85}, END}},
        {"column change on a 16-bit bus", large_page(2, true), true, NAND_CMD_RNDOUT, 0x10, -1,
         {{0x05, 0x83}, {0x08, 0x85}, {0x00, 0x05}, END, {0xe0, 0x83}, END}},
        {"three row cycles, erase", large_page(3), true, NAND_CMD_ERASE1, -1, 0x12345,
         {{0x60, 0x83}, {0x12345, 0x85}, {0x123, 0x05}, {0x1, 0x05}, END}},
        {"small-page status", small_page(), false, NAND_CMD_STATUS, -1, -1, {{0x70, 0x83}, END}},
    };
    for (const auto& c : cases) {
        auto r = started(c.g, bus_kind::legacy);
        // Small and large pages have separate sequencers; the row names the one to call, as
        // nothing here picks it from the page size.
        if (c.lp)
            nand_command_lp(&r->chip, c.command, c.column, c.page);
        else
            nand_command(&r->chip, c.command, c.column, c.page);
        EXPECT_EQ(r->cycles, c.cycles) << c.what;
    }
}

TEST(NandLegacy, ReadWaitsForReadyAndResetWithoutReadyLinePollsStatus)
{
    auto r = started(large_page(), bus_kind::legacy);
    // Time is taken before the command, because the command itself has to wait out the model's
    // read time before it returns.
    u64 t0 = sched_clock();
    nand_command_lp(&r->chip, NAND_CMD_READ0, 0, 5);
    EXPECT_TRUE(host_nand_ready(&r->model));
    EXPECT_GE(sched_clock() - t0, r->model.g.t_read_ns);
    u8 b[8];
    // The data is fetched at once, without a wait of its own; a sequencer that returned early
    // would show up as a busy violation.
    r->chip.legacy.read_buf(&r->chip, b, 8);
    EXPECT_EQ(r->model.busy_violations, 0u);

    // Without a ready line the reset has to ask the chip, which is why a status command, 0x70,
    // follows the reset in the cycles below.
    r->chip.legacy.dev_ready = nullptr;
    r->model.g.t_reset_ns = 100000;  // longer than chip_delay
    r->clear_logs();
    nand_command_lp(&r->chip, NAND_CMD_RESET, -1, -1);
    EXPECT_EQ(r->cycles, (std::vector<cycle_rec>{{0xff, 0x83}, END, {0x70, 0x83}, END}));
    EXPECT_TRUE(host_nand_ready(&r->model));
}

TEST(NandLegacy, DefaultsFollowTheBusWidth)
{
    nand_chip chip{};
    // The 8-bit default is set beforehand to show that it does not count as a driver's own hook:
    // on a 16-bit bus it is replaced by the 16-bit one.
    chip.legacy.read_byte = nand_read_byte;
    chip.options = NAND_OPT_BUS16;
    nand_legacy_set_defaults(&chip);
    EXPECT_EQ(chip.legacy.read_byte, nand_read_byte16);
    EXPECT_EQ(chip.legacy.read_buf, nand_read_buf16);
    EXPECT_EQ(chip.legacy.write_buf, nand_write_buf16);
    EXPECT_EQ(chip.legacy.write_byte, nand_write_byte16);
    EXPECT_EQ(chip.legacy.cmdfunc, nand_command);
    EXPECT_EQ(chip.legacy.waitfunc, nand_wait);
    EXPECT_EQ(chip.legacy.select_chip, nand_select_chip);
    EXPECT_EQ(chip.legacy.chip_delay, 20);
    // The page size is not known when the defaults are set, so they start with the small-page
    // sequencer. The adjustment switches to the large-page one once the size is there.
    nand_to_mtd(&chip)->writesize = 2048;
    nand_legacy_adjust_cmdfunc(&chip);
    EXPECT_EQ(chip.legacy.cmdfunc, nand_command_lp);
    // A driver's own hook stays.
    nand_chip own{};
    auto mine = [](nand_chip*) -> u8 { return 0; };
    own.legacy.read_byte = mine;
    nand_legacy_set_defaults(&own);
    // The plus turns the lambda into a plain function pointer, so that the two can be compared.
    EXPECT_EQ(own.legacy.read_byte, +mine);
    // Without cmd_ctrl, or cmdfunc and select_chip, the hooks are refused.
    nand_chip bare{};
    EXPECT_EQ(nand_legacy_check_hooks(&bare), -EINVAL);
    bare.legacy.cmdfunc = nand_command;
    bare.legacy.select_chip = nand_select_chip;
    EXPECT_EQ(nand_legacy_check_hooks(&bare), 0);
}

// Answers by access width, so the result shows whether the helper read 16 bits or 8.
u32 ab_cd_read(void*, u32, unsigned size) { return size == 2 ? 0xabcd : 0xab; }
void no_write(void*, u32, unsigned, u32) {}

TEST(NandLegacy, SixteenBitByteIsTheHigherAddressByte)
{
    // The registration takes a pointer to this table, so it is static and outlives the mapping.
    static constexpr host_mmio_ops ops = {.read = ab_cd_read, .write = no_write};
    constexpr phys_addr_t at = 0xfe200000;
    ASSERT_EQ(host_mmio_register(at, 0x10, &ops, nullptr), 0);
    nand_chip chip{};
    chip.legacy.IO_ADDR_R = ioremap(at, 0x10);
    // Of one 16-bit read, the buffer routine below stores 0xab first and 0xcd second; the byte
    // routine returns the second of them.
    EXPECT_EQ(nand_read_byte16(&chip), 0xcd);
    EXPECT_EQ(nand_read_byte(&chip), 0xab);
    u8 buf[4];
    nand_read_buf16(&chip, buf, 4);
    EXPECT_EQ(buf[0], 0xab);
    EXPECT_EQ(buf[1], 0xcd);
    // No rig owns this region, so the test has to remove it itself.
    host_mmio_unregister(at);
}

}  // namespace

// ---- Reset and interface set-up ---------------------------------------------------

namespace {

// What the two hooks below record and how they misbehave. It is global because the hooks are plain
// functions with no context of their own; each case resets it before use.
struct iface_calls {
    std::vector<std::pair<int, u32>> setups;  // (chipnr, timing mode)
    int fail_at = -1;
    int ack_offset = 0;  // what the chip answers on GET FEATURES, relative to the request
} calls;

int record_setup_interface(nand_chip*, int chipnr, const nand_interface_config* conf)
{
    // Bit 0x10 marks NV-DDR, so NV-DDR mode 3 is recorded as 0x13 and SDR mode 0 as 0.
    calls.setups.push_back({chipnr, conf->timing_mode | (nand_interface_is_nvddr(conf) ? 0x10 : 0)});
    // The call was just added, so size - 1 is its index: fail_at 0 fails the first set-up, 1 the
    // second, and -1 none.
    return int(calls.setups.size()) - 1 == calls.fail_at ? -EIO : 0;
}

int lying_get_features(nand_chip* chip, int addr, u8* param)
{
    // The chip's own answer, with an offset the test chooses.
    chip->legacy.get_features = nullptr;
    int ret = nand_get_features(chip, addr, param);
    chip->legacy.get_features = lying_get_features;
    param[0] = u8(param[0] + calls.ack_offset);
    return ret;
}

}  // namespace

// A reset sets the controller to mode 0, resets the chip, and then moves to the best configuration
// and asks the chip to confirm it. Without a confirmation the controller goes back to mode 0 and
// the reset still succeeds, while an error from the controller itself is returned as -EIO.
TEST(NandReset, InterfaceSetUpAndItsFallback)
{
    struct {
        const char* what;
        int ack_offset;
        int fail_at;
        bool get_supported;
        int ret;
        bool best_in_force;
        std::vector<std::pair<int, u32>> setups;
    } cases[] = {
        {"acknowledged", 0, -1, true, 0, true, {{0, 0}, {0, 0x13}}},
        {"not acknowledged: back to mode 0", 1, -1, true, 0, false, {{0, 0}, {0, 0x13}, {0, 0}}},
        {"no GET FEATURES: taken as set", 1, -1, false, 0, true, {{0, 0}, {0, 0x13}}},
        {"controller refuses the best", 0, 1, true, -EIO, false, {{0, 0}, {0, 0x13}}},
        {"controller refuses mode 0", 0, 0, true, -EIO, false, {{0, 0}}},
    };
    for (const auto& c : cases) {
        auto r = started(large_page());
        nand_deselect_target(&r->chip);
        r->ctrl_ops.setup_interface = record_setup_interface;
        auto* best = static_cast<nand_interface_config*>(kzalloc(sizeof(nand_interface_config), GFP_KERNEL));
        *best = nvddr_config();
        // The recorded value 0x13 and the 3 in the expected message both come from this mode.
        best->timing_mode = 3;
        r->chip.best_interface_config = best;
        r->chip.legacy.get_features = lying_get_features;
        if (!c.get_supported)
            r->chip.parameters.get_feature_list[0] &= ~(1ul << ONFI_FEATURE_ADDR_TIMING_MODE);
        calls = {};
        calls.ack_offset = c.ack_offset;
        calls.fail_at = c.fail_at;
        r->clear_logs();
        console_capture log;
        EXPECT_EQ(nand_reset(&r->chip, 0), c.ret) << c.what;
        // The message needs a wrong answer that was really asked for: not when GET FEATURES is
        // unavailable, nor when the controller failed before.
        EXPECT_EQ(log.has("nand: NV-DDR timing mode 3 not acknowledged by the NAND chip"),
                  c.ack_offset && c.get_supported && c.fail_at < 0)
            << c.what;
        EXPECT_EQ(calls.setups, c.setups) << c.what;
        EXPECT_EQ(r->chip.current_interface_config == best, c.best_in_force) << c.what;
        if (c.ret == 0) {
            // Expected in the fallback row too: the chip did take the value, and only its answer
            // was falsified.
            EXPECT_EQ(r->model.features[ONFI_FEATURE_ADDR_TIMING_MODE][0], 0x13) << c.what;
            // The reset comes first and runs with mode 0's 250 ms limit, before the faster
            // configuration is in force.
            EXPECT_EQ(describe(r->ops_log.front()), "CMD ff +200; WAIT 250") << c.what;
        }
        // The target is released on the error paths as well.
        EXPECT_EQ(r->chip.cur_cs, -1) << c.what;
    }
    // Fixed timings: nothing is set up.
    auto r = started(large_page());
    // The hook is in place but must not be called once the timings are declared fixed.
    r->ctrl_ops.setup_interface = record_setup_interface;
    r->chip.options |= NAND_OPT_FIXED_TIMINGS;
    calls = {};
    EXPECT_EQ(nand_reset(&r->chip, 0), 0);
    EXPECT_TRUE(calls.setups.empty());
}

TEST(NandWaits, GpioReadyLineAndChipSelectsOfTheStandIn)
{
    auto r = started(large_page());
    // No GPIO can be read yet: the wait runs out.
    EXPECT_EQ(nand_gpio_waitrdy(&r->chip, nullptr, 20), -ETIMEDOUT);
    gpio_desc** descs = nullptr;
    // 7 is an arbitrary mark: if it is still there after the call, the count was not written.
    unsigned n = 7;
    device dev{};
    EXPECT_EQ(rawnand_dt_parse_gpio_cs(&dev, &descs, &n), 0);
    EXPECT_EQ(descs, nullptr);
    EXPECT_EQ(n, 7u) << "nothing stored without chip-select GPIOs";
}

// The same operation helpers as above, on a controller that has just the legacy hooks. Results are
// therefore checked in the model's memory and features, not in an operation log.
TEST(NandLegacy, ProgramFailureAndStatusThroughTheHooks)
{
    auto r = started(large_page(), bus_kind::legacy);
    std::vector<u8> page(2112, 0x3c);
    // Just block 2 fails, so the same program in block 3 shows that the error comes from the
    // chip's status and not from the path itself.
    r->model.block_fail[2] = 1;
    EXPECT_EQ(nand_prog_page_op(&r->chip, 2 * 64, 0, page.data(), 2112), -EIO);
    EXPECT_EQ(nand_prog_page_op(&r->chip, 3 * 64, 0, page.data(), 2112), 0);
    EXPECT_EQ(0, std::memcmp(r->page(3 * 64), page.data(), 2112));
    u8 status = 0;
    ASSERT_EQ(nand_status_op(&r->chip, &status), 0);
    EXPECT_EQ(status, NAND_STATUS_WP | NAND_STATUS_READY | 0x20);
    u8 id[5];
    ASSERT_EQ(nand_readid_op(&r->chip, 0, id, 5), 0);
    EXPECT_EQ(0, std::memcmp(id, r->model.g.id, 5));
    u8 p[4] = {2, 0, 0, 0};
    ASSERT_EQ(nand_set_features(&r->chip, ONFI_FEATURE_ADDR_TIMING_MODE, p), 0);
    u8 back[4] = {};
    ASSERT_EQ(nand_get_features(&r->chip, ONFI_FEATURE_ADDR_TIMING_MODE, back), 0);
    EXPECT_EQ(back[0], 2);
    ASSERT_EQ(nand_erase_op(&r->chip, 3), 0);
    // Page 192 was programmed with 0x3c above, so 0xff here can only come from the erase; the
    // order of the two matters.
    EXPECT_EQ(r->page(3 * 64)[0], 0xff);
    EXPECT_EQ(r->model.busy_violations, 0u);
}
