// Address routes and nexthop events on test NICs: an address brings its
// local, broadcast and prefix routes; routes through a device that goes
// down die with it and are flushed; multipath weights become hash
// thresholds over the live paths; a device that goes away takes its routes
// and leaves no reference behind.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test_nic.h"

#include <orvek/arp.h>
#include <orvek/byteorder.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/inetdevice.h>
#include <orvek/ip_fib.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/netlink_abi.h>
#include <orvek/rtnetlink.h>

#include "fib_lookup.h"

// The file's own namespace keeps its using-directive to itself.
namespace fib_addr_test {
namespace {

using namespace orvek;

constexpr u32 ip(int a, int b, int c, int d) { return u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | u32(d); }

struct up_nic {
    net_device* dev = test_nic::alloc();
    up_nic()
    {
        EXPECT_NE(dev, nullptr);
        EXPECT_EQ(register_netdev(dev), 0);
        rtnl_lock();
        EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP, nullptr), 0);
        rtnl_unlock();
        test_nic::set_carrier(dev, true);
    }
    ~up_nic()
    {
        if (dev) {
            unregister_netdev(dev);
            free_netdev(dev);
        }
    }
    // Under the RTNL.
    void add_address(u32 local, int plen, u32 brd, u32 flags = 0)
    {
        in_device* in_dev = __in_dev_get_rtnl(dev);
        ASSERT_NE(in_dev, nullptr);
        in_ifaddr* ifa = inet_alloc_ifa();
        ASSERT_NE(ifa, nullptr);
        in_dev_hold(in_dev);
        ifa->ifa_dev = in_dev;
        ifa->ifa_local = ifa->ifa_address = cpu_to_be32(local);
        ifa->ifa_prefixlen = u8(plen);
        ifa->ifa_mask = inet_make_mask(plen);
        ifa->ifa_broadcast = cpu_to_be32(brd);
        ifa->ifa_flags = flags;
        std::memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
        ASSERT_EQ(inet_insert_ifa(ifa), 0);
    }
};

struct found {
    int err;
    u8 type;
    u8 plen;
    u8 scope;
};

found lookup(u32 table, u32 addr, int oif = 0)
{
    fib_table* tb = fib_get_table(&init_net, table);
    if (!tb)
        return {-ENOENT, 0, 0, 0};
    ipv4_flow fl4 = {};
    fl4.daddr = cpu_to_be32(addr);
    fl4.flowi4_oif = oif;
    fib_result res = {};
    rcu_read_lock();
    int err = fib_table_lookup(tb, &fl4, &res, LOOKUP_F_NOREF);
    rcu_read_unlock();
    return {err, res.type, res.prefixlen, res.scope};
}

TEST(FibAddressRoutes, AddressBringsLocalBroadcastAndPrefixRoutes)
{
    up_nic nic;
    rtnl_lock();
    ASSERT_NO_FATAL_FAILURE(nic.add_address(ip(192, 168, 1, 10), 24, ip(192, 168, 1, 255)));
    struct {
        u32 table;
        u32 addr;
        found want;
    } cases[] = {
        {RT_TABLE_LOCAL, ip(192, 168, 1, 10), {0, RTN_LOCAL, 32, RT_SCOPE_HOST}},
        {RT_TABLE_LOCAL, ip(192, 168, 1, 255), {0, RTN_BROADCAST, 32, RT_SCOPE_LINK}},
        {RT_TABLE_MAIN, ip(192, 168, 1, 77), {0, RTN_UNICAST, 24, RT_SCOPE_LINK}},
    };
    for (auto& c : cases) {
        found f = lookup(c.table, c.addr);
        EXPECT_EQ(f.err, c.want.err) << std::hex << c.addr;
        EXPECT_EQ(f.type, c.want.type) << std::hex << c.addr;
        EXPECT_EQ(f.plen, c.want.plen) << std::hex << c.addr;
        EXPECT_EQ(f.scope, c.want.scope) << std::hex << c.addr;
    }
    EXPECT_EQ(inet_addr_type(&init_net, cpu_to_be32(ip(192, 168, 1, 10))), RTN_LOCAL);
    EXPECT_EQ(inet_addr_type(&init_net, cpu_to_be32(ip(192, 168, 1, 255))), RTN_BROADCAST);
    EXPECT_EQ(inet_addr_type(&init_net, cpu_to_be32(ip(192, 168, 1, 77))), RTN_UNICAST);
    rtnl_unlock();
}

