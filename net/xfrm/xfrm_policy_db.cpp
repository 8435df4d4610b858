// Policy database operations: insert with replacement, delete, find by
// index or by selector, flushes, the resumable walk, the rebuild after a
// threshold change, and the main-policy lookup of the packet paths.
//
// Locking: changes hold the namespace's policy lock with bottom halves
// disabled and kill policies only after unlocking. The rebuild runs under
// xfrm_hash_resize_mutex inside a write section of `table_generation`;
// the lookup takes no lock and retries when that section moved.
#include "xfrm_policy_internal.h"

#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/flow.h>
#include <orvek/ip6_route.h>
#include <orvek/jiffies.h>
#include <orvek/mutex.h>
#include <orvek/rculist.h>
#include <orvek/route.h>
#include <orvek/socket_abi.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>
#include <orvek/xfrm_dst.h>

namespace orvek {

namespace {

// Keeps each policy reachable through the namespace's list of all policies, through an index
// bucket, and through a selector chain that is either hashed or held in an inexact bin. Management
// calls find and unlink records under the policy lock and hand back counted references. Loops over
// the full list take the direction from the low 3 bits of the index and test `dead` first, because
// resumable walks park placeholders there. The packet lookup takes the hashed match as a first
// result and lets inexact candidates beat it by priority, then by position.
constexpr unsigned long XFRM_POLICY_TIMER_FIRST = HZ;  // first lifetime check

// Valid only for entries embedded in a policy. A walk's placeholder sits in another type, so
// callers check `dead` before converting.
xfrm_policy* policy_of(list_head* pos)
{
    return owner_of<&xfrm_policy::walk>(owner_of<&xfrm_policy_walk_entry::all_node>(pos));
}

// With mask 7 the table has 8 buckets and counts as full from the 8th policy on, provided 8 is
// still below xfrm_policy_hashmax.
bool xfrm_policy_table_full(const struct net* net, int dir)
{
    unsigned int mask = net->xfrm.selector_tables[dir].mask;
    return mask + 1 < xfrm_policy_hashmax && net->xfrm.policy_counts[dir] > mask;
}

// Cached routes of the family may bypass the new policy: retire them.
void xfrm_policy_flush_routes(struct net* net, u16 family)
{
    if (family == AF_INET) {
        rt_cache_flush(net);
        return;
    }
    void (*flush)(struct net*) = READ_ONCE(__fib6_flush_trees);
    if (flush)
        flush(net);
}

// Value and mask are compared as an exact pair. Insertion reduces the stored value to its mask, so
// a caller's mark has to be in that form to be found.
bool xfrm_policy_same_entry(const xfrm_policy* p, u8 type, u32 if_id, const xfrm_mark* mark)
{
    return p->type == type && p->if_id == if_id && p->mark.value == mark->value && p->mark.mask == mark->mask;
}

xfrm_policy* __xfrm_policy_bysel_ctx(hlist_head* chain, const xfrm_mark* mark, u32 if_id, u8 type,
                                     const xfrm_selector* sel)
{
    if (!chain)
        return nullptr;
    for (xfrm_policy& p : hlist_entries<&xfrm_policy::chain_node>(chain)) {
        if (xfrm_policy_same_entry(&p, type, if_id, mark) && !memcmp(&p.selector, sel, sizeof(*sel)))
            return &p;
    }
    return nullptr;
}

}  // namespace

int xfrm_policy_insert(int dir, xfrm_policy* policy, int exclusive)
{
    struct net* net = policy->net;
    // Matching tests (mark & mask) == value, so bits outside the mask would make the policy
    // unmatchable. Value 0x15 with mask 0x0f becomes 0x05, which a packet mark of 0x25 then
    // satisfies.
    policy->mark.value &= policy->mark.mask;
    xfrm_policy* delpol;
    {
        spin_bh_guard guard(&net->xfrm.policy_lock);
        // A null chain means the selector is not hashed under the current thresholds, and the
        // policy goes to the inexact bins instead.
        hlist_head* chain = policy_hash_bysel(net, &policy->selector, policy->family, dir);
        if (chain)
            delpol = xfrm_policy_insert_list(chain, policy, exclusive);
        else
            delpol = xfrm_policy_inexact_insert(policy, u8(dir), exclusive);
        // The last point of failure: so far the policy is neither linked nor indexed and its timer
        // is not armed.
        if (IS_ERR(delpol))
            return int(PTR_ERR(delpol));
        __xfrm_policy_link(policy, dir);
        xfrm_policy_flush_routes(net, policy->family);
        // The replacement inherits the old index, so whoever knows the policy by index reaches the
        // new one. The old record stays readable after the unlink because its kill comes only
        // after unlocking.
        if (delpol) {
            xfrm_policy_requeue(delpol, policy);
            __xfrm_policy_unlink(delpol, dir);
            policy->index = delpol->index;
        } else {
            // An index the caller asked for is tried first. Otherwise, with the generator at 16
            // and direction 1, the result is 17 and the generator moves on to 24.
            policy->index = xfrm_gen_index(net, dir, policy->index);
        }
        hlist_add_head_rcu(&policy->index_node, xfrm_policy_index_bucket(net, policy->index));
        policy->cur.add_time = u64(xfrm_real_seconds());
        policy->cur.use_time = 0;
        // mod_timer returns 0 when the timer was not pending; the armed timer then needs a
        // reference of its own, which its handler drops.
        if (!mod_timer(&policy->timer, jiffies + XFRM_POLICY_TIMER_FIRST))
            xfrm_pol_hold(policy);
    }
    // A replacement adds one policy and removes one, so growing the table is considered only when
    // nothing was replaced.
    if (delpol)
        xfrm_policy_kill(delpol);
    else if (xfrm_policy_table_full(net, dir))
        schedule_work(&net->xfrm.resize_work);
    return 0;
}
EXPORT_SYMBOL(xfrm_policy_insert);

int xfrm_policy_delete(xfrm_policy* policy, int dir)
{
    struct net* net = policy->net;
    xfrm_policy* p;
    {
        spin_bh_guard guard(&net->xfrm.policy_lock);
        p = __xfrm_policy_unlink(policy, dir);
    }
    // Null means the policy was no longer linked. Of two racing deletes only the one that unlinked
    // it goes on to the kill.
    if (!p)
        return -ENOENT;
    xfrm_policy_kill(p);
    return 0;
}
EXPORT_SYMBOL(xfrm_policy_delete);

// Id 17 belongs to direction 1 (17 & 7), and asking for it under another direction gives -ENOENT.
// A fitting id that matches no entry returns null with *err at 0, so callers must check both.
xfrm_policy* xfrm_policy_byid(struct net* net, const xfrm_mark* mark, u32 if_id, u8 type, int dir, u32 id,
                              int delete_, int* err)
{
    // Generated indices carry their direction; another one names no
    // policy of this direction.
    if ((id & 7) != u32(dir)) {
        *err = -ENOENT;
        return nullptr;
    }
    *err = 0;
    xfrm_policy* ret = nullptr;
    {
        spin_bh_guard guard(&net->xfrm.policy_lock);
        for (xfrm_policy& p : hlist_entries<&xfrm_policy::index_node>(xfrm_policy_index_bucket(net, id))) {
            if (p.index == id && xfrm_policy_same_entry(&p, type, if_id, mark)) {
                ret = &p;
                // Taken under the lock, on behalf of the caller. It outlives the kill, so the
                // caller has to drop it after a deletion too.
                xfrm_pol_hold(ret);
                if (delete_)
                    __xfrm_policy_unlink(ret, dir);
                break;
            }
        }
    }
    if (ret && delete_)
        xfrm_policy_kill(ret);
    return ret;
}

xfrm_policy* xfrm_policy_bysel_ctx(struct net* net, const xfrm_mark* mark, u32 if_id, u8 type, int dir,
                                   const xfrm_selector* sel, const void*, int delete_, int* err)
{
    *err = 0;
    xfrm_policy* ret = nullptr;
    {
        spin_bh_guard guard(&net->xfrm.policy_lock);
        xfrm_inexact_bin* bin = nullptr;
        hlist_head* chain = policy_hash_bysel(net, sel, sel->family, dir);
        if (chain) {
            ret = __xfrm_policy_bysel_ctx(chain, mark, if_id, type, sel);
        } else {
            bin = xfrm_policy_inexact_lookup(net, type, sel->family, u8(dir), if_id);
            if (!bin)
                return nullptr;
            xfrm_inexact_candidates cand;
            xfrm_policy_find_inexact_candidates(&cand, bin, &sel->src_addr, &sel->dst_addr);
            // More than one candidate chain can hold an equal selector; the policy with the lowest
            // `pos` wins.
            for (hlist_head* c : cand.res) {
                xfrm_policy* p = __xfrm_policy_bysel_ctx(c, mark, if_id, type, sel);
                if (p && (!ret || p->pos < ret->pos))
                    ret = p;
            }
        }
        if (ret) {
            xfrm_pol_hold(ret);
            if (delete_)
                __xfrm_policy_unlink(ret, dir);
        }
        // Comes after the unlink, when the deleted policy no longer occupies the bin.
        if (bin && delete_)
            xfrm_policy_inexact_prune_bin(bin);
    }
    if (ret && delete_)
        xfrm_policy_kill(ret);
    return ret;
}

namespace {

// Removes, one at a time and restarting from the head, every live main
// policy `pick` selects.
template <typename Pick>
int xfrm_policy_flush_matching(struct net* net, Pick pick)
{
    int count = 0;
    spin_lock_bh(&net->xfrm.policy_lock);
again:
    list_head* pos;
    list_for_each(pos, &net->xfrm.all_policies) {
        if (owner_of<&xfrm_policy_walk_entry::all_node>(pos)->dead)
            continue;
        xfrm_policy* p = policy_of(pos);
        // Policies whose low index bits lie outside the table directions are on the same list but
        // are left alone.
        if ((p->index & 7) >= XFRM_POLICY_MAX || !pick(p))
            continue;
        __xfrm_policy_unlink(p, int(p->index & 7));
        // The kill runs unlocked, and the list may change meanwhile, so the saved position is
        // worthless and the scan restarts. Each restart follows a removal, so policies already
        // taken are not met again.
        spin_unlock_bh(&net->xfrm.policy_lock);
        xfrm_policy_kill(p);
        count++;
        spin_lock_bh(&net->xfrm.policy_lock);
        goto again;
    }
    if (count)
        __xfrm_policy_inexact_flush(net);
    spin_unlock_bh(&net->xfrm.policy_lock);
    return count ? 0 : -ESRCH;
}

}  // namespace

int xfrm_policy_flush(struct net* net, u8 type, bool)
{
    return xfrm_policy_flush_matching(net, [type](const xfrm_policy* p) { return p->type == type; });
}

int xfrm_dev_policy_flush(struct net* net, net_device* dev, bool)
{
    return xfrm_policy_flush_matching(net, [dev](const xfrm_policy* p) { return p->offload.dev == dev; });
}

// An unlinked node with `seq` 0 marks a fresh walk. `dead` makes other loops skip the node once it
// is parked among the policies.
void xfrm_policy_walk_init(struct xfrm_policy_walk* walk, u8 type)
{
    INIT_LIST_HEAD(&walk->walk.all_node);
    walk->walk.dead = 1;
    walk->type = type;
    walk->seq = 0;
}

int xfrm_policy_walk(struct net* net, struct xfrm_policy_walk* walk, int (*func)(xfrm_policy*, int, int, void*),
                     void* data)
{
    if (walk->type >= XFRM_POLICY_TYPE_SUB + 1 && walk->type != XFRM_POLICY_TYPE_ANY)
        return -EINVAL;
    // An unlinked node with a nonzero `seq` is a finished walk, so calling again reports success
    // without visiting anything.
    if (list_empty(&walk->walk.all_node) && walk->seq != 0)
        return 0;
    spin_bh_guard guard(&net->xfrm.policy_lock);
    // A resumed walk starts behind its placeholder, which is the entry the callback refused last
    // time unless that has been removed.
    list_head* start = list_empty(&walk->walk.all_node) ? &net->xfrm.all_policies : &walk->walk.all_node;
    for (list_head* pos = start->next; pos != &net->xfrm.all_policies; pos = pos->next) {
        if (owner_of<&xfrm_policy_walk_entry::all_node>(pos)->dead)
            continue;
        xfrm_policy* p = policy_of(pos);
        if (walk->type != XFRM_POLICY_TYPE_ANY && walk->type != p->type)
            continue;
        // The number advances only after the callback accepts. If it refuses B in the list A, B,
        // C, then B is offered again on the next call, still as number 1.
        int err = func(p, int(p->index & 7), int(walk->seq), data);
        if (err) {
            // Resume with this policy: the placeholder goes just before it.
            list_del(&walk->walk.all_node);
            list_add_tail(&walk->walk.all_node, pos);
            return err;
        }
        walk->seq++;
    }
    // Nothing was ever reported. A placeholder parked by an earlier refusal stays linked here, and
    // xfrm_policy_walk_done takes it off.
    if (walk->seq == 0)
        return -ENOENT;
    // The node must be reinitialised, not just unlinked, since its emptiness is what marks the
    // walk as finished.
    list_del_init(&walk->walk.all_node);
    return 0;
}

// Has to run before the walk's memory goes away if the walk stopped early, because the namespace's
// list still points into it.
void xfrm_policy_walk_done(struct xfrm_policy_walk* walk, struct net* net)
{
    if (list_empty(&walk->walk.all_node))
        return;
    spin_bh_guard guard(&net->xfrm.policy_lock);
    list_del(&walk->walk.all_node);
}

// ---- rebuild ----

void xfrm_policy_hash_rebuild(struct net* net) { schedule_work(&net->xfrm.threshold_work.work); }

namespace {

// Whether a policy will be inexact under the thresholds of its direction.
bool xfrm_policy_below(const xfrm_policy* p, u8 dbits, u8 sbits)
{
    // With thresholds of 24 and 32 bits, a /16 destination makes the policy inexact, while /24 to
    // /32 stays hashed.
    return p->selector.dst_prefix_len < dbits || p->selector.src_prefix_len < sbits;
}

void xfrm_rebuild_bits(int dir, u16 family, u8 lbits4, u8 rbits4, u8 lbits6, u8 rbits6, u8* dbits, u8* sbits)
{
    u8 l = family == AF_INET6 ? lbits6 : lbits4, r = family == AF_INET6 ? rbits6 : rbits4;
    // Outbound policies name the remote end as their destination.
    *dbits = dir == XFRM_POLICY_OUT ? r : l;
    *sbits = dir == XFRM_POLICY_OUT ? l : r;
}

}  // namespace

void xfrm_hash_rebuild(work_struct* work)
{
    struct net* net = container_of(work, struct net, xfrm.threshold_work.work);
    netns_xfrm* x = &net->xfrm;
    u8 lbits4, rbits4, lbits6, rbits6;
    mutex_guard resize(&xfrm_hash_resize_mutex);
    unsigned int seq;
    // Repeats until no writer interfered, so the four thresholds belong to one setting.
    do {
        seq = read_seqbegin(&x->threshold_work.lock);
        lbits4 = x->threshold_work.local_bits4;
        rbits4 = x->threshold_work.remote_bits4;
        lbits6 = x->threshold_work.local_bits6;
        rbits6 = x->threshold_work.remote_bits6;
    } while (read_seqretry(&x->threshold_work.lock, seq));

    spin_bh_guard guard(&x->policy_lock);
    write_seqcount_begin(&x->table_generation);
    // Make every bin and chain the move needs first, so that a failed
    // allocation leaves the tables as they were.
    bool ok = true;
    list_head* pos;
    list_for_each_prev(pos, &x->all_policies) {
        if (owner_of<&xfrm_policy_walk_entry::all_node>(pos)->dead)
            continue;
        xfrm_policy* p = policy_of(pos);
        int dir = int(p->index & 7);
        if (dir >= XFRM_POLICY_MAX)
            continue;
        u8 dbits, sbits;
        xfrm_rebuild_bits(dir, p->family, lbits4, rbits4, lbits6, rbits6, &dbits, &sbits);
        if (!xfrm_policy_below(p, dbits, sbits))
            continue;
        // Runs under a spinlock with bottom halves off, so allocations on this path must not
        // sleep.
        xfrm_inexact_bin* bin = xfrm_policy_inexact_alloc_bin(p, u8(dir));
        if (!bin || !xfrm_policy_inexact_alloc_chain(bin, p, u8(dir))) {
            ok = false;
            break;
        }
    }
    // If the first pass failed, the tables keep their former thresholds along with their chains.
    if (ok) {
        for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
            list_head* n;
            // Empties the inexact lists and then the hash buckets, reinitialising each node so
            // that the second pass can link it again.
            list_for_each_safe(pos, n, &x->inexact_lists[dir]) {
                xfrm_policy* p = owner_of<&xfrm_policy::inexact_node>(pos);
                hlist_del_init_rcu(&p->chain_node);
                list_del_init(&p->inexact_node);
            }
            xfrm_policy_hash* t = &x->selector_tables[dir];
            for (int i = int(t->mask); i >= 0; i--) {
                xfrm_policy* p;
                hlist_node* tmp;
                hlist_for_each_entry_safe(p, tmp, t->table + i, chain_node) hlist_del_init_rcu(&p->chain_node);
            }
            // Set before any policy is put back, because the choice between hash chain and bin
            // depends on these values.
            xfrm_rebuild_bits(dir, AF_INET, lbits4, rbits4, lbits6, rbits6, &t->dst_bits4, &t->src_bits4);
            xfrm_rebuild_bits(dir, AF_INET6, lbits4, rbits4, lbits6, rbits6, &t->dst_bits6, &t->src_bits6);
        }
        list_for_each_prev(pos, &x->all_policies) {
            if (owner_of<&xfrm_policy_walk_entry::all_node>(pos)->dead)
                continue;
            xfrm_policy* p = policy_of(pos);
            int dir = int(p->index & 7);
            if (dir >= XFRM_POLICY_MAX)
                continue;
            hlist_head* chain = policy_hash_bysel(net, &p->selector, p->family, dir);
            if (!chain) {
                xfrm_policy* err = xfrm_policy_inexact_insert(p, u8(dir), false);
                // Not expected, as the first pass already made the bin and chain this insertion
                // needs.
                WARN_ONCE(IS_ERR(err), "reinsert: %ld\n", PTR_ERR(err));
                continue;
            }
            // The whole chain is scanned because an offloaded policy goes to the head whatever its
            // priority, so the order there is not strictly ascending. Priority 20 lands behind the
            // last entry of 20 or less, which keeps equals in the order of this pass.
            xfrm_policy* after = nullptr;
            for (xfrm_policy& q : hlist_entries<&xfrm_policy::chain_node>(chain)) {
                if (q.priority <= p->priority)
                    after = &q;
            }
            if (after && !xfrm_policy_offloaded_packet(p))
                hlist_add_behind_rcu(&p->chain_node, &after->chain_node);
            else
                hlist_add_head_rcu(&p->chain_node, chain);
        }
    }
    // Needed after a failure as well, when the first pass may have left bins without policies.
    __xfrm_policy_inexact_flush(net);
    write_seqcount_end(&x->table_generation);
}

