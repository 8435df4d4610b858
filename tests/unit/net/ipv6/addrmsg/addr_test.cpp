// The IPv6 address messages: new-address refusals, replacing an existing
// address, lifetimes as reported, deletion, the get request with and
// without strict checking, the address and multicast dumps (filtered,
// strict, resumed under change) and the address ioctls.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <orvek/in_abi.h>
#include <orvek/ip6_fib.h>
#include <orvek/ipv6_sock.h>
#include <orvek/jiffies.h>
#include <orvek/netlink_abi.h>

#include "addrmsg_fixture.h"
#include "net_namespace_internal.h"

namespace {

using namespace amtest;

// Sends IPv6 address requests through routing-netlink sockets and checks both the answers and the
// state they leave behind. Each test starts with one device and one control socket from SetUp;
// requests are built by addr_req, sent with ask, request or dump, and read back as addr_msg
// records. The device's own list is looked at through find, and the routes asked for through log.
// Tests that check announcements open another socket on the address group before the change they
// watch. Short headers and the ioctls are tested by calling the kernel functions directly.
constexpr u32 GRP_IPV6_IFADDR = 1u << (RTNLGRP_IPV6_IFADDR - 1);

class Addr6 : public AddrMsgTest {
protected:
    net_device* dev = nullptr;
    int ctl = -1;
    void SetUp() override
    {
        // The base set-up has to run first: it puts the devconf tables into init_net and registers
        // the handlers, which the device made by nic6 and the requests on ctl depend on.
        AddrMsgTest::SetUp();
        dev = nic6();
        ctl = route_socket();
    }
    // Sends one RTM_NEWADDR for the test device and returns its ack. Passing flags replaces the
    // CREATE|EXCL default as a whole, so NLM_F_REPLACE alone asks for a change without creating.
    // IFA_F_NODAD is the default so that the address need not wait for duplicate address
    // detection.
    ack newaddr(const char* local, int plen, u16 flags = NLM_F_CREATE | NLM_F_EXCL, u32 ifa_flags = IFA_F_NODAD,
                u32 preferred = INFINITY_LIFE_TIME, u32 valid = INFINITY_LIFE_TIME)
    {
        auto m = addr_req(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | flags, dev->ifindex, local, plen);
        // The flags go in the 32-bit attribute because the header's field has only 8 bits:
        // IFA_F_MCAUTOJOIN (0x400) would be lost there.
        m.u32a(IFA_FLAGS, ifa_flags);
        // One finite lifetime is enough to send the attribute: 0 and 100 are both sent, while two
        // infinite values leave it out and the address becomes permanent.
        if (preferred != INFINITY_LIFE_TIME || valid != INFINITY_LIFE_TIME)
            cacheinfo(m, preferred, valid);
        return ask(ctl, m);
    }
    // The device's addresses as an unfiltered dump reports them.
    std::map<std::string, addr_msg> dumped(int fd = -1)
    {
        // Interface index 0 names no device, so the answer may cover all of them and the loop
        // below picks out the test's own.
        auto m = addr_req(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 0, nullptr, 0, 5);
        std::map<std::string, addr_msg> out;
        for (auto& a : addr_msgs(dump(fd < 0 ? ctl : fd, m)))
            if (int(a.hdr.ifa_index) == dev->ifindex)
                out[a.addr] = a;
        return out;
    }
};

// One refused request: what to put in it and the answer expected. Both the error and the text are
// compared exactly, so an empty msg means that the refusal carries no text.
struct refusal {
    const char* name;
    int ifindex;  // 0: the test device
    int plen;
    // False leaves IFA_LOCAL out of the request altogether.
    bool address;
    u32 flags;
    u32 preferred, valid;  // both infinite: no IFA_CACHEINFO
    int error;
    const char* msg;
};

TEST_F(Addr6, NewAddressRequestsAreRefusedWithTheirReasons)
{
    constexpr u32 INF = INFINITY_LIFE_TIME;
    // Each row breaks one rule and keeps to the others, so the answer can only come from that
    // rule. In "preferred above valid", 200 against 100 is refused although each value would do by
    // itself.
    const refusal cases[] = {
        {"no address", 0, 64, false, 0, INF, INF, -EINVAL, ""},
        {"no such device", 9999, 64, true, 0, INF, INF, -ENODEV, "ipv6: Unable to find the interface"},
        {"prefix length 129", 0, 129, true, 0, INF, INF, -EINVAL, "ipv6: Invalid prefix length"},
        {"valid lifetime 0", 0, 64, true, 0, 0, 0, -EINVAL, "ipv6: address lifetime invalid"},
        {"preferred above valid", 0, 64, true, 0, 200, 100, -EINVAL, "ipv6: address lifetime invalid"},
        {"mngtmpaddr on a /48", 0, 48, true, IFA_F_MANAGETEMPADDR, INF, INF, -EINVAL,
         "ipv6: address with \"mngtmpaddr\" flag must have a prefix length of 64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built by hand and not with newaddr, which can neither leave the address out nor name
        // another device.
        auto m = addr_req(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, c.ifindex ? c.ifindex : dev->ifindex,
                          c.address ? "2001:db8:1::1" : nullptr, c.plen);
        if (c.flags)
            m.u32a(IFA_FLAGS, c.flags);
        if (c.preferred != INF || c.valid != INF)
            cacheinfo(m, c.preferred, c.valid);
        ack a = ask(ctl, m);
        EXPECT_EQ(a.error, c.error);
        EXPECT_EQ(a.msg, c.msg);
        // A refusal must leave no trace. The look-up is on the test device in every row, also in
        // the one that names interface 9999.
        EXPECT_EQ(find(dev, "2001:db8:1::1"), nullptr);
    }
}

TEST_F(Addr6, HeadersCutShortAreRefusedBeforeAnythingIsRead)
{
    // Given to the handlers directly: the analyser would rightly call such
    // a message malformed.
    struct {
        // The length 20 is the 16-byte nlmsghdr plus 4 bytes of payload, while an ifaddrmsg takes
        // 8, so the header is cut in half.
        nlmsghdr h;
        u8 family[4];
    } m = {{20, RTM_NEWADDR, NLM_F_REQUEST, 1, 0}, {AF_INET6, 0, 0, 0}};
    struct handler_case {
        int (*fn)(sk_buff*, nlmsghdr*, netlink_ext_ack*);
        const char* msg;
    };
    const handler_case cases[] = {
        {inet6_rtm_newaddr, "Invalid header length"},
        {inet6_rtm_deladdr, "Invalid header length"},
        {inet6_rtm_getaddr, "ipv6: Invalid header for get address request"},
    };
    for (const auto& c : cases) {
        // A fresh record for each handler, so that a message left by the one before cannot pass
        // for this one's.
        netlink_ext_ack extack{};
        // Rtnetlink calls a handler with RTNL held unless it was registered with
        // RTNL_HANDLER_UNLOCKED, which of these three the fixture does only for the get handler.
        // The direct call has to take the lock itself.
        rtnl_lock();
        // The null buffer holds the handlers to the test's name: the length has to be refused
        // before the buffer is looked at.
        int err = c.fn(nullptr, &m.h, &extack);
        rtnl_unlock();
        EXPECT_EQ(err, -EINVAL);
        EXPECT_STREQ(extack._msg, c.msg);
    }
}

TEST_F(Addr6, PermanentAddressIsAnnouncedWithInfiniteLifetimesAndItsPrefixRoute)
{
    // Opened before the address is added, since a group socket receives only what is sent after it
    // has joined.
    int mon = route_socket(GRP_IPV6_IFADDR);
    auto m = addr_req(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, dev->ifindex, "2001:db8::1", 64);
    m.u32a(IFA_FLAGS, IFA_F_NODAD);
    // The priority shows up twice below: as the metric of the prefix route in the log, and as
    // rt_priority in the dump.
    m.u32a(IFA_RT_PRIORITY, 300);
    u8 proto = 7;
    m.attr(IFA_PROTO, &proto, 1);
    ASSERT_EQ(ask(ctl, m).error, 0);
    // Comparing the whole vector also proves that no second route or solicitation was asked for.
    // The log carries the full address, not the masked prefix.
    EXPECT_EQ(log().calls, std::vector<std::string>{"prefix 2001:db8:0:0:0:0:0:1/64 metric 300"});

    auto d = dumped();
    // Counted first, because the [] on the next line would quietly insert an empty message for a
    // missing key.
    ASSERT_EQ(d.count("2001:db8:0:0:0:0:0:1"), 1u);
    const addr_msg& a = d["2001:db8:0:0:0:0:0:1"];
    EXPECT_EQ(a.hdr.ifa_family, AF_INET6);
    EXPECT_EQ(a.hdr.ifa_prefixlen, 64);
    EXPECT_EQ(a.hdr.ifa_scope, 0);
    EXPECT_TRUE(a.ifa_flags & IFA_F_PERMANENT);
    EXPECT_TRUE(a.ifa_flags & IFA_F_NODAD);
    // The old 8-bit header field must repeat the low byte of the 32-bit attribute. IFA_F_PERMANENT
    // (0x80) still fits into it.
    EXPECT_EQ(a.hdr.ifa_flags, u8(a.ifa_flags));
    EXPECT_EQ(a.ci.ifa_prefered, INFINITY_LIFE_TIME);
    EXPECT_EQ(a.ci.ifa_valid, INFINITY_LIFE_TIME);
    EXPECT_EQ(a.rt_priority, 300u);
    EXPECT_EQ(a.proto, 7);
    EXPECT_TRUE(a.flags & NLM_F_MULTI);
    // The stamps count hundredths of a second from the tick origin.
    u32 now = u32((u32(jiffies) - u32(INITIAL_JIFFIES)) * 100ull / HZ);
    // The creation stamp may be at most one second old: with now at 5000 it must lie from 4900 to
    // 5000. Adding 100 to the stamp, not taking it from now, avoids going below zero just after
    // the tick origin.
    EXPECT_LE(a.ci.cstamp, now);
    EXPECT_GE(a.ci.cstamp + 100, now);

    // The address is announced once DAD (none here) has finished.
    rcu_barrier();
    // The announcement may come from work on this queue, so draining the socket without waiting
    // could find nothing.
    flush_workqueue(addrconf_wq);
    auto notes = addr_msgs(drain(mon));
    // Only the last message is checked, which leaves room for earlier ones about the same address.
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back().type, RTM_NEWADDR);
    EXPECT_EQ(notes.back().addr, "2001:db8:0:0:0:0:0:1");

    // A link-local address reports link scope.
    ASSERT_EQ(newaddr("fe80::99", 64).error, 0);
    EXPECT_EQ(dumped()["fe80:0:0:0:0:0:0:99"].hdr.ifa_scope, RT_SCOPE_LINK);
}

TEST_F(Addr6, AnExistingAddressNeedsReplaceAndTakesTheNewLifetimes)
{
    ASSERT_EQ(newaddr("2001:db8::2", 64).error, 0);
    // The default flags include NLM_F_EXCL, so the same request a second time is a duplicate.
    ack dup = newaddr("2001:db8::2", 64);
    EXPECT_EQ(dup.error, -EEXIST);
    EXPECT_EQ(dup.msg, "ipv6: address already assigned");
    // NLM_F_EXCL wins over NLM_F_REPLACE when both are given.
    ack excl = newaddr("2001:db8::2", 64, NLM_F_REPLACE | NLM_F_EXCL);
    EXPECT_EQ(excl.error, -EEXIST);

    // The first add logged its own prefix route; clearing it lets the comparison below see only
    // what the replace asked for.
    log().calls.clear();
    int mon = route_socket(GRP_IPV6_IFADDR);
    ASSERT_EQ(newaddr("2001:db8::2", 64, NLM_F_REPLACE, IFA_F_NODAD, 100, 200).error, 0);
    auto notes = addr_msgs(drain(mon));
    ASSERT_EQ(notes.size(), 1u) << "one notification for the change";
    EXPECT_EQ(notes[0].type, RTM_NEWADDR);
    EXPECT_EQ(notes[0].ci.ifa_prefered, 100u);
    EXPECT_EQ(notes[0].ci.ifa_valid, 200u);
    // A finite valid lifetime takes the permanent mark away from an address that had it.
    EXPECT_FALSE(notes[0].ifa_flags & IFA_F_PERMANENT);
    // The prefix route is looked for, is missing here, and is made again
    // with the new expiry (clock ticks).
    EXPECT_EQ(log().calls, std::vector<std::string>{"prefix 2001:db8:0:0:0:0:0:2/64 metric 0 expires " +
                                                    std::to_string(jiffies_to_clock_t(200 * HZ))});
    EXPECT_EQ(dumped().size(), 1u) << "still one address";

    // Preferred 0 deprecates it; back to infinite makes it permanent again.
    ASSERT_EQ(newaddr("2001:db8::2", 64, NLM_F_REPLACE, IFA_F_NODAD, 0, 100).error, 0);
    EXPECT_TRUE(dumped()["2001:db8:0:0:0:0:0:2"].ifa_flags & IFA_F_DEPRECATED);
    // No lifetimes are sent here, which a replace takes as infinite ones: it lifts the deprecation
    // and also restores the permanent flag.
    ASSERT_EQ(newaddr("2001:db8::2", 64, NLM_F_REPLACE).error, 0);
    auto a = dumped()["2001:db8:0:0:0:0:0:2"];
    EXPECT_FALSE(a.ifa_flags & IFA_F_DEPRECATED);
    EXPECT_TRUE(a.ifa_flags & IFA_F_PERMANENT);
    EXPECT_EQ(a.ci.ifa_valid, INFINITY_LIFE_TIME);

    // A replace with lifetime 0 is refused and changes nothing.
    EXPECT_EQ(newaddr("2001:db8::2", 64, NLM_F_REPLACE, IFA_F_NODAD, 0, 0).error, -EINVAL);
    // The lifetimes must be checked before the address is touched, or the refused request would
    // already have cleared this flag.
    EXPECT_TRUE(dumped()["2001:db8:0:0:0:0:0:2"].ifa_flags & IFA_F_PERMANENT);
}

TEST_F(Addr6, DeprecatedAtOnceAndLifetimesCountDownFromTheLastUpdate)
{
    // A preferred lifetime of 0 with a valid one of 100 is accepted on creation: the address
    // exists but is deprecated from the start. Only a valid lifetime of 0 is refused.
    ASSERT_EQ(newaddr("2001:db8::3", 64, NLM_F_CREATE, IFA_F_NODAD, 0, 100).error, 0);
    auto d = dumped()["2001:db8:0:0:0:0:0:3"];
    EXPECT_TRUE(d.ifa_flags & IFA_F_DEPRECATED);
    EXPECT_EQ(d.ci.ifa_prefered, 0u);

    ASSERT_EQ(newaddr("2001:db8::4", 64, NLM_F_CREATE, IFA_F_NODAD, 100, 300).error, 0);
    rtnl_lock();
    // find gives its reference back before it returns, so RTNL is held from here to the end of the
    // change to keep the address from being deleted meanwhile.
    inet6_ifaddr* ifp = find(dev, "2001:db8::4");
    ASSERT_NE(ifp, nullptr);
    spin_lock_bh(&ifp->lock);
    // Moves the last update 30 seconds into the past so that the test need not sleep. Lifetimes
    // are stored as given and reported less the time since the update: 100 - 30 = 70 and 300 - 30
    // = 270.
    ifp->updated -= 30 * HZ;
    spin_unlock_bh(&ifp->lock);
    rtnl_unlock();
    auto m = addr_req(RTM_GETADDR, NLM_F_REQUEST, dev->ifindex, "2001:db8::4", 0, 8);
    auto r = addr_msgs(request(ctl, m));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].ci.ifa_prefered, 70u);
    EXPECT_EQ(r[0].ci.ifa_valid, 270u);
    EXPECT_GT(r[0].ci.tstamp + 2900, r[0].ci.cstamp) << "the update stamp moved back with the update";
}

