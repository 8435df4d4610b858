// ICMPv6 ping sockets: the hooks the shared ping code calls (placeholders
// outside registration), the send rules (address lengths, scopes, mapped
// peers, the socket's identifier on the wire, hop limit and destination
// options from control messages), replies and errors routed back by
// identifier, and /proc/net/icmp6.
#include <orvek/errqueue.h>
#include <orvek/ping.h>
#include <orvek/scm.h>
#include <orvek/seqlock.h>

#include "support/proc_net.h"
#include "udp6_fixture.h"

namespace udp6test {
namespace {

class Ping6 : public Udp6Test {
protected:
    void SetUp() override
    {
        Udp6Test::SetUp();
        // Start-up registered the record and the switch entry.
        // Every group may ping.
        write_seqlock(&init_net.ipv4.ping_group_range_lock);
        init_net.ipv4.ping_group_range[0] = 0;
        init_net.ipv4.ping_group_range[1] = 0x7fffffff;
        write_sequnlock(&init_net.ipv4.ping_group_range_lock);
    }
    std::vector<struct sock*> pings;
    void TearDown() override
    {
        for (struct sock* sk : pings)
            sk->sk_prot->close(sk, 0);
        Udp6Test::TearDown();
    }
    // A ping socket bound to identifier ident, made as the family makes
    // one (the raw socket calls it is created with are not needed here);
    // with reuse, address and port reuse are set before the bind.
    struct sock* ping6(u16 ident, bool reuse = false)
    {
        struct sock* sk = unbound_ping6();
        if (!sk)
            return nullptr;
        if (reuse) {
            sk->sk_reuse = 1;
            sk->sk_reuseport = 1;
        }
        sockaddr_in6 a = sin6("::", ident);
        EXPECT_EQ(sk->sk_prot->bind(sk, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        return sk;
    }
    struct sock* unbound_ping6()
    {
        struct sock* sk = sk_alloc(&init_net, AF_INET6, GFP_KERNEL, &pingv6_prot, 1);
        if (!sk)
            return nullptr;
        sock_init_data(nullptr, sk);
        sk->sk_type = SOCK_DGRAM;
        sk->sk_protocol = IPPROTO_ICMPV6;
        inet_sk(sk)->pinet6 =
            reinterpret_cast<ipv6_sock_info*>(reinterpret_cast<u8*>(sk) + pingv6_prot.inet6_info_offset);
        ipv6_sock_info* np = inet_sk(sk)->pinet6;
        np->uc_hops = -1;
        np->mc_hops = 1;
        EXPECT_EQ(sk->sk_prot->init(sk), 0);
        pings.push_back(sk);
        return sk;
    }
    static int sendto(struct sock* sk, const sockaddr_in6* to, int namelen, const std::vector<u8>* control = nullptr,
                      u8 type = ICMPV6_ECHO_REQUEST)
    {
        // The user's header: type, code 0, identifier 0x5555, sequence 7.
        bytes data = {type, 0, 0, 0, 0x55, 0x55, 0, 7, 'p', 'i', 'n', 'g'};
        kvec kv{data.data(), data.size()};
        msghdr msg{};
        iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &kv, 1, data.size());
        msg.msg_name = const_cast<sockaddr_in6*>(to);
        msg.msg_namelen = to ? namelen : 0;
        std::vector<u8> ctl;
        if (control) {
            ctl = *control;
            msg.msg_control = ctl.data();
            msg.msg_controllen = ctl.size();
        }
        return sk->sk_prot->sendmsg(sk, &msg, data.size());
    }
};

// IPv6 finishes the checksum per buffer: the copied bytes' sum goes into the
// buffer's own, rotated once when they land at an odd offset.
TEST(PingGetfrag, AnIpv6FragmentAtAnOddOffsetIsSummedInPlace)
{
    bytes data = {0x12, 0x34, 0x56, 0x78};
    __wsum plain = csum_partial(data.data(), int(data.size()), 0);
    for (int odd : {0, 1}) {
        SCOPED_TRACE(odd);
        kvec kv{data.data(), data.size()};
        msghdr msg{};
        iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &kv, 1, data.size());
        pingfakehdr pfh{};
        pfh.msg = &msg;
        pfh.family = AF_INET6;
        sk_buff skb{};
        skb.ip_summed = CHECKSUM_PARTIAL;
        u8 to[4];
        ASSERT_EQ(ping_getfrag(&pfh, reinterpret_cast<char*>(to), 0, 4, odd, &skb), 0);
        EXPECT_EQ(csum_fold(skb.csum), csum_fold(csum_shift(plain, size_t(odd))));
        EXPECT_EQ(skb.ip_summed, CHECKSUM_NONE);
        EXPECT_EQ(pfh.wcheck, 0u);
    }
}

TEST_F(Ping6, HooksAreReplacedAtRegistrationAndPutBack)
{
    EXPECT_EQ(pingv6_ops.ipv6_recv_error, ipv6_recv_error);
    EXPECT_EQ(pingv6_ops.ipv6_icmp_error, ipv6_icmp_error);
    pingv6_exit();
    int err = 0;
    EXPECT_EQ(pingv6_ops.ipv6_recv_error(nullptr, nullptr, 0, nullptr), -EAFNOSUPPORT);
    EXPECT_EQ(pingv6_ops.icmpv6_err_convert(1, 4, &err), -EAFNOSUPPORT);
    in6_addr a = a6("::1");
    EXPECT_EQ(pingv6_ops.ipv6_chk_addr(&init_net, &a, nullptr, 0), 0);
    EXPECT_EQ(pingv6_ops.ip6_datagram_recv_common_ctl, pingv6_ops.ip6_datagram_recv_specific_ctl);
    EXPECT_EQ(pingv6_init(), 0);
    EXPECT_EQ(pingv6_ops.ip6_datagram_recv_common_ctl, ip6_datagram_recv_common_ctl);
}

TEST_F(Ping6, SendRules)
{
    struct sock* sk = ping6(1234);
    ASSERT_NE(sk, nullptr);
    EXPECT_EQ(reinterpret_cast<u8*>(inet_sk(sk)->pinet6), reinterpret_cast<u8*>(&raw6_sk(sk)->inet6));
    sockaddr_in6 to = sin6("2001:db8::7", 0);
    // The pre-check of connect takes an RFC 2133 address; sendto does not.
    EXPECT_EQ(ping_v6_pre_connect(sk, reinterpret_cast<sockaddr*>(&to), 24), 0);
    EXPECT_EQ(ping_v6_pre_connect(sk, reinterpret_cast<sockaddr*>(&to), 23), -EINVAL);
    EXPECT_EQ(sendto(sk, &to, 24), -EINVAL);
    sockaddr_in6 bad = to;
    bad.sin6_family = 2;
    EXPECT_EQ(sendto(sk, &bad, 28), -EAFNOSUPPORT);
    sockaddr_in6 mapped = sin6("::ffff:192.0.2.1", 0);
    EXPECT_EQ(sendto(sk, &mapped, 28), -EINVAL);
    sockaddr_in6 ll = sin6("fe80::1", 0);
    EXPECT_EQ(sendto(sk, &ll, 28), -EINVAL);
    EXPECT_EQ(sendto(sk, nullptr, 0), -EDESTADDRREQ);
    EXPECT_EQ(sendto(sk, &to, 28, nullptr, 1), -EINVAL);  // not a request
    EXPECT_TRUE(st().pushed.empty());

    // With a scope id it leaves on that interface.
    sockaddr_in6 ll2 = sin6("fe80::1", 0, 2);
    EXPECT_EQ(sendto(sk, &ll2, 28), 12);
    ASSERT_EQ(st().pushed.size(), 1u);
    EXPECT_EQ(st().pushed[0].fl6.flowi6_oif, 2);
    // The identifier is the socket's, the sequence the user's.
    EXPECT_EQ(st().pushed[0].hdr.icmp6_type, ICMPV6_ECHO_REQUEST);
    EXPECT_EQ(st().pushed[0].hdr.icmp6_un_data16[0], cpu_to_be16(1234));
    EXPECT_EQ(st().pushed[0].hdr.icmp6_un_data16[1], cpu_to_be16(7));
    EXPECT_EQ(st().pushed[0].fl6.flowi6_proto, IPPROTO_ICMPV6);
    EXPECT_EQ(st().pushed[0].fl6.fl6_icmp_type, ICMPV6_ECHO_REQUEST);
    EXPECT_EQ(st().pushed[0].hop_limit, 64);  // the route's

    // A hop limit from a control message; destination options are taken
    // (from a privileged sender) but no header is sent.
    std::vector<u8> ctl(CMSG_SPACE(sizeof(int)), 0);
    cmsghdr h{u32(CMSG_LEN(sizeof(int))), SOL_IPV6, IPV6_HOPLIMIT};
    int five = 5;
    std::memcpy(ctl.data(), &h, sizeof(h));
    std::memcpy(ctl.data() + sizeof(h), &five, sizeof(five));
    std::vector<u8> dst(CMSG_SPACE(8), 0);
    cmsghdr hd{u32(CMSG_LEN(8)), SOL_IPV6, IPV6_DSTOPTS};
    std::memcpy(dst.data(), &hd, sizeof(hd));
    dst[sizeof(hd)] = 59;
    dst[sizeof(hd) + 2] = 1;
    dst[sizeof(hd) + 3] = 4;
    ctl.insert(ctl.end(), dst.begin(), dst.end());
    EXPECT_EQ(sendto(sk, &to, 28, &ctl), 12);
    ASSERT_EQ(st().pushed.size(), 2u);
    EXPECT_EQ(st().pushed[1].hop_limit, 5);
    EXPECT_FALSE(st().pushed[1].has_opt);

    // A traffic class of -1 in a control message is the socket's own.
    inet6_sk_part(sk)->tx_tclass = 0x20;
    std::vector<u8> tc(CMSG_SPACE(sizeof(int)), 0);
    cmsghdr ht{u32(CMSG_LEN(sizeof(int))), SOL_IPV6, IPV6_TCLASS};
    int minus_one = -1;
    std::memcpy(tc.data(), &ht, sizeof(ht));
    std::memcpy(tc.data() + sizeof(ht), &minus_one, sizeof(minus_one));
    EXPECT_EQ(sendto(sk, &to, 28, &tc), 12);
    ASSERT_EQ(st().pushed.size(), 3u);
    EXPECT_EQ((be32_to_cpu(st().pushed[2].fl6.flowlabel) >> 20) & 0xff, 0x20u);
    inet6_sk_part(sk)->tx_tclass = 0;
}

// An Echo Reply from 2001:db8::7 to this host for the identifier, the data
// just behind its ICMPv6 header, as the ICMPv6 input hands it.
sk_buff* echo_reply(u16 ident, const bytes& payload)
{
    bytes p(48, 0);
    p[0] = 0x60;
    p[4] = 0;
    p[5] = u8(8 + payload.size());
    p[6] = 58;
    p[7] = 64;
    in6_addr src = a6("2001:db8::7"), dst = a6("2001:db8::1");
    std::memcpy(&p[8], &src, 16);
    std::memcpy(&p[24], &dst, 16);
    p[40] = ICMPV6_ECHO_REPLY;
    p[44] = u8(ident >> 8);
    p[45] = u8(ident);
    p.insert(p.end(), payload.begin(), payload.end());
    sk_buff* skb = alloc_skb(unsigned(p.size()) + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(p.size())), p.data(), p.size());
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 40);
    skb_pull(skb, 48);
    skb->protocol = cpu_to_be16(0x86DD);
    skb->dev = init_net.loopback_dev;
    IP6CB(skb)->iif = init_net.loopback_dev->ifindex;
    return skb;
}

