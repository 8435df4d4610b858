// The TCP operations of sockets in BPF socket maps.
//
// TODO(interim): not built yet: the socket-map protocol variants of TCP
// sockets (until BPF socket maps exist). Each function below fails safe: it
// reports -EOPNOTSUPP (or the error its callers expect), drops the buffer it
// was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

int tcp_bpf_update_proto(struct sock* sk, void* psock, bool restore)
{
    return -EOPNOTSUPP;
}

void tcp_bpf_clone(const struct sock* sk, struct sock* newsk) {}

void tcp_eat_skb(struct sock* sk, sk_buff* skb) {}

}  // namespace orvek
