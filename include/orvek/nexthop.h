// Nexthop objects: nexthops that user space creates by id through the
// nexthop messages, single (a gateway and device, a blackhole, an FDB
// nexthop) or groups of singles with weights, and that routes reference by
// id. Each namespace keeps its objects in an id tree and its single bodies
// in a device hash.
//
// Locking: every change runs under the RTNL; forwarding reads bodies and
// group tables under RCU, which are replaced by publishing a new pointer.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip_fib.h>
#include <orvek/list.h>
#include <orvek/notifier.h>
#include <orvek/rbtree.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

struct net;
struct net_device;
struct sk_buff;
struct nlmsghdr;
struct netlink_ext_ack;
struct nexthop;

// The message header after the netlink header (struct nhmsg, 8 bytes).
struct nhmsg {
    u8 nh_family;
    u8 nh_scope;
    u8 nh_protocol;
    u8 resvd;
    u32 nh_flags;
};
static_assert(sizeof(nhmsg) == 8);

// One member of a group attribute (struct nexthop_grp, 8 bytes).
struct nexthop_grp {
    u32 id;
    u8 weight;
    u8 resvd1;
    u16 resvd2;
};
static_assert(sizeof(nexthop_grp) == 8);

// Group types.
enum : u16 {
    NEXTHOP_GRP_TYPE_MPATH = 0,
    NEXTHOP_GRP_TYPE_RES = 1,
};
constexpr u16 NEXTHOP_GRP_TYPE_MAX = 1;

// Nexthop message attributes.
enum : int {
    NHA_UNSPEC = 0,
    NHA_ID = 1,
    NHA_GROUP = 2,
    NHA_GROUP_TYPE = 3,
    NHA_BLACKHOLE = 4,
    NHA_OIF = 5,
    NHA_GATEWAY = 6,
    NHA_ENCAP_TYPE = 7,
    NHA_ENCAP = 8,
    NHA_GROUPS = 9,
    NHA_MASTER = 10,
    NHA_FDB = 11,
    NHA_RES_GROUP = 12,
    NHA_RES_BUCKET = 13,
};
constexpr int NHA_MAX = 13;

// Resilient group parameters (nested in NHA_RES_GROUP).
enum : int {
    NHA_RES_GROUP_PAD = 0,
    NHA_RES_GROUP_BUCKETS = 1,
    NHA_RES_GROUP_IDLE_TIMER = 2,
    NHA_RES_GROUP_UNBALANCED_TIMER = 3,
    NHA_RES_GROUP_UNBALANCED_TIME = 4,
};
constexpr int NHA_RES_GROUP_MAX = 4;

// One bucket (nested in NHA_RES_BUCKET).
enum : int {
    NHA_RES_BUCKET_PAD = 0,
    NHA_RES_BUCKET_INDEX = 1,
    NHA_RES_BUCKET_IDLE_TIME = 2,
    NHA_RES_BUCKET_NH_ID = 3,
};
constexpr int NHA_RES_BUCKET_MAX = 3;

// The body of a single object.
struct nexthop_single {
    hlist_node dev_hash;  // in the namespace's device hash unless FDB
    nexthop* nh_parent;
    u8 family;
    bool reject_nh;
    bool fdb_nh;
    // The nexthop of the object's family; both start with their
    // fib_nh_common.
    union {
        fib_nh nh4;
        fib6_nh nh6;
    };
};

// The common part of a single body's nexthop, whichever its family.
inline fib_nh_common* nh_info_nhc(nexthop_single* nhi)
{
    return nhi->family == 10 ? &nhi->nh6.nh_common : &nhi->nh4.nh_common;
}

struct nh_res_table;

// A member of a group.
struct nh_grp_entry {
    nexthop* nh;  // holds a reference
    u8 weight;    // 1 to 255
    atomic_t hthr_upper_bound;
    list_head uw_nh_entry;  // on the resilient table's underweight list
    u16 count_buckets;
    u16 wants_buckets;
    list_head nh_list;  // on the member's list of group entries
    nexthop* nh_parent;
};

// The body of a group; always allocated with a spare of the same capacity.
struct nh_grp_table {
    nh_grp_table* spare;
    u16 num_nh;
    bool is_multipath;
    bool hash_threshold;
    bool resilient;
    bool fdb_nh;
    bool has_v4;
    nh_res_table* res_table;
    nh_grp_entry nh_entries[];
};

// A bucket of a resilient table.
struct nh_res_bucket {
    nh_grp_entry* nh_entry;  // published for readers
    unsigned long used_time;
    unsigned long migrated_time;
    bool occupied;
    u8 nh_flags;
};

// The bucket table of a resilient group, shared by its two tables.
struct nh_res_table {
    struct net* net;
    u32 nhg_id;
    delayed_work upkeep_dw;
    list_head uw_nh_entries;
    unsigned long unbalanced_since;
    u32 idle_timer;
    u32 unbalanced_timer;
    u16 num_nh_buckets;
    nh_res_bucket nh_buckets[];
};

struct nexthop {
    rb_node rb_link;  // in the namespace's id tree
    list_head fi_list;   // IPv4 users (fib_info nh_list)
    list_head f6i_list;  // IPv6 route users
    list_head fdb_list;  // reserved for FDB users
    list_head grp_list;  // group entries that have this object as member
    struct net* net;
    u32 id;
    u8 protocol;
    u8 nh_flags;
    bool is_group;
    refcount_t refcnt;
    rcu_head rcu;
    union {
        nexthop_single* nhi;
        nh_grp_table* nh_grp;
    };  // published for readers
};

