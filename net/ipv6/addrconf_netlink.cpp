// The address messages (RTM_NEWADDR, RTM_DELADDR, RTM_GETADDR and the multicast and anycast dumps) and
// the address ioctls.
//
// TODO(interim): not built yet; until it is, every request and ioctl is refused (-EAFNOSUPPORT) and
// dumps are empty.
#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>

namespace orvek {

int inet6_rtm_newaddr(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    return -EAFNOSUPPORT;
}

int inet6_rtm_deladdr(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    return -EAFNOSUPPORT;
}

int inet6_rtm_getaddr(sk_buff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    return -EAFNOSUPPORT;
}

int inet6_dump_ifaddr(sk_buff* skb, netlink_callback* cb)
{
    return 0;
}

int inet6_dump_ifmcaddr(sk_buff* skb, netlink_callback* cb)
{
    return 0;
}

int inet6_dump_ifacaddr(sk_buff* skb, netlink_callback* cb)
{
    return 0;
}

int inet6_addr_add(struct net* net, int ifindex, ifa6_config* cfg, netlink_ext_ack* extack)
{
    return -EAFNOSUPPORT;
}

int inet6_addr_del(struct net* net, int ifindex, u32 ifa_flags, const in6_addr* pfx, unsigned int plen, netlink_ext_ack* extack)
{
    return -EAFNOSUPPORT;
}

int inet6_fill_ifaddr(sk_buff* skb, const inet6_ifaddr* ifa, inet6_fill_args* args)
{
    return -EMSGSIZE;
}

int inet6_dump_addr(sk_buff* skb, netlink_callback* cb, int type)
{
    return 0;
}

int addrconf_add_ifaddr(struct net* net, void __user* arg)
{
    return -EAFNOSUPPORT;
}

int addrconf_del_ifaddr(struct net* net, void __user* arg)
{
    return -EAFNOSUPPORT;
}

int addrconf_set_dstaddr(struct net* net, void __user* arg)
{
    return -EAFNOSUPPORT;
}

}  // namespace orvek
