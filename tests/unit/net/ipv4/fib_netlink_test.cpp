// IPv4 route requests over a NETLINK_ROUTE socket: malformed requests are
// refused with their messages; added routes are announced to the IPv4 route
// group and listed by dumps, each table's routes once; deletes find them.
// Every message of the exchange is read back by the protocol analyser.
#include <gtest/gtest.h>

#include "../rtnl/rtnl_fixture.h"
#include "ifaddr_helper.h"

#include <orvek/byteorder.h>
#include <orvek/fib_notifier.h>
#include <orvek/inetdevice.h>
#include <orvek/ip_fib.h>

namespace {

using namespace orvek;
using namespace rtnltest;

class FibNetlink : public RtnlTest {};

// Builds the header part of a request; callers append the attributes. NLM_F_ACK is set in every
// request, so a success is answered too and ask() has an error code of 0 to return. The table goes
// in an 8-bit header field, so an id such as 1000 has to be added by the caller as RTA_TABLE,
// which then decides over the RT_TABLE_MAIN left in the header.
msg_builder route_req(u16 type, u16 flags, u8 dst_len, u8 tos, u8 rt_type, u8 table = RT_TABLE_MAIN, u32 seq = 1)
{
    msg_builder m(type, u16(NLM_F_REQUEST | NLM_F_ACK | flags), seq);
    rtmsg r{};
    r.rtm_family = 2;
    r.rtm_dst_len = dst_len;
    r.rtm_tos = tos;
    r.rtm_table = table;
    r.rtm_protocol = RTPROT_STATIC;
    r.rtm_scope = RT_SCOPE_UNIVERSE;
    r.rtm_type = rt_type;
    m.raw(&r, sizeof(r));
    return m;
}

// Puts a host-order address into network order while keeping the plain u32 type that u32a() takes.
// The bytes of be(0x0A000001) lie in memory as 10, 0, 0, 1 whatever the host's byte order.
u32 be(u32 host) { return u32(cpu_to_be32(host)); }

// One request and the refusal it must get. The fields select what the test loop adds to a
// blackhole route request: gw_and_via adds both next-hop attributes, and a table_attr of 0 means
// that no RTA_TABLE is sent and the request names the main table.
struct refused {
    const char* what;
    u16 type;
    u8 dst_len;
    u8 tos;
    u32 dst;
    bool gw_and_via;
    u32 table_attr;
    int error;
    const char* msg;
};

// Sends each case over one socket and compares both the error and the text. Several cases share
// -EINVAL, so the message is what proves that a request was refused for its own reason and not by
// another check.
TEST_F(FibNetlink, MalformedRequestsAreRefused)
{
    const refused cases[] = {
        {"prefix bits beyond the length", RTM_NEWROUTE, 8, 0, 0x0A010000u, false, 0, -EINVAL,
         "Invalid prefix for given prefix length"},
        {"prefix length above 32", RTM_NEWROUTE, 33, 0, 0, false, 0, -EINVAL, "Invalid prefix length"},
        {"ECN bits in the TOS", RTM_NEWROUTE, 8, 0x01, 0x0A000000u, false, 0, -EINVAL,
         "Invalid dsfield (tos): ECN bits must be 0"},
        {"gateway and via together", RTM_NEWROUTE, 8, 0, 0x0A000000u, true, 0, -EINVAL,
         "Nexthop configuration can not contain both GATEWAY and VIA"},
        // (A table stays once made: no other case makes this one.)
        {"delete from a table never made", RTM_DELROUTE, 8, 0, 0x0A000000u, false, 4093, -ESRCH,
         "FIB table does not exist"},
    };
    int fd = route_socket();
    for (const refused& c : cases) {
        SCOPED_TRACE(c.what);
        // A blackhole route needs no output device, so the cases can be written without creating
        // an interface.
        msg_builder m = route_req(c.type, NLM_F_CREATE, c.dst_len, c.tos, RTN_BLACKHOLE);
        m.u32a(RTA_DST, be(c.dst));
        if (c.gw_and_via) {
            m.u32a(RTA_GATEWAY, be(0x0A000001u));
            // The attribute is a two-byte address family in host order, 2 on a little-endian
            // machine, followed by the address 10.0.0.2.
            u8 via[6] = {2, 0, 10, 0, 0, 2};
            m.attr(RTA_VIA, via, sizeof(via));
        }
        if (c.table_attr)
            m.u32a(RTA_TABLE, c.table_attr);
        m.fix();
        ack a = ask(fd, m);
        EXPECT_EQ(a.error, c.error);
        EXPECT_EQ(a.msg, c.msg);
    }
}

// The route messages a dump or a listener received, as (dst, len, table
// attribute, header table, type).
struct seen_route {
    // Host order; 0 when the message has no RTA_DST, which is how a default route reads.
    u32 dst;
    u8 dst_len;
    // The full 32-bit id from RTA_TABLE, or 0 without that attribute. It is kept apart from
    // hdr_table because the header's byte cannot hold ids above 255.
    u32 table;
    u8 hdr_table;
    u8 type;
    // Compares all five fields, so a single EXPECT_EQ checks a whole message.
    bool operator==(const seen_route&) const = default;
};

// Picks the messages of one type, so acknowledgements and end-of-dump messages in the same batch
// drop out. The result keeps the order of arrival, on which the callers' index-by-index checks
// rely.
std::vector<seen_route> routes_of(const std::vector<nl_msg>& msgs, u16 type)
{
    std::vector<seen_route> out;
    for (const nl_msg& m : msgs) {
        if (m.h.nlmsg_type != type)
            continue;
        rtmsg r;
        // Copied out of the payload bytes instead of cast, so the buffer's alignment does not
        // matter. The attributes start straight after this header.
        std::memcpy(&r, m.payload.data(), sizeof(r));
        auto v = attrs(m.payload.data() + sizeof(r), m.payload.size() - sizeof(r));
        seen_route s{};
        s.dst_len = r.rtm_dst_len;
        s.hdr_table = r.rtm_table;
        s.type = r.rtm_type;
        if (auto* d = find_attr(v, RTA_DST))
            s.dst = be32_to_cpu(be32(d->u32v()));
        if (auto* t = find_attr(v, RTA_TABLE))
            s.table = t->u32v();
        out.push_back(s);
    }
    return out;
}

// Follows three routes of table 1000 through add, announcement, strict dump and delete. The
// listener is opened before the first add and emptied after the adds, so each later drain holds
// just the messages of the steps in between.
TEST_F(FibNetlink, RoutesAreAnnouncedDumpedAndDeleted)
{
    // Multicast groups are numbered from 1 while the socket takes a bit mask, so group n is bit n
    // - 1.
    int listener = route_socket(1u << (RTNLGRP_IPV4_ROUTE - 1));
    int fd = route_socket();
    struct {
        u32 dst;
        u8 len;
        u8 type;
        u32 table;
    } routes[] = {
        {0x0A000000u, 8, RTN_BLACKHOLE, 1000},
        {0x0A140000u, 16, RTN_UNREACHABLE, 1000},
        {0xC6336400u, 24, RTN_PROHIBIT, 1000},
    };
    for (auto& r : routes) {
        // NLM_F_EXCL makes the add fail if the route is already there, so a success also shows
        // that nothing was left in the table.
        msg_builder m = route_req(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, r.len, 0, r.type);
        m.u32a(RTA_DST, be(r.dst));
        m.u32a(RTA_TABLE, r.table);
        m.fix();
        EXPECT_EQ(ask(fd, m).error, 0);
    }
    // Each add announced once, with table 252 in the header for tables
    // past 255.
    std::vector<seen_route> heard = routes_of(drain(listener), RTM_NEWROUTE);
    // An assertion and not an expectation, because the loop below indexes three elements.
    ASSERT_EQ(heard.size(), 3u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(heard[i], (seen_route{routes[i].dst, routes[i].len, 1000, 252, routes[i].type}));

    // A strict dump of table 1000 lists them in key order.
    EXPECT_EQ(setopt(fd, NETLINK_GET_STRICT_CHK, 1), 0);
    // The final 0 replaces the default of RT_TABLE_MAIN in the header, leaving RTA_TABLE to choose
    // the table. A route type of 0 filters nothing: the three routes expected back have three
    // different types.
    msg_builder d = route_req(RTM_GETROUTE, NLM_F_DUMP, 0, 0, 0, 0);
    d.u32a(RTA_TABLE, 1000);
    d.fix();
    auto dumped = routes_of(request(fd, d), RTM_NEWROUTE);
    ASSERT_EQ(dumped.size(), 3u);
    EXPECT_EQ(dumped[0].dst, 0x0A000000u);
    EXPECT_EQ(dumped[1].dst, 0x0A140000u);
    EXPECT_EQ(dumped[2].dst, 0xC6336400u);
    // A strict dump with another attribute is refused; the prefix flag
    // answers nothing.
    msg_builder bad = route_req(RTM_GETROUTE, NLM_F_DUMP, 0, 0, 0, 0);
    bad.u32a(RTA_MARK, 1);
    bad.fix();
    ack a = ask(fd, bad);
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "Unsupported attribute in dump request");

    for (auto& r : routes) {
        // Type 0 leaves the type out of the comparison, so the same request form deletes the
        // blackhole, the unreachable and the prohibit route by prefix and table.
        msg_builder m = route_req(RTM_DELROUTE, 0, r.len, 0, 0);
        m.u32a(RTA_DST, be(r.dst));
        m.u32a(RTA_TABLE, r.table);
        m.fix();
        EXPECT_EQ(ask(fd, m).error, 0);
    }
    EXPECT_EQ(routes_of(drain(listener), RTM_DELROUTE).size(), 3u);
    // Sends the earlier dump request again; it still selects table 1000.
    auto after = routes_of(request(fd, d), RTM_NEWROUTE);
    EXPECT_TRUE(after.empty());
}

// A driver that offloads routes learns them from the FIB notifier and
// reports its hardware flags back; the flags reach dumps, and the
// namespace's "fib_notify_on_flag_change" decides which changes are
// announced.
struct offload_driver {
    // Has to stay the first member: call() receives a pointer to this block and casts it back to
    // the whole object.
    notifier_block nb{};
    // The last replaced IPv4 route, in the form fib_alias_hw_flags_set() takes. The fi pointer is
    // copied without taking a reference, so it may be used only while the route is in its table.
    fib_route_info route{};
    static int call(notifier_block* nb, unsigned long event, void* ptr)
    {
        auto* self = reinterpret_cast<offload_driver*>(nb);
        auto* info = static_cast<fib_notifier_info*>(ptr);
        // One chain carries the events of several families and kinds. The casts below hold only
        // for an IPv4 entry event, so everything else leaves here.
        if (info->family != AF_INET || event != FIB_EVENT_ENTRY_REPLACE)
            return NOTIFY_DONE;
        auto* e = reinterpret_cast<fib_entry_notifier_info*>(info);
        self->route.fi = e->fi;
        self->route.tb_id = e->tb_id;
        // The event has the address in host order, while fib_route_info wants it in network order.
        self->route.dst = cpu_to_be32(e->dst);
        self->route.dst_len = u8(e->dst_len);
        self->route.dscp = e->dscp;
        self->route.type = e->type;
        return NOTIFY_DONE;
    }
};

// Keeps the three hardware flags and masks the rest of rtm_flags away, so that a test can compare
// the result for equality.
u32 route_flags(const nl_msg& m)
{
    rtmsg r;
    std::memcpy(&r, m.payload.data(), sizeof(r));
    return r.rtm_flags & (RTM_F_OFFLOAD | RTM_F_TRAP | RTM_F_OFFLOAD_FAILED);
}

// Plays the driver's part: learns a route from the notifier, then reports flags for it under each
// value of the sysctl. After each report it checks the listener for an announcement and a dump for
// the stored flags, which must agree with the report even where nothing was announced.
TEST_F(FibNetlink, HardwareFlagsReachDumpsAndAnnouncements)
{
    struct net* net = current->nsproxy->net_ns;
    offload_driver drv;
    drv.nb.notifier_call = offload_driver::call;
    // Registered before the add, since the replace event of that add is what fills drv.route.
    ASSERT_EQ(register_fib_notifier(net, &drv.nb, nullptr, nullptr), 0);
    int listener = route_socket(1u << (RTNLGRP_IPV4_ROUTE - 1));
    int fd = route_socket();
    msg_builder add = route_req(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, 8, 0, RTN_BLACKHOLE);
    add.u32a(RTA_DST, be(0x0A000000u));
    add.u32a(RTA_TABLE, 1000);
    add.fix();
    EXPECT_EQ(ask(fd, add).error, 0);
    // Taken off the chain as soon as the route is known. Later events then cannot overwrite
    // drv.route, and the chain keeps no pointer to this stack object.
    EXPECT_EQ(unregister_fib_notifier(net, &drv.nb), 0);
    ASSERT_NE(drv.route.fi, nullptr);
    // Discards the announcement of the add itself, so the first step starts with an empty queue.
    drain(listener);

    const u8 saved_mode = net->ipv4.sysctl_fib_notify_on_flag_change;
    // The order matters, as each step is a change from the flags the one before it left. Step four
    // goes from offload and trap to trap alone: mode 2 stays silent because offload failed did not
    // change. Step five sets that flag and is announced.
    struct step {
        const char* what;
        u8 mode;
        bool offload, trap, failed;
        int announced;  // -1: none, else the flags of the one announcement
    } steps[] = {
        {"mode 0 stores without announcing", 0, true, false, false, -1},
        {"mode 1 announces a change", 1, true, true, false, int(RTM_F_OFFLOAD | RTM_F_TRAP)},
        {"the same flags again: nothing", 1, true, true, false, -1},
        {"mode 2 ignores a change of the others", 2, false, true, false, -1},
        {"mode 2 announces offload failed", 2, false, false, true, int(RTM_F_OFFLOAD_FAILED)},
    };
    u32 stored = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        net->ipv4.sysctl_fib_notify_on_flag_change = s.mode;
        // A fresh copy each time: the captured route supplies the identity, the step the three
        // flags.
        fib_route_info fri = drv.route;
        fri.offload = s.offload;
        fri.trap = s.trap;
        fri.offload_failed = s.failed;
        fib_alias_hw_flags_set(net, &fri);
        stored = (s.offload ? RTM_F_OFFLOAD : 0) | (s.trap ? RTM_F_TRAP : 0) | (s.failed ? RTM_F_OFFLOAD_FAILED : 0);
        auto heard = drain(listener);
        if (s.announced < 0) {
            EXPECT_TRUE(heard.empty());
        } else {
            ASSERT_EQ(heard.size(), 1u);
            EXPECT_EQ(heard[0].h.nlmsg_type, RTM_NEWROUTE);
            EXPECT_EQ(route_flags(heard[0]), u32(s.announced));
        }
        // A dump shows what the driver reported.
        msg_builder d = route_req(RTM_GETROUTE, NLM_F_DUMP, 0, 0, 0, 0);
        auto dumped = request(fd, d);
        bool found = false;
        for (const auto& m : dumped) {
            // Parses one message at a time, so that the route found and the flags read from m
            // belong together. A message of another type gives an empty vector.
            auto r = routes_of({m}, RTM_NEWROUTE);
            if (r.size() == 1 && r[0].dst == 0x0A000000u && r[0].table == 1000) {
                found = true;
                EXPECT_EQ(route_flags(m), stored);
            }
        }
        EXPECT_TRUE(found);
    }
    // A report for a route the table does not hold changes nothing.
    fib_route_info other = drv.route;
    // Differs from the stored blackhole route in its type alone. Its flags differ from the last
    // ones stored and mode 1 announces changes, so silence means that no route was matched.
    other.type = RTN_UNREACHABLE;
    other.offload = true;
    net->ipv4.sysctl_fib_notify_on_flag_change = 1;
    fib_alias_hw_flags_set(net, &other);
    EXPECT_TRUE(drain(listener).empty());
    // The sysctl belongs to the namespace and outlives this test, so the value found at the start
    // is put back.
    net->ipv4.sysctl_fib_notify_on_flag_change = saved_mode;

