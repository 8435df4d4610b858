// The receive core's table, run on every kind of network device (see
// nic_kind.h): tap order and the final reference, VLAN tags nobody takes,
// receive handlers, the handler registries, the backlog limit and flush,
// list receive by handler and arrival device, and the length limit of a
// forwarded frame. Frames that come from the wire carry at least the
// 46-byte minimum payload, so that no kind pads them.
//
// Included by one test file per executable, which instantiates the table
// for its kinds.
#pragma once

#include "nic_kind.h"

namespace dptest::receive_cases {

using namespace orvek;

// Type codes of the inner (802.1Q) and outer (802.1ad) VLAN tag, in host byte order; a frame may
// stack them.
constexpr uint16_t ETH_P_8021Q = 0x8100, ETH_P_8021AD = 0x88a8;
// A type no protocol of the system handles (the local experimental one), for
// tests that count every handler a frame reaches.
constexpr uint16_t ETH_P_LOCAL_EXP = 0x88b5;

// A tag written in front of the payload: its TCI and the type behind it
// (the tag's own type is the one before it).
inline bytes tagged(uint16_t tci, uint16_t inner, const bytes& payload)
{
    // Both fields go out high byte first: tci 0x6000 in front of IPv4 (0x0800) gives 60 00 08 00.
    bytes b{uint8_t(tci >> 8), uint8_t(tci), uint8_t(inner >> 8), uint8_t(inner)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// The answer and the call count are globals because the core calls a plain function. A test sets
// the answer and zeroes the count before each frame; a stale count would make RX_HANDLER_ANOTHER
// pass at once.
inline int handler_result;
inline int handler_calls;
// Gives the answer the test chose while keeping the contract that goes with it, so that each
// answer can be run through the real core.
inline rx_handler_result test_rx_handler(sk_buff** pskb)
{
    handler_calls++;
    // Consuming means the handler now owns the frame, so it has to free it here or the buffer
    // leaks.
    if (handler_result == RX_HANDLER_CONSUMED) {
        kfree_skb(*pskb);
        *pskb = nullptr;
    }
    // RX_HANDLER_ANOTHER sends the frame round the core again, which calls this handler again.
    // Passing from the second call on ends what would otherwise be an endless loop.
    if (handler_result == RX_HANDLER_ANOTHER && handler_calls > 1)
        return RX_HANDLER_PASS;
    return rx_handler_result(handler_result);
}

// Reduces a log to its handler names, so that one comparison checks who was called, how often and
// in which order; an empty list means nobody was.
inline std::vector<std::string> names(const std::vector<recorder::call>& log)
{
    std::vector<std::string> got;
    for (auto& c : log)
        got.push_back(c.name);
    return got;
}

}  // namespace dptest::receive_cases

// The fixture holds nothing. Each test makes its own devices as TypeParam, so device counters
// start fresh, while per-CPU and global state carries over between tests.
template <typename K> class receive_table : public ::testing::Test {};
TYPED_TEST_SUITE_P(receive_table);

TYPED_TEST_P(receive_table, taps_newest_first_then_the_protocol_handler_with_the_drivers_reference)
{
    using namespace dptest;
    using namespace dptest::receive_cases;
    TypeParam nic;
    // Declared before the recorders that point to it, so it is destroyed after them.
    std::vector<recorder::call> log;
    recorder tap1(&log, "tap1", ETH_P_ALL), tap2(&log, "tap2", ETH_P_ALL), ip(&log, "ip", ETH_P_LOCAL_EXP);
    tap1.add();
    tap2.add();
    ip.add();
    rx_result rx = nic.receive(eth_frame(nic.addr(), mac(2), ETH_P_LOCAL_EXP, payload_of(46)));
    // Only some kinds can see what the core returned to the driver; for the others the log alone
    // decides.
    if (rx.verdict) {
        EXPECT_EQ(*rx.verdict, NET_RX_SUCCESS);
    }
    // An assertion, since the lines below index the log.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].name, "tap2");
    EXPECT_EQ(log[1].name, "tap1");
    EXPECT_EQ(log[2].name, "ip");
    // The taps got an extra reference each; the last handler is called by
    // the core's caller with the one the driver passed in.
    EXPECT_EQ(log[0].users, 2u);
    EXPECT_EQ(log[1].users, 2u);
    EXPECT_EQ(log[2].users, 1u);
    // Where the kind cannot show the driver's buffer, the first logged one stands in, which still
    // proves that all three handlers got the same buffer and no copy.
    for (auto& c : log)
        EXPECT_EQ(c.skb, rx.skb ? rx.skb : log[0].skb);
    EXPECT_EQ(log[2].data, payload_of(46));
}

TYPED_TEST_P(receive_table, vlan_tags_nobody_takes)
{
    using namespace dptest;
    using namespace dptest::receive_cases;
    struct row {
        const char* what;
        // The low 12 bits of a TCI are the VLAN id and the top three the priority, so 0x6000 is
        // priority 3 with id 0.
        std::vector<std::pair<uint16_t, uint16_t>> tags;  // outer first: (tpid, tci)
        uint16_t inner;
        int pkt_type;
    };
    // A nonzero id without a matching VLAN device marks the frame as meant for another host; id 0
    // carries priority only and leaves it ours. In the third row the outer tag has id 0, so the
    // inner id 7 decides.
    const row rows[] = {
        {"id 5, no VLAN device", {{ETH_P_8021Q, 5}}, ETH_P_IP, PACKET_OTHERHOST},
        {"802.1p priority only", {{ETH_P_8021Q, 0x6000}}, ETH_P_IP, PACKET_HOST},
        {"VLAN 0 over id 7", {{ETH_P_8021AD, 0}, {ETH_P_8021Q, 7}}, ETH_P_IP, PACKET_OTHERHOST},
        {"VLAN 0 over VLAN 0", {{ETH_P_8021Q, 0}, {ETH_P_8021Q, 0}}, ETH_P_IP, PACKET_HOST},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        TypeParam nic;
        std::vector<recorder::call> log;
        recorder ip(&log, "ip", ETH_P_IP);
        ip.add();
        bytes body = payload_of(50);
        // Builds from the inside out, as each tag names the type behind it. For the third row, i =
        // 1 puts 00 07 08 00 before the payload, then i = 0 puts 00 00 81 00 before that; the
        // outermost type, 0x88a8, goes into the Ethernet header.
        for (size_t i = r.tags.size(); i-- > 0;) {
            uint16_t next = i + 1 < r.tags.size() ? r.tags[i + 1].first : r.inner;
            body = tagged(r.tags[i].second, next, body);
        }
        nic.receive(eth_frame(nic.addr(), mac(2), r.tags[0].first, body));
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].pkt_type, r.pkt_type);
        EXPECT_EQ(log[0].vlan_all, 0u) << "the tag is cleared before exact delivery";
        // Exactly the 50 payload bytes remain, whether one tag (4 bytes) or two (8 bytes) were in
        // front of them.
        EXPECT_EQ(log[0].data, payload_of(50));
    }
}

