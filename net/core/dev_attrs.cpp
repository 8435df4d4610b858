// Single attributes of a registered device: MTU, transmit queue length,
// hardware address, group, carrier and protocol-down state from user space,
// port identity, the stacked index and operational state, presence, and the
// segmentation limits. Callers hold RTNL unless a function says otherwise.
#include "dev_internal.h"

#include <orvek/errno.h>
#include <orvek/inet.h>
#include <orvek/jiffies.h>
#include <orvek/net.h>
#include <orvek/netlink.h>
#include <orvek/pkt_sched.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Changes or reports one property of a device at a time, bringing in the driver and the notifier
// chain where they have a say. The MTU, address and carrier setters check that the device is
// present before they reach the driver. MTU and queue length are stored before the final vote and
// put back if it fails, while an address change is voted on beforehand. Hardware addresses have a
// lock of their own, shared by the user-facing setter and the getter. Presence and the dormant and
// testing marks are bits in dev->state, tested and changed in one step so that a repeat triggers
// nothing new.
constexpr unsigned long DEV_MAX_TX_QUEUE_LEN = 32767;
constexpr unsigned int TSO_LEGACY_MAX_SIZE = 65536;
constexpr unsigned int TSO_MAX_SIZE = 8 * 65535;

// The extra value is the old MTU for a change and the refused MTU for a rollback. Receivers are
// handed the embedded info, with the MTU beside it in the same structure.
int call_netdevice_notifiers_mtu(unsigned long val, net_device* dev, u32 arg)
{
    netdev_notifier_info_ext info = {.info = {.dev = dev, .extack = nullptr}, .ext = {.mtu = arg}};
    return call_netdevice_notifiers_info(val, &info.info);
}

}  // namespace

int dev_validate_mtu(net_device* dev, int new_mtu, netlink_ext_ack* extack)
{
    // The sign is tested first because the cast would turn -1 into 4294967295, which passes the
    // minimum check.
    if (new_mtu < 0 || unsigned(new_mtu) < dev->min_mtu) {
        nl_set_err_msg(extack, "mtu less than device minimum");
        return -EINVAL;
    }
    // A max_mtu of 0 means there is no upper limit.
    if (dev->max_mtu > 0 && unsigned(new_mtu) > dev->max_mtu) {
        nl_set_err_msg(extack, "mtu greater than device maximum");
        return -EINVAL;
    }
    return 0;
}

// With a driver hook, the store to dev->mtu is left to the hook. Nothing is validated or announced
// here; dev_set_mtu_ext does both.
int __dev_set_mtu(net_device* dev, int new_mtu)
{
    const net_device_ops* ops = dev->netdev_ops;
    if (ops->ndo_change_mtu)
        return ops->ndo_change_mtu(dev, new_mtu);
    WRITE_ONCE(dev->mtu, unsigned(new_mtu));
    return 0;
}

int dev_set_mtu_ext(net_device* dev, int new_mtu, netlink_ext_ack* extack)
{
    // Comes before validation and the presence check, so setting the current MTU succeeds even on
    // a detached device and tells nobody.
    if (unsigned(new_mtu) == dev->mtu)
        return 0;
    int err = dev_validate_mtu(dev, new_mtu, extack);
    if (err)
        return err;
    if (!netif_device_present(dev))
        return -ENODEV;
    // A refusal at this point needs no undoing, as the MTU has not changed yet.
    err = notifier_to_errno(call_netdevice_notifiers(NETDEV_PRECHANGEMTU, dev));
    if (err)
        return err;
    unsigned int orig_mtu = dev->mtu;
    err = __dev_set_mtu(dev, new_mtu);
    if (err)
        return err;
    err = notifier_to_errno(call_netdevice_notifiers_mtu(NETDEV_CHANGEMTU, dev, orig_mtu));
    if (err) {
        // Those who followed the change go back with the refused MTU as
        // the "previous" one.
        __dev_set_mtu(dev, int(orig_mtu));
        call_netdevice_notifiers_mtu(NETDEV_CHANGEMTU, dev, u32(new_mtu));
    }
    return err;
}

int dev_set_mtu(net_device* dev, int new_mtu)
{
    // Zeroed so that _msg stays null unless something sets it; the log line appears only for a
    // failure that came with a reason.
    netlink_ext_ack extack = {};
    int err = dev_set_mtu_ext(dev, new_mtu, &extack);
    if (err && extack._msg && net_ratelimit())
        pr_err("%s: %s\n", dev->name, extack._msg);
    return err;
}

