// UDPv6 sending: datagrams taken at the IPv6 output and read back by the
// protocol analyser (ports, lengths, checksums), corking, UDP-Lite send
// coverage, segmentation limits, hop limit and traffic class from control
// messages, the destination rules and IPv4-mapped peers sent over IPv4.
#include <cstdlib>

#include <orvek/rtnetlink.h>
#include <orvek/scm.h>
#include <orvek/udp_abi.h>

#include "support/tshark.h"
#include "udp6_fixture.h"

namespace udp6test {
namespace {

using testsupport::frame_bytes;

// Runs the packets through tshark and returns one row per packet, its columns in the order of
// fields. Frames are handed over as raw IP, so each must begin at its IP header. The preferences
// turn checksum verification on. The default decode rule treats port 53 as plain data; otherwise
// the payload would be parsed as DNS and data.data would stay empty.
std::vector<std::vector<std::string>> analyse(const std::vector<bytes>& sent, const std::vector<std::string>& fields,
                                              const std::vector<std::string>& decode = {"udp.port==53,data"})
{
    std::vector<frame_bytes> frames(sent.begin(), sent.end());
    return testsupport::tshark_fields(testsupport::LINK_RAW_IP, frames,
                                      {"udp.check_checksum:TRUE", "udplite.check_checksum:TRUE",
                                       "udplite.ignore_checksum_coverage:FALSE"}, fields, decode);
}

// The terminating NUL is not copied, so "hello" gives 5 bytes and sends return the visible length.
bytes text(const char* s) { return bytes(s, s + std::strlen(s)); }

// The buffer has the padded size (CMSG_SPACE) while the header carries the unpadded one
// (CMSG_LEN). The padding lets a caller append a second message directly behind the first and
// still have it found.
std::vector<u8> cmsg_int(int level, int type, int v)
{
    std::vector<u8> b(CMSG_SPACE(sizeof(int)), 0);
    cmsghdr h{u32(CMSG_LEN(sizeof(int))), level, type};
    std::memcpy(b.data(), &h, sizeof(h));
    std::memcpy(b.data() + sizeof(h), &v, sizeof(v));
    return b;
}

TEST_F(Udp6Test, DatagramOnTheWire)
{
    socket* s = udp6_socket();
    ASSERT_EQ(bind6(s, "::", 4000), 0);
    sockaddr_in6 to = sin6("2001:db8::7", 53);
    ASSERT_EQ(send(s, text("hello"), &to), 5);
    ASSERT_EQ(st().sent.size(), 1u);
    auto rows = analyse(st().sent, {"ipv6.src", "ipv6.dst", "ipv6.hlim", "udp.srcport", "udp.dstport", "udp.length",
                                    "udp.checksum.status", "data.data"});
    ASSERT_EQ(rows.size(), 1u);
    // UDP length 13 is the 8-byte header plus 5 bytes of data; checksum status 1 is the analyser's
    // "good", and the last column is "hello" in hex.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"2001:db8::1", "2001:db8::7", "64", "4000", "53", "13", "1",
                                                 "68656c6c6f"}));
    // Hop limit and traffic class from control messages.
    std::vector<u8> ctl = cmsg_int(SOL_IPV6, IPV6_HOPLIMIT, 5);
    std::vector<u8> tc = cmsg_int(SOL_IPV6, IPV6_TCLASS, 0x28);
    ctl.insert(ctl.end(), tc.begin(), tc.end());
    ASSERT_EQ(send(s, text("x"), &to, 0, &ctl), 1);
    // Only the newest packet is analysed, as the list still holds the first datagram.
    rows = analyse({st().sent.back()}, {"ipv6.hlim", "ipv6.tclass", "udp.checksum.status"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "5");
    EXPECT_EQ(std::strtoul(rows[0][1].c_str(), nullptr, 16), 0x28ul);
    EXPECT_EQ(rows[0][2], "1");
}

