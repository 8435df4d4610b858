// IPv6 nexthops beyond the IPv6 routes' own: nexthop objects of family 10 and the IPv6 routes
// that name them by id, and IPv4 routes through an IPv6 gateway.
#include "route_msg_fixture.h"

#include <map>

#include "../../ipv4/ifaddr_helper.h"
#include "lwip_wire.h"

#include <orvek/arp.h>
#include <orvek/byteorder.h>
#include <orvek/in6.h>
#include <orvek/net.h>
#include <orvek/nexthop.h>
#include <orvek/route.h>

using namespace orvek;
using namespace rt6msg;

namespace {

// Drives nexthop objects over the fixture's netlink socket and checks three views of the result:
// the kernel's acks and dumps, the announcements heard(), and the kernel structures read directly
// in the same process. The ids put in objects outlive a test body and are deleted in TearDown.
class Rt6NexthopTest : public Rt6MsgTest {
protected:
    nic6 a{"r6na%d"};
    // Ids to delete in TearDown, front to back. add_object appends by itself; a test that builds
    // its message by hand has to enter the id too, and one that deletes an object takes it out.
    std::vector<u32> objects;

    void TearDown() override
    {
        // Done before the base class's TearDown, because the deletions still need the fixture's
        // socket. The acks are not looked at, so an id that has already gone, for example with its
        // device or its group, does no harm.
        for (u32 id : objects) {
            msg_builder m(RTM_DELNEXTHOP, NLM_F_REQUEST | NLM_F_ACK);
            nhmsg h{};
            m.raw(&h, sizeof(h));
            m.u32a(NHA_ID, id);
            ask(fd, m);
        }
        Rt6MsgTest::TearDown();
    }

