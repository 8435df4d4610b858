// TCP's per-namespace state and IPv4 start-up.
//
// TODO(interim): not built yet: the per-namespace state and IPv4 start-up.
// Each function below fails safe: it reports -EOPNOTSUPP (or the error its
// callers expect), drops the buffer it was given, finds nothing or does
// nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

void tcp_v4_init() {}

int tcp_sk_init(net* net)
{
    return -EOPNOTSUPP;
}

}  // namespace orvek
