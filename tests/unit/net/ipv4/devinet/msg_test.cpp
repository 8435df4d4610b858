// The user-visible ways to change and list IPv4 addresses: address
// messages with their refusals and notifications, dumps with strict
// checking, the interface address ioctls and the interface list's count.
#include <algorithm>

#include <orvek/in6.h>
#include <orvek/in_abi.h>

#include "ipv4_support.h"

namespace {

using namespace ipv4test;

// Each case starts with a fresh device and a request socket that joined no group. Cases that watch
// notifications open a second socket, so these never mix with the replies on ctl.
class AddrMsgTest : public RtnlTest {
protected:
    net_device* dev = nullptr;
    int ctl = -1;
    void SetUp() override
    {
        RtnlTest::SetUp();
        dev = add_nic();
        ctl = route_socket();
    }
    // The default flags ask for creation only, so repeating a call for the same address fails with
    // -EEXIST. The request and acknowledgement flags are added here because ask waits for an
    // answer.
    ack newaddr(const char* local, int prefixlen, u16 flags = NLM_F_CREATE | NLM_F_EXCL)
    {
        auto m = addr_req(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | flags, dev->ifindex, local, prefixlen);
        return ask(ctl, m);
    }
};

// One refused request. The lifetimes are used only when cacheinfo is true; otherwise the request
// carries none.
struct newaddr_case {
    const char* name;
    int ifindex;  // 0: the test device
    int prefixlen;
    bool local;
    bool cacheinfo;
    u32 valid, preferred;
    int error;
    const char* msg;
};

TEST_F(AddrMsgTest, NewAddressRequestsAreRefusedWithTheirReasons)
{
    // Each row breaks a single rule and keeps the rest valid, so the message identifies the check
    // that fired. In the last row preferred is 0 too and so not above valid: the zero valid
    // lifetime alone is what gets refused.
    const newaddr_case cases[] = {
        {"prefix length 33", 0, 33, true, false, 0, 0, -EINVAL, "ipv4: Invalid prefix length"},
        {"no local address", 0, 24, false, false, 0, 0, -EINVAL, "ipv4: Local address is not supplied"},
        {"no such device", 9999, 24, true, false, 0, 0, -ENODEV, "ipv4: Device not found"},
        {"preferred above valid", 0, 24, true, true, 10, 20, -EINVAL, "ipv4: address lifetime invalid"},
        {"valid lifetime 0", 0, 24, true, true, 0, 0, -EINVAL, "ipv4: address lifetime invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = addr_req(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, c.ifindex ? c.ifindex : dev->ifindex,
                          c.local ? "10.3.0.1" : nullptr, c.prefixlen);
        if (c.cacheinfo) {
            // The preferred lifetime comes first in this structure, the reverse of the case table.
            ifa_cacheinfo ci{.ifa_prefered = c.preferred, .ifa_valid = c.valid, .cstamp = 0, .tstamp = 0};
            m.attr(IFA_CACHEINFO, &ci, sizeof(ci));
        }
        m.fix();
        ack a = ask(ctl, m);
        EXPECT_EQ(a.error, c.error);
        EXPECT_EQ(a.msg, c.msg);
        // A refusal must leave nothing behind; an address left by one row would also show up in
        // the rows after it.
        EXPECT_TRUE(addr_list(dev).empty());
    }
}

TEST_F(AddrMsgTest, AnExistingAddressNeedsReplaceAndIsUpdatedInPlace)
{
    ASSERT_EQ(newaddr("10.4.0.1", 24).error, 0);
    ack dup = newaddr("10.4.0.1", 24);
    EXPECT_EQ(dup.error, -EEXIST);
    EXPECT_EQ(dup.msg, "ipv4: Address already assigned");

    // Opened after the first add, so the replace is the only change it can report.
    int fd = route_socket(RTMGRP_IPV4_IFADDR);
    // Replace is given without create, which is enough when the address already exists.
    auto m = addr_req(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_REPLACE, dev->ifindex, "10.4.0.1", 24);
    m.u32a(IFA_RT_PRIORITY, 77);
    u8 proto = 4;
    m.attr(IFA_PROTO, &proto, 1);
    m.fix();
    EXPECT_EQ(ask(ctl, m).error, 0);
    auto notes = addr_notes(drain(fd));
    // A delete followed by an add would show "del" and then "new"; a single "new" shows that the
    // entry was changed where it stands.
    ASSERT_EQ(note_text(notes), std::vector<std::string>{"new 10.4.0.1"}) << "one notification for the update";
    EXPECT_EQ(addr_list(dev), std::vector<std::string>{"10.4.0.1/24"});
    rtnl_lock();
    // The device has one address, so the list head is the updated entry. RTNL keeps the list still
    // while it is read.
    EXPECT_EQ(__in_dev_get_rtnl(dev)->ifa_list->ifa_rt_priority, 77u);
    EXPECT_EQ(__in_dev_get_rtnl(dev)->ifa_list->ifa_proto, 4);
    rtnl_unlock();
}

TEST_F(AddrMsgTest, DeleteTakesTheFirstAddressPassingEveryGivenFilter)
{
    std::string n = dev->name;
    // Three separate /24 networks keep every address primary, so deleting one cannot take others
    // along or change their flags.
    ASSERT_EQ(add_addr(dev, {"10.5.0.1", 24, 0, (n + ":a").c_str()}), 0);
    ASSERT_EQ(add_addr(dev, {"10.6.0.1", 24, 0, (n + ":b").c_str()}), 0);
    ASSERT_EQ(add_addr(dev, {"10.7.0.1", 24, 0, (n + ":b").c_str()}), 0);

    auto bylabel = addr_req(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK, dev->ifindex, nullptr, 0);
    bylabel.str(IFA_LABEL, (n + ":b").c_str());
    bylabel.fix();
    EXPECT_EQ(ask(ctl, bylabel).error, 0);
    EXPECT_EQ(addr_list(dev), (std::vector<std::string>{"10.5.0.1/24", "10.7.0.1/24"}));

    auto missing = addr_req(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK, dev->ifindex, "10.9.9.9", 24);
    ack a = ask(ctl, missing);
    EXPECT_EQ(a.error, -EADDRNOTAVAIL);
    EXPECT_EQ(a.msg, "ipv4: Address not found");

    // A prefix filter needs the header's length to match the address's.
    auto byprefix = addr_req(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK, dev->ifindex, nullptr, 16);
    be32 p = ip("10.5.0.0");
    byprefix.attr(IFA_ADDRESS, &p, 4);
    byprefix.fix();
    EXPECT_EQ(ask(ctl, byprefix).error, -EADDRNOTAVAIL);

    auto nodev = addr_req(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK, 9999, "10.5.0.1", 24);
    a = ask(ctl, nodev);
    EXPECT_EQ(a.error, -ENODEV);
    EXPECT_EQ(a.msg, "ipv4: Device not found");
}

TEST_F(AddrMsgTest, DumpsListEveryAddressAndStrictRequestsAreChecked)
{
    net_device* other = add_nic();
    ASSERT_EQ(add_addr(dev, {"10.8.0.1", 24}), 0);
    ASSERT_EQ(add_addr(dev, {"10.8.0.2", 24}), 0);
    ASSERT_EQ(add_addr(other, {"10.9.0.1", 16}), 0);

    // Index 0 names no device, so the dump covers all of them.
    auto dump = addr_req(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 0, nullptr, 0);
    auto all = addr_notes(request(ctl, dump));
    std::vector<std::string> seen;
    for (const auto& n : all) {
        // Other devices, such as loopback, may hold addresses too. Those are left out, and the
        // rest is sorted so that the case does not depend on device order.
        if (n.hdr.ifa_index == unsigned(dev->ifindex) || n.hdr.ifa_index == unsigned(other->ifindex))
            seen.push_back(n.local + "/" + std::to_string(n.hdr.ifa_prefixlen) + " " + n.label);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"10.8.0.1/24 " + std::string(dev->name),
                                              "10.8.0.2/24 " + std::string(dev->name),
                                              "10.9.0.1/16 " + std::string(other->name)}));
    // add_addr gives infinite lifetimes, which are reported as the permanent flag.
    for (const auto& n : all) {
        EXPECT_EQ(n.ci.ifa_valid, INFINITY_LIFE_TIME);
        EXPECT_TRUE(n.flags & IFA_F_PERMANENT);
    }

    // Strict checking stays on for this socket, so every dump below is validated.
    ASSERT_EQ(setopt(ctl, NETLINK_GET_STRICT_CHK, 1), 0);
    // The last argument is the scope. A strict dump accepts a device index in the header but no
    // scope, so the request is refused.
    auto bad = addr_req(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 0, nullptr, 0, 253);
    ack a = ask(ctl, bad);
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "ipv4: Invalid values in header for address dump request");

    // An address attribute does not filter a dump; in strict mode it is refused and not silently
    // ignored.
    auto extra = addr_req(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 0, "10.8.0.1", 0);
    a = ask(ctl, extra);
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "ipv4: Unsupported attribute in dump request");

    // The index is the one header field used as a filter here, and the replies carry a flag saying
    // that the list is partial.
    auto filtered = addr_req(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, other->ifindex, nullptr, 0);
    auto replies = request(ctl, filtered);
    auto one = addr_notes(replies);
    ASSERT_EQ(note_text(one), std::vector<std::string>{"new 10.9.0.1"});
    for (const auto& r : replies) {
        if (r.h.nlmsg_type == RTM_NEWADDR) {
            EXPECT_TRUE(r.h.nlmsg_flags & NLM_F_DUMP_FILTERED);
        }
    }
}

