// IGMP and MLD snooping: the multicast database (groups and the ports that
// want them), membership reports and leaves, explicit tracking of the hosts
// behind fast-leave ports, the querier with its timers and election, the
// multicast router ports, the wake-up call, snooping on and off, and the
// IGMP/MLD statistics.
//
// Changes run under the bridge's multicast lock (bottom-half form in process
// context, plain in timers and the receive path); the data path reads the
// database and the router lists under RCU. Removed records are destroyed by
// a work item after a grace period, their timers shut down first.
#include <orvek/addrconf.h>
#include <orvek/etherdevice.h>
#include <orvek/export.h>
#include <orvek/if_vlan.h>
#include <orvek/igmp.h>
#include <orvek/inetdevice.h>
#include <orvek/ip.h>
#include <orvek/ipv6.h>
#include <orvek/jiffies.h>
#include <orvek/mld.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/netfilter.h>
#include <orvek/nh_fields.h>
#include <orvek/cpumask.h>
#include <orvek/percpu.h>
#include <orvek/percpu_alloc.h>
#include <orvek/random.h>
#include <orvek/rcupdate.h>
#include <orvek/seqlock.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/switchdev.h>
#include <orvek/icmpv6.h>

#include "br_private.h"

namespace orvek {

namespace {

constexpr be16 P_IP = cpu_to_be16(ETH_P_IP);
constexpr be16 P_IPV6 = cpu_to_be16(ETH_P_IPV6);

constinit const rhashtable_params br_mdb_rht_params = {
    .key_len = sizeof(br_ip),
    .key_offset = u16(offsetof(net_bridge_mdb_entry, addr)),
    .head_offset = u16(offsetof(net_bridge_mdb_entry, rhnode)),
    .automatic_shrinking = true,
};

constinit const rhashtable_params br_sg_port_rht_params = {
    .key_len = sizeof(net_bridge_port_group_sg_key),
    .key_offset = u16(offsetof(net_bridge_port_group, key)),
    .head_offset = u16(offsetof(net_bridge_port_group, rhnode)),
    .automatic_shrinking = true,
};

bool ipv4_local_mc(be32 a) { return (be32_to_cpu(a) & 0xffffff00u) == 0xe0000000u; }
bool ipv6_all_nodes(const in6_addr* a)
{
    static constexpr u8 all[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return !memcmp(a->s6_addr, all, 16);
}

// The bridge context a port context belongs to: its VLAN's master entry's
// for a port-VLAN context, else the bridge's own.
net_bridge_mcast_ctx* global_ctx(net_bridge_mcast_port_ctx* pmctx)
{
    if (br_multicast_port_ctx_is_vlan(pmctx))
        return &pmctx->vlan->brvlan->br_mcast_ctx;
    return &pmctx->port->br->multicast_ctx;
}

unsigned long lmqt(const net_bridge_mcast_ctx* c)
{
    return c->multicast_last_member_count * c->multicast_last_member_interval;
}

bool ctx_should_use(const net_bridge_mcast_ctx* brmctx, const net_bridge_mcast_port_ctx* pmctx)
{
    if (!netif_running(brmctx->br->dev))
        return false;
    if (pmctx)
        return !br_multicast_port_ctx_state_disabled(pmctx);
    return !br_multicast_ctx_vlan_disabled(brmctx);
}

bool port_ctx_stopped(const net_bridge_mcast_port_ctx* pmctx) { return br_multicast_port_ctx_state_stopped(pmctx); }

// The port context a port group is learned in: the port's own, or with
// per-VLAN snooping the port entry's of its VID (none while that VLAN's
// snooping is off or the entry is gone).
net_bridge_mcast_port_ctx* br_multicast_pg_to_port_ctx(const net_bridge_port_group* pg)
{
    net_bridge_port* port = pg->key.port;
    if (!pg->key.addr.vid || !br_opt_get(port->br, BROPT_MCAST_VLAN_SNOOPING_ENABLED))
        return &port->multicast_ctx;
    net_bridge_vlan* v = br_vlan_find(nbp_vlan_group(port), pg->key.addr.vid);
    if (!v || br_multicast_port_ctx_vlan_disabled(&v->port_mcast_ctx))
        return nullptr;
    return &v->port_mcast_ctx;
}

// The port-VLAN context of a port's VID, if the port has that VLAN.
net_bridge_mcast_port_ctx* port_vlan_ctx(net_bridge_port* port, u16 vid)
{
    if (!vid)
        return nullptr;
    net_bridge_vlan_group* vg = nbp_vlan_group(port);
    net_bridge_vlan* v = vg ? br_vlan_find(vg, vid) : nullptr;
    return v ? &v->port_mcast_ctx : nullptr;
}

void mcast_gc_queue(net_bridge* br, net_bridge_mcast_gc* gc)
{
    hlist_add_head(&gc->gc_node, &br->mcast_gc_list);
    queue_work(system_long_wq, &br->mcast_gc_work);
}

// ---- Destruction ----

void mdb_free_rcu(rcu_head* h) { kfree(container_of(h, net_bridge_mdb_entry, rcu)); }
void pg_free_rcu(rcu_head* h) { kfree(container_of(h, net_bridge_port_group, rcu)); }
void src_free_rcu(rcu_head* h) { kfree(container_of(h, net_bridge_group_src, rcu)); }

void br_multicast_destroy_mdb_entry(net_bridge_mcast_gc* gc)
{
    auto* mp = container_of(gc, net_bridge_mdb_entry, mcast_gc);
    WARN_ON(!hlist_unhashed(&mp->mdb_node));
    WARN_ON(mp->ports);
    timer_shutdown_sync(&mp->tmr);
    call_rcu(&mp->rcu, mdb_free_rcu);
}

void br_multicast_destroy_port_group(net_bridge_mcast_gc* gc)
{
    auto* pg = container_of(gc, net_bridge_port_group, mcast_gc);
    WARN_ON(!hlist_unhashed(&pg->mglist));
    WARN_ON(!hlist_empty(&pg->src_list));
    timer_shutdown_sync(&pg->rexmit_timer);
    timer_shutdown_sync(&pg->tmr);
    call_rcu(&pg->rcu, pg_free_rcu);
}

void br_multicast_destroy_group_src(net_bridge_mcast_gc* gc)
{
    auto* src = container_of(gc, net_bridge_group_src, mcast_gc);
    WARN_ON(!hlist_unhashed(&src->node));
    timer_shutdown_sync(&src->tmr);
    call_rcu(&src->rcu, src_free_rcu);
}

void br_multicast_gc(hlist_head* head)
{
    net_bridge_mcast_gc* gc;
    hlist_node* tmp;
    hlist_for_each_entry_safe(gc, tmp, head, gc_node) {
        hlist_del_init(&gc->gc_node);
        gc->destroy(gc);
    }
}

void br_multicast_gc_work(work_struct* work)
{
    net_bridge* br = container_of(work, net_bridge, mcast_gc_work);
    hlist_head list;
    INIT_HLIST_HEAD(&list);
    {
        spin_bh_guard g(&br->multicast_lock);
        hlist_move_list(&br->mcast_gc_list, &list);
    }
    br_multicast_gc(&list);
}

// ---- Group counting ----

int br_multicast_port_ngroups_inc_one(net_bridge_mcast_port_ctx* pmctx, netlink_ext_ack* extack,
                                      const char* what)
{
    const u32 max = READ_ONCE(pmctx->mcast_max_groups);
    const u32 n = READ_ONCE(pmctx->mcast_n_groups);
    if (!br_multicast_port_ctx_vlan_disabled(pmctx) && max && n >= max) {
        char msg[80];
        int len = snprintf(msg, sizeof(msg), "bridge: %s is already in %u groups, and mcast_max_groups=%u", what,
                           n, max);
        if (len >= int(sizeof(msg)))
            pr_warn_ratelimited("truncated extack: bridge: %s is already in %u groups, and mcast_max_groups=%u\n",
                                what, n, max);
        if (extack) {
            strscpy(extack->_msg_buf, msg, sizeof(extack->_msg_buf));
            nl_set_err_msg(extack, extack->_msg_buf);
        }
        return -E2BIG;
    }
    WRITE_ONCE(pmctx->mcast_n_groups, n + 1);
    return 0;
}

void br_multicast_port_ngroups_dec_one(net_bridge_mcast_port_ctx* pmctx)
{
    const u32 n = READ_ONCE(pmctx->mcast_n_groups);
    if (WARN_ON(n == 0))
        return;
    WRITE_ONCE(pmctx->mcast_n_groups, n - 1);
}

// A port group of the VID goes: the port-VLAN count, then the port's own.
void br_multicast_port_ngroups_dec(net_bridge_port* port, u16 vid)
{
    if (net_bridge_mcast_port_ctx* vctx = port_vlan_ctx(port, vid))
        br_multicast_port_ngroups_dec_one(vctx);
    br_multicast_port_ngroups_dec_one(&port->multicast_ctx);
}

// ---- Lookups ----

net_bridge_port_group* br_sg_port_find(net_bridge* br, const net_bridge_port_group_sg_key* key)
{
    return static_cast<net_bridge_port_group*>(rhashtable_lookup_fast(&br->sg_port_tbl, key, br_sg_port_rht_params));
}

// ---- Deletion ----

void br_multicast_fwd_src_remove(net_bridge_group_src* src, bool fastleave);
void br_multicast_fwd_src_handle(net_bridge_group_src* src);

void br_multicast_del_mdb_entry(net_bridge_mdb_entry* mp)
{
    net_bridge* br = mp->br;
    rhashtable_remove_fast(&br->mdb_hash_tbl, &mp->rhnode, br_mdb_rht_params);
    hlist_del_init_rcu(&mp->mdb_node);
    mcast_gc_queue(br, &mp->mcast_gc);
}

}  // namespace

void __br_multicast_del_group_src(net_bridge_group_src* src)
{
    net_bridge* br = src->pg->key.port->br;
    hlist_del_init_rcu(&src->node);
    src->pg->src_ents--;
    mcast_gc_queue(br, &src->mcast_gc);
}

void br_multicast_del_pg(net_bridge_mdb_entry* mp, net_bridge_port_group* pg, net_bridge_port_group** pp)
{
    net_bridge* br = pg->key.port->br;
    rcu_assign_pointer(*pp, pg->next);
    hlist_del_init(&pg->mglist);
    br_multicast_eht_clean_sets(pg);
    net_bridge_group_src* ent;
    hlist_node* tmp;
    hlist_for_each_entry_safe(ent, tmp, &pg->src_list, node) {
        br_multicast_fwd_src_remove(ent, false);
        __br_multicast_del_group_src(ent);
    }
    br_mdb_notify(br->dev, mp, pg, RTM_DELMDB);
    if (!br_multicast_is_star_g(&mp->addr)) {
        rhashtable_remove_fast(&br->sg_port_tbl, &pg->rhnode, br_sg_port_rht_params);
        bool only_excl = true;
        for (net_bridge_port_group* p = mp->ports; p; p = p->next)
            if (!(p->flags & (MDB_PG_FLAGS_STAR_EXCL | MDB_PG_FLAGS_PERMANENT)))
                only_excl = false;
        if (only_excl && mp->ports) {
            mp->host_joined = false;
            net_bridge_port_group** q = &mp->ports;
            while (net_bridge_port_group* p = *q) {
                if (!(p->flags & MDB_PG_FLAGS_PERMANENT))
                    br_multicast_del_pg(mp, p, q);
                else
                    q = &p->next;
            }
        }
    } else {
        br_multicast_star_g_handle_mode(pg, BR_MCAST_INCLUDE);
    }
    br_multicast_port_ngroups_dec(pg->key.port, pg->key.addr.vid);
    mcast_gc_queue(br, &pg->mcast_gc);
    if (!mp->ports && !mp->host_joined && netif_running(br->dev))
        mod_timer(&mp->tmr, jiffies);
}

namespace {

void br_multicast_find_del_pg(net_bridge* br, net_bridge_port_group* pg)
{
    net_bridge_mdb_entry* mp = br_mdb_ip_get(br, &pg->key.addr);
    if (WARN_ON(!mp))
        return;
    for (net_bridge_port_group** pp = &mp->ports; *pp; pp = &(*pp)->next) {
        if (*pp == pg) {
            br_multicast_del_pg(mp, pg, pp);
            return;
        }
    }
    WARN_ON(1);
}

// ---- Expiry ----

}  // namespace

void br_multicast_host_leave(net_bridge_mdb_entry* mp, bool notify)
{
    if (!mp->host_joined)
        return;
    mp->host_joined = false;
    if (br_multicast_is_star_g(&mp->addr))
        br_multicast_star_g_host_state(mp);
    if (notify)
        br_mdb_notify(mp->br->dev, mp, nullptr, RTM_DELMDB);
}

namespace {

void br_multicast_group_expired(timer* t)
{
    auto* mp = container_of(t, net_bridge_mdb_entry, tmr);
    net_bridge* br = mp->br;
    spin_guard g(&br->multicast_lock);
    if (hlist_unhashed(&mp->mdb_node) || !netif_running(br->dev) || timer_pending(&mp->tmr))
        return;
    br_multicast_host_leave(mp, true);
    if (mp->ports)
        return;
    br_multicast_del_mdb_entry(mp);
}

void br_multicast_port_group_expired(timer* t)
{
    auto* pg = container_of(t, net_bridge_port_group, tmr);
    net_bridge* br = pg->key.port->br;
    spin_guard g(&br->multicast_lock);
    if (!netif_running(br->dev) || timer_pending(&pg->tmr) || hlist_unhashed(&pg->mglist) ||
        (pg->flags & MDB_PG_FLAGS_PERMANENT))
        return;
    bool changed = pg->filter_mode == BR_MCAST_EXCLUDE;
    pg->filter_mode = BR_MCAST_INCLUDE;
    net_bridge_group_src* src;
    hlist_node* tmp;
    hlist_for_each_entry_safe(src, tmp, &pg->src_list, node) {
        if (!timer_pending(&src->tmr)) {
            br_multicast_fwd_src_remove(src, false);
            __br_multicast_del_group_src(src);
            changed = true;
        }
    }
    if (hlist_empty(&pg->src_list)) {
        br_multicast_find_del_pg(br, pg);
    } else if (changed) {
        net_bridge_mdb_entry* mp = br_mdb_ip_get(br, &pg->key.addr);
        if (WARN_ON(!mp))
            return;
        if (br_multicast_is_star_g(&pg->key.addr))
            br_multicast_star_g_handle_mode(pg, BR_MCAST_INCLUDE);
        br_mdb_notify(br->dev, mp, pg, RTM_NEWMDB);
    }
}

void br_multicast_group_src_expired(timer* t)
{
    auto* src = container_of(t, net_bridge_group_src, tmr);
    net_bridge* br = src->br;
    spin_guard g(&br->multicast_lock);
    if (hlist_unhashed(&src->node) || !netif_running(br->dev) || timer_pending(&src->tmr))
        return;
    net_bridge_port_group* pg = src->pg;
    if (pg->filter_mode == BR_MCAST_INCLUDE) {
        br_multicast_fwd_src_remove(src, false);
        __br_multicast_del_group_src(src);
        if (hlist_empty(&pg->src_list))
            br_multicast_find_del_pg(br, pg);
    } else {
        br_multicast_fwd_src_handle(src);
    }
}

void br_multicast_port_group_rexmit(timer*);

// ---- Creation ----

}  // namespace

net_bridge_mdb_entry* br_multicast_new_group(net_bridge* br, const br_ip* group)
{
    if (net_bridge_mdb_entry* mp = br_mdb_ip_get(br, group))
        return mp;
    if (atomic_read(&br->mdb_hash_tbl.nelems) >= int(br->hash_max)) {
        switchdev_attr attr{};
        attr.orig_dev = br->dev;
        attr.id = SWITCHDEV_ATTR_ID_BRIDGE_MC_DISABLED;
        attr.flags = SWITCHDEV_F_DEFER;
        attr.u.mc_disabled = true;
        (void)switchdev_port_attr_set(br->dev, &attr, nullptr);
        br_opt_toggle(br, BROPT_MULTICAST_ENABLED, false);
        return ERR_PTR<net_bridge_mdb_entry>(-E2BIG);
    }
    auto* mp = static_cast<net_bridge_mdb_entry*>(kzalloc(sizeof(net_bridge_mdb_entry), GFP_ATOMIC));
    if (!mp)
        return ERR_PTR<net_bridge_mdb_entry>(-ENOMEM);
    mp->br = br;
    mp->addr = *group;
    mp->mcast_gc.destroy = br_multicast_destroy_mdb_entry;
    timer_setup(&mp->tmr, br_multicast_group_expired, 0);
    if (rhashtable_lookup_insert_fast(&br->mdb_hash_tbl, &mp->rhnode, br_mdb_rht_params)) {
        kfree(mp);
        return ERR_PTR<net_bridge_mdb_entry>(-EEXIST);
    }
    hlist_add_head_rcu(&mp->mdb_node, &br->mdb_list);
    return mp;
}

net_bridge_port_group* br_multicast_new_port_group(net_bridge_port* port, const br_ip* group,
                                                    net_bridge_port_group* next, u8 flags, const u8* src,
                                                    u8 filter_mode, u8 rt_protocol, netlink_ext_ack* extack)
{
    if (br_multicast_port_ngroups_inc_one(&port->multicast_ctx, extack, "Port"))
        return nullptr;
    if (net_bridge_mcast_port_ctx* vctx = port_vlan_ctx(port, group->vid)) {
        if (br_multicast_port_ngroups_inc_one(vctx, extack, "Port-VLAN")) {
            br_multicast_port_ngroups_dec_one(&port->multicast_ctx);
            return nullptr;
        }
    }
    auto* p = static_cast<net_bridge_port_group*>(kzalloc(sizeof(net_bridge_port_group), GFP_ATOMIC));
    if (!p) {
        nl_set_err_msg(extack, "bridge: Couldn't allocate new port group");
        br_multicast_port_ngroups_dec(port, group->vid);
        return nullptr;
    }
    p->key.addr = *group;
    p->key.port = port;
    p->flags = flags;
    p->filter_mode = filter_mode;
    p->rt_protocol = rt_protocol;
    INIT_HLIST_HEAD(&p->src_list);
    p->mcast_gc.destroy = br_multicast_destroy_port_group;
    if (!br_multicast_is_star_g(group) &&
        rhashtable_lookup_insert_fast(&port->br->sg_port_tbl, &p->rhnode, br_sg_port_rht_params)) {
        nl_set_err_msg(extack, "bridge: Couldn't insert new port group");
        kfree(p);
        br_multicast_port_ngroups_dec(port, group->vid);
        return nullptr;
    }
    rcu_assign_pointer(p->next, next);
    timer_setup(&p->tmr, br_multicast_port_group_expired, 0);
    timer_setup(&p->rexmit_timer, br_multicast_port_group_rexmit, 0);
    hlist_add_head(&p->mglist, &port->mglist);
    if (src)
        memcpy(p->eth_addr, src, ETH_ALEN);
    else
        memset(p->eth_addr, 0xff, ETH_ALEN);
    return p;
}

void br_multicast_del_port_group(net_bridge_port_group* p)
{
    net_bridge_port* port = p->key.port;
    hlist_del_init(&p->mglist);
    if (!br_multicast_is_star_g(&p->key.addr))
        rhashtable_remove_fast(&port->br->sg_port_tbl, &p->rhnode, br_sg_port_rht_params);
    br_multicast_port_ngroups_dec_one(&port->multicast_ctx);
    mcast_gc_queue(port->br, &p->mcast_gc);
}

void br_multicast_host_join(net_bridge_mcast_ctx* brmctx, net_bridge_mdb_entry* mp, bool notify)
{
    if (!mp->host_joined) {
        mp->host_joined = true;
        if (br_multicast_is_star_g(&mp->addr))
            br_multicast_star_g_host_state(mp);
        if (notify)
            br_mdb_notify(mp->br->dev, mp, nullptr, RTM_NEWMDB);
    }
    if (mp->addr.proto != be16{})  // a layer-2 entry does not expire
        mod_timer(&mp->tmr, jiffies + brmctx->multicast_membership_interval);
}

namespace {

bool port_group_matches(const net_bridge_port_group* p, const net_bridge_port* port, const u8* src)
{
    if (p->key.port != port)
        return false;
    if (!(port->flags & BR_MULTICAST_TO_UNICAST))
        return true;
    return ether_addr_equal(src, p->eth_addr);
}

net_bridge_port_group* __br_multicast_add_group(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx,
                                                br_ip* group, const u8* src, u8 filter_mode, bool igmpv2_mldv1,
                                                bool blocked)
{
    const unsigned long now = jiffies;
    if (!ctx_should_use(brmctx, pmctx))
        return nullptr;
    net_bridge* br = brmctx->br;
    net_bridge_mdb_entry* mp = br_multicast_new_group(br, group);
    if (IS_ERR(mp))
        return ERR_CAST<net_bridge_port_group>(mp);
    if (!pmctx) {
        br_multicast_host_join(brmctx, mp, true);
        return nullptr;
    }
    net_bridge_port_group** pp;
    net_bridge_port_group* p;
    for (pp = &mp->ports; (p = *pp) != nullptr; pp = &p->next) {
        if (port_group_matches(p, pmctx->port, src))
            goto found;
        if (uintptr_t(p->key.port) < uintptr_t(pmctx->port))
            break;
    }
    p = br_multicast_new_port_group(pmctx->port, group, *pp, 0, src, filter_mode, BR_RTPROT_KERNEL, nullptr);
    if (unlikely(!p))
        return ERR_PTR<net_bridge_port_group>(-ENOMEM);
    rcu_assign_pointer(*pp, p);
    if (blocked)
        p->flags |= MDB_PG_FLAGS_BLOCKED;
    br_mdb_notify(br->dev, mp, p, RTM_NEWMDB);
found:
    if (igmpv2_mldv1)
        mod_timer(&p->tmr, now + brmctx->multicast_membership_interval);
    return p;
}

int br_multicast_add_group(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, br_ip* group,
                           const u8* src, u8 filter_mode, bool igmpv2_mldv1)
{
    spin_guard g(&brmctx->br->multicast_lock);
    net_bridge_port_group* pg = __br_multicast_add_group(brmctx, pmctx, group, src, filter_mode, igmpv2_mldv1,
                                                         false);
    return IS_ERR(pg) ? PTR_ERR(pg) : 0;
}

// ---- Sources and S,G forwarding state ----

br_ip src_key(const net_bridge_port_group* pg, const net_bridge_group_src* src)
{
    br_ip k = pg->key.addr;
    k.src = src->addr.src;
    return k;
}

}  // namespace

net_bridge_group_src* br_multicast_find_group_src(net_bridge_port_group* pg, const br_ip* ip)
{
    net_bridge_group_src* ent;
    hlist_for_each_entry(ent, &pg->src_list, node) {
        if (ip->proto == P_IP && ent->addr.src.ip4 == ip->src.ip4)
            return ent;
        if (ip->proto == P_IPV6 && !memcmp(&ent->addr.src.ip6, &ip->src.ip6, 16))
            return ent;
    }
    return nullptr;
}

net_bridge_group_src* br_multicast_new_group_src(net_bridge_port_group* pg, const br_ip* src_ip)
{
    if (pg->src_ents >= 32)
        return nullptr;
    if (src_ip->proto == P_IP) {
        const u32 a = be32_to_cpu(src_ip->src.ip4);
        if (a == 0 || (a & 0xf0000000u) == 0xe0000000u)
            return nullptr;
    } else if (src_ip->proto == P_IPV6) {
        if (ipv6_addr_any(&src_ip->src.ip6) || ipv6_addr_is_multicast(&src_ip->src.ip6))
            return nullptr;
    } else {
        return nullptr;
    }
    auto* grp_src = static_cast<net_bridge_group_src*>(kzalloc(sizeof(net_bridge_group_src), GFP_ATOMIC));
    if (unlikely(!grp_src))
        return nullptr;
    grp_src->pg = pg;
    grp_src->br = pg->key.port->br;
    grp_src->addr = *src_ip;
    grp_src->mcast_gc.destroy = br_multicast_destroy_group_src;
    timer_setup(&grp_src->tmr, br_multicast_group_src_expired, 0);
    hlist_add_head_rcu(&grp_src->node, &pg->src_list);
    pg->src_ents++;
    return grp_src;
}

void br_multicast_del_group_src(net_bridge_group_src* src, bool fastleave)
{
    net_bridge_port_group* pg = src->pg;
    br_ip sg_ip = src_key(pg, src);
    br_multicast_fwd_src_remove(src, fastleave);
    __br_multicast_del_group_src(src);
    // A port in EXCLUDE mode wants every source it does not list: while
    // other ports keep the S,G entry, this port stays in it as an
    // EXCLUDE-mode member, or that source's traffic would no longer reach
    // it.
    if (pg->filter_mode != BR_MCAST_EXCLUDE || !br_multicast_is_star_g(&pg->key.addr))
        return;
    net_bridge* br = pg->key.port->br;
    net_bridge_mdb_entry* sg_mp = br_mdb_ip_get(br, &sg_ip);
    if (!sg_mp)
        return;
    bool kept = false;
    for (net_bridge_port_group* p = sg_mp->ports; p; p = p->next)
        kept = kept || !(p->flags & MDB_PG_FLAGS_STAR_EXCL);
    net_bridge_port_group_sg_key sg_key{};
    sg_key.port = pg->key.port;
    sg_key.addr = sg_ip;
    if (!kept || br_sg_port_find(br, &sg_key))
        return;
    net_bridge_port_group* sg = __br_multicast_add_group(&br->multicast_ctx, &pg->key.port->multicast_ctx, &sg_ip,
                                                         pg->eth_addr, BR_MCAST_INCLUDE, false, false);
    if (!IS_ERR_OR_NULL(sg) && sg->rt_protocol == BR_RTPROT_KERNEL)
        sg->flags |= MDB_PG_FLAGS_STAR_EXCL;
}

void br_multicast_sg_add_exclude_ports(net_bridge_mdb_entry* star_mp, net_bridge_port_group* sg)
{
    if (WARN_ON(br_multicast_is_star_g(&sg->key.addr)) || WARN_ON(!br_multicast_is_star_g(&star_mp->addr)))
        return;
    net_bridge* br = star_mp->br;
    net_bridge_mdb_entry* sg_mp = br_mdb_ip_get(br, &sg->key.addr);
    if (!sg_mp)
        return;
    if (star_mp->host_joined)
        sg_mp->host_joined = true;
    for (net_bridge_port_group* pg = star_mp->ports; pg; pg = pg->next) {
        if (pg->filter_mode == BR_MCAST_INCLUDE)
            continue;
        net_bridge_port_group_sg_key sg_key{};
        sg_key.port = pg->key.port;
        sg_key.addr = sg->key.addr;
        if (br_sg_port_find(br, &sg_key))
            continue;
        net_bridge_mcast_port_ctx* pmctx = br_multicast_pg_to_port_ctx(pg);
        if (!pmctx)
            continue;
        net_bridge_mcast_ctx* brmctx = global_ctx(pmctx);
        if (!ctx_should_use(brmctx, pmctx))
            continue;
        net_bridge_port_group* src_pg = __br_multicast_add_group(brmctx, pmctx, &sg->key.addr,
                                                                 pg->eth_addr, BR_MCAST_INCLUDE, false, false);
        if (IS_ERR_OR_NULL(src_pg) || src_pg->rt_protocol != BR_RTPROT_KERNEL)
            continue;
        src_pg->flags |= MDB_PG_FLAGS_STAR_EXCL;
    }
}

void br_multicast_star_g_host_state(net_bridge_mdb_entry* star_mp)
{
    net_bridge* br = star_mp->br;
    for (net_bridge_port_group* pg = star_mp->ports; pg; pg = pg->next) {
        net_bridge_group_src* ent;
        hlist_for_each_entry(ent, &pg->src_list, node) {
            if (!(ent->flags & BR_SGRP_F_INSTALLED))
                continue;
            br_ip k = src_key(pg, ent);
            if (net_bridge_mdb_entry* sg_mp = br_mdb_ip_get(br, &k))
                sg_mp->host_joined = star_mp->host_joined;
        }
    }
}

void br_multicast_star_g_handle_mode(net_bridge_port_group* pg, u8 filter_mode)
{
    if (WARN_ON(!br_multicast_is_star_g(&pg->key.addr)))
        return;
    net_bridge* br = pg->key.port->br;
    net_bridge_mdb_entry* mp = br_mdb_ip_get(br, &pg->key.addr);
    if (!mp)
        return;
    net_bridge_mcast_port_ctx* pmctx = br_multicast_pg_to_port_ctx(pg);
    if (!pmctx)
        return;
    net_bridge_mcast_ctx* brmctx = global_ctx(pmctx);
    for (net_bridge_port_group* pg_lst = mp->ports; pg_lst; pg_lst = pg_lst->next) {
        if (pg_lst == pg)
            continue;
        net_bridge_group_src* ent;
        hlist_for_each_entry(ent, &pg_lst->src_list, node) {
            if (!(ent->flags & BR_SGRP_F_INSTALLED))
                continue;
            net_bridge_port_group_sg_key sg_key{};
            sg_key.port = pg->key.port;
            sg_key.addr = src_key(pg_lst, ent);
            net_bridge_port_group* sg = br_sg_port_find(br, &sg_key);
            if (filter_mode == BR_MCAST_INCLUDE) {
                if (sg && (sg->flags & MDB_PG_FLAGS_STAR_EXCL) && sg->rt_protocol == BR_RTPROT_KERNEL)
                    br_multicast_find_del_pg(br, sg);
            } else if (!sg) {
                sg = __br_multicast_add_group(brmctx, pmctx, &sg_key.addr, pg->eth_addr,
                                              BR_MCAST_INCLUDE, false, false);
                if (!IS_ERR_OR_NULL(sg) && sg->rt_protocol == BR_RTPROT_KERNEL)
                    sg->flags |= MDB_PG_FLAGS_STAR_EXCL;
            }
        }
    }
}

namespace {

void br_multicast_fwd_src_handle(net_bridge_group_src* src)
{
    net_bridge_port_group* pg = src->pg;
    net_bridge* br = pg->key.port->br;
    net_bridge_port_group_sg_key sg_key{};
    sg_key.port = pg->key.port;
    sg_key.addr = src_key(pg, src);
    if (!(src->flags & BR_SGRP_F_INSTALLED)) {
        net_bridge_mcast_port_ctx* pmctx = br_multicast_pg_to_port_ctx(pg);
        if (!pmctx)
            goto block;
        net_bridge_port_group* sg = __br_multicast_add_group(global_ctx(pmctx), pmctx, &sg_key.addr, pg->eth_addr,
                                                             BR_MCAST_INCLUDE, false, !timer_pending(&src->tmr));
        if (IS_ERR_OR_NULL(sg))
            return;
        src->flags |= BR_SGRP_F_INSTALLED;
        sg->flags &= u8(~MDB_PG_FLAGS_STAR_EXCL);
        if (!(sg->rt_protocol != BR_RTPROT_KERNEL && (sg->flags & MDB_PG_FLAGS_PERMANENT))) {
            // The source's timer governs the S,G port group.
            timer_delete(&sg->tmr);
            if (net_bridge_mdb_entry* star_mp = br_mdb_ip_get(br, &pg->key.addr))
                br_multicast_sg_add_exclude_ports(star_mp, sg);
        }
    }
block:
    net_bridge_port_group* sg = br_sg_port_find(br, &sg_key);
    if (sg && !(sg->flags & MDB_PG_FLAGS_PERMANENT)) {
        const u8 old = sg->flags;
        if (!timer_pending(&src->tmr))
            sg->flags |= MDB_PG_FLAGS_BLOCKED;
        else
            sg->flags &= u8(~MDB_PG_FLAGS_BLOCKED);
        if (old != sg->flags)
            if (net_bridge_mdb_entry* sg_mp = br_mdb_ip_get(br, &sg_key.addr))
                br_mdb_notify(br->dev, sg_mp, sg, RTM_NEWMDB);
    }
}

void br_multicast_fwd_src_remove(net_bridge_group_src* src, bool fastleave)
{
    net_bridge_port_group* pg = src->pg;
    net_bridge* br = pg->key.port->br;
    br_ip sg_ip = src_key(pg, src);
    net_bridge_mdb_entry* mp = br_mdb_ip_get(br, &sg_ip);
    if (!mp)
        return;
    for (net_bridge_port_group** pp = &mp->ports; *pp; pp = &(*pp)->next) {
        net_bridge_port_group* p = *pp;
        if (!port_group_matches(p, pg->key.port, pg->eth_addr))
            continue;
        if (p->rt_protocol != BR_RTPROT_KERNEL && (p->flags & MDB_PG_FLAGS_PERMANENT) &&
            !(src->flags & BR_SGRP_F_USER_ADDED))
            break;
        if (fastleave)
            p->flags |= MDB_PG_FLAGS_FAST_LEAVE;
        br_multicast_del_pg(mp, p, pp);
        break;
    }
    src->flags &= u8(~BR_SGRP_F_INSTALLED);
}

// ---- Counting ----

// ---- Queries ----

// The 8-bit IGMPv3 code for a value in tenths of a second: exact below 128,
// else the floating-point form (exponent 3 bits, mantissa 4 bits), rounded
// down and saturated at the largest code.
u8 igmpv3_code(unsigned long v)
{
    if (v < 128)
        return u8(v);
    unsigned exp = 0;
    while ((v >> (exp + 3)) > 0x1f && exp < 7)
        exp++;
    unsigned long mant = v >> (exp + 3);
    if (mant > 0x1f)
        return 0xff;
    return u8(0x80 | (exp << 4) | (mant & 0x0f));
}

// The 16-bit MLDv2 code for a value in milliseconds (exponent 3 bits,
// mantissa 12 bits), rounded down and saturated.
u16 mldv2_code(unsigned long v)
{
    if (v < 32768)
        return u16(v);
    unsigned exp = 0;
    while ((v >> (exp + 3)) > 0x1fff && exp < 7)
        exp++;
    unsigned long mant = v >> (exp + 3);
    if (mant > 0x1fff)
        return 0xffff;
    return u16(0x8000 | (exp << 12) | (mant & 0x0fff));
}

void ip_eth_mc_map4(be32 a, u8* mac)
{
    const u32 h = be32_to_cpu(a);
    mac[0] = 0x01;
    mac[1] = 0x00;
    mac[2] = 0x5e;
    mac[3] = u8((h >> 16) & 0x7f);
    mac[4] = u8(h >> 8);
    mac[5] = u8(h);
}

// Whether a source of a port group goes into a group-and-source query: its
// timer lies beyond now + LMQT exactly when over_lmqt is asked, and it has
// retransmissions left.
bool src_listed(const net_bridge_group_src* ent, unsigned long lmqt_time, bool over_lmqt)
{
    return over_lmqt == time_after(ent->tmr.expires, lmqt_time) && ent->src_query_rexmit_cnt > 0;
}

// The sources of a query; each listed source uses up one retransmission,
// and *need_rexmit tells whether any still has one left.
unsigned count_query_srcs(net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg, bool with_srcs, bool over_lmqt)
{
    if (!pg || !with_srcs)
        return 0;
    const unsigned long lmqt_time = jiffies + lmqt(brmctx);
    unsigned n = 0;
    net_bridge_group_src* ent;
    hlist_for_each_entry(ent, &pg->src_list, node)
        n += src_listed(ent, lmqt_time, over_lmqt);
    return n;
}

void put_query_srcs(net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg, bool over_lmqt, u8* out,
                    unsigned addr_len, bool* need_rexmit)
{
    const unsigned long lmqt_time = jiffies + lmqt(brmctx);
    net_bridge_group_src* ent;
    hlist_for_each_entry(ent, &pg->src_list, node) {
        if (!src_listed(ent, lmqt_time, over_lmqt))
            continue;
        memcpy(out, &ent->addr.src, addr_len);
        out += addr_len;
        ent->src_query_rexmit_cnt--;
        if (need_rexmit && ent->src_query_rexmit_cnt)
            *need_rexmit = true;
    }
}

sk_buff* br_ip4_multicast_alloc_query(net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg, be32 ip_dst,
                                      be32 group, bool with_srcs, bool over_lmqt, bool sflag, bool* need_rexmit)
{
    net_bridge* br = brmctx->br;
    const bool v3 = brmctx->multicast_igmp_version == 3;
    const unsigned nsrcs = v3 ? count_query_srcs(brmctx, pg, with_srcs, over_lmqt) : 0;
    if (pg && with_srcs && v3 && !nsrcs)
        return nullptr;
    const unsigned igmp_len = v3 ? unsigned(sizeof(igmpv3_query)) + 4 * nsrcs : unsigned(sizeof(igmphdr));
    const unsigned len = ETH_HLEN + 24 + igmp_len;
    sk_buff* skb = __netdev_alloc_skb_ip_align(br->dev, len, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb->protocol = P_IP;
    BR_INPUT_SKB_CB(skb)->igmp = IGMP_HOST_MEMBERSHIP_QUERY;
    skb_reset_mac_header(skb);
    u8* d = static_cast<u8*>(skb_put(skb, len));
    memset(d, 0, len);
    auto* eth = reinterpret_cast<ethhdr*>(d);
    ip_eth_mc_map4(ip_dst, eth->h_dest);
    memcpy(eth->h_source, br->dev->dev_addr, ETH_ALEN);
    eth->h_proto = P_IP;
    skb_set_network_header(skb, ETH_HLEN);
    auto* iph = reinterpret_cast<iphdr*>(d + ETH_HLEN);
    u8* ip = d + ETH_HLEN;
    ip[0] = 0x46;
    ip[1] = 0xc0;
    put_unaligned_be16(u16(len - ETH_HLEN), ip + 2);
    put_unaligned_be16(0x4000, ip + 6);
    ip[8] = 1;
    ip[9] = IPPROTO_IGMP;
    be32 saddr = br_opt_get(br, BROPT_MULTICAST_QUERY_USE_IFADDR) ? inet_select_addr(br->dev, be32{}, RT_SCOPE_LINK) : be32{};
    memcpy(ip + 12, &saddr, 4);
    memcpy(ip + 16, &ip_dst, 4);
    put_unaligned_be32(0x94040000u, ip + 20);
    {
        const u16 c = ip_fast_csum(ip, 6);
        memcpy(ip + 10, &c, 2);
    }
    (void)iph;
    skb_set_transport_header(skb, ETH_HLEN + 24);
    u8* ig = d + ETH_HLEN + 24;
    const unsigned long ival = group != be32{} ? brmctx->multicast_last_member_interval
                                     : brmctx->multicast_query_response_interval;
    const unsigned long tenths = ival * 10 / HZ;
    ig[0] = IGMP_HOST_MEMBERSHIP_QUERY;
    memcpy(ig + 4, &group, 4);
    if (v3) {
        ig[1] = igmpv3_code(tenths);
        ig[8] = u8((sflag ? 0x08 : 0) | 2);
        ig[9] = igmpv3_code(brmctx->multicast_query_interval / HZ);
        put_unaligned_be16(u16(nsrcs), ig + 10);
        if (nsrcs)
            put_query_srcs(brmctx, pg, over_lmqt, ig + 12, 4, need_rexmit);
    } else {
        // The version 2 field holds at most 25.5 s.
        ig[1] = u8(min(tenths, 255ul));
    }
    {
        put_unaligned_be16(csum_fold(csum_partial(ig, int(igmp_len), 0)), ig + 2);
    }
    return skb;
}

sk_buff* br_ip6_multicast_alloc_query(net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg,
                                      const in6_addr* ip6_dst, const in6_addr* group, bool with_srcs,
                                      bool over_lmqt, bool sflag, bool* need_rexmit, bool no_delay = false)
{
    net_bridge* br = brmctx->br;
    const bool v2 = brmctx->multicast_mld_version == 2;
    const unsigned nsrcs = v2 ? count_query_srcs(brmctx, pg, with_srcs, over_lmqt) : 0;
    if (pg && with_srcs && v2 && !nsrcs)
        return nullptr;
    const unsigned mld_len = v2 ? unsigned(sizeof(mld2_query)) + 16 * nsrcs : unsigned(sizeof(mld_msg));
    const unsigned len = ETH_HLEN + sizeof(ipv6hdr) + 8 + mld_len;
    in6_addr saddr{};
    if (ipv6_dev_get_saddr(dev_net(br->dev), br->dev, ip6_dst, 0, &saddr)) {
        br_opt_toggle(br, BROPT_HAS_IPV6_ADDR, false);
        return nullptr;
    }
    br_opt_toggle(br, BROPT_HAS_IPV6_ADDR, true);
    sk_buff* skb = __netdev_alloc_skb_ip_align(br->dev, len, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb->protocol = P_IPV6;
    BR_INPUT_SKB_CB(skb)->igmp = ICMPV6_MGM_QUERY;
    skb_reset_mac_header(skb);
    u8* d = static_cast<u8*>(skb_put(skb, len));
    memset(d, 0, len);
    auto* eth = reinterpret_cast<ethhdr*>(d);
    eth->h_dest[0] = 0x33;
    eth->h_dest[1] = 0x33;
    memcpy(eth->h_dest + 2, ip6_dst->s6_addr + 12, 4);
    memcpy(eth->h_source, br->dev->dev_addr, ETH_ALEN);
    eth->h_proto = P_IPV6;
    skb_set_network_header(skb, ETH_HLEN);
    u8* ip = d + ETH_HLEN;
    put_unaligned_be32(0x60000000u, ip);
    put_unaligned_be16(u16(8 + mld_len), ip + 4);
    ip[6] = 0;  // hop-by-hop options
    ip[7] = 1;
    memcpy(ip + 8, &saddr, 16);
    memcpy(ip + 24, ip6_dst, 16);
    u8* hbh = ip + 40;
    hbh[0] = NEXTHDR_ICMP;
    hbh[1] = 0;
    hbh[2] = 5;  // router alert
    hbh[3] = 2;
    hbh[4] = 0;
    hbh[5] = 0;
    // Router alert value 0 (MLD), then two Pad1 bytes (0).
    skb_set_transport_header(skb, ETH_HLEN + 48);
    u8* m = hbh + 8;
    const unsigned long ival = ipv6_addr_any(group) ? brmctx->multicast_query_response_interval
                                                    : brmctx->multicast_last_member_interval;
    // A query that asks for an answer at once (the wake-up call's) has
    // no response delay.
    const unsigned long ms = no_delay ? 0 : jiffies_to_msecs(ival);
    m[0] = ICMPV6_MGM_QUERY;
    if (v2) {
        put_unaligned_be16(mldv2_code(ms), m + 4);
        memcpy(m + 8, group, 16);
        m[24] = u8((sflag ? 0x08 : 0) | 2);
        m[25] = igmpv3_code(brmctx->multicast_query_interval / HZ);
        put_unaligned_be16(u16(nsrcs), m + 26);
        if (nsrcs)
            put_query_srcs(brmctx, pg, over_lmqt, m + 28, 16, need_rexmit);
    } else {
        // The version 1 field holds at most 65.535 s.
        put_unaligned_be16(u16(min(ms, 65535ul)), m + 4);
        memcpy(m + 8, group, 16);
    }
    const __wsum sum = csum_ipv6_nofold(&saddr, ip6_dst, mld_len, NEXTHDR_ICMP, csum_partial(m, int(mld_len), 0));
    {
        put_unaligned_be16(csum_fold(sum), m + 2);
    }
    return skb;
}

// ---- The wake-up call ----

// The echo identifier of wake-up calls; only replies carrying it are
// answered with a unicast query.
constexpr u16 BR_WAKEUPCALL_ECHO_ID = 0xEC6B;
constexpr unsigned BR_WAKEUPCALL_FRAME_LEN = 62;

// fe80::/64 with the modified EUI-64 interface identifier of a MAC.
in6_addr br_wakeupcall_ll_addr(const u8* mac)
{
    in6_addr a{};
    a.s6_addr[0] = 0xfe;
    a.s6_addr[1] = 0x80;
    a.s6_addr[8] = mac[0] ^ 0x02;
    a.s6_addr[9] = mac[1];
    a.s6_addr[10] = mac[2];
    a.s6_addr[11] = 0xff;
    a.s6_addr[12] = 0xfe;
    a.s6_addr[13] = mac[3];
    a.s6_addr[14] = mac[4];
    a.s6_addr[15] = mac[5];
    return a;
}

// After an MLD query went out of a port with the option: each host behind
// the port (learned without a VLAN) gets its echo requests within 3/4 of
// the query's response time. A pending timer keeps its earlier expiry.
// Local entries are skipped: one can lose its port before it fires.
void br_multicast_schedule_wakeupcalls(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx,
                                       const in6_addr* group)
{
    const unsigned long intvl = ipv6_addr_any(group) ? brmctx->multicast_query_response_interval
                                                     : brmctx->multicast_last_member_interval;
    const u32 range = u32(intvl / 4 * 3 + (intvl % 4) * 3 / 4);
    net_bridge_fdb_entry* fdb;
    rcu_read_guard rcu;
    hlist_for_each_entry_rcu(fdb, &brmctx->br->fdb_list, fdb_node) {
        const net_bridge_port* dst = READ_ONCE(fdb->dst);
        if (!dst || dst->dev != pmctx->port->dev || fdb->key.vlan_id || test_bit(BR_FDB_LOCAL, &fdb->flags))
            continue;
        // An interval of 0 or 1 tick leaves no room to spread: now.
        const unsigned long delay = range ? __get_random_u32_below(range) : 0;
        timer_reduce(&fdb->wakeupcall_timer, jiffies + delay);
    }
}

// A query of a VLAN context leaves tagged unless its VLAN entry is untagged.
void __br_multicast_query_handle_vlan(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx,
                                      sk_buff* skb)
{
    net_bridge_vlan* vlan = nullptr;
    if (pmctx && br_multicast_port_ctx_is_vlan(pmctx))
        vlan = pmctx->vlan;
    else if (br_multicast_ctx_is_vlan(brmctx))
        vlan = brmctx->vlan;
    if (vlan && !(vlan->flags & BRIDGE_VLAN_INFO_UNTAGGED))
        __vlan_hwaccel_put_tag(skb, brmctx->br->vlan_proto, vlan->vid);
}

void br_wakeupcall_xmit(sk_buff* skb)
{
    NF_HOOK(NFPROTO_BRIDGE, NF_BR_LOCAL_OUT, dev_net(skb->dev), nullptr, skb, nullptr, skb->dev,
            br_dev_queue_push_xmit);
}

// Sends one query: out of the port of pmctx, or to the bridge itself.
// With a port group and with_srcs, a group-and-source query; with the S
// flag its sources above LMQT go first, then a second query lists those at
// or below it.
void __br_multicast_send_query(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx,
                               net_bridge_port_group* pg, const br_ip* ip_dst, const br_ip* group,
                               bool with_srcs = false, bool sflag = false, bool* need_rexmit = nullptr)
{
    if (!ctx_should_use(brmctx, pmctx) || !br_multicast_ctx_matches_vlan_snooping(brmctx))
        return;
    bool over_lmqt = sflag;
again:
    sk_buff* skb = nullptr;
    if (group->proto == P_IP)
        skb = br_ip4_multicast_alloc_query(brmctx, pg, ip_dst ? ip_dst->dst.ip4 : cpu_to_be32(0xe0000001u),
                                           group->dst.ip4, with_srcs, over_lmqt, sflag, need_rexmit);
    else if (group->proto == P_IPV6) {
        in6_addr all{};
        all.s6_addr[0] = 0xff;
        all.s6_addr[1] = 0x02;
        all.s6_addr[15] = 1;
        skb = br_ip6_multicast_alloc_query(brmctx, pg, ip_dst ? &ip_dst->dst.ip6 : &all, &group->dst.ip6,
                                           with_srcs, over_lmqt, sflag, need_rexmit);
    }
    net_bridge* br = brmctx->br;
    if (skb)
        __br_multicast_query_handle_vlan(brmctx, pmctx, skb);
    if (pmctx) {
        if (skb) {
            skb->dev = pmctx->port->dev;
            if (skb->len > pmctx->port->dev->mtu + ETH_HLEN || skb->len > br->dev->mtu + ETH_HLEN) {
                kfree_skb(skb);
            } else {
                br_multicast_count(br, pmctx->port, skb, BR_INPUT_SKB_CB(skb)->igmp, BR_MCAST_DIR_TX);
                skb_pull(skb, ETH_HLEN);
                NF_HOOK(NFPROTO_BRIDGE, NF_BR_LOCAL_OUT, dev_net(skb->dev), nullptr, skb, nullptr, skb->dev,
                        br_dev_queue_push_xmit);
                if (group->proto == P_IPV6 && READ_ONCE(pmctx->port->multicast_wakeupcall))
                    br_multicast_schedule_wakeupcalls(brmctx, pmctx, &group->dst.ip6);
            }
        }
        if (over_lmqt && with_srcs && sflag) {
            over_lmqt = false;
            goto again;
        }
    } else if (skb) {
        // The bridge's own query: its source becomes the selected querier.
        if (group->proto == P_IP) {
            br_mcast_querier* q = &brmctx->ip4_querier;
            write_seqcount_begin(&q->seq);
            memcpy(&q->addr.src.ip4, skb->data + ETH_HLEN + 12, 4);
            write_seqcount_end(&q->seq);
        } else {
            br_mcast_querier* q = &brmctx->ip6_querier;
            write_seqcount_begin(&q->seq);
            memcpy(&q->addr.src.ip6, skb->data + ETH_HLEN + 8, 16);
            write_seqcount_end(&q->seq);
        }
        br_multicast_count(br, nullptr, skb, BR_INPUT_SKB_CB(skb)->igmp, BR_MCAST_DIR_RX);
        skb->protocol = eth_type_trans(skb, br->dev);
        netif_rx(skb);
    }
}

void br_multicast_send_query(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx,
                             br_mcast_own_query* own_query)
{
    if (!ctx_should_use(brmctx, pmctx) || !br_opt_get(brmctx->br, BROPT_MULTICAST_ENABLED) ||
        !brmctx->multicast_querier)
        return;
    br_ip br_group{};
    br_mcast_other_query* other;
    if (pmctx ? own_query == &pmctx->ip4_own_query : own_query == &brmctx->ip4_own_query) {
        other = &brmctx->ip4_other_query;
        br_group.proto = P_IP;
    } else {
        other = &brmctx->ip6_other_query;
        br_group.proto = P_IPV6;
    }
    if (timer_pending(&other->tmr))
        return;
    if (!pmctx) {
        br_mcast_querier* q = br_group.proto == P_IP ? &brmctx->ip4_querier : &brmctx->ip6_querier;
        if (q->port_ifidx) {
            write_seqcount_begin(&q->seq);
            q->port_ifidx = 0;
            memset(&q->addr.src, 0, sizeof(q->addr.src));
            write_seqcount_end(&q->seq);
        }
    }
    __br_multicast_send_query(brmctx, pmctx, nullptr, nullptr, &br_group);
    const unsigned long t = jiffies + (own_query->startup_sent < brmctx->multicast_startup_query_count
                                           ? brmctx->multicast_startup_query_interval
                                           : brmctx->multicast_query_interval);
    mod_timer(&own_query->tmr, t);
}

void br_multicast_query_expired(net_bridge_mcast_ctx* brmctx, br_mcast_own_query* query)
{
    spin_guard g(&brmctx->br->multicast_lock);
    if (br_multicast_ctx_vlan_disabled(brmctx))
        return;
    if (query->startup_sent < brmctx->multicast_startup_query_count)
        query->startup_sent++;
    br_multicast_send_query(brmctx, nullptr, query);
}

void br_ip4_multicast_query_expired(timer* t)
{
    auto* c = container_of(t, net_bridge_mcast_ctx, ip4_own_query.tmr);
    br_multicast_query_expired(c, &c->ip4_own_query);
}
void br_ip6_multicast_query_expired(timer* t)
{
    auto* c = container_of(t, net_bridge_mcast_ctx, ip6_own_query.tmr);
    br_multicast_query_expired(c, &c->ip6_own_query);
}

void br_multicast_port_query_expired(net_bridge_mcast_port_ctx* pmctx, br_mcast_own_query* query)
{
    net_bridge* br = pmctx->port->br;
    spin_guard g(&br->multicast_lock);
    if (port_ctx_stopped(pmctx))
        return;
    net_bridge_mcast_ctx* brmctx = global_ctx(pmctx);
    if (query->startup_sent < brmctx->multicast_startup_query_count)
        query->startup_sent++;
    br_multicast_send_query(brmctx, pmctx, query);
}

void br_ip4_multicast_port_query_expired(timer* t)
{
    auto* p = container_of(t, net_bridge_mcast_port_ctx, ip4_own_query.tmr);
    br_multicast_port_query_expired(p, &p->ip4_own_query);
}
void br_ip6_multicast_port_query_expired(timer* t)
{
    auto* p = container_of(t, net_bridge_mcast_port_ctx, ip6_own_query.tmr);
    br_multicast_port_query_expired(p, &p->ip6_own_query);
}

// ---- Group and group-and-source queries for a port group ----

br_mcast_other_query* other_query_of(net_bridge_mcast_ctx* brmctx, const br_ip* key)
{
    return key->proto == P_IP ? &brmctx->ip4_other_query : &brmctx->ip6_other_query;
}

bool querier_active(net_bridge_mcast_ctx* brmctx, const net_bridge_port_group* pg)
{
    return brmctx->multicast_querier && !timer_pending(&other_query_of(brmctx, &pg->key.addr)->tmr);
}

void rexmit_soon(net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg)
{
    const unsigned long t = jiffies + brmctx->multicast_last_member_interval;
    if (!timer_pending(&pg->rexmit_timer) || time_after(pg->rexmit_timer.expires, t))
        mod_timer(&pg->rexmit_timer, t);
}

void __grp_src_query_marked_and_rexmit(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx,
                                       net_bridge_port_group* pg)
{
    net_bridge* br = brmctx->br;
    if (!netif_running(br->dev) || !br_opt_get(br, BROPT_MULTICAST_ENABLED))
        return;
    const unsigned long lmqt_time = jiffies + lmqt(brmctx);
    const bool active = querier_active(brmctx, pg);
    net_bridge_group_src* ent;
    hlist_for_each_entry(ent, &pg->src_list, node) {
        if (!(ent->flags & BR_SGRP_F_SEND))
            continue;
        ent->flags &= u8(~BR_SGRP_F_SEND);
        // In jiffies order: across the counter's wrap a later expiry is
        // numerically smaller.
        if (time_after(ent->tmr.expires, lmqt_time)) {
            if (active)
                ent->src_query_rexmit_cnt = u8(brmctx->multicast_last_member_count);
            mod_timer(&ent->tmr, lmqt_time);
        }
    }
    if (!active)
        return;
    __br_multicast_send_query(brmctx, pmctx, pg, &pg->key.addr, &pg->key.addr, true, true, nullptr);
    rexmit_soon(brmctx, pg);
}

void __grp_send_query_and_rexmit(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx,
                                 net_bridge_port_group* pg)
{
    net_bridge* br = brmctx->br;
    if (!netif_running(br->dev) || !br_opt_get(br, BROPT_MULTICAST_ENABLED))
        return;
    if (querier_active(brmctx, pg)) {
        pg->grp_query_rexmit_cnt = u8(brmctx->multicast_last_member_count - 1);
        __br_multicast_send_query(brmctx, pmctx, pg, &pg->key.addr, &pg->key.addr, false, false, nullptr);
        rexmit_soon(brmctx, pg);
    }
    const unsigned long t = jiffies + lmqt(brmctx);
    if (pg->filter_mode == BR_MCAST_EXCLUDE && (!timer_pending(&pg->tmr) || time_after(pg->tmr.expires, t)))
        mod_timer(&pg->tmr, t);
}

void br_multicast_port_group_rexmit(timer* t)
{
    auto* pg = container_of(t, net_bridge_port_group, rexmit_timer);
    net_bridge* br = pg->key.port->br;
    spin_guard g(&br->multicast_lock);
    if (!netif_running(br->dev) || hlist_unhashed(&pg->mglist) || !br_opt_get(br, BROPT_MULTICAST_ENABLED))
        return;
    net_bridge_mcast_port_ctx* pmctx = br_multicast_pg_to_port_ctx(pg);
    if (!pmctx)
        return;
    net_bridge_mcast_ctx* brmctx = global_ctx(pmctx);
    if (!brmctx->multicast_querier || timer_pending(&other_query_of(brmctx, &pg->key.addr)->tmr))
        return;
    if (pg->grp_query_rexmit_cnt) {
        pg->grp_query_rexmit_cnt--;
        __br_multicast_send_query(brmctx, pmctx, pg, &pg->key.addr, &pg->key.addr, false, true, nullptr);
    }
    bool need_rexmit = false;
    __br_multicast_send_query(brmctx, pmctx, pg, &pg->key.addr, &pg->key.addr, true, false, &need_rexmit);
    if (pg->grp_query_rexmit_cnt || need_rexmit)
        mod_timer(&pg->rexmit_timer, jiffies + brmctx->multicast_last_member_interval);
}

// ---- Source-filter record handlers ----

br_ip rec_src(const net_bridge_port_group* pg, const u8* srcs, unsigned i, unsigned addr_size)
{
    br_ip k{};
    k.proto = pg->key.addr.proto;
    memcpy(&k.src, srcs + i * addr_size, addr_size);
    return k;
}

void arm_src(net_bridge_group_src* ent, unsigned long t)
{
    mod_timer(&ent->tmr, t);
    br_multicast_fwd_src_handle(ent);
}

void mark_all(net_bridge_port_group* pg, u8 set, u8 clear)
{
    net_bridge_group_src* ent;
    hlist_for_each_entry(ent, &pg->src_list, node)
        ent->flags = u8((ent->flags & ~clear) | set);
}

bool delete_marked(net_bridge_port_group* pg)
{
    bool deleted = false;
    net_bridge_group_src* ent;
    hlist_node* tmp;
    hlist_for_each_entry_safe(ent, tmp, &pg->src_list, node) {
        if (ent->flags & BR_SGRP_F_DELETE) {
            br_multicast_del_group_src(ent, false);
            deleted = true;
        }
    }
    return deleted;
}

// ---- Explicit host tracking ----

using eht_addr = net_bridge_eht_addr;

void br_multicast_eht_set_expired(timer* t);
void br_multicast_eht_set_entry_expired(timer* t);

bool eht_is_zero(const eht_addr* a)
{
    static const eht_addr zero{};
    return !memcmp(a, &zero, sizeof(*a));
}

eht_addr eht_from(const void* p, unsigned addr_size)
{
    eht_addr a{};
    memcpy(&a, p, addr_size);
    return a;
}

template <class T, eht_addr T::*Key>
T* eht_find(const rb_root* root, const eht_addr* key)
{
    rb_node* n = root->rb_node;
    while (n) {
        T* e = container_of(n, T, rb_node_);
        const int r = memcmp(key, &(e->*Key), sizeof(eht_addr));
        if (r < 0)
            n = n->left;
        else if (r > 0)
            n = n->right;
        else
            return e;
    }
    return nullptr;
}

template <class T, eht_addr T::*Key>
void eht_insert(rb_root* root, T* ent)
{
    rb_node** link = &root->rb_node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        T* e = container_of(parent, T, rb_node_);
        link = memcmp(&(ent->*Key), &(e->*Key), sizeof(eht_addr)) < 0 ? &parent->left : &parent->right;
    }
    rb_link_node(&ent->rb_node_, parent, link);
    rb_insert_color(&ent->rb_node_, root);
}

net_bridge_eht_host* eht_host_find(net_bridge_port_group* pg, const eht_addr* h)
{
    return eht_find<net_bridge_eht_host, &net_bridge_eht_host::h_addr>(&pg->eht_host_tree, h);
}
net_bridge_eht_set* eht_set_find(net_bridge_port_group* pg, const eht_addr* src)
{
    return eht_find<net_bridge_eht_set, &net_bridge_eht_set::src_addr>(&pg->eht_set_tree, src);
}
net_bridge_eht_set_entry* eht_set_entry_find(net_bridge_eht_set* set, const eht_addr* h)
{
    return eht_find<net_bridge_eht_set_entry, &net_bridge_eht_set_entry::h_addr>(&set->entry_tree, h);
}

void br_multicast_destroy_eht_set_entry(net_bridge_mcast_gc* gc)
{
    auto* se = container_of(gc, net_bridge_eht_set_entry, mcast_gc);
    WARN_ON(!RB_EMPTY_NODE(&se->rb_node_));
    timer_shutdown_sync(&se->tmr);
    kfree(se);
}

void br_multicast_destroy_eht_set(net_bridge_mcast_gc* gc)
{
    auto* set = container_of(gc, net_bridge_eht_set, mcast_gc);
    WARN_ON(!RB_EMPTY_NODE(&set->rb_node_));
    WARN_ON(!RB_EMPTY_ROOT(&set->entry_tree));
    timer_shutdown_sync(&set->tmr);
    kfree(set);
}

void __eht_destroy_host(net_bridge_eht_host* host)
{
    WARN_ON(!hlist_empty(&host->set_entries));
    net_bridge_port* port = host->pg->key.port;
    port->mcast_eht_hosts_cnt--;
    rb_erase(&host->rb_node_, &host->pg->eht_host_tree);
    RB_CLEAR_NODE(&host->rb_node_);
    kfree(host);
}

// Unlinks one set entry; its host goes with its last entry. Only entries
// of a real source count against the host's limit, so only those are
// uncounted here.
void __eht_del_set_entry(net_bridge_eht_set_entry* se)
{
    net_bridge_eht_host* host = se->h_parent;
    net_bridge_eht_set* set = se->eht_set;
    rb_erase(&se->rb_node_, &set->entry_tree);
    RB_CLEAR_NODE(&se->rb_node_);
    hlist_del_init(&se->host_list);
    if (!eht_is_zero(&set->src_addr))
        host->num_entries--;
    mcast_gc_queue(se->br, &se->mcast_gc);
    if (hlist_empty(&host->set_entries))
        __eht_destroy_host(host);
}

void br_multicast_del_eht_set(net_bridge_eht_set* set)
{
    while (rb_node* n = rb_first(&set->entry_tree))
        __eht_del_set_entry(container_of(n, net_bridge_eht_set_entry, rb_node_));
    rb_erase(&set->rb_node_, &set->pg->eht_set_tree);
    RB_CLEAR_NODE(&set->rb_node_);
    mcast_gc_queue(set->br, &set->mcast_gc);
}

// Removes the host's entry for a source; true when the source's whole set
// went with it.
bool br_multicast_del_eht_set_entry(net_bridge_port_group* pg, const eht_addr* src, const eht_addr* h)
{
    net_bridge_eht_set* set = eht_set_find(pg, src);
    if (!set)
        return false;
    net_bridge_eht_set_entry* se = eht_set_entry_find(set, h);
    if (!se)
        return false;
    __eht_del_set_entry(se);
    if (RB_EMPTY_ROOT(&set->entry_tree)) {
        br_multicast_del_eht_set(set);
        return true;
    }
    return false;
}

void br_multicast_eht_set_entry_expired(timer* t)
{
    auto* se = container_of(t, net_bridge_eht_set_entry, tmr);
    spin_guard g(&se->br->multicast_lock);
    if (RB_EMPTY_NODE(&se->rb_node_) || timer_pending(&se->tmr))
        return;
    const eht_addr src = se->eht_set->src_addr;
    const eht_addr h = se->h_addr;
    br_multicast_del_eht_set_entry(se->eht_set->pg, &src, &h);
}

void br_multicast_eht_set_expired(timer* t)
{
    auto* set = container_of(t, net_bridge_eht_set, tmr);
    spin_guard g(&set->br->multicast_lock);
    if (RB_EMPTY_NODE(&set->rb_node_) || timer_pending(&set->tmr))
        return;
    br_multicast_del_eht_set(set);
}

void br_multicast_create_eht_set_entry(const net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg,
                                       const eht_addr* src, const eht_addr* h, u8 filter_mode, bool allow_zero_src)
{
    if (!allow_zero_src && eht_is_zero(src))
        return;
    net_bridge* br = pg->key.port->br;
    net_bridge_port* port = pg->key.port;
    net_bridge_eht_set* set = eht_set_find(pg, src);
    if (!set) {
        set = static_cast<net_bridge_eht_set*>(kzalloc(sizeof(*set), GFP_ATOMIC));
        if (!set)
            return;
        set->src_addr = *src;
        set->pg = pg;
        set->br = br;
        set->mcast_gc.destroy = br_multicast_destroy_eht_set;
        timer_setup(&set->tmr, br_multicast_eht_set_expired, 0);
        eht_insert<net_bridge_eht_set, &net_bridge_eht_set::src_addr>(&pg->eht_set_tree, set);
    }
    net_bridge_eht_host* host = eht_host_find(pg, h);
    if (!host) {
        if (port->mcast_eht_hosts_cnt >= port->mcast_eht_hosts_limit)
            goto fail_host;
        host = static_cast<net_bridge_eht_host*>(kzalloc(sizeof(*host), GFP_ATOMIC));
        if (!host)
            goto fail_host;
        host->h_addr = *h;
        INIT_HLIST_HEAD(&host->set_entries);
        host->filter_mode = filter_mode;
        host->pg = pg;
        eht_insert<net_bridge_eht_host, &net_bridge_eht_host::h_addr>(&pg->eht_host_tree, host);
        port->mcast_eht_hosts_cnt++;
    }
    {
        net_bridge_eht_set_entry* se = eht_set_entry_find(set, h);
        if (!se) {
            if (!allow_zero_src && host->num_entries >= PG_SRC_ENT_LIMIT)
                goto fail_entry;
            se = static_cast<net_bridge_eht_set_entry*>(kzalloc(sizeof(*se), GFP_ATOMIC));
            if (!se)
                goto fail_entry;
            se->h_addr = *h;
            se->br = br;
            se->eht_set = set;
            se->h_parent = host;
            se->mcast_gc.destroy = br_multicast_destroy_eht_set_entry;
            timer_setup(&se->tmr, br_multicast_eht_set_entry_expired, 0);
            eht_insert<net_bridge_eht_set_entry, &net_bridge_eht_set_entry::h_addr>(&set->entry_tree, se);
            hlist_add_head(&se->host_list, &host->set_entries);
            if (!allow_zero_src)
                host->num_entries++;
        }
        const unsigned long gmi = jiffies + brmctx->multicast_membership_interval;
        mod_timer(&se->tmr, gmi);
        mod_timer(&set->tmr, gmi);
        return;
    }
fail_entry:
    if (hlist_empty(&host->set_entries))
        __eht_destroy_host(host);
fail_host:
    if (RB_EMPTY_ROOT(&set->entry_tree))
        br_multicast_del_eht_set(set);
}

void __eht_create_set_entries(const net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg, const eht_addr* h,
                              const u8* srcs, unsigned nsrcs, unsigned addr_size, u8 filter_mode)
{
    for (unsigned i = 0; i < nsrcs; i++) {
        const eht_addr src = eht_from(srcs + i * addr_size, addr_size);
        br_multicast_create_eht_set_entry(brmctx, pg, &src, h, filter_mode, false);
    }
}

// Drops the host's interest in the listed sources; a source nobody names
// any more leaves the port group at once.
bool __eht_del_set_entries(net_bridge_port_group* pg, const eht_addr* h, const u8* srcs, unsigned nsrcs,
                           unsigned addr_size)
{
    bool changed = false;
    for (unsigned i = 0; i < nsrcs; i++) {
        const eht_addr src = eht_from(srcs + i * addr_size, addr_size);
        if (!br_multicast_del_eht_set_entry(pg, &src, h))
            continue;
        br_ip k = rec_src(pg, srcs, i, addr_size);
        if (net_bridge_group_src* ent = br_multicast_find_group_src(pg, &k)) {
            br_multicast_del_group_src(ent, true);
            changed = true;
        }
    }
    return changed;
}

bool br_multicast_eht_allow(const net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg, const eht_addr* h,
                            const u8* srcs, unsigned nsrcs, unsigned addr_size)
{
    net_bridge_eht_host* host = eht_host_find(pg, h);
    if (!host || host->filter_mode == BR_MCAST_INCLUDE)
        __eht_create_set_entries(brmctx, pg, h, srcs, nsrcs, addr_size, BR_MCAST_INCLUDE);
    else
        __eht_del_set_entries(pg, h, srcs, nsrcs, addr_size);
    return false;
}

bool br_multicast_eht_block(const net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg, const eht_addr* h,
                            const u8* srcs, unsigned nsrcs, unsigned addr_size)
{
    net_bridge_eht_host* host = eht_host_find(pg, h);
    if (host && host->filter_mode == BR_MCAST_EXCLUDE) {
        __eht_create_set_entries(brmctx, pg, h, srcs, nsrcs, addr_size, BR_MCAST_EXCLUDE);
        return false;
    }
    return __eht_del_set_entries(pg, h, srcs, nsrcs, addr_size);
}

bool __eht_inc_exc(const net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg, const eht_addr* h,
                   const u8* srcs, unsigned nsrcs, unsigned addr_size, u8 filter_mode, bool to_report)
{
    bool changed = false;
    net_bridge_eht_host* host = eht_host_find(pg, h);
    const u8 host_mode = host ? host->filter_mode : BR_MCAST_INCLUDE;
    const bool flush = to_report || host_mode != filter_mode;
    if (flush && host) {
        net_bridge_eht_set_entry* se;
        hlist_node* tmp;
        // The host goes with its last entry; the walk ends there.
        hlist_for_each_entry_safe(se, tmp, &host->set_entries, host_list) {
            const eht_addr src = se->eht_set->src_addr;
            br_multicast_del_eht_set_entry(pg, &src, h);
        }
    }
    __eht_create_set_entries(brmctx, pg, h, srcs, nsrcs, addr_size, filter_mode);
    if (!flush)
        return false;
    const unsigned size = pg->key.addr.proto == P_IP ? 4 : 16;
    net_bridge_group_src* ent;
    hlist_node* tmp;
    hlist_for_each_entry_safe(ent, tmp, &pg->src_list, node) {
        const eht_addr src = eht_from(&ent->addr.src, size);
        net_bridge_eht_set* set = eht_set_find(pg, &src);
        if (!set) {
            br_multicast_del_group_src(ent, true);
            changed = true;
            continue;
        }
        if (to_report && filter_mode == BR_MCAST_INCLUDE && (ent->flags & BR_SGRP_F_SEND))
            mod_timer(&set->tmr, jiffies + lmqt(brmctx));
    }
    return changed;
}

bool br_multicast_eht_inc(const net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg, const eht_addr* h,
                          const u8* srcs, unsigned nsrcs, unsigned addr_size, bool to_report)
{
    const bool changed = __eht_inc_exc(brmctx, pg, h, srcs, nsrcs, addr_size, BR_MCAST_INCLUDE, to_report);
    if (net_bridge_eht_host* host = eht_host_find(pg, h)) {
        host->filter_mode = BR_MCAST_INCLUDE;
        const eht_addr zero{};
        br_multicast_del_eht_set_entry(pg, &zero, h);
    }
    return changed;
}

bool br_multicast_eht_exc(const net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg, const eht_addr* h,
                          const u8* srcs, unsigned nsrcs, unsigned addr_size, bool to_report)
{
    const bool changed = __eht_inc_exc(brmctx, pg, h, srcs, nsrcs, addr_size, BR_MCAST_EXCLUDE, to_report);
    if (net_bridge_eht_host* host = eht_host_find(pg, h))
        host->filter_mode = BR_MCAST_EXCLUDE;
    const eht_addr zero{};
    br_multicast_create_eht_set_entry(brmctx, pg, &zero, h, BR_MCAST_EXCLUDE, true);
    return changed;
}

// Updates the per-host state of a fast-leave port's group after a record
// of the host h_addr; true when the port group's own sources changed.
bool br_multicast_eht_handle(const net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg, const void* h_addr,
                             const u8* srcs, unsigned nsrcs, unsigned addr_size, int grec_type)
{
    if (!(pg->key.port->flags & BR_MULTICAST_FAST_LEAVE))
        return false;
    const eht_addr h = eht_from(h_addr, addr_size);
    switch (grec_type) {
    case 5:  // ALLOW_NEW_SOURCES
        return br_multicast_eht_allow(brmctx, pg, &h, srcs, nsrcs, addr_size);
    case 6:  // BLOCK_OLD_SOURCES
        return br_multicast_eht_block(brmctx, pg, &h, srcs, nsrcs, addr_size);
    case 2:  // MODE_IS_EXCLUDE
        return br_multicast_eht_exc(brmctx, pg, &h, srcs, nsrcs, addr_size, false);
    case 1:  // MODE_IS_INCLUDE
        return br_multicast_eht_inc(brmctx, pg, &h, srcs, nsrcs, addr_size, false);
    case 3:  // CHANGE_TO_INCLUDE
        return br_multicast_eht_inc(brmctx, pg, &h, srcs, nsrcs, addr_size, true);
    case 4:  // CHANGE_TO_EXCLUDE
        return br_multicast_eht_exc(brmctx, pg, &h, srcs, nsrcs, addr_size, true);
    }
    return false;
}

bool eht_host_tree_empty(const net_bridge_port_group* pg) { return RB_EMPTY_ROOT(&pg->eht_host_tree); }
bool br_multicast_eht_should_del_pg(const net_bridge_port_group* pg)
{
    return (pg->key.port->flags & BR_MULTICAST_FAST_LEAVE) && eht_host_tree_empty(pg);
}

// INCLUDE mode with no source wants nothing: a record that leaves a port
// group there (one whose sources were all invalid, or an empty ALLOW for a
// new group) ends it, or it would stay for good without a timer.
bool pg_include_empty(const net_bridge_port_group* pg)
{
    return pg->filter_mode == BR_MCAST_INCLUDE && hlist_empty(&pg->src_list);
}

bool br_multicast_isinc_allow(net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg, const void* h_addr,
                              const u8* srcs, unsigned nsrcs, unsigned addr_size, int grec_type)
{
    const unsigned long gmi = jiffies + brmctx->multicast_membership_interval;
    bool changed = false;
    for (unsigned i = 0; i < nsrcs; i++) {
        br_ip k = rec_src(pg, srcs, i, addr_size);
        net_bridge_group_src* ent = br_multicast_find_group_src(pg, &k);
        if (!ent) {
            ent = br_multicast_new_group_src(pg, &k);
            if (ent)
                changed = true;
        }
        if (ent)
            arm_src(ent, gmi);
    }
    if (br_multicast_eht_handle(brmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type))
        changed = true;
    if (pg_include_empty(pg)) {
        br_multicast_find_del_pg(pg->key.port->br, pg);
        changed = false;
    }
    return changed;
}

bool br_multicast_isexc(net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg, const void* h_addr,
                        const u8* srcs, unsigned nsrcs, unsigned addr_size, int grec_type)
{
    const unsigned long gmi = jiffies + brmctx->multicast_membership_interval;
    bool changed = false;
    const bool incl = pg->filter_mode == BR_MCAST_INCLUDE;
    mark_all(pg, BR_SGRP_F_DELETE, 0);
    for (unsigned i = 0; i < nsrcs; i++) {
        br_ip k = rec_src(pg, srcs, i, addr_size);
        net_bridge_group_src* ent = br_multicast_find_group_src(pg, &k);
        if (ent) {
            ent->flags &= u8(~BR_SGRP_F_DELETE);
        } else {
            ent = br_multicast_new_group_src(pg, &k);
            if (ent && !incl) {
                arm_src(ent, gmi);
                changed = true;
            }
        }
        if (ent && incl)
            br_multicast_fwd_src_handle(ent);
    }
    if (br_multicast_eht_handle(brmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type))
        changed = true;
    if (delete_marked(pg))
        changed = true;
    if (incl) {
        br_multicast_star_g_handle_mode(pg, BR_MCAST_EXCLUDE);
        changed = true;
    }
    pg->filter_mode = BR_MCAST_EXCLUDE;
    mod_timer(&pg->tmr, jiffies + brmctx->multicast_membership_interval);
    return changed;
}

bool br_multicast_toin(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, net_bridge_port_group* pg,
                       const void* h_addr, const u8* srcs, unsigned nsrcs, unsigned addr_size, int grec_type)
{
    const unsigned long gmi = jiffies + brmctx->multicast_membership_interval;
    const bool incl = pg->filter_mode == BR_MCAST_INCLUDE;
    bool changed = false;
    unsigned to_send = pg->src_ents;
    net_bridge_group_src* ent;
    hlist_for_each_entry(ent, &pg->src_list, node)
        if (incl || timer_pending(&ent->tmr))
            ent->flags |= BR_SGRP_F_SEND;
    for (unsigned i = 0; i < nsrcs; i++) {
        br_ip k = rec_src(pg, srcs, i, addr_size);
        ent = br_multicast_find_group_src(pg, &k);
        if (ent) {
            if (incl || timer_pending(&ent->tmr)) {
                ent->flags &= u8(~BR_SGRP_F_SEND);
                to_send--;
            }
        } else {
            ent = br_multicast_new_group_src(pg, &k);
            if (ent)
                changed = true;
        }
        if (ent)
            arm_src(ent, gmi);
    }
    if (br_multicast_eht_handle(brmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type))
        changed = true;
    if (to_send)
        __grp_src_query_marked_and_rexmit(brmctx, pmctx, pg);
    if (!incl)
        __grp_send_query_and_rexmit(brmctx, pmctx, pg);
    if (br_multicast_eht_should_del_pg(pg)) {
        pg->flags |= MDB_PG_FLAGS_FAST_LEAVE;
        br_multicast_find_del_pg(pg->key.port->br, pg);
        changed = false;
    } else if (pg_include_empty(pg)) {
        br_multicast_find_del_pg(pg->key.port->br, pg);
        changed = false;
    }
    return changed;
}

bool br_multicast_toex(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, net_bridge_port_group* pg,
                       const void* h_addr, const u8* srcs, unsigned nsrcs, unsigned addr_size, int grec_type)
{
    const bool incl = pg->filter_mode == BR_MCAST_INCLUDE;
    bool changed = false;
    unsigned to_send = 0;
    mark_all(pg, BR_SGRP_F_DELETE, BR_SGRP_F_SEND);
    for (unsigned i = 0; i < nsrcs; i++) {
        br_ip k = rec_src(pg, srcs, i, addr_size);
        net_bridge_group_src* ent = br_multicast_find_group_src(pg, &k);
        if (incl) {
            if (ent) {
                ent->flags = u8((ent->flags & ~BR_SGRP_F_DELETE) | BR_SGRP_F_SEND);
                to_send++;
            } else {
                ent = br_multicast_new_group_src(pg, &k);
            }
            if (ent)
                br_multicast_fwd_src_handle(ent);
        } else {
            if (ent) {
                ent->flags &= u8(~BR_SGRP_F_DELETE);
            } else {
                ent = br_multicast_new_group_src(pg, &k);
                if (ent) {
                    arm_src(ent, pg->tmr.expires);
                    changed = true;
                }
            }
            if (ent && timer_pending(&ent->tmr)) {
                ent->flags |= BR_SGRP_F_SEND;
                to_send++;
            }
        }
    }
    if (br_multicast_eht_handle(brmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type))
        changed = true;
    if (delete_marked(pg))
        changed = true;
    if (to_send)
        __grp_src_query_marked_and_rexmit(brmctx, pmctx, pg);
    if (incl) {
        br_multicast_star_g_handle_mode(pg, BR_MCAST_EXCLUDE);
        changed = true;
    }
    pg->filter_mode = BR_MCAST_EXCLUDE;
    mod_timer(&pg->tmr, jiffies + brmctx->multicast_membership_interval);
    return changed;
}

bool br_multicast_block(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, net_bridge_port_group* pg,
                        const void* h_addr, const u8* srcs, unsigned nsrcs, unsigned addr_size, int grec_type)
{
    const bool incl = pg->filter_mode == BR_MCAST_INCLUDE;
    bool changed = false;
    unsigned to_send = 0;
    mark_all(pg, 0, BR_SGRP_F_SEND);
    for (unsigned i = 0; i < nsrcs; i++) {
        br_ip k = rec_src(pg, srcs, i, addr_size);
        net_bridge_group_src* ent = br_multicast_find_group_src(pg, &k);
        if (incl) {
            if (ent) {
                ent->flags |= BR_SGRP_F_SEND;
                to_send++;
            }
            continue;
        }
        if (!ent) {
            ent = br_multicast_new_group_src(pg, &k);
            if (ent) {
                arm_src(ent, pg->tmr.expires);
                changed = true;
            }
        }
        if (ent && timer_pending(&ent->tmr)) {
            ent->flags |= BR_SGRP_F_SEND;
            to_send++;
        }
    }
    if (br_multicast_eht_handle(brmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type))
        changed = true;
    if (to_send)
        __grp_src_query_marked_and_rexmit(brmctx, pmctx, pg);
    if ((pg->filter_mode == BR_MCAST_INCLUDE && hlist_empty(&pg->src_list)) || br_multicast_eht_should_del_pg(pg)) {
        if (br_multicast_eht_should_del_pg(pg))
            pg->flags |= MDB_PG_FLAGS_FAST_LEAVE;
        br_multicast_find_del_pg(pg->key.port->br, pg);
        changed = false;
    }
    return changed;
}

// ---- Router ports ----

void br_port_mc_router_state_change(net_bridge_port* p, bool is_mc_router)
{
    switchdev_attr attr{};
    attr.orig_dev = p->dev;
    attr.id = SWITCHDEV_ATTR_ID_PORT_MROUTER;
    attr.flags = SWITCHDEV_F_DEFER;
    attr.u.mrouter = is_mc_router;
    (void)switchdev_port_attr_set(p->dev, &attr, nullptr);
}

void br_mc_router_state_change(net_bridge* br, bool is_mc_router)
{
    switchdev_attr attr{};
    attr.orig_dev = br->dev;
    attr.id = SWITCHDEV_ATTR_ID_BRIDGE_MROUTER;
    attr.flags = SWITCHDEV_F_DEFER;
    attr.u.mrouter = is_mc_router;
    (void)switchdev_port_attr_set(br->dev, &attr, nullptr);
}

void br_multicast_add_router(net_bridge_mcast_port_ctx* pmctx, hlist_node* rlist, hlist_head* mc_router_list)
{
    if (!hlist_unhashed(rlist))
        return;
    hlist_node* slot = nullptr;
    for (hlist_node* n = mc_router_list->first; n; n = n->next) {
        auto* c = reinterpret_cast<net_bridge_mcast_port_ctx*>(
            reinterpret_cast<char*>(n) - (rlist == &pmctx->ip4_rlist ? offsetof(net_bridge_mcast_port_ctx, ip4_rlist)
                                                                     : offsetof(net_bridge_mcast_port_ctx, ip6_rlist)));
        if (uintptr_t(c->port) <= uintptr_t(pmctx->port))
            break;
        slot = n;
    }
    if (slot)
        hlist_add_behind_rcu(rlist, slot);
    else
        hlist_add_head_rcu(rlist, mc_router_list);
    hlist_node* other = rlist == &pmctx->ip4_rlist ? &pmctx->ip6_rlist : &pmctx->ip4_rlist;
    if (hlist_unhashed(other)) {
        br_rtr_notify(pmctx->port->br->dev, pmctx, RTM_NEWMDB);
        br_port_mc_router_state_change(pmctx->port, true);
    }
}

void br_multicast_mark_router(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, timer* t,
                              hlist_node* rlist, hlist_head* mc_router_list)
{
    const unsigned long now = jiffies;
    if (!netif_running(brmctx->br->dev))
        return;
    if (!pmctx) {
        if (br_multicast_ctx_vlan_disabled(brmctx))
            return;
        if (brmctx->multicast_router == MDB_RTR_TYPE_TEMP_QUERY) {
            if (!timer_pending(&brmctx->ip4_mc_router_timer) && !timer_pending(&brmctx->ip6_mc_router_timer))
                br_mc_router_state_change(brmctx->br, true);
            mod_timer(t, now + brmctx->multicast_querier_interval);
        }
        return;
    }
    if (br_multicast_port_ctx_state_disabled(pmctx) || pmctx->multicast_router == MDB_RTR_TYPE_DISABLED ||
        pmctx->multicast_router == MDB_RTR_TYPE_PERM)
        return;
    br_multicast_add_router(pmctx, rlist, mc_router_list);
    mod_timer(t, now + brmctx->multicast_querier_interval);
}

void br_ip4_multicast_mark_router(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx)
{
    if (pmctx)
        br_multicast_mark_router(brmctx, pmctx, &pmctx->ip4_mc_router_timer, &pmctx->ip4_rlist,
                                 &brmctx->ip4_mc_router_list);
    else
        br_multicast_mark_router(brmctx, nullptr, &brmctx->ip4_mc_router_timer, nullptr, nullptr);
}
void br_ip6_multicast_mark_router(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx)
{
    if (pmctx)
        br_multicast_mark_router(brmctx, pmctx, &pmctx->ip6_mc_router_timer, &pmctx->ip6_rlist,
                                 &brmctx->ip6_mc_router_list);
    else
        br_multicast_mark_router(brmctx, nullptr, &brmctx->ip6_mc_router_timer, nullptr, nullptr);
}

void br_multicast_rport_del_notify(net_bridge_mcast_port_ctx* pmctx)
{
    if (!hlist_unhashed(&pmctx->ip4_rlist) || !hlist_unhashed(&pmctx->ip6_rlist))
        return;
    br_rtr_notify(pmctx->port->br->dev, pmctx, RTM_DELMDB);
    br_port_mc_router_state_change(pmctx->port, false);
    if (pmctx->multicast_router == MDB_RTR_TYPE_TEMP)
        pmctx->multicast_router = MDB_RTR_TYPE_TEMP_QUERY;
}

bool br_multicast_rport_del(hlist_node* rlist)
{
    if (hlist_unhashed(rlist))
        return false;
    hlist_del_init_rcu(rlist);
    return true;
}

void br_multicast_router_expired(net_bridge_mcast_port_ctx* pmctx, timer* t, hlist_node* rlist)
{
    spin_guard g(&pmctx->port->br->multicast_lock);
    if (pmctx->multicast_router == MDB_RTR_TYPE_DISABLED || pmctx->multicast_router == MDB_RTR_TYPE_PERM ||
        timer_pending(t))
        return;
    if (br_multicast_rport_del(rlist))
        br_multicast_rport_del_notify(pmctx);
}

void br_ip4_multicast_router_expired(timer* t)
{
    auto* p = container_of(t, net_bridge_mcast_port_ctx, ip4_mc_router_timer);
    br_multicast_router_expired(p, t, &p->ip4_rlist);
}
void br_ip6_multicast_router_expired(timer* t)
{
    auto* p = container_of(t, net_bridge_mcast_port_ctx, ip6_mc_router_timer);
    br_multicast_router_expired(p, t, &p->ip6_rlist);
}

void br_multicast_local_router_expired(net_bridge_mcast_ctx* brmctx)
{
    spin_guard g(&brmctx->br->multicast_lock);
    if (brmctx->multicast_router == MDB_RTR_TYPE_DISABLED || brmctx->multicast_router == MDB_RTR_TYPE_PERM ||
        timer_pending(&brmctx->ip4_mc_router_timer) || timer_pending(&brmctx->ip6_mc_router_timer))
        return;
    br_mc_router_state_change(brmctx->br, false);
}
void br_ip4_multicast_local_router_expired(timer* t)
{
    br_multicast_local_router_expired(container_of(t, net_bridge_mcast_ctx, ip4_mc_router_timer));
}
void br_ip6_multicast_local_router_expired(timer* t)
{
    br_multicast_local_router_expired(container_of(t, net_bridge_mcast_ctx, ip6_mc_router_timer));
}

// ---- Querier election ----

void br_multicast_open_query(br_mcast_own_query* q, bool snooping)
{
    q->startup_sent = 0;
    if (snooping)
        mod_timer(&q->tmr, jiffies);
}

void br_multicast_enable_query(br_mcast_own_query* q)
{
    q->startup_sent = 0;
    if (try_to_del_timer_sync(&q->tmr) >= 0 || timer_delete(&q->tmr))
        mod_timer(&q->tmr, jiffies);
}

void br_multicast_start_querier(net_bridge_mcast_ctx* brmctx, br_mcast_own_query* query)
{
    net_bridge* br = brmctx->br;
    if (!br_multicast_ctx_matches_vlan_snooping(brmctx))
        return;
    br_multicast_open_query(query, br_opt_get(br, BROPT_MULTICAST_ENABLED));
    const bool ip4 = query == &brmctx->ip4_own_query;
    net_bridge_port* port;
    list_for_each_entry_rcu(port, &br->port_list, list) {
        net_bridge_mcast_port_ctx* pmctx;
        if (br_multicast_ctx_is_vlan(brmctx)) {
            if (br_multicast_port_ctx_state_stopped(&port->multicast_ctx))
                continue;
            pmctx = port_vlan_ctx(port, brmctx->vlan->vid);
            if (!pmctx)
                continue;
        } else {
            pmctx = &port->multicast_ctx;
        }
        if (port_ctx_stopped(pmctx))
            continue;
        br_multicast_enable_query(ip4 ? &pmctx->ip4_own_query : &pmctx->ip6_own_query);
    }
}

void br_multicast_querier_expired(net_bridge_mcast_ctx* brmctx, br_mcast_own_query* query)
{
    spin_guard g(&brmctx->br->multicast_lock);
    if (!netif_running(brmctx->br->dev) || !br_opt_get(brmctx->br, BROPT_MULTICAST_ENABLED) ||
        br_multicast_ctx_vlan_global_disabled(brmctx))
        return;
    br_multicast_start_querier(brmctx, query);
}
void br_ip4_multicast_querier_expired(timer* t)
{
    auto* c = container_of(t, net_bridge_mcast_ctx, ip4_other_query.tmr);
    br_multicast_querier_expired(c, &c->ip4_own_query);
}
void br_ip6_multicast_querier_expired(timer* t)
{
    auto* c = container_of(t, net_bridge_mcast_ctx, ip6_other_query.tmr);
    br_multicast_querier_expired(c, &c->ip6_own_query);
}
void br_multicast_query_delay_expired(timer*) {}

void br_multicast_update_querier(br_mcast_querier* q, int ifidx, const br_ip* saddr)
{
    write_seqcount_begin(&q->seq);
    q->port_ifidx = ifidx;
    q->addr.src = saddr->src;
    write_seqcount_end(&q->seq);
}

void br_multicast_update_other(net_bridge_mcast_ctx* brmctx, br_mcast_other_query* other, unsigned long max_delay)
{
    if (!timer_pending(&other->tmr))
        mod_timer(&other->delay_timer, jiffies + max_delay);
    mod_timer(&other->tmr, jiffies + brmctx->multicast_querier_interval);
}

bool br_ip4_multicast_select_querier(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, be32 saddr)
{
    if (!timer_pending(&brmctx->ip4_own_query.tmr) && !timer_pending(&brmctx->ip4_other_query.tmr))
        goto update;
    if (brmctx->ip4_querier.addr.src.ip4 == be32{})
        goto update;
    if (be32_to_cpu(saddr) <= be32_to_cpu(brmctx->ip4_querier.addr.src.ip4))
        goto update;
    return false;
update: {
    br_ip a{};
    a.src.ip4 = saddr;
    br_multicast_update_querier(&brmctx->ip4_querier, pmctx ? pmctx->port->dev->ifindex : 0, &a);
    return true;
}
}

bool br_ip6_multicast_select_querier(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx,
                                     const in6_addr* saddr)
{
    if (!timer_pending(&brmctx->ip6_own_query.tmr) && !timer_pending(&brmctx->ip6_other_query.tmr))
        goto update;
    if (memcmp(saddr, &brmctx->ip6_querier.addr.src.ip6, 16) <= 0)
        goto update;
    return false;
update: {
    br_ip a{};
    a.src.ip6 = *saddr;
    br_multicast_update_querier(&brmctx->ip6_querier, pmctx ? pmctx->port->dev->ifindex : 0, &a);
    return true;
}
}

// ---- Received queries ----

// Shortens the membership timers of a group after a group-specific query.
void br_multicast_query_group(net_bridge_mcast_ctx* brmctx, const br_ip* key, unsigned long max_delay, bool v2)
{
    const unsigned long now = jiffies;
    net_bridge_mdb_entry* mp = br_mdb_ip_get(brmctx->br, key);
    if (!mp)
        return;
    max_delay *= brmctx->multicast_last_member_count;
    if (mp->host_joined && (timer_pending(&mp->tmr) ? time_after(mp->tmr.expires, now + max_delay)
                                                    : try_to_del_timer_sync(&mp->tmr) >= 0))
        mod_timer(&mp->tmr, now + max_delay);
    for (net_bridge_port_group* p = mp->ports; p; p = p->next) {
        if (timer_pending(&p->tmr)) {
            if (time_after(p->tmr.expires, now + max_delay))
                mod_timer(&p->tmr, now + max_delay);
        } else if (try_to_del_timer_sync(&p->tmr) >= 0 && (v2 || p->filter_mode == BR_MCAST_EXCLUDE)) {
            mod_timer(&p->tmr, now + max_delay);
        }
    }
}

void br_ip4_multicast_query(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, sk_buff* skb, u16 vid)
{
    const u8* ih = skb_transport_header(skb);
    const unsigned transport_len = nh_ip4_tot_len(skb) - unsigned(ih - skb_network_header(skb));
    spin_guard g(&brmctx->br->multicast_lock);
    if (!ctx_should_use(brmctx, pmctx))
        return;
    be32 group;
    memcpy(&group, ih + 4, 4);
    unsigned long max_delay;
    if (transport_len == sizeof(igmphdr)) {
        max_delay = ih[1] * (HZ / 10);
        if (!max_delay) {
            max_delay = 10 * HZ;
            group = be32{};
        }
    } else if (transport_len >= sizeof(igmpv3_query)) {
        if (get_unaligned_be16(ih + 10))
            return;
        if (brmctx->multicast_igmp_version == 3 && group != be32{} && (ih[8] & 0x08))
            return;
        const u8 code = ih[1];
        if (!code)
            max_delay = 1;
        else if (code < 128)
            max_delay = code * (HZ / 10);
        else
            max_delay = ((unsigned long)((code & 0x0f) | 0x10) << (((code >> 4) & 7) + 3)) * (HZ / 10);
    } else {
        return;
    }
    if (group == be32{}) {
        be32 saddr;
        memcpy(&saddr, nh_field(skb, offsetof(iphdr, saddr)), 4);
        if (br_ip4_multicast_select_querier(brmctx, pmctx, saddr)) {
            br_multicast_update_other(brmctx, &brmctx->ip4_other_query, max_delay);
            br_ip4_multicast_mark_router(brmctx, pmctx);
        }
        return;
    }
    br_ip key{};
    key.proto = P_IP;
    key.dst.ip4 = group;
    key.vid = vid;
    br_multicast_query_group(brmctx, &key, max_delay, brmctx->multicast_igmp_version == 2);
}

int br_ip6_multicast_query(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, sk_buff* skb, u16 vid)
{
    const u8* th = skb_transport_header(skb);
    const unsigned transport_len =
        unsigned(sizeof(ipv6hdr) + nh_ip6_payload_len(skb)) - unsigned(th - skb_network_header(skb));
    spin_guard g(&brmctx->br->multicast_lock);
    if (!ctx_should_use(brmctx, pmctx))
        return 0;
    in6_addr group;
    unsigned long max_delay;
    if (transport_len == sizeof(mld_msg)) {
        if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(mld_msg)))
            return -EINVAL;
        th = skb_transport_header(skb);
        const unsigned d = get_unaligned_be16(th + 4);
        max_delay = msecs_to_jiffies(d);
        if (!max_delay)
            return 0;
        memcpy(&group, th + 8, 16);
    } else {
        if (transport_len < sizeof(mld2_query) ||
            !pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(mld2_query)))
            return -EINVAL;
        th = skb_transport_header(skb);
        if (get_unaligned_be16(th + 26))
            return 0;
        memcpy(&group, th + 8, 16);
        if (brmctx->multicast_mld_version == 2 && !ipv6_addr_any(&group) && (th[24] & 0x08))
            return 0;
        const unsigned code = get_unaligned_be16(th + 4);
        const unsigned long ms =
            code < 32768 ? code : ((unsigned long)((code & 0x0fff) | 0x1000) << (((code >> 12) & 7) + 3));
        max_delay = max(msecs_to_jiffies(unsigned(ms)), 1ul);
    }
    if (ipv6_addr_any(&group)) {
        in6_addr saddr;
        saddr = nh_ip6_addr(skb, offsetof(ipv6hdr, saddr));
        if (br_ip6_multicast_select_querier(brmctx, pmctx, &saddr)) {
            br_multicast_update_other(brmctx, &brmctx->ip6_other_query, max_delay);
            br_ip6_multicast_mark_router(brmctx, pmctx);
        }
        return 0;
    }
    br_ip key{};
    key.proto = P_IPV6;
    key.dst.ip6 = group;
    key.vid = vid;
    br_multicast_query_group(brmctx, &key, max_delay, brmctx->multicast_mld_version == 1);
    return 0;
}

// ---- Leaves ----

void shorten_timer(timer* t, unsigned long time)
{
    if (timer_pending(t) ? time_after(t->expires, time) : try_to_del_timer_sync(t) >= 0)
        mod_timer(t, time);
}

void br_multicast_leave_group(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, br_ip* group,
                              br_mcast_other_query* other_query, br_mcast_own_query* own_query, const u8* src)
{
    net_bridge* br = brmctx->br;
    spin_guard g(&br->multicast_lock);
    if (!ctx_should_use(brmctx, pmctx))
        return;
    net_bridge_mdb_entry* mp = br_mdb_ip_get(br, group);
    if (!mp)
        return;
    if (pmctx && (pmctx->port->flags & BR_MULTICAST_FAST_LEAVE)) {
        for (net_bridge_port_group** pp = &mp->ports; *pp; pp = &(*pp)->next) {
            net_bridge_port_group* p = *pp;
            if (!port_group_matches(p, pmctx->port, src))
                continue;
            if (p->flags & MDB_PG_FLAGS_PERMANENT)
                break;
            p->flags |= MDB_PG_FLAGS_FAST_LEAVE;
            br_multicast_del_pg(mp, p, pp);
            break;
        }
        return;
    }
    if (timer_pending(&other_query->tmr))
        return;
    if (brmctx->multicast_querier) {
        // To the all-hosts group, with the group in the query.
        __br_multicast_send_query(brmctx, pmctx, nullptr, nullptr, group);
        const unsigned long time = jiffies + lmqt(brmctx);
        mod_timer(&own_query->tmr, time);
        if (pmctx) {
            for (net_bridge_port_group* p = mp->ports; p; p = p->next) {
                if (!port_group_matches(p, pmctx->port, src))
                    continue;
                if (!hlist_unhashed(&p->mglist))
                    shorten_timer(&p->tmr, time);
                break;
            }
        }
    }
    const unsigned long time = jiffies + lmqt(brmctx);
    if (!pmctx) {
        if (mp->host_joined)
            shorten_timer(&mp->tmr, time);
        return;
    }
    for (net_bridge_port_group* p = mp->ports; p; p = p->next) {
        if (p->key.port != pmctx->port)
            continue;
        if (!hlist_unhashed(&p->mglist))
            shorten_timer(&p->tmr, time);
        break;
    }
}

void br_ip4_multicast_leave_group(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, be32 group,
                                  u16 vid, const u8* src)
{
    if (ipv4_local_mc(group))
        return;
    br_ip key{};
    key.proto = P_IP;
    key.dst.ip4 = group;
    key.vid = vid;
    br_multicast_leave_group(brmctx, pmctx, &key, &brmctx->ip4_other_query,
                             pmctx ? &pmctx->ip4_own_query : &brmctx->ip4_own_query, src);
}

void br_ip6_multicast_leave_group(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx,
                                  const in6_addr* group, u16 vid, const u8* src)
{
    if (ipv6_all_nodes(group))
        return;
    br_ip key{};
    key.proto = P_IPV6;
    key.dst.ip6 = *group;
    key.vid = vid;
    br_multicast_leave_group(brmctx, pmctx, &key, &brmctx->ip6_other_query,
                             pmctx ? &pmctx->ip6_own_query : &brmctx->ip6_own_query, src);
}

int br_ip4_multicast_add_group(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, be32 group,
                               u16 vid, const u8* src, bool igmpv2)
{
    if (ipv4_local_mc(group))
        return 0;
    br_ip key{};
    key.proto = P_IP;
    key.dst.ip4 = group;
    key.vid = vid;
    return br_multicast_add_group(brmctx, pmctx, &key, src, igmpv2 ? BR_MCAST_EXCLUDE : BR_MCAST_INCLUDE, igmpv2);
}

int br_ip6_multicast_add_group(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx,
                               const in6_addr* group, u16 vid, const u8* src, bool mldv1)
{
    if (ipv6_all_nodes(group))
        return 0;
    br_ip key{};
    key.proto = P_IPV6;
    key.dst.ip6 = *group;
    key.vid = vid;
    return br_multicast_add_group(brmctx, pmctx, &key, src, mldv1 ? BR_MCAST_EXCLUDE : BR_MCAST_INCLUDE, mldv1);
}

// ---- Version 3 / version 2 reports ----

// Records of an IGMPv3 or MLDv2 report. In version 2 mode (IGMP version 2 /
// MLD version 1) a record adds an EXCLUDE membership refreshed to GMI and an
// include record without sources is a leave; otherwise the port group's
// source-filter state runs the record.
int br_multicast_v3_report(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, sk_buff* skb, u16 vid,
                           bool ip6)
{
    const u8* src = br_eth_hdr(skb)->h_source;
    const unsigned addr_len = ip6 ? 16 : 4;
    const unsigned grec_hdr = 4 + addr_len;
    const bool v2_mode = ip6 ? brmctx->multicast_mld_version == 1 : brmctx->multicast_igmp_version == 2;
    net_bridge* br = brmctx->br;
    unsigned offset = unsigned(skb_transport_offset(skb));
    // The records end where the IP payload ends (link padding is not part
    // of the report).
    const unsigned th_in_nh = unsigned(skb_transport_header(skb) - skb_network_header(skb));
    const unsigned end = ip6 ? offset + unsigned(sizeof(ipv6hdr) + nh_ip6_payload_len(skb)) - th_in_nh
                             : offset + nh_ip4_tot_len(skb) - th_in_nh;
    if (offset + 8 > end || !pskb_may_pull(skb, offset + 8))
        return -EINVAL;
    const unsigned num = get_unaligned_be16(skb_transport_header(skb) + 6);
    offset += 8;
    for (unsigned i = 0; i < num; i++) {
        if (offset + grec_hdr > end || !pskb_may_pull(skb, offset + grec_hdr))
            return -EINVAL;
        const unsigned rec = offset;
        const u8 type = skb->data[rec];
        const unsigned nsrcs = get_unaligned_be16(skb->data + rec + 2);
        offset += grec_hdr + nsrcs * addr_len;
        if (offset > end || !pskb_may_pull(skb, offset))
            return -EINVAL;
        switch (type) {
        case 1: case 2: case 3: case 4: case 5: case 6:
            break;
        default:
            continue;
        }
        br_ip key{};
        key.vid = vid;
        if (ip6) {
            key.proto = P_IPV6;
            memcpy(&key.dst.ip6, skb->data + rec + 4, 16);
        } else {
            key.proto = P_IP;
            memcpy(&key.dst.ip4, skb->data + rec + 4, 4);
        }
        const bool leave = (type == 3 || type == 1) && nsrcs == 0;
        if (leave && (!pmctx || v2_mode)) {
            if (ip6)
                br_ip6_multicast_leave_group(brmctx, pmctx, &key.dst.ip6, vid, src);
            else
                br_ip4_multicast_leave_group(brmctx, pmctx, key.dst.ip4, vid, src);
            continue;
        }
        if (!leave) {
            int err = ip6 ? br_ip6_multicast_add_group(brmctx, pmctx, &key.dst.ip6, vid, src, v2_mode)
                          : br_ip4_multicast_add_group(brmctx, pmctx, key.dst.ip4, vid, src, v2_mode);
            if (err)
                return err;
        }
        if (!pmctx || v2_mode)
            continue;
        spin_guard g(&br->multicast_lock);
        if (!ctx_should_use(brmctx, pmctx))
            continue;
        net_bridge_mdb_entry* mp = br_mdb_ip_get(br, &key);
        if (!mp)
            continue;
        net_bridge_port_group* pg = mp->ports;
        for (; pg; pg = pg->next)
            if (port_group_matches(pg, pmctx->port, src))
                break;
        if (!pg || (pg->flags & MDB_PG_FLAGS_PERMANENT))
            continue;
        // The sources as they lie in the frame, after the record header.
        const u8* srcs = skb->data + rec + grec_hdr;
        const void* h_addr = nh_field(skb, ip6 ? offsetof(ipv6hdr, saddr) : offsetof(iphdr, saddr));
        bool changed = false;
        switch (type) {
        case 1:
        case 5:
            changed = br_multicast_isinc_allow(brmctx, pg, h_addr, srcs, nsrcs, addr_len, type);
            break;
        case 2:
            changed = br_multicast_isexc(brmctx, pg, h_addr, srcs, nsrcs, addr_len, type);
            break;
        case 3:
            changed = br_multicast_toin(brmctx, pmctx, pg, h_addr, srcs, nsrcs, addr_len, type);
            break;
        case 4:
            changed = br_multicast_toex(brmctx, pmctx, pg, h_addr, srcs, nsrcs, addr_len, type);
            break;
        case 6:
            changed = br_multicast_block(brmctx, pmctx, pg, h_addr, srcs, nsrcs, addr_len, type);
            break;
        }
        if (changed)
            br_mdb_notify(br->dev, mp, pg, RTM_NEWMDB);
    }
    return 0;
}

// ---- Receive ----

int br_multicast_ipv4_rcv(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, sk_buff* skb, u16 vid)
{
    const u8* src = br_eth_hdr(skb)->h_source;
    int err = ip_mc_check_igmp(skb);
    if (err == -ENOMSG) {
        be32 daddr;
        memcpy(&daddr, nh_field(skb, offsetof(iphdr, daddr)), 4);
        const u8 protocol = *nh_field(skb, offsetof(iphdr, protocol));
        // The header length is the low nibble of the first byte.
        const unsigned off = unsigned(skb_network_offset(skb)) + (skb_network_header(skb)[0] & 0x0fu) * 4u;
        if (!ipv4_local_mc(daddr)) {
            BR_INPUT_SKB_CB(skb)->mrouters_only = 1;
        } else if (daddr == cpu_to_be32(0xe000000du) && protocol == IPPROTO_PIM) {
            if (pskb_may_pull(skb, off + 4)) {
                const u8 b = skb->data[off];
                if ((b >> 4) == 2 && (b & 0x0f) == 0) {
                    spin_guard g(&brmctx->br->multicast_lock);
                    br_ip4_multicast_mark_router(brmctx, pmctx);
                }
            }
        } else if (daddr == cpu_to_be32(0xe000006au) && protocol == IPPROTO_IGMP) {
            if (pskb_may_pull(skb, off + 1) && skb->data[off] == 0x30) {
                spin_guard g(&brmctx->br->multicast_lock);
                br_ip4_multicast_mark_router(brmctx, pmctx);
            }
        }
        return 0;
    }
    if (err < 0) {
        br_multicast_err_count(brmctx->br, pmctx ? pmctx->port : nullptr, P_IP);
        return err;
    }
    const u8* ih = skb_transport_header(skb);
    const u8 type = ih[0];
    be32 group;
    memcpy(&group, ih + 4, 4);
    BR_INPUT_SKB_CB(skb)->igmp = type;
    switch (type) {
    case IGMP_HOST_MEMBERSHIP_REPORT:
    case IGMPV2_HOST_MEMBERSHIP_REPORT:
        BR_INPUT_SKB_CB(skb)->mrouters_only = 1;
        err = br_ip4_multicast_add_group(brmctx, pmctx, group, vid, src, true);
        break;
    case IGMPV3_HOST_MEMBERSHIP_REPORT:
        err = br_multicast_v3_report(brmctx, pmctx, skb, vid, false);
        break;
    case IGMP_HOST_MEMBERSHIP_QUERY:
        br_ip4_multicast_query(brmctx, pmctx, skb, vid);
        break;
    case IGMP_HOST_LEAVE_MESSAGE:
        br_ip4_multicast_leave_group(brmctx, pmctx, group, vid, src);
        break;
    }
    br_multicast_count(brmctx->br, pmctx ? pmctx->port : nullptr, skb, BR_INPUT_SKB_CB(skb)->igmp, BR_MCAST_DIR_RX);
    return err;
}

int br_multicast_ipv6_rcv(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, sk_buff* skb, u16 vid)
{
    const u8* src = br_eth_hdr(skb)->h_source;
    int err = ipv6_mc_check_mld(skb);
    if (err == -ENOMSG || err == -ENODATA) {
        in6_addr daddr;
        daddr = nh_ip6_addr(skb, offsetof(ipv6hdr, daddr));
        if (!ipv6_all_nodes(&daddr))
            BR_INPUT_SKB_CB(skb)->mrouters_only = 1;
        static constexpr u8 all_snoopers[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x6a};
        if (err == -ENODATA && !memcmp(&daddr, all_snoopers, 16) &&
            skb_transport_header(skb)[0] == 151) {
            spin_guard g(&brmctx->br->multicast_lock);
            br_ip6_multicast_mark_router(brmctx, pmctx);
        }
        return 0;
    }
    if (err < 0) {
        br_multicast_err_count(brmctx->br, pmctx ? pmctx->port : nullptr, P_IPV6);
        return err;
    }
    const u8* th = skb_transport_header(skb);
    const u8 type = th[0];
    BR_INPUT_SKB_CB(skb)->igmp = type;
    in6_addr group;
    switch (type) {
    case ICMPV6_MGM_REPORT:
        memcpy(&group, th + 8, 16);
        BR_INPUT_SKB_CB(skb)->mrouters_only = 1;
        err = br_ip6_multicast_add_group(brmctx, pmctx, &group, vid, src, true);
        break;
    case ICMPV6_MLD2_REPORT:
        err = br_multicast_v3_report(brmctx, pmctx, skb, vid, true);
        break;
    case ICMPV6_MGM_QUERY:
        err = br_ip6_multicast_query(brmctx, pmctx, skb, vid);
        break;
    case ICMPV6_MGM_REDUCTION:
        memcpy(&group, th + 8, 16);
        br_ip6_multicast_leave_group(brmctx, pmctx, &group, vid, src);
        break;
    }
    br_multicast_count(brmctx->br, pmctx ? pmctx->port : nullptr, skb, BR_INPUT_SKB_CB(skb)->igmp, BR_MCAST_DIR_RX);
    return err;
}

void br_multicast_stop_ctx(net_bridge_mcast_ctx* c)
{
    timer_delete_sync(&c->ip4_mc_router_timer);
    timer_delete_sync(&c->ip4_other_query.tmr);
    timer_delete_sync(&c->ip4_other_query.delay_timer);
    timer_delete_sync(&c->ip4_own_query.tmr);
    timer_delete_sync(&c->ip6_mc_router_timer);
    timer_delete_sync(&c->ip6_other_query.tmr);
    timer_delete_sync(&c->ip6_other_query.delay_timer);
    timer_delete_sync(&c->ip6_own_query.tmr);
}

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
        net_bridge_mcast_ctx* brmctx = global_ctx(pmctx);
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

int br_multicast_init_stats(net_bridge* br)
{
    br->mcast_stats = static_cast<bridge_mcast_stats*>(__alloc_percpu(sizeof(bridge_mcast_stats),
                                                                      alignof(bridge_mcast_stats)));
    return br->mcast_stats ? 0 : -ENOMEM;
}

void br_multicast_uninit_stats(net_bridge* br)
{
    free_percpu(br->mcast_stats);
    br->mcast_stats = nullptr;
}

namespace {

bridge_mcast_stats* stats_of(const net_bridge* br, const net_bridge_port* p)
{
    bridge_mcast_stats* st = p ? p->mcast_stats : br->mcast_stats;
    if (WARN_ON(!st))
        return nullptr;
    return this_cpu_ptr(st);
}

}  // namespace

// Counts one valid IGMP or MLD message (type as in the control block) of
// the port, or of the bridge device itself without a port.
void br_multicast_count(net_bridge* br, const net_bridge_port* p, const sk_buff* skb, u8 type, u8 dir)
{
    if (!type || !br_opt_get(br, BROPT_MULTICAST_STATS_ENABLED))
        return;
    bridge_mcast_stats* st = stats_of(br, p);
    if (!st)
        return;
    br_mcast_stats* m = &st->mstats;
    write_seqcount_begin(&st->syncp);
    if (skb->protocol == P_IP) {
        switch (type) {
        case 0x12:
            m->igmp_v1reports[dir]++;
            break;
        case 0x16:
            m->igmp_v2reports[dir]++;
            break;
        case 0x22:
            m->igmp_v3reports[dir]++;
            break;
        case 0x17:
            m->igmp_leaves[dir]++;
            break;
        case 0x11: {
            // A query's version is told by its length and code.
            const int nh = skb_network_offset(skb);
            u8 iph[20];
            const u8* h = static_cast<const u8*>(br_header_pointer(skb, nh, sizeof(iph), iph));
            if (!h)
                break;
            const unsigned ihl = (h[0] & 0x0f) * 4u;
            const unsigned payload = get_unaligned_be16(h + 2) - ihl;
            if (payload == 8) {
                u8 code;
                const u8* c = static_cast<const u8*>(br_header_pointer(skb, nh + int(ihl) + 1, 1, &code));
                if (!c)
                    break;
                if (*c == 0)
                    m->igmp_v1queries[dir]++;
                else
                    m->igmp_v2queries[dir]++;
            } else {
                m->igmp_v3queries[dir]++;
            }
            break;
        }
        }
    } else if (skb->protocol == P_IPV6) {
        switch (type) {
        case 131:
            m->mld_v1reports[dir]++;
            break;
        case 143:
            m->mld_v2reports[dir]++;
            break;
        case 132:
            m->mld_leaves[dir]++;
            break;
        case 130: {
            const unsigned ext = unsigned(skb_transport_header(skb) - skb_network_header(skb)) - sizeof(ipv6hdr);
            const unsigned len = nh_ip6_payload_len(skb) - ext;
            if (len == 24)
                m->mld_v1queries[dir]++;
            else
                m->mld_v2queries[dir]++;
            break;
        }
        }
    }
    write_seqcount_end(&st->syncp);
}

void br_multicast_err_count(const net_bridge* br, const net_bridge_port* p, be16 proto)
{
    if (!br_opt_get(br, BROPT_MULTICAST_STATS_ENABLED))
        return;
    bridge_mcast_stats* st = stats_of(br, p);
    if (!st)
        return;
    write_seqcount_begin(&st->syncp);
    if (proto == P_IP)
        st->mstats.igmp_parse_errors++;
    else if (proto == P_IPV6)
        st->mstats.mld_parse_errors++;
    write_seqcount_end(&st->syncp);
}

void br_multicast_get_stats(const net_bridge* br, const net_bridge_port* p, br_mcast_stats* dest)
{
    memset(dest, 0, sizeof(*dest));
    bridge_mcast_stats* stats = p ? p->mcast_stats : br->mcast_stats;
    if (WARN_ON(!stats))
        return;
    br_mcast_stats tdst{};
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        const bridge_mcast_stats* cpu_stats = per_cpu_ptr(stats, cpu);
        br_mcast_stats temp;
        unsigned start;
        do {
            start = read_seqcount_begin(&cpu_stats->syncp);
            temp = cpu_stats->mstats;
        } while (read_seqcount_retry(&cpu_stats->syncp, start));
        // Counters 1-14: the queries, leaves, reports and parse errors.
        const u64* src = reinterpret_cast<const u64*>(&temp);
        u64* sum = reinterpret_cast<u64*>(&tdst);
        for (size_t i = 0; i < offsetof(br_mcast_stats, mcast_bytes) / sizeof(u64); i++)
            sum[i] += src[i];
    }
    *dest = tdst;
}

