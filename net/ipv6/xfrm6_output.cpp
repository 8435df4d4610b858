// The IPv6 output of a bundle route, with the fragmentation rules of
// tunnel-mode packets that outgrow the path, and the two reports an
// oversized IPsec packet gives its local sender: the local error and the
// path-MTU notice of a socket that asked not to fragment.
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/in_abi.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/netfilter.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/transp_v6.h>
#include <orvek/xfrm.h>

namespace orvek {

namespace {

// The socket a report about the packet goes to: its own, or for a request
// socket the listener; null without one.
sock* report_socket(const sk_buff* skb)
{
    sock* sk = skb->sk;
    if (sk && sk->sk_state == TCP_NEW_SYN_RECV)
        sk = sk->rsk_listener;
    return sk;
}

// An IPv6 datagram or raw socket that asked not to be fragmented.
bool local_dontfrag(const sock* sk)
{
    if (sk->sk_family != AF_INET6)
        return false;
    if (sk->sk_protocol != IPPROTO_UDP && sk->sk_protocol != IPPROTO_RAW && sk->sk_type != SOCK_RAW)
        return false;
    return READ_ONCE(inet6_sk(sk)->opt_flags) & IPV6_OPT_NO_FRAG;
}

int __xfrm6_output_finish(struct net*, sock* sk, sk_buff* skb) { return xfrm_output(sk, skb); }

int __xfrm6_output(struct net* net, sock* sk, sk_buff* skb)
{
    dst_entry* dst = skb_dst(skb);
    xfrm_state* x = static_cast<xfrm_state*>(dst->bundle_state);
    if (!x) {
        // A hook moved the packet to a plain route.
        IP6CB(skb)->flags |= IP6SKB_REROUTED;
        return dst->output_fn(net, sk, skb);
    }
    if (x->props.mode != XFRM_MODE_TUNNEL)
        return xfrm_output(sk, skb);

    const bool ipv6 = skb->protocol == cpu_to_be16(ETH_P_IPV6);
    const unsigned mtu = ipv6 ? ip6_skb_dst_mtu(skb) : dst_mtu(dst);
    const bool toobig = skb->len > mtu && !skb_is_gso(skb);
    // The reports go to the packet's own socket. The path-MTU notice
    // names the IPv6 header's destination, so it is for IPv6 packets only.
    sock* owner = skb->sk;
    if (toobig && ipv6 && owner && sk_fullsock(owner) && local_dontfrag(owner)) {
        xfrm6_local_rxpmtu(skb, mtu);
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    if (toobig && ipv6 && ipv6_hdr(skb)->nexthdr == NEXTHDR_FRAGMENT &&
        skb_network_offset(skb) + int(sizeof(ipv6hdr)) < int(skb_headlen(skb))) {
        // Already fragmented ahead of its IPsec header: sent as it is.
        const u8 after = skb_network_header(skb)[sizeof(ipv6hdr)];
        if (after == NEXTHDR_ESP || after == NEXTHDR_AUTH) {
            skb->ignore_df = 1;
            return xfrm_output(sk, skb);
        }
    }
    if (toobig && !skb->ignore_df && owner) {
        xfrm_local_error(skb, int(mtu));
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    // Only an IPv6 packet can be cut here; any other goes on whole and meets
    // its own family's size check when the tunnel header is built.
    if (ipv6 && (toobig || dst_feature(dst, RTAX_FEATURE_ALLFRAG)))
        return ip6_fragment(net, sk, skb, __xfrm6_output_finish);
    return xfrm_output(sk, skb);
}

}  // namespace

int xfrm6_output(struct net* net, sock* sk, sk_buff* skb)
{
    if (IP6CB(skb)->flags & IP6SKB_REROUTED)
        return __xfrm6_output(net, sk, skb);
    return NF_HOOK(NFPROTO_IPV6, NF_INET_POST_ROUTING, net, sk, skb, skb->dev, skb_dst(skb)->device,
                   __xfrm6_output);
}

void xfrm6_local_error(sk_buff* skb, u32 mtu)
{
    sock* sk = report_socket(skb);
    if (!sk)
        return;
    const ipv6hdr* hdr = skb->encapsulation ? reinterpret_cast<const ipv6hdr*>(skb->head + skb->inner_network_header)
                                            : ipv6_hdr(skb);
    flowi6 fl6{};
    fl6.daddr = hdr->daddr;
    fl6.fl6_dport = sk->sk_dport;
    ipv6_local_error(sk, EMSGSIZE, &fl6, mtu);
}

void xfrm6_local_rxpmtu(sk_buff* skb, u32 mtu)
{
    sock* sk = report_socket(skb);
    if (!sk)
        return;
    flowi6 fl6{};
    fl6.flowi6_oif = sk->sk_bound_dev_if;
    fl6.daddr = ipv6_hdr(skb)->daddr;
    ipv6_local_rxpmtu(sk, &fl6, mtu);
}

}  // namespace orvek
