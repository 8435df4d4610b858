// User devices of a switch registered from platform data: what creation
// gives them, transmit through a test tagger (padding, drops), open and
// stop against the conduit, MAC and MTU changes, the ioctl, the ethtool
// table and the user MII bus.
#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "dsa_rig.h"
#include "br_private.h"
#include "support/console_capture.h"

#include <orvek/errno.h>
#include <orvek/ethtool.h>
#include <orvek/ethtool_abi.h>
#include <orvek/if.h>
#include <orvek/if_vlan.h>
#include <orvek/mdio.h>
#include <orvek/irqflags.h>
#include <orvek/net_namespace.h>
#include <orvek/netpoll.h>

namespace slave_test {

using namespace orvek;
using namespace dsatest;

namespace {

// What the test driver was asked, and how it answers.
struct driver_state {
    // One formatted line per hook call, for example "fdb_add 0 <mac> 10 db0" for port 0, VID 10
    // and a port database. Tests compare whole lines, so a change of format in a hook has to be
    // made in the expectations too.
    std::vector<std::string> calls;
    // Returned by port_change_mtu after the call has been logged, so a refused change still shows
    // up in calls.
    int mtu_err = 0;
    int sset_count = 0;  // driver statistics; negative: the error it answers
    int max_mtu = 0;     // 0: no port_max_mtu answer (the slot is still filled)
} drv;

std::string fmt_mac(const unsigned char* a)
{
    // Six pairs of hex digits, five colons and the terminator: 12 + 5 + 1 = 18 bytes.
    char b[18];
    snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return b;
}

// "db0" for a port's database; "db2/N" for bridge number N.
std::string fmt_db(const dsa_db& db)
{
    std::string s = "db" + std::to_string(db.type);
    if (db.type == DSA_DB_BRIDGE)
        s += "/" + std::to_string(db.bridge.num);
    return s;
}

// The least a switch here registers with: tag protocol, setup and PHY access. The other tables
// start from a copy and fill or replace slots, so whatever stays null is an operation the driver
// does not have. The QCA tag is two bytes long, which is where the 1502 in the MTU tests comes
// from.
dsa_switch_ops base_ops()
{
    dsa_switch_ops o{};
    o.get_tag_protocol = [](dsa_switch*, int, dsa_tag_protocol) { return DSA_TAG_PROTO_QCA; };
    o.setup = [](dsa_switch*) { return 0; };
    o.phy_read = test_phy_read;
    o.phy_write = test_phy_write;
    return o;
}

// A driver with the MTU, FDB and statistics hooks.
const dsa_switch_ops full_ops = [] {
    // The slots take captureless lambdas, so whatever a hook records or answers goes through the
    // global drv.
    dsa_switch_ops o = base_ops();
    o.port_change_mtu = [](dsa_switch*, int port, int mtu) {
        drv.calls.push_back("port_change_mtu " + std::to_string(port) + " " + std::to_string(mtu));
        return drv.mtu_err;
    };
    o.port_max_mtu = [](dsa_switch*, int) { return drv.max_mtu ? drv.max_mtu : 1500; };
    o.port_fdb_add = [](dsa_switch*, int port, const unsigned char* addr, u16 vid, dsa_db db) {
        drv.calls.push_back("fdb_add " + std::to_string(port) + " " + fmt_mac(addr) + " " + std::to_string(vid) +
                            " " + fmt_db(db));
        return 0;
    };
    o.port_fdb_del = [](dsa_switch*, int port, const unsigned char* addr, u16 vid, dsa_db db) {
        drv.calls.push_back("fdb_del " + std::to_string(port) + " " + fmt_mac(addr) + " " + std::to_string(vid) +
                            " " + fmt_db(db));
        return 0;
    };
    // A negative sset_count is passed on as the driver's error; the two loops below then run zero
    // times. Other string sets count as empty.
    o.get_sset_count = [](dsa_switch*, int, int sset) { return sset == ETH_SS_STATS ? drv.sset_count : 0; };
    o.get_strings = [](dsa_switch*, int, u32, u8* data) {
        for (int i = 0; i < drv.sset_count; i++)
            snprintf(reinterpret_cast<char*>(data + i * ETH_GSTRING_LEN), ETH_GSTRING_LEN, "drv_%d", i);
    };
    o.get_ethtool_stats = [](dsa_switch*, int, u64* data) {
        for (int i = 0; i < drv.sset_count; i++)
            data[i] = u64(1000 + i);
    };
    o.get_eeprom_len = [](dsa_switch*) { return 77; };
    return o;
}();

const dsa_switch_ops bare_ops = base_ops();

// Port 0 the CPU port on a test NIC, 1-3 user ports lan1-lan3, 4 unused.
struct sw_rig {
    net_device* conduit;
    device swdev{};
    dsa_chip_data cd{};
    dsa_switch ds{};

