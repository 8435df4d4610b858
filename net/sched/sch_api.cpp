// The registry of queueing-discipline kinds and the default kind of new
// devices, the scheduler's start-up and /proc/net/psched, the device hash
// through which every non-root instance is found by handle, the backlog
// report from a child to its ancestors, and the class hash of classful
// kinds.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/hrtimer.h>
#include <orvek/init.h>
#include <orvek/kmod.h>
#include <orvek/ktime.h>
#include <orvek/module.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/nlattr.h>
#include <orvek/pkt_cls.h>
#include <orvek/pkt_sched.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/rculist.h>
#include <orvek/rtnetlink.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

#include "sch_internal.h"

namespace orvek {

// Keeps the kinds in a linked list through their own next fields, and finds instances by handle
// through a device's root, its hash and its ingress queue. Lookups of a kind return it with a
// module reference that the caller owes back. Changes to the device hash expect the RTNL lock,
// while readers may walk it under RCU. Backlog changes climb from child to parent by these
// lookups, and class changes reach the filters by nested walks over classes, chains and filters.
Qdisc_ops* default_qdisc_ops = &pfifo_fast_ops;

namespace {

Qdisc_ops* qdisc_base;

// The first registered kind with this name, with a module reference.
Qdisc_ops* find_kind(const char* name)
{
    for (Qdisc_ops* q = qdisc_base; q; q = q->next)
        if (!strcmp(name, q->id))
            return try_module_get(q->owner) ? q : nullptr;
    return nullptr;
}

// Each call site warns once of its own.
#define assert_rtnl() \
    WARN_ONCE(!rtnl_is_locked(), "RTNL: assertion failed at %s (%d)\n", "net/sched/sch_api", __LINE__)

}  // namespace

// ---- Kinds -------------------------------------------------------------------------------

int register_qdisc(Qdisc_ops* qops)
{
    // qp points at the link rather than the entry, so the search for a duplicate name ends on the
    // very link where the new kind is appended.
    Qdisc_ops** qp;
    for (qp = &qdisc_base; *qp; qp = &(*qp)->next)
        if (!strcmp(qops->id, (*qp)->id))
            return -EEXIST;
    if (!qops->enqueue)
        qops->enqueue = noop_qdisc_ops.enqueue;
    if (!qops->peek) {
        // The no-op peek would report nothing while dequeue still had packets to give, so a kind
        // with its own dequeue must bring a peek.
        if (qops->dequeue)
            return -EINVAL;
        qops->peek = noop_qdisc_ops.peek;
    }
    if (!qops->dequeue)
        qops->dequeue = noop_qdisc_ops.dequeue;
    if (const Qdisc_class_ops* cops = qops->cl_ops) {
        // Other code calls these hooks without checking them, as tc_bind_tclass does with walk and
        // tc_ctl_tclass with find.
        if (!(cops->find && cops->walk && cops->leaf))
            return -EINVAL;
        if (cops->tcf_block && !(cops->bind_tcf && cops->unbind_tcf))
            return -EINVAL;
    }
    qops->next = nullptr;
    *qp = qops;
    return 0;
}

void unregister_qdisc(Qdisc_ops* qops)
{
    // Matches by address, not name; walking the links lets the first entry be taken out like any
    // other.
    for (Qdisc_ops** qp = &qdisc_base; *qp; qp = &(*qp)->next) {
        if (*qp == qops) {
            *qp = qops->next;
            qops->next = nullptr;
            return;
        }
    }
    WARN(1, "unregister qdisc(%s) failed\n", qops->id);
}

Qdisc_ops* qdisc_lookup_ops(const nlattr* kind)
{
    if (!kind)
        return nullptr;
    for (Qdisc_ops* q = qdisc_base; q; q = q->next)
        if (!nla_strcmp(kind, q->id))
            return try_module_get(q->owner) ? q : nullptr;
    return nullptr;
}

void qdisc_get_default(char* name, size_t len) { strscpy(name, default_qdisc_ops->id, len); }

int qdisc_set_default(const char* name)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    // The new reference is taken before the old one is dropped, so choosing the current default
    // again does not let its count fall in between. On failure the old default stands.
    Qdisc_ops* ops = find_kind(name);
    if (!ops) {
        request_module("sch_%s", name);
        ops = find_kind(name);
    }
    if (!ops)
        return -ENOENT;
    // The default holds the reference just taken; the old one's goes.
    module_put(default_qdisc_ops->owner);
    default_qdisc_ops = ops;
    return 0;
}

