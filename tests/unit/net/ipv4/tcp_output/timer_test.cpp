// The timers: the give-up limits of the retransmission timer, the RTO's
// doubling to its maximum and the abort, SYN retries with linear timeouts,
// thin streams, the user timeout, the zero-window probe's clamp, the
// delayed ACK's timeout growth, cleared events whose timers stay queued and
// keepalive's probes.
#include "out_fixture.h"

#include <orvek/jiffies.h>
#include <orvek/timer.h>

namespace outtest {
namespace {

class Timers : public OutTest {
protected:
    void SetUp() override
    {
        OutTest::SetUp();
        ops = ipv4_specific;
        ops.rebuild_header = no_rebuild;
        inet_csk(sk)->af_ops = &ops;
        auto& v4 = init_net.ipv4;
        saved = {v4.sysctl_tcp_retries1, v4.sysctl_tcp_retries2, v4.sysctl_tcp_syn_retries,
                 v4.sysctl_tcp_syn_linear_timeouts, v4.sysctl_tcp_pingpong_thresh};
        v4.sysctl_tcp_retries1 = 3;
        v4.sysctl_tcp_retries2 = 15;
        v4.sysctl_tcp_syn_retries = 6;
        v4.sysctl_tcp_syn_linear_timeouts = 0;
        v4.sysctl_tcp_pingpong_thresh = 1;
        // The clock at an hour, in ms.
        now_ms = 3'600'000;
        set_clock();
    }
    void TearDown() override
    {
        auto& v4 = init_net.ipv4;
        v4.sysctl_tcp_retries1 = saved[0];
        v4.sysctl_tcp_retries2 = saved[1];
        v4.sysctl_tcp_syn_retries = saved[2];
        v4.sysctl_tcp_syn_linear_timeouts = saved[3];
        v4.sysctl_tcp_pingpong_thresh = saved[4];
        OutTest::TearDown();
    }
    void set_clock()
    {
        tp->tcp_mstamp = now_ms * 1000;
        tp->tcp_clock_cache = tp->tcp_mstamp * 1000;
    }
    // One sent segment in the retransmission tree.
    void one_in_flight()
    {
        queue(MSS);
        tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 0, GFP_ATOMIC);
        transmitted().clear();
        ASSERT_EQ(tp->packets_out, 1u);
        // The send loop read the board's clock: back to the test's.
        set_clock();
    }
    // Runs retransmission timeouts, each one RTO after the last, until the
    // connection gives up or limit timeouts ran; the RTOs armed, in ms.
    std::vector<unsigned long long> run_rtos(int limit)
    {
        std::vector<unsigned long long> rtos;
        for (int i = 0; i < limit && sk->sk_state != TCP_CLOSE; i++) {
            tcp_retransmit_timer(sk);
            if (sk->sk_state == TCP_CLOSE)
                break;
            const unsigned long long rto_ms = jiffies_to_msecs(inet_csk(sk)->rto);
            rtos.push_back(rto_ms);
            now_ms += rto_ms;
            set_clock();
        }
        return rtos;
    }
    inet_connection_sock_af_ops ops;
    std::vector<u8> saved;
    u64 now_ms = 0;
};

TEST_F(Timers, GiveUpLimitsFollowTheBackoffOfTheirState)
{
    struct limit_case {
        const char* what;
        int state;
        unsigned boundary;
        u32 limit_ms;
    };
    const limit_case cases[] = {
        // thresh 9: (2^10 - 1) x 200 ms + 6 x 120 s.
        {"established, 15 retries", TCP_ESTABLISHED, 15, 924600},
        {"established, 3 retries", TCP_ESTABLISHED, 3, 3000},
        // thresh 6: (2^7 - 1) x 1 s.
        {"SYN_SENT, 6 retries", TCP_SYN_SENT, 6, 127000},
        {"SYN_SENT, 8 retries", TCP_SYN_SENT, 8, 127000 + 2 * 120000},
    };
    inet_csk(sk)->retransmits = 1;
    for (const auto& c : cases) {
        sk->sk_state = u8(c.state);
        tp->retrans_stamp = tcp_time_stamp(tp) - (c.limit_ms - 1);
        EXPECT_FALSE(retransmits_timed_out(sk, c.boundary, 0)) << c.what;
        tp->retrans_stamp = tcp_time_stamp(tp) - c.limit_ms;
        EXPECT_TRUE(retransmits_timed_out(sk, c.boundary, 0)) << c.what;
    }
    // An explicit timeout replaces the computed one; no retransmission yet
    // means no time-out at all.
    tp->retrans_stamp = tcp_time_stamp(tp) - 5000;
    EXPECT_TRUE(retransmits_timed_out(sk, 15, 5000));
    EXPECT_FALSE(retransmits_timed_out(sk, 15, 5001));
    inet_csk(sk)->retransmits = 0;
    EXPECT_FALSE(retransmits_timed_out(sk, 0, 1));
    sk->sk_state = TCP_ESTABLISHED;
}

TEST_F(Timers, TheRtoDoublesToTwoMinutesAndTheConnectionTimesOut)
{
    one_in_flight();
    inet_csk(sk)->rto = TCP_RTO_MIN;
    std::vector<unsigned long long> rtos = run_rtos(40);
    // 0.4 s ... 102.4 s, then 120 s until 924.6 s have passed since the
    // first retransmission.
    std::vector<unsigned long long> want;
    for (unsigned long long r = 400; r < 120000; r *= 2)
        want.push_back(r);
    while (want.size() < 16)
        want.push_back(120000);
    EXPECT_EQ(rtos, want);
    EXPECT_EQ(aborts(), std::vector<int>{ETIMEDOUT});
    EXPECT_EQ(transmitted().size(), 16u);
    EXPECT_EQ(inet_csk(sk)->retransmits, 16);
    EXPECT_EQ(tp->total_rto, 16u);
    EXPECT_EQ(tp->total_rto_recoveries, 1u);
}

TEST_F(Timers, SynRetriesUseTheirLimitAndOptionalLinearTimeouts)
{
    struct syn_case {
        u8 linear;
        std::vector<unsigned long long> rtos;
    };
    const syn_case cases[] = {
        {0, {2000, 4000, 8000, 16000, 32000, 64000}},
        {1, {1000, 2000, 4000, 8000, 16000, 32000, 64000}},
    };
    for (const auto& c : cases) {
        init_net.ipv4.sysctl_tcp_syn_linear_timeouts = c.linear;
        tcp_write_queue_purge(sk);
        transmitted().clear();
        sk->sk_state = TCP_SYN_SENT;
        sk->sk_err = 0;
        tp->snd_una = tp->snd_nxt = tp->write_seq = ISN;
        tp->retrans_stamp = 0;
        inet_connection_sock* icsk = inet_csk(sk);
        icsk->retransmits = 0;
        icsk->backoff = 0;
        icsk->rto = TCP_TIMEOUT_INIT;
        one_in_flight();
        EXPECT_EQ(run_rtos(20), c.rtos) << int(c.linear);
        // One retransmission per timeout; the next one gives up.
        EXPECT_EQ(transmitted().size(), c.rtos.size()) << int(c.linear);
        EXPECT_EQ(aborts(), std::vector<int>{ETIMEDOUT}) << int(c.linear);
        aborts().clear();
    }
}

TEST_F(Timers, AThinStreamKeepsALinearRtoForSixRetries)
{
    one_in_flight();
    tp->thin_lto = 1;
    tp->snd_ssthresh = 10;
    tp->srtt_us = 300000 << 3;
    tp->rttvar_us = 100000;
    inet_csk(sk)->rto = 40;
    std::vector<unsigned long long> rtos = run_rtos(8);
    EXPECT_EQ(rtos, (std::vector<unsigned long long>{400, 400, 400, 400, 400, 400, 800, 1600}));
    EXPECT_EQ(inet_csk(sk)->backoff, 2);
}

TEST_F(Timers, TheUserTimeoutCutsTheRtoAndEndsTheConnection)
{
    one_in_flight();
    inet_connection_sock* icsk = inet_csk(sk);
    icsk->user_timeout = 5000;
    icsk->rto = 200;
    tp->retrans_stamp = tcp_time_stamp(tp) - 4990;
    icsk->retransmits = 1;
    tcp_retransmit_timer(sk);
    ASSERT_NE(sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(icsk->pending, ICSK_TIME_RETRANS);
    EXPECT_EQ(icsk->timeout - jiffies, 1ul);
    // At the user timeout: the end.
    now_ms += 10;
    set_clock();
    tcp_retransmit_timer(sk);
    EXPECT_EQ(aborts(), std::vector<int>{ETIMEDOUT});
}

TEST_F(Timers, AShutWindowIsProbedWhileThePeerAnswers)
{
    one_in_flight();
    tp->snd_wnd = 0;
    inet_connection_sock* icsk = inet_csk(sk);
    icsk->rto = 200;
    // Retransmitting for half an hour: the peer answers each time.
    tp->retrans_stamp = tcp_time_stamp(tp) - 1'800'000;
    icsk->retransmits = 5;
    tp->rcv_tstamp = tcp_jiffies32();
    icsk->timeout = tcp_jiffies32();
    tcp_retransmit_timer(sk);
    EXPECT_NE(sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(transmitted().size(), 1u);
    EXPECT_EQ(icsk->backoff, 0) << "probes do not back the RTO off again";
    EXPECT_EQ(icsk->rto, 400u);
    // Silent for longer than the limit: the end.
    tp->rcv_tstamp = tcp_jiffies32() - 2 * TCP_RTO_MAX - 1;
    icsk->timeout = tcp_jiffies32();
    tcp_retransmit_timer(sk);
    EXPECT_EQ(aborts(), std::vector<int>{ETIMEDOUT});
}

TEST_F(Timers, AnOrphanBackedOffPastSixtyFourTimesIsProbedAsNotAlive)
{
    // Orphan retries raised past 64: the backoff may grow past the width
    // of the timeout it multiplies, which then counts as past the largest.
    queue(MSS);
    ASSERT_EQ(tp->packets_out, 0u);
    tp->snd_wnd = 0;
    inet_connection_sock* icsk = inet_csk(sk);
    auto& v4 = init_net.ipv4;
    const u8 orphan_retries = v4.sysctl_tcp_orphan_retries;
    v4.sysctl_tcp_orphan_retries = 100;
    sock_set_flag(sk, SOCK_DEAD);
    icsk->rto = 200;
    icsk->backoff = 70;
    icsk->probes_out = 0;
    icsk->pending = ICSK_TIME_PROBE0;
    icsk->timeout = jiffies - 1;
    tcp_write_timer_handler(sk);
    EXPECT_NE(sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(icsk->probes_out, 1);
    // Past as many backoffs as orphan retries: the connection ends.
    icsk->backoff = 100;
    icsk->pending = ICSK_TIME_PROBE0;
    icsk->timeout = jiffies - 1;
    tcp_write_timer_handler(sk);
    EXPECT_EQ(aborts(), std::vector<int>{ETIMEDOUT});
    sock_reset_flag(sk, SOCK_DEAD);
    v4.sysctl_tcp_orphan_retries = orphan_retries;
    inet_csk_clear_xmit_timers(sk);
}

TEST_F(Timers, TheProbeTimerIsClampedToTheUserTimeoutSigned)
{
    inet_connection_sock* icsk = inet_csk(sk);
    struct clamp_case {
        u32 user_timeout_ms;
        u32 probing_for;  // jiffies
        u32 when, want;
    };
    const clamp_case cases[] = {
        {0, 100, 1000, 1000},     // no user timeout
        {5000, 100, 1000, 400},   // 4 s left
        {5000, 100, 300, 300},    // the backoff is shorter
        {5000, 499, 1000, 2},     // at least 2 jiffies
        {5000, 600, 12000, 2},    // past the timeout (lowered meanwhile): at once
    };
    for (const auto& c : cases) {
        icsk->user_timeout = c.user_timeout_ms;
        icsk->probes_tstamp = tcp_jiffies32() - c.probing_for;
        EXPECT_EQ(tcp_clamp_probe0_to_user_timeout(sk, c.when), c.want) << c.user_timeout_ms << " " << c.probing_for;
    }
    icsk->probes_tstamp = 0;
    EXPECT_EQ(tcp_clamp_probe0_to_user_timeout(sk, 1000), 1000u);
    icsk->user_timeout = 0;
}

TEST_F(Timers, ALateDelayedAckDoublesItsTimeoutUpToTheRto)
{
    inet_connection_sock* icsk = inet_csk(sk);
    icsk->rto = 20;
    icsk->ack.ato = TCP_ATO_MIN;
    std::vector<u32> atos;
    for (int i = 0; i < 4; i++) {
        icsk->ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
        icsk->ack.timeout = jiffies - 1;
        tcp_delack_timer_handler(sk);
        EXPECT_FALSE(icsk->ack.pending & ICSK_ACK_TIMER);
        atos.push_back(icsk->ack.ato);
    }
    EXPECT_EQ(atos, (std::vector<u32>{8, 16, 20, 20}));
    // An interactive connection leaves that mode and ACKs quickly.
    icsk->ack.pingpong = 1;
    icsk->ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
    icsk->ack.timeout = jiffies - 1;
    tcp_delack_timer_handler(sk);
    EXPECT_EQ(icsk->ack.ato, TCP_ATO_MIN);
    EXPECT_EQ(icsk->ack.pingpong, 0);
    // Not yet due: re-armed, nothing else.
    icsk->ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
    icsk->ack.timeout = jiffies + 10;
    tcp_delack_timer_handler(sk);
    EXPECT_TRUE(icsk->ack.pending & ICSK_ACK_TIMER);
    EXPECT_EQ(icsk->ack.ato, TCP_ATO_MIN);
    sk_stop_timer(sk, &icsk->delack_timer);
}

TEST_F(Timers, AClearedEventLeavesItsTimerQueuedAndTheTimerThenDoesNothing)
{
    one_in_flight();
    inet_connection_sock* icsk = inet_csk(sk);
    tp->snd_wnd = 65535;
    // The send armed the retransmission timer: start from none queued.
    inet_csk_clear_xmit_timers(sk);
    const int refs = refcount_read(&sk->sk_refcnt);
    // Both events armed: each queued timer holds one socket reference.
    icsk->ack.pending = ICSK_ACK_SCHED;
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, 5, TCP_RTO_MAX);
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, 200, TCP_RTO_MAX);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs + 2);
    // Clearing an event clears its state; the timer stays queued with its
    // reference.
    icsk->ack.retry = 2;
    inet_csk_clear_xmit_timer(sk, ICSK_TIME_DACK);
    inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
    EXPECT_EQ(icsk->ack.pending, 0);
    EXPECT_EQ(icsk->ack.retry, 0);
    EXPECT_EQ(icsk->pending, 0);
    EXPECT_TRUE(timer_pending(&icsk->delack_timer));
    EXPECT_TRUE(timer_pending(&icsk->retransmit_timer));
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs + 2);
    // Run when due, the handlers find no event: no ACK, no retransmission,
    // nothing re-armed.
    icsk->ack.timeout = jiffies - 1;
    icsk->timeout = jiffies - 1;
    const u32 rto = icsk->rto;
    tcp_delack_timer_handler(sk);
    tcp_write_timer_handler(sk);
    EXPECT_TRUE(transmitted().empty());
    EXPECT_EQ(icsk->pending, 0);
    EXPECT_EQ(icsk->ack.pending, 0);
    EXPECT_EQ(icsk->retransmits, 0);
    EXPECT_EQ(icsk->rto, rto);
    // Arming again while the timer is still queued takes no second
    // reference.
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, 300, TCP_RTO_MAX);
    EXPECT_EQ(icsk->pending, ICSK_TIME_RETRANS);
    EXPECT_EQ(icsk->timeout, jiffies + 300);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs + 2);
    // Teardown stops both and drops their references.
    inet_csk_clear_xmit_timers(sk);
    EXPECT_FALSE(timer_pending(&icsk->delack_timer));
    EXPECT_FALSE(timer_pending(&icsk->retransmit_timer));
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs);
}

