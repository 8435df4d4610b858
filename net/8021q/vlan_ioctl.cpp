// The VLAN ioctl (socket ioctls 0x8982 and 0x8983) and the start-up of
// the VLAN layer: its per-namespace state, the device notifier, the
// "vlan" link kind and the ioctl hook.
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/if_vlan_abi.h>
#include <orvek/init.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/notifier.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

#include "vlan.h"

namespace orvek {

namespace {

// Creates and registers a VLAN device on real_dev for VID vlan_id, named
// by the namespace's name type.
int register_vlan_device(net_device* real_dev, u16 vlan_id)
{
    struct net* net = dev_net(real_dev);
    vlan_netns_state* vn = vlan_net_of(net);
    int err = vlan_check_real_dev(real_dev, cpu_to_be16(ETH_P_8021Q), vlan_id, nullptr);
    if (err < 0)
        return err;

    char name[IFNAMSIZ];
    switch (vn->name_type) {
    case VLAN_NAME_TYPE_RAW_PLUS_VID:
        snprintf(name, IFNAMSIZ, "%s.%.4i", real_dev->name, vlan_id);
        break;
    case VLAN_NAME_TYPE_PLUS_VID_NO_PAD:
        snprintf(name, IFNAMSIZ, "vlan%i", vlan_id);
        break;
    case VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD:
        snprintf(name, IFNAMSIZ, "%s.%i", real_dev->name, vlan_id);
        break;
    case VLAN_NAME_TYPE_PLUS_VID:
    default:
        snprintf(name, IFNAMSIZ, "vlan%.4i", vlan_id);
        break;
    }

    net_device* new_dev = alloc_netdev_mqs(int(sizeof(vlan_dev_priv)), name, NET_NAME_UNKNOWN, vlan_setup, 1, 1);
    if (!new_dev)
        return -ENOBUFS;
    dev_net_set(new_dev, net);
    new_dev->mtu = real_dev->mtu;
    vlan_dev_priv* vlan = vlan_dev_priv_of(new_dev);
    vlan->vlan_proto = cpu_to_be16(ETH_P_8021Q);
    vlan->vlan_id = vlan_id;
    vlan->real_dev = real_dev;
    vlan->dent = nullptr;
    vlan->flags = VLAN_FLAG_REORDER_HDR;
    new_dev->rtnl_link_ops = &vlan_link_ops;
    err = register_vlan_dev(new_dev, nullptr);
    if (err < 0)
        free_netdev(new_dev);
    return err;
}

bool vlan_net_admin(const struct net* net) { return ns_capable(net->user_ns, CAP_NET_ADMIN); }

int vlan_ioctl_locked(struct net* net, vlan_ioctl_args& args, void __user* arg)
{
    net_device* dev = nullptr;
    switch (args.cmd) {
    case SET_VLAN_INGRESS_PRIORITY_CMD:
    case SET_VLAN_EGRESS_PRIORITY_CMD:
    case SET_VLAN_FLAG_CMD:
    case ADD_VLAN_CMD:
    case DEL_VLAN_CMD:
    case GET_VLAN_REALDEV_NAME_CMD:
    case GET_VLAN_VID_CMD:
        dev = __dev_get_by_name(net, args.device1);
        if (!dev)
            return -ENODEV;
        if (args.cmd != ADD_VLAN_CMD && !is_vlan_dev(dev))
            return -EINVAL;
        break;
    }

    switch (args.cmd) {
    case SET_VLAN_INGRESS_PRIORITY_CMD:
        if (!vlan_net_admin(net))
            return -EPERM;
        vlan_dev_set_ingress_priority(dev, args.u.skb_priority, u16(args.vlan_qos));
        return 0;
    case SET_VLAN_EGRESS_PRIORITY_CMD:
        if (!vlan_net_admin(net))
            return -EPERM;
        return vlan_dev_set_egress_priority(dev, args.u.skb_priority, u16(args.vlan_qos));
    case SET_VLAN_FLAG_CMD:
        if (!vlan_net_admin(net))
            return -EPERM;
        return vlan_dev_change_flags(dev, args.vlan_qos ? args.u.flag : 0, args.u.flag);
    case SET_VLAN_NAME_TYPE_CMD:
        if (!vlan_net_admin(net))
            return -EPERM;
        if (args.u.name_type >= VLAN_NAME_TYPE_HIGHEST)
            return -EINVAL;
        vlan_net_of(net)->name_type = u16(args.u.name_type);
        return 0;
    case ADD_VLAN_CMD:
        if (!vlan_net_admin(net))
            return -EPERM;
        // The VID is signed: refuse every value a VLAN device cannot have,
        // negative ones included.
        if (args.u.VID < 0 || args.u.VID >= int(VLAN_VID_MASK))
            return -ERANGE;
        return register_vlan_device(dev, u16(args.u.VID));
    case DEL_VLAN_CMD:
        if (!vlan_net_admin(net))
            return -EPERM;
        unregister_vlan_dev(dev, nullptr);
        return 0;
    case GET_VLAN_REALDEV_NAME_CMD:
        vlan_dev_get_realdev_name(dev, args.u.device2, sizeof args.u.device2);
        return copy_to_user(arg, &args, sizeof args) ? -EFAULT : 0;
    case GET_VLAN_VID_CMD:
        args.u.VID = vlan_dev_vlan_id(dev);
        return copy_to_user(arg, &args, sizeof args) ? -EFAULT : 0;
    default:
        return -EOPNOTSUPP;
    }
}

int vlan_init_net(struct net* net)
{
    vlan_netns_state* vn = vlan_net_of(net);
    vn->name_type = VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD;
    return vlan_proc_init(net);
}

void vlan_exit_net(struct net* net) { vlan_proc_cleanup(net); }

}  // namespace

unsigned int vlan_net_id;

ORVEK_C_BEGIN

int vlan_ioctl_handler(struct net* net, void __user* arg)
{
    vlan_ioctl_args args;
    if (copy_from_user(&args, arg, sizeof args))
        return -EFAULT;
    args.device1[sizeof args.device1 - 1] = 0;
    args.u.device2[sizeof args.u.device2 - 1] = 0;
    rtnl_lock();
    int err = vlan_ioctl_locked(net, args, arg);
    rtnl_unlock();
    return err;
}

ORVEK_C_END

namespace {

constinit pernet_operations vlan_net_ops = {
    .list = {},
    .init = vlan_init_net,
    .exit = vlan_exit_net,
    .id = &vlan_net_id,
    .size = sizeof(vlan_netns_state),
};

constinit notifier_block vlan_notifier_block = {
    .notifier_call = vlan_device_event,
    .priority = 0,
};

int vlan_proto_init()
{
    pr_info("8021q: %s v%s\n", "802.1Q VLAN Support", "1.8");
    int err = register_pernet_subsys(&vlan_net_ops);
    if (err < 0)
        return err;
    err = register_netdevice_notifier(&vlan_notifier_block);
    if (err < 0)
        goto err_notifier;
    err = vlan_netlink_init();
    if (err < 0)
        goto err_netlink;
    vlan_ioctl_set(vlan_ioctl_handler);
    return 0;

err_netlink:
    unregister_netdevice_notifier(&vlan_notifier_block);
err_notifier:
    unregister_pernet_subsys(&vlan_net_ops);
    return err;
}

}  // namespace

device_initcall(vlan_proto_init);

}  // namespace orvek
