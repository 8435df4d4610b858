// IGMP and MLD snooping: control. Snooping switched on and off for the
// bridge, per VLAN and per port; the bridge, port and VLAN contexts opened
// and stopped with their devices, ports and VLAN states; the all-snoopers
// groups the bridge joins while it snoops; the query interval setters; and
// the calls other subsystems make to learn what snooping knows.
//
// Configuration runs under RTNL and takes the bridge's multicast lock
// (bottom-half form) for the contexts' state; the exported queries read
// under RCU.
#include <orvek/addrconf.h>
#include <orvek/export.h>
#include <orvek/igmp.h>
#include <orvek/inetdevice.h>
#include <orvek/ipv6.h>
#include <orvek/jiffies.h>
#include <orvek/mld.h>
#include <orvek/netlink.h>
#include <orvek/percpu_alloc.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/switchdev.h>

#include "br_multicast_internal.h"

namespace orvek {

// ---- Contexts opened and stopped ----

namespace {

// A bridge context starts: both own queries fire at once while snooping is
// on (lock held).
void __br_multicast_open(net_bridge_mcast_ctx* brmctx)
{
    const bool on = br_opt_get(brmctx->br, BROPT_MULTICAST_ENABLED);
    br_multicast_open_query(&brmctx->ip4_own_query, on);
    br_multicast_open_query(&brmctx->ip6_own_query, on);
}

// A port context starts its queries and, when fixed as router port, joins
// its bridge context's router lists (lock held).
void __br_multicast_enable_port_ctx(net_bridge_mcast_port_ctx* pmctx)
{
    net_bridge* br = pmctx->port->br;
    if (!br_opt_get(br, BROPT_MULTICAST_ENABLED) || !netif_running(br->dev))
        return;
    br_multicast_enable_query(&pmctx->ip4_own_query);
    br_multicast_enable_query(&pmctx->ip6_own_query);
    if (pmctx->multicast_router == MDB_RTR_TYPE_PERM) {
        net_bridge_mcast_ctx* brmctx = br_multicast_bridge_ctx(pmctx);
        br_multicast_add_router(pmctx, &pmctx->ip4_rlist, &brmctx->ip4_mc_router_list);
        br_multicast_add_router(pmctx, &pmctx->ip6_rlist, &brmctx->ip6_mc_router_list);
    }
}

// Learned memberships (of the context's VLAN, for a port-VLAN context) go,
// the port stops being a router port and its own queries stop (lock held).
void __br_multicast_disable_port_ctx(net_bridge_mcast_port_ctx* pmctx)
{
    net_bridge_port* port = pmctx->port;
    const u16 vid = br_multicast_port_ctx_is_vlan(pmctx) ? pmctx->vlan->vid : 0;
    net_bridge_port_group* pg;
    hlist_node* n;
    hlist_for_each_entry_safe(pg, n, &port->mglist, mglist) {
        if (pg->flags & MDB_PG_FLAGS_PERMANENT)
            continue;
        if (br_multicast_port_ctx_is_vlan(pmctx) && pg->key.addr.vid != vid)
            continue;
        br_multicast_find_del_pg(port->br, pg);
    }
    bool del = br_multicast_rport_del(&pmctx->ip4_rlist);
    timer_delete(&pmctx->ip4_mc_router_timer);
    timer_delete(&pmctx->ip4_own_query.tmr);
    del |= br_multicast_rport_del(&pmctx->ip6_rlist);
    timer_delete(&pmctx->ip6_mc_router_timer);
    timer_delete(&pmctx->ip6_own_query.tmr);
    if (del)
        br_multicast_rport_del_notify(pmctx);
}

// Calls fn on each bridge context that snoops: with per-VLAN snooping the
// context of every bridge VLAN entry whose snooping is on, else the bridge's
// own.
template <class Fn>
void br_multicast_for_each_bridge_ctx(net_bridge* br, Fn fn)
{
    if (!br_opt_get(br, BROPT_MCAST_VLAN_SNOOPING_ENABLED)) {
        fn(&br->multicast_ctx);
        return;
    }
    net_bridge_vlan_group* vg = br_vlan_group(br);
    if (!vg)
        return;
    net_bridge_vlan* vlan;
    list_for_each_entry(vlan, &vg->vlan_list, vlist)
        if (br_vlan_is_brentry(vlan) && !br_multicast_ctx_vlan_disabled(&vlan->br_mcast_ctx))
            fn(&vlan->br_mcast_ctx);
}

// Tells switch drivers whether snooping is off.
int br_mc_disabled_update(net_device* dev, bool value, netlink_ext_ack* extack)
{
    switchdev_attr attr{};
    attr.orig_dev = dev;
    attr.id = SWITCHDEV_ATTR_ID_BRIDGE_MC_DISABLED;
    attr.flags = SWITCHDEV_F_DEFER;
    attr.u.mc_disabled = !value;
    return switchdev_port_attr_set(dev, &attr, extack);
}

}  // namespace

void br_multicast_open(net_bridge* br)
{
    ASSERT_RTNL();
    spin_bh_guard g(&br->multicast_lock);
    br_multicast_for_each_bridge_ctx(br, __br_multicast_open);
}

void br_multicast_stop(net_bridge* br)
{
    ASSERT_RTNL();
    br_multicast_for_each_bridge_ctx(br, br_multicast_stop_ctx);
}

void br_multicast_dev_del(net_bridge* br)
{
    hlist_head list;
    INIT_HLIST_HEAD(&list);
    {
        spin_bh_guard g(&br->multicast_lock);
        net_bridge_mdb_entry* mp;
        hlist_node* tmp;
        hlist_for_each_entry_safe(mp, tmp, &br->mdb_list, mdb_node)
            br_multicast_del_mdb_entry(mp);
        hlist_move_list(&br->mcast_gc_list, &list);
    }
    br_multicast_ctx_deinit(&br->multicast_ctx);
    br_multicast_gc(&list);
    cancel_work_sync(&br->mcast_gc_work);
    // A bridge that never ran can still have querier timers armed (the
    // querier switched on while it was down): none may outlive the record.
    br_multicast_stop_ctx(&br->multicast_ctx);
    rcu_barrier();
}

int br_multicast_add_port(net_bridge_port* port)
{
    port->mcast_eht_hosts_limit = BR_MCAST_DEFAULT_EHT_HOSTS_LIMIT;
    INIT_HLIST_HEAD(&port->mglist);
    br_multicast_port_ctx_init(port, nullptr, &port->multicast_ctx);
    int err = br_mc_disabled_update(port->dev, br_opt_get(port->br, BROPT_MULTICAST_ENABLED), nullptr);
    if (err && err != -EOPNOTSUPP)
        return err;
    port->mcast_stats = static_cast<bridge_mcast_stats*>(__alloc_percpu(sizeof(bridge_mcast_stats),
                                                                        alignof(bridge_mcast_stats)));
    if (!port->mcast_stats)
        return -ENOMEM;
    return 0;
}

void br_multicast_del_port(net_bridge_port* port)
{
    net_bridge* br = port->br;
    {
        spin_bh_guard g(&br->multicast_lock);
        net_bridge_port_group* pg;
        hlist_node* n;
        hlist_for_each_entry_safe(pg, n, &port->mglist, mglist)
            br_multicast_find_del_pg(br, pg);
    }
    flush_work(&br->mcast_gc_work);
    br_multicast_port_ctx_deinit(&port->multicast_ctx);
}

void br_multicast_enable_port_ctx(net_bridge_mcast_port_ctx* pmctx)
{
    spin_bh_guard g(&pmctx->port->br->multicast_lock);
    if (br_multicast_port_ctx_vlan_disabled(pmctx))
        return;
    __br_multicast_enable_port_ctx(pmctx);
}

void br_multicast_disable_port_ctx(net_bridge_mcast_port_ctx* pmctx)
{
    spin_bh_guard g(&pmctx->port->br->multicast_lock);
    if (br_multicast_port_ctx_vlan_disabled(pmctx))
        return;
    __br_multicast_disable_port_ctx(pmctx);
}

// ---- Ports and VLANs ----

namespace {

// With per-VLAN snooping each port VLAN's context follows its VLAN's STP
// state; without, the port's own context follows the port.
void br_multicast_toggle_port(net_bridge_port* port, bool on)
{
    if (br_opt_get(port->br, BROPT_MCAST_VLAN_SNOOPING_ENABLED)) {
        rcu_read_guard rcu;
        net_bridge_vlan_group* vg = nbp_vlan_group_rcu(port);
        if (!vg)
            return;
        net_bridge_vlan* vlan;
        list_for_each_entry_rcu(vlan, &vg->vlan_list, vlist) {
            if (on && br_vlan_state_allowed(READ_ONCE(vlan->state), true))
                br_multicast_enable_port_ctx(&vlan->port_mcast_ctx);
            else
                br_multicast_disable_port_ctx(&vlan->port_mcast_ctx);
        }
        return;
    }
    if (on)
        br_multicast_enable_port_ctx(&port->multicast_ctx);
    else
        br_multicast_disable_port_ctx(&port->multicast_ctx);
}

}  // namespace

void br_multicast_enable_port(net_bridge_port* port) { br_multicast_toggle_port(port, true); }

void br_multicast_disable_port(net_bridge_port* port) { br_multicast_toggle_port(port, false); }

void br_multicast_update_vlan_mcast_ctx(net_bridge_vlan* v, u8 state)
{
    if (!br_vlan_should_use(v) || br_vlan_is_master(v))
        return;
    if (!br_opt_get(v->port->br, BROPT_MCAST_VLAN_SNOOPING_ENABLED))
        return;
    // A VLAN that stops forwarding keeps its context: stopped contexts send
    // no queries, so its timers run out by themselves.
    if (br_vlan_state_allowed(state, true))
        br_multicast_enable_port_ctx(&v->port_mcast_ctx);
}

void br_multicast_toggle_one_vlan(net_bridge_vlan* vlan, bool on)
{
    if (!!(vlan->priv_flags & BR_VLFLAG_MCAST_ENABLED) == on)
        return;
    if (br_vlan_is_master(vlan)) {
        net_bridge* br = vlan->br;
        if (!br_vlan_is_brentry(vlan) || (on && br_multicast_ctx_vlan_global_disabled(&vlan->br_mcast_ctx)))
            return;
        {
            spin_bh_guard g(&br->multicast_lock);
            vlan->priv_flags ^= BR_VLFLAG_MCAST_ENABLED;
            if (on)
                __br_multicast_open(&vlan->br_mcast_ctx);
        }
        if (!on)
            br_multicast_stop_ctx(&vlan->br_mcast_ctx);
        return;
    }
    net_bridge* br = vlan->port->br;
    if (on && br_multicast_ctx_vlan_global_disabled(&vlan->brvlan->br_mcast_ctx))
        return;
    spin_bh_guard g(&br->multicast_lock);
    vlan->priv_flags ^= BR_VLFLAG_MCAST_ENABLED;
    if (on)
        __br_multicast_enable_port_ctx(&vlan->port_mcast_ctx);
    else
        __br_multicast_disable_port_ctx(&vlan->port_mcast_ctx);
}

namespace {

void br_multicast_toggle_vlan(net_bridge_vlan* vlan, bool on)
{
    if (WARN_ON(!br_vlan_is_master(vlan)))
        return;
    net_bridge* br = vlan->br;
    net_bridge_port* p;
    list_for_each_entry(p, &br->port_list, list) {
        net_bridge_vlan* vport = br_vlan_find(nbp_vlan_group(p), vlan->vid);
        if (vport)
            br_multicast_toggle_one_vlan(vport, on);
    }
    if (br_vlan_is_brentry(vlan))
        br_multicast_toggle_one_vlan(vlan, on);
}

}  // namespace

int br_multicast_toggle_vlan_snooping(net_bridge* br, bool on, netlink_ext_ack* extack)
{
    if (br_opt_get(br, BROPT_MCAST_VLAN_SNOOPING_ENABLED) == on)
        return 0;
    if (on && !br_opt_get(br, BROPT_VLAN_ENABLED)) {
        nl_set_err_msg(extack, "bridge: Cannot enable multicast vlan snooping with vlan filtering disabled");
        return -EINVAL;
    }
    net_bridge_vlan_group* vg = br_vlan_group(br);
    if (!vg)
        return 0;
    br_opt_toggle(br, BROPT_MCAST_VLAN_SNOOPING_ENABLED, on);
    // The bridge's own contexts stand still while the VLANs' run.
    if (on) {
        br_multicast_stop_ctx(&br->multicast_ctx);
    } else {
        spin_bh_guard g(&br->multicast_lock);
        __br_multicast_open(&br->multicast_ctx);
    }
    net_bridge_port* p;
    list_for_each_entry(p, &br->port_list, list) {
        if (on)
            br_multicast_disable_port_ctx(&p->multicast_ctx);
        else
            br_multicast_enable_port_ctx(&p->multicast_ctx);
    }
    net_bridge_vlan* vlan;
    list_for_each_entry(vlan, &vg->vlan_list, vlist)
        br_multicast_toggle_vlan(vlan, on);
    return 0;
}

bool br_multicast_toggle_global_vlan(net_bridge_vlan* vlan, bool on)
{
    ASSERT_RTNL();
    if (!!(vlan->priv_flags & BR_VLFLAG_GLOBAL_MCAST_ENABLED) == on)
        return false;
    vlan->priv_flags ^= BR_VLFLAG_GLOBAL_MCAST_ENABLED;
    br_multicast_toggle_vlan(vlan, on);
    return true;
}

u32 br_multicast_ngroups_get(const net_bridge_mcast_port_ctx* pmctx) { return READ_ONCE(pmctx->mcast_n_groups); }

void br_multicast_ngroups_set_max(net_bridge_mcast_port_ctx* pmctx, u32 max)
{
    WRITE_ONCE(pmctx->mcast_max_groups, max);
}

u32 br_multicast_ngroups_get_max(const net_bridge_mcast_port_ctx* pmctx)
{
    return READ_ONCE(pmctx->mcast_max_groups);
}

// ---- Snooping on and off, the all-snoopers groups, setters, queries ----

namespace {

constexpr unsigned long BR_MULTICAST_QUERY_INTVL_MIN = 100;      // 1 s

constexpr unsigned long BR_MULTICAST_QUERY_INTVL_MAX = 8640000;  // a day

unsigned long clamp_query_intvl(net_bridge* br, unsigned long val, const char* what)
{
    // Hundredths of a second are ticks of this system's clock.
    unsigned long t = val;
    if (t < BR_MULTICAST_QUERY_INTVL_MIN) {
        pr_info("%s: trying to set multicast %squery interval below minimum, setting to %lu (%ums)\n",
                br->dev->name, what, BR_MULTICAST_QUERY_INTVL_MIN,
                jiffies_to_msecs(BR_MULTICAST_QUERY_INTVL_MIN));
        t = BR_MULTICAST_QUERY_INTVL_MIN;
    }
    if (t > BR_MULTICAST_QUERY_INTVL_MAX) {
        pr_info("%s: trying to set multicast %squery interval above maximum, setting to %lu (%ums)\n",
                br->dev->name, what, BR_MULTICAST_QUERY_INTVL_MAX,
                jiffies_to_msecs(BR_MULTICAST_QUERY_INTVL_MAX));
        t = BR_MULTICAST_QUERY_INTVL_MAX;
    }
    return t;
}

}  // namespace

void br_multicast_join_snoopers(net_bridge* br)
{
    if (in_device* in_dev = in_dev_get(br->dev)) {
        __ip_mc_inc_group(in_dev, BR_ALL_SNOOPERS4, GFP_ATOMIC);
        in_dev_put(in_dev);
    }
    const in6_addr a = br_all_snoopers6();
    ipv6_dev_mc_inc(br->dev, &a);
}

void br_multicast_leave_snoopers(net_bridge* br)
{
    if (in_device* in_dev = in_dev_get(br->dev)) {
        __ip_mc_dec_group(in_dev, BR_ALL_SNOOPERS4, GFP_ATOMIC);
        in_dev_put(in_dev);
    } else {
        pr_warn("%s: no IPv4 configuration to leave the all-snoopers group\n", br->dev->name);
    }
    const in6_addr a = br_all_snoopers6();
    ipv6_dev_mc_dec(br->dev, &a);
}

// Snooping on or off for the whole bridge: learned memberships and router
// ports go with it, queries start again with it. The bridge is a member of
// the all-snoopers groups exactly while its device runs with snooping on.
int br_multicast_toggle(net_bridge* br, unsigned long val, netlink_ext_ack* extack)
{
    const bool on = val != 0;
    bool change_snoopers = false;
    {
        spin_bh_guard g(&br->multicast_lock);
        if (br_opt_get(br, BROPT_MULTICAST_ENABLED) == on)
            return 0;
        int err = br_mc_disabled_update(br->dev, on, extack);
        if (err && err != -EOPNOTSUPP)
            return err;
        br_opt_toggle(br, BROPT_MULTICAST_ENABLED, on);
        const bool vlan_snooping = br_opt_get(br, BROPT_MCAST_VLAN_SNOOPING_ENABLED);
        net_bridge_port* port;
        if (on) {
            if (!netif_running(br->dev))
                return 0;
            change_snoopers = true;
            br_multicast_for_each_bridge_ctx(br, __br_multicast_open);
            if (!vlan_snooping)
                list_for_each_entry(port, &br->port_list, list)
                    __br_multicast_enable_port_ctx(&port->multicast_ctx);
        } else {
            change_snoopers = netif_running(br->dev);
            if (!vlan_snooping)
                list_for_each_entry(port, &br->port_list, list)
                    __br_multicast_disable_port_ctx(&port->multicast_ctx);
        }
    }
    // Joining can make the bridge receive its own report, which takes the
    // multicast lock.
    if (change_snoopers) {
        if (on)
            br_multicast_join_snoopers(br);
        else
            br_multicast_leave_snoopers(br);
    }
    return 0;
}

int br_multicast_set_query_intvl(net_bridge_mcast_ctx* brmctx, unsigned long val)
{
    WRITE_ONCE(brmctx->multicast_query_interval, clamp_query_intvl(brmctx->br, val, ""));
    return 0;
}

int br_multicast_set_startup_query_intvl(net_bridge_mcast_ctx* brmctx, unsigned long val)
{
    WRITE_ONCE(brmctx->multicast_startup_query_interval, clamp_query_intvl(brmctx->br, val, "startup "));
    return 0;
}

bool br_multicast_enabled(const net_device* dev)
{
    const auto* br = static_cast<const net_bridge*>(netdev_priv(dev));
    return br_opt_get(br, BROPT_MULTICAST_ENABLED);
}

int br_multicast_list_adjacent(net_device* dev, list_head* list)
{
    if (!list)
        return 0;
    rcu_read_guard rcu;
    net_bridge_port* port = br_port_get_check_rcu(dev);
    if (!port || !port->br)
        return 0;
    int count = 0;
    net_bridge_port* p;
    list_for_each_entry_rcu(p, &port->br->port_list, list) {
        if (!p->dev || p == port)
            continue;
        net_bridge_port_group* group;
        hlist_for_each_entry_rcu(group, &p->mglist, mglist) {
            auto* entry = static_cast<br_ip_list*>(kmalloc(sizeof(br_ip_list), GFP_ATOMIC));
            if (!entry)
                return count;
            entry->addr = group->key.addr;
            list_add(&entry->list, list);
            count++;
        }
    }
    return count;
}

bool br_multicast_has_router_adjacent(net_device* dev, int proto)
{
    rcu_read_guard rcu;
    net_bridge_port* port = br_port_get_check_rcu(dev);
    if (!port)
        return false;
    net_bridge_mcast_ctx* brmctx = &port->br->multicast_ctx;
    net_bridge_mcast_port_ctx* pmctx;
    switch (proto) {
    case ETH_P_IP:
        hlist_for_each_entry_rcu(pmctx, &brmctx->ip4_mc_router_list, ip4_rlist)
            if (pmctx->port != port)
                return true;
        return false;
    case ETH_P_IPV6:
        hlist_for_each_entry_rcu(pmctx, &brmctx->ip6_mc_router_list, ip6_rlist)
            if (pmctx->port != port)
                return true;
        return false;
    }
    // Other protocols are not snooped: a router may be anywhere.
    return true;
}

bool br_multicast_has_querier_adjacent(net_device* dev, int proto)
{
    rcu_read_guard rcu;
    net_bridge_port* port = br_port_get_check_rcu(dev);
    if (!port)
        return false;
    net_bridge_mcast_ctx* brmctx = &port->br->multicast_ctx;
    switch (proto) {
    case ETH_P_IP:
        return timer_pending(&brmctx->ip4_other_query.tmr) &&
               READ_ONCE(brmctx->ip4_querier.port_ifidx) != port->dev->ifindex;
    case ETH_P_IPV6:
        return timer_pending(&brmctx->ip6_other_query.tmr) &&
               READ_ONCE(brmctx->ip6_querier.port_ifidx) != port->dev->ifindex;
    }
    return false;
}

bool br_multicast_has_querier_anywhere(net_device* dev, int proto)
{
    rcu_read_guard rcu;
    net_bridge_port* port = br_port_get_check_rcu(dev);
    if (!port || (proto != ETH_P_IP && proto != ETH_P_IPV6))
        return false;
    ethhdr eth{};
    eth.h_proto = cpu_to_be16(u16(proto));
    return br_multicast_querier_exists(&port->br->multicast_ctx, &eth, nullptr);
}

// What loadable modules may bind to here (the declarations are this
// subsystem's own).
EXPORT_SYMBOL(br_multicast_enabled);
EXPORT_SYMBOL(br_multicast_has_querier_adjacent);
EXPORT_SYMBOL(br_multicast_has_querier_anywhere);
EXPORT_SYMBOL(br_multicast_has_router_adjacent);
EXPORT_SYMBOL(br_multicast_list_adjacent);

}  // namespace orvek
