// Probing the "qca8k" MDIO driver from device-tree nodes compiled by dtc:
// an MDIO bus node registered over the switch model creates the switch
// device, the driver pulses the reset line, checks the chip identity of
// each compatible and registers the switch; with its conduit present the
// DSA tree comes up and set-up programs the registers.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/console_capture.h"
#include "support/gpio_test_chip.h"
#include "test_nic.h"

#include <orvek/bitops.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/host/qca8k_model.h>
#include <orvek/mdio.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/of_mdio.h>
#include <orvek/rtnetlink.h>
#include <orvek/sprintf.h>

#include "qca8k.h"

using namespace orvek;

namespace {

void attach(device_node* np)
{
    clear_bit(OF_NODE_DETACHED, &np->flags);
    for (device_node* c = np->child; c; c = c->sibling)
        attach(c);
}

// The fixture's top-level nodes below the live root (once per program).
device_node* fixture_node(const char* name)
{
    static bool done = [] {
        static std::vector<char> blob;
        std::ifstream in(std::string(ORVEK_QCA8K_FIXTURES) + "/probe.dtb", std::ios::binary);
        blob.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        EXPECT_FALSE(blob.empty());
        device_node* root = nullptr;
        of_fdt_unflatten_tree(reinterpret_cast<const unsigned long*>(blob.data()), nullptr, &root);
        EXPECT_NE(root, nullptr);
        attach(root);
        if (!of_root) {
            of_root = root;
            return true;
        }
        device_node** tail = &of_root->child;
        while (*tail)
            tail = &(*tail)->sibling;
        *tail = root->child;
        for (device_node* c = root->child; c; c = c->sibling)
            c->parent = of_root;
        return true;
    }();
    (void)done;
    device_node* np = of_get_child_by_name(of_root, name);
    EXPECT_NE(np, nullptr) << name;
    return np;
}

// The switch model on an MDIO bus registered from a fixture node.
struct probe_rig {
    host_mdio_bus hb{};
    host_qca8k* sw = new host_qca8k;
    host_phy* phys[5] = {};
    mii_bus* bus = nullptr;

