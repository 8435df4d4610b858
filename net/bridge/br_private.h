// The Ethernet bridge's private records: the bridge (the private area of its
// device), its ports and its forwarding database entries. The control block
// a frame carries while it is inside the bridge is public, in
// <orvek/br_skb_cb.h>.
//
// Locking: configuration runs under the RTNL lock. The bridge lock guards the
// spanning-tree values, port states and timers; the FDB lock serialises FDB
// insertions and deletions; the multicast lock guards the snooping state:
// the multicast database (entries, port groups, sources, host tracking),
// the bridge and port snooping contexts with their router lists and
// querier timers, and the queue of records waiting for destruction. All
// three disable bottom halves in process context. The data path reads
// ports, flags, FDB and multicast database entries under RCU without any of
// them.
#pragma once

#include <orvek/arp.h>
#include <orvek/br_skb_cb.h>
#include <orvek/etherdevice.h>
#include <orvek/if_bridge.h>
#include <orvek/in6.h>
#include <orvek/kobject.h>
#include <orvek/ipv6.h>
#include <orvek/stp.h>
#include <orvek/list.h>
#include <orvek/rbtree.h>
#include <orvek/netdevice.h>
#include <orvek/rculist.h>
#include <orvek/rhashtable.h>
#include <orvek/route.h>
#include <orvek/seqlock.h>
#include <orvek/skbuff.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>
#include <orvek/timer.h>
#include <orvek/workqueue.h>

