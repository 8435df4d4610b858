// What UDP keeps in a received datagram's control block, after the IPv4 or
// IPv6 part (the checksum coverage of UDP-Lite), and the checksum checks of
// received datagrams that the IPv4 and IPv6 receive paths share.
#pragma once

#include <orvek/checksum.h>
#include <orvek/in_abi.h>
#include <orvek/ip.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/types.h>
#include <orvek/udp.h>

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

// Whether the packet's checksum needs no verification: the device checked
// it, it was verified already, or it is a local one still to be computed.
inline bool skb_csum_unnecessary_mark(const sk_buff* skb)
{
    return skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid ||
           (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) >= 0);
}

inline bool udp_csum_unnecessary(const sk_buff* skb)
{
    return skb_csum_unnecessary_mark(skb) && !UDP_SKB_CB(skb)->partial_cov;
}

// One level of the checksum-unnecessary mark is used up.
inline void udp_decr_csum_unnecessary(sk_buff* skb)
{
    if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
        if (skb->csum_level == 0)
            skb->ip_summed = CHECKSUM_NONE;
        else
            skb->csum_level--;
    }
}

// UDP-Lite's coverage field (RFC 3828): 0, or 1 for a checksum or coverage
// error. UDP-Lite always carries a checksum; coverage 0 is the whole
// datagram.
inline int udplite_checksum_init(sk_buff* skb, const udphdr* uh)
{
    if (uh->check == 0)
        return 1;
    u16 cscov = be16_to_cpu(uh->len);
    if (cscov == 0) {
        // Full coverage.
    } else if (cscov < 8 || cscov > skb->len) {
        return 1;
    } else if (cscov < skb->len) {
        UDP_SKB_CB(skb)->partial_cov = 1;
        UDP_SKB_CB(skb)->cscov = cscov;
        if (skb->ip_summed == CHECKSUM_COMPLETE)
            skb->ip_summed = CHECKSUM_NONE;
        skb->csum_valid = 0;
    }
    return 0;
}

// The header is pulled; the running sum keeps it while not yet verified.
inline void udp_csum_pull_header(sk_buff* skb)
{
    if (!skb_csum_unnecessary_mark(skb))
        skb->csum = csum_partial(skb->data, int(sizeof(udphdr)), skb->csum);
    skb_pull(skb, sizeof(udphdr));
    UDP_SKB_CB(skb)->cscov -= sizeof(udphdr);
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

// Whether the socket is UDP-Lite.
inline bool udp_is_lite(const struct sock* sk) { return sk->sk_protocol == IPPROTO_UDPLITE; }

}  // namespace orvek
