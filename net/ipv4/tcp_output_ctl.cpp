// Connection setup and control segments: SYN, SYN-ACK, ACKs, FIN, RST
// and window probes.
//
// TODO(interim): not built yet: connection setup and control segments. Each
// function below fails safe: it reports -EOPNOTSUPP (or the error its callers
// expect), drops the buffer it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

int tcp_connect(struct sock* sk)
{
    return -EOPNOTSUPP;
}

sk_buff* tcp_make_synack(const struct sock* sk, dst_entry* dst, request_sock* req, tcp_fastopen_cookie* foc, tcp_synack_type synack_type, sk_buff* syn_skb)
{
    return nullptr;
}

int tcp_rtx_synack(const struct sock* sk, request_sock* req)
{
    return -EOPNOTSUPP;
}

void __tcp_send_ack(struct sock* sk, u32 rcv_nxt, u16 flags) {}

void tcp_send_ack(struct sock* sk) {}

void tcp_send_fin(struct sock* sk) {}

void tcp_send_active_reset(struct sock* sk, gfp_t priority) {}

void tcp_send_window_probe(struct sock* sk) {}

int tcp_send_synack(struct sock* sk)
{
    return -EOPNOTSUPP;
}

void tcp_send_delayed_ack(struct sock* sk) {}

u32 tcp_delack_max(const struct sock* sk)
{
    return TCP_DELACK_MAX;
}

int tcp_write_wakeup(struct sock* sk, int mib)
{
    return -EOPNOTSUPP;
}

void tcp_send_probe0(struct sock* sk) {}

void sk_forced_mem_schedule(struct sock* sk, int size) {}

}  // namespace orvek
