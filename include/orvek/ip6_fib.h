// The IPv6 routing records: routes (`fib6_info`) and their nexthops
// (`fib6_nh`), the FIB6 tree (`fib6_node`) and tables (`fib6_table`), the
// route entries handed to packets and sockets (`rt6_info`), lookup results,
// walkers, route requests and the route flags.
//
// Locking: a table's lock (taken with bottom halves disabled) serialises
// its writers, and the single exception lock nests inside it; lookups read
// the tree under RCU. A route is freed after a grace period once its last
// reference goes; the tree holds one while the route is linked.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/dst.h>
#include <orvek/in6.h>
#include <orvek/inetpeer.h>
#include <orvek/ip_fib.h>
#include <orvek/list.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>

namespace orvek {

struct fib6_node;
struct fib6_table;
struct inet6_dev;
struct net;
struct net_device;
struct nexthop;
struct nlattr;
struct nlmsghdr;
struct rt6_exception_bucket;
struct rt6_info;

// ---- Route flags and types ----

// The IPv6 route flags beyond those of route_abi.h (RTF_UP, RTF_GATEWAY,
// RTF_REJECT), as the published route headers number them.
constexpr u32 RTF_DYNAMIC = 0x00000010;
constexpr u32 RTF_MODIFIED = 0x00000020;
constexpr u32 RTF_DEFAULT = 0x00010000;
constexpr u32 RTF_ALLONLINK = 0x00020000;
constexpr u32 RTF_ADDRCONF = 0x00040000;
constexpr u32 RTF_PREFIX_RT = 0x00080000;
constexpr u32 RTF_ANYCAST = 0x00100000;
constexpr u32 RTF_NONEXTHOP = 0x00200000;
constexpr u32 RTF_EXPIRES = 0x00400000;
constexpr u32 RTF_ROUTEINFO = 0x00800000;
constexpr u32 RTF_CACHE = 0x01000000;
constexpr u32 RTF_FLOW = 0x02000000;
constexpr u32 RTF_POLICY = 0x04000000;
constexpr u32 RTF_PREF_MASK = 0x18000000;
constexpr u32 RTF_PCPU = 0x40000000;
constexpr u32 RTF_LOCAL = 0x80000000;
// The RFC 4191 router preference in RTF_PREF_MASK.
constexpr u32 RTF_PREF(unsigned pref) { return u32(pref) << 27; }
constexpr unsigned ICMPV6_ROUTER_PREF_LOW = 0x3, ICMPV6_ROUTER_PREF_MEDIUM = 0x0, ICMPV6_ROUTER_PREF_HIGH = 0x1,
                   ICMPV6_ROUTER_PREF_INVALID = 0x2;

// Type 12: a reject type answered with destination unreachable, code 5.
constexpr u8 RTN_POLICY_FAILED = RTN_POLICY_REJECT;

// Route protocol of router-learned routes.
constexpr u8 RTPROT_RA = 9;

// ---- Keys, nexthops and routes ----

// A prefix.
struct rt6key {
    in6_addr addr;
    int plen;
};

// An IPv6 nexthop: embedded in a route without a nexthop object, or inside
// an IPv6 nexthop object.
struct fib6_nh {
    fib_nh_common nh_common;
    // The nexthop's cached route clone (one CPU), swapped atomically.
    rt6_info** pcpu_routes;
    // Exception table; bit 0 set: flushed, no new entries.
    rt6_exception_bucket* exception_bucket;
};

// One route.
struct fib6_info {
    fib6_table* table;
    fib6_info* next;   // RCU: next route of the node, ascending metric
    fib6_node* node;   // RCU: none while not in a tree
    // The multipath sibling ring, or the nexthop object's IPv6 users.
    list_head siblings;
    unsigned int sibling_count;
    refcount_t refcnt;
    unsigned long expires;  // with RTF_EXPIRES
    hlist_node gc_link;
    metrics_block* metrics;  // shared read-only default_metrics without own metrics
    rt6key dst;
    u32 flags;  // RTF_*
    rt6key src;
    rt6key prefsrc;
    u32 metric;
    u8 protocol;
    u8 type;  // RTN_*
    u8 offload;
    u8 trap;
    u8 offload_failed;
    u8 should_flush : 1;
    u8 dst_nocount : 1;
    u8 dst_nopolicy : 1;
    u8 destroying : 1;
    rcu_head rcu;
    nexthop* nh;        // nexthop object, or none
    struct fib6_nh fib6_nh[];  // zero or one
};

// Bits of fib6_node::flags.
constexpr u16 FIB6_NODE_TABLE_ROOT = 0x1, FIB6_NODE_ROOT = 0x2, FIB6_NODE_RTINFO = 0x4;

// One tree node.
struct fib6_node {
    fib6_node* parent;
    fib6_node* left;
    fib6_node* right;
    fib6_node* subtree;  // source-prefix tree
    fib6_info* leaf;
    u16 bit;
    u16 flags;
    int sernum;  // route cookie
    fib6_info* rr_ptr;
    rcu_head rcu;
};

// Bit 0 of fib6_table::flags.
constexpr u32 RT6_TABLE_HAS_DFLT_ROUTER = 0x1;

// One routing table. lock (bottom halves off) serialises the tree's
// writers and guards the flags, the change count and the expiring routes;
// lookups read the tree under RCU.
struct fib6_table {
    hlist_node tb6_hlist;  // in the namespace's table hash (RTNL, read under RCU)
    u32 id;
    spinlock_t lock;
    fib6_node root;       // lock for writers; RCU
    inet_peer_base peers;
    u32 flags;            // lock: RT6_TABLE_*
    u32 fib_seq;          // lock: counts the changes notifier dumps check
    hlist_head gc_list;   // lock: the routes with an expiry or exceptions to age
};

// The namespace's route counters, in the order /proc/net/rt6_stats prints.
struct rt6_statistics {
    u32 fib_nodes;
    u32 fib_route_nodes;
    u32 fib_rt_entries;
    u32 fib_rt_cache;
    u32 fib_discarded_routes;
    atomic_t fib_rt_alloc;
};

// ---- Route entries ----

struct rt6_info {
    dst_entry dst;
    fib6_info* from;  // RCU, counted
    int sernum;       // non-zero: valid while the namespace counter has this value
    rt6key dst_key;
    rt6key src_key;
    in6_addr gateway;
    inet6_dev* idev;
    u32 flags;  // RTF_*
    u16 nfheader_len;
};

inline rt6_info* dst_rt6_info(dst_entry* dst) { return reinterpret_cast<rt6_info*>(dst); }

// ---- Lookups ----

constexpr int RT6_LOOKUP_F_IFACE = 0x00000001;
constexpr int RT6_LOOKUP_F_REACHABLE = 0x00000002;
constexpr int RT6_LOOKUP_F_HAS_SADDR = 0x00000004;
constexpr int RT6_LOOKUP_F_SRCPREF_TMP = 0x00000008;
constexpr int RT6_LOOKUP_F_SRCPREF_PUBLIC = 0x00000010;
constexpr int RT6_LOOKUP_F_SRCPREF_COA = 0x00000020;
constexpr int RT6_LOOKUP_F_IGNORE_LINKSTATE = 0x00000040;
constexpr int RT6_LOOKUP_F_DST_NOREF = 0x00000080;

struct fib6_result {
    fib6_nh* nh;
    fib6_info* f6i;
    u32 fib6_flags;
    u8 fib6_type;
    rt6_info* rt6;
};

// ---- Walkers ----

enum : int {
    FWS_S = 0,  // source tree first
    FWS_L = 1,
    FWS_R = 2,
    FWS_C = 3,  // collect: visit the node's routes
    FWS_U = 4,
};

struct fib6_walker {
    list_head lh;
    fib6_node* root;
    fib6_node* node;
    fib6_info* leaf;
    int state;
    unsigned int skip;
    unsigned int count;
    unsigned int skip_in_node;
    int (*func)(fib6_walker* w);
    void* args;
};

// ---- Route requests ----

// Who asked for a change: the request header (none for kernel-made
// routes), the namespace, the port id, and whether fib6_add and fib6_del
// skip the netlink notification or the in-kernel notifiers.
struct nl_info {
    const nlmsghdr* nlh;
    struct net* nl_net;
    u32 portid;
    u8 skip_notify : 1;
    u8 skip_notify_kernel : 1;
};

struct fib6_config {
    u32 fc_table;
    u32 fc_metric;
    int fc_dst_len;
    int fc_src_len;
    int fc_ifindex;
    u32 fc_flags;
    u32 fc_protocol;
    u16 fc_type;
    u16 fc_delete_all_nh : 1;
    u16 fc_ignore_dev_down : 1;
    u32 fc_nh_id;
    in6_addr fc_dst;
    in6_addr fc_src;
    in6_addr fc_prefsrc;
    in6_addr fc_gateway;
    unsigned long fc_expires;
    nlattr* fc_mx;
    int fc_mx_len;
    int fc_mp_len;
    nlattr* fc_mp;
    nl_info fc_nlinfo;
    nlattr* fc_encap;
    u16 fc_encap_type;
    bool fc_is_fdb;
};

}  // namespace orvek
