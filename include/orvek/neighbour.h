// Neighbour tables: per family, a map from protocol addresses of directly
// attached hosts to link-layer addresses, per device, with the resolution
// state machine (solicitations, queued packets, aging) and the output
// functions a route's next hop sends through.
//
// Locking: the table lock (writer, bottom halves off) guards the hash
// chains, the GC and managed lists and the parameter-set list; readers walk
// the chains under RCU. Each entry's own lock guards its state, address,
// pending queue, timer and flags, and is taken inside the table lock when
// both are needed. The state timer holds one reference while pending.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/jiffies.h>
#include <orvek/list.h>
#include <orvek/notifier.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/rtnetlink_abi.h>
#include <orvek/seqlock.h>
#include <orvek/skbuff.h>
#include <orvek/spinlock.h>
#include <orvek/timer.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

struct net;
struct net_device;
struct netlink_ext_ack;
struct neighbour;
struct neigh_table;
struct pneigh_entry;
struct seq_file;
struct ctl_table;

// State groups.
constexpr u8 NUD_TIMED = NUD_RESOLVING | NUD_CONFIRMED | NUD_WAITING | NUD_PROBING;                  // 0x1b
constexpr u8 NUD_USABLE = NUD_PERMANENT | NUD_NO_RESOLVE | NUD_CONFIRMED | NUD_PROBING | NUD_AGED | NUD_WAITING;  // 0xde
constexpr u8 NUD_SETTLED = NUD_PERMANENT | NUD_NO_RESOLVE | NUD_CONFIRMED;                         // 0xc2
// States in which sending needs no event.
constexpr u8 NUD_SEND_NOW = NUD_SETTLED | NUD_WAITING | NUD_PROBING;                               // 0xda

// Entry flags: message flags in bits 0-7, extended flags shifted by 8.
constexpr u32 NTF_EXT_SHIFT = 8;
constexpr u32 NTF_MANAGED_ENTRY = NTF_EXT_MANAGED_ENTRY << NTF_EXT_SHIFT;
constexpr u32 NTF_LOCKED_ENTRY = NTF_EXT_LOCKED_ENTRY << NTF_EXT_SHIFT;

// Update flags of neigh_update.
constexpr u32 NEIGH_UPD_OVERRIDE = 0x01;
constexpr u32 NEIGH_UPD_WEAK_OVERRIDE = 0x02;
constexpr u32 NEIGH_UPD_OVERRIDE_ROUTER = 0x04;
constexpr u32 NEIGH_UPD_USE = 0x08;
constexpr u32 NEIGH_UPD_MANAGED = 0x10;
constexpr u32 NEIGH_UPD_EXT_LEARNED = 0x20;
constexpr u32 NEIGH_UPD_ROUTER = 0x40;
constexpr u32 NEIGH_UPD_ADMIN = 0x80;

// Registry slots.
enum { NEIGH_TBL_ARP = 0, NEIGH_TBL_ND = 1, NEIGH_TBL_SLOTS = 3, NEIGH_TBL_LINK = 3 };

// Indices of neigh_parms::values.
enum neigh_var_index {
    NEIGH_VAR_MCAST_SOLICIT,
    NEIGH_VAR_UCAST_SOLICIT,
    NEIGH_VAR_APP_SOLICIT,
    NEIGH_VAR_MCAST_RESOLICIT,
    NEIGH_VAR_RETRANS_TIME,
    NEIGH_VAR_BASE_REACHABLE_TIME,
    NEIGH_VAR_DELAY_PROBE_TIME,
    NEIGH_VAR_INTERVAL_PROBE_TIME_MS,
    NEIGH_VAR_GC_STALETIME,
    NEIGH_VAR_QUEUE_LEN_BYTES,
    NEIGH_VAR_PROXY_QLEN,
    NEIGH_VAR_ANYCAST_DELAY,
    NEIGH_VAR_PROXY_DELAY,
    NEIGH_VAR_LOCKTIME,
    NEIGH_VAR_DATA_MAX,
};

// The true size of one maximal Ethernet frame in a packet buffer: the unit
// between the packet and byte forms of the queue limit.
constexpr int NEIGH_QUEUE_UNIT = 1962;

