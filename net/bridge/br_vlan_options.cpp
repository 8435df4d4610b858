// Bridge-wide VLAN settings: filtering on or off, the VLAN protocol with
// the group address and forward mask that follow it, the statistics
// switches and the default PVID; the carrier of bridge-bound VLAN devices
// on the bridge; the VLAN side of the bridge's and its ports' device events.
// All of it runs under RTNL.
#include <orvek/errno.h>
#include <orvek/if_vlan.h>
#include <orvek/if_vlan_abi.h>
#include <orvek/pkt_sched.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/switchdev.h>

#include "br_private.h"

namespace orvek {

// Walks back from the entry before pos to the head.
#define br_list_continue_reverse(pos, head, member)                                 \
    for (pos = list_prev_entry(pos, member); !list_entry_is_head(pos, head, member); \
         pos = list_prev_entry(pos, member))

namespace {

// The flags are read only after the device is known to be a VLAN device, as other devices have no
// such private data.
bool br_vlan_is_bound(const net_device* dev)
{
    return is_vlan_dev(dev) && (vlan_dev_get_flags(dev) & VLAN_FLAG_BRIDGE_BINDING);
}

// A port device counts as up when administratively up and operationally
// up or unknown.
bool br_vlan_port_dev_up(const net_device* dev) { return netif_running(dev) && netif_oper_up(dev); }

// Carrier of one bound device: on while the bridge has carrier and an up
// port has the VID.
void br_vlan_set_vlan_dev_state(net_bridge* br, net_device* vlan_dev)
{
    const u16 vid = vlan_dev_vlan_id(vlan_dev);
    // Without bridge carrier no port can help, so the ports are not looked at. Otherwise one up
    // port with the VID is enough, and if none is found the carrier goes off.
    if (!netif_carrier_ok(br->dev)) {
        netif_carrier_off(vlan_dev);
        return;
    }
    net_bridge_port* p;
    br_for_each_port(p, br) {
        if (br_vlan_find(nbp_vlan_group(p), vid) && br_vlan_port_dev_up(p->dev)) {
            netif_carrier_on(vlan_dev);
            return;
        }
    }
    netif_carrier_off(vlan_dev);
}

net_device* br_vlan_bound_dev(net_bridge* br, u16 vid)
{
    // The read section covers the walk over the upper devices. The returned pointer is used after
    // it ends, which relies on the caller holding RTNL.
    rcu_read_guard guard;
    list_head* iter = &br->dev->adj_upper;
    while (net_device* upper = netdev_upper_get_next_dev_rcu(br->dev, &iter)) {
        if (br_vlan_is_bound(upper) && vlan_dev_vlan_id(upper) == vid)
            return upper;
    }
    return nullptr;
}

void br_vlan_set_all_vlan_dev_state(net_bridge* br)
{
    rcu_read_guard guard;
    list_head* iter = &br->dev->adj_upper;
    while (net_device* upper = netdev_upper_get_next_dev_rcu(br->dev, &iter)) {
        if (br_vlan_is_bound(upper))
            br_vlan_set_vlan_dev_state(br, upper);
    }
}

bool br_vlan_has_bound_upper(net_bridge* br)
{
    rcu_read_guard guard;
    list_head* iter = &br->dev->adj_upper;
    while (net_device* upper = netdev_upper_get_next_dev_rcu(br->dev, &iter)) {
        if (br_vlan_is_bound(upper))
            return true;
    }
    return false;
}

// The group address ends in 0x08 (provider bridges) when filtering with
// 802.1ad, else in 0x00, unless the administrator set it.
void recalculate_group_addr(net_bridge* br)
{
    if (br_opt_get(br, BROPT_GROUP_ADDR_SET))
        return;
    // The lock covers the write to the group address and the choice that leads to it.
    spin_bh_guard guard(&br->lock);
    if (!br_opt_get(br, BROPT_VLAN_ENABLED) || br->vlan_proto == cpu_to_be16(ETH_P_8021Q))
        br->group_addr[5] = 0x00;
    else
        br->group_addr[5] = 0x08;
}

constexpr u16 BR_GROUPFWD_8021AD = 0xB801;

// An entry carries the default PVID in a group when the group's PVID is
// that VID and the entry is in use and untagged.
bool vlan_default_pvid(net_bridge_vlan_group* vg, u16 vid)
{
    // This is how an automatically given PVID is told from one the administrator changed. With
    // default PVID 1, a port whose PVID is 5, or whose VID 1 is tagged, gives false and is left
    // alone by the callers.
    if (!vg || vid != vg->pvid)
        return false;
    net_bridge_vlan* v = br_vlan_find(vg, vid);
    return v && br_vlan_should_use(v) && (v->flags & BRIDGE_VLAN_INFO_UNTAGGED);
}

void br_vlan_disable_default_pvid(net_bridge* br)
{
    const u16 pvid = br->default_pvid;
    if (vlan_default_pvid(br_vlan_group(br), pvid)) {
        // A notification is sent only for a delete that succeeded, here and for the ports below.
        if (!br_vlan_delete(br, pvid))
            br_vlan_notify(br, nullptr, pvid, 0, RTM_DELVLAN);
    }
    net_bridge_port* p;
    br_for_each_port(p, br) {
        if (vlan_default_pvid(nbp_vlan_group(p), pvid) && !nbp_vlan_delete(p, pvid))
            br_vlan_notify(br, p, pvid, 0, RTM_DELVLAN);
    }
    // Cleared last, after the old value has been used to find the entries.
    br->default_pvid = 0;
}

int br_vlan_attr_set(net_bridge* br, switchdev_attr_id id, bool on, u16 proto, netlink_ext_ack* extack)
{
    switchdev_attr attr{};
    attr.orig_dev = br->dev;
    attr.id = id;
    attr.flags = SWITCHDEV_F_SKIP_EOPNOTSUPP;
    if (id == SWITCHDEV_ATTR_ID_BRIDGE_VLAN_FILTERING)
        attr.u.vlan_filtering = on;
    else
        attr.u.vlan_protocol = proto;
    return switchdev_port_attr_set(br->dev, &attr, extack);
}

}  // namespace

void br_recalculate_fwd_mask(net_bridge* br)
{
    if (!br_opt_get(br, BROPT_VLAN_ENABLED) || br->vlan_proto == cpu_to_be16(ETH_P_8021Q))
        br->group_fwd_mask_required = 0;
    else
        br->group_fwd_mask_required = u16(BR_GROUPFWD_8021AD & ~(1u << br->group_addr[5]));
}

int br_vlan_filter_toggle(net_bridge* br, unsigned long val, netlink_ext_ack* extack)
{
    const bool on = val != 0;
    if (br_opt_get(br, BROPT_VLAN_ENABLED) == on)
        return 0;
    // The option is switched before the drivers are told, so code they call back into already sees
    // the new value; a refusal switches it back. -EOPNOTSUPP counts as success, as filtering then
    // works in software.
    br_opt_toggle(br, BROPT_VLAN_ENABLED, on);
    int err = br_vlan_attr_set(br, SWITCHDEV_ATTR_ID_BRIDGE_VLAN_FILTERING, on, 0, extack);
    if (err && err != -EOPNOTSUPP) {
        br_opt_toggle(br, BROPT_VLAN_ENABLED, !on);
        return err;
    }
    br_manage_promisc(br);
    recalculate_group_addr(br);
    br_recalculate_fwd_mask(br);
    // Multicast snooping per VLAN depends on filtering, so it cannot stay on without it.
    if (!on && br_opt_get(br, BROPT_MCAST_VLAN_SNOOPING_ENABLED)) {
        pr_info("%s: vlan filtering disabled, automatically disabling multicast vlan snooping\n", br->dev->name);
        br_multicast_toggle_vlan_snooping(br, false, nullptr);
    }
    return 0;
}

// Adds the filters of the new protocol before dropping the old ones, so ports accept both during
// the change and no VID is shut out. A failure can then be undone by removing just what was added.
int __br_vlan_set_proto(net_bridge* br, be16 proto, netlink_ext_ack* extack)
{
    if (br->vlan_proto == proto)
        return 0;
    const be16 oldproto = br->vlan_proto;
    int err = br_vlan_attr_set(br, SWITCHDEV_ATTR_ID_BRIDGE_VLAN_PROTOCOL, false, be16_to_cpu(proto), extack);
    if (err && err != -EOPNOTSUPP)
        return err;

    // The new protocol's filters first, on every port.
    net_bridge_port* p;
    net_bridge_vlan* vlan;
    br_for_each_port(p, br) {
        list_for_each_entry(vlan, &nbp_vlan_group(p)->vlan_list, vlist) {
            // The switch driver holds these VIDs, so there is no 802.1Q filter to move. The
            // removal and undo loops skip them too, to keep adds and deletes paired.
            if (vlan->priv_flags & BR_VLFLAG_ADDED_BY_SWITCHDEV)
                continue;
            err = vlan_vid_add(p->dev, proto, vlan->vid);
            if (err)
                goto err_filt;
        }
    }

    br->vlan_proto = proto;
    recalculate_group_addr(br);
    br_recalculate_fwd_mask(br);

    // Then the old protocol's filters go.
    br_for_each_port(p, br) {
        list_for_each_entry(vlan, &nbp_vlan_group(p)->vlan_list, vlist) {
            if (vlan->priv_flags & BR_VLFLAG_ADDED_BY_SWITCHDEV)
                continue;
            vlan_vid_del(p->dev, oldproto, vlan->vid);
        }
    }
    return 0;

// p and vlan still point at the entry that failed. The reverse walks start just before them, so
// the failed entry itself, which holds no new filter, is not touched. br->vlan_proto has not been
// changed yet.
err_filt:
    (void)br_vlan_attr_set(br, SWITCHDEV_ATTR_ID_BRIDGE_VLAN_PROTOCOL, false, be16_to_cpu(oldproto), nullptr);
    // This port's entries added so far, backwards.
    br_list_continue_reverse(vlan, &nbp_vlan_group(p)->vlan_list, vlist) {
        if (vlan->priv_flags & BR_VLFLAG_ADDED_BY_SWITCHDEV)
            continue;
        vlan_vid_del(p->dev, proto, vlan->vid);
    }
    // Every entry of the earlier ports, backwards.
    br_list_continue_reverse(p, &br->port_list, list) {
        list_for_each_entry_reverse(vlan, &nbp_vlan_group(p)->vlan_list, vlist) {
            if (vlan->priv_flags & BR_VLFLAG_ADDED_BY_SWITCHDEV)
                continue;
            vlan_vid_del(p->dev, proto, vlan->vid);
        }
    }
    return err;
}

int br_vlan_set_proto(net_bridge* br, unsigned long val, netlink_ext_ack* extack)
{
    if (val != ETH_P_8021AD && val != ETH_P_8021Q)
        return -EPROTONOSUPPORT;
    return __br_vlan_set_proto(br, cpu_to_be16(u16(val)), extack);
}

int br_vlan_set_stats(net_bridge* br, unsigned long val)
{
    if (val > 1)
        return -EINVAL;
    br_opt_toggle(br, BROPT_VLAN_STATS_ENABLED, val != 0);
    return 0;
}

int br_vlan_set_stats_per_port(net_bridge* br, unsigned long val)
{
    // The statistics blocks are chosen when entries are made.
    net_bridge_port* p;
    br_for_each_port(p, br) {
        net_bridge_vlan_group* vg = nbp_vlan_group(p);
        // Existing entries keep the kind of statistics block they were made with, so a change is
        // refused while a port has VLANs in use; otherwise the two kinds would mix.
        if (vg && vg->num_vlans)
            return -EBUSY;
    }
    if (val > 1)
        return -EINVAL;
    br_opt_toggle(br, BROPT_VLAN_STATS_PER_PORT, val != 0);
    return 0;
}

// Moves the bridge and the ports from the old default PVID to the new one, leaving out those that
// were configured by hand. A bitmap records who was changed, with bit 0 for the bridge and the
// port number for a port, so that a failure restores just those.
int __br_vlan_set_default_pvid(net_bridge* br, u16 pvid, netlink_ext_ack* extack)
{
    if (!pvid) {
        br_vlan_disable_default_pvid(br);
        return 0;
    }
    unsigned long* changed = static_cast<unsigned long*>(kzalloc(BR_MAX_PORTS / 8, GFP_KERNEL));
    if (!changed)
        return -ENOMEM;
    const u16 old_pvid = br->default_pvid;
    net_bridge_port* p;
    bool vlchange;
    int err = 0;

    // The bridge's own group first.
    net_bridge_vlan_group* vg = br_vlan_group(br);
    net_bridge_vlan* pvent = br_vlan_find(vg, pvid);
    if ((!old_pvid || vlan_default_pvid(vg, old_pvid)) && (!pvent || !br_vlan_should_use(pvent))) {
        // The new entry is added before the old one is deleted. Going from 1 to 100, the add sets
        // the PVID to 100, and deleting VID 1 then finds another PVID and leaves it, so there is
        // no moment without one.
        err = br_vlan_add(br, pvid,
                          BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED | BRIDGE_VLAN_INFO_BRENTRY,
                          &vlchange, extack);
        if (err)
            goto out;
        // If the old default was 0 there is no such entry; the delete fails and no notification is
        // sent.
        if (!br_vlan_delete(br, old_pvid))
            br_vlan_notify(br, nullptr, old_pvid, 0, RTM_DELVLAN);
        br_vlan_notify(br, nullptr, pvid, 0, RTM_NEWVLAN);
        __set_bit(0, changed);
    }

    br_for_each_port(p, br) {
        vg = nbp_vlan_group(p);
        // Ports whose PVID the administrator set keep it.
        if ((old_pvid && !vlan_default_pvid(vg, old_pvid)) || br_vlan_find(vg, pvid))
            continue;
        err = nbp_vlan_add(p, pvid, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED, &vlchange, extack);
        if (err)
            goto err_port;
        if (!nbp_vlan_delete(p, old_pvid))
            br_vlan_notify(br, p, old_pvid, 0, RTM_DELVLAN);
        br_vlan_notify(br, p, pvid, 0, RTM_NEWVLAN);
        __set_bit(p->port_no, changed);
    }
    br->default_pvid = pvid;
out:
    kfree(changed);
    return err;

err_port:
    // The port that failed was not changed, so the walk starts at the one before it. The old PVID
    // is added back before the new VID is deleted, for the same reason as on the way forward.
    br_list_continue_reverse(p, &br->port_list, list) {
        if (!test_bit(p->port_no, changed))
            continue;
        if (old_pvid) {
            (void)nbp_vlan_add(p, old_pvid, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED, &vlchange, nullptr);
            br_vlan_notify(br, p, old_pvid, 0, RTM_NEWVLAN);
        }
        (void)nbp_vlan_delete(p, pvid);
        br_vlan_notify(br, p, pvid, 0, RTM_DELVLAN);
    }
    if (test_bit(0, changed)) {
        if (old_pvid) {
            (void)br_vlan_add(br, old_pvid,
                              BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED | BRIDGE_VLAN_INFO_BRENTRY,
                              &vlchange, nullptr);
            br_vlan_notify(br, nullptr, old_pvid, 0, RTM_NEWVLAN);
        }
        (void)br_vlan_delete(br, pvid);
        br_vlan_notify(br, nullptr, pvid, 0, RTM_DELVLAN);
    }
    goto out;
}

int br_vlan_set_default_pvid(net_bridge* br, unsigned long val, netlink_ext_ack* extack)
{
    // VLAN_VID_MASK is 4095, so 4094 is the largest VID accepted. 0 is valid too and turns the
    // default PVID off.
    if (val >= VLAN_VID_MASK)
        return -EINVAL;
    const u16 pvid = u16(val);
    if (pvid == br->default_pvid)
        return 0;
    if (br_opt_get(br, BROPT_VLAN_ENABLED)) {
        pr_info_once("Please disable vlan filtering to change default_pvid\n");
        return -EPERM;
    }
    return __br_vlan_set_default_pvid(br, pvid, extack);
}

// Called when a port gains or loses a VID. The option is on only while a bound device sits above
// the bridge, so other bridges skip the search.
void br_vlan_bound_carrier_update(net_bridge* br, u16 vid)
{
    if (!br_opt_get(br, BROPT_VLAN_BRIDGE_BINDING))
        return;
    if (net_device* vlan_dev = br_vlan_bound_dev(br, vid))
        br_vlan_set_vlan_dev_state(br, vlan_dev);
}

void br_vlan_upper_change(net_device* br_dev, net_device* upper_dev, bool linking)
{
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(br_dev));
    if (!br_vlan_is_bound(upper_dev))
        return;
    if (linking) {
        br_vlan_set_vlan_dev_state(br, upper_dev);
        br_opt_toggle(br, BROPT_VLAN_BRIDGE_BINDING, true);
    } else {
        // Another bound device may remain above the bridge, so the option is worked out again and
        // not simply cleared.
        br_opt_toggle(br, BROPT_VLAN_BRIDGE_BINDING, br_vlan_has_bound_upper(br));
    }
}