namespace orvek {

struct netlink_ext_ack;
struct neigh_msghdr;
struct nlattr;
struct netlink_callback;
struct rtnl_link_ops;

// The IPv4 and IPv6 protocol numbers as they stand in a frame.
constexpr be16 P_IP = cpu_to_be16(ETH_P_IP);
constexpr be16 P_IPV6 = cpu_to_be16(ETH_P_IPV6);

// Bridge option bits (net_bridge::options).
enum net_bridge_opts : unsigned {
    BROPT_VLAN_ENABLED = 0,
    BROPT_VLAN_STATS_ENABLED = 1,
    BROPT_NF_CALL_IPTABLES = 2,
    BROPT_NF_CALL_IP6TABLES = 3,
    BROPT_NF_CALL_ARPTABLES = 4,
    BROPT_GROUP_ADDR_SET = 5,
    BROPT_MULTICAST_ENABLED = 6,
    BROPT_MULTICAST_QUERY_USE_IFADDR = 7,
    BROPT_MULTICAST_STATS_ENABLED = 8,
    BROPT_HAS_IPV6_ADDR = 9,
    BROPT_NEIGH_SUPPRESS_ENABLED = 10,
    BROPT_MTU_SET_BY_USER = 11,
    BROPT_VLAN_STATS_PER_PORT = 12,
    BROPT_NO_LL_LEARN = 13,
    BROPT_VLAN_BRIDGE_BINDING = 14,
    BROPT_MCAST_VLAN_SNOOPING_ENABLED = 15,
    BROPT_MST_ENABLED = 16,
};

// FDB entry flag bits (net_bridge_fdb_entry::flags).
enum : unsigned {
    BR_FDB_LOCAL = 0,
    BR_FDB_STATIC = 1,
    BR_FDB_STICKY = 2,
    BR_FDB_ADDED_BY_USER = 3,
    BR_FDB_ADDED_BY_EXT_LEARN = 4,
    BR_FDB_OFFLOADED = 5,
    BR_FDB_NOTIFY = 6,
    BR_FDB_NOTIFY_INACTIVE = 7,
    BR_FDB_LOCKED = 8,
};

// STP modes.
enum : u32 { BR_NO_STP = 0, BR_KERNEL_STP = 1, BR_USER_STP = 2 };

// Port flag masks (net_bridge_port::flags).
constexpr u32 BR_HAIRPIN_MODE = 1u << 0;
constexpr u32 BR_BPDU_GUARD = 1u << 1;
constexpr u32 BR_ROOT_BLOCK = 1u << 2;
constexpr u32 BR_MULTICAST_FAST_LEAVE = 1u << 3;
constexpr u32 BR_ADMIN_COST = 1u << 4;
constexpr u32 BR_LEARNING = 1u << 5;
constexpr u32 BR_FLOOD = 1u << 6;
constexpr u32 BR_PROMISC = 1u << 7;
constexpr u32 BR_PROXYARP = 1u << 8;
constexpr u32 BR_PROXYARP_WIFI = 1u << 10;
constexpr u32 BR_MCAST_FLOOD = 1u << 11;
constexpr u32 BR_MULTICAST_TO_UNICAST = 1u << 12;
constexpr u32 BR_VLAN_TUNNEL = 1u << 13;
constexpr u32 BR_BCAST_FLOOD = 1u << 14;
constexpr u32 BR_NEIGH_SUPPRESS = 1u << 15;
constexpr u32 BR_ISOLATED = 1u << 16;
constexpr u32 BR_TX_FWD_OFFLOAD = 1u << 20;
constexpr u32 BR_PORT_LOCKED = 1u << 21;
constexpr u32 BR_PORT_MAB = 1u << 22;
constexpr u32 BR_NEIGH_VLAN_SUPPRESS = 1u << 23;
constexpr u32 BR_BPDU_FILTER = 1u << 24;
constexpr u32 BR_AUTO_MASK = BR_FLOOD | BR_LEARNING;
constexpr u32 BR_NEW_PORT_FLAGS = BR_LEARNING | BR_FLOOD | BR_MCAST_FLOOD | BR_BCAST_FLOOD;

// The bridge's netfilter hook points (NFPROTO_BRIDGE).
enum : unsigned {
    NF_BR_PRE_ROUTING = 0,
    NF_BR_LOCAL_IN = 1,
    NF_BR_FORWARD = 2,
    NF_BR_LOCAL_OUT = 3,
    NF_BR_POST_ROUTING = 4,
};

constexpr int BR_MAX_PORTS = 1 << 10;
constexpr u32 BR_PORT_BITS = 10;
constexpr u8 BR_DEFAULT_PORT_PRIORITY = 32;
constexpr unsigned long BR_HOLD_TIME = 1 * HZ;
constexpr unsigned long BR_MIN_HELLO_TIME = 1 * HZ, BR_MAX_HELLO_TIME = 10 * HZ;
constexpr unsigned long BR_MIN_MAX_AGE = 6 * HZ, BR_MAX_MAX_AGE = 40 * HZ;
constexpr unsigned long BR_MIN_FORWARD_DELAY = 2 * HZ, BR_MAX_FORWARD_DELAY = 30 * HZ;
constexpr u32 BR_MAX_PATH_COST = 65535;
constexpr u16 BR_GROUPFWD_RESTRICTED = 0x0007;

// A bridge identifier: priority then MAC address, compared bytewise.
struct bridge_id {
    unsigned char prio[2];
    unsigned char addr[6];
};
static_assert(sizeof(bridge_id) == 8);

using port_id = u16;

struct net_bridge;
struct net_bridge_port;

// ---- Multicast snooping ----

// A multicast database key. Always zero-filled before use: lookups hash and
// compare it bytewise.
struct br_ip {
    union {
        be32 ip4;
        in6_addr ip6;
    } src;
    union {
        be32 ip4;
        in6_addr ip6;
        u8 mac_addr[6];
    } dst;
    be16 proto;
    u16 vid;
};
static_assert(sizeof(br_ip) == 36);

// Whether a key is a (*, G) group: an IP group without a source. Layer-2
// keys never are.
inline bool br_multicast_is_star_g(const br_ip* ip)
{
    if (ip->proto == cpu_to_be16(ETH_P_IP))
        return ip->src.ip4 == be32{};
    if (ip->proto == cpu_to_be16(ETH_P_IPV6))
        return ipv6_addr_any(&ip->src.ip6);
    return false;
}

struct br_mcast_own_query {
    timer tmr;
    u32 startup_sent;
};
struct br_mcast_other_query {
    timer tmr;
    timer delay_timer;
};
struct br_mcast_querier {
    br_ip addr;
    int port_ifidx;
    seqcount_t seq;
};

struct net_bridge_mcast_ctx;

// IGMP/MLD message counters; pairs are indexed by direction. This is also
// the exported 240-byte record of link statistics messages.
enum { BR_MCAST_DIR_RX = 0, BR_MCAST_DIR_TX = 1, BR_MCAST_DIR_SIZE = 2 };
struct br_mcast_stats {
    u64 igmp_v1queries[BR_MCAST_DIR_SIZE];
    u64 igmp_v2queries[BR_MCAST_DIR_SIZE];
    u64 igmp_v3queries[BR_MCAST_DIR_SIZE];
    u64 igmp_leaves[BR_MCAST_DIR_SIZE];
    u64 igmp_v1reports[BR_MCAST_DIR_SIZE];
    u64 igmp_v2reports[BR_MCAST_DIR_SIZE];
    u64 igmp_v3reports[BR_MCAST_DIR_SIZE];
    u64 igmp_parse_errors;
    u64 mld_v1queries[BR_MCAST_DIR_SIZE];
    u64 mld_v2queries[BR_MCAST_DIR_SIZE];
    u64 mld_leaves[BR_MCAST_DIR_SIZE];
    u64 mld_v1reports[BR_MCAST_DIR_SIZE];
    u64 mld_v2reports[BR_MCAST_DIR_SIZE];
    u64 mld_parse_errors;
    u64 mcast_bytes[BR_MCAST_DIR_SIZE];
    u64 mcast_packets[BR_MCAST_DIR_SIZE];
};
static_assert(sizeof(br_mcast_stats) == 240);

// The per-CPU statistics of the bridge or of one port.
struct bridge_mcast_stats {
    br_mcast_stats mstats;
    seqcount_t syncp;
};

// A port context: the port's own, or one port VLAN entry's. Its fields are
// under the bridge's multicast lock; the data path reads the router list
// nodes under RCU.
struct net_bridge_mcast_port_ctx {
    net_bridge_port* port;
    struct net_bridge_vlan* vlan;
    br_mcast_own_query ip4_own_query;
    timer ip4_mc_router_timer;
    hlist_node ip4_rlist;
    br_mcast_own_query ip6_own_query;
    timer ip6_mc_router_timer;
    hlist_node ip6_rlist;
    u8 multicast_router;
    u32 mcast_n_groups;
    u32 mcast_max_groups;
};

// A bridge context: the bridge's own, or one bridge VLAN entry's. Its
// settings, timers and router lists are under the bridge's multicast lock
// (the interval setters write single words without it); the data path
// reads the router lists under RCU and the querier through its sequence
// count.
struct net_bridge_mcast_ctx {
    net_bridge* br;
    struct net_bridge_vlan* vlan;
    u32 multicast_last_member_count;
    u32 multicast_startup_query_count;
    u8 multicast_querier;
    u8 multicast_igmp_version;
    u8 multicast_router;
    u8 multicast_mld_version;
    unsigned long multicast_last_member_interval;
    unsigned long multicast_membership_interval;
    unsigned long multicast_querier_interval;
    unsigned long multicast_query_interval;
    unsigned long multicast_query_response_interval;
    unsigned long multicast_startup_query_interval;
    hlist_head ip4_mc_router_list;
    timer ip4_mc_router_timer;
    br_mcast_other_query ip4_other_query;
    br_mcast_own_query ip4_own_query;
    br_mcast_querier ip4_querier;
    hlist_head ip6_mc_router_list;
    timer ip6_mc_router_timer;
    br_mcast_other_query ip6_other_query;
    br_mcast_own_query ip6_own_query;
    br_mcast_querier ip6_querier;
};

// A record waiting for destruction outside the multicast lock.
struct net_bridge_mcast_gc {
    hlist_node gc_node;
    void (*destroy)(net_bridge_mcast_gc* gc);
};

// Flags of a port group's sources.
constexpr u8 BR_SGRP_F_DELETE = 0x01, BR_SGRP_F_SEND = 0x02, BR_SGRP_F_INSTALLED = 0x04,
             BR_SGRP_F_USER_ADDED = 0x08;

// Port-group flags.
constexpr u8 MDB_PG_FLAGS_PERMANENT = 0x01;
constexpr u8 MDB_PG_FLAGS_OFFLOAD = 0x02;
constexpr u8 MDB_PG_FLAGS_FAST_LEAVE = 0x04;
constexpr u8 MDB_PG_FLAGS_STAR_EXCL = 0x08;
constexpr u8 MDB_PG_FLAGS_BLOCKED = 0x10;
// Filter modes of a port group.
constexpr u8 BR_MCAST_EXCLUDE = 0, BR_MCAST_INCLUDE = 1;
// Route protocol of port groups the snooper makes.
constexpr u8 BR_RTPROT_KERNEL = 2;
// Router modes of bridge and port contexts.
enum : u8 {
    MDB_RTR_TYPE_DISABLED = 0,
    MDB_RTR_TYPE_TEMP_QUERY = 1,
    MDB_RTR_TYPE_PERM = 2,
    MDB_RTR_TYPE_TEMP = 3,
};

struct net_bridge_mdb_entry;
struct net_bridge_port_group;

struct net_bridge_port_group_sg_key {
    net_bridge_port* port;
    br_ip addr;
};

struct net_bridge_group_src {
    hlist_node node;
    br_ip addr;
    net_bridge_port_group* pg;
    u8 flags;
    u8 src_query_rexmit_cnt;
    timer tmr;
    net_bridge* br;
    net_bridge_mcast_gc mcast_gc;
    rcu_head rcu;
};

struct net_bridge_port_group {
    net_bridge_port_group* next;  // RCU
    net_bridge_port_group_sg_key key;
    u8 eth_addr[6];
    u8 flags;
    u8 filter_mode;
    u8 grp_query_rexmit_cnt;
    u8 rt_protocol;
    hlist_head src_list;
    unsigned src_ents;
    timer tmr;
    timer rexmit_timer;
    hlist_node mglist;
    rb_root eht_set_tree;   // host tracking: sources, by address
    rb_root eht_host_tree;  // host tracking: hosts, by address
    rhash_head rhnode;
    net_bridge_mcast_gc mcast_gc;
    rcu_head rcu;
};

// Explicit host tracking (on fast-leave ports). Addresses are 16 bytes: an
// IPv4 address in the first 4 (the rest zero) or an IPv6 address; all trees
// are ordered by bytewise comparison of them.
union net_bridge_eht_addr {
    be32 ip4;
    in6_addr ip6;
};
static_assert(sizeof(net_bridge_eht_addr) == 16);

struct net_bridge_eht_set;

// One reporting host of a port group.
struct net_bridge_eht_host {
    rb_node rb_node_;
    net_bridge_eht_addr h_addr;
    hlist_head set_entries;
    unsigned num_entries;  // the zero-source entry is not counted
    u8 filter_mode;
    net_bridge_port_group* pg;
};

// One (source, host) pair.
struct net_bridge_eht_set_entry {
    rb_node rb_node_;
    hlist_node host_list;
    net_bridge_eht_addr h_addr;
    timer tmr;
    net_bridge* br;
    net_bridge_eht_set* eht_set;
    net_bridge_eht_host* h_parent;
    net_bridge_mcast_gc mcast_gc;
};

// One source some host of the port group reported (all zero: any source of
// EXCLUDE-mode hosts).
struct net_bridge_eht_set {
    rb_node rb_node_;
    net_bridge_eht_addr src_addr;
    rb_root entry_tree;
    timer tmr;
    net_bridge_port_group* pg;
    net_bridge* br;
    net_bridge_mcast_gc mcast_gc;
};

// The most counted entries of one host.
constexpr unsigned PG_SRC_ENT_LIMIT = 32;
constexpr u32 BR_MCAST_DEFAULT_EHT_HOSTS_LIMIT = 512;

struct net_bridge_mdb_entry {
    rhash_head rhnode;
    net_bridge* br;
    net_bridge_port_group* ports;  // RCU
    br_ip addr;
    bool host_joined;
    timer tmr;
    hlist_node mdb_node;
    net_bridge_mcast_gc mcast_gc;
    rcu_head rcu;
};

// One port of a bridge. Guarded by RTNL for configuration and the bridge
// lock for its STP fields; the data path reads it under RCU.
struct net_bridge_port {
    net_bridge* br;
    net_device* dev;
    list_head list;
    unsigned long flags;
    struct net_bridge_vlan_group* vlgrp;  // RCU
    net_bridge_port* backup_port;  // RCU
    u32 backup_nhid;

