// The transmit path: wire length of GSO frames, queue selection, the
// queueless path's recursion guard, the driver hand-over, the transmit taps,
// the default FIFO with stopped queues and byte queue limits, direct
// transmit and the frees deferred to the transmit softirq.
#include "datapath_support.h"

#include <orvek/errqueue.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>

namespace {

using namespace orvek;
using namespace dptest;

constexpr uint16_t ETH_P_IP = 0x0800;

// An IPv4/TCP frame: Ethernet, a 20-byte IPv4 header (don't fragment), a
// 20-byte TCP header, payload; headers set, data at the link header.
sk_buff* tcp_frame(net_device* dev, size_t payload)
{
    bytes ip(20, 0), tcp(20, 0);
    ip[0] = 0x45;
    size_t tot = 40 + payload;
    ip[2] = uint8_t(tot >> 8);
    ip[3] = uint8_t(tot);
    ip[6] = 0x40;
    ip[8] = 64;
    ip[9] = 6;
    tcp[12] = 5 << 4;
    bytes body = ip;
    body.insert(body.end(), tcp.begin(), tcp.end());
    bytes p = payload_of(payload);
    body.insert(body.end(), p.begin(), p.end());
    sk_buff* skb = tx_skb(dev, eth_frame(mac(1), mac(2), ETH_P_IP, body), ETH_P_IP);
    skb_set_transport_header(skb, 34);
    return skb;
}

TEST(transmit, wire_length_of_gso_frames)
{
    struct row {
        const char* what;
        unsigned gso_type;
        size_t payload;
        unsigned segs;
        int extra;  // bytes the packet-length word adds to the frame length
    };
    const row rows[] = {
        {"TCP, 3 segments of 54-byte headers", SKB_GSO_TCPV4, 300, 3, 2 * 54},
        {"untrusted values recomputed from the payload", SKB_GSO_TCPV4 | SKB_GSO_DODGY, 250, 1, 2 * 54},
        {"untrusted values, no payload", SKB_GSO_TCPV4 | SKB_GSO_DODGY, 0, 5, 0},
        {"not GSO", 0, 300, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        up_nic nic({.data = true});
        nic->features |= NETIF_F_TSO | NETIF_F_GSO_ROBUST | NETIF_F_HW_CSUM;
        sk_buff* skb = tcp_frame(nic.dev, r.payload);
        unsigned len = skb->len;
        if (r.gso_type) {
            skb_shinfo(skb)->gso_size = 100;
            skb_shinfo(skb)->gso_segs = u16(r.segs);
            skb_shinfo(skb)->gso_type = r.gso_type;
            skb->ip_summed = CHECKSUM_PARTIAL;
            skb->csum_start = u16(skb_headroom(skb) + 34);
            skb->csum_offset = 16;
        }
        Qdisc* q = netdev_get_tx_queue(nic.dev, 0)->qdisc;
        u64 before = q->bytes;
        EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
        EXPECT_EQ(q->bytes - before, u64(len + unsigned(r.extra)));
        EXPECT_EQ(test_nic::data(nic.dev).wire.size(), 1u);
    }
}

TEST(transmit, a_scheduling_stamp_request_is_reported_on_the_error_queue)
{
    up_nic nic({.data = true});
    static sock sk{};
    skb_queue_head_init(&sk.sk_error_queue);
    sk.sk_rcvbuf = 1 << 20;
    sk.sk_tsflags = SOF_TIMESTAMPING_OPT_TSONLY | SOF_TIMESTAMPING_OPT_ID;
    sk.sk_error_report = [](struct sock*) {};
    sk.sk_flags = 1ul << SOCK_DEAD;  // no wake-ups to deliver
    for (u8 flags : {u8(0), u8(SKBTX_SCHED_TSTAMP)}) {
        sk_buff* skb = tcp_frame(nic.dev, 10);
        skb->sk = &sk;
        skb_shinfo(skb)->tx_flags = flags;
        skb_shinfo(skb)->ts_key = 77;
        EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
        sk_buff* r = sock_dequeue_err_skb(&sk);
        EXPECT_EQ(r != nullptr, flags != 0);
        if (r) {
            EXPECT_EQ(SKB_EXT_ERR(r)->ee.ee_info, u32(SCM_TSTAMP_SCHED));
            EXPECT_EQ(SKB_EXT_ERR(r)->ee.ee_data, 77u);
            kfree_skb(r);
        }
    }
}

TEST(queue_selection, socket_cache_receive_queue_and_traffic_classes)
{
    up_nic nic({.txqs = 4, .data = true});
    {
        rtnl lock;
        ASSERT_EQ(netif_set_real_num_tx_queues(nic.dev, 4), 0);
    }
    // A socket whose cached queue is beyond the device's gets a new one
    // from the hash, and the cache follows.
    static sock sk{};
    static int route;
    sk.sk_state = TCP_ESTABLISHED;
    sk.sk_dst_cache = &route;
    sk.sk_tx_queue_mapping = 5;
    sk_buff* skb = tcp_frame(nic.dev, 10);
    skb->sk = &sk;
    u16 q = netdev_pick_tx(nic.dev, skb, nullptr);
    EXPECT_LT(q, 4);
    EXPECT_EQ(sk.sk_tx_queue_mapping, q);
    EXPECT_EQ(q, u16((u64(skb_get_hash(skb)) * 4) >> 32));
    // Without a cached route the socket's cache is left alone.
    sk.sk_dst_cache = nullptr;
    sk.sk_tx_queue_mapping = 9;
    EXPECT_LT(netdev_pick_tx(nic.dev, skb, nullptr), 4);
    EXPECT_EQ(sk.sk_tx_queue_mapping, 9);
    skb->sk = nullptr;

    // A frame received on queue 6 (mapping 7) goes to queue 2 of 4.
    skb->queue_mapping = 7;
    EXPECT_EQ(netdev_pick_tx(nic.dev, skb, nullptr), 2);

    // A traffic class with no queues: warning, then the whole range.
    skb->queue_mapping = 0;
    {
        rtnl lock;
        ASSERT_EQ(netdev_set_num_tc(nic.dev, 2), 0);
        ASSERT_EQ(netdev_set_tc_queue(nic.dev, 0, 2, 0), 0);
        ASSERT_EQ(netdev_set_tc_queue(nic.dev, 1, 2, 2), 0);
    }
    nic->tc_to_txq[1].count = 0;
    for (auto& p : nic->prio_tc_map)
        p = 1;
    libtest::log_capture cap;
    u16 whole = netdev_pick_tx(nic.dev, skb, nullptr);
    EXPECT_NE(cap.text().find(std::string(nic->name) + ": invalid qcount, qoffset 2 for tc 1"), std::string::npos);
    EXPECT_EQ(whole, u16((u64(skb_get_hash(skb)) * 4) >> 32));
    // With queues, the class's range.
    nic->tc_to_txq[1].count = 2;
    u16 in_range = netdev_pick_tx(nic.dev, skb, nullptr);
    EXPECT_EQ(in_range, u16(((u64(skb_get_hash(skb)) * 2) >> 32) + 2));
    {
        rtnl lock;
        netdev_reset_tc(nic.dev);
    }
    kfree_skb(skb);
}

// ---- Queueless devices --------------------------------------------------------------------------

struct nest_state {
    int depth = 0;
    int max_depth = 0;
    std::vector<int> results;
} nest;

int nested_xmit(sk_buff* skb, net_device* dev)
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

TEST(queueless, nested_transmits_stop_at_the_recursion_limit)
{
    static net_device_ops nest_ops;
    nest_ops = test_nic::ops;
    nest_ops.ndo_start_xmit = nested_xmit;
    struct row {
        bool lockless;
        int passes;  // transmits that reached the driver
    };
    for (row r : {row{true, 9}, row{false, 1}}) {
        SCOPED_TRACE(r.lockless);
        up_nic nic({}, false);
        nic->netdev_ops = &nest_ops;
        if (r.lockless)
            nic->features |= NETIF_F_LLTX;
        {
            rtnl lock;
            ASSERT_EQ(dev_open(nic.dev, nullptr), 0);
        }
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
    }
}

TEST(queueless, a_device_that_is_down_drops)
{
    up_nic nic({}, false);
    static net_device_ops ops;
    ops = test_nic::ops;
    ops.ndo_start_xmit = nested_xmit;
    nic->netdev_ops = &ops;
    // Never opened: the queue holds the no-op discipline, which drops.
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    skb_put(skb, 60);
    skb->dev = nic.dev;
    EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_DROP);
}

// ---- Driver hand-over -----------------------------------------------------------------------------

sk_buff* small_frame(net_device* dev, uint8_t tag, unsigned len = 60)
{
    return tx_skb(dev, eth_frame(mac(1), mac(2), ETH_P_IP, payload_of(len - 14, tag)), ETH_P_IP);
}

TEST(hand_over, a_busy_driver_gets_the_rest_of_the_list_back)
{
    up_nic nic({.data = true});
    auto& d = test_nic::data(nic.dev);
    d.busy_at = {2};
    sk_buff* a = small_frame(nic.dev, 1);
    sk_buff* b = small_frame(nic.dev, 2);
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
    ASSERT_EQ(d.wire.size(), 1u);
    EXPECT_EQ(d.more_hint, std::vector<bool>{true});
    kfree_skb_list(left);
}

TEST(hand_over, the_more_hint_is_clear_only_on_the_last_frame)
{
    up_nic nic({.data = true});
    auto& d = test_nic::data(nic.dev);
    sk_buff* a = small_frame(nic.dev, 1);
    a->next = small_frame(nic.dev, 2);
    a->next->next = small_frame(nic.dev, 3);
    int rc = -1;
    local_bh_disable();
    EXPECT_EQ(dev_hard_start_xmit(a, nic.dev, netdev_get_tx_queue(nic.dev, 0), &rc), nullptr);
    local_bh_enable();
    EXPECT_EQ(rc, NETDEV_TX_OK);
    EXPECT_EQ(d.more_hint, (std::vector<bool>{true, true, false}));
}

// ---- Transmit taps --------------------------------------------------------------------------------

TEST(transmit_taps, one_clone_for_every_tap_and_the_last_gets_it_directly)
{
    up_nic nic({.data = true});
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
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].name, "global");
    EXPECT_EQ(log[1].name, "bound");
    EXPECT_EQ(log[0].skb, log[1].skb) << "one clone";
    EXPECT_NE(log[0].skb, skb);
    EXPECT_EQ(log[0].users, 2u);
    EXPECT_EQ(log[1].users, 1u);
    EXPECT_EQ(log[0].pkt_type, PACKET_OUTGOING);
    EXPECT_EQ(log[0].data, test_nic::data(nic.dev).wire.at(0));
}

