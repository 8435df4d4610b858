// The transmit engine: requeueing what the driver refuses, stopped queues,
// bulk dequeue across queues, reset, references and the trivial kinds.
#include "sched_support.h"

#include <orvek/xfrm.h>

using namespace orvek;
using namespace schedtest;

std::set<int> calls(int from, int to)
{
    std::set<int> s;
    for (int i = from; i <= to; i++)
        s.insert(i);
    return s;
}

TEST(engine, a_busy_driver_keeps_the_packet_requeued_and_counted_until_it_takes_it)
{
    for (int refused_from : {1, 2, 3}) {
        SCOPED_TRACE(refused_from);
        nic n;
        Qdisc* q = graft(n, &counting_fifo());
        n.data().busy_at = calls(refused_from, 1000);
        for (uint32_t id = 0; id < 4; id++)
            EXPECT_EQ(dev_queue_xmit(frame(n.dev, id)), NET_XMIT_SUCCESS);
        test_nic::run_pending();
        // The first refused packet waits on the requeue list, still part of
        // the instance; one requeue for every refusal.
        unsigned sent = unsigned(refused_from - 1);
        EXPECT_EQ(wire_ids(n).size(), sent);
        ASSERT_EQ(skb_queue_len(&q->requeue_list), 1u);
        EXPECT_EQ(id_of(skb_peek(&q->requeue_list)), sent);
        EXPECT_EQ(qdisc_qlen(q), 4 - sent);
        EXPECT_EQ(q->qstats.backlog, 60 * (4 - sent));
        EXPECT_EQ(q->qstats.requeues, unsigned(n.data().xmit_calls) - sent);
        // Once the driver takes packets again the requeued one goes first.
        n.data().busy_at.clear();
        {
            bh b;
            __netif_schedule(q);
        }
        test_nic::run_pending();
        EXPECT_EQ(wire_ids(n), (std::vector<uint32_t>{0, 1, 2, 3}));
        EXPECT_EQ(qdisc_qlen(q), 0u);
        EXPECT_EQ(q->qstats.backlog, 0u);
    }
}

TEST(engine, a_stopped_single_queue_ends_the_run_without_asking_the_kind)
{
    nic n;
    Qdisc* q = graft(n, &counting_fifo(), 0, QF_ONETXQUEUE);
    ASSERT_TRUE(q->flags & QF_ONETXQUEUE);
    netif_tx_stop_queue(n.txq());
    int before = counted_dequeues();
    for (uint32_t id = 0; id < 3; id++)
        EXPECT_EQ(dev_queue_xmit(frame(n.dev, id)), NET_XMIT_SUCCESS);
    EXPECT_EQ(counted_dequeues(), before);
    EXPECT_EQ(qdisc_qlen(q), 3u);
    EXPECT_TRUE(n.data().wire.empty());
    netif_tx_wake_queue(n.txq());
    test_nic::run_pending();
    EXPECT_EQ(wire_ids(n), (std::vector<uint32_t>{0, 1, 2}));
}

