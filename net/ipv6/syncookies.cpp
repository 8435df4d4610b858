// TCPv6 SYN cookies: the IPv6 form of the stateless SYN-ACK. The initial
// sequence number encodes a keyed hash of the connection, the minute it
// was made and one of four MSS values; the final ACK rebuilds the request
// from it and the TCP engine completes the connection.
//
// cookie = H(tuple, 0, key 0) + SYN sequence + (count << 24)
//        + ((H(tuple, count, key 1) + MSS index) & 0xffffff)
// H is SipHash-2-4 (low 32 bits) over the 40-byte record source address,
// destination address, count (host order), source port, destination port
// (both as on the wire); count is the minute of the 64-bit tick clock. A
// cookie is good in the minute it was made and the next.
//
// Runs in the receive softirq with the listener under RCU; the keys are
// drawn once.
#include <orvek/addrconf.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/inet_sock.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/jiffies.h>
#include <orvek/l3mdev.h>
#include <orvek/netdevice.h>
#include <orvek/once.h>
#include <orvek/random.h>
#include <orvek/secure_seq.h>
#include <orvek/siphash.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/tcp6.h>

#include "tcp_ipv6_internal.h"

namespace orvek {

namespace {

sip_key128 syncookie6_secret[2];

// The MSS values a cookie can carry: the minimum MTU 1280, 1480, 1500 and
// 9000, each less 60.
constexpr u16 msstab[] = {1220, 1420, 1440, 8940};

struct cookie_record {
    in6_addr saddr;
    in6_addr daddr;
    u32 count;
    be16 sport;
    be16 dport;
};
static_assert(sizeof(cookie_record) == 40);

u32 cookie_hash(const in6_addr* saddr, const in6_addr* daddr, be16 sport, be16 dport, u32 count, int c)
{
    DO_ONCE(get_random_bytes, syncookie6_secret, sizeof(syncookie6_secret));
    cookie_record rec = {*saddr, *daddr, count, sport, dport};
    return u32(siphash(&rec, sizeof(rec), &syncookie6_secret[c]));
}

constexpr auto secure_tcp_syn_cookie = tcp_make_syn_cookie<const in6_addr*, cookie_hash>;
constexpr auto check_tcp_syn_cookie = tcp_check_syn_cookie<const in6_addr*, cookie_hash>;

// Whether the listener asked for any packet-info or hop-limit reception.
bool wants_pktinfo_or_hoplimit(const ipv6_sock_info* np)
{
    constexpr u16 bits = IPV6_RXOPT_RXINFO | IPV6_RXOPT_RXOINFO | IPV6_RXOPT_RXHLIM | IPV6_RXOPT_RXOHLIM;
    return READ_ONCE(np->rx_wanted) & bits;
}

}  // namespace

u32 __cookie_v6_init_sequence(const ipv6hdr* iph, const tcphdr* th, u16* mssp)
{
    u32 mssind = tcp_cookie_mss_index(msstab, mssp);
    return secure_tcp_syn_cookie(&iph->saddr, &iph->daddr, th->source, th->dest, be32_to_cpu(th->seq), mssind);
}

u32 cookie_v6_init_sequence(const sk_buff* skb, u16* mss)
{
    return __cookie_v6_init_sequence(ipv6_hdr(skb), tcp_hdr(skb), mss);
}

int __cookie_v6_check(const ipv6hdr* iph, const tcphdr* th, u32 cookie)
{
    u32 seq = be32_to_cpu(th->seq) - 1;
    u32 mssind = check_tcp_syn_cookie(cookie, &iph->saddr, &iph->daddr, th->source, th->dest, seq);
    return tcp_cookie_mss_of(msstab, mssind);
}

namespace {

// IPv6's steps of a cookie's check (cookie_check_with).
struct cookie_v6_family {
    using flow = flowi6;
    static int check(const sk_buff* skb, u32 cookie) { return __cookie_v6_check(ipv6_hdr(skb), tcp_hdr(skb), cookie); }
    static u32 ts_off(const net* net, const sk_buff* skb)
    {
        const ipv6hdr* iph = ipv6_hdr(skb);
        return secure_tcpv6_ts_off(net, iph->daddr.s6_addr32, iph->saddr.s6_addr32);
    }
    static const request_sock_ops* request_ops() { return &tcp6_request_ops; }
    static const tcp_request_sock_ops* af_ops() { return &tcp6_request_af_ops; }
    static void fill(request_sock* req, struct sock* sk, sk_buff* skb)
    {
        const ipv6hdr* iph = ipv6_hdr(skb);
        memcpy(req->sk_v6_daddr, &iph->saddr, 16);
        memcpy(req->sk_v6_rcv_saddr, &iph->daddr, 16);
        inet6_skb_parm* parm = tcp_v6_skb_parm(skb);
        if (ipv6_opt_accepted(sk, skb, parm) || wants_pktinfo_or_hoplimit(inet6_sk_part(sk))) {
            refcount_inc(&skb->users);
            tcp_rsk(req)->pktopts = skb;
        }
        int bound_dev_if = cookie_bound_dev_if(sk, skb);
        if (!sk->sk_bound_dev_if && (ipv6_addr_type(&iph->saddr) & ADDR_TYPE_LINKLOCAL))
            bound_dev_if = parm->iif;
        req->sk_bound_dev_if = bound_dev_if;
    }
    static dst_entry* route(struct sock* sk, const sk_buff*, request_sock* req, flowi6* fl6)
    {
        return inet6_csk_route_req(sk, fl6, req, IPPROTO_TCP);
    }
    static void adopt(struct sock*, const flowi6&) {}
};

}  // namespace

struct sock* cookie_v6_check(struct sock* sk, sk_buff* skb) { return cookie_check_with<cookie_v6_family>(sk, skb); }

u16 tcp_v6_get_syncookie(struct sock* sk, ipv6hdr* iph, tcphdr* th, u32* cookie)
{
    u16 mss = tcp_get_syncookie_mss(&tcp6_request_ops, &tcp6_request_af_ops, sk, th);
    if (mss) {
        *cookie = __cookie_v6_init_sequence(iph, th, &mss);
        tcp_synq_overflow(sk);
    }
    return mss;
}

EXPORT_SYMBOL(__cookie_v6_check);
EXPORT_SYMBOL(__cookie_v6_init_sequence);

}  // namespace orvek
