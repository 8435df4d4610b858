// The SACK scoreboard: SACK and D-SACK tagging, reordering and loss
// marking.
//
// TODO(interim): not built yet: the SACK scoreboard and loss marking. Each
// function below fails safe: it reports -EOPNOTSUPP (or the error its callers
// expect), drops the buffer it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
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

void tcp_add_reno_sack(struct sock* sk, int num_dupack, bool ece_ack) {}

void tcp_mark_head_lost(struct sock* sk, int packets, int mark_head) {}

void tcp_identify_packet_loss(struct sock* sk, int* ack_flag) {}

}  // namespace orvek
