// TCP over IPv4: the receive path of every segment (checksum, lookup, the
// TIME_WAIT, request and listener paths, the socket or its backlog), early
// demultiplexing, the operation tables, active open, and the IPv4 parts of
// the passive open (routing a request, the SYN-ACK, the child).
//
// Receive runs in the network softirq under RCU. A socket found by lookup
// is protected by a reference (counted) or by being freed only after a
// grace period (listeners); the flag travels with it. A process that owns
// a socket never sees a segment processed under it: the segment waits on
// the backlog until release_sock hands it to tcp_v4_do_rcv.
#include <orvek/bottom_half.h>
#include <orvek/checksum.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/in6.h>
#include <orvek/inet_ecn.h>
#include <orvek/inet_sock.h>
#include <orvek/ip.h>
#include <orvek/ip_options.h>
#include <orvek/iphdr.h>
#include <orvek/jump_label.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/random.h>
#include <orvek/rcupdate.h>
#include <orvek/route.h>
#include <orvek/secure_seq.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock_reuseport.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/xfrm.h>

#include <cstddef>

#include "../tcp_rcv.h"
#include "ip_internal.h"
#include "tcp_internal.h"

namespace orvek {

namespace {

// Segments up to this length are checksummed on arrival; longer ones by
// the consumer, in the same pass that copies the data out.
constexpr unsigned TCP_CSUM_EARLY_MAX = 76;

// The checksum state of an arriving segment (its header at data): valid
// when the device vouched for it or a complete sum folds with the
// pseudo-header; otherwise the pseudo-header sum is kept for the later
// check, and a short segment is checked now. 0, or non-zero when a segment
// checked now is bad.
int tcp_v4_checksum_init(sk_buff* skb)
{
    const iphdr* iph = ip_hdr(skb);
    skb->csum_valid = 0;
    if (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid ||
        (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) >= 0)) {
        skb->csum_valid = 1;
        if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
            if (skb->csum_level == 0)
                skb->ip_summed = CHECKSUM_NONE;
            else
                skb->csum_level--;
        }
        return 0;
    }
    __wsum psum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len, IPPROTO_TCP, 0);
    if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(csum_add(psum, skb->csum))) {
        skb->csum_valid = 1;
        return 0;
    }
    skb->csum = psum;
    if (skb->len <= TCP_CSUM_EARLY_MAX) {
        u16 sum = __skb_checksum_complete(skb);
        skb->csum_valid = !sum;
        return sum;
    }
    return 0;
}

void sock_rps_save_rxhash(struct sock* sk, const sk_buff* skb)
{
    if (unlikely(READ_ONCE(sk->sk_rxhash) != skb->hash))
        WRITE_ONCE(sk->sk_rxhash, skb->hash);
}

void sk_mark_napi_id(struct sock* sk, const sk_buff* skb)
{
    if (READ_ONCE(sk->sk_napi_id) != skb->napi_id)
        WRITE_ONCE(sk->sk_napi_id, skb->napi_id);
    if (skb_rx_queue_recorded(skb)) {
        u16 rx_queue = skb_get_rx_queue(skb);
        if (READ_ONCE(sk->sk_rx_queue_mapping) != rx_queue)
            WRITE_ONCE(sk->sk_rx_queue_mapping, rx_queue);
    }
}

// A socket a BPF program or early demultiplexing attached to the packet:
// taken off it, with whether we hold a reference. A listener of a
// reuse-port group may be exchanged for the member the group chooses.
struct sock* tcp_v4_steal_sock(net* net, sk_buff* skb, int doff, const iphdr* iph, const tcphdr* th,
                               bool* refcounted)
{
    struct sock* sk = skb->sk;
    if (!sk)
        return nullptr;
    bool prefetched = ip_skb_sk_is_prefetched(skb);
    skb->destructor = nullptr;
    skb->sk = nullptr;
    *refcounted = true;
    if (!prefetched)
        return sk;
    // A socket freed after a grace period needs no reference.
    *refcounted = !sk_fullsock(sk) || !sock_flag(sk, SOCK_RCU_FREE);
    if (!sk_fullsock(sk))
        return sk;
    if (sk->sk_protocol == IPPROTO_TCP ? sk->sk_state != TCP_LISTEN
                                       : sk->sk_protocol != IPPROTO_UDP || sk->sk_state != TCP_CLOSE)
        return sk;
    struct sock* reuse_sk = inet_lookup_reuseport(net, sk, skb, doff, iph->saddr, th->source, iph->daddr,
                                                  be16_to_cpu(th->dest), inet_ehashfn);
    // A group's failed choice (an error) means no socket, which the caller
    // reads from the error.
    if (!reuse_sk)
        return sk;
    // A member the group chose is never counted: neither was sk.
    WARN_ON_ONCE(*refcounted);
    return reuse_sk;
}

