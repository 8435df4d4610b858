// IGMP and MLD snooping: the multicast database. Groups (*,G and S,G
// entries) with the ports that want them, each port group's sources and the
// S,G forwarding state they install, their expiry, the per-port group
// counts and the deferred destruction of removed records. Queries, host
// tracking, the receive path and snooping control are in the sibling
// br_multicast_*.cpp files (br_multicast_internal.h names each).
//
// Changes run under the bridge's multicast lock; the data path looks entries
// up under RCU. Removed records are destroyed by a work item after a grace
// period, their timers shut down first.
#include <orvek/ipv6.h>
#include <orvek/jiffies.h>
#include <orvek/netlink.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/switchdev.h>

#include "br_multicast_internal.h"

namespace orvek {

namespace {

// Membership is kept as entries keyed by address, VLAN and source, each holding a linked list of
// port groups, which in turn hold source lists. Adding a group finds or creates the entry, then
// the port group; sources of a *,G port group are turned into S,G entries, and ports in EXCLUDE
// mode are copied into those entries so that they keep receiving. Deleting a port group runs the
// same path backwards and may recurse from *,G into S,G. Timers drive expiry, and removal has two
// stages: unlink under the lock, then destroy from the work item.
constinit const rhashtable_params br_mdb_rht_params = {
    .key_len = sizeof(br_ip),
    .key_offset = u16(offsetof(net_bridge_mdb_entry, addr)),
    .head_offset = u16(offsetof(net_bridge_mdb_entry, rhnode)),
    .automatic_shrinking = true,
};

// Holds S,G port groups only, so one lookup tells whether a port already belongs to an S,G. Keys
// are hashed and compared as raw bytes over the whole key length, so a lookup key has to be zeroed
// before its fields are filled in.
constinit const rhashtable_params br_sg_port_rht_params = {
    .key_len = sizeof(net_bridge_port_group_sg_key),
    .key_offset = u16(offsetof(net_bridge_port_group, key)),
    .head_offset = u16(offsetof(net_bridge_port_group, rhnode)),
    .automatic_shrinking = true,
};

}  // namespace

// The port context a port group is learned in: the port's own, or with
// per-VLAN snooping the port entry's of its VID (none while that VLAN's
// snooping is off or the entry is gone).
net_bridge_mcast_port_ctx* br_multicast_pg_to_port_ctx(const net_bridge_port_group* pg)
{
    net_bridge_port* port = pg->key.port;
    // VID 0 belongs to no VLAN entry, so such groups use the port's own context even with per-VLAN
    // snooping on.
    if (!pg->key.addr.vid || !br_opt_get(port->br, BROPT_MCAST_VLAN_SNOOPING_ENABLED))
        return &port->multicast_ctx;
    net_bridge_vlan* v = br_vlan_find(nbp_vlan_group(port), pg->key.addr.vid);
    if (!v || br_multicast_port_ctx_vlan_disabled(&v->port_mcast_ctx))
        return nullptr;
    return &v->port_mcast_ctx;
}

// The port-VLAN context of a port's VID, if the port has that VLAN.
net_bridge_mcast_port_ctx* br_multicast_port_vlan_ctx(net_bridge_port* port, u16 vid)
{
    // Whether the VLAN's snooping is on is deliberately not checked here: the counters use this
    // lookup for both increment and decrement, and a switch of snooping in between must not
    // unbalance them.
    if (!vid)
        return nullptr;
    net_bridge_vlan_group* vg = nbp_vlan_group(port);
    net_bridge_vlan* v = vg ? br_vlan_find(vg, vid) : nullptr;
    return v ? &v->port_mcast_ctx : nullptr;
}

// Runs under the multicast lock, which guards the list. Queueing work that is already pending does
// nothing, which is fine because one run of the worker takes the whole list.
void br_multicast_gc_queue(net_bridge* br, net_bridge_mcast_gc* gc)
{
    hlist_add_head(&gc->gc_node, &br->mcast_gc_list);
    queue_work(system_long_wq, &br->mcast_gc_work);
}

// ---- Destruction ----

namespace {

void mdb_free_rcu(rcu_head* h) { kfree(container_of(h, net_bridge_mdb_entry, rcu)); }
void pg_free_rcu(rcu_head* h) { kfree(container_of(h, net_bridge_port_group, rcu)); }
void src_free_rcu(rcu_head* h) { kfree(container_of(h, net_bridge_group_src, rcu)); }

// The entry must already be off the list and have no ports. The timer is shut down before the RCU
// callback is queued: this waits for a running handler and forbids rearming, so no handler can
// touch the record once it is freed.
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
    // Both timers refer back to the port group, so both have to be finished before its memory is
    // handed to RCU.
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

}  // namespace

// Takes a list that the caller has already detached and must be called without the multicast lock:
// the destructors wait for timer handlers, and the expiry handlers take that lock, so holding it
// here could deadlock.
void br_multicast_gc(hlist_head* head)
{
    net_bridge_mcast_gc* gc;
    hlist_node* tmp;
    hlist_for_each_entry_safe(gc, tmp, head, gc_node) {
        // The node lies inside the record that destroy gives up, so it is unlinked first and the
        // walk keeps its successor in tmp.
        hlist_del_init(&gc->gc_node);
        gc->destroy(gc);
    }
}

namespace {

void br_multicast_gc_work(work_struct* work)
{
    net_bridge* br = container_of(work, net_bridge, mcast_gc_work);
    hlist_head list;
    INIT_HLIST_HEAD(&list);
    {
        // The lock is held just long enough to move the list to the stack; records queued
        // afterwards wait for the next run.
        spin_bh_guard g(&br->multicast_lock);
        hlist_move_list(&br->mcast_gc_list, &list);
    }
    br_multicast_gc(&list);
}

// ---- Group counting ----

int br_multicast_port_ngroups_inc_one(net_bridge_mcast_port_ctx* pmctx, netlink_ext_ack* extack,
                                      const char* what)
{
    // A maximum of 0 means no limit. With a maximum of 2, a count of 1 rises to 2 and the next
    // call gets -E2BIG. A VLAN context whose snooping is off is still counted, but its limit is
    // not enforced.
    const u32 max = READ_ONCE(pmctx->mcast_max_groups);
    const u32 n = READ_ONCE(pmctx->mcast_n_groups);
    if (!br_multicast_port_ctx_vlan_disabled(pmctx) && max && n >= max) {
        char msg[80];
        int len = snprintf(msg, sizeof(msg), "bridge: %s is already in %u groups, and mcast_max_groups=%u", what,
                           n, max);
        // snprintf returns the length the full text would have had, so 80 or more means it was
        // cut. "Port-VLAN" with two ten-digit numbers needs 82 characters, and the log then
        // carries the whole message.
        if (len >= int(sizeof(msg)))
            pr_warn_ratelimited("truncated extack: bridge: %s is already in %u groups, and mcast_max_groups=%u\n",
                                what, n, max);
        // msg lives on this stack frame, so the text is copied into the extack's own buffer before
        // the extack is pointed at it.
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
    // The count is unsigned: decrementing 0 would wrap to 4294967295 and make the context look
    // full against any limit.
    if (WARN_ON(n == 0))
        return;
    WRITE_ONCE(pmctx->mcast_n_groups, n - 1);
}

// A port group of the VID goes: the port-VLAN count, then the port's own.
void br_multicast_port_ngroups_dec(net_bridge_port* port, u16 vid)
{
    if (net_bridge_mcast_port_ctx* vctx = br_multicast_port_vlan_ctx(port, vid))
        br_multicast_port_ngroups_dec_one(vctx);
    br_multicast_port_ngroups_dec_one(&port->multicast_ctx);
}

// ---- Lookups ----

net_bridge_port_group* br_sg_port_find(net_bridge* br, const net_bridge_port_group_sg_key* key)
{
    return static_cast<net_bridge_port_group*>(rhashtable_lookup_fast(&br->sg_port_tbl, key, br_sg_port_rht_params));
}

void br_multicast_fwd_src_remove(net_bridge_group_src* src, bool fastleave);

}  // namespace

// ---- Deletion ----

void br_multicast_del_mdb_entry(net_bridge_mdb_entry* mp)
{
    // The caller must have emptied the port list, or the destructor warns. The initialising unlink
    // leaves mdb_node unhashed, which is how an expiry handler already waiting for the lock sees
    // that the entry is gone.
    net_bridge* br = mp->br;
    rhashtable_remove_fast(&br->mdb_hash_tbl, &mp->rhnode, br_mdb_rht_params);
    hlist_del_init_rcu(&mp->mdb_node);
    br_multicast_gc_queue(br, &mp->mcast_gc);
}

// Drops just the list record and its share of src_ents. The S,G state installed for the source is
// untouched, so callers run br_multicast_fwd_src_remove first.
void __br_multicast_del_group_src(net_bridge_group_src* src)
{
    net_bridge* br = src->pg->key.port->br;
    hlist_del_init_rcu(&src->node);
    src->pg->src_ents--;
    br_multicast_gc_queue(br, &src->mcast_gc);
}

// pp is the link that points at pg, either the entry's head or the previous group's next. pg is
// unlinked before anything else, so the later steps, which can re-enter this function for S,G
// entries, no longer meet it in the list. Its memory stays valid until the work item runs, which
// is why it can still be used below.
void br_multicast_del_pg(net_bridge_mdb_entry* mp, net_bridge_port_group* pg, net_bridge_port_group** pp)
{
    net_bridge* br = pg->key.port->br;
    rcu_assign_pointer(*pp, pg->next);
    hlist_del_init(&pg->mglist);
    br_multicast_eht_clean_sets(pg);
    net_bridge_group_src* ent;
    hlist_node* tmp;
    hlist_for_each_entry_safe(ent, tmp, &pg->src_list, node) {
        // The two low-level steps are used instead of br_multicast_del_group_src, which could put
        // this port back into the S,G entry as an EXCLUDE-mode member while its group is being
        // deleted.
        br_multicast_fwd_src_remove(ent, false);
        __br_multicast_del_group_src(ent);
    }
    br_mdb_notify(br->dev, mp, pg, RTM_DELMDB);
    if (!br_multicast_is_star_g(&mp->addr)) {
        rhashtable_remove_fast(&br->sg_port_tbl, &pg->rhnode, br_sg_port_rht_params);
        // Members copied in from EXCLUDE mode exist only alongside a genuine S,G member. Suppose
        // port 1 is genuine and port 2 is a copy: deleting port 1 leaves only the copy, so port 2
        // goes too. Permanent groups neither keep copies alive nor get removed here.
        bool only_excl = true;
        for (net_bridge_port_group* p = mp->ports; p; p = p->next)
            if (!(p->flags & (MDB_PG_FLAGS_STAR_EXCL | MDB_PG_FLAGS_PERMANENT)))
                only_excl = false;
        // No port group left counts as only excluded ones: the entry's
        // host join (taken from its *,G) goes with them.
        if (only_excl) {
            mp->host_joined = false;
            net_bridge_port_group** q = &mp->ports;
            while (net_bridge_port_group* p = *q) {
                // The nested call relinks *q to the following group, so q advances only past
                // permanent groups. It may also clear the remaining copies itself, in which case
                // the loop simply finds the end.
                if (!(p->flags & MDB_PG_FLAGS_PERMANENT))
                    br_multicast_del_pg(mp, p, q);
                else
                    q = &p->next;
            }
        }
    } else {
        // With its *,G group gone the port no longer wants unlisted sources, so switching it to
        // INCLUDE removes the copies it had in other ports' S,G entries.
        br_multicast_star_g_handle_mode(pg, BR_MCAST_INCLUDE);
    }
    br_multicast_port_ngroups_dec(pg->key.port, pg->key.addr.vid);
    br_multicast_gc_queue(br, &pg->mcast_gc);
    // An entry that nobody uses is not deleted here, since callers up the stack may still hold mp.
    // Its timer is set to fire at once and br_multicast_group_expired does the removal.
    if (!mp->ports && !mp->host_joined && netif_running(br->dev))
        mod_timer(&mp->tmr, jiffies);
}

// The list is singly linked, so the entry is searched for the link leading to pg, which
// br_multicast_del_pg needs. A group missing from its own entry breaks an invariant and raises a
// warning.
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

void br_multicast_host_leave(net_bridge_mdb_entry* mp, bool notify)
{
    if (!mp->host_joined)
        return;
    mp->host_joined = false;
    // Installed S,G entries carry a copy of the *,G host state, so it has to be refreshed after
    // the flag changes and not before.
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
    // The handler may have waited for the lock while another path deleted the entry or rearmed the
    // timer. An unhashed node or a pending timer means this expiry is out of date.
    if (hlist_unhashed(&mp->mdb_node) || !netif_running(br->dev) || timer_pending(&mp->tmr))
        return;
    br_multicast_host_leave(mp, true);
    // Only the host's membership runs on this timer. Remaining port groups keep the entry, and
    // deleting the last of them arms the timer again.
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
    // When the group timer ends, EXCLUDE mode ends with it. Take EXCLUDE with S1's timer running
    // and S2's run out: the group becomes INCLUDE, S2 is deleted, S1 stays and a change is
    // notified. If no source is left, the whole port group goes.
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
        // Having left EXCLUDE mode, the port gives up the copies it held in S,G entries installed
        // for other ports.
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
    // In INCLUDE mode an expired source is no longer wanted and is deleted, and the last one takes
    // the port group with it. In EXCLUDE mode the record stays: its stopped timer makes
    // br_multicast_fwd_src_handle mark the S,G as blocked.
    if (pg->filter_mode == BR_MCAST_INCLUDE) {
        br_multicast_fwd_src_remove(src, false);
        __br_multicast_del_group_src(src);
        if (hlist_empty(&pg->src_list))
            br_multicast_find_del_pg(br, pg);
    } else {
        br_multicast_fwd_src_handle(src);
    }
}

}  // namespace

// ---- Creation ----

net_bridge_mdb_entry* br_multicast_new_group(net_bridge* br, const br_ip* group)
{
    // An existing entry is returned as it is, so repeated joins are cheap and do not count against
    // the table limit.
    if (net_bridge_mdb_entry* mp = br_mdb_ip_get(br, group))
        return mp;
    // A full table turns snooping off for the bridge rather than just refusing the group. With the
    // default of 4096, a request for a new group while 4096 entries exist gets -E2BIG and clears
    // the option. The driver call is deferred because this runs under the multicast lock.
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
    // Nothing else has seen the entry if insertion fails and its timer was never armed, so it is
    // freed directly without a grace period.
    if (rhashtable_lookup_insert_fast(&br->mdb_hash_tbl, &mp->rhnode, br_mdb_rht_params)) {
        kfree(mp);
        return ERR_PTR<net_bridge_mdb_entry>(-EEXIST);
    }
    hlist_add_head_rcu(&mp->mdb_node, &br->mdb_list);
    return mp;
}

// Returns a port group that is counted, indexed and on the port's list, but not yet in the entry's
// list: the caller must store it in the link that held next. Failure gives null, not an error
// pointer, with the counts restored.
net_bridge_port_group* br_multicast_new_port_group(net_bridge_port* port, const br_ip* group,
                                                    net_bridge_port_group* next, u8 flags, const u8* src,
                                                    u8 filter_mode, u8 rt_protocol, netlink_ext_ack* extack)
{
    if (br_multicast_port_ngroups_inc_one(&port->multicast_ctx, extack, "Port"))
        return nullptr;
    if (net_bridge_mcast_port_ctx* vctx = br_multicast_port_vlan_ctx(port, group->vid)) {
        if (br_multicast_port_ngroups_inc_one(vctx, extack, "Port-VLAN")) {
            // The port was counted first, so a refusal by the VLAN's limit has to take that count
            // back.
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
    // The table insert comes before the group joins the port's list, so a duplicate port and S,G
    // pair can be dropped with a plain kfree. *,G groups are not indexed here.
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

// Undoes br_multicast_new_port_group for a group that is not linked in an entry. It changes no
// entry's port list, clears no sources and sends no notification; br_multicast_del_pg does that
// for linked groups.
void br_multicast_del_port_group(net_bridge_port_group* p)
{
    net_bridge_port* port = p->key.port;
    hlist_del_init(&p->mglist);
    if (!br_multicast_is_star_g(&p->key.addr))
        rhashtable_remove_fast(&port->br->sg_port_tbl, &p->rhnode, br_sg_port_rht_params);
    br_multicast_port_ngroups_dec(port, p->key.addr.vid);
    br_multicast_gc_queue(port->br, &p->mcast_gc);
}

void br_multicast_host_join(net_bridge_mcast_ctx* brmctx, net_bridge_mdb_entry* mp, bool notify)
{
    // State and notification change only on the first join; a repeated one merely pushes the timer
    // out.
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

// Runs under the multicast lock and has three outcomes: the new or existing port group, an error
// pointer, or null when the context is not in use or the join was the host's own. Callers that use
// the result must therefore test for both error and null.
net_bridge_port_group* __br_multicast_add_group(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx,
                                                br_ip* group, const u8* src, u8 filter_mode, bool igmpv2_mldv1,
                                                bool blocked)
{
    const unsigned long now = jiffies;
    if (!br_multicast_ctx_should_use(brmctx, pmctx))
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
    // The list is kept in descending order of port address. With ports at 300 and 100, adding 200
    // stops at 100 and pp is the link between them, where the new group goes. Groups of the same
    // port are passed over, so they stay next to each other.
    for (pp = &mp->ports; (p = *pp) != nullptr; pp = &p->next) {
        if (br_port_group_matches(p, pmctx->port, src))
            goto found;
        if (uintptr_t(p->key.port) < uintptr_t(pmctx->port))
            break;
    }
    p = br_multicast_new_port_group(pmctx->port, group, *pp, 0, src, filter_mode, BR_RTPROT_KERNEL, nullptr);
    if (unlikely(!p))
        return ERR_PTR<net_bridge_port_group>(-ENOMEM);
    // The group already points at its successor, so once this store publishes it, RCU readers see
    // an unbroken list.
    rcu_assign_pointer(*pp, p);
    if (blocked)
        p->flags |= MDB_PG_FLAGS_BLOCKED;
    br_mdb_notify(br->dev, mp, p, RTM_NEWMDB);
found:
    // Older reports carry no source state, so the group timer alone bounds the membership and each
    // report renews it. In the other case the timer is left to the caller.
    if (igmpv2_mldv1)
        mod_timer(&p->tmr, now + brmctx->multicast_membership_interval);
    return p;
}

}  // namespace

int br_multicast_add_group(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, br_ip* group,
                           const u8* src, u8 filter_mode, bool igmpv2_mldv1)
{
    spin_guard g(&brmctx->br->multicast_lock);
    net_bridge_port_group* pg = __br_multicast_add_group(brmctx, pmctx, group, src, filter_mode, igmpv2_mldv1,
                                                         false);
    // Null counts as success, since it covers a host join and a context that is not in use.
    return IS_ERR(pg) ? PTR_ERR(pg) : 0;
}

// ---- Sources and S,G forwarding state ----

namespace {

// Copying the whole *,G address keeps group, VID and protocol, so adding the source gives exactly
// the key of the S,G entry.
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
    // Bounds what one port group can make the bridge allocate: with 32 sources present, the 33rd
    // is refused.
    if (pg->src_ents >= 32)
        return nullptr;
    if (src_ip->proto == P_IP) {
        // The address is converted to host order so that the mask tests its top four bits.
        // 0xef010203 masks to 0xe0000000, a multicast address, which cannot be a source; zero is
        // refused as well.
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
    // The timer is set up but not armed, so the source reads as expired until the caller arms it.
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
    // Only a member that is not itself an EXCLUDE copy justifies keeping this port in the S,G
    // entry. The lookup below also leaves alone a port that is still a member, such as through a
    // permanent group.
    bool kept = false;
    for (net_bridge_port_group* p = sg_mp->ports; p; p = p->next)
        kept = kept || !(p->flags & MDB_PG_FLAGS_STAR_EXCL);
    net_bridge_port_group_sg_key sg_key{};
    sg_key.port = pg->key.port;
    sg_key.addr = sg_ip;
    if (!kept || br_sg_port_find(br, &sg_key))
        return;
    // Learned in the group's own context (its VLAN's with per-VLAN
    // snooping; none while that VLAN's snooping is off).
    net_bridge_mcast_port_ctx* pmctx = br_multicast_pg_to_port_ctx(pg);
    if (!pmctx)
        return;
    net_bridge_port_group* sg = __br_multicast_add_group(br_multicast_bridge_ctx(pmctx), pmctx, &sg_ip, pg->eth_addr,
                                                         BR_MCAST_INCLUDE, false, false);
    // The flag marks the member as removable along with the genuine ones. Groups configured from
    // user space keep their own flags.
    if (!IS_ERR_OR_NULL(sg) && sg->rt_protocol == BR_RTPROT_KERNEL)
        sg->flags |= MDB_PG_FLAGS_STAR_EXCL;
}

// Called when a source gets its S,G entry. If port 1 is in EXCLUDE mode and port 2 includes S,
// installing S for port 2 creates an entry that would leave port 1 out, so port 1 is added with
// the STAR_EXCL flag. The host's *,G join is carried over likewise.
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
        // A port already in the S,G, whether genuine or copied, keeps its group and flags.
        if (br_sg_port_find(br, &sg_key))
            continue;
        net_bridge_mcast_port_ctx* pmctx = br_multicast_pg_to_port_ctx(pg);
        if (!pmctx)
            continue;
        net_bridge_mcast_ctx* brmctx = br_multicast_bridge_ctx(pmctx);
        if (!br_multicast_ctx_should_use(brmctx, pmctx))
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
            // A source that is not installed has no S,G entry of its own making, so there is
            // nothing to keep in step.
            if (!(ent->flags & BR_SGRP_F_INSTALLED))
                continue;
            br_ip k = src_key(pg, ent);
            if (net_bridge_mdb_entry* sg_mp = br_mdb_ip_get(br, &k))
                sg_mp->host_joined = star_mp->host_joined;
        }
    }
}

// Brings one port's copies in line with its new filter mode by walking the sources that the other
// ports have installed. Changing to EXCLUDE adds the port to each such S,G where it is missing;
// changing to INCLUDE removes it again, but only where the kernel had added it as a copy. The
// port's own sources are handled separately.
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
    net_bridge_mcast_ctx* brmctx = br_multicast_bridge_ctx(pmctx);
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

// Makes the S,G state follow the source's timer: the first call installs the port group, and later
// calls only switch its blocked flag. A running timer means forward, a stopped one means block.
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
        net_bridge_port_group* sg = __br_multicast_add_group(br_multicast_bridge_ctx(pmctx), pmctx, &sg_key.addr, pg->eth_addr,
                                                             BR_MCAST_INCLUDE, false, !timer_pending(&src->tmr));
        // The source stays marked as not installed, so a later call tries again.
        if (IS_ERR_OR_NULL(sg))
            return;
        src->flags |= BR_SGRP_F_INSTALLED;
        // The port may already be here as an EXCLUDE copy. It now lists the source itself, so it
        // becomes a genuine member that can keep the entry alive.
        sg->flags &= u8(~MDB_PG_FLAGS_STAR_EXCL);
        if (!(sg->rt_protocol != BR_RTPROT_KERNEL && (sg->flags & MDB_PG_FLAGS_PERMANENT))) {
            // The source's timer governs the S,G port group.
            timer_delete(&sg->tmr);
            if (net_bridge_mdb_entry* star_mp = br_mdb_ip_get(br, &pg->key.addr))
                br_multicast_sg_add_exclude_ports(star_mp, sg);
        }
    }
block:
    // Looked up again because the source may have been installed by an earlier call, or not at all
    // for lack of a context. Permanent groups keep the blocking state they were given.
    net_bridge_port_group* sg = br_sg_port_find(br, &sg_key);
    if (sg && !(sg->flags & MDB_PG_FLAGS_PERMANENT)) {
        const u8 old = sg->flags;
        if (!timer_pending(&src->tmr))
            sg->flags |= MDB_PG_FLAGS_BLOCKED;
        else
            sg->flags &= u8(~MDB_PG_FLAGS_BLOCKED);
        // Repeated reports that only renew the timer leave the flags as they were and cause no
        // notification.
        if (old != sg->flags)
            if (net_bridge_mdb_entry* sg_mp = br_mdb_ip_get(br, &sg_key.addr))
                br_mdb_notify(br->dev, sg_mp, sg, RTM_NEWMDB);
    }
}

