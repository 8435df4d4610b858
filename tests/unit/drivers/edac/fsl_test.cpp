// The Freescale DDR and L2 error drivers against the error-block model:
// what each probe takes over and gives back, errors raised in the model and
// reported through the interrupt or the poll, the decoding of every
// single-bit error, and the L2 injection files.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/delay.h>
#include <orvek/edac.h>
#include <orvek/errno.h>
#include <orvek/host/models.h>
#include <orvek/of.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>

#include "edac_support.h"
#include "fsl_ddr_edac.h"
#include "lib/sysfs_text.h"
#include "support/board_mpic.h"
#include "support/console_capture.h"

namespace edac_fsl_tests {
namespace {

using namespace orvek;
using mpic = test_support::board_mpic;

// Tests two drivers that share one pattern: the probe saves the boot loader's error settings and
// installs its own, an error is reported by interrupt or poll, and removal puts the settings back.
// The fixture's model functions load a register block with boot values, create() makes the device
// from its tree node, and ddr_error() raises an error with its captures in place. A model has to
// be set up before create(), since probing reads it, and edac_op_state before that if a test wants
// polling. Tests look for the outcome in the registers, the counters, sysfs and the console.
constexpr phys_addr_t DDR_BASE = HOST_CCSR_BASE + 0x2000;
// The L2 offsets used further down are relative to this address, not to the start of the cache
// controller at 0x20000.
constexpr phys_addr_t L2_ERR_BASE = HOST_CCSR_BASE + 0x20000 + 0xe00;
constexpr unsigned DDR_SOURCE = 18;
constexpr unsigned L2_SOURCE = 19;

constexpr u32 SDRAM_CFG = 0x110;
constexpr u32 CAPTURE_DATA_HI = 0xe20, CAPTURE_DATA_LO = 0xe24, CAPTURE_ECC = 0xe28;
constexpr u32 ERR_DETECT = 0xe40, ERR_DISABLE = 0xe44, ERR_INT_EN = 0xe48;
constexpr u32 CAPTURE_ADDRESS = 0xe50, CAPTURE_EXT_ADDRESS = 0xe54, ERR_SBE = 0xe58;
// ECC enabled in the first constant and the DDR3 type in the second.
// DdrWithoutEccIsRefusedUntouched passes the second alone and is refused.
constexpr u32 ECC_DDR3 = 0x20000000 | 0x07000000;

// Shared by the tests; ddr_model() and l2_model() initialise the two blocks again for each test
// that uses them.
host_edac_block ddr;
host_edac_block l2;

class FslEdac : public ::testing::Test {
public:
    // Set by create() even when no driver bound. A test that destroys the device sets it to null,
    // so TearDown does not destroy it twice.
    platform_device* pdev = nullptr;
    int saved_state = 0;
    static void SetUpTestSuite() { ASSERT_TRUE(mpic::start({DDR_SOURCE, L2_SOURCE})); }
    static void TearDownTestSuite() { mpic::stop({DDR_SOURCE, L2_SOURCE}); }
    void SetUp() override { saved_state = edac_op_state; }
    void TearDown() override
    {
        // First the device, then the mappings: the removal writes the saved settings back through
        // them.
        if (pdev)
            of_platform_device_destroy(&pdev->dev, nullptr);
        host_mmio_unregister(DDR_BASE);
        host_mmio_unregister(L2_ERR_BASE);
        edac_op_state = saved_state;
    }

