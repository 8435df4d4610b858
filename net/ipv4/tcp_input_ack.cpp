// ACK processing: refusing ACKs of unsent or long-acknowledged data, the
// send window, cleaning the retransmit queue, the RTT estimator and the
// retransmission timeout, the congestion control's hooks, the loss-probe
// episode, the pacing rate, and the writers' wake-up with send-buffer
// growth.
//
// Everything runs with the socket owned. The pacing rate is stored once,
// since the packet scheduler reads it without the lock.
#include <orvek/atomic.h>
#include <orvek/errno.h>
#include <orvek/errqueue.h>
#include <orvek/export.h>
#include <orvek/jiffies.h>
#include <orvek/rcupdate.h>
#include <orvek/bitops.h>
#include <orvek/net_namespace.h>
#include <orvek/printk.h>
#include <orvek/skbuff.h>
#include <orvek/tcp.h>
#include <orvek/win_minmax.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

// Connections whose upper-layer protocol asked to hear of every cleaned
// ACK; negative: the hook is switched off.
atomic_t clean_acked_data_enabled;

// Per segment of the send buffer: the largest header reserve with the
// aligned shared info, and the aligned buffer record.
constexpr u32 TCP_SNDBUF_SEG_RESERVE = 576, TCP_SNDBUF_SKB_RECORD = 192;

void tcp_snd_una_update(tcp_sock* tp, u32 ack)
{
    u32 delta = ack - tp->snd_una;
    tp->bytes_acked += delta;
    WRITE_ONCE(tp->snd_una, ack);
}

int tcp_ack_update_window(struct sock* sk, const sk_buff* skb, u32 ack, u32 ack_seq)
{
    tcp_sock* tp = tcp_sk(sk);
    int flag = 0;
    u32 nwin = be16_to_cpu(tcp_hdr(skb)->window);
    if (!(tcp_hdr(skb)->flags & TCPHDR_SYN))
        nwin <<= tp->rx_opt.snd_wscale;

    if (tcp_may_update_window(tp, ack, ack_seq, nwin)) {
        flag |= ACKF_WIN_UPDATE;
        tcp_init_wl(tp, ack_seq);
        if (tp->snd_wnd != nwin) {
            tp->snd_wnd = nwin;
            tp->pred_flags = be32(0);
            tcp_fast_path_check(sk);
            if (tcp_send_head(sk))
                tcp_slow_start_after_idle_check(sk);
            if (nwin > tp->max_window) {
                tp->max_window = nwin;
                tcp_sync_mss(sk, inet_csk(sk)->pmtu_cookie);
            }
        }
    }
    tcp_snd_una_update(tp, ack);
    return flag;
}

// The zero-window probe after an ACK of nothing in flight: the window
// opened, or the probe timer runs on.
void tcp_ack_probe(struct sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    sk_buff* head = tcp_send_head(sk);
    if (!head)
        return;
    if (!after(TCP_SKB_CB(head)->end_seq, tcp_wnd_end(tcp_sk(sk)))) {
        icsk->backoff = 0;
        icsk->probes_tstamp = 0;
        inet_csk_clear_xmit_timer(sk, ICSK_TIME_PROBE0);
        return;
    }
    unsigned long when = tcp_probe0_when(sk, TCP_RTO_MAX);
    when = tcp_clamp_probe0_to_user_timeout(sk, u32(when));
    tcp_reset_xmit_timer(sk, ICSK_TIME_PROBE0, when, TCP_RTO_MAX);
}

// Whether a retransmission RACK would call spurious: sent before the
// segment it retransmits could have been acknowledged.
bool tcp_skb_spurious_retrans(const tcp_sock* tp, const sk_buff* skb)
{
    return (TCP_SKB_CB(skb)->sacked & TCPCB_RETRANS) && tp->retrans_stamp &&
           tcp_skb_timestamp_ms(skb) < tp->retrans_stamp;
}

