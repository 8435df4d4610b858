// "mq": the root of a multiqueue device. It queues nothing itself; it makes
// one child per transmit queue, hands each to its queue at attach time and
// presents the queues as classes 1 ... n.
#include <orvek/bottom_half.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/gen_stats.h>
#include <orvek/netdevice.h>
#include <orvek/pkt_sched.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

struct mq_sched {
    Qdisc** children;  // between init and attach only
};

mq_sched* priv(Qdisc* q) { return static_cast<mq_sched*>(qdisc_priv(q)); }

// Tells a driver that offloads tc of the instance's creation or destruction;
// -EOPNOTSUPP for one that does not.
int mq_offload(Qdisc* sch, tc_mq_command command)
{
    net_device* dev = qdisc_dev(sch);
    if (!(dev->features & NETIF_F_HW_TC) || !dev->netdev_ops->ndo_setup_tc)
        return -EOPNOTSUPP;
    tc_mq_qopt_offload opt = {.command = command, .handle = sch->handle, .stats = {}};
    return dev->netdev_ops->ndo_setup_tc(dev, TC_SETUP_QDISC_MQ, &opt);
}

void mq_destroy(Qdisc* sch)
{
    mq_sched* p = priv(sch);
    mq_offload(sch, TC_MQ_DESTROY);
    if (!p->children)
        return;
    net_device* dev = qdisc_dev(sch);
    for (unsigned i = 0; i < dev->num_tx_queues && p->children[i]; i++)
        qdisc_put(p->children[i]);
    kfree(p->children);
    p->children = nullptr;
}

int mq_init(Qdisc* sch, nlattr*, netlink_ext_ack*)
{
    net_device* dev = qdisc_dev(sch);
    mq_sched* p = priv(sch);
    if (sch->parent != TC_H_ROOT || dev->num_tx_queues < 2)
        return -EOPNOTSUPP;
    p->children = static_cast<Qdisc**>(kcalloc(dev->num_tx_queues, sizeof(Qdisc*), GFP_KERNEL));
    if (!p->children)
        return -ENOMEM;
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        const Qdisc_ops* ops = i < dev->real_num_tx_queues ? default_qdisc_ops : &pfifo_fast_ops;
        Qdisc* q = qdisc_create_dflt(netdev_get_tx_queue(dev, i), ops, TC_H_MAKE(TC_H_MAJ(sch->handle), i + 1),
                                     nullptr);
        if (!q)
            return -ENOMEM;
        p->children[i] = q;
        q->flags |= QF_ONETXQUEUE | QF_NOPARENT;
    }
    sch->flags |= QF_MQROOT;
    mq_offload(sch, TC_MQ_CREATE);
    return 0;
}

void mq_attach(Qdisc* sch)
{
    net_device* dev = qdisc_dev(sch);
    mq_sched* p = priv(sch);
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        Qdisc* q = p->children[i];
        Qdisc* old = dev_graft_qdisc(netdev_get_tx_queue(dev, i), q);
        qdisc_put(old);
        if (i < dev->real_num_tx_queues)
            qdisc_hash_add(q, false);
    }
    kfree(p->children);
    p->children = nullptr;
}

}  // namespace

void mq_change_real_num_tx(Qdisc* sch, unsigned int new_real_tx)
{
    net_device* dev = qdisc_dev(sch);
    for (unsigned i = new_real_tx; i < dev->real_num_tx_queues; i++) {
        Qdisc* q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
        if (q != &noop_qdisc && !q->handle)
            qdisc_hash_del(q);
    }
    for (unsigned i = dev->real_num_tx_queues; i < new_real_tx; i++) {
        Qdisc* q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
        if (q != &noop_qdisc && !q->handle)
            qdisc_hash_add(q, false);
    }
}

