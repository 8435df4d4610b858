// The TCP send path: sendmsg with copying, MSG_ZEROCOPY, MSG_SPLICE_PAGES,
// the repair queues and client Fast Open.
//
// TODO(interim): not built yet: the send path. Each function below fails safe:
// it reports -EOPNOTSUPP (or the error its callers expect), drops the buffer
// it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

int tcp_sendmsg(struct sock* sk, msghdr* msg, size_t size)
{
    return -EOPNOTSUPP;
}

int tcp_sendmsg_locked(struct sock* sk, msghdr* msg, size_t size)
{
    return -EOPNOTSUPP;
}

void tcp_splice_eof(socket* sock) {}

int tcp_sendmsg_fastopen(struct sock* sk, msghdr* msg, int* copied, size_t size, ubuf_info* uarg)
{
    return -EOPNOTSUPP;
}

}  // namespace orvek