// The socket of a segment: an attached one, the established one
// (counted) or the best listener (not counted).
struct sock* tcp_v4_lookup_skb(net* net, sk_buff* skb, const tcphdr* th, int dif, int sdif, bool* refcounted)
{
    const iphdr* iph = ip_hdr(skb);
    struct sock* sk = tcp_v4_steal_sock(net, skb, int(__tcp_hdrlen(th)), iph, th, refcounted);
    if (IS_ERR(sk))
        return nullptr;
    if (sk)
        return sk;
    inet_hashinfo* hinfo = net->ipv4.tcp_death_row.hashinfo;
    u16 hnum = be16_to_cpu(th->dest);
    *refcounted = true;
    sk = __inet_lookup_established(net, hinfo, iph->saddr, th->source, iph->daddr, hnum, dif, sdif);
    if (sk)
        return sk;
    *refcounted = false;
    return __inet_lookup_listener(net, hinfo, skb, int(__tcp_hdrlen(th)), iph->saddr, th->source, iph->daddr, hnum,
                                  dif, sdif);
}

// The ACK a TIME_WAIT minisocket answers with; its reference is dropped.
void tcp_v4_timewait_ack(struct sock* sk, sk_buff* skb)
{
    inet_timewait_sock* tw = inet_twsk(sk);
    tcp_timewait_sock* tcptw = tcp_twsk(sk);
    tcp_v4_send_ack(sk, skb, tcptw->tw_snd_nxt, tcptw->tw_rcv_nxt, tcptw->tw_rcv_wnd >> tw->tw_rcv_wscale,
                    tcp_time_stamp_raw() + tcptw->tw_ts_offset, tcptw->tw_ts_recent, tw->sk_bound_dev_if,
                    tw->tw_transparent ? IP_REPLY_ARG_NOSRCCHECK : 0, tw->tw_tos, tw->tw_txhash);
    inet_twsk_put(tw);
}

// What a segment for a TIME_WAIT minisocket ends in: a listener that
// takes it as a new SYN (returned, not counted), or null when it was
// answered or dropped (the buffer is then still to be freed).
struct sock* tcp_v4_rcv_timewait(struct sock* sk, sk_buff* skb, const tcphdr* th, int sdif)
{
    net* net = sock_net(sk);
    switch (tcp_timewait_state_process(inet_twsk(sk), skb, th)) {
    case TCP_TW_SYN: {
        const iphdr* iph = ip_hdr(skb);
        struct sock* sk2 =
            __inet_lookup_listener(net, net->ipv4.tcp_death_row.hashinfo, skb, int(__tcp_hdrlen(th)), iph->saddr,
                                   th->source, iph->daddr, be16_to_cpu(th->dest), inet_iif(skb), sdif);
        if (sk2) {
            inet_twsk_deschedule_put(inet_twsk(sk));
            return sk2;
        }
        // No listener: the SYN is answered as any other segment.
        tcp_v4_timewait_ack(sk, skb);
        return nullptr;
    }
    case TCP_TW_ACK:
        tcp_v4_timewait_ack(sk, skb);
        return nullptr;
    case TCP_TW_RST:
        tcp_v4_send_reset(sk, skb);
        inet_twsk_deschedule_put(inet_twsk(sk));
        return nullptr;
    case TCP_TW_SUCCESS:
        return nullptr;
    }
    return nullptr;
}

// Whether the tail of the backlog can take the segment's data: contiguous,
// same TOS, plain ACKs with the same ECN bits and identical options.
bool tcp_backlog_can_merge(const sk_buff* tail, const sk_buff* skb, const tcphdr* thtail, const tcphdr* th,
                           unsigned hdrlen)
{
    const tcp_skb_cb* tcb_tail = TCP_SKB_CB(tail);
    const tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    return tcb_tail->end_seq == tcb->seq && tcb_tail->ip_dsfield == tcb->ip_dsfield &&
           !((tcb_tail->tcp_flags | tcb->tcp_flags) & (TCPHDR_SYN | TCPHDR_RST | TCPHDR_URG)) &&
           ((tcb_tail->tcp_flags & tcb->tcp_flags) & TCPHDR_ACK) &&
           !((tcb_tail->tcp_flags ^ tcb->tcp_flags) & (TCPHDR_ECE | TCPHDR_CWR)) &&
           tcp_hdr_doff(thtail) == tcp_hdr_doff(th) &&
           !memcmp(thtail + 1, th + 1, hdrlen - sizeof(*th));
}

// Appends the segment's data to the backlog's tail: true when merged (the
// segment's remains are freed).
bool tcp_backlog_coalesce(struct sock* sk, sk_buff* skb)
{
    sk_buff* tail = sk->sk_backlog.tail;
    if (!tail)
        return false;
    const tcphdr* th = reinterpret_cast<const tcphdr*>(skb->data);
    auto* thtail = reinterpret_cast<tcphdr*>(tail->data);
    unsigned hdrlen = __tcp_hdrlen(th);
    if (!tcp_backlog_can_merge(tail, skb, thtail, th, hdrlen))
        return false;
    skb_pull(skb, hdrlen);
    u32 gso_size = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_size : skb->len;
    u32 gso_segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
    skb_shared_info* shinfo = skb_shinfo(tail);
    u32 tail_gso_size = shinfo->gso_size ? shinfo->gso_size : tail->len - hdrlen;
    u32 tail_gso_segs = shinfo->gso_segs ? shinfo->gso_segs : 1;
    bool fragstolen;
    int delta;
    if (!skb_try_coalesce(tail, skb, &fragstolen, &delta)) {
        skb_push(skb, hdrlen);
        return false;
    }
    tcp_skb_cb* tcb_tail = TCP_SKB_CB(tail);
    const tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    tcb_tail->end_seq = tcb->end_seq;
    if (likely(!before(tcb->ack_seq, tcb_tail->ack_seq))) {
        tcb_tail->ack_seq = tcb->ack_seq;
        thtail->window = th->window;
    }
    // The FIN travels in the header too, so that the fast path of the
    // receiver is not taken for a merged FIN.
    thtail->flags |= th->flags & TCPHDR_FIN;
    tcb_tail->tcp_flags |= tcb->tcp_flags;
    if (tcb->has_rxtstamp) {
        tcb_tail->has_rxtstamp = 1;
        tail->tstamp = skb->tstamp;
        shinfo->hw_tstamp = skb_shinfo(skb)->hw_tstamp;
    }
    // Only the largest segment size is carried.
    shinfo->gso_size = u16(gso_size > tail_gso_size ? gso_size : tail_gso_size);
    u32 segs = gso_segs + tail_gso_segs;
    shinfo->gso_segs = u16(segs < 0xffff ? segs : 0xffff);
    sk->sk_backlog.len += delta;
    kfree_skb_partial(skb, fragstolen);
    return true;
}

}  // namespace

