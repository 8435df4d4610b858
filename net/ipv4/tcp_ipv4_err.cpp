// TCP over IPv4: the replies no full socket can send (resets and bare
// ACKs, built from the received segment alone and sent through one control
// socket), ICMP errors quoting a TCP segment, the path-MTU reaction, the
// backoff revert on an unreachable message for the oldest segment, and
// the TIME_WAIT take-over test of an active open.
#include <orvek/bitops.h>
#include <orvek/bottom_half.h>
#include <orvek/checksum.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/icmp.h>
#include <orvek/in6.h>
#include <orvek/inet_sock.h>
#include <orvek/ip.h>
#include <orvek/ip_options.h>
#include <orvek/iphdr.h>
#include <orvek/jump_label.h>
#include <orvek/net_namespace.h>
#include <orvek/route.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/timekeeping.h>
#include <orvek/xfrm.h>

#include "ip_internal.h"
#include "tcp_internal.h"

namespace orvek {

struct sock* ipv4_tcp_ctl_sk;

namespace {

// The reply header: 20 bytes, or 32 with the timestamp option.
struct reply_hdr {
    tcphdr th;
    be32 opt[3];
};
static_assert(sizeof(reply_hdr) == 32);

kuid_t reply_uid(const struct sock* sk, net* net)
{
    if (sk && sk_fullsock(sk))
        return sk->sk_uid;
    kuid_t uid;
    kgid_t gid;
    net_ns_get_ownership(net, &uid, &gid);
    return uid;
}

// Sends the reply of len bytes for skb from the control socket, moved into
// net for the time of the send. sk, when given, lends its mark, priority
// and transmit delay; policies, when asked, are cloned from a full socket.
void send_reply(const struct sock* sk, sk_buff* skb, net* net, ip_reply_params* arg, unsigned len, u32 txhash,
                bool clone_policy)
{
    struct sock* ctl_sk = ipv4_tcp_ctl_sk;
    if (!ctl_sk)
        return;
    u64 transmit_time = 0;
    local_bh_disable();
    ctl_sk->sk_net = net;
    if (sk) {
        if (sk->sk_state == TCP_TIME_WAIT) {
            const inet_timewait_sock* tw = inet_twsk(sk);
            ctl_sk->sk_mark = tw->tw_mark;
            ctl_sk->sk_priority = tw->tw_priority;
            if (static_key_enabled(&tcp_tx_delay_enabled))
                transmit_time = u64(ktime_get_ns()) + u64(tcp_twsk(sk)->tw_tx_delay) * 1000;
        } else if (sk_fullsock(sk)) {
            ctl_sk->sk_mark = READ_ONCE(sk->sk_mark);
            ctl_sk->sk_priority = READ_ONCE(sk->sk_priority);
            if (static_key_enabled(&tcp_tx_delay_enabled))
                transmit_time = u64(ktime_get_ns()) + u64(tcp_sk(sk)->tcp_tx_delay) * 1000;
            if (clone_policy)
                xfrm_sk_clone_policy(ctl_sk, sk);
        } else {
            ctl_sk->sk_mark = tcp_rsk(inet_reqsk(sk))->req_mark;
            ctl_sk->sk_priority = 0;
        }
    } else {
        ctl_sk->sk_mark = 0;
        ctl_sk->sk_priority = 0;
    }
    ip_send_unicast_reply(ctl_sk, skb, &TCP_SKB_CB(skb)->header.h4.opt, ip_hdr(skb)->saddr, ip_hdr(skb)->daddr,
                          arg, len, transmit_time, txhash);
    xfrm_sk_free_policy(ctl_sk);
    ctl_sk->sk_mark = 0;
    ctl_sk->sk_priority = 0;
    ctl_sk->sk_net = &init_net;
    local_bh_enable();
}

// The argument of a reply of hlen header bytes at rep for skb.
void reply_arg(ip_reply_params* arg, void* rep, unsigned hlen, const sk_buff* skb)
{
    *arg = {};
    arg->iov[0].iov_base = rep;
    arg->iov[0].iov_len = hlen;
    arg->csum = csum_tcpudp_nofold(ip_hdr(skb)->daddr, ip_hdr(skb)->saddr, hlen, IPPROTO_TCP, 0);
    arg->csumoffset = int(offsetof(tcphdr, check) / 2);
}

bool sk_transparent(const struct sock* sk)
{
    if (sk->sk_state == TCP_TIME_WAIT)
        return inet_twsk(sk)->tw_transparent;
    if (sk->sk_state == TCP_NEW_SYN_RECV)
        return tcp_rsk(inet_reqsk(sk))->no_srccheck;
    return inet_test_bit(INET_FLAGS_TRANSPARENT, sk);
}

u32 sk_reply_txhash(const struct sock* sk)
{
    if (!sk)
        return 0;
    if (sk->sk_state == TCP_TIME_WAIT)
        return inet_twsk(sk)->tw_txhash;
    if (sk->sk_state == TCP_NEW_SYN_RECV)
        return tcp_rsk(inet_reqsk(sk))->txhash;
    return sk->sk_txhash;
}

// ::1, or an IPv4-mapped address of the loopback network.
bool v6_is_loopback(const u8* a)
{
    static const u8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static const u8 zero[15] = {};
    if (!memcmp(a, zero, 15) && a[15] == 1)
        return true;
    return !memcmp(a, mapped, 12) && a[12] == 127;
}

}  // namespace

// ---- Replies ----

void tcp_v4_send_reset(const struct sock* sk, sk_buff* skb)
{
    const tcphdr* th = tcp_hdr(skb);
    if (th->flags & TCPHDR_RST)
        return;
    // Without a socket only a segment really addressed here is answered.
    const rtable* rt = skb_rtable(skb);
    if (!sk && (!rt || rt->rt_type != RTN_LOCAL))
        return;
    reply_hdr rep{};
    rep.th.dest = th->source;
    rep.th.source = th->dest;
    rep.th.doff_res = u8((sizeof(tcphdr) / 4) << 4);
    if (th->flags & TCPHDR_ACK) {
        rep.th.flags = TCPHDR_RST;
        rep.th.seq = th->ack_seq;
    } else {
        rep.th.flags = TCPHDR_RST | TCPHDR_ACK;
        u32 ack = be32_to_cpu(th->seq) + ((th->flags & TCPHDR_SYN) ? 1 : 0) + ((th->flags & TCPHDR_FIN) ? 1 : 0) +
                  skb->len - __tcp_hdrlen(th);
        rep.th.ack_seq = cpu_to_be32(ack);
    }
    net* net = sk ? sock_net(sk) : dev_net(skb_dst(skb)->device);
    ip_reply_params arg;
    reply_arg(&arg, &rep, sizeof(tcphdr), skb);
    arg.flags = sk && sk_transparent(sk) ? IP_REPLY_ARG_NOSRCCHECK : 0;
    arg.bound_dev_if = sk ? sk->sk_bound_dev_if : 0;
    arg.tos = ip_hdr(skb)->tos;
    arg.uid = reply_uid(sk, net);
    send_reply(sk, skb, net, &arg, sizeof(tcphdr), sk_reply_txhash(sk), true);
}

void tcp_v4_send_ack(const struct sock* sk, sk_buff* skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif,
                     int reply_flags, u8 tos, u32 txhash)
{
    const tcphdr* th = tcp_hdr(skb);
    reply_hdr rep{};
    unsigned hlen = sizeof(tcphdr);
    if (tsecr) {
        rep.opt[0] = cpu_to_be32((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) |
                                 TCPOLEN_TIMESTAMP);
        rep.opt[1] = cpu_to_be32(tsval);
        rep.opt[2] = cpu_to_be32(tsecr);
        hlen += TCPOLEN_TSTAMP_ALIGNED;
    }
    rep.th.dest = th->source;
    rep.th.source = th->dest;
    rep.th.doff_res = u8((hlen / 4) << 4);
    rep.th.seq = cpu_to_be32(seq);
    rep.th.ack_seq = cpu_to_be32(ack);
    rep.th.flags = TCPHDR_ACK;
    rep.th.window = cpu_to_be16(u16(win));
    net* net = sock_net(sk);
    ip_reply_params arg;
    reply_arg(&arg, &rep, hlen, skb);
    arg.flags = reply_flags;
    arg.bound_dev_if = oif;
    arg.tos = tos;
    arg.uid = reply_uid(sk, net);
    send_reply(sk, skb, net, &arg, hlen, txhash, false);
}

void tcp_v4_reqsk_send_ack(const struct sock* sk, sk_buff* skb, request_sock* req)
{
    const tcp_request_sock* treq = tcp_rsk(req);
    // A listener answers for its request; a Fast Open child for itself.
    u32 seq = sk->sk_state == TCP_LISTEN ? treq->snt_isn + 1 : tcp_sk(sk)->snd_nxt;
    tcp_v4_send_ack(sk, skb, seq, treq->rcv_nxt, req->rsk_rcv_wnd >> treq->rcv_wscale,
                    tcp_time_stamp_raw() + treq->ts_off, req->ts_recent, 0,
                    treq->no_srccheck ? IP_REPLY_ARG_NOSRCCHECK : 0, ip_hdr(skb)->tos, treq->txhash);
}

// ---- ICMP errors ----

void tcp_req_err(struct sock* sk, u32 seq, bool abort)
{
    request_sock* req = inet_reqsk(sk);
    if (seq == tcp_rsk(req)->snt_isn && abort) {
        // The error is reported to nobody: the request just goes.
        struct sock* listener = req->rsk_listener;
        inet_csk_reqsk_queue_drop(listener, req);
        atomic_inc(&listener->sk_drops);
    }
    reqsk_put(req);
}

void tcp_ld_RTO_revert(struct sock* sk, u32 seq)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    if (sock_owned_by_user(sk) || seq != tp->snd_una || !icsk->retransmits || !icsk->backoff)
        return;
    sk_buff* skb = tcp_rtx_queue_head(sk);
    if (WARN_ON_ONCE(!skb))
        return;
    icsk->backoff--;
    // The connection's timeout itself goes back one backoff step, so that
    // the next expiry doubles the reverted value, not the old one.
    u32 rto = tp->srtt_us ? u32(usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us)) : TCP_TIMEOUT_INIT;
    // A shift by 64 or more would be no number at all.
    u64 shifted = icsk->backoff < RTO_BACKOFF_SATURATED ? u64(rto) << icsk->backoff : u64(TCP_RTO_MAX);
    rto = shifted > TCP_RTO_MAX ? TCP_RTO_MAX : u32(shifted);
    icsk->rto = rto;
    tcp_mstamp_refresh(tp);
    // The time since the segment left, kept whole: cut to 32 bits of
    // microseconds, one outstanding for over an hour would seem fresh.
    u64 elapsed_us = tp->tcp_mstamp - tcp_skb_timestamp_us(skb);
    s32 remaining = 0;
    if (elapsed_us < u64(rto) * jiffies_to_usecs(1))
        remaining = s32(rto - u32(usecs_to_jiffies(u32(elapsed_us))));
    if (remaining > 0) {
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, static_cast<unsigned long>(remaining), TCP_RTO_MAX);
    } else {
        // The shorter timeout has run out already.
        tcp_retransmit_timer(sk);
    }
}

