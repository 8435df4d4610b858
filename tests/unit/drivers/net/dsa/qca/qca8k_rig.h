// The switch model on a test MDIO bus registered from dtc-compiled fixture
// nodes, and the switch tree of "qca8k-mdio-8337" cabled to a test NIC as
// its conduit, with a bridge and a LAG upper over its user ports.
#pragma once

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

namespace qca8ktest {

using namespace orvek;


inline void attach(device_node* np)
{
    clear_bit(OF_NODE_DETACHED, &np->flags);
    for (device_node* c = np->child; c; c = c->sibling)
        attach(c);
}

// The fixture's top-level nodes below the live root (once per program).
inline device_node* fixture_node(const char* name)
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

    explicit probe_rig(u8 chip_id, u8 revision = 1)
    {
        host_qca8k_init(sw, chip_id, revision);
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
    // Both bridge ports forward, and the switch was told so by the bridge:
    // each port's lookup state (bits 16-18 of its lookup control) is 4,
    // forwarding.
    void expect_forwarding()
    {
        for (int p = 1; p <= 2; p++) {
            net_bridge_port* bp = br_port_get_rtnl(lan(p));
            ASSERT_NE(bp, nullptr);
            EXPECT_EQ(bp->state, BR_STATE_FORWARDING);
            EXPECT_EQ(r.reg(QCA8K_PORT_LOOKUP_CTRL(p)) >> 16 & 7, 4u) << "port " << p;
        }
    }
    void inject(int port, const std::vector<u8>& frame)
    {
        host_qca8k_port_receive(r.sw, port, frame.data(), unsigned(frame.size()));
        test_nic::run_pending();
    }
};

inline std::vector<u8> eth_frame(const u8* dst, const u8* src, u16 proto = 0x88b5)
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

inline u64 rx_packets(net_device* dev)
{
    rtnl_link_stats64 st{};
    dev_get_stats(dev, &st);
    return st.rx_packets;
}


// A bridge over the user ports, VLAN-filtering when asked.
struct qbridge {
    net_device* dev = nullptr;
    explicit qbridge(bool filtering)
    {
        // Created and removed under RTNL, as the bridge ioctls do.
        rtnl_lock();
        EXPECT_EQ(br_add_bridge(&init_net, "qbr0"), 0);
        dev = __dev_get_by_name(&init_net, "qbr0");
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
        EXPECT_EQ(br_del_bridge(&init_net, "qbr0"), 0);
        rtnl_unlock();
    }
};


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


}  // namespace qca8ktest
