// FIB6 dumps, /proc/net/ipv6_route and the notifier replay.
//
// Each traversal is a walker: a dump keeps its walker linked between calls so that tree changes move
// it, and restarts a table (passing over the nodes already completed) when the table's root serial
// number shows that routes were added in between.
#include <orvek/bpf.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nexthop.h>
#include <orvek/rculist.h>
#include <orvek/route_abi.h>
#include <orvek/seq_file.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>

#include "ip6_fib_internal.h"

namespace orvek {

namespace {

// The RTM_GETROUTE dump words of netlink_callback::args.
enum : int {
    // In a dump of all tables this is the hash bucket to resume in, and it reaches
    // FIB6_TABLE_HASHSZ when the last one is done. In a dump of a single table it is just a flag,
    // set to 1 once that table is complete.
    DUMP_BUCKET = 0,
    DUMP_TABLE = 1,
    DUMP_WALKER = 2,
    // The callback's own done handler, kept here while fib6_dump_done stands in its place.
    DUMP_DONE = 3,
    DUMP_ACTIVE = 4,
    DUMP_SERNUM = 5
};

// The context an iterator program runs with for one route (none at the end of the walk).
struct bpf_iter_ipv6_route_ctx {
    bpf_ctx_slot<bpf_iter_meta*> meta;
    bpf_ctx_slot<fib6_info*> rt;
};

// The notifier replay's visitor argument.
struct fib6_dump_arg_replay {
    struct net* net;
    notifier_block* nb;
    netlink_ext_ack* extack;
};

// A multipath route is dumped once, as one message, by the first member of its ring in the node.
bool fib6_later_sibling(fib6_node* fn, fib6_info* rt)
{
    if (!rt->sibling_count)
        return false;
    // In a node list A1, B, A2 where A1 and A2 share a ring, A1 finds no member ahead of it and is
    // dumped, while A2 meets A1 and is passed over.
    for (fib6_info* x = fn->leaf; x && x != rt; x = x->next)
        if (fib6_in_ring(x, rt))
            return true;
    return false;
}

// Visits one node for a netlink dump. A negative result of rt6_dump_route moves on to the next
// route, while zero or more means that the buffer filled after that many messages. Returning 1
// suspends the walk at this route; returning 0 with a null leaf lets it climb out of the node.
int fib6_dump_node(fib6_walker* w)
{
    for (fib6_info* rt = w->leaf; rt; rt = rt->next) {
        if (fib6_later_sibling(w->node, rt))
            continue;
        int res = rt6_dump_route(rt, w->args, w->skip_in_node);
        if (res >= 0) {
            // The buffer is full: resume with this route, past the messages it already gave.
            w->leaf = rt;
            // The result covers this call only, so it is added up: a route that gives 3 messages
            // to one buffer and 2 to the next is resumed past 5.
            w->skip_in_node += unsigned(res);
            return 1;
        }
        w->skip_in_node = 0;
    }
    w->leaf = nullptr;
    return 0;
}

// Releases what the dump holds, either when inet6_dump_fib has nothing more to send or through
// fib6_dump_done. A walker still in a table must leave the namespace list before it is freed, as
// tree changes move every linked walker.
void fib6_dump_end(netlink_callback* cb)
{
    struct net* net = sock_net(cb->skb->sk);
    auto* w = reinterpret_cast<fib6_walker*>(cb->args[DUMP_WALKER]);
    if (w) {
        if (cb->args[DUMP_ACTIVE]) {
            cb->args[DUMP_ACTIVE] = 0;
            fib6_walker_unlink(net, w);
        }
        cb->args[DUMP_WALKER] = 0;
        kfree(w);
    }
    // The callback gets its saved handler back, so fib6_dump_done goes on to that one and not to
    // itself.
    cb->done = reinterpret_cast<int (*)(netlink_callback*)>(cb->args[DUMP_DONE]);
}

int fib6_dump_done(netlink_callback* cb)
{
    fib6_dump_end(cb);
    return cb->done ? cb->done(cb) : 0;
}

// Fills one buffer from one table. The first call links the walker through fib6_walk, later ones
// continue from where it stands. A positive result means that the table has more to give and the
// walker stays linked; otherwise it is unlinked and free to take the next table.
int fib6_dump_table(fib6_table* table, sk_buff* skb, netlink_callback* cb)
{
    struct net* net = sock_net(skb->sk);
    auto* w = reinterpret_cast<fib6_walker*>(cb->args[DUMP_WALKER]);
    int res;
    w->root = &table->root;
    if (!cb->args[DUMP_ACTIVE]) {
        // One walker serves table after table, and fib6_walk resets only its state and node, so
        // the last table's counts have to be cleared here.
        w->count = 0;
        w->skip = 0;
        w->skip_in_node = 0;
        {
            spin_bh_guard g(&table->lock);
            res = fib6_walk(net, w);
        }
        if (res > 0) {
            cb->args[DUMP_ACTIVE] = 1;
            cb->args[DUMP_SERNUM] = READ_ONCE(w->root->sernum);
        }
        return res;
    }
    int sernum = READ_ONCE(w->root->sernum);
    if (cb->args[DUMP_SERNUM] != sernum) {
        // Routes were added: start over, passing over the nodes already completed.
        cb->args[DUMP_SERNUM] = sernum;
        w->state = FWS_S;
        w->node = w->root;
        // With count at 5, the walk passes over five nodes holding routes without raising count
        // again, so it still tells how many are completed. The interrupted node is not in count,
        // so it is dumped again from its first message, hence the zero below.
        w->skip = w->count;
        w->skip_in_node = 0;
    } else {
        w->skip = 0;
    }
    {
        spin_bh_guard guard(&table->lock);
        res = fib6_walk_continue(w);
    }
    if (res <= 0) {
        fib6_walker_unlink(net, w);
        cb->args[DUMP_ACTIVE] = 0;
    }
    return res;
}

// Replays one node to a single listener. Just the route at the walker's leaf is sent, as a replace
// event with its sibling count, and the namespace's null entry is left out. An error from the
// listener stops the walk.
int fib6_node_dump(fib6_walker* w)
{
    auto* arg = static_cast<fib6_dump_arg_replay*>(w->args);
    fib6_info* rt = w->leaf;
    int err = 0;
    if (rt != arg->net->ipv6.fib6_null_entry) {
        fib6_entry_notifier_info info = {};
        info.info.extack = arg->extack;
        info.rt = rt;
        info.nsiblings = rt->sibling_count;
        err = call_fib6_notifier(arg->nb, FIB_EVENT_ENTRY_REPLACE, &info.info);
    }
    w->leaf = nullptr;
    return err;
}

// ---- /proc/net/ipv6_route ----

struct ipv6_route_iter {
    struct net* net;  // first, as the namespace-aware seq files keep it
    fib6_walker w;
    loff_t skip;
    fib6_table* tbl;
    int sernum;
};

// Passes over the routes before the file position, across nodes if needed. With skip at 2 and a
// node holding A, B and C, the leaf moves to B, then to C, and C is yielded. If the node held just
// A and B, skip would reach 0 with a null leaf, and the next node's first route would be yielded.
int ipv6_route_yield(fib6_walker* w)
{
    auto* iter = static_cast<ipv6_route_iter*>(w->args);
    if (!iter->skip)
        return 1;
    do {
        w->leaf = w->leaf->next;
        iter->skip--;
        if (!iter->skip && w->leaf)
            return 1;
    } while (w->leaf);
    return 0;
}

// Overwrites the whole walker, list links included, so the walk of the table before must already
// be unlinked.
void ipv6_route_seq_setup_walk(ipv6_route_iter* iter, struct net* net)
{
    iter->w = fib6_walker{};
    iter->w.func = ipv6_route_yield;
    iter->w.root = &iter->tbl->root;
    iter->w.state = FWS_S;
    iter->w.node = iter->w.root;
    iter->w.args = iter;
    iter->sernum = READ_ONCE(iter->w.root->sernum);
    INIT_LIST_HEAD(&iter->w.lh);
    fib6_walker_link(net, &iter->w);
}

fib6_table* ipv6_route_seq_next_table(fib6_table* tbl, struct net* net)
{
    unsigned h;
    if (tbl) {
        // Where the search goes on once this table's chain ends. After table 254 it is bucket 255;
        // after table 255 it is 256, so the loop below does not run and null ends the listing.
        h = (tbl->id & (FIB6_TABLE_HASHSZ - 1)) + 1;
        hlist_node* node = rcu_dereference(tbl->tb6_hlist.next);
        if (node)
            return hlist_entry(node, fib6_table, tb6_hlist);
    } else {
        h = 0;
    }
    for (; h < FIB6_TABLE_HASHSZ; h++) {
        hlist_node* node = rcu_dereference(net->ipv6.fib_table_hash[h].first);
        if (node)
            return hlist_entry(node, fib6_table, tb6_hlist);
    }
    return nullptr;
}

void ipv6_route_check_sernum(ipv6_route_iter* iter)
{
    int sernum = READ_ONCE(iter->w.root->sernum);
    if (iter->sernum != sernum) {
        iter->sernum = sernum;
        iter->w.state = FWS_S;
        iter->w.node = iter->w.root;
        // The walk uses up skip before it calls the visitor, so a walk that the visitor stopped
        // has none left.
        WARN_ON(iter->w.skip);
        iter->w.skip = iter->w.count;
    }
}

// The nexthop a route's line shows: its own, or its object's (a group's first member).
const fib6_nh* route_nh(fib6_info* rt)
{
    if (!rt->nh)
        return rt->fib6_nh;
    // Stays null when the object has no IPv6 nexthop, which ipv6_route_seq_show allows for. The
    // visit cannot be cut short, so later members are simply ignored.
    const fib6_nh* found = nullptr;
    nexthop_for_each_fib6_nh(rt->nh, [&found](fib6_nh* nh) {
        if (!found)
            found = nh;
    });
    return found;
}

// The node is tested first because a namespace without tables never gets its walker set up, and
// the list head of a zeroed record must not be taken for a linked one. A finished walk shows as an
// empty list, thanks to list_del_init.
bool ipv6_route_iter_active(ipv6_route_iter* iter) { return iter->w.node && !list_empty(&iter->w.lh); }

}  // namespace

// Called once per buffer until it returns zero or less. The position lives in the args words and
// the walker, while the filter is built again from the request on each call.
int inet6_dump_fib(sk_buff* skb, netlink_callback* cb)
{
    rt6_rtnl_dump_arg arg = {};
    arg.filter.dump_exceptions = true;
    arg.filter.dump_routes = true;
    const nlmsghdr* nlh = cb->nlh;
    struct net* net = sock_net(skb->sk);
    int res = 0;

    if (cb->strict_check) {
        int err = ip_valid_fib_dump_req(net, nlh, &arg.filter, cb);
        if (err < 0)
            return err;
    } else if (nlmsg_len(nlh) >= int(sizeof(rtmsg))) {
        auto* rtm = static_cast<const rtmsg*>(nlmsg_data(nlh));
        if (rtm->rtm_flags & RTM_F_PREFIX)
            arg.filter.flags = RTM_F_PREFIX;
    }

    auto* w = reinterpret_cast<fib6_walker*>(cb->args[DUMP_WALKER]);
    if (!w) {
        w = static_cast<fib6_walker*>(kzalloc(sizeof(*w), GFP_ATOMIC));
        if (!w)
            return -ENOMEM;
        INIT_LIST_HEAD(&w->lh);
        w->func = fib6_dump_node;
        cb->args[DUMP_WALKER] = reinterpret_cast<long>(w);
        // Saved just once, together with the walker. Saving it again on a later call would store
        // fib6_dump_done as its own successor, and it would then call itself.
        cb->args[DUMP_DONE] = reinterpret_cast<long>(cb->done);
        cb->done = fib6_dump_done;
    }
    arg.skb = skb;
    arg.cb = cb;
    arg.net = net;
    // The argument is on this call's stack, so a walker kept from the call before must be pointed
    // at the new one before it runs.
    w->args = &arg;

    if (arg.filter.table_id) {
        fib6_table* tb = fib6_get_table(net, arg.filter.table_id);
        if (!tb) {
            // Only a request for IPv6 gets the error. For another family res stays 0, and an empty
            // buffer ends the dump quietly.
            u8 family = nlmsg_len(nlh) > 0 ? *static_cast<const u8*>(nlmsg_data(nlh)) : 0;
            if (family == AF_INET6) {
                nl_set_err_msg(cb->extack, "ipv6: FIB table does not exist");
                res = -ENOENT;
            }
            goto out;
        }
        // The call after the table's last buffer finds the flag set and adds nothing, so the dump
        // ends instead of starting the table over.
        if (!cb->args[DUMP_BUCKET]) {
            res = fib6_dump_table(tb, skb, cb);
            if (!res)
                cb->args[DUMP_BUCKET] = 1;
        }
        goto out;
    }

    {
        unsigned h = unsigned(cb->args[DUMP_BUCKET]);
        bool first = true;
        rcu_read_lock();
        for (; h < FIB6_TABLE_HASHSZ; h++, first = false) {
            fib6_table* tb;
            // The table is found again by id, not by its place in the chain: fib6_link_table adds
            // at the head, so a table created between two calls would shift every place behind it.
            // Just the first bucket of a call is searched this way.
            bool skipping = first && cb->args[DUMP_TABLE];
            hlist_for_each_entry_rcu(tb, &net->ipv6.fib_table_hash[h], tb6_hlist) {
                if (skipping) {
                    if (tb->id != u32(cb->args[DUMP_TABLE]))
                        continue;
                    skipping = false;
                }
                cb->args[DUMP_TABLE] = long(tb->id);
                res = fib6_dump_table(tb, skb, cb);
                if (res)
                    goto stop;
            }
        }
    stop:
        rcu_read_unlock();
        // On a stop this is the bucket of the unfinished table. After the last bucket it is 256,
        // and the next call skips the loop.
        cb->args[DUMP_BUCKET] = long(h);
    }

out:
    // Any bytes in the buffer ask for another call, even when the tables are done. The walker is
    // released by the call that adds nothing, or on an error.
    res = res < 0 ? res : int(skb->len);
    if (res <= 0)
        fib6_dump_end(cb);
    return res;
}

// Sends the present routes of all tables to one listener, stopping at the first error. Each
// table's lock is held during its whole walk, so the listener must not sleep, and the caller must
// keep the table lists stable.
int fib6_tables_dump(struct net* net, notifier_block* nb, netlink_ext_ack* extack)
{
    fib6_dump_arg_replay arg = {net, nb, extack};
    auto* w = static_cast<fib6_walker*>(kzalloc(sizeof(fib6_walker), GFP_ATOMIC));
    if (!w)
        return -ENOMEM;
    INIT_LIST_HEAD(&w->lh);
    w->func = fib6_node_dump;
    w->args = &arg;
    int err = 0;
    for (unsigned h = 0; h < FIB6_TABLE_HASHSZ && !err; h++) {
        fib6_table* tb;
        hlist_for_each_entry_rcu(tb, &net->ipv6.fib_table_hash[h], tb6_hlist) {
            w->root = &tb->root;
            {
                spin_bh_guard g(&tb->lock);
                err = fib6_walk(net, w);
            }
            // The walk's positive results mean "suspended", which a replay cannot be, so callers
            // see just 0 or a negative error.
            if (err > 0)
                err = -EINVAL;
            if (err)
                break;
        }
    }
    kfree(w);
    return err;
}

int call_fib6_entry_notifiers_replace(struct net* net, fib6_info* rt)
{
    fib6_entry_notifier_info info = {};
    info.rt = rt;
    info.nsiblings = rt->sibling_count;
    // Raised before the event goes out, so that the sum read by fib6_tables_seq_read shows the
    // change. It is a plain increment, so callers must serialize changes to one table.
    rt->table->fib_seq++;
    return call_fib6_notifiers(net, FIB_EVENT_ENTRY_REPLACE, &info.info);
}

int call_fib6_multipath_entry_notifiers(struct net* net, fib_event_type event_type, fib6_info* rt,
                                        unsigned int nsiblings, netlink_ext_ack* extack)
{
    fib6_entry_notifier_info info = {};
    info.info.extack = extack;
    info.rt = rt;
    info.nsiblings = nsiblings;
    rt->table->fib_seq++;
    return call_fib6_notifiers(net, event_type, &info.info);
}

// Each start walks again from the first table and counts down to the position. The RCU read
// section opened here lasts until ipv6_route_seq_stop, which has to run even when no table was
// found.
void* ipv6_route_seq_start(seq_file* seq, loff_t* pos)
{
    auto* iter = static_cast<ipv6_route_iter*>(seq->private_);
    struct net* net = iter->net;
    rcu_read_lock();
    iter->tbl = ipv6_route_seq_next_table(nullptr, net);
    iter->skip = *pos;
    if (iter->tbl) {
        loff_t p = 0;
        ipv6_route_seq_setup_walk(iter, net);
        return ipv6_route_seq_next(seq, nullptr, &p);
    }
    return nullptr;
}

// The walker finds nodes, while the routes inside a node are followed through their next pointers.
// Only when a node's list ends does the walk continue, and after a table ends, the next one is set
// up. A null v comes from the start and leaves the position alone.
void* ipv6_route_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    auto* iter = static_cast<ipv6_route_iter*>(seq->private_);
    struct net* net = iter->net;
    if (!v)
        goto iter_table;
    {
        fib6_info* n = static_cast<fib6_info*>(v)->next;
        ++*pos;
        if (n)
            return n;
    }
iter_table:
    for (;;) {
        ipv6_route_check_sernum(iter);
        int r;
        {
            spin_bh_guard g(&iter->tbl->lock);
            r = fib6_walk_continue(&iter->w);
        }
        if (r > 0)
            return iter->w.leaf;
        // Needed before either exit and before the set-up of the next table, which would overwrite
        // a walker still on the list.
        fib6_walker_unlink(net, &iter->w);
        if (r < 0)
            return nullptr;
        iter->tbl = ipv6_route_seq_next_table(iter->tbl, net);
        if (!iter->tbl)
            return nullptr;
        ipv6_route_seq_setup_walk(iter, net);
    }
}

