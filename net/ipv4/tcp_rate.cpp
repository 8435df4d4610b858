// Delivery-rate sampling: every sent segment remembers how much the
// connection had delivered when it left and since when; when it is
// acknowledged, the most recently sent acknowledged segment turns that
// snapshot into a sample of segments delivered over an interval. The
// interval is the longer of the send phase and the ACK phase, so that ACK
// compression cannot make a rate look faster than the sender sent.
//
// Everything runs under the socket lock of the connection.
#include <orvek/export.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

void tcp_rate_skb_sent(struct sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    // A send with nothing in flight starts a new sampling window: the
    // interval must not include the idle time before it.
    if (!tp->packets_out) {
        u64 tstamp_us = tcp_skb_timestamp_us(skb);
        tp->first_tx_mstamp = tstamp_us;
        tp->delivered_mstamp = tstamp_us;
    }
    tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    tcb->tx.first_tx_mstamp = tp->first_tx_mstamp;
    tcb->tx.delivered_mstamp = tp->delivered_mstamp;
    tcb->tx.delivered = tp->delivered;
    tcb->tx.delivered_ce = tp->delivered_ce & 0xfffff;
    tcb->tx.is_app_limited = tp->app_limited ? 1 : 0;
}

void tcp_rate_skb_delivered(struct sock* sk, sk_buff* skb, rate_sample* rs)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_skb_cb* scb = TCP_SKB_CB(skb);
    if (!scb->tx.delivered_mstamp)
        return;
    u64 tx_tstamp = tcp_skb_timestamp_us(skb);
    // The most recently sent of the segments this ACK covers sets the
    // sample.
    if (!rs->prior_delivered || tcp_skb_sent_after(tx_tstamp, tp->first_tx_mstamp, scb->end_seq, rs->last_end_seq)) {
        rs->prior_delivered_ce = scb->tx.delivered_ce;
        rs->prior_delivered = scb->tx.delivered;
        rs->prior_mstamp = scb->tx.delivered_mstamp;
        rs->is_app_limited = scb->tx.is_app_limited;
        rs->is_retrans = scb->sacked & TCPCB_RETRANS;
        rs->last_end_seq = scb->end_seq;
        tp->first_tx_mstamp = tx_tstamp;
        rs->interval_us = tx_tstamp > scb->tx.first_tx_mstamp ? long(tx_tstamp - scb->tx.first_tx_mstamp) : 0;
    }
    // A SACKed segment counts once: its later cumulative ACK is ignored.
    if (scb->sacked & TCPCB_SACKED_ACKED)
        scb->tx.delivered_mstamp = 0;
}

void tcp_rate_gen(struct sock* sk, u32 delivered, u32 lost, bool is_sack_reneg, rate_sample* rs)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tp->app_limited && after(tp->delivered, tp->app_limited))
        tp->app_limited = 0;
    if (delivered)
        tp->delivered_mstamp = tp->tcp_mstamp;
    rs->acked_sacked = delivered;
    rs->losses = int(lost);
    // Without a snapshot, or after reneging (the SACKed segments were not
    // delivered after all), there is nothing to measure.
    if (!rs->prior_mstamp || is_sack_reneg) {
        rs->delivered = -1;
        rs->interval_us = -1;
        return;
    }
    rs->delivered = s32(tp->delivered - rs->prior_delivered);
    rs->delivered_ce = s32((tp->delivered_ce - rs->prior_delivered_ce) & 0xfffff);
    u32 snd_us = u32(rs->interval_us);
    u32 ack_us = tp->tcp_mstamp > rs->prior_mstamp ? u32(tp->tcp_mstamp - rs->prior_mstamp) : 0;
    const u32 interval_us = snd_us > ack_us ? snd_us : ack_us;
    rs->interval_us = long(interval_us);
    rs->snd_interval_us = snd_us;
    rs->rcv_interval_us = ack_us;
    // Faster than one segment per minimum RTT is impossible: such a sample
    // comes from bad timing (ACK aggregation, delayed ACKs), not the path.
    // Compared unsigned: before any RTT sample the minimum is all ones
    // (which a 32-bit long would read as -1) and no interval passes.
    if (interval_us < tcp_min_rtt(tp)) {
        rs->interval_us = -1;
        return;
    }
    // An application-limited sample may only raise the recorded rate.
    if (!rs->is_app_limited ||
        u64(u32(rs->delivered)) * tp->rate_interval_us >= u64(tp->rate_delivered) * u64(rs->interval_us)) {
        tp->rate_delivered = u32(rs->delivered);
        tp->rate_interval_us = u32(rs->interval_us);
        tp->rate_app_limited = rs->is_app_limited;
    }
}

void tcp_rate_check_app_limited(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tp->write_seq - tp->snd_nxt < tp->mss_cache && sk_wmem_alloc_get(sk) < int(SKB_TRUESIZE(1)) &&
        tcp_packets_in_flight(tp) < tcp_snd_cwnd(tp) && tp->lost_out <= tp->retrans_out) {
        u32 app_limited = tp->delivered + tcp_packets_in_flight(tp);
        tp->app_limited = app_limited ? app_limited : 1;
    }
}

EXPORT_SYMBOL(tcp_rate_check_app_limited);

}  // namespace orvek