// A cached link-layer header, right-aligned in 16-byte blocks.
constexpr unsigned HH_DATA_MOD = 16;
constexpr unsigned HH_DATA_BYTES = 128;
inline unsigned hh_data_align(unsigned len) { return (len + HH_DATA_MOD - 1) & ~(HH_DATA_MOD - 1); }
struct hh_cache {
    unsigned int hh_len;  // 0 = empty; written under hh_lock
    seqlock_t hh_lock;    // the header: written under it, read in its read sections
    alignas(8) unsigned char hh_data[HH_DATA_BYTES];
};

struct neigh_parms {
    struct net* netns;
    net_device* device;  // counted; none in the defaults
    list_head table_link;
    int (*setup_hook)(neighbour* n);
    neigh_table* table;
    void* sysctl_set;
    int is_dead;
    refcount_t refs;
    rcu_callback rcu_link;
    int reachable_jiffies;
    u32 proxy_queued;
    int values[NEIGH_VAR_DATA_MAX];
    unsigned long values_set;  // one bit per index: written explicitly
};

inline int neigh_var(const neigh_parms* p, neigh_var_index v) { return READ_ONCE(p->values[v]); }
inline void neigh_var_set(neigh_parms* p, neigh_var_index v, int val)
{
    p->values_set |= 1ul << v;
    p->values[v] = val;
}

// Marks every value as written, so later changes of the table's defaults
// leave these parameters alone.
inline void neigh_parms_data_state_setall(neigh_parms* p) { p->values_set = (1ul << NEIGH_VAR_DATA_MAX) - 1; }
static_assert(NEIGH_VAR_DATA_MAX < 8 * sizeof(unsigned long));

struct neigh_ops {
    int family;
    void (*solicit)(neighbour* n, sk_buff* skb);
    void (*error_report)(neighbour* n, sk_buff* skb);
    int (*output)(neighbour* n, sk_buff* skb);
    int (*connected_output)(neighbour* n, sk_buff* skb);
};

// One entry. entry_lock guards the resolution state: the state and its
// timer, the times, the pending queue, the flags and (through ha_seq for
// readers) the address; the table lock guards the entry's places in the
// table's chain and lists.
struct neighbour {
    neighbour* chain_next;  // table lock for writers; RCU-published
    neigh_table* table;
    neigh_parms* params;  // counted
    unsigned long confirmed_at;  // entry_lock
    unsigned long updated_at;    // entry_lock
    rwlock_t entry_lock;
    refcount_t refs;
    unsigned int queue_bytes;  // entry_lock
    sk_buff_head pending;      // entry_lock
    timer state_timer;         // entry_lock; holds a reference while pending
    unsigned long used_at;     // written without a lock by senders
    atomic_t probe_count;
    u8 state;     // entry_lock
    u8 addr_type;
    u8 is_dead;   // entry_lock
    u8 origin;    // entry_lock
    u32 ntf_flags;  // entry_lock
    seqlock_t ha_seq;  // ha: written under entry_lock and this, read in its read sections
    alignas(8) unsigned char ha[32];
    hh_cache header_cache;
    int (*output_fn)(neighbour* n, sk_buff* skb);  // entry_lock
    const neigh_ops* family_ops;
    list_head gc_link;       // table lock
    list_head managed_link;  // table lock
    rcu_callback rcu_link;
    net_device* device;  // counted
    alignas(4) u8 key[];
};

struct pneigh_entry {
    pneigh_entry* chain_next;
    struct net* netns;
    net_device* device;  // counted; none = any device
    u32 ntf_flags;
    u8 origin;
    u8 is_permanent;
    alignas(4) u8 key[];
};

struct neigh_hash_set {
    neighbour** buckets;
    unsigned int shift;
    u32 seeds[4];
    rcu_callback rcu_link;
};

struct neigh_stats {
    unsigned long allocs;
    unsigned long destroys;
    unsigned long hash_grows;
    unsigned long res_failed;
    unsigned long lookups;
    unsigned long hits;
    unsigned long rcv_probes_mcast;
    unsigned long rcv_probes_ucast;
    unsigned long periodic_gc_runs;
    unsigned long forced_gc_runs;
    unsigned long unresolved_discards;
    unsigned long table_fulls;
};

constexpr unsigned PNEIGH_HASHMASK = 0xF;

