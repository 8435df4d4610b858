// IPv4 forwarding from wire A to wire B: the TTL rule, the checksum update
// with its end-around carry, the path MTU of DF packets (reassembled ones
// by their largest fragment), fragmentation on output, redirects, and the
// analyser's reading of every frame that leaves.
#include <orvek/bottom_half.h>
#include <orvek/net.h>
#include <orvek/rcupdate.h>

#include "ip_support.h"

namespace iptest {
namespace {

class IpForwardTest : public IpTest {
protected:
    void SetUp() override
    {
        IpTest::SetUp();
        saved_mtu = b.dev->mtu;
    }
    void TearDown() override
    {
        WRITE_ONCE(b.dev->mtu, saved_mtu);
        IpTest::TearDown();
    }
    unsigned saved_mtu = 0;

    // A packet straight into the forwarding input, as routing hands it on.
    int forward(sk_buff* skb)
    {
        skb_dst_set_noref(skb, &rts().fwd.dst);
        std::memset(IPCB(skb), 0, sizeof(ip4_skb_cb));
        skb->transport_header = u16(skb->network_header + (ip_hdr(skb)->version_ihl & 0xf) * 4);
        local_bh_disable();
        rcu_read_lock();
        int r = ip_forward(skb);
        rcu_read_unlock();
        local_bh_enable();
        return r;
    }
};

TEST_F(IpForwardTest, TtlRules)
{
    // TTL 1: not forwarded, time exceeded to the sender.
    EXPECT_EQ(receive(frame("fwd_ttl1"), a.dev), NET_RX_DROP);
    EXPECT_TRUE(b.sent().empty());
    EXPECT_EQ(st().drops, std::vector<int>{SKB_DROP_REASON_IP_INHDR});
    auto errs = icmp();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].type, ICMP_TIME_EXCEEDED);
    EXPECT_EQ(errs[0].code, ICMP_EXC_TTL);

    // TTL 2: leaves with TTL 1, a checksum that verifies, the same payload.
    EXPECT_EQ(receive(frame("fwd_ttl2"), a.dev), NET_RX_SUCCESS);
    auto out = b.sent_ip();
    ASSERT_EQ(out.size(), 1u);
    ipv4_view v = view(out[0]);
    EXPECT_EQ(v.ttl, 1u);
    EXPECT_TRUE(v.csum_ok);
    EXPECT_EQ(v.payload, view(frame("fwd_ttl2")).payload);
    // The next hop's address and this host's on wire B.
    EXPECT_EQ(b.sent()[0][5], 0x05);
    EXPECT_EQ(b.sent()[0][11], 0x0b);
    EXPECT_EQ(analyse(b.sent()), std::vector<std::string>{"ok"});
    EXPECT_TRUE(icmp().empty());
}

TEST_F(IpForwardTest, ChecksumFeffBecomesZero)
{
    const bytes& in = frame("fwd_feff");
    ASSERT_EQ(in[10], 0xfe);
    ASSERT_EQ(in[11], 0xff);
    EXPECT_EQ(receive(in, a.dev), NET_RX_SUCCESS);
    auto out = b.sent_ip();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][10], 0x00);
    EXPECT_EQ(out[0][11], 0x00);
    EXPECT_TRUE(view(out[0]).csum_ok);
    EXPECT_EQ(analyse(b.sent()), std::vector<std::string>{"ok"});
}

TEST_F(IpForwardTest, PathMtuOfDfPackets)
{
    WRITE_ONCE(b.dev->mtu, 1280u);
    // With DF: fragmentation needed, carrying the MTU.
    EXPECT_EQ(receive(frame("fwd_df1400"), a.dev), NET_RX_DROP);
    EXPECT_TRUE(b.sent().empty());
    EXPECT_EQ(st().drops, std::vector<int>{SKB_DROP_REASON_PKT_TOO_BIG});
    auto errs = icmp();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].type, ICMP_DEST_UNREACH);
    EXPECT_EQ(errs[0].code, ICMP_FRAG_NEEDED);
    EXPECT_EQ(errs[0].info_host, 1280u);

    // Without DF: forwarded in fragments that reassemble to the packet.
    EXPECT_EQ(receive(frame("fwd_nodf1400"), a.dev), NET_RX_SUCCESS);
    auto out = b.sent_ip();
    ASSERT_EQ(out.size(), 2u);
    ipv4_view f0 = view(out[0]), f1 = view(out[1]);
    EXPECT_EQ(f0.tot_len, 1276u);  // 1256 payload bytes: 1260 cut to a multiple of 8
    EXPECT_TRUE(f0.mf);
    EXPECT_FALSE(f1.mf);
    EXPECT_EQ(f1.offset, 1256u);
    bytes whole = f0.payload;
    whole.insert(whole.end(), f1.payload.begin(), f1.payload.end());
    EXPECT_EQ(whole, view(frame("fwd_nodf1400")).payload);
    EXPECT_EQ(f0.id, f1.id);
    EXPECT_EQ(analyse(b.sent()), (std::vector<std::string>{"ok", "ok"}));
}

