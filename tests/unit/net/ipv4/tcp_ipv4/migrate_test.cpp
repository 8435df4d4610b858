// Requests and children of a closed listener moving to another listener of
// its port-reuse group: a pending request taken over by the segment that
// completes it or by its own timer, and children waiting for accept()
// moved when the listener stops; with tcp_migrate_req off they are
// dropped instead. Listeners are kernel sockets on 127.0.0.1; the peer,
// 127.0.0.2, speaks in segments scapy builds, and what we send it is
// answered by resets kept from the wire.
#include <orvek/fcntl.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/inet_hashtables.h>
#include <orvek/jiffies.h>
#include <orvek/request_sock.h>
#include <orvek/sched.h>

#include <algorithm>
#include <tuple>

#include "tcp4_support.h"

namespace tcp4test {
namespace {

constexpr u32 PEER_ISN = 300000;

class Migrate : public Tcp4Test {
protected:
    std::vector<socket*> socks;  // released at the end
    u16 lport = 0;
    u8 saved_migrate = 0;

    void SetUp() override
    {
        Tcp4Test::SetUp();
        static u16 next = 6400;
        lport = next++;
        saved_migrate = init_net.ipv4.sysctl_tcp_migrate_req;
    }
    void TearDown() override
    {
        init_net.ipv4.sysctl_tcp_migrate_req = saved_migrate;
        for (socket* so : socks) {
            // Accepted children go with a reset, not an orphaned FIN.
            sock_set_flag(so->sk, SOCK_LINGER);
            so->sk->sk_lingertime = 0;
            sock_release(so);
        }
        Tcp4Test::TearDown();
    }

    // A member of the port's reuse group, listening.
    socket* listener()
    {
        int err = 0;
        socket* so = bound_tcp_socket(ip(127, 0, 0, 1), lport, &err, false, true);
        EXPECT_NE(so, nullptr) << err;
        if (!so)
            return nullptr;
        EXPECT_EQ(kernel_listen(so, 8), 0);
        socks.push_back(so);
        return so;
    }
    void close(socket* so)
    {
        socks.erase(std::find(socks.begin(), socks.end(), so));
        sock_release(so);
    }

