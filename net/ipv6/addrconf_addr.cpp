// Interface addresses: adding and deleting, their events, the address hash and its lookups, solicited-
// node and anycast joins, /proc/net/if_inet6.
//
// Every address is in two places: the namespace's 256-bucket hash (what
// "is this address mine?" walks under RCU) and its device's address list,
// kept in descending order of source scope. Both change with bottom halves
// disabled; deletion runs under RTNL. A deleted record stays readable until
// a grace period ends; its state ADDR_STATE_DEAD tells late users it is gone.
#include "addrconf_internal.h"

#include <orvek/addrconf.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_fib.h>
#include <orvek/if_addr_abi.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6_sock.h>
#include <orvek/jiffies.h>
#include <orvek/l3mdev.h>
#include <orvek/mld.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/rculist.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

// Creates, announces, finds and removes the IPv6 address records of network devices. ipv6_add_addr
// checks a request, builds the record with its host route, and enters it in the hash and then the
// device list; its callers announce it once it is ready, as add_addr does. ipv6_del_addr unlinks
// in the same order and announces the removal itself, and the event code then drops routes and
// group memberships. Among the lookups only ipv6_get_ifaddr returns a counted record; the others
// give a flag, a copy or a bare device pointer.
constexpr unsigned IN6_ADDR_HSIZE_SHIFT = 8;
constexpr unsigned IN6_ADDR_HSIZE = 1u << IN6_ADDR_HSIZE_SHIFT;

// Folds the four address words and the namespace's own mix into one, multiplies, and keeps the top
// 8 bits (a shift by 32 - 8 = 24), so the result is 0 to 255 and needs no range check. The device
// plays no part: the same address on two devices lands in one bucket.
unsigned int inet6_addr_hash(const struct net* net, const in6_addr* addr)
{
    u32 val = net->hash_mix;
    for (int i = 0; i < 4; i++)
        val ^= be32_to_cpu(addr->s6_addr32[i]);
    return (val * 0x61C88647u) >> (32 - IN6_ADDR_HSIZE_SHIFT);
}

// Does not test the table for null, so the lookups further down check inet6_addr_lst before they
// come here.
hlist_head* addr_bucket(struct net* net, const in6_addr* addr)
{
    return &net->ipv6.inet6_addr_lst[inet6_addr_hash(net, addr)];
}

// The device's L3 master index (0: none), as address matching compares it.
int l3_master_index(const net_device* dev)
{
    if (!dev)
        return 0;
    // A master belongs to its own domain: a master with ifindex 5 gives 5, and so do its slaves.
    if (netif_is_l3_master(dev))
        return dev->ifindex;
    return dev->priv_flags & IFF_L3MDEV_SLAVE ? l3mdev_master_ifindex_rcu(dev) : 0;
}

// Walks without the RCU variant because ipv6_add_addr_hash holds the hash lock, which keeps the
// chain still. With a null dev a match on any device would count.
bool ipv6_chk_same_addr(struct net* net, const in6_addr* addr, const net_device* dev)
{
    inet6_ifaddr* ifp;
    hlist_for_each_entry(ifp, addr_bucket(net, addr), hash_node)
    {
        if (ipv6_addr_equal(&ifp->addr, addr) && (!dev || ifp->idev->dev == dev))
            return true;
    }
    return false;
}

// Inserts before the first address of lower or equal source scope.
void ipv6_link_dev_addr(inet6_dev* idev, inet6_ifaddr* ifp)
{
    int ifp_scope = ipv6_addr_src_scope(int(__ipv6_addr_type(&ifp->addr)));
    list_head* p;
    // If no address has a lower or equal scope, the loop ends with p at the list head, and adding
    // before the head appends at the tail. An empty list works the same way.
    list_for_each(p, &idev->addresses)
    {
        inet6_ifaddr* ifa = owner_of<&inet6_ifaddr::dev_node>(p);
        // Equality stops the walk too, so a new address goes ahead of older ones of its scope: a
        // new 14 added to 14, 2 gives new 14, old 14, 2. ipv6_get_lladdr depends on this order.
        if (ifp_scope >= ipv6_addr_src_scope(int(__ipv6_addr_type(&ifa->addr))))
            break;
    }
    // The RCU variant publishes the node only after its own links are set, so readers that walk
    // the list without the lock, such as ipv6_chk_prefix, never follow a half-set node.
    list_add_tail_rcu(&ifp->dev_node, p);
}

