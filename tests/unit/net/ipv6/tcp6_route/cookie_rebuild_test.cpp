// The request a good cookie ACK rebuilds on a TCPv6 listener: its
// addresses, ports, MSS and sequence numbers, the option choices carried in
// the echoed timestamp (with the timestamp offset taken off first), the
// mark, the kept ACK for wanted options, and its route; a refused child
// leaves nothing behind (the ACK's reference included). And the cookie the
// BPF helper is given.
#include <cstring>

#include <gtest/gtest.h>

#include <orvek/inet_connection_sock.h>
#include <orvek/inet_sock.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/request_sock.h>
#include <orvek/secure_seq.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/tcp.h>
#include <orvek/tcp6.h>

#include "route_support.h"
#include "tcp_ipv6_internal.h"

using namespace orvek;

namespace {

using namespace tcp6route;

struct listener6 {
    tcp_sock tp;
    ipv6_sock_info np;
};

// What the listener's child creation was handed.
struct {
    int calls = 0;
    tcp_request_sock seen;
    bool had_pktopts = false;
    dst_entry* dst = nullptr;
} child;

struct sock* refuse_child(const struct sock* sk, sk_buff* skb, request_sock* req, dst_entry* dst,
                          request_sock* req_unhash, bool* own_req, void (*)(struct sock*, const struct sock*))
{
    child.calls++;
    std::memcpy(static_cast<void*>(&child.seen), static_cast<const void*>(tcp_rsk(req)), sizeof(tcp_request_sock));
    child.had_pktopts = tcp_rsk(req)->pktopts == skb;
    child.dst = dst;
    dst_release(dst);
    return nullptr;
}

const inet_connection_sock_af_ops listener_ops = [] {
    inet_connection_sock_af_ops o{};
    o.syn_recv_sock = refuse_child;
    o.net_header_len = 40;
    return o;
}();

const in6_addr PEER = a6("2001:db8:3::2"), US = a6("2001:db8:3::1");
constexpr u16 PPORT = 41000, LPORT = 443;
constexpr u32 PEER_ISN = 70000;

// The peer's final ACK: the cookie acknowledged, a timestamp option whose
// echo is tsecr.
sk_buff* cookie_ack(u32 cookie, u32 tsecr)
{
    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    EXPECT_NE(skb, nullptr);
    skb_reserve(skb, 64);
    auto* p = static_cast<u8*>(skb_put(skb, 40 + 32));
    std::memset(p, 0, 72);
    p[0] = 0x60;
    p[5] = 32;
    p[6] = IPPROTO_TCP;
    p[7] = 64;
    std::memcpy(p + 8, &PEER, 16);
    std::memcpy(p + 24, &US, 16);
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 40);
    tcphdr* th = tcp_hdr(skb);
    th->source = cpu_to_be16(PPORT);
    th->dest = cpu_to_be16(LPORT);
    th->seq = cpu_to_be32(PEER_ISN + 1);
    th->ack_seq = cpu_to_be32(cookie + 1);
    th->doff_res = 8 << 4;
    th->flags = TCPHDR_ACK;
    th->window = cpu_to_be16(1000);
    u8* o = p + 40 + 20;
    o[0] = TCPOPT_NOP;
    o[1] = TCPOPT_NOP;
    o[2] = TCPOPT_TIMESTAMP;
    o[3] = TCPOLEN_TIMESTAMP;
    const u32 tsval = 12345;
    for (int i = 0; i < 4; i++) {
        o[4 + i] = u8(tsval >> (24 - 8 * i));
        o[8 + i] = u8(tsecr >> (24 - 8 * i));
    }
    skb_pull(skb, 40);
    skb->dev = init_net.loopback_dev;
    return skb;
}