TYPED_TEST_P(receive_table, receive_handler_answers)
{
    using namespace dptest;
    using namespace dptest::receive_cases;
    struct row {
        int answer;
        bool bound_handler;  // an IPv4 handler bound to the device besides the global one
        std::vector<std::string> got;
        unsigned processed;  // passes through the core
        u32 rx_dropped, rx_nohandler;
    };
    // An exact answer limits delivery to handlers bound to the device, so the global one stays
    // silent. With none bound the frame counts as rx_nohandler and not as rx_dropped. Another
    // round shows as a second pass in processed.
    const row rows[] = {
        {RX_HANDLER_PASS, false, {"ip"}, 1, 0, 0},
        {RX_HANDLER_CONSUMED, false, {}, 1, 0, 0},
        {RX_HANDLER_ANOTHER, false, {"ip"}, 2, 0, 0},
        {RX_HANDLER_EXACT, true, {"bound"}, 1, 0, 0},
        {RX_HANDLER_EXACT, false, {}, 1, 0, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.answer);
        TypeParam nic;
        std::vector<recorder::call> log;
        recorder ip(&log, "ip", ETH_P_IP), bound(&log, "bound", ETH_P_IP, nic.dev);
        ip.add();
        if (r.bound_handler)
            bound.add();
        {
            // Registration needs the lock; the inner block gives it back before the frame arrives.
            rtnl lock;
            ASSERT_EQ(netdev_rx_handler_register(nic.dev, test_rx_handler, nullptr), 0);
        }
        handler_result = r.answer;
        handler_calls = 0;
        // A running per-CPU count that earlier frames have raised, so only its difference means
        // anything. The device counters below belong to a new device and are compared as they are.
        unsigned before = this_softnet()->processed;
        nic.receive(eth_frame(nic.addr(), mac(2), ETH_P_IP, payload_of(46)));
        EXPECT_EQ(names(log), r.got);
        EXPECT_EQ(this_softnet()->processed - before, r.processed);
        EXPECT_EQ(core_stats(nic.dev).rx_dropped, r.rx_dropped);
        EXPECT_EQ(core_stats(nic.dev).rx_nohandler, r.rx_nohandler);
        // Declared last in the loop body, so it is released before the recorders and the device
        // are destroyed.
        rtnl lock;
        netdev_rx_handler_unregister(nic.dev);
    }
}

