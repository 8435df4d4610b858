// ethtool's shared pieces: the fixed string sets, the link-mode parameter
// table, the operation-table check, the PHY library's table and the default
// slots drivers may use.
#include "common.h"

#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/socket_abi.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

// Holds the constant tables that turn ethtool bit and enum numbers into names, and a few small
// functions shared by drivers and the ethtool code. The string arrays are gathered in
// ethtool_ssets, where the position selects a set and the position within a set is the number
// being named, so entries may be added at the end but not reordered. The PHY library hands its
// table to ethtool_set_ethtool_phy_ops under RTNL; later users fetch it and must cope with null
// until then. The remaining functions are ready-made driver callbacks and writers that fill string
// tables slot by slot.
constinit const char netdev_features_strings[64][ETH_GSTRING_LEN] = {
    "tx-scatter-gather",
    "tx-checksum-ipv4",
    "",
    "tx-checksum-ip-generic",
    "tx-checksum-ipv6",
    "highdma",
    "tx-scatter-gather-fraglist",
    "tx-vlan-hw-insert",
    "rx-vlan-hw-parse",
    "rx-vlan-filter",
    "vlan-challenged",
    "tx-generic-segmentation",
    "tx-lockless",
    "netns-local",
    "rx-gro",
    "rx-lro",
    "tx-tcp-segmentation",
    "tx-gso-robust",
    "tx-tcp-ecn-segmentation",
    "tx-tcp-mangleid-segmentation",
    "tx-tcp6-segmentation",
    "tx-fcoe-segmentation",
    "tx-gre-segmentation",
    "tx-gre-csum-segmentation",
    "tx-ipxip4-segmentation",
    "tx-ipxip6-segmentation",
    "tx-udp_tnl-segmentation",
    "tx-udp_tnl-csum-segmentation",
    "tx-gso-partial",
    "tx-tunnel-remcsum-segmentation",
    "tx-sctp-segmentation",
    "tx-esp-segmentation",
    "",
    "tx-udp-segmentation",
    "tx-gso-list",
    "tx-checksum-fcoe-crc",
    "tx-checksum-sctp",
    "fcoe-mtu",
    "rx-ntuple-filter",
    "rx-hashing",
    "rx-checksum",
    "tx-nocache-copy",
    "loopback",
    "rx-fcs",
    "rx-all",
    "tx-vlan-stag-hw-insert",
    "rx-vlan-stag-hw-parse",
    "rx-vlan-stag-filter",
    "l2-fwd-offload",
    "hw-tc-offload",
    "esp-hw-offload",
    "esp-tx-csum-hw-offload",
    "rx-udp_tunnel-port-offload",
    "tls-hw-tx-offload",
    "tls-hw-rx-offload",
    "rx-gro-hw",
    "tls-hw-record",
    "rx-gro-list",
    "macsec-hw-offload",
    "rx-udp-gro-forwarding",
    "hsr-tag-ins-offload",
    "hsr-tag-rm-offload",
    "hsr-fwd-offload",
    "hsr-dup-offload",
};