int dev_change_tx_queue_len(net_device* dev, unsigned long new_len)
{
    unsigned int orig_len = dev->tx_queue_len;
    // Tested at full width before the cast to unsigned: 32767 is accepted, 32768 is refused.
    if (new_len > DEV_MAX_TX_QUEUE_LEN)
        return -ERANGE;
    if (new_len == orig_len)
        return 0;
    // Stored first so that the notifiers and the qdisc code work with the new length; if either
    // refuses, the old one is put back.
    WRITE_ONCE(dev->tx_queue_len, unsigned(new_len));
    int res = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGE_TX_QUEUE_LEN, dev));
    if (!res)
        res = dev_qdisc_change_tx_queue_len(dev);
    if (res) {
        netdev_printk(KERN_ERR, dev, "refused to change device tx_queue_len\n");
        WRITE_ONCE(dev->tx_queue_len, orig_len);
    }
    return res;
}

void dev_set_group(net_device* dev, int new_group) { dev->group = new_group; }

int dev_pre_changeaddr_notify(net_device* dev, const char* addr, netlink_ext_ack* extack)
{
    netdev_notifier_pre_changeaddr_info info = {
        .info = {.dev = dev, .extack = extack},
        .dev_addr = reinterpret_cast<const unsigned char*>(addr),
    };
    return notifier_to_errno(call_netdevice_notifiers_info(NETDEV_PRE_CHANGEADDR, &info.info));
}

int dev_set_mac_address(net_device* dev, sockaddr* sa, netlink_ext_ack* extack)
{
    const net_device_ops* ops = dev->netdev_ops;
    sockaddr* addr = sa;
    if (!ops->ndo_set_mac_address)
        return -EOPNOTSUPP;
    if (addr->sa_family != dev->type)
        return -EINVAL;
    if (!netif_device_present(dev))
        return -ENODEV;
    // The last point at which others can object; the result of the event sent after the change is
    // not looked at.
    int err = dev_pre_changeaddr_notify(dev, addr->sa_data, extack);
    if (err)
        return err;
    // Setting the address the device already has skips the driver but still marks it NET_ADDR_SET
    // and sends the event.
    if (memcmp(dev->dev_addr, addr->sa_data, dev->addr_len)) {
        err = ops->ndo_set_mac_address(dev, sa);
        if (err)
            return err;
    }
    dev->addr_assign_type = NET_ADDR_SET;
    call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    add_device_randomness(dev->dev_addr, dev->addr_len);
    return 0;
}

int dev_set_mac_address_user(net_device* dev, sockaddr* sa, netlink_ext_ack* extack)
{
    // Held for writing until the function returns, so dev_get_mac_address cannot copy a
    // half-written address.
    rwsem_write_guard guard(&netdev_addr_sem);
    return dev_set_mac_address(dev, sa, extack);
}

int dev_get_mac_address(sockaddr* sa, struct net* net, char* dev_name)
{
    sockaddr* addr = sa;
    // Taking the semaphore may sleep, so it comes before the RCU section, where sleeping is not
    // allowed. RCU keeps the device found by name alive while its address is copied.
    rwsem_read_guard guard(&netdev_addr_sem);
    rcu_read_guard rcu;
    net_device* dev = dev_get_by_name_rcu(net, dev_name);
    int ret = -ENODEV;
    if (dev) {
        // A device without an address yields zeros, not the caller's old bytes. A long address is
        // cut: with a 14-byte sa_data, only the first 14 of 20 bytes are copied.
        if (!dev->addr_len)
            memset(addr->sa_data, 0, sizeof(addr->sa_data));
        else
            memcpy(addr->sa_data, dev->dev_addr,
                   dev->addr_len < sizeof(addr->sa_data) ? dev->addr_len : sizeof(addr->sa_data));
        addr->sa_family = dev->type;
        ret = 0;
    }
    return ret;
}

int dev_change_carrier(net_device* dev, bool new_carrier)
{
    const net_device_ops* ops = dev->netdev_ops;
    if (!ops->ndo_change_carrier)
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    return ops->ndo_change_carrier(dev, new_carrier);
}

int dev_change_proto_down(net_device* dev, bool proto_down)
{
    if (!(dev->priv_flags & IFF_CHANGE_PROTO_DOWN))
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    // The carrier follows the flag: setting it takes the carrier off, clearing it turns the
    // carrier on.
    if (proto_down)
        netif_carrier_off(dev);
    else
        netif_carrier_on(dev);
    dev->proto_down = proto_down;
    return 0;
}

void dev_change_proto_down_reason(net_device* dev, unsigned long mask, u32 value)
{
    // A mask of 0 replaces the whole reason. Otherwise only the masked bits change: binary 0101
    // with mask 0011 and value 0010 becomes 0110.
    if (!mask) {
        dev->proto_down_reason = value;
        return;
    }
    dev->proto_down_reason = (dev->proto_down_reason & ~mask) | (value & mask);
}

int dev_get_phys_port_id(net_device* dev, netdev_phys_item_id* ppid)
{
    const net_device_ops* ops = dev->netdev_ops;
    if (!ops->ndo_get_phys_port_id)
        return -EOPNOTSUPP;
    return ops->ndo_get_phys_port_id(dev, ppid);
}

