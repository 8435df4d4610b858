// Routing a locally generated IPv4 packet again after a netfilter hook (or
// the verdict of a queue) changed its addresses, TOS or mark, and the output
// route lookup of the netfilter route helper.
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/flow_dissector.h>
#include <orvek/inet_sock.h>
#include <orvek/ip.h>
#include <orvek/ip_fib.h>
#include <orvek/l3mdev.h>
#include <orvek/neighbour.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter_ipv4.h>
#include <orvek/request_sock.h>
#include <orvek/route.h>
#include <orvek/skbuff.h>
#include <orvek/socket_abi.h>
#include <orvek/xfrm.h>

#include "fib_rules_v4.h"

namespace orvek {

namespace {

// A socket that may send from any source address: a transparent one, or
// one that writes its own IP headers.
u8 inet_sk_anysrc_flag(const struct sock* sk)
{
    if (!sk || !sk_fullsock(sk))
        return 0;
    return inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || inet_test_bit(INET_FLAGS_HDRINCL, sk) ? FLOWI_FLAG_ANYSRC : 0;
}

}  // namespace

int ip_route_me_harder(struct net* net, struct sock* sk, sk_buff* skb, unsigned int addr_type)
{
    const iphdr* iph = ip_hdr(skb);
    net_device* dev = skb_dst(skb) ? skb_dst(skb)->device : nullptr;
    sk = sk_to_full_sk(sk);
    ipv4_flow fl4 = {};
    fl4.flowi4_flags = inet_sk_anysrc_flag(sk);
    if (addr_type == RTN_UNSPEC)
        addr_type = inet_addr_type_dev_table(net, dev, iph->saddr);
    // A source the host owns, or one a hook rewrote to another host's
    // unicast address, is kept; any other kind lets the route choose one.
    if (addr_type == RTN_LOCAL || addr_type == RTN_UNICAST) {
        fl4.saddr = iph->saddr;
        fl4.flowi4_flags |= FLOWI_FLAG_ANYSRC;
    }
    fl4.daddr = iph->daddr;
    fl4.flowi4_tos = u8(iph->tos & IPTOS_RT_MASK);
    fl4.flowi4_oif = sk ? sk->sk_bound_dev_if : 0;
    fl4.flowi4_iif = LOOPBACK_IFINDEX;
    {
        rcu_read_guard g;
        fl4.flowi4_l3mdev = dev ? l3mdev_master_ifindex_rcu(dev) : 0;
    }
    fl4.flowi4_mark = skb->mark;
    flow_keys flkeys;
    fib4_rules_early_flow_dissect(net, skb, &fl4, &flkeys);
    rtable* rt = ip_route_output_key(net, &fl4);
    if (IS_ERR(rt))
        return int(PTR_ERR(rt));
    skb_dst_drop(skb);
    skb_dst_set(skb, &rt->dst);
    // An IPv4 entry keeps the error it stands for as a positive number.
    if (rt->dst.route_error)
        return -rt->dst.route_error;

    // The new route may need an IPsec bundle the old one did not.
    if (!(IPCB(skb)->cb_flags & IP4CB_XFRM_TRANSFORMED) && !__xfrm_decode_session(net, skb, &fl4, AF_INET, 0)) {
        dst_entry* dst = skb_dst(skb);
        skb_dst_set(skb, nullptr);
        dst = xfrm_lookup_with_ifid(net, dst, &fl4, AF_INET, sk, 0, 0);
        if (IS_ERR(dst))
            return int(PTR_ERR(dst));
        skb_dst_set(skb, dst);
    }

    // Another output device may need more room for its link header.
    unsigned hh_len = skb_dst(skb)->device->hard_header_len;
    if (skb_headroom(skb) < hh_len) {
        unsigned grow = (hh_len - skb_headroom(skb) + HH_DATA_MOD - 1) & ~(HH_DATA_MOD - 1);
        if (pskb_expand_head(skb, int(grow), 0, GFP_ATOMIC))
            return -ENOMEM;
    }
    return 0;
}

int nf_ip_route(struct net* net, dst_entry** dst, ipv4_flow* fl, bool)
{
    rtable* rt = ip_route_output_key(net, fl);
    if (IS_ERR(rt))
        return int(PTR_ERR(rt));
    *dst = &rt->dst;
    return 0;
}

}  // namespace orvek
