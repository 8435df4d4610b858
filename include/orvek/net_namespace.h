// Network namespaces: one instance of the network stack each, the records
// through which networking code keeps state per namespace, creation by clone
// and unshare, batched teardown on the "netns" workqueue, and the "net"
// namespace file.
//
// Locking: pernet_ops_rwsem is held for writing while records are registered
// or unregistered (and while the initial namespace is set up), for reading
// while a namespace is created or a batch torn down; it is taken before the
// RTNL. net_rwsem guards net_namespace_list against writers; readers walk it
// under RCU, under net_rwsem for reading or under pernet_ops_rwsem for
// writing.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/idr.h>
#include <orvek/list.h>
#include <orvek/llist.h>
#include <orvek/mutex.h>
#include <orvek/netns_bpf.h>
#include <orvek/netns_ipv6.h>
#include <orvek/netns_xfrm.h>
#include <orvek/notifier.h>
#include <orvek/ns_common.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/rwsem.h>
#include <orvek/seqlock.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>
#include <orvek/uidgid.h>
#include <orvek/xarray.h>

namespace orvek {

struct ctl_table_header;
struct ipv4_devconf;
struct ra_entry;
struct key_tag;
struct nf_hook_entries;
struct nf_logger;
struct net_device;
struct proc_dir_entry;
struct proc_ns_operations;
struct sock;
struct tcp_congestion_ops;
struct tcp_fastopen_context;
struct ucounts;
struct udp_table;
struct user_namespace;

// The per-namespace pointer table. Word 0 is its length in words (header
// included), words 1 and 2 the RCU record that frees a replaced table, and
// the words from NET_GENERIC_FIRST_ID on the registrants' pointers, indexed
// by their ids. Replaced under pernet_ops_rwsem, read under RCU.
constexpr unsigned NET_GENERIC_FIRST_ID = 3;
struct net_generic_table {
    union {
        unsigned int len;
        void* len_word;
    };
    rcu_head rcu;
    void* ptr[];  // ptr[id - NET_GENERIC_FIRST_ID]
};
static_assert(sizeof(net_generic_table) == NET_GENERIC_FIRST_ID * sizeof(void*));

struct inet_hashinfo;

// TCP's TIME_WAIT row, one per namespace (in its IPv4 record): the
// minisockets scheduled, the connection tables the namespace's TCP uses and
// the most minisockets it may keep.
struct inet_timewait_death_row {
    refcount_t tw_refcount;  // 1 plus the scheduled minisockets
    inet_hashinfo* hashinfo;
    int sysctl_max_tw_buckets;
};

struct net {
    // Keeps the memory alive (not the stack); at zero the namespace is
    // queued for its final free.
    refcount_t passive;
    // The device-list sequence: 1 at setup, raised by the device core on
    // every change of the list, skipping 0.
    unsigned int dev_base_seq;
    list_head list;       // in net_namespace_list, under net_rwsem
    list_head exit_list;  // a batch handed to exit hooks
    llist_node defer_free_list;
    llist_node cleanup_list;
    key_tag* key_domain;      // the tag that scopes keys to this namespace
    user_namespace* user_ns;  // owner; one reference held
    struct ucounts* ucounts;  // the charge of one network namespace
    idr netns_ids;            // ids of peer namespaces, under nsid_lock
    spinlock_t nsid_lock;     // taken with bottom halves disabled
    ns_common ns;             // the namespace file; ns.count is the use count
    u32 hash_mix;             // random, mixed into per-namespace hashes
    u64 net_cookie;           // unique per namespace, from 1
    struct net_generic_table* gen;  // RCU-protected
    // The namespace's /proc/net tree and its "stat" directory (procfs's).
    proc_dir_entry* proc_net;
    proc_dir_entry* proc_net_stat;
    // The device core's tables (RTNL for changes, RCU for readers): the
    // devices in registration order, the name and index hashes (256 buckets
    // each, made by the device core's per-namespace set-up), the index map
    // and the last index handed out, and the namespace's notifier chain.
    list_head dev_base_head;
    hlist_head* dev_name_head;
    hlist_head* dev_index_head;
    xarray dev_by_index;
    u32 dev_index_cursor;
    raw_notifier_head netdev_chain;
    // Devices of this namespace whose unregistration has not finished.
    atomic_t dev_unreg_count;
    struct net_device* loopback_dev;
    // The namespace's NETLINK_ROUTE kernel socket (rtnetlink's).
    struct sock* rtnl;
    // The flow-dissector and socket-lookup program hooks (BPF's).
    netns_bpf bpf;
    // Core defaults.
    int sysctl_somaxconn;
    u8 sysctl_txrehash;
    mutex ra_mutex;  // IPv4 router-alert sockets
    // IPv4 settings read outside the IPv4 code.
    struct {
        // net.ipv4.tcp_timestamps: 0 off, 1 on with random per-connection
        // offsets, 2 on without offsets; TCP's per-namespace start-up sets
        // the default (1).
        u8 sysctl_tcp_timestamps;
        // net.ipv4.tcp_migrate_req: requests of a closing listener move to
        // another member of its SO_REUSEPORT group.
        u8 sysctl_tcp_migrate_req;
        // The AF_INET defaults of every namespace (set by its per-namespace
        // start-up): the ephemeral range (low in bits 0-15, high in bits
        // 16-31, written under its sequence lock), the ports never chosen
        // automatically (a 65536-bit map, or null), the first port an
        // unprivileged binder may take, and the switches of binding,
        // path-MTU discovery, source re-selection and early demultiplexing.
        seqlock_t ip_local_ports_lock;
        u32 ip_local_ports_range;
        unsigned long* sysctl_local_reserved_ports;
        int sysctl_ip_prot_sock;
        u8 sysctl_ip_nonlocal_bind;
        u8 sysctl_ip_no_pmtu_disc;
        u8 sysctl_ip_dynaddr;
        u8 sysctl_ip_default_ttl;
        u8 sysctl_ip_fwd_update_priority;
        u8 sysctl_ip_early_demux;
        u8 sysctl_udp_early_demux;
        u8 sysctl_tcp_early_demux;
        u8 sysctl_udp_l3mdev_accept;
        // Raw sockets not bound to a device also receive what came through
        // a device enslaved to a layer-3 master.
        u8 sysctl_raw_l3mdev_accept;
        int sysctl_udp_wmem_min;
        int sysctl_udp_rmem_min;
        // Slots of the UDP table of namespaces created from this one (0:
        // they share the global table).
        unsigned int sysctl_udp_child_hash_entries;
        u8 sysctl_tcp_l3mdev_accept;
        u8 sysctl_nexthop_compat_mode;
        u8 sysctl_fib_notify_on_flag_change;
        // Read by the route layer.
        u8 sysctl_fwmark_reflect;
        u8 sysctl_fib_multipath_use_neigh;
        u8 sysctl_fib_multipath_hash_policy;
        int sysctl_igmp_max_memberships;
        int sysctl_igmp_max_msf;
        u8 sysctl_igmp_llm_reports;
        int sysctl_igmp_qrv;
        // The rest of the net.ipv4 table: the bind switch, the port range's
        // parity warning (logged once per namespace), and the TCP settings,
        // stored here and set by TCP's per-namespace start-up (0 until then):
        // the default congestion control, the Fast Open key context and the
        // count of Fast Open black-hole detections are TCP's.
        u8 sysctl_ip_autobind_reuse;
        bool ip_local_ports_parity_warned;
        // TCP's TIME_WAIT row (its limit is the tcp_max_tw_buckets setting).
        inet_timewait_death_row tcp_death_row;
        u8 sysctl_tcp_ecn;
        u8 sysctl_tcp_ecn_fallback;
        u8 sysctl_tcp_fwmark_accept;
        u8 sysctl_tcp_mtu_probing;
        int sysctl_tcp_base_mss;
        int sysctl_tcp_min_snd_mss;
        int sysctl_tcp_mtu_probe_floor;
        int sysctl_tcp_probe_threshold;
        u32 sysctl_tcp_probe_interval;
        struct tcp_congestion_ops* tcp_congestion_control;
        int sysctl_tcp_keepalive_time;
        u8 sysctl_tcp_keepalive_probes;
        int sysctl_tcp_keepalive_intvl;
        u8 sysctl_tcp_syn_retries;
        u8 sysctl_tcp_synack_retries;
        u8 sysctl_tcp_syncookies;
        int sysctl_tcp_reordering;
        u8 sysctl_tcp_retries1;
        u8 sysctl_tcp_retries2;
        u8 sysctl_tcp_orphan_retries;
        int sysctl_tcp_fin_timeout;
        unsigned int sysctl_tcp_notsent_lowat;
        u8 sysctl_tcp_tw_reuse;
        int sysctl_tcp_max_syn_backlog;
        int sysctl_tcp_fastopen;
        struct tcp_fastopen_context* tcp_fastopen_ctx;
        int sysctl_tcp_fastopen_blackhole_timeout;
        atomic_t tfo_active_disable_times;
        unsigned long tfo_active_disable_stamp;  // jiffies of the last disable
        u8 sysctl_tcp_sack;
        u8 sysctl_tcp_window_scaling;
        u8 sysctl_tcp_early_retrans;
        u8 sysctl_tcp_recovery;
        u8 sysctl_tcp_thin_linear_timeouts;
        u8 sysctl_tcp_slow_start_after_idle;
        u8 sysctl_tcp_retrans_collapse;
        u8 sysctl_tcp_stdurg;
        u8 sysctl_tcp_rfc1337;
        u8 sysctl_tcp_abort_on_overflow;
        u8 sysctl_tcp_fack;
        int sysctl_tcp_max_reordering;
        u8 sysctl_tcp_dsack;
        u8 sysctl_tcp_app_win;
        int sysctl_tcp_adv_win_scale;
        u8 sysctl_tcp_frto;
        u8 sysctl_tcp_nometrics_save;
        u8 sysctl_tcp_no_ssthresh_metrics_save;
        u8 sysctl_tcp_moderate_rcvbuf;
        u8 sysctl_tcp_tso_win_divisor;
        u8 sysctl_tcp_workaround_signed_windows;
        int sysctl_tcp_limit_output_bytes;
        int sysctl_tcp_challenge_ack_limit;
        // The challenge-ACK budget of the current second (seconds of jiffies).
        u32 tcp_challenge_timestamp;
        u32 tcp_challenge_count;
        u8 sysctl_tcp_min_tso_segs;
        u8 sysctl_tcp_tso_rtt_log;
        int sysctl_tcp_min_rtt_wlen;
        u8 sysctl_tcp_autocorking;
        int sysctl_tcp_invalid_ratelimit;
        int sysctl_tcp_pacing_ss_ratio;
        int sysctl_tcp_pacing_ca_ratio;
        int sysctl_tcp_wmem[3];
        int sysctl_tcp_rmem[3];
        unsigned long sysctl_tcp_comp_sack_delay_ns;
        unsigned long sysctl_tcp_comp_sack_slack_ns;
        u8 sysctl_tcp_comp_sack_nr;
        u8 sysctl_tcp_backlog_ack_defer;
        u8 sysctl_tcp_reflect_tos;
        unsigned int sysctl_tcp_child_ehash_entries;
        u8 sysctl_tcp_plb_enabled;
        u8 sysctl_tcp_plb_idle_rehash_rounds;
        u8 sysctl_tcp_plb_rehash_rounds;
        u8 sysctl_tcp_plb_suspend_rto_sec;
        int sysctl_tcp_plb_cong_thresh;
        u8 sysctl_tcp_syn_linear_timeouts;
        u8 sysctl_tcp_shrink_window;
        u8 sysctl_tcp_pingpong_thresh;
        // The kernel socket through which addresses configured with
        // auto-join join their multicast group (IGMP's per-namespace state).
        struct sock* mc_autojoin_sock;
        // The ping-socket group range (low, high group ids), under its lock.
        seqlock_t ping_group_range_lock;
        kgid_t ping_group_range[2];
        // The UDP table of this namespace's sockets.
        struct udp_table* udp_table;
        // The IPv4 counter blocks (zeroed, one instance each).
        void* mib_tcp;
        void* mib_ip;
        void* mib_net;
        void* mib_udp;
        void* mib_udplite;
        void* mib_icmp;
        void* mib_icmpmsg;
        // The "all" and "default" per-device configuration blocks and the
        // "ip_forward" table (the IPv4 address code's per-namespace state).
        struct ipv4_devconf* devconf_all;
        struct ipv4_devconf* devconf_dflt;
        struct ctl_table_header* forw_hdr;
        // The device-address generation: raised on every address change a
        // dump could miss and by the FIB's address and device events, so
        // that next hops recompute their cached preferred sources.
        atomic_t dev_addr_genid;
        // The IPv4 reassembly directory and its "net/ipv4" sysctl table.
        struct fqdir* fqdir;
        struct ctl_table_header* frags_hdr;
        // The "net/ipv4" table of the namespace's settings.
        struct ctl_table_header* ipv4_hdr;
        // The router-alert sockets (readers under RCU, writers under ra_mutex).
        struct ra_entry* ra_chain;
        // net.ipv4.ip_forward_use_pmtu: forwarded packets use learned path MTUs.
        u8 sysctl_ip_fwd_use_pmtu;
        // ICMP's settings (defaults from ICMP's per-namespace start-up): echo
        // and probe answering, error sourcing, the per-destination interval
        // (ticks) and the limited types, and the namespace token bucket (its
        // refill rate, capacity, credit and last refill time in ticks).
        u8 sysctl_icmp_echo_ignore_all;
        u8 sysctl_icmp_echo_enable_probe;
        u8 sysctl_icmp_echo_ignore_broadcasts;
        u8 sysctl_icmp_ignore_bogus_error_responses;
        u8 sysctl_icmp_errors_use_inbound_ifaddr;
        int sysctl_icmp_ratelimit;
        int sysctl_icmp_ratemask;
        int sysctl_icmp_msgs_per_sec;
        int sysctl_icmp_msgs_burst;
        atomic_t icmp_global_credit;
        atomic_t icmp_global_stamp;
    } ipv4;
    // The IPv6 layer's state (netns_ipv6.h).
    netns_ipv6 ipv6;
    // The IPsec layer's policy and state databases (netns_xfrm.h).
    netns_xfrm xfrm;
    // The netfilter hook heads (each an nf_hook_entries array or null;
    // changed under the hook registration mutex, read under RCU), the
    // namespace's /proc/net/netfilter directory, the logger bound to each
    // family and the "net/netfilter/nf_log" table.
    struct {
        struct nf_hook_entries* hooks_ipv4[5];
        struct nf_hook_entries* hooks_ipv6[5];
        struct nf_hook_entries* hooks_arp[3];
        struct nf_hook_entries* hooks_bridge[5];
        proc_dir_entry* proc_netfilter;
        const struct nf_logger* nf_loggers[11];
        struct ctl_table_header* nf_log_dir_header;
        struct ctl_table_header* nf_lwtnl_dir_header;
    } nf;
};

// One per registering subsystem or driver; static and owned by it.
struct pernet_operations {
    list_head list;
    int (*init)(struct net* net);
    void (*pre_exit)(struct net* net);
    void (*exit)(struct net* net);
    void (*exit_batch)(list_head* net_exit_list);
    // With the RTNL held; the devices put on dev_kill_list are unregistered
    // together afterwards.
    void (*exit_batch_under_rtnl)(list_head* net_exit_list, list_head* dev_kill_list);
    // Where registration writes the record's index in every namespace's
    // generic table, or null.
    unsigned int* id;
    // The size of the zeroed per-namespace block (with id set), or 0.
    size_t size;
};

ORVEK_C_BEGIN
extern struct net init_net;
extern list_head net_namespace_list;
extern rwsem net_rwsem;
extern rwsem pernet_ops_rwsem;
extern const proc_ns_operations netns_file_ops;

// The network namespace of the running task.
struct net* current_net();

// Start-up, before any initcall: the cache, the "netns" workqueue and the
// initial namespace. Panics on failure.
void net_ns_init();

// Registration runs the record's init in every live namespace (in list
// order) and in every later one; on a failure in any namespace the ones it
// already set up are torn down by it and nothing stays registered. Subsystem
// records run before every device record at setup and after them at
// teardown. 0 or a negative error; may sleep.
[[nodiscard]] int register_pernet_subsys(pernet_operations* ops);
[[nodiscard]] int register_pernet_device(pernet_operations* ops);
// Runs the record's exit hooks in every live namespace and gives its index
// back.
void unregister_pernet_subsys(pernet_operations* ops);
void unregister_pernet_device(pernet_operations* ops);
// Returns once every registration, creation and cleanup batch running at
// the call has finished.
void net_ns_barrier();

// The clone and unshare hook: the old namespace with one more use reference
// without CLONE_NEWNET, else a new one (-ENOSPC past the user namespace's
// limit, -ENOMEM, or the error of a record's init).
struct net* copy_net_ns(unsigned long flags, user_namespace* user_ns, struct net* old_net);
// The namespace of a "net" namespace file, with a use reference: -EBADF for
// a closed descriptor, -EINVAL for any other file.
struct net* get_net_ns_by_fd(int fd);
// The namespace of the process with that id in the caller's pid namespace,
// with a use reference; -ESRCH when there is none or it has no set.
struct net* get_net_ns_by_pid(int pid);
// The namespace file of the same namespace with a use reference, unless it
// is dying (-EINVAL).
ns_common* get_net_ns(ns_common* ns);
// The ids user and group 0 map to in the owner (each only if mapped); 0 and
// 0 for a null namespace.
void net_ns_get_ownership(const struct net* net, kuid_t* uid, kgid_t* gid);
// The use count reached 0: queues the namespace for cleanup.
void __put_net(struct net* net);
// Releases one passive reference; at zero the namespace waits for its free
// at the next cleanup run.
void net_passive_dec(struct net* net);
// net_passive_dec unless net is null.
void net_drop_ns(struct net* net);

// Namespace ids: the small numbers under which a namespace knows its peers.
// The id net knows peer by, or -1 (NETNSA_NSID_NOT_ASSIGNED).
int peernet2id(const struct net* net, struct net* peer);
bool peernet_has_id(const struct net* net, struct net* peer);
// The id, assigning the lowest free one (and announcing it) when peer has
// none; -1 when either namespace is dying or no id can be had.
int peernet2id_alloc(struct net* net, struct net* peer, gfp_t gfp);
// The peer stored under id, with a use reference, or null.
struct net* get_net_ns_by_id(const struct net* net, int id);
ORVEK_C_END

inline struct net* get_net(struct net* net)
{
    refcount_inc(&net->ns.count);
    return net;
}

// Takes a use reference unless the namespace is dying; whether it did.
[[nodiscard]] inline bool get_net_unless_dead(struct net* net) { return refcount_inc_not_zero(&net->ns.count); }

inline void put_net(struct net* net)
{
    if (refcount_dec_and_test(&net->ns.count))
        __put_net(net);
}

inline void net_passive_inc(struct net* net) { refcount_inc(&net->passive); }

inline bool net_eq(const struct net* a, const struct net* b) { return a == b; }

// The block a record with an id keeps in the namespace, under RCU or with
// the record registered.
inline void* net_generic(const struct net* net, unsigned int id)
{
    struct net_generic_table* ng = rcu_dereference(net->gen);
    return ng->ptr[id - NET_GENERIC_FIRST_ID];
}

// p moved from the initial namespace to the same place in net, when it
// points into the initial namespace (a per-namespace table's fields).
inline void* net_relocate(struct net* net, void* p)
{
    char* c = static_cast<char*>(p);
    char* base = reinterpret_cast<char*>(&init_net);
    if (c < base || c >= base + sizeof(init_net))
        return p;
    return reinterpret_cast<char*>(net) + (c - base);
}
// The namespace's root user (invalid when the namespace maps no root).
inline kuid_t net_root_uid(struct net* net) { return make_kuid(net->user_ns, 0); }

}  // namespace orvek