// The position is the link mode's bit number and must match the row of link_mode_params: entry 18,
// "10000baseKX4/Full", goes with the row {10000, 4, DUPLEX_FULL}. A new mode therefore needs an
// entry in both tables. Not every entry is a speed; ports, pause and FEC modes share the same
// numbering. With the bound written out, a forgotten name still compiles and leaves an empty
// string at the end, while an extra one is an error.
constinit const char link_mode_names[102][ETH_GSTRING_LEN] = {
    "10baseT/Half",
    "10baseT/Full",
    "100baseT/Half",
    "100baseT/Full",
    "1000baseT/Half",
    "1000baseT/Full",
    "Autoneg",
    "TP",
    "AUI",
    "MII",
    "FIBRE",
    "BNC",
    "10000baseT/Full",
    "Pause",
    "Asym_Pause",
    "2500baseX/Full",
    "Backplane",
    "1000baseKX/Full",
    "10000baseKX4/Full",
    "10000baseKR/Full",
    "10000baseR_FEC",
    "20000baseMLD2/Full",
    "20000baseKR2/Full",
    "40000baseKR4/Full",
    "40000baseCR4/Full",
    "40000baseSR4/Full",
    "40000baseLR4/Full",
    "56000baseKR4/Full",
    "56000baseCR4/Full",
    "56000baseSR4/Full",
    "56000baseLR4/Full",
    "25000baseCR/Full",
    "25000baseKR/Full",
    "25000baseSR/Full",
    "50000baseCR2/Full",
    "50000baseKR2/Full",
    "100000baseKR4/Full",
    "100000baseSR4/Full",
    "100000baseCR4/Full",
    "100000baseLR4_ER4/Full",
    "50000baseSR2/Full",
    "1000baseX/Full",
    "10000baseCR/Full",
    "10000baseSR/Full",
    "10000baseLR/Full",
    "10000baseLRM/Full",
    "10000baseER/Full",
    "2500baseT/Full",
    "5000baseT/Full",
    "None",
    "RS",
    "BASER",
    "50000baseKR/Full",
    "50000baseSR/Full",
    "50000baseCR/Full",
    "50000baseLR_ER_FR/Full",
    "50000baseDR/Full",
    "100000baseKR2/Full",
    "100000baseSR2/Full",
    "100000baseCR2/Full",
    "100000baseLR2_ER2_FR2/Full",
    "100000baseDR2/Full",
    "200000baseKR4/Full",
    "200000baseSR4/Full",
    "200000baseLR4_ER4_FR4/Full",
    "200000baseDR4/Full",
    "200000baseCR4/Full",
    "100baseT1/Full",
    "1000baseT1/Full",
    "400000baseKR8/Full",
    "400000baseSR8/Full",
    "400000baseLR8_ER8_FR8/Full",
    "400000baseDR8/Full",
    "400000baseCR8/Full",
    "LLRS",
    "100000baseKR/Full",
    "100000baseSR/Full",
    "100000baseLR_ER_FR/Full",
    "100000baseCR/Full",
    "100000baseDR/Full",
    "200000baseKR2/Full",
    "200000baseSR2/Full",
    "200000baseLR2_ER2_FR2/Full",
    "200000baseDR2/Full",
    "200000baseCR2/Full",
    "400000baseKR4/Full",
    "400000baseSR4/Full",
    "400000baseLR4_ER4_FR4/Full",
    "400000baseDR4/Full",
    "400000baseCR4/Full",
    "100baseFX/Half",
    "100baseFX/Full",
    "10baseT1L/Full",
    "800000baseCR8/Full",
    "800000baseKR8/Full",
    "800000baseDR8/Full",
    "800000baseDR8_2/Full",
    "800000baseSR8/Full",
    "800000baseVR8/Full",
    "10baseT1S/Full",
    "10baseT1S/Half",
    "10baseT1S_P2MP/Half",
};

// The position is the hash function's bit number, so "xor" is bit 1.
constinit const char rss_hash_func_strings[3][ETH_GSTRING_LEN] = {
    "toeplitz",
    "xor",
    "crc32",
};

// Tunable ids start at 1; "Unspec" fills slot 0 so that an id can index the table directly, as
// with "rx-copybreak" at 1.
constinit const char tunable_strings[5][ETH_GSTRING_LEN] = {
    "Unspec",
    "rx-copybreak",
    "tx-copybreak",
    "pfc-prevention-tout",
    "tx-copybreak-buf-size",
};

// Numbered apart from the device tunables above, again with slot 0 taken by "Unspec", so id 1 here
// is "phy-downshift".
constinit const char phy_tunable_strings[4][ETH_GSTRING_LEN] = {
    "Unspec",
    "phy-downshift",
    "phy-fast-link-down",
    "phy-energy-detect-power-down",
};

