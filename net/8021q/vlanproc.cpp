// The per-VLAN-device status files: one file per VLAN device, named after
// it, in the "vlan" directory of its namespace's /proc/net, showing its
// identity, counters and priority maps. The directory is made with the
// namespace, so that the files never collide with /proc's own names or
// with same-named devices of other namespaces; "config" stays reserved.
#include <orvek/errno.h>
#include <orvek/netdevice.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>
#include <orvek/string.h>

#include "vlan.h"

namespace orvek {

ORVEK_C_BEGIN

int vlan_proc_init(struct net* net)
{
    vlan_netns_state* vn = vlan_net_of(net);
    vn->proc_vlan_dir = proc_mkdir("vlan", net->proc_net);
    return vn->proc_vlan_dir ? 0 : -ENOMEM;
}

void vlan_proc_cleanup(struct net* net)
{
    vlan_netns_state* vn = vlan_net_of(net);
    if (vn->proc_vlan_dir)
        remove_proc_entry("vlan", net->proc_net);
    vn->proc_vlan_dir = nullptr;
}

int vlan_proc_add_dev(net_device* vlandev)
{
    vlan_dev_priv* vlan = vlan_dev_priv_of(vlandev);
    vlan_netns_state* vn = vlan_net_of(dev_net(vlandev));
    if (!strcmp(vlandev->name, "config"))
        return -EINVAL;
    vlan->dent = proc_create_single_data(vlandev->name, 0600, vn->proc_vlan_dir, vlandev_seq_show, vlandev);
    return vlan->dent ? 0 : -ENOBUFS;
}

void vlan_proc_rem_dev(net_device* vlandev)
{
    vlan_dev_priv* vlan = vlan_dev_priv_of(vlandev);
    proc_remove(vlan->dent);
    vlan->dent = nullptr;
}

int vlandev_seq_show(seq_file* seq, void*)
{
    auto* vlandev = static_cast<net_device*>(seq->private_);
    if (!is_vlan_dev(vlandev))
        return 0;
    const vlan_dev_priv* vlan = vlan_dev_priv_of(vlandev);
    rtnl_link_stats64 temp{};
    const rtnl_link_stats64* stats = dev_get_stats(vlandev, &temp);
    constexpr const char* fmt64 = "%30s %12llu\n";

    seq_printf(seq, "%s  VID: %d\t REORDER_HDR: %i  dev->priv_flags: %llx\n", vlandev->name, vlan->vlan_id,
               int(vlan->flags & VLAN_FLAG_REORDER_HDR), static_cast<unsigned long long>(vlandev->priv_flags));
    seq_printf(seq, fmt64, "total frames received", static_cast<unsigned long long>(stats->rx_packets));
    seq_printf(seq, fmt64, "total bytes received", static_cast<unsigned long long>(stats->rx_bytes));
    seq_printf(seq, fmt64, "Broadcast/Multicast Rcvd", static_cast<unsigned long long>(stats->multicast));
    seq_puts(seq, "\n");
    seq_printf(seq, fmt64, "total frames transmitted", static_cast<unsigned long long>(stats->tx_packets));
    seq_printf(seq, fmt64, "total bytes transmitted", static_cast<unsigned long long>(stats->tx_bytes));
    seq_printf(seq, "Device: %s", vlan->real_dev->name);
    const u32* in = vlan->ingress_priority_map;
    seq_printf(seq, "\nINGRESS priority mappings: 0:%u  1:%u  2:%u  3:%u  4:%u  5:%u  6:%u 7:%u\n", in[0], in[1],
               in[2], in[3], in[4], in[5], in[6], in[7]);
    seq_printf(seq, " EGRESS priority mappings: ");
    for (const vlan_egress_map_entry* mp : vlan->egress_priority_map)
        for (; mp; mp = mp->next)
            seq_printf(seq, "%u:%d ", mp->priority, (mp->vlan_qos >> VLAN_PRIO_SHIFT) & 0x7);
    seq_puts(seq, "\n");
    return 0;
}

ORVEK_C_END

}  // namespace orvek
