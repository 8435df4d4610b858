// The netdevice notifier chains: one global chain and one per namespace,
// both raw chains whose only lock is RTNL; the replay a new subscriber gets
// of the devices that exist, and its unwinding when the subscriber refuses.
//
// Locking: every sender and every chain change holds RTNL; the global
// registrations also hold pernet_ops_rwsem for writing, so that the set of
// namespaces stays fixed while they replay.
#include "dev_internal.h"

#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/rtnetlink.h>

namespace orvek {

RAW_NOTIFIER_HEAD(netdev_global_chain);

namespace {

const char* const netdev_cmd_names[] = {
    "NETDEV_UP",
    "NETDEV_DOWN",
    "NETDEV_REBOOT",
    "NETDEV_CHANGE",
    "NETDEV_REGISTER",
    "NETDEV_UNREGISTER",
    "NETDEV_CHANGEMTU",
    "NETDEV_CHANGEADDR",
    "NETDEV_PRE_CHANGEADDR",
    "NETDEV_GOING_DOWN",
    "NETDEV_CHANGENAME",
    "NETDEV_FEAT_CHANGE",
    "NETDEV_BONDING_FAILOVER",
    "NETDEV_PRE_UP",
    "NETDEV_PRE_TYPE_CHANGE",
    "NETDEV_POST_TYPE_CHANGE",
    "NETDEV_POST_INIT",
    "NETDEV_PRE_UNINIT",
    "NETDEV_RELEASE",
    "NETDEV_NOTIFY_PEERS",
    "NETDEV_JOIN",
    "NETDEV_CHANGEUPPER",
    "NETDEV_RESEND_IGMP",
    "NETDEV_PRECHANGEMTU",
    "NETDEV_CHANGEINFODATA",
    "NETDEV_BONDING_INFO",
    "NETDEV_PRECHANGEUPPER",
    "NETDEV_CHANGELOWERSTATE",
    "NETDEV_UDP_TUNNEL_PUSH_INFO",
    "NETDEV_UDP_TUNNEL_DROP_INFO",
    "NETDEV_CHANGE_TX_QUEUE_LEN",
    "NETDEV_CVLAN_FILTER_PUSH_INFO",
    "NETDEV_CVLAN_FILTER_DROP_INFO",
    "NETDEV_SVLAN_FILTER_PUSH_INFO",
    "NETDEV_SVLAN_FILTER_DROP_INFO",
    "NETDEV_OFFLOAD_XSTATS_ENABLE",
    "NETDEV_OFFLOAD_XSTATS_DISABLE",
    "NETDEV_OFFLOAD_XSTATS_REPORT_USED",
    "NETDEV_OFFLOAD_XSTATS_REPORT_DELTA",
    "NETDEV_XDP_FEAT_CHANGE",
};
static_assert(sizeof(netdev_cmd_names) / sizeof(netdev_cmd_names[0]) == NETDEV_XDP_FEAT_CHANGE);

void call_netdevice_unregister_net_notifiers(notifier_block* nb, struct net* net)
{
    for_each_netdev(net, dev)
        call_netdevice_unregister_notifiers(nb, dev);
}

// The registration replay of every device of a namespace; at a refusal the
// devices before it get the unregistration replay, last first.
int call_netdevice_register_net_notifiers(notifier_block* nb, struct net* net)
{
    for_each_netdev(net, dev) {
        int err = call_netdevice_register_notifiers(nb, dev);
        if (err) {
            for (list_head* p = dev->dev_list.prev; p != &net->dev_base_head; p = p->prev)
                call_netdevice_unregister_notifiers(nb, list_entry(p, net_device, dev_list));
            return err;
        }
    }
    return 0;
}

int __register_netdevice_notifier_net(struct net* net, notifier_block* nb, bool ignore_call_fail)
{
    int err = raw_notifier_chain_register(&net->netdev_chain, nb);
    if (err)
        return err;
    if (netdev_boot_pending)
        return 0;
    err = call_netdevice_register_net_notifiers(nb, net);
    if (err && !ignore_call_fail) {
        raw_notifier_chain_unregister(&net->netdev_chain, nb);
        return err;
    }
    return 0;
}

int __unregister_netdevice_notifier_net(struct net* net, notifier_block* nb)
{
    int err = raw_notifier_chain_unregister(&net->netdev_chain, nb);
    if (err)
        return err;
    call_netdevice_unregister_net_notifiers(nb, net);
    return 0;
}

}  // namespace

const char* netdev_cmd_to_name(unsigned long cmd)
{
    if (cmd < NETDEV_UP || cmd > NETDEV_XDP_FEAT_CHANGE)
        return "UNKNOWN_NETDEV_EVENT";
    return netdev_cmd_names[cmd - 1];
}

int call_netdevice_notifier(notifier_block* nb, unsigned long val, net_device* dev)
{
    netdev_notifier_info info = {.dev = dev, .extack = nullptr};
    return nb->notifier_call(nb, val, &info);
}

int call_netdevice_register_notifiers(notifier_block* nb, net_device* dev)
{
    int err = notifier_to_errno(call_netdevice_notifier(nb, NETDEV_REGISTER, dev));
    if (err)
        return err;
    if (dev->flags & IFF_UP)
        call_netdevice_notifier(nb, NETDEV_UP, dev);
    return 0;
}

void call_netdevice_unregister_notifiers(notifier_block* nb, net_device* dev)
{
    if (dev->flags & IFF_UP) {
        call_netdevice_notifier(nb, NETDEV_GOING_DOWN, dev);
        call_netdevice_notifier(nb, NETDEV_DOWN, dev);
    }
    call_netdevice_notifier(nb, NETDEV_UNREGISTER, dev);
}

int call_netdevice_notifiers_info(unsigned long val, netdev_notifier_info* info)
{
    ASSERT_RTNL();
    struct net* net = dev_net(info->dev);
    // The namespace's subscribers first; a stop there keeps the global ones
    // from seeing the event.
    int ret = raw_notifier_call_chain(&net->netdev_chain, val, info);
    if (ret & NOTIFY_STOP_MASK)
        return ret;
    return raw_notifier_call_chain(&netdev_global_chain, val, info);
}

int call_netdevice_notifiers_extack(unsigned long val, net_device* dev, netlink_ext_ack* extack)
{
    netdev_notifier_info info = {.dev = dev, .extack = extack};
    return call_netdevice_notifiers_info(val, &info);
}

int call_netdevice_notifiers(unsigned long val, net_device* dev)
{
    return call_netdevice_notifiers_extack(val, dev, nullptr);
}

int register_netdevice_notifier(notifier_block* nb)
{
    rwsem_write_guard pernet(&pernet_ops_rwsem);
    rtnl_lock();
    int err = raw_notifier_chain_register(&netdev_global_chain, nb);
    if (err || netdev_boot_pending) {
        rtnl_unlock();
        return err;
    }
    for (struct net* net : netdev_entry_ptrs<&net::list>(&net_namespace_list)) {
        err = call_netdevice_register_net_notifiers(nb, net);
        if (!err)
            continue;
        // Undo the namespaces before this one, last first.
        for (list_head* p = net->list.prev; p != &net_namespace_list; p = p->prev)
            call_netdevice_unregister_net_notifiers(nb, list_entry(p, struct net, list));
        raw_notifier_chain_unregister(&netdev_global_chain, nb);
        break;
    }
    rtnl_unlock();
    return err;
}

int unregister_netdevice_notifier(notifier_block* nb)
{
    rwsem_write_guard pernet(&pernet_ops_rwsem);
    rtnl_lock();
    int err = raw_notifier_chain_unregister(&netdev_global_chain, nb);
    if (!err) {
        for (struct net* net : netdev_entry_ptrs<&net::list>(&net_namespace_list))
            call_netdevice_unregister_net_notifiers(nb, net);
    }
    rtnl_unlock();
    return err;
}

int register_netdevice_notifier_net(struct net* net, notifier_block* nb)
{
    rtnl_lock();
    int err = __register_netdevice_notifier_net(net, nb, false);
    rtnl_unlock();
    return err;
}

int unregister_netdevice_notifier_net(struct net* net, notifier_block* nb)
{
    rtnl_lock();
    int err = __unregister_netdevice_notifier_net(net, nb);
    rtnl_unlock();
    return err;
}

int register_netdevice_notifier_dev_net(net_device* dev, notifier_block* nb, netdev_net_notifier* nn)
{
    rtnl_lock();
    int err = __register_netdevice_notifier_net(dev_net(dev), nb, false);
    if (!err) {
        nn->nb = nb;
        // In registration order, so that blocks moving with the device
        // keep their order on the new namespace's chain.
        list_add_tail(&nn->list, &dev->net_notifier_list);
    }
    rtnl_unlock();
    return err;
}

int unregister_netdevice_notifier_dev_net(net_device* dev, notifier_block* nb, netdev_net_notifier* nn)
{
    rtnl_lock();
    list_del(&nn->list);
    int err = __unregister_netdevice_notifier_net(dev_net(dev), nb);
    rtnl_unlock();
    return err;
}

void move_netdevice_notifiers_dev_net(net_device* dev, struct net* net)
{
    netdev_net_notifier* nn;
    list_for_each_entry(nn, &dev->net_notifier_list, list) {
        __unregister_netdevice_notifier_net(dev_net(dev), nn->nb);
        __register_netdevice_notifier_net(net, nn->nb, true);
    }
}

void netdev_state_change(net_device* dev)
{
    if (!(dev->flags & IFF_UP))
        return;
    netdev_notifier_change_info change_info = {.info = {.dev = dev, .extack = nullptr}, .flags_changed = 0};
    call_netdevice_notifiers_info(NETDEV_CHANGE, &change_info.info);
    rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL, 0, nullptr);
}

void netdev_features_change(net_device* dev) { call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev); }

void __netdev_notify_peers(net_device* dev)
{
    ASSERT_RTNL();
    call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, dev);
    call_netdevice_notifiers(NETDEV_RESEND_IGMP, dev);
}

void netdev_notify_peers(net_device* dev)
{
    rtnl_lock();
    __netdev_notify_peers(dev);
    rtnl_unlock();
}

}  // namespace orvek
