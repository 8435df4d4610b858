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
    RTM_NEWROUTE = 24,
    RTM_DELROUTE = 25,
    RTM_GETROUTE = 26,
    RTM_NEWRULE = 32,
    RTM_DELRULE = 33,
    RTM_GETRULE = 34,
    RTM_NEWNEIGH = 28,
    RTM_DELNEIGH = 29,
    RTM_GETNEIGH = 30,
    RTM_NEWQDISC = 36,
    RTM_DELQDISC = 37,
    RTM_GETQDISC = 38,
    RTM_NEWTCLASS = 40,
    RTM_DELTCLASS = 41,
    RTM_GETTCLASS = 42,
    RTM_NEWTFILTER = 44,
    RTM_DELTFILTER = 45,
    RTM_GETTFILTER = 46,
    RTM_NEWACTION = 48,
    RTM_DELACTION = 49,
    RTM_GETACTION = 50,
    RTM_NEWNEIGHTBL = 64,
    RTM_GETNEIGHTBL = 66,
    RTM_SETNEIGHTBL = 67,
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
    RTM_NEWCHAIN = 100,
    RTM_DELCHAIN = 101,
    RTM_GETCHAIN = 102,
    RTM_NEWNEXTHOP = 104,
    RTM_DELNEXTHOP = 105,
    RTM_GETNEXTHOP = 106,
    RTM_NEWLINKPROP = 108,
    RTM_DELLINKPROP = 109,
    RTM_NEWVLAN = 112,
    RTM_DELVLAN = 113,
    RTM_GETVLAN = 114,
    RTM_NEWNEXTHOPBUCKET = 116,
    RTM_GETNEXTHOPBUCKET = 118,
    RTM_MAX = 123,
};
#define RTM_NR_MSGTYPES (RTM_MAX + 1 - RTM_BASE)

