// RACK loss detection and NewReno loss marking. RACK calls a sent segment
// lost when a segment sent after it was delivered and more than the recent
// RTT plus a reordering window has passed since it left: time, not a count
// of duplicate ACKs, decides. It walks the send-time ordered list of sent
// segments, oldest first. NewReno marks the first unacknowledged segment
// of a connection without SACK.
//
// Everything runs under the socket lock of the connection.
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

// Recoveries a widened reordering window is kept for.
constexpr u8 TCP_RACK_RECOVERY_THRESH = 16;

// The reordering window (µs).
u32 tcp_rack_reo_wnd(const struct sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    if (!tp->reord_seen) {
        // Without any reordering seen, be quick during recovery and when
        // the duplicate-ACK threshold is reached.
        if (inet_csk(sk)->ca_state >= TCP_CA_Recovery)
            return 0;
        if (tp->sacked_out >= tp->reordering &&
            !(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_recovery) & TCP_RACK_NO_DUPTHRESH))
            return 0;
    }
    // Reordering is a property of the path, so the minimum RTT scales the
    // window rather than the smoothed one, which queues inflate.
    u32 wnd = (tcp_min_rtt(tp) >> 2) * tp->rack.reo_wnd_steps;
    u32 srtt = tp->srtt_us >> 3;
    return wnd < srtt ? wnd : srtt;
}

u32 tcp_stamp_us_delta(u64 t1, u64 t0) { return t1 > t0 ? u32(t1 - t0) : 0; }

}  // namespace

s32 tcp_rack_skb_timeout(tcp_sock* tp, sk_buff* skb, u32 reo_wnd)
{
    return s32(tp->rack.rtt_us + reo_wnd - tcp_stamp_us_delta(tp->tcp_mstamp, tcp_skb_timestamp_us(skb)));
}

void tcp_rack_detect_loss(struct sock* sk, u32* reo_timeout)
{
    tcp_sock* tp = tcp_sk(sk);
    *reo_timeout = 0;
    u32 reo_wnd = tcp_rack_reo_wnd(sk);
    list_head* node = tp->tsorted_sent_queue.next;
    while (node != &tp->tsorted_sent_queue) {
        list_head* next = node->next;
        sk_buff* skb = owner_of<&sk_buff::tsorted_anchor>(node);
        tcp_skb_cb* scb = TCP_SKB_CB(skb);
        node = next;
        // Marked lost and waiting for its retransmission: nothing to decide.
        if ((scb->sacked & TCPCB_LOST) && !(scb->sacked & TCPCB_SACKED_RETRANS))
            continue;
        // The list is in send order: the rest left after the reference.
        if (!tcp_skb_sent_after(tp->rack.mstamp, tcp_skb_timestamp_us(skb), tp->rack.end_seq, scb->end_seq))
            break;
        s32 remaining = tcp_rack_skb_timeout(tp, skb, reo_wnd);
        if (remaining <= 0) {
            tcp_mark_skb_lost(sk, skb);
            list_del_init(&skb->tsorted_anchor);
        } else if (u32(remaining) > *reo_timeout) {
            *reo_timeout = u32(remaining);
        }
    }
}

bool tcp_rack_mark_lost(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    // Only a delivery that moved the reference can make a segment overdue.
    if (!tp->rack.advanced)
        return false;
    tp->rack.advanced = 0;
    u32 timeout;
    tcp_rack_detect_loss(sk, &timeout);
    if (timeout) {
        unsigned long when = usecs_to_jiffies(timeout + TCP_TIMEOUT_MIN_US);
        tcp_reset_xmit_timer(sk, ICSK_TIME_REO_TIMEOUT, when, inet_csk(sk)->rto);
    }
    return timeout != 0;
}

void tcp_rack_advance(tcp_sock* tp, u8 sacked, u32 end_seq, u64 xmit_time)
{
    u32 rtt_us = tcp_stamp_us_delta(tp->tcp_mstamp, xmit_time);
    // For a retransmitted segment acknowledged sooner than any RTT the path
    // has shown, the ACK is for an earlier copy: the time says nothing.
    if (rtt_us < tcp_min_rtt(tp) && (sacked & TCPCB_RETRANS))
        return;
    tp->rack.advanced = 1;
    tp->rack.rtt_us = rtt_us;
    if (tcp_skb_sent_after(xmit_time, tp->rack.mstamp, end_seq, tp->rack.end_seq)) {
        tp->rack.mstamp = xmit_time;
        tp->rack.end_seq = end_seq;
    }
}

void tcp_rack_reo_timeout(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 lost = tp->lost;
    u32 prior_inflight = tcp_packets_in_flight(tp);
    u32 timeout;
    tcp_rack_detect_loss(sk, &timeout);
    if (prior_inflight != tcp_packets_in_flight(tp)) {
        if (inet_csk(sk)->ca_state != TCP_CA_Recovery) {
            tcp_enter_recovery(sk, false);
            if (!inet_csk(sk)->ca_ops->cong_control)
                tcp_cwnd_reduction(sk, 1, int(tp->lost - lost), 0);
        }
        tcp_xmit_retransmit_queue(sk);
    }
    if (inet_csk(sk)->pending != ICSK_TIME_RETRANS)
        tcp_rearm_rto(sk);
}

void tcp_rack_update_reo_wnd(struct sock* sk, rate_sample* rs)
{
    tcp_sock* tp = tcp_sk(sk);
    if ((READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_recovery) & TCP_RACK_STATIC_REO_WND) || !rs->prior_delivered)
        return;
    // A D-SACK within a round of the last widening is of the same episode.
    if (before(rs->prior_delivered, tp->rack.last_delivered))
        tp->rack.dsack_seen = 0;
    if (tp->rack.dsack_seen) {
        tp->rack.reo_wnd_steps = u8(tp->rack.reo_wnd_steps < 0xff ? tp->rack.reo_wnd_steps + 1 : 0xff);
        tp->rack.dsack_seen = 0;
        tp->rack.last_delivered = tp->delivered;
        tp->rack.reo_wnd_persist = TCP_RACK_RECOVERY_THRESH;
    } else if (!tp->rack.reo_wnd_persist) {
        tp->rack.reo_wnd_steps = 1;
    }
}

void tcp_newreno_mark_lost(struct sock* sk, bool snd_una_advanced)
{
    const u8 state = inet_csk(sk)->ca_state;
    tcp_sock* tp = tcp_sk(sk);
    if (!((state < TCP_CA_Recovery && tp->sacked_out >= tp->reordering) ||
          (state == TCP_CA_Recovery && snd_una_advanced)))
        return;
    sk_buff* skb = tcp_rtx_queue_head(sk);
    if (!skb || (TCP_SKB_CB(skb)->sacked & TCPCB_LOST))
        return;
    // Only the first MSS is lost for sure.
    u32 mss = tcp_skb_mss(skb);
    if (tcp_skb_pcount(skb) > 1 && skb->len > mss)
        tcp_fragment(sk, TCP_FRAG_IN_RTX_QUEUE, skb, mss, mss, GFP_ATOMIC);
    tcp_mark_skb_lost(sk, skb);
}

}  // namespace orvek