// A neighbour entry left for what becomes the network broadcast address
// goes when the address brings that broadcast route.
TEST(FibAddressRoutes, NetworkBroadcastDropsAStaleArpEntry)
{
    up_nic nic;
    rtnl_lock();
    be32 net_brd = cpu_to_be32(ip(192, 168, 7, 255));
    neighbour* n = __neigh_create(&arp_tbl, &net_brd, nic.dev, true);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    // An entry whose resolution failed.
    EXPECT_EQ(neigh_update(n, nullptr, NUD_UNREACHABLE, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0), 0);
    neigh_release(n);
    ASSERT_NO_FATAL_FAILURE(nic.add_address(ip(192, 168, 7, 10), 24, 0));
    EXPECT_EQ(lookup(RT_TABLE_LOCAL, ip(192, 168, 7, 255)).type, RTN_BROADCAST);
    n = neigh_lookup(&arp_tbl, &net_brd, nic.dev);
    EXPECT_EQ(n, nullptr);
    if (n)
        neigh_release(n);
    rtnl_unlock();
}

TEST(FibAddressRoutes, HostAndPointToPointPrefixes)
{
    up_nic nic;
    rtnl_lock();
    ASSERT_NO_FATAL_FAILURE(nic.add_address(ip(10, 0, 0, 1), 32, 0));
    ASSERT_NO_FATAL_FAILURE(nic.add_address(ip(10, 7, 0, 1), 31, 0));
    EXPECT_EQ(lookup(RT_TABLE_LOCAL, ip(10, 0, 0, 1)).type, RTN_LOCAL);
    // The /32 brings no prefix route; the /31 one but no network broadcast.
    found f = lookup(RT_TABLE_MAIN, ip(10, 0, 0, 2));
    EXPECT_TRUE(f.err != 0 || f.plen != 32) << f.plen;
    EXPECT_EQ(lookup(RT_TABLE_MAIN, ip(10, 7, 0, 0)).plen, 31);
    EXPECT_NE(lookup(RT_TABLE_LOCAL, ip(10, 7, 0, 0)).type, RTN_BROADCAST);
    rtnl_unlock();
}

fib_config unicast_via(net_device* dev, u32 dst, int plen)
{
    fib_config cfg = {};
    cfg.fc_nlinfo.nl_net = &init_net;
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_protocol = RTPROT_STATIC;
    cfg.fc_nlflags = NLM_F_CREATE;
    cfg.fc_type = RTN_UNICAST;
    cfg.fc_scope = RT_SCOPE_UNIVERSE;
    cfg.fc_dst = cpu_to_be32(dst);
    cfg.fc_dst_len = u8(plen);
    cfg.fc_oif = dev->ifindex;
    return cfg;
}

TEST(FibNexthopEvents, GatewayRouteDiesWithItsDeviceAndIsFlushed)
{
    up_nic nic;
    rtnl_lock();
    ASSERT_NO_FATAL_FAILURE(nic.add_address(ip(172, 16, 0, 1), 24, ip(172, 16, 0, 255)));
    fib_config cfg = unicast_via(nic.dev, ip(198, 51, 100, 0), 24);
    cfg.fc_gw_family = 2;
    cfg.fc_gw4 = cpu_to_be32(ip(172, 16, 0, 254));
    netlink_ext_ack extack = {};
    ASSERT_EQ(fib_table_insert(&init_net, fib_get_table(&init_net, RT_TABLE_MAIN), &cfg, &extack), 0)
        << (extack._msg ? extack._msg : "");
    EXPECT_EQ(lookup(RT_TABLE_MAIN, ip(198, 51, 100, 9)).plen, 24);
    // A gateway that no route reaches is refused.
    fib_config bad = cfg;
    bad.fc_dst = cpu_to_be32(ip(203, 0, 113, 0));
    bad.fc_gw4 = cpu_to_be32(ip(9, 9, 9, 9));
    bad.fc_oif = 0;
    EXPECT_NE(fib_table_insert(&init_net, fib_get_table(&init_net, RT_TABLE_MAIN), &bad, &extack), 0);
    EXPECT_STREQ(extack._msg, "Nexthop has invalid gateway");
    EXPECT_EQ(dev_change_flags(nic.dev, nic.dev->flags & ~IFF_UP, nullptr), 0);
    // Down: the route through it is gone, not merely skipped.
    EXPECT_EQ(lookup(RT_TABLE_MAIN, ip(198, 51, 100, 9)).err, -EAGAIN);
    cfg.fc_gw_family = 0;
    EXPECT_EQ(fib_table_delete(&init_net, fib_get_table(&init_net, RT_TABLE_MAIN), &cfg, nullptr), -ESRCH);
    rtnl_unlock();
}

