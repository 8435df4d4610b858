// The policy database: random insert, replace, delete, find by index and
// by selector, flush, walk and rebuild sequences against a flat model,
// with random flow lookups after every step; the named cases of the
// inexact bins and trees and of the database operations.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "spd_model.h"
#include "xfrm_support.h"

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/flow.h>
#include <orvek/in_abi.h>
#include <orvek/net_namespace.h>
#include <orvek/rcupdate.h>
#include <orvek/delay.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>
#include <orvek/workqueue.h>

using namespace orvek;
using namespace xfrm_test;

namespace {

// The initial namespace's policy database, emptied and back at its
// initial thresholds after each test.
struct init_spd {
    struct net* net = &init_net;
    init_spd() { EXPECT_TRUE(list_empty(&net->xfrm.all_policies)); }
    // Empties both policy types, then restores the thresholds and rebuilds, so the rebuild has no
    // policies left to sort. The results of the flushes are ignored because a type without
    // policies gives -ESRCH.
    ~init_spd()
    {
        xfrm_policy_flush(net, 0, true);
        xfrm_policy_flush(net, 1, true);
        // The thresholds are written as one set under the write side of the seqlock, so that the
        // rebuild work cannot pick up a mix of old and new values.
        write_seqlock(&net->xfrm.threshold_work.lock);
        net->xfrm.threshold_work.local_bits4 = net->xfrm.threshold_work.remote_bits4 = 32;
        net->xfrm.threshold_work.local_bits6 = net->xfrm.threshold_work.remote_bits6 = 128;
        write_sequnlock(&net->xfrm.threshold_work.lock);
        xfrm_policy_hash_rebuild(net);
        // The rebuild runs from a work item. Waiting for it and for the resize work, and then for
        // a grace period, keeps them from running on into the next test.
        flush_work(&net->xfrm.threshold_work.work);
        flush_work(&net->xfrm.resize_work);
        synchronize_rcu();
    }
};

u32 pool_addr(std::mt19937& rng)
{
    static const u32 nets[] = {0x0a000000, 0x0a010000, 0x0a010200, 0xc0a80000};
    return nets[rng() % 4] | (rng() % 3) << 8 | (rng() % 3);
}

xfrm_policy* random_policy(struct net* net, std::mt19937& rng)
{
    // 32 is listed twice, so one policy in sixteen is /32 on both sides and exact under the
    // initial thresholds. The remaining lengths spread over the inexact chains and trees.
    static const u8 plens[] = {0, 8, 16, 20, 24, 30, 32, 32};
    u8 dplen = plens[rng() % 8], splen = plens[rng() % 8];
    u32 d = pool_addr(rng), s = pool_addr(rng);
    auto mask = [](u32 a, u8 plen) { return plen ? a & (~0u << (32 - plen)) : 0; };
    // Four priorities for many policies make ties common, so the order of insertion often has to
    // decide a lookup.
    xfrm_policy* p = policy4(net, mask(d, dplen), dplen, mask(s, splen), splen, rng() % 4);
    if (rng() % 4 == 0) {
        p->selector.proto = rng() % 2 ? IPPROTO_UDP : IPPROTO_TCP;
        p->selector.dst_port = cpu_to_be16(u16(1000 + rng() % 2));
        p->selector.dst_port_mask = cpu_to_be16(0xffff);
    }
    // The two words of the mark are drawn separately, so combinations where they disagree are
    // covered as well.
    p->mark = {u32(rng() % 2), u32(rng() % 2)};
    p->if_id = rng() % 5 == 0;
    p->type = rng() % 8 == 0;
    return p;
}

// Uses the same addresses, protocols and ports as random_policy, otherwise hardly any lookup would
// hit. The source port can stay fixed, since random policies do not select on it.
ipv4_flow random_flow(std::mt19937& rng)
{
    ipv4_flow fl{};
    fl.daddr = cpu_to_be32(pool_addr(rng));
    fl.saddr = cpu_to_be32(pool_addr(rng));
    fl.flowi4_proto = rng() % 2 ? IPPROTO_UDP : IPPROTO_TCP;
    fl.fl4_dport = cpu_to_be16(u16(1000 + rng() % 2));
    fl.fl4_sport = cpu_to_be16(5);
    fl.flowi4_mark = rng() % 2;
    return fl;
}

// Walk callback that notes each policy with its direction. The multiset keeps duplicates, so a
// policy delivered twice shows up as a difference from the model.
int count_cb(xfrm_policy* p, int dir, int, void* data)
{
    static_cast<std::multiset<std::pair<xfrm_policy*, int>>*>(data)->insert({p, dir});
    return 0;
}

// Lookups that found a policy, so that the run shows it compared more
// than empty answers.
int lookup_hits;

// Compares counts, indexes, positions, a full walk and 30 random lookups with the model. An ASSERT
// leaves only this function, so the caller has to test for a fatal failure itself.
void check_against_model(spd_model& m, std::mt19937& rng, const char* where)
{
    SCOPED_TRACE(where);
    struct net* net = m.net;
    // An insert may have started a resize of the hash tables, so it is allowed to finish before
    // anything is compared.
    flush_work(&net->xfrm.resize_work);
    for (int dir = 0; dir < 3; dir++) {
        unsigned int n = unsigned(std::count_if(m.all.begin(), m.all.end(), [&](auto& e) { return e.dir == dir; }));
        ASSERT_EQ(net->xfrm.policy_counts[dir], n) << "dir " << dir;
    }
    std::multiset<std::pair<xfrm_policy*, int>> seen, want;
    for (auto& e : m.all) {
        want.insert({e.p, e.dir});
        // The low three bits of an index are the direction, the rest is the number within it: 0x2a
        // is number 5 in direction 2.
        ASSERT_EQ(e.p->index & 7, u32(e.dir));
        // Positions are compared for inexact policies only; for exact ones the model's value is
        // not held against the database.
        if (!e.exact) {
            ASSERT_EQ(e.p->pos, e.pos);
        }
    }
    // The struct keyword is required, because xfrm_policy_walk is also the name of the function
    // called below and would hide the type.
    struct xfrm_policy_walk walk;
    xfrm_policy_walk_init(&walk, XFRM_POLICY_TYPE_ANY);
    int err = xfrm_policy_walk(net, &walk, count_cb, &seen);
    // A walk over an empty database reports -ENOENT and not an empty success.
    ASSERT_EQ(err, m.all.empty() ? -ENOENT : 0);
    xfrm_policy_walk_done(&walk, net);
    ASSERT_EQ(seen, want);
    for (int i = 0; i < 30; i++) {
        ipv4_flow fl = random_flow(rng);
        int dir = int(rng() % 3);
        u32 if_id = rng() % 4 == 0;
        xfrm_policy* got = xfrm_policy_lookup_bytype(net, &fl, AF_INET, u8(dir), if_id);
        xfrm_policy* want_p = m.lookup(&fl, dir, if_id);
        ASSERT_EQ(got, want_p) << "dir " << dir << " flow " << std::hex << be32_to_cpu(fl.daddr) << " <- "
                               << be32_to_cpu(fl.saddr) << " mark " << fl.flowi4_mark << " if_id " << if_id;
        // A successful lookup returns a reference that the caller owns. Without the put, policies
        // would stay alive after their deletion.
        if (got) {
            lookup_hits++;
            xfrm_pol_put(got);
        }
    }
}

TEST(XfrmPolicyDb, RandomOperationsAgreeWithTheModel)
{
    init_spd spd;
    // The fixed seed makes a failing step come back under the same number in the next run of the
    // test.
    std::mt19937 rng(2024);
    spd_model m{spd.net};
    lookup_hits = 0;
    for (int step = 0; step < 600; step++) {
        // Half the steps insert, 12 in 100 each delete, find by index or find by selector, 3
        // flush, 5 change thresholds and 6 do nothing. While the model is empty, values from 50 to
        // 85 fall through to the flush, which then has to return -ESRCH.
        unsigned op = rng() % 100;
        std::string what = "step " + std::to_string(step) + " op " + std::to_string(op);
        if (op < 50) {
            int dir = int(rng() % 3);
            xfrm_policy* p = random_policy(spd.net, rng);
            bool exclusive = rng() % 8 == 0;
            // 0 lets the database choose an index. Otherwise a number below 64 is requested, small
            // enough to collide with earlier requests now and then.
            u32 wanted = rng() % 4 == 0 ? u32((rng() % 64) << 3 | u32(dir)) : 0;
            if (!m.all.empty() && rng() % 8 == 0)
                wanted = m.all[rng() % m.all.size()].p->index & ~7u;  // maybe taken
            // Replaces the direction bits by those of this insert: an index 0x2a borrowed from
            // direction 2 becomes 0x29 for direction 1.
            if (wanted)
                wanted = (wanted & ~7u) | u32(dir);
            p->index = wanted;
            // The policy this insert would replace. It, the taken flag and the old index are
            // determined beforehand, because the insert changes what they depend on.
            xfrm_policy* equal = m.equal_of(p, dir);
            bool taken = false;
            for (auto& e : m.all)
                taken |= e.p->index == wanted;
            u32 old_index = equal ? equal->index : 0;
            int err = xfrm_policy_insert(dir, p, exclusive);
            if (exclusive && equal) {
                ASSERT_EQ(err, -EEXIST) << what;
                // A refused policy still belongs to the caller. It never went through a deletion,
                // so it is marked dead by hand before its last reference is dropped.
                p->walk.dead = 1;
                xfrm_pol_put(p);
            } else {
                ASSERT_EQ(err, 0) << what;
                // A replacement inherits the old index whatever was requested. A free requested
                // index is granted, and for a taken one the test demands only the right direction
                // bits.
                if (equal) {
                    ASSERT_EQ(p->index, old_index) << what;
                } else if (wanted && !taken) {
                    ASSERT_EQ(p->index, wanted) << what;
                }
                ASSERT_EQ(p->index & 7, u32(dir)) << what;
                m.insert(p, dir, equal);
                xfrm_pol_put(p);  // the tables hold their own
            }
        } else if (op < 62 && !m.all.empty()) {
            // A copy, because remove_entry changes m.all and would leave a reference into it
            // dangling.
            model_entry e = m.all[rng() % m.all.size()];
            // The extra reference keeps the policy valid for the second delete, which has to find
            // it already gone.
            xfrm_pol_hold(e.p);
            ASSERT_EQ(xfrm_policy_delete(e.p, e.dir), 0) << what;
            ASSERT_EQ(xfrm_policy_delete(e.p, e.dir), -ENOENT) << what;
            m.remove_entry(e.p);
            xfrm_pol_put(e.p);
        } else if (op < 74 && !m.all.empty()) {
            model_entry e = m.all[rng() % m.all.size()];
            bool del = rng() % 2;
            // Starts with a value the call does not return, so an err that was never written fails
            // the comparison.
            int err = 1;
            // One time in six the wrong direction is asked for. The index then contradicts it, so
            // nothing may be found and, even with del set, nothing removed; the model check after
            // the step would notice a missing policy.
            int dir = rng() % 6 == 0 ? (e.dir + 1) % 3 : e.dir;
            xfrm_policy* got = xfrm_policy_byid(spd.net, &e.p->mark, e.p->if_id, e.p->type, dir, e.p->index, del, &err);
            if (dir != e.dir) {
                ASSERT_EQ(got, nullptr) << what;
                ASSERT_EQ(err, -ENOENT) << what;
            } else {
                ASSERT_EQ(got, e.p) << what;
                ASSERT_EQ(err, 0);
                if (del)
                    m.remove_entry(e.p);
                xfrm_pol_put(got);
            }
        } else if (op < 86 && !m.all.empty()) {
            model_entry e = m.all[rng() % m.all.size()];
            bool del = rng() % 2;
            int err = 1;
            // Works on a copy, so that changing the port for a miss leaves the policy's own
            // selector alone.
            xfrm_selector sel = e.p->selector;
            bool miss = rng() % 5 == 0;
            if (miss)
                sel.src_port = cpu_to_be16(7);  // no policy has this selector
            xfrm_policy* got =
                xfrm_policy_bysel_ctx(spd.net, &e.p->mark, e.p->if_id, e.p->type, e.dir, &sel, nullptr, del, &err);
            // A miss by selector is no error here: the result is null with err 0, unlike the
            // search by index, which sets -ENOENT.
            ASSERT_EQ(err, 0);
            ASSERT_EQ(got, miss ? nullptr : e.p) << what;
            if (got) {
                if (del)
                    m.remove_entry(e.p);
                xfrm_pol_put(got);
            }
        } else if (op < 89) {
            u8 type = u8(rng() % 2);
            bool any = std::any_of(m.all.begin(), m.all.end(), [&](auto& e) { return e.p->type == type; });
            ASSERT_EQ(xfrm_policy_flush(spd.net, type, true), any ? 0 : -ESRCH) << what;
            // Collected first and removed afterwards, because remove_entry changes the container
            // this loop runs over.
            std::vector<xfrm_policy*> gone;
            for (auto& e : m.all)
                if (e.p->type == type)
                    gone.push_back(e.p);
            for (xfrm_policy* p : gone)
                m.remove_entry(p);
        } else if (op < 94) {
            static const u8 bits[] = {32, 24, 16, 8, 0};
            u8 l = bits[rng() % 5], r = bits[rng() % 5];
            write_seqlock(&spd.net->xfrm.threshold_work.lock);
            spd.net->xfrm.threshold_work.local_bits4 = l;
            spd.net->xfrm.threshold_work.remote_bits4 = r;
            write_sequnlock(&spd.net->xfrm.threshold_work.lock);
            xfrm_policy_hash_rebuild(spd.net);
            // The tables follow the new thresholds only when the work has run, so it has to finish
            // before the model is rebuilt and compared.
            flush_work(&spd.net->xfrm.threshold_work.work);
            m.rebuild(l, r);
        } else {
            continue;
        }
        check_against_model(m, rng, what.c_str());
        if (HasFatalFailure())
            return;
    }
    // Guards against a run in which nearly all lookups agree on finding nothing. Up to 18000 are
    // made.
    EXPECT_GT(lookup_hits, 1000);
}

// Shows where a selector is filed by its prefixes: a destination prefix leads to the destination
// tree, with a subtree for the source, and a source alone leads to the source tree. The /8 of b is
// too short for a node, so b goes to the any chain, while the /16 of c gets one.
TEST(XfrmPolicyInexact, PoliciesLandInTheirTreeNodes)
{
    init_spd spd;
    struct net* net = spd.net;
    xfrm_policy* a = policy4(net, 0x0a010203, 32, 0xc0a80000, 24);  // dst node, src subnode
    xfrm_policy* b = policy4(net, 0, 0, 0x0a000000, 8);              // any chain
    xfrm_policy* c = policy4(net, 0, 0, 0x0a010000, 16);             // src_tree node
    for (xfrm_policy* p : {a, b, c}) {
        ASSERT_EQ(xfrm_policy_insert(1, p, 0), 0);
        xfrm_pol_put(p);
    }
    xfrm_inexact_bin* bin = xfrm_policy_inexact_lookup(net, 0, AF_INET, 1, 0);
    ASSERT_NE(bin, nullptr);
    EXPECT_EQ(bin->any_chain.first, &b->chain_node);
    // Steps from the embedded tree link back to its node. Looking at the root is enough, as each
    // of these trees holds a single node.
    xfrm_inexact_node* d = owner_of<&xfrm_inexact_node::node>(bin->dst_tree.rb_node);
    EXPECT_EQ(d->addr.a4, cpu_to_be32(0x0a010203));
    EXPECT_EQ(d->prefix_len, 32);
    // The policy restricts the source too, so it hangs in the subtree and the destination node's
    // own chain stays empty.
    EXPECT_TRUE(hlist_empty(&d->chain));
    xfrm_inexact_node* ds = owner_of<&xfrm_inexact_node::node>(d->src_subtree.rb_node);
    EXPECT_EQ(ds->addr.a4, cpu_to_be32(0xc0a80000));
    EXPECT_EQ(ds->prefix_len, 24);
    EXPECT_EQ(ds->chain.first, &a->chain_node);
    xfrm_inexact_node* s = owner_of<&xfrm_inexact_node::node>(bin->src_tree.rb_node);
    EXPECT_EQ(s->prefix_len, 16);
    EXPECT_EQ(s->chain.first, &c->chain_node);
    // Deleting the last policies prunes the bin.
    for (xfrm_policy* p : {a, b, c})
        EXPECT_EQ(xfrm_policy_delete(p, 1), 0);
    EXPECT_EQ(xfrm_policy_flush(net, 0, true), -ESRCH);
    int err;
    xfrm_selector sel = b->selector;
    // There is nothing left to find. After this search, made with the delete flag set, the emptied
    // bin itself must be gone as well.
    EXPECT_EQ(xfrm_policy_bysel_ctx(net, &b->mark, 0, 0, 1, &sel, nullptr, 1, &err), nullptr);
    EXPECT_EQ(xfrm_policy_inexact_lookup(net, 0, AF_INET, 1, 0), nullptr);
}

// Two /24 nodes exist when the /16 arrives; a node may not overlap another in the same tree, so
// both are merged into the new one. Priorities 5, 1 and 3 make the expected chain differ from the
// order of insertion.
TEST(XfrmPolicyInexact, AWiderPrefixSwallowsTheNodesItCovers)
{
    init_spd spd;
    struct net* net = spd.net;
    xfrm_policy* p24 = policy4(net, 0x0a010200, 24, 0, 0, 5);
    xfrm_policy* p24b = policy4(net, 0x0a010300, 24, 0, 0, 1);
    xfrm_policy* p16 = policy4(net, 0x0a010000, 16, 0, 0, 3);
    for (xfrm_policy* p : {p24, p24b, p16}) {
        ASSERT_EQ(xfrm_policy_insert(0, p, 0), 0);
        xfrm_pol_put(p);
    }
    xfrm_inexact_bin* bin = xfrm_policy_inexact_lookup(net, 0, AF_INET, 0, 0);
    ASSERT_NE(bin, nullptr);
    rb_node* only = bin->dst_tree.rb_node;
    ASSERT_NE(only, nullptr);
    EXPECT_EQ(only->left, nullptr);
    EXPECT_EQ(only->right, nullptr);
    xfrm_inexact_node* n = owner_of<&xfrm_inexact_node::node>(only);
    EXPECT_EQ(n->prefix_len, 16);
    std::vector<xfrm_policy*> chain;
    for (xfrm_policy& p : hlist_entries<&xfrm_policy::chain_node>(&n->chain))
        chain.push_back(&p);
    EXPECT_EQ(chain, (std::vector<xfrm_policy*>{p24b, p16, p24}));  // by priority
    ipv4_flow fl{};
    fl.daddr = cpu_to_be32(0x0a010305);
    xfrm_policy* got = xfrm_policy_lookup_bytype(net, &fl, AF_INET, 0, 0);
    EXPECT_EQ(got, p24b);
    xfrm_pol_put(got);
    fl.daddr = cpu_to_be32(0x0a01ff05);
    got = xfrm_policy_lookup_bytype(net, &fl, AF_INET, 0, 0);
    EXPECT_EQ(got, p16);
    xfrm_pol_put(got);
}

TEST(XfrmPolicyInexact, AddressDelta)
{
    xfrm_address_t a = addr4(0x0a010203), b = addr4(0x0a010300);
    EXPECT_EQ(xfrm_policy_addr_delta(&a, &b, 0, AF_INET), 0);
    EXPECT_EQ(xfrm_policy_addr_delta(&a, &b, 16, AF_INET), 0);
    EXPECT_EQ(xfrm_policy_addr_delta(&a, &b, 24, AF_INET), -1);
    EXPECT_EQ(xfrm_policy_addr_delta(&b, &a, 24, AF_INET), 1);
    // These differ in bit 63 alone.
    xfrm_address_t c = addr6(0x20010db8, 2, 0, 0), d = addr6(0x20010db8, 3, 0, 0);
    EXPECT_EQ(xfrm_policy_addr_delta(&c, &d, 32, AF_INET6), 0);
    EXPECT_LT(xfrm_policy_addr_delta(&c, &d, 64, AF_INET6), 0);
    EXPECT_GT(xfrm_policy_addr_delta(&d, &c, 128, AF_INET6), 0);
    // Counting from 0, bit 63 is the last one within a /64 and the first one outside a /63, so one
    // bit of prefix length decides between equal and different.
    EXPECT_EQ(xfrm_policy_addr_delta(&c, &d, 63, AF_INET6), 0);
    // A family that is neither IPv4 nor IPv6 compares as equal.
    EXPECT_EQ(xfrm_policy_addr_delta(&c, &d, 64, 11), 0);
}

// count starts at 0, so 2 is the third policy delivered.
int fail_third(xfrm_policy*, int, int count, void*) { return count == 2 ? -EINTR : 0; }

TEST(XfrmPolicyDb, NamedDatabaseCases)
{
    init_spd spd;
    struct net* net = spd.net;
    // An index whose low bits are not the direction names nothing there.
    int err = 0;
    xfrm_mark none{};
    EXPECT_EQ(xfrm_policy_byid(net, &none, 0, 0, 1, 0x100, 0, &err), nullptr);
    EXPECT_EQ(err, -ENOENT);
    EXPECT_EQ(xfrm_policy_flush(net, 0, true), -ESRCH);
    // A walk whose callback fails on the third policy returns the error and
    // the next call delivers that policy again.
    std::vector<xfrm_policy*> pols;
    for (u32 i = 0; i < 4; i++) {
        xfrm_policy* p = policy4(net, 0x0a000001 + i, 32, 0x0b000001, 32);
        ASSERT_EQ(xfrm_policy_insert(1, p, 0), 0);
        pols.push_back(p);
        xfrm_pol_put(p);
    }
    xfrm_policy* sub = policy4(net, 0x0c000001, 32, 0x0b000001, 32);
    sub->type = 1;
    ASSERT_EQ(xfrm_policy_insert(0, sub, 0), 0);
    xfrm_pol_put(sub);
    struct xfrm_policy_walk walk;
    // 7 is neither a policy type nor the wildcard, so the walk is refused before it calls back.
    xfrm_policy_walk_init(&walk, 7);
    EXPECT_EQ(xfrm_policy_walk(net, &walk, fail_third, nullptr), -EINVAL);
    xfrm_policy_walk_init(&walk, 0);
    EXPECT_EQ(xfrm_policy_walk(net, &walk, fail_third, nullptr), -EINTR);
    // seq counts the policies accepted so far. pols[3] and pols[2] went through, and pols[1] was
    // refused and is not counted, which is why the next call starts with it.
    EXPECT_EQ(walk.seq, 2u);
    std::multiset<std::pair<xfrm_policy*, int>> rest;
    EXPECT_EQ(xfrm_policy_walk(net, &walk, count_cb, &rest), 0);
    EXPECT_EQ(rest.size(), 2u);  // the third and the fourth (newest first: pols[1], pols[0])
    EXPECT_EQ(rest.count({pols[1], 1}), 1u);
    EXPECT_EQ(rest.count({pols[0], 1}), 1u);
    EXPECT_EQ(xfrm_policy_walk(net, &walk, count_cb, &rest), 0);  // complete: nothing more
    xfrm_policy_walk_done(&walk, net);
    // A flush of type 1 leaves the main policies.
    EXPECT_EQ(xfrm_policy_flush(net, 1, true), 0);
    EXPECT_EQ(net->xfrm.policy_counts[0], 0u);
    EXPECT_EQ(net->xfrm.policy_counts[1], 4u);
    // After /24 thresholds and a rebuild, a /24-/24 outbound policy is exact.
    xfrm_policy* p24 = policy4(net, 0x0a0a0a00, 24, 0x0b0b0b00, 24);
    ASSERT_EQ(xfrm_policy_insert(1, p24, 0), 0);
    xfrm_pol_put(p24);
    // Null means that the selector is too wide for the hash tables under the current thresholds
    // and belongs to an inexact bin.
    EXPECT_EQ(policy_hash_bysel(net, &p24->selector, AF_INET, 1), nullptr);
    write_seqlock(&net->xfrm.threshold_work.lock);
    net->xfrm.threshold_work.local_bits4 = net->xfrm.threshold_work.remote_bits4 = 24;
    write_sequnlock(&net->xfrm.threshold_work.lock);
    xfrm_policy_hash_rebuild(net);
    flush_work(&net->xfrm.threshold_work.work);
    hlist_head* chain = policy_hash_bysel(net, &p24->selector, AF_INET, 1);
    ASSERT_NE(chain, nullptr);
    bool found = false;
    for (xfrm_policy& p : hlist_entries<&xfrm_policy::chain_node>(chain))
        found |= &p == p24;
    EXPECT_TRUE(found);
    EXPECT_EQ(xfrm_policy_inexact_lookup(net, 0, AF_INET, 1, 0), nullptr);  // pruned
}

// Both policies have the same selector, so the second insert replaces the first. The test keeps
// its own reference to each, to be able to look at the old one after it has left the database.
TEST(XfrmPolicyDb, ReplacementMovesHeldPacketsAndKillsTheOld)
{
    init_spd spd;
    struct net* net = spd.net;
    xfrm_policy* old = policy4(net, 0x0a000000, 8, 0, 0);
    ASSERT_EQ(xfrm_policy_insert(1, old, 0), 0);
    // Two packets of different size wait on the old policy. The first is remembered, to show that
    // the queue moves over whole and in its order.
    skb_queue_tail(&old->hold_queue, alloc_skb(16, GFP_KERNEL));
    skb_queue_tail(&old->hold_queue, alloc_skb(17, GFP_KERNEL));
    sk_buff* first = old->hold_queue.next;
    xfrm_policy* repl = policy4(net, 0x0a000000, 8, 0, 0);
    EXPECT_EQ(xfrm_policy_insert(1, repl, 1), -EEXIST);
    repl->walk.dead = 1;
    xfrm_pol_put(repl);
    // A new policy is needed, as the refused one was marked dead and released.
    repl = policy4(net, 0x0a000000, 8, 0, 0);
    ASSERT_EQ(xfrm_policy_insert(1, repl, 0), 0);
    EXPECT_TRUE(old->walk.dead);
    EXPECT_EQ(repl->index, old->index);
    EXPECT_EQ(skb_queue_len(&repl->hold_queue), 2u);
    EXPECT_EQ(repl->hold_queue.next, first);
    EXPECT_EQ(net->xfrm.policy_counts[1], 1u);
    xfrm_pol_put(old);
    xfrm_pol_put(repl);
}

TEST(XfrmPolicyDb, Ipv6PoliciesExactAndInexact)
{
    init_spd spd;
    struct net* net = spd.net;
    // Inserts in direction 1 and drops the local reference. The returned pointer stays valid
    // because the tables hold the policy until the fixture flushes it.
    auto make6 = [&](xfrm_address_t d, u8 dpl, xfrm_address_t s, u8 spl, u32 prio) {
        xfrm_policy* p = xfrm_policy_alloc(net, GFP_KERNEL);
        p->family = p->selector.family = AF_INET6;
        p->selector.dst_addr = d;
        p->selector.dst_prefix_len = dpl;
        p->selector.src_addr = s;
        p->selector.src_prefix_len = spl;
        p->priority = prio;
        EXPECT_EQ(xfrm_policy_insert(1, p, 0), 0);
        xfrm_pol_put(p);
        return p;
    };
    xfrm_address_t d = addr6(0x20010db8, 0, 0, 1), s = addr6(0x20010db8, 0, 0, 2);
    xfrm_policy* exact = make6(d, 128, s, 128, 5);
    xfrm_policy* wide = make6(addr6(0x20010db8, 0, 0, 0), 64, xfrm_address_t{}, 0, 5);
    EXPECT_NE(policy_hash_bysel(net, &exact->selector, AF_INET6, 1), nullptr);
    EXPECT_EQ(policy_hash_bysel(net, &wide->selector, AF_INET6, 1), nullptr);
    flowi6 fl{};
    std::memcpy(&fl.daddr, &d, 16);
    std::memcpy(&fl.saddr, &s, 16);
    // Equal priority: the inexact policy (pos 0) is not behind the exact
    // one's pos, so it wins.
    xfrm_policy* got = xfrm_policy_lookup_bytype(net, &fl, AF_INET6, 1, 0);
    EXPECT_EQ(got, wide);
    xfrm_pol_put(got);
    // Another source address rules out the /128 policy, while the wide one accepts any source.
    fl.saddr.s6_addr[15] = 9;
    got = xfrm_policy_lookup_bytype(net, &fl, AF_INET6, 1, 0);
    EXPECT_EQ(got, wide);
    xfrm_pol_put(got);
    fl.daddr.s6_addr[4] = 1;  // outside 2001:db8::/64
    EXPECT_EQ(xfrm_policy_lookup_bytype(net, &fl, AF_INET6, 1, 0), nullptr);
}

}  // namespace

