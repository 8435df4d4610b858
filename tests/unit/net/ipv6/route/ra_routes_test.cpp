// Router-learned routes and the route ioctl with real route creation and deletion: the ioctl's
// default metric and its refusal of cache routes, a learned default route marking its table,
// found again and purged.
#include "route_fixture.h"

#include <orvek/in_abi.h>

using namespace orvek;
using namespace rt6test;

namespace {

class Rt6RaRoutesTest : public Rt6TableTest {
protected:
    fib6_info* find(const char* dst, int plen)
    {
        in6_addr d = addr6(dst);
        rcu_read_guard r;
        fib6_node* fn = fib6_locate(&tb->root, &d, plen, nullptr, 0, true);
        if (!fn)
            return nullptr;
        for (fib6_info* rt = rcu_dereference(fn->leaf); rt; rt = rcu_dereference(rt->next))
            if (rt != net->ipv6.fib6_null_entry)
                return rt;
        return nullptr;
    }
    static in6_rtmsg request(const char* dst, u16 plen, int ifindex, u32 metric, u32 flags)
    {
        in6_rtmsg m{};
        m.rtmsg_dst = addr6(dst);
        m.rtmsg_dst_len = plen;
        m.rtmsg_type = RTN_UNICAST;
        m.rtmsg_metric = metric;
        m.rtmsg_flags = flags;
        m.rtmsg_ifindex = ifindex;
        return m;
    }
};

TEST_F(Rt6RaRoutesTest, TheIoctlAddsWithTheUserMetricRefusesCacheRoutesAndDeletes)
{
    in6_rtmsg m = request("2001:db8:77::", 48, a.dev->ifindex, 0, RTF_UP);
    ASSERT_EQ(ipv6_route_ioctl(net, SIOCADDRT, &m), 0);
    fib6_info* rt = find("2001:db8:77::", 48);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->metric, 1024u);
    EXPECT_EQ(rt->fib6_nh[0].nh_common.nhc_dev, a.dev);

    in6_rtmsg cache = request("2001:db8:78::", 48, a.dev->ifindex, 0, RTF_UP | RTF_CACHE);
    EXPECT_EQ(ipv6_route_ioctl(net, SIOCADDRT, &cache), -EINVAL);
    EXPECT_EQ(find("2001:db8:78::", 48), nullptr);

    EXPECT_EQ(ipv6_route_ioctl(net, SIOCDELRT, &m), 0);
    EXPECT_EQ(find("2001:db8:77::", 48), nullptr);
    rcu_barrier();
}

TEST_F(Rt6RaRoutesTest, ALearnedDefaultRouteMarksItsTableAndAPurgeDeletesIt)
{
    in6_addr gw = addr6("fe80::1");
    tb->flags = 0;
    fib6_info* rt = rt6_add_dflt_router(net, &gw, a.dev, 1, 1024);
    ASSERT_NE(rt, nullptr);
    // The gateway lives in the nexthop.
    EXPECT_EQ(rt->flags & (RTF_ADDRCONF | RTF_DEFAULT | RTF_EXPIRES), RTF_ADDRCONF | RTF_DEFAULT | RTF_EXPIRES);
    EXPECT_EQ(rt->fib6_nh[0].nh_common.nhc_gw_family, AF_INET6);
    EXPECT_TRUE(ipv6_addr_equal(&rt->fib6_nh[0].nh_common.nhc_gw.ipv6, &gw));
    EXPECT_EQ(rt->flags & RTF_PREF_MASK, 1u << 27);
    EXPECT_EQ(rt->protocol, RTPROT_RA);
    EXPECT_EQ(tb->flags & RT6_TABLE_HAS_DFLT_ROUTER, RT6_TABLE_HAS_DFLT_ROUTER);
    // A second advertisement finds the route the first one made.
    fib6_info* again = rt6_add_dflt_router(net, &gw, a.dev, 1, 1024);
    EXPECT_EQ(again, rt);
    fib6_info_release(again);

    a.idev->conf.accept_ra = 1;
    rtnl_lock();
    rt6_purge_dflt_routers(net);
    rtnl_unlock();
    EXPECT_EQ(rcu_dereference_raw(rt->node), nullptr);
    EXPECT_EQ(tb->flags & RT6_TABLE_HAS_DFLT_ROUTER, 0u);
    a.idev->conf.accept_ra = 0;
    fib6_info_release(rt);
    rcu_barrier();
}

}  // namespace
