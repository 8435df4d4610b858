// Address configuration on device events: IPv6 state made on registration,
// addresses on a ready link, DAD restarted when the link comes back, and
// everything taken down when the device goes down or away; the start-up
// and shutdown of address configuration.
#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/if_addr_abi.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip6_route.h>
#include <orvek/ip_fib.h>
#include <orvek/ipv6_sock.h>
#include <orvek/jiffies.h>
#include <orvek/mld.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/rtnetlink.h>
#include <orvek/snmp6.h>

#include "addrconf_internal.h"

namespace orvek {

namespace {

bool is_loopback_of_ns(const net_device* dev) { return dev == dev_net(dev)->loopback_dev; }

// Rebuilds what a permanent address kept over a down needs once the device
// is up again: its host route, its prefix route and its DAD. Bottom halves
// are disabled. -ENOMEM when no host route can be made.
int fixup_permanent_addr(struct net* net, inet6_dev* idev, inet6_ifaddr* ifp)
{
    fib6_info* old = ifp->host_route;
    if (!old || !READ_ONCE(old->node)) {
        fib6_info* f6i = addrconf_f6i_alloc(net, idev, &ifp->addr, false, GFP_ATOMIC, nullptr);
        if (IS_ERR(f6i))
            return int(PTR_ERR(f6i));
        {
            spin_guard g(&ifp->lock);
            ifp->host_route = f6i;
        }
        if (old)
            fib6_info_release(old);
    }
    if (!(ifp->flags & IFA_F_NOPREFIXROUTE))
        addrconf_prefix_route(&ifp->addr, int(ifp->prefix_len), ifp->rt_priority, idev->dev, 0, 0, GFP_ATOMIC);
    if (ifp->state == ADDR_STATE_PREDAD)
        addrconf_dad_start(ifp);
    return 0;
}

void addrconf_permanent_addr(struct net* net, net_device* dev)
{
    inet6_dev* idev = __in6_dev_get(dev);
    if (!idev)
        return;
    // Taken out of the list first (on their spare links, under RTNL): the
    // fix-ups take the list's lock.
    list_head perm;
    INIT_LIST_HEAD(&perm);
    read_lock_bh(&idev->lock);
    inet6_ifaddr* ifp;
    list_for_each_entry(ifp, &idev->addresses, dev_node)
    {
        if (ifp->flags & IFA_F_PERMANENT) {
            in6_ifa_hold(ifp);
            list_add_tail(&ifp->aux_node, &perm);
        }
    }
    read_unlock_bh(&idev->lock);
    while (!list_empty(&perm)) {
        inet6_ifaddr* p = owner_of<&inet6_ifaddr::aux_node>(perm.next);
        list_del(&p->aux_node);
        local_bh_disable();
        int err = fixup_permanent_addr(net, idev, p);
        local_bh_enable();
        if (err < 0) {
            pr_info_ratelimited("IPv6: %s: Failed to add prefix route for address %pI6c; dropping\n", idev->dev->name,
                                &p->addr);
            in6_ifa_hold(p);
            ipv6_del_addr(p);
        }
        in6_ifa_put(p);
    }
}

// Drops the reference a queued DAD run holds.
void addrconf_del_dad_work(inet6_ifaddr* ifp)
{
    if (cancel_delayed_work(&ifp->dad_work))
        __in6_ifa_put(ifp);
}

bool keep_addr_on_down(struct net* net, const inet6_dev* idev)
{
    int keep = net->ipv6.devconf_all ? net->ipv6.devconf_all->keep_addr_on_down : 0;
    if (!keep)
        keep = idev->conf.keep_addr_on_down;
    return keep > 0 && !idev->conf.disable_ipv6;
}

bool addr_is_local(const in6_addr* addr)
{
    return ipv6_addr_type(addr) & (ADDR_TYPE_LINKLOCAL | ADDR_TYPE_LOOPBACK);
}

int addrconf_notify_up(net_device* dev, inet6_dev* idev, unsigned long event, void* ptr, bool run_pending)
{
    struct net* net = dev_net(dev);
    if (idev && idev->conf.disable_ipv6)
        return NOTIFY_OK;
    if (dev->priv_flags & IFF_NO_ADDRCONF) {
        // No addresses, but its groups are reported as on any device.
        if (event == NETDEV_UP && idev && (dev->flags & IFF_UP) && (dev->flags & IFF_MULTICAST))
            ipv6_mc_up(idev);
        return NOTIFY_OK;
    }

    if (event == NETDEV_UP) {
        addrconf_permanent_addr(net, dev);
        if (!addrconf_link_ready(dev))
            return NOTIFY_OK;
        if (!idev && dev->mtu >= IPV6_MIN_MTU) {
            idev = ipv6_add_dev(dev);
            if (IS_ERR(idev))
                idev = nullptr;
        }
        if (!idev) {
            addrconf_init_auto_addrs(dev);
            return NOTIFY_OK;
        }
        idev->flags |= IDEV_READY;
        run_pending = true;
    } else if (event == NETDEV_CHANGE) {
        if (!addrconf_link_ready(dev)) {
            // The link went away: its routes are marked down.
            rt6_sync_down_dev(dev, event);
            return NOTIFY_OK;
        }
        if (!idev) {
            addrconf_init_auto_addrs(dev);
            return NOTIFY_OK;
        }
        if (idev->flags & IDEV_READY) {
            // The link came back: reports again for snooping switches,
            // DAD again when the device's need of it changed.
            ipv6_mc_up(idev);
            auto* change = static_cast<netdev_notifier_change_info*>(ptr);
            if (change->flags_changed & IFF_NOARP)
                addrconf_dad_run(idev, true);
            rt6_sync_up(dev, RTNH_F_LINKDOWN);
            return NOTIFY_OK;
        }
        idev->flags |= IDEV_READY;
        run_pending = true;
    }

    addrconf_init_auto_addrs(dev);
    if (!idev)
        return NOTIFY_OK;
    if (run_pending)
        addrconf_dad_run(idev, false);
    rt6_sync_up(dev, RTNH_F_DEAD);
    if (idev->conf.mtu != int(dev->mtu) && dev->mtu >= IPV6_MIN_MTU) {
        rt6_mtu_change(dev, dev->mtu);
        idev->conf.mtu = int(dev->mtu);
    }
    WRITE_ONCE(idev->updated, jiffies);
    inet6_ifinfo_notify(RTM_NEWLINK, idev);
    // The MTU went below the minimum while the device was down.
    if (dev->mtu < IPV6_MIN_MTU)
        addrconf_ifdown(dev, !is_loopback_of_ns(dev));
    return NOTIFY_OK;
}

int addrconf_notify_impl(notifier_block*, unsigned long event, void* ptr)
{
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    inet6_dev* idev = __in6_dev_get(dev);

    switch (event) {
    case NETDEV_REGISTER:
        if (!idev && dev->mtu >= IPV6_MIN_MTU) {
            idev = ipv6_add_dev(dev);
            if (IS_ERR(idev))
                return notifier_from_errno(int(PTR_ERR(idev)));
        }
        break;

    case NETDEV_CHANGEMTU:
        if (dev->mtu < IPV6_MIN_MTU) {
            addrconf_ifdown(dev, !is_loopback_of_ns(dev));
            break;
        }
        if (idev) {
            rt6_mtu_change(dev, dev->mtu);
            idev->conf.mtu = int(dev->mtu);
            break;
        }
        // The MTU allows IPv6 again.
        idev = ipv6_add_dev(dev);
        if (IS_ERR(idev) || !(idev->flags & IDEV_READY))
            break;
        return addrconf_notify_up(dev, idev, event, ptr, true);

    case NETDEV_UP:
    case NETDEV_CHANGE:
        return addrconf_notify_up(dev, idev, event, ptr, false);

    case NETDEV_DOWN:
        addrconf_ifdown(dev, false);
        break;
    case NETDEV_UNREGISTER:
        addrconf_ifdown(dev, true);
        break;

    case NETDEV_CHANGENAME:
        if (idev) {
            snmp6_unregister_dev(idev);
            addrconf_sysctl_unregister(idev);
            int err = addrconf_sysctl_register(idev);
            if (err)
                return notifier_from_errno(err);
            err = snmp6_register_dev(idev);
            if (err) {
                addrconf_sysctl_unregister(idev);
                return notifier_from_errno(err);
            }
        }
        break;

    case NETDEV_PRE_TYPE_CHANGE:
    case NETDEV_POST_TYPE_CHANGE:
        ASSERT_RTNL();
        if (idev) {
            if (event == NETDEV_PRE_TYPE_CHANGE)
                ipv6_mc_unmap(idev);
            else
                ipv6_mc_remap(idev);
        }
        break;

    case NETDEV_CHANGEUPPER: {
        auto* info = static_cast<netdev_notifier_changeupper_info*>(ptr);
        // Entering or leaving an L3 domain flushes addresses and routes.
        if (info->upper_dev && netif_is_l3_master(info->upper_dev))
            addrconf_ifdown(dev, false);
        break;
    }
    }
    return NOTIFY_OK;
}

rtnl_af_ops inet6_ops = {
    .list = {},
    .family = AF_INET6,
    .put_link_af = inet6_fill_link_af,
    .link_af_size = inet6_get_link_af_size,
    .check_link_af = inet6_validate_link_af,
    .apply_link_af = inet6_set_link_af,
};

pernet_operations addrconf_ops = {
    .init = addrconf_init_net,
    .exit = addrconf_exit_net,
};

const rtnl_handler_spec addrconf_handlers[] = {
    {nullptr, AF_INET6, RTM_GETLINK, nullptr, inet6_dump_ifinfo, 0},
    {nullptr, AF_INET6, RTM_NEWADDR, inet6_rtm_newaddr, nullptr, 0},
    {nullptr, AF_INET6, RTM_DELADDR, inet6_rtm_deladdr, nullptr, 0},
    {nullptr, AF_INET6, RTM_GETADDR, inet6_rtm_getaddr, inet6_dump_ifaddr, RTNL_HANDLER_UNLOCKED},
    {nullptr, AF_INET6, RTM_GETMULTICAST, nullptr, inet6_dump_ifmcaddr, 0},
    {nullptr, AF_INET6, RTM_GETANYCAST, nullptr, inet6_dump_ifacaddr, 0},
    {nullptr, AF_INET6, RTM_GETNETCONF, inet6_netconf_get_devconf, inet6_netconf_dump_devconf,
     RTNL_HANDLER_UNLOCKED},
};

}  // namespace

notifier_block ipv6_dev_notf = {
    .notifier_call = addrconf_notify,
    .priority = 0,
};

int addrconf_notify(notifier_block* nb, unsigned long event, void* ptr)
{
    return addrconf_notify_impl(nb, event, ptr);
}

int addrconf_ifdown(net_device* dev, bool unregister)
{
    struct net* net = dev_net(dev);
    ASSERT_RTNL();

    rt6_disable_ip(dev, unregister ? NETDEV_UNREGISTER : NETDEV_DOWN);

    inet6_dev* idev = __in6_dev_get(dev);
    if (!idev)
        return -ENODEV;

    bool keep = false;
    if (unregister) {
        idev->dead = 1;
        WRITE_ONCE(dev->ip6_ptr, nullptr);
        snmp6_unregister_dev(idev);
    } else {
        keep = keep_addr_on_down(net, idev);
    }

    // Out of the namespace's hash: every address but the kept ones.
    for (unsigned i = 0; i < 256; i++) {
        hlist_head* h = &net->ipv6.inet6_addr_lst[i];
        spin_lock_bh(&net->ipv6.addrconf_hash_lock);
    restart:
        inet6_ifaddr* ifa;
        hlist_for_each_entry_rcu(ifa, h, hash_node)
        {
            if (ifa->idev != idev)
                continue;
            addrconf_del_dad_work(ifa);
            if (keep && (ifa->flags & IFA_F_PERMANENT) && !addr_is_local(&ifa->addr))
                continue;
            hlist_del_init_rcu(&ifa->hash_node);
            goto restart;
        }
        spin_unlock_bh(&net->ipv6.addrconf_hash_lock);
    }

    write_lock_bh(&idev->lock);
    // A pending solicitation timer holds a reference of the record.
    if (timer_delete(&idev->rs_timer))
        refcount_dec(&idev->refcnt);
    const bool was_ready = idev->flags & IDEV_READY;
    if (!unregister)
        idev->flags &= ~(IDEV_RS_SENT | IDEV_RA_RCVD | IDEV_READY);

    // Temporary addresses let go of their public ones.
    while (!list_empty(&idev->temp_addrs)) {
        inet6_ifaddr* ifa = owner_of<&inet6_ifaddr::temp_node>(idev->temp_addrs.next);
        list_del_init(&ifa->temp_node);
        write_unlock_bh(&idev->lock);
        {
            spin_bh_guard g(&ifa->lock);
            if (ifa->public_addr) {
                in6_ifa_put(ifa->public_addr);
                ifa->public_addr = nullptr;
            }
        }
        in6_ifa_put(ifa);
        write_lock_bh(&idev->lock);
    }

    list_head del_list;
    INIT_LIST_HEAD(&del_list);
    inet6_ifaddr* ifa;
    list_for_each_entry(ifa, &idev->addresses, dev_node) list_add_tail(&ifa->aux_node, &del_list);
    write_unlock_bh(&idev->lock);

    while (!list_empty(&del_list)) {
        ifa = owner_of<&inet6_ifaddr::aux_node>(del_list.next);
        list_del(&ifa->aux_node);
        addrconf_del_dad_work(ifa);

        const bool keep_it = keep && (ifa->flags & IFA_F_PERMANENT) && !addr_is_local(&ifa->addr);
        if (keep_it) {
            // Tentative again, without its host route, until the device
            // comes back.
            fib6_info* rt;
            {
                spin_bh_guard guard(&ifa->lock);
                ifa->state = ADDR_STATE_PREDAD;
                if (!(ifa->flags & IFA_F_NODAD))
                    ifa->flags |= IFA_F_TENTATIVE;
                rt = ifa->host_route;
                ifa->host_route = nullptr;
            }
            if (rt)
                ip6_del_rt(net, rt, false);
            if (idev->conf.forwarding)
                addrconf_leave_anycast(ifa);
            addrconf_leave_solict(ifa->idev, &ifa->addr);
            continue;
        }

        spin_lock_bh(&ifa->lock);
        const int state = ifa->state;
        ifa->state = ADDR_STATE_DEAD;
        spin_unlock_bh(&ifa->lock);
        if (state != ADDR_STATE_DEAD) {
            __ipv6_ifa_notify(RTM_DELADDR, ifa);
            inet6addr_notifier_call_chain(NETDEV_DOWN, ifa);
        } else {
            if (idev->conf.forwarding)
                addrconf_leave_anycast(ifa);
            addrconf_leave_solict(ifa->idev, &ifa->addr);
        }
        write_lock_bh(&idev->lock);
        list_del_rcu(&ifa->dev_node);
        write_unlock_bh(&idev->lock);
        in6_ifa_put(ifa);
    }

    if (unregister) {
        ipv6_ac_destroy_dev(idev);
        ipv6_mc_destroy_dev(idev);
    } else if (was_ready) {
        ipv6_mc_down(idev);
    }

    WRITE_ONCE(idev->updated, jiffies);
    idev->ra_mtu = 0;

    if (unregister) {
        addrconf_sysctl_unregister(idev);
        neigh_parms_release(&nd_tbl, idev->nd_params);
        neigh_ifdown(&nd_tbl, dev);
        in6_dev_put(idev);
    }
    return 0;
}

int addrconf_init()
{
    int err = ipv6_addr_label_init();
    if (err < 0) {
        printk(KERN_CRIT "IPv6: %s: cannot initialize default policy table: %d\n", "addrconf_init", err);
        return err;
    }
    err = register_pernet_subsys(&addrconf_ops);
    if (err < 0)
        goto out_label;

    addrconf_wq = alloc_ordered_workqueue("%s", WQ_MEM_RECLAIM, "ipv6_addrconf");
    if (!addrconf_wq) {
        err = -ENOMEM;
        goto out_nowq;
    }

    // The blackhole device takes over the IPv6 state of routes whose device
    // goes away: its own state exists before any route can need it. The
    // loopback driver makes the device before IPv6 starts; a kernel built
    // without that driver has none to give state to.
    if (blackhole_netdev) {
        rtnl_lock();
        inet6_dev* bdev = ipv6_add_dev(blackhole_netdev);
        rtnl_unlock();
        if (IS_ERR(bdev)) {
            err = int(PTR_ERR(bdev));
            goto out_nodev;
        }
    }

    // Registration replays the devices that exist already (the initial
    // namespace's loopback device among them), so each gets its IPv6 state.
    // A failed registration has undone itself; nothing after it was made.
    err = register_netdevice_notifier(&ipv6_dev_notf);
    if (err)
        goto out_nodev;
    // The special entries take a reference on the loopback device's IPv6
    // state, which the replay above has just made.
    ip6_route_init_special_entries();

    addrconf_verify(&init_net);
    rtnl_af_register(&inet6_ops);

    err = __rtnl_register_many(addrconf_handlers, int(sizeof(addrconf_handlers) / sizeof(addrconf_handlers[0])));
    if (err < 0)
        goto errout;
    err = ipv6_addr_label_rtnl_register();
    if (err < 0)
        goto errout;
    return 0;

errout:
    rtnl_unregister_all(AF_INET6);
    rtnl_af_unregister(&inet6_ops);
    unregister_netdevice_notifier(&ipv6_dev_notf);
out_nodev:
    destroy_workqueue(addrconf_wq);
    addrconf_wq = nullptr;
out_nowq:
    unregister_pernet_subsys(&addrconf_ops);
out_label:
    ipv6_addr_label_cleanup();
    return err;
}

void addrconf_cleanup()
{
    unregister_netdevice_notifier(&ipv6_dev_notf);

    // The devices let go of their state while the namespace's records and
    // address hash still exist: the tear-down walks them.
    rtnl_lock();
    for_each_netdev(&init_net, dev)
    {
        if (__in6_dev_get(dev) && dev != init_net.loopback_dev)
            addrconf_ifdown(dev, true);
    }
    if (init_net.loopback_dev)
        addrconf_ifdown(init_net.loopback_dev, true);
    rtnl_unlock();

    unregister_pernet_subsys(&addrconf_ops);
    ipv6_addr_label_cleanup();
    rtnl_af_unregister(&inet6_ops);

    destroy_workqueue(addrconf_wq);
    addrconf_wq = nullptr;
}

}  // namespace orvek