// The acknowledgment timestamp a sender asked for, once the byte it keys
// on is acknowledged by this ACK.
void tcp_ack_tstamp(struct sock* sk, sk_buff* skb, const sk_buff* ack_skb, u32 prior_snd_una)
{
    if (!TCP_SKB_CB(skb)->txstamp_ack)
        return;
    u32 key = skb_shinfo(skb)->ts_key;
    if (!before(key, prior_snd_una) && before(key, tcp_sk(sk)->snd_una))
        __skb_tstamp_tx(skb, ack_skb, nullptr, sk, SCM_TSTAMP_ACK);
}

// A path-MTU probe got through: the window is rescaled to the larger
// segments and the search moves up.
void tcp_mtup_probe_success(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    tp->prior_ssthresh = tcp_current_ssthresh(sk);
    u64 val = u64(tcp_snd_cwnd(tp)) * u32(tcp_mss_to_mtu(sk, int(tp->mss_cache)));
    val /= icsk->mtup.probe_size;
    tcp_snd_cwnd_set(tp, val ? u32(val) : 1);
    tp->snd_cwnd_cnt = 0;
    tp->snd_cwnd_stamp = tcp_jiffies32();
    tp->snd_ssthresh = tcp_current_ssthresh(sk);
    icsk->mtup.search_low = int(icsk->mtup.probe_size);
    icsk->mtup.probe_size = 0;
    tcp_sync_mss(sk, icsk->pmtu_cookie);
}

