// Queue counts in use and traffic classes: how many of a device's
// allocated queues run, the grouping of transmit queues into classes with
// the priority map, and the subordinate channel devices that borrow a
// class's queues.
#include <orvek/bottom_half.h>
#include <orvek/netdevice.h>
#include <orvek/pkt_sched.h>
#include <orvek/rcupdate.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Repairs the class map after the transmit count changed: classification
// is off when class 0 no longer fits, and priorities whose class no longer
// fits fall back to class 0.
void netif_setup_tc(net_device* dev, unsigned int txq)
{
    // Class 0 is the fallback for the other classes, so it is tested first. With offset 0 and
    // count 4, a new txq of 3 gives 4 > 3 and turns classification off.
    const netdev_tc_txq* tc = &dev->tc_to_txq[0];
    if (tc->offset + tc->count > txq) {
        netdev_warn(dev, "Number of in use tx queues changed invalidating tc mappings. Priority traffic "
                         "classification disabled!\n");
        dev->num_tc = 0;
        return;
    }
    // Priority 0 is left out. For the others, a class with offset 4 and count 4 no longer fits
    // when txq is 6, since 8 > 6, and its priorities move to class 0.
    for (int i = 1; i < TC_BITMASK + 1; i++) {
        int q = dev->prio_tc_map[i & TC_BITMASK];
        tc = &dev->tc_to_txq[q];
        if (tc->offset + tc->count > txq) {
            netdev_warn(dev, "Number of in use tx queues changed. Priority %i to tc mapping %i is no longer "
                             "valid. Setting map to 0\n",
                        i, q);
            if (dev->num_tc > 0)
                dev->prio_tc_map[i & TC_BITMASK] = 0;
        }
    }
}

bool netdev_registered_or_going(const net_device* dev)
{
    // A device on its way out still counts here, so its transmit count changes under RTNL and goes
    // through the queue objects and the qdisc.
    return dev->reg_state == NETREG_REGISTERED || dev->reg_state == NETREG_UNREGISTERING;
}

}  // namespace

int netif_set_real_num_tx_queues(net_device* dev, unsigned int txq)
{
    if (txq < 1 || txq > dev->num_tx_queues)
        return -EINVAL;
    bool disabling = txq < dev->real_num_tx_queues;
    if (netdev_registered_or_going(dev)) {
        ASSERT_RTNL();
        // The step that can fail comes first: on an error the class map, the qdisc and the count
        // are still as they were.
        int rc = netdev_queue_update_kobjects(dev, int(dev->real_num_tx_queues), int(txq));
        if (rc)
            return rc;
        if (dev->num_tc)
            netif_setup_tc(dev, txq);
        dev_qdisc_change_real_num_tx(dev, txq);
        dev->real_num_tx_queues = txq;
        if (disabling) {
            // No transmission still uses the queues being reset.
            synchronize_net();
            // Runs from the new count to the end of the allocated queues. Going from 8 to 4 resets
            // queues 4 and up, so no packets stay behind on queues that no longer run.
            for (unsigned int i = txq; i < dev->num_tx_queues; i++) {
                Qdisc* q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
                if (q) {
                    // Keeps this CPU's softirqs from running in the middle of the reset.
                    local_bh_disable();
                    qdisc_reset(q);
                    local_bh_enable();
                }
            }
        }
    } else {
        dev->real_num_tx_queues = txq;
    }
    return 0;
}

int netif_set_real_num_rx_queues(net_device* dev, unsigned int rxq)
{
    if (rxq < 1 || rxq > dev->num_rx_queues)
        return -EINVAL;
    // Narrower than the transmit side: a device being unregistered only has its new count
    // recorded.
    if (dev->reg_state == NETREG_REGISTERED) {
        ASSERT_RTNL();
        int rc = net_rx_queue_update_kobjects(dev, int(dev->real_num_rx_queues), int(rxq));
        if (rc)
            return rc;
    }
    dev->real_num_rx_queues = rxq;
    return 0;
}

int netif_set_real_num_queues(net_device* dev, unsigned int txq, unsigned int rxq)
{
    // Both counts are checked before either changes, so a bad txq cannot leave a new rxq behind.
    if (txq < 1 || txq > dev->num_tx_queues || rxq < 1 || rxq > dev->num_rx_queues)
        return -EINVAL;
    unsigned int old_rxq = dev->real_num_rx_queues;
    int err;
    // Grow first, so that a failure leaves nothing shrunk.
    if (rxq > dev->real_num_rx_queues) {
        err = netif_set_real_num_rx_queues(dev, rxq);
        if (err)
            return err;
    }
    if (txq > dev->real_num_tx_queues) {
        err = netif_set_real_num_tx_queues(dev, txq);
        if (err) {
            // If receive grew from 4 to 8 and transmit growth then fails, receive goes back to 4.
            // When receive did not grow, this sets the count it already has.
            WARN_ON(netif_set_real_num_rx_queues(dev, old_rxq));
            return err;
        }
    }
    if (rxq < dev->real_num_rx_queues)
        WARN_ON(netif_set_real_num_rx_queues(dev, rxq));
    if (txq < dev->real_num_tx_queues)
        WARN_ON(netif_set_real_num_tx_queues(dev, txq));
    return 0;
}

