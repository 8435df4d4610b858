// Router-learned default routes and the route ioctl: the request each makes, the route found
// for a router and device, the purge and its accept_ra exception, and the ioctl's checks.
#include "route_fixture.h"

#include <functional>

#include <orvek/capability_abi.h>
#include <orvek/cred.h>
#include <orvek/in_abi.h>

using namespace orvek;
using namespace rt6test;

namespace {

class Rt6RaTest : public Rt6TableTest {
protected:
    void SetUp() override
    {
        Rt6TableTest::SetUp();
        st().answer_requests = true;
    }

    // A learned default route through gw on dev, as the route request makes it.
    fib6_info* learned(const char* gw, net_device* dev)
    {
        return add("::", 0, dev, gw, RTF_ADDRCONF | RTF_DEFAULT | RTF_EXPIRES, 1024);
    }
    static bool in_tree(fib6_info* rt) { return rcu_dereference_raw(rt->node) != nullptr; }
    static void unprivileged(const std::function<void()>& body)
    {
        cred* c = prepare_creds();
        ASSERT_NE(c, nullptr);
        c->cap_effective = 0;
        const cred* old = override_creds(c);
        body();
        revert_creds(old);
        put_cred(c);
    }
};

TEST_F(Rt6RaTest, AddingADefaultRouterAsksForTheLearnedRouteAndAnswersWithTheTablesRoute)
{
    in6_addr gw = addr6("fe80::1");
    // The add succeeds but the table holds no such route: none.
    st().add_result = 0;
    tb->flags = 0;
    EXPECT_EQ(rt6_add_dflt_router(net, &gw, a.dev, 1, 1024), nullptr);
    ASSERT_EQ(st().adds.size(), 1u);
    const fib6_config& cfg = st().adds[0];
    EXPECT_EQ(cfg.fc_table, u32(RT_TABLE_MAIN));
    EXPECT_EQ(cfg.fc_metric, 1024u);
    EXPECT_EQ(cfg.fc_ifindex, a.dev->ifindex);
    EXPECT_EQ(cfg.fc_flags, 0x450003u | (1u << 27));
    EXPECT_EQ(cfg.fc_protocol, 9u);
    EXPECT_EQ(cfg.fc_type, 1u);
    EXPECT_EQ(cfg.fc_expires, 0ul);
    EXPECT_EQ(cfg.fc_dst_len, 0);
    EXPECT_TRUE(ipv6_addr_equal(&cfg.fc_gateway, &gw));
    EXPECT_EQ(cfg.fc_nlinfo.nl_net, net);
    EXPECT_EQ(tb->flags & RT6_TABLE_HAS_DFLT_ROUTER, RT6_TABLE_HAS_DFLT_ROUTER);

    // A failed add still answers with the route the table holds, with a reference.
    tb->flags = 0;
    fib6_info* rt = learned("fe80::1", a.dev);
    st().add_result = -EEXIST;
    unsigned refs = refcount_read(&rt->refcnt);
    fib6_info* got = rt6_add_dflt_router(net, &gw, a.dev, 3, 512);
    EXPECT_EQ(got, rt);
    EXPECT_EQ(refcount_read(&rt->refcnt), refs + 1);
    fib6_info_release(got);
    EXPECT_EQ(st().adds.back().fc_flags & RTF_PREF_MASK, 3u << 27);
    EXPECT_EQ(tb->flags & RT6_TABLE_HAS_DFLT_ROUTER, 0u) << "only a successful add marks the table";
}

TEST_F(Rt6RaTest, TheRouteForARouterMatchesDeviceGatewayAndLearnedFlags)
{
    fib6_info* on_a = learned("fe80::1", a.dev);
    learned("fe80::2", a.dev);
    add("::", 0, b.dev, "fe80::1", RTF_ADDRCONF | RTF_DEFAULT);
    add("::", 0, a.dev, "fe80::3");  // not learned
    in6_addr gw1 = addr6("fe80::1"), gw3 = addr6("fe80::3"), gw9 = addr6("fe80::9");
    fib6_info* got = rt6_get_dflt_router(net, &gw1, a.dev);
    EXPECT_EQ(got, on_a);
    fib6_info_release(got);
    EXPECT_EQ(rt6_get_dflt_router(net, &gw3, a.dev), nullptr);
    EXPECT_EQ(rt6_get_dflt_router(net, &gw9, a.dev), nullptr);
    // A route whose last reference is going is not handed out.
    refcount_t saved = on_a->refcnt;
    refcount_set(&on_a->refcnt, 0);
    EXPECT_EQ(rt6_get_dflt_router(net, &gw1, a.dev), nullptr);
    on_a->refcnt = saved;
}

TEST_F(Rt6RaTest, APurgeKeepsTheRoutesOfDevicesThatAcceptAdvertisementsWhileForwarding)
{
    a.idev->conf.accept_ra = 2;
    fib6_info* kept = learned("fe80::1", a.dev);
    fib6_info* gone1 = learned("fe80::2", b.dev);  // no IPv6 device state
    fib6_info* manual = add("2001:db8::", 32, b.dev, "fe80::5");
    tb->flags |= RT6_TABLE_HAS_DFLT_ROUTER;
    rtnl_lock();
    rt6_purge_dflt_routers(net);
    rtnl_unlock();
    EXPECT_TRUE(in_tree(kept));
    EXPECT_FALSE(in_tree(gone1));
    EXPECT_TRUE(in_tree(manual));
    EXPECT_EQ(tb->flags & RT6_TABLE_HAS_DFLT_ROUTER, 0u);

    // Where accept_ra is 1 the route goes too; a table without the flag is not walked.
    a.idev->conf.accept_ra = 1;
    rtnl_lock();
    rt6_purge_dflt_routers(net);
    rtnl_unlock();
    EXPECT_TRUE(in_tree(kept));
    tb->flags |= RT6_TABLE_HAS_DFLT_ROUTER;
    rtnl_lock();
    rt6_purge_dflt_routers(net);
    rtnl_unlock();
    EXPECT_FALSE(in_tree(kept));
    a.idev->conf.accept_ra = 0;
}

TEST_F(Rt6RaTest, APurgeWhoseDeletionFailsEndsAndKeepsTheTableMarked)
{
    fib6_info* rt = learned("fe80::2", b.dev);
    tb->flags |= RT6_TABLE_HAS_DFLT_ROUTER;
    st().del_result = -ENOENT;
    rtnl_lock();
    rt6_purge_dflt_routers(net);
    rtnl_unlock();
    EXPECT_EQ(st().deleted.size(), 1u) << "the walk does not restart at a route it cannot delete";
    EXPECT_TRUE(in_tree(rt));
    EXPECT_EQ(tb->flags & RT6_TABLE_HAS_DFLT_ROUTER, RT6_TABLE_HAS_DFLT_ROUTER);
    st().del_result = 0;
    tb->flags = 0;
}

in6_rtmsg rtmsg(const char* dst, u16 plen, const char* gw, int ifindex, u32 metric, u32 flags)
{
    in6_rtmsg m{};
    m.rtmsg_dst = addr6(dst);
    m.rtmsg_dst_len = plen;
    m.rtmsg_src = addr6("2001:db8:5::");
    m.rtmsg_src_len = 48;
    m.rtmsg_gateway = addr6(gw);
    m.rtmsg_type = 0x10001;  // only the low 16 bits count
    m.rtmsg_metric = metric;
    m.rtmsg_info = 300;
    m.rtmsg_flags = flags;
    m.rtmsg_ifindex = ifindex;
    return m;
}

TEST_F(Rt6RaTest, TheIoctlTurnsItsRecordIntoARequest)
{
    in6_rtmsg m = rtmsg("2001:db8:7::", 48, "fe80::7", a.dev->ifindex, 0, RTF_UP | RTF_GATEWAY);
    EXPECT_EQ(ipv6_route_ioctl(net, SIOCADDRT, &m), 0);
    ASSERT_EQ(st().adds.size(), 1u);
    const fib6_config& cfg = st().adds[0];
    EXPECT_EQ(cfg.fc_metric, 1024u) << "metric 0 is the user default";
    EXPECT_EQ(cfg.fc_table, u32(RT_TABLE_MAIN));
    EXPECT_EQ(cfg.fc_ifindex, a.dev->ifindex);
    EXPECT_EQ(cfg.fc_dst_len, 48);
    EXPECT_EQ(cfg.fc_src_len, 48);
    EXPECT_EQ(cfg.fc_type, 1u);
    EXPECT_EQ(cfg.fc_expires, 300ul);
    EXPECT_EQ(cfg.fc_flags, RTF_UP | RTF_GATEWAY);
    EXPECT_TRUE(ipv6_addr_equal(&cfg.fc_dst, &m.rtmsg_dst));
    EXPECT_TRUE(ipv6_addr_equal(&cfg.fc_src, &m.rtmsg_src));
    EXPECT_TRUE(ipv6_addr_equal(&cfg.fc_gateway, &m.rtmsg_gateway));
    EXPECT_EQ(cfg.fc_nlinfo.nl_net, net);

    // A given metric is kept; deletion keeps metric 0 and goes to the deletion by request.
    m.rtmsg_metric = 77;
    st().add_result = -EEXIST;
    EXPECT_EQ(ipv6_route_ioctl(net, SIOCADDRT, &m), -EEXIST);
    EXPECT_EQ(st().adds.back().fc_metric, 77u);
    m.rtmsg_metric = 0;
    st().del_result = -ESRCH;
    EXPECT_EQ(ipv6_route_ioctl(net, SIOCDELRT, &m), -ESRCH);
    ASSERT_EQ(st().dels.size(), 1u);
    EXPECT_EQ(st().dels[0].fc_metric, 0u);
    EXPECT_EQ(st().dels[0].fc_dst_len, 48);
    st().add_result = st().del_result = 0;
}

TEST_F(Rt6RaTest, TheIoctlRefusesOtherCommandsAndUnprivilegedCallers)
{
    in6_rtmsg m = rtmsg("2001:db8:7::", 48, "fe80::7", a.dev->ifindex, 0, RTF_UP);
    EXPECT_EQ(ipv6_route_ioctl(net, SIOCRTMSG, &m), -EINVAL);
    EXPECT_EQ(ipv6_route_ioctl(net, 0x8913, &m), -EINVAL);
    unprivileged([&] {
        EXPECT_EQ(ipv6_route_ioctl(net, SIOCADDRT, &m), -EPERM);
        EXPECT_EQ(ipv6_route_ioctl(net, SIOCDELRT, &m), -EPERM);
    });
    EXPECT_TRUE(st().adds.empty()) << "a refused call asks for nothing";
    EXPECT_TRUE(st().dels.empty());
}

}  // namespace
