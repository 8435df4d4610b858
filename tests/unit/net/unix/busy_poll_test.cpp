// Busy polling from the socket side: a socket whose data would come from a
// receive queue (its NAPI id set to a test NIC's context) polls that queue
// when a reader asks: poll on the socket once when the caller may, a
// nonblocking datagram read before it answers EAGAIN, and select, poll and
// epoll rescanning while the net.core "busy_poll" time runs. Virtual time
// does not move here, so a busy loop ends only when the context's poll
// makes something ready (an eventfd signalled from the poll).
#include <algorithm>
#include <array>
#include <functional>

#include <orvek/busy_poll.h>
#include <orvek/eventfd.h>
#include <orvek/eventpoll.h>
#include <orvek/socket_abi.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>

#include "net/datapath/datapath_support.h"
#include "unix_support.h"

namespace unixtest {
namespace {

// A receive queue of the test NIC whose poll the test scripts.
struct queue_ctx {
    napi_struct napi{};
    int polls = 0;
    std::function<void(int)> on_poll;

    static int poll(napi_struct* n, int)
    {
        auto* q = reinterpret_cast<queue_ctx*>(n);
        q->polls++;
        if (q->on_poll)
            q->on_poll(q->polls);
        napi_complete_done(n, 0);
        return 0;
    }
};

struct upollfd {
    s32 fd;
    u16 events;
    u16 revents;
};

constexpr unsigned long SETS = DATA;               // select's read set (one word)
constexpr unsigned long TV = DATA + 64;            // a timeval
constexpr unsigned long PFDS = DATA + 128;         // poll records
constexpr unsigned long EVREC = DATA + 256;        // an epoll_event to add
constexpr unsigned long EVOUT = DATA + 512;        // epoll_wait's records

class BusyPoll : public UnixTest {
protected:
    dptest::up_nic nic;
    queue_ctx q;
    int a = -1, b = -1, efd = -1;
    eventfd_ctx* ev = nullptr;
    unsigned saved_busy_poll = 0;

    void SetUp() override
    {
        UnixTest::SetUp();
        netif_napi_add_weight(nic.dev, &q.napi, queue_ctx::poll, 64);
        napi_enable(&q.napi);
        ASSERT_GE(q.napi.napi_id, MIN_NAPI_ID);
        ASSERT_EQ(unix_pair(SOCK_DGRAM, &a, &b), 0);
        sk_of(a)->sk_napi_id = q.napi.napi_id;
        efd = int(call(sys_eventfd2, {0, EFD_NONBLOCK}));
        ASSERT_GE(efd, 0);
        fds.push_back(efd);
        ev = eventfd_ctx_fdget(efd);
        ASSERT_FALSE(IS_ERR_OR_NULL(ev));
        saved_busy_poll = netdev_core.busy_poll;
    }
    void TearDown() override
    {
        netdev_core.busy_poll = saved_busy_poll;
        eventfd_ctx_put(ev);
        napi_disable(&q.napi);
        netif_napi_del(&q.napi);
        UnixTest::TearDown();
    }

