// The transmit path's table (transmit_table.h) on the test NIC, and what
// only the test NIC shows: the wire length of GSO frames on a device that
// segments them itself, queue selection over four queues and traffic
// classes, the more hint of the driver hand-over, and
// the frees deferred to the transmit softirq.
#include "datapath_support.h"
#include "transmit_table.h"

using test_nic_kinds = ::testing::Types<dptest::test_nic_kind>;
INSTANTIATE_TYPED_TEST_SUITE_P(test_nic, transmit_table, test_nic_kinds);

namespace transmit_test {
namespace {

using namespace orvek;
using namespace dptest;
using namespace dptest::transmit_cases;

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
    // Ethernet's 14 bytes plus the 20 of IPv4, counted from the data pointer.
    skb_set_transport_header(skb, 34);
    return skb;
}

TEST(transmit, wire_length_of_gso_frames)
{
    // A GSO frame counts for its own length plus one more set of headers for each segment after
    // the first. With gso_size 100, 300 payload bytes make 3 segments, so 2 * (14 + 20 + 20) = 108
    // bytes are added. In the DODGY rows the claimed segs is ignored: 250 bytes round up to 3
    // segments although the row says 1, and an empty payload adds nothing although it says 5.
    struct row {
        const char* what;
        unsigned gso_type;
        size_t payload;
        unsigned segs;
        int extra;  // bytes the packet-length word adds to the frame length
        // With no payload the frame is 54 bytes long: offset 40 leaves 14 bytes, less than a TCP
        // header, and offset 50 leaves 4, less than the 8 of UDP.
        int thoff = 34;
    };
    const row rows[] = {
        {"TCP, 3 segments of 54-byte headers", SKB_GSO_TCPV4, 300, 3, 2 * 54},
        {"untrusted values recomputed from the payload", SKB_GSO_TCPV4 | SKB_GSO_DODGY, 250, 1, 2 * 54},
        {"untrusted values, no payload", SKB_GSO_TCPV4 | SKB_GSO_DODGY, 0, 5, 0},
        {"not GSO", 0, 300, 0, 0},
        // A transport header too short to read still counts its offset
        // once per segment.
        {"TCP header cut short", SKB_GSO_TCPV4, 0, 3, 2 * 40, 40},
        {"UDP header cut short", SKB_GSO_UDP_L4, 0, 3, 2 * 50, 50},
        {"UDP, 3 segments of 42-byte headers", SKB_GSO_UDP_L4, 300, 3, 2 * 42},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        up_nic nic({.data = true});
        // The device must accept both kinds of segmentation, and ROBUST the DODGY frames too, or
        // the stack would segment in software before the driver.
        nic->features |= NETIF_F_TSO | NETIF_F_GSO_UDP_L4 | NETIF_F_GSO_ROBUST | NETIF_F_HW_CSUM;
        sk_buff* skb = tcp_frame(nic.dev, r.payload);
        skb_set_transport_header(skb, r.thoff);
        unsigned len = skb->len;
        if (r.gso_type) {
            skb_shinfo(skb)->gso_size = 100;
            skb_shinfo(skb)->gso_segs = u16(r.segs);
            skb_shinfo(skb)->gso_type = r.gso_type;
            skb->ip_summed = CHECKSUM_PARTIAL;
            // csum_start counts from the head of the buffer, not from the data, so the headroom is
            // added.
            skb->csum_start = u16(skb_headroom(skb) + 34);
            skb->csum_offset = 16;
        }
        Qdisc* q = netdev_get_tx_queue(nic.dev, 0)->qdisc;
        u64 before, after, packets;
        // The packet length computed at transmit is seen through the qdisc's byte counter: the
        // difference between two readings is the value charged for this one frame.
        qdisc_bstats_read(q, &before, &packets);
        EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
        qdisc_bstats_read(q, &after, &packets);
        EXPECT_EQ(after - before, u64(len + unsigned(r.extra)));
        EXPECT_EQ(test_nic::data(nic.dev).wire.size(), 1u);
    }
}

unsigned route_mtu(const dst_entry*) { return 1500; }

TEST(transmit, a_device_that_keeps_routes_gets_a_counted_one)
{
    up_nic nic({.data = true});
    // With this flag cleared the stack must not drop the route before the driver gets the frame.
    nic->priv_flags &= ~IFF_XMIT_DST_RELEASE;
    dst_ops ops{};
    ops.family = AF_INET;
    ops.mtu = route_mtu;
    dst_entry dst{};
    dst.family_ops = &ops;
    dst.device = nic.dev;
    dst.metrics_word = reinterpret_cast<unsigned long>(&default_metrics) | metrics_read_only;
    rcuref_init(&dst.refs, 1);
    sk_buff* skb = tcp_frame(nic.dev, 10);
    // An uncounted route may be used only inside an RCU read section, so attaching and sending
    // share one. The frame stays in the ring after the unlock, which is why it needs a reference
    // of its own by then.
    rcu_read_lock();
    skb_dst_set_noref(skb, &dst);
    EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
    rcu_read_unlock();
    const std::deque<sk_buff*>& ring = test_nic::data(nic.dev).tx_ring[0];
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_FALSE(skb_dst_is_noref(ring.back()));
    EXPECT_EQ(skb_dst(ring.back()), &dst);
    EXPECT_EQ(rcuref_read(&dst.refs), 2u);
    // Completing the frame gives the reference back.
    test_nic::complete_tx(nic.dev, 0);
    drain();
    EXPECT_EQ(rcuref_read(&dst.refs), 1u);
}

// A sender's zero-copy record that lets its pages go out uncopied.
struct zc_record {
    ubuf_info u{};
    bool copied = false;
    bool done = false;
};
// Each call drops one reference. A single failure marks the record as copied for good, and the
// call that brings the count to zero sets done.
void zc_complete(sk_buff*, ubuf_info* uarg, bool success)
{
    auto* r = container_of(uarg, zc_record, u);
    r->copied = r->copied || !success;
    if (refcount_dec_and_test(&uarg->refcnt))
        r->done = true;
}
std::vector<bool> tap_saw_user_pages;
int zc_tap(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    tap_saw_user_pages.push_back(skb_zcopy(skb) != nullptr);
    kfree_skb(skb);
    return 0;
}

TEST(transmit_taps, a_tap_never_keeps_the_user_pages_of_a_zero_copy_frame)
{
    for (int taps : {1, 2}) {
        SCOPED_TRACE(taps);
        up_nic nic({.data = true});
        // Without scatter-gather the frame would be made linear on its way to the driver, copying
        // the user page.
        nic->features |= NETIF_F_SG | NETIF_F_HW_CSUM;
        packet_type tap[2] = {};
        for (int i = 0; i < taps; i++) {
            tap[i].type = cpu_to_be16(ETH_P_ALL);
            tap[i].func = zc_tap;
            dev_add_pack(&tap[i]);
        }
        sk_buff* skb = tcp_frame(nic.dev, 10);
        page* user = alloc_page(GFP_KERNEL);
        skb_fill_page_desc(skb, 0, user, 0, 100);
        // skb_fill_page_desc leaves the lengths alone. Raising both keeps the linear part at 164 -
        // 100 = 64 bytes.
        skb->len += 100;
        skb->data_len += 100;
        zc_record rec;
        rec.u.callback = zc_complete;
        // This reference belongs to the test, which drops it by hand at the end.
        refcount_set(&rec.u.refcnt, 1);
        rec.u.flags = SKBFL_ZEROCOPY_ENABLE | SKBFL_DONT_ORPHAN;
        skb_zcopy_set(skb, &rec.u);
        tap_saw_user_pages.clear();
        EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
        EXPECT_EQ(tap_saw_user_pages, std::vector<bool>(size_t(taps), false));
        // The stack's list points into the local array, so the taps are unlinked before it goes
        // out of scope.
        for (int i = 0; i < taps; i++)
            dev_remove_pack(&tap[i]);
        test_nic::complete_tx(nic.dev, 0);
        drain();
        // The count reaches zero here only if the frame and the taps' copies have already given
        // their references back, so done shows that nothing still holds the record.
        zc_complete(nullptr, &rec.u, true);
        EXPECT_TRUE(rec.done);
    }
}

TEST(checksum_help, a_gso_frame_is_reported_with_device_and_route_capabilities)
{
    up_nic nic({.data = true});
    // Scatter-gather is bit 0 and HW_CSUM bit 3, hence the 0x9 in the expected log. The socket's
    // TSO is bit 16, printed as 0x10000.
    nic->features = NETIF_F_SG | NETIF_F_HW_CSUM;
    sk_buff* skb = tcp_frame(nic.dev, 100);
    skb_shinfo(skb)->gso_size = 50;
    skb_shinfo(skb)->gso_segs = 2;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    skb->ip_summed = CHECKSUM_PARTIAL;
    auto* sk = static_cast<struct sock*>(calloc(1, sizeof(struct sock)));
    sk->sk_route_caps = NETIF_F_TSO;
    skb->sk = sk;
    libtest::log_capture cap;
    EXPECT_EQ(skb_checksum_help(skb), -EINVAL);
    EXPECT_NE(cap.text().find("skb len="), std::string::npos) << "the frame is dumped";
    // The whole record: device, socket and the first bytes of the frame.
    EXPECT_NE(cap.text().find("dev name=" + std::string(nic->name) + " feat=0x0000000000000009\n"), std::string::npos)
        << cap.text();
    EXPECT_NE(cap.text().find("sk family=0 type=0 proto=0\n"), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find("skb linear:   00000000: "), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find(std::string(nic->name) + ": caps=(0x0000000000000009, 0x0000000000010000)"),
              std::string::npos)
        << cap.text();
    // The socket is plain calloc memory, so it is detached before the frame is freed and then
    // released with free.
    skb->sk = nullptr;
    kfree_skb(skb);
    free(sk);
}

// A checksum to fill in outside the frame's linear part is refused with the
// frame dumped whole before the warning.
TEST(checksum_help, a_checksum_outside_the_linear_part_is_reported_with_the_frame)
{
    // The frame is 54 + 100 = 154 bytes, all linear. In the first row the start is already past
    // the end. In the second, 150 is inside, but the two-byte field ends at 150 + 6 + 2 = 158.
    struct row {
        const char* what;
        unsigned start, offset;  // from the link header
        const char* warning;
    };
    const row rows[] = {
        {"start", 160, 16, "offset (160) >= skb_headlen() (154)"},
        {"field", 150, 6, "offset+2 (158) > skb_headlen() (154)"},
    };
    up_nic nic({.data = true});
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        sk_buff* skb = tcp_frame(nic.dev, 100);
        ASSERT_EQ(skb_headlen(skb), 154u);
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = u16(skb_headroom(skb) + r.start);
        skb->csum_offset = u16(r.offset);
        libtest::log_capture cap;
        EXPECT_EQ(skb_checksum_help(skb), -EINVAL);
        const std::string& t = cap.text();
        size_t dump = t.find("skb len=154 ");
        size_t warning = t.find(r.warning);
        ASSERT_NE(dump, std::string::npos) << t;
        ASSERT_NE(warning, std::string::npos) << t;
        EXPECT_LT(dump, warning);
        EXPECT_NE(t.find(",14) net=("), std::string::npos) << "the header offsets: " << t;
        EXPECT_NE(t.find(",20) trans="), std::string::npos) << t;
        EXPECT_NE(t.find("dev name=" + std::string(nic->name) + " feat="), std::string::npos) << t;
        kfree_skb(skb);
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
    // A non-null cached route is what allows the chosen queue to be stored in the socket.
    sk.sk_dst_cache = &route;
    sk.sk_tx_queue_mapping = 5;
    sk_buff* skb = tcp_frame(nic.dev, 10);
    skb->sk = &sk;
    u16 q = netdev_pick_tx(nic.dev, skb, nullptr);
    EXPECT_LT(q, 4);
    EXPECT_EQ(sk.sk_tx_queue_mapping, q);
    // The 32-bit hash is scaled to the queue count, not taken modulo: 0x80000000 * 4 >> 32 gives
    // queue 2.
    EXPECT_EQ(q, u16((u64(skb_get_hash(skb)) * 4) >> 32));
    // Without a cached route the socket's cache is left alone.
    sk.sk_dst_cache = nullptr;
    sk.sk_tx_queue_mapping = 9;
    EXPECT_LT(netdev_pick_tx(nic.dev, skb, nullptr), 4);
    EXPECT_EQ(sk.sk_tx_queue_mapping, 9);
    skb->sk = nullptr;

    // A frame received on queue 6 (mapping 7) goes to queue 2 of 4.
    skb->queue_mapping = 7;
    // The mapping holds the receive queue plus one, with 0 for none. Queue 6 is beyond the 4 in
    // use and wraps to 6 - 4 = 2.
    EXPECT_EQ(netdev_pick_tx(nic.dev, skb, nullptr), 2);

    // A traffic class with no queues: warning, then the whole range.
    skb->queue_mapping = 0;
    {
        rtnl lock;
        ASSERT_EQ(netdev_set_num_tc(nic.dev, 2), 0);
        ASSERT_EQ(netdev_set_tc_queue(nic.dev, 0, 2, 0), 0);
        ASSERT_EQ(netdev_set_tc_queue(nic.dev, 1, 2, 2), 0);
    }
    // Set directly to empty class 1 while its offset stays 2, the value the warning prints.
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
    // Class 1 owns queues 2 and 3: the hash scales to 0 or 1, then the offset 2 is added.
    EXPECT_EQ(in_range, u16(((u64(skb_get_hash(skb)) * 2) >> 32) + 2));
    {
        rtnl lock;
        netdev_reset_tc(nic.dev);
    }
    kfree_skb(skb);
}

// ---- Driver hand-over -----------------------------------------------------------------------------

TEST(hand_over, the_more_hint_is_clear_only_on_the_last_frame)
{
    up_nic nic({.data = true});
    auto& d = test_nic::data(nic.dev);
    sk_buff* a = small_frame(nic.dev, 1);
    a->next = small_frame(nic.dev, 2);
    a->next->next = small_frame(nic.dev, 3);
    int rc = -1;
    local_bh_disable();
    // The three frames go down as one list linked by next. A null return means the driver took
    // them all; after a refusal the unsent rest would come back.
    EXPECT_EQ(dev_hard_start_xmit(a, nic.dev, netdev_get_tx_queue(nic.dev, 0), &rc), nullptr);
    local_bh_enable();
    EXPECT_EQ(rc, NETDEV_TX_OK);
    EXPECT_EQ(d.more_hint, (std::vector<bool>{true, true, false}));
}

// Stays -1 until the destructor runs and then becomes 1; it is a flag, not a drop reason.
int freed_reason = -1;
void note_free(sk_buff*) { freed_reason = 1; }

TEST(deferred_free, frames_freed_with_interrupts_off_go_at_the_next_transmit_softirq)
{
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    skb->destructor = note_free;
    freed_reason = -1;
    // Bottom halves stay off past the interrupt-off block so that the softirq cannot empty the
    // queue before the checks. local_bh_enable then runs it at once.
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
}  // namespace transmit_test
