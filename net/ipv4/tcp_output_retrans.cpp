// Retransmission: one buffer of the retransmission tree (trimmed to what is
// unacknowledged, cut to the peer's window, small ones merged with their
// successors), the walk that resends what the scoreboard marks lost while
// the congestion window allows, and the tail loss probe with its timer.
//
// Everything runs under the socket lock (process or softirq context).
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/net_namespace.h>
#include <orvek/printk.h>
#include <orvek/skbuff.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

// Whether the buffer's fast clone, made by its last transmission, is still
// queued below TCP.
bool skb_fclone_busy(const struct sock* sk, const sk_buff* skb)
{
    if (skb->fclone != SKB_FCLONE_ORIG)
        return false;
    // The original is the first member of its pair.
    const auto* fclones = reinterpret_cast<const sk_buff_fclones*>(skb);
    return refcount_read(&fclones->fclone_ref) > 1 && READ_ONCE(fclones->skb2.sk) == sk;
}

// A copy still in a device queue makes a retransmission pointless: its
// completion (with the throttled bit set) restarts the flow instead.
bool skb_still_in_host_queue(struct sock* sk, const sk_buff* skb)
{
    if (skb_fclone_busy(sk, skb)) {
        set_bit(TSQ_THROTTLED, &sk->sk_tsq_flags);
        smp_mb();
        if (skb_fclone_busy(sk, skb))
            return true;
    }
    return false;
}

// Merges the buffer after skb in the tree into skb; false when the bytes
// could not move.
bool tcp_collapse_retrans(struct sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    sk_buff* next = skb_rb_next(skb);
    BUG_ON(tcp_skb_pcount(skb) != 1 || tcp_skb_pcount(next) != 1);
    const int next_len = int(next->len);
    if (next_len && tcp_skb_shift(skb, next, 1, next_len) <= 0)
        return false;
    tcp_highest_sack_replace(sk, next, skb);
    TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(next)->end_seq;
    TCP_SKB_CB(skb)->tcp_flags |= TCP_SKB_CB(next)->tcp_flags;
    TCP_SKB_CB(skb)->sacked |= TCP_SKB_CB(next)->sacked & TCPCB_EVER_RETRANS;
    TCP_SKB_CB(skb)->eor = TCP_SKB_CB(next)->eor;
    tcp_clear_retrans_hints_partial(tp);
    if (next == tp->retransmit_skb_hint)
        tp->retransmit_skb_hint = skb;
    tcp_adjust_pcount(sk, next, int(tcp_skb_pcount(next)));
    tcp_skb_collapse_tstamp(skb, next);
    tcp_rtx_queue_unlink_and_free(next, sk);
    return true;
}

// Whether a buffer may be merged into the one before it.
bool tcp_can_collapse(const struct sock* sk, const sk_buff* skb)
{
    if (tcp_skb_pcount(skb) > 1)
        return false;
    if (skb_cloned(skb))
        return false;
    // A SACKed buffer's bytes are at the receiver already.
    return !(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED);
}

// Merges the small buffers after to into it while they fit space bytes and
// the peer's window.
void tcp_retrans_try_collapse(struct sock* sk, sk_buff* to, int space)
{
    const tcp_sock* tp = tcp_sk(sk);
    if (!READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_retrans_collapse))
        return;
    if (TCP_SKB_CB(to)->tcp_flags & TCPHDR_SYN)
        return;
    bool first = true;
    // to itself first (its length counts, nothing merges), then each
    // successor; the one after a merged buffer is taken before it goes.
    for (sk_buff *skb = to, *tmp; skb; skb = tmp) {
        tmp = skb_rb_next(skb);
        if (!tcp_can_collapse(sk, skb) || !tcp_skb_can_collapse(to, skb))
            break;
        space -= int(skb->len);
        if (first) {
            first = false;
            continue;
        }
        if (space < 0)
            break;
        if (after(TCP_SKB_CB(skb)->end_seq, tcp_wnd_end(tp)))
            break;
        if (!tcp_collapse_retrans(sk, to))
            break;
    }
}

}  // namespace

