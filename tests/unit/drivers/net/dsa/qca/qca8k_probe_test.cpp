// Probing the "qca8k" MDIO driver from device-tree nodes compiled by dtc:
// an MDIO bus node registered over the switch model creates the switch
// device, the driver pulses the reset line, checks the chip identity of
// each compatible and registers the switch; with its conduit present the
// DSA tree comes up and set-up programs the registers.

#include <gtest/gtest.h>

#include "qca8k_rig.h"

using namespace orvek;
using namespace qca8ktest;

namespace {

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

// "qca,sgmii-enable-pll" on an SGMII CPU port of a revision-2 switch: a
// QCA8327 refuses it with its error alone, the others keep it with the
// warning.
TEST(Qca8kProbe, SgmiiPllIsRefusedOnTheQca8327AndWarnedOnLaterRevisions)
{
    struct {
        const char* node;
        u8 chip;
        bool pll, error, warning;
    } cases[] = {
        {"qca8k-mdio-8327-pll", 0x12, false, true, false},
        {"qca8k-mdio-8334-pll", 0x13, true, false, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.node);
        conduit eth;
        probe_rig r(c.chip, 2);
        test_support::console_capture con;
        ASSERT_EQ(r.start(c.node), 0);
        ASSERT_NE(r.priv(), nullptr) << test_support::console_text;
        EXPECT_EQ(r.priv()->switch_revision, 2);
        EXPECT_EQ(r.priv()->ports_config.sgmii_enable_pll, c.pll);
        EXPECT_EQ(con.has("SGMII PLL should NOT be enabled for qca8327. Aborting enabling"), c.error)
            << test_support::console_text;
        EXPECT_EQ(con.has("SGMII PLL should NOT be enabled for qca8337 with revision 2 or more."), c.warning)
            << test_support::console_text;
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

// ---- Traffic -----------------------------------------------------------------------------------------

namespace {

TEST(Qca8kTraffic, StandalonePortsReachTheHostWithTheirSourcePort)
{
    traffic_rig t;
    ASSERT_NE(t.lan(1), nullptr);
    t.open(t.lan(1));
    t.open(t.lan(2));
    t.settle();
    const u8 host_mac[6] = {0x02, 0xaa, 0, 0, 0, 1};
    const u8 peer[6] = {0x02, 0xbb, 0, 0, 0, 2};
    u64 before = rx_packets(t.lan(2));
    t.inject(2, eth_frame(host_mac, peer));
    // Standalone: nothing to the other front port, one tagged frame to the
    // CPU with source port 2, delivered on qlan2.
    EXPECT_TRUE(t.out.empty());
    ASSERT_EQ(t.to_cpu.size(), 1u);
    u16 hdr = u16(t.to_cpu[0][12] << 8 | t.to_cpu[0][13]);
    EXPECT_EQ(hdr >> 14, 2u);
    EXPECT_EQ(hdr & 7, 2u);
    EXPECT_EQ(rx_packets(t.lan(2)), before + 1);

    // The host sends on qlan1: the conduit carries it with a from-CPU
    // header naming port 1 only, and the switch sends it out of port 1
    // without the header.
    t.out.clear();
    t.from_cpu.clear();
    std::vector<u8> f = eth_frame(peer, host_mac);
    sk_buff* skb = alloc_skb(unsigned(f.size()) + 64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    skb_reserve(skb, 32);
    ::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    skb_reset_mac_header(skb);
    skb->dev = t.lan(1);
    skb->protocol = cpu_to_be16(0x88b5);
    EXPECT_EQ(dev_queue_xmit(skb), 0);
    t.settle();
    ASSERT_EQ(t.from_cpu.size(), 1u);
    std::string wire_hex, plain_hex;
    char hex[3];
    for (u8 b : t.from_cpu[0]) {
        orvek::snprintf(hex, sizeof hex, "%02x", b);
        wire_hex += hex;
    }
    for (u8 b : f) {
        orvek::snprintf(hex, sizeof hex, "%02x", b);
        plain_hex += hex;
    }
    // version priority control from_cpu portmask frame
    auto decoded = testsupport::python_oracle(ORVEK_PYTHON3, ORVEK_DSA_FIXTURES "/qca_decode.py", {wire_hex});
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0], "2 0 0 1 2 " + plain_hex);
    ASSERT_EQ(t.out.size(), 1u);
    EXPECT_EQ(t.out[0].first, 1);
    EXPECT_EQ(t.out[0].second, f);
}

TEST(Qca8kTraffic, BridgedPortsSwitchKnownUnicastInHardware)
{
    traffic_rig t;
    t.open(t.lan(1));
    t.open(t.lan(2));
    qbridge br(false);
    br.add(t.lan(1));
    br.add(t.lan(2));
    t.settle();
    EXPECT_EQ(t.r.reg(QCA8K_PORT_LOOKUP_CTRL(1)) & 0x7f, 0x05u);
    EXPECT_EQ(t.r.reg(QCA8K_PORT_LOOKUP_CTRL(2)) & 0x7f, 0x03u);
    t.expect_forwarding();
    EXPECT_EQ(t.r.reg(QCA8K_PORT_LOOKUP_CTRL(1)) >> 16 & 7, 4u) << "forwarding";
    EXPECT_TRUE(t.r.reg(QCA8K_PORT_LOOKUP_CTRL(1)) & QCA8K_PORT_LOOKUP_LEARN);
    t.out.clear();
    t.to_cpu.clear();
    t.from_cpu.clear();
    const u8 a[6] = {0x02, 0xaa, 0, 0, 0, 0xa};
    const u8 b[6] = {0x02, 0xbb, 0, 0, 0, 0xb};
    // Unknown destination: flooded in hardware to lan2 and to the CPU port
    // (tagged with source port 1). The tagger does not mark frames as
    // forwarded in hardware, so the software bridge may send its own copy
    // after the hardware's; only the hardware's is checked here.
    t.inject(1, eth_frame(b, a));
    ASSERT_GE(t.out.size(), 1u);
    EXPECT_EQ(t.out[0].first, 2);
    EXPECT_EQ(t.out[0].second, eth_frame(b, a));
    ASSERT_EQ(t.to_cpu.size(), 1u);
    EXPECT_EQ(t.to_cpu[0][13] & 7, 1);
    EXPECT_EQ(t.to_cpu[0][12] >> 6, 2);
    // The answer goes to the learnt port in hardware, not to the CPU.
    t.out.clear();
    t.to_cpu.clear();
    t.inject(2, eth_frame(a, b));
    ASSERT_EQ(t.out.size(), 1u);
    EXPECT_EQ(t.out[0].first, 1);
    EXPECT_TRUE(t.to_cpu.empty());
    // Link-local frames reach the CPU port only; whatever leaves lan2
    // afterwards is the software bridge's, sent from the CPU.
    t.out.clear();
    t.from_cpu.clear();
    const u8 stp[6] = {0x01, 0x80, 0xc2, 0, 0, 0};
    t.inject(1, eth_frame(stp, a, 0x0026));
    EXPECT_EQ(t.out.size(), t.from_cpu.size());
    EXPECT_EQ(t.to_cpu.size(), 1u);
}

TEST(Qca8kTraffic, VlanFilteringBridgeProgramsTheVlanTable)
{
    traffic_rig t;
    t.open(t.lan(1));
    t.open(t.lan(2));
    qbridge br(true);
    br.add(t.lan(1));
    br.add(t.lan(2));
    t.settle();
    EXPECT_EQ(t.r.reg(QCA8K_PORT_LOOKUP_CTRL(1)) >> 8 & 3, 3u);
    t.expect_forwarding();
    bool changed = false;
    rtnl_lock();
    EXPECT_EQ(nbp_vlan_add(br_port_get_rtnl(t.lan(1)), 100, 0, &changed, nullptr), 0);
    EXPECT_EQ(nbp_vlan_add(br_port_get_rtnl(t.lan(2)), 100, 0, &changed, nullptr), 0);
    // The bridge device itself in VLAN 100: the CPU port joins it.
    EXPECT_EQ(br_vlan_add(br.br(), 100, BRIDGE_VLAN_INFO_BRENTRY, &changed, nullptr), 0);
    rtnl_unlock();
    auto vlan = [&](u16 vid) -> const host_qca8k_vlan* {
        for (const host_qca8k_vlan& v : t.r.sw->vlan)
            if ((v.data & (1u << 20)) && v.vid == vid)
                return &v;
        return nullptr;
    };
    // The default VLAN: both ports untagged; VLAN 100 tagged on both.
    ASSERT_NE(vlan(1), nullptr);
    EXPECT_EQ(vlan(1)->data >> (4 + 2 * 1) & 3, 1u);
    EXPECT_EQ(vlan(1)->data >> (4 + 2 * 2) & 3, 1u);
    ASSERT_NE(vlan(100), nullptr);
    EXPECT_EQ(vlan(100)->data >> (4 + 2 * 1) & 3, 2u);
    EXPECT_EQ(vlan(100)->data >> (4 + 2 * 2) & 3, 2u);
    EXPECT_TRUE(vlan(100)->data & (1u << 19));
    EXPECT_EQ(t.r.reg(QCA8K_REG_PORT_VLAN_CTRL0(1)), 0x00010001u);
    // A frame of VLAN 100 is switched; one of VLAN 200 is dropped at entry.
    const u8 a[6] = {0x02, 0xaa, 0, 0, 0, 0xa};
    const u8 b[6] = {0x02, 0xbb, 0, 0, 0, 0xb};
    auto tagged = [&](u16 vid) {
        std::vector<u8> f = eth_frame(b, a, 0x8100);
        f[14] = u8(vid >> 8);
        f[15] = u8(vid);
        f[16] = 0x88;
        f[17] = 0xb5;
        return f;
    };
    t.out.clear();
    t.to_cpu.clear();
    t.inject(1, tagged(100));
    ASSERT_GE(t.out.size(), 1u);
    EXPECT_EQ(t.out[0].first, 2);
    EXPECT_EQ(t.to_cpu.size(), 1u);
    t.out.clear();
    t.to_cpu.clear();
    t.inject(1, tagged(200));
    EXPECT_TRUE(t.out.empty());
    EXPECT_TRUE(t.to_cpu.empty());
    // Leaving VLAN 100 takes the ports out of it.
    rtnl_lock();
    EXPECT_EQ(nbp_vlan_delete(br_port_get_rtnl(t.lan(1)), 100), 0);
    EXPECT_EQ(nbp_vlan_delete(br_port_get_rtnl(t.lan(2)), 100), 0);
    switchdev_deferred_process();
    rtnl_unlock();
    // The bridge device itself is still in VLAN 100: the CPU port stays a
    // member for it, and the entry holds that port alone.
    const host_qca8k_vlan* v = vlan(100);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->data >> (4 + 2 * 1) & 3, 3u);
    EXPECT_EQ(v->data >> (4 + 2 * 2) & 3, 3u);
    EXPECT_EQ(v->data >> (4 + 2 * 0) & 3, 2u);
    // Once the bridge device leaves VLAN 100 too, no port is left and the
    // entry goes.
    rtnl_lock();
    EXPECT_EQ(br_vlan_delete(br.br(), 100), 0);
    switchdev_deferred_process();
    rtnl_unlock();
    EXPECT_EQ(vlan(100), nullptr);
    // The default VLAN goes with the last port that leaves the bridge.
    ASSERT_NE(vlan(1), nullptr);
    rtnl_lock();
    EXPECT_EQ(br_del_if(br.br(), t.lan(1)), 0);
    EXPECT_EQ(br_del_if(br.br(), t.lan(2)), 0);
    switchdev_deferred_process();
    rtnl_unlock();
    EXPECT_EQ(vlan(1), nullptr);
}

TEST(Qca8kTraffic, LagUpperProgramsTheTrunk)
{
    traffic_rig t;
    t.open(t.lan(1));
    t.open(t.lan(2));
    t.settle();
    {
        qbond bond("qbond0");
        ASSERT_EQ(bond.enslave(t.lan(1), NETDEV_LAG_TX_TYPE_HASH, NETDEV_LAG_HASH_L23), 0);
        ASSERT_EQ(bond.enslave(t.lan(2), NETDEV_LAG_TX_TYPE_HASH, NETDEV_LAG_HASH_L23), 0);
        EXPECT_EQ(t.r.reg(QCA8K_REG_GOL_TRUNK_CTRL0) & 0xff, 0x86u);
        EXPECT_EQ(t.r.reg(0x0704) & 0xffff, 0x00a9u);
        EXPECT_EQ(t.r.reg(QCA8K_TRUNK_HASH_EN_CTRL) & 0xf, 0xfu);
        bond.release(t.lan(1));
        EXPECT_EQ(t.r.reg(QCA8K_REG_GOL_TRUNK_CTRL0) & 0xff, 0x84u);
        EXPECT_EQ(t.r.reg(0x0704) & 0xffff, 0x00a0u);
        bond.release(t.lan(2));
        EXPECT_EQ(t.r.reg(QCA8K_REG_GOL_TRUNK_CTRL0), 0u);
        EXPECT_EQ(t.r.reg(0x0704), 0u);
    }
    {
        // Active-backup cannot be offloaded: the bond is a software one.
        qbond bond("qbond1");
        EXPECT_EQ(bond.enslave(t.lan(1), netdev_lag_tx_type(4), NETDEV_LAG_HASH_NONE), 0);
        EXPECT_EQ(t.r.reg(QCA8K_REG_GOL_TRUNK_CTRL0), 0u);
        bond.release(t.lan(1));
    }
}

TEST(Qca8kTraffic, MirroringCopiesToTheMonitorPort)
{
    traffic_rig t;
    t.open(t.lan(1));
    t.open(t.lan(2));
    t.settle();
    dsa_switch* ds = t.r.priv()->ds;
    const u8 host_mac[6] = {0x02, 0xaa, 0, 0, 0, 1};
    const u8 peer[6] = {0x02, 0xbb, 0, 0, 0, 2};
    // Ingress of port 1 mirrored to port 2: the frame still reaches the
    // host, and port 2 sends a copy.
    dsa_mall_mirror_tc_entry in{2, true};
    ASSERT_EQ(ds->ops->port_mirror_add(ds, 1, &in, true, nullptr), 0);
    EXPECT_EQ(t.r.reg(QCA8K_REG_GLOBAL_FW_CTRL0) >> 4 & 0xf, 2u);
    t.out.clear();
    t.to_cpu.clear();
    t.inject(1, eth_frame(host_mac, peer));
    ASSERT_EQ(t.out.size(), 1u);
    EXPECT_EQ(t.out[0].first, 2);
    EXPECT_EQ(t.out[0].second, eth_frame(host_mac, peer));
    EXPECT_EQ(t.to_cpu.size(), 1u);
    // A second monitor port is refused.
    dsa_mall_mirror_tc_entry other{1, false};
    EXPECT_EQ(ds->ops->port_mirror_add(ds, 2, &other, false, nullptr), -EEXIST);
    // Removed: no copy, and no monitor port left.
    ds->ops->port_mirror_del(ds, 1, &in);
    EXPECT_EQ(t.r.reg(QCA8K_REG_GLOBAL_FW_CTRL0) >> 4 & 0xf, 0xfu);
    t.out.clear();
    t.inject(1, eth_frame(host_mac, peer));
    EXPECT_TRUE(t.out.empty());
}

}  // namespace
