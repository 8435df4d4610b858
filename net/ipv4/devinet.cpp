// IPv4 device state and addresses: the in_device of each device, the
// insertion and removal of addresses with primary/secondary ordering and
// promotion, the global address hash, address lifetimes, the address
// lookups of routing and sockets, and the device-event handler that keeps
// the state in step with the device.
//
// Locking: every change runs under RTNL and publishes list and hash links
// with release stores; readers walk the lists and the hash under RCU.
// Removed addresses and in_device records are freed after a grace period.
// The lifetime work scans without RTNL and takes it only for buckets that
// need a change.
#include <orvek/addrconf.h>
#include <orvek/arp.h>
#include <orvek/errno.h>
#include <orvek/igmp.h>
#include <orvek/inetdevice.h>
#include <orvek/ip.h>
#include <orvek/ip_fib.h>
#include <orvek/jiffies.h>
#include <orvek/l3mdev.h>
#include <orvek/neighbour.h>
#include <orvek/netdevice.h>
#include <orvek/notifier.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/if_addr_abi.h>
#include <orvek/netlink.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/timer.h>
#include <orvek/workqueue.h>

#include "devinet_internal.h"

namespace orvek {

namespace {

constexpr unsigned IN4_ADDR_HSIZE_SHIFT = 8;
constexpr unsigned IN4_ADDR_HSIZE = 1u << IN4_ADDR_HSIZE_SHIFT;

// Every address of every namespace with a non-zero local address.
constinit hlist_head inet_addr_lst[IN4_ADDR_HSIZE] = {};

BLOCKING_NOTIFIER_HEAD(inetaddr_chain);
BLOCKING_NOTIFIER_HEAD(inetaddr_validator_chain);

void check_lifetime(work_struct* work);
constinit delayed_work check_lifetime_work = {};

// Lifetimes above this many seconds count of ticks would pass 31 bits.
constexpr u32 LIFETIME_MAX = 0x7FFFFFFFu / HZ;

// The smallest device MTU that IPv4 runs on.

u32 inet_addr_hash(const struct net* net, be32 addr)
{
    u32 val = u32(addr) ^ net->hash_mix;
    return (val * 0x61C88647u) >> (32 - IN4_ADDR_HSIZE_SHIFT);
}

void inet_hash_insert(struct net* net, in_ifaddr* ifa)
{
    u32 hash = inet_addr_hash(net, ifa->ifa_local);
    ASSERT_RTNL();
    hlist_add_head_rcu(&ifa->hash, &inet_addr_lst[hash]);
}

void inet_hash_remove(in_ifaddr* ifa)
{
    ASSERT_RTNL();
    hlist_del_init_rcu(&ifa->hash);
}

void inet_rcu_free_ifa(rcu_head* head)
{
    in_ifaddr* ifa = owner_of<&in_ifaddr::rcu>(head);
    if (ifa->ifa_dev)
        in_dev_put(ifa->ifa_dev);
    kfree(ifa);
}

void in_dev_free_rcu(rcu_head* head)
{
    in_device* idev = owner_of<&in_device::rcu>(head);
    kfree(idev->mc_hash);
    kfree(idev);
}

void inet_addr_chain_call(unsigned long event, in_ifaddr* ifa)
{
    blocking_notifier_call_chain(&inetaddr_chain, event, ifa);
}

}  // namespace

in_ifaddr* inet_alloc_ifa()
{
    return static_cast<in_ifaddr*>(kzalloc(sizeof(in_ifaddr), GFP_KERNEL));
}

void inet_free_ifa(in_ifaddr* ifa)
{
    call_rcu(&ifa->rcu, inet_rcu_free_ifa);
}

void in_dev_finish_destroy(in_device* idev)
{
    net_device* dev = idev->dev;
    WARN_ON(idev->ifa_list);
    WARN_ON(idev->mc_list);
    dev_put(dev);
    if (!idev->dead)
        pr_err("Freeing alive in_device %p\n", idev);
    else
        call_rcu(&idev->rcu, in_dev_free_rcu);
}

in_device* inetdev_init(net_device* dev)
{
    ASSERT_RTNL();
    in_device* in_dev = static_cast<in_device*>(kzalloc(sizeof(in_device), GFP_KERNEL));
    if (!in_dev)
        return static_cast<in_device*>(ERR_PTR(-ENOMEM));
    memcpy(&in_dev->cnf, dev_net(dev)->ipv4.devconf_dflt, sizeof(in_dev->cnf));
    in_dev->cnf.sysctl = nullptr;
    in_dev->dev = dev;
    in_dev->arp_parms = neigh_parms_alloc(dev, &arp_tbl);
    if (!in_dev->arp_parms) {
        kfree(in_dev);
        return static_cast<in_device*>(ERR_PTR(-ENOMEM));
    }
    if (IN_DEV_FORWARD(in_dev))
        dev_disable_lro(dev);
    dev_hold(dev);
    refcount_set(&in_dev->refcnt, 1);
    if (dev != blackhole_netdev) {
        int err = devinet_sysctl_register(in_dev);
        if (err) {
            in_dev->dead = 1;
            neigh_parms_release(&arp_tbl, in_dev->arp_parms);
            in_dev_put(in_dev);
            return static_cast<in_device*>(ERR_PTR(err));
        }
        ip_mc_init_dev(in_dev);
        if (dev->flags & IFF_UP)
            ip_mc_up(in_dev);
    }
    rcu_assign_pointer(dev->ip_ptr, static_cast<void*>(in_dev));
    return in_dev;
}

namespace {

void inetdev_destroy(in_device* in_dev)
{
    ASSERT_RTNL();
    net_device* dev = in_dev->dev;
    in_dev->dead = 1;
    ip_mc_destroy_dev(in_dev);
    while (in_ifaddr* ifa = in_dev->ifa_list) {
        __inet_del_ifa(in_dev, &in_dev->ifa_list, 0, nullptr, 0);
        inet_free_ifa(ifa);
    }
    RCU_INIT_POINTER(dev->ip_ptr, static_cast<void*>(nullptr));
    devinet_sysctl_unregister(in_dev);
    neigh_parms_release(&arp_tbl, in_dev->arp_parms);
    arp_ifdown(dev);
    in_dev_put(in_dev);
}

}  // namespace

in_device* inetdev_by_index(struct net* net, int ifindex)
{
    rcu_read_guard rcu;
    net_device* dev = dev_get_by_index_rcu(net, ifindex);
    in_device* in_dev = dev ? __in_dev_get_rcu(dev) : nullptr;
    return in_dev;
}

int register_inetaddr_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_register(&inetaddr_chain, nb);
}

