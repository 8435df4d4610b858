// Inexact bins and prefix trees: where main policies whose selectors are
// too wide for the hash tables live, and how a flow finds the few chains
// that may hold its policy.
//
// Locking: every change holds the namespace's policy lock; tree changes
// run inside a write section of the bin's `tree_seq`. Lookups read the
// bin table under RCU and retry tree descents when `tree_seq` moved;
// nodes and bins leave their structures before a grace period frees them.
#include "xfrm_policy_internal.h"

#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/jhash.h>
#include <orvek/kernel.h>
#include <orvek/rculist.h>
#include <orvek/slab.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// One table holds the bins of all namespaces, which is why the key carries the namespace and each
// namespace also lists its own bins.
constinit rhashtable xfrm_policy_inexact_table{};
constinit bool xfrm_policy_inexact_table_ready;

// Type 1, direction 2 and family 10 pack into 0x0102000a. The namespace enters only through
// hash_mix, so two namespaces may collide; xfrm_pol_bin_cmp tells them apart by pointer.
u32 xfrm_inexact_key_hash(const xfrm_inexact_key* k, u32 seed)
{
    u32 words[3] = {u32(k->type) << 24 | u32(k->dir) << 16 | k->family, k->if_id, k->net->hash_mix};
    return jhash2(words, 3, seed);
}

u32 xfrm_pol_bin_key(const void* data, u32, u32 seed)
{
    return xfrm_inexact_key_hash(static_cast<const xfrm_inexact_key*>(data), seed);
}

// Must give the same value as xfrm_pol_bin_key for equal keys, or a stored bin could not be found;
// both therefore share one function.
u32 xfrm_pol_bin_obj(const void* data, u32, u32 seed)
{
    return xfrm_inexact_key_hash(&static_cast<const xfrm_inexact_bin*>(data)->key, seed);
}

// Returns 0 for a match, as the rhashtable expects.
int xfrm_pol_bin_cmp(rhashtable_compare_arg* arg, const void* ptr)
{
    auto* key = static_cast<const xfrm_inexact_key*>(arg->key);
    auto* bin = static_cast<const xfrm_inexact_bin*>(ptr);
    if (key->net != bin->key.net)
        return 1;
    return key->dir != bin->key.dir || key->type != bin->key.type || key->family != bin->key.family ||
           key->if_id != bin->key.if_id;
}

constexpr rhashtable_params xfrm_pol_inexact_params = {
    .key_len = sizeof(xfrm_inexact_key),
    .key_offset = offsetof(xfrm_inexact_bin, key),
    .head_offset = offsetof(xfrm_inexact_bin, head),
    .automatic_shrinking = true,
    .hashfn = xfrm_pol_bin_key,
    .obj_hashfn = xfrm_pol_bin_obj,
    .obj_cmpfn = xfrm_pol_bin_cmp,
};

xfrm_inexact_node* node_of(rb_node* n) { return n ? owner_of<&xfrm_inexact_node::node>(n) : nullptr; }

void xfrm_inexact_node_free_rcu(rcu_callback* head) { kfree(owner_of<&xfrm_inexact_node::rcu>(head)); }
void xfrm_inexact_bin_free_rcu(rcu_callback* head) { kfree(owner_of<&xfrm_inexact_bin::rcu>(head)); }

void xfrm_inexact_node_free(xfrm_inexact_node* n) { call_rcu(&n->rcu, xfrm_inexact_node_free_rcu); }

// Compares instead of subtracting, since 0 - 0xffffffff would wrap to 1 and give the wrong sign.
int cmp_u32(u32 a, u32 b) { return a < b ? -1 : a > b ? 1 : 0; }

u32 prefix_mask(unsigned int bits) { return bits ? ~0u << (32 - bits) : 0; }

}  // namespace

int xfrm_policy_inexact_table_init()
{
    // Set-up runs once per namespace but the table is initialised once. After a failure the flag
    // stays false, so a later call tries again.
    if (xfrm_policy_inexact_table_ready)
        return 0;
    int err = rhashtable_init(&xfrm_policy_inexact_table, &xfrm_pol_inexact_params);
    if (!err)
        xfrm_policy_inexact_table_ready = true;
    return err;
}

