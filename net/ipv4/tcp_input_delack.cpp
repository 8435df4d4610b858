// ACK decisions: quick, delayed and compressed ACKs, duplicate ACKs and
// D-SACK blocks.
//
// TODO(interim): not built yet: the ACK decisions. Each function below fails
// safe: it reports -EOPNOTSUPP (or the error its callers expect), drops the
// buffer it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

void __tcp_ack_snd_check(struct sock* sk, int ofo_possible) {}

void tcp_send_dupack(struct sock* sk, const sk_buff* skb) {}

void tcp_sack_compress_send_ack(struct sock* sk) {}

void tcp_enter_quickack_mode(struct sock* sk, unsigned int max_quickacks) {}

void tcp_dsack_set(struct sock* sk, u32 seq, u32 end_seq) {}

}  // namespace orvek