    // Prepares the conduit, the platform data and the switch but registers nothing. up() does
    // that, so a test can still change cd, ds or drv between the two, for instance the number of
    // LAG ids or the driver's largest MTU.
    explicit sw_rig(const dsa_switch_ops* ops = &full_ops, unsigned conduit_max_mtu = 9000, bool isolation = true,
                    unsigned txqs = 0)
    {
        // Driver answers left by an earlier test are dropped here, so a test has to set its own
        // after constructing the rig.
        drv = {};
        conduit = test_nic::alloc(test_nic::options{.name = "eth%d", .data = true});
        const u8 mac[6] = {0x02, 0xc0, 0, 0, 0, 1};
        eth_hw_addr_set(conduit, mac);
        // Gives the conduit an assignment type that can be recognised later; CreationSettings
        // checks that the user devices inherit it with the address.
        conduit->addr_assign_type = NET_ADDR_RANDOM;
        conduit->header_ops = &eth_header_ops;
        conduit->max_mtu = conduit_max_mtu;
        EXPECT_EQ(register_netdev(conduit), 0);
        test_nic::set_carrier(conduit, true);
        device_initialize(&swdev);
        dev_set_name(&swdev, "slavesw");
        EXPECT_EQ(device_add(&swdev), 0);
        swdev.platform_data = &cd;
        // The CPU port finds its conduit through this device pointer, so the conduit is registered
        // before the switch.
        cd.netdev[0] = &conduit->dev;
        cd.port_names[0] = "cpu";
        cd.port_names[1] = "lan1";
        cd.port_names[2] = "lan2";
        cd.port_names[3] = "lan3";
        ds.dev = &swdev;
        ds.ops = ops;
        ds.num_ports = 5;
        ds.fdb_isolation = isolation;
        ds.num_tx_queues = txqs;
    }
    // Port 4 as a second CPU port, on a second conduit.
    net_device* conduit2 = nullptr;
    // Must be called before up(), because the platform data it extends is read at registration.
    // User ports still start on the CPU port 0; the conduit tests move them to port 4.
    void second_cpu()
    {
        conduit2 = test_nic::alloc(test_nic::options{.name = "eth%d", .data = true});
        const u8 mac[6] = {0x02, 0xc0, 0, 0, 0, 2};
        eth_hw_addr_set(conduit2, mac);
        conduit2->header_ops = &eth_header_ops;
        EXPECT_EQ(register_netdev(conduit2), 0);
        test_nic::set_carrier(conduit2, true);
        cd.netdev[4] = &conduit2->dev;
        cd.port_names[4] = "cpu";
    }
    void up() { ASSERT_EQ(dsa_register_switch(&ds), 0); }
    net_device* lan(unsigned i) { return dsa_to_port(&ds, i)->netdev; }
    ~sw_rig()
    {
        // The user devices are linked above the conduits, so the switch goes first and the
        // conduits are unregistered after it. A null dst means there is no registered switch to
        // undo.
        if (ds.dst)
            dsa_unregister_switch(&ds);
        device_del(&swdev);
        unregister_netdev(conduit);
        free_netdev(conduit);
        if (conduit2) {
            unregister_netdev(conduit2);
            free_netdev(conduit2);
        }
    }
};

// Takes the RTNL itself, so it must not be called by a test that already holds it.
int set_mtu(net_device* dev, int mtu)
{
    rtnl_held r;
    return dev_set_mtu(dev, mtu);
}

}  // namespace

TEST(DsaSlave, CreationSettings)
{
    sw_rig sw(&full_ops, 9000, true, 0);
    sw.up();
    net_device* lan1 = sw.lan(1);
    ASSERT_NE(lan1, nullptr);
    EXPECT_STREQ(lan1->name, "lan1");
    EXPECT_EQ(lan1->name_assign_type, NET_NAME_PREDICTABLE);
    // The rig passed 0 queues; registration raises that to one, and the user device takes its
    // queue count from the switch.
    EXPECT_EQ(sw.ds.num_tx_queues, 1u);
    EXPECT_EQ(lan1->num_tx_queues, 1u);
    EXPECT_EQ(lan1->rtnl_link_ops, &dsa_link_ops);
    EXPECT_EQ(lan1->ethtool_ops, &dsa_slave_ethtool_ops);
    EXPECT_TRUE(dsa_slave_dev_check(lan1));
    // No address of its own: the conduit's, with its assignment type.
    EXPECT_EQ(std::memcmp(lan1->dev_addr, sw.conduit->dev_addr, 6), 0);
    EXPECT_EQ(lan1->addr_assign_type, NET_ADDR_RANDOM);
    EXPECT_TRUE(lan1->priv_flags & IFF_NO_QUEUE);
    EXPECT_TRUE(lan1->priv_flags & IFF_UNICAST_FLT);
    EXPECT_EQ(lan1->max_mtu, 1500u);
    EXPECT_STREQ(lan1->dev.type->name, "dsa");
    EXPECT_EQ(lan1->dev.parent, &sw.swdev);
    EXPECT_EQ(lan1->devlink_port, &dsa_to_port(&sw.ds, 1)->devlink_port);
    EXPECT_EQ(lan1->mtu, 1500u);
    // The conduit has to carry the user device's 1500 bytes plus the two bytes of the tag.
    EXPECT_EQ(sw.conduit->mtu, 1502u);
    // The qca tag: two bytes of head room, the conduit's features.
    EXPECT_EQ(lan1->needed_headroom, 2u + sw.conduit->needed_headroom);
    EXPECT_EQ(lan1->needed_tailroom, sw.conduit->needed_tailroom);
    EXPECT_TRUE(lan1->features & NETIF_F_HW_TC);
    EXPECT_TRUE(lan1->features & NETIF_F_LLTX);
    EXPECT_TRUE(lan1->hw_features & NETIF_F_HW_TC);
    // The rig gave the conduit carrier, but a user device that has not been opened does not take
    // that over.
    EXPECT_FALSE(netif_carrier_ok(lan1));
    EXPECT_EQ(dev_get_iflink(lan1), sw.conduit->ifindex);
    // Linked above its conduit, with a PHY from the user MII bus at the
    // port's address.
    EXPECT_TRUE(netdev_has_upper_dev(sw.conduit, lan1));
    ASSERT_NE(lan1->phydev, nullptr);
    EXPECT_EQ(static_cast<phy_device*>(lan1->phydev)->mdio.addr, 1);
    EXPECT_STREQ(sw.ds.slave_mii_bus->id, "dsa-0.0");
    EXPECT_STREQ(sw.ds.slave_mii_bus->name, "dsa slave smi");
    // Without phylink_get_caps and "phy-mode": internal and GMII.
    const unsigned long* ifs = dsa_to_port(&sw.ds, 1)->pl_config.supported_interfaces;
    EXPECT_TRUE(phy_interface_test(ifs, PHY_INTERFACE_MODE_INTERNAL));
    EXPECT_TRUE(phy_interface_test(ifs, PHY_INTERFACE_MODE_GMII));
    EXPECT_FALSE(phy_interface_test(ifs, PHY_INTERFACE_MODE_RGMII));
}

TEST(DsaSlave, QueuesFollowTheSwitchAndFilteringItsCapabilities)
{
    {
        // Both rigs register devices with the same names, so the first must be gone before the
        // next is built; hence the inner scope.
        sw_rig sw(&full_ops, 9000, true, 4);
        sw.up();
        EXPECT_EQ(sw.lan(2)->num_tx_queues, 4u);
    }
    // Without FDB isolation (or without the FDB hooks) the CPU port takes
    // every address: no unicast filter.
    for (auto [ops, isolation] : {std::pair{&full_ops, false}, std::pair{&bare_ops, true}}) {
        sw_rig sw(ops, 9000, isolation);
        sw.up();
        EXPECT_FALSE(sw.lan(2)->priv_flags & IFF_UNICAST_FLT);
        EXPECT_FALSE(dsa_switch_supports_uc_filtering(&sw.ds));
    }
}

TEST(DsaSlave, MtuFollowsTheLargestUserDevicePlusTheTag)
{
    sw_rig sw;
    // Set between constructing the rig and up(), since the constructor resets drv and the devices
    // take their largest MTU when they are created.
    drv.max_mtu = 2000;
    sw.up();
    EXPECT_EQ(sw.conduit->mtu, 1502u);
    drv.calls.clear();
    EXPECT_EQ(set_mtu(sw.lan(1), 1800), 0);
    EXPECT_EQ(sw.conduit->mtu, 1802u);
    EXPECT_EQ(sw.lan(1)->mtu, 1800u);
    // The largest MTU decides, not the latest: lan1 stays at 1800, so the conduit keeps 1800 + 2 =
    // 1802 although lan2 now asks for 1702.
    EXPECT_EQ(set_mtu(sw.lan(2), 1700), 0);
    EXPECT_EQ(sw.conduit->mtu, 1802u);
    // Lowering lan1 lowers the conduit only to lan2's MTU plus the tag.
    EXPECT_EQ(set_mtu(sw.lan(1), 1500), 0);
    EXPECT_EQ(sw.conduit->mtu, 1702u);
    // Beyond the device's largest MTU plus the tag: nothing changes.
    EXPECT_EQ(dsa_slave_change_mtu(sw.lan(3), 2001), -ERANGE);
    EXPECT_EQ(sw.lan(3)->mtu, 1500u);
    EXPECT_EQ(sw.conduit->mtu, 1702u);
    // The driver refuses: the conduit's MTU comes back.
    drv.mtu_err = -EIO;
    // The conduit would have gone to 1902 for this; after the driver's -EIO it is back at lan2's
    // 1700 + 2, and lan3 keeps its old value.
    EXPECT_EQ(set_mtu(sw.lan(3), 1900), -EIO);
    EXPECT_EQ(sw.conduit->mtu, 1702u);
    EXPECT_EQ(sw.lan(3)->mtu, 1500u);
}

TEST(DsaSlave, MtuCases)
{
    {
        // A conduit of at most 1500 bytes cannot carry 1500 plus the tag;
        // creation only warns.
        test_support::console_capture con;
        // The conduit's limit of 1500 is two bytes short of the 1502 needed, so setting the MTU
        // fails with -ERANGE, the -34 in the message, while the user device is created all the
        // same.
        sw_rig sw(&full_ops, 1500);
        sw.up();
        EXPECT_TRUE(con.has("nonfatal error -34 setting MTU to 1500 on port 1"));
        EXPECT_NE(sw.lan(1), nullptr);
        EXPECT_EQ(dsa_slave_change_mtu(sw.lan(1), 1500), -ERANGE);
        EXPECT_EQ(sw.conduit->mtu, 1500u);
    }
    {
        // A driver without port_change_mtu: -EOPNOTSUPP, silent at creation.
        test_support::console_capture con;
        sw_rig sw(&bare_ops);
        sw.up();
        EXPECT_FALSE(con.has("nonfatal error"));
        EXPECT_EQ(dsa_slave_change_mtu(sw.lan(1), 1400), -EOPNOTSUPP);
    }
}

TEST(DsaSlave, OpenBringsTheConduitUpAndStopLeavesIt)
{
    sw_rig sw;
    sw.up();
    {
        rtnl_held r;
        // Closed by hand, so that the flag seen later can only come from opening lan1.
        dev_close(sw.conduit);
    }
    ASSERT_FALSE(sw.conduit->flags & IFF_UP);
    drv.calls.clear();
    {
        rtnl_held r;
        ASSERT_EQ(dev_open(sw.lan(1), nullptr), 0);
    }
    EXPECT_TRUE(sw.conduit->flags & IFF_UP);
    // With unicast filtering the device's address is a host address of
    // the port (VID 0, the port's database) on the CPU port.
    std::string mac = fmt_mac(sw.lan(1)->dev_addr);
    // The line is searched for, not compared with the whole log, so other calls made while opening
    // do not disturb the check.
    EXPECT_NE(std::find(drv.calls.begin(), drv.calls.end(), "fdb_add 0 " + mac + " 0 db0"), drv.calls.end());
    drv.calls.clear();
    {
        rtnl_held r;
        dev_close(sw.lan(1));
    }
    EXPECT_TRUE(sw.conduit->flags & IFF_UP);
    EXPECT_NE(std::find(drv.calls.begin(), drv.calls.end(), "fdb_del 0 " + mac + " 0 db0"), drv.calls.end());
}

TEST(DsaSlave, MacAddressChanges)
{
    sw_rig sw;
    sw.up();
    net_device* lan1 = sw.lan(1);
    sockaddr sa{};
    const u8 mcast[6] = {0x01, 0, 0x5e, 0, 0, 1}, zero[6] = {}, a1[6] = {0x02, 0x11, 0, 0, 0, 1},
             a2[6] = {0x02, 0x11, 0, 0, 0, 2};
    // Declared after sw and therefore released before the rig's destructor runs, which unregisters
    // devices and needs the RTNL to be free. Later tests that hold the lock to their end rely on
    // the same order.
    rtnl_held r;
    for (const u8* bad : {mcast, zero}) {
        std::memcpy(sa.sa_data, bad, 6);
        EXPECT_EQ(lan1->netdev_ops->ndo_set_mac_address(lan1, &sa), -EADDRNOTAVAIL);
    }
    // Down: stored, nothing installed anywhere.
    int uc = sw.conduit->uc_list.count;
    drv.calls.clear();
    std::memcpy(sa.sa_data, a1, 6);
    EXPECT_EQ(lan1->netdev_ops->ndo_set_mac_address(lan1, &sa), 0);
    EXPECT_EQ(std::memcmp(lan1->dev_addr, a1, 6), 0);
    EXPECT_EQ(sw.conduit->uc_list.count, uc);
    EXPECT_TRUE(drv.calls.empty());
    // Up: the address is on the conduit's unicast list and a host address.
    ASSERT_EQ(dev_open(lan1, nullptr), 0);
    EXPECT_EQ(sw.conduit->uc_list.count, uc + 1);
    drv.calls.clear();
    std::memcpy(sa.sa_data, a2, 6);
    EXPECT_EQ(lan1->netdev_ops->ndo_set_mac_address(lan1, &sa), 0);
    // The count does not grow: the new address replaces the old one on the conduit's list instead
    // of joining it.
    EXPECT_EQ(sw.conduit->uc_list.count, uc + 1);
    // The new address goes in before the old one comes out, so the running port is at no time
    // without a host address. The order of the two lines is part of the check.
    EXPECT_EQ(drv.calls, (std::vector<std::string>{"fdb_add 0 " + fmt_mac(a2) + " 0 db0",
                                                    "fdb_del 0 " + fmt_mac(a1) + " 0 db0"}));
    dev_close(lan1);
    EXPECT_EQ(sw.conduit->uc_list.count, uc);
}

namespace {

// A test tagger: appends (tail) bytes of 0xee, or drops every frame.
struct tail_tagger {
    // Static, because xmit is called as a plain function without an object. The transmit test sets
    // tail and drop and clears both logs at the start of each case.
    static inline unsigned tail = 4;
    static inline bool drop = false;
    // Copies of the frames as they arrive, taken before the tag is appended, so their size shows
    // the padding alone.
    static inline std::vector<bytes> seen;
    static inline std::vector<unsigned> tailroom_seen;
    static sk_buff* xmit(sk_buff* skb, net_device*)
    {
        bytes b(skb->len);
        skb_copy_bits(skb, 0, b.data(), int(skb->len));
        seen.push_back(b);
        // Sampled before skb_put() uses the room up. The caller has to provide at least tail
        // bytes, since skb_put() does not enlarge the buffer.
        tailroom_seen.push_back(unsigned(skb_tailroom(skb)));
        // The frame is neither changed nor freed here; after a null return it is the transmit path
        // that has to release it.
        if (drop)
            return nullptr;
        if (tail)
            std::memset(skb_put(skb, tail), 0xee, tail);
        return skb;
    }
};

dsa_device_ops tail_ops(unsigned tail)
{
    dsa_device_ops o{};
    o.xmit = tail_tagger::xmit;
    o.rcv = [](sk_buff* skb, net_device*) -> sk_buff* { return skb; };
    o.needed_tailroom = tail;
    o.name = "tailtest";
    return o;
}

sk_buff* frame(unsigned len)
{
    // Asks for no more than len bytes, so the room for padding and a tail tag has to be made by
    // the transmit path and is not provided by the test.
    sk_buff* skb = alloc_skb(len, GFP_KERNEL);
    u8* p = static_cast<u8*>(skb_put(skb, len));
    // The bytes start at 0x10 and stay non-zero for the lengths used here, so zero padding can be
    // told from payload.
    for (unsigned i = 0; i < len; i++)
        p[i] = u8(0x10 + i);
    return skb;
}

}  // namespace

TEST(DsaSlave, TransmitPadsForATailTaggerAndCountsDrops)
{
    sw_rig sw;
    sw.up();
    net_device* lan1 = sw.lan(1);
    dsa_port* cpu = dsa_to_port(&sw.ds, 0);
    const dsa_device_ops* saved = cpu->tag_ops;
    struct {
        unsigned tail;
        bool drop;
        unsigned seen_len;      // what the tagger gets
        size_t wire_len;        // what reaches the conduit (0: nothing)
    } const cases[] = {
        {4, false, 60, 64},   // padded to 60, then tagged
        {0, false, 40, 40},   // a head-only tagger: no padding
        {4, true, 60, 0},     // dropped by the tagger: freed once
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tail) + (c.drop ? " drop" : ""));
        // Static, so the CPU port's pointer stays valid once a pass is over; each pass overwrites
        // the table, and the real tagger is put back after the loop.
        static dsa_device_ops ops;
        ops = tail_ops(c.tail);
        tail_tagger::drop = c.drop;
        tail_tagger::tail = c.tail;
        tail_tagger::seen.clear();
        tail_tagger::tailroom_seen.clear();
        cpu->tag_ops = &ops;
        // Recomputes the room and the features of the user device from the new tagger, so it has
        // to follow the assignment of tag_ops.
        dsa_slave_setup_tagger(lan1);
        EXPECT_EQ(lan1->needed_tailroom, c.tail + sw.conduit->needed_tailroom);
        // Scatter-gather is offered only when the tagger adds nothing at the tail and the conduit
        // has it among its vlan_features.
        EXPECT_EQ(bool(lan1->features & NETIF_F_SG), !c.tail && (sw.conduit->vlan_features & NETIF_F_SG));
        {
            rtnl_held r;
            ASSERT_EQ(dev_open(lan1, nullptr), 0);
        }
        rtnl_link_stats64 before{}, after{};
        dev_get_stats(lan1, &before);
        auto& wire = test_nic::data(sw.conduit).wire;
        size_t wire_before = wire.size();
        sk_buff* skb = frame(40);
        skb->dev = lan1;
        // The transmit function is called directly, so the test provides the context the stack
        // would: bottom halves are off during the call, and pending work is run afterwards.
        local_bh_disable();
        EXPECT_EQ(lan1->netdev_ops->ndo_start_xmit(skb, lan1), NETDEV_TX_OK);
        local_bh_enable();
        test_nic::run_pending();
        ASSERT_EQ(tail_tagger::seen.size(), 1u);
        EXPECT_EQ(tail_tagger::seen[0].size(), c.seen_len);
        for (unsigned i = 40; i < tail_tagger::seen[0].size(); i++)
            EXPECT_EQ(tail_tagger::seen[0][i], 0) << i;
        EXPECT_GE(tail_tagger::tailroom_seen[0], c.tail);
        dev_get_stats(lan1, &after);
        EXPECT_EQ(after.tx_packets, before.tx_packets + 1);
        // The counter takes the 40 bytes the stack handed over, not the 60 after padding or the 64
        // on the wire. The frame that the tagger drops is counted in the same way.
        EXPECT_EQ(after.tx_bytes, before.tx_bytes + 40);
        if (c.wire_len) {
            ASSERT_EQ(wire.size(), wire_before + 1);
            EXPECT_EQ(wire.back().size(), c.wire_len);
        } else {
            EXPECT_EQ(wire.size(), wire_before);
        }
        test_nic::complete_tx(sw.conduit, 0);
        rtnl_held r;
        dev_close(lan1);
    }
    cpu->tag_ops = saved;
    dsa_slave_setup_tagger(lan1);
}

TEST(DsaSlave, IoctlReachesThePhyThroughPhylink)
{
    sw_rig sw;
    sw.up();
    net_device* lan2 = sw.lan(2);
    ifreq ifr{};
    // The MII data shares the storage of the request's address field, so phy_id, reg_num and
    // val_out are written and read in place inside ifr.
    auto* mii = reinterpret_cast<mii_ioctl_data*>(&ifr.ifr_addr);
    rtnl_held r;
    ASSERT_EQ(dev_open(lan2, nullptr), 0);
    ASSERT_EQ(lan2->netdev_ops->ndo_eth_ioctl(lan2, &ifr, SIOCGMIIPHY), 0);
    EXPECT_EQ(mii->phy_id, 2);
    mii->reg_num = MII_PHYSID1;
    ASSERT_EQ(lan2->netdev_ops->ndo_eth_ioctl(lan2, &ifr, SIOCGMIIREG), 0);
    // Register MII_PHYSID1 holds the upper 16 bits of the PHY identifier, hence the shift.
    EXPECT_EQ(mii->val_out, TEST_PHY_ID >> 16);
    dev_close(lan2);
}