// ---- Receive ----

bool tcp_checksum_complete(sk_buff* skb)
{
    if (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid ||
        (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) >= 0))
        return false;
    return __skb_checksum_complete(skb) != 0;
}

void tcp_v4_fill_cb(sk_buff* skb, const iphdr* iph, const tcphdr* th)
{
    // The IPv4 control data moves to the header slot, where it stays for
    // the IP options of replies: word by word through registers (the two
    // may overlap), in place of a call for a few words.
    tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    ip4_skb_cb ipcb;
    copy_record(&ipcb, IPCB(skb));
    copy_record(&tcb->header.h4, &ipcb);
    barrier();
    tcb->seq = be32_to_cpu(th->seq);
    tcb->end_seq = tcb->seq + ((th->flags & TCPHDR_SYN) ? 1 : 0) + ((th->flags & TCPHDR_FIN) ? 1 : 0) + skb->len -
                   __tcp_hdrlen(th);
    tcb->ack_seq = be32_to_cpu(th->ack_seq);
    tcb->tcp_flags = th->flags;
    tcb->tcp_tw_isn = 0;
    tcb->sacked = 0;
    tcb->ip_dsfield = iph->tos;
    tcb->has_rxtstamp = skb->tstamp || skb_shinfo(skb)->hw_tstamp;
}

void tcp_v4_restore_cb(sk_buff* skb)
{
    memmove(IPCB(skb), &TCP_SKB_CB(skb)->header.h4, sizeof(ip4_skb_cb));
}

// The socket filter's verdict on a received segment; it may trim the
// segment but never below its TCP header. Non-zero drops it.
int tcp_filter(struct sock* sk, sk_buff* skb) { return sk_filter_trim_cap(sk, skb, __tcp_hdrlen(tcp_hdr(skb))); }

void inet_sk_rx_dst_set(struct sock* sk, const sk_buff* skb)
{
    dst_entry* dst = skb_dst(skb);
    if (dst && dst_hold_safe(dst)) {
        rcu_assign_pointer(sk->sk_rx_dst, static_cast<void*>(dst));
        sk->sk_rx_dst_ifindex = skb->iif;
    }
}

namespace {

// IPv4's steps of the receive, as tcp_rcv_family states them (net/tcp_rcv.h).
struct tcp_v4_rcv_family {
    using hdr = iphdr;
    static const iphdr* net_hdr(const sk_buff* skb) { return ip_hdr(skb); }
    static void ifindexes(const sk_buff* skb, int* dif, int* sdif)
    {
        *dif = inet_iif(skb);
        *sdif = inet_sdif(skb);
    }
    static int checksum_init(sk_buff* skb) { return tcp_v4_checksum_init(skb); }
    static struct sock* lookup(net* net, sk_buff* skb, const tcphdr* th, int dif, int sdif, bool* refcounted)
    {
        return tcp_v4_lookup_skb(net, skb, th, dif, sdif, refcounted);
    }
    static bool below_min_hops(struct sock* sk, const sk_buff* skb)
    {
        return static_key_enabled(&ip4_min_ttl) && unlikely(ip_hdr(skb)->ttl < READ_ONCE(inet_sk(sk)->min_ttl));
    }
    static bool sk_policy_check(struct sock* sk, sk_buff* skb) { return ip_xfrm_sk_policy_check(sk, skb); }
    static bool policy_check(net* net, sk_buff* skb) { return ip_xfrm_policy_check(net, skb, false); }
    static void fill_cb(sk_buff* skb, const iphdr* iph, const tcphdr* th) { tcp_v4_fill_cb(skb, iph, th); }
    static void restore_cb(sk_buff* skb) { tcp_v4_restore_cb(skb); }
    static int do_rcv(struct sock* sk, sk_buff* skb) { return tcp_v4_do_rcv(sk, skb); }
    static struct sock* rcv_timewait(struct sock* sk, sk_buff* skb, const tcphdr* th, int sdif)
    {
        return tcp_v4_rcv_timewait(sk, skb, th, sdif);
    }
    static void send_reset(const struct sock* sk, sk_buff* skb) { tcp_v4_send_reset(sk, skb); }
};
static_assert(tcp_rcv_family<tcp_v4_rcv_family>);

}  // namespace