void br_multicast_eht_clean_sets(net_bridge_port_group* pg)
{
    while (rb_node* n = rb_first(&pg->eht_set_tree))
        br_multicast_del_eht_set(container_of(n, net_bridge_eht_set, rb_node_));
}

int br_multicast_set_wakeupcall(net_bridge_port* p, unsigned long val)
{
    if (val > 255)
        return -EINVAL;
    WRITE_ONCE(p->multicast_wakeupcall, u8(val));
    return 0;
}

// The wake-up timer of one FDB entry: the echo requests to its host.
void br_multicast_send_wakeupcall(timer* t)
{
    auto* fdb = container_of(t, net_bridge_fdb_entry, wakeupcall_timer);
    rcu_read_guard rcu;
    net_bridge_port* port = READ_ONCE(fdb->dst);
    if (!port)
        return;
    net_bridge* br = port->br;
    const unsigned copies = READ_ONCE(port->multicast_wakeupcall);
    if (!copies)
        return;
    const in6_addr daddr = br_wakeupcall_ll_addr(fdb->key.addr);
    in6_addr saddr{};
    if (ipv6_dev_get_saddr(dev_net(br->dev), br->dev, &daddr, 0, &saddr))
        return;
    sk_buff* skb = __netdev_alloc_skb_ip_align(br->dev, BR_WAKEUPCALL_FRAME_LEN, GFP_ATOMIC);
    if (!skb)
        return;
    u8* d = static_cast<u8*>(skb_put(skb, BR_WAKEUPCALL_FRAME_LEN));
    memset(d, 0, BR_WAKEUPCALL_FRAME_LEN);
    memcpy(d, fdb->key.addr, ETH_ALEN);
    memcpy(d + 6, br->dev->dev_addr, ETH_ALEN);
    put_unaligned_be16(ETH_P_IPV6, d + 12);
    u8* ip = d + ETH_HLEN;
    put_unaligned_be32(0x60000000u, ip);
    put_unaligned_be16(8, ip + 4);
    ip[6] = NEXTHDR_ICMP;
    ip[7] = 1;
    memcpy(ip + 8, &saddr, 16);
    memcpy(ip + 24, &daddr, 16);
    u8* icmp = ip + 40;
    icmp[0] = ICMPV6_ECHO_REQUEST;
    icmp[1] = 0;
    put_unaligned_be16(BR_WAKEUPCALL_ECHO_ID, icmp + 4);
    put_unaligned_be16(0, icmp + 6);
    const __wsum sum = csum_ipv6_nofold(&saddr, &daddr, 8, NEXTHDR_ICMP, csum_partial(icmp, 8, 0));
    put_unaligned_be16(csum_fold(sum), icmp + 2);
    skb->protocol = P_IPV6;
    skb->dev = port->dev;
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, ETH_HLEN);
    skb_set_transport_header(skb, ETH_HLEN + sizeof(ipv6hdr));
    skb_pull(skb, ETH_HLEN);
    for (unsigned i = 1; i < copies; i++) {
        sk_buff* c = skb_clone(skb, GFP_ATOMIC);
        if (!c) {
            kfree_skb(skb);
            return;
        }
        br_wakeupcall_xmit(c);
    }
    br_wakeupcall_xmit(skb);
}

