// tag_8021q: a switch without a tag header of its own names a frame's
// port in the VID of an 802.1Q tag. VID bits 11-10 are always set; bits
// 8-6 are the switch index, bits 3-0 the port index and bits 9, 5-4 the
// bridge number (0 for a standalone port's VID).
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct dsa_port;
struct dsa_switch;
struct dsa_bridge;
struct net_device;
struct sk_buff;

// A switch's tag_8021q state (its tag_8021q_ctx while registered): the
// reference-counted VIDs of its shared ports and the TPID of the conduit's
// VLAN filter (network order).
struct dsa_tag_8021q_ctx {
    dsa_switch* ds;
    list_head vlans;
    be16 proto;
};

constexpr u16 DSA_8021Q_RSV = 0xC00;

ORVEK_C_BEGIN
// Sets the switch up for tag_8021q (RTNL held): a standalone VID on every
// user port and on its conduit's VLAN filter. 0 or an error (nothing kept).
int dsa_tag_8021q_register(dsa_switch* ds, be16 proto);
void dsa_tag_8021q_unregister(dsa_switch* ds);
// A port with TX forwarding offload joins (leaves) a bridge: its bridge VID
// in place of its standalone VID.
int dsa_tag_8021q_bridge_join(dsa_switch* ds, int port, dsa_bridge bridge);
void dsa_tag_8021q_bridge_leave(dsa_switch* ds, int port, dsa_bridge bridge);
u16 dsa_tag_8021q_bridge_vid(unsigned int bridge_num);
u16 dsa_tag_8021q_standalone_vid(const dsa_port* dp);
int dsa_8021q_rx_switch_id(u16 vid);
int dsa_8021q_rx_source_port(u16 vid);
bool vid_is_dsa_8021q(u16 vid);

// The user device of the first user port of the conduit's tree that is in
// a bridge with that number, learning or forwarding, behind the conduit's
// CPU port; null when none (or vbid 0, with a warning).
net_device* dsa_tag_8021q_find_port_by_vbid(net_device* master, int vbid);
// Pushes the tag (tpid, tci) after the addresses: the frame, or null when
// no writable head room could be had (the frame is freed).
sk_buff* dsa_8021q_xmit(sk_buff* skb, net_device* netdev, u16 tpid, u16 tci);
// Takes the tag off a received frame (data after the Ethernet header, or
// the tag offloaded) and reads the port, switch and (when asked) bridge
// number from its VID; the frame's priority is the tag's.
void dsa_8021q_rcv(sk_buff* skb, int* source_port, int* switch_id, int* vbid);
ORVEK_C_END

}  // namespace orvek
