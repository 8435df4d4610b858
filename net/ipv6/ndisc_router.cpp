// Router discovery and redirects: router solicitations sent and received,
// router advertisements applied to the device (default route, hop limit,
// ND times, MTU, prefixes and user options), redirects received and sent.
#include <orvek/addrconf.h>
#include <orvek/addrconf_abi.h>
#include <orvek/bottom_half.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/inetdevice.h>
#include <orvek/inetpeer.h>
#include <orvek/inet.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip6_route.h>
#include <orvek/jiffies.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/printk.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink.h>
#include <orvek/string.h>
#include <orvek/xfrm.h>

#include "ip6_fib_internal.h"
#include "ndisc_internal.h"

namespace orvek {

namespace {

// Node types a packet may be marked with.
constexpr u8 NDISC_NODETYPE_HOST = 1, NDISC_NODETYPE_NODEFAULT = 2;

bool addr_is_linklocal(const in6_addr* a) { return a->s6_addr[0] == 0xfe && (a->s6_addr[1] & 0xc0) == 0x80; }

}  // namespace

// ---- Router solicitations ----

void ndisc_send_rs(net_device* dev, const in6_addr* saddr, const in6_addr* daddr)
{
    bool send_sllao = dev->addr_len != 0;
    int optlen = send_sllao ? ndisc_opt_addr_space(dev) + ndisc_ops_opt_addr_space(dev, NDISC_ROUTER_SOLICITATION) : 0;
    sk_buff* skb = ndisc_alloc_skb(dev, int(sizeof(rs_msg)) + optlen);
    if (!skb)
        return;
    auto* msg = static_cast<rs_msg*>(skb_put(skb, sizeof(rs_msg)));
    *msg = rs_msg{};
    msg->icmph.icmp6_type = NDISC_ROUTER_SOLICITATION;
    if (send_sllao)
        ndisc_fill_addr_option(skb, ND_OPT_SOURCE_LL_ADDR, dev->dev_addr, NDISC_ROUTER_SOLICITATION);
    ndisc_send_skb(skb, daddr, saddr);
}

skb_drop_reason ndisc_recv_rs(sk_buff* skb)
{
    auto* rs = reinterpret_cast<rs_msg*>(skb_transport_header(skb));
    unsigned long ndoptlen = skb->len - sizeof(*rs);
    const in6_addr* saddr = &ipv6_hdr(skb)->saddr;
    nd_option_table ndopts;
    u8* lladdr = nullptr;

    if (skb->len < sizeof(*rs))
        return SKB_DROP_REASON_PKT_TOO_SMALL;
    inet6_dev* idev = __in6_dev_get(skb->dev);
    if (!idev) {
        if (net_ratelimit())
            pr_err("ICMPv6: RS: can't find in6 device\n");
        return SKB_DROP_REASON_NOT_SPECIFIED;
    }
    // Only routers take solicitations; one from :: tells no address.
    if (!READ_ONCE(idev->conf.forwarding) || ipv6_addr_any(saddr))
        return SKB_DROP_REASON_NOT_SPECIFIED;
    if (!ndisc_parse_options(skb->dev, rs->opt, int(ndoptlen), &ndopts))
        return SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS;
    if (ndopts.nd_opt_array[ND_OPT_SOURCE_LL_ADDR]) {
        lladdr = ndisc_opt_addr_data(ndopts.nd_opt_array[ND_OPT_SOURCE_LL_ADDR], skb->dev);
        if (!lladdr)
            return SKB_DROP_REASON_NOT_SPECIFIED;
    }
    neighbour* neigh = neigh_lookup(&nd_tbl, saddr, skb->dev);
    if (!neigh) {
        neigh = __neigh_create(&nd_tbl, saddr, skb->dev, true);
        if (IS_ERR(neigh))
            neigh = nullptr;
    }
    if (!neigh)
        return SKB_DROP_REASON_NOT_SPECIFIED;
    ndisc_update(skb->dev, neigh, lladdr, NUD_AGED,
                 NEIGH_UPD_WEAK_OVERRIDE | NEIGH_UPD_OVERRIDE | NEIGH_UPD_OVERRIDE_ROUTER, NDISC_ROUTER_SOLICITATION,
                 &ndopts);
    neigh_release(neigh);
    return SKB_CONSUMED;
}

// ---- Router advertisements ----

namespace {

void ndisc_ra_useropt(sk_buff* ra, nd_opt_hdr* opt)
{
    const icmp6hdr* icmp6h = reinterpret_cast<const icmp6hdr*>(skb_transport_header(ra));
    int base_size = int(sizeof(nduseroptmsg));
    int opt_len = opt->nd_opt_len << 3;
    struct net* net = dev_net(ra->dev);
    sk_buff* skb = nlmsg_new(size_t(base_size + opt_len) + size_t(nla_total_size(sizeof(in6_addr))), GFP_ATOMIC);
    if (!skb) {
        rtnl_set_sk_err(net, RTNLGRP_ND_USEROPT, -ENOBUFS);
        return;
    }
    nlmsghdr* nlh = nlmsg_put(skb, 0, 0, RTM_NEWNDUSEROPT, base_size + opt_len, 0);
    if (!nlh)
        goto nla_put_failure;
    {
        auto* ndmsg = static_cast<nduseroptmsg*>(nlmsg_data(nlh));
        ndmsg->nduseropt_family = AF_INET6;
        ndmsg->nduseropt_pad1 = 0;
        ndmsg->nduseropt_opts_len = u16(opt_len);
        ndmsg->nduseropt_ifindex = ra->dev->ifindex;
        ndmsg->nduseropt_icmp_type = icmp6h->icmp6_type;
        ndmsg->nduseropt_icmp_code = icmp6h->icmp6_code;
        ndmsg->nduseropt_pad2 = 0;
        ndmsg->nduseropt_pad3 = 0;
        memcpy(ndmsg + 1, opt, size_t(opt_len));
    }
    if (nla_put(skb, NDUSEROPT_SRCADDR, sizeof(in6_addr), &ipv6_hdr(ra)->saddr))
        goto nla_put_failure;
    nlmsg_end(skb, nlh);
    rtnl_notify(skb, net, 0, RTNLGRP_ND_USEROPT, nullptr, GFP_ATOMIC);
    return;

nla_put_failure:
    kfree_skb(skb);
    rtnl_set_sk_err(net, RTNLGRP_ND_USEROPT, -EMSGSIZE);
}

nd_opt_hdr* ndisc_next_option(nd_opt_hdr* cur, nd_opt_hdr* end)
{
    if (!cur || !end || cur >= end)
        return nullptr;
    int type = cur->nd_opt_type;
    do {
        cur = reinterpret_cast<nd_opt_hdr*>(reinterpret_cast<u8*>(cur) + (cur->nd_opt_len << 3));
    } while (cur < end && cur->nd_opt_type != type);
    return cur <= end && cur->nd_opt_type == type ? cur : nullptr;
}

nd_opt_hdr* ndisc_next_useropt(const net_device* dev, nd_opt_hdr* cur, nd_opt_hdr* end)
{
    if (!cur || !end || cur >= end)
        return nullptr;
    do {
        cur = reinterpret_cast<nd_opt_hdr*>(reinterpret_cast<u8*>(cur) + (cur->nd_opt_len << 3));
    } while (cur < end && !ndisc_is_useropt(dev, cur));
    return cur <= end && ndisc_is_useropt(dev, cur) ? cur : nullptr;
}

// The ND entry of a default route's router; none is an error, told.
neighbour* router_neigh(fib6_info* rt, sk_buff* skb)
{
    neighbour* n = ip6_neigh_lookup(&rt->fib6_nh[0].nh_common.nhc_gw.ipv6, rt->fib6_nh[0].nh_common.nhc_dev, nullptr,
                                    &ipv6_hdr(skb)->saddr);
    if (!n && net_ratelimit())
        pr_err("ICMPv6: RA: %s got default router without neighbour\n", "ndisc_router_discovery");
    return n;
}

}  // namespace

skb_drop_reason ndisc_router_discovery(sk_buff* skb)
{
    auto* ra_msg = reinterpret_cast<struct ra_msg*>(skb_transport_header(skb));
    struct net* net = dev_net(skb->dev);
    net_device* dev = skb->dev;
    skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    neighbour* neigh = nullptr;
    fib6_info* rt = nullptr;
    inet6_dev* in6_dev;
    nd_option_table ndopts;
    bool send_ifinfo_notify = false;
    u32 defrtr_usr_metric;
    unsigned int pref = 0;
    u32 old_if_flags;
    int lifetime;
    u8* opt;
    int optlen;

    optlen = int(skb_tail_pointer(skb) - skb_transport_header(skb)) - int(sizeof(struct ra_msg));

    if (!addr_is_linklocal(&ipv6_hdr(skb)->saddr))
        return reason;
    if (optlen < 0)
        return SKB_DROP_REASON_PKT_TOO_SMALL;
    if (skb->nd_node_type == NDISC_NODETYPE_HOST)
        return reason;

    in6_dev = __in6_dev_get(dev);
    if (!in6_dev) {
        if (net_ratelimit())
            pr_err("ICMPv6: RA: can't find inet6 device for %s\n", dev->name);
        return reason;
    }

    opt = reinterpret_cast<u8*>(ra_msg + 1);
    if (!ndisc_parse_options(dev, opt, optlen, &ndopts))
        return SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS;

    if (!ipv6_accept_ra(in6_dev) || skb->nd_node_type == NDISC_NODETYPE_NODEFAULT)
        goto skip_linkparms;

    // The managed and other-configuration bits of the latest RA.
    if (in6_dev->flags & IDEV_RS_SENT)
        in6_dev->flags |= IDEV_RA_RCVD;
    old_if_flags = in6_dev->flags;
    {
        u8 raflags = ra_msg->icmph.icmp6_un_data8[1];
        in6_dev->flags = (in6_dev->flags & ~(IDEV_RA_MANAGED | IDEV_RA_OTHERCONF)) |
                         ((raflags & ND_RA_MANAGED) ? IDEV_RA_MANAGED : 0) |
                         ((raflags & ND_RA_OTHER) ? IDEV_RA_OTHERCONF : 0);
    }
    if (old_if_flags != in6_dev->flags)
        send_ifinfo_notify = true;

    if (!READ_ONCE(in6_dev->conf.accept_ra_defrtr))
        goto skip_defrtr;

    lifetime = be16_to_cpu(ra_msg->icmph.icmp6_un_data16[1]);
    if (lifetime != 0 && lifetime < READ_ONCE(in6_dev->conf.accept_ra_min_lft))
        goto skip_defrtr;

    // Not from one of our own addresses, unless asked.
    if (!READ_ONCE(in6_dev->conf.accept_ra_from_local) && ipv6_chk_addr(net, &ipv6_hdr(skb)->saddr, dev, 0))
        goto skip_defrtr;

    rt = rt6_get_dflt_router(net, &ipv6_hdr(skb)->saddr, dev);
    if (rt) {
        neigh = router_neigh(rt, skb);
        if (!neigh) {
            fib6_info_release(rt);
            return reason;
        }
    }
    defrtr_usr_metric = READ_ONCE(in6_dev->conf.ra_defrtr_metric);
    // A route of another metric is replaced.
    if (rt && (lifetime == 0 || rt->metric != defrtr_usr_metric)) {
        bool metric_changed = rt->metric != defrtr_usr_metric;
        ip6_del_rt(net, rt, false);  // takes our reference
        rt = nullptr;
        if (metric_changed) {
            neigh_release(neigh);
            neigh = nullptr;
        }
    }

    if (!rt && lifetime) {
        rt = rt6_add_dflt_router(net, &ipv6_hdr(skb)->saddr, dev, pref, defrtr_usr_metric);
        if (!rt) {
            if (net_ratelimit())
                pr_err("ICMPv6: RA: %s failed to add default route\n", "ndisc_router_discovery");
            return reason;
        }
        neigh = router_neigh(rt, skb);
        if (!neigh) {
            fib6_info_release(rt);
            return reason;
        }
        neigh->ntf_flags |= NTF_IS_ROUTER;
    } else if (rt && (rt->flags & RTF_PREF_MASK) != RTF_PREF(ICMPV6_ROUTER_PREF_MEDIUM)) {
        rt->flags = (rt->flags & ~RTF_PREF_MASK) | RTF_PREF(pref);
        nl_info nlinfo{};
        nlinfo.nl_net = net;
        inet6_rt_notify(RTM_NEWROUTE, rt, &nlinfo, NLM_F_REPLACE);
    }

    if (rt) {
        local_bh_disable();
        rt->expires = jiffies + unsigned(HZ) * unsigned(lifetime);
        rt->flags |= RTF_EXPIRES;
        if (rt->table) {
            spin_guard g(&rt->table->lock);
            fib6_add_gc_list(rt);
        }
        local_bh_enable();
    }

    if (READ_ONCE(in6_dev->conf.accept_ra_min_hop_limit) < 256 && ra_msg->icmph.icmp6_un_data8[0]) {
        if (READ_ONCE(in6_dev->conf.accept_ra_min_hop_limit) <= ra_msg->icmph.icmp6_un_data8[0]) {
            WRITE_ONCE(in6_dev->conf.hop_limit, ra_msg->icmph.icmp6_un_data8[0]);
            if (rt)
                fib6_metric_set(rt, RTAX_HOPLIMIT, ra_msg->icmph.icmp6_un_data8[0]);
        }
    }

skip_defrtr:
    // The link's ND times.
    if (in6_dev->nd_params) {
        u32 rtime = be32_to_cpu(ra_msg->retrans_timer);
        if (rtime) {
            rtime = (rtime * HZ) / 1000;
            if (rtime < 1)
                rtime = 1;
            neigh_var_set(in6_dev->nd_params, NEIGH_VAR_RETRANS_TIME, int(rtime));
            in6_dev->updated = jiffies;
            send_ifinfo_notify = true;
        }
        rtime = be32_to_cpu(ra_msg->reachable_time);
        if (rtime) {
            rtime = (rtime * HZ) / 1000;
            if (rtime < HZ / 10)
                rtime = HZ / 10;
            if (rtime != u32(neigh_var(in6_dev->nd_params, NEIGH_VAR_BASE_REACHABLE_TIME))) {
                neigh_var_set(in6_dev->nd_params, NEIGH_VAR_BASE_REACHABLE_TIME, int(rtime));
                neigh_var_set(in6_dev->nd_params, NEIGH_VAR_GC_STALETIME, int(3 * rtime));
                in6_dev->nd_params->reachable_jiffies = int(neigh_rand_reach_time(rtime));
                in6_dev->updated = jiffies;
                send_ifinfo_notify = true;
            }
        }
    }

skip_linkparms:
    // The router's own entry.
    if (!neigh) {
        neigh = neigh_lookup(&nd_tbl, &ipv6_hdr(skb)->saddr, dev);
        if (!neigh) {
            neigh = __neigh_create(&nd_tbl, &ipv6_hdr(skb)->saddr, dev, true);
            if (IS_ERR(neigh))
                neigh = nullptr;
        }
    }
    if (neigh) {
        u8* lladdr = nullptr;
        if (ndopts.nd_opt_array[ND_OPT_SOURCE_LL_ADDR]) {
            lladdr = ndisc_opt_addr_data(ndopts.nd_opt_array[ND_OPT_SOURCE_LL_ADDR], dev);
            if (!lladdr)
                goto out;
        }
        ndisc_update(dev, neigh, lladdr, NUD_AGED,
                     NEIGH_UPD_WEAK_OVERRIDE | NEIGH_UPD_OVERRIDE | NEIGH_UPD_OVERRIDE_ROUTER | NEIGH_UPD_ROUTER,
                     NDISC_ROUTER_ADVERTISEMENT, &ndopts);
        reason = SKB_CONSUMED;
    }

    if (!ipv6_accept_ra(in6_dev) || skb->nd_node_type == NDISC_NODETYPE_NODEFAULT)
        goto out;

    if (READ_ONCE(in6_dev->conf.accept_ra_pinfo) && ndopts.nd_opt_array[ND_OPT_PREFIX_INFO]) {
        nd_opt_hdr* end = ndopts.nd_opt_array[0];
        for (nd_opt_hdr* p = ndopts.nd_opt_array[ND_OPT_PREFIX_INFO]; p; p = ndisc_next_option(p, end))
            addrconf_prefix_rcv(dev, reinterpret_cast<u8*>(p), p->nd_opt_len << 3,
                                ndopts.nd_opt_array[ND_OPT_SOURCE_LL_ADDR] != nullptr);
    }

    if (ndopts.nd_opt_array[ND_OPT_MTU] && READ_ONCE(in6_dev->conf.accept_ra_mtu)) {
        be32 n;
        memcpy(&n, reinterpret_cast<u8*>(ndopts.nd_opt_array[ND_OPT_MTU]) + 4, sizeof(n));
        u32 mtu = be32_to_cpu(n);
        if (in6_dev->ra_mtu != mtu) {
            in6_dev->ra_mtu = mtu;
            send_ifinfo_notify = true;
        }
        if (mtu >= 1280 && mtu <= dev->mtu && u32(READ_ONCE(in6_dev->conf.mtu)) != mtu) {
            WRITE_ONCE(in6_dev->conf.mtu, int(mtu));
            if (rt)
                fib6_metric_set(rt, RTAX_MTU, mtu);
            rt6_mtu_change(dev, mtu);
        }
    }

    if (ndopts.nd_useropts) {
        for (nd_opt_hdr* p = ndopts.nd_useropts; p; p = ndisc_next_useropt(dev, p, ndopts.nd_useropts_end))
            ndisc_ra_useropt(skb, p);
    }

out:
    // The flags and times changed: user space hears of it.
    if (send_ifinfo_notify)
        inet6_ifinfo_notify(RTM_NEWLINK, in6_dev);
    fib6_info_release(rt);
    if (neigh)
        neigh_release(neigh);
    return reason;
}

// ---- Redirects ----

skb_drop_reason ndisc_redirect_rcv(sk_buff* skb)
{
    auto* msg = reinterpret_cast<rd_msg*>(skb_transport_header(skb));
    u32 ndoptlen = skb->len - u32(offsetof(rd_msg, opt));
    nd_option_table ndopts;

    if (skb->nd_node_type == NDISC_NODETYPE_HOST || skb->nd_node_type == NDISC_NODETYPE_NODEFAULT)
        return SKB_DROP_REASON_NOT_SPECIFIED;
    if (!addr_is_linklocal(&ipv6_hdr(skb)->saddr))
        return SKB_DROP_REASON_NOT_SPECIFIED;
    if (!ndisc_parse_options(skb->dev, msg->opt, skb->len < sizeof(rd_msg) ? -1 : int(ndoptlen), &ndopts))
        return SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS;

    if (!ndopts.nd_opt_array[ND_OPT_REDIRECT_HDR]) {
        ip6_redirect_no_header(skb, dev_net(skb->dev), skb->dev->ifindex);
        return SKB_DROP_REASON_NOT_SPECIFIED;
    }

    // The redirected packet, inside the option.
    u8* hdr = reinterpret_cast<u8*>(ndopts.nd_opt_array[ND_OPT_REDIRECT_HDR]) + 8;
    if (!pskb_pull(skb, unsigned(hdr - skb_transport_header(skb))))
        return SKB_DROP_REASON_PKT_TOO_SMALL;
    return icmpv6_notify(skb, NDISC_REDIRECT, 0, be32{});
}

void ndisc_send_redirect(sk_buff* skb, const in6_addr* target)
{
    net_device* dev = skb->dev;
    struct net* net = dev_net(dev);
    struct sock* sk = net->ipv6.nd_control_socket;
    int optlen = 0;
    u8 ha_buf[MAX_ADDR_LEN];
    u8* ha = nullptr;
    in6_addr saddr_buf;
    flowi6 fl6;
    int rd_len;
    // A device hook may keep data of its own here for its option.
    u8 ops_data_buf[MAX_ADDR_LEN];
    u8* ops_data = nullptr;
    dst_entry* dst;
    rt6_info* rt;
    inet_peer* peer;
    bool ret;

    if (netif_is_l3_master(dev)) {
        dev = dev_get_by_index_rcu(net, IP6CB(skb)->iif);
        if (!dev)
            return;
    }

    // Every refusal below is silent: each is reached by forwarded packets
    // that others send, and would otherwise log once per packet.
    if (ipv6_get_lladdr(dev, &saddr_buf, IFA_F_TENTATIVE))
        return;
    if (!ipv6_addr_equal(&ipv6_hdr(skb)->daddr, target) && !addr_is_linklocal(target))
        return;

    icmpv6_flow_init(sk, &fl6, NDISC_REDIRECT, &saddr_buf, &ipv6_hdr(skb)->saddr, dev->ifindex);

    dst = ip6_route_output_flags(net, nullptr, &fl6, 0);
    if (dst->route_error) {
        dst_release(dst);
        return;
    }
    dst = xfrm_lookup_with_ifid(net, dst, &fl6, AF_INET6, nullptr, 0, 0);
    if (IS_ERR(dst))
        return;

    rt = dst_rt6_info(dst);
    // The packet's source is not a neighbour.
    if (rt->flags & RTF_GATEWAY)
        goto release;
    peer = net->ipv6.peers ? [&] {
        inetpeer_addr key{};
        memcpy(key.key, &ipv6_hdr(skb)->saddr, 16);
        key.family = AF_INET6;
        return inet_getpeer(net->ipv6.peers, &key);
    }()
                           : nullptr;
    ret = peer && inet_peer_xrlim_allow(peer, 1 * HZ);
    if (!ret)
        goto release;

    if (dev->addr_len) {
        dst_entry* in_dst = skb_dst(skb);
        neighbour* neigh = in_dst && in_dst->family_ops && in_dst->family_ops->neigh_lookup
                               ? in_dst->family_ops->neigh_lookup(in_dst, nullptr, target)
                               : nullptr;
        if (!neigh)
            goto release;
        read_lock_bh(&neigh->entry_lock);
        if (neigh->state & NUD_USABLE) {
            memcpy(ha_buf, neigh->ha, dev->addr_len);
            read_unlock_bh(&neigh->entry_lock);
            ha = ha_buf;
            optlen += ndisc_opt_addr_space(dev) + ndisc_ops_redirect_opt_addr_space(dev, neigh, ops_data_buf, &ops_data);
        } else {
            read_unlock_bh(&neigh->entry_lock);
        }
        neigh_release(neigh);
    }

    rd_len = 1280 - 40 - int(sizeof(rd_msg)) - optlen;
    if (rd_len > int(skb->len) + 8)
        rd_len = int(skb->len) + 8;
    rd_len &= ~0x7;
    optlen += rd_len;

    {
        sk_buff* buff = ndisc_alloc_skb(dev, int(sizeof(rd_msg)) + optlen);
        if (!buff)
            goto release;
        auto* msg = static_cast<rd_msg*>(skb_put(buff, sizeof(rd_msg)));
        *msg = rd_msg{};
        msg->icmph.icmp6_type = NDISC_REDIRECT;
        msg->target = *target;
        msg->dest = ipv6_hdr(skb)->daddr;

        // The target's link-layer address, when known.
        if (ha) {
            __ndisc_fill_addr_option(buff, ND_OPT_TARGET_LL_ADDR, ha, dev->addr_len, ndisc_addr_option_pad(dev->type));
            ndisc_ops_fill_redirect_addr_option(dev, buff, ops_data);
        }
        // As much of the redirected packet as fits.
        if (rd_len) {
            u8* opt = static_cast<u8*>(skb_put(buff, unsigned(rd_len)));
            memset(opt, 0, 8);
            opt[0] = ND_OPT_REDIRECT_HDR;
            opt[1] = u8(rd_len >> 3);
            skb_copy_bits(skb, skb_network_offset(skb), opt + 8, rd_len - 8);
        }
        skb_dst_set(buff, dst);
        ndisc_send_skb(buff, &ipv6_hdr(skb)->saddr, &saddr_buf);
        return;
    }

release:
    dst_release(dst);
}

}  // namespace orvek