    // Sends one RTM_NEWNEXTHOP and returns the kernel's ack, so that callers can test refusals as
    // well. An oif of 0 and a null gw6 leave their attributes out altogether, which is how the
    // tests ask for an object without a device or a gateway.
    ack add_object(u32 id, u8 family, int oif, const char* gw6, bool blackhole = false)
    {
        msg_builder m(RTM_NEWNEXTHOP, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
        nhmsg h{};
        h.nh_family = family;
        h.nh_protocol = RTPROT_STATIC;
        m.raw(&h, sizeof(h));
        m.u32a(NHA_ID, id);
        // The blackhole attribute is a flag: its presence counts and it has no payload.
        if (blackhole)
            m.attr(NHA_BLACKHOLE, nullptr, 0);
        if (oif)
            m.u32a(NHA_OIF, u32(oif));
        if (gw6)
            addr_attr(m, NHA_GATEWAY, gw6);
        ack r = ask(fd, m);
        // A refused object has no id to delete later, so it is not entered.
        if (!r.error)
            objects.push_back(id);
        return r;
    }
    // Adds a /64 route whose only nexthop information is the object's id; no gateway or device
    // attribute goes with it. A src_len other than 0 adds a source prefix, which the kernel is
    // expected to refuse together with an id.
    ack route_by_id(const char* dst, u32 id, u8 src_len = 0)
    {
        rtmsg r = hdr(64);
        r.rtm_src_len = src_len;
        auto m = req(RTM_NEWROUTE, r);
        addr_attr(m, RTA_DST, dst);
        if (src_len)
            addr_attr(m, RTA_SRC, "2001:db8:ffff::");
        m.u32a(RTA_NH_ID, id);
        return ask(fd, m);
    }
    // A missing attribute or one of another length gives false, so callers may pass the result of
    // find() unchecked.
    static bool addr_is(const attr_view* v, const char* text)
    {
        in6_addr want = addr6(text);
        return v && v->data.size() == 16 && std::memcmp(v->data.data(), &want, 16) == 0;
    }
    // Asks for the table entry that matches dst instead of the route resolved for that one
    // address, so the answer carries the entry's own attributes such as RTA_NH_ID. With no answer
    // at all, at(0) throws and ends the test, since EXPECT_GE alone would let it run on.
    route_msg fib_match(const char* dst)
    {
        rtmsg r = hdr(128, 0, 0);
        r.rtm_protocol = 0;
        r.rtm_flags = RTM_F_FIB_MATCH;
        auto m = req(RTM_GETROUTE, r, 0);
        addr_attr(m, RTA_DST, dst);
        auto answers = request(fd, m);
        EXPECT_GE(answers.size(), 1u);
        EXPECT_EQ(answers.at(0).h.nlmsg_type, RTM_NEWROUTE);
        return parse_route(answers.at(0));
    }
};

// A deletion of the cached entry (RTM_F_CLONED) of a destination, through
// a route with its own nexthop or with an object: it removes the entry and
// leaves the route, and fails with ESRCH where the route has none.
TEST_F(Rt6NexthopTest, DeletingACachedEntryNeedsOneThere)
{
    // Both by_object cases name this object, so their routes share one nexthop and with it one
    // store of cached entries; the different prefixes keep the cases apart.
    ASSERT_EQ(add_object(67, AF_INET6, a.ifindex(), "fe80::67").error, 0);
    struct cached_case {
        const char* name;
        const char* prefix;
        bool by_object;
        bool cached;
        int want;
    };
    // Own nexthop or object, crossed with entry or no entry. The prefixes end in "::" because the
    // loop appends "44" to form the host: "2001:db8:67::" becomes 2001:db8:67::44.
    const cached_case cases[] = {
        {"its own nexthop, an entry", "2001:db8:67::", false, true, 0},
        {"its own nexthop, none", "2001:db8:68::", false, false, -ESRCH},
        {"an object, an entry", "2001:db8:69::", true, true, 0},
        {"an object, none", "2001:db8:6a::", true, false, -ESRCH},
    };
    for (const cached_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.by_object ? route_by_id(c.prefix, 67).error : add(c.prefix, 64, "fe80::1", a.ifindex()).error,
                  0);
        fib6_info* rt = routes_at(c.prefix, 64).at(0);
        // The cache functions take a lookup result, so one is put together by hand from the route.
        // The nexthop comes from the object if the route names one, where the callback accepts the
        // first nexthop offered, and from the route itself otherwise.
        fib6_result res{};
        res.f6i = rt;
        res.nh = rt->nh ? nexthop_find_fib6_nh(rt->nh, [](fib6_nh*) { return true; }) : rt->fib6_nh;
        res.fib6_flags = rt->flags;
        res.fib6_type = rt->type;
        const std::string host = std::string(c.prefix) + "44";
        in6_addr d = addr6(host.c_str());
        // Plants the entry directly, as an exception of the route for this one host, so no packet
        // or path MTU message is needed to create it.
        if (c.cached) {
            rcu_read_lock();
            rt6_info* clone = ip6_rt_cache_alloc(&res, &d, nullptr);
            rcu_read_unlock();
            ASSERT_NE(clone, nullptr);
            ASSERT_EQ(rt6_insert_exception(clone, &res), 0);
        }
        // A cached entry belongs to a single address, so the request names the /128 host although
        // the route is a /64. RTM_F_CLONED is what turns the deletion from the route to its cached
        // entry.
        rtmsg r = hdr(128);
        r.rtm_flags = RTM_F_CLONED;
        auto m = req(RTM_DELROUTE, r, 0);
        addr_attr(m, RTA_DST, host.c_str());
        EXPECT_EQ(ask(fd, m).error, c.want);
        rcu_read_lock();
        // Holds in all four cases: the entry was either removed by the request or never planted.
        EXPECT_EQ(rt6_find_cached_rt(&res, &d, nullptr), nullptr);
        rcu_read_unlock();
        EXPECT_EQ(routes_at(c.prefix, 64).size(), 1u) << "the route stays";
    }
}

TEST_F(Rt6NexthopTest, RoutesByIdUseTheObjectAndGoWithIt)
{
    ASSERT_EQ(add_object(61, AF_INET6, a.ifindex(), "fe80::61").error, 0);
    ASSERT_EQ(route_by_id("2001:db8:80::", 61).error, 0);
    auto rts = routes_at("2001:db8:80::", 64);
    ASSERT_EQ(rts.size(), 1u);
    // The route points to the shared object and does not carry a nexthop of its own.
    ASSERT_NE(rts[0]->nh, nullptr);
    EXPECT_EQ(rts[0]->nh->id, 61u);
    route_msg r = fib_match("2001:db8:80::1");
    ASSERT_NE(r.find(RTA_NH_ID), nullptr);
    EXPECT_EQ(r.find(RTA_NH_ID)->u32v(), 61u);
    EXPECT_EQ(r.rtm.rtm_type, RTN_UNICAST);

    // A blackhole object makes its routes blackhole routes: a query meets the blackhole's error,
    // a dump shows the type.
    ASSERT_EQ(add_object(62, AF_INET6, 0, nullptr, true).error, 0);
    ASSERT_EQ(route_by_id("2001:db8:81::", 62).error, 0);
    {
        rtmsg q = hdr(128, 0, 0);
        auto m = req(RTM_GETROUTE, q, 0);
        addr_attr(m, RTA_DST, "2001:db8:81::1");
        EXPECT_EQ(ask(fd, m).error, -EINVAL);
        msg_builder d(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
        rtmsg r{};
        r.rtm_family = AF_INET6;
        d.raw(&r, sizeof(r));
        // Counts the routes that name an object. Two are expected, the one through 61 and the one
        // through 62; routes without RTA_NH_ID are passed over, so the fixture's other routes do
        // not matter.
        int seen = 0;
        for (auto& x : request(fd, d)) {
            if (x.h.nlmsg_type != RTM_NEWROUTE)
                continue;
            route_msg rm = parse_route(x);
            const attr_view* id = rm.find(RTA_NH_ID);
            if (!id)
                continue;
            seen++;
            EXPECT_EQ(rm.rtm.rtm_type, id->u32v() == 62 ? RTN_BLACKHOLE : RTN_UNICAST);
        }
        EXPECT_EQ(seen, 2);
    }
    // So does the simple lookup, whether or not the flow names an interface that matches nothing.
    for (int oif : {0, a.ifindex(), net->loopback_dev->ifindex}) {
        in6_addr d = addr6("2001:db8:81::1");
        rt6_info* rt = rt6_lookup(net, &d, nullptr, oif, nullptr, 0);
        EXPECT_EQ(rt, nullptr) << "oif " << oif;
        // A route returned against expectation carries a reference, which has to be dropped before
        // the next round.
        if (rt)
            dst_release(&rt->dst);
    }

    // The checks a route makes of the object it names.
    ASSERT_EQ(add_object(63, AF_INET, 0, nullptr, true).error, 0);
    // Object 63 is a blackhole, which needs neither device nor gateway, so its IPv4 family is the
    // one thing the route can be refused for.
    ack refused = route_by_id("2001:db8:82::", 63);
    EXPECT_EQ(refused.error, -EINVAL);
    EXPECT_EQ(refused.msg, "IPv6 routes can not use an IPv4 nexthop");
    // Object 61 is valid and already in use by another route; here the /48 source prefix alone
    // causes the refusal.
    refused = route_by_id("2001:db8:83::", 61, 48);
    EXPECT_EQ(refused.error, -EINVAL);
    EXPECT_EQ(refused.msg, "IPv6 routes using source address can not use nexthop objects");

    // Deleting the object deletes its routes.
    heard();
    msg_builder m(RTM_DELNEXTHOP, NLM_F_REQUEST | NLM_F_ACK);
    nhmsg h{};
    m.raw(&h, sizeof(h));
    m.u32a(NHA_ID, 61);
    ASSERT_EQ(ask(fd, m).error, 0);
    // 61 was the first object added, so it is at the front. The ids 62 and 63 stay for TearDown.
    objects.erase(objects.begin());
    EXPECT_TRUE(routes_at("2001:db8:80::", 64).empty());
}

// Deleting a cached entry of a route through a group asks each member in
// turn: a member whose entry for the destination is on another device than
// the request names is passed over, and the member on that device loses
// its entry.
TEST_F(Rt6NexthopTest, ACachedEntryIsDeletedFromTheMemberOnTheNamedDevice)
{
    // A second device is needed so that the request's RTA_OIF can tell the two members apart. It
    // is local to the test and so goes before TearDown runs.
    nic6 b{"r6nb%d"};
    ASSERT_EQ(add_object(71, AF_INET6, a.ifindex(), "fe80::71").error, 0);
    ASSERT_EQ(add_object(72, AF_INET6, b.ifindex(), "fe80::72").error, 0);
    {
        msg_builder m(RTM_NEWNEXTHOP, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
        nhmsg h{};
        h.nh_family = AF_UNSPEC;
        m.raw(&h, sizeof(h));
        m.u32a(NHA_ID, 73);
        // The fields after the id stay 0; a weight field of 0 stands for weight 1.
        nexthop_grp grp[2] = {{71, 0, 0, 0}, {72, 0, 0, 0}};
        m.attr(NHA_GROUP, grp, sizeof(grp));
        ASSERT_EQ(ask(fd, m).error, 0);
        // Put at the front so that TearDown deletes the group before its members 71 and 72.
        objects.insert(objects.begin(), 73);
    }
    ASSERT_EQ(route_by_id("2001:db8:90::", 73).error, 0);
    auto rts = routes_at("2001:db8:90::", 64);
    ASSERT_EQ(rts.size(), 1u);
    in6_addr d = addr6("2001:db8:90::5");
    // Each member gets an entry for the destination.
    std::vector<fib6_result> members;
    // Collects one lookup result per member in the order the group is walked. The checks below
    // rely on members[0] being 71 on device a and members[1] being 72 on device b.
    nexthop_for_each_fib6_nh(rts[0]->nh, [&](fib6_nh* nh) {
        fib6_result res{};
        res.f6i = rts[0];
        res.nh = nh;
        res.fib6_flags = rts[0]->flags;
        res.fib6_type = rts[0]->type;
        members.push_back(res);
    });
    ASSERT_EQ(members.size(), 2u);
    // The same destination is cached twice without a clash, because an entry is kept with the
    // member's nexthop and not with the route.
    for (const fib6_result& res : members) {
        rcu_read_lock();
        rt6_info* nrt = ip6_rt_cache_alloc(&res, &d, nullptr);
        rcu_read_unlock();
        ASSERT_NE(nrt, nullptr);
        ASSERT_EQ(rt6_insert_exception(nrt, &res), 0);
    }
    // The guard covers the lookup until the lambda returns, and only whether something was found
    // leaves it, never the pointer.
    auto cached = [&](const fib6_result& res) {
        rcu_read_guard r;
        return rt6_find_cached_rt(&res, &d, nullptr) != nullptr;
    };
    // Both entries must be seen to exist first; otherwise the later check that one is gone would
    // prove nothing.
    ASSERT_TRUE(cached(members[0]));
    ASSERT_TRUE(cached(members[1]));

    rtmsg r = hdr(128);
    r.rtm_flags = RTM_F_CLONED;
    auto m = req(RTM_DELROUTE, r, 0);
    addr_attr(m, RTA_DST, "2001:db8:90::5");
    // Names the second member's device, so the walk has to get past the first member, which does
    // hold an entry for this destination.
    m.u32a(RTA_OIF, u32(b.ifindex()));
    EXPECT_EQ(ask(fd, m).error, 0);
    EXPECT_TRUE(cached(members[0])) << "the entry on the first member's device stays";
    EXPECT_FALSE(cached(members[1])) << "the entry on the named device goes";

    // Without a device every member is asked: both entries go.
    {
        // The request above took the second member's entry, so it is planted again. The first
        // member still has its own, and both are present for the request without a device.
        rcu_read_lock();
        rt6_info* nrt = ip6_rt_cache_alloc(&members[1], &d, nullptr);
        rcu_read_unlock();
        ASSERT_NE(nrt, nullptr);
        ASSERT_EQ(rt6_insert_exception(nrt, &members[1]), 0);
    }
    ASSERT_TRUE(cached(members[1]));
    auto all = req(RTM_DELROUTE, r, 0);
    addr_attr(all, RTA_DST, "2001:db8:90::5");
    EXPECT_EQ(ask(fd, all).error, 0);
    EXPECT_FALSE(cached(members[0]));
    EXPECT_FALSE(cached(members[1]));
}

TEST_F(Rt6NexthopTest, AReplacedObjectAnnouncesItsRoutesInCompatibilityMode)
{
    ASSERT_EQ(add_object(66, AF_INET6, a.ifindex(), "fe80::66").error, 0);
    ASSERT_EQ(route_by_id("2001:db8:84::", 66).error, 0);
    // With the mode off, replacing the object is silent towards route listeners; with it on, the
    // one route that uses the object is announced again.
    for (u8 compat : {0, 1}) {
        SCOPED_TRACE(int(compat));
        net->ipv4.sysctl_nexthop_compat_mode = compat;
        // Drops what was heard so far, so that the count below covers this replacement alone.
        heard();
        msg_builder m(RTM_NEWNEXTHOP, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE);
        nhmsg h{};
        h.nh_family = AF_INET6;
        h.nh_protocol = RTPROT_STATIC;
        m.raw(&h, sizeof(h));
        m.u32a(NHA_ID, 66).u32a(NHA_OIF, u32(a.ifindex()));
        // The gateway changes in both rounds, from fe80::66 to fe80::67 and then to fe80::68, so
        // neither request repeats what the object already holds.
        addr_attr(m, NHA_GATEWAY, compat ? "fe80::68" : "fe80::67");
        ASSERT_EQ(ask(fd, m).error, 0);
        auto msgs = heard();
        // The setting doubles as the expected count: 0 messages for 0, and 1 for 1.
        ASSERT_EQ(msgs.size(), size_t(compat));
        if (compat) {
            EXPECT_EQ(msgs[0].type, RTM_NEWROUTE);
            EXPECT_TRUE(msgs[0].flags & NLM_F_REPLACE);
            EXPECT_EQ(msgs[0].find(RTA_NH_ID)->u32v(), 66u);
            // In compatibility mode the object's nexthop is written out too.
            EXPECT_TRUE(addr_is(msgs[0].find(RTA_GATEWAY), "fe80::68"));
        }
    }
    net->ipv4.sysctl_nexthop_compat_mode = 0;
}

// A hash-threshold group of IPv6 members spreads flows over them by their
// thresholds, as a group of IPv4 members does.
TEST_F(Rt6NexthopTest, FlowsOverIpv6MembersFollowTheThresholds)
{
    ASSERT_EQ(add_object(71, AF_INET6, a.ifindex(), "fe80::71").error, 0);
    ASSERT_EQ(add_object(72, AF_INET6, a.ifindex(), "fe80::72").error, 0);
    msg_builder m(RTM_NEWNEXTHOP, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
    nhmsg h{};
    m.raw(&h, sizeof(h));
    m.u32a(NHA_ID, 73);
    // Zeroed weights give both members weight 1, so each gets half of the 31-bit hash space: 71 up
    // to 0x3fffffff and 72 up to 0x7fffffff. The hash 0x10000000 below therefore selects 71, and
    // 0x70000000 selects 72.
    nexthop_grp grp[2] = {};
    grp[0].id = 71;
    grp[1].id = 72;
    m.attr(NHA_GROUP, grp, sizeof(grp));
    ASSERT_EQ(ask(fd, m).error, 0);
    // Here the group comes after its members, so TearDown deletes 71 and 72 first and the group's
    // own id last.
    objects.push_back(73);
    // The lookup takes no reference on the group, so the pointer is used only inside this read
    // section.
    rcu_read_lock();
    nexthop* g = nexthop_find_by_id(net, 73);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(nexthop_select_path(g, 0x10000000)->id, 71u);
    EXPECT_EQ(nexthop_select_path(g, 0x70000000)->id, 72u);
    rcu_read_unlock();
}

TEST_F(Rt6NexthopTest, AnObjectOfFamily10IsCheckedAsARouteNexthop)
{
    // A gateway that is not link-local must itself be reachable by a route through the device, and
    // the test adds none for this prefix.
    ack r = add_object(64, AF_INET6, a.ifindex(), "2001:db8:99::1");
    EXPECT_EQ(r.error, -EHOSTUNREACH) << "a global gateway no route reaches";
    // A link-local address means nothing without an interface, so the missing device makes the
    // object invalid.
    r = add_object(65, AF_INET6, 0, "fe80::1");
    EXPECT_EQ(r.error, -EINVAL);
}

TEST_F(Rt6NexthopTest, AnIPv4RouteLeavesThroughAnIPv6Gateway)
{
    // The first case installs the route and the other two are refused. They reuse its prefix with
    // NLM_F_EXCL and still expect -EINVAL, so the gateway check has to answer before the check for
    // an existing route.
    struct {
        const char* what;
        int oif;
        const char* gw;
        int error;
        const char* msg;
    } cases[] = {
        {"a link-local gateway on the device", a.ifindex(), "fe80::4", 0, ""},
        {"a link-local gateway without a device", 0, "fe80::4", -EINVAL, "Egress device not specified"},
        {"a multicast gateway", a.ifindex(), "ff02::1", -EINVAL, "Invalid gateway address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        msg_builder m(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
        rtmsg r{};
        r.rtm_family = AF_INET;
        r.rtm_dst_len = 24;
        r.rtm_table = RT_TABLE_MAIN;
        r.rtm_protocol = RTPROT_STATIC;
        r.rtm_type = RTN_UNICAST;
        m.raw(&r, sizeof(r));
        u8 dst[4] = {198, 51, 100, 0};
        m.attr(RTA_DST, dst, 4);
        // RTA_VIA holds a 16-bit address family in host order and then the address: 2 + 16 = 18
        // bytes. Writing the family in the first byte and 0 in the second is the little-endian
        // form.
        u8 via[18] = {AF_INET6, 0};
        in6_addr g = addr6(c.gw);
        std::memcpy(via + 2, &g, 16);
        m.attr(RTA_VIA, via, sizeof via);
        if (c.oif)
            m.u32a(RTA_OIF, u32(c.oif));
        ack got = ask(fd, m);
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(got.msg, c.msg);
    }
    // The route reads back with its gateway in RTA_VIA and the device.
    msg_builder d(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
    rtmsg r{};
    r.rtm_family = AF_INET;
    d.raw(&r, sizeof(r));
    // The checks in the loop run only for a matching route, so without this flag an empty dump
    // would pass.
    bool found = false;
    for (auto& x : request(fd, d)) {
        if (x.h.nlmsg_type != RTM_NEWROUTE)
            continue;
        route_msg rm = parse_route(x);
        const attr_view* via = rm.find(RTA_VIA);
        if (rm.rtm.rtm_dst_len != 24 || !via)
            continue;
        found = true;
        in6_addr g = addr6("fe80::4");
        ASSERT_EQ(via->data.size(), 18u);
        EXPECT_EQ(std::memcmp(via->data.data() + 2, &g, 16), 0);
        ASSERT_NE(rm.find(RTA_OIF), nullptr);
        EXPECT_EQ(int(rm.find(RTA_OIF)->u32v()), a.ifindex());
    }
    EXPECT_TRUE(found);
    // The IPv4 route goes again.
    msg_builder del(RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK);
    // Prefix length, table and destination are enough to select the route. It names no object, so
    // deleting objects in TearDown would not remove it.
    rtmsg dr{};
    dr.rtm_family = AF_INET;
    dr.rtm_dst_len = 24;
    dr.rtm_table = RT_TABLE_MAIN;
    del.raw(&dr, sizeof(dr));
    u8 dst[4] = {198, 51, 100, 0};
    del.attr(RTA_DST, dst, 4);
    EXPECT_EQ(ask(fd, del).error, 0);
}

// IPv4 routes through nexthop objects of family 10, a single one and a
// group holding one: lookups find them, dumps name the objects, and the
// packets leave with the link-layer address of the IPv6 gateway's neighbour
// entry, from the device's IPv4 address.
TEST_F(Rt6NexthopTest, IPv4RoutesUseIPv6ObjectsAndSendToTheirNeighbours)
{
    static const u8 own_mac[6] = {0x02, 0, 0, 0, 0x90, 0x01};
    static const u8 mac91[6] = {0x02, 0, 0, 0, 0x90, 0x91};
    static const u8 mac92[6] = {0x02, 0, 0, 0, 0x90, 0x92};
    // The fixture's device a does not serve here: the test reads the frames that were sent, which
    // needs a device with a data path and known addresses.
    wired_nic w;
    w.up("r6nv%d", own_mac, 1500);
    const be32 own = cpu_to_be32(0xC0000201u);     // 192.0.2.1/24
    const be32 v4gw = cpu_to_be32(0xC0000232u);    // 192.0.2.50, unreachable
    const be32 single_dst = cpu_to_be32(0xC6336407u);  // 198.51.100.7
    const be32 group_dst = cpu_to_be32(0xCB007107u);   // 203.0.113.7
    rtnl_lock();
    fibtest::insert_ifa(w.dev, own, 24, true);
    rtnl_unlock();
    std::vector<neighbour*> held;
    // The entries go, then the device with its objects and their routes.
    struct cleanup {
        std::vector<neighbour*>& held;
        wired_nic& w;
        // Runs on an early return from a failed ASSERT too, and before TearDown. The references go
        // first because down() expects that no neighbour entry still holds the device's IPv6
        // state.
        ~cleanup()
        {
            for (neighbour* n : held)
                neigh_release(n);
            w.down();
        }
    } done{held, w};
    // Creates an entry in the given state and keeps the reference from neigh_create in held.
    // Failures are reported with EXPECT, since an ASSERT would return from the lambda with the
    // RTNL lock still held.
    auto neighbour_in = [&](neigh_table* tbl, const void* key, const u8* mac, u8 state) {
        rtnl_lock();
        neighbour* n = neigh_create(tbl, key, w.dev);
        EXPECT_FALSE(IS_ERR(n));
        if (!IS_ERR(n)) {
            EXPECT_EQ(neigh_update(n, mac, state, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0), 0);
            held.push_back(n);
        }
        rtnl_unlock();
    };
    const in6_addr gw91 = addr6("fe80::91"), gw92 = addr6("fe80::92");
    // A permanent entry needs no resolution, so a packet leaves at once and no neighbour
    // solicitation appears among the frames counted later.
    neighbour_in(&nd_tbl, &gw91, mac91, NUD_PERMANENT);
    neighbour_in(&nd_tbl, &gw92, mac92, NUD_PERMANENT);
    neighbour_in(neigh_tables[NEIGH_TBL_ARP], &v4gw, nullptr, NUD_UNREACHABLE);

    ASSERT_EQ(add_object(91, AF_INET6, w.dev->ifindex, "fe80::91").error, 0);
    ASSERT_EQ(add_object(92, AF_INET6, w.dev->ifindex, "fe80::92").error, 0);
    {
        msg_builder m(RTM_NEWNEXTHOP, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
        // Written out by hand because add_object can only encode an IPv6 gateway.
        nhmsg h{};
        h.nh_family = AF_INET;
        h.nh_protocol = RTPROT_STATIC;
        m.raw(&h, sizeof(h));
        m.u32a(NHA_ID, 94).u32a(NHA_OIF, u32(w.dev->ifindex));
        m.attr(NHA_GATEWAY, &v4gw, 4);
        ASSERT_EQ(ask(fd, m).error, 0);
        objects.push_back(94);
    }
    {
        // The IPv4 member comes first; its neighbour has failed.
        msg_builder m(RTM_NEWNEXTHOP, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
        nhmsg h{};
        m.raw(&h, sizeof(h));
        m.u32a(NHA_ID, 95);
        nexthop_grp grp[2] = {};
        grp[0].id = 94;
        grp[1].id = 92;
        m.attr(NHA_GROUP, grp, sizeof(grp));
        ASSERT_EQ(ask(fd, m).error, 0);
        objects.push_back(95);
    }
    auto route4 = [&](be32 to, u32 id) {
        be32 dst = be32(u32(to) & u32(inet_make_mask(24)));
        msg_builder m(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
        rtmsg r{};
        r.rtm_family = AF_INET;
        r.rtm_dst_len = 24;
        r.rtm_table = RT_TABLE_MAIN;
        r.rtm_protocol = RTPROT_STATIC;
        r.rtm_type = RTN_UNICAST;
        m.raw(&r, sizeof(r));
        m.attr(RTA_DST, &dst, 4);
        m.u32a(RTA_NH_ID, id);
        return ask(fd, m);
    };
    ASSERT_EQ(route4(single_dst, 91).error, 0);
    ASSERT_EQ(route4(group_dst, 95).error, 0);

    // The output lookup of each ends at the object's IPv6 gateway, with the
    // device's IPv4 address as source.
    struct {
        const char* what;
        be32 dst;
        const in6_addr* gw;
        const u8* mac;
    } cases[] = {
        {"a single IPv6 object", single_dst, &gw91, mac91},
        {"a group whose usable member is IPv6", group_dst, &gw92, mac92},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the destination is given; the lookup writes the source address it chose back into
        // fl4, which is checked below.
        ipv4_flow fl4{};
        fl4.daddr = c.dst;
        rtable* rt = ip_route_output_key_hash(net, &fl4, nullptr);
        ASSERT_FALSE(IS_ERR(rt)) << PTR_ERR(rt);
        EXPECT_EQ(rt->dst.device, w.dev);
        EXPECT_EQ(rt->rt_gw_family, AF_INET6);
        EXPECT_EQ(std::memcmp(&rt->rt_gw6, c.gw, 16), 0);
        EXPECT_EQ(fl4.saddr, own);
        ip_rt_put(rt);

        // The lookup shows the choice of route; a real datagram shows that output then uses the
        // IPv6 neighbour's address for an IPv4 packet. Nothing has to receive it, as the frame is
        // read from the device.
        socket* s = nullptr;
        ASSERT_EQ(sock_create_kern(net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = cpu_to_be16(9);
        to.sin_addr.s_addr = c.dst;
        msghdr mh{};
        mh.msg_name = &to;
        mh.msg_namelen = sizeof to;
        u8 payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        kvec v = {payload, sizeof payload};
        EXPECT_EQ(kernel_sendmsg(s, &mh, &v, 1, sizeof payload), int(sizeof payload));
        sock_release(s);
        // sent() empties the wire, and up() did so at the start, so exactly this round's datagram
        // is expected.
        auto frames = w.sent();
        ASSERT_EQ(frames.size(), 1u);
        const bytes& f = frames[0];
        // An Ethernet header of 14 bytes and an IPv4 header of 20. The last read below ends at 14
        // + 16 + 4 = 34, just inside this minimum.
        ASSERT_GE(f.size(), 14u + 20u);
        EXPECT_EQ(std::memcmp(f.data(), c.mac, 6), 0) << "to the gateway's link-layer address";
        EXPECT_EQ(std::memcmp(f.data() + 6, own_mac, 6), 0);
        // The EtherType stays 0x0800 for IPv4; the IPv6 gateway affects nothing but the
        // destination link-layer address.
        EXPECT_EQ(f[12], 0x08);
        EXPECT_EQ(f[13], 0x00);
        // Offsets 12 and 16 in the IPv4 header are the source and destination addresses.
        EXPECT_EQ(std::memcmp(f.data() + 14 + 12, &own, 4), 0);
        EXPECT_EQ(std::memcmp(f.data() + 14 + 16, &c.dst, 4), 0);
    }

    // Route dumps name the objects; in compatibility mode the single
    // object's gateway reads back as a via attribute.
    const u8 saved_compat = net->ipv4.sysctl_nexthop_compat_mode;
    for (u8 compat : {0, 1}) {
        SCOPED_TRACE(int(compat));
        net->ipv4.sysctl_nexthop_compat_mode = compat;
        msg_builder d(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
        rtmsg r{};
        r.rtm_family = AF_INET;
        d.raw(&r, sizeof(r));
        std::map<u32, route_msg> by_dst;
        for (auto& x : request(fd, d)) {
            if (x.h.nlmsg_type != RTM_NEWROUTE)
                continue;
            route_msg rm = parse_route(x);
            if (const attr_view* dst = rm.find(RTA_DST))
                by_dst[dst->u32v() | ~u32(inet_make_mask(24))] = rm;
        }
        // Keyed by the last address of each /24.
        const u32 host_bits = ~u32(inet_make_mask(24));
        // Checked before the map is indexed, because operator[] would insert an empty message for
        // a missing route.
        ASSERT_EQ(by_dst.count(u32(single_dst) | host_bits), 1u);
        ASSERT_EQ(by_dst.count(u32(group_dst) | host_bits), 1u);
        const route_msg& single = by_dst[u32(single_dst) | host_bits];
        const route_msg& group = by_dst[u32(group_dst) | host_bits];
        ASSERT_NE(single.find(RTA_NH_ID), nullptr);
        EXPECT_EQ(single.find(RTA_NH_ID)->u32v(), 91u);
        ASSERT_NE(group.find(RTA_NH_ID), nullptr);
        EXPECT_EQ(group.find(RTA_NH_ID)->u32v(), 95u);
        const attr_view* via = single.find(RTA_VIA);
        // With the mode off the dump gives the ids alone; the nexthops behind them are not spelled
        // out.
        if (!compat) {
            EXPECT_EQ(via, nullptr);
            EXPECT_EQ(group.find(RTA_MULTIPATH), nullptr);
            continue;
        }
        ASSERT_NE(via, nullptr);
        ASSERT_EQ(via->data.size(), 18u);
        EXPECT_EQ(std::memcmp(via->data.data() + 2, &gw91, 16), 0);
        ASSERT_NE(single.find(RTA_OIF), nullptr);
        EXPECT_EQ(int(single.find(RTA_OIF)->u32v()), w.dev->ifindex);
        // A group has more than one nexthop, so its members are written out as RTA_MULTIPATH and
        // not as a single via.
        EXPECT_NE(group.find(RTA_MULTIPATH), nullptr);
    }
    net->ipv4.sysctl_nexthop_compat_mode = saved_compat;
}

}  // namespace
