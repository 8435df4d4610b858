// Device activation and deactivation, the transmit watchdog, the carrier,
// the default kind's fallback, and packets under open, close and carrier
// flaps.
#include "sched_support.h"

#include <random>

#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/timer.h>

using namespace orvek;
using namespace schedtest;

namespace {

// Moves the host clock one tick at a time and runs pending work after each tick, so what falls due
// on the way runs near its own time instead of in a heap after one big jump. The loop ends only
// because advancing the host time moves jiffies on.
void advance_jiffies(unsigned long n)
{
    unsigned long until = jiffies + n;
    // The sum may wrap past zero. time_before compares by difference, so the loop still runs its
    // full length, where a plain less-than would stop at once.
    while (time_before(jiffies, until)) {
        host_time_advance_ns(1000000000ull / HZ);
        test_nic::run_pending();
    }
}

}  // namespace

TEST(activation, a_single_queue_device_gets_the_default_kind_as_its_only_root)
{
    nic n;
    Qdisc* q = n.sleeping();
    EXPECT_STREQ(q->ops->id, default_qdisc_ops->id);
    // Masking and comparing with the same pair demands both flags; a bare bit test would pass with
    // only one of them set.
    EXPECT_EQ(q->flags & (QF_ONETXQUEUE | QF_NOPARENT), QF_ONETXQUEUE | QF_NOPARENT);
    EXPECT_EQ(n->qdisc, q);
    EXPECT_EQ(refcount_read(&q->refcnt), 2u) << "the queue's and the root's";
    EXPECT_EQ(n.txq()->qdisc, q);
    EXPECT_EQ(q->parent, TC_H_ROOT);
    EXPECT_FALSE(test_bit(QSTATE_DEACTIVATED, &q->state));
    n.close();
    // Closing swaps only the active pointer to noop_qdisc. The sleeping pointer keeps the
    // instance, which is how reopening can bring back the same q instead of a new one.
    EXPECT_EQ(n.txq()->qdisc, &noop_qdisc);
    EXPECT_EQ(n.sleeping(), q) << "kept across the close";
    EXPECT_TRUE(test_bit(QSTATE_DEACTIVATED, &q->state));
    n.open();
    EXPECT_EQ(n.txq()->qdisc, q);
    EXPECT_FALSE(test_bit(QSTATE_DEACTIVATED, &q->state));
}

TEST(activation, a_multiqueue_device_gets_mq_with_a_child_per_queue)
{
    struct row {
        unsigned txqs, real;
    };
    // The second row has four queues beyond the real count, so it shows what queues that exist but
    // are not in use are given.
    for (row r : {row{4, 4}, row{8, 4}}) {
        SCOPED_TRACE(r.real);
        nic n({.txqs = r.txqs, .real_txqs = r.real});
        ASSERT_STREQ(n->qdisc->ops->id, "mq");
        EXPECT_TRUE(n->qdisc->flags & QF_MQROOT);
        unsigned hashed = 0;
        for (hlist_head& h : n->qdisc_hash)
            for (hlist_node* p = h.first; p; p = p->next)
                hashed++;
        // Only the children of real queues are filed in the device hash: 4 in both rows, although
        // the second row has 8 children.
        EXPECT_EQ(hashed, r.real);
        for (unsigned i = 0; i < r.txqs; i++) {
            Qdisc* q = n.sleeping(i);
            // In the row of 8 and 4, queues 0 to 3 get the default kind and queues 4 to 7 get
            // pfifo_fast.
            EXPECT_STREQ(q->ops->id, i < r.real ? default_qdisc_ops->id : "pfifo_fast") << i;
            // Class minors start at 1, because minor 0 names the mq instance itself: queue 0 hangs
            // under minor 1, queue 3 under minor 4.
            EXPECT_EQ(q->parent, TC_H_MAKE(TC_H_MAJ(n->qdisc->handle), i + 1));
            EXPECT_EQ(q->flags & (QF_ONETXQUEUE | QF_NOPARENT), QF_ONETXQUEUE | QF_NOPARENT);
            EXPECT_EQ(n.txq(i)->qdisc, q);
            // One reference, not the two of the single-queue case, since the device's root pointer
            // refers to mq and not to this child.
            EXPECT_EQ(refcount_read(&q->refcnt), 1u);
        }
        for (uint32_t id = 0; id < 8; id++)
            EXPECT_EQ(dev_queue_xmit(frame(n.dev, id, 60, id % r.real)), NET_XMIT_SUCCESS);
        EXPECT_EQ(wire_ids(n).size(), 8u);
    }
}

TEST(activation, a_queueless_device_gets_noqueue_everywhere)
{
    nic n({.txqs = 2, .no_queue = true});
    for (unsigned i = 0; i < 2; i++) {
        EXPECT_STREQ(n.sleeping(i)->ops->id, "noqueue");
        // A null enqueue is what tells the transmit path to hand the packet straight to the
        // driver.
        EXPECT_EQ(n.txq(i)->qdisc->enqueue, nullptr);
    }
    EXPECT_EQ(dev_queue_xmit(frame(n.dev, 5)), NET_XMIT_SUCCESS);
    EXPECT_EQ(wire_ids(n), (std::vector<uint32_t>{5}));
}

