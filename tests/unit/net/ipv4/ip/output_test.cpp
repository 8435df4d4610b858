// IPv4 output headers: a connected socket's DF bit by path-MTU mode and
// route lock, its TTL and identification; routed replies without a
// connection (the SYN-ACK rule); a connected socket without a route.
#include <orvek/bottom_half.h>
#include <orvek/errno.h>
#include <orvek/inet_sock.h>
#include <orvek/net.h>

#include "af_inet_internal.h"
#include "ip_support.h"

namespace iptest {
namespace {

class IpOutputTest : public IpTest {
protected:
    socket* sock = nullptr;
    struct sock* sk = nullptr;
    flowi_any fl{};
    ipv4_flow& fl4 = fl.ip4;

    void SetUp() override
    {
        IpTest::SetUp();
        // A raw socket of protocol 6 stands for the transport: TCP's header
        // rules apply by protocol number.
        ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_RAW, 6, &sock), 0);
        sk = sock->sk;
        sk->sk_daddr = ip4(10, 1, 0, 5);
        inet_sk(sk)->inet_saddr = ip4(10, 1, 0, 1);
        fl4.saddr = ip4(10, 1, 0, 1);
        fl4.daddr = ip4(10, 1, 0, 5);
    }
    void TearDown() override
    {
        rts().fwd_metrics.metrics[RTAX_LOCK - 1] = 0;
        sock_release(sock);
        IpTest::TearDown();
    }

    sk_buff* payload(size_t n)
    {
        sk_buff* skb = alloc_skb(unsigned(n) + 128, GFP_KERNEL);
        skb_reserve(skb, 128);
        std::memset(skb_put(skb, unsigned(n)), 0x5a, n);
        skb_reset_transport_header(skb);
        return skb;
    }
};

TEST_F(IpOutputTest, AConnectedSocketsDfBitByModeAndLock)
{
    const struct {
        const char* name;
        u8 mode;
        bool locked;
        bool df;
    } cases[] = {
        {"want on an unlocked route", IP_PMTUDISC_WANT, false, true},
        {"want on a route with a locked MTU", IP_PMTUDISC_WANT, true, false},
        {"don't", IP_PMTUDISC_DONT, false, false},
        {"do on a locked route", IP_PMTUDISC_DO, true, true},
    };
    dst_hold(&rts().fwd.dst);
    sk_dst_set(sk, &rts().fwd.dst);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inet_sk(sk)->pmtudisc = c.mode;
        rts().fwd_metrics.metrics[RTAX_LOCK - 1] = c.locked ? 1u << RTAX_MTU : 0;
        local_bh_disable();
        EXPECT_EQ(ip_queue_xmit(sk, payload(100), &fl), 0);
        local_bh_enable();
    }
    sk_dst_set(sk, nullptr);
    auto out = b.sent_ip();
    ASSERT_EQ(out.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        ipv4_view v = view(out[i]);
        EXPECT_EQ(v.df, cases[i].df) << cases[i].name;
        EXPECT_EQ(v.tot_len, 120u);
        EXPECT_EQ(v.proto, 6u);
        EXPECT_EQ(v.ttl, unsigned(init_net.ipv4.sysctl_ip_default_ttl));
        // A connected socket numbers its packets from its own counter.
        if (i) {
            EXPECT_EQ(v.id, view(out[i - 1]).id + 1);
        }
    }
    EXPECT_EQ(analyse(b.sent()), (std::vector<std::string>(4, "ok")));
}

TEST_F(IpOutputTest, ASocketsOwnTtlBeforeTheRoutes)
{
    dst_hold(&rts().fwd.dst);
    sk_dst_set(sk, &rts().fwd.dst);
    inet_sk(sk)->uc_ttl = 7;
    local_bh_disable();
    EXPECT_EQ(ip_queue_xmit(sk, payload(10), &fl), 0);
    local_bh_enable();
    sk_dst_set(sk, nullptr);
    auto out = b.sent_ip();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(view(out[0]).ttl, 7u);
}

