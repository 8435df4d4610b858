// The IPv4 forwarding information base: routing tables (LC-tries of route
// aliases), the shared route attributes (fib_info) with their nexthops, the
// description of one route change (fib_config) and the result of a lookup.
//
// Locking: every change runs under the RTNL; lookups run under RCU and take
// no lock. fib_info links in the global hashes are also guarded by the FIB
// info lock (bottom halves off).
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/dst.h>
#include <orvek/fib_notifier.h>
#include <orvek/flow.h>
#include <orvek/gfp.h>
#include <orvek/in6.h>
#include <orvek/inetdevice.h>
#include <orvek/list.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/route_abi.h>
#include <orvek/types.h>

namespace orvek {

struct net;
struct net_device;
struct nlattr;
struct nlmsghdr;
struct netlink_ext_ack;
struct lwtunnel_state;
struct metrics_block;
struct nexthop;
struct fib_rule;
struct fib_rules_ops;
struct rtable;
struct fnhe_hash_bucket;
struct sk_buff;
struct notifier_block;
struct seq_file;
struct netlink_callback;
struct rtentry;
struct sock;

// Route types, protocols, table ids, scopes, attributes and the route
// message header are the user-visible ones of <orvek/route_abi.h>.

// Nexthop flags (the route messages' rtnh_flags and rtm_flags low byte).
constexpr u32 RTNH_F_DEAD = 0x01;
constexpr u32 RTNH_F_PERVASIVE = 0x02;
constexpr u32 RTNH_F_ONLINK = 0x04;
constexpr u32 RTNH_F_OFFLOAD = 0x08;
constexpr u32 RTNH_F_LINKDOWN = 0x10;
constexpr u32 RTNH_F_UNRESOLVED = 0x20;
constexpr u32 RTNH_F_TRAP = 0x40;
// Bits that do not count when two fib_infos or nexthops are compared.
constexpr u32 RTNH_COMPARE_MASK = RTNH_F_DEAD | RTNH_F_LINKDOWN | RTNH_F_OFFLOAD | RTNH_F_TRAP;

// Route message flags above the nexthop byte.
constexpr u32 RTM_F_NOTIFY = 0x100;
constexpr u32 RTM_F_CLONED = 0x200;
constexpr u32 RTM_F_EQUALIZE = 0x400;
constexpr u32 RTM_F_PREFIX = 0x800;
constexpr u32 RTM_F_LOOKUP_TABLE = 0x1000;
constexpr u32 RTM_F_FIB_MATCH = 0x2000;
constexpr u32 RTM_F_OFFLOAD = 0x4000;
constexpr u32 RTM_F_TRAP = 0x8000;
constexpr u32 RTM_F_OFFLOAD_FAILED = 0x20000000;

// One entry of a multipath attribute (struct rtnexthop, 8 bytes), followed
// by its own attributes.
struct rtnexthop {
    u16 rtnh_len;
    u8 rtnh_flags;
    u8 rtnh_hops;
    s32 rtnh_ifindex;
};
static_assert(sizeof(rtnexthop) == 8);
constexpr int RTNH_ALIGNTO = 4;
constexpr int rtnh_align(int len) { return (len + RTNH_ALIGNTO - 1) & ~(RTNH_ALIGNTO - 1); }
constexpr int RTNH_LENGTH = rtnh_align(int(sizeof(rtnexthop)));
inline bool rtnh_ok(const rtnexthop* rtnh, int remaining)
{
    return remaining >= int(sizeof(*rtnh)) && rtnh->rtnh_len >= sizeof(*rtnh) && rtnh->rtnh_len <= remaining;
}
inline const rtnexthop* rtnh_next(const rtnexthop* rtnh, int* remaining)
{
    int total = rtnh_align(rtnh->rtnh_len);
    *remaining -= total;
    return reinterpret_cast<const rtnexthop*>(reinterpret_cast<const char*>(rtnh) + total);
}
inline const nlattr* rtnh_attrs(const rtnexthop* rtnh)
{
    return reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(rtnh) + RTNH_LENGTH);
}

// The RTA_VIA payload header: family then address bytes.
struct rtvia {
    u16 rtvia_family;
    u8 rtvia_addr[];
};

// The description of one route change. Addresses in network order.
struct fib_config {
    u8 fc_dst_len;
    u8 fc_dscp;
    u8 fc_protocol;
    u8 fc_scope;
    u8 fc_type;
    u8 fc_gw_family;  // 0, 2 or 10
    u32 fc_table;
    be32 fc_dst;
    union {
        be32 fc_gw4;
        in6_addr fc_gw6;
    };
    int fc_oif;
    u32 fc_flags;
    u32 fc_priority;
    be32 fc_prefsrc;
    u32 fc_nh_id;
    const nlattr* fc_mx;  // nested metrics payload
    const rtnexthop* fc_mp;
    int fc_mx_len;
    int fc_mp_len;
    u32 fc_flow;
    u32 fc_nlflags;
    struct {
        const nlmsghdr* nlh;
        struct net* nl_net;
        u32 portid;
        bool skip_notify;
        bool skip_notify_kernel;
    } fc_nlinfo;
    const nlattr* fc_encap;
    u16 fc_encap_type;
};