    // A DDR controller whose boot loader left the given configuration, two
    // 256 MiB chip selects, errors disabled and a threshold set.
    void ddr_model(u32 sdram_cfg)
    {
        ASSERT_EQ(host_edac_block_init(&ddr, DDR_BASE, 0x1000, ERR_DETECT, ERR_DISABLE, ERR_INT_EN,
                                       host_board_mpic(), DDR_SOURCE),
                  0);
        host_edac_block_set(&ddr, SDRAM_CFG, sdram_cfg);
        host_edac_block_set(&ddr, 0x000, 0x0000000f);  // 0 - 256 MiB
        // Each half is a bound in units of 16 MiB, the upper one inclusive: 0x10 * 16 = 256 MiB to
        // (0x1f + 1) * 16 = 512 MiB.
        host_edac_block_set(&ddr, 0x008, 0x0010001f);  // 256 - 512 MiB
        // This and the threshold below are the values that the removal tests expect to find again,
        // so changing one means changing those expectations.
        host_edac_block_set(&ddr, ERR_DISABLE, 0x0000000d);
        host_edac_block_set(&ddr, ERR_SBE, 0x00ab0000);
    }
    void l2_model()
    {
        // 0x40, 0x44 and 0x48 are the detect, disable and interrupt enable registers, in the same
        // order as in ddr_model().
        ASSERT_EQ(host_edac_block_init(&l2, L2_ERR_BASE, 0x200, 0x40, 0x44, 0x48, host_board_mpic(), L2_SOURCE),
                  0);
        host_edac_block_set(&l2, 0x44, 0x0000001c);
    }
    // Creates the node's device; whether a driver bound it.
    bool create(const char* node)
    {
        device_node* np = of_find_node_by_path((std::string("/soc@e0000000/") + node).c_str());
        EXPECT_NE(np, nullptr) << node;
        if (!np)
            return false;
        // Kept before the outcome is known, so that TearDown also destroys a device whose probe
        // failed.
        pdev = of_platform_device_create(np, nullptr, nullptr);
        // The device can exist without a driver: that is how a refused probe shows.
        return pdev && pdev->dev.driver;
    }
    // Raises an error with its captures and lets the interrupt run.
    void ddr_error(u32 bits, u32 hi, u32 lo, u32 ecc, u64 address)
    {
        // The captures go in before the raise, because the raise can set off the interrupt whose
        // handler reads them.
        host_edac_block_set(&ddr, CAPTURE_DATA_HI, hi);
        host_edac_block_set(&ddr, CAPTURE_DATA_LO, lo);
        host_edac_block_set(&ddr, CAPTURE_ECC, ecc);
        host_edac_block_set(&ddr, CAPTURE_ADDRESS, u32(address));
        // The address is split over two 32-bit registers: 0x120000000 becomes 0x20000000 here
        // above and 1 in the extended one.
        host_edac_block_set(&ddr, CAPTURE_EXT_ADDRESS, u32(address >> 32));
        host_edac_block_raise(&ddr, bits);
        // Gives the handler time to run. A polled controller would need far longer than this.
        msleep(20);
    }
};

TEST_F(FslEdac, DdrProbeTakesOverTheErrorRegistersAndRemoveGivesThemBack)
{
    ddr_model(ECC_DDR3 | 0x20);
    test_support::console_capture cap;
    ASSERT_TRUE(create("memory-controller@2000")) << test_support::console_text;
    EXPECT_TRUE(cap.has("fsl_ddr_edac MC err registered"));
    EXPECT_TRUE(cap.has("fsl_ddr_edac acquired irq "));
    // The boot value 0xd would hold back error detection, so the probe clears it and keeps it for
    // the removal.
    EXPECT_EQ(host_edac_block_reg(&ddr, ERR_DISABLE), 0u);
    EXPECT_GE(ddr.detect_writes, 1u);
    // 0x8 for multi-bit and 0x4 for single-bit errors; other kinds raise no interrupt, which
    // MultiBitAndOutOfRangeErrors relies on.
    EXPECT_EQ(host_edac_block_reg(&ddr, ERR_INT_EN), 0xcu);
    // The boot loader's threshold 0xab gives way to 1 in the same field, so that a single error is
    // enough to be reported.
    EXPECT_EQ(host_edac_block_reg(&ddr, ERR_SBE), 0x10000u);
    mem_ctl_info* mci = find_mci_by_dev(&pdev->dev);
    ASSERT_NE(mci, nullptr);
    EXPECT_EQ(mci->op_state, OP_RUNNING_INTERRUPT);
    EXPECT_EQ(std::string(mci->mod_name), "fsl_ddr_edac");
    // Built from the index the core assigned, since an earlier test may have left the numbering
    // above 0.
    const std::string mc = "/sys/devices/system/edac/mc/mc" + std::to_string(mci->mc_idx);
    EXPECT_EQ(sysfs_text::read(mc + "/mc_name"), "fsl_mc_err\n");
    EXPECT_EQ(sysfs_text::read(mc + "/size_mb"), "512\n");
    EXPECT_EQ(sysfs_text::read(mc + "/rank0/dimm_mem_type"), "Unbuffered-DDR3\n");
    EXPECT_EQ(sysfs_text::read(mc + "/rank1/dimm_dev_type"), "x32\n");
    EXPECT_EQ(sysfs_text::read(mc + "/csrow1/edac_mode"), "SECDED\n");
    // The model sets bounds for two chip selects, so no third row may appear.
    EXPECT_FALSE(sysfs_text::exists(mc + "/csrow2"));
    // 256 MiB in 4 KiB pages is 0x10000, so the second row covers pages 0x10000 to 0x1ffff.
    EXPECT_EQ(mci->csrows[1]->first_page, 0x10000ul);
    EXPECT_EQ(mci->csrows[1]->last_page, 0x1fffful);

    of_platform_device_destroy(&pdev->dev, nullptr);
    pdev = nullptr;
    // The interrupt enable goes to 0, while the disable mask and the threshold return to their
    // boot values.
    EXPECT_EQ(host_edac_block_reg(&ddr, ERR_INT_EN), 0u);
    EXPECT_EQ(host_edac_block_reg(&ddr, ERR_DISABLE), 0xdu);
    EXPECT_EQ(host_edac_block_reg(&ddr, ERR_SBE), 0x00ab0000u);
    EXPECT_FALSE(sysfs_text::exists(mc));
}

// A polled controller's single-bit threshold was never taken over, so its
// removal leaves it as the boot loader set it.
TEST_F(FslEdac, APolledDdrControllerKeepsItsThresholdOnRemoval)
{
    // Set ahead of create(), because the probe decides by it whether to take over the threshold.
    edac_op_state = EDAC_OPSTATE_POLL;
    ddr_model(ECC_DDR3);
    // Differs from the 0xab of ddr_model(), so the check is on the value in the register at probe
    // time.
    host_edac_block_set(&ddr, ERR_SBE, 0x00cd0000);
    ASSERT_TRUE(create("memory-controller@2000"));
    EXPECT_EQ(host_edac_block_reg(&ddr, ERR_SBE), 0x00cd0000u);
    of_platform_device_destroy(&pdev->dev, nullptr);
    pdev = nullptr;
    EXPECT_EQ(host_edac_block_reg(&ddr, ERR_SBE), 0x00cd0000u);
    // The disable mask, in contrast, is taken over in poll mode too and therefore has to come
    // back.
    EXPECT_EQ(host_edac_block_reg(&ddr, ERR_DISABLE), 0xdu);
}

TEST_F(FslEdac, DdrWithoutEccIsRefusedUntouched)
{
    ddr_model(0x07000000);
    test_support::console_capture cap;
    EXPECT_FALSE(create("memory-controller@2000"));
    EXPECT_TRUE(cap.has("fsl_mc_err_probe: No ECC DIMMs discovered"));
    // No write to the detect register, and the two settings below unchanged: the refusal comes
    // before anything is taken over.
    EXPECT_EQ(ddr.detect_writes, 0u);
    EXPECT_EQ(host_edac_block_reg(&ddr, ERR_DISABLE), 0xdu);
    EXPECT_EQ(host_edac_block_reg(&ddr, ERR_INT_EN), 0u);
    EXPECT_FALSE(edac_has_mcs());
}

TEST_F(FslEdac, SingleBitErrorThroughTheInterrupt)
{
    ddr_model(ECC_DDR3);
    ASSERT_TRUE(create("memory-controller@2000"));
    mem_ctl_info* mci = find_mci_by_dev(&pdev->dev);
    ASSERT_NE(mci, nullptr);
    const std::string n = "EDAC FSL_DDR MC" + std::to_string(mci->mc_idx) + ": ";
    test_support::console_capture cap;
    // A word of zeros whose lowest bit flipped: the captured ECC 0x00 belongs to the data 0, so
    // bit 0 is named as faulty and the expected word is 0.
    ddr_error(0x4, 0x00000000, 0x00000001, 0x00, 0x12345560);
    EXPECT_TRUE(cap.has(n + "Err Detect Register: 0x00000004\n")) << test_support::console_text;
    EXPECT_TRUE(cap.has(n + "Faulty Data bit: 0\n"));
    EXPECT_TRUE(cap.has(n + "Expected Data / ECC:\t0x00000000_00000000 / 0x00\n"));
    EXPECT_TRUE(cap.has(n + "Captured Data / ECC:\t0x00000000_00000001 / 0x00\n"));
    EXPECT_TRUE(cap.has(n + "Err addr: 0x12345560\n"));
    // 0x12345560 splits into page 0x12345 and offset 0x560. The page lies between 0x10000 and
    // 0x1ffff, so the error is charged to row 1.
    EXPECT_TRUE(cap.has(n + "PFN: 0x00012345\n"));
    EXPECT_FALSE(cap.has("PFN out of range!"));
    EXPECT_EQ(mci->ce_mc, 1u);
    EXPECT_EQ(mci->csrows[1]->ce_count, 1u);
    EXPECT_EQ(mci->dimms[1]->ce_count, 1u);
    EXPECT_EQ(host_edac_block_reg(&ddr, ERR_DETECT), 0u);
    EXPECT_TRUE(cap.has("1 CE fsl_mc_err on mc#" + std::to_string(mci->mc_idx) +
                        "csrow#1channel#0 (csrow:1 channel:0 page:0x12345 offset:0x560 grain:8 syndrome:0x0)"));

    // No data bit has the syndrome 0x04: ECC bit 2 is the faulty one.
    ddr_error(0x4, 0, 0, 0x04, 0x1000);
    EXPECT_TRUE(cap.has(n + "Faulty ECC bit: 2\n"));
    EXPECT_TRUE(cap.has(n + "Expected Data / ECC:\t0x00000000_00000000 / 0x00\n"));
    // Address 0x1000 is page 1, in row 0; row 1 keeps its earlier error.
    EXPECT_EQ(mci->csrows[0]->ce_count, 1u);
}

TEST_F(FslEdac, MultiBitAndOutOfRangeErrors)
{
    ddr_model(ECC_DDR3);
    ASSERT_TRUE(create("memory-controller@2000"));
    mem_ctl_info* mci = find_mci_by_dev(&pdev->dev);
    ASSERT_NE(mci, nullptr);
    test_support::console_capture cap;
    // Page 0x10000 is the very first of row 1, so this also checks the lower bound of the row
    // search.
    ddr_error(0x8, 0xdeadbeef, 0x01234567, 0x5a, 0x10000040);
    EXPECT_EQ(mci->ue_mc, 1u);
    EXPECT_EQ(mci->csrows[1]->ue_count, 1u);
    // With more than one bit wrong there is no single bit to correct, so no expected word is
    // worked out.
    EXPECT_FALSE(cap.has("Expected Data"));
    // Past every row: counted as no-info.
    ddr_error(0x4, 0, 1, 0, 0x1'2000'0000ull);
    // 0x120000000 is page 0x120000, far above the last row's end at 0x1ffff. The address needs the
    // extended register; its low half alone would be page 0x20000.
    EXPECT_TRUE(cap.has("PFN out of range!")) << test_support::console_text;
    EXPECT_EQ(mci->ce_noinfo_count, 1u);
    // Neither ECC bit (and no interrupt for it): the check clears it and
    // reports nothing.
    ddr_error(0x1, 0, 0, 0, 0);
    // Still set after the 20 ms of ddr_error(), since 0x1 is not among the enabled interrupts; the
    // check is therefore called by hand.
    EXPECT_EQ(host_edac_block_reg(&ddr, ERR_DETECT), 0x1u);
    fsl_mc_check(mci);
    EXPECT_EQ(host_edac_block_reg(&ddr, ERR_DETECT), 0u);
    // One uncorrected error and the corrected one without a row: the total includes errors that
    // could not be placed, and the last check added nothing.
    EXPECT_EQ(mci->ce_mc + mci->ue_mc, 2u);
}

// One flipped bit: the first three values are what the hardware captures, data_bit and bit tell
// where the flip is, and the want_ values are the word before it.
struct ecc_case {
    u32 hi, lo, ecc;
    bool data_bit;
    int bit;
    u32 want_hi, want_lo, want_ecc;
};
// The rows come from a file that the build names through this macro. They serve as a second source
// for the ECC, independent of the driver's own calculation.
const ecc_case ecc_cases[] = {
#include ORVEK_EDAC_ECC_CASES
};

TEST_F(FslEdac, EverySingleBitFlipIsDecodedAgainstTheParityOracle)
{
    // In poll mode a raise starts no interrupt handler, so the direct call of fsl_mc_check() below
    // can do the reporting within the loop.
    edac_op_state = EDAC_OPSTATE_POLL;
    ddr_model(ECC_DDR3);
    ASSERT_TRUE(create("memory-controller@2000"));
    mem_ctl_info* mci = find_mci_by_dev(&pdev->dev);
    ASSERT_NE(mci, nullptr);
    EXPECT_EQ(mci->op_state, OP_RUNNING_POLL);
    EXPECT_EQ(host_edac_block_reg(&ddr, ERR_INT_EN), 0u);
    const std::string n = "EDAC FSL_DDR MC" + std::to_string(mci->mc_idx) + ": ";
    char want[96];
    for (const ecc_case& c : ecc_cases) {
        // First the driver's ECC of the undamaged word must agree with the table; if it did not,
        // the decoding below would prove little.
        ASSERT_EQ(fsl_ddr_calculate_ecc(c.want_hi, c.want_lo), c.want_ecc);
        // Opened anew for each case, so that a match cannot come from the message of an earlier
        // one.
        test_support::console_capture cap;
        host_edac_block_set(&ddr, CAPTURE_DATA_HI, c.hi);
        host_edac_block_set(&ddr, CAPTURE_DATA_LO, c.lo);
        host_edac_block_set(&ddr, CAPTURE_ECC, c.ecc);
        host_edac_block_raise(&ddr, 0x4);
        fsl_mc_check(mci);
        std::string which = n + (c.data_bit ? "Faulty Data bit: " : "Faulty ECC bit: ") + std::to_string(c.bit);
        EXPECT_TRUE(cap.has(which + "\n")) << which << "\n" << test_support::console_text;
        std::snprintf(want, sizeof want, "Expected Data / ECC:\t0x%08x_%08x / 0x%02x\n", c.want_hi, c.want_lo,
                      c.want_ecc);
        EXPECT_TRUE(cap.has(want)) << want << test_support::console_text;
    }
    // One count per case: no flip was missed, reported twice or taken for an uncorrected error.
    EXPECT_EQ(mci->ce_mc, sizeof ecc_cases / sizeof ecc_cases[0]);
}

TEST_F(FslEdac, PolledDdrReportsWithinAPeriod)
{
    edac_op_state = EDAC_OPSTATE_POLL;
    ddr_model(ECC_DDR3);
    ASSERT_TRUE(create("memory-controller@2000"));
    mem_ctl_info* mci = find_mci_by_dev(&pdev->dev);
    ASSERT_NE(mci, nullptr);
    host_edac_block_set(&ddr, CAPTURE_ADDRESS, 0x2000);
    host_edac_block_raise(&ddr, 0x8);
    // Half a second is shorter than the poll period, so the error must still be uncounted.
    msleep(500);
    EXPECT_EQ(mci->ue_mc, 0u);
    // Brings the wait to 1200 ms, past one full period.
    msleep(700);
    EXPECT_EQ(mci->ue_mc, 1u);
    EXPECT_EQ(host_edac_block_reg(&ddr, ERR_DETECT), 0u);
}

TEST_F(FslEdac, LittleEndianControllerIsReadByteSwapped)
{
    // The model holds plain register values, so a controller of the other byte order is imitated
    // by swapping: 0x27000000 is stored as 0x00000027.
    ddr_model(__builtin_bswap32(ECC_DDR3));
    host_edac_block_set(&ddr, 0x000, __builtin_bswap32(0x0000000f));
    // Clears the second chip select that ddr_model() set, leaving one row; zero reads the same in
    // both byte orders.
    host_edac_block_set(&ddr, 0x008, 0);
    ASSERT_TRUE(create("le-memory-controller@2000"));
    mem_ctl_info* mci = find_mci_by_dev(&pdev->dev);
    ASSERT_NE(mci, nullptr);
    // (0xf + 1) * 16 MiB is 256 MiB, which ends at page 0xffff. Read without the swap, the bounds
    // would come out differently.
    EXPECT_EQ(mci->csrows[0]->last_page, 0xfffful);
    EXPECT_EQ(mci->dimms[0]->mtype, MEM_DDR3);
    // Writes have to be swapped as well: the driver's 0xc arrives in the model as 0x0c000000.
    EXPECT_EQ(host_edac_block_reg(&ddr, ERR_INT_EN), __builtin_bswap32(0xcu));
}

// ---- L2 ----

const std::string cpu = "/sys/devices/system/edac/cpu";

TEST_F(FslEdac, L2ProbeReportsAndRestores)
{
    l2_model();
    test_support::console_capture cap;
    ASSERT_TRUE(create("l2-cache-controller@20000")) << test_support::console_text;
    EXPECT_TRUE(cap.has("MPC85xx_edac L2 err registered"));
    EXPECT_TRUE(cap.has("MPC85xx_edac acquired irq "));
    // The boot value 0x1c is cleared for detection and comes back on removal at the end.
    EXPECT_EQ(host_edac_block_reg(&l2, 0x44), 0u);
    EXPECT_EQ(host_edac_block_reg(&l2, 0x48), 0x1du);
    EXPECT_GE(l2.detect_writes, 1u);
    EXPECT_EQ(sysfs_text::read(cpu + "/cpu0/L2/ce_count"), "0\n");

    // Offsets 0x20 and 0x50 are the high data word and the address capture, as the messages below
    // name them. Both are set before the raise.
    host_edac_block_set(&l2, 0x20, 0x11112222);
    host_edac_block_set(&l2, 0x50, 0x00abc000);
    host_edac_block_raise(&l2, 0x4);
    msleep(20);
    EXPECT_TRUE(cap.has("ECC Error in CPU L2 cache\n"));
    EXPECT_TRUE(cap.has("L2 Error Detect Register: 0x00000004\n"));
    EXPECT_TRUE(cap.has("L2 Error Capture Data High Register: 0x11112222\n"));
    EXPECT_TRUE(cap.has("L2 Error Address Capture Register: 0x00abc000\n"));
    auto* ctl = static_cast<edac_device_ctl_info*>(dev_get_drvdata(&pdev->dev));
    // The driver's device index need not be 0 when other tests ran before, so it is read from the
    // control structure.
    EXPECT_TRUE(cap.has("EDAC DEVICE" + std::to_string(ctl->dev_idx) +
                        ": CE: mpc85xx_l2_err instance: cpu0 block: L2 count: 1 'mpc85xx_l2_err'"))
        << test_support::console_text;
    EXPECT_EQ(sysfs_text::read(cpu + "/cpu0/L2/ce_count"), "1\n");
    host_edac_block_raise(&l2, 0x10);
    msleep(20);
    // 0x10 counts as uncorrected, where 0x4 above counted as corrected.
    EXPECT_EQ(sysfs_text::read(cpu + "/cpu0/L2/ue_count"), "1\n");
    EXPECT_EQ(host_edac_block_reg(&l2, 0x40), 0u);

    of_platform_device_destroy(&pdev->dev, nullptr);
    pdev = nullptr;
    EXPECT_EQ(host_edac_block_reg(&l2, 0x48), 0u);
    EXPECT_EQ(host_edac_block_reg(&l2, 0x44), 0x1cu);
    EXPECT_FALSE(sysfs_text::exists(cpu));
}

TEST_F(FslEdac, L2InjectionFiles)
{
    l2_model();
    ASSERT_TRUE(create("l2-cache-controller@20000"));
    EXPECT_EQ(sysfs_text::read(cpu + "/inject_ctrl"), "0x00000000");
    // The newline belongs to the 4 bytes taken, and does not disturb the number before it.
    EXPECT_EQ(sysfs_text::write(cpu + "/inject_ctrl", "0x5\n"), 4);
    EXPECT_EQ(host_edac_block_reg(&l2, 0x08), 5u);
    // Without a leading digit nothing is consumed: the write returns 0 and the register keeps its
    // 5.
    EXPECT_EQ(sysfs_text::write(cpu + "/inject_ctrl", "abc"), 0);
    EXPECT_EQ(host_edac_block_reg(&l2, 0x08), 5u);
    // The number the write begins with counts; the whole write is taken.
    EXPECT_EQ(sysfs_text::write(cpu + "/inject_ctrl", "7abc"), 4);
    EXPECT_EQ(host_edac_block_reg(&l2, 0x08), 7u);
    // The largest value that fits in 32 bits, read back as 0xffffffff; all 10 digits are consumed.
    EXPECT_EQ(sysfs_text::write(cpu + "/inject_data_hi", "4294967295"), 10);
    EXPECT_EQ(sysfs_text::read(cpu + "/inject_data_hi"), "0xffffffff");
    // A leading 0 means octal, so 012 puts 10 in the register, not 12.
    EXPECT_EQ(sysfs_text::write(cpu + "/inject_data_lo", "012"), 3);
    EXPECT_EQ(host_edac_block_reg(&l2, 0x04), 012u);
}

TEST_F(FslEdac, PolledL2ChecksEverySecond)
{
    edac_op_state = EDAC_OPSTATE_POLL;
    l2_model();
    ASSERT_TRUE(create("l2-cache-controller@20000"));
    // In poll mode the interrupt stays disabled, so the count below can come from the poll alone.
    EXPECT_EQ(host_edac_block_reg(&l2, 0x48), 0u);
    host_edac_block_raise(&l2, 0x1);
    // The first poll lands on a whole second, at most 1.75 s away.
    msleep(2100);
    EXPECT_EQ(sysfs_text::read(cpu + "/cpu0/L2/ue_count"), "1\n");
}

TEST_F(FslEdac, L2RefusedByTheCoreFailsTheProbe)
{
    // Every device index the driver could take is held by another device.
    std::vector<edac_device_ctl_info*> held;
    // Pointers again, since parent_dev must not be copied: a copy's destructor would unregister
    // the same device.
    std::vector<std::unique_ptr<edac_test::parent_dev>> parents;
    for (int idx = 0; idx < 32; idx++) {
        parents.push_back(std::make_unique<edac_test::parent_dev>(("edac-hold-" + std::to_string(idx)).c_str()));
        // Each holder has its own name and its own index, so no two of them clash with each other;
        // the driver's device is the one to be refused.
        edac_device_ctl_info* ctl =
            edac_device_alloc_ctl_info(0, ("hold" + std::to_string(idx)).c_str(), 1, "x", 1, 0, nullptr, 0, idx);
        ASSERT_NE(ctl, nullptr);
        ctl->dev = parents.back()->dev;
        ctl->dev_name = "hold";
        ASSERT_EQ(edac_device_add_device(ctl), 0);
        held.push_back(ctl);
    }
    l2_model();
    test_support::console_capture cap;
    EXPECT_FALSE(create("l2-cache-controller@20000"));
    EXPECT_TRUE(cap.has("mpc85xx_l2_err: probe of e0020000.l2-cache-controller failed with error -22"))
        << test_support::console_text;
    EXPECT_FALSE(cap.has("L2 err registered"));
    // The failed probe must leave no directory behind; the holders use other names, so cpu could
    // only be the driver's.
    EXPECT_FALSE(sysfs_text::exists(cpu));
    // Releases the indexes for the tests that follow. A parent must outlive the deletion that
    // looks it up, which the vector ensures by being destroyed at the end.
    for (size_t i = 0; i < held.size(); i++) {
        EXPECT_EQ(edac_device_del_device(parents[i]->dev), held[i]);
        edac_device_free_ctl_info(held[i]);
    }
}

}  // namespace
}  // namespace edac_fsl_tests
