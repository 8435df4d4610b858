// The netfilter glue of IPv6: route lookups for hooks, rerouting after a hook changed a packet, the
// service table and bridge refragmentation.
//
// TODO(interim): not built yet; until it is, no IPv6 route can be found for a flow or a changed packet
// (-EAFNOSUPPORT), nf_ipv6_ops is not published, and the bridge's refragmentation drops.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ipv6.h>
#include <orvek/netfilter_ipv6.h>
#include <orvek/skbuff.h>

namespace orvek {

int nf_ip6_route(struct net* net, dst_entry** dst, flowi6* fl, bool strict) { return -EAFNOSUPPORT; }

int ip6_route_me_harder(struct net* net, struct sock* sk, sk_buff* skb)
{
    return -EAFNOSUPPORT;
}

int nf_ip6_reroute(sk_buff* skb, const nf_queue_entry* entry)
{
    return 0;
}

int br_ip6_fragment(struct net* net, struct sock* sk, sk_buff* skb, struct nf_bridge_frag_data* data, int (*output)(struct net* net, struct sock* sk, const struct nf_bridge_frag_data* data, sk_buff* skb))
{
    kfree_skb(skb);
    return 0;
}

int ipv6_netfilter_init()
{
    return 0;
}

void ipv6_netfilter_fini() {}

}  // namespace orvek
