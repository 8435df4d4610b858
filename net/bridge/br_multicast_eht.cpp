// IGMP and MLD snooping: explicit tracking of the hosts behind fast-leave
// ports, and the source-filter steps of a report's records. Each port group
// keeps, per source, the set of hosts that named it and, per host, its
// filter mode; a fast-leave port drops a source (or the whole group) as soon
// as the last host that wanted it is gone. The record steps (IS_IN, ALLOW,
// IS_EX, TO_IN, TO_EX, BLOCK) update the port group's sources and call
// host tracking for the reporting host.
//
// Everything here runs under the bridge's multicast lock.
#include <orvek/igmp.h>
#include <orvek/jiffies.h>
#include <orvek/rbtree.h>
#include <orvek/slab.h>

#include "br_multicast_internal.h"

namespace orvek {

// ---- Explicit host tracking ----

namespace {

using eht_addr = net_bridge_eht_addr;

void br_multicast_eht_set_expired(timer* t);

void br_multicast_eht_set_entry_expired(timer* t);

// The all-zero source is the key of the marker entry that br_multicast_eht_exc gives a host in
// EXCLUDE mode. Record sources equal to it are refused in br_multicast_create_eht_set_entry, so
// the two can't mix.
bool eht_is_zero(const eht_addr* a)
{
    static const eht_addr zero{};
    return !memcmp(a, &zero, sizeof(*a));
}

// Bytes past addr_size stay zero. The trees compare whole eht_addr values, so a 4-byte IPv4
// address must have the same padding each time it is built, or a later lookup would miss it.
// addr_size must not exceed the size of eht_addr.
eht_addr eht_from(const void* p, unsigned addr_size)
{
    eht_addr a{};
    memcpy(&a, p, addr_size);
    return a;
}

// Key names the member that orders the tree, so one search serves hosts, sets and set entries. It
// has to use the same memcmp order as eht_insert.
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

// Does not look for duplicates: an equal key would simply go to the right. Callers search first
// and insert only on a miss, with the multicast lock held across both steps.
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

// Runs from the garbage collector, after the entry has left its tree. timer_shutdown_sync waits
// for a running callback, and that callback takes the multicast lock, so this must not run with
// the lock held.
void br_multicast_destroy_eht_set_entry(net_bridge_mcast_gc* gc)
{
    auto* se = container_of(gc, net_bridge_eht_set_entry, mcast_gc);
    WARN_ON(!RB_EMPTY_NODE(&se->rb_node_));
    timer_shutdown_sync(&se->tmr);
    kfree(se);
}

// Same deferred teardown as for a set entry. By now the set must be out of the port group's tree
// and hold no entries, since freeing it would leave their eht_set pointers dangling.
void br_multicast_destroy_eht_set(net_bridge_mcast_gc* gc)
{
    auto* set = container_of(gc, net_bridge_eht_set, mcast_gc);
    WARN_ON(!RB_EMPTY_NODE(&set->rb_node_));
    WARN_ON(!RB_EMPTY_ROOT(&set->entry_tree));
    timer_shutdown_sync(&set->tmr);
    kfree(set);
}

// A host has no timer of its own, so it can be freed at once under the lock. It must have no
// entries left, because each of them points back to it through h_parent. The port's host count
// drops here, which makes room under the port's limit.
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
    // The entry is only queued, not freed: its timer callback may already be waiting for the lock
    // held here. The callback later sees the cleared tree node and returns.
    br_multicast_gc_queue(se->br, &se->mcast_gc);
    if (hlist_empty(&host->set_entries))
        __eht_destroy_host(host);
}

// Takes the first entry again on each pass, because removing one rebalances the tree. Hosts that
// had no other entry are freed along the way. The port group's own source is left alone; callers
// that want it gone delete it themselves.
void br_multicast_del_eht_set(net_bridge_eht_set* set)
{
    while (rb_node* n = rb_first(&set->entry_tree))
        __eht_del_set_entry(container_of(n, net_bridge_eht_set_entry, rb_node_));
    rb_erase(&set->rb_node_, &set->pg->eht_set_tree);
    RB_CLEAR_NODE(&set->rb_node_);
    br_multicast_gc_queue(set->br, &set->mcast_gc);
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
    // The callback may have waited for the lock while the entry was unlinked or its timer was
    // armed again by a new report. In either case this expiry is stale and must not remove
    // anything.
    if (RB_EMPTY_NODE(&se->rb_node_) || timer_pending(&se->tmr))
        return;
    const eht_addr src = se->eht_set->src_addr;
    const eht_addr h = se->h_addr;
    br_multicast_del_eht_set_entry(se->eht_set->pg, &src, &h);
}

// Drops the source's set with all the entries still in it, whatever their own timers say. It
// touches host tracking only; the source in pg->src_list stays.
void br_multicast_eht_set_expired(timer* t)
{
    auto* set = container_of(t, net_bridge_eht_set, tmr);
    spin_guard g(&set->br->multicast_lock);
    if (RB_EMPTY_NODE(&set->rb_node_) || timer_pending(&set->tmr))
        return;
    br_multicast_del_eht_set(set);
}

// Finds or creates the set, the host and the entry that joins them, then restarts the timers of
// entry and set. filter_mode is used only when the host is new; a known host keeps its mode until
// the caller changes it. With allow_zero_src the entry is the EXCLUDE marker, which neither counts
// against the host's entry limit nor is refused by it.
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
        // The limit is per port, across its groups, and is tested only for a host this port group
        // doesn't track yet. A known host can go on adding sources when the port is full.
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
        // Runs for old and new entries alike, so a repeated report keeps both alive for another
        // membership interval. The set's timer follows the latest report from any of its hosts.
        const unsigned long gmi = jiffies + brmctx->multicast_membership_interval;
        mod_timer(&se->tmr, gmi);
        mod_timer(&set->tmr, gmi);
        return;
    }
