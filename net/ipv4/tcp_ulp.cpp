// The upper-layer protocol registry and its attachment to sockets.
//
// TODO(interim): not built yet: the upper-layer protocol registry (no protocol
// can be registered). Each function below fails safe: it reports -EOPNOTSUPP
// (or the error its callers expect), drops the buffer it was given, finds
// nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

int tcp_register_ulp(tcp_ulp_ops* ulp)
{
    return -EOPNOTSUPP;
}

void tcp_unregister_ulp(tcp_ulp_ops* ulp) {}

int tcp_set_ulp(struct sock* sk, const char* name)
{
    return -EOPNOTSUPP;
}

void tcp_update_ulp(struct sock* sk, proto* p, void (*write_space)(struct sock* sk)) {}

void tcp_cleanup_ulp(struct sock* sk) {}

}  // namespace orvek
