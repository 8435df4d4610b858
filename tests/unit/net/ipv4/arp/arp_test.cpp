// ARP: resolution both ways against an lwIP host, the probe schedule of a
// silent neighbour, the receive state machine's answers and learning, the
// constructor's resolved entries, the multicast mapping, and the table's
// ioctls and /proc/net/arp.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arp_support.h"
#include "lib/test_support.h"
#include "lwip_peer.h"
#include "support/as_caller.h"

#include <orvek/bottom_half.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/in_abi.h>
#include <orvek/dst_metadata.h>
#include <orvek/etherdevice.h>
#include <orvek/ip.h>
#include <orvek/ip_fib.h>
#include <orvek/netlink_abi.h>
#include <orvek/netfilter.h>

namespace {

using namespace arptest;
using namespace orvek;

// An IPv4/UDP datagram from src to dst on dev, as the output path hands it
// to the neighbour layer (UDP checksum 0: none).
sk_buff* udp_datagram(net_device* dev, const char* src, const char* dst, u16 sport, u16 dport, const std::string& data)
{
    sk_buff* skb = alloc_skb(unsigned(128 + data.size()), GFP_KERNEL);
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    auto* iph = static_cast<iphdr*>(skb_put(skb, 20));
    std::memset(iph, 0, 20);
    iph->version_ihl = 0x45;
    iph->tot_len = cpu_to_be16(u16(28 + data.size()));
    iph->ttl = 64;
    iph->protocol = 17;
    iph->saddr = in_aton(src);
    iph->daddr = in_aton(dst);
    ip_send_check(iph);
    auto* udp = static_cast<u8*>(skb_put(skb, 8));
    u16 len = u16(8 + data.size());
    const u8 h[8] = {u8(sport >> 8), u8(sport), u8(dport >> 8), u8(dport), u8(len >> 8), u8(len), 0, 0};
    std::memcpy(udp, h, 8);
    std::memcpy(skb_put(skb, unsigned(data.size())), data.data(), data.size());
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb->dev = dev;
    return skb;
}

int xmit_to(net_device* dev, const char* nexthop, sk_buff* skb)
{
    be32 key = in_aton(nexthop);
    local_bh_disable();
    int err = neigh_xmit(NEIGH_TBL_ARP, dev, &key, skb);
    local_bh_enable();
    return err;
}

// ---- Against lwIP ----

struct lwip_wire {
    std::vector<frame> out;  // what lwIP sent
    static void tx(void* ctx, const void* f, size_t len)
    {
        auto* w = static_cast<lwip_wire*>(ctx);
        const u8* p = static_cast<const u8*>(f);
        w->out.emplace_back(p, p + len);
    }
};

TEST(ArpLwip, OurDatagramWaitsForTheReplyAndIsReleased)
{
    test_link l("arpl%d", 0x01, "10.0.0.1");
    lwip_wire w;
    const u8 peer_mac[6] = {0x02, 0, 0, 0, 0, 0x02};
    lwpeer* peer = lwpeer_new(peer_mac, "10.0.0.2", "255.255.255.0", nullptr, 1500, lwip_wire::tx, &w);
    ASSERT_NE(peer, nullptr);
    w.out.clear();  // its own announcement when the interface came up
    ASSERT_EQ(lwpeer_udp_open(peer, 7000), 0);

    EXPECT_EQ(xmit_to(l.dev, "10.0.0.2", udp_datagram(l.dev, "10.0.0.1", "10.0.0.2", 6000, 7000, "first")), 0);
    // One broadcast request; the datagram waits.
    auto sent = l.take();
    ASSERT_EQ(sent.size(), 1u);
    auto rows = arp_fields(sent);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"ff:ff:ff:ff:ff:ff", "1", "02:00:00:00:00:01", "10.0.0.1",
                                                 "00:00:00:00:00:00", "10.0.0.2", "1"}));
    EXPECT_EQ(entry_of(l.dev, "10.0.0.2").state, NUD_RESOLVING);

    // lwIP answers; the reply makes the entry reachable and frees the wait.
    ASSERT_EQ(lwpeer_input(peer, sent[0].data(), sent[0].size()), 0);
    ASSERT_EQ(w.out.size(), 1u);
    l.rx(w.out[0]);
    entry_view e = entry_of(l.dev, "10.0.0.2");
    EXPECT_EQ(e.state, NUD_CONFIRMED);
    EXPECT_EQ(e.ha, "02:00:00:00:00:02");
    sent = l.take();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(lwpeer_input(peer, sent[0].data(), sent[0].size()), 0);
    char buf[32] = {};
    char src[16];
    unsigned sport, dport;
    EXPECT_EQ(lwpeer_udp_recv(peer, buf, sizeof buf, src, &sport, &dport), 5);
    EXPECT_STREQ(buf, "first");
    EXPECT_STREQ(src, "10.0.0.1");
    lwpeer_free(peer);
}