namespace {

// Policy notices a key manager got: (policy, direction, hard).
struct policy_notice {
    // The pointer is kept for comparison. The defaulted equality lets whole lists of notices be
    // compared, so order and number count too.
    xfrm_policy* p;
    int dir;
    u32 hard;
    bool operator==(const policy_notice&) const = default;
};
// At namespace scope because the key manager's callbacks are lambdas without captures and cannot
// reach a local of the test.
std::vector<policy_notice> policy_notices;

// Checks fall half a second away from the limits: at 4.5 s nothing has happened, at 5.5 s the soft
// limit has given a notice and left the policy alive, and at 10.5 s the hard limit has given the
// second notice and deleted it.
TEST(XfrmPolicyTimer, SoftThenHardAddExpiryNotices)
{
    init_spd spd;
    struct net* net = spd.net;
    xfrm_key_manager km{};
    km.acquire = [](xfrm_state*, const xfrm_template*, const xfrm_policy*) { return -EINVAL; };
    km.policy_event = [](xfrm_policy* xp, int dir, const xfrm_km_event* c) {
        EXPECT_EQ(c->kind, XFRM_MSG_POLEXPIRE);
        policy_notices.push_back({xp, dir, c->value});
        return 0;
    };
    policy_notices.clear();
    xfrm_register_km(&km);
    // Lifetimes are in whole seconds, so the clock is set to the start of one just before the
    // insert. Starting late in a second would use up the half-second margins.
    timespec64 now{1700000000, 0};
    ASSERT_EQ(do_settimeofday64(&now), 0);
    xfrm_policy* p = policy4(net, 0x0a000001, 32, 0x0a000002, 32);
    p->lifetime.soft_add_expires_seconds = 5;
    p->lifetime.hard_add_expires_seconds = 10;
    ASSERT_EQ(xfrm_policy_insert(2, p, 0), 0);  // our reference stays
    msleep(4500);
    EXPECT_TRUE(policy_notices.empty());
    msleep(1000);  // 5.5 s
    EXPECT_EQ(policy_notices, (std::vector<policy_notice>{{p, 2, 0}}));
    EXPECT_FALSE(p->walk.dead);
    msleep(5000);  // 10.5 s
    EXPECT_TRUE(p->walk.dead);
    EXPECT_EQ(policy_notices, (std::vector<policy_notice>{{p, 2, 0}, {p, 2, 1}}));
    EXPECT_EQ(net->xfrm.policy_counts[2], 0u);
    // The tables and the timer have let go of the policy, so the test's own reference is the last.
    EXPECT_EQ(refcount_read(&p->refcnt), 1u);
    xfrm_pol_put(p);
    // The manager is a local variable, so it has to leave the list before the function returns.
    xfrm_unregister_km(&km);
}

}  // namespace