int tcp_v4_rcv(sk_buff* skb) { return tcp_rcv<tcp_v4_rcv_family>(skb); }

int tcp_v4_do_rcv(struct sock* sk, sk_buff* skb)
{
    skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    struct sock* rsk;
    if (sk->sk_state == TCP_ESTABLISHED) {
        sock_rps_save_rxhash(sk, skb);
        sk_mark_napi_id(sk, skb);
        auto* dst = static_cast<dst_entry*>(rcu_dereference(sk->sk_rx_dst));
        // A cached input route learnt on another interface, or stale, goes.
        if (dst && (sk->sk_rx_dst_ifindex != skb->iif || !dst_check(dst, 0))) {
            WRITE_ONCE(sk->sk_rx_dst, nullptr);
            dst_release(dst);
        }
        tcp_rcv_established(sk, skb);
        return 0;
    }
    if (tcp_checksum_complete(skb)) {
        kfree_skb_reason(skb, SKB_DROP_REASON_TCP_CSUM);
        return 0;
    }
    if (sk->sk_state == TCP_LISTEN) {
        // An ACK without a request may complete a SYN cookie handshake.
        struct sock* nsk = (tcp_hdr(skb)->flags & TCPHDR_SYN) ? sk : cookie_v4_check(sk, skb);
        if (!nsk)
            goto discard;
        if (nsk != sk) {
            if (tcp_child_process(sk, nsk, skb)) {
                rsk = nsk;
                goto reset;
            }
            return 0;
        }
    } else {
        sock_rps_save_rxhash(sk, skb);
    }
    if (tcp_rcv_state_process(sk, skb)) {
        rsk = sk;
        goto reset;
    }
    return 0;
reset:
    tcp_v4_send_reset(rsk, skb);
discard:
    kfree_skb_reason(skb, reason);
    return 0;
}

bool tcp_add_backlog(struct sock* sk, sk_buff* skb, skb_drop_reason* reason)
{
    // The buffer is not charged yet: its size may still be made exact.
    skb_condense(skb);
    // The route and the security path (its policy check is done) are not
    // held while the segment waits for the owner.
    skb_dst_drop(skb);
    skb_ext_del(skb, SKB_EXT_SEC_PATH);
    if (unlikely(tcp_checksum_complete(skb))) {
        *reason = SKB_DROP_REASON_TCP_CSUM;
        return true;
    }
    // Merging is tried even above the limit: it costs no new buffer.
    if (tcp_backlog_coalesce(sk, skb))
        return false;
    // Room for twice the receive buffer and half the send buffer, and some
    // headroom since only the owner can prune.
    u64 limit = u64(u32(READ_ONCE(sk->sk_rcvbuf))) << 1;
    limit += u32(READ_ONCE(sk->sk_sndbuf)) >> 1;
    limit += 64 * 1024;
    if (limit > 0xffffffffull)
        limit = 0xffffffffull;
    if (unlikely(sk_add_backlog(sk, skb, u32(limit)))) {
        *reason = SKB_DROP_REASON_SOCKET_BACKLOG;
        return true;
    }
    return false;
}

int tcp_v4_early_demux(sk_buff* skb)
{
    if (skb->pkt_type != PACKET_HOST)
        return 0;
    if (!pskb_may_pull(skb, unsigned(skb_transport_offset(skb)) + sizeof(tcphdr)))
        return 0;
    net* net = dev_net(skb->dev);
    const iphdr* iph = ip_hdr(skb);
    const tcphdr* th = tcp_hdr(skb);
    if (tcp_hdr_doff(th) < sizeof(tcphdr) / 4)
        return 0;
    struct sock* sk = __inet_lookup_established(net, net->ipv4.tcp_death_row.hashinfo, iph->saddr, th->source,
                                                iph->daddr, be16_to_cpu(th->dest), skb->iif, inet_sdif(skb));
    if (!sk)
        return 0;
    skb->sk = sk;
    skb->destructor = sock_edemux;
    if (sk_fullsock(sk)) {
        // The connection's input route saves the route lookup.
        auto* dst = static_cast<dst_entry*>(rcu_dereference(sk->sk_rx_dst));
        if (dst)
            dst = dst_check(dst, 0);
        if (dst && sk->sk_rx_dst_ifindex == skb->iif)
            skb_dst_set_noref(skb, dst);
    }
    return 0;
}

// ---- Active open ----