// Removes what the ACK covers from the retransmit queue, with the counters,
// the RTT samples and the congestion control's packet hook. Returns flags.
int tcp_clean_rtx_queue(struct sock* sk, const sk_buff* ack_skb, u32 prior_fack, u32 prior_snd_una,
                        tcp_sacktag_state* sack, bool ece_ack)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    u64 first_ackt = 0, last_ackt = 0;
    u32 prior_sacked = tp->sacked_out;
    u32 reord = tp->snd_nxt;
    sk_buff* skb = tcp_rtx_queue_head(sk);
    sk_buff* next;
    bool fully_acked = true;
    long sack_rtt_us = -1, seq_rtt_us = -1, ca_rtt_us = -1;
    u32 pkts_acked = 0;
    bool rtt_update;
    int flag = 0;

    for (; skb; skb = next) {
        tcp_skb_cb* scb = TCP_SKB_CB(skb);
        u8 sacked = scb->sacked;
        u32 acked_pcount;

        if (after(scb->end_seq, tp->snd_una)) {
            if (tcp_skb_pcount(skb) == 1 || !after(tp->snd_una, scb->seq))
                break;
            // A buffer of several segments, partly acknowledged.
            u32 packets_before = tcp_skb_pcount(skb);
            if (tcp_trim_head(sk, skb, tp->snd_una - scb->seq))
                break;
            acked_pcount = packets_before - tcp_skb_pcount(skb);
            if (!acked_pcount)
                break;
            fully_acked = false;
        } else {
            acked_pcount = tcp_skb_pcount(skb);
        }

        if (sacked & TCPCB_RETRANS) {
            if (sacked & TCPCB_SACKED_RETRANS)
                tp->retrans_out -= acked_pcount;
            flag |= ACKF_RETRANS_DATA_ACKED;
        } else if (!(sacked & TCPCB_SACKED_ACKED)) {
            last_ackt = tcp_skb_timestamp_us(skb);
            if (!first_ackt)
                first_ackt = last_ackt;
            if (before(scb->seq, reord))
                reord = scb->seq;
            if (!after(scb->end_seq, tp->high_seq))
                flag |= ACKF_ORIG_SACK_ACKED;
        }

        if (sacked & TCPCB_SACKED_ACKED) {
            tp->sacked_out -= acked_pcount;
        } else if (tcp_is_sack(tp)) {
            tp->delivered += acked_pcount;
            if (ece_ack)
                tp->delivered_ce += acked_pcount;
            if (!tcp_skb_spurious_retrans(tp, skb))
                tcp_rack_advance(tp, sacked, scb->end_seq, tcp_skb_timestamp_us(skb));
        }
        if (sacked & TCPCB_LOST)
            tp->lost_out -= acked_pcount;

        tp->packets_out -= acked_pcount;
        pkts_acked += acked_pcount;
        tcp_rate_skb_delivered(sk, skb, sack->rate);

        if (!(scb->tcp_flags & TCPHDR_SYN)) {
            flag |= ACKF_DATA_ACKED;
        } else {
            flag |= ACKF_SYN_ACKED;
            tp->retrans_stamp = 0;
        }
        if (!fully_acked)
            break;

        tcp_ack_tstamp(sk, skb, ack_skb, prior_snd_una);
        next = skb_rb_next(skb);
        if (skb == tp->retransmit_skb_hint)
            tp->retransmit_skb_hint = nullptr;
        if (skb == tp->lost_skb_hint)
            tp->lost_skb_hint = nullptr;
        tcp_highest_sack_replace(sk, skb, next);
        tcp_rtx_queue_unlink_and_free(skb, sk);
    }

    if (!skb)
        tcp_chrono_stop(sk, TCP_CHRONO_BUSY);
    // An urgent pointer the ACK has reached follows snd_una, the old
    // snd_una included: an active open starts with snd_up on the SYN's
    // sequence, and left behind it would keep the connection in urgent
    // mode, where Nagle and cork hold nothing back.
    if (between(tp->snd_up, prior_snd_una, tp->snd_una))
        tp->snd_up = tp->snd_una;
    if (skb) {
        tcp_ack_tstamp(sk, skb, ack_skb, prior_snd_una);
        if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED)
            flag |= ACKF_SACK_RENEGING;
    }

    // Karn: only data sent once gives a sample from its send time.
    if (first_ackt && !(flag & ACKF_RETRANS_DATA_ACKED)) {
        seq_rtt_us = long(tp->tcp_mstamp - first_ackt);
        ca_rtt_us = long(tp->tcp_mstamp - last_ackt);
        if (pkts_acked == 1 && fully_acked && !prior_sacked && tp->snd_una - prior_snd_una < tp->mss_cache &&
            sack->rate->prior_delivered + 1 == tp->delivered && !(flag & (ACKF_CA_ALERT | ACKF_SYN_ACKED)))
            flag |= ACKF_MAYBE_DELAYED;
    }
    if (sack->first_sackt) {
        sack_rtt_us = long(tp->tcp_mstamp - sack->first_sackt);
        ca_rtt_us = long(tp->tcp_mstamp - sack->last_sackt);
    }
    rtt_update = tcp_ack_update_rtt(sk, flag, seq_rtt_us, sack_rtt_us, ca_rtt_us, sack->rate);

    if (flag & ACKF_ACKED) {
        flag |= ACKF_SET_XMIT_TIMER;
        if (icsk->mtup.probe_size && !before(tp->snd_una, tp->mtu_probe.probe_seq_end))
            tcp_mtup_probe_success(sk);
        if (tcp_is_reno(tp)) {
            tcp_remove_reno_sacks(sk, int(pkts_acked), ece_ack);
            // A retransmission acknowledged may have been what the peer
            // held, so the ACK says nothing about reordering.
            if (flag & ACKF_RETRANS_DATA_ACKED)
                flag &= ~ACKF_ORIG_SACK_ACKED;
        } else {
            if (before(reord, prior_fack))
                tcp_check_sack_reordering(sk, reord, 0);
            u32 delta = prior_sacked - tp->sacked_out;
            tp->lost_cnt_hint -= s32(delta < u32(tp->lost_cnt_hint) ? delta : u32(tp->lost_cnt_hint));
        }
    } else if (skb && rtt_update && sack_rtt_us >= 0 &&
               sack_rtt_us > long(tp->tcp_mstamp - tcp_skb_timestamp_us(skb))) {
        // Data sent after the head's last transmission was SACKed: the
        // head's timer must not be pushed on by it.
        flag |= ACKF_SET_XMIT_TIMER;
    }

    if (icsk->ca_ops && icsk->ca_ops->pkts_acked) {
        ack_sample sample = {.pkts_acked = pkts_acked,
                             .rtt_us = s32(sack->rate->rtt_us),
                             .in_flight = tp->mss_cache * (tp->delivered - sack->rate->prior_delivered)};
        icsk->ca_ops->pkts_acked(sk, &sample);
    }

    if (WARN_ON_ONCE(s32(tp->sacked_out) < 0 || s32(tp->lost_out) < 0 || s32(tp->retrans_out) < 0)) {
        // Counted below zero: the scoreboard is rebuilt by later ACKs.
    }
    if (!tp->packets_out && tcp_is_sack(tp)) {
        tp->lost_out = 0;
        tp->sacked_out = 0;
        tp->retrans_out = 0;
    }
    return flag;
}

