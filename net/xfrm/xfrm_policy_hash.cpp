// The policy hash tables of a namespace: the bucket function, the order of
// every chain, linking, unlinking and killing policies, and table growth.
//
// Locking: every change holds the namespace's policy lock with bottom
// halves disabled; resizes also hold xfrm_hash_resize_mutex and move
// chains inside a write section of `table_generation`, which lock-free
// lookups read around their walk and retry on.
#include "xfrm_policy_internal.h"

#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/jhash.h>
#include <orvek/mutex.h>
#include <orvek/rculist.h>
#include <orvek/slab.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>

namespace orvek {

// Taken outside the policy lock, because a resize sleeps for a grace period after releasing that
// lock. It also keeps the masks that a resize reads before locking steady until it ends.
DEFINE_MUTEX(xfrm_hash_resize_mutex);

namespace {

// Must be a power of two: masks are the size minus one, and doubling keeps them all ones.
constexpr unsigned int XFRM_INITIAL_BUCKETS = 8;

hlist_head* xfrm_policy_hash_alloc(unsigned int count) { return xfrm_hash_alloc(count * sizeof(hlist_head)); }

void xfrm_policy_hash_free(hlist_head* table, unsigned int count) { xfrm_hash_free(table, count * sizeof(hlist_head)); }

u32 xfrm_prefix_word(be32 word, unsigned int bits)
{
    // Handled apart because shifting a 32-bit value by 32 is undefined. The word 0x0a010203 with 8
    // bits gives 0x0a000000.
    if (bits == 0)
        return 0;
    if (bits >= 32)
        return be32_to_cpu(word);
    return be32_to_cpu(word) & (~0u << (32 - bits));
}

u32 xfrm_hash4(be32 daddr, be32 saddr, u8 dbits, u8 sbits)
{
    u32 words[2] = {xfrm_prefix_word(daddr, dbits), xfrm_prefix_word(saddr, sbits)};
    return jhash2(words, 2, 0);
}

// The hash of an IPv6 address's first `bits` bits: its whole words, seeded
// with the partial word that follows them.
u32 xfrm_hash6_addr(const xfrm_address_t* addr, u8 bits)
{
    unsigned int words = bits / 32;
    // With 48 bits, words is 1 and the top 16 bits of a6[1] become the seed. With 128 bits, bits %
    // 32 is 0, so a6[4] is not read.
    u32 initval = (bits % 32 && words < 4) ? xfrm_prefix_word(addr->a6[words], bits % 32) : 0;
    u32 host[4];
    for (unsigned int i = 0; i < words && i < 4; i++)
        host[i] = be32_to_cpu(addr->a6[i]);
    return jhash2(host, words > 4 ? 4 : words, initval);
}

// Mixes the high half into the low bits the mask keeps: 0x00050003 with mask 7 gives (3 ^ 5) & 7 =
// 6.
unsigned int xfrm_hash_fold(u32 h, unsigned int mask) { return (h ^ (h >> 16)) & mask; }

unsigned int xfrm_bucket(const xfrm_address_t* daddr, const xfrm_address_t* saddr, unsigned short family,
                         const xfrm_policy_hash* table, u8 dbits, u8 sbits)
{
    switch (family) {
    case AF_INET:
        return xfrm_hash_fold(xfrm_hash4(daddr->a4, saddr->a4, dbits, sbits), table->mask);
    case AF_INET6:
        // XOR is symmetric: with equal thresholds on both sides, a pair of addresses and its
        // reverse share a bucket.
        return xfrm_hash_fold(xfrm_hash6_addr(daddr, dbits) ^ xfrm_hash6_addr(saddr, sbits), table->mask);
    default:
        return 0;
    }
}

void xfrm_table_bits(const xfrm_policy_hash* table, unsigned short family, u8* dbits, u8* sbits)
{
    if (family == AF_INET6) {
        *dbits = table->dst_bits6;
        *sbits = table->src_bits6;
    } else {
        *dbits = table->dst_bits4;
        *sbits = table->src_bits4;
    }
}

}  // namespace

hlist_head* policy_hash_bysel(struct net* net, const xfrm_selector* sel, unsigned short family, int dir)
{
    const xfrm_policy_hash* table = &net->xfrm.selector_tables[dir];
    u8 dbits, sbits;
    xfrm_table_bits(table, family, &dbits, &sbits);
    // A prefix shorter than its threshold leaves hashed bits undecided, so no single bucket could
    // serve all its addresses. With 32-bit thresholds a /24 selector gets null.
    if (sel->dst_prefix_len < dbits || sel->src_prefix_len < sbits)
        return nullptr;
    return table->table + xfrm_bucket(&sel->dst_addr, &sel->src_addr, family, table, dbits, sbits);
}

// Cuts full addresses to the thresholds policy_hash_bysel uses, so an address inside a hashed
// selector's prefix lands in that selector's bucket. It needs no prefix check.
hlist_head* policy_hash_direct(struct net* net, const xfrm_address_t* daddr, const xfrm_address_t* saddr,
                               unsigned short family, int dir)
{
    const xfrm_policy_hash* table = &net->xfrm.selector_tables[dir];
    u8 dbits, sbits;
    xfrm_table_bits(table, family, &dbits, &sbits);
    return table->table + xfrm_bucket(daddr, saddr, family, table, dbits, sbits);
}

// Priority is not compared, so a policy can replace an equal one of another priority. The
// selectors must match byte for byte, padding included.
bool xfrm_policy_mark_equal(const xfrm_policy* a, const xfrm_policy* b)
{
    return a->type == b->type && a->if_id == b->if_id && !memcmp(&a->selector, &b->selector, sizeof(a->selector)) &&
           a->mark.value == b->mark.value && a->mark.mask == b->mark.mask;
}

// Chains run in ascending priority; a policy goes after the older ones of
// its priority, and one that replaces an equal policy lands beside it so
// lookups never see a gap in the order.
xfrm_policy* xfrm_policy_insert_list(hlist_head* chain, xfrm_policy* policy, bool exclusive)
{
    xfrm_policy* delpol = nullptr;
    xfrm_policy* after = nullptr;
    // On a chain of priorities 10, 20, 30 where the 20 is the equal policy, a new 20 stops there
    // and goes just before it, a new 30 walks on and goes last, and a new 5 still walks to the 20
    // to find it.
    for (xfrm_policy& p : hlist_entries<&xfrm_policy::chain_node>(chain)) {
        if (!delpol && xfrm_policy_mark_equal(&p, policy)) {
            if (exclusive)
                return static_cast<xfrm_policy*>(ERR_PTR(-EEXIST));
            delpol = &p;
            if (policy->priority > p.priority)
                continue;
            break;
        }
        if (delpol && xfrm_policy_mark_equal(&p, policy))
            WARN_ON_ONCE(true);  // two equal policies on one chain
        if (policy->priority >= p.priority)
            after = &p;
        else if (delpol)
            break;
    }
    // A packet-offloaded policy goes to the head whatever its priority, as does one that nothing
    // precedes.
    if (after && !xfrm_policy_offloaded_packet(policy))
        hlist_add_behind_rcu(&policy->chain_node, &after->chain_node);
    else
        hlist_add_head_rcu(&policy->chain_node, chain);
    // The replaced policy is still linked here; the caller has to unlink it. Null means nothing
    // was replaced.
    return delpol;
}

// Adding at the head keeps all_policies newest first, which the prefix-tree reinsertion relies on
// when it walks backwards. __xfrm_policy_unlink does not drop the reference taken here, so it
// passes to whoever unlinks the policy.
void __xfrm_policy_link(xfrm_policy* policy, int dir)
{
    struct net* net = policy->net;
    list_add(&policy->walk.all_node, &net->xfrm.all_policies);
    net->xfrm.policy_counts[dir]++;
    xfrm_pol_hold(policy);
}

xfrm_policy* __xfrm_policy_unlink(xfrm_policy* policy, int dir)
{
    struct net* net = policy->net;
    if (list_empty(&policy->walk.all_node))
        return nullptr;
    // A policy on no chain skips these links but still leaves the global list and the count. The
    // _init forms let this test and the one above recognise an unlinked policy.
    if (!hlist_unhashed(&policy->chain_node)) {
        hlist_del_init_rcu(&policy->chain_node);
        list_del_init(&policy->inexact_node);
        hlist_del_init_rcu(&policy->index_node);
    }
    list_del_init(&policy->walk.all_node);
    net->xfrm.policy_counts[dir]--;
    return policy;
}

void xfrm_policy_kill(xfrm_policy* policy)
{
    {
        spin_bh_guard guard(&policy->lock);
        policy->walk.dead = 1;
    }
    atomic_inc(&policy->generation);
    // A true result means a pending timer was cancelled. Its handler will not run, so the
    // reference held for it is dropped here.
    if (timer_delete(&policy->hold_timer))
        xfrm_pol_put(policy);
    skb_queue_purge(&policy->hold_queue);
    if (timer_delete(&policy->timer))
        xfrm_pol_put(policy);
    xfrm_pol_put(policy);
}

// ---- growth ----

namespace {

// Moves one old chain into the new array. The first policy moved (and
// every packet-offloaded one) goes to the head of its new bucket; later
// ones that land in the same bucket follow the last one moved, so their
// relative order survives; the rest wait for another pass.
void xfrm_dst_hash_transfer(struct net* net, hlist_head* list, hlist_head* ndsttable, unsigned int nmask, int dir)
{
    // Only the mask differs in the copy. As it has one more bit, a policy from old bucket i goes
    // to i or to i plus the old size.
    const xfrm_policy_hash* old = &net->xfrm.selector_tables[dir];
    xfrm_policy_hash table = *old;
    table.mask = nmask;
    for (;;) {
        xfrm_policy* entry0 = nullptr;
        unsigned int h0 = 0;
        xfrm_policy* pol;
        hlist_node* tmp;
        bool again = false;
        // If old bucket 3 of 8 holds policies bound for 3, 11 and 3, the first pass moves the
        // first and third, and the second pass moves the other. Each pass moves at least the first
        // entry, so the loop ends.
        hlist_for_each_entry_safe(pol, tmp, list, chain_node)
        {
            u8 dbits, sbits;
            xfrm_table_bits(&table, pol->family, &dbits, &sbits);
            unsigned int h = xfrm_bucket(&pol->selector.dst_addr, &pol->selector.src_addr, pol->family, &table, dbits,
                                         sbits);
            if (!entry0 || xfrm_policy_offloaded_packet(pol)) {
                hlist_del_rcu(&pol->chain_node);
                hlist_add_head_rcu(&pol->chain_node, ndsttable + h);
                h0 = h;
            } else {
                if (h != h0) {
                    again = true;
                    continue;
                }
                hlist_del_rcu(&pol->chain_node);
                hlist_add_behind_rcu(&pol->chain_node, &entry0->chain_node);
            }
            entry0 = pol;
        }
        if (!again)
            return;
    }
}

void xfrm_bydst_resize(struct net* net, int dir)
{
    unsigned int hmask = net->xfrm.selector_tables[dir].mask;
    unsigned int nhashmask = (hmask + 1) * 2 - 1;
    hlist_head* ndst = xfrm_policy_hash_alloc(nhashmask + 1);
    // Growth is optional: the old table goes on working with longer chains.
    if (!ndst)
        return;
    hlist_head* odst;
    {
        spin_bh_guard guard(&net->xfrm.policy_lock);
        // Policies are relinked one by one, so a concurrent walk could stray into a new chain.
        // Table and mask also have to be seen as a pair.
        write_seqcount_begin(&net->xfrm.table_generation);
        odst = net->xfrm.selector_tables[dir].table;
        for (int i = int(hmask); i >= 0; i--)
            xfrm_dst_hash_transfer(net, odst + i, ndst, nhashmask, dir);
        net->xfrm.selector_tables[dir].table = ndst;
        net->xfrm.selector_tables[dir].mask = nhashmask;
        write_seqcount_end(&net->xfrm.table_generation);
    }
    // Readers may still be using the old bucket heads. The wait sleeps, so it comes after the lock
    // is released.
    synchronize_rcu();
    xfrm_policy_hash_free(odst, hmask + 1);
}

void xfrm_byidx_resize(struct net* net)
{
    unsigned int hmask = net->xfrm.index_mask;
    unsigned int nhashmask = (hmask + 1) * 2 - 1;
    hlist_head* nidx = xfrm_policy_hash_alloc(nhashmask + 1);
    if (!nidx)
        return;
    hlist_head* oidx;
    {
        spin_bh_guard guard(&net->xfrm.policy_lock);
        oidx = net->xfrm.index_table;
        for (int i = int(hmask); i >= 0; i--) {
            xfrm_policy* pol;
            hlist_node* tmp;
            hlist_for_each_entry_safe(pol, tmp, oidx + i, index_node)
            {
                hlist_del_rcu(&pol->index_node);
                u32 idx = pol->index;
                // Pushing at the head does not keep the chain order. Index 0x108 with mask 15 goes
                // to (0x108 ^ 1) & 15 = 9.
                hlist_add_head_rcu(&pol->index_node, nidx + ((idx ^ (idx >> 8)) & nhashmask));
            }
        }
        net->xfrm.index_table = nidx;
        net->xfrm.index_mask = nhashmask;
    }
    xfrm_policy_hash_free(oidx, hmask + 1);
}

// Full means an average of one policy or more per bucket: mask 7 is full from a count of 8, unless
// the size limit is reached.
bool xfrm_table_full(unsigned int mask, unsigned int count) { return mask + 1 < xfrm_policy_hashmax && count > mask; }

}  // namespace

void xfrm_hash_resize(work_struct* work)
{
    struct net* net = container_of(work, struct net, xfrm.resize_work);
    mutex_guard guard(&xfrm_hash_resize_mutex);
    unsigned int total = 0;
    for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
        unsigned int count = net->xfrm.policy_counts[dir];
        // The index table serves every direction, so it is measured against the sum.
        total += count;
        if (xfrm_table_full(net->xfrm.selector_tables[dir].mask, count))
            xfrm_bydst_resize(net, dir);
    }
    if (xfrm_table_full(net->xfrm.index_mask, total))
        xfrm_byidx_resize(net);
}

