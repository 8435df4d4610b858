// The policy database's own records and calls, shared by its files and
// its tests.
#pragma once

#include <orvek/net_namespace.h>
#include <orvek/xfrm.h>

namespace orvek {

// The lifetime timer and the hold-queue processor of a policy; each runs
// with the reference its arming took.
void xfrm_policy_timer(timer* t);
void xfrm_policy_queue_process(timer* t);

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
// Sets up and tears down a namespace's policy tables: 0 or -ENOMEM.
int xfrm_policy_tables_init(struct net* net);
void xfrm_policy_tables_fini(struct net* net);

}  // namespace orvek