// Whether the window may grow on this ACK: with much reordering seen any
// forward progress counts, else only newly acknowledged data.
bool tcp_may_raise_cwnd(const struct sock* sk, int flag)
{
    const tcp_sock* tp = tcp_sk(sk);
    if (tp->reordering > u32(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_reordering)))
        return flag & ACKF_FORWARD_PROGRESS;
    return flag & ACKF_DATA_ACKED;
}

void tcp_cong_control(struct sock* sk, u32 ack, u32 acked_sacked, int flag, const rate_sample* rs)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    if (!icsk->ca_ops)
        return;
    if (icsk->ca_ops->cong_control) {
        icsk->ca_ops->cong_control(sk, rs);
        return;
    }
    if (tcp_in_cwnd_reduction(sk)) {
        tcp_cwnd_reduction(sk, int(acked_sacked), rs->losses, flag);
    } else if (tcp_may_raise_cwnd(sk, flag)) {
        icsk->ca_ops->cong_avoid(sk, ack, acked_sacked);
        tcp_sk(sk)->snd_cwnd_stamp = tcp_jiffies32();
    }
    tcp_update_pacing_rate(sk);
}

// A route that carries data forward (or answers) is confirmed for the
// neighbour layer.
void tcp_ack_confirm_route(struct sock* sk) { sk_dst_confirm(sk); }

}  // namespace

void tcp_synack_rtt_meas(struct sock* sk, request_sock* req)
{
    rate_sample rs{};
    long rtt_us = -1;
    if (req && !req->num_retrans && tcp_rsk(req)->snt_synack) {
        s64 d = s64(tcp_sk(sk)->tcp_mstamp - tcp_rsk(req)->snt_synack);
        rtt_us = d < 0 ? -1 : long(d);
    }
    tcp_ack_update_rtt(sk, ACKF_SYN_ACKED, rtt_us, -1, rtt_us, &rs);
}

void tcp_rearm_rto(struct sock* sk)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);

    // The SYN-ACK of a pending Fast Open request owns the timer.
    if (READ_ONCE(tp->fastopen_rsk))
        return;
    if (!tp->packets_out) {
        inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
        return;
    }
    u32 rto = icsk->rto;
    if (icsk->pending == ICSK_TIME_REO_TIMEOUT || icsk->pending == ICSK_TIME_LOSS_PROBE) {
        // The time since the head was sent counts against the timeout.
        sk_buff* head = tcp_rtx_queue_head(sk);
        s64 delta_us;
        if (head) {
            delta_us = s64(tcp_skb_timestamp_us(head) + jiffies_to_usecs(rto)) - s64(tp->tcp_mstamp);
        } else {
            WARN_ONCE(true,
                      "rtx queue emtpy: out:%u sacked:%u lost:%u retrans:%u tlp_high_seq:%u sk_state:%u "
                      "ca_state:%u advmss:%u mss_cache:%u pmtu:%u\n",
                      tp->packets_out, tp->sacked_out, tp->lost_out, tp->retrans_out, tp->tlp_high_seq,
                      sk->sk_state, icsk->ca_state, tp->advmss, tp->mss_cache, icsk->pmtu_cookie);
            delta_us = jiffies_to_usecs(rto);
        }
        rto = u32(usecs_to_jiffies(u32(delta_us > 1 ? delta_us : 1)));
    }
    tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, rto, TCP_RTO_MAX);
}

