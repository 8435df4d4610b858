// Bare ACKs from the control socket: the header a TIME_WAIT minisocket or
// a request answers with, the timestamp option only when there is a peer
// timestamp to echo, and the request's sequence numbers.
#include <orvek/slab.h>

#include "tcp4_support.h"

namespace tcp4test {
namespace {

class BareAck : public Tcp4Test {
protected:
    struct sock* sk = nullptr;
    void SetUp() override
    {
        Tcp4Test::SetUp();
        sk = tcp_to_sk(static_cast<tcp_sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL)));
        ASSERT_NE(sk, nullptr);
        sk->sk_net = &init_net;
        sk->sk_family = AF_INET;
        sk->sk_state = TCP_LISTEN;
    }
    void TearDown() override
    {
        kfree(tcp_sk(sk));
        Tcp4Test::TearDown();
    }
    // The scapy segment as TCP holds it on arrival: network and transport
    // headers set, data at the TCP header, no IP options.
    static sk_buff* arrived(const std::string& name)
    {
        const bytes& pkt = segment(name);
        sk_buff* skb = alloc_skb(unsigned(pkt.size()) + 64, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        skb_reserve(skb, 32);
        std::memcpy(skb_put(skb, unsigned(pkt.size())), pkt.data(), pkt.size());
        skb->dev = init_net.loopback_dev;
        skb_reset_network_header(skb);
        skb_pull(skb, 20);
        skb_reset_transport_header(skb);
        std::memset(&TCP_SKB_CB(skb)->header, 0, sizeof(TCP_SKB_CB(skb)->header));
        return skb;
    }
};

TEST_F(BareAck, TheTimestampOptionOnlyWithAnEcho)
{
    struct ack_case {
        u32 tsval, tsecr;
        size_t hlen;
    };
    const ack_case cases[] = {{0x11223344, 0x55667788, 32}, {0x11223344, 0, 20}};
    for (const ack_case& c : cases) {
        SCOPED_TRACE(c.hlen);
        st().sent.clear();
        sk_buff* skb = arrived("ack");
        tcp_v4_send_ack(sk, skb, 0xa0000001, 0xb0000002, 4321, c.tsval, c.tsecr, 0, 0, 0x10, 0);
        kfree_skb(skb);
        ASSERT_EQ(st().sent.size(), 1u);
        const bytes& r = st().sent[0];
        ASSERT_EQ(r.size(), 20 + c.hlen);
        EXPECT_EQ(r[1], 0x10);  // the TOS asked for
        EXPECT_EQ(be16_at(r, 20), 5999);
        EXPECT_EQ(be16_at(r, 22), 4000);
        EXPECT_EQ(be32_at(r, 24), 0xa0000001u);
        EXPECT_EQ(be32_at(r, 28), 0xb0000002u);
        EXPECT_EQ(r[32], u8((c.hlen / 4) << 4));
        EXPECT_EQ(r[33], TCPHDR_ACK);
        EXPECT_EQ(be16_at(r, 34), 4321);
        EXPECT_EQ(tcp_sum(r), 0xffff);
        if (c.hlen == 32) {
            EXPECT_EQ(be32_at(r, 40), 0x0101080au);
            EXPECT_EQ(be32_at(r, 44), c.tsval);
            EXPECT_EQ(be32_at(r, 48), c.tsecr);
        }
    }
}

TEST_F(BareAck, ARequestIsAnsweredFromItsListener)
{
    auto* req = static_cast<tcp_request_sock*>(kzalloc(sizeof(tcp_request_sock), GFP_KERNEL));
    ASSERT_NE(req, nullptr);
    req->snt_isn = 700;
    req->rcv_nxt = 1001;
    req->rsk_rcv_wnd = 65535 << 2;
    req->rcv_wscale = 2;
    req->ts_recent = 9;
    sk_buff* skb = arrived("ack");
    tcp_v4_reqsk_send_ack(sk, skb, req);
    kfree_skb(skb);
    ASSERT_EQ(st().sent.size(), 1u);
    const bytes& r = st().sent[0];
    ASSERT_EQ(r.size(), 52u);
    EXPECT_EQ(be32_at(r, 24), 701u);
    EXPECT_EQ(be32_at(r, 28), 1001u);
    EXPECT_EQ(be16_at(r, 34), 65535);
    EXPECT_EQ(be32_at(r, 48), 9u);
    EXPECT_EQ(tcp_sum(r), 0xffff);
    kfree(req);
}

}  // namespace
}  // namespace tcp4test
