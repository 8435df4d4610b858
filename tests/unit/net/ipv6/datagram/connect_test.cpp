// Connecting an AF_INET6 datagram socket: the address checks, the peers
// reached over IPv4, link-scope peers and their interface, the route
// looked up and stored with the chosen source, the peer kept when the
// route fails, and the refresh of a stale route on release.
#include <orvek/rtnetlink.h>

#include "dgram6_fixture.h"

namespace dgram6test {
namespace {

// Drives ip6_datagram_connect through connect6 and checks the result in two places: the fields of
// the socket, and wld(), which holds the route lookup's prepared answer and counts lookups and
// stores. Peers reached over IPv6 get the test's own route, while those over IPv4 take the
// loopback device, so their tests expect no lookup to be counted. SetUp replaces the world, marks
// the route valid and clears the rehash count before it makes the socket, so every count starts at
// zero. Tests that need a stale route or a failing lookup change that state between calls.
class Connect : public ::testing::Test {
protected:
    struct sock* sk = nullptr;
    test_route route;
    void SetUp() override
    {
        wld() = world{};
        // The world keeps a bare pointer to this fixture's member, so it has to be set again for
        // each test's new fixture object.
        wld().route = &route;
        wld().chosen_saddr = a6("2001:db8::1");
        test_route::valid = true;
        t6_rehashes = 0;
        sk = new_sock();
        // Peers over IPv4 are routed on the loopback network: lo up, with
        // 127.0.0.1/8.
        rtnl_lock();
        net_device* lo = init_net.loopback_dev;
        // The device outlives the test and is not taken down again, so later tests find it up and
        // skip this step.
        if (!(lo->flags & IFF_UP)) {
            EXPECT_EQ(dev_change_flags(lo, lo->flags | IFF_UP, nullptr), 0);
        }
        rtnl_unlock();
    }
    void TearDown() override
    {
        free_sock(sk);
        // valid is static, shared by all test_route objects; a test that made its route stale must
        // not leave that to the next.
        test_route::valid = true;
    }
    ipv6_sock_info* np() { return inet6_sk_part(sk); }
    in6_addr daddr() { return *reinterpret_cast<in6_addr*>(sk->sk_v6_daddr); }
    in6_addr rcv_saddr() { return *reinterpret_cast<in6_addr*>(sk->sk_v6_rcv_saddr); }