TYPED_TEST_P(receive_table, receive_handler_registration_refusals)
{
    using namespace dptest;
    using namespace dptest::receive_cases;
    TypeParam nic;
    rtnl lock;
    EXPECT_FALSE(netdev_is_rx_handler_busy(nic.dev));
    EXPECT_EQ(netdev_rx_handler_register(nic.dev, test_rx_handler, nullptr), 0);
    EXPECT_TRUE(netdev_is_rx_handler_busy(nic.dev));
    // A device has room for one handler, and even the same function is refused a second time.
    EXPECT_EQ(netdev_rx_handler_register(nic.dev, test_rx_handler, nullptr), -EBUSY);
    netdev_rx_handler_unregister(nic.dev);
    // Set only once the slot is free, so that the refusal comes from the flag and not from a
    // handler in place.
    nic->priv_flags |= IFF_NO_RX_HANDLER;
    EXPECT_EQ(netdev_rx_handler_register(nic.dev, test_rx_handler, nullptr), -EINVAL);
    EXPECT_FALSE(netdev_is_rx_handler_busy(nic.dev));
    nic->priv_flags &= ~IFF_NO_RX_HANDLER;
}

TYPED_TEST_P(receive_table, unknown_protocol_is_dropped_and_counted)
{
    using namespace dptest;
    using namespace dptest::receive_cases;
    TypeParam nic;
    // No recorder is added for 0x88b6. Unlike the exact answer with nobody bound, this counts as
    // rx_dropped.
    rx_result rx = nic.receive(eth_frame(nic.addr(), mac(2), 0x88b6, payload_of(46)));
    if (rx.verdict) {
        EXPECT_EQ(*rx.verdict, NET_RX_DROP);
    }
    EXPECT_EQ(core_stats(nic.dev).rx_dropped, 1u);
    EXPECT_EQ(core_stats(nic.dev).rx_nohandler, 0u);
}

TYPED_TEST_P(receive_table, removing_a_handler_never_added_warns_and_changes_nothing)
{
    using namespace dptest;
    using namespace dptest::receive_cases;
    std::vector<recorder::call> log;
    // Both have the same type, so the search for the stray one runs through the list that holds
    // the other, which must stay in it.
    recorder ip(&log, "ip", ETH_P_IP), stray(&log, "stray", ETH_P_IP);
    ip.add();
    libtest::log_capture cap;
    __dev_remove_pack(&stray.pt);
    EXPECT_NE(cap.text().find("dev_remove_pack: "), std::string::npos);
    EXPECT_NE(cap.text().find(" not found"), std::string::npos);
    TypeParam nic;
    // A frame still reaching the first handler shows that the failed removal left the list intact.
    nic.receive(eth_frame(nic.addr(), mac(2), ETH_P_IP, payload_of(46)));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].name, "ip");
}

TYPED_TEST_P(receive_table, device_taps_and_exact_lists)
{
    using namespace dptest;
    using namespace dptest::receive_cases;
    TypeParam a, b;
    std::vector<recorder::call> log;
    // Two handlers of one type on different devices: the frame arriving on a must not reach the
    // one bound to b.
    recorder tap_a(&log, "tap_a", ETH_P_ALL, a.dev), exact_b(&log, "exact_b", ETH_P_IP, b.dev),
        exact_a(&log, "exact_a", ETH_P_IP, a.dev);
    tap_a.add();
    exact_b.add();
    exact_a.add();
    // A tap bound to one device makes only that device count as tapped.
    EXPECT_TRUE(dev_nit_active(a.dev));
    EXPECT_FALSE(dev_nit_active(b.dev));
    a.receive(eth_frame(a.addr(), mac(2), ETH_P_IP, payload_of(46)));
    EXPECT_EQ(names(log), (std::vector<std::string>{"tap_a", "exact_a"}));
}

// ---- Backlog --------------------------------------------------------------------------------------

