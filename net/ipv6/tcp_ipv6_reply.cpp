// TCP over IPv6: the replies no full socket can send (resets, the ACKs of
// TIME_WAIT minisockets and of pending requests, built from the received
// segment alone and sent through the namespace's control socket), ICMPv6
// errors quoting a TCP segment, and the path-MTU reaction.
#include <orvek/addrconf.h>
#include <orvek/bitops.h>
#include <orvek/checksum.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/icmpv6.h>
#include <orvek/inet6_hashtables.h>
#include <orvek/inet_ecn.h>
#include <orvek/inet_hashtables.h>
#include <orvek/inet_sock.h>
#include <orvek/inet_timewait_sock.h>
#include <orvek/ip6_fib.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/jump_label.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/tcp6.h>
#include <orvek/timekeeping.h>
#include <orvek/transp_v6.h>

#include "tcp_ipv6_internal.h"

namespace orvek {

namespace {

// The bit of flowlabel_reflect that echoes a segment's flow label in the
// reset a socketless segment gets.
constexpr int FLOWLABEL_REFLECT_TCP_RESET = 2;

// The reply header: 20 bytes, or 32 with the timestamp option.
struct reply_hdr {
    tcphdr th;
    be32 opt[3];
};
static_assert(sizeof(reply_hdr) == 32);

}  // namespace

void tcp_v6_send_response(const struct sock* sk, sk_buff* skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif,
                          bool rst, u8 tclass, be32 label, u32 priority, u32 txhash)
{
    const tcphdr* th = tcp_hdr(skb);
    const ipv6hdr* iph = ipv6_hdr(skb);
    net* net = sk ? sock_net(sk) : dev_net(skb_dst(skb)->device);
    struct sock* ctl_sk = net->ipv6.tcp_sk;
    if (!ctl_sk)
        return;
    sk_buff* buff = alloc_skb(MAX_TCP_HEADER, GFP_ATOMIC);
    if (!buff)
        return;
    skb_reserve(buff, MAX_TCP_HEADER);

    unsigned tot_len = sizeof(tcphdr) + (tsecr ? TCPOLEN_TSTAMP_ALIGNED : 0);
    auto* rep = static_cast<reply_hdr*>(skb_push(buff, tot_len));
    skb_reset_transport_header(buff);
    memset(rep, 0, tot_len);
    rep->th.dest = th->source;
    rep->th.source = th->dest;
    rep->th.doff_res = u8((tot_len / 4) << 4);
    rep->th.seq = cpu_to_be32(seq);
    rep->th.ack_seq = cpu_to_be32(ack);
    u8 flags = rst ? TCPHDR_RST : 0;
    if (!rst || !(th->flags & TCPHDR_ACK))
        flags |= TCPHDR_ACK;
    rep->th.flags = flags;
    rep->th.window = cpu_to_be16(u16(win));
    if (tsecr) {
        rep->opt[0] =
            cpu_to_be32((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) | TCPOLEN_TIMESTAMP);
        rep->opt[1] = cpu_to_be32(tsval);
        rep->opt[2] = cpu_to_be32(tsecr);
    }

    flowi6 fl6{};
    fl6.daddr = iph->saddr;
    fl6.saddr = iph->daddr;
    fl6.flowlabel = label;
    fl6.flowi6_proto = IPPROTO_TCP;
    buff->ip_summed = CHECKSUM_PARTIAL;
    rep->th.check = cpu_to_be16(csum_fold16(csum_ipv6_nofold(&fl6.saddr, &fl6.daddr, tot_len, IPPROTO_TCP, 0)));
    buff->csum_start = u16(skb_transport_header(buff) - buff->head);
    buff->csum_offset = offsetof(tcphdr, check);

    if (!oif && (ipv6_addr_type(&fl6.daddr) & (ADDR_TYPE_MULTICAST | ADDR_TYPE_LINKLOCAL | ADDR_TYPE_LOOPBACK)))
        oif = tcp_v6_skb_parm(skb)->iif;
    else if (!oif && netif_index_is_l3_master(net, skb->iif))
        oif = skb->iif;
    fl6.flowi6_oif = oif;

    u32 mark = 0;
    if (sk) {
        // A request sock has only the common header and its request part:
        // its mark is the request's, and it has no transmit delay.
        if (sk->sk_state == TCP_TIME_WAIT)
            mark = inet_twsk(sk)->tw_mark;
        else if (sk->sk_state == TCP_NEW_SYN_RECV)
            mark = tcp_rsk(inet_reqsk(sk))->req_mark;
        else
            mark = READ_ONCE(sk->sk_mark);
        if (static_key_enabled(&tcp_tx_delay_enabled) && sk->sk_state != TCP_NEW_SYN_RECV) {
            u32 delay = sk->sk_state == TCP_TIME_WAIT ? tcp_twsk(sk)->tw_tx_delay : tcp_sk(sk)->tcp_tx_delay;
            buff->tstamp = s64(u64(ktime_get_ns()) + u64(delay) * 1000);
            buff->mono_tstamp = 1;
        }
        if (txhash)
            skb_set_hash(buff, txhash, true);
    }
    fl6.flowi6_mark = READ_ONCE(net->ipv6.sysctl_fwmark_reflect) && skb->mark ? skb->mark : mark;
    fl6.fl6_dport = rep->th.dest;
    fl6.fl6_sport = rep->th.source;
    if (sk && sk_fullsock(sk)) {
        fl6.flowi6_uid = u32(sk->sk_uid);
    } else {
        kuid_t uid;
        kgid_t gid;
        net_ns_get_ownership(net, &uid, &gid);
        fl6.flowi6_uid = u32(uid);
    }

    // A minisocket has no route or policies of its own: the control socket
    // routes for it.
    const struct sock* route_sk = sk && sk->sk_state != TCP_TIME_WAIT ? sk : ctl_sk;
    dst_entry* dst = ip6_dst_lookup_flow(net, route_sk, &fl6, nullptr);
    if (IS_ERR(dst)) {
        kfree_skb(buff);
        return;
    }
    skb_dst_set(buff, dst);
    ip6_xmit(ctl_sk, buff, &fl6, fl6.flowi6_mark, nullptr, tclass & ~INET_ECN_MASK, priority);
}

void tcp_v6_send_reset(const struct sock* sk, sk_buff* skb)
{
    const tcphdr* th = tcp_hdr(skb);
    const ipv6hdr* iph = ipv6_hdr(skb);
    if (th->flags & TCPHDR_RST)
        return;
    // Without a socket only a segment really addressed here is answered.
    if (!sk) {
        dst_entry* dst = skb_dst(skb);
        if (!dst || !(dst_rt6_info(dst)->flags & RTF_LOCAL))
            return;
    }
    u32 seq = 0, ack_seq = 0;
    if (th->flags & TCPHDR_ACK)
        seq = be32_to_cpu(th->ack_seq);
    else
        ack_seq = be32_to_cpu(th->seq) + ((th->flags & TCPHDR_SYN) ? 1 : 0) + ((th->flags & TCPHDR_FIN) ? 1 : 0) +
                  skb->len - __tcp_hdrlen(th);
    int oif = 0;
    be32 label{};
    u32 priority = 0, txhash = 0;
    if (sk) {
        oif = sk->sk_bound_dev_if;
        if (sk_fullsock(sk)) {
            if (ipv6_opt_test(inet6_sk_part(sk), IPV6_OPT_REFLECT_FLOWLABEL))
                label = ipv6_hdr_flowlabel(iph);
            priority = READ_ONCE(sk->sk_priority);
            txhash = sk->sk_txhash;
        } else if (sk->sk_state == TCP_TIME_WAIT) {
            const inet_timewait_sock* tw = inet_twsk(sk);
            label = cpu_to_be32(tw->tw_flowlabel);
            priority = tw->tw_priority;
            txhash = tw->tw_txhash;
        }
    } else {
        net* net = dev_net(skb_dst(skb)->device);
        if (READ_ONCE(net->ipv6.sysctl_flowlabel_reflect) & FLOWLABEL_REFLECT_TCP_RESET)
            label = ipv6_hdr_flowlabel(iph);
    }
    tcp_v6_send_response(sk, skb, seq, ack_seq, 0, 0, 0, oif, true, ipv6_get_dsfield(iph), label, priority, txhash);
}

void tcp_v6_timewait_ack(struct sock* sk, sk_buff* skb)
{
    inet_timewait_sock* tw = inet_twsk(sk);
    tcp_timewait_sock* tcptw = tcp_twsk(sk);
    tcp_v6_send_response(sk, skb, tcptw->tw_snd_nxt, tcptw->tw_rcv_nxt, tcptw->tw_rcv_wnd >> tw->tw_rcv_wscale,
                         tcp_time_stamp_raw() + tcptw->tw_ts_offset, tcptw->tw_ts_recent, tw->sk_bound_dev_if, false,
                         tw->tw_tos, cpu_to_be32(tw->tw_flowlabel), tw->tw_priority, tw->tw_txhash);
    inet_twsk_put(tw);
}

void tcp_v6_reqsk_send_ack(const struct sock* sk, sk_buff* skb, request_sock* req)
{
    const tcp_request_sock* treq = tcp_rsk(req);
    // A listener answers for its request; a Fast Open child for itself.
    u32 seq = sk->sk_state == TCP_LISTEN ? treq->snt_isn + 1 : tcp_sk(sk)->snd_nxt;
    tcp_v6_send_response(sk, skb, seq, treq->rcv_nxt, req->rsk_rcv_wnd >> treq->rcv_wscale,
                         tcp_time_stamp_raw() + treq->ts_off, req->ts_recent, sk->sk_bound_dev_if, false,
                         ipv6_get_dsfield(ipv6_hdr(skb)), be32{}, READ_ONCE(sk->sk_priority), treq->txhash);
}

// ---- ICMPv6 errors ----

int tcp_v6_err(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, be32 info)
{
    const auto* hdr = reinterpret_cast<const ipv6hdr*>(skb->data);
    auto* th = reinterpret_cast<tcphdr*>(skb->data + offset);
    net* net = dev_net(skb->dev);
    // Through an L3 slave, the slave's index is the second one.
    int dif = skb->dev->ifindex;
    int sdif = (opt->flags & IP6SKB_L3SLAVE) ? opt->iif : 0;
    struct sock* sk = __inet6_lookup_established(net, net->ipv4.tcp_death_row.hashinfo, &hdr->daddr, th->dest,
                                                 &hdr->saddr, be16_to_cpu(th->source), dif, sdif);
    int ret;
    if (!tcp_err_sock_takes(sk, &ret))
        return ret;
    u32 seq = be32_to_cpu(th->seq);
    int err = 0;
    bool fatal = icmpv6_err_convert(type, code, &err);
    if (sk->sk_state == TCP_NEW_SYN_RECV) {
        tcp_req_err(sk, seq, fatal);
        return 0;
    }

    ipv6_sock_info* np = inet6_sk_part(sk);
    return tcp_err_on_sock(
        sk, seq, static_key_enabled(&ip6_min_hopcount) && unlikely(hdr->hop_limit < READ_ONCE(np->min_hops)), [&] {
            if (type == NDISC_REDIRECT) {
                tcp_err_redirect(sk, skb, np->route_cookie);
                return;
            }
            if (type == ICMPV6_PKT_TOOBIG) {
                u32 mtu = be32_to_cpu(info);
                // A listener has no path to lower; a socket that ignores
                // the path MTU does not lower it either.
                unsigned mode = ipv6_pmtu_mode(np);
                if (sk->sk_state == TCP_LISTEN || mode == IPV6_PMTUDISC_INTERFACE || mode == IPV6_PMTUDISC_OMIT ||
                    mtu < IPV6_MIN_MTU)
                    return;
                tcp_err_mtu(sk, mtu, tcp_v6_mtu_reduced);
                return;
            }

            // An unreachable route for the oldest segment of a connected
            // socket: its backoff was no congestion signal (RFC 6069).
            if (sk->sk_state != TCP_SYN_SENT && sk->sk_state != TCP_SYN_RECV && !tcp_sk(sk)->fastopen_rsk &&
                type == ICMPV6_DEST_UNREACH && code == ICMPV6_NOROUTE)
                tcp_ld_RTO_revert(sk, seq);
            tcp_err_deliver(sk, err, ipv6_opt_test(np, IPV6_OPT_WANT_ERRORS), [&] {
                ipv6_icmp_error(sk, skb, err, th->dest, be32_to_cpu(info), reinterpret_cast<u8*>(th));
            });
        });
}

void tcp_v6_mtu_reduced(struct sock* sk)
{
    if ((1 << sk->sk_state) & (TCPF_LISTEN | TCPF_CLOSE))
        return;
    u32 mtu = READ_ONCE(tcp_sk(sk)->mtu_info);
    // An MTU that leaves the MSS where it is changes nothing.
    if (tcp_mtu_to_mss(sk, int(mtu)) >= int(tcp_sk(sk)->mss_cache))
        return;
    dst_entry* dst = inet6_csk_update_pmtu(sk, mtu);
    if (!dst)
        return;
    u32 route_mtu = dst_mtu(dst);
    if (inet_csk(sk)->pmtu_cookie > route_mtu) {
        tcp_sync_mss(sk, route_mtu);
        tcp_simple_retransmit(sk);
    }
}

}  // namespace orvek
