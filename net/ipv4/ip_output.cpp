// IPv4 output: header building for connected sockets and routed replies,
// the LOCAL_OUT and POST_ROUTING hook points, the choice between direct
// transmission, software segmentation and fragmentation, next-hop
// resolution, multicast and broadcast loop-back, and fragmentation itself
// (in place over chained buffers, or by copying into new ones).
//
// Every transmit path runs under the RCU read lock: routes and neighbour
// entries are used without references. No output statistics are kept.
#include <orvek/arp.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/export.h>
#include <orvek/igmp.h>
#include <orvek/in_abi.h>
#include <orvek/inetdevice.h>
#include <orvek/ip.h>
#include <orvek/inetpeer.h>
#include <orvek/ip_options.h>
#include <orvek/l3mdev.h>
#include <orvek/lwtunnel.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netfilter.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/route.h>
#include <orvek/sock.h>
#include <orvek/string.h>

#include "af_inet_internal.h"
#include "ip_internal.h"

namespace orvek {

namespace {

int ip_finish_output(net* net, struct sock* sk, sk_buff* skb);

// GSO packet whose segments do not fit the MTU: segment in software, then
// fragment each segment.
int ip_finish_output_gso(net* net, struct sock* sk, sk_buff* skb, unsigned int mtu)
{
    if (skb_gso_validate_network_len(skb, mtu))
        return ip_finish_output2(net, sk, skb);
    return skb_gso_segment_each(skb, [&](sk_buff* seg) { return ip_fragment(net, sk, seg, mtu, ip_finish_output2); });
}

int __ip_finish_output(net* net, struct sock* sk, sk_buff* skb)
{
    if (skb_dst(skb)->bundle_state) {
        IPCB(skb)->cb_flags |= IP4CB_REROUTED;
        return dst_output(net, sk, skb);
    }
    unsigned int mtu = ip_skb_dst_mtu(sk, skb);
    if (skb_is_gso(skb))
        return ip_finish_output_gso(net, sk, skb, mtu);
    if (skb->len > mtu || IPCB(skb)->max_frag_len)
        return ip_fragment(net, sk, skb, mtu, ip_finish_output2);
    return ip_finish_output2(net, sk, skb);
}

int ip_finish_output(net* net, struct sock* sk, sk_buff* skb) { return __ip_finish_output(net, sk, skb); }

int ip_mc_finish_output(net* net, struct sock* sk, sk_buff* skb)
{
    rtable* rt = skb_rtable(skb);
    rtable* new_rt = rt_dst_clone(net->loopback_dev, rt);
    if (new_rt) {
        new_rt->rt_iif = 0;
        skb_dst_drop(skb);
        skb_dst_set(skb, &new_rt->dst);
    }
    return dev_loopback_xmit(net, sk, skb);
}

// Loops a clone back through POST_ROUTING to the local receivers.
void ip_mc_loop_clone(net* net, struct sock* sk, sk_buff* skb)
{
    sk_buff* newskb = skb_clone(skb, GFP_ATOMIC);
    if (newskb)
        NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, newskb, nullptr, newskb->dev, ip_mc_finish_output);
}

// The fragment-size rules shared by fragmentation and forwarding.
unsigned int mtu_with_lwt(const dst_entry* dst, unsigned int mtu)
{
    return mtu - lwtunnel_headroom(dst->lwt_state, mtu);
}

// Charges a chained buffer to the socket the packet belongs to.
// The packet's linear and page data, without its chained buffers.
unsigned int skb_first_piece_len(const sk_buff* skb)
{
    unsigned int len = skb_headlen(skb);
    const skb_shared_info* sh = skb_shinfo(skb);
    for (unsigned i = 0; i < sh->nr_frags; i++)
        len += skb_frag_size(&sh->frags[i]);
    return len;
}

}  // namespace

// ---- MTU ----

unsigned int ip_ll_reserve(const net_device* dev)
{
    return ((unsigned(dev->hard_header_len) + unsigned(dev->needed_headroom)) & ~(HH_DATA_MOD - 1)) + HH_DATA_MOD;
}