int br_vlan_bridge_event(net_device* dev, unsigned long event, void* ptr)
{
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
    bool changed;
    int ret = 0;
    // Registration is the one event whose result is returned, so only there can a failure reach
    // the caller.
    switch (event) {
    case NETDEV_REGISTER:
        ret = br_vlan_add(br, br->default_pvid,
                          BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED | BRIDGE_VLAN_INFO_BRENTRY, &changed,
                          nullptr);
        if (!ret && changed)
            br_vlan_notify(br, nullptr, br->default_pvid, 0, RTM_NEWVLAN);
        break;
    case NETDEV_UNREGISTER:
        if (!br_vlan_delete(br, br->default_pvid))
            br_vlan_notify(br, nullptr, br->default_pvid, 0, RTM_DELVLAN);
        break;
    case NETDEV_CHANGEUPPER: {
        auto* info = static_cast<netdev_notifier_changeupper_info*>(ptr);
        br_vlan_upper_change(dev, info->upper_dev, info->linking);
        break;
    }
    case NETDEV_UP:
    case NETDEV_CHANGE:
        if (br_opt_get(br, BROPT_VLAN_BRIDGE_BINDING))
            br_vlan_set_all_vlan_dev_state(br);
        break;
    default:
        break;
    }
    return ret;
}

