// TCP over IPv6 end to end on this host: a handshake and byte streams both
// ways between AF_INET6 sockets over ::1, with the child's identity; the
// connect() edge list; dual stack (an IPv4 SYN on a :: listener makes an
// IPv4-mapped child, connect() to ::ffff:a.b.c.d runs on the IPv4 path,
// refused on an IPv6-only socket, and a failed mapped connect leaves the
// socket fit for a native one); IPV6_ADDRFORM; the SYNs a listener
// ignores; a SYN-cookie handshake; a TIME_WAIT pair reopened through the
// listener; a child that fails before its set-up; the receive-side options
// (hop-limit latching, the minimum hop count); and /proc/net/tcp6. Every
// IPv6 segment that crossed the wire is read back by the protocol
// analyser, which must find no malformed segment and no bad checksum.
#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/inet6_hashtables.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/inet_sock.h>
#include <orvek/ip6_fib.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/ipv6_sockopt_abi.h>
#include <orvek/skbuff.h>
#include <orvek/sockptr.h>
#include <orvek/tcp.h>
#include <orvek/tcp6.h>
#include <orvek/uio.h>

#include "conn_support.h"
#include "support/proc_net.h"
#include "support/tshark.h"

namespace tcp6conn {
namespace {

const in6_addr* daddr_of(const struct sock* sk) { return reinterpret_cast<const in6_addr*>(sk->sk_v6_daddr); }

int send_bytes(socket* so, const std::string& s)
{
    msghdr m{};
    m.msg_flags = MSG_DONTWAIT;
    kvec v{const_cast<char*>(s.data()), s.size()};
    return kernel_sendmsg(so, &m, &v, 1, s.size());
}

std::string recv_bytes(socket* so, size_t max = 65536)
{
    std::string out(max, '\0');
    msghdr m{};
    kvec v{out.data(), max};
    int n = kernel_recvmsg(so, &m, &v, 1, max, MSG_DONTWAIT);
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

int set_int6(socket* so, int opt, int val)
{
    return do_ipv6_setsockopt(so->sk, SOL_IPV6, opt, KERNEL_SOCKPTR(&val), sizeof(val));
}

class Tcp6Conn : public inettest::InetTest {
protected:
    std::vector<socket*> socks;
    u16 lport = 0;

    void SetUp() override
    {
        inettest::InetTest::SetUp();
        w = wire{};
        static u16 next = 7100;
        lport = next++;
    }
    void TearDown() override
    {
        for (auto it = socks.rbegin(); it != socks.rend(); ++it)
            sock_release(*it);
        socks.clear();
        pump();
        // Nothing that crossed the wire is malformed or wrongly summed.
        if (!w.captured.empty()) {
            auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, w.captured,
                                                   {"tcp.check_checksum:TRUE"},
                                                   {"ipv6.nxt", "tcp.checksum.status", "_ws.malformed", "_ws.expert.severity"});
            ASSERT_EQ(rows.size(), w.captured.size());
            for (size_t i = 0; i < rows.size(); i++) {
                EXPECT_EQ(rows[i][0], "6") << "frame " << i;
                EXPECT_EQ(rows[i][1], "1") << "frame " << i;  // good
                EXPECT_EQ(rows[i][2], "") << "frame " << i;
            }
        }
        inettest::InetTest::TearDown();
    }
    socket* keep(socket* so)
    {
        if (so)
            socks.push_back(so);
        return so;
    }
    socket* listener(const char* addr = "::", bool v6only = false)
    {
        socket* l = keep(tcp6_socket());
        if (!l)
            return nullptr;
        if (v6only) {
            EXPECT_EQ(set_int6(l, IPV6_V6ONLY, 1), 0);
        }
        EXPECT_EQ(bind6(l, addr, lport), 0);
        EXPECT_EQ(kernel_listen(l, 8), 0);
        return l;
    }
    socket* accepted(socket* l)
    {
        socket* c = nullptr;
        int err = kernel_accept(l, &c, O_NONBLOCK);
        EXPECT_EQ(err, 0);
        return err ? nullptr : keep(c);
    }
};

TEST_F(Tcp6Conn, HandshakeAndStreamsOverLoopback)
{
    socket* l = listener();
    ASSERT_NE(l, nullptr);
    socket* c = keep(tcp6_socket());
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(connect6(c, "::1", lport), -EINPROGRESS);
    EXPECT_EQ(c->sk->sk_state, TCP_SYN_SENT);
    // The SYN: MSS of the route, checked below by the analyser.
    ASSERT_EQ(w.queued.size(), 1u);
    pump();
    EXPECT_EQ(c->sk->sk_state, TCP_ESTABLISHED);
    socket* a = accepted(l);
    ASSERT_NE(a, nullptr);

    struct sock* child = a->sk;
    EXPECT_EQ(child->sk_family, AF_INET6);
    EXPECT_EQ(inet_csk(child)->af_ops, &ipv6_specific);
    EXPECT_EQ(inet_csk(child)->af_ops->net_header_len, 40);
    EXPECT_EQ(child->sk_gso_type, int(SKB_GSO_TCPV6));
    EXPECT_EQ(child->sk_rcv_saddr, cpu_to_be32(0x7f000006));
    EXPECT_TRUE(same(*daddr_of(child), a6("::1")));
    // The child's IPv6 part is its own, not the listener's.
    EXPECT_NE(inet6_sk_part(child), inet6_sk_part(l->sk));
    EXPECT_TRUE(same(inet6_sk_part(child)->src_addr, a6("::1")));
    EXPECT_EQ(c->sk->sk_rcv_saddr, cpu_to_be32(0x7f000006));
    EXPECT_EQ(c->sk->sk_gso_type, int(SKB_GSO_TCPV6));

    sockaddr_in6 peer{};
    EXPECT_EQ(kernel_getpeername(a, reinterpret_cast<sockaddr*>(&peer)), int(sizeof(peer)));
    EXPECT_TRUE(same(peer.sin6_addr, a6("::1")));
    EXPECT_EQ(peer.sin6_port, inet_sk(c->sk)->inet_sport);

    std::string big(20000, 'x');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char('a' + i % 26);
    size_t sent = 0;
    std::string got;
    for (int round = 0; round < 50 && got.size() < big.size(); round++) {
        if (sent < big.size()) {
            int n = send_bytes(c, big.substr(sent));
            if (n > 0)
                sent += size_t(n);
        }
        pump();
        got += recv_bytes(a);
        pump();
    }
    EXPECT_EQ(got, big);
    ASSERT_EQ(send_bytes(a, "reply from the child"), 20);
    pump();
    EXPECT_EQ(recv_bytes(c), "reply from the child");

    // An orderly close from the client: the child sees the end of stream.
    EXPECT_EQ(kernel_sock_shutdown(c, SHUT_WR), 0);
    pump();
    EXPECT_EQ(a->sk->sk_state, TCP_CLOSE_WAIT);
}

struct connect_case {
    const char* name;
    const char* addr;
    int len;
    int scope;  // -1: the loopback device's index
    bool v6only;
    int want;
};

TEST_F(Tcp6Conn, ConnectEdgeList)
{
    const int lo = init_net.loopback_dev->ifindex;
    const connect_case cases[] = {
        {"short address", "::1", 20, 0, false, -EINVAL},
        {"multicast", "ff02::1", int(sizeof(sockaddr_in6)), 0, false, -ENETUNREACH},
        {"link-local without scope", "fe80::1", int(sizeof(sockaddr_in6)), 0, false, -EINVAL},
        {"link-local, RFC 2133 length", "fe80::1", 24, -1, false, -EINVAL},
        {"mapped on an IPv6-only socket", "::ffff:127.0.0.1", int(sizeof(sockaddr_in6)), 0, true, -ENETUNREACH},
    };
    for (const connect_case& k : cases) {
        SCOPED_TRACE(k.name);
        socket* c = keep(tcp6_socket());
        ASSERT_NE(c, nullptr);
        if (k.v6only) {
            ASSERT_EQ(set_int6(c, IPV6_V6ONLY, 1), 0);
        }
        EXPECT_EQ(connect6(c, k.addr, lport, k.scope < 0 ? u32(lo) : u32(k.scope), k.len), k.want);
        EXPECT_EQ(c->sk->sk_state, TCP_CLOSE);
        EXPECT_EQ(c->sk->sk_dport, be16{});
        EXPECT_TRUE(w.queued.empty());
    }

    // A family other than AF_INET6.
    socket* c = keep(tcp6_socket());
    sockaddr_in6 s = sin6_of("::1", lport);
    s.sin6_family = AF_INET;
    EXPECT_EQ(kernel_connect(c, reinterpret_cast<sockaddr*>(&s), sizeof(s), O_NONBLOCK), -EAFNOSUPPORT);
}

// With flow information sent and labels owned in the namespace, a label
// the socket does not hold is refused; without flow information the
// address's label is not looked at.
TEST_F(Tcp6Conn, ForeignFlowLabelIsRefused)
{
    ASSERT_NE(listener(), nullptr);
    bool was_on = static_key_enabled(&ipv6_flowlabel_exclusive);
    u8 had = init_net.ipv6.has_exclusive_labels;
    static_key_enable(&ipv6_flowlabel_exclusive);
    init_net.ipv6.has_exclusive_labels = 1;
    socket* c = keep(tcp6_socket());
    ASSERT_EQ(set_int6(c, IPV6_FLOWINFO_SEND, 1), 0);
    sockaddr_in6 s = sin6_of("::1", lport);
    s.sin6_flowinfo = cpu_to_be32(0x12345);
    EXPECT_EQ(kernel_connect(c, reinterpret_cast<sockaddr*>(&s), sizeof(s), O_NONBLOCK), -EINVAL);
    EXPECT_EQ(c->sk->sk_state, TCP_CLOSE);
    socket* d = keep(tcp6_socket());
    EXPECT_EQ(kernel_connect(d, reinterpret_cast<sockaddr*>(&s), sizeof(s), O_NONBLOCK), -EINPROGRESS);
    init_net.ipv6.has_exclusive_labels = had;
    if (!was_on)
        static_key_disable(&ipv6_flowlabel_exclusive);
    pump();
}

TEST_F(Tcp6Conn, UnspecifiedDestinationIsLoopback)
{
    ASSERT_NE(listener(), nullptr);
    socket* c = keep(tcp6_socket());
    ASSERT_EQ(connect6(c, "::", lport), -EINPROGRESS);
    EXPECT_TRUE(same(*daddr_of(c->sk), a6("::1")));
    pump();
    EXPECT_EQ(c->sk->sk_state, TCP_ESTABLISHED);
}

TEST_F(Tcp6Conn, UnspecifiedDestinationOfAMappedSocketIsIpv4Loopback)
{
    socket* l4 = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &l4), 0);
    keep(l4);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = cpu_to_be16(lport);
    sin.sin_addr.s_addr = cpu_to_be32(0x7f000001);
    ASSERT_EQ(kernel_bind(l4, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    ASSERT_EQ(kernel_listen(l4, 4), 0);
    socket* c = keep(tcp6_socket());
    ASSERT_EQ(bind6(c, "::ffff:127.0.0.1", 0), 0);
    int err = connect6(c, "::", lport);
    EXPECT_TRUE(err == 0 || err == -EINPROGRESS) << err;
    EXPECT_TRUE(same(*daddr_of(c->sk), a6("::ffff:127.0.0.1")));
    EXPECT_EQ(inet_csk(c->sk)->af_ops, &ipv6_mapped);
    EXPECT_EQ(c->sk->sk_state, TCP_ESTABLISHED);
    EXPECT_TRUE(w.captured.empty());
}

TEST_F(Tcp6Conn, LinkLocalScopeBindsTheSocket)
{
    const int lo = init_net.loopback_dev->ifindex;
    socket* c = keep(tcp6_socket());
    ASSERT_EQ(connect6(c, "fe80::1", lport, u32(lo)), -EINPROGRESS);
    EXPECT_EQ(c->sk->sk_bound_dev_if, lo);
    ASSERT_FALSE(w.lookups.empty());
    EXPECT_EQ(w.lookups.back().flowi6_oif, lo);

    // Bound to another device: the scope must match it.
    socket* d = keep(tcp6_socket());
    d->sk->sk_bound_dev_if = lo + 100;
    EXPECT_EQ(connect6(d, "fe80::1", lport, u32(lo)), -EINVAL);
}

TEST_F(Tcp6Conn, DualStackListenerTakesAnIpv4Peer)
{
    socket* l = listener();
    ASSERT_NE(l, nullptr);
    socket* c4 = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &c4), 0);
    keep(c4);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = cpu_to_be16(lport);
    sin.sin_addr.s_addr = cpu_to_be32(0x7f000001);
    int err = kernel_connect(c4, reinterpret_cast<sockaddr*>(&sin), sizeof(sin), O_NONBLOCK);
    EXPECT_TRUE(err == 0 || err == -EINPROGRESS) << err;
    EXPECT_EQ(c4->sk->sk_state, TCP_ESTABLISHED);
    socket* a = accepted(l);
    ASSERT_NE(a, nullptr);
    struct sock* child = a->sk;
    EXPECT_EQ(child->sk_family, AF_INET6);
    EXPECT_EQ(inet_csk(child)->af_ops, &ipv6_mapped);
    EXPECT_EQ(inet_csk(child)->af_ops->net_header_len, 20);
    EXPECT_EQ(child->sk_backlog_rcv, tcp_v4_do_rcv);
    EXPECT_NE(inet6_sk_part(child), inet6_sk_part(l->sk));
    EXPECT_TRUE(same(inet6_sk_part(child)->src_addr, a6("::ffff:127.0.0.1")));
    sockaddr_in6 peer{};
    EXPECT_EQ(kernel_getpeername(a, reinterpret_cast<sockaddr*>(&peer)), int(sizeof(peer)));
    EXPECT_TRUE(same(peer.sin6_addr, a6("::ffff:127.0.0.1")));
    // IPv4 carries the data both ways; nothing goes out as IPv6.
    ASSERT_EQ(send_bytes(a, "over IPv4"), 9);
    EXPECT_EQ(recv_bytes(c4), "over IPv4");
    ASSERT_EQ(send_bytes(c4, "and back"), 8);
    EXPECT_EQ(recv_bytes(a), "and back");
    EXPECT_TRUE(w.captured.empty());
}

