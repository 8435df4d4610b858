// The transmit path's table, run on every kind of network device (see
// nic_kind.h): the scheduling time stamp, the queueless path's recursion
// guard, the transmit taps, the hand-over to a busy driver, the default FIFO with a stopped queue and with
// byte queue limits, and direct transmit.
//
// Included by one test file per executable, which instantiates the table
// for its kinds.
#pragma once

#include <orvek/errqueue.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>

#include "nic_kind.h"

namespace dptest::transmit_cases {

using namespace orvek;

// The discipline kind devices opened while it lives get.
struct default_kind {
    char saved[16];
    explicit default_kind(const char* kind)
    {
        qdisc_get_default(saved, sizeof(saved));
        EXPECT_EQ(qdisc_set_default(kind), 0);
    }
    ~default_kind() { EXPECT_EQ(qdisc_set_default(saved), 0); }
};

// A minimum-size IPv4-typed frame (or len bytes) with payload bytes from tag.
inline sk_buff* small_frame(net_device* dev, uint8_t tag, unsigned len = 60)
{
    return tx_skb(dev, eth_frame(mac(1), mac(2), ETH_P_IP, payload_of(len - 14, tag)), ETH_P_IP);
}

// The same frame in two buffers: the first 30 bytes in the head, the rest
// in a page fragment.
inline sk_buff* two_buffer_frame(net_device* dev, uint8_t tag)
{
    bytes f = eth_frame(mac(1), mac(2), ETH_P_IP, payload_of(46, tag));
    sk_buff* skb = tx_skb(dev, bytes(f.begin(), f.begin() + 30), ETH_P_IP);
    page* p = alloc_page(GFP_KERNEL);
    std::memcpy(page_address(p), f.data() + 30, f.size() - 30);
    skb_add_rx_frag(skb, 0, p, 0, int(f.size() - 30), unsigned(PAGE_SIZE));
    return skb;
}

struct nest_state {
    int depth = 0;
    int max_depth = 0;
    std::vector<int> results;
};
inline nest_state nest;

// A transmit function that transmits again from within itself, as a
// virtual device looping back onto itself would.
inline int nested_xmit(sk_buff* skb, net_device* dev)
{
    nest.depth++;
    nest.max_depth = std::max(nest.max_depth, nest.depth);
    if (nest.depth < 20) {
        sk_buff* again = alloc_skb(64, GFP_ATOMIC);
        skb_put(again, 60);
        again->dev = dev;
        nest.results.push_back(dev_queue_xmit(again));
    }
    nest.depth--;
    consume_skb(skb);
    return NETDEV_TX_OK;
}

// Puts nested_xmit in the device's operation table for the scope.
struct nesting_driver {
    net_device* dev;
    const net_device_ops* own;
    net_device_ops ops;
    explicit nesting_driver(net_device* d) : dev(d), own(d->netdev_ops), ops(*d->netdev_ops)
    {
        ops.ndo_start_xmit = nested_xmit;
        dev->netdev_ops = &ops;
    }
    nesting_driver(const nesting_driver&) = delete;
    ~nesting_driver() { dev->netdev_ops = own; }
};

}  // namespace dptest::transmit_cases

template <typename K> class transmit_table : public ::testing::Test {};
TYPED_TEST_SUITE_P(transmit_table);

TYPED_TEST_P(transmit_table, a_scheduling_stamp_request_is_reported_on_the_error_queue)
{
    using namespace dptest;
    using namespace dptest::transmit_cases;
    TypeParam nic;
    static sock sk{};
    skb_queue_head_init(&sk.sk_error_queue);
    sk.sk_rcvbuf = 1 << 20;
    sk.sk_tsflags = SOF_TIMESTAMPING_OPT_TSONLY | SOF_TIMESTAMPING_OPT_ID;
    sk.sk_error_report = [](struct sock*) {};
    sk.sk_flags = 1ul << SOCK_DEAD;  // no wake-ups to deliver
    for (u8 flags : {u8(0), u8(SKBTX_SCHED_TSTAMP)}) {
        sk_buff* skb = small_frame(nic.dev, 10);
        skb->sk = &sk;
        skb_shinfo(skb)->tx_flags = flags;
        skb_shinfo(skb)->ts_key = 77;
        EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
        sk_buff* r = sock_dequeue_err_skb(&sk);
        EXPECT_EQ(r != nullptr, flags != 0);
        if (r) {
            EXPECT_EQ(SKB_EXT_ERR(r)->ee.ext_info, u32(SCM_TSTAMP_SCHED));
            EXPECT_EQ(SKB_EXT_ERR(r)->ee.ext_data, 77u);
            kfree_skb(r);
        }
    }
    // The frames must not outlive the socket they point to.
    nic.complete_tx();
}

