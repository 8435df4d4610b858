// A blocking accept() on a listener of 127.0.0.1 and how its wait ends: a
// pending signal (-ERESTARTSYS without a receive timeout, -EINTR with
// one), the receive timeout running out (-EAGAIN), the listener shut down
// by another task while it sleeps (-EINVAL), or the child of a handshake
// that another task completes meanwhile. The peer, 127.0.0.2, speaks in
// segments scapy builds. With TCP_DEFER_ACCEPT, the bare ACK of a
// handshake is absorbed and the first data makes the child. A child holds
// its listener's port; a socket bound to a port alone moves to its source
// address's bucket at connect().
#include <orvek/fcntl.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/inet_hashtables.h>
#include <orvek/jiffies.h>
#include <orvek/kthread.h>
#include <orvek/request_sock.h>
#include <orvek/sched.h>
#include <orvek/sched/task.h>
#include <orvek/socket_abi.h>
#include <orvek/sockptr.h>
#include <orvek/tcp_abi.h>

#include "tcp4_support.h"

namespace tcp4test {
namespace {

constexpr u16 PPORT = 4300;
constexpr u32 PEER_ISN = 500000;

enum class meanwhile { nothing, shutdown, handshake };

struct accept_case {
    const char* name;
    bool signal;
    long rcvtimeo;  // jiffies
    meanwhile other;
    int want;
    long waited_at_least;  // jiffies
};

class Accept : public Tcp4Test {
protected:
    socket* l = nullptr;
    u16 lport = 0;
    bytes final_ack;
    meanwhile other = meanwhile::nothing;

