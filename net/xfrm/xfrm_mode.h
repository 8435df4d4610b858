// Helpers shared by the mode encapsulation and decapsulation steps.
#pragma once

#include <orvek/etherdevice.h>
#include <orvek/ip.h>
#include <orvek/ipv6.h>
#include <orvek/xfrm.h>

namespace orvek {

// The most IPv4 option bytes a rebuilt BEET header can carry: its 4-bit
// length field counts at most 15 words, 5 of them the fixed header.
constexpr int XFRM_BEET_MAX_OPTIONS = 40;

// Rewrites the type of service of an IPv4 header, updating its checksum
// incrementally for the changed word.
void xfrm_ipv4_set_tos(iphdr* iph, u8 tos);

inline u8 xfrm_ipv6_tclass(const ipv6hdr* ip6)
{
    return u8(((ip6->version_prio & 0x0f) << 4) | (ip6->flow_lbl[0] >> 4));
}
inline void xfrm_ipv6_set_tclass(ipv6hdr* ip6, u8 tclass)
{
    ip6->version_prio = u8((ip6->version_prio & 0xf0) | (tclass >> 4));
    ip6->flow_lbl[0] = u8((ip6->flow_lbl[0] & 0x0f) | u8(tclass << 4));
}

// Whether the state's outer mode is a tunnel (its mode flag bit 0).
inline bool outer_mode_is_tunnel(const xfrm_state* x) { return x->outer_mode.flags & 0x1; }

}  // namespace orvek