TEST(DsaSlave, EthtoolTable)
{
    sw_rig sw;
    sw.up();
    net_device* lan1 = sw.lan(1);
    const ethtool_ops* e = lan1->ethtool_ops;
    ethtool_drvinfo info{};
    e->get_drvinfo(lan1, &info);
    EXPECT_STREQ(info.driver, "dsa");
    EXPECT_STREQ(info.fw_version, "N/A");
    EXPECT_STREQ(info.bus_info, "platform");

    drv.sset_count = 40;
    // The core's four software counters come before the driver's own: 4 + 40 = 44.
    ASSERT_EQ(e->get_sset_count(lan1, ETH_SS_STATS), 44);
    // Filled with 0xaa, so a name that is not padded to the end of its slot shows up: the last
    // byte of each of the four own names must have been written as 0.
    std::vector<u8> names(44 * ETH_GSTRING_LEN, 0xaa);
    e->get_strings(lan1, ETH_SS_STATS, names.data());
    const char* own[] = {"tx_packets", "tx_bytes", "rx_packets", "rx_bytes"};
    for (int i = 0; i < 4; i++) {
        EXPECT_STREQ(reinterpret_cast<char*>(&names[i * ETH_GSTRING_LEN]), own[i]);
        EXPECT_EQ(names[i * ETH_GSTRING_LEN + ETH_GSTRING_LEN - 1], 0);
    }
    // Each name takes 32 bytes, so the driver's first one follows the four own names at 4 * 32 =
    // 128.
    EXPECT_STREQ(reinterpret_cast<char*>(&names[128]), "drv_0");
    EXPECT_STREQ(reinterpret_cast<char*>(&names[128 + 39 * ETH_GSTRING_LEN]), "drv_39");

    // The software counters are added to what the array holds.
    std::vector<uint64_t> stats(44, 5);
    sk_buff* skb = frame(100);
    skb->dev = lan1;
    {
        rtnl_held r;
        ASSERT_EQ(dev_open(lan1, nullptr), 0);
    }
    local_bh_disable();
    lan1->netdev_ops->ndo_start_xmit(skb, lan1);
    local_bh_enable();
    test_nic::run_pending();
    e->get_ethtool_stats(lan1, nullptr, reinterpret_cast<u64*>(stats.data()));
    // With 5 in each slot beforehand, one frame of 100 bytes gives 5 + 1 packets and 5 + 100
    // bytes, while the receive counter stays at 5. The driver's slots from index 4 on are
    // overwritten, not added to: 1000 up to 1039.
    EXPECT_EQ(stats[0], 6u);
    EXPECT_EQ(stats[1], 105u);
    EXPECT_EQ(stats[2], 5u);
    EXPECT_EQ(stats[4], 1000u);
    EXPECT_EQ(stats[43], 1039u);
    test_nic::complete_tx(sw.conduit, 0);

    drv.sset_count = -EINVAL;
    // The driver's error comes back as it is. Adding the four own counters to -EINVAL would turn
    // it into a different error number.
    EXPECT_EQ(e->get_sset_count(lan1, ETH_SS_STATS), -EINVAL);
    EXPECT_EQ(e->get_sset_count(lan1, 7), -EOPNOTSUPP);

    // The platform data's EEPROM length wins over the driver's.
    EXPECT_EQ(e->get_eeprom_len(lan1), 77);
    sw.cd.eeprom_len = 33;
    EXPECT_EQ(e->get_eeprom_len(lan1), 33);

    ethtool_wolinfo wol{};
    EXPECT_EQ(e->set_wol(lan1, &wol), -EOPNOTSUPP);
    ethtool_eee eee{};
    EXPECT_EQ(e->get_eee(lan1, &eee), -EOPNOTSUPP);  // a PHY, but no get_mac_eee
    EXPECT_EQ(e->get_regs_len(lan1), -EOPNOTSUPP);
    EXPECT_EQ(e->get_ts_info(lan1, nullptr), -EOPNOTSUPP);
    rtnl_held r;
    dev_close(lan1);
}

TEST(DsaSlave, EeeWithoutAPhyIsNoDevice)
{
    static dsa_switch_ops ops = full_ops;
    // The hook has to be there: without it the answer would be -EOPNOTSUPP, as in EthtoolTable,
    // and the missing PHY would not be what decides.
    ops.get_mac_eee = [](dsa_switch*, int, ethtool_eee*) { return 0; };
    sw_rig sw(&ops);
    sw.up();
    net_device* lan3 = sw.lan(3);
    // The pointer is put back after the check, because taking the rig down still works with the
    // real PHY.
    void* phy = lan3->phydev;
    lan3->phydev = nullptr;
    ethtool_eee eee{};
    EXPECT_EQ(lan3->ethtool_ops->get_eee(lan3, &eee), -ENODEV);
    lan3->phydev = phy;
}

TEST(DsaSlave, UserMiiBusReachesOnlyPortsWithAPhy)
{
    // Static, so that the captureless hooks can count into it.
    static int driver_calls;
    static dsa_switch_ops ops{};
    ops.phy_read = [](dsa_switch*, int, int) {
        driver_calls++;
        return 0x1234;
    };
    ops.phy_write = [](dsa_switch*, int, int, u16) {
        driver_calls++;
        return 0;
    };
    // No switch is registered here. The tree, the switch and the bus are filled by hand with just
    // the fields this test needs, and the bus is freed without having been registered.
    dsa_switch_tree dst{};
    dst.index = 0;
    dsa_switch ds{};
    ds.dst = &dst;
    ds.index = 1;
    ds.ops = &ops;
    // Bits 1 and 2: ports 1 and 2 have a PHY. The bus's phy_mask is the complement, as it lists
    // the addresses to leave out.
    ds.phys_mii_mask = 0x6;
    mii_bus* bus = mdiobus_alloc();
    ds.slave_mii_bus = bus;
    dsa_slave_mii_bus_init(&ds);
    // The two numbers are the tree's index, 0, and the switch's index, 1.
    EXPECT_STREQ(bus->id, "dsa-0.1");
    EXPECT_EQ(bus->phy_mask, ~0x6u);
    driver_calls = 0;
    EXPECT_EQ(bus->read(bus, 1, 2), 0x1234);
    EXPECT_EQ(driver_calls, 1);
    // Port 3 is not in the mask: the read yields 0xffff without asking the driver. The write to
    // port 0 is likewise dropped and reported as success, so just the read of port 1 and the write
    // to port 2 are counted.
    EXPECT_EQ(bus->read(bus, 3, 2), 0xffff);
    EXPECT_EQ(bus->write(bus, 0, 2, 7), 0);
    EXPECT_EQ(bus->write(bus, 2, 2, 7), 0);
    EXPECT_EQ(driver_calls, 2);
    mdiobus_free(bus);
}

// ---- Port address and VLAN operations -------------------------------------------------------------

TEST(DsaPortOps, BridgeEntriesShareOneDatabaseWithoutIsolation)
{
    for (bool isolation : {false, true}) {
        SCOPED_TRACE(isolation ? "isolation" : "no isolation");
        sw_rig sw(&full_ops, 9000, isolation);
        sw.up();
        dsa_port* lan1 = dsa_to_port(&sw.ds, 1);
        dsa_port* lan2 = dsa_to_port(&sw.ds, 2);
        dsa_bridge br1{}, br2{};
        br1.num = 1;
        br2.num = 2;
        lan1->bridge = &br1;
        lan2->bridge = &br2;
        const u8 a[6] = {0x02, 0x33, 0, 0, 0, 1};
        drv.calls.clear();
        rtnl_held r;
        EXPECT_EQ(dsa_port_fdb_add(lan1, a, 10), 0);
        EXPECT_EQ(dsa_port_fdb_add(lan2, a, 10), 0);
        EXPECT_EQ(dsa_port_fdb_del(lan1, a, 10), 0);
        EXPECT_EQ(dsa_port_fdb_del(lan2, a, 10), 0);
        // Without isolation the bridge number is replaced by 0 before the driver sees it, so both
        // ports name the same database, db2/0. The ports differ, so each add and delete is still a
        // call of its own.
        std::string n1 = isolation ? "1" : "0", n2 = isolation ? "2" : "0";
        std::string m = fmt_mac(a);
        EXPECT_EQ(drv.calls, (std::vector<std::string>{"fdb_add 1 " + m + " 10 db2/" + n1,
                                                        "fdb_add 2 " + m + " 10 db2/" + n2,
                                                        "fdb_del 1 " + m + " 10 db2/" + n1,
                                                        "fdb_del 2 " + m + " 10 db2/" + n2}));
        // The bridge records are locals of this pass, so the ports must let go of them before the
        // rig is taken down.
        lan1->bridge = nullptr;
        lan2->bridge = nullptr;
    }
}

TEST(DsaPortOps, HostAddressesAndTheConduit)
{
    sw_rig sw;
    sw.up();
    dsa_port* lan1 = dsa_to_port(&sw.ds, 1);
    dsa_bridge br{};
    br.num = 1;
    lan1->bridge = &br;
    const u8 a[6] = {0x02, 0x44, 0, 0, 0, 1};
    rtnl_held r;
    // The conduit has no unicast filter: its list stays as it is, the
    // event still reaches the CPU port.
    ASSERT_FALSE(sw.conduit->priv_flags & IFF_UNICAST_FLT);
    int uc = sw.conduit->uc_list.count;
    drv.calls.clear();
    EXPECT_EQ(dsa_port_bridge_host_fdb_add(lan1, a, 0), 0);
    EXPECT_EQ(sw.conduit->uc_list.count, uc);
    EXPECT_EQ(drv.calls, std::vector<std::string>{"fdb_add 0 " + fmt_mac(a) + " 0 db2/1"});
    // With the filter, the address goes on the conduit's list first.
    sw.conduit->priv_flags |= IFF_UNICAST_FLT;
    const u8 b[6] = {0x02, 0x44, 0, 0, 0, 2};
    EXPECT_EQ(dsa_port_bridge_host_fdb_add(lan1, b, 0), 0);
    EXPECT_EQ(sw.conduit->uc_list.count, uc + 1);
    EXPECT_EQ(dsa_port_bridge_host_fdb_del(lan1, b, 0), 0);
    EXPECT_EQ(sw.conduit->uc_list.count, uc);
    // Cleared again before the first address is deleted: that address was added without the filter
    // and is not on the conduit's list, so its delete must leave the list alone as well.
    sw.conduit->priv_flags &= ~IFF_UNICAST_FLT;
    EXPECT_EQ(dsa_port_bridge_host_fdb_del(lan1, a, 0), 0);
    lan1->bridge = nullptr;
}

TEST(DsaPortOps, HostVlanLeftToSoftwareStillFiltersOnTheConduit)
{
    sw_rig sw;  // no port_vlan_add: every switch answers -EOPNOTSUPP
    sw.up();
    dsa_port* lan1 = dsa_to_port(&sw.ds, 1);
    switchdev_obj_port_vlan vlan{};
    vlan.vid = 42;
    // vlan_for_each() stops at the first non-zero result of its callback and returns it, so 1
    // means that the VID is there. The callback cannot capture, so the wanted VID travels through
    // arg.
    auto has_vid = [&](int want) {
        return vlan_for_each(sw.conduit, [](net_device*, int vid, void* arg) { return vid == *static_cast<int*>(arg) ? 1 : 0; },
                             &want) == 1;
    };
    rtnl_held r;
    // The switch's refusal is the return value, but the VID is nevertheless put on the conduit,
    // and the delete mirrors that.
    EXPECT_EQ(dsa_port_host_vlan_add(lan1, &vlan, nullptr), -EOPNOTSUPP);
    EXPECT_TRUE(has_vid(42));
    EXPECT_EQ(dsa_port_host_vlan_del(lan1, &vlan), -EOPNOTSUPP);
    EXPECT_FALSE(has_vid(42));
}

