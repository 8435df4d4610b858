// TIME_WAIT on real connections: a kernel socket bound to 127.0.0.1
// connects to 127.0.0.2, whose segments scapy builds. What the socket sends
// loops back to 127.0.0.2, where nobody listens; the control socket's
// answers (the resets to those, and every reply of a minisocket) are kept
// from the wire. The connection closes first on our side and its
// minisocket (FIN_WAIT2 or TIME_WAIT) meets the segments of both tables:
// resets with tcp_rfc1337 off and on, new and old SYNs, data after the
// close. Its lifetime, at least 3.5 RTOs in FIN_WAIT2 and 60 s in
// TIME_WAIT, runs in virtual time. Also: no minisocket at all when the
// namespace allows none, and the purge of a dying namespace's entries.
#include <orvek/fcntl.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/inet_hashtables.h>
#include <orvek/inet_timewait_sock.h>
#include <orvek/jiffies.h>
#include <orvek/list.h>
#include <orvek/slab.h>
#include <orvek/request_sock.h>
#include <orvek/sched.h>
#include <orvek/timer.h>

#include <functional>

#include "tcp4_support.h"

namespace tcp4test {
namespace {

constexpr u16 PEER_PORT = 4000;
constexpr u32 PEER_ISN = 100000;

// TCP flag bits as they stand in the header's 14th byte.
constexpr u8 FIN = 0x01, RST = 0x04, ACK = 0x10;

struct seg_req {
    const char* flags;  // scapy's letters
    u32 seq, ack;
    unsigned len = 0;
};

struct minisock_view {
    bool found = false;
    int substate = 0;
    u32 rcv_nxt = 0, snd_nxt = 0;
    long expires_in = 0;  // jiffies from now
};

class TimeWait : public Tcp4Test {
protected:
    // The connection a case uses: its socket, our ISN, its local port and
    // the segments scapy built for it (the SYN-ACK, the answer to our
    // close, then the case's own).
    struct conn {
        socket* s = nullptr;
        u32 isn = 0;
        u16 lport = 0;
        std::vector<bytes> segs;
    };
    std::vector<conn> pool;
    socket* s = nullptr;
    socket* listener = nullptr;
    struct sock* sk = nullptr;
    u32 isn = 0;
    u16 lport = 0;
    std::vector<bytes> segs;

    void TearDown() override
    {
        kill_minisock();
        if (listener)
            sock_release(listener);
        if (s)
            sock_release(s);
        for (conn& c : pool)
            if (c.s)
                sock_release(c.s);
        Tcp4Test::TearDown();
    }

    // A port of its own per connection: nothing left by another case
    // stands in the way.
    static u16 fresh_port()
    {
        static u16 next = 6200;
        return next++;
    }

    static socket* bound_socket(u16 p, bool reuse, int* err) { return bound_tcp_socket(ip(127, 0, 0, 1), p, err, reuse); }

