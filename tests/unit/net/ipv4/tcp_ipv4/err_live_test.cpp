// ICMP errors and the minimum TTL on a real socket: a kernel socket bound
// to 127.0.0.1:5999 connecting to 127.0.0.2:4000, where nobody listens.
// Every SYN it sends is answered by the control socket's reset, which is
// kept from the wire, so that it waits in SYN_SENT with its retransmission
// timer armed and the SYN at the head of its retransmit queue; each reset
// recorded shows one SYN sent.
#include <orvek/in_abi.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/dst.h>
#include <orvek/ip_options.h>
#include <orvek/ip_sockopt_abi.h>
#include <orvek/jiffies.h>
#include <orvek/route.h>
#include <orvek/socket_abi.h>
#include <orvek/sockptr.h>
#include <orvek/timer.h>

#include <algorithm>

#include "tcp4_support.h"

namespace tcp4test {
namespace {

constexpr u16 LOCAL_PORT = 5999;

class LiveError : public Tcp4Test {
protected:
    socket* s = nullptr;
    struct sock* sk = nullptr;
    u32 isn = 0;

    void SetUp() override
    {
        Tcp4Test::SetUp();
        ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &s), 0);
        sk = s->sk;
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = port(LOCAL_PORT);
        sin.sin_addr.s_addr = ip(127, 0, 0, 1);
        ASSERT_EQ(kernel_bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
        sin.sin_port = port(4000);
        sin.sin_addr.s_addr = ip(127, 0, 0, 2);
        ASSERT_EQ(kernel_connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof(sin), O_NONBLOCK), -EINPROGRESS);
        ASSERT_EQ(sk->sk_state, TCP_SYN_SENT);
        // The reset to the SYN.
        ASSERT_EQ(st().sent.size(), 1u);
        isn = tcp_sk(sk)->snd_una;
        ASSERT_EQ(be32_at(st().sent[0], 28), isn + 1);
        ASSERT_EQ(tcp_sk(sk)->snd_nxt, isn + 1);
        ASSERT_NE(tcp_rtx_queue_head(sk), nullptr);
        ASSERT_TRUE(timer_pending(&inet_csk(sk)->retransmit_timer));
    }
    void TearDown() override
    {
        if (s) {
            set_min_ttl(0);
            sock_release(s);
        }
        Tcp4Test::TearDown();
    }
    void set_min_ttl(int v)
    {
        EXPECT_EQ(ip_setsockopt(sk, IPPROTO_IP, IP_MINTTL, KERNEL_SOCKPTR(&v), sizeof(v)), 0);
    }
    int error(int type, int code, u32 seq, u8 ttl = 64) { return icmp_to_tcp(type, code, LOCAL_PORT, seq, 0, ttl); }

    // The connection as if established after two timeouts of its oldest
    // segment: no RTT sample yet (a 1 s base), an open peer window, the
    // timer armed.
    void backed_off()
    {
        sk->sk_state = TCP_ESTABLISHED;
        tcp_sk(sk)->snd_wnd = 65535;
        tcp_sk(sk)->srtt_us = 0;
        inet_csk(sk)->retransmits = 2;
        inet_csk(sk)->backoff = 2;
    }
};

TEST_F(LiveError, AHostUnreachableForTheOldestSegmentUndoesOneBackoff)
{
    backed_off();
    EXPECT_EQ(error(3, 1, isn), 0);
    inet_connection_sock* icsk = inet_csk(sk);
    EXPECT_EQ(icsk->backoff, 1);
    // The timeout itself is the base of 100 ticks shifted by the one
    // backoff left; the timer waits for it less the little time since the
    // SYN went out.
    EXPECT_EQ(icsk->rto, 200u);
    EXPECT_EQ(icsk->pending, ICSK_TIME_RETRANS);
    EXPECT_TRUE(timer_pending(&icsk->retransmit_timer));
    long left = long(icsk->timeout - jiffies);
    EXPECT_LE(left, 200);
    EXPECT_GE(left, 195);
    EXPECT_EQ(st().sent.size(), 1u);
    sk->sk_state = TCP_SYN_SENT;
}

