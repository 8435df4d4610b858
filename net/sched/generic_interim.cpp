// TODO(interim): the generic scheduler's least form: a queue holds the no-op
// discipline while its device is closed and, open, a FIFO of tx_queue_len
// frames (none for a queueless device); running a discipline sends its
// frames to the driver and the whole-device lock freezes the queues; there
// is no transmit watchdog, until the scheduler itself exists.
#include <orvek/bottom_half.h>
#include <orvek/delay.h>
#include <orvek/netdevice.h>
#include <orvek/pkt_sched.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

int noop_enqueue(sk_buff* skb, Qdisc*, sk_buff** to_free)
{
    skb->next = *to_free;
    *to_free = skb;
    return NET_XMIT_CN;
}

sk_buff* noop_dequeue(Qdisc*) { return nullptr; }

void qdisc_init_queues(Qdisc* q)
{
    skb_queue_head_init(&q->q);
    skb_queue_head_init(&q->gso_skb);
}

// The built-in disciplines' queues point at themselves; they are set up
// before the first device is.
void builtin_qdiscs_init()
{
    if (!noop_qdisc.q.next) {
        qdisc_init_queues(&noop_qdisc);
        qdisc_init_queues(&noqueue_qdisc);
    }
}

int pfifo_enqueue(sk_buff* skb, Qdisc* sch, sk_buff** to_free)
{
    if (likely(sch->q.qlen < sch->limit)) {
        __skb_queue_tail(&sch->q, skb);
        return NET_XMIT_SUCCESS;
    }
    sch->drops++;
    skb->next = *to_free;
    *to_free = skb;
    return NET_XMIT_DROP;
}

sk_buff* pfifo_dequeue(Qdisc* sch)
{
    sk_buff* skb = __skb_dequeue(&sch->q);
    if (skb) {
        sch->bytes += qdisc_pkt_len(skb);
        sch->packets += skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;
    }
    return skb;
}

Qdisc* qdisc_create_fifo(netdev_queue* txq, u32 limit)
{
    Qdisc* q = static_cast<Qdisc*>(kzalloc(sizeof(Qdisc), GFP_KERNEL));
    if (!q)
        return nullptr;
    q->enqueue = pfifo_enqueue;
    q->dequeue = pfifo_dequeue;
    q->flags = TCQ_F_CAN_BYPASS;
    q->dev_queue = txq;
    q->owner = -1;
    q->limit = limit;
    qdisc_init_queues(q);
    return q;
}

bool qdisc_is_builtin(const Qdisc* q) { return q->flags & TCQ_F_BUILTIN; }

void qdisc_destroy(Qdisc* q)
{
    if (!q || qdisc_is_builtin(q))
        return;
    qdisc_reset(q);
    kfree(q);
}

// The next frame to send: a requeued one first, unless its queue is still
// stopped.
sk_buff* dequeue_skb(Qdisc* q, bool* validate)
{
    *validate = true;
    sk_buff* skb = skb_peek(&q->gso_skb);
    if (skb) {
        netdev_queue* txq = q->dev_queue;
        if (netif_xmit_frozen_or_stopped(txq))
            return nullptr;
        __skb_unlink(skb, &q->gso_skb);
        *validate = false;
        return skb;
    }
    return q->dequeue(q);
}

void dev_requeue_skb(sk_buff* skb, Qdisc* q)
{
    while (skb) {
        sk_buff* next = skb->next;
        skb->next = nullptr;
        __skb_queue_tail(&q->gso_skb, skb);
        q->requeues++;
        skb = next;
    }
    __netif_schedule(q);
}

}  // namespace

constinit Qdisc noop_qdisc = {
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .flags = TCQ_F_BUILTIN,
    .state = 1ul << __QDISC_STATE_DEACTIVATED,
    .owner = -1,
};

// Queueless devices: no enqueue, the transmit path calls the driver.
constinit Qdisc noqueue_qdisc = {
    .dequeue = noop_dequeue,
    .flags = TCQ_F_BUILTIN,
    .owner = -1,
};

void dev_init_scheduler(net_device* dev)
{
    builtin_qdiscs_init();
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* q = netdev_get_tx_queue(dev, i);
        q->qdisc = &noop_qdisc;
        q->qdisc_sleeping = &noop_qdisc;
    }
}

void dev_activate(net_device* dev)
{
    builtin_qdiscs_init();
    bool queueless = !dev->tx_queue_len || (dev->priv_flags & IFF_NO_QUEUE);
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* txq = netdev_get_tx_queue(dev, i);
        if (txq->qdisc_sleeping == &noop_qdisc) {
            Qdisc* q = queueless ? nullptr : qdisc_create_fifo(txq, dev->tx_queue_len);
            txq->qdisc_sleeping = q ? q : &noqueue_qdisc;
        }
        clear_bit(__QDISC_STATE_DEACTIVATED, &txq->qdisc_sleeping->state);
        rcu_assign_pointer(txq->qdisc, txq->qdisc_sleeping);
    }
}

