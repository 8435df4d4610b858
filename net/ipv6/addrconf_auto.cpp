// Stateless autoconfiguration: link-local and prefix addresses, interface identifiers and prefix
// routes.
//
// TODO(interim): not built yet; until it is, no address is made from a prefix or identifier and no
// prefix route is added.
#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>

namespace orvek {

void addrconf_prefix_rcv(net_device* dev, u8* opt, int len, bool sllao) {}

int addrconf_prefix_rcv_add_addr(struct net* net, net_device* dev, const prefix_info* pinfo, inet6_dev* in6_dev, const in6_addr* addr, int addr_type, u32 addr_flags, bool sllao, bool tokenized, u32 valid_lft, u32 prefered_lft)
{
    return -1;
}

void addrconf_init_auto_addrs(net_device* dev) {}

void addrconf_addr_gen(inet6_dev* idev, bool prefix_route) {}

void addrconf_add_linklocal(inet6_dev* idev, const in6_addr* addr, u32 flags) {}

int ipv6_generate_eui64(u8* eui, net_device* dev)
{
    return -1;
}

int ipv6_generate_stable_address(in6_addr* addr, u8 dad_count, const inet6_dev* idev)
{
    return -1;
}

void add_v4_addrs(inet6_dev* idev) {}

void addrconf_prefix_route(const in6_addr* pfx, int plen, u32 metric, net_device* dev, unsigned long expires, u32 flags, gfp_t gfp_flags) {}

fib6_info* addrconf_get_prefix_route(const in6_addr* pfx, int plen, const net_device* dev, u32 flags, u32 noflags, bool no_gw)
{
    return nullptr;
}

int modify_prefix_route(struct net* net, inet6_ifaddr* ifp, unsigned long expires, u32 flags, bool modify_peer)
{
    return -ENOENT;
}

void cleanup_prefix_route(inet6_ifaddr* ifp, unsigned long expires, bool del_rt, bool del_peer) {}

}  // namespace orvek
