// Source address selection.
//
// TODO(interim): not built yet; until it is, no source can be chosen (-EADDRNOTAVAIL).
#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>

namespace orvek {

int ipv6_dev_get_saddr(struct net* net, const net_device* dst_dev, const in6_addr* daddr, unsigned int prefs, in6_addr* saddr)
{
    return -EADDRNOTAVAIL;
}

}  // namespace orvek