// The nexthop state of a namespace.
struct netns_nexthop {
    rb_root root;  // the objects by id
    hlist_head* devhash;  // NH_DEV_HASHSIZE heads
    unsigned int seq;     // never 0
    u32 last_id_allocated;
    blocking_notifier_head notifier_chain;
};
constexpr unsigned NH_DEV_HASHSIZE = 256;

// Kernel notifier events and the record they carry.
enum nexthop_event_type : unsigned long {
    NEXTHOP_EVENT_DEL = 0,
    NEXTHOP_EVENT_REPLACE = 1,
    NEXTHOP_EVENT_RES_TABLE_PRE_REPLACE = 2,
    NEXTHOP_EVENT_BUCKET_REPLACE = 3,
};
enum nh_notifier_info_type : u8 {
    NH_NOTIFIER_INFO_TYPE_SINGLE = 0,
    NH_NOTIFIER_INFO_TYPE_GRP = 1,
    NH_NOTIFIER_INFO_TYPE_RES_TABLE = 2,
    NH_NOTIFIER_INFO_TYPE_RES_BUCKET = 3,
};
struct nh_notifier_single_info {
    net_device* dev;
    u8 gw_family;
    union {
        be32 ipv4;
        in6_addr ipv6;
    };
    u8 is_reject : 1;
    u8 is_fdb : 1;
    u8 has_encap : 1;
    u32 id;  // of the member, in group bodies
};
struct nh_notifier_grp_entry_info {
    u8 weight;
    u32 id;
    nh_notifier_single_info nh;
};
struct nh_notifier_grp_info {
    u16 num_nh;
    bool is_fdb;
    nh_notifier_grp_entry_info nh_entries[];
};
struct nh_notifier_res_bucket_info {
    u16 bucket_index;
    unsigned int idle_timer_ms;
    bool force;
    nh_notifier_single_info old_nh;
    nh_notifier_single_info new_nh;
};
struct nh_notifier_res_table_info {
    u16 num_nh_buckets;
    nh_notifier_single_info nhs[];
};
struct nh_notifier_info {
    struct net* net;
    netlink_ext_ack* extack;
    u32 id;
    nh_notifier_info_type type;
    union {
        nh_notifier_single_info* nh;
        nh_notifier_grp_info* nh_grp;
        nh_notifier_res_table_info* nh_res_table;
        nh_notifier_res_bucket_info* nh_res_bucket;
    };
};

// Who asked for a change: the requester and its message, or nothing for
// changes the kernel makes itself.
struct nh_nl_info {
    const nlmsghdr* nlh;
    struct net* nl_net;
    u32 portid;
};

ORVEK_C_BEGIN
netns_nexthop* net_nexthop(const struct net* net);

// ---- Objects (under the RTNL, or RCU for lookups) ----
nexthop* nexthop_find_by_id(struct net* net, u32 id);
inline bool nexthop_get(nexthop* nh) { return refcount_inc_not_zero(&nh->refcnt); }
void nexthop_put(nexthop* nh);
// The single object carrying the traffic of a flow with a 31-bit hash.
nexthop* nexthop_select_path(nexthop* nh, int hash);
// Paths of a route using nh: 1, or the members of a multipath group.
int nexthop_num_path(const nexthop* nh);
// The nexthop of path nhsel (a single's own, or a group member's), IPv4 or
// IPv6, or null when there is no such path. An IPv4 route through an IPv6
// nexthop sends to its IPv6 gateway, as a route with an IPv6 via does.
fib_nh_common* nexthop_fib_nhc(nexthop* nh, int nhsel);
// A blackhole single, or a group of one blackhole member.
bool nexthop_is_blackhole(const nexthop* nh);
// Fills res's nexthop through the object's selection.
void nexthop_path_fib_result(fib_result* res, int hash);
int fib_check_nexthop(nexthop* nh, u8 scope, netlink_ext_ack* extack);
// The checks an IPv6 route (cfg, or none) applies to the object it names: 0 or -EINVAL.
int fib6_check_nexthop(nexthop* nh, fib6_config* cfg, netlink_ext_ack* extack);
void remove_nexthop(struct net* net, nexthop* nh, const nh_nl_info* nlinfo);

// ---- Netlink handlers and notifications ----
int rtm_new_nexthop(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack);
int rtm_del_nexthop(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack);
int rtm_get_nexthop(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack);
int rtm_dump_nexthop(sk_buff* skb, netlink_callback* cb);
void nexthop_notify(int event, nexthop* nh, const nh_nl_info* info);

// ---- Drivers ----
int register_nexthop_notifier(struct net* net, notifier_block* nb, netlink_ext_ack* extack);
int unregister_nexthop_notifier(struct net* net, notifier_block* nb);
void nexthop_set_hw_flags(struct net* net, u32 id, bool offload, bool trap);
void nexthop_flush_dev(net_device* dev, unsigned long event);
// Resilient groups: a bucket's hardware flags, and the buckets a driver
// saw traffic on (a bitmap of num_buckets bits).
void nexthop_bucket_set_hw_flags(struct net* net, u32 id, u16 bucket_index, bool offload, bool trap);
void nexthop_res_grp_activity_update(struct net* net, u32 id, u16 num_buckets, const unsigned long* activity);
int rtm_get_nexthop_bucket(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack);
int rtm_dump_nexthop_bucket(sk_buff* skb, netlink_callback* cb);

// Start-up: the handlers, the per-namespace state and the device notifier.
int nexthop_init();
ORVEK_C_END

}  // namespace orvek
