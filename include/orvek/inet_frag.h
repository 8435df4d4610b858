// The fragment queue engine and IPv4 reassembly.
//
// The engine holds datagrams under reassembly for a protocol that describes
// its queues with one inet_frags record: one fqdir directory per namespace
// (a hash table of queues, the memory charged to them and the limits),
// queues that keep their fragments as runs of contiguous fragments in a
// red-black tree ordered by offset, the expiry timers and the assembly of
// the finished datagram.
//
// Locking: lookups run under the RCU read lock and queues are freed after
// a grace period. A queue's contents change under its lock, which the
// protocol takes; inet_frag_kill and inet_frag_queue_insert expect it held.
// References to drop are collected in a counter and dropped with
// inet_frag_putn after the lock is released.
#pragma once

#include <orvek/atomic.h>
#include <orvek/completion.h>
#include <orvek/in6.h>
#include <orvek/compiler.h>
#include <orvek/llist.h>
#include <orvek/rbtree.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/rhashtable.h>
#include <orvek/skbuff.h>
#include <orvek/spinlock.h>
#include <orvek/timer.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

struct net;
struct inet_peer;
struct inet_frag_queue;
struct kmem_cache;
struct ctl_table_header;

// One per protocol, static.
struct inet_frags {
    unsigned int qsize;  // bytes of the protocol's queue record, charged per queue
    void (*constructor)(inet_frag_queue* q, const void* key);
    void (*destructor)(inet_frag_queue* q);  // may be absent
    void (*frag_expire)(timer* t);
    kmem_cache* frags_cachep;
    const char* frags_cache_name;
    rhashtable_params rhash_params;
    refcount_t refcnt;  // 1 + one per directory
    struct completion completion;  // fires when refcnt reaches 0
};

// One per protocol and namespace.
struct fqdir {
    long mem_high;  // memory limit in bytes; 0 stops creation of queues
    long mem_low;   // a bound for the sysctls only
    int timeout;    // ticks from a queue's creation to its expiry
    int max_distance;  // reorder distance limit (0 = off)
    inet_frags* frags;
    struct net* net;
    bool dead;  // the namespace is exiting
    rhashtable table;
    // Bytes charged: queue records plus the true sizes of held fragments
    // (long is 32 bits on every target).
    atomic_t mem;
    work_struct destroy_work;
    llist_node free_list;
};

// The IPv4 key: 20 bytes, compared bytewise.
struct frag_v4_compare_key {
    be32 saddr;
    be32 daddr;
    u32 user;
    u32 vif;
    be16 id;
    u16 protocol;
};
static_assert(sizeof(frag_v4_compare_key) == 20);

// The IPv6 key: 44 bytes, compared bytewise. The interface index is kept
// only for multicast and link-local destinations, else 0.
struct frag_v6_compare_key {
    in6_addr saddr;
    in6_addr daddr;
    be32 id;
    u32 user;
    int iif;
};
static_assert(sizeof(frag_v6_compare_key) == 44);

// Queue flags.
constexpr u8 FRAGQ_FIRST_IN = 0x01;   // the fragment at offset 0 is held
constexpr u8 FRAGQ_LAST_IN = 0x02;    // the fragment without more-fragments is held
constexpr u8 FRAGQ_COMPLETE = 0x04;   // finished or killed; no more changes
constexpr u8 FRAGQ_HASH_DEAD = 0x08;  // killed while the directory was dead; still in the table
constexpr u8 FRAGQ_DROP = 0x10;       // fragments are freed as dropped by timeout