void br_vlan_port_event(net_bridge_port* p, unsigned long event)
{
    if (!br_opt_get(p->br, BROPT_VLAN_BRIDGE_BINDING))
        return;
    if (event != NETDEV_UP && event != NETDEV_DOWN && event != NETDEV_CHANGE)
        return;
    net_bridge_vlan_group* vg = nbp_vlan_group(p);
    if (!vg)
        return;
    net_bridge_vlan* v;
    list_for_each_entry(v, &vg->vlan_list, vlist) {
        net_device* vlan_dev = br_vlan_bound_dev(p->br, v->vid);
        if (!vlan_dev)
            continue;
        // An up port settles the matter by itself, given bridge carrier. A port that went down may
        // not have been the last one for the VID, so the other ports have to be searched.
        if (br_vlan_port_dev_up(p->dev)) {
            if (netif_carrier_ok(p->br->dev))
                netif_carrier_on(vlan_dev);
        } else {
            br_vlan_set_vlan_dev_state(p->br, vlan_dev);
        }
    }
}

// ---- Forwarding paths through the bridge ----

void br_vlan_fill_forward_path_pvid(const net_bridge* br, net_device_path_ctx* ctx, dev_path_bridge* bp)
{
    bp->vlan_mode = DEV_PATH_BR_VLAN_KEEP;
    if (!br_opt_get(br, BROPT_VLAN_ENABLED))
        return;
    net_bridge_vlan_group* vg = br_vlan_group_rcu(br);
    // Only the last tag recorded in the path is compared, and only if it has the bridge's
    // protocol; a tag of the other kind is payload, as on ingress.
    if (ctx->num_vlans && ctx->vlan[ctx->num_vlans - 1].proto == br->vlan_proto) {
        bp->vlan_id = ctx->vlan[ctx->num_vlans - 1].id;
    } else {
        // An untagged flow enters the bridge's PVID.
        bp->vlan_mode = DEV_PATH_BR_VLAN_TAG;
        bp->vlan_id = br_get_pvid(vg);
    }
    bp->vlan_proto = br->vlan_proto;
}

