// The other states: the SYN-ACK of an active open (refused ACKs, an old
// echo, the options it settles), simultaneous open, a listener's stray
// segments, the closing states with an orphan's FIN timeout, and data
// after the peer's FIN or after close.
#include <orvek/xfrm.h>

#include "input_fixture.h"

namespace inputtest {
namespace {

class StateTest : public InputTest {
protected:
    void SetUp() override
    {
        InputTest::SetUp();
        tp->tcp_mstamp = 5'000'000;  // the timestamp clock reads 5000
        tp->rx_opt.sack_ok = 0;
        ns->ipv4.sysctl_tcp_fin_timeout = 60 * HZ;
    }
    void TearDown() override
    {
        sock_reset_flag(sk, SOCK_DEAD);
        InputTest::TearDown();
    }
    // A socket whose SYN (iss 5000) is out.
    void syn_sent()
    {
        sk->sk_state = TCP_SYN_SENT;
        tp->snd_una = 5000;
        tp->snd_nxt = tp->write_seq = 5001;
        tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = 0;
        tp->retrans_stamp = 4990;
        tp->rx_opt.mss_clamp = 1460;
        tp->rx_opt.tstamp_ok = 0;
        tp->rx_opt.wscale_ok = 0;
        tp->advmss = 1460;
        tp->window_clamp = 1 << 20;
        tp->rcv_wnd = 65535;
        inet_csk(sk)->retransmits = 0;
        inet_csk(sk)->pending = 0;
    }
    int process(const seg& s)
    {
        sk_buff* skb = make_seg(s);
        int r = tcp_rcv_state_process(sk, skb);
        if (r)
            kfree_skb(skb);
        return r;
    }
};

TEST_F(StateTest, SynAckSettlesTheOptions)
{
    syn_sent();
    seg s;
    s.flags = TCPHDR_SYN | TCPHDR_ACK;
    s.seq = 9000;
    s.ack = 5001;
    s.window = 20000;
    s.opts = {2, 4, 0x05, 0x78};  // MSS 1400
    auto ts = ts_opt(777, 4995);
    s.opts.insert(s.opts.end(), ts.begin(), ts.end());
    EXPECT_EQ(process(s), 0);
    EXPECT_EQ(sk->sk_state, TCP_ESTABLISHED);
    EXPECT_EQ(tp->rcv_nxt, 9001u);
    EXPECT_EQ(tp->copied_seq, 9001u);
    EXPECT_EQ(tp->snd_una, 5001u);
    EXPECT_EQ(tp->snd_wnd, 20000u);
    EXPECT_EQ(tp->rx_opt.mss_clamp, 1400);
    EXPECT_EQ(tp->rx_opt.snd_wscale, 0);
    EXPECT_EQ(tp->window_clamp, 65535u);
    EXPECT_EQ(tp->rx_opt.tstamp_ok, 1);
    EXPECT_EQ(tp->tcp_header_len, 32);
    EXPECT_EQ(tp->advmss, 1448);
    EXPECT_EQ(tp->rx_opt.ts_recent, 777u);
    EXPECT_EQ(acks(), 1);
    EXPECT_NE(tp->pred_flags, be32(0));
}

TEST_F(StateTest, AFastOpenSynAckCachesThePeersOwnMss)
{
    // Where our own limit set the clamp, the cache learns the MSS the
    // SYN-ACK announced, or nothing when it announced none.
    struct row {
        const char* name;
        u16 user_mss;
        std::vector<u8> opts;
        int cached;
    } rows[] = {
        {"above our limit", 1000, {2, 4, 0x05, 0x78}, 1400},
        {"no MSS option", 1000, {}, 0},
        {"no limit of ours", 0, {2, 4, 0x05, 0x78}, 1400},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        syn_sent();
        tp->syn_fastopen = 1;
        tp->rx_opt.user_mss = r.user_mss;
        if (r.user_mss)
            tp->rx_opt.mss_clamp = r.user_mss;
        fastopen_cached_mss() = -1;
        seg s;
        s.flags = TCPHDR_SYN | TCPHDR_ACK;
        s.seq = 9000;
        s.ack = 5001;
        s.opts = r.opts;
        EXPECT_EQ(process(s), 0);
        EXPECT_EQ(sk->sk_state, TCP_ESTABLISHED);
        EXPECT_EQ(fastopen_cached_mss(), r.cached);
    }
}

TEST_F(StateTest, RefusedSynAcks)
{
    // An echo a second past the timestamp clock, which processing reads
    // afresh from the kernel's clock.
    constexpr u32 future = ~0u;
    struct row {
        const char* name;
        u32 ack;
        u32 tsecr;  // 0: no timestamp option
        int retransmits;
        bool timer;
    } rows[] = {
        {"acknowledges nothing", 5000, 0, 0, true},
        {"acknowledges nothing, not the first try", 5000, 0, 1, false},
        {"acknowledges unsent data", 5002, 0, 0, true},
        {"echo older than the SYN", 5001, 4980, 0, false},
        {"echo from the future", 5001, future, 0, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        syn_sent();
        inet_csk(sk)->retransmits = u8(r.retransmits);
        seg s;
        s.flags = TCPHDR_SYN | TCPHDR_ACK;
        s.seq = 9000;
        s.ack = r.ack;
        s.opts = {3, 3, 7};
        if (r.tsecr) {
            auto ts = ts_opt(777, r.tsecr == future ? u32(ktime_get_ns() / 1'000'000) + 1000 : r.tsecr);
            s.opts.insert(s.opts.end(), ts.begin(), ts.end());
        }
        unsigned long before = jiffies;
        EXPECT_EQ(process(s), 1);
        EXPECT_EQ(sk->sk_state, TCP_SYN_SENT);
        // What the bad SYN-ACK negotiated is undone.
        EXPECT_EQ(tp->rx_opt.wscale_ok, 0);
        EXPECT_EQ(tp->rx_opt.snd_wscale, 0);
        EXPECT_EQ(tp->rx_opt.tstamp_ok, 0);
        EXPECT_EQ(inet_csk(sk)->pending == ICSK_TIME_RETRANS, r.timer);
        if (r.timer) {
            EXPECT_LE(long(inet_csk(sk)->timeout - before), long(TCP_TIMEOUT_MIN));
        }
        inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
    }
    // A reset with an acceptable ACK ends the attempt.
    syn_sent();
    seg s;
    s.flags = TCPHDR_RST | TCPHDR_ACK;
    s.ack = 5001;
    EXPECT_EQ(process(s), 0);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(sk->sk_err, ECONNREFUSED);
}

TEST_F(StateTest, SimultaneousOpen)
{
    syn_sent();
    seg s;
    s.flags = TCPHDR_SYN;
    s.seq = 7000;
    s.window = 30000;
    s.payload = 50;  // not taken
    EXPECT_EQ(process(s), 0);
    EXPECT_EQ(sk->sk_state, TCP_SYN_RECV);
    EXPECT_EQ(tp->rcv_nxt, 7001u);
    EXPECT_EQ(tp->copied_seq, 7001u);
    EXPECT_EQ(tp->snd_wnd, 30000u);
    EXPECT_EQ(tp->max_window, 30000u);
    EXPECT_EQ(tp->snd_wl1, 7000u);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_receive_queue));
    // A bare reset or a stray segment without SYN or ACK is dropped.
    syn_sent();
    s.flags = TCPHDR_RST;
    EXPECT_EQ(process(s), 0);
    EXPECT_EQ(sk->sk_state, TCP_SYN_SENT);
}

TEST_F(StateTest, ListenerStrays)
{
    sk->sk_state = TCP_LISTEN;
    seg s;
    s.flags = TCPHDR_ACK;
    EXPECT_EQ(process(s), 1);
    int drops0 = atomic_read(&sk->sk_drops);
    s.flags = TCPHDR_RST;
    EXPECT_EQ(process(s), 0);
    s.flags = TCPHDR_FIN;
    EXPECT_EQ(process(s), 0);
    EXPECT_EQ(atomic_read(&sk->sk_drops), drops0 + 2);
    sk->sk_state = TCP_CLOSE;
    EXPECT_EQ(process(s), 0);
    EXPECT_EQ(atomic_read(&sk->sk_drops), drops0 + 3);
}

TEST_F(StateTest, ClosingStates)
{
    // Our FIN (at 1000) is out; the peer acknowledges it.
    auto fin_out = [&](int state) {
        establish(sk);
        sk->sk_state = u8(state);
        tp->snd_nxt = tp->write_seq = tp->snd_una + 1;
    };
    auto ack_of_fin = [&](u8 extra = 0, unsigned payload = 0) {
        seg s;
        s.flags = TCPHDR_ACK | extra;
        s.seq = tp->rcv_nxt;
        s.ack = tp->snd_nxt;
        s.payload = payload;
        return process(s);
    };

    fin_out(TCP_LAST_ACK);
    EXPECT_EQ(ack_of_fin(), 0);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);

