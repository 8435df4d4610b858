// What user devices hear of the rest of the stack: upper-device changes
// and conduit state on the network-device chain (with the checks that
// refuse configurations the switches cannot carry), bridge attributes and
// objects on the blocking switchdev chain, and FDB changes on the atomic
// switchdev chain, which are carried out later on "dsa_ordered".
#include <orvek/dsa.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/if_bridge.h>
#include <orvek/if_vlan.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/notifier.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/switchdev.h>
#include <orvek/workqueue.h>

#include "dsa_priv.h"

namespace orvek {

namespace {

// A LAG device: a bonding master (the only kind of LAG here).
bool dsa_netif_is_lag_master(const net_device* dev) { return dsa_master_is_lag(dev); }

// Reads dsa_ptr without a test, so the device must be a conduit: the callers check
// netdev_uses_dsa() first.
dsa_switch_tree* dsa_master_tree(const net_device* dev) { return static_cast<dsa_port*>(dev->dsa_ptr)->ds->dst; }

// The cursor starts on the first entry, as netdev_lower_get_next() returns the entry it stands on
// and then advances. The result is null for a device with nothing below it.
net_device* dsa_first_lower(net_device* dev)
{
    list_head* iter = dev->adj_lower.next;
    return netdev_lower_get_next(dev, &iter);
}

// Calls fn for the devices directly below dev until it returns false. The cursor is local to each
// call, so walks may be nested over the same device, as the LAG check below does.
template <typename Fn> void dsa_for_each_lower(net_device* dev, Fn fn)
{
    list_head* iter = dev->adj_lower.next;
    while (net_device* lower = netdev_lower_get_next(dev, &iter))
        if (!fn(lower))
            return;
}

// Whether the user device has a VLAN upper with that VID.
bool dsa_slave_has_vlan_upper(net_device* dev, u16 vid)
{
    bool found = false;
    rcu_read_lock();
    // Unlike the walk over lower devices this one starts on the list head itself, since the RCU
    // iterator steps forward before it reads. Starting on the first entry would skip it.
    list_head* iter = &dev->adj_upper;
    while (net_device* upper = netdev_upper_get_next_dev_rcu(dev, &iter))
        if (is_vlan_dev(upper) && vlan_dev_vlan_id(upper) == vid) {
            found = true;
            // Leaves the loop rather than the function, so that the RCU read lock is dropped on
            // this way too.
            break;
        }
    rcu_read_unlock();
    return found;
}

// ---- Upper-device changes ------------------------------------------------------------------------

// A VLAN device on a port of a VLAN-aware bridge cannot be a bridge port
// itself: the switch would see its frames as the bridge's VLAN.
int dsa_prevent_bridging_8021q_upper(net_device* dev, netdev_notifier_changeupper_info* info)
{
    // Here dev is the VLAN device and the bridge its new upper. Leaving a bridge is not
    // restricted, and the change is refused only if the real device is a user device whose own
    // bridge filters VLANs.
    if (!is_vlan_dev(dev) || !netif_is_bridge_master(info->upper_dev) || !info->linking)
        return NOTIFY_DONE;
    net_device* real = vlan_dev_real_dev(dev);
    if (!dsa_slave_dev_check(real))
        return NOTIFY_DONE;
    net_device* br = dsa_port_bridge_dev_get(dsa_slave_to_port(real));
    if (!br || !br_vlan_enabled(br))
        return NOTIFY_DONE;
    nl_set_err_msg(info->info.extack, "dsa_core: Cannot enslave VLAN device into VLAN aware bridge");
    return notifier_from_errno(-EINVAL);
}

// Covers the opposite order from dsa_prevent_bridging_8021q_upper(): the port is in the bridge
// already and a VLAN device is put on top. The driver may refuse any upper change first. Example:
// with VID 100 configured on the VLAN-aware bridge, adding a VLAN device of VID 100 on the port
// fails with -EBUSY, while VID 200, unknown to the bridge, passes.
int dsa_slave_prechangeupper_sanity_check(net_device* dev, netdev_notifier_changeupper_info* info)
{
    if (!dsa_slave_dev_check(dev))
        return dsa_prevent_bridging_8021q_upper(dev, info);
    dsa_port* dp = dsa_slave_to_port(dev);
    dsa_switch* ds = dp->ds;
    if (ds->ops->port_prechangeupper)
        if (int err = ds->ops->port_prechangeupper(ds, int(dp->index), info))
            return notifier_from_errno(err);
    if (!is_vlan_dev(info->upper_dev))
        return NOTIFY_DONE;
    // The bridge's VLAN and the VLAN device would be one VID on the port.
    net_device* br = dsa_port_bridge_dev_get(dp);
    if (!br || !br_vlan_enabled(br))
        return NOTIFY_DONE;
    bridge_vlan_info br_info;
    // br_vlan_get_info() returns 0 when the VID was found, so a non-zero result is the good case
    // here: the VID is free for the VLAN device.
    if (br_vlan_get_info(br, vlan_dev_vlan_id(info->upper_dev), &br_info))
        return NOTIFY_DONE;
    nl_set_err_msg(info->info.extack, "dsa_core: This VLAN is already configured by the bridge");
    return notifier_from_errno(-EBUSY);
}

// A conduit may only be linked below a LAG of conduits of its own tree.
int dsa_master_prechangeupper_sanity_check(net_device* dev, netdev_notifier_changeupper_info* info)
{
    net_device* upper = info->upper_dev;
    // User devices are themselves uppers of their conduit and must pass. Bridges pass here too,
    // because dsa_bridge_prechangelower_sanity_check() judges them by their other ports.
    if (!netdev_uses_dsa(dev) || !info->linking || dsa_slave_dev_check(upper) || netif_is_bridge_master(upper))
        return NOTIFY_DONE;
    netlink_ext_ack* extack = info->info.extack;
    if (!dsa_netif_is_lag_master(upper)) {
        nl_set_err_msg(extack, "dsa_core: DSA master cannot join unknown upper interfaces");
        return notifier_from_errno(-EBUSY);
    }
    int err = 0;
    // Tests the LAG's present lower devices pair by pair. With a single one, a and b are the same
    // device, so only its eligibility counts; an empty LAG passes. The first error ends the inner
    // walk and, through the same !err, the outer one, so the message set for it is not
    // overwritten.
    dsa_for_each_lower(upper, [&](net_device* a) {
        dsa_for_each_lower(upper, [&](net_device* b) {
            if (!netdev_uses_dsa(a) || !netdev_uses_dsa(b)) {
                nl_set_err_msg(extack, "dsa_core: All LAG ports must be eligible as DSA masters");
                err = -EINVAL;
            } else if (a != b && dsa_master_tree(a) != dsa_master_tree(b)) {
                nl_set_err_msg(extack, "dsa_core: LAG contains DSA masters of disjoint switch trees");
                err = -EINVAL;
            }
            return !err;
        });
        return !err;
    });
    return err ? notifier_from_errno(err) : NOTIFY_DONE;
}

// A LAG that is a conduit already takes only conduits of its tree.
int dsa_lag_master_prechangelower_sanity_check(net_device* dev, netdev_notifier_changeupper_info* info)
{
    net_device* lag_dev = info->upper_dev;
    if (!netdev_uses_dsa(lag_dev) || !dsa_netif_is_lag_master(lag_dev) || !info->linking)
        return NOTIFY_DONE;
    netlink_ext_ack* extack = info->info.extack;
    if (!netdev_uses_dsa(dev)) {
        nl_set_err_msg(extack, "Only DSA masters can join a LAG DSA master");
        return notifier_from_errno(-EINVAL);
    }
    // Comparing with the first lower device is enough: the others were held to the same tree when
    // they joined. A LAG without lower devices has nothing to compare with and accepts the
    // conduit.
    net_device* first = dsa_first_lower(lag_dev);
    if (first && (!netdev_uses_dsa(first) || dsa_master_tree(first) != dsa_master_tree(dev))) {
        nl_set_err_msg(extack, "Interface is DSA master for a different switch tree than this LAG");
        return notifier_from_errno(-EINVAL);
    }
    return NOTIFY_DONE;
}

// Frames between a conduit and another device of a software bridge would
// carry the switch's tags or miss them.
int dsa_bridge_prechangelower_sanity_check(net_device* dev, netdev_notifier_changeupper_info* info)
{
    net_device* br = info->upper_dev;
    if (!netif_is_bridge_master(br) || !info->linking)
        return NOTIFY_DONE;
    int err = 0;
    dsa_for_each_lower(br, [&](net_device* lower) {
        // Works in both directions: a conduit joining ordinary ports, and an ordinary port joining
        // a bridge that holds a conduit. Devices with the same parent ID are ports of one switch,
        // so they are let through. A bridge without ports accepts the first one, conduit or not.
        if ((netdev_uses_dsa(dev) || netdev_uses_dsa(lower)) && !netdev_port_same_parent_id(dev, lower)) {
            nl_set_err_msg(info->info.extack, "Cannot do software bridging with a DSA master");
            err = -EINVAL;
        }
        return !err;
    });
    return err ? notifier_from_errno(err) : NOTIFY_DONE;
}

// Before a port leaves its bridge or LAG, the bridge forgets that the
// switch offloads it, and no deferred address work of the port is left.
void dsa_port_prechangeupper(net_device* dev, netdev_notifier_changeupper_info* info)
{
    dsa_port* dp = dsa_slave_to_port(dev);
    // Joining needs no preparation. Leaving does, and it has to happen at this early event, while
    // the port is still linked to its upper device.
    if (info->linking)
        return;
    if (netif_is_bridge_master(info->upper_dev))
        dsa_port_pre_bridge_leave(dp, info->upper_dev);
    else if (dsa_netif_is_lag_master(info->upper_dev))
        dsa_port_pre_lag_leave(dp, info->upper_dev);
}

void dsa_prechangeupper(net_device* dev, netdev_notifier_changeupper_info* info)
{
    if (dsa_slave_dev_check(dev)) {
        dsa_port_prechangeupper(dev, info);
        return;
    }
    // When a LAG changes its upper device, the ports below it get no event of their own, so the
    // change is passed down to each. A user port whose lag is null does not offload the LAG and
    // has nothing to prepare.
    if (!dsa_netif_is_lag_master(dev))
        return;
    dsa_for_each_lower(dev, [&](net_device* lower) {
        if (dsa_slave_dev_check(lower) && dsa_slave_to_port(lower)->lag)
            dsa_port_prechangeupper(lower, info);
        return true;
    });
}

// The port's part of an upper change; what the switch cannot offload
// stays in software.
int dsa_slave_changeupper(net_device* dev, netdev_notifier_changeupper_info* info)
{
    dsa_port* dp = dsa_slave_to_port(dev);
    netlink_ext_ack* extack = info->info.extack;
    net_device* upper = info->upper_dev;
    int err;
    if (netif_is_bridge_master(upper)) {
        // Leaving cannot be refused, so the leave calls have no result to look at and the function
        // returns at once.
        if (!info->linking) {
            dsa_port_bridge_leave(dp, upper);
            return NOTIFY_OK;
        }
        err = dsa_port_bridge_join(dp, upper, extack);
        // The MTUs are brought into line only after a join the switch accepted; a port bridged in
        // software keeps its own.
        if (!err)
            dsa_bridge_mtu_normalization(dp);
    } else if (dsa_netif_is_lag_master(upper)) {
        if (!info->linking) {
            dsa_port_lag_leave(dp, upper);
            return NOTIFY_OK;
        }
        err = dsa_port_lag_join(dp, upper, static_cast<netdev_lag_upper_info*>(info->upper_info), extack);
    } else {
        return NOTIFY_DONE;
    }
    // Turns "not supported" into success, so the port stays in the bridge or LAG and the software
    // forwards its frames. A message the driver already set is kept, as it is more exact than the
    // general one. Other errors go on to the caller and refuse the change.
    if (err == -EOPNOTSUPP) {
        if (extack && !extack->_msg)
            nl_set_err_msg(extack, "dsa_core: Offloading not supported");
        err = 0;
    }
    return notifier_from_errno(err);
}

// Treats the LAG's new upper as if each offloading port below had joined or left it itself; info
// is passed on unchanged, so its upper_dev is the LAG's upper, not the LAG. The walk stops at the
// first port that fails, and that port's result is returned.
int dsa_slave_lag_changeupper(net_device* dev, netdev_notifier_changeupper_info* info)
{
    int result = NOTIFY_DONE;
    dsa_for_each_lower(dev, [&](net_device* lower) {
        if (!dsa_slave_dev_check(lower) || !dsa_slave_to_port(lower)->lag)
            return true;
        result = dsa_slave_changeupper(lower, info);
        return !notifier_to_errno(result);
    });
    return result;
}

// Every user port of the conduit moves to the LAG the conduit joined; a
// failure moves the ones moved so far back.
int dsa_master_lag_join(net_device* master, net_device* lag_dev, netdev_lag_upper_info* uinfo,
                        netlink_ext_ack* extack)
{
    auto* cpu_dp = static_cast<dsa_port*>(master->dsa_ptr);
    dsa_switch_tree* dst = cpu_dp->dst;
    // The LAG device has to be set up as a conduit before a user port can be moved to it. If this
    // fails no port has moved, so there is nothing to undo.
    int err = dsa_master_lag_setup(lag_dev, cpu_dp, uinfo, extack);
    if (err)
        return err;
    dsa_port* failed = nullptr;
    for (auto& dp : list_entries<&dsa_port::list>(&dst->ports)) {
        // Only ports that send through this conduit move; those using another conduit of the tree
        // stay where they are.
        if (!dsa_port_is_user(&dp) || !dp.netdev || dsa_port_to_master(&dp) != master)
            continue;
        err = dsa_slave_change_master(dp.netdev, lag_dev, extack);
        if (err) {
            failed = &dp;
            break;
        }
    }
    if (!failed)
        return 0;
    // Walks back from the port before the failed one to the list head. If ports 1 and 2 moved and
    // port 3 failed, port 2 is restored, then port 1; port 3 itself is left out, as its change did
    // not take place.
    for (dsa_port* dp = list_prev_entry(failed, list); &dp->list != &dst->ports; dp = list_prev_entry(dp, list)) {
        if (!dsa_port_is_user(dp) || !dp->netdev || dsa_port_to_master(dp) != lag_dev)
            continue;
        // The null extack keeps the message of the failure that began the rollback. A port that
        // cannot be restored is logged and the walk goes on, and err still holds the first error.
        if (int tmp = dsa_slave_change_master(dp->netdev, master, nullptr))
            netdev_err(dp->netdev, "failed to restore master to %s: %pe\n", master->name, ERR_PTR<void>(tmp));
    }
    dsa_master_lag_teardown(lag_dev, cpu_dp);
    return err;
}

// The conduit left the LAG: the LAG's user ports go on through another
// conduit of it, else back to the tree's first conduit.
void dsa_master_lag_leave(net_device* master, net_device* lag_dev)
{
    auto* cpu_dp = static_cast<dsa_port*>(master->dsa_ptr);
    dsa_switch_tree* dst = cpu_dp->dst;
    net_device* new_master = nullptr;
    // The event comes after the link was removed, so the leaving conduit is no longer among the
    // lower devices and a conduit found here is one that stays.
    dsa_for_each_lower(lag_dev, [&](net_device* lower) {
        if (netdev_uses_dsa(lower))
            new_master = lower;
        return !new_master;
    });
    if (new_master) {
        auto* new_cpu_dp = static_cast<dsa_port*>(new_master->dsa_ptr);
        // The LAG remains the conduit of these ports; only the CPU port behind it changes. No port
        // goes through dsa_slave_change_master() on this path.
        for (auto& dp : list_entries<&dsa_port::list>(&dst->ports))
            if (dsa_port_is_user(&dp) && dp.netdev && dsa_port_to_master(&dp) == lag_dev)
                dp.cpu_dp = new_cpu_dp;
        // Orders the ports' new cpu_dp before the LAG's new dsa_ptr, so that a reader on another
        // CPU does not see the new pointer while the ports still name the conduit that left.
        smp_wmb();
        lag_dev->dsa_ptr = new_cpu_dp;
    } else {
        new_master = dsa_tree_find_first_master(dst);
        if (!new_master) {
            // A tree described without a device tree: its first CPU port's
            // conduit.
            for (auto& dp : list_entries<&dsa_port::list>(&dst->ports))
                if (dsa_port_is_cpu(&dp) && dp.netdev) {
                    new_master = dp.netdev;
                    // Takes a reference because the dev_put() after the moves serves both ways of
                    // finding the conduit. Without it that call would drop a reference this
                    // function never took.
                    dev_hold(new_master);
                    break;
                }
        }
        if (new_master) {
            for (auto& dp : list_entries<&dsa_port::list>(&dst->ports)) {
                if (!dsa_port_is_user(&dp) || !dp.netdev || dsa_port_to_master(&dp) != lag_dev)
                    continue;
                // A failure is logged and the next port is tried: the conduit has already left, so
                // there is no change left to refuse.
                if (int err = dsa_slave_change_master(dp.netdev, new_master, nullptr))
                    netdev_err(dp.netdev, "failed to restore master to %s: %pe\n", new_master->name,
                               ERR_PTR<void>(err));
            }
            dev_put(new_master);
        }
    }
    // Comes last, after the ports were given another CPU port or conduit, because the teardown
    // ends the leaving conduit's part in the LAG.
    dsa_master_lag_teardown(lag_dev, cpu_dp);
}

int dsa_master_changeupper(net_device* dev, netdev_notifier_changeupper_info* info)
{
    // Other uppers of a conduit, such as its user devices, need no action. Only a join can be
    // refused; a leave reports NOTIFY_DONE whatever happened to single ports.
    if (!netdev_uses_dsa(dev) || !dsa_netif_is_lag_master(info->upper_dev))
        return NOTIFY_DONE;
    if (info->linking) {
        int err = dsa_master_lag_join(dev, info->upper_dev, static_cast<netdev_lag_upper_info*>(info->upper_info),
                                      info->info.extack);
        return err ? notifier_from_errno(err) : NOTIFY_DONE;
    }
    dsa_master_lag_leave(dev, info->upper_dev);
    return NOTIFY_DONE;
}

}  // namespace

// ---- The network-device listener -----------------------------------------------------------------

int dsa_slave_netdevice_event(notifier_block*, unsigned long event, void* ptr)
{
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    switch (event) {
    case NETDEV_PRECHANGEUPPER: {
        auto* info = static_cast<netdev_notifier_changeupper_info*>(ptr);
        // The checks run in turn, and the first one to hold an error ends the event with it, which
        // refuses the change. Each check returns NOTIFY_DONE for devices it is not about, so dev
        // need not be sorted by kind here.
        int err = dsa_slave_prechangeupper_sanity_check(dev, info);
        if (notifier_to_errno(err))
            return err;
        err = dsa_master_prechangeupper_sanity_check(dev, info);
        if (notifier_to_errno(err))
            return err;
        err = dsa_lag_master_prechangelower_sanity_check(dev, info);
        if (notifier_to_errno(err))
            return err;
        err = dsa_bridge_prechangelower_sanity_check(dev, info);
        if (notifier_to_errno(err))
            return err;
        // Runs after all four checks because it already takes offloads down. Done earlier, a
        // change refused by a later check would leave a port linked to its upper but half detached
        // in the switch.
        dsa_prechangeupper(dev, info);
        return NOTIFY_DONE;
    }
    case NETDEV_CHANGEUPPER: {
        auto* info = static_cast<netdev_notifier_changeupper_info*>(ptr);
        int err;
        // The roles are tested one after the other and not as alternatives, since a device can
        // have more than one: a LAG of conduits is both a LAG and a conduit. A result without an
        // error therefore does not end the event.
        if (dsa_slave_dev_check(dev)) {
            err = dsa_slave_changeupper(dev, info);
            if (notifier_to_errno(err))
                return err;
        }
        if (dsa_netif_is_lag_master(dev)) {
            err = dsa_slave_lag_changeupper(dev, info);
            if (notifier_to_errno(err))
                return err;
        }
        err = dsa_master_changeupper(dev, info);
        if (notifier_to_errno(err))
            return err;
        return NOTIFY_DONE;
    }
    case NETDEV_CHANGELOWERSTATE: {
        auto* info = static_cast<netdev_notifier_changelowerstate_info*>(ptr);
        // The lower state is read as that of a LAG member, which is what the bonding master
        // reports for the devices below it.
        auto* linfo = static_cast<const netdev_lag_lower_state_info*>(info->lower_state_info);
        int err = 0;
        if (dsa_slave_dev_check(dev))
            err = dsa_port_lag_change(dsa_slave_to_port(dev), linfo);
        // A conduit's LAG membership is its CPU port's.
        if (netdev_uses_dsa(dev))
            err = dsa_port_lag_change(static_cast<dsa_port*>(dev->dsa_ptr), linfo);
        return notifier_from_errno(err);
    }
    case NETDEV_CHANGE:
    case NETDEV_UP:
        if (netdev_uses_dsa(dev)) {
            dsa_switch_tree* dst = dsa_master_tree(dev);
            // Both states are read from the device rather than taken from the event: a conduit
            // that was just brought up may still have no carrier, so it can be up for the
            // administrator and not yet operational.
            dsa_tree_master_oper_state_change(dst, dev, netif_oper_up(dev));
            dsa_tree_master_admin_state_change(dst, dev, dsa_master_admin_up(dev));
            return NOTIFY_OK;
        }
        return NOTIFY_DONE;
    case NETDEV_GOING_DOWN: {
        if (!netdev_uses_dsa(dev))
            return NOTIFY_DONE;
        auto* cpu_dp = static_cast<dsa_port*>(dev->dsa_ptr);
        dsa_switch_tree* dst = cpu_dp->ds->dst;
        // The state is given as false and not read from the device, because this event is sent
        // before the device loses its up flag.
        dsa_tree_master_admin_state_change(dst, dev, false);
        // The user devices cannot send without their conduit: all of them
        // close in one batch.
        LIST_HEAD(close_list);
        // Only ports served by this conduit's CPU port are closed; ports of the same tree behind
        // another CPU port stay up. The list is threaded through the devices' own close_list
        // members, so nothing is allocated.
        for (auto& dp : list_entries<&dsa_port::list>(&dst->ports))
            if (dsa_port_is_user(&dp) && dp.netdev && dp.cpu_dp == cpu_dp)
                list_add(&dp.netdev->close_list, &close_list);
        // The true argument takes the devices off the list as they are closed. The list head is on
        // this stack, so no device may stay linked to it after the return.
        dev_close_many(&close_list, true);
        return NOTIFY_OK;
    }
    default:
        return NOTIFY_DONE;
    }
}

// ---- Attributes and objects ---------------------------------------------------------------------

namespace {

// Serves both switchdev chains. A non-null ctx names the one port the request is meant for; the
// other ports answer 0, since an error from them would spoil a request that does not concern them.
int dsa_slave_port_attr_set(net_device* dev, const void* ctx, const switchdev_attr* attr, netlink_ext_ack* extack)
{
    dsa_port* dp = dsa_slave_to_port(dev);
    if (ctx && ctx != dp)
        return 0;
    // The device an attribute was set on decides who takes it: STP and MST states and bridge flags
    // need the port to offload that very bridge port, while ageing time, VLAN filtering, MST mode
    // and VLAN-to-MSTI mappings need it to offload that bridge. Otherwise the answer is
    // -EOPNOTSUPP.
    bool port = dsa_port_offloads_bridge_port(dp, attr->orig_dev);
    bool bridge = dsa_port_offloads_bridge_dev(dp, attr->orig_dev);
    switch (attr->id) {
    case SWITCHDEV_ATTR_ID_PORT_STP_STATE:
        return port ? dsa_port_set_state(dp, attr->u.stp_state, true) : -EOPNOTSUPP;
    case SWITCHDEV_ATTR_ID_PORT_MST_STATE:
        return port ? dsa_port_set_mst_state(dp, &attr->u.mst_state, extack) : -EOPNOTSUPP;
    case SWITCHDEV_ATTR_ID_PORT_BRIDGE_FLAGS:
        return port ? dsa_port_bridge_flags(dp, attr->u.brport_flags, extack) : -EOPNOTSUPP;
    case SWITCHDEV_ATTR_ID_PORT_PRE_BRIDGE_FLAGS:
        return port ? dsa_port_pre_bridge_flags(dp, attr->u.brport_flags, extack) : -EOPNOTSUPP;
    case SWITCHDEV_ATTR_ID_BRIDGE_AGEING_TIME:
        return bridge ? dsa_port_ageing_time(dp, attr->u.ageing_time) : -EOPNOTSUPP;
    case SWITCHDEV_ATTR_ID_BRIDGE_VLAN_FILTERING:
        return bridge ? dsa_port_vlan_filtering(dp, attr->u.vlan_filtering, extack) : -EOPNOTSUPP;
    case SWITCHDEV_ATTR_ID_BRIDGE_MST:
        return bridge ? dsa_port_mst_enable(dp, attr->u.mst, extack) : -EOPNOTSUPP;
    case SWITCHDEV_ATTR_ID_VLAN_MSTI:
        return bridge ? dsa_port_vlan_msti(dp, &attr->u.vlan_msti) : -EOPNOTSUPP;
    default:
        return -EOPNOTSUPP;
    }
}

// Called only for a bridge port this port offloads, and relies on that: dp->bridge is read without
// a null test.
int dsa_slave_vlan_add(net_device* dev, const switchdev_obj* obj, netlink_ext_ack* extack)
{
    dsa_port* dp = dsa_slave_to_port(dev);
    const switchdev_obj_port_vlan* vlan = SWITCHDEV_OBJ_PORT_VLAN(obj);
    // Skipping counts as success, so the bridge keeps the VLAN in its own tables; the message
    // tells the user that the switch was not programmed.
    if (dsa_port_skip_vlan_configuration(dp)) {
        nl_set_err_msg(extack, "dsa_core: skipping configuration of VLAN");
        return 0;
    }
    // Frames of a VLAN upper and of the bridge's VLAN could not be told
    // apart.
    if (br_vlan_enabled(dp->bridge->dev) && dsa_slave_has_vlan_upper(dev, vlan->vid)) {
        nl_set_err_msg(extack, "dsa_core: Port already has a VLAN upper with this VID");
        return -EBUSY;
    }
    return dsa_port_vlan_add(dp, vlan, extack);
}

// A VLAN of the bridge device or of a foreign port: the CPU port carries
// it, never as its PVID.
int dsa_slave_host_vlan_add(net_device* dev, const switchdev_obj* obj, netlink_ext_ack* extack)
{
    dsa_port* dp = dsa_slave_to_port(dev);
    if (!dp->bridge)
        return -EOPNOTSUPP;
    if (dsa_port_skip_vlan_configuration(dp)) {
        nl_set_err_msg(extack, "dsa_core: skipping configuration of VLAN");
        return 0;
    }
    // Works on a copy: obj is const and the same object is offered to other ports as well.
    // Clearing the PVID bit leaves the rest, so a VLAN flagged as PVID and untagged reaches the
    // CPU port as untagged only. The cast is needed because ~ widens the value to int.
    switchdev_obj_port_vlan vlan = *SWITCHDEV_OBJ_PORT_VLAN(obj);
    vlan.flags &= u16(~BRIDGE_VLAN_INFO_PVID);
    return dsa_port_host_vlan_add(dp, &vlan, extack);
}

int dsa_slave_port_obj_add(net_device* dev, const void* ctx, const switchdev_obj* obj, netlink_ext_ack* extack)
{
    dsa_port* dp = dsa_slave_to_port(dev);
    if (ctx && ctx != dp)
        return 0;
    // The id tells which larger structure obj is part of, so each cast is valid only under its own
    // case. Port entries ask whether the port offloads the bridge port; host entries and the MRP
    // objects ask about the bridge.
    switch (obj->id) {
    case SWITCHDEV_OBJ_ID_PORT_MDB:
        if (!dsa_port_offloads_bridge_port(dp, obj->orig_dev))
            return -EOPNOTSUPP;
        return dsa_port_mdb_add(dp, SWITCHDEV_OBJ_PORT_MDB(obj));
    case SWITCHDEV_OBJ_ID_HOST_MDB:
        if (!dsa_port_offloads_bridge_dev(dp, obj->orig_dev))
            return -EOPNOTSUPP;
        return dsa_port_bridge_host_mdb_add(dp, SWITCHDEV_OBJ_PORT_MDB(obj));
    case SWITCHDEV_OBJ_ID_PORT_VLAN:
        if (dsa_port_offloads_bridge_port(dp, obj->orig_dev))
            return dsa_slave_vlan_add(dev, obj, extack);
        // An object from a device that is not this port's bridge port comes from the bridge itself
        // or from a foreign port. Both need the VLAN at the CPU port, which their frames have to
        // pass.
        return dsa_slave_host_vlan_add(dev, obj, extack);
    case SWITCHDEV_OBJ_ID_MRP:
        if (!dsa_port_offloads_bridge_dev(dp, obj->orig_dev))
            return -EOPNOTSUPP;
        return dsa_port_mrp_add(dp, reinterpret_cast<const switchdev_obj_mrp*>(obj));
    case SWITCHDEV_OBJ_ID_RING_ROLE_MRP:
        if (!dsa_port_offloads_bridge_dev(dp, obj->orig_dev))
            return -EOPNOTSUPP;
        return dsa_port_mrp_add_ring_role(dp, reinterpret_cast<const switchdev_obj_ring_role_mrp*>(obj));
    default:
        return -EOPNOTSUPP;
    }
}

// Mirrors dsa_slave_port_obj_add() with the same tests for each kind of object, so a deletion
// takes the same way as the addition did. There is no extack on deletion, so a skipped VLAN
// returns 0 without a message.
int dsa_slave_port_obj_del(net_device* dev, const void* ctx, const switchdev_obj* obj)
{
    dsa_port* dp = dsa_slave_to_port(dev);
    if (ctx && ctx != dp)
        return 0;
    switch (obj->id) {
    case SWITCHDEV_OBJ_ID_PORT_MDB:
        if (!dsa_port_offloads_bridge_port(dp, obj->orig_dev))
            return -EOPNOTSUPP;
        return dsa_port_mdb_del(dp, SWITCHDEV_OBJ_PORT_MDB(obj));
    case SWITCHDEV_OBJ_ID_HOST_MDB:
        if (!dsa_port_offloads_bridge_dev(dp, obj->orig_dev))
            return -EOPNOTSUPP;
        return dsa_port_bridge_host_mdb_del(dp, SWITCHDEV_OBJ_PORT_MDB(obj));
    case SWITCHDEV_OBJ_ID_PORT_VLAN: {
        switchdev_obj_port_vlan* vlan = SWITCHDEV_OBJ_PORT_VLAN(obj);
        if (dsa_port_offloads_bridge_port(dp, obj->orig_dev))
            return dsa_port_skip_vlan_configuration(dp) ? 0 : dsa_port_vlan_del(dp, vlan);
        if (!dp->bridge)
            return -EOPNOTSUPP;
        if (dsa_port_skip_vlan_configuration(dp))
            return 0;
        // Unlike on addition no copy is made, as no flag has to be changed before the VLAN is
        // removed from the CPU port.
        return dsa_port_host_vlan_del(dp, vlan);
    }
    case SWITCHDEV_OBJ_ID_MRP:
        if (!dsa_port_offloads_bridge_dev(dp, obj->orig_dev))
            return -EOPNOTSUPP;
        return dsa_port_mrp_del(dp, reinterpret_cast<const switchdev_obj_mrp*>(obj));
    case SWITCHDEV_OBJ_ID_RING_ROLE_MRP:
        if (!dsa_port_offloads_bridge_dev(dp, obj->orig_dev))
            return -EOPNOTSUPP;
        return dsa_port_mrp_del_ring_role(dp, reinterpret_cast<const switchdev_obj_ring_role_mrp*>(obj));
    default:
        return -EOPNOTSUPP;
    }
}

// ---- FDB entries ---------------------------------------------------------------------------------

// One FDB change waiting on "dsa_ordered".
struct dsa_switchdev_event_work {
    // The user device whose port is programmed. The work holds a reference on it and on orig_dev
    // from queueing until it has run.
    net_device* dev;
    // The device the bridge's entry belongs to: the port itself, a LAG above it, the bridge or a
    // foreign port. The offload mark is sent for this device, not for dev.
    net_device* orig_dev;
    unsigned long event;
    work_struct work;
    // A copy of the address, since the notifier's own data need not outlive the notification.
    unsigned char addr[ETH_ALEN];
    u16 vid;
    // Set when the address is reached through the CPU port rather than through the port or its
    // LAG. It is settled at queueing time, where it also chooses which driver operations are
    // required.
    bool host_addr;
};

// Runs in process context, where the switch can be programmed by calls that sleep. The target is
// chosen in a fixed order: host addresses go to the CPU port even if the port is in a LAG, then
// LAG entries, then entries of the port alone. Deletion repeats this order so that it finds what
// the addition wrote.
void dsa_slave_switchdev_event_work(work_struct* work)
{
    auto* w = container_of(work, dsa_switchdev_event_work, work);
    net_device* dev = w->dev;
    dsa_port* dp = dsa_slave_to_port(dev);
    dsa_switch* ds = dp->ds;
    int err;
    if (w->event == SWITCHDEV_FDB_ADD_TO_DEVICE) {
        if (w->host_addr)
            err = dsa_port_bridge_host_fdb_add(dp, w->addr, w->vid);
        else if (dp->lag)
            err = dsa_port_lag_fdb_add(dp, w->addr, w->vid);
        else
            err = dsa_port_fdb_add(dp, w->addr, w->vid);
        // The bridge got its answer when the work was queued, so an error can only be logged; the
        // bridge's entry then stays without the offload mark.
        if (err) {
            dev_err(ds->dev, "port %d failed to add %pM vid %d to fdb: %d\n", dp->index, w->addr, w->vid, err);
        } else {
            // The bridge marks its entry as held by the switch.
            switchdev_notifier_fdb_info info{};
            // Points into w, which is valid because the notifier call returns before w is freed
            // below.
            info.addr = w->addr;
            info.vid = w->vid;
            info.offloaded = 1;
            call_switchdev_notifiers(SWITCHDEV_FDB_OFFLOADED, w->orig_dev, &info.info, nullptr);
        }
    } else {
        if (w->host_addr)
            err = dsa_port_bridge_host_fdb_del(dp, w->addr, w->vid);
        else if (dp->lag)
            err = dsa_port_lag_fdb_del(dp, w->addr, w->vid);
        else
            err = dsa_port_fdb_del(dp, w->addr, w->vid);
        if (err)
            dev_err(ds->dev, "port %d failed to delete %pM vid %d from fdb: %d\n", dp->index, w->addr, w->vid,
                    err);
    }
    // Drops the references taken in dsa_slave_fdb_event(). They come before kfree() because the
    // pointers are stored in w.
    dev_put(w->orig_dev);
    dev_put(w->dev);
    kfree(w);
}

// Atomic context: only the checks, then the change is queued.
int dsa_slave_fdb_event(net_device* dev, net_device* orig_dev, unsigned long event, const void* ctx,
                        const switchdev_notifier_fdb_info* fdb_info)
{
    dsa_port* dp = dsa_slave_to_port(dev);
    dsa_switch* ds = dp->ds;
    if (ctx && ctx != dp)
        return 0;
    // A port without an offloaded bridge forwards in software and has no entry to program; that is
    // no error.
    if (!dp->bridge)
        return 0;
    // What the bridge learned on the port itself the switch learned too;
    // what it learned on a foreign port only a switch that cannot learn
    // from the CPU port's frames needs.
    if (!fdb_info->added_by_user && !fdb_info->is_local &&
        (dsa_port_offloads_bridge_port(dp, orig_dev) || !ds->assisted_learning_on_cpu_port))
        return 0;
    // Example: a bridge holds a user port and an ordinary network card. A static entry on the card
    // is foreign to the tree, so its address is programmed towards the CPU port; a static entry on
    // the user port itself goes to that port. Local entries are host addresses wherever they sit.
    bool host_addr = fdb_info->is_local || dsa_foreign_dev_check(dev, orig_dev);
    // Support is tested here because the worker can no longer report it to the bridge. Both
    // operations are required even for an addition, so that no entry is installed that could not
    // be removed again.
    if (dp->lag && !host_addr) {
        if (!ds->ops->lag_fdb_add || !ds->ops->lag_fdb_del)
            return -EOPNOTSUPP;
    } else if (!ds->ops->port_fdb_add || !ds->ops->port_fdb_del) {
        return -EOPNOTSUPP;
    }
    // This runs in atomic context, so the allocation must not sleep and may fail; no reference is
    // held yet, so there is nothing to release.
    auto* w = static_cast<dsa_switchdev_event_work*>(kzalloc(sizeof(dsa_switchdev_event_work), GFP_ATOMIC));
    if (!w)
        return -ENOMEM;
    INIT_WORK(&w->work, dsa_slave_switchdev_event_work);
    w->dev = dev;
    w->orig_dev = orig_dev;
    w->event = event;
    memcpy(w->addr, fdb_info->addr, ETH_ALEN);
    w->vid = fdb_info->vid;
    w->host_addr = host_addr;
    // The references are taken before the work is queued, as the worker may run at once on another
    // CPU and drop them. After that w belongs to the worker and must not be touched here.
    dev_hold(dev);
    dev_hold(orig_dev);
    dsa_schedule_work(&w->work);
    return 0;
}

}  // namespace

// "Foreign" is relative to the whole switch tree, not to dev's own switch: a bridge port on
// another switch of the same tree is not foreign. A bridge counts as foreign only if no port of
// the tree offloads it, and a LAG offloaded by a port of the tree is not foreign either. A device
// that is neither a bridge nor a bridge port is foreign.
bool dsa_foreign_dev_check(const net_device* dev, const net_device* other)
{
    dsa_switch_tree* dst = dsa_slave_to_port(dev)->ds->dst;
    if (netif_is_bridge_master(other)) {
        for (auto& dp : list_entries<&dsa_port::list>(&dst->ports))
            if (dsa_port_offloads_bridge_dev(&dp, other))
                return false;
        return true;
    }
    if (netif_is_bridge_port(other)) {
        for (auto& dp : list_entries<&dsa_port::list>(&dst->ports))
            if (dsa_port_offloads_bridge_port(&dp, other))
                return false;
        return true;
    }
    return true;
}

// ---- The switchdev listeners ---------------------------------------------------------------------

int dsa_slave_switchdev_event(notifier_block*, unsigned long event, void* ptr)
{
    auto* info = static_cast<switchdev_notifier_info*>(ptr);
    net_device* dev = switchdev_notifier_info_to_dev(info);
    int err;
    // The handlers called here must not sleep, which is why an FDB change is only queued. The
    // switchdev helpers find the user devices below dev that the event concerns and call the given
    // function for each.
    switch (event) {
    case SWITCHDEV_FDB_ADD_TO_DEVICE:
    case SWITCHDEV_FDB_DEL_TO_DEVICE:
        err = switchdev_handle_fdb_event_to_device(dev, event, static_cast<switchdev_notifier_fdb_info*>(ptr),
                                                   dsa_slave_dev_check, dsa_foreign_dev_check, dsa_slave_fdb_event);
        return notifier_from_errno(err);
    // Attributes can arrive on either chain, so both listeners hand them to the same function.
    case SWITCHDEV_PORT_ATTR_SET:
        err = switchdev_handle_port_attr_set(dev, static_cast<switchdev_notifier_port_attr_info*>(ptr),
                                             dsa_slave_dev_check, dsa_slave_port_attr_set);
        return notifier_from_errno(err);
    default:
        return NOTIFY_DONE;
    }
}

int dsa_slave_switchdev_blocking_event(notifier_block*, unsigned long event, void* ptr)
{
    auto* info = static_cast<switchdev_notifier_info*>(ptr);
    net_device* dev = switchdev_notifier_info_to_dev(info);
    int err;
    // The "foreign" helpers also offer the objects of devices outside the tree to the user devices
    // in the same bridge. This is how dsa_slave_host_vlan_add() gets to see the VLANs of a foreign
    // port.
    switch (event) {
    case SWITCHDEV_PORT_OBJ_ADD:
        err = switchdev_handle_port_obj_add_foreign(dev, static_cast<switchdev_notifier_port_obj_info*>(ptr),
                                                    dsa_slave_dev_check, dsa_foreign_dev_check,
                                                    dsa_slave_port_obj_add);
        return notifier_from_errno(err);
    case SWITCHDEV_PORT_OBJ_DEL:
        err = switchdev_handle_port_obj_del_foreign(dev, static_cast<switchdev_notifier_port_obj_info*>(ptr),
                                                    dsa_slave_dev_check, dsa_foreign_dev_check,
                                                    dsa_slave_port_obj_del);
        return notifier_from_errno(err);
    case SWITCHDEV_PORT_ATTR_SET:
        err = switchdev_handle_port_attr_set(dev, static_cast<switchdev_notifier_port_attr_info*>(ptr),
                                             dsa_slave_dev_check, dsa_slave_port_attr_set);
        return notifier_from_errno(err);
    default:
        return NOTIFY_DONE;
    }
}

namespace {

notifier_block dsa_slave_nb = {.notifier_call = dsa_slave_netdevice_event, .priority = 0};

}  // namespace

// The two switchdev blocks have external linkage, unlike dsa_slave_nb, so code elsewhere in DSA
// can name them.
notifier_block dsa_slave_switchdev_notifier = {.notifier_call = dsa_slave_switchdev_event, .priority = 0};
notifier_block dsa_slave_switchdev_blocking_notifier = {.notifier_call = dsa_slave_switchdev_blocking_event,
                                                        .priority = 0};

// Registers the three listeners or none. An error at one step removes those registered before it.
int dsa_slave_register_notifier()
{
    int err = register_netdevice_notifier(&dsa_slave_nb);
    if (err)
        return err;
    err = register_switchdev_notifier(&dsa_slave_switchdev_notifier);
    if (err)
        goto err_switchdev_nb;
    err = register_switchdev_blocking_notifier(&dsa_slave_switchdev_blocking_notifier);
    if (err)
        goto err_switchdev_blocking_nb;
    return 0;

// The labels fall through: a failed third registration removes the switchdev listener and then the
// network-device one, a failed second only the latter. err still holds the error that led here.
err_switchdev_blocking_nb:
    unregister_switchdev_notifier(&dsa_slave_switchdev_notifier);
err_switchdev_nb:
    unregister_netdevice_notifier(&dsa_slave_nb);
    return err;
}

// Takes the listeners off in the reverse order of their registration. A failure is logged and does
// not keep the others from being removed.
void dsa_slave_unregister_notifier()
{
    if (int err = unregister_switchdev_blocking_notifier(&dsa_slave_switchdev_blocking_notifier))
        pr_err("DSA: failed to unregister switchdev blocking notifier (%d)\n", err);
    if (int err = unregister_switchdev_notifier(&dsa_slave_switchdev_notifier))
        pr_err("DSA: failed to unregister switchdev notifier (%d)\n", err);
    if (int err = unregister_netdevice_notifier(&dsa_slave_nb))
        pr_err("DSA: failed to unregister slave notifier (%d)\n", err);
}

}  // namespace orvek
