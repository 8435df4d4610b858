// Routes on device events.
//
// TODO(interim): not built yet; until it is, device events change no route.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>

namespace orvek {

void rt6_sync_up(net_device* dev, unsigned char nh_flags) {}

void rt6_sync_down_dev(net_device* dev, unsigned long event) {}

void rt6_disable_ip(net_device* dev, unsigned long event) {}

void rt6_mtu_change(net_device* dev, unsigned int mtu) {}

void rt6_remove_prefsrc(inet6_ifaddr* ifp) {}

void rt6_clean_tohost(struct net* net, in6_addr* gateway) {}

void ip6_dst_ifdown(dst_entry* dst, net_device* dev) {}

}  // namespace orvek