TEST_F(Addr6, DeleteNeedsTheExactPrefixLength)
{
    ASSERT_EQ(newaddr("2001:db8::5", 64).error, 0);
    // Deletes by address, prefix length and device, so that each call below can get exactly one of
    // them wrong.
    auto del = [&](const char* a, int plen, int ifindex) {
        auto m = addr_req(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK, ifindex, a, plen);
        return ask(ctl, m);
    };
    // The address is on the device as a /64. Asking for the /48 has to fail as not found and must
    // not remove the /64.
    ack a = del("2001:db8::5", 48, dev->ifindex);
    EXPECT_EQ(a.error, -EADDRNOTAVAIL);
    EXPECT_EQ(a.msg, "ipv6: address not found");
    a = del("2001:db8::5", 129, dev->ifindex);
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "ipv6: Invalid prefix length");
    a = del("2001:db8::5", 64, 9999);
    EXPECT_EQ(a.error, -ENODEV);
    // A device that exists but has no IPv6 state gets -ENXIO, which tells it apart from the
    // unknown index above with -ENODEV.
    net_device* bare = nic_without_ipv6();
    a = del("2001:db8::5", 64, bare->ifindex);
    EXPECT_EQ(a.error, -ENXIO);
    EXPECT_EQ(a.msg, "ipv6: IPv6 is disabled on this device");
    // After four refused deletions the address is still there, so the successful one below is what
    // removes it.
    EXPECT_NE(find(dev, "2001:db8::5"), nullptr);

    int mon = route_socket(GRP_IPV6_IFADDR);
    EXPECT_EQ(del("2001:db8::5", 64, dev->ifindex).error, 0);
    EXPECT_EQ(find(dev, "2001:db8::5"), nullptr);
    auto notes = addr_msgs(drain(mon));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].type, RTM_DELADDR);
}

