// The legacy bridge control interface: socket ioctls that create and delete
// bridges and add and remove ports, and the device-private commands on a
// bridge device that read STP, port and FDB information and set the STP
// parameters. Records are copied as the processor lays them out.
#include <orvek/capability.h>
#include <orvek/if.h>
#include <orvek/errno.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

#include "br_private.h"

namespace orvek {

namespace {

// The capability is looked up in the user namespace that owns the bridge's network namespace, so
// the administrator of a container can manage its bridges without holding rights on the host.
bool br_admin_capable(const net_bridge* br) { return ns_capable(dev_net(br->dev)->user_ns, CAP_NET_ADMIN); }

// Fills indices in device-list order and returns how many slots it wrote. Bridges past num are
// left out without an error, and with num 0 the walk stops at the first device and gives 0.
// br_ioctl_stub holds RTNL around this, which keeps the device list stable.
int get_bridge_ifindices(struct net* net, int* indices, int num)
{
    int i = 0;
    for_each_netdev(net, dev) {
        if (i >= num)
            break;
        if (netif_is_bridge_master(dev))
            indices[i++] = dev->ifindex;
    }
    return i;
}

// Uses the port number as the slot. Slots without a port are not written, so the caller must pass
// a zeroed array: with num 4 and ports 1, 3 and 4, slots 1 and 3 are filled, slots 0 and 2 stay 0
// and port 4 is left out.
void get_port_ifindices(net_bridge* br, int* ifindices, int num)
{
    net_bridge_port* p;
    list_for_each_entry(p, &br->port_list, list) {
        if (p->port_no < num)
            ifindices[p->port_no] = p->dev->ifindex;
    }
}

// Copies the eight bytes in memory order without swapping, so the number depends on the processor:
// bytes 80 00 00 11 22 33 44 55 give 0x5544332211000080 on a little-endian one. memcpy also avoids
// reading the structure through a pointer of another type.
unsigned long long br_id_word(const bridge_id* id)
{
    unsigned long long v;
    memcpy(&v, id, 8);
    return v;
}

// The port device is looked up in the bridge's own network namespace. The lookup takes no
// reference, so RTNL must stay held until br_add_if or br_del_if returns.
int add_del_if(net_bridge* br, int ifindex, bool isadd)
{
    if (!br_admin_capable(br))
        return -EPERM;
    net_device* dev = __dev_get_by_index(dev_net(br->dev), ifindex);
    if (!dev)
        return -EINVAL;
    return isadd ? br_add_if(br, dev, nullptr) : br_del_if(br, dev);
}

// The request is three 32-bit words: the command, a user address and a count. br_ioctl_stub calls
// this between rtnl_lock and rtnl_unlock, so the returns here need no unlocking.
int old_deviceless(struct net* net, void __user* data)
{
    unsigned long args[3];
    u32 uargs[3];
    if (copy_from_user(uargs, data, sizeof uargs))
        return -EFAULT;
    for (int i = 0; i < 3; i++)
        args[i] = uargs[i];
    switch (args[0]) {
    case BRCTL_GET_VERSION:
        return BRCTL_VERSION;
    case BRCTL_GET_BRIDGES: {
        // At most 2047 entries, or 8188 bytes with a 4-byte int, can be asked for. The bound also
        // means the later cast of the count to int loses nothing.
        if (args[2] >= 2048)
            return -ENOMEM;
        int* indices = static_cast<int*>(kcalloc(args[2], sizeof(int), GFP_KERNEL));
        // A count of 0 is a valid request, so a null pointer is an error only when entries were
        // asked for.
        if (!indices && args[2])
            return -ENOMEM;
        int n = get_bridge_ifindices(net, indices, int(args[2]));
        // Only the n slots that were filled are copied, and n is also the return value, which
        // tells the caller how much of its buffer is valid.
        int ret = copy_to_user(reinterpret_cast<void __user*>(args[1]), indices, unsigned(n) * sizeof(int))
                      ? -EFAULT
                      : n;
        kfree(indices);
        return ret;
    }
    case BRCTL_ADD_BRIDGE:
    case BRCTL_DEL_BRIDGE: {
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        char buf[IFNAMSIZ];
        if (copy_from_user(buf, reinterpret_cast<void __user*>(args[1]), IFNAMSIZ))
            return -EFAULT;
        // The user's bytes need not contain a terminator, so the last one is forced to zero to
        // keep string handling inside buf.
        buf[IFNAMSIZ - 1] = 0;
        return args[0] == BRCTL_ADD_BRIDGE ? br_add_bridge(net, buf) : br_del_bridge(net, buf);
    }
    default:
        return -EOPNOTSUPP;
    }
}

}  // namespace

// The second of the four words is an interface index, a port number, a new value or the address of
// the reply buffer, depending on the command. Read commands and port changes return from inside
// the switch; the bridge-wide setters break out of it to share the notification at the end.
int br_dev_siocdevprivate(net_device* dev, ifreq*, void __user* data, int)
{
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
    u32 uargs[4];
    if (copy_from_user(uargs, data, sizeof uargs))
        return -EFAULT;
    const unsigned long args[4] = {uargs[0], uargs[1], uargs[2], uargs[3]};
    void __user* out = reinterpret_cast<void __user*>(args[1]);
    int ret = -EOPNOTSUPP;
    switch (args[0]) {
    case BRCTL_ADD_IF:
    case BRCTL_DEL_IF:
        return add_del_if(br, int(args[1]), args[0] == BRCTL_ADD_IF);
    case BRCTL_GET_BRIDGE_INFO: {
        __bridge_info b{};
        b.designated_root = br_id_word(&br->designated_root);
        b.bridge_id = br_id_word(&br->bridge_id_);
        b.root_path_cost = br->root_path_cost;
        // The bridge keeps its times in jiffies and user space is given clock ticks, hence the
        // conversion of each one.
        b.max_age = unsigned(jiffies_to_clock_t(br->max_age));
        b.hello_time = unsigned(jiffies_to_clock_t(br->hello_time));
        b.forward_delay = unsigned(jiffies_to_clock_t(br->forward_delay));
        b.bridge_max_age = unsigned(jiffies_to_clock_t(br->bridge_max_age));
        b.bridge_hello_time = unsigned(jiffies_to_clock_t(br->bridge_hello_time));
        b.bridge_forward_delay = unsigned(jiffies_to_clock_t(br->bridge_forward_delay));
        b.topology_change = br->topology_change;
        b.topology_change_detected = br->topology_change_detected;
        b.root_port = u8(br->root_port);
        // Any mode other than BR_NO_STP reads as enabled; the reply does not tell the modes apart.
        b.stp_enabled = br->stp_enabled != BR_NO_STP;
        b.ageing_time = unsigned(jiffies_to_clock_t(br->ageing_time));
        b.hello_timer_value = unsigned(br_timer_value(&br->hello_timer));
        b.tcn_timer_value = unsigned(br_timer_value(&br->tcn_timer));
        b.topology_change_timer_value = unsigned(br_timer_value(&br->topology_change_timer));
        b.gc_timer_value = unsigned(br_timer_value(&br->gc_work.timer));
        return copy_to_user(out, &b, sizeof b) ? -EFAULT : 0;
    }
    case BRCTL_GET_PORT_LIST: {
        // The signed cast turns a count of 0xffffffff into -1, which is refused. A count of 0 asks
        // for the default of 256 slots, and larger counts are lowered to BR_MAX_PORTS, which
        // bounds the allocation.
        int num = int(args[2]);
        if (num < 0)
            return -EINVAL;
        if (num == 0)
            num = 256;
        if (num > BR_MAX_PORTS)
            num = BR_MAX_PORTS;
        int* indices = static_cast<int*>(kcalloc(unsigned(num), sizeof(int), GFP_KERNEL));
        if (!indices)
            return -ENOMEM;
        get_port_ifindices(br, indices, num);
        // The whole array is copied, empty slots included, and the result is the slot count rather
        // than the number of ports, because a slot's position carries the port number.
        ret = copy_to_user(out, indices, unsigned(num) * sizeof(int)) ? -EFAULT : num;
        kfree(indices);
        return ret;
    }
    case BRCTL_SET_BRIDGE_FORWARD_DELAY:
        if (!br_admin_capable(br))
            return -EPERM;
        ret = br_set_forward_delay(br, args[1]);
        break;
    case BRCTL_SET_BRIDGE_HELLO_TIME:
        if (!br_admin_capable(br))
            return -EPERM;
        ret = br_set_hello_time(br, args[1]);
        break;
    case BRCTL_SET_BRIDGE_MAX_AGE:
        if (!br_admin_capable(br))
            return -EPERM;
        ret = br_set_max_age(br, args[1]);
        break;
    case BRCTL_SET_AGEING_TIME:
        if (!br_admin_capable(br))
            return -EPERM;
        ret = br_set_ageing_time(br, args[1]);
        break;
    case BRCTL_GET_PORT_INFO: {
        net_bridge_port* pt;
        {
            rcu_read_guard guard;
            // A number past the 16-bit port numbers names no port.
            pt = args[2] <= 0xffff ? br_get_port(br, u16(args[2])) : nullptr;
            if (!pt)
                return -EINVAL;
        }
        __port_info p{};
        p.designated_root = br_id_word(&pt->designated_root);
        p.designated_bridge = br_id_word(&pt->designated_bridge);
        p.port_id = pt->port_id_;
        p.designated_port = pt->designated_port;
        p.path_cost = pt->path_cost;
        p.designated_cost = pt->designated_cost;
        p.state = pt->state;
        p.top_change_ack = pt->topology_change_ack;
        p.config_pending = pt->config_pending;
        p.message_age_timer_value = unsigned(br_timer_value(&pt->message_age_timer));
        p.forward_delay_timer_value = unsigned(br_timer_value(&pt->forward_delay_timer));
        p.hold_timer_value = unsigned(br_timer_value(&pt->hold_timer));
        return copy_to_user(out, &p, sizeof p) ? -EFAULT : 0;
    }
    case BRCTL_SET_BRIDGE_STP_STATE:
        if (!br_admin_capable(br))
            return -EPERM;
        ret = br_stp_set_enabled(br, args[1], nullptr);
        break;
    case BRCTL_SET_BRIDGE_PRIORITY:
        if (!br_admin_capable(br))
            return -EPERM;
        // No result is taken from this setter, so ret is set by hand to reach the notification
        // below.
        br_stp_set_bridge_priority(br, u16(args[1]));
        ret = 0;
        break;
    case BRCTL_SET_PORT_PRIORITY:
    case BRCTL_SET_PATH_COST: {
        if (!br_admin_capable(br))
            return -EPERM;
        net_bridge_port* p;
        {
            // One hold of br->lock covers both the lookup and the change. The guard's scope ends
            // before br_ifinfo_notify, which therefore runs without the lock.
            spin_bh_guard guard(&br->lock);
            // Without the range test the u16 cast would turn 65537 into 1 and change port 1
            // instead.
            p = args[1] <= 0xffff ? br_get_port(br, u16(args[1])) : nullptr;
            if (!p)
                ret = -EINVAL;
            else if (args[0] == BRCTL_SET_PORT_PRIORITY)
                ret = br_stp_set_port_priority(p, args[2]);
            else
                ret = br_stp_set_path_cost(p, args[2]);
        }
        // ret is 0 only when a setter ran, so p cannot be null here. The notice concerns the port,
        // and the direct return skips the bridge-wide netdev_state_change.
        if (!ret)
            br_ifinfo_notify(RTM_NEWLINK, nullptr, p);
        return ret;
    }
    case BRCTL_GET_FDB_ENTRIES: {
        unsigned long maxnum = args[2];
        if (maxnum > PAGE_SIZE / BR_FDB_RECORD_SIZE)
            maxnum = PAGE_SIZE / BR_FDB_RECORD_SIZE;
        // At least one record is allocated, so a count of 0 is not mistaken for a failed
        // allocation; the cap above keeps the buffer within one page.
        void* buf = kcalloc(maxnum ? maxnum : 1, BR_FDB_RECORD_SIZE, GFP_USER);
        if (!buf)
            return -ENOMEM;
        int num = br_fdb_fillbuf(br, buf, maxnum, args[3]);
        ret = num;
        // A zero or negative result of br_fdb_fillbuf is passed back as it is, with nothing
        // copied.
        if (num > 0 && copy_to_user(out, buf, unsigned(num) * BR_FDB_RECORD_SIZE))
            ret = -EFAULT;
        kfree(buf);
        return ret;
    }
    default:
        return -EOPNOTSUPP;
    }
    if (!ret)
        netdev_state_change(br->dev);
    return ret;
}

// The commands in the switch run inside one RTNL section and leave their cases by break; a return
// there would keep RTNL locked.
int br_ioctl_stub(struct net* net, unsigned int cmd, void __user* uarg)
{
    if (cmd == SIOCBRADDIF || cmd == SIOCBRDELIF) {
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        ifreq ifr;
        void __user* data;
        if (get_user_ifreq(&ifr, &data, uarg))
            return -EFAULT;
        ifr.ifr_name[IFNAMSIZ - 1] = 0;
        // An alias name addresses its device: "br0:1" is cut to "br0" before the lookup.
        char* colon = strchr(ifr.ifr_name, ':');
        if (colon)
            *colon = 0;
        // RTNL is held from the lookup to the end of the port change, so dev cannot be
        // unregistered in between.
        rtnl_lock();
        int ret;
        net_device* dev = __dev_get_by_name(net, ifr.ifr_name);
        // These tests must precede the cast in the last branch, since only a bridge's private area
        // holds a net_bridge.
        if (!dev || !netif_device_present(dev))
            ret = -ENODEV;
        else if (!netif_is_bridge_master(dev))
            ret = -EOPNOTSUPP;
        else
            ret = add_del_if(static_cast<net_bridge*>(netdev_priv(dev)), ifr.ifr_ifindex, cmd == SIOCBRADDIF);
        rtnl_unlock();
        return ret;
    }
    int ret = -EOPNOTSUPP;
    rtnl_lock();
    switch (cmd) {
    case SIOCGIFBR:
    case SIOCSIFBR:
        ret = old_deviceless(net, uarg);
        break;
    case SIOCBRADDBR:
    case SIOCBRDELBR: {
        char buf[IFNAMSIZ];
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN)) {
            ret = -EPERM;
            break;
        }
        if (copy_from_user(buf, uarg, IFNAMSIZ)) {
            ret = -EFAULT;
            break;
        }
        buf[IFNAMSIZ - 1] = 0;
        ret = cmd == SIOCBRADDBR ? br_add_bridge(net, buf) : br_del_bridge(net, buf);
        break;
    }
    default:
        break;
    }
    rtnl_unlock();
    return ret;
}

}  // namespace orvek
