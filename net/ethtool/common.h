// ethtool's private tables and helpers shared by the ioctl and netlink sides.
#pragma once

#include <orvek/ethtool.h>
#include <orvek/netdev_features.h>

namespace orvek {

// The fixed string sets; each name's position is its bit or counter number.
extern const char netdev_features_strings[64][ETH_GSTRING_LEN];
extern const char link_mode_names[ETHTOOL_LINK_MODE_NBITS][ETH_GSTRING_LEN];
extern const char rss_hash_func_strings[3][ETH_GSTRING_LEN];
extern const char tunable_strings[5][ETH_GSTRING_LEN];
extern const char phy_tunable_strings[4][ETH_GSTRING_LEN];
extern const char netif_msg_class_names[15][ETH_GSTRING_LEN];
extern const char wol_mode_names[8][ETH_GSTRING_LEN];
extern const char sof_timestamping_names[17][ETH_GSTRING_LEN];
extern const char ts_tx_type_names[4][ETH_GSTRING_LEN];
extern const char ts_rx_filter_names[16][ETH_GSTRING_LEN];
extern const char udp_tunnel_type_names[3][ETH_GSTRING_LEN];
extern const char stats_std_names[4][ETH_GSTRING_LEN];
extern const char stats_eth_phy_names[1][ETH_GSTRING_LEN];
extern const char stats_eth_mac_names[22][ETH_GSTRING_LEN];
extern const char stats_eth_ctrl_names[3][ETH_GSTRING_LEN];
extern const char stats_rmon_names[4][ETH_GSTRING_LEN];

// One string set: whether the device supplies it, its fixed table (none for
// per-device sets and the reserved set 3) and its count.
struct ethtool_sset_desc {
    bool per_dev;
    const char (*strings)[ETH_GSTRING_LEN];
    u32 count;
};
extern const ethtool_sset_desc ethtool_ssets[ETH_SS_COUNT];

// Feature bits that never change: VLAN-challenged, lockless, namespace-local.
constexpr netdev_features_t NETIF_F_NEVER_CHANGE = (1ull << 10) | (1ull << 12) | (1ull << 13);

// Whether the PHY statistics set (7) is answered by the PHY library.
bool ethtool_phy_stats_from_phy(const net_device* dev);

}  // namespace orvek
