// The Freescale MII management driver against the management block model:
// probe over the fixture nodes of each layout (bus identity, the TBI PHY's
// address, refusals and their unwinding), the read and write cycles with
// their bounded polls, reset, and the PHYs of the node created through the
// bus.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <orvek/console.h>
#include <orvek/errno.h>
#include <orvek/fsl_pq_mdio.h>
#include <orvek/host/etsec_model.h>
#include <orvek/host/models.h>
#include <orvek/mdio.h>
#include <orvek/of.h>
#include <orvek/of_platform.h>
#include <orvek/phy.h>
#include <orvek/platform_device.h>

#include "support/console_capture.h"

using namespace orvek;

namespace {

using test_support::console_capture;
using test_support::console_text;

// One controller node on its model, with PHY models behind it.
struct rig {
    host_etsec_mii mii{};
    host_mdio_bus hb{};
    std::unique_ptr<host_phy> phy1 = std::make_unique<host_phy>();
    std::unique_ptr<host_phy> tbi = std::make_unique<host_phy>();
    // Null means there is no device for the destructor to destroy. A test that destroys the device
    // itself must reset this.
    platform_device* pdev = nullptr;
    mii_bus* bus = nullptr;
    std::string log;
    // Set only once the model's init has succeeded, so a start() that stops early does not remove
    // a block that was never installed.
    bool mapped = false;

