// Routes on device events: device up, carrier loss and down, IPv6 stopping on a device, MTU
// changes, a deleted address as preferred source, a router that became a host, and the
// route-entry side of device unregistration.
//
// Each visitor runs inside fib6_clean_all with the table lock held and bottom halves disabled;
// its result tells the cleaner what to do with the route: -1 delete, -2 the multipath group was
// handled (its siblings are passed over), 0 keep.
#include <orvek/addrconf.h>
#include <orvek/bottom_half.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ip_fib.h>
#include <orvek/ipv6.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/route_abi.h>

#include "ip6_fib_internal.h"
#include "ip6_route_internal.h"

namespace orvek {

namespace {

// Turns device and address events into walks over a namespace's routes. The rt6_ entry points near
// the end put the event into an argument on their own stack and hand it with a visitor to
// fib6_clean_all, which calls that visitor route by route. Link state lives in the nexthop flags:
// fib6_ifdown sets RTNH_F_DEAD and RTNH_F_LINKDOWN, fib6_ifup clears them. should_flush carries
// the verdict on a multipath group from the member visited first to its siblings. Routes on
// nexthop objects are passed over, except for MTU changes.
constexpr int CLEAN_DELETE = -1;
constexpr int CLEAN_GROUP_DONE = -2;

struct arg_dev_net_ip {
    struct net* net;
    const in6_addr* addr;
};

struct arg_netdev_event {
    const net_device* dev;
    // Nothing records which member was stored: rt6_sync_up fills nh_flags for fib6_ifup,
    // rt6_sync_down_dev fills event for fib6_ifdown, and a visitor must read the one its caller
    // wrote.
    union {
        unsigned char nh_flags;
        unsigned long event;
    };
};

struct rt6_mtu_change_arg {
    net_device* dev;
    unsigned int mtu;
    // Set anew for each route by rt6_mtu_change_route, because the nexthop step receives only a
    // nexthop and this argument but has to change the route's metric.
    fib6_info* f6i;
};

// Reads the route's own nexthop, so visitors test rt->nh first.
fib_nh_common& nhc_of(fib6_info* rt) { return rt->fib6_nh[0].nh_common; }

// ---- Device up ----

int fib6_ifup(fib6_info* rt, void* p_arg)
{
    auto* arg = static_cast<const arg_netdev_event*>(p_arg);
    struct net* net = dev_net(arg->dev);
    if (rt != net->ipv6.fib6_null_entry && !rt->nh && nhc_of(rt).nhc_dev == arg->dev) {
        nhc_of(rt).nhc_flags &= u8(~arg->nh_flags);
        fib6_update_sernum_upto_root(net, rt);
        // Comes after the flag change, so that the group is rebalanced on the new state.
        rt6_multipath_rebalance(rt);
    }
    return 0;
}

// ---- Device down ----

bool rt6_nh_uses_dev(fib6_info* rt, const net_device* dev) { return nhc_of(rt).nhc_dev == dev; }

// Whether any member of rt's multipath group (rt included) goes through dev.
bool rt6_multipath_uses_dev(fib6_info* rt, const net_device* dev)
{
    // The list walk below starts from rt's own link and so never yields rt itself; the group
    // helpers handle rt separately for that reason.
    if (rt6_nh_uses_dev(rt, dev))
        return true;
    fib6_info* iter;
    list_for_each_entry(iter, &rt->siblings, siblings) {
        if (rt6_nh_uses_dev(iter, dev))
            return true;
    }
    return false;
}

// Members on dev count as dead before their flag is set, which lets fib6_ifdown decide on the
// group before it changes anything.
bool rt6_member_dead(fib6_info* rt, const net_device* dev)
{
    return rt6_nh_uses_dev(rt, dev) || (nhc_of(rt).nhc_flags & RTNH_F_DEAD);
}

unsigned rt6_multipath_dead_count(fib6_info* rt, const net_device* down_dev)
{
    unsigned dead = rt6_member_dead(rt, down_dev) ? 1 : 0;
    fib6_info* iter;
    list_for_each_entry(iter, &rt->siblings, siblings) {
        if (rt6_member_dead(iter, down_dev))
            dead++;
    }
    return dead;
}

// Siblings are not deleted here: the mark makes fib6_ifdown delete each one when the walk reaches
// it.
void rt6_multipath_flush(fib6_info* rt)
{
    rt->should_flush = 1;
    fib6_info* iter;
    list_for_each_entry(iter, &rt->siblings, siblings)
        iter->should_flush = 1;
}

void rt6_multipath_nh_flags_set(fib6_info* rt, const net_device* dev, u8 flags)
{
    if (rt6_nh_uses_dev(rt, dev))
        nhc_of(rt).nhc_flags |= flags;
    fib6_info* iter;
    list_for_each_entry(iter, &rt->siblings, siblings) {
        if (rt6_nh_uses_dev(iter, dev))
            nhc_of(iter).nhc_flags |= flags;
    }
}

int fib6_ifdown(fib6_info* rt, void* p_arg)
{
    auto* arg = static_cast<const arg_netdev_event*>(p_arg);
    const net_device* dev = arg->dev;
    struct net* net = dev_net(dev);
    if (rt == net->ipv6.fib6_null_entry || rt->nh)
        return 0;
    switch (arg->event) {
    case NETDEV_UNREGISTER:
        // Each member is judged alone here, so the rest of a multipath group stays.
        return rt6_nh_uses_dev(rt, dev) ? CLEAN_DELETE : 0;
    case NETDEV_DOWN:
        if (rt->should_flush)
            return CLEAN_DELETE;
        if (!rt->sibling_count)
            return rt6_nh_uses_dev(rt, dev) ? CLEAN_DELETE : 0;
        if (rt6_multipath_uses_dev(rt, dev)) {
            // sibling_count leaves out rt, hence the + 1. In a group of three (sibling_count 2)
            // with one member dead earlier and one on dev, the count is 2, not 3, and the group
            // stays with the new member marked dead. Once the third fails too, 3 equals 3 and the
            // whole group goes.
            if (rt->sibling_count + 1 == rt6_multipath_dead_count(rt, dev)) {
                rt6_multipath_flush(rt);
                return CLEAN_DELETE;
            }
            rt6_multipath_nh_flags_set(rt, dev, u8(RTNH_F_DEAD | RTNH_F_LINKDOWN));
            fib6_update_sernum(net, rt);
            rt6_multipath_rebalance(rt);
        }
        // Also returned when no member uses dev, since the answer is the same for every sibling.
        return CLEAN_GROUP_DONE;
    case NETDEV_CHANGE:
        // Carrier loss only marks the nexthop and deletes nothing; local and anycast routes are
        // not even marked.
        if (rt6_nh_uses_dev(rt, dev) && !(rt->flags & (RTF_LOCAL | RTF_ANYCAST))) {
            nhc_of(rt).nhc_flags |= u8(RTNH_F_LINKDOWN);
            rt6_multipath_rebalance(rt);
        }
        return 0;
    default:
        return 0;
    }
}

// ---- MTU change ----

u32 fib6_mtu_metric(const fib6_info* f6i) { return f6i->metrics->metrics[RTAX_MTU - 1]; }

// Metric n sits in slot n - 1, but its lock is bit n of the RTAX_LOCK word.
bool fib6_mtu_locked(const fib6_info* f6i)
{
    return f6i->metrics->metrics[RTAX_LOCK - 1] & (1u << RTAX_MTU);
}

// Whether a value that followed the old MTU takes the new one: it is at least the new MTU, or
// it equals the device's configured IPv6 MTU (it had followed the device before).
bool rt6_mtu_follows(const inet6_dev* idev, u32 cur, u32 mtu)
{
    // Going from 1500 to 1400, a route at 1500 drops to 1400 and one at 1300 stays. Going from
    // 1500 to 9000, a route at 1500 follows only while conf.mtu still reads 1500, so a raise has
    // to be walked before that field is updated.
    return cur >= mtu || (cur < mtu && cur == u32(idev->conf.mtu));
}

int fib6_nh_mtu_change(fib6_nh* nh, void* p_arg)
{
    auto* arg = static_cast<rt6_mtu_change_arg*>(p_arg);
    fib6_info* f6i = arg->f6i;
    if (nh->nh_common.nhc_dev != arg->dev)
        return 0;
    inet6_dev* idev = __in6_dev_get(arg->dev);
    if (!idev)
        return 0;
    if (rt6_mtu_follows(idev, fib6_mtu_metric(f6i), arg->mtu))
        fib6_metric_set(f6i, RTAX_MTU, arg->mtu);
    // Runs even when the route's own metric did not follow; a locked MTU never gets this far.
    rt6_exceptions_update_pmtu(idev, nh, arg->mtu);
    return 0;
}

int rt6_mtu_change_route(fib6_info* f6i, void* p_arg)
{
    auto* arg = static_cast<rt6_mtu_change_arg*>(p_arg);
    if (!__in6_dev_get(arg->dev) || fib6_mtu_locked(f6i))
        return 0;
    arg->f6i = f6i;
    if (f6i->nh) {
        // Several members may share the device: the second finds the metric already equal to the
        // new MTU and merely stores it again.
        nexthop_for_each_fib6_nh(f6i->nh, [&](fib6_nh* nh) { fib6_nh_mtu_change(nh, arg); });
        return 0;
    }
    return fib6_nh_mtu_change(f6i->fib6_nh, arg);
}

// ---- Preferred-source removal ----

int fib6_remove_prefsrc(fib6_info* rt, void* p_arg)
{
    auto* arg = static_cast<const arg_dev_net_ip*>(p_arg);
    struct net* net = arg->net;
    if (rt->nh || rt == net->ipv6.fib6_null_entry)
        return 0;
    net_device* dev = nhc_of(rt).nhc_dev;
    // The preferred source stays if ipv6_chk_addr still finds the address. Otherwise a zero plen
    // alone switches it off; the route remains and the address bytes are left in place.
    if (rt->prefsrc.plen && ipv6_addr_equal(arg->addr, &rt->prefsrc.addr) && !ipv6_chk_addr(net, arg->addr, dev, 0)) {
        rt6_exception_lock_bh();
        rt->prefsrc.plen = 0;
        rt6_exception_unlock_bh();
    }
    return 0;
}

// ---- A router became a host ----

int fib6_clean_tohost(fib6_info* rt, void* arg)
{
    auto* gateway = static_cast<const in6_addr*>(arg);
    if (rt->nh)
        return 0;
    fib6_nh* nh = rt->fib6_nh;
    // The comparison requires all bits of RTF_RA_ROUTER, and the family test keeps a nexthop
    // without a gateway from matching on its address bytes.
    if ((rt->flags & RTF_RA_ROUTER) == RTF_RA_ROUTER && nh->nh_common.nhc_gw_family &&
        ipv6_addr_equal(gateway, &nh->nh_common.nhc_gw.ipv6))
        return CLEAN_DELETE;
    fib6_nh_exceptions_clean_tohost(nh, gateway);
    return 0;
}

}  // namespace

void rt6_sync_up(net_device* dev, unsigned char nh_flags)
{
    arg_netdev_event arg{};
    arg.dev = dev;
    arg.nh_flags = nh_flags;
    // NETDEV_DOWN set both flags, so reviving a dead nexthop clears both when the carrier is
    // there. Without carrier RTNH_F_LINKDOWN stays set.
    if ((nh_flags & RTNH_F_DEAD) && netif_carrier_ok(dev))
        arg.nh_flags |= RTNH_F_LINKDOWN;
    fib6_clean_all(dev_net(dev), fib6_ifup, &arg);
}

void rt6_sync_down_dev(net_device* dev, unsigned long event)
{
    arg_netdev_event arg{};
    arg.dev = dev;
    arg.event = event;
    struct net* net = dev_net(dev);
    if (net->ipv6.skip_notify_on_dev_down)
        fib6_clean_all_skip_notify(net, fib6_ifdown, &arg);
    else
        fib6_clean_all(net, fib6_ifdown, &arg);
}

void rt6_disable_ip(net_device* dev, unsigned long event)
{
    rt6_sync_down_dev(dev, event);
    rt6_uncached_list_flush_dev(dev);
    neigh_ifdown(&nd_tbl, dev);
}

void rt6_mtu_change(net_device* dev, unsigned int mtu)
{
    rt6_mtu_change_arg arg = {dev, mtu, nullptr};
    fib6_clean_all(dev_net(dev), rt6_mtu_change_route, &arg);
}

void rt6_remove_prefsrc(inet6_ifaddr* ifp)
{
    struct net* net = dev_net(ifp->idev->dev);
    // Borrows the address inside ifp, which must therefore outlive the walk.
    arg_dev_net_ip arg = {net, &ifp->addr};
    fib6_clean_all(net, fib6_remove_prefsrc, &arg);
}

void rt6_clean_tohost(struct net* net, in6_addr* gateway) { fib6_clean_all(net, fib6_clean_tohost, gateway); }

void ip6_dst_ifdown(dst_entry* dst, net_device* dev)
{
    rt6_info* rt = dst_rt6_info(dst);
    inet6_dev* idev = rt->idev;
    // A second call finds the blackhole device here and leaves the references alone.
    if (idev && idev->dev != blackhole_netdev) {
        inet6_dev* bh = in6_dev_get(blackhole_netdev);
        if (bh) {
            // The new reference is stored before the old one is dropped, so rt->idev never points
            // at a released inet6_dev. If the blackhole device has none, the old one stays.
            rt->idev = bh;
            in6_dev_put(idev);
        }
    }
    // The exchange hands the pointer to one caller only, so the route's reference is not released
    // twice.
    fib6_info* from = xchg(&rt->from, static_cast<fib6_info*>(nullptr));
    fib6_info_release(from);
}

}  // namespace orvek
