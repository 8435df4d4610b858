// Router-learned default routes (added, found and purged for neighbour discovery) and the route
// ioctls SIOCADDRT and SIOCDELRT of AF_INET6 sockets.
#include <orvek/addrconf.h>
#include <orvek/capability.h>
#include <orvek/capability_abi.h>
#include <orvek/errno.h>
#include <orvek/in_abi.h>
#include <orvek/ip6_route.h>
#include <orvek/ip_fib.h>
#include <orvek/ipv6.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink.h>

#include "ip6_fib_internal.h"
#include "ip6_route_internal.h"

namespace orvek {

namespace {

constexpr u32 RT6_TABLE_DFLT = RT_TABLE_MAIN;
constexpr u32 IP6_RT_PRIO_USER = 1024;

// The table a device's learned routes go to: its layer-3 master's, else the main table.
u32 rt6_dflt_table_id(const net_device* dev)
{
    rcu_read_guard r;
    u32 id = l3mdev_fib_table_rcu(dev);
    return id ? id : RT6_TABLE_DFLT;
}

// Deletes the learned default routes of a table whose device does not take them from router
// advertisements while forwarding (accept_ra 2). Each deletion changes the root's list, so the walk
// starts again from its head.
void __rt6_purge_dflt_routers(struct net* net, fib6_table* table)
{
restart:
    rcu_read_lock();
    for (fib6_info* rt = rcu_dereference(table->root.leaf); rt; rt = rcu_dereference(rt->next)) {
        if (!(rt->flags & (RTF_DEFAULT | RTF_ADDRCONF)))
            continue;
        net_device* dev = rt->nh ? nullptr : rt->fib6_nh[0].nh_common.nhc_dev;
        inet6_dev* idev = dev ? __in6_dev_get(dev) : nullptr;
        if (idev && idev->conf.accept_ra == 2)
            continue;
        if (!fib6_info_hold_safe(rt))
            continue;
        rcu_read_unlock();
        // A route that cannot be deleted would be met again at every restart: the table keeps
        // its flag and a later purge tries again.
        if (ip6_del_rt(net, rt, false))
            return;
        goto restart;
    }
    rcu_read_unlock();
    table->flags &= ~RT6_TABLE_HAS_DFLT_ROUTER;
}

void rtmsg_to_fib6_config(struct net* net, const in6_rtmsg* rtmsg, fib6_config* cfg)
{
    *cfg = {};
    u32 table = l3mdev_fib_table_by_index(net, rtmsg->rtmsg_ifindex);
    cfg->fc_table = table ? table : RT_TABLE_MAIN;
    cfg->fc_ifindex = rtmsg->rtmsg_ifindex;
    cfg->fc_metric = rtmsg->rtmsg_metric;
    cfg->fc_expires = rtmsg->rtmsg_info;
    cfg->fc_dst_len = rtmsg->rtmsg_dst_len;
    cfg->fc_src_len = rtmsg->rtmsg_src_len;
    cfg->fc_flags = rtmsg->rtmsg_flags;
    cfg->fc_type = u16(rtmsg->rtmsg_type);
    cfg->fc_nlinfo.nl_net = net;
    cfg->fc_dst = rtmsg->rtmsg_dst;
    cfg->fc_src = rtmsg->rtmsg_src;
    cfg->fc_gateway = rtmsg->rtmsg_gateway;
}

}  // namespace

fib6_info* rt6_get_dflt_router(struct net* net, const in6_addr* addr, net_device* dev)
{
    fib6_table* table = fib6_get_table(dev_net(dev), rt6_dflt_table_id(dev));
    if (!table)
        return nullptr;
    rcu_read_guard r;
    for (fib6_info* rt = rcu_dereference(table->root.leaf); rt; rt = rcu_dereference(rt->next)) {
        if (rt->nh)
            continue;
        const fib_nh_common& nhc = rt->fib6_nh[0].nh_common;
        if (nhc.nhc_dev == dev && (rt->flags & RTF_RA_ROUTER) == RTF_RA_ROUTER && nhc.nhc_gw_family == AF_INET6 &&
            ipv6_addr_equal(&nhc.nhc_gw.ipv6, addr))
            return fib6_info_hold_safe(rt) ? rt : nullptr;
    }
    return nullptr;
}

fib6_info* rt6_add_dflt_router(struct net* net, const in6_addr* gwaddr, net_device* dev, unsigned int pref,
                               u32 defrtr_usr_metric)
{
    fib6_config cfg = {};
    cfg.fc_table = rt6_dflt_table_id(dev);
    cfg.fc_metric = defrtr_usr_metric;
    cfg.fc_ifindex = dev->ifindex;
    cfg.fc_flags = RTF_GATEWAY | RTF_ADDRCONF | RTF_DEFAULT | RTF_UP | RTF_EXPIRES | RTF_PREF(pref);
    cfg.fc_protocol = RTPROT_RA;
    cfg.fc_type = RTN_UNICAST;
    cfg.fc_nlinfo.nl_net = net;
    cfg.fc_gateway = *gwaddr;
    if (!ip6_route_add(&cfg, GFP_ATOMIC, nullptr)) {
        fib6_table* table = fib6_get_table(dev_net(dev), cfg.fc_table);
        if (table)
            table->flags |= RT6_TABLE_HAS_DFLT_ROUTER;
    }
    // The table's route for this router, whether this call or an earlier one made it.
    return rt6_get_dflt_router(net, gwaddr, dev);
}

void rt6_purge_dflt_routers(struct net* net)
{
    for (unsigned h = 0; h < FIB6_TABLE_HASHSZ; h++) {
        rcu_read_lock();
        fib6_table* table;
        hlist_for_each_entry_rcu(table, &net->ipv6.fib_table_hash[h], tb6_hlist) {
            if (!(table->flags & RT6_TABLE_HAS_DFLT_ROUTER))
                continue;
            // Tables are never freed while the namespace lives; the purge sleeps in no step.
            rcu_read_unlock();
            __rt6_purge_dflt_routers(net, table);
            rcu_read_lock();
        }
        rcu_read_unlock();
    }
}

int ipv6_route_ioctl(struct net* net, unsigned int cmd, in6_rtmsg* rtmsg)
{
    if (cmd != SIOCADDRT && cmd != SIOCDELRT)
        return -EINVAL;
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    fib6_config cfg;
    rtmsg_to_fib6_config(net, rtmsg, &cfg);
    rtnl_lock();
    int err;
    if (cmd == SIOCADDRT) {
        if (!cfg.fc_metric)
            cfg.fc_metric = IP6_RT_PRIO_USER;
        err = ip6_route_add(&cfg, GFP_KERNEL, nullptr);
    } else {
        err = ip6_route_del(&cfg, nullptr);
    }
    rtnl_unlock();
    return err;
}

}  // namespace orvek
