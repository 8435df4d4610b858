// What the IPv6 route entries, lookups, exceptions and redirects share inside net/ipv6: making
// entries from a lookup result, the dst_ops slots that live with their owners, and the expiry
// tests.
#pragma once

#include <orvek/ip6_route.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>

namespace orvek {
struct ipv6hdr;
}

namespace orvek {

// The flags of a default route learned from a router advertisement.
constexpr u32 RTF_RA_ROUTER = RTF_ADDRCONF | RTF_DEFAULT;

// Entries made from a lookup result (the caller holds no reference on the route; the entry takes
// its own). ip6_create_rt_rcu falls back to the namespace null entry with a reference.
rt6_info* ip6_create_rt_rcu(const fib6_result* res);
rt6_info* ip6_rt_cache_alloc(const fib6_result* res, const in6_addr* daddr, const in6_addr* saddr);
void ip6_rt_copy_init(rt6_info* rt, const fib6_result* res);
net_device* ip6_rt_get_dev_rcu(const fib6_result* res);

// The dst_ops slots whose bodies belong to the exceptions, redirects and route-cache collection.
void __ip6_rt_update_pmtu(dst_entry* dst, const sock* sk, const ipv6hdr* iph, u32 mtu, bool confirm_neigh);
void rt6_do_redirect(dst_entry* dst, sock* sk, sk_buff* skb);
void ip6_dst_gc(dst_ops* ops);

// Whether a route with RTF_EXPIRES is past its expiry.
inline bool fib6_check_expired(const fib6_info* f6i)
{
    return (f6i->flags & RTF_EXPIRES) && time_after(jiffies, f6i->expires);
}

// The route's own nexthop, or the member of its nexthop object on dev with gateway gw (none: a
// member without gateway); null when no member matches.
fib6_nh* fib6_nh_find_match(fib6_info* f6i, const net_device* dev, const in6_addr* gw);

// Whether an entry is past its own expiry or its origin's (under RCU).
bool rt6_check_expired(const rt6_info* rt);

// The exception-table bucket of a destination and source key (none without one): 0 to 1023.
u32 rt6_exception_hash(const in6_addr* dst, const in6_addr* src);

// The deletion of the route a request names (the route ioctl's SIOCDELRT).
int ip6_route_del(fib6_config* cfg, netlink_ext_ack* extack);

// The exception lock of every nexthop's exception table (bottom halves disabled), for changes
// that exception readers must see whole.
void rt6_exception_lock_bh();
void rt6_exception_unlock_bh();
// The nexthop's cached entries with an MTU of their own take mtu when theirs is at least mtu or
// equals the device's configured IPv6 MTU.
void rt6_exceptions_update_pmtu(const inet6_dev* idev, fib6_nh* nh, u32 mtu);
// Removes the nexthop's cached gateway entries through gateway.
void fib6_nh_exceptions_clean_tohost(fib6_nh* nh, const in6_addr* gateway);

// The uncached-entry list and its quarantine list, set up at boot.
void rt6_uncached_list_init();
// Moves every uncached entry off dev (its device state to the blackhole device's, its device to
// the blackhole device) onto the quarantine list, with bottom halves disabled.
void rt6_uncached_list_flush_dev(net_device* dev);

// The route-type -> entry error table of reject routes.
int ip6_rt_type_to_error(u8 fib6_type);

// Route creation and deletion behind the route messages, the route ioctl and the multipath
// rollback: a new route with the creator's reference (or an error pointer), the insertion of a
// multipath request, the deletion by request and member by member, and the deletion of a known
// route that consumes one reference.
fib6_info* ip6_route_info_create(fib6_config* cfg, gfp_t gfp_flags, netlink_ext_ack* extack);
int ip6_route_multipath_add(fib6_config* cfg, netlink_ext_ack* extack);
int ip6_route_del(fib6_config* cfg, netlink_ext_ack* extack);
int ip6_route_multipath_del(fib6_config* cfg, netlink_ext_ack* extack);
int __ip6_del_rt(fib6_info* rt, nl_info* info);

// One route as a route message (the looked-up entry, destination and source optional; iif 0 for
// none): 0 or -EMSGSIZE, the partial message removed. rt6_nlmsg_size covers every such message.
int rt6_fill_node(struct net* net, sk_buff* skb, fib6_info* rt, dst_entry* dst, const in6_addr* dest,
                  const in6_addr* src, int iif, int type, u32 portid, u32 seq, unsigned int flags);
size_t rt6_nlmsg_size(fib6_info* f6i);

// Calls fn for every cached exception entry of a nexthop, bucket by bucket and each chain in
// order, until it returns non-zero (that result is returned; 0 when every entry was seen). Under
// RCU or the exception lock.
int fib6_nh_for_each_exception(const fib6_nh* nh, int (*fn)(rt6_info* entry, void* data), void* data);

}  // namespace orvek
