// The output route lookup: sockets, ICMP, ARP, IGMP and tunnels ask for the
// route of a packet they are about to send. The lookup fills in what the
// flow left open (source, output interface, path) and returns an entry from
// the chosen next hop's (or exception's) output slot when one is valid, so
// the common case is one FIB lookup and a reference increment.
#include <orvek/errno.h>
#include <orvek/igmp.h>
#include <orvek/in6.h>
#include <orvek/inetdevice.h>
#include <orvek/ip.h>
#include <orvek/jiffies.h>
#include <orvek/l3mdev.h>
#include <orvek/lwtunnel.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/percpu.h>
#include <orvek/rcupdate.h>
#include <orvek/route.h>
#include <orvek/slab.h>
#include <orvek/xfrm.h>

#include "route_internal.h"

namespace orvek {

namespace {

constexpr be32 LOOPBACK_ADDR = be32(cpu_to_be32(0x7f000001));

bool ipv4_is_multicast_be(be32 a) { return (be32_to_cpu(a) & 0xF0000000u) == 0xE0000000u; }
bool ipv4_is_local_multicast_be(be32 a) { return (be32_to_cpu(a) & 0xFFFFFF00u) == 0xE0000000u; }

bool devconf_disable_xfrm(const in_device* in_dev) { return IN_DEV_ORCONF(in_dev, NOXFRM); }

// Route creation: the last step of every branch of the lookup.
rtable* rt_mkroute_output(const fib_result* res, const ipv4_flow* fl4, int orig_oif, net_device* dev_out,
                          unsigned int flags)
{
    fib_info* fi = res->fi;
    u16 type = res->type;
    in_device* in_dev = __in_dev_get_rcu(dev_out);
    // The IPv4 device state is read further down for group membership and NOXFRM, so a device
    // without it is refused here.
    if (!in_dev)
        return ERR_PTR<rtable>(-EINVAL);
    // A 127/8 source may leave by a non-loopback device only if that is an L3 master or has
    // route_localnet set.
    if (ipv4_is_loopback(fl4->saddr) && !(dev_out->flags & IFF_LOOPBACK) && !netif_is_l3_master(dev_out) &&
        !IN_DEV_NET_ROUTE_LOCALNET(in_dev, dev_net(dev_out)))
        return ERR_PTR<rtable>(-EINVAL);
    if (ipv4_is_lbcast(fl4->daddr)) {
        type = RTN_BROADCAST;
        // Without a fib_info no exception or output slot is consulted below, so a limited
        // broadcast gets a fresh entry.
        fi = nullptr;
    } else if (ipv4_is_multicast_be(fl4->daddr)) {
        type = RTN_MULTICAST;
    } else if (fl4->daddr == be32{}) {
        // The IGMP branch of the lookup gets here before an empty destination is replaced, so zero
        // is still possible.
        return ERR_PTR<rtable>(-EINVAL);
    }
    if (dev_out->flags & IFF_LOOPBACK)
        flags |= ROUTE_LOCAL;
    bool do_cache = true;
    if (type == RTN_BROADCAST) {
        flags |= ROUTE_BROADCAST | ROUTE_LOCAL;
    } else if (type == RTN_MULTICAST) {
        flags |= ROUTE_MULTICAST;
        // Membership is judged by source and protocol as well as group, but a slot belongs to a
        // next hop, so the local-copy variant stays out of it.
        if (ip_check_mc_rcu(in_dev, fl4->daddr, fl4->saddr, fl4->flowi4_proto)) {
            flags |= ROUTE_LOCAL;
            do_cache = false;
        } else {
            // Undoes the flag a loopback device may have set above: no membership, no local copy.
            flags &= ~ROUTE_LOCAL;
        }
        // A default route gives multicast no gateway.
        if (fi && res->prefixlen < 4)
            fi = nullptr;
    } else if (type == RTN_LOCAL && orig_oif && orig_oif != dev_out->ifindex) {
        // The slot would answer for other interfaces too.
        do_cache = false;
    }

    fib_nh_exception* fnhe = nullptr;
    rtable** prth = nullptr;
    do_cache &= fi != nullptr;
    if (fi) {
        fib_nh_common* nhc = res->nhc;
        // Looked up even when the result won't be cached, because rt_set_nexthop takes the
        // exception as well.
        fnhe = find_exception(nhc, fl4->daddr);
        if (!do_cache)
            goto add;
        if (fnhe) {
            prth = &fnhe->fnhe_rth_output;
        } else {
            // For a flow flagged KNOWN_NH, the shared slot is used only if the next hop is a
            // gateway at link scope; otherwise the entry is private.
            if ((fl4->flowi4_flags & FLOWI_FLAG_KNOWN_NH) &&
                !(nhc->nhc_gw_family && nhc->nhc_scope == RT_SCOPE_LINK)) {
                do_cache = false;
                goto add;
            }
            prth = this_cpu_ptr(nhc->nhc_pcpu_rth_output);
        }
        rtable* rth = rcu_dereference(*prth);
        // dst_hold_safe refuses an entry whose count has already dropped to zero; a new one is
        // then built below.
        if (rt_cache_valid(rth) && dst_hold_safe(&rth->dst))
            return rth;
    }
add: {
    rtable* rth = rt_dst_alloc(dev_out, flags, type, devconf_disable_xfrm(in_dev));
    if (!rth)
        return ERR_PTR<rtable>(-ENOBUFS);
    // Records the interface the caller asked for, not the chosen one, which may differ and is
    // found in flowi4_oif.
    rth->rt_iif = orig_oif;
    if ((flags & (ROUTE_BROADCAST | ROUTE_MULTICAST)) && (flags & ROUTE_LOCAL) && !(dev_out->flags & IFF_LOOPBACK))
        rt_set_mc_output_fn(rth);
    rt_set_nexthop(rth, fl4->daddr, res, fnhe, fi, type, 0, do_cache);
    rt_set_lwt_redirects(rth);
    return rth;
}
}

}  // namespace

rtable* ip_route_output_key_hash(struct net* net, ipv4_flow* fl4, const sk_buff* skb)
{
    fl4->flowi4_iif = 1;  // LOOPBACK_IFINDEX
    u8 tos = fl4->flowi4_tos;
    // Keeps bits 2 to 4, so 0xB8 becomes 0x18. RTO_ONLINK is tested on the saved byte, not on the
    // masked one.
    fl4->flowi4_tos = tos & 0x1C;
    if (tos & RTO_ONLINK)
        fl4->flowi4_scope = RT_SCOPE_LINK;
    fib_result res = {};
    // The FIB result carries no references of its own, so RCU must cover the whole lookup; the
    // returned route has its own reference.
    rcu_read_guard rcu;
    return ip_route_output_key_hash_rcu(net, fl4, &res, skb);
}

rtable* ip_route_output_key_hash_rcu(struct net* net, ipv4_flow* fl4, fib_result* res, const sk_buff* skb)
{
    net_device* dev_out = nullptr;
    // Saved first, since the branches below overwrite flowi4_oif.
    int orig_oif = fl4->flowi4_oif;
    unsigned int flags = 0;

    if (fl4->saddr != be32{}) {
        if (ipv4_is_multicast_be(fl4->saddr) || ipv4_is_lbcast(fl4->saddr))
            return ERR_PTR<rtable>(-EINVAL);
        if (!fl4->flowi4_oif && (ipv4_is_multicast_be(fl4->daddr) || ipv4_is_lbcast(fl4->daddr))) {
            // A multicast or broadcast send without an interface leaves by
            // the device that owns the source.
            dev_out = __ip_dev_find(net, fl4->saddr, false);
            if (!dev_out)
                return ERR_PTR<rtable>(-ENETUNREACH);
            fl4->flowi4_oif = dev_out->ifindex;
            return rt_mkroute_output(res, fl4, orig_oif, dev_out, flags);
        }
        // Unless the flow carries ANYSRC, the source must be an address of this namespace.
        if (!(fl4->flowi4_flags & FLOWI_FLAG_ANYSRC) && !__ip_dev_find(net, fl4->saddr, false))
            return ERR_PTR<rtable>(-ENETUNREACH);
    }

    if (fl4->flowi4_oif) {
        dev_out = dev_get_by_index_rcu(net, fl4->flowi4_oif);
        if (!dev_out)
            return ERR_PTR<rtable>(-ENODEV);
        if (!(dev_out->flags & IFF_UP) || !__in_dev_get_rcu(dev_out))
            return ERR_PTR<rtable>(-ENETUNREACH);
        // These go straight out of the named device without a FIB lookup; protocol 2 is IGMP.
        if (ipv4_is_local_multicast_be(fl4->daddr) || ipv4_is_lbcast(fl4->daddr) || fl4->flowi4_proto == 2) {
            if (fl4->saddr == be32{})
                fl4->saddr = inet_select_addr(dev_out, be32{}, RT_SCOPE_LINK);
            return rt_mkroute_output(res, fl4, orig_oif, dev_out, flags);
        }
        if (fl4->saddr == be32{}) {
            if (ipv4_is_multicast_be(fl4->daddr))
                fl4->saddr = inet_select_addr(dev_out, be32{}, fl4->flowi4_scope);
            else if (fl4->daddr == be32{})
                fl4->saddr = inet_select_addr(dev_out, be32{}, RT_SCOPE_HOST);
        }
    }

    if (fl4->daddr == be32{}) {
        fl4->daddr = fl4->saddr;
        if (fl4->daddr == be32{})
            fl4->daddr = fl4->saddr = LOOPBACK_ADDR;
        dev_out = net->loopback_dev;
        fl4->flowi4_oif = 1;
        res->type = RTN_LOCAL;
        flags |= ROUTE_LOCAL;
        return rt_mkroute_output(res, fl4, orig_oif, dev_out, flags);
    }

    res->tclassid = 0;
    int err = fib_lookup(net, fl4, res, LOOKUP_F_NOREF);
    if (err) {
        // Cleared because rt_mkroute_output reads res->fi and must not see leftovers of the failed
        // lookup.
        res->fi = nullptr;
        res->table = nullptr;
        if (fl4->flowi4_oif && (ipv4_is_multicast_be(fl4->daddr) || !fl4->flowi4_l3mdev)) {
            // With an interface named and no route, the destination is
            // taken to be on that link.
            if (fl4->saddr == be32{})
                fl4->saddr = inet_select_addr(dev_out, be32{}, RT_SCOPE_LINK);
            res->type = RTN_UNICAST;
            return rt_mkroute_output(res, fl4, orig_oif, dev_out, flags);
        }
        return ERR_PTR<rtable>(err);
    }

    if (res->type == RTN_LOCAL) {
        if (fl4->saddr == be32{}) {
            if (res->fi->fib_prefsrc != be32{})
                fl4->saddr = res->fi->fib_prefsrc;
            else
                fl4->saddr = fl4->daddr;
        }
        // A local address inside an L3 domain is reached through the domain's master device,
        // others through loopback.
        dev_out = l3mdev_master_dev_rcu(res->nhc ? res->nhc->nhc_dev : nullptr);
        if (!dev_out)
            dev_out = net->loopback_dev;
        // Replaces the caller's interface, so the next hop's own one ends up in rt_iif and in the
        // caching test.
        orig_oif = res->nhc ? res->nhc->nhc_oif : 0;
        fl4->flowi4_oif = dev_out->ifindex;
        flags |= ROUTE_LOCAL;
        return rt_mkroute_output(res, fl4, orig_oif, dev_out, flags);
    }

    fib_select_path(net, res, fl4, skb);
    // Read only after fib_select_path, which may settle on another next hop.
    dev_out = res->nhc->nhc_dev;
    fl4->flowi4_oif = dev_out->ifindex;
    return rt_mkroute_output(res, fl4, orig_oif, dev_out, flags);
}

rtable* ip_route_output_flow(struct net* net, ipv4_flow* fl4, const sock* sk)
{
    rtable* rt = ip_route_output_key_hash(net, fl4, nullptr);
    // A flow without a protocol skips the IPsec policies.
    if (IS_ERR(rt) || !fl4->flowi4_proto)
        return rt;
    fl4->flowi4_oif = rt->dst.device->ifindex;
    // KEEP_DST_REF leaves the plain route's reference with us on error, so it is either put below
    // or handed to ipv4_blackhole_route.
    dst_entry* dst = xfrm_lookup_with_ifid(net, &rt->dst, fl4, AF_INET, sk,
                                           XFRM_LOOKUP_QUEUE | XFRM_LOOKUP_KEEP_DST_REF, 0);
    if (IS_ERR(dst)) {
        int err = int(PTR_ERR(dst));
        if (err == -EREMOTE)
            return reinterpret_cast<rtable*>(ipv4_blackhole_route(net, &rt->dst));
        ip_rt_put(rt);
        return ERR_PTR<rtable>(err);
    }
    return dst_rtable(dst);
}

// Builds a route that drops packets in both directions while copying the original's visible
// properties. It consumes the reference on dst_orig, on failure too.
dst_entry* ipv4_blackhole_route(struct net* net, dst_entry* dst_orig)
{
    rtable* ort = dst_rtable(dst_orig);
    auto* rt = static_cast<rtable*>(dst_alloc(&ipv4_route_blackhole_ops, nullptr, 1, DST_OBSOLETE_DEAD, 0));
    if (!rt) {
        dst_release(dst_orig);
        return ERR_PTR<dst_entry>(-ENOMEM);
    }
    dst_entry* n = &rt->dst;
    n->use_count = 1;
    n->input_fn = dst_discard;
    n->output_fn = dst_discard_out;
    n->device = net->loopback_dev;
    dev_hold(n->device);
    rt->rt_is_input = ort->rt_is_input;
    rt->rt_iif = ort->rt_iif;
    rt->rt_pmtu = ort->rt_pmtu;
    rt->rt_mtu_locked = ort->rt_mtu_locked;
    rt->rt_genid = atomic_read(&net_route(net)->rt_genid);
    rt->rt_flags = ort->rt_flags;
    rt->rt_type = ort->rt_type;
    rt->rt_uses_gateway = ort->rt_uses_gateway;
    rt->rt_gw_family = ort->rt_gw_family;
    rt->rt_gw6 = ort->rt_gw6;
    INIT_LIST_HEAD(&n->uncached_node);
    n->uncached_owner = nullptr;
    dst_release(dst_orig);
    return n;
}

// Writes the address as four bytes, highest first. An output route's packet already carries its
// source; for a forwarded one the FIB is asked for the preferred source, with the device's
// addresses as fallback.
void ip_rt_get_source(u8* addr, sk_buff* skb, rtable* rt)
{
    be32 src;
    if (rt_is_output_route(rt)) {
        src = ip_hdr(skb)->saddr;
    } else {
        const iphdr* iph = ip_hdr(skb);
        ipv4_flow fl4 = {};
        fl4.daddr = iph->daddr;
        fl4.saddr = iph->saddr;
        fl4.flowi4_tos = iph->tos & 0x1C;
        fl4.flowi4_oif = rt->dst.device->ifindex;
        fl4.flowi4_iif = skb->dev ? skb->dev->ifindex : 0;
        fl4.flowi4_mark = skb->mark;
        fib_result res = {};
        rcu_read_guard rcu;
        if (fib_lookup(dev_net(rt->dst.device), &fl4, &res, LOOKUP_F_NOREF) == 0)
            src = fib_result_prefsrc(dev_net(rt->dst.device), &res);
        else
            src = inet_select_addr(rt->dst.device, rt->rt_gw_family == 2 ? rt->rt_gw4 : iph->daddr,
                                   RT_SCOPE_UNIVERSE);
    }
    u32 v = be32_to_cpu(src);
    addr[0] = u8(v >> 24);
    addr[1] = u8(v >> 16);
    addr[2] = u8(v >> 8);
    addr[3] = u8(v);
}

u32 ip_mtu_from_fib_result(fib_result* res, be32 daddr)
{
    fib_nh_common* nhc = res->nhc;
    net_device* dev = nhc->nhc_dev;
    fib_info* fi = res->fi;
    u32 mtu = 0;
    // The route's MTU metric counts only if forwarding may use path MTUs or the metric is locked.
    if (READ_ONCE(dev_net(dev)->ipv4.sysctl_ip_fwd_use_pmtu) ||
        (fi->fib_metrics->metrics[RTAX_LOCK - 1] & (1u << RTAX_MTU)))
        mtu = fi->fib_metrics->metrics[RTAX_MTU - 1];
    if (!mtu) {
        fib_nh_exception* fnhe = find_exception(nhc, daddr);
        // An expired exception is ignored.
        if (fnhe && !time_after_eq(jiffies, fnhe->fnhe_expires))
            mtu = fnhe->fnhe_pmtu;
    }
    if (!mtu)
        mtu = READ_ONCE(dev->mtu) < 65535 ? READ_ONCE(dev->mtu) : 65535;
    // The device MTU was capped at 65535 above; any tunnel encapsulation headroom comes off last,
    // whichever source supplied the value.
    return mtu - lwtunnel_headroom(nhc->nhc_lwtstate, mtu);
}

}  // namespace orvek