namespace {

netdev_queue* mq_queue_get(Qdisc* sch, unsigned long cl)
{
    net_device* dev = qdisc_dev(sch);
    unsigned long ntx = cl - 1;
    if (ntx >= dev->num_tx_queues)
        return nullptr;
    return netdev_get_tx_queue(dev, unsigned(ntx));
}

unsigned long mq_find(Qdisc* sch, u32 classid)
{
    unsigned int ntx = TC_H_MIN(classid);
    return mq_queue_get(sch, ntx) ? ntx : 0;
}

Qdisc* mq_leaf(Qdisc* sch, unsigned long cl) { return mq_queue_get(sch, cl)->qdisc_sleeping; }

int mq_graft(Qdisc* sch, unsigned long cl, Qdisc* n, Qdisc** old, netlink_ext_ack* extack)
{
    netdev_queue* dev_queue = mq_queue_get(sch, cl);
    net_device* dev = qdisc_dev(sch);
    bool up = dev->flags & IFF_UP;
    if (up)
        dev_deactivate(dev);
    *old = dev_graft_qdisc(dev_queue, n);
    if (n)
        n->flags |= QF_ONETXQUEUE | QF_NOPARENT;
    if (up)
        dev_activate(dev);
    tc_mq_qopt_offload opt = {.command = TC_MQ_GRAFT,
                              .handle = sch->handle,
                              .graft_params = {.queue = cl - 1, .child_handle = n ? n->handle : 0}};
    qdisc_offload_graft_helper(dev, sch, n, *old, TC_SETUP_QDISC_MQ, &opt, extack);
    return 0;
}

void mq_walk(Qdisc* sch, qdisc_walker* arg)
{
    net_device* dev = qdisc_dev(sch);
    if (arg->stop)
        return;
    arg->count = arg->skip;
    for (unsigned ntx = unsigned(arg->skip); ntx < dev->num_tx_queues; ntx++) {
        if (arg->fn(sch, ntx + 1, arg) < 0) {
            arg->stop = 1;
            break;
        }
        arg->count++;
    }
}

// A child created under class n is made for transmit queue n - 1.
netdev_queue* mq_select_queue(Qdisc* sch, tcmsg* tcm) { return mq_queue_get(sch, TC_H_MIN(tcm->tcm_parent)); }

int mq_dump_class(Qdisc* sch, unsigned long cl, sk_buff*, tcmsg* tcm)
{
    netdev_queue* dev_queue = mq_queue_get(sch, cl);
    tcm->tcm_parent = TC_H_ROOT;
    tcm->tcm_handle |= TC_H_MIN(cl);
    tcm->tcm_info = dev_queue->qdisc_sleeping->handle;
    return 0;
}

// A class's statistics are those of its queue's instance.
int mq_dump_class_stats(Qdisc* sch, unsigned long cl, stats_dump* d)
{
    Qdisc* q = mq_queue_get(sch, cl)->qdisc_sleeping;
    qdisc_dump_counters c = qdisc_counters_for_dump(q);
    if (gnet_stats_copy_basic(d, c.cpu_bstats, &q->bstats, true) < 0 ||
        gnet_stats_copy_queue(d, c.cpu_qstats, &q->qstats, c.qlen) < 0)
        return -1;
    return 0;
}

const Qdisc_class_ops mq_class_ops = {
    .select_queue = mq_select_queue,
    .graft = mq_graft,
    .leaf = mq_leaf,
    .find = mq_find,
    .walk = mq_walk,
    .dump = mq_dump_class,
    .dump_stats = mq_dump_class_stats,
};

}  // namespace

// The sum of the children's counters becomes the root's own.
void mq_sum_children(Qdisc* sch)
{
    net_device* dev = qdisc_dev(sch);
    sch->q.qlen = 0;
    gnet_stats_basic_sync_init(&sch->bstats);
    sch->qstats = {};
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        Qdisc* q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
        local_bh_disable();
        {
            spin_guard g(qdisc_lock(q));
            u64 bytes, packets;
            qdisc_bstats_read(q, &bytes, &packets);
            _bstats_update(&sch->bstats, bytes, packets);
            gnet_stats_queue qs = qdisc_qstats_read(q);
            // The children's packet count goes to q.qlen once (below);
            // their stored queue length, as a child keeps it, here.
            sch->qstats.qlen += q->qstats.qlen;
            sch->qstats.backlog += qs.backlog;
            sch->qstats.drops += qs.drops;
            sch->qstats.requeues += qs.requeues;
            sch->qstats.overlimits += qs.overlimits;
            sch->q.qlen += qdisc_qlen_sum(q);
        }
        local_bh_enable();
    }
}

namespace {
// The children's sums, to which an offloading driver adds its own counts.
int mq_dump(Qdisc* sch, sk_buff*)
{
    mq_sum_children(sch);
    tc_mq_qopt_offload opt = {
        .command = TC_MQ_STATS, .handle = sch->handle, .stats = {.bstats = &sch->bstats, .qstats = &sch->qstats}};
    return qdisc_offload_dump_helper(sch, TC_SETUP_QDISC_MQ, &opt);
}
}  // namespace

constinit Qdisc_ops mq_qdisc_ops = {
    .cl_ops = &mq_class_ops,
    .id = "mq",
    .priv_size = sizeof(mq_sched),
    .init = mq_init,
    .destroy = mq_destroy,
    .attach = mq_attach,
    .change_real_num_tx = mq_change_real_num_tx,
    .dump = mq_dump,
};

EXPORT_SYMBOL(mq_change_real_num_tx);

}  // namespace orvek
