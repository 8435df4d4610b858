// Route requests over NETLINK_ROUTE: every check of RTM_NEWROUTE, RTM_DELROUTE and RTM_GETROUTE
// with its error and extended message, in the order the checks are made, and the routes that the
// accepted requests leave in the tables.
#include "route_msg_fixture.h"

#include <functional>

#include <orvek/jiffies.h>

using namespace orvek;
using namespace rt6msg;

namespace {

// Sends route requests through the fixture's netlink socket from four kinds of test device and
// compares both the answers and the table contents. A table of cases builds each refused message
// on demand, and one loop sends it and checks error and text. Accepted requests are checked on the
// stored entries and on what the listening socket heard. The tests share the tables of the initial
// namespace, so each depends on the flush in TearDown to start the next one empty.
class Rt6RequestTest : public Rt6MsgTest {
protected:
    // The devices are members so that they outlive the routes: googletest runs TearDown, which
    // flushes the tables, before it destroys the fixture, and ~nic6 then expects the reference
    // count of its IPv6 state to be back at 1.
    nic6 a{"r6qa%d"};
    nic6 b{"r6qb%d"};
    // Never opened, but it has IPv6 state, so a request naming it gets past the check that refuses
    // bare and reaches the one for a device that is up.
    nic6 down{"r6qd%d", false};
    // Opened without an inet6_dev: the interface index is valid, yet the device has nothing an
    // IPv6 route could use.
    nic6 bare{"r6qn%d", true, false};
    nic6 off{"r6qo%d"};