// The duplicate test and the insertion share one hold of the lock; apart, two adders could both
// find the address absent and both insert it. The same address on another device is no duplicate.
int ipv6_add_addr_hash(net_device* dev, inet6_ifaddr* ifa)
{
    struct net* net = dev_net(dev);
    int err = 0;
    spin_bh_guard g(&net->ipv6.addrconf_hash_lock);
    if (ipv6_chk_same_addr(net, &ifa->addr, dev))
        err = -EEXIST;
    else
        hlist_add_head_rcu(&ifa->hash_node, addr_bucket(net, &ifa->addr));
    return err;
}

// Runs once the grace period requested by inet6_ifa_finish_destroy is over.
void inet6_ifa_free_rcu(rcu_head* head) { kfree(container_of(head, inet6_ifaddr, rcu)); }

}  // namespace

// Decides what becomes of the prefix route when ifp goes. With no other address in the prefix it
// is to be deleted; one other that is permanent or has IFA_F_NOPREFIXROUTE keeps it unchanged;
// otherwise it is to expire with the longest-lived of the rest. ipv6_del_addr calls this with
// idev->lock held for writing, which keeps the list still.
cleanup_prefix_rt_t check_cleanup_prefix_route(inet6_ifaddr* ifp, unsigned long* expires)
{
    inet6_dev* idev = ifp->idev;
    cleanup_prefix_rt_t action = CLEANUP_PREFIX_RT_DEL;
    bool forever = false;
    *expires = jiffies;
    inet6_ifaddr* ifa;
    list_for_each_entry(ifa, &idev->addresses, dev_node)
    {
        if (ifa == ifp)
            continue;
        if (ifa->prefix_len != ifp->prefix_len || !ipv6_prefix_equal(&ifa->addr, &ifp->addr, ifp->prefix_len))
            continue;
        if (ifa->flags & (IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE))
            return CLEANUP_PREFIX_RT_NOP;
        action = CLEANUP_PREFIX_RT_EXPIRE;
        // The plain lock is enough because the caller's write_lock_bh has already turned bottom
        // halves off.
        spin_guard g(&ifa->lock);
        // A lifetime counts from the last update, and the latest end wins: if the others end 100 s
        // and 300 s from now, the route is to end in 300 s.
        unsigned long lifetime = addrconf_timeout_fixup(ifa->valid_lft, HZ);
        if (lifetime == ~0ul)
            forever = true;
        else if (time_before(*expires, ifa->updated + lifetime * HZ))
            *expires = ifa->updated + lifetime * HZ;
    }
    // Zero stands for no end at all; cleanup_prefix_route then sets no expiry.
    if (forever)
        *expires = 0;
    return action;
}

namespace {

// An event other than RTM_DELADDR goes out as RTM_NEWADDR. The allocation must not sleep, because
// Router Advertisements reach this in softirq context.
void inet6_ifa_notify(int event, inet6_ifaddr* ifa)
{
    struct net* net = dev_net(ifa->idev->dev);
    inet6_fill_args fillargs = {
        .portid = 0,
        .seq = 0,
        .event = event == int(RTM_DELADDR) ? int(RTM_DELADDR) : int(RTM_NEWADDR),
        .flags = 0,
        .netnsid = -1,
        .ifindex = 0,
        .type = 0,
    };
    int err = -ENOBUFS;
    sk_buff* skb = nlmsg_new(INET6_IFADDR_MSG_SIZE, GFP_ATOMIC);
    if (skb) {
        err = inet6_fill_ifaddr(skb, ifa, &fillargs);
        if (err < 0) {
            // The message is sized for every attribute an address has.
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            rtnl_notify(skb, net, 0, RTNLGRP_IPV6_IFADDR, nullptr, GFP_ATOMIC);
            return;
        }
    }
    // Reached only when no message went out: the group's listeners get the error and so learn that
    // they missed an event.
    rtnl_set_sk_err(net, RTNLGRP_IPV6_IFADDR, err);
}

}  // namespace

// ---- Adding and deleting ----

