// Per-device configuration: the "all" and "default" records and the "net/ipv6/conf" sysctl
// directories.
//
// TODO(interim): not built yet; until it is, no namespace gets its records and no directory is
// registered (-EAFNOSUPPORT).
#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>

namespace orvek {

int addrconf_init_net(struct net* net)
{
    return -EAFNOSUPPORT;
}

void addrconf_exit_net(struct net* net) {}

int addrconf_sysctl_register(inet6_dev* idev)
{
    return -EAFNOSUPPORT;
}

void addrconf_sysctl_unregister(inet6_dev* idev) {}

int __addrconf_sysctl_register(struct net* net, const char* dev_name, inet6_dev* idev, ipv6_devconf* p)
{
    return -EAFNOSUPPORT;
}

}  // namespace orvek