// One datagram under reassembly; the protocol's record starts with it.
// lock (bottom halves off) guards the fragments, the lengths, the flags and
// the timer; the table finds the queue under RCU.
struct inet_frag_queue {
    rhash_head node;
    union {
        frag_v4_compare_key v4;
        frag_v6_compare_key v6;
    } key;
    struct timer timer;  // lock
    spinlock_t lock;     // the fragments below, up to max_size
    refcount_t refcnt;  // the table's, the armed timer's and temporary holders'
    rb_root rb_fragments;  // run heads by offset
    sk_buff* fragments_tail;
    sk_buff* last_run_head;
    s64 stamp;
    u8 mono_delivery_time;
    int len;   // payload length known so far (exact once the last fragment arrived)
    int meat;  // payload bytes held
    u8 flags;
    u16 max_size;  // largest fragment seen, header included
    struct fqdir* fqdir;
    rcu_callback rcu;
};

// Insert results.
constexpr int FRAGQ_OK = 0;
constexpr int FRAGQ_DUP = 1;      // the fragment lies wholly inside a held run
constexpr int FRAGQ_OVERLAP = 2;

// Bytes of the packet control area left to the protocol's control block;
// the engine's per-fragment state follows.
constexpr unsigned int FRAG_CB_PROTO_SIZE = 24;

// Per-fragment state of a queued fragment.
struct frag_skb_cb {
    char proto_cb[FRAG_CB_PROTO_SIZE];
    sk_buff* next_frag;  // the next fragment of the same run
    int frag_run_len;    // at a run's head: the sum of the run's lengths
    int offset;          // the fragment's payload offset
};
static_assert(sizeof(frag_skb_cb) <= sizeof(sk_buff::cb));

inline frag_skb_cb* FRAG_CB(const sk_buff* skb)
{
    return reinterpret_cast<frag_skb_cb*>(const_cast<char*>(skb->cb));
}

// Indexed by the OR of (1 << ECN bits) over a datagram's fragments: the
// ECN bits of the assembled datagram, or 0xff to drop it (RFC 3168 5.3).
constexpr u8 IPFRAG_ECN_NOT_ECT = 0x01;
constexpr u8 IPFRAG_ECN_ECT_1 = 0x02;
constexpr u8 IPFRAG_ECN_ECT_0 = 0x04;
constexpr u8 IPFRAG_ECN_CE = 0x08;

// The IPv4 queue record.
struct ip4_frag_queue {
    inet_frag_queue q;
    u8 ecn_seen;
    u16 max_df_len;  // largest fragment (header included) that carried DF
    int last_iif;
    unsigned int peer_seq;
    inet_peer* src_peer;  // counted, or null
};

// The IPv6 queue record.
struct frag_queue {
    inet_frag_queue q;
    int iif;        // device of the last fragment
    u16 nhoffset;   // in the first fragment: the next-header byte naming the fragment header
    u8 ecn;         // OR of (1 << ECN bits) over the fragments
};

// Defrag users.
constexpr u32 IP_DEFRAG_LOCAL_DELIVER = 0;
constexpr u32 IP_DEFRAG_CALL_RA_CHAIN = 1;
constexpr u32 IP_DEFRAG_CONNTRACK_IN = 2;
constexpr u32 __IP_DEFRAG_CONNTRACK_IN_END = IP_DEFRAG_CONNTRACK_IN + 65535;
constexpr u32 IP_DEFRAG_CONNTRACK_BRIDGE_IN = 131074;
constexpr u32 __IP_DEFRAG_CONNTRACK_BRIDGE_IN_END = IP_DEFRAG_CONNTRACK_BRIDGE_IN + 65535;
constexpr u32 IP_DEFRAG_AF_PACKET = 196613;

// The per-namespace defaults.
constexpr long IPFRAG_HIGH_THRESH_DEFAULT = 4 * 1024 * 1024;
constexpr long IPFRAG_LOW_THRESH_DEFAULT = 3 * 1024 * 1024;
constexpr int IPFRAG_MAX_DIST_DEFAULT = 64;

struct ctl_table;
struct ctl_table_header;

// A family's fragment directory in each namespace, as its pernet start and
// end make and free it: the queue kind, what a new directory starts with,
// and the sysctl table under sysctl_path (the initial namespace's; other
// namespaces register a copy) whose first three entries are the high and
// low thresholds, each bounding the other, and the timeout, and the fourth,
// with_max_distance, the reorder distance.
struct inet_frags_netns {
    inet_frags* frags;
    long high_thresh;
    long low_thresh;
    int timeout;
    bool with_max_distance;
    int max_distance;
    const char* sysctl_path;
    ctl_table* table;
    size_t table_len;
};

