// The receive routine of an established connection: header prediction for
// a pure ACK and for in-order data, and the slow path's checksum and flag
// checks ahead of validation.
#include "input_fixture.h"

namespace inputtest {
namespace {

class EstablishedTest : public InputTest {
protected:
    void SetUp() override
    {
        InputTest::SetUp();
        tp->tcp_header_len = sizeof(tcphdr);
        tp->snd_wnd = 65535;
        tp->rx_opt.snd_wscale = 0;
        tcp_fast_path_check(sk);
        jiffies = 2000 * HZ;
    }
    int drops() const { return atomic_read(&sk->sk_drops); }
};

TEST_F(EstablishedTest, PredictedPureAckAndData)
{
    ASSERT_NE(tp->pred_flags, be32(0));
    seg s;
    s.seq = tp->rcv_nxt;
    s.ack = tp->snd_una;
    tp->rcv_tstamp = 0;
    tcp_rcv_established(sk, make_seg(s));
    EXPECT_EQ(tp->rcv_tstamp, tcp_jiffies32());  // the ACK was processed
    EXPECT_EQ(drops(), 0);

    // In-order data with room in the forward allocation: queued directly.
    sk->sk_forward_alloc = 1 << 20;
    s.payload = 300;
    tcp_rcv_established(sk, make_seg(s));
    EXPECT_EQ(tp->rcv_nxt, 1300u);
    EXPECT_EQ(tp->snd_wl1, 1000u);
    EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 1u);
    EXPECT_TRUE(inet_csk_ack_scheduled(sk));
    // The next one merges into the tail.
    s.seq = tp->rcv_nxt;
    tcp_rcv_established(sk, make_seg(s));
    EXPECT_EQ(tp->rcv_nxt, 1600u);
    EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 1u);
    EXPECT_EQ(drops(), 0);
}

TEST_F(EstablishedTest, SlowPathChecks)
{
    struct row {
        const char* name;
        u8 flags;
        bool bad_csum;
        int drops;
        u32 rcv_nxt;
    } rows[] = {
        {"PSH and FIN alone", TCPHDR_PSH | TCPHDR_FIN, false, 1, 1000},
        {"a bad checksum", TCPHDR_ACK | TCPHDR_PSH, true, 1, 1000},
        {"data past the prediction (PSH differs only)", TCPHDR_ACK | TCPHDR_PSH, false, 0, 1100},
        {"URG takes the slow path", TCPHDR_ACK | TCPHDR_URG, false, 0, 1100},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        establish(sk);
        skb_queue_purge(&sk->sk_receive_queue);
        tp->tcp_header_len = sizeof(tcphdr);
        tcp_fast_path_check(sk);
        int drops0 = drops();
        seg s;
        s.flags = r.flags;
        s.seq = tp->rcv_nxt;
        s.ack = tp->snd_una;
        s.payload = 100;
        sk_buff* skb = make_seg(s);
        if (r.bad_csum) {
            skb->ip_summed = CHECKSUM_NONE;
            skb->csum = 0;
            tcp_hdr(skb)->check = be16(0x1234);
        }
        tcp_rcv_established(sk, skb);
        EXPECT_EQ(drops(), drops0 + r.drops);
        EXPECT_EQ(tp->rcv_nxt, r.rcv_nxt);
    }
}

}  // namespace
}  // namespace inputtest