// ---- The default FIFO -------------------------------------------------------------------------------

TEST(fifo, a_stopped_queue_keeps_frames_in_order_and_its_wake_up_sends_them)
{
    up_nic nic({.tx_queue_len = 8, .data = true, .data_opts = {.tx_ring_size = 4}});
    lift_bql(nic.dev);
    auto& d = test_nic::data(nic.dev);
    netdev_queue* txq = netdev_get_tx_queue(nic.dev, 0);
    Qdisc* q = txq->qdisc;
    std::vector<int> rcs;
    for (int i = 0; i < 14; i++)
        rcs.push_back(dev_queue_xmit(small_frame(nic.dev, uint8_t(i))));
    // Four in the ring; the fifth was dequeued, met the stopped queue and
    // waits requeued; eight wait in the FIFO; the last one was dropped.
    EXPECT_EQ(d.wire.size(), 4u);
    EXPECT_TRUE(netif_tx_queue_stopped(txq));
    EXPECT_EQ(skb_queue_len(&q->gso_skb), 1u);
    EXPECT_EQ(qdisc_qlen(q), 8u);
    for (int i = 0; i < 13; i++)
        EXPECT_EQ(rcs[size_t(i)], NET_XMIT_SUCCESS) << i;
    EXPECT_EQ(rcs[13], NET_XMIT_DROP);
    EXPECT_EQ(q->drops, 1u);
    while (d.wire.size() < 13) {
        size_t before = d.wire.size();
        test_nic::complete_tx(nic.dev, 0);
        drain();
        ASSERT_GT(d.wire.size(), before);
    }
    for (size_t i = 0; i < d.wire.size(); i++)
        EXPECT_EQ(d.wire[i], eth_frame(mac(1), mac(2), ETH_P_IP, payload_of(46, uint8_t(i)))) << i;
    test_nic::complete_tx(nic.dev, 0);
}