unsigned int ip_forward_mtu_rule(const sk_buff* skb, bool forwarding)
{
    const dst_entry* dst = skb_dst(skb);
    const rtable* rt = dst_rtable(dst);
    net* net = dev_net(dst->device);
    unsigned int mtu = 0;
    bool locked = ip_mtu_locked(dst);
    if (READ_ONCE(net->ipv4.sysctl_ip_fwd_use_pmtu) || locked || !forwarding) {
        unsigned int pmtu = rt->rt_pmtu;
        if (pmtu && time_before(jiffies, dst->expiry))
            mtu = pmtu;
    }
    if (!mtu)
        mtu = dst_metric_raw(dst, RTAX_MTU);
    if (!mtu) {
        mtu = READ_ONCE(dst->device->mtu);
        if (locked && rt->rt_uses_gateway && mtu > 576)
            mtu = 576;
    }
    if (mtu > IP_MAX_MTU)
        mtu = IP_MAX_MTU;
    return mtu_with_lwt(dst, mtu);
}

unsigned int ip_skb_dst_mtu(struct sock* sk, const sk_buff* skb)
{
    const dst_entry* dst = skb_dst(skb);
    if (sk && sk_fullsock(sk) && inet_sk(sk)->pmtudisc > IP_PMTUDISC_DO) {
        unsigned int mtu = READ_ONCE(dst->device->mtu);
        if (mtu > IP_MAX_MTU)
            mtu = IP_MAX_MTU;
        return mtu_with_lwt(dst, mtu);
    }
    return ip_forward_mtu_rule(skb, IPCB(skb)->cb_flags & IP4CB_FORWARDED);
}

// ---- Local output ----

int __ip_local_out(net* net, struct sock* sk, sk_buff* skb)
{
    iphdr* iph = ip_hdr(skb);
    iph->tot_len = cpu_to_be16(skb->len > IP_MAX_MTU ? 0 : u16(skb->len));
    ip_send_check(iph);

    // Only a slave of an L3 master has a master's output hook to run.
    const net_device* out = skb_dst(skb)->device;
    if (out && netif_is_l3_slave(out)) {
        skb = l3mdev_l3_out(sk, skb, AF_INET);
        if (!skb)
            return 0;
    }
    skb->protocol = cpu_to_be16(ETH_P_IP);
    return nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, skb_dst(skb)->device, dst_output);
}

int ip_local_out(net* net, struct sock* sk, sk_buff* skb)
{
    int err = __ip_local_out(net, sk, skb);
    if (err == 1)
        err = dst_output(net, sk, skb);
    return err;
}

int dst_output(net* net, struct sock* sk, sk_buff* skb) { return skb_dst(skb)->output_fn(net, sk, skb); }

// ---- Route output functions ----

int ip_output(net* net, struct sock* sk, sk_buff* skb)
{
    net_device* dev = skb_dst(skb)->device;
    net_device* indev = skb->dev;
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    if (IPCB(skb)->cb_flags & IP4CB_REROUTED)
        return ip_finish_output(net, sk, skb);
    return NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, skb, indev, dev, ip_finish_output);
}

int ip_mc_output(net* net, struct sock* sk, sk_buff* skb)
{
    rtable* rt = skb_rtable(skb);
    net_device* dev = rt->dst.device;
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    if (rt->rt_flags & ROUTE_MULTICAST) {
        if (sk_mc_loop(sk))
            ip_mc_loop_clone(net, sk, skb);
        if (ip_hdr(skb)->ttl == 0) {
            kfree_skb(skb);
            return 0;
        }
    }
    if (rt->rt_flags & ROUTE_BROADCAST)
        ip_mc_loop_clone(net, sk, skb);
    if (IPCB(skb)->cb_flags & IP4CB_REROUTED)
        return ip_finish_output(net, sk, skb);
    return NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, skb, nullptr, dev, ip_finish_output);
}

