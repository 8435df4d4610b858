// IPv6 forwarding: the forwarding checks, router alert, proxied neighbour discovery, redirects, hop
// limit and MTU.
//
// TODO(interim): not built yet; until it is, nothing is forwarded: packets are dropped with -EINVAL.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>

namespace orvek {

int ip6_forward(sk_buff* skb)
{
    kfree_skb(skb);
    return -EINVAL;
}

int ip6_forward_finish(struct net* net, struct sock* sk, sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

}  // namespace orvek