TEST(ArpLwip, ThePeersRequestIsAnsweredAndItsGratuitousArpLearnedOnlyUnderArpAccept)
{
    test_link l("arpl%d", 0x01, "10.0.0.1");
    lwip_wire w;
    const u8 peer_mac[6] = {0x02, 0, 0, 0, 0, 0x05};
    lwpeer* peer = lwpeer_new(peer_mac, "10.0.0.5", "255.255.255.0", nullptr, 1500, lwip_wire::tx, &w);
    ASSERT_NE(peer, nullptr);
    w.out.clear();  // its own announcement when the interface came up
    ASSERT_EQ(lwpeer_udp_send(peer, 5000, "10.0.0.1", 6000, "hi", 2), 0);
    ASSERT_EQ(w.out.size(), 1u);  // lwIP's request
    l.rx(w.out[0]);
    auto sent = l.take();
    ASSERT_EQ(sent.size(), 1u);
    auto rows = arp_fields(sent);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"02:00:00:00:00:05", "2", "02:00:00:00:00:01", "10.0.0.1",
                                                 "02:00:00:00:00:05", "10.0.0.5", "1"}));
    // The request taught us the sender.
    EXPECT_EQ(entry_of(l.dev, "10.0.0.5").state, NUD_AGED);
    EXPECT_EQ(entry_of(l.dev, "10.0.0.5").ha, "02:00:00:00:00:05");
    // lwIP takes the reply and sends its queued datagram.
    w.out.clear();
    ASSERT_EQ(lwpeer_input(peer, sent[0].data(), sent[0].size()), 0);
    ASSERT_EQ(w.out.size(), 1u);
    EXPECT_EQ(w.out[0][12], 0x08);
    EXPECT_EQ(w.out[0][13], 0x00);

    // A gratuitous request of another address of the peer's link.
    for (int accept : {0, 1}) {
        IN_DEV_CONF_SET(l.in_dev(), ARP_ACCEPT, accept);
        w.out.clear();
        const char* who = accept ? "10.0.0.61" : "10.0.0.60";
        frame body = arp_frame(BCAST, mac{{0x02, 0, 0, 0, 0, 0x05}}, ARPOP_REQUEST, who, mac{}, who);
        frame payload(body.begin() + 14, body.end());
        ASSERT_EQ(lwpeer_eth_send(peer, BCAST.b, ETH_P_ARP, payload.data(), payload.size()), 0);
        ASSERT_EQ(w.out.size(), 1u);
        l.rx(w.out[0]);
        EXPECT_EQ(entry_of(l.dev, who).state, accept ? NUD_AGED : -1) << accept;
        EXPECT_TRUE(l.take().empty());
    }
    IN_DEV_CONF_SET(l.in_dev(), ARP_ACCEPT, 0);
    lwpeer_free(peer);
}

TEST(ArpResolution, ASilentNeighbourGetsThreeBroadcastsThenItsPacketsAreFreed)
{
    test_link l("arps%d", 0x01, "10.0.0.1");
    EXPECT_EQ(xmit_to(l.dev, "10.0.0.4", udp_datagram(l.dev, "10.0.0.1", "10.0.0.4", 1, 2, "lost")), 0);
    std::vector<frame> all = l.take();
    for (int i = 0; i < 5; i++) {
        run_ticks(HZ);
        auto f = l.take();
        all.insert(all.end(), f.begin(), f.end());
    }
    auto rows = arp_fields(all);
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& r : rows) {
        EXPECT_EQ(r[0], "ff:ff:ff:ff:ff:ff");
        EXPECT_EQ(r[5], "10.0.0.4");
    }
    be32 key = in_aton("10.0.0.4");
    neighbour* n = neigh_lookup(&arp_tbl, &key, l.dev);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->state, NUD_UNREACHABLE);
    EXPECT_EQ(skb_queue_len(&n->pending), 0u);
    neigh_release(n);
}

TEST(ArpResolution, ProbesGoUnicastToTheKnownAddressThenBroadcast)
{
    test_link l("arps%d", 0x01, "10.0.0.1");
    const u8 known[6] = {0x02, 0xaa, 0, 0, 0, 0x09};
    be32 key = in_aton("10.0.0.9");
    neighbour* n = __neigh_create(&arp_tbl, &key, l.dev, true);
    ASSERT_FALSE(IS_ERR(n));
    EXPECT_EQ(neigh_update(n, known, NUD_AGED, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0), 0);
    for (int probe = 0; probe < 4; probe++) {
        atomic_set(&n->probe_count, probe);
        local_bh_disable();
        n->family_ops->solicit(n, nullptr);
        local_bh_enable();
    }
    auto rows = arp_fields(l.take());
    ASSERT_EQ(rows.size(), 4u);
    for (int probe = 0; probe < 3; probe++)
        EXPECT_EQ(rows[size_t(probe)][0], "02:aa:00:00:00:09") << probe;
    EXPECT_EQ(rows[3][0], "ff:ff:ff:ff:ff:ff");

    // With arp_announce 2 the source is the device's choice, not the
    // waiting packet's.
    ASSERT_EQ(ipv4test::add_addr(l.dev, {"10.0.1.1", 24}), 0);
    sk_buff* waiting = udp_datagram(l.dev, "10.0.1.1", "10.0.0.9", 1, 2, "x");
    for (int announce : {0, 2}) {
        IN_DEV_CONF_SET(l.in_dev(), ARP_ANNOUNCE, announce);
        atomic_set(&n->probe_count, 5);
        local_bh_disable();
        n->family_ops->solicit(n, waiting);
        local_bh_enable();
        rows = arp_fields(l.take());
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][3], announce == 2 ? "10.0.0.1" : "10.0.1.1") << announce;
    }
    IN_DEV_CONF_SET(l.in_dev(), ARP_ANNOUNCE, 0);
    kfree_skb(waiting);
    neigh_release(n);
}

