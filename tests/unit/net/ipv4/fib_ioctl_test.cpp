// The legacy route ioctls: refused records answer with their errors, a
// reject record makes an unreachable host-scope route, a gateway record's
// MTU flag becomes an advertised-MSS metric 40 below it, and a delete finds
// what an add made.
#include <gtest/gtest.h>

#include <cstring>

#include "test_nic.h"

#include <orvek/byteorder.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/in_abi.h>
#include <orvek/inetdevice.h>
#include <orvek/ip_fib.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink.h>

#include "fib_lookup.h"

namespace {

using namespace orvek;

rtentry record(u32 dst, u32 mask, unsigned short flags)
{
    rtentry rt{};
    rt.rt_dst.family = 2;
    rt.rt_dst.addr = u32(cpu_to_be32(dst));
    rt.rt_genmask.family = 2;
    rt.rt_genmask.addr = u32(cpu_to_be32(mask));
    rt.rt_flags = flags;
    return rt;
}

TEST(FibRouteIoctl, RefusedRecords)
{
    struct {
        const char* what;
        unsigned cmd;
        rtentry rt;
        int err;
    } cases[] = {
        {"another command", 0x890D, record(0xC0A80100u, 0xFFFFFF00u, RTF_UP), -EINVAL},
        {"mask with a hole", SIOCADDRT, record(0xC0A80100u, 0xFFFF00FFu, RTF_UP), -EINVAL},
        {"bits outside the mask", SIOCADDRT, record(0xC0A80101u, 0xFFFFFF00u, RTF_UP), -EINVAL},
        {"gateway flag without gateway", SIOCADDRT, record(0xC0A80100u, 0xFFFFFF00u, RTF_UP | RTF_GATEWAY),
         -EINVAL},
        {"delete from a table never made", SIOCDELRT, record(0xC0A80100u, 0xFFFFFF00u, RTF_UP), -ESRCH},
    };
    for (auto& c : cases) {
        if (c.cmd == SIOCDELRT && fib_get_table(&init_net, RT_TABLE_MAIN))
            continue;  // the main table exists once any address was added
        EXPECT_EQ(ip_rt_ioctl(&init_net, c.cmd, &c.rt), c.err) << c.what;
    }
    rtentry other_family = record(0xC0A80100u, 0xFFFFFF00u, RTF_UP);
    other_family.rt_dst.family = 10;
    EXPECT_EQ(ip_rt_ioctl(&init_net, SIOCADDRT, &other_family), -EAFNOSUPPORT);
}

// The first alias of the leaf of exactly key in the main table.
fib_alias* first_alias(u32 key)
{
    fib_table* tb = fib_get_table(&init_net, RT_TABLE_MAIN);
    if (!tb)
        return nullptr;
    key_vector* cursor = fib_table_trie(tb)->kv;
    key_vector* l = leaf_walk_rcu(&cursor, key);
    if (!l || l->key != key)
        return nullptr;
    return hlist_entry_safe(l->leaf.first, fib_alias, fa_list);
}

TEST(FibRouteIoctl, RejectAndGatewayRoutesAddedAndDeleted)
{
    rtentry rej = record(0xCB007100u, 0xFFFFFF00u, RTF_UP | RTF_REJECT);
    rej.rt_metric = 3;
    EXPECT_EQ(ip_rt_ioctl(&init_net, SIOCADDRT, &rej), 0);
    EXPECT_EQ(ip_rt_ioctl(&init_net, SIOCADDRT, &rej), -EEXIST);
    ipv4_flow fl4 = {};
    fl4.daddr = cpu_to_be32(0xCB007109u);
    fib_result res = {};
    rcu_read_lock();
    EXPECT_EQ(fib_table_lookup(fib_get_table(&init_net, RT_TABLE_MAIN), &fl4, &res, LOOKUP_F_NOREF),
              -EHOSTUNREACH);
    fib_alias* fa = first_alias(0xCB007100u);
    ASSERT_NE(fa, nullptr);
    EXPECT_EQ(fa->fa_type, RTN_UNREACHABLE);
    EXPECT_EQ(fa->fa_info->fib_priority, 2u);  // metric - 1
    EXPECT_EQ(fa->fa_info->fib_protocol, RTPROT_BOOT);
    EXPECT_EQ(fa->fa_info->fib_scope, RT_SCOPE_HOST);
    rcu_read_unlock();

    // Through a gateway on a test NIC, with the MTU flag.
    net_device* dev = test_nic::alloc();
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(register_netdev(dev), 0);
    rtnl_lock();
    ASSERT_EQ(dev_change_flags(dev, dev->flags | IFF_UP, nullptr), 0);
    test_nic::set_carrier(dev, true);
    in_ifaddr* ifa = inet_alloc_ifa();
    in_device* in_dev = __in_dev_get_rtnl(dev);
    ASSERT_NE(in_dev, nullptr);
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;
    ifa->ifa_local = ifa->ifa_address = cpu_to_be32(0xAC101401u);  // 172.16.20.1/24
    ifa->ifa_prefixlen = 24;
    ifa->ifa_mask = inet_make_mask(24);
    std::memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
    ASSERT_EQ(inet_insert_ifa(ifa), 0);
    rtnl_unlock();
    rtentry gw = record(0xC6336400u, 0xFFFFFF00u, RTF_UP | RTF_GATEWAY | RTF_MTU);
    gw.rt_gateway.family = 2;
    gw.rt_gateway.addr = u32(cpu_to_be32(0xAC1014FEu));
    gw.rt_mtu = 1500;
    EXPECT_EQ(ip_rt_ioctl(&init_net, SIOCADDRT, &gw), 0);
    rcu_read_lock();
    fa = first_alias(0xC6336400u);
    ASSERT_NE(fa, nullptr);
    EXPECT_EQ(fa->fa_info->fib_metrics->metrics[RTAX_ADVMSS - 1], 1460u);
    EXPECT_EQ(fa->fa_info->fib_scope, RT_SCOPE_UNIVERSE);
    EXPECT_EQ(fa->fa_info->fib_nhv[0].nh_common.nhc_dev, dev);
    rcu_read_unlock();

    EXPECT_EQ(ip_rt_ioctl(&init_net, SIOCDELRT, &gw), 0);
    EXPECT_EQ(ip_rt_ioctl(&init_net, SIOCDELRT, &gw), -ESRCH);
    EXPECT_EQ(ip_rt_ioctl(&init_net, SIOCDELRT, &rej), 0);
    unregister_netdev(dev);
    free_netdev(dev);
}

}  // namespace