struct neigh_table {
    int family;
    unsigned int entry_bytes;
    unsigned int key_length;
    be16 link_protocol;
    u32 (*hash_fn)(const void* key, const net_device* dev, const u32* seeds);
    bool (*key_equal)(const neighbour* n, const void* key);
    int (*ctor)(neighbour* n);
    int (*proxy_ctor)(pneigh_entry* n);
    void (*proxy_dtor)(pneigh_entry* n);
    void (*proxy_resend)(sk_buff* skb);
    int (*key_is_multicast)(const void* key);
    bool (*may_add)(const net_device* dev, netlink_ext_ack* extack);
    const char* name;
    neigh_parms defaults;
    list_head parms_all;
    int gc_interval;
    int gc_thresh1;
    int gc_thresh2;
    int gc_thresh3;
    unsigned long last_forced_gc;
    delayed_work periodic_work;
    delayed_work managed_probe_work;
    timer proxy_clock;
    sk_buff_head proxy_backlog;
    atomic_t entry_count;
    atomic_t gc_count;
    list_head gc_candidates;  // table_lock
    list_head managed_set;    // table_lock
    rwlock_t table_lock;      // as writer with bottom halves off; see the locking note above
    unsigned long last_rerandomise;  // table_lock
    neigh_stats* counters;
    neigh_hash_set* hash_set;  // table_lock for writers; RCU-published
    pneigh_entry** proxy_buckets;  // table_lock
};

// The packet's control block while it waits in a proxy queue.
struct neigh_proxy_cb {
    unsigned long sched_next;
    unsigned int flags;  // 1: locally queued
};

ORVEK_C_BEGIN
extern neigh_table* neigh_tables[NEIGH_TBL_SLOTS];

// ---- Tables and parameter sets ----
void neigh_table_init(int index, neigh_table* tbl);
int neigh_table_clear(int index, neigh_table* tbl);
neigh_parms* neigh_parms_alloc(net_device* dev, neigh_table* tbl);
void neigh_parms_release(neigh_table* tbl, neigh_parms* parms);
unsigned long neigh_rand_reach_time(unsigned long base);

// ---- Entries ----
// The entry with a reference, or null.
neighbour* neigh_lookup(neigh_table* tbl, const void* pkey, net_device* dev);
// The entry or an error pointer; a reference only with want_ref.
neighbour* __neigh_create(neigh_table* tbl, const void* pkey, net_device* dev, bool want_ref);
neighbour* ___neigh_create(neigh_table* tbl, const void* pkey, net_device* dev, u32 flags, bool exempt_from_gc,
                           bool want_ref);
// Table lock held: unlinks the entry when no one else holds it.
bool neigh_remove_one(neighbour* ndel, neigh_table* tbl);
void neigh_destroy(neighbour* neigh);
void neigh_for_each(neigh_table* tbl, void (*cb)(neighbour*, void*), void* cookie);
// Table lock held; cb runs under the entry lock, non-zero unlinks and releases.
void __neigh_for_each_release(neigh_table* tbl, int (*cb)(neighbour*));
int neigh_ifdown(neigh_table* tbl, net_device* dev);
int neigh_carrier_down(neigh_table* tbl, net_device* dev);
void neigh_changeaddr(neigh_table* tbl, net_device* dev);

// ---- Resolution and output ----
neighbour* neigh_event_ns(neigh_table* tbl, const u8* lladdr, const void* saddr, net_device* dev);
int neigh_update(neighbour* neigh, const u8* lladdr, u8 new_state, u32 flags, u32 nlmsg_pid);
int __neigh_update(neighbour* neigh, const u8* lladdr, u8 new_state, u32 flags, u32 nlmsg_pid,
                   netlink_ext_ack* extack);
// 0: the packet may be sent now; 1: it was queued or dropped.
int __neigh_event_send(neighbour* neigh, sk_buff* skb, bool immediate_ok);
void __neigh_set_probe_once(neighbour* neigh);
int neigh_xmit(int index, net_device* dev, const void* addr, sk_buff* skb);
int neigh_resolve_output(neighbour* neigh, sk_buff* skb);
int neigh_connected_output(neighbour* neigh, sk_buff* skb);
int neigh_direct_output(neighbour* neigh, sk_buff* skb);
int neigh_blackhole(neighbour* neigh, sk_buff* skb);
// Prepends a cached header and queues the packet to the device.
int neigh_hh_output(const hh_cache* hh, sk_buff* skb);

// ---- Notifications ----
void __neigh_notify(neighbour* n, int type, int flags, u32 pid);
void neigh_app_ns(neighbour* n);

