// Sending: the address and size checks, a source route's first hop, the
// corked datagram, segmentation offload requests, the checksum (0 sent as
// 0xFFFF, none with SO_NO_CHECK, UDP-Lite coverage), a datagram over
// loopback read back by a socket, and a connected socket's cached route
// across a route change.
#include <orvek/errno.h>
#include <orvek/errqueue_abi.h>
#include <orvek/igmp.h>
#include <orvek/ip_fib.h>
#include <orvek/ip_options.h>
#include <orvek/mm.h>
#include <orvek/netlink_abi.h>
#include <orvek/page_alloc.h>
#include <orvek/route.h>
#include <orvek/scm.h>
#include <orvek/socket_abi.h>
#include <orvek/termios.h>
#include <orvek/uio.h>

#include "../ifaddr_helper.h"
#include "udp_support.h"

namespace udptest {
namespace {

// The UDP header fields of a sent IPv4 datagram (no IP options).
struct udp_fields {
    unsigned sport, dport, len, check;
};
udp_fields fields_of(const bytes& d)
{
    auto be = [&](size_t at) { return unsigned(d.at(at) << 8 | d.at(at + 1)); };
    return {be(20), be(22), be(24), be(26)};
}

// The folded one's-complement sum of the pseudo-header (with the given
// length and protocol) and the first `cover` bytes from the UDP header on.
unsigned ones_sum(const bytes& d, unsigned proto, unsigned udp_len, size_t cover)
{
    unsigned long s = 0;
    for (size_t i = 12; i < 20; i += 2)
        s += unsigned(d[i] << 8 | d[i + 1]);
    s += proto + udp_len;
    for (size_t i = 0; i < cover; i += 2) {
        unsigned hi = d[20 + i], lo = i + 1 < cover ? d[20 + i + 1] : 0;
        s += hi << 8 | lo;
    }
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return unsigned(s);
}

class Send : public UdpTest {
protected:
    inettest::second_link link;
    // A sender bound to 10.9.9.9:4000; datagrams to 10.9.9.2 go out of the
    // test link (no checksum offload), recorded and not sent further.
    int sender(int protocol = IPPROTO_UDP)
    {
        int fd = udp_socket(protocol);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(bind_in(fd, inettest::second_link::address(), port(4000)), 0);
        st().swallow = true;
        return fd;
    }
    static sockaddr_in peer() { return sin(ip(10, 9, 9, 2), port(5000)); }
};

TEST_F(Send, AddressesAndSizesAreChecked)
{
    int fd = sender();
    sockaddr_in to = peer();
    EXPECT_EQ(send(fd, 65536, &to), -EMSGSIZE);
    EXPECT_EQ(send(fd, 128001, &to), -EMSGSIZE);
    sockaddr_in zero_port = sin(ip(10, 9, 9, 2), be16{});
    EXPECT_EQ(send(fd, 10, &zero_port), -EINVAL);
    sockaddr_in v6 = sin(ip(10, 9, 9, 2), port(5000), AF_INET6);
    EXPECT_EQ(send(fd, 10, &v6), -EAFNOSUPPORT);
    EXPECT_EQ(send(fd, 10, nullptr), -EDESTADDRREQ);
    EXPECT_EQ(send(fd, 10, &to, MSG_OOB), -EOPNOTSUPP);
    EXPECT_TRUE(st().sent.empty());
    // An unspecified family is taken as IPv4.
    sockaddr_in unspec = sin(ip(10, 9, 9, 2), port(5000), AF_UNSPEC);
    EXPECT_EQ(send(fd, 10, &unspec), 10);
    ASSERT_EQ(st().sent.size(), 1u);
    EXPECT_EQ(fields_of(st().sent[0].data).len, 18u);
}

TEST_F(Send, ASourceRouteLeavesByItsFirstHopAndNeedsADestination)
{
    int fd = sender();
    bytes lsrr = ip_control(IP_RETOPTS, loose_source_route(ip(10, 9, 9, 2)));
    // Nothing routes to 192.0.2.7 but the source route's first hop.
    sockaddr_in far = sin(ip(192, 0, 2, 7), port(5000));
    EXPECT_EQ(send(fd, 10, &far), -ENETUNREACH);
    ASSERT_EQ(send(fd, 10, &far, 0, lsrr), 10);
    ASSERT_EQ(st().sent.size(), 1u);
    const bytes& d = st().sent[0].data;
    // The seven option bytes, padded to eight.
    ASSERT_EQ(d.size(), 28u + 8 + 10);
    EXPECT_EQ(d[0], 0x47);
    // The header names the first hop; the route ends at the destination.
    EXPECT_EQ(bytes(d.begin() + 16, d.begin() + 20), (bytes{10, 9, 9, 2}));
    EXPECT_EQ(bytes(d.begin() + 20, d.begin() + 28), (bytes{131, 7, 4, 192, 0, 2, 7, 0}));
    sockaddr_in nowhere = sin(be32{}, port(5000));
    EXPECT_EQ(send(fd, 10, &nowhere, 0, lsrr), -EINVAL);
    EXPECT_EQ(st().sent.size(), 1u);
}

TEST_F(Send, ADatagramCarriesItsPortsLengthAndAValidChecksum)
{
    int fd = sender();
    sockaddr_in to = peer();
    ASSERT_EQ(send(fd, 101, &to), 101);
    ASSERT_EQ(st().sent.size(), 1u);
    const bytes& d = st().sent[0].data;
    ASSERT_EQ(d.size(), 20u + 8 + 101);
    udp_fields f = fields_of(d);
    EXPECT_EQ(f.sport, 4000u);
    EXPECT_EQ(f.dport, 5000u);
    EXPECT_EQ(f.len, 109u);
    EXPECT_EQ(ones_sum(d, 17, 109, 109), 0xFFFFu);
    for (size_t i = 0; i < 101; i++)
        ASSERT_EQ(d[28 + i], u8(i));
}

TEST_F(Send, AComputedZeroIsSentAsAllOnesAndNoCheckSendsZero)
{
    int fd = sender();
    sockaddr_in to = peer();
    // Two payload bytes that make the sum of everything else all ones.
    bytes probe = {0, 0};
    ASSERT_EQ(send(fd, 2, &to, 0, {}, &probe), 2);
    ASSERT_EQ(st().sent.size(), 1u);
    bytes d = st().sent[0].data;
    d[26] = d[27] = 0;
    unsigned rest = ones_sum(d, 17, 10, 10);
    unsigned x = 0xFFFF - rest;
    bytes payload = {u8(x >> 8), u8(x)};
    st().sent.clear();
    ASSERT_EQ(send(fd, 2, &to, 0, {}, &payload), 2);
    ASSERT_EQ(st().sent.size(), 1u);
    EXPECT_EQ(fields_of(st().sent[0].data).check, 0xFFFFu);

    ASSERT_EQ(setsockopt_int(fd, SOL_SOCKET, SO_NO_CHECK, 1), 0);
    st().sent.clear();
    ASSERT_EQ(send(fd, 50, &to), 50);
    ASSERT_EQ(st().sent.size(), 1u);
    EXPECT_EQ(fields_of(st().sent[0].data).check, 0u);
    EXPECT_EQ(st().sent[0].ip_summed, CHECKSUM_NONE);
}

// A datagram to a group the host has joined on the sending link leaves
// through the link and comes back to the member, unless the sender turned
// the loop off.
class MulticastSend : public UdpTest {};

TEST_F(MulticastSend, LoopsBackToAMemberUnlessTheSenderTurnsItOff)
{
    test_nic::options with_wire;
    with_wire.data = true;
    inettest::second_link link(with_wire);
    be32 group = ip(239, 1, 2, 3);
    int member = udp_socket();
    ASSERT_GE(member, 0);
    ASSERT_EQ(bind_in(member, be32{}, port(5000)), 0);
    mc_request r{group, be32{}, link.ifindex()};
    put(OPT, r);
    ASSERT_EQ(call(sys_setsockopt, {unsigned(member), unsigned(IPPROTO_IP), unsigned(IP_ADD_MEMBERSHIP), OPT,
                                    unsigned(sizeof(r))}),
              0);
    int fd = udp_socket();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bind_in(fd, inettest::second_link::address(), port(4000)), 0);
    sockaddr_in to = sin(group, port(5000));
    struct loop_case {
        int loop;  // IP_MULTICAST_LOOP, or -1 for the default
        bool back;
    } cases[] = {{-1, true}, {0, false}, {1, true}};
    size_t on_wire = 0;
    for (const loop_case& c : cases) {
        SCOPED_TRACE(c.loop);
        if (c.loop >= 0) {
            ASSERT_EQ(setsockopt_int(fd, IPPROTO_IP, IP_MULTICAST_LOOP, c.loop), 0);
        }
        ASSERT_EQ(send(fd, 40, &to), 40);
        test_nic::run_pending();
        test_nic::complete_tx(link.dev, 0);
        EXPECT_EQ(test_nic::data(link.dev).wire.size(), ++on_wire);
        EXPECT_EQ(recv(member, 200, 0), c.back ? 40 : -EAGAIN);
    }
}

// MSG_ZEROCOPY on a socket with SO_ZEROCOPY: a link that does not sum the
// data gets a copy, and each send's notification on the error queue says
// so, numbered from 0; without SO_ZEROCOPY the flag asks nothing.
TEST_F(Send, ZeroCopySendsAreNotifiedAsCopiedOnALinkWithoutOffloads)
{
    int fd = sender();
    sockaddr_in to = peer();
    ASSERT_EQ(send(fd, 100, &to, MSG_ZEROCOPY), 100);
    EXPECT_EQ(recv(fd, 64, MSG_ERRQUEUE, nullptr, nullptr, nullptr, 64), -EAGAIN);
    ASSERT_EQ(setsockopt_int(fd, SOL_SOCKET, SO_ZEROCOPY, 1), 0);
    for (u32 n = 0; n < 2; n++) {
        SCOPED_TRACE(n);
        st().sent.clear();
        ASSERT_EQ(send(fd, 100, &to, MSG_ZEROCOPY), 100);
        ASSERT_EQ(st().sent.size(), 1u);
        const bytes& d = st().sent[0].data;
        ASSERT_EQ(d.size(), 20u + 8 + 100);
        for (size_t i = 0; i < 100; i++)
            ASSERT_EQ(d[28 + i], u8(i));
        ASSERT_EQ(recv(fd, 64, MSG_ERRQUEUE, nullptr, nullptr, nullptr, 64), 0);
        // One control message: the IP_RECVERR record after its 12-byte header.
        EXPECT_EQ(get<u32>(CTL + 4), u32(IPPROTO_IP));
        EXPECT_EQ(get<u32>(CTL + 8), u32(IP_RECVERR));
        sock_extended_err ee = get<sock_extended_err>(CTL + 12);
        EXPECT_EQ(ee.ext_errno, 0u);
        EXPECT_EQ(ee.ext_origin, SO_EE_ORIGIN_ZEROCOPY);
        EXPECT_EQ(ee.ext_code, 1u);  // copied
        EXPECT_EQ(ee.ext_info, n);
        EXPECT_EQ(ee.ext_data, n);
    }
}

TEST_F(Send, CorkedSendsBecomeOneDatagram)
{
    int fd = sender();
    sockaddr_in to = peer();
    ASSERT_EQ(setsockopt_int(fd, SOL_UDP, UDP_CORK, 1), 0);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(send(fd, 100, &to), 100);
    EXPECT_TRUE(st().sent.empty());
    int v = -1;
    EXPECT_EQ(getsockopt_int(fd, SOL_UDP, UDP_CORK, &v), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(setsockopt_int(fd, SOL_UDP, UDP_CORK, 0), 0);
    ASSERT_EQ(st().sent.size(), 1u);
    const bytes& d = st().sent[0].data;
    EXPECT_EQ(d.size(), 20u + 308);
    EXPECT_EQ(fields_of(d).len, 308u);
    EXPECT_EQ(ones_sum(d, 17, 308, 308), 0xFFFFu);
    // MSG_MORE corks one call; a plain send then pushes.
    st().sent.clear();
    ASSERT_EQ(send(fd, 10, &to, MSG_MORE), 10);
    EXPECT_TRUE(st().sent.empty());
    ASSERT_EQ(send(fd, 10, nullptr), 10);
    ASSERT_EQ(st().sent.size(), 1u);
    EXPECT_EQ(fields_of(st().sent[0].data).len, 28u);
}

TEST_F(Send, ASegmentSizeMakesOneOffloadedDatagramWithinItsLimits)
{
    int fd = sender();
    sockaddr_in to = peer();
    ASSERT_EQ(setsockopt_int(fd, SOL_UDP, UDP_SEGMENT, 1000), 0);
    ASSERT_EQ(send(fd, 3500, &to), 3500);
    ASSERT_EQ(st().sent.size(), 1u);
    const sent_datagram& s = st().sent[0];
    EXPECT_EQ(s.gso_size, 1000u);
    EXPECT_EQ(s.gso_segs, 4u);
    EXPECT_TRUE(s.gso_type & SKB_GSO_UDP_L4);
    EXPECT_EQ(s.ip_summed, CHECKSUM_PARTIAL);
    EXPECT_EQ(s.data.size(), 20u + 8 + 3500);
    // One segment's worth is sent plainly.
    st().sent.clear();
    ASSERT_EQ(send(fd, 1000, &to), 1000);
    ASSERT_EQ(st().sent.size(), 1u);
    EXPECT_EQ(st().sent[0].gso_size, 0u);
    // A segment size given with the call; more than 128 segments refused.
    cmsghdr c{14, SOL_UDP, UDP_SEGMENT};
    bytes control(16, 0);
    std::memcpy(control.data(), &c, sizeof(c));
    u16 seg = 500;
    std::memcpy(control.data() + 12, &seg, 2);
    EXPECT_EQ(send(fd, 64001, &to, 0, control), -EINVAL);
    st().sent.clear();
    EXPECT_EQ(send(fd, 64000, &to, 0, control), 64000);
    ASSERT_EQ(st().sent.size(), 1u);
    EXPECT_EQ(st().sent[0].gso_size, 500u);
    EXPECT_EQ(st().sent[0].gso_segs, 128u);
    // A UDP_SEGMENT message must carry exactly two bytes.
    control.assign(16, 0);
    c.cmsg_len = 16;
    std::memcpy(control.data(), &c, sizeof(c));
    EXPECT_EQ(send(fd, 2000, &to, 0, control), -EINVAL);
    // Segmentation with checksums off is refused.
    ASSERT_EQ(setsockopt_int(fd, SOL_SOCKET, SO_NO_CHECK, 1), 0);
    EXPECT_EQ(send(fd, 3500, &to), -EINVAL);
}

TEST_F(Send, UdpLiteCoversWhatTheSenderAsks)
{
    int fd = sender(IPPROTO_UDPLITE);
    sockaddr_in to = peer();
    struct cov_case {
        int option;  // UDPLITE_SEND_CSCOV, or -1 for none
        unsigned len_field;
        unsigned covered;
    };
    const cov_case cases[] = {
        {-1, 108, 108},
        {20, 20, 20},
        {0, 0, 108},
    };
    for (const cov_case& c : cases) {
        SCOPED_TRACE(c.option);
        if (c.option >= 0) {
            ASSERT_EQ(setsockopt_int(fd, SOL_UDPLITE, UDPLITE_SEND_CSCOV, c.option), 0);
        }
        st().sent.clear();
        ASSERT_EQ(send(fd, 100, &to), 100);
        ASSERT_EQ(st().sent.size(), 1u);
        const bytes& d = st().sent[0].data;
        EXPECT_EQ(d[9], IPPROTO_UDPLITE);
        udp_fields f = fields_of(d);
        EXPECT_EQ(f.len, c.len_field);
        EXPECT_NE(f.check, 0u);
        // The pseudo-header carries the datagram's length.
        EXPECT_EQ(ones_sum(d, 136, 108, c.covered), 0xFFFFu);
    }
    // UDP-Lite never asks for segmentation.
    ASSERT_EQ(setsockopt_int(fd, SOL_UDP, UDP_SEGMENT, 100), 0);
    EXPECT_EQ(send(fd, 1000, &to), -EIO);
}

TEST_F(Send, ADatagramOverLoopbackIsReadByTheBoundSocket)
{
    int rx = udp_socket(), tx = udp_socket();
    ASSERT_EQ(bind_in(rx, ip(127, 0, 0, 1), port(5000)), 0);
    ASSERT_EQ(bind_in(tx, ip(127, 0, 0, 1), port(4000)), 0);
    sockaddr_in to = sin(ip(127, 0, 0, 1), port(5000));
    ASSERT_EQ(send(tx, 300, &to), 300);
    bytes data;
    sockaddr_in from{};
    EXPECT_EQ(recv(rx, 1000, 0, &data, nullptr, &from), 300);
    EXPECT_EQ(from.sin_port, port(4000));
    EXPECT_EQ(from.sin_addr.s_addr, ip(127, 0, 0, 1));
    for (size_t i = 0; i < data.size(); i++)
        ASSERT_EQ(data[i], u8(i)) << i;
    // Connected: the peer is implied, and its answer comes back.
    ASSERT_EQ(connect_in(rx, ip(127, 0, 0, 1), port(4000)), 0);
    ASSERT_EQ(send(rx, 7, nullptr), 7);
    EXPECT_EQ(recv(tx, 100, 0), 7);
    int n = -1;
    EXPECT_EQ(ioctl_int(tx, TIOCOUTQ, &n), 0);
    EXPECT_EQ(n, 0);
}

// A send with MSG_SPLICE_PAGES takes the message's pages by reference over
// a device that gathers (lo), marked as shared, and the datagram arrives
// whole; a device without scatter-gather gets the bytes copied.
TEST_F(Send, SplicedPagesGoByReferenceOnlyWhereTheDeviceGathers)
{
    page* pg = alloc_page(GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    for (unsigned i = 0; i < PAGE_SIZE; i++)
        static_cast<u8*>(page_address(pg))[i] = u8(i * 3);
    int rx = udp_socket(), tx = udp_socket(), plain = sender();
    st().swallow = false;
    ASSERT_EQ(bind_in(rx, ip(127, 0, 0, 1), port(5000)), 0);
    struct splice_case {
        int fd;
        be32 to;
        bool by_reference;
    } cases[] = {{tx, ip(127, 0, 0, 1), true}, {plain, ip(10, 9, 9, 2), false}};
    for (const splice_case& c : cases) {
        SCOPED_TRACE(c.by_reference);
        st().sent.clear();
        st().swallow = !c.by_reference;
        sockaddr_in to = sin(c.to, port(5000));
        bvec bv = {pg, 1000, 24};
        msghdr m{};
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
        m.msg_flags = MSG_SPLICE_PAGES;
        iov_iter_bvec(&m.msg_iter, ITER_SOURCE, &bv, 1, 1000);
        EXPECT_EQ(sock_sendmsg(sk_of(c.fd)->sk_socket, &m), 1000);
        ASSERT_EQ(st().sent.size(), 1u);
        EXPECT_EQ(st().sent[0].nr_frags != 0, c.by_reference);
        EXPECT_EQ(st().sent[0].shared_frag, c.by_reference);
        const bytes& d = st().sent[0].data;
        ASSERT_EQ(d.size(), 20u + 8 + 1000);
        for (size_t i = 0; i < 1000; i++)
            ASSERT_EQ(d[28 + i], u8((24 + i) * 3)) << i;
    }
    bytes data;
    ASSERT_EQ(recv(rx, 2000, 0, &data), 1000);
    for (size_t i = 0; i < 1000; i++)
        ASSERT_EQ(data[i], u8((24 + i) * 3)) << i;
    __free_page(pg);
}

// A connected socket keeps its route between sends until the routes change:
// then the cached route is dropped (its reference released), the next
// datagram looks its route up again and leaves by the new device, and the
// socket's offload capabilities are those of that device.
TEST_F(Send, AConnectedSocketFollowsARouteChangeToAnotherDevice)
{
    net_device* other = test_nic::alloc();
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(register_netdev(other), 0);
    other->features |= NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_GSO_UDP_L4;
    other->gso_ipv4_max_size = 32768;
    fibtest::up_with_addr(other, ip(10, 8, 0, 1), 16);
    int fd = sender();
    ASSERT_EQ(connect_in(fd, ip(10, 9, 9, 2), port(5000)), 0);
    struct sock* sk = sk_of(fd);
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(send(fd, 10, nullptr), 10);
    ASSERT_EQ(st().sent.size(), 2u);
    EXPECT_EQ(st().sent[0].route_ifindex, link.ifindex());
    EXPECT_EQ(st().sent[1].route_ifindex, link.ifindex());
    EXPECT_FALSE(sk->sk_route_caps & NETIF_F_GSO_UDP_L4);
    EXPECT_EQ(sk->sk_gso_max_size, 65536u - 321);
    auto* old = static_cast<dst_entry*>(sk->sk_dst_cache);
    ASSERT_NE(old, nullptr);
    dst_hold(old);
    unsigned held = rcuref_read(&old->refs);

    // A host route through the other device is more specific than the link's
    // prefix; adding it retires every cached route.
    fib_config cfg = {};
    cfg.fc_dst = ip(10, 9, 9, 2);
    cfg.fc_dst_len = 32;
    cfg.fc_type = RTN_UNICAST;
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_protocol = RTPROT_STATIC;
    cfg.fc_scope = RT_SCOPE_LINK;
    cfg.fc_oif = other->ifindex;
    cfg.fc_nlflags = NLM_F_CREATE;
    cfg.fc_nlinfo.nl_net = &init_net;
    rtnl_lock();
    ASSERT_EQ(fib_table_insert(&init_net, fib_get_table(&init_net, RT_TABLE_MAIN), &cfg, nullptr), 0);
    rtnl_unlock();

    ASSERT_EQ(send(fd, 10, nullptr), 10);
    ASSERT_EQ(st().sent.size(), 3u);
    EXPECT_EQ(st().sent[2].route_ifindex, other->ifindex);
    EXPECT_NE(sk->sk_dst_cache, static_cast<void*>(old));
    EXPECT_EQ(rcuref_read(&old->refs), held - 1);
    EXPECT_TRUE(sk->sk_route_caps & NETIF_F_GSO_UDP_L4);
    EXPECT_EQ(sk->sk_gso_max_size, 32768u - 321);
    dst_release(old);
    unregister_netdev(other);
    free_netdev(other);
}

TEST_F(Send, AStaleRouteOfAConnectedSocketIsReplacedThroughTheSourceRoutesFirstHop)
{
    int fd = sender();
    // 192.0.2.0/24 lies behind the test link until the route goes.
    fib_config cfg = {};
    cfg.fc_dst = ip(192, 0, 2, 0);
    cfg.fc_dst_len = 24;
    cfg.fc_type = RTN_UNICAST;
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_protocol = RTPROT_STATIC;
    cfg.fc_scope = RT_SCOPE_LINK;
    cfg.fc_oif = link.ifindex();
    cfg.fc_nlflags = NLM_F_CREATE;
    cfg.fc_nlinfo.nl_net = &init_net;
    fib_table* main_table = fib_get_table(&init_net, RT_TABLE_MAIN);
    rtnl_lock();
    ASSERT_EQ(fib_table_insert(&init_net, main_table, &cfg, nullptr), 0);
    rtnl_unlock();
    ASSERT_EQ(connect_in(fd, ip(192, 0, 2, 7), port(5000)), 0);
    bytes lsrr = loose_source_route(ip(10, 9, 9, 2));
    for (size_t i = 0; i < lsrr.size(); i++)
        put<u8>(OPT + i, lsrr[i]);
    ASSERT_EQ(call(sys_setsockopt, {unsigned(fd), unsigned(IPPROTO_IP), unsigned(IP_OPTIONS), OPT,
                                    unsigned(lsrr.size())}),
              0);
    cfg.fc_nlflags = 0;
    rtnl_lock();
    ASSERT_EQ(fib_table_delete(&init_net, main_table, &cfg, nullptr), 0);
    rtnl_unlock();

    // Releasing the socket refreshes its retired route: only the first hop
    // of the source route is reachable now.
    struct sock* sk = sk_of(fd);
    lock_sock(sk);
    release_sock(sk);
    auto* dst = static_cast<dst_entry*>(sk->sk_dst_cache);
    ASSERT_NE(dst, nullptr);
    EXPECT_EQ(dst->device, link.dev);
}

TEST_F(Send, ASegmentedSendOverLoopbackArrivesAsSeparateDatagrams)
{
    int rx = udp_socket(), tx = udp_socket();
    ASSERT_EQ(bind_in(rx, ip(127, 0, 0, 1), port(5001)), 0);
    sockaddr_in to = sin(ip(127, 0, 0, 1), port(5001));
    ASSERT_EQ(setsockopt_int(tx, SOL_UDP, UDP_SEGMENT, 1000), 0);
    ASSERT_EQ(send(tx, 2500, &to), 2500);
    for (size_t want : {1000u, 1000u, 500u}) {
        bytes data;
        EXPECT_EQ(recv(rx, 4000, MSG_DONTWAIT, &data), long(want));
    }
    bytes none;
    EXPECT_EQ(recv(rx, 4000, MSG_DONTWAIT, &none), -EAGAIN);
}

}  // namespace
}  // namespace udptest
