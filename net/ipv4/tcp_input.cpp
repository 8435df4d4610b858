// Receive of a synchronised connection: header prediction, the slow
// path, segment validation, challenge ACKs, RST, FIN and urgent data.
//
// TODO(interim): not built yet: the established receive path and segment
// validation (every segment dropped). Each function below fails safe: it
// reports -EOPNOTSUPP (or the error its callers expect), drops the buffer it
// was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

void tcp_rcv_established(struct sock* sk, sk_buff* skb)
{
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
}

bool tcp_oow_rate_limited(net* net, const sk_buff* skb, int mib_idx, u32* last_oow_ack_time)
{
    return false;
}

void tcp_reset(struct sock* sk, sk_buff* skb) {}

void tcp_done_with_error(struct sock* sk, int err) {}

void tcp_fin(struct sock* sk) {}

bool tcp_validate_incoming(struct sock* sk, sk_buff* skb, const tcphdr* th, int syn_inerr)
{
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    return false;
}

void tcp_send_challenge_ack(struct sock* sk) {}

void tcp_reqsk_send_challenge_ack(struct sock* sk, sk_buff* skb, request_sock* req) {}

void tcp_urg(struct sock* sk, sk_buff* skb, const tcphdr* th) {}

void tcp_drop_reason(struct sock* sk, sk_buff* skb, skb_drop_reason reason)
{
    sk_drops_add(sk);
    kfree_skb_reason(skb, reason);
}

}  // namespace orvek