void tcp_check_space(struct sock* sk)
{
    // The barrier pairs with the writer's: it sets no-space before it
    // looks at the queue again.
    smp_mb();
    if (!sk->sk_socket || !test_bit(SOCK_NOSPACE, &sk->sk_socket->flags))
        return;
    tcp_sock* tp = tcp_sk(sk);
    if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) {
        if (!READ_ONCE(tcp_memory_pressure) && sk_memory_allocated(sk) < sk->sk_prot->sysctl_mem[0] &&
            tcp_packets_in_flight(tp) < tcp_snd_cwnd(tp)) {
            tcp_sndbuf_expand(sk);
            tp->snd_cwnd_stamp = tcp_jiffies32();
        } else if (READ_ONCE(tcp_memory_pressure)) {
            int unused_mem = sk_unused_reserved_mem(sk);
            if (unused_mem > TCP_MIN_SNDBUF)
                WRITE_ONCE(sk->sk_sndbuf, unused_mem);
        }
    }
    sk->sk_write_space(sk);
    if (!test_bit(SOCK_NOSPACE, &sk->sk_socket->flags))
        tcp_chrono_stop(sk, TCP_CHRONO_SNDBUF_LIMITED);
}

void tcp_sndbuf_expand(struct sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    const tcp_congestion_ops* ca_ops = inet_csk(sk)->ca_ops;
    u32 mss = tp->rx_opt.mss_clamp > tp->mss_cache ? tp->rx_opt.mss_clamp : tp->mss_cache;
    u32 per_mss = u32(roundup_pow_of_two(mss + TCP_SNDBUF_SEG_RESERVE)) + TCP_SNDBUF_SKB_RECORD;
    u32 nr_segs = tcp_snd_cwnd(tp) > TCP_INIT_CWND ? tcp_snd_cwnd(tp) : TCP_INIT_CWND;
    if (tp->reordering + 1 > nr_segs)
        nr_segs = tp->reordering + 1;
    u64 sndmem = u64(ca_ops && ca_ops->sndbuf_expand ? ca_ops->sndbuf_expand(sk) : 2) * nr_segs * per_mss;
    if (u64(sk->sk_sndbuf) < sndmem) {
        int wmem2 = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_wmem[2]);
        WRITE_ONCE(sk->sk_sndbuf, sndmem < u64(wmem2) ? int(sndmem) : wmem2);
    }
}

void clean_acked_data_enable(inet_connection_sock* icsk, void (*cad)(struct sock* sk, u32 ack_seq))
{
    icsk->clean_acked = cad;
    // A negative count (more disables than enables) is left as it is.
    if (atomic_read(&clean_acked_data_enabled) >= 0)
        atomic_inc(&clean_acked_data_enabled);
}

void clean_acked_data_disable(inet_connection_sock* icsk)
{
    atomic_dec(&clean_acked_data_enabled);
    icsk->clean_acked = nullptr;
}

// The switch changes at once here: nothing is deferred.
void clean_acked_data_flush() {}

