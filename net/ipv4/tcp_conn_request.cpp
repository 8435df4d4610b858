// Passive open, the listener's side: a SYN becomes a request sock and a
// SYN-ACK, a SYN cookie (no state kept) when the request queue is full or
// cookies are always on, a Fast Open child when its cookie checks, or a
// drop under pressure.
//
// Runs in the receive softirq with the listener locked for bottom-half
// users. Every refusal counts a drop on the listener and sends nothing;
// the caller frees the SYN.
#include <orvek/dst.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/inet_sock.h>
#include <orvek/ip.h>
#include <orvek/l3mdev.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

// The requests of a listener exceed its backlog.
bool inet_csk_reqsk_queue_is_full(const struct sock* sk)
{
    return inet_csk_reqsk_queue_len(sk) > READ_ONCE(sk->sk_max_ack_backlog);
}

void tcp_listendrop(struct sock* sk) { atomic_inc(&sk->sk_drops); }

// The mark of the request and its child: the listener's, else the SYN's
// when the namespace reflects marks.
u32 inet_request_mark(const struct sock* sk, const sk_buff* skb)
{
    u32 mark = READ_ONCE(sk->sk_mark);
    if (!mark && READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fwmark_accept))
        return skb->mark;
    return mark;
}

void tcp_openreq_init(request_sock* req, const tcp_options_received* rx_opt, sk_buff* skb, const struct sock* sk)
{
    tcp_request_sock* treq = tcp_rsk(req);
    req->rsk_rcv_wnd = 0;  // the window is not chosen yet
    treq->rcv_isn = TCP_SKB_CB(skb)->seq;
    treq->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
    treq->snt_synack = 0;
    treq->last_oow_ack_time = 0;
    req->mss = rx_opt->mss_clamp;
    req->ts_recent = rx_opt->saw_tstamp ? rx_opt->rcv_tsval : 0;
    treq->tstamp_ok = rx_opt->tstamp_ok;
    treq->sack_ok = rx_opt->sack_ok ? 1 : 0;
    treq->snd_wscale = rx_opt->snd_wscale;
    treq->wscale_ok = rx_opt->wscale_ok;
    treq->acked = 0;
    treq->ecn_ok = 0;
    req->sk_dport = tcp_hdr(skb)->source;
    req->sk_num = be16_to_cpu(tcp_hdr(skb)->dest);
    treq->req_mark = inet_request_mark(sk, skb);
}

// The device a request is scoped to: the listener's, else the layer-3
// master of the arrival device when the namespace accepts across masters.
int inet_request_bound_dev_if(const struct sock* sk, const sk_buff* skb)
{
    int bound_dev_if = READ_ONCE(sk->sk_bound_dev_if);
    net* net = sock_net(sk);
    if (!bound_dev_if && READ_ONCE(net->ipv4.sysctl_tcp_l3mdev_accept)) {
        rcu_read_guard g;
        net_device* dev = dev_get_by_index_rcu(net, skb->iif);
        return dev ? l3mdev_master_ifindex_rcu(dev) : 0;
    }
    return bound_dev_if;
}

// ECN is agreed when the SYN asks for it (ECE and CWR) and the namespace
// or the route allows it, unless the SYN itself arrived ECT-marked with
// the reserved bits clear (a middlebox that mangles the bits); a congestion
// control that needs ECN, or a route that asks for it, always agrees.
void tcp_ecn_create_request(request_sock* req, const sk_buff* skb, const struct sock* listen_sk, const dst_entry* dst)
{
    const tcphdr* th = tcp_hdr(skb);
    if ((th->flags & (TCPHDR_ECE | TCPHDR_CWR)) != (TCPHDR_ECE | TCPHDR_CWR))
        return;
    bool ect = !INET_ECN_is_not_ect(TCP_SKB_CB(skb)->ip_dsfield);
    bool res1 = th->doff_res & 0x0f;
    u32 ecn_ok_dst = dst_feature(dst, RTAX_FEATURE_ECN | DST_FEATURE_ECN_CA);
    bool ecn_ok = READ_ONCE(sock_net(listen_sk)->ipv4.sysctl_tcp_ecn) || ecn_ok_dst;
    if (((!ect || res1) && ecn_ok) || tcp_ca_needs_ecn(listen_sk) || (ecn_ok_dst & DST_FEATURE_ECN_CA))
        tcp_rsk(req)->ecn_ok = 1;
}