    // len is what the call is told, independent of the structure, which is always filled in full.
    // A scope can thus be present in memory yet lie beyond the stated length. Port and flowinfo
    // are given in host order.
    int connect6(const char* addr, u16 port, int len = sizeof(sockaddr_in6), u32 scope = 0, u32 flowinfo = 0,
                 u16 family = AF_INET6)
    {
        sockaddr_in6 sin6{};
        sin6.sin6_family = family;
        sin6.sin6_port = cpu_to_be16(port);
        sin6.sin6_addr = a6(addr);
        sin6.sin6_scope_id = scope;
        sin6.sin6_flowinfo = cpu_to_be32(flowinfo);
        return ip6_datagram_connect(sk, reinterpret_cast<sockaddr*>(&sin6), len);
    }
};

TEST_F(Connect, RefusedAddresses)
{
    struct Case {
        const char* name;
        bool v6only;
        const char* addr;
        int len;
        u16 family;
        int mc_ifindex;
        int bound;
        u32 scope;
        int result;
    };
    // Family, port, flowinfo and address take 2 + 2 + 4 + 16 = 24 bytes, and the scope id brings
    // the structure to 28. So 23 is refused and 24 accepted, but with 24 the scope id 3 of fe80::7
    // is not read, and the link-local peer is left without an interface.
    const Case cases[] = {
        {"an RFC 2133 address is long enough", false, "2001:db8::7", 24, AF_INET6, 0, 0, 0, 0},
        {"shorter than 24 bytes", false, "2001:db8::7", 23, AF_INET6, 0, 0, 0, -EINVAL},
        {"family 3", false, "2001:db8::7", 28, 3, 0, 0, 0, -EAFNOSUPPORT},
        {"IPv6-only to an IPv4 family", true, "::", 28, AF_INET, 0, 0, 0, -EAFNOSUPPORT},
        {"IPv6-only to a mapped address", true, "::ffff:127.0.0.1", 28, AF_INET6, 0, 0, 0, -ENETUNREACH},
        {"all-nodes without a multicast interface", false, "ff02::1", 28, AF_INET6, 0, 0, 0, -EINVAL},
        {"link-local without an interface", false, "fe80::7", 28, AF_INET6, 0, 0, 0, -EINVAL},
        {"link-local, scope id past a short address", false, "fe80::7", 24, AF_INET6, 0, 0, 3, -EINVAL},
        {"link-local on another interface than the bound one", false, "fe80::7", 28, AF_INET6, 0, 2, 3, -EINVAL},
        {"link-local on the bound interface", false, "fe80::7", 28, AF_INET6, 0, 3, 3, 0},
        {"interface-local multicast on its scope id", false, "ff01::1", 28, AF_INET6, 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a socket never connected or bound before, since an accepted connect
        // leaves its peer and state behind. TearDown frees the last one.
        free_sock(sk);
        sk = new_sock();
        sk->sk_ipv6only = c.v6only;
        sk->sk_bound_dev_if = c.bound;
        np()->mc_ifindex = c.mc_ifindex;
        wld().lookups = 0;
        EXPECT_EQ(connect6(c.addr, 53, c.len, c.scope, 0, c.family), c.result);
        if (c.result) {
            // The refusal has to come from the address checks, before any route is looked up.
            EXPECT_EQ(wld().lookups, 0);
            EXPECT_EQ(sk->sk_state, 7);  // still closed
        }
    }
}

TEST_F(Connect, UnicastPeerTakesTheRoutesSource)
{
    np()->uc_ifindex = 1;
    np()->tx_tclass = 0x10;
    ASSERT_EQ(connect6("2001:db8::7", 53), 0);
    EXPECT_EQ(sk->sk_state, 1);
    in6_addr peer = a6("2001:db8::7"), self = a6("2001:db8::1");
    in6_addr d = daddr(), r = rcv_saddr();
    EXPECT_TRUE(ipv6_addr_equal(&d, &peer));
    EXPECT_EQ(sk->sk_dport, cpu_to_be16(53));
    EXPECT_TRUE(ipv6_addr_equal(&np()->src_addr, &self));
    EXPECT_TRUE(ipv6_addr_equal(&r, &self));
    EXPECT_EQ(sk->sk_rcv_saddr, cpu_to_be32(0x7f000006));
    // The receive address was unset, so fixing it to the route's source moves the socket in the
    // hash once.
    EXPECT_EQ(t6_rehashes, 1);
    EXPECT_EQ(wld().stores, 1);
    EXPECT_NE(sk->sk_txhash, 0u);
    EXPECT_EQ(__sk_dst_get(sk), &route.dst);
    const flowi6& fl = wld().last_flow;
    EXPECT_EQ(fl.flowi6_proto, IPPROTO_UDP);
    EXPECT_TRUE(ipv6_addr_equal(&fl.daddr, &peer));
    EXPECT_EQ(fl.fl6_dport, cpu_to_be16(53));
    EXPECT_EQ(fl.flowi6_oif, 1);  // the unicast interface
    // The class sits above the 20-bit label: 0x10 << 20 is 0x01000000.
    EXPECT_EQ(be32_to_cpu(fl.flowlabel), 0x01000000u);  // the traffic class, no label
}

TEST_F(Connect, FlowLabelOnlyWithSendFlowInfo)
{
    // Without the option the flowinfo is ignored rather than refused. With it, the top four bits
    // are masked off: 0xf0012345 becomes 0x00012345.
    ASSERT_EQ(connect6("2001:db8::7", 53, sizeof(sockaddr_in6), 0, 0xf0012345), 0);
    EXPECT_EQ(u32(np()->tx_flowlabel), 0u);
    ipv6_opt_assign(np(), IPV6_OPT_SEND_FLOWINFO, true);
    ASSERT_EQ(connect6("2001:db8::7", 53, sizeof(sockaddr_in6), 0, 0xf0012345), 0);
    EXPECT_EQ(be32_to_cpu(np()->tx_flowlabel), 0x00012345u);
    EXPECT_EQ(be32_to_cpu(wld().last_flow.flowlabel), 0x00012345u);
}

TEST_F(Connect, MulticastTakesTheMulticastInterface)
{
    np()->mc_ifindex = 1;
    // A different unicast interface is set as well, so that the 1 expected below can only come
    // from mc_ifindex.
    np()->uc_ifindex = 5;
    ASSERT_EQ(connect6("ff02::1", 9), 0);
    EXPECT_EQ(sk->sk_bound_dev_if, 1);
    EXPECT_EQ(wld().last_flow.flowi6_oif, 1);
}

TEST_F(Connect, UnspecifiedPeerIsThisHost)
{
    ASSERT_EQ(connect6("::", 7), 0);
    in6_addr d = daddr();
    EXPECT_TRUE(ipv6_addr_loopback(&d));
    // The lookup must see ::1 too, not just the stored peer.
    EXPECT_TRUE(ipv6_addr_loopback(&wld().last_flow.daddr));
}

// A socket bound to ::ffff:10.0.0.1 connecting to :: reaches 127.0.0.1
// over IPv4; its addresses take their mapped forms.
TEST_F(Connect, UnspecifiedPeerOfAMappedSocketIsIpv4Loopback)
{
    in6_addr bound = a6("::ffff:10.0.0.1");
    // Written straight into the socket in place of a bind; the mapped form is what turns :: into
    // an IPv4 peer.
    std::memcpy(sk->sk_v6_rcv_saddr, &bound, 16);
    ASSERT_EQ(connect6("::", 7), 0);
    EXPECT_EQ(wld().lookups, 0);
    EXPECT_EQ(sk->sk_state, 1);
    EXPECT_EQ(sk->sk_daddr, cpu_to_be32(0x7f000001));
    in6_addr d = daddr(), r = rcv_saddr(), want = a6("::ffff:127.0.0.1");
    EXPECT_TRUE(ipv6_addr_equal(&d, &want));
    EXPECT_TRUE(ipv6_addr_equal(&r, &bound));  // a bound address stays
    // src_addr was still unset, so it takes the source of the IPv4 route, unlike the receive
    // address.
    EXPECT_TRUE(ipv6_addr_equal(&np()->src_addr, &want));
    // Release keeps an IPv4 route as it is.
    test_route::valid = false;
    ip6_datagram_release_cb(sk);
    EXPECT_EQ(wld().lookups, 0);
}

TEST_F(Connect, Ipv4FamilyAddress)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = cpu_to_be16(9);
    sin.sin_addr.s_addr = cpu_to_be32(0x7f000001);
    // An AF_INET address on the IPv6 socket goes the IPv4 way, and both unset local addresses end
    // up in mapped form.
    ASSERT_EQ(ip6_datagram_connect(sk, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    in6_addr d = daddr(), r = rcv_saddr(), want = a6("::ffff:127.0.0.1");
    EXPECT_TRUE(ipv6_addr_equal(&d, &want));
    EXPECT_TRUE(ipv6_addr_equal(&r, &want));
    // Rehashed for the IPv4 local address, then for its mapped form.
    EXPECT_EQ(t6_rehashes, 2);
    // The IPv6-only connect of raw and ping sockets refuses it.
    EXPECT_EQ(ip6_datagram_connect_v6_only(sk, reinterpret_cast<sockaddr*>(&sin), 28), -EAFNOSUPPORT);
    EXPECT_EQ(ip6_datagram_connect_v6_only(sk, reinterpret_cast<sockaddr*>(&sin), 16), -EAFNOSUPPORT)
        << "the family decides before the length";
    sockaddr_in6 short6{};
    short6.sin6_family = AF_INET6;
    EXPECT_EQ(ip6_datagram_connect_v6_only(sk, reinterpret_cast<sockaddr*>(&short6), 16), -EINVAL);
    // One byte does not even cover the family field, so the length is refused before the family is
    // looked at.
    EXPECT_EQ(ip6_datagram_connect_v6_only(sk, reinterpret_cast<sockaddr*>(&short6), 1), -EINVAL);
}

TEST_F(Connect, FailedRouteKeepsThePreviousPeer)
{
    ASSERT_EQ(connect6("2001:db8::7", 53), 0);
    wld().lookup_error = -ENETUNREACH;
    // Turned on so that 0x777 is really taken from the address; otherwise the zero label checked
    // below would prove nothing.
    ipv6_opt_assign(np(), IPV6_OPT_SEND_FLOWINFO, true);
    EXPECT_EQ(connect6("2001:db8::8", 54, sizeof(sockaddr_in6), 0, 0x777), -ENETUNREACH);
    in6_addr d = daddr(), peer = a6("2001:db8::7");
    EXPECT_TRUE(ipv6_addr_equal(&d, &peer));
    EXPECT_EQ(sk->sk_dport, cpu_to_be16(53));
    EXPECT_EQ(u32(np()->tx_flowlabel), 0u);
    // The one store is from the first connect; the failed one reached the lookup but stored no
    // route.
    EXPECT_EQ(wld().stores, 1);
}

TEST_F(Connect, ReleaseRefreshesAStaleRoute)
{
    ASSERT_EQ(connect6("2001:db8::7", 53), 0);
    ip6_datagram_release_cb(sk);
    // The single lookup is the connect's own: release with a valid route does not look it up
    // again.
    EXPECT_EQ(wld().lookups, 1);  // still valid
    test_route::valid = false;
    ip6_datagram_release_cb(sk);
    EXPECT_EQ(wld().lookups, 2);
    EXPECT_EQ(wld().stores, 2);
    EXPECT_EQ(t6_rehashes, 1);  // the source is not fixed again
}

}  // namespace
}  // namespace dgram6test
