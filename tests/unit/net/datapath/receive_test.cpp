// The receive core: tap order and the final reference, VLAN tags nobody
// takes, receive handlers, the backlog limit and flush, list receive by
// handler and arrival device, and the handler registries.
#include "datapath_support.h"

namespace {

using namespace orvek;
using namespace dptest;

constexpr uint16_t ETH_P_IP = 0x0800, ETH_P_8021Q = 0x8100, ETH_P_8021AD = 0x88a8;
// A type no protocol of the system handles (the local experimental one), for
// tests that count every handler a frame reaches.
constexpr uint16_t ETH_P_LOCAL_EXP = 0x88b5;

TEST(receive_core, taps_newest_first_then_the_protocol_handler_with_the_drivers_reference)
{
    up_nic nic;
    std::vector<recorder::call> log;
    recorder tap1(&log, "tap1", ETH_P_ALL), tap2(&log, "tap2", ETH_P_ALL), ip(&log, "ip", ETH_P_LOCAL_EXP);
    tap1.add();
    tap2.add();
    ip.add();
    sk_buff* skb = rx_skb(nic.dev, eth_frame(mac(1), mac(2), ETH_P_LOCAL_EXP, payload_of(40)));
    EXPECT_EQ(in_bh([&] { return netif_receive_skb(skb); }), NET_RX_SUCCESS);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].name, "tap2");
    EXPECT_EQ(log[1].name, "tap1");
    EXPECT_EQ(log[2].name, "ip");
    // The taps got an extra reference each; the last handler is called by
    // the core's caller with the one the driver passed in.
    EXPECT_EQ(log[0].users, 2u);
    EXPECT_EQ(log[1].users, 2u);
    EXPECT_EQ(log[2].users, 1u);
    for (auto& c : log)
        EXPECT_EQ(c.skb, skb);
    EXPECT_EQ(log[2].data, payload_of(40));
}

// A tag written in front of the payload.
bytes tagged(uint16_t tpid, uint16_t tci, uint16_t inner, const bytes& payload)
{
    bytes b{uint8_t(tci >> 8), uint8_t(tci), uint8_t(inner >> 8), uint8_t(inner)};
    b.insert(b.end(), payload.begin(), payload.end());
    (void)tpid;
    return b;
}

TEST(receive_core, vlan_tags_nobody_takes)
{
    struct row {
        const char* what;
        std::vector<std::pair<uint16_t, uint16_t>> tags;  // outer first: (tpid, tci)
        uint16_t inner;
        int pkt_type;
        uint16_t delivered_as;  // the protocol of the frame the exact handler gets
    };
    const row rows[] = {
        {"id 5, no VLAN device", {{ETH_P_8021Q, 5}}, ETH_P_IP, PACKET_OTHERHOST, ETH_P_IP},
        {"802.1p priority only", {{ETH_P_8021Q, 0x6000}}, ETH_P_IP, PACKET_HOST, ETH_P_IP},
        {"VLAN 0 over id 7", {{ETH_P_8021AD, 0}, {ETH_P_8021Q, 7}}, ETH_P_IP, PACKET_OTHERHOST, ETH_P_IP},
        {"VLAN 0 over VLAN 0", {{ETH_P_8021Q, 0}, {ETH_P_8021Q, 0}}, ETH_P_IP, PACKET_HOST, ETH_P_IP},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        up_nic nic;
        std::vector<recorder::call> log;
        recorder ip(&log, "ip", ETH_P_IP);
        ip.add();
        bytes body = payload_of(30);
        for (size_t i = r.tags.size(); i-- > 0;) {
            uint16_t next = i + 1 < r.tags.size() ? r.tags[i + 1].first : r.inner;
            body = tagged(r.tags[i].first, r.tags[i].second, next, body);
        }
        bytes frame = eth_frame(nic->dev_addr ? bytes(nic->dev_addr, nic->dev_addr + 6) : mac(1), mac(2),
                                r.tags[0].first, body);
        sk_buff* skb = rx_skb(nic.dev, frame);
        in_bh([&] { return netif_receive_skb(skb); });
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].pkt_type, r.pkt_type);
        EXPECT_EQ(log[0].vlan_all, 0u) << "the tag is cleared before exact delivery";
        EXPECT_EQ(log[0].data, payload_of(30));
    }
}

int handler_result;
int handler_calls;
rx_handler_result test_rx_handler(sk_buff** pskb)
{
    handler_calls++;
    if (handler_result == RX_HANDLER_CONSUMED) {
        kfree_skb(*pskb);
        *pskb = nullptr;
    }
    if (handler_result == RX_HANDLER_ANOTHER && handler_calls > 1)
        return RX_HANDLER_PASS;
    return rx_handler_result(handler_result);
}

