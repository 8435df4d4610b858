// The sysfs view of network devices: class "net", one directory per device
// with its attribute files and "statistics", and a "queues" directory with
// one directory per real transmit queue (and per receive queue when the
// driver gives a receive-queue group).
//
// Locking: plain fields are read without locks. Writes, and the reads that
// need consistent device state, take RTNL with a try-lock and restart the
// system call when it is held, so that a sysfs access never blocks against
// an unregistration that holds RTNL while it waits for sysfs users. Queue
// directories change under RTNL.
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/ethtool.h>
#include <orvek/jiffies.h>
#include <orvek/kobject.h>
#include <orvek/kstrtox.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/nsproxy.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

namespace orvek {

namespace {

// Registered, or not yet registered: the attributes of a device on its way
// out answer -EINVAL.
bool dev_isalive(const net_device* dev) { return READ_ONCE(dev->reg_state) <= NETREG_REGISTERED; }

// Shorthand used by the handlers below: sysfs hands over the generic device, which is embedded in
// the net_device, so no lookup is involved.
net_device* to_ndev(device* d) { return to_net_dev(d); }

using format_fn = ssize_t (*)(const net_device* dev, char* buf);

// The shared read path. The state is tested once and no lock holds it afterwards, so this suits
// formatters that read single fields; reads that must see a consistent device go through RTNL
// instead. The result of format, a byte count or a negative errno, is passed on unchanged.
ssize_t netdev_show(device* d, char* buf, format_fn format)
{
    const net_device* ndev = to_ndev(d);
    return dev_isalive(ndev) ? format(ndev, buf) : -EINVAL;
}

// The common store: capability, number (any base), RTNL without waiting,
// then the setter on a live device. The written length, the parse or setter
// error, or 0 for a device no longer alive.
ssize_t netdev_store(device* d, const char* buf, size_t len, int (*set)(net_device* dev, unsigned long val))
{
    net_device* netdev = to_ndev(d);
    // The capability is needed in the user namespace that owns the device's network namespace, so
    // the root of a container may write to its own devices. Attributes that need more call
    // capable() before they come here.
    if (!ns_capable(dev_net(netdev)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    unsigned long new_value;
    // Base 0 picks the base from the prefix: "1500", "0x5dc" and "02734" all give 1500. Parsing
    // comes before the lock, so malformed input fails without touching RTNL.
    ssize_t ret = kstrtoul(buf, 0, &new_value);
    if (ret)
        return ret;
    // A restarted write runs the whole function again from the capability check on, which is
    // harmless because nothing has been changed up to here.
    if (!rtnl_trylock())
        return restart_syscall();
    // Tested under RTNL, not before it: unregistration holds RTNL too, so the answer stays true
    // until the unlock and the setter can't run on a device that leaves meanwhile.
    if (dev_isalive(netdev)) {
        ret = set(netdev, new_value);
        // Setters return 0 for success, but a sysfs write must report the bytes it consumed. The
        // full length includes a trailing newline, so the writer has nothing left to send.
        if (ret == 0)
            ret = ssize_t(len);
    }
    rtnl_unlock();
    return ret;
}

// The field name serves as the member and as the prefix of the function. The format must be a
// string literal, because the newline is joined to it at compile time, and it must match the
// member's type. NETDEV_SHOW(mtu, "%d") gives mtu_show, which prints 1500 as "1500\n".
#define NETDEV_SHOW(field, fmt)                                                                          \
    ssize_t field##_show(device* d, device_attribute*, char* buf)                                      \
    {                                                                                                  \
        return netdev_show(d, buf,                                                                     \
                           [](const net_device* n, char* b) -> ssize_t { return sysfs_emit(b, fmt "\n", n->field); }); \
    }
// Needs the matching _show function to be declared above its use. The store pointer is null, so
// this form belongs with read-only modes.
#define DEV_ATTR(field, mode) device_attribute dev_attr_##field = {{#field, mode}, field##_show, nullptr}
// Needs both the _show and the _store function above its use. That is why a writable attribute is
// defined after its store function and not next to its NETDEV_SHOW.
#define DEV_ATTR_RW(field) device_attribute dev_attr_##field = {{#field, 0644}, field##_show, field##_store}

// Generates group_show, used by the attribute written out below.
NETDEV_SHOW(group, "%d")
int change_group(net_device* dev, unsigned long val)
{
    // Runs under RTNL through netdev_store and can't fail, so the write succeeds on any live
    // device.
    dev_set_group(dev, int(val));
    return 0;
}
ssize_t group_store(device* d, device_attribute*, const char* buf, size_t len)
{
    return netdev_store(d, buf, len, change_group);
}
// Written out by hand because the file is called netdev_group while the member is group; the
// macros would give both the same name.
device_attribute dev_attr_netdev_group = {{"netdev_group", 0644}, group_show, group_store};

NETDEV_SHOW(type, "%d")
DEV_ATTR(type, 0444);
// The # flag adds the prefix for nonzero values only: 16 reads as "0x10" and 0 reads as "0".
NETDEV_SHOW(dev_id, "%#x")
DEV_ATTR(dev_id, 0444);
NETDEV_SHOW(dev_port, "%d")
DEV_ATTR(dev_port, 0444);
NETDEV_SHOW(ifindex, "%d")
DEV_ATTR(ifindex, 0444);
NETDEV_SHOW(addr_assign_type, "%d")
DEV_ATTR(addr_assign_type, 0444);
NETDEV_SHOW(addr_len, "%d")
DEV_ATTR(addr_len, 0444);
NETDEV_SHOW(link_mode, "%d")
DEV_ATTR(link_mode, 0444);
// These six have writable files. Only the show halves are generated here; each attribute object
// follows its store function further down.
NETDEV_SHOW(mtu, "%d")
NETDEV_SHOW(flags, "%#x")
NETDEV_SHOW(tx_queue_len, "%d")
NETDEV_SHOW(gro_flush_timeout, "%lu")
NETDEV_SHOW(napi_defer_hard_irqs, "%d")
NETDEV_SHOW(proto_down, "%d")

ssize_t iflink_show(device* d, device_attribute*, char* buf)
{
    // The value is computed by a call and not read from a member, so the macro doesn't fit. There
    // is no liveness test, so this file also answers for a device on its way out.
    return sysfs_emit(buf, "%d\n", dev_get_iflink(to_ndev(d)));
}
DEV_ATTR(iflink, 0444);

ssize_t name_assign_type_show(device* d, device_attribute*, char* buf)
{
    return netdev_show(d, buf, [](const net_device* n, char* b) -> ssize_t {
        // Zero is reported as -EINVAL and not printed, so a reader who gets a number knows it is
        // nonzero.
        return n->name_assign_type ? sysfs_emit(b, "%d\n", n->name_assign_type) : -EINVAL;
    });
}
DEV_ATTR(name_assign_type, 0444);

ssize_t address_show(device* d, device_attribute*, char* buf)
{
    // The length comes from the device, so link types with addresses longer or shorter than
    // Ethernet's print in full.
    return netdev_show(d, buf, [](const net_device* n, char* b) { return sysfs_format_mac(b, n->dev_addr, n->addr_len); });
}
DEV_ATTR(address, 0444);

ssize_t broadcast_show(device* d, device_attribute*, char* buf)
{
    // The * takes the byte count from the argument before the pointer, and C separates the bytes
    // with colons: the three bytes 1, 2, 3 print as "01:02:03".
    return netdev_show(
        d, buf, [](const net_device* n, char* b) -> ssize_t { return sysfs_emit(b, "%*phC\n", n->addr_len, n->broadcast); });
}
DEV_ATTR(broadcast, 0444);

// Speed and duplex come from the driver's link settings while the device
// runs; RTNL is only tried, so a read never waits on an unregistration.
ssize_t link_setting_show(device* d, char* buf, ssize_t (*format)(const ethtool_link_ksettings&, char*))
{
    net_device* netdev = to_ndev(d);
    // A driver without the operation is turned away before RTNL is tried, so such reads cost
    // neither a lock nor a restart.
    if (!netdev->ethtool_ops->get_link_ksettings)
        return -EINVAL;
    if (!rtnl_trylock())
        return restart_syscall();
    ssize_t ret = -EINVAL;
    // The result stays -EINVAL unless the device is alive, is running and the driver answers. The
    // driver's own error code is not passed on, so readers see one error for all three cases.
    if (dev_isalive(netdev) && netif_running(netdev)) {
        ethtool_link_ksettings cmd;
        if (!__ethtool_get_link_ksettings(netdev, &cmd))
            ret = format(cmd, buf);
    }
    rtnl_unlock();
    return ret;
}
ssize_t speed_show(device* d, device_attribute*, char* buf)
{
    return link_setting_show(d, buf, [](const ethtool_link_ksettings& ks, char* b) -> ssize_t {
        // The speed is an unsigned 32-bit number. The cast makes the all-ones value that stands
        // for an unknown speed print as -1 and not as 4294967295.
        return sysfs_emit(b, "%d\n", int(ks.base.speed));
    });
}
DEV_ATTR(speed, 0444);
ssize_t duplex_show(device* d, device_attribute*, char* buf)
{
    return link_setting_show(d, buf, [](const ethtool_link_ksettings& ks, char* b) -> ssize_t {
        // Anything other than the two known values reads as "unknown", so an unexpected value from
        // a driver doesn't make the read fail.
        const char* duplex = ks.base.duplex == DUPLEX_HALF ? "half" : ks.base.duplex == DUPLEX_FULL ? "full" : "unknown";
        return sysfs_emit(b, "%s\n", duplex);
    });
}
DEV_ATTR(duplex, 0444);

// The link-state bits mean something only while the device runs.
ssize_t running_bit_show(device* d, char* buf, bool (*bit)(const net_device*))
{
    net_device* n = to_ndev(d);
    // A stopped device gives -EINVAL and not 0, so a reader can tell "no carrier" from "not
    // running". No lock is taken, so the answer is a snapshot that may be out of date on return.
    if (!dev_isalive(n) || !netif_running(n))
        return -EINVAL;
    return sysfs_emit(buf, "%d\n", bit(n) ? 1 : 0);
}
ssize_t dormant_show(device* d, device_attribute*, char* buf) { return running_bit_show(d, buf, netif_dormant); }
DEV_ATTR(dormant, 0444);
ssize_t testing_show(device* d, device_attribute*, char* buf) { return running_bit_show(d, buf, netif_testing); }
DEV_ATTR(testing, 0444);
ssize_t carrier_show(device* d, device_attribute*, char* buf) { return running_bit_show(d, buf, netif_carrier_ok); }
int change_carrier(net_device* dev, unsigned long val)
{
    // Called with RTNL held, under which devices are opened and closed, so the device can't stop
    // between this test and the change.
    if (!netif_running(dev))
        return -EINVAL;
    // Any nonzero number means on: "5" has the same effect as "1".
    return dev_change_carrier(dev, val != 0);
}
ssize_t carrier_store(device* d, device_attribute*, const char* buf, size_t len)
{
    // Refused before the value is even parsed.
    if (!to_ndev(d)->netdev_ops->ndo_change_carrier)
        return -EOPNOTSUPP;
    // The capability check happens in here, after the test for the operation. An unprivileged
    // writer therefore gets -EOPNOTSUPP on a device that lacks it and -EPERM on one that has it.
    return netdev_store(d, buf, len, change_carrier);
}
DEV_ATTR_RW(carrier);

// Indexed by the operstate value, so the order must follow the IF_OPER_ constants; IF_OPER_DOWN,
// for one, must land on "down".
const char* const operstates[] = {"unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up"};

ssize_t operstate_show(device* d, device_attribute*, char* buf)
{
    return netdev_show(d, buf, [](const net_device* n, char* b) -> ssize_t {
        // Read once into a local, because the state can change without a lock: the value tested
        // against the bound must be the one used as the index.
        unsigned char state = READ_ONCE(n->operstate);
        // A stopped device reads as "down" whatever state was last stored in it.
        if (!netif_running(n))
            state = IF_OPER_DOWN;
        // With seven names, 0 to 6 are printed and 7 or more gives -EINVAL. A new state needs a
        // name in the table before it can be shown.
        if (state >= sizeof(operstates) / sizeof(operstates[0]))
            return -EINVAL;
        return sysfs_emit(b, "%s\n", operstates[state]);
    });
}
DEV_ATTR(operstate, 0444);

ssize_t carrier_changes_show(device* d, device_attribute*, char* buf)
{
    const net_device* n = to_ndev(d);
    // The two counters are read one after the other, so a carrier change in between can make the
    // sum differ slightly from the two separate files. No liveness test is made here or in those
    // files.
    return sysfs_emit(buf, "%d\n", atomic_read(&n->carrier_up_count) + atomic_read(&n->carrier_down_count));
}
DEV_ATTR(carrier_changes, 0444);
ssize_t carrier_up_count_show(device* d, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", atomic_read(&to_ndev(d)->carrier_up_count));
}
DEV_ATTR(carrier_up_count, 0444);
ssize_t carrier_down_count_show(device* d, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", atomic_read(&to_ndev(d)->carrier_down_count));
}
DEV_ATTR(carrier_down_count, 0444);

ssize_t ifalias_show(device* d, device_attribute*, char* buf)
{
    net_device* n = to_ndev(d);
    if (!dev_isalive(n))
        return -EINVAL;
    char tmp[IFALIASZ];
    // The alias is copied into a local buffer first, so the formatting below works on text that
    // can't change under it.
    ssize_t ret = dev_get_alias(n, tmp, sizeof(tmp));
    // Only a positive length is printed with a newline. Zero passes through as an empty read, and
    // a negative value as the error.
    if (ret > 0)
        ret = sysfs_emit(buf, "%s\n", tmp);
    return ret;
}
ssize_t ifalias_store(device* d, device_attribute*, const char* buf, size_t len)
{
    // The value is text, so netdev_store with its number parsing can't be used. The same steps are
    // repeated here in the same order: capability, input, RTNL, liveness.
    net_device* netdev = to_ndev(d);
    if (!ns_capable(dev_net(netdev)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    size_t count = len;
    // Drops the single newline that echo adds. Writing "uplink\n" has len 7 and stores the 6
    // characters of "uplink". A lone newline passes on a count of 0. The test for count > 0 keeps
    // an empty write from reading before the buffer.
    if (count > 0 && buf[count - 1] == '\n')
        --count;
    if (!rtnl_trylock())
        return restart_syscall();
    ssize_t ret = 0;
    if (dev_isalive(netdev)) {
        ret = dev_set_alias(netdev, buf, count);
        if (ret >= 0) {
            // Reports len and not count: with the stripped count the writer would see a short
            // write and send the newline again as a new alias.
            ret = ssize_t(len);
            // Listeners are told only after a successful change and while RTNL is still held, so
            // they look at the device in the state just written.
            netdev_state_change(netdev);
        }
    }
    rtnl_unlock();
    return ret;
}
DEV_ATTR_RW(ifalias);

// Adapts dev_set_mtu to the setter signature of netdev_store. Its error, for example for a size
// the device refuses, goes back to the writer as it is.
int change_mtu(net_device* dev, unsigned long val) { return dev_set_mtu(dev, int(val)); }
ssize_t mtu_store(device* d, device_attribute*, const char* buf, size_t len)
{
    return netdev_store(d, buf, len, change_mtu);
}
DEV_ATTR_RW(mtu);

// The null argument is the place for an extended error report; a sysfs write can answer with an
// errno only.
int change_flags(net_device* dev, unsigned long val) { return dev_change_flags(dev, unsigned(val), nullptr); }
ssize_t flags_store(device* d, device_attribute*, const char* buf, size_t len)
{
    return netdev_store(d, buf, len, change_flags);
}
DEV_ATTR_RW(flags);

int change_tx_queue_len(net_device* dev, unsigned long val) { return dev_change_tx_queue_len(dev, val); }
ssize_t tx_queue_len_store(device* d, device_attribute*, const char* buf, size_t len)
{
    // This asks for the capability in the initial user namespace, on top of the namespace check in
    // netdev_store. The root of a container passes that one but fails here. The two NAPI tunables
    // below do the same.
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    return netdev_store(d, buf, len, change_tx_queue_len);
}
DEV_ATTR_RW(tx_queue_len);

int change_gro_flush_timeout(net_device* dev, unsigned long val)
{
    // The show function reads this member without RTNL, so the value is stored in one access. RTNL
    // in netdev_store only keeps writers apart.
    WRITE_ONCE(dev->gro_flush_timeout, val);
    return 0;
}
ssize_t gro_flush_timeout_store(device* d, device_attribute*, const char* buf, size_t len)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    return netdev_store(d, buf, len, change_gro_flush_timeout);
}
DEV_ATTR_RW(gro_flush_timeout);

int change_napi_defer_hard_irqs(net_device* dev, unsigned long val)
{
    // Stored in one access for the same reason as gro_flush_timeout: holding RTNL doesn't keep
    // readers out.
    WRITE_ONCE(dev->napi_defer_hard_irqs, u32(val));
    return 0;
}
ssize_t napi_defer_hard_irqs_store(device* d, device_attribute*, const char* buf, size_t len)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    return netdev_store(d, buf, len, change_napi_defer_hard_irqs);
}
DEV_ATTR_RW(napi_defer_hard_irqs);

// Takes any nonzero number as true, like the carrier file.
int change_proto_down(net_device* dev, unsigned long val) { return dev_change_proto_down(dev, val != 0); }
ssize_t proto_down_store(device* d, device_attribute*, const char* buf, size_t len)
{
    return netdev_store(d, buf, len, change_proto_down);
}
DEV_ATTR_RW(proto_down);

ssize_t phys_port_id_show(device* d, device_attribute*, char* buf)
{
    net_device* netdev = to_ndev(d);
    // -EOPNOTSUPP tells a driver that has no such id from a device on its way out, which gives
    // -EINVAL below.
    if (!netdev->netdev_ops->ndo_get_phys_port_id)
        return -EOPNOTSUPP;
    if (!rtnl_trylock())
        return restart_syscall();
    ssize_t ret = -EINVAL;
    if (dev_isalive(netdev)) {
        netdev_phys_item_id ppid;
        ret = dev_get_phys_port_id(netdev, &ppid);
        // N prints the bytes as hex without separators, with the count taken from id_len: the
        // three bytes 0, 27, 33 give "001b21".
        if (!ret)
            ret = sysfs_emit(buf, "%*phN\n", ppid.id_len, ppid.id);
    }
    rtnl_unlock();
    return ret;
}
DEV_ATTR(phys_port_id, 0444);

ssize_t phys_port_name_show(device* d, device_attribute*, char* buf)
{
    net_device* netdev = to_ndev(d);
    // The name can come from the driver or from the devlink port, so the read is refused early
    // only when both are absent.
    if (!netdev->netdev_ops->ndo_get_phys_port_name && !netdev->devlink_port)
        return -EOPNOTSUPP;
    if (!rtnl_trylock())
        return restart_syscall();
    ssize_t ret = -EINVAL;
    if (dev_isalive(netdev)) {
        char name[IFNAMSIZ];
        // The buffer holds IFNAMSIZ bytes including the terminator, and its size is handed over as
        // the limit. An error from the lookup replaces -EINVAL and reaches the reader.
        ret = dev_get_phys_port_name(netdev, name, sizeof(name));
        if (!ret)
            ret = sysfs_emit(buf, "%s\n", name);
    }
    rtnl_unlock();
    return ret;
}
DEV_ATTR(phys_port_name, 0444);

ssize_t phys_switch_id_show(device* d, device_attribute*, char* buf)
{
    net_device* netdev = to_ndev(d);
    // As with the port name, either of two sources is enough to go on and try RTNL.
    if (!netdev->netdev_ops->ndo_get_port_parent_id && !netdev->devlink_port)
        return -EOPNOTSUPP;
    if (!rtnl_trylock())
        return restart_syscall();
    ssize_t ret = -EINVAL;
    if (dev_isalive(netdev)) {
        netdev_phys_item_id ppid = {};
        ret = dev_get_port_parent_id(netdev, &ppid, false);
        if (!ret)
            ret = sysfs_emit(buf, "%*phN\n", ppid.id_len, ppid.id);
    }
    rtnl_unlock();
    return ret;
}
DEV_ATTR(phys_switch_id, 0444);

ssize_t threaded_show(device* d, device_attribute*, char* buf)
{
    net_device* netdev = to_ndev(d);
    if (!rtnl_trylock())
        return restart_syscall();
    // Read under RTNL, which the store path also holds while it switches the mode, so a read can't
    // see a switch half done.
    ssize_t ret = dev_isalive(netdev) ? sysfs_emit(buf, "%d\n", netdev->threaded ? 1 : 0) : -EINVAL;
    rtnl_unlock();
    return ret;
}
int modify_napi_threaded(net_device* dev, unsigned long val)
{
    // A device without NAPI instances has nothing to run in threads. Unlike carrier and
    // proto_down, this file takes only 0 and 1: "2" gives -EOPNOTSUPP and is not read as true.
    if (list_empty(&dev->napi_list) || (val != 0 && val != 1))
        return -EOPNOTSUPP;
    return dev_set_threaded(dev, val != 0);
}
ssize_t threaded_store(device* d, device_attribute*, const char* buf, size_t len)
{
    return netdev_store(d, buf, len, modify_napi_threaded);
}
DEV_ATTR_RW(threaded);

// An attribute defined above shows up in sysfs only if it is listed here, and the list must end
// with the null entry.
attribute* net_class_attrs[] = {
    &dev_attr_netdev_group.attr,
    &dev_attr_type.attr,
    &dev_attr_dev_id.attr,
    &dev_attr_dev_port.attr,
    &dev_attr_iflink.attr,
    &dev_attr_ifindex.attr,
    &dev_attr_name_assign_type.attr,
    &dev_attr_addr_assign_type.attr,
    &dev_attr_addr_len.attr,
    &dev_attr_link_mode.attr,
    &dev_attr_address.attr,
    &dev_attr_broadcast.attr,
    &dev_attr_speed.attr,
    &dev_attr_duplex.attr,
    &dev_attr_dormant.attr,
    &dev_attr_testing.attr,
    &dev_attr_operstate.attr,
    &dev_attr_carrier_changes.attr,
    &dev_attr_ifalias.attr,
    &dev_attr_carrier.attr,
    &dev_attr_mtu.attr,
    &dev_attr_flags.attr,
    &dev_attr_tx_queue_len.attr,
    &dev_attr_gro_flush_timeout.attr,
    &dev_attr_napi_defer_hard_irqs.attr,
    &dev_attr_phys_port_id.attr,
    &dev_attr_phys_port_name.attr,
    &dev_attr_phys_switch_id.attr,
    &dev_attr_proto_down.attr,
    &dev_attr_carrier_up_count.attr,
    &dev_attr_carrier_down_count.attr,
    &dev_attr_threaded.attr,
    nullptr,
};
// The group has no name, so its files sit directly in the device's directory. They reach each
// device through dev_groups of the class.
const attribute_group net_class_group = {.attrs = net_class_attrs};
const attribute_group* net_class_groups[] = {&net_class_group, nullptr};

// ---- "statistics" ----

ssize_t netstat_show(device* d, char* buf, size_t offset)
{
    net_device* dev = to_ndev(d);
    if (!dev_isalive(dev))
        return -EINVAL;
    rtnl_link_stats64 temp;
    // Each read gathers the whole set of counters and prints one of them, so two files read in
    // turn come from different moments. The local temp is storage for the call; the returned
    // pointer is what must be used.
    const rtnl_link_stats64* stats = dev_get_stats(dev, &temp);
    // The offset must be that of a u64 member of rtnl_link_stats64, since the bytes are read as
    // one. With rx_packets at offset 0, tx_packets is found at offset 8.
    return sysfs_emit(buf, "%llu\n", *reinterpret_cast<const u64*>(reinterpret_cast<const char*>(stats) + offset));
}

// One name gives the function, the file and the struct member; offsetof makes a misspelt member a
// compile error. The last line brings its own semicolon, so the uses below have none. A new
// counter must also be added to netstat_attrs.
#define NETSTAT_ENTRY(name)                                                                              \
    ssize_t name##_show(device* d, device_attribute*, char* buf)                                       \
    {                                                                                                  \
        return netstat_show(d, buf, offsetof(rtnl_link_stats64, name));                                \
    }                                                                                                  \
    device_attribute dev_attr_##name = {{#name, 0444}, name##_show, nullptr};

NETSTAT_ENTRY(rx_packets)
NETSTAT_ENTRY(tx_packets)
NETSTAT_ENTRY(rx_bytes)
NETSTAT_ENTRY(tx_bytes)
NETSTAT_ENTRY(rx_errors)
NETSTAT_ENTRY(tx_errors)
NETSTAT_ENTRY(rx_dropped)
NETSTAT_ENTRY(tx_dropped)
NETSTAT_ENTRY(multicast)
NETSTAT_ENTRY(collisions)
NETSTAT_ENTRY(rx_length_errors)
NETSTAT_ENTRY(rx_over_errors)
NETSTAT_ENTRY(rx_crc_errors)
NETSTAT_ENTRY(rx_frame_errors)
NETSTAT_ENTRY(rx_fifo_errors)
NETSTAT_ENTRY(rx_missed_errors)
NETSTAT_ENTRY(tx_aborted_errors)
NETSTAT_ENTRY(tx_carrier_errors)
NETSTAT_ENTRY(tx_fifo_errors)
NETSTAT_ENTRY(tx_heartbeat_errors)
NETSTAT_ENTRY(tx_window_errors)
NETSTAT_ENTRY(rx_compressed)
NETSTAT_ENTRY(tx_compressed)
NETSTAT_ENTRY(rx_nohandler)
#undef NETSTAT_ENTRY

attribute* netstat_attrs[] = {
    &dev_attr_rx_packets.attr,        &dev_attr_tx_packets.attr,         &dev_attr_rx_bytes.attr,
    &dev_attr_tx_bytes.attr,          &dev_attr_rx_errors.attr,          &dev_attr_tx_errors.attr,
    &dev_attr_rx_dropped.attr,        &dev_attr_tx_dropped.attr,         &dev_attr_multicast.attr,
    &dev_attr_collisions.attr,        &dev_attr_rx_length_errors.attr,   &dev_attr_rx_over_errors.attr,
    &dev_attr_rx_crc_errors.attr,     &dev_attr_rx_frame_errors.attr,    &dev_attr_rx_fifo_errors.attr,
    &dev_attr_rx_missed_errors.attr,  &dev_attr_tx_aborted_errors.attr,  &dev_attr_tx_carrier_errors.attr,
    &dev_attr_tx_fifo_errors.attr,    &dev_attr_tx_heartbeat_errors.attr, &dev_attr_tx_window_errors.attr,
    &dev_attr_rx_compressed.attr,     &dev_attr_tx_compressed.attr,      &dev_attr_rx_nohandler.attr,
    nullptr,
};
// The name makes sysfs put these files in a subdirectory. This group is not in net_class_groups:
// netdev_register_kobject places it in the device's own group list.
const attribute_group netstat_group = {.name = "statistics", .attrs = netstat_attrs};

#undef NETDEV_SHOW
#undef DEV_ATTR
#undef DEV_ATTR_RW

}  // namespace

// ---- Queue directories ----

namespace {

// Wraps the generic attribute together with handlers that take a typed queue. sysfs knows only the
// embedded attr, from which the dispatchers below get back to this struct.
struct netdev_queue_attribute {
    attribute attr;
    ssize_t (*show)(netdev_queue* queue, char* buf);
    ssize_t (*store)(netdev_queue* queue, const char* buf, size_t len);
};

// Valid only for the kobject embedded in a netdev_queue. Nothing checks this at run time; a
// receive queue's kobject would give a wrong pointer.
netdev_queue* to_netdev_queue(kobject* kobj) { return container_of(kobj, netdev_queue, kobj); }
// The cast only lets the conversion above be reused; the result is const again.
const netdev_queue* to_netdev_queue(const kobject* kobj) { return to_netdev_queue(const_cast<kobject*>(kobj)); }
netdev_queue_attribute* to_netdev_queue_attr(attribute* a) { return container_of(a, netdev_queue_attribute, attr); }

ssize_t netdev_queue_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    netdev_queue_attribute* a = to_netdev_queue_attr(attr);
    // A null handler, such as the store of a read-only file, answers -EIO and is not called.
    return a->show ? a->show(to_netdev_queue(kobj), buf) : -EIO;
}

ssize_t netdev_queue_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    netdev_queue_attribute* a = to_netdev_queue_attr(attr);
    return a->store ? a->store(to_netdev_queue(kobj), buf, count) : -EIO;
}

// sysfs calls these two for the files of each transmit queue, and they forward to the handlers of
// the attribute in question.
const sysfs_ops netdev_queue_sysfs_ops = {.show = netdev_queue_attr_show, .store = netdev_queue_attr_store};

ssize_t tx_timeout_show(netdev_queue* queue, char* buf)
{
    return sysfs_emit(buf, "%lu\n", READ_ONCE(queue->trans_timeout));
}
netdev_queue_attribute queue_trans_timeout = {{"tx_timeout", 0444}, tx_timeout_show, nullptr};

ssize_t traffic_class_show(netdev_queue* queue, char* buf)
{
    net_device* dev = queue->dev;
    // Tests the number of allocated queues, not the number in use. A device with a single queue
    // gives -ENOENT without trying RTNL.
    if (dev->num_tx_queues < 2)
        return -ENOENT;
    if (!rtnl_trylock())
        return restart_syscall();
    // The index is the queue's position in its own device's array, so it must be computed before
    // dev may be switched to the subordinate device below.
    unsigned int index = unsigned(queue - dev->tx_queues);
    // A queue of a subordinate channel answers for that channel, whose
    // class count is negative.
    if (queue->sb_dev)
        dev = queue->sb_dev;
    // Both values are copied under RTNL, so they belong to the same configuration, and the
    // formatting can then be done after the unlock.
    int num_tc = dev->num_tc;
    int tc = netdev_txq_to_tc(dev, index);
    rtnl_unlock();
    // A negative class means that the queue belongs to none.
    if (tc < 0)
        return -EINVAL;
    // A negative class count brings its own minus sign, which doubles as the separator: class 0
    // with count -2 prints as "0-2", while class 3 of an ordinary device prints as "3".
    return num_tc < 0 ? sysfs_emit(buf, "%d%d\n", tc, num_tc) : sysfs_emit(buf, "%d\n", tc);
}
netdev_queue_attribute queue_traffic_class = {{"traffic_class", 0444}, traffic_class_show, nullptr};

attribute* netdev_queue_default_attrs[] = {&queue_trans_timeout.attr, &queue_traffic_class.attr, nullptr};
const attribute_group netdev_queue_default_group = {.attrs = netdev_queue_default_attrs};
// Created together with the kobject through its type. The byte queue limits are not included;
// netdev_queue_add_kobject adds them as a separate group.
const attribute_group* netdev_queue_default_groups[] = {&netdev_queue_default_group, nullptr};

// Byte queue limits: "max" stands for the largest limit.
ssize_t bql_set(const char* buf, size_t count, unsigned int* pvalue)
{
    unsigned int value;
    // Both spellings are accepted because echo appends a newline. The comparison relies on the
    // buffer being null-terminated, as sysfs provides it.
    if (!strcmp(buf, "max") || !strcmp(buf, "max\n")) {
        value = DQL_MAX_LIMIT;
    } else {
        // Base 10 only, unlike netdev_store: "0x10" is refused here.
        int err = kstrtouint(buf, 10, &value);
        if (err < 0)
            return err;
        // Too large a number is refused and not cut down to the limit. The target is written only
        // after this test, so a failed write leaves the old value in place.
        if (value > DQL_MAX_LIMIT)
            return -EINVAL;
    }
    *pvalue = value;
    return ssize_t(count);
}

// The first argument names the functions and the file, the second the member of dql. All three
// uses share bql_set, so they accept the same range and the word "max".
#define BQL_ATTR(name, field)                                                                            \
    ssize_t bql_show_##name(netdev_queue* queue, char* buf)                                            \
    {                                                                                                  \
        return sysfs_emit(buf, "%u\n", queue->dql.field);                                              \
    }                                                                                                  \
    ssize_t bql_set_##name(netdev_queue* queue, const char* buf, size_t len)                           \
    {                                                                                                  \
        return bql_set(buf, len, &queue->dql.field);                                                   \
    }                                                                                                  \
    netdev_queue_attribute bql_##name##_attribute = {{#name, 0644}, bql_show_##name, bql_set_##name};

BQL_ATTR(limit, limit)
BQL_ATTR(limit_max, limit_max)
BQL_ATTR(limit_min, limit_min)
#undef BQL_ATTR

ssize_t bql_show_hold_time(netdev_queue* queue, char* buf)
{
    return sysfs_emit(buf, "%u\n", jiffies_to_msecs(queue->dql.hold_time));
}
ssize_t bql_set_hold_time(netdev_queue* queue, const char* buf, size_t len)
{
    unsigned int value;
    int err = kstrtouint(buf, 10, &value);
    if (err < 0)
        return err;
    // The time is kept in jiffies and shown in milliseconds, so a value may read back rounded.
    // With 250 ticks a second, writing 1 is rounded up to one tick and reads back as 4.
    queue->dql.hold_time = unsigned(msecs_to_jiffies(value));
    return ssize_t(len);
}
netdev_queue_attribute bql_hold_time_attribute = {{"hold_time", 0644}, bql_show_hold_time, bql_set_hold_time};

ssize_t bql_show_inflight(netdev_queue* queue, char* buf)
{
    // The totals keep running and may wrap, but the unsigned difference stays right: 5 queued
    // after a wrap minus 4294967290 completed gives 11.
    return sysfs_emit(buf, "%u\n", queue->dql.queued_total - queue->dql.completed_total);
}
netdev_queue_attribute bql_inflight_attribute = {{"inflight", 0444}, bql_show_inflight, nullptr};

attribute* dql_attrs[] = {&bql_limit_attribute.attr,     &bql_limit_max_attribute.attr, &bql_limit_min_attribute.attr,
                          &bql_hold_time_attribute.attr, &bql_inflight_attribute.attr,  nullptr};
// The name puts these files in a subdirectory of each tx directory.
const attribute_group dql_group = {.name = "byte_queue_limits", .attrs = dql_attrs};

// The object is cleared so that a later growth of the queue count can add
// it again; it held its device from creation on.
void netdev_queue_release(kobject* kobj)
{
    netdev_queue* queue = to_netdev_queue(kobj);
    memset(kobj, 0, sizeof(*kobj));
    // Clearing the kobject leaves queue->dev intact, so it can still be read here. The put comes
    // last: it may let go of the device that owns the queue array, so the queue must not be
    // touched after it.
    dev_put(queue->dev);
}

const void* netdev_queue_namespace(const kobject* kobj)
{
    // Tags the directory with the device's network namespace, so it follows the visibility of the
    // device itself.
    return dev_net(to_netdev_queue(kobj)->dev);
}

void netdev_queue_get_ownership(const kobject* kobj, kuid_t* uid, kgid_t* gid)
{
    // The files belong to the owner of the network namespace, which lets a container's root use
    // them.
    net_ns_get_ownership(dev_net(to_netdev_queue(kobj)->dev), uid, gid);
}

const kobj_type netdev_queue_ktype = {
    .release = netdev_queue_release,
    .sysfs_ops = &netdev_queue_sysfs_ops,
    .default_groups = netdev_queue_default_groups,
    .namespace_tag = netdev_queue_namespace,
    .get_ownership = netdev_queue_get_ownership,
};

int netdev_queue_add_kobject(net_device* dev, int index)
{
    netdev_queue* queue = dev->tx_queues + index;
    kobject* kobj = &queue->kobj;
    // Must be set before the object is added: with a null parent, the kset decides that the
    // directory goes under "queues".
    kobj->kset = dev->queues_kset;
    // Taken before the object is initialised, because netdev_queue_release drops it. From then on
    // each path that ends in a final put is balanced, including the error path below.
    dev_hold(queue->dev);
    int error = kobject_init_and_add(kobj, &netdev_queue_ktype, nullptr, "tx-%u", unsigned(index));
    if (!error)
        error = sysfs_create_group(kobj, &dql_group);
    if (error) {
        // Also right when kobject_init_and_add itself failed: the object is initialised by then,
        // and the put runs the release function, which returns the device reference and clears the
        // object.
        kobject_put(kobj);
        return error;
    }
    // Announced only once the limits group exists, so a program woken by the event finds the files
    // in place.
    kobject_uevent(kobj, KOBJ_ADD);
    return 0;
}

// Receive-queue directories carry the driver's group only.
struct rx_queue_attribute {
    // The attributes in the driver's group are converted back to this struct, so each must be the
    // attr member of an object laid out like this one.
    attribute attr;
    ssize_t (*show)(netdev_rx_queue* queue, char* buf);
    ssize_t (*store)(netdev_rx_queue* queue, const char* buf, size_t len);
};

netdev_rx_queue* to_rx_queue(kobject* kobj) { return container_of(kobj, netdev_rx_queue, kobj); }
const netdev_rx_queue* to_rx_queue(const kobject* kobj) { return to_rx_queue(const_cast<kobject*>(kobj)); }

ssize_t rx_queue_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    auto* a = container_of(attr, rx_queue_attribute, attr);
    return a->show ? a->show(to_rx_queue(kobj), buf) : -EIO;
}

ssize_t rx_queue_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    auto* a = container_of(attr, rx_queue_attribute, attr);
    return a->store ? a->store(to_rx_queue(kobj), buf, count) : -EIO;
}

