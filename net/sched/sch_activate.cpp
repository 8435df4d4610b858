// A device's disciplines over its life: the built-in no-op instance at
// registration, the default instances attached at open and kept across
// closes, the swap to no-op while closed, the release at unregistration;
// the transmit watchdog and the carrier switches that start it; the
// whole-device transmit freeze and the queue length and count changes.
#include <orvek/bottom_half.h>
#include <orvek/export.h>
#include <orvek/netdevice.h>
#include <orvek/pkt_sched.h>
#include <orvek/rtnetlink.h>
#include <orvek/timer.h>
#include "sch_internal.h"

namespace orvek {

namespace {

// Manages two pointers for each queue: qdisc_sleeping, the instance the queue owns, and qdisc, the
// one senders use, which is noop_qdisc while the device is closed. Opening attaches defaults if
// the root is still noop_qdisc, then publishes the sleeping instances. Closing swaps noop_qdisc
// in, waits for senders, resets the sleeping instances and waits for runs to end. The watchdog
// timer holds one device reference while it is pending, and the paths that arm, delete or run it
// keep that count together.
constexpr unsigned short ARPHRD_CAN_TYPE = 280;

bool qdisc_is_builtin(const Qdisc* q) { return q->flags & QF_BUILTIN; }

void dev_watchdog(timer* t);

void attach_one_default_qdisc(net_device* dev, netdev_queue* dev_queue)
{
    const Qdisc_ops* ops = default_qdisc_ops;
    if (dev->priv_flags & IFF_NO_QUEUE)
        ops = &noqueue_qdisc_ops;
    else if (dev->type == ARPHRD_CAN_TYPE)
        ops = &pfifo_fast_ops;
    Qdisc* qdisc = qdisc_create_dflt(dev_queue, ops, TC_H_ROOT, nullptr);
    // On failure the queue keeps what it had, which is noop_qdisc after dev_init_scheduler;
    // attach_default_qdiscs notices this through the root.
    if (!qdisc)
        return;
    // With a single queue the instance is itself the root, and QF_NOPARENT ends the climb of
    // qdisc_tree_reduce_backlog at it.
    if (dev->num_tx_queues < 2)
        qdisc->flags |= QF_ONETXQUEUE | QF_NOPARENT;
    dev_queue->qdisc_sleeping = qdisc;
}

void shutdown_scheduler_queue(netdev_queue* dev_queue, Qdisc* replacement)
{
    Qdisc* old = dev_queue->qdisc_sleeping;
    if (old) {
        // Both pointers move on before the reference goes, so that the queue no longer leads to an
        // instance that may be freed.
        rcu_assign_pointer(dev_queue->qdisc, replacement);
        dev_queue->qdisc_sleeping = replacement;
        qdisc_put(old);
    }
}

// Queue 0's sleeping instance becomes the root, with a reference of its own.
void root_from_queue0(net_device* dev)
{
    Qdisc* q = netdev_get_tx_queue(dev, 0)->qdisc_sleeping;
    rcu_assign_pointer(dev->qdisc, q);
    // dev_shutdown drops one reference for the queue and one for the root, so an instance in both
    // places needs two.
    if (!qdisc_is_builtin(q))
        refcount_inc(&q->refcnt);
}

void attach_default_qdiscs(net_device* dev)
{
    if (dev->num_tx_queues == 0)
        return;
    if (dev->num_tx_queues == 1 || (dev->priv_flags & IFF_NO_QUEUE)) {
        for (unsigned i = 0; i < dev->num_tx_queues; i++)
            attach_one_default_qdisc(dev, netdev_get_tx_queue(dev, i));
        root_from_queue0(dev);
    } else {
        Qdisc* qdisc = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &mq_qdisc_ops, TC_H_ROOT, nullptr);
        if (qdisc) {
            rcu_assign_pointer(dev->qdisc, qdisc);
            qdisc->ops->attach(qdisc);
        }
    }
    if (dev->qdisc == &noop_qdisc) {
        netdev_warn(dev, "default qdisc (%s) fail, fallback to %s\n", default_qdisc_ops->id, "noqueue");
        // Queues that did get an instance give it up first, so that the device does not end up
        // with a mix of kinds.
        for (unsigned i = 0; i < dev->num_tx_queues; i++)
            shutdown_scheduler_queue(netdev_get_tx_queue(dev, i), &noop_qdisc);
        // The flag is raised just for this loop, to make attach_one_default_qdisc choose noqueue.
        dev->priv_flags |= IFF_NO_QUEUE;
        for (unsigned i = 0; i < dev->num_tx_queues; i++)
            attach_one_default_qdisc(dev, netdev_get_tx_queue(dev, i));
        root_from_queue0(dev);
        dev->priv_flags &= ~IFF_NO_QUEUE;
    }
    if (dev->qdisc != &noop_qdisc)
        qdisc_hash_add(dev->qdisc, false);
}

void transition_one_qdisc(netdev_queue* dev_queue, bool stamp)
{
    Qdisc* new_qdisc = dev_queue->qdisc_sleeping;
    // The flag is cleared before the pointer is published, as a sender that finds the instance
    // must not find it deactivated.
    if (!qdisc_is_builtin(new_qdisc))
        clear_bit(QSTATE_DEACTIVATED, &new_qdisc->state);
    rcu_assign_pointer(dev_queue->qdisc, new_qdisc);
    // Without a fresh stamp the watchdog would count the time spent closed as a stalled
    // transmission.
    if (stamp)
        WRITE_ONCE(dev_queue->trans_start, jiffies);
}

// Leaves qdisc_sleeping alone, which is how the instance survives the close and is found by the
// next dev_activate.
void dev_deactivate_queue(netdev_queue* dev_queue)
{
    Qdisc* q = rcu_dereference_protected(dev_queue->qdisc, true);
    if (q) {
        if (!qdisc_is_builtin(q))
            set_bit(QSTATE_DEACTIVATED, &q->state);
        rcu_assign_pointer(dev_queue->qdisc, &noop_qdisc);
    }
}

// Works on the sleeping instance, since the active pointer is noop_qdisc by now. It has to follow
// synchronize_net, or a late sender could queue a packet after the reset.
void dev_reset_queue(netdev_queue* dev_queue)
{
    Qdisc* q = dev_queue->qdisc_sleeping;
    if (!q)
        return;
    bool nolock = q->flags & QF_NOLOCK;
    local_bh_disable();
    {
        spin_guard g(qdisc_lock(q));
        qdisc_reset(q);
    }
    if (nolock) {
        clear_bit(QSTATE_MISSED, &q->state);
        clear_bit(QSTATE_DRAINING, &q->state);
    }
    local_bh_enable();
}

bool some_qdisc_is_busy(net_device* dev)
{
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        Qdisc* q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
        if (qdisc_is_running(q) || test_bit(QSTATE_SCHED, &q->state))
            return true;
    }
    return false;
}