void netdev_unbind_sb_channel(net_device* dev, net_device* sb_dev)
{
    // Clears both directions of the binding: the subordinate's own class map and the pointers to
    // it from the device's queues. Its num_tc is kept, so it remains a channel and can be bound
    // again.
    memset(sb_dev->tc_to_txq, 0, sizeof(sb_dev->tc_to_txq));
    memset(sb_dev->prio_tc_map, 0, sizeof(sb_dev->prio_tc_map));
    for (unsigned int i = dev->num_tx_queues; i-- > 0;) {
        netdev_queue* txq = netdev_get_tx_queue(dev, i);
        if (txq->sb_dev == sb_dev)
            txq->sb_dev = nullptr;
    }
}

namespace {

// Unbinds every subordinate device found on the device's queues, last
// queue first.
void netdev_unbind_all_sb_channels(net_device* dev)
{
    for (unsigned int i = dev->num_tx_queues; i-- > 0;) {
        netdev_queue* txq = netdev_get_tx_queue(dev, i);
        // One call clears the subordinate from every queue of dev, so later queues bound to the
        // same one are skipped.
        if (txq->sb_dev)
            netdev_unbind_sb_channel(dev, txq->sb_dev);
    }
}

}  // namespace

int netdev_set_num_tc(net_device* dev, u8 num_tc)
{
    if (num_tc > TC_MAX_QUEUE)
        return -EINVAL;
    // Bindings were made against the old classes, so they go before the number changes. The ranges
    // in tc_to_txq stay until netdev_set_tc_queue overwrites them.
    netdev_unbind_all_sb_channels(dev);
    dev->num_tc = num_tc;
    return 0;
}

int netdev_set_tc_queue(net_device* dev, u8 tc, u16 count, u16 offset)
{
    // netdev_set_num_tc must come first, as it sets this limit. A range is stored as given;
    // netif_setup_tc compares it with the transmit count when that count changes.
    if (tc >= dev->num_tc)
        return -EINVAL;
    dev->tc_to_txq[tc].count = count;
    dev->tc_to_txq[tc].offset = offset;
    return 0;
}

void netdev_reset_tc(net_device* dev)
{
    netdev_unbind_all_sb_channels(dev);
    dev->num_tc = 0;
    memset(dev->tc_to_txq, 0, sizeof(dev->tc_to_txq));
    memset(dev->prio_tc_map, 0, sizeof(dev->prio_tc_map));
}

int netdev_txq_to_tc(net_device* dev, unsigned int txq)
{
    if (!dev->num_tc)
        return 0;
    for (int i = 0; i < TC_MAX_QUEUE; i++) {
        const netdev_tc_txq* tc = &dev->tc_to_txq[i];
        // One unsigned comparison tests both ends. For offset 4 and count 4, queue 5 gives 1 < 4
        // and matches, while queue 2 wraps to a huge number and does not. A class with count 0
        // matches nothing.
        if (txq - tc->offset < tc->count)
            return i;
    }
    return -1;
}

int netdev_bind_sb_channel_queue(net_device* dev, net_device* sb_dev, u8 tc, u16 count, u16 offset)
{
    // The subordinate must first have got a nonzero channel from netdev_set_sb_channel, which
    // makes its num_tc negative.
    if (sb_dev->num_tc >= 0 || tc >= dev->num_tc)
        return -EINVAL;
    if (unsigned(offset) + count > dev->real_num_tx_queues)
        return -EINVAL;
    sb_dev->tc_to_txq[tc].count = count;
    sb_dev->tc_to_txq[tc].offset = offset;
    // Walks down from the last queue of the range to offset; a count of 0 binds none.
    for (unsigned int i = unsigned(offset) + count; i-- > offset;)
        netdev_get_tx_queue(dev, i)->sb_dev = sb_dev;
    return 0;
}

int netdev_set_sb_channel(net_device* dev, u16 channel)
{
    if (dev->num_tx_queues > 1)
        return -ENODEV;
    // A channel is stored as a negative num_tc: channel 3 becomes -3. Larger numbers could turn
    // positive, as 40000 would become 25536 and pass for a class count. Channel 0 gives 0, an
    // ordinary device.
    if (channel > 0x7fff)
        return -EINVAL;
    dev->num_tc = s16(-channel);
    return 0;
}

// One processor, counted once per core sibling group.
int netif_get_num_default_rss_queues() { return 1; }

}  // namespace orvek