    explicit probe_rig(u8 chip_id)
    {
        host_qca8k_init(sw, chip_id, 1);
        for (int i = 0; i < 5; i++) {
            phys[i] = new host_phy;
            host_phy_init(phys[i], 0x004dd036);
            sw->phy[i] = phys[i];
        }
        host_qca8k_attach(sw, &hb);
    }
    int start(const char* node)
    {
        static int seq;
        bus = mdiobus_alloc();
        bus->name = "qca8k-probe";
        orvek::snprintf(bus->id, sizeof bus->id, "qprobe%d", seq++);
        host_mdio_bus_setup(bus, &hb);
        return of_mdiobus_register(bus, fixture_node(node));
    }
    ~probe_rig()
    {
        if (bus) {
            mdiobus_unregister(bus);
            mdiobus_free(bus);
        }
        for (host_phy* p : phys) {
            host_phy_stop(p);
            delete p;
        }
        delete sw;
    }
    mdio_device* switch_dev() const { return bus->mdio_map[0x10]; }
    qca8k_ctx* priv() const
    {
        mdio_device* d = switch_dev();
        return d ? static_cast<qca8k_ctx*>(dev_get_drvdata(&d->dev)) : nullptr;
    }
    u32 reg(u32 r) const { return host_qca8k_reg(sw, r); }
};

struct conduit {
    net_device* dev;
    conduit()
    {
        dev = test_nic::alloc(test_nic::options{.name = "eth%d", .data = true});
        const u8 mac[6] = {0x02, 0xc0, 0, 0, 0, 8};
        eth_hw_addr_set(dev, mac);
        dev->dev.of_node = fixture_node("qca8k-conduit");
        EXPECT_EQ(register_netdev(dev), 0);
    }
    ~conduit()
    {
        unregister_netdev(dev);
        free_netdev(dev);
    }
};

TEST(Qca8kProbe, EachCompatibleChecksItsChipIdentity)
{
    struct {
        const char* node;
        u8 chip;
        bool ok;
        u8 mib_count;
        const char* user;
        u32 pws;  // power-on bits 31, 30 and 24 after set-up (all three set before)
    } cases[] = {
        {"qca8k-mdio-8327", 0x12, true, 39, "q8327lan3", 1u << 30},
        {"qca8k-mdio-8328", 0x12, true, 39, "q8328lan3", 0},
        {"qca8k-mdio-8334", 0x13, true, 41, "q8334lan3", 1u << 30},  // bit 30 is the QCA8327's
        {"qca8k-mdio-8327", 0x13, false, 0, "q8327lan3", 0},
        {"qca8k-mdio-8334", 0x12, false, 0, "q8334lan3", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.node);
        conduit eth;
        probe_rig r(c.chip);
        host_qca8k_reg_write(r.sw, QCA8K_REG_PWS, 0xc1000000u);
        test_support::console_capture con;
        ASSERT_EQ(r.start(c.node), 0);
        ASSERT_NE(r.switch_dev(), nullptr);
        if (!c.ok) {
            char msg[64];
            orvek::snprintf(msg, sizeof msg, "Switch id detected %x but expected %x", c.chip, c.chip ^ 1);
            EXPECT_TRUE(con.has(msg)) << test_support::console_text;
            EXPECT_EQ(r.switch_dev()->dev.driver, nullptr);
            EXPECT_EQ(__dev_get_by_name(&init_net, c.user), nullptr);
            continue;
        }
        ASSERT_NE(r.priv(), nullptr) << test_support::console_text;
        EXPECT_EQ(r.priv()->switch_id, c.chip);
        EXPECT_EQ(r.priv()->switch_revision, 1);
        EXPECT_EQ(r.priv()->info->mib_count, c.mib_count);
        EXPECT_NE(__dev_get_by_name(&init_net, c.user), nullptr);
        EXPECT_EQ(r.reg(QCA8K_REG_PWS) & 0xc1000000u, c.pws);
        EXPECT_STREQ(r.priv()->ds->slave_mii_bus->name, "qca8k-legacy slave mii");
        EXPECT_EQ(r.reg(QCA8K_REG_PORT_HDR_CTRL(6)), 0xau);
        EXPECT_EQ(r.reg(QCA8K_PORT_LOOKUP_CTRL(6)) & 0x7f, 0x08u);
        EXPECT_EQ(r.reg(QCA8K_PORT_LOOKUP_CTRL(3)) & 0x7f, 0x40u);
        EXPECT_EQ(r.reg(QCA8K_REG_GLOBAL_FW_CTRL1), 0x40404040u);
        if (c.chip == 0x12) {
            EXPECT_EQ(r.reg(0x0800) & 0x01ff01ff, 0x012001f0u);
            EXPECT_EQ(r.reg(0x0970 + 8 * 3), 0u);
        } else {
            EXPECT_EQ(r.reg(0x0970 + 8 * 3), 0x19008643u);
            EXPECT_EQ(r.reg(0x0970 + 8 * 6), 0x1e864443u);
            EXPECT_EQ(r.reg(0x0970 + 8 * 2), 0u) << "an unused port";
        }
    }
}

TEST(Qca8kProbe, SwitchTreeComesUpAndSetUpProgramsTheRegisters)
{
    test_support::gpio_test_chip gpio;
    ASSERT_EQ(gpio.add("qca8k-gpio", 8, fixture_node("qca8k-gpio"), true), 0);
    conduit c;
    probe_rig r(0x13);
    // Stale state that set-up must clear.
    host_qca8k_reg_write(r.sw, QCA8K_PORT_LOOKUP_CTRL(3), 0x7f);
    test_support::console_capture con;
    ASSERT_EQ(r.start("qca8k-mdio-8337"), 0);
    ASSERT_NE(r.priv(), nullptr) << test_support::console_text;
    EXPECT_NE(r.switch_dev()->dev.driver, nullptr) << test_support::console_text;
    // Reset: driven active (line low, active-low), then released.
    EXPECT_EQ(gpio.level[3], 1);
    std::vector<std::string> line3;
    for (auto& call : gpio.calls)
        if (call == "out 3 0" || call == "set 3 1" || call == "set 3 0" || call == "out 3 1")
            line3.push_back(call);
    EXPECT_EQ(line3, (std::vector<std::string>{"out 3 0", "set 3 1"}));
    // User ports by their labels.
    EXPECT_NE(__dev_get_by_name(&init_net, "qlan1"), nullptr);
    EXPECT_NE(__dev_get_by_name(&init_net, "qlan2"), nullptr);
    // The set-up registers.
    EXPECT_EQ(r.reg(QCA8K_REG_PORT_HDR_CTRL(0)), 0xau);
    EXPECT_EQ(r.reg(QCA8K_REG_GLOBAL_FW_CTRL1), 0x01010101u);
    EXPECT_EQ(r.reg(QCA8K_PORT_LOOKUP_CTRL(0)) & 0x7f, 0x06u);
    EXPECT_FALSE(r.reg(QCA8K_PORT_LOOKUP_CTRL(0)) & QCA8K_PORT_LOOKUP_LEARN);
    EXPECT_EQ(r.reg(QCA8K_PORT_LOOKUP_CTRL(1)) & 0x7f, 0x01u);
    EXPECT_EQ(r.reg(QCA8K_PORT_LOOKUP_CTRL(2)) & 0x7f, 0x01u);
    EXPECT_EQ(r.reg(QCA8K_PORT_LOOKUP_CTRL(3)) & 0x7f, 0u);
    EXPECT_EQ(r.reg(QCA8K_REG_PORT_VLAN_CTRL0(1)), 0x00010001u);
    EXPECT_EQ(r.reg(QCA8K_EGRESS_VLAN(2)) & 0xfff, 1u);
    EXPECT_EQ(r.reg(QCA8K_MAX_FRAME_SIZE), 1518u);
    EXPECT_TRUE(r.reg(QCA8K_REG_GLOBAL_FW_CTRL0) & (1u << 10));
    EXPECT_EQ(r.reg(0x0970 + 8 * 0), 0x1e864443u);
    EXPECT_EQ(r.reg(0x0970 + 8 * 1), 0x19008643u);
    EXPECT_EQ(r.reg(0x0974 + 8 * 1) & 0x1cf, 0x1c6u);
    EXPECT_EQ(r.reg(QCA8K_REG_MODULE_EN), 1u);
    EXPECT_EQ(r.reg(QCA8K_REG_PWS) & 0x81000000u, 0u);
    // RGMII delays of "rgmii-id" on CPU port 0: 1 ns out, 2 ns in.
    EXPECT_EQ(r.priv()->ports_config.rgmii_tx_delay[0], 1);
    EXPECT_EQ(r.priv()->ports_config.rgmii_rx_delay[0], 2);
    // The switch's own PHY bus from its "mdio" node.
    dsa_switch* ds = r.priv()->ds;
    ASSERT_NE(ds->slave_mii_bus, nullptr);
    EXPECT_STREQ(ds->slave_mii_bus->name, "qca8k slave mii");
    EXPECT_NE(mdiobus_get_phy(ds->slave_mii_bus, 0), nullptr);
    EXPECT_EQ(ds->ageing_time_min, 7000u);
    EXPECT_EQ(ds->num_lag_ids, 4u);
}

}  // namespace
