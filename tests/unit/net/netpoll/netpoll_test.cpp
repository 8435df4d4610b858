// Netpoll: the option text, datagrams on the wire as the protocol analyser
// reads them (IPv4 and IPv6, both checksums) and as an lwIP host at the
// other end receives them, a driver that stays busy for a tick, and
// messages when buffers run out.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/test_support.h"
#include "lwip_peer.h"
#include "support/tshark.h"
#include "test_nic.h"

#include <orvek/delay.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/irqflags.h>
#include <orvek/netdevice.h>
#include <orvek/inetdevice.h>
#include <orvek/netpoll.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

namespace {
bool refuse_skb_allocs = false;
}

extern "C" {
orvek::sk_buff* __real__ZN5orvek11__alloc_skbEjNS_5gfp_tEii(unsigned size, orvek::gfp_t gfp, int flags, int node);
orvek::sk_buff* __wrap__ZN5orvek11__alloc_skbEjNS_5gfp_tEii(unsigned size, orvek::gfp_t gfp, int flags, int node)
{
    if (refuse_skb_allocs)
        return nullptr;
    return __real__ZN5orvek11__alloc_skbEjNS_5gfp_tEii(size, gfp, flags, node);
}
}

namespace {

using namespace orvek;

struct preset {
    netpoll np{};
    preset()
    {
        np.name = "test";
        np.local_port = 1111;
        np.remote_port = 2222;
        std::strcpy(np.dev_name, "pre");
        const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x99};
        std::memcpy(np.remote_mac, mac, 6);
        const u8 local[4] = {1, 2, 3, 4};
        std::memcpy(np.local_ip.all, local, 4);
    }
};

