// Bridges by name and their ports: adding a device as a port with every
// adjustment that follows, taking it out again, and keeping path cost,
// promiscuity, MTU, features and headroom in step with the ports.
// Everything here runs under the RTNL lock; STP changes take the bridge lock.
#include <orvek/bitmap.h>
#include <orvek/errno.h>
#include <orvek/ethtool.h>
#include <orvek/export.h>
#include <orvek/kobject.h>
#include <orvek/netlink.h>
#include <orvek/percpu_alloc.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/switchdev.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "br_private.h"

namespace orvek {

// The path cost of a port from its link speed, or from its name when the
// speed is not in the table.
int br_port_cost_from_speed(const char* name, bool settings_read, u32 speed)
{
    if (settings_read) {
        switch (speed) {
        case SPEED_UNKNOWN:
            return 100;
        case 10:
            return 100;
        case 100:
            return 19;
        case 1000:
            return 5;
        case 2500:
            return 4;
        case 5000:
            return 3;
        case 10000:
            return 2;
        default:
            // SPEED_UNKNOWN has a case of its own because, as an unsigned number, it would pass
            // this test. A speed of 25000 costs 1 here, while 200 matches nothing, leaves the
            // switch and is judged by the device name.
            if (speed > 10000)
                return 1;
        }
    }
    if (!strncmp(name, "lec", 3))
        return 7;
    if (!strncmp(name, "plip", 4))
        return 2500;
    return 100;
}

namespace {

// A device that can't report its link settings is costed by name alone: without settings, "lec0"
// gives 7, "plip0" gives 2500 and "eth0" gives 100.
int port_cost(net_device* dev)
{
    ethtool_link_ksettings ecmd{};
    const bool ok = !__ethtool_get_link_ksettings(dev, &ecmd);
    return br_port_cost_from_speed(dev->name, ok, ecmd.base.speed);
}

// BR_PROMISC records the one promiscuity reference the bridge holds on the device, so repeated
// calls take no second one. Promiscuity goes on before the static addresses leave the device's
// filter; the other way round, frames to those addresses would be lost in between.
void br_port_set_promisc(net_bridge_port* p)
{
    if (p->flags & BR_PROMISC)
        return;
    if (dev_set_promiscuity(p->dev, 1))
        return;
    br_fdb_unsync_static(p->br, p);
    p->flags |= BR_PROMISC;
}

// The reverse order of br_port_set_promisc: the filter must hold the static addresses before
// promiscuity is given up. If the sync fails, the port simply stays promiscuous and keeps its
// flag. A device without unicast filtering is left alone, since it has no filter to rely on.
void br_port_clear_promisc(net_bridge_port* p)
{
    if (!(p->flags & BR_PROMISC) || !(p->dev->priv_flags & IFF_UNICAST_FLT))
        return;
    if (br_fdb_sync_static(p->br, p))
        return;
    dev_set_promiscuity(p->dev, -1);
    p->flags &= ~BR_PROMISC;
}

bool br_auto_port(const net_bridge_port* p) { return p->flags & BR_AUTO_MASK; }

// Recounts from the list instead of adjusting by one, so it must run after a port is listed,
// unlisted or has its flags changed. Promiscuity is revisited only when the count differs from the
// stored one.
void nbp_update_port_count(net_bridge* br)
{
    u32 cnt = 0;
    net_bridge_port* p;
    br_for_each_port(p, br) {
        if (br_auto_port(p))
            cnt++;
    }
    if (br->auto_cnt != cnt) {
        br->auto_cnt = cnt;
        br_manage_promisc(br);
    }
}

// Returns the lowest free port number: with ports 1, 2 and 4 in use it gives 3. Nothing reserves
// the number until br_add_if lists the port, so the RTNL lock must be held from here to there, or
// two additions could pick the same one.
int find_portno(net_bridge* br)
{
    unsigned long* inuse = bitmap_zalloc(BR_MAX_PORTS, GFP_KERNEL);
    if (!inuse)
        return -ENOMEM;
    __set_bit(0, inuse);  // 0 is reserved
    net_bridge_port* p;
    br_for_each_port(p, br)
        __set_bit(p->port_no, inuse);
    unsigned index = unsigned(find_first_zero_bit(inuse, BR_MAX_PORTS));
    bitmap_free(inuse);
    // With no zero bit left the search returns BR_MAX_PORTS, which is not a valid port number and
    // becomes -EXFULL.
    return index >= unsigned(BR_MAX_PORTS) ? -EXFULL : int(index);
}

// Builds a port that is not yet on the bridge's list and returns it or an error pointer, never
// null. The port holds a reference on its device, which destroy_nbp_rcu drops on normal removal
// and br_add_if drops when a later step fails.
net_bridge_port* new_nbp(net_bridge* br, net_device* dev)
{
    int index = find_portno(br);
    if (index < 0)
        return ERR_PTR<net_bridge_port>(index);
    auto* p = static_cast<net_bridge_port*>(kzalloc(sizeof(net_bridge_port), GFP_KERNEL));
    if (!p)
        return ERR_PTR<net_bridge_port>(-ENOMEM);
    p->br = br;
    dev_hold(dev);
    p->dev = dev;
    p->path_cost = u32(port_cost(dev));
    p->priority = 0x8000 >> BR_PORT_BITS;
    p->port_no = u16(index);
    p->flags = BR_NEW_PORT_FLAGS;
    br_init_port(p);
    // The port stays disabled until br_stp_enable_port is called, either at the end of br_add_if
    // or later from br_port_carrier_check.
    br_set_state(p, BR_STATE_DISABLED);
    br_stp_port_timer_init(p);
    int err = br_multicast_add_port(p);
    if (err) {
        dev_put(dev);
        kfree(p);
        return ERR_PTR<net_bridge_port>(err);
    }
    return p;
}

// The headroom a port asks of the bridge: none when its own is phony.
int br_dev_headroom(const net_device* dev)
{
    return (dev->priv_flags & IFF_PHONY_HEADROOM) ? 0 : dev->needed_headroom;
}

void br_set_rx_headroom(net_device* dev, int headroom)
{
    if (dev->netdev_ops->ndo_set_rx_headroom)
        dev->netdev_ops->ndo_set_rx_headroom(dev, headroom);
}

// Tells each listed port the new headroom and stores it as the bridge's own, so a port joining or
// leaving must be on or off the list before this runs.
void update_headroom(net_bridge* br, int new_hr)
{
    net_bridge_port* p;
    br_for_each_port(p, br)
        br_set_rx_headroom(p->dev, new_hr);
    br->dev->needed_headroom = u16(new_hr);
}

int get_max_headroom(net_bridge* br)
{
    int max_hr = 0;
    net_bridge_port* p;
    br_for_each_port(p, br)
        max_hr = max(max_hr, br_dev_headroom(p->dev));
    return max_hr;
}

// Runs once the grace period is over, when no reader that found the port under RCU can still be
// using p->br or p->dev. The device pointer is saved first because the reference is dropped after
// the field is cleared.
void destroy_nbp_rcu(rcu_head* head)
{
    net_bridge_port* p = container_of(head, net_bridge_port, rcu);
    net_device* dev = p->dev;
    p->br = nullptr;
    p->dev = nullptr;
    dev_put(dev);
    // The receive path may count into the statistics until the grace
    // period ends; the kobject's release frees them with the record.
    kobject_put(&p->kobj);
}

// Clears both directions: the backup this port uses, and this port as the backup of others. Each
// nbp_backup_change on another port lowers p's count by one, so with two ports redirected here it
// goes from 2 to 0, which the check at the end expects.
void nbp_backup_clear(net_bridge_port* p)
{
    nbp_backup_change(p, nullptr);
    if (p->backup_redirected_cnt) {
        net_bridge_port* cur;
        br_for_each_port(cur, p->br) {
            if (cur->backup_port == p)
                nbp_backup_change(cur, nullptr);
        }
    }
    WARN_ON(p->backup_port || p->backup_redirected_cnt);
}

// Takes a port out of its bridge and frees it after a grace period.
void del_nbp(net_bridge_port* p)
{
    net_bridge* br = p->br;
    net_device* dev = p->dev;
    sysfs_remove_link(br->ifobj, p->sysfs_name);
    dev_set_allmulti(dev, -1);
    // A promiscuous port has no static addresses synced into its filter, and a filtering one has
    // no promiscuity reference from the bridge, so just one of the two has to be undone.
    if (p->flags & BR_PROMISC)
        dev_set_promiscuity(dev, -1);
    else
        br_fdb_unsync_static(br, p);
    {
        spin_bh_guard guard(&br->lock);
        br_stp_disable_port(p);
    }
    br_ifinfo_notify(RTM_DELLINK, nullptr, p);
    // Lockless walkers such as br_flood may still be standing on this entry, so it is unlinked the
    // RCU way and the record is freed only through call_rcu. The headroom, backup and port count
    // steps below rely on the port being off the list.
    list_del_rcu(&p->list);
    // Only a port that set the maximum can lower it by leaving. With ports at 64 and 32, removing
    // the first brings the bridge to 32; removing the second changes nothing and skips the walk.
    if (br_dev_headroom(dev) == br->dev->needed_headroom)
        update_headroom(br, get_max_headroom(br));
    br_set_rx_headroom(dev, -1);
    nbp_vlan_flush(p);
    br_fdb_delete_by_port(br, p, 0, 1);
    br_multicast_del_port(p);
    switchdev_deferred_process();
    nbp_backup_clear(p);
    nbp_update_port_count(br);
    netdev_upper_dev_unlink(dev, br->dev);
    dev->priv_flags &= ~IFF_BRIDGE_PORT;
    netdev_rx_handler_unregister(dev);
    kobject_uevent(&p->kobj, KOBJ_REMOVE);
    kobject_del(&p->kobj);
    br_netpoll_disable(p);
    // The timers live inside the port record, so each must be stopped, and a running handler
    // waited for, before the record is queued for freeing.
    timer_delete_sync(&p->message_age_timer);
    timer_delete_sync(&p->forward_delay_timer);
    timer_delete_sync(&p->hold_timer);
    call_rcu(&p->rcu, destroy_nbp_rcu);
}

}  // namespace

// Ports go first because del_nbp still needs the bridge's list, lock and device. The safe list
// walk is needed since each call unlinks the current entry. The bridge's timers and delayed work
// are stopped before the device that holds them is unregistered.
void br_dev_delete(net_device* dev, list_head* head)
{
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
    net_bridge_port *p, *n;
    list_for_each_entry_safe(p, n, &br->port_list, list)
        del_nbp(p);
    br_mst_uninit(br);
    br_recalculate_neigh_suppress_enabled(br);
    br_fdb_delete_by_port(br, nullptr, 0, 1);
    timer_delete_sync(&br->hello_timer);
    timer_delete_sync(&br->topology_change_timer);
    timer_delete_sync(&br->tcn_timer);
    cancel_delayed_work_sync(&br->gc_work);
    br_sysfs_delbr(br->dev);
    unregister_netdevice_queue(br->dev, head);
}

// The net_bridge lives in the device's private area, so there is one allocation, and free_netdev
// on a failed registration releases both.
int br_add_bridge(struct net* net, const char* name)
{
    net_device* dev = alloc_netdev_mqs(int(sizeof(net_bridge)), name, NET_NAME_UNKNOWN, br_dev_setup, 1, 1);
    if (!dev)
        return -ENOMEM;
    dev_net_set(dev, net);
    dev->rtnl_link_ops = &br_link_ops;
    int res = register_netdevice(dev);
    if (res)
        free_netdev(dev);
    return res;
}

int br_del_bridge(struct net* net, const char* name)
{
    net_device* dev = __dev_get_by_name(net, name);
    if (!dev)
        return -ENXIO;
    // The name may belong to any device, so its kind is checked before br_dev_delete treats the
    // private area as a net_bridge. A bridge that is up is refused with -EBUSY.
    if (!netif_is_bridge_master(dev))
        return -EPERM;
    if (dev->flags & IFF_UP)
        return -EBUSY;
    br_dev_delete(dev, nullptr);
    return 0;
}

void br_manage_promisc(net_bridge* br)
{
    // Without VLAN filtering every port must see every frame.
    const bool set_all = (br->dev->flags & IFF_PROMISC) || !br_opt_get(br, BROPT_VLAN_ENABLED);
    net_bridge_port* p;
    br_for_each_port(p, br) {
        if (set_all) {
            // A port may filter only if all the addresses beyond it are known statically. Take
            // filtering-capable ports A (automatic) and B (not), so auto_cnt is 1: A can filter,
            // as B's side is static, but B must stay promiscuous to catch frames for hosts learned
            // behind A. With two automatic ports, both are promiscuous.
            br_port_set_promisc(p);
        } else if (((p->dev->priv_flags & IFF_UNICAST_FLT) &&
                    (br->auto_cnt == 0 || (br->auto_cnt == 1 && br_auto_port(p))))) {
            br_port_clear_promisc(p);
        } else {
            br_port_set_promisc(p);
        }
    }
}

int br_add_if(net_bridge* br, net_device* dev, netlink_ext_ack* extack)
{
    if ((dev->flags & IFF_LOOPBACK) || dev->type != ARPHRD_ETHER || dev->addr_len != ETH_ALEN ||
        !is_valid_ether_addr(dev->dev_addr))
        return -EINVAL;
    // A bridge is recognised by its transmit function. Nesting bridges could make frames loop,
    // hence -ELOOP.
    if (dev->netdev_ops->ndo_start_xmit == br_dev_xmit) {
        nl_set_err_msg(extack, "Can not enslave a bridge to a bridge");
        return -ELOOP;
    }
    if (netdev_master_upper_dev_get(dev))
        return -EBUSY;
    if (dev->priv_flags & IFF_DONT_BRIDGE) {
        nl_set_err_msg(extack, "Device does not allow enslaving to a bridge");
        return -EOPNOTSUPP;
    }

    net_bridge_port* p = new_nbp(br, dev);
    if (IS_ERR(p))
        return int(PTR_ERR(p));
    call_netdevice_notifiers(NETDEV_JOIN, dev);
    int err = dev_set_allmulti(dev, 1);
    if (err) {
        dev_put(dev);
        free_percpu(p->mcast_stats);
        kfree(p);
        return err;
    }
    bool changed_addr;
    // From here on the kobject owns the record, even if this call fails, so later errors release
    // it with kobject_put and not with kfree.
    err = kobject_init_and_add(&p->kobj, &brport_ktype, &dev->dev.kobj, "brport");
    if (err)
        goto err_put;
    err = br_sysfs_addif(p);
    if (err)
        goto err_put;
    err = br_netpoll_enable(p);
    if (err)
        goto err_brif;
    // Frames can reach br_handle_frame as soon as this succeeds, with p as the handler's data, so
    // the port must be fully initialised by now.
    err = netdev_rx_handler_register(dev, br_get_rx_handler(dev), p);
    if (err)
        goto err_netpoll;
    dev->priv_flags |= IFF_BRIDGE_PORT;
    err = netdev_master_upper_dev_link(dev, br->dev, nullptr, nullptr, extack);
    if (err)
        goto err_unregister;
    // Merged receive frames can't be forwarded: __br_forward warns about them and drops them.
    dev_disable_lro(dev);
    list_add_rcu(&p->list, &br->port_list);
    nbp_update_port_count(br);
    // The recount above may have made the port promiscuous. If it did not, the device's filter
    // needs the static addresses; a failure here is logged and the port is kept.
    if (!(p->flags & BR_PROMISC) && (dev->priv_flags & IFF_UNICAST_FLT)) {
        if (br_fdb_sync_static(br, p))
            netdev_err(dev, "failed to sync bridge static fdb addresses to this port\n");
    }
    netdev_update_features(br->dev);
    {
        const int br_hr = br->dev->needed_headroom;
        const int dev_hr = br_dev_headroom(dev);
        if (br_hr < dev_hr)
            update_headroom(br, dev_hr);
        else
            br_set_rx_headroom(dev, br_hr);
    }
    // A local entry makes br_handle_frame_finish pass frames for the port's own address up to the
    // host instead of forwarding them.
    if (br_fdb_add_local(br, p, dev->dev_addr, 0))
        netdev_err(dev, "failed insert local address bridge forwarding table\n");
    // The bridge may take this device's address when its id is recalculated below. Listeners can
    // veto that, so they are asked while the addition can still be undone.
    if (br->dev->addr_assign_type != NET_ADDR_SET) {
        err = dev_pre_changeaddr_notify(br->dev, reinterpret_cast<const char*>(dev->dev_addr), extack);
        if (err)
            goto err_unlink;
    }
    err = nbp_vlan_init(p, extack);
    if (err) {
        netdev_err(dev, "failed to initialize vlan filtering on this port\n");
        goto err_unlink;
    }
    {
        spin_bh_guard guard(&br->lock);
        changed_addr = br_stp_recalculate_bridge_id(br);
        // If the link or the bridge is down now, the port stays disabled and br_port_carrier_check
        // enables it later.
        if (netif_running(dev) && netif_oper_up(dev) && (br->dev->flags & IFF_UP))
            br_stp_enable_port(p);
    }
    br_ifinfo_notify(RTM_NEWLINK, nullptr, p);
    // Called after the guard has gone, since notifiers may sleep and must not run under a
    // spinlock.
    if (changed_addr)
        call_netdevice_notifiers(NETDEV_CHANGEADDR, br->dev);
    br_mtu_auto_adjust(br);
    br_set_gso_limits(br);
    kobject_uevent(&p->kobj, KOBJ_ADD);
    return 0;

// The labels undo the steps in reverse and fall through, so a failure jumps to the label for the
// last step that succeeded.
err_unlink:
    if (!(p->flags & BR_PROMISC) && (dev->priv_flags & IFF_UNICAST_FLT))
        br_fdb_unsync_static(br, p);
    list_del_rcu(&p->list);
    br_fdb_delete_by_port(br, p, 0, 1);
    nbp_update_port_count(br);
    if (br_dev_headroom(dev) == br->dev->needed_headroom)
        update_headroom(br, get_max_headroom(br));
    br_set_rx_headroom(dev, -1);
    netdev_upper_dev_unlink(dev, br->dev);
err_unregister:
    dev->priv_flags &= ~IFF_BRIDGE_PORT;
    netdev_rx_handler_unregister(dev);
err_netpoll:
    br_netpoll_disable(p);
err_brif:
    sysfs_remove_link(br->ifobj, p->sysfs_name);
err_put:
    // A promiscuity the bridge gave the port while it was listed goes too.
    if (p->flags & BR_PROMISC)
        dev_set_promiscuity(dev, -1);
    // The record is released directly below rather than through call_rcu, so receivers that
    // already picked up the port must be waited for here.
    synchronize_rcu();
    timer_delete_sync(&p->message_age_timer);
    timer_delete_sync(&p->forward_delay_timer);
    timer_delete_sync(&p->hold_timer);
    br_multicast_del_port(p);
    dev_put(dev);
    // Removes the directory with what br_sysfs_addif made in it, and frees
    // the record.
    kobject_put(&p->kobj);
    dev_set_allmulti(dev, -1);
    return err;
}

int br_del_if(net_bridge* br, net_device* dev)
{
    net_bridge_port* p = br_port_get_rtnl(dev);
    if (!p || p->br != br)
        return -EINVAL;
    // The port is queued for freeing by this call and must not be touched afterwards. The MTU,
    // limits, bridge id and features are then worked out from the ports that remain.
    del_nbp(p);
    br_mtu_auto_adjust(br);
    br_set_gso_limits(br);
    bool changed_addr;
    {
        spin_bh_guard guard(&br->lock);
        changed_addr = br_stp_recalculate_bridge_id(br);
    }
    if (changed_addr)
        call_netdevice_notifiers(NETDEV_CHANGEADDR, br->dev);
    netdev_update_features(br->dev);
    return 0;
}

void br_port_carrier_check(net_bridge_port* p, bool* notified)
{
    net_device* dev = p->dev;
    net_bridge* br = p->br;
    // A cost set by the administrator is kept. Otherwise the cost follows the link speed even
    // while the bridge itself is down, since this comes before that check.
    if (!(p->flags & BR_ADMIN_COST) && netif_running(dev) && netif_oper_up(dev))
        p->path_cost = u32(port_cost(dev));
    *notified = false;
    if (!netif_running(br->dev))
        return;
    spin_bh_guard guard(&br->lock);
    if (netif_running(dev) && netif_oper_up(dev)) {
        // Only a real change of state acts and reports, so repeated carrier events with the same
        // outcome leave notified false.
        if (p->state == BR_STATE_DISABLED) {
            br_stp_enable_port(p);
            *notified = true;
        }
    } else {
        if (p->state != BR_STATE_DISABLED) {
            br_stp_disable_port(p);
            *notified = true;
        }
    }
}

void br_mtu_auto_adjust(net_bridge* br)
{
    ASSERT_RTNL();
    if (br_opt_get(br, BROPT_MTU_SET_BY_USER))
        return;
    unsigned int mtu = 0;
    net_bridge_port* p;
    br_for_each_port(p, br) {
        // Zero means no port seen yet. Ports at 9000 and 1500 give the bridge 1500; with no ports
        // it gets ETH_DATA_LEN.
        if (!mtu || p->dev->mtu < mtu)
            mtu = p->dev->mtu;
    }
    dev_set_mtu(br->dev, mtu ? int(mtu) : ETH_DATA_LEN);
    // Cleared after the MTU is set, so that an automatic change never counts as the user's and
    // stops later adjustments.
    br_opt_toggle(br, BROPT_MTU_SET_BY_USER, false);
}

netdev_features_t br_features_recompute(net_bridge* br, netdev_features_t features)
{
    if (list_empty(&br->port_list))
        return features;
    const netdev_features_t mask = features;
    // These features need only one port to have them, so they start cleared and return only
    // through a port or the last step below.
    features &= ~NETIF_F_ONE_FOR_ALL;
    net_bridge_port* p;
    br_for_each_port(p, br)
        features = netdev_increment_features(features, p->dev->features, mask);
    // TCP segmentation stays available where the mask allows it.
    features = netdev_increment_features(features, NETIF_F_ALL_TSO | NETIF_F_FSO | NETIF_F_NOCACHE_COPY, mask);
    return features;
}

void br_set_gso_limits(net_bridge* br)
{
    // Starting from the largest values lets the smallest port limit win: 65536 and 32768 give
    // 32768. Without ports the starting values are stored as they are.
    unsigned int gso_max_size = ~0u;
    u16 gso_max_segs = 65535;
    net_bridge_port* p;
    br_for_each_port(p, br) {
        gso_max_size = min(gso_max_size, p->dev->gso_max_size);
        gso_max_segs = min(gso_max_segs, p->dev->gso_max_segs);
    }
    br->dev->gso_max_size = gso_max_size;
    br->dev->gso_max_segs = gso_max_segs;
}

// A null backup_dev removes the backup. A backup must be another port of the same bridge. The
// counts always equal the number of ports pointing at each backup: if ports 1 and 2 use 3, its
// count is 2, and moving port 1 to 4 leaves 1 on each.
int nbp_backup_change(net_bridge_port* p, net_device* backup_dev)
{
    ASSERT_RTNL();
    net_bridge_port* backup_p = nullptr;
    if (backup_dev) {
        if (!netif_is_bridge_port(backup_dev))
            return -ENOENT;
        backup_p = br_port_get_rtnl(backup_dev);
        if (backup_p->br != p->br)
            return -EINVAL;
    }
    if (p == backup_p)
        return -EINVAL;
    net_bridge_port* old_backup = p->backup_port;
    if (old_backup == backup_p)
        return 0;
    if (old_backup)
        old_backup->backup_redirected_cnt--;
    if (backup_p)
        backup_p->backup_redirected_cnt++;
    // Pairs with the rcu_dereference in br_forward, which may see either the old or the new
    // backup.
    rcu_assign_pointer(p->backup_port, backup_p);
    return 0;
}

// The new flags must already be in p->flags, because the recount reads them; mask tells which bits
// changed.
void br_port_flags_change(net_bridge_port* p, unsigned long mask)
{
    if (mask & BR_AUTO_MASK)
        nbp_update_port_count(p->br);
    if (mask & (BR_NEIGH_SUPPRESS | BR_NEIGH_VLAN_SUPPRESS))
        br_recalculate_neigh_suppress_enabled(p->br);
}

// A device that is not a bridge port gives false. If flag holds several bits, one of them being
// set is enough.
bool br_port_flag_is_set(const net_device* dev, unsigned long flag)
{
    net_bridge_port* p = br_port_get_rtnl(dev);
    return p && (p->flags & flag);
}

bool br_vlan_enabled(const net_device* dev)
{
    // The test for a bridge must come first, since the private area of another kind of device is
    // not a net_bridge.
    return netif_is_bridge_master(dev) && br_opt_get(static_cast<const net_bridge*>(netdev_priv(dev)), BROPT_VLAN_ENABLED);
}

EXPORT_SYMBOL(br_port_flag_is_set);
EXPORT_SYMBOL(br_vlan_enabled);

}  // namespace orvek
