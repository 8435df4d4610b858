// SYN cookies: a listener whose request queue overflows (or that always
// uses cookies) answers a SYN without keeping state. The SYN-ACK's initial
// sequence number encodes a keyed hash of the 4-tuple, a coarse clock and
// the MSS chosen; with timestamps its timestamp value carries the window
// scale, SACK and ECN choices in its low six bits. The final ACK rebuilds
// the request from them and completes the connection.
//
// cookie = H(tuple, 0, key 0) + SYN sequence + (count << 24)
//        + ((H(tuple, count, key 1) + MSS index) & 0xffffff)
// with count the minute of the 64-bit jiffies clock; a cookie is good in
// the minute it was made and the next.
//
// Runs in the receive softirq. The keys are drawn once; the overflow stamp
// is read and written without locks (a stale value moves the acceptance
// window by at most a second).
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/export.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/inet_sock.h>
#include <orvek/iphdr.h>
#include <orvek/ip.h>
#include <orvek/ip_options.h>
#include <orvek/jiffies.h>
#include <orvek/l3mdev.h>
#include <orvek/netdevice.h>
#include <orvek/once.h>
#include <orvek/random.h>
#include <orvek/route.h>
#include <orvek/secure_seq.h>
#include <orvek/siphash.h>
#include <orvek/sock_reuseport.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

sip_key128 syncookie_secret[2];

constexpr u32 TCP_SYNCOOKIE_VALID = 12000;            // two minutes
constexpr u32 TS_OPT_WSCALE_MASK = 0xf, TS_OPT_SACK = 1u << 4, TS_OPT_ECN = 1u << 5;
constexpr u32 TSBITS = 6;
constexpr u32 TSMASK = (1u << TSBITS) - 1;

// The MSS values a cookie can carry (index 0 to 3).
constexpr u16 msstab[] = {536, 1300, 1440, 1460};

u32 cookie_hash(be32 saddr, be32 daddr, be16 sport, be16 dport, u32 count, int c)
{
    DO_ONCE(get_random_bytes, syncookie_secret, sizeof(syncookie_secret));
    u64 a = u64(be32_to_cpu(daddr)) << 32 | be32_to_cpu(saddr);
    u64 b = u64(count) << 32 | u32(be16_to_cpu(sport)) << 16 | be16_to_cpu(dport);
    return u32(siphash_2u64(a, b, &syncookie_secret[c]));
}

constexpr auto secure_tcp_syn_cookie = tcp_make_syn_cookie<be32, cookie_hash>;
constexpr auto check_tcp_syn_cookie = tcp_check_syn_cookie<be32, cookie_hash>;

// The listener's overflow stamp lives in its reuse-port group when it has
// one, so that every member accepts the others' cookies.
u32* synq_overflow_stamp(const struct sock* sk)
{
    if (sk->sk_reuseport) {
        sock_reuseport* reuse = rcu_dereference(sk->sk_reuseport_cb);
        if (likely(reuse))
            return &reuse->synq_overflow_stamp;
    }
    return reinterpret_cast<u32*>(&tcp_sk(sk)->rx_opt.ts_recent_stamp);
}

bool time_between32(u32 t, u32 lo, u32 hi) { return t - lo <= hi - lo; }

void tcp_clear_options(tcp_options_received* rx_opt)
{
    rx_opt->tstamp_ok = rx_opt->sack_ok = 0;
    rx_opt->wscale_ok = rx_opt->snd_wscale = 0;
    rx_opt->smc_ok = 0;
}

// The route of a rebuilt request: as for the SYN-ACK of a request.
rtable* cookie_v4_route(struct sock* sk, const sk_buff* skb, request_sock* req, ipv4_flow* fl4)
{
    const ip_opts* opt = &TCP_SKB_CB(skb)->header.h4.opt;
    const tcphdr* th = tcp_hdr(skb);
    *fl4 = {};
    fl4->flowi4_oif = req->sk_bound_dev_if;
    fl4->flowi4_iif = LOOPBACK_IFINDEX;
    fl4->flowi4_mark = tcp_rsk(req)->req_mark;
    fl4->flowi4_tos = u8(inet_sk(sk)->tos & IPTOS_RT_MASK);
    fl4->flowi4_scope = sock_flag(sk, SOCK_LOCALROUTE) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    fl4->flowi4_proto = IPPROTO_TCP;
    if (inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || inet_test_bit(INET_FLAGS_HDRINCL, sk))
        fl4->flowi4_flags |= FLOWI_FLAG_ANYSRC;
    fl4->daddr = opt->srr_off ? opt->first_hop : req->sk_daddr;
    fl4->saddr = req->sk_rcv_saddr;
    fl4->fl4_dport = th->source;
    fl4->fl4_sport = th->dest;
    fl4->flowi4_uid = sk->sk_uid;
    // Through the listener's IPsec policies, as a request's route is.
    return ip_route_output_flow(sock_net(sk), fl4, sk);
}

}  // namespace

void tcp_synq_overflow(const struct sock* sk)
{
    rcu_read_guard g;
    u32* stamp = synq_overflow_stamp(sk);
    u32 now = u32(jiffies);
    u32 last = READ_ONCE(*stamp);
    if (!time_between32(now, last, last + HZ))
        WRITE_ONCE(*stamp, now);
}