// Finishes the tag action chosen by br_vlan_fill_forward_path_pvid once the egress port is known.
// A port that is not a member of the VLAN gives -EINVAL, so no path is offered through it.
int br_vlan_fill_forward_path_mode(const net_bridge* br, const net_bridge_port* dst, dev_path_bridge* bp)
{
    if (!br_opt_get(br, BROPT_VLAN_ENABLED))
        return 0;
    const net_bridge_vlan* v = br_vlan_find(nbp_vlan_group_rcu(dst), bp->vlan_id);
    if (!v || !br_vlan_should_use(v))
        return -EINVAL;
    if (!(v->flags & BRIDGE_VLAN_INFO_UNTAGGED))
        return 0;
    // The bridge would add the PVID tag on entry and this port would remove it again. The two
    // cancel out, so the frame is passed on as it is.
    if (bp->vlan_mode == DEV_PATH_BR_VLAN_TAG)
        bp->vlan_mode = DEV_PATH_BR_VLAN_KEEP;
    else if (v->priv_flags & BR_VLFLAG_ADDED_BY_SWITCHDEV)
        bp->vlan_mode = DEV_PATH_BR_VLAN_UNTAG_HW;
    else
        bp->vlan_mode = DEV_PATH_BR_VLAN_UNTAG;
    return 0;
}

}  // namespace orvek
