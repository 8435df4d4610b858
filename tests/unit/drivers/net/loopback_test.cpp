// The loopback device of every namespace and the blackhole device: their
// settings, frames through lo back to the receive path with their packet
// type and protocol, the counters on both sides (a frame the backlog
// refuses is not counted), and the blackhole dropping everything with a
// rate-limited warning.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/test_support.h"
#include "net_namespace_internal.h"

#include <orvek/bottom_half.h>
#include <orvek/byteorder.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/etherdevice.h>
#include <orvek/inet.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/nsproxy.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched.h>
#include <orvek/sched/task.h>
#include <orvek/skbuff.h>
#include <orvek/user_namespace.h>
#include <orvek/workqueue.h>

using namespace orvek;

namespace {

// Sends frames of one private EtherType through lo and checks what the stack delivers and counts.
// A handler object registers record for that type, and record copies the checked fields of a
// delivered frame into the global received list before it frees the buffer. A handler and an lo_up
// are held for the length of a test, so the hook and the open device are undone at scope exit. The
// tests read received straight after dev_queue_xmit without waiting, because with bottom halves
// enabled the receive softirq has run by the time the call returns.
constexpr u16 TEST_TYPE = 0x88b5;  // local experimental EtherType

struct seen {
    u8 pkt_type;
    u16 protocol;
    unsigned len;
    std::vector<u8> dest;
    // Taken at delivery: whether the frame's route is still held without a reference, and whether
    // the frame is marked for the slow offload path.
    bool borrowed_route, slow_gro;
};
std::vector<seen> received;

// Owns the delivered buffer, so everything must be copied out before kfree_skb. At this point the
// data pointer is past the link header: len is the payload alone, and the destination has to be
// read through the MAC header.
int record(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    const u8* mac = skb_mac_header(skb);
    received.push_back({skb->pkt_type, be16_to_cpu(skb->protocol), skb->len, std::vector<u8>(mac, mac + 6),
                        skb_dst_is_noref(skb), bool(skb->gro_slow_path)});
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

// The stack keeps a pointer to pt while it is registered, so the object must stay in place until
// its destructor removes it. Construction empties received; create it before sending, or the
// records are lost.
struct handler {
    packet_type pt{};
    handler()
    {
        pt.type = cpu_to_be16(TEST_TYPE);
        pt.func = record;
        dev_add_pack(&pt);
        received.clear();
    }
    ~handler() { dev_remove_pack(&pt); }
};

net_device* lo() { return init_net.loopback_dev; }

// Opening and closing a device both need the RTNL lock. Declared after the handler in the tests,
// it is destroyed first, so lo is closed while the handler is still registered.
struct lo_up {
    lo_up()
    {
        rtnl_lock();
        EXPECT_EQ(dev_open(lo(), nullptr), 0);
        rtnl_unlock();
    }
    ~lo_up()
    {
        rtnl_lock();
        dev_close(lo());
        rtnl_unlock();
    }
};

// A frame with the given destination (none: the header operation's own)
// and payload length, queued for transmission on lo.
int send(net_device* dev, const u8* dest, unsigned payload)
{
    // The 64 spare bytes are 32 of headroom, where create pushes the 14-byte link header, and 32
    // of tailroom. A payload of 40 takes a 104-byte buffer.
    sk_buff* skb = alloc_skb(payload + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    std::memset(skb_put(skb, payload), 0x5a, payload);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(TEST_TYPE);
    EXPECT_EQ(dev->header_ops->create(skb, dev, TEST_TYPE, dest, nullptr, skb->len), int(ETH_HLEN));
    // create has moved the data pointer back to the link header, so the MAC header offset is taken
    // here and not before it.
    skb_reset_mac_header(skb);
    return dev_queue_xmit(skb);
}

TEST(loopback, lo_is_the_first_device_with_its_settings)
{
    net_device* dev = __dev_get_by_name(&init_net, "lo");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev, lo());
    EXPECT_EQ(dev->ifindex, 1);
    EXPECT_EQ(__dev_get_by_index(&init_net, 1), dev);
    EXPECT_EQ(dev->type, ARPHRD_LOOPBACK);
    EXPECT_EQ(dev->mtu, 65536u);
    EXPECT_EQ(dev->hard_header_len, ETH_HLEN);
    EXPECT_EQ(dev->addr_len, ETH_ALEN);
    // The masked bits depend on whether lo is open at the moment. What remains must be the
    // loopback flag alone, with neither broadcast nor multicast.
    EXPECT_EQ(dev->flags & ~unsigned(IFF_UP | IFF_RUNNING | IFF_LOWER_UP), IFF_LOOPBACK);
    EXPECT_EQ(dev->name_assign_type, NET_NAME_PREDICTABLE);
    EXPECT_TRUE(dev->priv_flags & IFF_LIVE_ADDR_CHANGE);
    EXPECT_TRUE(dev->priv_flags & IFF_NO_QUEUE);
    // With these bits clear, the transmit path leaves the route on the frame, which the borrowed
    // route test below relies on.
    EXPECT_FALSE(dev->priv_flags & (IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM));
    EXPECT_EQ(dev->tso_max_size, 524280u);
    EXPECT_EQ(dev->header_ops, &eth_header_ops);
    EXPECT_TRUE(dev->features & NETIF_F_LOOPBACK);
    EXPECT_TRUE(dev->features & NETIF_F_LLTX);
    EXPECT_TRUE(dev->features & NETIF_F_NETNS_LOCAL);
    // The segmentation offloads may be switched (the core adds its soft
    // features at registration); the rest is fixed.
    constexpr netdev_features_t changeable = NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO_MANGLEID | NETIF_F_TSO6 |
                                             NETIF_F_GSO_SCTP | NETIF_F_GSO_UDP_L4 | NETIF_F_GSO_FRAGLIST;
    EXPECT_EQ(dev->hw_features & changeable, changeable);
    EXPECT_EQ(dev->hw_features & (NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_LOOPBACK | NETIF_F_RXCSUM), 0u);
    EXPECT_TRUE(dev->needs_free_netdev);
}

TEST(loopback, every_new_namespace_has_lo_at_index_1)
{
    // The namespaces are kept alive together, which shows that index 1 is given per namespace and
    // not from a shared counter.
    std::vector<struct net*> nets;
    for (int i = 0; i < 3; i++) {
        struct net* n = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
        ASSERT_FALSE(IS_ERR(n));
        nets.push_back(n);
        ASSERT_NE(n->loopback_dev, nullptr);
        EXPECT_EQ(n->loopback_dev->ifindex, 1);
        EXPECT_STREQ(n->loopback_dev->name, "lo");
        EXPECT_EQ(dev_net(n->loopback_dev), n);
        rtnl_lock();
        EXPECT_EQ(__dev_get_by_index(n, 1), n->loopback_dev);
        rtnl_unlock();
    }
    for (struct net* n : nets)
        put_net(n);
    // Dropping the last reference only queues the teardown; the flush waits for it, so the
    // namespaces do not linger into later tests.
    flush_workqueue(netns_workqueue);
}

TEST(loopback, frames_come_back_with_their_packet_type_and_protocol)
{
    handler h;
    lo_up up;
    static const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static const u8 mcast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    static const u8 other[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
    // The low bit of the first destination byte marks a group address. 0xff and 0x01 have it set;
    // 0x02 does not and differs from lo's own address, so that frame is for another host.
    const struct {
        const char* what;
        const u8* dest;
        u8 pkt_type;
    } cases[] = {
        // The header operation gives lo the all-zero destination, which
        // is lo's own address: the packet type stays "to this host".
        {"no destination", nullptr, PACKET_HOST},
        {"broadcast (lo's broadcast address is zero)", bcast, PACKET_MULTICAST},
        {"multicast", mcast, PACKET_MULTICAST},
        {"another host", other, PACKET_OTHERHOST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        received.clear();
        EXPECT_EQ(send(lo(), c.dest, 40), NET_XMIT_SUCCESS);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].pkt_type, c.pkt_type);
        EXPECT_EQ(received[0].protocol, TEST_TYPE);
        EXPECT_EQ(received[0].len, 40u);
        std::vector<u8> want = c.dest ? std::vector<u8>(c.dest, c.dest + 6) : std::vector<u8>(6, 0);
        EXPECT_EQ(received[0].dest, want);
    }
}

unsigned route_mtu(const dst_entry*) { return 65536; }

TEST(loopback, a_borrowed_route_comes_back_counted_and_marked_for_slow_offload)
{
    handler h;
    lo_up up;
    // ops and dst live on the stack, so the frame pointing at them must be freed before this
    // function returns.
    dst_ops ops{};
    ops.family = AF_INET;
    ops.mtu = route_mtu;
    dst_entry dst{};
    dst.family_ops = &ops;
    dst.device = lo();
    dst.metrics_word = reinterpret_cast<unsigned long>(&default_metrics) | metrics_read_only;
    // The single reference is the test's own. Attaching the route as borrowed adds none, so the
    // count must be back at 1 at the end.
    rcuref_init(&dst.refs, 1);
    sk_buff* skb = alloc_skb(104, GFP_KERNEL);
    skb_reserve(skb, 32);
    std::memset(skb_put(skb, 40), 0x5a, 40);
    skb->dev = lo();
    skb->protocol = cpu_to_be16(TEST_TYPE);
    ASSERT_EQ(lo()->header_ops->create(skb, lo(), TEST_TYPE, nullptr, nullptr, skb->len), int(ETH_HLEN));
    skb_reset_mac_header(skb);
    // A borrowed route is valid only inside an RCU read section, which therefore has to span both
    // the attachment and the transmission.
    rcu_read_lock();
    skb_dst_set_noref(skb, &dst);
    EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
    rcu_read_unlock();
    ASSERT_EQ(received.size(), 1u);
    // lo turned the borrowed route into a counted one before queueing the frame, since a queued
    // frame may outlive the sender's RCU section.
    EXPECT_FALSE(received[0].borrowed_route);
    EXPECT_TRUE(received[0].slow_gro);
    // The receiver freed the frame and its reference with it.
    EXPECT_EQ(rcuref_read(&dst.refs), 1u);
}

TEST(loopback, counters_match_on_both_sides_and_skip_refused_frames)
{
    handler h;
    lo_up up;
    rtnl_link_stats64 before{}, after{};
    dev_get_stats(lo(), &before);
    EXPECT_EQ(before.rx_packets, before.tx_packets);
    EXPECT_EQ(before.rx_bytes, before.tx_bytes);

    for (unsigned len : {10u, 100u, 1000u})
        EXPECT_EQ(send(lo(), nullptr, len), NET_XMIT_SUCCESS);
    dev_get_stats(lo(), &after);
    EXPECT_EQ(after.tx_packets - before.tx_packets, 3u);
    EXPECT_EQ(after.rx_packets - before.rx_packets, 3u);
    // The bytes counted are those after the link header.
    EXPECT_EQ(after.tx_bytes - before.tx_bytes, 1110u);
    // 10 + 100 + 1000 = 1110; counting the three 14-byte headers would give 1152.
    EXPECT_EQ(after.rx_bytes - before.rx_bytes, 1110u);
    u64 packets, bytes;
    dev_lstats_read(lo(), &packets, &bytes);
    EXPECT_EQ(packets, after.tx_packets);
    EXPECT_EQ(bytes, after.tx_bytes);

    // With the receive softirq held off, a backlog of two takes only the
    // first frames; the ones it refuses are not counted.
    int saved = netdev_max_backlog;
    netdev_max_backlog = 2;
    received.clear();
    dev_get_stats(lo(), &before);
    local_bh_disable();
    for (int i = 0; i < 6; i++)
        send(lo(), nullptr, 20);
    // Runs the pending receive softirq, so the queued frames reach record before the counters are
    // read.
    local_bh_enable();
    // The limit is global, so it is restored before the assertions that can leave the test early.
    netdev_max_backlog = saved;
    dev_get_stats(lo(), &after);
    // How many frames get in is left open between 1 and 5, and the counters are compared with that
    // number: 3 deliveries would mean 3 packets and 60 bytes.
    ASSERT_GT(received.size(), 0u);
    ASSERT_LT(received.size(), 6u);
    EXPECT_EQ(after.tx_packets - before.tx_packets, received.size());
    EXPECT_EQ(after.rx_packets - before.rx_packets, received.size());
    EXPECT_EQ(after.tx_bytes - before.tx_bytes, 20u * received.size());
}

TEST(blackhole, is_up_unregistered_and_drops_with_a_limited_warning)
{
    ASSERT_NE(blackhole_netdev, nullptr);
    EXPECT_STREQ(blackhole_netdev->name, "blackhole_dev");
    EXPECT_EQ(blackhole_netdev->ifindex, 0);
    EXPECT_EQ(blackhole_netdev->reg_state, NETREG_UNINITIALIZED);
    EXPECT_EQ(__dev_get_by_name(&init_net, "blackhole_dev"), nullptr);
    EXPECT_EQ(blackhole_netdev->flags & (IFF_UP | IFF_RUNNING), unsigned(IFF_UP | IFF_RUNNING));
    EXPECT_EQ(blackhole_netdev->flags & IFF_LOOPBACK, unsigned(IFF_LOOPBACK));
    EXPECT_EQ(blackhole_netdev->mtu, 68u);
    EXPECT_EQ(blackhole_netdev->header_ops, nullptr);
    EXPECT_EQ(blackhole_netdev->type, ARPHRD_LOOPBACK);
    EXPECT_EQ(dev_net(blackhole_netdev), &init_net);

    libtest::log_capture log;
    handler h;
    // A fresh interval of the network message limit.
    net_ratelimit_state.begin = 0;
    // The limiter's state is shared by network messages, so earlier output could otherwise have
    // used up part of the allowance.
    net_ratelimit_state.printed = 0;
    for (int i = 0; i < 30; i++) {
        sk_buff* skb = alloc_skb(64, GFP_KERNEL);
        std::memset(skb_put(skb, 60), 0, 60);
        skb->dev = blackhole_netdev;
        // The drop is reported as success, so the sender sees no error.
        EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
    }
    EXPECT_TRUE(received.empty());
    size_t warnings = 0;
    // The p++ moves past the start of the last match; without it find would return the same
    // position forever.
    for (size_t p = 0; (p = log.text().find("blackhole_netdev_xmit(): Dropping skb.", p)) != std::string::npos; p++)
        warnings++;
    // Of 30 drops, 10 are logged and the limiter swallows the other 20.
    EXPECT_EQ(warnings, 10u);
}

}  // namespace
