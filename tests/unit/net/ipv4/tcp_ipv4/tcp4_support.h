// The base of the TCP-over-IPv4 tests: the AF_INET tests' sockets and user
// memory, scapy segments injected as if received on loopback, recorded
// drops with their reasons and a copy of every datagram handed to the IPv4
// layer's local output (kept from the wire). TCP's receive record, tables and
// control socket are set up once when start-up has not done it.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/etherdevice.h>
#include <orvek/fcntl.h>
#include <orvek/ip.h>
#include <orvek/net.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>
#include <orvek/tcp.h>

#include "inet_fixture.h"
#include "support/hex_frames.h"
#include "support/python_oracle.h"
#include "tcp_internal.h"

namespace tcp4test {

using namespace orvek;
using bytes = std::vector<u8>;
using inettest::ip;
using inettest::port;

inline const bytes& segment(const std::string& name)
{
    static const std::map<std::string, bytes> m = testsupport::load_hex_frames(ORVEK_TCP_SEGMENTS);
    auto it = m.find(name);
    EXPECT_NE(it, m.end()) << name;
    static const bytes none;
    return it == m.end() ? none : it->second;
}

// A segment from 127.0.0.2:sport to 127.0.0.1:dport that the segment
// oracle builds with scapy while the test runs (when it carries the
// sequence numbers of a live connection): flags in scapy's letters, len
// bytes of payload.
struct oracle_segment {
    u16 sport, dport;
    std::string flags;
    u32 seq, ack;
    unsigned len = 0;
};
inline std::vector<bytes> oracle_segments(const std::vector<oracle_segment>& segs)
{
    std::vector<std::string> lines;
    for (const oracle_segment& g : segs)
        lines.push_back(std::to_string(g.sport) + " " + std::to_string(g.dport) + " " + g.flags + " " +
                        std::to_string(g.seq) + " " + std::to_string(g.ack) + " " + std::to_string(g.len) + " - -");
    std::vector<bytes> out;
    for (const std::string& h : testsupport::python_oracle(ORVEK_PYTHON3, ORVEK_SEGMENT_ORACLE, lines))
        out.push_back(testsupport::oracle_unhex(h));
    return out;
}

// A kernel TCP socket bound to addr:p (SO_REUSEADDR's and SO_REUSEPORT's
// bits as asked), or null with the error in *err.
inline socket* bound_tcp_socket(be32 addr, u16 p, int* err, bool reuse = false, bool reuseport = false)
{
    socket* so = nullptr;
    *err = sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &so);
    if (*err)
        return nullptr;
    so->sk->sk_reuse = reuse ? 1 : 0;
    so->sk->sk_reuseport = reuseport ? 1 : 0;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = port(p);
    sin.sin_addr.s_addr = addr;
    *err = kernel_bind(so, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    if (*err) {
        sock_release(so);
        return nullptr;
    }
    return so;
}

// Connects without waiting: -EINPROGRESS once the SYN is out.
inline int connect_nonblock(socket* so, be32 addr, u16 p)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = port(p);
    sin.sin_addr.s_addr = addr;
    return kernel_connect(so, reinterpret_cast<sockaddr*>(&sin), sizeof(sin), O_NONBLOCK);
}

struct state {
    bool recording = false;
    std::vector<int> drops;  // reasons other than "consumed", in order
    std::vector<bytes> sent;  // from the IPv4 header on, as they would leave
};
state& st();

// The one's-complement sum of a TCP segment with its IPv4 pseudo-header:
// 0xffff when its checksum is right.
inline u16 tcp_sum(const bytes& d)
{
    size_t ihl = size_t(d[0] & 0x0f) * 4;
    u32 sum = 0;
    for (size_t i = 12; i < 20; i += 2)
        sum += u32(d[i] << 8 | d[i + 1]);
    sum += 6 + u32(d.size() - ihl);
    for (size_t i = ihl; i < d.size(); i += 2)
        sum += u32(d[i] << 8 | (i + 1 < d.size() ? d[i + 1] : 0));
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(sum);
}
inline u32 be32_at(const bytes& d, size_t off)
{
    return u32(d[off]) << 24 | u32(d[off + 1]) << 16 | u32(d[off + 2]) << 8 | d[off + 3];
}
inline u16 be16_at(const bytes& d, size_t off) { return u16(d[off] << 8 | d[off + 1]); }

// An ICMP message of type and code, as the ICMP layer hands it to TCP,
// quoting our segment from 127.0.0.1:sport to 127.0.0.2:4000 with seq and
// the quoted IPv4 header's TTL: what tcp_v4_err returned.
inline int icmp_to_tcp(int type, int code, u16 sport, u32 seq, u32 info = 0, u8 ttl = 64)
{
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    EXPECT_NE(skb, nullptr);
    if (!skb)
        return -ENOMEM;
    u8* icmp = static_cast<u8*>(skb_put(skb, 8 + 28));
    std::memset(icmp, 0, 8 + 28);
    icmp[0] = u8(type);
    icmp[1] = u8(code);
    u8* q = icmp + 8;
    q[0] = 0x45;
    q[8] = ttl;
    q[9] = 6;
    const u8 src[4] = {127, 0, 0, 1}, dst[4] = {127, 0, 0, 2};
    std::memcpy(q + 12, src, 4);
    std::memcpy(q + 16, dst, 4);
    q[20] = u8(sport >> 8);
    q[21] = u8(sport);
    q[22] = 4000 >> 8;
    q[23] = 4000 & 0xff;
    q[24] = u8(seq >> 24);
    q[25] = u8(seq >> 16);
    q[26] = u8(seq >> 8);
    q[27] = u8(seq);
    skb_reset_transport_header(skb);
    skb_pull(skb, 8);
    skb->dev = init_net.loopback_dev;
    local_bh_disable();
    int r = tcp_v4_err(skb, info);
    local_bh_enable();
    consume_skb(skb);
    return r;
}

class Tcp4Test : public inettest::InetTest {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override
    {
        inettest::InetTest::SetUp();
        st() = state{};
        st().recording = true;
        // Segments from 127.0.0.2 arrive on loopback without a route, as
        // from another host: the loopback network must be routable as a
        // source.
        rtnl_lock();
        in_device* in_dev = __in_dev_get_rtnl(init_net.loopback_dev);
        ASSERT_NE(in_dev, nullptr);
        IN_DEV_CONF_SET(in_dev, ROUTE_LOCALNET, 1);
        rtnl_unlock();
    }
    void TearDown() override
    {
        st().recording = false;
        inettest::InetTest::TearDown();
    }

    // The segment as received by loopback.
    static void inject(const bytes& pkt, u8 pkt_type = PACKET_HOST)
    {
        sk_buff* skb = alloc_skb(unsigned(pkt.size()) + 64, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        skb_reserve(skb, 32);
        std::memcpy(skb_put(skb, unsigned(pkt.size())), pkt.data(), pkt.size());
        skb->dev = init_net.loopback_dev;
        skb->protocol = cpu_to_be16(ETH_P_IP);
        skb->pkt_type = pkt_type;
        skb_reset_network_header(skb);
        skb_reset_mac_header(skb);
        local_bh_disable();
        netif_receive_skb(skb);
        local_bh_enable();
    }
};

}  // namespace tcp4test