TYPED_TEST_P(receive_table, the_backlog_limit_admits_one_more_than_it_says)
{
    using namespace dptest;
    using namespace dptest::receive_cases;
    TypeParam nic;
    std::vector<recorder::call> log;
    recorder ip(&log, "ip", ETH_P_IP);
    ip.add();
    softnet_data* sd = this_softnet();
    unsigned dropped = sd->dropped;
    std::vector<int> results;
    // With bottom halves off the backlog cannot be polled, so the frames pile up until the limit
    // shows.
    local_bh_disable();
    // The tag is i modulo 256, so frame 300 carries tag 44; the order check below wraps the same
    // way.
    for (int i = 0; i < 1002; i++)
        results.push_back(netif_rx(rx_skb(nic.dev, eth_frame(mac(1), mac(2), ETH_P_IP, payload_of(4, uint8_t(i))))));
    // Has to be read before bottom halves are enabled, which lets the poll empty the queue. The
    // limit is 1000, and a frame is still taken when exactly 1000 wait.
    EXPECT_EQ(skb_queue_len(&sd->input_pkt_queue), 1001u);
    local_bh_enable();
    drain();
    for (int i = 0; i < 1001; i++)
        ASSERT_EQ(results[size_t(i)], NET_RX_SUCCESS) << i;
    EXPECT_EQ(results[1001], NET_RX_DROP);
    // The per-CPU count outlives tests and is compared by difference; the device's own starts at
    // zero.
    EXPECT_EQ(sd->dropped - dropped, 1u);
    EXPECT_EQ(core_stats(nic.dev).rx_dropped, 1u);
    // The backlog delivered every admitted frame, in order.
    ASSERT_EQ(log.size(), 1001u);
    for (size_t i = 0; i < log.size(); i++)
        ASSERT_EQ(log[i].data, payload_of(4, uint8_t(i))) << i;
    EXPECT_TRUE(skb_queue_empty(&sd->input_pkt_queue));
}

TYPED_TEST_P(receive_table, the_backlog_of_a_device_not_running_refuses)
{
    using namespace dptest;
    using namespace dptest::receive_cases;
    TypeParam nic({.open = false});
    sk_buff* skb = rx_skb(nic.dev, eth_frame(mac(1), mac(2), ETH_P_IP, payload_of(4)));
    // netif_rx takes over the buffer even when it refuses it, so the test must not free it.
    EXPECT_EQ(netif_rx(skb), NET_RX_DROP);
    EXPECT_EQ(core_stats(nic.dev).rx_dropped, 1u);
}

TYPED_TEST_P(receive_table, backlog_flush_frees_only_the_unregistering_devices_frames)
{
    using namespace dptest;
    using namespace dptest::receive_cases;
    TypeParam a, b;
    std::vector<recorder::call> log;
    recorder ip(&log, "ip", ETH_P_IP);
    ip.add();
    softnet_data* sd = this_softnet();
    local_bh_disable();
    // Even frames belong to a, odd ones to b.
    for (int i = 0; i < 6; i++)
        netif_rx(rx_skb(i % 2 ? b.dev : a.dev, eth_frame(mac(1), mac(2), ETH_P_IP, payload_of(4, uint8_t(i)))));
    // Half of the frames already moved on to the process queue.
    for (int k = 0; k < 3; k++)
        __skb_queue_tail(&sd->process_queue, __skb_dequeue(&sd->input_pkt_queue));
    // The flush picks its frames by this state. It is put back right after, so that the device can
    // be torn down normally.
    a->reg_state = NETREG_UNREGISTERING;
    flush_backlog(nullptr);
    a->reg_state = NETREG_REGISTERED;
    // Frame 1 is left on the process queue, frames 3 and 5 on the input queue.
    EXPECT_EQ(skb_queue_len(&sd->input_pkt_queue) + skb_queue_len(&sd->process_queue), 3u);
    local_bh_enable();
    ASSERT_EQ(log.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(log[i].dev, b->name);
        // Tags 1, 3 and 5: the process queue holds the older frames and is delivered first.
        EXPECT_EQ(log[i].data, payload_of(4, uint8_t(2 * i + 1)));
    }
}

// ---- List receive ---------------------------------------------------------------------------------