// Undoes only what this call added. A host or set that was there before still has entries, so the
// empty tests spare it; one created just now has none and would otherwise stay behind with no
// running timer to remove it.
fail_entry:
    if (hlist_empty(&host->set_entries))
        __eht_destroy_host(host);
fail_host:
    if (RB_EMPTY_ROOT(&set->entry_tree))
        br_multicast_del_eht_set(set);
}

// Builds the lookup key for the i-th source of a record, in the form the group source functions
// take. The rest of the key stays zero.
br_ip rec_src(const net_bridge_port_group* pg, const u8* srcs, unsigned i, unsigned addr_size)
{
    br_ip k{};
    k.proto = pg->key.addr.proto;
    memcpy(&k.src, srcs + i * addr_size, addr_size);
    return k;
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
        // False means that the host had no entry or that other hosts still name the source.
        // Example: hosts 1 and 2 both track A; host 1 blocks A and the source stays, then host 2
        // blocks it and the source is deleted.
        if (!br_multicast_del_eht_set_entry(pg, &src, h))
            continue;
        br_ip k = rec_src(pg, srcs, i, addr_size);
        // The set and the group source have separate lifetimes, so the source may already be gone
        // even though its set was still there.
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
    // A host that isn't tracked yet counts as INCLUDE, so its first ALLOW creates it in that mode.
    if (!host || host->filter_mode == BR_MCAST_INCLUDE)
        __eht_create_set_entries(brmctx, pg, h, srcs, nsrcs, addr_size, BR_MCAST_INCLUDE);
    else
        __eht_del_set_entries(pg, h, srcs, nsrcs, addr_size);
    return false;
}

// For an INCLUDE host, BLOCK withdraws interest, which may delete group sources. For an EXCLUDE
// host it adds to the list of sources the host has named, so entries are created and nothing is
// deleted. An unknown host has no entries, so nothing happens.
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

