// The receive of a TCP segment, written once for both families: the header
// checks, the socket lookup, a request socket's segment (which may make a
// child), the checks a socket makes of its segments, delivery or the
// backlog, a TIME_WAIT minisocket's verdict and the reset of a segment no
// socket takes. Private to the network stack: IPv4's and IPv6's TCP
// instantiate it.
//
// Runs in the network softirq under RCU: the established lookup takes a
// reference, a listener is used without one; a segment for a socket a user
// owns waits on its backlog.
#pragma once

#include <concepts>

#include <orvek/compiler.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/inet_timewait_sock.h>
#include <orvek/netdevice.h>
#include <orvek/request_sock.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/sock_reuseport.h>
#include <orvek/tcp.h>

namespace orvek {

// What the receive asks of a family: the static members of its record,
// which tcp_rcv calls in the softirq under RCU.
template <typename Family>
concept tcp_rcv_family = requires(sk_buff* skb, struct net* net, struct sock* sk, const tcphdr* th,
                                  const typename Family::hdr* hdr, int* ifindex, bool* refcounted, int dif, int sdif) {
    // hdr, its network header type; the segment's network header.
    { Family::net_hdr(skb) } -> std::same_as<const typename Family::hdr*>;
    // The arrival interface and its L3 slave's.
    { Family::ifindexes(skb, ifindex, ifindex) } -> std::same_as<void>;
    // 0, or not 0 for a bad checksum.
    { Family::checksum_init(skb) } -> std::same_as<int>;
    // The segment's socket (counted or not, as *refcounted says), or null.
    { Family::lookup(net, skb, th, dif, sdif, refcounted) } -> std::same_as<struct sock*>;
    // The segment came from farther than the socket takes (IP_MINTTL,
    // IPV6_MINHOPCOUNT).
    { Family::below_min_hops(sk, skb) } -> std::same_as<bool>;
    // The inbound IPsec check with sk's policy, and of a socketless segment.
    { Family::sk_policy_check(sk, skb) } -> std::same_as<bool>;
    { Family::policy_check(net, skb) } -> std::same_as<bool>;
    // Moves the network layer's control data into TCP's header slot and
    // fills TCP's fields; moves it back.
    { Family::fill_cb(skb, hdr, th) } -> std::same_as<void>;
    { Family::restore_cb(skb) } -> std::same_as<void>;
    // The socket's receive (its lock held).
    { Family::do_rcv(sk, skb) } -> std::same_as<int>;
    // A TIME_WAIT minisocket's verdict: a listener taking the segment as a
    // new SYN, or null.
    { Family::rcv_timewait(sk, skb, th, sdif) } -> std::same_as<struct sock*>;
    // The reset answering the segment (sk null for a socketless one).
    { Family::send_reset(static_cast<const struct sock*>(sk), skb) } -> std::same_as<void>;
};

// Where a segment that found a request socket goes next.
enum class tcp_req_next {
    process,            // to the counted listener, as a segment of its own
    lookup,             // the request went, or was made a socket meanwhile
    consumed,           // a child took it
    discard,            // dropped (reason set)
    csum_error,         // its checksum is bad
    discard_and_relse,  // dropped on the counted listener
};

// A segment for a request socket (state NEW_SYN_RECV, *skp): the listener's
// inbound IPsec policy and the checksum, a closed listener handing the
// request to a member of its reuse-port group, the socket filter and the
// request's check, which may make a child. On process and discard_and_relse
// *skp is the listener and counted.
template <tcp_rcv_family Family>
tcp_req_next tcp_rcv_request_sock(struct sock** skp, sk_buff* skb, skb_drop_reason* reason)
{
    request_sock* req = inet_reqsk(*skp);
    bool req_stolen = false;
    struct sock* sk = req->rsk_listener;
    if (!Family::sk_policy_check(sk, skb)) {
        tcp_drops_add(sk, skb);
        reqsk_put(req);
        *reason = SKB_DROP_REASON_XFRM_POLICY;
        return tcp_req_next::discard;
    }
    if (tcp_checksum_complete(skb)) {
        reqsk_put(req);
        return tcp_req_next::csum_error;
    }
    if (unlikely(sk->sk_state != TCP_LISTEN)) {
        // The listener closed: a member of its group may take over.
        struct sock* nsk = reuseport_migrate_sock(sk, req_to_sk(req), skb);
        if (!nsk) {
            inet_csk_reqsk_queue_drop_and_put(sk, req);
            return tcp_req_next::lookup;
        }
        sk = nsk;
    } else {
        sock_hold(sk);
    }
    *skp = sk;
    struct sock* nsk = nullptr;
    if (!tcp_filter(sk, skb)) {
        Family::fill_cb(skb, Family::net_hdr(skb), reinterpret_cast<const tcphdr*>(skb->data));
        nsk = tcp_check_req(sk, skb, req, false, &req_stolen);
    } else {
        *reason = SKB_DROP_REASON_SOCKET_FILTER;
    }
    if (!nsk) {
        reqsk_put(req);
        if (req_stolen) {
            // Another path made a socket of the request meanwhile: the
            // segment goes to it.
            Family::restore_cb(skb);
            sock_put(sk);
            return tcp_req_next::lookup;
        }
        return tcp_req_next::discard_and_relse;
    }
    // No connection-tracking entry stays with a segment a socket takes.
    skb->ct_ref = 0;
    if (nsk == sk) {
        reqsk_put(req);
        Family::restore_cb(skb);
        return tcp_req_next::process;
    }
    if (tcp_child_process(sk, nsk, skb)) {
        Family::send_reset(nsk, skb);
        return tcp_req_next::discard_and_relse;
    }
    sock_put(sk);
    return tcp_req_next::consumed;
}

// The family's receive of a segment the network layer delivers: always 0,
// the segment is consumed.
template <tcp_rcv_family Family>
int tcp_rcv(sk_buff* skb)
{
    using hdr_t = typename Family::hdr;
    struct net* net = dev_net(skb->dev);
    skb_drop_reason drop_reason = SKB_DROP_REASON_NOT_SPECIFIED;
    const tcphdr* th;
    const hdr_t* hdr;
    struct sock* sk;
    bool refcounted = false;
    int ret = 0;
    int dif, sdif;
    // The ISN a TIME_WAIT minisocket chose for a SYN that reopens its pair:
    // restoring the network layer's control data overwrites its word, so it
    // is carried across to the listener's pass here.
    u32 tw_isn = 0;

    if (skb->pkt_type != PACKET_HOST)
        goto discard_it;
    Family::ifindexes(skb, &dif, &sdif);
    if (!pskb_may_pull(skb, sizeof(tcphdr)))
        goto discard_it;
    th = reinterpret_cast<const tcphdr*>(skb->data);
    if (unlikely(tcp_hdr_doff(th) < sizeof(tcphdr) / 4)) {
        drop_reason = SKB_DROP_REASON_PKT_TOO_SMALL;
        goto discard_it;
    }
    if (!pskb_may_pull(skb, __tcp_hdrlen(th)))
        goto discard_it;
    if (Family::checksum_init(skb))
        goto csum_error;

lookup:
    // Read again after a request's pass: the filter may have moved them.
    th = reinterpret_cast<const tcphdr*>(skb->data);
    hdr = Family::net_hdr(skb);
    sk = Family::lookup(net, skb, th, dif, sdif, &refcounted);
    if (!sk)
        goto no_tcp_socket;

process:
    if (sk->sk_state == TCP_TIME_WAIT)
        goto do_time_wait;

    if (sk->sk_state == TCP_NEW_SYN_RECV) {
        switch (tcp_rcv_request_sock<Family>(&sk, skb, &drop_reason)) {
        case tcp_req_next::process:
            refcounted = true;
            break;
        case tcp_req_next::lookup:
            goto lookup;
        case tcp_req_next::consumed:
            return 0;
        case tcp_req_next::discard:
            goto discard_it;
        case tcp_req_next::csum_error:
            goto csum_error;
        case tcp_req_next::discard_and_relse:
            refcounted = true;
            goto discard_and_relse;
        }
    }

    if (Family::below_min_hops(sk, skb)) {
        drop_reason = SKB_DROP_REASON_TCP_MINTTL;
        goto discard_and_relse;
    }
    if (!Family::sk_policy_check(sk, skb)) {
        drop_reason = SKB_DROP_REASON_XFRM_POLICY;
        goto discard_and_relse;
    }
    skb->ct_ref = 0;
    if (tcp_filter(sk, skb)) {
        drop_reason = SKB_DROP_REASON_SOCKET_FILTER;
        goto discard_and_relse;
    }
    th = reinterpret_cast<const tcphdr*>(skb->data);
    hdr = Family::net_hdr(skb);
    Family::fill_cb(skb, hdr, th);
    TCP_SKB_CB(skb)->tcp_tw_isn = tw_isn;
    skb->dev = nullptr;

    if (sk->sk_state == TCP_LISTEN) {
        ret = Family::do_rcv(sk, skb);
        goto put_and_return;
    }
    WRITE_ONCE(sk->sk_incoming_cpu, 0);  // the one processor
    bh_lock_sock(sk);
    tcp_segs_in(tcp_sk(sk), skb);
    if (!sock_owned_by_user(sk)) {
        ret = Family::do_rcv(sk, skb);
    } else if (tcp_add_backlog(sk, skb, &drop_reason)) {
        bh_unlock_sock(sk);
        goto discard_and_relse;
    }
    bh_unlock_sock(sk);

put_and_return:
    if (refcounted)
        sock_put(sk);
    return ret;

no_tcp_socket:
    drop_reason = SKB_DROP_REASON_NO_SOCKET;
    if (!Family::policy_check(net, skb))
        goto discard_it;
    Family::fill_cb(skb, hdr, th);
    if (tcp_checksum_complete(skb))
        goto csum_error;
    Family::send_reset(nullptr, skb);
    goto discard_it;

csum_error:
    drop_reason = SKB_DROP_REASON_TCP_CSUM;
discard_it:
    kfree_skb_reason(skb, drop_reason ? drop_reason : SKB_DROP_REASON_NOT_SPECIFIED);
    return 0;

discard_and_relse:
    tcp_drops_add(sk, skb);
    if (refcounted)
        sock_put(sk);
    goto discard_it;

do_time_wait:
    if (!Family::policy_check(net, skb)) {
        drop_reason = SKB_DROP_REASON_XFRM_POLICY;
        inet_twsk_put(inet_twsk(sk));
        goto discard_it;
    }
    Family::fill_cb(skb, hdr, th);
    if (tcp_checksum_complete(skb)) {
        inet_twsk_put(inet_twsk(sk));
        goto csum_error;
    }
    sk = Family::rcv_timewait(sk, skb, th, sdif);
    if (sk) {
        // A new connection on the pair of a finished one.
        tw_isn = TCP_SKB_CB(skb)->tcp_tw_isn;
        Family::restore_cb(skb);
        refcounted = false;
        goto process;
    }
    goto discard_it;
}

}  // namespace orvek