inet6_ifaddr* ipv6_add_addr(inet6_dev* idev, ifa6_config* cfg, bool can_block, netlink_ext_ack* extack)
{
    // Returns the record with one reference for the caller, or an ERR_PTR, never null. The address
    // starts tentative unless IFA_F_NODAD is set, so a caller goes on to start DAD or, like
    // add_addr, clears the flag itself.
    gfp_t gfp_flags = can_block ? GFP_KERNEL : GFP_ATOMIC;
    int addr_type = int(ipv6_addr_type(cfg->pfx));
    struct net* net = dev_net(idev->dev);

    if (addr_type == int(ADDR_TYPE_ANY)) {
        nl_set_err_msg(extack, "ipv6: Invalid address");
        return ERR_PTR<inet6_ifaddr>(-EADDRNOTAVAIL);
    }
    if ((addr_type & ADDR_TYPE_MULTICAST) && !(cfg->ifa_flags & IFA_F_MCAUTOJOIN)) {
        nl_set_err_msg(extack, "ipv6: Cannot assign multicast address without \"IFA_F_MCAUTOJOIN\" flag");
        return ERR_PTR<inet6_ifaddr>(-EADDRNOTAVAIL);
    }
    // Besides loopback devices, an L3 master may hold ::1, since it acts as the loopback of its
    // own domain.
    if (!(idev->dev->flags & IFF_LOOPBACK) && !netif_is_l3_master(idev->dev) &&
        (addr_type & ADDR_TYPE_LOOPBACK)) {
        nl_set_err_msg(extack, "ipv6: Cannot assign loopback address on this device");
        return ERR_PTR<inet6_ifaddr>(-EADDRNOTAVAIL);
    }
    if (idev->dead) {
        nl_set_err_msg(extack, "ipv6: device is going away");
        return ERR_PTR<inet6_ifaddr>(-ENODEV);
    }
    if (idev->conf.disable_ipv6) {
        nl_set_err_msg(extack, "ipv6: IPv6 is disabled on this device");
        return ERR_PTR<inet6_ifaddr>(-EACCES);
    }

    // The validators may sleep: asked only when the caller can.
    if (can_block) {
        // A validator can veto the address here, before anything is allocated, so this exit has
        // nothing to undo.
        in6_validator_info i6vi = {.i6vi_addr = *cfg->pfx, .i6vi_dev = idev, .extack = extack};
        int err = inet6addr_validator_notifier_call_chain(NETDEV_UP, &i6vi);
        err = notifier_to_errno(err);
        if (err < 0)
            return ERR_PTR<inet6_ifaddr>(err);
    }

    auto* ifa = static_cast<inet6_ifaddr*>(kzalloc(sizeof(inet6_ifaddr), gfp_flags));
    if (!ifa)
        return ERR_PTR<inet6_ifaddr>(-ENOBUFS);
    // The host route is only built here; __ipv6_ifa_notify inserts it in the table when the
    // address is announced.
    fib6_info* f6i = addrconf_f6i_alloc(net, idev, cfg->pfx, false, gfp_flags, extack);
    if (IS_ERR(f6i)) {
        kfree(ifa);
        return ERR_PTR<inet6_ifaddr>(int(PTR_ERR(f6i)));
    }

    // From now on the device keeps its own values when the defaults change.
    neigh_parms_data_state_setall(idev->nd_params);

    ifa->addr = *cfg->pfx;
    if (cfg->peer_pfx)
        ifa->peer_addr = *cfg->peer_pfx;
    spin_lock_init(&ifa->lock);
    INIT_DELAYED_WORK(&ifa->dad_work, addrconf_dad_work);
    INIT_HLIST_NODE(&ifa->hash_node);
    INIT_LIST_HEAD(&ifa->dev_node);
    INIT_LIST_HEAD(&ifa->temp_node);
    ifa->scope = cfg->scope;
    ifa->prefix_len = cfg->plen;
    ifa->rt_priority = cfg->rt_priority;
    ifa->flags = cfg->ifa_flags;
    ifa->ifa_proto = cfg->ifa_proto;
    if (!(cfg->ifa_flags & IFA_F_NODAD))
        ifa->flags |= IFA_F_TENTATIVE;
    ifa->valid_lft = cfg->valid_lft;
    ifa->prefered_lft = cfg->preferred_lft;
    ifa->created = ifa->updated = jiffies;
    ifa->from_token = false;
    ifa->host_route = f6i;
    ifa->idev = idev;
    // The record pins the device's IPv6 state until inet6_ifa_finish_destroy gives this reference
    // back.
    in6_dev_hold(idev);
    refcount_set(&ifa->refcnt, 1);
    ifa->state = ADDR_STATE_PREDAD;

    rcu_read_lock();
    // The record must be complete by now: from the hash insertion on, lookups on other CPUs can
    // find it and take references. A duplicate on this device ends here, and the host route, the
    // device reference and the memory are given back.
    int err = ipv6_add_addr_hash(idev->dev, ifa);
    if (err < 0) {
        rcu_read_unlock();
        fib6_info_release(f6i);
        in6_dev_put(idev);
        kfree(ifa);
        return ERR_PTR<inet6_ifaddr>(err);
    }
    write_lock_bh(&idev->lock);
    ipv6_link_dev_addr(idev, ifa);
    // Each list the record is on holds one reference; the hash holds none. A temporary address
    // thus leaves with three (caller, temporary list, device list) and another one with two.
    if (ifa->flags & IFA_F_TEMPORARY) {
        list_add(&ifa->temp_node, &idev->temp_addrs);
        in6_ifa_hold(ifa);
    }
    in6_ifa_hold(ifa);
    write_unlock_bh(&idev->lock);
    rcu_read_unlock();

    // Called after idev->lock is released, so a callback may take that lock without deadlock.
    inet6addr_notifier_call_chain(NETDEV_UP, ifa);
    return ifa;
}

