// The send loop's decisions, in the order it takes them: the congestion
// window's quota, the peer's window with the split point, Nagle and cork,
// segmentation deferral, FIN and loss-probe exceptions; the window restart
// after idle and the chronographs.
#include <orvek/delay.h>
#include <orvek/timekeeping.h>

#include "out_fixture.h"

namespace outtest {
namespace {

using Write = OutTest;

std::vector<u32> pcounts()
{
    std::vector<u32> v;
    for (const auto& s : transmitted())
        v.push_back(s.pcount);
    return v;
}

TEST_F(Write, TheQuotaIsHalfTheWindowAtMostSoTwoBurstsAreInFlight)
{
    // cwnd 10 with 4 in flight: 5 now (not 6).
    in_flight(4);
    queue(10 * MSS);
    tp->tcp_wstamp_ns = ktime_get_ns();
    EXPECT_FALSE(tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 0, GFP_ATOMIC));
    ASSERT_EQ(pcounts(), (std::vector<u32>{5}));
    EXPECT_EQ(transmitted()[0].seq, ISN);
    EXPECT_EQ(transmitted()[0].end_seq, ISN + 5 * MSS);
    // The last free segment waits for an ACK right after a burst (the
    // departure clock did not move), and leaves once the burst is older than
    // 1 ms (the board's clock moves by its ticks).
    EXPECT_TRUE(tp->is_cwnd_limited);
    udelay(20000);
    EXPECT_FALSE(tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 0, GFP_ATOMIC));
    ASSERT_EQ(pcounts(), (std::vector<u32>{5, 1}));
    EXPECT_EQ(transmitted()[1].end_seq, ISN + 6 * MSS);
    EXPECT_EQ(tp->snd_nxt, ISN + 6 * MSS);
    EXPECT_EQ(tp->packets_out, 10u);
    // The rest waits in the write queue, split at what left.
    ASSERT_NE(tcp_send_head(sk), nullptr);
    EXPECT_EQ(TCP_SKB_CB(tcp_send_head(sk))->seq, ISN + 6 * MSS);
    EXPECT_EQ(tcp_skb_pcount(tcp_send_head(sk)), 4u);
}

TEST_F(Write, AFinGoesOutPastAFullWindowAndALossProbeTakesOneSegment)
{
    in_flight(10);
    queue(500);
    EXPECT_FALSE(tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 0, GFP_ATOMIC));
    EXPECT_TRUE(transmitted().empty());
    // A loss probe goes out with the window full.
    EXPECT_FALSE(tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 2, GFP_ATOMIC));
    ASSERT_EQ(transmitted().size(), 1u);
    EXPECT_EQ(transmitted()[0].end_seq, ISN + 500);
    transmitted().clear();
    // The FIN of a closing connection leaves whatever the window.
    queue(0, true);
    EXPECT_FALSE(tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 0, GFP_ATOMIC));
    ASSERT_EQ(transmitted().size(), 1u);
    EXPECT_EQ(transmitted()[0].flags & TCPHDR_FIN, TCPHDR_FIN);
    EXPECT_EQ(transmitted()[0].end_seq, ISN + 501);
}

TEST_F(Write, NagleHoldsAShortSegmentOnlyBehindAnUnacknowledgedSmallOne)
{
    struct nagle_case {
        const char* what;
        int nonagle;
        bool small_in_flight;
        u32 len;
        bool sent;
    };
    const nagle_case cases[] = {
        {"cork, nothing in flight", TCP_NAGLE_CORK, false, 100, false},
        {"cork, a full segment", TCP_NAGLE_CORK, false, MSS, true},
        {"Nagle, nothing in flight", 0, false, 100, true},
        {"Nagle, a small segment unacknowledged", 0, true, 100, false},
        {"Nagle, a full segment", 0, true, MSS, true},
        {"no delay", TCP_NAGLE_OFF, true, 100, true},
        {"push", TCP_NAGLE_PUSH | TCP_NAGLE_CORK, true, 100, true},
    };
    for (const auto& c : cases) {
        tcp_write_queue_purge(sk);
        transmitted().clear();
        tp->snd_una = tp->snd_up = tp->snd_nxt = tp->write_seq = ISN;
        tp->packets_out = 0;
        if (c.small_in_flight) {
            // 100 bytes sent and unacknowledged.
            tp->snd_una = tp->snd_up = ISN - 100;
            tp->snd_sml = ISN;
            in_flight(1);
        }
        queue(c.len);
        bool stalled = tcp_write_xmit(sk, MSS, c.nonagle, 0, GFP_ATOMIC);
        EXPECT_EQ(transmitted().size(), c.sent ? 1u : 0u) << c.what;
        // Held with nothing in flight: the caller must arm the probe timer.
        EXPECT_EQ(stalled, !c.sent && !c.small_in_flight) << c.what;
        if (c.sent && c.len < MSS) {
            EXPECT_EQ(tp->snd_sml, ISN + c.len) << c.what;
        }
    }
}

