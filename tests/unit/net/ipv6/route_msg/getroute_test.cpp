// Route queries, dumps and announcements over NETLINK_ROUTE: the entry a lookup finds and the
// route it came from (RTM_F_FIB_MATCH), the errors of reject routes, the routes and their cached
// exception entries in a dump, hardware flags, and the announcements as the protocol analyser
// reads them.
#include "route_msg_fixture.h"

#include <cstdio>

using namespace orvek;
using namespace rt6msg;

namespace {

// Adds routes through the fixture's netlink socket, reads them back by query, dump or
// announcement, and compares the parsed attributes with what was put in. Two test devices, a and
// b, give the routes distinct outputs. Most checks pass through request() and parse_route(); the
// cached entries are built by calling the route code directly, and one test also drives the dump
// function itself. The heard() queue is shared state: a call hands over the pending announcements
// and empties it, so tests that count them first discard what earlier steps left.
class Rt6QueryTest : public Rt6MsgTest {
protected:
    nic6 a{"r6ga%d"};
    nic6 b{"r6gb%d"};

    // Asks for a single address, hence the destination length of 128. The input device is sent
    // only when nonzero, so the default is a lookup for locally sent traffic. Whatever comes back
    // is returned unparsed, because a reject route answers with an error message instead of a
    // route.
    std::vector<nl_msg> query(const char* dst, u32 flags = 0, int iif = 0)
    {
        rtmsg r = hdr(128, 0, 0);
        r.rtm_protocol = 0;
        r.rtm_flags = flags;
        auto m = req(RTM_GETROUTE, r, 0);
        addr_attr(m, RTA_DST, dst);
        if (iif)
            m.u32a(RTA_IIF, u32(iif));
        return request(fd, m);
    }
    // A missing attribute arrives as null and gives false, so the expectation fails instead of the
    // test crashing. The length is checked before the comparison reads 16 bytes.
    static bool addr_is(const attr_view* v, const char* text)
    {
        in6_addr want = addr6(text);
        return v && v->data.size() == 16 && std::memcmp(v->data.data(), &want, 16) == 0;
    }
};

TEST_F(Rt6QueryTest, AQueryAnswersWithTheEntryOrWithTheRoute)
{
    ASSERT_EQ(add("2001:db8:30::", 64, "fe80::1", a.ifindex()).error, 0);
    auto answers = query("2001:db8:30::5");
    ASSERT_GE(answers.size(), 1u);
    ASSERT_EQ(answers[0].h.nlmsg_type, RTM_NEWROUTE);
    route_msg r = parse_route(answers[0]);
    EXPECT_EQ(r.rtm.rtm_family, AF_INET6);
    // The route is a /64, but the plain answer describes the entry for one destination, so its
    // length is 128.
    EXPECT_EQ(r.rtm.rtm_dst_len, 128);
    EXPECT_EQ(r.rtm.rtm_table, RT_TABLE_MAIN);
    EXPECT_TRUE(addr_is(r.find(RTA_DST), "2001:db8:30::5"));
    EXPECT_TRUE(addr_is(r.find(RTA_GATEWAY), "fe80::1"));
    ASSERT_NE(r.find(RTA_OIF), nullptr);
    EXPECT_EQ(int(r.find(RTA_OIF)->u32v()), a.ifindex());
    EXPECT_NE(r.find(RTA_CACHEINFO), nullptr);
    EXPECT_EQ(r.find(RTA_PRIORITY)->u32v(), 1024u);

    // The route itself: its prefix, not the address asked for.
    answers = query("2001:db8:30::5", RTM_F_FIB_MATCH);
    ASSERT_GE(answers.size(), 1u);
    ASSERT_EQ(answers[0].h.nlmsg_type, RTM_NEWROUTE);
    r = parse_route(answers[0]);
    EXPECT_EQ(r.rtm.rtm_dst_len, 64);
    EXPECT_TRUE(addr_is(r.find(RTA_DST), "2001:db8:30::"));
    EXPECT_TRUE(addr_is(r.find(RTA_GATEWAY), "fe80::1"));

    // A multipath route is answered with its members.
    auto mp = multipath({{a.ifindex(), 1, "fe80::1"}, {b.ifindex(), 2, "fe80::2"}});
    auto m = req(RTM_NEWROUTE, hdr(64));
    addr_attr(m, RTA_DST, "2001:db8:31::");
    m.attr(RTA_MULTIPATH, mp.data(), mp.size());
    ASSERT_EQ(ask(fd, m).error, 0);
    // Without RTM_F_FIB_MATCH the lookup would settle on one member and the reply would show that
    // one alone.
    answers = query("2001:db8:31::9", RTM_F_FIB_MATCH);
    ASSERT_GE(answers.size(), 1u);
    ASSERT_EQ(answers[0].h.nlmsg_type, RTM_NEWROUTE);
    auto hops = parse_route(answers[0]).hops();
    ASSERT_EQ(hops.size(), 2u);
    EXPECT_EQ(hops[1].weight, 2);
}

TEST_F(Rt6QueryTest, AQueryFromADeviceAndAPreferredSource)
{
    // The preferred source is an address of this host on the route's device.
    local_addrs().push_back({addr6("2001:db8:32::100"), a.dev});
    auto m = route_req(RTM_NEWROUTE, "2001:db8:33::", 64, "fe80::1", a.ifindex());
    addr_attr(m, RTA_PREFSRC, "2001:db8:32::100");
    ASSERT_EQ(ask(fd, m).error, 0);
    // As if received on b: the reply names the input device and the route's source.
    auto answers = query("2001:db8:33::5", 0, b.ifindex());
    ASSERT_GE(answers.size(), 1u);
    ASSERT_EQ(answers[0].h.nlmsg_type, RTM_NEWROUTE);
    route_msg r = parse_route(answers[0]);
    ASSERT_NE(r.find(RTA_IIF), nullptr);
    EXPECT_EQ(int(r.find(RTA_IIF)->u32v()), b.ifindex());
    EXPECT_TRUE(addr_is(r.find(RTA_PREFSRC), "2001:db8:32::100"));
    // The input device does not decide the output: asked as if from b, the route still leaves by
    // a.
    EXPECT_EQ(int(r.find(RTA_OIF)->u32v()), a.ifindex());
    // A route message of the route itself carries the source too.
    answers = query("2001:db8:33::5", RTM_F_FIB_MATCH);
    ASSERT_GE(answers.size(), 1u);
    ASSERT_EQ(answers[0].h.nlmsg_type, RTM_NEWROUTE);
    EXPECT_TRUE(addr_is(parse_route(answers[0]).find(RTA_PREFSRC), "2001:db8:32::100"));
}

TEST_F(Rt6QueryTest, RejectRoutesAnswerWithTheirErrors)
{
    // The four prefixes are separate /48s, so no case can match the route of an earlier one and
    // nothing has to be removed between them.
    struct {
        const char* dst;
        u8 type;
        int error;
    } cases[] = {
        {"2001:db8:40::", RTN_UNREACHABLE, -EHOSTUNREACH},
        {"2001:db8:41::", RTN_PROHIBIT, -EACCES},
        {"2001:db8:42::", RTN_BLACKHOLE, -EINVAL},
        {"2001:db8:43::", RTN_POLICY_FAILED, -EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.type));
        auto m = req(RTM_NEWROUTE, hdr(48, c.type));
        addr_attr(m, RTA_DST, c.dst);
        ASSERT_EQ(ask(fd, m).error, 0);
        // Appending a digit makes a host address inside the prefix: "2001:db8:40::" becomes
        // "2001:db8:40::1".
        std::string q = std::string(c.dst) + "1";
        auto answers = query(q.c_str());
        // The error takes the place of the route message, so exactly one message is expected and
        // it is read as an acknowledgement.
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(read_ack(answers[0]).error, c.error);
    }
}