int tcp_ack(struct sock* sk, const sk_buff* skb, int flag)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    tcp_sacktag_state sack_state;
    clear_record(&sack_state);
    rate_sample rs;
    clear_record(&rs);
    u32 prior_snd_una = tp->snd_una;
    bool prior_sack_reneg = tp->is_sack_reneg;
    u32 ack_seq = TCP_SKB_CB(skb)->seq;
    u32 ack = TCP_SKB_CB(skb)->ack_seq;
    int num_dupack = 0;
    u32 prior_packets = tp->packets_out;
    u32 delivered = tp->delivered;
    u32 lost = tp->lost;
    int rexmit = REXMIT_NONE;
    u32 prior_fack;

    sack_state.first_sackt = 0;
    sack_state.rate = &rs;
    sack_state.sack_delivered = 0;

    if (before(ack, prior_snd_una)) {
        // Old: acceptable back to one window, at most what was ever
        // acknowledged (early in a connection that is less).
        u32 max_window = tp->max_window;
        if (u64(max_window) > tp->bytes_acked)
            max_window = u32(tp->bytes_acked);
        if (before(ack, prior_snd_una - max_window)) {
            if (!(flag & ACKF_NO_CHALLENGE))
                tcp_send_challenge_ack(sk);
            return -SKB_DROP_REASON_TCP_TOO_OLD_ACK;
        }
        goto old_ack;
    }
    if (after(ack, tp->snd_nxt))
        return -SKB_DROP_REASON_TCP_ACK_UNSENT_DATA;

    if (after(ack, prior_snd_una)) {
        flag |= ACKF_SND_UNA_ADVANCED;
        icsk->retransmits = 0;
        if (atomic_read(&clean_acked_data_enabled) > 0 && icsk->clean_acked)
            icsk->clean_acked(sk, ack);
    }

    prior_fack = tcp_is_sack(tp) ? tcp_highest_sack_seq(tp) : tp->snd_una;
    rs.prior_in_flight = tcp_packets_in_flight(tp);

    if (flag & ACKF_UPDATE_TS_RECENT)
        tcp_replace_ts_recent(tp, ack_seq);

    if ((flag & (ACKF_SLOWPATH | ACKF_SND_UNA_ADVANCED)) == ACKF_SND_UNA_ADVANCED) {
        // A forward advance of the fast path: nothing else to look at.
        tcp_init_wl(tp, ack_seq);
        tcp_snd_una_update(tp, ack);
        flag |= ACKF_WIN_UPDATE;
    } else {
        if (ack_seq != TCP_SKB_CB(skb)->end_seq)
            flag |= ACKF_DATA;
        flag |= tcp_ack_update_window(sk, skb, ack, ack_seq);
        if (TCP_SKB_CB(skb)->sacked)
            flag |= tcp_sacktag_write_queue(sk, skb, prior_snd_una, &sack_state);
        if ((tcp_hdr(skb)->flags & (TCPHDR_ECE | TCPHDR_SYN)) == TCPHDR_ECE && (tp->ecn_flags & TCP_ECN_OK))
            flag |= ACKF_ECE;
        if (sack_state.sack_delivered) {
            tp->delivered += sack_state.sack_delivered;
            if (flag & ACKF_ECE)
                tp->delivered_ce += sack_state.sack_delivered;
        }
    }

    // The peer saw our congestion reduction.
    if (tcp_hdr(skb)->flags & TCPHDR_CWR) {
        tp->ecn_flags &= u8(~TCP_ECN_DEMAND_CWR);
        if (TCP_SKB_CB(skb)->seq != TCP_SKB_CB(skb)->end_seq)
            icsk->ack.pending |= ICSK_ACK_NOW;
    }

    WRITE_ONCE(sk->sk_err_soft, 0);
    icsk->probes_out = 0;
    tp->rcv_tstamp = tcp_jiffies32();
    if (!prior_packets)
        goto no_queue;

    flag |= tcp_clean_rtx_queue(sk, skb, prior_fack, prior_snd_una, &sack_state, flag & ACKF_ECE);

    tcp_rack_update_reo_wnd(sk, &rs);
    tcp_in_ack_event(sk, u32(flag));
    if (tp->tlp_high_seq)
        tcp_process_tlp_ack(sk, ack, flag);

    if (!(flag & ACKF_NOT_DUP) || (flag & ACKF_CA_ALERT) || icsk->ca_state != TCP_CA_Open) {
        // A dubious ACK: recovery looks at it.
        if (!(flag & (ACKF_SND_UNA_ADVANCED | ACKF_NOT_DUP | ACKF_DSACKING))) {
            u16 segs = skb_shinfo(skb)->gso_segs;
            num_dupack = segs ? segs : 1;
        }
        tcp_fastretrans_alert(sk, prior_snd_una, num_dupack, &flag, &rexmit);
    }

    if (flag & ACKF_SET_XMIT_TIMER) {
        if (!tcp_schedule_loss_probe(sk, true))
            tcp_rearm_rto(sk);
    }
    if ((flag & ACKF_FORWARD_PROGRESS) || !(flag & ACKF_NOT_DUP))
        tcp_ack_confirm_route(sk);

    delivered = tp->delivered - delivered;
    lost = tp->lost - lost;
    rs.is_ack_delayed = flag & ACKF_MAYBE_DELAYED;
    tcp_rate_gen(sk, delivered, lost, prior_sack_reneg, &rs);
    tcp_cong_control(sk, ack, delivered, flag, &rs);
    tcp_xmit_recovery(sk, rexmit);
    return 1;