std::string hex(const u8* p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

TEST(NetpollOptions, TheOptionTable)
{
    struct {
        const char* text;
        int result;
        int local_port, remote_port;
        const char* dev;
        const char* local;   // hex of the address bytes in use
        const char* remote;
        bool ipv6;
        const char* mac;
        const char* log;  // a line the log must hold
    } cases[] = {
        {"6665@10.0.0.1/eth1,6666@10.0.0.2/00:11:22:33:44:55", 0, 6665, 6666, "eth1", "0a000001", "0a000002", false,
         "001122334455", "netpoll: test: remote ethernet address 00:11:22:33:44:55"},
        {"@/,@10.0.0.2/", 0, 1111, 2222, "pre", "01020304", "0a000002", false, "020000000099",
         "netpoll: test: local port 1111"},
        {"@fd00::1/,7@fd00::2/", 0, 1111, 7, "pre", "fd000000000000000000000000000001",
         "fd000000000000000000000000000002", true, "020000000099", "netpoll: test: remote IPv6 address fd00::2"},
        {"@/,@::ffff:10.0.0.2/", 0, 1111, 2222, "pre", nullptr, "00000000000000000000ffff0a000002", true,
         "020000000099", nullptr},
        {"@10.0.0.1/,@fd00::2/", -1, 1111, 2222, "pre", "0a000001", nullptr, false, nullptr,
         "netpoll: test: couldn't parse config at 'fd00::2'!"},
        {"@fd00::1/,@10.0.0.2/", -1, 1111, 2222, "pre", nullptr, nullptr, true, nullptr, "couldn't parse config"},
        {"@/, 6666@10.0.0.2/", -1, 1111, 2222, "pre", nullptr, nullptr, false, nullptr,
         "netpoll: test: warning: whitespace is not allowed"},
        {"", -1, 1111, 2222, "pre", nullptr, nullptr, false, nullptr, "netpoll: test: couldn't parse config at ''!"},
        {"@/,@10.0.0.2", -1, 1111, 2222, "pre", nullptr, nullptr, false, nullptr, "couldn't parse config at '10.0.0.2'"},
        {"@/,@10.0.0.256/", -1, 1111, 2222, "pre", nullptr, nullptr, false, nullptr, nullptr},
        {"@/,@10.0.0.2/00:11:22:33:44", -1, 1111, 2222, "pre", nullptr, "0a000002", false, nullptr, nullptr},
        {"70000@/,@10.0.0.2/", -1, 1111, 2222, "pre", nullptr, nullptr, false, nullptr, nullptr},
        {"@/abcdefghijklmnopqrstuvwxyz,@10.0.0.2/", 0, 1111, 2222, "abcdefghijklmno", nullptr, "0a000002", false,
         nullptr, nullptr},
        {"@/,@fd00::1::2/", -1, 1111, 2222, "pre", nullptr, nullptr, false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        preset p;
        std::string text = c.text;
        libtest::log_capture log;
        EXPECT_EQ(netpoll_parse_options(&p.np, text.data()), c.result) << c.text;
        EXPECT_EQ(p.np.local_port, c.local_port) << c.text;
        EXPECT_EQ(p.np.remote_port, c.remote_port) << c.text;
        EXPECT_STREQ(p.np.dev_name, c.dev) << c.text;
        EXPECT_EQ(p.np.ipv6, c.ipv6) << c.text;
        if (c.local) {
            EXPECT_EQ(hex(p.np.local_ip.all, std::strlen(c.local) / 2), c.local) << c.text;
        }
        if (c.remote) {
            EXPECT_EQ(hex(p.np.remote_ip.all, std::strlen(c.remote) / 2), c.remote) << c.text;
        }
        if (c.mac) {
            EXPECT_EQ(hex(p.np.remote_mac, 6), c.mac) << c.text;
        }
        if (c.log) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << c.text << "\n" << log.text();
        }
    }
}

// A test NIC with rings, up with carrier, and a netpoll attached to it.
struct attached {
    net_device* dev;
    preset p;
    int setup = -1;
    explicit attached(const char* remote = "@10.0.0.1/,9999@10.0.0.2/02:aa:bb:cc:dd:ee")
    {
        test_nic::options o;
        o.name = "np%d";
        o.data = true;
        dev = test_nic::alloc(o);
        EXPECT_NE(dev, nullptr);
        const u8 addr[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
        eth_hw_addr_set(dev, addr);
        EXPECT_EQ(register_netdev(dev), 0);
        test_nic::set_carrier(dev, true);
        std::string text = std::string("6665") + remote;
        EXPECT_EQ(netpoll_parse_options(&p.np, text.data()), 0);
        std::strcpy(p.np.dev_name, dev->name);
        setup = netpoll_setup(&p.np);
        EXPECT_EQ(setup, 0);
    }
    ~attached()
    {
        if (setup == 0)
            netpoll_cleanup(&p.np);
        unregister_netdev(dev);
        free_netdev(dev);
    }
    // Sends with interrupts off, then lets the NIC complete what it took,
    // as its transmit-done interrupt would.
    void send(const std::string& msg)
    {
        {
            irq_save_guard irqs;
            netpoll_send_udp(&p.np, msg.data(), int(msg.size()));
        }
        test_nic::complete_tx(dev, 0);
    }
    std::vector<testsupport::frame_bytes> wire() { return test_nic::data(dev).wire; }
};

TEST(Netpoll, SetUpForcesTheDeviceOpen)
{
    libtest::log_capture log;
    attached a;
    EXPECT_TRUE(netif_running(a.dev));
    EXPECT_NE(log.text().find("netpoll: test: device np"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("not up yet, forcing it"), std::string::npos);
    EXPECT_EQ(a.p.np.dev, a.dev);
    EXPECT_EQ(skb_queue_len(&a.p.np.skb_pool), NETPOLL_POOL_SIZE);
    ASSERT_NE(a.dev->npinfo, nullptr);
    EXPECT_EQ(refcount_read(&a.dev->npinfo->refcnt), 1);
}

TEST(Netpoll, SetUpRefusals)
{
    preset p;
    std::strcpy(p.np.dev_name, "nosuch0");
    libtest::log_capture log;
    EXPECT_EQ(netpoll_setup(&p.np), -ENODEV);
    EXPECT_NE(log.text().find("netpoll: test: nosuch0 doesn't exist, aborting"), std::string::npos);

    test_nic::options o;
    o.name = "npx%d";
    net_device* dev = test_nic::alloc(o);
    ASSERT_NE(dev, nullptr);
    dev->priv_flags |= IFF_DISABLE_NETPOLL;
    ASSERT_EQ(register_netdev(dev), 0);
    test_nic::set_carrier(dev, true);
    std::strcpy(p.np.dev_name, dev->name);
    EXPECT_EQ(netpoll_setup(&p.np), -ENOTSUPP);
    EXPECT_NE(log.text().find("doesn't support polling, aborting"), std::string::npos);
    EXPECT_EQ(dev->npinfo, nullptr);
    // Without a local address the device's first IPv4 address is taken;
    // a device without one is refused.
    dev->priv_flags &= ~IFF_DISABLE_NETPOLL;
    p.np.local_ip.ip = be32(0);
    EXPECT_EQ(netpoll_setup(&p.np), -EDESTADDRREQ);
    EXPECT_NE(log.text().find("no IP address for npx"), std::string::npos);
    EXPECT_EQ(u32(p.np.local_ip.ip), 0u);
    rtnl_lock();
    in_device* in_dev = __in_dev_get_rtnl(dev);
    ASSERT_NE(in_dev, nullptr);
    for (u32 a : {0x0a2c0001u, 0x0a2d0001u}) {
        in_ifaddr* ifa = inet_alloc_ifa();
        in_dev_hold(in_dev);
        ifa->ifa_dev = in_dev;
        ifa->ifa_local = ifa->ifa_address = cpu_to_be32(a);
        ifa->ifa_prefixlen = 24;
        ifa->ifa_mask = inet_make_mask(24);
        std::strcpy(ifa->ifa_label, dev->name);
        set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
        EXPECT_EQ(inet_insert_ifa(ifa), 0);
    }
    rtnl_unlock();
    EXPECT_EQ(netpoll_setup(&p.np), 0);
    EXPECT_NE(log.text().find("netpoll: test: local IP 10.44.0.1"), std::string::npos) << log.text();
    EXPECT_EQ(be32_to_cpu(p.np.local_ip.ip), 0x0a2c0001u);
    netpoll_cleanup(&p.np);
    unregister_netdev(dev);
    free_netdev(dev);
}

std::vector<std::vector<std::string>> dissect(const std::vector<testsupport::frame_bytes>& frames,
                                              const std::vector<std::string>& fields)
{
    return testsupport::tshark_fields(testsupport::LINK_ETHERNET, frames,
                                      {"ip.check_checksum:TRUE", "udp.check_checksum:TRUE"}, fields);
    // Status 1 is a checksum the analyser verified as good.
}

TEST(Netpoll, Ipv4DatagramsOnTheWire)
{
    attached a;
    a.send("hello, world");
    a.send("second");
    auto frames = a.wire();
    ASSERT_EQ(frames.size(), 2u);
    auto rows = dissect(frames, {"eth.dst", "eth.src", "ip.src", "ip.dst", "ip.len", "ip.ttl", "ip.checksum.status",
                                 "udp.srcport", "udp.dstport", "udp.length", "udp.checksum.status", "data.data"});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"02:aa:bb:cc:dd:ee", "02:10:20:30:40:50", "10.0.0.1", "10.0.0.2",
                                                 "40", "64", "1", "6665", "9999", "20", "1",
                                                 "68656c6c6f2c20776f726c64"}));
    EXPECT_EQ(rows[1][4], "34");
    EXPECT_EQ(rows[1][11], "7365636f6e64");
    // Identifications follow each other.
    unsigned id0 = unsigned(frames[0][18]) << 8 | frames[0][19];
    unsigned id1 = unsigned(frames[1][18]) << 8 | frames[1][19];
    EXPECT_EQ(id1, id0 + 1);
}

