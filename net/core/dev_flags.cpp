// Open and close (one device or a batch), interface flag changes requested
// by user space, the counted promiscuous and all-multicast modes, the push
// of receive filters into the driver, and the flag word user space reads.
//
// Ordering: LINK_STATE_START is set before the driver's operations run and
// IFF_UP only after they succeeded; on close the start bit goes before the
// queues stop and IFF_UP after ndo_stop. Everything runs under RTNL.
#include "dev_internal.h"

#include <orvek/bottom_half.h>
#include <orvek/errno.h>
#include <orvek/netpoll.h>
#include <orvek/pkt_sched.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/rtnetlink.h>

namespace orvek {

// Takes a device up and down and keeps its receive modes. A request from user space enters at
// dev_change_flags, which lets __dev_change_flags apply it and then has __dev_notify_flags report
// the difference from a snapshot taken before. Two flag words are kept: dev->flags holds what is
// in force, dev->gflags what user space asked for in the promiscuous and all-multicast modes. The
// counts dev->promiscuity and dev->allmulti add that wish to those of other users, and a mode ends
// when its count returns to zero.
int __dev_open(net_device* dev, netlink_ext_ack* extack)
{
    const net_device_ops* ops = dev->netdev_ops;
    ASSERT_RTNL();
    dev_addr_check(dev);
    if (!netif_device_present(dev)) {
        // A driver may have been attaching it just now: look once more.
        if (!netif_device_present(dev))
            return -ENODEV;
    }
    // Keeps netpoll from polling a half-opened device. Each way out below has to enable it again.
    netpoll_poll_disable(dev);
    // A listener can veto the open here. No state bit is set yet, so only netpoll has to be
    // undone.
    int ret = notifier_to_errno(call_netdevice_notifiers_extack(NETDEV_PRE_UP, dev, extack));
    if (ret) {
        netpoll_poll_enable(dev);
        return ret;
    }
    set_bit(LINK_STATE_START, &dev->state);
    if (ops->ndo_validate_addr) {
        ret = ops->ndo_validate_addr(dev);
        if (ret) {
            netpoll_poll_enable(dev);
            clear_bit(LINK_STATE_START, &dev->state);
            return ret;
        }
    }
    if (ops->ndo_open)
        ret = ops->ndo_open(dev);
    netpoll_poll_enable(dev);
    // Without an ndo_open, ret is still the 0 left by the steps before, and the open counts as
    // successful.
    if (ret) {
        clear_bit(LINK_STATE_START, &dev->state);
        return ret;
    }
    // Must come before dev_set_rx_mode, which returns without touching the driver while IFF_UP is
    // clear.
    dev->flags |= IFF_UP;
    dev_set_rx_mode(dev);
    dev_activate(dev);
    add_device_randomness(dev->dev_addr, dev->addr_len);
    return 0;
}

// Opening a device that is already up succeeds silently. The messages are sent here and not in
// __dev_open, because __dev_change_flags also opens through that function and leaves the
// announcing to its caller.
int dev_open(net_device* dev, netlink_ext_ack* extack)
{
    if (dev->flags & IFF_UP)
        return 0;
    int ret = __dev_open(dev, extack);
    if (ret < 0)
        return ret;
    rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL, 0, nullptr);
    call_netdevice_notifiers(NETDEV_UP, dev);
    return ret;
}

// Expects only devices that are up on the list. The work takes two passes so that the whole batch
// has lost its start bit before one dev_deactivate_many call stops the queues, and only then does
// a driver's stop run.
void __dev_close_many(list_head* head)
{
    ASSERT_RTNL();
    for (net_device* dev : netdev_entry_ptrs<&net_device::close_list>(head)) {
        netpoll_poll_disable(dev);
        call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
        clear_bit(LINK_STATE_START, &dev->state);
    }
    dev_deactivate_many(head);
    for (net_device* dev : netdev_entry_ptrs<&net_device::close_list>(head)) {
        // The result of ndo_stop is dropped: a close cannot fail, and IFF_UP is cleared whatever
        // the driver answers.
        if (dev->netdev_ops->ndo_stop)
            dev->netdev_ops->ndo_stop(dev);
        dev->flags &= ~IFF_UP;
        netpoll_poll_enable(dev);
    }
}

// With unlink false, the devices that were closed stay on the caller's list, and the caller has to
// take them off.
void dev_close_many(list_head* head, bool unlink)
{
    // Devices that are not up are only taken off the batch.
    for (net_device* dev : netdev_entry_ptrs<&net_device::close_list>(head)) {
        if (!(dev->flags & IFF_UP))
            list_del_init(&dev->close_list);
    }
    __dev_close_many(head);
    for (net_device* dev : netdev_entry_ptrs<&net_device::close_list>(head)) {
        rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL, 0, nullptr);
        call_netdevice_notifiers(NETDEV_DOWN, dev);
        if (unlink)
            list_del_init(&dev->close_list);
    }
}

