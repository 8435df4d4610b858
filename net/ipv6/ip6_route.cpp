// IPv6 route entries: allocation, the dst operations, reject handlers, the uncached list, blackhole
// and ICMPv6 host routes.
//
// TODO(interim): not built yet; until it is, no entry can be made (null or an error pointer) and the
// reject handlers drop.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/neighbour.h>
#include <orvek/skbuff.h>

namespace orvek {

const dst_ops ip6_dst_ops_template = {.family = 10};
dst_ops ip6_dst_blackhole_ops = {.family = 10};

rt6_info* ip6_dst_alloc(struct net* net, net_device* dev, int flags)
{
    return nullptr;
}

void rt6_info_init(rt6_info* rt) {}

bool ip6_hold_safe(struct net* net, rt6_info** prt)
{
    return false;
}

void rt6_uncached_list_add(rt6_info* rt) {}

void rt6_uncached_list_del(rt6_info* rt) {}

dst_entry* ip6_blackhole_route(struct net* net, dst_entry* dst_orig)
{
    dst_release(dst_orig);
    return ERR_PTR<dst_entry>(-ENOMEM);
}

dst_entry* icmp6_dst_alloc(net_device* dev, flowi6* fl6)
{
    return ERR_PTR<dst_entry>(-EAFNOSUPPORT);
}

void ip6_sk_dst_store_flow(struct sock* sk, dst_entry* dst, const flowi6* fl6) {}

dst_entry* ip6_dst_check(dst_entry* dst, u32 cookie)
{
    return nullptr;
}

unsigned int ip6_default_advmss(const dst_entry* dst)
{
    return IPV6_MIN_MTU - 60;
}

unsigned int ip6_mtu(const dst_entry* dst)
{
    return IPV6_MIN_MTU;
}

void ip6_link_failure(sk_buff* skb) {}

neighbour* ip6_neigh_lookup(const in6_addr* gw, net_device* dev, sk_buff* skb, const void* daddr)
{
    return nullptr;
}

int ip6_pkt_discard(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

int ip6_pkt_discard_out(struct net* net, struct sock* sk, sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

int ip6_pkt_prohibit(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

int ip6_pkt_prohibit_out(struct net* net, struct sock* sk, sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

int ip6_pkt_policy_failed(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

int ip6_pkt_policy_failed_out(struct net* net, struct sock* sk, sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

}  // namespace orvek