// Decides whether one side of a selector is too wide for a tree. An IPv4 /8 is, a /16 is not
// unless its address is zero; the IPv6 limit is /48. A zero address counts as wide whatever its
// prefix length.
bool xfrm_pol_inexact_addr_use_any_list(const xfrm_address_t* addr, u16 family, u8 prefix_len)
{
    static const xfrm_address_t zero{};
    switch (family) {
    case AF_INET:
        return addr->a4 == be32{} || prefix_len < 16;
    case AF_INET6:
        return !memcmp(addr, &zero, sizeof(zero)) || prefix_len < 48;
    default:
        return false;
    }
}

// Orders two addresses by their first prefix_len bits; 0 means they agree on them. For 0x0a010203
// and 0x0a010909, 16 bits give 0 and 24 bits give -1. The trees are sorted by this result, so its
// sign must be consistent.
int xfrm_policy_addr_delta(const xfrm_address_t* a, const xfrm_address_t* b, u8 prefix_len, u16 family)
{
    switch (family) {
    case AF_INET: {
        if (prefix_len == 0)
            return 0;
        u32 mask = prefix_mask(prefix_len > 32 ? 32 : prefix_len);
        return cmp_u32(be32_to_cpu(a->a4) & mask, be32_to_cpu(b->a4) & mask);
    }
    case AF_INET6: {
        unsigned int words = prefix_len / 32, bits = prefix_len % 32;
        if (words > 4)
            words = 4;
        if (words) {
            // The words are in network byte order, so comparing bytes gives the same order as
            // comparing the numbers.
            int delta = memcmp(a->a6, b->a6, words << 2);
            if (delta)
                return delta;
        }
        if (bits && words < 4) {
            u32 mask = prefix_mask(bits);
            return cmp_u32(be32_to_cpu(a->a6[words]) & mask, be32_to_cpu(b->a6[words]) & mask);
        }
        return 0;
    }
    default:
        return 0;
    }
}

// ---- bins ----

xfrm_inexact_bin* xfrm_policy_inexact_lookup_rcu(struct net* net, u8 type, u16 family, u8 dir, u32 if_id)
{
    xfrm_inexact_key k = {.net = net, .if_id = if_id, .family = family, .dir = dir, .type = type};
    return static_cast<xfrm_inexact_bin*>(rhashtable_lookup(&xfrm_policy_inexact_table, &k, xfrm_pol_inexact_params));
}

xfrm_inexact_bin* xfrm_policy_inexact_lookup(struct net* net, u8 type, u16 family, u8 dir, u32 if_id)
{
    // The read lock covers only the lookup itself. The caller must hold the policy lock to keep
    // the returned bin from being pruned while it is used.
    rcu_read_guard rcu;
    return xfrm_policy_inexact_lookup_rcu(net, type, family, dir, if_id);
}

xfrm_inexact_bin* xfrm_policy_inexact_alloc_bin(const xfrm_policy* policy, u8 dir)
{
    struct net* net = policy->net;
    xfrm_inexact_bin* bin = xfrm_policy_inexact_lookup(net, policy->type, policy->family, dir, policy->if_id);
    if (bin)
        return bin;
    bin = static_cast<xfrm_inexact_bin*>(kzalloc(sizeof(*bin), GFP_ATOMIC));
    if (!bin)
        return nullptr;
    bin->key = {.net = net, .if_id = policy->if_id, .family = policy->family, .dir = dir, .type = policy->type};
    INIT_HLIST_HEAD(&bin->any_chain);
    // Returns null when the new bin went in, the existing bin if the key was already there, or an
    // error pointer. In the last two cases the new bin was never visible to readers, so it can be
    // freed at once.
    auto* prev = static_cast<xfrm_inexact_bin*>(
        rhashtable_lookup_get_insert_fast(&xfrm_policy_inexact_table, &bin->head, xfrm_pol_inexact_params));
    if (!prev) {
        list_add(&bin->bin_node, &net->xfrm.bin_list);
        return bin;
    }
    kfree(bin);
    return IS_ERR(prev) ? nullptr : prev;
}

