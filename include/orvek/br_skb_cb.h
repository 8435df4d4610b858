// The bridge's scratch record in a frame's control block, valid while the
// frame is inside the bridge. Other subsystems read what the bridge left
// there: IPv6's netfilter glue takes the largest fragment size the bridge
// recorded when it refragments a bridged packet.
#pragma once

#include <orvek/skbuff.h>
#include <orvek/types.h>

namespace orvek {

struct net_device;

struct br_input_skb_cb {
    net_device* brdev;
    u16 frag_max_size;
    u8 igmp;
    u8 mrouters_only : 1;
    u8 proxyarp_replied : 1;
    u8 src_port_isolated : 1;
    u8 promisc : 1;
    u8 vlan_filtered : 1;
    u8 br_netfilter_broute : 1;
    u8 tx_fwd_offload : 1;
    int src_hwdom;
    unsigned long fwd_hwdoms;
    u32 backup_nhid;
};
static_assert(sizeof(br_input_skb_cb) <= sizeof(sk_buff::cb));

inline br_input_skb_cb* BR_INPUT_SKB_CB(sk_buff* skb) { return reinterpret_cast<br_input_skb_cb*>(skb->cb); }

}  // namespace orvek