TEST_F(IpOutputTest, RoutedRepliesWithoutAConnection)
{
    const struct {
        const char* name;
        size_t len;  // with the header
        u8 mode;
        bool df;
    } cases[] = {
        {"a 68-byte SYN-ACK", 68, IP_PMTUDISC_DONT, true},
        {"a 200-byte reply from a socket that does not discover", 200, IP_PMTUDISC_DONT, false},
        {"a 200-byte reply from a socket with mode do", 200, IP_PMTUDISC_DO, true},
    };
    for (const auto& c : cases) {
        inet_sk(sk)->pmtudisc = c.mode;
        sk_buff* skb = payload(c.len - 20);
        skb_dst_set_noref(skb, &rts().fwd.dst);
        local_bh_disable();
        EXPECT_EQ(ip_build_and_send_pkt(skb, sk, ip4(10, 1, 0, 1), ip4(10, 1, 0, 5), nullptr, 0), 0) << c.name;
        local_bh_enable();
    }
    auto out = b.sent_ip();
    ASSERT_EQ(out.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        ipv4_view v = view(out[i]);
        EXPECT_EQ(v.df, cases[i].df) << cases[i].name;
        EXPECT_EQ(v.tot_len, cases[i].len) << cases[i].name;
        if (cases[i].df) {
            EXPECT_EQ(v.id, 0u) << cases[i].name;
        }
    }
    EXPECT_EQ(analyse(b.sent()), (std::vector<std::string>(3, "ok")));
}

TEST_F(IpOutputTest, AConnectedSocketWithoutARoute)
{
    sk->sk_daddr = ip4(192, 0, 2, 77);
    fl4.daddr = sk->sk_daddr;
    local_bh_disable();
    EXPECT_EQ(ip_queue_xmit(sk, payload(10), &fl), -EHOSTUNREACH);
    local_bh_enable();
    EXPECT_EQ(st().drops, std::vector<int>{SKB_DROP_REASON_IP_OUTNOROUTES});
    EXPECT_TRUE(b.sent().empty());
}

// A reply without a socket (a TCP reset or ACK from the control socket):
// routed by the FIB through wire B's address, its checksum folded into the
// transport header, with and without a flow hash.
TEST_F(IpOutputTest, UnicastRepliesWithoutASocket)
{
    // Wire B's address 10.1.0.1/24 comes from the fixture.
    // The received packet the reply answers: 10.1.0.5:4000 -> 10.1.0.1:5000.
    sk_buff* in = rx_skb(frame("fwd_ttl2"), b.dev);
    ip_hdr(in)->daddr = ip4(10, 1, 0, 1);
    in->transport_header = u16(in->network_header + 20);
    std::memset(IPCB(in), 0, sizeof(ip4_skb_cb));

    // A UDP-like header (ports swapped, length 20) and 12 data bytes; the
    // checksum goes to word 8.
    u8 reply[20] = {0x13, 0x88, 0x0f, 0xa0, 0x00, 0x14, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    const struct {
        const char* name;
        u32 txhash;
    } cases[] = {{"with a flow hash", 0x1234567}, {"without", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ip_reply_params arg{};
        arg.iov[0].iov_base = reply;
        arg.iov[0].iov_len = sizeof reply;
        arg.csumoffset = 8;
        arg.csum = 0;
        arg.tos = 0x10;
        local_bh_disable();
        ip_send_unicast_reply(sk, in, &IPCB(in)->opt, ip4(10, 1, 0, 5), ip4(10, 1, 0, 1), &arg, sizeof reply, 0,
                              c.txhash);
        local_bh_enable();
    }
    kfree_skb(in);
    auto out = b.sent_ip();
    ASSERT_EQ(out.size(), 2u);
    for (auto& p : out) {
        ipv4_view v = view(p);
        EXPECT_EQ(v.tot_len, 40u);
        EXPECT_EQ(v.proto, 17u);
        EXPECT_EQ(p[1], 0x10);
        EXPECT_EQ(bytes(p.begin() + 12, p.begin() + 20), (bytes{10, 1, 0, 1, 10, 1, 0, 5}));
        // The folded sum of the data is stored where the transport wants it:
        // the data with it sums to 0xffff.
        EXPECT_EQ(csum16(p.data() + 20, 20), 0);
    }
    EXPECT_EQ(analyse(b.sent()), (std::vector<std::string>(2, "ok")));
}

}  // namespace
}  // namespace iptest
