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
#include "support/python_oracle.h"
#include "test_nic.h"

#include <orvek/bitops.h>
#include <orvek/byteorder.h>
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
#include <orvek/skbuff.h>
#include <orvek/sprintf.h>
#include <orvek/switchdev.h>
#include <orvek/sched.h>
#include <orvek/jiffies.h>

#include "br_private.h"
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

// ---- Traffic -----------------------------------------------------------------------------------------

namespace {

// The switch tree of "qca8k-mdio-8337" cabled to its conduit: frames the
// switch sends to the CPU port arrive on the conduit (management replies
// go to the driver's handlers as the tagger hands them over), frames the
// conduit sends reach the switch, and what leaves the front ports is
// recorded.
struct traffic_rig {
    test_support::gpio_test_chip gpio;
    conduit c;
    probe_rig r{0x13};
    std::vector<std::pair<int, std::vector<u8>>> out;
    std::vector<std::vector<u8>> to_cpu;

    std::vector<std::vector<u8>> from_cpu;  // data frames the conduit sent

    static void wire(const std::vector<uint8_t>& bytes, void* arg)
    {
        auto* t = static_cast<traffic_rig*>(arg);
        if (bytes.size() >= 14 && (bytes[12] >> 6) == 2 && (bytes[12] & 7) == 0)
            t->from_cpu.push_back(bytes);
        host_qca8k_receive(t->r.sw, bytes.data(), unsigned(bytes.size()));
    }
    static void switch_sends(void* ctx, const u8* frame, unsigned len)
    {
        auto* t = static_cast<traffic_rig*>(ctx);
        u16 hdr = u16(frame[12] << 8 | frame[13]);
        unsigned type = hdr >> 6 & 0x1f;
        if (type == 1 || type == 2) {
            sk_buff* skb = alloc_skb(len + 32, GFP_ATOMIC);
            skb_reserve(skb, 16);
            ::memcpy(skb_put(skb, len), frame, len);
            skb_reset_mac_header(skb);
            skb_pull(skb, 14);
            dsa_switch* ds = t->r.priv()->ds;
            if (type == 2)
                qca8k_rw_reg_ack_handler(ds, skb);
            else
                qca8k_mib_autocast_handler(ds, skb);
            kfree_skb(skb);
            return;
        }
        t->to_cpu.emplace_back(frame, frame + len);
        test_nic::receive(t->c.dev, 0, std::vector<uint8_t>(frame, frame + len));
    }
    static void port_out(void* ctx, int port, const u8* frame, unsigned len)
    {
        static_cast<traffic_rig*>(ctx)->out.emplace_back(port, std::vector<u8>(frame, frame + len));
    }

