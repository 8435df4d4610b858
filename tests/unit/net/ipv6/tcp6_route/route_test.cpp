// The IPv6 connection-socket hooks: the flow a request's route is looked up
// with, a socket's route kept while its cookie holds and looked up again
// after, transmit with the final destination of a routing header, routing
// errors recorded as the socket's soft error, the path-MTU update, and the
// peer's address with its scope.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/inet.h>
#include <orvek/inet_sock.h>
#include <orvek/ip6_fib.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/request_sock.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/tcp.h>
#include <orvek/tcp6.h>

#include "route_support.h"

using namespace orvek;

namespace {

using namespace tcp6route;

// Builds a socket by hand from zeroed memory, already in the established state, without going
// through the socket layer. The recorder w and pmtu_updates are globals shared with the wrappers,
// so SetUp empties them. valid_sernum is not put back between tests, so compare with its current
// value, not with 1.
class Inet6Csk : public ::testing::Test {
protected:
    test_sock6* ts = nullptr;
    struct sock* sk = nullptr;

    void SetUp() override
    {
        w.lookups.clear();
        w.xmits.clear();
        w.lookup_error = 0;
        w.routing_header = false;
        pmtu_updates.clear();
        ts = static_cast<test_sock6*>(kzalloc(sizeof(test_sock6), GFP_KERNEL));
        ASSERT_NE(ts, nullptr);
        sk = tcp_to_sk(&ts->tp);
        sk->sk_net = &init_net;
        sk->sk_family = AF_INET6;
        sk->sk_protocol = IPPROTO_TCP;
        sk->sk_state = TCP_ESTABLISHED;
        inet_sk(sk)->pinet6 = &ts->np;
        in6_addr peer = a6("2001:db8::2");
        std::memcpy(sk->sk_v6_daddr, &peer, 16);
        ts->np.src_addr = a6("2001:db8::1");
        std::memcpy(sk->sk_v6_rcv_saddr, &ts->np.src_addr, 16);
        sk->sk_dport = cpu_to_be16(443);
        inet_sk(sk)->inet_sport = cpu_to_be16(40000);
        sk->sk_num = 40000;
        sk->sk_mark = 7;
        sk->sk_priority = 5;
        ts->np.tx_flowlabel = cpu_to_be32(0x12345);
    }
    void TearDown() override
    {
        // kfree runs no socket teardown, so the reference to the cached route has to be dropped
        // first.
        sk_dst_reset(sk);
        kfree(ts);
    }
    // Sends an empty buffer: with a length of 0 the transmit wrapper skips its segment copy. The
    // buffer belongs to inet6_csk_xmit from the call on, so nothing is freed here.
    int xmit()
    {
        sk_buff* skb = alloc_skb(128, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        return inet6_csk_xmit(sk, skb, nullptr);
    }
};

TEST_F(Inet6Csk, ARequestIsRoutedByItsOwnAddressesAndPorts)
{
    auto* req = static_cast<tcp_request_sock*>(kzalloc(sizeof(tcp_request_sock), GFP_KERNEL));
    ASSERT_NE(req, nullptr);
    in6_addr rmt = a6("2001:db8::9"), loc = a6("2001:db8::1");
    std::memcpy(req->sk_v6_daddr, &rmt, 16);
    std::memcpy(req->sk_v6_rcv_saddr, &loc, 16);
    req->sk_dport = cpu_to_be16(5555);
    req->sk_num = 80;
    req->sk_bound_dev_if = 3;
    req->req_mark = 99;
    // The user id is set on the socket because the flow takes it from there, not from the request.
    sk->sk_uid = kuid_t(1000);
    flowi6 fl6;
    dst_entry* dst = inet6_csk_route_req(sk, &fl6, req, IPPROTO_TCP);
    ASSERT_NE(dst, nullptr);
    ASSERT_EQ(w.lookups.size(), 1u);
    // This refers into the vector: the next lookup's push_back may move the elements, so f must
    // not be read after it.
    const flowi6& f = w.lookups[0].fl6;
    EXPECT_EQ(f.flowi6_proto, IPPROTO_TCP);
    EXPECT_TRUE(same(f.daddr, rmt));
    EXPECT_TRUE(same(f.saddr, loc));
    EXPECT_EQ(f.flowi6_oif, 3);
    EXPECT_EQ(f.flowi6_mark, 99u);
    EXPECT_EQ(f.fl6_dport, cpu_to_be16(5555));
    EXPECT_EQ(f.fl6_sport, cpu_to_be16(80));
    EXPECT_EQ(f.flowi6_uid, 1000u);
    EXPECT_FALSE(w.lookups[0].has_final);
    dst_release(dst);

    // A routing header: towards the first hop, with the final destination.
    w.routing_header = true;
    w.first_hop = a6("2001:db8::fe");
    dst = inet6_csk_route_req(sk, &fl6, req, IPPROTO_TCP);
    ASSERT_NE(dst, nullptr);
    EXPECT_TRUE(same(w.lookups[1].fl6.daddr, w.first_hop));
    EXPECT_TRUE(w.lookups[1].has_final);
    EXPECT_TRUE(same(w.lookups[1].final_dst, rmt));
    dst_release(dst);

    w.lookup_error = -ENETUNREACH;
    EXPECT_EQ(inet6_csk_route_req(sk, &fl6, req, IPPROTO_TCP), nullptr);
    kfree(req);
}

TEST_F(Inet6Csk, ARouteIsKeptWhileItsCookieHolds)
{
    // The first call finds no route on the socket and looks one up; the second reuses it, hence
    // one lookup for two transmits.
    EXPECT_EQ(xmit(), 0);
    EXPECT_EQ(xmit(), 0);
    ASSERT_EQ(w.lookups.size(), 1u);
    ASSERT_EQ(w.xmits.size(), 2u);
    EXPECT_EQ(w.xmits[0].dst, w.xmits[1].dst);
    EXPECT_EQ(ts->np.route_cookie, u32(valid_sernum));
    EXPECT_EQ(ts->np.cached_daddr, nullptr);
    EXPECT_EQ(ts->np.cached_saddr, nullptr);
    // The route's serial number moves on: the next segment looks again.
    valid_sernum++;
    // The kept route still carries the old number, so test_check rejects it and a new route is
    // stored with a new cookie.
    EXPECT_EQ(xmit(), 0);
    EXPECT_EQ(w.lookups.size(), 2u);
    EXPECT_EQ(ts->np.route_cookie, u32(valid_sernum));
}

TEST_F(Inet6Csk, TheFlowOfASegment)
{
    struct flow_case {
        const char* name;
        u8 tclass;
        bool routing_header;
        // The label expected in the lookup's flow, in host order. The traffic class starts at bit
        // 20 and only its bit 0x02 is carried over: 0x02 << 20 is 0x200000, which with 0x12345
        // makes 0x212345. 0x03 gives the same, 0x01 adds nothing.
        u32 want_label;
    };
    const flow_case cases[] = {
        {"plain", 0, false, 0x12345},
        {"ECT(0) marks the routing label", 0x02, false, 0x00212345},
        {"ECT(1) does not", 0x01, false, 0x12345},
        {"CE has the ECT(0) bit too", 0x03, false, 0x00212345},
        {"a routing header", 0, true, 0x12345},
    };
    const in6_addr peer = a6("2001:db8::2");
    for (const flow_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the route of the case before would be reused and w.lookups would stay
        // empty.
        sk_dst_reset(sk);
        w.lookups.clear();
        w.xmits.clear();
        ts->np.tx_tclass = c.tclass;
        w.routing_header = c.routing_header;
        w.first_hop = a6("2001:db8::fe");
        EXPECT_EQ(xmit(), 0);
        ASSERT_EQ(w.lookups.size(), 1u);
        const flowi6& f = w.lookups[0].fl6;
        EXPECT_EQ(be32_to_cpu(f.flowlabel), c.want_label);
        EXPECT_TRUE(same(f.saddr, ts->np.src_addr));
        EXPECT_EQ(f.fl6_sport, cpu_to_be16(40000));
        EXPECT_EQ(f.fl6_dport, cpu_to_be16(443));
        EXPECT_EQ(f.flowi6_mark, 7u);
        EXPECT_TRUE(same(f.daddr, c.routing_header ? w.first_hop : peer));
        EXPECT_EQ(w.lookups[0].has_final, c.routing_header);
        ASSERT_EQ(w.xmits.size(), 1u);
        // Sent to the peer whatever the route leads to first.
        EXPECT_TRUE(same(w.xmits[0].daddr, peer));
        EXPECT_EQ(w.xmits[0].mark, 7u);
        EXPECT_EQ(w.xmits[0].priority, 5u);
        EXPECT_EQ(w.xmits[0].tclass, c.tclass);
    }
}

TEST_F(Inet6Csk, ARoutingErrorBecomesTheSoftError)
{
    // Set to something other than zero, so that the 0 below proves the failure cleared it.
    sk->sk_route_caps = NETIF_F_SG;
    w.lookup_error = -EHOSTUNREACH;
    EXPECT_EQ(xmit(), -EHOSTUNREACH);
    EXPECT_EQ(sk->sk_err_soft, EHOSTUNREACH);
    EXPECT_EQ(sk->sk_route_caps, 0u);
    EXPECT_TRUE(w.xmits.empty());
}

TEST_F(Inet6Csk, ThePathMtuUpdateGivesTheNewRoute)
{
    // test_update_pmtu raises valid_sernum, which makes the route just cached fail its check; that
    // forces the second lookup.
    dst_entry* dst = inet6_csk_update_pmtu(sk, 1280);
    ASSERT_NE(dst, nullptr);
    EXPECT_EQ(pmtu_updates, std::vector<u32>{1280});
    // Looked up once, replaced by the update, looked up again.
    EXPECT_EQ(w.lookups.size(), 2u);
    // The result is the socket's own cached route. The socket holds the reference, so the test
    // does not release it.
    EXPECT_EQ(dst, __sk_dst_check(sk, ts->np.route_cookie));
    w.lookup_error = -ENETUNREACH;
    // The cached route would still pass its check, so it is dropped to make the call reach the
    // failing lookup.
    sk_dst_reset(sk);
    EXPECT_EQ(inet6_csk_update_pmtu(sk, 1400), nullptr);
}

TEST_F(Inet6Csk, ThePeerAddressCarriesItsScope)
{
    // Link-local unicast (fe80::) and multicast of interface or link scope (ff01::, ff02::) mean
    // something only on one interface, so they report the bound device, 3. Global and IPv4-mapped
    // addresses report 0 although the socket is bound.
    const std::pair<const char*, u32> cases[] = {
        {"fe80::1", 3}, {"2001:db8::1", 0}, {"ff02::1", 3}, {"ff01::1", 3}, {"ff0e::1", 0}, {"::ffff:10.0.0.1", 0},
    };
    sk->sk_bound_dev_if = 3;
    for (const auto& [text, scope] : cases) {
        SCOPED_TRACE(text);
        in6_addr a = a6(text);
        std::memcpy(sk->sk_v6_daddr, &a, 16);
        sockaddr_in6 sin6;
        // A field left unwritten would read as 0xee bytes, so the zeros expected below must have
        // been stored by the call.
        std::memset(&sin6, 0xee, sizeof(sin6));
        inet6_csk_addr2sockaddr(sk, reinterpret_cast<sockaddr*>(&sin6));
        EXPECT_EQ(sin6.sin6_family, AF_INET6);
        EXPECT_TRUE(same(sin6.sin6_addr, a));
        EXPECT_EQ(sin6.sin6_port, cpu_to_be16(443));
        EXPECT_EQ(sin6.sin6_flowinfo, be32{});
        EXPECT_EQ(sin6.sin6_scope_id, scope);
    }
}

}  // namespace