// The position is the bit number in a driver's message-enable mask: "drv" is bit 0 (0x1) and "wol"
// is bit 14 (0x4000).
constinit const char netif_msg_class_names[15][ETH_GSTRING_LEN] = {
    "drv",
    "probe",
    "link",
    "timer",
    "ifdown",
    "ifup",
    "rx_err",
    "tx_err",
    "tx_queued",
    "intr",
    "tx_done",
    "rx_status",
    "pktdata",
    "hw",
    "wol",
};

// The position is the bit number of the WAKE_ flag: "magic" at 5 names the mask 0x20, and "filter"
// at 7 names 0x80.
constinit const char wol_mode_names[8][ETH_GSTRING_LEN] = {
    "phy",
    "ucast",
    "mcast",
    "bcast",
    "arp",
    "magic",
    "magicsecure",
    "filter",
};

// The position is the bit number of the SOF_TIMESTAMPING_ flag. The mask set by
// ethtool_op_get_ts_info has bits 1, 3 and 4, which read here as "software-transmit",
// "software-receive" and "software-system-clock".
constinit const char sof_timestamping_names[17][ETH_GSTRING_LEN] = {
    "hardware-transmit",
    "software-transmit",
    "hardware-receive",
    "software-receive",
    "software-system-clock",
    "hardware-legacy-clock",
    "hardware-raw-clock",
    "option-id",
    "sched-transmit",
    "ack-transmit",
    "option-cmsg",
    "option-tsonly",
    "option-stats",
    "option-pktinfo",
    "option-tx-swhw",
    "bind-phc",
    "option-id-tcp",
};

// Indexed by the transmit type's enum value, not by a flag: "onestep-sync" is value 2. A mask of
// supported types uses that value as its bit number.
constinit const char ts_tx_type_names[4][ETH_GSTRING_LEN] = {
    "off",
    "on",
    "onestep-sync",
    "onestep-p2p",
};

// Indexed by the receive filter's enum value, from "none" at 0 to "ntp-all" at 15; as with the
// transmit types, a mask of filters has one bit per value.
constinit const char ts_rx_filter_names[16][ETH_GSTRING_LEN] = {
    "none",
    "all",
    "some",
    "ptpv1-l4-event",
    "ptpv1-l4-sync",
    "ptpv1-l4-delay-req",
    "ptpv2-l4-event",
    "ptpv2-l4-sync",
    "ptpv2-l4-delay-req",
    "ptpv2-l2-event",
    "ptpv2-l2-sync",
    "ptpv2-l2-delay-req",
    "ptpv2-event",
    "ptpv2-sync",
    "ptpv2-delay-req",
    "ntp-all",
};

// The position is the tunnel type's bit number, so "vxlan-gpe" is bit 2.
constinit const char udp_tunnel_type_names[3][ETH_GSTRING_LEN] = {
    "vxlan",
    "geneve",
    "vxlan-gpe",
};

// Names the groups of standard statistics. The counters inside a group have their own tables
// below, and ethtool_ssets lists those in this same order: PHY, MAC, control, RMON.
constinit const char stats_std_names[4][ETH_GSTRING_LEN] = {
    "eth-phy",
    "eth-mac",
    "eth-ctrl",
    "rmon",
};

// A one-entry set is still a two-dimensional array, because the count in ethtool_ssets is worked
// out from the array's size.
constinit const char stats_eth_phy_names[1][ETH_GSTRING_LEN] = {
    "SymbolErrorDuringCarrier",
};

// Numbered from 0 within its own group, so these positions are unrelated to those in the other
// statistics tables.
constinit const char stats_eth_ctrl_names[3][ETH_GSTRING_LEN] = {
    "MACControlFramesTransmitted",
    "MACControlFramesReceived",
    "UnsupportedOpcodesReceived",
};

constinit const char stats_rmon_names[4][ETH_GSTRING_LEN] = {
    "etherStatsUndersizePkts",
    "etherStatsOversizePkts",
    "etherStatsFragments",
    "etherStatsJabbers",
};