int ip_finish_output2(net* net, struct sock* sk, sk_buff* skb)
{
    dst_entry* dst = skb_dst(skb);
    rtable* rt = dst_rtable(dst);
    net_device* dev = dst->device;
    unsigned int hh_len = ip_ll_reserve(dev);

    if (skb_headroom(skb) < hh_len && dev->header_ops) {
        skb = skb_expand_head(skb, hh_len);
        if (!skb)
            return -ENOMEM;
    }
    if (dst->lwt_state && (dst->lwt_state->redirect_flags & LWTUNNEL_STATE_XMIT_REDIRECT)) {
        int res = lwtunnel_xmit(skb);
        if (res != LWTUNNEL_XMIT_CONTINUE)
            return res;
    }

    rcu_read_guard rcu;
    neighbour* neigh;
    bool is_v6gw = rt->rt_gw_family == AF_INET6;
    if (is_v6gw) {
        // An IPv6 gateway resolves in the ND table, once IPv6 has set it up.
        neigh_table* nd = neigh_tables[NEIGH_TBL_ND];
        if (!nd) {
            neigh = static_cast<neighbour*>(ERR_PTR(-EAFNOSUPPORT));
        } else {
            neigh = __ipv6_neigh_lookup_noref(dev, &rt->rt_gw6);
            if (!neigh)
                neigh = __neigh_create(nd, &rt->rt_gw6, dev, false);
        }
    } else {
        be32 key = rt->rt_gw_family == AF_INET ? rt->rt_gw4 : ip_hdr(skb)->daddr;
        if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
            key = be32{};
        neigh = __ipv4_neigh_lookup_noref(dev, u32(key));
        if (!neigh)
            neigh = __neigh_create(&arp_tbl, &key, dev, false);
    }
    if (IS_ERR_OR_NULL(neigh)) {
        int err = neigh ? int(PTR_ERR(neigh)) : -ENOBUFS;
        kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_CREATEFAIL);
        return err;
    }
    if (skb->dst_confirm_pending) {
        if (sk && READ_ONCE(sk->sk_dst_pending_confirm))
            WRITE_ONCE(sk->sk_dst_pending_confirm, 0);
        neigh_confirm(neigh);
    }
    return neigh_send_via(neigh, skb, is_v6gw);
}

// ---- Header building ----

int __ip_queue_xmit(struct sock* sk, sk_buff* skb, ipv4_flow* fl4, u8 tos)
{
    inet_sock* inet = inet_sk(sk);
    net* net = sock_net(sk);
    rcu_read_guard rcu;
    ip_opts_rcu* inet_opt = rcu_dereference(inet->inet_opt);
    rtable* rt = skb_rtable(skb);
    if (rt)
        goto packet_routed;
    {
        dst_entry* cached = __sk_dst_check(sk, 0);
        if (cached) {
            rt = dst_rtable(cached);
        } else {
            be32 daddr = sk->sk_daddr;
            if (inet_opt && inet_opt->opt.srr_off)
                daddr = inet_opt->opt.first_hop;
            clear_record(fl4);
            fl4->flowi4_oif = sk->sk_bound_dev_if;
            fl4->flowi4_iif = LOOPBACK_IFINDEX;
            fl4->flowi4_mark = READ_ONCE(sk->sk_mark);
            fl4->flowi4_tos = u8((tos & IPTOS_RT_MASK) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
            fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
            fl4->flowi4_proto = u8(sk->sk_protocol);
            fl4->flowi4_flags = (inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || inet_test_bit(INET_FLAGS_HDRINCL, sk))
                                    ? FLOWI_FLAG_ANYSRC
                                    : 0;
            fl4->daddr = daddr;
            fl4->saddr = inet->inet_saddr;
            fl4->fl4_dport = sk->sk_dport;
            fl4->fl4_sport = inet->inet_sport;
            fl4->flowi4_uid = sk->sk_uid;
            rt = ip_route_output_flow(net, fl4, sk);
            if (IS_ERR(rt))
                goto no_route;
            sk_setup_caps(sk, &rt->dst);
        }
        skb_dst_set_noref(skb, &rt->dst);
    }
packet_routed:
    if (inet_opt && (inet_opt->opt.opt_flags & IPOPT_F_STRICT_ROUTE) && rt->rt_uses_gateway)
        goto no_route;
    {
        unsigned opt_len = inet_opt ? inet_opt->opt.opt_len : 0;
        skb_push(skb, sizeof(iphdr) + opt_len);
        skb_reset_network_header(skb);
        iphdr* iph = ip_hdr(skb);
        iph->version_ihl = 0x45;
        iph->tos = tos;
        iph->frag_off = cpu_to_be16(ip_dont_fragment(sk, &rt->dst) && !skb->ignore_df ? IP_DF : 0);
        iph->ttl = ip_select_ttl(inet, &rt->dst);
        iph->protocol = u8(sk->sk_protocol);
        iph->saddr = fl4->saddr;
        iph->daddr = fl4->daddr;
        if (opt_len) {
            iph->version_ihl = u8(0x40 | (5 + opt_len / 4));
            ip_options_build(skb, &inet_opt->opt, sk->sk_daddr, rt);
        }
        int segs = skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;
        if (!segs)
            segs = 1;
        ip_select_ident_segs(net, skb, sk, segs);
        skb->priority = READ_ONCE(sk->sk_priority);
        skb->mark = READ_ONCE(sk->sk_mark);
    }
    return ip_local_out(net, sk, skb);
no_route:
    kfree_skb_reason(skb, SKB_DROP_REASON_IP_OUTNOROUTES);
    return -EHOSTUNREACH;
}

int ip_queue_xmit(struct sock* sk, sk_buff* skb, flowi_any* fl)
{
    return __ip_queue_xmit(sk, skb, &fl->ip4, READ_ONCE(inet_sk(sk)->tos));
}

int ip_build_and_send_pkt(sk_buff* skb, const struct sock* sk, be32 saddr, be32 daddr, ip_opts_rcu* opt, u8 tos)
{
    const inet_sock* inet = inet_sk(sk);
    rtable* rt = skb_rtable(skb);
    net* net = sock_net(sk);
    unsigned opt_len = opt ? opt->opt.opt_len : 0;
    skb_push(skb, sizeof(iphdr) + opt_len);
    skb_reset_network_header(skb);
    iphdr* iph = ip_hdr(skb);
    iph->version_ihl = 0x45;
    iph->tos = tos;
    iph->ttl = ip_select_ttl(inet, &rt->dst);
    iph->daddr = opt && opt->opt.srr_off ? opt->opt.first_hop : daddr;
    iph->saddr = saddr;
    iph->protocol = u8(sk->sk_protocol);
    if (skb->len <= IPV4_MIN_MTU || ip_dont_fragment(sk, &rt->dst)) {
        iph->frag_off = cpu_to_be16(IP_DF);
        iph->id = be16{};
    } else {
        iph->frag_off = be16{};
        if (sk->sk_protocol == IPPROTO_TCP)
            iph->id = cpu_to_be16(u16(get_random_u32()));
        else
            __ip_select_ident(net, iph, 1);
    }
    if (opt_len) {
        iph->version_ihl = u8(0x40 | (5 + opt_len / 4));
        ip_options_build(skb, &opt->opt, daddr, rt);
    }
    skb->priority = READ_ONCE(sk->sk_priority);
    if (!skb->mark)
        skb->mark = READ_ONCE(sk->sk_mark);
    return ip_local_out(net, skb->sk, skb);
}

// ---- Fragmentation ----

void ip_copy_metadata(sk_buff* to, const sk_buff* from)
{
    skb_copy_frag_metadata(to, from);
    to->iif = from->iif;
}

int ip_fragment(net* net, struct sock* sk, sk_buff* skb, unsigned int mtu,
                int (*output)(struct net*, struct sock*, sk_buff*))
{
    const iphdr* iph = ip_hdr(skb);
    if (!(be16_to_cpu(iph->frag_off) & IP_DF))
        return ip_do_fragment(net, sk, skb, output);
    u16 max_frag = IPCB(skb)->max_frag_len;
    if (skb->ignore_df && (!max_frag || max_frag <= mtu))
        return ip_do_fragment(net, sk, skb, output);
    __icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, cpu_to_be32(mtu), &IPCB(skb)->opt);
    kfree_skb(skb);
    return -EMSGSIZE;
}