int unregister_inetaddr_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&inetaddr_chain, nb);
}

int register_inetaddr_validator_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_register(&inetaddr_validator_chain, nb);
}

int unregister_inetaddr_validator_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&inetaddr_validator_chain, nb);
}

// ---- Removal with promotion ----

namespace {

bool same_subnet_secondary(const in_ifaddr* prim, const in_ifaddr* ifa)
{
    return (ifa->ifa_flags & IFA_F_SECONDARY) && prim->ifa_mask == ifa->ifa_mask &&
           inet_ifa_match(prim->ifa_address, ifa);
}

}  // namespace

void __inet_del_ifa(in_device* in_dev, in_ifaddr** ifap, int destroy, nlmsghdr* nlh, u32 portid)
{
    ASSERT_RTNL();
    in_ifaddr* ifa1 = *ifap;
    in_ifaddr* promote = nullptr;
    in_ifaddr* prev_prom = nullptr;
    // Where a promoted address goes: behind the last primary of at least
    // the removed address's scope, else in the removed address's place.
    in_ifaddr** last_prim = ifap;
    bool do_promote = IN_DEV_PROMOTE_SECONDARIES(in_dev);

    if (!in_dev->dead && !(ifa1->ifa_flags & IFA_F_SECONDARY)) {
        in_ifaddr** ifap1 = &ifa1->ifa_next;
        in_ifaddr* ifa;
        while ((ifa = *ifap1) != nullptr) {
            if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope)
                last_prim = &ifa->ifa_next;
            if (!same_subnet_secondary(ifa1, ifa)) {
                ifap1 = &ifa->ifa_next;
                prev_prom = ifa;
                continue;
            }
            if (do_promote) {
                promote = ifa;
                break;
            }
            // Without promotion the subnet goes with its primary.
            inet_hash_remove(ifa);
            rcu_assign_pointer(*ifap1, ifa->ifa_next);
            rtmsg_ifa(RTM_DELADDR, ifa, nlh, portid);
            inet_addr_chain_call(NETDEV_ADDR_DOWN, ifa);
            inet_free_ifa(ifa);
        }
    }

    // The routes of the address to promote and of the rest of its subnet
    // go quietly while every address is still listed; they come back
    // below with the promoted address as their preferred source.
    if (promote) {
        for (in_ifaddr* ifa = promote; ifa; ifa = ifa->ifa_next) {
            if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa))
                fib_del_ifaddr(ifa, ifa1);
        }
    }

    // Unlink the address itself.
    rcu_assign_pointer(*ifap, ifa1->ifa_next);
    inet_hash_remove(ifa1);
    inet_addr_genid_bump(dev_net(in_dev->dev));
    rtmsg_ifa(RTM_DELADDR, ifa1, nlh, portid);
    inet_addr_chain_call(NETDEV_ADDR_DOWN, ifa1);

    if (promote) {
        in_ifaddr* next_sec = promote->ifa_next;
        if (prev_prom) {
            in_ifaddr** from = &prev_prom->ifa_next;
            rcu_assign_pointer(*from, promote->ifa_next);
            promote->ifa_next = *last_prim;
            rcu_assign_pointer(*last_prim, promote);
        }
        promote->ifa_flags &= ~IFA_F_SECONDARY;
        rtmsg_ifa(RTM_NEWADDR, promote, nlh, portid);
        inet_addr_chain_call(NETDEV_ADDR_UP, promote);
        for (in_ifaddr* ifa = next_sec; ifa; ifa = ifa->ifa_next) {
            if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa))
                fib_add_ifaddr(ifa);
        }
    }
    if (destroy)
        inet_free_ifa(ifa1);
}