// Three link-scope nexthops through two devices, weights 1, 3 and 4.
std::vector<u8> three_paths(int a, int b)
{
    std::vector<u8> mp;
    const int ifindex[] = {a, a, b};
    const u8 hops[] = {0, 2, 3};
    for (int i = 0; i < 3; i++) {
        rtnexthop nh = {.rtnh_len = 8, .rtnh_flags = 0, .rtnh_hops = hops[i], .rtnh_ifindex = ifindex[i]};
        const u8* p = reinterpret_cast<const u8*>(&nh);
        mp.insert(mp.end(), p, p + 8);
    }
    return mp;
}

TEST(FibNexthopEvents, TwoOfThreePathsDownRebalanceOverTheThird)
{
    up_nic a, b;
    rtnl_lock();
    ASSERT_NO_FATAL_FAILURE(a.add_address(ip(10, 1, 0, 1), 24, 0));
    ASSERT_NO_FATAL_FAILURE(b.add_address(ip(10, 2, 0, 1), 24, 0));
    std::vector<u8> mp = three_paths(a.dev->ifindex, b.dev->ifindex);
    fib_config cfg = unicast_via(a.dev, ip(100, 64, 0, 0), 10);
    cfg.fc_oif = 0;
    cfg.fc_scope = RT_SCOPE_LINK;
    cfg.fc_mp = reinterpret_cast<const rtnexthop*>(mp.data());
    cfg.fc_mp_len = int(mp.size());
    netlink_ext_ack extack = {};
    fib_table* tb = fib_get_table(&init_net, RT_TABLE_MAIN);
    ASSERT_EQ(fib_table_insert(&init_net, tb, &cfg, &extack), 0) << (extack._msg ? extack._msg : "");
    ipv4_flow fl4 = {};
    fl4.daddr = cpu_to_be32(ip(100, 64, 1, 1));
    fib_result res = {};
    ASSERT_EQ(fib_table_lookup(tb, &fl4, &res, LOOKUP_F_NOREF), 0);
    fib_info* fi = res.fi;
    ASSERT_EQ(fi->fib_nhs, 3);
    // Weights 1, 3, 4 of 8: thresholds at 1/8, 4/8 and all of 2^31.
    EXPECT_EQ(atomic_read(&fi->fib_nhv[0].nh_common.nhc_upper_bound), 268435455);
    EXPECT_EQ(atomic_read(&fi->fib_nhv[1].nh_common.nhc_upper_bound), 1073741823);
    EXPECT_EQ(atomic_read(&fi->fib_nhv[2].nh_common.nhc_upper_bound), 2147483647);
    // 10^5 flows spread within 1 % of the weights.
    int counts[3] = {};
    u32 h = 12345;
    for (int i = 0; i < 100000; i++) {
        h = h * 1103515245u + 12345u;
        fib_select_multipath(&res, int(h >> 1));
        counts[res.nh_sel]++;
    }
    EXPECT_NEAR(counts[0], 12500, 1000);
    EXPECT_NEAR(counts[1], 37500, 1000);
    EXPECT_NEAR(counts[2], 50000, 1000);

    EXPECT_EQ(dev_change_flags(a.dev, a.dev->flags & ~IFF_UP, nullptr), 0);
    EXPECT_TRUE(fi->fib_nhv[0].nh_common.nhc_flags & RTNH_F_DEAD);
    EXPECT_TRUE(fi->fib_nhv[1].nh_common.nhc_flags & RTNH_F_DEAD);
    EXPECT_FALSE(fi->fib_flags & RTNH_F_DEAD);
    EXPECT_EQ(atomic_read(&fi->fib_nhv[0].nh_common.nhc_upper_bound), -1);
    EXPECT_EQ(atomic_read(&fi->fib_nhv[1].nh_common.nhc_upper_bound), -1);
    EXPECT_EQ(atomic_read(&fi->fib_nhv[2].nh_common.nhc_upper_bound), 2147483647);
    ASSERT_EQ(fib_table_lookup(tb, &fl4, &res, LOOKUP_F_NOREF), 0);
    EXPECT_EQ(res.nh_sel, 2);
    // Up again: the paths come back with their shares.
    EXPECT_EQ(dev_change_flags(a.dev, a.dev->flags | IFF_UP, nullptr), 0);
    EXPECT_FALSE(fi->fib_nhv[0].nh_common.nhc_flags & RTNH_F_DEAD);
    EXPECT_EQ(atomic_read(&fi->fib_nhv[1].nh_common.nhc_upper_bound), 1073741823);
    EXPECT_EQ(fib_table_delete(&init_net, tb, &cfg, nullptr), 0);
    rtnl_unlock();
}