no_queue:
    tcp_in_ack_event(sk, u32(flag));
    if (flag & ACKF_DSACKING)
        tcp_fastretrans_alert(sk, prior_snd_una, num_dupack, &flag, &rexmit);
    tcp_ack_probe(sk);
    if (tp->tlp_high_seq)
        tcp_process_tlp_ack(sk, ack, flag);
    return 1;

old_ack:
    // Only its SACK blocks can tell something new.
    if (TCP_SKB_CB(skb)->sacked) {
        flag |= tcp_sacktag_write_queue(sk, skb, prior_snd_una, &sack_state);
        tcp_fastretrans_alert(sk, prior_snd_una, num_dupack, &flag, &rexmit);
        tcp_xmit_recovery(sk, rexmit);
    }
    return 0;
}

bool tcp_ack_update_rtt(struct sock* sk, int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us,
                        rate_sample* rs)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);

    if (seq_rtt_us < 0)
        seq_rtt_us = sack_rtt_us;
    // Timestamps tell one transmission from another, so they give a sample
    // even for retransmitted data.
    if (seq_rtt_us < 0 && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && (flag & ACKF_ACKED))
        seq_rtt_us = ca_rtt_us = tcp_rtt_tsopt_us(tp);
    rs->rtt_us = ca_rtt_us;
    if (seq_rtt_us < 0)
        return false;

    // The windowed minimum RTT, unless a delayed ACK would only raise it.
    u32 min_rtt = tcp_min_rtt(tp);
    if (!((flag & ACKF_MAYBE_DELAYED) && u32(ca_rtt_us) > min_rtt)) {
        u32 wlen = u32(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_min_rtt_wlen)) * HZ;
        u32 rtt_us = ca_rtt_us ? u32(ca_rtt_us) : jiffies_to_usecs(1);
        minmax_running_min(&tp->rtt_min, wlen, tcp_jiffies32(), rtt_us);
    }

    // Jacobson's estimator: srtt scaled by 8, the deviation by 4.
    long m = seq_rtt_us;
    u32 srtt = tp->srtt_us;
    if (srtt) {
        m -= long(srtt >> 3);
        srtt += u32(m);
        if (m < 0) {
            m = -m;
            m -= long(tp->mdev_us >> 2);
            // A falling RTT moves the deviation with a gain of 1/32 only.
            if (m > 0)
                m >>= 3;
        } else {
            m -= long(tp->mdev_us >> 2);
        }
        tp->mdev_us += u32(m);
        if (tp->mdev_us > tp->mdev_max_us) {
            tp->mdev_max_us = tp->mdev_us;
            if (tp->mdev_max_us > tp->rttvar_us)
                tp->rttvar_us = tp->mdev_max_us;
        }
        if (after(tp->snd_una, tp->rtt_seq)) {
            if (tp->mdev_max_us < tp->rttvar_us)
                tp->rttvar_us -= (tp->rttvar_us - tp->mdev_max_us) >> 2;
            tp->rtt_seq = tp->snd_nxt;
            tp->mdev_max_us = tcp_rto_min_us(sk);
        }
    } else {
        srtt = u32(m) << 3;
        tp->mdev_us = u32(m) << 1;
        u32 rto_min_us = tcp_rto_min_us(sk);
        tp->rttvar_us = tp->mdev_max_us = tp->mdev_us > rto_min_us ? tp->mdev_us : rto_min_us;
        tp->rtt_seq = tp->snd_nxt;
    }
    tp->srtt_us = srtt ? srtt : 1;

    unsigned long rto = usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us);
    icsk->rto = u32(rto < TCP_RTO_MAX ? rto : TCP_RTO_MAX);
    icsk->backoff = 0;
    return true;
}

