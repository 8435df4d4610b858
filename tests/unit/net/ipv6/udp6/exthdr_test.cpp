// Sticky extension headers of a UDPv6 socket: set through the socket
// options, they go out in front of every datagram (read back by the
// protocol analyser, with the routing header's first hop as destination),
// and a datagram that carries them, received through the extension header
// handlers, hands them to the receiver as control messages.
#include <orvek/addrconf.h>
#include <orvek/ipv6_sockopt_abi.h>
#include <orvek/scm.h>
#include <orvek/seg6.h>

#include "support/tshark.h"
#include "udp6_fixture.h"

namespace udp6test {
namespace exthdr_test {
namespace {

// An options header of units 8-byte units: one option of type 0x1E (skipped
// by receivers), tag inside its data.
bytes opt_header(unsigned units, u8 tag)
{
    bytes b(units * 8, 0);
    b[1] = u8(units - 1);
    b[2] = 0x1E;
    b[3] = u8(units * 8 - 4);
    b[4] = tag;
    return b;
}

// A segment routing header holding segs, segments left segleft.
bytes srh(const std::vector<in6_addr>& segs, u8 segleft)
{
    bytes b(8 + 16 * segs.size(), 0);
    b[1] = u8(segs.size() * 2);
    b[2] = 4;
    b[3] = segleft;
    b[4] = u8(segs.size() - 1);
    for (size_t i = 0; i < segs.size(); i++)
        std::memcpy(&b[8 + 16 * i], &segs[i], 16);
    return b;
}

int set_header(socket* s, int name, const bytes& h)
{
    return do_sock_setsockopt(s, false, SOL_IPV6, name, KERNEL_SOCKPTR(const_cast<u8*>(h.data())), unsigned(h.size()));
}

std::vector<std::string> analyse(const bytes& pkt, const std::vector<std::string>& fields)
{
    auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, {testsupport::frame_bytes(pkt)},
                                           {"udp.check_checksum:TRUE"}, fields, {"udp.port==53,data"}, true);
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? std::vector<std::string>(fields.size()) : rows[0];
}

TEST_F(Udp6Test, StickyHeadersReachTheWire)
{
    socket* s = udp6_socket();
    ASSERT_EQ(bind6(s, "::", 4000), 0);
    bytes hop = opt_header(1, 0x11), dst0 = opt_header(1, 0x22), dst1 = opt_header(2, 0x44);
    ASSERT_EQ(set_header(s, IPV6_HOPOPTS, hop), 0);
    ASSERT_EQ(set_header(s, IPV6_RTHDRDSTOPTS, dst0), 0);
    ASSERT_EQ(set_header(s, IPV6_DSTOPTS, dst1), 0);
    sockaddr_in6 to = sin6("2001:db8::7", 53);
    const bytes payload = {'h', 'i'};
    ASSERT_EQ(send(s, payload, &to), 2);
    ASSERT_EQ(st().sent.size(), 1u);
    // Without a routing header the destination options meant for one stay
    // behind.
    auto r = analyse(st().sent[0], {"ipv6.dst", "ipv6.nxt", "ipv6.hopopts.nxt", "ipv6.dstopts.nxt", "ipv6.plen",
                                    "udp.checksum.status", "data.data", "_ws.malformed"});
    EXPECT_EQ(r[0], "2001:db8::7");
    EXPECT_EQ(r[1], "0");
    EXPECT_EQ(r[2], "60");
    EXPECT_EQ(r[3], "17");
    EXPECT_EQ(r[4], std::to_string(8 + 16 + 8 + 2));
    EXPECT_EQ(r[5], "1");
    EXPECT_EQ(r[6], "6869");
    EXPECT_EQ(r[7], "");

    // With a segment routing header: routed to its next segment, the
    // destination travelling as segment 0, the checksum over the final
    // destination.
    const in6_addr s1 = a6("2001:db8:51::1"), s2 = a6("2001:db8:52::1");
    ASSERT_EQ(set_header(s, IPV6_RTHDR, srh({a6("::"), s1, s2}, 2)), 0);
    ASSERT_EQ(send(s, payload, &to), 2);
    ASSERT_EQ(st().sent.size(), 2u);
    EXPECT_TRUE(ipv6_addr_equal(&st().lookups.back().daddr, &s2)) << "the route is looked up for the first hop";
    r = analyse(st().sent[1], {"ipv6.dst", "ipv6.hopopts.nxt", "ipv6.dstopts.nxt", "ipv6.routing.nxt",
                               "ipv6.routing.srh.addr", "ipv6.routing.segleft", "udp.checksum.status", "_ws.malformed"});
    EXPECT_EQ(r[0], "2001:db8:52::1");
    EXPECT_EQ(r[1], "60");
    EXPECT_EQ(r[2], "43,17");
    EXPECT_EQ(r[3], "60");
    EXPECT_EQ(r[4], "2001:db8::7,2001:db8:51::1,2001:db8:52::1");
    EXPECT_EQ(r[5], "2");
    EXPECT_EQ(r[7], "");
    // The checksum covers the final destination (RFC 8200 8.1).
    bytes pkt = st().sent[1];
    const u8 final[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    std::memcpy(&pkt[24], final, 16);
    EXPECT_EQ(analyse(pkt, {"udp.checksum.status"})[0], "1");
}

TEST_F(Udp6Test, ReceivedHeadersBecomeControlMessages)
{
    // The loopback device's IPv6 state, segment routing on.
    inet6_dev lo{};
    lo.dev = init_net.loopback_dev;
    lo.conf.seg6_enabled = 1;
    inet6_dev* saved = static_cast<inet6_dev*>(init_net.loopback_dev->ip6_ptr);
    int saved_all = init_net.ipv6.devconf_all->seg6_enabled;
    WRITE_ONCE(init_net.loopback_dev->ip6_ptr, &lo);
    init_net.ipv6.devconf_all->seg6_enabled = 1;

    socket* rx = udp6_socket();
    ASSERT_EQ(bind6(rx, "::", 7000), 0);
    for (int name : {IPV6_RECVHOPOPTS, IPV6_RECVDSTOPTS, IPV6_RECVRTHDR})
        ASSERT_EQ(setopt(rx, SOL_IPV6, name, 1), 0);

    // A datagram to this host with a hop-by-hop header, destination
    // options before and after a segment routing header whose one segment
    // is this host, segments left 0.
    socket* tx = udp6_socket();
    ASSERT_EQ(bind6(tx, "::", 4000), 0);
    bytes hop = opt_header(1, 0x11), dst0 = opt_header(1, 0x22), dst1 = opt_header(2, 0x44);
    bytes rt = srh({a6("2001:db8::1")}, 0);
    ASSERT_EQ(set_header(tx, IPV6_HOPOPTS, hop), 0);
    ASSERT_EQ(set_header(tx, IPV6_RTHDRDSTOPTS, dst0), 0);
    ASSERT_EQ(set_header(tx, IPV6_DSTOPTS, dst1), 0);
    ASSERT_EQ(set_header(tx, IPV6_RTHDR, rt), 0);
    sockaddr_in6 to = sin6("2001:db8::1", 7000);
    ASSERT_EQ(send(tx, bytes{'o', 'k'}, &to), 2);
    ASSERT_EQ(st().sent.size(), 1u);
    const bytes& pkt = st().sent[0];

    // Received as the IPv6 input walks it.
    sk_buff* skb = alloc_skb(unsigned(pkt.size()) + 128, GFP_KERNEL);
    skb_reserve(skb, 64);
    std::memcpy(skb_put(skb, unsigned(pkt.size())), pkt.data(), pkt.size());
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 40);
    skb->protocol = cpu_to_be16(0x86DD);
    skb->dev = init_net.loopback_dev;
    skb->pkt_type = PACKET_HOST;
    std::memset(skb->cb, 0, sizeof(inet6_skb_parm));
    IP6CB(skb)->iif = init_net.loopback_dev->ifindex;
    IP6CB(skb)->nhoff = 6;
    ASSERT_EQ(ipv6_parse_hopopts(skb), 1);
    int (*const walk[])(sk_buff*) = {ipv6_destopt_rcv, ipv6_rthdr_rcv, ipv6_destopt_rcv};
    for (unsigned i = 0; i < 3; i++) {
        ASSERT_NE(pskb_pull(skb, unsigned(skb_transport_offset(skb))), nullptr);
        ASSERT_EQ(walk[i](skb), 1) << "header " << i << " at " << skb_transport_offset(skb);
    }
    ASSERT_NE(pskb_pull(skb, unsigned(skb_transport_offset(skb))), nullptr);
    EXPECT_EQ(skb_network_header(skb)[IP6CB(skb)->nhoff], 17);
    EXPECT_EQ(udpv6_rcv(skb), 0);

    received r = recv(rx, 64, MSG_DONTWAIT, 512);
    ASSERT_EQ(r.result, 2);
    std::vector<std::pair<int, bytes>> got;
    size_t off = 0;
    while (off + sizeof(cmsghdr) <= r.control.size()) {
        cmsghdr h;
        std::memcpy(&h, r.control.data() + off, sizeof(h));
        if (h.cmsg_len < sizeof(h))
            break;
        got.push_back({h.cmsg_type, bytes(r.control.begin() + long(off + CMSG_LEN(0)),
                                          r.control.begin() + long(off + h.cmsg_len))});
        off += CMSG_SPACE(h.cmsg_len - CMSG_LEN(0));
    }
    bytes rt_sent = rt;
    rt_sent[0] = 60;  // the next-header byte the send wrote
    std::memcpy(&rt_sent[8], &pkt[24], 16);
    hop[0] = 60;
    dst0[0] = 43;
    dst1[0] = 17;
    decltype(got) want = {{IPV6_HOPOPTS, hop}, {IPV6_DSTOPTS, dst0}, {IPV6_RTHDR, rt_sent}, {IPV6_DSTOPTS, dst1}};
    EXPECT_EQ(got, want);

    WRITE_ONCE(init_net.loopback_dev->ip6_ptr, saved);
    init_net.ipv6.devconf_all->seg6_enabled = saved_all;
    synchronize_net();
}

}  // namespace
}  // namespace exthdr_test
}  // namespace udp6test
