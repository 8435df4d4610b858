// IPv4 routes as other IPv4 code sees them: the route record a socket
// caches, the route types, the output and address-type look-ups, and the
// route-cache flush.
//
// TODO(interim): the least the AF_INET socket calls need until the routing
// layer exists: a look-up answers for the loopback network, the limited
// broadcast address and multicast groups only, and the address type knows
// no device address beyond the loopback network.
#pragma once

#include <orvek/compiler.h>
#include <orvek/dst.h>
#include <orvek/inet_sock.h>
#include <orvek/inetdevice.h>
#include <orvek/types.h>

namespace orvek {

// Route types (the rtm_type values of route messages).
enum : u16 {
    RTN_UNSPEC = 0,
    RTN_UNICAST = 1,
    RTN_LOCAL = 2,
    RTN_BROADCAST = 3,
    RTN_ANYCAST = 4,
    RTN_MULTICAST = 5,
    RTN_BLACKHOLE = 6,
    RTN_UNREACHABLE = 7,
    RTN_PROHIBIT = 8,
    RTN_THROW = 9,
    RTN_NAT = 10,
    RTN_XRESOLVE = 11,
};

constexpr u32 RT_TABLE_LOCAL = 255;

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
// The type of an address as the table with that id classifies it.
unsigned int inet_addr_type_table(net* net, be32 addr, u32 tb_id);
unsigned int inet_addr_type(net* net, be32 addr);
ORVEK_C_END

}  // namespace orvek