TEST_F(Timers, KeepaliveProbesNineTimesThenResets)
{
    tp->keepalive_time = 7200 * HZ;
    tp->keepalive_intvl = 75 * HZ;
    tp->keepalive_probes = 9;
    sock_set_flag(sk, SOCK_KEEPOPEN);
    inet_connection_sock* icsk = inet_csk(sk);
    // Heard from an hour ago: the rest of the time.
    icsk->ack.lrcvtime = tp->rcv_tstamp = tcp_jiffies32() - 3600 * HZ;
    auto expire = [&] {
        // As the timer's expiry: the reference the armed timer held goes
        // to the callback.
        sock_hold(sk);
        tcp_keepalive_timer(&sk->sk_timer);
    };
    expire();
    EXPECT_EQ(keepalive_arms(), std::vector<unsigned long>{3600ul * HZ});
    EXPECT_EQ(icsk->probes_out, 0);
    // Silent for 2 hours and more: nine probes 75 s apart, then the reset.
    icsk->ack.lrcvtime = tp->rcv_tstamp = tcp_jiffies32() - 7200 * HZ;
    for (int i = 1; i <= 9; i++) {
        expire();
        EXPECT_EQ(icsk->probes_out, i);
        EXPECT_EQ(keepalive_arms().back(), 75ul * HZ);
    }
    EXPECT_TRUE(aborts().empty());
    expire();
    EXPECT_EQ(aborts(), std::vector<int>{ETIMEDOUT});
    EXPECT_EQ(keepalive_arms().size(), 10u);
}

}  // namespace
}  // namespace outtest