// ---- The constructor and the multicast mapping ----

TEST(ArpTable, EntriesThatNeedNoResolution)
{
    test_link l("arpc%d", 0x01, "10.0.0.1");
    struct {
        const char* key;
        int state;
        const char* ha;
    } cases[] = {
        {"224.0.0.5", NUD_NO_RESOLVE, "01:00:5e:00:00:05"},
        {"239.129.2.3", NUD_NO_RESOLVE, "01:00:5e:01:02:03"},
        {"10.0.0.255", NUD_NO_RESOLVE, "ff:ff:ff:ff:ff:ff"},
        {"10.0.0.7", NUD_UNSET, "00:00:00:00:00:00"},
    };
    for (const auto& c : cases) {
        be32 key = in_aton(c.key);
        neighbour* n = __neigh_create(&arp_tbl, &key, l.dev, true);
        ASSERT_FALSE(IS_ERR(n)) << c.key;
        EXPECT_EQ(n->state, c.state) << c.key;
        EXPECT_EQ(mac_text(n->ha), c.ha) << c.key;
        EXPECT_EQ(n->params, l.in_dev()->arp_parms) << c.key;
        neigh_release(n);
    }
    // A multicast entry never solicits.
    EXPECT_EQ(xmit_to(l.dev, "224.0.0.5", udp_datagram(l.dev, "10.0.0.1", "224.0.0.5", 1, 2, "m")), 0);
    auto sent = l.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(mac_text(sent[0].data()), "01:00:5e:00:00:05");
    EXPECT_EQ(sent[0][12], 0x08);
    EXPECT_EQ(sent[0][13], 0x00);

    // On the loopback device every entry keys on 0.0.0.0.
    net_device* lo = init_net.loopback_dev;
    ASSERT_NE(lo, nullptr);
    be32 any = in_aton("127.0.0.9");
    neighbour* n = __neigh_create(&arp_tbl, &any, lo, true);
    ASSERT_FALSE(IS_ERR(n));
    u32 stored;
    std::memcpy(&stored, n->key, 4);
    EXPECT_EQ(stored, 0u);
    // That one entry is found under 0.0.0.0, and is what a second address
    // on lo gets.
    be32 zero = in_aton("0.0.0.0");
    neighbour* found = neigh_lookup(&arp_tbl, &zero, lo);
    EXPECT_EQ(found, n);
    if (found)
        neigh_release(found);
    be32 other = in_aton("127.0.0.10");
    neighbour* again = __neigh_create(&arp_tbl, &other, lo, true);
    ASSERT_FALSE(IS_ERR(again));
    EXPECT_EQ(again, n);
    neigh_release(again);
    neigh_release(n);

    // Invalidation without force leaves a valid entry; with force it goes.
    EXPECT_EQ(arp_invalidate(l.dev, in_aton("10.0.0.200"), false), -ENXIO);
    be32 k = in_aton("10.0.0.8");
    n = __neigh_create(&arp_tbl, &k, l.dev, true);
    ASSERT_FALSE(IS_ERR(n));
    const u8 ha[6] = {2, 0, 0, 0, 0, 8};
    neigh_update(n, ha, NUD_CONFIRMED, NEIGH_UPD_OVERRIDE, 0);
    neigh_release(n);
    EXPECT_EQ(arp_invalidate(l.dev, k, false), 0);
    EXPECT_EQ(entry_of(l.dev, "10.0.0.8").state, NUD_CONFIRMED);
    EXPECT_EQ(arp_invalidate(l.dev, k, true), 0);
    EXPECT_EQ(entry_of(l.dev, "10.0.0.8").state, -1);
}

TEST(ArpTable, MulticastMappingByDeviceType)
{
    test_link l("arpm%d", 0x01);
    unsigned short saved = l.dev->type;
    u8 bc[32] = {};
    for (int i = 0; i < 20; i++)
        bc[i] = u8(0x80 + i);
    u8 saved_bc[32];
    std::memcpy(saved_bc, l.dev->broadcast, 32);
    std::memcpy(l.dev->broadcast, bc, 32);
    struct {
        unsigned short type;
        int dir;
        int result;
        std::vector<u8> want;
    } cases[] = {
        {ARPHRD_ETHER, 0, 0, {0x01, 0x00, 0x5e, 0x7f, 0x02, 0x03}},
        {ARPHRD_IEEE802, 0, 0, {0x01, 0x00, 0x5e, 0x7f, 0x02, 0x03}},
        {ARPHRD_FDDI, 0, 0, {0x01, 0x00, 0x5e, 0x7f, 0x02, 0x03}},
        {ARPHRD_INFINIBAND, 0, 0, {0x00, 0xff, 0xff, 0xff, 0xff, 0x15, 0x40, 0x1b, 0x88, 0x89, 0, 0, 0, 0, 0, 0,
                                   0x0f, 0xff, 0x02, 0x03}},
        {ARPHRD_IPGRE, 0, 0, {0x80, 0x81, 0x82, 0x83}},
        {ARPHRD_LOOPBACK, 1, 0, {0x80, 0x81, 0x82, 0x83, 0x84, 0x85}},
        {ARPHRD_LOOPBACK, 0, -EINVAL, {}},
    };
    be32 group = in_aton("239.255.2.3");
    for (const auto& c : cases) {
        l.dev->type = c.type;
        u8 out[32] = {};
        EXPECT_EQ(arp_mc_map(group, out, l.dev, c.dir), c.result) << c.type;
        if (!c.want.empty()) {
            EXPECT_EQ(std::vector<u8>(out, out + c.want.size()), c.want) << c.type;
        }
    }
    // A GRE device without a broadcast address maps to the group itself.
    l.dev->type = ARPHRD_IPGRE;
    std::memset(l.dev->broadcast, 0, 4);
    u8 out[4];
    EXPECT_EQ(arp_mc_map(group, out, l.dev, 0), 0);
    EXPECT_EQ(std::memcmp(out, &group, 4), 0);
    l.dev->type = saved;
    std::memcpy(l.dev->broadcast, saved_bc, 32);
}

