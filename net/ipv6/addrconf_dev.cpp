// Per-device IPv6 state: creating, finding and releasing a device's inet6_dev.
//
// The record lives as long as it has references: the device's pointer holds
// one, every address, timer and route that points at it one more. Tear-down
// (on unregistration) marks it dead and drops the device's reference; the
// last put frees it after a grace period, so RCU readers that found it
// through dev->ip6_ptr may finish with it.
#include <orvek/addrconf.h>
#include <orvek/arp.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/ip6_route.h>
#include <orvek/jiffies.h>
#include <orvek/ip_fib.h>
#include <orvek/kernel.h>
#include <orvek/l3mdev.h>
#include <orvek/mld.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/percpu_alloc.h>
#include <orvek/pkt_sched.h>
#include <orvek/printk.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/snmp6.h>
#include <orvek/sock.h>
#include <orvek/string.h>

#include "addrconf_internal.h"

namespace orvek {

namespace {

// Builds, looks up and frees the IPv6 state of a network device. ipv6_find_idev reuses the record
// that the device points at or has ipv6_add_dev build one, and addrconf_add_dev goes through it
// before adding the multicast route. ipv6_add_dev fills the record in stages and publishes it in
// dev->ip6_ptr after the steps that can fail, so lookups do not meet a half-built one. Errors come
// back as ERR_PTR values, not null, so callers test with IS_ERR. Its late failures and the last
// put both end in in6_dev_finish_destroy, whose RCU callback frees the statistics together with
// the record.
void free_idev_stats(inet6_dev* idev)
{
    kfree(idev->icmp_msg_stats);
    kfree(idev->icmp_stats);
    free_percpu(idev->ip_stats);
    idev->icmp_msg_stats = nullptr;
    idev->icmp_stats = nullptr;
    idev->ip_stats = nullptr;
}

// The three results are tested together, so a failure may leave some blocks allocated. The shared
// free routine accepts null pointers and resets the fields, which leaves nothing to free twice.
int alloc_idev_stats(inet6_dev* idev)
{
    idev->ip_stats = static_cast<ipstats_mib*>(__alloc_percpu(sizeof(ipstats_mib), alignof(ipstats_mib)));
    idev->icmp_stats = static_cast<icmpv6_mib_device*>(kzalloc(sizeof(icmpv6_mib_device), GFP_KERNEL));
    idev->icmp_msg_stats = static_cast<icmpv6msg_mib*>(kzalloc(sizeof(icmpv6msg_mib), GFP_KERNEL));
    if (!idev->ip_stats || !idev->icmp_stats || !idev->icmp_msg_stats) {
        free_idev_stats(idev);
        return -ENOMEM;
    }
    return 0;
}

void in6_dev_finish_destroy_rcu(rcu_head* head)
{
    inet6_dev* idev = container_of(head, inet6_dev, rcu);
    free_idev_stats(idev);
    kfree(idev);
}

}  // namespace

inet6_dev* ipv6_add_dev(net_device* dev)
{
    ASSERT_RTNL();
    const bool blackhole = dev == blackhole_netdev;
    // IPv6 needs links that carry 1280 bytes, so an MTU of 1279 gives -EINVAL. The blackhole
    // device is exempt.
    if (dev->mtu < IPV6_MIN_MTU && !blackhole)
        return ERR_PTR<inet6_dev>(-EINVAL);

    auto* ndev = static_cast<inet6_dev*>(kzalloc(sizeof(inet6_dev), GFP_KERNEL));
    if (!ndev)
        return ERR_PTR<inet6_dev>(-ENOMEM);
    rwlock_init(&ndev->lock);
    ndev->dev = dev;
    INIT_LIST_HEAD(&ndev->addresses);
    timer_setup(&ndev->rs_timer, addrconf_rs_timer, 0);

    net* nt = dev_net(dev);
    if (nt->ipv6.devconf_dflt)
        ndev->conf = *nt->ipv6.devconf_dflt;
    // The structure copy above also brought over the defaults' sysctl registration pointer, which
    // this record must not treat as its own.
    ndev->conf.sysctl_header = nullptr;
    if (ndev->conf.stable_secret.initialized)
        ndev->conf.addr_gen_mode = IN6_ADDR_GEN_MODE_STABLE_PRIVACY;
    ndev->conf.mtu = int(dev->mtu);
    ndev->ra_mtu = 0;

    ndev->nd_params = neigh_parms_alloc(dev, &nd_tbl);
    if (!ndev->nd_params) {
        kfree(ndev);
        return ERR_PTR<inet6_dev>(-ENOMEM);
    }
    if (ndev->conf.forwarding)
        dev_disable_lro(dev);
    dev_hold(dev);

    // The reference count is not set yet, so this failure is undone by hand: neighbour parameters,
    // device reference, then the record.
    if (alloc_idev_stats(ndev)) {
        neigh_parms_release(&nd_tbl, ndev->nd_params);
        dev_put(dev);
        kfree(ndev);
        return ERR_PTR<inet6_dev>(-ENOMEM);
    }

    int err = 0;
    if (!blackhole)
        err = snmp6_register_dev(ndev);
    if (err)
        goto err_release;

    // This one reference belongs to dev->ip6_ptr, so the returned pointer carries no extra one for
    // the caller.
    refcount_set(&ndev->refcnt, 1);
    if (dev->flags & (IFF_NOARP | IFF_LOOPBACK))
        ndev->conf.accept_dad = -1;
    if (dev->type == ARPHRD_SIT && (dev->priv_flags & IFF_ISATAP)) {
        pr_info("IPv6: %s: Disabled Multicast RS\n", dev->name);
        ndev->conf.router_solicitations = 0;
    }

    INIT_LIST_HEAD(&ndev->temp_addrs);
    // U32_MAX means not chosen yet. ipv6_create_tempaddr draws a new value when the factor exceeds
    // its limit: with a limit of 600, U32_MAX is above it and the result falls in 0 to 599.
    ndev->desync_factor = U32_MAX;
    // A use_tempaddr of 0 or less makes ipv6_create_tempaddr give up, so -1 keeps temporary
    // addresses off these devices.
    if ((dev->flags & IFF_LOOPBACK) || dev->type == ARPHRD_TUNNEL || dev->type == ARPHRD_TUNNEL6 ||
        dev->type == ARPHRD_SIT || dev->type == ARPHRD_NONE)
        ndev->conf.use_tempaddr = -1;
    ndev->token = in6addr_any;

    if (netif_running(dev) && addrconf_link_ready(dev))
        ndev->flags |= IDEV_READY;

    ipv6_mc_init_dev(ndev);
    ndev->updated = jiffies;

    if (!blackhole) {
        err = addrconf_sysctl_register(ndev);
        if (err) {
            ipv6_mc_destroy_dev(ndev);
            snmp6_unregister_dev(ndev);
            goto err_release;
        }
    }

    // Publishing comes after the last step that can fail. The group joins below are given the
    // device, not the record, so the pointer must be set before them.
    rcu_assign_pointer(dev->ip6_ptr, static_cast<void*>(ndev));

    if (!blackhole) {
        ipv6_dev_mc_inc(dev, &in6addr_interfacelocal_allnodes);
        ipv6_dev_mc_inc(dev, &in6addr_linklocal_allnodes);
        if (ndev->conf.forwarding && (dev->flags & IFF_MULTICAST))
            ipv6_dev_mc_inc(dev, &in6addr_linklocal_allrouters);
    }
    return ndev;

err_release:
    // The record now holds its one reference (or none yet); releasing it
    // through the final path returns the device reference and frees it.
    neigh_parms_release(&nd_tbl, ndev->nd_params);
    ndev->nd_params = nullptr;
    // in6_dev_finish_destroy frees a record only when it is marked dead; without this the failed
    // one would be reported as alive and leaked.
    ndev->dead = 1;
    in6_dev_finish_destroy(ndev);
    return ERR_PTR<inet6_dev>(err);
}

inet6_dev* ipv6_find_idev(net_device* dev)
{
    ASSERT_RTNL();
    inet6_dev* idev = __in6_dev_get(dev);
    if (!idev) {
        idev = ipv6_add_dev(dev);
        if (IS_ERR(idev))
            return idev;
    }
    // This runs for an existing record as well as a new one, as long as the device is up.
    if (dev->flags & IFF_UP)
        ipv6_mc_up(idev);
    return idev;
}

inet6_dev* addrconf_add_dev(net_device* dev)
{
    ASSERT_RTNL();
    inet6_dev* idev = ipv6_find_idev(dev);
    if (IS_ERR(idev))
        return idev;
    // The record stays attached to the device; the caller just gets -EACCES in place of it.
    if (idev->conf.disable_ipv6)
        return ERR_PTR<inet6_dev>(-EACCES);
    if (!netif_is_loopback(dev) && !netif_is_l3_master(dev))
        addrconf_add_mroute(dev);
    return idev;
}

void addrconf_add_mroute(net_device* dev)
{
    fib6_config cfg{};
    u32 table;
    {
        rcu_read_guard rcu;
        table = l3mdev_fib_table_rcu(dev);
    }
    // A table number of 0 means that no L3 master supplies one, so the route goes to the local
    // table.
    cfg.fc_table = table ? table : u32(RT_TABLE_LOCAL);
    cfg.fc_metric = 256;
    cfg.fc_ifindex = dev->ifindex;
    // With the first address byte 0xff set below, a length of 8 gives ff00::/8, the whole IPv6
    // multicast range.
    cfg.fc_dst_len = 8;
    cfg.fc_flags = RTF_UP;
    cfg.fc_type = RTN_MULTICAST;
    cfg.fc_protocol = RTPROT_KERNEL;
    cfg.fc_nlinfo.nl_net = dev_net(dev);
    cfg.fc_dst.s6_addr[0] = 0xff;
    ip6_route_add(&cfg, GFP_KERNEL, nullptr);
}

int ipv6_mc_config(struct sock* sk, bool join, const in6_addr* addr, int ifindex)
{
    ASSERT_RTNL();
    sock_owner_guard g(sk);
    int ret = join ? ipv6_sock_mc_join(sk, ifindex, addr) : ipv6_sock_mc_drop(sk, ifindex, addr);
    return ret;
}

// Runs once the last reference is gone. Addresses, multicast memberships and the solicitation
// timer must have been cleared by then, since a leftover would still point at the record; the
// checks warn but do not stop the release.
void in6_dev_finish_destroy(inet6_dev* idev)
{
    net_device* dev = idev->dev;
    WARN_ON(!list_empty(&idev->addresses));
    WARN_ON(idev->mc_list);
    WARN_ON(timer_pending(&idev->rs_timer));
    dev_put(dev);
    if (!idev->dead) {
        pr_warn("Freeing alive inet6 device %p\n", static_cast<void*>(idev));
        return;
    }
    call_rcu(&idev->rcu, in6_dev_finish_destroy_rcu);
}

EXPORT_SYMBOL(in6_dev_finish_destroy);

}  // namespace orvek