TEST_F(Addr6, GetRequestsStrictAndPlain)
{
    ASSERT_EQ(newaddr("2001:db8::6", 64).error, 0);
    int strict = route_socket();
    // Strict checking is set per socket, so this one refuses what ctl goes on accepting within the
    // same test.
    ASSERT_EQ(setopt(strict, NETLINK_GET_STRICT_CHK, 1), 0);

    struct get_case {
        const char* name;
        int fd;
        u8 prefixlen;
        bool flags_attr;
        const char* addr;
        int error;
        const char* msg;
    };
    // The same oddities are sent both ways: IFA_FLAGS and a prefix length are errors on the strict
    // socket, each by itself, while the plain socket gets an answer with both present.
    const get_case cases[] = {
        {"strict with IFA_FLAGS", strict, 0, true, "2001:db8::6", -EINVAL,
         "ipv6: Unsupported attribute in get address request"},
        {"strict with a prefix length", strict, 64, false, "2001:db8::6", -EINVAL,
         "ipv6: Invalid values in header for get address request"},
        {"no address", ctl, 0, false, nullptr, -EINVAL, ""},
        {"unknown address", ctl, 0, false, "2001:db8::99", -EADDRNOTAVAIL, ""},
        {"plain with IFA_FLAGS and a prefix length", ctl, 64, true, "2001:db8::6", 0, ""},
        {"strict", strict, 0, false, "2001:db8::6", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Index 0 looks for the address without naming a device. NLM_F_ACK makes a successful
        // request end with an ack as well, and the sequence 77 marks the exchange for the analyser
        // below.
        auto m = addr_req(RTM_GETADDR, NLM_F_REQUEST | NLM_F_ACK, 0, c.addr, c.prefixlen, 77);
        if (c.flags_attr)
            m.u32a(IFA_FLAGS, 0);
        auto r = request(c.fd, m);
        ack a;
        // A good answer holds the address message and the ack together, so the ack is picked out
        // by type before addr_msgs reads the rest.
        for (auto& x : r)
            if (x.h.nlmsg_type == NLMSG_ERROR)
                a = read_ack(x);
        EXPECT_EQ(a.error, c.error);
        EXPECT_EQ(a.msg, c.msg);
        auto got = addr_msgs(r);
        if (c.error) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, RTM_NEWADDR);
        EXPECT_EQ(got[0].addr, "2001:db8:0:0:0:0:0:6");
        // A single answer is not part of a dump, so it must not carry NLM_F_MULTI.
        EXPECT_EQ(got[0].flags, 0);
        EXPECT_EQ(got[0].hdr.ifa_index, unsigned(dev->ifindex));
    }
    // The reply as the protocol analyser reads it.
    auto& frames = route_capture::frames();
    auto rows = testsupport::tshark_fields(253, frames, {},
                                           {"netlink-route.ifa_family", "netlink-route.ifa_prefixlen",
                                            "netlink-route.ifa_address.ipv6", "netlink.hdr_seq"});
    ASSERT_EQ(rows.size(), frames.size());
    // The analyser prints addresses in short form, 2001:db8::6, unlike addr_str, which writes out
    // every group.
    int replies = 0;
    for (auto& row : rows)
        if (row[2] == "2001:db8::6" && row[3] == "77" && row[1] == "64")
            replies++;
    // Two cases succeed and each is answered once. The replies carry the stored length 64, even
    // for the strict request that asked with 0.
    EXPECT_GE(replies, 2) << "the kernel's replies carry the address and the request's sequence";
}