int tcp_v4_err(sk_buff* skb, u32 info)
{
    const auto* iph = reinterpret_cast<const iphdr*>(skb->data);
    auto* th = reinterpret_cast<tcphdr*>(skb->data + (iph->version_ihl & 0x0f) * 4);
    const int type = icmp_hdr(skb)->type;
    const int code = icmp_hdr(skb)->code;
    net* net = dev_net(skb->dev);
    struct sock* sk = __inet_lookup_established(net, net->ipv4.tcp_death_row.hashinfo, iph->daddr, th->dest,
                                                iph->saddr, be16_to_cpu(th->source), inet_iif(skb), 0);
    int ret;
    if (!tcp_err_sock_takes(sk, &ret))
        return ret;
    u32 seq = be32_to_cpu(th->seq);
    if (sk->sk_state == TCP_NEW_SYN_RECV) {
        bool abort = type == ICMP_PARAMETERPROB || type == ICMP_TIME_EXCEEDED ||
                     (type == ICMP_DEST_UNREACH && (code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH));
        tcp_req_err(sk, seq, abort);
        return 0;
    }

    return tcp_err_on_sock(
        sk, seq, static_key_enabled(&ip4_min_ttl) && unlikely(iph->ttl < READ_ONCE(inet_sk(sk)->min_ttl)), [&] {
            int err = 0;
            const request_sock* fastopen = tcp_sk(sk)->fastopen_rsk;
            switch (type) {
            case ICMP_REDIRECT: tcp_err_redirect(sk, skb, 0); return;
            case ICMP_SOURCE_QUENCH: return;
            case ICMP_PARAMETERPROB: err = EPROTO; break;
            case ICMP_DEST_UNREACH:
                if (code > NR_ICMP_UNREACH)
                    return;
                if (code == ICMP_FRAG_NEEDED) {
                    // A listener has no path to lower.
                    if (sk->sk_state == TCP_LISTEN)
                        return;
                    tcp_err_mtu(sk, info, tcp_v4_mtu_reduced);
                    return;
                }
                err = icmp_err_convert[code].errno_;
                if (!fastopen && (code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH))
                    tcp_ld_RTO_revert(sk, seq);
                break;
            case ICMP_TIME_EXCEEDED: err = EHOSTUNREACH; break;
            default: return;
            }

            tcp_err_deliver(sk, err, inet_test_bit(INET_FLAGS_RECVERR, sk),
                            [&] { ip_icmp_error(sk, skb, err, th->dest, info, reinterpret_cast<u8*>(th)); });
        });
}

