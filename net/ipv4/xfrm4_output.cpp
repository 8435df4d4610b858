// The IPv4 output of a bundle route and the local error report of an
// oversized IPsec packet.
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/ip.h>
#include <orvek/ip_options.h>
#include <orvek/netfilter.h>
#include <orvek/sock.h>
#include <orvek/xfrm.h>

namespace orvek {

namespace {

int __xfrm4_output(struct net* net, sock* sk, sk_buff* skb)
{
    if (!skb_dst(skb)->bundle_state) {
        // A hook moved the packet to a plain route.
        IPCB(skb)->cb_flags |= IP4CB_REROUTED;
        return skb_dst(skb)->output_fn(net, sk, skb);
    }
    return xfrm_output(sk, skb);
}

}  // namespace

int xfrm4_output(struct net* net, sock* sk, sk_buff* skb)
{
    if (IPCB(skb)->cb_flags & IP4CB_REROUTED)
        return __xfrm4_output(net, sk, skb);
    return NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, skb, skb->dev, skb_dst(skb)->device,
                   __xfrm4_output);
}

void xfrm4_local_error(sk_buff* skb, u32 mtu)
{
    const iphdr* hdr = skb->encapsulation ? reinterpret_cast<const iphdr*>(skb->head + skb->inner_network_header)
                                          : ip_hdr(skb);
    ip_local_error(skb->sk, EMSGSIZE, hdr->daddr, skb->sk->sk_dport, mtu);
}

}  // namespace orvek
