// The IPv6 area of a network namespace: the net.ipv6 settings and their
// sysctl tables, the per-device configuration defaults, the address hash,
// the route state (tables, special entries, garbage collection), the
// counter blocks, the reassembly directory and the kernel sockets of
// neighbour discovery, MLD and TCP.
//
// Each block is written by the start-up of the part that owns it (named
// beside it) and read by the rest of the IPv6 layer. Fields that the packet
// paths read are changed under RTNL and read as single loads; the lists and
// tables name their own lock.
#pragma once

#include <orvek/atomic.h>
#include <orvek/list.h>
#include <orvek/spinlock.h>
#include <orvek/timer.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

struct ctl_table;
struct ctl_table_header;
struct dst_ops;
struct fib6_info;
struct fib6_table;
struct fib_notifier_ops;
struct fib_rules_ops;
struct fqdir;
struct inet_peer_base;
struct ioam6_pernet_data;
struct ipv6_devconf;
struct proc_dir_entry;
struct rt6_info;
struct rt6_statistics;
struct seg6_pernet_data;
struct sock;
struct ipstats_mib;
struct icmpv6_mib;
struct icmpv6msg_mib;
struct udp6_mib;

// The namespace's address-label table (readers under RCU, writers under
// lock); seq counts successful additions.
struct ip6addrlbl_table {
    list_head head;
    spinlock_t lock;
    u32 seq;
};

struct netns_ipv6 {
    // ---- net.ipv6 (start-up defaults, the per-namespace table) ----
    u8 sysctl_bindv6only;
    u8 sysctl_anycast_src_echo_reply;
    u8 sysctl_flowlabel_consistency;
    u8 sysctl_auto_flowlabels;  // 0 off, 1 opt-out, 2 opt-in, 3 forced
    u8 sysctl_fwmark_reflect;
    u8 sysctl_flowlabel_state_ranges;
    u8 sysctl_ip_nonlocal_bind;
    u8 sysctl_multipath_hash_policy;  // 0 to 3
    u8 sysctl_fib_notify_on_flag_change;
    int sysctl_idgen_retries;
    int sysctl_idgen_delay;  // jiffies
    int sysctl_flowlabel_reflect;  // bits 0 to 2
    int sysctl_max_dst_opts_cnt;
    int sysctl_max_hbh_opts_cnt;
    int sysctl_max_dst_opts_len;
    int sysctl_max_hbh_opts_len;
    u32 sysctl_multipath_hash_fields;
    int sysctl_seg6_flowlabel;
    u32 sysctl_ioam6_id;       // 24 bits
    u64 sysctl_ioam6_id_wide;  // 56 bits

    // ---- net.ipv6.icmp (ICMPv6's settings) ----
    int sysctl_icmpv6_ratelimit;  // jiffies
    u8 sysctl_icmpv6_echo_ignore_all;
    u8 sysctl_icmpv6_echo_ignore_multicast;
    u8 sysctl_icmpv6_echo_ignore_anycast;
    u8 sysctl_icmpv6_error_anycast_as_unicast;
    // One bit per ICMPv6 type: the types that are rate-limited. The sysctl
    // reaches the map through the pointer, set to the namespace's own.
    unsigned long icmpv6_ratemask[256 / (8 * sizeof(unsigned long))];
    unsigned long* icmpv6_ratemask_ptr;

    // ---- The sysctl tables registered for the namespace ----
    ctl_table_header* sysctl_hdr;        // "net/ipv6"
    ctl_table_header* sysctl_route_hdr;  // "net/ipv6/route"
    ctl_table_header* sysctl_icmp_hdr;   // "net/ipv6/icmp"
    ctl_table_header* sysctl_frags_hdr;  // the reassembly values in "net/ipv6"
    ctl_table* sysctl_table;             // the copy behind sysctl_hdr (null in the initial namespace)

    // ---- Address configuration ----
    ipv6_devconf* devconf_all;   // "net/ipv6/conf/all"
    ipv6_devconf* devconf_dflt;  // "net/ipv6/conf/default"
    // The address hash: 256 buckets of inet6_ifaddr, changed under
    // addrconf_hash_lock with bottom halves disabled, read under RCU.
    hlist_head* inet6_addr_lst;
    spinlock_t addrconf_hash_lock;
    delayed_work addr_chk_work;  // the lifetime pass
    atomic_t dev_addr_genid;     // raised on every address change a dump could miss
    ip6addrlbl_table addrlbl_table;

    // ---- Routing ----
    dst_ops* ip6_dst_ops;  // the namespace's copy of the IPv6 route-entry operations
    fib6_info* fib6_null_entry;
    rt6_info* ip6_null_entry;
    rt6_info* ip6_prohibit_entry;
    rt6_info* ip6_policy_failed_entry;
    rt6_info* ip6_blackhole_entry;
    fib6_table* fib6_main_tbl;
    fib6_table* fib6_local_tbl;
    hlist_head* fib_table_hash;  // 256 buckets, bucket = id & 0xff
    list_head fib6_walkers;        // fib6_walker_lock
    spinlock_t fib6_walker_lock;  // bottom halves disabled
    spinlock_t fib6_gc_lock;      // one collection pass at a time, with the two below
    timer ip6_fib_timer;          // fib6_gc_lock
    atomic_t ip6_rt_gc_expire;
    unsigned long ip6_rt_last_gc;  // fib6_gc_lock
    rt6_statistics* rt6_stats;
    atomic_t fib6_sernum;  // route cookies: 1 at start, wraps from 0x7fffffff to 1
    fib_rules_ops* fib6_rules_ops;
    bool fib6_has_custom_rules;
    unsigned int fib6_rules_require_fldissect;
    unsigned int fib6_routes_require_src;
    inet_peer_base* peers;
    fib_notifier_ops* notifier_ops;
    // net.ipv6.route
    int sysctl_flush_delay;
    int ip6_rt_max_size;
    int ip6_rt_gc_min_interval;  // jiffies
    int ip6_rt_gc_timeout;
    int ip6_rt_gc_interval;
    int ip6_rt_gc_elasticity;
    int ip6_rt_mtu_expires;
    int ip6_rt_min_advmss;
    u8 skip_notify_on_dev_down;

    // ---- Reassembly ----
    struct fqdir* fqdir;

    // ---- Flow labels ----
    // Set once a label owned by a process, user or socket, or carrying
    // options, is made in the namespace.
    u8 has_exclusive_labels;

    // ---- Counters (layouts in snmp6.h) and /proc/net/dev_snmp6 ----
    udp6_mib* udp_stats_in6;
    udp6_mib* udplite_stats_in6;
    ipstats_mib* ipstats;
    icmpv6_mib* icmpv6_stats;
    icmpv6msg_mib* icmpv6msg_stats;
    proc_dir_entry* proc_net_devsnmp6;

    // ---- Kernel sockets ----
    sock* nd_control_socket;  // every ND message is sent from it
    sock* igmp_sk;         // every MLD message is sent from it
    sock* mc_autojoin_sk;  // joins of addresses with IFA_F_MCAUTOJOIN
    sock* tcp_sk;          // resets and ACKs without a full socket

    // ---- Segment routing and IOAM ----
    seg6_pernet_data* seg6_data;
    ioam6_pernet_data* ioam6_data;
};

}  // namespace orvek