TEST(DsaPortOps, DirectDriverCallsWithoutTheirHook)
{
    sw_rig sw(&bare_ops);
    sw.up();
    dsa_port* lan1 = dsa_to_port(&sw.ds, 1);
    EXPECT_EQ(dsa_port_fdb_dump(lan1, [](const unsigned char*, u16, bool, void*) { return 0; }, nullptr),
              -EOPNOTSUPP);
    EXPECT_EQ(dsa_port_mrp_add(lan1, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(dsa_port_mrp_del(lan1, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(dsa_port_mrp_add_ring_role(lan1, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(dsa_port_mrp_del_ring_role(lan1, nullptr), -EOPNOTSUPP);
    dsa_port_set_host_flood(lan1, true, true);  // nothing to call
}

// ---- Port state ------------------------------------------------------------------------------------

namespace {

struct state_driver {
    int fast_ages = 0;
    // A mixed log: flag changes as decimal value/mask, such as "0/32" for learning switched off,
    // together with the join, leave, LAG and change_master lines of the later tables. Sharing one
    // vector lets tests check the order between them.
    std::vector<std::string> flags;
    std::vector<unsigned> ageing;
} st;

// Both variants have port_bridge_flags. The one that can configure learning also has the check
// hook port_pre_bridge_flags, and the core tells the two kinds of switch apart by it.
dsa_switch_ops state_ops(bool configurable_learning)
{
    dsa_switch_ops o = base_ops();
    o.port_stp_state_set = [](dsa_switch*, int, u8) {};
    o.port_fast_age = [](dsa_switch*, int) { st.fast_ages++; };
    o.port_bridge_flags = [](dsa_switch*, int, switchdev_brport_flags f, netlink_ext_ack*) {
        st.flags.push_back(std::to_string(f.val) + "/" + std::to_string(f.mask));
        return 0;
    };
    if (configurable_learning)
        o.port_pre_bridge_flags = [](dsa_switch*, int, switchdev_brport_flags, netlink_ext_ack*) { return 0; };
    o.set_ageing_time = [](dsa_switch*, unsigned int ms) {
        st.ageing.push_back(ms);
        return 0;
    };
    return o;
}

const dsa_switch_ops learning_ops = state_ops(true);
const dsa_switch_ops fixed_learning_ops = state_ops(false);

constexpr u8 DISABLED = 0, LISTENING = 1, LEARNING = 2, FORWARDING = 3, BLOCKING = 4;
constexpr u32 LEARNING_FLAG = 1u << 5;

}  // namespace

TEST(DsaPortState, StpChangesFastAgeOnlyWhatWasLearned)
{
    // With configurable learning, a flush needs all three: it was asked for, learning is on, and
    // the port goes from learning or forwarding to a state that does not learn. With fixed
    // learning neither the request nor dp->learning matters; the change of state alone decides.
    // Forwarding to disabled therefore gives 0 in the third row and 1 in the sixth.
    struct {
        const char* name;
        bool configurable;
        bool learning;
        bool do_fast_age;
        u8 from, to;
        int fast_ages;
    } const cases[] = {
        {"learning off, fast-age asked", true, false, true, FORWARDING, BLOCKING, 0},
        {"learning on, fast-age asked", true, true, true, FORWARDING, BLOCKING, 1},
        {"learning on, not asked", true, true, false, FORWARDING, DISABLED, 0},
        {"learning on, from listening", true, true, true, LISTENING, BLOCKING, 0},
        {"learning on, to forwarding", true, true, true, LEARNING, FORWARDING, 0},
        {"fixed learning, not asked", false, false, false, FORWARDING, DISABLED, 1},
        {"fixed learning, learning to listening", false, false, false, LEARNING, LISTENING, 1},
        {"fixed learning, from blocking", false, false, false, BLOCKING, DISABLED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sw_rig sw(c.configurable ? &learning_ops : &fixed_learning_ops);
        sw.up();
        dsa_port* dp = dsa_to_port(&sw.ds, 2);
        dp->learning = c.learning;
        dp->stp_state = c.from;
        // Cleared after registration and after the starting state has been written, so that only
        // the calls of this one state change are counted.
        st = {};
        rtnl_held r;
        EXPECT_EQ(dsa_port_set_state(dp, c.to, c.do_fast_age), 0);
        EXPECT_EQ(st.fast_ages, c.fast_ages);
        EXPECT_EQ(dp->stp_state, c.to);
    }
    sw_rig sw(&bare_ops);
    sw.up();
    EXPECT_EQ(dsa_port_set_state(dsa_to_port(&sw.ds, 1), FORWARDING, false), -EOPNOTSUPP);
}

TEST(DsaPortState, LearningSwitchedOffFastAgesOnce)
{
    // The mask names the flags to change and val gives their new value; a flag outside the mask is
    // left as it is.
    switchdev_brport_flags off = {.val = 0, .mask = LEARNING_FLAG}, on = {.val = LEARNING_FLAG, .mask = LEARNING_FLAG};
    {
        sw_rig sw(&learning_ops);
        sw.up();
        dsa_port* dp = dsa_to_port(&sw.ds, 1);
        dp->learning = true;
        dp->stp_state = FORWARDING;
        st = {};
        rtnl_held r;
        EXPECT_EQ(dsa_port_bridge_flags(dp, off, nullptr), 0);
        EXPECT_EQ(st.fast_ages, 1);
        EXPECT_FALSE(dp->learning);
        EXPECT_EQ(dsa_port_bridge_flags(dp, off, nullptr), 0);  // unchanged: nothing to flush
        EXPECT_EQ(dsa_port_bridge_flags(dp, on, nullptr), 0);
        EXPECT_TRUE(dp->learning);
        dp->stp_state = BLOCKING;
        EXPECT_EQ(dsa_port_bridge_flags(dp, off, nullptr), 0);  // learned nothing while blocking
        EXPECT_EQ(st.fast_ages, 1);
        // Flooding alone leaves learning as it is.
        EXPECT_EQ(dsa_port_bridge_flags(dp, {.val = 0x40, .mask = 0x40}, nullptr), 0);
        EXPECT_FALSE(dp->learning);
        // Five calls, five lines: the driver is told even when learning does not change. Only the
        // flush depends on a real change and on the state, which is why fast_ages stayed at 1.
        EXPECT_EQ(st.flags, (std::vector<std::string>{"0/32", "0/32", "32/32", "0/32", "64/64"}));
        EXPECT_EQ(dsa_port_pre_bridge_flags(dp, on, nullptr), 0);
    }
    // Without the hooks: the check is -EINVAL, the change -EOPNOTSUPP.
    sw_rig bare(&bare_ops);
    bare.up();
    EXPECT_EQ(dsa_port_pre_bridge_flags(dsa_to_port(&bare.ds, 1), on, nullptr), -EINVAL);
    EXPECT_EQ(dsa_port_bridge_flags(dsa_to_port(&bare.ds, 1), on, nullptr), -EOPNOTSUPP);
}

TEST(DsaPortState, AgeingTimeInMilliseconds)
{
    sw_rig sw(&learning_ops);
    sw.up();
    dsa_port* dp = dsa_to_port(&sw.ds, 1);
    st = {};
    rtnl_held r;
    // 300 s in clock ticks.
    EXPECT_EQ(dsa_port_ageing_time(dp, 300 * USER_HZ), 0);
    ASSERT_EQ(st.ageing.size(), 1u);
    // The bridge hands over clock ticks and the driver gets milliseconds: 300 * USER_HZ ticks are
    // 300 s, that is 300000 ms. The port keeps the converted value.
    EXPECT_EQ(st.ageing[0], 300000u);
    EXPECT_EQ(dp->ageing_time, 300000u);
}

TEST(DsaPortState, MstNeedsTheDriversHooks)
{
    {
        sw_rig sw(&learning_ops);
        sw.up();
        dsa_port* dp = dsa_to_port(&sw.ds, 1);
        netlink_ext_ack extack{};
        // Switching MST off asks nothing of the hardware, so it succeeds on a driver without the
        // hooks.
        EXPECT_EQ(dsa_port_mst_enable(dp, false, &extack), 0);
        EXPECT_EQ(dsa_port_mst_enable(dp, true, &extack), -EINVAL);
        EXPECT_STREQ(extack._msg, "dsa_core: Hardware does not support MST");
    }
    static dsa_switch_ops mst = learning_ops;
    mst.vlan_msti_set = [](dsa_switch*, dsa_bridge, const switchdev_vlan_msti*) { return 0; };
    mst.port_mst_state_set = [](dsa_switch*, int, const switchdev_mst_state*) { return 0; };
    mst.port_vlan_fast_age = [](dsa_switch*, int, u16) { return 0; };
    sw_rig with(&mst);
    with.up();
    EXPECT_EQ(dsa_port_mst_enable(dsa_to_port(&with.ds, 1), true, nullptr), 0);
}

TEST(DsaPortState, VlanConfigurationSkippedOnlyInANonFilteringBridge)
{
    sw_rig sw(&learning_ops);
    sw.up();
    dsa_port* dp = dsa_to_port(&sw.ds, 1);
    // Configuration is skipped only when three things hold together: the port is in a bridge, it
    // does not filter by VLAN, and the switch has configure_vlan_while_not_filtering off. The
    // steps below flip one of them at a time.
    EXPECT_FALSE(dsa_port_skip_vlan_configuration(dp));
    dsa_bridge br{};
    dp->bridge = &br;
    EXPECT_TRUE(sw.ds.configure_vlan_while_not_filtering);  // the core's default
    EXPECT_FALSE(dsa_port_skip_vlan_configuration(dp));
    sw.ds.configure_vlan_while_not_filtering = false;
    EXPECT_TRUE(dsa_port_skip_vlan_configuration(dp));
    dp->vlan_filtering = true;
    EXPECT_FALSE(dsa_port_skip_vlan_configuration(dp));
    // Back to the standalone state. br is declared after sw and is destroyed first, so a pointer
    // left in the port would dangle while the rig is taken down.
    dp->vlan_filtering = false;
    dp->bridge = nullptr;
}

TEST(DsaSlave, NetpollSendsThroughTheTagAndTheConduit)
{
    sw_rig sw;
    sw.up();
    net_device* lan1 = sw.lan(1);
    netpoll np{};
    np.name = "dsatest";
    // A writable array and not a literal, because the parser cuts the string apart in place. The
    // device name is left out here and filled in afterwards.
    char opts[] = "6665@10.0.0.1/,9999@10.0.0.2/02:aa:bb:cc:dd:ee";
    ASSERT_EQ(netpoll_parse_options(&np, opts), 0);
    std::strcpy(np.dev_name, lan1->name);
    ASSERT_EQ(netpoll_setup(&np), 0);
    ASSERT_NE(dsa_slave_priv_of(lan1)->netpoll, nullptr);
    // The user device gets a netpoll instance of its own that is bound to the conduit, since that
    // is where the tagged frame is sent.
    EXPECT_EQ(dsa_slave_priv_of(lan1)->netpoll->dev, sw.conduit);
    auto& wire = test_nic::data(sw.conduit).wire;
    size_t before = wire.size();
    {
        // netpoll_send_udp() expects to be called with interrupts disabled.
        irq_save_guard irqs;
        netpoll_send_udp(&np, "hello", 5);
    }
    test_nic::complete_tx(sw.conduit, 0);
    ASSERT_EQ(wire.size(), before + 1);
    // The QCA header for port 1 sits after the two addresses, the IPv4
    // EtherType after it.
    const auto& f = wire.back();
    // Two addresses of 6 bytes, 2 bytes of tag and 2 of EtherType make 16, the least that the
    // checks below read.
    ASSERT_GE(f.size(), 16u);
    EXPECT_EQ(f[12] & 0xc0, 0x80);  // version 2
    EXPECT_EQ(f[13] & 0x7f, 0x02);  // port mask: port 1
    EXPECT_EQ(f[14], 0x08);
    EXPECT_EQ(f[15], 0x00);
    netpoll_cleanup(&np);
    EXPECT_EQ(dsa_slave_priv_of(lan1)->netpoll, nullptr);
}

// ---- Bridge membership ------------------------------------------------------------------------

namespace {

// Without flags both hooks go, the check as well as the change. Joins and leaves are written to
// the same log as the flag changes, so tests can see which came first.
dsa_switch_ops bridge_ops(bool with_flags)
{
    dsa_switch_ops o = state_ops(true);
    if (!with_flags) {
        o.port_bridge_flags = nullptr;
        o.port_pre_bridge_flags = nullptr;
    }
    o.port_bridge_join = [](dsa_switch*, int port, dsa_bridge bridge, bool*, netlink_ext_ack*) {
        st.flags.push_back("join " + std::to_string(port) + " " + std::to_string(bridge.num));
        return 0;
    };
    o.port_bridge_leave = [](dsa_switch*, int port, dsa_bridge) {
        st.flags.push_back("leave " + std::to_string(port));
    };
    return o;
}

const dsa_switch_ops bridging_ops = bridge_ops(true);
const dsa_switch_ops flagless_ops = bridge_ops(false);

// A software bridge with user devices as its ports.
struct sw_bridge {
    net_device* dev = nullptr;
    std::string name;
    // add() and del() take the RTNL on their own, so tests create the bridge and add its ports
    // before they take the lock themselves. Being declared ahead of the guard, the bridge is also
    // deleted after the lock has been released.
    explicit sw_bridge(const char* n) : name(n)
    {
        EXPECT_EQ(br_add_bridge(&init_net, n), 0);
        dev = __dev_get_by_name(&init_net, n);
        EXPECT_NE(dev, nullptr);
    }
    void add(net_device* port)
    {
        rtnl_held r;
        EXPECT_EQ(br_add_if(static_cast<net_bridge*>(netdev_priv(dev)), port, nullptr), 0);
    }
    void del(net_device* port)
    {
        rtnl_held r;
        br_del_if(static_cast<net_bridge*>(netdev_priv(dev)), port);
    }
    ~sw_bridge() { br_del_bridge(&init_net, name.c_str()); }
};

// Enslaving a user device offloads the bridge at once; the tests that
// drive the join themselves withdraw that first (RTNL held), leaving the
// port in the software bridge.
void unoffload(dsa_port* dp)
{
    if (!dp->bridge)
        return;
    // Read before the leave, which sets dp->bridge to null. A port that is not offloaded returned
    // above, so the function can be called on a port in either state.
    net_device* br = dp->bridge->dev;
    dsa_port_pre_bridge_leave(dp, br);
    dsa_port_bridge_leave(dp, br);
}

}  // namespace

TEST(DsaBridge, JoinTakesTheBridgesSettings)
{
    sw_rig sw(&bridging_ops);
    sw.up();
    sw_bridge br("dsabr0");
    net_device* lan1 = sw.lan(1);
    br.add(lan1);
    br.add(sw.lan(2));
    dsa_port* dp = dsa_to_port(&sw.ds, 1);
    rtnl_held r;
    // Adding the ports has already joined them once. Withdrawing that makes the join below start
    // from an empty record, with a log that holds nothing else.
    unoffload(dp);
    unoffload(dsa_to_port(&sw.ds, 2));
    // Learning off, the three kinds of flooding on.
    br_port_get_rtnl(lan1)->flags &= ~BR_LEARNING;
    st = {};
    ASSERT_EQ(dsa_port_bridge_join(dp, br.dev, nullptr), 0);
    ASSERT_NE(dp->bridge, nullptr);
    EXPECT_EQ(dp->bridge->dev, br.dev);
    // The join comes first, then one call for each flag instead of a single combined mask:
    // learning off, three flags on, and a last one off. The bridge number is 0 because this rig
    // sets no max_num_bridges.
    EXPECT_EQ(st.flags, (std::vector<std::string>{"join 1 0", "0/32", "64/64", "2048/2048", "16384/16384",
                                                   "0/2097152"}));
    EXPECT_EQ(dp->stp_state, u8(br_port_get_stp_state(lan1)));
    ASSERT_EQ(st.ageing.size(), 1u);
    EXPECT_EQ(st.ageing[0], 300000u);
    // A second port shares the record.
    dsa_port* dp2 = dsa_to_port(&sw.ds, 2);
    ASSERT_EQ(dsa_port_bridge_join(dp2, br.dev, nullptr), 0);
    EXPECT_EQ(dp2->bridge, dp->bridge);
    // One record per bridge, counted once for each member port, so both ports have to leave before
    // it can go.
    EXPECT_EQ(refcount_read(&dp->bridge->refcount), 2u);
    dsa_port_pre_bridge_leave(dp2, br.dev);
    dsa_port_bridge_leave(dp2, br.dev);
    dsa_port_pre_bridge_leave(dp, br.dev);
    dsa_port_bridge_leave(dp, br.dev);
    EXPECT_EQ(dp->bridge, nullptr);
    EXPECT_EQ(dp2->bridge, nullptr);
}

TEST(DsaBridge, ADriverWithoutFlagHooksStillJoins)
{
    sw_rig sw(&flagless_ops);
    sw.up();
    sw_bridge br("dsabr0");
    br.add(sw.lan(1));
    dsa_port* dp = dsa_to_port(&sw.ds, 1);
    rtnl_held r;
    unoffload(dp);
    // The -EOPNOTSUPP that missing flag hooks give is not taken as a failure of the join.
    EXPECT_EQ(dsa_port_bridge_join(dp, br.dev, nullptr), 0);
    EXPECT_NE(dp->bridge, nullptr);
    dsa_port_bridge_leave(dp, br.dev);
}

TEST(DsaBridge, BridgeNumbersRunOut)
{
    sw_rig sw(&bridging_ops);
    // A single number for the whole tree. It is set before a bridge gets a port, because enslaving
    // already takes numbers. Numbers start at 1, as the joins below show.
    sw.ds.max_num_bridges = 1;
    sw.up();
    sw_bridge br0("dsabr0"), br1("dsabr1");
    br0.add(sw.lan(1));
    br1.add(sw.lan(2));
    dsa_port* dp1 = dsa_to_port(&sw.ds, 1);
    dsa_port* dp2 = dsa_to_port(&sw.ds, 2);
    rtnl_held r;
    // Enslaving took the only number for br0; br1 stayed in software.
    EXPECT_EQ(dp2->bridge, nullptr);
    unoffload(dp1);
    st = {};
    ASSERT_EQ(dsa_port_bridge_join(dp1, br0.dev, nullptr), 0);
    EXPECT_EQ(dp1->bridge->num, 1u);
    netlink_ext_ack extack{};
    // br1 is a different bridge, so dp2 cannot share dp1's record and would need a second number.
    // The refusal leaves the port without a record.
    EXPECT_EQ(dsa_port_bridge_join(dp2, br1.dev, &extack), -EOPNOTSUPP);
    EXPECT_STREQ(extack._msg, "dsa_core: Range of offloadable bridges exceeded");
    EXPECT_EQ(dp2->bridge, nullptr);
    EXPECT_EQ(st.flags.front(), "join 1 1");
    // The number is free again once its bridge is gone.
    dsa_port_bridge_leave(dp1, br0.dev);
    EXPECT_EQ(dsa_port_bridge_join(dp2, br1.dev, nullptr), 0);
    EXPECT_EQ(dp2->bridge->num, 1u);
    dsa_port_bridge_leave(dp2, br1.dev);
}

TEST(DsaBridge, LeavingFastAgesOnceAndFloodsEverything)
{
    sw_rig sw(&bridging_ops);
    sw.up();
    sw_bridge br("dsabr0");
    br.add(sw.lan(1));
    dsa_port* dp = dsa_to_port(&sw.ds, 1);
    rtnl_held r;
    ASSERT_NE(dp->bridge, nullptr);
    // Learning (the bridge's default) while forwarding.
    dp->stp_state = FORWARDING;
    EXPECT_TRUE(dp->learning);
    st = {};
    dsa_port_pre_bridge_leave(dp, br.dev);
    dsa_port_bridge_leave(dp, br.dev);
    // Turning learning off flushes what was learned while forwarding. The port then stays in the
    // forwarding state, so no second flush follows from a state change.
    EXPECT_EQ(st.fast_ages, 1);
    // The driver is told of the leave before the flags are reset. The values are those of a
    // standalone port: no learning, and the three flags that were on for the bridge remain on.
    EXPECT_EQ(st.flags, (std::vector<std::string>{"leave 1", "0/32", "64/64", "2048/2048", "16384/16384",
                                                   "0/2097152"}));
    EXPECT_EQ(dp->stp_state, FORWARDING);
    EXPECT_FALSE(dp->learning);
    EXPECT_EQ(dp->bridge, nullptr);
}

// ---- LAG membership ---------------------------------------------------------------------------------

namespace {

const dsa_switch_ops lag_ops = [] {
    dsa_switch_ops o = bridge_ops(true);
    o.port_lag_join = [](dsa_switch*, int port, dsa_lag lag, netdev_lag_upper_info*, netlink_ext_ack*) {
        st.flags.push_back("lag_join " + std::to_string(port) + " " + std::to_string(lag.id));
        return 0;
    };
    o.port_lag_leave = [](dsa_switch*, int port, dsa_lag lag) {
        st.flags.push_back("lag_leave " + std::to_string(port) + " " + std::to_string(lag.id));
        return 0;
    };
    return o;
}();

// A LAG upper as a bonding master looks: its flags, no driver behind.
struct test_lag {
    net_device* dev;
    // The flags are what makes the device pass for a bonding master. The operations table is
    // static because it has to outlive each device that points to it. Registration needs the RTNL
    // free, so the object is created before a test takes the lock.
    explicit test_lag(const char* name)
    {
        static const net_device_ops no_ops{};
        dev = alloc_netdev(0, name, NET_NAME_ENUM, ether_setup);
        dev->netdev_ops = &no_ops;
        dev->flags |= IFF_MASTER;
        dev->priv_flags |= IFF_BONDING;
        EXPECT_EQ(register_netdev(dev), 0);
    }
    ~test_lag()
    {
        unregister_netdev(dev);
        free_netdev(dev);
    }
};

}  // namespace

TEST(DsaLag, MembersShareOneRecordAndTheLastFreesIt)
{
    sw_rig sw(&lag_ops);
    // Set before up(): the tree sizes its array of LAGs at registration, which the check of
    // lags_len confirms.
    sw.ds.num_lag_ids = 2;
    sw.up();
    test_lag bond("dsabond0");
    dsa_port* dp1 = dsa_to_port(&sw.ds, 1);
    dsa_port* dp2 = dsa_to_port(&sw.ds, 2);
    dsa_switch_tree* dst = sw.ds.dst;
    ASSERT_EQ(dst->lags_len, 2u);
    rtnl_held r;
    st = {};
    ASSERT_EQ(dsa_port_lag_join(dp1, bond.dev, nullptr, nullptr), 0);
    ASSERT_EQ(dsa_port_lag_join(dp2, bond.dev, nullptr, nullptr), 0);
    ASSERT_NE(dp1->lag, nullptr);
    EXPECT_EQ(dp1->lag, dp2->lag);
    // LAG ids start at 1 while the array starts at 0, so the record with id 1 sits in lags[0].
    EXPECT_EQ(dp1->lag->id, 1u);
    EXPECT_EQ(dst->lags[0], dp1->lag);
    EXPECT_EQ(refcount_read(&dp1->lag->refcount), 2u);
    EXPECT_EQ(st.flags, (std::vector<std::string>{"lag_join 1 1", "lag_join 2 1"}));
    // Set by hand to show that leaving the LAG clears it.
    dp1->lag_tx_enabled = true;
    dsa_port_pre_lag_leave(dp1, bond.dev);
    dsa_port_lag_leave(dp1, bond.dev);
    EXPECT_EQ(dp1->lag, nullptr);
    EXPECT_FALSE(dp1->lag_tx_enabled);
    EXPECT_EQ(dst->lags[0], dp2->lag);
    // The last member: a LAG that still holds addresses is named.
    list_head leftover;
    list_add_tail(&leftover, &dp2->lag->fdbs);
    // Capturing starts only here, so a warning found afterwards belongs to the last member's leave
    // and its non-empty address list.
    test_support::console_capture con;
    dsa_port_lag_leave(dp2, bond.dev);
    EXPECT_TRUE(con.has("WARNING"));
    EXPECT_EQ(dst->lags[0], nullptr);
    EXPECT_EQ(dp2->lag, nullptr);
    EXPECT_EQ(st.flags.back(), "lag_leave 2 1");
}

TEST(DsaLag, AJoinTheSwitchRefusesLeavesNothing)
{
    sw_rig sw(&bridging_ops);  // no port_lag_join
    sw.ds.num_lag_ids = 1;
    sw.up();
    test_lag bond("dsabond0");
    dsa_port* dp = dsa_to_port(&sw.ds, 1);
    rtnl_held r;
    EXPECT_EQ(dsa_port_lag_join(dp, bond.dev, nullptr, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(dp->lag, nullptr);
    // The record exists while the driver is being asked; after the refusal the slot is empty again
    // and the id can be used anew.
    EXPECT_EQ(sw.ds.dst->lags[0], nullptr);
}

// ---- Changing the conduit ---------------------------------------------------------------------------

namespace {

struct change_driver {
    int assign_err = 0;  // moving to the second conduit
    int rejoin_err = 0;  // joining a bridge while on the second conduit
} chg;

const dsa_switch_ops change_ops = [] {
    dsa_switch_ops o = bridge_ops(true);
    o.port_change_master = [](dsa_switch* ds, int port, net_device* master, netlink_ext_ack*) {
        // The conduit leads back to its CPU port through dsa_ptr; index 4 is the port that
        // second_cpu() sets up.
        bool to_second = static_cast<dsa_port*>(master->dsa_ptr)->index == 4;
        st.flags.push_back("change_master " + std::to_string(port) + (to_second ? " second" : " first"));
        (void)ds;
        return to_second ? chg.assign_err : 0;
    };
    o.port_bridge_join = [](dsa_switch* ds, int port, dsa_bridge bridge, bool*, netlink_ext_ack*) {
        // The answer depends on the CPU port assigned at that moment, so a join fails only while
        // the port is on the second conduit. After a rewind to the first one the same hook accepts
        // again, which the rewind cases need.
        bool on_second = dsa_to_port(ds, unsigned(port))->cpu_dp->index == 4;
        st.flags.push_back("join " + std::to_string(port) + " " + std::to_string(bridge.num));
        return on_second ? chg.rejoin_err : 0;
    };
    return o;
}();

}  // namespace

TEST(DsaConduitChange, Refusals)
{
    sw_rig sw(&bare_ops);
    sw.second_cpu();
    sw.up();
    net_device* lan1 = sw.lan(1);
    netlink_ext_ack extack{};
    rtnl_held r;
    // Asking for the conduit already in use succeeds before the missing hook is noticed; only a
    // real change is refused.
    EXPECT_EQ(dsa_slave_change_master(lan1, sw.conduit, &extack), 0);
    EXPECT_EQ(dsa_slave_change_master(lan1, sw.conduit2, &extack), -EOPNOTSUPP);
    EXPECT_STREQ(extack._msg, "dsa_core: Driver does not support changing DSA master");
    EXPECT_EQ(dsa_to_port(&sw.ds, 1)->cpu_dp->index, 0u);
}

TEST(DsaConduitChange, EligibleConduitsOnly)
{
    sw_rig sw(&change_ops);
    sw.second_cpu();
    sw.up();
    net_device* lan1 = sw.lan(1);
    net_device* plain = test_nic::alloc(test_nic::options{.name = "eth%d"});
    ASSERT_EQ(register_netdev(plain), 0);
    netlink_ext_ack extack{};
    {
        rtnl_held r;
        EXPECT_EQ(dsa_slave_change_master(lan1, plain, &extack), -EOPNOTSUPP);
        EXPECT_STREQ(extack._msg, "dsa_core: Interface not eligible as DSA master");
        // An upper that is neither a user device nor a bridge: refused
        // while the conduit carries DSA, so it is linked while it does not.
        EXPECT_EQ(netdev_upper_dev_link(sw.conduit2, plain, &extack), -EBUSY);
        EXPECT_STREQ(extack._msg, "dsa_core: DSA master cannot join unknown upper interfaces");
        dsa_port* cpu2 = dsa_to_port(&sw.ds, 4);
        auto rcv = cpu2->rcv;
        // A conduit whose CPU port has no receive handler passes the upper-device check as an
        // ordinary device, which lets the link be made. The handler goes back at once, so the
        // change request meets a working conduit that has an unknown upper.
        cpu2->rcv = nullptr;
        ASSERT_EQ(netdev_upper_dev_link(sw.conduit2, plain, nullptr), 0);
        cpu2->rcv = rcv;
        EXPECT_EQ(dsa_slave_change_master(lan1, sw.conduit2, &extack), -EOPNOTSUPP);
        EXPECT_STREQ(extack._msg, "dsa_core: Cannot join master with unknown uppers");
        netdev_upper_dev_unlink(sw.conduit2, plain);
        EXPECT_EQ(dsa_to_port(&sw.ds, 1)->cpu_dp->index, 0u);
    }
    // Outside the block above, because unregister_netdev() takes the RTNL itself.
    unregister_netdev(plain);
    free_netdev(plain);
}

TEST(DsaConduitChange, APortMovesWithItsLinkAddressAndMtu)
{
    sw_rig sw(&change_ops);
    sw.second_cpu();
    sw.up();
    // sw_rig resets drv but not chg, so refusals left by another test have to be cleared here.
    chg = {};
    net_device* lan1 = sw.lan(1);
    dsa_port* dp = dsa_to_port(&sw.ds, 1);
    rtnl_held r;
    ASSERT_EQ(dev_open(lan1, nullptr), 0);
    // Closed, so that its running state afterwards can only come from the change.
    dev_close(sw.conduit2);
    st = {};
    ASSERT_EQ(dsa_slave_change_master(lan1, sw.conduit2, nullptr), 0);
    EXPECT_EQ(dp->cpu_dp->index, 4u);
    EXPECT_EQ(dsa_port_to_master(dp), sw.conduit2);
    EXPECT_TRUE(sw.conduit2->flags & IFF_UP);  // opened for the running device
    EXPECT_TRUE(netdev_has_upper_dev(sw.conduit2, lan1));
    EXPECT_FALSE(netdev_has_upper_dev(sw.conduit, lan1));
    // lan1 had inherited the first conduit's address, so on moving it takes that of the second.
    EXPECT_EQ(std::memcmp(lan1->dev_addr, sw.conduit2->dev_addr, 6), 0);
    EXPECT_EQ(sw.conduit2->mtu, 1502u);
    EXPECT_EQ(st.flags, std::vector<std::string>{"change_master 1 second"});
    dev_close(lan1);
}

TEST(DsaConduitChange, ABridgedPortRejoinsOrRewinds)
{
    // cpu is the CPU port where the port ends: 4 when the move succeeds and 0 after a rewind. A
    // refused assignment leaves no message, while a failed rejoin does, whether the driver
    // answered -EOPNOTSUPP or another error.
    struct {
        const char* name;
        int assign_err, rejoin_err;
        int result;
        unsigned cpu;  // where the port ends
        const char* message;
    } const cases[] = {
        {"success", 0, 0, 0, 4, nullptr},
        {"assignment refused", -EIO, 0, -EIO, 0, nullptr},
        {"bridge left to software", 0, -EOPNOTSUPP, -EOPNOTSUPP, 0, "dsa_core: Failed to reoffload bridge"},
        {"bridge rejoin fails", 0, -EIO, -EIO, 0, "dsa_core: Failed to reoffload bridge"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sw_rig sw(&change_ops);
        sw.second_cpu();
        sw.up();
        sw_bridge br("dsabr0");
        net_device* lan1 = sw.lan(1);
        br.add(lan1);
        dsa_port* dp = dsa_to_port(&sw.ds, 1);
        net_device* old_master = sw.conduit;
        u8 old_mac[6];
        std::memcpy(old_mac, lan1->dev_addr, 6);
        rtnl_held r;
        ASSERT_NE(dp->bridge, nullptr);
        // Set after the bridge has been built, so the errors concern the move alone. The MAC
        // address was saved before as well, to be compared after a rewind.
        chg = {.assign_err = c.assign_err, .rejoin_err = c.rejoin_err};
        netlink_ext_ack extack{};
        EXPECT_EQ(dsa_slave_change_master(lan1, sw.conduit2, &extack), c.result);
        EXPECT_EQ(dp->cpu_dp->index, c.cpu);
        // In the bridge offload again wherever the port ended.
        ASSERT_NE(dp->bridge, nullptr);
        EXPECT_EQ(dp->bridge->dev, br.dev);
        if (c.message) {
            EXPECT_STREQ(extack._msg, c.message);
        }
        net_device* master = c.cpu == 4 ? sw.conduit2 : old_master;
        EXPECT_TRUE(netdev_has_upper_dev(master, lan1));
        EXPECT_FALSE(netdev_has_upper_dev(master == old_master ? sw.conduit2 : old_master, lan1));
        if (c.result) {
            EXPECT_EQ(std::memcmp(lan1->dev_addr, old_mac, 6), 0);
        }
        dsa_port_pre_bridge_leave(dp, br.dev);
        dsa_port_bridge_leave(dp, br.dev);
    }
}

TEST(DsaLag, LowerStateChangesReachTheSwitchOnlyWhenTheyMatter)
{
    static int changes;
    static dsa_switch_ops ops = lag_ops;
    ops.port_lag_change = [](dsa_switch*, int) {
        changes++;
        return 0;
    };
    sw_rig sw(&ops);
    sw.ds.num_lag_ids = 1;
    sw.up();
    test_lag bond("dsabond0");
    dsa_port* dp = dsa_to_port(&sw.ds, 1);
    rtnl_held r;
    netdev_lag_lower_state_info up_tx{.link_up = 1, .tx_enabled = 1}, up_only{.link_up = 1, .tx_enabled = 0},
        tx_only{.link_up = 0, .tx_enabled = 1};
    changes = 0;
    EXPECT_EQ(dsa_port_lag_change(dp, &up_tx), 0);  // not in a LAG
    EXPECT_EQ(changes, 0);
    ASSERT_EQ(dsa_port_lag_join(dp, bond.dev, nullptr, nullptr), 0);
    // changes is a running total. Transmission counts as enabled only when the link is up and
    // tx_enabled is set, and the switch is called when that result differs from the stored one:
    // the five steps give off, off, on, on, off and totals of 0, 0, 1, 1, 2.
    struct {
        const netdev_lag_lower_state_info* state;
        bool tx_enabled;
        int changes;
    } const steps[] = {
        {&up_only, false, 0},  // already off: nothing sent
        {&tx_only, false, 0},  // a static LAG's member without link
        {&up_tx, true, 1},
        {&up_tx, true, 1},
        {&tx_only, false, 2},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(dsa_port_lag_change(dp, s.state), 0);
        EXPECT_EQ(bool(dp->lag_tx_enabled), s.tx_enabled);
        EXPECT_EQ(changes, s.changes);
    }
    dsa_port_lag_leave(dp, bond.dev);
}

TEST(DsaSlave, BridgedPortsOfIngressEnforcingSwitchesShareOneMtu)
{
    sw_rig sw;
    drv.max_mtu = 2000;
    // With this set, a change on one bridged port is carried over to the others: after lan1 goes
    // to 1600, lan2 and lan3 have 1600 too.
    sw.ds.mtu_enforcement_ingress = true;
    sw.up();
    // lan1-lan3 in one offloaded bridge (the record alone: the
    // normalisation only compares bridge devices).
    dsa_bridge br{};
    br.dev = sw.conduit;  // any device stands for the bridge
    for (unsigned i = 1; i <= 3; i++)
        dsa_to_port(&sw.ds, i)->bridge = &br;
    EXPECT_EQ(set_mtu(sw.lan(1), 1600), 0);
    for (unsigned i = 1; i <= 3; i++)
        EXPECT_EQ(sw.lan(i)->mtu, 1600u) << i;
    // lan3 cannot take 1800: every port goes back, then all take the
    // smallest MTU among them.
    sw.lan(3)->max_mtu = 1700;
    // The request returns success although lan1 does not get 1800. lan3's limit of 1700 stops the
    // common value, and all three ports end at the 1600 they had before.
    EXPECT_EQ(set_mtu(sw.lan(1), 1800), 0);
    for (unsigned i = 1; i <= 3; i++)
        EXPECT_EQ(sw.lan(i)->mtu, 1600u) << i;
    // The record is a local, so the ports are detached from it before the switch is unregistered.
    for (unsigned i = 1; i <= 3; i++)
        dsa_to_port(&sw.ds, i)->bridge = nullptr;
}

// ---- Standalone address filtering and VLAN uppers ----

namespace {

// Answers of the filtering driver: VIDs whose port VLAN add fails, and
// whether host FDB adds fail.
struct filter_state {
    std::vector<u16> vlan_fail;
    int fdb_err = 0;
} fdrv;

// A driver with FDB, MDB, VLAN and host-flood hooks.
const dsa_switch_ops filter_ops = [] {
    // Starts from a copy of full_ops, which is initialised first because it is defined earlier in
    // this same source file; moving this table above it would copy zeros. The fdb_add slot is
    // replaced so that it can fail, while fdb_del stays as it was.
    dsa_switch_ops o = full_ops;
    o.port_fdb_add = [](dsa_switch*, int port, const unsigned char* addr, u16 vid, dsa_db db) {
        drv.calls.push_back("fdb_add " + std::to_string(port) + " " + fmt_mac(addr) + " " + std::to_string(vid) +
                            " " + fmt_db(db));
        return fdrv.fdb_err;
    };
    o.port_mdb_add = [](dsa_switch*, int port, const switchdev_obj_port_mdb* mdb, dsa_db db) {
        drv.calls.push_back("mdb_add " + std::to_string(port) + " " + fmt_mac(mdb->addr) + " " +
                            std::to_string(mdb->vid) + " " + fmt_db(db));
        return 0;
    };
    o.port_mdb_del = [](dsa_switch*, int port, const switchdev_obj_port_mdb* mdb, dsa_db db) {
        drv.calls.push_back("mdb_del " + std::to_string(port) + " " + fmt_mac(mdb->addr) + " " +
                            std::to_string(mdb->vid) + " " + fmt_db(db));
        return 0;
    };
    o.port_vlan_add = [](dsa_switch*, int port, const switchdev_obj_port_vlan* vlan, netlink_ext_ack* extack) {
        drv.calls.push_back("vlan_add " + std::to_string(port) + " " + std::to_string(vlan->vid));
        // The call is logged before the VID is checked, so a refused add still has a vlan_add
        // line. The check does not look at the port, so a VID in the list would fail on the CPU
        // port as well.
        for (u16 v : fdrv.vlan_fail)
            if (v == vlan->vid) {
                nl_set_err_msg(extack, "no room");
                return -ENOSPC;
            }
        return 0;
    };
    o.port_vlan_del = [](dsa_switch*, int port, const switchdev_obj_port_vlan* vlan) {
        drv.calls.push_back("vlan_del " + std::to_string(port) + " " + std::to_string(vlan->vid));
        return 0;
    };
    o.port_set_host_flood = [](dsa_switch*, int port, bool uc, bool mc) {
        drv.calls.push_back("host_flood " + std::to_string(port) + " " + std::to_string(uc) + std::to_string(mc));
    };
    return o;
}();

// The calls that begin with a prefix, in order.
std::vector<std::string> calls_of(const std::string& prefix)
{
    std::vector<std::string> out;
    // rfind() with position 0 can match only at the start, which makes it a prefix test.
    for (const auto& c : drv.calls)
        if (c.rfind(prefix, 0) == 0)
            out.push_back(c);
    return out;
}

// The calls that name one of the addresses, in order (a user device that
// is up has multicast addresses of its own).
std::vector<std::string> calls_with(std::initializer_list<const u8*> addrs)
{
    std::vector<std::string> out;
    // Lines starting with vlan_ are kept as well, though they name no address, so that their order
    // relative to the address calls can be checked. The break keeps a line from being taken twice
    // when there are several addresses.
    for (const auto& c : drv.calls)
        for (const u8* a : addrs)
            if (c.find(fmt_mac(a)) != std::string::npos || c.rfind("vlan_", 0) == 0) {
                out.push_back(c);
                break;
            }
    return out;
}

struct filter_rig : sw_rig {
    // Opens lan1, because addresses are passed down to the conduit and the switch only while the
    // device runs. The calls made until then are dropped. The lock taken here ends with the
    // constructor, so add_vid() and kill_vid() can take it again.
    explicit filter_rig(bool isolation = true, const dsa_switch_ops* ops = &filter_ops) : sw_rig(ops, 9000, isolation)
    {
        fdrv = {};
        up();
        rtnl_held r;
        EXPECT_EQ(dev_open(lan(1), nullptr), 0);
        drv.calls.clear();
    }
    // Calls the device operation directly and not through vlan_vid_add(), so the VLAN layer keeps
    // no record of the VID. It must not be called with the RTNL held.
    int add_vid(u16 vid)
    {
        rtnl_held r;
        return dsa_slave_vlan_rx_add_vid(lan(1), cpu_to_be16(ETH_P_8021Q), vid);
    }
    int kill_vid(u16 vid)
    {
        rtnl_held r;
        return dsa_slave_vlan_rx_kill_vid(lan(1), cpu_to_be16(ETH_P_8021Q), vid);
    }
    // Address changes are finished from a workqueue. They have to be done before the base
    // destructor unregisters the switch they refer to.
    ~filter_rig() { dsa_flush_workqueue(); }
};

bool on_list(const netdev_hw_addr_list& l, const u8* a)
{
    for (auto& ha : list_entries<&netdev_hw_addr::list>(const_cast<list_head*>(&l.list)))
        if (!std::memcmp(ha.addr, a, 6))
            return true;
    return false;
}

}  // namespace

TEST(DsaStandalone, SecondaryUnicastAddressPerVlanUpper)
{
    const u8 a[6] = {0x02, 0x55, 0, 0, 0, 1};
    const std::string m = fmt_mac(a);
    for (bool isolation : {true, false}) {
        SCOPED_TRACE(isolation ? "filtering" : "no filtering");
        filter_rig sw(isolation);
        ASSERT_EQ(dsa_switch_supports_uc_filtering(&sw.ds), isolation);
        ASSERT_EQ(sw.add_vid(10), 0);
        ASSERT_EQ(sw.add_vid(20), 0);
        int uc = sw.conduit->uc_list.count;
        drv.calls.clear();
        ASSERT_EQ(dev_uc_add(sw.lan(1), a), 0);
        // The conduit's list and the driver calls are checked only after the queued work has run;
        // without the flush the log could still be incomplete.
        dsa_flush_workqueue();
        // The conduit gets the address with or without isolation. Only the switch's entries depend
        // on it: one for VID 0 and one for each recorded VID, three here, in the order in which
        // the VIDs were added.
        EXPECT_EQ(sw.conduit->uc_list.count, uc + 1);
        EXPECT_TRUE(on_list(sw.conduit->uc_list, a));
        if (isolation)
            EXPECT_EQ(calls_of("fdb_"),
                      (std::vector<std::string>{"fdb_add 0 " + m + " 0 db0", "fdb_add 0 " + m + " 10 db0",
                                                "fdb_add 0 " + m + " 20 db0"}));
        else
            EXPECT_TRUE(calls_of("fdb_").empty());

        // Deleting it follows the add, VID 0 first.
        drv.calls.clear();
        ASSERT_EQ(dev_uc_del(sw.lan(1), a), 0);
        dsa_flush_workqueue();
        EXPECT_EQ(sw.conduit->uc_list.count, uc);
        if (isolation)
            EXPECT_EQ(calls_of("fdb_"),
                      (std::vector<std::string>{"fdb_del 0 " + m + " 0 db0", "fdb_del 0 " + m + " 10 db0",
                                                "fdb_del 0 " + m + " 20 db0"}));
        else
            EXPECT_TRUE(calls_of("fdb_").empty());
        EXPECT_EQ(sw.kill_vid(10), 0);
        EXPECT_EQ(sw.kill_vid(20), 0);
    }
}

TEST(DsaStandalone, ANewVlanUpperTakesTheSynchronisedMulticastAddresses)
{
    filter_rig sw;
    const u8 g1[6] = {0x01, 0x00, 0x5e, 0, 0, 0x31}, g2[6] = {0x01, 0x00, 0x5e, 0, 0, 0x32};
    ASSERT_EQ(dev_mc_add(sw.lan(1), g1), 0);
    ASSERT_EQ(dev_mc_add(sw.lan(1), g2), 0);
    dsa_flush_workqueue();
    EXPECT_TRUE(on_list(sw.conduit->mc_list, g1));
    drv.calls.clear();
    // Both host entries are in the switch when the add returns.
    ASSERT_EQ(sw.add_vid(10), 0);
    // The VID is set on the user port first and then on the CPU port, and the group addresses
    // follow. Removal keeps the same order.
    EXPECT_EQ(calls_with({g1, g2}),
              (std::vector<std::string>{"vlan_add 1 10", "vlan_add 0 10", "mdb_add 0 " + fmt_mac(g1) + " 10 db0",
                                        "mdb_add 0 " + fmt_mac(g2) + " 10 db0"}));
    drv.calls.clear();
    ASSERT_EQ(sw.kill_vid(10), 0);
    EXPECT_EQ(calls_with({g1, g2}),
              (std::vector<std::string>{"vlan_del 1 10", "vlan_del 0 10", "mdb_del 0 " + fmt_mac(g1) + " 10 db0",
                                        "mdb_del 0 " + fmt_mac(g2) + " 10 db0"}));
    dev_mc_del(sw.lan(1), g1);
    dev_mc_del(sw.lan(1), g2);
}

TEST(DsaStandalone, RemovingAVidNeverListed)
{
    filter_rig sw(false);
    // Added while the switch does not filter: never listed, and removed
    // without a look at the list.
    ASSERT_EQ(sw.add_vid(31), 0);
    EXPECT_TRUE(list_empty(&dsa_to_port(&sw.ds, 1)->vlans));
    EXPECT_EQ(sw.kill_vid(31), 0);
    // The switch filters by the time the VID goes: it is not on the list.
    ASSERT_EQ(sw.add_vid(32), 0);
    sw.ds.fdb_isolation = true;
    ASSERT_TRUE(dsa_switch_supports_uc_filtering(&sw.ds));
    EXPECT_EQ(sw.kill_vid(32), -ENOENT);
    sw.ds.fdb_isolation = false;
}

TEST(DsaStandalone, RefusedVlanAddsAreReportedOnTheUserDevice)
{
    filter_rig sw;
    test_support::console_capture con;
    fdrv.vlan_fail = {40};
    EXPECT_EQ(sw.add_vid(40), -ENOSPC);
    EXPECT_TRUE(con.has("no room"));
    // VID 40 fails on the user port itself, so the driver's message appears without mention of the
    // CPU port, and the VID is not recorded.
    EXPECT_FALSE(con.has("CPU port"));
    EXPECT_TRUE(list_empty(&dsa_to_port(&sw.ds, 1)->vlans));
}

TEST(DsaStandalone, PromiscuityReachesTheConduitAndTheHostFlood)
{
    filter_rig sw;
    unsigned promisc = sw.conduit->promiscuity, allmulti = sw.conduit->allmulti;
    rtnl_held r;
    ASSERT_EQ(dev_set_promiscuity(sw.lan(1), 1), 0);
    EXPECT_EQ(sw.conduit->promiscuity, promisc + 1);
    // The two digits are unicast and multicast flooding. Promiscuity sets both, 11; all-multicast
    // alone gives 01.
    EXPECT_EQ(calls_of("host_flood"), std::vector<std::string>{"host_flood 1 11"});
    drv.calls.clear();
    ASSERT_EQ(dev_set_promiscuity(sw.lan(1), -1), 0);
    ASSERT_EQ(dev_set_allmulti(sw.lan(1), 1), 0);
    EXPECT_EQ(sw.conduit->promiscuity, promisc);
    EXPECT_EQ(sw.conduit->allmulti, allmulti + 1);
    EXPECT_EQ(calls_of("host_flood"), (std::vector<std::string>{"host_flood 1 00", "host_flood 1 01"}));
    ASSERT_EQ(dev_set_allmulti(sw.lan(1), -1), 0);
    EXPECT_EQ(sw.conduit->allmulti, allmulti);
}

TEST(DsaStandalone, VlanFilteringReplaysTheVlanUppersOrRemovesThemAll)
{
    filter_rig sw;
    net_device* lan1 = sw.lan(1);
    rtnl_held r;
    // Two VLAN uppers recorded while the device does not filter.
    ASSERT_FALSE(lan1->features & NETIF_F_HW_VLAN_CTAG_FILTER);
    // Without the filter feature the VLAN layer records the VID but does not call the device
    // operation, so the switch sees nothing yet.
    ASSERT_EQ(vlan_vid_add(lan1, cpu_to_be16(ETH_P_8021Q), 10), 0);
    ASSERT_EQ(vlan_vid_add(lan1, cpu_to_be16(ETH_P_8021Q), 20), 0);
    EXPECT_TRUE(calls_of("vlan_").empty());

    EXPECT_EQ(dsa_slave_manage_vlan_filtering(lan1, true), 0);
    EXPECT_TRUE(lan1->features & NETIF_F_HW_VLAN_CTAG_FILTER);
    std::vector<std::string> adds = calls_of("vlan_add 1");
    // Sorted, so the test does not depend on the order in which the recorded VIDs are replayed.
    std::sort(adds.begin(), adds.end());
    EXPECT_EQ(adds, (std::vector<std::string>{"vlan_add 1 10", "vlan_add 1 20"}));
    drv.calls.clear();
    EXPECT_EQ(dsa_slave_manage_vlan_filtering(lan1, false), 0);
    EXPECT_FALSE(lan1->features & NETIF_F_HW_VLAN_CTAG_FILTER);
    EXPECT_EQ(calls_of("vlan_del 1").size(), 2u);
    EXPECT_TRUE(list_empty(&dsa_to_port(&sw.ds, 1)->vlans));

    // One VID refused: every VID is removed again and the feature stays off.
    for (u16 refused : {u16(10), u16(20)}) {
        SCOPED_TRACE(refused);
        // Trying each of the two VIDs covers a failure at the first step of the replay and one at
        // the second, whichever order it uses.
        fdrv.vlan_fail = {refused};
        drv.calls.clear();
        EXPECT_EQ(dsa_slave_manage_vlan_filtering(lan1, true), -ENOSPC);
        EXPECT_FALSE(lan1->features & NETIF_F_HW_VLAN_CTAG_FILTER);
        EXPECT_TRUE(list_empty(&dsa_to_port(&sw.ds, 1)->vlans));
        // What went in came out.
        EXPECT_EQ(calls_of("vlan_del 0").size(), calls_of("vlan_add 0").size());
    }
    fdrv.vlan_fail = {};
    vlan_vid_del(lan1, cpu_to_be16(ETH_P_8021Q), 10);
    vlan_vid_del(lan1, cpu_to_be16(ETH_P_8021Q), 20);
}

TEST(DsaStandalone, AddressesWithdrawnAndReannounced)
{
    filter_rig sw;
    const u8 a[6] = {0x02, 0x55, 0, 0, 0, 7}, g[6] = {0x01, 0x00, 0x5e, 0, 0, 7};
    ASSERT_EQ(dev_uc_add(sw.lan(1), a), 0);
    ASSERT_EQ(dev_mc_add(sw.lan(1), g), 0);
    dsa_flush_workqueue();
    drv.calls.clear();
    rtnl_held r;
    // No flush follows this call or dsa_slave_sync_ha(), so both must have finished the driver's
    // part when they return. Withdrawing handles unicast before multicast, and announcing again
    // does multicast first. lan1 keeps its own lists meanwhile, which is what the addresses are
    // restored from.
    dsa_slave_unsync_ha(sw.lan(1));
    EXPECT_FALSE(on_list(sw.conduit->uc_list, a));
    EXPECT_FALSE(on_list(sw.conduit->mc_list, g));
    EXPECT_EQ(calls_with({a, g}),
              (std::vector<std::string>{"fdb_del 0 " + fmt_mac(a) + " 0 db0", "mdb_del 0 " + fmt_mac(g) + " 0 db0"}));
    drv.calls.clear();
    dsa_slave_sync_ha(sw.lan(1));
    EXPECT_TRUE(on_list(sw.conduit->uc_list, a));
    EXPECT_TRUE(on_list(sw.conduit->mc_list, g));
    EXPECT_EQ(calls_with({a, g}),
              (std::vector<std::string>{"mdb_add 0 " + fmt_mac(g) + " 0 db0", "fdb_add 0 " + fmt_mac(a) + " 0 db0"}));
    dev_uc_del(sw.lan(1), a);
    dev_mc_del(sw.lan(1), g);
}

TEST(DsaStandalone, AFailedDeferredChangeIsLogged)
{
    filter_rig sw;
    test_support::console_capture con;
    const u8 a[6] = {0x02, 0x55, 0, 0, 0, 9};
    fdrv.fdb_err = -EIO;
    // The result covers the device's list only. The switch is asked later, so its -EIO, the -5 in
    // the message, can reach no one but the log.
    ASSERT_EQ(dev_uc_add(sw.lan(1), a), 0);
    dsa_flush_workqueue();
    EXPECT_TRUE(con.has("port 1 failed to add 02:55:00:00:00:09 vid 0 to fdb: -5")) << test_support::console_text;
    // Accepting again before the address is removed, so later adds in this test's teardown do not
    // fail.
    fdrv.fdb_err = 0;
    dev_uc_del(sw.lan(1), a);
}

namespace {

// The host entries the switch holds: "fdb|mdb mac vid", kept by a driver
// that refuses a second add or a delete of what it does not hold.
std::set<std::string> host_db;
// Counted here and checked after each step, because the hooks may run from the workqueue and not
// in the test's own call.
int host_db_faults = 0;

void host_db_change(bool add, const char* kind, const unsigned char* addr, u16 vid)
{
    std::string key = std::string(kind) + " " + fmt_mac(addr) + " " + std::to_string(vid);
    // A second add makes insert() report false, and deleting an entry that is not held makes
    // erase() return 0; either counts as a fault.
    if (add ? !host_db.insert(key).second : host_db.erase(key) != 1)
        host_db_faults++;
}

const dsa_switch_ops model_ops = [] {
    dsa_switch_ops o = filter_ops;
    o.port_fdb_add = [](dsa_switch*, int port, const unsigned char* addr, u16 vid, dsa_db db) {
        // Host entries are those on the CPU port, 0, in a port's database; others are accepted but
        // not kept.
        if (port == 0 && db.type == DSA_DB_PORT)
            host_db_change(true, "fdb", addr, vid);
        return 0;
    };
    o.port_fdb_del = [](dsa_switch*, int port, const unsigned char* addr, u16 vid, dsa_db db) {
        if (port == 0 && db.type == DSA_DB_PORT)
            host_db_change(false, "fdb", addr, vid);
        return 0;
    };
    o.port_mdb_add = [](dsa_switch*, int port, const switchdev_obj_port_mdb* mdb, dsa_db db) {
        if (port == 0 && db.type == DSA_DB_PORT)
            host_db_change(true, "mdb", mdb->addr, mdb->vid);
        return 0;
    };
    o.port_mdb_del = [](dsa_switch*, int port, const switchdev_obj_port_mdb* mdb, dsa_db db) {
        if (port == 0 && db.type == DSA_DB_PORT)
            host_db_change(false, "mdb", mdb->addr, mdb->vid);
        return 0;
    };
    o.port_vlan_add = [](dsa_switch*, int, const switchdev_obj_port_vlan*, netlink_ext_ack*) { return 0; };
    o.port_vlan_del = [](dsa_switch*, int, const switchdev_obj_port_vlan*) { return 0; };
    return o;
}();

}  // namespace

// Random address-list, VLAN-upper and filtering changes on lan1: after each
// the switch holds exactly the host entries of the model (every address
// with VID 0, and with each VLAN upper's VID while the device filters).
TEST(DsaStandalone, RandomChangesKeepThePortDatabaseInStep)
{
    const u8 uc_pool[3][6] = {{0x02, 0x66, 0, 0, 0, 1}, {0x02, 0x66, 0, 0, 0, 2}, {0x02, 0x66, 0, 0, 0, 3}};
    const u8 mc_pool[3][6] = {{0x01, 0, 0x5e, 0, 0, 0x41}, {0x01, 0, 0x5e, 0, 0, 0x42}, {0x01, 0, 0x5e, 0, 0, 0x43}};
    const u16 vid_pool[3] = {10, 20, 30};
    const be16 q = cpu_to_be16(ETH_P_8021Q);
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        // Emptied before the rig is built, because opening lan1 already adds its own address and
        // groups, which become the baseline below.
        host_db.clear();
        host_db_faults = 0;
        filter_rig sw(true, &model_ops);
        net_device* lan1 = sw.lan(1);
        // What the device holds of its own (its MAC, its multicast
        // groups) stays as it is; the pool's entries come and go.
        dsa_flush_workqueue();
        const std::set<std::string> own = host_db;
        bool uc[3] = {}, mc[3] = {}, upper[3] = {};
        bool filtering = false;
        // A fixed seed gives the same sequence on each run, so the traced seed and the step in a
        // failure message are enough to repeat it.
        std::mt19937 rng(seed);
        for (int step = 0; step < 150; step++) {
            // Picks one of the three pool members; the next draw picks which kind of thing is
            // toggled. The bool arrays are the model and flip together with the device, so an
            // address is not added twice or removed while absent.
            unsigned i = rng() % 3;
            switch (rng() % 4) {
            case 0:
                uc[i] ? dev_uc_del(lan1, uc_pool[i]) : dev_uc_add(lan1, uc_pool[i]);
                uc[i] = !uc[i];
                break;
            case 1:
                mc[i] ? dev_mc_del(lan1, mc_pool[i]) : dev_mc_add(lan1, mc_pool[i]);
                mc[i] = !mc[i];
                break;
            case 2: {
                rtnl_held r;
                if (upper[i])
                    vlan_vid_del(lan1, q, vid_pool[i]);
                else
                    ASSERT_EQ(vlan_vid_add(lan1, q, vid_pool[i]), 0);
                upper[i] = !upper[i];
                break;
            }
            case 3: {
                rtnl_held r;
                ASSERT_EQ(dsa_slave_manage_vlan_filtering(lan1, !filtering), 0);
                filtering = !filtering;
                break;
            }
            }
            // The comparison is made between steps, so the work queued by this step has to be
            // finished first.
            dsa_flush_workqueue();
            // The expected set is rebuilt from the model in full instead of being adjusted. The
            // baseline was taken without VLAN uppers, so its entries end in VID 0; dropping that
            // one character and appending a VID gives the device's own groups in that VLAN.
            std::set<std::string> want = own;
            // The device's own multicast groups are on its list too (its
            // own MAC address is not: it has VID 0 only).
            for (const std::string& e : own)
                if (e.rfind("mdb ", 0) == 0)
                    for (unsigned v = 0; v < 3; v++)
                        if (filtering && upper[v])
                            want.insert(e.substr(0, e.size() - 1) + std::to_string(vid_pool[v]));
            for (unsigned a = 0; a < 3; a++)
                for (int v = -1; v < 3; v++) {
                    // v = -1 stands for VID 0, which is expected whatever the filtering. The other
                    // VIDs need filtering and an upper: with the first unicast address, the second
                    // upper (VID 20) and filtering on, entries for VIDs 0 and 20 are expected, and
                    // with filtering off only VID 0.
                    if (v >= 0 && !(filtering && upper[v]))
                        continue;
                    std::string vid = std::to_string(v < 0 ? 0 : vid_pool[v]);
                    if (uc[a])
                        want.insert("fdb " + fmt_mac(uc_pool[a]) + " " + vid);
                    if (mc[a])
                        want.insert("mdb " + fmt_mac(mc_pool[a]) + " " + vid);
                }
            ASSERT_EQ(host_db, want) << "step " << step;
            ASSERT_EQ(host_db_faults, 0) << "step " << step;
        }
        rtnl_held r;
        // The random walk may end in any state, so filtering, uppers and addresses are undone
        // according to the model before the rig goes.
        if (filtering) {
            ASSERT_EQ(dsa_slave_manage_vlan_filtering(lan1, false), 0);
        }
        for (unsigned i = 0; i < 3; i++) {
            if (upper[i])
                vlan_vid_del(lan1, q, vid_pool[i]);
            if (uc[i])
                dev_uc_del(lan1, uc_pool[i]);
            if (mc[i])
                dev_mc_del(lan1, mc_pool[i]);
        }
    }
}

// ---- The hardware FDB dump ----

namespace {

// Eight entries: entry i has address 02:77:00:00:00:i, VID 10 * i (the
// first none) and is static when i is even.
const dsa_switch_ops dump_ops = [] {
    dsa_switch_ops o = full_ops;
    o.port_fdb_dump = [](dsa_switch*, int, dsa_fdb_dump_cb_t cb, void* data) {
        for (unsigned i = 0; i < 8; i++) {
            const u8 a[6] = {0x02, 0x77, 0, 0, 0, u8(i)};
            // A non-zero result from the callback ends the walk and is returned; this is how a
            // full buffer stops the dump. Entry 3, for example, is 02:77:00:00:00:03 with VID 30
            // and not static.
            if (int err = cb(a, u16(10 * i), i % 2 == 0, data))
                return err;
        }
        return 0;
    };
    return o;
}();

struct dumped {
    u16 type, flags;
    u32 portid, seq;
    neigh_msghdr ndm;
    bytes lladdr;
    int vid;  // -1: no VLAN attribute
};

std::vector<dumped> parse_dump(sk_buff* skb)
{
    std::vector<dumped> out;
    for (unsigned off = 0; off + sizeof(nlmsghdr) <= skb->len;) {
        auto* nlh = reinterpret_cast<nlmsghdr*>(skb->data + off);
        // A length below the header size would stop the walk from advancing, and one beyond the
        // buffer would read past it. Either fails the test and ends the loop.
        if (nlh->nlmsg_len < sizeof(nlmsghdr) || off + nlh->nlmsg_len > skb->len) {
            ADD_FAILURE() << "a cut message at " << off;
            break;
        }
        // Messages start on aligned offsets, so the step is the rounded length and not nlmsg_len
        // itself.
        off += NLMSG_ALIGN(nlh->nlmsg_len);
        dumped d{nlh->nlmsg_type, nlh->nlmsg_flags, nlh->nlmsg_pid, nlh->nlmsg_seq, {}, {}, -1};
        std::memcpy(&d.ndm, nlmsg_data(nlh), sizeof(neigh_msghdr));
        const nlattr* a = nlmsg_attrdata(nlh, sizeof(neigh_msghdr));
        int len = nlmsg_attrlen(nlh, sizeof(neigh_msghdr));
        if (const nlattr* ll = nla_find(a, len, NDA_LLADDR))
            d.lladdr.assign(static_cast<const u8*>(nla_data(ll)), static_cast<const u8*>(nla_data(ll)) + nla_len(ll));
        if (const nlattr* v = nla_find(a, len, NDA_VLAN))
            d.vid = nla_get_u16(v);
        out.push_back(d);
    }
    return out;
}

}  // namespace

TEST(DsaSlave, FdbDumpResumesFromTheCallbacksPosition)
{
    sw_rig sw(&dump_ops);
    sw.up();
    net_device* lan1 = sw.lan(1);
    EXPECT_EQ(dsa_slave_netdev_ops.ndo_fdb_dump, dsa_slave_fdb_dump);
    sk_buff* req = alloc_skb(64, GFP_KERNEL);
    // The replies must carry the requester's port id and sequence number, so both get values that
    // are easy to recognise.
    NETLINK_CB(req).portid = 4242;
    nlmsghdr reqh{};
    reqh.nlmsg_seq = 77;
    netlink_callback cb{};
    cb.skb = req;
    cb.nlh = &reqh;

    // Resumed at 5: entries 5, 6 and 7, numbered on from there.
    cb.args[2] = 5;
    sk_buff* skb = alloc_skb(4096, GFP_KERNEL);
    int idx = 0;
    EXPECT_EQ(dsa_slave_fdb_dump(skb, &cb, lan1, nullptr, &idx), 0);
    // The count includes the entries that were passed over: five skipped and three written make 8,
    // although the buffer holds three messages.
    EXPECT_EQ(idx, 8);
    std::vector<dumped> got = parse_dump(skb);
    ASSERT_EQ(got.size(), 3u);
    for (unsigned k = 0; k < 3; k++) {
        unsigned i = 5 + k;
        SCOPED_TRACE(i);
        EXPECT_EQ(got[k].type, RTM_NEWNEIGH);
        EXPECT_EQ(got[k].flags, NLM_F_MULTI);
        EXPECT_EQ(got[k].portid, 4242u);
        EXPECT_EQ(got[k].seq, 77u);
        EXPECT_EQ(got[k].ndm.ndm_family, AF_BRIDGE_FAMILY);
        EXPECT_EQ(got[k].ndm.ndm_ifindex, lan1->ifindex);
        EXPECT_EQ(got[k].ndm.ndm_flags, NTF_SELF);
        EXPECT_EQ(got[k].ndm.ndm_type, 0);
        // Static entries, those with an even number, carry 0x40 and the others 0x02: 5 and 7 give
        // 0x02, 6 gives 0x40.
        EXPECT_EQ(got[k].ndm.ndm_state, i % 2 == 0 ? 0x40 : 0x02);
        EXPECT_EQ(got[k].lladdr, (bytes{0x02, 0x77, 0, 0, 0, u8(i)}));
        EXPECT_EQ(got[k].vid, int(10 * i));
    }
    kfree_skb(skb);

    // From the start, in a buffer with room for three messages: the fourth
    // does not fit, nothing of it stays, and the count says where to go on.
    cb.args[2] = 0;
    // The size of a message with both attributes: header and body, then 12 bytes for the address
    // and 8 for the VID, each with its attribute header and padding.
    unsigned one = NLMSG_ALIGN(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(neigh_msghdr))) + nla_total_size(6) + nla_total_size(2);
    skb = alloc_skb(4096, GFP_KERNEL);
    // Moves the start of the data so that exactly three full messages and 8 bytes remain. Entry 0
    // has no VID and saves another 8, so 16 bytes are left after three messages, too few for a
    // fourth.
    skb_reserve(skb, int(skb_tailroom(skb) - (3 * one + 8)));
    ASSERT_EQ(unsigned(skb_tailroom(skb)), 3 * one + 8);
    idx = 0;
    EXPECT_EQ(dsa_slave_fdb_dump(skb, &cb, lan1, nullptr, &idx), -EMSGSIZE);
    got = parse_dump(skb);
    // Here the count equals the messages written, because the dump began at 0: it stands at 3, the
    // first entry that did not fit and the place to resume from.
    ASSERT_EQ(size_t(idx), got.size());
    ASSERT_EQ(got.size(), 3u);
    // The entry without a VID has no VLAN attribute.
    EXPECT_EQ(got[0].vid, -1);
    EXPECT_EQ(got[0].ndm.ndm_state, 0x40);
    EXPECT_EQ(got[1].vid, 10);
    kfree_skb(skb);
    kfree_skb(req);
}

}  // namespace slave_test
