// The receive of a TCP segment, written once for both families as named
// steps: the header checks, the socket lookup, a TIME_WAIT minisocket's
// verdict, a request socket's segment (which may make a child), the checks
// a full socket makes of its segments, delivery or the backlog, the reset
// of a segment no socket takes, and the segment's end. Each step returns
// where the segment goes next (tcp_rcv_next); tcp_rcv runs them in order.
// Private to the network stack: IPv4's and IPv6's TCP instantiate it.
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
#include <orvek/netfilter.h>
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
    // A TIME_WAIT minisocket's verdict: the listener (found by the listener
    // lookup) taking the segment as a new SYN, or null.
    { Family::rcv_timewait(sk, skb, th, sdif) } -> std::same_as<struct sock*>;
    // The reset answering the segment (sk null for a socketless one).
    { Family::send_reset(static_cast<const struct sock*>(sk), skb) } -> std::same_as<void>;
};

// Where a segment goes after a step of the receive.
enum class tcp_rcv_next {
    lookup,             // to the socket lookup (again, when a request went)
    process,            // on to the socket in hand (the full socket's steps
                        // after a TIME_WAIT or request socket's pass)
    no_socket,          // no socket takes it
    done,               // consumed: the receive returns its result
    discard,            // freed (drop reason set)
    csum_error,         // freed: its checksum is bad
    discard_and_relse,  // freed as a drop on the socket in hand
};

// A segment on its way through the receive, and what the steps learnt.
// The steps hand a call locals, never a field's address, so that the
// compiler keeps the record in registers.
template <tcp_rcv_family Family> struct tcp_rcv_seg {
    sk_buff* skb;
    struct net* net;
    int dif = 0, sdif = 0;
    const tcphdr* th = nullptr;  // as the last lookup read them
    const typename Family::hdr* hdr = nullptr;
    struct sock* sk = nullptr;
    bool refcounted = false;  // the receive holds a reference on sk
    skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    // The ISN a TIME_WAIT minisocket chose for a SYN that reopens its pair:
    // restoring the network layer's control data overwrites its word, so it
    // is carried across to the listener's pass here.
    u32 tw_isn = 0;
    int ret = 0;  // the socket's receive's result
};

// The segment is for this host, its header whole, its checksum set up:
// lookup, discard or csum_error.
template <tcp_rcv_family Family>
tcp_rcv_next tcp_rcv_headers(tcp_rcv_seg<Family>& seg)
{
    sk_buff* skb = seg.skb;
    if (skb->pkt_type != PACKET_HOST)
        return tcp_rcv_next::discard;
    int dif, sdif;
    Family::ifindexes(skb, &dif, &sdif);
    seg.dif = dif;
    seg.sdif = sdif;
    if (!pskb_may_pull(skb, sizeof(tcphdr)))
        return tcp_rcv_next::discard;
    const tcphdr* th = reinterpret_cast<const tcphdr*>(skb->data);
    if (unlikely(tcp_hdr_doff(th) < sizeof(tcphdr) / 4)) {
        seg.reason = SKB_DROP_REASON_PKT_TOO_SMALL;
        return tcp_rcv_next::discard;
    }
    if (!pskb_may_pull(skb, __tcp_hdrlen(th)))
        return tcp_rcv_next::discard;
    if (Family::checksum_init(skb))
        return tcp_rcv_next::csum_error;
    return tcp_rcv_next::lookup;
}

// The segment's socket: process, or no_socket.
template <tcp_rcv_family Family>
tcp_rcv_next tcp_rcv_lookup(tcp_rcv_seg<Family>& seg)
{
    // Read again after a request's pass: the filter may have moved them.
    seg.th = reinterpret_cast<const tcphdr*>(seg.skb->data);
    seg.hdr = Family::net_hdr(seg.skb);
    bool refcounted = seg.refcounted;
    seg.sk = Family::lookup(seg.net, seg.skb, seg.th, seg.dif, seg.sdif, &refcounted);
    seg.refcounted = refcounted;
    return seg.sk ? tcp_rcv_next::process : tcp_rcv_next::no_socket;
}

// A segment no socket takes, past the inbound policy and its checksum, is
// answered with a reset: discard, or csum_error.
template <tcp_rcv_family Family>
tcp_rcv_next tcp_rcv_no_socket(tcp_rcv_seg<Family>& seg)
{
    seg.reason = SKB_DROP_REASON_NO_SOCKET;
    if (!Family::policy_check(seg.net, seg.skb))
        return tcp_rcv_next::discard;
    Family::fill_cb(seg.skb, seg.hdr, seg.th);
    if (tcp_checksum_complete(seg.skb))
        return tcp_rcv_next::csum_error;
    Family::send_reset(nullptr, seg.skb);
    return tcp_rcv_next::discard;
}