// Uses up the caller's reference on both ways out, so the caller must not touch ifp afterwards
// unless it holds another one.
void ipv6_del_addr(inet6_ifaddr* ifp)
{
    inet6_dev* idev = ifp->idev;
    struct net* net = dev_net(idev->dev);
    ASSERT_RTNL();

    int state;
    {
        // Reading the old state and setting the new one under one lock lets only the first
        // deletion go on. A second caller sees ADDR_STATE_DEAD, drops its reference and leaves
        // links and counts alone.
        spin_bh_guard g(&ifp->lock);
        state = ifp->state;
        ifp->state = ADDR_STATE_DEAD;
    }
    if (state == ADDR_STATE_DEAD) {
        in6_ifa_put(ifp);
        return;
    }

    {
        spin_bh_guard guard(&net->ipv6.addrconf_hash_lock);
        // Off the hash first, so new lookups miss the address while the rest is taken down. The
        // init form also leaves the node marked unhashed, which inet6_ifa_finish_destroy checks.
        hlist_del_init_rcu(&ifp->hash_node);
    }

    write_lock_bh(&idev->lock);
    if (ifp->flags & IFA_F_TEMPORARY) {
        list_del(&ifp->temp_node);
        INIT_LIST_HEAD(&ifp->temp_node);
        if (ifp->public_addr) {
            in6_ifa_put(ifp->public_addr);
            ifp->public_addr = nullptr;
        }
        // The caller's reference is still held, so this cannot be the last one and a bare
        // countdown will do.
        __in6_ifa_put(ifp);
    }

    unsigned long expires = 0;
    cleanup_prefix_rt_t action = CLEANUP_PREFIX_RT_NOP;
    // Decided under the write lock and before ifp is unlinked, so no address of the prefix can
    // come or go between the decision and the unlinking. The route itself is changed later,
    // without the lock. For an address that is not permanent the action stays
    // CLEANUP_PREFIX_RT_NOP.
    if ((ifp->flags & IFA_F_PERMANENT) && !(ifp->flags & IFA_F_NOPREFIXROUTE))
        action = check_cleanup_prefix_route(ifp, &expires);

    list_del_rcu(&ifp->dev_node);
    __in6_ifa_put(ifp);
    write_unlock_bh(&idev->lock);

    // A queued DAD run holds a reference of its own.
    if (cancel_delayed_work(&ifp->dad_work))
        __in6_ifa_put(ifp);

    // Unless the device is dead, this also removes the host route and leaves the solicited-node
    // group. It needs ifp intact, which the caller's reference ensures.
    ifaddr_notify_live(RTM_DELADDR, ifp);
    inet6addr_notifier_call_chain(NETDEV_DOWN, ifp);

    if (action != CLEANUP_PREFIX_RT_NOP)
        cleanup_prefix_route(ifp, expires, action == CLEANUP_PREFIX_RT_DEL, false);

    // The address is no one's preferred source any more.
    rt6_remove_prefsrc(ifp);
    in6_ifa_put(ifp);
}

// Adds a permanent address that skips DAD: the tentative flag is cleared by hand, so the address
// is usable at once. The caller must be able to sleep, and a failure, such as a duplicate, goes
// unreported.
void add_addr(inet6_dev* idev, const in6_addr* addr, int plen, int scope, u8 proto)
{
    ifa6_config cfg = {
        .pfx = addr,
        .plen = unsigned(plen),
        .ifa_proto = proto,
        .peer_pfx = nullptr,
        .rt_priority = 0,
        .ifa_flags = IFA_F_PERMANENT,
        .preferred_lft = INFINITY_LIFE_TIME,
        .valid_lft = INFINITY_LIFE_TIME,
        .scope = u16(scope),
    };
    inet6_ifaddr* ifp = ipv6_add_addr(idev, &cfg, true, nullptr);
    if (IS_ERR(ifp))
        return;
    {
        spin_bh_guard g(&ifp->lock);
        ifp->flags &= ~IFA_F_TENTATIVE;
    }
    // Cached routes may have been chosen before this address existed, so they are dropped.
    addrconf_flush_route_caches(dev_net(idev->dev));
    ifaddr_notify_live(RTM_NEWADDR, ifp);
    in6_ifa_put(ifp);
}