// TCP_SAVE_SYN: the SYN's network and TCP headers (2: from the link-layer
// header on) for getsockopt(TCP_SAVED_SYN). A failed allocation saves none.
void tcp_reqsk_record_syn(const struct sock* sk, request_sock* req, const sk_buff* skb)
{
    u8 save_syn = tcp_sk(sk)->save_syn;
    if (!save_syn)
        return;
    u32 network_hdrlen = u32(skb->transport_header - skb->network_header);
    u32 len = network_hdrlen + tcp_hdrlen(skb);
    u32 mac_hdrlen = 0;
    const u8* base = skb_network_header(skb);
    if (save_syn == 2) {
        base = skb_mac_header(skb);
        mac_hdrlen = u32(skb->network_header - skb->mac_header);
        len += mac_hdrlen;
    }
    auto* saved = static_cast<saved_syn*>(kmalloc(sizeof(saved_syn) + len, GFP_ATOMIC));
    if (!saved)
        return;
    saved->mac_hdrlen = mac_hdrlen;
    saved->network_hdrlen = network_hdrlen;
    saved->tcp_hdrlen = tcp_hdrlen(skb);
    memcpy(saved->data, base, len);
    req->saved_syn = saved;
}

// A Fast Open child made from the SYN: answered, then queued for accept.
bool tcp_fastopen_child_queue(struct sock* sk, const tcp_request_sock_ops* af_ops, struct sock* fastopen_sk,
                              dst_entry* dst, flowi_any* fl, request_sock* req, tcp_fastopen_cookie* foc,
                              sk_buff* skb)
{
    af_ops->send_synack(fastopen_sk, dst, fl, req, foc, TCP_SYNACK_FASTOPEN, skb);
    if (!inet_csk_reqsk_queue_add(sk, req, fastopen_sk)) {
        // The listener closed: the child is disposed of already.
        reqsk_fastopen_remove(fastopen_sk, req, false, &inet_csk(sk)->accept_queue,
                              &tcp_sk(fastopen_sk)->fastopen_rsk);
        bh_unlock_sock(fastopen_sk);
        sock_put(fastopen_sk);
        return false;
    }
    sk->sk_data_ready(sk);
    bh_unlock_sock(fastopen_sk);
    sock_put(fastopen_sk);
    return true;
}

}  // namespace

bool tcp_syn_flood_action(const struct sock* sk, const char* proto)
{
    request_sock_queue* queue = &inet_csk(sk)->accept_queue;
    u8 syncookies = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_syncookies);
    const char* msg = syncookies ? "Sending cookies" : "Dropping request";
    if (!READ_ONCE(queue->synflood_warned) && syncookies != 2 && xchg(&queue->synflood_warned, 1u) == 0 &&
        net_ratelimit()) {
        if (sk->sk_family == AF_INET6)
            pr_info("TCP: %s: Possible SYN flooding on port [%pI6c]:%u. %s.\n", proto, sk->sk_v6_rcv_saddr,
                    sk->sk_num, msg);
        else
            pr_info("TCP: %s: Possible SYN flooding on port %pI4:%u. %s.\n", proto, &sk->sk_rcv_saddr, sk->sk_num,
                    msg);
    }
    return syncookies != 0;
}

