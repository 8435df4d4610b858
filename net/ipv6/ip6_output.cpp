// IPv6 local output: the header of a connected socket's packet, the output hooks, the choice between
// sending whole, segmenting in software and fragmenting, multicast loop-back and the neighbour
// hand-off.
//
// Every transmit path runs under the RCU read lock: routes and neighbour entries are used without
// references. No output statistics are kept.
#include <orvek/addrconf.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/flow_dissector.h>
#include <orvek/ip.h>
#include <orvek/ip6_fib.h>
#include <orvek/route_abi.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/l3mdev.h>
#include <orvek/lwtunnel.h>
#include <orvek/mld.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/transp_v6.h>

namespace orvek {

namespace {

// Packets enter through ip6_xmit, which builds the fixed header itself, or through ip6_local_out,
// which takes a built header and fills in its length. Both run the LOCAL_OUT hook and go on
// through dst_output, which reaches ip6_output for ordinary routes. That runs POST_ROUTING and
// hands over to __ip6_finish_output, where the size decision is made. Whole packets, segments and
// fragments then meet in ip6_finish_output2, which finds the neighbour. Flags in IP6CB(skb) carry
// state between stages: IP6SKB_FAKEJUMBO exempts a packet from the segment length check, and
// IP6SKB_REROUTED keeps ip6_output from running its hook again.
constexpr unsigned JUMBO_HDR_LEN = 8;  // hop-by-hop header holding one jumbo payload option

// The link-layer room of the device: its header and needed head room, in
// 16-byte units, plus one unit.
unsigned ll_reserve(const net_device* dev)
{
    // The extra unit is added even on exact multiples: 14 bytes of header give 0 + 16 = 16, while
    // 16 bytes give 16 + 16 = 32.
    return ((unsigned(dev->hard_header_len) + unsigned(dev->needed_headroom)) & ~(HH_DATA_MOD - 1)) + HH_DATA_MOD;
}

// Under RCU: the ND entry for a next hop on the device, without a
// reference; none before the table exists.
neighbour* nd_lookup_noref(net_device* dev, const in6_addr* key)
{
    neigh_hash_set* nht = rcu_dereference(nd_tbl.hash_set);
    if (!nht || !nd_tbl.hash_fn)
        return nullptr;
    // The top bits of the hash choose the bucket: with a shift of 3 the hash moves right by 29,
    // which leaves an index from 0 to 7.
    u32 hash = nd_tbl.hash_fn(key, dev, nht->seeds) >> (32 - nht->shift);
    // The device is part of the match because the same link-local address can exist on several
    // links.
    for (neighbour* n = rcu_dereference(nht->buckets[hash]); n; n = rcu_dereference(n->chain_next))
        if (n->device == dev && memcmp(n->key, key, sizeof(*key)) == 0)
            return n;
    return nullptr;
}

// Decides per segment: one that fits the mtu goes straight to ip6_finish_output2, a longer one is
// fragmented first. Despite the name, size alone drops nothing here.
int ip6_finish_output_gso_slowpath_drop(struct net* net, struct sock* sk, sk_buff* skb, unsigned mtu)
{
    return skb_gso_segment_each(skb, [&](sk_buff* seg) {
        return seg->len > mtu ? ip6_fragment(net, sk, seg, ip6_finish_output2) : ip6_finish_output2(net, sk, seg);
    });
}

int __ip6_finish_output(struct net* net, struct sock* sk, sk_buff* skb)
{
    dst_entry* dst = skb_dst(skb);
    // This comes before the size checks because the transform changes the packet and its route.
    // The flag lets the transformed packet pass ip6_output without a second POST_ROUTING run.
    if (dst->bundle_state) {
        // A policy found after source NAT: the packet goes out transformed.
        IP6CB(skb)->flags |= IP6SKB_REROUTED;
        return dst_output(net, sk, skb);
    }
    unsigned mtu = ip6_skb_dst_mtu(skb);
    // A GSO packet is judged by the length of its future segments, so one whose segments fit stays
    // whole here however long it is.
    if (skb_is_gso(skb) && !(IP6CB(skb)->flags & IP6SKB_FAKEJUMBO) && !skb_gso_validate_network_len(skb, mtu))
        return ip6_finish_output_gso_slowpath_drop(net, sk, skb, mtu);
    // A recorded frag_max_size lowers the limit: with an mtu of 1500 and a recorded 1280, a
    // 1400-byte packet is still fragmented. ALLFRAG sends packets to ip6_fragment whatever their
    // size.
    if ((skb->len > mtu && !skb_is_gso(skb)) || dst_feature(dst, RTAX_FEATURE_ALLFRAG) ||
        (IP6CB(skb)->frag_max_size && skb->len > IP6CB(skb)->frag_max_size))
        return ip6_fragment(net, sk, skb, ip6_finish_output2);
    return ip6_finish_output2(net, sk, skb);
}

}  // namespace

// ---- Header building ----

int ip6_dst_hoplimit(dst_entry* dst)
{
    // A metric of 0 means unset. The device's own setting then applies, or the namespace-wide one
    // when the device has no IPv6 state.
    int hoplimit = int(dst_metric_raw(dst, RTAX_HOPLIMIT));
    if (hoplimit == 0) {
        net_device* dev = dst->device;
        inet6_dev* idev = __in6_dev_get(dev);
        hoplimit = idev ? READ_ONCE(idev->conf.hop_limit) : READ_ONCE(dev_net(dev)->ipv6.devconf_all->hop_limit);
    }
    return hoplimit;
}

// An explicit choice on the socket wins in both directions; the namespace mode decides only for
// sockets that made none, or when np is null.
bool ip6_autoflowlabel(struct net* net, const struct ipv6_sock_info* np)
{
    if (np && ipv6_opt_test(np, IPV6_OPT_AUTO_LABEL_CHOSEN))
        return ipv6_opt_test(np, IPV6_OPT_AUTO_LABEL);
    u8 mode = READ_ONCE(net->ipv6.sysctl_auto_flowlabels);
    return mode == 1 || mode == 3;
}

// Expects the route attached to skb and the transport header at skb->data. Sockets that are not
// full ones have no ipv6_sock_info, so the route's hop limit and the namespace's label mode apply
// to them.
int ip6_xmit(const struct sock* sk, sk_buff* skb, flowi6* fl6, u32 mark, struct ipv6_txoptions* opt, int tclass,
             u32 priority)
{
    struct net* net = sock_net(sk);
    const ipv6_sock_info* np = sk_fullsock(sk) ? inet6_sk(sk) : nullptr;
    in6_addr* first_hop = &fl6->daddr;
    dst_entry* dst = skb_dst(skb);
    net_device* dev = dst->device;
    u8 proto = fl6->flowi6_proto;
    unsigned seg_len = skb->len;

    // One expansion covers every push below; the jumbo header is counted even if it turns out not
    // to be needed.
    unsigned head_room = sizeof(ipv6hdr) + JUMBO_HDR_LEN + ll_reserve(dev);
    if (opt)
        head_room += unsigned(opt->opt_nflen) + opt->opt_flen;
    if (skb_headroom(skb) < head_room) {
        skb = skb_expand_head(skb, head_room);
        if (!skb)
            return -ENOBUFS;
    }

    // Headers are pushed back to front, so the fragmentable options, which sit next to the
    // transport header, go first. Each push updates proto to name the header now in front, and a
    // routing header can redirect first_hop.
    if (opt) {
        seg_len += unsigned(opt->opt_nflen) + opt->opt_flen;
        if (opt->opt_flen)
            ipv6_push_frag_opts(skb, opt, &proto);
        if (opt->opt_nflen)
            ipv6_push_nfrag_opts(skb, opt, &proto, &first_hop, &fl6->saddr);
    }

    // The 16-bit length field cannot hold this size. For 70000 bytes the option carries 70008, the
    // fixed header's length becomes 0 and its next header 0, which is hop-by-hop.
    if (seg_len > IPV6_MAXPLEN) {
        u8* jumbo = static_cast<u8*>(skb_push(skb, JUMBO_HDR_LEN));
        jumbo[0] = proto;
        jumbo[1] = 0;
        jumbo[2] = IPV6_TLV_JUMBO;
        jumbo[3] = 4;
        put_unaligned_be32(u32(seg_len + JUMBO_HDR_LEN), jumbo + 4);
        proto = 0;
        seg_len = 0;
        IP6CB(skb)->flags |= IP6SKB_FAKEJUMBO;
    }

    skb_push(skb, sizeof(ipv6hdr));
    skb_reset_network_header(skb);
    ipv6hdr* hdr = ipv6_hdr(skb);

    // A negative uc_hops means the socket set no hop limit.
    int hlimit = np ? READ_ONCE(np->uc_hops) : -1;
    if (hlimit < 0)
        hlimit = ip6_dst_hoplimit(dst);

    be32 label = ip6_make_flowlabel(net, skb, fl6->flowlabel, ip6_autoflowlabel(net, np), fl6);
    // Version 6 takes the top four bits, the traffic class the next eight and the flow label the
    // low twenty: class 0xb8 with label 0 gives 0x6b800000.
    put_unaligned_be32(0x60000000u | (u32(tclass & 0xff) << 20) | be32_to_cpu(label), hdr);
    hdr->payload_len = cpu_to_be16(u16(seg_len));
    hdr->nexthdr = proto;
    hdr->hop_limit = u8(hlimit);
    hdr->saddr = fl6->saddr;
    hdr->daddr = *first_hop;

    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    skb->priority = priority;
    skb->mark = mark;

    unsigned mtu = dst_mtu(dst);
    // Oversized packets that are GSO or may be fragmented locally pass here, since
    // __ip6_finish_output splits them later.
    if (skb->len <= mtu || skb->ignore_df || skb_is_gso(skb)) {
        skb = l3mdev_l3_out(const_cast<struct sock*>(sk), skb, AF_INET6);
        if (!skb)
            return 0;
        return NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, const_cast<struct sock*>(sk), skb, nullptr, dev,
                       dst_output);
    }