// ---- lookup ----

namespace {

// The interface id must be equal, zero included: a policy without one does not apply to a flow
// that has one. A zero mark mask accepts every mark.
bool xfrm_policy_match(const xfrm_policy* p, const void* fl, u16 family, u32 mark, u32 if_id)
{
    return p->family == family && p->if_id == if_id && (mark & p->mark.mask) == p->mark.value &&
           p->type == XFRM_POLICY_TYPE_MAIN && xfrm_selector_match(&p->selector, fl, family);
}

// The first matching policy of a chain whose priority is at most `limit`.
xfrm_policy* xfrm_policy_eval_candidates(hlist_head* chain, const xfrm_policy* prefer, const void* fl, u16 family,
                                         u32 mark, u32 if_id)
{
    if (!chain)
        return nullptr;
    // Chains are ordered by priority, lower values first, so the scan can stop at the first one
    // above the limit.
    u32 limit = prefer ? prefer->priority : ~0u;
    for (xfrm_policy& p : hlist_entries<&xfrm_policy::chain_node>(chain)) {
        if (p.priority > limit)
            break;
        if (xfrm_policy_match(&p, fl, family, mark, if_id)) {
            // Null means `prefer` stays. Against a preferred policy of priority 100 and pos 3, a
            // match at 100 with pos 7 loses, one at 100 with pos 2 wins, and one at 90 wins at any
            // pos.
            if (prefer && p.priority == prefer->priority && p.pos > prefer->pos)
                return nullptr;
            return &p;
        }
    }
    return nullptr;
}

}  // namespace

