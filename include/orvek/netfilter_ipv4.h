// The IPv4 side of netfilter: routing a locally generated packet again after
// a hook changed what its route was chosen by, and the output route lookup
// of the family-independent route helper.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct dst_entry;
struct ipv4_flow;
struct net;
struct sk_buff;
struct sock;

ORVEK_C_BEGIN
// 0 when the transport checksum of the packet (transport header at dataoff
// from its IPv4 header, protocol the upper-layer protocol) is good or need
// not be checked at this hook, else the folded sum. A packet found good
// with a device's complete sum is marked as needing no check.
u16 nf_ip_checksum(sk_buff* skb, unsigned int hook, unsigned int dataoff, u8 protocol);
// Re-routes a locally generated packet (sk its socket, or null) by its
// current addresses, TOS and mark, replacing its route; addr_type is the
// route type of its source address, RTN_UNSPEC to classify it here. 0, the
// lookup's error or the new route's, an IPsec lookup error, or -ENOMEM when
// the new device needs more headroom than can be made.
int ip_route_me_harder(struct net* net, struct sock* sk, sk_buff* skb, unsigned int addr_type);
// An output route for the flow without a socket, counted, in *dst: 0 or the
// lookup's error. strict is not used for IPv4.
int nf_ip_route(struct net* net, dst_entry** dst, ipv4_flow* fl, bool strict);
ORVEK_C_END

}  // namespace orvek