void ip_fraglist_init(sk_buff* skb, iphdr* iph, unsigned int hlen, frag_list_cursor* iter)
{
    unsigned int first_len = skb_first_piece_len(skb);
    iter->next_buf = skb_shinfo(skb)->frag_list;
    skb_shinfo(skb)->frag_list = nullptr;
    iter->offset = 0;
    iter->hdr = iph;
    iter->hdr_len = hlen;
    skb->data_len = first_len - skb_headlen(skb);
    skb->len = first_len;
    iph->tot_len = cpu_to_be16(u16(first_len));
    iph->frag_off = cpu_to_be16(IP_MF);
    ip_send_check(iph);
}

void ip_fraglist_prepare(sk_buff* skb, frag_list_cursor* iter)
{
    unsigned int hlen = iter->hdr_len;
    sk_buff* frag = iter->next_buf;
    frag->ip_summed = CHECKSUM_NONE;
    skb_reset_transport_header(frag);
    skb_push(frag, hlen);
    skb_reset_network_header(frag);
    memcpy(skb_network_header(frag), iter->hdr, hlen);
    iter->hdr = ip_hdr(frag);
    iphdr* iph = iter->hdr;
    iph->tot_len = cpu_to_be16(u16(frag->len));
    ip_copy_metadata(frag, skb);
    iter->offset += skb->len - hlen;
    u16 field = u16(iter->offset >> 3);
    if (frag->next)
        field |= IP_MF;
    iph->frag_off = cpu_to_be16(field);
    ip_send_check(iph);
}