    fin_out(TCP_CLOSING);
    tcptest::engine() = {};
    EXPECT_EQ(ack_of_fin(), 0);
    EXPECT_EQ(tcptest::engine().time_waits, 1);
    EXPECT_EQ(tcptest::engine().time_wait_state, TCP_TIME_WAIT);

    // A socket still open goes to FIN_WAIT2 and waits there.
    fin_out(TCP_FIN_WAIT1);
    tcptest::engine() = {};
    EXPECT_EQ(ack_of_fin(), 0);
    EXPECT_EQ(sk->sk_state, TCP_FIN_WAIT2);
    EXPECT_TRUE(sk->sk_shutdown & SEND_SHUTDOWN);
    EXPECT_EQ(tcptest::engine().time_waits, 0);

    // An orphan: time-wait in the FIN_WAIT2 substate for the FIN timeout,
    // or the keepalive timer first when that is longer than time-wait.
    struct row {
        int fin_timeout;
        int time_waits, timeo;
        int keepalives;
        unsigned long keepalive_len;
    } rows[] = {{60 * HZ, 1, 6000, 0, 0}, {90 * HZ, 0, 0, 1, 3000}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fin_timeout);
        ns->ipv4.sysctl_tcp_fin_timeout = r.fin_timeout;
        fin_out(TCP_FIN_WAIT1);
        inet_csk(sk)->rto = HZ;
        tp->linger2 = 0;
        sock_set_flag(sk, SOCK_DEAD);
        tcptest::engine() = {};
        EXPECT_EQ(ack_of_fin(), 0);
        sock_reset_flag(sk, SOCK_DEAD);
        EXPECT_EQ(tcptest::engine().time_waits, r.time_waits);
        if (r.time_waits) {
            EXPECT_EQ(tcptest::engine().time_wait_state, TCP_FIN_WAIT2);
            EXPECT_EQ(tcptest::engine().time_wait_timeo, r.timeo);
        }
        EXPECT_EQ(tcptest::engine().keepalives, r.keepalives);
        if (r.keepalives) {
            EXPECT_EQ(tcptest::engine().keepalive_len, r.keepalive_len);
        }
    }
}