    skb->dev = dev;
    // The sender learns the MTU from its error queue.
    ipv6_local_error(const_cast<struct sock*>(sk), EMSGSIZE, fl6, mtu);
    kfree_skb(skb);
    return -EMSGSIZE;
}

// ---- Local output ----

int __ip6_local_out(struct net* net, struct sock* sk, sk_buff* skb)
{
    unsigned len = skb->len - sizeof(ipv6hdr);
    ipv6_hdr(skb)->payload_len = cpu_to_be16(u16(len > IPV6_MAXPLEN ? 0 : len));
    IP6CB(skb)->nhoff = 6;
    skb = l3mdev_l3_out(sk, skb, AF_INET6);
    if (!skb)
        return 0;
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    // A result of 1 means the hook let the packet through and the caller must send it, as
    // ip6_local_out does. The route is read only here because l3mdev_l3_out may have replaced it.
    return nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, skb_dst(skb)->device, dst_output);
}

int ip6_local_out(struct net* net, struct sock* sk, sk_buff* skb)
{
    int err = __ip6_local_out(net, sk, skb);
    if (err == 1)
        err = dst_output(net, sk, skb);
    return err;
}

// ---- The route output function ----

int ip6_output(struct net* net, struct sock* sk, sk_buff* skb)
{
    dst_entry* dst = skb_dst(skb);
    net_device* dev = dst->device;
    // Saved before skb->dev is overwritten, since the hook wants both the input and the output
    // device.
    net_device* indev = skb->dev;
    inet6_dev* idev = dst_rt6_info(dst)->idev;
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    skb->dev = dev;
    if (!idev || READ_ONCE(idev->conf.disable_ipv6)) {
        kfree_skb_reason(skb, SKB_DROP_REASON_IPV6DISABLED);
        return 0;
    }
    if (IP6CB(skb)->flags & IP6SKB_REROUTED)
        return ip6_finish_output(net, sk, skb);
    return NF_HOOK(NFPROTO_IPV6, NF_INET_POST_ROUTING, net, sk, skb, indev, dev, ip6_finish_output);
}