void ip_frag_init(sk_buff* skb, unsigned int hlen, unsigned int ll_rs, unsigned int mtu, bool DF,
                  frag_copy_state* state)
{
    const iphdr* iph = ip_hdr(skb);
    state->set_df = DF;
    state->hdr_len = hlen;
    state->ll_reserve = ll_rs;
    state->mtu = mtu;
    state->left = skb->len - hlen;
    state->read_pos = hlen;
    u16 field = be16_to_cpu(iph->frag_off);
    state->offset = u32(field & IP_OFFSET) << 3;
    state->more_follows = field & IP_MF;
}

sk_buff* ip_frag_next(sk_buff* skb, frag_copy_state* state)
{
    unsigned int len = ip_frag_data_len(state->left, state->mtu);
    sk_buff* skb2 = alloc_skb(len + state->hdr_len + state->ll_reserve, GFP_ATOMIC);
    if (!skb2)
        return static_cast<sk_buff*>(ERR_PTR(-ENOMEM));
    ip_copy_metadata(skb2, skb);
    skb_reserve(skb2, int(state->ll_reserve));
    skb_put(skb2, len + state->hdr_len);
    skb_reset_network_header(skb2);
    skb2->transport_header = u16(skb2->network_header + state->hdr_len);
    if (skb->sk)
        skb_set_owner_w(skb2, skb->sk);
    memcpy(skb_network_header(skb2), skb_network_header(skb), state->hdr_len);
    if (skb_copy_bits(skb, int(state->read_pos), skb_transport_header(skb2), int(len)))
        BUG();
    state->left -= len;
    iphdr* iph = ip_hdr(skb2);
    u16 field = u16(state->offset >> 3);
    if (state->set_df)
        field |= IP_DF;
    if (state->left > 0 || state->more_follows)
        field |= IP_MF;
    iph->frag_off = cpu_to_be16(field);
    state->read_pos += len;
    state->offset += len;
    iph->tot_len = cpu_to_be16(u16(len + state->hdr_len));
    ip_send_check(iph);
    return skb2;
}

bool ip_fraglist_take_members(sk_buff* skb, unsigned int mtu, unsigned int headroom)
{
    sk_buff* failed = nullptr;
    for (sk_buff* frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next) {
        if (frag->len > mtu || ((frag->len & 7) && frag->next) || skb_headroom(frag) < headroom ||
            skb_shared(frag) || frag->sk) {
            failed = frag;
            break;
        }
        if (skb->sk) {
            frag->sk = skb->sk;
            frag->destructor = sock_wfree;
        }
        skb->truesize -= frag->truesize;
    }
    if (!failed)
        return true;
    for (sk_buff* frag = skb_shinfo(skb)->frag_list; frag != failed; frag = frag->next) {
        if (skb->sk) {
            frag->sk = nullptr;
            frag->destructor = nullptr;
        }
        skb->truesize += frag->truesize;
    }
    return false;
}

namespace {

// Whether the chained buffers can be sent in place.
bool fraglist_usable(sk_buff* skb, unsigned int mtu, unsigned int hlen, unsigned int ll_rs)
{
    const iphdr* iph = ip_hdr(skb);
    unsigned int first_len = skb_first_piece_len(skb);
    if (first_len - hlen > mtu || ((first_len - hlen) & 7) ||
        (be16_to_cpu(iph->frag_off) & (IP_MF | IP_OFFSET)) || skb_cloned(skb) || skb_headroom(skb) < ll_rs)
        return false;
    return ip_fraglist_take_members(skb, mtu, hlen + ll_rs);
}

}  // namespace

