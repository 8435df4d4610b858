// The records a driver with virtual functions fills when routing netlink
// describes them: a virtual function's settings (the driver's
// ndo_get_vf_config) and its traffic counters (ndo_get_vf_stats). The core
// zeroes each record and sets the function's number before the call.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct ifla_vf_info {
    u32 vf;
    u8 mac[32];
    u32 vlan;
    u32 qos;
    be16 vlan_proto;  // preset to 802.1Q
    u32 spoofchk;
    u32 linkstate;    // IFLA_VF_LINK_STATE_*
    u32 min_tx_rate;  // Mbit/s
    u32 max_tx_rate;  // Mbit/s; 0: no limit
    u32 rss_query_en;
    u32 trusted;
};

struct ifla_vf_stats {
    u64 rx_packets;
    u64 tx_packets;
    u64 rx_bytes;
    u64 tx_bytes;
    u64 broadcast;
    u64 multicast;
    u64 rx_dropped;
    u64 tx_dropped;
};

}  // namespace orvek
