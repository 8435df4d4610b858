// The netfilter glue of IPv6: the output route lookup of the route helper,
// routing a locally generated packet again after a hook (or a queue's
// verdict) changed its addresses or mark, the service table published to
// the netfilter core, and the refragmentation of packets a bridge
// reassembled.
#include <orvek/br_skb_cb.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/flow_dissector.h>
#include <orvek/ip.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/l3mdev.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/netfilter_ipv6.h>
#include <orvek/netfilter_queue.h>
#include <orvek/rcupdate.h>
#include <orvek/request_sock.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/uidgid.h>
#include <orvek/xfrm.h>

namespace orvek {

namespace {

const nf_ipv6_ops_table ipv6ops = {
    .route_input = ip6_route_input,
    .fragment = ip6_fragment,
    .reroute = nf_ip6_reroute,
};

}  // namespace

int nf_ip6_route(struct net* net, dst_entry** dst, flowi6* fl, bool strict)
{
    // A strict lookup keeps to the flow's output interface, as for a socket
    // bound to it.
    dst_entry* result = ip6_route_output_flags(net, nullptr, fl, strict ? RT6_LOOKUP_F_IFACE : 0);
    int err = result->route_error;
    if (err)
        dst_release(result);
    else
        *dst = result;
    return err;
}

int ip6_route_me_harder(struct net* net, struct sock* sk, sk_buff* skb)
{
    sk = sk_to_full_sk(sk);
    const ipv6hdr* iph = ipv6_hdr(skb);
    dst_entry* old = skb_dst(skb);
    net_device* dev = old ? old->device : nullptr;
    bool strict = ipv6_addr_is_multicast(&iph->daddr) || ipv6_addr_linklocal(&iph->daddr);
    flowi6 fl6 = {};
    {
        rcu_read_guard g;
        fl6.flowi6_l3mdev = dev ? l3mdev_master_ifindex_rcu(dev) : 0;
    }
    fl6.flowi6_mark = skb->mark;
    // A time-wait mini socket has no owner or IPsec policy of its own: the
    // namespace's root user and no socket policy stand for it.
    struct sock* full = sk && sk_fullsock(sk) ? sk : nullptr;
    fl6.flowi6_uid = full ? u32(full->sk_uid) : u32(make_kuid(net->user_ns, 0));
    fl6.daddr = iph->daddr;
    fl6.saddr = iph->saddr;
    if (sk && sk->sk_bound_dev_if)
        fl6.flowi6_oif = sk->sk_bound_dev_if;
    else if (strict)
        fl6.flowi6_oif = dev ? dev->ifindex : 0;
    if (net->ipv6.fib6_rules_require_fldissect) {
        flow_keys keys;
        skb_flow_dissect_flow_keys(skb, &keys, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
        fl6.fl6_sport = keys.ports.src;
        fl6.fl6_dport = keys.ports.dst;
        fl6.flowi6_proto = keys.basic.ip_proto;
    }
    dst_entry* dst = ip6_route_output_flags(net, sk, &fl6, 0);
    int err = dst->route_error;
    if (err) {
        dst_release(dst);
        return err;
    }
    skb_dst_drop(skb);
    skb_dst_set(skb, dst);

    // The new route may need an IPsec bundle the old one did not.
    if (!(IP6CB(skb)->flags & IP6SKB_XFRM_TRANSFORMED) && !__xfrm_decode_session(net, skb, &fl6, AF_INET6, 0)) {
        skb_dst_set(skb, nullptr);
        dst = xfrm_lookup_with_ifid(net, dst, &fl6, AF_INET6, full, 0, 0);
        if (IS_ERR(dst))
            return int(PTR_ERR(dst));
        skb_dst_set(skb, dst);
    }

    // Another output device may need more room for its link header.
    unsigned hh_len = skb_dst(skb)->device->hard_header_len;
    if (skb_headroom(skb) < hh_len &&
        pskb_expand_head(skb, int(hh_data_align(hh_len - skb_headroom(skb))), 0, GFP_ATOMIC))
        return -ENOMEM;
    return 0;
}

int nf_ip6_reroute(sk_buff* skb, const nf_queue_entry* entry)
{
    if (entry->state.hook != NF_INET_LOCAL_OUT)
        return 0;
    // The keys saved at queueing: destination, source, mark.
    const ipv6hdr* iph = ipv6_hdr(skb);
    in6_addr daddr, saddr;
    u32 mark;
    memcpy(&daddr, entry->route_key, 16);
    memcpy(&saddr, entry->route_key + 16, 16);
    memcpy(&mark, entry->route_key + 32, 4);
    if (ipv6_addr_equal(&iph->daddr, &daddr) && ipv6_addr_equal(&iph->saddr, &saddr) && skb->mark == mark)
        return 0;
    return ip6_route_me_harder(entry->state.net, entry->state.sk, skb);
}

int br_ip6_fragment(struct net* net, struct sock* sk, sk_buff* skb, struct nf_bridge_frag_data* data,
                    int (*output)(struct net* net, struct sock* sk, const struct nf_bridge_frag_data* data,
                                  sk_buff* skb))
{
    unsigned int frag_max_size = BR_INPUT_SKB_CB(skb)->frag_max_size;
    s64 tstamp = skb->tstamp;
    bool mono = skb->mono_tstamp;
    u8* prevhdr;
    unsigned int hlen, mtu, nexthdr_offset, hroom;
    u8 nexthdr;
    be32 frag_id;
    int err = ip6_find_1stfragopt(skb, &prevhdr);
    if (err < 0)
        goto blackhole;
    hlen = unsigned(err);
    nexthdr = *prevhdr;
    nexthdr_offset = unsigned(prevhdr - skb_network_header(skb));

    // No fragment larger than the largest received, nor than the device
    // takes, nor below the IPv6 minimum.
    mtu = skb->dev->mtu;
    if (frag_max_size > mtu || frag_max_size < IPV6_MIN_MTU)
        goto blackhole;
    mtu = frag_max_size;
    if (mtu < hlen + sizeof(frag_hdr) + 8)
        goto blackhole;
    mtu -= hlen + sizeof(frag_hdr);

    frag_id = ipv6_select_ident(net, &ipv6_hdr(skb)->daddr, &ipv6_hdr(skb)->saddr);
    if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_help(skb))
        goto blackhole;
    // The checksum may have moved the head.
    prevhdr = skb_network_header(skb) + nexthdr_offset;
    hroom = ip_ll_reserve(skb->dev);

    if (skb_has_frag_list(skb)) {
        unsigned int first_len = skb_pagelen(skb);
        if (first_len - hlen > mtu || skb_headroom(skb) < hroom + sizeof(frag_hdr))
            goto blackhole;
        if (skb_cloned(skb))
            goto slow_path;
        for (sk_buff* frag2 = skb_shinfo(skb)->frag_list; frag2; frag2 = frag2->next) {
            if (frag2->len > mtu || skb_headroom(frag2) < hlen + hroom + sizeof(frag_hdr))
                goto blackhole;
            if (skb_shared(frag2))
                goto slow_path;
        }
        ip6_fraglist_iter iter;
        err = ip6_fraglist_init(skb, hlen, prevhdr, nexthdr, frag_id, &iter);
        if (err < 0)
            goto blackhole;
        for (;;) {
            if (iter.frag)
                ip6_fraglist_prepare(skb, &iter);
            skb_restore_tstamp(skb, tstamp, mono);
            err = output(net, sk, data, skb);
            if (err || !iter.frag)
                break;
            skb = ip6_fraglist_next(&iter);
        }
        kfree(iter.tmp_hdr);
        if (!err)
            return 0;
        kfree_skb_list(iter.frag);
        return err;
    }

slow_path:
    {
        ip6_frag_state state;
        ip6_frag_init(skb, hlen, mtu, skb->dev->needed_tailroom, int(hroom), prevhdr, nexthdr, frag_id, &state);
        while (state.left > 0) {
            sk_buff* skb2 = ip6_frag_next(skb, &state);
            if (IS_ERR(skb2))
                goto blackhole;
            skb_restore_tstamp(skb2, tstamp, mono);
            if (output(net, sk, data, skb2))
                goto blackhole;
        }
        consume_skb(skb);
        return 0;
    }

blackhole:
    kfree_skb(skb);
    return 0;
}

int ipv6_netfilter_init()
{
    rcu_assign_pointer(nf_ipv6_ops, &ipv6ops);
    return 0;
}

void ipv6_netfilter_fini() { RCU_INIT_POINTER(nf_ipv6_ops, static_cast<const nf_ipv6_ops_table*>(nullptr)); }

}  // namespace orvek
