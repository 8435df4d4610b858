// The UCC multiplexer and fast UCC channels.
#include "qe_support.h"

#include <orvek/of_platform.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>
#include <orvek/ucc_fast.h>

using namespace orvek;
using namespace qe_test;

namespace {

// Fixture shared by the tests below. They call the driver and then read the simulated registers
// back through the host_qe_* functions, so what is checked is the register contents and not only
// return codes. The helpers are static because they touch no per-test state of their own.
class UccTest : public QeTest {
protected:
    void SetUp() override
    {
        // The base set-up must come before the reset. googletest runs SetUp for every test, so
        // each one starts from a freshly reset engine and may assume nothing left by another.
        QeTest::SetUp();
        qe_reset();
    }
    // k counts from 1 like the register names, and the registers lie 4 bytes apart: k = 3 reads
    // QE_CMXUCR1 + 8.
    static u32 cmxucr(unsigned k) { return host_qe_reg(&qe, QE_CMXUCR1 + 4 * (k - 1)); }
    // Filling a register with ones makes both effects of a field update visible: bits that should
    // be cleared drop to 0, and a stray write to a neighbouring field shows up as a lost 1.
    static void set_all(u32 off) { host_qe_write(&qe, off, 4, 0xffffffff); }

    // A valid Ethernet-like channel on UCC n.
    static ucc_fast_config eth_info(int n)
    {
        // Value-initialisation zeroes what is not set below, so clocks, syncs, tsa, tdm_num and
        // the grant and breakpoint flags are off unless a test turns them on.
        ucc_fast_config uf{};
        uf.ucc_num = n;
        uf.regs = u32(QE_PHYS + ucc_block_offset(unsigned(n)));
        uf.max_rx_buf_length = 1536;
        // Sizes and thresholds all satisfy the alignment checks of ucc_fast_init.
        // FastInitRefusesBadConfigurations relies on this: it spoils a single field and expects
        // the complaint to be about that field.
        uf.urfs = 512;
        uf.urfet = 256;
        uf.urfset = 384;
        uf.utfs = 512;
        uf.utfet = 256;
        uf.utftt = 128;
        uf.mode = UCC_FAST_GUMR_MODE_ETHERNET;
        uf.uccm_mask = 0x12345678;
        return uf;
    }
};

// Maps the 1-based generator number onto the enumerators, which must be consecutive: brg(1) is
// QE_BRG1, brg(15) is QE_BRG1 + 14. The result is an int, so callers cast it back to qe_clock
// where the driver wants one; clk works the same way.
constexpr int brg(int n) { return QE_BRG1 + n - 1; }
constexpr int clk(int n) { return QE_CLK1 + n - 1; }

// Even UCCs use CMXUCR1 (0, 2) and CMXUCR2 (4, 6), odd ones CMXUCR3 (1, 3) and CMXUCR4 (5, 7). The
// first UCC of a pair has the upper half: receive clock at shift 20, transmit at 16. The second
// has the lower half, at shifts 4 and 0.
TEST_F(UccTest, UccClocksRouteToTheirRegisterAndField)
{
    struct {
        unsigned ucc;
        int clock;
        comm_dir dir;
        // -ENOENT marks a valid UCC and direction whose register cannot select that clock; -EINVAL
        // marks a bad UCC number or a direction other than plain receive or transmit.
        int ret;
        unsigned reg, shift;
        u32 code;
    } cases[] = {
        {1, clk(16), COMM_DIR_RX, 0, 3, 20, 11},  // bits 23-20 of CMXUCR3
        {0, brg(1), COMM_DIR_TX, 0, 1, 16, 1},
        {2, clk(12), COMM_DIR_RX, 0, 1, 4, 8},
        {4, clk(14), COMM_DIR_RX, 0, 2, 20, 6},
        {6, clk(20), COMM_DIR_TX, 0, 2, 0, 8},
        {3, brg(15), COMM_DIR_TX, 0, 3, 0, 3},
        {5, clk(22), COMM_DIR_RX, 0, 4, 20, 8},
        {7, clk(16), COMM_DIR_RX, 0, 4, 4, 11},
        {0, brg(3), COMM_DIR_RX, -ENOENT, 1, 0, 0},
        {0, clk(16) + 0, COMM_DIR_RX, 0, 1, 20, 10},
        {1, clk(9), COMM_DIR_RX, -ENOENT, 3, 0, 0},  // CMXUCR1's clock only
        {8, brg(1), COMM_DIR_RX, -EINVAL, 1, 0, 0},
        {0, brg(1), COMM_DIR_RX_AND_TX, -EINVAL, 1, 0, 0},
        {0, brg(1), COMM_DIR_NONE, -EINVAL, 1, 0, 0},
    };
    for (auto& c : cases) {
        // Refilled for each case, since the previous one has changed a field.
        for (unsigned k = 1; k <= 4; ++k)
            set_all(QE_CMXUCR1 + 4 * (k - 1));
        EXPECT_EQ(ucc_set_qe_mux_rxtx(c.ucc, qe_clock(c.clock), c.dir), c.ret) << c.ucc << " " << c.clock;
        // All four registers are compared, so a write to the wrong one fails too. For the first
        // row CMXUCR3 becomes 0xffbfffff (code 11 in bits 23-20) and the others stay all ones;
        // after an error nothing may change.
        for (unsigned k = 1; k <= 4; ++k) {
            u32 want = 0xffffffff;
            if (c.ret == 0 && k == c.reg)
                want = (want & ~(0xfu << c.shift)) | c.code << c.shift;
            EXPECT_EQ(cmxucr(k), want) << c.ucc << " " << c.clock << " CMXUCR" << k;
        }
    }
}

// Clock fields are 4 bits wide: ports 0-3 in CMXSI1CR_L, ports 4-7 in CMXSI1CR_H, with receive at
// shift 28 - 4 * (port % 4) and transmit at 12 - 4 * (port % 4). Sync fields are 2 bits wide and
// share one register: receive at 30 - 2 * port, transmit at 14 - 2 * port. Port 5 receive sync is
// thus at shift 20.
TEST_F(UccTest, TdmClocksAndSyncsRouteToTheirField)
{
    struct {
        bool sync;
        unsigned port;
        int clock;
        comm_dir dir;
        int ret;
        // Rows that expect an error leave the register, shift, width and code at 0; they are not
        // used, because the check then wants all three registers unchanged.
        u32 reg;
        unsigned shift, width;
        u32 code;
    } cases[] = {
        {false, 0, clk(3), COMM_DIR_RX, 0, QE_CMXSI1CR_L, 28, 4, 6},
        {false, 0, clk(9), COMM_DIR_TX, 0, QE_CMXSI1CR_L, 12, 4, 7},
        {false, 0, clk(9), COMM_DIR_RX, -EINVAL, 0, 0, 0, 0},  // a transmit clock of port 0
        {false, 2, clk(1), COMM_DIR_TX, 0, QE_CMXSI1CR_L, 4, 4, 4},
        {false, 3, brg(4), COMM_DIR_RX, 0, QE_CMXSI1CR_L, 16, 4, 2},
        {false, 5, brg(12), COMM_DIR_RX, 0, QE_CMXSI1CR_H, 24, 4, 1},
        {false, 7, clk(3), COMM_DIR_TX, 0, QE_CMXSI1CR_H, 0, 4, 7},
        {false, 4, clk(2), COMM_DIR_RX, -EINVAL, 0, 0, 0, 0},  // ports 4-7 use CLK24
        {false, 6, clk(24), COMM_DIR_TX, 0, QE_CMXSI1CR_H, 4, 4, 5},
        {false, 8, brg(3), COMM_DIR_RX, -EINVAL, 0, 0, 0, 0},
        {false, 1, brg(3), COMM_DIR_NONE, -EINVAL, 0, 0, 0, 0},
        {true, 1, brg(10), COMM_DIR_RX, 0, QE_CMXSI1SYR, 28, 2, 2},
        {true, 0, QE_RSYNC_PIN, COMM_DIR_RX, 0, QE_CMXSI1SYR, 30, 2, 0},
        {true, 0, QE_RSYNC_PIN, COMM_DIR_TX, -EINVAL, 0, 0, 0, 0},
        {true, 0, QE_TSYNC_PIN, COMM_DIR_TX, 0, QE_CMXSI1SYR, 14, 2, 0},
        {true, 3, brg(11), COMM_DIR_TX, 0, QE_CMXSI1SYR, 8, 2, 2},
        {true, 2, brg(10), COMM_DIR_TX, -EINVAL, 0, 0, 0, 0},
        {true, 5, brg(14), COMM_DIR_RX, 0, QE_CMXSI1SYR, 20, 2, 2},
        {true, 7, brg(15), COMM_DIR_TX, 0, QE_CMXSI1SYR, 0, 2, 2},
        {true, 6, brg(13), COMM_DIR_RX, 0, QE_CMXSI1SYR, 18, 2, 1},
        {true, 8, brg(13), COMM_DIR_RX, -EINVAL, 0, 0, 0, 0},
    };
    const u32 regs[] = {QE_CMXSI1CR_L, QE_CMXSI1CR_H, QE_CMXSI1SYR};
    for (auto& c : cases) {
        // The mixed pattern of ones and zeros reveals bits wrongly set as well as bits wrongly
        // cleared. It also exposes code 0: the receive-sync pin on port 0 must turn 0x5a5a5a5a
        // into 0x1a5a5a5a.
        for (u32 r : regs)
            host_qe_write(&qe, r, 4, 0x5a5a5a5a);
        int ret = c.sync ? ucc_set_tdm_rxtx_sync(c.port, qe_clock(c.clock), c.dir)
                         : ucc_set_tdm_rxtx_clk(c.port, qe_clock(c.clock), c.dir);
        EXPECT_EQ(ret, c.ret) << c.sync << " " << c.port << " " << c.clock;
        for (u32 r : regs) {
            u32 want = 0x5a5a5a5a;
            if (c.ret == 0 && r == c.reg) {
                // Example from the first row: width 4 at shift 28 gives the mask 0xf0000000, and
                // code 6 turns the pattern into 0x6a5a5a5a.
                u32 field = ((1u << c.width) - 1) << c.shift;
                want = (want & ~field) | c.code << c.shift;
            }
            EXPECT_EQ(host_qe_reg(&qe, r), want) << c.sync << " " << c.port << " " << c.clock << " " << std::hex << r;
        }
    }
}

// In the upper half of a register the time-slot bit is 0x40000000; in the lower half grant is
// 0x8000 and breakpoint 0x0100. UCCs 0 and 2 share CMXUCR1, so the calls accumulate there.
TEST_F(UccTest, GrantBreakpointAndTsaBitsSitByUccPair)
{
    EXPECT_EQ(ucc_mux_set_grant_tsa_bkpt(0, 1, UCC_TSA_MASK), 0);
    EXPECT_EQ(ucc_mux_set_grant_tsa_bkpt(2, 1, UCC_GRANT_MASK), 0);
    EXPECT_EQ(cmxucr(1), 0x40008000u);
    EXPECT_EQ(ucc_mux_set_grant_tsa_bkpt(7, 1, UCC_BKPT_MASK), 0);
    EXPECT_EQ(cmxucr(4), 0x00000100u);
    // Clearing UCC 0's bit must leave the grant bit of UCC 2 in the same register alone.
    EXPECT_EQ(ucc_mux_set_grant_tsa_bkpt(0, 0, UCC_TSA_MASK), 0);
    EXPECT_EQ(cmxucr(1), 0x00008000u);
    EXPECT_EQ(ucc_mux_set_grant_tsa_bkpt(8, 1, UCC_TSA_MASK), -EINVAL);
}

TEST_F(UccTest, MiiManagementAndSpeedSelection)
{
    set_all(QE_CMXGCR);
    EXPECT_EQ(ucc_set_qe_mux_mii_mng(2), 0);
    // The UCC number goes into the three bits 14-12. From all ones, number 2 (binary 010) gives
    // 0xffffafff; bit 15 stays set, which shows that the field is no wider.
    EXPECT_EQ(host_qe_reg(&qe, QE_CMXGCR), 0xffffafffu);
    EXPECT_EQ(ucc_set_qe_mux_mii_mng(8), -EINVAL);
    EXPECT_EQ(host_qe_reg(&qe, QE_CMXGCR), 0xffffafffu);

    const u32 guemr3 = ucc_block_offset(3) + 0x90;
    // Starting at 0x03 proves that the slow type clears the two low bits and does not merely set
    // 0x10. The fast type then sets them again, giving 0x13.
    host_qe_write(&qe, guemr3, 1, 0x03);
    EXPECT_EQ(ucc_set_type(3, UCC_SPEED_TYPE_SLOW), 0);
    EXPECT_EQ(host_qe_read(&qe, guemr3, 1), 0x10u);
    EXPECT_EQ(ucc_set_type(3, UCC_SPEED_TYPE_FAST), 0);
    EXPECT_EQ(host_qe_read(&qe, guemr3, 1), 0x13u);
    // The register is one byte wide; a wider access would have disturbed the byte before it.
    EXPECT_EQ(host_qe_read(&qe, guemr3 - 1, 1), 0u);
    EXPECT_EQ(ucc_set_type(8, UCC_SPEED_TYPE_FAST), -EINVAL);

    // Even UCCs lie at 0x2000 + 0x100 * n and odd ones at 0x3000 + 0x100 * (n - 1), so the blocks
    // are not in numeric order.
    const u32 blocks[] = {0x2000, 0x3000, 0x2200, 0x3200, 0x2400, 0x3400, 0x2600, 0x3600};
    for (unsigned n = 0; n < 8; ++n)
        EXPECT_EQ(ucc_block_offset(n), blocks[n]);
    // The code is 0x02000000 + n * 0x200000, so UCC 3 gives 0x02600000. A number out of range
    // yields 0 and not a negative error.
    struct {
        int ucc;
        u32 want;
    } sub[] = {{0, 0x02000000}, {3, 0x02600000}, {7, 0x02e00000}, {8, 0}, {-1, 0}};
    for (auto& s : sub)
        EXPECT_EQ(ucc_fast_get_qe_cr_subblock(s.ucc), s.want) << s.ucc;
}

TEST_F(UccTest, FastInitRefusesBadConfigurations)
{
    struct {
        // Lambdas without captures convert to plain function pointers, so each row can carry its
        // own edit.
        void (*edit)(ucc_fast_config&);
        const char* message;
    } cases[] = {
        {[](ucc_fast_config& u) { u.ucc_num = 8; }, "ucc_fast_init: illegal UCC number"},
        {[](ucc_fast_config& u) { u.ucc_num = -1; }, "ucc_fast_init: illegal UCC number"},
        {[](ucc_fast_config& u) { u.max_rx_buf_length = 1538; }, "ucc_fast_init: max_rx_buf_length not aligned"},
        {[](ucc_fast_config& u) { u.urfs = 128; }, "ucc_fast_init: urfs is too small"},
        {[](ucc_fast_config& u) { u.urfs = 140; }, "ucc_fast_init: urfs is not aligned"},
        {[](ucc_fast_config& u) { u.urfet = 4; }, "ucc_fast_init: urfet is not aligned."},
        {[](ucc_fast_config& u) { u.urfset = 12; }, "ucc_fast_init: urfset is not aligned"},
        {[](ucc_fast_config& u) { u.utfs = 1; }, "ucc_fast_init: utfs is not aligned"},
        {[](ucc_fast_config& u) { u.utfet = 2; }, "ucc_fast_init: utfet is not aligned"},
        {[](ucc_fast_config& u) { u.utftt = 3; }, "ucc_fast_init: utftt is not aligned"},
    };
    // Compared once after the loop: had one of the refused calls kept any buffer memory, the pool
    // would end up smaller.
    size_t avail = gen_pool_avail(muram.pool);
    for (auto& c : cases) {
        ucc_fast_config uf = eth_info(1);
        c.edit(uf);
        ucc_fast_channel* uccf = nullptr;
        console_capture cap;
        EXPECT_EQ(ucc_fast_init(&uf, &uccf), -EINVAL) << c.message;
        EXPECT_TRUE(cap.has(c.message)) << c.message;
        EXPECT_EQ(uccf, nullptr);
    }
    ucc_fast_channel* uccf = nullptr;
    EXPECT_EQ(ucc_fast_init(nullptr, &uccf), -EINVAL);
    EXPECT_EQ(gen_pool_avail(muram.pool), avail);
}

TEST_F(UccTest, FastInitProgramsTheChannel)
{
    size_t avail = gen_pool_avail(muram.pool);
    ucc_fast_config uf = eth_info(2);
    uf.tci = uf.cds = uf.revd = 1;
    uf.ttx_trx = 0x00001000;
    uf.rx_clock = clk(9);
    uf.tx_clock = brg(2);
    uf.grant_support = 1;
    uf.brkpt_support = 1;
    const u32 base = ucc_block_offset(2);
    // Zeroed first so that the all ones expected at this offset further down can only have been
    // written by ucc_fast_init.
    host_qe_write(&qe, base + 0x10, 4, 0);
    ucc_fast_channel* uccf = nullptr;
    ASSERT_EQ(ucc_fast_init(&uf, &uccf), 0);
    ASSERT_NE(uccf, nullptr);
    EXPECT_EQ(host_qe_read(&qe, base + 0x90, 1), 0x13u);
    // The sum is 0x2100140c: 0xc for the Ethernet mode, 0x1000 passed through from ttx_trx, and
    // one bit for each of tci, cds and revd. Neither enable bit (0x30) is set yet.
    EXPECT_EQ(host_qe_reg(&qe, base + 0x00), 0x0000000cu | 0x1000 | 0x20000000 | 0x01000000 | 0x400);
    EXPECT_EQ(host_qe_read(&qe, base + 0x24, 2), 512u);
    EXPECT_EQ(host_qe_read(&qe, base + 0x28, 2), 256u);
    EXPECT_EQ(host_qe_read(&qe, base + 0x2a, 2), 384u);
    EXPECT_EQ(host_qe_read(&qe, base + 0x30, 2), 512u);
    EXPECT_EQ(host_qe_read(&qe, base + 0x34, 2), 256u);
    EXPECT_EQ(host_qe_read(&qe, base + 0x38, 2), 128u);
    EXPECT_EQ(host_qe_reg(&qe, base + 0x2c), u32(uccf->ucc_fast_tx_virtual_fifo_base_offset));
    EXPECT_EQ(host_qe_reg(&qe, base + 0x20), u32(uccf->ucc_fast_rx_virtual_fifo_base_offset));
    EXPECT_EQ(uccf->ucc_fast_tx_virtual_fifo_base_offset % 8, 0);
    EXPECT_EQ(uccf->ucc_fast_rx_virtual_fifo_base_offset % 8, 0);
    // The two 512-byte FIFOs cost 512 + 520 bytes of the pool, as one of them is allocated with 8
    // bytes to spare.
    EXPECT_EQ(gen_pool_avail(muram.pool), avail - 512 - 520);
    EXPECT_EQ(host_qe_reg(&qe, base + 0x14), 0x12345678u);
    EXPECT_EQ(host_qe_reg(&qe, base + 0x10), 0xffffffffu);
    // UCC 2 takes the low half of CMXUCR1: grant, breakpoint, CLK9 (5)
    // receive, BRG2 (2) transmit.
    EXPECT_EQ(cmxucr(1), 0x8000u | 0x0100 | 5 << 4 | 2);
    EXPECT_EQ(uccf->mrblr, 1536);
    EXPECT_EQ(uccf->p_ucce, &uccf->uf_regs->ucce);

    ucc_fast_enable(uccf, COMM_DIR_RX_AND_TX);
    // Bit 0x20 enables receive and 0x10 transmit, so stopping only the transmitter leaves 0x20,
    // and the enabled flags must follow.
    EXPECT_EQ(host_qe_reg(&qe, base) & 0x30, 0x30u);
    EXPECT_TRUE(uccf->enabled_rx && uccf->enabled_tx);
    ucc_fast_disable(uccf, COMM_DIR_TX);
    EXPECT_EQ(host_qe_reg(&qe, base) & 0x30, 0x20u);
    EXPECT_TRUE(uccf->enabled_rx && !uccf->enabled_tx);
    ucc_fast_transmit_on_demand(uccf);
    EXPECT_EQ(host_qe_read(&qe, base + 0x08, 2), 0x8000u);

    {
        console_capture cap;
        ucc_fast_dump_regs(uccf);
        EXPECT_TRUE(cap.has("UCC2 Fast registers:\n"));
        EXPECT_TRUE(cap.has("Base address: 0x"));
        // 0x2100140c from initialisation plus the receive bit 0x20; this value depends on the
        // transmitter having been disabled before the dump.
        EXPECT_TRUE(cap.has(", val=0x2100142c\n"));  // gumr (receive enabled)
        EXPECT_TRUE(cap.has("gumr  : addr=0x"));
        EXPECT_TRUE(cap.has("urfs  : addr=0x"));
        EXPECT_TRUE(cap.has(", val=0x0200\n"));
        EXPECT_TRUE(cap.has("uccs  : addr=0x"));
        EXPECT_TRUE(cap.has("guemr : addr="));
        EXPECT_TRUE(cap.has(", val=0x13\n"));
        // The registers in the block's order, guemr last.
        EXPECT_LT(test_support::console_text.find("gumr  :"), test_support::console_text.find("upsmr :"));
        EXPECT_LT(test_support::console_text.find("urtry :"), test_support::console_text.find("guemr :"));
    }
    ucc_fast_free(uccf);
    // Freeing a null channel is allowed and must not affect the pool.
    ucc_fast_free(nullptr);
    EXPECT_EQ(gen_pool_avail(muram.pool), avail);
}

// Clocks are routed after the FIFOs have been allocated, so these late failures must hand the
// memory back. The pool is checked after every row, which pins a leak to its case.
TEST_F(UccTest, AClockFailureFreesEverything)
{
    size_t avail = gen_pool_avail(muram.pool);
    struct {
        bool tsa;
        int rx, tx, rsync, tsync;
        // A rejected sync is reported with the same text as a rejected clock of that direction.
        // The last row gets as far as its transmit error with receive clock and sync at 0, so
        // leaving those unset is no error.
        const char* message;
    } cases[] = {
        {false, brg(3), 0, 0, 0, "ucc_fast_init: illegal value for RX clock\n"},
        {false, brg(1), brg(3), 0, 0, "ucc_fast_init: illegal value for TX clock\n"},
        {true, clk(22), 0, 0, 0, "ucc_fast_init: illegal value for RX clock"},
        {true, clk(3), clk(22), 0, 0, "ucc_fast_init: illegal value for TX clock"},
        {true, 0, 0, brg(16), 0, "ucc_fast_init: illegal value for RX clock"},
        {true, 0, 0, 0, QE_RSYNC_PIN, "ucc_fast_init: illegal value for TX clock"},
    };
    for (auto& c : cases) {
        ucc_fast_config uf = eth_info(0);
        uf.tsa = c.tsa;
        uf.tdm_num = 0;
        uf.rx_clock = c.rx;
        uf.tx_clock = c.tx;
        uf.rx_sync = c.rsync;
        uf.tx_sync = c.tsync;
        ucc_fast_channel* uccf = nullptr;
        console_capture cap;
        EXPECT_EQ(ucc_fast_init(&uf, &uccf), -EINVAL) << c.message;
        // The TDM texts end without a line ending: the console shows them
        // when the next record begins.
        if (c.tsa) {
            EXPECT_FALSE(cap.has(c.message)) << c.message;
            // Any complete record will do here; its arrival pushes out the pending text, which can
            // then be found.
            pr_info("next\n");
        }
        EXPECT_TRUE(cap.has(c.message)) << c.message;
        EXPECT_EQ(gen_pool_avail(muram.pool), avail);
    }
    // Routed over TDM port 0: CLK3 receive (6), CLK4 transmit (6), BRG9
    // receive sync (1), the transmit-sync pin (0).
    ucc_fast_config uf = eth_info(0);
    uf.tsa = 1;
    uf.rx_clock = clk(3);
    uf.tx_clock = clk(4);
    uf.rx_sync = brg(9);
    uf.tx_sync = QE_TSYNC_PIN;
    // The transmit-sync pin has code 0, which would be invisible in a zeroed register. From all
    // ones, code 1 in bits 31-30 and code 0 in bits 15-14 give 0x7fff3fff.
    host_qe_write(&qe, QE_CMXSI1SYR, 4, 0xffffffff);
    ucc_fast_channel* uccf = nullptr;
    ASSERT_EQ(ucc_fast_init(&uf, &uccf), 0);
    // The mask keeps just the receive and transmit clock fields of port 0, both holding 6.
    EXPECT_EQ(host_qe_reg(&qe, QE_CMXSI1CR_L) & 0xf000f000, 0x60006000u);
    EXPECT_EQ(host_qe_reg(&qe, QE_CMXSI1SYR), 0x7fff3fffu);
    // The time-slot bit of UCC 0, set because tsa is 1.
    EXPECT_EQ(cmxucr(1) & 0x40000000, 0x40000000u);
    ucc_fast_free(uccf);
    EXPECT_EQ(gen_pool_avail(muram.pool), avail);
}

// The UCC MDIO controller routes the management signals to the UCC whose
// registers hold it (the tree's UCC numbers start at 1). The MDIO driver
// routes them once per boot: the case runs in a fresh copy of the program.
TEST_F(UccTest, MdioControllerSelectsItsUcc)
{
    if (test_support::ran_in_own_process())
        return;
    set_all(QE_CMXGCR);
    // The controller's offset 0x2320 falls between the blocks of UCC 2 (0x2200) and UCC 4
    // (0x2400), so UCC 2 in the driver's numbering from 0 is the one to select.
    device_node* np = of_find_node_by_path("/qe@e0100000/mdio@2320");
    ASSERT_NE(np, nullptr);
    platform_device* pdev = of_platform_device_create(np, nullptr, nullptr);
    ASSERT_NE(pdev, nullptr);
    // Creating the device is enough to bind the driver and set the route; the value is the one
    // ucc_set_qe_mux_mii_mng(2) produces from all ones.
    EXPECT_EQ(host_qe_reg(&qe, QE_CMXGCR), 0xffffafffu);
    of_platform_device_destroy(&pdev->dev, nullptr);
}

}  // namespace
