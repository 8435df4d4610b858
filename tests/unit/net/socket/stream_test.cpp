// The stream wait helpers on an owned socket, in virtual time: the short
// pause under memory pressure, non-blocking and interrupted waits, what
// another task's disconnect, error or freed space does to a sleeping
// writer, connection and close waits, send errors with SIGPIPE, and the
// queues emptied at destruction.
#include <set>

#include <orvek/jiffies.h>
#include <orvek/signal.h>
#include <orvek/signum.h>
#include <orvek/sock_stream.h>

#include "support/run_in_task.h"
#include "sock_fixture.h"

namespace socktest {
namespace {

// Each test gets a connected pair and drives one end, sk, by writing its fields directly instead
// of sending data. A wait is then either left to run out or ended by a helper task started with
// later(), and the result is checked against both the return value and the ticks spent.
class StreamWaitTest : public SockTest {
protected:
    struct sock* sk = nullptr;
    int a = -1, b = -1;

    void SetUp() override
    {
        SockTest::SetUp();
        ASSERT_EQ(pair(&a, &b), 0);
        sk = sk_of(a);
        // Only the type and state fields are changed here; TearDown puts SOCK_DGRAM back before
        // the base class takes the pair down.
        sk->sk_type = SOCK_STREAM;
        sk->sk_state = TCP_ESTABLISHED;
        // The signal log outlives a single call, and StreamErrorTable compares it whole, so it has
        // to start empty.
        signals_sent().clear();
    }
    void TearDown() override
    {
        // The tests set this count by hand with no buffers behind it, so it returns to zero before
        // the socket is torn down.
        sk->sk_wmem_queued = 0;
        sk->sk_type = SOCK_DGRAM;
        SockTest::TearDown();
    }
    // A sleep of n ticks ends on the tick its timer fires: n or n + 1 later.
    static void expect_ticks(unsigned long t0, long n)
    {
        // Subtracting as unsigned long before the cast keeps the difference right even if jiffies
        // wraps between the two readings.
        long elapsed = long(jiffies - t0);
        EXPECT_GE(elapsed, n);
        EXPECT_LE(elapsed, n + 1);
    }
    // Queued bytes equal to sk_sndbuf already count as full, so a writer has to wait until this
    // drops.
    void use_all_memory() { sk->sk_wmem_queued = sk->sk_sndbuf; }
    // Another task acts on the socket after `ticks` and wakes its sleepers.
    void later(unsigned ticks, std::function<void(struct sock*)> act)
    {
        // A local copy lets the lambda capture the socket pointer rather than the fixture's this.
        struct sock* s = sk;
        test_support::spawn_kthread(
            [s, ticks, act] {
                // Sleeping first gives the caller time to enter its wait, so the change arrives
                // while it sleeps and not before.
                schedule_timeout_uninterruptible(long(ticks));
                // The change comes before the wake-up: a sleeper woken first could recheck, see
                // nothing new and go back to sleep.
                act(s);
                wake_up_interruptible_all(&s->sk_wq->wait);
            },
            "stream-peer", false);
    }
};

TEST_F(StreamWaitTest, MemoryPressurePausesTwoToTwentyOneTicks)
{
    // Memory is free, yet the caller failed to allocate: a short pause taken
    // from the caller's timeout; a wait-forever timeout stays.
    std::set<long> spent_seen;
    for (int round = 0; round < 40; round++) {
        // Even rounds use a finite timeout, whose remainder reveals the pause; odd rounds use the
        // endless one, which must come back untouched.
        long timeo = round % 2 ? MAX_SCHEDULE_TIMEOUT_TICKS : 1000;
        unsigned long t0 = jiffies;
        lock_sock(sk);
        EXPECT_EQ(sk_stream_wait_memory(sk, &timeo), 0);
        release_sock(sk);
        long elapsed = long(jiffies - t0);
        EXPECT_GE(elapsed, 2);
        // One more than the longest pause of 21, because the timer may fire a tick late.
        EXPECT_LE(elapsed, 22);
        if (round % 2) {
            EXPECT_EQ(timeo, MAX_SCHEDULE_TIMEOUT_TICKS);
        } else {
            // The pause is read from what was deducted: 985 left of 1000 means 15 ticks, and the
            // clock must then show 15 or 16.
            long pause = 1000 - timeo;
            EXPECT_GE(pause, 2);
            EXPECT_LT(pause, 22);
            expect_ticks(t0, pause);
            spent_seen.insert(pause);
        }
    }
    EXPECT_GT(spent_seen.size(), 3u);  // a random pause, not a fixed one
}

TEST_F(StreamWaitTest, NonBlockingWithoutMemorySetsNoSpaceAndFreedSpaceWakesPoll)
{
    use_all_memory();
    long timeo = 0;
    lock_sock(sk);
    EXPECT_EQ(sk_stream_wait_memory(sk, &timeo), -EAGAIN);
    release_sock(sk);
    EXPECT_TRUE(test_bit(SOCK_NOSPACE, &sk->sk_socket->flags));
    // A sleeper on the wait queue is woken with the writable key when space
    // comes back.
    struct seen_key {
        // Must stay the first member: the callback gets a wait_entry pointer and casts it straight
        // to seen_key.
        wait_entry w;
        unsigned long key = 0;
        int calls = 0;
    } seen;
    init_waitqueue_func_entry(&seen.w, [](wait_entry* w, unsigned, int, void* key) {
        auto* s = reinterpret_cast<seen_key*>(w);
        s->key = reinterpret_cast<unsigned long>(key);
        s->calls++;
        return 0;
    });
    add_wait_queue(&sk->sk_wq->wait, &seen.w);
    sk_stream_write_space(sk);  // still full: nothing happens
    EXPECT_EQ(seen.calls, 0);
    // Emptying the count makes room, so the same call now wakes the sleeper once and clears the
    // SOCK_NOSPACE left by the failed wait.
    sk->sk_wmem_queued = 0;
    sk_stream_write_space(sk);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.key, static_cast<unsigned long>(EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND));
    EXPECT_FALSE(test_bit(SOCK_NOSPACE, &sk->sk_socket->flags));
    remove_wait_queue(&sk->sk_wq->wait, &seen.w);
}

TEST_F(StreamWaitTest, SleepingWriterTable)
{
    struct row {
        const char* name;
        std::function<void(struct sock*)> act;
        int want;
    };
    const row rows[] = {
        {"space freed", [](struct sock* s) { s->sk_wmem_queued = 0; }, 0},
        {"disconnect", [](struct sock* s) { s->sk_disconnects++; }, -EPIPE},
        {"error", [](struct sock* s) { s->sk_err = ECONNRESET; }, -EPIPE},
        {"send shut down", [](struct sock* s) { s->sk_shutdown |= SEND_SHUTDOWN; }, -EPIPE},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        use_all_memory();
        later(4, r.act);
        long timeo = 100;
        unsigned long t0 = jiffies;
        lock_sock(sk);
        EXPECT_EQ(sk_stream_wait_memory(sk, &timeo), r.want);
        // The count of waiting writers must be back to zero on the failing paths as well as on
        // success.
        EXPECT_EQ(sk->sk_write_pending, 0);
        release_sock(sk);
        // About 4 ticks out of a timeout of 100 shows that the helper's wake-up ended the wait,
        // not the timer.
        expect_ticks(t0, 4);
        // Undo the row's change for the next one. sk_disconnects stays raised, yet the last wait
        // below still gives -EAGAIN, so only a disconnect during the wait counts.
        sk->sk_err = 0;
        sk->sk_shutdown = 0;
        sk->sk_wmem_queued = 0;
    }
    // Nobody helps: the timeout runs out, then -EAGAIN.
    use_all_memory();
    long timeo = 7;
    unsigned long t0 = jiffies;
    lock_sock(sk);
    EXPECT_EQ(sk_stream_wait_memory(sk, &timeo), -EAGAIN);
    release_sock(sk);
    EXPECT_EQ(timeo, 0);
    expect_ticks(t0, 7);
}

TEST_F(StreamWaitTest, PendingSignalInterruptsWaits)
{
    use_all_memory();
    for (long timeo0 : {5L, MAX_SCHEDULE_TIMEOUT_TICKS}) {
        // A finite timeout gives -EINTR, while an endless one gives -ERESTARTSYS, so that the call
        // can be restarted.
        int want = timeo0 == 5 ? -EINTR : -ERESTARTSYS;
        // The flag is set directly with no signal queued, and must be cleared again by hand or
        // later sleeps in this task would also be interrupted.
        fetch_or(&current->ti.flags, TIF_SIGPENDING);
        long timeo = timeo0;
        lock_sock(sk);
        int mem = sk_stream_wait_memory(sk, &timeo);
        // The connection wait needs an unfinished handshake; in TCP_ESTABLISHED it would have
        // nothing to wait for.
        sk->sk_state = TCP_SYN_SENT;
        // The memory wait may have changed timeo, so the second wait starts from the full value
        // again.
        timeo = timeo0;
        int conn = sk_stream_wait_connect(sk, &timeo);
        sk->sk_state = TCP_ESTABLISHED;
        release_sock(sk);
        fetch_andnot(&current->ti.flags, TIF_SIGPENDING);
        EXPECT_EQ(mem, want);
        EXPECT_EQ(conn, want);
    }
}

TEST_F(StreamWaitTest, ConnectWaitTable)
{
    struct row {
        const char* name;
        u8 state;
        int err;
        long timeo;
        std::function<void(struct sock*)> act;  // null: none
        int want;
    };
    const row rows[] = {
        {"failed", TCP_SYN_SENT, ECONNREFUSED, 50, nullptr, -ECONNREFUSED},
        {"closed", TCP_CLOSE, 0, 50, nullptr, -EPIPE},
        {"non-blocking", TCP_SYN_SENT, 0, 0, nullptr, -EAGAIN},
        {"completes", TCP_SYN_SENT, 0, 50, [](struct sock* s) { s->sk_state = TCP_ESTABLISHED; }, 0},
        {"peer closed first", TCP_SYN_RECV, 0, 50, [](struct sock* s) { s->sk_state = TCP_CLOSE_WAIT; }, 0},
        {"refused while waiting", TCP_SYN_SENT, 0, 50,
         [](struct sock* s) {
             s->sk_err = ECONNREFUSED;
             s->sk_state = TCP_CLOSE;
         },
         -ECONNREFUSED},
        {"disconnected while waiting", TCP_SYN_SENT, 0, 50, [](struct sock* s) { s->sk_disconnects++; }, -EPIPE},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        sk->sk_state = r.state;
        sk->sk_err = r.err;
        if (r.act)
            later(3, r.act);
        long timeo = r.timeo;
        lock_sock(sk);
        EXPECT_EQ(sk_stream_wait_connect(sk, &timeo), r.want);
        // The error was consumed: asking again gives -EPIPE.
        if (r.err) {
            // With sk_err already taken by the first call, only the closed state is left to
            // report, as in the "closed" row.
            sk->sk_state = TCP_CLOSE;
            EXPECT_EQ(sk_stream_wait_connect(sk, &timeo), -EPIPE);
        }
        release_sock(sk);
        if (r.act)
            schedule_timeout_uninterruptible(5);  // let the helper finish
        sk->sk_err = 0;
    }
    sk->sk_state = TCP_ESTABLISHED;
}

TEST_F(StreamWaitTest, CloseWaitEndsWhenNoLongerClosingOrOnTimeout)
{
    unsigned long t0 = jiffies;
    sk->sk_state = TCP_FIN_WAIT1;
    lock_sock(sk);
    sk_stream_wait_close(sk, 0);  // zero: at once
    // Exact equality works because virtual time moves only when a task sleeps.
    EXPECT_EQ(jiffies, t0);
    sk_stream_wait_close(sk, 6);  // still closing: the whole timeout
    expect_ticks(t0, 6);
    release_sock(sk);
    later(2, [](struct sock* s) { s->sk_state = TCP_CLOSE; });
    t0 = jiffies;
    lock_sock(sk);
    sk_stream_wait_close(sk, 100);
    release_sock(sk);
    expect_ticks(t0, 2);
    sk->sk_state = TCP_ESTABLISHED;
}

TEST_F(StreamWaitTest, StreamErrorTable)
{
    struct row {
        int err;
        int pending;
        int flags;
        int want;
        bool sigpipe;
    };
    const row rows[] = {
        {-EPIPE, 0, 0, -EPIPE, true},
        {-EPIPE, 0, MSG_NOSIGNAL, -EPIPE, false},
        {-EPIPE, ECONNRESET, 0, -ECONNRESET, false},
        {-EAGAIN, ECONNRESET, 0, -EAGAIN, false},
        {-EINTR, 0, 0, -EINTR, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.err);
        signals_sent().clear();
        sk->sk_err = r.pending;
        // A pending error replaces -EPIPE and is consumed, and since the result is then no longer
        // -EPIPE, no SIGPIPE is sent. Other codes pass through and leave sk_err alone.
        EXPECT_EQ(sk_stream_error(sk, r.flags, r.err), r.want);
        EXPECT_EQ(signals_sent(), r.sigpipe ? std::vector<int>{SIGPIPE} : std::vector<int>{});
        // A pending error survives when -EPIPE did not ask for it.
        EXPECT_EQ(sk->sk_err, r.err == -EPIPE ? 0 : r.pending);
        sk->sk_err = 0;
    }
    // The first row sends a real SIGPIPE to this task; left pending, it could interrupt later
    // waits.
    flush_signals(current);
}

TEST_F(StreamWaitTest, KillQueuesEmptiesQueuesAndReturnsMemory)
{
    for (int k = 0; k < 3; k++) {
        skb_queue_tail(&sk->sk_receive_queue, alloc_skb(100, GFP_KERNEL));
        skb_queue_tail(&sk->sk_error_queue, alloc_skb(100, GFP_KERNEL));
    }
    ASSERT_EQ(__sk_mem_schedule(sk, 3 * 4096, SK_MEM_RECV), 1);
    EXPECT_GE(sk->sk_forward_alloc, 3 * 4096);
    sk->sk_reserved_mem = 4096;
    sk_stream_kill_queues(sk);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_receive_queue));
    EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));
    EXPECT_EQ(sk->sk_reserved_mem, 0u);
    // Less than one page may remain. Starting from at least 12288 bytes, holding back even the
    // 4096 reserved ones would fail this check, so the reservation has to be released too.
    EXPECT_LT(sk->sk_forward_alloc, 4096);
}

}  // namespace
}  // namespace socktest