bool tcp_synq_no_recent_overflow(const struct sock* sk)
{
    rcu_read_guard g;
    u32 last = READ_ONCE(*synq_overflow_stamp(sk));
    u32 now = u32(jiffies);
    // A second of slack before the stamp: a concurrent overflow may have
    // moved it after our clock read.
    return !time_between32(now, last - HZ, last + TCP_SYNCOOKIE_VALID);
}

u32 __cookie_v4_init_sequence(const iphdr* iph, const tcphdr* th, u16* mssp)
{
    u32 mssind = tcp_cookie_mss_index(msstab, mssp);
    return secure_tcp_syn_cookie(iph->saddr, iph->daddr, th->source, th->dest, be32_to_cpu(th->seq), mssind);
}

u32 cookie_v4_init_sequence(const sk_buff* skb, u16* mss)
{
    return __cookie_v4_init_sequence(ip_hdr(skb), tcp_hdr(skb), mss);
}

int __cookie_v4_check(const iphdr* iph, const tcphdr* th, u32 cookie)
{
    u32 seq = be32_to_cpu(th->seq) - 1;
    u32 mssind = check_tcp_syn_cookie(cookie, iph->saddr, iph->daddr, th->source, th->dest, seq);
    return tcp_cookie_mss_of(msstab, mssind);
}

u64 cookie_init_timestamp(request_sock* req, u64 now)
{
    const tcp_request_sock* treq = tcp_rsk(req);
    u64 ts_now = now / 1000000;
    u32 options = treq->wscale_ok ? treq->snd_wscale : TS_OPT_WSCALE_MASK;
    if (treq->sack_ok)
        options |= TS_OPT_SACK;
    if (treq->ecn_ok)
        options |= TS_OPT_ECN;
    u64 ts = (ts_now & ~u64(TSMASK)) | options;
    // The encoded value never runs ahead of the clock.
    if (ts > ts_now)
        ts -= TSMASK + 1;
    return ts * 1000000;
}

bool cookie_timestamp_decode(const net* net, tcp_options_received* tcp_opt)
{
    u32 options = tcp_opt->rcv_tsecr;
    if (!tcp_opt->saw_tstamp) {
        tcp_clear_options(tcp_opt);
        return true;
    }
    if (!READ_ONCE(net->ipv4.sysctl_tcp_timestamps))
        return false;
    tcp_opt->sack_ok = (options & TS_OPT_SACK) ? 1 : 0;
    if (tcp_opt->sack_ok && !READ_ONCE(net->ipv4.sysctl_tcp_sack))
        return false;
    if ((options & TS_OPT_WSCALE_MASK) == TS_OPT_WSCALE_MASK)
        return true;  // no window scaling
    tcp_opt->wscale_ok = 1;
    tcp_opt->snd_wscale = options & TS_OPT_WSCALE_MASK;
    return READ_ONCE(net->ipv4.sysctl_tcp_window_scaling) != 0;
}

bool cookie_ecn_ok(const tcp_options_received* opt, const net* net, const dst_entry* dst)
{
    if (!(opt->rcv_tsecr & TS_OPT_ECN))
        return false;
    if (READ_ONCE(net->ipv4.sysctl_tcp_ecn))
        return true;
    return dst_feature(dst, RTAX_FEATURE_ECN);
}

void cookie_select_window(const struct sock* sk, request_sock* req, const dst_entry* dst)
{
    tcp_request_sock* treq = tcp_rsk(req);
    u32 clamp = READ_ONCE(tcp_sk(sk)->window_clamp);
    req->rsk_window_clamp = clamp ? clamp : dst_metric(dst, RTAX_WINDOW);
    int full_space = tcp_full_space(sk);
    if ((sk->sk_userlocks & SOCK_RCVBUF_LOCK) &&
        (req->rsk_window_clamp > u32(full_space) || req->rsk_window_clamp == 0))
        req->rsk_window_clamp = u32(full_space);
    u8 rcv_wscale = 0;
    tcp_select_initial_window(sk, full_space, req->mss, &req->rsk_rcv_wnd, &req->rsk_window_clamp, treq->wscale_ok,
                              &rcv_wscale, dst_metric(dst, RTAX_INITRWND));
    treq->rcv_wscale = rcv_wscale;
}

request_sock* cookie_tcp_reqsk_alloc(const request_sock_ops* ops, const tcp_request_sock_ops* af_ops, struct sock* sk,
                                     sk_buff* skb)
{
    request_sock* req = inet_reqsk_alloc(ops, sk, false);
    if (!req)
        return nullptr;
    tcp_rsk(req)->af_specific = af_ops;
    tcp_rsk(req)->syn_tos = TCP_SKB_CB(skb)->ip_dsfield;
    return req;
}