    u8 priority;
    u8 state;
    u16 port_no;
    unsigned char topology_change_ack;
    unsigned char config_pending;
    port_id port_id_;
    port_id designated_port;
    bridge_id designated_root;
    bridge_id designated_bridge;
    u32 path_cost;
    u32 designated_cost;
    unsigned long designated_age;

    timer forward_delay_timer;
    timer hold_timer;
    timer message_age_timer;
    // The "brport" directory; its release frees the record.
    kobject kobj;
    rcu_head rcu;

    // The name of the port's link in the bridge's "brif" directory.
    char sysfs_name[16];
    // The port's own netpoll instance while the bridge device is used by
    // netpoll (null otherwise).
    struct netpoll* np;
    // Switch offload: the hardware domain (0: not offloaded), how many
    // times the same switch offloads the port, and that switch's id.
    int hwdom;
    int offload_count;
    netdev_phys_item_id ppid;
    u16 group_fwd_mask;
    u16 backup_redirected_cnt;
    net_bridge_mcast_port_ctx multicast_ctx;
    bridge_mcast_stats* mcast_stats;  // per CPU
    u32 mcast_eht_hosts_limit;
    u32 mcast_eht_hosts_cnt;
    hlist_head mglist;  // port groups, under the multicast lock
    u8 multicast_wakeupcall;  // echo requests per wake-up call, 0 = off
    struct {
        u64 transition_blk;
        u64 transition_fwd;
        u64 rx_bpdu;
        u64 tx_bpdu;
        u64 rx_tcn;
        u64 tx_tcn;
    } stp_xstats;
};

// The bridge: the private area of a bridge device.
struct net_bridge {
    spinlock_t lock;      // STP values, port states, timers
    spinlock_t hash_lock; // FDB insertions and deletions
    net_device* dev;
    unsigned long options;
    be16 vlan_proto;
    u16 default_pvid;
    struct net_bridge_vlan_group* vlgrp;  // RCU
    rhashtable fdb_hash_tbl;
    list_head port_list;  // newest first

    u16 group_fwd_mask;
    u16 group_fwd_mask_required;

    bridge_id designated_root;
    bridge_id bridge_id_;
    unsigned char topology_change;
    unsigned char topology_change_detected;
    u16 root_port;
    unsigned long max_age;
    unsigned long hello_time;
    unsigned long forward_delay;
    unsigned long ageing_time;
    unsigned long bridge_max_age;
    unsigned long bridge_hello_time;
    unsigned long bridge_forward_delay;
    unsigned long bridge_ageing_time;
    u32 root_path_cost;
    u8 group_addr[6];
    u32 stp_enabled;

    timer hello_timer;
    timer tcn_timer;
    timer topology_change_timer;
    delayed_work gc_work;
    u32 auto_cnt;
    kobject* ifobj;  // the "brif" directory
    int last_hwdom;
    unsigned long busy_hwdoms;
    hlist_head fdb_list;  // newest first