TYPED_TEST_P(receive_table, one_list_call_per_run_of_handler_and_arrival_device)
{
    using namespace dptest;
    using namespace dptest::receive_cases;
    TypeParam eth0, eth1;
    std::vector<recorder::call> log;
    // The last argument gives the recorder a list function, whose calls and list sizes it notes.
    recorder ip(&log, "ip", ETH_P_LOCAL_EXP, nullptr, true);
    ip.add();
    LIST_HEAD(list);
    // One handler takes all three frames, so only the change of device can split the list, into
    // runs of two and one.
    net_device* devs[] = {eth0.dev, eth0.dev, eth1.dev};
    for (int i = 0; i < 3; i++) {
        sk_buff* skb = rx_skb(devs[i], eth_frame(mac(1), mac(2), ETH_P_LOCAL_EXP, payload_of(4, uint8_t(i))));
        list_add_tail(&skb->list, &list);
    }
    local_bh_disable();
    netif_receive_skb_list(&list);
    local_bh_enable();
    EXPECT_EQ(ip.list_calls, 2);
    EXPECT_EQ(ip.list_sizes, (std::vector<size_t>{2, 1}));
    ASSERT_EQ(log.size(), 3u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(log[i].data, payload_of(4, uint8_t(i)));
    EXPECT_EQ(log[2].orig_dev, eth1->name);
}

TYPED_TEST_P(receive_table, handlers_without_a_list_function_get_the_frames_one_by_one)
{
    using namespace dptest;
    using namespace dptest::receive_cases;
    TypeParam nic;
    std::vector<recorder::call> log;
    recorder ip(&log, "ip", ETH_P_IP);
    ip.add();
    LIST_HEAD(list);
    for (int i = 0; i < 4; i++) {
        // The third frame has a type nobody handles. It must be dropped alone, without holding
        // back the fourth or changing the order.
        sk_buff* skb = rx_skb(nic.dev, eth_frame(mac(1), mac(2), i == 2 ? 0x88b6 : ETH_P_IP, payload_of(4, uint8_t(i))));
        list_add_tail(&skb->list, &list);
    }
    local_bh_disable();
    netif_receive_skb_list(&list);
    local_bh_enable();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].data, payload_of(4, 0));
    EXPECT_EQ(log[1].data, payload_of(4, 1));
    EXPECT_EQ(log[2].data, payload_of(4, 3));
    EXPECT_EQ(core_stats(nic.dev).rx_dropped, 1u);
}

// ---- Forwarding ------------------------------------------------------------------------------------

TYPED_TEST_P(receive_table, length_limit_of_a_forwarded_frame)
{
    using namespace dptest;
    using namespace dptest::receive_cases;
    TypeParam from, to;
    // Fixes the header part of the limit, whatever header length the kind set for its device.
    to->hard_header_len = 14;
    std::vector<recorder::call> log;
    recorder ip(&log, "ip", ETH_P_IP);
    ip.add();
    struct row {
        size_t payload;
        bool forwardable;
    };
    // MTU 1500 + 14 header + 4 tag = 1518 bytes of frame.
    for (row r : {row{1504 - 14, true}, row{1518 - 14, true}, row{1519 - 14, false}, row{1600 - 14, false}}) {
        SCOPED_TRACE(r.payload);
        log.clear();
        // The 16 extra bytes are the 14-byte Ethernet header and the 2 reserved below, which put
        // the IP header on a 16-byte offset.
        sk_buff* skb = netdev_alloc_skb(from.dev, unsigned(r.payload + 16));
        skb_reserve(skb, 2);
        bytes f = eth_frame(mac(1), mac(2), ETH_P_IP, payload_of(r.payload));
        std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
        skb->dev = from.dev;
        // Asked first, because dev_forward_skb takes over the buffer whatever it answers. The
        // header is still part of the length here, so a payload of 1504 makes a frame of 1518, the
        // longest allowed.
        EXPECT_EQ(is_skb_forwardable(to.dev, skb), r.forwardable);
        // The devices live through all rows, so drops are compared by difference.
        u32 dropped = core_stats(to.dev).rx_dropped;
        int ret = in_bh([&] { return dev_forward_skb(to.dev, skb); });
        EXPECT_EQ(ret, r.forwardable ? NET_RX_SUCCESS : NET_RX_DROP);
        EXPECT_EQ(core_stats(to.dev).rx_dropped - dropped, r.forwardable ? 0u : 1u);
        if (r.forwardable) {
            ASSERT_EQ(log.size(), 1u);
            // The frame shows up as received on the target device, no longer on the one it came
            // from.
            EXPECT_EQ(log[0].dev, to->name);
        }
    }
}

// googletest checks this list against the tests defined above, so a new or renamed test has to be
// entered here too.
REGISTER_TYPED_TEST_SUITE_P(receive_table, taps_newest_first_then_the_protocol_handler_with_the_drivers_reference,
                            vlan_tags_nobody_takes, receive_handler_answers, receive_handler_registration_refusals,
                            unknown_protocol_is_dropped_and_counted,
                            removing_a_handler_never_added_warns_and_changes_nothing, device_taps_and_exact_lists,
                            the_backlog_limit_admits_one_more_than_it_says,
                            the_backlog_of_a_device_not_running_refuses,
                            backlog_flush_frees_only_the_unregistering_devices_frames,
                            one_list_call_per_run_of_handler_and_arrival_device,
                            handlers_without_a_list_function_get_the_frames_one_by_one,
                            length_limit_of_a_forwarded_frame);
