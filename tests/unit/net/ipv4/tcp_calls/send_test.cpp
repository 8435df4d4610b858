// The TCP send path: what a write leaves on the write queue (bytes, buffer
// boundaries, PSH and EOR marks), when it pushes, waits or fails, and the
// zerocopy modes.
#include <orvek/errqueue.h>
#include <orvek/errqueue_abi.h>
#include <orvek/netdev_features.h>
#include <orvek/signal.h>

#include "support/user_space.h"
#include "tcp_fixture.h"

namespace tcptest {
namespace {

class TcpSend : public TcpConnTest {
protected:
    static constexpr unsigned long SBUF = UMEM + 0x8000;  // 12 pages of room
    void SetUp() override
    {
        TcpConnTest::SetUp();
        sk->sk_gso_max_size = 65536;
        sk->sk_gso_max_segs = 64;
    }
    int send(const std::string& data, int flags)
    {
        for (size_t i = 0; i < data.size(); ++i)
            put<u8>(SBUF + i, u8(data[i]));
        return int(call(sys_sendto, {unsigned(fd), SBUF, unsigned(data.size()), unsigned(flags), 0, 0}));
    }
    // The unsent bytes of the write queue, in order.
    std::string queued()
    {
        std::string out;
        for (sk_buff* skb = sk->sk_write_queue.next; skb != skb_queue_as_skb(&sk->sk_write_queue); skb = skb->next) {
            std::string part(skb->len, '\0');
            EXPECT_EQ(skb_copy_bits(skb, 0, part.data(), int(skb->len)), 0);
            out += part;
        }
        return out;
    }
    std::vector<sk_buff*> buffers()
    {
        std::vector<sk_buff*> v;
        for (sk_buff* skb = sk->sk_write_queue.next; skb != skb_queue_as_skb(&sk->sk_write_queue); skb = skb->next)
            v.push_back(skb);
        return v;
    }
    static std::string pattern(size_t n)
    {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i)
            s[i] = char('a' + i % 23);
        return s;
    }
};

TEST_F(TcpSend, DataIsQueuedInOrderInBuffersOfTheSizeGoal)
{
    tcp_sock* tp = tcp_sk(sk);
    tp->max_window = 4 * 536 * 2;  // a size goal of 4 segments
    std::string data = pattern(5000);
    ASSERT_EQ(send(data, MSG_DONTWAIT), 5000);
    EXPECT_EQ(queued(), data);
    EXPECT_EQ(tp->write_seq, 1000u + 5000u);
    u32 seq = 1000;
    for (sk_buff* skb : buffers()) {
        EXPECT_EQ(TCP_SKB_CB(skb)->seq, seq);
        EXPECT_LE(skb->len, 4u * 536u);
        seq = TCP_SKB_CB(skb)->end_seq;
        EXPECT_EQ(seq - TCP_SKB_CB(skb)->seq, skb->len);
    }
    EXPECT_EQ(seq, tp->write_seq);
    EXPECT_EQ(int(sk->sk_wmem_queued), [&] {
        int sum = 0;
        for (sk_buff* skb : buffers())
            sum += int(skb->truesize);
        return sum;
    }());
    // Full buffers went out as the send head; the end pushed the rest.
    EXPECT_GE(engine().push_ones, 1);
    EXPECT_GE(engine().pushes, 1);
    EXPECT_TRUE(TCP_SKB_CB(buffers().back())->tcp_flags & TCPHDR_PSH);
}

TEST_F(TcpSend, EndOfRecordClosesTheBuffer)
{
    ASSERT_EQ(send("abc", MSG_EOR), 3);
    ASSERT_EQ(send("def", 0), 3);
    auto b = buffers();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_TRUE(TCP_SKB_CB(b[0])->eor);
    EXPECT_FALSE(TCP_SKB_CB(b[1])->eor);
    // Without it, short writes share a buffer.
    ASSERT_EQ(send("ghi", 0), 3);
    EXPECT_EQ(buffers().size(), 2u);
    EXPECT_EQ(queued(), "abcdefghi");
}

// Copied data goes into the page fragment of the task that sends, which
// all its socks share; a sock told to keep its own fills that one.
TEST_F(TcpSend, CopiedDataGoesIntoTheSendingTasksFragmentUnlessTheSockKeepsItsOwn)
{
    sk->sk_route_caps = NETIF_F_SG;
    ASSERT_TRUE(sk->sk_use_task_frag);
    ASSERT_EQ(send("abc", MSG_EOR), 3);
    EXPECT_EQ(sk->sk_frag.page, nullptr) << "the sock pins no page of its own";
    sk->sk_use_task_frag = false;
    ASSERT_EQ(send("def", 0), 3);
    auto b = buffers();
    ASSERT_EQ(b.size(), 2u);
    ASSERT_EQ(skb_shinfo(b[0])->nr_frags, 1);
    ASSERT_EQ(skb_shinfo(b[1])->nr_frags, 1);
    EXPECT_EQ(skb_shinfo(b[0])->frags[0].page, current->task_frag.page);
    ASSERT_NE(sk->sk_frag.page, nullptr);
    EXPECT_EQ(skb_shinfo(b[1])->frags[0].page, sk->sk_frag.page);
    EXPECT_NE(sk->sk_frag.page, current->task_frag.page);
    EXPECT_EQ(queued(), "abcdef");
}

TEST_F(TcpSend, MoreDataIsCorked)
{
    ASSERT_EQ(send("abc", MSG_MORE), 3);
    EXPECT_EQ(engine().last_push_nonagle, TCP_NAGLE_CORK);
    EXPECT_FALSE(TCP_SKB_CB(buffers().back())->tcp_flags & TCPHDR_PSH);
    ASSERT_EQ(send("def", 0), 3);
    EXPECT_EQ(engine().last_push_nonagle, 0);
    EXPECT_TRUE(TCP_SKB_CB(buffers().back())->tcp_flags & TCPHDR_PSH);
}

TEST_F(TcpSend, StampRequestsGoOnTheLastBufferWithTheWirelessStatus)
{
    ASSERT_EQ(set_int(fd, SO_WIFI_STATUS, 1, SOL_SOCKET), 0);
    // Without stamping flags a send asks nothing of its buffers.
    ASSERT_EQ(send("abc", 0), 3);
    EXPECT_EQ(skb_shinfo(buffers().back())->tx_flags, 0);
    ASSERT_EQ(set_int(fd, SO_TIMESTAMPING_OLD, SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE, SOL_SOCKET),
              0);
    ASSERT_EQ(send("def", 0), 3);
    EXPECT_EQ(skb_shinfo(buffers().back())->tx_flags, SKBTX_SW_TSTAMP | SKBTX_WIFI_STATUS);
    // Without the socket's wireless-status flag only the stamp is asked for.
    ASSERT_EQ(set_int(fd, SO_WIFI_STATUS, 0, SOL_SOCKET), 0);
    ASSERT_EQ(send("ghi", MSG_EOR), 3);
    ASSERT_EQ(send("jkl", 0), 3);
    EXPECT_EQ(skb_shinfo(buffers().back())->tx_flags, SKBTX_SW_TSTAMP);
}

TEST_F(TcpSend, ErrorsWhenNoDataCanGo)
{
    // The pending error of a reset comes first.
    sk->sk_err = ECONNRESET;
    EXPECT_EQ(send("x", MSG_DONTWAIT | MSG_NOSIGNAL), -ECONNRESET);
    EXPECT_EQ(sk->sk_err, 0);
    // A shut send side.
    sk->sk_shutdown |= SEND_SHUTDOWN;
    EXPECT_EQ(send("x", MSG_DONTWAIT | MSG_NOSIGNAL), -EPIPE);
    EXPECT_FALSE(signal_pending(current));
    sk->sk_shutdown = 0;
    // Not connected, and still connecting without waiting.
    sk->sk_state = TCP_CLOSE;
    EXPECT_EQ(send("x", MSG_DONTWAIT | MSG_NOSIGNAL), -EPIPE);
    sk->sk_state = TCP_SYN_SENT;
    EXPECT_EQ(send("x", MSG_DONTWAIT), -EAGAIN);
    // Repair mode without a queue.
    sk->sk_state = TCP_ESTABLISHED;
    tcp_sk(sk)->repair = 1;
    EXPECT_EQ(send("x", MSG_DONTWAIT), -EINVAL);
    tcp_sk(sk)->repair = 0;
    EXPECT_TRUE(skb_queue_empty(&sk->sk_write_queue));
}

int write_space_calls = 0;
void count_write_space(struct sock*) { write_space_calls++; }

TEST_F(TcpSend, NothingQueuedAndNoRoomWakesEdgeTriggeredPollers)
{
    // An EAGAIN with both queues empty: the write-space callback runs so an
    // edge-triggered poller learns when space comes.
    write_space_calls = 0;
    auto saved = sk->sk_write_space;
    sk->sk_write_space = count_write_space;
    sk->sk_state = TCP_SYN_SENT;
    EXPECT_EQ(send("x", MSG_DONTWAIT), -EAGAIN);
    EXPECT_EQ(write_space_calls, 1);
    EXPECT_EQ(engine().chrono_stops, std::vector<int>{TCP_CHRONO_SNDBUF_LIMITED});
    sk->sk_write_space = saved;
    sk->sk_state = TCP_ESTABLISHED;
}

TEST_F(TcpSend, PassiveFastOpenChildTakesDataBeforeTheHandshakeEnds)
{
    tcp_request_sock req{};
    sk->sk_state = TCP_SYN_RECV;
    tcp_sk(sk)->fastopen_rsk = &req;
    EXPECT_EQ(send("early", MSG_DONTWAIT), 5);
    tcp_sk(sk)->fastopen_rsk = nullptr;
    EXPECT_EQ(queued(), "early");
    sk->sk_state = TCP_ESTABLISHED;
}

TEST_F(TcpSend, AFullSendBufferTakesWhatFitsAndPushesIt)
{
    WRITE_ONCE(sk->sk_sndbuf, 8192);
    std::string data = pattern(40000);
    int n = send(data, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_LT(n, 40000);
    EXPECT_EQ(queued(), data.substr(0, size_t(n)));
    EXPECT_GE(engine().pushes, 1);
    EXPECT_TRUE(test_bit(SOCK_NOSPACE, &sk->sk_socket->flags));
    // No empty buffer stays behind.
    EXPECT_NE(buffers().back()->len, 0u);
    // Nothing more fits now.
    EXPECT_EQ(send("more", MSG_DONTWAIT), -EAGAIN);
}

TEST_F(TcpSend, ZerocopyWithoutScatterGatherCopiesAndStillNotifies)
{
    ASSERT_EQ(set_int(fd, SO_ZEROCOPY, 1, SOL_SOCKET), 0);
    sk->sk_route_caps = 0;
    std::string data = pattern(3000);
    ASSERT_EQ(send(data, MSG_ZEROCOPY | MSG_DONTWAIT), 3000);
    EXPECT_EQ(queued(), data);
    for (sk_buff* skb : buffers())
        EXPECT_EQ(skb_zcopy(skb), nullptr);
    // The notification of the send is on the error queue already.
    sk_buff* note = skb_peek(&sk->sk_error_queue);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(SKB_EXT_ERR(note)->ee.ext_origin, SO_EE_ORIGIN_ZEROCOPY);
    EXPECT_EQ(SKB_EXT_ERR(note)->ee.ext_code, SO_EE_CODE_ZEROCOPY_COPIED);
    skb_queue_purge(&sk->sk_error_queue);
}

TEST_F(TcpSend, ZerocopyPinsTheUsersPagesWithoutChargingThem)
{
    // Pinning walks the task's address space.
    test_support::user_space space(UMEM, UMEM_SIZE);
    ASSERT_EQ(set_int(fd, SO_ZEROCOPY, 1, SOL_SOCKET), 0);
    sk->sk_route_caps = NETIF_F_SG;
    std::string data = pattern(8192);
    ASSERT_EQ(send(data, MSG_ZEROCOPY | MSG_DONTWAIT), 8192);
    EXPECT_EQ(queued(), data);
    auto b = buffers();
    ASSERT_FALSE(b.empty());
    // The user's pages themselves, never charged as socket memory.
    EXPECT_NE(skb_zcopy(b[0]), nullptr);
    EXPECT_TRUE(skb_zcopy_pure(b[0]));
    EXPECT_GT(skb_shinfo(b[0])->nr_frags, 0);
    // The notification comes when the buffers are freed.
    EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));
    tcp_write_queue_purge(sk);
    EXPECT_FALSE(skb_queue_empty(&sk->sk_error_queue));
    skb_queue_purge(&sk->sk_error_queue);
}

}  // namespace
}  // namespace tcptest
