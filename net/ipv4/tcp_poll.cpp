// TCP poll and the queue ioctls.
//
// Poll takes no lock: it loads the state once and every sequence number and
// queue counter with a single load, and sets the no-space flags before its
// second writability test so that a wake-up of the output path between the
// two is not lost.
#include <orvek/bottom_half.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/net.h>
#include <orvek/poll.h>
#include <orvek/sock_stream.h>
#include <orvek/socket_abi.h>
#include <orvek/tcp.h>
#include <orvek/termios.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

constexpr unsigned SIOCINQ = FIONREAD;
constexpr unsigned SIOCOUTQ = TIOCOUTQ;

// The readable bytes, with the urgent mark and a FIN taken off.
int tcp_readable(const struct sock* sk, int state)
{
    const tcp_sock* tp = tcp_sk(sk);
    if ((1u << state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))
        return 0;
    u32 copied_seq = READ_ONCE(tp->copied_seq);
    u32 rcv_nxt = READ_ONCE(tp->rcv_nxt);
    u32 urg_seq = READ_ONCE(tp->urg_seq);
    if (!sock_flag(sk, SOCK_URGINLINE) && READ_ONCE(tp->urg_data) && before(urg_seq, rcv_nxt) &&
        !before(urg_seq, copied_seq))
        return int(urg_seq - copied_seq);
    int answ = int(rcv_nxt - copied_seq);
    // The FIN takes a sequence number but is no data.
    if (answ && sock_flag(sk, SOCK_DONE))
        answ--;
    return answ;
}

bool tcp_stream_writeable(const struct sock* sk) { return __sk_stream_is_writeable(sk, 1); }

}  // namespace

int tcp_inq(struct sock* sk)
{
    int state = inet_sk_state_load(sk);
    if (state == TCP_LISTEN)
        return -EINVAL;
    return tcp_readable(sk, state);
}

__poll_t tcp_poll(file* f, socket* sock, poll_table* wait)
{
    struct sock* sk = sock->sk;
    const tcp_sock* tp = tcp_sk(sk);

    poll_wait(f, &sock->wq.wait, wait);
    int state = inet_sk_state_load(sk);
    if (state == TCP_LISTEN)
        return READ_ONCE(sk->sk_ack_backlog) ? EPOLLIN | EPOLLRDNORM : 0;

    __poll_t mask = 0;
    u8 shutdown = READ_ONCE(sk->sk_shutdown);
    if (shutdown == SHUTDOWN_MASK || state == TCP_CLOSE)
        mask |= EPOLLHUP;
    if (shutdown & RCV_SHUTDOWN)
        mask |= EPOLLIN | EPOLLRDNORM | EPOLLRDHUP;

    // A passive Fast Open child may be read and written before the
    // handshake completes.
    if (state != TCP_SYN_SENT && (state != TCP_SYN_RECV || READ_ONCE(tp->fastopen_rsk))) {
        int target = READ_ONCE(sk->sk_rcvlowat);
        if (!target)
            target = 1;
        u16 urg_data = READ_ONCE(tp->urg_data);
        if (urg_data && READ_ONCE(tp->urg_seq) == READ_ONCE(tp->copied_seq) && !sock_flag(sk, SOCK_URGINLINE))
            target++;

        int avail = int(READ_ONCE(tp->rcv_nxt) - READ_ONCE(tp->copied_seq));
        int free_wnd = int(READ_ONCE(tp->rcv_wup) + READ_ONCE(tp->rcv_wnd) - READ_ONCE(tp->rcv_nxt));
        if (free_wnd < 0)
            free_wnd = 0;
        bool readable = avail > 0 && (avail >= target || tcp_under_memory_pressure(sk) ||
                                      sk_rmem_alloc_get(sk) > (READ_ONCE(sk->sk_rcvbuf) >> 3) * 7 ||
                                      free_wnd <= int(inet_csk(sk)->ack.rcv_mss));
        if (!readable && sk->sk_prot->sock_is_readable)
            readable = sk->sk_prot->sock_is_readable(sk);
        if (readable)
            mask |= EPOLLIN | EPOLLRDNORM;

        if (!(shutdown & SEND_SHUTDOWN)) {
            if (tcp_stream_writeable(sk)) {
                mask |= EPOLLOUT | EPOLLWRNORM;
            } else {
                if (sk_wake_async_wanted(sk) && sk->sk_wq)
                    set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_wq->flags);
                set_bit(SOCK_NOSPACE, &sock->flags);
                smp_mb();
                if (tcp_stream_writeable(sk))
                    mask |= EPOLLOUT | EPOLLWRNORM;
            }
        } else {
            mask |= EPOLLOUT | EPOLLWRNORM;
        }
        if (urg_data & TCP_URG_VALID)
            mask |= EPOLLPRI;
    } else if (state == TCP_SYN_SENT && inet_test_bit(INET_FLAGS_DEFER_CONNECT, sk)) {
        // The data to go with the SYN is awaited.
        mask |= EPOLLOUT | EPOLLWRNORM;
    }
    if (READ_ONCE(sk->sk_err) || !skb_queue_empty_lockless(&sk->sk_error_queue))
        mask |= EPOLLERR;
    return mask;
}

int tcp_ioctl(struct sock* sk, int cmd, int* karg)
{
    const tcp_sock* tp = tcp_sk(sk);
    switch (unsigned(cmd)) {
    case SIOCINQ: {
        if (inet_sk_state_load(sk) == TCP_LISTEN)
            return -EINVAL;
        bool slow = __lock_sock_fast(sk);
        int answ = tcp_inq(sk);
        if (slow)
            release_sock(sk);
        else
            local_bh_enable();
        if (answ < 0)
            return answ;
        *karg = answ;
        return 0;
    }
    case SIOCATMARK:
        *karg = READ_ONCE(tp->urg_data) && READ_ONCE(tp->urg_seq) == READ_ONCE(tp->copied_seq);
        return 0;
    case SIOCOUTQ:
    case SIOCOUTQNSD: {
        int state = inet_sk_state_load(sk);
        if (state == TCP_LISTEN)
            return -EINVAL;
        if ((1u << state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))
            *karg = 0;
        else if (unsigned(cmd) == SIOCOUTQ)
            *karg = int(READ_ONCE(tp->write_seq) - tp->snd_una);
        else
            *karg = int(READ_ONCE(tp->write_seq) - READ_ONCE(tp->snd_nxt));
        return 0;
    }
    default:
        return -ENOIOCTLCMD;
    }
}

}  // namespace orvek