TEST_F(Write, ThePeersWindowCutsTheBurstAndCorkKeepsItWhole)
{
    struct window_case {
        const char* what;
        int nonagle;
        u32 first_len;
    };
    // 2500 bytes of window for 5000 queued: the whole window, or with cork
    // only its full segments.
    const window_case cases[] = {
        {"no delay", TCP_NAGLE_OFF, 2500},
        {"Nagle, nothing in flight", 0, 2500},
        {"cork", TCP_NAGLE_CORK, 2000},
    };
    for (const auto& c : cases) {
        tcp_write_queue_purge(sk);
        transmitted().clear();
        tp->snd_una = tp->snd_nxt = tp->write_seq = ISN;
        tp->packets_out = 0;
        tp->snd_wnd = 2500;
        tp->chrono_type = TCP_CHRONO_UNSPEC;
        queue(5000);
        tcp_write_xmit(sk, MSS, c.nonagle, 0, GFP_ATOMIC);
        ASSERT_EQ(transmitted().size(), 1u) << c.what;
        EXPECT_EQ(transmitted()[0].end_seq - transmitted()[0].seq, c.first_len) << c.what;
        // Stopped by the peer's window: its chronograph runs.
        EXPECT_EQ(tp->chrono_type, TCP_CHRONO_RWND_LIMITED) << c.what;
    }
}

TEST_F(Write, DeferralWaitsForOneAckWhenLittleFitsAndItIsDueSoon)
{
    init_net.ipv4.sysctl_tcp_tso_win_divisor = 0;
    // Send times one srtt in the past need a clock past it: the board's
    // virtual time moves on by the wait.
    udelay(50000);
    ASSERT_GE(ktime_get_ns(), 50'000'000u);
    struct defer_case {
        const char* what;
        u32 in_flight;
        bool ack_due_soon;
        bool recent_send;
        std::vector<u32> sent;
    };
    const defer_case cases[] = {
        {"3 segments fit, ACK due", 7, true, true, {}},
        {"4 segments fit: more than 3", 6, true, true, {4}},
        {"3 segments fit, ACK far", 7, false, true, {3}},
        {"3 segments fit, last send old", 7, true, false, {3}},
    };
    for (const auto& c : cases) {
        tcp_write_queue_purge(sk);
        transmitted().clear();
        tp->snd_una = tp->snd_nxt = tp->write_seq = ISN;
        tp->srtt_us = 10000 << 3;
        // The oldest unacknowledged segment, sent one srtt ago (or just
        // now: its ACK is then 10 ms away).
        sk_buff* head = tcp_stream_alloc_skb(sk, GFP_KERNEL, true);
        ASSERT_NE(head, nullptr);
        sk_wmem_queued_add(sk, int(head->truesize));
        sk_mem_charge(sk, int(head->truesize));
        TCP_SKB_CB(head)->seq = ISN - 1000;
        TCP_SKB_CB(head)->end_seq = ISN;
        const u64 now = ktime_get_ns();
        head->tstamp = s64(c.ack_due_soon ? now - 10'000'000 : now);
        tcp_rbtree_insert(&tp->tcp_rtx_queue, head);
        in_flight(c.in_flight);
        queue(8 * MSS);
        tp->tcp_wstamp_ns = c.recent_send ? ktime_get_ns() : 0;
        tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 0, GFP_ATOMIC);
        EXPECT_EQ(pcounts(), c.sent) << c.what;
        if (c.sent.empty()) {
            EXPECT_TRUE(tp->is_cwnd_limited) << c.what;
        }
    }
    init_net.ipv4.sysctl_tcp_tso_win_divisor = 0;
}

TEST_F(Write, AFailedTransmissionStopsTheLoopAndKeepsTheData)
{
    queue(3 * MSS);
    transmit_result() = -ENOBUFS;
    tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 0, GFP_ATOMIC);
    EXPECT_EQ(tp->snd_nxt, ISN);
    EXPECT_EQ(tp->packets_out, 0u);
    ASSERT_NE(tcp_send_head(sk), nullptr);
    EXPECT_EQ(TCP_SKB_CB(tcp_send_head(sk))->seq, ISN);
}

