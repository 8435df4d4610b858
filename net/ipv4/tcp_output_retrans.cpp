// Retransmission and tail loss probes.
//
// TODO(interim): not built yet: retransmission and tail loss probes. Each
// function below fails safe: it reports -EOPNOTSUPP (or the error its callers
// expect), drops the buffer it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

int __tcp_retransmit_skb(struct sock* sk, sk_buff* skb, int segs)
{
    return -EOPNOTSUPP;
}

int tcp_retransmit_skb(struct sock* sk, sk_buff* skb, int segs)
{
    return -EOPNOTSUPP;
}

void tcp_xmit_retransmit_queue(struct sock* sk) {}

bool tcp_schedule_loss_probe(struct sock* sk, bool advancing_rto)
{
    return false;
}

void tcp_send_loss_probe(struct sock* sk) {}

}  // namespace orvek
