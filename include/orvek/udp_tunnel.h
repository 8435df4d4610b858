// UDP tunnel port offload: what a device tells about its port tables, and
// the hooks through which the offload core reports a table's entries.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct net_device;
struct sk_buff;

// Tunnel types, as bits of a table's type mask.
constexpr u32 UDP_TUNNEL_TYPE_VXLAN = 1u << 0;
constexpr u32 UDP_TUNNEL_TYPE_GENEVE = 1u << 1;
constexpr u32 UDP_TUNNEL_TYPE_VXLAN_GPE = 1u << 2;

constexpr unsigned UDP_TUNNEL_NIC_MAX_TABLES = 4;

// Flags of a device's description.
constexpr u32 UDP_TUNNEL_NIC_INFO_MAY_SLEEP = 1u << 0;
constexpr u32 UDP_TUNNEL_NIC_INFO_OPEN_ONLY = 1u << 1;
constexpr u32 UDP_TUNNEL_NIC_INFO_IPV4_ONLY = 1u << 2;
// The device always offloads the IANA VXLAN port (4789).
constexpr u32 UDP_TUNNEL_NIC_INFO_STATIC_IANA_VXLAN = 1u << 3;

constexpr u16 IANA_VXLAN_UDP_PORT = 4789;

// A device's port tables: entry count and tunnel-type mask of each; the
// first table with no entries ends the list.
struct udp_tunnel_nic_table_info {
    unsigned int n_entries;
    unsigned int tunnel_types;
};
struct udp_tunnel_nic_info {
    u32 flags;
    udp_tunnel_nic_table_info tables[UDP_TUNNEL_NIC_MAX_TABLES];
};

// The offload core's reporting hooks: the message room a table's entries
// take, and writing them into a message (0 or -EMSGSIZE).
struct udp_tunnel_nic_ops {
    size_t (*dump_size)(net_device* dev, unsigned int table);
    int (*dump_write)(net_device* dev, unsigned int table, sk_buff* skb);
};

ORVEK_C_BEGIN
// Installed by the offload core when it is loaded; null without it.
extern const struct udp_tunnel_nic_ops* udp_tunnel_nic_ops;
ORVEK_C_END

}  // namespace orvek
