// The DSA core's user-device, port-layer, event, ethtool and tc cases run
// over two switches, a fixture parameter: a test switch driver that keeps
// what it is told, registered from platform data, and the QCA8K driver on
// its switch model, probed from a dtc-compiled tree with a test NIC as the
// conduit, whose registers and tables are read back. What the QCA8K driver
// does not offer takes the core's -EOPNOTSUPP path.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "dsa_priv.h"
#include "net/dsa/test_phys.h"
#include "qca8k_rig.h"

#include <orvek/ethtool.h>
#include <orvek/ethtool_abi.h>
#include <orvek/flow_offload.h>
#include <orvek/if_bridge.h>
#include <orvek/pkt_sched.h>
#include <orvek/slab.h>

using namespace orvek;

namespace {

struct rtnl_held {
    rtnl_held() { rtnl_lock(); }
    ~rtnl_held() { rtnl_unlock(); }
};

using mac_t = std::array<u8, 6>;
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
} ts;

const dsa_switch_ops test_ops = [] {
    dsa_switch_ops o{};
    o.get_tag_protocol = [](dsa_switch*, int, dsa_tag_protocol) { return DSA_TAG_PROTO_QCA; };
    o.setup = [](dsa_switch*) { return 0; };
    o.phy_read = dsatest::test_phy_read;
    o.phy_write = dsatest::test_phy_write;
    o.port_change_mtu = [](dsa_switch*, int, int) { return 0; };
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
    o.port_vlan_add = [](dsa_switch*, int, const switchdev_obj_port_vlan*, netlink_ext_ack*) { return 0; };
    o.port_vlan_del = [](dsa_switch*, int, const switchdev_obj_port_vlan*) { return 0; };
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
    bridge()
    {
        // Created and removed under RTNL, as the bridge ioctls do.
        rtnl_held r;
        EXPECT_EQ(br_add_bridge(&init_net, "dbr0"), 0);
        dev = __dev_get_by_name(&init_net, "dbr0");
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
        EXPECT_EQ(br_del_bridge(&init_net, "dbr0"), 0);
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
        int uc = c->uc.count;
        EXPECT_EQ(lan1->netdev_ops->ndo_set_mac_address(lan1, &sa), 0);
        EXPECT_EQ(std::memcmp(lan1->dev_addr, a1, 6), 0);
        EXPECT_EQ(c->uc.count, uc);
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

// The bridge's ageing time at the join, then lowered (the bridge does not
// pass changes on yet: the ports are given them as its attribute would).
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
        bond.release(sw->lan(1));
        EXPECT_FALSE(sw->in_lag(1));
        bond.release(sw->lan(2));
        EXPECT_FALSE(sw->in_lag(2));
        EXPECT_EQ(dsa_slave_to_port(sw->lan(1))->lag, nullptr);
    }
}

void fdb_event(unsigned long event, net_device* dev, const u8* addr, u16 vid, bool by_user)
{
    switchdev_notifier_fdb_info info{};
    info.addr = addr;
    info.vid = vid;
    info.added_by_user = by_user;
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

INSTANTIATE_TEST_SUITE_P(Switches, DsaOnSwitch, testing::Values(which::test_driver, which::qca8k),
                         [](const testing::TestParamInfo<which>& i) {
                             return i.param == which::qca8k ? "Qca8k" : "TestDriver";
                         });

}  // namespace