    msg_builder del = route_req(RTM_DELROUTE, 0, 8, 0, 0);
    del.u32a(RTA_DST, be(0x0A000000u));
    del.u32a(RTA_TABLE, 1000);
    del.fix();
    EXPECT_EQ(ask(fd, del).error, 0);
}

// One lookup over NETLINK_FIB_LOOKUP: the 20-byte request answered in
// place, as (error, table out, prefix length, type).
struct fib_lookup_answer {
    int err;
    u8 tb_id;
    u8 prefixlen;
    u8 type;
};

// A route's metrics are announced as given, the congestion-control
// algorithm by name.
TEST_F(FibNetlink, RouteMetricsIncludeTheCongestionControlName)
{
    int listener = route_socket(1u << (RTNLGRP_IPV4_ROUTE - 1));
    int fd = route_socket();
    msg_builder m = route_req(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, 16, 0, RTN_UNREACHABLE);
    m.u32a(RTA_DST, be(0x0A630000u));
    m.u32a(RTA_TABLE, 1001);
    std::vector<u8> mx;
    // Appends one nested attribute: a two-byte length, a two-byte type, the data, then zeros up to
    // a multiple of four. The length counts the header but not the padding.
    auto put = [&](u16 type, const void* p, size_t n) {
        u16 hdr[2] = {u16(4 + n), type};
        const u8* h = reinterpret_cast<const u8*>(hdr);
        mx.insert(mx.end(), h, h + 4);
        const u8* d = static_cast<const u8*>(p);
        mx.insert(mx.end(), d, d + n);
        while (mx.size() % 4)
            mx.push_back(0);
    };
    u32 mtu = 1400;
    put(RTAX_MTU, &mtu, 4);
    // Five bytes, as the name goes with its terminating zero. The length field becomes 9 and the
    // attribute takes 12 bytes; with the 8 of the MTU the nest is 20 bytes long.
    put(RTAX_CC_ALGO, "reno", 5);
    m.attr(RTA_METRICS, mx.data(), mx.size());
    m.fix();
    ASSERT_EQ(ask(fd, m).error, 0);
    std::string cc;
    u32 seen_mtu = 0;
    for (const nl_msg& n : drain(listener)) {
        if (n.h.nlmsg_type != RTM_NEWROUTE)
            continue;
        auto v = attrs(n.payload.data() + sizeof(rtmsg), n.payload.size() - sizeof(rtmsg));
        const attr_view* metrics = find_attr(v, RTA_METRICS);
        ASSERT_NE(metrics, nullptr);
        // RTA_METRICS is itself a list of attributes, so its data goes through the parser a second
        // time.
        auto inner = attrs(metrics->data.data(), metrics->data.size());
        if (const attr_view* a = find_attr(inner, RTAX_CC_ALGO))
            cc = a->str();
        if (const attr_view* a = find_attr(inner, RTAX_MTU))
            seen_mtu = a->u32v();
    }
    EXPECT_EQ(cc, "reno");
    EXPECT_EQ(seen_mtu, 1400u);
    msg_builder del = route_req(RTM_DELROUTE, 0, 16, 0, 0);
    del.u32a(RTA_DST, be(0x0A630000u));
    del.u32a(RTA_TABLE, 1001);
    del.fix();
    EXPECT_EQ(ask(fd, del).error, 0);
}