TEST(engine, a_packet_for_another_queue_waits_on_the_bad_queue_list_while_that_queue_sleeps)
{
    nic n({.txqs = 2});
    // A kind without the one-queue flag on queue 0 holding packets for
    // both queues.
    Qdisc* q = graft(n, &counting_fifo());
    q->flags &= ~QF_ONETXQUEUE;
    netif_tx_stop_queue(n.txq(1));
    sk_buff* to_free = nullptr;
    {
        bh b;
        spin_lock(qdisc_lock(q));
        for (auto [id, queue] : {std::pair{0u, 0u}, {1u, 1u}, {2u, 0u}})
            q->enqueue(frame(n.dev, id, 60, queue), q, &to_free);
        qdisc_run(q);
        spin_unlock(qdisc_lock(q));
    }
    EXPECT_EQ(to_free, nullptr);
    // 0 went out; 1 was taken in the same bulk, met its sleeping queue and
    // stays on the list, which blocks the run.
    EXPECT_EQ(wire_ids(n), (std::vector<uint32_t>{0}));
    ASSERT_EQ(skb_queue_len(&q->bad_txq_list), 1u);
    EXPECT_EQ(id_of(skb_peek(&q->bad_txq_list)), 1u);
    EXPECT_EQ(qdisc_qlen(q), 2u);
    netif_tx_wake_queue(n.txq(1));
    {
        bh b;
        spin_lock(qdisc_lock(q));
        qdisc_run(q);
        spin_unlock(qdisc_lock(q));
    }
    EXPECT_EQ(wire_ids(n), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(n.data().wire_queue, (std::vector<unsigned>{0, 1, 0}));
    EXPECT_EQ(qdisc_qlen(q), 0u);
}

TEST(engine, reset_frees_the_requeued_packets_and_zeroes_the_counts)
{
    nic n;
    Qdisc* q = graft(n, &counting_fifo());
    n.data().busy_at = calls(1, 1000);
    EXPECT_EQ(dev_queue_xmit(frame(n.dev, 7)), NET_XMIT_SUCCESS);
    test_nic::run_pending();
    ASSERT_EQ(skb_queue_len(&q->requeue_list), 1u);
    EXPECT_EQ(qdisc_qlen(q), 1u);
    {
        bh b;
        spin_lock(qdisc_lock(q));
        qdisc_reset(q);
        spin_unlock(qdisc_lock(q));
    }
    n.data().busy_at.clear();
    EXPECT_TRUE(skb_queue_empty(&q->requeue_list));
    EXPECT_EQ(qdisc_qlen(q), 0u);
    EXPECT_EQ(q->qstats.backlog, 0u);
}

TEST(engine, the_builtin_instance_and_the_queueless_kind)
{
    unsigned before = refcount_read(&noop_qdisc.refcnt);
    qdisc_put(&noop_qdisc);
    qdisc_put(nullptr);
    EXPECT_EQ(refcount_read(&noop_qdisc.refcnt), before);
    sk_buff* to_free = nullptr;
    nic n({.open = false});
    EXPECT_EQ(noop_qdisc.enqueue(frame(n.dev, 1), &noop_qdisc, &to_free), NET_XMIT_CN);
    EXPECT_NE(to_free, nullptr);
    free_list(to_free);
    Qdisc* nq = qdisc_create_dflt(n.txq(), &noqueue_qdisc_ops, TC_H_ROOT, nullptr);
    ASSERT_NE(nq, nullptr);
    EXPECT_EQ(nq->enqueue, nullptr);
    EXPECT_EQ(refcount_read(&nq->refcnt), 1u);
    qdisc_put(nq);
}

TEST(engine, allocation_needs_a_queue_and_takes_a_device_reference)
{
    netlink_ext_ack ack{};
    Qdisc* q = qdisc_alloc(nullptr, &counting_fifo(), &ack);
    EXPECT_EQ(PTR_ERR(q), -EINVAL);
    EXPECT_STREQ(ack._msg, "No device queue given");
    nic n({.open = false});
    int refs = netdev_refcnt_read(n.dev);
    q = qdisc_alloc(n.txq(), &pfifo_fast_ops, nullptr);
    ASSERT_FALSE(IS_ERR(q));
    EXPECT_EQ(netdev_refcnt_read(n.dev), refs + 1);
    EXPECT_EQ(q->flags, QF_NOLOCK | QF_CPUSTATS);
    EXPECT_NE(q->cpu_bstats, nullptr);
    EXPECT_NE(q->cpu_qstats, nullptr);
    EXPECT_EQ(q->owner, -1);
    {
        rtnl lock;  // releasing an instance unfiles it under RTNL
        qdisc_put(q);
    }
    rcu_barrier();
    EXPECT_EQ(netdev_refcnt_read(n.dev), refs);
}

// A driver answering with a code that is neither complete nor busy: its
// packet is requeued as for busy and the run warns.
TEST(engine, an_unknown_driver_code_is_reported_and_requeued)
{
    static int odd_answers;
    static const net_device_ops odd_ops = [] {
        net_device_ops o = test_nic::data_ops;
        o.ndo_start_xmit = [](sk_buff* skb, net_device* dev) {
            if (odd_answers-- > 0)
                return 0x20;
            return test_nic::data_ops.ndo_start_xmit(skb, dev);
        };
        return o;
    }();
    odd_answers = 1;
    nic n({.open = false});
    n->netdev_ops = &odd_ops;
    n.open();
    Qdisc* q = graft(n, &counting_fifo());
    libtest::log_capture cap;
    EXPECT_EQ(dev_queue_xmit(frame(n.dev, 3)), NET_XMIT_SUCCESS);
    test_nic::run_pending();
    EXPECT_NE(cap.text().find(std::string("BUG ") + n->name + " code 32 qlen 0"), std::string::npos) << cap.text();
    EXPECT_EQ(q->qstats.requeues, 1u);
    EXPECT_EQ(wire_ids(n), (std::vector<uint32_t>{3}));
    n.close();
    n->netdev_ops = &test_nic::data_ops;
}

// A requeued packet was prepared for the device when it was first
// dequeued; one that carries an IPsec offload record is prepared again.
TEST(engine, a_requeued_packet_is_validated_again_only_with_an_ipsec_offload_record)
{
    static int checks;
    static const net_device_ops counting_ops = [] {
        net_device_ops o = test_nic::data_ops;
        o.ndo_features_check = [](sk_buff*, net_device*, netdev_features_t features) {
            checks++;
            return features;
        };
        return o;
    }();
    for (bool offload : {false, true}) {
        SCOPED_TRACE(offload);
        nic n({.open = false});
        n->netdev_ops = &counting_ops;
        n.open();
        Qdisc* q = graft(n, &counting_fifo());
        n.data().busy_at = calls(1, 1);
        sk_buff* skb = frame(n.dev, 5);
        if (offload) {
            sec_path* sp = secpath_set(skb);
            ASSERT_NE(sp, nullptr);
            sp->states[sp->depth++] = xfrm_state_alloc(&init_net);
            sp->offload_depth = 1;
        }
        checks = 0;
        // The driver refuses the first call; the softirq's run sends the
        // requeued packet.
        EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
        test_nic::run_pending();
        EXPECT_EQ(n.data().xmit_calls, 2);
        EXPECT_EQ(q->qstats.requeues, 1u);
        EXPECT_EQ(wire_ids(n), (std::vector<uint32_t>{5}));
        EXPECT_EQ(checks, offload ? 2 : 1);
        n.close();
        n->netdev_ops = &test_nic::data_ops;
    }
}
