// Control segments: pure ACKs at the acceptable sequence, the delayed ACK's
// delay, FIN on the last buffer or alone, RST, window probes out of window
// by one, the wake-up that sends what fits the window, and the zero-window
// probe's backoff.
#include "out_fixture.h"

#include <orvek/jiffies.h>

namespace outtest {
namespace {

using Ctl = OutTest;

TEST_F(Ctl, AnAckCarriesTheAcceptableSequence)
{
    struct ack_case {
        const char* what;
        u32 snd_nxt, snd_wnd;
        u8 wscale_ok, wscale;
        u32 want_seq;
    };
    const ack_case cases[] = {
        {"inside the window", ISN + 500, 1000, 0, 0, ISN + 500},
        {"the window shrank below snd_nxt", ISN + 500, 300, 0, 0, ISN + 300},
        {"scaled, less than a unit past the end", ISN + 500, 400, 1, 7, ISN + 500},
        {"scaled, a unit or more past the end", ISN + 600, 400, 1, 7, ISN + 400},
    };
    for (const auto& c : cases) {
        transmitted().clear();
        tp->snd_nxt = c.snd_nxt;
        tp->snd_wnd = c.snd_wnd;
        tp->rx_opt.wscale_ok = c.wscale_ok;
        tp->rx_opt.rcv_wscale = c.wscale;
        tcp_send_ack(sk);
        ASSERT_EQ(transmitted().size(), 1u) << c.what;
        EXPECT_EQ(transmitted()[0].seq, c.want_seq) << c.what;
        EXPECT_EQ(transmitted()[0].end_seq, c.want_seq) << c.what;
        EXPECT_EQ(transmitted()[0].flags, TCPHDR_ACK) << c.what;
    }
    transmitted().clear();
    sk->sk_state = TCP_CLOSE;
    tcp_send_ack(sk);
    EXPECT_TRUE(transmitted().empty());
    sk->sk_state = TCP_ESTABLISHED;
}

TEST_F(Ctl, AResetLeavesOnceWithAckAndRst)
{
    tp->snd_nxt = ISN + 100;
    tcp_send_active_reset(sk, GFP_ATOMIC);
    ASSERT_EQ(transmitted().size(), 1u);
    EXPECT_EQ(transmitted()[0].flags, TCPHDR_ACK | TCPHDR_RST);
    EXPECT_EQ(transmitted()[0].seq, ISN + 100);
    EXPECT_EQ(tp->packets_out, 0u);
    EXPECT_TRUE(tcp_rtx_queue_empty(sk));
}

TEST_F(Ctl, TheDelayedAckWaitsItsTimeoutBoundByRttAndMode)
{
    inet_connection_sock* icsk = inet_csk(sk);
    init_net.ipv4.sysctl_tcp_pingpong_thresh = 1;
    struct delay_case {
        const char* what;
        u32 ato;
        u32 srtt_ms;
        bool pingpong;
        u32 want;
    };
    const delay_case cases[] = {
        {"the minimum", TCP_ATO_MIN, 0, false, 4},
        {"at most the delayed-ACK maximum", 40, 0, false, 20},
        {"bound by one RTT", 40, 100, false, 10},
        {"an RTT below the minimum counts as the minimum", 40, 10, false, 4},
        {"interactive", 40, 0, true, 20},
    };
    for (const auto& c : cases) {
        sk_stop_timer(sk, &icsk->delack_timer);
        icsk->ack.pending = 0;
        icsk->ack.ato = c.ato;
        icsk->ack.pingpong = c.pingpong;
        tp->srtt_us = c.srtt_ms * 1000 * 8;
        tcp_send_delayed_ack(sk);
        EXPECT_EQ(icsk->ack.pending & (ICSK_ACK_SCHED | ICSK_ACK_TIMER), ICSK_ACK_SCHED | ICSK_ACK_TIMER) << c.what;
        EXPECT_EQ(icsk->ack.timeout - jiffies, c.want) << c.what;
    }
    // Armed and due within a quarter of the delay: the ACK goes now.
    transmitted().clear();
    icsk->ack.pingpong = 0;
    icsk->ack.ato = 20;
    tp->srtt_us = 0;
    icsk->ack.timeout = jiffies + 2;
    tcp_send_delayed_ack(sk);
    EXPECT_EQ(transmitted().size(), 1u);
    // An earlier armed timeout is kept.
    icsk->ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
    icsk->ack.timeout = jiffies + 10;
    tcp_send_delayed_ack(sk);
    EXPECT_EQ(icsk->ack.timeout - jiffies, 10ul);
    sk_stop_timer(sk, &icsk->delack_timer);
    icsk->ack.pending = 0;
    init_net.ipv4.sysctl_tcp_pingpong_thresh = 0;
}

TEST_F(Ctl, TheFinRidesOnTheLastUnsentBufferOrLeavesAlone)
{
    // Queued data: the FIN joins it and both leave.
    queue(500);
    tcp_send_fin(sk);
    ASSERT_EQ(transmitted().size(), 1u);
    EXPECT_EQ(transmitted()[0].flags & TCPHDR_FIN, TCPHDR_FIN);
    EXPECT_EQ(transmitted()[0].end_seq, ISN + 501);
    EXPECT_EQ(tp->write_seq, ISN + 501);
    // Nothing queued: a FIN of its own.
    transmitted().clear();
    tcp_write_queue_purge(sk);
    tp->snd_una = tp->snd_nxt = tp->write_seq = ISN;
    tp->packets_out = 0;
    tcp_send_fin(sk);
    ASSERT_EQ(transmitted().size(), 1u);
    EXPECT_EQ(transmitted()[0].seq, ISN);
    EXPECT_EQ(transmitted()[0].end_seq, ISN + 1);
    EXPECT_EQ(transmitted()[0].flags, TCPHDR_ACK | TCPHDR_FIN);
    EXPECT_EQ(tp->snd_nxt, ISN + 1);
}

TEST_F(Ctl, AWindowProbeIsOneByteOutOfWindow)
{
    tp->snd_una = ISN + 10;
    tcp_send_window_probe(sk);
    ASSERT_EQ(transmitted().size(), 1u);
    EXPECT_EQ(transmitted()[0].seq, ISN + 9);
    EXPECT_EQ(tp->snd_wl1, tp->rcv_nxt - 1);
    transmitted().clear();
    sk->sk_state = TCP_CLOSE_WAIT;
    tcp_send_window_probe(sk);
    EXPECT_TRUE(transmitted().empty());
    sk->sk_state = TCP_ESTABLISHED;
}

TEST_F(Ctl, AWakeupSendsWhatFitsTheWindowElseProbes)
{
    // 500 bytes of window for a 1000-byte buffer: its first 500 leave,
    // pushed.
    queue(MSS);
    tp->snd_wnd = 500;
    EXPECT_EQ(tcp_write_wakeup(sk, 0), 0);
    ASSERT_EQ(transmitted().size(), 1u);
    EXPECT_EQ(transmitted()[0].end_seq - transmitted()[0].seq, 500u);
    EXPECT_EQ(transmitted()[0].flags & TCPHDR_PSH, TCPHDR_PSH);
    EXPECT_EQ(tp->snd_nxt, ISN + 500);
    // A shut window: the probe.
    transmitted().clear();
    tp->snd_una = ISN + 500;
    tp->snd_up = tp->snd_una;
    tp->snd_wnd = 0;
    tcp_write_wakeup(sk, 0);
    ASSERT_EQ(transmitted().size(), 1u);
    EXPECT_EQ(transmitted()[0].seq, ISN + 499);
    EXPECT_EQ(transmitted()[0].end_seq, ISN + 499);
}

TEST_F(Ctl, ZeroWindowProbesBackOffUntilTheWindowOpens)
{
    inet_connection_sock* icsk = inet_csk(sk);
    init_net.ipv4.sysctl_tcp_retries2 = 15;
    queue(MSS);
    tp->snd_wnd = 0;
    icsk->rto = 30;
    std::vector<unsigned long> whens;
    for (int i = 0; i < 4; i++) {
        tcp_send_probe0(sk);
        EXPECT_EQ(icsk->pending, ICSK_TIME_PROBE0);
        whens.push_back(icsk->timeout - jiffies);
    }
    EXPECT_EQ(whens, (std::vector<unsigned long>{60, 120, 240, 480}));
    EXPECT_EQ(icsk->probes_out, 4);
    EXPECT_EQ(transmitted().size(), 4u);
    // The window opens: the data leaves and the probing ends.
    transmitted().clear();
    tp->snd_wnd = 65535;
    tcp_send_probe0(sk);
    EXPECT_EQ(transmitted().size(), 1u);
    EXPECT_EQ(icsk->probes_out, 0);
    EXPECT_EQ(icsk->backoff, 0);
    EXPECT_EQ(icsk->probes_tstamp, 0u);
    init_net.ipv4.sysctl_tcp_retries2 = 0;
}

}  // namespace
}  // namespace outtest