TEST_F(Addr6, StrictDumpsFilterByDeviceAndRefuseOtherAttributes)
{
    // The second device gives the filter something to leave out: each device gets one address, and
    // only this one's may appear.
    net_device* other = nic6();
    ASSERT_EQ(newaddr("2001:db8::7", 64).error, 0);
    auto m2 = addr_req(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, other->ifindex, "2001:db8::8", 64);
    m2.u32a(IFA_FLAGS, IFA_F_NODAD);
    ASSERT_EQ(ask(ctl, m2).error, 0);

    int strict = route_socket();
    ASSERT_EQ(setopt(strict, NETLINK_GET_STRICT_CHK, 1), 0);
    auto m = addr_req(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, other->ifindex, nullptr, 0, 3);
    auto r = dump(strict, m);
    auto got = addr_msgs(r);
    ASSERT_FALSE(got.empty());
    for (auto& a : got) {
        EXPECT_EQ(a.hdr.ifa_index, unsigned(other->ifindex));
        // The flag tells the reader that the kernel applied the filter, so entries for other
        // devices need not be looked for.
        EXPECT_TRUE(a.flags & NLM_F_DUMP_FILTERED);
    }
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](auto& a) { return a.addr == "2001:db8:0:0:0:0:0:8"; }), 1);
    ASSERT_EQ(r.back().h.nlmsg_type, NLMSG_DONE);
    EXPECT_TRUE(r.back().h.nlmsg_flags & NLM_F_DUMP_FILTERED);

    struct bad {
        const char* name;
        u8 prefixlen;
        int ifindex;
        bool attr;
        int error;
        const char* msg;
    };
    const bad cases[] = {
        {"header values", 64, 0, false, -EINVAL, "ipv6: Invalid values in header for address dump request"},
        {"attribute", 0, 0, true, -EINVAL, "ipv6: Unsupported attribute in dump request"},
        {"no such device", 0, 9999, false, -ENODEV, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = addr_req(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, c.ifindex, nullptr, c.prefixlen, 4);
        if (c.attr)
            b.u32a(IFA_FLAGS, 0);
        auto rr = dump(strict, b);
        ASSERT_FALSE(rr.empty());
        EXPECT_TRUE(addr_msgs(rr).empty());
        // The refusal is the last message read, whether it comes as NLMSG_DONE or NLMSG_ERROR,
        // because dump stops at either.
        ack a = read_ack(rr.back());
        EXPECT_EQ(a.error, c.error);
        EXPECT_EQ(a.msg, c.msg);
    }
    // A plain socket ignores all of that and dumps every device.
    auto plain = addr_req(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, other->ifindex, nullptr, 64, 6);
    std::set<unsigned> devs;
    for (auto& a : addr_msgs(dump(ctl, plain)))
        devs.insert(a.hdr.ifa_index);
    EXPECT_TRUE(devs.count(unsigned(dev->ifindex)) && devs.count(unsigned(other->ifindex)));
}