// A frame for the bridge itself: an echo reply to a wake-up call draws an
// MLD general query without response delay, sent to that host's MAC only.
// The frame itself is left as it is, to be passed up.
void br_multicast_wakeupcall_rcv(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, sk_buff* skb,
                                 u16 vid)
{
    if (!pmctx || !READ_ONCE(pmctx->port->multicast_wakeupcall) || vid)
        return;
    net_bridge* br = brmctx->br;
    const ethhdr* eth = br_eth_hdr(skb);
    if (eth->h_proto != P_IPV6 || !ether_addr_equal(eth->h_dest, br->dev->dev_addr) ||
        !is_valid_ether_addr(eth->h_source))
        return;
    const unsigned nh = unsigned(skb_network_offset(skb));
    if (!pskb_may_pull(skb, nh + sizeof(ipv6hdr)))
        return;
    const unsigned plen = nh_ip6_payload_len(skb);
    if ((skb_network_header(skb)[0] >> 4) != 6 || !plen || nh + sizeof(ipv6hdr) + plen > skb->len ||
        *nh_field(skb, offsetof(ipv6hdr, nexthdr)) != NEXTHDR_ICMP)
        return;
    skb_set_transport_header(skb, int(nh + sizeof(ipv6hdr)));
    if (ipv6_mc_check_icmpv6(skb))
        return;
    if (!pskb_may_pull(skb, nh + sizeof(ipv6hdr) + 8))
        return;
    const u8* icmp = skb_transport_header(skb);
    if (icmp[0] != ICMPV6_ECHO_REPLY || get_unaligned_be16(icmp + 4) != BR_WAKEUPCALL_ECHO_ID)
        return;
    u8 host[ETH_ALEN];
    memcpy(host, br_eth_hdr(skb)->h_source, ETH_ALEN);
    in6_addr all{};
    all.s6_addr[0] = 0xff;
    all.s6_addr[1] = 0x02;
    all.s6_addr[15] = 1;
    const in6_addr any{};
    sk_buff* q = br_ip6_multicast_alloc_query(brmctx, nullptr, &all, &any, false, false, false, nullptr, true);
    if (!q)
        return;
    q->dev = pmctx->port->dev;
    memcpy(reinterpret_cast<ethhdr*>(q->data)->h_dest, host, ETH_ALEN);
    br_multicast_count(br, pmctx->port, q, ICMPV6_MGM_QUERY, BR_MCAST_DIR_TX);
    skb_pull(q, ETH_HLEN);
    br_wakeupcall_xmit(q);
}