    // Takes the eventfd's count, if any.
    void drain_eventfd() { ksys_read(unsigned(efd), reinterpret_cast<char __user*>(DATA + 1024), 8); }
    // The socket's own busy-poll time (SO_BUSY_POLL, microseconds).
    void busy_read(int usec) { ASSERT_EQ(setsockopt_int(a, SOL_SOCKET, SO_BUSY_POLL, usec), 0); }
    // The eventfd becomes readable at the context's nth poll.
    void ready_at_poll(int nth)
    {
        q.on_poll = [this, nth](int n) {
            if (n == nth)
                eventfd_signal(ev, 1);
        };
    }
    __poll_t poll_socket(__poll_t key)
    {
        file* f = fget(unsigned(a));
        EXPECT_NE(f, nullptr);
        poll_table pt = {.queue_proc = nullptr, .key = key};
        __poll_t r = vfs_poll(f, &pt);
        fput(f);
        return r;
    }
};

TEST_F(BusyPoll, TheSocketsPollPassesOverItsQueueOnlyWhenTheCallerMay)
{
    // No busy-poll time: neither a pass nor the bit.
    EXPECT_FALSE(poll_socket(EPOLLIN | POLL_BUSY_LOOP) & POLL_BUSY_LOOP);
    EXPECT_EQ(q.polls, 0);

    busy_read(50);
    __poll_t r = poll_socket(EPOLLIN | POLL_BUSY_LOOP);
    EXPECT_TRUE(r & POLL_BUSY_LOOP);
    EXPECT_FALSE(r & EPOLLIN);
    // One pass of the busy loop, then the poll that hands the context back.
    EXPECT_EQ(q.polls, 2);

    // A caller that may not busy-poll still learns that the socket can.
    r = poll_socket(EPOLLIN);
    EXPECT_TRUE(r & POLL_BUSY_LOOP);
    EXPECT_EQ(q.polls, 2);

    // An id that is not a receive queue is never polled.
    sk_of(a)->sk_napi_id = 1;
    EXPECT_TRUE(poll_socket(EPOLLIN | POLL_BUSY_LOOP) & POLL_BUSY_LOOP);
    EXPECT_EQ(q.polls, 2);
}

TEST_F(BusyPoll, ANonblockingReadPollsTheQueueBeforeAnsweringEagain)
{
    EXPECT_EQ(recv(a, 16, MSG_DONTWAIT).ret, -EAGAIN);
    EXPECT_EQ(q.polls, 0);
    busy_read(50);
    EXPECT_EQ(recv(a, 16, MSG_DONTWAIT).ret, -EAGAIN);
    EXPECT_EQ(q.polls, 2);
    // Data already queued is read without a poll.
    ASSERT_EQ(sendmsg(b, "ping"), 4);
    received r = recv(a, 16, MSG_DONTWAIT);
    EXPECT_EQ(r.ret, 4);
    EXPECT_EQ(r.data, "ping");
    EXPECT_EQ(q.polls, 2);
}

TEST_F(BusyPoll, SelectAndPollRescanUntilThePollMakesAFileReady)
{
    busy_read(50);
    for (bool use_select : {true, false}) {
        SCOPED_TRACE(use_select ? "select" : "poll");
        q.polls = 0;
        drain_eventfd();
        netdev_core.busy_poll = 50;
        ready_at_poll(7);
        const ktime_t before = ktime_get();
        long n;
        if (use_select) {
            put<u32>(SETS, (1u << a) | (1u << efd));
            put(TV, kernel_old_timeval{10, 0});
            n = call(sys_select, {unsigned(std::max(a, efd) + 1), SETS, 0, 0, TV});
            EXPECT_EQ(get<u32>(SETS), 1u << efd);
        } else {
            upollfd p[2] = {{a, u16(EPOLLIN), 0}, {efd, u16(EPOLLIN), 0}};
            put(PFDS, p);
            n = call(sys_poll, {PFDS, 2, 10000});
            auto got = get<std::array<upollfd, 2>>(PFDS);
            EXPECT_EQ(got[0].revents, 0);
            EXPECT_EQ(got[1].revents, EPOLLIN);
        }
        EXPECT_EQ(n, 1);
        // Each rescan passed over the queue once (and handed it back) until
        // the seventh poll signalled the eventfd; nothing slept.
        EXPECT_GE(q.polls, 7);
        EXPECT_EQ(ktime_get(), before);
    }

    // With the setting off a zero timeout scans once and never polls.
    netdev_core.busy_poll = 0;
    q.polls = 0;
    q.on_poll = nullptr;
    drain_eventfd();
    put<u32>(SETS, 1u << a);
    put(TV, kernel_old_timeval{0, 0});
    EXPECT_EQ(call(sys_select, {unsigned(a + 1), SETS, 0, 0, TV}), 0);
    EXPECT_EQ(q.polls, 0);
}

TEST_F(BusyPoll, EpollPollsTheQueueOfAWatchedSocket)
{
    busy_read(50);
    netdev_core.busy_poll = 50;
    int ep = int(call(sys_epoll_create1, {0}));
    ASSERT_GE(ep, 0);
    fds.push_back(ep);
    put(EVREC, epoll_event{.events = EPOLLIN, .pad = 0, .data = 1});
    ASSERT_EQ(call(sys_epoll_ctl, {unsigned(ep), 1, unsigned(a), EVREC}), 0);
    put(EVREC, epoll_event{.events = EPOLLIN, .pad = 0, .data = 2});
    ASSERT_EQ(call(sys_epoll_ctl, {unsigned(ep), 1, unsigned(efd), EVREC}), 0);

    q.polls = 0;
    ready_at_poll(5);
    const ktime_t before = ktime_get();
    EXPECT_EQ(call(sys_epoll_wait, {unsigned(ep), EVOUT, 4, 10000}), 1);
    auto e = get<epoll_event>(EVOUT);
    EXPECT_EQ(e.events, EPOLLIN);
    EXPECT_EQ(e.data, 2u);
    EXPECT_GE(q.polls, 5);
    EXPECT_EQ(ktime_get(), before);

    // Without the setting the wait does not poll the queue.
    drain_eventfd();
    netdev_core.busy_poll = 0;
    q.polls = 0;
    q.on_poll = nullptr;
    EXPECT_EQ(call(sys_epoll_wait, {unsigned(ep), EVOUT, 4, 0}), 0);
    EXPECT_EQ(q.polls, 0);
}

}  // namespace
}  // namespace unixtest
