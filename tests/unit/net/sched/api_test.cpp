// The registry of kinds and the default kind, /proc/net/psched, lookups
// by handle through the device hash, the class hash and the backlog
// report from a child to its ancestors.
#include "sched_support.h"
#include "support/as_caller.h"
#include "proc/internal.h"
#include "tree_kind.h"

#include <orvek/errno.h>
#include <orvek/hrtimer.h>
#include <orvek/nlattr.h>
#include <orvek/seq_file.h>

using namespace orvek;
using namespace schedtest;

namespace {

// Every hook not set by the caller stays null, so each registration case below differs from a bare
// kind only in what it adds. The id must fit the array with its terminator.
Qdisc_ops named(const char* id)
{
    Qdisc_ops o{};
    std::strcpy(o.id, id);
    return o;
}

// Only its address matters: it makes a kind that has a dequeue but no peek, which is refused
// before anything could call it.
sk_buff* noop_dequeue(Qdisc*) { return nullptr; }

TEST(SchedRegistry, RegisterChecksInOrder)
{
    // Static, because the lambdas in the table capture nothing and can still take the address of a
    // static object.
    static Qdisc_class_ops no_leaf{}, block_no_unbind{};
    no_leaf.find = [](Qdisc*, u32) { return 1ul; };
    no_leaf.walk = [](Qdisc*, qdisc_walker*) {};
    // Copied after find and walk are set, then given leaf, tcf_block and bind_tcf, so that the
    // missing unbind hook is what the case turns on.
    block_no_unbind = no_leaf;
    block_no_unbind.leaf = [](Qdisc*, unsigned long) -> Qdisc* { return nullptr; };
    block_no_unbind.tcf_block = [](Qdisc*, unsigned long, netlink_ext_ack*) -> tcf_block* { return nullptr; };
    block_no_unbind.bind_tcf = [](Qdisc*, unsigned long, u32) { return 0ul; };
    struct {
        const char* what;
        Qdisc_ops ops;
        int expect;
    } cases[] = {
        {"a second pfifo", named("pfifo"), -EEXIST},
        {"dequeue without peek", [] { auto o = named("t_nopeek"); o.dequeue = noop_dequeue; return o; }(), -EINVAL},
        {"classes without leaf", [] { auto o = named("t_noleaf"); o.cl_ops = &no_leaf; return o; }(), -EINVAL},
        {"block without unbind",
         [] { auto o = named("t_nounbind"); o.cl_ops = &block_no_unbind; return o; }(), -EINVAL},
        {"no hooks at all", named("t_bare"), 0},
    };
    for (auto& c : cases) {
        EXPECT_EQ(register_qdisc(&c.ops), c.expect) << c.what;
        if (c.expect == 0) {
            // Registration fills the empty hooks of an accepted kind from noop_qdisc_ops, writing
            // into the caller's own structure.
            EXPECT_EQ(c.ops.enqueue, noop_qdisc_ops.enqueue);
            EXPECT_EQ(c.ops.dequeue, noop_qdisc_ops.dequeue);
            EXPECT_EQ(c.ops.peek, noop_qdisc_ops.peek);
            // The table lives on the stack, so the accepted kind must leave the registry before
            // the function returns.
            unregister_qdisc(&c.ops);
        }
    }
    // The refused duplicate left the real kind in place.
    alignas(4) u8 attr[12] = {};
    nlattr* a = reinterpret_cast<nlattr*>(attr);
    // A 4-byte attribute header and the 6 bytes of "pfifo" with its terminator make 10. The length
    // leaves out the padding that brings the buffer to 12.
    a->nla_len = 4 + 6;
    a->nla_type = 1;
    std::memcpy(attr + 4, "pfifo", 6);
    EXPECT_EQ(qdisc_lookup_ops(a), &pfifo_qdisc_ops);
    EXPECT_EQ(qdisc_lookup_ops(nullptr), nullptr);
}

TEST(SchedRegistry, UnregisteringAnUnknownKindWarns)
{
    Qdisc_ops o = named("t_never");
    libtest::log_capture cap;
    unregister_qdisc(&o);
    EXPECT_NE(cap.text().find("unregister qdisc(t_never) failed"), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find("WARNING: "), std::string::npos) << "a kernel warning, not a plain line";
}

TEST(SchedRegistry, DefaultKind)
{
    char name[16];
    qdisc_get_default(name, sizeof(name));
    EXPECT_STREQ(name, "fq_codel");
    char small[8];
    qdisc_get_default(small, sizeof(small));
    EXPECT_STREQ(small, "fq_code");

    ASSERT_EQ(qdisc_set_default("pfifo"), 0);
    {
        nic n;
        EXPECT_EQ(n.sleeping()->ops, &pfifo_qdisc_ops) << "a new plain device gets the default";
    }
    {
        // The caller has root's user and group ids and is still refused, so the ids alone do not
        // grant the right to change the default.
        test_support::as_caller nobody(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
        EXPECT_EQ(qdisc_set_default("fq_codel"), -EPERM);
    }
    EXPECT_EQ(default_qdisc_ops, &pfifo_qdisc_ops);
    // Puts the default back for the tests that follow; the first check of this one relies on it
    // too.
    ASSERT_EQ(qdisc_set_default("fq_codel"), 0);
}

TEST(SchedRegistry, PschedFile)
{
    char expect[64];
    // The last field is clock ticks per second, worked out from the timer resolution: 10000000 ns
    // gives 100, printed as 00000064.
    std::snprintf(expect, sizeof(expect), "000003e8 00000040 000f4240 %08x\n", unsigned(1000000000u / hrtimer_resolution));
    proc_dir_entry* de = pde_subdir_find(init_net.proc_net, "psched", 6);
    ASSERT_NE(de, nullptr);
    char buf[128];
    seq_file sf{};
    // The show function writes into a local buffer with no file opened. The text is taken by its
    // count, since the buffer need not end in a terminator.
    sf.buf = buf;
    sf.size = sizeof(buf);
    ASSERT_EQ(de->show(&sf, nullptr), 0);
    EXPECT_EQ(std::string(buf, sf.count), expect);
    if (hrtimer_resolution == 10000000u) {
        EXPECT_STREQ(expect, "000003e8 00000040 000f4240 00000064\n");
    }
}

// ---- Lookups ----

struct closed_nic : nic {
    // The device stays closed, so opening has not attached instances of its own and the tests can
    // put theirs in place by hand.
    closed_nic(unsigned txqs = 1) : nic({.txqs = txqs, .open = false}) {}
};

// Creates an instance and gives it a fixed handle. The handle must be set before the instance is
// hashed, as it picks the bucket. The caller owns the reference and releases it with qdisc_put.
Qdisc* make(nic& n, Qdisc_ops* ops, u32 handle, u32 parent)
{
    Qdisc* q = qdisc_create_dflt(n.txq(), ops, parent, nullptr);
    EXPECT_NE(q, nullptr);
    q->handle = handle;
    return q;
}

TEST(SchedLookup, HandlesThroughRootHashAndIngress)
{
    closed_nic n;
    rtnl lock;
    Qdisc* root = make(n, &pfifo_qdisc_ops, 0x10000, TC_H_ROOT);
    Qdisc* kid = make(n, &pfifo_qdisc_ops, 0x20000, 0x10001);
    Qdisc* ing = make(n, &pfifo_qdisc_ops, 0xFFFF0000, TC_H_INGRESS);
    // Set by hand before hashing, because the flag is what keeps an ingress instance out of the
    // hash.
    ing->flags |= QF_INGRESS;
    Qdisc* saved = n->qdisc;
    n->qdisc = root;
    qdisc_hash_add(root, false);  // a root is never filed
    qdisc_hash_add(kid, false);
    qdisc_hash_add(ing, false);   // nor an ingress instance
    netdev_queue* iq = dev_ingress_queue_create(n.dev);
    ASSERT_NE(iq, nullptr);
    Qdisc* iq_saved = iq->qdisc_sleeping;
    // The ingress instance is in no bucket, so a lookup can reach it only through the sleeping
    // pointer of the ingress queue.
    iq->qdisc_sleeping = ing;

    // The product wraps at 32 bits to 0x0C8E0000, and its top four bits pick bucket 0 of 16. A
    // root or ingress instance filed by mistake would land in bucket 8 or 7 and fail the loop
    // below.
    unsigned bucket = (0x20000u * 0x61C88647u) >> 28;
    EXPECT_EQ(n->qdisc_hash[bucket].first, &kid->hash_node);
    for (unsigned b = 0; b < 16; b++)
        if (b != bucket) {
            EXPECT_EQ(n->qdisc_hash[b].first, nullptr) << b;
        }
    EXPECT_EQ(qdisc_lookup(n.dev, 0x10000), root);
    EXPECT_EQ(qdisc_lookup(n.dev, 0x20000), kid);
    EXPECT_EQ(qdisc_lookup(n.dev, 0xFFFF0000), ing);
    EXPECT_EQ(qdisc_lookup(n.dev, 0x30000), nullptr);
    root->handle = 0;
    EXPECT_EQ(qdisc_lookup(n.dev, 0), nullptr) << "handle 0 finds nothing, default instances included";
    root->handle = 0x10000;

    qdisc_hash_del(kid);
    EXPECT_EQ(qdisc_lookup(n.dev, 0x20000), nullptr);
    // The device gets its own pointers back before the instances are released, so it is not left
    // pointing at freed memory.
    iq->qdisc_sleeping = iq_saved;
    n->qdisc = saved;
    qdisc_put(ing);
    qdisc_put(kid);
    qdisc_put(root);
}

TEST(SchedLookup, BacklogReachesEveryAncestor)
{
    closed_nic n;
    rtnl lock;
    Qdisc_ops* tree = &tree_registered();
    // root 1:0 -> class 1:1 -> parent 2:0 -> class 2:1 -> child 3:0
    Qdisc* g = make(n, tree, 0x10000, TC_H_ROOT);
    Qdisc* p = make(n, tree, 0x20000, 0x10001);
    Qdisc* c = make(n, &pfifo_qdisc_ops, 0x30000, 0x20001);
    // The report looks up the class a child hangs under in order to notify its parent, so classes
    // 1:1 and 2:1 must exist first. A class value of 0 asks change to create one.
    for (auto [q, id] : {std::pair{g, 0x10001u}, std::pair{p, 0x20001u}}) {
        unsigned long cl = 0;
        ASSERT_EQ(q->ops->cl_ops->change(q, id, 0, nullptr, &cl, nullptr), 0);
    }
    Qdisc* saved = n->qdisc;
    n->qdisc = g;
    // The walk upwards finds each parent by handle: p through the hash and g as the device's root.
    qdisc_hash_add(p, false);
    qdisc_hash_add(c, false);

    struct {
        u32 parent_qlen;  // before the report
        // An ancestor is told only when the instance below it is empty. With 3 packets p drops to
        // 0 and g is told; with 5 it keeps 2 and g is not, though g's counts fall either way.
        bool parent_told;
    } cases[] = {{3, true}, {5, false}};
    for (auto& k : cases) {
        tree_notified().clear();
        g->q.qlen = 10;
        g->qstats.backlog = 20000;
        g->qstats.drops = 0;
        p->q.qlen = k.parent_qlen;
        p->qstats.backlog = 4500;
        p->qstats.drops = 0;
        // The child is already empty when it reports, which is why p is told in both cases.
        c->q.qlen = 0;
        qdisc_tree_reduce_backlog(c, 3, 4500);
        EXPECT_EQ(p->q.qlen, k.parent_qlen - 3);
        EXPECT_EQ(p->qstats.backlog, 0u);
        EXPECT_EQ(p->qstats.drops, 3u);
        EXPECT_EQ(g->q.qlen, 7u);
        EXPECT_EQ(g->qstats.backlog, 15500u);
        EXPECT_EQ(g->qstats.drops, 3u);
        std::vector<std::pair<u32, u32>> told = {{0x20000, 0x20001}};
        if (k.parent_told)
            told.push_back({0x10000, 0x10001});
        EXPECT_EQ(tree_notified(), told) << k.parent_qlen;
    }
    // A root's report goes nowhere; a negative count adds and drops nothing.
    qdisc_tree_reduce_backlog(g, 3, 100);
    EXPECT_EQ(g->q.qlen, 7u);
    p->q.qlen = 1;
    qdisc_tree_reduce_backlog(c, -2, -100);
    // Taking away -2 adds two packets, 1 to 3, and the drop count stays at the 3 left by the last
    // case.
    EXPECT_EQ(p->q.qlen, 3u);
    EXPECT_EQ(p->qstats.drops, 3u);

    // These lengths were written by hand with no packets behind them, so they are cleared before
    // the instances are released.
    g->q.qlen = p->q.qlen = 0;
    qdisc_hash_del(c);
    qdisc_hash_del(p);
    n->qdisc = saved;
    qdisc_put(c);
    qdisc_put(p);
    qdisc_put(g);
}

TEST(SchedClassHash, GrowsAtTheFourthClass)
{
    closed_nic n;
    rtnl lock;
    Qdisc* q = make(n, &tree_registered(), 0x10000, TC_H_ROOT);
    Qdisc_class_hash* h = &tree_of(q)->clhash;
    EXPECT_EQ(h->hashsize, 4u);
    EXPECT_EQ(h->hashmask, 3u);
    std::vector<u32> ids = {0x10001, 0x10002, 0x10003, 0x10004, 0x10105, 0x1ffff, 0x10007};
    // The table doubles once it is more than three quarters full: 3 of 4 fits, the fourth class
    // makes it 8, 6 of 8 still fits and the seventh makes it 16.
    std::vector<u32> sizes = {4, 4, 4, 8, 8, 8, 16};
    for (size_t i = 0; i < ids.size(); i++) {
        unsigned long cl = 0;
        ASSERT_EQ(q->ops->cl_ops->change(q, ids[i], 0, nullptr, &cl, nullptr), 0);
        EXPECT_EQ(h->hashsize, sizes[i]) << "after class " << i + 1;
        EXPECT_EQ(h->hashelems, i + 1);
    }
    // Every class is in the bucket of its id's hash after the moves.
    for (u32 id : ids) {
        // Repeats the hash by hand, folding the higher bits down before the mask. With 16 buckets
        // 0x10105 gives 0x11004 and 0x10004 gives 0x11114, both bucket 4, so the chain has to be
        // walked.
        u32 x = id ^ (id >> 8);
        x ^= x >> 4;
        bool found = false;
        Qdisc_class_common* c;
        hlist_for_each_entry(c, &h->hash[x & h->hashmask], hnode)
            found |= c->classid == id;
        EXPECT_TRUE(found) << std::hex << id;
        EXPECT_NE(q->ops->cl_ops->find(q, id), 0ul);
    }
    EXPECT_EQ(q->ops->cl_ops->find(q, 0x10009), 0ul);
    qdisc_put(q);
}

}  // namespace