    void SetUp() override
    {
        Tcp4Test::SetUp();
        static u16 next = 6600;
        lport = next++;
        int err = 0;
        l = bound_tcp_socket(ip(127, 0, 0, 1), lport, &err);
        ASSERT_NE(l, nullptr) << err;
        ASSERT_EQ(kernel_listen(l, 4), 0);
    }
    void TearDown() override
    {
        if (l)
            sock_release(l);
        Tcp4Test::TearDown();
    }
    // The request standing for the peer's port, or null; the caller
    // drops the reference.
    struct sock* request() const
    {
        local_bh_disable();
        struct sock* req = __inet_lookup_established(&init_net, init_net.ipv4.tcp_death_row.hashinfo, ip(127, 0, 0, 2),
                                                     port(PPORT), ip(127, 0, 0, 1), lport, 0, 0);
        local_bh_enable();
        if (req && req->sk_state != TCP_NEW_SYN_RECV) {
            sock_gen_put(req);
            return nullptr;
        }
        return req;
    }
    // The peer's SYN in; its final ACK is built for the other task.
    void half_open()
    {
        inject(oracle_segments({{PPORT, lport, "S", PEER_ISN, 0}})[0]);
        local_bh_disable();
        struct sock* req = __inet_lookup_established(&init_net, init_net.ipv4.tcp_death_row.hashinfo, ip(127, 0, 0, 2),
                                                     port(PPORT), ip(127, 0, 0, 1), lport, 0, 0);
        local_bh_enable();
        ASSERT_NE(req, nullptr);
        ASSERT_EQ(req->sk_state, TCP_NEW_SYN_RECV);
        const u32 snt_isn = tcp_rsk(inet_reqsk(req))->snt_isn;
        sock_gen_put(req);
        final_ack = oracle_segments({{PPORT, lport, "A", PEER_ISN + 1, snt_isn + 1}})[0];
    }
    // The other task: a tenth of a second into the wait, it shuts the
    // listener down or completes the handshake.
    static int other_task(void* arg)
    {
        auto* t = static_cast<Accept*>(arg);
        schedule_timeout_uninterruptible(HZ / 10);
        if (t->other == meanwhile::shutdown) {
            EXPECT_EQ(kernel_sock_shutdown(t->l, SHUT_RDWR), 0);
        } else {
            inject(t->final_ack);
        }
        return 0;
    }
};

TEST_F(Accept, ABlockingAcceptEndsByItsRules)
{
    const accept_case cases[] = {
        {"a signal without a receive timeout", true, MAX_SCHEDULE_TIMEOUT_TICKS, meanwhile::nothing, -ERESTARTSYS, 0},
        {"a signal with a receive timeout", true, 50, meanwhile::nothing, -EINTR, 0},
        {"the receive timeout runs out", false, 30, meanwhile::nothing, -EAGAIN, 30},
        {"a handshake completes meanwhile", false, MAX_SCHEDULE_TIMEOUT_TICKS, meanwhile::handshake, 0, HZ / 10},
        // Last: the listener is gone for good.
        {"the listener shuts down meanwhile", false, MAX_SCHEDULE_TIMEOUT_TICKS, meanwhile::shutdown, -EINVAL,
         HZ / 10},
    };
    for (const accept_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other == meanwhile::handshake) {
            ASSERT_NO_FATAL_FAILURE(half_open());
        }
        l->sk->sk_rcvtimeo = c.rcvtimeo;
        other = c.other;
        task_struct* k = nullptr;
        if (c.other != meanwhile::nothing) {
            k = kthread_create(other_task, this, "accept-other");
            ASSERT_FALSE(IS_ERR(k));
            get_task_struct(k);
            wake_up_process(k);
        }
        if (c.signal)
            fetch_or(&current->ti.flags, TIF_SIGPENDING);
        const unsigned long t0 = jiffies;
        socket* child = nullptr;
        const int err = kernel_accept(l, &child, 0);
        const long waited = long(jiffies - t0);
        if (c.signal)
            fetch_andnot(&current->ti.flags, TIF_SIGPENDING);
        if (k) {
            EXPECT_EQ(kthread_stop_put(k), 0);
        }
        EXPECT_EQ(err, c.want);
        EXPECT_GE(waited, c.waited_at_least);
        EXPECT_LE(waited, c.waited_at_least + HZ / 10);
        if (c.want == 0) {
            ASSERT_NE(child, nullptr);
            EXPECT_EQ(child->sk->sk_state, TCP_ESTABLISHED);
            EXPECT_EQ(be16_to_cpu(child->sk->sk_dport), PPORT);
            // The child holds its listener's port, in the same buckets.
            EXPECT_EQ(child->sk->sk_num, lport);
            EXPECT_EQ(inet_csk(child->sk)->bind_bucket, inet_csk(l->sk)->bind_bucket);
            EXPECT_EQ(inet_csk(child->sk)->bind2_bucket, inet_csk(l->sk)->bind2_bucket);
            sock_set_flag(child->sk, SOCK_LINGER);
            child->sk->sk_lingertime = 0;
            sock_release(child);
        } else {
            EXPECT_EQ(child, nullptr);
        }
    }
}

TEST_F(Accept, DeferredAcceptTakesTheFirstDataNotTheBareAck)
{
    int secs = 3;
    ASSERT_EQ(tcp_setsockopt(l->sk, IPPROTO_TCP, TCP_DEFER_ACCEPT, KERNEL_SOCKPTR(&secs), sizeof(secs)), 0);
    ASSERT_GT(inet_csk(l->sk)->accept_queue.rskq_defer_accept, 0);
    ASSERT_NO_FATAL_FAILURE(half_open());
    struct sock* req = request();
    ASSERT_NE(req, nullptr);
    const u32 snt_isn = tcp_rsk(inet_reqsk(req))->snt_isn;
    sock_gen_put(req);
    std::vector<bytes> data = oracle_segments({{PPORT, lport, "PA", PEER_ISN + 1, snt_isn + 1, 10}});
    // The bare ACK: the request stays, marked, and nothing is accepted.
    inject(final_ack);
    req = request();
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(tcp_rsk(inet_reqsk(req))->acked, 1);
    sock_gen_put(req);
    socket* child = nullptr;
    EXPECT_EQ(kernel_accept(l, &child, O_NONBLOCK), -EAGAIN);
    // The data: the child, with the ten bytes to read.
    inject(data[0]);
    EXPECT_EQ(request(), nullptr);
    ASSERT_EQ(kernel_accept(l, &child, O_NONBLOCK), 0);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->sk->sk_state, TCP_ESTABLISHED);
    EXPECT_EQ(tcp_sk(child->sk)->rcv_nxt - tcp_sk(child->sk)->copied_seq, 10u);
    sock_set_flag(child->sk, SOCK_LINGER);
    child->sk->sk_lingertime = 0;
    sock_release(child);
}

// A socket bound to a port alone gets its source address at connect(),
// and its second-level bind bucket follows to (127.0.0.1, port).
TEST_F(Accept, ConnectMovesAPortOnlyBindingToItsSourceAddress)
{
    const u16 cport = u16(lport + 1000);
    int err = 0;
    socket* c = bound_tcp_socket(be32{}, cport, &err);
    ASSERT_NE(c, nullptr) << err;
    inet_bind2_bucket* before = inet_csk(c->sk)->bind2_bucket;
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(before->bucket_addr.s6_addr32[0], be32{});
    EXPECT_EQ(connect_nonblock(c, ip(127, 0, 0, 2), PPORT), -EINPROGRESS);
    EXPECT_EQ(c->sk->sk_rcv_saddr, ip(127, 0, 0, 1));
    inet_bind2_bucket* after = inet_csk(c->sk)->bind2_bucket;
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->port, cport);
    EXPECT_EQ(after->bucket_addr.s6_addr32[0], ip(127, 0, 0, 1));
    EXPECT_EQ(c->sk->sk_num, cport);
    // The port stays taken: another socket's wildcard bind of it, without
    // reuse, is refused.
    EXPECT_EQ(bound_tcp_socket(be32{}, cport, &err), nullptr);
    EXPECT_EQ(err, -EADDRINUSE);
    sock_release(c);
}

}  // namespace
}  // namespace tcp4test