// Replaces or extends the host's source list. A TO_ record, or one that switches the host's mode,
// first flushes the old entries; an IS_ record in the same mode only adds and refreshes. Example:
// a host with A and B sends TO_IN {B, C}. Both old entries go, B and C are created, and if no
// other host names A, its set is missing and the group source A is deleted.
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
    // Must come before the walk over pg->src_list below: a source listed again lost its entry in
    // the flush, and without a new one it would be taken for unwanted.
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
        // The set's timer is shortened to the last-member time, never
        // lengthened.
        if (to_report && filter_mode == BR_MCAST_INCLUDE && (ent->flags & BR_SGRP_F_SEND)) {
            // Hosts that still want the source are expected to answer the query, and their records
            // push the set's timer out again. If none does, the expiry removes the set with its
            // remaining entries.
            const unsigned long until = jiffies + br_multicast_lmqt(brmctx);
            if (!timer_pending(&set->tmr) || time_after(set->tmr.expires, until))
                mod_timer(&set->tmr, until);
        }
    }
    return changed;
}

bool br_multicast_eht_inc(const net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg, const eht_addr* h,
                          const u8* srcs, unsigned nsrcs, unsigned addr_size, bool to_report)
{
    const bool changed = __eht_inc_exc(brmctx, pg, h, srcs, nsrcs, addr_size, BR_MCAST_INCLUDE, to_report);
    if (net_bridge_eht_host* host = eht_host_find(pg, h)) {
        // The mode is written before the marker entry is removed, because that removal frees the
        // host when the marker was its last entry. The pointer must not be used after it. A host
        // that sends TO_IN with no sources disappears this way.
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
    // The host may not exist yet, for instance when a new one reports EXCLUDE with an empty source
    // list. The marker entry below then creates it, already in EXCLUDE mode.
    if (net_bridge_eht_host* host = eht_host_find(pg, h))
        host->filter_mode = BR_MCAST_EXCLUDE;
    const eht_addr zero{};
    // The marker entry keeps an EXCLUDE host in the tree even when it names no source. Without it
    // the host tree could look empty and the port group would be dropped under a live listener.
    br_multicast_create_eht_set_entry(brmctx, pg, &zero, h, BR_MCAST_EXCLUDE, true);
    return changed;
}

// Updates the per-host state of a fast-leave port's group after a record
// of the host rec->h_addr; true when the port group's own sources changed.
bool br_multicast_eht_handle(const net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg, const br_mcast_grec* rec)
{
    // Other ports keep no host state, so their host tree stays empty. This is why
    // br_multicast_eht_should_del_pg tests the same flag before it reads an empty tree as "nobody
    // left".
    if (!(pg->key.port->flags & BR_MULTICAST_FAST_LEAVE))
        return false;
    const eht_addr h = eht_from(rec->h_addr, rec->addr_size);
    const u8* srcs = rec->srcs;
    const unsigned nsrcs = rec->nsrcs, addr_size = rec->addr_size;
    switch (rec->type) {
    case IGMPV3_ALLOW_NEW_SOURCES:
        return br_multicast_eht_allow(brmctx, pg, &h, srcs, nsrcs, addr_size);
    case IGMPV3_BLOCK_OLD_SOURCES:
        return br_multicast_eht_block(brmctx, pg, &h, srcs, nsrcs, addr_size);
    case IGMPV3_MODE_IS_EXCLUDE:
        return br_multicast_eht_exc(brmctx, pg, &h, srcs, nsrcs, addr_size, false);
    case IGMPV3_MODE_IS_INCLUDE:
        return br_multicast_eht_inc(brmctx, pg, &h, srcs, nsrcs, addr_size, false);
    case IGMPV3_CHANGE_TO_INCLUDE:
        return br_multicast_eht_inc(brmctx, pg, &h, srcs, nsrcs, addr_size, true);
    case IGMPV3_CHANGE_TO_EXCLUDE:
        return br_multicast_eht_exc(brmctx, pg, &h, srcs, nsrcs, addr_size, true);
    }
    return false;
}

bool eht_host_tree_empty(const net_bridge_port_group* pg) { return RB_EMPTY_ROOT(&pg->eht_host_tree); }

bool br_multicast_eht_should_del_pg(const net_bridge_port_group* pg)
{
    return (pg->key.port->flags & BR_MULTICAST_FAST_LEAVE) && eht_host_tree_empty(pg);
}

}  // namespace

// Emptying the sets also empties the host tree, as each host is freed with its last entry.
void br_multicast_eht_clean_sets(net_bridge_port_group* pg)
{
    while (rb_node* n = rb_first(&pg->eht_set_tree))
        br_multicast_del_eht_set(container_of(n, net_bridge_eht_set, rb_node_));
}

