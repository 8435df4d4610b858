// Datagram receive: header, length and checksum checks with their drop
// reasons, the port-unreachable answer, delivery to bound and connected
// sockets, broadcast fan-out, UDP-Lite coverage and the receive-memory
// charge.
#include <orvek/errno.h>
#include <orvek/igmp.h>
#include <orvek/ip_options.h>
#include <orvek/socket_abi.h>

#include "udp_support.h"

namespace udptest {
namespace {

class Receive : public UdpTest {};

constexpr int NONE = -1;
constexpr int PORT_UNREACH = 3;  // the destination-unreachable code

TEST_F(Receive, EachDatagramIsDeliveredOrDroppedWithItsReason)
{
    struct rx_case {
        const char* name;
        long read;         // what a read of 200 bytes returns (-EAGAIN: nothing queued)
        int drop;          // the drop reason recorded on arrival, or NONE
        bool unreachable;  // a port-unreachable answer was sent
    };
    const rx_case cases[] = {
        {"ok", 100, NONE, false},
        {"zero_csum", 100, NONE, false},
        // A long datagram is checked when read: queued, then skipped.
        {"bad_csum", -EAGAIN, NONE, false},
        {"small_bad", -EAGAIN, SKB_DROP_REASON_UDP_CSUM, false},
        {"len7", -EAGAIN, SKB_DROP_REASON_PKT_TOO_SMALL, false},
        {"len_long", -EAGAIN, SKB_DROP_REASON_PKT_TOO_SMALL, false},
        {"len_short", 50, NONE, false},
        {"noport", -EAGAIN, SKB_DROP_REASON_NO_SOCKET, true},
        {"noport_bad", -EAGAIN, SKB_DROP_REASON_UDP_CSUM, false},
    };
    int fd = udp_socket();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bind_in(fd, ip(127, 0, 0, 1), port(5000)), 0);
    for (const rx_case& c : cases) {
        SCOPED_TRACE(c.name);
        st().drops.clear();
        st().icmp.clear();
        inject(c.name);
        if (c.drop == NONE)
            EXPECT_TRUE(st().drops.empty()) << st().drops.front();
        else
            EXPECT_EQ(st().drops, std::vector<int>{c.drop});
        if (c.unreachable)
            EXPECT_EQ(st().icmp, (std::vector<std::pair<int, int>>{{ICMP_DEST_UNREACH, PORT_UNREACH}}));
        else
            EXPECT_TRUE(st().icmp.empty());
        bytes data;
        sockaddr_in from{};
        EXPECT_EQ(recv(fd, 200, 0, &data, nullptr, &from), c.read);
        if (c.read > 0) {
            for (size_t i = 0; i < data.size(); i++)
                ASSERT_EQ(data[i], u8(i)) << i;
            EXPECT_EQ(from.sin_family, AF_INET);
            EXPECT_EQ(from.sin_port, port(4000));
            EXPECT_EQ(from.sin_addr.s_addr, ip(127, 0, 0, 2));
        }
        EXPECT_EQ(rmem_of(fd), 0);
    }
    // Only the queued bad datagram counted on the socket.
    EXPECT_EQ(drops_of(fd), 1);
}

TEST_F(Receive, TheMostSpecificSocketGetsAUnicastDatagram)
{
    int any = udp_socket(), bound = udp_socket(), conn = udp_socket();
    ASSERT_GE(conn, 0);
    ASSERT_EQ(bind_in(any, be32{}, port(5001)), 0);
    ASSERT_EQ(setsockopt_int(bound, SOL_SOCKET, SO_REUSEADDR, 1), 0);
    ASSERT_EQ(setsockopt_int(any, SOL_SOCKET, SO_REUSEADDR, 1), 0);
    ASSERT_EQ(bind_in(bound, ip(127, 0, 0, 1), port(5001)), 0);
    inject("p2");
    EXPECT_EQ(recv(any, 200, 0), -EAGAIN);
    EXPECT_EQ(recv(bound, 200, 0), 100);
    // A socket connected to the sender wins over one only bound.
    ASSERT_EQ(setsockopt_int(conn, SOL_SOCKET, SO_REUSEADDR, 1), 0);
    ASSERT_EQ(bind_in(conn, ip(127, 0, 0, 1), port(5001)), 0);
    ASSERT_EQ(connect_in(conn, ip(127, 0, 0, 3), port(4001)), 0);
    inject("p2");
    EXPECT_EQ(recv(bound, 200, 0), -EAGAIN);
    EXPECT_EQ(recv(conn, 200, 0), 100);
    // One connected elsewhere never sees it.
    ASSERT_EQ(connect_in(conn, ip(127, 0, 0, 9), port(4001)), 0);
    inject("p2");
    EXPECT_EQ(recv(conn, 200, 0), -EAGAIN);
    EXPECT_EQ(recv(bound, 200, 0), 100);
}

// A socket a program assigned ahead of routing gets the datagrams; the
// reference count comes out as it went in (a bound socket is freed after a
// grace period, and its assignment took none).
TEST_F(Receive, AnAssignedSocketTakesTheDatagramAndKeepsItsCount)
{
    int bound = udp_socket();
    ASSERT_EQ(bind_in(bound, ip(127, 0, 0, 1), port(5001)), 0);
    struct sock* sk = sk_of(bound);
    ASSERT_TRUE(sock_flag(sk, SOCK_RCU_FREE));
    unsigned before = refcount_read(&sk->sk_refcnt);
    for (int i = 0; i < 3; i++)
        inject(datagram("p2"), nullptr, PACKET_HOST, 0, sk);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), before);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(recv(bound, 200, 0), 100) << i;
}