// ---- Receive processing ----

struct rx_case {
    const char* what;
    int op;
    const char* sip;
    const char* tip;
    const mac* eth_dst;
    u16 hrd = 1;
    u16 pro = 0x0800;
    // Expected: the reply's target IPv4 (null: no reply), and the sender's
    // entry state afterwards (-1: none).
    const char* reply_tip = nullptr;
    int sender_state = -1;
};

TEST(ArpProcess, AnswersAndLearning)
{
    test_link l("arpp%d", 0x01, "10.0.0.1");
    const mac peer = {{0x02, 0, 0, 0, 0, 0x77}};
    const mac us = l.addr;
    // Settings apply before the case; each case's sender address is its own.
    struct setting {
        int ignore = 0, accept = 0, localnet = 0, drop_garp = 0;
    };
    struct full_case {
        rx_case c;
        setting s;
    } cases[] = {
        {{"a request for a multicast target", ARPOP_REQUEST, "10.0.0.20", "224.0.0.1", &BCAST}, {}},
        {{"a request for 127.0.0.1", ARPOP_REQUEST, "10.0.0.21", "127.0.0.1", &BCAST}, {}},
        {{"a probe from 0.0.0.0", ARPOP_REQUEST, "0.0.0.0", "10.0.0.1", &BCAST, 1, 0x0800, "0.0.0.0", -1}, {}},
        {{"a request for our address", ARPOP_REQUEST, "10.0.0.23", "10.0.0.1", &BCAST, 1, 0x0800, "10.0.0.23",
          NUD_AGED},
         {}},
        {{"IEEE 802 hardware type", ARPOP_REQUEST, "10.0.0.24", "10.0.0.1", &BCAST, 6, 0x0800, "10.0.0.24", NUD_AGED},
         {}},
        {{"a foreign protocol type", ARPOP_REQUEST, "10.0.0.25", "10.0.0.1", &BCAST, 1, 0x00CC}, {}},
        {{"an unknown operation", 3, "10.0.0.26", "10.0.0.1", &BCAST}, {}},
        {{"arp_ignore 8", ARPOP_REQUEST, "10.0.0.27", "10.0.0.1", &BCAST}, {8, 0, 0, 0}},
        {{"arp_ignore 1 for an address of this device", ARPOP_REQUEST, "10.0.0.28", "10.0.0.1", &BCAST, 1, 0x0800,
          "10.0.0.28", NUD_AGED},
         {1, 0, 0, 0}},
        {{"arp_ignore 2 from another subnet", ARPOP_REQUEST, "10.9.0.29", "10.0.0.1", &BCAST}, {2, 0, 0, 0}},
        {{"arp_ignore 2 from our subnet", ARPOP_REQUEST, "10.0.0.29", "10.0.0.1", &BCAST, 1, 0x0800, "10.0.0.29",
          NUD_AGED},
         {2, 0, 0, 0}},
        {{"arp_ignore 3 for a global address", ARPOP_REQUEST, "10.0.0.30", "10.0.0.1", &BCAST, 1, 0x0800, "10.0.0.30",
          NUD_AGED},
         {3, 0, 0, 0}},
        {{"a request for someone else teaches nothing", ARPOP_REQUEST, "10.0.0.31", "10.0.0.99", &BCAST}, {}},
        {{"a unicast reply without an entry, arp_accept 0", ARPOP_REPLY, "10.0.0.32", "10.0.0.1", &us}, {}},
        {{"a unicast reply, arp_accept 1", ARPOP_REPLY, "10.0.0.33", "10.0.0.1", &us, 1, 0x0800, nullptr,
          NUD_CONFIRMED},
         {0, 1, 0, 0}},
        {{"a broadcast reply, arp_accept 1", ARPOP_REPLY, "10.0.0.34", "10.0.0.1", &BCAST, 1, 0x0800, nullptr,
          NUD_AGED},
         {0, 1, 0, 0}},
        {{"a gratuitous request, arp_accept 2, our subnet", ARPOP_REQUEST, "10.0.0.35", "10.0.0.35", &BCAST, 1,
          0x0800, nullptr, NUD_AGED},
         {0, 2, 0, 0}},
        {{"a gratuitous request, arp_accept 2, another subnet", ARPOP_REQUEST, "10.7.0.36", "10.7.0.36", &BCAST},
         {0, 2, 0, 0}},
        {{"a gratuitous request, drop_gratuitous_arp", ARPOP_REQUEST, "10.0.0.37", "10.0.0.37", &BCAST},
         {0, 1, 0, 1}},
    };
    in_device* in_dev = l.in_dev();
    for (const auto& fc : cases) {
        const rx_case& c = fc.c;
        IN_DEV_CONF_SET(in_dev, ARP_IGNORE, fc.s.ignore);
        IN_DEV_CONF_SET(in_dev, ARP_ACCEPT, fc.s.accept);
        IN_DEV_CONF_SET(in_dev, ROUTE_LOCALNET, fc.s.localnet);
        IN_DEV_CONF_SET(in_dev, DROP_GRATUITOUS_ARP, fc.s.drop_garp);
        l.rx(arp_frame(*c.eth_dst, peer, c.op, c.sip, c.op == ARPOP_REPLY ? us : mac{}, c.tip, c.hrd, c.pro));
        auto sent = l.take();
        if (c.reply_tip) {
            auto rows = arp_fields(sent);
            ASSERT_EQ(rows.size(), 1u) << c.what;
            EXPECT_EQ(rows[0], (std::vector<std::string>{"02:00:00:00:00:77", "2", "02:00:00:00:00:01", c.tip,
                                                         "02:00:00:00:00:77", c.reply_tip, "1"}))
                << c.what;
        } else {
            EXPECT_TRUE(sent.empty()) << c.what;
        }
        EXPECT_EQ(entry_of(l.dev, c.sip).state, c.sender_state) << c.what;
    }
    IN_DEV_CONF_SET(in_dev, ARP_IGNORE, 0);
    IN_DEV_CONF_SET(in_dev, ARP_ACCEPT, 0);
    IN_DEV_CONF_SET(in_dev, ROUTE_LOCALNET, 0);
    IN_DEV_CONF_SET(in_dev, DROP_GRATUITOUS_ARP, 0);
}

