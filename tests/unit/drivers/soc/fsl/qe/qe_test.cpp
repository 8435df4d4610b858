// The QE core: reset, commands, SNUMs, the BRG clock and generators, and the
// clock names.
#include "qe_support.h"

#include <orvek/host/platform.h>

using namespace orvek;
using namespace qe_test;

namespace {

// Adds the library's first reset to the base fixture. Cases that must change the tree before the
// reset reads it derive from QeTest and call qe_reset themselves.
class QeCoreTest : public QeTest {
protected:
    void SetUp() override
    {
        // The model has to be attached before qe_reset runs, since the reset issues its command
        // through the model's registers.
        QeTest::SetUp();
        qe_reset();
    }
};

TEST_F(QeCoreTest, ResetIssuesTheResetAndSetsUpTheSdma)
{
    ASSERT_GE(qe.ncommands, 1u);
    EXPECT_EQ(qe.commands[0].cecr, 0x80010000u);
    // The SDMA buffers are the first MURAM block: 1 KiB aligned to 4 KiB.
    EXPECT_EQ(qe_core.sdma_offset, 0);
    EXPECT_EQ(host_qe_reg(&qe, QE_SDMA_SDEBCR), 0u);
    EXPECT_EQ(host_qe_reg(&qe, QE_SDMA_SDMR), 0x80002000u);
    // Offsets 0 to 1023 are taken, so the first free offset is 1024, already a multiple of 16.
    EXPECT_EQ(cpm_muram_alloc(16, 16), 1024);
    // A later reset keeps the SDMA block.
    size_t avail = gen_pool_avail(muram.pool);
    // A second block taken by a repeated reset would show as a smaller pool.
    qe_reset();
    EXPECT_EQ(gen_pool_avail(muram.pool), avail);
    EXPECT_EQ(qe_get_num_of_risc(), 2u);
}

TEST_F(QeCoreTest, CommandsPlaceDeviceAndProtocol)
{
    // The same two arguments land in different places. Page assignment shifts the device by 17 and
    // leaves the protocol in the low bits, RISC assignment shifts them by 17 and 8, and the USB
    // subblock shifts the protocol by 4. The last case takes the device unshifted and the protocol
    // shifted by 6, so 0x0c becomes 0x300.
    struct {
        u32 cmd, device;
        u8 protocol;
        u32 input, want;
    } cases[] = {
        {QE_ASSIGN_PAGE, 0x3, 0x5, 0x11, 0x12 | QE_CR_FLG | (0x3 << 17) | 0x5},
        {QE_ASSIGN_RISC, 0x2, 0x3, 0x22, 0x10 | QE_CR_FLG | (0x2 << 17) | (0x3 << 8)},
        {0x0, QE_CR_SUBBLOCK_USB, 0x1, 0x33, QE_CR_SUBBLOCK_USB | QE_CR_FLG | (0x1 << 4)},
        {0x5, 0x02000000, 0x0c, 0x44, 0x5 | QE_CR_FLG | 0x02000000 | (0x0c << 6)},
    };
    for (auto& c : cases) {
        unsigned before = qe.ncommands;
        EXPECT_EQ(qe_issue_cmd(c.cmd, c.device, c.protocol, c.input), 1);
        ASSERT_EQ(qe.ncommands, before + 1);
        EXPECT_EQ(qe.commands[before].cecr, c.want) << std::hex << c.cmd;
        EXPECT_EQ(qe.commands[before].cecdr, c.input);
    }
    // The reset command writes only the command register.
    u32 data = host_qe_reg(&qe, QE_CP_CECDR);
    // Device 7, protocol 7 and input 0x55 must all be ignored: the command word equals that of the
    // first reset, and the data register keeps the last case's input.
    EXPECT_EQ(qe_issue_cmd(QE_RESET, 7, 7, 0x55), 1);
    EXPECT_EQ(qe.commands[qe.ncommands - 1].cecr, 0x80010000u);
    EXPECT_EQ(host_qe_reg(&qe, QE_CP_CECDR), data);
}

TEST_F(QeCoreTest, AStuckCommandTimesOutAfterThePollLimit)
{
    qe.stuck = true;
    qe.cecr_reads = 0;
    EXPECT_EQ(qe_issue_cmd(0x5, 0, 0, 0), 0);
    // The count is exact, so a different poll limit or one more register read on this path fails
    // here.
    EXPECT_EQ(qe.cecr_reads, 100002ul + 1);
    // The failing path has to restore the interrupt state as well.
    EXPECT_FALSE(irqs_disabled());
    qe.stuck = false;
}

TEST_F(QeTest, SnumTablesFollowTheTree)
{
    struct {
        const char* name;
        std::vector<u8> value;
        unsigned count;
        u8 first, last;
        bool message;
    } cases[] = {
        {"fsl,qe-num-snums", cell(46), 46, 0x04, 0x81, false},
        {"fsl,qe-num-snums", cell(28), 28, 0x04, 0xe9, false},
        {"fsl,qe-num-snums", cell(76), 76, 0x04, 0xfd, false},
        {"fsl,qe-num-snums", cell(50), 0, 0, 0, true},
        {"fsl,qe-snums", {0x10, 0x20, 0x30}, 3, 0x10, 0x30, false},
    };
    for (auto& c : cases) {
        // The property must be in the tree before qe_reset, which reads the SNUM count or table
        // from it.
        qe_property prop(c.name, c.value);
        console_capture cap;
        qe_reset();
        EXPECT_EQ(cap.has("QE: unsupported value of fsl,qe-num-snums: 50"), c.message);
        EXPECT_EQ(qe_get_num_of_snums(), c.count) << c.name << " " << c.count;
        std::vector<int> got;
        // Drains the table. The unsupported count of 50 leaves no SNUMs, so there the first call
        // already fails.
        for (int s; (s = qe_get_snum()) >= 0;)
            got.push_back(s);
        EXPECT_EQ(qe_get_snum(), -EBUSY);
        ASSERT_EQ(got.size(), c.count);
        if (c.count) {
            EXPECT_EQ(got.front(), c.first);
            EXPECT_EQ(got.back(), c.last);
            // A value put back is the one handed out next.
            qe_put_snum(u8(got[c.count / 2]));
            qe_put_snum(0x03);  // not in the table
            EXPECT_EQ(qe_get_snum(), got[c.count / 2]);
            EXPECT_EQ(qe_get_snum(), -EBUSY);
        }
        // Returns the library to its unreset state, so that the next row's reset builds its table
        // from scratch.
        forget_qe();
    }
}

TEST_F(QeTest, BrgClockIsRoundedToWholeKilohertz)
{
    // Up to 4 Hz either side of a whole kilohertz is rounded: 133333002 drops 2 and 99999997 gains
    // 3. At 5 Hz away, as in 100000005 and 99999995, the value stays.
    struct {
        u32 freq, want;
    } cases[] = {
        {266666667, 266666667}, {133333002, 133333000}, {99999997, 100000000},
        {100000004, 100000000}, {100000005, 100000005}, {99999995, 99999995},
    };
    for (auto& c : cases) {
        qe_property prop("brg-frequency", cell(c.freq));
        forget_qe();
        EXPECT_EQ(qe_get_brg_clk(), c.want) << c.freq;
        EXPECT_EQ(qe_get_brg_clk(), c.want) << "cached";
    }
}

TEST_F(QeCoreTest, SetbrgProgramsTheDivisor)
{
    qe_property prop("brg-frequency", cell(100000000));
    // Drops any cached clock, so that the 100 MHz just put in the tree is read.
    qe_core.brg_clk_found = false;
    // The divisor is clock / (rate * mult), stored less one and shifted left by one. 100000000 /
    // 20000 is 5000, too big for the field, so the divide-by-16 bit is set and 312 is stored as
    // 311. In the overflow row, 0x10000 * 0x10001 would wrap to 0x10000 and pass for a valid rate.
    struct {
        int brg;
        unsigned rate, mult;
        u32 pvr;
        int ret;
        u32 want;
    } cases[] = {
        {1, 20000, 1, 0x80210000, 0, (311u << 1) | 0x10000 | 1},  // 5000: prescaler, 312
        {16, 1000000, 16, 0x80210000, 0, (5u << 1) | 0x10000},     // 6
        {2, 20000000, 1, 0x80210000, 0, (4u << 1) | 0x10000},      // 5, odd
        {2, 20000000, 1, 0x80830000, 0, (5u << 1) | 0x10000},      // made even on these cores
        {3, 33333333, 1, 0x80840000, 0, (2u << 1) | 0x10000},      // 3 stays
        {4, 1, 1, 0x80210000, -EINVAL, 0},                         // 100000000 / 16 is too big
        {5, 200000000, 1, 0x80210000, -EINVAL, 0},                 // divisor 0
        {6, 0, 16, 0x80210000, -EINVAL, 0},
        {7, 9600, 0, 0x80210000, -EINVAL, 0},
        {8, 0x10000, 0x10001, 0x80210000, -EINVAL, 0},               // the product past 32 bits
        {0, 9600, 16, 0x80210000, -EINVAL, 0},
        {17, 9600, 16, 0x80210000, -EINVAL, 0},
    };
    u32 saved_pvr = host_cpu_pvr;
    for (auto& c : cases) {
        host_cpu_pvr = c.pvr;
        unsigned long writes = qe.writes;
        EXPECT_EQ(qe_setbrg(c.brg, c.rate, c.mult), c.ret) << c.brg << " " << c.rate;
        if (c.ret == 0) {
            // Generators count from 1 and their registers are 4 bytes apart, so number 16 is at
            // offset 60.
            EXPECT_EQ(host_qe_reg(&qe, QE_BRG_BASE + 4 * u32(c.brg - 1)), c.want) << c.brg << " " << c.rate;
        } else {
            // A refused request must leave the registers untouched.
            EXPECT_EQ(qe.writes, writes) << c.brg << " " << c.rate;
        }
    }
    host_cpu_pvr = saved_pvr;
}

TEST(QeClockSource, NamesGiveClockIdentifiers)
{
    // Generators 1 to 16 keep their number, clock n becomes 16 + n (clk1 is 17, CLK24 is 40), and
    // 43 answers an unknown name. The pin names match in lower case only, unlike the others. The
    // long number must not wrap into the valid range.
    struct {
        const char* name;
        int want;
    } cases[] = {
        {"none", 0}, {"None", 0}, {"NONE", 0}, {"nonex", 43}, {"BRG3", 3}, {"brg16", 16}, {"Brg1", 1},
        {"brg0", 43}, {"brg17", 43}, {"brg", 43}, {"brg3x", 43}, {"clk1", 17}, {"CLK24", 40},
        {"clk25", 43}, {"tsync_pin", 42}, {"rsync_pin", 41}, {"TSYNC_PIN", 43}, {"", 43},
        {"brg99999999999", 43},
    };
    for (auto& c : cases)
        EXPECT_EQ(qe_clock_source(c.name), c.want) << c.name;
}

}  // namespace