TEST_F(Addr6, TargetNamespaceIdSelectsTheNamespaceAskedAbout)
{
    ASSERT_EQ(newaddr("2001:db8::a", 64).error, 0);
    struct net* other = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(other));
    // The id names the other namespace as seen from init_net, where the requests are sent, and is
    // what IFA_TARGET_NETNSID carries.
    int id = peernet2id_alloc(&init_net, other, GFP_KERNEL);
    ASSERT_GE(id, 0);
    int strict = route_socket();
    ASSERT_EQ(setopt(strict, NETLINK_GET_STRICT_CHK, 1), 0);

    // The address is this namespace's, not the other one's.
    auto get = addr_req(RTM_GETADDR, NLM_F_REQUEST | NLM_F_ACK, 0, "2001:db8::a", 0, 20);
    get.attr(IFA_TARGET_NETNSID, &id, 4);
    EXPECT_EQ(ask(strict, get).error, -EADDRNOTAVAIL);

    // A dump of the other namespace has none of this one's addresses.
    auto d = addr_req(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 0, nullptr, 0, 21);
    d.attr(IFA_TARGET_NETNSID, &id, 4);
    auto r = dump(strict, d);
    EXPECT_TRUE(addr_msgs(r).empty());
    // An empty dump still ends with error 0, which sets it apart from the refused id below.
    EXPECT_EQ(read_ack(r.back()).error, 0);

    int unknown = id + 7;
    auto bad = addr_req(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 0, nullptr, 0, 22);
    bad.attr(IFA_TARGET_NETNSID, &unknown, 4);
    ack a = read_ack(dump(strict, bad).back());
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "ipv6: Invalid target network namespace id");

    // A namespace may name itself: a dump of it by that id gives back the
    // reference it took, as a dump of another namespace does.
    int self = peernet2id_alloc(&init_net, &init_net, GFP_KERNEL);
    ASSERT_GE(self, 0);
    for (int target : {self, id}) {
        struct net* t = target == self ? &init_net : other;
        // Counted just before the dump and compared just after it. A reference kept by the dump
        // would leave the count one higher, and the other namespace would then outlive the put_net
        // below.
        unsigned before = refcount_read(&t->ns.count);
        auto ds = addr_req(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 0, nullptr, 0, 23);
        ds.attr(IFA_TARGET_NETNSID, &target, 4);
        EXPECT_EQ(read_ack(dump(strict, ds).back()).error, 0);
        EXPECT_EQ(refcount_read(&t->ns.count), before) << target;
    }
    // Drops the reference that copy_net_ns returned. The namespace is taken apart on
    // netns_workqueue, so the flush keeps that work from running into the next test.
    put_net(other);
    flush_workqueue(netns_workqueue);
}