TEST(ArpProcess, ARecentReplyIsNotOverriddenWithinLocktime)
{
    test_link l("arpp%d", 0x01, "10.0.0.1");
    IN_DEV_CONF_SET(l.in_dev(), ARP_ACCEPT, 1);
    const mac first = {{0x02, 0, 0, 0, 0, 0x41}}, second = {{0x02, 0, 0, 0, 0, 0x42}};
    l.rx(arp_frame(l.addr, first, ARPOP_REPLY, "10.0.0.40", l.addr, "10.0.0.1"));
    l.rx(arp_frame(l.addr, second, ARPOP_REPLY, "10.0.0.40", l.addr, "10.0.0.1"));
    EXPECT_EQ(entry_of(l.dev, "10.0.0.40").ha, "02:00:00:00:00:41");
    run_ticks(HZ + 2);
    l.rx(arp_frame(l.addr, second, ARPOP_REPLY, "10.0.0.40", l.addr, "10.0.0.1"));
    EXPECT_EQ(entry_of(l.dev, "10.0.0.40").ha, "02:00:00:00:00:42");
    // A gratuitous request overrides at once.
    l.rx(arp_frame(BCAST, first, ARPOP_REQUEST, "10.0.0.40", mac{}, "10.0.0.40"));
    EXPECT_EQ(entry_of(l.dev, "10.0.0.40").ha, "02:00:00:00:00:41");
    IN_DEV_CONF_SET(l.in_dev(), ARP_ACCEPT, 0);
    EXPECT_TRUE(l.take().empty());
}

// A request that arrived through a tunnel of the collecting kind carries
// the tunnel's receive information on its route; the answer goes back
// with the reply direction of it (towards the tunnel's remote end).
be32 arp_reply_tunnel_dst;
int arp_reply_tunnel_seen;

unsigned int arp_out_tunnel_hook(void*, sk_buff* skb, const nf_hook_state*)
{
    if (const metadata_dst* md = skb_metadata_dst(skb)) {
        arp_reply_tunnel_seen++;
        arp_reply_tunnel_dst = md->u.tun_info.key.u.ipv4.dst;
    }
    return NF_ACCEPT;
}

TEST(ArpProcess, ARequestFromATunnelIsAnsweredAlongTheTunnel)
{
    test_link l("arpt%d", 0x01, "10.0.0.1");
    const mac peer = {{0x02, 0, 0, 0, 0, 0x77}};
    nf_hook_ops ops{};
    ops.hook = arp_out_tunnel_hook;
    ops.pf = NFPROTO_ARP;
    ops.hooknum = NF_ARP_OUT;
    ASSERT_EQ(nf_register_net_hook(&init_net, &ops), 0);
    arp_reply_tunnel_seen = 0;
    frame f = arp_frame(BCAST, peer, ARPOP_REQUEST, "10.0.0.23", mac{}, "10.0.0.1");
    sk_buff* skb = alloc_skb(unsigned(f.size()) + 32, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    skb_reserve(skb, 16);
    std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    skb->dev = l.dev;
    skb->protocol = eth_type_trans(skb, l.dev);
    skb_reset_network_header(skb);
    metadata_dst* md = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_KERNEL);
    ASSERT_NE(md, nullptr);
    md->u.tun_info.key.u.ipv4.src = in_aton("192.0.2.9");
    skb_dst_set(skb, &md->dst);
    local_bh_disable();
    rcu_read_lock();
    EXPECT_EQ(arp_rcv(skb, l.dev, nullptr, l.dev), NET_RX_SUCCESS);
    rcu_read_unlock();
    local_bh_enable();
    nf_unregister_net_hook(&init_net, &ops);
    EXPECT_EQ(arp_reply_tunnel_seen, 1);
    EXPECT_EQ(arp_reply_tunnel_dst, in_aton("192.0.2.9"));
    EXPECT_EQ(l.take().size(), 1u);
}

