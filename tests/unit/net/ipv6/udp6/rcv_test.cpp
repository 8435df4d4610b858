// UDPv6 receive: one table of datagrams built by scapy (lengths, zero and
// bad checksums, a port without a socket), UDP-Lite coverage, multicast
// copies through the primary and the secondary slots, the socket score,
// early demultiplexing, ICMPv6 errors and /proc/net/udp6.
#include <orvek/errqueue.h>
#include <orvek/icmpv6.h>
#include <orvek/rtnetlink.h>
#include <orvek/scm.h>

#include "support/proc_net.h"
#include "udp6_fixture.h"

namespace udp6test {
namespace {

// Start-up registered both receive records and both switch entries.
TEST_F(Udp6Test, StartUpRegistersBothTransports)
{
    ASSERT_NE(inet6_protos[IPPROTO_UDP], nullptr);
    EXPECT_EQ(inet6_protos[IPPROTO_UDP]->handler, udpv6_rcv);
    EXPECT_EQ(inet6_protos[IPPROTO_UDP]->err_handler, udpv6_err);
    EXPECT_EQ(inet6_protos[IPPROTO_UDP]->flags, INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL);
    ASSERT_NE(inet6_protos[IPPROTO_UDPLITE], nullptr);
    EXPECT_EQ(inet6_protos[IPPROTO_UDPLITE]->handler, udplitev6_rcv);
    socket* s = udp6_socket();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sk->sk_prot, &udpv6_prot);
    socket* l = udp6_socket(IPPROTO_UDPLITE);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->sk->sk_prot, &udplitev6_prot);
    // The IPv6 part lies where the record says.
    auto* u = reinterpret_cast<udp6_sock*>(s->sk);
    EXPECT_EQ(inet_sk(s->sk)->pinet6, &u->inet6);
    EXPECT_EQ(std::string(udpv6_prot.name), "UDPv6");
    EXPECT_EQ(std::string(udplitev6_prot.name), "UDPLITEv6");
}

TEST_F(Udp6Test, ReceiveTable)
{
    struct Case {
        const char* frame;
        bool no_check6_rx;  // the socket takes zero checksums
        int result;         // of the read: the data length, or an error
        const char* data;
        size_t icmp;        // port unreachables sent
        int drops;          // counted on the socket
    };
    const Case cases[] = {
        {"ok", false, 5, "hello", 0, 0},
        {"zero", false, -EAGAIN, "", 0, 0},
        {"zero", true, 5, "hello", 0, 0},
        {"len0", false, 5, "hello", 0, 0},
        {"shortlen", false, -EAGAIN, "", 0, 0},
        {"trimmed", false, 5, "hello", 0, 0},
        {"bad60", false, -EAGAIN, "", 0, 0},
        {"bad200", false, -EAGAIN, "", 0, 1},  // queued, dropped by the read
        {"noport", false, -EAGAIN, "", 1, 0},
        {"noport_zero", false, -EAGAIN, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.frame) + (c.no_check6_rx ? " taking zero checksums" : ""));
        st() = state{};
        socket* s = udp6_socket();
        ASSERT_EQ(bind6(s, "::", 7000), 0);
        if (c.no_check6_rx) {
            ASSERT_EQ(setopt(s, SOL_UDP, UDP_NO_CHECK6_RX, 1), 0);
        }
        EXPECT_EQ(deliver(frame(c.frame)), 0);
        received r = recv(s);
        EXPECT_EQ(r.result, c.result);
        if (c.result > 0) {
            EXPECT_EQ(std::string(r.data.begin(), r.data.end()), c.data);
            EXPECT_EQ(r.from.sin6_family, AF_INET6);
            EXPECT_EQ(r.from.sin6_port, cpu_to_be16(5000));
            in6_addr src = a6("2001:db8::2");
            EXPECT_TRUE(ipv6_addr_equal(&r.from.sin6_addr, &src));
            EXPECT_EQ(r.from.sin6_scope_id, 0u);
        }
        ASSERT_EQ(st().icmp.size(), c.icmp);
        if (c.icmp) {
            EXPECT_EQ(st().icmp[0].type, ICMPV6_DEST_UNREACH);
            EXPECT_EQ(st().icmp[0].code, ICMPV6_PORT_UNREACH);
        }
        EXPECT_EQ(atomic_read(&s->sk->sk_drops), c.drops);
        sock_release(s);
        socks.pop_back();
    }
}