TEST_F(IpForwardTest, AReassembledDfPacketIsMeasuredByItsLargestFragment)
{
    WRITE_ONCE(b.dev->mtu, 1300u);
    const struct {
        const char* name;
        u16 max_frag_len;
        bool refused;
    } cases[] = {
        {"largest fragment above the MTU", 1400, true},
        {"largest fragment within the MTU", 1300, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        b.sent().clear();
        sk_buff* skb = rx_skb(frame("fwd_df1400"), a.dev);
        skb->ignore_df = 1;  // as reassembly leaves it
        skb_dst_set_noref(skb, &rts().fwd.dst);
        std::memset(IPCB(skb), 0, sizeof(ip4_skb_cb));
        IPCB(skb)->max_frag_len = c.max_frag_len;
        local_bh_disable();
        rcu_read_lock();
        int r = ip_forward(skb);
        rcu_read_unlock();
        local_bh_enable();
        auto errs = icmp();
        if (c.refused) {
            EXPECT_EQ(r, NET_RX_DROP);
            ASSERT_EQ(errs.size(), 1u);
            EXPECT_EQ(errs[0].code, ICMP_FRAG_NEEDED);
            EXPECT_EQ(errs[0].info_host, 1300u);
            EXPECT_TRUE(b.sent().empty());
        } else {
            EXPECT_TRUE(errs.empty());
            // Refragmented, never beyond the largest fragment.
            auto out = b.sent_ip();
            ASSERT_EQ(out.size(), 2u);
            for (auto& f : out)
                EXPECT_LE(f.size(), 1300u);
            EXPECT_EQ(analyse(b.sent()), (std::vector<std::string>{"ok", "ok"}));
        }
    }
}

TEST_F(IpForwardTest, PacketsNotForThisHostOrOwnedAreNotForwarded)
{
    sk_buff* skb = rx_skb(frame("fwd_ttl2"), a.dev, PACKET_OTHERHOST);
    EXPECT_EQ(forward(skb), NET_RX_DROP);
    EXPECT_EQ(st().drops, std::vector<int>{SKB_DROP_REASON_NOT_SPECIFIED});
    EXPECT_TRUE(b.sent().empty());
    EXPECT_TRUE(icmp().empty());
}

TEST_F(IpForwardTest, FramesFromTheWireReachTheIpv4Layer)
{
    // An Ethernet frame to wire A's address, received by the NIC and handed
    // up through the IPv4 packet type: forwarded out of wire B.
    bytes f = {0x02, 0, 0, 0, 0, 0x0a, 0x02, 0, 0, 0, 0x99, 0x02, 0x08, 0x00};
    const bytes& pkt = frame("fwd_ttl2");
    f.insert(f.end(), pkt.begin(), pkt.end());
    ASSERT_TRUE(test_nic::receive(a.dev, 0, f));
    test_nic::run_pending();
    auto out = b.sent_ip();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(view(out[0]).ttl, 1u);
    EXPECT_EQ(view(out[0]).payload, view(pkt).payload);
    EXPECT_EQ(analyse(b.sent()), std::vector<std::string>{"ok"});
}

TEST_F(IpForwardTest, RouterAlertPacketsGoToTheirSockets)
{
    socket* raw = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_RAW, 253, &raw), 0);
    // No socket asked: forwarded.
    EXPECT_EQ(receive(frame("ra"), a.dev), NET_RX_SUCCESS);
    EXPECT_EQ(b.sent().size(), 1u);
    // A router-alert socket of protocol 253: delivered to it, not forwarded.
    ASSERT_EQ(ip_ra_control(raw->sk, 1, nullptr), 0);
    EXPECT_EQ(receive(frame("ra"), a.dev), NET_RX_SUCCESS);
    EXPECT_EQ(b.sent().size(), 1u);
    EXPECT_EQ(st().raw_queued, std::vector<struct sock*>{raw->sk});
    // A packet without the option is forwarded as usual.
    EXPECT_EQ(receive(frame("fwd_ttl2"), a.dev), NET_RX_SUCCESS);
    EXPECT_EQ(b.sent().size(), 2u);
    EXPECT_EQ(ip_ra_control(raw->sk, 0, nullptr), 0);
    rcu_barrier();
    sock_release(raw);
    EXPECT_TRUE(st().drops.empty());
}

TEST_F(IpForwardTest, RedirectsOnlyWithoutASourceRoute)
{
    in_device* in_dev = __in_dev_get_rtnl(a.dev);
    ASSERT_NE(in_dev, nullptr);
    ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, 1);
    ipv4_devconf_set(init_net.ipv4.devconf_all, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, 1);
    static_neigh(b.dev, ip4(10, 1, 0, 9), 0x09);
    st().doredirect = true;

    EXPECT_EQ(receive(frame("fwd_ttl2"), a.dev), NET_RX_SUCCESS);
    EXPECT_EQ(st().redirects, 1);
    EXPECT_EQ(receive(frame("fwd_lsrr"), a.dev), NET_RX_SUCCESS);
    EXPECT_EQ(st().redirects, 1);
    // This host is not the route's current hop: the packet goes on to its
    // destination with the option untouched.
    auto out = b.sent_ip();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(bytes(out[1].begin() + 16, out[1].begin() + 20), (bytes{10, 1, 0, 5}));
    EXPECT_EQ(out[1][22], 4);
    EXPECT_TRUE(view(out[1]).csum_ok);
    EXPECT_EQ(analyse(b.sent()), (std::vector<std::string>{"ok", "ok"}));

    ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, 0);
    ipv4_devconf_set(init_net.ipv4.devconf_all, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, 0);
    EXPECT_TRUE(st().drops.empty());
}

}  // namespace
}  // namespace iptest