void inet6_ifa_finish_destroy(inet6_ifaddr* ifp)
{
    WARN_ON(!hlist_unhashed(&ifp->hash_node));
    in6_dev_put(ifp->idev);
    if (cancel_delayed_work(&ifp->dad_work))
        pr_notice("IPv6: delayed DAD work was pending while freeing ifa=%p\n", static_cast<void*>(ifp));
    // A record in another state may still be linked somewhere. It is left allocated, because
    // freeing it could leave dangling pointers.
    if (ifp->state != ADDR_STATE_DEAD) {
        pr_warn("IPv6: Freeing alive inet6 address %p\n", static_cast<void*>(ifp));
        return;
    }
    // Readers that found the record before it was unhashed may still be using it, hence the wait
    // for a grace period.
    call_rcu(&ifp->rcu, inet6_ifa_free_rcu);
}

// ---- Events ----

void __ipv6_ifa_notify(int event, inet6_ifaddr* ifp)
{
    net_device* dev = ifp->idev->dev;
    struct net* net = dev_net(dev);
    // Event 0 reports changed lifetimes or flags of an existing address: it sends a message but
    // touches no route or group, so it is allowed without RTNL.
    if (event)
        ASSERT_RTNL();

    inet6_ifa_notify(event ? event : RTM_NEWADDR, ifp);

    switch (event) {
    case RTM_NEWADDR:
        // The host route went with an earlier deletion of the same record
        // (DAD restarts), or was never inserted.
        if (ifp->host_route && !READ_ONCE(ifp->host_route->node))
            ip6_ins_rt(net, ifp->host_route);
        else if (!ifp->host_route && (dev->flags & IFF_UP))
            pr_warn("IPv6: BUG: Address %pI6c on device %s is missing its host route.\n", &ifp->addr, dev->name);
        if (ifp->idev->conf.forwarding)
            addrconf_join_anycast(ifp);
        // The far end of a point-to-point address gets a /128 route of its own, which RTM_DELADDR
        // looks up and removes again.
        if (!ipv6_addr_any(&ifp->peer_addr))
            addrconf_prefix_route(&ifp->peer_addr, 128, ifp->rt_priority, dev, 0, 0, GFP_ATOMIC);
        break;
    case RTM_DELADDR:
        if (ifp->idev->conf.forwarding)
            addrconf_leave_anycast(ifp);
        addrconf_leave_solict(ifp->idev, &ifp->addr);
        if (!ipv6_addr_any(&ifp->peer_addr)) {
            // The lookup returns the route with a reference, which ip6_del_rt uses up, so no
            // release follows.
            fib6_info* rt = addrconf_get_prefix_route(&ifp->peer_addr, 128, dev, 0, 0, false);
            if (rt)
                ip6_del_rt(net, rt, false);
        }
        if (ifp->host_route) {
            ip6_del_rt(net, ifp->host_route, false);
            // The record's reference went with the deletion; a second RTM_DELADDR must not use the
            // pointer again.
            ifp->host_route = nullptr;
        }
        addrconf_flush_route_caches(net);
        break;
    default:
        break;
    }
    // Raised for every event, 0 included, so whoever remembers the old value can tell that the
    // addresses have changed.
    atomic_inc(&net->ipv6.dev_addr_genid);
}

void ifaddr_notify_live(int event, inet6_ifaddr* ifp)
{
    if (likely(ifp->idev->dead == 0))
        __ipv6_ifa_notify(event, ifp);
}

// ---- Lookups ----