// Names must leave room for the terminating null in ETH_GSTRING_LEN bytes.
// "FramesLostDueToIntMACXmitError" takes 30 characters plus the null, which fits the 32-byte slot
// with one byte spare; a longer initializer than the slot is a compile error.
constinit const char stats_eth_mac_names[22][ETH_GSTRING_LEN] = {
    "FramesTransmittedOK",
    "SingleCollisionFrames",
    "MultipleCollisionFrames",
    "FramesReceivedOK",
    "FrameCheckSequenceErrors",
    "AlignmentErrors",
    "OctetsTransmittedOK",
    "FramesWithDeferredXmissions",
    "LateCollisions",
    "FramesAbortedDueToXSColls",
    "FramesLostDueToIntMACXmitError",
    "CarrierSenseErrors",
    "OctetsReceivedOK",
    "FramesLostDueToIntMACRcvError",
    "MulticastFramesXmittedOK",
    "BroadcastFramesXmittedOK",
    "FramesWithExcessiveDeferral",
    "MulticastFramesReceivedOK",
    "BroadcastFramesReceivedOK",
    "InRangeLengthErrors",
    "OutOfRangeLengthField",
    "FrameTooLongErrors",
};

// The count comes from the size of the array, so tbl must be a real array and not a pointer: three
// hash names of 32 bytes give 96 / 32 = 3. Adding a string and raising the array's bound updates
// the count with no edit here.
#define ETHTOOL_SSET_FIXED(tbl) {.per_dev = false, .strings = tbl, .count = sizeof(tbl) / ETH_GSTRING_LEN}
// The names of such a set depend on the device, so null and 0 here do not mean an empty set; a
// reader must test per_dev before using strings or count.
#define ETHTOOL_SSET_DEV {.per_dev = true, .strings = nullptr, .count = 0}

// Indexed by the string set number that user space sends, so the rows must stay in that order. The
// entries without a number follow on from their neighbours: features are 4, hash functions 5,
// tunables 6, PHY tunables 8, and the rest run from link modes at 9 to the RMON counters at 20.
// Row 3 is not per device and has a count of 0, so it reads as a fixed set with no strings.
constinit const ethtool_sset_desc ethtool_ssets[ETH_SS_COUNT] = {
    ETHTOOL_SSET_DEV,                // 0 self-test names
    ETHTOOL_SSET_DEV,                // 1 statistics names
    ETHTOOL_SSET_DEV,                // 2 private flags
    {.per_dev = false, .count = 0},  // 3 reserved
    ETHTOOL_SSET_FIXED(netdev_features_strings),
    ETHTOOL_SSET_FIXED(rss_hash_func_strings),
    ETHTOOL_SSET_FIXED(tunable_strings),
    ETHTOOL_SSET_DEV,  // 7 PHY statistics
    ETHTOOL_SSET_FIXED(phy_tunable_strings),
    ETHTOOL_SSET_FIXED(link_mode_names),
    ETHTOOL_SSET_FIXED(netif_msg_class_names),
    ETHTOOL_SSET_FIXED(wol_mode_names),
    ETHTOOL_SSET_FIXED(sof_timestamping_names),
    ETHTOOL_SSET_FIXED(ts_tx_type_names),
    ETHTOOL_SSET_FIXED(ts_rx_filter_names),
    ETHTOOL_SSET_FIXED(udp_tunnel_type_names),
    ETHTOOL_SSET_FIXED(stats_std_names),
    ETHTOOL_SSET_FIXED(stats_eth_phy_names),
    ETHTOOL_SSET_FIXED(stats_eth_mac_names),
    ETHTOOL_SSET_FIXED(stats_eth_ctrl_names),
    ETHTOOL_SSET_FIXED(stats_rmon_names),
};

#undef ETHTOOL_SSET_FIXED
#undef ETHTOOL_SSET_DEV