const sysfs_ops rx_queue_sysfs_ops = {.show = rx_queue_attr_show, .store = rx_queue_attr_store};

void rx_queue_release(kobject* kobj)
{
    netdev_rx_queue* queue = to_rx_queue(kobj);
    // Cleared for reuse as for transmit queues, and again only the kobject, so the device pointer
    // survives for the put below.
    memset(kobj, 0, sizeof(*kobj));
    dev_put(queue->dev);
}

const void* rx_queue_namespace(const kobject* kobj) { return dev_net(to_rx_queue(kobj)->dev); }

void rx_queue_get_ownership(const kobject* kobj, kuid_t* uid, kgid_t* gid)
{
    net_ns_get_ownership(dev_net(to_rx_queue(kobj)->dev), uid, gid);
}

// Has no default groups, unlike the transmit type: the files come from the group that
// rx_queue_add_kobject creates.
const kobj_type rx_queue_ktype = {
    .release = rx_queue_release,
    .sysfs_ops = &rx_queue_sysfs_ops,
    .namespace_tag = rx_queue_namespace,
    .get_ownership = rx_queue_get_ownership,
};

int rx_queue_add_kobject(net_device* dev, int index)
{
    netdev_rx_queue* queue = dev->rx_queues + index;
    kobject* kobj = &queue->kobj;
    kobj->kset = dev->queues_kset;
    // The reference that rx_queue_release gives back, taken early so that the error path below
    // stays balanced.
    dev_hold(queue->dev);
    int error = kobject_init_and_add(kobj, &rx_queue_ktype, nullptr, "rx-%u", unsigned(index));
    // The group pointer is not null here: net_rx_queue_update_kobjects returns early without one.
    if (!error)
        error = sysfs_create_group(kobj, dev->sysfs_rx_queue_group);
    if (error) {
        kobject_put(kobj);
        return error;
    }
    kobject_uevent(kobj, KOBJ_ADD);
    return 0;
}

