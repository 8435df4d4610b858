// Destination entries: the cached result of a route lookup that a packet
// carries with it (output device, receive and transmit functions, metrics,
// route error, tunnel state). A family embeds a dst_entry first in its own
// route record and describes itself through a dst_ops table.
//
// References: `refs` is an rcuref; the last dst_release frees the entry after
// an RCU grace period, so a lockless reader that found it under RCU may use
// it until the grace period ends. Metrics are shared read-only until a family
// writes one (copy on write through its cow_metrics slot).
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/jiffies.h>
#include <orvek/list.h>
#include <orvek/netfilter.h>
#include <orvek/rcupdate.h>
#include <orvek/rcuref.h>
#include <orvek/refcount.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/types.h>

namespace orvek {

struct net;
struct sock;
struct net_device;
struct neighbour;
struct kmem_cache;
struct lwtunnel_state;
struct dst_entry;

constexpr u16 DST_FLAG_NOXFRM = 0x0002;
// The route's packets skip the IPsec policy check.
constexpr u16 DST_FLAG_NOPOLICY = 0x0004;
constexpr u16 DST_FLAG_NOCOUNT = 0x0008;
// The bridge's own route record (no routing lookup made it).
constexpr u16 DST_FLAG_FAKE_RTABLE = 0x0010;
constexpr u16 DST_FLAG_METADATA = 0x0080;

// `validity` values: 0 usable as is, -1 check before each reuse, 2 dead.
constexpr s16 DST_VALID = 0;
constexpr s16 DST_OBSOLETE_FORCE_CHK = -1;
constexpr s16 DST_OBSOLETE_DEAD = 2;

constexpr unsigned RTAX_MAX = 17;
constexpr unsigned RTAX_MTU = 2;
// Route metric numbers (nested in RTA_METRICS).
enum : int {
    RTAX_UNSPEC = 0,
    RTAX_LOCK = 1,
    RTAX_WINDOW = 3,
    RTAX_RTT = 4,
    RTAX_RTTVAR = 5,
    RTAX_SSTHRESH = 6,
    RTAX_CWND = 7,
    RTAX_ADVMSS = 8,
    RTAX_REORDERING = 9,
    RTAX_HOPLIMIT = 10,
    RTAX_INITCWND = 11,
    RTAX_FEATURES = 12,
    RTAX_RTO_MIN = 13,
    RTAX_INITRWND = 14,
    RTAX_QUICKACK = 15,
    RTAX_CC_ALGO = 16,
    RTAX_FASTOPEN_NO_COOKIE = 17,
};
constexpr u32 RTAX_FEATURE_ECN = 0x1;
constexpr u32 RTAX_FEATURE_SACK = 0x2;
constexpr u32 RTAX_FEATURE_TIMESTAMP = 0x4;
constexpr u32 RTAX_FEATURE_ALLFRAG = 0x8;
constexpr u32 RTAX_FEATURE_MASK = 0xF;
constexpr u32 DST_FEATURE_ECN_CA = 0x80000000u;

// Flag bits in the low bits of metrics_word.
constexpr unsigned long metrics_read_only = 0x1;
constexpr unsigned long metrics_refcounted = 0x2;
constexpr unsigned long DST_METRICS_FLAGS = 0x3;

// 17 metric values (value k is metric k+1) and a count of the holders of a
// shared block.
struct metrics_block {
    u32 metrics[RTAX_MAX];
    refcount_t refcnt;
};

struct dst_ops {
    u16 family;
    unsigned int gc_thresh;
    void (*gc)(dst_ops* ops);
    dst_entry* (*check)(dst_entry* dst, u32 cookie);
    unsigned int (*default_advmss)(const dst_entry* dst);
    unsigned int (*mtu)(const dst_entry* dst);
    u32* (*cow_metrics)(dst_entry* dst, unsigned long old);
    void (*destroy)(dst_entry* dst);
    void (*ifdown)(dst_entry* dst, net_device* dev);
    void (*negative_advice)(sock* sk, dst_entry* dst);
    void (*link_failure)(sk_buff* skb);
    void (*update_pmtu)(dst_entry* dst, sock* sk, sk_buff* skb, u32 mtu, bool confirm_neigh);
    void (*redirect)(dst_entry* dst, sock* sk, sk_buff* skb);
    int (*local_out)(struct net* net, sock* sk, sk_buff* skb);
    neighbour* (*neigh_lookup)(const dst_entry* dst, sk_buff* skb, const void* daddr);
    void (*confirm_neigh)(const dst_entry* dst, const void* daddr);
    kmem_cache* cache;
    s64 counter;  // live counted entries; changed with interrupts off
};

struct dst_entry {
    net_device* device;  // counted; null in metadata entries
    dst_ops* family_ops;
    unsigned long metrics_word;  // metrics_block address | DST_METRICS_* flags
    unsigned long expiry;        // jiffies; 0 = never
    void* bundle_state;          // the IPsec state of an outer bundle entry
    int (*input_fn)(sk_buff* skb);
    int (*output_fn)(struct net* net, sock* sk, sk_buff* skb);
    u16 dst_flags;
    s16 validity;
    u16 head_room;
    u16 tail_room;
    int use_count;
    unsigned long last_use;
    rcu_callback rcu_link;
    s16 route_error;
    u32 class_id;
    lwtunnel_state* lwt_state;  // counted, or null
    rcuref_t refs;
    list_head uncached_node;
    list_head* uncached_owner;
};

ORVEK_C_BEGIN
// The shared read-only block new entries start with: all metrics 0.
extern metrics_block default_metrics;
extern dst_ops dst_metadata_table;

// An entry from the family's cache (atomic allocation), or null.
[[nodiscard]] void* dst_alloc(dst_ops* ops, net_device* dev, int initial_ref, int initial_obsolete,
                              unsigned short flags);
void dst_init(dst_entry* dst, dst_ops* ops, net_device* dev, int initial_ref, int initial_obsolete,
              unsigned short flags);
// Drops one reference (null ignored); the last one frees after a grace period.
void dst_release(dst_entry* dst);
// Drops one reference; the last one frees at once (no lockless reader may see it).
void dst_release_immediate(dst_entry* dst);
// Frees an entry whose last reference is gone; returns null.
dst_entry* dst_destroy(dst_entry* dst);
// Detaches a live entry from its device: dead, discarding, on the blackhole device.
void dst_dev_put(dst_entry* dst);
u32* dst_cow_metrics_generic(dst_entry* dst, unsigned long old);
void __dst_destroy_metrics_generic(dst_entry* dst, unsigned long old);
// Frees the entry's private metrics; a shared read-only block is left alone.
void dst_destroy_metrics_generic(dst_entry* dst);
// Gives the entry the metrics of block m, read-only; a block other than the
// shared defaults gains a holder.
void dst_share_metrics(dst_entry* dst, metrics_block* m);

int dst_discard(sk_buff* skb);
int dst_discard_out(struct net* net, sock* sk, sk_buff* skb);

dst_entry* dst_blackhole_check(dst_entry* dst, u32 cookie);
u32* dst_blackhole_cow_metrics(dst_entry* dst, unsigned long old);
neighbour* dst_blackhole_neigh_lookup(const dst_entry* dst, sk_buff* skb, const void* daddr);
void dst_blackhole_update_pmtu(dst_entry* dst, sock* sk, sk_buff* skb, u32 mtu, bool confirm_neigh);
void dst_blackhole_redirect(dst_entry* dst, sock* sk, sk_buff* skb);
unsigned int dst_blackhole_mtu(const dst_entry* dst);
ORVEK_C_END

// ---- Inline rules of the users ----

inline u32* dst_metrics_ptr(const dst_entry* dst)
{
    return reinterpret_cast<u32*>(READ_ONCE(dst->metrics_word) & ~DST_METRICS_FLAGS);
}
inline bool dst_metrics_read_only(const dst_entry* dst) { return READ_ONCE(dst->metrics_word) & metrics_read_only; }
// Metric number `metric` (1-based).
inline u32 dst_metric_raw(const dst_entry* dst, unsigned metric) { return dst_metrics_ptr(dst)[metric - 1]; }
// Writable metrics: the family's cow_metrics makes them private first.
inline u32* dst_metrics_write_ptr(dst_entry* dst)
{
    unsigned long p = READ_ONCE(dst->metrics_word);
    if (p & metrics_read_only)
        return dst->family_ops->cow_metrics ? dst->family_ops->cow_metrics(dst, p) : nullptr;
    return reinterpret_cast<u32*>(p & ~DST_METRICS_FLAGS);
}
// A reference; false (with a warning) when the entry is already dying.
[[nodiscard]] inline bool dst_hold_safe(dst_entry* dst) { return rcuref_get(&dst->refs); }
void dst_hold(dst_entry* dst);
// Revalidation of a held entry whose validity is non-zero: null = drop it.
inline dst_entry* dst_check(dst_entry* dst, u32 cookie)
{
    if (READ_ONCE(dst->validity))
        dst = dst->family_ops->check ? dst->family_ops->check(dst, cookie) : nullptr;
    return dst;
}
inline void dst_use_noref(dst_entry* dst, unsigned long now)
{
    if (dst->last_use != now)
        dst->last_use = now;
    dst->use_count++;
}
// Tells the family that the neighbour the route reaches daddr through has
// answered (a no-op for a family without the hook).
inline void dst_confirm_neigh(const dst_entry* dst, const void* daddr)
{
    if (dst->family_ops && dst->family_ops->confirm_neigh)
        dst->family_ops->confirm_neigh(dst, daddr);
}
// The MSG_CONFIRM step of a datagram send on its route: a probe (MSG_PROBE)
// confirms the neighbour. True when the send ends there, a probe of no data
// (it then sends nothing and returns 0).
inline bool dst_confirm_send(const dst_entry* dst, const void* daddr, unsigned int msg_flags, size_t len)
{
    if (!(msg_flags & MSG_CONFIRM))
        return false;
    if (msg_flags & MSG_PROBE)
        dst_confirm_neigh(dst, daddr);
    return (msg_flags & MSG_PROBE) && !len;
}

// ---- The packet's route slot: an entry, counted, or borrowed (bit 0) ----

constexpr unsigned long SKB_DST_NOREF = 1;
constexpr unsigned long SKB_DST_PTRMASK = ~SKB_DST_NOREF;

inline dst_entry* skb_dst(const sk_buff* skb) { return reinterpret_cast<dst_entry*>(skb->dst_ref & SKB_DST_PTRMASK); }
// A route a packet may be routed by: present and not metadata-only.
inline bool skb_valid_dst(const sk_buff* skb)
{
    const dst_entry* dst = skb_dst(skb);
    return dst && !(dst->dst_flags & DST_FLAG_METADATA);
}
inline bool skb_dst_is_noref(const sk_buff* skb) { return (skb->dst_ref & SKB_DST_NOREF) && skb_dst(skb); }
// Attaches a counted entry (the packet takes over the caller's reference).
inline void skb_dst_set(sk_buff* skb, dst_entry* dst) { skb->dst_ref = reinterpret_cast<unsigned long>(dst); }
// Attaches a borrowed entry; the caller runs under RCU until the packet drops it.
inline void skb_dst_set_noref(sk_buff* skb, dst_entry* dst)
{
    skb->dst_ref = reinterpret_cast<unsigned long>(dst) | SKB_DST_NOREF;
}
// Drops the packet's entry (its reference when counted).
inline void skb_dst_drop(sk_buff* skb)
{
    if (skb->dst_ref) {
        if (!(skb->dst_ref & SKB_DST_NOREF))
            dst_release(skb_dst(skb));
        skb->dst_ref = 0;
    }
}
// Makes a borrowed entry counted, or drops it when it is dying; true when
// the packet carries a counted entry (or none) afterwards.
bool skb_dst_force(sk_buff* skb);
// Copies the route of one packet to another, taking a reference when counted.
void skb_dst_copy(sk_buff* nskb, const sk_buff* oskb);
// What a fragment takes over from the packet it is cut from: the packet
// type, priority and protocol, the route and device, the mark and hash,
// the traffic-control index, the connection-tracking and trace marks and
// the extensions (shared, counted).
inline void skb_copy_frag_metadata(sk_buff* to, const sk_buff* from)
{
    to->pkt_type = from->pkt_type;
    to->priority = from->priority;
    to->protocol = from->protocol;
    skb_dst_drop(to);
    skb_dst_copy(to, from);
    to->dev = from->dev;
    to->mark = from->mark;
    to->hash = from->hash;
    to->sw_hash = from->sw_hash;
    to->l4_hash = from->l4_hash;
    to->tc_index = from->tc_index;
    // The connection entry: the target's reference is released and the
    // source's entry gains one for the target.
    nf_reset_ct(to);
    to->ct_ref = from->ct_ref;
    nf_conntrack_get(skb_nfct(from));
    to->nf_trace_mark = from->nf_trace_mark;
    skb_ext_put(to);
    to->extensions = nullptr;
    to->active_extensions = from->active_extensions;
    if (from->active_extensions) {
        refcount_inc(&from->extensions->refcnt);
        to->extensions = from->extensions;
    }
}
// The data bytes of the next fragment when left remain under mtu: all of
// them when they fit, else the most that fit in a multiple of 8 (every
// fragment but the last carries one).
inline unsigned int ip_frag_data_len(unsigned int left, unsigned int mtu)
{
    unsigned int len = left > mtu ? mtu : left;
    if (len < left)
        len &= ~7u;
    return len;
}

// ---- Metrics and the socket's cached route ----

inline u32 dst_metric(const dst_entry* dst, int metric) { return dst_metric_raw(dst, unsigned(metric)); }
// Whether the route fixes the metric: its bit in the lock metric.
inline bool dst_metric_locked(const dst_entry* dst, int metric) { return dst_metric(dst, RTAX_LOCK) & (1u << metric); }
inline u32 dst_feature(const dst_entry* dst, u32 feature) { return dst_metric(dst, RTAX_FEATURES) & feature; }
inline u32 dst_mtu(const dst_entry* dst) { return dst->family_ops->mtu(dst); }
// The advertised MSS: the metric, or the family's default for the route.
inline u32 dst_metric_advmss(const dst_entry* dst)
{
    u32 advmss = dst_metric(dst, RTAX_ADVMSS);
    return advmss ? advmss : dst->family_ops->default_advmss(dst);
}
// An RTT-like metric (milliseconds) in jiffies.
inline unsigned long dst_metric_rtt(const dst_entry* dst, int metric) { return msecs_to_jiffies(dst_metric(dst, metric)); }

// The socket's cached output route without a reference (socket lock held).
inline dst_entry* __sk_dst_get(const sock* sk) { return static_cast<dst_entry*>(READ_ONCE(sk->sk_dst_cache)); }
// Asks the next transmission to confirm the route's neighbour (the peer
// answered).
inline void sk_dst_confirm(sock* sk)
{
    if (!READ_ONCE(sk->sk_dst_pending_confirm))
        WRITE_ONCE(sk->sk_dst_pending_confirm, 1);
}
// Tells the route's family that the path seems bad (repeated timeouts):
// it may drop the cached route so that the next send looks up a new one.
inline void dst_negative_advice(sock* sk)
{
    dst_entry* dst = __sk_dst_get(sk);
    if (dst && dst->family_ops->negative_advice)
        dst->family_ops->negative_advice(sk, dst);
}

}  // namespace orvek