void dev_deactivate(net_device* dev)
{
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* txq = netdev_get_tx_queue(dev, i);
        Qdisc* q = txq->qdisc_sleeping;
        rcu_assign_pointer(txq->qdisc, &noop_qdisc);
        if (q && !qdisc_is_builtin(q)) {
            set_bit(__QDISC_STATE_DEACTIVATED, &q->state);
            local_bh_disable();
            qdisc_reset(q);
            local_bh_enable();
        }
    }
    synchronize_net();
    // Wait for a runner still sending (the transmit softirq of another
    // context cannot be running here on one CPU, but a sleeping sender
    // could hold the mark).
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        Qdisc* q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
        while (q && test_bit(__QDISC_STATE2_RUNNING, &q->state2))
            msleep(1);
    }
}

void dev_deactivate_many(list_head* head)
{
    for (net_device* dev : netdev_entry_ptrs<&net_device::close_list>(head))
        dev_deactivate(dev);
}

void dev_shutdown(net_device* dev)
{
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* q = netdev_get_tx_queue(dev, i);
        Qdisc* old = q->qdisc_sleeping;
        q->qdisc = &noop_qdisc;
        q->qdisc_sleeping = &noop_qdisc;
        qdisc_destroy(old);
    }
}

int dev_qdisc_change_tx_queue_len(net_device* dev)
{
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        Qdisc* q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
        if (q && !qdisc_is_builtin(q))
            q->limit = dev->tx_queue_len;
    }
    return 0;
}

void dev_qdisc_change_real_num_tx(net_device*, unsigned int) {}

void qdisc_reset(Qdisc* q)
{
    if (qdisc_is_builtin(q))
        return;
    skb_queue_purge_reason(&q->q, SKB_DROP_REASON_QDISC_DROP);
    skb_queue_purge_reason(&q->gso_skb, SKB_DROP_REASON_QDISC_DROP);
}

void __netdev_watchdog_up(net_device*) {}

bool sch_direct_xmit(sk_buff* skb, Qdisc* q, net_device* dev, netdev_queue* txq, spinlock_t* root_lock,
                     bool validate)
{
    int ret = NETDEV_TX_BUSY;
    bool again = false;
    if (root_lock)
        spin_unlock(root_lock);
    if (validate)
        skb = validate_xmit_skb_list(skb, dev, &again);
    if (likely(skb)) {
        __netif_tx_lock(txq, netdev_this_cpu());
        if (!netif_xmit_frozen_or_stopped(txq))
            skb = dev_hard_start_xmit(skb, dev, txq, &ret);
        __netif_tx_unlock(txq);
    } else {
        if (root_lock)
            spin_lock(root_lock);
        return true;
    }
    if (root_lock)
        spin_lock(root_lock);
    if (!dev_xmit_complete(ret)) {
        dev_requeue_skb(skb, q);
        return false;
    }
    return true;
}

void __qdisc_run(Qdisc* q)
{
    int quota = netdev_core.dev_weight * netdev_core.dev_weight_tx_bias;
    for (;;) {
        bool validate;
        sk_buff* skb = dequeue_skb(q, &validate);
        if (!skb)
            return;
        if (!sch_direct_xmit(skb, q, q->dev_queue->dev, q->dev_queue, qdisc_lock(q), validate))
            return;
        if (--quota <= 0) {
            if (skb_peek(&q->q) || skb_peek(&q->gso_skb))
                __netif_schedule(q);
            return;
        }
    }
}

void netif_tx_lock(net_device* dev)
{
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* txq = netdev_get_tx_queue(dev, i);
        __netif_tx_lock(txq, netdev_this_cpu());
        set_bit(__QUEUE_STATE_FROZEN, &txq->state);
        __netif_tx_unlock(txq);
    }
}

void netif_tx_unlock(net_device* dev)
{
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* txq = netdev_get_tx_queue(dev, i);
        clear_bit(__QUEUE_STATE_FROZEN, &txq->state);
        netif_schedule_queue(txq);
    }
}

void netif_carrier_on(net_device* dev)
{
    if (test_and_clear_bit(LINK_STATE_NOCARRIER, &dev->state)) {
        if (dev->reg_state == NETREG_UNINITIALIZED)
            return;
        atomic_inc(&dev->carrier_up_count);
        linkwatch_fire_event(dev);
        if (netif_running(dev))
            __netdev_watchdog_up(dev);
    }
}

void netif_carrier_off(net_device* dev)
{
    if (!test_and_set_bit(LINK_STATE_NOCARRIER, &dev->state)) {
        if (dev->reg_state == NETREG_UNINITIALIZED)
            return;
        atomic_inc(&dev->carrier_down_count);
        linkwatch_fire_event(dev);
    }
}

}  // namespace orvek