int br_multicast_eht_set_hosts_limit(net_bridge_port* p, u32 eht_hosts_limit)
{
    if (!eht_hosts_limit)
        return -EINVAL;
    spin_bh_guard g(&p->br->multicast_lock);
    p->mcast_eht_hosts_limit = eht_hosts_limit;
    return 0;
}

// ---- Exported ----

net_bridge_mdb_entry* br_mdb_ip_get(net_bridge* br, const br_ip* dst)
{
    return static_cast<net_bridge_mdb_entry*>(rhashtable_lookup_fast(&br->mdb_hash_tbl, dst, br_mdb_rht_params));
}

net_bridge_mdb_entry* br_mdb_ip_get_rcu(net_bridge* br, const br_ip* dst)
{
    return static_cast<net_bridge_mdb_entry*>(rhashtable_lookup(&br->mdb_hash_tbl, dst, br_mdb_rht_params));
}

namespace {

// An S,G entry whose last port group went is deleted by its timer, fired
// at once; until it has run, the source's traffic follows the *,G entry.
bool sg_entry_usable(const net_bridge_mdb_entry* mdb)
{
    return mdb && (READ_ONCE(mdb->ports) || mdb->host_joined);
}

}  // namespace

net_bridge_mdb_entry* br_mdb_get(net_bridge_mcast_ctx* brmctx, sk_buff* skb, u16 vid)
{
    net_bridge* br = brmctx->br;
    if (!br_opt_get(br, BROPT_MULTICAST_ENABLED) || br_multicast_ctx_vlan_global_disabled(brmctx))
        return nullptr;
    if (BR_INPUT_SKB_CB(skb)->igmp)
        return nullptr;
    br_ip ip{};
    ip.proto = skb->protocol;
    ip.vid = vid;
    switch (skb->protocol) {
    case P_IP:
        memcpy(&ip.dst.ip4, nh_field(skb, offsetof(iphdr, daddr)), 4);
        if (brmctx->multicast_igmp_version == 3) {
            memcpy(&ip.src.ip4, nh_field(skb, offsetof(iphdr, saddr)), 4);
            if (net_bridge_mdb_entry* mdb = br_mdb_ip_get_rcu(br, &ip); sg_entry_usable(mdb))
                return mdb;
            ip.src.ip4 = be32{};
        }
        break;
    case P_IPV6:
        ip.dst.ip6 = nh_ip6_addr(skb, offsetof(ipv6hdr, daddr));
        if (brmctx->multicast_mld_version == 2) {
            ip.src.ip6 = nh_ip6_addr(skb, offsetof(ipv6hdr, saddr));
            if (net_bridge_mdb_entry* mdb = br_mdb_ip_get_rcu(br, &ip); sg_entry_usable(mdb))
                return mdb;
            memset(&ip.src.ip6, 0, 16);
        }
        break;
    default:
        ip.proto = be16{};
        memcpy(ip.dst.mac_addr, br_eth_hdr(skb)->h_dest, ETH_ALEN);
    }
    return br_mdb_ip_get_rcu(br, &ip);
}

