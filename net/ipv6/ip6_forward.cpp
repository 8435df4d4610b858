// IPv6 forwarding: the input function of routes towards other hosts. It
// enforces the forwarding switch and checks, hands router-alert packets to
// the raw sockets that asked for them, answers proxied neighbour discovery
// locally, sends redirects, time exceeded and packet too big, decrements
// the hop limit and runs the FORWARD hook before the route's output.
#include <orvek/addrconf.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/icmpv6.h>
#include <orvek/inetpeer.h>
#include <orvek/ip.h>
#include <orvek/ip6_fib.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/jiffies.h>
#include <orvek/lwtunnel.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/route_abi.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/transp_v6.h>
#include <orvek/xfrm.h>

namespace orvek {

namespace {

// Router-alert packets go to every raw socket on the chain that asked for
// this value and may see the device; the last one takes the packet itself.
bool ip6_call_ra_chain(sk_buff* skb, int sel)
{
    struct sock* last = nullptr;
    read_lock(&ip6_ra_lock);
    for (ip6_ra_chain* ra = ip6_ra_chain_head; ra; ra = ra->next) {
        struct sock* sk = ra->sk;
        if (!sk || ra->sel != sel)
            continue;
        int bound = READ_ONCE(sk->sk_bound_dev_if);
        if (bound && bound != skb->dev->ifindex)
            continue;
        if (sk_fullsock(sk)) {
            const ipv6_sock_info* np = inet6_sk(sk);
            if (np && (READ_ONCE(np->opt_flags) & IPV6_OPT_RA_ISOLATE) && !net_eq(sock_net(sk), dev_net(skb->dev)))
                continue;
        }
        if (last) {
            sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
            if (clone)
                rawv6_rcv(last, clone);
        }
        last = sk;
    }
    if (last) {
        rawv6_rcv(last, skb);
        read_unlock(&ip6_ra_lock);
        return true;
    }
    read_unlock(&ip6_ra_lock);
    return false;
}

// A packet to a proxied address: 1 for neighbour discovery, which is
// answered locally; -1 for another packet to a link-local address, which
// cannot be forwarded; 0 to forward it.
int ip6_forward_proxy_check(sk_buff* skb)
{
    const ipv6hdr* hdr = ipv6_hdr(skb);
    u8 nexthdr = hdr->nexthdr;
    int offset = sizeof(ipv6hdr);
    if (ipv6_ext_hdr(nexthdr)) {
        be16 frag_off;
        offset = ipv6_skip_exthdr(skb, sizeof(ipv6hdr), &nexthdr, &frag_off);
        if (offset < 0)
            return 0;
    }
    if (nexthdr == NEXTHDR_ICMP) {
        if (!pskb_may_pull(skb, unsigned(skb_network_header(skb) + offset + 1 - skb->data)))
            return 0;
        switch (skb_network_header(skb)[offset]) {
        case 133:  // router solicitation
        case 134:  // router advertisement
        case 135:  // neighbour solicitation
        case 136:  // neighbour advertisement
        case 137:  // redirect
            return 1;
        default:
            break;
        }
    }
    if (ipv6_addr_linklocal(&ipv6_hdr(skb)->daddr)) {
        dst_entry* dst = skb_dst(skb);
        if (dst && dst->family_ops->link_failure)
            dst->family_ops->link_failure(skb);
        return -1;
    }
    return 0;
}

// The MTU a forwarded packet must fit: a locked route MTU, else the output
// device's IPv6 setting, less a tunnel's head room, never below 1280.
unsigned int ip6_forward_mtu(const dst_entry* dst)
{
    unsigned int mtu = 0;
    if (dst_metric_locked(dst, RTAX_MTU))
        mtu = dst_metric_raw(dst, RTAX_MTU);
    if (!mtu) {
        const inet6_dev* idev = __in6_dev_get(dst->device);
        mtu = idev ? unsigned(READ_ONCE(idev->conf.mtu)) : IPV6_MIN_MTU;
    }
    if (mtu > IP6_MAX_MTU)
        mtu = IP6_MAX_MTU;
    mtu -= lwtunnel_headroom(dst->lwt_state, mtu);
    return mtu < IPV6_MIN_MTU ? IPV6_MIN_MTU : mtu;
}

bool ip6_pkt_too_big(const sk_buff* skb, unsigned int mtu)
{
    if (skb->len <= mtu)
        return false;
    // A reassembled packet is as big as its largest fragment.
    return skb_forward_too_big(skb, mtu, IP6CB(skb)->frag_max_size);
}

// One redirect a second per destination (the redirect itself also limits
// per source).
void ip6_forward_redirect(struct net* net, sk_buff* skb, rt6_info* rt)
{
    const ipv6hdr* hdr = ipv6_hdr(skb);
    const in6_addr* target = (rt->flags & RTF_GATEWAY) ? &rt->gateway : &hdr->daddr;
    inet_peer* peer = nullptr;
    if (inet_peer_base* base = net->ipv6.peers) {
        inetpeer_addr key{};
        memcpy(key.key, &hdr->daddr, sizeof(key.key));
        key.family = AF_INET6;
        peer = inet_getpeer(base, &key);
    }
    if (inet_peer_xrlim_allow(peer, HZ))
        ndisc_send_redirect(skb, target);
}

int ip6_forward_drop(sk_buff* skb, skb_drop_reason reason, int err)
{
    kfree_skb_reason(skb, reason);
    return err;
}

}  // namespace

int ip6_forward_finish(struct net* net, struct sock* sk, sk_buff* skb)
{
    // Already forwarded by the switch hardware.
    if (skb->offload_l3_fwd_mark) {
        consume_skb(skb);
        return 0;
    }
    if (!skb->mono_tstamp)
        skb->tstamp = 0;
    return dst_output(net, nullptr, skb);
}

int ip6_forward(sk_buff* skb)
{
    dst_entry* dst = skb_dst(skb);
    struct net* net = dev_net(dst->device);
    inet6_skb_parm* opt = IP6CB(skb);
    const net_device* in_dev = dev_get_by_index_rcu(net, opt->iif);
    const inet6_dev* idev = in_dev ? __in6_dev_get(in_dev) : nullptr;

    // Without the namespace's configuration forwarding is off.
    const ipv6_devconf* all = net->ipv6.devconf_all;
    if (!all || !READ_ONCE(all->forwarding))
        return ip6_forward_drop(skb, SKB_DROP_REASON_IP_INADDRERRORS, -EINVAL);
    if (skb->pkt_type != PACKET_HOST || skb->sk || skb_warn_if_lro(skb))
        return ip6_forward_drop(skb, SKB_DROP_REASON_NOT_SPECIFIED, -EINVAL);
    if (!READ_ONCE(all->disable_policy) && (!idev || !READ_ONCE(idev->conf.disable_policy)) &&
        !xfrm6_policy_check_fwd(net, skb))
        return ip6_forward_drop(skb, SKB_DROP_REASON_NOT_SPECIFIED, -EINVAL);

    // The hop limit changes: a complete checksum would no longer match.
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->ip_summed = CHECKSUM_NONE;

    if ((opt->flags & IP6SKB_ROUTERALERT) && ip6_call_ra_chain(skb, int(be16_to_cpu(opt->ra))))
        return 0;

    ipv6hdr* hdr = ipv6_hdr(skb);
    if (hdr->hop_limit <= 1) {
        icmpv6_send(skb, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0);
        return ip6_forward_drop(skb, SKB_DROP_REASON_IP_INHDR, -ETIMEDOUT);
    }

    if (READ_ONCE(all->proxy_ndp) && pneigh_lookup(&nd_tbl, net, &hdr->daddr, skb->dev, 0)) {
        int proxied = ip6_forward_proxy_check(skb);
        if (proxied > 0)
            return ip6_input(skb);
        if (proxied < 0)
            return ip6_forward_drop(skb, SKB_DROP_REASON_NOT_SPECIFIED, -EINVAL);
    }

    // Routes marked as never transformed skip the outbound policies.
    if (!(dst->dst_flags & DST_FLAG_NOXFRM) && !xfrm6_route_forward(skb))
        return ip6_forward_drop(skb, SKB_DROP_REASON_XFRM_POLICY, -EINVAL);
    // The IPsec step may have replaced the route.
    dst = skb_dst(skb);
    rt6_info* rt = dst_rt6_info(dst);
    hdr = ipv6_hdr(skb);

    if (opt->iif == dst->device->ifindex && !opt->srcrt && !skb_ext_exist(skb, SKB_EXT_SEC_PATH)) {
        // Out of the interface it came in on: the sender has a better
        // first hop. The packet is still forwarded.
        ip6_forward_redirect(net, skb, rt);
    } else if (ipv6_addr_any(&hdr->saddr) || ipv6_addr_is_multicast(&hdr->saddr) ||
               ipv6_addr_loopback(&hdr->saddr)) {
        return ip6_forward_drop(skb, SKB_DROP_REASON_IP_INADDRERRORS, -EINVAL);
    } else if (ipv6_addr_linklocal(&hdr->saddr)) {
        // A link-local source must not leave its link.
        icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_NOT_NEIGHBOUR, 0);
        return ip6_forward_drop(skb, SKB_DROP_REASON_IP_INADDRERRORS, -EINVAL);
    }

    unsigned int mtu = ip6_forward_mtu(dst);
    if (ip6_pkt_too_big(skb, mtu)) {
        // The error's source is chosen on the outgoing link.
        skb->dev = dst->device;
        icmpv6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
        return ip6_forward_drop(skb, SKB_DROP_REASON_PKT_TOO_BIG, -EMSGSIZE);
    }

    if (skb_cow(skb, dst->device->hard_header_len))
        return ip6_forward_drop(skb, SKB_DROP_REASON_NOT_SPECIFIED, -EINVAL);
    hdr = ipv6_hdr(skb);
    hdr->hop_limit--;

    return NF_HOOK(NFPROTO_IPV6, NF_INET_FORWARD, net, nullptr, skb, skb->dev, dst->device, ip6_forward_finish);
}

}  // namespace orvek
