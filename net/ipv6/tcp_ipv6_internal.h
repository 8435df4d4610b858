// What the TCP-over-IPv6 files share: the request records and the IPv6
// receive parameters TCP keeps in its control block.
#pragma once

#include <orvek/ipv6.h>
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

ORVEK_C_BEGIN
extern request_sock_ops tcp6_request_ops;
extern const tcp_request_sock_ops tcp6_request_af_ops;
ORVEK_C_END

}  // namespace orvek
