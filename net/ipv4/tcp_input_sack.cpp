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

void tcp_mark_skb_lost(struct sock* sk, sk_buff* skb) {}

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

void tcp_check_sack_reordering(struct sock* sk, u32 low_seq, unsigned int ts) {}

namespace {

// Without SACK the duplicate ACKs stand for segments that arrived; they can
// never be more than the segments out less the holes. More means the
// network reordered: the reordering estimate is raised.
void tcp_check_reno_reordering(struct sock* sk, u32 addend)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 lost = tp->lost_out > 1 ? tp->lost_out : 1;
    u32 holes = lost < tp->packets_out ? lost : tp->packets_out;
    if (tp->sacked_out + holes <= tp->packets_out)
        return;
    tp->sacked_out = tp->packets_out - holes;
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

void tcp_mark_head_lost(struct sock* sk, int packets, int mark_head) {}

void tcp_identify_packet_loss(struct sock* sk, int* ack_flag) {}

}  // namespace orvek