TEST_F(StateTest, DataAfterTheFinOrAfterClose)
{
    // CLOSE_WAIT: new data after the peer's FIN is dropped.
    establish(sk);
    sk->sk_state = TCP_CLOSE_WAIT;
    int drops0 = atomic_read(&sk->sk_drops);
    seg s;
    s.seq = tp->rcv_nxt;
    s.ack = tp->snd_una;
    s.payload = 100;
    EXPECT_EQ(process(s), 0);
    EXPECT_EQ(tp->rcv_nxt, 1000u);
    EXPECT_EQ(atomic_read(&sk->sk_drops), drops0 + 1);
    // FIN_WAIT2 with the receive side shut: a reset.
    establish(sk);
    sk->sk_state = TCP_FIN_WAIT2;
    sk->sk_shutdown = SHUTDOWN_MASK;
    EXPECT_EQ(process(s), 1);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    // FIN_WAIT2 still reading takes it.
    establish(sk);
    sk->sk_state = TCP_FIN_WAIT2;
    sk->sk_shutdown = SEND_SHUTDOWN;
    EXPECT_EQ(process(s), 0);
    EXPECT_EQ(tp->rcv_nxt, 1100u);
}

TEST_F(StateTest, ReceiveMss)
{
    struct row {
        u32 mss_cache, advmss, rcv_wnd;
        u16 rcv_mss;
    } rows[] = {{1460, 1460, 65535, 536}, {500, 1460, 65535, 500}, {1460, 1460, 600, 300}, {40, 1460, 65535, 88}};
    for (const auto& r : rows) {
        tp->mss_cache = r.mss_cache;
        tp->advmss = u16(r.advmss);
        tp->rcv_wnd = r.rcv_wnd;
        tcp_initialize_rcv_mss(sk);
        EXPECT_EQ(inet_csk(sk)->ack.rcv_mss, r.rcv_mss);
    }
}

TEST_F(StateTest, AFastOpenChildKeepsTheStampOfAnEarlierRetransmission)
{
    // The head was retransmitted, though no copy is counted out now: the
    // stamp stays for the timeout and undo tests.
    sk->sk_state = TCP_ESTABLISHED;
    tp->packets_out = 0;
    tp->snd_nxt = tp->write_seq = tp->snd_una;
    queue_sent(sk, 1000, 1, TCPCB_EVER_RETRANS);
    tp->retrans_out = 0;
    tp->retrans_stamp = 4000;
    inet_csk(sk)->ca_state = TCP_CA_Open;
    tcp_rcv_synrecv_state_fastopen(sk);
    EXPECT_EQ(tp->retrans_stamp, 4000u);
    inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
    purge_sent(sk);
}

TEST_F(StateTest, TheDataOfAFastOpenSynIsQueuedWithoutItsSecurityPath)
{
    sk->sk_state = TCP_SYN_RECV;
    tp->rcv_nxt = 1001;
    sk_buff* syn = make_seg({.flags = TCPHDR_SYN, .seq = 1000, .payload = 10});
    ASSERT_NE(secpath_set(syn), nullptr);
    tcp_fastopen_add_skb(sk, syn);
    sk_buff* data = skb_peek_tail(&sk->sk_receive_queue);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->len, 10u);
    EXPECT_EQ(skb_sec_path(data), nullptr);
    kfree_skb(syn);
    skb_queue_purge(&sk->sk_receive_queue);
}

}  // namespace
}  // namespace inputtest
