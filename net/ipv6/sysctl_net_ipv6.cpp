// The net.ipv6 sysctl table.
//
// TODO(interim): not built yet; until it is, no table is registered (-EAFNOSUPPORT); the two initial-
// namespace values keep their defaults.
#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>

namespace orvek {

int sysctl_mld_max_msf = 64;
int sysctl_mld_qrv = 2;

int ipv6_sysctl_register()
{
    return -EAFNOSUPPORT;
}

void ipv6_sysctl_unregister() {}

int ipv6_sysctl_net_init(struct net* net)
{
    return -EAFNOSUPPORT;
}

void ipv6_sysctl_net_exit(struct net* net) {}

}  // namespace orvek
