// Reverse-path validation on two test NICs: strict mode refuses a source
// whose route leaves through the other device, loose mode takes it, both
// refuse a source with no route; without filtering a packet from one of
// the host's own addresses is refused unless local sources are accepted.
#include <gtest/gtest.h>

#include <cstring>

#include "test_nic.h"

#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/inetdevice.h>
#include <orvek/ip_fib.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

namespace {

using namespace orvek;

struct nic_with_address {
    net_device* dev = test_nic::alloc();
    in_ifaddr* ifa = nullptr;
    explicit nic_with_address(u32 local, int plen)
    {
        EXPECT_EQ(register_netdev(dev), 0);
        rtnl_lock();
        EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP, nullptr), 0);
        test_nic::set_carrier(dev, true);
        in_device* in_dev = __in_dev_get_rtnl(dev);
        ifa = inet_alloc_ifa();
        in_dev_hold(in_dev);
        ifa->ifa_dev = in_dev;
        ifa->ifa_local = ifa->ifa_address = cpu_to_be32(local);
        ifa->ifa_prefixlen = u8(plen);
        ifa->ifa_mask = inet_make_mask(plen);
        std::memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
        EXPECT_EQ(inet_insert_ifa(ifa), 0);
        rtnl_unlock();
    }
    ~nic_with_address()
    {
        unregister_netdev(dev);
        free_netdev(dev);
    }
    in_device* idev() { return __in_dev_get_rtnl(dev); }
};

int validate(net_device* dev, u32 src, u32 dst)
{
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    u32 itag = 0xDEAD;
    rcu_read_lock();
    int r = fib_validate_source(skb, cpu_to_be32(src), cpu_to_be32(dst), 0, 0, dev, __in_dev_get_rcu(dev), &itag);
    rcu_read_unlock();
    kfree_skb(skb);
    return r;
}

TEST(FibValidateSource, StrictLooseAndLocalSources)
{
    nic_with_address eth0(0x0A090001u, 16);  // 10.9.0.1/16: the way to 10.9.9.9
    nic_with_address eth1(0x0A080001u, 24);  // 10.8.0.1/24: where the packet arrives
    struct {
        int rp_filter;
        int accept_local;
        u32 src;
        int want;
    } cases[] = {
        {1, 0, 0x0A090909u, -EXDEV},   // the route back leaves through eth0
        {2, 0, 0x0A090909u, 0},        // loose: a route back exists
        {1, 0, 0x0A080009u, 1},        // on eth1's own link
        {1, 0, 0x0B000001u, -EXDEV},   // no route back at all
        {2, 0, 0x0B000001u, -EXDEV},
        {0, 0, 0x0A090001u, -EINVAL},  // one of the host's own addresses
        {0, 1, 0x0A090001u, 0},
        {0, 0, 0x0B000001u, 0},        // no filtering
    };
    for (auto& c : cases) {
        IN_DEV_CONF_SET(eth1.idev(), RP_FILTER, c.rp_filter);
        IN_DEV_CONF_SET(eth1.idev(), ACCEPT_LOCAL, c.accept_local);
        EXPECT_EQ(validate(eth1.dev, c.src, 0x0A080001u), c.want)
            << "rp_filter " << c.rp_filter << " accept_local " << c.accept_local << " source " << std::hex << c.src;
    }
}

}  // namespace
