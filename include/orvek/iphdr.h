// The IPv4 header on the wire, apart from the rest of the IPv4 layer so
// that records embedding one (a tunnel's header template) need only this.
#pragma once

#include <orvek/byteorder.h>
#include <orvek/types.h>

namespace orvek {

struct iphdr {
    u8 version_ihl;  // version in the high nibble, header length in words in the low one
    u8 tos;
    be16 tot_len;
    be16 id;
    be16 frag_off;  // IP_DF, IP_MF, offset in 8-byte units
    u8 ttl;
    u8 protocol;
    u16 check;  // ones-complement sum, stored as computed
    be32 saddr;
    be32 daddr;
};
static_assert(sizeof(iphdr) == 20);

constexpr u16 IP_CE = 0x8000, IP_DF = 0x4000, IP_MF = 0x2000, IP_OFFSET = 0x1fff;

inline unsigned iph_ihl(const iphdr* iph) { return iph->version_ihl & 0xf; }
inline unsigned iph_version(const iphdr* iph) { return iph->version_ihl >> 4; }

}  // namespace orvek