TEST_F(Ping6, RepliesReachTheirIdentifier)
{
    struct sock* sk = ping6(4321);
    ASSERT_NE(sk, nullptr);
    struct sock* other = ping6(4322);
    ASSERT_NE(other, nullptr);
    sk_buff* skb = echo_reply(4321, {'p', 'o', 'n', 'g'});
    EXPECT_EQ(ping_rcv(skb), skb_drop_reason{});
    kfree_skb(skb);
    skb = echo_reply(999, {'x'});
    EXPECT_EQ(ping_rcv(skb), SKB_DROP_REASON_NO_SOCKET);
    kfree_skb(skb);

    bytes buf(64, 0);
    kvec kv{buf.data(), buf.size()};
    msghdr msg{};
    iov_iter_kvec(&msg.msg_iter, ITER_DEST, &kv, 1, buf.size());
    sockaddr_in6 from{};
    msg.msg_name = &from;
    int addr_len = 0;
    ASSERT_EQ(sk->sk_prot->recvmsg(sk, &msg, buf.size(), MSG_DONTWAIT, &addr_len), 12);
    EXPECT_EQ(buf[0], ICMPV6_ECHO_REPLY);
    EXPECT_EQ(std::string(buf.begin() + 8, buf.begin() + 12), "pong");
    EXPECT_EQ(addr_len, 28);
    EXPECT_EQ(from.sin6_family, AF_INET6);
    in6_addr peer = a6("2001:db8::7");
    EXPECT_TRUE(ipv6_addr_equal(&from.sin6_addr, &peer));
    EXPECT_EQ(from.sin6_port, be16{});
    msghdr msg2{};
    iov_iter_kvec(&msg2.msg_iter, ITER_DEST, &kv, 1, buf.size());
    EXPECT_EQ(other->sk_prot->recvmsg(other, &msg2, buf.size(), MSG_DONTWAIT, &addr_len), -EAGAIN);
}