namespace {

void xfrm_policy_inexact_gc_tree(rb_root* root, bool net_exit)
{
    rb_node* rn = rb_first(root);
    while (rn) {
        xfrm_inexact_node* node = node_of(rn);
        // The source subtree is cleaned first, so that a node whose subtree becomes empty can go
        // in the same pass.
        xfrm_policy_inexact_gc_tree(&node->src_subtree, net_exit);
        // The successor is taken before rb_erase unlinks this node.
        rn = rb_next(rn);
        if (!hlist_empty(&node->chain) || !RB_EMPTY_ROOT(&node->src_subtree)) {
            WARN_ON_ONCE(net_exit);
            continue;
        }
        rb_erase(&node->node, root);
        xfrm_inexact_node_free(node);
    }
}

}  // namespace

void __xfrm_policy_inexact_prune_bin(xfrm_inexact_bin* bin, bool net_exit)
{
    write_seqcount_begin(&bin->tree_seq);
    xfrm_policy_inexact_gc_tree(&bin->dst_tree, net_exit);
    xfrm_policy_inexact_gc_tree(&bin->src_tree, net_exit);
    write_seqcount_end(&bin->tree_seq);
    if (!RB_EMPTY_ROOT(&bin->dst_tree) || !RB_EMPTY_ROOT(&bin->src_tree) || !hlist_empty(&bin->any_chain)) {
        WARN_ON_ONCE(net_exit);
        return;
    }
    // The bin leaves its list and is queued for freeing only if this call removed it from the
    // table, so it is freed once.
    if (rhashtable_remove_fast(&xfrm_policy_inexact_table, &bin->head, xfrm_pol_inexact_params) == 0) {
        list_del(&bin->bin_node);
        call_rcu(&bin->rcu, xfrm_inexact_bin_free_rcu);
    }
}

void xfrm_policy_inexact_prune_bin(xfrm_inexact_bin* bin) { __xfrm_policy_inexact_prune_bin(bin, false); }

// Drops only empty nodes and bins; policies still on a chain keep theirs.
void __xfrm_policy_inexact_flush(struct net* net)
{
    list_head* pos;
    list_head* n;
    list_for_each_safe(pos, n, &net->xfrm.bin_list)
        __xfrm_policy_inexact_prune_bin(owner_of<&xfrm_inexact_bin::bin_node>(pos), false);
}

// ---- trees ----

