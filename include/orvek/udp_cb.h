// What UDP keeps in a received datagram's control block, after the IPv4 or
// IPv6 part (the checksum coverage of UDP-Lite), and the checksum checks of
// received datagrams that the IPv4 and IPv6 receive paths share.
#pragma once

#include <orvek/ip.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/types.h>

namespace orvek {

struct udp_skb_cb {
    union {
        ip4_skb_cb h4;
        inet6_skb_parm h6;
    } header;
    u16 cscov;       // bytes the checksum covers
    u8 partial_cov;  // a UDP-Lite datagram covering less than its length
};
static_assert(sizeof(udp_skb_cb) <= sizeof(sk_buff::cb));

inline udp_skb_cb* UDP_SKB_CB(const sk_buff* skb)
{
    return reinterpret_cast<udp_skb_cb*>(const_cast<char*>(skb->cb));
}

inline bool udp_csum_unnecessary(const sk_buff* skb)
{
    return (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid ||
            (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) >= 0)) &&
           !UDP_SKB_CB(skb)->partial_cov;
}

ORVEK_C_BEGIN
// Verifies the datagram's checksum over its coverage (the running sum holds
// the pseudo-header). 0 when good.
u16 __udp_lib_checksum_complete(sk_buff* skb);
ORVEK_C_END

inline bool udp_lib_checksum_complete(sk_buff* skb)
{
    return !udp_csum_unnecessary(skb) && __udp_lib_checksum_complete(skb) != 0;
}

// UDP-Lite: protocol 136.
inline bool udp_is_lite(const struct sock* sk) { return sk->sk_protocol == 136; }

}  // namespace orvek
