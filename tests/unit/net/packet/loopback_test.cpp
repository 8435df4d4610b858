// Packet sockets on the loopback device: a frame sent by one socket is seen
// by a tap going out and coming back in (once with outgoing frames
// ignored), and datagram sockets get the link-layer address and auxiliary
// data of the looped frame.
#include "packet_support.h"

#include <orvek/net_namespace.h>

namespace pkttest {
namespace {

class PacketLoopbackTest : public SockTest {
protected:
    net_device* lo = nullptr;
    bool was_up = false;
    void SetUp() override
    {
        SockTest::SetUp();
        lo = init_net.loopback_dev;
        ASSERT_NE(lo, nullptr);
        was_up = lo->flags & IFF_UP;
        dptest::rtnl lock;
        if (!was_up) {
            ASSERT_EQ(dev_open(lo, nullptr), 0);
        }
    }
    void TearDown() override
    {
        SockTest::TearDown();
        dptest::rtnl lock;
        if (!was_up)
            dev_close(lo);
    }
    int sock(int type, u16 proto)
    {
        int fd = int(call(sys_socket, {unsigned(AF_PACKET), unsigned(type), unsigned(htons_(proto))}));
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    long bind_lo(int fd, u16 proto)
    {
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons_(proto);
        a.sll_ifindex = lo->ifindex;
        put(ADDR, a);
        return call(sys_bind, {unsigned(fd), ADDR, sizeof(a)});
    }
    long send_frame(int fd, const bytes& f)
    {
        put_bytes(DATA, f.data(), f.size());
        return call(sys_sendto, {unsigned(fd), DATA, unsigned(f.size()), 0, 0, 0});
    }
    // The packet types of every frame waiting on a socket, drained.
    std::vector<int> drain(int fd, std::vector<bytes>* data = nullptr)
    {
        std::vector<int> types;
        for (;;) {
            put<int>(ALEN, 64);
            long n = call(sys_recvfrom, {unsigned(fd), DATA, 4096, MSG_DONTWAIT, ADDR, ALEN});
            if (n < 0)
                break;
            types.push_back(get<sockaddr_ll>(ADDR).sll_pkttype);
            if (data) {
                std::string d = get_str(DATA, size_t(n));
                data->push_back(bytes(d.begin(), d.end()));
            }
        }
        return types;
    }
};

TEST_F(PacketLoopbackTest, tap_sees_the_frame_sent_and_received)
{
    int sender = sock(SOCK_RAW, 0);
    int tap = sock(SOCK_RAW, P_ALL);
    int quiet = sock(SOCK_RAW, P_ALL);
    int dgram = sock(SOCK_DGRAM, 0);
    ASSERT_EQ(bind_lo(sender, 0x88b5), 0);
    ASSERT_EQ(bind_lo(tap, P_ALL), 0);
    ASSERT_EQ(bind_lo(quiet, P_ALL), 0);
    ASSERT_EQ(bind_lo(dgram, 0x88b5), 0);
    int one = 1;
    put(INT, one);
    ASSERT_EQ(call(sys_setsockopt, {unsigned(quiet), SOL_PACKET, PACKET_OPT_IGNORE_OUTGOING, INT, 4}), 0);
    // A local experimental EtherType, to the loopback's own (zero) address.
    bytes f = dptest::eth_frame(bytes(6, 0), bytes(6, 0), 0x88b5, dptest::payload_of(50));
    ASSERT_EQ(send_frame(sender, f), long(f.size()));
    settle();
    std::vector<bytes> seen;
    EXPECT_EQ(drain(tap, &seen), (std::vector<int>{PACKET_OUTGOING, PACKET_HOST}));
    EXPECT_EQ(seen, (std::vector<bytes>{f, f}));
    EXPECT_EQ(drain(quiet), std::vector<int>{PACKET_HOST});
    // The sender's own hook gets the frame coming back in, not going out.
    EXPECT_EQ(drain(sender), std::vector<int>{PACKET_HOST});
    std::vector<bytes> payload;
    EXPECT_EQ(drain(dgram, &payload), std::vector<int>{PACKET_HOST});
    ASSERT_EQ(payload.size(), 1u);
    EXPECT_EQ(payload[0], bytes(f.begin() + 14, f.end()));
}

}  // namespace
}  // namespace pkttest
