// Netconf messages and the AF_INET6 link attributes.
//
// TODO(interim): not built yet; until it is, requests are refused (-EAFNOSUPPORT), dumps are empty and
// nothing is announced.
#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>

namespace orvek {

int inet6_netconf_get_devconf(sk_buff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    return -EAFNOSUPPORT;
}

int inet6_netconf_dump_devconf(sk_buff* skb, netlink_callback* cb)
{
    return 0;
}

int inet6_dump_ifinfo(sk_buff* skb, netlink_callback* cb)
{
    return 0;
}

int inet6_fill_link_af(sk_buff* skb, const net_device* dev, u32 ext_filter_mask)
{
    return 0;
}

size_t inet6_get_link_af_size(const net_device* dev, u32 ext_filter_mask)
{
    return 0;
}

int inet6_validate_link_af(const net_device* dev, const nlattr* nla, netlink_ext_ack* extack)
{
    return -EAFNOSUPPORT;
}

int inet6_set_link_af(net_device* dev, const nlattr* nla, netlink_ext_ack* extack)
{
    return -EAFNOSUPPORT;
}

void inet6_netconf_notify_devconf(struct net* net, int event, int type, int ifindex, ipv6_devconf* devconf) {}

int inet6_netconf_fill_devconf(sk_buff* skb, int ifindex, ipv6_devconf* devconf, u32 portid, u32 seq, int event, unsigned int flags, int type)
{
    return -EMSGSIZE;
}

void inet6_ifinfo_notify(int event, inet6_dev* idev) {}

int inet6_fill_ifinfo(sk_buff* skb, inet6_dev* idev, u32 portid, u32 seq, int event, unsigned int flags)
{
    return -EMSGSIZE;
}

int inet6_fill_ifla6_attrs(sk_buff* skb, inet6_dev* idev, u32 ext_filter_mask)
{
    return -EMSGSIZE;
}

}  // namespace orvek
