// ACK processing: the acceptable range of old ACKs, ACKs of unsent data,
// the send-window update rule, cleaning the retransmit queue, the RTT
// estimator and its timeout, the zero-window probe, the pacing rate and
// send-buffer growth.
#include "input_fixture.h"

namespace inputtest {
namespace {

int cong_avoid_calls;
u32 cong_avoid_acked;
void count_cong_avoid(struct sock*, u32, u32 acked)
{
    cong_avoid_calls++;
    cong_avoid_acked = acked;
}
tcp_congestion_ops test_ca = {.ssthresh = half_ssthresh, .cong_avoid = count_cong_avoid};

class AckTest : public InputTest {
protected:
    void SetUp() override
    {
        InputTest::SetUp();
        inet_csk(sk)->ca_ops = &test_ca;
        cong_avoid_calls = 0;
        tp->snd_una = 100000;
        tp->snd_nxt = tp->write_seq = 100000;
        tp->max_window = 60000;
        tp->bytes_acked = 1000000;
        tp->snd_wnd = 60000;
        tp->snd_wl1 = 5000;
        tp->mss_cache = 1000;
        tcp_snd_cwnd_set(tp, 10);
        tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
        tp->rx_opt.sack_ok = 0;
        tp->tcp_mstamp = 50'000'000;
    }
    void TearDown() override
    {
        purge_sent(sk);
        inet_csk(sk)->ca_ops = nullptr;
        InputTest::TearDown();
    }
    sk_buff* sent(unsigned len, u64 t, u8 sacked = 0) { return queue_sent(sk, len, t, sacked); }
    int ack(u32 ack_seq, int flag = ACKF_SLOWPATH, u16 window = 60000, u32 seq = 5000)
    {
        seg s;
        s.seq = seq;
        s.ack = ack_seq;
        s.window = window;
        sk_buff* skb = make_seg(s);
        int r = tcp_ack(sk, skb, flag);
        kfree_skb(skb);
        return r;
    }
};

TEST_F(AckTest, OldAndUnsentAcks)
{
    sent(1000, 49'000'000);
    struct row {
        const char* name;
        u64 bytes_acked;
        s32 ack_off;  // from snd_una
        int flag;
        int result;
        int challenges;
    } rows[] = {
        {"one window back", 1000000, -60000, ACKF_SLOWPATH, 0, 0},
        {"a byte further", 1000000, -60001, ACKF_SLOWPATH, -int(SKB_DROP_REASON_TCP_TOO_OLD_ACK), 1},
        {"no challenge asked", 1000000, -60001, ACKF_SLOWPATH | ACKF_NO_CHALLENGE,
         -int(SKB_DROP_REASON_TCP_TOO_OLD_ACK), 0},
        {"early: bytes acked narrow it", 500, -500, ACKF_SLOWPATH, 0, 0},
        {"early: a byte beyond", 500, -501, ACKF_SLOWPATH, -int(SKB_DROP_REASON_TCP_TOO_OLD_ACK), 1},
        {"unsent data", 1000000, 1001, ACKF_SLOWPATH, -int(SKB_DROP_REASON_TCP_ACK_UNSENT_DATA), 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tcptest::engine() = {};
        tp->last_oow_ack_time = 0;
        tp->bytes_acked = r.bytes_acked;
        EXPECT_EQ(ack(tp->snd_una + u32(r.ack_off), r.flag), r.result);
        EXPECT_EQ(acks(), r.challenges);
        EXPECT_EQ(tp->snd_una, 100000u);
        EXPECT_EQ(tp->packets_out, 1u);
    }
    EXPECT_EQ(ack(tp->snd_nxt), 1);
    EXPECT_EQ(tp->snd_una, 101000u);
}

TEST_F(AckTest, WindowUpdateRule)
{
    struct row {
        const char* name;
        u32 seq;
        u16 window;
        u32 snd_wnd;
    } rows[] = {
        {"older seq", 4999, 50000, 60000},
        {"same seq, smaller", 5000, 50000, 60000},
        {"same seq, larger", 5000, 61000, 61000},
        {"same seq, zero", 5000, 0, 0},
        {"newer seq, smaller", 5001, 40000, 40000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tp->snd_wnd = 60000;
        tp->snd_wl1 = 5000;
        EXPECT_EQ(ack(tp->snd_una, ACKF_SLOWPATH, r.window, r.seq), 1);
        EXPECT_EQ(tp->snd_wnd, r.snd_wnd);
        EXPECT_EQ(tp->snd_wl1, r.snd_wnd != 60000 ? r.seq : 5000u);
    }
    // A larger window than ever seen raises max_window; the scale applies
    // except on a SYN.
    tp->rx_opt.snd_wscale = 2;
    EXPECT_EQ(ack(tp->snd_una, ACKF_SLOWPATH, 30000, 6000), 1);
    EXPECT_EQ(tp->snd_wnd, 120000u);
    EXPECT_EQ(tp->max_window, 120000u);
}

TEST_F(AckTest, CleaningTheQueueAndTheEstimator)
{
    // Two segments sent 100 ms and 50 ms ago.
    sent(1000, 49'900'000);
    sent(1000, 49'950'000);
    tp->srtt_us = 0;
    EXPECT_EQ(ack(101000), 1);
    EXPECT_EQ(tp->packets_out, 1u);
    EXPECT_EQ(tp->snd_una, 101000u);
    EXPECT_EQ(tp->srtt_us, 800000u);
    EXPECT_EQ(tp->mdev_us, 200000u);
    EXPECT_EQ(tp->rttvar_us, 200000u);
    EXPECT_EQ(inet_csk(sk)->rto, 30u);
    EXPECT_EQ(tcp_min_rtt(tp), 100000u);
    EXPECT_EQ(cong_avoid_calls, 1);
    EXPECT_TRUE(inet_csk(sk)->pending == ICSK_TIME_RETRANS);
    // A lower second sample: srtt falls by an eighth of the difference,
    // the deviation moves only after the excess is divided by 8.
    EXPECT_EQ(ack(102000), 1);
    EXPECT_EQ(tp->packets_out, 0u);
    EXPECT_EQ(tp->srtt_us, 750000u);
    EXPECT_EQ(tp->mdev_us, 200000u);
    EXPECT_EQ(inet_csk(sk)->rto, 30u);
    // Nothing left in flight: the retransmission timer stops.
    EXPECT_EQ(inet_csk(sk)->pending, 0);
}

// The urgent pointer follows snd_una when the ACK reaches it, also from
// the old snd_una itself (an active open starts with it on the SYN's
// sequence); one beyond the ACK stays, and so does one already behind.
TEST_F(AckTest, UrgentPointerFollowsTheAck)
{
    struct row {
        const char* name;
        s32 up_off;  // from snd_una before the ACK
        u32 after;
    } rows[] = {
        {"on the old snd_una", 0, 101000},
        {"inside the acknowledged range", 500, 101000},
        {"on the ACK", 1000, 101000},
        {"beyond the ACK", 1500, 101500},
        {"behind the old snd_una", -10, 99990},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        purge_sent(sk);
        tp->snd_una = 100000;
        tp->snd_nxt = tp->write_seq = 100000;
        tp->packets_out = 0;
        sent(1000, 49'900'000);
        sent(1000, 49'950'000);
        tp->snd_up = 100000 + u32(r.up_off);
        EXPECT_EQ(ack(101000), 1);
        EXPECT_EQ(tp->snd_una, 101000u);
        EXPECT_EQ(tp->snd_up, r.after);
    }
}

TEST_F(AckTest, EstimatorRows)
{
    struct row {
        const char* name;
        u32 srtt, mdev, mdev_max, rttvar;
        long sample;
        u32 srtt2, mdev2;
        u32 rto;
    } rows[] = {
        {"first 100 ms", 0, 0, 0, 0, 100000, 800000, 200000, 30},
        {"first 1 ms: the minimum RTO rules", 0, 0, 0, 0, 1000, 8000, 2000, 21},
        {"falling by 40 ms", 800000, 200000, 200000, 200000, 60000, 760000, 190000, 30},
        // The excess over a quarter of the deviation counts an eighth.
        {"falling by 80 ms", 800000, 20000, 200000, 200000, 20000, 720000, 29375, 29},
        {"rising by 40 ms", 800000, 200000, 200000, 200000, 140000, 840000, 190000, 31},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tp->srtt_us = r.srtt;
        tp->mdev_us = r.mdev;
        tp->mdev_max_us = r.mdev_max;
        tp->rttvar_us = r.rttvar;
        tp->rtt_seq = tp->snd_nxt;
        rate_sample rs{};
        EXPECT_TRUE(tcp_ack_update_rtt(sk, ACKF_DATA_ACKED, r.sample, -1, r.sample, &rs));
        EXPECT_EQ(tp->srtt_us, r.srtt2);
        EXPECT_EQ(tp->mdev_us, r.mdev2);
        EXPECT_EQ(inet_csk(sk)->rto, r.rto);
        EXPECT_EQ(rs.rtt_us, r.sample);
    }
    // No sample: nothing changes.
    rate_sample rs{};
    tp->rx_opt.saw_tstamp = 0;
    EXPECT_FALSE(tcp_ack_update_rtt(sk, ACKF_DATA_ACKED, -1, -1, -1, &rs));
    // A timestamp gives one where the send times cannot (Karn).
    tp->rx_opt.saw_tstamp = 1;
    tp->rx_opt.rcv_tsecr = u32(tp->tcp_mstamp / 1000) - 70;
    tp->srtt_us = 0;
    EXPECT_TRUE(tcp_ack_update_rtt(sk, ACKF_DATA_ACKED, -1, -1, -1, &rs));
    EXPECT_EQ(tp->srtt_us, 8u * 70000);
    EXPECT_FALSE(tcp_ack_update_rtt(sk, ACKF_WIN_UPDATE, -1, -1, -1, &rs));
}

TEST_F(AckTest, RtoCeiling)
{
    tp->srtt_us = 8u * 200'000'000;  // 200 s
    tp->mdev_us = tp->mdev_max_us = tp->rttvar_us = 1000;
    tp->rtt_seq = tp->snd_nxt;
    rate_sample rs{};
    EXPECT_TRUE(tcp_ack_update_rtt(sk, ACKF_DATA_ACKED, 200'000'000, -1, 200'000'000, &rs));
    EXPECT_EQ(inet_csk(sk)->rto, TCP_RTO_MAX);
}

TEST_F(AckTest, RetransmittedDataGivesNoSendTimeSample)
{
    sent(1000, 49'900'000, TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS);
    tp->srtt_us = 0;
    tp->rx_opt.saw_tstamp = 0;
    EXPECT_EQ(ack(101000), 1);
    EXPECT_EQ(tp->srtt_us, 0u);
    EXPECT_EQ(tp->retrans_out, 0u);
    EXPECT_EQ(tp->packets_out, 0u);
}

TEST_F(AckTest, ZeroWindowProbe)
{
    // Unsent data beyond a shut window, nothing in flight.
    sk_buff* skb = alloc_skb(100, GFP_KERNEL);
    TCP_SKB_CB(skb)->seq = tp->snd_una;
    TCP_SKB_CB(skb)->end_seq = tp->snd_una + 100;
    __skb_queue_tail(&sk->sk_write_queue, skb);
    tp->write_seq = tp->snd_una + 100;
    inet_connection_sock* icsk = inet_csk(sk);
    struct row {
        u8 backoff;
        unsigned long when;
    } rows[] = {{3, 240}, {12, TCP_RTO_MAX}};
    for (const auto& r : rows) {
        icsk->rto = 30;
        icsk->backoff = r.backoff;
        unsigned long before = jiffies;
        EXPECT_EQ(ack(tp->snd_una, ACKF_SLOWPATH, 0, 5001), 1);
        EXPECT_EQ(icsk->pending, ICSK_TIME_PROBE0);
        long delay = long(icsk->timeout - before);  // a tick may pass meanwhile
        EXPECT_GE(delay, long(r.when) - 1) << int(r.backoff);
        EXPECT_LE(delay, long(r.when)) << int(r.backoff);
    }
    // The window opens: the probe stops.
    EXPECT_EQ(ack(tp->snd_una, ACKF_SLOWPATH, 1000, 5002), 1);
    EXPECT_EQ(icsk->pending, 0);
    EXPECT_EQ(icsk->backoff, 0);
    __skb_unlink(skb, &sk->sk_write_queue);
    kfree_skb(skb);
}

TEST_F(AckTest, PacingRate)
{
    ns->ipv4.sysctl_tcp_pacing_ss_ratio = 200;
    ns->ipv4.sysctl_tcp_pacing_ca_ratio = 120;
    sk->sk_max_pacing_rate = ~0ul;
    tp->mss_cache = 1448;
    tp->srtt_us = 80000;
    tcp_snd_cwnd_set(tp, 10);
    tp->snd_ssthresh = 100;
    tcp_update_pacing_rate(sk);
    EXPECT_EQ(u64(sk->sk_pacing_rate), 1448ull * 80000 * 200 * 10 / 80000);  // twice a window per srtt
    tp->snd_ssthresh = 20;  // congestion avoidance
    tcp_update_pacing_rate(sk);
    EXPECT_EQ(u64(sk->sk_pacing_rate), 1448ull * 80000 * 120 * 10 / 80000);
    sk->sk_max_pacing_rate = 5000;
    tcp_update_pacing_rate(sk);
    EXPECT_EQ(sk->sk_pacing_rate, 5000ul);
}

TEST_F(AckTest, SendBufferGrowth)
{
    ns->ipv4.sysctl_tcp_wmem[2] = 4 << 20;
    tp->rx_opt.mss_clamp = 1460;
    tp->mss_cache = 1448;
    tp->reordering = 3;
    tcp_snd_cwnd_set(tp, 20);
    sk->sk_sndbuf = 16384;
    tcp_sndbuf_expand(sk);
    // (2048 + 192) per segment, 20 segments, twice.
    EXPECT_EQ(sk->sk_sndbuf, 2 * 20 * (2048 + 192));
    ns->ipv4.sysctl_tcp_wmem[2] = 50000;
    sk->sk_sndbuf = 16384;
    tcp_sndbuf_expand(sk);
    EXPECT_EQ(sk->sk_sndbuf, 50000);
}

}  // namespace
}  // namespace inputtest