// A route whose preferred source address goes is flushed with the address,
// and its deletion is announced.
TEST_F(FibNetlink, ARouteLosingItsPreferredSourceIsAnnouncedDeleted)
{
    net_device* a = fibtest::up_with_addr(add_nic(), cpu_to_be32(0x0A070002u), 24);
    net_device* b = fibtest::up_with_addr(add_nic(), cpu_to_be32(0x0A080002u), 24);
    int fd = route_socket();
    msg_builder m = route_req(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, 24, 0, RTN_UNICAST);
    m.u32a(RTA_DST, be(0xC0000200u));
    m.u32a(RTA_OIF, u32(b->ifindex));
    m.u32a(RTA_PREFSRC, be(0x0A070002u));
    m.fix();
    ASSERT_EQ(ask(fd, m).error, 0);
    // Opened after the add, so that the add is not among the messages heard.
    int listener = route_socket(1u << (RTNLGRP_IPV4_ROUTE - 1));
    // Both the device lookup and the address removal are done in one hold of the RTNL lock, so
    // in_dev and its list cannot change between them.
    rtnl_lock();
    in_device* in_dev = __in_dev_get_rtnl(a);
    // The address is named by the list slot that points to it; the head slot stands for the first
    // address of a.
    __inet_del_ifa(in_dev, &in_dev->ifa_list, 1, nullptr, 0);
    rtnl_unlock();
    bool announced = false;
    for (const seen_route& r : routes_of(drain(listener), RTM_DELROUTE))
        announced |= r.dst == 0xC0000200u && r.dst_len == 24;
    EXPECT_TRUE(announced);
}