// ---- Proxy entries ----
pneigh_entry* pneigh_lookup(neigh_table* tbl, struct net* net, const void* key, net_device* dev, int creat);
pneigh_entry* __pneigh_lookup(neigh_table* tbl, struct net* net, const void* key, net_device* dev);
int pneigh_delete(neigh_table* tbl, struct net* net, const void* key, net_device* dev);
void pneigh_enqueue(neigh_table* tbl, neigh_parms* p, sk_buff* skb);

// ---- Sysctls ----
// "net/<ipv4|ipv6>/neigh/<device or default>"; handler, when given, serves
// the retransmission and reachable-time entries. 0 or -ENOBUFS.
int neigh_sysctl_register(net_device* dev, neigh_parms* p,
                          int (*handler)(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos));
void neigh_sysctl_unregister(neigh_parms* p);
int neigh_proc_dointvec(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos);
int neigh_proc_dointvec_jiffies(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos);
int neigh_proc_dointvec_ms_jiffies(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos);
int neigh_proc_dointvec_userhz_jiffies(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos);
int neigh_proc_base_reachable_time(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos);

// ---- Walkers for the families' /proc files ----
// The private block of a walker's seq file; the namespace comes first, as
// the network /proc files store it.
constexpr unsigned NEIGH_SEQ_NEIGH_ONLY = 0x1;
constexpr unsigned NEIGH_SEQ_IS_PNEIGH = 0x2;
constexpr unsigned NEIGH_SEQ_SKIP_NOARP = 0x4;
struct neigh_seq_state {
    struct net* net;
    neigh_table* tbl;
    neigh_hash_set* nht;
    unsigned int flags;
    unsigned int bucket;
};
// Takes RCU and the table lock as reader until neigh_seq_stop.
void* neigh_seq_start(seq_file* seq, loff_t* pos, neigh_table* tbl, unsigned int neigh_seq_flags);
void* neigh_seq_next(seq_file* seq, void* v, loff_t* pos);
void neigh_seq_stop(seq_file* seq, void* v);

// ---- The netevent chain ----
int register_netevent_notifier(notifier_block* nb);
int unregister_netevent_notifier(notifier_block* nb);
int call_netevent_notifiers(unsigned long val, void* v);
ORVEK_C_END

enum netevent_notif_type {
    NETEV_NEIGH_UPDATE = 1,
    NETEV_REDIRECT = 2,
    NETEV_DELAY_PROBE_TIME_UPDATE = 3,
    NETEV_IPV4_MPATH_HASH_UPDATE = 4,
    NETEV_IPV6_MPATH_HASH_UPDATE = 5,
    NETEV_IPV4_FWD_PRIORITY_UPDATE = 6,
};

// ---- Inline rules of the users ----

inline neighbour* neigh_clone(neighbour* n)
{
    if (n)
        refcount_inc(&n->refs);
    return n;
}
inline void neigh_release(neighbour* n)
{
    if (refcount_dec_and_test(&n->refs))
        neigh_destroy(n);
}
inline neighbour* neigh_create(neigh_table* tbl, const void* pkey, net_device* dev)
{
    return __neigh_create(tbl, pkey, dev, true);
}
inline void neigh_confirm(neighbour* n)
{
    if (n) {
        unsigned long now = jiffies;
        if (READ_ONCE(n->confirmed_at) != now)
            WRITE_ONCE(n->confirmed_at, now);
    }
}
// Marks the entry used and starts resolution when sending needs an event.
inline int neigh_use_entry(neighbour* neigh, sk_buff* skb, bool immediate_ok)
{
    unsigned long now = jiffies;
    if (READ_ONCE(neigh->used_at) != now)
        WRITE_ONCE(neigh->used_at, now);
    if (!(READ_ONCE(neigh->state) & NUD_SEND_NOW))
        return __neigh_event_send(neigh, skb, immediate_ok);
    return 0;
}
// Sends through a settled entry's cached header, or its output function.
inline int neigh_send_via(neighbour* n, sk_buff* skb, bool skip_cache)
{
    if (!skip_cache && (READ_ONCE(n->state) & NUD_SETTLED) && READ_ONCE(n->header_cache.hh_len))
        return neigh_hh_output(&n->header_cache, skb);
    return READ_ONCE(n->output_fn)(n, skb);
}
inline neigh_stats* neigh_this_cpu_stats(neigh_table* tbl) { return tbl->counters; }

}  // namespace orvek
