// The FIB6 tree: adding, deleting and finding routes, serial numbers and route records.
//
// A table is a binary radix tree on the destination prefix; a node may hang a second tree on the
// source prefix. Nodes without routes of their own borrow a route from below (one reference) that
// serves only as the key of their prefix. Writers hold the table lock; readers walk under RCU.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/lwtunnel.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/netlink_abi.h>
#include <orvek/nexthop.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink_abi.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/socket_abi.h>
#include <orvek/timer.h>

#include "ip6_fib_internal.h"

namespace orvek {

// Keeps IPv6 routes in radix trees and answers which node holds the routes for a destination and
// source. fib6_add descends to the node of the prefix, making it when missing, then links the
// route there, stamps a new serial number up to the root and arms expiry; fib6_del unlinks a
// route, prunes nodes that no longer serve a purpose and moves running walkers off them. Both
// depend on a node keeping a leaf, its own or a borrowed one, because the leaf's address is what
// descents compare. Lookups run to the deepest node first and check prefixes on the way back up,
// and fib6_backtrack continues that climb.
kmem_cache* fib6_node_kmem;

namespace {

// Bit i of an address, counted from the top bit of the first byte.
bool addr_bit_set(const in6_addr* a, int bit) { return bit < 128 && ((a->s6_addr[bit >> 3] >> (7 - (bit & 7))) & 1); }

const rt6key* route_key(const fib6_info* rt, bool src) { return src ? &rt->src : &rt->dst; }

// Callers may hold the table lock, so the allocation must not sleep. Null means that the cache
// does not exist yet or that memory ran out; the node comes back zeroed, without leaf, flags or
// links.
fib6_node* node_alloc(struct net* net)
{
    if (!fib6_node_kmem)
        return nullptr;
    auto* fn = static_cast<fib6_node*>(kmem_cache_zalloc(fib6_node_kmem, GFP_ATOMIC));
    if (fn)
        net->ipv6.rt6_stats->fib_nodes++;
    return fn;
}

// Frees at once, so it is only for nodes that were never linked into a tree and that no reader can
// have reached.
void node_free_immediate(struct net* net, fib6_node* fn)
{
    kmem_cache_free(fib6_node_kmem, fn);
    net->ipv6.rt6_stats->fib_nodes--;
}

void node_free_rcu(rcu_head* head) { kmem_cache_free(fib6_node_kmem, container_of(head, fib6_node, rcu)); }

void node_free(struct net* net, fib6_node* fn)
{
    // A reader may still stand on the node and follow its parent pointer, so the memory is kept
    // until the grace period ends; the count drops right away.
    call_rcu(&fn->rcu, node_free_rcu);
    net->ipv6.rt6_stats->fib_nodes--;
}

}  // namespace

// Hands out a positive number that differs from the last one, without a lock: if another CPU moved
// the counter between the read and the exchange, the loop tries again. 7 gives 8, and 0x7fffffff
// wraps to 1 and not to a negative number.
int fib6_new_sernum(struct net* net)
{
    int old, sernum;
    do {
        old = atomic_read(&net->ipv6.fib6_sernum);
        sernum = old < 0x7fffffff ? old + 1 : 1;
    } while (atomic_cmpxchg(&net->ipv6.fib6_sernum, old, sernum) != old);
    return sernum;
}

namespace {

// Both use the same nexthop object, or neither does and the device, gateway and encapsulation agree.
bool rt6_duplicate_nexthop(fib6_info* a, fib6_info* b)
{
    if (a->nh || b->nh)
        return a->nh == b->nh;
    // Reached only when neither route has a nexthop object, so both records carry their own
    // fib6_nh behind them.
    const fib_nh_common& na = a->fib6_nh[0].nh_common;
    const fib_nh_common& nb = b->fib6_nh[0].nh_common;
    return na.nhc_dev == nb.nhc_dev && ipv6_addr_equal(&na.nhc_gw.ipv6, &nb.nhc_gw.ipv6) &&
           !lwtunnel_cmp_encap(na.nhc_lwtstate, nb.nhc_lwtstate);
}

void fib6_clean_expires(fib6_info* f6i)
{
    f6i->flags &= ~RTF_EXPIRES;
    f6i->expires = 0;
}

void fib6_set_expires(fib6_info* f6i, unsigned long expires)
{
    f6i->expires = expires;
    f6i->flags |= RTF_EXPIRES;
}

void fib6_remove_gc_list(fib6_info* f6i) { hlist_del_init(&f6i->gc_link); }

// A borrowed key for a node without routes of its own: the first route found below it.
fib6_info* fib6_find_prefix(struct net* net, fib6_node* fn)
{
    // Tested for the starting node only: a root takes the null route as its key. The loop may
    // later step into the root of a source tree, and there it looks at the children as usual.
    if (fn->flags & FIB6_NODE_ROOT)
        return net->ipv6.fib6_null_entry;
    while (fn) {
        if (fn->left && fn->left->leaf)
            return fn->left->leaf;
        if (fn->right && fn->right->leaf)
            return fn->right->leaf;
        // Neither child has a leaf to lend, so the source tree, whose routes carry this node's
        // destination prefix too, is searched the same way.
        fn = fn->subtree;
    }
    return nullptr;
}

// Needs a route that has siblings. In a group of three each member counts two others; after the
// call the remaining two count one each and rt counts none.
void fib6_multipath_unlink(fib6_info* rt)
{
    fib6_info *sibling, *next;
    // Taken before rt leaves the list, since afterwards rt's own list head points to itself and no
    // member could be found for the rebalance.
    fib6_info* first = list_first_entry(&rt->siblings, fib6_info, siblings);
    list_for_each_entry_safe(sibling, next, &rt->siblings, siblings)
        sibling->sibling_count--;
    rt->sibling_count = 0;
    list_del_init(&rt->siblings);
    rt6_multipath_rebalance(first);
}

// A route leaves the tree: its exceptions and per-CPU clones let go of it, nodes that borrowed it as
// key get another one, and it leaves the GC list.
void fib6_purge_rt(fib6_info* rt, fib6_node* fn, struct net* net)
{
    rt6_flush_exceptions(rt);
    rt->destroying = 1;
    if (rt->nh) {
        nexthop_for_each_fib6_nh(rt->nh, [rt](fib6_nh* nh) { fib6_nh_drop_pcpu_from(nh, rt); });
        // For a route with a nexthop object this link sits on the object's f6i_list, where
        // fib6_add put it, and not on a multipath group.
        list_del_init(&rt->siblings);
    } else {
        fib6_nh_drop_pcpu_from(rt->fib6_nh, rt);
    }
    // The tree's own link accounts for one reference; more than one may mean that nodes borrow rt
    // as key. Borrowed keys come from below, so the borrowers can only be ancestors, and climbing
    // from fn finds them.
    if (refcount_read(&rt->refcnt) > 1) {
        for (; fn; fn = fn->parent) {
            if (!(fn->flags & FIB6_NODE_RTINFO) && fn->leaf == rt) {
                fib6_info* key = fib6_find_prefix(net, fn);
                if (!key)
                    key = net->ipv6.fib6_null_entry;
                // The new key is held and published before the old reference is dropped, so the
                // leaf never points to a route without a reference behind it.
                fib6_info_hold(key);
                rcu_assign_pointer(fn->leaf, key);
                fib6_info_release(rt);
            }
        }
    }
    fib6_clean_expires(rt);
    fib6_remove_gc_list(rt);
}

// A descent that must make a node without NLM_F_CREATE: a replace fails, anything else is let
// through with a warning.
bool may_create(bool replace_required, netlink_ext_ack* extack)
{
    if (replace_required) {
        nl_set_err_msg(extack, "Can not replace route - no match found");
        pr_warn("IPv6: Can't replace route, no match found\n");
        return false;
    }
    pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
    return true;
}

// The descent of fib6_add in one tree (the destination tree, or a source tree with src): the node
// for the prefix, made when missing.
fib6_node* fib6_add_1(struct net* net, fib6_node* root, const in6_addr* addr, int plen, bool src, bool allow_create,
                      bool replace_required, netlink_ext_ack* extack)
{
    fib6_node *fn = root, *pn = nullptr, *in, *ln;
    bool dir = false;
    const rt6key* key;
    do {
        // The leaf is used without a null test, so whatever removes a key from a node has to put
        // one back before the next descent.
        fib6_info* leaf = fn->leaf;
        key = route_key(leaf, src);
        // Either the wanted prefix is shorter than this node's or the two part ways before
        // fn->bit, so the new node belongs above this one. At a root with bit 0 neither can hold,
        // hence pn is set whenever the jump is taken.
        if (plen < fn->bit || !ipv6_prefix_equal(&key->addr, addr, fn->bit))
            goto insert_above;
        if (plen == fn->bit) {
            // The node exists but only borrowed its key. The key goes, so that fib6_add_rt2node
            // finds an empty route list; if the add then fails, fib6_add has to supply a key
            // again.
            if (!(fn->flags & FIB6_NODE_RTINFO)) {
                rcu_assign_pointer(fn->leaf, static_cast<fib6_info*>(nullptr));
                fib6_info_release(leaf);
            } else if ((fn->flags & FIB6_NODE_TABLE_ROOT) && leaf == net->ipv6.fib6_null_entry) {
                rcu_assign_pointer(fn->leaf, static_cast<fib6_info*>(nullptr));
            }
            return fn;
        }
        pn = fn;
        dir = addr_bit_set(addr, fn->bit);
        fn = dir ? fn->right : fn->left;
    } while (fn);

    if (!allow_create && !may_create(replace_required, extack))
        return ERR_PTR<fib6_node>(-ENOENT);
    // The descent ran out of children, so the prefix becomes a new leaf node under pn, on the side
    // that the last tested bit chose.
    ln = node_alloc(net);
    if (!ln)
        return ERR_PTR<fib6_node>(-ENOMEM);
    // Depth and parent are filled in before the assignment below publishes the node. Its own leaf
    // is still null, which a lookup passes over.
    ln->bit = u16(plen);
    ln->parent = pn;
    if (dir)
        rcu_assign_pointer(pn->right, ln);
    else
        rcu_assign_pointer(pn->left, ln);
    return ln;

insert_above:
    if (!allow_create && !may_create(replace_required, extack))
        return ERR_PTR<fib6_node>(-ENOENT);
    pn = fn->parent;
    // The first bit in which the two addresses differ. 2001:db8:1::/48 against a node keyed
    // 2001:db8:2::/48 gives 46, and as 48 > 46 they need a common parent at bit 46. For
    // 2001:db8::/32 against the same node the result is 46 again, but 32 is not above it, so the
    // new node itself can be the parent.
    int bit = ipv6_addr_diff(addr, &key->addr);
    if (plen > bit) {
        in = node_alloc(net);
        ln = node_alloc(net);
        if (!in || !ln) {
            // Nothing is linked yet, so whichever node was allocated can go back immediately and
            // the tree is unchanged.
            if (in)
                node_free_immediate(net, in);
            if (ln)
                node_free_immediate(net, ln);
            return ERR_PTR<fib6_node>(-ENOMEM);
        }
        // The intermediate node keys on the current node's leaf, which stays below it.
        in->bit = u16(bit);
        in->parent = pn;
        in->leaf = fn->leaf;
        fib6_info_hold(in->leaf);
        ln->bit = u16(plen);
        ln->parent = in;
        fn->parent = in;
        // The bit where the addresses part decides the sides: in the example above, bit 46 is
        // clear in 2001:db8:1:: and set in 2001:db8:2::, so the new node goes left and the old one
        // right. Both links are set before pn is switched to the intermediate node.
        if (addr_bit_set(addr, bit)) {
            in->right = ln;
            in->left = fn;
        } else {
            in->left = ln;
            in->right = fn;
        }
        if (dir)
            rcu_assign_pointer(pn->right, in);
        else
            rcu_assign_pointer(pn->left, in);
    } else {
        ln = node_alloc(net);
        if (!ln)
            return ERR_PTR<fib6_node>(-ENOMEM);
        ln->bit = u16(plen);
        ln->parent = pn;
        // The old node's key, and not the new address, picks the side here, because the new prefix
        // ends at plen and the old one goes on beyond it.
        if (addr_bit_set(&key->addr, plen))
            ln->right = fn;
        else
            ln->left = fn;
        fn->parent = ln;
        if (dir)
            rcu_assign_pointer(pn->right, ln);
        else
            rcu_assign_pointer(pn->left, ln);
    }
    return ln;
}

// Places rt among the routes of fn (ascending metric): a new route, a sibling, a replacement or a
// refreshed duplicate.
int fib6_add_rt2node(fib6_node* fn, fib6_info* rt, nl_info* info, netlink_ext_ack* extack)
{
    struct net* net = info->nl_net;
    rt6_statistics* stats = net->ipv6.rt6_stats;
    fib6_info* leaf = fn->leaf;
    fib6_info* iter = nullptr;
    // Address of the link that will be made to point to rt. While it equals &fn->leaf, rt would
    // become the first route of the node, which decides below whether kernel listeners hear of it.
    fib6_info** ins = &fn->leaf;
    fib6_info** fallback_ins = nullptr;
    u16 hflags = info->nlh ? info->nlh->nlmsg_flags : 0;
    bool replace = hflags & NLM_F_REPLACE;
    // Requests without a netlink header come from the kernel itself and count as permission to
    // create.
    bool add = !info->nlh || (hflags & NLM_F_CREATE);
    bool found = false, sibling_append = false;
    unsigned int nlflags = NLM_F_EXCL;
    bool rt_can_ecmp = rt6_qualify_for_ecmp(rt);
    int err;

    if (hflags & NLM_F_APPEND)
        nlflags |= NLM_F_APPEND;

    for (iter = leaf; iter; iter = iter->next) {
        if (iter->metric == rt->metric) {
            if (hflags & NLM_F_EXCL)
                return -EEXIST;
            nlflags &= ~NLM_F_EXCL;
            if (replace) {
                // A replace looks for a route of the same kind, multipath-capable or not. With
                // metric 1024 held by a plain A and then a capable B, a capable rt remembers A's
                // link as the fallback, moves on and replaces B; without B, the fallback makes it
                // replace A.
                if (rt_can_ecmp == rt6_qualify_for_ecmp(iter)) {
                    found = true;
                    break;
                }
                if (!fallback_ins)
                    fallback_ins = ins;
                ins = &iter->next;
                continue;
            }
            if (rt6_duplicate_nexthop(iter, rt)) {
                // rt duplicates an existing route and will not be linked, so the siblings counted
                // so far are forgotten. A permanent duplicate is left alone; one with a lifetime
                // takes over rt's lifetime and MTU. The result is -EEXIST in both cases.
                rt->sibling_count = 0;
                if (!(iter->flags & RTF_EXPIRES))
                    return -EEXIST;
                if (rt->flags & RTF_EXPIRES) {
                    fib6_set_expires(iter, rt->expires);
                    fib6_add_gc_list(iter);
                } else {
                    fib6_clean_expires(iter);
                    if (!hlist_unhashed(&iter->gc_link)) {
                        fib6_gc_args gc_args = {.timeout = net->ipv6.ip6_rt_gc_interval, .more = 0};
                        fib6_age_exceptions(iter, &gc_args, jiffies);
                    }
                }
                if (!(rt->flags & (RTF_ADDRCONF | RTF_PREFIX_RT)) && !rt6_qualify_for_ecmp(iter))
                    iter->flags &= ~(RTF_ADDRCONF | RTF_PREFIX_RT);
                if (rt->metrics->metrics[RTAX_MTU - 1])
                    fib6_metric_set(iter, RTAX_MTU, rt->metrics->metrics[RTAX_MTU - 1]);
                return -EEXIST;
            }
            // Counts the routes that rt will share a group with: two capable routes of this metric
            // give 2.
            if (rt_can_ecmp && rt6_qualify_for_ecmp(iter))
                rt->sibling_count++;
        }
        if (iter->metric > rt->metric)
            break;
        // Moves past routes of lower and equal metric, so rt lands behind its equals: adding 200
        // to 100, 200, 200, 300 puts it just before 300.
        ins = &iter->next;
    }

    if (fallback_ins && !found) {
        ins = fallback_ins;
        iter = *ins;
        found = true;
    }

    if (!found) {
        if (replace && !add) {
            pr_warn("IPv6: NLM_F_REPLACE set, but no existing node found!\n");
            return -ENOENT;
        }
        if (!add)
            pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
        nlflags |= NLM_F_CREATE;

        if (rt->sibling_count) {
            fib6_info* sibling;
            // Finds the first member of the group that rt joins. The count above proved that there
            // is one, so not finding it means the list is corrupt.
            for (sibling = leaf; sibling; sibling = sibling->next)
                if (sibling->metric == rt->metric && rt6_qualify_for_ecmp(sibling))
                    break;
            BUG_ON(!sibling);
            // Only when the group starts at the node's first route is the new member announced to
            // kernel listeners as an append.
            sibling_append = sibling == leaf;
            list_add_tail(&rt->siblings, &sibling->siblings);
            unsigned int members = 0;
            fib6_info *s, *tmp;
            list_for_each_entry_safe(s, tmp, &rt->siblings, siblings) {
                // Each old member now has one more sibling. Two members that counted 1 each rise
                // to 2, matching what rt counted; a mismatch would mean that the group list and
                // the route list disagree.
                s->sibling_count++;
                BUG_ON(s->sibling_count != rt->sibling_count);
                members++;
            }
            BUG_ON(members != rt->sibling_count);
            rt6_multipath_rebalance(rt);
        }

        if (!info->skip_notify_kernel && (sibling_append || ins == &fn->leaf)) {
            // Listeners are asked before the route becomes visible, so that a refusal needs no
            // removal from the tree; only the group joined above has to be left again.
            err = call_fib6_entry_notifiers(net, sibling_append ? FIB_EVENT_ENTRY_APPEND : FIB_EVENT_ENTRY_REPLACE, rt,
                                            extack);
            if (err) {
                if (rt->sibling_count)
                    fib6_multipath_unlink(rt);
                return err;
            }
        }

        // rt gets its successor, its reference for the tree and its node first, and only then is
        // the link switched, so a reader sees the chain without rt or with it complete.
        rt->next = *ins;
        fib6_info_hold(rt);
        rcu_assign_pointer(rt->node, fn);
        rcu_assign_pointer(*ins, rt);
        if (!info->skip_notify)
            inet6_rt_notify(RTM_NEWROUTE, rt, info, nlflags);
        stats->fib_rt_entries++;
        if (!(fn->flags & FIB6_NODE_RTINFO)) {
            stats->fib_route_nodes++;
            fn->flags |= FIB6_NODE_RTINFO;
        }
        return 0;
    }

    // Replace iter (and, for a multipath group, its siblings).
    if (!info->skip_notify_kernel && ins == &fn->leaf) {
        err = call_fib6_entry_notifiers(net, FIB_EVENT_ENTRY_REPLACE, rt, extack);
        if (err)
            return err;
    }
    fib6_info_hold(rt);
    rcu_assign_pointer(rt->node, fn);
    // rt takes over iter's successor and one store swaps them. iter keeps its own next pointer, so
    // a reader standing on it still reaches the rest of the chain.
    rt->next = iter->next;
    rcu_assign_pointer(*ins, rt);
    if (!info->skip_notify)
        inet6_rt_notify(RTM_NEWROUTE, rt, info, NLM_F_REPLACE);
    if (!(fn->flags & FIB6_NODE_RTINFO)) {
        stats->fib_route_nodes++;
        fn->flags |= FIB6_NODE_RTINFO;
    }
    // Read now because the release below may drop the last reference to iter.
    unsigned int nsiblings = iter->sibling_count;
    // The replaced route (and each member of its group below) leaves the count of source routes
    // that the new one has joined in fib6_add.
    if (iter->src.plen)
        net->ipv6.fib6_routes_require_src--;
    // Marks the route as out of the tree: fib6_del then answers -ENOENT, and fib6_info_destroy_rcu
    // warns about a record that still has a node.
    iter->node = nullptr;
    fib6_purge_rt(iter, fn, net);
    if (fn->rr_ptr == iter)
        fn->rr_ptr = nullptr;
    fib6_info_release(iter);

    if (nsiblings) {
        // Replacing one member of a group removes the whole group. Of three routes, iter is gone
        // and nsiblings is 2, so two more capable routes of this metric must be unlinked here,
        // while routes that cannot be grouped stay. Only these lower fib_rt_entries, since rt took
        // iter's place in the count.
        ins = &rt->next;
        for (iter = *ins; iter; iter = *ins) {
            if (iter->metric > rt->metric)
                break;
            if (rt6_qualify_for_ecmp(iter)) {
                *ins = iter->next;
                if (iter->src.plen)
                    net->ipv6.fib6_routes_require_src--;
                iter->node = nullptr;
                fib6_purge_rt(iter, fn, net);
                if (fn->rr_ptr == iter)
                    fn->rr_ptr = nullptr;
                fib6_info_release(iter);
                nsiblings--;
                stats->fib_rt_entries--;
            } else {
                ins = &iter->next;
            }
        }
        WARN_ON(nsiblings != 0);
    }
    return 0;
}

// A node lost its routes: it takes a borrowed key when it still joins subtrees, else it leaves the
// tree, and so do the ancestors that only existed for it. Returns the node where repair stopped.
fib6_node* fib6_repair_tree(struct net* net, fib6_node* fn)
{
    // A table root keeps its null leaf without a reference, as the descent of fib6_add drops it.
    if (fn->flags & FIB6_NODE_TABLE_ROOT) {
        rcu_assign_pointer(fn->leaf, net->ipv6.fib6_null_entry);
        return fn;
    }
    for (;;) {
        fib6_node* fr = fn->right;
        fib6_node* fl = fn->left;
        fib6_node* child = nullptr;
        int children = 0;
        if (fr) {
            child = fr;
            children |= 1;
        }
        if (fl) {
            child = fl;
            children |= 2;
        }
        fib6_node* pn = fn->parent;
        // The node stays when it still parts two branches, carries a source tree, or is the root
        // of a source tree with something below it. Otherwise it has at most one child, which can
        // take its place.
        if (children == 3 || fn->subtree || (children && (fn->flags & FIB6_NODE_ROOT))) {
            fib6_info* key = fib6_find_prefix(net, fn);
            if (WARN_ON(!key))
                key = net->ipv6.fib6_null_entry;
            fib6_info_hold(key);
            rcu_assign_pointer(fn->leaf, key);
            return pn;
        }
        int nstate;
        if (pn->subtree == fn) {
            WARN_ON(!(fn->flags & FIB6_NODE_ROOT));
            rcu_assign_pointer(pn->subtree, static_cast<fib6_node*>(nullptr));
            // The source tree is gone, so a walker sent back to the parent goes on with the left
            // branch; after the loss of a child without replacement it goes on with the right one.
            nstate = FWS_L;
        } else {
            WARN_ON(fn->flags & FIB6_NODE_ROOT);
            if (pn->right == fn)
                rcu_assign_pointer(pn->right, child);
            else if (pn->left == fn)
                rcu_assign_pointer(pn->left, child);
            else
                WARN_ON(1);
            if (child)
                child->parent = pn;
            nstate = FWS_R;
        }

        fib6_walker* w;
        // Walkers keep a bare pointer to their node, so those standing on fn are moved before it
        // is freed.
        spin_lock_bh(&net->ipv6.fib6_walker_lock);
        list_for_each_entry(w, &net->ipv6.fib6_walkers, lh) {
            if (w->node != fn)
                continue;
            if (!child) {
                w->node = pn;
                w->state = nstate;
            } else {
                // The walker moves to the child that takes fn's place. If fn had already passed
                // the branch of that child, the state becomes FWS_U and the walk goes up;
                // otherwise the child is walked from its start.
                w->node = child;
                if (children & 2)
                    w->state = w->state >= FWS_R ? FWS_U : FWS_S;
                else
                    w->state = w->state >= FWS_C ? FWS_U : FWS_S;
            }
        }
        spin_unlock_bh(&net->ipv6.fib6_walker_lock);

        node_free(net, fn);
        // A parent with routes or a source tree has its own reason to exist. Any other parent
        // stood there only to join two branches, so it gives up its borrowed key and is examined
        // in the next round.
        if ((pn->flags & FIB6_NODE_RTINFO) || pn->subtree)
            return pn;
        fib6_info* old = pn->leaf;
        rcu_assign_pointer(pn->leaf, static_cast<fib6_info*>(nullptr));
        fib6_info_release(old);
        fn = pn;
    }
}

// Takes the route that *rtp points to out of its node. The tree's reference is dropped last,
// because purge and both kinds of notification still use rt.
void fib6_del_route(fib6_node* fn, fib6_info** rtp, nl_info* info)
{
    struct net* net = info->nl_net;
    rt6_statistics* stats = net->ipv6.rt6_stats;
    fib6_info* rt = *rtp;
    fib6_info* leaf = fn->leaf;
    fib6_info* replace_rt = nullptr;
    bool notify_del = false;

    if (rt->src.plen)
        net->ipv6.fib6_routes_require_src--;
    // Kernel listeners know just the first route or group of a node. With A at metric 100 and B at
    // 200, deleting A is reported as a replacement by B, deleting B is not reported to them, and
    // deleting A when alone is reported as a deletion.
    if (rt == leaf && !rt->sibling_count) {
        if (rt->next)
            replace_rt = rt->next;
        else
            notify_del = true;
    }

    *rtp = rt->next;
    rt->node = nullptr;
    stats->fib_rt_entries--;
    stats->fib_discarded_routes++;
    if (fn->rr_ptr == rt)
        fn->rr_ptr = nullptr;

    if (rt->sibling_count) {
        // Tested while rt still has its sibling count. A member of the leading group is reported
        // as a deletion of its own, and the other members remain.
        if (rt->metric == leaf->metric && rt6_qualify_for_ecmp(leaf))
            notify_del = true;
        fib6_multipath_unlink(rt);
    }

    fib6_walker* w;
    {
        spin_bh_guard g(&net->ipv6.fib6_walker_lock);
        list_for_each_entry(w, &net->ipv6.fib6_walkers, lh) {
            // A walker about to handle rt is moved to the next route, or sent upwards when there
            // is none.
            if (w->state == FWS_C && w->leaf == rt) {
                w->leaf = rt->next;
                if (!w->leaf)
                    w->state = FWS_U;
            }
        }
    }

    // The last route has gone. A table root keeps its FIB6_NODE_RTINFO flag and gets the null
    // route back; any other node loses the flag, so that the repair may remove it.
    if (!fn->leaf) {
        if (!(fn->flags & FIB6_NODE_TABLE_ROOT)) {
            fn->flags &= ~FIB6_NODE_RTINFO;
            stats->fib_route_nodes--;
        }
        fn = fib6_repair_tree(net, fn);
    }

    // Runs after the repair, from the node where that stopped, so ancestors that borrowed rt
    // choose a new key from the tree as it is now.
    fib6_purge_rt(rt, fn, net);

    if (!info->skip_notify_kernel) {
        if (notify_del)
            call_fib6_entry_notifiers(net, FIB_EVENT_ENTRY_DEL, rt, nullptr);
        else if (replace_rt)
            call_fib6_entry_notifiers_replace(net, replace_rt);
    }
    if (!info->skip_notify)
        inet6_rt_notify(RTM_DELROUTE, rt, info, 0);
    fib6_info_release(rt);
}

// The longest-prefix search in one tree; keys[0] is this tree's address, keys[1] (when set) the
// source address for the source trees below.
struct lookup_key {
    const in6_addr* addr;
    bool src;
};

fib6_node* fib6_node_lookup_1(fib6_node* root, const lookup_key* keys)
{
    if (!keys->addr)
        return nullptr;
    fib6_node* fn = root;
    for (;;) {
        // The descent looks at single bits and ignores those that the tree skips, so the node it
        // ends on may not match. With only 2001:db8:2::/48 below the root, 2001:db9::1 ends there
        // as well; the climb below compares the prefix and falls back to the root.
        fib6_node* next = addr_bit_set(keys->addr, fn->bit) ? fn->right : fn->left;
        if (fn->bit >= 128 || !next)
            break;
        fn = next;
    }
    while (fn) {
        // Source trees have no trees below them, so the recursion goes one level deep at most.
        fib6_node* subtree = keys->src ? nullptr : fn->subtree;
        if (subtree || (fn->flags & FIB6_NODE_RTINFO)) {
            fib6_info* leaf = rcu_dereference(fn->leaf);
            // The node's prefix is its key's first fn->bit bits: a borrowed key can be longer.
            if (leaf && ipv6_prefix_equal(&route_key(leaf, keys->src)->addr, keys->addr, fn->bit)) {
                // Source-specific routes first; the node's own routes apply to every other source.
                if (subtree) {
                    fib6_node* sfn = fib6_node_lookup_1(subtree, keys + 1);
                    if (sfn && (sfn->flags & FIB6_NODE_RTINFO))
                        return sfn;
                }
                if (fn->flags & FIB6_NODE_RTINFO)
                    return fn;
            }
        }
        // Ends a source search at the root of its own tree; following parent from there would lead
        // into the destination tree with a source address as key.
        if (fn->flags & FIB6_NODE_ROOT)
            break;
        fn = rcu_dereference(fn->parent);
    }
    return nullptr;
}

fib6_node* fib6_locate_1(fib6_node* root, const in6_addr* addr, int plen, bool src, bool exact_match)
{
    fib6_node* prev = nullptr;
    for (fib6_node* fn = root; fn;) {
        fib6_info* leaf = fn->leaf;
        if (!leaf) {
            // A node whose routes are being deleted.
            if (plen <= fn->bit)
                break;
        } else {
            const rt6key* key = route_key(leaf, src);
            if (plen < fn->bit || !ipv6_prefix_equal(&key->addr, addr, fn->bit))
                break;
            if (plen == fn->bit)
                return fn;
            // Remembers the longest prefix with routes passed so far, which is the answer when no
            // exact match is required.
            if (fn->flags & FIB6_NODE_RTINFO)
                prev = fn;
        }
        fn = addr_bit_set(addr, fn->bit) ? fn->right : fn->left;
    }
    return exact_match ? nullptr : prev;
}

}  // namespace

int call_fib6_entry_notifiers(struct net* net, fib_event_type event_type, fib6_info* rt, netlink_ext_ack* extack)
{
    fib6_entry_notifier_info info = {};
    info.info.extack = extack;
    info.rt = rt;
    // Counted before the listeners run, and it stays counted when one of them returns an error.
    rt->table->fib_seq++;
    return call_fib6_notifiers(net, event_type, &info.info);
}

// Returns 0 or a negative errno. On success the tree has taken its own reference to rt; on failure
// it keeps none, and nodes made or stripped of their key on the way are repaired.
int fib6_add(fib6_node* root, fib6_info* rt, nl_info* info, netlink_ext_ack* extack)
{
    struct net* net = info->nl_net;
    fib6_info* null_entry = net->ipv6.fib6_null_entry;
    bool allow_create = true, replace_required = false;
    fib6_node *fn, *pn;
    int err = -ENOMEM;

    if (info->nlh) {
        allow_create = info->nlh->nlmsg_flags & NLM_F_CREATE;
        replace_required = info->nlh->nlmsg_flags & NLM_F_REPLACE;
        if (!allow_create && !replace_required)
            pr_warn("IPv6: RTM_NEWROUTE with no NLM_F_CREATE or NLM_F_REPLACE\n");
    }

    fn = fib6_add_1(net, root, &rt->dst.addr, rt->dst.plen, false, allow_create, replace_required, extack);
    if (IS_ERR(fn))
        return PTR_ERR(fn);
    pn = fn;

    if (rt->src.plen) {
        fib6_node* sn;
        if (!fn->subtree) {
            fib6_node* sfn = node_alloc(net);
            if (!sfn)
                goto failure;
            // The root of a new source tree takes the null route as key, with a reference. It is
            // hooked into the destination node only once the descent in it has succeeded, so a
            // failure can free it at once.
            fib6_info_hold(null_entry);
            sfn->leaf = null_entry;
            sfn->flags = FIB6_NODE_ROOT;
            sn = fib6_add_1(net, sfn, &rt->src.addr, rt->src.plen, true, allow_create, replace_required, extack);
            if (IS_ERR(sn)) {
                fib6_info_release(null_entry);
                node_free_immediate(net, sfn);
                err = PTR_ERR(sn);
                goto failure;
            }
            sfn->parent = fn;
            rcu_assign_pointer(fn->subtree, sfn);
        } else {
            sn =
                fib6_add_1(net, fn->subtree, &rt->src.addr, rt->src.plen, true, allow_create, replace_required, extack);
            if (IS_ERR(sn)) {
                err = PTR_ERR(sn);
                goto failure;
            }
        }
        // A table root's null leaf is held by no count (the descent dropped it without one); any
        // other node borrows the new route as its key.
        if (!fn->leaf) {
            if (fn->flags & FIB6_NODE_TABLE_ROOT) {
                rcu_assign_pointer(fn->leaf, null_entry);
            } else {
                fib6_info_hold(rt);
                rcu_assign_pointer(fn->leaf, rt);
            }
        }
        fn = sn;
    }

    err = fib6_add_rt2node(fn, rt, info, extack);
    if (!err) {
        if (rt->nh)
            list_add(&rt->siblings, &rt->nh->f6i_list);
        int sernum = fib6_new_sernum(net);
        // From the route's node up to the table root, through the parent of a source tree as well,
        // the nodes get one and the same new number.
        for (fib6_node* n = rt->node; n; n = n->parent)
            WRITE_ONCE(n->sernum, sernum);
        if (rt->flags & RTF_EXPIRES) {
            fib6_add_gc_list(rt);
            // A timer that is already running is left alone, since setting it again would push its
            // expiry back with every route added.
            if (!timer_pending(&net->ipv6.ip6_fib_timer))
                mod_timer(&net->ipv6.ip6_fib_timer, jiffies + net->ipv6.ip6_rt_gc_interval);
        }
        if (rt->src.plen)
            net->ipv6.fib6_routes_require_src++;
        return 0;
    }

    if (pn != fn) {
        // The source node failed: the destination node must not keep this route as its key.
        if (pn->leaf == rt) {
            rcu_assign_pointer(pn->leaf, static_cast<fib6_info*>(nullptr));
            fib6_info_release(rt);
        }
        if (!pn->leaf && !(pn->flags & FIB6_NODE_RTINFO)) {
            // The descent may have dropped a borrowed key and the new route did not stay to
            // replace it, so another route from below, or else the null route, is taken.
            fib6_info* key = fib6_find_prefix(net, pn);
            if (!key)
                key = null_entry;
            fib6_info_hold(key);
            rcu_assign_pointer(pn->leaf, key);
        }
    }

failure:
    // A node left without routes (a new one, or one whose borrowed key was dropped) is repaired; a
    // table root gets the null route back.
    if (!(fn->flags & (FIB6_NODE_RTINFO | FIB6_NODE_ROOT)) || ((fn->flags & FIB6_NODE_TABLE_ROOT) && !fn->leaf))
        fib6_repair_tree(net, fn);
    return err;
}

int fib6_del(fib6_info* rt, nl_info* info)
{
    struct net* net = info->nl_net;
    if (rt == net->ipv6.fib6_null_entry)
        return -ENOENT;
    // A route without a node is not in a tree, either never added or already removed, so a second
    // delete is refused here.
    fib6_node* fn = rt->node;
    if (!fn)
        return -ENOENT;
    WARN_ON(!(fn->flags & FIB6_NODE_RTINFO));
    // Walks the links and not the routes, because fib6_del_route has to rewrite the very pointer
    // that leads to rt.
    for (fib6_info** rtp = &fn->leaf; *rtp; rtp = &(*rtp)->next) {
        if (*rtp == rt) {
            fib6_del_route(fn, rtp, info);
            return 0;
        }
    }
    return -ENOENT;
}

// Finds a node by prefix and not by address. Nodes that only join branches or lend a key give
// null, since they have no routes of their own.
fib6_node* fib6_locate(fib6_node* root, const in6_addr* daddr, int dst_len, const in6_addr* saddr, int src_len,
                       bool exact_match)
{
    fib6_node* fn = fib6_locate_1(root, daddr, dst_len, false, exact_match);
    if (src_len) {
        WARN_ON(!saddr);
        if (fn && fn->subtree && saddr)
            fn = fib6_locate_1(fn->subtree, saddr, src_len, true, exact_match);
    }
    if (fn && (fn->flags & FIB6_NODE_RTINFO))
        return fn;
    return nullptr;
}

// Longest match for an address pair; a missing source is looked up as the unspecified address.
// Without daddr, root must be the root of a source tree and only saddr is searched, which is how
// fib6_backtrack uses it. The result is never null: root stands in when nothing matches.
fib6_node* fib6_node_lookup(fib6_node* root, const in6_addr* daddr, const in6_addr* saddr)
{
    static const in6_addr any = {};
    const lookup_key keys[] = {
        {daddr, false},
        {saddr ? saddr : &any, true},
        {nullptr, false},
    };
    fib6_node* fn = fib6_node_lookup_1(root, daddr ? keys : keys + 1);
    if (!fn || (fn->flags & FIB6_NODE_TABLE_ROOT))
        fn = root;
    return fn;
}

// Gives the next less specific node with routes, or null once the table root has been reached. The
// caller must be inside an RCU read section or hold the table lock.
fib6_node* fib6_backtrack(fib6_node* fn, in6_addr* saddr)
{
    for (;;) {
        if (fn->flags & FIB6_NODE_TABLE_ROOT)
            return nullptr;
        fib6_node* pn = rcu_dereference(fn->parent);
        fib6_node* sn = rcu_dereference(pn->subtree);
        // On reaching a parent with a source tree not searched yet, that tree comes before the
        // parent's own routes. If fn is itself the root of that tree, it has been dealt with and
        // the climb goes on to the parent.
        if (sn && sn != fn)
            fn = fib6_node_lookup(sn, nullptr, saddr);
        else
            fn = pn;
        if (fn->flags & FIB6_NODE_RTINFO)
            return fn;
    }
}

void fib6_update_sernum(struct net* net, fib6_info* rt)
{
    fib6_node* fn = rt->node;
    if (fn)
        WRITE_ONCE(fn->sernum, fib6_new_sernum(net));
}

// Stamps each node up to the root, whereas fib6_update_sernum stamps just the node that holds the
// route. A route outside the tree has no node and changes none.
void fib6_update_sernum_upto_root(struct net* net, fib6_info* rt)
{
    int sernum = fib6_new_sernum(net);
    for (fib6_node* fn = rt->node; fn; fn = fn->parent)
        WRITE_ONCE(fn->sernum, sernum);
}

// Takes the table lock itself, so it must not be called with that lock held.
void fib6_update_sernum_stub(struct net* net, fib6_info* f6i)
{
    spin_bh_guard g(&f6i->table->lock);
    fib6_update_sernum(net, f6i);
}

void fib6_metric_set(fib6_info* f6i, int metric, u32 val)
{
    if (!f6i)
        return;
    // default_metrics is shared by the routes without metrics of their own, so the first write
    // gives this route a private block. If memory runs out the value is dropped silently and the
    // defaults stay.
    if (f6i->metrics == &default_metrics) {
        auto* p = static_cast<metrics_block*>(kzalloc(sizeof(metrics_block), GFP_ATOMIC));
        if (!p)
            return;
        refcount_set(&p->refcnt, 1);
        f6i->metrics = p;
    }
    // Metric numbers start at 1 and the array at 0, so RTAX_MTU is stored at index RTAX_MTU - 1.
    f6i->metrics->metrics[metric - 1] = val;
}

int fib6_nh_drop_pcpu_from(fib6_nh* nh, void* arg)
{
    auto* from = static_cast<fib6_info*>(arg);
    if (!nh->pcpu_routes)
        return 0;
    rt6_info* pcpu_rt = READ_ONCE(nh->pcpu_routes[0]);
    // A nexthop object can serve several routes, so the clone found here may belong to another one
    // and is then left alone.
    if (pcpu_rt && READ_ONCE(pcpu_rt->from) == from) {
        // Reads and clears the pointer in one step, so of two callers doing this at once only one
        // gets the reference to release.
        fib6_info* prev = xchg(&pcpu_rt->from, static_cast<fib6_info*>(nullptr));
        fib6_info_release(prev);
    }
    return 0;
}

fib6_info* fib6_info_alloc(gfp_t gfp_flags, bool with_fib6_nh)
{
    // The route's own next hop lies directly behind the record in the same allocation. Without it,
    // nh must be set before the last reference goes, because fib6_info_destroy_rcu otherwise
    // releases the embedded one.
    size_t sz = sizeof(fib6_info) + (with_fib6_nh ? sizeof(fib6_nh) : 0);
    auto* f6i = static_cast<fib6_info*>(kzalloc(sz, gfp_flags));
    if (!f6i)
        return nullptr;
    f6i->metrics = &default_metrics;
    INIT_LIST_HEAD(&f6i->siblings);
    INIT_HLIST_NODE(&f6i->gc_link);
    refcount_set(&f6i->refcnt, 1);
    return f6i;
}

void fib6_info_destroy_rcu(rcu_head* head)
{
    fib6_info* f6i = container_of(head, fib6_info, rcu);
    WARN_ON(f6i->node);
    if (f6i->nh)
        nexthop_put(f6i->nh);
    else
        fib6_nh_release(f6i->fib6_nh);
    metrics_block* m = f6i->metrics;
    // The shared default block is not counted and never freed; a private one goes with its last
    // user.
    if (m && m != &default_metrics && refcount_dec_and_test(&m->refcnt))
        kfree(m);
    kfree(f6i);
}

}  // namespace orvek