// The remote end of the default options as an lwIP host: it checks both
// checksums and the lengths before its UDP layer hands a datagram over.
TEST(Netpoll, AnLwipHostReceivesTheDatagrams)
{
    attached a;
    static const unsigned char remote_mac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    lwpeer* peer = lwpeer_new(remote_mac, "10.0.0.2", "255.255.255.0", nullptr, 1500,
                              [](void*, const void*, size_t) {}, nullptr);
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(lwpeer_udp_open(peer, 9999), 0);
    struct lwpeer_counts before{};
    lwpeer_counts(&before);

    std::vector<std::string> sent = {"hello, world", "", std::string(1400, 'x'), "last"};
    for (const std::string& msg : sent)
        a.send(msg);
    auto frames = a.wire();
    ASSERT_EQ(frames.size(), sent.size());
    for (const auto& f : frames)
        EXPECT_EQ(lwpeer_input(peer, f.data(), f.size()), 0);

    for (const std::string& msg : sent) {
        std::vector<unsigned char> buf(2048);
        char src[16] = {};
        unsigned sport = 0, dport = 0;
        long n = lwpeer_udp_recv(peer, buf.data(), buf.size(), src, &sport, &dport);
        ASSERT_EQ(n, long(msg.size()));
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), msg);
        EXPECT_STREQ(src, "10.0.0.1");
        EXPECT_EQ(sport, 6665u);
        EXPECT_EQ(dport, 9999u);
    }
    EXPECT_EQ(lwpeer_udp_recv(peer, nullptr, 0, nullptr, nullptr, nullptr), -1);
    struct lwpeer_counts after{};
    lwpeer_counts(&after);
    EXPECT_EQ(after.ip_chkerr, before.ip_chkerr);
    EXPECT_EQ(after.udp_chkerr, before.udp_chkerr);
    EXPECT_EQ(after.ip_lenerr, before.ip_lenerr);
    EXPECT_EQ(after.udp_recv - before.udp_recv, sent.size());

    // A frame with one byte of the UDP payload changed is refused there.
    auto bad = frames[0];
    bad.back() ^= 0x01;
    EXPECT_EQ(lwpeer_input(peer, bad.data(), bad.size()), 0);
    lwpeer_counts(&after);
    EXPECT_EQ(after.udp_chkerr, before.udp_chkerr + 1);
    EXPECT_EQ(lwpeer_udp_recv(peer, nullptr, 0, nullptr, nullptr, nullptr), -1);
    lwpeer_free(peer);
}

