// TCPv6 resets, ACKs without a full socket and ICMPv6 errors.
//
// TODO(interim): not built yet; until it is, no reset or ACK is sent and errors match no socket
// (-ENOENT).
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>
#include <orvek/tcp6.h>

namespace orvek {

void tcp_v6_send_reset(const struct sock* sk, sk_buff* skb) {}

void tcp_v6_reqsk_send_ack(const struct sock* sk, sk_buff* skb, request_sock* req) {}

int tcp_v6_err(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, be32 info)
{
    return -ENOENT;
}

void tcp_v6_mtu_reduced(struct sock* sk) {}

}  // namespace orvek