bool br_multicast_querier_exists(net_bridge_mcast_ctx* brmctx, const ethhdr* eth, const net_bridge_mdb_entry* mdb)
{
    switch (eth->h_proto) {
    case P_IP:
        return !timer_pending(&brmctx->ip4_other_query.delay_timer) &&
               (brmctx->multicast_querier || timer_pending(&brmctx->ip4_other_query.tmr));
    case P_IPV6:
        return !timer_pending(&brmctx->ip6_other_query.delay_timer) &&
               ((brmctx->multicast_querier && br_opt_get(brmctx->br, BROPT_HAS_IPV6_ADDR)) ||
                timer_pending(&brmctx->ip6_other_query.tmr));
    default:
        return mdb && mdb->addr.proto == be16{};
    }
}

bool br_multicast_is_router(net_bridge_mcast_ctx* brmctx, const sk_buff* skb)
{
    switch (brmctx->multicast_router) {
    case MDB_RTR_TYPE_PERM:
        return true;
    case MDB_RTR_TYPE_TEMP_QUERY:
        if (skb) {
            if (skb->protocol == P_IP)
                return timer_pending(&brmctx->ip4_mc_router_timer);
            if (skb->protocol == P_IPV6)
                return timer_pending(&brmctx->ip6_mc_router_timer);
            return false;
        }
        return timer_pending(&brmctx->ip4_mc_router_timer) || timer_pending(&brmctx->ip6_mc_router_timer);
    default:
        return false;
    }
}