// Taking each queue's lock waits out a sender already inside it, and later ones see the bit, so no
// lock stays held. The caller must have bottom halves off, as the CPU is read once and used for
// all queues.
void freeze_queues(net_device* dev)
{
    int cpu = netdev_this_cpu();
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* txq = netdev_get_tx_queue(dev, i);
        __netif_tx_lock(txq, cpu);
        set_bit(__QUEUE_STATE_FROZEN, &txq->state);
        __netif_tx_unlock(txq);
    }
}

void dev_watchdog_down(net_device* dev)
{
    local_bh_disable();
    freeze_queues(dev);
    // Deleting a pending timer leaves its device reference to be dropped here. If the timer was
    // not pending, there is none to drop, or the running handler drops it.
    if (timer_delete(&dev->watchdog_timer))
        dev_put(dev);
    netif_unfreeze_queues(dev);
    local_bh_enable();
}

void dev_watchdog(timer* t)
{
    net_device* dev = container_of(t, net_device, watchdog_timer);
    // The handler starts out owning the expired timer's reference. If another call armed the timer
    // meanwhile, that call took a reference of its own and this one is dropped.
    bool release = true;
    bool any_active = false;
    for (unsigned i = 0; i < dev->num_tx_queues; i++)
        if (rcu_dereference_raw(netdev_get_tx_queue(dev, i)->qdisc) != &noop_qdisc)
            any_active = true;
    if (dev->num_tx_queues && any_active && netif_device_present(dev) && netif_running(dev) &&
        netif_carrier_ok(dev)) {
        unsigned long period = unsigned(dev->watchdog_timeo);
        unsigned long now = jiffies;
        // The next expiry follows the stopped queue that has waited longest. With now 1000, a
        // period of 500 and a queue stamped 800, the limit of 1300 has not passed, so oldest
        // becomes 800 and the timer is set near 1300, not 1500.
        unsigned long oldest = now;
        unsigned int timedout_ms = 0;
        unsigned int i;
        for (i = 0; i < dev->num_tx_queues; i++) {
            netdev_queue* txq = netdev_get_tx_queue(dev, i);
            if (!netif_xmit_stopped(txq))
                continue;
            unsigned long trans_start = READ_ONCE(txq->trans_start);
            // A stamp of 400 in the same case gives a limit of 900, which has passed, and 600
            // jiffies are reported. The loop stops there, so i still names the queue.
            if (time_after(now, trans_start + period)) {
                timedout_ms = jiffies_to_msecs(now - trans_start);
                txq->trans_timeout++;
                break;
            }
            if (time_before(trans_start, oldest))
                oldest = trans_start;
        }
        if (unlikely(timedout_ms)) {
            netdev_crit(dev, "NETDEV WATCHDOG: CPU: %d: transmit queue %u timed out %u ms\n", 0, i, timedout_ms);
            // Senders stay out of the driver's queues while its timeout handler runs.
            freeze_queues(dev);
            dev->netdev_ops->ndo_tx_timeout(dev, i);
            netif_unfreeze_queues(dev);
        }
        // The timer keeps its device reference when it was idle.
        if (!mod_timer(&dev->watchdog_timer, round_jiffies(oldest + period)))
            release = false;
    }
    if (release)
        dev_put(dev);
}

}  // namespace

