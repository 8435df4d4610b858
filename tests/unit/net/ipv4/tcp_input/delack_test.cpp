// ACK decisions: at once (quick-ACK mode, ACK-now, more than a segment
// unread by a lagging reader), delayed, or compressed while out-of-order
// data arrives on a SACK connection; the deferral to the socket's release
// and the quick-ACK count.
#include <orvek/hrtimer.h>
#include <orvek/ktime.h>

#include "input_fixture.h"

namespace inputtest {
namespace {

class DelackTest : public InputTest {
protected:
    void SetUp() override
    {
        InputTest::SetUp();
        inet_csk(sk)->ack.rcv_mss = 1000;
        inet_csk(sk)->ack.quick = 0;
        inet_csk(sk)->ack.pingpong = 0;
        inet_csk(sk)->ack.pending = 0;
    }
    void TearDown() override
    {
        if (hrtimer_try_to_cancel(&tp->compressed_ack_timer) == 1)
            __sock_put(sk);
        tp->compressed_ack = 0;
        InputTest::TearDown();
    }
    // Puts one out-of-order buffer in the tree.
    void hold_ofo()
    {
        seg s;
        s.seq = tp->rcv_nxt + 1000;
        s.payload = 10;
        tcp_rbtree_insert(&tp->out_of_order_queue, make_seg(s));
    }
};

TEST_F(DelackTest, NowOrDelayed)
{
    enum { NOW, DELAYED };
    struct row {
        const char* name;
        u8 quick, pingpong, pending;
        u32 unacked, unread;
        int out;
    } rows[] = {
        {"nothing special", 0, 0, 0, 500, 500, DELAYED},
        {"quick acks left", 3, 0, 0, 500, 500, NOW},
        {"quick acks but interactive", 3, 1, 0, 500, 500, DELAYED},
        {"ack now asked", 0, 1, ICSK_ACK_NOW, 0, 0, NOW},
        {"two segments, reader keeping up", 0, 0, 0, 2000, 0, NOW},
        {"two segments, reader behind", 0, 0, 0, 2000, 2000, DELAYED},
        {"one segment, reader keeping up", 0, 0, 0, 1000, 0, DELAYED},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tcptest::engine() = {};
        delayed_acks() = 0;
        auto& ack = inet_csk(sk)->ack;
        ack.quick = r.quick;
        ack.pingpong = r.pingpong;
        ack.pending = r.pending;
        tp->rcv_wup = tp->rcv_nxt - r.unacked;
        tp->copied_seq = tp->rcv_nxt - r.unread;
        __tcp_ack_snd_check(sk, 1);
        EXPECT_EQ(acks(), r.out == NOW ? 1 : 0);
        EXPECT_EQ(delayed_acks(), r.out == DELAYED ? 1 : 0);
    }
}

TEST_F(DelackTest, BacklogAckWaitsForTheRelease)
{
    ns->ipv4.sysctl_tcp_backlog_ack_defer = 1;
    inet_csk(sk)->ack.pending = ICSK_ACK_NOW;
    lock_sock(sk);
    __tcp_ack_snd_check(sk, 0);
    EXPECT_EQ(acks(), 0);
    EXPECT_TRUE(test_bit(TCP_ACK_DEFERRED, &sk->sk_tsq_flags));
    clear_bit(TCP_ACK_DEFERRED, &sk->sk_tsq_flags);
    release_sock(sk);
    // Not owned: sent at once.
    __tcp_ack_snd_check(sk, 0);
    EXPECT_EQ(acks(), 1);
}

TEST_F(DelackTest, DuplicatesForAHoleThenCompression)
{
    hold_ofo();
    tp->srtt_us = 80000;              // 10 ms
    tp->rcv_rtt_est.rtt_us = 160000;  // 20 ms
    ns->ipv4.sysctl_tcp_comp_sack_delay_ns = 1'000'000;
    // Three at once, so that the sender can retransmit fast.
    for (int i = 0; i < 3; ++i)
        __tcp_ack_snd_check(sk, 1);
    EXPECT_EQ(acks(), 3);
    EXPECT_EQ(tp->compressed_ack, 0);
    // The fourth waits on the timer: 5 % of the smaller RTT.
    ktime_t before = ktime_get();
    __tcp_ack_snd_check(sk, 1);
    ktime_t after_start = ktime_get();
    EXPECT_EQ(acks(), 3);
    EXPECT_EQ(tp->compressed_ack, 1);
    ktime_t expiry = hrtimer_get_softexpires(&tp->compressed_ack_timer);
    EXPECT_GE(expiry - before, 500000);
    EXPECT_LE(expiry - after_start, 500000);
    // Held ACKs go out together when asked.
    tcp_sack_compress_send_ack(sk);
    EXPECT_EQ(acks(), 4);
    EXPECT_EQ(tp->compressed_ack, 0);
    EXPECT_FALSE(hrtimer_is_queued(&tp->compressed_ack_timer));
    tcp_sack_compress_send_ack(sk);  // nothing held: nothing sent
    EXPECT_EQ(acks(), 4);
    // A new rcv_nxt starts the count of immediate duplicates again.
    tp->rcv_nxt += 10;
    __tcp_ack_snd_check(sk, 1);
    EXPECT_EQ(acks(), 5);
}

TEST_F(DelackTest, CompressionLimits)
{
    hold_ofo();
    tp->srtt_us = 8 * 1000000;  // 1 s: a delay of 50 ms
    tp->rcv_rtt_est.rtt_us = 0;
    ns->ipv4.sysctl_tcp_comp_sack_delay_ns = 4'000'000'000ul;
    ns->ipv4.sysctl_tcp_comp_sack_nr = 4;
    for (int i = 0; i < 3; ++i)
        __tcp_ack_snd_check(sk, 1);
    int refs = refcount_read(&sk->sk_refcnt);
    for (int i = 0; i < 4; ++i)
        __tcp_ack_snd_check(sk, 1);
    EXPECT_EQ(acks(), 3);
    EXPECT_EQ(tp->compressed_ack, 4);
    EXPECT_TRUE(hrtimer_is_queued(&tp->compressed_ack_timer));
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs + 1);  // the timer's, once
    // tcp_comp_sack_nr held: the next goes out at once.
    __tcp_ack_snd_check(sk, 1);
    EXPECT_EQ(acks(), 4);
    tcp_sack_compress_send_ack(sk);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs);
    // Without SACK nothing is compressed.
    tp->rx_opt.sack_ok = 0;
    tp->compressed_ack = 0;
    int acks0 = acks();
    for (int i = 0; i < 5; ++i)
        __tcp_ack_snd_check(sk, 1);
    EXPECT_EQ(acks(), acks0 + 5);
    // From the fast path out-of-order data is not looked at.
    tp->rx_opt.sack_ok = 1;
    __tcp_ack_snd_check(sk, 0);
    EXPECT_EQ(delayed_acks(), 1);
}

TEST_F(DelackTest, QuickAckCount)
{
    struct row {
        u32 rcv_wnd;
        u16 rcv_mss;
        unsigned max;
        u8 before, after;
    } rows[] = {
        {65535, 1000, 16, 0, 16}, {10000, 1000, 16, 0, 5}, {1500, 1000, 16, 0, 2},
        {65535, 1000, 2, 0, 2},   {10000, 1000, 16, 9, 9},
    };
    for (const auto& r : rows) {
        auto& ack = inet_csk(sk)->ack;
        tp->rcv_wnd = r.rcv_wnd;
        ack.rcv_mss = r.rcv_mss;
        ack.quick = r.before;
        ack.pingpong = 1;
        ack.ato = 50;
        tcp_enter_quickack_mode(sk, r.max);
        EXPECT_EQ(ack.quick, r.after) << r.rcv_wnd << " " << r.max;
        EXPECT_EQ(ack.pingpong, 0);
        EXPECT_EQ(ack.ato, TCP_ATO_MIN);
    }
}

}  // namespace
}  // namespace inputtest
