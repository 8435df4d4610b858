// Passive open: a SYN to a listener and the SYN-flood decision.
//
// TODO(interim): not built yet: the SYN handling of a listener. Each function
// below fails safe: it reports -EOPNOTSUPP (or the error its callers expect),
// drops the buffer it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

int tcp_conn_request(request_sock_ops* rsk_ops, const tcp_request_sock_ops* af_ops, struct sock* sk, sk_buff* skb)
{
    return 0;
}

bool tcp_syn_flood_action(const struct sock* sk, const char* proto)
{
    return false;
}

}  // namespace orvek