// A count of zero means the namespace is being torn down. Removal events are then suppressed, as
// nobody is left in it to receive them.
bool net_dying(const net_device* dev) { return !refcount_read(&dev_net(dev)->ns.count); }

}  // namespace

// Moves the set of tx directories from old_num to new_num. Going from 2 to 4 adds 2 and 3, and the
// removal loop ends at once. Going from 4 to 2 skips the first loop and removes 3, then 2. Equal
// numbers do nothing. Called with RTNL held.
int netdev_queue_update_kobjects(net_device* dev, int old_num, int new_num)
{
    if (dev->reg_state == NETREG_UNREGISTERING && new_num > old_num)
        pr_warn("New queues can't be registered after device unregistration.\n");
    int error = 0;
    int i;
    for (i = old_num; i < new_num; i++) {
        error = netdev_queue_add_kobject(dev, i);
        if (error) {
            // Turns the growth into a rollback. If adding 3 fails while going from 2 to 5, the
            // loop below starts at 2, removes it and stops. The failed queue is skipped because
            // its add has already dropped its object.
            new_num = old_num;
            break;
        }
    }
    while (--i >= new_num) {
        netdev_queue* queue = dev->tx_queues + i;
        // Must precede the put, since dropping the last reference is what would send the removal
        // event.
        if (net_dying(dev))
            kobject_set_uevent_suppress(&queue->kobj, true);
        // This group was added by hand next to the default ones, so it is also removed by hand,
        // while the object still exists.
        sysfs_remove_group(&queue->kobj, &dql_group);
        kobject_put(&queue->kobj);
    }
    return error;
}