// ---- set-up ----

int xfrm_policy_tables_init(struct net* net)
{
    netns_xfrm* x = &net->xfrm;
    // This table is shared by all namespaces, so the failure paths below leave it in place.
    int err = xfrm_policy_inexact_table_init();
    if (err)
        return err;
    x->index_table = xfrm_policy_hash_alloc(XFRM_INITIAL_BUCKETS);
    if (!x->index_table)
        return -ENOMEM;
    x->index_mask = XFRM_INITIAL_BUCKETS - 1;
    for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
        x->policy_counts[dir] = 0;
        x->policy_counts[XFRM_POLICY_MAX + dir] = 0;
        INIT_LIST_HEAD(&x->inexact_lists[dir]);
        xfrm_policy_hash* t = &x->selector_tables[dir];
        t->table = xfrm_policy_hash_alloc(XFRM_INITIAL_BUCKETS);
        if (!t->table) {
            // Only earlier directions own a table: a failure at dir 2 frees 1 and 0.
            while (--dir >= 0)
                xfrm_policy_hash_free(x->selector_tables[dir].table, XFRM_INITIAL_BUCKETS);
            xfrm_policy_hash_free(x->index_table, XFRM_INITIAL_BUCKETS);
            return -ENOMEM;
        }
        t->mask = XFRM_INITIAL_BUCKETS - 1;
        // Full-length thresholds admit only selectors with a single host on both sides.
        t->dst_bits4 = t->src_bits4 = 32;
        t->dst_bits6 = t->src_bits6 = 128;
    }
    seqlock_init(&x->threshold_work.lock);
    x->threshold_work.local_bits4 = x->threshold_work.remote_bits4 = 32;
    x->threshold_work.local_bits6 = x->threshold_work.remote_bits6 = 128;
    INIT_LIST_HEAD(&x->all_policies);
    INIT_LIST_HEAD(&x->bin_list);
    spin_lock_init(&x->policy_lock);
    INIT_WORK(&x->resize_work, xfrm_hash_resize);
    INIT_WORK(&x->threshold_work.work, xfrm_hash_rebuild);
    return 0;
}

void xfrm_policy_tables_fini(struct net* net)
{
    netns_xfrm* x = &net->xfrm;
    // A running resize would swap the arrays that are freed below.
    flush_work(&x->resize_work);
    flush_work(&x->threshold_work.work);
    WARN_ON(!list_empty(&x->all_policies));
    for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
        WARN_ON(!list_empty(&x->inexact_lists[dir]));
        WARN_ON(x->selector_tables[dir].table[0].first);
        // The current mask gives the size, as the table may have grown.
        xfrm_policy_hash_free(x->selector_tables[dir].table, x->selector_tables[dir].mask + 1);
        x->selector_tables[dir].table = nullptr;
    }
    WARN_ON(x->index_table[0].first);
    xfrm_policy_hash_free(x->index_table, x->index_mask + 1);
    x->index_table = nullptr;
    spin_bh_guard guard(&x->policy_lock);
    list_head* pos;
    list_head* n;
    // Pruning may unlink the bin at hand, hence the walk that saves the next entry first.
    list_for_each_safe(pos, n, &x->bin_list)
        __xfrm_policy_inexact_prune_bin(owner_of<&xfrm_inexact_bin::bin_node>(pos), true);
}

}  // namespace orvek