namespace outtest {
namespace {

int syn_ack_timeouts;
void count_syn_ack_timeout(const request_sock*) { syn_ack_timeouts++; }
int synack_sent(const struct sock*, request_sock*) { return 0; }

TEST_F(OutTest, AFastOpenChildsSynAckTimerSaturatesAtTheMaximumRto)
{
    syn_ack_timeouts = 0;
    request_sock_ops rsk_ops = {};
    rsk_ops.syn_ack_timeout = count_syn_ack_timeout;
    rsk_ops.rtx_syn_ack = synack_sent;
    tcp_request_sock treq = {};
    treq.rsk_ops = &rsk_ops;
    treq.req_timeout = TCP_TIMEOUT_INIT;
    treq.num_timeout = 20;
    sk->sk_state = TCP_SYN_RECV;
    tp->fastopen_rsk = &treq;
    inet_connection_sock* icsk = inet_csk(sk);
    icsk->syn_retries = 30;
    tcp_retransmit_timer(sk);
    EXPECT_EQ(syn_ack_timeouts, 1);
    EXPECT_EQ(treq.num_timeout, 21);
    // 1 s << 20 would wrap: two minutes instead.
    EXPECT_EQ(icsk->pending, ICSK_TIME_RETRANS);
    EXPECT_EQ(icsk->timeout - jiffies, TCP_RTO_MAX);
    // Out of retries: the connection ends.
    icsk->syn_retries = 21;
    tcp_retransmit_timer(sk);
    EXPECT_EQ(aborts(), std::vector<int>{ETIMEDOUT});
    tp->fastopen_rsk = nullptr;
}

}  // namespace
}  // namespace outtest