struct sock* tcp_get_cookie_sock(struct sock* sk, sk_buff* skb, request_sock* req, dst_entry* dst, u32 tsoff)
{
    bool own_req;
    struct sock* child = inet_csk(sk)->af_ops->syn_recv_sock(sk, skb, req, dst, nullptr, &own_req, nullptr);
    if (child) {
        refcount_set(&req->sk_refcnt, 1);
        tcp_sk(child)->tsoffset = tsoff;
        if (inet_csk_reqsk_queue_add(sk, req, child))
            return child;
        bh_unlock_sock(child);
        sock_put(child);
    }
    __reqsk_free(req);
    return nullptr;
}

request_sock* cookie_tcp_req_make(const request_sock_ops* ops, const tcp_request_sock_ops* af_ops, struct sock* sk,
                                  sk_buff* skb, int mss, const tcp_options_received* tcp_opt)
{
    request_sock* req = cookie_tcp_reqsk_alloc(ops, af_ops, sk, skb);
    if (!req)
        return nullptr;
    const tcphdr* th = tcp_hdr(skb);
    tcp_request_sock* treq = tcp_rsk(req);
    treq->rcv_isn = be32_to_cpu(th->seq) - 1;
    treq->rcv_nxt = treq->rcv_isn + 1;
    treq->snt_isn = be32_to_cpu(th->ack_seq) - 1;
    treq->ts_off = 0;
    treq->txhash = get_random_u32();
    if (!treq->txhash)
        treq->txhash = 1;
    req->mss = u16(mss);
    req->sk_num = be16_to_cpu(th->dest);
    req->sk_dport = th->source;
    u32 mark = READ_ONCE(sk->sk_mark);
    treq->req_mark = !mark && READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fwmark_accept) ? skb->mark : mark;
    treq->snd_wscale = tcp_opt->snd_wscale;
    treq->sack_ok = tcp_opt->sack_ok ? 1 : 0;
    treq->wscale_ok = tcp_opt->wscale_ok;
    treq->tstamp_ok = tcp_opt->saw_tstamp;
    req->ts_recent = tcp_opt->saw_tstamp ? tcp_opt->rcv_tsval : 0;
    treq->snt_synack = 0;
    treq->tfo_listener = false;
    req->num_retrans = 0;
    return req;
}

int cookie_bound_dev_if(const struct sock* sk, const sk_buff* skb)
{
    int bound_dev_if = READ_ONCE(sk->sk_bound_dev_if);
    struct net* net = sock_net(sk);
    if (!bound_dev_if && READ_ONCE(net->ipv4.sysctl_tcp_l3mdev_accept))
        bound_dev_if = l3mdev_master_ifindex_by_index(net, skb->iif);
    return bound_dev_if;
}

namespace {

// IPv4's steps of a cookie's check (cookie_check_with).
struct cookie_v4_family {
    using flow = ipv4_flow;
    static int check(const sk_buff* skb, u32 cookie) { return __cookie_v4_check(ip_hdr(skb), tcp_hdr(skb), cookie); }
    static u32 ts_off(const net* net, const sk_buff* skb)
    {
        return secure_tcp_ts_off(net, ip_hdr(skb)->daddr, ip_hdr(skb)->saddr);
    }
    static const request_sock_ops* request_ops() { return &tcp_v4_request_sock_ops; }
    static const tcp_request_sock_ops* af_ops() { return &tcp_request_sock_ipv4_ops; }
    static void fill(request_sock* req, struct sock* sk, sk_buff* skb)
    {
        tcp_request_sock* treq = tcp_rsk(req);
        req->sk_rcv_saddr = ip_hdr(skb)->daddr;
        req->sk_daddr = ip_hdr(skb)->saddr;
        treq->smc_ok = 0;
        req->sk_bound_dev_if = cookie_bound_dev_if(sk, skb);
        // The SYN's options were not kept: the ACK is hoped to carry the same.
        treq->ip_opt = tcp_v4_save_options(sock_net(sk), skb);
    }
    static dst_entry* route(struct sock* sk, const sk_buff* skb, request_sock* req, ipv4_flow* fl4)
    {
        rtable* rt = cookie_v4_route(sk, skb, req, fl4);
        return IS_ERR(rt) ? nullptr : &rt->dst;
    }
    // The child transmits through this flow.
    static void adopt(struct sock* child, const ipv4_flow& fl4) { inet_sk(child)->cork.fl = fl4; }
};

}  // namespace

struct sock* cookie_v4_check(struct sock* sk, sk_buff* skb) { return cookie_check_with<cookie_v4_family>(sk, skb); }

u16 tcp_get_syncookie_mss(request_sock_ops* rsk_ops, const tcp_request_sock_ops* af_ops, struct sock* sk,
                          tcphdr* th)
{
    if (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_syncookies) != 2 &&
        inet_csk_reqsk_queue_len(sk) <= READ_ONCE(sk->sk_max_ack_backlog))
        return 0;
    if (!tcp_syn_flood_action(sk, rsk_ops->slab_name))
        return 0;
    if (sk_acceptq_is_full(sk))
        return 0;
    u16 mss = tcp_parse_mss_option(th, READ_ONCE(tcp_sk(sk)->rx_opt.user_mss));
    return mss ? mss : af_ops->mss_clamp;
}

EXPORT_SYMBOL(tcp_get_syncookie_mss);

}  // namespace orvek
