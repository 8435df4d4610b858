// The DSA core's user-device, port-layer, event, standalone-filtering,
// link, ethtool and tc cases run over two switches, a fixture parameter: a
// test switch driver that keeps what it is told, registered from platform
// data, and the QCA8K driver on its switch model, probed from a
// dtc-compiled tree with a test NIC as the conduit. Where the test driver
// keeps what it was told, the QCA8K's registers, tables and wire are read
// back instead; what the QCA8K driver does not offer takes the core's
// -EOPNOTSUPP path.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "dsa_priv.h"
#include "net/dsa/test_phys.h"
#include "qca8k_rig.h"

#include <orvek/ethtool.h>
#include <orvek/ethtool_abi.h>
#include <orvek/flow_offload.h>
#include <orvek/if_bridge.h>
#include <orvek/if_vlan.h>
#include <orvek/netlink.h>
#include <orvek/neighbour.h>
#include <orvek/pkt_sched.h>
#include <orvek/slab.h>

using namespace orvek;

namespace {

struct rtnl_held {
    rtnl_held() { rtnl_lock(); }
    ~rtnl_held() { rtnl_unlock(); }
};

using mac_t = std::array<u8, 6>;
using bytes_t = std::vector<u8>;
mac_t mac_of(const u8* m)
{
    mac_t a;
    std::memcpy(a.data(), m, 6);
    return a;
}

// What a switch holds, as each backend reads it back.
struct backend {
    virtual ~backend() = default;
    virtual const char* name() const = 0;
    virtual net_device* lan(int n) = 0;  // user ports 1 and 2
    virtual net_device* conduit() = 0;
    virtual void settle() {}
    virtual u8 stp(int port) = 0;        // the port's STP state (BR_STATE_*)
    virtual bool learning(int port) = 0;
    virtual u32 forwards_to(int port) = 0;  // the user ports it may forward to
    virtual bool filtering(int port) = 0;
    virtual unsigned ageing_ms() = 0;
    virtual bool in_lag(int port) = 0;
    virtual bool fdb_static(int port, const u8* mac, u16 vid) = 0;
    virtual int mirror_port() = 0;  // -1: none
    virtual int driver_stats() = 0;
    virtual bool offloads_lag(netdev_lag_hash hash) = 0;
    virtual bool has_policer() = 0;
    // A learnt (dynamic) entry of the port, put straight into its table,
    // and whether it is still there.
    virtual void learn(int port, const u8* mac) = 0;
    virtual bool learned(int port, const u8* mac) = 0;
    // What the switch sent out of a front port (nullptr: no model of the
    // wire behind the switch).
    virtual const std::vector<std::pair<int, std::vector<u8>>>* port_out() { return nullptr; }
    // The MTU the switch's CPU port was last given (0: none).
    virtual int cpu_port_mtu() = 0;
    virtual bool vlan_member(int port, u16 vid) = 0;
    // The port's MAC told the link is up, and the PHY's cable.
    virtual bool mac_link_up(int port) = 0;
    virtual void cable(int port, bool plugged) = 0;
};

// ---- The test switch driver ---------------------------------------------------------------------------

struct test_state {
    u8 stp[5];
    bool learning[5];
    const net_device* bridge[5];
    bool filtering[5];
    unsigned ageing_ms;
    bool lag[5];
    std::set<std::tuple<int, mac_t, u16>> fdb;
    int mirror_to;
    bool policer[5];
    std::set<std::pair<int, mac_t>> learnt;
    int fast_ages[5];
    int mtu[5];
    std::set<std::pair<int, u16>> vlans;
    bool link[5];
} ts;

const dsa_switch_ops test_ops = [] {
    dsa_switch_ops o{};
    o.get_tag_protocol = [](dsa_switch*, int, dsa_tag_protocol) { return DSA_TAG_PROTO_QCA; };
    o.setup = [](dsa_switch*) { return 0; };
    o.phy_read = dsatest::test_phy_read;
    o.phy_write = dsatest::test_phy_write;
    o.port_change_mtu = [](dsa_switch*, int port, int mtu) {
        ts.mtu[port] = mtu;
        return 0;
    };
    o.port_max_mtu = [](dsa_switch*, int) { return 9000; };
    o.port_stp_state_set = [](dsa_switch* ds, int port, u8 state) {
        ts.stp[port] = state;
        dsa_port* dp = dsa_to_port(ds, unsigned(port));
        ts.learning[port] = (state == BR_STATE_LEARNING || state == BR_STATE_FORWARDING) && dp->learning;
    };
    o.port_pre_bridge_flags = [](dsa_switch*, int, switchdev_brport_flags f, netlink_ext_ack*) {
        return f.mask & ~BR_LEARNING ? -EINVAL : 0;
    };
    o.port_bridge_flags = [](dsa_switch*, int port, switchdev_brport_flags f, netlink_ext_ack*) {
        if (f.mask & BR_LEARNING)
            ts.learning[port] = f.val & BR_LEARNING;
        return 0;
    };
    o.port_bridge_join = [](dsa_switch*, int port, dsa_bridge br, bool*, netlink_ext_ack*) {
        ts.bridge[port] = br.dev;
        return 0;
    };
    o.port_bridge_leave = [](dsa_switch*, int port, dsa_bridge) { ts.bridge[port] = nullptr; };
    o.port_vlan_filtering = [](dsa_switch*, int port, bool on, netlink_ext_ack*) {
        ts.filtering[port] = on;
        return 0;
    };
    o.port_vlan_add = [](dsa_switch*, int port, const switchdev_obj_port_vlan* v, netlink_ext_ack*) {
        ts.vlans.insert({port, v->vid});
        return 0;
    };
    o.port_vlan_del = [](dsa_switch*, int port, const switchdev_obj_port_vlan* v) {
        ts.vlans.erase({port, v->vid});
        return 0;
    };
    o.set_ageing_time = [](dsa_switch*, unsigned ms) {
        ts.ageing_ms = ms;
        return 0;
    };
    o.port_lag_join = [](dsa_switch*, int port, dsa_lag, netdev_lag_upper_info*, netlink_ext_ack*) {
        ts.lag[port] = true;
        return 0;
    };
    o.port_lag_leave = [](dsa_switch*, int port, dsa_lag) {
        ts.lag[port] = false;
        return 0;
    };
    o.port_fdb_add = [](dsa_switch*, int port, const unsigned char* addr, u16 vid, dsa_db) {
        ts.fdb.insert({port, mac_of(addr), vid});
        return 0;
    };
    o.port_fdb_del = [](dsa_switch*, int port, const unsigned char* addr, u16 vid, dsa_db) {
        ts.fdb.erase({port, mac_of(addr), vid});
        return 0;
    };
    o.phylink_mac_link_up = [](dsa_switch*, int port, unsigned, phy_interface_t, phy_device*, int speed, int duplex,
                               bool, bool) { ts.link[port] = speed == SPEED_1000 && duplex == DUPLEX_FULL; };
    o.phylink_mac_link_down = [](dsa_switch*, int port, unsigned, phy_interface_t) { ts.link[port] = false; };
    o.port_fast_age = [](dsa_switch*, int port) {
        ts.fast_ages[port]++;
        for (auto it = ts.learnt.begin(); it != ts.learnt.end();)
            it = it->first == port ? ts.learnt.erase(it) : std::next(it);
    };
    o.port_fdb_dump = [](dsa_switch*, int port, dsa_fdb_dump_cb_t cb, void* data) {
        for (auto& [p, mac, vid] : ts.fdb) {
            if (p != port)
                continue;
            if (int err = cb(mac.data(), vid, true, data))
                return err;
        }
        return 0;
    };
    o.port_mirror_add = [](dsa_switch*, int, dsa_mall_mirror_tc_entry* m, bool, netlink_ext_ack*) {
        ts.mirror_to = m->to_local_port;
        return 0;
    };
    o.port_mirror_del = [](dsa_switch*, int, dsa_mall_mirror_tc_entry*) { ts.mirror_to = -1; };
    o.port_policer_add = [](dsa_switch*, int port, dsa_mall_policer_tc_entry*) {
        ts.policer[port] = true;
        return 0;
    };
    o.port_policer_del = [](dsa_switch*, int port) { ts.policer[port] = false; };
    o.get_sset_count = [](dsa_switch*, int, int sset) { return sset == ETH_SS_STATS ? 3 : 0; };
    o.get_strings = [](dsa_switch*, int, u32, u8* data) {
        for (int i = 0; i < 3; i++)
            orvek::snprintf(reinterpret_cast<char*>(data + i * ETH_GSTRING_LEN), ETH_GSTRING_LEN, "drv_%d", i);
    };
    o.get_ethtool_stats = [](dsa_switch*, int, u64* data) {
        for (int i = 0; i < 3; i++)
            data[i] = 0;
    };
    return o;
}();

// Port 0 the CPU port on a test NIC, 1 and 2 user ports, 3 and 4 unused.
struct test_backend : backend {
    net_device* nic;
    device swdev{};
    dsa_chip_data cd{};
    dsa_switch ds{};