    // Connects n sockets (left in SYN_SENT, their SYNs answered by resets
    // kept from the wire), then has scapy build in one run each one's
    // SYN-ACK, the peer's answer to our close (with its FIN when peer_fin)
    // and the segments more(i, isn) asks for.
    void prepare(size_t n, bool peer_fin,
                 const std::function<std::vector<seg_req>(size_t, u32)>& more = nullptr)
    {
        std::vector<oracle_segment> all;
        std::vector<size_t> counts;
        for (size_t i = 0; i < n; i++) {
            conn c;
            c.lport = fresh_port();
            int err = 0;
            c.s = bound_socket(c.lport, true, &err);
            ASSERT_NE(c.s, nullptr) << err;
            ASSERT_EQ(connect_nonblock(c.s, ip(127, 0, 0, 2), PEER_PORT), -EINPROGRESS);
            c.isn = tcp_sk(c.s->sk)->snd_una;
            std::vector<seg_req> reqs = {{"SA", PEER_ISN, c.isn + 1}, {peer_fin ? "FA" : "A", PEER_ISN + 1, c.isn + 2}};
            if (more)
                for (const seg_req& r : more(i, c.isn))
                    reqs.push_back(r);
            for (const seg_req& r : reqs)
                all.push_back({PEER_PORT, c.lport, r.flags, r.seq, r.ack, r.len});
            counts.push_back(reqs.size());
            pool.push_back(std::move(c));
        }
        std::vector<bytes> built = oracle_segments(all);
        size_t at = 0;
        for (size_t i = 0; i < n; i++)
            for (size_t k = 0; k < counts[i]; k++)
                pool[i].segs.push_back(built[at++]);
        st().sent.clear();
    }
    // Makes connection i the current one and establishes it: the peer's
    // SYN-ACK in, our ACK out; the peer's data starts at PEER_ISN + 1 and
    // ours at isn + 1.
    void open(size_t i)
    {
        ASSERT_LT(i, pool.size());
        s = pool[i].s;
        pool[i].s = nullptr;
        sk = s->sk;
        isn = pool[i].isn;
        lport = pool[i].lport;
        segs = pool[i].segs;
        inject(segs[0]);
        ASSERT_EQ(sk->sk_state, TCP_ESTABLISHED);
        st().sent.clear();
    }
    // The case's own segment k.
    const bytes& seg(size_t k) const { return segs.at(2 + k); }
    // Our close, and the peer's answer: the ACK of our FIN alone leaves a
    // FIN_WAIT2 minisocket; with the peer's FIN, a TIME_WAIT one.
    void close_first(size_t i, bool peer_fin)
    {
        ASSERT_NO_FATAL_FAILURE(open(i));
        struct sock* closing = sk;
        sock_hold(closing);
        sock_release(s);
        s = nullptr;
        sk = nullptr;
        EXPECT_EQ(closing->sk_state, TCP_FIN_WAIT1);
        EXPECT_EQ(tcp_sk(closing)->snd_nxt, isn + 2);
        inject(segs[1]);
        // The socket is done with; its minisocket stands for it.
        EXPECT_EQ(closing->sk_state, TCP_CLOSE);
        sock_put(closing);
        st().sent.clear();
        minisock_view v = view();
        ASSERT_TRUE(v.found);
        ASSERT_EQ(v.substate, peer_fin ? TCP_TIME_WAIT : TCP_FIN_WAIT2);
    }

    struct sock* lookup() const
    {
        local_bh_disable();
        struct sock* found = __inet_lookup_established(&init_net, init_net.ipv4.tcp_death_row.hashinfo,
                                                       ip(127, 0, 0, 2), port(PEER_PORT), ip(127, 0, 0, 1), lport,
                                                       0, 0);
        local_bh_enable();
        return found;
    }
    minisock_view view() const
    {
        minisock_view v;
        struct sock* found = lookup();
        if (!found)
            return v;
        if (found->sk_state == TCP_TIME_WAIT) {
            const tcp_timewait_sock* tw = tcp_twsk(found);
            v.found = true;
            v.substate = tw->tw_substate;
            v.rcv_nxt = tw->tw_rcv_nxt;
            v.snd_nxt = tw->tw_snd_nxt;
            v.expires_in = long(tw->tw_timer.expires - jiffies);
        }
        sock_gen_put(found);
        return v;
    }
    // What the test left in the table goes.
    void kill_minisock()
    {
        struct sock* found = lookup();
        if (!found)
            return;
        if (found->sk_state == TCP_TIME_WAIT)
            inet_twsk_deschedule_put(inet_twsk(found));
        else if (found->sk_state == TCP_NEW_SYN_RECV && listener)
            inet_csk_reqsk_queue_drop_and_put(listener->sk, inet_reqsk(found));
        else
            sock_gen_put(found);
    }

