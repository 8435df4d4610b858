// PHY devices: identifiers and creation, the module request, driver
// registration refusals, probing, attachment with its sysfs links, failures
// injected at each step leaving nothing behind, fixups, packages and the
// internal-delay look-up.
#include <string>
#include <vector>

#include "phy_support.h"

#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>

using namespace orvek;
using namespace phy_test;

namespace {

// The loader wrapper fills this list and the tests read it; the fixture clears it before each
// test.
std::vector<std::string> module_requests;
int module_result;

}  // namespace

// The module loader: records the names asked for and answers the test's
// result.
extern "C" int __wrap__ZN5orvek14request_moduleEPKcz(const char* fmt, ...)
{
    // The function carries the mangled name of the loader call behind __wrap_, the form the
    // linker's wrap option looks for, and extern "C" keeps it from being mangled again. The buffer
    // has room for "mdio:" with 32 digits and the terminator, 38 bytes; vsnprintf would cut off
    // anything longer.
    char name[64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(name, sizeof name, fmt, ap);
    va_end(ap);
    module_requests.push_back(name);
    return module_result;
}

namespace {

// The driver's mask drops the low four bits, so every identifier from 0x00221620 to 0x0022162f
// matches it as well.
constexpr u32 TEST_ID = 0x00221622;

// A driver for TEST_ID whose hooks fail on demand.
struct hook_faults {
    // The error fields are what the hooks return, with 0 for success; the second row counts calls.
    // Assigning {} to the object clears both.
    int probe, soft_reset, config_init, config_intr, fixup;
    int probes, removes, config_inits;
} faults;

int t_probe(phy_device*)
{
    // The call is counted before the result is known, so a failing probe counts too.
    faults.probes++;
    return faults.probe;
}
void t_remove(phy_device*) { faults.removes++; }
// Without an injected error the real generic reset runs against the model.
int t_soft_reset(phy_device* p) { return faults.soft_reset ? faults.soft_reset : genphy_soft_reset(p); }
int t_config_init(phy_device*)
{
    faults.config_inits++;
    return faults.config_init;
}
int t_config_intr(phy_device*) { return faults.config_intr; }

phy_driver test_driver = {
    .mdiodrv = {},
    .phy_id = TEST_ID,
    .name = "test PHY",
    .phy_id_mask = 0xfffffff0,
    .soft_reset = t_soft_reset,
    .config_init = t_config_init,
    .probe = t_probe,
    .config_intr = t_config_intr,
    .remove = t_remove,
};

struct PhyDevice : ::testing::Test {
    // The driver is registered once for the whole suite, so each bus that carries TEST_ID binds it
    // during its own registration.
    static void SetUpTestSuite() { ASSERT_EQ(phy_driver_register(&test_driver, nullptr), 0); }
    static void TearDownTestSuite() { phy_driver_unregister(&test_driver); }
    void SetUp() override
    {
        // These are file-level objects that outlive a test, so a fault or a request left over from
        // one test would leak into the next. -ENOENT is the loader answer that still lets a device
        // be created.
        faults = {};
        module_requests.clear();
        module_result = -ENOENT;
    }
};

TEST_F(PhyDevice, AllOnesIdentifierIsNoDeviceAndZeroIsRetriedThroughClause45)
{
    test_bus tb;
    // The bus is allocated here and registered only at reg(), because the scan reads the
    // identifiers and the model has to be filled in first.
    tb.alloc((1u << 1) | (1u << 2), 0, true);
    // All ones is what a read gives when nobody drives the bus, so address 1 has to count as
    // empty.
    tb.phy[1]->phy_id = 0xffffffff;
    tb.phy[2]->phy_id = 0;
    // Bit 1 of the first device word announces MMD 1, and the two identifier halves make
    // 0x01410e00. On this bus the Clause 45 hooks are taken away, so the scan cannot use any of
    // it.
    host_phy_mmd_set(tb.phy[2], 1, MDIO_DEVS1, 0x0002);
    host_phy_mmd_set(tb.phy[2], 1, MDIO_DEVID1, 0x0141);
    host_phy_mmd_set(tb.phy[2], 1, MDIO_DEVID2, 0x0e00);
    // A set bit in phy_mask keeps the scan away from that address, so the complement leaves just 1
    // and 2.
    tb.bus->phy_mask = ~((1u << 1) | (1u << 2));
    tb.bus->read_c45 = nullptr;  // the scan itself only by Clause 22
    tb.bus->write_c45 = nullptr;
    ASSERT_EQ(tb.reg(), 0);
    EXPECT_EQ(mdiobus_get_phy(tb.bus, 1), nullptr);
    ASSERT_NE(mdiobus_get_phy(tb.bus, 2), nullptr);
    EXPECT_FALSE(mdiobus_get_phy(tb.bus, 2)->is_c45);  // no Clause-45 hook: created as Clause 22
    tb.destroy();

    // The same PHY again, this time with the Clause 45 hooks in place. The zero identifier now
    // leads to a second try, which finds MMD 1; phy_id stays 0 and the identity is in
    // device_ids[1].
    test_bus tb2;
    tb2.alloc(1u << 2, 0, true);
    host_phy_mmd_set(tb2.phy[2], 1, MDIO_DEVS1, 0x0002);
    host_phy_mmd_set(tb2.phy[2], 1, MDIO_DEVID1, 0x0141);
    host_phy_mmd_set(tb2.phy[2], 1, MDIO_DEVID2, 0x0e00);
    ASSERT_EQ(tb2.reg(), 0);
    phy_device* phydev = mdiobus_get_phy(tb2.bus, 2);
    ASSERT_NE(phydev, nullptr);
    EXPECT_TRUE(phydev->is_c45);
    EXPECT_EQ(phydev->phy_id, 0u);
    EXPECT_EQ(phydev->c45_ids.device_ids[1], 0x01410e00u);
}

TEST_F(PhyDevice, VendorMmd30IsSkippedForTheTwoQuirkIdentifiers)
{
    // The third identifier shares its upper half with the other two and acts as the control, where
    // MMD 30 must be read.
    for (u32 id1 : {0x001cc849u, 0x001cc84au, 0x001cc800u}) {
        test_bus tb;
        tb.alloc(1u << 0, 0, true);
        // Clause 22 reports nothing at this address, so the device can only come from the Clause
        // 45 part of the scan.
        tb.phy[0]->phy_id = 0xffffffff;
        host_phy* m = tb.phy[0];
        host_phy_mmd_set(m, 1, MDIO_DEVS1, 0x0002);
        // The second device word covers MMDs 16 to 31, so bit 14 stands for 16 + 14 = 30.
        host_phy_mmd_set(m, 1, MDIO_DEVS2, 0x4000);  // MMD 30
        host_phy_mmd_set(m, 1, MDIO_DEVID1, u16(id1 >> 16));
        host_phy_mmd_set(m, 1, MDIO_DEVID2, u16(id1));
        host_phy_mmd_set(m, 30, MDIO_STAT2, 0x8000);  // present
        host_phy_mmd_set(m, 30, MDIO_DEVID1, 0xaaaa);
        host_phy_mmd_set(m, 30, MDIO_DEVID2, 0xbbbb);
        ASSERT_EQ(tb.reg(), 0);
        phy_device* phydev = mdiobus_get_phy(tb.bus, 0);
        ASSERT_NE(phydev, nullptr);
        // MMD 30 answers in all three rounds. The control joins its halves to 0xaaaabbbb, while
        // the quirk identifiers must leave the entry at all ones, the value for an identifier that
        // was not read.
        u32 want = id1 == 0x001cc800u ? 0xaaaabbbbu : 0xffffffffu;
        EXPECT_EQ(phydev->c45_ids.device_ids[30], want) << std::hex << id1;
    }
}

TEST_F(PhyDevice, TheModuleRequestNamesTheIdentifierInBinaryAndOnlyNoSuchModuleIsHarmless)
{
    test_bus tb;
    tb.create(1u << 3, 0x01410cc2);
    ASSERT_FALSE(module_requests.empty());
    // The digits run from the highest bit down: 0x0141 gives 0000000101000001 and 0x0cc2 gives
    // 0000110011000010.
    EXPECT_EQ(module_requests.back(), "mdio:00000001010000010000110011000010");

    test_bus tb2;
    tb2.alloc(1u << 3, 0x01410cc2);
    module_result = -ENOMEM;
    // Any other loader error fails the creation, and so the scan and the
    // registration; the half-made device is released.
    EXPECT_EQ(tb2.reg(), -ENOMEM);
    EXPECT_EQ(tb2.bus->mdio_map[3], nullptr);
    // Calling the creation directly shows where the error starts: it comes back as an error
    // pointer, not as null, so a caller has to test with IS_ERR.
    EXPECT_EQ(get_phy_device(tb2.bus, 3, false), ERR_PTR<phy_device>(-ENOMEM));
    module_result = -ENOENT;
    // The same bus object registers after the failed try, so the failure left nothing that stands
    // in the way.
    EXPECT_EQ(tb2.reg(), 0);
    EXPECT_NE(mdiobus_get_phy(tb2.bus, 3), nullptr);
}

TEST_F(PhyDevice, DriverRegistrationRefusesFeaturesWithGetFeatures)
{
    // A fixed feature list and a get_features hook would be two sources for the same abilities, so
    // a driver that has both is refused.
    phy_driver bad = {.mdiodrv = {}, .phy_id = 1, .name = "bad", .phy_id_mask = ~0u, .features = phy_basic_features,
                      .get_features = genphy_read_abilities};
    EXPECT_EQ(phy_driver_register(&bad, nullptr), -EINVAL);
    phy_driver a = {.mdiodrv = {}, .phy_id = 2, .name = "array a", .phy_id_mask = ~0u};
    phy_driver b = {.mdiodrv = {}, .phy_id = 3, .name = "array b", .phy_id_mask = ~0u, .features = phy_basic_features,
                    .get_features = genphy_read_abilities};
    phy_driver arr[2] = {a, b};
    // The first entry registers and the second is refused, so the first has to be taken out again.
    // A leftover would point into arr, which lives on this test's stack.
    EXPECT_EQ(phy_drivers_register(arr, 2, nullptr), -EINVAL);
    EXPECT_EQ(driver_find("array a", &mdio_bus_type), nullptr);  // unwound
}

TEST_F(PhyDevice, AMatchingDriverProbesAndReadsTheAbilities)
{
    test_bus tb;
    tb.alloc(1u << 4, TEST_ID);
    // An interrupt number is supplied so that PHY_POLL further down shows a decision of the core
    // and not merely a missing interrupt.
    tb.bus->irq[4] = 20;
    ASSERT_EQ(tb.reg(), 0);
    phy_device* phydev = mdiobus_get_phy(tb.bus, 4);
    ASSERT_NE(phydev, nullptr);
    EXPECT_EQ(phydev->drv, &test_driver);
    EXPECT_EQ(phydev->state, PHY_READY);
    EXPECT_EQ(faults.probes, 1);
    EXPECT_TRUE(phydev->is_gigabit_capable);
    EXPECT_TRUE(lm_has(phydev->supported, ETHTOOL_LINK_MODE_1000baseT_Full_BIT));
    EXPECT_TRUE(lm_has(phydev->supported, ETHTOOL_LINK_MODE_Pause_BIT));
    EXPECT_TRUE(lm_has(phydev->advertising, ETHTOOL_LINK_MODE_Autoneg_BIT));
    // config_intr without handle_interrupt: polled.
    EXPECT_EQ(phydev->irq, PHY_POLL);
    // The values are compared with their trailing newline, as sysfs gives them. The interface
    // reads gmii although nothing has been attached yet.
    std::string d = std::string("/sys/bus/mdio_bus/devices/") + phydev_name(phydev);
    EXPECT_EQ(read_sys(d + "/phy_id"), "0x00221622\n");
    EXPECT_EQ(read_sys(d + "/phy_interface"), "gmii\n");
    EXPECT_EQ(read_sys(d + "/phy_has_fixups"), "0\n");
    EXPECT_EQ(read_sys(d + "/phy_dev_flags"), "0x00000000\n");
}

TEST_F(PhyDevice, AFailingProbeLeavesTheDeviceUnboundAndRegistrationFailuresLeaveNothing)
{
    // The fault has to be set before create, since the probe runs while the bus registers.
    faults.probe = -EIO;
    test_bus tb;
    tb.create(1u << 4, TEST_ID);
    phy_device* phydev = mdiobus_get_phy(tb.bus, 4);
    // A failing probe does not fail the scan: the device exists and can be looked up, only without
    // a driver and in state PHY_DOWN.
    ASSERT_NE(phydev, nullptr);
    EXPECT_EQ(phydev->mdio.dev.driver, nullptr);
    EXPECT_EQ(phydev->state, PHY_DOWN);
    tb.destroy();

    // A bus error while scanning: the bus stays unregistered and the PHYs
    // found before are gone.
    faults = {};
    test_bus tb2;
    tb2.alloc((1u << 1) | (1u << 2), TEST_ID);
    // Address 1 is scanned first and gets its device, then the read at address 2 fails. The scan
    // reports -EIO whatever the bus error was, here -ETIMEDOUT.
    tb2.phy[2]->read_error[MII_PHYSID1] = -ETIMEDOUT;
    EXPECT_EQ(tb2.reg(), -EIO);
    EXPECT_EQ(tb2.bus->state, MDIOBUS_UNREGISTERED);
    EXPECT_EQ(tb2.bus->mdio_map[1], nullptr);
    // Each probe must be matched by a remove. The counters were cleared above, so the failed probe
    // of the first bus does not upset the comparison.
    EXPECT_EQ(faults.removes, faults.probes);
    EXPECT_FALSE(sys_exists(std::string("/sys/bus/mdio_bus/devices/") + tb2.bus->id + ":01"));

    // The bus reset hook fails.
    test_bus tb3;
    tb3.alloc(1u << 1, TEST_ID);
    tb3.bus->reset = [](mii_bus*) { return -ENODEV; };
    EXPECT_EQ(tb3.reg(), -ENODEV);
    // The reset hook runs before the scan, so when it fails no register has been read.
    EXPECT_EQ(tb3.phy[1]->nlog, 0u);
}

// Registration reads through the operations pointer, so it must not be null; a table with no
// operations is enough.
const net_device_ops test_netdev_ops = {};

// A registered network device for attachment.
struct netdev_holder {
    net_device* dev = nullptr;
    netdev_holder()
    {
        dev = alloc_etherdev_mqs(0, 1, 1);
        if (dev)
            dev->netdev_ops = &test_netdev_ops;
        // If registration fails the device is freed and dev goes back to null, so the destructor
        // leaves it alone and a test can check for it.
        if (dev && register_netdev(dev)) {
            free_netdev(dev);
            dev = nullptr;
        }
    }
    ~netdev_holder()
    {
        if (dev) {
            // A registered device has to leave the network core before its memory is freed.
            unregister_netdev(dev);
            free_netdev(dev);
        }
    }
    std::string sys() const { return std::string("/sys/class/net/") + dev->name; }
};

TEST_F(PhyDevice, AttachLinksBothWaysAndDetachUndoesIt)
{
    test_bus tb;
    tb.create(1u << 5, 0x01410cc2);  // no driver matches: the generic one binds at attach
    phy_device* phydev = mdiobus_get_phy(tb.bus, 5);
    netdev_holder nd;
    ASSERT_NE(nd.dev, nullptr);
    std::string pd = std::string("/sys/bus/mdio_bus/devices/") + phydev_name(phydev);
    // Attaching to a network device and detaching from it change dev->phydev, which the rtnl lock
    // protects.
    rtnl_lock();
    ASSERT_EQ(phy_attach_direct(nd.dev, phydev, 0x10, PHY_INTERFACE_MODE_RGMII_ID), 0);
    rtnl_unlock();
    EXPECT_TRUE(phy_driver_is_genphy(phydev));
    EXPECT_EQ(nd.dev->phydev, phydev);
    EXPECT_EQ(phydev->attached_dev, nd.dev);
    EXPECT_TRUE(sys_exists(pd + "/attached_dev"));
    EXPECT_TRUE(sys_exists(nd.sys() + "/phydev"));
    EXPECT_FALSE(sys_exists(pd + "/phy_standalone"));
    EXPECT_EQ(read_sys(pd + "/phy_interface"), "rgmii-id\n");
    EXPECT_EQ(read_sys(pd + "/phy_dev_flags"), "0x00000010\n");
    EXPECT_EQ(phydev->port, PORT_MII);
    // The carrier starts off and stays so until a link change is reported.
    EXPECT_FALSE(netif_carrier_ok(nd.dev));

    // A second network device cannot take it.
    netdev_holder nd2;
    rtnl_lock();
    // The refusal must come before anything is changed: the first device keeps its PHY and the
    // second gets no pointer to it.
    EXPECT_EQ(phy_attach_direct(nd2.dev, phydev, 0, PHY_INTERFACE_MODE_GMII), -EBUSY);
    rtnl_unlock();
    EXPECT_EQ(phydev->attached_dev, nd.dev);
    EXPECT_EQ(nd2.dev->phydev, nullptr);

    rtnl_lock();
    // Detaching clears the pointers and links on both sides and also suspends the PHY, which shows
    // as the power-down bit in the model's control register. The generic driver is unbound so that
    // a matching one can take the device later.
    phy_detach(phydev);
    rtnl_unlock();
    EXPECT_EQ(nd.dev->phydev, nullptr);
    EXPECT_FALSE(sys_exists(pd + "/attached_dev"));
    EXPECT_FALSE(sys_exists(nd.sys() + "/phydev"));
    EXPECT_EQ(phydev->mdio.dev.driver, nullptr);  // the generic driver let go
    EXPECT_TRUE(phydev->suspended);
    EXPECT_TRUE(tb.phy[5]->bmcr & BMCR_PDOWN);
}

// The order in which the MAC and a time stamper heard of link changes.
std::vector<std::string> link_reports;
void mac_adjust_link(net_device*) { link_reports.push_back("mac"); }
// The carrier is sampled inside the callback, so "up" or "down" in the record proves that the
// carrier had changed before the time stamper was told.
void stamper_link_state(mii_timestamper*, phy_device* phydev)
{
    link_reports.push_back(std::string("stamper ") + (netif_carrier_ok(phydev->attached_dev) ? "up" : "down"));
}

TEST_F(PhyDevice, ALinkChangeReachesTheCarrierTheMacAndThenTheTimeStamper)
{
    test_bus tb;
    tb.create(1u << 5, 0x01410cc2);
    phy_device* phydev = mdiobus_get_phy(tb.bus, 5);
    netdev_holder nd;
    rtnl_lock();
    ASSERT_EQ(phy_attach_direct(nd.dev, phydev, 0, PHY_INTERFACE_MODE_GMII), 0);
    rtnl_unlock();
    // The attach call takes no link callback, so the test installs one by hand.
    phydev->adjust_link = mac_adjust_link;
    mii_timestamper ts{};
    ts.link_state = stamper_link_state;
    phydev->mii_ts = &ts;
    link_reports.clear();
    // The hook is called directly, without running the state machine, so each call gives exactly
    // one round of reports.
    phydev->phy_link_change(phydev, true);
    phydev->phy_link_change(phydev, false);
    EXPECT_EQ(link_reports, (std::vector<std::string>{"mac", "stamper up", "mac", "stamper down"}));
    // ts lives on this stack and goes away before the bus does, so the device must drop its
    // pointer while ts still exists.
    phydev->mii_ts = nullptr;
    rtnl_lock();
    phy_detach(phydev);
    rtnl_unlock();
}

TEST_F(PhyDevice, AStandaloneAttachShowsPhyStandalone)
{
    test_bus tb;
    tb.create(1u << 5, 0x01410cc2);
    phy_device* phydev = mdiobus_get_phy(tb.bus, 5);
    std::string pd = std::string("/sys/bus/mdio_bus/devices/") + phydev_name(phydev);
    // Without a network device there is nothing to link to, so attached_dev is missing and
    // phy_standalone appears in its place.
    ASSERT_EQ(phy_attach_direct(nullptr, phydev, 0, PHY_INTERFACE_MODE_GMII), 0);
    EXPECT_EQ(read_sys(pd + "/phy_standalone"), "1\n");
    EXPECT_FALSE(sys_exists(pd + "/attached_dev"));
    phy_detach(phydev);
    EXPECT_FALSE(sys_exists(pd + "/phy_standalone"));
}

TEST_F(PhyDevice, AFailureAtEachAttachStepLeavesNoLinkAndNoReference)
{
    // A pointer to member picks the hook that fails, so one loop serves all the cases. Each case
    // has its own error code, which shows that the error came from the intended hook and was
    // passed on unchanged.
    struct attach_case {
        const char* what;
        int hook_faults::*field;
        int err;
    };
    const attach_case cases[] = {
        {"soft reset", &hook_faults::soft_reset, -EIO},
        {"config_init", &hook_faults::config_init, -ENODEV},
        {"config_intr", &hook_faults::config_intr, -EINVAL},
    };
    for (const auto& c : cases) {
        faults = {};
        test_bus tb;
        tb.create(1u << 4, TEST_ID);
        phy_device* phydev = mdiobus_get_phy(tb.bus, 4);
        ASSERT_NE(phydev, nullptr);
        netdev_holder nd;
        // Attaching takes a reference to the PHY device. The count before the call is the baseline
        // that the error path has to come back to.
        int refs = refcount_read(&phydev->mdio.dev.kobj.kref);
        // The fault is set once the bus is up, so the probe has already succeeded and only the
        // attach meets it.
        faults.*(c.field) = c.err;
        rtnl_lock();
        EXPECT_EQ(phy_attach_direct(nd.dev, phydev, 0, PHY_INTERFACE_MODE_GMII), c.err) << c.what;
        rtnl_unlock();
        EXPECT_EQ(phydev->attached_dev, nullptr) << c.what;
        EXPECT_EQ(nd.dev->phydev, nullptr) << c.what;
        EXPECT_FALSE(sys_exists(nd.sys() + "/phydev")) << c.what;
        EXPECT_FALSE(sys_exists(std::string("/sys/bus/mdio_bus/devices/") + phydev_name(phydev) + "/attached_dev"))
            << c.what;
        EXPECT_EQ(refcount_read(&phydev->mdio.dev.kobj.kref), refs) << c.what;
        EXPECT_EQ(phydev->drv, &test_driver) << c.what;  // a real driver stays bound
        faults = {};
    }
}

TEST_F(PhyDevice, AGenericProbeThatCannotReadTheAbilitiesFailsTheAttachAndBindsNothing)
{
    test_bus tb;
    tb.create(1u << 6, 0x01410cc2);
    phy_device* phydev = mdiobus_get_phy(tb.bus, 6);
    netdev_holder nd;
    int refs = refcount_read(&phydev->mdio.dev.kobj.kref);
    // The error is set after the scan, so the device exists, and the first to hit it is the
    // generic driver's probe during the attach.
    tb.phy[6]->read_error[MII_BMSR] = -EIO;
    rtnl_lock();
    EXPECT_EQ(phy_attach_direct(nd.dev, phydev, 0, PHY_INTERFACE_MODE_GMII), -EIO);
    rtnl_unlock();
    EXPECT_EQ(phydev->mdio.dev.driver, nullptr);
    EXPECT_EQ(phydev->attached_dev, nullptr);
    EXPECT_EQ(nd.dev->phydev, nullptr);
    EXPECT_EQ(refcount_read(&phydev->mdio.dev.kobj.kref), refs);
    EXPECT_FALSE(sys_exists(nd.sys() + "/phydev"));
    // With the register readable again the attach succeeds.
    tb.phy[6]->read_error[MII_BMSR] = 0;
    // The second try uses the same device, which shows that the failed bind left no half-set
    // state. After the detach the reference count is back at its baseline.
    rtnl_lock();
    EXPECT_EQ(phy_attach_direct(nd.dev, phydev, 0, PHY_INTERFACE_MODE_GMII), 0);
    phy_detach(phydev);
    rtnl_unlock();
    EXPECT_EQ(refcount_read(&phydev->mdio.dev.kobj.kref), refs);
}

int fixup_runs[3];
// The comma expression counts the run first and then gives the result, so a failing fixup is
// counted as well.
int fixup_a(phy_device*) { return ++fixup_runs[0], 0; }
int fixup_b(phy_device*) { return ++fixup_runs[1], -EIO; }
int fixup_c(phy_device*) { return ++fixup_runs[2], 0; }

TEST_F(PhyDevice, FixupsRunInOrderAndAFailureStopsTheScanAndTheRegistration)
{
    std::fill(std::begin(fixup_runs), std::end(fixup_runs), 0);
    // This entry matches every PHY, so it also runs in the later blocks until it is unregistered
    // at the end.
    ASSERT_EQ(phy_register_fixup_for_uid(PHY_ANY_UID, 0xffffffff, fixup_a), 0);
    {
        test_bus tb;
        tb.create(1u << 2, 0x01410cc2);
        phy_device* phydev = mdiobus_get_phy(tb.bus, 2);
        ASSERT_NE(phydev, nullptr);
        EXPECT_EQ(fixup_runs[0], 1);
        EXPECT_EQ(read_sys(std::string("/sys/bus/mdio_bus/devices/") + phydev_name(phydev) + "/phy_has_fixups"),
                  "1\n");
        ASSERT_EQ(phy_attach_direct(nullptr, phydev, 0, PHY_INTERFACE_MODE_GMII), 0);
        EXPECT_EQ(fixup_runs[0], 2);  // again at phy_init_hw
        phy_detach(phydev);
    }
    // A uid that does not match under its mask does not run.
    ASSERT_EQ(phy_register_fixup_for_uid(0x01410cc0, 0xfffffff0, fixup_b), 0);
    ASSERT_EQ(phy_register_fixup_for_uid(PHY_ANY_UID, 0xffffffff, fixup_c), 0);
    {
        test_bus tb;
        // The identifier becomes 0x00221620, which differs from b's uid under the mask. b is
        // passed over and c behind it still runs.
        tb.create(1u << 2, 0x00221622 & ~0xfu);  // uid mismatch for b
        EXPECT_EQ(fixup_runs[1], 0);
        EXPECT_EQ(fixup_runs[2], 1);
    }
    {
        test_bus tb;
        // The error from b ends the walk before c, whose count stays at 1, and the device is not
        // registered, so the look-up gives null.
        tb.create(1u << 2, 0x01410cc2);  // b matches and fails
        EXPECT_EQ(fixup_runs[1], 1);
        EXPECT_EQ(fixup_runs[2], 1);  // not reached
        EXPECT_EQ(mdiobus_get_phy(tb.bus, 2), nullptr);
    }
    // Each call removes one entry. a and c were registered under the same uid and mask, so two
    // calls succeed and the third finds none. The list is global, so a leftover entry would run in
    // later tests.
    EXPECT_EQ(phy_unregister_fixup_for_uid(0x01410cc0, 0xfffffff0), 0);
    EXPECT_EQ(phy_unregister_fixup_for_uid(PHY_ANY_UID, 0xffffffff), 0);
    EXPECT_EQ(phy_unregister_fixup_for_uid(PHY_ANY_UID, 0xffffffff), 0);
    EXPECT_EQ(phy_unregister_fixup_for_uid(PHY_ANY_UID, 0xffffffff), -ENODEV);
}

TEST_F(PhyDevice, PackagesShareOneRecordUntilTheLastLeaves)
{
    test_bus tb;
    tb.create((1u << 0) | (1u << 1) | (1u << 2), 0x01410cc2);
    phy_device* p0 = mdiobus_get_phy(tb.bus, 0);
    phy_device* p1 = mdiobus_get_phy(tb.bus, 1);
    phy_device* p2 = mdiobus_get_phy(tb.bus, 2);
    // Bus addresses end at 31, so 32 cannot be the base of a package.
    EXPECT_EQ(phy_package_join(p0, 32, 16), -EINVAL);
    ASSERT_EQ(phy_package_join(p0, 0, 16), 0);
    ASSERT_EQ(phy_package_join(p1, 0, 16), 0);
    EXPECT_EQ(p0->shared, p1->shared);
    EXPECT_EQ(p0->shared->priv_size, 16u);
    // The record already exists with 16 private bytes. A member asking for 8 disagrees with it and
    // is refused without being linked to it.
    EXPECT_EQ(phy_package_join(p2, 0, 8), -EINVAL);
    EXPECT_EQ(p2->shared, nullptr);
    EXPECT_EQ(tb.bus->shared[0], p0->shared);
    // Two members joined, so the record has to survive the first leave and go, together with its
    // slot on the bus, at the second.
    phy_package_leave(p0);
    EXPECT_NE(tb.bus->shared[0], nullptr);
    phy_package_leave(p1);
    EXPECT_EQ(tb.bus->shared[0], nullptr);
    EXPECT_EQ(p1->shared, nullptr);
}

TEST_F(PhyDevice, InternalDelayPicksTheNearestEntryAndATieGoesHigher)
{
    test_bus tb;
    tb.create(1u << 0, 0x01410cc2);
    phy_device* phydev = mdiobus_get_phy(tb.bus, 0);
    // The answer is an index into the table, not a delay. 249 is 249 away from 0 and 251 from 500,
    // so it gives index 0; 250 is equally far from both and gives index 1. Values outside 0 to
    // 1000 are refused, not clamped.
    const int table[] = {0, 500, 1000};
    const std::pair<int, int> cases[] = {
        {0, 0}, {500, 1}, {1000, 2}, {249, 0}, {250, 1}, {749, 1}, {750, 2}, {1001, -EINVAL}, {-1, -EINVAL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(phy_delay_index(phydev, c.first, table, 3), c.second) << c.first;
    // Without the property and without a table the interface decides.
    device* dev = &phydev->mdio.dev;
    // The upper digit of each number is the expected receive answer and the lowest bit the
    // transmit one: 0x10 for RXID means 1 for receive and 0 for transmit.
    const std::pair<phy_interface_t, int> modes[] = {
        {PHY_INTERFACE_MODE_RGMII_ID, 0x11}, {PHY_INTERFACE_MODE_RGMII_RXID, 0x10},
        {PHY_INTERFACE_MODE_RGMII_TXID, 0x01}, {PHY_INTERFACE_MODE_RGMII, 0x00},
    };
    for (const auto& m : modes) {
        phydev->interface = m.first;
        EXPECT_EQ(phy_get_internal_delay(phydev, dev, nullptr, 0, true), m.second >> 4) << m.first;
        EXPECT_EQ(phy_get_internal_delay(phydev, dev, nullptr, 0, false), m.second & 1) << m.first;
    }
    EXPECT_LT(phy_get_internal_delay(phydev, dev, table, 3, true), 0);  // a table needs the property
}

TEST_F(PhyDevice, APhyIdInCompatibleTakesBothHalves)
{
    u32 id = 0;
    // The part before the dot is the upper half and the part after it the lower one: 0x0141 << 16
    // | 0x0cc2 = 0x01410cc2.
    EXPECT_EQ(phy_parse_compatible_id("ethernet-phy-id0141.0cc2", &id), 0);
    EXPECT_EQ(id, 0x01410cc2u);
    // A string that carries no identifier and one that has only the upper half are both refused;
    // half an identifier is never accepted.
    EXPECT_EQ(phy_parse_compatible_id("ethernet-phy-ieee802.3-c22", &id), -EINVAL);
    EXPECT_EQ(phy_parse_compatible_id("ethernet-phy-id0141", &id), -EINVAL);
}

}  // namespace
