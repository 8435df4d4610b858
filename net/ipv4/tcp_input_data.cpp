// Data reception: the in-order and out-of-order queues, coalescing,
// pruning and receive-buffer tuning.
//
// TODO(interim): not built yet: data reception and the out-of-order queue
// (every segment dropped). Each function below fails safe: it reports
// -EOPNOTSUPP (or the error its callers expect), drops the buffer it was
// given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

void tcp_rcv_space_adjust(struct sock* sk) {}

void tcp_data_ready(struct sock* sk) {}

void tcp_data_queue(struct sock* sk, sk_buff* skb)
{
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
}

int tcp_queue_rcv(struct sock* sk, sk_buff* skb, bool* fragstolen)
{
    return -EOPNOTSUPP;
}

bool tcp_try_coalesce(struct sock* sk, sk_buff* to, sk_buff* from, bool* fragstolen)
{
    return false;
}

int tcp_try_rmem_schedule(struct sock* sk, const sk_buff* skb, unsigned int size)
{
    return -EOPNOTSUPP;
}

bool tcp_prune_ofo_queue(struct sock* sk, const sk_buff* in_skb)
{
    return false;
}

void tcp_event_data_recv(struct sock* sk, sk_buff* skb) {}

void tcp_measure_rcv_mss(struct sock* sk, const sk_buff* skb) {}

void tcp_grow_window(struct sock* sk, const sk_buff* skb, bool adjust) {}

void __tcp_ecn_check_ce(struct sock* sk, const sk_buff* skb) {}

int tcp_send_rcvq(struct sock* sk, msghdr* msg, size_t size)
{
    return -EOPNOTSUPP;
}

void tcp_rbtree_insert(rb_root* root, sk_buff* skb) {}

}  // namespace orvek