    void SetUp() override
    {
        Rt6MsgTest::SetUp();
        // Set on this device alone. The base set-up has put a zeroed devconf_all in place, so IPv6
        // stays enabled on the others.
        off.idev->conf.disable_ipv6 = 1;
    }
};

TEST_F(Rt6RequestTest, EveryCheckAnswersWithItsErrorAndMessage)
{
    // What the tables hold for the gateway checks: a connected prefix on each of a and b, and a
    // prefix reached only through a gateway.
    ASSERT_EQ(add("2001:db8:a::", 64, nullptr, a.ifindex()).error, 0);
    // Makes 2001:db8:b::1 a neighbour of b, which lets a later case name that gateway with device
    // a and get the mismatch.
    ASSERT_EQ(add("2001:db8:b::", 64, nullptr, b.ifindex()).error, 0);
    // Must follow the addition of 2001:db8:a::/64, since its gateway 2001:db8:a::1 is reachable
    // only through that prefix. An address such as 2001:db8:f::1 is then itself behind a gateway
    // and can't serve as one.
    ASSERT_EQ(add("2001:db8:f::", 64, "2001:db8:a::1", a.ifindex()).error, 0);
    // Added after the routes, and cleared by the next SetUp. Only 2001:db8:a::100 counts as owned
    // by this host, so 2001:db8:a::200 can stand for a foreign source further down.
    local_addrs().push_back({addr6("2001:db8:a::100"), a.dev});

    // Plain integers, so the case lambdas can capture them by value. Cases that need down, bare or
    // off capture this instead.
    const int A = a.ifindex(), B = b.ifindex(), LO = init_net.loopback_dev->ifindex;
    using build = std::function<msg_builder()>;
    struct {
        const char* what;
        // Built only when the loop calls it, after the case name is on the trace, so a bad address
        // literal caught in addr6 is reported under its case. The lambdas return the builder by
        // value even where addr_attr yields a reference to the local m, because a deduced lambda
        // return type drops the reference.
        build m;
        int error;
        const char* msg;
    } cases[] = {
        {"a header shorter than rtmsg",
         [] {
             // Carries 4 bytes where the 12 of an rtmsg belong. The family byte is there, so the
             // message can still be recognised as IPv6.
             msg_builder m(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
             u8 fam[4] = {AF_INET6, 64, 0, 0};
             m.raw(fam, 4);
             return m;
         },
         -EINVAL, "Invalid header length"},
        {"a tos", [] { rtmsg r = hdr(); r.rtm_tos = 4; return req(RTM_NEWROUTE, r); }, -EINVAL,
         "Invalid dsfield (tos): option not available for IPv6"},
        {"a nexthop id beside a gateway",
         [] {
             // Device 0 makes route_req leave out RTA_OIF, so the gateway is the only thing that
             // conflicts with the nexthop id.
             auto m = route_req(RTM_NEWROUTE, "2001:db8:1::", 64, "fe80::1", 0);
             return m.u32a(RTA_NH_ID, 7);
         },
         -EINVAL, "Nexthop specification and nexthop id are mutually exclusive"},
        {"a nexthop id beside a device",
         [A] { return route_req(RTM_NEWROUTE, "2001:db8:1::", 64, nullptr, A).u32a(RTA_NH_ID, 7); }, -EINVAL,
         "Nexthop specification and nexthop id are mutually exclusive"},
        {"a gateway of 4 bytes",
         [A] {
             // The size of an IPv4 address. The attribute policy refuses it, hence -ERANGE and a
             // general text rather than one about gateways.
             u8 gw[4] = {0xfe, 0x80, 0, 0};
             return route_req(RTM_NEWROUTE, "2001:db8:1::", 64, nullptr, A).attr(RTA_GATEWAY, gw, sizeof gw);
         },
         -ERANGE, "Attribute failed policy validation"},
        {"RTA_VIA",
         [A] {
             auto m = route_req(RTM_NEWROUTE, "2001:db8:1::", 64, nullptr, A);
             // Two bytes of address family followed by room for a 16-byte address, so the
             // attribute is refused for its type and not for being too short.
             u8 via[18] = {AF_INET6 & 0xff, 0};
             return m.attr(RTA_VIA, via, sizeof via);
         },
         -EINVAL, "IPv6 does not support RTA_VIA attribute"},
        {"a prefix of 200 bits with 32 address bytes",
         [A] {
             // 200 bits need 25 bytes and 32 are supplied, so a comparison of prefix and attribute
             // size would let this through. Only the limit of 128 bits can refuse it.
             auto m = req(RTM_NEWROUTE, hdr(200));
             u8 dst[32];
             std::memset(dst, 0xab, sizeof dst);
             return m.attr(RTA_DST, dst, sizeof dst).u32a(RTA_OIF, u32(A));
         },
         -EINVAL, "Invalid prefix length"},
        {"a source prefix of 129 bits",
         [A] {
             rtmsg r = hdr();
             // One above the largest valid length, while the destination length stays at a valid
             // 64.
             r.rtm_src_len = 129;
             auto m = req(RTM_NEWROUTE, r);
             return addr_attr(m, RTA_DST, "2001:db8:1::").u32a(RTA_OIF, u32(A));
         },
         -EINVAL, "Invalid source address length"},
        {"a destination shorter than its prefix",
         [A] {
             // 72 bits need 9 bytes and the attribute has 8. The prefix length itself is valid,
             // and this error comes without a message.
             auto m = req(RTM_NEWROUTE, hdr(72));
             u8 dst[8] = {0x20, 0x01, 0x0d, 0xb8};
             return m.attr(RTA_DST, dst, sizeof dst).u32a(RTA_OIF, u32(A));
         },
         -EINVAL, ""},
        {"a cloned route",
         [A] {
             rtmsg r = hdr();
             r.rtm_flags = RTM_F_CLONED;
             auto m = req(RTM_NEWROUTE, r);
             return addr_attr(m, RTA_DST, "2001:db8:1::").u32a(RTA_OIF, u32(A));
         },
         -EINVAL, "Userspace can not set RTF_CACHE"},
        {"route type 13",
         [A] { return req(RTM_NEWROUTE, hdr(0, 13)).u32a(RTA_OIF, u32(A)); }, -EINVAL, "Invalid route type"},
        {"a nexthop id of no object",
         [] {
             // Neither gateway nor device is given, so the request passes the exclusivity check of
             // the earlier cases and fails on looking up the id.
             auto m = req(RTM_NEWROUTE, hdr());
             return addr_attr(m, RTA_DST, "2001:db8:1::").u32a(RTA_NH_ID, 4711);
         },
         -EINVAL, "Nexthop id does not exist"},
        {"no such device", [] { return route_req(RTM_NEWROUTE, "2001:db8:1::", 64, nullptr, 9999); }, -ENODEV, ""},
        {"a device without IPv6 state",
         [this] { return route_req(RTM_NEWROUTE, "2001:db8:1::", 64, nullptr, bare.ifindex()); }, -ENODEV, ""},
        {"onlink without a device",
         [] {
             rtmsg r = hdr();
             r.rtm_flags = RTNH_F_ONLINK;
             // No RTA_OIF is added: onlink skips the search for a route to the gateway, so there
             // is nothing else to take the device from.
             auto m = req(RTM_NEWROUTE, r);
             addr_attr(m, RTA_DST, "2001:db8:1::");
             return addr_attr(m, RTA_GATEWAY, "2001:db8:9::1");
         },
         -ENODEV, "Nexthop device required for onlink"},
        {"onlink on a device that is down",
         [this] {
             rtmsg r = hdr();
             r.rtm_flags = RTNH_F_ONLINK;
             auto m = req(RTM_NEWROUTE, r);
             addr_attr(m, RTA_DST, "2001:db8:1::");
             return addr_attr(m, RTA_GATEWAY, "2001:db8:9::1").u32a(RTA_OIF, u32(down.ifindex()));
         },
         -ENETDOWN, "Nexthop device is not up"},
        {"a gateway that is an address of this host",
         [A] { return route_req(RTM_NEWROUTE, "2001:db8:1::", 64, "2001:db8:a::100", A); }, -EINVAL,
         "Gateway can not be a local address"},
        {"a multicast gateway", [A] { return route_req(RTM_NEWROUTE, "2001:db8:1::", 64, "ff0e::1", A); }, -EINVAL,
         "Invalid gateway address"},
        {"an onlink gateway of another device's prefix",
         [A] {
             // 2001:db8:b::/64 is connected on b, so the gateway is found behind another device
             // than the one named. Onlink does not excuse that conflict.
             rtmsg r = hdr();
             r.rtm_flags = RTNH_F_ONLINK;
             auto m = req(RTM_NEWROUTE, r);
             addr_attr(m, RTA_DST, "2001:db8:1::");
             return addr_attr(m, RTA_GATEWAY, "2001:db8:b::1").u32a(RTA_OIF, u32(A));
         },
         -EINVAL, "Nexthop has invalid gateway or device mismatch"},
        {"an unreachable gateway", [A] { return route_req(RTM_NEWROUTE, "2001:db8:1::", 64, "2001:db8:9::1", A); },
         -EHOSTUNREACH, ""},
        {"a gateway reached only through another gateway",
         [] { return route_req(RTM_NEWROUTE, "2001:db8:1::", 64, "2001:db8:f::1", 0); }, -EHOSTUNREACH, ""},
        {"a gateway of another device", [B] { return route_req(RTM_NEWROUTE, "2001:db8:1::", 64, "2001:db8:a::1", B); },
         -EHOSTUNREACH, ""},
        {"a link-local gateway without a device",
         [] { return route_req(RTM_NEWROUTE, "2001:db8:1::", 64, "fe80::1", 0); }, -EINVAL,
         "Egress device not specified"},
        {"a gateway out of the loopback device",
         [LO] { return route_req(RTM_NEWROUTE, "2001:db8:1::", 64, "fe80::1", LO); }, -EINVAL,
         "Egress device can not be loopback device for this route"},
        {"a device with IPv6 disabled",
         [this] { return route_req(RTM_NEWROUTE, "2001:db8:1::", 64, nullptr, off.ifindex()); }, -EACCES,
         "IPv6 is disabled on nexthop device"},
        {"a device that is down",
         [this] { return route_req(RTM_NEWROUTE, "2001:db8:1::", 64, nullptr, down.ifindex()); }, -ENETDOWN,
         "Nexthop device is not up"},
        {"a preferred source that is no address of this host",
         [A] {
             auto m = route_req(RTM_NEWROUTE, "2001:db8:1::", 64, nullptr, A);
             return addr_attr(m, RTA_PREFSRC, "2001:db8:a::200");
         },
         -EINVAL, "Invalid source address"},
        {"multipath with a device-only member",
         [A, B] {
             // The first member is complete, so the refusal is due to the second one, which has a
             // device but no gateway.
             auto mp = multipath({{A, 1, "fe80::1"}, {B, 1, nullptr}});
             auto m = req(RTM_NEWROUTE, hdr());
             addr_attr(m, RTA_DST, "2001:db8:1::");
             return m.attr(RTA_MULTIPATH, mp.data(), mp.size());
         },
         -EINVAL, "Device only routes can not be added for IPv6 using the multipath API."},
        {"multipath without a whole record",
         [] {
             u8 mp[8] = {4, 0, 0, 0, 0, 0, 0, 0};  // a record length under the record header
             auto m = req(RTM_NEWROUTE, hdr());
             addr_attr(m, RTA_DST, "2001:db8:1::");
             return m.attr(RTA_MULTIPATH, mp, sizeof mp);
         },
         -EINVAL, "Invalid nexthop configuration - no valid nexthops"},
        {"multipath with a short gateway",
         [A] {
             // multipath can only write whole 16-byte gateways, so it makes a bare 8-byte record
             // here and the short attribute is appended by hand: 4 bytes of header and 4 of
             // address, which is the 8 in ah.
             auto mp = multipath({{A, 1, nullptr}});
             u16 ah[2] = {8, RTA_GATEWAY};
             u8 four[4] = {0xfe, 0x80, 0, 0};
             const u8* p = reinterpret_cast<const u8*>(ah);
             mp.insert(mp.end(), p, p + 4);
             mp.insert(mp.end(), four, four + 4);
             // The record now has 16 bytes but its length field still says 8. The low byte of
             // rtnh_len comes first on a little-endian machine, and 16 fits in it. Without this
             // update the gateway would lie outside the record.
             mp[0] = u8(mp.size());
             auto m = req(RTM_NEWROUTE, hdr());
             addr_attr(m, RTA_DST, "2001:db8:1::");
             return m.attr(RTA_MULTIPATH, mp.data(), mp.size());
         },
         -EINVAL, "Invalid IPv6 address in RTA_GATEWAY"},
        {"a delete in a table that does not exist",
         [] {
             // The table id 5000 goes in RTA_TABLE because rtm_table is a single byte. The flags
             // are 0, as the creation flags have no place in a delete.
             auto m = req(RTM_DELROUTE, hdr(), 0);
             return addr_attr(m, RTA_DST, "2001:db8:a::").u32a(RTA_TABLE, 5000);
         },
         -ESRCH, "FIB table does not exist"},
        {"a delete that matches no route", [] { return route_req(RTM_DELROUTE, "2001:db8:7::", 64, nullptr, 0, 0); },
         -ESRCH, ""},
        {"a delete of another device's route",
         [B] { return route_req(RTM_DELROUTE, "2001:db8:a::", 64, nullptr, B, 0); }, -ESRCH, ""},
        {"a delete by a nexthop id of no object",
         [] {
             // The prefix does exist, so the answer is about the id and not -ESRCH for a missing
             // route.
             auto m = req(RTM_DELROUTE, hdr(), 0);
             return addr_attr(m, RTA_DST, "2001:db8:a::").u32a(RTA_NH_ID, 4711);
         },
         -EINVAL, "Nexthop id does not exist"},
        {"a query shorter than rtmsg",
         [] {
             // The same cut as in the first case, but the query handler has its own text for it.
             msg_builder m(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_ACK);
             u8 fam[4] = {AF_INET6, 0, 0, 0};
             m.raw(fam, 4);
             return m;
         },
         -EINVAL, "ipv6: Invalid header for get route request"},
        {"a query that finds no route",
         [] {
             // Type and table are 0 as in an ordinary lookup, and none of the three prefixes added
             // above covers 2001:db8:77::1.
             auto m = req(RTM_GETROUTE, hdr(128, 0, 0), 0);
             return addr_attr(m, RTA_DST, "2001:db8:77::1");
         },
         -ENETUNREACH, ""},
        {"a query with a short destination",
         [] {
             u8 d[8] = {0x20, 1};
             return req(RTM_GETROUTE, hdr(128, 0, 0), 0).attr(RTA_DST, d, sizeof d);
         },
         -EINVAL, ""},
        {"a query from no device",
         [] {
             // The destination is covered by the connected prefix on a, so only the unknown input
             // interface can make the query fail.
             auto m = req(RTM_GETROUTE, hdr(128, 0, 0), 0);
             return addr_attr(m, RTA_DST, "2001:db8:a::1").u32a(RTA_IIF, 9999);
         },
         -ENODEV, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = c.m();
        // Taken before the request goes out, so it is the index at which the request's own frame
        // lands if it is captured. A cut message has 16 + 4 = 20 bytes, less than the 28 of a
        // netlink header and an rtmsg, and its frame is then erased at this index.
        size_t before = route_capture::frames().size();
        ack r = ask(fd, m);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.msg, c.msg);
        // A request cut short on purpose is no message the analyser can read: only the answer
        // to it is kept in the capture.
        if (int(m.b.size()) < 16 + int(sizeof(rtmsg)) && route_capture::frames().size() > before)
            route_capture::frames().erase(route_capture::frames().begin() + long(before));
    }
    // Nothing of the refused requests is in a table: the three routes of the test, and no
    // 2001:db8:1::/64.
    EXPECT_TRUE(routes_at("2001:db8:1::", 64).empty());
    // Also shows that the refused deletes aimed at this prefix, by the wrong device and by an
    // unknown nexthop id, left the route alone.
    EXPECT_EQ(routes_at("2001:db8:a::", 64).size(), 1u);
}

TEST_F(Rt6RequestTest, StrictQueriesRefuseWhatTheyCannotUse)
{
    // Gives the valid query at the end a route to find. It has to be there before that query, not
    // for the refused ones.
    ASSERT_EQ(add("2001:db8:a::", 64, nullptr, a.ifindex()).error, 0);
    // Applies to this socket, which SetUp opens anew for each test, so the other tests keep the
    // lenient checks.
    ASSERT_EQ(setopt(fd, NETLINK_GET_STRICT_CHK, 1), 0);
    using build = std::function<msg_builder()>;
    struct {
        const char* what;
        build m;
        int error;
        const char* msg;
    } cases[] = {
        {"a destination length of 64", [] { return req(RTM_GETROUTE, hdr(64, 0, 0), 0); }, -EINVAL,
         "ipv6: Invalid values in header for get route request"},
        {"a table in the header", [] { return req(RTM_GETROUTE, hdr(128, 0, 254), 0); }, -EINVAL,
         "ipv6: Invalid values in header for get route request"},
        {"a type in the header", [] { return req(RTM_GETROUTE, hdr(128, 1, 0), 0); }, -EINVAL,
         "ipv6: Invalid values in header for get route request"},
        {"cloned entries asked",
         [] {
             // Length 128 and zero type, table and protocol pass the header check, so RTM_F_CLONED
             // is the only thing left to refuse.
             rtmsg r = hdr(128, 0, 0);
             r.rtm_protocol = 0;
             r.rtm_flags = RTM_F_CLONED;
             return req(RTM_GETROUTE, r, 0);
         },
         -EINVAL, "ipv6: Invalid flags for get route request"},
        {"a destination with length 0",
         [] {
             // The address is whole, but a length of 0 contradicts it. The header alone would be
             // acceptable.
             rtmsg r = hdr(0, 0, 0);
             r.rtm_protocol = 0;
             auto m = req(RTM_GETROUTE, r, 0);
             return addr_attr(m, RTA_DST, "2001:db8:a::1");
         },
         -EINVAL, "ipv6: rtm_src_len and rtm_dst_len must be 128 for IPv6"},
        {"a table attribute",
         [] {
             // The header and the destination are valid here. Table 254 is refused for being named
             // at all, not for being missing.
             rtmsg r = hdr(128, 0, 0);
             r.rtm_protocol = 0;
             auto m = req(RTM_GETROUTE, r, 0);
             return addr_attr(m, RTA_DST, "2001:db8:a::1").u32a(RTA_TABLE, 254);
         },
         -EINVAL, "ipv6: Unsupported attribute in get route request"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // hdr fills in RTPROT_STATIC, so the byte is cleared in the finished message, 16 bytes in,
        // past the netlink header. Left set, it could cause the same "Invalid values" answer that
        // the first three cases expect for another field.
        auto m = c.m();
        // The protocol byte of a strict query must be 0 as well.
        reinterpret_cast<rtmsg*>(m.b.data() + 16)->rtm_protocol = 0;
        ack r = ask(fd, m);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.msg, c.msg);
    }
    // A strict query within the rules is answered.
    rtmsg r = hdr(128, 0, 0);
    r.rtm_protocol = 0;
    auto m = req(RTM_GETROUTE, r, 0);
    addr_attr(m, RTA_DST, "2001:db8:a::1");
    auto answers = request(fd, m);
    // The route found, then the acknowledgement that req asks for with NLM_F_ACK. request keeps
    // both, while ask hands back only the acknowledgement.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].h.nlmsg_type, RTM_NEWROUTE);
    EXPECT_EQ(read_ack(answers[1]).error, 0);
}

TEST_F(Rt6RequestTest, AcceptedRequestsMakeTheRoutesTheyDescribe)
{
    // An unreachable route without a device leaves through the loopback device.
    {
        auto m = req(RTM_NEWROUTE, hdr(48, RTN_UNREACHABLE));
        addr_attr(m, RTA_DST, "2001:db8:100::");
        ASSERT_EQ(ask(fd, m).error, 0);
        auto rts = routes_at("2001:db8:100::", 48);
        ASSERT_EQ(rts.size(), 1u);
        // Compares the whole flag word, so it also shows that a reject route does not carry
        // RTF_UP.
        EXPECT_EQ(rts[0]->flags, RTF_REJECT | RTF_NONEXTHOP);
        EXPECT_EQ(rts[0]->type, RTN_UNREACHABLE);
        EXPECT_EQ(rts[0]->fib6_nh[0].nh_common.nhc_dev, init_net.loopback_dev);
        EXPECT_EQ(rts[0]->metric, 1024u) << "no RTA_PRIORITY";
        EXPECT_EQ(rts[0]->protocol, RTPROT_STATIC);
    }
    // Type 12 is a reject route too; a unicast route out of the loopback device becomes one, a
    // local route out of it stays as it is.
    {
        auto m = req(RTM_NEWROUTE, hdr(48, RTN_POLICY_FAILED));
        addr_attr(m, RTA_DST, "2001:db8:101::");
        ASSERT_EQ(ask(fd, m).error, 0);
        EXPECT_EQ(routes_at("2001:db8:101::", 48).at(0)->flags, RTF_REJECT | RTF_NONEXTHOP);
        // add sends a plain unicast type, so the reject flags come from the choice of device
        // alone.
        ASSERT_EQ(add("2001:db8:102::", 48, nullptr, init_net.loopback_dev->ifindex).error, 0);
        EXPECT_EQ(routes_at("2001:db8:102::", 48).at(0)->flags, RTF_REJECT | RTF_NONEXTHOP);
        auto l = req(RTM_NEWROUTE, hdr(128, RTN_LOCAL, RT_TABLE_LOCAL));
        addr_attr(l, RTA_DST, "2001:db8:103::1").u32a(RTA_OIF, u32(init_net.loopback_dev->ifindex));
        ASSERT_EQ(ask(fd, l).error, 0);
        EXPECT_EQ(routes_at("2001:db8:103::1", 128, RT_TABLE_LOCAL).at(0)->flags, RTF_UP | RTF_LOCAL);
    }
    // Prefixes are stored masked: /65 keeps the top bit of the ninth byte only.
    {
        auto m = req(RTM_NEWROUTE, hdr(65));
        // The ninth byte is 0xff and 65 bits cover only its top bit: 0xff & 0x80 = 0x80, which
        // gives the 8000 group. All the lower bits must be gone from the stored address.
        addr_attr(m, RTA_DST, "2001:db8:104:0:ffff:ffff:ffff:ffff").u32a(RTA_OIF, u32(a.ifindex()));
        ASSERT_EQ(ask(fd, m).error, 0);
        auto rts = routes_at("2001:db8:104:0:8000::", 65);
        ASSERT_EQ(rts.size(), 1u);
        in6_addr want = addr6("2001:db8:104:0:8000::");
        EXPECT_TRUE(ipv6_addr_equal(&rts[0]->dst.addr, &want));
    }
    // Preference: 2 is medium; 1 is high. Expiry: all ones is none, larger values are capped.
    struct {
        const char* dst;
        u8 pref;
        u32 expires;
        // Expected value of the two preference bits, 27 and 28, of the route flags: the preference
        // is shifted left by 27, except that medium is stored as 0.
        u32 pref_bits;
        bool expiring;
        unsigned long seconds;
    } prefs[] = {
        {"2001:db8:110::", 2, 0xFFFFFFFFu, 0, false, 0},
        {"2001:db8:111::", 1, 600, 1u << 27, true, 600},
        {"2001:db8:112::", 3, 4000000000u, 3u << 27, true, 21474836},
    };
    for (const auto& p : prefs) {
        SCOPED_TRACE(p.dst);
        // Read before the request, so it is a lower bound for the moment at which the handler
        // works out the expiry.
        unsigned long before = jiffies;
        auto m = route_req(RTM_NEWROUTE, p.dst, 48, nullptr, a.ifindex());
        m.attr(RTA_PREF, &p.pref, 1).u32a(RTA_EXPIRES, p.expires);
        ASSERT_EQ(ask(fd, m).error, 0);
        auto rts = routes_at(p.dst, 48);
        ASSERT_EQ(rts.size(), 1u);
        EXPECT_EQ(rts[0]->flags & (3u << 27), p.pref_bits);
        EXPECT_EQ(bool(rts[0]->flags & RTF_EXPIRES), p.expiring);
        if (p.expiring) {
            // The stored expiry is in jiffies. For 600 seconds it must lie from before + 600 * HZ
            // to before + 601 * HZ, the extra second allowing for the time the request takes.
            unsigned long want = before + p.seconds * HZ;
            EXPECT_GE(rts[0]->expires, want);
            EXPECT_LE(rts[0]->expires, want + HZ);
        }
    }
    // A device without carrier gives its nexthop the link-down mark; a route in table 1000.
    netif_carrier_off(b.dev);
    {
        // The carrier has to be off already at this point, as the mark is looked for on the entry
        // this request makes.
        auto m = route_req(RTM_NEWROUTE, "2001:db8:120::", 48, nullptr, b.ifindex());
        m.u32a(RTA_TABLE, 1000);
        ASSERT_EQ(ask(fd, m).error, 0);
        auto rts = routes_at("2001:db8:120::", 48, 1000);
        ASSERT_EQ(rts.size(), 1u);
        EXPECT_TRUE(rts[0]->fib6_nh[0].nh_common.nhc_flags & RTNH_F_LINKDOWN);
    }
    // The announcement read below was queued while the carrier was off, so it still carries the
    // link-down flag.
    netif_carrier_on(b.dev);
    // The announcements: the table-1000 route is in table 252 of the header with its whole id in
    // RTA_TABLE, and the protocol analyser reads it so (the request named table 254).
    auto msgs = heard();
    ASSERT_FALSE(msgs.empty());
    // The table-1000 route was the last accepted request, so its announcement comes last in the
    // listener's queue.
    const route_msg& last = msgs.back();
    EXPECT_EQ(last.type, RTM_NEWROUTE);
    // rtm_table is one byte and can't hold 1000, so a reader must take the id from RTA_TABLE.
    EXPECT_EQ(last.rtm.rtm_table, 252);
    ASSERT_NE(last.find(RTA_TABLE), nullptr);
    EXPECT_EQ(last.find(RTA_TABLE)->u32v(), 1000u);
    EXPECT_TRUE(last.rtm.rtm_flags & RTNH_F_LINKDOWN);
    auto& frames = route_capture::frames();
    auto rows = testsupport::tshark_fields(253, frames, {},
                                           {"netlink.hdr_flags", "netlink-route.rt_table", "netlink-route.rt_family"});
    // One row for each captured frame, requests and answers included.
    ASSERT_EQ(rows.size(), frames.size());
    bool seen = false;
    // The rows seen, for the failure text only. Inside this test the name hides the fixture's
    // devconf member all.
    std::string all;
    for (auto& row : rows) {
        // Columns follow the order of the field list: row[1] is the table and row[2] the family,
        // 10 being AF_INET6.
        if (row[1] == "252" && row[2] == "10")
            seen = true;
        all += row[0] + "/" + row[1] + "/" + row[2] + " ";
    }
    EXPECT_TRUE(seen) << "the analyser read the table-1000 announcement: " << all;
}

}  // namespace

namespace {

// The host routes of local and anycast addresses, inserted and deleted as address configuration
// does, on a device that is up and on one that is down.
TEST_F(Rt6RequestTest, HostRoutesOfAddressesGoToTheLocalTable)
{
    struct {
        const char* addr;
        bool anycast;
        bool on_down;
        // Written to the device before the entry is allocated. Together with nopolicy it shows
        // that the setting reaches a local address's entry (second row) but not an anycast one
        // (third row).
        int disable_policy;
        u8 type;
        u32 flags;
        bool nopolicy;
    } cases[] = {
        {"2001:db8:a::1", false, false, 0, RTN_LOCAL, RTF_UP | RTF_NONEXTHOP | RTF_LOCAL, false},
        {"2001:db8:a::2", false, true, 1, RTN_LOCAL, RTF_UP | RTF_NONEXTHOP | RTF_LOCAL, true},
        {"2001:db8:a::", true, false, 1, RTN_ANYCAST, RTF_UP | RTF_NONEXTHOP | RTF_ANYCAST, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        nic6& n = c.on_down ? down : a;
        n.idev->conf.disable_policy = c.disable_policy;
        in6_addr addr = addr6(c.addr);
        fib6_info* rt = addrconf_f6i_alloc(net, n.idev, &addr, c.anycast, GFP_KERNEL, nullptr);
        ASSERT_FALSE(IS_ERR(rt));
        EXPECT_EQ(rt->type, c.type);
        EXPECT_EQ(rt->flags, c.flags);
        EXPECT_EQ(rt->protocol, RTPROT_KERNEL);
        // The table is already chosen at allocation, before the entry is inserted anywhere.
        EXPECT_EQ(rt->table->id, u32(RT_TABLE_LOCAL));
        EXPECT_EQ(rt->fib6_nh[0].nh_common.nhc_dev, n.dev);
        EXPECT_TRUE(rt->dst_nocount);
        EXPECT_EQ(bool(rt->dst_nopolicy), c.nopolicy);
        // Insertion and deletion run under the RTNL lock, as they would when address configuration
        // calls them. The lock is dropped in between for the lookup.
        rtnl_lock();
        EXPECT_EQ(ip6_ins_rt(net, rt), 0);
        rtnl_unlock();
        auto rts = routes_at(c.addr, 128, RT_TABLE_LOCAL);
        ASSERT_EQ(rts.size(), 1u);
        // Compares pointers: the table holds the very entry that was allocated, not a copy.
        EXPECT_EQ(rts[0], rt);
        rtnl_lock();
        // The test neither releases rt nor touches it afterwards. An entry that stayed alive would
        // keep its device state and fail the count in ~nic6.
        EXPECT_EQ(ip6_del_rt(net, rt, false), 0);
        rtnl_unlock();
        EXPECT_TRUE(routes_at(c.addr, 128, RT_TABLE_LOCAL).empty());
        n.idev->conf.disable_policy = 0;
    }
    // The announcements: an addition and a deletion for each.
    auto msgs = heard();
    // Three cases with two messages each. As every case deletes its route before the next one
    // starts, even positions are additions and odd ones deletions.
    ASSERT_EQ(msgs.size(), 6u);
    for (size_t i = 0; i < msgs.size(); i++)
        EXPECT_EQ(msgs[i].type, i % 2 ? RTM_DELROUTE : RTM_NEWROUTE);
}

}  // namespace
