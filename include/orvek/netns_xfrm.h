// The IPsec layer's per-namespace state: the security association and
// security policy databases and the settings.
//
// Locking: every policy change holds `policy_lock`, every state change
// `state_lock`, both with bottom halves disabled. The packet paths read
// the tables without a lock, under RCU, and retry a lookup when
// `table_generation` (policies) or `state_hash_generation` (states) moved:
// each is odd while a resize or a rebuild is moving chains.
#pragma once

#include <orvek/list.h>
#include <orvek/mutex_types.h>
#include <orvek/seqlock.h>
#include <orvek/spinlock_types.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

struct dst_ops;
struct ctl_table_header;

// One direction's by-selector table: the bucket array (mask + 1 heads) and
// the prefix lengths from which a selector counts as exact.
struct xfrm_policy_hash {
    hlist_head* table;
    unsigned int mask;
    u8 dst_bits4;
    u8 src_bits4;
    u8 dst_bits6;
    u8 src_bits6;
};

// The thresholds key managers set, in local and remote terms, and the work
// that rebuilds the tables with them; `lock` makes the four read together.
struct xfrm_policy_hthresh {
    work_struct work;
    seqlock_t lock;
    u8 local_bits4;
    u8 remote_bits4;
    u8 local_bits6;
    u8 remote_bits6;
};

struct netns_xfrm {
    // The security association database: every state (and walk cursor) on
    // `state_all`, and four tables of `state_hmask` + 1 chains each, all
    // under `state_lock`; `state_hash_generation` is odd while a resize
    // moves states.
    list_head state_all;
    hlist_head* state_by_dst;
    hlist_head* state_by_src;
    hlist_head* state_by_spi;
    hlist_head* state_by_seq;
    unsigned int state_hmask;
    unsigned int state_num;
    work_struct state_hash_work;
    seqcount_t state_hash_generation;
    spinlock_t state_lock;
    // The net.core xfrm_* settings and their registered table.
    u32 sysctl_aevent_etime;
    u32 sysctl_aevent_rseqth;
    int sysctl_larval_drop;
    int sysctl_acq_expires;
    struct ctl_table_header* sysctl_hdr;
    // The event socket of a netlink key manager, or null; replay notices
    // go out only while it has listeners.
    struct sock* netlink_socket;

    // The security policy database: the lists, tables and counts below
    // change under `policy_lock` (bottom halves off); the packet paths look
    // policies up without it, retrying while `table_generation` moved.
    list_head all_policies;     // policy_lock: every policy, newest first, and walkers
    hlist_head* index_table;    // policy_lock: by index
    unsigned int index_mask;    // policy_lock
    u32 index_generator;        // policy_lock; advances by 8
    list_head inexact_lists[3];            // policy_lock
    xfrm_policy_hash selector_tables[3];   // policy_lock
    unsigned int policy_counts[6];  // policy_lock: main 0-2, then socket 0-2
    work_struct resize_work;
    xfrm_policy_hthresh threshold_work;
    list_head bin_list;         // policy_lock
    u8 default_action[3];       // 1 block, 2 accept; read without a lock
    seqcount_t table_generation;  // written in a rebuild under xfrm_hash_resize_mutex
    mutex xfrm_cfg_mutex;       // the key managers' configuration requests
    spinlock_t policy_lock;

    // The namespace's copies of the IPv4 and IPv6 route operations of
    // bundle entries, and their gc_thresh sysctl tables.
    dst_ops* xdst_ops4;
    dst_ops* xdst_ops6;
    struct ctl_table_header* xfrm4_hdr;
    struct ctl_table_header* xfrm6_hdr;
};

}  // namespace orvek