// ---- Insertion ----

int __inet_insert_ifa(in_ifaddr* ifa, nlmsghdr* nlh, u32 portid, netlink_ext_ack* extack)
{
    ASSERT_RTNL();
    in_device* in_dev = ifa->ifa_dev;
    if (!u32(ifa->ifa_local)) {
        inet_free_ifa(ifa);
        return 0;
    }
    ifa->ifa_flags &= ~(IFA_F_SECONDARY | IFA_F_NODAD | IFA_F_OPTIMISTIC | IFA_F_DADFAILED | IFA_F_HOMEADDRESS |
                        IFA_F_TENTATIVE | IFA_F_MANAGETEMPADDR | IFA_F_STABLE_PRIVACY);
    in_ifaddr** last_primary = &in_dev->ifa_list;
    in_ifaddr** ifap = &in_dev->ifa_list;
    for (in_ifaddr* ifa1 = *ifap; ifa1; ifap = &ifa1->ifa_next, ifa1 = *ifap) {
        if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope)
            last_primary = &ifa1->ifa_next;
        if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) {
            if (ifa1->ifa_local == ifa->ifa_local) {
                inet_free_ifa(ifa);
                return -EEXIST;
            }
            if (ifa1->ifa_scope != ifa->ifa_scope) {
                nl_set_err_msg(extack, "ipv4: Invalid scope value");
                inet_free_ifa(ifa);
                return -EINVAL;
            }
            ifa->ifa_flags |= IFA_F_SECONDARY;
        }
    }

    // Subscribers may refuse the address before anyone sees it.
    in_validator_info ivi{.ivi_addr = ifa->ifa_address, .ivi_dev = in_dev, .extack = extack};
    int ret = blocking_notifier_call_chain(&inetaddr_validator_chain, NETDEV_ADDR_UP, &ivi);
    ret = notifier_to_errno(ret);
    if (ret) {
        inet_free_ifa(ifa);
        return ret;
    }

    if (!(ifa->ifa_flags & IFA_F_SECONDARY))
        ifap = last_primary;
    ifa->ifa_next = *ifap;
    rcu_assign_pointer(*ifap, ifa);
    inet_hash_insert(dev_net(in_dev->dev), ifa);
    inet_addr_genid_bump(dev_net(in_dev->dev));

    cancel_delayed_work(&check_lifetime_work);
    queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);

    rtmsg_ifa(RTM_NEWADDR, ifa, nlh, portid);
    inet_addr_chain_call(NETDEV_ADDR_UP, ifa);
    return 0;
}

int inet_insert_ifa(in_ifaddr* ifa)
{
    return __inet_insert_ifa(ifa, nullptr, 0, nullptr);
}