// The family-independent part of a nexthop.
struct fib_nh_common {
    net_device* nhc_dev;  // holds a device reference while set
    int nhc_oif;
    u8 nhc_scope;
    u8 nhc_family;     // of the record: 2 or 10
    u8 nhc_gw_family;  // 0 none, 2, 10
    u8 nhc_flags;
    lwtunnel_state* nhc_lwtstate;
    union {
        be32 ipv4;
        in6_addr ipv6;
    } nhc_gw;
    int nhc_weight;  // 1 to 256
    atomic_t nhc_upper_bound;  // multipath hash threshold, -1 unusable
    // Cached routes: one output entry per CPU and one input entry, each
    // holding a reference, replaced by compare-and-exchange (route.h).
    rtable** nhc_pcpu_rth_output;
    rtable* nhc_rth_input;
    fnhe_hash_bucket* nhc_exceptions;  // next-hop exception table, made on first use
};

struct fib_info;

// An IPv4 nexthop inside a fib_info.
struct fib_nh {
    fib_nh_common nh_common;
    hlist_node nh_hash;  // in the device hash while linked with a device
    fib_info* nh_parent;
    u32 nh_tclassid;
    be32 nh_saddr;   // cached preferred source
    int nh_saddr_genid;
};

// Attributes shared by every route alias that has them.
struct fib_info {
    hlist_node fib_hash;
    hlist_node fib_lhash;
    list_head nh_list;  // on the nexthop object's list of users
    struct net* fib_net;
    refcount_t fib_treeref;  // one per alias
    refcount_t fib_clntref;  // the tree's plus one per counted lookup
    u32 fib_flags;
    u8 fib_dead;
    u8 fib_protocol;
    u8 fib_scope;
    u8 fib_type;
    be32 fib_prefsrc;
    u32 fib_tb_id;
    u32 fib_priority;
    metrics_block* fib_metrics;
    int fib_nhs;
    bool fib_nh_is_v6;
    bool nh_updated;
    bool pfsrc_removed;
    nexthop* nh;
    rcu_head rcu;
    fib_nh fib_nhv[];  // the inline nexthops
};

// One routing table. The trie is the table's own (inline) or the main
// table's while the local table is merged into it.
struct fib_table {
    hlist_node tb_hlist;
    u32 tb_id;
    int tb_num_default;
    rcu_head rcu;
    unsigned long* tb_data;  // the trie root vector in use
    unsigned long __data[];  // the own root vector, when there is one
};

// The result of a successful lookup.
struct fib_result {
    be32 prefix;
    u8 prefixlen;
    u8 nh_sel;
    u8 type;
    u8 scope;
    u32 tclassid;
    u8 dscp;
    fib_nh_common* nhc;
    fib_info* fi;
    fib_table* table;
    hlist_head* fa_head;
};

// A route as handed to the route messages and the hardware flags.
struct fib_route_info {
    fib_info* fi;
    u32 tb_id;
    be32 dst;
    u8 dst_len;
    u8 dscp;
    u8 type;
    u8 offload : 1;
    u8 trap : 1;
    u8 offload_failed : 1;
};

// The FIB notifier records of the IPv4 family.
struct fib_entry_notifier_info {
    fib_notifier_info info;
    u32 dst;  // host order
    int dst_len;
    fib_info* fi;
    u8 dscp;
    u8 type;
    u32 tb_id;
};
struct fib_nh_notifier_info {
    fib_notifier_info info;
    fib_nh* nh;
};

// What a route dump asks for.
struct fib_dump_filter {
    u32 table_id;
    bool filter_set;
    bool dump_routes;
    bool dump_exceptions;
    u8 protocol;
    u8 rt_type;
    unsigned int flags;
    net_device* dev;
};

// The IPv4 FIB state of a namespace.
struct netns_fib {
    hlist_head* fib_table_hash;  // 256 buckets, by the low 8 bits of the id
    fib_table* fib_main;
    fib_table* fib_default;
    fib_rules_ops* rules_ops;  // the IPv4 policy rules
    bool fib_has_custom_rules;  // set for good by the first rule request
    bool fib_has_custom_local_routes;
    int fib_num_tclassid_users;
    int fib_rules_require_fldissect;  // rules matching on protocol or ports
    u32 fib_multipath_hash_fields;
    unsigned int fib_seq;  // FIB change counter, under the RTNL
    fib_notifier_ops* notifier_ops;
    struct sock* fibnl;  // the NETLINK_FIB_LOOKUP kernel socket
};
constexpr unsigned FIB_TABLE_HASHSZ = 256;