TEST_F(Udp6Test, UdpLiteCoverage)
{
    struct Case {
        const char* frame;
        int result;
    };
    const Case cases[] = {
        {"lite_cov20", 32}, {"lite_cov0", 32}, {"lite_cov7", -EAGAIN}, {"lite_cov41", -EAGAIN}, {"lite_zero", -EAGAIN},
    };
    socket* s = udp6_socket(IPPROTO_UDPLITE);
    ASSERT_EQ(bind6(s, "::", 7000), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(deliver(frame(c.frame), IPPROTO_UDPLITE), 0);
        received r = recv(s);
        EXPECT_EQ(r.result, c.result);
        if (c.result > 0) {
            bytes want(32);
            for (int i = 0; i < 32; i++)
                want[size_t(i)] = u8(i);
            EXPECT_EQ(r.data, want);
        }
    }
    // A socket requiring full coverage refuses partial coverage.
    ASSERT_EQ(setopt(s, SOL_UDPLITE, UDPLITE_RECV_CSCOV, 0), 0);
    deliver(frame("lite_cov20"), IPPROTO_UDPLITE);
    EXPECT_EQ(recv(s).result, -EAGAIN);
    deliver(frame("lite_cov0"), IPPROTO_UDPLITE);
    EXPECT_EQ(recv(s).result, 32);
    // A UDP socket on the port sees none of it.
    socket* u = udp6_socket();
    ASSERT_EQ(bind6(u, "::", 7000), 0);
    deliver(frame("lite_cov0"), IPPROTO_UDPLITE);
    EXPECT_EQ(recv(u).result, -EAGAIN);
}

// Every matching socket gets a copy, through the port's primary slot with
// few sockets and through the two secondary slots with more than 10.
TEST_F(Udp6Test, MulticastCopies)
{
    for (int n : {2, 11}) {
        SCOPED_TRACE(n);
        std::vector<socket*> group;
        for (int i = 0; i < n; i++) {
            socket* s = udp6_socket();
            ASSERT_EQ(setopt(s, SOL_SOCKET, SO_REUSEADDR, 1), 0);
            ASSERT_EQ(bind6(s, "::", 7000), 0);
            group.push_back(s);
        }
        // One connected elsewhere takes none.
        socket* other = udp6_socket();
        ASSERT_EQ(setopt(other, SOL_SOCKET, SO_REUSEADDR, 1), 0);
        ASSERT_EQ(bind6(other, "::", 7000), 0);
        sockaddr_in6 peer = sin6("2001:db8::99", 5000);
        ASSERT_EQ(kernel_connect(other, reinterpret_cast<sockaddr*>(&peer), sizeof(peer), 0), 0);
        EXPECT_EQ(deliver(frame("mcast")), 0);
        for (socket* s : group)
            EXPECT_EQ(recv(s).result, 5);
        EXPECT_EQ(recv(other).result, -EAGAIN);
        // The source filter refuses it: nobody gets it.
        st().mc_allowed = false;
        deliver(frame("mcast"));
        for (socket* s : group)
            EXPECT_EQ(recv(s).result, -EAGAIN);
        st().mc_allowed = true;
        for (socket* s : socks)
            sock_release(s);
        socks.clear();
    }
}

TEST_F(Udp6Test, ConnectedSocketWinsAndEarlyDemux)
{
    socket* wild = udp6_socket();
    ASSERT_EQ(setopt(wild, SOL_SOCKET, SO_REUSEADDR, 1), 0);
    ASSERT_EQ(bind6(wild, "::", 7000), 0);
    socket* conn = udp6_socket();
    ASSERT_EQ(setopt(conn, SOL_SOCKET, SO_REUSEADDR, 1), 0);
    ASSERT_EQ(bind6(conn, "::", 7000), 0);
    sockaddr_in6 peer = sin6("2001:db8::2", 5000);
    ASSERT_EQ(kernel_connect(conn, reinterpret_cast<sockaddr*>(&peer), sizeof(peer), 0), 0);
    EXPECT_EQ(conn->sk->sk_state, TCP_ESTABLISHED);
    deliver(frame("ok"));
    EXPECT_EQ(recv(conn).result, 5);
    EXPECT_EQ(recv(wild).result, -EAGAIN);
    // Another source reaches the wildcard socket.
    deliver(frame("noport"));  // port 9: nobody
    EXPECT_EQ(st().icmp.size(), 1u);

    // Early demultiplexing: the connected socket is first on the secondary
    // chain of its local address (the one connect chose) and port.
    bytes p = frame("ok");
    auto demux = [&](const bytes& packet) {
        sk_buff* skb = alloc_skb(unsigned(packet.size()) + 64, GFP_KERNEL);
        skb_reserve(skb, 32);
        std::memcpy(skb_put(skb, unsigned(packet.size())), packet.data(), packet.size());
        skb_reset_network_header(skb);
        skb_set_transport_header(skb, 40);
        skb->dev = init_net.loopback_dev;
        skb->pkt_type = PACKET_HOST;
        udp_v6_early_demux(skb);
        struct sock* got = skb->sk;
        kfree_skb(skb);
        return got;
    };
    EXPECT_EQ(demux(p), conn->sk);
    // From another source the unconnected path is taken: no socket.
    bytes q = p;
    q[23] = 3;  // 2001:db8::3
    EXPECT_EQ(demux(q), nullptr);

    // A datagram the demultiplexer attached the socket to goes to it, and
    // the reference the packet held is dropped.
    unsigned refs = refcount_read(&conn->sk->sk_refcnt);
    sk_buff* skb = alloc_skb(unsigned(p.size()) + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(p.size())), p.data(), p.size());
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 40);
    skb->dev = init_net.loopback_dev;
    skb->pkt_type = PACKET_HOST;
    skb->protocol = cpu_to_be16(0x86DD);
    IP6CB(skb)->iif = init_net.loopback_dev->ifindex;
    udp_v6_early_demux(skb);
    ASSERT_EQ(skb->sk, conn->sk);
    skb_pull(skb, 40);
    EXPECT_EQ(udpv6_rcv(skb), 0);
    EXPECT_EQ(recv(conn).result, 5);
    EXPECT_EQ(refcount_read(&conn->sk->sk_refcnt), refs);
}