// Has to run before the other calls here: noop_qdisc as the root is what makes the first
// dev_activate attach the defaults.
void dev_init_scheduler(net_device* dev)
{
    qdisc_builtin_init();
    rcu_assign_pointer(dev->qdisc, &noop_qdisc);
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* q = netdev_get_tx_queue(dev, i);
        rcu_assign_pointer(q->qdisc, &noop_qdisc);
        q->qdisc_sleeping = &noop_qdisc;
    }
    if (dev->ingress_queue) {
        rcu_assign_pointer(dev->ingress_queue->qdisc, &noop_qdisc);
        dev->ingress_queue->qdisc_sleeping = &noop_qdisc;
    }
    init_timer_key(&dev->watchdog_timer, dev_watchdog, 0, nullptr, nullptr);
}

void dev_activate(net_device* dev)
{
    qdisc_builtin_init();
    if (!dev->qdisc)
        dev->qdisc = &noop_qdisc;
    if (dev->qdisc == &noop_qdisc)
        attach_default_qdiscs(dev);
    // Without a carrier the instances are attached but not published; that is left to a later call
    // that finds the carrier up.
    if (!netif_carrier_ok(dev))
        return;
    for (unsigned i = 0; i < dev->num_tx_queues; i++)
        transition_one_qdisc(netdev_get_tx_queue(dev, i), true);
    if (dev->ingress_queue)
        transition_one_qdisc(dev->ingress_queue, false);
    if (dev->num_tx_queues) {
        netdev_queue* txq = netdev_get_tx_queue(dev, 0);
        unsigned long now = jiffies;
        if (txq->trans_start != now)
            WRITE_ONCE(txq->trans_start, now);
        __netdev_watchdog_up(dev);
    }
}

// Each step covers the whole list before the next begins, so one synchronize_net serves all the
// devices. The caller must be able to sleep.
void dev_deactivate_many(list_head* head)
{
    for (net_device* dev : netdev_entry_ptrs<&net_device::close_list>(head)) {
        for (unsigned i = 0; i < dev->num_tx_queues; i++)
            dev_deactivate_queue(netdev_get_tx_queue(dev, i));
        if (dev->ingress_queue)
            dev_deactivate_queue(dev->ingress_queue);
        dev_watchdog_down(dev);
    }
    // No sender still holds an old active pointer after this.
    synchronize_net();
    for (net_device* dev : netdev_entry_ptrs<&net_device::close_list>(head)) {
        for (unsigned i = 0; i < dev->num_tx_queues; i++)
            dev_reset_queue(netdev_get_tx_queue(dev, i));
        if (dev->ingress_queue)
            dev_reset_queue(dev->ingress_queue);
    }
    // Wait for a run or a scheduled run still under way.
    for (net_device* dev : netdev_entry_ptrs<&net_device::close_list>(head))
        while (some_qdisc_is_busy(dev))
            schedule_timeout_uninterruptible(1);
}

void dev_deactivate(net_device* dev)
{
    LIST_HEAD(single);
    list_add(&dev->close_list, &single);
    dev_deactivate_many(&single);
    // Taking out the head leaves the device's close_list linked to itself, with no pointer into
    // this stack frame.
    list_del(&single);
}

// Returns the old instance together with the queue's reference, which is now the caller's to
// release. The new one is left sleeping: senders meet noop_qdisc until dev_activate publishes it.
Qdisc* dev_graft_qdisc(netdev_queue* dev_queue, Qdisc* qdisc)
{
    Qdisc* oqdisc = dev_queue->qdisc_sleeping;
    spinlock_t* root_lock = qdisc_lock(oqdisc);
    if (!qdisc)
        qdisc = &noop_qdisc;
    local_bh_disable();
    {
        spin_guard g(root_lock);
        dev_queue->qdisc_sleeping = qdisc;
        rcu_assign_pointer(dev_queue->qdisc, &noop_qdisc);
    }
    local_bh_enable();
    return oqdisc;
}