bool ipv6_chk_addr_and_flags(struct net* net, const in6_addr* addr, const net_device* dev, bool skip_dev_check,
                             int strict, u32 banned_flags)
{
    if (!net->ipv6.inet6_addr_lst)
        return false;
    rcu_read_lock();
    // Taken from dev before skip_dev_check clears it: the L3 domain must match even when the
    // device need not.
    int ndev_l3 = l3_master_index(dev);
    if (skip_dev_check)
        dev = nullptr;
    bool found = false;
    inet6_ifaddr* ifp;
    hlist_for_each_entry_rcu(ifp, addr_bucket(net, addr), hash_node)
    {
        const net_device* ndev = ifp->idev->dev;
        if (l3_master_index(ndev) != ndev_l3)
            continue;
        // An optimistic address may be used while DAD runs.
        u32 ifp_flags = (ifp->flags & IFA_F_OPTIMISTIC) ? ifp->flags & ~IFA_F_TENTATIVE : ifp->flags;
        // With a dev, an address on another device counts only if strict is 0 and its scope is
        // neither link-local nor loopback. A global address on eth1 is found for eth0 with strict
        // 0 but not with strict 1; fe80::1 on eth1 is not found for eth0 either way.
        if (ipv6_addr_equal(&ifp->addr, addr) && !(ifp_flags & banned_flags) &&
            (!dev || ndev == dev || !(ifp->scope & (ADDR_TYPE_LINKLOCAL | ADDR_TYPE_LOOPBACK) || strict))) {
            found = true;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

// Tentative addresses do not count unless they are optimistic. A null dev skips the device match
// but still confines the search to devices without an L3 master.
bool ipv6_chk_addr(struct net* net, const in6_addr* addr, const net_device* dev, int strict)
{
    return ipv6_chk_addr_and_flags(net, addr, dev, !dev, strict, IFA_F_TENTATIVE);
}

// No reference is taken on the returned device, so the caller must keep it from going away by
// other means. With a dev given, a match on another device is not accepted.
net_device* ipv6_dev_find(struct net* net, const in6_addr* addr, net_device* dev)
{
    if (!net->ipv6.inet6_addr_lst)
        return nullptr;
    net_device* found = nullptr;
    rcu_read_lock();
    int ndev_l3 = l3_master_index(dev);
    inet6_ifaddr* ifp;
    hlist_for_each_entry_rcu(ifp, addr_bucket(net, addr), hash_node)
    {
        net_device* ndev = ifp->idev->dev;
        if (l3_master_index(ndev) != ndev_l3)
            continue;
        u32 ifp_flags = (ifp->flags & IFA_F_OPTIMISTIC) ? ifp->flags & ~IFA_F_TENTATIVE : ifp->flags;
        if (ipv6_addr_equal(&ifp->addr, addr) && !(ifp_flags & IFA_F_TENTATIVE) && (!dev || ndev == dev)) {
            found = ndev;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

// Applies no flag filter, so tentative addresses are found too. The caller drops the returned
// reference with in6_ifa_put.
inet6_ifaddr* ipv6_get_ifaddr(struct net* net, const in6_addr* addr, net_device* dev, int strict)
{
    if (!net->ipv6.inet6_addr_lst)
        return nullptr;
    inet6_ifaddr* result = nullptr;
    rcu_read_lock();
    int ndev_l3 = l3_master_index(dev);
    inet6_ifaddr* ifp;
    hlist_for_each_entry_rcu(ifp, addr_bucket(net, addr), hash_node)
    {
        net_device* ndev = ifp->idev->dev;
        if (l3_master_index(ndev) != ndev_l3)
            continue;
        if (ipv6_addr_equal(&ifp->addr, addr) &&
            (!dev || ndev == dev || !(ifp->scope & (ADDR_TYPE_LINKLOCAL | ADDR_TYPE_LOOPBACK) || strict))) {
            // A reader can still meet a record whose count has reached zero. Taking it would
            // revive memory about to be freed, so the walk passes on.
            if (refcount_inc_not_zero(&ifp->refcnt)) {
                result = ifp;
                break;
            }
        }
    }
    rcu_read_unlock();
    return result;
}

// Writes addr only on success. A device without IPv6 state gives -EADDRNOTAVAIL as well.
int ipv6_get_lladdr(net_device* dev, in6_addr* addr, u32 banned_flags)
{
    int err = -EADDRNOTAVAIL;
    rcu_read_lock();
    inet6_dev* idev = __in6_dev_get(dev);
    if (idev) {
        read_lock_bh(&idev->lock);
        inet6_ifaddr* ifp;
        // The list descends in scope, so the walk from the tail meets link-local addresses before
        // wider ones. Among several the oldest is met first, because ipv6_link_dev_addr puts newer
        // ones nearer the head.
        list_for_each_entry_reverse(ifp, &idev->addresses, dev_node)
        {
            if (ifp->scope > ADDR_TYPE_LINKLOCAL)
                break;
            if (ifp->scope == ADDR_TYPE_LINKLOCAL && !(ifp->flags & banned_flags)) {
                *addr = ifp->addr;
                err = 0;
                break;
            }
        }
        read_unlock_bh(&idev->lock);
    }
    rcu_read_unlock();
    return err;
}

// Each address brings its own prefix length: with 2001:db8:1::5/64 on the device, 2001:db8:1::99
// matches and 2001:db8:2::99 does not. Flags are not looked at, so a tentative address counts.
bool ipv6_chk_prefix(const in6_addr* addr, net_device* dev)
{
    bool found = false;
    rcu_read_lock();
    const inet6_dev* idev = __in6_dev_get(dev);
    if (idev) {
        const inet6_ifaddr* ifa;
        list_for_each_entry_rcu(ifa, &idev->addresses, dev_node)
        {
            if (ipv6_prefix_equal(addr, &ifa->addr, ifa->prefix_len)) {
                found = true;
                break;
            }
        }
    }
    rcu_read_unlock();
    return found;
}

// Uses the caller's length for every address instead of their own: with 48, 2001:db8:1:2::1
// matches 2001:db8:1::5/64. A length of 0 matches as soon as the device has an address.
bool ipv6_chk_custom_prefix(const in6_addr* addr, const unsigned int prefix_len, net_device* dev)
{
    bool found = false;
    rcu_read_lock();
    const inet6_dev* idev = __in6_dev_get(dev);
    if (idev) {
        const inet6_ifaddr* ifa;
        list_for_each_entry_rcu(ifa, &idev->addresses, dev_node)
        {
            if (ipv6_prefix_equal(addr, &ifa->addr, prefix_len)) {
                found = true;
                break;
            }
        }
    }
    rcu_read_unlock();
    return found;
}

// A source route loops through this node when it names one of our
// addresses, leaves for another node and comes back to one of ours.
int ipv6_chk_rpl_srh_loop(struct net* net, const in6_addr* segs, unsigned char nsegs)
{
    if (!net->ipv6.inet6_addr_lst)
        return 0;
    // local_seen is set by one of our addresses, left by a foreign one after it. Local, foreign,
    // local gives 1; foreign, local, local, foreign gives 0.
    bool local_seen = false, left = false;
    int ret = 0;
    rcu_read_guard rcu;
    for (unsigned i = 0; i < nsegs && !ret; i++) {
        bool local = false;
        inet6_ifaddr* ifp;
        hlist_for_each_entry_rcu(ifp, addr_bucket(net, &segs[i]), hash_node)
        {
            if (ipv6_addr_equal(&ifp->addr, &segs[i])) {
                local = true;
                break;
            }
        }
        if (local) {
            if (left)
                ret = 1;
            local_seen = true;
        } else if (local_seen) {
            left = true;
        }
    }
    return ret;
}

// ---- Solicited-node and anycast groups ----

void addrconf_join_solict(net_device* dev, const in6_addr* addr)
{
    // Such devices do no neighbour discovery, so nobody would send to the group.
    if (dev->flags & (IFF_LOOPBACK | IFF_NOARP))
        return;
    in6_addr maddr;
    // The group is ff02::1:ff00:0 with the low 24 bits of the address: 2001:db8::12:3456 joins
    // ff02::1:ff12:3456. Addresses with equal low bits share a group.
    addrconf_addr_solict_mult(addr, &maddr);
    ipv6_dev_mc_inc(dev, &maddr);
}

void addrconf_leave_solict(inet6_dev* idev, const in6_addr* addr)
{
    // The same test as in the join, so a device that never joined does not give up a membership it
    // lacks.
    if (idev->dev->flags & (IFF_LOOPBACK | IFF_NOARP))
        return;
    in6_addr maddr;
    addrconf_addr_solict_mult(addr, &maddr);
    __ipv6_dev_mc_dec(idev, &maddr);
}

void addrconf_join_anycast(inet6_ifaddr* ifp)
{
    // On a /127 the address with a zero host part is a real endpoint, and a /128 has no host part,
    // so neither has a subnet-router anycast address.
    if (ifp->prefix_len >= 127)
        return;
    in6_addr addr;
    // Clears the host bits: 2001:db8:1::5/64 gives the anycast address 2001:db8:1::.
    ipv6_addr_prefix(&addr, &ifp->addr, int(ifp->prefix_len));
    if (ipv6_addr_any(&addr))
        return;
    __ipv6_dev_ac_inc(ifp->idev, &addr);
}

// Applies the same two exclusions as the join, so it never drops a group that the join refused.
void addrconf_leave_anycast(inet6_ifaddr* ifp)
{
    if (ifp->prefix_len >= 127)
        return;
    in6_addr addr;
    ipv6_addr_prefix(&addr, &ifp->addr, int(ifp->prefix_len));
    if (ipv6_addr_any(&addr))
        return;
    __ipv6_dev_ac_dec(ifp->idev, &addr);
}

// ---- /proc/net/if_inet6 ----

namespace {

// Kept in seq->private_ between reads, so a read that stops midway resumes at the saved bucket and
// offset.
struct if6_iter_state {
    struct net* net;  // first, as the network /proc files keep it
    unsigned int bucket;
    int offset;  // position of the current entry in its chain
};

if6_iter_state* if6_state(seq_file* seq) { return static_cast<if6_iter_state*>(seq->private_); }

// The entry at the saved bucket and position, or the first after them.
inet6_ifaddr* if6_get_first(seq_file* seq)
{
    if6_iter_state* state = if6_state(seq);
    hlist_head* table = state->net->ipv6.inet6_addr_lst;
    if (!table)
        return nullptr;
    // Applies to the saved bucket only. With bucket 3 and offset 2 the third entry of that chain
    // is returned; if the chain has shrunk to one entry, the search goes on at the start of bucket
    // 4. Changes between two reads can therefore repeat or omit an address.
    int skip = state->offset;
    for (; state->bucket < IN6_ADDR_HSIZE; state->bucket++) {
        int p = 0;
        inet6_ifaddr* ifa;
        hlist_for_each_entry_rcu(ifa, &table[state->bucket], hash_node)
        {
            if (p < skip) {
                p++;
                continue;
            }
            state->offset = p;
            return ifa;
        }
        skip = 0;
        state->offset = 0;
    }
    return nullptr;
}

inet6_ifaddr* if6_get_next(seq_file* seq, inet6_ifaddr* ifa)
{
    if6_iter_state* state = if6_state(seq);
    inet6_ifaddr* next = hlist_entry_safe(rcu_dereference(ifa->hash_node.next), inet6_ifaddr, hash_node);
    if (next) {
        state->offset++;
        return next;
    }
    state->offset = 0;
    state->bucket++;
    return if6_get_first(seq);
}

// The RCU read lock taken here is held until if6_seq_stop, so the entry being shown cannot be
// freed. A non-zero position resumes from the saved state, not from *pos itself.
void* if6_seq_start(seq_file* seq, loff_t* pos)
{
    rcu_read_lock();
    if (*pos == 0) {
        if6_state(seq)->bucket = 0;
        if6_state(seq)->offset = 0;
    }
    return if6_get_first(seq);
}

void* if6_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    ++*pos;
    return if6_get_next(seq, static_cast<inet6_ifaddr*>(v));
}

// The seq_file core calls stop even when start returned null, so the lock stays balanced.
void if6_seq_stop(seq_file*, void*) { rcu_read_unlock(); }

int if6_seq_show(seq_file* seq, void* v)
{
    auto* ifp = static_cast<inet6_ifaddr*>(v);
    // Numbers are hexadecimal (a /64 prints as 40) and the address is 32 digits without colons.
    // Only the low 8 bits of the flags are shown.
    seq_printf(seq, "%pi6 %02x %02x %02x %02x %8s\n", &ifp->addr, unsigned(ifp->idev->dev->ifindex),
               ifp->prefix_len, unsigned(ifp->scope), unsigned(u8(ifp->flags)), ifp->idev->dev->name);
    return 0;
}

const seq_operations if6_seq_ops = {
    .start = if6_seq_start,
    .stop = if6_seq_stop,
    .next = if6_seq_next,
    .show = if6_seq_show,
};

int if6_proc_net_init(struct net* net)
{
    if (!proc_create_net_data("if_inet6", 0444, net->proc_net, &if6_seq_ops, sizeof(if6_iter_state), nullptr))
        return -ENOMEM;
    return 0;
}

void if6_proc_net_exit(struct net* net) { remove_proc_entry("if_inet6", net->proc_net); }

// Registering the pair creates the file in every network namespace, present and future, and
// removes it when one goes.
pernet_operations if6_proc_net_ops = {
    .init = if6_proc_net_init,
    .exit = if6_proc_net_exit,
};

}  // namespace

const seq_operations* if6_proc_seq_ops() { return &if6_seq_ops; }

int if6_proc_init() { return register_pernet_subsys(&if6_proc_net_ops); }

void if6_proc_exit() { unregister_pernet_subsys(&if6_proc_net_ops); }

}  // namespace orvek