int br_multicast_rcv(net_bridge_mcast_ctx** brmctx, net_bridge_mcast_port_ctx** pmctx, net_bridge_vlan* vlan,
                     sk_buff* skb, u16 vid)
{
    BR_INPUT_SKB_CB(skb)->igmp = 0;
    BR_INPUT_SKB_CB(skb)->mrouters_only = 0;
    if (!br_opt_get((*brmctx)->br, BROPT_MULTICAST_ENABLED))
        return 0;
    // With per-VLAN snooping the frame's VLAN has its own contexts: the
    // master entry's alone when the bridge device sent it.
    if (br_opt_get((*brmctx)->br, BROPT_MCAST_VLAN_SNOOPING_ENABLED) && vlan) {
        const net_bridge_vlan* masterv;
        if (br_vlan_is_master(vlan)) {
            masterv = vlan;
            *brmctx = &vlan->br_mcast_ctx;
            *pmctx = nullptr;
        } else {
            masterv = vlan->brvlan;
            *brmctx = &vlan->brvlan->br_mcast_ctx;
            *pmctx = &vlan->port_mcast_ctx;
        }
        if (!(masterv->priv_flags & BR_VLFLAG_GLOBAL_MCAST_ENABLED))
            return 0;
    }
    switch (skb->protocol) {
    case P_IP:
        return br_multicast_ipv4_rcv(*brmctx, *pmctx, skb, vid);
    case P_IPV6:
        return br_multicast_ipv6_rcv(*brmctx, *pmctx, skb, vid);
    }
    return 0;
}

