// How connections end from the user's side: close by state and queue
// contents, linger, FIN_WAIT2 timeouts, the orphan and memory limits,
// shutdown, disconnect and abort.
#include <algorithm>
#include <map>

#include <orvek/bpf.h>

#include "tcp_fixture.h"

namespace tcptest {
namespace {

// Puts socks into chosen TCP states by hand, ends them by close, shutdown, disconnect or abort,
// and compares the state left behind with the FINs, resets and time-waits counted in engine(). A
// sock comes from fresh(), which remembers its descriptor; establish() and receive() then give it
// a connection and queued data. Only such a sock can go through close_sk(), which looks the
// descriptor up. The engine() counters run on through a test, so they are cleared before a further
// scenario whose counts must start at zero.
class TcpClose : public TcpTest {
protected:
    // The last close of the socket's descriptor; the sock stays for
    // inspection (a reference is kept).
    void close_sk(struct sock* sk)
    {
        int fd = fd_of.at(sk);
        // Taken before the close, which drops the descriptor's own hold; without it the sock could
        // be freed before the test reads its state.
        sock_hold(sk);
        close_fd(unsigned(fd));
        // The last release of a file is put off to task work, so it is run here; otherwise the
        // caller could look at the sock before TCP has closed it.
        task_work_run();
        fds.erase(std::find(fds.begin(), fds.end(), fd));
    }
    struct sock* fresh()
    {
        struct sock* sk = nullptr;
        int fd = tcp_fd(&sk);
        // Assignment replaces an older entry, so an address that the allocator hands out again
        // maps to the new descriptor.
        fd_of[sk] = fd;
        return sk;
    }
    std::map<struct sock*, int> fd_of;
};

// One row: the state before the close, the state expected after it, and whether the close itself
// must send a FIN.
struct close_case {
    const char* name;
    int state;
    int next;
    bool fin;
};

TEST_F(TcpClose, CloseMovesByTheStateTable)
{
    // FIN_WAIT1, LAST_ACK and CLOSING have already sent their FIN, so a close adds none and leaves
    // the state alone. SYN_SENT has no established peer to tell and goes straight to CLOSE.
    const close_case cases[] = {
        {"established", TCP_ESTABLISHED, TCP_FIN_WAIT1, true},
        {"syn_recv", TCP_SYN_RECV, TCP_FIN_WAIT1, true},
        {"close_wait", TCP_CLOSE_WAIT, TCP_LAST_ACK, true},
        {"syn_sent", TCP_SYN_SENT, TCP_CLOSE, false},
        {"fin_wait1", TCP_FIN_WAIT1, TCP_FIN_WAIT1, false},
        {"last_ack", TCP_LAST_ACK, TCP_LAST_ACK, false},
        {"closing", TCP_CLOSING, TCP_CLOSING, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine() = engine_calls{};
        struct sock* sk = fresh();
        establish(sk);
        sk->sk_state = u8(c.state);
        // Read again for each row, because socks orphaned by earlier rows may still be counted.
        unsigned orphans = tcp_orphan_count;
        close_sk(sk);
        EXPECT_EQ(sk->sk_state, c.next);
        EXPECT_EQ(engine().fins, c.fin ? 1 : 0);
        EXPECT_EQ(engine().resets, 0);
        EXPECT_TRUE(sock_flag(sk, SOCK_DEAD));
        EXPECT_EQ(sk->sk_shutdown, SHUTDOWN_MASK);
        // A socket closed straight to CLOSE is destroyed at once and is no
        // orphan any more.
        EXPECT_EQ(tcp_orphan_count, orphans + (c.next == TCP_CLOSE ? 0 : 1));
    }
}

TEST_F(TcpClose, UnreadDataGivesAResetInsteadOfAFin)
{
    struct sock* sk = fresh();
    establish(sk);
    receive(sk, "never read");
    close_sk(sk);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(engine().resets, 1);
    EXPECT_EQ(engine().fins, 0);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_receive_queue));

