// Helpers the UDP and UDP-Lite files share: the per-buffer control block,
// the pseudo-header sums and the checksum states of received datagrams.
#pragma once

#include <orvek/checksum.h>
#include <orvek/errno.h>
#include <orvek/in_abi.h>
#include <orvek/ip.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/udp.h>

namespace orvek {

// The UDP part of a received buffer's control block, after the IPv4 part.
struct udp_skb_cb {
    ip4_skb_cb header;
    u16 cscov;       // bytes the checksum covers
    u8 partial_cov;  // a UDP-Lite datagram covering less than its length
};
static_assert(sizeof(udp_skb_cb) <= sizeof(sk_buff::cb));

inline udp_skb_cb* UDP_SKB_CB(const sk_buff* skb)
{
    return reinterpret_cast<udp_skb_cb*>(const_cast<char*>(skb->cb));
}

// The complemented, folded checksum of a datagram whose data sum is sum,
// as the 16-bit value stored in the header (0 sent as 0xFFFF when mangle).
inline u16 udp_wire_csum(be32 saddr, be32 daddr, unsigned int len, u8 proto, __wsum sum)
{
    u16 v = csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
    return v;
}

// A 16-bit value as it sits in a header field (network order).
inline u16 udp_field(u16 host) { return u16(cpu_to_be16(host)); }
inline u16 udp_field_host(u16 field) { return be16_to_cpu(be16(field)); }

inline bool udp_csum_unnecessary(const sk_buff* skb)
{
    return (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid ||
            (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) >= 0)) &&
           !UDP_SKB_CB(skb)->partial_cov;
}

// Verifies the datagram's checksum over its coverage (the running sum holds
// the pseudo-header). 0 when good.
u16 __udp_lib_checksum_complete(sk_buff* skb);
inline bool udp_lib_checksum_complete(sk_buff* skb)
{
    return !udp_csum_unnecessary(skb) && __udp_lib_checksum_complete(skb) != 0;
}

// Whether a socket takes a broadcast or multicast datagram
// (rmt_addr:rmt_port -> loc_addr:loc_port, port hnum in host order)
// arriving on dif (and the L3 slave sdif).
bool udp_v4_mcast_match(const net* net, struct sock* sk, unsigned short hnum, be16 loc_port, be32 loc_addr,
                        be16 rmt_port, be32 rmt_addr, int dif, int sdif);

// The UDP-tunnel segmentation kinds (without and with outer checksum).
constexpr u32 UDP_GSO_TUNNEL_TYPES = SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM;

inline bool udp_is_lite(const struct sock* sk) { return sk->sk_protocol == IPPROTO_UDPLITE; }

// The encapsulation switch's IPv6 twin; off while no IPv6 UDP socket exists.
inline bool udpv6_encap_needed() { return false; }

// The UDP-Lite records (udplite.cpp; its table is in udp.h).
extern int udp_memory_per_cpu_fw_alloc;

}  // namespace orvek
