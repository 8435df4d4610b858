// What the TCP-over-IPv6 files share: the request records and the IPv6
// receive parameters TCP keeps in its control block.
#pragma once

#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/request_sock.h>
#include <orvek/tcp.h>

namespace orvek {

// The IPv6 receive parameters of a segment once TCP's control block holds
// them (the receive path moves them there from the IPv6 layer's).
inline inet6_skb_parm* tcp_v6_skb_parm(const sk_buff* skb)
{
    static_assert(sizeof(inet6_skb_parm) <= sizeof(tcp_skb_cb::header.h6));
    return reinterpret_cast<inet6_skb_parm*>(TCP_SKB_CB(skb)->header.h6);
}

// A TCP socket over IPv6: the TCP socket, its IPv6 part behind.
struct tcp6_sock {
    tcp_sock tcp;
    ipv6_sock_info inet6;
};
// Where the IPv6 part lies: the first offset after the TCP socket that
// suits its alignment.
constexpr unsigned TCP6_INET6_OFFSET =
    unsigned((sizeof(tcp_sock) + alignof(ipv6_sock_info) - 1) & ~(alignof(ipv6_sock_info) - 1));

ORVEK_C_BEGIN
extern request_sock_ops tcp6_request_ops;
extern timewait_sock_ops tcp6_timewait_ops;
extern const tcp_request_sock_ops tcp6_request_af_ops;

// A segment built from the received skb alone and sent through the
// namespace's control socket: a reset, or an ACK with the timestamp
// option when tsecr is not 0. sk (full, request or TIME_WAIT, or null)
// lends its namespace, mark, transmit delay and route.
void tcp_v6_send_response(const struct sock* sk, sk_buff* skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif,
                          bool rst, u8 tclass, be32 label, u32 priority, u32 txhash);
// The ACK of a TIME_WAIT minisocket; releases it.
void tcp_v6_timewait_ack(struct sock* sk, sk_buff* skb);
ORVEK_C_END

}  // namespace orvek
