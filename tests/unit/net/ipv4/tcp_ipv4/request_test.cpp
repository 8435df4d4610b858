// A request's timer in virtual time: SYN-ACK retransmissions at doubling
// intervals until the retry limit drops the request, a lower limit for old
// requests of a pressed queue, TCP_DEFER_ACCEPT's silent wait, and a
// TCP_SYNCNT of 127 whose intervals stop doubling at 120 s instead of
// wrapping.
#include <orvek/inet_hashtables.h>
#include <orvek/fcntl.h>
#include <orvek/sched.h>
#include <orvek/wait.h>
#include <orvek/slab.h>

#include "tcp4_support.h"

namespace tcp4test {
namespace {

struct resends {
    std::vector<unsigned long> at;  // jiffies since the request was queued
    unsigned long start = 0;
    int destroyed = 0;
    unsigned long destroyed_at = 0;  // jiffies since queued
};
resends& rs()
{
    static resends r;
    return r;
}

int count_rtx(const struct sock*, request_sock*)
{
    rs().at.push_back(jiffies - rs().start);
    return 0;
}
void no_timeout_work(const request_sock*) {}
void count_destroy(request_sock*)
{
    rs().destroyed++;
    rs().destroyed_at = jiffies - rs().start;
}

class RequestTimer : public Tcp4Test {
protected:
    static inline request_sock_ops ops = {};
    struct sock* listener = nullptr;
    void SetUp() override
    {
        Tcp4Test::SetUp();
        if (!ops.slab) {
            ops.family = AF_INET;
            ops.obj_size = sizeof(tcp_request_sock);
            ops.slab = kmem_cache_create("tcp4test_request", sizeof(tcp_request_sock), 0, 0, nullptr);
            ops.rtx_syn_ack = count_rtx;
            ops.syn_ack_timeout = no_timeout_work;
            ops.destructor = count_destroy;
        }
        ASSERT_NE(ops.slab, nullptr);
        listener = tcp_to_sk(static_cast<tcp_sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL)));
        ASSERT_NE(listener, nullptr);
        listener->sk_net = &init_net;
        listener->sk_family = AF_INET;
        listener->sk_state = TCP_LISTEN;
        listener->sk_max_ack_backlog = 128;
        refcount_set(&listener->sk_refcnt, 100);
        rs() = resends{};
    }
    void TearDown() override
    {
        kfree(tcp_sk(listener));
        Tcp4Test::TearDown();
    }
    // A request of the listener queued with a first timeout of 1 s;
    // acked as if its bare ACK had been absorbed.
    void queue_request(bool acked = false)
    {
        auto* req = static_cast<tcp_request_sock*>(kmem_cache_zalloc(ops.slab, GFP_KERNEL));
        ASSERT_NE(req, nullptr);
        req->rsk_ops = &ops;
        req->sk_net = &init_net;
        req->sk_family = AF_INET;
        req->sk_state = TCP_NEW_SYN_RECV;
        req->sk_rcv_saddr = ip(127, 0, 0, 1);
        req->sk_num = 5000;
        req->sk_daddr = ip(127, 0, 0, 2);
        req->sk_dport = port(40000);
        req->rsk_listener = listener;
        req->req_timeout = HZ;
        req->acked = acked ? 1 : 0;
        rs().start = jiffies;
        local_bh_disable();
        ASSERT_TRUE(inet_csk_reqsk_queue_hash_add(listener, req, HZ));
        local_bh_enable();
        // The reference the caller of the passive open drops.
        reqsk_put(req);
    }
    // A second at a time: one long sleep ends within its timer's slack,
    // seconds late at a minute's range depending on where the wheel's
    // clock stands, past the events a case checks for at the time asked.
    static void run_seconds(long s)
    {
        for (long i = 0; i < s; i++)
            schedule_timeout_uninterruptible(HZ);
    }
    // Where a second matters, close in on an absolute deadline by steps
    // short enough to end on time (the comparison survives the counter's
    // wrap).
    static void run_seconds_exactly(long s)
    {
        const unsigned long until = jiffies + (unsigned long)(s * HZ);
        while (time_before(jiffies, until)) {
            const unsigned long left = until - jiffies;
            schedule_timeout_uninterruptible(long(left > HZ ? HZ : left));
        }
    }
    // The timer wheel fires a timer at its expiry or a little later (by at
    // most an eighth of the interval at long ranges): each interval between
    // two SYN-ACKs is the asked one within that slack.
    static void expect_intervals(const std::vector<unsigned long>& seconds)
    {
        ASSERT_GE(rs().at.size(), seconds.size());
        unsigned long prev = 0;
        for (size_t i = 0; i < rs().at.size(); i++) {
            // Past the listed ones, every interval is the last listed.
            unsigned long asked = (i < seconds.size() ? seconds[i] : seconds.back()) * HZ;
            unsigned long interval = rs().at[i] - prev;
            EXPECT_GE(interval, asked) << i;
            EXPECT_LE(interval, asked + asked / 8 + 8) << i;
            prev = rs().at[i];
        }
    }
};