// ---- Lifetimes ----

void set_ifa_lifetime(in_ifaddr* ifa, u32 valid_lft, u32 prefered_lft)
{
    ifa->ifa_flags &= ~(IFA_F_PERMANENT | IFA_F_DEPRECATED);
    u32 timeout = valid_lft < LIFETIME_MAX ? valid_lft : LIFETIME_MAX;
    if (valid_lft == INFINITY_LIFE_TIME)
        ifa->ifa_flags |= IFA_F_PERMANENT;
    else
        ifa->ifa_valid_lft = timeout;
    if (prefered_lft != INFINITY_LIFE_TIME) {
        timeout = prefered_lft < LIFETIME_MAX ? prefered_lft : LIFETIME_MAX;
        if (!timeout)
            ifa->ifa_flags |= IFA_F_DEPRECATED;
        ifa->ifa_preferred_lft = timeout;
    }
    ifa->ifa_tstamp = jiffies;
    if (!ifa->ifa_cstamp)
        ifa->ifa_cstamp = ifa->ifa_tstamp;
}

void inet_lifetime_kick()
{
    cancel_delayed_work(&check_lifetime_work);
    queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
}

namespace {

// Whether the address needs the lifetime work's attention now; moves next
// to the earliest coming expiry.
bool ifa_lifetime_due(const in_ifaddr* ifa, unsigned long now, unsigned long* next)
{
    if (ifa->ifa_flags & IFA_F_PERMANENT)
        return false;
    unsigned long age = (now - ifa->ifa_tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ;
    bool change = false;
    if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft)
        change = true;
    else if (ifa->ifa_preferred_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_preferred_lft &&
             !(ifa->ifa_flags & IFA_F_DEPRECATED))
        change = true;
    if (ifa->ifa_preferred_lft != INFINITY_LIFE_TIME && age < ifa->ifa_preferred_lft) {
        unsigned long t = ifa->ifa_tstamp + ifa->ifa_preferred_lft * HZ;
        if (time_before(t, *next))
            *next = t;
    } else if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME) {
        unsigned long t = ifa->ifa_tstamp + ifa->ifa_valid_lft * HZ;
        if (time_before(t, *next))
            *next = t;
    }
    return change;
}

// The change of one bucket's addresses, under RTNL.
void check_lifetime_bucket(hlist_head* head, unsigned long now)
{
    hlist_node* n;
    for (hlist_node* pos = head->first; pos; pos = n) {
        n = pos->next;
        in_ifaddr* ifa = owner_of<&in_ifaddr::hash>(pos);
        if (ifa->ifa_flags & IFA_F_PERMANENT)
            continue;
        unsigned long age = (now - ifa->ifa_tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ;
        if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft) {
            in_device* in_dev = ifa->ifa_dev;
            for (in_ifaddr** ifap = &in_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
                if (*ifap == ifa) {
                    __inet_del_ifa(in_dev, ifap, 1, nullptr, 0);
                    break;
                }
            }
            // A removal may have taken the next address of this bucket too
            // (a secondary of the removed primary): start the bucket over.
            n = head->first;
        } else if (ifa->ifa_preferred_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_preferred_lft &&
                   !(ifa->ifa_flags & IFA_F_DEPRECATED)) {
            ifa->ifa_flags |= IFA_F_DEPRECATED;
            rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
        }
    }
}

void check_lifetime(work_struct*)
{
    unsigned long now = jiffies;
    unsigned long next = round_jiffies_up(now + ADDR_CHECK_FREQUENCY);
    for (unsigned i = 0; i < IN4_ADDR_HSIZE; i++) {
        bool change_needed = false;
        {
            rcu_read_guard rcu;
            in_ifaddr* ifa;
            hlist_for_each_entry_rcu(ifa, &inet_addr_lst[i], hash)
            {
                if (ifa_lifetime_due(ifa, now, &next))
                    change_needed = true;
            }
        }
        if (!change_needed)
            continue;
        rtnl_lock();
        check_lifetime_bucket(&inet_addr_lst[i], now);
        rtnl_unlock();
    }
    unsigned long next_sec = round_jiffies_up(next);
    unsigned long next_sched = next;
    // Prefer the whole second when it is close; never run sooner than 1 s.
    if (time_before(next_sec, next + ADDRCONF_TIMER_FUZZ))
        next_sched = next_sec;
    now = jiffies;
    if (time_before(next_sched, now + ADDRCONF_TIMER_FUZZ_MAX))
        next_sched = now + ADDRCONF_TIMER_FUZZ_MAX;
    queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, next_sched - now);
}

}  // namespace

