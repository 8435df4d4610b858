// The route messages (RTM_NEWROUTE, RTM_DELROUTE, RTM_GETROUTE) and route notifications.
//
// TODO(interim): not built yet; until it is, every request is refused (-EAFNOSUPPORT) and nothing is
// announced.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>

namespace orvek {

int inet6_rtm_newroute(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    return -EAFNOSUPPORT;
}

int inet6_rtm_delroute(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    return -EAFNOSUPPORT;
}

int inet6_rtm_getroute(sk_buff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    return -EAFNOSUPPORT;
}

void inet6_rt_notify(int event, fib6_info* rt, nl_info* info, unsigned int nlm_flags) {}

void fib6_rt_update(struct net* net, fib6_info* rt, nl_info* info) {}

void fib6_info_hw_flags_set(struct net* net, fib6_info* f6i, bool offload, bool trap, bool offload_failed) {}

int rt6_dump_route(fib6_info* f6i, void* p_arg, unsigned int skip)
{
    return -1;
}

}  // namespace orvek