// Of sockets sharing an identifier, the reply goes to the first of the
// chain; an IPv6 socket with port reuse joins the chain at its end, so the
// one bound first keeps the replies.
TEST_F(Ping6, AReplyToASharedIdentifierReachesTheSocketBoundFirst)
{
    struct sock* first = ping6(4400, true);
    ASSERT_NE(first, nullptr);
    struct sock* second = ping6(4400, true);
    ASSERT_NE(second, nullptr);
    sk_buff* skb = echo_reply(4400, {'p', 'o', 'n', 'g'});
    EXPECT_EQ(ping_rcv(skb), skb_drop_reason{});
    kfree_skb(skb);
    EXPECT_EQ(skb_queue_len(&first->sk_receive_queue), 1u);
    EXPECT_EQ(skb_queue_len(&second->sk_receive_queue), 0u);
}

// A bind that fails leaves the socket as it was: a link-local address
// binds the socket to its scope's device only when the bind succeeds.
TEST_F(Ping6, AFailedBindLeavesTheDeviceAsItWas)
{
    ASSERT_NE(ping6(4500), nullptr);
    struct sock* sk = unbound_ping6();
    ASSERT_NE(sk, nullptr);
    inet_set_bit(INET_FLAGS_FREEBIND, sk);  // fe80::1 is no address of this host
    int lo = init_net.loopback_dev->ifindex;
    sockaddr_in6 taken = sin6("fe80::1", 4500, u32(lo));
    EXPECT_EQ(sk->sk_prot->bind(sk, reinterpret_cast<sockaddr*>(&taken), sizeof(taken)), -EADDRINUSE);
    EXPECT_EQ(sk->sk_bound_dev_if, 0);
    sockaddr_in6 free_ident = sin6("fe80::1", 4501, u32(lo));
    EXPECT_EQ(sk->sk_prot->bind(sk, reinterpret_cast<sockaddr*>(&free_ident), sizeof(free_ident)), 0);
    EXPECT_EQ(sk->sk_bound_dev_if, lo);
    // Bound already: refused, and the device stays.
    sockaddr_in6 again = sin6("::", 4502);
    EXPECT_EQ(sk->sk_prot->bind(sk, reinterpret_cast<sockaddr*>(&again), sizeof(again)), -EINVAL);
    EXPECT_EQ(sk->sk_bound_dev_if, lo);
}