    test_backend()
    {
        ts = {};
        ts.mirror_to = -1;
        // The PHY models outlive a case: every case starts unplugged.
        for (int p : {1, 2})
            cable(p, false);
        nic = test_nic::alloc(test_nic::options{.name = "eth%d", .data = true});
        const u8 mac[6] = {0x02, 0xc0, 0, 0, 0, 1};
        eth_hw_addr_set(nic, mac);
        nic->header_ops = &eth_header_ops;
        EXPECT_EQ(register_netdev(nic), 0);
        test_nic::set_carrier(nic, true);
        device_initialize(&swdev);
        dev_set_name(&swdev, "backendsw");
        EXPECT_EQ(device_add(&swdev), 0);
        swdev.platform_data = &cd;
        cd.netdev[0] = &nic->dev;
        cd.port_names[0] = "cpu";
        cd.port_names[1] = "blan1";
        cd.port_names[2] = "blan2";
        ds.dev = &swdev;
        ds.ops = &test_ops;
        ds.num_ports = 5;
        ds.num_lag_ids = 4;
        EXPECT_EQ(dsa_register_switch(&ds), 0);
    }
    ~test_backend() override
    {
        dsa_unregister_switch(&ds);
        device_del(&swdev);
        unregister_netdev(nic);
        free_netdev(nic);
    }
    const char* name() const override { return "test driver"; }
    // Lets the PHYs negotiate and phylink's polls run.
    void settle() override
    {
        for (int i = 0; i < 40; i++) {
            schedule_timeout_uninterruptible(HZ / 10);
            test_nic::run_pending();
            test_nic::complete_tx(nic, 0);
        }
        rtnl_held r;
        switchdev_deferred_process();
    }
    net_device* lan(int n) override { return dsa_to_port(&ds, unsigned(n))->netdev; }
    net_device* conduit() override { return nic; }
    u8 stp(int port) override { return ts.stp[port]; }
    bool learning(int port) override { return ts.learning[port]; }
    u32 forwards_to(int port) override
    {
        u32 m = 0;
        for (int p = 1; p <= 2; p++)
            if (p != port && ts.bridge[port] && ts.bridge[p] == ts.bridge[port])
                m |= 1u << p;
        return m;
    }
    bool filtering(int port) override { return ts.filtering[port]; }
    unsigned ageing_ms() override { return ts.ageing_ms; }
    bool in_lag(int port) override { return ts.lag[port]; }
    bool fdb_static(int port, const u8* mac, u16 vid) override { return ts.fdb.count({port, mac_of(mac), vid}); }
    int mirror_port() override { return ts.mirror_to; }
    int driver_stats() override { return 3; }
    bool offloads_lag(netdev_lag_hash) override { return true; }
    bool has_policer() override { return true; }
    void learn(int port, const u8* mac) override { ts.learnt.insert({port, mac_of(mac)}); }
    bool learned(int port, const u8* mac) override { return ts.learnt.count({port, mac_of(mac)}); }
    int cpu_port_mtu() override { return ts.mtu[0]; }
    bool vlan_member(int port, u16 vid) override { return ts.vlans.count({port, vid}); }
    bool mac_link_up(int port) override { return ts.link[port]; }
    void cable(int port, bool plugged) override
    {
        host_phy_partner partner{};
        partner.present = plugged;
        partner.aneg = true;
        partner.adv = 0x01e1;
        partner.ctrl1000 = 0x0200;
        host_phy_set_partner(dsatest::test_phy(unsigned(port)), &partner);
    }
};

// ---- The QCA8K driver on the switch model -------------------------------------------------------------

struct qca8k_backend : backend {
    qca8ktest::traffic_rig t;
    const char* name() const override { return "qca8k"; }
    net_device* lan(int n) override { return t.lan(n); }
    net_device* conduit() override { return t.c.dev; }
    void settle() override { t.settle(); }
    u32 lookup(int port) { return t.r.reg(QCA8K_PORT_LOOKUP_CTRL(port)); }
    u8 stp(int port) override
    {
        static const u8 states[] = {BR_STATE_DISABLED, BR_STATE_BLOCKING, BR_STATE_LISTENING, BR_STATE_LEARNING,
                                    BR_STATE_FORWARDING};
        unsigned f = lookup(port) >> 16 & 7;
        return f < 5 ? states[f] : 0xff;
    }
    bool learning(int port) override { return lookup(port) & QCA8K_PORT_LOOKUP_LEARN; }
    u32 forwards_to(int port) override { return lookup(port) & 0x7f & 0x06 & ~(1u << port); }
    bool filtering(int port) override { return (lookup(port) >> 8 & 3) == 3; }
    unsigned ageing_ms() override { return (t.r.reg(QCA8K_REG_ATU_CTRL) & 0xffff) * 7000; }
    bool in_lag(int port) override
    {
        u32 trunks = t.r.reg(QCA8K_REG_GOL_TRUNK_CTRL0);
        for (int id = 0; id < 4; id++) {
            u32 b = trunks >> (8 * id) & 0xff;
            if ((b & 0x80) && (b & (1u << port)))
                return true;
        }
        return false;
    }
    bool fdb_static(int port, const u8* mac, u16 vid) override
    {
        for (const host_qca8k_fdb& e : t.r.sw->fdb)
            if (e.status == 15 && e.vid == (vid ? vid : 1) && !std::memcmp(e.mac, mac, 6) && (e.ports & (1u << port)))
                return true;
        return false;
    }
    int mirror_port() override
    {
        unsigned m = t.r.reg(QCA8K_REG_GLOBAL_FW_CTRL0) >> 4 & 0xf;
        return m == 0xf ? -1 : int(m);
    }
    int driver_stats() override { return 41; }
    bool offloads_lag(netdev_lag_hash hash) override
    {
        return hash == NETDEV_LAG_HASH_L2 || hash == NETDEV_LAG_HASH_L23;
    }
    bool has_policer() override { return false; }
    void learn(int port, const u8* mac) override
    {
        for (host_qca8k_fdb& e : t.r.sw->fdb)
            if (!e.status) {
                std::memcpy(e.mac, mac, 6);
                e.vid = 1;
                e.ports = u8(1u << port);
                e.status = 7;
                e.seen_ns = sched_clock();
                return;
            }
        ADD_FAILURE() << "the model's table is full";
    }
    bool learned(int port, const u8* mac) override
    {
        for (const host_qca8k_fdb& e : t.r.sw->fdb)
            if (e.status && e.status != 15 && !std::memcmp(e.mac, mac, 6) && (e.ports & (1u << port)))
                return true;
        return false;
    }
    const std::vector<std::pair<int, std::vector<u8>>>* port_out() override { return &t.out; }
    // The largest frame the switch takes: the CPU port's MTU, Ethernet
    // header, FCS and tag.
    int cpu_port_mtu() override { return int(t.r.reg(QCA8K_MAX_FRAME_SIZE)) - 18; }
    // A valid VLAN table entry of the VID whose egress mode for the port is
    // not "not a member".
    bool vlan_member(int port, u16 vid) override
    {
        for (const host_qca8k_vlan& v : t.r.sw->vlan)
            if (v.vid == vid && (v.data & (1u << 20)) && (v.data >> (4 + 2 * port) & 3) != 3)
                return true;
        return false;
    }
    // The port's status register: both MACs on at 1000 Mb/s full duplex.
    bool mac_link_up(int port) override
    {
        u32 st = t.r.reg(QCA8K_REG_PORT_STATUS(port));
        u32 macs = QCA8K_PORT_STATUS_TXMAC | QCA8K_PORT_STATUS_RXMAC;
        return (st & macs) == macs && (st & 3) == 2 && (st & (1u << 6));
    }
    void cable(int port, bool plugged) override
    {
        host_phy_partner partner{};
        partner.present = plugged;
        partner.aneg = true;
        partner.adv = 0x01e1;
        partner.ctrl1000 = 0x0200;
        host_phy_set_partner(t.r.phys[port - 1], &partner);
    }
};

enum class which { test_driver, qca8k };

class DsaOnSwitch : public testing::TestWithParam<which> {
  protected:
    std::unique_ptr<backend> sw;
    void SetUp() override
    {
        if (GetParam() == which::test_driver)
            sw = std::make_unique<test_backend>();
        else
            sw = std::make_unique<qca8k_backend>();
        sw->settle();
    }
    void TearDown() override
    {
        dsa_flush_workqueue();
        sw.reset();
    }
    void open(net_device* dev)
    {
        rtnl_held r;
        ASSERT_EQ(dev_open(dev, nullptr), 0);
    }
};

// A bridge over user ports, removed with its ports at the end.
struct bridge {
    net_device* dev = nullptr;
    std::string name;
    explicit bridge(const char* n = "dbr0") : name(n)
    {
        // Created and removed under RTNL, as the bridge ioctls do.
        rtnl_held r;
        EXPECT_EQ(br_add_bridge(&init_net, n), 0);
        dev = __dev_get_by_name(&init_net, n);
        EXPECT_EQ(dev_open(dev, nullptr), 0);
    }
    net_bridge* br() { return static_cast<net_bridge*>(netdev_priv(dev)); }
    int add(net_device* port)
    {
        rtnl_held r;
        return br_add_if(br(), port, nullptr);
    }
    void del(net_device* port)
    {
        rtnl_held r;
        br_del_if(br(), port);
    }
    ~bridge()
    {
        rtnl_held r;
        dev_close(dev);
        EXPECT_EQ(br_del_bridge(&init_net, name.c_str()), 0);
    }
};

TEST_P(DsaOnSwitch, UserDevicesAndTheConduitMtu)
{
    for (int n : {1, 2}) {
        net_device* lan = sw->lan(n);
        ASSERT_NE(lan, nullptr);
        EXPECT_EQ(lan->netdev_ops, &dsa_slave_netdev_ops);
        EXPECT_EQ(dsa_slave_to_port(lan)->index, unsigned(n));
        EXPECT_EQ(lan->mtu, 1500u);
        EXPECT_EQ(lan->max_mtu, 9000u);
    }
    EXPECT_EQ(sw->conduit()->mtu, 1502u) << "1500 and the tag";
    EXPECT_EQ(sw->cpu_port_mtu(), 1500);
}

// The 36.210 edge cases: a size the conduit cannot carry with the tag is
// -ERANGE; a MAC address change while down is only stored; opening a user
// device opens the conduit, closing it leaves the conduit up.
TEST_P(DsaOnSwitch, MtuMacAndOpenEdges)
{
    net_device* lan1 = sw->lan(1);
    net_device* c = sw->conduit();
    {
        rtnl_held r;
        unsigned max = c->max_mtu;
        c->max_mtu = 1501;
        EXPECT_EQ(dsa_slave_change_mtu(lan1, 1500), -ERANGE);
        EXPECT_EQ(lan1->mtu, 1500u);
        EXPECT_EQ(c->mtu, 1502u);
        c->max_mtu = max;
        EXPECT_EQ(dsa_slave_change_mtu(lan1, 2000), 0);
        EXPECT_EQ(c->mtu, 2002u);
        EXPECT_EQ(dsa_slave_change_mtu(lan1, 1500), 0);

        const u8 a1[6] = {0x02, 0x11, 0, 0, 0, 1};
        sockaddr sa{};
        std::memcpy(sa.sa_data, a1, 6);
        int uc = c->uc_list.count;
        EXPECT_EQ(lan1->netdev_ops->ndo_set_mac_address(lan1, &sa), 0);
        EXPECT_EQ(std::memcmp(lan1->dev_addr, a1, 6), 0);
        EXPECT_EQ(c->uc_list.count, uc);
        dev_close(c);
    }
    ASSERT_FALSE(c->flags & IFF_UP);
    open(lan1);
    EXPECT_TRUE(c->flags & IFF_UP);
    {
        rtnl_held r;
        dev_close(lan1);
    }
    EXPECT_TRUE(c->flags & IFF_UP);
}

TEST_P(DsaOnSwitch, StpStatesAndLearning)
{
    open(sw->lan(1));
    bridge br;
    ASSERT_EQ(br.add(sw->lan(1)), 0);
    sw->settle();
    dsa_port* dp = dsa_slave_to_port(sw->lan(1));
    struct {
        u8 state;
        bool learns;
    } cases[] = {{BR_STATE_DISABLED, false},
                 {BR_STATE_BLOCKING, false},
                 {BR_STATE_LISTENING, false},
                 {BR_STATE_LEARNING, true},
                 {BR_STATE_FORWARDING, true}};
    for (auto& c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.state));
        rtnl_held r;
        EXPECT_EQ(dsa_port_set_state(dp, c.state, false), 0);
        EXPECT_EQ(sw->stp(1), c.state);
        EXPECT_EQ(sw->learning(1), c.learns);
    }
    // Learning switched off by the bridge-port flag.
    rtnl_held r;
    switchdev_brport_flags f{0, BR_LEARNING};
    EXPECT_EQ(dsa_port_bridge_flags(dp, f, nullptr), 0);
    EXPECT_FALSE(sw->learning(1));
}

