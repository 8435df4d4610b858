// Datagrams exchanged with an independent stack (lwIP) on the test link:
// what it sends is read here unchanged, and what is sent here passes its
// checksum and length checks and arrives unchanged.
#include <random>

#include <orvek/socket_abi.h>

#include "support/lwip/lwip_peer.h"
#include "udp_support.h"

namespace udptest {
namespace {

// Both addresses are unicast with the locally administered bit set. The pair is used in the peer's
// setup and ARP entry and again in the hand-built frames, so keep the two uses in step.
const unsigned char peer_mac[6] = {2, 0, 0, 0, 0, 0x42};
const unsigned char our_mac[6] = {2, 0, 0, 0, 0, 0x01};

// Called for each frame lwIP transmits, with ctx being the fixture's frames vector. The bytes are
// copied so they outlast the call.
void collect(void* ctx, const void* frame, size_t len)
{
    auto* frames = static_cast<std::vector<bytes>*>(ctx);
    const u8* p = static_cast<const u8*>(frame);
    frames->emplace_back(p, p + len);
}

// Nothing moves between the stacks by itself: after each send a test must call deliver_frames()
// for lwIP's output or hand_sent_to_peer() for ours.
class Lwip : public UdpTest {
protected:
    inettest::second_link link;
    std::vector<bytes> frames;
    lwpeer* peer = nullptr;
    void SetUp() override
    {
        UdpTest::SetUp();
        peer = lwpeer_new(peer_mac, "10.9.9.2", "255.255.255.0", nullptr, 1500, collect, &frames);
        ASSERT_NE(peer, nullptr);
        // The static entry lets lwIP address its first datagram at once. An ARP request would go
        // unanswered, since deliver_frames() passes on only IPv4 frames.
        ASSERT_EQ(lwpeer_arp_add("10.9.9.9", our_mac), 0);
    }
    void TearDown() override
    {
        lwpeer_free(peer);
        UdpTest::TearDown();
    }
    // Each frame lwIP sent, without its Ethernet header, as received here.
    void deliver_frames()
    {
        for (const bytes& f : frames) {
            ASSERT_GT(f.size(), 14u);
            // Bytes 12 and 13 are the EtherType; 0x0800 is IPv4.
            if (f[12] != 0x08 || f[13] != 0x00)
                continue;
            inject(bytes(f.begin() + 14, f.end()), link.dev);
        }
        frames.clear();
    }
    // Each datagram sent here, in an Ethernet frame to lwIP.
    void hand_sent_to_peer()
    {
        for (const sent_datagram& d : st().sent) {
            // Ethernet order: destination, source, then EtherType 0x0800, with the datagram from
            // its IPv4 header on.
            bytes f(peer_mac, peer_mac + 6);
            f.insert(f.end(), our_mac, our_mac + 6);
            f.push_back(0x08);
            f.push_back(0x00);
            f.insert(f.end(), d.data.begin(), d.data.end());
            ASSERT_EQ(lwpeer_input(peer, f.data(), f.size()), 0);
        }
        st().sent.clear();
    }
};

TEST_F(Lwip, DatagramsFromThePeerArriveUnchanged)
{
    int fd = udp_socket();
    ASSERT_EQ(bind_in(fd, inettest::second_link::address(), port(5000)), 0);
    std::mt19937 rng(7);
    for (int i = 0; i < 40; i++) {
        SCOPED_TRACE(i);
        // The first datagram is empty, the others 1 to 1472 bytes: 1472 + 8 (UDP) + 20 (IPv4) just
        // fills the 1500-byte MTU, so none needs fragmenting. The fixed seed repeats the same
        // lengths on every run.
        size_t len = i == 0 ? 0 : 1 + rng() % 1472;
        bytes data(len);
        for (u8& b : data)
            b = u8(rng());
        ASSERT_EQ(lwpeer_udp_send(peer, 4000, "10.9.9.9", 5000, data.data(), len), 0);
        deliver_frames();
        bytes got;
        sockaddr_in from{};
        ASSERT_EQ(recv(fd, 2000, 0, &got, nullptr, &from), long(len));
        EXPECT_EQ(got, data);
        EXPECT_EQ(from.sin_addr.s_addr, ip(10, 9, 9, 2));
        EXPECT_EQ(from.sin_port, port(4000));
    }
    EXPECT_EQ(drops_of(fd), 0);
}

TEST_F(Lwip, DatagramsSentHerePassThePeersChecks)
{
    ASSERT_EQ(lwpeer_udp_open(peer, 6000), 0);
    int fd = udp_socket();
    ASSERT_EQ(bind_in(fd, inettest::second_link::address(), port(5000)), 0);
    st().swallow = true;
    struct lwpeer_counts before {};
    // The final checks use differences from this snapshot, so earlier counts don't matter.
    lwpeer_counts(&before);
    sockaddr_in to = sin(ip(10, 9, 9, 2), port(6000));
    std::mt19937 rng(9);
    for (int i = 0; i < 40; i++) {
        SCOPED_TRACE(i);
        size_t len = i == 0 ? 0 : 1 + rng() % 1472;
        bytes data(len);
        for (u8& b : data)
            b = u8(rng());
        // Every fourth datagram corked from two sends, every fifth without
        // a checksum.
        ASSERT_EQ(setsockopt_int(fd, SOL_SOCKET, SO_NO_CHECK, i % 5 == 4), 0);
        // At least two bytes are needed for both halves to be non-empty: 5 splits into 2 and 3.
        // MSG_MORE holds the first half until the second send completes the datagram, hence one
        // entry in sent. Rounds 19 and 39 are both corked and without a checksum.
        if (i % 4 == 3 && len > 1) {
            bytes first(data.begin(), data.begin() + long(len / 2)), second(data.begin() + long(len / 2), data.end());
            ASSERT_EQ(send(fd, first.size(), &to, MSG_MORE, {}, &first), long(first.size()));
            ASSERT_EQ(send(fd, second.size(), &to, 0, {}, &second), long(second.size()));
        } else {
            ASSERT_EQ(send(fd, len, &to, 0, {}, &data), long(len));
        }
        ASSERT_EQ(st().sent.size(), 1u);
        hand_sent_to_peer();
        bytes got(2000);
        char src[16] = {};
        unsigned sport = 0, dport = 0;
        ASSERT_EQ(lwpeer_udp_recv(peer, got.data(), got.size(), src, &sport, &dport), long(len));
        got.resize(len);
        EXPECT_EQ(got, data);
        EXPECT_STREQ(src, "10.9.9.9");
        EXPECT_EQ(sport, 5000u);
        EXPECT_EQ(dport, 6000u);
    }
    struct lwpeer_counts after {};
    lwpeer_counts(&after);
    EXPECT_EQ(after.udp_chkerr, before.udp_chkerr);
    EXPECT_EQ(after.ip_chkerr, before.ip_chkerr);
    // One per round, the empty datagram included.
    EXPECT_EQ(after.udp_recv - before.udp_recv, 40u);
}

}  // namespace
}  // namespace udptest
