// The connection record: what a new socket reports, the setters' ranges,
// the state setter's port rule, and the write queue's size goal, push and
// empty-buffer rules.
#include "tcp_fixture.h"

namespace tcptest {
namespace {

class TcpRecord : public TcpTest {};

TEST_F(TcpRecord, NewSocketReportsTheInitialWindowRttAndMss)
{
    int fd = tcp_fd();
    int len = 0;
    ASSERT_EQ(get_opt(fd, TCP_INFO, int(sizeof(tcp_info)), &len), 0);
    EXPECT_EQ(len, int(sizeof(tcp_info)));
    auto info = get<tcp_info>(OPTVAL);
    EXPECT_EQ(info.tcpi_state, TCP_CLOSE);
    EXPECT_EQ(info.tcpi_snd_cwnd, 10u);
    EXPECT_EQ(info.tcpi_snd_ssthresh, 0x7fffffffu);
    EXPECT_EQ(info.tcpi_snd_mss, 536u);
    EXPECT_EQ(info.tcpi_rto, 1000000u);
    EXPECT_EQ(info.tcpi_rttvar, 250000u);
    EXPECT_EQ(info.tcpi_rtt, 0u);
    EXPECT_EQ(info.tcpi_reordering, 3u);
    EXPECT_EQ(info.tcpi_min_rtt, ~0u);
    // The delivery rate of nothing sent is application limited.
    EXPECT_EQ(info.tcpi_flags & 0x80, 0x80);
}

TEST_F(TcpRecord, InfoIsTruncatedToTheCallersLength)
{
    int fd = tcp_fd();
    put<u8>(OPTVAL + 100, 0xa5);
    int len = 0;
    ASSERT_EQ(get_opt(fd, TCP_INFO, 100, &len), 0);
    EXPECT_EQ(len, 100);
    EXPECT_EQ(get<u8>(OPTVAL), TCP_CLOSE);
    EXPECT_EQ(get<u8>(OPTVAL + 100), 0xa5);  // nothing written past the length
    ASSERT_EQ(get_opt(fd, TCP_INFO, 1000, &len), 0);
    EXPECT_EQ(len, 248);
}

TEST_F(TcpRecord, ListenerInfoCarriesOnlyItsBacklog)
{
    struct sock* sk = nullptr;
    int fd = tcp_fd(&sk);
    sk->sk_state = TCP_LISTEN;
    sk->sk_ack_backlog = 3;
    sk->sk_max_ack_backlog = 128;
    tcp_sk(sk)->packets_out = 7;
    ASSERT_EQ(get_opt(fd, TCP_INFO, int(sizeof(tcp_info))), 0);
    auto info = get<tcp_info>(OPTVAL);
    EXPECT_EQ(info.tcpi_unacked, 3u);
    EXPECT_EQ(info.tcpi_sacked, 128u);
    EXPECT_EQ(info.tcpi_rto, 0u);
    sk->sk_state = TCP_CLOSE;
}

TEST_F(TcpRecord, SettersTakeOnlyTheirRanges)
{
    struct sock* sk = nullptr;
    tcp_fd(&sk);
    struct setter_case {
        int (*set)(struct sock*, int);
        int value;
        int result;
    };
    const setter_case cases[] = {
        {tcp_sock_set_syncnt, 0, -EINVAL},       {tcp_sock_set_syncnt, 128, -EINVAL},
        {tcp_sock_set_syncnt, 127, 0},           {tcp_sock_set_syncnt, 1, 0},
        {tcp_sock_set_keepintvl, 0, -EINVAL},    {tcp_sock_set_keepintvl, 32768, -EINVAL},
        {tcp_sock_set_keepintvl, 32767, 0},      {tcp_sock_set_keepcnt, 0, -EINVAL},
        {tcp_sock_set_keepcnt, 128, -EINVAL},    {tcp_sock_set_keepcnt, 127, 0},
        {tcp_sock_set_user_timeout, -1, -EINVAL}, {tcp_sock_set_user_timeout, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.set(sk, c.value), c.result) << c.value;
    EXPECT_EQ(inet_csk(sk)->syn_retries, 1);
    EXPECT_EQ(tcp_sk(sk)->keepalive_intvl, 3276700u);
    EXPECT_EQ(tcp_sk(sk)->keepalive_probes, 127);
    // A refused value changes nothing.
    EXPECT_EQ(tcp_sock_set_keepintvl(sk, 40000), -EINVAL);
    EXPECT_EQ(tcp_sk(sk)->keepalive_intvl, 3276700u);
}

TEST_F(TcpRecord, ClosingReleasesThePortUnlessTheUserLockedIt)
{
    struct sock* sk = nullptr;
    tcp_fd(&sk);
    inet_bind_bucket bucket{};
    inet_csk(sk)->bind_bucket = &bucket;
    sk->sk_state = TCP_ESTABLISHED;
    tcp_set_state(sk, TCP_CLOSE);
    EXPECT_EQ(engine().put_ports, 1);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);

    sk->sk_state = TCP_ESTABLISHED;
    sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
    tcp_set_state(sk, TCP_CLOSE);
    EXPECT_EQ(engine().put_ports, 1);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    sk->sk_userlocks &= u8(~SOCK_BINDPORT_LOCK);

    // Other states have no side effect.
    tcp_set_state(sk, TCP_SYN_SENT);
    EXPECT_EQ(engine().put_ports, 1);
    EXPECT_EQ(sk->sk_state, TCP_SYN_SENT);
    inet_csk(sk)->bind_bucket = nullptr;
    sk->sk_state = TCP_CLOSE;
}

// ---- The write queue ----

TEST_F(TcpRecord, SizeGoalIsBoundByHalfThePeersLargestWindow)
{
    struct sock* sk = nullptr;
    tcp_fd(&sk);
    establish(sk);
    tcp_sock* tp = tcp_sk(sk);
    sk->sk_gso_max_size = 65536;
    sk->sk_gso_max_segs = 64;
    struct goal_case {
        u32 max_window;
        int size_goal;
    };
    // mss_cache is 536: a window of 1000 halves to 500, below one segment;
    // one of 400 is not above 536, so it is the cut-off itself.
    const goal_case cases[] = {
        {1000, 536},
        {400, 536},
        {20000, 9648},  // 10000 / 536 = 18 segments
        {0, 34304},     // no window yet: the device's limit of 64 segments
    };
    for (const auto& c : cases) {
        tp->max_window = c.max_window;
        tp->gso_segs = 0;
        int goal = 0;
        EXPECT_EQ(tcp_send_mss(sk, &goal, 0), 536);
        EXPECT_EQ(goal, c.size_goal) << c.max_window;
    }
    int goal = 0;
    tcp_send_mss(sk, &goal, MSG_OOB);
    EXPECT_EQ(goal, 536);
}

TEST_F(TcpRecord, PushMarksTheLastBufferUnlessMoreIsComing)
{
    struct sock* sk = nullptr;
    tcp_fd(&sk);
    establish(sk);
    tcp_sock* tp = tcp_sk(sk);
    tp->max_window = 2000;
    sk_buff* skb = tcp_stream_alloc_skb(sk, GFP_KERNEL, true);
    ASSERT_NE(skb, nullptr);
    tcp_skb_entail(sk, skb);
    EXPECT_EQ(engine().chrono_starts, std::vector<int>{TCP_CHRONO_BUSY});
    // 600 bytes queued: not more than half the window since the last push.
    TCP_SKB_CB(skb)->end_seq += 600;
    tp->write_seq += 600;
    tcp_push(sk, MSG_MORE, 536, tp->nonagle, 4000);
    EXPECT_FALSE(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_PSH);
    EXPECT_EQ(engine().last_push_nonagle, TCP_NAGLE_CORK);
    // Past half the window the push is forced.
    TCP_SKB_CB(skb)->end_seq += 500;
    tp->write_seq += 500;
    tcp_push(sk, MSG_MORE, 536, tp->nonagle, 4000);
    EXPECT_TRUE(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_PSH);
    EXPECT_EQ(tp->pushed_seq, tp->write_seq);
    // MSG_OOB sets the urgent pointer to the end of the data.
    tcp_push(sk, MSG_OOB, 536, 0, 4000);
    EXPECT_EQ(tp->snd_up, tp->write_seq);
    EXPECT_EQ(engine().pushes, 3);
    EXPECT_EQ(engine().last_push_nonagle, 0);
    tcp_write_queue_purge(sk);
}

TEST_F(TcpRecord, AutocorkingNeverDelaysWhileNothingIsInFlight)
{
    struct sock* sk = nullptr;
    tcp_fd(&sk);
    establish(sk);
    tcp_sock* tp = tcp_sk(sk);
    sk_buff* skb = tcp_stream_alloc_skb(sk, GFP_KERNEL, true);
    ASSERT_NE(skb, nullptr);
    tcp_skb_entail(sk, skb);
    TCP_SKB_CB(skb)->end_seq += 100;
    tp->write_seq += 100;
    // Transmit memory in use, but the retransmit queue is empty.
    refcount_set(&sk->sk_wmem_alloc, skb->truesize + 100);
    tcp_push(sk, 0, 536, 0, 4000);
    EXPECT_EQ(engine().pushes, 1);
    EXPECT_FALSE(test_bit(TSQ_THROTTLED, &sk->sk_tsq_flags));

    // With data in flight a short write waits for the completion.
    sk_buff* sent = alloc_skb(0, GFP_KERNEL);
    ASSERT_NE(sent, nullptr);
    TCP_SKB_CB(sent)->seq = 0;
    rb_link_node(&sent->rbnode, nullptr, &tp->tcp_rtx_queue.rb_node);
    rb_insert_color(&sent->rbnode, &tp->tcp_rtx_queue);
    tcp_push(sk, 0, 536, 0, 4000);
    EXPECT_EQ(engine().pushes, 1);
    EXPECT_TRUE(test_bit(TSQ_THROTTLED, &sk->sk_tsq_flags));
    rb_erase(&sent->rbnode, &tp->tcp_rtx_queue);
    kfree_skb(sent);
    clear_bit(TSQ_THROTTLED, &sk->sk_tsq_flags);
    refcount_set(&sk->sk_wmem_alloc, 1);
    tcp_write_queue_purge(sk);
}

TEST_F(TcpRecord, AnEmptyTailBufferIsRemovedAndItsMemoryReturned)
{
    struct sock* sk = nullptr;
    tcp_fd(&sk);
    establish(sk);
    int fwd_before = sk->sk_forward_alloc;
    sk_buff* skb = tcp_stream_alloc_skb(sk, GFP_KERNEL, false);
    ASSERT_NE(skb, nullptr);
    unsigned truesize = skb->truesize;
    EXPECT_EQ(truesize, SKB_TRUESIZE(skb_end_offset(skb)));
    EXPECT_EQ(skb_headroom(skb), MAX_TCP_HEADER);
    tcp_skb_entail(sk, skb);
    EXPECT_EQ(sk->sk_wmem_queued, int(truesize));
    tcp_remove_empty_skb(sk);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_write_queue));
    EXPECT_EQ(sk->sk_wmem_queued, 0);
    EXPECT_EQ(engine().chrono_stops, std::vector<int>{TCP_CHRONO_BUSY});
    // What was scheduled for the buffer went back beyond a page.
    EXPECT_LT(sk->sk_forward_alloc, int(SOCK_PAGE_SIZE));
    EXPECT_GE(sk->sk_forward_alloc, fwd_before);

    // A buffer holding data stays.
    skb = tcp_stream_alloc_skb(sk, GFP_KERNEL, false);
    ASSERT_NE(skb, nullptr);
    tcp_skb_entail(sk, skb);
    TCP_SKB_CB(skb)->end_seq += 1;
    tcp_sk(sk)->write_seq += 1;
    tcp_remove_empty_skb(sk);
    EXPECT_EQ(skb_peek(&sk->sk_write_queue), skb);
    tcp_write_queue_purge(sk);
    EXPECT_EQ(sk->sk_wmem_queued, 0);
}

}  // namespace
}  // namespace tcptest