namespace {

// Puts every marked live policy into `n`'s chain, oldest first, in
// (priority, pos) order.
void xfrm_policy_inexact_list_reinsert(struct net* net, xfrm_inexact_node* n, u16 family)
{
    // A node sorts by source or by destination, so its policies should all match it on the same
    // side. A policy that matches on both sides says nothing about which.
    bool matches_s = false, matches_d = false;
    list_head* pos;
    list_for_each_prev(pos, &net->xfrm.all_policies) {
        auto* walk = owner_of<&xfrm_policy_walk_entry::all_node>(pos);
        if (walk->dead)
            continue;
        xfrm_policy* policy = owner_of<&xfrm_policy::walk>(walk);
        if (!policy->reinsert)
            continue;
        WARN_ON_ONCE(policy->family != family);
        policy->reinsert = false;
        xfrm_policy* after = nullptr;
        // Finds the last policy that sorts before this one. With (10, pos 0) and (20, pos 3) on
        // the chain, a policy of priority 20 and pos 1 goes between them.
        for (xfrm_policy& p : hlist_entries<&xfrm_policy::chain_node>(&n->chain)) {
            if (policy->priority > p.priority || (policy->priority == p.priority && policy->pos > p.pos))
                after = &p;
        }
        if (after && !xfrm_policy_offloaded_packet(policy))
            hlist_add_behind_rcu(&policy->chain_node, &after->chain_node);
        else
            hlist_add_head_rcu(&policy->chain_node, &n->chain);
        bool by_s = !xfrm_policy_addr_delta(&policy->selector.src_addr, &n->addr, n->prefix_len, family);
        bool by_d = !xfrm_policy_addr_delta(&policy->selector.dst_addr, &n->addr, n->prefix_len, family);
        if (by_s && !by_d)
            matches_s = true;
        if (by_d && !by_s)
            matches_d = true;
        WARN_ON_ONCE(!by_s && !by_d);
    }
    WARN_ON_ONCE(matches_s && matches_d);
}

// Takes every policy off the chain and flags it for xfrm_policy_inexact_list_reinsert. That call
// must follow under the same policy lock, because until then these policies are on no chain and
// __xfrm_policy_unlink would skip their other links.
void xfrm_policy_mark_chain(xfrm_inexact_node* n)
{
    xfrm_policy* tmp;
    hlist_node* next;
    hlist_for_each_entry_safe(tmp, next, &n->chain, chain_node)
    {
        tmp->reinsert = true;
        hlist_del_init_rcu(&tmp->chain_node);
    }
}

// Inserts node `n` into a source subtree, merging it into a node whose
// prefix covers or is covered by its own.
void xfrm_policy_inexact_node_reinsert(struct net* net, xfrm_inexact_node* n, rb_root* root, u16 family)
{
restart:
    rb_node** p = &root->rb_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        xfrm_inexact_node* node = node_of(*p);
        // At the shorter of the two lengths, overlapping prefixes compare equal. Nodes of one tree
        // never overlap, which is what makes a plain ordered descent valid.
        u8 prefix_len = min(node->prefix_len, n->prefix_len);
        int delta = xfrm_policy_addr_delta(&n->addr, &node->addr, prefix_len, family);
        if (delta < 0) {
            p = &parent->left;
        } else if (delta > 0) {
            p = &parent->right;
        } else {
            // Read before node->prefix_len changes. With equal lengths the tree keeps its shape
            // and the work is done. Otherwise, say a /24 shrunk to /16, the node may now cover its
            // neighbours, so it is taken out and inserted again to merge with them.
            bool same_prefix_len = node->prefix_len == n->prefix_len;
            xfrm_policy_mark_chain(n);
            node->prefix_len = prefix_len;
            xfrm_policy_inexact_list_reinsert(net, node, family);
            if (same_prefix_len) {
                xfrm_inexact_node_free(n);
                return;
            }
            rb_erase(*p, root);
            xfrm_inexact_node_free(n);
            n = node;
            goto restart;
        }
    }
    rb_link_node_rcu(&n->node, parent, p);
    rb_insert_color(&n->node, root);
}

// Moves node v's subtree and chain into n, which took v's place.
void xfrm_policy_inexact_node_merge(struct net* net, xfrm_inexact_node* v, xfrm_inexact_node* n, u16 family)
{
    while (rb_node* rn = rb_first(&v->src_subtree)) {
        xfrm_inexact_node* node = node_of(rn);
        rb_erase(&node->node, &v->src_subtree);
        // Nodes of a source subtree have no subtree of their own, so the trees are two levels deep
        // at most.
        WARN_ON_ONCE(!RB_EMPTY_ROOT(&node->src_subtree));
        xfrm_policy_inexact_node_reinsert(net, node, &n->src_subtree, family);
    }
    // Must wait until the subtree is drained: reinsertion collects every marked policy in the
    // namespace, so marking v's chain earlier would let it end up in a subtree node.
    xfrm_policy_mark_chain(v);
    xfrm_policy_inexact_list_reinsert(net, n, family);
}

xfrm_inexact_node* xfrm_policy_inexact_alloc_node(const xfrm_address_t* addr, u8 prefix_len)
{
    auto* node = static_cast<xfrm_inexact_node*>(kzalloc(sizeof(xfrm_inexact_node), GFP_ATOMIC));
    if (node) {
        node->addr = *addr;
        node->prefix_len = prefix_len;
    }
    return node;
}

}  // namespace