// Speed, lanes and duplex of every link mode, as its name tells.
constinit const link_mode_info link_mode_params[ETHTOOL_LINK_MODE_NBITS] = {
    {10, 1, DUPLEX_HALF},  // 0 10baseT/Half
    {10, 1, DUPLEX_FULL},  // 1 10baseT/Full
    {100, 1, DUPLEX_HALF},  // 2 100baseT/Half
    {100, 1, DUPLEX_FULL},  // 3 100baseT/Full
    {1000, 1, DUPLEX_HALF},  // 4 1000baseT/Half
    {1000, 1, DUPLEX_FULL},  // 5 1000baseT/Full
    {SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN},  // 6 Autoneg
    {SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN},  // 7 TP
    {SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN},  // 8 AUI
    {SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN},  // 9 MII
    {SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN},  // 10 FIBRE
    {SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN},  // 11 BNC
    {10000, 1, DUPLEX_FULL},  // 12 10000baseT/Full
    {SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN},  // 13 Pause
    {SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN},  // 14 Asym_Pause
    {2500, 1, DUPLEX_FULL},  // 15 2500baseX/Full
    {SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN},  // 16 Backplane
    {1000, 1, DUPLEX_FULL},  // 17 1000baseKX/Full
    {10000, 4, DUPLEX_FULL},  // 18 10000baseKX4/Full
    {10000, 1, DUPLEX_FULL},  // 19 10000baseKR/Full
    {10000, 1, DUPLEX_FULL},  // 20 10000baseR_FEC
    {20000, 2, DUPLEX_FULL},  // 21 20000baseMLD2/Full
    {20000, 2, DUPLEX_FULL},  // 22 20000baseKR2/Full
    {40000, 4, DUPLEX_FULL},  // 23 40000baseKR4/Full
    {40000, 4, DUPLEX_FULL},  // 24 40000baseCR4/Full
    {40000, 4, DUPLEX_FULL},  // 25 40000baseSR4/Full
    {40000, 4, DUPLEX_FULL},  // 26 40000baseLR4/Full
    {56000, 4, DUPLEX_FULL},  // 27 56000baseKR4/Full
    {56000, 4, DUPLEX_FULL},  // 28 56000baseCR4/Full
    {56000, 4, DUPLEX_FULL},  // 29 56000baseSR4/Full
    {56000, 4, DUPLEX_FULL},  // 30 56000baseLR4/Full
    {25000, 1, DUPLEX_FULL},  // 31 25000baseCR/Full
    {25000, 1, DUPLEX_FULL},  // 32 25000baseKR/Full
    {25000, 1, DUPLEX_FULL},  // 33 25000baseSR/Full
    {50000, 2, DUPLEX_FULL},  // 34 50000baseCR2/Full
    {50000, 2, DUPLEX_FULL},  // 35 50000baseKR2/Full
    {100000, 4, DUPLEX_FULL},  // 36 100000baseKR4/Full
    {100000, 4, DUPLEX_FULL},  // 37 100000baseSR4/Full
    {100000, 4, DUPLEX_FULL},  // 38 100000baseCR4/Full
    {100000, 4, DUPLEX_FULL},  // 39 100000baseLR4_ER4/Full
    {50000, 2, DUPLEX_FULL},  // 40 50000baseSR2/Full
    {1000, 1, DUPLEX_FULL},  // 41 1000baseX/Full
    {10000, 1, DUPLEX_FULL},  // 42 10000baseCR/Full
    {10000, 1, DUPLEX_FULL},  // 43 10000baseSR/Full
    {10000, 1, DUPLEX_FULL},  // 44 10000baseLR/Full
    {10000, 1, DUPLEX_FULL},  // 45 10000baseLRM/Full
    {10000, 1, DUPLEX_FULL},  // 46 10000baseER/Full
    {2500, 1, DUPLEX_FULL},  // 47 2500baseT/Full
    {5000, 1, DUPLEX_FULL},  // 48 5000baseT/Full
    {SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN},  // 49 None
    {SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN},  // 50 RS
    {SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN},  // 51 BASER
    {50000, 1, DUPLEX_FULL},  // 52 50000baseKR/Full
    {50000, 1, DUPLEX_FULL},  // 53 50000baseSR/Full
    {50000, 1, DUPLEX_FULL},  // 54 50000baseCR/Full
    {50000, 1, DUPLEX_FULL},  // 55 50000baseLR_ER_FR/Full
    {50000, 1, DUPLEX_FULL},  // 56 50000baseDR/Full
    {100000, 2, DUPLEX_FULL},  // 57 100000baseKR2/Full
    {100000, 2, DUPLEX_FULL},  // 58 100000baseSR2/Full
    {100000, 2, DUPLEX_FULL},  // 59 100000baseCR2/Full
    {100000, 2, DUPLEX_FULL},  // 60 100000baseLR2_ER2_FR2/Full
    {100000, 2, DUPLEX_FULL},  // 61 100000baseDR2/Full
    {200000, 4, DUPLEX_FULL},  // 62 200000baseKR4/Full
    {200000, 4, DUPLEX_FULL},  // 63 200000baseSR4/Full
    {200000, 4, DUPLEX_FULL},  // 64 200000baseLR4_ER4_FR4/Full
    {200000, 4, DUPLEX_FULL},  // 65 200000baseDR4/Full
    {200000, 4, DUPLEX_FULL},  // 66 200000baseCR4/Full
    {100, 1, DUPLEX_FULL},  // 67 100baseT1/Full
    {1000, 1, DUPLEX_FULL},  // 68 1000baseT1/Full
    {400000, 8, DUPLEX_FULL},  // 69 400000baseKR8/Full
    {400000, 8, DUPLEX_FULL},  // 70 400000baseSR8/Full
    {400000, 8, DUPLEX_FULL},  // 71 400000baseLR8_ER8_FR8/Full
    {400000, 8, DUPLEX_FULL},  // 72 400000baseDR8/Full
    {400000, 8, DUPLEX_FULL},  // 73 400000baseCR8/Full
    {SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN},  // 74 LLRS
    {100000, 1, DUPLEX_FULL},  // 75 100000baseKR/Full
    {100000, 1, DUPLEX_FULL},  // 76 100000baseSR/Full
    {100000, 1, DUPLEX_FULL},  // 77 100000baseLR_ER_FR/Full
    {100000, 1, DUPLEX_FULL},  // 78 100000baseCR/Full
    {100000, 1, DUPLEX_FULL},  // 79 100000baseDR/Full
    {200000, 2, DUPLEX_FULL},  // 80 200000baseKR2/Full
    {200000, 2, DUPLEX_FULL},  // 81 200000baseSR2/Full
    {200000, 2, DUPLEX_FULL},  // 82 200000baseLR2_ER2_FR2/Full
    {200000, 2, DUPLEX_FULL},  // 83 200000baseDR2/Full
    {200000, 2, DUPLEX_FULL},  // 84 200000baseCR2/Full
    {400000, 4, DUPLEX_FULL},  // 85 400000baseKR4/Full
    {400000, 4, DUPLEX_FULL},  // 86 400000baseSR4/Full
    {400000, 4, DUPLEX_FULL},  // 87 400000baseLR4_ER4_FR4/Full
    {400000, 4, DUPLEX_FULL},  // 88 400000baseDR4/Full
    {400000, 4, DUPLEX_FULL},  // 89 400000baseCR4/Full
    {100, 1, DUPLEX_HALF},  // 90 100baseFX/Half
    {100, 1, DUPLEX_FULL},  // 91 100baseFX/Full
    {10, 1, DUPLEX_FULL},  // 92 10baseT1L/Full
    {800000, 8, DUPLEX_FULL},  // 93 800000baseCR8/Full
    {800000, 8, DUPLEX_FULL},  // 94 800000baseKR8/Full
    {800000, 8, DUPLEX_FULL},  // 95 800000baseDR8/Full
    {800000, 8, DUPLEX_FULL},  // 96 800000baseDR8_2/Full
    {800000, 8, DUPLEX_FULL},  // 97 800000baseSR8/Full
    {800000, 8, DUPLEX_FULL},  // 98 800000baseVR8/Full
    {10, 1, DUPLEX_FULL},  // 99 10baseT1S/Full
    {10, 1, DUPLEX_HALF},  // 100 10baseT1S/Half
    {10, 1, DUPLEX_HALF},  // 101 10baseT1S_P2MP/Half
};