TEST_P(DsaOnSwitch, BridgeJoinLeaveAndVlanFiltering)
{
    open(sw->lan(1));
    open(sw->lan(2));
    EXPECT_EQ(sw->forwards_to(1), 0u);
    {
        bridge br;
        ASSERT_EQ(br.add(sw->lan(1)), 0);
        ASSERT_EQ(br.add(sw->lan(2)), 0);
        sw->settle();
        EXPECT_EQ(sw->forwards_to(1), 1u << 2);
        EXPECT_EQ(sw->forwards_to(2), 1u << 1);
        EXPECT_FALSE(sw->filtering(1));
        {
            rtnl_held r;
            EXPECT_EQ(br_vlan_filter_toggle(br.br(), 1, nullptr), 0);
        }
        EXPECT_TRUE(sw->filtering(1));
        EXPECT_TRUE(sw->filtering(2));
        {
            rtnl_held r;
            EXPECT_EQ(br_vlan_filter_toggle(br.br(), 0, nullptr), 0);
        }
        EXPECT_FALSE(sw->filtering(1));
        br.del(sw->lan(2));
        EXPECT_EQ(sw->forwards_to(1), 0u);
        EXPECT_EQ(sw->forwards_to(2), 0u);
        br.del(sw->lan(1));
    }
    sw->settle();
    EXPECT_EQ(sw->forwards_to(1), 0u);
}

// The bridge's ageing time at the join, then lowered on both ports through
// the ports' own handling of the bridge's attribute (changes made on the
// bridge itself are the next test's).
TEST_P(DsaOnSwitch, AgeingTime)
{
    open(sw->lan(1));
    open(sw->lan(2));
    bridge br;
    ASSERT_EQ(br.add(sw->lan(1)), 0);
    ASSERT_EQ(br.add(sw->lan(2)), 0);
    sw->settle();
    EXPECT_EQ(sw->ageing_ms(), GetParam() == which::qca8k ? 294000u : 300000u) << "300 s, in 7 s steps on the QCA8K";
    for (unsigned secs : {70u, 21u, 14u}) {
        rtnl_held r;
        for (int p : {1, 2})
            EXPECT_EQ(dsa_port_ageing_time(dsa_slave_to_port(sw->lan(p)), secs * USER_HZ), 0);
        EXPECT_EQ(sw->ageing_ms(), secs * 1000) << secs << " s";
    }
}

