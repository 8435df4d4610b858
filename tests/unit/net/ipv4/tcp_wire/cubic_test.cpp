// CUBIC against lwIP: behind the wire's rate limit one loss cuts the
// window to 717/1024 of what it was, with one segment resent and no
// timeout, and the window then grows again; on a 20 ms path the window
// after a loss follows, round trip by round trip, the curve worked out here
// from W_max and the window after the cut (with and without the
// Reno-friendly region); and behind a rate limit whose queue holds more
// than 16 ms, HyStart's delay rule ends slow start before the queue
// overflows, where slow start without it does overflow the queue.
#include <cmath>
#include <string>

#include "tcp_wire.h"

#include "support/boot_params.h"
#include "tcp_internal.h"

namespace tcpwire {
namespace {

class Cubic : public TcpWire {
protected:
    // The next data frame the kernel's controller sends once armed is lost
    // on the wire (and logged there); the others pass.
    static Cubic*& active()
    {
        static Cubic* a = nullptr;
        return a;
    }
    bool drop_armed = false;
    struct sock* watched = nullptr;
    u32 cwnd_at_drop = 0;
    static void tx(gfartest::rig* rig, const u8* f, size_t len)
    {
        Cubic* t = active();
        tcp_segment_view s = read_tcp_segment(f, len);
        bool drop = t && t->drop_armed && s.tcp && s.payload;
        if (drop) {
            t->drop_armed = false;
            t->cwnd_at_drop = t->watched ? tcp_snd_cwnd(tcp_sk(t->watched)) : 0;
            t->wire->impair(0).loss = 1;
        }
        impaired_wire::etsec_tx(rig->peer_ctx, f, len);
        if (drop)
            t->wire->impair(0).loss = 0;
    }
    void SetUp() override
    {
        TcpWire::SetUp();
        active() = this;
        if (nic)
            nic->r.on_tx = tx;
    }
    void TearDown() override
    {
        if (params_changed)
            test_support::apply_boot_params(
                "tcp_cubic.tcp_friendliness=1 tcp_cubic.hystart=1 tcp_cubic.hystart_detect=3");
        active() = nullptr;
        if (nic)
            nic->r.on_tx = [](gfartest::rig* rig, const u8* f, size_t len) {
                impaired_wire::etsec_tx(rig->peer_ctx, f, len);
            };
        TcpWire::TearDown();
    }
    // 10 Mbit/s, 10 ms each way (a 20 ms path), a queue deep enough that
    // lwIP's window, not the queue, bounds slow start.
    void path()
    {
        for (int d = 0; d < 2; d++) {
            wire->impair(d).rate_bps = 10000000;
            wire->impair(d).queue_frames = 1000;
            wire->impair(d).delay_ns = 10000000;
        }
    }
    // CUBIC, with a send buffer that lets the window, not the writer,
    // bound what is in flight.
    void cubic(ktcp& k)
    {
        ASSERT_EQ(k.setopt(IPPROTO_TCP, TCP_CONGESTION, "cubic", 5), 0);
        ASSERT_EQ(k.setint(SOL_SOCKET, SO_SNDBUF, 1 << 20), 0);
    }
    // CUBIC's parameters as the command line sets them; the defaults come
    // back after the test.
    bool params_changed = false;
    void set_cubic_params(const char* text)
    {
        params_changed = true;
        test_support::apply_boot_params(text);
    }
};

// The window CUBIC's arithmetic aims at, worked out here: the plateau
// W_max, K = cbrt((W_max - cwnd0) / 0.4) seconds (in 1/1024 s), and at
// `elapsed` jiffies into the epoch (plus the minimum RTT) the target
// W_max -/+ (410 * |t - K|^3) >> 40; with the Reno-friendly region, at
// least the estimate of a Reno window over the same time, which grows by
// 8/15 of a segment per round trip.
struct cubic_curve {
    u32 w_max, cwnd0, delay_min_us, srtt_us;
    bool friendly;
    u64 k() const
    {
        const double cube_factor = double(u64(1) << 40) / 410;
        return w_max > cwnd0 ? u64(std::llround(std::cbrt(cube_factor * (w_max - cwnd0)))) : 0;
    }
    double target(s64 elapsed) const
    {
        if (elapsed < 0)
            elapsed = 0;
        const u64 t = u64(elapsed + (delay_min_us + 9999) / 10000) * 1024 / HZ;
        const u64 kt = k(), offs = t < kt ? kt - t : t - kt;
        const u64 delta = (410 * offs * offs * offs) >> 40;
        const u32 origin = std::max(w_max, cwnd0);
        double w = t < kt ? double(origin) - double(delta) : double(origin) + double(delta);
        if (friendly)
            w = std::max(w, cwnd0 + double(elapsed) * (1000000.0 / HZ) / srtt_us * 8 / 15);
        return w;
    }
};

// One segment is lost early in slow start (HyStart off, so that slow start
// runs into the loss); after recovery the epoch starts at the cut window
// and each round trip the window must lie between the curve three round
// trips before and the curve now, a segment or two either side, until it
// reaches W_max.
TEST_F(Cubic, AfterALossTheWindowFollowsTheCurveEachRoundTrip)
{
    struct growth_case {
        const char* params;
        bool friendly;
    };
    const growth_case cases[] = {
        {"tcp_cubic.hystart=0 tcp_cubic.tcp_friendliness=0", false},
        {"tcp_cubic.hystart=0 tcp_cubic.tcp_friendliness=1", true},
    };
    for (int d = 0; d < 2; d++) {
        wire->impair(d).delay_ns = 10000000;  // 20 ms round trips
        wire->impair(d).queue_frames = 1000;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        set_cubic_params(c.params);
        conn x(this, lw());
        ASSERT_TRUE(connect_to_lwip(x, host->peer));
        cubic(*x.k);
        x.k_out = pattern(wire_bytes(32 << 20), 7);
        watched = x.k->sk();
        const unsigned lost_before = logged(wire_event_kind::loss, 0);
        ASSERT_TRUE(x.run_until([&] { return tcp_snd_cwnd(tcp_sk(x.k->sk())) >= 12; }, 5000));
        drop_armed = true;
        ASSERT_TRUE(x.run_until([&] { return x.k->info().tcpi_ca_state != 0; }, 2000));
        ASSERT_EQ(logged(wire_event_kind::loss, 0), lost_before + 1);
        // Recovery ends; the epoch starts with the first growth after it.
        bictcp* ca = inet_csk_ca<bictcp>(x.k->sk());
        ASSERT_TRUE(x.run_until([&] { return x.k->info().tcpi_ca_state == 0 && ca->epoch_start != 0; }, 5000));
        const u32 epoch = ca->epoch_start;
        tcp_info at = x.k->info();
        cubic_curve curve = {ca->last_max_cwnd, ca->tcp_cwnd, ca->delay_min, at.tcpi_rtt, c.friendly};
        ASSERT_GT(curve.w_max, 16u);
        ASSERT_LT(curve.w_max, 80u) << "lwIP's window, not the curve, would bound the window";
        EXPECT_NEAR(double(curve.cwnd0), curve.w_max * 717.0 / 1024, 1.5);
        EXPECT_NEAR(double(ca->k_time), double(curve.k()), 2.0) << "W_max " << curve.w_max << " cwnd0 " << curve.cwnd0;
        EXPECT_NEAR(double(at.tcpi_rtt), 20000.0, 3000.0);
        const s64 rtt_j = std::max<s64>(1, s64(at.tcpi_rtt) * HZ / 1000000);
        // Round trip by round trip up to W_max (at most K and a second more).
        const s64 limit = s64(curve.k() * HZ / 1024) + HZ;
        unsigned rounds = 0, off_curve = 0;
        u32 cwnd = tcp_snd_cwnd(tcp_sk(x.k->sk()));
        while (cwnd < curve.w_max && s64(s32(tcp_jiffies32() - epoch)) < limit) {
            x.run_until([] { return false; }, 20);
            const s64 e = s32(tcp_jiffies32() - epoch);
            cwnd = tcp_snd_cwnd(tcp_sk(x.k->sk()));
            const double lo = curve.target(e - 3 * rtt_j) - 2, hi = curve.target(e) + 2;
            rounds++;
            if (cwnd < lo || cwnd > hi) {
                off_curve++;
                ADD_FAILURE() << "at " << e << " jiffies: window " << cwnd << ", the curve gives " << lo + 2 << " to "
                              << hi - 2 << " (W_max " << curve.w_max << ", cwnd0 " << curve.cwnd0 << ", K " << curve.k()
                              << "/1024 s)";
                if (off_curve > 3)
                    break;
            }
        }
        EXPECT_GE(cwnd, curve.w_max) << "the window did not reach W_max by K";
        EXPECT_GT(rounds, 10u);
        EXPECT_EQ(x.k->info().tcpi_total_rto, 0u);
        EXPECT_EQ(logged(wire_event_kind::queue_drop, 0), 0u);
        if (c.friendly) {
            // Round trips of 20 ms keep the Reno estimate above the curve
            // from the start: W_max comes long before K.
            EXPECT_LT(s32(tcp_jiffies32() - epoch), s32(curve.k() * HZ / 1024));
        }
    }
}

// 2 Mbit/s and 20 ms of delay: a full frame takes 6 ms on the link, the
// path holds about 4 segments and the wire's queue of 40 frames 240 ms
// more. HyStart's delay rule (the only one on here) ends slow start once
// the round's smallest RTT passes the minimum by 4 ms or more, as soon as
// the window reaches the 16 segments it waits for, long before the queue is
// full: no frame is dropped and nothing resent. Without HyStart the same
// slow start runs into the queue's end.
TEST_F(Cubic, HystartsDelayRuleEndsSlowStartBeforeTheQueueOverflows)
{
    struct hystart_case {
        const char* params;
        bool hystart;
    };
    const hystart_case cases[] = {
        {"tcp_cubic.hystart=1 tcp_cubic.hystart_detect=2", true},
        {"tcp_cubic.hystart=0", false},
    };
    for (int d = 0; d < 2; d++) {
        wire->impair(d).rate_bps = 2000000;
        wire->impair(d).queue_frames = 40;
        wire->impair(d).delay_ns = 10000000;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        set_cubic_params(c.params);
        conn x(this, lw());
        ASSERT_TRUE(connect_to_lwip(x, host->peer));
        cubic(*x.k);
        x.k_out = pattern(wire_bytes(4 << 20), 11);
        const unsigned dropped_before = logged(wire_event_kind::queue_drop, 0);
        bictcp* ca = inet_csk_ca<bictcp>(x.k->sk());
        // Slow start ends one way or the other within two seconds.
        x.run_until([&] { return !tcp_in_slow_start(tcp_sk(x.k->sk())); }, 2000);
        x.run_until([] { return false; }, 500);
        const tcp_info i = x.k->info();
        const unsigned dropped = logged(wire_event_kind::queue_drop, 0) - dropped_before;
        if (c.hystart) {
            EXPECT_TRUE(ca->found) << "HyStart did not end slow start";
            EXPECT_EQ(dropped, 0u) << "slow start ran into the queue's end";
            EXPECT_EQ(i.tcpi_total_retrans, 0u);
            // The threshold is the window when the delay rule fired: from
            // the 16 segments HyStart waits for, well short of the path's
            // 4 and the queue's 40.
            EXPECT_GE(i.tcpi_snd_ssthresh, 16u);
            EXPECT_LT(i.tcpi_snd_ssthresh, 4u + 40u);
            // The minimum: the delay, a frame's time on the link and at most
            // the wait for a second segment that lwIP's ACK covers.
            EXPECT_GE(ca->delay_min, 20000u + 6000u);
            EXPECT_LE(ca->delay_min, 20000u + 2 * 6100u);
        } else {
            EXPECT_FALSE(ca->found);
            EXPECT_GT(dropped, 0u) << "the queue was not deep enough to show the rule";
        }
        // The next case starts on an empty queue.
        x.k.reset();
        run_ms(2000);
    }
}

TEST_F(Cubic, ALossCutsTheWindowByBetaAndItGrowsAgain)
{
    path();
    conn x(this, lw());
    ASSERT_TRUE(connect_to_lwip(x, host->peer));
    cubic(*x.k);
    x.k_out = pattern(wire_bytes(3 << 20), 42);
    watched = x.k->sk();
    // A second into the transfer, one segment is lost.
    x.run_until([] { return false; }, 1000);
    ASSERT_EQ(logged(wire_event_kind::loss, 0), 0u);
    drop_armed = true;
    x.run_until([&] { return logged(wire_event_kind::loss, 0) > 0; }, 1000);
    ASSERT_EQ(logged(wire_event_kind::loss, 0), 1u);
    const u32 w_max = cwnd_at_drop;
    ASSERT_GT(w_max, 10u);
    // Recovery ends with the window cut to beta = 717/1024 of it.
    ASSERT_TRUE(x.run_until([&] { return x.k->info().tcpi_ca_state != 0; }, 2000));
    ASSERT_TRUE(x.run_until([&] { return x.k->info().tcpi_ca_state == 0; }, 5000));
    tcp_info after = x.k->info();
    const u32 cut = std::max<u32>(w_max * 717 / 1024, 2);
    EXPECT_NEAR(double(after.tcpi_snd_ssthresh), double(cut), 2.0) << "W_max " << w_max;
    EXPECT_LE(after.tcpi_snd_cwnd, cut + 2);
    // Then the window grows back towards W_max while data flows.
    u32 highest = after.tcpi_snd_cwnd;
    x.run_until(
        [&] {
            highest = std::max(highest, x.k->info().tcpi_snd_cwnd);
            return x.delivered();
        },
        60000, 5);
    EXPECT_GT(highest, cut + 2) << "the window did not grow after the cut";
    EXPECT_EQ(x.k->info().tcpi_total_rto, 0u);
    EXPECT_EQ(x.k->info().tcpi_total_retrans, 1u);
    EXPECT_EQ(logged(wire_event_kind::queue_drop, 0), 0u);
}

}  // namespace
}  // namespace tcpwire
