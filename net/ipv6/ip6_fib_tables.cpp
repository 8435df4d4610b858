// FIB6 tables, walkers, cleaning and garbage collection, and the FIB6 start-up.
//
// A walker's position (node, state, route) survives tree changes: deletions and repairs move every
// linked walker (ip6_fib.cpp), so a walk suspended between two calls resumes where it stood.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/inetpeer.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/rculist.h>
#include <orvek/rtnetlink.h>
#include <orvek/rtnetlink_abi.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/socket_abi.h>
#include <orvek/timer.h>

#include "ip6_fib_internal.h"

namespace orvek {

// Null until fib6_init has succeeded, so a caller must test it before the call.
void (*__fib6_flush_trees)(struct net* net) = nullptr;

namespace {

// A walker with the cleaning job around it: fib6_clean_node gets back from the walker to this
// record with container_of. A sernum of 0 leaves the nodes' serial numbers alone, and a null func
// means that only the numbers are renewed.
struct fib6_cleaner {
    fib6_walker w;
    struct net* net;
    int (*func)(fib6_info*, void*);
    int sernum;
    void* arg;
    bool skip_notify;
};

void fib6_table_setup(struct net* net, fib6_table* tb, u32 id)
{
    tb->id = id;
    spin_lock_init(&tb->lock);
    // The pointer is copied as it is now; a later change of the namespace's field does not reach
    // this root. With RTINFO set, a walk visits the root too whenever its leaf is not null.
    tb->root.leaf = net->ipv6.fib6_null_entry;
    tb->root.flags = FIB6_NODE_TABLE_ROOT | FIB6_NODE_ROOT | FIB6_NODE_RTINFO;
    inet_peer_base_init(&tb->peers);
    INIT_HLIST_HEAD(&tb->gc_list);
}

void fib6_link_table(struct net* net, fib6_table* tb)
{
    // Readers under RCU can find the table as soon as it is linked, so it must be set up first.
    // The low eight bits of the id choose the bucket: 254 goes to bucket 254, and 1000 to 232.
    hlist_add_head_rcu(&tb->tb6_hlist, &net->ipv6.fib_table_hash[tb->id & (FIB6_TABLE_HASHSZ - 1)]);
}

// Applies func to a node's routes: 0 keeps a route, -1 deletes it and -2 keeps it together with
// the rest of its ring. The result is always 0, so a cleaning walk is never suspended.
int fib6_clean_node(fib6_walker* w)
{
    auto* c = container_of(w, fib6_cleaner, w);
    nl_info info = {};
    info.nl_net = c->net;
    info.skip_notify = c->skip_notify;

    if (c->sernum && READ_ONCE(w->node->sernum) != c->sernum)
        WRITE_ONCE(w->node->sernum, c->sernum);
    if (!c->func) {
        WARN_ON_ONCE(!c->sernum);
        w->leaf = nullptr;
        return 0;
    }
    fib6_info* skip_ring = nullptr;
    for (fib6_info* rt = w->leaf; rt; rt = rt->next) {
        if (skip_ring && fib6_in_ring(skip_ring, rt))
            continue;
        int res = c->func(rt, c->arg);
        if (res == -1) {
            // The leaf names the route about to go, so that the deletion moves this linked walker
            // past it. The loop's own rt cannot be used afterwards, so the visitor returns and is
            // called again at the walker's new leaf. If the deletion fails, the loop just goes on.
            w->leaf = rt;
            if (!fib6_del(rt, &info))
                return 0;
            continue;
        }
        if (res == -2) {
            // The rest of its multipath ring is passed over.
            if (WARN_ON(!rt->sibling_count))
                continue;
            skip_ring = rt;
            continue;
        }
        WARN_ON(res != 0);
    }
    w->leaf = nullptr;
    return 0;
}

void fib6_clean_tree(struct net* net, fib6_node* root, int (*func)(fib6_info*, void*), int sernum, void* arg,
                     bool skip_notify)
{
    // The cleaner may live on the stack because its visitor returns nothing but 0, so fib6_walk
    // has unlinked the walker before this frame ends. Runs under the table's lock.
    fib6_cleaner c = {};
    c.w.root = root;
    c.w.func = fib6_clean_node;
    c.net = net;
    c.func = func;
    c.sernum = sernum;
    c.arg = arg;
    c.skip_notify = skip_notify;
    fib6_walk(net, &c.w);
}

void __fib6_clean_all(struct net* net, int (*func)(fib6_info*, void*), int sernum, void* arg, bool skip_notify)
{
    for (unsigned h = 0; h < FIB6_TABLE_HASHSZ; h++) {
        fib6_table* table;
        hlist_for_each_entry(table, &net->ipv6.fib_table_hash[h], tb6_hlist) {
            spin_bh_guard g(&table->lock);
            fib6_clean_tree(net, &table->root, func, sernum, arg, skip_notify);
        }
    }
}

// Deletes the expired routes of one table and ages the exceptions of the others. gc_args->more
// grows with whatever still has to be aged later, and so decides whether the timer runs again.
void fib6_gc_table(struct net* net, fib6_table* tb, fib6_gc_args* gc_args, unsigned long now)
{
    nl_info info = {};
    info.nl_net = net;
    fib6_info* rt;
    hlist_node* n;
    // The safe form is needed because the current route can leave the list in both branches.
    hlist_for_each_entry_safe(rt, n, &tb->gc_list, gc_link) {
        if ((rt->flags & RTF_EXPIRES) && rt->expires) {
            // Strictly later: a route that expires at 1000 is kept at 1000 and deleted at 1001. An
            // expiry of 0 counts as none, even with the flag set.
            if (time_after(now, rt->expires)) {
                fib6_del(rt, &info);
                continue;
            }
            gc_args->more++;
            rt6_age_exceptions(rt, gc_args, now);
        } else {
            int before = gc_args->more;
            rt6_age_exceptions(rt, gc_args, now);
            // Nothing was left to age for this route, so it needs no further collection. The link
            // is reinitialized so that fib6_add_gc_list can tell that the route is off the list.
            if (gc_args->more == before)
                hlist_del_init(&rt->gc_link);
        }
    }
}

pernet_operations fib6_net_ops = {.init = fib6_net_init, .exit = fib6_net_exit};

}  // namespace

// An id of 0 means the main table. Null stands both for an unknown table and for a namespace whose
// hash is not allocated or already gone. The chain must be kept stable by the caller, as no RCU
// section is opened here.
fib6_table* fib6_get_table(struct net* net, u32 id)
{
    if (!id)
        id = RT_TABLE_MAIN;
    if (!net->ipv6.fib_table_hash)
        return nullptr;
    fib6_table* tb;
    hlist_for_each_entry_rcu(tb, &net->ipv6.fib_table_hash[id & (FIB6_TABLE_HASHSZ - 1)], tb6_hlist) {
        if (tb->id == id)
            return tb;
    }
    return nullptr;
}

fib6_table* fib6_new_table(struct net* net, u32 id)
{
    if (!id)
        id = RT_TABLE_MAIN;
    fib6_table* tb = fib6_get_table(net, id);
    // When the hash is absent, tb is null here, so the same return serves a table found and a
    // namespace that cannot hold one.
    if (tb || !net->ipv6.fib_table_hash)
        return tb;
    tb = static_cast<fib6_table*>(kzalloc(sizeof(*tb), GFP_ATOMIC));
    if (!tb)
        return nullptr;
    // The lookup and the insertion are not one step, so callers must serialize the creation of
    // tables, or an id could be linked twice.
    fib6_table_setup(net, tb, id);
    fib6_link_table(net, tb);
    return tb;
}

void fib6_walker_link(struct net* net, fib6_walker* w)
{
    spin_bh_guard g(&net->ipv6.fib6_walker_lock);
    list_add(&w->lh, &net->ipv6.fib6_walkers);
}

void fib6_walker_unlink(struct net* net, fib6_walker* w)
{
    spin_bh_guard g(&net->ipv6.fib6_walker_lock);
    // The reinitialized link reads as an empty list, which is how ipv6_route_iter_active knows
    // that the walker is no longer linked.
    list_del_init(&w->lh);
}

// Goes through a node's source subtree, left child and right child before its own routes, then
// climbs. Everything it needs is in the walker, so it can return in the middle and be called
// again. The table's lock must be held, as the children and parents are read plainly.
int fib6_walk_continue(fib6_walker* w)
{
    WARN_ON_ONCE(!(w->root->flags & FIB6_NODE_TABLE_ROOT));
    for (;;) {
        fib6_node* fn = w->node;
        if (!fn)
            return 0;
        switch (w->state) {
        case FWS_S:
            if (fn->subtree) {
                w->node = fn->subtree;
                continue;
            }
            w->state = FWS_L;
            [[fallthrough]];
        case FWS_L:
            if (fn->left) {
                w->node = fn->left;
                w->state = FWS_S;
                continue;
            }
            w->state = FWS_R;
            [[fallthrough]];
        case FWS_R:
            if (fn->right) {
                w->node = fn->right;
                w->state = FWS_S;
                continue;
            }
            w->state = FWS_C;
            w->leaf = fn->leaf;
            [[fallthrough]];
        case FWS_C:
            if (w->leaf && (fn->flags & FIB6_NODE_RTINFO)) {
                // Passing over a node goes straight to the climb, without the visitor and without
                // raising count.
                if (w->skip) {
                    w->skip--;
                    w->state = FWS_U;
                    continue;
                }
                int res = w->func(w);
                // The state is still FWS_C and the leaf is what the visitor left, so the next call
                // takes up the same node.
                if (res)
                    return res;
                w->count++;
                // The visitor is called again for this node as long as the leaf is not null. It
                // must therefore advance or clear the leaf before it returns 0, or the walk would
                // never leave the node.
                continue;
            }
            w->state = FWS_U;
            [[fallthrough]];
        case FWS_U: {
            // Tested before the parent is read, so the walk never climbs out of the tree it was
            // given.
            if (fn == w->root)
                return 0;
            fib6_node* pn = fn->parent;
            w->node = pn;
            // The child just left tells what remains to be done in the parent: after the subtree
            // comes the left side, after the left child the right side, and after the right child
            // the parent's own routes.
            if (pn->subtree == fn) {
                WARN_ON(!(fn->flags & FIB6_NODE_ROOT));
                w->state = FWS_L;
                continue;
            }
            if (pn->left == fn) {
                w->state = FWS_R;
                continue;
            }
            if (pn->right == fn) {
                w->state = FWS_C;
                w->leaf = pn->leaf;
                continue;
            }
            WARN_ON(1);
            continue;
        }
        default: WARN_ON(1); return 0;
        }
    }
}

// Sets only the start position; root, func and args, as well as count and skip, are the caller's
// to prepare.
int fib6_walk(struct net* net, fib6_walker* w)
{
    w->state = FWS_S;
    w->node = w->root;
    fib6_walker_link(net, w);
    int res = fib6_walk_continue(w);
    if (res <= 0)
        fib6_walker_unlink(net, w);
    return res;
}

void fib6_clean_all(struct net* net, int (*func)(fib6_info*, void*), void* arg)
{
    __fib6_clean_all(net, func, 0, arg, false);
}

void fib6_clean_all_skip_notify(struct net* net, int (*func)(fib6_info*, void*), void* arg)
{
    __fib6_clean_all(net, func, 0, arg, true);
}

// Deletes no route: without a visitor, the walk just gives a new serial number to the nodes it
// visits. The number is never 0, since fib6_new_sernum wraps to 1, so it cannot be mistaken for
// "leave the numbers alone".
void fib6_flush_trees(struct net* net) { __fib6_clean_all(net, nullptr, fib6_new_sernum(net), nullptr, false); }

void fib6_run_gc(unsigned long expires, struct net* net, bool force)
{
    fib6_gc_args gc_args;
    unsigned long now = jiffies;

    // Collections in one namespace run one at a time. The lock order is this one first, then a
    // table's lock.
    spin_bh_guard g(&net->ipv6.fib6_gc_lock);
    gc_args.timeout = expires ? int(expires) : net->ipv6.ip6_rt_gc_interval;
    gc_args.more = 0;
    for (unsigned h = 0; h < FIB6_TABLE_HASHSZ; h++) {
        fib6_table* table;
        hlist_for_each_entry(table, &net->ipv6.fib_table_hash[h], tb6_hlist) {
            spin_bh_guard guard(&table->lock);
            fib6_gc_table(net, table, &gc_args, now);
        }
    }
    net->ipv6.ip6_rt_last_gc = now;
    // The timer runs only while something can still expire. The plain delete matters, as this
    // function also runs from the timer's own callback, where a synchronous delete would wait for
    // itself.
    if (gc_args.more)
        mod_timer(&net->ipv6.ip6_fib_timer, round_jiffies(now + net->ipv6.ip6_rt_gc_interval));
    else
        timer_delete(&net->ipv6.ip6_fib_timer);
}

void fib6_gc_timer_cb(timer* t)
{
    struct net* net = container_of(t, struct net, ipv6.ip6_fib_timer);
    fib6_run_gc(0, net, true);
}

void fib6_force_start_gc(struct net* net)
{
    // A pending timer keeps its time, so repeated calls cannot push the collection further and
    // further away.
    if (!timer_pending(&net->ipv6.ip6_fib_timer))
        mod_timer(&net->ipv6.ip6_fib_timer, jiffies + net->ipv6.ip6_rt_gc_interval);
}

// Makes the same choice for one route as fib6_gc_table: it leaves the list only if it has no
// expiry of its own and its exceptions added nothing to more.
void fib6_age_exceptions(fib6_info* rt, fib6_gc_args* gc_args, unsigned long now)
{
    int before = gc_args->more;
    rt6_age_exceptions(rt, gc_args, now);
    if (!((rt->flags & RTF_EXPIRES) && rt->expires) && gc_args->more == before)
        hlist_del_init(&rt->gc_link);
}

// Adds up the tables' counters, so a change in any one table changes the sum. Unsigned arithmetic
// lets it wrap, which makes it fit for comparing two readings, not for ordering them.
unsigned int fib6_tables_seq_read(struct net* net)
{
    unsigned int fib_seq = 0;
    rcu_read_guard rcu;
    for (unsigned h = 0; h < FIB6_TABLE_HASHSZ; h++) {
        fib6_table* tb;
        hlist_for_each_entry_rcu(tb, &net->ipv6.fib_table_hash[h], tb6_hlist)
            fib_seq += READ_ONCE(tb->fib_seq);
    }
    return fib_seq;
}

int fib6_net_init(struct net* net)
{
    int err = fib6_notifier_init(net);
    if (err)
        return err;

    net->ipv6.sysctl_multipath_hash_fields = 0x7;
    INIT_LIST_HEAD(&net->ipv6.fib6_walkers);
    spin_lock_init(&net->ipv6.fib6_walker_lock);
    spin_lock_init(&net->ipv6.fib6_gc_lock);
    timer_setup(&net->ipv6.ip6_fib_timer, fib6_gc_timer_cb, 0);

    net->ipv6.rt6_stats = static_cast<rt6_statistics*>(kzalloc(sizeof(rt6_statistics), GFP_KERNEL));
    if (!net->ipv6.rt6_stats)
        goto out_notifier;
    net->ipv6.fib_table_hash = static_cast<hlist_head*>(kcalloc(FIB6_TABLE_HASHSZ, sizeof(hlist_head), GFP_KERNEL));
    if (!net->ipv6.fib_table_hash)
        goto out_stats;
    net->ipv6.fib6_main_tbl = static_cast<fib6_table*>(kzalloc(sizeof(fib6_table), GFP_KERNEL));
    if (!net->ipv6.fib6_main_tbl)
        goto out_hash;
    net->ipv6.fib6_local_tbl = static_cast<fib6_table*>(kzalloc(sizeof(fib6_table), GFP_KERNEL));
    if (!net->ipv6.fib6_local_tbl)
        goto out_main;
    fib6_table_setup(net, net->ipv6.fib6_main_tbl, RT_TABLE_MAIN);
    fib6_table_setup(net, net->ipv6.fib6_local_tbl, RT_TABLE_LOCAL);
    fib6_link_table(net, net->ipv6.fib6_main_tbl);
    fib6_link_table(net, net->ipv6.fib6_local_tbl);
    return 0;

// Each label undoes one step and falls into the next, in the reverse order of the set-up. The
// pointers are cleared so that fib6_get_table finds no hash afterwards.
out_main:
    kfree(net->ipv6.fib6_main_tbl);
    net->ipv6.fib6_main_tbl = nullptr;
out_hash:
    kfree(net->ipv6.fib_table_hash);
    net->ipv6.fib_table_hash = nullptr;
out_stats:
    kfree(net->ipv6.rt6_stats);
    net->ipv6.rt6_stats = nullptr;
out_notifier:
    fib6_notifier_exit(net);
    return -ENOMEM;
}

void fib6_net_exit(struct net* net)
{
    // Waits for a running callback, which would otherwise go through the tables while they are
    // freed below.
    timer_delete_sync(&net->ipv6.ip6_fib_timer);
    for (unsigned h = 0; h < FIB6_TABLE_HASHSZ; h++) {
        hlist_node* n;
        fib6_table* tb;
        hlist_for_each_entry_safe(tb, n, &net->ipv6.fib_table_hash[h], tb6_hlist) {
            hlist_del(&tb->tb6_hlist);
            inetpeer_invalidate_tree(&tb->peers);
            kfree(tb);
        }
    }
    // Both tables are also in the hash and were freed by the loop, so the pointers are just
    // cleared here.
    net->ipv6.fib6_main_tbl = nullptr;
    net->ipv6.fib6_local_tbl = nullptr;
    kfree(net->ipv6.fib_table_hash);
    net->ipv6.fib_table_hash = nullptr;
    kfree(net->ipv6.rt6_stats);
    net->ipv6.rt6_stats = nullptr;
    fib6_notifier_exit(net);
}

int fib6_init()
{
    fib6_node_kmem = kmem_cache_create("fib6_nodes", sizeof(fib6_node), 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!fib6_node_kmem)
        return -ENOMEM;
    // The node cache has to exist by now, as registering runs fib6_net_init for the namespaces
    // already present.
    int err = register_pernet_subsys(&fib6_net_ops);
    if (err)
        goto out_cache;
    // Only the dump slot gets a handler from here; the slot for single requests is passed as null.
    err = rtnl_register_module(nullptr, AF_INET6, RTM_GETROUTE, nullptr, inet6_dump_fib, 0);
    if (err)
        goto out_pernet;
    // Published last, so a failed start-up leaves the pointer null.
    __fib6_flush_trees = fib6_flush_trees;
    return 0;

out_pernet:
    unregister_pernet_subsys(&fib6_net_ops);
out_cache:
    kmem_cache_destroy(fib6_node_kmem);
    fib6_node_kmem = nullptr;
    return err;
}

void fib6_gc_cleanup()
{
    unregister_pernet_subsys(&fib6_net_ops);
    kmem_cache_destroy(fib6_node_kmem);
    fib6_node_kmem = nullptr;
}

EXPORT_SYMBOL(__fib6_flush_trees);
EXPORT_SYMBOL(fib6_get_table);

}  // namespace orvek