void br_multicast_init(net_bridge* br)
{
    br->hash_max = 4096;
    br_multicast_ctx_init(br, nullptr, &br->multicast_ctx);
    br_opt_toggle(br, BROPT_MULTICAST_ENABLED, true);
    br_opt_toggle(br, BROPT_HAS_IPV6_ADDR, true);
    spin_lock_init(&br->multicast_lock);
    INIT_HLIST_HEAD(&br->mdb_list);
    INIT_HLIST_HEAD(&br->mcast_gc_list);
    INIT_WORK(&br->mcast_gc_work, br_multicast_gc_work);
}

int br_mdb_hash_init(net_bridge* br)
{
    int err = rhashtable_init(&br->sg_port_tbl, &br_sg_port_rht_params);
    if (err)
        return err;
    err = rhashtable_init(&br->mdb_hash_tbl, &br_mdb_rht_params);
    if (err)
        rhashtable_destroy(&br->sg_port_tbl);
    return err;
}

void br_mdb_hash_fini(net_bridge* br)
{
    rhashtable_destroy(&br->sg_port_tbl);
    rhashtable_destroy(&br->mdb_hash_tbl);
}

void br_multicast_ctx_init(net_bridge* br, net_bridge_vlan* vlan, net_bridge_mcast_ctx* c)
{
    c->br = br;
    c->vlan = vlan;
    c->multicast_last_member_count = 2;
    c->multicast_startup_query_count = 2;
    c->multicast_igmp_version = 2;
    c->multicast_router = MDB_RTR_TYPE_TEMP_QUERY;
    c->multicast_mld_version = 1;
    c->multicast_last_member_interval = HZ;
    c->multicast_membership_interval = 260 * HZ;
    c->multicast_querier_interval = 255 * HZ;
    c->multicast_query_interval = 125 * HZ;
    c->multicast_query_response_interval = 10 * HZ;
    c->multicast_startup_query_interval = 125 * HZ / 4;
    INIT_HLIST_HEAD(&c->ip4_mc_router_list);
    INIT_HLIST_HEAD(&c->ip6_mc_router_list);
    timer_setup(&c->ip4_mc_router_timer, br_ip4_multicast_local_router_expired, 0);
    timer_setup(&c->ip4_other_query.tmr, br_ip4_multicast_querier_expired, 0);
    timer_setup(&c->ip4_other_query.delay_timer, br_multicast_query_delay_expired, 0);
    timer_setup(&c->ip4_own_query.tmr, br_ip4_multicast_query_expired, 0);
    timer_setup(&c->ip6_mc_router_timer, br_ip6_multicast_local_router_expired, 0);
    timer_setup(&c->ip6_other_query.tmr, br_ip6_multicast_querier_expired, 0);
    timer_setup(&c->ip6_other_query.delay_timer, br_multicast_query_delay_expired, 0);
    timer_setup(&c->ip6_own_query.tmr, br_ip6_multicast_query_expired, 0);
    c->ip4_querier.addr = br_ip{};
    c->ip4_querier.addr.proto = P_IP;
    c->ip4_querier.port_ifidx = 0;
    c->ip4_querier.seq.sequence = 0;
    c->ip6_querier.addr = br_ip{};
    c->ip6_querier.addr.proto = P_IPV6;
    c->ip6_querier.port_ifidx = 0;
    c->ip6_querier.seq.sequence = 0;
}

