// Delivery-rate sampling.
//
// TODO(interim): not built yet: delivery-rate sampling. Each function below
// fails safe: it reports -EOPNOTSUPP (or the error its callers expect), drops
// the buffer it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

void tcp_rate_check_app_limited(struct sock* sk) {}

void tcp_rate_skb_sent(struct sock* sk, sk_buff* skb) {}

void tcp_rate_skb_delivered(struct sock* sk, sk_buff* skb, rate_sample* rs) {}

void tcp_rate_gen(struct sock* sk, u32 delivered, u32 lost, bool is_sack_reneg, rate_sample* rs) {}

}  // namespace orvek