// ---- Lookups ----

in_ifaddr* inet_lookup_ifaddr_rcu(struct net* net, be32 addr)
{
    u32 hash = inet_addr_hash(net, addr);
    in_ifaddr* ifa;
    hlist_for_each_entry_rcu(ifa, &inet_addr_lst[hash], hash)
    {
        if (ifa->ifa_local == addr && net_eq(dev_net(ifa->ifa_dev->dev), net))
            return ifa;
    }
    return nullptr;
}

net_device* __ip_dev_find(struct net* net, be32 addr, bool devref)
{
    net_device* result = nullptr;
    rcu_read_guard rcu;
    in_ifaddr* ifa = inet_lookup_ifaddr_rcu(net, addr);
    if (ifa) {
        result = ifa->ifa_dev->dev;
    } else {
        // A local route of the local table that no address stands for.
        ipv4_flow fl4{};
        fl4.daddr = addr;
        fib_result res{};
        fib_table* local = fib_get_table(net, RT_TABLE_LOCAL);
        if (local && !fib_table_lookup(local, &fl4, &res, LOOKUP_F_NOREF) && res.type == RTN_LOCAL &&
            res.fi && fib_info_num_path(res.fi) > 0)
            result = fib_info_nhc(res.fi, 0)->nhc_dev;
    }
    if (result && devref)
        dev_hold(result);
    return result;
}

in_ifaddr* inet_ifa_byprefix(in_device* in_dev, be32 prefix, be32 mask)
{
    ASSERT_RTNL();
    in_ifaddr* ifa;
    in_dev_for_each_ifa_rtnl(ifa, in_dev)
    {
        if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa))
            return ifa;
    }
    return nullptr;
}

int inet_addr_onlink(in_device* in_dev, be32 a, be32 b)
{
    int ret = 0;
    rcu_read_lock();
    in_ifaddr* ifa;
    in_dev_for_each_ifa_rcu(ifa, in_dev)
    {
        if (inet_ifa_match(a, ifa)) {
            if (!u32(b) || inet_ifa_match(b, ifa)) {
                ret = 1;
                break;
            }
        }
    }
    rcu_read_unlock();
    return ret;
}

namespace {

int min_scope(int a, int b) { return a < b ? a : b; }

// The first eligible primary of the device whose prefix holds dst (any
// eligible one for dst 0), else the first eligible primary, else 0 (RCU).
be32 in_dev_select_addr(const in_device* in_dev, be32 dst, int scope, int localnet_scope)
{
    be32 addr{};
    in_ifaddr* ifa;
    in_dev_for_each_ifa_rcu(ifa, in_dev)
    {
        if (ifa->ifa_flags & IFA_F_SECONDARY)
            continue;
        if (min_scope(ifa->ifa_scope, localnet_scope) > scope)
            continue;
        if (!u32(dst) || inet_ifa_match(dst, ifa))
            return ifa->ifa_local;
        if (!u32(addr))
            addr = ifa->ifa_local;
    }
    return addr;
}

// The master's first primary whose scope is neither link nor above the limit.
be32 l3mdev_master_addr(const net_device* master, int scope)
{
    in_device* in_dev = __in_dev_get_rcu(master);
    if (!in_dev)
        return be32{};
    in_ifaddr* ifa;
    in_dev_for_each_ifa_rcu(ifa, in_dev)
    {
        if (ifa->ifa_flags & IFA_F_SECONDARY)
            continue;
        if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope)
            return ifa->ifa_local;
    }
    return be32{};
}

}  // namespace