// ---- The device hash and lookups by handle ----------------------------------------------

namespace {

// The multiplication spreads the handle and the top four bits pick one of 16 buckets. Handle 1:0
// is 0x00010000, the product is cut to 0x86470000, and the bucket is 8.
hlist_head* hash_bucket(net_device* dev, u32 handle) { return &dev->qdisc_hash[(handle * 0x61C88647u) >> 28]; }

// Roots and ingress instances are reached through the device's own pointers, which the lookups try
// as well.
bool hash_excluded(const Qdisc* q) { return q->parent == TC_H_ROOT || (q->flags & QF_INGRESS); }

}  // namespace

void qdisc_hash_add(Qdisc* q, bool invisible)
{
    if (hash_excluded(q))
        return;
    assert_rtnl();
    hlist_add_head_rcu(&q->hash_node, hash_bucket(qdisc_dev(q), q->handle));
    if (invisible)
        q->flags |= QF_INVISIBLE;
}

void qdisc_hash_del(Qdisc* q)
{
    if (hash_excluded(q))
        return;
    assert_rtnl();
    // The check makes this harmless for an instance that was not added or has already been taken
    // out.
    if (!hlist_unhashed(&q->hash_node))
        hlist_del_init_rcu(&q->hash_node);
}

// Tests the given root first, since roots are not hashed, and then searches the whole device's
// hash, not just the instances below that root. An instance without a device has no hash and can
// match only itself.
Qdisc* qdisc_match_from_root(Qdisc* root, u32 handle)
{
    net_device* dev = qdisc_dev(root);
    if (!dev)
        return root->handle == handle ? root : nullptr;
    if (!(root->flags & QF_BUILTIN) && root->handle == handle)
        return root;
    Qdisc* q;
    hlist_for_each_entry_rcu(q, hash_bucket(dev, handle), hash_node)
        if (q->handle == handle)
            return q;
    return nullptr;
}

Qdisc* qdisc_lookup(net_device* dev, u32 handle)
{
    if (!handle)
        return nullptr;
    if (Qdisc* q = qdisc_match_from_root(rcu_dereference_protected(dev->qdisc, true), handle))
        return q;
    if (netdev_queue* nq = dev->ingress_queue)
        return qdisc_match_from_root(nq->qdisc_sleeping, handle);
    return nullptr;
}

// For callers inside an RCU read section; qdisc_lookup is for those who otherwise keep the
// pointers from changing.
Qdisc* qdisc_lookup_rcu(net_device* dev, u32 handle)
{
    if (!handle)
        return nullptr;
    if (Qdisc* q = qdisc_match_from_root(rcu_dereference(dev->qdisc), handle))
        return q;
    if (netdev_queue* nq = rcu_dereference(dev->ingress_queue))
        return qdisc_match_from_root(nq->qdisc_sleeping, handle);
    return nullptr;
}

// Tells the ancestors that n packets and len bytes have left sch, whose own counts the caller must
// have lowered already. A negative n adds instead: with n = -2 a parent's qlen of 5 wraps round to
// 7, and no drops are counted.
void qdisc_tree_reduce_backlog(Qdisc* sch, int n, int len)
{
    u32 drops = n > 0 ? u32(n) : 0;
    rcu_read_guard rcu;
    u32 parentid;
    while ((parentid = sch->parent) && parentid != TC_H_ROOT && !(sch->flags & QF_NOPARENT)) {
        // Read anew at each level, so emptiness travels upward: if a child loses its last 3
        // packets and its parent held just those, the parent reaches 0 and the next round notifies
        // the grandparent.
        bool notify = !sch->q.qlen;
        Qdisc* parent = qdisc_lookup_rcu(qdisc_dev(sch), TC_H_MAJ(parentid));
        if (!parent) {
            WARN_ON_ONCE(parentid != TC_H_ROOT);
            break;
        }
        const Qdisc_class_ops* cops = parent->ops->cl_ops;
        if (notify && cops && cops->qlen_notify)
            cops->qlen_notify(parent, cops->find(parent, parentid));
        parent->q.qlen -= u32(n);
        parent->qstats.backlog -= u32(len);
        parent->qstats.drops += drops;
        sch = parent;
    }
}