void ipv6_route_seq_stop(seq_file* seq, void* v)
{
    auto* iter = static_cast<ipv6_route_iter*>(seq->private_);
    // A null v means that the listing reached its end, not just a full buffer, so the iterator
    // program gets its last run, without a route.
    if (!v) {
        bpf_iter_meta meta = {};
        meta.seq = seq;
        bpf_prog* prog = bpf_iter_get_info(&meta, true);
        if (prog) {
            bpf_iter_ipv6_route_ctx ctx = {&meta, nullptr};
            bpf_iter_run_prog(prog, &ctx);
        }
    }
    if (ipv6_route_iter_active(iter))
        fib6_walker_unlink(iter->net, &iter->w);
    rcu_read_unlock();
}

int ipv6_route_seq_show(seq_file* seq, void* v)
{
    auto* rt = static_cast<fib6_info*>(v);
    auto* iter = static_cast<ipv6_route_iter*>(seq->private_);

    bpf_iter_meta meta = {};
    meta.seq = seq;
    bpf_prog* prog = bpf_iter_get_info(&meta, false);
    if (prog) {
        bpf_iter_ipv6_route_ctx ctx = {&meta, rt};
        int ret = bpf_iter_run_prog(prog, &ctx);
        // As after a printed line: the walk goes on past this node's route.
        iter->w.leaf = nullptr;
        return ret;
    }

    const fib6_nh* fib6_nh = route_nh(rt);
    u32 flags = rt->flags;
    seq_printf(seq, "%pi6 %02x ", &rt->dst.addr, rt->dst.plen);
    seq_printf(seq, "%pi6 %02x ", &rt->src.addr, rt->src.plen);
    if (fib6_nh && fib6_nh->nh_common.nhc_gw_family) {
        // Set in the local copy, so the route's own flags stay as they are.
        flags |= RTF_GATEWAY;
        seq_printf(seq, "%pi6", &fib6_nh->nh_common.nhc_gw.ipv6);
    } else {
        seq_puts(seq, "00000000000000000000000000000000");
    }
    net_device* dev = fib6_nh ? fib6_nh->nh_common.nhc_dev : nullptr;
    seq_printf(seq, " %08x %08x %08x %08x %8s\n", rt->metric, refcount_read(&rt->refcnt), 0, flags,
               dev ? dev->name : "");
    // Marks the node as handled. With the leaf left in place, the next fib6_walk_continue would
    // call ipv6_route_yield for the same route again.
    iter->w.leaf = nullptr;
    return 0;
}

const seq_operations ipv6_route_seq_ops = {
    .start = ipv6_route_seq_start,
    .stop = ipv6_route_seq_stop,
    .next = ipv6_route_seq_next,
    .show = ipv6_route_seq_show,
};

// The record's type is local to this source, so whoever allocates it needs the size from here.
const unsigned int ipv6_route_iter_size = sizeof(ipv6_route_iter);

}  // namespace orvek
