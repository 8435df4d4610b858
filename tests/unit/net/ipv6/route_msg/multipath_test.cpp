// Multipath routes over NETLINK_ROUTE: the members and their upper bounds, the one announcement
// of a group, the rollback of a group whose member cannot be inserted, repeated members, and the
// deletion of a group whole, by member and record by record.
#include "route_msg_fixture.h"

#include <orvek/fib_notifier.h>
#include <orvek/notifier.h>

using namespace orvek;
using namespace rt6msg;

namespace {

class Rt6MultipathTest : public Rt6MsgTest {
protected:
    nic6 a{"r6ma%d"};
    nic6 b{"r6mb%d"};
    nic6 c{"r6mc%d"};

    ack add_mp(const char* dst, int plen, const std::vector<hop_spec>& hops, u16 flags = NLM_F_CREATE)
    {
        auto mp = multipath(hops);
        auto m = req(RTM_NEWROUTE, hdr(u8(plen)), flags);
        addr_attr(m, RTA_DST, dst);
        m.attr(RTA_MULTIPATH, mp.data(), mp.size());
        return ask(fd, m);
    }
    ack del_mp(const char* dst, int plen, const std::vector<hop_spec>& hops)
    {
        auto mp = multipath(hops);
        auto m = req(RTM_DELROUTE, hdr(u8(plen)), 0);
        addr_attr(m, RTA_DST, dst);
        m.attr(RTA_MULTIPATH, mp.data(), mp.size());
        return ask(fd, m);
    }
    static bool gw_is(const fib6_info* rt, const char* text)
    {
        in6_addr want = addr6(text);
        return ipv6_addr_equal(&rt->fib6_nh[0].nh_common.nhc_gw.ipv6, &want);
    }
};

TEST_F(Rt6MultipathTest, WeightsSetTheUpperBoundsAndOneMessageListsTheGroup)
{
    ASSERT_EQ(add_mp("2001:db8:20::", 48, {{a.ifindex(), 1, "fe80::1"}, {b.ifindex(), 3, "fe80::2"}}).error, 0);
    auto rts = routes_at("2001:db8:20::", 48);
    ASSERT_EQ(rts.size(), 2u);
    EXPECT_EQ(rts[0]->sibling_count, 1u);
    EXPECT_EQ(rts[0]->fib6_nh[0].nh_common.nhc_weight, 1);
    EXPECT_EQ(rts[1]->fib6_nh[0].nh_common.nhc_weight, 3);
    // A quarter and all of the hash space.
    EXPECT_EQ(atomic_read(&rts[0]->fib6_nh[0].nh_common.nhc_upper_bound), (1 << 29) - 1);
    EXPECT_EQ(atomic_read(&rts[1]->fib6_nh[0].nh_common.nhc_upper_bound), 0x7fffffff);

    auto msgs = heard();
    ASSERT_EQ(msgs.size(), 1u) << "one RTM_NEWROUTE for the group";
    EXPECT_EQ(msgs[0].type, RTM_NEWROUTE);
    auto hops = msgs[0].hops();
    ASSERT_EQ(hops.size(), 2u);
    EXPECT_EQ(hops[0].ifindex, a.ifindex());
    EXPECT_EQ(hops[0].weight, 1);
    EXPECT_EQ(hops[1].ifindex, b.ifindex());
    EXPECT_EQ(hops[1].weight, 3);
    in6_addr gw2 = addr6("fe80::2");
    EXPECT_TRUE(ipv6_addr_equal(&hops[1].gw, &gw2));

    // A dead member counts for nothing: the other takes the whole hash space.
    rts[0]->fib6_nh[0].nh_common.nhc_flags |= RTNH_F_DEAD;
    rt6_multipath_rebalance(rts[0]);
    EXPECT_EQ(atomic_read(&rts[0]->fib6_nh[0].nh_common.nhc_upper_bound), -1);
    EXPECT_EQ(atomic_read(&rts[1]->fib6_nh[0].nh_common.nhc_upper_bound), 0x7fffffff);
    rts[0]->fib6_nh[0].nh_common.nhc_flags &= ~RTNH_F_DEAD;
}

// An in-kernel listener that refuses every new IPv6 entry of 2001:db8:90::/48.
struct refusing_listener {
    notifier_block nb{};
    int refused = 0;
    static int call(notifier_block* nb, unsigned long event, void* ptr)
    {
        auto* self = reinterpret_cast<refusing_listener*>(nb);
        auto* info = static_cast<fib_notifier_info*>(ptr);
        if (info->family != AF_INET6 || event != FIB_EVENT_ENTRY_REPLACE)
            return NOTIFY_DONE;
        auto* e = reinterpret_cast<fib6_entry_notifier_info*>(info);
        in6_addr p = rt6msg::addr6("2001:db8:90::");
        if (e->rt->dst.plen != 48 || !ipv6_addr_equal(&e->rt->dst.addr, &p))
            return NOTIFY_DONE;
        self->refused++;
        return notifier_from_errno(-EBUSY);
    }
};

TEST_F(Rt6MultipathTest, AGroupTheKernelListenersRefuseIsTakenOutWhole)
{
    refusing_listener l;
    l.nb.notifier_call = refusing_listener::call;
    ASSERT_EQ(register_fib_notifier(net, &l.nb, nullptr, nullptr), 0);
    ack r = add_mp("2001:db8:90::", 48, {{a.ifindex(), 1, "fe80::1"}, {b.ifindex(), 1, "fe80::2"}});
    EXPECT_EQ(unregister_fib_notifier(net, &l.nb), 0);
    EXPECT_EQ(r.error, -EBUSY);
    EXPECT_EQ(l.refused, 1) << "the group is offered once";
    EXPECT_TRUE(routes_at("2001:db8:90::", 48).empty());
    // The group was announced, then each member's deletion.
    auto msgs = heard();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].type, RTM_NEWROUTE);
    EXPECT_EQ(msgs[0].hops().size(), 2u);
    EXPECT_EQ(msgs[1].type, RTM_DELROUTE);
    EXPECT_EQ(msgs[2].type, RTM_DELROUTE);
}

