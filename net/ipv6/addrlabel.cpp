// The address label table and its messages.
//
// TODO(interim): not built yet; until it is, no label table exists: every address has no label
// (0xffffffff) and nothing is registered.
#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>

namespace orvek {

u32 ipv6_addr_label(struct net* net, const in6_addr* addr, int type, int ifindex)
{
    return 0xffffffffu;
}

int ipv6_addr_label_init()
{
    return -EAFNOSUPPORT;
}

void ipv6_addr_label_cleanup() {}

int ipv6_addr_label_rtnl_register()
{
    return -EAFNOSUPPORT;
}

}  // namespace orvek