be32 inet_select_addr(const net_device* dev, be32 dst, int scope)
{
    struct net* net = dev_net(dev);
    be32 addr{};
    rcu_read_lock();
    in_device* in_dev = __in_dev_get_rcu(dev);
    int localnet_scope = RT_SCOPE_HOST;
    if (in_dev) {
        if (IN_DEV_ROUTE_LOCALNET(in_dev))
            localnet_scope = RT_SCOPE_LINK;
        addr = in_dev_select_addr(in_dev, dst, scope, localnet_scope);
    }
    if (!u32(addr)) {
        int master_idx = l3mdev_master_ifindex_rcu(dev);
        if (master_idx) {
            if (net_device* master = dev_get_by_index_rcu(net, master_idx))
                addr = l3mdev_master_addr(master, scope);
        }
    }
    if (!u32(addr)) {
        // Any device of the namespace under the same layer-3 master.
        int master_idx = l3mdev_master_ifindex_rcu(dev);
        for_each_netdev(net, d)
        {
            if (l3mdev_master_ifindex_rcu(d) != master_idx)
                continue;
            in_device* id = __in_dev_get_rcu(d);
            if (!id)
                continue;
            int ls = IN_DEV_ROUTE_LOCALNET(id) ? RT_SCOPE_LINK : RT_SCOPE_HOST;
            addr = in_dev_select_addr(id, dst, scope, ls);
            if (u32(addr))
                break;
        }
    }
    rcu_read_unlock();
    return addr;
}

namespace {

be32 confirm_addr_indev(in_device* in_dev, be32 dst, be32 local, int scope)
{
    int localnet_scope = IN_DEV_ROUTE_LOCALNET(in_dev) ? RT_SCOPE_LINK : RT_SCOPE_HOST;
    be32 addr{};
    bool same = false;
    in_ifaddr* ifa;
    in_dev_for_each_ifa_rcu(ifa, in_dev)
    {
        int min = min_scope(ifa->ifa_scope, localnet_scope);
        if (!u32(addr) && (!u32(local) || ifa->ifa_local == local) && min <= scope) {
            addr = ifa->ifa_local;
            if (same)
                break;
        }
        if (!same) {
            same = (!u32(local) || inet_ifa_match(local, ifa)) && (!u32(dst) || inet_ifa_match(dst, ifa));
            if (same && u32(addr)) {
                if (u32(local) || !u32(dst))
                    break;
                // The candidate itself lies in this prefix.
                if (inet_ifa_match(addr, ifa))
                    break;
                if (min <= scope) {
                    addr = ifa->ifa_local;
                    break;
                }
                same = false;
            }
        }
    }
    return same ? addr : be32{};
}

}  // namespace

be32 inet_confirm_addr(struct net* net, in_device* in_dev, be32 dst, be32 local, int scope)
{
    if (in_dev)
        return confirm_addr_indev(in_dev, dst, local, scope);
    be32 addr{};
    rcu_read_lock();
    for_each_netdev(net, dev)
    {
        in_dev = __in_dev_get_rcu(dev);
        if (in_dev) {
            addr = confirm_addr_indev(in_dev, dst, local, scope);
            if (u32(addr))
                break;
        }
    }
    rcu_read_unlock();
    return addr;
}

// ---- Device events ----

