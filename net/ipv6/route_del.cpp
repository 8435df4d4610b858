// Route deletion.
//
// TODO(interim): not built yet; until it is, no route can be deleted, neither a known one nor
// one a request names (-EAFNOSUPPORT).
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>

#include "ip6_route_internal.h"

namespace orvek {

int ip6_route_del(fib6_config* cfg, netlink_ext_ack* extack)
{
    return -EAFNOSUPPORT;
}

int ip6_del_rt(struct net* net, fib6_info* rt, bool skip_notify)
{
    return -EAFNOSUPPORT;
}

}  // namespace orvek