// ---- The class hash ------------------------------------------------------------------------

int qdisc_class_hash_init(Qdisc_class_hash* clhash)
{
    // The size must stay a power of two, as the mask is size - 1; growth by doubling keeps it so.
    constexpr u32 size = 4;
    clhash->hash = static_cast<hlist_head*>(kcalloc(size, sizeof(hlist_head), GFP_KERNEL));
    if (!clhash->hash)
        return -ENOMEM;
    clhash->hashsize = size;
    clhash->hashmask = size - 1;
    clhash->hashelems = 0;
    return 0;
}

void qdisc_class_hash_insert(Qdisc_class_hash* clhash, Qdisc_class_common* cl)
{
    INIT_HLIST_NODE(&cl->hnode);
    hlist_add_head(&cl->hnode, &clhash->hash[qdisc_class_hash(cl->classid, clhash->hashmask)]);
    clhash->hashelems++;
}

void qdisc_class_hash_remove(Qdisc_class_hash* clhash, Qdisc_class_common* cl)
{
    hlist_del(&cl->hnode);
    clhash->hashelems--;
}

void qdisc_class_hash_grow(Qdisc* sch, Qdisc_class_hash* clhash)
{
    // Grows above three quarters full: with 4 buckets, 3 classes give 12 against 12 and stay,
    // while a fourth gives 16 and doubles the table. The 64-bit products cannot overflow.
    if (u64(clhash->hashelems) * 4 <= u64(clhash->hashsize) * 3)
        return;
    u32 nsize = clhash->hashsize * 2;
    // Catches a doubling that wraps to a smaller number. Here, and when memory is short, the old
    // table simply stays in use with longer chains.
    if (nsize < clhash->hashsize || nsize > SIZE_MAX / sizeof(hlist_head))
        return;
    // Allocated before the lock is taken, because GFP_KERNEL may sleep.
    auto* nhash = static_cast<hlist_head*>(kvzalloc(nsize * sizeof(hlist_head), GFP_KERNEL));
    if (!nhash)
        return;
    u32 nmask = nsize - 1;
    hlist_head* ohash = clhash->hash;
    u32 osize = clhash->hashsize;

    // The tree's lock: an mq root's own, else its root's.
    Qdisc* locked = sch;
    if (!(sch->flags & QF_MQROOT)) {
        assert_rtnl();
        locked = sch->dev_queue->qdisc_sleeping;
    }
    {
        spin_bh_guard g(qdisc_lock(locked));
        for (u32 i = 0; i < osize; i++) {
            Qdisc_class_common* cl;
            hlist_node* next;
            hlist_for_each_entry_safe(cl, next, &ohash[i], hnode) {
                hlist_del(&cl->hnode);
                hlist_add_head(&cl->hnode, &nhash[qdisc_class_hash(cl->classid, nmask)]);
            }
        }
        // Table, size and mask change under one hold of the lock, so that a reader under it cannot
        // use the new mask on the old table.
        clhash->hash = nhash;
        clhash->hashsize = nsize;
        clhash->hashmask = nmask;
    }
    kvfree(ohash);
}

void qdisc_class_hash_destroy(Qdisc_class_hash* clhash) { kvfree(clhash->hash); }

// ---- Filters bound to classes ------------------------------------------------------------

