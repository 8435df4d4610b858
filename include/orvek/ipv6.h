// The IPv6 layer as other code sees it: the fixed header on the wire, the
// extension-header walk, and the offload table indexed by next-header
// value.
#pragma once

#include <orvek/byteorder.h>
#include <orvek/compiler.h>
#include <orvek/in6.h>
#include <orvek/types.h>

namespace orvek {

struct net_offload;
struct sk_buff;

struct ipv6hdr {
    u8 version_prio;  // version in the high nibble, traffic-class high bits in the low one
    u8 flow_lbl[3];
    be16 payload_len;
    u8 nexthdr;
    u8 hop_limit;
    in6_addr saddr;
    in6_addr daddr;
};
static_assert(sizeof(ipv6hdr) == 40);

constexpr unsigned IPV6_MIN_MTU = 1280;

// Next-header values the extension-header walk knows.
constexpr u8 NEXTHDR_HOP = 0;
constexpr u8 NEXTHDR_ROUTING = 43;
constexpr u8 NEXTHDR_FRAGMENT = 44;
constexpr u8 NEXTHDR_AUTH = 51;
constexpr u8 NEXTHDR_NONE = 59;
constexpr u8 NEXTHDR_DEST = 60;
constexpr u8 NEXTHDR_ICMP = 58;

inline unsigned ipv6_version(const ipv6hdr* h) { return h->version_prio >> 4; }

ORVEK_C_BEGIN
// Offload records by next-header value, read under RCU.
extern const net_offload* inet6_offloads[256];
// Skips the extension headers from start (an offset from skb->data), with
// *nexthdrp the type of the header found there. Returns the offset of the
// upper-layer header and leaves its type in *nexthdrp, or -1 when a header
// cannot be read or no upper-layer header follows. *frag_offp receives the
// offset-and-flags word of a fragment header (0 without one); the walk
// stops at a fragment that is not the first.
int ipv6_skip_exthdr(const sk_buff* skb, int start, u8* nexthdrp, be16* frag_offp);
// Registers (or withdraws) the offload record of a next-header value:
// 0, or -1 when the slot is taken (or holds another record).
int inet6_add_offload(const net_offload* prot, unsigned char protocol);
int inet6_del_offload(const net_offload* prot, unsigned char protocol);
ORVEK_C_END

}  // namespace orvek
