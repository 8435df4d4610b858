// Retransmission of buffers in the retransmission tree: the acknowledged
// front trimmed, the peer's window (a shut one probed only at snd_una), the
// bookkeeping of a resent buffer, the walk over what is marked lost, and the
// tail loss probe's timeout and choice of segment.
#include "out_fixture.h"


namespace outtest {
namespace {

class Retrans : public OutTest {
protected:
    void SetUp() override
    {
        OutTest::SetUp();
        // The route is always there.
        ops = ipv4_specific;
        ops.rebuild_header = no_rebuild;
        inet_csk(sk)->af_ops = &ops;
        tp->rx_opt.sack_ok = 1;
    }
    // Moves everything queued into the retransmission tree as sent.
    void send_all()
    {
        tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 0, GFP_ATOMIC);
        transmitted().clear();
    }
    // A sent buffer of len bytes at snd_nxt, count set for MSS, in the tree
    // and the send-ordered list.
    sk_buff* sent(u32 len, u8 sacked = 0)
    {
        sk_buff* skb = queue(len);
        __skb_unlink(skb, &sk->sk_write_queue);
        tcp_set_skb_tso_segs(skb, MSS);
        TCP_SKB_CB(skb)->sacked = sacked;
        tcp_rbtree_insert(&tp->tcp_rtx_queue, skb);
        list_add_tail(&skb->tsorted_anchor, &tp->tsorted_sent_queue);
        tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
        tp->packets_out += tcp_skb_pcount(skb);
        return skb;
    }
    inet_connection_sock_af_ops ops;
};

TEST_F(Retrans, TheAcknowledgedFrontIsTrimmedFirst)
{
    sk_buff* skb = sent(MSS);
    tp->snd_una = ISN + 400;
    ASSERT_EQ(__tcp_retransmit_skb(sk, skb, 1), 0);
    ASSERT_EQ(transmitted().size(), 1u);
    EXPECT_EQ(transmitted()[0].seq, ISN + 400);
    EXPECT_EQ(transmitted()[0].end_seq, ISN + MSS);
    EXPECT_EQ(skb->len, MSS - 400);
    EXPECT_TRUE(TCP_SKB_CB(skb)->sacked & TCPCB_EVER_RETRANS);
    // Wholly acknowledged: refused (with a one-time warning).
    tp->snd_una = ISN + MSS + 1;
    EXPECT_EQ(__tcp_retransmit_skb(sk, skb, 1), -EINVAL);
}

TEST_F(Retrans, AnAcknowledgedSynIsDroppedAndItsSequenceSkipped)
{
    sk_buff* skb = sent(MSS);
    // The buffer began with the SYN one sequence number earlier.
    TCP_SKB_CB(skb)->seq = ISN - 1;
    TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_SYN;
    ASSERT_EQ(__tcp_retransmit_skb(sk, skb, 1), 0);
    ASSERT_EQ(transmitted().size(), 1u);
    EXPECT_EQ(transmitted()[0].seq, ISN);
    EXPECT_EQ(transmitted()[0].flags & TCPHDR_SYN, 0);
}

TEST_F(Retrans, TheWindowCutsTheRetransmissionAndAShutOneIsProbedAtTheEdge)
{
    sk_buff* first = sent(3 * MSS);
    sk_buff* second = sent(MSS);
    // 2500 bytes of window: two whole segments of the three.
    tp->snd_wnd = 2500;
    ASSERT_EQ(__tcp_retransmit_skb(sk, first, 3), 0);
    ASSERT_EQ(transmitted().size(), 1u);
    EXPECT_EQ(transmitted()[0].end_seq - transmitted()[0].seq, 2 * MSS);
    EXPECT_EQ(tcp_skb_pcount(first), 2u);
    EXPECT_EQ(tp->packets_out, 4u);
    transmitted().clear();
    // Shut: the segment at snd_una goes as a probe, no other.
    tp->snd_wnd = 0;
    EXPECT_EQ(__tcp_retransmit_skb(sk, second, 1), -EAGAIN);
    EXPECT_TRUE(transmitted().empty());
    ASSERT_EQ(__tcp_retransmit_skb(sk, first, 1), 0);
    ASSERT_EQ(transmitted().size(), 1u);
    EXPECT_EQ(transmitted()[0].seq, ISN);
    EXPECT_EQ(transmitted()[0].end_seq, ISN + MSS);
}

TEST_F(Retrans, AResentBufferIsMarkedAndCounted)
{
    sk_buff* skb = sent(MSS, TCPCB_LOST);
    tp->lost_out = 1;
    // It leaves at 1234567 ms.
    tp->tcp_wstamp_ns = u64(1234567) * 1000000;
    tp->undo_retrans = -1;
    ASSERT_EQ(tcp_retransmit_skb(sk, skb, 1), 0);
    EXPECT_EQ(TCP_SKB_CB(skb)->sacked, TCPCB_LOST | TCPCB_RETRANS);
    EXPECT_EQ(tp->retrans_out, 1u);
    EXPECT_EQ(tp->undo_retrans, 1);
    EXPECT_EQ(tp->total_retrans, 1u);
    EXPECT_EQ(tp->bytes_retrans, MSS);
    EXPECT_EQ(tp->retrans_stamp, 1234567u);
    // A failure keeps the marks but still counts for undo.
    transmit_result() = -ENOBUFS;
    const u32 stamp = tp->retrans_stamp;
    EXPECT_EQ(tcp_retransmit_skb(sk, skb, 1), -ENOBUFS);
    EXPECT_EQ(tp->retrans_out, 1u);
    EXPECT_EQ(tp->undo_retrans, 2);
    EXPECT_EQ(tp->retrans_stamp, stamp);
}

TEST_F(Retrans, TheWalkResendsWhatIsLostWhileTheWindowAllows)
{
    sk_buff* a = sent(MSS);
    sk_buff* b = sent(MSS, TCPCB_LOST);
    sk_buff* c = sent(MSS, TCPCB_SACKED_ACKED);
    sk_buff* d = sent(MSS, TCPCB_LOST);
    sk_buff* e = sent(MSS, TCPCB_LOST);
    tp->sacked_out = 1;
    tp->lost_out = 3;
    // 5 out, 1 SACKed, 3 lost: 1 in flight; room for 2 more.
    tcp_snd_cwnd_set(tp, 3);
    tcp_xmit_retransmit_queue(sk);
    ASSERT_EQ(transmitted().size(), 2u);
    EXPECT_EQ(transmitted()[0].seq, TCP_SKB_CB(b)->seq);
    EXPECT_EQ(transmitted()[1].seq, TCP_SKB_CB(d)->seq);
    EXPECT_EQ(tp->retrans_out, 2u);
    EXPECT_FALSE(TCP_SKB_CB(a)->sacked & TCPCB_RETRANS);
    EXPECT_FALSE(TCP_SKB_CB(c)->sacked & TCPCB_RETRANS);
    EXPECT_FALSE(TCP_SKB_CB(e)->sacked & TCPCB_RETRANS);
    // The hint stays at the first hole, before the next lost one.
    EXPECT_EQ(tp->retransmit_skb_hint, a);
    // A larger window finishes the work and stops there.
    transmitted().clear();
    tcp_snd_cwnd_set(tp, 10);
    tcp_xmit_retransmit_queue(sk);
    ASSERT_EQ(transmitted().size(), 1u);
    EXPECT_EQ(transmitted()[0].seq, TCP_SKB_CB(e)->seq);
    transmitted().clear();
    tcp_xmit_retransmit_queue(sk);
    EXPECT_TRUE(transmitted().empty());
}

TEST_F(Retrans, TheProbeWaitsTwoRttsAndNeverPastTheRto)
{
    init_net.ipv4.sysctl_tcp_early_retrans = 3;
    inet_connection_sock* icsk = inet_csk(sk);
    icsk->rto = 300;
    icsk->rto_min = TCP_RTO_MIN;
    tcp_mstamp_refresh(tp);
    sk_buff* skb = sent(MSS);
    skb->tstamp = s64(tp->tcp_mstamp) * 1000;
    struct probe_case {
        const char* what;
        u32 srtt_ms;
        bool two_out;
        u32 sent_ago_ms;
        bool advancing;
        unsigned long want;
    };
    const probe_case cases[] = {
        {"one segment: 2 srtt + the minimum RTO", 100, false, 0, false, 20 + 20},
        {"several: 2 srtt + 2 ms", 100, true, 0, false, 21},
        {"no RTT yet: 1 s", 0, false, 0, false, 100},
        {"the RTO comes first", 400, true, 2500, false, 50},
        {"advancing the RTO: its whole length", 1400, true, 2900, true, 281},
    };
    for (const auto& c : cases) {
        tp->srtt_us = c.srtt_ms * 1000 * 8;
        tp->packets_out = c.two_out ? 2 : 1;
        tp->tcp_mstamp = u64(skb->tstamp) / 1000 + u64(c.sent_ago_ms) * 1000;
        tp->tcp_clock_cache = tp->tcp_mstamp * 1000;
        tp->tcp_wstamp_ns = 0;
        ASSERT_TRUE(tcp_schedule_loss_probe(sk, c.advancing)) << c.what;
        EXPECT_EQ(icsk->pending, ICSK_TIME_LOSS_PROBE) << c.what;
        EXPECT_EQ(icsk->timeout - jiffies, c.want) << c.what;
    }
    // Not without SACK, nor in recovery, nor with the setting off.
    tp->rx_opt.sack_ok = 0;
    EXPECT_FALSE(tcp_schedule_loss_probe(sk, false));
    tp->rx_opt.sack_ok = 1;
    icsk->ca_state = TCP_CA_Recovery;
    EXPECT_FALSE(tcp_schedule_loss_probe(sk, false));
    icsk->ca_state = TCP_CA_Open;
    init_net.ipv4.sysctl_tcp_early_retrans = 0;
    EXPECT_FALSE(tcp_schedule_loss_probe(sk, false));
}

TEST_F(Retrans, AProbeSendsNewDataOrTheLastSegmentOnce)
{
    // New data fits the window: it probes.
    sent(MSS);
    queue(MSS);
    tcp_snd_cwnd_set(tp, 1);
    tcp_send_loss_probe(sk);
    ASSERT_EQ(transmitted().size(), 1u);
    EXPECT_EQ(transmitted()[0].seq, ISN + MSS);
    EXPECT_EQ(tp->tlp_high_seq, ISN + 2 * MSS);
    EXPECT_EQ(tp->tlp_retrans, 0);
    // A second probe event while one is out sends nothing.
    transmitted().clear();
    tcp_send_loss_probe(sk);
    EXPECT_TRUE(transmitted().empty());
}

TEST_F(Retrans, WithoutNewDataTheProbeResendsOnlyTheLastSegment)
{
    sent(MSS);
    sk_buff* last = sent(3 * MSS);
    tcp_send_loss_probe(sk);
    ASSERT_EQ(transmitted().size(), 1u);
    EXPECT_EQ(transmitted()[0].seq, ISN + 3 * MSS);
    EXPECT_EQ(transmitted()[0].end_seq, ISN + 4 * MSS);
    EXPECT_EQ(tcp_skb_pcount(last), 2u);
    EXPECT_EQ(tp->tlp_retrans, 1);
    EXPECT_EQ(tp->tlp_high_seq, ISN + 4 * MSS);
    // The split of a sent buffer keeps the count in flight.
    EXPECT_EQ(tp->packets_out, 4u);
}

}  // namespace
}  // namespace outtest