namespace {

// The socket's own flow toward nexthop, routed once to learn a missing
// source or destination and then for real.
rtable* tcp_v4_route_connect(struct sock* sk, ipv4_flow* fl4, be32 nexthop, be16 sport, be16 dport)
{
    inet_sock* inet = inet_sk(sk);
    net* net = sock_net(sk);
    *fl4 = {};
    fl4->flowi4_oif = sk->sk_bound_dev_if;
    fl4->flowi4_iif = LOOPBACK_IFINDEX;
    fl4->flowi4_mark = READ_ONCE(sk->sk_mark);
    fl4->flowi4_uid = sk->sk_uid;
    fl4->flowi4_tos = u8(inet->tos & IPTOS_RT_MASK);
    fl4->flowi4_scope = sock_flag(sk, SOCK_LOCALROUTE) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    fl4->flowi4_proto = IPPROTO_TCP;
    if (inet_test_bit(INET_FLAGS_TRANSPARENT, sk))
        fl4->flowi4_flags |= FLOWI_FLAG_ANYSRC;
    fl4->daddr = nexthop;
    fl4->saddr = inet->inet_saddr;
    fl4->fl4_sport = sport;
    fl4->fl4_dport = dport;
    if (fl4->daddr == be32{} || fl4->saddr == be32{}) {
        rtable* rt = ip_route_output_key_hash(net, fl4, nullptr);
        if (IS_ERR(rt))
            return rt;
        ip_rt_put(rt);
        fl4->flowi4_oif = sk->sk_bound_dev_if;
    }
    return ip_route_output_flow(net, fl4, sk);
}

// The route again once the ports are known, when they changed.
rtable* tcp_v4_route_newports(struct sock* sk, ipv4_flow* fl4, rtable* rt, be16 orig_sport, be16 orig_dport)
{
    be16 sport = inet_sk(sk)->inet_sport, dport = sk->sk_dport;
    if (sport == orig_sport && dport == orig_dport)
        return rt;
    fl4->fl4_sport = sport;
    fl4->fl4_dport = dport;
    ip_rt_put(rt);
    fl4->flowi4_oif = sk->sk_bound_dev_if;
    return ip_route_output_flow(sock_net(sk), fl4, sk);
}

}  // namespace

int tcp_v4_pre_connect(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    if (addr_len < int(sizeof(sockaddr_in)))
        return -EINVAL;
    return 0;
}

int tcp_v4_connect(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    auto* usin = reinterpret_cast<sockaddr_in*>(uaddr);
    inet_sock* inet = inet_sk(sk);
    tcp_sock* tp = tcp_sk(sk);
    net* net = sock_net(sk);
    if (addr_len < int(sizeof(sockaddr_in)))
        return -EINVAL;
    if (usin->sin_family != AF_INET)
        return -EAFNOSUPPORT;

    be32 daddr = usin->sin_addr.s_addr;
    be32 nexthop = daddr;
    const ip_opts_rcu* inet_opt = inet->inet_opt;
    bool srr = inet_opt && inet_opt->opt.srr_off;
    if (srr) {
        if (daddr == be32{})
            return -EINVAL;
        nexthop = inet_opt->opt.first_hop;
    }
    be16 orig_sport = inet->inet_sport;
    be16 orig_dport = usin->sin_port;
    ipv4_flow* fl4 = &inet->cork.fl;
    rtable* rt = tcp_v4_route_connect(sk, fl4, nexthop, orig_sport, orig_dport);
    if (IS_ERR(rt))
        return int(PTR_ERR(rt));
    if (rt->rt_flags & (ROUTE_MULTICAST | ROUTE_BROADCAST)) {
        ip_rt_put(rt);
        return -ENETUNREACH;
    }
    if (!srr)
        daddr = fl4->daddr;

    int err;
    if (inet->inet_saddr == be32{}) {
        err = inet_bhash2_update_saddr(sk, &fl4->saddr, AF_INET);
        if (err) {
            ip_rt_put(rt);
            return err;
        }
    } else {
        sk->sk_rcv_saddr = inet->inet_saddr;
        ipv6_bytes_set_v4mapped(inet->inet_saddr, sk->sk_v6_rcv_saddr);
    }
    // What was learnt of another peer does not carry over.
    if (tp->rx_opt.ts_recent_stamp && sk->sk_daddr != daddr) {
        tp->rx_opt.ts_recent = 0;
        tp->rx_opt.ts_recent_stamp = 0;
        if (likely(!tp->repair))
            WRITE_ONCE(tp->write_seq, 0u);
    }
    sk->sk_dport = usin->sin_port;
    sk->sk_daddr = daddr;
    ipv6_bytes_set_v4mapped(daddr, sk->sk_v6_daddr);
    inet_csk(sk)->ext_hdr_len = inet_opt ? inet_opt->opt.opt_len : 0;
    tp->rx_opt.mss_clamp = TCP_MSS_DEFAULT;

    // The socket is not fully known yet (its port may be 0), but it keeps
    // its lock while the port is chosen and it enters the tables.
    tcp_set_state(sk, TCP_SYN_SENT);
    err = inet_hash_connect(&net->ipv4.tcp_death_row, sk);
    if (err)
        goto failure;
    sk->sk_txhash = get_random_u32();
    if (!sk->sk_txhash)
        sk->sk_txhash = 1;
    rt = tcp_v4_route_newports(sk, fl4, rt, orig_sport, orig_dport);
    if (IS_ERR(rt)) {
        err = int(PTR_ERR(rt));
        rt = nullptr;
        goto failure;
    }
    sk->sk_gso_type = int(SKB_GSO_TCPV4);
    sk_setup_caps(sk, &rt->dst);
    rt = nullptr;
    if (likely(!tp->repair)) {
        if (!tp->write_seq)
            WRITE_ONCE(tp->write_seq,
                       secure_tcp_seq(inet->inet_saddr, sk->sk_daddr, inet->inet_sport, usin->sin_port));
        WRITE_ONCE(tp->tsoffset, secure_tcp_ts_off(net, inet->inet_saddr, sk->sk_daddr));
    }
    atomic_set(&inet->inet_id, int(get_random_u16()));
    // Fast Open may send the SYN with the first data instead.
    if (tcp_fastopen_defer_connect(sk, &err))
        return err;
    if (err)
        goto failure;
    err = tcp_connect(sk);
    if (err)
        goto failure;
    return 0;

failure:
    // Unhashes the socket and gives back the port it took.
    tcp_set_state(sk, TCP_CLOSE);
    inet_bhash2_reset_saddr(sk);
    if (rt)
        ip_rt_put(rt);
    sk->sk_route_caps = 0;
    sk->sk_dport = be16{};
    return err;
}