// A dump filtered to one device still reports a change between its parts:
// the replies made after it carry the dump-interrupted flag.
TEST_F(AddrMsgTest, AFilteredDumpSpanningAChangeIsMarkedInterrupted)
{
    std::vector<std::string> addrs;
    for (int i = 0; i < 300; i++)
        addrs.push_back("10.20." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1));
    for (const auto& a : addrs)
        ASSERT_EQ(add_addr(dev, {a.c_str(), 16}), 0);
    ASSERT_EQ(setopt(ctl, NETLINK_GET_STRICT_CHK, 1), 0);
    auto filtered = addr_req(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, dev->ifindex, nullptr, 0);
    // Sent and received by hand, so the case can stop after the first part and make a change while
    // the dump is still open.
    ASSERT_EQ(send(ctl, filtered), int(filtered.b.size()));
    std::vector<u8> d;
    ASSERT_GE(recv(ctl, &d), 0);
    auto first = split(d);
    ASSERT_FALSE(first.empty());
    // If everything fitted into one part, there would be no gap in which to make the change.
    ASSERT_NE(first.back().h.nlmsg_type, NLMSG_DONE) << "the dump needs more than one part";
    for (const auto& m : first)
        EXPECT_FALSE(m.h.nlmsg_flags & NLM_F_DUMP_INTR);
    ASSERT_EQ(add_addr(dev, {"10.30.0.1", 24}), 0);
    // A part built before the change may still be queued without the flag, so one marked reply
    // among the rest is enough.
    bool interrupted = false;
    for (const auto& m : drain(ctl))
        interrupted |= (m.h.nlmsg_flags & NLM_F_DUMP_INTR) != 0;
    EXPECT_TRUE(interrupted);
}