TEST_F(Addr6, MulticastDumpShowsEachJoinedGroupAsAPermanentHostPrefix)
{
    auto m = addr_req(RTM_GETMULTICAST, NLM_F_REQUEST | NLM_F_DUMP, 0, nullptr, 0, 9);
    std::set<std::string> groups;
    for (auto& a : addr_msgs(dump(ctl, m))) {
        if (int(a.hdr.ifa_index) != dev->ifindex)
            continue;
        // Entries of this dump carry the request's own type, not a separate "new" type, which is
        // why addr_msgs lets RTM_GETMULTICAST through.
        EXPECT_EQ(a.type, RTM_GETMULTICAST);
        EXPECT_EQ(a.hdr.ifa_prefixlen, 128);
        EXPECT_EQ(a.hdr.ifa_flags, IFA_F_PERMANENT);
        EXPECT_EQ(a.hdr.ifa_scope, 0);
        EXPECT_EQ(a.ci.ifa_prefered, INFINITY_LIFE_TIME);
        EXPECT_EQ(a.ci.ifa_valid, INFINITY_LIFE_TIME);
        EXPECT_TRUE(a.has_cacheinfo);
        groups.insert(a.addr);
    }
    // The all-nodes groups every IPv6 device joins.
    EXPECT_TRUE(groups.count("ff02:0:0:0:0:0:0:1"));
    EXPECT_TRUE(groups.count("ff01:0:0:0:0:0:0:1"));

    // A site-scoped group reports site scope.
    in6_addr site = a6("ff05::1:3");
    // Joins on the device directly, without a socket. The matching ipv6_dev_mc_dec below has to
    // follow, as the membership is counted.
    ASSERT_EQ(ipv6_dev_mc_inc(dev, &site), 0);
    bool seen = false;
    for (auto& a : addr_msgs(dump(ctl, m)))
        if (a.addr == "ff05:0:0:0:0:0:1:3") {
            seen = true;
            EXPECT_EQ(a.hdr.ifa_scope, RT_SCOPE_SITE);
        }
    EXPECT_TRUE(seen);
    ASSERT_EQ(ipv6_dev_mc_dec(dev, &site), 0);

    // The anycast dump: nothing before a join, the address with its
    // route's device after it.
    auto ac = addr_req(RTM_GETANYCAST, NLM_F_REQUEST | NLM_F_DUMP, 0, nullptr, 0, 10);
    auto r = dump(ctl, ac);
    EXPECT_TRUE(addr_msgs(r).empty());
    EXPECT_EQ(r.back().h.nlmsg_type, NLMSG_DONE);
    in6_addr any = a6("2001:db8:9::");
    // Both __in6_dev_get and the join rely on RTNL being held by the caller.
    rtnl_lock();
    ASSERT_EQ(__ipv6_dev_ac_inc(__in6_dev_get(dev), &any), 0);
    rtnl_unlock();
    auto joined = addr_msgs(dump(ctl, ac));
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].type, RTM_GETANYCAST);
    EXPECT_EQ(joined[0].addr, "2001:db8:9:0:0:0:0:0");
    EXPECT_EQ(joined[0].hdr.ifa_index, unsigned(dev->ifindex));
    EXPECT_EQ(joined[0].hdr.ifa_prefixlen, 128);
    EXPECT_EQ(joined[0].hdr.ifa_flags, IFA_F_PERMANENT);
    EXPECT_EQ(joined[0].ci.ifa_valid, INFINITY_LIFE_TIME);
    rtnl_lock();
    EXPECT_EQ(__ipv6_dev_ac_dec(__in6_dev_get(dev), &any), 0);
    rtnl_unlock();
    rcu_barrier();
}

