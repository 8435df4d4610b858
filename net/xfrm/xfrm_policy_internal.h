// The policy database's own records and calls, shared by its files and
// its tests.
#pragma once

#include <orvek/ip.h>
#include <orvek/ipv6.h>
#include <orvek/net_namespace.h>
#include <orvek/rbtree.h>
#include <orvek/rhashtable.h>
#include <orvek/seqlock.h>
#include <orvek/string.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>
#include <orvek/xfrm.h>

namespace orvek {

// The lifetime timer and the hold-queue processor of a policy; each runs
// with the reference its arming took.
void xfrm_policy_timer(timer* t);
void xfrm_policy_queue_process(timer* t);

// The values a selector's destination and source port tests compare with,
// from a flow's protocol and its 4-byte port union.
void xfrm_flow_port_values(u8 proto, const u8* uli, be16* dport, be16* sport);

// The fields of a flow key of either family the lookups read.
struct xfrm_flow_view {
    const xfrm_address_t* daddr;  // an IPv4 address fills the first word only
    const xfrm_address_t* saddr;
    u8 proto;
    int oif;
    u32 mark;
    const u8* uli;                // ports, ICMP type and code, GRE key
};
// False for a family other than 2 and 10.
bool xfrm_flow_view_of(const void* fl, u16 family, xfrm_flow_view* v);

// The wall clock in whole seconds, read from the clock itself rather than
// from the per-tick copy, which idle stretches leave behind.
inline s64 xfrm_real_seconds()
{
    timespec64 ts;
    ktime_get_real_ts64(&ts);
    return ts.tv_sec;
}

// A zero-filled array of `size` bytes of chain heads, or null; freed with
// the same size.
hlist_head* xfrm_hash_alloc(size_t size);
void xfrm_hash_free(hlist_head* table, size_t size);

// ---- the state database ----

// Bucket indices of the four state tables under the current mask.
unsigned int xfrm_dst_hash(const struct net* net, const xfrm_address_t* daddr, const xfrm_address_t* saddr,
                           u32 reqid, u16 family);
unsigned int __xfrm_dst_hash(const xfrm_address_t* daddr, const xfrm_address_t* saddr, u32 reqid, u16 family,
                             unsigned int hmask);
unsigned int xfrm_src_hash(const struct net* net, const xfrm_address_t* daddr, const xfrm_address_t* saddr,
                           u16 family);
unsigned int __xfrm_spi_hash(const xfrm_address_t* daddr, be32 spi, u8 proto, u16 family, unsigned int hmask);
unsigned int xfrm_seq_hash(const struct net* net, u32 seq);
// Links a state's `member` node into `chain`: packet-offloaded states
// first, any other in front of the first that is not.
void xfrm_state_chain_insert(hlist_head* chain, hlist_node* n, const xfrm_state* x, hlist_node xfrm_state::*member);
// Links a state into the list and the tables and starts its timer. Under
// `state_lock`.
void __xfrm_state_insert(xfrm_state* x);
// The lookups of the add and update paths, with `state_lock` held.
xfrm_state* __xfrm_state_lookup_locked(struct net* net, u32 mark, const xfrm_address_t* daddr, be32 spi, u8 proto,
                                       u16 family);
xfrm_state* __xfrm_state_lookup_byaddr(struct net* net, u32 mark, const xfrm_address_t* daddr,
                                       const xfrm_address_t* saddr, u8 proto, u16 family);
xfrm_state* __find_acq_core(struct net* net, const xfrm_mark* mark, u8 mode, u32 reqid, u32 if_id, u8 proto,
                            const xfrm_address_t* daddr, const xfrm_address_t* saddr, int create, u16 family);
xfrm_state* __xfrm_find_acq_byseq(struct net* net, u32 mark, u32 seq);
inline xfrm_seq_view* XFRM_SKB_SEQ(sk_buff* skb) { return reinterpret_cast<xfrm_seq_view*>(skb->cb); }

// The registered transform type (or offload type) of a protocol and
// family, with a reference on its module, or null.
const xfrm_type* xfrm_get_type(u8 proto, unsigned short family);
const xfrm_type_offload* xfrm_get_type_offload(u8 proto, unsigned short family);

// The key-manager list, read under RCU.
list_head* xfrm_km_list_head();
// Installs (or, with null, removes) a socket's policy for `dir` (0 or 1).
int xfrm_sk_policy_insert(sock* sk, int dir, xfrm_policy* pol);
int __xfrm_sk_clone_policy(sock* sk, const sock* osk);

// Checks an SPI range of a protocol: 0 or -EINVAL with a message.
int verify_spi_info(u8 proto, u32 min, u32 max, netlink_ext_ack* extack);

// The expiry timer and the replay-notice timer of a state.
hrtimer_restart xfrm_timer_handler(hrtimer* t);
void xfrm_replay_timer_handler(timer* t);
// Sets up and tears down a namespace's state database: 0 or -ENOMEM.
int xfrm_state_init(struct net* net);
void xfrm_state_fini(struct net* net);

// The by-index bucket of `index`.
inline hlist_head* xfrm_policy_index_bucket(const struct net* net, u32 index)
{
    return net->xfrm.index_table + ((index ^ (index >> 8)) & net->xfrm.index_mask);
}

// The chain of an exact selector of `dir` (0-2), or null when the selector
// is inexact. Under the policy lock or inside a `table_generation` read.
hlist_head* policy_hash_bysel(struct net* net, const xfrm_selector* sel, unsigned short family, int dir);
// The chain a flow's (destination, source) hashes to in `dir`'s table.
hlist_head* policy_hash_direct(struct net* net, const xfrm_address_t* daddr, const xfrm_address_t* saddr,
                               unsigned short family, int dir);
// Whether two policies are the same entry for chain purposes.
bool xfrm_policy_mark_equal(const xfrm_policy* a, const xfrm_policy* b);
// Inserts `policy` into `chain` in ascending priority, after older policies
// of its priority: the equal policy it replaces, null, or -EEXIST as an
// error pointer when `exclusive` and an equal one is there.
xfrm_policy* xfrm_policy_insert_list(hlist_head* chain, xfrm_policy* policy, bool exclusive);
// Puts `policy` on the namespace's list and counts it under `dir` (0-5),
// taking a reference. Under the policy lock.
void __xfrm_policy_link(xfrm_policy* policy, int dir);
// Takes `policy` off every table: the policy, or null if it was not linked.
// Under the policy lock.
xfrm_policy* __xfrm_policy_unlink(xfrm_policy* policy, int dir);
// Ends an unlinked policy's life and drops the caller's reference.
void xfrm_policy_kill(xfrm_policy* policy);
// Doubles the tables that outgrew their masks; the namespace's resize work.
void xfrm_hash_resize(work_struct* work);
// The namespace's table rebuild after a threshold change (its
// threshold_work).
void xfrm_hash_rebuild(work_struct* work);
// Serialises resizes and rebuilds of every namespace.
extern mutex xfrm_hash_resize_mutex;
// Sets up and tears down a namespace's policy tables: 0 or -ENOMEM.
int xfrm_policy_tables_init(struct net* net);
void xfrm_policy_tables_fini(struct net* net);

// ---- inexact bins and prefix trees ----
//
// Main policies too unspecific for the hash tables sit in one bin per
// (namespace, interface id, family, direction, type): in `any_chain` when
// both addresses are wide, in a `src_tree` node for a wide destination, or
// in a `dst_tree` node (itself, or a node of its `src_subtree`). Changes
// hold the policy lock; lookups descend the trees under RCU and retry
// when `tree_seq` moved.

struct xfrm_inexact_key {
    struct net* net;
    u32 if_id;
    u16 family;
    u8 dir;
    u8 type;
};

struct xfrm_inexact_bin {
    xfrm_inexact_key key;
    rhash_head head;
    hlist_head any_chain;
    seqcount_t tree_seq;
    rb_root dst_tree;
    rb_root src_tree;
    list_head bin_node;    // the namespace's bin_list
    rcu_callback rcu;
};

struct xfrm_inexact_node {
    rb_node node;
    union {
        xfrm_address_t addr;
        rcu_callback rcu;  // once off its tree
    };
    u8 prefix_len;
    rb_root src_subtree;   // nodes of dst_tree only
    hlist_head chain;
};

// The four chains a flow must search: both addresses matched, source only,
// destination only, and the bin's any_chain.
struct xfrm_inexact_candidates {
    hlist_head* res[4];
};

xfrm_inexact_bin* xfrm_policy_inexact_alloc_bin(const xfrm_policy* policy, u8 dir);
hlist_head* xfrm_policy_inexact_alloc_chain(xfrm_inexact_bin* bin, xfrm_policy* policy, u8 dir);
// The equal policy replaced, null, or -ENOMEM / -EEXIST as error pointers.
xfrm_policy* xfrm_policy_inexact_insert(xfrm_policy* policy, u8 dir, bool exclusive);
xfrm_inexact_node* xfrm_policy_inexact_insert_node(struct net* net, rb_root* root, const xfrm_address_t* addr,
                                                   u16 family, u8 prefix_len, u8 dir);
int xfrm_policy_addr_delta(const xfrm_address_t* a, const xfrm_address_t* b, u8 prefix_len, u16 family);
xfrm_inexact_bin* xfrm_policy_inexact_lookup_rcu(struct net* net, u8 type, u16 family, u8 dir, u32 if_id);
xfrm_inexact_bin* xfrm_policy_inexact_lookup(struct net* net, u8 type, u16 family, u8 dir, u32 if_id);
bool xfrm_policy_find_inexact_candidates(xfrm_inexact_candidates* cand, xfrm_inexact_bin* bin,
                                         const xfrm_address_t* saddr, const xfrm_address_t* daddr);
// Frees a bin whose trees and chain emptied (`net_exit`: warn on leftovers).
void __xfrm_policy_inexact_prune_bin(xfrm_inexact_bin* bin, bool net_exit);
void xfrm_policy_inexact_prune_bin(xfrm_inexact_bin* bin);
void __xfrm_policy_inexact_flush(struct net* net);
// The bin table shared by all namespaces; set up with the first one.
int xfrm_policy_inexact_table_init();
// Whether the wide chain takes an address of this prefix length.
bool xfrm_pol_inexact_addr_use_any_list(const xfrm_address_t* addr, u16 family, u8 prefix_len);

// Whether an IPv4 or IPv6 address is the wildcard (false for another family).
inline bool xfrm_family_addr_any(const xfrm_address_t* a, u16 family)
{
    if (family == AF_INET)
        return a->a4 == be32{};
    if (family == AF_INET6)
    {
        static const xfrm_address_t zero{};
        return !memcmp(a, &zero, sizeof(zero));
    }
    return false;
}

// Whether a state's protocol is one a request names: any (0), any IPsec
// protocol (255), or that one.
inline bool xfrm_id_proto_match(u8 proto, u8 userproto)
{
    if (userproto == 0)
        return true;
    if (userproto == 255)
        return proto == IPPROTO_ESP || proto == IPPROTO_AH || proto == IPPROTO_COMP;
    return proto == userproto;
}

// The namespace's default actions where no policy matches (default_action).
constexpr u8 XFRM_USERPOLICY_BLOCK = 1;
constexpr u8 XFRM_USERPOLICY_ACCEPT = 2;

}  // namespace orvek