int ip6_finish_output(struct net* net, struct sock* sk, sk_buff* skb) { return __ip6_finish_output(net, sk, skb); }

int ip6_finish_output2(struct net* net, struct sock* sk, sk_buff* skb)
{
    dst_entry* dst = skb_dst(skb);
    net_device* dev = dst->device;
    unsigned hh_len = ll_reserve(dev);

    if (skb_headroom(skb) < hh_len && dev->header_ops) {
        skb = skb_expand_head(skb, hh_len);
        if (!skb)
            return -ENOMEM;
    }

    const ipv6hdr* hdr = ipv6_hdr(skb);
    if (ipv6_addr_is_multicast(&hdr->daddr)) {
        // A failed clone only costs the local listeners their copy; the original still goes out.
        // With a hop limit of 0 the packet is for this host alone, so the original is freed.
        if (!(dev->flags & IFF_LOOPBACK) && sk_mc_loop(sk) && ipv6_chk_mcast_addr(dev, &hdr->daddr, &hdr->saddr)) {
            sk_buff* newskb = skb_clone(skb, GFP_ATOMIC);
            // The local listeners get their copy through loop-back.
            if (newskb)
                NF_HOOK(NFPROTO_IPV6, NF_INET_POST_ROUTING, net, sk, newskb, nullptr, newskb->dev,
                        dev_loopback_xmit);
            if (hdr->hop_limit == 0) {
                kfree_skb(skb);
                return 0;
            }
        }
        // Interface-local (and reserved) scopes never leave the host.
        if ((hdr->daddr.s6_addr[1] & 0x0f) <= 1 && !(dev->flags & IFF_LOOPBACK)) {
            kfree_skb(skb);
            return 0;
        }
    }

    if (dst->lwt_state && (dst->lwt_state->redirect_flags & LWTUNNEL_STATE_XMIT_REDIRECT)) {
        int res = lwtunnel_xmit(skb);
        if (res != LWTUNNEL_XMIT_CONTINUE)
            return res;
    }

    // Held until the send returns, because neigh is used without a reference.
    rcu_read_guard rcu;
    const rt6_info* rt = dst_rt6_info(dst);
    // The header is read again, as the tunnel step above may have changed the packet. A gateway
    // comes before a cached clone's address, and that before the packet's own destination.
    const in6_addr* nexthop = &ipv6_hdr(skb)->daddr;
    if (rt->flags & RTF_GATEWAY)
        nexthop = &rt->gateway;
    else if (rt->flags & RTF_CACHE)
        nexthop = &rt->dst_key.addr;
    neighbour* neigh = nd_lookup_noref(dev, nexthop);
    if (!neigh)
        neigh = __neigh_create(&nd_tbl, nexthop, dev, false);
    if (IS_ERR_OR_NULL(neigh)) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_CREATEFAIL);
        return -EINVAL;
    }
    // The transport saw proof that the peer is reachable, so the neighbour entry is confirmed
    // without a new probe.
    if (skb->dst_confirm_pending) {
        if (sk && READ_ONCE(sk->sk_dst_pending_confirm))
            WRITE_ONCE(sk->sk_dst_pending_confirm, 0);
        neigh_confirm(neigh);
    }
    return neigh_send_via(neigh, skb, false);
}

}  // namespace orvek