// ---- Sockets ----

int tcp_v4_init_sock(struct sock* sk)
{
    tcp_init_sock(sk);
    inet_csk(sk)->af_ops = &ipv4_specific;
    return 0;
}

void tcp_v4_destroy_sock(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_clear_xmit_timers(sk);
    tcp_cleanup_congestion_control(sk);
    tcp_cleanup_ulp(sk);
    tcp_write_queue_purge(sk);
    tcp_fastopen_active_disable_ofo_check(sk);
    skb_rbtree_purge(&tp->out_of_order_queue);
    if (inet_csk(sk)->bind_bucket)
        inet_put_port(sk);
    WARN_ON(tp->fastopen_rsk);
    tcp_free_fastopen_req(tp);
    tcp_fastopen_destroy_cipher(sk);
    kfree(tp->saved_syn);
    tp->saved_syn = nullptr;
    --*sk->sk_prot->sockets_allocated;
}

void __tcp_v4_send_check(sk_buff* skb, be32 saddr, be32 daddr)
{
    tcphdr* th = tcp_hdr(skb);
    th->check = cpu_to_be16(csum_fold16(csum_tcpudp_nofold(saddr, daddr, skb->len, IPPROTO_TCP, 0)));
    skb->csum_start = u16(skb_transport_header(skb) - skb->head);
    skb->csum_offset = offsetof(tcphdr, check);
}

void tcp_v4_send_check(struct sock* sk, sk_buff* skb)
{
    __tcp_v4_send_check(skb, inet_sk(sk)->inet_saddr, sk->sk_daddr);
}

u32 tcp_v4_init_seq(const sk_buff* skb)
{
    return secure_tcp_seq(ip_hdr(skb)->daddr, ip_hdr(skb)->saddr, tcp_hdr(skb)->dest, tcp_hdr(skb)->source);
}

u32 tcp_v4_init_ts_off(const net* net, const sk_buff* skb)
{
    return secure_tcp_ts_off(net, ip_hdr(skb)->daddr, ip_hdr(skb)->saddr);
}

// ---- Passive open over IPv4 ----

int tcp_v4_conn_request(struct sock* sk, sk_buff* skb)
{
    // Never answer a SYN sent to a broadcast or multicast address.
    const rtable* rt = skb_rtable(skb);
    if (rt->rt_flags & (ROUTE_MULTICAST | ROUTE_BROADCAST)) {
        atomic_inc(&sk->sk_drops);
        return 0;
    }
    return tcp_conn_request(&tcp_v4_request_sock_ops, &tcp_request_sock_ipv4_ops, sk, skb);
}

ip_opts_rcu* tcp_v4_save_options(net* net, sk_buff* skb)
{
    const ip_opts* opt = &TCP_SKB_CB(skb)->header.h4.opt;
    if (!opt->opt_len)
        return nullptr;
    auto* dopt = static_cast<ip_opts_rcu*>(kmalloc(sizeof(ip_opts_rcu) + opt->opt_len, GFP_ATOMIC));
    if (dopt && __ip_options_echo(net, &dopt->opt, skb, opt)) {
        kfree(dopt);
        dopt = nullptr;
    }
    return dopt;
}

dst_entry* tcp_v4_route_req(const struct sock* sk, sk_buff* skb, flowi_any* fl, request_sock* req, u32 tw_isn)
{
    tcp_request_sock* treq = tcp_rsk(req);
    req->sk_rcv_saddr = ip_hdr(skb)->daddr;
    req->sk_daddr = ip_hdr(skb)->saddr;
    ipv6_bytes_set_v4mapped(req->sk_rcv_saddr, req->sk_v6_rcv_saddr);
    ipv6_bytes_set_v4mapped(req->sk_daddr, req->sk_v6_daddr);
    treq->ip_opt = tcp_v4_save_options(sock_net(sk), skb);
    return inet_csk_route_req(sk, &fl->ip4, req);
}

namespace {

void tcp_v4_free_options_rcu(rcu_callback* head)
{
    kfree(owner_of<&ip_opts_rcu::rcu>(head));
}

}  // namespace

void tcp_v4_reqsk_destructor(request_sock* req)
{
    ip_opts_rcu* opt = tcp_rsk(req)->ip_opt;
    tcp_rsk(req)->ip_opt = nullptr;
    if (opt)
        call_rcu(&opt->rcu, tcp_v4_free_options_rcu);
}