// An empty table lets code look up a callback without first testing the table pointer. With it,
// coalesce_prepare_data finds no getter and answers -EOPNOTSUPP, and ethtool_check_ops accepts it
// because there is no coalescing setter.
constinit const ethtool_ops default_ethtool_ops = {};

namespace {
// Installed once by the PHY library, read when a PHY service is needed.
constinit const ethtool_phy_ops* ethtool_phy_ops_installed = nullptr;
}  // namespace

// Refuses a table that can set coalescing but declares no supported parameter. With a mask of 0,
// ethnl_set_coalesce_validate would turn down every coalescing attribute, so the setter could not
// be used through netlink. WARN_ON yields the condition it tests, so the same expression both logs
// the mistake and selects the error. ops itself must not be null.
int ethtool_check_ops(const ethtool_ops* ops)
{
    if (WARN_ON(ops->set_coalesce && !ops->supported_coalesce_params))
        return -EINVAL;
    return 0;
}

// Stores the pointer, not a copy, so the table must stay valid as long as it is installed. The
// assertion reports a caller without RTNL but does not take the lock; the cable-test path reads
// the pointer under that same lock, which keeps it from changing between lookup and call.
void ethtool_set_ethtool_phy_ops(const ethtool_phy_ops* ops)
{
    ASSERT_RTNL();
    ethtool_phy_ops_installed = ops;
}

