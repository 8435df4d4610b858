// IPv6 local output: the header of a connected socket's packet, the output hooks, fragmenting or
// segmenting, multicast loop-back and the neighbour hand-off.
//
// TODO(interim): not built yet; until it is, nothing is sent: every output entry frees the packet and
// fails with -ENETUNREACH; the hop limit is the default 64 and no automatic flow label is made.
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>

namespace orvek {

int ip6_xmit(const struct sock* sk, sk_buff* skb, flowi6* fl6, u32 mark, struct ipv6_txoptions* opt, int tclass, u32 priority)
{
    kfree_skb(skb);
    return -ENETUNREACH;
}

int __ip6_local_out(struct net* net, struct sock* sk, sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

int ip6_local_out(struct net* net, struct sock* sk, sk_buff* skb)
{
    kfree_skb(skb);
    return -ENETUNREACH;
}

int ip6_output(struct net* net, struct sock* sk, sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

int ip6_finish_output(struct net* net, struct sock* sk, sk_buff* skb)
{
    kfree_skb(skb);
    return -ENETUNREACH;
}

int ip6_finish_output2(struct net* net, struct sock* sk, sk_buff* skb)
{
    kfree_skb(skb);
    return -ENETUNREACH;
}

int ip6_dst_hoplimit(dst_entry* dst)
{
    return 64;
}

bool ip6_autoflowlabel(struct net* net, const struct ipv6_sock_info* np)
{
    return false;
}

}  // namespace orvek
