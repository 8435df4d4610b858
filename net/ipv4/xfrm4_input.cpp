// The end of IPv4 transport-mode decapsulation: the header is made whole
// again and the packet goes back through pre-routing and, from the
// reinjection work item, to the route's input as if just received.
#include <orvek/dst.h>
#include <orvek/ip.h>
#include <orvek/netfilter.h>
#include <orvek/route.h>
#include <orvek/string.h>
#include <orvek/xfrm.h>

namespace orvek {

namespace {

int xfrm4_rcv_encap_finish2(struct net*, sock*, sk_buff* skb) { return skb_dst(skb)->input_fn(skb); }

int xfrm4_rcv_encap_finish(struct net* net, sock*, sk_buff* skb)
{
    if (!skb_dst(skb)) {
        const iphdr* iph = ip_hdr(skb);
        if (ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev)) {
            kfree_skb(skb);
            return 1;
        }
    }
    if (xfrm_trans_queue(skb, xfrm4_rcv_encap_finish2)) {
        kfree_skb(skb);
        return 1;
    }
    (void)net;
    return 0;
}

}  // namespace

int xfrm4_transport_finish(sk_buff* skb, int)
{
    iphdr* iph = ip_hdr(skb);
    iph->protocol = XFRM_MODE_SKB_CB(skb)->protocol;
    skb_push(skb, unsigned(skb->data - skb_network_header(skb)));
    iph->tot_len = cpu_to_be16(u16(skb->len));
    ip_send_check(iph);
    if (xfrm_gro_transport_finish(skb))
        return 0;
    NF_HOOK(NFPROTO_IPV4, NF_INET_PRE_ROUTING, dev_net(skb->dev), nullptr, skb, skb->dev, nullptr,
            xfrm4_rcv_encap_finish);
    return 0;
}

}  // namespace orvek