// A bridge's ageing time changed through the bridge reaches the switch
// whether it goes down or up; with two bridges the faster one's is
// programmed, and a port that left its bridge holds no value down.
TEST_P(DsaOnSwitch, AgeingTimeChangesOfTheBridgesReachTheSwitch)
{
    open(sw->lan(1));
    open(sw->lan(2));
    bridge a("dbr0"), b("dbr1");
    ASSERT_EQ(a.add(sw->lan(1)), 0);
    ASSERT_EQ(b.add(sw->lan(2)), 0);
    sw->settle();
    // What the switch holds for a request of secs: whole 7 s steps (at
    // least one) on the QCA8K.
    auto programmed = [&](unsigned secs) {
        if (GetParam() != which::qca8k)
            return secs * 1000;
        return secs < 7 ? 7000u : secs / 7 * 7000;
    };
    auto set = [&](bridge& br, unsigned secs) {
        rtnl_held r;
        EXPECT_EQ(br_set_ageing_time(br.br(), secs * USER_HZ), 0);
        switchdev_deferred_process();
    };
    struct step {
        const char* what;
        bridge* br;
        unsigned secs;
        unsigned want;  // seconds asked of the switch
    };
    const step steps[] = {
        {"a lowered", &a, 30, 30},
        {"b lowered below a", &b, 14, 14},
        {"b raised above a: a's is the fastest", &b, 100, 30},
        {"a raised above b", &a, 200, 100},
        {"a lowered again", &a, 21, 21},
        {"a raised again", &a, 70, 70},
    };
    for (const step& st : steps) {
        set(*st.br, st.secs);
        EXPECT_EQ(sw->ageing_ms(), programmed(st.want)) << st.what;
    }
    // lan2 leaves b: b's 100 s no longer bounds a's.
    b.del(sw->lan(2));
    sw->settle();
    set(a, 250);
    EXPECT_EQ(sw->ageing_ms(), programmed(250)) << "a raised with b empty";
    a.del(sw->lan(1));
}

TEST_P(DsaOnSwitch, LagJoinThroughTheTestUpper)
{
    open(sw->lan(1));
    open(sw->lan(2));
    for (netdev_lag_hash hash : {NETDEV_LAG_HASH_L2, NETDEV_LAG_HASH_L23, netdev_lag_hash(4)}) {
        SCOPED_TRACE("hash " + std::to_string(int(hash)));
        bool offloaded = sw->offloads_lag(hash);
        qca8ktest::qbond bond("dbond0");
        ASSERT_EQ(bond.enslave(sw->lan(1), NETDEV_LAG_TX_TYPE_HASH, hash), 0);
        ASSERT_EQ(bond.enslave(sw->lan(2), NETDEV_LAG_TX_TYPE_HASH, hash), 0);
        EXPECT_EQ(sw->in_lag(1), offloaded);
        EXPECT_EQ(sw->in_lag(2), offloaded);
        EXPECT_EQ(dsa_slave_to_port(sw->lan(1))->lag != nullptr, offloaded);
        if (dsa_lag* lag = dsa_slave_to_port(sw->lan(1))->lag) {
            // One record for both members, with the first id: the previous
            // LAG's last member leaving freed its record and id.
            EXPECT_EQ(dsa_slave_to_port(sw->lan(2))->lag, lag);
            EXPECT_EQ(lag->id, 1u);
            EXPECT_EQ(dsa_slave_to_port(sw->lan(1))->ds->dst->lags[0], lag);
        }
        bond.release(sw->lan(1));
        EXPECT_FALSE(sw->in_lag(1));
        bond.release(sw->lan(2));
        EXPECT_FALSE(sw->in_lag(2));
        EXPECT_EQ(dsa_slave_to_port(sw->lan(1))->lag, nullptr);
        EXPECT_EQ(dsa_slave_to_port(sw->lan(2))->lag, nullptr);
        EXPECT_EQ(dsa_slave_to_port(sw->lan(1))->ds->dst->lags[0], nullptr);
    }
}

void fdb_event(unsigned long event, net_device* dev, const u8* addr, u16 vid, bool by_user, bool local = false)
{
    switchdev_notifier_fdb_info info{};
    info.addr = addr;
    info.vid = vid;
    info.added_by_user = by_user;
    info.is_local = local;
    rcu_read_lock();
    call_switchdev_notifiers(event, dev, &info.info, nullptr);
    rcu_read_unlock();
}

TEST_P(DsaOnSwitch, FdbEventsThroughSwitchdev)
{
    open(sw->lan(1));
    open(sw->lan(2));
    bridge br;
    ASSERT_EQ(br.add(sw->lan(1)), 0);
    ASSERT_EQ(br.add(sw->lan(2)), 0);
    sw->settle();
    dsa_flush_workqueue();
    const u8 c[6] = {0x02, 0xcc, 0, 0, 0, 0xc};
    fdb_event(SWITCHDEV_FDB_ADD_TO_DEVICE, sw->lan(2), c, 0, true);
    dsa_flush_workqueue();
    EXPECT_TRUE(sw->fdb_static(2, c, 0));
    fdb_event(SWITCHDEV_FDB_DEL_TO_DEVICE, sw->lan(2), c, 0, true);
    dsa_flush_workqueue();
    EXPECT_FALSE(sw->fdb_static(2, c, 0));
}

TEST_P(DsaOnSwitch, EthtoolDriverInformationAndStatistics)
{
    net_device* lan1 = sw->lan(1);
    const ethtool_ops* e = lan1->ethtool_ops;
    ethtool_drvinfo info{};
    e->get_drvinfo(lan1, &info);
    EXPECT_STREQ(info.driver, "dsa");
    EXPECT_STREQ(info.fw_version, "N/A");
    EXPECT_STREQ(info.bus_info, "platform");
    int n = 4 + sw->driver_stats();
    ASSERT_EQ(e->get_sset_count(lan1, ETH_SS_STATS), n);
    std::vector<u8> names(size_t(n) * ETH_GSTRING_LEN);
    e->get_strings(lan1, ETH_SS_STATS, names.data());
    EXPECT_STREQ(reinterpret_cast<char*>(&names[0]), "tx_packets");
    EXPECT_STREQ(reinterpret_cast<char*>(&names[3 * ETH_GSTRING_LEN]), "rx_bytes");
    std::vector<uint64_t> stats(size_t(n), 0);  // the software counters are added to it
    e->get_ethtool_stats(lan1, nullptr, reinterpret_cast<u64*>(stats.data()));
    EXPECT_EQ(stats[0], 0u) << "nothing sent";
    EXPECT_EQ(e->get_sset_count(lan1, 7), -EOPNOTSUPP);
}

struct mall {
    tc_cls_matchall_offload cls{};
    netlink_ext_ack extack{};
    mall(unsigned long cookie, flow_action_id id)
    {
        cls.common.protocol = cpu_to_be16(ETH_P_ALL);
        cls.common.extack = &extack;
        cls.command = TC_CLSMATCHALL_REPLACE;
        cls.cookie = cookie;
        cls.rule = flow_rule_alloc(1);
        cls.rule->action.entries[0].id = id;
    }
    ~mall() { kfree(cls.rule); }
};

TEST_P(DsaOnSwitch, MatchallMirrorAndPolicer)
{
    open(sw->lan(1));
    open(sw->lan(2));
    net_device* lan1 = sw->lan(1);
    {
        mall m(21, FLOW_ACTION_MIRRED);
        m.cls.rule->action.entries[0].dev = sw->lan(2);
        ASSERT_EQ(dsa_slave_setup_tc_block_cb_ig(TC_SETUP_CLSMATCHALL, &m.cls, lan1), 0);
        EXPECT_EQ(sw->mirror_port(), 2);
    }
    {
        mall m(21, FLOW_ACTION_MIRRED);
        m.cls.command = TC_CLSMATCHALL_DESTROY;
        EXPECT_EQ(dsa_slave_setup_tc_block_cb_ig(TC_SETUP_CLSMATCHALL, &m.cls, lan1), 0);
        EXPECT_EQ(sw->mirror_port(), -1);
    }
    mall p(22, FLOW_ACTION_POLICE);
    p.cls.rule->action.entries[0].police.burst = 1000;
    p.cls.rule->action.entries[0].police.rate_bytes_ps = 125000;
    EXPECT_EQ(dsa_slave_setup_tc_block_cb_ig(TC_SETUP_CLSMATCHALL, &p.cls, lan1),
              sw->has_policer() ? 0 : -EOPNOTSUPP);
    if (sw->has_policer()) {
        p.cls.command = TC_CLSMATCHALL_DESTROY;
        EXPECT_EQ(dsa_slave_setup_tc_block_cb_ig(TC_SETUP_CLSMATCHALL, &p.cls, lan1), 0);
    }
}