void br_multicast_ctx_deinit(net_bridge_mcast_ctx* brmctx) { br_multicast_stop_ctx(brmctx); }

void br_multicast_port_ctx_init(net_bridge_port* port, net_bridge_vlan* vlan, net_bridge_mcast_port_ctx* pmctx)
{
    pmctx->port = port;
    pmctx->vlan = vlan;
    pmctx->multicast_router = MDB_RTR_TYPE_TEMP_QUERY;
    INIT_HLIST_NODE(&pmctx->ip4_rlist);
    INIT_HLIST_NODE(&pmctx->ip6_rlist);
    timer_setup(&pmctx->ip4_mc_router_timer, br_ip4_multicast_router_expired, 0);
    timer_setup(&pmctx->ip4_own_query.tmr, br_ip4_multicast_port_query_expired, 0);
    timer_setup(&pmctx->ip6_mc_router_timer, br_ip6_multicast_router_expired, 0);
    timer_setup(&pmctx->ip6_own_query.tmr, br_ip6_multicast_port_query_expired, 0);
    if (vlan) {
        // Groups learned in this VLAN before its context existed count.
        spin_bh_guard g(&port->br->multicast_lock);
        u32 n = 0;
        net_bridge_port_group* pg;
        hlist_for_each_entry(pg, &port->mglist, mglist)
            if (pg->key.addr.vid == vlan->vid)
                n++;
        WRITE_ONCE(pmctx->mcast_n_groups, n);
    }
}

void br_multicast_port_ctx_deinit(net_bridge_mcast_port_ctx* pmctx)
{
    timer_delete_sync(&pmctx->ip6_mc_router_timer);
    timer_delete_sync(&pmctx->ip4_mc_router_timer);
    // The record goes after this; its own queries must not fire again.
    timer_delete_sync(&pmctx->ip6_own_query.tmr);
    timer_delete_sync(&pmctx->ip4_own_query.tmr);
    spin_bh_guard g(&pmctx->port->br->multicast_lock);
    bool del = br_multicast_rport_del(&pmctx->ip6_rlist);
    del |= br_multicast_rport_del(&pmctx->ip4_rlist);
    if (del)
        br_multicast_rport_del_notify(pmctx);
}

void br_multicast_open(net_bridge* br)
{
    ASSERT_RTNL();
    spin_bh_guard g(&br->multicast_lock);
    if (br_opt_get(br, BROPT_MCAST_VLAN_SNOOPING_ENABLED)) {
        net_bridge_vlan_group* vg = br_vlan_group(br);
        if (!vg)
            return;
        net_bridge_vlan* vlan;
        list_for_each_entry(vlan, &vg->vlan_list, vlist) {
            net_bridge_mcast_ctx* brmctx = &vlan->br_mcast_ctx;
            if (br_vlan_is_brentry(vlan) && !br_multicast_ctx_vlan_disabled(brmctx))
                __br_multicast_open(brmctx);
        }
    } else {
        __br_multicast_open(&br->multicast_ctx);
    }
}

void br_multicast_stop(net_bridge* br)
{
    ASSERT_RTNL();
    if (br_opt_get(br, BROPT_MCAST_VLAN_SNOOPING_ENABLED)) {
        net_bridge_vlan_group* vg = br_vlan_group(br);
        if (!vg)
            return;
        net_bridge_vlan* vlan;
        list_for_each_entry(vlan, &vg->vlan_list, vlist) {
            net_bridge_mcast_ctx* brmctx = &vlan->br_mcast_ctx;
            if (br_vlan_is_brentry(vlan) && !br_multicast_ctx_vlan_disabled(brmctx))
                br_multicast_stop_ctx(brmctx);
        }
    } else {
        br_multicast_stop_ctx(&br->multicast_ctx);
    }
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

int br_multicast_set_vlan_router(net_bridge_vlan* v, u8 mcast_router)
{
    if (br_vlan_is_master(v))
        return br_multicast_set_router(&v->br_mcast_ctx, mcast_router);
    return br_multicast_set_port_router(&v->port_mcast_ctx, mcast_router);
}

int br_multicast_set_querier(net_bridge_mcast_ctx* brmctx, unsigned long val)
{
    spin_bh_guard g(&brmctx->br->multicast_lock);
    const bool on = val != 0;
    if (brmctx->multicast_querier == on)
        return 0;
    brmctx->multicast_querier = on;
    if (!on)
        return 0;
    const unsigned long max_delay = brmctx->multicast_query_response_interval;
    if (!timer_pending(&brmctx->ip4_other_query.tmr))
        mod_timer(&brmctx->ip4_other_query.delay_timer, jiffies + max_delay);
    br_multicast_start_querier(brmctx, &brmctx->ip4_own_query);
    if (!timer_pending(&brmctx->ip6_other_query.tmr))
        mod_timer(&brmctx->ip6_other_query.delay_timer, jiffies + max_delay);
    br_multicast_start_querier(brmctx, &brmctx->ip6_own_query);
    return 0;
}

int br_multicast_set_igmp_version(net_bridge_mcast_ctx* brmctx, unsigned long val)
{
    if (val != 2 && val != 3)
        return -EINVAL;
    spin_bh_guard g(&brmctx->br->multicast_lock);
    brmctx->multicast_igmp_version = u8(val);
    return 0;
}

int br_multicast_set_mld_version(net_bridge_mcast_ctx* brmctx, unsigned long val)
{
    if (val != 1 && val != 2)
        return -EINVAL;
    spin_bh_guard g(&brmctx->br->multicast_lock);
    brmctx->multicast_mld_version = u8(val);
    return 0;
}

int br_multicast_set_router(net_bridge_mcast_ctx* brmctx, unsigned long val)
{
    spin_bh_guard g(&brmctx->br->multicast_lock);
    switch (val) {
    case MDB_RTR_TYPE_DISABLED:
    case MDB_RTR_TYPE_PERM:
        br_mc_router_state_change(brmctx->br, val == MDB_RTR_TYPE_PERM);
        timer_delete(&brmctx->ip4_mc_router_timer);
        timer_delete(&brmctx->ip6_mc_router_timer);
        brmctx->multicast_router = u8(val);
        return 0;
    case MDB_RTR_TYPE_TEMP_QUERY:
        if (brmctx->multicast_router != MDB_RTR_TYPE_TEMP_QUERY)
            br_mc_router_state_change(brmctx->br, false);
        brmctx->multicast_router = u8(val);
        return 0;
    default:
        return -EINVAL;
    }
}

int br_multicast_set_port_router(net_bridge_mcast_port_ctx* pmctx, unsigned long val)
{
    net_bridge_mcast_ctx* brmctx = global_ctx(pmctx);
    spin_bh_guard g(&brmctx->br->multicast_lock);
    const unsigned long now = jiffies;
    if (pmctx->multicast_router == val) {
        if (val == MDB_RTR_TYPE_TEMP) {
            mod_timer(&pmctx->ip4_mc_router_timer, now + brmctx->multicast_querier_interval);
            mod_timer(&pmctx->ip6_mc_router_timer, now + brmctx->multicast_querier_interval);
        }
        return 0;
    }
    bool del = false;
    switch (val) {
    case MDB_RTR_TYPE_DISABLED:
        pmctx->multicast_router = MDB_RTR_TYPE_DISABLED;
        del |= br_multicast_rport_del(&pmctx->ip4_rlist);
        del |= br_multicast_rport_del(&pmctx->ip6_rlist);
        timer_delete(&pmctx->ip4_mc_router_timer);
        timer_delete(&pmctx->ip6_mc_router_timer);
        if (del)
            br_multicast_rport_del_notify(pmctx);
        return 0;
    case MDB_RTR_TYPE_TEMP_QUERY:
        pmctx->multicast_router = MDB_RTR_TYPE_TEMP_QUERY;
        del |= br_multicast_rport_del(&pmctx->ip4_rlist);
        del |= br_multicast_rport_del(&pmctx->ip6_rlist);
        if (del)
            br_multicast_rport_del_notify(pmctx);
        return 0;
    case MDB_RTR_TYPE_PERM:
        pmctx->multicast_router = MDB_RTR_TYPE_PERM;
        timer_delete(&pmctx->ip4_mc_router_timer);
        timer_delete(&pmctx->ip6_mc_router_timer);
        br_multicast_add_router(pmctx, &pmctx->ip4_rlist, &brmctx->ip4_mc_router_list);
        br_multicast_add_router(pmctx, &pmctx->ip6_rlist, &brmctx->ip6_mc_router_list);
        return 0;
    case MDB_RTR_TYPE_TEMP:
        pmctx->multicast_router = MDB_RTR_TYPE_TEMP;
        br_ip4_multicast_mark_router(brmctx, pmctx);
        br_ip6_multicast_mark_router(brmctx, pmctx);
        return 0;
    default:
        return -EINVAL;
    }
}

void br_multicast_read_querier(const br_mcast_querier* querier, br_mcast_querier* dest)
{
    unsigned seq;
    do {
        seq = read_seqcount_begin(&querier->seq);
        dest->port_ifidx = querier->port_ifidx;
        dest->addr = querier->addr;
    } while (read_seqcount_retry(&querier->seq, seq));
}

net_bridge_port* __br_multicast_get_querier_port(net_bridge* br, const br_mcast_querier* querier)
{
    const int ifidx = querier->port_ifidx;
    if (!ifidx)
        return nullptr;
    net_device* dev = dev_get_by_index_rcu(dev_net(br->dev), ifidx);
    if (!dev)
        return nullptr;
    net_bridge_port* p = br_port_get_check_rcu(dev);
    return p && p->br == br ? p : nullptr;
}

size_t br_multicast_querier_state_size() { return 72; }

int br_multicast_dump_querier_state(sk_buff* skb, const net_bridge_mcast_ctx* brmctx, int nest_attr)
{
    net_bridge* br = brmctx->br;
    if (!br_opt_get(br, BROPT_MULTICAST_ENABLED) || br_multicast_ctx_vlan_global_disabled(brmctx))
        return 0;
    nlattr* nest = nla_nest_start(skb, nest_attr);
    if (!nest)
        return -EMSGSIZE;
    rcu_read_guard rcu;
    br_mcast_querier q{};
    if (brmctx->multicast_querier || timer_pending(&brmctx->ip4_other_query.tmr)) {
        br_multicast_read_querier(&brmctx->ip4_querier, &q);
        if (nla_put(skb, BRIDGE_QUERIER_IP_ADDRESS, 4, &q.addr.src.ip4))
            goto out_err;
        if (timer_pending(&brmctx->ip4_other_query.tmr)) {
            if (nla_put_u64_64bit(skb, BRIDGE_QUERIER_IP_OTHER_TIMER, br_timer_value(&brmctx->ip4_other_query.tmr),
                                  BRIDGE_QUERIER_PAD))
                goto out_err;
            if (net_bridge_port* p = __br_multicast_get_querier_port(br, &q))
                if (nla_put_u32(skb, BRIDGE_QUERIER_IP_PORT, u32(p->dev->ifindex)))
                    goto out_err;
        }
    }
    if (brmctx->multicast_querier || timer_pending(&brmctx->ip6_other_query.tmr)) {
        br_multicast_read_querier(&brmctx->ip6_querier, &q);
        if (nla_put(skb, BRIDGE_QUERIER_IPV6_ADDRESS, 16, &q.addr.src.ip6))
            goto out_err;
        if (timer_pending(&brmctx->ip6_other_query.tmr)) {
            if (nla_put_u64_64bit(skb, BRIDGE_QUERIER_IPV6_OTHER_TIMER,
                                  br_timer_value(&brmctx->ip6_other_query.tmr), BRIDGE_QUERIER_PAD))
                goto out_err;
            if (net_bridge_port* p = __br_multicast_get_querier_port(br, &q))
                if (nla_put_u32(skb, BRIDGE_QUERIER_IPV6_PORT, u32(p->dev->ifindex)))
                    goto out_err;
        }
    }
    if (skb_tail_pointer(skb) == reinterpret_cast<u8*>(nest) + NLA_HDRLEN)
        nla_nest_cancel(skb, nest);
    else
        nla_nest_end(skb, nest);
    return 0;
out_err:
    nla_nest_cancel(skb, nest);
    return -EMSGSIZE;
}

bool br_multicast_router(const net_device* dev)
{
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
    spin_bh_guard g(&br->multicast_lock);
    return br_multicast_is_router(&br->multicast_ctx, nullptr);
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
constexpr be32 BR_ALL_SNOOPERS4 = cpu_to_be32(0xe000006au);  // 224.0.0.106

in6_addr br_all_snoopers6()
{
    in6_addr a{};
    a.s6_addr[0] = 0xff;
    a.s6_addr[1] = 0x02;
    a.s6_addr[15] = 0x6a;
    return a;
}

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
            if (vlan_snooping) {
                if (net_bridge_vlan_group* vg = br_vlan_group(br)) {
                    net_bridge_vlan* vlan;
                    list_for_each_entry(vlan, &vg->vlan_list, vlist)
                        if (br_vlan_is_brentry(vlan) && !br_multicast_ctx_vlan_disabled(&vlan->br_mcast_ctx))
                            __br_multicast_open(&vlan->br_mcast_ctx);
                }
            } else {
                __br_multicast_open(&br->multicast_ctx);
                list_for_each_entry(port, &br->port_list, list)
                    __br_multicast_enable_port_ctx(&port->multicast_ctx);
            }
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
EXPORT_SYMBOL(br_multicast_router);

}  // namespace orvek
