// The Freescale PCI error driver against the error-block model: the
// registers each kind of controller (PCI, PCIe) takes over and gives back,
// parity and other errors through the interrupt and the poll, the silent
// master abort, and the PCIe capture registers.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/delay.h>
#include <orvek/edac.h>
#include <orvek/errno.h>
#include <orvek/host/models.h>
#include <orvek/of.h>
#include <orvek/platform_device.h>

#include "drivers/pci/pci_support.h"
#include "edac_support.h"
#include "lib/sysfs_text.h"
#include "support/board_mpic.h"
#include "support/console_capture.h"

namespace edac_fsl_pci_tests {
namespace {

using namespace orvek;
using mpic = test_support::board_mpic;

// Runs the PCI error driver against a modelled register block, standing at the place where the
// node's controller has its error registers. SetUp loads the block with boot values, and create()
// registers the platform device, which makes the driver probe. Tests then raise error bits, sleep
// while the interrupt or poll handles them, and compare registers, counters and console text.
// Removing the device must bring the boot values back, so it has to happen while the block is
// still mapped.
constexpr phys_addr_t PCI_ERR_BASE = HOST_CCSR_BASE + 0x9000 + 0xe00;
constexpr unsigned PCI_SOURCE = 20;
// Offsets from PCI_ERR_BASE. The names follow the PCI layout; on a PCIe controller the driver uses
// some of the same offsets for other registers, as the PCIe test shows.
constexpr u32 ERR_DR = 0x00, ERR_CAP_DR = 0x04, ERR_EN = 0x08, ERR_ADDR = 0x10, GAS_TIMR = 0x20;
// Nothing in the model holds back detection: the driver's capture disable
// only affects captures.
constexpr u32 NO_DISABLE = 0x3c;

// Shared by the tests, and initialised again in each SetUp.
host_edac_block block;

class FslPciEdac : public ::testing::Test {
public:
    // Non-null means TearDown still has a device to unregister. A test that unregisters it itself
    // must set this back to null.
    platform_device* pdev = nullptr;
    device_node* np = nullptr;
    int saved_state = 0;
    static void SetUpTestSuite() { ASSERT_TRUE(mpic::start({PCI_SOURCE})); }
    static void TearDownTestSuite() { mpic::stop({PCI_SOURCE}); }
    void SetUp() override
    {
        // Saved before the first assertion: TearDown runs even when SetUp fails, and would
        // otherwise write a wrong mode back.
        saved_state = edac_op_state;
        np = of_find_node_by_path("/soc@e0000000/pcie@9000");
        ASSERT_NE(np, nullptr);
        ASSERT_EQ(host_edac_block_init(&block, PCI_ERR_BASE, 0x100, ERR_DR, NO_DISABLE, ERR_EN, host_board_mpic(),
                                       PCI_SOURCE),
                  0);
        // Three different values that the driver would not choose itself, so that restoring, or
        // leaving alone, can be told from a fresh setting.
        host_edac_block_set(&block, ERR_CAP_DR, 0x11);
        host_edac_block_set(&block, ERR_EN, 0x5);
        host_edac_block_set(&block, ERR_ADDR, 0x22);
    }
    void TearDown() override
    {
        // Goes before the block is unmapped, because the driver's removal still writes the saved
        // values to its registers.
        if (pdev)
            platform_device_unregister(pdev);
        host_mmio_unregister(PCI_ERR_BASE);
        edac_op_state = saved_state;
        // This global is not saved; each test finds it at 0 unless it sets it.
        check_pci_errors = 0;
    }
    // The device the host-bridge code makes for the bridge; whether a
    // driver bound it.
    bool create(bool with_data = true)
    {
        platform_device_info info = {};
        info.name = "mpc85xx-pci-edac";
        info.id = PLATFORM_ID_AUTO;
        if (with_data) {
            // The platform data is the node pointer itself, so its size is that of a pointer, not
            // of a node.
            info.data = &np;
            info.size_data = sizeof np;
        }
        pdev = platform_device_register_full(&info);
        EXPECT_FALSE(IS_ERR(pdev));
        if (IS_ERR(pdev)) {
            // An error pointer must not stay here: TearDown tests for null alone and would try to
            // unregister it.
            pdev = nullptr;
            return false;
        }
        // Registration succeeds even if the probe fails, so the outcome is read from the bound
        // driver. A device that was refused stays in pdev for TearDown.
        return pdev->dev.driver != nullptr;
    }
    // Meaningful after a successful create(), when the probe has stored its control structure as
    // driver data.
    edac_pci_ctl_info* source() { return static_cast<edac_pci_ctl_info*>(dev_get_drvdata(&pdev->dev)); }
};

TEST_F(FslPciEdac, PciControllerTakesOverAndRestores)
{
    test_support::console_capture cap;
    ASSERT_TRUE(create()) << test_support::console_text;
    EXPECT_TRUE(cap.has("MPC85xx_edac acquired irq "));
    EXPECT_TRUE(cap.has("MPC85xx_edac PCI err registered"));
    EXPECT_EQ(host_edac_block_reg(&block, ERR_CAP_DR), 0x40u);
    // The complement of 0x40, the master abort bit: all other errors are enabled. The same bit is
    // set in ERR_CAP_DR, which disables its capture.
    EXPECT_EQ(host_edac_block_reg(&block, ERR_EN), 0xffffffbfu);
    EXPECT_EQ(host_edac_block_reg(&block, GAS_TIMR), 1u);
    EXPECT_GE(block.detect_writes, 1u);
    edac_pci_ctl_info* pci = source();
    ASSERT_NE(pci, nullptr);
    EXPECT_EQ(pci->op_state, OP_RUNNING_INTERRUPT);
    // The index is taken from the controller instead of assuming 0, since other tests in the same
    // process may have used up lower ones.
    const std::string dir = "/sys/devices/system/edac/pci/pci" + std::to_string(pci->pci_idx);
    EXPECT_EQ(sysfs_text::read(dir + "/pe_count"), "0\n");
    EXPECT_EQ(sysfs_text::read(dir + "/npe_count"), "0\n");
    EXPECT_TRUE(sysfs_text::exists("/sys/bus/platform/drivers/mpc85xx_pci_err"));
    EXPECT_FALSE(sysfs_text::exists("/sys/bus/platform/drivers/mpc85xx_pci_err/unbind"));

    // A parity error, then another kind, through the interrupt.
    host_edac_block_raise(&block, 0x100);
    msleep(20);
    EXPECT_TRUE(cap.has("PCI error(s) detected\n"));
    EXPECT_TRUE(cap.has("PCI/X ERR_DR register: 0x000100\n")) << test_support::console_text;
    EXPECT_EQ(sysfs_text::read(dir + "/pe_count"), "1\n");
    EXPECT_EQ(sysfs_text::read(dir + "/npe_count"), "0\n");
    host_edac_block_raise(&block, 0x200);
    msleep(20);
    // 0x200 is not a parity error: npe_count moves while pe_count stays at the 1 left by 0x100.
    EXPECT_EQ(sysfs_text::read(dir + "/pe_count"), "1\n");
    EXPECT_EQ(sysfs_text::read(dir + "/npe_count"), "1\n");
    // The handler has to clear what it reported, or the same bits would be found again.
    EXPECT_EQ(host_edac_block_reg(&block, ERR_DR), 0u);

    platform_device_unregister(pdev);
    pdev = nullptr;
    // The block is still mapped here, so the values written by the removal can be read: 0x11 and
    // 0x5 again, as SetUp set them.
    EXPECT_EQ(host_edac_block_reg(&block, ERR_CAP_DR), 0x11u);
    EXPECT_EQ(host_edac_block_reg(&block, ERR_EN), 0x5u);
    EXPECT_FALSE(sysfs_text::exists(dir));
}

TEST_F(FslPciEdac, PolledMasterAbortIsClearedSilently)
{
    // Must come before create(), as the probe picks interrupt or poll from this global. TearDown
    // puts it back.
    edac_op_state = EDAC_OPSTATE_POLL;
    ASSERT_TRUE(create());
    edac_pci_ctl_info* pci = source();
    EXPECT_EQ(pci->op_state, OP_RUNNING_POLL);
    check_pci_errors = 1;
    test_support::console_capture cap;
    host_edac_block_raise(&block, 0x40);
    // Long enough for a poll to come round; the cleared register below proves that one did.
    msleep(2100);
    EXPECT_EQ(host_edac_block_reg(&block, ERR_DR), 0u);
    EXPECT_FALSE(cap.has("PCI error(s) detected")) << test_support::console_text;
    // Neither counter may move: the abort bit is wiped without being reported.
    EXPECT_EQ(atomic_read(&pci->pe_count) + atomic_read(&pci->npe_count), 0);
    // A parity error after the abort shows that polling is still alive and that the silence above
    // was specific to 0x40.
    host_edac_block_raise(&block, 0x400);
    msleep(1100);
    EXPECT_EQ(atomic_read(&pci->pe_count), 1);
}

TEST_F(FslPciEdac, WithoutPlatformDataTheProbeFails)
{
    test_support::console_capture cap;
    EXPECT_FALSE(create(false));
    EXPECT_TRUE(cap.has("no platform data")) << test_support::console_text;
    // The probe gave up before it touched the registers.
    EXPECT_EQ(block.detect_writes, 0u);
}

TEST_F(FslPciEdac, PcieControllerUsesItsCaptureRegisters)
{
    // The bridge's root bus, with the PCI Express capability on its own
    // function.
    pci_test::topology t;
    pci_test::host_ctx ctx;
    // The context needs the root before make_root, which is given the context to build the bus
    // from.
    ctx.root = t.root;
    host_pci_function* root_port = t.function(t.root, 0, 0x1957, 0x0781, 0x06040000, 1);
    host_pci_add_pcie_cap(root_port, 4, 0, false, 0);
    pci_bus* bus = pci_test::make_root(&ctx);
    ASSERT_NE(bus, nullptr);
    // Ties the bus to the same node that create() passes as platform data; the driver has no other
    // link here from its device to the bridge.
    device_set_node(&bus->dev, of_fwnode_handle(np));

    test_support::console_capture cap;
    ASSERT_TRUE(create()) << test_support::console_text;
    // The complement of 0x00020000, the one bit written to the register at 0x10 on the next line:
    // one error is held back and the rest enabled.
    EXPECT_EQ(host_edac_block_reg(&block, ERR_EN), 0xfffdffffu);
    EXPECT_EQ(host_edac_block_reg(&block, ERR_ADDR), 0x00020000u);
    // Still the boot value: the PCIe path leaves this register alone, where the PCI path wrote
    // 0x40.
    EXPECT_EQ(host_edac_block_reg(&block, ERR_CAP_DR), 0x11u);
    edac_pci_ctl_info* pci = source();
    // On PCIe, offset 0x20 is the capture status and 0x28 the first capture register, as the
    // messages below show. They are filled before the raise, because the interrupt may read them
    // at once.
    host_edac_block_set(&block, GAS_TIMR, 0x80);
    host_edac_block_set(&block, 0x28, 0xabcd0123);
    host_edac_block_raise(&block, 0x10);
    msleep(20);
    EXPECT_TRUE(cap.has("PCIe error(s) detected\n"));
    EXPECT_TRUE(cap.has("PCIe ERR_DR register: 0x00000010\n"));
    EXPECT_TRUE(cap.has("PCIe ERR_CAP_STAT register: 0x00000080\n"));
    EXPECT_TRUE(cap.has("PCIe ERR_CAP_R0 register: 0xabcd0123\n"));
    // The 0x80 put there plus bit 0, which the driver writes after reading the captures.
    EXPECT_EQ(host_edac_block_reg(&block, GAS_TIMR), 0x81u);
    // PCIe errors are logged but counted in neither of the two PCI counters.
    EXPECT_EQ(atomic_read(&pci->pe_count) + atomic_read(&pci->npe_count), 0);

    platform_device_unregister(pdev);
    pdev = nullptr;
    EXPECT_EQ(host_edac_block_reg(&block, ERR_ADDR), 0x22u);
    EXPECT_EQ(host_edac_block_reg(&block, ERR_EN), 0x5u);
    // The device is gone by now, so the node can be detached and then the bus removed.
    device_set_node(&bus->dev, nullptr);
    pci_test::remove_root(bus);
}

TEST_F(FslPciEdac, RefusedByTheCoreFailsTheProbe)
{
    // Every PCI index the driver could take is held by another source.
    std::vector<edac_pci_ctl_info*> held;
    // Held by pointer because parent_dev unregisters in its destructor: a growing vector of plain
    // objects would copy them and unregister the originals.
    std::vector<std::unique_ptr<edac_test::parent_dev>> parents;
    for (int idx = 0; idx < 32; idx++) {
        parents.push_back(std::make_unique<edac_test::parent_dev>(("edac-pci-hold-" + std::to_string(idx)).c_str()));
        edac_pci_ctl_info* pci = edac_pci_alloc_ctl_info(0, "hold");
        pci->dev = parents.back()->dev;
        pci->dev_name = "hold";
        // The index is given explicitly, so 0 to 31 are taken for certain.
        ASSERT_EQ(edac_pci_add_device(pci, idx), 0);
        held.push_back(pci);
    }
    test_support::console_capture cap;
    EXPECT_FALSE(create());
    // The automatic id makes the device name unpredictable, so it is read from pdev, which remains
    // set after a failed probe. -22 is -EINVAL.
    EXPECT_TRUE(cap.has("mpc85xx_pci_err: probe of " + std::string(dev_name(&pdev->dev)) + " failed with error -22"))
        << test_support::console_text;
    EXPECT_FALSE(cap.has("PCI err registered"));
    // Each source is deleted through its parent and then freed; the parents go last, when the
    // vector is destroyed.
    for (size_t i = 0; i < held.size(); i++) {
        EXPECT_EQ(edac_pci_del_device(parents[i]->dev), held[i]);
        edac_pci_free_ctl_info(held[i]);
    }
}

}  // namespace
}  // namespace edac_fsl_pci_tests
