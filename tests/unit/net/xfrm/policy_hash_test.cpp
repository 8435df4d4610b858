// The policy tables: which selectors are exact, the order of a chain under
// random inserts and replacements against a flat model, linking, unlinking
// and killing, growth of the by-selector and by-index tables, index
// generation, the per-family registry and the database counts.
#include <algorithm>
#include <random>
#include <vector>

#include "xfrm_support.h"

#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/netdevice.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/spinlock.h>

using namespace orvek;
using namespace xfrm_test;

namespace {

// Links an exact main policy as an insert does: its chain, the list of all
// policies and the by-index table. The allocation's reference passes to
// the tables.
xfrm_policy* link_exact(struct net* net, xfrm_policy* p, int dir, bool exclusive = false)
{
    spin_bh_guard guard(&net->xfrm.policy_lock);
    hlist_head* chain = policy_hash_bysel(net, &p->selector, p->family, dir);
    EXPECT_NE(chain, nullptr);
    xfrm_policy* old = xfrm_policy_insert_list(chain, p, exclusive);
    if (IS_ERR(old))
        return old;
    __xfrm_policy_link(p, dir);
    if (old) {
        __xfrm_policy_unlink(old, dir);
        p->index = old->index;
    } else {
        p->index = xfrm_gen_index(net, dir, p->index);
    }
    hlist_add_head_rcu(&p->index_node, xfrm_policy_index_bucket(net, p->index));
    xfrm_pol_put(p);
    return old;
}

void drop(struct net* net, xfrm_policy* p, int dir)
{
    {
        spin_bh_guard guard(&net->xfrm.policy_lock);
        __xfrm_policy_unlink(p, dir);
    }
    xfrm_policy_kill(p);
}

std::vector<xfrm_policy*> chain_of(hlist_head* chain)
{
    std::vector<xfrm_policy*> out;
    for (xfrm_policy& p : hlist_entries<&xfrm_policy::chain_node>(chain))
        out.push_back(&p);
    return out;
}

void drop_all(struct net* net)
{
    while (!list_empty(&net->xfrm.all_policies)) {
        xfrm_policy* p = container_of(net->xfrm.all_policies.next, xfrm_policy, walk.all_node);
        drop(net, p, int(p->index & 7));
    }
    synchronize_rcu();
}

TEST(XfrmPolicyHash, ExactSelectorsNeedTheThresholdPrefixes)
{
    spd_net n;
    struct {
        u16 family;
        u8 dplen, splen;
        bool exact;
    } cases[] = {
        {AF_INET, 32, 32, true},   {AF_INET, 31, 32, false},   {AF_INET, 32, 24, false},
        {AF_INET, 0, 0, false},    {AF_INET6, 128, 128, true}, {AF_INET6, 128, 127, false},
        {AF_INET6, 64, 128, false}, {AF_INET6, 32, 32, false},
    };
    for (const auto& c : cases) {
        xfrm_selector s{};
        s.family = c.family;
        s.dst_prefix_len = c.dplen;
        s.src_prefix_len = c.splen;
        for (int dir = 0; dir < XFRM_POLICY_MAX; dir++)
            EXPECT_EQ(policy_hash_bysel(n.net, &s, c.family, dir) != nullptr, c.exact)
                << c.family << " /" << int(c.dplen) << " /" << int(c.splen);
    }
}

TEST(XfrmPolicyHash, FlowsHashToTheirPolicysBucket)
{
    spd_net n;
    xfrm_address_t d = addr4(0x0a010203), s = addr4(0xc0a80001);
    xfrm_selector sel{};
    sel.family = AF_INET;
    sel.dst_addr = d;
    sel.src_addr = s;
    sel.dst_prefix_len = sel.src_prefix_len = 32;
    EXPECT_EQ(policy_hash_bysel(n.net, &sel, AF_INET, 1), policy_hash_direct(n.net, &d, &s, AF_INET, 1));
    xfrm_address_t d6 = addr6(0x20010db8, 0, 0, 1), s6 = addr6(0x20010db8, 0, 0, 2);
    sel.family = AF_INET6;
    sel.dst_addr = d6;
    sel.src_addr = s6;
    sel.dst_prefix_len = sel.src_prefix_len = 128;
    EXPECT_EQ(policy_hash_bysel(n.net, &sel, AF_INET6, 0), policy_hash_direct(n.net, &d6, &s6, AF_INET6, 0));
}

// The chain order as a flat list: ascending priority, older first among
// equals, and a replacing policy of the same priority in its predecessor's
// place.
struct chain_model {
    std::vector<xfrm_policy*> list;
    void insert(xfrm_policy* p, xfrm_policy* replaced)
    {
        auto it = std::find(list.begin(), list.end(), replaced);
        if (replaced && replaced->priority == p->priority) {
            *it = p;
            return;
        }
        if (replaced)
            list.erase(it);
        auto pos = std::find_if(list.begin(), list.end(), [&](xfrm_policy* q) { return q->priority > p->priority; });
        list.insert(pos, p);
    }
};

TEST(XfrmPolicyHash, ChainOrderUnderRandomInsertsAndReplacements)
{
    spd_net n;
    std::mt19937 rng(211);
    for (int round = 0; round < 20; round++) {
        chain_model model;
        // One selector, so every policy lands in one chain; equality then
        // depends on the mark, the interface id and the type.
        for (int step = 0; step < 40; step++) {
            xfrm_policy* p = policy4(n.net, 0x0a000001, 32, 0x0a000002, 32, rng() % 5);
            p->mark.value = p->mark.mask = rng() % 4;
            p->if_id = rng() % 2;
            p->type = u8(rng() % 2);
            bool exclusive = rng() % 4 == 0;
            xfrm_policy* equal = nullptr;
            for (xfrm_policy* q : model.list)
                if (xfrm_policy_mark_equal(q, p))
                    equal = q;
            xfrm_policy* old = link_exact(n.net, p, 1, exclusive);
            if (exclusive && equal) {
                EXPECT_EQ(old, ERR_PTR(-EEXIST));
                xfrm_policy_kill(p);  // never linked: marks it dead and frees it
                continue;
            }
            ASSERT_EQ(old, equal);
            model.insert(p, old);
            if (old)
                xfrm_policy_kill(old);
            hlist_head* chain = policy_hash_bysel(n.net, &p->selector, AF_INET, 1);
            ASSERT_EQ(chain_of(chain), model.list) << "round " << round << " step " << step;
            ASSERT_EQ(n.net->xfrm.policy_counts[1], model.list.size());
        }
        drop_all(n.net);
    }
}

TEST(XfrmPolicyHash, NamedChainCases)
{
    spd_net n;
    // Equal policies of priority 10: the second replaces the first.
    xfrm_policy* a = policy4(n.net, 1, 32, 2, 32, 10);
    xfrm_policy* b = policy4(n.net, 1, 32, 2, 32, 10);
    EXPECT_EQ(link_exact(n.net, a, 1), nullptr);
    u32 index = a->index;
    xfrm_pol_hold(a);
    EXPECT_EQ(link_exact(n.net, b, 1), a);
    EXPECT_EQ(b->index, index);
    xfrm_policy_kill(a);
    EXPECT_TRUE(a->walk.dead);
    xfrm_pol_put(a);
    // A different policy of the same priority is found second.
    xfrm_policy* c = policy4(n.net, 1, 32, 2, 32, 10);
    c->mark = {1, 1};
    EXPECT_EQ(link_exact(n.net, c, 1), nullptr);
    hlist_head* chain = policy_hash_bysel(n.net, &b->selector, AF_INET, 1);
    EXPECT_EQ(chain_of(chain), (std::vector<xfrm_policy*>{b, c}));
    // A packet-offloaded policy goes first whatever its priority.
    static net_device fake_dev;
    xfrm_policy* d = policy4(n.net, 1, 32, 2, 32, 99);
    d->mark = {2, 2};
    d->offload.dev = &fake_dev;
    d->offload.type = XFRM_DEV_OFFLOAD_PACKET;
    EXPECT_EQ(link_exact(n.net, d, 1), nullptr);
    EXPECT_EQ(chain_of(chain), (std::vector<xfrm_policy*>{d, b, c}));
    // An exclusive insert of an equal policy fails and changes nothing.
    xfrm_policy* e = policy4(n.net, 1, 32, 2, 32, 10);
    EXPECT_EQ(link_exact(n.net, e, 1, true), ERR_PTR(-EEXIST));
    EXPECT_EQ(chain_of(chain), (std::vector<xfrm_policy*>{d, b, c}));
    EXPECT_EQ(n.net->xfrm.policy_counts[1], 3u);
    xfrm_policy_kill(e);
    drop_all(n.net);
}

TEST(XfrmPolicyHash, UnlinkTwiceReturnsNoneAndKeepsTheCounts)
{
    spd_net n;
    xfrm_policy* p = policy4(n.net, 1, 32, 2, 32);
    link_exact(n.net, p, 0);
    EXPECT_EQ(n.net->xfrm.policy_counts[0], 1u);
    xfrm_pol_hold(p);
    {
        spin_bh_guard guard(&n.net->xfrm.policy_lock);
        EXPECT_EQ(__xfrm_policy_unlink(p, 0), p);
        EXPECT_EQ(n.net->xfrm.policy_counts[0], 0u);
        EXPECT_EQ(__xfrm_policy_unlink(p, 0), nullptr);
        EXPECT_EQ(n.net->xfrm.policy_counts[0], 0u);
    }
    EXPECT_TRUE(hlist_unhashed(&p->chain_node));
    EXPECT_TRUE(hlist_unhashed(&p->index_node));
    EXPECT_TRUE(list_empty(&p->walk.all_node));
    xfrm_policy_kill(p);
    EXPECT_EQ(refcount_read(&p->refcnt), 1u);
    xfrm_pol_put(p);
}

TEST(XfrmPolicyHash, KillStopsTimersDropsHeldPacketsAndBumpsTheGeneration)
{
    spd_net n;
    xfrm_policy* p = policy4(n.net, 1, 32, 2, 32);
    link_exact(n.net, p, 1);
    // Each armed timer holds a reference.
    xfrm_pol_hold(p);
    mod_timer(&p->timer, jiffies + 100);
    xfrm_pol_hold(p);
    mod_timer(&p->hold_timer, jiffies + 10);
    skb_queue_tail(&p->hold_queue, alloc_skb(32, GFP_KERNEL));
    xfrm_pol_hold(p);  // ours
    EXPECT_EQ(refcount_read(&p->refcnt), 4u);
    int gen = atomic_read(&p->generation);
    {
        spin_bh_guard guard(&n.net->xfrm.policy_lock);
        __xfrm_policy_unlink(p, 1);
    }
    xfrm_policy_kill(p);
    EXPECT_TRUE(p->walk.dead);
    EXPECT_EQ(atomic_read(&p->generation), gen + 1);
    EXPECT_FALSE(timer_pending(&p->timer));
    EXPECT_FALSE(timer_pending(&p->hold_timer));
    EXPECT_EQ(skb_queue_len(&p->hold_queue), 0u);
    EXPECT_EQ(refcount_read(&p->refcnt), 1u);
    xfrm_pol_put(p);
}

TEST(XfrmPolicyHash, EighthOutboundPolicyDoublesItsTableAndOrderSurvives)
{
    spd_net n;
    std::mt19937 rng(8);
    std::vector<xfrm_policy*> pols;
    // Few address pairs, so chains hold several policies of mixed priority.
    for (int i = 0; i < 40; i++) {
        xfrm_policy* p = policy4(n.net, 0x0a000000 + rng() % 6, 32, 0x0b000000 + rng() % 3, 32, rng() % 4);
        p->mark = {u32(i), 0xffffffffu};  // all different
        link_exact(n.net, p, 1);
        pols.push_back(p);
        if (i == 7) {
            EXPECT_EQ(n.net->xfrm.selector_tables[1].mask, 7u);
            xfrm_hash_resize(&n.net->xfrm.resize_work);
            EXPECT_EQ(n.net->xfrm.selector_tables[1].mask, 15u);
            EXPECT_EQ(n.net->xfrm.index_mask, 15u);  // 8 in all > 7
            EXPECT_EQ(n.net->xfrm.selector_tables[0].mask, 7u);
        }
    }
    // One doubling per run: 40 policies need two more.
    xfrm_hash_resize(&n.net->xfrm.resize_work);
    EXPECT_EQ(n.net->xfrm.selector_tables[1].mask, 31u);
    xfrm_hash_resize(&n.net->xfrm.resize_work);
    EXPECT_EQ(n.net->xfrm.selector_tables[1].mask, 63u);
    EXPECT_EQ(n.net->xfrm.index_mask, 63u);
    xfrm_hash_resize(&n.net->xfrm.resize_work);
    EXPECT_EQ(n.net->xfrm.selector_tables[1].mask, 63u);
    for (size_t i = 0; i < pols.size(); i++) {
        xfrm_policy* p = pols[i];
        std::vector<xfrm_policy*> chain = chain_of(policy_hash_bysel(n.net, &p->selector, AF_INET, 1));
        ASSERT_NE(std::find(chain.begin(), chain.end(), p), chain.end());
        bool in_index = false;
        for (xfrm_policy& q : hlist_entries<&xfrm_policy::index_node>(xfrm_policy_index_bucket(n.net, p->index)))
            in_index |= &q == p;
        EXPECT_TRUE(in_index);
        // Each chain stays in ascending priority, older before newer.
        for (size_t k = 1; k < chain.size(); k++) {
            auto at = [&](xfrm_policy* q) { return std::find(pols.begin(), pols.end(), q) - pols.begin(); };
            ASSERT_TRUE(chain[k - 1]->priority < chain[k]->priority ||
                        (chain[k - 1]->priority == chain[k]->priority && at(chain[k - 1]) < at(chain[k])));
        }
    }
    drop_all(n.net);
}

TEST(XfrmGenIndex, WantedGeneratedAndZero)
{
    spd_net n;
    spin_bh_guard guard(&n.net->xfrm.policy_lock);
    // Generator 0 in direction 0 gives candidate 0, which becomes 8.
    EXPECT_EQ(xfrm_gen_index(n.net, 0, 0), 8u);
    EXPECT_EQ(xfrm_gen_index(n.net, 1, 0), 9u);
    // A free wanted index is kept, whatever its low bits.
    EXPECT_EQ(xfrm_gen_index(n.net, 1, 0x1234), 0x1234u);
    xfrm_policy* p = xfrm_policy_alloc(n.net, GFP_KERNEL);
    p->index = 0x1234;
    hlist_add_head(&p->index_node, xfrm_policy_index_bucket(n.net, p->index));
    // A used one is replaced by a generated index carrying the direction.
    u32 idx = xfrm_gen_index(n.net, 2, 0x1234);
    EXPECT_NE(idx, 0x1234u);
    EXPECT_EQ(idx & 7, 2u);
    EXPECT_EQ(xfrm_gen_index(n.net, 4, 0) & 7, 4u);
    hlist_del_init(&p->index_node);
    p->walk.dead = 1;
    xfrm_pol_put(p);
}

dst_entry* test_dst_lookup(const xfrm_route_query* q) { return static_cast<dst_entry*>(ERR_PTR(-int(q->mark))); }

TEST(XfrmPolicyAfinfo, RegistrationAndRouteLookup)
{
    static const xfrm_policy_afinfo four = {.dst_lookup = test_dst_lookup};
    xfrm_route_query q{};
    q.mark = 55;
    // The system's IPv4 record is there from boot: a second one is refused.
    EXPECT_EQ(xfrm_policy_register_afinfo(&four, AF_INET), -EEXIST);
    bool own = xfrm_policy_register_afinfo(&four, 7) == 0;
    if (own) {
        EXPECT_EQ(xfrm_policy_register_afinfo(&four, 7), -EEXIST);
        EXPECT_EQ(__xfrm_dst_lookup(7, &q), ERR_PTR(-55));
        xfrm_policy_unregister_afinfo(&four);
        rcu_read_guard rcu;
        EXPECT_EQ(xfrm_policy_get_afinfo(7), nullptr);
    }
    EXPECT_EQ(xfrm_policy_register_afinfo(&four, 11), -EAFNOSUPPORT);
    EXPECT_EQ(__xfrm_dst_lookup(11, &q), ERR_PTR(-EAFNOSUPPORT));
    EXPECT_EQ(__xfrm_dst_lookup(AF_UNSPEC, &q), ERR_PTR(-EAFNOSUPPORT));
}

TEST(XfrmSpdInfo, CountsAndTableSizes)
{
    spd_net n;
    link_exact(n.net, policy4(n.net, 1, 32, 2, 32), 0);
    link_exact(n.net, policy4(n.net, 3, 32, 4, 32), 2);
    link_exact(n.net, policy4(n.net, 5, 32, 6, 32), 2);
    xfrm_spd_info info;
    xfrm_spd_getinfo(n.net, &info);
    EXPECT_EQ(info.incnt, 1u);
    EXPECT_EQ(info.outcnt, 0u);
    EXPECT_EQ(info.fwdcnt, 2u);
    EXPECT_EQ(info.inscnt + info.outscnt + info.fwdscnt, 0u);
    EXPECT_EQ(info.spdhcnt, 7u);
    EXPECT_EQ(info.spdhmcnt, 1048576u);
    drop_all(n.net);
}

}  // namespace