void dev_close(net_device* dev)
{
    if (!(dev->flags & IFF_UP))
        return;
    // The list head lives on this stack frame, so the device must be unlinked before the return;
    // otherwise its close_list would point into dead stack memory.
    LIST_HEAD(single);
    list_add(&dev->close_list, &single);
    dev_close_many(&single, true);
    list_del(&single);
}

// The flags argument names the bit that changed, not its new value: the callers pass the same
// IFF_PROMISC on entering and on leaving, and the new state is in dev->flags.
void dev_change_rx_flags(net_device* dev, int flags)
{
    if (dev->netdev_ops->ndo_change_rx_flags)
        dev->netdev_ops->ndo_change_rx_flags(dev, flags);
}

// Adds inc to the count of promiscuous users. It does not push the filters itself, because
// __dev_set_rx_mode calls it and would be entered again; other callers do that when dev->flags
// changed.
int __dev_set_promiscuity(net_device* dev, int inc, bool notify)
{
    unsigned int old_flags = dev->flags;
    ASSERT_RTNL();
    // Unsigned arithmetic makes a negative inc wrap to a subtraction: 3 plus unsigned(-1) gives 2.
    unsigned int promiscuity = dev->promiscuity + unsigned(inc);
    dev->flags |= IFF_PROMISC;
    // Zero has two meanings. Going down, 1 - 1, the last user left; going up, 4294967295 + 1, the
    // count overflowed, and both flag and count stay as they were.
    if (promiscuity == 0) {
        if (inc < 0) {
            dev->flags &= ~IFF_PROMISC;
        } else {
            dev->flags = old_flags;
            netdev_printk(KERN_WARNING, dev,
                          "promiscuity touches roof, set promiscuity failed. promiscuity feature of device might "
                          "be broken.\n");
            return -EOVERFLOW;
        }
    }
    dev->promiscuity = promiscuity;
    // True only at the edges, such as 0 to 1 or 1 to 0. A step from 1 to 2 does not reach the
    // driver.
    if (dev->flags != old_flags) {
        netdev_printk(KERN_INFO, dev, "%s promiscuous mode\n", (dev->flags & IFF_PROMISC) ? "entered" : "left");
        dev_change_rx_flags(dev, IFF_PROMISC);
    }
    if (notify)
        __dev_notify_flags(dev, old_flags, IFF_PROMISC, 0, nullptr);
    return 0;
}

int dev_set_promiscuity(net_device* dev, int inc)
{
    unsigned int old_flags = dev->flags;
    int err = __dev_set_promiscuity(dev, inc, true);
    if (err < 0)
        return err;
    if (dev->flags != old_flags)
        dev_set_rx_mode(dev);
    return err;
}

// Counts like __dev_set_promiscuity, but pushes the filters itself when the mode is entered or
// left.
int __dev_set_allmulti(net_device* dev, int inc, bool notify)
{
    unsigned int old_flags = dev->flags;
    unsigned int old_gflags = dev->gflags;
    ASSERT_RTNL();
    unsigned int allmulti = dev->allmulti + unsigned(inc);
    dev->flags |= IFF_ALLMULTI;
    if (allmulti == 0) {
        if (inc < 0) {
            dev->flags &= ~IFF_ALLMULTI;
        } else {
            dev->flags = old_flags;
            netdev_printk(KERN_WARNING, dev,
                          "allmulti touches roof, set allmulti failed. allmulti feature of device might be "
                          "broken.\n");
            return -EOVERFLOW;
        }
    }
    dev->allmulti = allmulti;
    if (dev->flags ^ old_flags) {
        netdev_printk(KERN_INFO, dev, "%s allmulticast mode\n", (dev->flags & IFF_ALLMULTI) ? "entered" : "left");
        dev_change_rx_flags(dev, IFF_ALLMULTI);
        dev_set_rx_mode(dev);
        if (notify)
            __dev_notify_flags(dev, old_flags, dev->gflags ^ old_gflags, 0, nullptr);
    }
    return 0;
}

int dev_set_allmulti(net_device* dev, int inc) { return __dev_set_allmulti(dev, inc, true); }

void __dev_set_rx_mode(net_device* dev)
{
    // Nothing is lost by returning here for a closed device: __dev_open pushes the filters once it
    // is up.
    if (!(dev->flags & IFF_UP) || !netif_device_present(dev))
        return;
    if (!(dev->priv_flags & IFF_UNICAST_FLT)) {
        // A device that cannot filter secondary unicast addresses listens to
        // everything while it has any.
        if (!list_empty(&dev->uc_list.list) && !dev->uc_promisc) {
            __dev_set_promiscuity(dev, 1, false);
            // Remembers that one count is held. A second secondary address then adds nothing, and
            // the count is given back once, when the list is empty.
            dev->uc_promisc = true;
        } else if (list_empty(&dev->uc_list.list) && dev->uc_promisc) {
            __dev_set_promiscuity(dev, -1, false);
            dev->uc_promisc = false;
        }
    }
    if (dev->netdev_ops->ndo_set_rx_mode)
        dev->netdev_ops->ndo_set_rx_mode(dev);
}

