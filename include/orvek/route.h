// IPv4 routes as other IPv4 code sees them: the route record a socket
// caches, the route types, the output and address-type look-ups, and the
// route-cache flush (route and address types are the FIB's, ip_fib.h).
//
// TODO(interim): the least the AF_INET socket calls need until the routing
// layer exists: a look-up answers for the loopback network, the limited
// broadcast address and multicast groups only.
#pragma once

#include <orvek/compiler.h>
#include <orvek/dst.h>
#include <orvek/inet_sock.h>
#include <orvek/inetdevice.h>
#include <orvek/ip_fib.h>
#include <orvek/types.h>

namespace orvek {

struct nla_policy;

// An IPv4 route: the destination entry first.
struct rtable {
    dst_entry dst;
    u16 rt_type;
    u8 rt_is_input;
    int rt_iif;
};

inline rtable* dst_rtable(dst_entry* dst) { return reinterpret_cast<rtable*>(dst); }

ORVEK_C_BEGIN
// An output route for the flow, with a reference, or an error pointer
// (-ENETUNREACH). A zero source or destination in fl4 is filled in.
rtable* ip_route_output_key_hash(net* net, flowi4* fl4, const sk_buff* skb);
rtable* ip_route_output_flow(net* net, flowi4* fl4, const struct sock* sk);
void ip_rt_put(rtable* rt);
// Invalidates every cached IPv4 route of the namespace.
void rt_cache_flush(struct net* net);
// The attribute policy of IPv4 route messages (types 0 to 30).
extern const nla_policy rtm_ipv4_policy[31];
ORVEK_C_END

}  // namespace orvek
