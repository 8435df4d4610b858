// Output route lookup for flows and sockets: the route with, when the flow
// has no source yet, the source chosen with it; the IPv4-mapped check; the
// IPsec bundle; and the per-socket route cache of datagram sockets.
#include <orvek/addrconf.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/l3mdev.h>
#include <orvek/netdevice.h>
#include <orvek/nexthop.h>
#include <orvek/rcupdate.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/xfrm.h>

namespace orvek {

namespace {

net_device* fib6_nh_device(fib6_info* f6i)
{
    if (f6i->nh) {
        fib_nh_common* nhc = nexthop_fib_nhc(f6i->nh, 0);
        return nhc ? nhc->nhc_dev : nullptr;
    }
    return f6i->fib6_nh[0].nh_common.nhc_dev;
}

// The source for a flow sent over rt (none: an error route, which counts
// as no route): the route's preferred source when it has one and the
// flow's L3 master (if any) is the next-hop device's, else the best address
// for the next-hop device (or for the master when the next-hop device is
// outside it).
int ip6_route_source(struct net* net, const struct sock* sk, rt6_info* rt, flowi6* fl6)
{
    rcu_read_guard guard;
    net_device* l3mdev = fl6->flowi6_l3mdev ? dev_get_by_index_rcu(net, fl6->flowi6_l3mdev) : nullptr;
    fib6_info* from = rt ? rcu_dereference(rt->from) : nullptr;
    net_device* dev = from ? fib6_nh_device(from) : nullptr;
    if (from && from->prefsrc.plen && (!l3mdev || (dev && l3mdev_master_dev_rcu(dev) == l3mdev))) {
        fl6->saddr = from->prefsrc.addr;
        return 0;
    }
    if (l3mdev && (!dev || l3mdev_master_dev_rcu(dev) != l3mdev))
        dev = l3mdev;
    const ipv6_sock_info* np = sk ? inet6_sk(sk) : nullptr;
    unsigned prefs = np ? ipv6_src_prefs(np) : 0;
    return ipv6_dev_get_saddr(net, dev, &fl6->daddr, prefs, &fl6->saddr);
}

// The lookup core: *dst may already hold a route, which is then used.
int ip6_dst_lookup_tail(struct net* net, const struct sock* sk, dst_entry** dst, flowi6* fl6)
{
    int flags = 0;
    if (ipv6_addr_any(&fl6->saddr)) {
        if (!*dst)
            *dst = ip6_route_output_flags(net, sk, fl6, 0);
        if (!*dst)
            return -ENETUNREACH;
        bool error_route = (*dst)->route_error != 0;
        int err = ip6_route_source(net, sk, error_route ? nullptr : dst_rt6_info(*dst), fl6);
        if (err || error_route) {
            dst_release(*dst);
            *dst = nullptr;
            if (err)
                return err;
        }
        if (fl6->flowi6_oif)
            flags |= RT6_LOOKUP_F_IFACE;
    }
    if (!*dst)
        *dst = ip6_route_output_flags(net, sk, fl6, flags);
    if (!*dst)
        return -ENETUNREACH;
    int err = (*dst)->route_error;
    if (!err && ipv6_addr_v4mapped(&fl6->saddr) && !(ipv6_addr_v4mapped(&fl6->daddr) || ipv6_addr_any(&fl6->daddr)))
        err = -EAFNOSUPPORT;
    if (err) {
        dst_release(*dst);
        *dst = nullptr;
    }
    return err;
}

// A cached route fits a flow's address when it is a host route for exactly
// that address, or the socket last used it for that address.
bool ip6_rt_fits(const rt6key* key, const in6_addr* fl_addr, const in6_addr* cached)
{
    return (key->plen == 128 && ipv6_addr_equal(fl_addr, &key->addr)) || (cached && ipv6_addr_equal(fl_addr, cached));
}

// The socket's cached route (its reference passes to the caller) when it
// still fits the flow, else none (the reference dropped).
dst_entry* ip6_sk_dst_check(struct sock* sk, dst_entry* dst, const flowi6* fl6)
{
    if (!dst)
        return nullptr;
    if (dst->family_ops->family != AF_INET6) {
        dst_release(dst);
        return nullptr;
    }
    rt6_info* rt = dst_rt6_info(dst);
    const ipv6_sock_info* np = inet6_sk_part(sk);
    if (!ip6_rt_fits(&rt->dst_key, &fl6->daddr, np->cached_daddr) ||
        !ip6_rt_fits(&rt->src_key, &fl6->saddr, np->cached_saddr) ||
        (fl6->flowi6_oif && (!dst->device || fl6->flowi6_oif != dst->device->ifindex))) {
        dst_release(dst);
        return nullptr;
    }
    return dst;
}

}  // namespace

int ip6_dst_lookup(struct net* net, struct sock* sk, dst_entry** dst, flowi6* fl6)
{
    *dst = nullptr;
    return ip6_dst_lookup_tail(net, sk, dst, fl6);
}

dst_entry* ip6_dst_lookup_flow(struct net* net, const struct sock* sk, flowi6* fl6, const in6_addr* final_dst)
{
    dst_entry* dst = nullptr;
    int err = ip6_dst_lookup_tail(net, sk, &dst, fl6);
    if (err)
        return ERR_PTR<dst_entry>(err);
    if (final_dst)
        fl6->daddr = *final_dst;
    return xfrm_lookup_with_ifid(net, dst, fl6, AF_INET6, sk, 0, 0);
}

dst_entry* ip6_sk_dst_lookup_flow(struct sock* sk, flowi6* fl6, const in6_addr* final_dst, bool connected)
{
    dst_entry* dst = sk_dst_check(sk, inet6_sk_part(sk)->route_cookie);
    dst = ip6_sk_dst_check(sk, dst, fl6);
    if (dst)
        return dst;
    dst = ip6_dst_lookup_flow(sock_net(sk), sk, fl6, final_dst);
    if (connected && !IS_ERR(dst)) {
        dst_hold(dst);
        ip6_sk_dst_store_flow(sk, dst, fl6);
    }
    return dst;
}

EXPORT_SYMBOL(ip6_dst_lookup_flow);

}  // namespace orvek
