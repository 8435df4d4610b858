// How connections with lwIP end: FINs from either side or crossed on the
// wire, the resets of a close with unread data, with linger 0 and with
// TCP_LINGER2 -1, the FIN_WAIT2 timeout of an orphan at 60 and 90 s, an
// administrative abort, and orphans over the limit reset at close.
#include "support/console_capture.h"
#include "tcp_wire.h"

namespace tcpwire {
namespace {

using Close = TcpWire;

enum class first { kernel, lwip, crossed };

struct fin_case {
    const char* name;
    first who;
};

const fin_case FINS[] = {
    {"KernelFirst", first::kernel},
    {"LwipFirst", first::lwip},
    {"Crossed", first::crossed},
};

class FinExchange : public TcpWire, public ::testing::WithParamInterface<fin_case> {};

TEST_P(FinExchange, EachSideSendsOneFinAndBothLetGo)
{
    // 10 ms each way, so that crossed FINs meet on the wire.
    wire->impair(0).delay_ns = wire->impair(1).delay_ns = 10000000;
    conn x(this, lw());
    ASSERT_TRUE(connect_to_lwip(x, host->peer));
    x.k_out = pattern(30000, 1);
    x.l_out = pattern(20000, 2);
    ASSERT_TRUE(x.run(10000));
    std::vector<int> states;
    auto note = [&] {
        if (x.k && (states.empty() || states.back() != x.k->state()))
            states.push_back(x.k->state());
    };
    switch (GetParam().who) {
    case first::kernel:
        ASSERT_EQ(x.k->shutdown(SHUT_WR), 0);
        ASSERT_TRUE(x.run_until([&] { note(); return x.ls().eof && x.k->state() == TCP_FIN_WAIT2; }, 3000));
        EXPECT_EQ(lw().tcp_close(x.l), 0);
        break;
    case first::lwip:
        EXPECT_EQ(lw().tcp_close(x.l), 0);
        ASSERT_TRUE(x.run_until([&] { note(); return x.k_eof; }, 3000));
        EXPECT_EQ(x.k->state(), TCP_CLOSE_WAIT);
        // Shutdown in CLOSE_WAIT sends our FIN.
        ASSERT_EQ(x.k->shutdown(SHUT_WR), 0);
        EXPECT_EQ(x.k->state(), TCP_LAST_ACK);
        break;
    case first::crossed:
        ASSERT_EQ(x.k->shutdown(SHUT_WR), 0);
        EXPECT_EQ(lw().tcp_close(x.l), 0);
        break;
    }
    ASSERT_TRUE(x.run_until(
        [&] {
            note();
            int ls = x.ls().state;
            return x.k_eof && x.k->state() == TCP_CLOSE && (ls == LWPEER_TCP_CLOSED || ls == LWPEER_TCP_TIME_WAIT);
        },
        5000))
        << "kernel state " << x.k->state() << ", lwIP state " << x.ls().state;
    EXPECT_EQ(x.ls().error, LWPEER_TCP_OK);
    x.expect_intact();
    if (GetParam().who == first::crossed) {
        // Both FINs were in flight at once: the kernel passed CLOSING.
        EXPECT_NE(std::find(states.begin(), states.end(), TCP_CLOSING), states.end());
    }
    EXPECT_EQ(count_to(1, F_FIN), 1u);
    EXPECT_EQ(count_to(0, F_FIN), 1u);
    EXPECT_EQ(count_to(1, F_RST) + count_to(0, F_RST), 0u);
    expect_clean_capture();
}

INSTANTIATE_TEST_SUITE_P(Order, FinExchange, ::testing::ValuesIn(FINS),
                         [](const ::testing::TestParamInfo<fin_case>& p) { return std::string(p.param.name); });

enum class ending { unread_data, linger_zero, linger2_negative };

struct reset_case {
    const char* name;
    ending how;
};

const reset_case RESETS[] = {
    {"UnreadData", ending::unread_data},
    {"LingerZero", ending::linger_zero},
    {"Linger2NegativeInFinWait2", ending::linger2_negative},
};

class CloseReset : public TcpWire, public ::testing::WithParamInterface<reset_case> {};

TEST_P(CloseReset, LwipSeesTheConnectionReset)
{
    conn x(this, lw());
    ASSERT_TRUE(connect_to_lwip(x, host->peer));
    x.k_out = pattern(10000, 3);
    ASSERT_TRUE(x.run(5000));
    bool fin_first = false;
    switch (GetParam().how) {
    case ending::unread_data:
        // lwIP's data arrives and is left unread.
        x.k_reading = false;
        ASSERT_EQ(lw().tcp_write(x.l, "unread", 6), 6);
        ASSERT_TRUE(run_until([&] { return tcp_sk(x.k->sk())->rcv_nxt - tcp_sk(x.k->sk())->copied_seq == 6; }, 2000));
        break;
    case ending::linger_zero: {
        int ling[2] = {1, 0};
        ASSERT_EQ(x.k->setopt(SOL_SOCKET, SO_LINGER, ling, sizeof ling), 0);
        break;
    }
    case ending::linger2_negative:
        ASSERT_EQ(x.k->setint(IPPROTO_TCP, TCP_LINGER2, -1), 0);
        ASSERT_EQ(x.k->shutdown(SHUT_WR), 0);
        ASSERT_TRUE(x.run_until([&] { return x.k->state() == TCP_FIN_WAIT2; }, 3000));
        fin_first = true;
        break;
    }
    x.k.reset();  // close
    ASSERT_TRUE(run_until([&] { return x.ls().state == LWPEER_TCP_CLOSED; }, 3000)) << x.ls().state;
    EXPECT_EQ(x.ls().error, LWPEER_TCP_RESET);
    // The reset (and one more for any segment of lwIP's still on its way
    // to the closed socket).
    EXPECT_GE(count_to(1, F_RST), 1u);
    EXPECT_EQ(count_to(1, F_FIN), fin_first ? 1u : 0u);
    EXPECT_EQ(x.l_in, x.k_out) << "what was sent before the reset arrived";
    expect_clean_capture();
}

INSTANTIATE_TEST_SUITE_P(Endings, CloseReset, ::testing::ValuesIn(RESETS),
                         [](const ::testing::TestParamInfo<reset_case>& p) { return std::string(p.param.name); });

// An orphan in FIN_WAIT2 lives for tcp_fin_timeout: lwIP's FIN before it
// is acknowledged, after it finds nothing and gets a reset.
struct fin_timeout_case {
    int fin_timeout_s;
    unsigned lwip_closes_after_s;
    bool acknowledged;
};

// The orphan's end comes from the timer wheel, which runs a timer at its
// level's granularity after its expiry at the latest: 60 s (6,000 ticks)
// lies on the level of 512 ticks, so the orphan may live up to 5.12 s
// longer, whatever the wheel's phase when it was armed; 30 s lies on the
// level of 64 ticks.
const fin_timeout_case FIN_TIMEOUTS[] = {
    // Up to TIME_WAIT's length the minisocket takes the orphan at once.
    {60, 55, true},
    {60, 66, false},
    {30, 25, true},
    {30, 35, false},
    // Past it the socket's timer holds the orphan for the excess, and the
    // minisocket then for the excess again: 90 s gives 30 + 30.
    {90, 55, true},
    {90, 65, false},
};

class FinTimeout : public TcpWire, public ::testing::WithParamInterface<fin_timeout_case> {};

TEST_P(FinTimeout, TheOrphanLivesAsLongAsTheSetting)
{
    const fin_timeout_case& c = GetParam();
    init_net.ipv4.sysctl_tcp_fin_timeout = c.fin_timeout_s * int(HZ);
    conn x(this, lw());
    ASSERT_TRUE(connect_to_lwip(x, host->peer));
    ASSERT_EQ(x.k->shutdown(SHUT_WR), 0);
    ASSERT_TRUE(x.run_until([&] { return x.k->state() == TCP_FIN_WAIT2 && x.ls().eof; }, 3000));
    x.k.reset();  // an orphan now
    ASSERT_FALSE(run_until([&] { return x.ls().state != LWPEER_TCP_CLOSE_WAIT; }, c.lwip_closes_after_s * 1000, 100));
    ASSERT_EQ(lw().tcp_close(x.l), 0);
    ASSERT_TRUE(run_until([&] { return x.ls().state == LWPEER_TCP_CLOSED; }, 3000)) << x.ls().state;
    if (c.acknowledged) {
        EXPECT_EQ(x.ls().error, LWPEER_TCP_OK);
        EXPECT_EQ(count_to(1, F_RST), 0u);
    } else {
        EXPECT_EQ(x.ls().error, LWPEER_TCP_RESET);
        EXPECT_EQ(count_to(1, F_RST), 1u);
    }
    expect_clean_capture();
}

INSTANTIATE_TEST_SUITE_P(Settings, FinTimeout, ::testing::ValuesIn(FIN_TIMEOUTS),
                         [](const ::testing::TestParamInfo<fin_timeout_case>& p) {
                             return std::to_string(p.param.fin_timeout_s) + "sClosedAfter" +
                                    std::to_string(p.param.lwip_closes_after_s) + "s";
                         });

TEST_F(Close, AnAbortResetsOnceAndThenFindsNothing)
{
    conn x(this, lw());
    ASSERT_TRUE(connect_to_lwip(x, host->peer));
    x.k_out = pattern(5000, 4);
    ASSERT_TRUE(x.run(3000));
    EXPECT_EQ(tcp_abort(x.k->sk(), ECONNABORTED), 0);
    EXPECT_EQ(x.k->state(), TCP_CLOSE);
    EXPECT_EQ(x.k->error(), -ECONNABORTED);
    EXPECT_EQ(tcp_abort(x.k->sk(), ECONNABORTED), -ENOENT);
    ASSERT_TRUE(run_until([&] { return x.ls().state == LWPEER_TCP_CLOSED; }, 2000));
    EXPECT_EQ(x.ls().error, LWPEER_TCP_RESET);
    EXPECT_EQ(count_to(1, F_RST), 1u);
    expect_clean_capture();
}

TEST_F(Close, OrphansOverTheLimitAreResetAtClose)
{
    const int saved = sysctl_tcp_max_orphans;
    test_support::console_capture con;
    // Three connections whose FINs wait behind data lwIP does not read:
    // closed, they stay orphans in FIN_WAIT1.
    std::vector<std::unique_ptr<conn>> cs;
    for (int i = 0; i < 3; i++) {
        cs.push_back(std::make_unique<conn>(this, lw()));
        conn& x = *cs.back();
        ASSERT_TRUE(connect_to_lwip(x, host->peer));
        x.l_reading = false;
        x.k_out = pattern(300000, 5 + i);
        x.run_until([&] { return x.k_sent == x.k_out.size(); }, 500);
    }
    // Orphans of earlier tests may still be counted, and may end while this
    // case runs: the limit is set before each close from the count's copy
    // as it stands then. The first two closes find the copy at the limit
    // and leave orphans; the third finds one orphan more than the limit
    // and is reset at once. (An orphan's own timer may reset it too, its
    // backoff shifting the count it compares.)
    run_ms(300);
    for (size_t i = 0; i < cs.size(); i++) {
        conn& x = *cs[i];
        sysctl_tcp_max_orphans = tcp_orphan_cache - (i < 2 ? 0 : 1);
        x.k.reset();
        if (i < 2) {
            EXPECT_NE(x.ls().state, LWPEER_TCP_CLOSED) << "close " << i;
            run_ms(300);  // the orphan count's copy catches up
        }
    }
    ASSERT_TRUE(run_until([&] { return cs[2]->ls().state == LWPEER_TCP_CLOSED; }, 50));
    EXPECT_EQ(cs[2]->ls().error, LWPEER_TCP_RESET);
    EXPECT_GE(con.count("TCP: too many orphaned sockets"), 1u) << test_support::console_text;
    sysctl_tcp_max_orphans = saved;
    // The others end when lwIP reads again.
    for (auto& x : cs)
        x->l_reading = true;
    for (auto& x : cs)
        lw().tcp_close(x->l);
    run_ms(2000);
}

}  // namespace
}  // namespace tcpwire