/* Multicast groups (bit g-1 of the bind mask for g up to 32). */
enum {
    RTNLGRP_NONE = 0,
    RTNLGRP_LINK = 1,
    RTNLGRP_TC = 4,
    RTNLGRP_IPV4_ROUTE = 7,
    RTNLGRP_MDB = 26,
    RTNLGRP_NSID = 28,
    RTNLGRP_IPV4_MROUTE_R = 30,
    RTNLGRP_IPV6_MROUTE_R = 31,
    RTNLGRP_NEXTHOP = 32,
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

/* Inside IFLA_VFINFO_LIST: one nest per virtual function. */
enum {
    IFLA_VF_INFO = 1,
};

/* Inside IFLA_VF_INFO (maximum 13). */
enum {
    IFLA_VF_MAC = 1,          /* struct ifla_vf_mac */
    IFLA_VF_VLAN = 2,         /* struct ifla_vf_vlan */
    IFLA_VF_TX_RATE = 3,      /* struct ifla_vf_tx_rate: the maximum rate alone */
    IFLA_VF_SPOOFCHK = 4,     /* struct ifla_vf_setting */
    IFLA_VF_LINK_STATE = 5,   /* struct ifla_vf_setting: a link state below */
    IFLA_VF_RATE = 6,         /* struct ifla_vf_rate */
    IFLA_VF_RSS_QUERY_EN = 7, /* struct ifla_vf_setting */
    IFLA_VF_STATS = 8,        /* nested: the counters below */
    IFLA_VF_TRUST = 9,        /* struct ifla_vf_setting */
    IFLA_VF_IB_NODE_GUID = 10, /* struct ifla_vf_guid */
    IFLA_VF_IB_PORT_GUID = 11, /* struct ifla_vf_guid */
    IFLA_VF_VLAN_LIST = 12,   /* nested: IFLA_VF_VLAN_INFO entries */
    IFLA_VF_BROADCAST = 13,   /* the device's broadcast address, 32 bytes; reported only */
};
#define IFLA_VF_MAX 13

/* Inside IFLA_VF_VLAN_LIST. */
enum {
    IFLA_VF_VLAN_INFO = 1, /* struct ifla_vf_vlan_info */
};

/* Link states of a virtual function (IFLA_VF_LINK_STATE). */
enum {
    IFLA_VF_LINK_STATE_AUTO = 0,
    IFLA_VF_LINK_STATE_ENABLE = 1,
    IFLA_VF_LINK_STATE_DISABLE = 2,
};

/* Inside IFLA_VF_STATS: 64-bit counters. */
enum {
    IFLA_VF_STATS_RX_PACKETS = 0,
    IFLA_VF_STATS_TX_PACKETS = 1,
    IFLA_VF_STATS_RX_BYTES = 2,
    IFLA_VF_STATS_TX_BYTES = 3,
    IFLA_VF_STATS_BROADCAST = 4,
    IFLA_VF_STATS_MULTICAST = 5,
    IFLA_VF_STATS_PAD = 6,
    IFLA_VF_STATS_RX_DROPPED = 7,
    IFLA_VF_STATS_TX_DROPPED = 8,
};

/* The payloads of the virtual-function attributes; every one starts
 * with the number of the virtual function. */
struct ifla_vf_mac {
    unsigned int vf;
    unsigned char mac[32];
};
struct ifla_vf_vlan {
    unsigned int vf;
    unsigned int vlan;
    unsigned int qos;
};
struct ifla_vf_vlan_info {
    unsigned int vf;
    unsigned int vlan;
    unsigned int qos;
    unsigned short vlan_proto; /* network order: 0x8100 or 0x88a8 */
    unsigned char pad[2];
};
struct ifla_vf_tx_rate {
    unsigned int vf;
    unsigned int rate; /* Mbit/s */
};
struct ifla_vf_rate {
    unsigned int vf;
    unsigned int min_tx_rate; /* Mbit/s */
    unsigned int max_tx_rate; /* Mbit/s; 0: no limit */
};
struct ifla_vf_setting {
    unsigned int vf;
    unsigned int setting;
};
struct ifla_vf_guid {
    unsigned int vf;
    unsigned long long guid __attribute__((aligned(8)));
};

/* Inside IFLA_VF_PORTS: one nest per virtual function. */
enum {
    IFLA_VF_PORT = 1,
};

/* Inside IFLA_VF_PORT and IFLA_PORT_SELF (maximum 7). */
enum {
    IFLA_PORT_VF = 1,            /* u32 */
    IFLA_PORT_PROFILE = 2,       /* string, at most 40 bytes */
    IFLA_PORT_VSI_TYPE = 3,      /* binary, at most 8 bytes */
    IFLA_PORT_INSTANCE_UUID = 4, /* binary, at most 16 bytes */
    IFLA_PORT_HOST_UUID = 5,     /* string, at most 16 bytes */
    IFLA_PORT_REQUEST = 6,       /* u8 */
    IFLA_PORT_RESPONSE = 7,      /* u16 */
};
#define IFLA_PORT_MAX 7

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
#define RTEXT_FILTER_BRVLAN 2u
#define RTEXT_FILTER_BRVLAN_COMPRESSED 4u
#define RTEXT_FILTER_SKIP_STATS 8u
#define RTEXT_FILTER_MRP 0x10u
#define RTEXT_FILTER_CFM_CONFIG 0x20u
#define RTEXT_FILTER_CFM_STATUS 0x40u
#define RTEXT_FILTER_MST 0x80u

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
struct neigh_msghdr {
    unsigned char ndm_family;
    unsigned char ndm_pad1;
    unsigned short ndm_pad2;
    int ndm_ifindex;
    unsigned short ndm_state;
    unsigned char ndm_flags;
    unsigned char ndm_type;
};
/* Flags byte of the neighbour header. */
#define NTF_USE 0x01
#define NTF_SELF 0x02
#define NTF_MASTER 0x04
#define NTF_TO_MASTER 0x04
#define NTF_PROXY_ENTRY 0x08
#define NTF_EXTERN_LEARNED 0x10
#define NTF_HW_OFFLOADED 0x20
#define NTF_STICKY_ENTRY 0x40
#define NTF_IS_ROUTER 0x80
/* Extended flags (attribute 15). */
#define NTF_EXT_MANAGED_ENTRY 0x01
#define NTF_EXT_LOCKED_ENTRY 0x02
/* Neighbour states, one bit each. */
#define NUD_UNSET 0x00
#define NUD_RESOLVING 0x01
#define NUD_CONFIRMED 0x02
#define NUD_AGED 0x04
#define NUD_WAITING 0x08
#define NUD_PROBING 0x10
#define NUD_UNREACHABLE 0x20
#define NUD_NO_RESOLVE 0x40
#define NUD_PERMANENT 0x80
/* Neighbour attributes the database messages use (maximum 17). */
enum {
    NDA_DST = 1,
    NDA_LLADDR = 2,
    NDA_CACHEINFO = 3,
    NDA_PROBES = 4,
    NDA_VLAN = 5,
    NDA_VNI = 7,
    NDA_IFINDEX = 8,
    NDA_MASTER = 9,
    NDA_PROTOCOL = 12,
    NDA_FLAGS_EXT = 15,
    NDA_NDM_STATE_MASK = 16,
    NDA_NDM_FLAGS_MASK = 17,
};
#define NDA_MAX 17
#define RTNLGRP_NEIGH 3

/* The policy-rule header (12 bytes), actions, flags and attributes. */
struct fib_rule_msghdr {
    unsigned char family;
    unsigned char dst_len;
    unsigned char src_len;
    unsigned char tos;
    unsigned char table;
    unsigned char res1;
    unsigned char res2;
    unsigned char action;
    unsigned int flags;
};
enum {
    RULE_ACT_LOOKUP = 1,
    RULE_ACT_JUMP = 2,
    RULE_ACT_NONE = 3,
    RULE_ACT_DISCARD = 6,
    RULE_ACT_UNREACH = 7,
    RULE_ACT_DENY = 8,
};
#define RULE_F_PERMANENT 0x00000001
#define RULE_F_INVERT 0x00000002
#define RULE_F_UNRESOLVED 0x00000004
#define RULE_F_IIF_DETACHED 0x00000008
#define RULE_F_OIF_DETACHED 0x00000010
enum {
    FRA_DST = 1,
    FRA_SRC = 2,
    FRA_IIFNAME = 3,
    FRA_GOTO = 4,
    FRA_PRIORITY = 6,
    FRA_FWMARK = 10,
    FRA_FLOW = 11,
    FRA_TUN_ID = 12,
    FRA_SUPPRESS_IFGROUP = 13,
    FRA_SUPPRESS_PREFIXLEN = 14,
    FRA_TABLE = 15,
    FRA_FWMASK = 16,
    FRA_OIFNAME = 17,
    FRA_PAD = 18,
    FRA_L3MDEV = 19,
    FRA_UID_RANGE = 20,
    FRA_PROTOCOL = 21,
    FRA_IP_PROTO = 22,
    FRA_SPORT_RANGE = 23,
    FRA_DPORT_RANGE = 24,
};
#define FRA_MAX 24
struct fib_rule_uid_range {
    unsigned int start;
    unsigned int end;
};
struct fib_rule_port_range {
    unsigned short start;
    unsigned short end;
};
#define RTNLGRP_IPV4_RULE 8

/* The neighbour-table header (4 bytes), its attributes and those of a
 * nested parameter set (times in milliseconds as u64). */
struct neightbl_msghdr {
    unsigned char ndtm_family;
    unsigned char ndtm_pad1;
    unsigned short ndtm_pad2;
};
enum {
    NDTA_NAME = 1,
    NDTA_THRESH1 = 2,
    NDTA_THRESH2 = 3,
    NDTA_THRESH3 = 4,
    NDTA_CONFIG = 5,
    NDTA_PARMS = 6,
    NDTA_STATS = 7,
    NDTA_GC_INTERVAL = 8,
    NDTA_PAD = 9,
};
#define NDTA_MAX 9
enum {
    NDTPA_IFINDEX = 1,
    NDTPA_REFCNT = 2,
    NDTPA_REACHABLE_TIME = 3,
    NDTPA_BASE_REACHABLE_TIME = 4,
    NDTPA_RETRANS_TIME = 5,
    NDTPA_GC_STALETIME = 6,
    NDTPA_DELAY_PROBE_TIME = 7,
    NDTPA_QUEUE_LEN = 8,
    NDTPA_APP_PROBES = 9,
    NDTPA_UCAST_PROBES = 10,
    NDTPA_MCAST_PROBES = 11,
    NDTPA_ANYCAST_DELAY = 12,
    NDTPA_PROXY_DELAY = 13,
    NDTPA_PROXY_QLEN = 14,
    NDTPA_LOCKTIME = 15,
    NDTPA_QUEUE_LENBYTES = 16,
    NDTPA_MCAST_REPROBES = 17,
    NDTPA_PAD = 18,
    NDTPA_INTERVAL_PROBE_TIME_MS = 19,
};
#define NDTPA_MAX 19
struct ndt_config {
    unsigned short ndtc_key_len;
    unsigned short ndtc_entry_size;
    unsigned int ndtc_entries;
    unsigned int ndtc_last_flush;
    unsigned int ndtc_last_rand;
    unsigned int ndtc_hash_rnd;
    unsigned int ndtc_hash_mask;
    unsigned int ndtc_hash_chain_gc;
    unsigned int ndtc_proxy_qlen;
};
struct ndt_stats {
    unsigned long long ndts_allocs;
    unsigned long long ndts_destroys;
    unsigned long long ndts_hash_grows;
    unsigned long long ndts_res_failed;
    unsigned long long ndts_lookups;
    unsigned long long ndts_hits;
    unsigned long long ndts_rcv_probes_mcast;
    unsigned long long ndts_rcv_probes_ucast;
    unsigned long long ndts_periodic_gc_runs;
    unsigned long long ndts_forced_gc_runs;
    unsigned long long ndts_table_fulls;
};

/* The cache information of a neighbour (attribute 3), ages in 100 Hz ticks. */
struct nda_cacheinfo {
    unsigned int ndm_confirmed;
    unsigned int ndm_used;
    unsigned int ndm_updated;
    unsigned int ndm_refcnt;
};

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
/* Entry flags of MDB replies. */
#define MDB_FLAGS_OFFLOAD 0x01
#define MDB_FLAGS_FAST_LEAVE 0x02
#define MDB_FLAGS_STAR_EXCL 0x04
#define MDB_FLAGS_BLOCKED 0x08
#define MDB_TEMPORARY 0
#define MDB_PERMANENT 1
/* MDB replies and notices: the database and the router ports. */
enum {
    MDBA_MDB = 1,
    MDBA_ROUTER = 2,
};
enum { MDBA_MDB_ENTRY = 1 };
enum { MDBA_MDB_ENTRY_INFO = 1 };
/* Behind the entry record of MDBA_MDB_ENTRY_INFO. */
enum {
    MDBA_MDB_EATTR_TIMER = 1,
    MDBA_MDB_EATTR_SRC_LIST = 2,
    MDBA_MDB_EATTR_GROUP_MODE = 3,
    MDBA_MDB_EATTR_SOURCE = 4,
    MDBA_MDB_EATTR_RTPROT = 5,
};
enum { MDBA_MDB_SRCLIST_ENTRY = 1 };
enum {
    MDBA_MDB_SRCATTR_ADDRESS = 1,
    MDBA_MDB_SRCATTR_TIMER = 2,
};
enum { MDBA_ROUTER_PORT = 1 };
/* Behind the port's interface index of MDBA_ROUTER_PORT. */
enum {
    MDBA_ROUTER_PATTR_TIMER = 1,
    MDBA_ROUTER_PATTR_TYPE = 2,
    MDBA_ROUTER_PATTR_INET_TIMER = 3,
    MDBA_ROUTER_PATTR_INET6_TIMER = 4,
    MDBA_ROUTER_PATTR_VID = 5,
};
/* The entry attributes of a request (MDBA_SET_ENTRY_ATTRS). */
enum {
    MDBE_ATTR_SOURCE = 1,
    MDBE_ATTR_SRC_LIST = 2,
    MDBE_ATTR_GROUP_MODE = 3,
    MDBE_ATTR_RTPROT = 4,
    MDBE_ATTR_DST = 5,
    MDBE_ATTR_DST_PORT = 6,
    MDBE_ATTR_VNI = 7,
    MDBE_ATTR_IFINDEX = 8,
    MDBE_ATTR_SRC_VNI = 9,
    MDBE_ATTR_STATE_MASK = 10,
};
#define MDBE_ATTR_MAX 10
enum { MDBE_SRC_LIST_ENTRY = 1 };
enum { MDBE_SRCATTR_ADDRESS = 1 };
#define MDBE_SRCATTR_MAX 1

/* Inside the per-family container of a bridge request. */
enum {
    IFLA_BRIDGE_FLAGS = 0,
    IFLA_BRIDGE_MODE = 1,
};
/* The settings of a bridge device (the "bridge" link kind's data). */
enum {
    IFLA_BR_FORWARD_DELAY = 1,
    IFLA_BR_HELLO_TIME = 2,
    IFLA_BR_MAX_AGE = 3,
    IFLA_BR_AGEING_TIME = 4,
    IFLA_BR_STP_STATE = 5,
    IFLA_BR_PRIORITY = 6,
    IFLA_BR_VLAN_FILTERING = 7,
    IFLA_BR_VLAN_PROTOCOL = 8,
    IFLA_BR_GROUP_FWD_MASK = 9,
    IFLA_BR_ROOT_ID = 10,
    IFLA_BR_BRIDGE_ID = 11,
    IFLA_BR_ROOT_PORT = 12,
    IFLA_BR_ROOT_PATH_COST = 13,
    IFLA_BR_TOPOLOGY_CHANGE = 14,
    IFLA_BR_TOPOLOGY_CHANGE_DETECTED = 15,
    IFLA_BR_HELLO_TIMER = 16,
    IFLA_BR_TCN_TIMER = 17,
    IFLA_BR_TOPOLOGY_CHANGE_TIMER = 18,
    IFLA_BR_GC_TIMER = 19,
    IFLA_BR_GROUP_ADDR = 20,
    IFLA_BR_FDB_FLUSH = 21,
    IFLA_BR_MCAST_ROUTER = 22,
    IFLA_BR_MCAST_SNOOPING = 23,
    IFLA_BR_MCAST_QUERY_USE_IFADDR = 24,
    IFLA_BR_MCAST_QUERIER = 25,
    IFLA_BR_MCAST_HASH_ELASTICITY = 26,
    IFLA_BR_MCAST_HASH_MAX = 27,
    IFLA_BR_MCAST_LAST_MEMBER_CNT = 28,
    IFLA_BR_MCAST_STARTUP_QUERY_CNT = 29,
    IFLA_BR_MCAST_LAST_MEMBER_INTVL = 30,
    IFLA_BR_MCAST_MEMBERSHIP_INTVL = 31,
    IFLA_BR_MCAST_QUERIER_INTVL = 32,
    IFLA_BR_MCAST_QUERY_INTVL = 33,
    IFLA_BR_MCAST_QUERY_RESPONSE_INTVL = 34,
    IFLA_BR_MCAST_STARTUP_QUERY_INTVL = 35,
    IFLA_BR_NF_CALL_IPTABLES = 36,
    IFLA_BR_NF_CALL_IP6TABLES = 37,
    IFLA_BR_NF_CALL_ARPTABLES = 38,
    IFLA_BR_VLAN_DEFAULT_PVID = 39,
    IFLA_BR_PAD = 40,
    IFLA_BR_VLAN_STATS_ENABLED = 41,
    IFLA_BR_MCAST_STATS_ENABLED = 42,
    IFLA_BR_MCAST_IGMP_VERSION = 43,
    IFLA_BR_MCAST_MLD_VERSION = 44,
    IFLA_BR_VLAN_STATS_PER_PORT = 45,
    IFLA_BR_MULTI_BOOLOPT = 46,
    IFLA_BR_MCAST_QUERIER_STATE = 47,
};
#define IFLA_BR_MAX 47
/* The bridge block of link extended statistics. */
enum {
    BRIDGE_XSTATS_VLAN = 1,
    BRIDGE_XSTATS_MCAST = 2,
    BRIDGE_XSTATS_PAD = 3,
    BRIDGE_XSTATS_STP = 4,
};
#define LINK_XSTATS_TYPE_BRIDGE 1
/* One VLAN record of the statistics (40 bytes). */
struct bridge_vlan_xstats {
    unsigned long long rx_bytes;
    unsigned long long rx_packets;
    unsigned long long tx_bytes;
    unsigned long long tx_packets;
    unsigned short vid;
    unsigned short flags;
    unsigned int pad2;
};
/* A port's spanning-tree counters (48 bytes). */
struct bridge_stp_xstats {
    unsigned long long transition_blk;
    unsigned long long transition_fwd;
    unsigned long long rx_bpdu;
    unsigned long long tx_bpdu;
    unsigned long long rx_tcn;
    unsigned long long tx_tcn;
};

/* More of the per-family container of bridge link messages. */
enum {
    IFLA_BRIDGE_VLAN_INFO = 2,
    IFLA_BRIDGE_VLAN_TUNNEL_INFO = 3,
    IFLA_BRIDGE_MRP = 4,
    IFLA_BRIDGE_CFM = 5,
    IFLA_BRIDGE_MST = 6,
};
/* Inside IFLA_BRIDGE_VLAN_TUNNEL_INFO. */
enum {
    IFLA_BRIDGE_VLAN_TUNNEL_ID = 1,
    IFLA_BRIDGE_VLAN_TUNNEL_VID = 2,
    IFLA_BRIDGE_VLAN_TUNNEL_FLAGS = 3,
};
#define IFLA_BRIDGE_VLAN_TUNNEL_MAX 3
/* The settings of a bridge port (IFLA_PROTINFO of bridge link messages,
 * and the port data of a port's link information). */
enum {
    IFLA_BRPORT_STATE = 1,
    IFLA_BRPORT_PRIORITY = 2,
    IFLA_BRPORT_COST = 3,
    IFLA_BRPORT_MODE = 4,
    IFLA_BRPORT_GUARD = 5,
    IFLA_BRPORT_PROTECT = 6,
    IFLA_BRPORT_FAST_LEAVE = 7,
    IFLA_BRPORT_LEARNING = 8,
    IFLA_BRPORT_UNICAST_FLOOD = 9,
    IFLA_BRPORT_PROXYARP = 10,
    IFLA_BRPORT_LEARNING_SYNC = 11,
    IFLA_BRPORT_PROXYARP_WIFI = 12,
    IFLA_BRPORT_ROOT_ID = 13,
    IFLA_BRPORT_BRIDGE_ID = 14,
    IFLA_BRPORT_DESIGNATED_PORT = 15,
    IFLA_BRPORT_DESIGNATED_COST = 16,
    IFLA_BRPORT_ID = 17,
    IFLA_BRPORT_NO = 18,
    IFLA_BRPORT_TOPOLOGY_CHANGE_ACK = 19,
    IFLA_BRPORT_CONFIG_PENDING = 20,
    IFLA_BRPORT_MESSAGE_AGE_TIMER = 21,
    IFLA_BRPORT_FORWARD_DELAY_TIMER = 22,
    IFLA_BRPORT_HOLD_TIMER = 23,
    IFLA_BRPORT_FLUSH = 24,
    IFLA_BRPORT_MULTICAST_ROUTER = 25,
    IFLA_BRPORT_PAD = 26,
    IFLA_BRPORT_MCAST_FLOOD = 27,
    IFLA_BRPORT_MCAST_TO_UCAST = 28,
    IFLA_BRPORT_VLAN_TUNNEL = 29,
    IFLA_BRPORT_BCAST_FLOOD = 30,
    IFLA_BRPORT_GROUP_FWD_MASK = 31,
    IFLA_BRPORT_NEIGH_SUPPRESS = 32,
    IFLA_BRPORT_ISOLATED = 33,
    IFLA_BRPORT_BACKUP_PORT = 34,
    IFLA_BRPORT_MRP_RING_OPEN = 35,
    IFLA_BRPORT_MRP_IN_OPEN = 36,
    IFLA_BRPORT_MCAST_EHT_HOSTS_LIMIT = 37,
    IFLA_BRPORT_MCAST_EHT_HOSTS_CNT = 38,
    IFLA_BRPORT_LOCKED = 39,
    IFLA_BRPORT_MAB = 40,
    IFLA_BRPORT_MCAST_N_GROUPS = 41,
    IFLA_BRPORT_MCAST_MAX_GROUPS = 42,
    IFLA_BRPORT_NEIGH_VLAN_SUPPRESS = 43,
    IFLA_BRPORT_BACKUP_NHID = 44,
    IFLA_BRPORT_BPDU_FILTER = 45,
    IFLA_BRPORT_MCAST_WAKEUPCALL = 46,
};
#define IFLA_BRPORT_MAX 46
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
