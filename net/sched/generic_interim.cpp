// TODO(interim): the control half of the generic scheduler: every queue
// holds the no-op discipline, activation and deactivation only switch the
// queues between it and the configured one, and the transmit watchdog is
// never armed, until the scheduler's data half exists.
#include <orvek/netdevice.h>
#include <orvek/pkt_sched.h>

namespace orvek {

constinit Qdisc noop_qdisc = {.flags = 0, .state = 0};

void dev_init_scheduler(net_device* dev)
{
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* q = netdev_get_tx_queue(dev, i);
        q->qdisc = &noop_qdisc;
        q->qdisc_sleeping = &noop_qdisc;
    }
}

void dev_activate(net_device* dev)
{
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* q = netdev_get_tx_queue(dev, i);
        q->qdisc = q->qdisc_sleeping;
    }
}

void dev_deactivate(net_device* dev)
{
    for (unsigned i = 0; i < dev->num_tx_queues; i++)
        netdev_get_tx_queue(dev, i)->qdisc = &noop_qdisc;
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
        q->qdisc = &noop_qdisc;
        q->qdisc_sleeping = &noop_qdisc;
    }
}

int dev_qdisc_change_tx_queue_len(net_device*) { return 0; }

// The no-op discipline holds no packets and no per-queue state.
void dev_qdisc_change_real_num_tx(net_device*, unsigned int) {}
void qdisc_reset(Qdisc*) {}

void __netdev_watchdog_up(net_device*) {}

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