// Returns null while no PHY library is installed, so callers test the result before using a
// callback, as the cable-test path does. It takes no lock itself.
const ethtool_phy_ops* ethtool_get_phy_ops() { return ethtool_phy_ops_installed; }

// True when the PHY library should supply the PHY statistics: the device has a PHY, its driver has
// no callback of its own, and the library is installed. A driver's own callback thus wins over the
// library. Once a PHY is attached, ethtool_ops is read without a check and must be set.
bool ethtool_phy_stats_from_phy(const net_device* dev)
{
    return dev->phydev && !dev->ethtool_ops->get_ethtool_phy_stats && ethtool_phy_ops_installed;
}

// Default link callback for drivers whose carrier state already tells the link; the result is
// exactly 0 or 1.
u32 ethtool_op_get_link(net_device* dev) { return netif_carrier_ok(dev) ? 1 : 0; }

// Default callback for a device with software timestamps alone. It fills just these two fields and
// leaves the rest of info as the caller prepared it, and it cannot fail.
int ethtool_op_get_ts_info(net_device*, ethtool_ts_info* info)
{
    info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    // -1 means no PTP hardware clock; 0 would be taken as the index of a real clock.
    info->phc_index = -1;
    return 0;
}

// Writes one formatted name into the slot at *data and moves the cursor to the next slot. The step
// is a full slot whatever the text's length, so names line up with their index: after three calls
// the cursor is 3 * 32 = 96 bytes further on. The caller must provide a buffer with a slot for
// each call.
void ethtool_sprintf(u8** data, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // The size bound cuts a longer result to 31 characters plus the null. The returned length is
    // not used, so a cut name goes unreported.
    vsnprintf(reinterpret_cast<char*>(*data), ETH_GSTRING_LEN, fmt, args);
    va_end(args);
    *data += ETH_GSTRING_LEN;
}

// Same slot and cursor rule as ethtool_sprintf, but for a ready-made name: a percent sign in str
// is copied as text, not read as a format.
void ethtool_puts(u8** data, const char* str)
{
    // Stops at the slot's size and still writes the terminating null, so a name that is too long
    // cannot run into the next slot.
    strscpy(reinterpret_cast<char*>(*data), str, ETH_GSTRING_LEN);
    *data += ETH_GSTRING_LEN;
}

// Lets a driver built as a module put this default into its operation table.
EXPORT_SYMBOL(ethtool_op_get_ts_info);

}  // namespace orvek