TYPED_TEST_P(transmit_table, nested_transmits_stop_at_the_recursion_limit)
{
    using namespace dptest;
    using namespace dptest::transmit_cases;
    struct row {
        bool lockless;
        int passes;  // transmits that reached the driver
    };
    for (row r : {row{true, 9}, row{false, 1}}) {
        SCOPED_TRACE(r.lockless);
        TypeParam nic({.open = false, .queueless = true});
        nesting_driver nesting(nic.dev);
        if (r.lockless)
            nic->features |= NETIF_F_LLTX;
        nic.open();
        ASSERT_EQ(netdev_get_tx_queue(nic.dev, 0)->qdisc->enqueue, nullptr) << "queueless";
        nest = {};
        libtest::log_capture cap;
        sk_buff* skb = alloc_skb(64, GFP_KERNEL);
        skb_put(skb, 60);
        skb->dev = nic.dev;
        EXPECT_EQ(dev_queue_xmit(skb), NETDEV_TX_OK);
        EXPECT_EQ(nest.max_depth, r.passes);
        ASSERT_FALSE(nest.results.empty());
        EXPECT_EQ(nest.results.front(), -ENETDOWN);
        EXPECT_NE(cap.text().find(std::string("Dead loop on virtual device ") + nic->name + ", fix it urgently!"),
                  std::string::npos);
        EXPECT_EQ(core_stats(nic.dev).tx_dropped, 1u);
        nic->features &= ~NETIF_F_LLTX;
    }
}

TYPED_TEST_P(transmit_table, a_device_that_is_down_drops)
{
    using namespace dptest;
    using namespace dptest::transmit_cases;
    TypeParam nic({.open = false, .queueless = true});
    nesting_driver nesting(nic.dev);
    // Never opened: the queue holds the no-op discipline, which drops
    // every packet as congestion.
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    skb_put(skb, 60);
    skb->dev = nic.dev;
    EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_CN);
}

TYPED_TEST_P(transmit_table, one_clone_for_every_tap_and_the_last_gets_it_directly)
{
    using namespace dptest;
    using namespace dptest::transmit_cases;
    TypeParam nic;
    std::vector<recorder::call> log;
    recorder global(&log, "global", ETH_P_ALL), bound(&log, "bound", ETH_P_ALL, nic.dev),
        quiet(&log, "quiet", ETH_P_ALL), own(&log, "own", ETH_P_ALL);
    quiet.pt.ignore_outgoing = true;
    static sock sk{};
    own.pt.af_packet_priv = &sk;
    global.add();
    quiet.add();
    own.add();
    bound.add();
    sk_buff* skb = small_frame(nic.dev, 9);
    skb->sk = &sk;
    EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
    nic.complete_tx();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].name, "global");
    EXPECT_EQ(log[1].name, "bound");
    EXPECT_EQ(log[0].skb, log[1].skb) << "one clone";
    EXPECT_NE(log[0].skb, skb);
    EXPECT_EQ(log[0].users, 2u);
    EXPECT_EQ(log[1].users, 1u);
    EXPECT_EQ(log[0].pkt_type, PACKET_OUTGOING);
    ASSERT_EQ(nic.wire().size(), 1u);
    EXPECT_EQ(log[0].data, nic.wire().at(0));
}

// ---- Driver hand-over ---------------------------------------------------------------------------------

TYPED_TEST_P(transmit_table, a_busy_driver_gets_the_rest_of_the_list_back)
{
    using namespace dptest;
    using namespace dptest::transmit_cases;
    TypeParam nic({.tx_ring = 4});
    lift_bql(nic.dev);
    nic.busy_after(1);
    size_t before = nic.accepted();
    sk_buff* a = small_frame(nic.dev, 1);
    sk_buff* b = two_buffer_frame(nic.dev, 2);
    sk_buff* c = small_frame(nic.dev, 3);
    a->next = b;
    b->next = c;
    c->next = nullptr;
    netdev_queue* txq = netdev_get_tx_queue(nic.dev, 0);
    int rc = 0;
    local_bh_disable();
    sk_buff* left = dev_hard_start_xmit(a, nic.dev, txq, &rc);
    local_bh_enable();
    EXPECT_EQ(rc, NETDEV_TX_BUSY);
    EXPECT_EQ(left, b);
    EXPECT_EQ(b->next, c);
    EXPECT_EQ(nic.accepted() - before, 1u);
    if constexpr (requires { nic.more_hints(); }) {
        EXPECT_EQ(nic.more_hints(), std::vector<bool>{true});
    }
    kfree_skb_list(left);
}

// ---- The default FIFO -------------------------------------------------------------------------------

