// The receive core's table (receive_table.h) on the test NIC, the
// forwarding paths through stacked devices, and the tunnel metadata a device
// fills in.
#include <orvek/dst_cache.h>
#include <orvek/dst_metadata.h>
#include <orvek/timekeeping.h>

#include "datapath_support.h"
#include "receive_table.h"

using test_nic_kinds = ::testing::Types<dptest::test_nic_kind>;
INSTANTIATE_TYPED_TEST_SUITE_P(test_nic, receive_table, test_nic_kinds);

namespace receive_test {
namespace {

using namespace orvek;
using namespace dptest;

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

// ---- Tunnel metadata ----

// The device fills the frame's tunnel information in (a source port here),
// recording which metadata route it saw.
int fill_metadata_calls;
const metadata_dst* fill_metadata_saw;
int fill_metadata(net_device*, sk_buff* skb)
{
    fill_metadata_calls++;
    metadata_dst* md = skb_metadata_dst(skb);
    fill_metadata_saw = md;
    md->u.tun_info.key.tp_src = cpu_to_be16(4789);
    return 5;
}
const net_device_ops metadata_ops = {.ndo_fill_metadata_dst = fill_metadata};

// A tunnel metadata route with two option bytes and, when asked, a route
// cache of its own; the test holds one reference.
metadata_dst* tunnel_route(u8 mode, bool with_cache)
{
    metadata_dst* md = metadata_dst_alloc(2, METADATA_IP_TUNNEL, GFP_KERNEL);
    EXPECT_NE(md, nullptr);
    md->u.tun_info.mode = mode;
    md->u.tun_info.key.ttl = 9;
    md->u.tun_info.options_len = 2;
    std::memcpy(ip_tunnel_info_opts(&md->u.tun_info), "\x11\x22", 2);
    if (with_cache) {
        EXPECT_EQ(dst_cache_init(&md->u.tun_info.cache, GFP_KERNEL), 0);
    }
    return md;
}

// ---- Zero-copy frames ----

// A sender's zero-copy record: its completions and whether all were
// without a copy.
struct zc_record {
    ubuf_info u{};
    int completions = 0;
    bool copied = false;
};

void zc_complete(sk_buff*, ubuf_info* uarg, bool success)
{
    auto* r = container_of(uarg, zc_record, u);
    r->copied = r->copied || !success;
    if (refcount_dec_and_test(&uarg->refcnt))
        r->completions++;
}

// Whether each handler found the sender's pages still in the frame.
std::vector<bool> zc_seen;
int zc_rcv(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    zc_seen.push_back(skb_zcopy(skb) != nullptr);
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

TEST(receive_core, no_handler_keeps_the_user_pages_of_a_zero_copy_frame)
{
    constexpr uint16_t proto_type = 0x88b5;
    for (bool with_tap : {false, true}) {
        SCOPED_TRACE(with_tap ? "tap and handler" : "handler alone");
        test_nic_kind nic;
        packet_type tap{}, proto{};
        tap.type = cpu_to_be16(ETH_P_ALL);
        tap.func = zc_rcv;
        proto.type = cpu_to_be16(proto_type);
        proto.func = zc_rcv;
        if (with_tap)
            dev_add_pack(&tap);
        dev_add_pack(&proto);
        sk_buff* skb = rx_skb(nic.dev, eth_frame(nic.addr(), mac(2), proto_type, payload_of(46)));
        ASSERT_NE(skb, nullptr);
        page* user = alloc_page(GFP_KERNEL);
        std::memset(page_address(user), 'u', 100);
        skb_fill_page_desc(skb, 0, user, 0, 100);
        skb->len += 100;
        skb->data_len += 100;
        zc_record rec;
        rec.u.callback = zc_complete;
        refcount_set(&rec.u.refcnt, 1);
        rec.u.flags = SKBFL_ZEROCOPY_ENABLE;
        skb_zcopy_set(skb, &rec.u);
        zc_seen.clear();
        in_bh([&] { return netif_receive_skb(skb); });
        EXPECT_EQ(zc_seen, std::vector<bool>(with_tap ? 2 : 1, false));
        // The frame's share of the record is done, as a copy; the sender's
        // own share remains.
        EXPECT_TRUE(rec.copied);
        EXPECT_EQ(refcount_read(&rec.u.refcnt), 1u);
        zc_complete(nullptr, &rec.u, true);
        EXPECT_EQ(rec.completions, 1);
        if (with_tap)
            dev_remove_pack(&tap);
        dev_remove_pack(&proto);
    }
}

std::vector<long long> stamps;
int stamp_rcv(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    stamps.push_back(skb->tstamp);
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

TEST(backlog, a_frame_is_stamped_when_queued_and_not_again_when_polled)
{
    constexpr uint16_t proto_type = 0x88b5;
    ASSERT_EQ(net_timestamp_users(), 0);
    ASSERT_NE(netdev_core.netdev_tstamp_prequeue, 0);
    // A clock that reads non-zero, so that a stamp shows.
    timespec64 now{1700000000, 0};
    ASSERT_EQ(do_settimeofday64(&now), 0);
    test_nic_kind nic;
    packet_type proto{};
    proto.type = cpu_to_be16(proto_type);
    proto.func = stamp_rcv;
    dev_add_pack(&proto);
    stamps.clear();
    // Queued while nobody wants stamps; they are wanted before the poll.
    in_bh([&] {
        EXPECT_EQ(netif_rx(rx_skb(nic.dev, eth_frame(nic.addr(), mac(2), proto_type, payload_of(46)))),
                  NET_RX_SUCCESS);
        net_enable_timestamp();
        return 0;
    });
    drain();
    // Queued while they are wanted.
    in_bh([&] {
        return netif_rx(rx_skb(nic.dev, eth_frame(nic.addr(), mac(2), proto_type, payload_of(46))));
    });
    drain();
    net_disable_timestamp();
    ASSERT_EQ(stamps.size(), 2u);
    EXPECT_EQ(stamps[0], 0);
    EXPECT_NE(stamps[1], 0);
    dev_remove_pack(&proto);
}

// Every use count that switches a stage on is raised only while it is
// neither disabled (negative) nor at its largest value, and lowered by one.
TEST(use_counts, a_raise_stops_at_a_disabled_or_full_count)
{
    struct row {
        const char* what;
        atomic_t* count;
        void (*inc)();
        void (*dec)();
    };
    const row rows[] = {
        {"ingress hooks", &netdev_keys.ingress, net_inc_ingress_queue, net_dec_ingress_queue},
        {"egress hooks", &netdev_keys.egress, net_inc_egress_queue, net_dec_egress_queue},
        {"tcx programs", &netdev_keys.tcx, tcx_inc, tcx_dec},
        {"receive timestamps", &netstamp_needed, net_enable_timestamp, net_disable_timestamp},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        int saved = atomic_read(r.count);
        for (int start : {INT_MAX, -1}) {
            atomic_set(r.count, start);
            r.inc();
            EXPECT_EQ(atomic_read(r.count), start);
        }
        atomic_set(r.count, 0);
        r.inc();
        EXPECT_EQ(atomic_read(r.count), 1);
        r.dec();
        EXPECT_EQ(atomic_read(r.count), 0);
        atomic_set(r.count, saved);
    }
}

TEST(metadata_dst, the_device_fills_the_frames_own_copy_of_its_transmit_information)
{
    net_device dev{};
    dev.netdev_ops = &metadata_ops;
    struct row {
        const char* name;
        const net_device_ops* ops;
        int route;  // 0 none, 1 tunnel (transmit), 2 tunnel (receive), 3 other metadata
        int ret;
    } rows[] = {
        {"a device without the operation", &plain_ops, 1, -EINVAL},
        {"a frame without a route", &metadata_ops, 0, -ENOMEM},
        {"a metadata route of another kind", &metadata_ops, 3, -ENOMEM},
        {"receive information", &metadata_ops, 2, -EINVAL},
        {"transmit information", &metadata_ops, 1, 5},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        dev.netdev_ops = r.ops;
        fill_metadata_calls = 0;
        fill_metadata_saw = nullptr;
        sk_buff* skb = alloc_skb(64, GFP_KERNEL);
        metadata_dst* md = nullptr;
        if (r.route == 3) {
            md = metadata_dst_alloc(0, METADATA_HW_PORT_MUX, GFP_KERNEL);
        } else if (r.route) {
            md = tunnel_route(r.route == 1 ? IP_TUNNEL_INFO_TX : 0, true);
        }
        if (md) {
            dst_hold(&md->dst);
            skb_dst_set(skb, &md->dst);
        }
        EXPECT_EQ(dev_fill_metadata_dst(&dev, skb), r.ret);
        EXPECT_EQ(fill_metadata_calls, r.ret == 5 ? 1 : 0);
        if (r.ret == 5) {
            // The operation saw a private copy; the shared route is untouched
            // and no longer referenced by the frame.
            metadata_dst* copy = skb_metadata_dst(skb);
            ASSERT_NE(copy, nullptr);
            EXPECT_NE(copy, md);
            EXPECT_EQ(fill_metadata_saw, copy);
            EXPECT_EQ(copy->u.tun_info.key.tp_src, cpu_to_be16(4789));
            EXPECT_EQ(md->u.tun_info.key.tp_src, be16{});
            EXPECT_EQ(copy->u.tun_info.key.ttl, 9);
            EXPECT_EQ(std::memcmp(ip_tunnel_info_opts(&copy->u.tun_info), "\x11\x22", 2), 0);
            ASSERT_NE(copy->u.tun_info.cache.percpu_slots, nullptr);
            EXPECT_NE(copy->u.tun_info.cache.percpu_slots, md->u.tun_info.cache.percpu_slots);
            EXPECT_EQ(rcuref_read(&md->dst.refs), 1u);
        }
        kfree_skb(skb);
        if (md)
            dst_release(&md->dst);
    }
}

}  // namespace
}  // namespace receive_test