int __tcp_retransmit_skb(struct sock* sk, sk_buff* skb, int segs)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    // A probe overtaken by a retransmission proves nothing.
    if (icsk->mtup.probe_size)
        icsk->mtup.probe_size = 0;
    if (skb_still_in_host_queue(sk, skb))
        return -EBUSY;

    if (before(TCP_SKB_CB(skb)->seq, tp->snd_una)) {
        // The SYN of a Fast Open SYN-ACK'd connection was acknowledged.
        if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN) {
            TCP_SKB_CB(skb)->tcp_flags &= u8(~TCPHDR_SYN);
            TCP_SKB_CB(skb)->seq++;
        }
        if (before(TCP_SKB_CB(skb)->end_seq, tp->snd_una)) {
            WARN_ON_ONCE(1);
            return -EINVAL;
        }
        if (before(TCP_SKB_CB(skb)->seq, tp->snd_una) && tcp_trim_head(sk, skb, tp->snd_una - TCP_SKB_CB(skb)->seq))
            return -ENOMEM;
    }

    if (icsk->af_ops->rebuild_header(sk))
        return -EHOSTUNREACH;

    const unsigned cur_mss = tcp_current_mss(sk);
    int avail_wnd = int(tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq);
    // With the window shut, only the first unacknowledged segment goes, as
    // a window probe.
    if (avail_wnd <= 0) {
        if (TCP_SKB_CB(skb)->seq != tp->snd_una)
            return -EAGAIN;
        avail_wnd = int(cur_mss);
    }
    u32 len = cur_mss * u32(segs);
    if (len > u32(avail_wnd)) {
        len = u32(avail_wnd) / cur_mss * cur_mss;
        if (!len)
            len = u32(avail_wnd);
    }
    if (skb->len > len) {
        if (tcp_fragment(sk, TCP_FRAG_IN_RTX_QUEUE, skb, len, cur_mss, GFP_ATOMIC))
            return -ENOMEM;
    } else {
        if (skb_cloned(skb) && __skb_unclone_keeptruesize(skb, GFP_ATOMIC))
            return -ENOMEM;
        int diff = int(tcp_skb_pcount(skb));
        tcp_set_skb_tso_segs(skb, cur_mss);
        diff -= int(tcp_skb_pcount(skb));
        if (diff)
            tcp_adjust_pcount(sk, skb, diff);
        int room = avail_wnd < int(cur_mss) ? avail_wnd : int(cur_mss);
        if (int(skb->len) < room)
            tcp_retrans_try_collapse(sk, skb, room);
    }

    // A peer that dropped the ECN handshake's SYN may not understand it.
    if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN_ECN) == TCPHDR_SYN_ECN &&
        READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_ecn_fallback))
        TCP_SKB_CB(skb)->tcp_flags &= u8(~(TCPHDR_ECE | TCPHDR_CWR));

    const unsigned pcount = tcp_skb_pcount(skb);
    tp->total_retrans += pcount;
    tp->bytes_retrans += skb->len;

    int err;
    // A buffer whose data is misaligned or whose headroom no header field
    // can describe goes out as a fresh copy.
    if ((reinterpret_cast<unsigned long>(skb->data) & 3) || skb_headroom(skb) >= 0xFFFF) {
        list_head saved = skb->tsorted_anchor;
        tcp_skb_tsorted_anchor_cleanup(skb);
        sk_buff* nskb = __pskb_copy_fclone(skb, int(MAX_TCP_HEADER), GFP_ATOMIC, false);
        skb->tsorted_anchor = saved;
        if (nskb) {
            nskb->dev = nullptr;
            err = __tcp_transmit_skb(sk, nskb, 0, GFP_ATOMIC, tp->rcv_nxt);
        } else {
            err = -ENOBUFS;
        }
        if (!err) {
            tcp_update_skb_after_send(sk, skb, tp->tcp_wstamp_ns);
            tcp_rate_skb_sent(sk, skb);
        }
    } else {
        err = __tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC, tp->rcv_nxt);
    }
    TCP_SKB_CB(skb)->sacked |= TCPCB_EVER_RETRANS;
    return err;
}

