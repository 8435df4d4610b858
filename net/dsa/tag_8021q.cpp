// tag_8021q's VID encoding and its transmit and receive steps.
#include <orvek/bug.h>
#include <orvek/checksum.h>
#include <orvek/dsa.h>
#include <orvek/dsa_8021q.h>
#include <orvek/etherdevice.h>
#include <orvek/if_vlan.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>

#include "dsa_priv.h"

namespace orvek {

namespace {

constexpr unsigned DSA_8021Q_SWITCH_ID_SHIFT = 6;
constexpr u16 DSA_8021Q_SWITCH_ID_MASK = 0x1C0;
constexpr u16 DSA_8021Q_PORT_MASK = 0x00F;
// The bridge number: its bit 2 at VID bit 9, bits 1-0 at VID bits 5-4.
constexpr u16 DSA_8021Q_VBID_HI_MASK = 0x200;
constexpr u16 DSA_8021Q_VBID_LO_MASK = 0x030;

// Back in front of the data, with a complete checksum extended over it.
void dsa_8021q_push_rcsum(sk_buff* skb, unsigned int len)
{
    skb_push(skb, len);
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_add(skb->csum, csum_partial(skb->data, int(len), 0));
}

}  // namespace

u16 dsa_tag_8021q_bridge_vid(unsigned int bridge_num)
{
    return u16(DSA_8021Q_RSV | ((bridge_num << 7) & DSA_8021Q_VBID_HI_MASK) | ((bridge_num & 3) << 4));
}

u16 dsa_tag_8021q_standalone_vid(const dsa_port* dp)
{
    return u16(DSA_8021Q_RSV | ((dp->ds->index << DSA_8021Q_SWITCH_ID_SHIFT) & DSA_8021Q_SWITCH_ID_MASK) |
               (dp->index & DSA_8021Q_PORT_MASK));
}

int dsa_8021q_rx_switch_id(u16 vid) { return (vid & DSA_8021Q_SWITCH_ID_MASK) >> DSA_8021Q_SWITCH_ID_SHIFT; }

int dsa_8021q_rx_source_port(u16 vid) { return vid & DSA_8021Q_PORT_MASK; }

bool vid_is_dsa_8021q(u16 vid) { return (vid & DSA_8021Q_RSV) == DSA_8021Q_RSV; }

namespace {

int dsa_tag_8021q_rx_vbid(u16 vid)
{
    return ((vid & DSA_8021Q_VBID_HI_MASK) >> 7) | ((vid & DSA_8021Q_VBID_LO_MASK) >> 4);
}

}  // namespace

net_device* dsa_tag_8021q_find_port_by_vbid(net_device* master, int vbid)
{
    if (WARN_ON(!vbid))
        return nullptr;
    auto* cpu_dp = static_cast<dsa_port*>(master->dsa_ptr);
    for (auto& dp : list_entries<&dsa_port::list>(&cpu_dp->dst->ports)) {
        if (dp.type != DSA_PORT_TYPE_USER || !dp.bridge || dp.cpu_dp != cpu_dp)
            continue;
        if (dp.stp_state != 2 && dp.stp_state != 3)  // learning, forwarding
            continue;
        if (int(dp.bridge->num) == vbid)
            return dp.netdev;
    }
    return nullptr;
}

sk_buff* dsa_8021q_xmit(sk_buff* skb, net_device*, u16 tpid, u16 tci)
{
    if (skb_cow(skb, VLAN_HLEN)) {
        kfree_skb(skb);
        return nullptr;
    }
    skb_push(skb, VLAN_HLEN);
    memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
    if (skb_mac_header_was_set(skb))
        skb->mac_header = u16(skb->mac_header - VLAN_HLEN);
    put_unaligned_be16(tpid, skb->data + 2 * ETH_ALEN);
    put_unaligned_be16(tci, skb->data + 2 * ETH_ALEN + 2);
    return skb;
}

void dsa_8021q_rcv(sk_buff* skb, int* source_port, int* switch_id, int* vbid)
{
    u16 tci = 0;
    if (skb_vlan_tag_present(skb)) {
        tci = skb->vlan_tci;
        skb->vlan_all = 0;
    } else {
        dsa_8021q_push_rcsum(skb, ETH_HLEN);
        __skb_vlan_pop(skb, &tci);
        skb_pull_rcsum(skb, ETH_HLEN);
    }
    u16 vid = tci & VLAN_VID_MASK;
    *source_port = dsa_8021q_rx_source_port(vid);
    *switch_id = dsa_8021q_rx_switch_id(vid);
    if (vbid)
        *vbid = dsa_tag_8021q_rx_vbid(vid);
    skb->priority = (tci & 0xE000) >> VLAN_PRIO_SHIFT;
}

}  // namespace orvek