xfrm_inexact_node* xfrm_policy_inexact_insert_node(struct net* net, rb_root* root, const xfrm_address_t* addr,
                                                   u16 family, u8 prefix_len, u8 dir)
{
    // The first node inside the new prefix is reused rather than freed. Inserting a /16 over two
    // of its /24s widens the first to /16 and carries it here, merges the second into it, and then
    // links it back.
    xfrm_inexact_node* cached = nullptr;
restart:
    rb_node** p = &root->rb_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        xfrm_inexact_node* node = node_of(*p);
        int delta = xfrm_policy_addr_delta(addr, &node->addr, node->prefix_len, family);
        // An existing node already covers the new prefix, so the policy shares its chain: a /24
        // inside a /16 node goes to the /16.
        if (delta == 0 && prefix_len >= node->prefix_len) {
            WARN_ON_ONCE(cached);  // a carried node must not meet a covering one
            return node;
        }
        p = delta < 0 ? &parent->left : &parent->right;
        if (prefix_len < node->prefix_len) {
            if (xfrm_policy_addr_delta(addr, &node->addr, prefix_len, family))
                continue;
            // The node lies inside the new prefix: it grows to it, and any
            // other such node is merged into it.
            rb_erase(&node->node, root);
            if (!cached) {
                node->addr = *addr;
                node->prefix_len = prefix_len;
                cached = node;
            } else {
                xfrm_policy_inexact_node_merge(net, node, cached, family);
                xfrm_inexact_node_free(node);
            }
            // Erasing may rebalance the tree, so p and parent can no longer be used.
            goto restart;
        }
    }
    // Allocation happens only when no node was taken out, so a null return leaves the tree as it
    // was.
    xfrm_inexact_node* node = cached ? cached : xfrm_policy_inexact_alloc_node(addr, prefix_len);
    if (!node)
        return nullptr;
    rb_link_node_rcu(&node->node, parent, p);
    rb_insert_color(&node->node, root);
    return node;
}

// Picks a chain by which sides are narrow: neither gives any_chain, source only a node of
// src_tree, destination only a node of dst_tree, and both a node in the source subtree of the
// destination's node. Lookups probe the same four places.
hlist_head* xfrm_policy_inexact_alloc_chain(xfrm_inexact_bin* bin, xfrm_policy* policy, u8 dir)
{
    struct net* net = bin->key.net;
    const xfrm_selector* sel = &policy->selector;
    u16 family = policy->family;
    xfrm_inexact_node* n;
    if (xfrm_pol_inexact_addr_use_any_list(&sel->dst_addr, family, sel->dst_prefix_len)) {
        if (xfrm_pol_inexact_addr_use_any_list(&sel->src_addr, family, sel->src_prefix_len))
            return &bin->any_chain;
        write_seqcount_begin(&bin->tree_seq);
        n = xfrm_policy_inexact_insert_node(net, &bin->src_tree, &sel->src_addr, family, sel->src_prefix_len, dir);
        write_seqcount_end(&bin->tree_seq);
        return n ? &n->chain : nullptr;
    }
    write_seqcount_begin(&bin->tree_seq);
    n = xfrm_policy_inexact_insert_node(net, &bin->dst_tree, &sel->dst_addr, family, sel->dst_prefix_len, dir);
    write_seqcount_end(&bin->tree_seq);
    if (!n)
        return nullptr;
    if (xfrm_pol_inexact_addr_use_any_list(&sel->src_addr, family, sel->src_prefix_len))
        return &n->chain;
    write_seqcount_begin(&bin->tree_seq);
    // If this fails, the destination node may be left empty; the caller prunes the bin to collect
    // it.
    n = xfrm_policy_inexact_insert_node(net, &n->src_subtree, &sel->src_addr, family, sel->src_prefix_len, dir);
    write_seqcount_end(&bin->tree_seq);
    return n ? &n->chain : nullptr;
}

namespace {

// The chain rule of the hash tables on the direction's inexact list.
void xfrm_policy_insert_inexact_list(list_head* head, xfrm_policy* policy)
{
    xfrm_policy* delpol = nullptr;
    list_head* newpos = nullptr;
    list_head* pos;
    list_for_each(pos, head) {
        xfrm_policy* p = owner_of<&xfrm_policy::inexact_node>(pos);
        if (!delpol && xfrm_policy_mark_equal(p, policy)) {
            delpol = p;
            if (policy->priority > p->priority)
                continue;
            break;
        }
        if (policy->priority >= p->priority)
            newpos = &p->inexact_node;
        else if (delpol)
            break;
    }
    if (newpos && !xfrm_policy_offloaded_packet(policy))
        list_add_rcu(&policy->inexact_node, newpos);
    else
        list_add_rcu(&policy->inexact_node, head);
    // Renumbering the whole list after each insert lets pos break ties between equal priorities
    // when tree nodes are merged. Unlinking leaves gaps in the numbers but not in their order.
    u32 i = 0;
    list_for_each(pos, head)
        owner_of<&xfrm_policy::inexact_node>(pos)->pos = i++;
}

}  // namespace