TEST_F(Rt6MultipathTest, ARepeatedMemberLeavesNoRoute)
{
    ack r = add_mp("2001:db8:21::", 48, {{a.ifindex(), 1, "fe80::1"}, {a.ifindex(), 2, "fe80::1"}});
    EXPECT_EQ(r.error, -EEXIST);
    EXPECT_TRUE(routes_at("2001:db8:21::", 48).empty());
    EXPECT_TRUE(heard().empty());
}

TEST_F(Rt6MultipathTest, AMemberFailingAtInsertionRollsTheGroupBack)
{
    // The route already there repeats the second member: that insertion fails after the first
    // member joined the existing route's group.
    ASSERT_EQ(add("2001:db8:22::", 48, "fe80::2", b.ifindex()).error, 0);
    heard();
    ack r = add_mp("2001:db8:22::", 48, {{a.ifindex(), 1, "fe80::1"}, {b.ifindex(), 1, "fe80::2"}});
    EXPECT_EQ(r.error, -EEXIST);
    auto rts = routes_at("2001:db8:22::", 48);
    ASSERT_EQ(rts.size(), 1u) << "the table as it was";
    EXPECT_TRUE(gw_is(rts[0], "fe80::2"));
    EXPECT_EQ(rts[0]->sibling_count, 0u);
    // The listeners: one RTM_NEWROUTE for what was inserted, then its deletion.
    auto msgs = heard();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].type, RTM_NEWROUTE);
    EXPECT_EQ(msgs[1].type, RTM_DELROUTE);
    ASSERT_NE(msgs[1].find(RTA_GATEWAY), nullptr);
    in6_addr gw1 = addr6("fe80::1");
    EXPECT_EQ(std::memcmp(msgs[1].find(RTA_GATEWAY)->data.data(), &gw1, 16), 0);
}

TEST_F(Rt6MultipathTest, DeletionTakesTheGroupWholeOrByMember)
{
    const std::vector<hop_spec> three = {{a.ifindex(), 1, "fe80::1"}, {b.ifindex(), 1, "fe80::2"},
                                         {c.ifindex(), 1, "fe80::3"}};
    // Without a gateway the whole group goes, announced by one message listing three nexthops.
    ASSERT_EQ(add_mp("2001:db8:23::", 48, three).error, 0);
    heard();
    {
        auto m = route_req(RTM_DELROUTE, "2001:db8:23::", 48, nullptr, 0, 0);
        ASSERT_EQ(ask(fd, m).error, 0);
    }
    EXPECT_TRUE(routes_at("2001:db8:23::", 48).empty());
    auto msgs = heard();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, RTM_DELROUTE);
    EXPECT_EQ(msgs[0].hops().size(), 3u);

    // With the second member's gateway only that member goes.
    ASSERT_EQ(add_mp("2001:db8:23::", 48, three).error, 0);
    {
        auto m = route_req(RTM_DELROUTE, "2001:db8:23::", 48, "fe80::2", 0, 0);
        ASSERT_EQ(ask(fd, m).error, 0);
    }
    auto rts = routes_at("2001:db8:23::", 48);
    ASSERT_EQ(rts.size(), 2u);
    EXPECT_TRUE(gw_is(rts[0], "fe80::1"));
    EXPECT_TRUE(gw_is(rts[1], "fe80::3"));
    EXPECT_EQ(rts[0]->sibling_count, 1u);

    // Record by record: a record of no route is remembered as -ESRCH, the next one still goes.
    EXPECT_EQ(del_mp("2001:db8:23::", 48, {{a.ifindex(), 1, "fe80::9"}, {c.ifindex(), 1, "fe80::3"}}).error,
              -ESRCH);
    rts = routes_at("2001:db8:23::", 48);
    ASSERT_EQ(rts.size(), 1u);
    EXPECT_TRUE(gw_is(rts[0], "fe80::1"));
    EXPECT_EQ(rts[0]->sibling_count, 0u);
}

TEST_F(Rt6MultipathTest, APlainDeleteTakesTheFirstRouteOfTheNode)
{
    auto m1 = route_req(RTM_NEWROUTE, "2001:db8:24::", 48, "fe80::1", a.ifindex());
    m1.u32a(RTA_PRIORITY, 10);
    ASSERT_EQ(ask(fd, m1).error, 0);
    auto m2 = route_req(RTM_NEWROUTE, "2001:db8:24::", 48, "fe80::2", b.ifindex());
    m2.u32a(RTA_PRIORITY, 20);
    ASSERT_EQ(ask(fd, m2).error, 0);
    // Metric and protocol select; a wrong one matches nothing.
    auto wrong = route_req(RTM_DELROUTE, "2001:db8:24::", 48, nullptr, 0, 0);
    wrong.u32a(RTA_PRIORITY, 30);
    EXPECT_EQ(ask(fd, wrong).error, -ESRCH);
    auto plain = route_req(RTM_DELROUTE, "2001:db8:24::", 48, nullptr, 0, 0);
    ASSERT_EQ(ask(fd, plain).error, 0);
    auto rts = routes_at("2001:db8:24::", 48);
    ASSERT_EQ(rts.size(), 1u);
    EXPECT_EQ(rts[0]->metric, 20u);
}

}  // namespace