TEST_F(Receive, ABroadcastReachesEveryMatchingSocketOnly)
{
    inettest::second_link link;
    struct bsock {
        be32 addr;
        unsigned p;
        bool connect_elsewhere;
        bool gets;
    };
    const bsock socks[] = {
        {be32{}, 6000, false, true},
        {ip(10, 9, 9, 255), 6000, false, true},
        {ip(10, 9, 9, 9), 6000, false, false},   // bound to the unicast address
        {be32{}, 6001, false, false},                 // another port
        {be32{}, 6000, true, false},                  // connected to another peer
    };
    std::vector<int> fds;
    for (const bsock& b : socks) {
        int fd = udp_socket();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(setsockopt_int(fd, SOL_SOCKET, SO_REUSEADDR, 1), 0);
        ASSERT_EQ(bind_in(fd, b.addr, port(b.p)), 0);
        if (b.connect_elsewhere) {
            ASSERT_EQ(connect_in(fd, ip(10, 9, 9, 77), port(4000)), 0);
        }
        fds.push_back(fd);
    }
    inject("bcast", link.dev, PACKET_BROADCAST);
    EXPECT_TRUE(st().icmp.empty());
    for (size_t i = 0; i < fds.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recv(fds[i], 200, 0), socks[i].gets ? 100 : -EAGAIN);
        EXPECT_EQ(rmem_of(fds[i]), 0);
    }
    // Nobody listening: freed, nothing answered.
    for (int fd : fds)
        close(fd);
    st().drops.clear();
    inject("bcast", link.dev, PACKET_BROADCAST);
    EXPECT_TRUE(st().icmp.empty());
}

TEST_F(Receive, AMulticastReachesTheMembersTheirFiltersAllow)
{
    inettest::second_link link;
    be32 group = ip(239, 1, 2, 3);
    struct msock {
        be32 addr;
        bool join;
        bool mc_all;
        bool block_sender;
        bool gets;
    };
    const msock socks[] = {
        {be32{}, true, true, false, true},
        {group, true, true, false, true},
        {be32{}, false, true, false, true},    // not a member, but all groups asked for
        {be32{}, false, false, false, false},  // not a member
        {be32{}, true, true, true, false},     // the sender's address blocked
        {ip(10, 9, 9, 9), true, true, false, false},
    };
    std::vector<int> fds;
    for (const msock& m : socks) {
        int fd = udp_socket();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(setsockopt_int(fd, SOL_SOCKET, SO_REUSEADDR, 1), 0);
        ASSERT_EQ(bind_in(fd, m.addr, port(6000)), 0);
        if (m.join) {
            mc_request r{group, be32{}, link.ifindex()};
            put(OPT, r);
            ASSERT_EQ(call(sys_setsockopt, {unsigned(fd), unsigned(IPPROTO_IP), unsigned(IP_ADD_MEMBERSHIP), OPT,
                                            unsigned(sizeof(r))}),
                      0);
        }
        if (m.block_sender) {
            be32 source[3] = {group, inettest::second_link::address(), ip(10, 9, 9, 2)};
            put(OPT, source);
            ASSERT_EQ(call(sys_setsockopt, {unsigned(fd), unsigned(IPPROTO_IP), unsigned(IP_BLOCK_SOURCE), OPT, 12}),
                      0);
        }
        ASSERT_EQ(setsockopt_int(fd, IPPROTO_IP, IP_MULTICAST_ALL, m.mc_all), 0);
        fds.push_back(fd);
    }
    inject("mcast", link.dev, PACKET_MULTICAST);
    EXPECT_TRUE(st().icmp.empty());
    for (size_t i = 0; i < fds.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recv(fds[i], 200, 0), socks[i].gets ? 100 : -EAGAIN);
    }
}