TEST_F(RequestTimer, SynAcksDoubleUntilTheRetryLimitDropsTheRequest)
{
    ASSERT_EQ(init_net.ipv4.sysctl_tcp_synack_retries, 5);
    queue_request();
    EXPECT_EQ(atomic_read(&inet_csk(listener)->accept_queue.qlen), 1);
    run_seconds_exactly(62);
    // At 1, 3, 7, 15 and 31 s (the first SYN-ACK leaving at 0).
    ASSERT_EQ(rs().at.size(), 5u);
    expect_intervals({1, 2, 4, 8, 16});
    EXPECT_EQ(rs().destroyed, 0);
    run_seconds(10);
    // Dropped at about 63 s, without one more SYN-ACK.
    EXPECT_EQ(rs().at.size(), 5u);
    EXPECT_EQ(rs().destroyed, 1);
    EXPECT_EQ(atomic_read(&inet_csk(listener)->accept_queue.qlen), 0);
    EXPECT_EQ(refcount_read(&listener->sk_refcnt), 99u);
}

// A queue filled past half its backlog by requests that already had a
// SYN-ACK again lowers the retry limit of its old requests: down by one
// while the young ones, doubled per step, stay fewer than the queue, and
// never below 2.
TEST_F(RequestTimer, APressedQueueDropsOldRequestsSooner)
{
    struct prune_case {
        int qlen, backlog, young;  // the queue as the first SYN-ACK fires
        int retries;
    };
    const prune_case cases[] = {
        {16, 20, 4, 3},   // 16 < 4 << 3 first
        {10, 20, 1, 5},   // 20 is not past the backlog of 20
        {16, 20, 10, 5},  // young enough
        {64, 20, 1, 2},   // the floor
    };
    request_sock_queue* q = &inet_csk(listener)->accept_queue;
    for (const prune_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.qlen) + "/" + std::to_string(c.backlog) + "/" + std::to_string(c.young));
        rs() = resends{};
        listener->sk_max_ack_backlog = u32(c.backlog);
        queue_request();
        // The others, as counts: the test's own request is one of each.
        atomic_add(c.qlen - 1, &q->qlen);
        atomic_add(c.young - 1, &q->young);
        // SYN-ACKs at 1, 3, 7, ... s; the drop at the next doubling, late
        // by at most an eighth of the last interval.
        const long drop = (2L << c.retries) - 1;
        run_seconds_exactly(drop - 1);
        EXPECT_EQ(rs().at.size(), size_t(c.retries));
        EXPECT_EQ(rs().destroyed, 0);
        run_seconds_exactly(1 + (1L << c.retries) / 8 + 1);
        EXPECT_EQ(rs().at.size(), size_t(c.retries));
        EXPECT_EQ(rs().destroyed, 1);
        atomic_sub(c.qlen - 1, &q->qlen);
        atomic_sub(c.young - 1, &q->young);
        EXPECT_EQ(atomic_read(&q->qlen), 0);
        EXPECT_EQ(atomic_read(&q->young), 0);
    }
}