namespace {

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
        if (!br_port_group_matches(p, pg->key.port, pg->eth_addr))
            continue;
        // A permanent group set from user space outlives a learned source; it is removed only when
        // the source itself was added by the user.
        if (p->rt_protocol != BR_RTPROT_KERNEL && (p->flags & MDB_PG_FLAGS_PERMANENT) &&
            !(src->flags & BR_SGRP_F_USER_ADDED))
            break;
        // Set before the deletion so that the notification sent by br_multicast_del_pg carries the
        // flag.
        if (fastleave)
            p->flags |= MDB_PG_FLAGS_FAST_LEAVE;
        br_multicast_del_pg(mp, p, pp);
        break;
    }
    src->flags &= u8(~BR_SGRP_F_INSTALLED);
}

}  // namespace

// ---- Lookups and set-up ----

net_bridge_mdb_entry* br_mdb_ip_get(net_bridge* br, const br_ip* dst)
{
    // This lookup enters an RCU read section just for its own duration, so the multicast lock is
    // what keeps the returned entry in place for callers that go on to change it.
    return static_cast<net_bridge_mdb_entry*>(rhashtable_lookup_fast(&br->mdb_hash_tbl, dst, br_mdb_rht_params));
}

net_bridge_mdb_entry* br_mdb_ip_get_rcu(net_bridge* br, const br_ip* dst)
{
    // Opens no read section itself: the caller must already be in one and may use the entry only
    // until it leaves it.
    return static_cast<net_bridge_mdb_entry*>(rhashtable_lookup(&br->mdb_hash_tbl, dst, br_mdb_rht_params));
}

void br_multicast_init(net_bridge* br)
{
    // The limit that br_multicast_new_group enforces on the number of entries.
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
    // A failure of the second table undoes the first, so the caller never has to clean up after an
    // error.
    if (err)
        rhashtable_destroy(&br->sg_port_tbl);
    return err;
}

void br_mdb_hash_fini(net_bridge* br)
{
    // Frees the tables and not the records in them, so the entries must have been removed
    // beforehand.
    rhashtable_destroy(&br->sg_port_tbl);
    rhashtable_destroy(&br->mdb_hash_tbl);
}

}  // namespace orvek
