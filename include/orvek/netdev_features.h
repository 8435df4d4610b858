// Device feature bits: what a network device's hardware does for the stack
// (scatter-gather, checksums, segmentation). One 64-bit word per device; a
// segmentation feature is the packet's GSO type bit shifted left by 16.
#pragma once

#include <orvek/types.h>

namespace orvek {

using netdev_features_t = u64;

constexpr netdev_features_t NETIF_F_SG = 1ull << 0;
constexpr netdev_features_t NETIF_F_IP_CSUM = 1ull << 1;
constexpr netdev_features_t NETIF_F_HW_CSUM = 1ull << 3;
constexpr netdev_features_t NETIF_F_IPV6_CSUM = 1ull << 4;
constexpr netdev_features_t NETIF_F_HIGHDMA = 1ull << 5;
constexpr netdev_features_t NETIF_F_FRAGLIST = 1ull << 6;
constexpr unsigned NETIF_F_GSO_SHIFT = 16;
constexpr netdev_features_t NETIF_F_TSO = 1ull << 16;
constexpr netdev_features_t NETIF_F_GSO_ROBUST = 1ull << 17;
constexpr netdev_features_t NETIF_F_TSO_ECN = 1ull << 18;
constexpr netdev_features_t NETIF_F_TSO_MANGLEID = 1ull << 19;
constexpr netdev_features_t NETIF_F_TSO6 = 1ull << 20;
constexpr netdev_features_t NETIF_F_GSO_PARTIAL = 1ull << 28;
constexpr netdev_features_t NETIF_F_GSO_SCTP = 1ull << 30;
constexpr netdev_features_t NETIF_F_GSO_UDP_L4 = 1ull << 33;
constexpr netdev_features_t NETIF_F_GSO_FRAGLIST = 1ull << 34;
constexpr netdev_features_t NETIF_F_FCOE_CRC = 1ull << 35;
constexpr netdev_features_t NETIF_F_SCTP_CRC = 1ull << 36;
constexpr netdev_features_t NETIF_F_HW_ESP = 1ull << 50;
constexpr netdev_features_t NETIF_F_HW_ESP_TX_CSUM = 1ull << 51;
// Every segmentation feature (bits 16 to 34).
constexpr netdev_features_t NETIF_F_GSO_MASK = ((1ull << 35) - 1) & ~((1ull << 16) - 1);
constexpr netdev_features_t NETIF_F_CSUM_MASK = NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM;
// The segmentation the stack can do in software for any device.
constexpr netdev_features_t NETIF_F_GSO_SOFTWARE = NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO_MANGLEID |
                                                   NETIF_F_TSO6 | NETIF_F_GSO_SCTP | NETIF_F_GSO_UDP_L4 |
                                                   NETIF_F_GSO_FRAGLIST;

// The device feature that segments packets of the given GSO type.
constexpr netdev_features_t netif_gso_feature(unsigned gso_type)
{
    return netdev_features_t(gso_type) << NETIF_F_GSO_SHIFT;
}

// True when features segment every GSO type bit of gso_type in hardware.
constexpr bool net_gso_ok(netdev_features_t features, unsigned gso_type)
{
    netdev_features_t feature = netif_gso_feature(gso_type);
    return (features & feature) == feature;
}

}  // namespace orvek