TEST(activation, opening_without_carrier_attaches_but_activates_only_with_carrier)
{
    nic n({.carrier = false});
    EXPECT_NE(n.sleeping(), &noop_qdisc);
    // Attaching and activating are separate steps: the instance already sleeps on the queue, while
    // the active pointer stays at noop_qdisc until there is a carrier.
    EXPECT_EQ(n.txq()->qdisc, &noop_qdisc);
    test_nic::set_carrier(n.dev, true);
    {
        rtnl lock;
        // The carrier change takes effect on the queues when the link watch queue runs, which
        // needs the rtnl lock. The inner scope releases the lock before the check.
        linkwatch_run_queue();
    }
    EXPECT_EQ(n.txq()->qdisc, n.sleeping());
}

TEST(watchdog, a_stopped_queue_times_out_once_per_expiry_naming_the_first_such_queue)
{
    nic n({.txqs = 3, .tx_timeout = true});
    EXPECT_EQ(n->watchdog_timeo, int(5 * HZ)) << "a period of 0 becomes 5 s";
    EXPECT_TRUE(timer_pending(&n->watchdog_timer));
    timeouts().clear();
    // Queue 0 keeps running and two later queues stop, so the reports must skip a healthy queue
    // and then settle on the lower of the two stopped ones.
    netif_tx_stop_queue(n.txq(1));
    netif_tx_stop_queue(n.txq(2));
    libtest::log_capture cap;
    advance_jiffies(6 * HZ + HZ / 2);
    ASSERT_EQ(timeouts(), (std::vector<unsigned>{1}));
    EXPECT_EQ(n.txq(1)->trans_timeout, 1u);
    // The search ends at the first timed-out queue, so queue 2 is not counted although it has been
    // stopped just as long.
    EXPECT_EQ(n.txq(2)->trans_timeout, 0u);
    EXPECT_NE(cap.text().find("NETDEV WATCHDOG: CPU: 0: transmit queue 1 timed out"), std::string::npos)
        << cap.text();
    // The next expiry is the time-out's time plus the period rounded to a
    // whole second (up to half a second either way), and the wheel may run a
    // timer that far out up to 64 jiffies late: 6.5 s cover it wherever
    // jiffies stands, and a third expiry cannot come before 4.5 s more.
    advance_jiffies(6 * HZ + HZ / 2);
    EXPECT_EQ(timeouts(), (std::vector<unsigned>{1, 1}));
    EXPECT_EQ(n.txq(1)->trans_timeout, 2u);
    // Not frozen after the time-out operation.
    EXPECT_FALSE(test_bit(__QUEUE_STATE_FROZEN, &n.txq(1)->state));
    netif_tx_wake_queue(n.txq(1));
    netif_tx_wake_queue(n.txq(2));
    n.close();
    EXPECT_FALSE(timer_pending(&n->watchdog_timer));
}

TEST(watchdog, a_device_without_a_timeout_operation_never_arms_it)
{
    nic n;
    EXPECT_FALSE(timer_pending(&n->watchdog_timer));
    // An armed watchdog would hold a reference to the device, so an unchanged count after 7 s,
    // well past the 5 s default period, shows that it was not armed on the way.
    int refs = netdev_refcnt_read(n.dev);
    netif_tx_stop_queue(n.txq());
    advance_jiffies(7 * HZ);
    EXPECT_EQ(netdev_refcnt_read(n.dev), refs);
    netif_tx_wake_queue(n.txq());
}

TEST(activation, a_failing_default_kind_falls_back_to_noqueue_with_a_warning)
{
    // Only init is set, and it fails, so the kind can be registered and made the default but no
    // instance of it can ever be created.
    static Qdisc_ops failing = [] {
        Qdisc_ops o{};
        std::strcpy(o.id, "failing");
        o.init = [](Qdisc*, nlattr*, netlink_ext_ack*) { return -ENOMEM; };
        return o;
    }();
    ASSERT_EQ(register_qdisc(&failing), 0);
    char saved[16];
    qdisc_get_default(saved, sizeof(saved));
    ASSERT_EQ(qdisc_set_default("failing"), 0);
    {
        libtest::log_capture cap;
        nic n;
        EXPECT_NE(cap.text().find("default qdisc (failing) fail, fallback to noqueue"), std::string::npos)
            << cap.text();
        EXPECT_STREQ(n.sleeping()->ops->id, "noqueue");
        EXPECT_STREQ(n->qdisc->ops->id, "noqueue");
        // The flag is clear, so noqueue came from the failed init and not from the device asking
        // for no queue.
        EXPECT_FALSE(n->priv_flags & IFF_NO_QUEUE);
        EXPECT_EQ(dev_queue_xmit(frame(n.dev, 9)), NET_XMIT_SUCCESS);
        EXPECT_EQ(wire_ids(n), (std::vector<uint32_t>{9}));
    }
    // The old default goes back before the kind is unregistered, so the default never points at a
    // kind that has left the registry.
    EXPECT_EQ(qdisc_set_default(saved), 0);
    unregister_qdisc(&failing);
}