// The type table: a lookup's error for a route of each type, and the
// smallest scope such a route may have.
struct fib_prop {
    int error;
    u8 scope;
};
extern const fib_prop fib_props[RTN_MAX + 1];

ORVEK_C_BEGIN
// ---- Per-namespace state ----
netns_fib* net_fib(const struct net* net);

// ---- Notifier (family 2 of the FIB notifier chain) ----
int call_fib4_notifier(notifier_block* nb, fib_event_type event_type, fib_notifier_info* info);
// Under the RTNL: stamps family 2, counts the change and runs the chain.
int call_fib4_notifiers(struct net* net, fib_event_type event_type, fib_notifier_info* info);
unsigned int fib4_seq_read(struct net* net);
int fib4_dump(struct net* net, notifier_block* nb, netlink_ext_ack* extack);
int fib4_notifier_init(struct net* net);
void fib4_notifier_exit(struct net* net);

// ---- Metrics ----
// A new metrics block (count 1) from a nested RTA_METRICS payload, the
// shared default block when fc_mx is null, or an error pointer.
metrics_block* ip_fib_metrics_init(const nlattr* fc_mx, int fc_mx_len, netlink_ext_ack* extack);
// Drops one reference of a block made by ip_fib_metrics_init.
void ip_fib_metrics_put(metrics_block* m);
int rtm_getroute_parse_ip_proto(const nlattr* attr, u8* ip_proto, u8 family, netlink_ext_ack* extack);

// ---- fib_info and nexthops ----
// A fib_info with one tree reference for the caller (new or shared), or an
// error pointer. Under the RTNL.
fib_info* fib_create_info(fib_config* cfg, netlink_ext_ack* extack);
void fib_release_info(fib_info* fi);
void free_fib_info(fib_info* fi);
int fib_nh_init(struct net* net, fib_nh* nh, const fib_config* cfg, int nh_weight, netlink_ext_ack* extack);
void fib_nh_release(struct net* net, fib_nh* nh);
int fib_nh_common_init(struct net* net, fib_nh_common* nhc, const nlattr* encap, u16 encap_type, void* cfg,
                       gfp_t gfp_flags, netlink_ext_ack* extack);
void fib_nh_common_release(fib_nh_common* nhc);
// The nexthop part of a route message, shared by both families' route messages: the gateway
// (RTA_GATEWAY, or RTA_VIA for an IPv6 gateway of another family), the output device unless
// skipped and the encapsulation, with the nexthop flags collected into *flags; and one rtnexthop
// record of a multipath nest. 0 or -EMSGSIZE.
int fib_nexthop_info(sk_buff* skb, const fib_nh_common* nhc, u8 rt_family, unsigned char* flags, bool skip_oif);
int fib_add_nexthop(sk_buff* skb, const fib_nh_common* nhc, int nh_weight, u8 rt_family, u32 nh_tclassid);
int fib_check_nh(struct net* net, fib_nh* nh, u32 table, u8 scope, netlink_ext_ack* extack);
// 0 when the request's nexthops match, 1 when not, -EINVAL when malformed.
int fib_nh_match(struct net* net, fib_config* cfg, fib_info* fi, netlink_ext_ack* extack);
bool fib_metrics_match(fib_config* cfg, fib_info* fi);
inline void fib_info_hold(fib_info* fi) { refcount_inc(&fi->fib_clntref); }
inline void fib_info_put(fib_info* fi)
{
    if (refcount_dec_and_test(&fi->fib_clntref))
        free_fib_info(fi);
}
// Path count: nexthops, or 1 / the group's members for an object.
int fib_info_num_path(const fib_info* fi);
fib_nh_common* fib_info_nhc(fib_info* fi, int nhsel);

// ---- Path selection and nexthop events (under the RTNL) ----
void fib_rebalance(fib_info* fi);
void fib_select_multipath(fib_result* res, int hash);
// Completes an output lookup's result: the multipath path (hashing the flow
// or the packet), the default gateway, a missing source in fl4. Under RCU.
void fib_select_path(struct net* net, fib_result* res, ipv4_flow* fl4, const sk_buff* skb);
// Picks among the default routes of res's leaf by the gateways' ARP state.
void fib_select_default(const ipv4_flow* flp, fib_result* res);
// 0 when a live nexthop on dev has gateway gw, else -1.
int ip_fib_check_default(be32 gw, net_device* dev);
// The number of fib_infos that became dead (or came back).
int fib_sync_down_dev(net_device* dev, unsigned long event, bool force);
int fib_sync_down_addr(net_device* dev, be32 local);
int fib_sync_up(net_device* dev, unsigned char nh_flags);
void fib_sync_mtu(net_device* dev, u32 orig_mtu);
be32 fib_info_update_nhc_saddr(struct net* net, fib_nh_common* nhc, unsigned char scope);
be32 fib_result_prefsrc(struct net* net, fib_result* res);