int tcp_v4_send_synack(const struct sock* sk, dst_entry* dst, flowi_any* fl, request_sock* req,
                       tcp_fastopen_cookie* foc, int synack_type, sk_buff* syn_skb)
{
    const tcp_request_sock* treq = tcp_rsk(req);
    ipv4_flow fl4;
    if (!dst && (dst = inet_csk_route_req(sk, &fl4, req)) == nullptr)
        return -1;
    sk_buff* skb = tcp_make_synack(sk, dst, req, foc, tcp_synack_type(synack_type), syn_skb);
    if (!skb)
        return -1;
    __tcp_v4_send_check(skb, req->sk_rcv_saddr, req->sk_daddr);
    u8 tos = READ_ONCE(inet_sk(sk)->tos);
    if (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_reflect_tos))
        tos = u8((treq->syn_tos & ~INET_ECN_MASK) | (tos & INET_ECN_MASK));
    if (!(tos & INET_ECN_MASK) && tcp_bpf_ca_needs_ecn(sk))
        tos |= INET_ECN_ECT_0;
    rcu_read_guard g;
    int err = ip_build_and_send_pkt(skb, sk, req->sk_rcv_saddr, req->sk_daddr, rcu_dereference(treq->ip_opt), tos);
    // A congestion notification is success.
    return err == NET_XMIT_CN ? 0 : err;
}

namespace {

// The child's IPv4 identity and options from the request and its SYN.
void tcp_v4_child_init(struct sock* newsk, const struct sock* sk, const sk_buff* skb, const request_sock* req)
{
    const tcp_request_sock* treq = tcp_rsk(req);
    inet_sock* newinet = inet_sk(newsk);
    newsk->sk_gso_type = int(SKB_GSO_TCPV4);
    inet_sk_rx_dst_set(newsk, skb);
    newsk->sk_daddr = req->sk_daddr;
    newsk->sk_rcv_saddr = req->sk_rcv_saddr;
    newinet->inet_saddr = req->sk_rcv_saddr;
    ipv6_bytes_set_v4mapped(req->sk_daddr, newsk->sk_v6_daddr);
    ipv6_bytes_set_v4mapped(req->sk_rcv_saddr, newsk->sk_v6_rcv_saddr);
    newsk->sk_bound_dev_if = req->sk_bound_dev_if;
    newinet->inet_opt = treq->ip_opt;
    newinet->mc_index = inet_iif(skb);
    newinet->mc_ttl = ip_hdr(skb)->ttl;
    newinet->rcv_tos = ip_hdr(skb)->tos;
    inet_csk(newsk)->ext_hdr_len = newinet->inet_opt ? newinet->inet_opt->opt.opt_len : 0;
    atomic_set(&newinet->inet_id, int(get_random_u16()));
    if (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_reflect_tos))
        newinet->tos = u8(treq->syn_tos & ~INET_ECN_MASK);
}

// The route-dependent state of the child; false when it has no route.
bool tcp_v4_child_route(struct sock* newsk, const struct sock* sk, const request_sock* req, dst_entry* dst,
                        void (*opt_child_init)(struct sock* newsk, const struct sock* sk))
{
    if (!dst) {
        dst = inet_csk_route_child_sock(sk, newsk, req);
        if (!dst)
            return false;
    }
    sk_setup_caps(newsk, dst);
    if (opt_child_init)
        opt_child_init(newsk, sk);
    tcp_ca_openreq_child(newsk, dst);
    tcp_sync_mss(newsk, dst_mtu(dst));
    tcp_sk(newsk)->advmss = tcp_mss_clamp(tcp_sk(sk), u16(dst_metric_advmss(dst)));
    tcp_initialize_rcv_mss(newsk);
    return true;
}

}  // namespace

struct sock* tcp_v4_syn_recv_sock(const struct sock* sk, sk_buff* skb, request_sock* req, dst_entry* dst,
                                  request_sock* req_unhash, bool* own_req,
                                  void (*opt_child_init)(struct sock* newsk, const struct sock* sk))
{
    struct sock* lsk = const_cast<struct sock*>(sk);
    struct sock* newsk = nullptr;
    bool found_dup_sk = false;
    if (sk_acceptq_is_full(sk))
        goto exit_overflow;
    newsk = tcp_create_openreq_child(sk, req, skb);
    if (!newsk)
        goto exit_overflow;
    tcp_v4_child_init(newsk, sk, skb, req);
    if (!tcp_v4_child_route(newsk, sk, req, dst, opt_child_init))
        goto put_and_exit;
    if (__inet_inherit_port(sk, newsk) < 0)
        goto put_and_exit;
    *own_req = inet_ehash_nolisten(newsk, req_unhash ? req_to_sk(req_unhash) : nullptr, &found_dup_sk);
    if (likely(*own_req)) {
        // The child owns the options and the saved SYN now.
        tcp_sk(newsk)->saved_syn = static_cast<struct saved_syn*>(req->saved_syn);
        req->saved_syn = nullptr;
        tcp_rsk(req)->ip_opt = nullptr;
    } else {
        inet_sk(newsk)->inet_opt = nullptr;
        if (!req_unhash && found_dup_sk) {
            // A SYN cookie of a 4-tuple that exists already.
            bh_unlock_sock(newsk);
            sock_put(newsk);
            newsk = nullptr;
        }
    }
    return newsk;

exit_overflow:
    dst_release(dst);
    atomic_inc(&lsk->sk_drops);
    return nullptr;
put_and_exit:
    inet_sk(newsk)->inet_opt = nullptr;
    inet_csk_prepare_forced_close(newsk);
    tcp_done(newsk);
    atomic_inc(&lsk->sk_drops);
    return nullptr;
}