TEST_F(Addr6, MulticastAddressesJoinTheirGroupAndLeaveItWhenDeleted)
{
    // Groups are joined on behalf of an address through this kernel socket, so without it the rest
    // of the test would mean nothing.
    ASSERT_NE(init_net.ipv6.mc_autojoin_sk, nullptr);
    // Asks the kernel anew on each call, so that the counts before, during and after the address's
    // life are real readings.
    auto groups = [&] {
        auto m = addr_req(RTM_GETMULTICAST, NLM_F_REQUEST | NLM_F_DUMP, 0, nullptr, 0, 13);
        std::set<std::string> g;
        for (auto& a : addr_msgs(dump(ctl, m)))
            if (int(a.hdr.ifa_index) == dev->ifindex)
                g.insert(a.addr);
        return g;
    };
    // Without the flag a multicast address is refused.
    ack a = newaddr("ff05::33", 128, NLM_F_CREATE, 0);
    EXPECT_EQ(a.error, -EADDRNOTAVAIL);
    EXPECT_EQ(groups().count("ff05:0:0:0:0:0:0:33"), 0u);
    ASSERT_EQ(newaddr("ff05::33", 128, NLM_F_CREATE, IFA_F_MCAUTOJOIN).error, 0);
    EXPECT_EQ(groups().count("ff05:0:0:0:0:0:0:33"), 1u);
    EXPECT_TRUE(dumped()["ff05:0:0:0:0:0:0:33"].ifa_flags & IFA_F_MCAUTOJOIN);
    // The length 128 repeats the one given on creation, since deletion needs an exact match.
    auto del = addr_req(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK, dev->ifindex, "ff05::33", 128);
    ASSERT_EQ(ask(ctl, del).error, 0);
    EXPECT_EQ(groups().count("ff05:0:0:0:0:0:0:33"), 0u) << "the group is left with the address";
}