TEST(fifo, byte_queue_limits_stop_the_queue_until_completions)
{
    up_nic nic({.tx_queue_len = 100, .data = true, .data_opts = {.tx_ring_size = 1000}});
    auto& d = test_nic::data(nic.dev);
    netdev_queue* txq = netdev_get_tx_queue(nic.dev, 0);
    int sent = 0;
    bool stack_stopped = false;
    for (int round = 0; round < 20; round++) {
        for (int i = 0; i < 10; i++)
            ASSERT_EQ(dev_queue_xmit(small_frame(nic.dev, uint8_t(sent++), 1000)), NET_XMIT_SUCCESS);
        stack_stopped |= test_bit(__QUEUE_STATE_STACK_XOFF, &txq->state) != 0;
        EXPECT_FALSE(netif_tx_queue_stopped(txq)) << "the ring never filled";
        test_nic::complete_tx(nic.dev, 0);
        drain();
    }
    while (d.wire.size() < size_t(sent)) {
        size_t before = d.wire.size();
        test_nic::complete_tx(nic.dev, 0);
        drain();
        ASSERT_GT(d.wire.size(), before);
    }
    EXPECT_TRUE(stack_stopped);
    for (size_t i = 0; i < d.wire.size(); i++)
        ASSERT_EQ(d.wire[i][14], payload_of(986, uint8_t(i))[0]) << i;
    test_nic::complete_tx(nic.dev, 0);
}