ORVEK_C_BEGIN
extern const u8 ip_frag_ecn_table[16];

// Makes a namespace's directory (*dirp) and registers its sysctls (*hdrp):
// 0, or an error with *dirp null.
int inet_frags_netns_init(struct net* net, const inet_frags_netns* ns, fqdir** dirp, ctl_table_header** hdrp);
// Unregisters the sysctls (freeing the namespace's copy of the table) and
// frees the directory.
void inet_frags_netns_exit(struct net* net, const inet_frags_netns* ns, fqdir** dirp, ctl_table_header** hdrp);

int inet_frags_init(inet_frags* f);
void inet_frags_fini(inet_frags* f);
int fqdir_init(fqdir** fqdirp, inet_frags* f, struct net* net);
void fqdir_pre_exit(fqdir* fqdir);
void fqdir_exit(fqdir* fqdir);
// Creates the workqueue "inet_frag_wq".
void inet_frag_wq_init();

// The queue of key, created when missing; null when the directory refuses
// new queues or creation fails. The caller holds the RCU read lock.
inet_frag_queue* inet_frag_find(fqdir* fqdir, const void* key);
// Marks the queue complete, takes it out of the table and stops its timer;
// adds the references that this frees to *refs.
void inet_frag_kill(inet_frag_queue* q, int* refs);
void inet_frag_destroy(inet_frag_queue* q);
int inet_frag_queue_insert(inet_frag_queue* q, sk_buff* skb, int offset, int end);
// A fragment's bytes before its data (pull) cut off and its data trimmed
// to len: 0, -ENOMEM or the trim's error.
int inet_frag_pull_trim(sk_buff* skb, unsigned int pull, int len);
// Inserts a fragment [offset, end) into the queue (*prev_tail the tail
// before it) and accounts it: *iif the device it came in on, the queue's
// stamps, meat and memory. 0, or the insert's refusal with the fragment
// still the caller's.
int inet_frag_queue_add(inet_frag_queue* q, sk_buff* skb, int offset, int end, int* iif, sk_buff** prev_tail);
void* inet_frag_reasm_prepare(inet_frag_queue* q, sk_buff* skb, sk_buff* parent);
void inet_frag_reasm_finish(inet_frag_queue* q, sk_buff* head, void* reasm_data, bool try_coalesce);
sk_buff* inet_frag_pull_head(inet_frag_queue* q);
unsigned int inet_frag_rbtree_purge(rb_root* root, skb_drop_reason reason);
unsigned int inet_frag_queue_flush(inet_frag_queue* q, skb_drop_reason reason);

// IPv4: 0 when skb is now the whole datagram, -EINPROGRESS when it was
// queued, another negative error when it was dropped. Unless 0, the caller
// no longer owns skb.
int ip_defrag(struct net* net, sk_buff* skb, u32 user);
// The packet (unchanged or reassembled), or null when it was queued or
// dropped.
sk_buff* ip_check_defrag(struct net* net, sk_buff* skb, u32 user);
void ipfrag_init();
ORVEK_C_END

// Drops refs references; the last destroys the queue.
inline void inet_frag_putn(inet_frag_queue* q, int refs)
{
    if (refs && refcount_sub_and_test(refs, &q->refcnt))
        inet_frag_destroy(q);
}

inline void fqdir_sub_mem(struct fqdir* fqdir, long val) { atomic_sub(int(val), &fqdir->mem); }
inline void fqdir_add_mem(struct fqdir* fqdir, long val) { atomic_add(int(val), &fqdir->mem); }
inline long fqdir_frag_mem(const struct fqdir* fqdir) { return atomic_read(&fqdir->mem); }

}  // namespace orvek
