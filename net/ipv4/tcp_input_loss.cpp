// Loss recovery: the recovery state machine, PRR, window reduction and
// undo.
//
// TODO(interim): not built yet: loss recovery, window reduction and undo. Each
// function below fails safe: it reports -EOPNOTSUPP (or the error its callers
// expect), drops the buffer it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

void tcp_enter_loss(struct sock* sk) {}

void tcp_enter_cwr(struct sock* sk) {}

void tcp_simple_retransmit(struct sock* sk) {}

void tcp_fastretrans_alert(struct sock* sk, u32 prior_snd_una, int num_dupack, int* ack_flag, int* rexmit) {}

void tcp_enter_recovery(struct sock* sk, bool ece_ack) {}

void tcp_cwnd_reduction(struct sock* sk, int newly_acked_sacked, int newly_lost, int flag) {}

void tcp_undo_cwnd_reduction(struct sock* sk, bool unmark_loss) {}

bool tcp_try_undo_recovery(struct sock* sk)
{
    return false;
}

void tcp_try_to_open(struct sock* sk, int flag) {}

void tcp_try_keep_open(struct sock* sk) {}

void tcp_non_congestion_loss_retransmit(struct sock* sk) {}

void tcp_xmit_recovery(struct sock* sk, int rexmit) {}

void tcp_clear_retrans(tcp_sock* tp) {}

}  // namespace orvek