TEST(activation, an_unknown_default_is_refused)
{
    char before[16], after[16];
    qdisc_get_default(before, sizeof(before));
    EXPECT_EQ(qdisc_set_default("no_such_kind"), -ENOENT);
    qdisc_get_default(after, sizeof(after));
    EXPECT_STREQ(before, after);
    // Room for three characters and the terminator: a default of fq_codel reads back as "fq_".
    char small[4];
    qdisc_get_default(small, sizeof(small));
    EXPECT_EQ(std::string(small), std::string(before).substr(0, 3));
}

// Opens, closes and carrier flaps between sends: every packet reaches the
// wire at most once, and every buffer is freed (the sanitizer reports a
// leak or a double free); what did not reach the wire was dropped.
TEST(activation, packets_survive_random_open_close_and_carrier_flaps)
{
    // One queue puts the default kind at the root, three put mq there with a child for each queue.
    for (unsigned txqs : {1u, 3u}) {
        SCOPED_TRACE(txqs);
        nic n({.txqs = txqs, .tx_queue_len = 32, .tx_ring = 4});
        // The seed is the queue count, so each run repeats the same sequence and a failure can be
        // reproduced.
        std::mt19937 rng(txqs);
        bool up = true, carrier = true;
        uint32_t sent = 0;
        for (int step = 0; step < 400; step++) {
            // Of 16 outcomes, 0 opens or closes, 1 flips the carrier, 2 and 3 complete
            // transmissions and the other 12 send, so about three steps in four send a packet.
            unsigned what = rng() % 16;
            if (what == 0) {
                up ? n.close() : n.open();
                up = !up;
            } else if (what == 1) {
                carrier = !carrier;
                test_nic::set_carrier(n.dev, carrier);
                rtnl lock;
                linkwatch_run_queue();
            } else if (what < 4) {
                for (unsigned q = 0; q < txqs; q++)
                    test_nic::complete_tx(n.dev, q, int(rng() % 3));
                test_nic::run_pending();
            } else {
                int rc = dev_queue_xmit(frame(n.dev, sent, 60, rng() % txqs));
                EXPECT_TRUE(rc == NET_XMIT_SUCCESS || rc == NET_XMIT_DROP || rc == NET_XMIT_CN) << rc;
                // The number goes up even when the packet was dropped, so no two packets share an
                // id and a repeated id on the wire means a packet sent twice.
                sent++;
            }
        }
        // The random steps may end closed or without carrier; both are brought back so that the
        // final five sends must succeed.
        if (!up)
            n.open();
        test_nic::set_carrier(n.dev, true);
        {
            rtnl lock;
            linkwatch_run_queue();
        }
        // Drains what is still queued, so that the wire count taken next grows by exactly the five
        // new packets.
        for (int k = 0; k < 50; k++)
            n.complete();
        size_t before = n.data().wire.size();
        for (uint32_t k = 0; k < 5; k++)
            EXPECT_EQ(dev_queue_xmit(frame(n.dev, sent + k, 60, k % txqs)), NET_XMIT_SUCCESS);
        n.complete();
        EXPECT_EQ(n.data().wire.size(), before + 5) << "sending works after the flaps";
        std::vector<uint32_t> ids = wire_ids(n);
        std::set<uint32_t> once(ids.begin(), ids.end());
        EXPECT_EQ(once.size(), ids.size()) << "a packet reached the wire twice";
        // Within each queue the packets keep their order.
        std::vector<uint32_t> last(txqs, 0);
        for (size_t k = 0; k < ids.size(); k++) {
            unsigned q = n.data().wire_queue[k];
            EXPECT_LT(ids[k], sent + 5);
            EXPECT_GE(ids[k], last[q]) << k;
            // Holds the lowest id this queue may show next. After id 7 it is 8, so 7 or less fails
            // while 9 passes, the gap being a dropped packet or one sent on another queue.
            last[q] = ids[k] + 1;
        }
    }
}

TEST(activation, the_loopback_device_sends_without_a_queue)
{
    net_device* lo = init_net.loopback_dev;
    ASSERT_NE(lo, nullptr);
    // This device belongs to the initial namespace and outlives the test, so it is closed at the
    // end only if the test opened it.
    bool was_up = lo->flags & IFF_UP;
    if (!was_up) {
        rtnl lock;
        ASSERT_EQ(dev_open(lo, nullptr), 0);
    }
    EXPECT_STREQ(lo->qdisc->ops->id, "noqueue");
    EXPECT_EQ(netdev_get_tx_queue(lo, 0)->qdisc->enqueue, nullptr);
    if (!was_up) {
        rtnl lock;
        dev_close(lo);
    }
}
