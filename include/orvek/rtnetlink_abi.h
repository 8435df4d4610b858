/*
 * The user-space records and numbers of routing netlink (NETLINK_ROUTE)
 * on this board: message types, multicast groups, the link message header
 * with its attribute numbers, the device map, and the namespace-id message
 * attributes. Plain C with no includes, so that the kernel and the board's
 * user programs read the same layouts.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#endif

/* Message types 16..123; (type - 16) % 4 is the kind: new, delete, get, set. */
enum {
    RTM_BASE = 16,
    RTM_NEWLINK = 16,
    RTM_DELLINK = 17,
    RTM_GETLINK = 18,
    RTM_SETLINK = 19,
    RTM_NEWADDR = 20,
    RTM_GETADDR = 22,
    RTM_GETROUTE = 26,
    RTM_NEWNEIGH = 28,
    RTM_DELNEIGH = 29,
    RTM_GETNEIGH = 30,
    RTM_GETNETCONF = 82,
    RTM_NEWMDB = 84,
    RTM_DELMDB = 85,
    RTM_GETMDB = 86,
    RTM_NEWNSID = 88,
    RTM_DELNSID = 89,
    RTM_GETNSID = 90,
    RTM_NEWSTATS = 92,
    RTM_GETSTATS = 94,
    RTM_SETSTATS = 95,
    RTM_NEWLINKPROP = 108,
    RTM_DELLINKPROP = 109,
    RTM_MAX = 123,
};
#define RTM_NR_MSGTYPES (RTM_MAX + 1 - RTM_BASE)

/* Multicast groups (bit g-1 of the bind mask for g up to 32). */
enum {
    RTNLGRP_NONE = 0,
    RTNLGRP_LINK = 1,
    RTNLGRP_NSID = 28,
    RTNLGRP_TC = 30,
    RTNLGRP_TUNNEL = 31,
    RTNLGRP_STATS = 36,
};
#define RTNLGRP_MAX 36
#define RTMGRP_LINK 1

/* The longest alternative device name, with its NUL. */
enum { ALTIFNAMSIZ = 128 };

/* The link message header (16 bytes). */
struct ifinfomsg {
    unsigned char ifi_family;
    unsigned char __ifi_pad;
    unsigned short ifi_type;
    int ifi_index;
    unsigned int ifi_flags;
    unsigned int ifi_change;
};

/* Link attributes (maximum 64). */
enum {
    IFLA_UNSPEC = 0,
    IFLA_ADDRESS = 1,
    IFLA_BROADCAST = 2,
    IFLA_IFNAME = 3,
    IFLA_MTU = 4,
    IFLA_LINK = 5,
    IFLA_QDISC = 6,
    IFLA_STATS = 7,
    IFLA_COST = 8,
    IFLA_PRIORITY = 9,
    IFLA_MASTER = 10,
    IFLA_WIRELESS = 11,
    IFLA_PROTINFO = 12,
    IFLA_TXQLEN = 13,
    IFLA_MAP = 14,
    IFLA_WEIGHT = 15,
    IFLA_OPERSTATE = 16,
    IFLA_LINKMODE = 17,
    IFLA_LINKINFO = 18,
    IFLA_NET_NS_PID = 19,
    IFLA_IFALIAS = 20,
    IFLA_NUM_VF = 21,
    IFLA_VFINFO_LIST = 22,
    IFLA_STATS64 = 23,
    IFLA_VF_PORTS = 24,
    IFLA_PORT_SELF = 25,
    IFLA_AF_SPEC = 26,
    IFLA_GROUP = 27,
    IFLA_NET_NS_FD = 28,
    IFLA_EXT_MASK = 29,
    IFLA_PROMISCUITY = 30,
    IFLA_NUM_TX_QUEUES = 31,
    IFLA_NUM_RX_QUEUES = 32,
    IFLA_CARRIER = 33,
    IFLA_PHYS_PORT_ID = 34,
    IFLA_CARRIER_CHANGES = 35,
    IFLA_PHYS_SWITCH_ID = 36,
    IFLA_LINK_NETNSID = 37,
    IFLA_PHYS_PORT_NAME = 38,
    IFLA_PROTO_DOWN = 39,
    IFLA_GSO_MAX_SEGS = 40,
    IFLA_GSO_MAX_SIZE = 41,
    IFLA_PAD = 42,
    IFLA_XDP = 43,
    IFLA_EVENT = 44,
    IFLA_NEW_NETNSID = 45,
    IFLA_TARGET_NETNSID = 46,
    IFLA_CARRIER_UP_COUNT = 47,
    IFLA_CARRIER_DOWN_COUNT = 48,
    IFLA_NEW_IFINDEX = 49,
    IFLA_MIN_MTU = 50,
    IFLA_MAX_MTU = 51,
    IFLA_PROP_LIST = 52,
    IFLA_ALT_IFNAME = 53,
    IFLA_PERM_ADDRESS = 54,
    IFLA_PROTO_DOWN_REASON = 55,
    IFLA_PARENT_DEV_NAME = 56,
    IFLA_PARENT_DEV_BUS_NAME = 57,
    IFLA_GRO_MAX_SIZE = 58,
    IFLA_TSO_MAX_SIZE = 59,
    IFLA_TSO_MAX_SEGS = 60,
    IFLA_ALLMULTI = 61,
    IFLA_DEVLINK_PORT = 62,
    IFLA_GSO_IPV4_MAX_SIZE = 63,
    IFLA_GRO_IPV4_MAX_SIZE = 64,
};
#define IFLA_MAX 64

