// What the FIB6 tree, its tables and its dumps share inside net/ipv6: the
// node cache, the complete walk, the walker list and the notifier record.
#pragma once

#include <orvek/fib_notifier.h>
#include <orvek/ip6_route.h>
#include <orvek/net_namespace.h>
#include <orvek/nexthop.h>
#include <orvek/socket_abi.h>

namespace orvek {

struct kmem_cache;
struct seq_operations;

// The number of buckets of a namespace's table of FIB6 tables.
constexpr unsigned FIB6_TABLE_HASHSZ = 256;

// The "fib6_nodes" cache, made by fib6_init.
extern kmem_cache* fib6_node_kmem;

// One route sent to the FIB notifier chain: a plain entry, or a multipath
// entry with the number of siblings.
struct fib6_entry_notifier_info {
    fib_notifier_info info;
    fib6_info* rt;
    unsigned int nsiblings;
};

// Sends event for rt to every listener of net, after raising its table's
// notifier sequence.
int call_fib6_entry_notifiers(struct net* net, fib_event_type event_type, fib6_info* rt, netlink_ext_ack* extack);

// A new serial number: the namespace counter plus one, wrapping from 0x7fffffff to 1.
int fib6_new_sernum(struct net* net);

// A complete walk from w->root (state initial, walker linked while it runs):
// 0 when done, the visitor's result when it stopped; a positive result
// leaves the walker linked. Table lock held.
int fib6_walk(struct net* net, fib6_walker* w);

// /proc/net/ipv6_route (and the "ipv6_route" iterator target): the sequence operations and the
// size of the walk's private record, whose first word is the namespace.
extern const seq_operations ipv6_route_seq_ops;
extern const unsigned int ipv6_route_iter_size;

// The namespace set-up and tear-down of the FIB6 layer.
int fib6_net_init(struct net* net);
void fib6_net_exit(struct net* net);

// Puts a route in a tree on its table's GC list (table lock held).
inline void fib6_add_gc_list(fib6_info* f6i)
{
    if (f6i->node && hlist_unhashed(&f6i->gc_link))
        hlist_add_head(&f6i->gc_link, &f6i->table->gc_list);
}

// Whether a route can join a multipath ring: a gateway route of its own nexthop, not made by
// address configuration.
inline bool rt6_qualify_for_ecmp(const fib6_info* f6i)
{
    return !(f6i->flags & RTF_ADDRCONF) && !f6i->nh && f6i->fib6_nh[0].nh_common.nhc_gw_family;
}

// Whether other is in rt's multipath ring. A node's list can hold a route of the same metric that
// does not qualify for multipath between two members of a ring, so a scan that passes over a ring
// tests each route instead of jumping to the ring's last member.
inline bool fib6_in_ring(fib6_info* rt, fib6_info* other)
{
    if (!rt->sibling_count || rt == other)
        return false;
    fib6_info* s;
    list_for_each_entry(s, &rt->siblings, siblings) {
        if (s == other)
            return true;
    }
    return false;
}

// Visits every IPv6 nexthop of a nexthop object (a group's members in order).
template <typename F> inline void nexthop_for_each_fib6_nh(nexthop* nh, F&& f)
{
    if (nh->is_group) {
        nh_grp_table* grp = rcu_dereference_raw(nh->nh_grp);
        for (unsigned i = 0; i < grp->num_nh; i++) {
            nexthop_single* nhi = rcu_dereference_raw(grp->nh_entries[i].nh->nhi);
            if (nhi->family == AF_INET6)
                f(&nhi->nh6);
        }
    } else {
        nexthop_single* nhi = rcu_dereference_raw(nh->nhi);
        if (nhi->family == AF_INET6)
            f(&nhi->nh6);
    }
}

// The first IPv6 nexthop of a nexthop object for which pred holds, or null.
template <typename P> inline fib6_nh* nexthop_find_fib6_nh(nexthop* nh, P&& pred)
{
    fib6_nh* found = nullptr;
    nexthop_for_each_fib6_nh(nh, [&](fib6_nh* m) {
        if (!found && pred(m))
            found = m;
    });
    return found;
}

}  // namespace orvek
