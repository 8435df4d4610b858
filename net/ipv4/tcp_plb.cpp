// Protective load balancing.
//
// TODO(interim): not built yet: protective load balancing. Each function below
// fails safe: it reports -EOPNOTSUPP (or the error its callers expect), drops
// the buffer it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

void tcp_plb_update_state(const struct sock* sk, tcp_plb_state* plb, int cong_ratio) {}

void tcp_plb_check_rehash(struct sock* sk, tcp_plb_state* plb) {}

void tcp_plb_update_state_upon_rto(struct sock* sk, tcp_plb_state* plb) {}

}  // namespace orvek
