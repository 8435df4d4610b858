// The IPv6 receive path: header checks, the pre-routing hook, route input and local and multicast
// delivery through the protocol table.
//
// TODO(interim): not built yet; until it is, nothing is received yet: every entry drops the packet (or
// its list) and reports it dropped.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ipv6.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>

namespace orvek {

int ipv6_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev)
{
    kfree_skb(skb);
    return 1;
}

void ipv6_list_rcv(list_head* head, packet_type* pt, net_device* orig_dev)
{
    sk_buff *skb, *next;
    list_for_each_entry_safe(skb, next, head, list) {
        list_del(&skb->list);
        skb->next = nullptr;
        kfree_skb(skb);
    }
}

int ip6_rcv_finish(struct net* net, struct sock* sk, sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

int ip6_input(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

int ip6_mc_input(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

void ip6_protocol_deliver_rcu(struct net* net, sk_buff* skb, int nexthdr, bool have_final)
{
    kfree_skb(skb);
}

}  // namespace orvek