void dev_set_rx_mode(net_device* dev)
{
    local_bh_disable();
    __dev_set_rx_mode(dev);
    local_bh_enable();
}

unsigned int dev_get_flags(const net_device* dev)
{
    // Promiscuous and all-multicast are reported as user space set them. A kernel user that raised
    // the count to 1 sets IFF_PROMISC in dev->flags, yet it does not show here.
    unsigned int flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)) |
                         (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
    if (netif_running(dev)) {
        if (netif_oper_up(dev))
            flags |= IFF_RUNNING;
        if (netif_carrier_ok(dev))
            flags |= IFF_LOWER_UP;
        if (netif_dormant(dev))
            flags |= IFF_DORMANT;
    }
    return flags;
}

int __dev_change_flags(net_device* dev, unsigned int flags, netlink_ext_ack* extack)
{
    unsigned int old_flags = dev->flags;
    ASSERT_RTNL();
    // Only the first group is taken straight from the request. The bits in the second keep their
    // present value, as IFF_UP and the two counted modes are changed by the steps below.
    dev->flags = (flags & (IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC | IFF_MULTICAST | IFF_PORTSEL |
                           IFF_AUTOMEDIA)) |
                 (dev->flags & (IFF_UP | IFF_VOLATILE | IFF_PROMISC | IFF_ALLMULTI));
    if ((old_flags ^ flags) & IFF_MULTICAST)
        dev_change_rx_flags(dev, IFF_MULTICAST);
    dev_set_rx_mode(dev);

    int ret = 0;
    if ((old_flags ^ flags) & IFF_UP) {
        if (old_flags & IFF_UP) {
            LIST_HEAD(single);
            list_add(&dev->close_list, &single);
            __dev_close_many(&single);
            list_del_init(&dev->close_list);
        } else {
            ret = __dev_open(dev, extack);
        }
    }
    // User space has a single vote, recorded in gflags. With one kernel user the count is 1;
    // setting the flag makes it 2, setting it again changes nothing, and clearing it returns to 1,
    // so the device stays promiscuous.
    if ((flags ^ dev->gflags) & IFF_PROMISC) {
        int inc = (flags & IFF_PROMISC) ? 1 : -1;
        unsigned int before = dev->flags;
        dev->gflags ^= IFF_PROMISC;
        if (__dev_set_promiscuity(dev, inc, false) >= 0 && dev->flags != before)
            dev_set_rx_mode(dev);
    }
    if ((flags ^ dev->gflags) & IFF_ALLMULTI) {
        int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
        dev->gflags ^= IFF_ALLMULTI;
        __dev_set_allmulti(dev, inc, false);
    }
    return ret;
}

void __dev_notify_flags(net_device* dev, unsigned int old_flags, unsigned int gchanges, u32 portid,
                        const nlmsghdr* nlh)
{
    unsigned int changes = dev->flags ^ old_flags;
    if (gchanges)
        rtmsg_ifinfo(RTM_NEWLINK, dev, gchanges, GFP_ATOMIC, portid, nlh);
    if (changes & IFF_UP) {
        if (dev->flags & IFF_UP)
            call_netdevice_notifiers(NETDEV_UP, dev);
        else
            call_netdevice_notifiers(NETDEV_DOWN, dev);
    }
    // NETDEV_CHANGE is for other flags changing on a device that is up: toggling IFF_NOARP sends
    // it, a plain open sends only NETDEV_UP.
    if ((dev->flags & IFF_UP) && (changes & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_VOLATILE))) {
        netdev_notifier_change_info change_info = {.info = {.dev = dev, .extack = nullptr},
                                                   .flags_changed = changes};
        call_netdevice_notifiers_info(NETDEV_CHANGE, &change_info.info);
    }
}

int dev_change_flags(net_device* dev, unsigned int flags, netlink_ext_ack* extack)
{
    unsigned int old_flags = dev->flags;
    unsigned int old_gflags = dev->gflags;
    int ret = __dev_change_flags(dev, flags, extack);
    if (ret < 0)
        return ret;
    // gflags must be included: when the user's vote takes the promiscuity count from 1 to 2,
    // dev->flags stays the same and only gflags shows the change.
    unsigned int changes = (old_flags ^ dev->flags) | (old_gflags ^ dev->gflags);
    __dev_notify_flags(dev, old_flags, changes, 0, nullptr);
    return ret;
}

}  // namespace orvek