// An ICMPv6 port unreachable about a datagram the connected socket sent
// (2001:db8::1:7000 -> 2001:db8::2:5000), as the ICMPv6 input hands it:
// the data at the quoted IPv6 header.
int quoted_error(u8 type, u8 code, u32 info)
{
    bytes inner(40 + 8, 0);
    inner[0] = 0x60;
    inner[6] = 17;
    inner[7] = 64;
    in6_addr self = a6("2001:db8::1"), peer = a6("2001:db8::2");
    std::memcpy(&inner[8], &self, 16);
    std::memcpy(&inner[24], &peer, 16);
    inner[40] = 7000 >> 8;
    inner[41] = 7000 & 0xff;
    inner[42] = 5000 >> 8;
    inner[43] = 5000 & 0xff;
    bytes packet(40 + 8, 0);
    packet[0] = 0x60;
    packet[6] = 58;
    std::memcpy(&packet[8], &peer, 16);
    std::memcpy(&packet[24], &self, 16);
    packet[40] = type;
    packet[41] = code;
    packet.insert(packet.end(), inner.begin(), inner.end());
    sk_buff* skb = alloc_skb(unsigned(packet.size()) + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(packet.size())), packet.data(), packet.size());
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 40);
    skb_pull(skb, 48);
    skb->dev = init_net.loopback_dev;
    IP6CB(skb)->iif = init_net.loopback_dev->ifindex;
    inet6_skb_parm opt{};
    int ret = udpv6_err(skb, &opt, type, code, 40, cpu_to_be32(info));
    kfree_skb(skb);
    return ret;
}

TEST_F(Udp6Test, IcmpErrors)
{
    EXPECT_EQ(quoted_error(ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0), -ENOENT);  // no socket
    socket* s = udp6_socket();
    ASSERT_EQ(bind6(s, "::", 7000), 0);
    // Not connected: a hard error is not reported.
    EXPECT_EQ(quoted_error(ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0), 0);
    EXPECT_EQ(sock_error(s->sk), 0);
    sockaddr_in6 peer = sin6("2001:db8::2", 5000);
    ASSERT_EQ(kernel_connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof(peer), 0), 0);
    EXPECT_EQ(quoted_error(ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0), 0);
    EXPECT_EQ(sock_error(s->sk), -ECONNREFUSED);
    EXPECT_EQ(recv(s).result, -EAGAIN);  // nothing on the error queue

    // Modes 4 and 5 ignore Packet Too Big.
    for (int mode : {IPV6_PMTUDISC_INTERFACE, IPV6_PMTUDISC_OMIT}) {
        ASSERT_EQ(setopt(s, SOL_IPV6, IPV6_MTU_DISCOVER, mode), 0);
        EXPECT_EQ(quoted_error(ICMPV6_PKT_TOOBIG, 0, 1280), 0);
        EXPECT_EQ(sock_error(s->sk), 0);
    }

    // With IPV6_RECVERR the error is queued: origin 3, type 1, code 4.
    ASSERT_EQ(setopt(s, SOL_IPV6, IPV6_RECVERR, 1), 0);
    EXPECT_EQ(quoted_error(ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0), 0);
    EXPECT_EQ(sock_error(s->sk), -ECONNREFUSED);
    received r = recv(s, 64, MSG_DONTWAIT | MSG_ERRQUEUE, 256);
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.flags & MSG_ERRQUEUE);
    ASSERT_GE(r.control.size(), CMSG_LEN(44));
    cmsghdr h;
    std::memcpy(&h, r.control.data(), sizeof(h));
    EXPECT_EQ(h.cmsg_level, SOL_IPV6);
    EXPECT_EQ(h.cmsg_type, IPV6_RECVERR);
    sock_extended_err ee;
    std::memcpy(&ee, r.control.data() + sizeof(h), sizeof(ee));
    EXPECT_EQ(ee.ext_errno, u32(ECONNREFUSED));
    EXPECT_EQ(ee.ext_origin, SO_EE_ORIGIN_ICMP6);
    EXPECT_EQ(ee.ext_type, 1);
    EXPECT_EQ(ee.ext_code, 4);
    sockaddr_in6 offender;
    std::memcpy(&offender, r.control.data() + sizeof(h) + sizeof(ee), sizeof(offender));
    in6_addr from = a6("2001:db8::2");
    EXPECT_TRUE(ipv6_addr_equal(&offender.sin6_addr, &from));
    EXPECT_TRUE(ipv6_addr_equal(&r.from.sin6_addr, &from));
    EXPECT_EQ(r.from.sin6_port, cpu_to_be16(5000));
}

