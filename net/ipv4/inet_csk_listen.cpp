// Listening, request sockets and the accept queue.
//
// TODO(interim): not built yet: request sockets and the accept queue;
// listening claims the port and sets the state only. Each other function below
// fails safe: it reports -EOPNOTSUPP (or the error its callers expect), finds
// nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

request_sock* inet_reqsk_alloc(const request_sock_ops* ops, struct sock* sk_listener, bool attach_listener)
{
    return nullptr;
}

request_sock* inet_reqsk_clone(request_sock* req, struct sock* sk)
{
    return nullptr;
}

bool inet_csk_reqsk_queue_hash_add(struct sock* sk, request_sock* req, unsigned long timeout)
{
    return false;
}

bool inet_csk_reqsk_queue_drop(struct sock* sk, request_sock* req)
{
    return false;
}

void inet_csk_reqsk_queue_drop_and_put(struct sock* sk, request_sock* req) {}

int inet_csk_listen_start(struct sock* sk)
{
    if (sk->sk_prot->get_port(sk, sk->sk_num))
        return -EADDRINUSE;
    inet_sk(sk)->inet_sport = cpu_to_be16(sk->sk_num);
    inet_sk_state_store(sk, TCP_LISTEN);
    return 0;
}

void inet_csk_listen_stop(struct sock* sk) {}

struct sock* inet_csk_reqsk_queue_add(struct sock* sk, request_sock* req, struct sock* child)
{
    return nullptr;
}

struct sock* inet_csk_complete_hashdance(struct sock* sk, struct sock* child, request_sock* req, bool own_req)
{
    return nullptr;
}

struct sock* inet_csk_accept(struct sock* sk, int flags, int* err, bool kern)
{
    *err = -EOPNOTSUPP;
    return nullptr;
}

}  // namespace orvek