int dev_get_phys_port_name(net_device* dev, char* name, size_t len)
{
    const net_device_ops* ops = dev->netdev_ops;
    // Only -EOPNOTSUPP falls through to devlink; any other answer from the driver, success or
    // failure, is final.
    if (ops->ndo_get_phys_port_name) {
        int err = ops->ndo_get_phys_port_name(dev, name, len);
        if (err != -EOPNOTSUPP)
            return err;
    }
    return devlink_compat_phys_port_name_get(dev, name, len);
}

int dev_get_iflink(const net_device* dev)
{
    // Without a driver hook the device counts as its own link and its own index comes back.
    if (dev->netdev_ops && dev->netdev_ops->ndo_get_iflink)
        return dev->netdev_ops->ndo_get_iflink(dev);
    return dev->ifindex;
}

void netif_stacked_transfer_operstate(const net_device* rootdev, net_device* dev)
{
    // Both forms are true only if the bit really flipped, so an unchanged state fires no event.
    bool changed = rootdev->operstate == IF_OPER_DORMANT
                       ? !test_and_set_bit(LINK_STATE_DORMANT, &dev->state)
                       : test_and_clear_bit(LINK_STATE_DORMANT, &dev->state);
    if (changed)
        linkwatch_fire_event(dev);
    changed = rootdev->operstate == IF_OPER_TESTING ? !test_and_set_bit(LINK_STATE_TESTING, &dev->state)
                                                    : test_and_clear_bit(LINK_STATE_TESTING, &dev->state);
    if (changed)
        linkwatch_fire_event(dev);
    // NOCARRIER is inverted: a clear bit means carrier. It is tested first and so cleared even on
    // an uninitialized device, but the counter, event and watchdog are then skipped.
    if (!netif_carrier_ok(rootdev)) {
        netif_carrier_off(dev);
    } else if (test_and_clear_bit(LINK_STATE_NOCARRIER, &dev->state) && dev->reg_state != NETREG_UNINITIALIZED) {
        atomic_inc(&dev->carrier_up_count);
        linkwatch_fire_event(dev);
        if (netif_running(dev))
            __netdev_watchdog_up(dev);
    }
}

void netif_tx_stop_all_queues(net_device* dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* q = netdev_get_tx_queue(dev, i);
        // Stamped before the stop bit is set, so that the time since the last transmission counts
        // from now.
        WRITE_ONCE(q->trans_start, jiffies);
        set_bit(__QUEUE_STATE_DRV_XOFF, &q->state);
    }
}

void netif_tx_wake_all_queues(net_device* dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
}

void netif_device_detach(net_device* dev)
{
    // The bit is cleared first, so a device that is not running is marked absent too. Only the
    // call that flips it stops the queues.
    if (test_and_clear_bit(LINK_STATE_PRESENT, &dev->state) && netif_running(dev))
        netif_tx_stop_all_queues(dev);
}

void netif_device_attach(net_device* dev)
{
    // Mirrors netif_device_detach: attaching a device that is already present wakes nothing.
    if (!test_and_set_bit(LINK_STATE_PRESENT, &dev->state) && netif_running(dev)) {
        netif_tx_wake_all_queues(dev);
        __netdev_watchdog_up(dev);
    }
}

void netif_set_tso_max_size(net_device* dev, unsigned int size)
{
    // Capped at 524280. With gso_max_size at 200000 and gso_ipv4_max_size at 65536, a size of
    // 100000 lowers the first to 100000 and leaves the second alone; 30000 brings both to 30000.
    dev->tso_max_size = size < TSO_MAX_SIZE ? size : TSO_MAX_SIZE;
    if (size < READ_ONCE(dev->gso_max_size)) {
        WRITE_ONCE(dev->gso_max_size, size);
        if (size <= TSO_LEGACY_MAX_SIZE)
            WRITE_ONCE(dev->gso_ipv4_max_size, size);
    }
    if (size < READ_ONCE(dev->gso_ipv4_max_size))
        WRITE_ONCE(dev->gso_ipv4_max_size, size);
}

void netif_set_tso_max_segs(net_device* dev, unsigned int segs)
{
    dev->tso_max_segs = u16(segs);
    // Lowered but not raised here: setting 64 and then 128 leaves gso_max_segs at 64 if it began
    // higher, while tso_max_segs ends at 128.
    if (segs < READ_ONCE(dev->gso_max_segs))
        WRITE_ONCE(dev->gso_max_segs, u16(segs));
}

void netif_inherit_tso_max(net_device* to, const net_device* from)
{
    // Going through the setters also pulls the target's GSO limits down where the source's are
    // lower.
    netif_set_tso_max_size(to, from->tso_max_size);
    netif_set_tso_max_segs(to, from->tso_max_segs);
}

}  // namespace orvek