TEST_F(Write, AfterIdleTheWindowHalvesPerRtoDownToTheRestartWindow)
{
    struct restart_case {
        u32 cwnd;
        s32 idle;
        u32 want;
    };
    // rto 100 jiffies; the restart window is the initial 10.
    const restart_case cases[] = {
        {40, 150, 20}, {40, 250, 10}, {40, 1000, 10}, {40, 100, 40}, {8, 1000, 8},
    };
    inet_csk(sk)->rto = 100;
    for (const auto& c : cases) {
        tcp_snd_cwnd_set(tp, c.cwnd);
        tp->snd_ssthresh = 5;
        tp->snd_cwnd_used = 3;
        tcp_cwnd_restart(sk, c.idle);
        EXPECT_EQ(tcp_snd_cwnd(tp), c.want) << c.cwnd << " " << c.idle;
        // The threshold keeps three quarters of the window it had.
        EXPECT_EQ(tp->snd_ssthresh, c.cwnd / 2 + c.cwnd / 4 > 5 ? c.cwnd / 2 + c.cwnd / 4 : 5u);
        EXPECT_EQ(tp->snd_cwnd_used, 0u);
    }
}

TEST_F(Write, AMoreSpecificChronographTakesOverAndBusyTimeAccumulates)
{
    tp->chrono_type = TCP_CHRONO_UNSPEC;
    tp->chrono_stat[0] = tp->chrono_stat[1] = tp->chrono_stat[2] = 0;
    queue(100);
    tcp_chrono_start(sk, TCP_CHRONO_BUSY);
    EXPECT_EQ(tp->chrono_type, TCP_CHRONO_BUSY);
    tp->chrono_start -= 7;
    tcp_chrono_start(sk, TCP_CHRONO_SNDBUF_LIMITED);
    EXPECT_EQ(tp->chrono_type, TCP_CHRONO_SNDBUF_LIMITED);
    EXPECT_GE(tp->chrono_stat[TCP_CHRONO_BUSY - 1], 7u);
    // A lower one does not take over.
    tcp_chrono_start(sk, TCP_CHRONO_RWND_LIMITED);
    EXPECT_EQ(tp->chrono_type, TCP_CHRONO_SNDBUF_LIMITED);
    // Stopping the current one with data queued falls back to busy; with
    // both queues empty, to none.
    tcp_chrono_stop(sk, TCP_CHRONO_SNDBUF_LIMITED);
    EXPECT_EQ(tp->chrono_type, TCP_CHRONO_BUSY);
    tcp_write_queue_purge(sk);
    tp->write_seq = tp->snd_nxt;
    tcp_chrono_stop(sk, TCP_CHRONO_RWND_LIMITED);
    EXPECT_EQ(tp->chrono_type, TCP_CHRONO_UNSPEC);
}

}  // namespace
}  // namespace outtest