void dev_shutdown(net_device* dev)
{
    for (unsigned i = 0; i < dev->num_tx_queues; i++)
        shutdown_scheduler_queue(netdev_get_tx_queue(dev, i), &noop_qdisc);
    if (dev->ingress_queue)
        shutdown_scheduler_queue(dev->ingress_queue, &noop_qdisc);
    Qdisc* root = dev->qdisc;
    if (root)
        qdisc_put(root);
    rcu_assign_pointer(dev->qdisc, &noop_qdisc);
    WARN_ON(timer_pending(&dev->watchdog_timer));
}

// An open device is closed around the change, so that no sender uses an instance while it is
// resized. The first error ends the loop, queues before it keep the new length, and the device is
// opened again either way.
int dev_qdisc_change_tx_queue_len(net_device* dev)
{
    bool up = dev->flags & IFF_UP;
    int ret = 0;
    if (up)
        dev_deactivate(dev);
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        Qdisc* q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
        if (q->ops->change_tx_queue_len)
            ret = q->ops->change_tx_queue_len(q, dev->tx_queue_len);
        if (ret)
            break;
    }
    if (up)
        dev_activate(dev);
    return ret;
}

void dev_qdisc_change_real_num_tx(net_device* dev, unsigned int new_real_tx)
{
    Qdisc* q = dev->qdisc;
    if (q && q->ops->change_real_num_tx)
        q->ops->change_real_num_tx(q, new_real_tx);
}

unsigned long dev_trans_start(net_device* dev)
{
    unsigned long res = READ_ONCE(netdev_get_tx_queue(dev, 0)->trans_start);
    for (unsigned i = 1; i < dev->num_tx_queues; i++) {
        unsigned long val = READ_ONCE(netdev_get_tx_queue(dev, i)->trans_start);
        // Zero marks a queue with no stamp; once jiffies is large, the wrapping comparison could
        // take it for the latest time.
        if (val && time_after(val, res))
            res = val;
    }
    return res;
}

void __netdev_watchdog_up(net_device* dev)
{
    if (!dev->netdev_ops->ndo_tx_timeout)
        return;
    if (dev->watchdog_timeo <= 0)
        dev->watchdog_timeo = 5 * HZ;
    // mod_timer returns 0 for an idle timer, so just the call that arms it takes a reference, and
    // repeated calls merely move the expiry.
    if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + unsigned(dev->watchdog_timeo))))
        dev_hold(dev);
}

void netif_carrier_on(net_device* dev)
{
    // Acting on a real change of the bit alone keeps repeated calls from raising the count or
    // firing events.
    if (test_and_clear_bit(LINK_STATE_NOCARRIER, &dev->state)) {
        if (dev->reg_state == NETREG_UNINITIALIZED)
            return;
        atomic_inc(&dev->carrier_up_count);
        linkwatch_fire_event(dev);
        if (netif_running(dev))
            __netdev_watchdog_up(dev);
    }
}

// The watchdog is not stopped here: its handler finds the carrier down, does not re-arm and drops
// the reference.
void netif_carrier_off(net_device* dev)
{
    if (!test_and_set_bit(LINK_STATE_NOCARRIER, &dev->state)) {
        if (dev->reg_state == NETREG_UNINITIALIZED)
            return;
        atomic_inc(&dev->carrier_down_count);
        linkwatch_fire_event(dev);
    }
}

void netif_carrier_event(net_device* dev)
{
    if (dev->reg_state == NETREG_UNINITIALIZED)
        return;
    atomic_inc(&dev->carrier_up_count);
    atomic_inc(&dev->carrier_down_count);
    linkwatch_fire_event(dev);
}

void netif_tx_lock(net_device* dev) { freeze_queues(dev); }

void netif_unfreeze_queues(net_device* dev)
{
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* txq = netdev_get_tx_queue(dev, i);
        clear_bit(__QUEUE_STATE_FROZEN, &txq->state);
        // A sender that met the frozen bit may have left packets behind, so each queue is
        // scheduled again.
        netif_schedule_queue(txq);
    }
}

void netif_tx_unlock(net_device* dev) { netif_unfreeze_queues(dev); }

EXPORT_SYMBOL(netif_carrier_on);
EXPORT_SYMBOL(netif_carrier_off);
EXPORT_SYMBOL(__netdev_watchdog_up);

}  // namespace orvek
