// The FIFO kinds and blackhole; the mq root's sums.
#include "sched_support.h"

#include <orvek/errno.h>
#include <orvek/nlattr.h>

using namespace orvek;
using namespace schedtest;

namespace {

// Builds one attribute by hand: a 4-byte header (length, then type) followed by the limit. The
// length counts the header, so the default payload gives 8. A payload of 2 gives 6 and carries
// just the first two bytes of the limit, which is how a test makes an option that is too short.
std::vector<uint8_t> limit_opt(uint32_t limit, uint16_t payload = 4)
{
    std::vector<uint8_t> v(4 + payload, 0);
    uint16_t len = uint16_t(v.size()), type = TCA_OPTIONS;
    std::memcpy(v.data(), &len, 2);
    std::memcpy(v.data() + 2, &type, 2);
    // Copying no more than the payload keeps a short option from writing past the end of the
    // vector.
    std::memcpy(v.data() + 4, &limit, std::min<size_t>(4, payload));
    return v;
}

// Owns a closed device and one instance that is never grafted, so frames stay queued until a test
// dequeues them itself.
struct fifo {
    nic n;
    Qdisc* q;
    // A negative limit keeps whatever the kind chose at creation. Zero is a real limit and still
    // goes through change().
    fifo(Qdisc_ops* ops, int limit = -1, unsigned tx_queue_len = 0) : n({.tx_queue_len = tx_queue_len, .open = false})
    {
        q = qdisc_create_dflt(n.txq(), ops, TC_H_ROOT, nullptr);
        EXPECT_NE(q, nullptr);
        if (limit >= 0) {
            std::vector<uint8_t> o = limit_opt(uint32_t(limit));
            rtnl lock;
            EXPECT_EQ(q->ops->change(q, reinterpret_cast<nlattr*>(o.data()), nullptr), 0);
        }
    }
    // The body runs before the members are destroyed, so the instance is released while its device
    // still exists.
    ~fifo()
    {
        rtnl lock;
        qdisc_put(q);
    }
    // Returns the kind's own verdict. Whatever the kind gave up sits on to_free and is freed here;
    // with head drop that can be an older frame than the one passed in.
    int enqueue(uint32_t id, unsigned len = 60)
    {
        bh b;
        sk_buff* to_free = nullptr;
        int rc = q->enqueue(frame(n.dev, id, len), q, &to_free);
        free_list(to_free);
        return rc;
    }
    // Empties the instance and returns the ids in the order they left, so a test can check both
    // which frames survived and their order.
    std::vector<uint32_t> drain()
    {
        std::vector<uint32_t> ids;
        bh b;
        while (sk_buff* skb = q->dequeue(q)) {
            ids.push_back(id_of(skb));
            kfree_skb(skb);
        }
        return ids;
    }
};

}  // namespace

TEST(fifo, pfifo_takes_the_queue_length_and_drops_beyond_it)
{
    fifo f(&pfifo_qdisc_ops, -1, 1000);
    EXPECT_EQ(f.q->limit, 1000u);
    EXPECT_TRUE(f.q->flags & QF_CAN_BYPASS);
    for (uint32_t id = 0; id < 1000; id++)
        ASSERT_EQ(f.enqueue(id), NET_XMIT_SUCCESS);
    // Frame 1001 is refused and adds nothing to the backlog, which stays at 1000 * 60 = 60000
    // bytes.
    EXPECT_EQ(f.enqueue(1000), NET_XMIT_DROP);
    EXPECT_EQ(f.q->qstats.drops, 1u);
    EXPECT_EQ(f.q->qstats.backlog, 60000u);
    EXPECT_EQ(f.drain().size(), 1000u);
    EXPECT_EQ(f.q->qstats.backlog, 0u);
}

TEST(fifo, limits_in_bytes_and_with_head_drop)
{
    struct row {
        Qdisc_ops* ops;
        uint32_t limit;
        // lens and rcs run in parallel, one entry per enqueue. A frame's id is its index, so kept
        // names the surviving indexes in dequeue order.
        std::vector<unsigned> lens;
        std::vector<int> rcs;
        std::vector<uint32_t> kept;
        unsigned drops;
    };
    // A limit may be met exactly: 1500 + 1500 fills 3000 bytes, and a third 1500 is dropped. Head
    // drop at limit 2 takes the third frame, evicts frame 0 and answers NET_XMIT_CN. At limit 0
    // there is nothing to evict, so the new frame itself is dropped.
    const row rows[] = {
        {&bfifo_qdisc_ops, 3000, {1500, 1500, 1500}, {NET_XMIT_SUCCESS, NET_XMIT_SUCCESS, NET_XMIT_DROP}, {0, 1}, 1},
        {&bfifo_qdisc_ops, 3000, {1500, 1000, 500}, {NET_XMIT_SUCCESS, NET_XMIT_SUCCESS, NET_XMIT_SUCCESS}, {0, 1, 2}, 0},
        {&pfifo_head_drop_qdisc_ops, 2, {60, 60, 60}, {NET_XMIT_SUCCESS, NET_XMIT_SUCCESS, NET_XMIT_CN}, {1, 2}, 1},
        {&pfifo_head_drop_qdisc_ops, 0, {60, 60}, {NET_XMIT_DROP, NET_XMIT_DROP}, {}, 2},
        {&pfifo_qdisc_ops, 1, {60, 60}, {NET_XMIT_SUCCESS, NET_XMIT_DROP}, {0}, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.ops->id) + " " + std::to_string(r.limit));
        fifo f(r.ops, int(r.limit));
        for (size_t k = 0; k < r.lens.size(); k++)
            EXPECT_EQ(f.enqueue(uint32_t(k), r.lens[k]), r.rcs[k]) << k;
        EXPECT_EQ(f.q->qstats.drops, r.drops);
        EXPECT_EQ(f.drain(), r.kept);
    }
}

