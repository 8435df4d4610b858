// GRE (IP protocol 47): the base header on the wire and the segmentation
// and receive-coalescing handlers of GRE-encapsulated traffic, registered
// in the IPv4 and IPv6 offload tables.
#pragma once

#include <orvek/byteorder.h>
#include <orvek/compiler.h>
#include <orvek/netdevice.h>
#include <orvek/types.h>

namespace orvek {

struct list_head;
struct sk_buff;

// Bits of the flags-and-version word (host order after be16_to_cpu).
constexpr u16 GRE_CSUM = 0x8000;
constexpr u16 GRE_ROUTING = 0x4000;
constexpr u16 GRE_KEY = 0x2000;
constexpr u16 GRE_SEQ = 0x1000;
constexpr u16 GRE_VERSION = 0x0007;

// The 4-byte base header; a 4-byte checksum section (checksum, reserved)
// and a 4-byte key follow when their flags say so, in that order.
struct gre_base_hdr {
    be16 flags;
    be16 protocol;
};
static_assert(sizeof(gre_base_hdr) == 4);
constexpr unsigned GRE_BASE_HLEN = sizeof(gre_base_hdr);
constexpr unsigned GRE_SECTION_LEN = 4;

// Length of the header the flags describe (base, checksum section, key).
inline unsigned gre_offload_hlen(be16 flags)
{
    u16 f = be16_to_cpu(flags);
    return GRE_BASE_HLEN + ((f & GRE_CSUM) ? GRE_SECTION_LEN : 0) + ((f & GRE_KEY) ? GRE_SECTION_LEN : 0);
}

ORVEK_C_BEGIN
// Cuts an encapsulated GSO buffer whose transport header is a GRE header
// into wire segments, each with the outer headers put back and, for
// SKB_GSO_GRE_CSUM, its GRE checksum completed or left to the device.
// -EINVAL for a buffer that is not encapsulated or has no room for GRE.
sk_buff* gre_gso_segment(sk_buff* skb, netdev_features_t features);
// Receive coalescing of GRE version 0 with at most the key and checksum
// flags: flows are told apart by flags, protocol and key.
sk_buff* gre_gro_receive(list_head* head, sk_buff* skb);
// Completes a coalesced GRE buffer at nhoff: GSO type SKB_GSO_GRE, then the
// inner protocol's completion (-ENOENT when it has none).
int gre_gro_complete(sk_buff* skb, int nhoff);
// Start-up: protocol 47 in the IPv4, then the IPv6, offload table.
int gre_offload_init();
ORVEK_C_END

}  // namespace orvek
