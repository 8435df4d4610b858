// The SACK scoreboard: SACK and D-SACK tagging, reordering and loss
// marking.
//
// TODO(interim): not built yet: the SACK scoreboard and loss marking. Each
// function below fails safe: it reports -EOPNOTSUPP (or the error its callers
// expect), drops the buffer it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/net_namespace.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

void tcp_mark_skb_lost(struct sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    if (tcb->sacked & TCPCB_SACKED_ACKED)
        return;
    // Retransmission starts at the lowest lost segment.
    sk_buff* hint = tp->retransmit_skb_hint;
    if ((!hint && tp->retrans_out >= tp->lost_out) || (hint && before(tcb->seq, TCP_SKB_CB(hint)->seq)))
        tp->retransmit_skb_hint = skb;
    u32 pcount = tcp_skb_pcount(skb);
    if (tcb->sacked & TCPCB_LOST) {
        if (tcb->sacked & TCPCB_SACKED_RETRANS) {
            // Its retransmission is lost too.
            tcb->sacked &= u8(~TCPCB_SACKED_RETRANS);
            tp->retrans_out -= pcount;
            tp->lost += pcount;
        }
        return;
    }
    tp->lost_out += pcount;
    tcb->sacked |= TCPCB_LOST;
    tp->lost += pcount;
}

int tcp_sacktag_write_queue(struct sock* sk, const sk_buff* ack_skb, u32 prior_snd_una, tcp_sacktag_state* state)
{
    return -EOPNOTSUPP;
}

int tcp_skb_shift(sk_buff* to, sk_buff* from, int pcount, int shiftlen)
{
    return -EOPNOTSUPP;
}

void tcp_dsack_extend(struct sock* sk, u32 seq, u32 end_seq)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tp->rx_opt.dsack) {
        tcp_dsack_set(sk, seq, end_seq);
        return;
    }
    // Widen the pending block when the new range touches it.
    tcp_sack_extend(&tp->duplicate_sack[0], seq, end_seq);
}

void tcp_check_sack_reordering(struct sock* sk, u32 low_seq, unsigned int ts)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 fack = tcp_highest_sack_seq(tp);
    if (!before(low_seq, fack))
        return;
    u32 metric = fack - low_seq;
    if (metric > tp->reordering * tp->mss_cache && tp->mss_cache) {
        u32 segs = (metric + tp->mss_cache - 1) / tp->mss_cache;
        u32 max_reordering = u32(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_max_reordering));
        tp->reordering = segs < max_reordering ? segs : max_reordering;
    }
    tp->reord_seen++;
}

bool tcp_limit_reno_sacked(tcp_sock* tp)
{
    u32 lost = tp->lost_out > 1 ? tp->lost_out : 1;
    u32 holes = lost < tp->packets_out ? lost : tp->packets_out;
    if (tp->sacked_out + holes <= tp->packets_out)
        return false;
    tp->sacked_out = tp->packets_out - holes;
    return true;
}

namespace {

// Without SACK the duplicate ACKs stand for segments that arrived; they can
// never be more than the segments out less the holes. More means the
// network reordered: the reordering estimate is raised.
void tcp_check_reno_reordering(struct sock* sk, u32 addend)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tcp_limit_reno_sacked(tp))
        return;
    u32 max_reordering = u32(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_max_reordering));
    u32 reordering = tp->packets_out + addend;
    tp->reordering = reordering < max_reordering ? reordering : max_reordering;
    tp->reord_seen++;
}

}  // namespace

void tcp_add_reno_sack(struct sock* sk, int num_dupack, bool ece_ack)
{
    if (num_dupack <= 0)
        return;
    tcp_sock* tp = tcp_sk(sk);
    u32 prior_sacked = tp->sacked_out;
    tp->sacked_out += u32(num_dupack);
    tcp_check_reno_reordering(sk, 0);
    s32 delivered = s32(tp->sacked_out - prior_sacked);
    if (delivered > 0) {
        tp->delivered += u32(delivered);
        if (ece_ack)
            tp->delivered_ce += u32(delivered);
    }
    WARN_ON_ONCE(tcp_left_out(tp) > tp->packets_out);
}

void tcp_remove_reno_sacks(struct sock* sk, int acked, bool ece_ack)
{
    if (acked <= 0)
        return;
    tcp_sock* tp = tcp_sk(sk);
    u32 delivered = u32(acked) > tp->sacked_out ? u32(acked) - tp->sacked_out : 1;
    tp->delivered += delivered;
    if (ece_ack)
        tp->delivered_ce += delivered;
    if (u32(acked - 1) >= tp->sacked_out)
        tp->sacked_out = 0;
    else
        tp->sacked_out -= u32(acked - 1);
    tcp_check_reno_reordering(sk, u32(acked));
    WARN_ON_ONCE(tcp_left_out(tp) > tp->packets_out);
}

void tcp_mark_head_lost(struct sock* sk, int packets, int mark_head)
{
    tcp_sock* tp = tcp_sk(sk);
    const u32 loss_high = tp->snd_nxt;
    WARN_ON(packets > int(tp->packets_out));
    sk_buff* skb = tp->lost_skb_hint;
    int cnt;
    if (skb) {
        // The head was done already.
        if (mark_head && after(TCP_SKB_CB(skb)->seq, tp->snd_una))
            return;
        cnt = tp->lost_cnt_hint;
    } else {
        skb = tcp_rtx_queue_head(sk);
        cnt = 0;
    }
    for (; skb; skb = skb_rb_next(skb)) {
        // The hint moves on with the walk.
        tp->lost_skb_hint = skb;
        tp->lost_cnt_hint = cnt;
        if (after(TCP_SKB_CB(skb)->end_seq, loss_high))
            break;
        if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED)
            cnt += int(tcp_skb_pcount(skb));
        if (cnt > packets)
            break;
        if (!(TCP_SKB_CB(skb)->sacked & TCPCB_LOST))
            tcp_mark_skb_lost(sk, skb);
        if (mark_head)
            break;
    }
    WARN_ON_ONCE(tcp_left_out(tp) > tp->packets_out);
}

void tcp_identify_packet_loss(struct sock* sk, int* ack_flag)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tcp_rtx_queue_head(sk))
        return;
    if (tcp_is_reno(tp)) {
        tcp_newreno_mark_lost(sk, *ack_flag & ACKF_SND_UNA_ADVANCED);
    } else if (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_recovery) & 0x1) {
        u32 prior_retrans = tp->retrans_out;
        if (tcp_rack_mark_lost(sk))
            *ack_flag &= ~ACKF_SET_XMIT_TIMER;
        if (prior_retrans > tp->retrans_out)
            *ack_flag |= ACKF_LOST_RETRANS;
    }
}

}  // namespace orvek
