// Loss recovery: PRR, entering Recovery on the third duplicate ACK without
// SACK, leaving it (held without SACK until high_seq is passed), the D-SACK
// and partial undos, the timeout's Loss state and F-RTO, and a lost
// path-MTU probe.
#include "input_fixture.h"

namespace inputtest {
namespace {

// Feeds hand-set connection states to the loss-recovery code and checks the resulting state,
// window and thresholds. The fixture describes ten outstanding segments through the socket's
// counters, mostly without buffers behind them, so a test moves snd_una and packets_out itself
// before it plays an ACK through alert(). State carries over from one such ACK to the next, which
// is how a test walks through a whole episode. The two hooks keep the numbers predictable: a
// reduction halves the window, and an undo returns prior_cwnd.
u32 undo_to_prior(struct sock* sk) { return tcp_sk(sk)->prior_cwnd; }
tcp_congestion_ops loss_ca = {.ssthresh = half_ssthresh, .undo_cwnd = undo_to_prior};

class LossTest : public InputTest {
protected:
    int flag = 0, rexmit = REXMIT_NONE;
    void SetUp() override
    {
        InputTest::SetUp();
        inet_csk(sk)->ca_ops = &loss_ca;
        inet_csk(sk)->ca_state = TCP_CA_Open;
        ns->ipv4.sysctl_tcp_recovery = 0;  // RACK off: duplicate-ACK counting
        ns->ipv4.sysctl_tcp_reordering = 3;
        ns->ipv4.sysctl_tcp_max_reordering = 300;
        ns->ipv4.sysctl_tcp_frto = 2;
        tp->rx_opt.sack_ok = 0;
        tp->rx_opt.saw_tstamp = 0;
        tp->snd_una = 100000;
        // Ten segments of 1000 bytes are outstanding, from 100000 to 110000. The MSS, packets_out
        // and the window of 10 below have to agree with this for the expected numbers to hold.
        tp->snd_nxt = tp->write_seq = 110000;
        tp->mss_cache = 1000;
        tp->packets_out = 10;
        tp->sacked_out = tp->lost_out = tp->retrans_out = 0;
        tp->reordering = 3;
        tcp_snd_cwnd_set(tp, 10);
        tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
        tp->undo_marker = 0;
        tp->retrans_stamp = 0;
        tp->high_seq = 0;
    }
    void TearDown() override
    {
        tp->packets_out = tp->sacked_out = tp->lost_out = tp->retrans_out = 0;
        inet_csk(sk)->ca_ops = nullptr;
        InputTest::TearDown();
    }
    // Plays one ACK: f says what it did, dupacks how many duplicates it adds. The current snd_una
    // is passed on, so a test that wants an advance moves it first and says so in f.
    void alert(int f, int dupacks)
    {
        flag = f;
        rexmit = REXMIT_NONE;
        tcp_fastretrans_alert(sk, tp->snd_una, dupacks, &flag, &rexmit);
    }
    u8 state() const { return inet_csk(sk)->ca_state; }
};

// Above ssthresh the window follows ssthresh / prior_cwnd, here one half, of what was delivered.
// First row: 10 * 3 / 20 rounds up to 2, less 1 already sent, so 15 + 1 = 16. Third row: 1 less 5
// is negative and counts as 0, leaving 15. Below ssthresh the gap is the ceiling: in the fourth
// row 5 - 1 + 1 = 5 is cut to 10 - 8 = 2.
TEST_F(LossTest, ProportionalRateReduction)
{
    struct row {
        const char* name;
        u32 in_flight, prr_delivered, prr_out;
        int newly, flag;
        u32 cwnd;
    } rows[] = {
        {"above ssthresh: proportional", 15, 2, 1, 1, 0, 16},
        {"above ssthresh: first retransmit forced", 15, 0, 0, 1, 0, 16},
        {"above ssthresh: nothing yet", 15, 0, 5, 1, 0, 15},
        {"below ssthresh: up to it", 8, 4, 1, 1, ACKF_SND_UNA_ADVANCED, 10},
        {"below ssthresh: one more on an advance", 8, 0, 1, 1, ACKF_SND_UNA_ADVANCED, 10},
        {"below ssthresh: no advance", 8, 0, 1, 1, 0, 9},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tp->prior_cwnd = 20;
        tp->snd_ssthresh = 10;
        tp->packets_out = r.in_flight;
        tp->prr_delivered = r.prr_delivered;
        tp->prr_out = r.prr_out;
        tcp_cwnd_reduction(sk, r.newly, 0, r.flag);
        EXPECT_EQ(tcp_snd_cwnd(tp), r.cwnd);
        EXPECT_EQ(tp->prr_delivered, r.prr_delivered + u32(r.newly));
    }
}

TEST_F(LossTest, ThirdDuplicateAckEntersRecoveryAndItEnds)
{
    // The saved threshold is the larger of this 6 and 10 / 2 + 10 / 4 = 7 in whole numbers, so 7
    // is expected below.
    tp->snd_ssthresh = 6;
    alert(0, 1);
    EXPECT_EQ(state(), TCP_CA_Disorder);
    alert(0, 1);
    EXPECT_EQ(state(), TCP_CA_Disorder);
    EXPECT_EQ(rexmit, REXMIT_NONE);
    alert(0, 1);
    EXPECT_EQ(state(), TCP_CA_Recovery);
    EXPECT_EQ(rexmit, REXMIT_LOST);
    EXPECT_EQ(tp->sacked_out, 3u);
    EXPECT_EQ(tp->snd_ssthresh, 5u);
    EXPECT_EQ(tp->prior_ssthresh, 7u);  // three quarters of the window
    EXPECT_EQ(tp->high_seq, 110000u);
    EXPECT_EQ(tp->undo_marker, 100000u);
    // Nothing was retransmitted at entry, hence -1; a 0 would read as all retransmissions reported
    // duplicate and permit an undo, as in DsackUndo.
    EXPECT_EQ(tp->undo_retrans, -1);

    // Without SACK the state holds while snd_una sits at high_seq ...
    tp->retrans_stamp = 4000;  // the retransmission went out
    // Duplicates at exactly high_seq may be caused by the retransmissions themselves. Without SACK
    // they look like a new loss, so staying in Recovery avoids a false second fast retransmit.
    tp->snd_una = tp->high_seq;
    tp->packets_out = 0;
    alert(ACKF_SND_UNA_ADVANCED | ACKF_DATA_ACKED, 0);
    EXPECT_EQ(state(), TCP_CA_Recovery);
    EXPECT_EQ(tp->sacked_out, 0u);
    // ... and opens once data above it is acknowledged.
    tp->snd_nxt += 1000;
    tp->snd_una += 500;
    tp->packets_out = 1;
    alert(ACKF_SND_UNA_ADVANCED | ACKF_DATA_ACKED, 0);
    EXPECT_EQ(state(), TCP_CA_Open);
    EXPECT_EQ(tcp_snd_cwnd(tp), 5u);  // the reduction stays
}

TEST_F(LossTest, SackRecoveryEndsAtHighSeq)
{
    tp->rx_opt.sack_ok = 1;
    tp->lost_out = 1;
    tp->retrans_stamp = 4000;
    alert(ACKF_DATA_SACKED, 0);
    EXPECT_EQ(state(), TCP_CA_Recovery);
    // Reaching high_seq exactly is enough here, unlike the case without SACK.
    tp->snd_una = tp->high_seq;
    tp->packets_out = 0;
    tp->lost_out = 0;
    alert(ACKF_SND_UNA_ADVANCED | ACKF_DATA_ACKED, 0);
    EXPECT_EQ(state(), TCP_CA_Open);
}

TEST_F(LossTest, DsackUndo)
{
    struct row {
        // An undo by D-SACK raises the count by one, up to a ceiling of 16.
        u8 persist, after;
    } rows[] = {{0, 1}, {15, 16}, {16, 16}};
    for (const auto& r : rows) {
        SCOPED_TRACE(int(r.persist));
        tp->rx_opt.sack_ok = 1;
        inet_csk(sk)->ca_state = TCP_CA_Recovery;
        // high_seq stays 10000 bytes ahead of snd_una, so Recovery can end through the undo but
        // not through a finished window.
        tp->high_seq = tp->snd_nxt;
        tp->undo_marker = tp->snd_una;
        tp->undo_retrans = 0;  // every retransmission D-SACKed
        tp->prior_ssthresh = 20;
        tp->prior_cwnd = 10;
        tp->snd_ssthresh = 5;
        tcp_snd_cwnd_set(tp, 5);
        tp->rack.reo_wnd_persist = r.persist;
        alert(ACKF_DSACKING, 0);
        EXPECT_EQ(tp->rack.reo_wnd_persist, r.after);
        EXPECT_EQ(tp->undo_marker, 0u);
        EXPECT_EQ(tp->snd_ssthresh, 20u);
        EXPECT_EQ(tcp_snd_cwnd(tp), 10u);
        EXPECT_NE(state(), TCP_CA_Recovery);
    }
}

TEST_F(LossTest, PartialUndoByTimestamp)
{
    tp->rx_opt.sack_ok = 1;
    inet_csk(sk)->ca_state = TCP_CA_Recovery;
    tp->high_seq = tp->snd_nxt;
    tp->undo_marker = tp->snd_una;
    // Two retransmissions are still unaccounted for, which rules out the D-SACK undo and leaves
    // the timestamp as proof.
    tp->undo_retrans = 2;
    // The echo of 3990 below is older than this stamp, so the ACK answers the original segment and
    // not its retransmission.
    tp->retrans_stamp = 4000;
    tp->prior_ssthresh = 20;
    tp->prior_cwnd = 10;
    tp->snd_ssthresh = 5;
    tp->rx_opt.saw_tstamp = 1;
    tp->rx_opt.rcv_tsecr = 3990;  // the original arrived
    // Retransmissions still out: return without retransmitting.
    tp->retrans_out = 1;
    alert(ACKF_SND_UNA_ADVANCED | ACKF_DATA_ACKED, 0);
    EXPECT_EQ(rexmit, REXMIT_NONE);
    EXPECT_EQ(state(), TCP_CA_Recovery);
    // None out: the reduction is undone.
    tp->retrans_out = 0;
    alert(ACKF_SND_UNA_ADVANCED | ACKF_DATA_ACKED, 0);
    EXPECT_EQ(tp->snd_ssthresh, 20u);
    EXPECT_NE(state(), TCP_CA_Recovery);
}

TEST_F(LossTest, APartialUndoLeavesLossMarkingToTheAcksOwnEvidence)
{
    // Recovery starts again at once after the undo; the partial ACK itself
    // carried no duplicate and no new SACK, so nothing is marked lost.
    ns->ipv4.sysctl_tcp_max_reordering = 3;
    tp->rx_opt.sack_ok = 1;
    tp->packets_out = 0;
    // Loss marking needs real buffers, so the window is rebuilt as an unSACKed head at 100000 and
    // four SACKed segments ending at 105000.
    tp->snd_nxt = tp->write_seq = tp->snd_una;
    sk_buff* head = queue_sent(sk, 1000, 1);
    for (int i = 0; i < 4; i++)
        queue_sent(sk, 1000, 1, TCPCB_SACKED_ACKED);
    // Four SACKed segments are enough for the threshold of 3, which the cap set above keeps the
    // undo from raising, so Recovery starts again.
    tp->sacked_out = 4;
    tp->highest_sack = nullptr;
    inet_csk(sk)->ca_state = TCP_CA_Recovery;
    tp->high_seq = tp->snd_nxt;
    tp->undo_marker = tp->snd_una;
    tp->undo_retrans = 2;
    tp->retrans_stamp = 4000;
    tp->prior_ssthresh = 20;
    tp->prior_cwnd = 10;
    tp->snd_ssthresh = 5;
    tp->rx_opt.saw_tstamp = 1;
    tp->rx_opt.rcv_tsecr = 3990;
    alert(ACKF_SND_UNA_ADVANCED | ACKF_DATA_ACKED, 0);
    EXPECT_EQ(state(), TCP_CA_Recovery);
    EXPECT_FALSE(TCP_SKB_CB(head)->sacked & TCPCB_LOST);
    EXPECT_EQ(tp->lost_out, 0u);
    purge_sent(sk);
    tp->sacked_out = tp->lost_out = 0;
}

TEST_F(LossTest, TimeoutsAndFrto)
{
    struct row {
        const char* name;
        u8 state;
        u8 retransmits;
        u32 ssthresh;
    } rows[] = {
        {"first timeout", TCP_CA_Open, 0, 5},
        {"again in Loss before any retransmission", TCP_CA_Loss, 0, 5},
        {"again after retransmitting", TCP_CA_Loss, 1, 99},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        inet_csk(sk)->ca_state = r.state;
        inet_csk(sk)->retransmits = r.retransmits;
        // high_seq has to lie above snd_una: with the old window fully acknowledged, even the last
        // row would count as a new episode and cut ssthresh.
        tp->high_seq = tp->snd_nxt;
        // 99 is a marker. A new reduction writes 10 / 2 = 5, so a surviving 99 shows that the
        // threshold was left alone.
        tp->snd_ssthresh = 99;
        tcp_snd_cwnd_set(tp, 10);
        tcp_enter_loss(sk);
        EXPECT_EQ(state(), TCP_CA_Loss);
        EXPECT_EQ(tp->snd_ssthresh, r.ssthresh);
        EXPECT_EQ(tcp_snd_cwnd(tp), tcp_packets_in_flight(tp) + 1);
        EXPECT_EQ(tp->high_seq, tp->snd_nxt);
    }

    // F-RTO: the first ACK after the timeout advances below high_seq with
    // new data waiting and room in the window: send new data.
    inet_csk(sk)->ca_state = TCP_CA_Open;
    inet_csk(sk)->retransmits = 0;
    tp->snd_ssthresh = 6;
    tcp_snd_cwnd_set(tp, 10);
    tcp_enter_loss(sk);
    EXPECT_TRUE(tp->frto);
    EXPECT_EQ(tp->snd_ssthresh, 5u);
    tp->retrans_stamp = 4000;
    sk_buff* unsent = alloc_skb(100, GFP_KERNEL);
    __skb_queue_tail(&sk->sk_write_queue, unsent);
    tp->snd_wnd = 60000;
    tp->snd_una += 1000;
    alert(ACKF_SND_UNA_ADVANCED | ACKF_DATA_ACKED, 0);
    EXPECT_EQ(rexmit, REXMIT_NEW);
    EXPECT_EQ(state(), TCP_CA_Loss);
    // New data went out; an ACK of data never retransmitted proves the
    // timeout spurious.
    tp->snd_nxt += 1000;
    // With no timestamp seen, the proof rests on ACKF_ORIG_SACK_ACKED. snd_una is 102000, still
    // inside the old window, so the state opens through the undo.
    tp->snd_una += 1000;
    alert(ACKF_SND_UNA_ADVANCED | ACKF_DATA_ACKED | ACKF_ORIG_SACK_ACKED, 0);
    EXPECT_EQ(state(), TCP_CA_Open);
    EXPECT_EQ(tp->snd_ssthresh, 7u);  // the prior threshold is back
    __skb_unlink(unsent, &sk->sk_write_queue);
    kfree_skb(unsent);
}

TEST_F(LossTest, LostMtuProbe)
{
    tp->rx_opt.sack_ok = 1;
    tp->lost_out = 1;
    inet_csk(sk)->mtup.probe_size = 1500;
    // The probe starts at snd_una, so the missing head is the probe itself. Its size is blamed
    // rather than congestion: the search's upper bound falls to 1500 - 1, the window grows by one
    // and no reduction starts.
    tp->mtu_probe.probe_seq_start = tp->snd_una;
    alert(ACKF_DATA_SACKED, 0);
    EXPECT_EQ(inet_csk(sk)->mtup.search_high, 1499);
    EXPECT_EQ(inet_csk(sk)->mtup.probe_size, 0u);
    EXPECT_EQ(tcp_snd_cwnd(tp), 11u);
    EXPECT_NE(state(), TCP_CA_Recovery);
}

TEST_F(LossTest, CwrAndItsEnd)
{
    tp->ecn_flags = TCP_ECN_OK;
    tcp_enter_cwr(sk);
    EXPECT_EQ(state(), TCP_CA_CWR);
    EXPECT_EQ(tp->snd_ssthresh, 5u);
    EXPECT_TRUE(tp->ecn_flags & TCP_ECN_QUEUE_CWR);
    // At high_seq exactly the CWR may not have reached the peer yet.
    tp->snd_una = tp->high_seq;
    alert(ACKF_SND_UNA_ADVANCED, 0);
    EXPECT_EQ(state(), TCP_CA_CWR);
    tp->snd_nxt += 10;
    tp->snd_una += 10;
    alert(ACKF_SND_UNA_ADVANCED, 0);
    EXPECT_EQ(state(), TCP_CA_Open);
    EXPECT_EQ(tcp_snd_cwnd(tp), 5u);
}

}  // namespace
}  // namespace inputtest