TEST(fifo, options_shorter_than_a_limit_are_refused_and_bypass_follows_the_limit)
{
    fifo f(&pfifo_qdisc_ops);
    fifo b(&bfifo_qdisc_ops);
    EXPECT_EQ(b.q->limit, b.n->tx_queue_len * (b.n->mtu + b.n->hard_header_len));
    // Declared after both fixtures, so it is released before their destructors take RTNL again.
    rtnl lock;
    std::vector<uint8_t> o = limit_opt(5, 2);
    EXPECT_EQ(f.q->ops->change(f.q, reinterpret_cast<nlattr*>(o.data()), nullptr), -EINVAL);
    // A limit of zero is accepted, but with no room for even one packet the bypass flag has to go.
    o = limit_opt(0);
    EXPECT_EQ(f.q->ops->change(f.q, reinterpret_cast<nlattr*>(o.data()), nullptr), 0);
    EXPECT_FALSE(f.q->flags & QF_CAN_BYPASS);
    // bfifo counts bytes, so bypass needs room for one full-size frame: one byte less clears the
    // flag, the exact size sets it again.
    o = limit_opt(b.n->mtu + b.n->hard_header_len - 1);
    EXPECT_EQ(b.q->ops->change(b.q, reinterpret_cast<nlattr*>(o.data()), nullptr), 0);
    EXPECT_FALSE(b.q->flags & QF_CAN_BYPASS);
    o = limit_opt(b.n->mtu + b.n->hard_header_len);
    EXPECT_EQ(b.q->ops->change(b.q, reinterpret_cast<nlattr*>(o.data()), nullptr), 0);
    EXPECT_TRUE(b.q->flags & QF_CAN_BYPASS);
}

TEST(fifo, set_limit_resizes_fifo_kinds_only)
{
    fifo hd(&pfifo_head_drop_qdisc_ops, 2);
    {
        rtnl lock;
        EXPECT_EQ(fifo_set_limit(hd.q, 7), 0);
    }
    EXPECT_EQ(hd.q->limit, 7u);
    nic n({.open = false});
    Qdisc* pf = qdisc_create_dflt(n.txq(), &pfifo_fast_ops, TC_H_ROOT, nullptr);
    ASSERT_NE(pf, nullptr);
    EXPECT_EQ(fifo_set_limit(pf, 7), 0) << "no change hook: nothing to do";
    qdisc_put(pf);
}

TEST(fifo, blackhole_drops_everything_and_reports_success)
{
    fifo f(&blackhole_qdisc_ops);
    for (uint32_t id = 0; id < 3; id++) {
        bh b;
        sk_buff* to_free = nullptr;
        // Calls the hook directly because the fixture's enqueue() would free the list before the
        // test could see that the frame was put on it.
        EXPECT_EQ(f.q->enqueue(frame(f.n.dev, id), f.q, &to_free), NET_XMIT_SUCCESS | NET_XMIT_BYPASS);
        EXPECT_NE(to_free, nullptr);
        free_list(to_free);
    }
    EXPECT_EQ(f.q->qstats.drops, 3u);
    EXPECT_TRUE(f.drain().empty());
}

TEST(mq, the_root_sums_its_children_of_every_kind)
{
    nic n({.txqs = 3, .open = false});
    n.open();
    Qdisc* root = n->qdisc;
    ASSERT_STREQ(root->ops->id, "mq");
    // Queue 1 gets the per-CPU counting kind, the others keep the default.
    graft(n, &pfifo_fast_ops, 1, QF_ONETXQUEUE);
    uint32_t id = 0;
    // Child i takes 2 + i frames of 100 bytes and sends one, leaving 1, 2 and 3 queued.
    for (unsigned i = 0; i < 3; i++) {
        Qdisc* q = n.sleeping(i);
        bh b;
        sk_buff* to_free = nullptr;
        for (unsigned k = 0; k < 2 + i; k++)
            q->enqueue(frame(n.dev, id++, 100, i), q, &to_free);
        // One frame of each child leaves through its dequeue.
        kfree_skb(q->dequeue(q));
        EXPECT_EQ(to_free, nullptr);
    }
    // The dumped message is thrown away; the call is made for the totals it leaves in the root.
    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    EXPECT_GE(root->ops->dump(root, skb), 0);
    kfree_skb(skb);
    // Traffic is counted at dequeue: 9 frames went in, but the 3 that left make 3 packets and 300
    // bytes. The 6 still queued make the 600-byte backlog.
    EXPECT_EQ(root->bstats.packets, 3u);
    EXPECT_EQ(root->bstats.bytes, 300u);
    EXPECT_EQ(root->q.qlen, 1u + 2u + 3u);
    EXPECT_EQ(qdisc_counters_for_dump(root).qlen, 1u + 2u + 3u) << "each queued packet counted once";
    EXPECT_EQ(root->qstats.backlog, 600u);
    n.close();
}

TEST(mq, creation_needs_the_root_of_a_multiqueue_device)
{
    struct row {
        unsigned txqs;
        uint32_t parent;
    };
    // Each row breaks one condition: the first asks for the root but has a single queue, the
    // second has four queues but a parent other than the root.
    for (row r : {row{1, TC_H_ROOT}, row{4, 0x10001}}) {
        nic n({.txqs = r.txqs, .open = false});
        rtnl lock;
        EXPECT_EQ(qdisc_create_dflt(n.txq(), &mq_qdisc_ops, r.parent, nullptr), nullptr);
    }
}
