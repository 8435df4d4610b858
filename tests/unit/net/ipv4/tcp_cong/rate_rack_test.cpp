// Delivery-rate samples (the send and ACK phases, the minimum-RTT rule, the
// application-limited rule), RACK's reordering window, its reference,
// D-SACK widening and reordering timeout, and NewReno's marking.
#include "cong_fixture.h"

#include <orvek/mm.h>
#include <orvek/skbuff.h>

namespace congtest {
namespace {

class RateRack : public CongTest {
protected:
    void SetUp() override
    {
        CongTest::SetUp();
        sk = new_sock();
        tp = tcp_sk(sk);
        tp->tcp_mstamp = 10'000'000;
        tp->rtt_min.s[0].v = 40000;
    }
    void TearDown() override
    {
        for (sk_buff* skb : skbs_) {
            list_del_init(&skb->tsorted_anchor);
            tcp_skb_tsorted_anchor_cleanup(skb);
            kfree_skb(skb);
        }
        CongTest::TearDown();
    }
    // A sent buffer ending at end_seq, sent at sent_us, at the tail of the
    // send-ordered list.
    sk_buff* sent(u32 end_seq, u64 sent_us, u8 sacked = 0)
    {
        sk_buff* skb = alloc_skb(0, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        TCP_SKB_CB(skb)->seq = end_seq - 1000;
        TCP_SKB_CB(skb)->end_seq = end_seq;
        TCP_SKB_CB(skb)->sacked = sacked;
        skb->tstamp = s64(sent_us * 1000);
        INIT_LIST_HEAD(&skb->tsorted_anchor);
        list_add_tail(&skb->tsorted_anchor, &tp->tsorted_sent_queue);
        skbs_.push_back(skb);
        return skb;
    }
    struct sock* sk = nullptr;
    tcp_sock* tp = nullptr;
    std::vector<sk_buff*> skbs_;
};

TEST_F(RateRack, SamplesTakeTheLongerPhaseAndRejectIntervalsBelowTheMinimumRtt)
{
    struct gen_case {
        const char* what;
        u64 prior_age_us;  // ACK phase; 0: no prior snapshot
        long send_phase_us;
        bool app_limited;
        u32 delivered_now;
        bool sack_reneg;
        s32 want_delivered;
        long want_interval;
        u32 want_rate_delivered, want_rate_interval;
        u32 min_rtt_us = 40000;  // all ones: no RTT sample yet
    };
    // The recorded rate starts at 10 segments over 50 ms.
    const gen_case cases[] = {
        {"valid: the ACK phase is longer", 60000, 20000, false, 30, false, 20, 60000, 20, 60000},
        {"valid: the send phase is longer", 45000, 55000, false, 30, false, 20, 55000, 20, 55000},
        {"below the minimum RTT", 30000, 10000, false, 30, false, 20, -1, 10, 50000},
        {"no RTT sample yet", 60000, 20000, false, 30, false, 20, -1, 10, 50000, ~0u},
        {"no prior snapshot", 0, 10000, false, 30, false, -1, -1, 10, 50000},
        {"SACK reneging", 60000, 10000, false, 30, true, -1, -1, 10, 50000},
        {"app-limited, lower rate kept", 60000, 0, true, 15, false, 5, 60000, 10, 50000},
        {"app-limited, higher rate taken", 50000, 0, true, 30, false, 20, 50000, 20, 50000},
    };
    for (const auto& c : cases) {
        tp->rate_delivered = 10;
        tp->rate_interval_us = 50000;
        tp->rate_app_limited = 0;
        tp->rtt_min.s[0].v = c.min_rtt_us;
        tp->delivered = c.delivered_now;
        tp->delivered_ce = 0;
        rate_sample rs = {};
        rs.prior_delivered = 10;
        rs.prior_mstamp = c.prior_age_us ? tp->tcp_mstamp - c.prior_age_us : 0;
        rs.interval_us = c.send_phase_us;
        rs.is_app_limited = c.app_limited;
        tcp_rate_gen(sk, 3, 1, c.sack_reneg, &rs);
        EXPECT_EQ(rs.acked_sacked, 3u) << c.what;
        EXPECT_EQ(rs.losses, 1) << c.what;
        EXPECT_EQ(rs.delivered, c.want_delivered) << c.what;
        EXPECT_EQ(rs.interval_us, c.want_interval) << c.what;
        EXPECT_EQ(tp->rate_delivered, c.want_rate_delivered) << c.what;
        EXPECT_EQ(tp->rate_interval_us, c.want_rate_interval) << c.what;
        EXPECT_EQ(tp->delivered_mstamp, tp->tcp_mstamp) << c.what;
    }
}

TEST_F(RateRack, ASackedSegmentGivesItsSnapshotOnce)
{
    tp->packets_out = 0;
    tp->delivered = 7;
    sk_buff* a = sent(2000, 9'900'000);
    tcp_rate_skb_sent(sk, a);
    EXPECT_EQ(tp->first_tx_mstamp, 9'900'000u);
    EXPECT_EQ(TCP_SKB_CB(a)->tx.delivered, 7u);
    EXPECT_EQ(TCP_SKB_CB(a)->tx.first_tx_mstamp, 9'900'000u);

    TCP_SKB_CB(a)->sacked = TCPCB_SACKED_ACKED;
    rate_sample rs = {};
    tcp_rate_skb_delivered(sk, a, &rs);
    EXPECT_EQ(rs.prior_delivered, 7u);
    EXPECT_EQ(rs.prior_mstamp, 9'900'000u);
    EXPECT_EQ(rs.last_end_seq, 2000u);
    EXPECT_EQ(TCP_SKB_CB(a)->tx.delivered_mstamp, 0u);
    // Its cumulative ACK later finds nothing to give.
    rate_sample later = {};
    tcp_rate_skb_delivered(sk, a, &later);
    EXPECT_EQ(later.prior_delivered, 0u);
    EXPECT_EQ(later.prior_mstamp, 0u);
}

TEST_F(RateRack, AnApplicationLimitedPhaseStartsOnlyWithRoomToSpare)
{
    struct app_case {
        const char* what;
        u32 unsent, packets_out, cwnd, lost_out, retrans_out;
        bool limited;
    };
    const app_case cases[] = {
        {"little unsent, room in the window", 100, 4, 10, 0, 0, true},
        {"a whole segment unsent", 536, 4, 10, 0, 0, false},
        {"window full", 0, 10, 10, 0, 0, false},
        {"losses not yet retransmitted", 0, 4, 10, 2, 1, false},
        {"losses retransmitted", 0, 4, 10, 1, 1, true},
    };
    for (const auto& c : cases) {
        tp->mss_cache = 536;
        tp->snd_nxt = 5000;
        tp->write_seq = 5000 + c.unsent;
        tp->packets_out = c.packets_out;
        tp->sacked_out = 0;
        tp->lost_out = c.lost_out;
        tp->retrans_out = c.retrans_out;
        tcp_snd_cwnd_set(tp, c.cwnd);
        tp->delivered = 20;
        tp->app_limited = 0;
        tcp_rate_check_app_limited(sk);
        u32 in_flight = c.packets_out - c.lost_out + c.retrans_out;
        EXPECT_EQ(tp->app_limited, c.limited ? 20 + in_flight : 0u) << c.what;
    }
    tp->packets_out = tp->lost_out = tp->retrans_out = 0;
    tp->delivered = 0;
    tcp_rate_check_app_limited(sk);
    EXPECT_EQ(tp->app_limited, 1u);
}

TEST_F(RateRack, TheReorderingWindowIsStepsOfAQuarterMinRttBoundBySrtt)
{
    struct wnd_case {
        const char* what;
        u32 reord_seen;
        u8 ca_state;
        u32 sacked_out;
        u8 steps;
        u32 want_wnd;
    };
    // min RTT 40 ms, srtt 50 ms; the reference RTT 5 ms; the buffer was
    // sent 10 ms ago, 5 ms before the reference.
    const wnd_case cases[] = {
        {"3 steps", 1, TCP_CA_Open, 0, 3, 30000},
        {"8 steps: srtt bounds it", 1, TCP_CA_Open, 0, 8, 50000},
        {"no reordering seen, open", 0, TCP_CA_Open, 0, 1, 10000},
        {"no reordering seen, duplicate threshold reached", 0, TCP_CA_Open, 3, 1, 0},
        {"no reordering seen, in recovery", 0, TCP_CA_Recovery, 0, 1, 0},
    };
    for (const auto& c : cases) {
        tp->srtt_us = 50000 << 3;
        tp->reord_seen = c.reord_seen;
        tp->reordering = 3;
        tp->sacked_out = c.sacked_out;
        inet_csk(sk)->ca_state = c.ca_state;
        tp->rack.reo_wnd_steps = c.steps;
        tp->rack.rtt_us = 5000;
        tp->rack.mstamp = tp->tcp_mstamp - 5000;
        tp->rack.end_seq = 9000;
        sk_buff* skb = sent(2000, tp->tcp_mstamp - 10000);
        u32 timeout = 1;
        tcp_rack_detect_loss(sk, &timeout);
        // 5 ms + the window - 10 ms: 0 or less is lost now.
        s32 remaining = s32(5000 + c.want_wnd) - 10000;
        EXPECT_EQ(timeout, remaining > 0 ? u32(remaining) : 0u) << c.what;
        EXPECT_EQ(list_empty(&skb->tsorted_anchor), remaining <= 0) << c.what;
        list_del_init(&skb->tsorted_anchor);
    }
    inet_csk(sk)->ca_state = TCP_CA_Open;
}

TEST_F(RateRack, ABufferSentAfterTheReferenceIsNeverLostByIt)
{
    tp->reord_seen = 1;
    tp->rack.reo_wnd_steps = 1;
    tp->rack.rtt_us = 0;
    tp->rack.mstamp = tp->tcp_mstamp - 100000;
    tp->rack.end_seq = 9000;
    sk_buff* after_ref = sent(3000, tp->tcp_mstamp - 99000);
    u32 timeout = 1;
    tcp_rack_detect_loss(sk, &timeout);
    EXPECT_EQ(timeout, 0u);
    EXPECT_FALSE(list_empty(&after_ref->tsorted_anchor));
    // The same time and a later end: after the reference too.
    sk_buff* same_time = sent(9500, tp->tcp_mstamp - 100000);
    list_del_init(&after_ref->tsorted_anchor);
    tcp_rack_detect_loss(sk, &timeout);
    EXPECT_FALSE(list_empty(&same_time->tsorted_anchor));
}

TEST_F(RateRack, TheReferenceMovesToLaterSendsButNotForQuickRetransmissionAcks)
{
    tp->rack.mstamp = 9'000'000;
    tp->rack.end_seq = 5000;
    tp->rack.advanced = 0;
    // Acknowledged 10 ms after its retransmission, below the 40 ms minimum:
    // the ACK is for the first copy.
    tcp_rack_advance(tp, TCPCB_RETRANS, 6000, tp->tcp_mstamp - 10000);
    EXPECT_EQ(tp->rack.advanced, 0);
    EXPECT_EQ(tp->rack.mstamp, 9'000'000u);
    tcp_rack_advance(tp, 0, 6000, tp->tcp_mstamp - 10000);
    EXPECT_EQ(tp->rack.advanced, 1);
    EXPECT_EQ(tp->rack.rtt_us, 10000u);
    EXPECT_EQ(tp->rack.mstamp, tp->tcp_mstamp - 10000);
    EXPECT_EQ(tp->rack.end_seq, 6000u);
    // An earlier send updates the RTT but not the reference.
    tcp_rack_advance(tp, TCPCB_RETRANS, 4000, tp->tcp_mstamp - 60000);
    EXPECT_EQ(tp->rack.rtt_us, 60000u);
    EXPECT_EQ(tp->rack.end_seq, 6000u);
}

TEST_F(RateRack, ADsackWidensTheWindowOncePerRoundForSixteenRecoveries)
{
    init_net.ipv4.sysctl_tcp_recovery = 1;
    tp->rack.reo_wnd_steps = 1;
    tp->rack.reo_wnd_persist = 0;
    tp->rack.last_delivered = 0;
    tp->delivered = 100;
    rate_sample rs = {};
    rs.prior_delivered = 90;
    tp->rack.dsack_seen = 1;
    tcp_rack_update_reo_wnd(sk, &rs);
    EXPECT_EQ(tp->rack.reo_wnd_steps, 2);
    EXPECT_EQ(tp->rack.reo_wnd_persist, 16);
    EXPECT_EQ(tp->rack.last_delivered, 100u);
    // A second D-SACK within the same round does not widen it again.
    tp->rack.dsack_seen = 1;
    rs.prior_delivered = 95;
    tcp_rack_update_reo_wnd(sk, &rs);
    EXPECT_EQ(tp->rack.reo_wnd_steps, 2);
    // A round later it does.
    tp->delivered = 130;
    tp->rack.dsack_seen = 1;
    rs.prior_delivered = 120;
    tcp_rack_update_reo_wnd(sk, &rs);
    EXPECT_EQ(tp->rack.reo_wnd_steps, 3);
    // Kept while recoveries remain; back to one step once they are used.
    tcp_rack_update_reo_wnd(sk, &rs);
    EXPECT_EQ(tp->rack.reo_wnd_steps, 3);
    tp->rack.reo_wnd_persist = 0;
    tcp_rack_update_reo_wnd(sk, &rs);
    EXPECT_EQ(tp->rack.reo_wnd_steps, 1);
    // The static-window setting leaves it alone.
    init_net.ipv4.sysctl_tcp_recovery = 1 | 2;
    tp->rack.dsack_seen = 1;
    tp->delivered = 200;
    rs.prior_delivered = 190;
    tcp_rack_update_reo_wnd(sk, &rs);
    EXPECT_EQ(tp->rack.reo_wnd_steps, 1);
    init_net.ipv4.sysctl_tcp_recovery = 1;
}

// NewReno: once the duplicate-ACK threshold is met below Recovery, or an
// ACK in Recovery moved snd_una, the first unacknowledged buffer is marked
// lost; of a buffer of two segments only the first MSS, split off. A buffer
// already lost and the other states are left alone.
TEST_F(RateRack, NewRenoMarksTheFirstMssLostOnTheThresholdOrAPartialAck)
{
    struct newreno_case {
        const char* what;
        u8 state;
        u32 sacked_out;
        bool advanced, already_lost, marked;
    };
    const newreno_case cases[] = {
        {"open, threshold met", TCP_CA_Open, 3, false, false, true},
        {"open, one duplicate short", TCP_CA_Open, 2, false, false, false},
        {"disorder, threshold met", TCP_CA_Disorder, 3, false, false, true},
        {"recovery, snd_una advanced", TCP_CA_Recovery, 0, true, false, true},
        {"recovery, snd_una still", TCP_CA_Recovery, 5, false, false, false},
        {"loss, snd_una advanced", TCP_CA_Loss, 5, true, false, false},
        {"open, threshold met, already lost", TCP_CA_Open, 3, false, true, false},
    };
    for (const auto& c : cases) {
        struct sock* s = new_sock();
        tcp_sock* t = tcp_sk(s);
        t->snd_una = t->snd_nxt = t->write_seq = 1000;
        t->reordering = 3;
        t->mss_cache = 1000;
        // One sent buffer of two 1000-byte segments.
        sk_buff* skb = alloc_skb(0, GFP_KERNEL);
        page* pg = alloc_page(GFP_KERNEL);
        skb_add_rx_frag(skb, 0, pg, 0, 2000, PAGE_SIZE);
        TCP_SKB_CB(skb)->seq = 1000;
        TCP_SKB_CB(skb)->end_seq = 3000;
        TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
        TCP_SKB_CB(skb)->sacked = c.already_lost ? TCPCB_LOST : 0;
        tcp_skb_pcount_set(skb, 2);
        TCP_SKB_CB(skb)->tcp_gso_size = 1000;
        list_add_tail(&skb->tsorted_anchor, &t->tsorted_sent_queue);
        tcp_rbtree_insert(&t->tcp_rtx_queue, skb);
        s->sk_wmem_queued += int(skb->truesize);
        sk_mem_charge(s, int(skb->truesize));
        t->snd_nxt = t->write_seq = 3000;
        t->packets_out = 2;
        t->lost_out = c.already_lost ? 2 : 0;
        t->sacked_out = c.sacked_out;
        inet_csk(s)->ca_state = c.state;
        tcp_newreno_mark_lost(s, c.advanced);
        sk_buff* head = tcp_rtx_queue_head(s);
        ASSERT_NE(head, nullptr) << c.what;
        EXPECT_EQ(bool(TCP_SKB_CB(head)->sacked & TCPCB_LOST), c.marked || c.already_lost) << c.what;
        if (c.marked) {
            EXPECT_EQ(TCP_SKB_CB(head)->end_seq, 2000u) << c.what;
            EXPECT_EQ(tcp_skb_pcount(head), 1) << c.what;
            EXPECT_EQ(t->lost_out, 1u) << c.what;
            sk_buff* rest = skb_rb_next(head);
            ASSERT_NE(rest, nullptr) << c.what;
            EXPECT_EQ(TCP_SKB_CB(rest)->seq, 2000u) << c.what;
            EXPECT_EQ(TCP_SKB_CB(rest)->end_seq, 3000u) << c.what;
            EXPECT_FALSE(TCP_SKB_CB(rest)->sacked & TCPCB_LOST) << c.what;
        } else {
            EXPECT_EQ(TCP_SKB_CB(head)->end_seq, 3000u) << c.what;
            EXPECT_EQ(t->lost_out, c.already_lost ? 2u : 0u) << c.what;
        }
        t->sacked_out = t->lost_out = 0;
        inet_csk(s)->ca_state = TCP_CA_Open;
    }
}

// The reordering timeout: what became overdue since the last ACK is marked
// lost, the connection enters Recovery with Reno's threshold, and the
// retransmission timer is armed again; a buffer still inside the window
// stays. A second expiry with nothing new overdue changes nothing. (The
// sock has no route: the resend of the lost buffer fails and is not
// counted.)
TEST_F(RateRack, TheReorderingTimeoutMarksWhatBecameOverdueAndEntersRecovery)
{
    struct sock* s = new_sock();
    tcp_sock* t = tcp_sk(s);
    inet_connection_sock* icsk = inet_csk(s);
    s->sk_daddr = cpu_to_be32(0x0a636363);  // 10.99.99.99, unreachable
    ASSERT_EQ(tcp_set_congestion_control(s, "reno", false, true), 0);
    t->tcp_mstamp = 10'000'000;
    t->rtt_min.s[0].v = 40000;
    t->mss_cache = 1000;
    t->reord_seen = 1;
    t->rack.reo_wnd_steps = 1;  // a quarter of the 40 ms minimum: 10 ms
    t->srtt_us = 50000 << 3;
    t->rack.rtt_us = 20000;
    t->rack.mstamp = t->tcp_mstamp - 5000;
    t->rack.end_seq = 9000;
    t->snd_una = t->snd_nxt = t->write_seq = 1000;
    // 20 ms + 10 ms since sending: lost 10 ms ago, and lost in 10 ms.
    sk_buff* bufs[2];
    const u64 sent_us[2] = {t->tcp_mstamp - 40000, t->tcp_mstamp - 20000};
    for (int i = 0; i < 2; i++) {
        sk_buff* skb = alloc_skb(MAX_TCP_HEADER, GFP_KERNEL);
        skb_reserve(skb, MAX_TCP_HEADER);
        skb_add_rx_frag(skb, 0, alloc_page(GFP_KERNEL), 0, 1000, PAGE_SIZE);
        TCP_SKB_CB(skb)->seq = t->snd_nxt;
        TCP_SKB_CB(skb)->end_seq = t->snd_nxt + 1000;
        TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
        TCP_SKB_CB(skb)->sacked = 0;
        tcp_skb_pcount_set(skb, 1);
        skb->tstamp = s64(sent_us[i] * 1000);
        list_add_tail(&skb->tsorted_anchor, &t->tsorted_sent_queue);
        tcp_rbtree_insert(&t->tcp_rtx_queue, skb);
        s->sk_wmem_queued += int(skb->truesize);
        sk_mem_charge(s, int(skb->truesize));
        t->snd_nxt = t->write_seq = TCP_SKB_CB(skb)->end_seq;
        t->packets_out++;
        bufs[i] = skb;
    }
    tcp_snd_cwnd_set(t, 10);
    t->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    icsk->ca_state = TCP_CA_Open;
    tcp_rack_reo_timeout(s);
    EXPECT_TRUE(TCP_SKB_CB(bufs[0])->sacked & TCPCB_LOST);
    EXPECT_FALSE(TCP_SKB_CB(bufs[1])->sacked & TCPCB_LOST);
    EXPECT_EQ(t->lost_out, 1u);
    EXPECT_EQ(t->retrans_out, 0u);
    EXPECT_EQ(icsk->ca_state, TCP_CA_Recovery);
    EXPECT_EQ(t->snd_ssthresh, 5u);
    EXPECT_EQ(icsk->pending, ICSK_TIME_RETRANS);
    tcp_rack_reo_timeout(s);
    EXPECT_FALSE(TCP_SKB_CB(bufs[1])->sacked & TCPCB_LOST);
    EXPECT_EQ(t->lost_out, 1u);
    EXPECT_EQ(icsk->ca_state, TCP_CA_Recovery);
    t->lost_out = 0;
    icsk->ca_state = TCP_CA_Open;
}

}  // namespace
}  // namespace congtest