    // base: the model's block; the node's path under /mdio-tests.
    void start(phys_addr_t base, u32 size, u32 mii_offset, u32 tbipa_offset, const char* node)
    {
        // Both PHYs are set up before the first ASSERT that can leave start(), because the
        // destructor stops them unconditionally.
        host_phy_init(phy1.get(), 0x01410cc2);
        host_phy_init(tbi.get(), 0x01410000);
        hb.phy[1] = phy1.get();
        // A failing ASSERT returns from start() only, not from the calling test, so the tests
        // check bus again before using it.
        ASSERT_EQ(host_etsec_mii_init(&mii, HOST_CCSR_BASE + base, size, mii_offset, tbipa_offset, &hb, tbi.get()),
                  0);
        mapped = true;
        device_node* np = of_find_node_by_path((std::string("/mdio-tests/") + node).c_str());
        ASSERT_NE(np, nullptr) << node;
        // The capture spans device creation, so whatever probe prints ends up in log and can be
        // searched after the capture has ended.
        console_capture cap;
        pdev = of_platform_device_create(np, nullptr, nullptr);
        ASSERT_NE(pdev, nullptr);
        log = console_text;
        // Stays null when probe refused the node. The device itself still exists then, so pdev is
        // valid in the refusal tests too.
        bus = static_cast<mii_bus*>(platform_get_drvdata(pdev));
    }
    ~rig()
    {
        // The device goes first, while the registers and PHYs its driver works with are still in
        // place.
        if (pdev)
            of_platform_device_destroy(&pdev->dev, nullptr);
        host_phy_stop(phy1.get());
        host_phy_stop(tbi.get());
        if (mapped)
            host_etsec_mii_remove(&mii);
    }
};

TEST(FslPqMdio, GianfarMdioRegionAtTheMiiRegisters)
{
    rig r;
    // The node's region starts at the MII registers themselves: 0x24000 + 0x520 = 0x24520.
    r.start(0x24000, 0x1000, 0x520, 0x030, "mdio@24520");
    ASSERT_NE(r.bus, nullptr) << r.log;
    EXPECT_STREQ(r.bus->name, "Freescale PowerQUICC MII Bus");
    EXPECT_STREQ(r.bus->id, "mdio@e0024520");
    EXPECT_EQ(r.bus->parent, &r.pdev->dev);
    EXPECT_STREQ(r.pdev->dev.driver->name, "fsl-pq_mdio");
    // The TBI address goes to the controller's TBIPA, 0x4f0 before the region.
    EXPECT_EQ(r.mii.tbipa, 0x11u);
    EXPECT_EQ(r.mii.tbipa_writes, 1u);
    // Registration reset the block and created the node's PHY.
    EXPECT_GE(r.mii.resets, 1u);
    EXPECT_EQ(r.mii.miimcfg, MIIMCFG_INIT_VALUE);
    phy_device* phy = mdiobus_get_phy(r.bus, 1);
    ASSERT_NE(phy, nullptr);
    // The ID joins the two ID registers, 0x0141 as the high half and 0x0cc2 as the low half.
    EXPECT_EQ(phy->phy_id, 0x01410cc2u);
}

TEST(FslPqMdio, ReadAndWriteCyclesReachThePhyAndTheTbiPhy)
{
    rig r;
    r.start(0x24000, 0x1000, 0x520, 0x030, "mdio@24520");
    ASSERT_NE(r.bus, nullptr) << r.log;
    // The next cycle has to poll past five busy indications, well within the driver's limit.
    r.mii.busy_reads = 5;
    EXPECT_EQ(mdiobus_read(r.bus, 1, MII_PHYSID1), 0x0141);
    // PHY 1 in the bits from 8 up and register 2 below them give 0x102. This is checked before the
    // write, which loads another address.
    EXPECT_EQ(r.mii.miimadd, (1u << 8) | MII_PHYSID1);
    EXPECT_EQ(mdiobus_write(r.bus, 1, MII_ADVERTISE, 0x0061), 0);
    EXPECT_EQ(r.phy1->adv, 0x0061);
    // The TBI PHY answers at the TBIPA address.
    EXPECT_EQ(mdiobus_read(r.bus, 0x11, MII_PHYSID1), 0x0141);
    EXPECT_EQ(mdiobus_read(r.bus, 0x11, MII_PHYSID2), 0x0000);
    // Nothing at another address.
    EXPECT_EQ(mdiobus_read(r.bus, 9, MII_BMSR), 0xffff);
}

// One stuck indicator and the cycle run against it. want also selects the expected number of
// polls.
struct poll_case {
    const char* what;
    bool stuck_busy, stuck_notvalid, write;
    int want;
};

TEST(FslPqMdio, CyclesGiveUpAfterAThousandFurtherPolls)
{
    rig r;
    r.start(0x24000, 0x1000, 0x520, 0x030, "mdio@24520");
    ASSERT_NE(r.bus, nullptr) << r.log;
    const poll_case cases[] = {
        {"read, not valid only", false, true, false, -ETIMEDOUT},
        {"read, busy", true, false, false, -ETIMEDOUT},
        {"write, busy", true, false, true, -ETIMEDOUT},
        {"write ignores not valid", false, true, true, 0},
    };
    for (const poll_case& c : cases) {
        // Both flags are assigned every round, so no case inherits the previous one's fault.
        r.mii.stuck_busy = c.stuck_busy;
        r.mii.stuck_notvalid = c.stuck_notvalid;
        unsigned before = r.mii.ind_reads;
        // The driver's functions are called directly, so the poll count belongs to exactly one
        // cycle.
        int got = c.write ? fsl_pq_mdio_write(r.bus, 1, MII_ADVERTISE, 0x1e1) : fsl_pq_mdio_read(r.bus, 1, MII_BMSR);
        EXPECT_EQ(got, c.want) << c.what;
        // A cycle that gives up has read the indicators once and then MII_TIMEOUT more times; one
        // that finds them clear needs a single read.
        EXPECT_EQ(r.mii.ind_reads - before, c.want ? 1u + MII_TIMEOUT : 1u) << c.what;
    }
    // The last case leaves stuck_notvalid set, which would time out the reads below whatever
    // busy_reads says.
    r.mii.stuck_busy = r.mii.stuck_notvalid = false;
    // Completing on the last allowed poll still succeeds.
    r.mii.busy_reads = MII_TIMEOUT;
    EXPECT_EQ(fsl_pq_mdio_read(r.bus, 1, MII_PHYSID1), 0x0141);
    // One more busy indication uses up all 1 + MII_TIMEOUT polls, so the idle state is never seen.
    r.mii.busy_reads = MII_TIMEOUT + 1;
    EXPECT_EQ(fsl_pq_mdio_read(r.bus, 1, MII_PHYSID1), -ETIMEDOUT);
}

TEST(FslPqMdio, AddressesBeyondTheFieldsAreRefused)
{
    rig r;
    r.start(0x24000, 0x1000, 0x520, 0x030, "mdio@24520");
    ASSERT_NE(r.bus, nullptr) << r.log;
    // Probe has already run cycles, so the counters are compared with their values from here on.
    unsigned reads = r.mii.read_cycles, writes = r.mii.write_cycles;
    // Register 0x101 would become PHY 1's register 1 of address 0x01 | 1.
    EXPECT_EQ(fsl_pq_mdio_read(r.bus, 0, 0x101), -EINVAL);
    EXPECT_EQ(fsl_pq_mdio_read(r.bus, 0, 32), -EINVAL);
    // Unchecked, PHY 0 with register 0x100 would make the address word 0x100, a write to register
    // 0 of PHY 1.
    EXPECT_EQ(fsl_pq_mdio_write(r.bus, 0, 0x100, 0), -EINVAL);
    EXPECT_EQ(fsl_pq_mdio_read(r.bus, 32, 1), -EINVAL);
    EXPECT_EQ(fsl_pq_mdio_write(r.bus, -1, 1, 0), -EINVAL);
    // Unchanged counters show that the refusals came before any cycle was started.
    EXPECT_EQ(r.mii.read_cycles, reads);
    EXPECT_EQ(r.mii.write_cycles, writes);
    // 31 is the largest value either five-bit field holds, so this one is accepted; no PHY is
    // there and the read gives all ones.
    EXPECT_EQ(fsl_pq_mdio_read(r.bus, 31, 31), 0xffff);
}

TEST(FslPqMdio, ResetTimeOutIsReported)
{
    rig r;
    r.start(0x24000, 0x1000, 0x520, 0x030, "mdio@24520");
    ASSERT_NE(r.bus, nullptr) << r.log;
    // A reset that works first shows that the later failure comes from reset_stuck alone.
    EXPECT_EQ(fsl_pq_mdio_reset(r.bus), 0);
    r.mii.reset_stuck = true;
    console_capture cap;
    EXPECT_EQ(fsl_pq_mdio_reset(r.bus), -EBUSY);
    EXPECT_TRUE(cap.has("timeout waiting for MII bus")) << console_text;
    // The error path has to release the bus lock as well, or the next access through the bus would
    // block for good.
    EXPECT_FALSE(mutex_is_locked(&r.bus->mdio_lock));
}

TEST(FslPqMdio, WholeControllerRegionTakesTbipaAtItsOffset)
{
    rig r;
    // Here the region starts at the controller's base, so the driver has to add 0x520 itself to
    // reach the MII registers. The PHY read at the end depends on that.
    r.start(0x25000, 0x1000, 0x520, 0x030, "mdio@25000");
    ASSERT_NE(r.bus, nullptr) << r.log;
    EXPECT_STREQ(r.bus->id, "mdio@e0025000");
    EXPECT_EQ(r.mii.tbipa, 0x1du);
    EXPECT_EQ(mdiobus_read(r.bus, 1, MII_PHYSID2), 0x0cc2);
}

TEST(FslPqMdio, Etsec2WithoutTbiChildWritesNoAddress)
{
    rig r;
    r.start(0x26000, 0x1000, 0x520, 0x000, "mdio@26000");
    ASSERT_NE(r.bus, nullptr) << r.log;
    EXPECT_EQ(r.mii.tbipa_writes, 0u);
    // Having no TBI PHY is not an error: the bus is registered all the same.
    EXPECT_EQ(r.bus->state, MDIOBUS_REGISTERED);
}

TEST(FslPqMdio, RegionTooSmallForTheMiiRegistersFails)
{
    rig r;
    // The model's block has its full 0x1000 bytes, so the refusal can come only from the size the
    // node gives.
    r.start(0x27000, 0x1000, 0x520, 0x000, "mdio@27000");
    EXPECT_EQ(r.bus, nullptr);
    EXPECT_EQ(r.pdev->dev.driver, nullptr);
    EXPECT_NE(r.log.find("invalid register map"), std::string::npos) << r.log;
    // Probe gave up before it touched the hardware.
    EXPECT_EQ(r.mii.resets, 0u);
}

TEST(FslPqMdio, TbiChildWithoutAddressFailsBusy)
{
    rig r;
    r.start(0x28000, 0x1000, 0x520, 0x000, "mdio@28000");
    EXPECT_EQ(r.bus, nullptr);
    EXPECT_EQ(r.pdev->dev.driver, nullptr);
    EXPECT_NE(r.log.find("missing 'reg' property in node /mdio-tests/mdio@28000/tbi-phy"), std::string::npos)
        << r.log;
    EXPECT_EQ(r.mii.tbipa_writes, 0u);
}

TEST(FslPqMdio, TbiRegisterPastTheRegionIsReportedAndProbeGoesOn)
{
    rig r;
    // The region starts at 0x120 and TBIPA lies at 0x154, which is 0x34 into it. A four-byte
    // register there ends at 0x38, the minimum size the message names.
    r.start(0x29000, 0x1000, 0x120, 0x154, "mdio@29120");
    ASSERT_NE(r.bus, nullptr) << r.log;
    EXPECT_NE(r.log.find("invalid register map (should be at least 0x0038 to contain TBI address)"),
              std::string::npos)
        << r.log;
    EXPECT_EQ(r.mii.tbipa_writes, 0u);
    EXPECT_EQ(r.bus->state, MDIOBUS_REGISTERED);
    // The MII registers are within the region, so cycles work even though the TBI address was not
    // set.
    EXPECT_EQ(mdiobus_read(r.bus, 1, MII_PHYSID1), 0x0141);
}

TEST(FslPqMdio, SecondRegionTakesTheTbiAddress)
{
    rig r;
    // The block at 0x2a000 holds the MII registers at 0x520; the node's second
    // region is the TBIPA of the block at 0x2b000.
    r.start(0x2a000, 0x2000, 0x520, 0x1030, "mdio@2a520");
    ASSERT_NE(r.bus, nullptr) << r.log;
    EXPECT_EQ(r.mii.tbipa, 7u);
    // The byte offset 0x30 becomes word index 12.
    EXPECT_EQ(r.mii.other[0x30 / 4], 0u) << "the first block's TBIPA is left alone";
}

TEST(FslPqMdio, RemoveUnregistersTheBus)
{
    rig r;
    r.start(0x24000, 0x1000, 0x520, 0x030, "mdio@24520");
    ASSERT_NE(r.bus, nullptr) << r.log;
    EXPECT_NE(mdio_find_bus("mdio@e0024520"), nullptr);
    put_device(&mdio_find_bus("mdio@e0024520")->dev);
    put_device(&mdio_find_bus("mdio@e0024520")->dev);
    of_platform_device_destroy(&r.pdev->dev, nullptr);
    // Keeps the rig's destructor from destroying the device a second time.
    r.pdev = nullptr;
    EXPECT_EQ(mdio_find_bus("mdio@e0024520"), nullptr);
}

}  // namespace
