// Segment routing over IPv6: the segment routing header (routing type 4)
// on the wire, its validation, the per-namespace tunnel source and the
// "SEG6" generic netlink family.
#pragma once

#include <orvek/compiler.h>
#include <orvek/in6.h>
#include <orvek/mutex.h>
#include <orvek/seg6_ioam6_abi.h>
#include <orvek/types.h>

namespace orvek {

struct inet6_skb_parm;
struct net;
struct sk_buff;

// The segment routing header: segment n at 8 + 16n, then TLVs.
struct ipv6_sr_hdr {
    u8 nexthdr;
    u8 hdrlen;
    u8 type;
    u8 segments_left;
    u8 first_segment;  // the last entry: index of the last element of the list
    u8 flags;
    be16 tag;
    in6_addr segments[];
};
static_assert(sizeof(ipv6_sr_hdr) == 8);

// One TLV after the segment list.
struct sr6_tlv {
    u8 type;
    u8 len;
    u8 data[];
};
static_assert(sizeof(sr6_tlv) == 2);
constexpr u8 SR6_TLV_PAD1 = 0;
constexpr u8 SR6_TLV_PADDING = 4;

// The namespace's SEG6 data: the tunnel source (16 bytes, RCU-published),
// changed under lock.
struct seg6_pernet_data {
    mutex lock;
    in6_addr* tun_src;
};

// The "SEG6" family's attributes and commands are the user-visible ones of
// <orvek/seg6_ioam6_abi.h>.
constexpr int SEG6_ATTR_MAX = 7;

ORVEK_C_BEGIN
// Whether the header of len bytes is well formed; reduced allows a
// receiver's view whose segments left is one past the last entry.
bool seg6_validate_srh(ipv6_sr_hdr* srh, int len, bool reduced);
// The packet's segment routing header, linear and validated (reduced), or
// null. flags are ipv6_find_hdr's.
ipv6_sr_hdr* seg6_get_srh(sk_buff* skb, int flags);
// Records the SRH of the packet an ICMPv6 error is about.
void seg6_icmp_srh(sk_buff* skb, inet6_skb_parm* opt);
// The family and the per-namespace data: 0 or a negative error.
int seg6_init();
void seg6_exit();
ORVEK_C_END

}  // namespace orvek
