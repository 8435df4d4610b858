// pfifo_fast: band order, full bands, the resize, the lockless marks and
// the dump.
#include "sched_support.h"

#include <orvek/nlattr.h>

using namespace orvek;
using namespace schedtest;

namespace {

// Drives the pfifo_fast hooks directly on an instance that is created for a queue of a closed
// device but not grafted there, so nothing else takes its frames. Ids written into the frames show
// the order in which they come out, and length, backlog and drop counts are compared with values
// worked out by hand. The last test grafts an instance on an open device instead, as it follows
// frames from dev_queue_xmit to the wire.
struct instance {
    nic n;
    Qdisc* q;
    explicit instance(unsigned tx_queue_len) : n({.tx_queue_len = tx_queue_len, .open = false})
    {
        q = qdisc_create_dflt(n.txq(), &pfifo_fast_ops, TC_H_ROOT, nullptr);
        EXPECT_NE(q, nullptr);
    }
    // The body runs before the member n is destroyed, so the instance is released while its device
    // still exists.
    ~instance()
    {
        {
            // The inner scope ends before qdisc_put, so only the reset runs with bottom halves
            // disabled.
            bh b;
            qdisc_reset(q);
        }
        qdisc_put(q);
    }
    // The caller gives up the frame whatever the result: a frame the hook rejects comes back on
    // to_free and is freed here.
    int enqueue(sk_buff* skb)
    {
        bh b;
        sk_buff* to_free = nullptr;
        int rc = q->enqueue(skb, q, &to_free);
        free_list(to_free);
        return rc;
    }
    // A returned frame belongs to the caller, who has to free it; nullptr means that no band had
    // one.
    sk_buff* dequeue()
    {
        bh b;
        return q->dequeue(q);
    }
    std::vector<uint32_t> drain()
    {
        std::vector<uint32_t> ids;
        while (sk_buff* skb = dequeue()) {
            ids.push_back(id_of(skb));
            kfree_skb(skb);
        }
        return ids;
    }
};

}  // namespace

TEST(pfifo_fast, a_device_without_queue_length_gets_none)
{
    // The device stays closed, so the length can be set to 0 before the instance that reads it is
    // created.
    nic n({.open = false});
    n->tx_queue_len = 0;
    EXPECT_EQ(qdisc_create_dflt(n.txq(), &pfifo_fast_ops, TC_H_ROOT, nullptr), nullptr);
}