// A segment for a TIME_WAIT minisocket: the inbound policy, the checksum,
// then the minisocket's verdict. process with a listener (not counted)
// that takes a SYN reopening the pair, else discard or csum_error.
template <tcp_rcv_family Family>
tcp_rcv_next tcp_rcv_time_wait(tcp_rcv_seg<Family>& seg)
{
    sk_buff* skb = seg.skb;
    if (!Family::policy_check(seg.net, skb)) {
        seg.reason = SKB_DROP_REASON_XFRM_POLICY;
        inet_twsk_put(inet_twsk(seg.sk));
        return tcp_rcv_next::discard;
    }
    Family::fill_cb(skb, seg.hdr, seg.th);
    if (tcp_checksum_complete(skb)) {
        inet_twsk_put(inet_twsk(seg.sk));
        return tcp_rcv_next::csum_error;
    }
    seg.sk = Family::rcv_timewait(seg.sk, skb, seg.th, seg.sdif);
    if (!seg.sk)
        return tcp_rcv_next::discard;
    // A new connection on the pair of a finished one.
    seg.tw_isn = TCP_SKB_CB(skb)->tcp_tw_isn;
    Family::restore_cb(skb);
    seg.refcounted = false;
    return tcp_rcv_next::process;
}

// A segment for a request socket (state NEW_SYN_RECV): the listener's
// inbound IPsec policy and the checksum, a closed listener handing the
// request to a member of its reuse-port group, the socket filter and the
// request's check, which may make a child. process and discard_and_relse
// leave the listener in seg.sk, counted; lookup when the request went or
// was made a socket meanwhile; done when a child took the segment.
template <tcp_rcv_family Family>
tcp_rcv_next tcp_rcv_request_sock(tcp_rcv_seg<Family>& seg)
{
    sk_buff* skb = seg.skb;
    request_sock* req = inet_reqsk(seg.sk);
    bool req_stolen = false;
    struct sock* sk = req->rsk_listener;
    if (!Family::sk_policy_check(sk, skb)) {
        tcp_drops_add(sk, skb);
        reqsk_put(req);
        seg.reason = SKB_DROP_REASON_XFRM_POLICY;
        return tcp_rcv_next::discard;
    }
    if (tcp_checksum_complete(skb)) {
        reqsk_put(req);
        return tcp_rcv_next::csum_error;
    }
    if (unlikely(sk->sk_state != TCP_LISTEN)) {
        // The listener closed: a member of its group may take over.
        struct sock* nsk = reuseport_migrate_sock(sk, req_to_sk(req), skb);
        if (!nsk) {
            inet_csk_reqsk_queue_drop_and_put(sk, req);
            return tcp_rcv_next::lookup;
        }
        sk = nsk;
    } else {
        sock_hold(sk);
    }
    seg.sk = sk;
    seg.refcounted = true;
    struct sock* nsk = nullptr;
    if (!tcp_filter(sk, skb)) {
        Family::fill_cb(skb, Family::net_hdr(skb), reinterpret_cast<const tcphdr*>(skb->data));
        nsk = tcp_check_req(sk, skb, req, false, &req_stolen);
    } else {
        seg.reason = SKB_DROP_REASON_SOCKET_FILTER;
    }
    if (!nsk) {
        reqsk_put(req);
        if (req_stolen) {
            // Another path made a socket of the request meanwhile: the
            // segment goes to it.
            Family::restore_cb(skb);
            sock_put(sk);
            return tcp_rcv_next::lookup;
        }
        return tcp_rcv_next::discard_and_relse;
    }
    // No connection-tracking entry stays with a segment a socket takes.
    nf_reset_ct(skb);
    if (nsk == sk) {
        reqsk_put(req);
        Family::restore_cb(skb);
        return tcp_rcv_next::process;
    }
    if (tcp_child_process(sk, nsk, skb)) {
        Family::send_reset(nsk, skb);
        return tcp_rcv_next::discard_and_relse;
    }
    sock_put(sk);
    return tcp_rcv_next::done;
}

// The checks a full socket makes of a segment: the minimum hop count, its
// inbound policy and its filter. process, or discard_and_relse.
template <tcp_rcv_family Family>
tcp_rcv_next tcp_rcv_sock_checks(tcp_rcv_seg<Family>& seg)
{
    struct sock* sk = seg.sk;
    sk_buff* skb = seg.skb;
    if (Family::below_min_hops(sk, skb)) {
        seg.reason = SKB_DROP_REASON_TCP_MINTTL;
        return tcp_rcv_next::discard_and_relse;
    }
    if (!Family::sk_policy_check(sk, skb)) {
        seg.reason = SKB_DROP_REASON_XFRM_POLICY;
        return tcp_rcv_next::discard_and_relse;
    }
    nf_reset_ct(skb);
    if (tcp_filter(sk, skb)) {
        seg.reason = SKB_DROP_REASON_SOCKET_FILTER;
        return tcp_rcv_next::discard_and_relse;
    }
    return tcp_rcv_next::process;
}

