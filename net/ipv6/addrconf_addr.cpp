// Interface addresses: adding and deleting, their events, the address hash and its lookups, solicited-
// node and anycast joins, /proc/net/if_inet6.
//
// TODO(interim): not built yet; until it is, no address can be added (-EAFNOSUPPORT) and no lookup
// finds one.
#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>

namespace orvek {

inet6_ifaddr* ipv6_add_addr(inet6_dev* idev, ifa6_config* cfg, bool can_block, netlink_ext_ack* extack)
{
    return ERR_PTR<inet6_ifaddr>(-EAFNOSUPPORT);
}

void ipv6_del_addr(inet6_ifaddr* ifp) {}

void add_addr(inet6_dev* idev, const in6_addr* addr, int plen, int scope, u8 proto) {}

void inet6_ifa_finish_destroy(inet6_ifaddr* ifp) {}

void __ipv6_ifa_notify(int event, inet6_ifaddr* ifp) {}

void ifaddr_notify_live(int event, inet6_ifaddr* ifp) {}

bool ipv6_chk_addr_and_flags(struct net* net, const in6_addr* addr, const net_device* dev, bool skip_dev_check, int strict, u32 banned_flags)
{
    return false;
}

bool ipv6_chk_addr(struct net* net, const in6_addr* addr, const net_device* dev, int strict)
{
    return false;
}

net_device* ipv6_dev_find(struct net* net, const in6_addr* addr, net_device* dev)
{
    return nullptr;
}

inet6_ifaddr* ipv6_get_ifaddr(struct net* net, const in6_addr* addr, net_device* dev, int strict)
{
    return nullptr;
}

int ipv6_get_lladdr(net_device* dev, in6_addr* addr, u32 banned_flags)
{
    return -EADDRNOTAVAIL;
}

bool ipv6_chk_prefix(const in6_addr* addr, net_device* dev)
{
    return false;
}

bool ipv6_chk_custom_prefix(const in6_addr* addr, const unsigned int prefix_len, net_device* dev)
{
    return false;
}

int ipv6_chk_rpl_srh_loop(struct net* net, const in6_addr* segs, unsigned char nsegs)
{
    return 1;
}

void addrconf_join_solict(net_device* dev, const in6_addr* addr) {}

void addrconf_leave_solict(inet6_dev* idev, const in6_addr* addr) {}

void addrconf_join_anycast(inet6_ifaddr* ifp) {}

void addrconf_leave_anycast(inet6_ifaddr* ifp) {}

int if6_proc_init()
{
    return -EAFNOSUPPORT;
}

void if6_proc_exit() {}

}  // namespace orvek
