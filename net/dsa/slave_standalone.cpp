// Standalone address filtering of user devices: the addresses of a user
// device's unicast and multicast lists, and the VIDs of its VLAN uppers,
// are kept on the conduit's lists and, where the switch filters them, as
// host FDB and MDB entries of the port's own database (one per address and
// VID, VID 0 for untagged). The receive-mode callbacks run with the address
// lists locked (bottom halves off), so the switch changes are deferred to
// "dsa_ordered", where they run in the order they were asked for.
#include <orvek/bottom_half.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/if_vlan.h>
#include <orvek/netdevice.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/workqueue.h>

#include "dsa_priv.h"

namespace orvek {

namespace {

// The four changes a work item can ask for. dsa_slave_host_addr_change picks one from its uc and
// add flags (both false give DSA_MC_DEL), while the VLAN functions name theirs directly;
// dsa_slave_standalone_event_work turns it into the matching host FDB or MDB call.
enum dsa_standalone_event : u32 {
    DSA_UC_ADD = 0,
    DSA_UC_DEL = 1,
    DSA_MC_ADD = 2,
    DSA_MC_DEL = 3,
};

// One deferred host-address change; freed by its work function.
struct dsa_standalone_event_work {
    work_struct work;
    // Held as a plain pointer, so the device must still exist when the work runs.
    net_device* dev;
    dsa_standalone_event event;
    // A copy, because the list entry the address came from may be gone by the time the work runs.
    unsigned char addr[ETH_ALEN];
    u16 vid;
};

// Runs one change outside the address lock. Whoever asked for it has long had its return value, so
// a failure here is only logged and the conduit's list keeps the change.
void dsa_slave_standalone_event_work(work_struct* work)
{
    auto* w = container_of(work, dsa_standalone_event_work, work);
    dsa_port* dp = dsa_slave_to_port(w->dev);
    dsa_switch* ds = dp->ds;
    int port = int(dp->index);
    int err;
    switchdev_obj_port_mdb mdb{};
    switch (w->event) {
    case DSA_UC_ADD:
        err = dsa_port_standalone_host_fdb_add(dp, w->addr, w->vid);
        if (err)
            dev_err(ds->dev, "port %d failed to add %pM vid %d to fdb: %d\n", port, w->addr, w->vid, err);
        break;
    case DSA_UC_DEL:
        err = dsa_port_standalone_host_fdb_del(dp, w->addr, w->vid);
        if (err)
            dev_err(ds->dev, "port %d failed to delete %pM vid %d from fdb: %d\n", port, w->addr, w->vid, err);
        break;
    case DSA_MC_ADD:
        // The MDB calls take an object in place of an address and a VID, so both are copied into
        // the zeroed mdb.
        memcpy(mdb.addr, w->addr, ETH_ALEN);
        mdb.vid = w->vid;
        err = dsa_port_standalone_host_mdb_add(dp, &mdb);
        if (err)
            dev_err(ds->dev, "port %d failed to add %pM vid %d to mdb: %d\n", port, w->addr, w->vid, err);
        break;
    case DSA_MC_DEL:
        memcpy(mdb.addr, w->addr, ETH_ALEN);
        mdb.vid = w->vid;
        err = dsa_port_standalone_host_mdb_del(dp, &mdb);
        if (err)
            dev_err(ds->dev, "port %d failed to delete %pM vid %d from mdb: %d\n", port, w->addr, w->vid, err);
        break;
    }
    kfree(w);
}

// GFP_ATOMIC is needed because callers have bottom halves off, where an allocation must not sleep.
// Once queued, the item belongs to the work function.
int dsa_slave_schedule_standalone_work(net_device* dev, dsa_standalone_event event, const unsigned char* addr, u16 vid)
{
    auto* w = static_cast<dsa_standalone_event_work*>(kzalloc(sizeof(dsa_standalone_event_work), GFP_ATOMIC));
    if (!w)
        return -ENOMEM;
    INIT_WORK(&w->work, dsa_slave_standalone_event_work);
    w->event = event;
    w->dev = dev;
    memcpy(w->addr, addr, ETH_ALEN);
    w->vid = vid;
    dsa_schedule_work(&w->work);
    return 0;
}

// The event for the address with VID 0, then with every VID of the port's
// VLAN uppers; the first failure stops.
int dsa_slave_schedule_all_vids(net_device* dev, dsa_standalone_event event, const unsigned char* addr)
{
    // With VLAN uppers 10 and 20, one address makes three work items, for VIDs 0, 10 and 20. Items
    // queued before a failure stay queued.
    if (int err = dsa_slave_schedule_standalone_work(dev, event, addr, 0))
        return err;
    for (auto& v : list_entries<&dsa_vlan::list>(&dsa_slave_to_port(dev)->vlans))
        if (int err = dsa_slave_schedule_standalone_work(dev, event, addr, v.vid))
            return err;
    return 0;
}

// One address of the unicast (uc) or multicast list added to or removed
// from the conduit's list, and scheduled for the switch when it filters.
int dsa_slave_host_addr_change(net_device* dev, const unsigned char* addr, bool uc, bool add)
{
    net_device* master = dsa_slave_to_master(dev);
    dsa_switch* ds = dsa_slave_to_port(dev)->ds;
    if (uc)
        add ? dev_uc_add(master, addr) : dev_uc_del(master, addr);
    else
        add ? dev_mc_add(master, addr) : dev_mc_del(master, addr);
    // The conduit's list holds the address without a VID and is changed even when the switch can't
    // filter; only a filtering switch needs the work per VID.
    if (!(uc ? dsa_switch_supports_uc_filtering(ds) : dsa_switch_supports_mc_filtering(ds)))
        return 0;
    dsa_standalone_event event = uc ? (add ? DSA_UC_ADD : DSA_UC_DEL) : (add ? DSA_MC_ADD : DSA_MC_DEL);
    return dsa_slave_schedule_all_vids(dev, event, addr);
}

// This wrapper and the three after it fix the uc and add flags, because the list-sync callbacks
// get only a device and an address.
int dsa_slave_sync_uc(net_device* dev, const unsigned char* addr)
{
    return dsa_slave_host_addr_change(dev, addr, true, true);
}
int dsa_slave_unsync_uc(net_device* dev, const unsigned char* addr)
{
    return dsa_slave_host_addr_change(dev, addr, true, false);
}
int dsa_slave_sync_mc(net_device* dev, const unsigned char* addr)
{
    return dsa_slave_host_addr_change(dev, addr, false, true);
}
int dsa_slave_unsync_mc(net_device* dev, const unsigned char* addr)
{
    return dsa_slave_host_addr_change(dev, addr, false, false);
}

// The event with one VID for every synchronised address of a list;
// scheduling failures are ignored.
void dsa_slave_schedule_synced(net_device* dev, netdev_hw_addr_list* list, dsa_standalone_event event, u16 vid)
{
    for (auto& ha : list_entries<&netdev_hw_addr::list>(&list->list))
        if (ha.sync_count)
            dsa_slave_schedule_standalone_work(dev, event, ha.addr, vid);
}

// Calls fn at once for addresses with a nonzero sync_count and leaves the count alone, so a later
// pass over an unchanged list reaches the same addresses. Results of fn are dropped.
void dsa_slave_for_synced(net_device* dev, netdev_hw_addr_list* list,
                          int (*fn)(net_device* dev, const unsigned char* addr))
{
    for (auto& ha : list_entries<&netdev_hw_addr::list>(&list->list))
        if (ha.sync_count)
            fn(dev, ha.addr);
}

// True when at least one kind is filtered, so callers still test each kind before they schedule
// work for it.
bool dsa_switch_filters_host_addresses(const dsa_switch* ds)
{
    return dsa_switch_supports_uc_filtering(ds) || dsa_switch_supports_mc_filtering(ds);
}

// Callback for vlan_for_each: arg is the user device, and a VID without a VLAN device is taken as
// 802.1Q.
int dsa_slave_restore_vlan(net_device* vdev, int vid, void* arg)
{
    be16 proto = vdev ? vlan_dev_vlan_proto(vdev) : cpu_to_be16(ETH_P_8021Q);
    return dsa_slave_vlan_rx_add_vid(static_cast<net_device*>(arg), proto, u16(vid));
}

// Its error is passed on, which ends the vlan_for_each walk at the first VID that can't be
// removed.
int dsa_slave_clear_vlan(net_device* vdev, int vid, void* arg)
{
    be16 proto = vdev ? vlan_dev_vlan_proto(vdev) : cpu_to_be16(ETH_P_8021Q);
    return dsa_slave_vlan_rx_kill_vid(static_cast<net_device*>(arg), proto, u16(vid));
}

// Used for rollback: returning 0 keeps the walk going past VIDs that were never added and whose
// removal may fail.
int dsa_slave_clear_vlan_ignoring_errors(net_device* vdev, int vid, void* arg)
{
    dsa_slave_clear_vlan(vdev, vid, arg);
    return 0;
}

}  // namespace

// The sync helper calls back just for addresses that came or went since the last run. Nothing is
// flushed here, as waiting is not possible with the address lists locked.
void dsa_slave_set_rx_mode(net_device* dev)
{
    __hw_addr_sync_dev(&dev->mc_list, dev, dsa_slave_sync_mc, dsa_slave_unsync_mc);
    __hw_addr_sync_dev(&dev->uc_list, dev, dsa_slave_sync_uc, dsa_slave_unsync_uc);
}

// The change argument holds the toggled bits, and dev->flags already has their new values. The
// conduit counts its requests, so turning IFF_PROMISC on adds 1 and turning it off takes that 1
// back; acting on a bit that did not toggle would upset the count.
void dsa_slave_change_rx_flags(net_device* dev, int change)
{
    net_device* master = dsa_slave_to_master(dev);
    dsa_port* dp = dsa_slave_to_port(dev);
    if (change & IFF_ALLMULTI)
        dev_set_allmulti(master, (dev->flags & IFF_ALLMULTI) ? 1 : -1);
    if (change & IFF_PROMISC)
        dev_set_promiscuity(master, (dev->flags & IFF_PROMISC) ? 1 : -1);
    // IFF_PROMISC floods both kinds to the host; IFF_ALLMULTI alone leaves the unicast argument
    // zero and sets the multicast one.
    if (dsa_switch_supports_uc_filtering(dp->ds) && dsa_switch_supports_mc_filtering(dp->ds))
        dsa_port_set_host_flood(dp, dev->flags & IFF_PROMISC, dev->flags & (IFF_PROMISC | IFF_ALLMULTI));
}

// Adds the VID to the user port, then to the CPU port, then repeats the synchronised addresses for
// it if the switch filters. Addresses that arrive later pick the VID up from dp->vlans.
int dsa_slave_vlan_rx_add_vid(net_device* dev, be16 proto, u16 vid)
{
    dsa_port* dp = dsa_slave_to_port(dev);
    dsa_switch* ds = dp->ds;
    netlink_ext_ack extack{};
    switchdev_obj_port_vlan vlan{};
    vlan.obj.id = SWITCHDEV_OBJ_ID_PORT_VLAN;
    vlan.vid = vid;
    vlan.flags = 0;

    int err = dsa_port_vlan_add(dp, &vlan, &extack);
    if (err) {
        if (extack._msg)
            netdev_err(dev, "%s\n", extack._msg);
        return err;
    }
    // Cleared so that a message left by the user port's step is not printed as the CPU port's.
    extack = {};
    err = dsa_port_host_vlan_add(dp, &vlan, &extack);
    if (err) {
        if (extack._msg)
            netdev_err(dev, "CPU port %d: %s\n", int(dp->cpu_dp->index), extack._msg);
        return err;
    }
    if (!dsa_switch_filters_host_addresses(ds))
        return 0;

    // Allocated before bottom halves go off, since GFP_KERNEL may sleep. On failure both VLAN
    // additions are undone in reverse order.
    auto* v = static_cast<dsa_vlan*>(kzalloc(sizeof(dsa_vlan), GFP_KERNEL));
    if (!v) {
        dsa_port_host_vlan_del(dp, &vlan);
        dsa_port_vlan_del(dp, &vlan);
        return -ENOMEM;
    }
    local_bh_disable();
    v->vid = vid;
    list_add_tail(&v->list, &dp->vlans);
    if (dsa_switch_supports_mc_filtering(ds))
        dsa_slave_schedule_synced(dev, &dev->mc_list, DSA_MC_ADD, vid);
    if (dsa_switch_supports_uc_filtering(ds))
        dsa_slave_schedule_synced(dev, &dev->uc_list, DSA_UC_ADD, vid);
    local_bh_enable();
    // Waiting may sleep, so it comes after bottom halves are back on. A return of 0 means the
    // queued work has run; errors inside it were only logged.
    dsa_flush_workqueue();
    return 0;
}

// An error from either switch call returns before dp->vlans and the address entries are touched.
int dsa_slave_vlan_rx_kill_vid(net_device* dev, be16 proto, u16 vid)
{
    dsa_port* dp = dsa_slave_to_port(dev);
    dsa_switch* ds = dp->ds;
    switchdev_obj_port_vlan vlan{};
    vlan.obj.id = SWITCHDEV_OBJ_ID_PORT_VLAN;
    vlan.vid = vid;
    vlan.flags = 0;

    if (int err = dsa_port_vlan_del(dp, &vlan))
        return err;
    if (int err = dsa_port_host_vlan_del(dp, &vlan))
        return err;
    if (!dsa_switch_filters_host_addresses(ds))
        return 0;

    local_bh_disable();
    dsa_vlan* v = dsa_vlan_find(&dp->vlans, &vlan);
    if (!v) {
        local_bh_enable();
        return -ENOENT;
    }
    // Off the list, the VID is no longer used for new addresses; the work queued next removes the
    // entries it already has. Those of VID 0 and of other VIDs stay.
    list_del(&v->list);
    kfree(v);
    if (dsa_switch_supports_mc_filtering(ds))
        dsa_slave_schedule_synced(dev, &dev->mc_list, DSA_MC_DEL, vid);
    if (dsa_switch_supports_uc_filtering(ds))
        dsa_slave_schedule_synced(dev, &dev->uc_list, DSA_UC_DEL, vid);
    local_bh_enable();
    dsa_flush_workqueue();
    return 0;
}

// Turning filtering on sets the feature bit and then adds the known VIDs; if one fails, the VIDs
// are cleared again and the bit is dropped.
int dsa_slave_manage_vlan_filtering(net_device* slave, bool vlan_filtering)
{
    if (vlan_filtering) {
        slave->features |= NETIF_F_HW_VLAN_CTAG_FILTER;
        int err = vlan_for_each(slave, dsa_slave_restore_vlan, slave);
        if (err) {
            vlan_for_each(slave, dsa_slave_clear_vlan_ignoring_errors, slave);
            slave->features &= ~NETIF_F_HW_VLAN_CTAG_FILTER;
            return err;
        }
        return 0;
    }
    // The bit goes only after the whole walk succeeds; on an error it stays set.
    if (int err = vlan_for_each(slave, dsa_slave_clear_vlan, slave))
        return err;
    slave->features &= ~NETIF_F_HW_VLAN_CTAG_FILTER;
    return 0;
}

// Puts addresses that already count as synchronised back on the conduit and the switch, which
// dsa_slave_set_rx_mode would not do because it skips them.
void dsa_slave_sync_ha(net_device* dev)
{
    local_bh_disable();
    dsa_slave_for_synced(dev, &dev->mc_list, dsa_slave_sync_mc);
    dsa_slave_for_synced(dev, &dev->uc_list, dsa_slave_sync_uc);
    local_bh_enable();
    if (dsa_switch_filters_host_addresses(dsa_slave_to_port(dev)->ds))
        dsa_flush_workqueue();
}

// Removes the synchronised addresses from conduit and switch but keeps their sync_count, which is
// how dsa_slave_sync_ha finds them again.
void dsa_slave_unsync_ha(net_device* dev)
{
    local_bh_disable();
    dsa_slave_for_synced(dev, &dev->uc_list, dsa_slave_unsync_uc);
    dsa_slave_for_synced(dev, &dev->mc_list, dsa_slave_unsync_mc);
    local_bh_enable();
    if (dsa_switch_filters_host_addresses(dsa_slave_to_port(dev)->ds))
        dsa_flush_workqueue();
}

}  // namespace orvek