TYPED_TEST_P(transmit_table, a_stopped_queue_keeps_frames_in_order_and_its_wake_up_sends_them)
{
    using namespace dptest;
    using namespace dptest::transmit_cases;
    // The three-band FIFO, which holds tx_queue_len frames a band.
    default_kind fifo("pfifo_fast");
    TypeParam nic({.tx_queue_len = 8, .tx_ring = 4});
    lift_bql(nic.dev);
    netdev_queue* txq = netdev_get_tx_queue(nic.dev, 0);
    Qdisc* q = txq->qdisc;
    std::vector<int> rcs;
    for (int i = 0; i < 14; i++)
        rcs.push_back(dev_queue_xmit(small_frame(nic.dev, uint8_t(i))));
    // Four in the ring; the fifth was dequeued, met the stopped queue and
    // waits requeued (still counted in the instance); eight wait in the
    // discipline; the last one was dropped.
    EXPECT_EQ(nic.accepted(), 4u);
    EXPECT_TRUE(netif_tx_queue_stopped(txq));
    EXPECT_EQ(skb_queue_len(&q->requeue_list), 1u);
    EXPECT_EQ(qdisc_qlen_sum(q), 9u);
    for (int i = 0; i < 13; i++)
        EXPECT_EQ(rcs[size_t(i)], NET_XMIT_SUCCESS) << i;
    EXPECT_EQ(rcs[13], NET_XMIT_DROP);
    EXPECT_EQ(qdisc_qstats_read(q).drops, 1u);
    while (nic.wire().size() < 13) {
        size_t before = nic.wire().size();
        nic.complete_tx();
        ASSERT_GT(nic.wire().size(), before);
    }
    EXPECT_EQ(nic.accepted(), 13u);
    for (size_t i = 0; i < nic.wire().size(); i++)
        EXPECT_EQ(nic.wire()[i], eth_frame(mac(1), mac(2), ETH_P_IP, payload_of(46, uint8_t(i)))) << i;
    nic.complete_tx();
}

TYPED_TEST_P(transmit_table, byte_queue_limits_stop_the_queue_until_completions)
{
    using namespace dptest;
    using namespace dptest::transmit_cases;
    // A FIFO keeps the frames (which the flow hash would spread over
    // flows) in order.
    default_kind fifo("pfifo_fast");
    TypeParam nic({.tx_queue_len = 100, .tx_ring = 256});
    netdev_queue* txq = netdev_get_tx_queue(nic.dev, 0);
    int sent = 0;
    bool stack_stopped = false;
    for (int round = 0; round < 20; round++) {
        for (int i = 0; i < 10; i++)
            ASSERT_EQ(dev_queue_xmit(small_frame(nic.dev, uint8_t(sent++), 1000)), NET_XMIT_SUCCESS);
        stack_stopped |= test_bit(__QUEUE_STATE_STACK_XOFF, &txq->state) != 0;
        EXPECT_FALSE(netif_tx_queue_stopped(txq)) << "the ring never filled";
        nic.complete_tx();
    }
    while (nic.wire().size() < size_t(sent)) {
        size_t before = nic.wire().size();
        nic.complete_tx();
        ASSERT_GT(nic.wire().size(), before);
    }
    EXPECT_TRUE(stack_stopped);
    for (size_t i = 0; i < nic.wire().size(); i++)
        ASSERT_EQ(nic.wire()[i][14], payload_of(986, uint8_t(i))[0]) << i;
    nic.complete_tx();
}

// ---- Direct transmit --------------------------------------------------------------------------------

TYPED_TEST_P(transmit_table, direct_transmit_refusals_and_stopped_queues)
{
    using namespace dptest;
    using namespace dptest::transmit_cases;
    TypeParam nic;
    EXPECT_EQ(__dev_direct_xmit(small_frame(nic.dev, 1), 0), NETDEV_TX_OK);
    EXPECT_EQ(nic.accepted(), 1u);
    netif_tx_stop_queue(netdev_get_tx_queue(nic.dev, 0));
    sk_buff* skb = small_frame(nic.dev, 2);
    EXPECT_EQ(__dev_direct_xmit(skb, 0), NETDEV_TX_BUSY);
    kfree_skb(skb);
    netif_tx_start_queue(netdev_get_tx_queue(nic.dev, 0));
    nic.set_carrier(false);
    EXPECT_EQ(__dev_direct_xmit(small_frame(nic.dev, 3), 0), NET_XMIT_DROP);
    EXPECT_EQ(core_stats(nic.dev).tx_dropped, 1u);
    EXPECT_EQ(nic.accepted(), 1u);
    nic.complete_tx();
    EXPECT_EQ(nic.wire().size(), 1u);
}

REGISTER_TYPED_TEST_SUITE_P(transmit_table, a_scheduling_stamp_request_is_reported_on_the_error_queue,
                            nested_transmits_stop_at_the_recursion_limit, a_device_that_is_down_drops,
                            one_clone_for_every_tap_and_the_last_gets_it_directly,
                            a_busy_driver_gets_the_rest_of_the_list_back,
                            a_stopped_queue_keeps_frames_in_order_and_its_wake_up_sends_them,
                            byte_queue_limits_stop_the_queue_until_completions,
                            direct_transmit_refusals_and_stopped_queues);
