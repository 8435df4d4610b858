// 802.1Q and 802.1ad: the tag's EtherTypes and size, the tests of a tagged
// frame, and the receive hook the device core calls for a frame with an
// out-of-band tag.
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

// Whether an EtherType (network order) is a VLAN tag's.
inline bool eth_type_vlan(be16 ethertype)
{
    return ethertype == cpu_to_be16(ETH_P_8021Q) || ethertype == cpu_to_be16(ETH_P_8021AD);
}

// Whether the buffer carries its tag out of band, in vlan_proto and vlan_tci.
inline bool skb_vlan_tag_present(const sk_buff* skb) { return skb->vlan_all != 0; }

ORVEK_C_BEGIN
// Hands a tagged frame to the VLAN device of its tag: true when it now
// belongs to that device (the receive core runs again); false otherwise,
// with *skbp none when the frame was consumed.
bool vlan_do_receive(sk_buff** skbp);
ORVEK_C_END

}  // namespace orvek
