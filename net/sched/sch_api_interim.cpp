// TODO(interim): the least of the scheduler's registry of kinds, its device
// hash and its parent notification, until the qdisc requests exist: the
// built-in kinds are registered by name, the default kind is chosen among
// them (fq_codel after start-up), a device's instances are kept in its
// hash, and as only root instances exist (and children of mq, which sums
// them when dumped) no parent needs telling of a shrunken backlog.
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/kmod.h>
#include <orvek/module.h>
#include <orvek/netdevice.h>
#include <orvek/pkt_sched.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/string.h>

namespace orvek {

Qdisc_ops* default_qdisc_ops = &pfifo_fast_ops;

namespace {

Qdisc_ops* qdisc_base;

Qdisc_ops* find_kind(const char* name)
{
    for (Qdisc_ops* q = qdisc_base; q; q = q->next)
        if (!strcmp(name, q->id))
            return try_module_get(q->owner) ? q : nullptr;
    return nullptr;
}

}  // namespace

int register_qdisc(Qdisc_ops* qops)
{
    Qdisc_ops** qp;
    for (qp = &qdisc_base; *qp; qp = &(*qp)->next)
        if (!strcmp(qops->id, (*qp)->id))
            return -EEXIST;
    if (!qops->enqueue)
        qops->enqueue = noop_qdisc_ops.enqueue;
    if (!qops->peek) {
        if (qops->dequeue)
            return -EINVAL;
        qops->peek = noop_qdisc_ops.peek;
    }
    if (!qops->dequeue)
        qops->dequeue = noop_qdisc_ops.dequeue;
    if (const Qdisc_class_ops* cops = qops->cl_ops) {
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
    for (Qdisc_ops** qp = &qdisc_base; *qp; qp = &(*qp)->next) {
        if (*qp == qops) {
            *qp = qops->next;
            qops->next = nullptr;
            return;
        }
    }
    pr_warn("unregister qdisc(%s) failed\n", qops->id);
}

void qdisc_get_default(char* name, size_t len) { strscpy(name, default_qdisc_ops->id, len); }

int qdisc_set_default(const char* name)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    Qdisc_ops* ops = find_kind(name);
    if (!ops) {
        request_module("sch_%s", name);
        ops = find_kind(name);
    }
    if (!ops)
        return -ENOENT;
    module_put(default_qdisc_ops->owner);
    default_qdisc_ops = ops;
    return 0;
}

void qdisc_hash_add(Qdisc* q, bool)
{
    if (q->parent == TC_H_ROOT && !(q->flags & QF_INGRESS) && q == qdisc_dev(q)->qdisc)
        return;
    if (hlist_unhashed(&q->hash_node))
        hlist_add_head_rcu(&q->hash_node, &qdisc_dev(q)->qdisc_hash[(q->handle >> 16) % 16]);
}

void qdisc_hash_del(Qdisc* q)
{
    if (!hlist_unhashed(&q->hash_node))
        hlist_del_init_rcu(&q->hash_node);
}

void qdisc_tree_reduce_backlog(Qdisc*, int, int) {}

namespace {

int pktsched_init()
{
    Qdisc_ops* kinds[] = {&pfifo_fast_ops, &pfifo_qdisc_ops, &bfifo_qdisc_ops, &pfifo_head_drop_qdisc_ops,
                          &mq_qdisc_ops, &noqueue_qdisc_ops};
    for (Qdisc_ops* ops : kinds)
        register_qdisc(ops);
    return 0;
}
subsys_initcall(pktsched_init);

// Once every kind of the build has registered, fq_codel becomes the kind
// of new devices.
int sch_default_qdisc() { return qdisc_set_default("fq_codel"); }
late_initcall(sch_default_qdisc);

}  // namespace

}  // namespace orvek
