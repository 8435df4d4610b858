// TCP poll and the queue ioctls.
//
// TODO(interim): not built yet: poll and the queue ioctls. Each function below
// fails safe: it reports -EOPNOTSUPP (or the error its callers expect), drops
// the buffer it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

__poll_t tcp_poll(file* f, socket* sock, poll_table* wait)
{
    return 0;
}

int tcp_ioctl(struct sock* sk, int cmd, int* karg)
{
    return -EOPNOTSUPP;
}

}  // namespace orvek