TEST(pfifo_fast, bands_follow_the_priority_table_and_band_zero_goes_first)
{
    // Priority -> expected band, one frame each, ids = priority.
    const int band_of[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
    // Sixteen slots per band are more than enough, as the fullest band gets ten frames.
    instance i(16);
    // Odd priorities also get bit 16 set, which must not change the band: priority 3 is sent as
    // 0x10003 and still belongs to band 2.
    for (uint32_t prio = 0; prio < 16; prio++)
        EXPECT_EQ(i.enqueue(frame(i.n.dev, prio, 60, 0, prio + 0x10000 * (prio & 1))), NET_XMIT_SUCCESS);
    // Within a band the arrival order holds, so the expected ids are 6, 7, then 0, 4, 8 to 15,
    // then 1, 2, 3, 5.
    std::vector<uint32_t> expect;
    for (int band = 0; band < 3; band++)
        for (uint32_t prio = 0; prio < 16; prio++)
            if (band_of[prio] == band)
                expect.push_back(prio);
    EXPECT_EQ(qdisc_qlen_sum(i.q), 16u);
    EXPECT_EQ(qdisc_backlog(i.q), 16u * 60);
    // Peeking must leave the frame queued, since the drain below still expects it first.
    ASSERT_NE(i.q->ops->peek(i.q), nullptr);
    EXPECT_EQ(id_of(i.q->ops->peek(i.q)), expect.front());
    EXPECT_EQ(i.drain(), expect);
    EXPECT_EQ(qdisc_qlen_sum(i.q), 0u);
    EXPECT_EQ(qdisc_backlog(i.q), 0u);
    // The byte and packet totals survive the drain, unlike the length and backlog, which return to
    // 0.
    u64 bytes, packets;
    qdisc_bstats_read(i.q, &bytes, &packets);
    EXPECT_EQ(bytes, 16u * 60);
    EXPECT_EQ(packets, 16u);
}

TEST(pfifo_fast, a_full_band_drops_even_when_the_others_are_empty)
{
    // The frames have priority 0 by default and so all go to band 1, which holds exactly 1000 of
    // them.
    instance i(1000);
    for (uint32_t id = 0; id < 1000; id++)
        ASSERT_EQ(i.enqueue(frame(i.n.dev, id)), NET_XMIT_SUCCESS);
    EXPECT_EQ(i.enqueue(frame(i.n.dev, 1000)), NET_XMIT_DROP);
    EXPECT_EQ(qdisc_qstats_read(i.q).drops, 1u);
    EXPECT_EQ(i.enqueue(frame(i.n.dev, 2000, 60, 0, 6)), NET_XMIT_SUCCESS) << "band 0 has room";
    // Band 0 goes first; then 39 of band 1. The consumer frees slots in
    // batches of 16, so 32 of them are free again, not 39.
    for (int k = 0; k < 40; k++) {
        sk_buff* skb = i.dequeue();
        ASSERT_NE(skb, nullptr);
        // The first round yields 2000 from band 0; rounds 1 to 39 yield ids 0 to 38.
        EXPECT_EQ(id_of(skb), k ? uint32_t(k - 1) : 2000u);
        kfree_skb(skb);
    }
    for (uint32_t id = 3000; id < 3032; id++)
        EXPECT_EQ(i.enqueue(frame(i.n.dev, id)), NET_XMIT_SUCCESS) << id;
    EXPECT_EQ(i.enqueue(frame(i.n.dev, 3032)), NET_XMIT_DROP);
    std::vector<uint32_t> ids = i.drain();
    // 1000 - 39 = 961 old frames remain, ids 39 to 999, followed by the 32 new ones.
    ASSERT_EQ(ids.size(), 961u + 32);
    EXPECT_EQ(ids.front(), 39u);
    EXPECT_EQ(ids[960], 999u);
    EXPECT_EQ(ids.back(), 3031u);
}

TEST(pfifo_fast, a_shrinking_resize_keeps_the_oldest_of_each_band_and_counts_the_rest_as_drops)
{
    // A length of 0 leaves rings without slots: every packet is dropped.
    struct row {
        unsigned from, to, queued;
    };
    // No row queues more than its old length, so the filling itself drops nothing. The rows cover
    // a cut below the fill, a new length equal to it, growth, and a length of 0.
    for (row r : {row{64, 8, 20}, row{64, 20, 20}, row{10, 4, 4}, row{4, 64, 4}, row{8, 0, 4}}) {
        SCOPED_TRACE(r.to);
        instance i(r.from);
        // Band 0 and band 1 get `queued` frames each.
        for (uint32_t k = 0; k < r.queued; k++) {
            EXPECT_EQ(i.enqueue(frame(i.n.dev, 100 + k, 60, 0, 6)), NET_XMIT_SUCCESS);
            EXPECT_EQ(i.enqueue(frame(i.n.dev, 200 + k, 60, 0, 0)), NET_XMIT_SUCCESS);
        }
        ASSERT_EQ(i.q->ops->change_tx_queue_len(i.q, r.to), 0);
        // The limit applies to each band, hence the factor 2 below. For {64, 8, 20} each band
        // keeps 8, so 16 frames and 960 bytes remain and 2 * 12 = 24 drops are counted.
        unsigned kept = std::min(r.queued, r.to);
        EXPECT_EQ(qdisc_qlen_sum(i.q), 2 * kept);
        EXPECT_EQ(qdisc_backlog(i.q), 2 * kept * 60);
        EXPECT_EQ(qdisc_qstats_read(i.q).drops, 2 * (r.queued - kept));
        // New frames join behind the kept ones, up to the new size.
        unsigned room = r.to - kept;
        // Only {4, 64, 4} has room left: 60 new frames fit in band 0. In the other rows the next
        // frame is already refused.
        for (unsigned k = 0; k < room; k++)
            EXPECT_EQ(i.enqueue(frame(i.n.dev, 300 + k, 60, 0, 6)), NET_XMIT_SUCCESS);
        EXPECT_EQ(i.enqueue(frame(i.n.dev, 999, 60, 0, 6)), NET_XMIT_DROP);
        // Band 0 comes out whole, kept frames before new ones, and only then the kept frames of
        // band 1.
        std::vector<uint32_t> expect;
        for (unsigned k = 0; k < kept; k++)
            expect.push_back(100 + k);
        for (unsigned k = 0; k < room; k++)
            expect.push_back(300 + k);
        for (unsigned k = 0; k < kept; k++)
            expect.push_back(200 + k);
        EXPECT_EQ(i.drain(), expect);
        EXPECT_EQ(qdisc_qlen_sum(i.q), 0u);
        EXPECT_EQ(qdisc_backlog(i.q), 0u);
    }
}

TEST(pfifo_fast, an_empty_dequeue_clears_the_missed_and_draining_marks)
{
    instance i(8);
    // Each mark is set alone, on an instance where both are clear, and one empty dequeue has to
    // leave both clear.
    for (unsigned bit : {QSTATE_MISSED, QSTATE_DRAINING}) {
        set_bit(bit, &i.q->state);
        EXPECT_EQ(i.dequeue(), nullptr);
        EXPECT_FALSE(test_bit(QSTATE_MISSED, &i.q->state));
        EXPECT_FALSE(test_bit(QSTATE_DRAINING, &i.q->state));
    }
}

TEST(pfifo_fast, the_dump_holds_the_band_count_and_the_table)
{
    instance i(8);
    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    ASSERT_GT(i.q->ops->dump(i.q, skb), 0);
    auto* nla = reinterpret_cast<nlattr*>(skb->data);
    EXPECT_EQ(nla_type(nla), TCA_OPTIONS);
    // The payload is a 4-byte band count followed by the 16 table bytes, one per priority.
    ASSERT_EQ(nla_len(nla), 20);
    const uint8_t* p = static_cast<const uint8_t*>(nla_data(nla));
    int32_t bands;
    std::memcpy(&bands, p, 4);
    EXPECT_EQ(bands, 3);
    EXPECT_EQ(std::vector<uint8_t>(p + 4, p + 20),
              (std::vector<uint8_t>{1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
    kfree_skb(skb);
}

TEST(pfifo_fast, the_lockless_path_bypasses_an_empty_instance_and_queues_behind_a_stopped_queue)
{
    nic n({.tx_queue_len = 16});
    // The device queue owns the instance after the graft, so this test does not put it.
    Qdisc* q = graft(n, &pfifo_fast_ops);
    EXPECT_EQ(dev_queue_xmit(frame(n.dev, 1)), NET_XMIT_SUCCESS);
    // The frame is on the wire without a softirq run, so it did not wait in a band.
    EXPECT_EQ(wire_ids(n), (std::vector<uint32_t>{1}));
    netif_tx_stop_queue(n.txq());
    for (uint32_t id = 2; id < 5; id++)
        EXPECT_EQ(dev_queue_xmit(frame(n.dev, id)), NET_XMIT_SUCCESS);
    EXPECT_EQ(qdisc_qlen_sum(q), 3u);
    // The blocked run left the draining mark, not the missed one.
    EXPECT_TRUE(test_bit(QSTATE_DRAINING, &q->state));
    EXPECT_FALSE(test_bit(QSTATE_MISSED, &q->state));
    netif_tx_wake_queue(n.txq());
    // Waking the queue is not enough for the check below: the pending softirq work has to run
    // before frames 2 to 4 reach the wire.
    test_nic::run_pending();
    EXPECT_EQ(wire_ids(n), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(qdisc_qlen_sum(q), 0u);
    EXPECT_FALSE(test_bit(QSTATE_DRAINING, &q->state));
}
