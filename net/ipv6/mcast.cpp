// MLD group membership and source filters of sockets and devices.
//
// TODO(interim): not built yet; until it is, no group can be joined (-EAFNOSUPPORT) and none is found.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mld.h>
#include <orvek/skbuff.h>

namespace orvek {

int ipv6_sock_mc_join(struct sock* sk, int ifindex, const in6_addr* addr)
{
    return -EAFNOSUPPORT;
}

int ipv6_sock_mc_join_ssm(struct sock* sk, int ifindex, const in6_addr* addr, unsigned int mode)
{
    return -EAFNOSUPPORT;
}

int ipv6_sock_mc_drop(struct sock* sk, int ifindex, const in6_addr* addr)
{
    return -EAFNOSUPPORT;
}

int ip6_mc_source(int add, int omode, struct sock* sk, group_source_req* pgsr)
{
    return -EAFNOSUPPORT;
}

int ip6_mc_msfilter(struct sock* sk, mc_group_filter* gsf, mc_sockaddr_storage* list)
{
    return -EAFNOSUPPORT;
}

int ip6_mc_msfget(struct sock* sk, mc_group_filter* gsf, mc_sockaddr_storage __user* p, unsigned long off)
{
    return -EAFNOSUPPORT;
}

void __ipv6_sock_mc_close(struct sock* sk) {}

void ipv6_sock_mc_close(struct sock* sk) {}

bool inet6_mc_check(const struct sock* sk, const in6_addr* mc_addr, const in6_addr* src_addr)
{
    return false;
}

int ipv6_dev_mc_inc(net_device* dev, const in6_addr* addr)
{
    return -EAFNOSUPPORT;
}

int __ipv6_dev_mc_inc(net_device* dev, const in6_addr* addr, unsigned int mode)
{
    return -EAFNOSUPPORT;
}

int ipv6_dev_mc_dec(net_device* dev, const in6_addr* addr)
{
    return -EAFNOSUPPORT;
}

int __ipv6_dev_mc_dec(inet6_dev* idev, const in6_addr* addr)
{
    return -EAFNOSUPPORT;
}

bool ipv6_chk_mcast_addr(net_device* dev, const in6_addr* group, const in6_addr* src_addr)
{
    return false;
}

void ipv6_mc_init_dev(inet6_dev* idev) {}

void ipv6_mc_up(inet6_dev* idev) {}

void ipv6_mc_down(inet6_dev* idev) {}

void ipv6_mc_remap(inet6_dev* idev) {}

void ipv6_mc_unmap(inet6_dev* idev) {}

void ipv6_mc_destroy_dev(inet6_dev* idev) {}

}  // namespace orvek