void tcp_v4_mtu_reduced(struct sock* sk)
{
    if ((1 << sk->sk_state) & (TCPF_LISTEN | TCPF_CLOSE))
        return;
    inet_sock* inet = inet_sk(sk);
    u32 mtu = READ_ONCE(tcp_sk(sk)->mtu_info);
    dst_entry* dst = inet_csk_update_pmtu(sk, mtu);
    if (!dst)
        return;
    u32 route_mtu = dst_mtu(dst);
    // The socket does not fragment: the sender learns of the smaller path.
    // A route's MTU is locked by its flag (a path MTU below the minimum) as
    // well as by its lock metric.
    if (mtu < route_mtu && ip_dont_fragment(sk, dst))
        WRITE_ONCE(sk->sk_err_soft, EMSGSIZE);
    if (inet->pmtudisc != IP_PMTUDISC_DONT && inet->pmtudisc != IP_PMTUDISC_INTERFACE &&
        inet->pmtudisc != IP_PMTUDISC_OMIT && inet_csk(sk)->pmtu_cookie > route_mtu) {
        tcp_sync_mss(sk, route_mtu);
        tcp_simple_retransmit(sk);
    }
}

// ---- TIME_WAIT take-over ----

int tcp_twsk_unique(struct sock* sk, struct sock* sktw, void* twp)
{
    const inet_timewait_sock* tw = inet_twsk(sktw);
    const tcp_timewait_sock* tcptw = tcp_twsk(sktw);
    int reuse = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_tw_reuse);
    if (tw->tw_substate == TCP_FIN_WAIT2)
        reuse = 0;
    if (reuse == 2) {
        // Loopback only.
        bool loopback = tw->sk_bound_dev_if == LOOPBACK_IFINDEX;
        if (!loopback && tw->sk_family == AF_INET6) {
            loopback = v6_is_loopback(tw->sk_v6_daddr) || v6_is_loopback(tw->sk_v6_rcv_saddr);
        } else if (!loopback) {
            loopback = ipv4_is_loopback(tw->sk_daddr) || ipv4_is_loopback(tw->sk_rcv_saddr);
        }
        if (!loopback)
            reuse = 0;
    }
    s32 stamp = READ_ONCE(tcptw->tw_ts_recent_stamp);
    if (stamp && (!twp || (reuse && s32(u32(ktime_get_seconds())) - stamp > 0))) {
        if (!refcount_inc_not_zero(&sktw->sk_refcnt))
            return 0;
        tcp_sock* tp = tcp_sk(sk);
        if (likely(!tp->repair)) {
            u32 seq = tcptw->tw_snd_nxt + 65535 + 2;
            if (!seq)
                seq = 1;
            WRITE_ONCE(tp->write_seq, seq);
            tp->rx_opt.ts_recent = tcptw->tw_ts_recent;
            tp->rx_opt.ts_recent_stamp = tcptw->tw_ts_recent_stamp;
        }
        return 1;
    }
    return 0;
}

}  // namespace orvek