TEST(receive_core, receive_handler_answers)
{
    struct row {
        int answer;
        bool bound_handler;  // an IPv4 handler bound to the device besides the global one
        std::vector<std::string> got;
        unsigned processed;  // passes through the core
        u32 rx_dropped, rx_nohandler;
    };
    const row rows[] = {
        {RX_HANDLER_PASS, false, {"ip"}, 1, 0, 0},
        {RX_HANDLER_CONSUMED, false, {}, 1, 0, 0},
        {RX_HANDLER_ANOTHER, false, {"ip"}, 2, 0, 0},
        {RX_HANDLER_EXACT, true, {"bound"}, 1, 0, 0},
        {RX_HANDLER_EXACT, false, {}, 1, 0, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.answer);
        up_nic nic;
        std::vector<recorder::call> log;
        recorder ip(&log, "ip", ETH_P_IP), bound(&log, "bound", ETH_P_IP, nic.dev);
        ip.add();
        if (r.bound_handler)
            bound.add();
        {
            rtnl lock;
            ASSERT_EQ(netdev_rx_handler_register(nic.dev, test_rx_handler, nullptr), 0);
        }
        handler_result = r.answer;
        handler_calls = 0;
        unsigned before = this_softnet()->processed;
        sk_buff* skb = rx_skb(nic.dev, eth_frame(mac(1), mac(2), ETH_P_IP, payload_of(20)));
        in_bh([&] { return netif_receive_skb(skb); });
        std::vector<std::string> got;
        for (auto& c : log)
            got.push_back(c.name);
        EXPECT_EQ(got, r.got);
        EXPECT_EQ(this_softnet()->processed - before, r.processed);
        EXPECT_EQ(core_stats(nic.dev).rx_dropped, r.rx_dropped);
        EXPECT_EQ(core_stats(nic.dev).rx_nohandler, r.rx_nohandler);
        rtnl lock;
        netdev_rx_handler_unregister(nic.dev);
    }
}

TEST(receive_core, receive_handler_registration_refusals)
{
    up_nic nic;
    rtnl lock;
    EXPECT_FALSE(netdev_is_rx_handler_busy(nic.dev));
    EXPECT_EQ(netdev_rx_handler_register(nic.dev, test_rx_handler, nullptr), 0);
    EXPECT_TRUE(netdev_is_rx_handler_busy(nic.dev));
    EXPECT_EQ(netdev_rx_handler_register(nic.dev, test_rx_handler, nullptr), -EBUSY);
    netdev_rx_handler_unregister(nic.dev);
    nic->priv_flags |= IFF_NO_RX_HANDLER;
    EXPECT_EQ(netdev_rx_handler_register(nic.dev, test_rx_handler, nullptr), -EINVAL);
    EXPECT_FALSE(netdev_is_rx_handler_busy(nic.dev));
    nic->priv_flags &= ~IFF_NO_RX_HANDLER;
}

TEST(receive_core, unknown_protocol_is_dropped_and_counted)
{
    up_nic nic;
    sk_buff* skb = rx_skb(nic.dev, eth_frame(mac(1), mac(2), 0x88b6, payload_of(20)));
    EXPECT_EQ(in_bh([&] { return netif_receive_skb(skb); }), NET_RX_DROP);
    EXPECT_EQ(core_stats(nic.dev).rx_dropped, 1u);
    EXPECT_EQ(core_stats(nic.dev).rx_nohandler, 0u);
}

TEST(handler_registry, removing_a_handler_never_added_warns_and_changes_nothing)
{
    std::vector<recorder::call> log;
    recorder ip(&log, "ip", ETH_P_IP), stray(&log, "stray", ETH_P_IP);
    ip.add();
    libtest::log_capture cap;
    __dev_remove_pack(&stray.pt);
    EXPECT_NE(cap.text().find("dev_remove_pack: "), std::string::npos);
    EXPECT_NE(cap.text().find(" not found"), std::string::npos);
    up_nic nic;
    sk_buff* skb = rx_skb(nic.dev, eth_frame(mac(1), mac(2), ETH_P_IP, payload_of(8)));
    in_bh([&] { return netif_receive_skb(skb); });
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].name, "ip");
}

