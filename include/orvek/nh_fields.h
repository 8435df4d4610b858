// The fields of a packet's IP header read where they lie. A sender may
// build its frame at any offset, so the header may sit at any alignment:
// these read an unaligned field or a copy at a time, never through a header
// record placed on the frame.
#pragma once

#include <cstddef>

#include <orvek/byteorder.h>
#include <orvek/in6.h>
#include <orvek/iphdr.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>

namespace orvek {

// The byte at offset in the network header.
inline const u8* nh_field(const sk_buff* skb, size_t offset) { return skb_network_header(skb) + offset; }

inline unsigned nh_ip4_tot_len(const sk_buff* skb)
{
    return get_unaligned_be16(nh_field(skb, offsetof(iphdr, tot_len)));
}

inline unsigned nh_ip6_payload_len(const sk_buff* skb)
{
    return get_unaligned_be16(nh_field(skb, offsetof(ipv6hdr, payload_len)));
}

// Bytes from the transport header to the end of the IP payload: a
// message's length without the link's padding.
inline unsigned ip_transport_len(const sk_buff* skb)
{
    return nh_ip4_tot_len(skb) - unsigned(skb_transport_offset(skb) - skb_network_offset(skb));
}

inline unsigned ipv6_transport_len(const sk_buff* skb)
{
    return nh_ip6_payload_len(skb) + unsigned(sizeof(ipv6hdr)) -
           unsigned(skb_transport_offset(skb) - skb_network_offset(skb));
}

// The IPv6 address at offset in the network header (saddr or daddr).
inline in6_addr nh_ip6_addr(const sk_buff* skb, size_t offset)
{
    in6_addr a;
    memcpy(&a, nh_field(skb, offset), sizeof a);
    return a;
}

}  // namespace orvek
