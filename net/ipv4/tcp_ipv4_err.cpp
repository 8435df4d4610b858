// TCP over IPv4: resets and ACKs from the control socket, ICMP errors.
//
// TODO(interim): not built yet: resets, stateless ACKs and ICMP errors. Each
// function below fails safe: it reports -EOPNOTSUPP (or the error its callers
// expect), drops the buffer it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

void tcp_v4_send_reset(const struct sock* sk, sk_buff* skb) {}

int tcp_v4_err(sk_buff* skb, u32 info)
{
    return -ENOENT;
}

void tcp_v4_mtu_reduced(struct sock* sk) {}

void tcp_ld_RTO_revert(struct sock* sk, u32 seq) {}

void tcp_req_err(struct sock* sk, u32 seq, bool abort) {}

int tcp_twsk_unique(struct sock* sk, struct sock* sktw, void* twp)
{
    return 0;
}

void tcp_v4_reqsk_send_ack(const struct sock* sk, sk_buff* skb, request_sock* req) {}

}  // namespace orvek