    // A FIN alone is no unread data.
    engine() = engine_calls{};
    sk = fresh();
    establish(sk);
    // Empty text with the FIN flag queues a segment that takes a sequence number but holds no byte
    // for the reader.
    receive(sk, "", true);
    sk->sk_state = TCP_CLOSE_WAIT;
    close_sk(sk);
    EXPECT_EQ(engine().resets, 0);
    EXPECT_EQ(engine().fins, 1);
    EXPECT_EQ(sk->sk_state, TCP_LAST_ACK);
}

TEST_F(TcpClose, ZeroLingerAborts)
{
    struct sock* sk = fresh();
    establish(sk);
    sock_set_flag(sk, SOCK_LINGER);
    // Zero counts only together with SOCK_LINGER: the pair asks for an abort, so a reset goes out
    // even though nothing is unread.
    sk->sk_lingertime = 0;
    close_sk(sk);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(engine().resets, 1);
    EXPECT_EQ(engine().fins, 0);
    EXPECT_EQ(sk->sk_err, ECONNRESET);
}

TEST_F(TcpClose, FinWait2TimeoutsByLinger2AndFinTimeout)
{
    // linger2 -1: a reset at once.
    struct sock* sk = fresh();
    establish(sk);
    sk->sk_state = TCP_FIN_WAIT2;
    tcp_sk(sk)->linger2 = -1;
    close_sk(sk);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(engine().resets, 1);

    // tcp_fin_timeout 60 s: straight to the time-wait machinery.
    engine() = engine_calls{};
    sk = fresh();
    establish(sk);
    sk->sk_state = TCP_FIN_WAIT2;
    close_sk(sk);
    EXPECT_EQ(engine().time_waits, 1);
    EXPECT_EQ(engine().time_wait_state, TCP_FIN_WAIT2);
    // Timeouts are in ticks, 100 to the second, so 60 s gives 6000.
    EXPECT_EQ(engine().time_wait_timeo, 6000);
    EXPECT_EQ(engine().keepalives, 0);

    // 90 s: the keepalive timer covers the 30 s past the TIME_WAIT length.
    engine() = engine_calls{};
    sk = fresh();
    establish(sk);
    sk->sk_state = TCP_FIN_WAIT2;
    // 9000 ticks exceed the 6000 of TIME_WAIT, so the sock itself stays in FIN_WAIT2 for the first
    // 9000 - 6000 = 3000.
    tcp_sk(sk)->linger2 = 9000;
    close_sk(sk);
    EXPECT_EQ(engine().time_waits, 0);
    EXPECT_EQ(engine().keepalives, 1);
    EXPECT_EQ(engine().keepalive_len, 3000u);
    EXPECT_EQ(sk->sk_state, TCP_FIN_WAIT2);

    // Never less than 3.5 RTOs.
    engine() = engine_calls{};
    sk = fresh();
    establish(sk);
    sk->sk_state = TCP_FIN_WAIT2;
    tcp_sk(sk)->linger2 = 100;
    // 3.5 * 1000 = 3500 ticks outweighs the 100 asked for by linger2, and being under 6000 it goes
    // directly to time-wait.
    inet_csk(sk)->rto = 1000;
    close_sk(sk);
    EXPECT_EQ(engine().time_waits, 1);
    EXPECT_EQ(engine().time_wait_timeo, 3500);
}

TEST_F(TcpClose, TooManyOrphansResetWithTheMessage)
{
    struct sock* sk = fresh();
    establish(sk);
    // Both values are global, so they are saved here and put back at the end for the tests that
    // follow.
    int saved_cache = tcp_orphan_cache;
    int saved_max = sysctl_tcp_max_orphans;
    sysctl_tcp_max_orphans = 4;
    // The limit is checked against this cached count, not the live one, so setting it to 5 against
    // a maximum of 4 is enough to exceed the limit.
    tcp_orphan_cache = 5;
    socktest::console_capture log;
    close_sk(sk);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(engine().fins, 1);  // the FIN went first, then the limit struck
    EXPECT_EQ(engine().resets, 1);
    EXPECT_NE(log.text().find("TCP: too many orphaned sockets"), std::string::npos);
    EXPECT_TRUE(tcp_check_oom(sk, 0));
    tcp_orphan_cache = 1;
    EXPECT_FALSE(tcp_check_oom(sk, 0));
    EXPECT_TRUE(tcp_check_oom(sk, 3));  // 1 << 3 > 4
    tcp_orphan_cache = saved_cache;
    sysctl_tcp_max_orphans = saved_max;
}

TEST_F(TcpClose, OrphanCountIsRefreshedNeverNegative)
{
    unsigned saved = tcp_orphan_count;
    timer t{};
    // The update gets a local timer, which it may arm again; hence each del_timer_sync before t is
    // reused or goes out of scope.
    timer_setup(&t, tcp_orphan_update, 0);
    tcp_orphan_count = 7;
    tcp_orphan_update(&t);
    EXPECT_EQ(tcp_orphan_cache, 7);
    // Read as signed this is -2, which the update clamps to 0.
    tcp_orphan_count = unsigned(-2);
    tcp_orphan_update(&t);
    EXPECT_EQ(tcp_orphan_cache, 0);
    del_timer_sync(&t);
    tcp_orphan_count = saved;
    // Refreshes the cache from the restored count, which would otherwise stay at the 0 of the last
    // step.
    tcp_orphan_update(&t);
    del_timer_sync(&t);
}

TEST_F(TcpClose, ListenerCloseStopsListening)
{
    struct sock* sk = fresh();
    sk->sk_state = TCP_LISTEN;
    close_sk(sk);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(engine().listen_stops, 1);
    EXPECT_EQ(engine().fins + engine().resets, 0);
}

TEST_F(TcpClose, ShutdownActsOnlyOnTheSendSideOfOpenStates)
{
    struct shutdown_case {
        int state;
        int how;
        int next;
        int fins;
    };
    // A FIN goes out only when the send side is shut in a state that has not sent one:
    // RCV_SHUTDOWN alone changes nothing, and FIN_WAIT2 is already past its FIN.
    const shutdown_case cases[] = {
        {TCP_ESTABLISHED, SEND_SHUTDOWN, TCP_FIN_WAIT1, 1},
        {TCP_CLOSE_WAIT, SEND_SHUTDOWN, TCP_LAST_ACK, 1},
        {TCP_SYN_SENT, SEND_SHUTDOWN, TCP_CLOSE, 0},
        {TCP_SYN_RECV, SEND_SHUTDOWN, TCP_SYN_RECV, 0},  // a passive Fast Open child
        {TCP_ESTABLISHED, RCV_SHUTDOWN, TCP_ESTABLISHED, 0},
        {TCP_FIN_WAIT2, SHUTDOWN_MASK, TCP_FIN_WAIT2, 0},
    };
    for (const auto& c : cases) {
        engine() = engine_calls{};
        struct sock* sk = fresh();
        establish(sk);
        sk->sk_state = u8(c.state);
        tcp_shutdown(sk, c.how);
        EXPECT_EQ(sk->sk_state, c.next) << c.state;
        EXPECT_EQ(engine().fins, c.fins) << c.state;
        sk->sk_state = TCP_CLOSE;
    }
}

TEST_F(TcpClose, DisconnectResetsAndPreparesForReuse)
{
    struct sock* sk = fresh();
    tcp_sock* tp = tcp_sk(sk);
    establish(sk);
    receive(sk, "unread");
    // The next start is write_seq + max_window + 2; with a window of 0 this wraps from 0xfffffffe
    // to exactly 0, the value that must be replaced by 1.
    tp->write_seq = 0xfffffffe;
    tp->snd_nxt = tp->write_seq;
    tp->max_window = 0;
    // These fields get values unlike their defaults, so the checks below show that disconnect
    // reset them.
    tp->srtt_us = 800;
    tp->snd_cwnd = 40;
    tp->rx_opt.tstamp_ok = 1;
    inet_csk(sk)->rto = 300;
    sk->sk_shutdown = SHUTDOWN_MASK;
    ASSERT_EQ(tcp_disconnect(sk, 0), 0);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(engine().resets, 1);
    EXPECT_EQ(sk->sk_err, ECONNRESET);
    // Never 0: a reused socket never starts inside the old space.
    EXPECT_EQ(tp->write_seq, 1u);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_receive_queue));
    EXPECT_EQ(tp->copied_seq, tp->rcv_nxt);
    EXPECT_EQ(tp->srtt_us, 0u);
    // The starting deviation is one second in microseconds, matching the starting rto of 100
    // ticks.
    EXPECT_EQ(tp->mdev_us, 1000000u);
    EXPECT_EQ(tp->snd_cwnd, 10u);
    EXPECT_EQ(tp->snd_ssthresh, 0x7fffffffu);
    EXPECT_EQ(inet_csk(sk)->rto, 100u);
    EXPECT_EQ(inet_csk(sk)->ack.rcv_mss, 88);
    EXPECT_EQ(tp->rx_opt.tstamp_ok, 0);
    EXPECT_EQ(sk->sk_shutdown, 0);
    EXPECT_EQ(tp->app_limited, ~0u);

    // From SYN_SENT: no reset, but the error.
    engine() = engine_calls{};
    sk = fresh();
    establish(sk);
    sk->sk_state = TCP_SYN_SENT;
    ASSERT_EQ(tcp_disconnect(sk, 0), 0);
    EXPECT_EQ(engine().resets, 0);
    EXPECT_EQ(sk->sk_err, ECONNRESET);

    // In repair mode: silent, aborted.
    engine() = engine_calls{};
    sk = fresh();
    establish(sk);
    tcp_sk(sk)->repair = 1;
    ASSERT_EQ(tcp_disconnect(sk, 0), 0);
    EXPECT_EQ(engine().resets, 0);
    EXPECT_EQ(sk->sk_err, ECONNABORTED);

    // LAST_ACK with unsent data still resets.
    engine() = engine_calls{};
    sk = fresh();
    establish(sk);
    sk->sk_state = TCP_LAST_ACK;
    // snd_nxt stays behind, which leaves 10 bytes written but never sent; that gap is what calls
    // for the reset in this state.
    tcp_sk(sk)->write_seq += 10;
    ASSERT_EQ(tcp_disconnect(sk, 0), 0);
    EXPECT_EQ(engine().resets, 1);
}