    static void run_jiffies(long n)
    {
        const unsigned long until = jiffies + (unsigned long)n;
        while (time_before(jiffies, until)) {
            const unsigned long left = until - jiffies;
            schedule_timeout_uninterruptible(long(left > HZ ? HZ : left));
        }
    }
    static u8 flags_of(const bytes& d) { return d[33]; }
};

TEST_F(TimeWait, ThePeersFinLeavesAMinisocketThatAnswersItsRepeatAndLastsAMinute)
{
    ASSERT_NO_FATAL_FAILURE(prepare(1, true, [](size_t, u32 isn) {
        return std::vector<seg_req>{{"FA", PEER_ISN + 1, isn + 2}};
    }));
    ASSERT_NO_FATAL_FAILURE(close_first(0, true));
    minisock_view v = view();
    EXPECT_EQ(v.rcv_nxt, PEER_ISN + 2);
    EXPECT_EQ(v.snd_nxt, isn + 2);
    EXPECT_GE(v.expires_in, long(TCP_TIMEWAIT_LEN) - 1);
    EXPECT_LE(v.expires_in, long(TCP_TIMEWAIT_LEN));
    // The repeated FIN gets the ACK again, from the minisocket.
    inject(seg(0));
    ASSERT_EQ(st().sent.size(), 1u);
    EXPECT_EQ(flags_of(st().sent[0]), ACK);
    EXPECT_EQ(be16_at(st().sent[0], 20), lport);
    EXPECT_EQ(be32_at(st().sent[0], 24), isn + 2);
    EXPECT_EQ(be32_at(st().sent[0], 28), PEER_ISN + 2);
    // Its port stays taken for a socket that does not reuse it, and is
    // free once the minute is over.
    int err = 0;
    EXPECT_EQ(bound_socket(lport, false, &err), nullptr);
    EXPECT_EQ(err, -EADDRINUSE);
    run_jiffies(long(TCP_TIMEWAIT_LEN) + long(TCP_TIMEWAIT_LEN) / 8 + 8);
    EXPECT_FALSE(view().found);
    socket* again = bound_socket(lport, false, &err);
    EXPECT_NE(again, nullptr) << err;
    if (again)
        sock_release(again);
}

struct tw_case {
    const char* name;
    const char* flags;
    s32 seq_off;  // from the minisocket's rcv_nxt
    unsigned len;
    int rfc1337;  // the namespace's tcp_rfc1337 meanwhile
    bool stays;
    u8 reply;  // the flags of the one answer, 0 for none
    int substate;  // afterwards, when it stays
};

TEST_F(TimeWait, SegmentsReachingATimeWaitMinisocket)
{
    const tw_case cases[] = {
        {"an in-window reset", "R", 0, 0, 0, false, 0, 0},
        {"an in-window reset under rfc1337", "R", 0, 0, 1, true, 0, TCP_TIME_WAIT},
        {"a reset off the edge", "R", 1000, 0, 0, true, 0, TCP_TIME_WAIT},
        {"a reset off the edge under rfc1337", "R", 1000, 0, 1, true, 0, TCP_TIME_WAIT},
        {"a bare ACK at the edge", "A", 0, 0, 0, true, 0, TCP_TIME_WAIT},
        {"an old SYN", "S", -1000, 0, 0, true, ACK, TCP_TIME_WAIT},
        // A newer SYN with nobody listening is answered like any other.
        {"a newer SYN without a listener", "S", 1000, 0, 0, true, ACK, TCP_TIME_WAIT},
        {"data", "PA", 0, 10, 0, true, ACK, TCP_TIME_WAIT},
    };
    const size_t n = sizeof(cases) / sizeof(cases[0]);
    ASSERT_NO_FATAL_FAILURE(prepare(n, true, [&](size_t i, u32 isn) {
        const tw_case& c = cases[i];
        return std::vector<seg_req>{{c.flags, PEER_ISN + 2 + u32(c.seq_off), isn + 2, c.len}};
    }));
    const u8 saved = init_net.ipv4.sysctl_tcp_rfc1337;
    for (size_t i = 0; i < n; i++) {
        const tw_case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(close_first(i, true));
        init_net.ipv4.sysctl_tcp_rfc1337 = u8(c.rfc1337);
        // A little later, so that a restarted timer shows (the resets to
        // the other connections' repeated SYNs meanwhile are not this
        // case's).
        run_jiffies(HZ);
        local_bh_disable();
        local_bh_enable();
        st().sent.clear();
        const long before = view().expires_in;
        inject(seg(0));
        init_net.ipv4.sysctl_tcp_rfc1337 = saved;
        minisock_view v = view();
        EXPECT_EQ(v.found, c.stays);
        if (c.stays) {
            EXPECT_EQ(v.substate, c.substate);
            // An ACK flag or an answer restarts the minute; a reset kept
            // by rfc1337 does not.
            if ((c.flags[0] == 'A' || c.flags[1] == 'A') && c.reply) {
                EXPECT_GE(v.expires_in, long(TCP_TIMEWAIT_LEN) - 1);
            } else if (c.flags[0] == 'R') {
                EXPECT_EQ(v.expires_in, before);
            }
        }
        if (c.reply) {
            ASSERT_EQ(st().sent.size(), 1u);
            EXPECT_EQ(flags_of(st().sent[0]), c.reply);
            EXPECT_EQ(be32_at(st().sent[0], 24), isn + 2);
            EXPECT_EQ(be32_at(st().sent[0], 28), PEER_ISN + 2);
        } else {
            EXPECT_EQ(st().sent.size(), 0u);
        }
        kill_minisock();
    }
}

// The reset kept under rfc1337 leaves the minisocket to its timer: gone
// after the minute it was given, not earlier.
TEST_F(TimeWait, AResetUnderRfc1337LeavesTheMinisocketToItsTimer)
{
    ASSERT_NO_FATAL_FAILURE(prepare(1, true, [](size_t, u32) {
        return std::vector<seg_req>{{"R", PEER_ISN + 2, 0}};
    }));
    ASSERT_NO_FATAL_FAILURE(close_first(0, true));
    const u8 saved = init_net.ipv4.sysctl_tcp_rfc1337;
    init_net.ipv4.sysctl_tcp_rfc1337 = 1;
    inject(seg(0));
    init_net.ipv4.sysctl_tcp_rfc1337 = saved;
    run_jiffies(long(TCP_TIMEWAIT_LEN) - 2 * long(HZ));
    EXPECT_TRUE(view().found);
    run_jiffies(2 * long(HZ) + long(TCP_TIMEWAIT_LEN) / 8 + 8);
    EXPECT_FALSE(view().found);
    // Nothing is left for the second reset to hit; the control socket
    // does not answer a reset.
    inject(seg(0));
    EXPECT_EQ(st().sent.size(), 0u);
}

TEST_F(TimeWait, ANewerSynToAListenerOpensThePairPastTheOldSequence)
{
    const u32 peer_isn2 = PEER_ISN + 2 + 50000;
    ASSERT_NO_FATAL_FAILURE(prepare(1, true, [&](size_t, u32) {
        return std::vector<seg_req>{{"S", peer_isn2, 0}};
    }));
    ASSERT_NO_FATAL_FAILURE(close_first(0, true));
    int err = 0;
    listener = bound_socket(lport, true, &err);
    ASSERT_NE(listener, nullptr) << err;
    ASSERT_EQ(kernel_listen(listener, 4), 0);
    inject(seg(0));
    // A request stands for the pair now, its ISN 65537 past everything the
    // old connection could have sent. Its SYN-ACK loops back to 127.0.0.2
    // and is answered by a reset at the acknowledged number.
    struct sock* found = lookup();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->sk_state, TCP_NEW_SYN_RECV);
    EXPECT_EQ(tcp_rsk(inet_reqsk(found))->snt_isn, isn + 2 + 65537);
    EXPECT_EQ(tcp_rsk(inet_reqsk(found))->rcv_isn, peer_isn2);
    sock_gen_put(found);
    ASSERT_EQ(st().sent.size(), 1u);
    EXPECT_EQ(flags_of(st().sent[0]), RST);
    EXPECT_EQ(be32_at(st().sent[0], 24), peer_isn2 + 1);
}

TEST_F(TimeWait, SegmentsReachingAFinWait2Minisocket)
{
    const tw_case cases[] = {
        {"the peer's FIN", "FA", 0, 0, 0, true, ACK, TCP_TIME_WAIT},
        {"data beyond the FIN", "FA", 0, 5, 0, false, RST | ACK, 0},
        {"data without a FIN", "PA", 0, 5, 0, false, RST | ACK, 0},
        {"an in-window reset", "R", 0, 0, 0, false, 0, 0},
        {"a SYN in the window", "S", 0, 0, 0, false, RST | ACK, 0},
        {"a duplicate ACK", "A", 0, 0, 0, true, 0, TCP_FIN_WAIT2},
        {"an ACK far off the window", "A", 0x10000000, 0, 0, true, ACK, TCP_FIN_WAIT2},
    };
    const size_t n = sizeof(cases) / sizeof(cases[0]);
    ASSERT_NO_FATAL_FAILURE(prepare(n, false, [&](size_t i, u32 isn) {
        const tw_case& c = cases[i];
        return std::vector<seg_req>{{c.flags, PEER_ISN + 1 + u32(c.seq_off), isn + 2, c.len}};
    }));
    for (size_t i = 0; i < n; i++) {
        const tw_case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(close_first(i, false));
        inject(seg(0));
        minisock_view v = view();
        EXPECT_EQ(v.found, c.stays);
        if (c.stays) {
            EXPECT_EQ(v.substate, c.substate);
        }
        if (c.substate == TCP_TIME_WAIT) {
            EXPECT_EQ(v.rcv_nxt, PEER_ISN + 2);
            EXPECT_GE(v.expires_in, long(TCP_TIMEWAIT_LEN) - 1);
        }
        if (c.reply) {
            ASSERT_EQ(st().sent.size(), 1u);
            EXPECT_EQ(flags_of(st().sent[0]) & ~ACK, c.reply & ~ACK);
        } else {
            EXPECT_EQ(st().sent.size(), 0u);
        }
        kill_minisock();
    }
}

struct lifetime_case {
    const char* name;
    int state;
    int timeo;  // asked by the caller, jiffies
    unsigned rto;
    long want;
};

// The minisocket's timer: TIME_WAIT's minute whatever was asked, FIN_WAIT2
// what was asked but never less than 3.5 RTOs.
TEST_F(TimeWait, AFinWait2MinisocketLastsAtLeastThreeAndAHalfRtos)
{
    const lifetime_case cases[] = {
        {"1 s asked, RTO 1 s", TCP_FIN_WAIT2, int(HZ), HZ, 350},
        {"5 s asked, RTO 1 s", TCP_FIN_WAIT2, 5 * int(HZ), HZ, 500},
        {"nothing asked, RTO 200 ms", TCP_FIN_WAIT2, 0, HZ / 5, 70},
        {"odd RTO 3 ticks", TCP_FIN_WAIT2, 0, 3, 11},
        {"TIME_WAIT, RTO 30 s", TCP_TIME_WAIT, 0, 30 * HZ, long(TCP_TIMEWAIT_LEN)},
    };
    const size_t n = sizeof(cases) / sizeof(cases[0]);
    ASSERT_NO_FATAL_FAILURE(prepare(n + 1, false));
    for (size_t i = 0; i < n; i++) {
        const lifetime_case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(open(i));
        lock_sock(sk);
        inet_csk(sk)->rto = c.rto;
        tcp_time_wait(sk, c.state, c.timeo);
        release_sock(sk);
        EXPECT_EQ(sk->sk_state, TCP_CLOSE);
        minisock_view v = view();
        ASSERT_TRUE(v.found);
        EXPECT_EQ(v.substate, c.state);
        EXPECT_EQ(v.expires_in, c.want);
        sock_release(s);
        s = nullptr;
        kill_minisock();
    }
    // In virtual time: the first case's minisocket is there before 3.5 s
    // and gone shortly after.
    ASSERT_NO_FATAL_FAILURE(open(n));
    lock_sock(sk);
    inet_csk(sk)->rto = HZ;
    tcp_time_wait(sk, TCP_FIN_WAIT2, int(HZ));
    release_sock(sk);
    run_jiffies(340);
    EXPECT_TRUE(view().found);
    run_jiffies(10 + 350 / 8 + 8);
    EXPECT_FALSE(view().found);
}

TEST_F(TimeWait, WithNoRoomForMinisocketsThePortIsFreeAtOnce)
{
    int& limit = init_net.ipv4.tcp_death_row.sysctl_max_tw_buckets;
    const int saved = limit;
    limit = 0;
    ASSERT_NO_FATAL_FAILURE(prepare(1, true));
    ASSERT_NO_FATAL_FAILURE(open(0));
    sock_release(s);
    s = nullptr;
    inject(segs[1]);
    limit = saved;
    // The peer's FIN was acknowledged by the socket itself (the reset
    // answering that ACK carries its number); then nothing is left of the
    // connection.
    ASSERT_FALSE(st().sent.empty());
    EXPECT_EQ(flags_of(st().sent.back()), RST);
    EXPECT_EQ(be32_at(st().sent.back(), 24), PEER_ISN + 2);
    EXPECT_EQ(lookup(), nullptr);
    int err = 0;
    socket* again = bound_socket(lport, false, &err);
    EXPECT_NE(again, nullptr) << err;
    if (again)
        sock_release(again);
}

// A dying namespace's purge: its minisockets and requests go from the
// shared table, those of a living namespace stay. The namespace here is a
// record whose use count has fallen to 0, standing for a dying one; two
// connections of the initial namespace are handed to it.
TEST_F(TimeWait, ThePurgeTakesADeadNamespacesMinisocketsAndRequests)
{
    const u32 peer_isn2 = PEER_ISN + 2 + 50000;
    ASSERT_NO_FATAL_FAILURE(prepare(3, true, [&](size_t i, u32) {
        return i == 1 ? std::vector<seg_req>{{"S", peer_isn2, 0}} : std::vector<seg_req>{};
    }));
    ASSERT_NO_FATAL_FAILURE(close_first(0, true));
    const u16 port0 = lport;
    ASSERT_NO_FATAL_FAILURE(close_first(2, true));
    const u16 port2 = lport;
    // Connection 1's pair reopened: a request stands for it.
    ASSERT_NO_FATAL_FAILURE(close_first(1, true));
    int err = 0;
    listener = bound_socket(lport, true, &err);
    ASSERT_NE(listener, nullptr) << err;
    ASSERT_EQ(kernel_listen(listener, 4), 0);
    inject(seg(0));
    ASSERT_EQ(inet_csk_reqsk_queue_len(listener->sk), 1u);
    const u16 port1 = lport;

    auto* dead = static_cast<struct net*>(kzalloc(sizeof(struct net), GFP_KERNEL));
    ASSERT_NE(dead, nullptr);
    dead->hash_mix = init_net.hash_mix;
    dead->ipv4.tcp_death_row.hashinfo = init_net.ipv4.tcp_death_row.hashinfo;
    auto find = [&](struct net* n, u16 p) {
        local_bh_disable();
        struct sock* found = __inet_lookup_established(n, init_net.ipv4.tcp_death_row.hashinfo, ip(127, 0, 0, 2),
                                                       port(PEER_PORT), ip(127, 0, 0, 1), p, 0, 0);
        local_bh_enable();
        return found;
    };
    for (u16 p : {port0, port1}) {
        struct sock* found = find(&init_net, p);
        ASSERT_NE(found, nullptr);
        found->sk_net = dead;
        sock_gen_put(found);
    }
    const unsigned rows = refcount_read(&init_net.ipv4.tcp_death_row.tw_refcount);
    list_head dying;
    INIT_LIST_HEAD(&dying);
    list_add_tail(&dead->exit_list, &dying);
    tcp_twsk_purge(&dying);
    // The dead namespace's minisocket and request are gone, with their
    // timers; the living one's minisocket stays.
    EXPECT_EQ(find(dead, port0), nullptr);
    EXPECT_EQ(find(dead, port1), nullptr);
    EXPECT_EQ(inet_csk_reqsk_queue_len(listener->sk), 0u);
    EXPECT_EQ(refcount_read(&init_net.ipv4.tcp_death_row.tw_refcount), rows - 1);
    lport = port2;
    minisock_view v = view();
    EXPECT_TRUE(v.found);
    EXPECT_EQ(v.substate, TCP_TIME_WAIT);
    kfree(dead);
}

}  // namespace
}  // namespace tcp4test