TEST_F(Tcp6Conn, Ipv6OnlyListenerIgnoresIpv4)
{
    ASSERT_NE(listener("::", true), nullptr);
    socket* c4 = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &c4), 0);
    keep(c4);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = cpu_to_be16(lport);
    sin.sin_addr.s_addr = cpu_to_be32(0x7f000001);
    kernel_connect(c4, reinterpret_cast<sockaddr*>(&sin), sizeof(sin), O_NONBLOCK);
    // Refused by a reset: no IPv4 listener has the port.
    EXPECT_EQ(c4->sk->sk_state, TCP_CLOSE);
}

TEST_F(Tcp6Conn, MappedConnectRunsOnIpv4)
{
    socket* l4 = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &l4), 0);
    keep(l4);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = cpu_to_be16(lport);
    sin.sin_addr.s_addr = cpu_to_be32(0x7f000001);
    ASSERT_EQ(kernel_bind(l4, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    ASSERT_EQ(kernel_listen(l4, 4), 0);

    socket* c = keep(tcp6_socket());
    int err = connect6(c, "::ffff:127.0.0.1", lport);
    EXPECT_TRUE(err == 0 || err == -EINPROGRESS) << err;
    EXPECT_EQ(c->sk->sk_state, TCP_ESTABLISHED);
    EXPECT_EQ(inet_csk(c->sk)->af_ops, &ipv6_mapped);
    EXPECT_EQ(c->sk->sk_backlog_rcv, tcp_v4_do_rcv);
    EXPECT_TRUE(same(inet6_sk_part(c->sk)->src_addr, a6("::ffff:127.0.0.1")));
    sockaddr_in6 self{};
    EXPECT_EQ(kernel_getsockname(c, reinterpret_cast<sockaddr*>(&self)), int(sizeof(self)));
    EXPECT_TRUE(same(self.sin6_addr, a6("::ffff:127.0.0.1")));
    socket* a = nullptr;
    ASSERT_EQ(kernel_accept(l4, &a, O_NONBLOCK), 0);
    keep(a);
    ASSERT_EQ(send_bytes(c, "mapped"), 6);
    EXPECT_EQ(recv_bytes(a), "mapped");

    // The connection becomes an IPv4 socket for good, and keeps working.
    ASSERT_EQ(set_int6(c, IPV6_ADDRFORM, AF_INET), 0);
    EXPECT_EQ(c->sk->sk_family, AF_INET);
    EXPECT_EQ(c->sk->sk_prot, &tcp_prot);
    EXPECT_EQ(inet_csk(c->sk)->af_ops, &ipv4_specific);
    EXPECT_EQ(c->ops, &inet_stream_ops);
    ASSERT_EQ(send_bytes(c, "as IPv4"), 7);
    EXPECT_EQ(recv_bytes(a), "as IPv4");
    EXPECT_TRUE(w.captured.empty());
}

TEST_F(Tcp6Conn, NativeConnectionKeepsItsAddressForm)
{
    socket* l = listener();
    socket* c = keep(tcp6_socket());
    ASSERT_EQ(connect6(c, "::1", lport), -EINPROGRESS);
    pump();
    ASSERT_NE(accepted(l), nullptr);
    EXPECT_EQ(set_int6(c, IPV6_ADDRFORM, AF_INET), -EADDRNOTAVAIL);
    EXPECT_EQ(c->sk->sk_prot, &tcpv6_prot);
    EXPECT_EQ(c->sk->sk_family, AF_INET6);
}

TEST_F(Tcp6Conn, FailedMappedConnectThenNative)
{
    ASSERT_NE(listener(), nullptr);
    socket* c = keep(tcp6_socket());
    // No IPv4 route leads to a multicast group for TCP.
    EXPECT_EQ(connect6(c, "::ffff:224.0.0.1", lport), -ENETUNREACH);
    EXPECT_EQ(inet_csk(c->sk)->af_ops, &ipv6_specific);
    EXPECT_EQ(c->sk->sk_backlog_rcv, tcp_v6_do_rcv);
    EXPECT_EQ(c->sk->sk_dport, be16{});
    ASSERT_EQ(connect6(c, "::1", lport), -EINPROGRESS);
    pump();
    EXPECT_EQ(c->sk->sk_state, TCP_ESTABLISHED);
    EXPECT_EQ(inet_csk(c->sk)->af_ops, &ipv6_specific);
}

TEST_F(Tcp6Conn, RouteErrorLeavesTheSocketClosed)
{
    socket* c = keep(tcp6_socket());
    w.lookup_error = -ENETUNREACH;
    EXPECT_EQ(connect6(c, "2001:db8::5", lport), -ENETUNREACH);
    EXPECT_EQ(c->sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(c->sk->sk_dport, be16{});
    EXPECT_EQ(c->sk->sk_route_caps, netdev_features_t{});
}

// The SYNs a listener gives no answer: from an IPv4-mapped source, and to
// an address that is not this host's (counted as a listener drop).
TEST_F(Tcp6Conn, IgnoredSyns)
{
    socket* l = listener();
    ASSERT_NE(l, nullptr);
    socket* c = keep(tcp6_socket());
    ASSERT_EQ(connect6(c, "::1", lport), -EINPROGRESS);
    ASSERT_EQ(w.queued.size(), 1u);
    const bytes syn = w.queued[0];
    w.queued.clear();
    w.captured.clear();

    // The same SYN from ::ffff:10.0.0.1, its checksum adjusted by the sum of
    // the address change (one's complement arithmetic).
    bytes mapped = syn;
    const in6_addr from = a6("::ffff:10.0.0.1");
    auto sum16 = [](const u8* p, size_t n) {
        u32 s = 0;
        for (size_t i = 0; i < n; i += 2)
            s += u32(p[i] << 8 | p[i + 1]);
        return s;
    };
    u32 old_sum = sum16(&syn[8], 16), new_sum = sum16(from.s6_addr, 16);
    std::memcpy(&mapped[8], from.s6_addr, 16);
    u32 check = u16(~(mapped[56] << 8 | mapped[57]));
    check += (~old_sum & 0xffff) + ((~old_sum >> 16) & 0xffff) + (new_sum & 0xffff) + (new_sum >> 16);
    while (check >> 16)
        check = (check & 0xffff) + (check >> 16);
    check = u16(~check);
    mapped[56] = u8(check >> 8);
    mapped[57] = u8(check);
    int drops = atomic_read(&l->sk->sk_drops);
    w.queued.push_back(mapped);
    pump();
    EXPECT_TRUE(w.captured.empty()) << "a mapped source got an answer";
    EXPECT_EQ(atomic_read(&l->sk->sk_drops), drops);
    EXPECT_EQ(inet_csk_reqsk_queue_len(l->sk), 0u);

    // The SYN itself, routed as not for this host: no answer, one drop.
    w.to_this_host = false;
    w.queued.push_back(syn);
    pump();
    w.to_this_host = true;
    EXPECT_TRUE(w.captured.empty()) << "a SYN for another host got an answer";
    EXPECT_EQ(atomic_read(&l->sk->sk_drops), drops + 1);
    EXPECT_EQ(inet_csk_reqsk_queue_len(l->sk), 0u);
}

TEST_F(Tcp6Conn, HopLimitLatchingAndMinimumHopCount)
{
    socket* l = listener();
    socket* c = keep(tcp6_socket());
    ASSERT_EQ(connect6(c, "::1", lport), -EINPROGRESS);
    pump();
    socket* a = accepted(l);
    ASSERT_NE(a, nullptr);
    ipv6_sock_info* np = inet6_sk_part(a->sk);

    // Only the hop limit asked for: it is latched, no packet is kept.
    ASSERT_EQ(set_int6(a, IPV6_RECVHOPLIMIT, 1), 0);
    w.hop_limit = 33;
    ASSERT_EQ(send_bytes(c, "hop"), 3);
    pump();
    EXPECT_EQ(recv_bytes(a), "hop");
    EXPECT_EQ(np->mc_hops, 33);
    EXPECT_EQ(np->latched_rx_opts, nullptr);

    // Packet information: the arrival interface.
    np->mc_ifindex = 0;
    ASSERT_EQ(set_int6(a, IPV6_RECVPKTINFO, 1), 0);
    ASSERT_EQ(send_bytes(c, "info"), 4);
    pump();
    EXPECT_EQ(recv_bytes(a), "info");
    EXPECT_EQ(np->mc_ifindex, init_net.loopback_dev->ifindex);
    EXPECT_EQ(np->latched_rx_opts, nullptr);
    // No copy made for the options stays charged once the data is read.
    EXPECT_EQ(atomic_read(&a->sk->sk_backlog.rmem_alloc), 0);

    // Below the minimum hop count a segment is dropped unseen.
    ASSERT_EQ(set_int6(a, IPV6_MINHOPCOUNT, 40), 0);
    int drops = atomic_read(&a->sk->sk_drops);
    w.hop_limit = 39;
    ASSERT_EQ(send_bytes(c, "low"), 3);
    pump(1);
    EXPECT_EQ(recv_bytes(a), "");
    EXPECT_GT(atomic_read(&a->sk->sk_drops), drops);
    w.queued.clear();
    w.hop_limit = 64;
    ASSERT_EQ(set_int6(a, IPV6_MINHOPCOUNT, 0), 0);
}

// A connection that negotiated ECN sends its data ECN-capable: ECT(0) in
// the traffic class, as an IPv4 one has it in the TOS byte.
TEST_F(Tcp6Conn, AnEcnConnectionSendsItsDataEcnCapable)
{
    const int saved = init_net.ipv4.sysctl_tcp_ecn;
    init_net.ipv4.sysctl_tcp_ecn = 1;
    socket* l = listener();
    socket* c = keep(tcp6_socket());
    ASSERT_EQ(connect6(c, "::1", lport), -EINPROGRESS);
    pump();
    socket* a = accepted(l);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(tcp_sk(c->sk)->ecn_flags & TCP_ECN_OK);
    ASSERT_EQ(send_bytes(c, "ecn"), 3);
    pump();
    EXPECT_EQ(recv_bytes(a), "ecn");
    init_net.ipv4.sysctl_tcp_ecn = saved;
    auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, w.captured, {}, {"tcp.len", "ipv6.tclass.ecn"});
    ASSERT_EQ(rows.size(), w.captured.size());
    int data = 0;
    for (const auto& r : rows) {
        if (r[0] == "3") {
            data++;
            EXPECT_EQ(r[1], "2");
        }
    }
    EXPECT_EQ(data, 1);
}

// Under a SYN flood (cookies always) the SYN-ACK carries a cookie and no
// request is kept; the final ACK rebuilds the connection from it.
TEST_F(Tcp6Conn, SynCookieHandshake)
{
    u8 saved = init_net.ipv4.sysctl_tcp_syncookies;
    init_net.ipv4.sysctl_tcp_syncookies = 2;
    socket* l = listener();
    socket* c = keep(tcp6_socket());
    ASSERT_EQ(connect6(c, "::1", lport), -EINPROGRESS);
    pump(1);  // the SYN: answered, nothing kept
    EXPECT_EQ(inet_csk_reqsk_queue_len(l->sk), 0u);
    pump();
    init_net.ipv4.sysctl_tcp_syncookies = saved;
    EXPECT_EQ(c->sk->sk_state, TCP_ESTABLISHED);
    socket* a = accepted(l);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(inet_csk(a->sk)->af_ops, &ipv6_specific);
    EXPECT_NE(inet6_sk_part(a->sk), inet6_sk_part(l->sk));
    ASSERT_EQ(send_bytes(c, "cookie"), 6);
    pump();
    EXPECT_EQ(recv_bytes(a), "cookie");
}

// The server closes first and keeps TIME_WAIT on the listener's port; a
// new SYN of the same pair that it accepts goes to the listener.
TEST_F(Tcp6Conn, TimeWaitHandsANewSynToTheListener)
{
    socket* l = listener();
    socket* c = keep(tcp6_socket());
    c->sk->sk_reuse = 1;
    ASSERT_EQ(connect6(c, "::1", lport), -EINPROGRESS);
    pump();
    socket* a = accepted(l);
    ASSERT_NE(a, nullptr);
    u16 cport = be16_to_cpu(inet_sk(c->sk)->inet_sport);
    // The traffic class and flow label it sends with go to its minisocket.
    inet6_sk(a->sk)->tx_tclass = 0x28;
    inet6_sk(a->sk)->tx_flowlabel = cpu_to_be32(0x12345);
    EXPECT_EQ(kernel_sock_shutdown(a, SHUT_RDWR), 0);
    pump();
    EXPECT_EQ(kernel_sock_shutdown(c, SHUT_RDWR), 0);
    pump();
    socks.erase(std::find(socks.begin(), socks.end(), a));
    sock_release(a);
    pump();
    socks.erase(std::find(socks.begin(), socks.end(), c));
    sock_release(c);
    pump();
    // The server's end of the pair is a TIME_WAIT minisocket now.
    in6_addr lo6 = a6("::1");
    struct sock* tw = __inet6_lookup_established(&init_net, init_net.ipv4.tcp_death_row.hashinfo, &lo6,
                                                 cpu_to_be16(cport), &lo6, lport, 0, 0);
    ASSERT_NE(tw, nullptr);
    EXPECT_EQ(tw->sk_state, TCP_TIME_WAIT);
    EXPECT_EQ(inet_twsk(tw)->tw_tos, 0x28);
    EXPECT_EQ(inet_twsk(tw)->tw_flowlabel, 0x12345u);
    u32 old_rcv_nxt = tcp_twsk(tw)->tw_rcv_nxt;
    sock_gen_put(tw);

    socket* again = keep(tcp6_socket());
    again->sk->sk_reuse = 1;
    ASSERT_EQ(bind6(again, "::", cport), 0);
    // The new connection starts past everything the old one sent (virtual
    // time stands still here, which would give it the old ISN again).
    tcp_sk(again->sk)->write_seq = old_rcv_nxt + 100000;
    ASSERT_EQ(connect6(again, "::1", lport), -EINPROGRESS);
    pump();
    EXPECT_EQ(again->sk->sk_state, TCP_ESTABLISHED);
    ASSERT_NE(accepted(l), nullptr);
}

// A child that fails before its family set it up (as a dual-stack
// listener's IPv4 child whose route is not found) is closed without
// touching what its listener holds.
TEST_F(Tcp6Conn, FailedChildLeavesTheListenersPartAlone)
{
    socket* l = listener();
    ASSERT_NE(l, nullptr);
    ipv6_sock_info* np = inet6_sk_part(l->sk);
    sk_buff* latched = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(latched, nullptr);
    np->latched_rx_opts = latched;

    tcp_request_sock req{};
    req.sk_num = lport;
    struct sock* child = inet_csk_clone_lock(l->sk, &req, GFP_ATOMIC);
    ASSERT_NE(child, nullptr);
    EXPECT_NE(inet6_sk_part(child), np);
    EXPECT_EQ(inet6_sk_part(child)->latched_rx_opts, nullptr);
    inet_csk_prepare_forced_close(child);
    tcp_done(child);

    // Still the listener's, and freed once, by the listener.
    EXPECT_EQ(np->latched_rx_opts, latched);
}

std::string read_tcp6()
{
    proc_dir_entry* de = pde_subdir_find(init_net.proc_net, "tcp6", 4);
    EXPECT_NE(de, nullptr);
    return de ? testsupport::read_proc_entry(de, &init_net, 97) : "";
}

// The four words of an address as they are stored, each in %08X.
std::string words(const char* addr)
{
    in6_addr a = a6(addr);
    char buf[40];
    u32 w4[4];
    std::memcpy(w4, a.s6_addr, 16);
    std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X", w4[0], w4[1], w4[2], w4[3]);
    return buf;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        out.push_back(text.substr(at, nl - at));
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

TEST_F(Tcp6Conn, ProcFileListsIpv6SocketsOnly)
{
    socket* l = listener();
    ASSERT_NE(l, nullptr);
    // An IPv4 listener is not an IPv6 file's line.
    socket* l4 = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &l4), 0);
    keep(l4);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = cpu_to_be16(u16(lport + 1000));
    ASSERT_EQ(kernel_bind(l4, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    ASSERT_EQ(kernel_listen(l4, 4), 0);

    socket* c = keep(tcp6_socket());
    ASSERT_EQ(connect6(c, "::1", lport), -EINPROGRESS);
    pump();

    char port_hex[8];
    std::snprintf(port_hex, sizeof port_hex, "%04X", lport);
    // Earlier tests' connections may linger (TIME_WAIT): this test's lines
    // are those of its port.
    std::vector<std::string> all = lines_of(read_tcp6()), lines;
    ASSERT_FALSE(all.empty());
    lines.push_back(all[0]);
    for (size_t i = 1; i < all.size(); i++)
        if (all[i].find(std::string(":") + port_hex + " ") != std::string::npos)
            lines.push_back(all[i]);
    ASSERT_EQ(lines.size(), 4u);  // header, the listener, the child, the client
    EXPECT_EQ(lines[0], "  sl  local_address                         remote_address                        st tx_queue "
                        "rx_queue tr tm->when retrnsmt   uid  timeout inode");
    const std::string any = words("::"), lo = words("::1");
    // The listener: one child waiting for accept, Fast Open's queue last.
    EXPECT_EQ(lines[1].substr(4, 2 + 32 + 5 + 1 + 32 + 5 + 3),
              ": " + any + ":" + port_hex + " " + any + ":0000 0A") << lines[1];
    EXPECT_NE(lines[1].find(" 0A 00000000:00000001 "), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].substr(lines[1].rfind(' ')), " 0");
    int established = 0;
    for (size_t i = 2; i < lines.size(); i++) {
        EXPECT_NE(lines[i].find(lo + ":"), std::string::npos) << lines[i];
        if (lines[i].find(" 01 ") != std::string::npos)
            established++;
    }
    EXPECT_EQ(established, 2);
}

}  // namespace
}  // namespace tcp6conn