TEST_F(TcpClose, AbortTwiceFindsNothingTheSecondTime)
{
    struct sock* sk = fresh();
    establish(sk);
    ASSERT_EQ(tcp_abort(sk, ECONNABORTED), 0);
    EXPECT_EQ(engine().resets, 1);
    EXPECT_EQ(engine().done_errors, 1);
    EXPECT_EQ(engine().done_error, ECONNABORTED);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    // The first abort left the sock in CLOSE, so the second reports -ENOENT and raises no further
    // error to the user.
    EXPECT_EQ(tcp_abort(sk, ECONNABORTED), -ENOENT);
    EXPECT_EQ(engine().done_errors, 1);

    // A listener stops listening; no reset from LISTEN.
    engine() = engine_calls{};
    sk = fresh();
    sk->sk_state = TCP_LISTEN;
    ASSERT_EQ(tcp_abort(sk, ECONNABORTED), 0);
    EXPECT_EQ(engine().listen_stops, 1);
    EXPECT_EQ(engine().resets, 0);
}

// A BPF program iterating sockets holds the socket it aborts.
TEST_F(TcpClose, AnAbortFromABpfProgramUsesTheLockItHolds)
{
    struct sock* sk = fresh();
    establish(sk);
    bpf_run_ctx run{};
    lock_sock(sk);
    // The run context tells tcp_abort that its caller already owns the sock lock; without it the
    // abort would try to take the lock again and wait for itself.
    bpf_run_ctx* old = bpf_set_run_ctx(&run);
    EXPECT_EQ(tcp_abort(sk, ECONNABORTED), 0);
    bpf_reset_run_ctx(old);
    // The abort must leave the lock with its caller, whose release_sock below gives it up.
    EXPECT_TRUE(sock_owned_by_user(sk));
    release_sock(sk);
    EXPECT_EQ(engine().done_error, ECONNABORTED);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
}

TEST_F(TcpClose, MemoryPressureIsRecordedOnceAndLeft)
{
    struct sock* sk = fresh();
    unsigned long saved = tcp_memory_pressure;
    // Zero means no pressure, so the first entry must store something nonzero; a repeated entry
    // keeps that value, and leaving clears it.
    tcp_memory_pressure = 0;
    tcp_enter_memory_pressure(sk);
    unsigned long first = tcp_memory_pressure;
    EXPECT_NE(first, 0ul);
    tcp_enter_memory_pressure(sk);
    EXPECT_EQ(tcp_memory_pressure, first);
    tcp_leave_memory_pressure(sk);
    EXPECT_EQ(tcp_memory_pressure, 0ul);
    tcp_memory_pressure = saved;
}

}  // namespace
}  // namespace tcptest
