// Non-PHY MDIO devices: board-declared devices created at bus registration
// and bound by name to an MDIO driver (never to a PHY driver), their probe
// and remove; PHY look-ups by name; the device-managed bus forms.
#include <string>

#include "phy_support.h"

#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>

using namespace orvek;
using namespace phy_test;

namespace {

// Shared between the driver's callbacks and the test, which resets the counters just before
// registering the bus.
int switch_probes, switch_removes;
mdio_device* probed;
int switch_probe(mdio_device* d)
{
    switch_probes++;
    probed = d;
    return 0;
}
void switch_remove(mdio_device*) { switch_removes++; }

// The name is what a board-declared device is matched by; the flags are zero, so this is not a PHY
// driver.
mdio_driver switch_driver = {
    .mdiodrv = {.driver = {.name = "test-switch"}, .flags = 0},
    .probe = switch_probe,
    .remove = switch_remove,
    .shutdown = nullptr,
};

TEST(MdioDevice, ABoardDeclaredDeviceIsCreatedOnItsBusAndBoundByName)
{
    ASSERT_EQ(mdio_driver_register(&switch_driver), 0);
    // Static, like the table below, because the test never withdraws the board information and
    // pointers to it may outlast the function.
    static int pdata = 42;
    // The second entry names a bus that never appears here, so address 17 must stay empty.
    static const mdio_board_info info[] = {
        {"tmdio-board", "test-switch", 16, &pdata},
        {"another-bus", "test-switch", 17, nullptr},
    };
    ASSERT_EQ(mdiobus_register_board_info(info, 2), 0);
    test_bus tb;
    tb.alloc(1u << 0);
    // The name selects the board entries, so it must be in place before the registration creates
    // the devices.
    snprintf(tb.bus->id, sizeof tb.bus->id, "tmdio-board");
    switch_probes = switch_removes = 0;
    ASSERT_EQ(tb.reg(), 0);
    ASSERT_EQ(switch_probes, 1);
    EXPECT_EQ(probed->addr, 16);
    EXPECT_EQ(probed->dev.platform_data, &pdata);
    EXPECT_FALSE(probed->flags & MDIO_DEVICE_FLAG_PHY);
    EXPECT_TRUE(mdiobus_is_registered_device(tb.bus, 16));
    EXPECT_EQ(mdiobus_get_phy(tb.bus, 16), nullptr);  // not a PHY
    EXPECT_FALSE(mdiobus_is_registered_device(tb.bus, 17));
    // Address 16 is "10" in hex, and the "driver" link exists only for a bound device.
    EXPECT_TRUE(sys_exists("/sys/bus/mdio_bus/devices/tmdio-board:10/driver"));
    // The PHY at address 0 is not bound by the MDIO driver.
    EXPECT_EQ(mdiobus_get_phy(tb.bus, 0)->mdio.dev.driver, nullptr);
    // The bus goes first, so the one removal counted comes from the device disappearing and not
    // from the driver being unregistered.
    tb.destroy();
    EXPECT_EQ(switch_removes, 1);
    mdio_driver_unregister(&switch_driver);
}

TEST(MdioDevice, AnAddressCanHoldOneDeviceOnly)
{
    test_bus tb;
    tb.create(1u << 3);
    mdio_device* d = mdio_device_create(tb.bus, 3);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(mdio_device_register(d), -EBUSY);
    // A refused device was never tied to the bus, so the caller still has to free it.
    mdio_device_free(d);
    EXPECT_NE(mdiobus_get_phy(tb.bus, 3), nullptr);
}

TEST(MdioDevice, PhysAreFoundByNameAndAnUnknownNameIsNoDevice)
{
    test_bus tb;
    tb.create(1u << 9);
    net_device* ndev = alloc_etherdev_mqs(0, 1, 1);
    ASSERT_NE(ndev, nullptr);
    static const net_device_ops ops = {};
    ndev->netdev_ops = &ops;
    ASSERT_EQ(register_netdev(ndev), 0);
    std::string name = std::string(tb.bus->id) + ":09";
    console_capture log;
    // Attaching and detaching are done with the rtnl lock held; the network device is registered
    // and unregistered outside it.
    rtnl_lock();
    EXPECT_EQ(phy_attach(ndev, "nobus:01", PHY_INTERFACE_MODE_GMII), ERR_PTR<phy_device>(-ENODEV));
    EXPECT_TRUE(log.has("libphy: PHY nobus:01 not found\n"));
    // The PHY exists this time, so the missing network device is what gets refused.
    EXPECT_EQ(phy_attach(nullptr, name.c_str(), PHY_INTERFACE_MODE_GMII), ERR_PTR<phy_device>(-EINVAL));
    // The PHY is looked up first: an unknown one is -ENODEV, network device
    // or not.
    EXPECT_EQ(phy_attach(nullptr, "nobus:02", PHY_INTERFACE_MODE_GMII), ERR_PTR<phy_device>(-ENODEV));
    EXPECT_TRUE(log.has("libphy: PHY nobus:02 not found\n"));
    phy_device* phydev = phy_attach(ndev, name.c_str(), PHY_INTERFACE_MODE_RGMII);
    ASSERT_FALSE(IS_ERR(phydev));
    EXPECT_EQ(phydev, mdiobus_get_phy(tb.bus, 9));
    EXPECT_EQ(ndev->phydev, phydev);
    phy_attached_info(phydev);
    // The driver names itself in the device prefix.
    EXPECT_TRUE(log.has("Generic PHY " + name + ": attached PHY driver (mii_bus:phy_addr=" + name + ", irq=POLL)\n"))
        << log_text;
    phy_detach(phydev);
    rtnl_unlock();
    unregister_netdev(ndev);
    free_netdev(ndev);
}

TEST(MdioDevice, ManagedBusesAreUnregisteredAndFreedWithTheirDevice)
{
    device* parent = __root_device_register("mdio-test-parent", nullptr);
    ASSERT_FALSE(IS_ERR_OR_NULL(parent));
    mii_bus* bus = devm_mdiobus_alloc_size(parent, 16);
    ASSERT_NE(bus, nullptr);
    EXPECT_NE(bus->priv, nullptr);
    host_mdio_bus hb{};
    host_phy* phy = new host_phy;
    host_phy_init(phy, 0x01410cc2);
    hb.phy[2] = phy;
    host_mdio_bus_setup(bus, &hb);
    bus->priv = &hb;
    bus->name = "managed";
    snprintf(bus->id, sizeof bus->id, "tmdio-managed");
    bus->parent = parent;
    mii_bus* other = mdiobus_alloc();
    // A bus from the plain allocator is refused and stays the caller's, so it is freed by hand.
    EXPECT_EQ(__devm_mdiobus_register(parent, other, nullptr), -EINVAL);  // not allocated for this device
    mdiobus_free(other);
    ASSERT_EQ(__devm_mdiobus_register(parent, bus, nullptr), 0);
    EXPECT_TRUE(sys_exists("/sys/class/mdio_bus/tmdio-managed"));
    EXPECT_NE(mdiobus_get_phy(bus, 2), nullptr);
    // Removing the parent unregisters the bus and then frees it. The pointer is dead from here on,
    // which is why the checks below go through sysfs paths.
    root_device_unregister(parent);
    EXPECT_FALSE(sys_exists("/sys/class/mdio_bus/tmdio-managed"));
    EXPECT_FALSE(sys_exists("/sys/bus/mdio_bus/devices/tmdio-managed:02"));
    // The model may be stopped and deleted only now that no bus can reach it.
    host_phy_stop(phy);
    delete phy;
}

}  // namespace