// Asks one table at a time over the lookup protocol: a table that was not made gives -ENOENT, and
// an unreachable route gives its own error together with the table that answered.
TEST_F(FibNetlink, SingleTableLookupsAnswerInPlace)
{
    int rt = route_socket();
    msg_builder add = route_req(RTM_NEWROUTE, NLM_F_CREATE, 8, 0, RTN_UNREACHABLE);
    add.u32a(RTA_DST, be(0x0B000000u));
    add.fix();
    ASSERT_EQ(ask(rt, add).error, 0);

    int fd = nl_socket(NETLINK_FIB_LOOKUP);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bind(fd, 0, 0), 0);
    // Sends one 20-byte request and reads the answer from the same layout: address at 0, table
    // asked at 10, table found at 11, prefix length at 12, type at 14 and error at 16.
    auto lookup = [&](u32 addr, u8 table) {
        msg_builder m(0, NLM_F_REQUEST, 5);
        u8 req[20] = {};
        u32 a = be(addr);
        std::memcpy(req, &a, 4);
        req[10] = table;
        // A value the checks can recognise: an output that still reads 0xAA was not written, which
        // a start value of 0 could not show.
        req[11] = 0xAA;  // outputs start as sent
        req[12] = 0xAA;
        req[14] = 0xAA;
        m.raw(req, sizeof(req));
        m.fix();
        EXPECT_EQ(send(fd, m), int(m.b.size()));
        auto answers = drain(fd);
        EXPECT_EQ(answers.size(), 1u);
        // A real error is 0 or negative, so the 1 makes the caller's check fail if no usable
        // answer arrives.
        fib_lookup_answer out{1, 0, 0, 0};
        if (answers.empty() || answers[0].payload.size() < 20)
            return out;
        const u8* p = answers[0].payload.data();
        std::memcpy(&out.err, p + 16, 4);
        out.tb_id = p[11];
        out.prefixlen = p[12];
        out.type = p[14];
        return out;
    };
    // Without a table there is no result to report, so the output bytes come back as they were
    // sent.
    fib_lookup_answer none = lookup(0x0B010101u, 7);
    EXPECT_EQ(none.err, -ENOENT);
    EXPECT_EQ(none.tb_id, 0xAA);
    EXPECT_EQ(none.prefixlen, 0xAA);
    // Table 0 names no particular table; the route is found in main, and the answer says so.
    fib_lookup_answer rej = lookup(0x0B010101u, 0);
    EXPECT_EQ(rej.err, -EHOSTUNREACH);
    EXPECT_EQ(rej.tb_id, u8(RT_TABLE_MAIN));

    msg_builder del = route_req(RTM_DELROUTE, 0, 8, 0, 0);
    del.u32a(RTA_DST, be(0x0B000000u));
    del.fix();
    EXPECT_EQ(ask(rt, del).error, 0);
}

}  // namespace