namespace outtest {
namespace {

int route_ok(struct sock*) { return 0; }
int no_route(struct sock*) { return -EHOSTUNREACH; }

class Connect : public OutTest {
protected:
    void SetUp() override
    {
        OutTest::SetUp();
        ops = ipv4_specific;
        ops.rebuild_header = route_ok;
        inet_csk(sk)->af_ops = &ops;
        sk->sk_state = TCP_SYN_SENT;
        tp->rx_opt.mss_clamp = 1460;
        tp->advmss = 1460;
        auto& v4 = init_net.ipv4;
        saved = {v4.sysctl_tcp_timestamps, v4.sysctl_tcp_window_scaling, v4.sysctl_tcp_ecn};
        v4.sysctl_tcp_timestamps = 1;
        v4.sysctl_tcp_window_scaling = 1;
    }
    void TearDown() override
    {
        auto& v4 = init_net.ipv4;
        v4.sysctl_tcp_timestamps = saved[0];
        v4.sysctl_tcp_window_scaling = saved[1];
        v4.sysctl_tcp_ecn = saved[2];
        OutTest::TearDown();
    }
    inet_connection_sock_af_ops ops;
    std::vector<u8> saved;
};

TEST_F(Connect, TheSynLeavesWithTheConnectionsInitialState)
{
    ASSERT_EQ(tcp_connect(sk), 0);
    ASSERT_EQ(transmitted().size(), 1u);
    EXPECT_EQ(transmitted()[0].seq, ISN);
    EXPECT_EQ(transmitted()[0].end_seq, ISN + 1);
    EXPECT_EQ(transmitted()[0].flags, TCPHDR_SYN);
    EXPECT_EQ(tp->snd_nxt, ISN + 1);
    EXPECT_EQ(tp->write_seq, ISN + 1);
    EXPECT_EQ(tp->snd_una, ISN);
    EXPECT_EQ(tp->packets_out, 1u);
    EXPECT_EQ(tp->rcv_nxt, 0u);
    EXPECT_EQ(tp->snd_wnd, 0u);
    // Timestamps agreed by the setting take 12 bytes of every header.
    EXPECT_EQ(tp->tcp_header_len, sizeof(tcphdr) + 12);
    // The SYN's window is unscaled; the scale covers the largest buffer.
    EXPECT_LE(tp->rcv_wnd, 65535u);
    EXPECT_GT(tp->rcv_wnd, 0u);
    EXPECT_EQ(tp->rcv_ssthresh, tp->rcv_wnd);
    EXPECT_EQ(tp->window_clamp, 65535u << tp->rx_opt.rcv_wscale);
    // The retransmission timer at the initial RTO of 1 s.
    inet_connection_sock* icsk = inet_csk(sk);
    EXPECT_EQ(icsk->rto, TCP_TIMEOUT_INIT);
    EXPECT_EQ(icsk->pending, ICSK_TIME_RETRANS);
    EXPECT_EQ(icsk->timeout - jiffies, TCP_TIMEOUT_INIT);
    EXPECT_EQ(tp->ecn_flags, 0);
}

TEST_F(Connect, EcnIsAskedForWhenTheSettingSaysSo)
{
    init_net.ipv4.sysctl_tcp_ecn = 1;
    ASSERT_EQ(tcp_connect(sk), 0);
    ASSERT_EQ(transmitted().size(), 1u);
    EXPECT_EQ(transmitted()[0].flags, TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR);
    EXPECT_EQ(tp->ecn_flags, TCP_ECN_OK);
}

TEST_F(Connect, WithoutARouteNothingLeaves)
{
    ops.rebuild_header = no_route;
    EXPECT_EQ(tcp_connect(sk), -EHOSTUNREACH);
    EXPECT_TRUE(transmitted().empty());
    EXPECT_EQ(tp->packets_out, 0u);
}

TEST_F(Connect, FastOpenWithoutACookieSendsAPlainSynAskingForOne)
{
    tcp_fastopen_request req = {};
    req.cookie.len = 0;
    req.size = 100;
    tp->fastopen_req = &req;
    ASSERT_EQ(tcp_connect(sk), 0);
    ASSERT_EQ(transmitted().size(), 1u);
    EXPECT_EQ(transmitted()[0].end_seq, ISN + 1);
    EXPECT_EQ(req.cookie.len, -1) << "no cookie option on retransmitted SYNs";
    EXPECT_EQ(tp->syn_data, 0);
    tp->fastopen_req = nullptr;
}

TEST_F(Connect, FastOpenDataGetsAFragmentWithRoomForAllOfIt)
{
    // The socket's page fragment has only 96 bytes left, on a page someone
    // else still holds: the data in the SYN must not be cut to them.
    page* old = alloc_page(GFP_KERNEL);
    ASSERT_NE(old, nullptr);
    get_page(old);
    sk->sk_frag = {old, u16(PAGE_SIZE - 96), u16(PAGE_SIZE)};
    tp->fastopen_no_cookie = 1;
    inet_csk(sk)->pmtu_cookie = 1500;
    std::vector<u8> data(1000, 0x5A);
    kvec vec = {data.data(), data.size()};
    msghdr msg = {};
    iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &vec, 1, data.size());
    tcp_fastopen_request req = {};
    req.cookie.len = 0;
    req.data = &msg;
    req.size = data.size();
    tp->fastopen_req = &req;
    ASSERT_EQ(tcp_connect(sk), 0);
    ASSERT_EQ(transmitted().size(), 1u);
    EXPECT_EQ(transmitted()[0].end_seq, ISN + 1 + 1000);
    EXPECT_EQ(req.copied, 1000);
    EXPECT_EQ(tp->syn_data, 1);
    tp->fastopen_req = nullptr;
    put_page(old);
}

}  // namespace
}  // namespace outtest