int tcp_retransmit_skb(struct sock* sk, sk_buff* skb, int segs)
{
    tcp_sock* tp = tcp_sk(sk);
    int err = __tcp_retransmit_skb(sk, skb, segs);
    if (!err) {
        TCP_SKB_CB(skb)->sacked |= TCPCB_RETRANS;
        tp->retrans_out += tcp_skb_pcount(skb);
    }
    // The episode's first retransmission dates it, success or not.
    if (!tp->retrans_stamp)
        tp->retrans_stamp = tcp_skb_timestamp_ms(skb);
    if (tp->undo_retrans < 0)
        tp->undo_retrans = 0;
    tp->undo_retrans += int(tcp_skb_pcount(skb));
    return err;
}

void tcp_xmit_retransmit_queue(struct sock* sk)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    if (!tp->packets_out)
        return;
    sk_buff* rtx_head = tcp_rtx_queue_head(sk);
    sk_buff* skb = tp->retransmit_skb_hint ? tp->retransmit_skb_hint : rtx_head;
    const u32 max_segs = tcp_tso_segs(sk, tcp_current_mss(sk));
    sk_buff* hole = nullptr;
    bool rearm_timer = false;
    for (; skb; skb = skb_rb_next(skb)) {
        if (tcp_pacing_check(sk))
            break;
        // Up to the first hole the walk never has to look back.
        if (!hole)
            tp->retransmit_skb_hint = skb;
        int segs = int(tcp_snd_cwnd(tp)) - int(tcp_packets_in_flight(tp));
        if (segs <= 0)
            break;
        if (u32(segs) > max_segs)
            segs = int(max_segs);
        const u8 sacked = TCP_SKB_CB(skb)->sacked;
        // Everything marked lost is resent.
        if (tp->retrans_out >= tp->lost_out)
            break;
        if (!(sacked & TCPCB_LOST)) {
            if (!hole && !(sacked & (TCPCB_SACKED_RETRANS | TCPCB_SACKED_ACKED)))
                hole = skb;
            continue;
        }
        if (sacked & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS))
            continue;
        if (tcp_small_queue_check(sk, skb, 1))
            break;
        if (tcp_retransmit_skb(sk, skb, segs))
            break;
        if (tcp_in_cwnd_reduction(sk))
            tp->prr_out += tcp_skb_pcount(skb);
        if (skb == rtx_head && icsk->pending != ICSK_TIME_REO_TIMEOUT)
            rearm_timer = true;
    }
    if (rearm_timer)
        tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->rto, TCP_RTO_MAX);
}