    net_bridge_mcast_ctx multicast_ctx;  // multicast_lock
    bridge_mcast_stats* mcast_stats;  // per CPU, each under its sequence count
    u32 hash_max;  // RTNL: the most database entries
    spinlock_t multicast_lock;  // the snooping state (see above)
    rhashtable mdb_hash_tbl;  // multicast_lock for writers; RCU
    rhashtable sg_port_tbl;   // multicast_lock
    hlist_head mcast_gc_list;  // multicast_lock: records waiting for destruction
    hlist_head mdb_list;       // multicast_lock for writers; RCU
    work_struct mcast_gc_work;
    // The fake route of bridged frames (pointing at the bridge device) and
    // its writable metrics.
    rtable fake_rtable;
    u32 metrics[RTAX_MAX];
};

// One FDB entry. The port pointer and the times are written with plain
// single-word stores while readers use the entry under RCU.
struct net_bridge_fdb_key {
    u8 addr[6];
    u16 vlan_id;
};
static_assert(sizeof(net_bridge_fdb_key) == 8);

struct net_bridge_fdb_entry {
    rhash_head rhnode;
    net_bridge_port* dst;
    net_bridge_fdb_key key;
    hlist_node fdb_node;
    unsigned long flags;
    unsigned long updated;
    unsigned long used;
    timer wakeupcall_timer;  // br_multicast_send_wakeupcall
    rcu_head rcu;
};

// Private flags of an entry (net_bridge_vlan::priv_flags).
constexpr u16 BR_VLFLAG_PER_PORT_STATS = 0x1;
constexpr u16 BR_VLFLAG_ADDED_BY_SWITCHDEV = 0x2;
constexpr u16 BR_VLFLAG_MCAST_ENABLED = 0x4;
constexpr u16 BR_VLFLAG_GLOBAL_MCAST_ENABLED = 0x8;
constexpr u16 BR_VLFLAG_NEIGH_SUPPRESS_ENABLED = 0x10;

constexpr u16 BR_VLAN_VID_MAX = 4094;
inline bool br_vlan_valid_id(u16 vid) { return vid >= 1 && vid <= BR_VLAN_VID_MAX; }

// One VID of a bridge's or port's VLAN group. A master entry (owned by
// the bridge) is also the shared context (statistics, state) of the port
// entries of its VID; without BRIDGE_VLAN_INFO_BRENTRY it is only that and
// invisible to the data path and to dumps.
struct net_bridge_vlan {
    rhash_head vnode;
    rhash_head tnode;  // tunnel table
    u16 vid;
    u16 flags;
    u16 priv_flags;
    u8 state;
    pcpu_sw_netstats* stats;
    union {
        net_bridge* br;
        net_bridge_port* port;
    };
    union {
        refcount_t refcnt;      // master entries
        net_bridge_vlan* brvlan;  // port entries
    };
    // The tunnel id (a 64-bit key in network order) is kept as two words,
    // so the record needs only 4-byte alignment and the list walks' head
    // sentinel (computed from the group's list head) is a valid address.
    struct {
        u32 tunnel_id[2];
        void* tunnel_dst;  // metadata_dst, RCU
    } tinfo;
    // The VLAN's multicast snooping context: bridge level in master
    // entries, port level in port entries.
    union {
        net_bridge_mcast_ctx br_mcast_ctx;
        net_bridge_mcast_port_ctx port_mcast_ctx;
    };
    u16 msti;
    list_head vlist;
    rcu_head rcu;
};

// A bridge's or port's set of VLANs: hash by VID, list in VID order, PVID.
struct net_bridge_vlan_group {
    rhashtable vlan_hash;
    rhashtable tunnel_hash;
    list_head vlan_list;
    u16 num_vlans;  // entries in use
    u16 pvid;
    u8 pvid_state;
};

// Packet types of br_flood.
enum br_pkt_type { BR_PKT_UNICAST, BR_PKT_MULTICAST, BR_PKT_BROADCAST };

inline bool br_opt_get(const net_bridge* br, unsigned opt) { return test_bit(opt, &br->options); }
ORVEK_C_BEGIN
void br_opt_toggle(net_bridge* br, unsigned opt, bool on);
ORVEK_C_END

inline net_bridge_port* br_port_get_rcu(const net_device* dev)
{
    return static_cast<net_bridge_port*>(rcu_dereference(dev->rx_handler_data));
}
inline net_bridge_port* br_port_get_rtnl(const net_device* dev)
{
    return netif_is_bridge_port(dev) ? static_cast<net_bridge_port*>(dev->rx_handler_data) : nullptr;
}
inline net_bridge_port* br_port_get_check_rcu(const net_device* dev)
{
    return netif_is_bridge_port(dev) ? br_port_get_rcu(dev) : nullptr;
}
inline bool br_is_root_bridge(const net_bridge* br) { return !memcmp(&br->bridge_id_, &br->designated_root, 8); }
inline unsigned long hold_time(const net_bridge* br)
{
    return br->topology_change ? br->forward_delay : br->ageing_time;
}
// Ports are listed under RCU or RTNL.
#define br_for_each_port(p, br) list_for_each_entry(p, &(br)->port_list, list)

inline const ethhdr* br_eth_hdr(const sk_buff* skb) { return reinterpret_cast<const ethhdr*>(skb_mac_header(skb)); }
inline void br_addr_copy(u8* dst, const u8* src) { memcpy(dst, src, ETH_ALEN); }
// len bytes at offset from data: in place when linear, else copied to buf;
// null when the frame is shorter.
inline const void* br_header_pointer(const sk_buff* skb, int offset, int len, void* buf)
{
    if (offset < 0 || len < 0 || unsigned(offset) + unsigned(len) > skb->len)
        return nullptr;
    if (unsigned(offset) + unsigned(len) <= skb_headlen(skb))
        return skb->data + offset;
    return skb_copy_bits(skb, offset, buf, len) ? nullptr : buf;
}

ORVEK_C_BEGIN

// ---- br_device.cpp ----
void br_dev_setup(net_device* dev);
int br_dev_xmit(sk_buff* skb, net_device* dev);
int br_fill_forward_path(net_device_path_ctx* ctx, net_device_path* path);
extern const net_device_ops br_netdev_ops;
int br_boolopt_get(const net_bridge* br, int opt);
int br_boolopt_toggle(net_bridge* br, int opt, bool on, netlink_ext_ack* extack);
struct bridge_boolopt_multi {
    u32 optval;
    u32 optmask;
};
void br_boolopt_multi_get(const net_bridge* br, bridge_boolopt_multi* bm);
int br_boolopt_multi_toggle(net_bridge* br, const bridge_boolopt_multi* bm, netlink_ext_ack* extack);
int br_device_event(notifier_block* unused, unsigned long event, void* ptr);

// ---- br_fdb.cpp ----
int br_fdb_init();
void br_fdb_fini();
int br_fdb_hash_init(net_bridge* br);
void br_fdb_hash_fini(net_bridge* br);
// Lookup under the FDB lock or RCU.
net_bridge_fdb_entry* br_fdb_find(net_bridge* br, const unsigned char* addr, u16 vid);
net_bridge_fdb_entry* br_fdb_find_rcu(net_bridge* br, const unsigned char* addr, u16 vid);
void br_fdb_update(net_bridge* br, net_bridge_port* source, const unsigned char* addr, u16 vid, unsigned long flags);
int br_fdb_add_local(net_bridge* br, net_bridge_port* source, const unsigned char* addr, u16 vid);
void br_fdb_find_delete_local(net_bridge* br, const net_bridge_port* p, const unsigned char* addr, u16 vid);
void br_fdb_changeaddr(net_bridge_port* p, const unsigned char* newaddr);
void br_fdb_change_mac_address(net_bridge* br, const u8* newaddr);
void br_fdb_cleanup(work_struct* work);
struct net_bridge_fdb_flush_desc {
    unsigned long flags;
    unsigned long flags_mask;
    int port_ifindex;
    u16 vlan_id;
};
void br_fdb_flush(net_bridge* br, const net_bridge_fdb_flush_desc* desc);
void br_fdb_delete_by_port(net_bridge* br, const net_bridge_port* p, u16 vid, int do_all);
int br_fdb_fillbuf(net_bridge* br, void* buf, unsigned long maxnum, unsigned long skip);
int br_fdb_sync_static(net_bridge* br, net_bridge_port* p);
void br_fdb_unsync_static(net_bridge* br, net_bridge_port* p);
int br_fdb_add(neigh_msghdr* ndm, nlattr* tb[], net_device* dev, const unsigned char* addr, u16 vid, u16 nlh_flags,
               netlink_ext_ack* extack);
int br_fdb_delete(neigh_msghdr* ndm, nlattr* tb[], net_device* dev, const unsigned char* addr, u16 vid,
                  netlink_ext_ack* extack);
int br_fdb_delete_bulk(neigh_msghdr* ndm, nlattr* tb[], net_device* dev, u16 vid, netlink_ext_ack* extack);
int br_fdb_dump(sk_buff* skb, netlink_callback* cb, net_device* dev, net_device* filter_dev, int* idx);
int br_fdb_get(sk_buff* skb, nlattr* tb[], net_device* dev, const unsigned char* addr, u16 vid, u32 portid, u32 seq,
               netlink_ext_ack* extack);
int br_fdb_external_learn_add(net_bridge* br, net_bridge_port* p, const unsigned char* addr, u16 vid, bool locked,
                              bool swdev_notify);
int br_fdb_external_learn_del(net_bridge* br, net_bridge_port* p, const unsigned char* addr, u16 vid,
                              bool swdev_notify);
// The neighbour state an entry reports (NUD_*).
u16 fdb_to_nud(const net_bridge* br, const net_bridge_fdb_entry* fdb);

// ---- br_if.cpp ----
int br_add_bridge(struct net* net, const char* name);
int br_del_bridge(struct net* net, const char* name);
void br_dev_delete(net_device* dev, list_head* list);
int br_add_if(net_bridge* br, net_device* dev, netlink_ext_ack* extack);
// The fake route: set up with the bridge device; dropped from a frame
// before the frame leaves the bridge.
void br_netfilter_rtable_init(net_bridge* br);
int br_nf_core_init();
void br_nf_core_fini();
inline void br_drop_fake_rtable(sk_buff* skb)
{
    dst_entry* dst = skb_dst(skb);
    if (dst && (dst->dst_flags & DST_FLAG_FAKE_RTABLE))
        skb_dst_drop(skb);
}
// Netpoll through the bridge: every port gets an instance of its own on its
// device while the bridge device has netpoll users.
int br_netpoll_setup(net_device* dev, void* info);
void br_netpoll_cleanup(net_device* dev);
int br_netpoll_enable(net_bridge_port* p);
void br_netpoll_disable(net_bridge_port* p);
int br_del_if(net_bridge* br, net_device* dev);
void br_port_carrier_check(net_bridge_port* p, bool* notified);
void br_manage_promisc(net_bridge* br);
void br_mtu_auto_adjust(net_bridge* br);
netdev_features_t br_features_recompute(net_bridge* br, netdev_features_t features);
void br_set_gso_limits(net_bridge* br);
int nbp_backup_change(net_bridge_port* p, net_device* backup_dev);
void br_port_flags_change(net_bridge_port* p, unsigned long mask);
int br_port_cost_from_speed(const char* name, bool settings_read, u32 speed);

// ---- br_sysfs_br.cpp, br_sysfs_if.cpp ----
// The kobject type of a port's "brport" directory; its release frees the
// port record.
extern const kobj_type brport_ktype;
int br_sysfs_addbr(net_device* dev);
void br_sysfs_delbr(net_device* dev);
int br_sysfs_addif(net_bridge_port* p);
int br_sysfs_renameif(net_bridge_port* p);

// ---- br_input.cpp ----
rx_handler_func_t br_get_rx_handler(const net_device* dev);
int br_handle_frame_finish(struct net* net, sock* sk, sk_buff* skb);
int br_pass_frame_up(sk_buff* skb, bool promisc);

// ---- br_forward.cpp ----
void br_forward(const net_bridge_port* to, sk_buff* skb, bool local_rcv, bool local_orig);
void br_flood(net_bridge* br, sk_buff* skb, br_pkt_type pkt_type, bool local_rcv, bool local_orig, u16 vid);
int br_dev_queue_push_xmit(struct net* net, sock* sk, sk_buff* skb);
int br_forward_finish(struct net* net, sock* sk, sk_buff* skb);

// ---- br_ioctl.cpp ----
int br_ioctl_stub(struct net* net, unsigned int cmd, void __user* uarg);
int br_dev_siocdevprivate(net_device* dev, ifreq* rq, void __user* data, int cmd);

// ---- br_stp*.cpp ----
struct br_config_bpdu {
    unsigned int topology_change : 1;
    unsigned int topology_change_ack : 1;
    bridge_id root;
    int root_path_cost;
    bridge_id bridge_id_;
    port_id port_id_;
    int message_age;
    int max_age;
    int hello_time;
    int forward_delay;
};
void br_set_state(net_bridge_port* p, unsigned int state);
net_bridge_port* br_get_port(net_bridge* br, u16 port_no);
void br_init_port(net_bridge_port* p);
void br_become_designated_port(net_bridge_port* p);
void __br_set_topology_change(net_bridge* br, unsigned char val);
void br_configuration_update(net_bridge* br);
void br_port_state_selection(net_bridge* br);
void br_received_config_bpdu(net_bridge_port* p, const br_config_bpdu* bpdu);
void br_received_tcn_bpdu(net_bridge_port* p);
void br_transmit_config(net_bridge_port* p);
void br_transmit_tcn(net_bridge* br);
void br_topology_change_detection(net_bridge* br);
void br_config_bpdu_generation(net_bridge* br);
void br_become_root_bridge(net_bridge* br);
void br_stp_enable_bridge(net_bridge* br);
void br_stp_disable_bridge(net_bridge* br);
int br_stp_set_enabled(net_bridge* br, unsigned long val, netlink_ext_ack* extack);
void br_stp_enable_port(net_bridge_port* p);
void br_stp_disable_port(net_bridge_port* p);
bool br_stp_recalculate_bridge_id(net_bridge* br);
void br_stp_change_bridge_id(net_bridge* br, const unsigned char* a);
void br_stp_set_bridge_priority(net_bridge* br, u16 newprio);
int br_stp_set_port_priority(net_bridge_port* p, unsigned long newprio);
int br_stp_set_path_cost(net_bridge_port* p, unsigned long path_cost);
int br_set_hello_time(net_bridge* br, unsigned long val);
int br_set_max_age(net_bridge* br, unsigned long val);
int br_set_forward_delay(net_bridge* br, unsigned long val);
int br_set_ageing_time(net_bridge* br, unsigned long ageing_time);
void br_stp_timer_init(net_bridge* br);
void br_stp_port_timer_init(net_bridge_port* p);
unsigned long br_timer_value(const timer* t);
// A timer's remaining time as the sysfs attributes print it.
inline long timer_value(const timer* t) { return long(br_timer_value(t)); }
// Prints a bridge identifier as sysfs shows it (pppp.aaaaaaaaaaaa).
ssize_t br_show_bridge_id(char* buf, const bridge_id* id);
void br_send_config_bpdu(net_bridge_port* p, const br_config_bpdu* bpdu);
void br_send_tcn_bpdu(net_bridge_port* p);
void br_stp_rcv(const stp_proto* proto, sk_buff* skb, net_device* dev);
void br_ifinfo_notify(int event, const net_bridge* br, const net_bridge_port* port);

// ---- br_vlan.cpp ----
int br_vlan_init(net_bridge* br);
void br_vlan_flush(net_bridge* br);
int nbp_vlan_init(net_bridge_port* p, netlink_ext_ack* extack);
void nbp_vlan_flush(net_bridge_port* p);
int br_vlan_add(net_bridge* br, u16 vid, u16 flags, bool* changed, netlink_ext_ack* extack);
int nbp_vlan_add(net_bridge_port* p, u16 vid, u16 flags, bool* changed, netlink_ext_ack* extack);
int br_vlan_delete(net_bridge* br, u16 vid);
int nbp_vlan_delete(net_bridge_port* p, u16 vid);
net_bridge_vlan* br_vlan_find(net_bridge_vlan_group* vg, u16 vid);
// VLAN admission of a received or host-sent frame. A frame shared with
// another holder is replaced by a copy of its own before its in-frame tag is
// moved (skb follows it); a refused frame has been disposed of.
bool br_allowed_ingress(const net_bridge* br, net_bridge_vlan_group* vg, sk_buff*& skb, u16* vid, u8* state,
                        net_bridge_vlan** vlan);
bool br_allowed_egress(net_bridge_vlan_group* vg, const sk_buff* skb);
bool br_should_learn(net_bridge_port* p, sk_buff* skb, u16* vid);
sk_buff* br_handle_vlan(net_bridge* br, const net_bridge_port* p, net_bridge_vlan_group* vg, sk_buff* skb);
void br_vlan_get_stats(const net_bridge_vlan* v, pcpu_sw_netstats* stats);

// ---- br_vlan_options.cpp (bridge-wide VLAN settings and events) ----
int br_vlan_filter_toggle(net_bridge* br, unsigned long val, netlink_ext_ack* extack);
int br_vlan_set_proto(net_bridge* br, unsigned long val, netlink_ext_ack* extack);
int __br_vlan_set_proto(net_bridge* br, be16 proto, netlink_ext_ack* extack);
int br_vlan_set_stats(net_bridge* br, unsigned long val);
int br_vlan_set_stats_per_port(net_bridge* br, unsigned long val);
int br_vlan_set_default_pvid(net_bridge* br, unsigned long val, netlink_ext_ack* extack);
int __br_vlan_set_default_pvid(net_bridge* br, u16 pvid, netlink_ext_ack* extack);
void br_recalculate_fwd_mask(net_bridge* br);
int br_vlan_bridge_event(net_device* dev, unsigned long event, void* ptr);
void br_vlan_port_event(net_bridge_port* p, unsigned long event);
void br_vlan_upper_change(net_device* br_dev, net_device* upper_dev, bool linking);
void br_vlan_fill_forward_path_pvid(const net_bridge* br, net_device_path_ctx* ctx, dev_path_bridge* bp);
int br_vlan_fill_forward_path_mode(const net_bridge* br, const net_bridge_port* dst, dev_path_bridge* bp);
// The carrier rule of the bridge-bound VLAN device of vid, if any.
void br_vlan_bound_carrier_update(net_bridge* br, u16 vid);

// ---- br_mst.cpp ----
// The MST link attribute: one nest per MSTI of a port.
enum { IFLA_BRIDGE_MST_ENTRY = 1 };
enum { IFLA_BRIDGE_MST_ENTRY_MSTI = 1, IFLA_BRIDGE_MST_ENTRY_STATE = 2, IFLA_BRIDGE_MST_ENTRY_MAX = 2 };
constexpr unsigned VLAN_N_VID_BR = 4096;
// Whether any bridge has mst_enabled.
bool br_mst_is_used();
int br_mst_set_enabled(net_bridge* br, bool on, netlink_ext_ack* extack);
void br_mst_uninit(net_bridge* br);
void br_mst_vlan_init_state(net_bridge_vlan* v);
int br_mst_vlan_set_msti(net_bridge_vlan* mv, u16 msti);
int br_mst_set_state(net_bridge_port* p, u16 msti, u8 state, netlink_ext_ack* extack);
size_t br_mst_info_size(const net_bridge_vlan_group* vg);
int br_mst_fill_info(sk_buff* skb, const net_bridge_vlan_group* vg);
int br_mst_process(net_bridge_port* p, const nlattr* mst_attr, netlink_ext_ack* extack);

// ---- br_netlink.cpp (bridge-family link messages) ----
// A link message of family 7 for the port (or, without one, the bridge
// device dev): 0 or -EMSGSIZE, the message then removed.
int br_fill_ifinfo(sk_buff* skb, const net_bridge_port* port, u32 pid, u32 seq, int event, unsigned int flags,
                   u32 filter_mask, const net_device* dev);
int br_port_fill_attrs(sk_buff* skb, const net_bridge_port* p);
// Sends the link message of the port, or of the bridge without one, to
// RTNLGRP_LINK; failures are reported to the group's listeners.
void br_info_notify(int event, const net_bridge* br, const net_bridge_port* port, u32 filter);
int br_getlink(sk_buff* skb, u32 pid, u32 seq, net_device* dev, u32 filter_mask, int nlflags);
size_t br_get_link_af_size_filtered(const net_device* dev, u32 filter_mask);
int br_setlink(net_device* dev, nlmsghdr* nlh, u16 flags, netlink_ext_ack* extack);
int br_dellink(net_device* dev, nlmsghdr* nlh, u16 flags);
// Applies port attributes (IFLA_BRPORT_*); RTNL and the bridge lock held.
int br_setport(net_bridge_port* p, nlattr* tb[], netlink_ext_ack* extack);
int br_set_port_state(net_bridge_port* p, u8 state);
// The "bridge" link kind and the family-7 record; registered at start-up.
extern rtnl_link_ops br_link_ops;
int br_changelink(net_device* brdev, nlattr* tb[], nlattr* data[], netlink_ext_ack* extack);
int br_netlink_init();
int br_fill_vlan_tunnel_info(sk_buff* skb, const net_bridge_vlan_group* vg);
int br_get_vlan_tunnel_info_size(const net_bridge_vlan_group* vg);
// Whether an entry's tunnel id follows the previous entry's.
bool vlan_tunid_inrange(const net_bridge_vlan* v_curr, const net_bridge_vlan* v_last);

// ---- br_vlan_tunnel.cpp ----
extern const rhashtable_params br_vlan_tunnel_rht_params;
// Sets up and destroys a VLAN group's tunnel-id table; init returns 0 or the table's error.
int vlan_tunnel_init(net_bridge_vlan_group* vg);
void vlan_tunnel_deinit(net_bridge_vlan_group* vg);
void vlan_tunnel_info_del(net_bridge_vlan_group* vg, net_bridge_vlan* v);
int nbp_vlan_tunnel_info_add(const net_bridge_port* port, u16 vid, u32 tun_id);
int nbp_vlan_tunnel_info_delete(const net_bridge_port* port, u16 vid);
void nbp_vlan_tunnel_info_flush(net_bridge_port* port);
void br_handle_ingress_vlan_tunnel(sk_buff* skb, const net_bridge_port* p, net_bridge_vlan_group* vg);
int br_handle_egress_vlan_tunnel(sk_buff* skb, const net_bridge_vlan* vlan);

// ---- br_vlan_rtnl.cpp (the VLAN database messages) ----
int br_vlan_rtnl_init();
void br_vlan_notify(const net_bridge* br, const net_bridge_port* p, u16 vid, u16 vid_range, int cmd);
bool br_vlan_can_enter_range(const net_bridge_vlan* v_curr, const net_bridge_vlan* range_end, u16 pvid);
bool br_vlan_fill_vids(sk_buff* skb, u16 vid, u16 vid_range, const net_bridge_vlan* v_opts,
                       const net_bridge_port* p, u16 flags, bool dump_stats);
int br_vlan_process_options(const net_bridge* br, const net_bridge_port* p, net_bridge_vlan* range_start,
                            net_bridge_vlan* range_end, nlattr** tb, netlink_ext_ack* extack);
// A VLAN-list record of a set-link (19) or delete-link (17) request.
int br_process_vlan_info(net_bridge* br, net_bridge_port* p, int cmd, bridge_vlan_info* vinfo_curr,
                         bridge_vlan_info** vinfo_last, bool* changed, netlink_ext_ack* extack);

// ---- br_multicast*.cpp (br_multicast_internal.h names which file holds what) ----
void br_multicast_init(net_bridge* br);
int br_mdb_hash_init(net_bridge* br);
void br_mdb_hash_fini(net_bridge* br);
void br_multicast_open(net_bridge* br);
void br_multicast_stop(net_bridge* br);
void br_multicast_dev_del(net_bridge* br);
int br_multicast_add_port(net_bridge_port* port);
void br_multicast_del_port(net_bridge_port* port);
void br_multicast_enable_port(net_bridge_port* port);
void br_multicast_disable_port(net_bridge_port* port);
int br_multicast_set_querier(net_bridge_mcast_ctx* brmctx, unsigned long val);
int br_multicast_set_router(net_bridge_mcast_ctx* brmctx, unsigned long val);
int br_multicast_set_igmp_version(net_bridge_mcast_ctx* brmctx, unsigned long val);
int br_multicast_set_mld_version(net_bridge_mcast_ctx* brmctx, unsigned long val);
int br_multicast_set_port_router(net_bridge_mcast_port_ctx* pmctx, unsigned long val);
int br_multicast_rcv(net_bridge_mcast_ctx** brmctx, net_bridge_mcast_port_ctx** pmctx, net_bridge_vlan* vlan,
                     sk_buff* skb, u16 vid);
net_bridge_mdb_entry* br_mdb_get(net_bridge_mcast_ctx* brmctx, sk_buff* skb, u16 vid);
net_bridge_mdb_entry* br_mdb_ip_get(net_bridge* br, const br_ip* dst);
net_bridge_mdb_entry* br_mdb_ip_get_rcu(net_bridge* br, const br_ip* dst);
bool br_multicast_querier_exists(net_bridge_mcast_ctx* brmctx, const ethhdr* eth, const net_bridge_mdb_entry* mdb);
bool br_multicast_is_router(net_bridge_mcast_ctx* brmctx, const sk_buff* skb);
void br_multicast_flood(net_bridge_mdb_entry* mdst, sk_buff* skb, net_bridge_mcast_ctx* brmctx, bool local_rcv,
                        bool local_orig);
u32 br_multicast_ngroups_get(const net_bridge_mcast_port_ctx* pmctx);
// The IGMP/MLD statistics (kept while multicast_stats_enabled is on).
int br_multicast_init_stats(net_bridge* br);
void br_multicast_uninit_stats(net_bridge* br);
void br_multicast_count(net_bridge* br, const net_bridge_port* p, const sk_buff* skb, u8 type, u8 dir);
void br_multicast_err_count(const net_bridge* br, const net_bridge_port* p, be16 proto);
void br_multicast_get_stats(const net_bridge* br, const net_bridge_port* p, br_mcast_stats* dest);
// Snooping on and off, the all-snoopers groups, interval setters and the
// exported queries.
int br_multicast_toggle(net_bridge* br, unsigned long val, netlink_ext_ack* extack);
void br_multicast_join_snoopers(net_bridge* br);
void br_multicast_leave_snoopers(net_bridge* br);
int br_multicast_set_query_intvl(net_bridge_mcast_ctx* brmctx, unsigned long val);
int br_multicast_set_startup_query_intvl(net_bridge_mcast_ctx* brmctx, unsigned long val);
bool br_multicast_enabled(const net_device* dev);
bool br_multicast_has_router_adjacent(net_device* dev, int proto);
bool br_multicast_has_querier_adjacent(net_device* dev, int proto);
bool br_multicast_has_querier_anywhere(net_device* dev, int proto);
// One group key of br_multicast_list_adjacent's list; the caller frees it.
struct br_ip_list {
    list_head list;
    br_ip addr;
};
int br_multicast_list_adjacent(net_device* dev, list_head* list);
// Context life cycle and the per-VLAN switches.
void br_multicast_ctx_init(net_bridge* br, struct net_bridge_vlan* vlan, net_bridge_mcast_ctx* brmctx);
void br_multicast_ctx_deinit(net_bridge_mcast_ctx* brmctx);
void br_multicast_port_ctx_init(net_bridge_port* port, struct net_bridge_vlan* vlan,
                                net_bridge_mcast_port_ctx* pmctx);
void br_multicast_port_ctx_deinit(net_bridge_mcast_port_ctx* pmctx);
void br_multicast_enable_port_ctx(net_bridge_mcast_port_ctx* pmctx);
void br_multicast_disable_port_ctx(net_bridge_mcast_port_ctx* pmctx);
void br_multicast_toggle_one_vlan(struct net_bridge_vlan* vlan, bool on);
void br_multicast_update_vlan_mcast_ctx(struct net_bridge_vlan* v, u8 state);
int br_multicast_toggle_vlan_snooping(net_bridge* br, bool on, netlink_ext_ack* extack);
bool br_multicast_toggle_global_vlan(struct net_bridge_vlan* vlan, bool on);
int br_multicast_set_vlan_router(struct net_bridge_vlan* v, u8 mcast_router);
// Explicit host tracking.
void br_multicast_eht_clean_sets(net_bridge_port_group* pg);
int br_multicast_eht_set_hosts_limit(net_bridge_port* p, u32 eht_hosts_limit);
// The wake-up call.
int br_multicast_set_wakeupcall(net_bridge_port* p, unsigned long val);
void br_multicast_send_wakeupcall(timer* t);
void br_multicast_wakeupcall_rcv(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, sk_buff* skb,
                                 u16 vid);
// The querier state nest of link messages.
enum {
    BRIDGE_QUERIER_IP_ADDRESS = 1,
    BRIDGE_QUERIER_IP_PORT = 2,
    BRIDGE_QUERIER_IP_OTHER_TIMER = 3,
    BRIDGE_QUERIER_PAD = 4,
    BRIDGE_QUERIER_IPV6_ADDRESS = 5,
    BRIDGE_QUERIER_IPV6_PORT = 6,
    BRIDGE_QUERIER_IPV6_OTHER_TIMER = 7,
};
void br_multicast_read_querier(const br_mcast_querier* querier, br_mcast_querier* dest);
size_t br_multicast_querier_state_size();
int br_multicast_dump_querier_state(sk_buff* skb, const net_bridge_mcast_ctx* brmctx, int nest_attr);
bool br_multicast_router(const net_device* dev);
void br_multicast_ngroups_set_max(net_bridge_mcast_port_ctx* pmctx, u32 max);
u32 br_multicast_ngroups_get_max(const net_bridge_mcast_port_ctx* pmctx);
// The database records that the MDB requests make and remove, under the
// multicast lock.
net_bridge_mdb_entry* br_multicast_new_group(net_bridge* br, const br_ip* group);
net_bridge_port_group* br_multicast_new_port_group(net_bridge_port* port, const br_ip* group,
                                                    net_bridge_port_group* next, u8 flags, const u8* src,
                                                    u8 filter_mode, u8 rt_protocol, netlink_ext_ack* extack);
// Undoes a port group that was never linked into its entry.
void br_multicast_del_port_group(net_bridge_port_group* p);
void br_multicast_del_pg(net_bridge_mdb_entry* mp, net_bridge_port_group* pg, net_bridge_port_group** pp);
void br_multicast_host_join(net_bridge_mcast_ctx* brmctx, net_bridge_mdb_entry* mp, bool notify);
void br_multicast_host_leave(net_bridge_mdb_entry* mp, bool notify);
net_bridge_group_src* br_multicast_find_group_src(net_bridge_port_group* pg, const br_ip* ip);
net_bridge_group_src* br_multicast_new_group_src(net_bridge_port_group* pg, const br_ip* src_ip);
void br_multicast_del_group_src(net_bridge_group_src* src, bool fastleave);
// Unlinks a source without touching its S, G forwarding entry.
void __br_multicast_del_group_src(net_bridge_group_src* src);
void br_multicast_sg_add_exclude_ports(net_bridge_mdb_entry* star_mp, net_bridge_port_group* sg);
void br_multicast_star_g_host_state(net_bridge_mdb_entry* star_mp);
void br_multicast_star_g_handle_mode(net_bridge_port_group* pg, u8 filter_mode);

// ---- br_mdb.cpp (the MDB messages) ----
int br_mdb_add(net_device* dev, nlattr* tb[], u16 nlmsg_flags, netlink_ext_ack* extack);
int br_mdb_del(net_device* dev, nlattr* tb[], netlink_ext_ack* extack);
int br_mdb_dump(net_device* dev, sk_buff* skb, netlink_callback* cb);
// Announces a change of an entry's member (pg, or the host join when
// null) to RTNLGRP_MDB; type RTM_NEWMDB or RTM_DELMDB.
void br_mdb_notify(net_device* dev, net_bridge_mdb_entry* mp, net_bridge_port_group* pg, int type);
// Announces that a port became (RTM_NEWMDB) or stopped being (RTM_DELMDB)
// a multicast router port.
void br_rtr_notify(net_device* dev, net_bridge_mcast_port_ctx* pmctx, int type);
// The router ports of a bridge or VLAN context as MDBA_ROUTER, and its room.
int br_rports_fill_info(sk_buff* skb, const net_bridge_mcast_ctx* brmctx);
size_t br_rports_size(const net_bridge_mcast_ctx* brmctx);

// ---- br_arp_nd_proxy.cpp ----
void br_recalculate_neigh_suppress_enabled(net_bridge* br);
bool br_is_neigh_suppress_enabled(const net_bridge_port* p, u16 vid);
void br_do_proxy_suppress_arp(sk_buff* skb, net_bridge* br, u16 vid, net_bridge_port* p);
struct nd_msg;
const nd_msg* br_is_nd_neigh_msg(const sk_buff* skb, nd_msg* msg);
void br_do_suppress_nd(sk_buff* skb, net_bridge* br, u16 vid, net_bridge_port* p, const nd_msg* msg);

// ---- br_switchdev.cpp ----
int br_switchdev_port_vlan_add(net_device* dev, u16 vid, u16 flags, bool changed, netlink_ext_ack* extack);
int br_switchdev_port_vlan_del(net_device* dev, u16 vid);
int br_switchdev_port_offload(net_bridge_port* p, net_device* dev, const void* ctx, notifier_block* atomic_nb,
                              notifier_block* blocking_nb, bool tx_fwd_offload, netlink_ext_ack* extack);
void br_switchdev_port_unoffload(net_bridge_port* p, const void* ctx, notifier_block* atomic_nb,
                                 notifier_block* blocking_nb);
int br_switchdev_port_replay(net_bridge_port* p, net_device* dev, const void* ctx, notifier_block* atomic_nb,
                             notifier_block* blocking_nb, netlink_ext_ack* extack);
int br_switchdev_set_port_flag(net_bridge_port* p, unsigned long flags, unsigned long mask,
                               netlink_ext_ack* extack);
void br_switchdev_fdb_notify(net_bridge* br, const net_bridge_fdb_entry* fdb, int type);
void br_switchdev_mdb_notify(net_device* dev, net_bridge_mdb_entry* mp, net_bridge_port_group* pg, int type);
int br_switchdev_vlan_replay(net_device* br_dev, const void* ctx, bool adding, notifier_block* nb,
                             netlink_ext_ack* extack);
int br_switchdev_mdb_replay(net_device* br_dev, net_device* dev, const void* ctx, bool adding, notifier_block* nb,
                            netlink_ext_ack* extack);
int br_switchdev_fdb_replay(const net_device* br_dev, const void* ctx, bool adding, notifier_block* nb);
void br_fdb_offloaded_set(net_bridge* br, net_bridge_port* p, const unsigned char* addr, u16 vid, bool offloaded);
// Frame marks of the data path: the hardware domain a frame came from,
// the domains that forward it themselves, and whether a port may send it.
void nbp_switchdev_frame_mark(const net_bridge_port* p, sk_buff* skb);
void nbp_switchdev_frame_mark_tx_fwd_offload(const net_bridge_port* p, sk_buff* skb);
void nbp_switchdev_frame_mark_tx_fwd_to_hwdom(const net_bridge_port* p, sk_buff* skb);
bool nbp_switchdev_allowed_egress(const net_bridge_port* p, const sk_buff* skb);
bool br_switchdev_frame_uses_tx_fwd_offload(sk_buff* skb);
void br_switchdev_frame_set_offload_fwd_mark(sk_buff* skb);

ORVEK_C_END

inline bool br_vlan_is_master(const net_bridge_vlan* v) { return v->flags & BRIDGE_VLAN_INFO_MASTER; }
inline bool br_vlan_is_brentry(const net_bridge_vlan* v) { return v->flags & BRIDGE_VLAN_INFO_BRENTRY; }
// An entry the data path and dumps see: a port entry, or a master entry
// that is also a bridge entry.
inline bool br_vlan_should_use(const net_bridge_vlan* v)
{
    return !br_vlan_is_master(v) || br_vlan_is_brentry(v);
}
inline bool br_vlan_state_allowed(u8 state, bool learn)
{
    return state == BR_STATE_FORWARDING || (learn && state == BR_STATE_LEARNING);
}
inline net_bridge_vlan_group* br_vlan_group(const net_bridge* br) { return br->vlgrp; }
// Whether the port's state is kept per MSTI (the per-VLAN states decide).
inline bool br_mst_is_enabled_port(const net_bridge_port* p)
{
    return br_mst_is_used() && br_opt_get(p->br, BROPT_MST_ENABLED) && READ_ONCE(p->vlgrp);
}
inline net_bridge_vlan_group* nbp_vlan_group(const net_bridge_port* p) { return p->vlgrp; }
inline net_bridge_vlan_group* br_vlan_group_rcu(const net_bridge* br) { return rcu_dereference(br->vlgrp); }
inline net_bridge_vlan_group* nbp_vlan_group_rcu(const net_bridge_port* p) { return rcu_dereference(p->vlgrp); }
inline u16 br_get_pvid(const net_bridge_vlan_group* vg) { return vg ? READ_ONCE(vg->pvid) : 0; }
inline bool br_vlan_enabled_br(const net_bridge* br) { return br_opt_get(br, BROPT_VLAN_ENABLED); }

// Multicast contexts: a context is a VLAN context when it belongs to a VLAN
// entry; it is disabled while that entry lacks the multicast-enabled flag,
// and a VLAN bridge context is globally disabled while per-VLAN snooping is
// off or its VLAN's snooping switch is.
inline bool br_multicast_ctx_is_vlan(const net_bridge_mcast_ctx* brmctx) { return brmctx->vlan; }
inline bool br_multicast_port_ctx_is_vlan(const net_bridge_mcast_port_ctx* pmctx) { return pmctx->vlan; }
inline bool br_multicast_ctx_vlan_disabled(const net_bridge_mcast_ctx* brmctx)
{
    return br_multicast_ctx_is_vlan(brmctx) && !(brmctx->vlan->priv_flags & BR_VLFLAG_MCAST_ENABLED);
}
inline bool br_multicast_port_ctx_vlan_disabled(const net_bridge_mcast_port_ctx* pmctx)
{
    return br_multicast_port_ctx_is_vlan(pmctx) && !(pmctx->vlan->priv_flags & BR_VLFLAG_MCAST_ENABLED);
}
inline bool br_multicast_ctx_vlan_global_disabled(const net_bridge_mcast_ctx* brmctx)
{
    return br_multicast_ctx_is_vlan(brmctx) &&
           (!br_opt_get(brmctx->br, BROPT_MCAST_VLAN_SNOOPING_ENABLED) ||
            !(brmctx->vlan->priv_flags & BR_VLFLAG_GLOBAL_MCAST_ENABLED));
}
// A VLAN context runs only while per-VLAN snooping is on, the bridge's and
// ports' own contexts only while it is off.
inline bool br_multicast_ctx_matches_vlan_snooping(const net_bridge_mcast_ctx* brmctx)
{
    return br_opt_get(brmctx->br, BROPT_MCAST_VLAN_SNOOPING_ENABLED) == br_multicast_ctx_is_vlan(brmctx);
}
// The port (or its VLAN) is disabled: nothing is learned or sent there.
inline bool br_multicast_port_ctx_state_disabled(const net_bridge_mcast_port_ctx* pmctx)
{
    return pmctx->port->state == BR_STATE_DISABLED ||
           (br_multicast_port_ctx_is_vlan(pmctx) &&
            (br_multicast_port_ctx_vlan_disabled(pmctx) || pmctx->vlan->state == BR_STATE_DISABLED));
}
// The port (or its VLAN) sends no queries: disabled or blocking.
inline bool br_multicast_port_ctx_state_stopped(const net_bridge_mcast_port_ctx* pmctx)
{
    return br_multicast_port_ctx_state_disabled(pmctx) || pmctx->port->state == BR_STATE_BLOCKING ||
           (br_multicast_port_ctx_is_vlan(pmctx) && pmctx->vlan->state == BR_STATE_BLOCKING);
}
inline bool br_multicast_ctx_has_rport(const net_bridge_mcast_ctx* brmctx)
{
    return !hlist_empty(&brmctx->ip4_mc_router_list) || !hlist_empty(&brmctx->ip6_mc_router_list);
}
// Whether the switch forwards this frame itself (the tag then stays).

// Converts between clock ticks and BPDU time units (1/256 s).
inline u16 br_ticks_to_bpdu(unsigned long t) { return u16((256ul * t) / HZ); }
inline unsigned long br_bpdu_to_ticks(u16 v) { return (unsigned long)(v * HZ + 255) / 256; }

}  // namespace orvek