TEST(Cookie6Rebuild, AGoodCookieAckRebuildsTheRequest)
{
    w.lookups.clear();
    w.lookup_error = 0;
    child = {};
    auto* l = static_cast<listener6*>(kzalloc(sizeof(listener6), GFP_KERNEL));
    ASSERT_NE(l, nullptr);
    struct sock* sk = tcp_to_sk(&l->tp);
    sk->sk_net = &init_net;
    sk->sk_family = AF_INET6;
    sk->sk_state = TCP_LISTEN;
    sk->sk_prot = &tcp_prot;
    sk->sk_mark = 9;
    sk->sk_rcvbuf = 131072;
    l->tp.scaling_ratio = 128;
    inet_sk(sk)->pinet6 = &l->np;
    inet_csk(sk)->af_ops = &listener_ops;
    l->np.rx_wanted = IPV6_RXOPT_RXHLIM;  // keeps the ACK for its options
    refcount_set(&sk->sk_refcnt, 1);
    // An overflow a moment ago: cookies are in use.
    l->tp.rx_opt.ts_recent_stamp = s32(u32(jiffies));

    kmem_cache* saved_slab = tcp6_request_ops.slab;
    if (!tcp6_request_ops.slab)
        tcp6_request_ops.slab = kmem_cache_create("test_tcp6_request", sizeof(tcp_request_sock), 0, 0, nullptr);
    const u8 saved_cookies = init_net.ipv4.sysctl_tcp_syncookies;
    const u8 saved_ts = init_net.ipv4.sysctl_tcp_timestamps;
    init_net.ipv4.sysctl_tcp_syncookies = 1;
    init_net.ipv4.sysctl_tcp_timestamps = 1;

    // The SYN-ACK's cookie for the peer's SYN, as the listener made it.
    ipv6hdr syn_iph{};
    syn_iph.saddr = PEER;
    syn_iph.daddr = US;
    tcphdr syn_th{};
    syn_th.source = cpu_to_be16(PPORT);
    syn_th.dest = cpu_to_be16(LPORT);
    syn_th.seq = cpu_to_be32(PEER_ISN);
    u16 mss = 1460;
    const u32 cookie = __cookie_v6_init_sequence(&syn_iph, &syn_th, &mss);
    ASSERT_EQ(mss, 1440);
    // The echoed timestamp carries window scale 7 and SACK in its low
    // bits, sent with the listener's offset for this pair added.
    const u32 tsoff = secure_tcpv6_ts_off(&init_net, US.s6_addr32, PEER.s6_addr32);
    const u32 options = 7 | (1u << 4);
    sk_buff* skb = cookie_ack(cookie, (0x1000u << 6 | options) + tsoff);

    EXPECT_EQ(cookie_v6_check(sk, skb), nullptr);  // the child was refused
    ASSERT_EQ(child.calls, 1);
    const tcp_request_sock& r = child.seen;
    EXPECT_TRUE(same(*reinterpret_cast<const in6_addr*>(r.sk_v6_daddr), PEER));
    EXPECT_TRUE(same(*reinterpret_cast<const in6_addr*>(r.sk_v6_rcv_saddr), US));
    EXPECT_EQ(r.sk_dport, cpu_to_be16(PPORT));
    EXPECT_EQ(r.sk_num, LPORT);
    EXPECT_EQ(r.mss, 1440);
    EXPECT_EQ(r.snt_isn, cookie);
    EXPECT_EQ(r.rcv_isn, PEER_ISN);
    EXPECT_EQ(r.rcv_nxt, PEER_ISN + 1);
    EXPECT_NE(r.txhash, 0u);
    EXPECT_EQ(r.req_mark, 9u);
    EXPECT_EQ(r.tstamp_ok, 1);
    EXPECT_EQ(r.sack_ok, 1);
    EXPECT_EQ(r.wscale_ok, 1);
    EXPECT_EQ(r.snd_wscale, 7);
    EXPECT_EQ(r.ts_recent, 12345u);
    EXPECT_FALSE(r.tfo_listener);
    EXPECT_TRUE(child.had_pktopts);
    EXPECT_NE(child.dst, nullptr);
    // Routed back to the peer from the address it reached.
    ASSERT_EQ(w.lookups.size(), 1u);
    EXPECT_TRUE(same(w.lookups[0].fl6.daddr, PEER));
    EXPECT_TRUE(same(w.lookups[0].fl6.saddr, US));
    EXPECT_EQ(w.lookups[0].fl6.fl6_dport, cpu_to_be16(PPORT));
    EXPECT_EQ(w.lookups[0].fl6.fl6_sport, cpu_to_be16(LPORT));
    EXPECT_EQ(w.lookups[0].fl6.flowi6_mark, 9u);
    // The request's reference on the ACK went with it.
    EXPECT_EQ(refcount_read(&skb->users), 1u);
    kfree_skb(skb);

    // Without a route nothing is rebuilt: dropped.
    w.lookup_error = -ENETUNREACH;
    skb = cookie_ack(cookie, (0x1000u << 6 | options) + tsoff);
    EXPECT_EQ(cookie_v6_check(sk, skb), nullptr);
    EXPECT_EQ(child.calls, 1);
    EXPECT_EQ(refcount_read(&skb->users), 1u);
    kfree_skb(skb);
    w.lookup_error = 0;

    init_net.ipv4.sysctl_tcp_syncookies = saved_cookies;
    init_net.ipv4.sysctl_tcp_timestamps = saved_ts;
    if (!saved_slab) {
        kmem_cache_destroy(tcp6_request_ops.slab);
        tcp6_request_ops.slab = nullptr;
    }
    kfree(l);
}

