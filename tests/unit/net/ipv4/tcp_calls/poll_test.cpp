// TCP poll and the queue ioctls, by the connection states and queue
// contents that decide them.
#include <orvek/fs.h>
#include <orvek/termios.h>

#include "tcp_fixture.h"

namespace tcptest {
namespace {

class TcpPoll : public TcpTest {
protected:
    static __poll_t poll_of(struct sock* sk) { return tcp_poll(nullptr, sk->sk_socket, nullptr); }
    static int ioctl_of(struct sock* sk, unsigned cmd, int* out) { return tcp_ioctl(sk, int(cmd), out); }
};

TEST_F(TcpPoll, StatesDecideTheBaseMask)
{
    struct sock* sk = nullptr;
    tcp_fd(&sk);
    // A fresh socket: closed, sending open, plenty of room.
    EXPECT_EQ(poll_of(sk), EPOLLHUP | EPOLLOUT | EPOLLWRNORM);

    sk->sk_state = TCP_SYN_SENT;
    EXPECT_EQ(poll_of(sk), 0u);
    // A connect deferred for Fast Open waits for the data of the SYN.
    inet_set_bit(INET_FLAGS_DEFER_CONNECT, sk);
    EXPECT_EQ(poll_of(sk), EPOLLOUT | EPOLLWRNORM);
    inet_clear_bit(INET_FLAGS_DEFER_CONNECT, sk);

    sk->sk_state = TCP_SYN_RECV;
    EXPECT_EQ(poll_of(sk), 0u);

    sk->sk_state = TCP_LISTEN;
    EXPECT_EQ(poll_of(sk), 0u);
    sk->sk_ack_backlog = 1;
    EXPECT_EQ(poll_of(sk), EPOLLIN | EPOLLRDNORM);
    sk->sk_ack_backlog = 0;

    establish(sk);
    EXPECT_EQ(poll_of(sk), EPOLLOUT | EPOLLWRNORM);
    sk->sk_err = ECONNRESET;
    EXPECT_EQ(poll_of(sk), EPOLLOUT | EPOLLWRNORM | EPOLLERR);
    sk->sk_err = 0;
    sk->sk_state = TCP_CLOSE;
}

TEST_F(TcpPoll, ReadableByLowWaterMarkAndAfterTheFin)
{
    struct sock* sk = nullptr;
    tcp_fd(&sk);
    establish(sk);
    receive(sk, "hello");
    EXPECT_EQ(poll_of(sk), EPOLLIN | EPOLLRDNORM | EPOLLOUT | EPOLLWRNORM);
    WRITE_ONCE(sk->sk_rcvlowat, 10);
    EXPECT_EQ(poll_of(sk) & EPOLLIN, 0u);
    // A nearly closed window makes even a short queue readable.
    tcp_sk(sk)->rcv_wnd = 5 + 100;
    inet_csk(sk)->ack.rcv_mss = 200;
    EXPECT_EQ(poll_of(sk) & EPOLLIN, EPOLLIN);
    tcp_sk(sk)->rcv_wnd = 65535;
    WRITE_ONCE(sk->sk_rcvlowat, 1);

    // The peer's FIN, with everything read.
    skb_queue_purge(&sk->sk_receive_queue);
    tcp_sk(sk)->copied_seq = tcp_sk(sk)->rcv_nxt;
    receive(sk, "", true);
    tcp_sk(sk)->copied_seq = tcp_sk(sk)->rcv_nxt;
    EXPECT_EQ(poll_of(sk), EPOLLIN | EPOLLRDNORM | EPOLLRDHUP | EPOLLOUT | EPOLLWRNORM);
    sk->sk_shutdown = SHUTDOWN_MASK;
    EXPECT_EQ(poll_of(sk) & EPOLLHUP, EPOLLHUP);
    skb_queue_purge(&sk->sk_receive_queue);
    sk->sk_state = TCP_CLOSE;
}

TEST_F(TcpPoll, UrgentByteAndFullSendBuffer)
{
    struct sock* sk = nullptr;
    tcp_fd(&sk);
    establish(sk);
    u32 at = tcp_sk(sk)->rcv_nxt;
    receive(sk, "!");
    mark_urgent(sk, at, '!');
    // The urgent byte alone does not make the stream readable; it is PRI.
    EXPECT_EQ(poll_of(sk) & (EPOLLIN | EPOLLPRI), EPOLLPRI);

    // A full send buffer: not writable, and the no-space bit is set so that
    // the output path's wake-up is not lost.
    sk->sk_wmem_queued = sk->sk_sndbuf;
    EXPECT_EQ(poll_of(sk) & EPOLLOUT, 0u);
    EXPECT_TRUE(test_bit(SOCK_NOSPACE, &sk->sk_socket->flags));
    sk->sk_wmem_queued = 0;
    // A shut send side is always "writable" (the write fails at once).
    sk->sk_shutdown |= SEND_SHUTDOWN;
    sk->sk_wmem_queued = sk->sk_sndbuf;
    EXPECT_EQ(poll_of(sk) & EPOLLOUT, EPOLLOUT);
    sk->sk_wmem_queued = 0;
    skb_queue_purge(&sk->sk_receive_queue);
    sk->sk_state = TCP_CLOSE;
}

TEST_F(TcpPoll, QueueIoctls)
{
    struct sock* sk = nullptr;
    int fd = tcp_fd(&sk);
    tcp_sock* tp = tcp_sk(sk);
    int v = -1;
    establish(sk);
    receive(sk, "0123456789", true);
    // The FIN is no data: 10 readable, not 11.
    ASSERT_EQ(ioctl_of(sk, FIONREAD, &v), 0);
    EXPECT_EQ(v, 10);
    EXPECT_EQ(tcp_peek_len(sk->sk_socket), 10);
    // Through the socket's own ioctl as a user calls it.
    EXPECT_EQ(call(sys_ioctl, {unsigned(fd), FIONREAD, OPTVAL}), 0);
    EXPECT_EQ(get<int>(OPTVAL), 10);

    // With the urgent byte unread and not inline: up to the mark.
    mark_urgent(sk, tp->copied_seq + 4, '4');
    ASSERT_EQ(ioctl_of(sk, FIONREAD, &v), 0);
    EXPECT_EQ(v, 4);
    ASSERT_EQ(ioctl_of(sk, SIOCATMARK, &v), 0);
    EXPECT_EQ(v, 0);
    tp->copied_seq += 4;
    ASSERT_EQ(ioctl_of(sk, SIOCATMARK, &v), 0);
    EXPECT_EQ(v, 1);
    tp->urg_data = 0;

    tp->write_seq = tp->snd_una + 300;
    tp->snd_nxt = tp->snd_una + 100;
    ASSERT_EQ(ioctl_of(sk, TIOCOUTQ, &v), 0);
    EXPECT_EQ(v, 300);
    ASSERT_EQ(ioctl_of(sk, SIOCOUTQNSD, &v), 0);
    EXPECT_EQ(v, 200);
    sk->sk_state = TCP_SYN_SENT;
    ASSERT_EQ(ioctl_of(sk, TIOCOUTQ, &v), 0);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(ioctl_of(sk, FIONREAD, &v), 0);
    EXPECT_EQ(v, 0);
    sk->sk_state = TCP_LISTEN;
    EXPECT_EQ(ioctl_of(sk, FIONREAD, &v), -EINVAL);
    EXPECT_EQ(ioctl_of(sk, TIOCOUTQ, &v), -EINVAL);
    EXPECT_EQ(ioctl_of(sk, SIOCOUTQNSD, &v), -EINVAL);
    EXPECT_EQ(ioctl_of(sk, 0x1234, &v), -ENOIOCTLCMD);
    tp->write_seq = tp->snd_nxt = tp->snd_una;
    skb_queue_purge(&sk->sk_receive_queue);
    sk->sk_state = TCP_CLOSE;
}

}  // namespace
}  // namespace tcptest