TEST_F(Rt6QueryTest, ADumpListsRoutesAndTheirCachedEntries)
{
    ASSERT_EQ(add("2001:db8:50::", 64, "fe80::1", a.ifindex()).error, 0);
    ASSERT_EQ(add("2001:db8:51::", 64, nullptr, b.ifindex()).error, 0);
    // A learned path MTU of a destination behind the first route.
    auto rts = routes_at("2001:db8:50::", 64);
    ASSERT_EQ(rts.size(), 1u);
    // Filled by hand from the route, in the shape a lookup would leave it, because the cache
    // functions take a lookup result and not a route.
    fib6_result res{};
    res.f6i = rts[0];
    res.nh = rts[0]->fib6_nh;
    res.fib6_flags = rts[0]->flags;
    res.fib6_type = rts[0]->type;
    in6_addr d = addr6("2001:db8:50::77");
    rcu_read_lock();
    rt6_info* nrt = ip6_rt_cache_alloc(&res, &d, nullptr);
    rcu_read_unlock();
    ASSERT_NE(nrt, nullptr);
    // Once inserted, the entry belongs to the route's exception table, so the test does not
    // release it.
    ASSERT_EQ(rt6_insert_exception(nrt, &res), 0);

    msg_builder m(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
    rtmsg r{};
    r.rtm_family = AF_INET6;
    m.raw(&r, sizeof(r));
    int routes = 0, cached = 0;
    bool saw_second = false;
    for (auto& x : request(fd, m)) {
        // Messages that are not routes, such as the one ending the dump, are passed over.
        if (x.h.nlmsg_type != RTM_NEWROUTE)
            continue;
        EXPECT_TRUE(x.h.nlmsg_flags & NLM_F_MULTI);
        route_msg rm = parse_route(x);
        EXPECT_EQ(rm.rtm.rtm_family, AF_INET6);
        // Cached entries carry RTM_F_CLONED and are counted apart. Two routes and one entry must
        // give 2 and 1, so a stray route in the tables would fail the test too.
        if (rm.rtm.rtm_flags & RTM_F_CLONED) {
            cached++;
            EXPECT_EQ(rm.rtm.rtm_dst_len, 128);
            EXPECT_TRUE(addr_is(rm.find(RTA_DST), "2001:db8:50::77"));
            continue;
        }
        routes++;
        if (addr_is(rm.find(RTA_DST), "2001:db8:51::"))
            saw_second = true;
    }
    EXPECT_EQ(routes, 2);
    EXPECT_EQ(cached, 1);
    EXPECT_TRUE(saw_second);
}

TEST_F(Rt6QueryTest, ALinkDownNexthopIsDeadWhereItsDeviceIgnoresSuchRoutes)
{
    netif_carrier_off(b.dev);
    struct {
        int ignore;
        u32 flags;
    } cases[] = {
        {0, RTNH_F_LINKDOWN},
        {1, RTNH_F_LINKDOWN | RTNH_F_DEAD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ignore);
        b.idev->conf.ignore_routes_with_linkdown = c.ignore;
        // Drops pending announcements so that the count of one below belongs to this add.
        heard();
        ASSERT_EQ(add("2001:db8:65::", 64, nullptr, b.ifindex()).error, 0);
        auto msgs = heard();
        ASSERT_EQ(msgs.size(), 1u);
        // Both bits are masked in, so the first case also proves that the dead flag is absent.
        EXPECT_EQ(msgs[0].rtm.rtm_flags & (RTNH_F_LINKDOWN | RTNH_F_DEAD), c.flags);
        // Clears the route so that the next case can add the same prefix afresh.
        flush();
    }
    b.idev->conf.ignore_routes_with_linkdown = 0;
    netif_carrier_on(b.dev);
}

TEST_F(Rt6QueryTest, ADumpThatFillsInTheCachedEntriesResumesWithTheRest)
{
    ASSERT_EQ(add("2001:db8:52::", 64, "fe80::1", a.ifindex()).error, 0);
    fib6_info* rt = routes_at("2001:db8:52::", 64).at(0);
    fib6_result res{};
    res.f6i = rt;
    res.nh = rt->fib6_nh;
    res.fib6_flags = rt->flags;
    res.fib6_type = rt->type;
    // Enough entries for the buffer to fill more than once among them.
    const char* dsts[] = {"2001:db8:52::1", "2001:db8:52::2", "2001:db8:52::3", "2001:db8:52::4",
                          "2001:db8:52::5", "2001:db8:52::6"};
    for (const char* t : dsts) {
        in6_addr d = addr6(t);
        rcu_read_lock();
        rt6_info* nrt = ip6_rt_cache_alloc(&res, &d, nullptr);
        rcu_read_unlock();
        ASSERT_NE(nrt, nullptr);
        ASSERT_EQ(rt6_insert_exception(nrt, &res), 0);
    }
    // The dump context as the walker hands it over: the requester's buffer, its request.
    sk_buff* req_skb = alloc_skb(64, GFP_KERNEL);
    // The port id and the sequence number set below must reappear in the header of the messages
    // written, which the loop checks as 77 and 9.
    NETLINK_CB(req_skb).portid = 77;
    nlmsghdr req_hdr{};
    req_hdr.nlmsg_seq = 9;
    netlink_callback cb{};
    cb.skb = req_skb;
    cb.nlh = &req_hdr;
    // The length of one cached entry's message, measured.
    int one;
    {
        sk_buff* probe = alloc_skb(unsigned(rt6_nlmsg_size(rt)), GFP_KERNEL);
        rt6_info* ex = nullptr;
        in6_addr d = addr6(dsts[0]);
        rcu_read_lock();
        ex = rt6_find_cached_rt(&res, &d, nullptr);
        ASSERT_NE(ex, nullptr);
        ASSERT_EQ(rt6_fill_node(net, probe, rt, &ex->dst, nullptr, nullptr, 0, RTM_NEWROUTE, 0, 0, NLM_F_MULTI), 0);
        rcu_read_unlock();
        one = int(probe->len);
        kfree_skb(probe);
    }
    std::set<std::string> written;
    int routes = 0;
    unsigned skip = 0;
    int passes = 0;
    // The limit stops a dump that makes no progress. One route and six entries are seven messages,
    // so even one per pass would finish in time.
    for (int pass = 0; pass < 8; pass++) {
        passes++;
        rt6_rtnl_dump_arg arg{};
        // Room for two messages per pass.
        arg.skb = alloc_skb(unsigned(8 * one), GFP_KERNEL);
        // Reserving headroom leaves exactly 2 * one + 8 bytes of tailroom. If one is 100, 208
        // bytes remain: two messages fit and a third does not. Allocating 8 * one keeps the
        // subtraction from going negative.
        skb_reserve(arg.skb, skb_tailroom(arg.skb) - (2 * one + 8));
        arg.cb = &cb;
        arg.net = net;
        arg.filter.dump_routes = true;
        arg.filter.dump_exceptions = true;
        rcu_read_lock();
        // A negative result means the route is finished; otherwise it is the number of items
        // handled in this pass, which is added to skip. At two messages a pass, skip runs 0, 2, 4,
        // 6 and the fourth pass ends the dump.
        int r = rt6_dump_route(rt, &arg, skip);
        rcu_read_unlock();
        size_t pos = 0;
        while (pos + 16 <= arg.skb->len) {
            nlmsghdr h;
            std::memcpy(&h, arg.skb->data + pos, 16);
            nl_msg m;
            m.h = h;
            m.payload.assign(arg.skb->data + pos + 16, arg.skb->data + pos + h.nlmsg_len);
            route_msg rm = parse_route(m);
            EXPECT_EQ(h.nlmsg_seq, 9u);
            EXPECT_EQ(h.nlmsg_pid, 77u);
            if (rm.rtm.rtm_flags & RTM_F_CLONED) {
                const attr_view* d = rm.find(RTA_DST);
                ASSERT_NE(d, nullptr);
                char text[64];
                snprintf(text, sizeof text, "%02x%02x", d->data[14], d->data[15]);
                // A skip that is too small shows up here as a repeated address; one that is too
                // large leaves fewer than six in the set at the end.
                EXPECT_TRUE(written.insert(text).second) << "written twice: " << text;
            } else {
                routes++;
            }
            // Netlink messages start on 4-byte boundaries, so a length of 101 advances by 104.
            pos += (h.nlmsg_len + 3u) & ~3u;
        }
        kfree_skb(arg.skb);
        if (r < 0)
            break;
        skip += unsigned(r);
    }
    kfree_skb(req_skb);
    EXPECT_GE(passes, 3) << "the buffer filled at least twice";
    EXPECT_EQ(routes, 1);
    EXPECT_EQ(written.size(), 6u);
}

TEST_F(Rt6QueryTest, HardwareFlagsAreAnnouncedAsTheSettingAsks)
{
    ASSERT_EQ(add("2001:db8:60::", 64, nullptr, a.ifindex()).error, 0);
    fib6_info* rt = routes_at("2001:db8:60::", 64).at(0);
    heard();
    // The steps run in order on one route, and each is judged against the flags the previous one
    // left. The fourth clears offload silently, which is why the fifth announces trap and failure
    // without it.
    struct {
        u8 mode;
        bool offload, trap, failed;
        size_t messages;
        u32 flags;
    } steps[] = {
        {0, true, false, false, 0, 0},           // mode 0: stored, not announced
        {1, true, true, false, 1, RTM_F_OFFLOAD | RTM_F_TRAP},
        {1, true, true, false, 0, 0},            // nothing changed
        {2, false, true, false, 0, 0},           // mode 2: only offload_failed counts
        {2, false, true, true, 1, RTM_F_TRAP | RTM_F_OFFLOAD_FAILED},
    };
    for (const auto& s : steps) {
        net->ipv6.sysctl_fib_notify_on_flag_change = s.mode;
        fib6_info_hw_flags_set(net, rt, s.offload, s.trap, s.failed);
        EXPECT_EQ(rt->offload, s.offload);
        EXPECT_EQ(rt->trap, s.trap);
        auto msgs = heard();
        ASSERT_EQ(msgs.size(), s.messages) << int(s.mode);
        if (s.messages) {
            EXPECT_EQ(msgs[0].rtm.rtm_flags & (RTM_F_OFFLOAD | RTM_F_TRAP | RTM_F_OFFLOAD_FAILED), s.flags);
        }
    }
    net->ipv6.sysctl_fib_notify_on_flag_change = 0;
}

TEST_F(Rt6QueryTest, TheAnalyserReadsTheAnnouncements)
{
    route_capture::frames().clear();
    ASSERT_EQ(add("2001:db8:70::", 56, "fe80::7", a.ifindex()).error, 0);
    // The request names neither gateway nor device, so the device in the delete announcement has
    // to come from the removed route.
    auto m = route_req(RTM_DELROUTE, "2001:db8:70::", 56, nullptr, 0, 0);
    ASSERT_EQ(ask(fd, m).error, 0);
    auto& frames = route_capture::frames();
    auto rows = testsupport::tshark_fields(
        253, frames, {}, {"netlink-route.rt_family", "netlink-route.rt_dst_len", "netlink-route.rta_oif"});
    ASSERT_EQ(rows.size(), frames.size());
    // Requests, the two announcements and the acknowledgements: each announcement names the
    // prefix length and the device.
    int announced = 0;
    // The add request carries the same three values and can match as well, hence the lower bound;
    // the exact number and order of announcements are checked through heard().
    for (auto& row : rows)
        if (row[0] == "10" && row[1] == "56" && row[2] == std::to_string(a.ifindex()))
            announced++;
    EXPECT_GE(announced, 2);
    auto msgs = heard();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].type, RTM_NEWROUTE);
    EXPECT_EQ(msgs[1].type, RTM_DELROUTE);
}

}  // namespace