TEST(ArpProcess, ProxyAnswersAtOnceOrAfterTheProxyDelay)
{
    test_link inside("arpi%d", 0x01, "10.0.0.1");
    test_link outside("arpo%d", 0x02, "10.2.0.1");
    in_device* in_dev = inside.in_dev();
    const mac peer = {{0x02, 0, 0, 0, 0, 0x55}};
    IN_DEV_CONF_SET(in_dev, FORWARDING, 1);
    // Without proxy ARP a request for a host behind the other device is
    // not answered.
    inside.rx(arp_frame(BCAST, peer, ARPOP_REQUEST, "10.0.0.50", mac{}, "10.2.0.9"));
    EXPECT_TRUE(inside.take().empty());

    IN_DEV_CONF_SET(in_dev, PROXY_ARP, 1);
    struct {
        int medium_in, medium_out;
        bool answered;
    } media[] = {{0, 0, true}, {1, 1, false}, {1, 2, true}, {1, -1, false}, {-1, 2, false}};
    for (const auto& m : media) {
        IN_DEV_CONF_SET(in_dev, MEDIUM_ID, m.medium_in);
        IN_DEV_CONF_SET(outside.in_dev(), MEDIUM_ID, m.medium_out);
        // Addressed to us: answered at once whatever the delay.
        inside.rx(arp_frame(inside.addr, peer, ARPOP_REQUEST, "10.0.0.50", mac{}, "10.2.0.9"));
        auto rows = arp_fields(inside.take());
        ASSERT_EQ(rows.size(), m.answered ? 1u : 0u) << m.medium_in << " " << m.medium_out;
        if (m.answered) {
            EXPECT_EQ(rows[0][3], "10.2.0.9");
            EXPECT_EQ(rows[0][2], "02:00:00:00:00:01");
        }
    }
    IN_DEV_CONF_SET(in_dev, MEDIUM_ID, 0);
    IN_DEV_CONF_SET(outside.in_dev(), MEDIUM_ID, 0);

    // A broadcast request waits in the proxy queue and is answered later.
    inside.rx(arp_frame(BCAST, peer, ARPOP_REQUEST, "10.0.0.50", mac{}, "10.2.0.10"));
    EXPECT_TRUE(inside.take().empty());
    run_ticks(neigh_var(in_dev->arp_parms, NEIGH_VAR_PROXY_DELAY) + 2);
    auto rows = arp_fields(inside.take());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][3], "10.2.0.10");
    EXPECT_EQ(rows[0][5], "10.0.0.50");
    // With proxy_delay 0 it is answered at once.
    neigh_var_set(in_dev->arp_parms, NEIGH_VAR_PROXY_DELAY, 0);
    inside.rx(arp_frame(BCAST, peer, ARPOP_REQUEST, "10.0.0.50", mac{}, "10.2.0.11"));
    EXPECT_EQ(arp_fields(inside.take()).size(), 1u);
    neigh_var_set(in_dev->arp_parms, NEIGH_VAR_PROXY_DELAY, 80);

    // A proxy entry answers without the switch.
    IN_DEV_CONF_SET(in_dev, PROXY_ARP, 0);
    be32 key = in_aton("10.2.0.12");
    rtnl_lock();
    EXPECT_NE(pneigh_lookup(&arp_tbl, &init_net, &key, inside.dev, 1), nullptr);
    rtnl_unlock();
    inside.rx(arp_frame(inside.addr, peer, ARPOP_REQUEST, "10.0.0.50", mac{}, "10.2.0.12"));
    rows = arp_fields(inside.take());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][3], "10.2.0.12");
    rtnl_lock();
    EXPECT_EQ(pneigh_delete(&arp_tbl, &init_net, &key, inside.dev), 0);
    rtnl_unlock();
    IN_DEV_CONF_SET(in_dev, FORWARDING, 0);
}