TEST_F(RequestTimer, ASynCountOf127StopsDoublingAt120Seconds)
{
    inet_csk(listener)->syn_retries = 127;
    queue_request();
    // Long enough for more than 40 firings: past the 32 doublings a 32-bit
    // timeout can hold.
    run_seconds(127 + 36 * 120 + 60);
    // Doubling to 64 s, then 120 s each time: never a wrapped, tiny or
    // endless interval.
    EXPECT_GE(rs().at.size(), 40u);
    expect_intervals({1, 2, 4, 8, 16, 32, 64, 120});
    EXPECT_EQ(rs().destroyed, 0);
    // The request goes with its listener's queue.
    local_bh_disable();
    struct sock* req = __inet_lookup_established(&init_net, init_net.ipv4.tcp_death_row.hashinfo, ip(127, 0, 0, 2),
                                                 port(40000), ip(127, 0, 0, 1), 5000, 0, 0);
    local_bh_enable();
    ASSERT_NE(req, nullptr);
    inet_csk_reqsk_queue_drop_and_put(listener, inet_reqsk(req));
    EXPECT_EQ(rs().destroyed, 1);
}

// A second request for the same 4-tuple, hashed while the first stands, is
// refused and leaves the queue as it was.
TEST_F(RequestTimer, ASecondRequestForTheSamePairIsRefused)
{
    queue_request();
    auto* twin = static_cast<tcp_request_sock*>(kmem_cache_zalloc(ops.slab, GFP_KERNEL));
    ASSERT_NE(twin, nullptr);
    twin->rsk_ops = &ops;
    twin->sk_net = &init_net;
    twin->sk_family = AF_INET;
    twin->sk_state = TCP_NEW_SYN_RECV;
    twin->sk_rcv_saddr = ip(127, 0, 0, 1);
    twin->sk_num = 5000;
    twin->sk_daddr = ip(127, 0, 0, 2);
    twin->sk_dport = port(40000);
    twin->rsk_listener = listener;
    local_bh_disable();
    EXPECT_FALSE(inet_csk_reqsk_queue_hash_add(listener, twin, HZ));
    local_bh_enable();
    EXPECT_EQ(atomic_read(&inet_csk(listener)->accept_queue.qlen), 1);
    EXPECT_EQ(atomic_read(&inet_csk(listener)->accept_queue.young), 1);
    EXPECT_FALSE(timer_pending(&twin->rsk_timer));
    // The first is still the one found.
    local_bh_disable();
    struct sock* found = __inet_lookup_established(&init_net, init_net.ipv4.tcp_death_row.hashinfo, ip(127, 0, 0, 2),
                                                   port(40000), ip(127, 0, 0, 1), 5000, 0, 0);
    local_bh_enable();
    ASSERT_NE(found, nullptr);
    EXPECT_NE(found, req_to_sk(twin));
    inet_csk_reqsk_queue_drop_and_put(listener, inet_reqsk(found));
    kmem_cache_free(ops.slab, twin);
    EXPECT_EQ(atomic_read(&inet_csk(listener)->accept_queue.qlen), 0);
}

// A namespace limit past what the 7-bit count of firings holds acts as 127:
// the request still expires, after its 127th SYN-ACK, and the young count
// comes back to 0 instead of going below it.
TEST_F(RequestTimer, ASynAckLimitPast127ActsAs127)
{
    const u8 saved = init_net.ipv4.sysctl_tcp_synack_retries;
    init_net.ipv4.sysctl_tcp_synack_retries = 200;
    queue_request();
    // 1 + 2 + ... + 64 s, then 120 s for each of the other 121 firings
    // (late by a little each), the last of them the drop.
    run_seconds_exactly(127 + 121 * 120 + 121 * 120 / 8);
    init_net.ipv4.sysctl_tcp_synack_retries = saved;
    EXPECT_EQ(rs().at.size(), 127u);
    EXPECT_EQ(rs().destroyed, 1);
    ASSERT_FALSE(rs().at.empty());
    // One full interval after the last SYN-ACK.
    EXPECT_GE(rs().destroyed_at - rs().at.back(), 120 * HZ);
    EXPECT_LE(rs().destroyed_at - rs().at.back(), 120 * HZ + 120 * HZ / 8 + 8);
    EXPECT_EQ(atomic_read(&inet_csk(listener)->accept_queue.qlen), 0);
    EXPECT_EQ(atomic_read(&inet_csk(listener)->accept_queue.young), 0);
}