int net_rx_queue_update_kobjects(net_device* dev, int old_num, int new_num)
{
    // Without a driver group there are no rx directories at all, so there is nothing to add or
    // remove and the call counts as a success.
    if (!dev->sysfs_rx_queue_group)
        return 0;
    int error = 0;
    int i;
    for (i = old_num; i < new_num; i++) {
        error = rx_queue_add_kobject(dev, i);
        if (error) {
            // The same rollback as for transmit queues: only the queues added by this call are
            // removed again.
            new_num = old_num;
            break;
        }
    }
    while (--i >= new_num) {
        kobject* kobj = &dev->rx_queues[i].kobj;
        if (net_dying(dev))
            kobject_set_uevent_suppress(kobj, true);
        sysfs_remove_group(kobj, dev->sysfs_rx_queue_group);
        kobject_put(kobj);
    }
    return error;
}

namespace {

int register_queue_kobjects(net_device* dev)
{
    // The directory hangs under the device's kobject, so the device must have been added before
    // this runs.
    dev->queues_kset = kset_create_and_add("queues", nullptr, &dev->dev.kobj);
    if (!dev->queues_kset)
        return -ENOMEM;
    // These hold what has to be undone. If the receive side fails, it has rolled itself back and
    // both stay 0. If the transmit side fails, it has done the same, but rxq is set, so the
    // receive directories are removed below. A call from 0 to 0 does nothing.
    int rxq = 0, txq = 0;
    int error = net_rx_queue_update_kobjects(dev, 0, int(dev->real_num_rx_queues));
    if (!error) {
        rxq = int(dev->real_num_rx_queues);
        error = netdev_queue_update_kobjects(dev, 0, int(dev->real_num_tx_queues));
    }
    if (!error)
        return 0;
    netdev_queue_update_kobjects(dev, txq, 0);
    net_rx_queue_update_kobjects(dev, rxq, 0);
    // The kset goes after the queues, which sit under it.
    kset_unregister(dev->queues_kset);
    dev->queues_kset = nullptr;
    return error;
}

void remove_queue_kobjects(net_device* dev)
{
    net_rx_queue_update_kobjects(dev, int(dev->real_num_rx_queues), 0);
    netdev_queue_update_kobjects(dev, int(dev->real_num_tx_queues), 0);
    // Reset only after both calls have used the counts to know which directories exist.
    dev->real_num_rx_queues = 0;
    dev->real_num_tx_queues = 0;
    kset_unregister(dev->queues_kset);
    dev->queues_kset = nullptr;
}

int queue_change_owner(net_device* ndev, kuid_t kuid, kgid_t kgid)
{
    // Works from the outside in: the "queues" directory, then rx, then tx. It stops at the first
    // error, and entries already handled keep the new owner.
    int error = sysfs_change_owner(&ndev->queues_kset->kobj, kuid, kgid);
    if (error)
        return error;
    // Without a driver group the receive kobjects were never set up, so they must not be touched.
    if (ndev->sysfs_rx_queue_group) {
        for (unsigned i = 0; i < ndev->real_num_rx_queues; i++) {
            kobject* kobj = &ndev->rx_queues[i].kobj;
            error = sysfs_change_owner(kobj, kuid, kgid);
            // The driver's group was added separately from the object and needs a call of its own,
            // as dql_group does for transmit queues.
            if (!error)
                error = sysfs_group_change_owner(kobj, ndev->sysfs_rx_queue_group, kuid, kgid);
            if (error)
                return error;
        }
    }
    for (unsigned i = 0; i < ndev->real_num_tx_queues; i++) {
        kobject* kobj = &ndev->tx_queues[i].kobj;
        error = sysfs_change_owner(kobj, kuid, kgid);
        if (!error)
            error = sysfs_group_change_owner(kobj, &dql_group, kuid, kgid);
        if (error)
            return error;
    }
    return 0;
}

// ---- The namespace type and the class ----

bool net_current_may_mount()
{
    struct net* net = current->nsproxy->net_ns;
    // Mounting needs CAP_SYS_ADMIN in the user namespace that owns the caller's network namespace,
    // not in the initial one.
    return ns_capable(net->user_ns, CAP_SYS_ADMIN);
}

void* net_grab_current_ns()
{
    // A task that is exiting has no nsproxy any more, so the result may be null.
    struct net* ns = current->nsproxy ? current->nsproxy->net_ns : nullptr;
    // A passive reference keeps the structure in memory without keeping the namespace alive, so
    // holding a tag doesn't hold up its teardown. net_drop_tag gives it back.
    if (ns)
        net_passive_inc(ns);
    return ns;
}

const void* net_initial_ns() { return &init_net; }

const void* net_netlink_ns(struct sock* sk) { return sock_net(sk); }

void net_drop_tag(void* ns) { net_drop_ns(static_cast<struct net*>(ns)); }

// Tells the kobject core how to get, compare and give back the tags that separate one network
// namespace's entries from another's.
const kobj_ns_type_ops net_ns_type_operations = {
    .type = KOBJ_NS_TYPE_NET,
    .may_mount = net_current_may_mount,
    .grab_current = net_grab_current_ns,
    .netlink_tag = net_netlink_ns,
    .initial_tag = net_initial_ns,
    .drop = net_drop_tag,
};

int netdev_uevent(const device* d, kobj_uevent_env* env)
{
    const net_device* dev = to_net_dev(const_cast<device*>(d));
    int retval = add_uevent_var(env, "INTERFACE=%s", dev->name);
    if (retval)
        return retval;
    // The index is sent along with the name because a device can be renamed, while its index still
    // identifies it.
    return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

// The last reference to the object is gone: the device itself goes.
void netdev_release(device* d)
{
    net_device* dev = to_net_dev(d);
    // Freeing a device that has not finished unregistering would leave others with a dangling
    // pointer, so this stops the system instead.
    BUG_ON(dev->reg_state != NETREG_RELEASED);
    kfree(dev->ifalias);
    // The device object d is embedded in this memory, so nothing may use either pointer
    // afterwards. The alias is a separate allocation and had to be freed first, while its pointer
    // could still be read.
    netdev_freemem(dev);
}

const void* net_namespace(const device* d) { return dev_net(to_net_dev(const_cast<device*>(d))); }

void net_get_ownership(const device* d, kuid_t* uid, kgid_t* gid)
{
    net_ns_get_ownership(dev_net(to_net_dev(const_cast<device*>(d))), uid, gid);
}

// With ns_type and namespace_tag set, entries are kept apart by network namespace, so each
// namespace can have its own "lo" in the class directory.
const device_class net_class = {
    .name = "net",
    .dev_groups = net_class_groups,
    .dev_uevent = netdev_uevent,
    .dev_release = netdev_release,
    .ns_type = &net_ns_type_operations,
    .namespace_tag = net_namespace,
    .get_ownership = net_get_ownership,
};

int of_dev_node_match(device* dev, const void* data)
{
    // Starts at the device and climbs its parents, since the node is often attached to the
    // hardware device above the network one. Only pointers are compared, so data must be a real
    // node: null would equal the of_node of a device that has none.
    for (; dev; dev = dev->parent)
        if (dev->of_node == data)
            return 1;
    return 0;
}

}  // namespace

int netdev_register_kobject(net_device* ndev)
{
    device* dev = &ndev->dev;
    const attribute_group** groups = ndev->sysfs_groups;
    // Sets up the reference count; from here on the memory is given up through netdev_release and
    // not by a direct free.
    device_initialize(dev);
    dev->cls = &net_class;
    dev->platform_data = ndev;
    dev->groups = groups;
    int error = dev_set_name(dev, "%s", ndev->name);
    if (error)
        return error;
    // Slot 0 is the driver's group when it gave one.
    if (*groups)
        groups++;
    *groups++ = &netstat_group;
    // device_add creates the files of dev->groups, so the statistics group must be in its slot by
    // now. With a driver group the list reads driver, statistics; without one it holds statistics
    // alone. The entry after it must be null to end the list.
    error = device_add(dev);
    if (error)
        return error;
    // Comes after device_add because "queues" is created inside the device's directory.
    error = register_queue_kobjects(ndev);
    if (error) {
        // Takes back device_add only; the reference from device_initialize remains, so the device
        // is not freed here.
        device_del(dev);
        return error;
    }
    return 0;
}

void netdev_unregister_kobject(net_device* ndev)
{
    device* dev = &ndev->dev;
    // Set before device_del, which would otherwise send the removal event.
    if (net_dying(ndev))
        kobject_set_uevent_suppress(&dev->kobj, true);
    // This reference is not dropped in this function, so the net_device is still valid after
    // device_del and netdev_release runs only at a later put.
    kobject_get(&dev->kobj);
    // The reverse of registration: the queue directories go first, while the device's directory
    // that holds them still exists.
    remove_queue_kobjects(ndev);
    device_del(dev);
}

int netdev_change_owner(net_device* ndev, const struct net* net_old, const struct net* net_new)
{
    kuid_t old_uid = GLOBAL_ROOT_UID, new_uid = GLOBAL_ROOT_UID;
    kgid_t old_gid = GLOBAL_ROOT_GID, new_gid = GLOBAL_ROOT_GID;
    net_ns_get_ownership(net_old, &old_uid, &old_gid);
    net_ns_get_ownership(net_new, &new_uid, &new_gid);
    // Two namespaces can differ and still have the same owner; then the files are already right
    // and nothing is touched.
    if (old_uid == new_uid && old_gid == new_gid)
        return 0;
    // Covers the device's own files. The queue objects are separate kobjects and are handled by
    // the call after it.
    int error = device_change_owner(&ndev->dev, new_uid, new_gid);
    if (error)
        return error;
    return queue_change_owner(ndev, new_uid, new_gid);
}

net_device* of_find_net_device_by_node(device_node* np)
{
    // A device found here comes back with a reference held, which the caller must drop with
    // put_device when done with it.
    device* dev = class_find_device(&net_class, nullptr, np, of_dev_node_match);
    return dev ? to_net_dev(dev) : nullptr;
}

int netdev_class_create_file_ns(const class_attribute* class_attr, const void* ns)
{
    // The file belongs to the class directory and not to a device; the tag decides in which
    // network namespace it is visible.
    return class_create_file_ns(&net_class, class_attr, ns);
}

void netdev_class_remove_file_ns(const class_attribute* class_attr, const void* ns)
{
    class_remove_file_ns(&net_class, class_attr, ns);
}

int netdev_kobject_init()
{
    // Registered before the class, which refers to this type: once class_register makes the class
    // visible, its tags must already be understood.
    kobj_ns_type_register(&net_ns_type_operations);
    return class_register(&net_class);
}

}  // namespace orvek
