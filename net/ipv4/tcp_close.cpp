// The end of TCP connections: close with its state table and linger,
// shutdown, disconnect, abort and the last step of a connection, with the
// orphan and memory limits.
//
// TODO(interim): not built yet: close, shutdown, disconnect, abort and the
// orphan and memory limits. Each function below fails safe: it reports
// -EOPNOTSUPP (or the error its callers expect), drops the buffer it was
// given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

void tcp_close(struct sock* sk, long timeout) {}

void __tcp_close(struct sock* sk, long timeout) {}

void tcp_shutdown(struct sock* sk, int how) {}

int tcp_disconnect(struct sock* sk, int flags)
{
    return -EOPNOTSUPP;
}

int tcp_abort(struct sock* sk, int err)
{
    return -EOPNOTSUPP;
}

void tcp_done(struct sock* sk) {}

void tcp_write_queue_purge(struct sock* sk) {}

bool tcp_check_oom(struct sock* sk, int shift)
{
    return false;
}

void tcp_enter_memory_pressure(struct sock* sk) {}

void tcp_leave_memory_pressure(struct sock* sk) {}

void tcp_orphan_update(timer* t) {}

constinit unsigned int tcp_orphan_count = 0;
constinit int tcp_orphan_cache = 0;
constinit unsigned long tcp_memory_pressure = 0;
constinit atomic_t tcp_memory_allocated = {};
constinit int tcp_memory_per_cpu_fw_alloc = 0;
constinit s64 tcp_sockets_allocated = 0;

}  // namespace orvek