// Connecting an unbound socket chooses its source; disconnecting forgets
// it, so that the next send chooses again.
TEST_F(Udp6Test, ADisconnectForgetsTheSourceTheConnectChose)
{
    socket* s = udp6_socket();
    sockaddr_in6 to = sin6("2001:db8::7", 53);
    ASSERT_EQ(kernel_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), 0), 0);
    struct sock* sk = s->sk;
    in6_addr chosen = a6("2001:db8::1"), any{};
    // Both copies of the source must be set here, or finding them zero after the disconnect would
    // prove nothing.
    ASSERT_EQ(std::memcmp(sk->sk_v6_rcv_saddr, &chosen, 16), 0);
    ASSERT_EQ(std::memcmp(&inet6_sk(sk)->src_addr, &chosen, 16), 0);
    sockaddr_in6 unspec{};
    // Connecting to AF_UNSPEC is the way to disconnect a datagram socket.
    unspec.sin6_family = AF_UNSPEC;
    ASSERT_EQ(kernel_connect(s, reinterpret_cast<sockaddr*>(&unspec), sizeof(unspec), 0), 0);
    EXPECT_EQ(std::memcmp(sk->sk_v6_rcv_saddr, &any, 16), 0);
    EXPECT_EQ(std::memcmp(&inet6_sk(sk)->src_addr, &any, 16), 0);
    // The port was never bound explicitly, so the disconnect gives it up as well.
    EXPECT_EQ(sk->sk_num, 0);
}

TEST_F(Udp6Test, DestinationRules)
{
    socket* s = udp6_socket();
    sockaddr_in6 to = sin6("2001:db8::7", 53);
    EXPECT_EQ(send(s, text("a"), nullptr), -EDESTADDRREQ);
    // 23 is one byte short of the smallest length taken: 24, a sockaddr_in6 without its 4-byte
    // scope id.
    EXPECT_EQ(send(s, text("a"), &to, 0, nullptr, 23), -EINVAL);
    // One byte cannot even hold the address family.
    EXPECT_EQ(send(s, text("a"), &to, 0, nullptr, 1), -EINVAL);
    sockaddr_in6 port0 = sin6("2001:db8::7", 0);
    EXPECT_EQ(send(s, text("a"), &port0), -EINVAL);
    sockaddr_in6 bad = to;
    bad.sin6_family = 3;
    EXPECT_EQ(send(s, text("a"), &bad), -EINVAL);
    // An RFC 2133 address is long enough.
    EXPECT_EQ(send(s, text("a"), &to, 0, nullptr, 24), 1);
    // :: is this host.
    sockaddr_in6 any = sin6("::", 53);
    EXPECT_EQ(send(s, text("a"), &any), 1);
    ASSERT_FALSE(st().lookups.empty());
    EXPECT_TRUE(ipv6_addr_loopback(&st().lookups.back().daddr));
    // A route failure is the send's error.
    st().lookup_error = -ENETUNREACH;
    EXPECT_EQ(send(s, text("a"), &to), -ENETUNREACH);
    // The injected failure lasts until it is cleared. Left set, it could hide the reason for the
    // last check, which expects the same -ENETUNREACH from the IPv6-only rule.
    st().lookup_error = 0;
    // An IPv6-only socket does not send to a mapped peer.
    socket* v6only = udp6_socket();
    ASSERT_EQ(setopt(v6only, SOL_IPV6, IPV6_V6ONLY, 1), 0);
    sockaddr_in6 mapped = sin6("::ffff:127.0.0.1", 9000);
    EXPECT_EQ(send(v6only, text("a"), &mapped), -ENETUNREACH);
}

// A datagram to ::ffff:127.0.0.1 leaves through IPv4 and arrives at an
// IPv4 socket on loopback.
TEST_F(Udp6Test, MappedPeerOverIpv4)
{
    rtnl_lock();
    net_device* lo = init_net.loopback_dev;
    if (!(lo->flags & IFF_UP)) {
        // Not an ASSERT: that would return from the test with the rtnl lock still held.
        EXPECT_EQ(dev_change_flags(lo, lo->flags | IFF_UP, nullptr), 0);
    }
    rtnl_unlock();
    socket* v4 = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &v4), 0);
    // This socket does not come from udp6_socket, so it is added to the fixture's list by hand.
    socks.push_back(v4);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = cpu_to_be16(9000);
    a.sin_addr.s_addr = cpu_to_be32(0x7f000001);
    ASSERT_EQ(kernel_bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socket* s = udp6_socket();
    sockaddr_in6 mapped = sin6("::ffff:127.0.0.1", 9000);
    ASSERT_EQ(send(s, text("over4"), &mapped), 5);
    // The list records what reaches the IPv6 output; empty means the datagram did not go that way.
    EXPECT_TRUE(st().sent.empty());
    received r = recv(v4);
    ASSERT_EQ(r.result, 5);
    EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "over4");
}