// Returns a counted reference that the caller must drop, or null when no policy matches or the
// family is neither IPv4 nor IPv6.
xfrm_policy* xfrm_policy_lookup_bytype(struct net* net, const void* fl, u16 family, u8 dir, u32 if_id)
{
    const xfrm_address_t* daddr;
    const xfrm_address_t* saddr;
    u32 mark;
    if (family == AF_INET) {
        auto* fl4 = static_cast<const ipv4_flow*>(fl);
        daddr = reinterpret_cast<const xfrm_address_t*>(&fl4->daddr);
        saddr = reinterpret_cast<const xfrm_address_t*>(&fl4->saddr);
        mark = fl4->flowi4_mark;
    } else if (family == AF_INET6) {
        auto* fl6 = static_cast<const flowi6*>(fl);
        daddr = reinterpret_cast<const xfrm_address_t*>(&fl6->daddr);
        saddr = reinterpret_cast<const xfrm_address_t*>(&fl6->saddr);
        mark = fl6->flowi6_mark;
    } else {
        return nullptr;
    }
    // An IPv4 address fills only the first word of an xfrm_address_t; the
    // hash and the trees read no further for family 2.
    rcu_read_guard rcu;
    for (;;) {
        unsigned int seq = read_seqcount_begin(&net->xfrm.table_generation);
        hlist_head* chain = policy_hash_direct(net, daddr, saddr, family, dir);
        xfrm_policy* ret = nullptr;
        for (xfrm_policy& p : hlist_entries<&xfrm_policy::chain_node>(chain)) {
            if (xfrm_policy_match(&p, fl, family, mark, if_id)) {
                ret = &p;
                break;
            }
        }
        // An offloaded policy found in the hash is final; inexact policies are not consulted, even
        // those of better priority.
        if (!ret || !xfrm_policy_offloaded_packet(ret)) {
            xfrm_inexact_bin* bin = xfrm_policy_inexact_lookup_rcu(net, XFRM_POLICY_TYPE_MAIN, family, dir, if_id);
            xfrm_inexact_candidates cand;
            if (xfrm_policy_find_inexact_candidates(&cand, bin, saddr, daddr)) {
                for (hlist_head* c : cand.res) {
                    // The best match so far is passed back in, so every further chain has to beat
                    // it.
                    xfrm_policy* p = xfrm_policy_eval_candidates(c, ret, fl, family, mark, if_id);
                    if (p)
                        ret = p;
                }
            }
        }
        // Checked before the result is used, because a rebuild in progress can hide policies and
        // produce a false miss.
        if (read_seqcount_retry(&net->xfrm.table_generation, seq))
            continue;
        // A count of zero means the policy is on its way out. The read section keeps its memory
        // valid, but it cannot be revived, so the search starts over.
        if (ret && !refcount_inc_not_zero(&ret->refcnt))
            continue;
        return ret;
    }
}

EXPORT_SYMBOL(xfrm_dev_policy_flush);
EXPORT_SYMBOL(xfrm_policy_byid);
EXPORT_SYMBOL(xfrm_policy_bysel_ctx);
EXPORT_SYMBOL(xfrm_policy_flush);
EXPORT_SYMBOL(xfrm_policy_hash_rebuild);
EXPORT_SYMBOL(xfrm_policy_walk);
EXPORT_SYMBOL(xfrm_policy_walk_done);
EXPORT_SYMBOL(xfrm_policy_walk_init);

}  // namespace orvek