// The cookie the BPF cookie helper asks for: none while the listener
// keeps requests, else one for the IPv6 minimum MSS when the SYN names
// none, with the overflow stamp renewed.
TEST(Cookie6Rebuild, TheCookieOfTheBpfHelper)
{
    auto* l = static_cast<listener6*>(kzalloc(sizeof(listener6), GFP_KERNEL));
    ASSERT_NE(l, nullptr);
    struct sock* sk = tcp_to_sk(&l->tp);
    sk->sk_net = &init_net;
    sk->sk_family = AF_INET6;
    sk->sk_state = TCP_LISTEN;
    sk->sk_max_ack_backlog = 8;
    inet_sk(sk)->pinet6 = &l->np;
    const u8 saved = init_net.ipv4.sysctl_tcp_syncookies;
    ipv6hdr iph{};
    iph.saddr = PEER;
    iph.daddr = US;
    struct {
        tcphdr th;
        u8 end[4];
    } syn{};
    syn.th.source = cpu_to_be16(PPORT);
    syn.th.dest = cpu_to_be16(LPORT);
    syn.th.seq = cpu_to_be32(PEER_ISN);
    syn.th.doff_res = 5 << 4;
    syn.th.flags = TCPHDR_SYN;

    // Cookies only on overflow, and the queue is empty.
    init_net.ipv4.sysctl_tcp_syncookies = 1;
    u32 cookie = 0;
    EXPECT_EQ(tcp_v6_get_syncookie(sk, &iph, &syn.th, &cookie), 0);
    EXPECT_EQ(cookie, 0u);

    // Always cookies.
    init_net.ipv4.sysctl_tcp_syncookies = 2;
    l->tp.rx_opt.ts_recent_stamp = s32(u32(jiffies) - 10 * HZ);
    const u32 before = u32(jiffies);
    EXPECT_EQ(tcp_v6_get_syncookie(sk, &iph, &syn.th, &cookie), 1220);
    const u32 after = u32(jiffies);
    u16 mss = 1220;
    EXPECT_EQ(cookie, __cookie_v6_init_sequence(&iph, &syn.th, &mss));
    EXPECT_LE(u32(l->tp.rx_opt.ts_recent_stamp) - before, after - before);
    init_net.ipv4.sysctl_tcp_syncookies = saved;
    kfree(l);
}

}  // namespace
