// Per-device IPv6 state: creating, finding and releasing a device's inet6_dev.
//
// TODO(interim): not built yet; until it is, no device gets IPv6 state (-EAFNOSUPPORT).
#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>

namespace orvek {

inet6_dev* ipv6_add_dev(net_device* dev)
{
    return ERR_PTR<inet6_dev>(-EAFNOSUPPORT);
}

inet6_dev* ipv6_find_idev(net_device* dev)
{
    return ERR_PTR<inet6_dev>(-EAFNOSUPPORT);
}

inet6_dev* addrconf_add_dev(net_device* dev)
{
    return ERR_PTR<inet6_dev>(-EAFNOSUPPORT);
}

void addrconf_add_mroute(net_device* dev) {}

int ipv6_mc_config(struct sock* sk, bool join, const in6_addr* addr, int ifindex)
{
    return -EAFNOSUPPORT;
}

void in6_dev_finish_destroy(inet6_dev* idev) {}

}  // namespace orvek
