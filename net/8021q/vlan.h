// The 802.1Q layer's own records: the per-real-device state (the table of
// VLAN devices stacked on it and the reference-counted VIDs requested on
// it), the private area of a VLAN device, and the functions the layer's
// files share. Other subsystems use <orvek/if_vlan.h> only.
//
// Locking: every writer holds the RTNL. The receive path reads a device's
// vlan_info pointer and the device table under RCU; a record is freed only
// after a grace period, and a slot is filled only once its device is
// fully registered.
#pragma once

#include <orvek/etherdevice.h>
#include <orvek/if_vlan.h>
#include <orvek/if_vlan_abi.h>
#include <orvek/list.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/seqlock.h>
#include <orvek/types.h>

namespace orvek {

struct macsec_ops;
struct netlink_ext_ack;
struct proc_dir_entry;
struct netpoll;
struct seq_file;
struct rtnl_link_ops;

constexpr unsigned VLAN_PROTO_NUM = 2;
constexpr unsigned VLAN_GROUP_ARRAY_SPLIT_PARTS = 8;
constexpr unsigned VLAN_GROUP_ARRAY_PART_LEN = VLAN_N_VID / VLAN_GROUP_ARRAY_SPLIT_PARTS;

// Every VLAN flag (the flags are named in <orvek/if_vlan_abi.h>).
constexpr u32 VLAN_FLAGS_ALL = 0x1f;

// One (protocol, VID) requested on a real device; refcount counts its
// holders (RTNL).
struct vlan_vid_info {
    list_head list;
    be16 proto;
    u16 vid;
    int refcount;
};

// The VLAN devices of a real device: for protocol index p and VID v, slot
// v % 512 of part array [p][v / 512]; a part array is allocated with the
// first device of its part and kept as long as the record.
struct vlan_dev_table {
    u32 nr_vlan_devs;
    net_device** vlan_devices_arrays[VLAN_PROTO_NUM][VLAN_GROUP_ARRAY_SPLIT_PARTS];
};

// A real device's VLAN state, there while any VID is held on it.
struct vlan_real_info {
    net_device* real_dev;
    vlan_dev_table grp;
    list_head vid_list;  // most recently added first
    u32 nr_vids;
    bool auto_vid0;  // VID 0 was put into the hardware filter at device up
    rcu_callback rcu;
};

// Egress map: buffer priority -> PCP bits (already shifted into 15-13).
// Entries are never unlinked while the device lives.
struct vlan_egress_map_entry {
    u32 priority;
    u16 vlan_qos;
    vlan_egress_map_entry* next;
};

// Per-CPU counters; syncp brackets every update of the 64-bit values.
struct alignas(8) vlan_pcpu_stats {
    u64 rx_packets;
    u64 rx_bytes;
    u64 rx_multicast;
    u64 tx_packets;
    u64 tx_bytes;
    seqcount syncp;
    u32 rx_errors;
    u32 tx_dropped;
};

// The private area of every VLAN device.
struct vlan_dev_priv {
    unsigned int nr_ingress_mappings;
    u32 ingress_priority_map[8];
    unsigned int nr_egress_mappings;
    vlan_egress_map_entry* egress_priority_map[16];
    be16 vlan_proto;
    u16 vlan_id;
    u16 flags;
    net_device* real_dev;
    unsigned char real_dev_addr[ETH_ALEN];
    proc_dir_entry* dent;
    struct vlan_pcpu_stats* vlan_pcpu_stats;
    struct netpoll* netpoll;
};

inline vlan_dev_priv* vlan_dev_priv_of(const net_device* dev) { return static_cast<vlan_dev_priv*>(netdev_priv(dev)); }

inline bool vlan_real_dev_is_macsec(const net_device* real_dev) { return real_dev->priv_flags & IFF_MACSEC; }

// The largest MTU of a VLAN device on the real device: the real device's,
// less the tag when the real device is a MACsec device, which carries the
// tag inside the frame it protects.
inline unsigned int vlan_real_dev_max_mtu(const net_device* real_dev)
{
    return vlan_real_dev_is_macsec(real_dev) ? real_dev->mtu - VLAN_HLEN : real_dev->mtu;
}

ORVEK_C_BEGIN
// Warns (once) of a protocol that is not a VLAN protocol.
void vlan_proto_idx_warn(be16 proto);
ORVEK_C_END

// The protocol index of the tables: 0 for 802.1Q, 1 for 802.1ad; any other
// value warns and gives 0.
inline unsigned vlan_proto_idx(be16 proto)
{
    if (proto == cpu_to_be16(ETH_P_8021Q))
        return 0;
    if (proto == cpu_to_be16(ETH_P_8021AD))
        return 1;
    vlan_proto_idx_warn(proto);
    return 0;
}

inline net_device* __vlan_group_get_device(const vlan_dev_table* vg, unsigned pidx, u16 vid)
{
    net_device** array = READ_ONCE(vg->vlan_devices_arrays[pidx][vid / VLAN_GROUP_ARRAY_PART_LEN]);
    return array ? READ_ONCE(array[vid % VLAN_GROUP_ARRAY_PART_LEN]) : nullptr;
}

inline net_device* vlan_group_get_device(const vlan_dev_table* vg, be16 proto, u16 vid)
{
    return __vlan_group_get_device(vg, vlan_proto_idx(proto), vid);
}

inline void vlan_group_set_device(vlan_dev_table* vg, be16 proto, u16 vid, net_device* dev)
{
    net_device** array = vg->vlan_devices_arrays[vlan_proto_idx(proto)][vid / VLAN_GROUP_ARRAY_PART_LEN];
    if (array)
        WRITE_ONCE(array[vid % VLAN_GROUP_ARRAY_PART_LEN], dev);
}

// Calls fn for every VLAN device of the group: 802.1Q VIDs 0-4095, then
// 802.1ad VIDs 0-4095.
template <typename Fn>
inline void vlan_group_for_each_dev(const vlan_dev_table* grp, Fn fn)
{
    for (unsigned p = 0; p < VLAN_PROTO_NUM; p++)
        for (unsigned vid = 0; vid < VLAN_N_VID; vid++)
            if (net_device* dev = __vlan_group_get_device(grp, p, u16(vid)))
                fn(dev);
}

inline vlan_real_info* vlan_info_of(const net_device* dev) { return static_cast<vlan_real_info*>(dev->vlan_info); }

inline net_device* vlan_find_dev(const net_device* real_dev, be16 proto, u16 vid)
{
    vlan_real_info* info = static_cast<vlan_real_info*>(rcu_dereference(real_dev->vlan_info));
    return info ? vlan_group_get_device(&info->grp, proto, vid) : nullptr;
}

// The buffer priority a received frame of this TCI gets.
inline u32 vlan_get_ingress_priority(const net_device* dev, u16 vlan_tci)
{
    return vlan_dev_priv_of(dev)->ingress_priority_map[(vlan_tci >> VLAN_PRIO_SHIFT) & 7];
}

// The PCP bits frames of this buffer priority are sent with.
inline u16 vlan_dev_get_egress_qos_mask(const net_device* dev, u32 skprio)
{
    const vlan_egress_map_entry* mp = READ_ONCE(vlan_dev_priv_of(dev)->egress_priority_map[skprio & 0xf]);
    for (; mp; mp = READ_ONCE(mp->next))
        if (mp->priority == skprio)
            return mp->vlan_qos;
    return 0;
}

ORVEK_C_BEGIN
// ---- The VID state (vlan_core.cpp) ----
int vlan_filter_push_vids(vlan_real_info* vlan_info, be16 proto);
// The receive offload of types 0x8100 and 0x88a8.
sk_buff* vlan_gro_receive(list_head* head, sk_buff* skb);
int vlan_gro_complete(sk_buff* skb, int nhoff);
void vlan_filter_drop_vids(vlan_real_info* vlan_info, be16 proto);

// ---- The VLAN device (vlan_dev.cpp) ----
void vlan_setup(net_device* dev);
void vlan_dev_set_ingress_priority(const net_device* dev, u32 skb_prio, u16 vlan_prio);
int vlan_dev_set_egress_priority(const net_device* dev, u32 skb_prio, u16 vlan_prio);
void vlan_dev_free_egress_priority(const net_device* dev);
int vlan_dev_change_flags(const net_device* dev, u32 flags, u32 mask);
void vlan_dev_get_realdev_name(const net_device* dev, char* result, size_t size);
bool vlan_dev_inherit_address(net_device* dev, net_device* real_dev);
netdev_features_t vlan_tnl_features(const net_device* real_dev);
u16 vlan_parse_protocol(const sk_buff* skb);

// ---- MACsec forwarding (vlan_macsec.cpp) ----
// The MACsec operations of every VLAN device.
extern const macsec_ops vlan_macsec_ops;

// ---- Lifecycle (vlan.cpp) ----
int vlan_check_real_dev(net_device* real_dev, be16 protocol, u16 vlan_id, netlink_ext_ack* extack);
int register_vlan_dev(net_device* dev, netlink_ext_ack* extack);
void unregister_vlan_dev(net_device* dev, list_head* head);
int vlan_device_event(notifier_block* unused, unsigned long event, void* ptr);

// ---- Status files (vlanproc.cpp) ----
// The namespace's VLAN state: its "vlan" directory under /proc/net and
// the name type of devices the ioctl creates.
struct vlan_netns_state {
    proc_dir_entry* proc_vlan_dir;
    proc_dir_entry* proc_vlan_conf;
    u16 name_type;
};
extern unsigned int vlan_net_id;
inline vlan_netns_state* vlan_net_of(const struct net* net) { return static_cast<vlan_netns_state*>(net_generic(net, vlan_net_id)); }
int vlan_proc_init(struct net* net);
void vlan_proc_cleanup(struct net* net);
// Creates the device's status file: -EINVAL for the name "config",
// -ENOBUFS when the entry cannot be made.
int vlan_proc_add_dev(net_device* vlandev);
void vlan_proc_rem_dev(net_device* vlandev);
int vlandev_seq_show(seq_file* seq, void* offset);

// ---- Configuration (vlan_netlink.cpp, vlan_ioctl.cpp) ----
extern rtnl_link_ops vlan_link_ops;
int vlan_netlink_init();
void vlan_netlink_fini();
int vlan_ioctl_handler(struct net* net, void __user* arg);
ORVEK_C_END

}  // namespace orvek
