// Whether an active open may take over the 4-tuple of a TIME_WAIT
// minisocket, and what the new connection inherits from it.
#include <orvek/slab.h>
#include <orvek/timekeeping.h>

#include "tcp4_support.h"

namespace tcp4test {
namespace {

class TimeWaitTakeOver : public Tcp4Test {};

struct unique_case {
    const char* name;
    int reuse;         // tcp_tw_reuse
    u8 substate;       // of the minisocket
    be32 local, peer;  // its addresses
    int bound_dev;
    s32 stamp_age;     // seconds since its last peer timestamp; NONE: none kept
    bool own_port;     // the connecting socket holds the port already (no pointer passed)
    int refs;          // the minisocket's reference count
    u32 snd_nxt;
    int want;
    u32 want_seq;      // write_seq of the connecting socket afterwards
};

constexpr s32 NO_STAMP = -1000;

TEST_F(TimeWaitTakeOver, TheTableOfReuseRules)
{
    const be32 lo1 = ip(127, 0, 0, 1), lo2 = ip(127, 0, 0, 2), a = ip(10, 0, 0, 1), b = ip(10, 0, 0, 2);
    const unique_case cases[] = {
        {"loopback after a second", 2, TCP_TIME_WAIT, lo1, lo2, 0, 2, false, 1, 5000, 1, 5000 + 65537},
        {"loopback in the same second", 2, TCP_TIME_WAIT, lo1, lo2, 0, 0, false, 1, 5000, 0, 0},
        {"reuse 2 between other hosts", 2, TCP_TIME_WAIT, a, b, 0, 2, false, 1, 5000, 0, 0},
        {"reuse 2 bound to loopback", 2, TCP_TIME_WAIT, a, b, LOOPBACK_IFINDEX, 2, false, 1, 5000, 1, 5000 + 65537},
        {"reuse 1 between other hosts", 1, TCP_TIME_WAIT, a, b, 0, 2, false, 1, 5000, 1, 5000 + 65537},
        {"reuse off", 0, TCP_TIME_WAIT, lo1, lo2, 0, 2, false, 1, 5000, 0, 0},
        {"no peer timestamp", 1, TCP_TIME_WAIT, a, b, 0, NO_STAMP, false, 1, 5000, 0, 0},
        {"FIN_WAIT2 minisocket", 1, TCP_FIN_WAIT2, a, b, 0, 2, false, 1, 5000, 0, 0},
        // The connecting socket's own port: taken over whatever reuse says.
        {"own port, reuse off", 0, TCP_TIME_WAIT, a, b, 0, 5, true, 1, 5000, 1, 5000 + 65537},
        {"a dying minisocket", 1, TCP_TIME_WAIT, a, b, 0, 2, false, 0, 5000, 0, 0},
        // A sequence that wraps to 0 becomes 1.
        {"sequence wraps to 0", 1, TCP_TIME_WAIT, a, b, 0, 2, false, 1, 0xfffeffffu, 1, 1},
    };
    auto* tp = static_cast<tcp_sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL));
    auto* tcptw = static_cast<tcp_timewait_sock*>(kzalloc(sizeof(tcp_timewait_sock), GFP_KERNEL));
    ASSERT_NE(tp, nullptr);
    ASSERT_NE(tcptw, nullptr);
    struct sock* sk = tcp_to_sk(tp);
    struct sock* sktw = reinterpret_cast<struct sock*>(static_cast<sock_common*>(tcptw));
    const u8 saved_reuse = init_net.ipv4.sysctl_tcp_tw_reuse;
    for (const unique_case& c : cases) {
        SCOPED_TRACE(c.name);
        sk->sk_net = &init_net;
        tp->write_seq = 0;
        tp->rx_opt.ts_recent = 0;
        tp->rx_opt.ts_recent_stamp = 0;
        init_net.ipv4.sysctl_tcp_tw_reuse = u8(c.reuse);
        tcptw->tw_substate = c.substate;
        tcptw->sk_family = AF_INET;
        tcptw->sk_rcv_saddr = c.local;
        tcptw->sk_daddr = c.peer;
        tcptw->sk_bound_dev_if = c.bound_dev;
        tcptw->tw_snd_nxt = c.snd_nxt;
        tcptw->tw_ts_recent = 0xabcd;
        s32 now = s32(ktime_get_seconds());
        tcptw->tw_ts_recent_stamp = c.stamp_age == NO_STAMP ? 0 : now - c.stamp_age;
        // (A stamp of 0 means none was kept.)
        if (c.stamp_age != NO_STAMP && c.want) {
            ASSERT_NE(tcptw->tw_ts_recent_stamp, 0);
        }
        refcount_set(&tcptw->sk_refcnt, c.refs);
        inet_timewait_sock* twp = nullptr;
        EXPECT_EQ(tcp_twsk_unique(sk, sktw, c.own_port ? nullptr : &twp), c.want);
        EXPECT_EQ(tp->write_seq, c.want_seq);
        if (c.want) {
            EXPECT_EQ(tp->rx_opt.ts_recent, 0xabcdu);
            EXPECT_EQ(tp->rx_opt.ts_recent_stamp, tcptw->tw_ts_recent_stamp);
            // The caller owns a reference now.
            EXPECT_EQ(int(refcount_read(&tcptw->sk_refcnt)), c.refs + 1);
        } else {
            EXPECT_EQ(int(refcount_read(&tcptw->sk_refcnt)), c.refs);
        }
    }
    init_net.ipv4.sysctl_tcp_tw_reuse = saved_reuse;
    kfree(tcptw);
    kfree(tp);
}

TEST_F(TimeWaitTakeOver, ARepairedSocketKeepsItsOwnSequence)
{
    auto* tp = static_cast<tcp_sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL));
    auto* tcptw = static_cast<tcp_timewait_sock*>(kzalloc(sizeof(tcp_timewait_sock), GFP_KERNEL));
    ASSERT_NE(tp, nullptr);
    ASSERT_NE(tcptw, nullptr);
    tcp_to_sk(tp)->sk_net = &init_net;
    tp->repair = 1;
    tp->write_seq = 77;
    tcptw->sk_family = AF_INET;
    tcptw->tw_substate = TCP_TIME_WAIT;
    tcptw->tw_snd_nxt = 5000;
    tcptw->tw_ts_recent_stamp = s32(ktime_get_seconds()) + 1;  // a stamp of the future: not yet old enough
    refcount_set(&tcptw->sk_refcnt, 1);
    EXPECT_EQ(tcp_twsk_unique(tcp_to_sk(tp), reinterpret_cast<struct sock*>(static_cast<sock_common*>(tcptw)), nullptr), 1);
    EXPECT_EQ(tp->write_seq, 77u);
    kfree(tcptw);
    kfree(tp);
}

}  // namespace
}  // namespace tcp4test