TEST(handler_registry, device_taps_and_exact_lists)
{
    up_nic a, b;
    std::vector<recorder::call> log;
    recorder tap_a(&log, "tap_a", ETH_P_ALL, a.dev), exact_b(&log, "exact_b", ETH_P_IP, b.dev),
        exact_a(&log, "exact_a", ETH_P_IP, a.dev);
    tap_a.add();
    exact_b.add();
    exact_a.add();
    EXPECT_TRUE(dev_nit_active(a.dev));
    EXPECT_FALSE(dev_nit_active(b.dev));
    sk_buff* skb = rx_skb(a.dev, eth_frame(mac(1), mac(2), ETH_P_IP, payload_of(8)));
    in_bh([&] { return netif_receive_skb(skb); });
    std::vector<std::string> got;
    for (auto& c : log)
        got.push_back(c.name);
    EXPECT_EQ(got, (std::vector<std::string>{"tap_a", "exact_a"}));
}

// ---- Backlog --------------------------------------------------------------------------------------

TEST(backlog, the_limit_admits_one_more_than_it_says)
{
    up_nic nic;
    std::vector<recorder::call> log;
    recorder ip(&log, "ip", ETH_P_IP);
    ip.add();
    softnet_data* sd = this_softnet();
    unsigned dropped = sd->dropped;
    std::vector<int> results;
    local_bh_disable();
    for (int i = 0; i < 1002; i++)
        results.push_back(netif_rx(rx_skb(nic.dev, eth_frame(mac(1), mac(2), ETH_P_IP, payload_of(4, uint8_t(i))))));
    EXPECT_EQ(skb_queue_len(&sd->input_pkt_queue), 1001u);
    local_bh_enable();
    drain();
    for (int i = 0; i < 1001; i++)
        ASSERT_EQ(results[size_t(i)], NET_RX_SUCCESS) << i;
    EXPECT_EQ(results[1001], NET_RX_DROP);
    EXPECT_EQ(sd->dropped - dropped, 1u);
    EXPECT_EQ(core_stats(nic.dev).rx_dropped, 1u);
    // The backlog delivered every admitted frame, in order.
    ASSERT_EQ(log.size(), 1001u);
    for (size_t i = 0; i < log.size(); i++)
        ASSERT_EQ(log[i].data, payload_of(4, uint8_t(i))) << i;
    EXPECT_TRUE(skb_queue_empty(&sd->input_pkt_queue));
}

TEST(backlog, a_device_not_running_refuses)
{
    up_nic nic({}, false);
    sk_buff* skb = rx_skb(nic.dev, eth_frame(mac(1), mac(2), ETH_P_IP, payload_of(4)));
    EXPECT_EQ(netif_rx(skb), NET_RX_DROP);
    EXPECT_EQ(core_stats(nic.dev).rx_dropped, 1u);
}

TEST(backlog, flush_frees_only_the_unregistering_devices_frames)
{
    up_nic a, b;
    std::vector<recorder::call> log;
    recorder ip(&log, "ip", ETH_P_IP);
    ip.add();
    softnet_data* sd = this_softnet();
    local_bh_disable();
    for (int i = 0; i < 6; i++)
        netif_rx(rx_skb(i % 2 ? b.dev : a.dev, eth_frame(mac(1), mac(2), ETH_P_IP, payload_of(4, uint8_t(i)))));
    // Half of the frames already moved on to the process queue.
    for (int k = 0; k < 3; k++)
        __skb_queue_tail(&sd->process_queue, __skb_dequeue(&sd->input_pkt_queue));
    a->reg_state = NETREG_UNREGISTERING;
    flush_backlog(nullptr);
    a->reg_state = NETREG_REGISTERED;
    EXPECT_EQ(skb_queue_len(&sd->input_pkt_queue) + skb_queue_len(&sd->process_queue), 3u);
    local_bh_enable();
    ASSERT_EQ(log.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(log[i].dev, b->name);
        EXPECT_EQ(log[i].data, payload_of(4, uint8_t(2 * i + 1)));
    }
}

// ---- List receive ---------------------------------------------------------------------------------