int tcp_conn_request(request_sock_ops* rsk_ops, const tcp_request_sock_ops* af_ops, struct sock* sk, sk_buff* skb)
{
    tcp_fastopen_cookie foc = {.val = {}, .len = -1, .exp = false};
    u32 isn = TCP_SKB_CB(skb)->tcp_tw_isn;
    net* net = sock_net(sk);
    u8 syncookies = READ_ONCE(net->ipv4.sysctl_tcp_syncookies);
    bool want_cookie = false;
    struct sock* fastopen_sk = nullptr;
    dst_entry* dst = nullptr;
    flowi_any fl;
    tcp_options_received tmp_opt;
    request_sock* req;

    // A SYN that reopens a TIME_WAIT pair comes from a proven peer: no
    // limit applies to it.
    if ((syncookies == 2 || inet_csk_reqsk_queue_is_full(sk)) && !isn) {
        want_cookie = tcp_syn_flood_action(sk, rsk_ops->slab_name);
        if (!want_cookie)
            goto drop;
    }
    if (sk_acceptq_is_full(sk))
        goto drop;

    req = inet_reqsk_alloc(rsk_ops, sk, !want_cookie);
    if (!req)
        goto drop;
    req->syncookie = want_cookie;
    tcp_rsk(req)->af_specific = af_ops;
    tcp_rsk(req)->ts_off = 0;

    memset(&tmp_opt, 0, sizeof(tmp_opt));
    tmp_opt.mss_clamp = af_ops->mss_clamp;
    tmp_opt.user_mss = READ_ONCE(tcp_sk(sk)->rx_opt.user_mss);
    tcp_parse_options(net, skb, &tmp_opt, 0, want_cookie ? nullptr : &foc);
    // Without a timestamp a cookie can carry only the MSS.
    if (want_cookie && !tmp_opt.saw_tstamp) {
        u16 mss_clamp = tmp_opt.mss_clamp, user_mss = tmp_opt.user_mss;
        memset(&tmp_opt, 0, sizeof(tmp_opt));
        tmp_opt.mss_clamp = mss_clamp;
        tmp_opt.user_mss = user_mss;
    }
    tmp_opt.tstamp_ok = tmp_opt.saw_tstamp;
    tcp_openreq_init(req, &tmp_opt, skb, sk);
    tcp_rsk(req)->no_srccheck = inet_test_bit(INET_FLAGS_TRANSPARENT, sk);
    req->sk_bound_dev_if = inet_request_bound_dev_if(sk, skb);

    dst = af_ops->route_req(sk, skb, &fl, req, isn);
    if (!dst)
        goto drop_and_free;
    if (tmp_opt.tstamp_ok)
        tcp_rsk(req)->ts_off = af_ops->init_ts_off(net, skb);

    if (!want_cookie && !isn) {
        int max_syn_backlog = READ_ONCE(net->ipv4.sysctl_tcp_max_syn_backlog);
        // Without cookies the last quarter of the backlog is kept for
        // peers the metrics cache has seen alive.
        if (!syncookies && max_syn_backlog - int(inet_csk_reqsk_queue_len(sk)) < (max_syn_backlog >> 2) &&
            !tcp_peer_is_proven(req, dst))
            goto drop_and_release;
        isn = af_ops->init_seq(skb);
    }

    tcp_ecn_create_request(req, skb, sk, dst);
    if (want_cookie) {
        tcp_synq_overflow(sk);
        isn = af_ops->cookie_init_seq(skb, &req->mss);
        if (!tmp_opt.tstamp_ok)
            tcp_rsk(req)->ecn_ok = 0;
    }

    tcp_rsk(req)->snt_isn = isn;
    tcp_rsk(req)->txhash = get_random_u32();
    if (!tcp_rsk(req)->txhash)
        tcp_rsk(req)->txhash = 1;
    tcp_rsk(req)->syn_tos = TCP_SKB_CB(skb)->ip_dsfield;
    tcp_openreq_init_rwin(req, sk, dst);
    if (skb_rx_queue_recorded(skb))
        req->sk_rx_queue_mapping = skb_get_rx_queue(skb);
    if (!want_cookie) {
        tcp_reqsk_record_syn(sk, req, skb);
        fastopen_sk = tcp_try_fastopen(sk, skb, req, &foc, dst);
    }
    if (fastopen_sk) {
        if (!tcp_fastopen_child_queue(sk, af_ops, fastopen_sk, dst, &fl, req, &foc, skb))
            goto drop_and_free;
    } else {
        tcp_rsk(req)->tfo_listener = false;
        if (!want_cookie) {
            req->req_timeout = TCP_TIMEOUT_INIT;
            if (unlikely(!inet_csk_reqsk_queue_hash_add(sk, req, req->req_timeout))) {
                // A SYN of the same 4-tuple got there first.
                reqsk_free(req);
                dst_release(dst);
                return 0;
            }
        }
        af_ops->send_synack(sk, dst, &fl, req, &foc, want_cookie ? TCP_SYNACK_COOKIE : TCP_SYNACK_NORMAL, skb);
        if (want_cookie) {
            reqsk_free(req);
            return 0;
        }
    }
    reqsk_put(req);
    return 0;

drop_and_release:
    dst_release(dst);
drop_and_free:
    __reqsk_free(req);
drop:
    tcp_listendrop(sk);
    return 0;
}

}  // namespace orvek
