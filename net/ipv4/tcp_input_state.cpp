// Segments in the other states: handshake completion, simultaneous open,
// Fast Open results and the closing states.
//
// TODO(interim): not built yet: the state machine of the other states (every
// segment dropped). Each function below fails safe: it reports -EOPNOTSUPP (or
// the error its callers expect), drops the buffer it was given, finds nothing
// or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

int tcp_rcv_state_process(struct sock* sk, sk_buff* skb)
{
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    return 0;
}

void tcp_finish_connect(struct sock* sk, sk_buff* skb) {}

void tcp_init_transfer(struct sock* sk, int bpf_op, sk_buff* skb) {}

void tcp_initialize_rcv_mss(struct sock* sk) {}

u32 tcp_init_cwnd(const tcp_sock* tp, const dst_entry* dst)
{
    return TCP_INIT_CWND;
}

void tcp_rcv_synrecv_state_fastopen(struct sock* sk) {}

}  // namespace orvek