TEST(Netpoll, Ipv6DatagramsOnTheWire)
{
    attached a("@fd00::1/,9999@fd00::2/02:aa:bb:cc:dd:ee");
    a.send("v6 message");
    auto frames = a.wire();
    ASSERT_EQ(frames.size(), 1u);
    auto rows = dissect(frames, {"eth.type", "ipv6.src", "ipv6.dst", "ipv6.plen", "ipv6.hlim", "ipv6.nxt",
                                 "udp.dstport", "udp.length", "udp.checksum.status", "data.data"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"0x86dd", "fd00::1", "fd00::2", "18", "32", "17", "9999", "18", "1",
                                                 "7636206d657373616765"}));
}

// One's-complement sum of 16-bit words, as the wire's checksum field sees
// them.
unsigned ones_sum(const std::vector<u8>& b, unsigned sum = 0)
{
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        sum += unsigned(b[i]) << 8 | b[i + 1];
    if (b.size() & 1)
        sum += unsigned(b.back()) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

TEST(Netpoll, AChecksumOfZeroIsSentAsAllOnes)
{
    attached a;
    // Pseudo-header, UDP header (checksum 0) and a message whose last two
    // bytes are chosen so that the sum is all ones: its complement is 0.
    std::vector<u8> msg = {'z', 'e', 'r', 'o', 0, 0};
    std::vector<u8> all = {10, 0, 0, 1, 10, 0, 0, 2, 0, 17, 0, 14, 0x1a, 0x09, 0x27, 0x0f, 0, 14, 0, 0};
    all.insert(all.end(), msg.begin(), msg.end());
    unsigned need = 0xffff - ones_sum(all);
    msg[4] = u8(need >> 8);
    msg[5] = u8(need);
    a.send(std::string(msg.begin(), msg.end()));
    auto frames = a.wire();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][40], 0xff);
    EXPECT_EQ(frames[0][41], 0xff);
    auto rows = dissect(frames, {"udp.checksum", "udp.checksum.status"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"0xffff", "1"}));
}

unsigned route_mtu(const dst_entry*) { return 1500; }

TEST(Netpoll, ManualPollingFreesOnlyPlainFramesWithInterruptsOff)
{
    attached a;
    dst_ops ops{};
    ops.family = AF_INET;
    ops.mtu = route_mtu;
    dst_entry dst{};
    dst.family_ops = &ops;
    dst.device = a.dev;
    dst.metrics_word = reinterpret_cast<unsigned long>(&default_metrics) | metrics_read_only;
    rcuref_init(&dst.refs, 2);
    sk_buff* routed = alloc_skb(64, GFP_KERNEL);
    skb_dst_set(routed, &dst);  // one of the two references
    sk_buff* plain = alloc_skb(64, GFP_KERNEL);
    {
        irq_save_guard irqs;
        dev_kfree_skb_irq_reason(plain, SKB_DROP_REASON_NOT_SPECIFIED);
        dev_kfree_skb_irq_reason(routed, SKB_DROP_REASON_NOT_SPECIFIED);
        netpoll_poll_dev(a.dev);
        // The plain frame is gone; the one with a route waits on the
        // completion list for interrupts to come back, route still held.
        EXPECT_EQ(this_softnet()->completion_queue, routed);
        EXPECT_EQ(routed->next, nullptr);
        EXPECT_EQ(rcuref_read(&dst.refs), 2u);
    }
    for (int i = 0; i < 10 && this_softnet()->completion_queue; i++) {
        local_bh_disable();
        local_bh_enable();
    }
    EXPECT_EQ(this_softnet()->completion_queue, nullptr);
    EXPECT_EQ(rcuref_read(&dst.refs), 1u);
}