// ---- Direct transmit and deferred frees ---------------------------------------------------------

TEST(direct_transmit, refusals_and_stopped_queues)
{
    up_nic nic({.data = true});
    auto& d = test_nic::data(nic.dev);
    EXPECT_EQ(__dev_direct_xmit(small_frame(nic.dev, 1), 0), NETDEV_TX_OK);
    EXPECT_EQ(d.wire.size(), 1u);
    netif_tx_stop_queue(netdev_get_tx_queue(nic.dev, 0));
    sk_buff* skb = small_frame(nic.dev, 2);
    EXPECT_EQ(__dev_direct_xmit(skb, 0), NETDEV_TX_BUSY);
    kfree_skb(skb);
    netif_tx_start_queue(netdev_get_tx_queue(nic.dev, 0));
    test_nic::set_carrier(nic.dev, false);
    EXPECT_EQ(__dev_direct_xmit(small_frame(nic.dev, 3), 0), NET_XMIT_DROP);
    EXPECT_EQ(core_stats(nic.dev).tx_dropped, 1u);
    EXPECT_EQ(d.wire.size(), 1u);
}

int freed_reason = -1;
void note_free(sk_buff*) { freed_reason = 1; }

TEST(deferred_free, frames_freed_with_interrupts_off_go_at_the_next_transmit_softirq)
{
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    skb->destructor = note_free;
    freed_reason = -1;
    local_bh_disable();
    {
        unsigned long flags = local_irq_save();
        dev_kfree_skb_any_reason(skb, SKB_CONSUMED);
        local_irq_restore(flags);
    }
    EXPECT_EQ(this_softnet()->completion_queue, skb);
    EXPECT_EQ(freed_reason, -1);
    local_bh_enable();
    EXPECT_EQ(freed_reason, 1);
    EXPECT_EQ(this_softnet()->completion_queue, nullptr);
}

}  // namespace
