// 802.1Q and 802.1ad: the tag's EtherTypes and size, the tests of a tagged
// frame, the receive hook the device core calls for a frame with an
// out-of-band tag, and the VLAN state of a real device that the bridge and
// the switch layer share with the VLAN devices: reference-counted VIDs
// (each first holder programs the device's receive filter) and lookups of
// the VLAN devices stacked on a device.
#pragma once

#include <orvek/byteorder.h>
#include <orvek/compiler.h>
#include <orvek/skbuff.h>
#include <orvek/types.h>

namespace orvek {

constexpr u16 ETH_P_8021Q = 0x8100;
constexpr u16 ETH_P_8021AD = 0x88a8;
constexpr unsigned VLAN_HLEN = 4;
constexpr unsigned VLAN_ETH_HLEN = 18;
constexpr unsigned VLAN_N_VID = 4096;
constexpr u16 VLAN_VID_MASK = 0x0fff;
constexpr u16 VLAN_CFI_MASK = 0x1000;
constexpr u16 VLAN_PRIO_MASK = 0xe000;
constexpr unsigned VLAN_PRIO_SHIFT = 13;

// The VLAN header after the MAC addresses: TCI, then the encapsulated type.
struct vlan_hdr {
    be16 h_vlan_TCI;
    be16 h_vlan_encapsulated_proto;
};
static_assert(sizeof(vlan_hdr) == VLAN_HLEN);

// A tagged Ethernet header.
struct vlan_ethhdr {
    u8 h_dest[6];
    u8 h_source[6];
    be16 h_vlan_proto;
    be16 h_vlan_TCI;
    be16 h_vlan_encapsulated_proto;
} __attribute__((packed));
static_assert(sizeof(vlan_ethhdr) == VLAN_ETH_HLEN);

// Whether an EtherType (network order) is a VLAN tag's.
inline bool eth_type_vlan(be16 ethertype)
{
    return ethertype == cpu_to_be16(ETH_P_8021Q) || ethertype == cpu_to_be16(ETH_P_8021AD);
}

// Whether the buffer carries its tag out of band, in vlan_proto and vlan_tci.
inline bool skb_vlan_tag_present(const sk_buff* skb) { return skb->vlan_all != 0; }

struct net_device;

// Puts an out-of-band tag on the buffer.
inline void __vlan_hwaccel_put_tag(sk_buff* skb, be16 vlan_proto, u16 vlan_tci)
{
    skb->vlan_proto = vlan_proto;
    skb->vlan_tci = vlan_tci;
}

ORVEK_C_BEGIN
// Hands a tagged frame to the VLAN device of its tag: true when it now
// belongs to that device (the receive core runs again); false otherwise,
// with *skbp none when the frame was consumed.
bool vlan_do_receive(sk_buff** skbp);

// Whether the device is a VLAN device.
bool is_vlan_dev(const net_device* dev);

// Takes one reference on (proto, vid) of the device; the first one puts
// the VID into the device's receive filter when it filters that protocol.
// 0, -ENOMEM, -ENODEV (a filtering device not present) or the driver's
// error, which leaves nothing behind. RTNL.
int vlan_vid_add(net_device* dev, be16 proto, u16 vid);
// Drops one reference; the last one takes the VID out of the filter, and
// the last VID frees the device's VLAN state. RTNL.
void vlan_vid_del(net_device* dev, be16 proto, u16 vid);
// Takes (or drops) on dev every VID by_dev holds of a protocol by_dev
// filters; a failed add drops the ones already taken. RTNL.
int vlan_vids_add_by_dev(net_device* dev, const net_device* by_dev);
void vlan_vids_del_by_dev(net_device* dev, const net_device* by_dev);
// Whether VLAN devices are stacked on the device. RTNL.
bool vlan_uses_dev(const net_device* dev);
// Calls action (VLAN device or none, VID, arg) for every VID held on the
// device, most recent first; the first non-zero result stops and is
// returned. RTNL.
int vlan_for_each(net_device* dev, int (*action)(net_device* dev, int vid, void* arg), void* arg);
// The VLAN device of (proto, vid) on the device, or on its masters when
// the device itself has no VLAN state. RCU.
net_device* __vlan_find_dev_deep_rcu(net_device* dev, be16 proto, u16 vid);
// The first device below a (possibly stacked) VLAN device that is not one.
net_device* vlan_dev_real_dev(const net_device* dev);
u16 vlan_dev_vlan_id(const net_device* dev);
be16 vlan_dev_vlan_proto(const net_device* dev);
// The VLAN device's flags (VLAN_FLAG_*).
u16 vlan_dev_get_flags(const net_device* dev);
ORVEK_C_END

}  // namespace orvek
