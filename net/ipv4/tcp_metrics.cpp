// The TCP metrics cache.
//
// TODO(interim): not built yet: the metrics cache. Each function below fails
// safe: it reports -EOPNOTSUPP (or the error its callers expect), drops the
// buffer it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

void tcp_update_metrics(struct sock* sk) {}

void tcp_init_metrics(struct sock* sk) {}

bool tcp_peer_is_proven(request_sock* req, dst_entry* dst)
{
    return false;
}

void tcp_fastopen_cache_get(struct sock* sk, u16* mss, tcp_fastopen_cookie* cookie) {}

void tcp_fastopen_cache_set(struct sock* sk, u16 mss, tcp_fastopen_cookie* cookie, bool syn_lost, u16 try_exp) {}

void tcp_metrics_init() {}

void tcp_metrics_flush_all(net* net) {}

}  // namespace orvek