TEST(Netpoll, ABusyDriverDefersFramesInOrder)
{
    attached a;
    test_nic::data_path& d = test_nic::data(a.dev);
    // Busy for every attempt of the first frame (a tick of tries) and for
    // the deferred transmit's first run.
    for (int call = 1; call <= 201; call++)
        d.busy_at.insert(d.xmit_calls + call);
    a.send("one");
    a.send("two");
    EXPECT_EQ(d.wire.size(), 0u);
    EXPECT_EQ(skb_queue_len(&a.dev->npinfo->txq), 2u);
    // The deferred transmit runs at once, meets the busy driver once more
    // and retries every 10 ticks while the queue waits for completions.
    for (int i = 0; i < 50 && d.wire.size() < 2; i++) {
        msleep(20);
        test_nic::complete_tx(a.dev, 0);
    }
    ASSERT_EQ(d.wire.size(), 2u);
    EXPECT_EQ(std::string(d.wire[0].end() - 3, d.wire[0].end()), "one");
    EXPECT_EQ(std::string(d.wire[1].end() - 3, d.wire[1].end()), "two");
    a.send("three");
    ASSERT_EQ(d.wire.size(), 3u);
}

// What a netpoll send from inside the device's own receive poll saw.
struct send_in_poll {
    attached* a = nullptr;
    int polls_before = -1, polls_after = -1;  // the ring's polls around the send
    size_t wire_after = 0;
    unsigned deferred_after = 0;
};

TEST(Netpoll, ASendFromInsideTheDevicesPollIsDeferred)
{
    attached a;
    test_nic::data_path& d = test_nic::data(a.dev);
    test_nic::rx_ring& ring = *d.rx[0];
    // The driver is busy for the send's first attempt: a send that went to
    // the driver would poll it, from inside its own poll, to make room.
    d.busy_at.insert(d.xmit_calls + 1);
    static send_in_poll seen;
    seen = {};
    seen.a = &a;
    ring.after_frame = [](test_nic::rx_ring* r, int, void*) {
        seen.polls_before = r->polls;
        seen.a->send("from the poll");
        seen.polls_after = r->polls;
        seen.wire_after = test_nic::data(seen.a->dev).wire.size();
        seen.deferred_after = skb_queue_len(&seen.a->dev->npinfo->txq);
    };
    std::vector<u8> frame = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50, 0x02, 0, 0, 0, 0, 0x07, 0x88, 0xb5};
    frame.resize(60, 0xab);
    ASSERT_TRUE(test_nic::receive(a.dev, 0, frame));
    test_nic::run_pending();
    ring.after_frame = nullptr;
    EXPECT_EQ(seen.polls_before, 1);
    EXPECT_EQ(seen.polls_after, 1) << "the driver was polled from inside its own poll";
    EXPECT_EQ(seen.wire_after, 0u);
    EXPECT_EQ(seen.deferred_after, 1u);
    // The deferred transmit sends it once the poll is over.
    for (int i = 0; i < 50 && d.wire.size() < 1; i++) {
        msleep(20);
        test_nic::complete_tx(a.dev, 0);
    }
    ASSERT_EQ(d.wire.size(), 1u);
    EXPECT_EQ(std::string(d.wire[0].end() - 13, d.wire[0].end()), "from the poll");
    EXPECT_EQ(ring.polls, 1);
}

TEST(Netpoll, MessagesWhenBuffersRunOut)
{
    attached a;
    refuse_skb_allocs = true;
    // A short message goes out in a pool buffer.
    a.send("short");
    EXPECT_EQ(a.wire().size(), 1u);
    EXPECT_EQ(skb_queue_len(&a.p.np.skb_pool), NETPOLL_POOL_SIZE - 1);
    // One too long for a pool buffer is dropped; the pool is left alone.
    a.send(std::string(1600, 'x'));
    EXPECT_EQ(a.wire().size(), 1u);
    EXPECT_EQ(skb_queue_len(&a.p.np.skb_pool), NETPOLL_POOL_SIZE - 1);
    refuse_skb_allocs = false;
    // With the allocator back it is sent whole.
    a.send(std::string(1600, 'x'));
    ASSERT_EQ(a.wire().size(), 2u);
    EXPECT_EQ(a.wire()[1].size(), 14u + 20 + 8 + 1600);
}

}  // namespace
