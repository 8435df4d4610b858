// The connection socket: its timers, children, destruction and routes.
//
// TODO(interim): not built yet: the connection socket's timers, children,
// destruction and routes. Each function below fails safe: it reports
// -EOPNOTSUPP (or the error its callers expect), drops the buffer it was
// given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

void inet_csk_init_xmit_timers(struct sock* sk, void (*retransmit_handler)(timer*), void (*delack_handler)(timer*), void (*keepalive_handler)(timer*)) {}

void inet_csk_clear_xmit_timers(struct sock* sk) {}

void inet_csk_clear_xmit_timers_sync(struct sock* sk) {}

void inet_csk_delete_keepalive_timer(struct sock* sk) {}

void inet_csk_reset_keepalive_timer(struct sock* sk, unsigned long len) {}

struct sock* inet_csk_clone_lock(const struct sock* sk, const request_sock* req, gfp_t priority)
{
    return nullptr;
}

void inet_csk_destroy_sock(struct sock* sk) {}

void inet_csk_prepare_for_destroy_sock(struct sock* sk) {}

void inet_csk_prepare_forced_close(struct sock* sk) {}

dst_entry* inet_csk_route_req(const struct sock* sk, ipv4_flow* fl4, const request_sock* req)
{
    return nullptr;
}

dst_entry* inet_csk_route_child_sock(const struct sock* sk, struct sock* newsk, const request_sock* req)
{
    return nullptr;
}

dst_entry* inet_csk_update_pmtu(struct sock* sk, u32 mtu)
{
    return nullptr;
}

void inet_csk_addr2sockaddr(struct sock* sk, sockaddr* uaddr) {}

int inet_rtx_syn_ack(const struct sock* parent, request_sock* req)
{
    return -EOPNOTSUPP;
}

}  // namespace orvek