// The segment goes to the full socket: a listener's receive at once, else
// the socket's receive under its lock, or its backlog while a user owns it.
// The lookup's reference is dropped: done, or discard_and_relse when the
// backlog refuses it.
template <tcp_rcv_family Family>
tcp_rcv_next tcp_rcv_deliver(tcp_rcv_seg<Family>& seg)
{
    struct sock* sk = seg.sk;
    sk_buff* skb = seg.skb;
    // Read after the filter, which may have moved them.
    Family::fill_cb(skb, Family::net_hdr(skb), reinterpret_cast<const tcphdr*>(skb->data));
    TCP_SKB_CB(skb)->tcp_tw_isn = seg.tw_isn;
    skb->dev = nullptr;
    if (sk->sk_state == TCP_LISTEN) {
        seg.ret = Family::do_rcv(sk, skb);
    } else {
        WRITE_ONCE(sk->sk_incoming_cpu, 0);  // the one processor
        bh_lock_sock(sk);
        tcp_segs_in(tcp_sk(sk), skb);
        if (!sock_owned_by_user(sk)) {
            seg.ret = Family::do_rcv(sk, skb);
        } else {
            skb_drop_reason reason = seg.reason;
            bool refused = tcp_add_backlog(sk, skb, &reason);
            seg.reason = reason;
            if (refused) {
                bh_unlock_sock(sk);
                return tcp_rcv_next::discard_and_relse;
            }
        }
        bh_unlock_sock(sk);
    }
    if (seg.refcounted)
        sock_put(sk);
    return tcp_rcv_next::done;
}

// The socket in hand takes the segment by its state: a TIME_WAIT
// minisocket's verdict, whose listener for a SYN reopening the pair goes
// on, or a request socket's pass, then the full socket's checks and
// delivery. lookup when a request went meanwhile.
template <tcp_rcv_family Family>
tcp_rcv_next tcp_rcv_socket(tcp_rcv_seg<Family>& seg)
{
    tcp_rcv_next next = tcp_rcv_next::process;
    if (seg.sk->sk_state == TCP_TIME_WAIT)
        next = tcp_rcv_time_wait(seg);
    else if (seg.sk->sk_state == TCP_NEW_SYN_RECV)
        next = tcp_rcv_request_sock(seg);
    if (next != tcp_rcv_next::process)
        return next;
    next = tcp_rcv_sock_checks(seg);
    if (next != tcp_rcv_next::process)
        return next;
    return tcp_rcv_deliver(seg);
}

// The end of a segment the steps did not consume: freed with its drop
// reason, a drop on a socket counted there and its reference dropped.
// Always 0.
template <tcp_rcv_family Family>
int tcp_rcv_drop(tcp_rcv_seg<Family>& seg, tcp_rcv_next next)
{
    if (next == tcp_rcv_next::discard_and_relse) {
        tcp_drops_add(seg.sk, seg.skb);
        if (seg.refcounted)
            sock_put(seg.sk);
    } else if (next == tcp_rcv_next::csum_error) {
        seg.reason = SKB_DROP_REASON_TCP_CSUM;
    }
    kfree_skb_reason(seg.skb, seg.reason ? seg.reason : SKB_DROP_REASON_NOT_SPECIFIED);
    return 0;
}

// The family's receive of a segment the network layer delivers: the
// socket's receive's result, or 0; the segment is consumed. The lookup is
// retried, with the control block restored, when a request went meanwhile.
template <tcp_rcv_family Family> int tcp_rcv(sk_buff* skb)
{
    tcp_rcv_seg<Family> seg{.skb = skb, .net = dev_net(skb->dev)};
    tcp_rcv_next next = tcp_rcv_headers(seg);
    if (next == tcp_rcv_next::lookup) {
        do {
            next = tcp_rcv_lookup(seg);
            if (next == tcp_rcv_next::process)
                next = tcp_rcv_socket(seg);
        } while (unlikely(next == tcp_rcv_next::lookup));
    }
    if (next == tcp_rcv_next::no_socket)
        next = tcp_rcv_no_socket(seg);
    if (next == tcp_rcv_next::done)
        return seg.ret;
    return tcp_rcv_drop(seg, next);
}

}  // namespace orvek