    traffic_rig()
    {
        EXPECT_EQ(gpio.add("qca8k-gpio", 8, fixture_node("qca8k-gpio"), true), 0);
        test_nic::set_carrier(c.dev, true);
        netdev_queue* q = netdev_get_tx_queue(c.dev, 0);
        q->dql.limit_min = q->dql.limit = 1u << 24;
        q->dql.room_limit = q->dql.limit + q->dql.completed_total;
        test_nic::data(c.dev).on_wire = wire;
        test_nic::data(c.dev).on_wire_arg = this;
        r.sw->send = switch_sends;
        r.sw->send_ctx = this;
        r.sw->port_out = port_out;
        r.sw->port_out_ctx = this;
        host_phy_partner partner{};
        partner.present = true;
        partner.aneg = true;
        partner.adv = 0x01e1;
        partner.ctrl1000 = 0x0200;
        for (host_phy* p : r.phys)
            host_phy_set_partner(p, &partner);
        EXPECT_EQ(r.start("qca8k-mdio-8337"), 0);
    }
    ~traffic_rig() { test_nic::complete_tx(c.dev, 0); }
    net_device* lan(int n) const
    {
        char name[8];
        orvek::snprintf(name, sizeof name, "qlan%d", n);
        return __dev_get_by_name(&init_net, name);
    }
    void open(net_device* dev)
    {
        rtnl_lock();
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
    }
    // Lets the PHYs negotiate and the link hooks run.
    void settle()
    {
        for (int i = 0; i < 40; i++) {
            schedule_timeout_uninterruptible(HZ / 10);
            test_nic::run_pending();
            test_nic::complete_tx(c.dev, 0);
        }
        rtnl_lock();
        switchdev_deferred_process();
        rtnl_unlock();
    }
    // The bridge does not notify switch drivers of its ports' states yet:
    // hand the switch the states the bridge ports are in, as that
    // notification would.
    void bridge_states()
    {
        dsa_switch* ds = r.priv()->ds;
        for (int p = 1; p <= 2; p++) {
            net_bridge_port* bp = br_port_get_rtnl(lan(p));
            ASSERT_NE(bp, nullptr);
            EXPECT_EQ(bp->state, BR_STATE_FORWARDING);
            ds->ops->port_stp_state_set(ds, p, bp->state);
        }
    }
    void inject(int port, const std::vector<u8>& frame)
    {
        host_qca8k_port_receive(r.sw, port, frame.data(), unsigned(frame.size()));
        test_nic::run_pending();
    }
};

std::vector<u8> eth_frame(const u8* dst, const u8* src, u16 proto = 0x88b5)
{
    std::vector<u8> f(60, 0);
    ::memcpy(f.data(), dst, 6);
    ::memcpy(f.data() + 6, src, 6);
    f[12] = u8(proto >> 8);
    f[13] = u8(proto);
    for (unsigned i = 14; i < f.size(); i++)
        f[i] = u8(i);
    return f;
}

u64 rx_packets(net_device* dev)
{
    rtnl_link_stats64 st{};
    dev_get_stats(dev, &st);
    return st.rx_packets;
}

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

// A bridge over the user ports, VLAN-filtering when asked.
struct qbridge {
    net_device* dev = nullptr;
    explicit qbridge(bool filtering)
    {
        EXPECT_EQ(br_add_bridge(&init_net, "qbr0"), 0);
        dev = __dev_get_by_name(&init_net, "qbr0");
        rtnl_lock();
        if (filtering) {
            EXPECT_EQ(br_vlan_filter_toggle(br(), 1, nullptr), 0);
        }
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
    }
    net_bridge* br() { return static_cast<net_bridge*>(netdev_priv(dev)); }
    void add(net_device* port)
    {
        rtnl_lock();
        EXPECT_EQ(br_add_if(br(), port, nullptr), 0);
        rtnl_unlock();
    }
    ~qbridge()
    {
        rtnl_lock();
        dev_close(dev);
        rtnl_unlock();
        EXPECT_EQ(br_del_bridge(&init_net, "qbr0"), 0);
    }
};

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
    t.bridge_states();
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
    t.bridge_states();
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
    if (const host_qca8k_vlan* v = vlan(100)) {
        EXPECT_EQ(v->data >> (4 + 2 * 1) & 3, 3u);
        EXPECT_EQ(v->data >> (4 + 2 * 2) & 3, 3u);
        EXPECT_NE(v->data >> (4 + 2 * 0) & 3, 3u) << "only the CPU port keeps it";
    }
}

// A LAG upper as a bonding master looks, linked above user ports with its
// upper information, as the bonding driver links its members.
struct qbond {
    net_device* dev;
    explicit qbond(const char* name)
    {
        static const net_device_ops no_ops{};
        dev = alloc_netdev(0, name, NET_NAME_ENUM, ether_setup);
        dev->netdev_ops = &no_ops;
        dev->flags |= IFF_MASTER;
        dev->priv_flags |= IFF_BONDING;
        const u8 mac[6] = {0x02, 0xb0, 0, 0, 0, 1};
        eth_hw_addr_set(dev, mac);
        EXPECT_EQ(register_netdev(dev), 0);
    }
    int enslave(net_device* lower, netdev_lag_tx_type tx, netdev_lag_hash hash)
    {
        netdev_lag_upper_info info{tx, hash};
        rtnl_lock();
        int ret = netdev_master_upper_dev_link(lower, dev, nullptr, &info, nullptr);
        rtnl_unlock();
        return ret;
    }
    void release(net_device* lower)
    {
        rtnl_lock();
        netdev_upper_dev_unlink(lower, dev);
        rtnl_unlock();
    }
    ~qbond()
    {
        unregister_netdev(dev);
        free_netdev(dev);
    }
};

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