// The socket early demultiplexing attaches to a multicast datagram.
struct sock* mcast_early_socket(net_device* dev)
{
    const bytes& pkt = datagram("mcast");
    sk_buff* skb = alloc_skb(unsigned(pkt.size()) + 64, GFP_KERNEL);
    EXPECT_NE(skb, nullptr);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(pkt.size())), pkt.data(), pkt.size());
    skb->dev = dev;
    skb->pkt_type = PACKET_MULTICAST;
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 20);
    rcu_read_lock();
    EXPECT_EQ(udp_v4_early_demux(skb), 0);
    rcu_read_unlock();
    struct sock* sk = skb->sk;
    kfree_skb(skb);
    return sk;
}

TEST_F(Receive, AMulticastIsDemultiplexedEarlyOnlyToItsOneMember)
{
    inettest::second_link link;
    be32 group = ip(239, 1, 2, 3);
    auto member = [&](bool join) {
        int fd = udp_socket();
        EXPECT_EQ(setsockopt_int(fd, SOL_SOCKET, SO_REUSEADDR, 1), 0);
        EXPECT_EQ(bind_in(fd, be32{}, port(6000)), 0);
        EXPECT_EQ(setsockopt_int(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0), 0);
        if (join) {
            mc_request r{group, be32{}, link.ifindex()};
            put(OPT, r);
            EXPECT_EQ(call(sys_setsockopt, {unsigned(fd), unsigned(IPPROTO_IP), unsigned(IP_ADD_MEMBERSHIP), OPT,
                                            unsigned(sizeof(r))}),
                      0);
        }
        return fd;
    };
    // The device does not listen to the group yet.
    int bystander = member(false);
    EXPECT_EQ(mcast_early_socket(link.dev), nullptr);
    int a = member(true);
    EXPECT_EQ(mcast_early_socket(link.dev), sk_of(a));
    int b = member(true);
    EXPECT_EQ(mcast_early_socket(link.dev), nullptr);
    close(b);
    EXPECT_EQ(mcast_early_socket(link.dev), sk_of(a));
    // The datagram still arrives once, through the early match.
    inject("mcast", link.dev, PACKET_MULTICAST);
    EXPECT_EQ(recv(a, 200, 0), 100);
    EXPECT_EQ(recv(bystander, 200, 0), -EAGAIN);
}

TEST_F(Receive, UdpLiteCoverageIsCheckedAndTheReceiverMayDemandMore)
{
    int fd = udp_socket(IPPROTO_UDPLITE);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bind_in(fd, ip(127, 0, 0, 1), port(5000)), 0);
    // A plain UDP socket on the same port is another table.
    int plain = udp_socket();
    ASSERT_EQ(bind_in(plain, ip(127, 0, 0, 1), port(5000)), 0);
    struct lite_case {
        const char* name;
        long read;
        int drop;
    };
    const lite_case open_cases[] = {
        {"lite_cov0", 100, NONE},
        {"lite_cov12", 100, NONE},
        {"lite_cov20", 100, NONE},
        {"lite_cov4", -EAGAIN, SKB_DROP_REASON_UDP_CSUM},
        {"lite_csum0", -EAGAIN, SKB_DROP_REASON_UDP_CSUM},
    };
    for (const lite_case& c : open_cases) {
        SCOPED_TRACE(c.name);
        st().drops.clear();
        inject(c.name);
        if (c.drop == NONE)
            EXPECT_TRUE(st().drops.empty());
        else
            EXPECT_EQ(st().drops, std::vector<int>{c.drop});
        EXPECT_EQ(recv(fd, 200, 0), c.read);
        EXPECT_EQ(recv(plain, 200, 0), -EAGAIN);
    }
    // The receiver asks for at least 20 covered bytes.
    ASSERT_EQ(setsockopt_int(fd, SOL_UDPLITE, UDPLITE_RECV_CSCOV, 20), 0);
    const lite_case demanding[] = {
        {"lite_cov12", -EAGAIN, SKB_DROP_REASON_NOT_SPECIFIED},
        {"lite_cov20", 100, NONE},
        {"lite_cov0", 100, NONE},
    };
    for (const lite_case& c : demanding) {
        SCOPED_TRACE(c.name);
        st().drops.clear();
        int before = drops_of(fd);
        inject(c.name);
        if (c.drop == NONE) {
            EXPECT_TRUE(st().drops.empty());
        } else {
            EXPECT_EQ(st().drops, std::vector<int>{c.drop});
            EXPECT_EQ(drops_of(fd), before + 1);
        }
        EXPECT_EQ(recv(fd, 200, 0), c.read);
    }
}

