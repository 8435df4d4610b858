// TODO(interim): the IPv6 layer's route lookup for netfilter comes with the
// IPv6 layer; until then no IPv6 route can be found for a flow.
#include <orvek/errno.h>
#include <orvek/netfilter_ipv6.h>

namespace orvek {

int nf_ip6_route(struct net*, dst_entry**, flowi6*, bool) { return -EAFNOSUPPORT; }

}  // namespace orvek