u16 tcp_v4_get_syncookie(struct sock* sk, iphdr* iph, tcphdr* th, u32* cookie)
{
    u16 mss = tcp_get_syncookie_mss(&tcp_v4_request_sock_ops, &tcp_request_sock_ipv4_ops, sk, th);
    if (mss) {
        *cookie = __cookie_v4_init_sequence(iph, th, &mss);
        tcp_synq_overflow(sk);
    }
    return mss;
}

// ---- Tables ----

// Unsent data below the connection's low-water mark (or the namespace's)
// leaves room to write; wake doubles the test for a waiting writer.
bool tcp_stream_memory_free(const struct sock* sk, int wake)
{
    const tcp_sock* tp = tcp_sk(sk);
    u32 notsent_bytes = READ_ONCE(tp->write_seq) - READ_ONCE(tp->snd_nxt);
    u32 lowat = READ_ONCE(tp->notsent_lowat);
    if (!lowat)
        lowat = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_notsent_lowat);
    return (notsent_bytes << wake) < lowat;
}


request_sock_ops tcp_v4_request_sock_ops = {
    .family = AF_INET,
    .obj_size = sizeof(tcp_request_sock),
    .rtx_syn_ack = tcp_rtx_synack,
    .send_ack = tcp_v4_reqsk_send_ack,
    .send_reset = tcp_v4_send_reset,
    .destructor = tcp_v4_reqsk_destructor,
    .syn_ack_timeout = tcp_syn_ack_timeout,
};

const tcp_request_sock_ops tcp_request_sock_ipv4_ops = {
    .mss_clamp = TCP_MSS_DEFAULT,
    .cookie_init_seq = cookie_v4_init_sequence,
    .route_req = tcp_v4_route_req,
    .init_seq = tcp_v4_init_seq,
    .init_ts_off = tcp_v4_init_ts_off,
    .send_synack = tcp_v4_send_synack,
};

timewait_sock_ops tcp_v4_timewait_sock_ops = {
    .twsk_obj_size = sizeof(tcp_timewait_sock),
    .twsk_unique = tcp_twsk_unique,
    .twsk_destructor = tcp_twsk_destructor,
};

const inet_connection_sock_af_ops ipv4_specific = {
    .queue_xmit = ip_queue_xmit,
    .send_check = tcp_v4_send_check,
    .rebuild_header = inet_sk_rebuild_header,
    .sk_rx_dst_set = inet_sk_rx_dst_set,
    .conn_request = tcp_v4_conn_request,
    .syn_recv_sock = tcp_v4_syn_recv_sock,
    .net_header_len = sizeof(iphdr),
    .net_frag_header_len = 0,
    .sockaddr_len = sizeof(sockaddr_in),
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .addr2sockaddr = inet_csk_addr2sockaddr,
    .mtu_reduced = tcp_v4_mtu_reduced,
};

proto tcp_prot = {
    .close = tcp_close,
    .pre_connect = tcp_v4_pre_connect,
    .connect = tcp_v4_connect,
    .disconnect = tcp_disconnect,
    .accept = inet_csk_accept,
    .ioctl = tcp_ioctl,
    .init = tcp_v4_init_sock,
    .destroy = tcp_v4_destroy_sock,
    .shutdown = tcp_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .keepalive = tcp_set_keepalive,
    .sendmsg = tcp_sendmsg,
    .recvmsg = tcp_recvmsg,
    .splice_eof = tcp_splice_eof,
    .backlog_rcv = tcp_v4_do_rcv,
    .bpf_bypass_getsockopt = tcp_bpf_bypass_getsockopt,
    .release_cb = tcp_release_cb,
    .hash = inet_hash,
    .unhash = inet_unhash,
    .get_port = inet_csk_get_port,
    .put_port = inet_put_port,
    .psock_update_sk_prot = tcp_bpf_update_proto,
    .stream_memory_free = tcp_stream_memory_free,
    .enter_memory_pressure = tcp_enter_memory_pressure,
    .leave_memory_pressure = tcp_leave_memory_pressure,
    .memory_allocated = &tcp_memory_allocated,
    .per_cpu_fw_alloc = &tcp_memory_per_cpu_fw_alloc,
    .sockets_allocated = &tcp_sockets_allocated,
    .memory_pressure = &tcp_memory_pressure,
    .sysctl_mem = sysctl_tcp_mem,
    .sysctl_wmem_offset = u32(offsetof(net, ipv4.sysctl_tcp_wmem)),
    .sysctl_rmem_offset = u32(offsetof(net, ipv4.sysctl_tcp_rmem)),
    .max_header = MAX_TCP_HEADER,
    .no_autobind = true,
    .obj_size = sizeof(tcp_sock),
    .slab_flags = SLAB_TYPESAFE_BY_RCU,
    .orphan_count = &tcp_orphan_count,
    .rsk_prot = &tcp_v4_request_sock_ops,
    .twsk_prot = &tcp_v4_timewait_sock_ops,
    .name = "TCP",
    .diag_destroy = tcp_abort,
};

}  // namespace orvek