    // Segments from the peer's port pport: (pport, flags, seq, ack).
    std::vector<bytes> build(const std::vector<std::tuple<u16, const char*, u32, u32>>& reqs) const
    {
        std::vector<oracle_segment> segs;
        for (const auto& [pport, flags, seq, ack] : reqs)
            segs.push_back({pport, lport, flags, seq, ack});
        return oracle_segments(segs);
    }
    // What the established table holds for the peer's port (a reference
    // the caller drops), or null.
    struct sock* lookup(u16 pport) const
    {
        local_bh_disable();
        struct sock* found = __inet_lookup_established(&init_net, init_net.ipv4.tcp_death_row.hashinfo,
                                                       ip(127, 0, 0, 2), port(pport), ip(127, 0, 0, 1), lport, 0, 0);
        local_bh_enable();
        return found;
    }
    // The request standing for the peer's port: its listener, SYN-ACK ISN
    // and timer firings.
    struct req_view {
        bool found = false;
        struct sock* listener = nullptr;
        u32 snt_isn = 0;
        int num_timeout = 0;
    };
    req_view request(u16 pport) const
    {
        req_view v;
        struct sock* found = lookup(pport);
        if (!found)
            return v;
        if (found->sk_state == TCP_NEW_SYN_RECV) {
            request_sock* req = inet_reqsk(found);
            v = {true, req->rsk_listener, tcp_rsk(req)->snt_isn, req->num_timeout};
        }
        sock_gen_put(found);
        return v;
    }
    // The children accept() hands out at once, with the peer ports they
    // connect to.
    std::vector<u16> accept_all(socket* so)
    {
        std::vector<u16> ports;
        for (;;) {
            socket* child = nullptr;
            int err = kernel_accept(so, &child, O_NONBLOCK);
            if (err) {
                EXPECT_EQ(err, -EAGAIN);
                return ports;
            }
            socks.push_back(child);
            EXPECT_EQ(child->sk->sk_state, TCP_ESTABLISHED);
            ports.push_back(be16_to_cpu(child->sk->sk_dport));
        }
    }
    static void run_jiffies(long n)
    {
        const unsigned long until = jiffies + (unsigned long)n;
        while (time_before(jiffies, until)) {
            const unsigned long left = until - jiffies;
            schedule_timeout_uninterruptible(long(left > HZ ? HZ : left));
        }
    }
};

struct request_case {
    const char* name;
    int migrate;
    bool timer_first;  // the request's timer fires before the final ACK
    bool accepted;
};

TEST_F(Migrate, ARequestOfAClosedListenerIsCompletedOnAnotherMember)
{
    const request_case cases[] = {
        {"the final ACK takes it over", 1, false, true},
        {"its timer takes it over", 1, true, true},
        {"dropped by the final ACK without migration", 0, false, false},
        {"dropped by its timer without migration", 0, true, false},
    };
    u16 pport = 4100;
    for (const request_case& c : cases) {
        SCOPED_TRACE(c.name);
        init_net.ipv4.sysctl_tcp_migrate_req = u8(c.migrate);
        pport++;
        socket* a = listener();
        ASSERT_NE(a, nullptr);
        inject(build({{pport, "S", PEER_ISN, 0}})[0]);
        req_view r = request(pport);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.listener, a->sk);
        EXPECT_EQ(inet_csk_reqsk_queue_len(a->sk), 1u);
        socket* b = listener();
        ASSERT_NE(b, nullptr);
        close(a);
        std::vector<bytes> ack = build({{pport, "A", PEER_ISN + 1, r.snt_isn + 1}});
        if (c.timer_first) {
            // The first retransmission is due after a second.
            run_jiffies(HZ + HZ / 8 + 8);
            req_view moved = request(pport);
            EXPECT_EQ(moved.found, bool(c.migrate));
            if (moved.found) {
                // The clone keeps the request's sequence and its count of
                // firings, now in the other member's queue.
                EXPECT_EQ(moved.listener, b->sk);
                EXPECT_EQ(moved.snt_isn, r.snt_isn);
                EXPECT_EQ(moved.num_timeout, 1);
                EXPECT_EQ(inet_csk_reqsk_queue_len(b->sk), 1u);
            }
        }
        inject(ack[0]);
        EXPECT_FALSE(request(pport).found);
        EXPECT_EQ(inet_csk_reqsk_queue_len(b->sk), 0u);
        std::vector<u16> got = accept_all(b);
        if (c.accepted) {
            EXPECT_EQ(got, std::vector<u16>{pport});
        } else {
            EXPECT_TRUE(got.empty());
            // The peer's ACK finds no request and is reset.
            ASSERT_FALSE(st().sent.empty());
            EXPECT_EQ(st().sent.back()[33], 0x04);
            EXPECT_EQ(be32_at(st().sent.back(), 24), r.snt_isn + 1);
        }
        close(b);
        st().sent.clear();
        lport++;  // the next case's group stands alone
    }
}

TEST_F(Migrate, ChildrenWaitingForAcceptMoveWhenTheirListenerStops)
{
    for (int migrate : {1, 0}) {
        SCOPED_TRACE(migrate);
        init_net.ipv4.sysctl_tcp_migrate_req = u8(migrate);
        socket* a = listener();
        ASSERT_NE(a, nullptr);
        const u16 pports[2] = {4201, 4202};
        std::vector<bytes> syns = build({{pports[0], "S", PEER_ISN, 0}, {pports[1], "S", PEER_ISN + 7, 0}});
        inject(syns[0]);
        inject(syns[1]);
        const u32 isn0 = request(pports[0]).snt_isn, isn1 = request(pports[1]).snt_isn;
        std::vector<bytes> acks =
            build({{pports[0], "A", PEER_ISN + 1, isn0 + 1}, {pports[1], "A", PEER_ISN + 8, isn1 + 1}});
        inject(acks[0]);
        inject(acks[1]);
        EXPECT_EQ(a->sk->sk_ack_backlog, 2u);
        socket* b = listener();
        ASSERT_NE(b, nullptr);
        close(a);
        std::vector<u16> got = accept_all(b);
        if (migrate) {
            // Both, oldest first.
            EXPECT_EQ(got, (std::vector<u16>{pports[0], pports[1]}));
        } else {
            EXPECT_TRUE(got.empty());
            // Disconnected and destroyed: nothing is left of them.
            EXPECT_EQ(lookup(pports[0]), nullptr);
            EXPECT_EQ(lookup(pports[1]), nullptr);
        }
        EXPECT_EQ(b->sk->sk_ack_backlog, 0u);
        close(b);
        st().sent.clear();
        lport++;
    }
}

}  // namespace
}  // namespace tcp4test