// A socket that turns UDP GRO (and so encapsulation) on counts once in
// the IPv6 switch until it is closed.
TEST_F(Udp6Test, EncapsulationSwitchFollowsItsSockets)
{
    int before = atomic_read(&udpv6_encap_needed_key.enabled);
    socket* s = udp6_socket();
    ASSERT_EQ(setopt(s, SOL_UDP, UDP_GRO, 1), 0);
    ASSERT_EQ(setopt(s, SOL_UDP, UDP_GRO, 1), 0);
    EXPECT_EQ(atomic_read(&udpv6_encap_needed_key.enabled), before + 1);
    // The switch on, datagrams still reach a socket without a hook.
    ASSERT_EQ(bind6(s, "::", 7000), 0);
    deliver(frame("ok"));
    EXPECT_EQ(recv(s).result, 5);
    sock_release(s);
    socks.clear();
    EXPECT_EQ(atomic_read(&udpv6_encap_needed_key.enabled), before);
}

TEST_F(Udp6Test, PacketInfoOnReceive)
{
    socket* s = udp6_socket();
    ASSERT_EQ(bind6(s, "::", 7000), 0);
    ASSERT_EQ(setopt(s, SOL_IPV6, IPV6_RECVPKTINFO, 1), 0);
    deliver(frame("ok"));
    received r = recv(s, 64, MSG_DONTWAIT, 128);
    ASSERT_EQ(r.result, 5);
    ASSERT_GE(r.control.size(), CMSG_LEN(sizeof(in6_pktinfo)));
    cmsghdr h;
    std::memcpy(&h, r.control.data(), sizeof(h));
    EXPECT_EQ(h.cmsg_level, SOL_IPV6);
    EXPECT_EQ(h.cmsg_type, IPV6_PKTINFO);
    in6_pktinfo info;
    std::memcpy(&info, r.control.data() + sizeof(h), sizeof(info));
    in6_addr dst = a6("2001:db8::1");
    EXPECT_TRUE(ipv6_addr_equal(&info.ipi6_addr, &dst));
    EXPECT_EQ(info.ipi6_ifindex, init_net.loopback_dev->ifindex);
}

TEST_F(Udp6Test, ProcFiles)
{
    socket* s = udp6_socket();
    ASSERT_EQ(bind6(s, "::", 7000), 0);
    deliver(frame("ok"));
    std::string text = testsupport::read_proc_net("udp6");
    const std::string header = "  sl  local_address                         remote_address                        st "
                               "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n";
    ASSERT_EQ(text.substr(0, header.size()), header);
    EXPECT_NE(text.find(": 00000000000000000000000000000000:1B58 00000000000000000000000000000000:0000 07 "),
              std::string::npos)
        << text;
    EXPECT_EQ(testsupport::read_proc_net("udplite6").find(":1B58"), std::string::npos);
    socket* l = udp6_socket(IPPROTO_UDPLITE);
    ASSERT_EQ(bind6(l, "::", 7001), 0);
    EXPECT_NE(testsupport::read_proc_net("udplite6").find(":1B59 "), std::string::npos);
}

}  // namespace
}  // namespace udp6test