TEST_F(Ping6, ErrorsAboutARequest)
{
    struct sock* sk = ping6(4400);
    ASSERT_NE(sk, nullptr);
    ipv6_opt_assign(inet6_sk_part(sk), IPV6_OPT_WANT_ERRORS, true);
    // Destination unreachable (no route) from 2001:db8::9 quoting the
    // request 2001:db8::1 -> 2001:db8::7 with the socket's identifier; the
    // data at the quoted header.
    bytes p(48 + 40 + 8, 0);
    p[0] = 0x60;
    p[6] = 58;
    in6_addr router = a6("2001:db8::9"), self = a6("2001:db8::1"), peer = a6("2001:db8::7");
    std::memcpy(&p[8], &router, 16);
    std::memcpy(&p[24], &self, 16);
    p[40] = ICMPV6_DEST_UNREACH;
    p[41] = 0;
    p[48] = 0x60;
    p[54] = 58;
    std::memcpy(&p[56], &self, 16);
    std::memcpy(&p[72], &peer, 16);
    p[88] = ICMPV6_ECHO_REQUEST;
    p[92] = 4400 >> 8;
    p[93] = 4400 & 0xff;
    sk_buff* skb = alloc_skb(unsigned(p.size()) + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(p.size())), p.data(), p.size());
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 40);
    skb_pull(skb, 48);
    skb->protocol = cpu_to_be16(0x86DD);
    skb->dev = init_net.loopback_dev;
    IP6CB(skb)->iif = init_net.loopback_dev->ifindex;
    ping_err(skb, 40, 0);
    kfree_skb(skb);
    EXPECT_EQ(sock_error(sk), -ENETUNREACH);
    sk_buff* e = sock_dequeue_err_skb(sk);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(SKB_EXT_ERR(e)->ee.ext_origin, SO_EE_ORIGIN_ICMP6);
    EXPECT_EQ(SKB_EXT_ERR(e)->ee.ext_type, ICMPV6_DEST_UNREACH);
    kfree_skb(e);
}

TEST_F(Ping6, ProcFile)
{
    struct sock* sk = ping6(0x1f1f);
    ASSERT_NE(sk, nullptr);
    std::string text = testsupport::read_proc_net("icmp6");
    const std::string header = "  sl  local_address                         remote_address                        st "
                               "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n";
    ASSERT_EQ(text.substr(0, header.size()), header);
    EXPECT_NE(text.find(": 00000000000000000000000000000000:1F1F 00000000000000000000000000000000:0000 07 "),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace udp6test
