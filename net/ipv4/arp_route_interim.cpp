// TODO(interim): ARP classifies the target of a request and the way back
// to its sender with one FIB lookup each, until the routing layer's input
// and output route lookups exist: the route type and the nexthop device
// are what ARP reads of a route.
#include <orvek/errno.h>
#include <orvek/flow.h>
#include <orvek/ip_fib.h>
#include <orvek/net_namespace.h>

#include "arp_internal.h"

namespace orvek {

namespace {

int arp_fib_route(struct net* net, ipv4_flow* fl, arp_route* r)
{
    fib_result res{};
    int err = fib_lookup(net, fl, &res, FIB_LOOKUP_NOREF);
    if (err)
        return err;
    r->type = res.type;
    r->dev = res.nhc ? res.nhc->nhc_dev : nullptr;
    if (res.type == RTN_LOCAL && !r->dev)
        r->dev = net->loopback_dev;
    return r->dev || res.type != RTN_UNICAST ? 0 : -EINVAL;
}

}  // namespace

int arp_route_input(struct net* net, be32 daddr, be32 saddr, net_device* dev, arp_route* r)
{
    ipv4_flow fl{};
    fl.daddr = daddr;
    fl.saddr = saddr;
    fl.flowi4_iif = dev->ifindex;
    return arp_fib_route(net, &fl, r);
}

int arp_route_output(struct net* net, be32 daddr, be32 saddr, int oif, arp_route* r)
{
    ipv4_flow fl{};
    fl.daddr = daddr;
    fl.saddr = saddr;
    fl.flowi4_oif = oif;
    return arp_fib_route(net, &fl, r);
}

}  // namespace orvek
