// MDIO buses registered from their device-tree node: the devices the
// children describe (PHYs by identifier, by Clause-45 probe, by an old
// compatible string; plain MDIO devices), PHY quirks from the node, bad
// addresses turning on the scan of children without one, missing devices,
// packages, interrupts whose provider is not ready, the managed form, and
// MAC nodes: fixed links in each form and "phy-handle" connections.
#include <string>
#include <vector>

#include "phy_support.h"

#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/netdevice.h>
#include <orvek/of.h>
#include <orvek/of_mdio.h>
#include <orvek/rtnetlink.h>

namespace orvek {
extern int deferred_probe_timeout;
}

using namespace orvek;
using namespace phy_test;

namespace {

constexpr u32 MODEL_ID = 0x01410cc2;

device_node* node(const char* path)
{
    device_node* np = of_find_node_by_path(path);
    EXPECT_NE(np, nullptr) << path;
    return np;
}

bool read_id_regs(const host_phy* p, int addr)
{
    for (unsigned i = 0; i < p->nlog; i++)
        if (p->log[i].addr == addr && p->log[i].op == HOST_PHY_READ && (p->log[i].reg == 2 || p->log[i].reg == 3))
            return true;
    return false;
}

bool any_c45(const host_phy* p)
{
    for (unsigned i = 0; i < p->nlog; i++)
        if (p->log[i].op == HOST_PHY_READ_C45)
            return true;
    return false;
}

struct OfMdio : ::testing::Test {
    test_bus tb;
    // Models at 1 (never asked for its identifier), 2 (Clause 45), 3, 5,
    // 7 (found by the scan), 11 (in a package) and 13 (in a package
    // without an address, so never registered).
    void make()
    {
        tb.alloc((1u << 1) | (1u << 2) | (1u << 3) | (1u << 5) | (1u << 7) | (1u << 11) | (1u << 13), MODEL_ID);
        tb.phy[2]->c45 = true;
        tb.hb.c45 = true;
        host_mdio_bus_setup(tb.bus, &tb.hb);
    }
};

TEST_F(OfMdio, RegistersTheDevicesOfTheNode)
{
    make();
    device_node* np = node("/dt-mdio");
    console_capture cap;
    ASSERT_EQ(of_mdiobus_register(tb.bus, np), 0);
    mii_bus* bus = tb.bus;
    EXPECT_EQ(bus->dev.of_node, np);
    EXPECT_EQ(bus->phy_mask, ~0u);
    EXPECT_EQ(bus->reset_delay_us, 25);
    EXPECT_EQ(bus->reset_post_delay_us, 7);

    // Identifier from "compatible": created without reading the identifier.
    phy_device* p1 = mdiobus_get_phy(bus, 1);
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(p1->phy_id, 0x00221620u);
    EXPECT_FALSE(p1->is_c45);
    EXPECT_FALSE(read_id_regs(tb.phy[1], 1));
    EXPECT_EQ(p1->mdio.dev.of_node, node("/dt-mdio/ethernet-phy@1"));

    // Clause-45 compatible: probed with Clause-45 transfers.
    phy_device* p2 = mdiobus_get_phy(bus, 2);
    ASSERT_NE(p2, nullptr);
    EXPECT_TRUE(p2->is_c45);
    EXPECT_TRUE(any_c45(tb.phy[2]));

    // An old compatible string: a probed PHY, with the firmware warning.
    phy_device* p3 = mdiobus_get_phy(bus, 3);
    ASSERT_NE(p3, nullptr);
    EXPECT_EQ(p3->phy_id, MODEL_ID);
    EXPECT_TRUE(read_id_regs(tb.phy[3], 3));
    EXPECT_TRUE(cap.has("[Firmware Warn]: /dt-mdio/ethernet-phy@3: Whitelisted compatible string. Please remove\n"))
        << log_text;

    // An unrelated compatible: a plain MDIO device.
    mdio_device* sw = bus->mdio_map[4];
    ASSERT_NE(sw, nullptr);
    EXPECT_FALSE(sw->flags & MDIO_DEVICE_FLAG_PHY);
    EXPECT_EQ(sw->dev.of_node, node("/dt-mdio/switch@4"));
    EXPECT_EQ(mdiobus_get_phy(bus, 4), nullptr);

    // Quirks and reset timings from the node.
    phy_device* p5 = mdiobus_get_phy(bus, 5);
    ASSERT_NE(p5, nullptr);
    EXPECT_EQ(bus->phy_ignore_ta_mask, 1u << 5);
    EXPECT_EQ(p5->mdio.reset_assert_delay, 100u);
    EXPECT_EQ(p5->mdio.reset_deassert_delay, 200u);
    EXPECT_EQ(p5->irq, PHY_POLL);

    // The too-large address is reported and turns on the scan: the child
    // without "reg" is tried at each free address up to the first PHY.
    EXPECT_TRUE(cap.has(" PHY address 32 is too large\n")) << log_text;
    EXPECT_TRUE(cap.has("MDIO device at address 8 is missing.\n")) << log_text;
    for (int a : {0, 6, 7})
        EXPECT_TRUE(cap.has("scan phy ethernet-phy-scanned at address " + std::to_string(a) + "\n")) << a;
    for (int a : {1, 2, 3, 4, 5, 9})
        EXPECT_FALSE(cap.has("scan phy ethernet-phy-scanned at address " + std::to_string(a) + "\n")) << a;
    phy_device* p7 = mdiobus_get_phy(bus, 7);
    ASSERT_NE(p7, nullptr);
    EXPECT_EQ(p7->mdio.dev.of_node, node("/dt-mdio/ethernet-phy-scanned"));

    // A package with an address is walked; one without is skipped, and so
    // is a disabled child.
    ASSERT_NE(mdiobus_get_phy(bus, 11), nullptr);
    EXPECT_EQ(bus->mdio_map[13], nullptr);
    EXPECT_EQ(bus->mdio_map[14], nullptr);
    EXPECT_EQ(bus->mdio_map[8], nullptr);

    // Look-ups by node hold a reference.
    phy_device* found = of_phy_find_device(node("/dt-mdio/ethernet-phy@3"));
    EXPECT_EQ(found, p3);
    if (found)
        put_device(&found->mdio.dev);
    mdio_device* md = of_mdio_find_device(node("/dt-mdio/switch@4"));
    EXPECT_EQ(md, sw);
    if (md)
        put_device(&md->dev);
    EXPECT_EQ(of_phy_find_device(node("/dt-mdio/switch@4")), nullptr);
    EXPECT_EQ(of_phy_find_device(nullptr), nullptr);
}

TEST_F(OfMdio, NodeKinds)
{
    const struct {
        const char* path;
        bool phy;
    } rows[] = {
        {"/dt-mdio/ethernet-phy@1", true},  {"/dt-mdio/ethernet-phy@2", true},  {"/dt-mdio/ethernet-phy@5", true},
        {"/dt-mdio/ethernet-phy@8", true},  {"/dt-mdio/switch@4", false},       {"/dt-mdio/ethernet-phy@3", true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(of_mdiobus_child_is_phy(node(r.path)), r.phy) << r.path;
}

TEST_F(OfMdio, WithoutNodeOrDisabled)
{
    make();
    EXPECT_EQ(of_mdiobus_register(tb.bus, node("/dt-mdio-off")), -ENODEV);
    EXPECT_NE(tb.bus->state, MDIOBUS_REGISTERED);
    // Without a node: the plain registration, which scans every address.
    ASSERT_EQ(of_mdiobus_register(tb.bus, nullptr), 0);
    EXPECT_NE(mdiobus_get_phy(tb.bus, 13), nullptr);
}

TEST_F(OfMdio, InterruptProviderNotReady)
{
    tb.alloc(1u << 6, MODEL_ID);
    tb.bus->irq[6] = 77;
    device_node* np = node("/dt-mdio-irq");
    int saved = deferred_probe_timeout;
    // While deferral is allowed the registration waits for the provider.
    deferred_probe_timeout = 30;
    EXPECT_EQ(of_mdiobus_register(tb.bus, np), -EPROBE_DEFER);
    EXPECT_NE(tb.bus->state, MDIOBUS_REGISTERED);
    // Once it no longer is, the PHY takes the bus's entry for its address.
    deferred_probe_timeout = 0;
    int rc = of_mdiobus_register(tb.bus, np);
    deferred_probe_timeout = saved;
    ASSERT_EQ(rc, 0);
    phy_device* p = mdiobus_get_phy(tb.bus, 6);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->irq, 77);
}

TEST_F(OfMdio, ManagedForm)
{
    device* parent = __root_device_register("of-mdio-parent", nullptr);
    ASSERT_FALSE(IS_ERR_OR_NULL(parent));
    mii_bus* other = mdiobus_alloc();
    EXPECT_EQ(devm_of_mdiobus_register(parent, other, node("/dt-mdio")), -EINVAL);
    mdiobus_free(other);

    mii_bus* bus = devm_mdiobus_alloc_size(parent, 0);
    ASSERT_NE(bus, nullptr);
    host_mdio_bus hb{};
    host_phy* phy = new host_phy;
    host_phy_init(phy, MODEL_ID);
    hb.phy[6] = phy;
    host_mdio_bus_setup(bus, &hb);
    bus->name = "managed-of";
    snprintf(bus->id, sizeof bus->id, "tmdio-of-managed");
    bus->parent = parent;
    // A failed registration ties nothing to the device.
    EXPECT_EQ(devm_of_mdiobus_register(parent, bus, node("/dt-mdio-off")), -ENODEV);
    int saved = deferred_probe_timeout;
    deferred_probe_timeout = 0;
    int rc = devm_of_mdiobus_register(parent, bus, node("/dt-mdio-irq"));
    deferred_probe_timeout = saved;
    ASSERT_EQ(rc, 0);
    EXPECT_NE(mdiobus_get_phy(bus, 6), nullptr);
    EXPECT_TRUE(sys_exists("/sys/class/mdio_bus/tmdio-of-managed"));
    root_device_unregister(parent);
    EXPECT_FALSE(sys_exists("/sys/class/mdio_bus/tmdio-of-managed"));
    host_phy_stop(phy);
    delete phy;
}

// MAC nodes: is it a fixed link, and what registering it gives.
struct fixed_row {
    const char* path;
    bool fixed;
    int rc;
    fixed_phy_status want;
};

TEST(OfFixedLink, Forms)
{
    const fixed_row rows[] = {
        {"/mac-fixed-child", true, 0, {1, 1000, 1, 1, 1}},
        {"/mac-fixed-cells", true, 0, {1, 100, 1, 1, 0}},
        {"/mac-inband", true, 0, {0, 0, 0, 0, 0}},
        {"/mac-fixed-four", false, -ENODEV, {}},
        {"/mac-auto", false, -ENODEV, {}},
        {"/mac-no-speed", true, -EINVAL, {}},
    };
    for (const fixed_row& r : rows) {
        SCOPED_TRACE(r.path);
        device_node* np = node(r.path);
        EXPECT_EQ(of_phy_is_fixed_link(np), r.fixed);
        ASSERT_EQ(of_phy_register_fixed_link(np), r.rc);
        phy_device* p = of_phy_find_device(np);
        if (r.rc) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        put_device(&p->mdio.dev);
        EXPECT_STREQ(p->mdio.bus->id, "fixed-0");
        EXPECT_TRUE(p->is_pseudo_fixed_link);
        EXPECT_EQ(p->link, unsigned(r.want.link));
        int bmsr = mdiobus_read(p->mdio.bus, p->mdio.addr, MII_BMSR);
        EXPECT_EQ(!!(bmsr & BMSR_LSTATUS), r.want.link);
        if (r.want.link) {
            EXPECT_EQ(p->speed, r.want.speed);
            EXPECT_EQ(p->duplex, r.want.duplex);
            EXPECT_EQ(p->pause, r.want.pause);
            EXPECT_EQ(p->asym_pause, r.want.asym_pause);
        } else {
            // Speed 0: only the 10 Mb/s modes.
            EXPECT_FALSE(lm_has(p->supported, ETHTOOL_LINK_MODE_100baseT_Full_BIT));
            EXPECT_TRUE(lm_has(p->supported, ETHTOOL_LINK_MODE_10baseT_Full_BIT));
        }
        of_phy_deregister_fixed_link(np);
        EXPECT_EQ(of_phy_find_device(np), nullptr);
    }
    // Deregistering a node without a fixed PHY does nothing.
    of_phy_deregister_fixed_link(node("/mac-auto"));
}

void handler(net_device*) {}

struct OfConnect : OfMdio {
    net_device* ndev = nullptr;
    void SetUp() override
    {
        ndev = alloc_etherdev_mqs(0, 1, 1);
        ASSERT_NE(ndev, nullptr);
        static const net_device_ops ops = {};
        ndev->netdev_ops = &ops;
        ASSERT_EQ(register_netdev(ndev), 0);
    }
    void TearDown() override
    {
        auto* p = static_cast<phy_device*>(ndev->phydev);
        if (p) {
            rtnl_lock();
            phy_disconnect(p);
            rtnl_unlock();
        }
        unregister_netdev(ndev);
        free_netdev(ndev);
    }
};

TEST_F(OfConnect, ByHandleWithTheNodesMode)
{
    make();
    ASSERT_EQ(of_mdiobus_register(tb.bus, node("/dt-mdio")), 0);
    rtnl_lock();
    phy_device* p = of_phy_get_and_connect(ndev, node("/mac-handle"), handler);
    rtnl_unlock();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, mdiobus_get_phy(tb.bus, 3));
    EXPECT_EQ(p->attached_dev, ndev);
    EXPECT_EQ(p->interface, PHY_INTERFACE_MODE_RGMII_ID);
    rtnl_lock();
    phy_disconnect(p);
    // Flags are ORed into the PHY's; a node that is no PHY connects nothing.
    phy_device* q = of_phy_connect(ndev, node("/dt-mdio/ethernet-phy@3"), handler, 0x40, PHY_INTERFACE_MODE_GMII);
    EXPECT_EQ(of_phy_connect(ndev, node("/dt-mdio/switch@4"), handler, 0, PHY_INTERFACE_MODE_GMII), nullptr);
    rtnl_unlock();
    ASSERT_EQ(q, p);
    EXPECT_TRUE(q->dev_flags & 0x40);
    EXPECT_EQ(q->interface, PHY_INTERFACE_MODE_GMII);
}

TEST_F(OfConnect, FixedLinksAndRefusals)
{
    console_capture cap;
    rtnl_lock();
    phy_device* none = of_phy_get_and_connect(ndev, node("/mac-no-speed"), handler);
    phy_device* no_handle = of_phy_get_and_connect(ndev, node("/mac-auto"), handler);
    phy_device* p = of_phy_get_and_connect(ndev, node("/mac-fixed-child"), handler);
    rtnl_unlock();
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(cap.has("broken fixed-link specification\n")) << log_text;
    EXPECT_EQ(no_handle, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->is_pseudo_fixed_link);
    EXPECT_EQ(p->attached_dev, ndev);
    EXPECT_EQ(p->interface, PHY_INTERFACE_MODE_NA);
    rtnl_lock();
    phy_disconnect(p);
    rtnl_unlock();
    of_phy_deregister_fixed_link(node("/mac-fixed-child"));
}

// A "timestamper" reference is checked for form only: one argument cell.
TEST_F(OfMdio, TimestamperReference)
{
    tb.alloc((1u << 1) | (1u << 2), MODEL_ID);
    mii_bus* bus = tb.bus;
    bus->phy_mask = ~0u;
    ASSERT_EQ(mdiobus_register(bus), 0);
    EXPECT_EQ(fwnode_mdiobus_register_phy(bus, of_fwnode_handle(node("/dt-mdio-ts/ethernet-phy@1")), 1), 0);
    EXPECT_NE(mdiobus_get_phy(bus, 1), nullptr);
    EXPECT_LT(fwnode_mdiobus_register_phy(bus, of_fwnode_handle(node("/dt-mdio-ts/ethernet-phy@2")), 2), 0);
    EXPECT_EQ(bus->mdio_map[2], nullptr);
}

}  // namespace