// With "fib_multipath_use_neigh", a path whose gateway is known to be
// unreachable is passed over for the next one.
TEST(FibNexthopEvents, MultipathSkipsAGatewayWithAFailedNeighbour)
{
    up_nic a;
    rtnl_lock();
    ASSERT_NO_FATAL_FAILURE(a.add_address(ip(10, 1, 0, 1), 24, 0));
    std::vector<u8> mp;
    for (u32 gw : {ip(10, 1, 0, 7), ip(10, 1, 0, 8)}) {
        rtnexthop nh = {.rtnh_len = 16, .rtnh_flags = 0, .rtnh_hops = 0, .rtnh_ifindex = a.dev->ifindex};
        const u8* p = reinterpret_cast<const u8*>(&nh);
        mp.insert(mp.end(), p, p + 8);
        u16 hdr[2] = {8, RTA_GATEWAY};
        be32 g = cpu_to_be32(gw);
        p = reinterpret_cast<const u8*>(hdr);
        mp.insert(mp.end(), p, p + 4);
        p = reinterpret_cast<const u8*>(&g);
        mp.insert(mp.end(), p, p + 4);
    }
    fib_config cfg = unicast_via(a.dev, ip(100, 64, 0, 0), 10);
    cfg.fc_oif = 0;
    cfg.fc_mp = reinterpret_cast<const rtnexthop*>(mp.data());
    cfg.fc_mp_len = int(mp.size());
    netlink_ext_ack extack = {};
    fib_table* tb = fib_get_table(&init_net, RT_TABLE_MAIN);
    ASSERT_EQ(fib_table_insert(&init_net, tb, &cfg, &extack), 0) << (extack._msg ? extack._msg : "");
    be32 gw0 = cpu_to_be32(ip(10, 1, 0, 7));
    neighbour* n = __neigh_create(&arp_tbl, &gw0, a.dev, true);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    EXPECT_EQ(neigh_update(n, nullptr, NUD_UNREACHABLE, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0), 0);
    ipv4_flow fl4 = {};
    fl4.daddr = cpu_to_be32(ip(100, 64, 1, 1));
    fib_result res = {};
    rcu_read_lock();
    ASSERT_EQ(fib_table_lookup(tb, &fl4, &res, LOOKUP_F_NOREF), 0);
    fib_select_multipath(&res, 0x100);
    EXPECT_EQ(res.nh_sel, 0) << "without the setting the threshold alone decides";
    init_net.ipv4.sysctl_fib_multipath_use_neigh = 1;
    fib_select_multipath(&res, 0x100);
    EXPECT_EQ(res.nh_sel, 1);
    rcu_read_unlock();
    init_net.ipv4.sysctl_fib_multipath_use_neigh = 0;
    neigh_release(n);
    EXPECT_EQ(fib_table_delete(&init_net, tb, &cfg, nullptr), 0);
    rtnl_unlock();
}

// The generation next hops check their cached preferred source against is
// the namespace's device-address generation, raised by a device coming up.
TEST(FibNexthopEvents, ADeviceComingUpRaisesTheAddressGeneration)
{
    net_device* dev = test_nic::alloc();
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(register_netdev(dev), 0);
    int before = atomic_read(&init_net.ipv4.dev_addr_genid);
    rtnl_lock();
    EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP, nullptr), 0);
    rtnl_unlock();
    EXPECT_NE(atomic_read(&init_net.ipv4.dev_addr_genid), before);
    unregister_netdev(dev);
    free_netdev(dev);
}

TEST(FibNexthopEvents, UnregisteredDeviceTakesItsRoutes)
{
    auto* nic = new up_nic;
    rtnl_lock();
    ASSERT_NO_FATAL_FAILURE(nic->add_address(ip(10, 3, 0, 1), 24, ip(10, 3, 0, 255)));
    fib_config cfg = unicast_via(nic->dev, ip(10, 30, 0, 0), 16);
    cfg.fc_scope = RT_SCOPE_LINK;
    ASSERT_EQ(fib_table_insert(&init_net, fib_get_table(&init_net, RT_TABLE_MAIN), &cfg, nullptr), 0);
    rtnl_unlock();
    // Unregistration waits for every device reference: the routes' ones
    // must go with the flush.
    delete nic;
    rtnl_lock();
    EXPECT_EQ(lookup(RT_TABLE_MAIN, ip(10, 30, 1, 1)).err, -EAGAIN);
    EXPECT_NE(lookup(RT_TABLE_LOCAL, ip(10, 3, 0, 1)).type, RTN_LOCAL);
    rtnl_unlock();
}

}  // namespace
}  // namespace fib_addr_test