// ---- Interface ioctls ----

ifreq make_ifr(const std::string& name, const char* addr = nullptr, u16 family = AF_INET)
{
    // Zeroed first, so a name cut to IFNAMSIZ - 1 characters still ends in a null, and a request
    // without an address carries 0.0.0.0.
    ifreq r{};
    std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
    sockaddr_in sin{};
    sin.sin_family = family;
    if (addr)
        sin.sin_addr.s_addr = ip(addr);
    // The address field is a generic sockaddr of the same size, so the IPv4 form is copied over it
    // byte by byte.
    std::memcpy(&r.ifr_addr, &sin, sizeof(sin));
    return r;
}

std::string ifr_addr(const ifreq& r)
{
    sockaddr_in sin;
    std::memcpy(&sin, &r.ifr_addr, sizeof(sin));
    return ip_text(sin.sin_addr.s_addr);
}

TEST_F(AddrMsgTest, SetAddressTakesTheClassfulPrefixAndBroadcast)
{
    struct {
        const char* addr;
        int result;
        std::vector<std::string> list;
        const char* mask;
        const char* brd;
        int scope;
    } cases[] = {
        {"10.1.2.3", 0, {"10.1.2.3/8"}, "255.0.0.0", "10.255.255.255", 0},
        {"172.20.1.1", 0, {"172.20.1.1/16"}, "255.255.0.0", "172.20.255.255", 0},
        {"192.168.9.1", 0, {"192.168.9.1/24"}, "255.255.255.0", "192.168.9.255", 0},
        {"127.0.0.2", 0, {"127.0.0.2/8"}, "255.0.0.0", "127.255.255.255", RT_SCOPE_HOST},
        {"224.0.0.1", -EINVAL, {"127.0.0.2/8"}, "255.0.0.0", "127.255.255.255", RT_SCOPE_HOST},
        // The matched address goes and nothing is added for 0.0.0.0.
        {"0.0.0.0", 0, {}, nullptr, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        ifreq r = make_ifr(dev->name, c.addr);
        EXPECT_EQ(devinet_ioctl(&init_net, SIOCSIFADDR, &r), c.result);
        EXPECT_EQ(addr_list(dev), c.list);
        // A null mask marks the row that leaves no address, so there is nothing to query.
        if (!c.mask)
            continue;
        ifreq g = make_ifr(dev->name);
        ASSERT_EQ(devinet_ioctl(&init_net, SIOCGIFNETMASK, &g), 0);
        EXPECT_EQ(ifr_addr(g), c.mask);
        // Built anew because the previous ioctl wrote its answer into the same structure.
        g = make_ifr(dev->name);
        ASSERT_EQ(devinet_ioctl(&init_net, SIOCGIFBRDADDR, &g), 0);
        EXPECT_EQ(ifr_addr(g), c.brd);
        rtnl_lock();
        EXPECT_EQ(__in_dev_get_rtnl(dev)->ifa_list->ifa_scope, c.scope);
        rtnl_unlock();
    }
    ifreq wrong = make_ifr(dev->name, "10.1.1.1", 10);
    EXPECT_EQ(devinet_ioctl(&init_net, SIOCSIFADDR, &wrong), -EINVAL) << "a set needs an AF_INET address";
    ifreq nodev = make_ifr("nosuchdev0", "10.1.1.1");
    EXPECT_EQ(devinet_ioctl(&init_net, SIOCSIFADDR, &nodev), -ENODEV);
    // The device does not exist either, yet the result is -EINVAL and not -ENODEV: an unknown
    // command is refused before the device is looked up.
    EXPECT_EQ(devinet_ioctl(&init_net, 0x8999, &nodev), -EINVAL);
}

TEST_F(AddrMsgTest, NetmaskMustBeContiguousAndMovesTheBroadcast)
{
    ifreq r = make_ifr(dev->name, "10.1.2.3");
    ASSERT_EQ(devinet_ioctl(&init_net, SIOCSIFADDR, &r), 0);
    // The zero byte between set bytes leaves a hole, so the mask matches no prefix length.
    ifreq bad = make_ifr(dev->name, "255.0.255.0");
    EXPECT_EQ(devinet_ioctl(&init_net, SIOCSIFNETMASK, &bad), -EINVAL);
    ifreq good = make_ifr(dev->name, "255.255.255.0");
    EXPECT_EQ(devinet_ioctl(&init_net, SIOCSIFNETMASK, &good), 0);
    EXPECT_EQ(addr_list(dev), std::vector<std::string>{"10.1.2.3/24"});
    ifreq g = make_ifr(dev->name);
    ASSERT_EQ(devinet_ioctl(&init_net, SIOCGIFBRDADDR, &g), 0);
    EXPECT_EQ(ifr_addr(g), "10.1.2.255") << "a broadcast that followed the old mask follows the new one";

    // A multicast address cannot be the far end of a link.
    ifreq dst = make_ifr(dev->name, "224.1.1.1");
    EXPECT_EQ(devinet_ioctl(&init_net, SIOCSIFDSTADDR, &dst), -EINVAL);
}

TEST_F(AddrMsgTest, AliasesAreAddressedByTheirFullLabel)
{
    std::string n = dev->name;
    ifreq base = make_ifr(n, "10.1.2.3");
    ASSERT_EQ(devinet_ioctl(&init_net, SIOCSIFADDR, &base), 0);
    ifreq alias = make_ifr(n + ":1", "10.200.0.1");
    ASSERT_EQ(devinet_ioctl(&init_net, SIOCSIFADDR, &alias), 0);
    EXPECT_EQ(label_list(dev), (std::vector<std::string>{n, n + ":1"}));

    ifreq get = make_ifr(n + ":1");
    ASSERT_EQ(devinet_ioctl(&init_net, SIOCGIFADDR, &get), 0);
    EXPECT_EQ(ifr_addr(get), "10.200.0.1");
    // The device exists but no address has this label, so the error is about the address and not
    // the device.
    ifreq none = make_ifr(n + ":7");
    EXPECT_EQ(devinet_ioctl(&init_net, SIOCGIFADDR, &none), -EADDRNOTAVAIL);

    EXPECT_EQ(inet_gifconf(dev, nullptr, 0, int(sizeof(ifreq))), 2 * int(sizeof(ifreq)))
        << "without a buffer the list counts a record per address";

    ifreq down = make_ifr(n + ":1");
    // The flags share storage with the address, where make_ifr put the family, so they must be
    // cleared. Without the up flag, a request on an alias deletes its address.
    down.ifr_flags = 0;
    EXPECT_EQ(devinet_ioctl(&init_net, SIOCSIFFLAGS, &down), 0);
    EXPECT_EQ(label_list(dev), std::vector<std::string>{n}) << "only the alias's address goes";
}

}  // namespace
