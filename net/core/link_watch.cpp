// The link watch: carrier, dormant and testing changes of network devices
// become the device's operational state, the activation or deactivation
// of its queueing disciplines and a state-change notification. Events are
// recorded from any context and processed by one work item under RTNL, at
// most one batch a second except for urgent events, so that a flapping link
// cannot flood the listeners.
#include <orvek/bitops.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/list.h>
#include <orvek/netdevice.h>
#include <orvek/pkt_sched.h>
#include <orvek/rtnetlink.h>
#include <orvek/workqueue.h>

namespace orvek {

namespace {

constexpr unsigned LW_URGENT = 0;
constexpr int LINKWATCH_BUDGET = 100;
constexpr int LINKWATCH_URGENT_BUDGET = 200;

unsigned long linkwatch_flags;
unsigned long linkwatch_nextevent;
// Devices with a pending event; interrupts off around every access.
list_head lweventlist = LIST_HEAD_INIT(lweventlist);
delayed_work linkwatch_work;

void linkwatch_event(work_struct* work);

int linkwatch_setup()
{
    INIT_DELAYED_WORK(&linkwatch_work, linkwatch_event);
    return 0;
}
core_initcall(linkwatch_setup);

unsigned char default_operstate(const net_device* dev)
{
    if (netif_testing(dev))
        return IF_OPER_TESTING;
    if (!netif_carrier_ok(dev)) {
        // A stacked device whose lower device has no carrier is down
        // because of the layer below it.
        int iflink = dev_get_iflink(dev);
        if (dev->reg_state <= NETREG_REGISTERED && iflink != dev->ifindex) {
            ASSERT_RTNL();
            net_device* peer = __dev_get_by_index(dev_net(dev), iflink);
            if (peer && !netif_carrier_ok(peer))
                return IF_OPER_LOWERLAYERDOWN;
        }
        return IF_OPER_DOWN;
    }
    return netif_dormant(dev) ? IF_OPER_DORMANT : IF_OPER_UP;
}

void rfc2863_policy(net_device* dev)
{
    unsigned char operstate = default_operstate(dev);
    if (operstate == dev->operstate)
        return;
    switch (dev->link_mode) {
    case IF_LINK_MODE_TESTING:
        if (operstate == IF_OPER_UP)
            operstate = IF_OPER_TESTING;
        break;
    case IF_LINK_MODE_DORMANT:
        if (operstate == IF_OPER_UP)
            operstate = IF_OPER_DORMANT;
        break;
    default:
        break;
    }
    WRITE_ONCE(dev->operstate, operstate);
}

bool qdisc_change_waiting(const net_device* dev)
{
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        const netdev_queue* txq = netdev_get_tx_queue(dev, i);
        if (READ_ONCE(txq->qdisc) != READ_ONCE(txq->qdisc_sleeping))
            return true;
    }
    return false;
}

bool linkwatch_urgent_event(const net_device* dev)
{
    if (!netif_running(dev))
        return false;
    if (dev->ifindex != dev_get_iflink(dev))
        return true;
    if ((dev->flags & IFF_SLAVE) && (dev->priv_flags & IFF_BONDING))
        return true;
    if (dev->priv_flags & IFF_AGGREGATE_PORT)
        return true;
    if ((dev->flags & IFF_MASTER) && (dev->priv_flags & IFF_BONDING))
        return true;
    if (dev->priv_flags & IFF_AGGREGATE_MASTER)
        return true;
    return netif_carrier_ok(dev) && qdisc_change_waiting(dev);
}

void linkwatch_add_event(net_device* dev)
{
    unsigned long flags = local_irq_save();
    if (list_empty(&dev->link_watch_list)) {
        list_add_tail(&dev->link_watch_list, &lweventlist);
        dev_hold(dev);
    }
    local_irq_restore(flags);
}

void linkwatch_schedule_work(bool urgent)
{
    unsigned long delay = linkwatch_nextevent - jiffies;
    if (test_bit(LW_URGENT, &linkwatch_flags))
        return;
    if (urgent) {
        if (test_and_set_bit(LW_URGENT, &linkwatch_flags))
            return;
        delay = 0;
    }
    // A next-event time already passed, or one further off than a second
    // (a wrapped counter), means now.
    if (delay > HZ || long(delay) < 0)
        delay = 0;
    if (test_bit(LW_URGENT, &linkwatch_flags))
        mod_delayed_work(system_unbound_wq, &linkwatch_work, 0);
    else
        queue_delayed_work(system_unbound_wq, &linkwatch_work, delay);
}

void linkwatch_do_dev(net_device* dev)
{
    // The pending bit goes before the state is read, so that an event
    // fired from now on is queued again.
    smp_mb();
    clear_bit(LINK_STATE_LINKWATCH_PENDING, &dev->state);
    rfc2863_policy(dev);
    if (dev->flags & IFF_UP) {
        if (netif_carrier_ok(dev))
            dev_activate(dev);
        else
            dev_deactivate(dev);
        netdev_state_change(dev);
    }
    dev_put(dev);
}

void __linkwatch_run_queue(bool urgent_only)
{
    int budget = urgent_only ? LINKWATCH_URGENT_BUDGET : LINKWATCH_BUDGET;
    if (!urgent_only)
        linkwatch_nextevent = jiffies + HZ;
    else if (time_after(linkwatch_nextevent, jiffies + HZ))
        linkwatch_nextevent = jiffies;
    clear_bit(LW_URGENT, &linkwatch_flags);

    LIST_HEAD(wrk);
    unsigned long flags = local_irq_save();
    list_splice_init(&lweventlist, &wrk);
    while (!list_empty(&wrk) && budget > 0) {
        net_device* dev = list_first_entry(&wrk, net_device, link_watch_list);
        list_del_init(&dev->link_watch_list);
        if (!netif_device_present(dev) || (urgent_only && !linkwatch_urgent_event(dev))) {
            list_add_tail(&dev->link_watch_list, &lweventlist);
            continue;
        }
        local_irq_restore(flags);
        linkwatch_do_dev(dev);
        budget--;
        flags = local_irq_save();
    }
    // What the budget left goes back in front of what came in meanwhile.
    list_splice_init(&wrk, &lweventlist);
    bool more = !list_empty(&lweventlist);
    local_irq_restore(flags);
    if (more)
        linkwatch_schedule_work(false);
}

void linkwatch_event(work_struct*)
{
    rtnl_lock();
    __linkwatch_run_queue(time_after(linkwatch_nextevent, jiffies));
    rtnl_unlock();
}

}  // namespace

void linkwatch_init_dev(net_device* dev)
{
    // A device registered without carrier, dormant or testing starts in
    // the state that says so.
    if (!netif_carrier_ok(dev) || netif_dormant(dev) || netif_testing(dev))
        rfc2863_policy(dev);
}

void linkwatch_fire_event(net_device* dev)
{
    bool urgent = linkwatch_urgent_event(dev);
    if (!test_and_set_bit(LINK_STATE_LINKWATCH_PENDING, &dev->state))
        linkwatch_add_event(dev);
    else if (!urgent)
        return;
    linkwatch_schedule_work(urgent);
}

void linkwatch_forget_dev(net_device* dev)
{
    bool clean = false;
    unsigned long flags = local_irq_save();
    if (!list_empty(&dev->link_watch_list)) {
        list_del_init(&dev->link_watch_list);
        clean = true;
    }
    local_irq_restore(flags);
    if (clean)
        linkwatch_do_dev(dev);
}

void linkwatch_run_queue()
{
    ASSERT_RTNL();
    __linkwatch_run_queue(false);
}

}  // namespace orvek