// ---- Trie tables ----
void fib_trie_init();
fib_table* fib_trie_table(u32 id, fib_table* alias);
// 0 with res filled, a reject type's error, or -EAGAIN when nothing
// matches. Under RCU.
int fib_table_lookup(fib_table* tb, const ipv4_flow* flp, fib_result* res, int fib_flags);
int fib_table_insert(struct net* net, fib_table* tb, fib_config* cfg, netlink_ext_ack* extack);
int fib_table_delete(struct net* net, fib_table* tb, fib_config* cfg, netlink_ext_ack* extack);
void fib_free_table(fib_table* tb);
// Announces again (RTM_NEWROUTE, replace) every route whose fib_info has
// nh_updated set; info is the request's fc_nlinfo. Under the RTNL.
void fib_info_notify_update(struct net* net, const void* info);

// Dumps tb's routes as RTM_NEWROUTE messages, resuming at cb->args[2..5];
// the buffer length or a negative error.
int fib_table_dump(fib_table* tb, sk_buff* skb, netlink_callback* cb, fib_dump_filter* filter);
// Strict parsing of a route dump request (header and attributes) into filter: 0 or an error with
// the reason in the callback's extack. Under the RTNL.
int ip_valid_fib_dump_req(struct net* net, const nlmsghdr* nlh, fib_dump_filter* filter, netlink_callback* cb);

// ---- Route requests ----
// Decodes an RTA_VIA payload into cfg's gateway.
int fib_gw_from_via(fib_config* cfg, const nlattr* nla, netlink_ext_ack* extack);

// SIOCADDRT / SIOCDELRT with the caller's route record copied in; the
// record's device name is still the caller's.
int ip_rt_ioctl(struct net* net, unsigned int cmd, const rtentry* rt);

// ---- Tables of a namespace ----
fib_table* fib_new_table(struct net* net, u32 id);
fib_table* fib_get_table(struct net* net, u32 id);
// Records the offload, trap and offload-failed flags a driver reports for
// the route fri describes (nothing when no route matches), and announces
// the change as the namespace's "fib_notify_on_flag_change" asks.
void fib_alias_hw_flags_set(struct net* net, const fib_route_info* fri);
// Gives the local table a trie of its own (once); 0 or -ENOMEM.
int fib_unmerge(struct net* net);
// Through the policy rules once the namespace has custom ones; without
// them the main table (then the default one when main is missing or
// answers -EAGAIN). -ENETUNREACH when nothing matches. Under RCU.
int fib_lookup(struct net* net, const ipv4_flow* flp, fib_result* res, unsigned int flags);
// The policy-rule walk for an IPv4 flow: 0 with res filled (its class id
// the matching rule's), a rule's or a table's error, or -ENETUNREACH when
// no rule answers.
int __fib_lookup(struct net* net, const ipv4_flow* flp, fib_result* res, unsigned int flags);
// True for a rule of the default kind: no selectors, "to table" 253, 254
// or 255.
bool fib4_rule_default(const fib_rule* rule);
void ip_fib_init();

// ---- Address routes ----
void fib_add_ifaddr(in_ifaddr* ifa);
// Moves ifa's prefix route to priority new_metric (RTNL).
void fib_modify_prefix_metric(in_ifaddr* ifa, u32 new_metric);
void fib_del_ifaddr(in_ifaddr* ifa, in_ifaddr* iprim);
void fib_flush(struct net* net);

// Reverse-path check of a received packet's source on dev (RCU): 1 when
// the source is reachable on this very link, 0 when accepted, or -EINVAL
// / -EXDEV; *itag gets the realms.
// The address of this host a received packet was sent to (RCU).
be32 fib_compute_spec_dst(sk_buff* skb);
int fib_validate_source(sk_buff* skb, be32 src, be32 dst, u8 dscp, int oif, net_device* dev, in_device* idev,
                        u32* itag);

// ---- Address types ----
unsigned int inet_addr_type_table(struct net* net, be32 addr, u32 tb_id);
unsigned int inet_addr_type(struct net* net, be32 addr);
unsigned int inet_dev_addr_type(struct net* net, const net_device* dev, be32 addr);
unsigned int inet_addr_type_dev_table(struct net* net, const net_device* dev, be32 addr);
ORVEK_C_END

}  // namespace orvek
