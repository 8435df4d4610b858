// The queueing discipline record and the transmit engine: allocation,
// references, reset and destruction of instances; the run that dequeues
// packets in bulk and hands them to the driver, requeueing what it refuses;
// the no-op and queueless kinds.
#include <orvek/bottom_half.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/gen_stats.h>
#include <orvek/inet.h>
#include <orvek/module.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/pkt_sched.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/xfrm.h>
#include "sch_internal.h"

namespace orvek {

// ---- Counters ----------------------------------------------------------------------------

void gnet_stats_basic_sync_read(const gnet_stats_basic_sync* b, u64* bytes, u64* packets)
{
    u32 seq;
    do {
        seq = READ_ONCE(b->seq);
        barrier();
        *bytes = b->bytes;
        *packets = b->packets;
        barrier();
    } while ((seq & 1) || seq != READ_ONCE(b->seq));
}

void qdisc_qstats_cpu_add(Qdisc* q, u32 gnet_stats_queue::*field, int delta)
{
    unsigned long flags = local_irq_save();
    this_cpu_ptr(q->cpu_qstats)->*field += u32(delta);
    local_irq_restore(flags);
}

void qdisc_bstats_update(Qdisc* q, const sk_buff* skb)
{
    if (qdisc_is_percpu_stats(q)) {
        unsigned long flags = local_irq_save();
        _bstats_update(this_cpu_ptr(q->cpu_bstats), qdisc_pkt_len(skb), qdisc_pkt_segs(skb));
        local_irq_restore(flags);
    } else {
        _bstats_update(&q->bstats, qdisc_pkt_len(skb), qdisc_pkt_segs(skb));
    }
}

gnet_stats_queue qdisc_qstats_read(const Qdisc* q)
{
    gnet_stats_queue r = q->qstats;
    r.qlen = qdisc_qlen_sum(q);
    if (qdisc_is_percpu_stats(q)) {
        const gnet_stats_queue* c = per_cpu_ptr(q->cpu_qstats, 0);
        r.backlog += c->backlog;
        r.drops += c->drops;
        r.requeues += c->requeues;
        r.overlimits += c->overlimits;
    }
    return r;
}

void qdisc_bstats_read(const Qdisc* q, u64* bytes, u64* packets)
{
    gnet_stats_basic_sync_read(&q->bstats, bytes, packets);
    if (qdisc_is_percpu_stats(q)) {
        u64 b, p;
        gnet_stats_basic_sync_read(per_cpu_ptr(q->cpu_bstats, 0), &b, &p);
        *bytes += b;
        *packets += p;
    }
}

net_device* qdisc_dev(const Qdisc* q) { return q->dev_queue->dev; }

// ---- The no-op and queueless kinds -----------------------------------------------------------

namespace {

int noop_enqueue(sk_buff* skb, Qdisc*, sk_buff** to_free)
{
    __qdisc_drop(skb, to_free);
    return NET_XMIT_CN;
}

sk_buff* noop_dequeue(Qdisc*) { return nullptr; }

int noqueue_init(Qdisc* q, nlattr*, netlink_ext_ack*)
{
    // No enqueue hook: the device core sends straight to the driver.
    q->enqueue = nullptr;
    return 0;
}

void init_lists(Qdisc* q)
{
    skb_queue_head_init(&q->requeue_list);
    skb_queue_head_init(&q->q);
    skb_queue_head_init(&q->bad_txq_list);
}

}  // namespace

constinit Qdisc_ops noop_qdisc_ops = {
    .id = "noop",
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .peek = noop_dequeue,
};

constinit Qdisc_ops noqueue_qdisc_ops = {
    .id = "noqueue",
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .peek = noop_dequeue,
    .init = noqueue_init,
};

namespace {
netdev_queue noop_netdev_queue = {
    .qdisc = &noop_qdisc,
    .qdisc_sleeping = &noop_qdisc,
    .xmit_lock_owner = -1,
};
}  // namespace

constinit Qdisc noop_qdisc = {
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .flags = QF_BUILTIN,
    .ops = &noop_qdisc_ops,
    .dev_queue = &noop_netdev_queue,
    .owner = -1,
};

// The built-in instance's lists point at themselves; they are set up
// before the first device is.
static void noop_qdisc_lists_init()
{
    if (!noop_qdisc.q.next)
        init_lists(&noop_qdisc);
}

// ---- Instances -----------------------------------------------------------------------------

Qdisc* qdisc_alloc(netdev_queue* dev_queue, const Qdisc_ops* ops, netlink_ext_ack* extack)
{
    if (!dev_queue) {
        nl_set_err_msg(extack, "No device queue given");
        return static_cast<Qdisc*>(ERR_PTR(-EINVAL));
    }
    auto* sch = static_cast<Qdisc*>(kzalloc(QDISC_PRIV_OFFSET + ops->priv_size, GFP_KERNEL));
    if (!sch)
        return static_cast<Qdisc*>(ERR_PTR(-ENOBUFS));
    init_lists(sch);
    spin_lock_init(&sch->lock);
    gnet_stats_basic_sync_init(&sch->bstats);
    if (ops->static_flags & QF_CPUSTATS) {
        sch->cpu_bstats = static_cast<gnet_stats_basic_sync*>(kzalloc(sizeof(gnet_stats_basic_sync), GFP_KERNEL));
        sch->cpu_qstats = static_cast<gnet_stats_queue*>(kzalloc(sizeof(gnet_stats_queue), GFP_KERNEL));
        if (!sch->cpu_bstats || !sch->cpu_qstats) {
            kfree(sch->cpu_bstats);
            kfree(sch->cpu_qstats);
            kfree(sch);
            return static_cast<Qdisc*>(ERR_PTR(-ENOBUFS));
        }
    }
    sch->ops = ops;
    sch->flags = ops->static_flags;
    sch->enqueue = ops->enqueue;
    sch->dequeue = ops->dequeue;
    sch->dev_queue = dev_queue;
    sch->owner = -1;
    if (dev_queue->dev)
        dev_hold(dev_queue->dev);
    refcount_set(&sch->refcnt, 1);
    return sch;
}

Qdisc* qdisc_create_dflt(netdev_queue* dev_queue, const Qdisc_ops* ops, u32 parentid, netlink_ext_ack* extack)
{
    if (!try_module_get(ops->owner)) {
        nl_set_err_msg(extack, "Failed to increase module reference counter");
        return nullptr;
    }
    Qdisc* sch = qdisc_alloc(dev_queue, ops, extack);
    if (IS_ERR(sch)) {
        module_put(ops->owner);
        return nullptr;
    }
    sch->parent = parentid;
    if (!ops->init || ops->init(sch, nullptr, extack) == 0)
        return sch;
    qdisc_put(sch);
    return nullptr;
}

namespace {

void qdisc_free(Qdisc* q)
{
    if (qdisc_is_percpu_stats(q)) {
        kfree(q->cpu_bstats);
        kfree(q->cpu_qstats);
    }
    kfree(q);
}

void qdisc_free_cb(rcu_head* head) { qdisc_free(container_of(head, Qdisc, rcu)); }

}  // namespace

void qdisc_free_rcu(Qdisc* q) { call_rcu(&q->rcu, qdisc_free_cb); }

void qdisc_reset(Qdisc* q)
{
    if (q->ops->reset)
        q->ops->reset(q);
    skb_queue_purge_reason(&q->requeue_list, SKB_DROP_REASON_QUEUE_PURGE);
    skb_queue_purge_reason(&q->bad_txq_list, SKB_DROP_REASON_QUEUE_PURGE);
    q->q.qlen = 0;
    q->qstats.backlog = 0;
}

void __qdisc_destroy(Qdisc* q)
{
    const Qdisc_ops* ops = q->ops;
    qdisc_hash_del(q);
    qdisc_put_stab(q->stab);
    q->stab = nullptr;
    gen_kill_estimator(&q->rate_est);
    qdisc_reset(q);
    if (ops->destroy)
        ops->destroy(q);
    module_put(ops->owner);
    if (net_device* dev = qdisc_dev(q))
        dev_put(dev);
    qdisc_free_rcu(q);
}

void qdisc_destroy(Qdisc* q)
{
    if (q->flags & QF_BUILTIN)
        return;
    __qdisc_destroy(q);
}

void qdisc_put(Qdisc* q)
{
    if (!q || (q->flags & QF_BUILTIN))
        return;
    if (refcount_dec_and_test(&q->refcnt))
        __qdisc_destroy(q);
}

void qdisc_put_unlocked(Qdisc* q)
{
    if (q->flags & QF_BUILTIN || !refcount_dec_and_rtnl_lock(&q->refcnt))
        return;
    __qdisc_destroy(q);
    rtnl_unlock();
}

// ---- The transmit engine -------------------------------------------------------------------

void qdisc_maybe_clear_missed(Qdisc* q, const netdev_queue* txq)
{
    clear_bit(QSTATE_MISSED, &q->state);
    smp_mb();
    // The queue may have woken meanwhile: then the releasing context must
    // run the instance again.
    if (!netif_xmit_frozen_or_stopped(txq))
        set_bit(QSTATE_MISSED, &q->state);
    else
        set_bit(QSTATE_DRAINING, &q->state);
}

void qdisc_run_release(Qdisc* q)
{
    if (q->flags & QF_NOLOCK) {
        if (unlikely(test_bit(QSTATE_MISSED, &q->state)))
            __netif_schedule(q);
    } else {
        clear_bit(QSTATE2_RUNNING, &q->state2);
    }
}

namespace {

netdev_queue* skb_txq(net_device* dev, const sk_buff* skb) { return netdev_get_tx_queue(dev, skb->queue_mapping); }

// Counts a packet leaving one of the engine's own lists out of the instance.
void count_out(Qdisc* q, sk_buff* skb)
{
    qdisc_qstats_backlog_dec(q, skb);
    qdisc_qlen_dec(q);
}

void count_in(Qdisc* q, sk_buff* skb)
{
    qdisc_qstats_backlog_inc(q, skb);
    qdisc_qlen_inc(q);
}

void requeue(sk_buff* skb, Qdisc* q)
{
    spinlock_t* lock = (q->flags & QF_NOLOCK) ? qdisc_lock(q) : nullptr;
    if (lock)
        spin_lock(lock);
    while (skb) {
        sk_buff* next = skb->next;
        skb->next = nullptr;
        __skb_queue_tail(&q->requeue_list, skb);
        qdisc_qstats_requeue(q);
        count_in(q, skb);
        skb = next;
    }
    if (lock) {
        spin_unlock(lock);
        set_bit(QSTATE_MISSED, &q->state);
    } else {
        __netif_schedule(q);
    }
}

// The bytes a transmit queue may still take: its dynamic queue limit minus
// what is queued to the driver.
int bulk_limit(const netdev_queue* txq) { return dql_avail(&txq->dql); }

// Chains more packets for the same queue behind the first one, up to the
// queue's byte budget and the remaining quota.
void bulk_one_queue(Qdisc* q, sk_buff* skb, const netdev_queue* txq, int quota, int* packets)
{
    int bytelimit = bulk_limit(txq) - int(skb->len);
    while (bytelimit > 0) {
        sk_buff* nskb = q->dequeue(q);
        if (!nskb)
            break;
        bytelimit -= int(nskb->len);
        skb->next = nskb;
        skb = nskb;
        if (++*packets - 1 >= quota)
            break;
    }
    skb->next = nullptr;
}

// Several queues: up to eight more packets of the first one's queue; a
// packet for another queue is parked on bad_txq_list.
void bulk_same_mapping(Qdisc* q, sk_buff* skb, int* packets)
{
    int mapping = skb->queue_mapping;
    for (int i = 0; i < 8; i++) {
        sk_buff* nskb = q->dequeue(q);
        if (!nskb)
            break;
        if (nskb->queue_mapping != mapping) {
            __skb_queue_tail(&q->bad_txq_list, nskb);
            count_in(q, nskb);
            break;
        }
        skb->next = nskb;
        skb = nskb;
        ++*packets;
    }
    skb->next = nullptr;
}

sk_buff* dequeue_step(Qdisc* q, bool* validate, int* packets, int quota)
{
    net_device* dev = qdisc_dev(q);
    *packets = 1;
    if (!skb_queue_empty(&q->requeue_list)) {
        spinlock_t* lock = (q->flags & QF_NOLOCK) ? qdisc_lock(q) : nullptr;
        if (lock)
            spin_lock(lock);
        sk_buff* skb = skb_peek(&q->requeue_list);
        bool found = skb;
        if (skb) {
            // A requeued packet was validated when it was first dequeued,
            // unless it carries an IPsec offload record: that one must be
            // prepared for the device again.
            *validate = xfrm_offload(skb) != nullptr;
            netdev_queue* txq = skb_txq(dev, skb);
            if (netif_xmit_frozen_or_stopped(txq)) {
                qdisc_maybe_clear_missed(q, txq);
                skb = nullptr;
            } else {
                __skb_unlink(skb, &q->requeue_list);
                skb->next = nullptr;
                count_out(q, skb);
            }
        }
        if (lock)
            spin_unlock(lock);
        // Only a lockless instance can find the list emptied meanwhile;
        // then it goes on with the kind's own queue.
        if (found)
            return skb;
    }
    *validate = true;
    if ((q->flags & QF_ONETXQUEUE) && netif_xmit_frozen_or_stopped(q->dev_queue)) {
        qdisc_maybe_clear_missed(q, q->dev_queue);
        return nullptr;
    }
    sk_buff* skb = skb_peek(&q->bad_txq_list);
    if (skb) {
        netdev_queue* txq = skb_txq(dev, skb);
        if (netif_xmit_frozen_or_stopped(txq)) {
            qdisc_maybe_clear_missed(q, txq);
            return nullptr;
        }
        __skb_unlink(skb, &q->bad_txq_list);
        skb->next = nullptr;
        count_out(q, skb);
    } else {
        skb = q->dequeue(q);
        if (!skb)
            return nullptr;
    }
    if (q->flags & QF_ONETXQUEUE)
        bulk_one_queue(q, skb, q->dev_queue, quota, packets);
    else
        bulk_same_mapping(q, skb, packets);
    return skb;
}

}  // namespace

bool sch_direct_xmit(sk_buff* skb, Qdisc* q, net_device* dev, netdev_queue* txq, spinlock_t* root_lock,
                     bool validate)
{
    int ret = NETDEV_TX_BUSY;
    bool again = false;
    if (root_lock)
        spin_unlock(root_lock);
    if (validate)
        skb = validate_xmit_skb_list(skb, dev, &again);
    if (!skb) {
        if (root_lock)
            spin_lock(root_lock);
        return true;
    }
    bool locked = !(dev->features & NETIF_F_LLTX);
    if (locked)
        __netif_tx_lock(txq, netdev_this_cpu());
    if (netif_xmit_frozen_or_stopped(txq))
        qdisc_maybe_clear_missed(q, txq);
    else
        skb = dev_hard_start_xmit(skb, dev, txq, &ret);
    if (locked)
        __netif_tx_unlock(txq);
    if (root_lock)
        spin_lock(root_lock);
    if (dev_xmit_complete(ret))
        return true;
    if (unlikely(ret != NETDEV_TX_BUSY) && net_ratelimit())
        pr_warn("BUG %s code %d qlen %d\n", dev->name, ret, int(qdisc_qlen(q)));
    requeue(skb, q);
    return false;
}

void __qdisc_run(Qdisc* q)
{
    int quota = READ_ONCE(netdev_core.dev_weight) * READ_ONCE(netdev_core.dev_weight_tx_bias);
    for (;;) {
        bool validate;
        int packets;
        sk_buff* skb = dequeue_step(q, &validate, &packets, quota);
        if (!skb)
            return;
        spinlock_t* root_lock = (q->flags & QF_NOLOCK) ? nullptr : qdisc_lock(q);
        net_device* dev = qdisc_dev(q);
        if (!sch_direct_xmit(skb, q, dev, skb_txq(dev, skb), root_lock, validate))
            return;
        quota -= packets;
        if (quota <= 0) {
            if (q->flags & QF_NOLOCK)
                set_bit(QSTATE_MISSED, &q->state);
            else
                __netif_schedule(q);
            return;
        }
    }
}

void qdisc_run(Qdisc* q)
{
    if (qdisc_run_claim(q)) {
        __qdisc_run(q);
        qdisc_run_release(q);
    }
}

void qdisc_builtin_init() { noop_qdisc_lists_init(); }

EXPORT_SYMBOL(noop_qdisc);

}  // namespace orvek