// TCP_DEFER_ACCEPT: a request whose bare ACK was absorbed waits silently
// for data and gets SYN-ACKs again only from the deferral's last firing
// on; it expires once it has had both its retries and the deferral.
TEST_F(RequestTimer, ADeferredRequestWaitsSilentlyAndOutlivesItsRetries)
{
    struct defer_case {
        const char* name;
        u8 defer;  // retransmissions
        bool acked;
        int retries;
        std::vector<unsigned long> resends;  // seconds since queued
        long dropped;  // seconds, before the next doubling's slack
    };
    const defer_case cases[] = {
        {"acked, deferral 3, 5 retries", 3, true, 5, {7, 15, 31}, 63},
        {"acked, deferral 3, 2 retries", 3, true, 2, {7}, 15},
        {"not acked, deferral 3, 2 retries", 3, false, 2, {1, 3}, 7},
        {"acked, no deferral, 2 retries", 0, true, 2, {1, 3}, 7},
    };
    for (const defer_case& c : cases) {
        SCOPED_TRACE(c.name);
        rs() = resends{};
        inet_csk(listener)->accept_queue.rskq_defer_accept = c.defer;
        inet_csk(listener)->syn_retries = u8(c.retries);
        queue_request(c.acked);
        run_seconds_exactly(c.dropped - 1);
        ASSERT_EQ(rs().at.size(), c.resends.size());
        for (size_t i = 0; i < c.resends.size(); i++) {
            // Each firing is late by at most an eighth of its interval
            // (and a few ticks), the lateness adding up.
            EXPECT_GE(rs().at[i], c.resends[i] * HZ) << i;
            EXPECT_LE(rs().at[i], c.resends[i] * HZ + c.resends[i] * HZ / 8 + 48) << i;
        }
        EXPECT_EQ(rs().destroyed, 0);
        run_seconds_exactly(1 + (c.dropped + 1) / 16 + 1);
        EXPECT_EQ(rs().at.size(), c.resends.size());
        EXPECT_EQ(rs().destroyed, 1);
        EXPECT_EQ(atomic_read(&inet_csk(listener)->accept_queue.qlen), 0);
    }
    inet_csk(listener)->accept_queue.rskq_defer_accept = 0;
    inet_csk(listener)->syn_retries = 0;
}

TEST_F(RequestTimer, AcceptRefusesOrHandsOverTheOldestChild)
{
    proto bare = {};
    listener->sk_prot = &bare;
    init_waitqueue_head(&listener->sk_lock.wq);
    int err = 0;
    // Not listening.
    listener->sk_state = TCP_CLOSE;
    EXPECT_EQ(inet_csk_accept(listener, 0, &err, false), nullptr);
    EXPECT_EQ(err, -EINVAL);
    listener->sk_state = TCP_LISTEN;
    // Nothing queued and no time to wait (non-blocking, or no receive timeout).
    for (int flags : {int(O_NONBLOCK), 0}) {
        err = 0;
        listener->sk_rcvtimeo = 0;
        EXPECT_EQ(inet_csk_accept(listener, flags, &err, false), nullptr);
        EXPECT_EQ(err, -EAGAIN);
    }
    // Two established children: the first queued comes out first, and its
    // request goes.
    struct sock* children[2];
    for (struct sock*& child : children) {
        child = tcp_to_sk(static_cast<tcp_sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL)));
        ASSERT_NE(child, nullptr);
        auto* req = static_cast<tcp_request_sock*>(kmem_cache_zalloc(ops.slab, GFP_KERNEL));
        ASSERT_NE(req, nullptr);
        req->rsk_ops = &ops;
        req->rsk_listener = listener;
        refcount_set(&req->sk_refcnt, 1);
        EXPECT_EQ(inet_csk_reqsk_queue_add(listener, req, child), child);
    }
    EXPECT_EQ(listener->sk_ack_backlog, 2u);
    EXPECT_EQ(inet_csk_accept(listener, int(O_NONBLOCK), &err, false), children[0]);
    EXPECT_EQ(rs().destroyed, 1);
    EXPECT_EQ(inet_csk_accept(listener, int(O_NONBLOCK), &err, false), children[1]);
    EXPECT_EQ(rs().destroyed, 2);
    EXPECT_EQ(listener->sk_ack_backlog, 0u);
    EXPECT_EQ(refcount_read(&listener->sk_refcnt), 98u);
    for (struct sock* child : children)
        kfree(tcp_sk(child));
}

}  // namespace
}  // namespace tcp4test