TEST_F(Udp6Test, CorkedSendsBecomeOneDatagram)
{
    socket* s = udp6_socket();
    ASSERT_EQ(bind6(s, "::", 4000), 0);
    sockaddr_in6 to = sin6("2001:db8::7", 53);
    ASSERT_EQ(setopt(s, SOL_UDP, UDP_CORK, 1), 0);
    ASSERT_EQ(send(s, text("abc"), &to), 3);
    // No destination is needed while a datagram is pending: the first send's is kept. Without one
    // pending, the same call on an unconnected socket gives -EDESTADDRREQ.
    ASSERT_EQ(send(s, text("defg"), nullptr), 4);
    EXPECT_TRUE(st().sent.empty());
    // Taking the cork off sends the pending datagram; no further send is needed.
    ASSERT_EQ(setopt(s, SOL_UDP, UDP_CORK, 0), 0);
    // The more-data flag corks one send.
    ASSERT_EQ(send(s, text("12"), &to, MSG_MORE), 2);
    // Without MSG_MORE this send completes the datagram and pushes it out.
    ASSERT_EQ(send(s, text("345"), nullptr), 3);
    ASSERT_EQ(st().sent.size(), 2u);
    auto rows = analyse(st().sent, {"udp.length", "udp.checksum.status", "data.data"});
    ASSERT_EQ(rows.size(), 2u);
    // 8 bytes of header with 3 + 4 of data make 15, and with 2 + 3 make 13; the data is joined in
    // the order of the sends.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"15", "1", "61626364656667"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"13", "1", "3132333435"}));
}

TEST_F(Udp6Test, UdpLiteSendCoverage)
{
    socket* s = udp6_socket(IPPROTO_UDPLITE);
    ASSERT_EQ(bind6(s, "::", 4000), 0);
    // Coverage counts from the start of the UDP-Lite header: 20 is the 8-byte header and the first
    // 12 of the 40 data bytes.
    ASSERT_EQ(setopt(s, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 20), 0);
    sockaddr_in6 to = sin6("2001:db8::7", 53);
    bytes data(40);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = u8(i * 7);
    ASSERT_EQ(send(s, data, &to), 40);
    ASSERT_EQ(st().sent.size(), 1u);
    auto rows = analyse(st().sent, {"ipv6.nxt", "udp.checksum_coverage", "udp.checksum.status", "udp.length"}, {});
    ASSERT_EQ(rows.size(), 1u);
    // 136 is UDP-Lite's protocol number. Its header carries the coverage where UDP has the length,
    // so the 48 (8 + 40) is worked out from the packet's size.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"136", "20", "1", "48"}));
}

TEST_F(Udp6Test, SegmentationLimits)
{
    socket* s = udp6_socket();
    ASSERT_EQ(bind6(s, "::", 4000), 0);
    sockaddr_in6 to = sin6("2001:db8::7", 53);
    ASSERT_EQ(setopt(s, SOL_UDP, UDP_SEGMENT, 100), 0);
    // 129 segments of 100 bytes are too many.
    EXPECT_EQ(send(s, bytes(12900, 1), &to), -EINVAL);
    // 12800 bytes make exactly 128 segments, the most that is taken.
    EXPECT_EQ(send(s, bytes(12800, 1), &to), 12800);
    // A segment that does not fit the route's MTU.
    ASSERT_EQ(setopt(s, SOL_UDP, UDP_SEGMENT, 1460), 0);
    // 1460 bytes of data with 8 of UDP and 40 of IPv6 header make packets of 1508 bytes.
    EXPECT_EQ(send(s, bytes(3000, 1), &to), -EMSGSIZE);
    // No segmentation without checksums.
    ASSERT_EQ(setopt(s, SOL_UDP, UDP_SEGMENT, 100), 0);
    // The segment size is back at 100 first, so that the ten segments below break neither the
    // count nor the MTU limit and only the missing checksum can refuse them.
    ASSERT_EQ(setopt(s, SOL_UDP, UDP_NO_CHECK6_TX, 1), 0);
    EXPECT_EQ(send(s, bytes(1000, 1), &to), -EINVAL);
}

}  // namespace
}  // namespace udp6test
