// TCP between the two lwIP copies over the impaired wire: every byte
// arrives in order under each impairment and under all of them at once,
// over IPv4 and IPv6, and the analyser's check of the capture passes; a
// host that stops reading closes its window; the ends of a connection
// (orderly close, reset, refusal, time-out) show in the handles' states.
#include "lwip_pair.h"

namespace wiretest {
namespace {

struct impairment_case {
    const char* name;
    void (*set)(wire_impairment& w);
    // The impairment shows: the analyser flags retransmissions,
    // out-of-order segments or duplicate ACKs.
    bool shows;
};

const impairment_case CASES[] = {
    {"clean", [](wire_impairment&) {}, false},
    {"loss", [](wire_impairment& w) { w.loss = 0.04; }, true},
    {"reorder",
     [](wire_impairment& w) {
         w.reorder = 0.05;
         w.reorder_ns = 3000000;
     },
     true},
    {"duplicate", [](wire_impairment& w) { w.duplicate = 0.05; }, true},
    {"delay", [](wire_impairment& w) { w.delay_ns = 20000000; }, false},
    {"rate",
     [](wire_impairment& w) {
         w.rate_bps = 20000000;
         w.queue_frames = 12;
     },
     true},
    {"all",
     [](wire_impairment& w) {
         w.loss = 0.02;
         w.reorder = 0.03;
         w.duplicate = 0.03;
         w.delay_ns = 5000000;
         w.rate_bps = 50000000;
         w.queue_frames = 24;
         w.mtu_blackhole = 1500;
     },
     true},
};

struct Impaired : ::testing::TestWithParam<std::tuple<impairment_case, bool>> {};

TEST_P(Impaired, EveryByteArrivesInOrderAndTheCaptureChecks)
{
    const impairment_case& c = std::get<0>(GetParam());
    bool v6 = std::get<1>(GetParam());
    lwip_pair p;
    if (v6) {
        ASSERT_TRUE(p.ip6_up());
    }
    c.set(p.wire.impair(0));
    c.set(p.wire.impair(1));
    transfer t(p, v6 ? IP6_1 : IP4_1, wire_bytes(96 * 1024));
    // Two minutes of virtual time, and more for a longer run (at least
    // 400 kbit/s).
    ASSERT_TRUE(t.run(unsigned(120000 + t.data.size() / 50))) << "got " << t.got.size() << " of " << t.data.size() << ", acked "
                               << t.client_status().acked;
    EXPECT_TRUE(t.got == t.data);
    ASSERT_TRUE(t.close(20000));
    lwpeer_tcp_status s = t.client_status();
    EXPECT_EQ(s.error, LWPEER_TCP_OK);
    EXPECT_TRUE(s.established);
    wire_check_result r = wire_check(p.wire);
    EXPECT_TRUE(r.ok()) << r.report();
    unsigned trouble = 0;
    for (const char* f : {"retransmission", "fast_retransmission", "spurious_retransmission", "out_of_order",
                          "lost_segment", "duplicate_ack"})
        trouble += r.flagged(f);
    if (c.shows) {
        EXPECT_GT(trouble, 0u);
        EXPECT_FALSE(p.wire.log().empty());
    }
    if (std::string(c.name) == "clean" || std::string(c.name) == "delay") {
        EXPECT_TRUE(p.wire.log().empty());
        EXPECT_EQ(trouble, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Wire, Impaired, ::testing::Combine(::testing::ValuesIn(CASES), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_ipv6" : "_ipv4");
                         });

TEST(Tcp, TheConnectionAgreesOnScalingAndTimestampsAndSackOnlyWhereBothSendIt)
{
    // Copy B sends no selective acknowledgements, so a connection with it
    // has none; two hosts of copy A agree on them.
    for (bool both_a : {false, true}) {
        SCOPED_TRACE(both_a ? "A to A" : "A to B");
        lwip_pair p(lwip_copy_a(), both_a ? lwip_copy_a() : lwip_copy_b(),
                    test_name() + (both_a ? "-aa" : "-ab"));
        transfer t(p, IP4_1, 200000);
        ASSERT_TRUE(t.run(20000));
        lwpeer_tcp_status c = t.client_status(), s = t.server_status();
        EXPECT_TRUE(c.wnd_scale && s.wnd_scale);
        EXPECT_EQ(c.snd_scale, 2u);
        EXPECT_TRUE(c.timestamps && s.timestamps);
        EXPECT_EQ(c.sack, both_a ? 1 : 0);
        EXPECT_EQ(s.sack, both_a ? 1 : 0);
        EXPECT_EQ(c.mss, 1448u);  // 1460 less the timestamp option
        EXPECT_EQ(std::string(c.remote), IP4_1);
        EXPECT_EQ(c.remote_port, 5001u);
        EXPECT_EQ(c.local_port, 40001u);
        // More than 64 KB in flight only with the scaled window.
        EXPECT_GT(c.snd_wnd, 65535ul);
        EXPECT_TRUE(wire_check(p.wire).ok());
    }
    EXPECT_EQ(lwip_copy_a().tcp_sack_out(), 1);
    EXPECT_EQ(lwip_copy_b().tcp_sack_out(), 0);
}

TEST(Tcp, AHostThatStopsReadingAnnouncesAZeroWindowAndTheSenderProbesUntilItReads)
{
    lwip_pair p;
    p.wire.impair(0).delay_ns = p.wire.impair(1).delay_ns = 1000000;
    transfer t(p, IP4_1, 400000);
    t.reading = false;
    // Without reading, the server takes its whole window and no more.
    run_until([&] { return t.work(), false; }, 3000);
    ASSERT_NE(t.server, nullptr);
    lwpeer_tcp_status s = t.server_status(), c = t.client_status();
    EXPECT_EQ(s.unread, 128u * 1024);
    EXPECT_EQ(s.rcv_wnd, 0u);
    EXPECT_EQ(c.snd_wnd, 0u);
    EXPECT_EQ(c.acked, 128u * 1024);
    // The sender keeps the connection alive with window probes.
    unsigned long probes_before = 0;
    {
        wire_check_result r = wire_check(p.wire);
        EXPECT_GT(r.flagged("zero_window"), 0u);
        probes_before = r.flagged("zero_window_probe");
    }
    run_until([&] { return t.work(), false; }, 5000);
    EXPECT_EQ(t.server_status().unread, 128u * 1024);
    EXPECT_GT(wire_check(p.wire).flagged("zero_window_probe"), probes_before);
    // Reading opens the window again, and the rest follows.
    t.reading = true;
    ASSERT_TRUE(t.run(20000));
    EXPECT_TRUE(t.got == t.data);
    ASSERT_TRUE(t.close());
    wire_check_result r = wire_check(p.wire);
    EXPECT_TRUE(r.ok()) << r.report();
}

TEST(Tcp, AnOrderlyCloseEndsBothSidesWithoutError)
{
    lwip_pair p;
    transfer t(p, IP4_1, 1000);
    ASSERT_TRUE(t.run(5000));
    ASSERT_TRUE(t.close());
    EXPECT_TRUE(t.server_status().eof);
    EXPECT_EQ(t.server_status().error, LWPEER_TCP_OK);
    EXPECT_EQ(t.client_status().state, LWPEER_TCP_TIME_WAIT);
    // TIME_WAIT ends and lwIP lets the connection go; the handle stays.
    advance_ms(130000);
    lwpeer_tcp_status c = t.client_status();
    EXPECT_EQ(c.state, LWPEER_TCP_CLOSED);
    EXPECT_EQ(c.error, LWPEER_TCP_OK);
    EXPECT_EQ(c.acked, 1000u);
    EXPECT_EQ(p.end0.copy.tcp_write(t.client, "x", 1), -1);
}

TEST(Tcp, AResetShowsOnTheOtherEndAndAnAbortOnItsOwn)
{
    lwip_pair p;
    transfer t(p, IP4_1, 1000);
    ASSERT_TRUE(t.run(5000));
    ASSERT_EQ(p.end1.copy.tcp_abort(t.server), 0);
    EXPECT_EQ(t.server_status().error, LWPEER_TCP_ABORTED);
    ASSERT_TRUE(run_until([&] { return t.client_status().state == LWPEER_TCP_CLOSED; }, 1000));
    lwpeer_tcp_status c = t.client_status();
    EXPECT_EQ(c.error, LWPEER_TCP_RESET);
    EXPECT_TRUE(c.established);
    EXPECT_EQ(p.end1.copy.tcp_abort(t.server), -1);
}

TEST(Tcp, ClosingWithUnreadDataResets)
{
    lwip_pair p;
    transfer t(p, IP4_1, 5000);
    t.reading = false;
    ASSERT_TRUE(run_until(
        [&] {
            t.work();
            return t.server && t.server_status().unread == 5000;
        },
        5000));
    ASSERT_EQ(p.end1.copy.tcp_close(t.server), 0);
    ASSERT_TRUE(run_until([&] { return t.client_status().state == LWPEER_TCP_CLOSED; }, 1000));
    EXPECT_EQ(t.client_status().error, LWPEER_TCP_RESET);
    // What arrived stays readable on the closed handle.
    uint8_t buf[6000];
    EXPECT_EQ(p.end1.copy.tcp_read(t.server, buf, sizeof buf), 5000);
}

TEST(Tcp, AConnectionToAPortNobodyListensOnIsRefused)
{
    lwip_pair p;
    lwpeer_tcp* c = p.end0.copy.tcp_connect(p.end0.peer, 0, IP4_1, 6009);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(run_until([&] { return tcp_status(p.end0.copy, c).state == LWPEER_TCP_CLOSED; }, 2000));
    lwpeer_tcp_status s = tcp_status(p.end0.copy, c);
    EXPECT_EQ(s.error, LWPEER_TCP_REFUSED);
    EXPECT_FALSE(s.established);
}

TEST(Tcp, KeepaliveProbesTimeOutAConnectionWhoseOtherEndIsGone)
{
    lwip_pair p;
    transfer t(p, IP4_1, 100);
    ASSERT_TRUE(t.run(5000));
    ASSERT_EQ(p.end0.copy.tcp_keepalive(t.client, 2000, 500, 3), 0);
    // Idle and answered: the probes keep it up.
    advance_ms(6000);
    EXPECT_EQ(t.client_status().state, LWPEER_TCP_ESTABLISHED);
    EXPECT_GT(wire_check(p.wire).flagged("keep_alive"), 0u);
    // The other end goes silent: three unanswered probes end it.
    p.wire.impair(0).loss = 1.0;
    ASSERT_TRUE(run_until([&] { return t.client_status().state == LWPEER_TCP_CLOSED; }, 10000, 10));
    EXPECT_EQ(t.client_status().error, LWPEER_TCP_TIMEOUT);
}

TEST(Tcp, SegmentsAboveABlackHoleVanishSilentlyUntilItLifts)
{
    // The handshake's small segments pass; every full-sized one vanishes
    // without a word back, and lwIP, which does not probe the path, keeps
    // retransmitting them. Once the hole lifts, its retransmissions arrive.
    lwip_pair p;
    p.wire.impair(0).mtu_blackhole = 1000;
    transfer t(p, IP4_1, 20000);
    run_until([&] { return t.work(), false; }, 10000);
    lwpeer_tcp_status c = t.client_status();
    EXPECT_EQ(c.state, LWPEER_TCP_ESTABLISHED);
    EXPECT_EQ(c.acked, 0u);
    EXPECT_TRUE(t.got.empty());
    unsigned holes = 0;
    for (const wire_event& e : p.wire.log()) {
        EXPECT_EQ(e.kind, wire_event_kind::blackhole);
        EXPECT_GT(e.len, 1014u);
        holes++;
    }
    EXPECT_GT(holes, 2u);
    EXPECT_EQ(p.wire.arrived(0), 0u + p.wire.sent(1));
    p.wire.impair(0).mtu_blackhole = 0;
    ASSERT_TRUE(t.run(60000));
    EXPECT_TRUE(t.got == t.data);
    wire_check_result r = wire_check(p.wire);
    EXPECT_TRUE(r.ok()) << r.report();
}

TEST(Tcp, ShutdownOfTheSendSideDeliversTheRestAndAFin)
{
    lwip_pair p;
    ASSERT_TRUE(p.ip6_up());
    transfer t(p, IP6_1, 30000);
    ASSERT_TRUE(run_until([&] { return t.work(), t.written == t.data.size() && t.client_status().established; }, 5000));
    ASSERT_EQ(p.end0.copy.tcp_shutdown(t.client, 0, 1), 0);
    ASSERT_TRUE(run_until(
        [&] {
            t.work();
            return t.server && t.server_status().eof;
        },
        5000));
    EXPECT_TRUE(t.got == t.data);
    EXPECT_EQ(t.server_status().state, LWPEER_TCP_CLOSE_WAIT);
    EXPECT_EQ(std::string(t.server_status().remote), IP6_0);
    EXPECT_EQ(t.client_status().state, LWPEER_TCP_FIN_WAIT_2);
}

}  // namespace
}  // namespace wiretest