int ip_do_fragment(net* net, struct sock* sk, sk_buff* skb, int (*output)(struct net*, struct sock*, sk_buff*))
{
    s64 tstamp = skb->tstamp;
    bool mono = skb->mono_tstamp;
    int err = 0;

    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        if (skb_checksum_start_offset(skb) < skb_transport_offset(skb)) {
            err = -EINVAL;
            goto fail;
        }
        err = skb_checksum_help(skb);
        if (err)
            goto fail;
    }
    {
        iphdr* iph = ip_hdr(skb);
        unsigned int mtu = ip_skb_dst_mtu(sk, skb);
        if (IPCB(skb)->max_frag_len && IPCB(skb)->max_frag_len < mtu)
            mtu = IPCB(skb)->max_frag_len;
        unsigned int hlen = iph_ihl(iph) * 4;
        if (mtu < hlen + 8) {
            err = -EMSGSIZE;
            goto fail;
        }
        mtu -= hlen;
        IPCB(skb)->cb_flags |= IP4CB_FRAG_COMPLETE;
        unsigned int ll_rs = ip_ll_reserve(skb_dst(skb)->device);

        if (skb_has_frag_list(skb) && fraglist_usable(skb, mtu, hlen, ll_rs)) {
            // A datagram reassembled from DF fragments keeps DF on every
            // piece, whichever way it is cut.
            bool set_df = IPCB(skb)->cb_flags & IP4CB_FRAG_PMTU;
            auto keep_df = [set_df](iphdr* h) {
                if (set_df) {
                    h->frag_off = cpu_to_be16(u16(be16_to_cpu(h->frag_off) | IP_DF));
                    ip_send_check(h);
                }
            };
            frag_list_cursor iter;
            ip_fraglist_init(skb, iph, hlen, &iter);
            keep_df(iph);
            for (;;) {
                if (iter.next_buf) {
                    bool first = iter.offset == 0;
                    IPCB(iter.next_buf)->cb_flags = IPCB(skb)->cb_flags;
                    ip_fraglist_prepare(skb, &iter);
                    keep_df(iter.hdr);
                    if (first && IPCB(skb)->opt.opt_len) {
                        // The first fragment's successor carries only the
                        // options that are copied into every fragment.
                        IPCB(iter.next_buf)->opt.opt_len = IPCB(skb)->opt.opt_len;
                        ip_options_fragment(iter.next_buf);
                        ip_send_check(ip_hdr(iter.next_buf));
                    }
                }
                skb_restore_tstamp(skb, tstamp, mono);
                err = output(net, sk, skb);
                if (err || !iter.next_buf)
                    break;
                skb = iter.next_buf;
                iter.next_buf = skb->next;
                skb->next = nullptr;
            }
            if (!err)
                return 0;
            kfree_skb_list(iter.next_buf);
            return err;
        }

        frag_copy_state state;
        ip_frag_init(skb, hlen, ll_rs, mtu, IPCB(skb)->cb_flags & IP4CB_FRAG_PMTU, &state);
        bool first = false;
        auto next = [&] {
            first = state.offset == 0;
            return ip_frag_next(skb, &state);
        };
        return ip_frag_slow_path(skb, &state.left, next, [&](sk_buff* skb2) {
            IPCB(skb2)->cb_flags = IPCB(skb)->cb_flags;
            if (first)
                ip_options_fragment(skb);
            skb_restore_tstamp(skb2, tstamp, mono);
            return output(net, sk, skb2);
        });
    }
fail:
    kfree_skb(skb);
    return err;
}

void ip_select_ident_segs(net* net, sk_buff* skb, struct sock* sk, int segs)
{
    iphdr* iph = ip_hdr(skb);
    if (sk && sk->sk_daddr != be32{}) {
        inet_sock* inet = inet_sk(sk);
        if (sk->sk_type == SOCK_STREAM && sk->sk_protocol == IPPROTO_TCP) {
            // The socket lock is held: no atomic operation is needed.
            int id = atomic_read(&inet->inet_id);
            iph->id = cpu_to_be16(u16(id));
            atomic_set(&inet->inet_id, id + segs);
        } else {
            iph->id = cpu_to_be16(u16(atomic_add_return(segs, &inet->inet_id)));
        }
        return;
    }
    if ((be16_to_cpu(iph->frag_off) & IP_DF) && !skb->ignore_df)
        iph->id = be16{};
    else
        __ip_select_ident(net, iph, segs);
}

// Called once by the family's start-up: the route layer (which starts the
// device addresses and the FIB), the peer store, then IGMP's per-namespace
// state and device notifier.
void ip_init()
{
    if (int err = ip_rt_init())
        pr_crit("IPv4: %s: Cannot start the route layer (%d)\n", "ip_init", err);
    inet_initpeers();
    if (int err = igmp_mc_init())
        pr_crit("IPv4: %s: Cannot start IGMP (%d)\n", "ip_init", err);
}

EXPORT_SYMBOL(ip_frag_init);
EXPORT_SYMBOL(ip_frag_next);
EXPORT_SYMBOL(ip_fraglist_init);
EXPORT_SYMBOL(ip_fraglist_prepare);

}  // namespace orvek