/* Inside IFLA_LINKINFO. */
enum {
    IFLA_INFO_KIND = 1,
    IFLA_INFO_DATA = 2,
    IFLA_INFO_XSTATS = 3,
    IFLA_INFO_SLAVE_KIND = 4,
    IFLA_INFO_SLAVE_DATA = 5,
};
#define IFLA_INFO_MAX 5

/* Inside IFLA_XDP. */
enum {
    IFLA_XDP_ATTACHED = 2,
    IFLA_XDP_PROG_ID = 4,
    IFLA_XDP_DRV_PROG_ID = 5,
    IFLA_XDP_SKB_PROG_ID = 6,
    IFLA_XDP_HW_PROG_ID = 7,
};

/* The attached mode IFLA_XDP reports. */
enum {
    XDP_ATTACHED_NONE = 0,
    XDP_ATTACHED_DRV = 1,
    XDP_ATTACHED_SKB = 2,
    XDP_ATTACHED_HW = 3,
    XDP_ATTACHED_MULTI = 4,
};

/* Inside IFLA_PROTO_DOWN_REASON. */
enum {
    IFLA_PROTO_DOWN_REASON_VALUE = 2,
};

/* IFLA_EVENT values. */
enum {
    IFLA_EVENT_NONE = 0,
    IFLA_EVENT_REBOOT = 1,
    IFLA_EVENT_FEATURES = 2,
    IFLA_EVENT_BONDING_FAILOVER = 3,
    IFLA_EVENT_NOTIFY_PEERS = 4,
    IFLA_EVENT_IGMP_RESEND = 5,
    IFLA_EVENT_BONDING_OPTIONS = 6,
};

/* IFLA_EXT_MASK bits. */
#define RTEXT_FILTER_VF 1u
#define RTEXT_FILTER_SKIP_STATS 8u

/* The device map (IFLA_MAP, 32 bytes). */
struct rtnl_link_ifmap {
    unsigned long long mem_start;
    unsigned long long mem_end;
    unsigned long long base_addr;
    unsigned short irq;
    unsigned char dma;
    unsigned char port;
    unsigned char pad[4];
};

/* The generic family header (1 byte, padded to 4). */
struct rtgenmsg {
    unsigned char rtgen_family;
};

/* The statistics message header (12 bytes). */
struct if_stats_msg {
    unsigned char family;
    unsigned char pad1;
    unsigned short pad2;
    unsigned int ifindex;
    unsigned int filter_mask; /* bit n-1 selects attribute n */
};
#define IFLA_STATS_FILTER_BIT(n) (1u << ((n) - 1))