// A short frame sent by a user device goes to the conduit with the QCA
// header after the addresses and is not padded (the tagger needs no
// tailroom); the switch model sends it out of the port untagged. The
// device's software counters count it.
TEST_P(DsaOnSwitch, TransmitThroughTheTag)
{
    net_device* lan1 = sw->lan(1);
    open(lan1);
    sw->settle();
    test_nic::data_path& d = test_nic::data(sw->conduit());
    d.wire.clear();
    if (auto* out = const_cast<std::vector<std::pair<int, std::vector<u8>>>*>(sw->port_out()))
        out->clear();
    const u8 dst[6] = {0x02, 0xbb, 0, 0, 0, 2}, src[6] = {0x02, 0xaa, 0, 0, 0, 1};
    std::vector<u8> f = qca8ktest::eth_frame(dst, src);
    f.resize(40);
    sk_buff* skb = alloc_skb(unsigned(f.size()) + 64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    skb_reset_mac_header(skb);
    skb->dev = lan1;
    skb->protocol = cpu_to_be16(0x88b5);
    // Straight to the device's transmit, as the device core hands it over
    // with bottom halves off.
    local_bh_disable();
    EXPECT_EQ(lan1->netdev_ops->ndo_start_xmit(skb, lan1), NETDEV_TX_OK);
    local_bh_enable();
    test_nic::run_pending();
    test_nic::complete_tx(sw->conduit(), 0);
    sw->settle();

    std::vector<std::vector<u8>> data;
    for (const std::vector<u8>& w : d.wire)
        if (w.size() >= 14 && (w[12] >> 6) == 2 && (w[12] & 7) == 0)  // version 2, no control type
            data.push_back(w);
    ASSERT_EQ(data.size(), 1u);
    const std::vector<u8>& w = data[0];
    ASSERT_EQ(w.size(), 42u) << "no padding before a head-only tag";
    EXPECT_EQ(std::memcmp(w.data(), f.data(), 12), 0);
    u16 hdr = u16(w[12] << 8 | w[13]);
    EXPECT_EQ(hdr & 0x7f, 1u << 1) << "towards port 1";
    EXPECT_TRUE(hdr & 0x80) << "from the CPU";
    EXPECT_EQ(std::vector<u8>(w.begin() + 14, w.end()), std::vector<u8>(f.begin() + 12, f.end()));
    if (const auto* out = sw->port_out()) {
        std::vector<std::vector<u8>> on1;
        for (const auto& o : *out)
            if (o.first == 1)
                on1.push_back(o.second);
        ASSERT_EQ(on1.size(), 1u);
        ASSERT_GE(on1[0].size(), f.size());
        EXPECT_EQ(std::vector<u8>(on1[0].begin(), on1[0].begin() + 40), f) << "untagged out of port 1";
    }
    rtnl_link_stats64 st{};
    dev_get_stats(lan1, &st);
    EXPECT_EQ(st.tx_packets, 1u);
    EXPECT_EQ(st.tx_bytes, 40u);
}

// Fast ageing: a port that stops forwarding forgets what it learnt, only
// while learning is on and only on the way from learning or forwarding to
// a state that does not learn.
TEST_P(DsaOnSwitch, StpChangesFastAgeOnlyWhatLearningPutThere)
{
    open(sw->lan(1));
    bridge br;
    ASSERT_EQ(br.add(sw->lan(1)), 0);
    sw->settle();
    dsa_port* dp = dsa_slave_to_port(sw->lan(1));
    const u8 x[6] = {0x02, 0x44, 0, 0, 0, 1};
    struct {
        const char* name;
        bool learning;
        u8 from, to;
        bool ages;
    } cases[] = {
        {"forwarding to blocking", true, BR_STATE_FORWARDING, BR_STATE_BLOCKING, true},
        {"learning to disabled", true, BR_STATE_LEARNING, BR_STATE_DISABLED, true},
        {"forwarding to listening", true, BR_STATE_FORWARDING, BR_STATE_LISTENING, true},
        {"forwarding to learning", true, BR_STATE_FORWARDING, BR_STATE_LEARNING, false},
        {"blocking to forwarding", true, BR_STATE_BLOCKING, BR_STATE_FORWARDING, false},
        {"learning off, forwarding to blocking", false, BR_STATE_FORWARDING, BR_STATE_BLOCKING, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        rtnl_held r;
        switchdev_brport_flags f{c.learning ? BR_LEARNING : 0u, BR_LEARNING};
        ASSERT_EQ(dsa_port_bridge_flags(dp, f, nullptr), 0);
        ASSERT_EQ(dsa_port_set_state(dp, c.from, false), 0);
        sw->learn(1, x);
        ASSERT_TRUE(sw->learned(1, x));
        EXPECT_EQ(dsa_port_set_state(dp, c.to, true), 0);
        EXPECT_EQ(sw->learned(1, x), !c.ages);
    }
    // Clearing the learning flag forgets what was learnt.
    rtnl_held r;
    switchdev_brport_flags on{BR_LEARNING, BR_LEARNING}, off{0, BR_LEARNING};
    ASSERT_EQ(dsa_port_bridge_flags(dp, on, nullptr), 0);
    ASSERT_EQ(dsa_port_set_state(dp, BR_STATE_FORWARDING, false), 0);
    sw->learn(1, x);
    EXPECT_EQ(dsa_port_bridge_flags(dp, off, nullptr), 0);
    EXPECT_FALSE(sw->learned(1, x));
}

// Leaving the bridge while forwarding with learning on ages the port once,
// when learning goes off; the standalone port forwards again afterwards.
TEST_P(DsaOnSwitch, LeavingTheBridgeFastAgesOnce)
{
    open(sw->lan(1));
    const u8 x[6] = {0x02, 0x44, 0, 0, 0, 2};
    {
        bridge br;
        ASSERT_EQ(br.add(sw->lan(1)), 0);
        sw->settle();
        {
            rtnl_held r;
            ASSERT_EQ(dsa_port_set_state(dsa_slave_to_port(sw->lan(1)), BR_STATE_FORWARDING, false), 0);
        }
        sw->learn(1, x);
        ts.fast_ages[1] = 0;
        br.del(sw->lan(1));
    }
    sw->settle();
    EXPECT_FALSE(sw->learned(1, x));
    if (GetParam() == which::test_driver) {
        EXPECT_EQ(ts.fast_ages[1], 1);
    }
    EXPECT_EQ(sw->stp(1), BR_STATE_FORWARDING);
    EXPECT_EQ(dsa_slave_to_port(sw->lan(1))->bridge, nullptr);
}

// FDB work runs in the order of the events: the last event for an address
// decides; several addresses and VIDs at once.
TEST_P(DsaOnSwitch, FdbWorkAppliedInEventOrder)
{
    open(sw->lan(1));
    open(sw->lan(2));
    bridge br;
    ASSERT_EQ(br.add(sw->lan(1)), 0);
    ASSERT_EQ(br.add(sw->lan(2)), 0);
    sw->settle();
    dsa_flush_workqueue();
    const u8 a[6] = {0x02, 0xcc, 0, 0, 0, 0xa}, b[6] = {0x02, 0xcc, 0, 0, 0, 0xb};
    // Queued one after the other before any has run.
    fdb_event(SWITCHDEV_FDB_ADD_TO_DEVICE, sw->lan(1), a, 0, true);
    fdb_event(SWITCHDEV_FDB_DEL_TO_DEVICE, sw->lan(1), a, 0, true);
    fdb_event(SWITCHDEV_FDB_ADD_TO_DEVICE, sw->lan(1), a, 0, true);
    fdb_event(SWITCHDEV_FDB_ADD_TO_DEVICE, sw->lan(2), b, 0, true);
    fdb_event(SWITCHDEV_FDB_DEL_TO_DEVICE, sw->lan(2), b, 0, true);
    fdb_event(SWITCHDEV_FDB_ADD_TO_DEVICE, sw->lan(1), b, 0, true);
    dsa_flush_workqueue();
    EXPECT_TRUE(sw->fdb_static(1, a, 0));
    EXPECT_FALSE(sw->fdb_static(2, b, 0));
    EXPECT_TRUE(sw->fdb_static(1, b, 0));
    fdb_event(SWITCHDEV_FDB_DEL_TO_DEVICE, sw->lan(1), a, 0, true);
    fdb_event(SWITCHDEV_FDB_DEL_TO_DEVICE, sw->lan(1), b, 0, true);
    dsa_flush_workqueue();
    EXPECT_FALSE(sw->fdb_static(1, a, 0));
    EXPECT_FALSE(sw->fdb_static(1, b, 0));
}

struct dumped {
    bytes_t lladdr;
    int vid;  // -1: no VLAN attribute
    u8 state;
};

std::vector<dumped> dump_fdb(net_device* dev, long resume, int* idx)
{
    sk_buff* req = alloc_skb(64, GFP_KERNEL);
    nlmsghdr reqh{};
    netlink_callback cb{};
    cb.skb = req;
    cb.nlh = &reqh;
    cb.args[2] = resume;
    sk_buff* skb = alloc_skb(8192, GFP_KERNEL);
    *idx = 0;
    EXPECT_EQ(dev->netdev_ops->ndo_fdb_dump(skb, &cb, dev, nullptr, idx), 0);
    std::vector<dumped> out;
    for (unsigned off = 0; off + sizeof(nlmsghdr) <= skb->len;) {
        auto* nlh = reinterpret_cast<nlmsghdr*>(skb->data + off);
        off += NLMSG_ALIGN(nlh->nlmsg_len);
        dumped d{{}, -1, 0};
        const auto* ndm = static_cast<const neigh_msghdr*>(nlmsg_data(nlh));
        d.state = u8(ndm->ndm_state);
        const nlattr* a = nlmsg_attrdata(nlh, sizeof(neigh_msghdr));
        int len = nlmsg_attrlen(nlh, sizeof(neigh_msghdr));
        if (const nlattr* ll = nla_find(a, len, NDA_LLADDR))
            d.lladdr.assign(static_cast<const u8*>(nla_data(ll)), static_cast<const u8*>(nla_data(ll)) + nla_len(ll));
        if (const nlattr* v = nla_find(a, len, NDA_VLAN))
            d.vid = nla_get_u16(v);
        out.push_back(d);
    }
    kfree_skb(skb);
    kfree_skb(req);
    return out;
}

// The port's FDB dump: the static entries the events installed, and a dump
// resumed at 5 skips the first five and numbers on from there.
TEST_P(DsaOnSwitch, FdbDumpResumedAtFive)
{
    open(sw->lan(1));
    bridge br;
    ASSERT_EQ(br.add(sw->lan(1)), 0);
    sw->settle();
    dsa_flush_workqueue();
    std::set<bytes_t> added;
    for (u8 i = 0; i < 7; i++) {
        const u8 m[6] = {0x02, 0x77, 0, 0, 0, i};
        fdb_event(SWITCHDEV_FDB_ADD_TO_DEVICE, sw->lan(1), m, 0, true);
        added.insert(bytes_t(m, m + 6));
    }
    dsa_flush_workqueue();
    int idx = 0;
    std::vector<dumped> all = dump_fdb(sw->lan(1), 0, &idx);
    EXPECT_EQ(size_t(idx), all.size());
    std::set<bytes_t> seen;
    for (const dumped& d : all)
        if (added.count(d.lladdr)) {
            seen.insert(d.lladdr);
            EXPECT_EQ(d.state, 0x40) << "static";
        }
    EXPECT_EQ(seen, added);
    ASSERT_GE(all.size(), 7u);
    std::vector<dumped> rest = dump_fdb(sw->lan(1), 5, &idx);
    EXPECT_EQ(size_t(idx), all.size());
    ASSERT_EQ(rest.size(), all.size() - 5);
    for (size_t k = 0; k < rest.size(); k++) {
        EXPECT_EQ(rest[k].lladdr, all[5 + k].lladdr);
        EXPECT_EQ(rest[k].vid, all[5 + k].vid);
    }
    for (u8 i = 0; i < 7; i++) {
        const u8 m[6] = {0x02, 0x77, 0, 0, 0, i};
        fdb_event(SWITCHDEV_FDB_DEL_TO_DEVICE, sw->lan(1), m, 0, true);
    }
    dsa_flush_workqueue();
}

// A standalone port on a switch without address isolation: a secondary
// unicast address and a multicast address go to the conduit's lists and
// nothing is put in the switch; promiscuity reaches the conduit.
TEST_P(DsaOnSwitch, StandaloneAddressListsGoToTheConduit)
{
    net_device* lan1 = sw->lan(1);
    net_device* c = sw->conduit();
    open(lan1);
    sw->settle();
    EXPECT_FALSE(dsa_switch_supports_uc_filtering(dsa_slave_to_port(lan1)->ds));
    {
        rtnl_held r;
        unsigned promisc = c->promiscuity;
        ASSERT_EQ(dev_set_promiscuity(lan1, 1), 0);
        EXPECT_EQ(c->promiscuity, promisc + 1);
        ASSERT_EQ(dev_set_promiscuity(lan1, -1), 0);
        EXPECT_EQ(c->promiscuity, promisc);
    }
    const u8 a[6] = {0x02, 0x55, 0, 0, 0, 7}, g[6] = {0x01, 0x00, 0x5e, 0, 0, 7};
    int uc = c->uc_list.count, mc = c->mc_list.count;
    unsigned promisc = c->promiscuity;
    ASSERT_EQ(dev_uc_add(lan1, a), 0);
    ASSERT_EQ(dev_mc_add(lan1, g), 0);
    dsa_flush_workqueue();
    EXPECT_EQ(c->uc_list.count, uc + 1);
    EXPECT_EQ(c->mc_list.count, mc + 1);
    EXPECT_FALSE(sw->fdb_static(0, a, 0)) << "no host entry";
    // Without unicast filtering of its own the user device takes a
    // secondary address by going promiscuous, which reaches the conduit.
    EXPECT_GT(c->promiscuity, promisc);
    dev_uc_del(lan1, a);
    dev_mc_del(lan1, g);
    dsa_flush_workqueue();
    EXPECT_EQ(c->uc_list.count, uc);
    EXPECT_EQ(c->mc_list.count, mc);
    EXPECT_EQ(c->promiscuity, promisc);
}

// Neither driver takes wake-on-LAN settings: the request still goes to
// phylink and the answer is -EOPNOTSUPP.
TEST_P(DsaOnSwitch, WakeOnLanWithoutTheDriversHook)
{
    net_device* lan1 = sw->lan(1);
    ethtool_wolinfo wol{};
    wol.wolopts = 0;
    rtnl_held r;
    EXPECT_EQ(lan1->ethtool_ops->set_wol(lan1, &wol), -EOPNOTSUPP);
}

// The matchall refusals of the core, whatever the switch: a mirror of one
// protocol only, a rule on chain 1, and a delete of a rule never offloaded
// (0); binding the ingress block twice is -EBUSY.
TEST_P(DsaOnSwitch, MatchallRefusalsAndBlockBinding)
{
    open(sw->lan(1));
    open(sw->lan(2));
    net_device* lan1 = sw->lan(1);
    {
        mall m(31, FLOW_ACTION_MIRRED);
        m.cls.common.protocol = cpu_to_be16(ETH_P_IP);
        m.cls.rule->action.entries[0].dev = sw->lan(2);
        EXPECT_EQ(dsa_slave_setup_tc_block_cb_ig(TC_SETUP_CLSMATCHALL, &m.cls, lan1), -EOPNOTSUPP);
        EXPECT_EQ(sw->mirror_port(), -1);
    }
    {
        mall m(32, FLOW_ACTION_MIRRED);
        m.cls.common.chain_index = 1;
        m.cls.rule->action.entries[0].dev = sw->lan(2);
        EXPECT_EQ(dsa_slave_setup_tc_block_cb_ig(TC_SETUP_CLSMATCHALL, &m.cls, lan1), -EOPNOTSUPP);
        EXPECT_EQ(sw->mirror_port(), -1);
    }
    {
        mall m(33, FLOW_ACTION_MIRRED);
        m.cls.command = TC_CLSMATCHALL_DESTROY;
        EXPECT_EQ(dsa_slave_setup_tc_block_cb_ig(TC_SETUP_CLSMATCHALL, &m.cls, lan1), 0);
    }
    struct block_req {
        flow_block block{};
        flow_block_offload f{};
        int run(net_device* dev, flow_block_command command)
        {
            f.binder_type = FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS;
            f.block = &block;
            f.command = command;
            INIT_LIST_HEAD(&f.cb_list);
            int err = dsa_slave_setup_tc(dev, TC_SETUP_BLOCK, &f);
            flow_block_cb *cb, *n;
            list_for_each_entry_safe(cb, n, &f.cb_list, list) {
                if (command == FLOW_BLOCK_BIND) {
                    list_move_tail(&cb->list, &block.cb_list);
                } else {
                    list_del(&cb->list);
                    flow_block_cb_free(cb);
                }
            }
            return err;
        }
    } first, again;
    flow_block_init(&first.block);
    flow_block_init(&again.block);
    ASSERT_EQ(first.run(lan1, FLOW_BLOCK_BIND), 0);
    EXPECT_EQ(again.run(lan1, FLOW_BLOCK_BIND), -EBUSY);
    EXPECT_EQ(first.run(lan1, FLOW_BLOCK_UNBIND), 0);
}

// The conduit and the CPU port follow the largest user-device MTU: raised
// with one port, lowered only to what the other ports still need.
TEST_P(DsaOnSwitch, MtuFollowsTheLargestUserDevice)
{
    net_device* c = sw->conduit();
    rtnl_held r;
    struct {
        int port;
        unsigned mtu;
        unsigned conduit;
    } steps[] = {
        {1, 2000, 2002},
        {2, 1800, 2002},
        {1, 1500, 1802},
        {2, 1500, 1502},
    };
    for (auto& st : steps) {
        SCOPED_TRACE("lan" + std::to_string(st.port) + " " + std::to_string(st.mtu));
        ASSERT_EQ(dsa_slave_change_mtu(sw->lan(st.port), int(st.mtu)), 0);
        EXPECT_EQ(sw->lan(st.port)->mtu, st.mtu);
        EXPECT_EQ(c->mtu, st.conduit);
        EXPECT_EQ(sw->cpu_port_mtu(), int(st.conduit - 2));
    }
}

// The conduit going down closes every user device it serves; coming up
// again it does not reopen them.
TEST_P(DsaOnSwitch, ConduitDownClosesTheUserDevices)
{
    open(sw->lan(1));
    open(sw->lan(2));
    net_device* c = sw->conduit();
    {
        rtnl_held r;
        dev_close(c);
    }
    EXPECT_FALSE(sw->lan(1)->flags & IFF_UP);
    EXPECT_FALSE(sw->lan(2)->flags & IFF_UP);
    {
        rtnl_held r;
        ASSERT_EQ(dev_open(c, nullptr), 0);
    }
    EXPECT_FALSE(sw->lan(1)->flags & IFF_UP);
    EXPECT_FALSE(sw->lan(2)->flags & IFF_UP);
    open(sw->lan(1));
    EXPECT_TRUE(sw->lan(1)->flags & IFF_UP);
}

// VLAN uppers of a standalone port: recorded while the device does not
// filter, put in the switch (user and CPU port) when filtering goes on, and
// all taken out again when it goes off.
TEST_P(DsaOnSwitch, VlanFilteringReplaysTheVlanUppers)
{
    net_device* lan1 = sw->lan(1);
    open(lan1);
    sw->settle();
    rtnl_held r;
    ASSERT_FALSE(lan1->features & NETIF_F_HW_VLAN_CTAG_FILTER);
    ASSERT_EQ(vlan_vid_add(lan1, cpu_to_be16(ETH_P_8021Q), 10), 0);
    ASSERT_EQ(vlan_vid_add(lan1, cpu_to_be16(ETH_P_8021Q), 20), 0);
    for (u16 vid : {u16(10), u16(20)})
        EXPECT_FALSE(sw->vlan_member(1, vid)) << vid;

    EXPECT_EQ(dsa_slave_manage_vlan_filtering(lan1, true), 0);
    EXPECT_TRUE(lan1->features & NETIF_F_HW_VLAN_CTAG_FILTER);
    for (u16 vid : {u16(10), u16(20)}) {
        SCOPED_TRACE(vid);
        EXPECT_TRUE(sw->vlan_member(1, vid));
        EXPECT_TRUE(sw->vlan_member(0, vid)) << "the CPU port";
        EXPECT_FALSE(sw->vlan_member(2, vid));
    }
    EXPECT_EQ(dsa_slave_manage_vlan_filtering(lan1, false), 0);
    EXPECT_FALSE(lan1->features & NETIF_F_HW_VLAN_CTAG_FILTER);
    for (u16 vid : {u16(10), u16(20)})
        EXPECT_FALSE(sw->vlan_member(1, vid)) << vid;
    EXPECT_TRUE(list_empty(&dsa_slave_to_port(lan1)->vlans));
    vlan_vid_del(lan1, cpu_to_be16(ETH_P_8021Q), 10);
    vlan_vid_del(lan1, cpu_to_be16(ETH_P_8021Q), 20);
}

// Two bridges on one switch that sets no limit on their number: both
// offloaded, without bridge numbers, and the ports of one do not forward
// to the other's.
TEST_P(DsaOnSwitch, TwoBridgesStaySeparate)
{
    open(sw->lan(1));
    open(sw->lan(2));
    bridge a("dbr0"), b("dbr1");
    ASSERT_EQ(a.add(sw->lan(1)), 0);
    ASSERT_EQ(b.add(sw->lan(2)), 0);
    sw->settle();
    dsa_port* dp1 = dsa_slave_to_port(sw->lan(1));
    dsa_port* dp2 = dsa_slave_to_port(sw->lan(2));
    ASSERT_NE(dp1->bridge, nullptr);
    ASSERT_NE(dp2->bridge, nullptr);
    EXPECT_EQ(dp1->bridge->dev, a.dev);
    EXPECT_EQ(dp2->bridge->dev, b.dev);
    EXPECT_EQ(dp1->bridge->num, 0u);
    EXPECT_EQ(dp2->bridge->num, 0u);
    EXPECT_EQ(sw->forwards_to(1), 0u);
    EXPECT_EQ(sw->forwards_to(2), 0u);
    b.del(sw->lan(2));
    ASSERT_EQ(a.add(sw->lan(2)), 0);
    sw->settle();
    EXPECT_EQ(sw->forwards_to(1), 1u << 2);
    EXPECT_EQ(sw->forwards_to(2), 1u << 1);
    a.del(sw->lan(2));
    a.del(sw->lan(1));
}

// The user port's link follows its PHY: phylink tells the MAC the link is
// up at 1000 Mb/s full duplex and the user device gets its carrier; the
// cable pulled, both go down again.
TEST_P(DsaOnSwitch, LinkFollowsThePhy)
{
    net_device* lan1 = sw->lan(1);
    sw->cable(1, true);
    open(lan1);
    sw->settle();
    EXPECT_TRUE(netif_carrier_ok(lan1));
    EXPECT_TRUE(sw->mac_link_up(1));
    sw->cable(1, false);
    sw->settle();
    EXPECT_FALSE(netif_carrier_ok(lan1));
    EXPECT_FALSE(sw->mac_link_up(1));
    sw->cable(1, true);
    sw->settle();
    EXPECT_TRUE(netif_carrier_ok(lan1));
    EXPECT_TRUE(sw->mac_link_up(1));
}

// Police rules: one per port on ingress, none on egress; a switch without
// policing refuses both with the core's -EOPNOTSUPP.
TEST_P(DsaOnSwitch, OnePolicerOnIngressOnly)
{
    open(sw->lan(1));
    net_device* lan1 = sw->lan(1);
    auto police = [](mall& m) {
        m.cls.rule->action.entries[0].police.burst = 1000;
        m.cls.rule->action.entries[0].police.rate_bytes_ps = 125000;
    };
    const char* absent = "dsa_core: Policing offload not implemented";
    {
        mall eg(40, FLOW_ACTION_POLICE);
        police(eg);
        EXPECT_EQ(dsa_slave_setup_tc_block_cb_eg(TC_SETUP_CLSMATCHALL, &eg.cls, lan1), -EOPNOTSUPP);
        EXPECT_STREQ(eg.extack._msg, sw->has_policer() ? "dsa_core: Only supported on ingress qdisc" : absent);
    }
    mall first(41, FLOW_ACTION_POLICE);
    police(first);
    if (!sw->has_policer()) {
        EXPECT_EQ(dsa_slave_setup_tc_block_cb_ig(TC_SETUP_CLSMATCHALL, &first.cls, lan1), -EOPNOTSUPP);
        EXPECT_STREQ(first.extack._msg, absent);
        return;
    }
    ASSERT_EQ(dsa_slave_setup_tc_block_cb_ig(TC_SETUP_CLSMATCHALL, &first.cls, lan1), 0);
    EXPECT_TRUE(ts.policer[1]);
    mall second(42, FLOW_ACTION_POLICE);
    police(second);
    EXPECT_EQ(dsa_slave_setup_tc_block_cb_ig(TC_SETUP_CLSMATCHALL, &second.cls, lan1), -EEXIST);
    EXPECT_STREQ(second.extack._msg, "dsa_core: Only one port policer allowed");
    first.cls.command = TC_CLSMATCHALL_DESTROY;
    EXPECT_EQ(dsa_slave_setup_tc_block_cb_ig(TC_SETUP_CLSMATCHALL, &first.cls, lan1), 0);
    EXPECT_FALSE(ts.policer[1]);
    second.extack = {};
    EXPECT_EQ(dsa_slave_setup_tc_block_cb_ig(TC_SETUP_CLSMATCHALL, &second.cls, lan1), 0);
    second.cls.command = TC_CLSMATCHALL_DESTROY;
    EXPECT_EQ(dsa_slave_setup_tc_block_cb_ig(TC_SETUP_CLSMATCHALL, &second.cls, lan1), 0);
}

// Learnt bridge FDB entries: one learnt on the user port itself is left to
// the switch's own learning; one learnt behind a foreign port bridged with
// it is put on the CPU port only when the switch asks for assisted
// learning there (the QCA8K does, the test driver does not).
TEST_P(DsaOnSwitch, LearntEntriesOwnPortIgnoredForeignPortAssisted)
{
    net_device* fnic = test_nic::alloc(test_nic::options{.name = "dfor%d", .data = true});
    const u8 fmac[6] = {0x02, 0xf0, 0, 0, 0, 1};
    eth_hw_addr_set(fnic, fmac);
    ASSERT_EQ(register_netdev(fnic), 0);
    test_nic::set_carrier(fnic, true);
    open(sw->lan(1));
    open(fnic);
    bool assisted = dsa_slave_to_port(sw->lan(1))->ds->assisted_learning_on_cpu_port;
    EXPECT_EQ(assisted, GetParam() == which::qca8k);
    const u8 own[6] = {0x02, 0x66, 0, 0, 0, 1}, behind[6] = {0x02, 0x66, 0, 0, 0, 2};
    {
        bridge br;
        ASSERT_EQ(br.add(sw->lan(1)), 0);
        ASSERT_EQ(br.add(fnic), 0);
        sw->settle();
        dsa_flush_workqueue();
        fdb_event(SWITCHDEV_FDB_ADD_TO_DEVICE, sw->lan(1), own, 0, false);
        fdb_event(SWITCHDEV_FDB_ADD_TO_DEVICE, fnic, behind, 0, false);
        dsa_flush_workqueue();
        EXPECT_FALSE(sw->fdb_static(1, own, 0));
        EXPECT_FALSE(sw->fdb_static(0, own, 0));
        EXPECT_EQ(sw->fdb_static(0, behind, 0), assisted) << "on the CPU port";
        fdb_event(SWITCHDEV_FDB_DEL_TO_DEVICE, fnic, behind, 0, false);
        dsa_flush_workqueue();
        EXPECT_FALSE(sw->fdb_static(0, behind, 0));
        br.del(fnic);
        br.del(sw->lan(1));
    }
    dsa_flush_workqueue();
    {
        rtnl_held r;
        dev_close(fnic);
    }
    unregister_netdev(fnic);
    free_netdev(fnic);
}

// The offload notifications that follow deferred FDB work.
struct offloaded_log {
    notifier_block nb{};
    std::vector<std::tuple<net_device*, mac_t, u16, bool>> seen;
    static int call(notifier_block* nb, unsigned long event, void* ptr)
    {
        if (event != SWITCHDEV_FDB_OFFLOADED)
            return NOTIFY_DONE;
        auto* self = container_of(nb, offloaded_log, nb);
        auto* info = static_cast<switchdev_notifier_fdb_info*>(ptr);
        self->seen.emplace_back(info->info.dev, mac_of(info->addr), info->vid, bool(info->offloaded));
        return NOTIFY_DONE;
    }
    offloaded_log()
    {
        nb.notifier_call = call;
        EXPECT_EQ(register_switchdev_notifier(&nb), 0);
    }
    ~offloaded_log() { unregister_switchdev_notifier(&nb); }
};

// A bridge entry added by the user on the port is installed on it and
// announced as offloaded towards the device it was reported on; one marked
// local is the host's and goes to the CPU port, leaving the conduit's
// unicast list alone.
TEST_P(DsaOnSwitch, FdbAddsAreAnnouncedAndLocalOnesGoToTheCpuPort)
{
    open(sw->lan(1));
    bridge br;
    ASSERT_EQ(br.add(sw->lan(1)), 0);
    sw->settle();
    dsa_flush_workqueue();
    const u8 a[6] = {0x02, 0xdd, 0, 0, 0, 1}, l[6] = {0x02, 0xdd, 0, 0, 0, 2};
    int uc = sw->conduit()->uc_list.count;
    offloaded_log log;
    fdb_event(SWITCHDEV_FDB_ADD_TO_DEVICE, sw->lan(1), a, 0, true);
    dsa_flush_workqueue();
    EXPECT_TRUE(sw->fdb_static(1, a, 0));
    ASSERT_EQ(log.seen.size(), 1u);
    EXPECT_EQ(std::get<0>(log.seen[0]), sw->lan(1));
    EXPECT_EQ(std::get<1>(log.seen[0]), mac_of(a));
    EXPECT_EQ(std::get<2>(log.seen[0]), 0);
    EXPECT_TRUE(std::get<3>(log.seen[0]));

    fdb_event(SWITCHDEV_FDB_ADD_TO_DEVICE, sw->lan(1), l, 0, true, true);
    dsa_flush_workqueue();
    EXPECT_TRUE(sw->fdb_static(0, l, 0)) << "on the CPU port";
    EXPECT_FALSE(sw->fdb_static(1, l, 0));
    EXPECT_EQ(sw->conduit()->uc_list.count, uc);

    fdb_event(SWITCHDEV_FDB_DEL_TO_DEVICE, sw->lan(1), a, 0, true);
    fdb_event(SWITCHDEV_FDB_DEL_TO_DEVICE, sw->lan(1), l, 0, true, true);
    dsa_flush_workqueue();
    EXPECT_FALSE(sw->fdb_static(1, a, 0));
    EXPECT_FALSE(sw->fdb_static(0, l, 0));
}

INSTANTIATE_TEST_SUITE_P(Switches, DsaOnSwitch, testing::Values(which::test_driver, which::qca8k),
                         [](const testing::TestParamInfo<which>& i) {
                             return i.param == which::qca8k ? "Qca8k" : "TestDriver";
                         });

}  // namespace
