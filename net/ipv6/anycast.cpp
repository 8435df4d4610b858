// Anycast addresses: socket and device joins, the system-wide hash and /proc/net/anycast6.
//
// TODO(interim): not built yet; until it is, no anycast address can be joined (-EAFNOSUPPORT) and none
// is found.
#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ipv6_sock.h>
#include <orvek/skbuff.h>

namespace orvek {

int ipv6_sock_ac_join(struct sock* sk, int ifindex, const in6_addr* addr)
{
    return -EAFNOSUPPORT;
}

int ipv6_sock_ac_drop(struct sock* sk, int ifindex, const in6_addr* addr)
{
    return -ENOENT;
}

void __ipv6_sock_ac_close(struct sock* sk) {}

void ipv6_sock_ac_close(struct sock* sk) {}

int __ipv6_dev_ac_inc(inet6_dev* idev, const in6_addr* addr)
{
    return -EAFNOSUPPORT;
}

int __ipv6_dev_ac_dec(inet6_dev* idev, const in6_addr* addr)
{
    return -ENOENT;
}

void ipv6_ac_destroy_dev(inet6_dev* idev) {}

bool ipv6_chk_acast_addr(struct net* net, net_device* dev, const in6_addr* addr)
{
    return false;
}

bool ipv6_chk_acast_addr_src(struct net* net, net_device* dev, const in6_addr* addr)
{
    return false;
}

int ac6_proc_init(struct net* net)
{
    return 0;
}

void ac6_proc_exit(struct net* net) {}

int ipv6_anycast_init()
{
    return 0;
}

void ipv6_anycast_cleanup() {}

}  // namespace orvek