namespace {

// Relabels the addresses after a rename: the first takes the name, later
// ones keep their ":suffix" or get ":N" (N their 1-based position).
void inetdev_changename(net_device* dev, in_device* in_dev)
{
    int named = 0;
    in_ifaddr* ifa;
    in_dev_for_each_ifa_rtnl(ifa, in_dev)
    {
        char old[IFNAMSIZ];
        memcpy(old, ifa->ifa_label, IFNAMSIZ);
        memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
        if (named++ == 0)
            goto skip;
        {
            const char* dot = strchr(old, ':');
            char suffix[IFNAMSIZ];
            if (!dot) {
                snprintf(suffix, sizeof(suffix), ":%d", named);
                dot = suffix;
            }
            size_t dlen = strlen(dot);
            size_t nlen = strlen(ifa->ifa_label);
            if (nlen + dlen > IFNAMSIZ - 1)
                nlen = IFNAMSIZ - 1 - dlen;
            memcpy(ifa->ifa_label + nlen, dot, dlen + 1);
        }
    skip:
        rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
    }
}

// Marks every ARP parameter explicitly set.
void arp_parms_setall(neigh_parms* p)
{
    if (p)
        p->values_set = ~0ul;
}

void inetdev_send_gratuitous_arp(net_device* dev, in_device* in_dev)
{
    in_ifaddr* ifa;
    in_dev_for_each_ifa_rtnl(ifa, in_dev)
    {
        arp_send(ARPOP_REQUEST, ETH_P_ARP, ifa->ifa_local, dev, ifa->ifa_local, nullptr, dev->dev_addr, nullptr);
    }
}

// 127.0.0.1/8, scope host, on a loopback device coming up.
void inetdev_add_loopback_addr(net_device* dev, in_device* in_dev)
{
    in_ifaddr* ifa = inet_alloc_ifa();
    if (!ifa)
        return;
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;
    ifa->ifa_local = ifa->ifa_address = cpu_to_be32(0x7F000001u);
    ifa->ifa_prefixlen = 8;
    ifa->ifa_mask = inet_make_mask(8);
    ifa->ifa_scope = RT_SCOPE_HOST;
    memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
    set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    ipv4_devconf_setall(in_dev);
    arp_parms_setall(in_dev->arp_parms);
    inet_insert_ifa(ifa);
}

int inetdev_event_new(net_device* dev, unsigned long event)
{
    if (event == NETDEV_REGISTER) {
        in_device* in_dev = inetdev_init(dev);
        if (IS_ERR(in_dev))
            return notifier_from_errno(int(PTR_ERR(in_dev)));
        if (dev->flags & IFF_LOOPBACK) {
            IN_DEV_CONF_SET(in_dev, NOXFRM, 1);
            IN_DEV_CONF_SET(in_dev, NOPOLICY, 1);
        }
    } else if (event == NETDEV_CHANGEMTU) {
        // Re-enabling IPv4 when the MTU grows back.
        if (dev->mtu >= IPV4_MIN_MTU) {
            in_device* in_dev = inetdev_init(dev);
            if (IS_ERR(in_dev))
                return notifier_from_errno(int(PTR_ERR(in_dev)));
        }
    }
    return NOTIFY_DONE;
}

int inetdev_event(notifier_block*, unsigned long event, void* ptr)
{
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    in_device* in_dev = __in_dev_get_rtnl(dev);
    ASSERT_RTNL();
    if (!in_dev)
        return inetdev_event_new(dev, event);

    switch (event) {
    case NETDEV_REGISTER:
        RCU_INIT_POINTER(dev->ip_ptr, static_cast<void*>(nullptr));
        break;
    case NETDEV_UP:
        if (dev->mtu < IPV4_MIN_MTU)
            break;
        if (dev->flags & IFF_LOOPBACK)
            inetdev_add_loopback_addr(dev, in_dev);
        ip_mc_up(in_dev);
        [[fallthrough]];
    case NETDEV_CHANGEADDR:
        if (!IN_DEV_ARP_NOTIFY(in_dev))
            break;
        [[fallthrough]];
    case NETDEV_NOTIFY_PEERS:
        inetdev_send_gratuitous_arp(dev, in_dev);
        break;
    case NETDEV_DOWN:
        ip_mc_down(in_dev);
        break;
    case NETDEV_PRE_TYPE_CHANGE:
        ip_mc_unmap(in_dev);
        break;
    case NETDEV_POST_TYPE_CHANGE:
        ip_mc_remap(in_dev);
        break;
    case NETDEV_CHANGEMTU:
        if (dev->mtu >= IPV4_MIN_MTU)
            break;
        // An MTU below 68 cannot carry IPv4: the state goes.
        [[fallthrough]];
    case NETDEV_UNREGISTER:
        inetdev_destroy(in_dev);
        break;
    case NETDEV_CHANGENAME:
        inetdev_changename(dev, in_dev);
        devinet_sysctl_unregister(in_dev);
        devinet_sysctl_register(in_dev);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

notifier_block ip_netdev_notifier = {.notifier_call = inetdev_event};

}  // namespace

// ---- Start-up ----

void devinet_init()
{
    for (auto& head : inet_addr_lst)
        INIT_HLIST_HEAD(&head);
    if (devinet_conf_pernet_init())
        pr_err("devinet: cannot register the per-namespace configuration\n");
    if (register_netdevice_notifier(&ip_netdev_notifier))
        pr_err("devinet: cannot register the device notifier\n");
    INIT_DELAYED_WORK(&check_lifetime_work, check_lifetime);
    queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
    devinet_msg_init();
    devinet_conf_msg_init();
}

int inet_blackhole_dev_init()
{
    rtnl_lock();
    in_device* in_dev = inetdev_init(blackhole_netdev);
    rtnl_unlock();
    return IS_ERR(in_dev) ? int(PTR_ERR(in_dev)) : 0;
}

}  // namespace orvek