void tcp_update_pacing_rate(struct sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    const net* net = sock_net(sk);
    // Bytes a second: mss × 8 × 10^6 / 100 × ratio (percent) × window over
    // srtt (µs × 8).
    u64 rate = u64(tp->mss_cache) * ((USEC_PER_SEC / 100) << 3);
    if (tcp_snd_cwnd(tp) < tp->snd_ssthresh / 2)
        rate *= u32(READ_ONCE(net->ipv4.sysctl_tcp_pacing_ss_ratio));
    else
        rate *= u32(READ_ONCE(net->ipv4.sysctl_tcp_pacing_ca_ratio));
    rate *= tcp_snd_cwnd(tp) > tp->packets_out ? tcp_snd_cwnd(tp) : tp->packets_out;
    if (tp->srtt_us)
        rate /= tp->srtt_us;
    u64 max_rate = READ_ONCE(sk->sk_max_pacing_rate);
    WRITE_ONCE(sk->sk_pacing_rate, (unsigned long)(rate < max_rate ? rate : max_rate));
}

void tcp_in_ack_event(struct sock* sk, u32 flags)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    if (!icsk->ca_ops || !icsk->ca_ops->in_ack_event)
        return;
    u32 ack_ev_flags = 0;
    if (flags & ACKF_WIN_UPDATE)
        ack_ev_flags |= CA_ACK_WIN_UPDATE;
    if (flags & ACKF_SLOWPATH) {
        ack_ev_flags |= CA_ACK_SLOWPATH;
        if (flags & ACKF_ECE)
            ack_ev_flags |= CA_ACK_ECE;
    }
    icsk->ca_ops->in_ack_event(sk, ack_ev_flags);
}

void tcp_process_tlp_ack(struct sock* sk, u32 ack, int flag)
{
    tcp_sock* tp = tcp_sk(sk);
    if (before(ack, tp->tlp_high_seq))
        return;
    if (!tp->tlp_retrans) {
        // The probe was new data: nothing to tell about a loss.
        tp->tlp_high_seq = 0;
    } else if (flag & ACKF_DSACK_TLP) {
        // Both the original and the probe arrived.
        tp->tlp_high_seq = 0;
    } else if (after(ack, tp->tlp_high_seq)) {
        // The probe repaired a loss: reduce the window once.
        tcp_init_cwnd_reduction(sk);
        tcp_set_ca_state(sk, TCP_CA_CWR);
        tcp_end_cwnd_reduction(sk);
        tcp_try_keep_open(sk);
    } else if (!(flag & (ACKF_SND_UNA_ADVANCED | ACKF_NOT_DUP | ACKF_DATA_SACKED))) {
        // A pure duplicate: the probe's answer.
        tp->tlp_high_seq = 0;
    }
}

EXPORT_SYMBOL(clean_acked_data_disable);
EXPORT_SYMBOL(clean_acked_data_enable);
EXPORT_SYMBOL(clean_acked_data_flush);

}  // namespace orvek