// The new limit applies to hosts added from now on; lowering it below the current count evicts
// nobody. Zero is refused. The lock is taken with bottom halves off because the timer callbacks
// take it too.
int br_multicast_eht_set_hosts_limit(net_bridge_port* p, u32 eht_hosts_limit)
{
    if (!eht_hosts_limit)
        return -EINVAL;
    spin_bh_guard g(&p->br->multicast_lock);
    p->mcast_eht_hosts_limit = eht_hosts_limit;
    return 0;
}

// ---- Source-filter record handlers ----

namespace {

// t is an absolute time in jiffies. Record handlers skip this for sources that are to exist
// without a running timer, which in EXCLUDE mode is how a blocked source is told from a requested
// one.
void arm_src(net_bridge_group_src* ent, unsigned long t)
{
    mod_timer(&ent->tmr, t);
    br_multicast_fwd_src_handle(ent);
}

// clear is applied before set, so a flag given in both ends up set.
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

// INCLUDE mode with no source wants nothing: a record that leaves a port
// group there (one whose sources were all invalid, or an empty ALLOW for a
// new group) ends it, or it would stay for good without a timer.
bool pg_include_empty(const net_bridge_port_group* pg)
{
    return pg->filter_mode == BR_MCAST_INCLUDE && hlist_empty(&pg->src_list);
}

}  // namespace

// Each listed source gets a full membership interval, whether it is new or known, and in either
// filter mode. A source that can't be created is skipped and the rest still count.
bool br_multicast_isinc_allow(net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg, const br_mcast_grec* rec)
{
    const unsigned long gmi = jiffies + brmctx->multicast_membership_interval;
    bool changed = false;
    for (unsigned i = 0; i < rec->nsrcs; i++) {
        br_ip k = rec_src(pg, rec->srcs, i, rec->addr_size);
        net_bridge_group_src* ent = br_multicast_find_group_src(pg, &k);
        if (!ent) {
            ent = br_multicast_new_group_src(pg, &k);
            if (ent)
                changed = true;
        }
        if (ent)
            arm_src(ent, gmi);
    }
    // Tracking runs after the port group's sources are updated, since it may walk pg->src_list and
    // delete those no host names.
    if (br_multicast_eht_handle(brmctx, pg, rec))
        changed = true;
    if (pg_include_empty(pg)) {
        br_multicast_find_del_pg(pg->key.port->br, pg);
        changed = false;
    }
    return changed;
}