namespace outtest {
namespace {

TEST_F(Write, TrimmingAnAcknowledgedFrontGivesWholeFreePagesBack)
{
    sk_buff* skb = queue(3 * PAGE_SIZE);
    // The queued data's charge, taken from the protocol's pages.
    if (sk->sk_forward_alloc < 0)
        sk_forced_mem_schedule(sk, -sk->sk_forward_alloc);
    ASSERT_EQ(tcp_trim_head(sk, skb, 2 * PAGE_SIZE), 0);
    EXPECT_EQ(skb->len, PAGE_SIZE);
    EXPECT_EQ(TCP_SKB_CB(skb)->seq, ISN + 2 * PAGE_SIZE);
    // Two pages' worth came free: they go back, not kept as forward
    // allocation.
    EXPECT_LT(sk->sk_forward_alloc, int(PAGE_SIZE));
}

TEST_F(OutTest, PacingSpacesDeparturesByLengthOverRateAfterTenSegments)
{
    struct pace_case {
        const char* what;
        u8 status;
        unsigned long rate;
        u32 segs_out;
        u64 credit_ns;
        u64 want_advance_ns;
    };
    // 1000 bytes at 1 MB/s: 1 ms each; waiting earns up to half of it.
    const pace_case cases[] = {
        {"paced", SK_PACING_NEEDED, 1'000'000, 10, 0, 1'000'000},
        {"some credit", SK_PACING_NEEDED, 1'000'000, 10, 300'000, 700'000},
        {"credit caps at half", SK_PACING_NEEDED, 1'000'000, 10, 2'000'000, 500'000},
        {"below ten segments", SK_PACING_NEEDED, 1'000'000, 9, 0, 0},
        {"unlimited rate", SK_PACING_NEEDED, ~0ul, 10, 0, 0},
        {"a discipline paces", SK_PACING_NONE, 1'000'000, 10, 0, 0},
    };
    sk_buff* skb = queue(1000);
    for (const auto& c : cases) {
        sk->sk_pacing_status = c.status;
        sk->sk_pacing_rate = c.rate;
        tp->data_segs_out = c.segs_out;
        const u64 prior = 5'000'000'000ull;
        tp->tcp_wstamp_ns = prior + c.credit_ns;
        tcp_update_skb_after_send(sk, skb, prior);
        EXPECT_EQ(tp->tcp_wstamp_ns - (prior + c.credit_ns), c.want_advance_ns) << c.what;
        // Whatever the pacing, the buffer is the latest sent.
        EXPECT_EQ(tp->tsorted_sent_queue.prev, &skb->tsorted_anchor) << c.what;
    }
    list_del_init(&skb->tsorted_anchor);
    sk->sk_pacing_status = SK_PACING_NONE;
}

}  // namespace
}  // namespace outtest

namespace outtest {
namespace {

TEST_F(OutTest, TheSmallQueueLimitHoldsAFlowWithSeveralSegmentsBelow)
{
    // Two sent buffers in the retransmission tree.
    for (int i = 0; i < 2; i++) {
        sk_buff* skb = queue(MSS);
        __skb_unlink(skb, &sk->sk_write_queue);
        tcp_rbtree_insert(&tp->tcp_rtx_queue, skb);
        tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
    }
    sk_buff* next = queue(MSS);
    const unsigned long two_buffers = 2ul * next->truesize;
    struct tsq_case {
        const char* what;
        u8 status;
        unsigned long rate;
        unsigned factor;
        unsigned long below;  // bytes below TCP
        bool hold;
    };
    const tsq_case cases[] = {
        {"unpaced: the output-bytes setting", SK_PACING_NONE, ~0ul, 0, 1u << 20, false},
        {"unpaced, over it", SK_PACING_NONE, ~0ul, 0, (1u << 20) + 1, true},
        {"twice the limit for retransmissions", SK_PACING_NONE, ~0ul, 1, (1u << 20) + 1, false},
        {"paced slowly: two buffers", SK_PACING_NEEDED, 100'000, 0, two_buffers, false},
        {"paced slowly, over two buffers", SK_PACING_NEEDED, 100'000, 0, two_buffers + 1, true},
        {"paced fast: a millisecond of data, past the setting", SK_PACING_NEEDED, 1ul << 31, 0, (1u << 20) + 1, false},
    };
    for (const auto& c : cases) {
        sk->sk_pacing_status = c.status;
        sk->sk_pacing_rate = c.rate;
        clear_bit(TSQ_THROTTLED, &sk->sk_tsq_flags);
        refcount_set(&sk->sk_wmem_alloc, unsigned(c.below));
        EXPECT_EQ(tcp_small_queue_check(sk, next, c.factor), c.hold) << c.what;
        EXPECT_EQ(test_bit(TSQ_THROTTLED, &sk->sk_tsq_flags), c.hold) << c.what;
    }
    // With at most one segment below, nothing would wake the flow: send.
    sk_buff* first = tcp_rtx_queue_head(sk);
    rb_erase(&first->rbnode, &tp->tcp_rtx_queue);
    sk->sk_pacing_status = SK_PACING_NONE;
    refcount_set(&sk->sk_wmem_alloc, (1u << 20) + 1);
    EXPECT_FALSE(tcp_small_queue_check(sk, next, 0));
    tcp_rbtree_insert(&tp->tcp_rtx_queue, first);
    refcount_set(&sk->sk_wmem_alloc, 1);
    clear_bit(TSQ_THROTTLED, &sk->sk_tsq_flags);
    sk->sk_pacing_rate = ~0ul;
}

// A socket's transmit delay widens the limit by the data the delay holds
// back: with the unlimited rate and half a second that is more than a
// 32-bit count holds, and the limit saturates rather than wraps.
TEST_F(OutTest, ATransmitDelayWidensTheSmallQueueLimitWithoutWrapping)
{
    for (int i = 0; i < 2; i++) {
        sk_buff* skb = queue(MSS);
        __skb_unlink(skb, &sk->sk_write_queue);
        tcp_rbtree_insert(&tp->tcp_rtx_queue, skb);
        tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
    }
    sk_buff* next = queue(MSS);
    static_key_enable(&tcp_tx_delay_enabled);
    sk->sk_pacing_status = SK_PACING_NONE;
    sk->sk_pacing_rate = ~0ul;
    tp->tcp_tx_delay = 524288;
    refcount_set(&sk->sk_wmem_alloc, 1100000);
    EXPECT_FALSE(tcp_small_queue_check(sk, next, 0));
    EXPECT_FALSE(test_bit(TSQ_THROTTLED, &sk->sk_tsq_flags));
    tp->tcp_tx_delay = 0;
    EXPECT_TRUE(tcp_small_queue_check(sk, next, 0)) << "without the delay the setting holds";
    clear_bit(TSQ_THROTTLED, &sk->sk_tsq_flags);
    refcount_set(&sk->sk_wmem_alloc, 1);
    static_key_disable(&tcp_tx_delay_enabled);
}

}  // namespace
}  // namespace outtest