TEST_F(LiveError, ANetworkUnreachableAfterTheShorterTimeoutRetransmitsAtOnce)
{
    backed_off();
    // The SYN left three seconds ago: the 2 s timeout of one backoff less
    // has run out.
    tcp_rtx_queue_head(sk)->tstamp -= s64(3) * 1000 * 1000 * 1000;
    EXPECT_EQ(error(3, 0, isn), 0);
    // Retransmitted (a second reset answers the SYN), and backed off again
    // by the timer's run.
    ASSERT_EQ(st().sent.size(), 2u);
    EXPECT_EQ(st().sent[1][33], 0x14);
    EXPECT_EQ(be32_at(st().sent[1], 28), isn + 1);
    EXPECT_EQ(inet_csk(sk)->backoff, 2);
    EXPECT_EQ(inet_csk(sk)->retransmits, 3);
    // The reverted 2 s timeout doubled by the timer's run.
    EXPECT_EQ(inet_csk(sk)->rto, 400u);
    sk->sk_state = TCP_SYN_SENT;
}

// A segment outstanding for longer than 2^32 microseconds (about 72
// minutes) has used up any timeout: the time since it left is not cut to
// 32 bits.
TEST_F(LiveError, ASegmentOutstandingForOverAnHourRetransmitsAtOnce)
{
    backed_off();
    // 2^32 µs and half a second ago: cut to 32 bits, half a second.
    tcp_rtx_queue_head(sk)->tstamp -= (s64(1) << 32) * 1000 + s64(500) * 1000 * 1000;
    EXPECT_EQ(error(3, 0, isn), 0);
    EXPECT_EQ(st().sent.size(), 2u);
    EXPECT_EQ(inet_csk(sk)->backoff, 2);
    sk->sk_state = TCP_SYN_SENT;
}

// With the retry limits raised past 64 timeouts the backed-off timeout is
// the largest one, not a shift past the width of the number.
TEST_F(LiveError, ARevertAfterSeventyTimeoutsKeepsTheLargestTimeout)
{
    backed_off();
    inet_csk(sk)->retransmits = 70;
    inet_csk(sk)->backoff = 70;
    EXPECT_EQ(error(3, 1, isn), 0);
    EXPECT_EQ(inet_csk(sk)->backoff, 69);
    EXPECT_EQ(inet_csk(sk)->rto, u32(TCP_RTO_MAX));
    EXPECT_EQ(st().sent.size(), 1u);
    sk->sk_state = TCP_SYN_SENT;
}

struct no_revert_case {
    const char* name;
    bool owned;
    u32 seq_off;  // from snd_una
    u8 retransmits, backoff;
    int code;
    int soft;  // the soft error left
};

TEST_F(LiveError, NoRevertOutsideItsConditions)
{
    const no_revert_case cases[] = {
        {"owned by a process", true, 0, 2, 2, 1, EHOSTUNREACH},
        {"a later sequence", false, 1, 2, 2, 1, EHOSTUNREACH},
        {"no retransmission", false, 0, 0, 2, 1, EHOSTUNREACH},
        {"no backoff", false, 0, 2, 0, 1, EHOSTUNREACH},
        {"port unreachable", false, 0, 2, 2, 3, ECONNREFUSED},
        {"protocol unreachable", false, 0, 2, 2, 2, ENOPROTOOPT},
    };
    inet_connection_sock* icsk = inet_csk(sk);
    for (const no_revert_case& c : cases) {
        SCOPED_TRACE(c.name);
        backed_off();
        icsk->retransmits = c.retransmits;
        icsk->backoff = c.backoff;
        sk->sk_err_soft = 0;
        const unsigned long timeout = icsk->timeout;
        sk->sk_lock.owned = c.owned;
        EXPECT_EQ(error(3, c.code, isn + c.seq_off), 0);
        sk->sk_lock.owned = 0;
        EXPECT_EQ(icsk->backoff, c.backoff);
        EXPECT_EQ(icsk->timeout, timeout);
        EXPECT_TRUE(timer_pending(&icsk->retransmit_timer));
        EXPECT_EQ(sk->sk_err_soft, c.soft);
        EXPECT_EQ(sk->sk_err, 0);
        EXPECT_EQ(st().sent.size(), 1u);
    }
    sk->sk_state = TCP_SYN_SENT;
}