// Mark and sweep: everything is marked for deletion, listed sources are unmarked and the rest is
// swept. Example: INCLUDE {A, B} receives IS_EX {B, C}. B stays with its timer untouched, C is
// added without one, A is deleted and the group becomes EXCLUDE.
bool br_multicast_isexc(net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg, const br_mcast_grec* rec)
{
    const unsigned long gmi = jiffies + brmctx->multicast_membership_interval;
    bool changed = false;
    const bool incl = pg->filter_mode == BR_MCAST_INCLUDE;
    mark_all(pg, BR_SGRP_F_DELETE, 0);
    for (unsigned i = 0; i < rec->nsrcs; i++) {
        br_ip k = rec_src(pg, rec->srcs, i, rec->addr_size);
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
    if (br_multicast_eht_handle(brmctx, pg, rec))
        changed = true;
    if (delete_marked(pg))
        changed = true;
    if (incl) {
        br_multicast_star_g_handle_mode(pg, BR_MCAST_EXCLUDE);
        changed = true;
    }
    pg->filter_mode = BR_MCAST_EXCLUDE;
    // The group timer is renewed by EXCLUDE reports only, here and in br_multicast_toex.
    mod_timer(&pg->tmr, jiffies + brmctx->multicast_membership_interval);
    return changed;
}

// Sources missing from the record are queried rather than removed, as other hosts may still want
// them. Example: INCLUDE {A, B} receives TO_IN {B, C}. A and B are marked, B is unmarked and
// renewed, C is added, and a query goes out for A. The group's filter mode is not changed here.
bool br_multicast_toin(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, net_bridge_port_group* pg,
                       const br_mcast_grec* rec)
{
    const unsigned long gmi = jiffies + brmctx->multicast_membership_interval;
    const bool incl = pg->filter_mode == BR_MCAST_INCLUDE;
    bool changed = false;
    unsigned to_send = pg->src_ents;
    net_bridge_group_src* ent;
    hlist_for_each_entry(ent, &pg->src_list, node)
        if (incl || timer_pending(&ent->tmr))
            ent->flags |= BR_SGRP_F_SEND;
    for (unsigned i = 0; i < rec->nsrcs; i++) {
        br_ip k = rec_src(pg, rec->srcs, i, rec->addr_size);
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
    // Must follow the marking above: for TO_IN, tracking reads BR_SGRP_F_SEND to decide which sets
    // get the shorter timer.
    if (br_multicast_eht_handle(brmctx, pg, rec))
        changed = true;
    if (to_send)
        __grp_src_query_marked_and_rexmit(brmctx, pmctx, pg);
    // An EXCLUDE group may still have other EXCLUDE listeners, so the whole group is queried as
    // well.
    if (!incl)
        __br_grp_send_query_and_rexmit(brmctx, pmctx, pg);
    // Example: the only host, in EXCLUDE mode with no sources, sends an empty TO_IN. Its marker
    // entry goes, the host goes with it, and the group is removed now instead of waiting for the
    // query to run out.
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

// Marks and sweeps like br_multicast_isexc, but also queries listed sources that may still have
// listeners. Example: EXCLUDE with A's timer running and B's stopped receives TO_EX {A, B}. Both
// are kept, but only A is queried, as B is already blocked.
bool br_multicast_toex(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, net_bridge_port_group* pg,
                       const br_mcast_grec* rec)
{
    const bool incl = pg->filter_mode == BR_MCAST_INCLUDE;
    bool changed = false;
    unsigned to_send = 0;
    mark_all(pg, BR_SGRP_F_DELETE, BR_SGRP_F_SEND);
    for (unsigned i = 0; i < rec->nsrcs; i++) {
        br_ip k = rec_src(pg, rec->srcs, i, rec->addr_size);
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
                    // The new source inherits what is left of the group timer, so this has to read
                    // expires before the timer is renewed at the end.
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
    if (br_multicast_eht_handle(brmctx, pg, rec))
        changed = true;
    if (delete_marked(pg))
        changed = true;
    // The count matters only as zero or not, so a source listed twice in the record does no harm.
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

// Nothing is deleted by the loop itself; blocked sources are marked and queried so that other
// listeners can answer. Example: INCLUDE {A, B} receives BLOCK {B, C}. B is queried and C is
// ignored, as a source outside an INCLUDE list isn't forwarded anyway. In EXCLUDE mode C would be
// added with the group timer's remaining time and queried too.
bool br_multicast_block(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, net_bridge_port_group* pg,
                        const br_mcast_grec* rec)
{
    const bool incl = pg->filter_mode == BR_MCAST_INCLUDE;
    bool changed = false;
    unsigned to_send = 0;
    mark_all(pg, 0, BR_SGRP_F_SEND);
    for (unsigned i = 0; i < rec->nsrcs; i++) {
        br_ip k = rec_src(pg, rec->srcs, i, rec->addr_size);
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
    if (br_multicast_eht_handle(brmctx, pg, rec))
        changed = true;
    if (to_send)
        __grp_src_query_marked_and_rexmit(brmctx, pmctx, pg);
    // Tested after host tracking, which may have just removed the last source or the last host on
    // a fast-leave port.
    if ((pg->filter_mode == BR_MCAST_INCLUDE && hlist_empty(&pg->src_list)) || br_multicast_eht_should_del_pg(pg)) {
        // The flag has to be set before the call below, as the port group must not be touched once
        // it is deleted.
        if (br_multicast_eht_should_del_pg(pg))
            pg->flags |= MDB_PG_FLAGS_FAST_LEAVE;
        br_multicast_find_del_pg(pg->key.port->br, pg);
        changed = false;
    }
    return changed;
}

}  // namespace orvek