// A datagram sent over loopback still has its checksum to be computed:
// there is no complete sum of its bytes to hand an IP_CHECKSUM reader.
TEST_F(Receive, ALoopedBackDatagramGivesAChecksumReaderNoSum)
{
    int rx = udp_socket(), tx = udp_socket();
    ASSERT_EQ(bind_in(rx, ip(127, 0, 0, 1), port(5000)), 0);
    ASSERT_EQ(setsockopt_int(rx, IPPROTO_IP, IP_CHECKSUM, 1), 0);
    sockaddr_in to = sin(ip(127, 0, 0, 1), port(5000));
    ASSERT_EQ(send(tx, 100, &to), 100);
    ASSERT_EQ(recv(rx, 200, 0, nullptr, nullptr, nullptr, 64), 100);
    EXPECT_EQ(get<user_msghdr>(MSG).msg_controllen, 0u);
}

TEST_F(Receive, OneDatagramAlwaysFitsAnEmptyQueueAndTheNextIsDropped)
{
    int fd = udp_socket();
    ASSERT_EQ(bind_in(fd, ip(127, 0, 0, 1), port(5000)), 0);
    // The smallest buffer the socket layer gives.
    ASSERT_EQ(setsockopt_int(fd, SOL_SOCKET, SO_RCVBUF, 1), 0);
    int rcvbuf = sk_of(fd)->sk_rcvbuf;
    EXPECT_EQ(udp_sk(sk_of(fd))->forward_threshold, rcvbuf / 4);
    int queued = 0;
    for (int i = 0; i < 64; i++) {
        st().drops.clear();
        inject("ok");
        if (!st().drops.empty()) {
            EXPECT_EQ(st().drops, std::vector<int>{SKB_DROP_REASON_SOCKET_RCVBUFF});
            break;
        }
        queued++;
    }
    EXPECT_GE(queued, 1);
    EXPECT_LT(queued, 64);
    EXPECT_EQ(drops_of(fd), 1);
    EXPECT_LE(rmem_of(fd), rcvbuf + int(sk_of(fd)->sk_receive_queue.qlen ? 0 : 0) + 4096);
    for (int i = 0; i < queued; i++)
        EXPECT_EQ(recv(fd, 200, 0), 100);
    EXPECT_EQ(recv(fd, 200, 0), -EAGAIN);
    EXPECT_EQ(rmem_of(fd), 0);
}

TEST_F(Receive, UnderMemoryPressureOnlyTheMinimumIsQueuedAndNothingAboveTheHardLimit)
{
    int fd = udp_socket();
    ASSERT_EQ(bind_in(fd, ip(127, 0, 0, 1), port(5000)), 0);
    long saved[3] = {sysctl_udp_mem[0], sysctl_udp_mem[1], sysctl_udp_mem[2]};
    struct limit_case {
        long hard;
        bool some_queued;
    };
    // Below any count of pages for the pressure thresholds; the hard limit
    // either too (nothing is queued) or out of reach (the 4096 bytes a
    // socket may always use are).
    const limit_case cases[] = {{-1, false}, {1L << 30, true}};
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.hard);
        sysctl_udp_mem[0] = sysctl_udp_mem[1] = -1;
        sysctl_udp_mem[2] = c.hard;
        int queued = 0, before = drops_of(fd);
        for (int i = 0; i < 64; i++) {
            st().drops.clear();
            inject("ok");
            if (!st().drops.empty()) {
                EXPECT_EQ(st().drops, std::vector<int>{SKB_DROP_REASON_PROTO_MEM});
                break;
            }
            queued++;
        }
        sysctl_udp_mem[0] = saved[0];
        sysctl_udp_mem[1] = saved[1];
        sysctl_udp_mem[2] = saved[2];
        if (c.some_queued) {
            EXPECT_GE(queued, 1);
            EXPECT_LE(queued, 4096 / 100);
        } else {
            EXPECT_EQ(queued, 0);
        }
        EXPECT_EQ(drops_of(fd), before + 1);
        for (int i = 0; i < queued; i++)
            EXPECT_EQ(recv(fd, 200, 0), 100);
        EXPECT_EQ(recv(fd, 200, 0), -EAGAIN);
        EXPECT_EQ(rmem_of(fd), 0);
    }
    inject("ok");
    EXPECT_EQ(recv(fd, 200, 0), 100);
}

}  // namespace
}  // namespace udptest
