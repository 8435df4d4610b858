// Redirects: a router tells this host that a destination is better reached through another
// first hop, or is on-link. Only a redirect from the router the host uses now for that
// destination is taken; it updates the neighbour cache and records the new first hop as an
// exception clone of the route.
#include <orvek/addrconf.h>
#include <orvek/arp.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/icmpv6.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/nexthop.h>
#include <orvek/route_abi.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>

#include "ip6_fib_internal.h"
#include "ip6_route_internal.h"

namespace orvek {

namespace {

// A flow with the router that sent the redirect.
struct ip6rd_flowi {
    flowi6 fl6;
    in6_addr gateway;
};

// The link-layer address of an option when it has the length the device needs, else null.
const u8* ndisc_opt_addr_data(const nd_opt_hdr* p, const net_device* dev)
{
    int pad = dev->type == ARPHRD_INFINIBAND ? 2 : 0;
    int space = (dev->addr_len + pad + 2 + 7) & ~7;
    if (!p || p->nd_opt_len * 8 != space)
        return nullptr;
    return reinterpret_cast<const u8*>(p) + 2 + pad;
}

// The nexthop is the one the redirect's sender stands for: alive, through a gateway on the flow's
// interface, that gateway being the sender or the first hop of an existing redirect clone.
bool ip6_redirect_nh_match(const fib6_result* res, flowi6* fl6, const in6_addr* gw, rt6_info** ret)
{
    const fib6_nh* nh = res->nh;
    if ((nh->nh_common.nhc_flags & RTNH_F_DEAD) || !nh->nh_common.nhc_gw_family ||
        fl6->flowi6_oif != nh->nh_common.nhc_dev->ifindex)
        return false;
    if (!ipv6_addr_equal(gw, &nh->nh_common.nhc_gw.ipv6)) {
        rt6_info* rt_cache = rt6_find_cached_rt(res, &fl6->daddr, &fl6->saddr);
        if (rt_cache && ipv6_addr_equal(gw, &rt_cache->gateway)) {
            *ret = rt_cache;
            return true;
        }
        return false;
    }
    return true;
}

rt6_info* __ip6_route_redirect(struct net* net, fib6_table* table, flowi6* fl6, const sk_buff* skb, int flags)
{
    auto* rdfl = reinterpret_cast<ip6rd_flowi*>(fl6);
    rt6_info* ret = nullptr;
    fib6_result res = {};
    fib6_info* rt;
    rcu_read_lock();
    fib6_node* fn = fib6_node_lookup(&table->root, &fl6->daddr, &fl6->saddr);
    for (;;) {
        for (rt = rcu_dereference(fn->leaf); rt; rt = rcu_dereference(rt->next)) {
            res.f6i = rt;
            if (fib6_check_expired(rt))
                continue;
            if (rt->flags & RTF_REJECT)
                break;
            if (rt->nh) {
                if (nexthop_is_blackhole(rt->nh))
                    continue;
                fib6_nh* found = nexthop_find_fib6_nh(rt->nh, [&](fib6_nh* nh) {
                    res.nh = nh;
                    return ip6_redirect_nh_match(&res, fl6, &rdfl->gateway, &ret);
                });
                if (found) {
                    res.nh = found;
                    goto out;
                }
                continue;
            }
            res.nh = rt->fib6_nh;
            if (ip6_redirect_nh_match(&res, fl6, &rdfl->gateway, &ret))
                goto out;
        }
        if (rt && (rt->flags & RTF_REJECT)) {
            rt = nullptr;
            break;
        }
        fn = fib6_backtrack(fn, &fl6->saddr);
        if (!fn)
            break;
    }
    rt = nullptr;
out:
    if (!rt) {
        // No route through the sender (or a reject route): the namespace null entry, which lets
        // the rule layer go on to its next table.
        ret = net->ipv6.ip6_null_entry;
    } else if (!ret) {
        res.fib6_flags = res.f6i->flags;
        res.fib6_type = res.f6i->type;
        ret = ip6_create_rt_rcu(&res);
        rcu_read_unlock();
        return ret;
    }
    ip6_hold_safe(net, &ret);
    rcu_read_unlock();
    return ret;
}

dst_entry* ip6_route_redirect(struct net* net, const flowi6* fl6, const sk_buff* skb, const in6_addr* gateway)
{
    ip6rd_flowi rdfl;
    rdfl.fl6 = *fl6;
    rdfl.gateway = *gateway;
    return fib6_rule_lookup(net, &rdfl.fl6, skb, RT6_LOOKUP_F_HAS_SADDR, __ip6_route_redirect);
}

}  // namespace

void rt6_do_redirect(dst_entry* dst, sock* sk, sk_buff* skb)
{
    net_device* dev = skb->dev;
    auto* msg = reinterpret_cast<rd_msg*>(icmp6_hdr(skb));
    int optlen = int(skb_tail_pointer(skb) - skb_transport_header(skb)) - int(sizeof(rd_msg));
    if (optlen < 0)
        return;
    if (ipv6_addr_is_multicast(&msg->dest))
        return;
    bool on_link = ipv6_addr_equal(&msg->dest, &msg->target);
    if (!on_link && ipv6_addr_type(&msg->target) != (ADDR_TYPE_UNICAST | ADDR_TYPE_LINKLOCAL))
        return;
    const inet6_dev* in6_dev = __in6_dev_get(dev);
    if (!in6_dev || in6_dev->conf.forwarding || !in6_dev->conf.accept_redirects)
        return;
    nd_option_table ndopts;
    if (!ndisc_parse_options(dev, msg->opt, optlen, &ndopts))
        return;
    const u8* lladdr = nullptr;
    if (nd_opt_hdr* opt = ndopts.nd_opt_array[ND_OPT_TARGET_LL_ADDR]) {
        lladdr = ndisc_opt_addr_data(opt, dev);
        if (!lladdr)
            return;
    }
    rt6_info* rt = dst_rt6_info(dst);
    if (rt->flags & RTF_REJECT)
        return;
    // The sender evidently forwards for us.
    dst_confirm_neigh(&rt->dst, &ipv6_hdr(skb)->saddr);

    neighbour* neigh = neigh_lookup(&nd_tbl, &msg->target, dev);
    if (!neigh) {
        neigh = __neigh_create(&nd_tbl, &msg->target, dev, true);
        if (IS_ERR_OR_NULL(neigh))
            return;
    }
    u32 upd = NEIGH_UPD_WEAK_OVERRIDE | NEIGH_UPD_OVERRIDE;
    if (!on_link)
        upd |= NEIGH_UPD_OVERRIDE_ROUTER | NEIGH_UPD_ROUTER;
    ndisc_update(dev, neigh, lladdr, NUD_AGED, upd, NDISC_REDIRECT, &ndopts);

    {
        rcu_read_guard rcu;
        fib6_info* from = rcu_dereference(rt->from);
        if (from) {
            fib6_result res = {};
            res.f6i = from;
            res.nh = fib6_nh_find_match(from, rt->dst.device, (rt->flags & RTF_GATEWAY) ? &rt->gateway : nullptr);
            if (res.nh) {
                res.fib6_flags = from->flags;
                res.fib6_type = from->type;
                rt6_info* nrt = ip6_rt_cache_alloc(&res, &msg->dest, nullptr);
                if (nrt) {
                    nrt->flags = RTF_GATEWAY | RTF_UP | RTF_DYNAMIC | RTF_CACHE;
                    if (on_link)
                        nrt->flags &= ~RTF_GATEWAY;
                    nrt->gateway = *reinterpret_cast<const in6_addr*>(neigh->key);
                    if (rt6_insert_exception(nrt, &res)) {
                        dst_release_immediate(&nrt->dst);
                    } else {
                        netevent_redirect netevent = {&rt->dst, &nrt->dst, &msg->dest, neigh};
                        call_netevent_notifiers(NETEV_REDIRECT, &netevent);
                    }
                }
            }
        }
    }
    neigh_release(neigh);
}

void ip6_redirect(sk_buff* skb, struct net* net, int oif, u32 mark, kuid_t uid)
{
    const ipv6hdr* iph = reinterpret_cast<const ipv6hdr*>(skb->data);
    flowi6 fl6 = {};
    fl6.flowi6_iif = LOOPBACK_IFINDEX;
    fl6.flowi6_oif = oif;
    fl6.flowi6_mark = mark;
    fl6.daddr = iph->daddr;
    fl6.saddr = iph->saddr;
    fl6.flowlabel = ip6_flowinfo(iph);
    fl6.flowi6_uid = uid;
    dst_entry* dst = ip6_route_redirect(net, &fl6, skb, &ipv6_hdr(skb)->saddr);
    rt6_do_redirect(dst, nullptr, skb);
    dst_release(dst);
}

void ip6_redirect_no_header(sk_buff* skb, struct net* net, int oif)
{
    const ipv6hdr* iph = ipv6_hdr(skb);
    const auto* msg = reinterpret_cast<const rd_msg*>(icmp6_hdr(skb));
    flowi6 fl6 = {};
    fl6.flowi6_iif = LOOPBACK_IFINDEX;
    fl6.flowi6_oif = oif;
    fl6.daddr = msg->dest;
    fl6.saddr = iph->daddr;
    fl6.flowi6_uid = make_kuid(net->user_ns, 0);
    dst_entry* dst = ip6_route_redirect(net, &fl6, skb, &iph->saddr);
    rt6_do_redirect(dst, nullptr, skb);
    dst_release(dst);
}

void ip6_sk_redirect(sk_buff* skb, struct sock* sk)
{
    ip6_redirect(skb, sock_net(sk), sk->sk_bound_dev_if, READ_ONCE(sk->sk_mark), sk->sk_uid);
}

EXPORT_SYMBOL(ip6_redirect);
EXPORT_SYMBOL(ip6_sk_redirect);

}  // namespace orvek
