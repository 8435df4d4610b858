// The in-flight collector: cycles of sockets passed into each other's
// queues are freed once nothing outside reaches them, and kept while a
// descriptor or a living socket's queue still does.
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/resource.h>
#include <orvek/sched/signal.h>
#include <orvek/socket_abi.h>

#include "unix_support.h"

namespace unixtest {
namespace {

class UnixGcTest : public UnixTest {
protected:
    int count() { return atomic_read(&unix_sock_count); }
    // Closes a descriptor and lets the collection its release starts run.
    void close_and_collect(int fd)
    {
        close(fd);
        collect();
    }
    // A collection's frees run on a worker, whose last file references are
    // dropped by the delayed release: both are waited for.
    void collect()
    {
        unix_gc();
        unix_gc_flush();
        flush_delayed_fput();
        settle();
        flush_delayed_fput();
        settle();
    }
};

TEST_F(UnixGcTest, MutualCycleIsFreedOnceNoDescriptorReachesIt)
{
    for (bool keep_one : {true, false}) {
        SCOPED_TRACE(keep_one);
        int base = count();
        int a1, a2, b1, b2;
        ASSERT_EQ(unix_pair(SOCK_STREAM, &a1, &a2), 0);
        ASSERT_EQ(unix_pair(SOCK_STREAM, &b1, &b2), 0);
        int keep = -1;
        if (keep_one) {
            keep = int(call(sys_dup, {unsigned(a1)}));
            ASSERT_GE(keep, 0);
        }
        // a1 sits in b1's queue and b1 in a1's: each keeps the other.
        ASSERT_EQ(sendmsg(b2, "x", 0, rights({a1})), 1);
        ASSERT_EQ(sendmsg(a2, "y", 0, rights({b1})), 1);
        EXPECT_EQ(unix_inflight_total, 2u);
        EXPECT_EQ(current_cred()->user->unix_files_in_flight, 2u);
        close(a1);
        close(b1);
        collect();
        EXPECT_EQ(unix_inflight_total, keep_one ? 2u : 0u);
        if (keep_one) {
            // The kept descriptor still reads its queue: b1 comes out.
            received r = recvmsg(keep, 8, 0, 64);
            EXPECT_EQ(r.data, "y");
            ASSERT_EQ(rights_of(r.control).size(), 1u);
            close_fd(unsigned(rights_of(r.control)[0]));
            close_fd(unsigned(keep));
            collect();
        }
        close(a2);
        close(b2);
        collect();
        EXPECT_EQ(unix_inflight_total, 0u);
        EXPECT_EQ(count(), base);
        EXPECT_EQ(current_cred()->user->unix_files_in_flight, 0u);
    }
}

TEST_F(UnixGcTest, SocketInItsOwnQueueIsFreed)
{
    int base = count();
    int a, b;
    ASSERT_EQ(unix_pair(SOCK_DGRAM, &a, &b), 0);
    ASSERT_EQ(sendmsg(a, "self", 0, rights({b})), 4);  // b into its own queue
    struct sock* skb_sock = sk_of(b);
    close(b);
    collect();
    EXPECT_EQ(unix_inflight_total, 0u);
    EXPECT_TRUE(sock_flag(skb_sock, SOCK_DEAD));
    close(a);
    collect();
    EXPECT_EQ(count(), base);
}

TEST_F(UnixGcTest, AcyclicInFlightSocketsNeedNoSearch)
{
    int a, b, c, d;
    ASSERT_EQ(unix_pair(SOCK_DGRAM, &a, &b), 0);
    ASSERT_EQ(unix_pair(SOCK_DGRAM, &c, &d), 0);
    ASSERT_EQ(sendmsg(a, "1", 0, rights({c})), 1);  // c in b's queue; b is not in flight
    close(c);
    collect();
    EXPECT_EQ(unix_inflight_total, 1u);  // b's queue keeps c, and b is open
    received r = recvmsg(b, 4, 0, 64);
    ASSERT_EQ(rights_of(r.control).size(), 1u);
    fds.push_back(rights_of(r.control)[0]);
    EXPECT_EQ(unix_inflight_total, 0u);
}

TEST_F(UnixGcTest, EmbryoOfAnInFlightListenerReachesTheListener)
{
    int base = count();
    int l = unix_socket(SOCK_STREAM);
    ASSERT_EQ(bind(l, sun(std::string("\0gc-l", 5))), 0);
    ASSERT_EQ(listen(l, 4), 0);
    int c = unix_socket(SOCK_STREAM);
    ASSERT_EQ(connect(c, sun(std::string("\0gc-l", 5))), 0);
    // The listener travels into its own embryo's queue.
    ASSERT_EQ(sendmsg(c, "z", 0, rights({l})), 1);
    close(l);
    close(c);
    collect();
    EXPECT_EQ(count(), base);
    EXPECT_EQ(unix_inflight_total, 0u);
}

TEST_F(UnixGcTest, TooManyFilesInFlightForTheUser)
{
    int a, b;
    ASSERT_EQ(unix_pair(SOCK_DGRAM, &a, &b), 0);
    unsigned long saved = current->signal->rlimits[RLIMIT_NOFILE_INDEX][0];
    current->signal->rlimits[RLIMIT_NOFILE_INDEX][0] = 3;
    // Root may pass beyond its limit; without the capabilities it may not.
    cred* c = prepare_creds();
    c->cap_effective &= ~((u64(1) << CAP_SYS_RESOURCE) | (u64(1) << CAP_SYS_ADMIN));
    const cred* old = override_creds(c);
    long results[3];
    for (long& r : results)
        r = sendmsg(a, "f", MSG_DONTWAIT, rights({a, a}));
    revert_creds(old);
    current->signal->rlimits[RLIMIT_NOFILE_INDEX][0] = saved;
    EXPECT_EQ(results[0], 1);  // 2 in flight
    EXPECT_EQ(results[1], 1);  // 4: above the limit now
    EXPECT_EQ(results[2], -ETOOMANYREFS);
    close(b);
    close(a);
    collect();
    EXPECT_EQ(current_cred()->user->unix_files_in_flight, 0u);
}

// A cycle left by closing its last descriptors stays until a collection
// runs: a1 in b1's queue and b1 in a1's, their peers a2 and b2 open.
struct dead_cycle {
    int a1, a2, b1, b2;
};

TEST_F(UnixGcTest, APeekDuringACollectionKeepsWhatItReached)
{
    dead_cycle c;
    ASSERT_EQ(unix_pair(SOCK_STREAM, &c.a1, &c.a2), 0);
    ASSERT_EQ(unix_pair(SOCK_STREAM, &c.b1, &c.b2), 0);
    int keep = int(call(sys_dup, {unsigned(c.a1)}));
    ASSERT_GE(keep, 0);
    fds.push_back(keep);
    ASSERT_EQ(sendmsg(c.b2, "a", 0, rights({c.a1})), 1);
    ASSERT_EQ(sendmsg(c.a2, "b", 0, rights({c.b1})), 1);
    close(c.a1);
    close(c.b1);
    // A collection is started; before it runs, the kept descriptor peeks
    // at b1 in its queue, gets a descriptor of its own for it, and closes
    // the last descriptor of a1.
    unix_gc();
    received r = recvmsg(keep, 8, MSG_PEEK, 64);
    EXPECT_EQ(r.data, "b");
    ASSERT_EQ(rights_of(r.control).size(), 1u);
    int b1_again = rights_of(r.control)[0];
    fds.push_back(b1_again);
    close(keep);
    collect();
    // The peek's descriptor reaches b1 and through its queue a1: both stay.
    EXPECT_EQ(unix_inflight_total, 2u);
    received a = recvmsg(b1_again, 8, 0, 64);
    EXPECT_EQ(a.data, "a");
    ASSERT_EQ(rights_of(a.control).size(), 1u);
    fds.push_back(rights_of(a.control)[0]);
    EXPECT_EQ(unix_inflight_total, 1u);
}

TEST_F(UnixGcTest, ManyInFlightStartACollectionAndHeavySendersWaitForIt)
{
    auto make_cycle = [&](dead_cycle* c) {
        ASSERT_EQ(unix_pair(SOCK_STREAM, &c->a1, &c->a2), 0);
        ASSERT_EQ(unix_pair(SOCK_STREAM, &c->b1, &c->b2), 0);
        ASSERT_EQ(sendmsg(c->b2, "a", 0, rights({c->a1})), 1);
        ASSERT_EQ(sendmsg(c->a2, "b", 0, rights({c->b1})), 1);
        close(c->a1);
        close(c->b1);
    };
    dead_cycle first;
    make_cycle(&first);
    settle();
    EXPECT_EQ(unix_inflight_total, 2u) << "no collection has run";

    // 64 messages of 253 copies of one open socket: 16192 in flight, the
    // last send seeing 15941.
    int c, d;
    ASSERT_EQ(unix_pair(SOCK_STREAM, &c, &d), 0);
    std::vector<int> many(SCM_MAX_FD, c);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(sendmsg(c, "m", MSG_DONTWAIT, rights(many)), 1) << i;
    settle();
    EXPECT_EQ(unix_inflight_total, 2u + 64u * SCM_MAX_FD) << "still no collection";

    // Past 16000 the next send, even one without files, starts one.
    ASSERT_EQ(sendmsg(first.a2, "x", MSG_DONTWAIT), 1);
    unix_gc_flush();
    EXPECT_EQ(unix_inflight_total, 64u * SCM_MAX_FD);

    // A user with 2024 or more files in flight who sends sockets waits for
    // the running collection: it has taken the second cycle when the send
    // returns.
    dead_cycle second;
    make_cycle(&second);
    EXPECT_EQ(unix_inflight_total, 2u + 64u * SCM_MAX_FD);
    unix_gc();
    ASSERT_EQ(sendmsg(c, "w", MSG_DONTWAIT, rights({c})), 1);
    EXPECT_EQ(unix_inflight_total, 64u * SCM_MAX_FD + 1u);

    close(d);
    close(c);
    collect();
    EXPECT_EQ(unix_inflight_total, 0u);
}

}  // namespace
}  // namespace unixtest
