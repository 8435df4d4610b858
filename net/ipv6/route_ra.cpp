// Router-learned default routes and the route ioctl.
//
// TODO(interim): not built yet; until it is, no default route is learned and the ioctl is refused
// (-EAFNOSUPPORT).
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>

namespace orvek {

fib6_info* rt6_add_dflt_router(struct net* net, const in6_addr* gwaddr, net_device* dev, unsigned int pref, u32 defrtr_usr_metric)
{
    return nullptr;
}

fib6_info* rt6_get_dflt_router(struct net* net, const in6_addr* addr, net_device* dev)
{
    return nullptr;
}

void rt6_purge_dflt_routers(struct net* net) {}

int ipv6_route_ioctl(struct net* net, unsigned int cmd, in6_rtmsg* rtmsg)
{
    return -EAFNOSUPPORT;
}

}  // namespace orvek
