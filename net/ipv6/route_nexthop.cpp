// Nexthops and route creation.
//
// TODO(interim): not built yet; until it is, no nexthop or route can be made (-EAFNOSUPPORT).
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>

namespace orvek {

int fib6_nh_init(struct net* net, fib6_nh* fib6_nh, fib6_config* cfg, gfp_t gfp_flags, netlink_ext_ack* extack)
{
    return -EAFNOSUPPORT;
}

void fib6_nh_release(fib6_nh* fib6_nh) {}

void fib6_nh_release_dsts(fib6_nh* fib6_nh) {}

int ip6_route_add(fib6_config* cfg, gfp_t gfp_flags, netlink_ext_ack* extack)
{
    return -EAFNOSUPPORT;
}

int ip6_ins_rt(struct net* net, fib6_info* rt)
{
    return -EAFNOSUPPORT;
}

fib6_info* addrconf_f6i_alloc(struct net* net, inet6_dev* idev, const in6_addr* addr, bool anycast, gfp_t gfp_flags, netlink_ext_ack* extack)
{
    return nullptr;
}

int fib6_gw_from_attr(in6_addr* gw, nlattr* nla, netlink_ext_ack* extack)
{
    return -EINVAL;
}

void rt6_multipath_rebalance(fib6_info* rt) {}

}  // namespace orvek