TEST(ArpProcess, DeviceTypes)
{
    test_link l("arpt%d", 0x01, "10.0.0.1");
    const mac peer = {{0x02, 0, 0, 0, 0, 0x66}};
    unsigned short saved = l.dev->type;
    struct {
        unsigned short type;
        u16 hrd, pro;
        bool answered;
    } cases[] = {
        {ARPHRD_FDDI, 1, 0x0800, true},  {ARPHRD_FDDI, 6, 0x0800, true}, {ARPHRD_FDDI, 774, 0x0800, false},
        {ARPHRD_AX25, 3, 0x0800, false}, {ARPHRD_AX25, 1, 0x00CC, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        l.dev->type = c.type;
        std::string sip = "10.0.0." + std::to_string(60 + n++);
        l.rx(arp_frame(BCAST, peer, ARPOP_REQUEST, sip.c_str(), mac{}, "10.0.0.1", c.hrd, c.pro));
        auto sent = l.take();
        EXPECT_EQ(sent.size(), c.answered ? 1u : 0u) << c.type << " " << c.hrd;
        if (c.answered && !sent.empty()) {
            // The reply carries the device's own hardware type.
            EXPECT_EQ(unsigned(sent[0][14]) << 8 | sent[0][15], c.type);
        }
    }
    l.dev->type = saved;
}

// ---- Ioctls and /proc/net/arp ----

arpreq make_req(const char* ip, const char* dev, int flags, const u8* ha = nullptr, u16 hw_family = 1)
{
    arpreq r{};
    r.arp_pa.sa_family = AF_INET;
    be32 a = in_aton(ip);
    std::memcpy(r.arp_pa.sa_data + 2, &a, 4);
    r.arp_ha.sa_family = hw_family;
    if (ha)
        std::memcpy(r.arp_ha.sa_data, ha, 6);
    r.arp_flags = flags;
    if (dev)
        std::strncpy(r.arp_dev, dev, sizeof(r.arp_dev) - 1);
    return r;
}

TEST(ArpIoctl, SetGetDeleteAndTheProcFile)
{
    test_link l("arpq%d", 0x01, "10.0.0.1");
    user_memory um;
    constexpr unsigned long REC = user_memory::UMEM;
    const u8 ha[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    auto ioctl = [&](unsigned cmd, const arpreq& r) {
        um.put(REC, r);
        return arp_ioctl(&init_net, cmd, reinterpret_cast<void __user*>(REC));
    };

    EXPECT_EQ(ioctl(SIOCSARP, make_req("10.0.0.9", l.dev->name, ATF_PERM, ha)), 0);
    EXPECT_EQ(ioctl(SIOCGARP, make_req("10.0.0.9", l.dev->name, 0)), 0);
    arpreq got = um.get<arpreq>(REC);
    EXPECT_EQ(got.arp_flags, 0x06);
    EXPECT_EQ(std::memcmp(got.arp_ha.sa_data, ha, 6), 0);
    EXPECT_EQ(got.arp_ha.sa_family, 1);
    EXPECT_STREQ(got.arp_dev, l.dev->name);

    // A complete entry without a device: the route to the address picks it.
    EXPECT_EQ(ioctl(SIOCSARP, make_req("10.0.0.10", nullptr, ATF_COM, ha)), 0);
    EXPECT_EQ(entry_of(l.dev, "10.0.0.10").state, NUD_AGED);
    // An incomplete entry reads back with flags 0.
    EXPECT_EQ(xmit_to(l.dev, "10.0.0.11", udp_datagram(l.dev, "10.0.0.1", "10.0.0.11", 1, 2, "q")), 0);
    EXPECT_EQ(entry_of(l.dev, "10.0.0.11").state, NUD_RESOLVING);
    neighbour* n;
    EXPECT_EQ(ioctl(SIOCGARP, make_req("10.0.0.11", l.dev->name, 0)), 0);
    EXPECT_EQ(um.get<arpreq>(REC).arp_flags, 0);

    std::string dn = l.dev->name;
    auto pad = [](std::string s, size_t w) { return s + std::string(s.size() < w ? w - s.size() : 0, ' '); };
    std::string text = read_proc_net("arp");
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "IP address       HW type     Flags       HW address            Mask     Device\n");
    EXPECT_NE(text.find(pad("10.0.0.9", 16) + " 0x1         0x6         02:aa:bb:cc:dd:ee     *        " + dn + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(pad("10.0.0.10", 16) + " 0x1         0x2         02:aa:bb:cc:dd:ee     *        " + dn + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(pad("10.0.0.11", 16) + " 0x1         0x0         00:00:00:00:00:00     *        " + dn + "\n"),
              std::string::npos)
        << text;
    // A multicast entry is no-ARP: absent from the file, and get says so.
    be32 mk = in_aton("224.0.0.9");
    n = __neigh_create(&arp_tbl, &mk, l.dev, true);
    ASSERT_FALSE(IS_ERR(n));
    neigh_release(n);
    EXPECT_EQ(read_proc_net("arp").find("224.0.0.9"), std::string::npos);
    EXPECT_EQ(ioctl(SIOCGARP, make_req("224.0.0.9", l.dev->name, 0)), -ENXIO);
    // The same text in small reads.
    EXPECT_EQ(read_proc_net("arp", 7), read_proc_net("arp"));

    // A published entry shows with flags 0xc after the ordinary ones.
    EXPECT_EQ(ioctl(SIOCSARP, make_req("10.0.0.12", l.dev->name, ATF_PUBL)), 0);
    text = read_proc_net("arp");
    EXPECT_NE(text.find(pad("10.0.0.12", 16) + " 0x1         0xc         00:00:00:00:00:00     *        " + dn + "\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(ioctl(SIOCDARP, make_req("10.0.0.12", l.dev->name, ATF_PUBL)), 0);

    EXPECT_EQ(ioctl(SIOCDARP, make_req("10.0.0.9", l.dev->name, 0)), 0);
    EXPECT_EQ(entry_of(l.dev, "10.0.0.9").state, -1);
    EXPECT_EQ(ioctl(SIOCDARP, make_req("10.0.0.9", l.dev->name, 0)), -ENXIO);
    EXPECT_EQ(read_proc_net("arp").find("10.0.0.9 "), std::string::npos);
}

TEST(ArpIoctl, Refusals)
{
    test_link l("arpr%d", 0x01, "10.0.0.1");
    user_memory um;
    constexpr unsigned long REC = user_memory::UMEM;
    const u8 ha[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    auto ioctl = [&](unsigned cmd, arpreq r) {
        um.put(REC, r);
        return arp_ioctl(&init_net, cmd, reinterpret_cast<void __user*>(REC));
    };
    arpreq other_family = make_req("10.0.0.9", l.dev->name, 0);
    other_family.arp_pa.sa_family = 10;
    arpreq mask_wo_publ = make_req("10.0.0.9", l.dev->name, ATF_NETMASK);
    arpreq bad_mask = make_req("10.0.0.9", l.dev->name, ATF_PUBL | ATF_NETMASK);
    be32 m = in_aton("255.255.0.0");
    std::memcpy(bad_mask.arp_netmask.sa_data + 2, &m, 4);
    arpreq long_name = make_req("10.0.0.9", nullptr, 0);
    std::memset(long_name.arp_dev, 'x', 16);
    struct {
        const char* what;
        unsigned cmd;
        arpreq r;
        int err;
    } cases[] = {
        {"unknown command", 0x8956, make_req("10.0.0.9", l.dev->name, 0), -EINVAL},
        {"other protocol family", SIOCSARP, other_family, -EPFNOSUPPORT},
        {"netmask without publish", SIOCSARP, mask_wo_publ, -EINVAL},
        {"do-not-publish without publish", SIOCSARP, make_req("10.0.0.9", l.dev->name, ATF_DONTPUB), -EINVAL},
        {"unknown device", SIOCSARP, make_req("10.0.0.9", "nosuch0", ATF_COM, ha), -ENODEV},
        {"a 16-byte device name", SIOCGARP, long_name, -ENODEV},
        {"get without device", SIOCGARP, make_req("10.0.0.9", nullptr, 0), -ENODEV},
        {"get of no entry", SIOCGARP, make_req("10.0.0.200", l.dev->name, 0), -ENXIO},
        {"hardware family mismatch", SIOCSARP, make_req("10.0.0.9", l.dev->name, ATF_COM, ha, 772), -EINVAL},
        {"published with a partial mask", SIOCSARP, bad_mask, -EINVAL},
        {"no route to the address", SIOCSARP, make_req("192.168.77.1", nullptr, ATF_COM, ha), -ENETUNREACH},
        {"delete of no entry", SIOCDARP, make_req("10.0.0.201", l.dev->name, 0), -ENXIO},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ioctl(c.cmd, c.r), c.err) << c.what;
    {
        // Only an address on a link of this host may get an entry by route:
        // one reached through a gateway is refused.
        fib_config cfg = {};
        cfg.fc_dst = in_aton("192.0.2.0");
        cfg.fc_dst_len = 24;
        cfg.fc_type = RTN_UNICAST;
        cfg.fc_table = RT_TABLE_MAIN;
        cfg.fc_protocol = RTPROT_STATIC;
        cfg.fc_scope = RT_SCOPE_UNIVERSE;
        cfg.fc_gw_family = AF_INET;
        cfg.fc_gw4 = in_aton("10.0.0.254");
        cfg.fc_oif = l.dev->ifindex;
        cfg.fc_nlflags = NLM_F_CREATE;
        cfg.fc_nlinfo.nl_net = &init_net;
        fib_table* main_table = fib_get_table(&init_net, RT_TABLE_MAIN);
        rtnl_lock();
        ASSERT_EQ(fib_table_insert(&init_net, main_table, &cfg, nullptr), 0);
        rtnl_unlock();
        EXPECT_EQ(ioctl(SIOCSARP, make_req("192.0.2.7", nullptr, ATF_COM, ha)), -ENETUNREACH);
        EXPECT_EQ(entry_of(l.dev, "192.0.2.7").state, -1);
        cfg.fc_nlflags = 0;
        rtnl_lock();
        EXPECT_EQ(fib_table_delete(&init_net, main_table, &cfg, nullptr), 0);
        rtnl_unlock();
    }
    EXPECT_EQ(arp_ioctl(&init_net, SIOCGARP, reinterpret_cast<void __user*>(user_memory::UMEM + user_memory::SIZE)),
              -EFAULT);

    // Without the network-administration capability only get works.
    EXPECT_EQ(ioctl(SIOCSARP, make_req("10.0.0.9", l.dev->name, ATF_PERM, ha)), 0);
    {
        test_support::as_caller nobody(65534, 65534, 0);
        EXPECT_EQ(ioctl(SIOCSARP, make_req("10.0.0.13", l.dev->name, ATF_PERM, ha)), -EPERM);
        EXPECT_EQ(ioctl(SIOCDARP, make_req("10.0.0.9", l.dev->name, 0)), -EPERM);
        EXPECT_EQ(ioctl(SIOCGARP, make_req("10.0.0.9", l.dev->name, 0)), 0);
    }
    // Published with netmask 0 and no device: the namespace's switch.
    arpreq all = make_req("0.0.0.0", nullptr, ATF_PUBL | ATF_NETMASK);
    EXPECT_EQ(ioctl(SIOCSARP, all), 0);
    EXPECT_EQ(IPV4_DEVCONF_ALL(&init_net, PROXY_ARP), 1);
    EXPECT_EQ(ioctl(SIOCDARP, all), 0);
    EXPECT_EQ(IPV4_DEVCONF_ALL(&init_net, PROXY_ARP), 0);
    EXPECT_EQ(ioctl(SIOCDARP, make_req("10.0.0.9", l.dev->name, 0)), 0);
}

}  // namespace