TEST(list_receive, one_list_call_per_run_of_handler_and_arrival_device)
{
    up_nic eth0, eth1;
    std::vector<recorder::call> log;
    recorder ip(&log, "ip", ETH_P_LOCAL_EXP, nullptr, true);
    ip.add();
    LIST_HEAD(list);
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

TEST(list_receive, handlers_without_a_list_function_get_the_frames_one_by_one)
{
    up_nic nic;
    std::vector<recorder::call> log;
    recorder ip(&log, "ip", ETH_P_IP);
    ip.add();
    LIST_HEAD(list);
    for (int i = 0; i < 4; i++) {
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

TEST(forwarding, length_limit_of_a_forwarded_frame)
{
    up_nic from, to;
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
        sk_buff* skb = netdev_alloc_skb(from.dev, unsigned(r.payload + 16));
        skb_reserve(skb, 2);
        bytes f = eth_frame(mac(1), mac(2), ETH_P_IP, payload_of(r.payload));
        std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
        skb->dev = from.dev;
        EXPECT_EQ(is_skb_forwardable(to.dev, skb), r.forwardable);
        u32 dropped = core_stats(to.dev).rx_dropped;
        int ret = in_bh([&] { return dev_forward_skb(to.dev, skb); });
        EXPECT_EQ(ret, r.forwardable ? NET_RX_SUCCESS : NET_RX_DROP);
        EXPECT_EQ(core_stats(to.dev).rx_dropped - dropped, r.forwardable ? 0u : 1u);
        if (r.forwardable) {
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].dev, to->name);
        }
    }
}

// ---- Forwarding paths through stacked devices ----

// Eight stacked devices: each with the operation records its index and
// hands the walk to the next one, unless its behaviour says otherwise.
enum path_step { NEXT, END_HERE, FAIL, SAME, PLAIN };
net_device path_devs[8];
path_step path_steps[8];

int fill_path(net_device_path_ctx* ctx, net_device_path* path)
{
    int i = int(ctx->dev - path_devs);
    path->type = 100 + i;
    path->dev = ctx->dev;
    switch (path_steps[i]) {
    case NEXT:
        ctx->dev = &path_devs[i + 1];
        return i;
    case END_HERE:
        ctx->dev = nullptr;
        return 7;
    case FAIL:
        return -95;
    default:
        return 0;  // SAME: leaves the walk where it is
    }
}
const net_device_ops path_ops = {.ndo_fill_forward_path = fill_path};
const net_device_ops plain_ops = {};

TEST(forward_path, records_each_stacked_device_then_the_ethernet_one)
{
    struct row {
        std::vector<path_step> steps;  // devices 0.. in order
        int ret;
        std::vector<int> types;  // of the records, when the walk succeeds
    };
    const row rows[] = {
        {{PLAIN}, 0, {DEV_PATH_ETHERNET}},
        {{NEXT, NEXT, PLAIN}, 1, {100, 101, DEV_PATH_ETHERNET}},
        {{NEXT, NEXT, NEXT, NEXT, PLAIN}, 3, {100, 101, 102, 103, DEV_PATH_ETHERNET}},
        // Five stacked devices leave no room for the Ethernet record; six
        // ask for a sixth record.
        {{NEXT, NEXT, NEXT, NEXT, NEXT, PLAIN}, -1, {}},
        {{NEXT, NEXT, NEXT, NEXT, NEXT, NEXT, PLAIN}, -1, {}},
        // A device that ends the path adds no Ethernet record.
        {{NEXT, END_HERE}, 7, {100, 101}},
        {{NEXT, FAIL}, -1, {}},
    };
    const u8 daddr[6] = {0x02, 0, 0, 0, 0, 9};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.ret) + " over " + std::to_string(r.steps.size()));
        for (size_t i = 0; i < r.steps.size(); i++) {
            path_steps[i] = r.steps[i];
            path_devs[i].netdev_ops = r.steps[i] == PLAIN ? &plain_ops : &path_ops;
        }
        net_device_path_stack stack;
        std::memset(&stack, 0xa5, sizeof(stack));
        EXPECT_EQ(dev_fill_forward_path(&path_devs[0], daddr, &stack), r.ret);
        if (r.ret < 0)
            continue;
        ASSERT_EQ(stack.num_paths, int(r.types.size()));
        for (int k = 0; k < stack.num_paths; k++) {
            EXPECT_EQ(stack.path[k].type, r.types[size_t(k)]) << k;
            EXPECT_EQ(stack.path[k].dev, &path_devs[k]) << k;
            // Records start cleared for the device to fill.
            for (u8 b : stack.path[k].data)
                EXPECT_EQ(b, 0);
        }
    }
}

TEST(forward_path, a_device_that_keeps_the_walk_on_itself_fails_with_a_warning)
{
    libtest::log_capture log;
    path_steps[0] = NEXT;
    path_steps[1] = SAME;
    path_devs[0].netdev_ops = &path_ops;
    path_devs[1].netdev_ops = &path_ops;
    net_device_path_stack stack{};
    const u8 daddr[6] = {};
    EXPECT_EQ(dev_fill_forward_path(&path_devs[0], daddr, &stack), -1);
    EXPECT_NE(log.text().find("WARNING"), std::string::npos) << log.text();
}

}  // namespace