xfrm_policy* xfrm_policy_inexact_insert(xfrm_policy* policy, u8 dir, bool exclusive)
{
    xfrm_inexact_bin* bin = xfrm_policy_inexact_alloc_bin(policy, dir);
    if (!bin)
        return static_cast<xfrm_policy*>(ERR_PTR(-ENOMEM));
    hlist_head* chain = xfrm_policy_inexact_alloc_chain(bin, policy, dir);
    if (!chain) {
        // Removes the bin or nodes that were just created if nothing uses them.
        xfrm_policy_inexact_prune_bin(bin);
        return static_cast<xfrm_policy*>(ERR_PTR(-ENOMEM));
    }
    // Done before the direction's list, since this step can refuse a duplicate while the list
    // insert cannot fail.
    xfrm_policy* delpol = xfrm_policy_insert_list(chain, policy, exclusive);
    if (IS_ERR(delpol)) {
        xfrm_policy_inexact_prune_bin(bin);
        return delpol;
    }
    xfrm_policy_insert_inexact_list(&policy->net->xfrm.inexact_lists[dir], policy);
    if (delpol)
        xfrm_policy_inexact_prune_bin(bin);
    return delpol;
}

// ---- lookups ----

namespace {

xfrm_inexact_node* xfrm_policy_lookup_inexact_addr(const rb_root* root, const seqcount_t* count,
                                                   const xfrm_address_t* addr, u16 family)
{
    for (;;) {
        unsigned int seq = read_seqcount_begin(count);
        rb_node* parent = rcu_dereference(root->rb_node);
        xfrm_inexact_node* found = nullptr;
        while (parent) {
            xfrm_inexact_node* node = node_of(parent);
            // Compared at the node's own length, so an address anywhere inside the prefix gives 0.
            // As nodes do not overlap, the first hit is the only one.
            int delta = xfrm_policy_addr_delta(addr, &node->addr, node->prefix_len, family);
            if (delta < 0) {
                parent = rcu_dereference(parent->left);
            } else if (delta > 0) {
                parent = rcu_dereference(parent->right);
            } else {
                found = node;
                break;
            }
        }
        // Checked for a miss as well as a hit, because a rebalance during the descent can hide a
        // node. The caller's RCU read section keeps the returned node allocated.
        if (!read_seqcount_retry(count, seq))
            return found;
    }
}

}  // namespace

// Returns false only without a bin; true does not promise a matching policy, as the chains may be
// empty. Slots that found no node stay null.
bool xfrm_policy_find_inexact_candidates(xfrm_inexact_candidates* cand, xfrm_inexact_bin* bin,
                                         const xfrm_address_t* saddr, const xfrm_address_t* daddr)
{
    *cand = {};
    if (!bin)
        return false;
    u16 family = bin->key.family;
    cand->res[3] = &bin->any_chain;
    xfrm_inexact_node* n = xfrm_policy_lookup_inexact_addr(&bin->dst_tree, &bin->tree_seq, daddr, family);
    if (n) {
        cand->res[2] = &n->chain;
        n = xfrm_policy_lookup_inexact_addr(&n->src_subtree, &bin->tree_seq, saddr, family);
        if (n)
            cand->res[0] = &n->chain;
    }
    // Searched even after a destination hit: policies with a wide destination live only here or on
    // any_chain, and one of them may have the better priority.
    n = xfrm_policy_lookup_inexact_addr(&bin->src_tree, &bin->tree_seq, saddr, family);
    if (n)
        cand->res[1] = &n->chain;
    return true;
}

}  // namespace orvek