TEST_F(LiveError, APortUnreachableFailsTheConnect)
{
    EXPECT_EQ(error(3, 3, isn), 0);
    EXPECT_EQ(sk->sk_err, ECONNREFUSED);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    EXPECT_FALSE(timer_pending(&inet_csk(sk)->retransmit_timer));
    // The connection is gone from the table; the error is the caller's.
    EXPECT_EQ(error(3, 3, isn), -ENOENT);
    EXPECT_EQ(sock_error(sk), -ECONNREFUSED);
    EXPECT_EQ(sk->sk_err, 0);
}

// A route whose MTU is locked by its flag (as a path MTU below the minimum
// leaves it) lets a socket in "want" mode fragment: a smaller path MTU is
// then no error for it. In "do" mode it still is.
TEST_F(LiveError, AFragmentationNeededOnALockedRouteIsNoErrorInWantMode)
{
    rtable* rt = dst_rtable(__sk_dst_get(sk));
    ASSERT_NE(rt, nullptr);
    rt->rt_mtu_locked = 1;
    const struct {
        u8 pmtudisc;
        int soft;
    } cases[] = {{IP_PMTUDISC_WANT, 0}, {IP_PMTUDISC_DO, EMSGSIZE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.pmtudisc));
        inet_sk(sk)->pmtudisc = c.pmtudisc;
        sk->sk_err_soft = 0;
        EXPECT_EQ(icmp_to_tcp(3, 4, LOCAL_PORT, isn, 1200), 0);
        EXPECT_EQ(tcp_sk(sk)->mtu_info, 1200u);
        EXPECT_EQ(sk->sk_err_soft, c.soft);
    }
    rt->rt_mtu_locked = 0;
}

TEST_F(LiveError, ASegmentBelowTheMinimumTtlIsDropped)
{
    // The scapy ACK arrives with TTL 64.
    set_min_ttl(65);
    st().drops.clear();
    inject(segment("ack"));
    EXPECT_EQ(st().drops, std::vector<int>{SKB_DROP_REASON_TCP_MINTTL});
    EXPECT_EQ(st().sent.size(), 1u);
    EXPECT_EQ(sk->sk_state, TCP_SYN_SENT);
    // At the minimum it reaches the socket, which resets the unacceptable
    // acknowledgment.
    set_min_ttl(64);
    st().drops.clear();
    inject(segment("ack"));
    EXPECT_EQ(std::count(st().drops.begin(), st().drops.end(), int(SKB_DROP_REASON_TCP_MINTTL)), 0);
    ASSERT_EQ(st().sent.size(), 2u);
    EXPECT_EQ(st().sent[1][33] & 0x04, 0x04);
    EXPECT_EQ(be16_at(st().sent[1], 20), LOCAL_PORT);
    EXPECT_EQ(sk->sk_state, TCP_SYN_SENT);
}

TEST_F(LiveError, AnIcmpErrorQuotingATtlBelowTheMinimumIsIgnored)
{
    set_min_ttl(65);
    EXPECT_EQ(error(3, 3, isn, 64), 0);
    EXPECT_EQ(sk->sk_state, TCP_SYN_SENT);
    EXPECT_EQ(sk->sk_err, 0);
    EXPECT_EQ(sk->sk_err_soft, 0);
    EXPECT_EQ(error(3, 3, isn, 65), 0);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(sk->sk_err, ECONNREFUSED);
}

}  // namespace
}  // namespace tcp4test
