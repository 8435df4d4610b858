// VLAN device lifecycle: putting a VLAN device into its real device's
// table and taking it out, the check that a device can carry VLANs, and
// the network-device notifier that keeps every VLAN device in step with
// its real device (state, carrier, MTU, address, features, removal, type
// changes, filter re-programming and the automatic VID 0 of filtering
// devices).
//
// Locking: everything here runs under the RTNL.
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/notifier.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "vlan.h"

namespace orvek {

ORVEK_C_BEGIN

int vlan_check_real_dev(net_device* real_dev, be16 protocol, u16 vlan_id, netlink_ext_ack* extack)
{
    if ((real_dev->features & NETIF_F_VLAN_CHALLENGED) || real_dev->type != ARPHRD_ETHER) {
        pr_info("8021q: VLANs not supported on %s\n", real_dev->name);
        nl_set_err_msg(extack, "8021q: VLANs not supported on device");
        return -EOPNOTSUPP;
    }
    if (vlan_find_dev(real_dev, protocol, vlan_id)) {
        nl_set_err_msg(extack, "8021q: VLAN device already exists");
        return -EEXIST;
    }
    return 0;
}

int register_vlan_dev(net_device* dev, netlink_ext_ack* extack)
{
    vlan_dev_priv* vlan = vlan_dev_priv_of(dev);
    net_device* real_dev = vlan->real_dev;
    u16 vlan_id = vlan->vlan_id;
    be16 proto = vlan->vlan_proto;

    int err = vlan_vid_add(real_dev, proto, vlan_id);
    if (err)
        return err;
    vlan_real_info* info = vlan_info_of(real_dev);
    BUG_ON(!info);
    vlan_dev_table* grp = &info->grp;

    net_device**& array = grp->vlan_devices_arrays[vlan_proto_idx(proto)][vlan_id / VLAN_GROUP_ARRAY_PART_LEN];
    if (!array) {
        auto* part =
            static_cast<net_device**>(kzalloc(sizeof(net_device*) * VLAN_GROUP_ARRAY_PART_LEN, GFP_KERNEL_ACCOUNT));
        if (!part) {
            err = -ENOBUFS;
            goto out_vid_del;
        }
        // Readers see the part only once it is zeroed.
        rcu_assign_pointer(array, part);
    }

    err = register_netdevice(dev);
    if (err < 0)
        goto out_vid_del;
    err = netdev_upper_dev_link(real_dev, dev, extack);
    if (err)
        goto out_unregister_netdev;

    if (!(vlan->flags & VLAN_FLAG_BRIDGE_BINDING))
        netif_stacked_transfer_operstate(real_dev, dev);
    linkwatch_fire_event(dev);

    // The device is fully registered: the receive path may find it now.
    vlan_group_set_device(grp, proto, vlan_id, dev);
    grp->nr_vlan_devs++;
    netdev_update_features(dev);
    return 0;

out_unregister_netdev:
    unregister_netdevice_queue(dev, nullptr);
out_vid_del:
    vlan_vid_del(real_dev, proto, vlan_id);
    return err;
}

void unregister_vlan_dev(net_device* dev, list_head* head)
{
    ASSERT_RTNL();
    vlan_dev_priv* vlan = vlan_dev_priv_of(dev);
    net_device* real_dev = vlan->real_dev;
    u16 vlan_id = vlan->vlan_id;
    vlan_real_info* info = vlan_info_of(real_dev);
    BUG_ON(!info);
    vlan_dev_table* grp = &info->grp;
    grp->nr_vlan_devs--;
    vlan_group_set_device(grp, vlan->vlan_proto, vlan_id, nullptr);
    netdev_upper_dev_unlink(real_dev, dev);
    unregister_netdevice_queue(dev, head);
    // The last VID frees the record after a grace period, so the slot
    // cleared above is never read through a freed table.
    vlan_vid_del(real_dev, vlan->vlan_proto, vlan_id);
}

ORVEK_C_END

namespace {

void vlan_transfer_features(net_device* dev, net_device* vlandev)
{
    netif_inherit_tso_max(vlandev, dev);
    vlandev->hard_header_len = dev->hard_header_len;
    vlandev->needed_headroom = u16(dev->needed_headroom + VLAN_HLEN);
    vlandev->needed_tailroom = dev->needed_tailroom;
    vlandev->priv_flags &= ~IFF_XMIT_DST_RELEASE;
    vlandev->priv_flags |= dev->priv_flags & IFF_XMIT_DST_RELEASE;
    vlandev->hw_enc_features = vlan_tnl_features(dev);
    netdev_update_features(vlandev);
}

void vlan_sync_address(net_device* dev, net_device* vlandev)
{
    vlan_dev_priv* vlan = vlan_dev_priv_of(vlandev);
    if (ether_addr_equal(vlan->real_dev_addr, dev->dev_addr))
        return;
    if (!vlan_dev_inherit_address(vlandev, dev)) {
        // Our own address was filtered for us unless it was the old real
        // address; now it needs (or no longer needs) a filter entry.
        if (!ether_addr_equal(vlandev->dev_addr, vlan->real_dev_addr) &&
            ether_addr_equal(vlandev->dev_addr, dev->dev_addr))
            dev_uc_del(dev, vlandev->dev_addr);
        if (ether_addr_equal(vlandev->dev_addr, vlan->real_dev_addr) &&
            !ether_addr_equal(vlandev->dev_addr, dev->dev_addr))
            dev_uc_add(dev, vlandev->dev_addr);
    }
    memcpy(vlan->real_dev_addr, dev->dev_addr, ETH_ALEN);
}

void vlan_stacked_transfer_operstate(const net_device* rootdev, net_device* dev, const vlan_dev_priv* vlan)
{
    if (!(vlan->flags & VLAN_FLAG_BRIDGE_BINDING))
        netif_stacked_transfer_operstate(rootdev, dev);
}

int __vlan_device_event(net_device* dev, unsigned long event)
{
    switch (event) {
    case NETDEV_CHANGENAME:
        vlan_proc_rem_dev(dev);
        return vlan_proc_add_dev(dev);
    case NETDEV_REGISTER:
        return vlan_proc_add_dev(dev);
    case NETDEV_UNREGISTER:
        vlan_proc_rem_dev(dev);
        return 0;
    }
    return 0;
}

}  // namespace

ORVEK_C_BEGIN

int vlan_device_event(notifier_block*, unsigned long event, void* ptr)
{
    netlink_ext_ack* extack = static_cast<netdev_notifier_info*>(ptr)->extack;
    net_device* dev = netdev_notifier_info_to_dev(ptr);

    if (is_vlan_dev(dev)) {
        int err = __vlan_device_event(dev, event);
        if (err)
            return notifier_from_errno(err);
        if (event == NETDEV_REGISTER || event == NETDEV_CHANGENAME)
            return NOTIFY_DONE;
    }

    if (event == NETDEV_UP && (dev->features & NETIF_F_HW_VLAN_CTAG_FILTER)) {
        pr_info("8021q: adding VLAN 0 to HW filter on device %s\n", dev->name);
        if (!vlan_vid_add(dev, cpu_to_be16(ETH_P_8021Q), 0))
            vlan_info_of(dev)->auto_vid0 = true;
    }
    if (event == NETDEV_DOWN && vlan_info_of(dev) && vlan_info_of(dev)->auto_vid0) {
        vlan_info_of(dev)->auto_vid0 = false;
        vlan_vid_del(dev, cpu_to_be16(ETH_P_8021Q), 0);
    }

    vlan_real_info* info = vlan_info_of(dev);
    if (!info)
        return NOTIFY_DONE;
    vlan_dev_table* grp = &info->grp;

    switch (event) {
    case NETDEV_CHANGE:
        vlan_group_for_each_dev(grp, [dev](net_device* vlandev) {
            vlan_stacked_transfer_operstate(dev, vlandev, vlan_dev_priv_of(vlandev));
        });
        break;
    case NETDEV_CHANGEADDR:
        vlan_group_for_each_dev(grp, [dev](net_device* vlandev) {
            if (vlandev->flags & IFF_UP)
                vlan_sync_address(dev, vlandev);
        });
        break;
    case NETDEV_CHANGEMTU: {
        // Over a MACsec device the limit leaves room for the tag: follow the
        // shrink down to it, which the VLAN device's own check accepts.
        unsigned int max_mtu = vlan_real_dev_max_mtu(dev);
        vlan_group_for_each_dev(grp, [max_mtu](net_device* vlandev) {
            if (vlandev->mtu > max_mtu)
                dev_set_mtu(vlandev, int(max_mtu));
        });
        break;
    }
    case NETDEV_FEAT_CHANGE:
        vlan_group_for_each_dev(grp, [dev](net_device* vlandev) { vlan_transfer_features(dev, vlandev); });
        break;
    case NETDEV_DOWN: {
        LIST_HEAD(close_list);
        vlan_group_for_each_dev(grp, [&close_list](net_device* vlandev) {
            if (!(vlandev->flags & IFF_UP))
                return;
            if (vlan_dev_priv_of(vlandev)->flags & VLAN_FLAG_LOOSE_BINDING)
                return;
            list_add(&vlandev->close_list, &close_list);
        });
        dev_close_many(&close_list, false);
        while (!list_empty(&close_list)) {
            net_device* vlandev = container_of(close_list.next, net_device, close_list);
            vlan_stacked_transfer_operstate(dev, vlandev, vlan_dev_priv_of(vlandev));
            list_del_init(&vlandev->close_list);
        }
        break;
    }
    case NETDEV_UP:
        vlan_group_for_each_dev(grp, [dev, extack](net_device* vlandev) {
            vlan_dev_priv* vlan = vlan_dev_priv_of(vlandev);
            unsigned flgs = dev_get_flags(vlandev);
            if (flgs & IFF_UP)
                return;
            if (!(vlan->flags & VLAN_FLAG_LOOSE_BINDING))
                dev_change_flags(vlandev, flgs | IFF_UP, extack);
            vlan_stacked_transfer_operstate(dev, vlandev, vlan);
        });
        break;
    case NETDEV_UNREGISTER: {
        // A move to another namespace leaves the VLAN devices alone.
        if (dev->reg_state != NETREG_UNREGISTERING)
            break;
        LIST_HEAD(list);
        // The last VID frees the record and its table: stop there.
        bool last = false;
        for (unsigned p = 0; p < VLAN_PROTO_NUM && !last; p++) {
            for (unsigned vid = 0; vid < VLAN_N_VID && !last; vid++) {
                net_device* vlandev = __vlan_group_get_device(grp, p, u16(vid));
                if (!vlandev)
                    continue;
                last = info->nr_vids == 1;
                unregister_vlan_dev(vlandev, &list);
            }
        }
        unregister_netdevice_many(&list);
        break;
    }
    case NETDEV_PRE_TYPE_CHANGE:
        if (vlan_uses_dev(dev))
            return NOTIFY_BAD;
        break;
    case NETDEV_NOTIFY_PEERS:
    case NETDEV_BONDING_FAILOVER:
    case NETDEV_RESEND_IGMP:
        vlan_group_for_each_dev(grp, [event](net_device* vlandev) { call_netdevice_notifiers(event, vlandev); });
        break;
    case NETDEV_CVLAN_FILTER_PUSH_INFO:
        if (int err = vlan_filter_push_vids(info, cpu_to_be16(ETH_P_8021Q)))
            return notifier_from_errno(err);
        break;
    case NETDEV_CVLAN_FILTER_DROP_INFO:
        vlan_filter_drop_vids(info, cpu_to_be16(ETH_P_8021Q));
        break;
    case NETDEV_SVLAN_FILTER_PUSH_INFO:
        if (int err = vlan_filter_push_vids(info, cpu_to_be16(ETH_P_8021AD)))
            return notifier_from_errno(err);
        break;
    case NETDEV_SVLAN_FILTER_DROP_INFO:
        vlan_filter_drop_vids(info, cpu_to_be16(ETH_P_8021AD));
        break;
    }
    return NOTIFY_DONE;
}

ORVEK_C_END

}  // namespace orvek