namespace {

struct bind_walker {
    // Must stay the first member, as the callback casts the walker pointer back to this struct;
    // the same holds for tcf_bind_args.
    qdisc_walker w;
    u32 classid;
    unsigned long cl;
};

struct tcf_bind_args {
    tcf_walker w;
    unsigned long base;
    unsigned long cl;
    u32 classid;
};

int tcf_node_bind(tcf_proto* tp, void* n, tcf_walker* arg)
{
    auto* a = reinterpret_cast<tcf_bind_args*>(arg);
    if (n && tp->ops->bind_class) {
        Qdisc* q = tp->chain->block->q;
        // A shared block has no one qdisc whose classes it could name.
        if (WARN_ON(!q))
            return 0;
        // The packet path reads the class under the tree's lock.
        spin_bh_guard g(qdisc_lock(q->dev_queue->qdisc_sleeping));
        tp->ops->bind_class(n, a->classid, a->cl, q, a->base);
    }
    return 0;
}

int tc_bind_class_walker(Qdisc* q, unsigned long cl, qdisc_walker* w)
{
    auto* a = reinterpret_cast<bind_walker*>(w);
    const Qdisc_class_ops* cops = q->ops->cl_ops;
    tcf_block* block = cops->tcf_block(q, cl, nullptr);
    if (!block)
        return 0;
    for (tcf_chain* chain = tcf_get_next_chain(block, nullptr); chain; chain = tcf_get_next_chain(block, chain)) {
        for (tcf_proto* tp = tcf_get_next_proto(chain, nullptr); tp; tp = tcf_get_next_proto(chain, tp)) {
            if (!tp->ops->walk)
                continue;
            // Built afresh for each filter instance, so that no walk inherits the position or stop
            // mark of the one before.
            tcf_bind_args arg{};
            arg.w.fn = tcf_node_bind;
            arg.classid = a->classid;
            arg.base = cl;
            arg.cl = a->cl;
            tp->ops->walk(tp, &arg.w, true);
        }
    }
    return 0;
}

}  // namespace

// Offers a class to the filters attached to any class of q. A cl of 0 makes them let go, which is
// how tc_ctl_tclass calls it after a deletion.
void tc_bind_tclass(Qdisc* q, u32, u32 clid, unsigned long cl)
{
    const Qdisc_class_ops* cops = q->ops->cl_ops;
    if (!cops || !cops->tcf_block)
        return;
    bind_walker arg{};
    arg.w.fn = tc_bind_class_walker;
    arg.classid = clid;
    arg.cl = cl;
    cops->walk(q, &arg.w);
}

// ---- Start-up ------------------------------------------------------------------------------

namespace {

int psched_show(seq_file* seq, void*)
{
    // The last word follows the timer resolution: at 1 ns it is 1000000000, printed as 3b9aca00.
    seq_printf(seq, "%08x %08x %08x %08x\n", 1000u, 64u, 1000000u, u32(NSEC_PER_SEC / hrtimer_resolution));
    return 0;
}

int psched_net_init(struct net* net)
{
    if (!proc_create_net_single("psched", 0, net->proc_net, psched_show, nullptr))
        return -ENOMEM;
    return 0;
}

void psched_net_exit(struct net* net) { remove_proc_entry("psched", net->proc_net); }

pernet_operations psched_net_ops = {
    .init = psched_net_init,
    .exit = psched_net_exit,
};

int pktsched_init()
{
    // The one step whose failure ends start-up comes first, before any kind is registered.
    int err = register_pernet_subsys(&psched_net_ops);
    if (err) {
        pr_err("pktsched_init: cannot initialize per netns operations\n");
        return err;
    }
    Qdisc_ops* kinds[] = {&pfifo_fast_ops, &pfifo_qdisc_ops, &bfifo_qdisc_ops, &pfifo_head_drop_qdisc_ops,
                          &mq_qdisc_ops, &noqueue_qdisc_ops};
    for (Qdisc_ops* ops : kinds)
        register_qdisc(ops);
    sch_register_handlers();
    return 0;
}
subsys_initcall(pktsched_init);

// Once every kind of the build has registered, fq_codel becomes the kind
// of new devices.
int sch_default_qdisc() { return qdisc_set_default("fq_codel"); }
// If fq_codel cannot be found or loaded, the call gives -ENOENT and pfifo_fast remains the
// default.
late_initcall(sch_default_qdisc);

}  // namespace

EXPORT_SYMBOL(default_qdisc_ops);

}  // namespace orvek
