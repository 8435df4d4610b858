// Routes that follow from interface addresses, and the FIB's reaction to
// device and address events: each IPv4 address brings a local host route,
// broadcast routes and a prefix route; devices going down or away mark
// their nexthops dead and flush what became stale.
//
// Everything here runs under the RTNL, from the device and address
// notifier chains.
#include <orvek/arp.h>
#include <orvek/atomic.h>
#include <orvek/byteorder.h>
#include <orvek/inetdevice.h>
#include <orvek/ip_fib.h>
#include <orvek/l3mdev.h>
#include <orvek/netdevice.h>
#include <orvek/netlink_abi.h>
#include <orvek/notifier.h>
#include <orvek/printk.h>
#include <orvek/route.h>
#include <orvek/rtnetlink.h>

#include "fib_lookup.h"

namespace orvek {

namespace {

u32 dev_l3_table(const net_device* dev)
{
    rcu_read_guard rcu;
    u32 id = l3mdev_fib_table_rcu(dev);
    return id;
}

// Adds (RTM_NEWROUTE) or deletes (RTM_DELROUTE) one kernel route of ifa.
void fib_magic(int cmd, u8 type, be32 dst, int dst_len, in_ifaddr* ifa, u32 rt_priority)
{
    net_device* dev = ifa->ifa_dev->dev;
    struct net* net = dev_net(dev);
    u32 tb_id = dev_l3_table(dev);
    if (!tb_id)
        tb_id = type == RTN_UNICAST ? RT_TABLE_MAIN : RT_TABLE_LOCAL;
    fib_table* tb = fib_new_table(net, tb_id);
    if (!tb)
        return;
    fib_config cfg = {};
    cfg.fc_protocol = RTPROT_KERNEL;
    cfg.fc_type = type;
    cfg.fc_dst = dst;
    cfg.fc_dst_len = u8(dst_len);
    cfg.fc_priority = rt_priority;
    cfg.fc_prefsrc = ifa->ifa_local;
    cfg.fc_oif = dev->ifindex;
    cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
    cfg.fc_nlinfo.nl_net = net;
    cfg.fc_table = tb->tb_id;
    cfg.fc_scope = type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_LINK;
    if (cmd == RTM_NEWROUTE)
        fib_table_insert(net, tb, &cfg, nullptr);
    else
        fib_table_delete(net, tb, &cfg, nullptr);
}

bool is_bcast_usable(be32 brd) { return u32(brd) && u32(brd) != 0xFFFFFFFFu; }

// Invalidates the cached routes after an event that changed addresses.
void fib_disable_ip(net_device* dev, unsigned long event, bool force)
{
    if (fib_sync_down_dev(dev, event, force))
        fib_flush(dev_net(dev));
    else
        rt_cache_flush(dev_net(dev));
    arp_ifdown(dev);
}

int fib_inetaddr_event(notifier_block*, unsigned long event, void* ptr)
{
    auto* ifa = static_cast<in_ifaddr*>(ptr);
    net_device* dev = ifa->ifa_dev->dev;
    struct net* net = dev_net(dev);
    switch (event) {
    case NETDEV_ADDR_UP:
        fib_add_ifaddr(ifa);
        fib_sync_up(dev, RTNH_F_DEAD);
        atomic_inc(&net->ipv4.dev_addr_genid);
        rt_cache_flush(net);
        break;
    case NETDEV_ADDR_DOWN:
        fib_del_ifaddr(ifa, nullptr);
        atomic_inc(&net->ipv4.dev_addr_genid);
        if (!ifa->ifa_dev->ifa_list)
            fib_disable_ip(dev, NETDEV_DOWN, true);
        else
            rt_cache_flush(net);
        break;
    }
    return NOTIFY_DONE;
}

int fib_netdev_event(notifier_block*, unsigned long event, void* ptr)
{
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    struct net* net = dev_net(dev);
    if (event == NETDEV_UNREGISTER) {
        fib_disable_ip(dev, event, true);
        rt_flush_dev(dev);
        return NOTIFY_DONE;
    }
    in_device* in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return NOTIFY_DONE;
    switch (event) {
    case NETDEV_UP: {
        in_ifaddr* ifa;
        in_dev_for_each_ifa_rtnl(ifa, in_dev)
            fib_add_ifaddr(ifa);
        fib_sync_up(dev, RTNH_F_DEAD);
        atomic_inc(&net->ipv4.dev_addr_genid);
        rt_cache_flush(net);
        break;
    }
    case NETDEV_DOWN:
        fib_disable_ip(dev, event, false);
        break;
    case NETDEV_CHANGE: {
        unsigned int flags = dev_get_flags(dev);
        if (flags & (IFF_RUNNING | IFF_LOWER_UP))
            fib_sync_up(dev, RTNH_F_LINKDOWN);
        else
            fib_sync_down_dev(dev, event, false);
        rt_cache_flush(net);
        break;
    }
    case NETDEV_CHANGEMTU: {
        const auto* info = static_cast<const netdev_notifier_info_ext*>(ptr);
        fib_sync_mtu(dev, info->ext.mtu);
        rt_cache_flush(net);
        break;
    }
    case NETDEV_CHANGEUPPER: {
        const auto* upper_info = static_cast<const netdev_notifier_changeupper_info*>(ptr);
        if (upper_info->upper_dev && netif_is_l3_master(upper_info->upper_dev))
            fib_disable_ip(dev, NETDEV_DOWN, true);
        break;
    }
    }
    return NOTIFY_DONE;
}

notifier_block fib_inetaddr_notifier = {.notifier_call = fib_inetaddr_event, .priority = 0};
notifier_block fib_netdev_notifier = {.notifier_call = fib_netdev_event, .priority = 0};

}  // namespace

void fib_modify_prefix_metric(in_ifaddr* ifa, u32 new_metric)
{
    be32 prefix = be32(u32(ifa->ifa_address) & u32(ifa->ifa_mask));
    net_device* dev = ifa->ifa_dev->dev;
    if (!(dev->flags & IFF_UP) || (ifa->ifa_flags & (IFA_F_SECONDARY | IFA_F_NOPREFIXROUTE)) || !u32(prefix) ||
        (prefix == ifa->ifa_local && ifa->ifa_prefixlen == 32))
        return;
    // The new route goes in before the old one leaves, so the prefix is
    // never without a route.
    // Of the type the address added: local on a loopback device.
    u8 type = (dev->flags & IFF_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST;
    fib_magic(RTM_NEWROUTE, type, prefix, ifa->ifa_prefixlen, ifa, new_metric);
    fib_magic(RTM_DELROUTE, type, prefix, ifa->ifa_prefixlen, ifa, ifa->ifa_rt_priority);
}

void fib_add_ifaddr(in_ifaddr* ifa)
{
    in_device* in_dev = ifa->ifa_dev;
    net_device* dev = in_dev->dev;
    in_ifaddr* prim = ifa;
    be32 mask = ifa->ifa_mask;
    be32 addr = ifa->ifa_local;
    be32 prefix = be32(u32(ifa->ifa_address) & u32(mask));
    if (ifa->ifa_flags & IFA_F_SECONDARY) {
        prim = inet_ifa_byprefix(in_dev, prefix, mask);
        if (!prim) {
            pr_warn("%s: bug: prim == NULL\n", "fib_add_ifaddr");
            return;
        }
    }
    fib_magic(RTM_NEWROUTE, RTN_LOCAL, addr, 32, prim, 0);
    if (!(dev->flags & IFF_UP))
        return;
    if (is_bcast_usable(ifa->ifa_broadcast)) {
        // The route first, so that no entry made meanwhile outlives it.
        fib_magic(RTM_NEWROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim, 0);
        arp_invalidate(dev, ifa->ifa_broadcast, false);
    }
    if (u32(prefix) && !(ifa->ifa_flags & IFA_F_SECONDARY) && (prefix != addr || ifa->ifa_prefixlen < 32)) {
        if (!(ifa->ifa_flags & IFA_F_NOPREFIXROUTE))
            fib_magic(RTM_NEWROUTE, (dev->flags & IFF_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST, prefix,
                      ifa->ifa_prefixlen, prim, ifa->ifa_rt_priority);
        if (ifa->ifa_prefixlen < 31) {
            be32 net_brd = be32(u32(prefix) | ~u32(mask));
            fib_magic(RTM_NEWROUTE, RTN_BROADCAST, net_brd, 32, prim, 0);
            arp_invalidate(dev, net_brd, false);
        }
    }
}

void fib_del_ifaddr(in_ifaddr* ifa, in_ifaddr* iprim)
{
    in_device* in_dev = ifa->ifa_dev;
    net_device* dev = in_dev->dev;
    in_ifaddr* prim = ifa;
    be32 brd = be32(u32(ifa->ifa_address) | ~u32(ifa->ifa_mask));
    be32 any = be32(u32(ifa->ifa_address) & u32(ifa->ifa_mask));
    constexpr unsigned LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8;
    unsigned ok = 0;
    int subnet = 0;
    int gone = 1;
    int same_prefsrc = 0;

    if (ifa->ifa_flags & IFA_F_SECONDARY) {
        prim = inet_ifa_byprefix(in_dev, any, ifa->ifa_mask);
        if (!prim) {
            // A device being torn down may already have lost its primary.
            if (!in_dev->dead)
                pr_warn("%s: bug: prim == NULL\n", "fib_del_ifaddr");
            return;
        }
        if (iprim && iprim != prim) {
            pr_warn("%s: bug: iprim != prim\n", "fib_del_ifaddr");
            return;
        }
    } else if (u32(any) && (any != ifa->ifa_local || ifa->ifa_prefixlen < 32)) {
        if (!(ifa->ifa_flags & IFA_F_NOPREFIXROUTE))
            fib_magic(RTM_DELROUTE, (dev->flags & IFF_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST, any,
                      ifa->ifa_prefixlen, prim, 0);
        subnet = 1;
    }

    if (in_dev->dead)
        goto no_promotions;

    // Keep what another address of the device still needs.
    {
        in_ifaddr* ifa1;
        in_dev_for_each_ifa_rtnl(ifa1, in_dev) {
            if (ifa1 == ifa) {
                gone = 0;  // the address is still listed: promotion is under way
                continue;
            }
            if (iprim && (ifa1->ifa_flags & IFA_F_SECONDARY) && inet_ifa_match(ifa1->ifa_address, iprim))
                continue;  // of the departing primary's subnet
            if (ifa1->ifa_flags & IFA_F_SECONDARY) {
                if (ifa1->ifa_mask != prim->ifa_mask || !inet_ifa_match(ifa1->ifa_address, prim)) {
                    // Another subnet: counted only with a primary of the same
                    // local address seen before.
                    if (!same_prefsrc)
                        continue;
                    in_ifaddr* p1 = inet_ifa_byprefix(in_dev, be32(u32(ifa1->ifa_address) & u32(ifa1->ifa_mask)),
                                                      ifa1->ifa_mask);
                    if (!p1 || p1->ifa_local != prim->ifa_local)
                        continue;
                }
            } else {
                if (prim->ifa_local != ifa1->ifa_local)
                    continue;
                if (prim != ifa1)
                    same_prefsrc = 1;
            }
            if (ifa->ifa_local == ifa1->ifa_local)
                ok |= LOCAL_OK;
            if (ifa->ifa_broadcast == ifa1->ifa_broadcast)
                ok |= BRD_OK;
            if (brd == ifa1->ifa_broadcast)
                ok |= BRD1_OK;
            if (any == ifa1->ifa_broadcast)
                ok |= BRD0_OK;
            if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_prefixlen < 31) {
                be32 brd1 = be32(u32(ifa1->ifa_address) | ~u32(ifa1->ifa_mask));
                be32 any1 = be32(u32(ifa1->ifa_address) & u32(ifa1->ifa_mask));
                if (u32(any1)) {
                    if (ifa->ifa_broadcast == brd1 || ifa->ifa_broadcast == any1)
                        ok |= BRD_OK;
                    if (brd == brd1 || brd == any1)
                        ok |= BRD1_OK;
                    if (any == brd1 || any == any1)
                        ok |= BRD0_OK;
                }
            }
        }
    }

no_promotions:
    if (!(ok & BRD_OK) && is_bcast_usable(ifa->ifa_broadcast))
        fib_magic(RTM_DELROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim, 0);
    if (subnet && ifa->ifa_prefixlen < 31) {
        if (!(ok & BRD1_OK))
            fib_magic(RTM_DELROUTE, RTN_BROADCAST, brd, 32, prim, 0);
        if (!(ok & BRD0_OK))
            fib_magic(RTM_DELROUTE, RTN_BROADCAST, any, 32, prim, 0);
    }
    if (!(ok & LOCAL_OK)) {
        fib_magic(RTM_DELROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim, 0);
        // The local address may still be served by another device.
        if (gone && inet_addr_type_dev_table(dev_net(dev), dev, ifa->ifa_local) != RTN_LOCAL) {
            if (fib_sync_down_addr(dev, ifa->ifa_local))
                fib_flush(dev_net(dev));
        }
    }
}

int fib_sync_down_addr(net_device* dev, be32 local)
{
    u32 tb_id = dev_l3_table(dev);
    if (!tb_id)
        tb_id = RT_TABLE_MAIN;
    return fib_info_sync_prefsrc(dev_net(dev), tb_id, local);
}

void fib_addr_notifiers_init()
{
    register_netdevice_notifier(&fib_netdev_notifier);
    register_inetaddr_notifier(&fib_inetaddr_notifier);
}

}  // namespace orvek
