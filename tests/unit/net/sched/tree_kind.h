// A small classful test kind, "tree": classes made by class requests (any
// id of the instance's major), each
// holding one child instance (noop until one is grafted), filed in the
// scheduler's class hash; packets wait on the instance's own queue. The
// classes told of an emptied child are recorded.
#pragma once

#include <cstring>
#include <utility>
#include <vector>

#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/pkt_sched.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>

namespace schedtest {

struct tree_class {
    // Must stay the first member: find, walk and destroy cast between a pointer to this and a
    // pointer to the whole class.
    orvek::Qdisc_class_common common;
    // Never null: &noop_qdisc stands for an empty class, so dump can read the handle without a
    // check.
    orvek::Qdisc* child;
};

struct tree_priv {
    orvek::Qdisc_class_hash clhash;
};

// (instance handle, class id) of every qlen_notify call.
inline std::vector<std::pair<orvek::u32, orvek::u32>>& tree_notified()
{
    static std::vector<std::pair<orvek::u32, orvek::u32>> v;
    return v;
}

inline tree_priv* tree_of(orvek::Qdisc* sch) { return static_cast<tree_priv*>(orvek::qdisc_priv(sch)); }

inline const orvek::Qdisc_class_ops& tree_class_ops()
{
    using namespace orvek;
    // Filled once, on the first call; operations not assigned below stay null.
    static const Qdisc_class_ops ops = [] {
        Qdisc_class_ops o{};
        // Swaps the child and hands the old one to the caller. The noop placeholder is translated
        // both ways: it is reported as null in *old, and a null n puts it back.
        o.graft = [](Qdisc*, unsigned long cl, Qdisc* n, Qdisc** old, netlink_ext_ack*) {
            auto* c = reinterpret_cast<tree_class*>(cl);
            *old = c->child == &noop_qdisc ? nullptr : c->child;
            c->child = n ? n : &noop_qdisc;
            return 0;
        };
        o.leaf = [](Qdisc*, unsigned long cl) { return reinterpret_cast<tree_class*>(cl)->child; };
        o.qlen_notify = [](Qdisc* sch, unsigned long cl) {
            tree_notified().push_back({sch->handle, cl ? reinterpret_cast<tree_class*>(cl)->common.classid : 0});
        };
        // The class pointer doubles as the class number, so a failed lookup gives 0.
        o.find = [](Qdisc* sch, u32 classid) {
            return reinterpret_cast<unsigned long>(qdisc_class_find(&tree_of(sch)->clhash, classid));
        };
        o.change = [](Qdisc* sch, u32 classid, u32, nlattr**, unsigned long* arg, netlink_ext_ack* extack) {
            // A nonzero *arg is a class that already exists; it has no parameters to change, so
            // the request succeeds without effect.
            if (*arg)
                return 0;
            // The major is the upper 16 bits: in the instance 0x10000, id 0x10005 is accepted and
            // 0x20005 is refused.
            if (TC_H_MAJ(classid) != sch->handle) {
                nl_set_err_msg(extack, "tree: class id outside the instance");
                return -EINVAL;
            }
            auto* c = static_cast<tree_class*>(kzalloc(sizeof(tree_class), GFP_KERNEL));
            if (!c)
                return -ENOMEM;
            c->common.classid = classid;
            c->child = &noop_qdisc;
            qdisc_class_hash_insert(&tree_of(sch)->clhash, &c->common);
            // Growing comes after the insert, so the new class is already among those counted and
            // moved.
            qdisc_class_hash_grow(sch, &tree_of(sch)->clhash);
            *arg = reinterpret_cast<unsigned long>(c);
            return 0;
        };
        o.del = [](Qdisc* sch, unsigned long cl, netlink_ext_ack*) {
            auto* c = reinterpret_cast<tree_class*>(cl);
            // Unlinked before its memory goes, so the hash never holds a freed class.
            qdisc_class_hash_remove(&tree_of(sch)->clhash, &c->common);
            qdisc_put(c->child);
            kfree(c);
            return 0;
        };
        o.walk = [](Qdisc* sch, qdisc_walker* w) {
            Qdisc_class_hash* h = &tree_of(sch)->clhash;
            // The outer loop tests stop as well, so a walk already stopped does not enter another
            // bucket.
            for (u32 i = 0; i < h->hashsize && !w->stop; i++) {
                Qdisc_class_common* c;
                hlist_for_each_entry(c, &h->hash[i], hnode) {
                    // Skipped classes are counted too: with skip 2 the first two only raise count
                    // and the third is the first given to fn.
                    if (w->count < w->skip) {
                        w->count++;
                        continue;
                    }
                    // The class at which fn fails is not counted, so a later walk with skip set to
                    // this count starts again at that class.
                    if (w->fn(sch, reinterpret_cast<unsigned long>(c), w) < 0) {
                        w->stop = 1;
                        return;
                    }
                    w->count++;
                }
            }
        };
        o.dump = [](Qdisc* sch, unsigned long cl, sk_buff*, tcmsg* t) {
            auto* c = reinterpret_cast<tree_class*>(cl);
            // The classes form a flat list: each reports the root as its parent, and its child's
            // handle in tcm_info.
            t->tcm_parent = TC_H_ROOT;
            t->tcm_handle = c->common.classid;
            t->tcm_info = c->child->handle;
            return 0;
        };
        return o;
    }();
    return ops;
}

inline orvek::Qdisc_ops& tree_kind()
{
    using namespace orvek;
    static Qdisc_ops ops = [] {
        Qdisc_ops o{};
        std::strcpy(o.id, "tree");
        o.cl_ops = &tree_class_ops();
        o.priv_size = sizeof(tree_priv);
        // No packet is sorted into a class: all wait on the instance's own queue, so grafted
        // children see no traffic from here.
        o.enqueue = [](sk_buff* skb, Qdisc* sch, sk_buff**) {
            __skb_queue_tail(&sch->q, skb);
            qdisc_qstats_backlog_inc(sch, skb);
            return NET_XMIT_SUCCESS;
        };
        o.dequeue = [](Qdisc* sch) -> sk_buff* {
            sk_buff* skb = __skb_dequeue(&sch->q);
            if (skb) {
                qdisc_qstats_backlog_dec(sch, skb);
                // Bytes and packets are counted when a packet leaves, not when it is queued; the
                // backlog falls by what enqueue added.
                qdisc_bstats_update(sch, skb);
            }
            return skb;
        };
        o.peek = [](Qdisc* sch) { return skb_peek(&sch->q); };
        o.init = [](Qdisc* sch, nlattr*, netlink_ext_ack*) { return qdisc_class_hash_init(&tree_of(sch)->clhash); };
        o.reset = [](Qdisc* sch) { skb_queue_purge(&sch->q); };
        o.destroy = [](Qdisc* sch) {
            Qdisc_class_hash* h = &tree_of(sch)->clhash;
            // Without a bucket array there are no classes to release.
            if (!h->hash)
                return;
            for (u32 i = 0; i < h->hashsize; i++) {
                Qdisc_class_common* c;
                hlist_node* next;
                // The safe form reads the next node first, because the loop body frees the current
                // one. The classes are not unlinked one by one, since the whole table goes right
                // after.
                hlist_for_each_entry_safe(c, next, &h->hash[i], hnode) {
                    qdisc_put(reinterpret_cast<tree_class*>(c)->child);
                    kfree(c);
                }
            }
            qdisc_class_hash_destroy(h);
        };
        o.change = [](Qdisc*, nlattr*, netlink_ext_ack*) { return 0; };
        return o;
    }();
    return ops;
}

// The kind registered for the program's lifetime.
inline orvek::Qdisc_ops& tree_registered()
{
    // The static's initialiser registers the kind on the first call only; later calls just return
    // it.
    static bool done = [] { return orvek::register_qdisc(&tree_kind()) == 0; }();
    (void)done;
    return tree_kind();
}

}  // namespace schedtest