bool tcp_schedule_loss_probe(struct sock* sk, bool advancing_rto)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    // A Fast Open child still in its handshake has its SYN-ACK timer.
    if (READ_ONCE(tp->fastopen_rsk))
        return false;
    const u8 early_retrans = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_early_retrans);
    if ((early_retrans != 3 && early_retrans != 4) || !tp->packets_out || !tcp_is_sack(tp) ||
        (icsk->ca_state != TCP_CA_Open && icsk->ca_state != TCP_CA_CWR))
        return false;

    // Twice the smoothed RTT, and for a lone segment room for the peer's
    // delayed ACK.
    u32 timeout;
    if (tp->srtt_us) {
        timeout = tp->srtt_us >> 2;
        if (tp->packets_out == 1)
            timeout += tcp_rto_min_us(sk);
        else
            timeout += TCP_TIMEOUT_MIN_US;
        timeout = u32(usecs_to_jiffies(timeout));
    } else {
        timeout = TCP_TIMEOUT_INIT;
    }

    // Never later than the retransmission timeout.
    s64 rto_delta_us;
    const sk_buff* head = tcp_rtx_queue_head(sk);
    if (advancing_rto) {
        rto_delta_us = s64(jiffies_to_usecs(icsk->rto));
    } else if (!head) {
        WARN_ONCE(true,
                  "rtx queue emtpy: out:%u sacked:%u lost:%u retrans:%u tlp_high_seq:%u sk_state:%u ca_state:%u "
                  "advmss:%u mss_cache:%u pmtu:%u\n",
                  tp->packets_out, tp->sacked_out, tp->lost_out, tp->retrans_out, tp->tlp_high_seq, sk->sk_state,
                  icsk->ca_state, tp->advmss, tp->mss_cache, icsk->pmtu_cookie);
        rto_delta_us = s64(jiffies_to_usecs(icsk->rto));
    } else {
        rto_delta_us = s64(tcp_skb_timestamp_us(head) + jiffies_to_usecs(icsk->rto)) - s64(tp->tcp_mstamp);
    }
    if (rto_delta_us > 0) {
        u32 rto_delta = u32(usecs_to_jiffies(u32(rto_delta_us)));
        if (rto_delta < timeout)
            timeout = rto_delta;
    }
    tcp_reset_xmit_timer(sk, ICSK_TIME_LOSS_PROBE, timeout, TCP_RTO_MAX);
    return true;
}

void tcp_send_loss_probe(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    const int mss = int(tcp_current_mss(sk));
    // One probe per tail-loss episode.
    if (tp->tlp_high_seq)
        goto rearm_timer;
    tp->tlp_retrans = 0;
    {
        // New data, if the peer's window takes it, probes as well.
        sk_buff* skb = tcp_send_head(sk);
        if (skb) {
            u32 end = TCP_SKB_CB(skb)->end_seq;
            if (skb->len > u32(mss))
                end = TCP_SKB_CB(skb)->seq + u32(mss);
            if (!after(end, tcp_wnd_end(tp))) {
                const u32 pcount = tp->packets_out;
                tcp_write_xmit(sk, unsigned(mss), TCP_NAGLE_OFF, 2, GFP_ATOMIC);
                if (tp->packets_out > pcount)
                    goto probe_sent;
                goto rearm_timer;
            }
        }
        skb = skb_rb_last(&tp->tcp_rtx_queue);
        if (!skb) {
            WARN_ONCE(tp->packets_out, "invalid inflight: %u state %u cwnd %u mss %d\n", tp->packets_out,
                      sk->sk_state, tcp_snd_cwnd(tp), mss);
            inet_csk(sk)->pending = 0;
            return;
        }
        if (skb_still_in_host_queue(sk, skb))
            goto rearm_timer;
        const int pcount = int(tcp_skb_pcount(skb));
        if (WARN_ON(!pcount))
            goto rearm_timer;
        // Only the last segment is resent.
        if (pcount > 1 && skb->len > u32((pcount - 1) * mss)) {
            if (tcp_fragment(sk, TCP_FRAG_IN_RTX_QUEUE, skb, u32((pcount - 1) * mss), unsigned(mss), GFP_ATOMIC))
                goto rearm_timer;
            skb = skb_rb_next(skb);
        }
        if (WARN_ON(!skb || !tcp_skb_pcount(skb)))
            goto rearm_timer;
        if (__tcp_retransmit_skb(sk, skb, 1))
            goto rearm_timer;
        tp->tlp_retrans = 1;
    }
probe_sent:
    // The probe's ACK tells whether it repaired a loss.
    tp->tlp_high_seq = tp->snd_nxt;
    // The re-arm below starts from now.
    inet_csk(sk)->pending = 0;
rearm_timer:
    tcp_rearm_rto(sk);
}

}  // namespace orvek