TEST_F(Addr6, DumpResumedInSmallPartsLosesNothingAndMarksAChange)
{
    // Enough to overflow two pages. A message takes at least 72 bytes: 16 and 8 for the headers,
    // 20 for the address, 20 for the cacheinfo and 8 for the flags. 120 of them make 8640 bytes
    // against 2 * 4096 = 8192.
    constexpr int N = 120;
    auto text = [](int i) {
        char b[40];
        // Writes the uncompressed form that addr_str produces, so the text serves both as a
        // request's address and as a key for the results: 120 gives "2001:db8:2:0:0:0:0:78".
        std::snprintf(b, sizeof b, "2001:db8:2:0:0:0:0:%x", i);
        return std::string(b);
    };
    for (int i = 1; i <= N; i++)
        ASSERT_EQ(newaddr(text(i).c_str(), 64).error, 0);
    // Lets the work queued by the adds finish, so that nothing changes during the quiet dump.
    flush_workqueue(addrconf_wq);

    // Reads a dump part by part (a socket that has never read more than a
    // page gets one-page parts), running between the parts what is given.
    // With a device: a strict dump filtered to it.
    auto parts_of = [&](u32 seq, const std::function<void()>& between, int ifindex = 0) {
        int fd = route_socket();
        if (ifindex) {
            EXPECT_EQ(setopt(fd, NETLINK_GET_STRICT_CHK, 1), 0);
        }
        auto m = addr_req(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, ifindex, nullptr, 0, seq);
        EXPECT_EQ(send(fd, m), int(m.b.size()));
        std::vector<std::vector<nl_msg>> parts;
        std::vector<u8> d;
        while (recv(fd, &d, 4096) >= 0) {
            parts.push_back(split(d));
            if (!parts.back().empty() && parts.back().back().h.nlmsg_type == NLMSG_DONE)
                break;
            // Runs after each part except the one that ends the dump, while the kernel still has
            // to remember where to go on.
            between();
        }
        return parts;
    };
    auto quiet = parts_of(11, [] {});
    // With three parts or more, a change made after the first still has messages to come that can
    // show it.
    ASSERT_GE(quiet.size(), 3u) << "the dump came in parts";
    std::map<std::string, int> times;
    for (auto& p : quiet)
        for (auto& a : addr_msgs(p)) {
            times[a.addr]++;
            EXPECT_FALSE(a.flags & NLM_F_DUMP_INTR);
        }
    for (int i = 1; i <= N; i++)
        EXPECT_EQ(times[text(i)], 1) << i;

    // An address comes and one goes while the dump is half done: a message
    // after that carries NLM_F_DUMP_INTR, so the reader knows to ask again.
    bool changed = false;
    // The callback runs after each part, but changed lets it act only after the first. Its
    // requests go through ctl, because the dump's own socket has parts waiting to be read.
    auto busy = parts_of(12, [&] {
        if (changed)
            return;
        changed = true;
        EXPECT_EQ(newaddr("2001:db8:3::1", 64).error, 0);
        auto del = addr_req(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK, dev->ifindex, "2001:db8:2::1", 64);
        EXPECT_EQ(ask(ctl, del).error, 0);
        flush_workqueue(addrconf_wq);
    });
    ASSERT_GE(busy.size(), 3u);
    bool marked = false;
    for (auto& p : busy)
        for (auto& a : addr_msgs(p))
            marked |= (a.flags & NLM_F_DUMP_INTR) != 0;
    EXPECT_TRUE(marked);

    // The same for a dump of the one device.
    changed = false;
    busy = parts_of(
        13,
        [&] {
            if (changed)
                return;
            changed = true;
            EXPECT_EQ(newaddr("2001:db8:3::2", 64).error, 0);
            flush_workqueue(addrconf_wq);
        },
        dev->ifindex);
    ASSERT_GE(busy.size(), 3u);
    marked = false;
    for (auto& p : busy)
        for (auto& a : addr_msgs(p))
            marked |= (a.flags & NLM_F_DUMP_INTR) != 0;
    EXPECT_TRUE(marked) << "filtered to a device";
}

TEST_F(Addr6, AddressIoctlsAddAndDeleteWithTheCallersRecord)
{
    in6_ifreq req{};
    in6_addr a = a6("2001:db8:4::1");
    std::memcpy(req.ifr6_addr, &a, 16);
    req.ifr6_prefixlen = 64;
    req.ifr6_ifindex = dev->ifindex;
    // The ioctl functions read the record from user memory, so every later change to req has to be
    // put there again before the next call.
    put(OPT, req);
    void __user* arg = reinterpret_cast<void __user*>(OPT);
    EXPECT_EQ(addrconf_add_ifaddr(&init_net, arg), 0);
    inet6_ifaddr* ifp = find(dev, "2001:db8:4::1");
    ASSERT_NE(ifp, nullptr);
    // The record has no room for lifetimes, so an address added this way is permanent.
    EXPECT_TRUE(ifp->flags & IFA_F_PERMANENT);
    EXPECT_EQ(ifp->prefix_len, 64u);
    EXPECT_EQ(addrconf_add_ifaddr(&init_net, arg), -EEXIST);

    // A non-tunnel device takes no destination address.
    EXPECT_EQ(addrconf_set_dstaddr(&init_net, arg), -ENODEV);

    // The ioctl keeps the same rule as RTM_DELADDR: the /48 does not match the /64 on the device.
    req.ifr6_prefixlen = 48;
    put(OPT, req);
    EXPECT_EQ(addrconf_del_ifaddr(&init_net, arg), -EADDRNOTAVAIL);
    req.ifr6_prefixlen = 64;
    put(OPT, req);
    EXPECT_EQ(addrconf_del_ifaddr(&init_net, arg), 0);
    EXPECT_EQ(find(dev, "2001:db8:4::1"), nullptr);

    // Without CAP_NET_ADMIN none of them changes anything.
    {
        // Holds for this block only. The record at OPT is the one that worked above, so -EPERM can
        // come only from the caller's lack of rights.
        test_support::as_caller user(kuid_t(1000), kgid_t(1000), 0);
        EXPECT_EQ(addrconf_add_ifaddr(&init_net, arg), -EPERM);
        EXPECT_EQ(addrconf_del_ifaddr(&init_net, arg), -EPERM);
        EXPECT_EQ(addrconf_set_dstaddr(&init_net, arg), -EPERM);
    }
    EXPECT_EQ(find(dev, "2001:db8:4::1"), nullptr);

    // A user address that cannot be read: the copy of the record fails before any device is looked
    // up.
    void __user* bad = reinterpret_cast<void __user*>(HOLE);
    EXPECT_EQ(addrconf_add_ifaddr(&init_net, bad), -EFAULT);
    EXPECT_EQ(addrconf_del_ifaddr(&init_net, bad), -EFAULT);
    EXPECT_EQ(addrconf_set_dstaddr(&init_net, bad), -EFAULT);
}

}  // namespace