/* Statistics attributes (maximum 5). */
enum {
    IFLA_STATS_LINK_64 = 1,
    IFLA_STATS_LINK_XSTATS = 2,
    IFLA_STATS_LINK_XSTATS_SLAVE = 3,
    IFLA_STATS_LINK_OFFLOAD_XSTATS = 4,
    IFLA_STATS_AF_SPEC = 5,
};
#define IFLA_STATS_MAX 5

/* Inside IFLA_STATS_LINK_OFFLOAD_XSTATS. */
enum {
    IFLA_OFFLOAD_XSTATS_CPU_HIT = 1,
    IFLA_OFFLOAD_XSTATS_HW_S_INFO = 2,
    IFLA_OFFLOAD_XSTATS_L3_STATS = 3,
};
#define IFLA_OFFLOAD_XSTATS_MAX 3
/* Inside IFLA_OFFLOAD_XSTATS_HW_S_INFO's per-kind nest. */
enum {
    IFLA_OFFLOAD_XSTATS_HW_S_INFO_REQUEST = 1,
    IFLA_OFFLOAD_XSTATS_HW_S_INFO_USED = 2,
};

/* Request attributes of statistics get and set (maximum 2). */
enum {
    IFLA_STATS_GETSET_FILTERS = 1,
    IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS = 2,
};
#define IFLA_STATS_GETSET_MAX 2

/* The neighbour header (12 bytes), as the bridge's database messages use it. */
struct ndmsg {
    unsigned char ndm_family;
    unsigned char ndm_pad1;
    unsigned short ndm_pad2;
    int ndm_ifindex;
    unsigned short ndm_state;
    unsigned char ndm_flags;
    unsigned char ndm_type;
};
#define NTF_SELF 0x02
#define NTF_MASTER 0x04
#define NUD_PERMANENT 0x80
/* Neighbour attributes the database messages use (maximum 17). */
enum {
    NDA_LLADDR = 2,
    NDA_VLAN = 5,
    NDA_VNI = 7,
    NDA_IFINDEX = 8,
    NDA_MASTER = 9,
    NDA_FLAGS_EXT = 15,
    NDA_NDM_STATE_MASK = 16,
    NDA_NDM_FLAGS_MASK = 17,
};
#define NDA_MAX 17
#define RTNLGRP_NEIGH 3

/* The bridge-port message header (8 bytes) and the MDB request. */
struct br_port_msg {
    unsigned char family;
    unsigned char pad1;
    unsigned short pad2;
    unsigned int ifindex;
};
enum {
    MDBA_SET_ENTRY = 1,
    MDBA_SET_ENTRY_ATTRS = 2,
};
#define MDBA_SET_ENTRY_MAX 2
/* One MDB entry (28 bytes). */
struct br_mdb_entry {
    unsigned int ifindex;
    unsigned char state; /* 0 temporary, 1 permanent */
    unsigned char flags;
    unsigned short vid;
    struct {
        union {
            unsigned int ip4; /* network order */
            unsigned char ip6[16];
            unsigned char mac_addr[6];
        } u;
        unsigned short proto; /* big-endian: 0x0800, 0x86DD or 0 */
    } addr;
};
/* Inside the per-family container of a bridge request. */
enum {
    IFLA_BRIDGE_FLAGS = 0,
    IFLA_BRIDGE_MODE = 1,
};
#define BRIDGE_FLAGS_MASTER 1
#define BRIDGE_FLAGS_SELF 2
#define BRIDGE_MODE_UNDEF 0xFFFF
#define AF_BRIDGE_FAMILY 7

/* Namespace-id attributes (maximum 5). */
enum {
    NETNSA_NONE = 0,
    NETNSA_NSID = 1,
    NETNSA_PID = 2,
    NETNSA_FD = 3,
    NETNSA_TARGET_NSID = 4,
    NETNSA_CURRENT_NSID = 5,
};
#define NETNSA_MAX 5
#define NETNSA_NSID_NOT_ASSIGNED (-1)

#ifdef __cplusplus
}  /* namespace orvek */
#endif
