// Datagrams this host fragments, reassembled by an independent stack: UDP
// datagrams of random sizes up to the largest IPv4 payload, sent from a
// socket at random MTUs of wire B, are handed to an lwIP host on that wire,
// which must reassemble each to the bytes sent (its UDP checksum checked);
// the protocol analyser checks every frame of the run.
#include <algorithm>
#include <random>

#include <orvek/bottom_half.h>
#include <orvek/in6.h>
#include <orvek/net.h>
#include <orvek/uio.h>

#include "ip_support.h"
#include "support/lwip/lwip_peer.h"

namespace iptest {
namespace {

constexpr unsigned PORT = 5000;
constexpr size_t LARGEST_UDP = 65535 - 20 - 8;  // 65515 bytes of IPv4 payload

// What the peer sends is kept: it should send no IPv4 packet back.
void peer_tx(void* ctx, const void* frame, size_t len)
{
    auto* frames = static_cast<std::vector<bytes>*>(ctx);
    const u8* p = static_cast<const u8*>(frame);
    frames->emplace_back(p, p + len);
}

class IpLwipOutTest : public IpTest {
protected:
    socket* sock = nullptr;
    lwpeer* peer = nullptr;
    std::vector<bytes> peer_sent;
    unsigned saved_mtu = 0;

    void SetUp() override
    {
        IpTest::SetUp();
        saved_mtu = b.dev->mtu;
        rtnl_lock();
        // A 65515-byte datagram at MTU 68 is 1365 fragments: the queue
        // holds them all while the NIC's ring is full.
        ASSERT_EQ(dev_change_tx_queue_len(b.dev, 4096), 0);
        rtnl_unlock();
        ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 17, &sock), 0);
        sock->sk->sk_sndbuf = 8 << 20;
        // The peer is the neighbour the fixture set for 10.1.0.5.
        const unsigned char mac[6] = {0x02, 0, 0, 0, 0x99, 0x05};
        const unsigned char ours[6] = {0x02, 0, 0, 0, 0, 0x0b};
        peer = lwpeer_new(mac, "10.1.0.5", "255.255.255.0", nullptr, 1500, peer_tx, &peer_sent);
        ASSERT_NE(peer, nullptr);
        ASSERT_EQ(lwpeer_arp_add("10.1.0.1", ours), 0);
        ASSERT_EQ(lwpeer_udp_open(peer, PORT), 0);
    }
    void TearDown() override
    {
        if (peer)
            lwpeer_free(peer);
        if (sock)
            sock_release(sock);
        rtnl_lock();
        EXPECT_EQ(dev_set_mtu(b.dev, int(saved_mtu)), 0);
        rtnl_unlock();
        IpTest::TearDown();
    }

    int send(const bytes& data)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = cpu_to_be16(u16(PORT));
        to.sin_addr.s_addr = ip4(10, 1, 0, 5);
        msghdr msg{};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof to;
        kvec iov{const_cast<u8*>(data.data()), data.size()};
        return kernel_sendmsg(sock, &msg, &iov, 1, data.size());
    }
};

TEST_F(IpLwipOutTest, RandomDatagramsReassembleThere)
{
    std::mt19937 rng(29);
    struct trial {
        unsigned mtu;
        size_t len;
    };
    // The edges first (the smallest and largest MTU and datagram, a packet
    // that just fits and one a byte over), then random cases: sizes spread
    // over the whole range and over small multiples of the MTU.
    std::vector<trial> trials = {{68, 1},          {68, LARGEST_UDP}, {1500, LARGEST_UDP}, {1500, 1472},
                                 {1500, 1473},     {576, 548},        {576, 549},          {68, 40},
                                 {68, 41},         {1280, 65000}};
    while (trials.size() < 200) {
        unsigned mtu = 68 + unsigned(rng() % (1500 - 68 + 1));
        size_t len = rng() % 2 ? 1 + rng() % LARGEST_UDP : 1 + rng() % (4 * mtu);
        trials.push_back({mtu, len});
    }
    std::vector<bytes> capture;
    size_t fragmented = 0;
    struct lwpeer_counts before{};
    lwpeer_counts(&before);
    for (size_t i = 0; i < trials.size(); i++) {
        const trial& t = trials[i];
        SCOPED_TRACE(testing::Message() << "case " << i << ": " << t.len << " bytes at MTU " << t.mtu);
        rtnl_lock();
        ASSERT_EQ(dev_set_mtu(b.dev, int(t.mtu)), 0);
        rtnl_unlock();
        bytes data(t.len);
        for (auto& c : data)
            c = u8(rng());
        ASSERT_EQ(send(data), int(t.len));
        std::vector<bytes> frames = b.sent();
        test_nic::data(b.dev).wire.clear();
        test_nic::data(b.dev).wire_queue.clear();

        // What the MTU calls for: every fragment but the last carries the
        // largest multiple of 8 that fits; the last may fill the MTU.
        size_t per = (t.mtu - 20) & ~size_t(7), room = t.mtu - 20, total = t.len + 8;
        size_t want = total <= room ? 1 : 1 + (total - room + per - 1) / per;
        EXPECT_EQ(frames.size(), want);
        for (const auto& f : frames)
            EXPECT_LE(f.size() - 14, t.mtu);
        fragmented += frames.size() > 1;

        for (const auto& f : frames)
            ASSERT_EQ(lwpeer_input(peer, f.data(), f.size()), 0);
        bytes got(LARGEST_UDP + 1);
        char src[16] = {};
        unsigned sport = 0, dport = 0;
        long n = lwpeer_udp_recv(peer, got.data(), got.size(), src, &sport, &dport);
        ASSERT_EQ(n, long(t.len));
        got.resize(size_t(n));
        EXPECT_EQ(got, data);
        EXPECT_STREQ(src, "10.1.0.1");
        EXPECT_EQ(dport, PORT);
        EXPECT_EQ(lwpeer_udp_recv(peer, got.data(), got.size(), src, &sport, &dport), -1);
        capture.insert(capture.end(), frames.begin(), frames.end());
    }
    EXPECT_GT(fragmented, trials.size() / 2);
    struct lwpeer_counts after{};
    lwpeer_counts(&after);
    EXPECT_EQ(after.ip_chkerr - before.ip_chkerr, 0u);
    EXPECT_EQ(after.ip_lenerr - before.ip_lenerr, 0u);
    EXPECT_EQ(after.frag_drop - before.frag_drop, 0u);
    EXPECT_EQ(after.udp_chkerr - before.udp_chkerr, 0u);
    EXPECT_EQ(after.udp_drop - before.udp_drop, 0u);
    // No IPv4 answer (an ICMP error) came back; its ARP announcement may.
    EXPECT_EQ(std::count_if(peer_sent.begin(), peer_sent.end(),
                            [](const bytes& f) { return f.size() > 14 && f[12] == 0x08 && f[13] == 0x00; }),
              0);

    auto verdicts = analyse(capture);
    ASSERT_EQ(verdicts.size(), capture.size());
    size_t bad = size_t(std::count_if(verdicts.begin(), verdicts.end(), [](const std::string& v) { return v != "ok"; }));
    EXPECT_EQ(bad, 0u) << (bad ? *std::find_if(verdicts.begin(), verdicts.end(),
                                               [](const std::string& v) { return v != "ok"; })
                               : std::string());
}

}  // namespace
}  // namespace iptest
