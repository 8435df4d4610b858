// Probing against lwIP on a lossy, delayed wire: zero-window probes while
// lwIP reads nothing, at backed-off intervals, the transfer going on when
// it reads again; keepalive after 7200 s, 9 probes 75 s apart, answered (the
// connection lives) or not (the wire cut: a reset and ETIMEDOUT); and an
// MTU black hole above 1400 bytes found by black-hole detection and by
// probing.
#include <algorithm>

#include "tcp_wire.h"

namespace tcpwire {
namespace {

class Probe : public TcpWire {
protected:
    // The kernel's bare segments one below the unacknowledged data: its
    // zero-window and keepalive probes, by arrival time.
    std::vector<uint64_t> probe_times(u16 kernel_port)
    {
        wire->flush();
        std::vector<uint64_t> out;
        for (const captured_frame& f : read_capture(wire->capture_path())) {
            if (f.data.size() < 14 || std::memcmp(&f.data[6], nic->r.ndev->dev_addr, 6) != 0)
                continue;
            tcp_segment_view s = read_tcp_segment(f.data.data(), f.data.size());
            if (s.tcp && s.sport == kernel_port && s.payload == 0 && s.flags == F_ACK && s.seq == probe_seq)
                out.push_back(f.time_ns);
        }
        return out;
    }
    // The same probes lost on the wire, by the time they were sent.
    std::vector<uint64_t> lost_probe_times(u16 kernel_port) const
    {
        std::vector<uint64_t> out;
        for (const wire_event& e : wire->log()) {
            const tcp_segment_view& s = e.seg;
            if (e.dir == 0 && e.kind == wire_event_kind::loss && s.tcp && s.sport == kernel_port &&
                s.payload == 0 && s.flags == F_ACK && s.seq == probe_seq)
                out.push_back(e.time_ns);
        }
        return out;
    }
    u32 probe_seq = 0;
    static u16 local_port(const ktcp& k) { return be16_to_cpu(inet_sk(k.sk())->inet_sport); }
};

TEST_F(Probe, AZeroWindowIsProbedAtBackedOffIntervalsUntilLwipReads)
{
    for (int d = 0; d < 2; d++) {
        wire->impair(d).delay_ns = 20000000;
        wire->impair(d).loss = 0.02;
    }
    conn x(this, lw());
    ASSERT_TRUE(connect_to_lwip(x, host->peer));
    x.l_reading = false;
    x.k_out = pattern(wire_bytes(512 * 1024), 21);
    // lwIP's window fills and closes (what is left of it, under a scaled
    // unit, reads as 0 on the wire).
    ASSERT_TRUE(x.run_until([&] { return tcp_sk(x.k->sk())->snd_wnd == 0; }, 30000))
        << "lwIP window " << x.ls().rcv_wnd << ", unread " << x.ls().unread;
    ASSERT_LT(x.k_sent, x.k_out.size()) << "data waits for the window";
    ASSERT_TRUE(x.run_until([&] { return tcp_sk(x.k->sk())->packets_out == 0; }, 30000));
    probe_seq = tcp_sk(x.k->sk())->snd_una - 1;
    const uint64_t closed_at = wire_now_ns();
    x.run_until([] { return false; }, 30000, 10);
    // Every probe sent, by when it arrived or would have (the lost ones
    // 20 ms after they were sent).
    std::vector<uint64_t> t = probe_times(local_port(*x.k));
    for (uint64_t sent : lost_probe_times(local_port(*x.k)))
        t.push_back(sent + 20000000);
    std::sort(t.begin(), t.end());
    ASSERT_GE(t.size(), 4u) << "zero-window probes in 30 s";
    EXPECT_LT(t[0] - closed_at, 2000000000ull) << "the first probe within the RTO";
    // Each wait about doubles (the RTO shifted by the backoff, each timer
    // started when lwIP's zero-window answer came back).
    for (size_t i = 2; i < t.size(); i++) {
        double prev = double(t[i - 1] - t[i - 2]), cur = double(t[i] - t[i - 1]);
        EXPECT_GT(cur, 1.6 * prev) << "probe " << i;
        EXPECT_LT(cur, 2.4 * prev) << "probe " << i;
    }
    EXPECT_EQ(x.k->state(), TCP_ESTABLISHED);
    tcp_info ki = x.k->info();
    EXPECT_GE(ki.tcpi_backoff, 3u);
    // lwIP reads: its window opens and everything arrives.
    x.l_reading = true;
    ASSERT_TRUE(x.run(180000)) << x.l_in.size() << " of " << x.k_out.size();
    x.expect_intact();
    wire_check_result r = check();
    EXPECT_TRUE(r.ok()) << "seed " << wire->seed() << "\n" << r.report();
    EXPECT_GT(r.flagged("zero_window"), 0u);
}

struct keepalive_case {
    const char* name;
    bool cut;
};

class Keepalive : public Probe, public ::testing::WithParamInterface<keepalive_case> {};

TEST_P(Keepalive, ProbesAfterTheIdleTimeAndGivesUpAfterNine)
{
    for (int d = 0; d < 2; d++) {
        wire->impair(d).delay_ns = 20000000;
        wire->impair(d).loss = GetParam().cut ? 0 : 0.05;
    }
    // Over hours an unused ARP entry would go: the probes of a cut wire
    // would then wait for an answer that never comes, not leave.
    static_arp_entry();
    conn x(this, lw());
    ASSERT_TRUE(connect_to_lwip(x, host->peer));
    x.k_out = pattern(20000, 22);
    x.l_out = pattern(20000, 23);
    // With 5% loss on a 20 ms wire a lost neighbour solicitation (IPv6)
    // or a run of lost segments costs seconds of backed-off timers.
    ASSERT_TRUE(x.run(30000));
    ASSERT_EQ(x.k->setint(SOL_SOCKET, SO_KEEPALIVE, 1), 0);  // 7200 s, 75 s, 9: the defaults
    probe_seq = tcp_sk(x.k->sk())->snd_una - 1;
    const uint64_t idle_from = wire_now_ns();
    const uint64_t s = 1000000000ull;
    x.run_until([] { return false; }, 7100 * 1000, 1000);
    EXPECT_TRUE(probe_times(local_port(*x.k)).empty()) << "no probe before 7200 s of silence";
    if (GetParam().cut) {
        for (int d = 0; d < 2; d++)
            wire->impair(d).loss = 1;
    }
    // 7200 s, then (unanswered) eight more 75 s apart, and the ninth
    // unanswered interval ends it. The socket timer is a timer wheel's: a
    // wait of hours may end up to an eighth later, one of 75 s a little.
    bool ended = x.run_until([&] { return x.k->state() == TCP_CLOSE; }, 2000 * 1000, 1000);
    std::vector<uint64_t> t = GetParam().cut ? lost_probe_times(local_port(*x.k)) : probe_times(local_port(*x.k));
    ASSERT_FALSE(t.empty());
    const double first = double(t[0] - idle_from) / double(s);
    EXPECT_GE(first, 7200);
    EXPECT_LE(first, 7200 * 1.126);
    if (GetParam().cut) {
        ASSERT_TRUE(ended);
        EXPECT_EQ(x.k_err, -ETIMEDOUT);
        const double died = double(wire_now_ns() - t[0]) / double(s);
        EXPECT_GE(died, 9 * 75 - 1);
        EXPECT_LE(died, 9 * 75 * 1.126);
        // Every probe left (and was lost); the last thing sent is a reset.
        EXPECT_EQ(t.size(), 9u);
        const wire_event* last = nullptr;
        for (const wire_event& e : wire->log())
            if (e.dir == 0 && e.seg.tcp)
                last = &e;
        ASSERT_NE(last, nullptr);
        EXPECT_TRUE(last->seg.flags & F_RST);
        for (size_t i = 1; i < t.size(); i++) {
            EXPECT_GE(double(t[i] - t[i - 1]) / double(s), 75 - 0.1) << "probe " << i;
            EXPECT_LE(double(t[i] - t[i - 1]) / double(s), 75 * 1.126) << "probe " << i;
        }
    } else {
        // lwIP answers each probe: the connection lives on, probed again
        // 7200 s after the last answer.
        EXPECT_FALSE(ended);
        EXPECT_EQ(x.k->state(), TCP_ESTABLISHED);
        EXPECT_EQ(x.k_err, 0);
        EXPECT_EQ(x.ls().state, LWPEER_TCP_ESTABLISHED);
        EXPECT_LE(t.size(), 3u) << "a probe is repeated only when its answer is lost";
        x.k_out.insert(x.k_out.end(), 1000, 'k');
        ASSERT_TRUE(x.run(10000));
        x.expect_intact();
        expect_clean_capture();
    }
}

INSTANTIATE_TEST_SUITE_P(Wire, Keepalive, ::testing::Values(keepalive_case{"Answered", false}, keepalive_case{"Cut", true}),
                         [](const ::testing::TestParamInfo<keepalive_case>& p) { return std::string(p.param.name); });

// The wire drops every frame from the kernel longer than 1400 bytes past
// its Ethernet header, and tells nobody.
struct blackhole_case {
    const char* name;
    u8 mtu_probing;
};

class BlackHole : public Probe, public ::testing::WithParamInterface<blackhole_case> {};

TEST_P(BlackHole, TheTransferFindsTheLargestSegmentThatPasses)
{
    init_net.ipv4.sysctl_tcp_mtu_probing = GetParam().mtu_probing;
    wire->impair(0).mtu_blackhole = 1400;
    wire->impair(0).delay_ns = wire->impair(1).delay_ns = 2000000;
    conn x(this, lw());
    ASSERT_TRUE(connect_to_lwip(x, host->peer));
    x.k_out = pattern(wire_bytes(400 * 1024), 24);
    ASSERT_TRUE(x.run(120000)) << x.l_in.size() << " of " << x.k_out.size() << ", mss "
                               << tcp_sk(x.k->sk())->mss_cache;
    x.expect_intact();
    tcp_info ki = x.k->info();
    // The segments that pass: 1400 less the network and TCP headers and
    // the timestamps, and no less than the probing floor.
    EXPECT_LE(ki.tcpi_snd_mss, 1400u - NET_HDR - 32);
    EXPECT_GE(ki.tcpi_snd_mss, 1024u - 12);
    // Once found, the size holds: in the last second of the transfer at
    // most the odd search probe falls into the hole, not the segments.
    unsigned dropped_late = 0, sent_late = 0;
    const uint64_t late = wire_now_ns() - 1000000000ull;
    for (const wire_event& e : wire->log())
        if (e.kind == wire_event_kind::blackhole && e.time_ns > late)
            dropped_late++;
    wire->flush();
    for (const captured_frame& f : read_capture(wire->capture_path()))
        if (f.time_ns > late && f.data.size() > 1000 && std::memcmp(&f.data[6], nic->r.ndev->dev_addr, 6) == 0)
            sent_late++;
    EXPECT_GT(sent_late, 50u);
    EXPECT_LE(dropped_late * 20, sent_late) << dropped_late << " of " << sent_late + dropped_late
                                            << " full segments of the last second lost";
    EXPECT_GT(logged(wire_event_kind::blackhole, 0) + (GetParam().mtu_probing == 2 ? 1 : 0), 0u);
    wire_check_result r = check();
    EXPECT_TRUE(r.ok()) << "seed " << wire->seed() << "\n" << r.report();
}

INSTANTIATE_TEST_SUITE_P(Modes, BlackHole,
                         ::testing::Values(blackhole_case{"BlackHoleDetection", 1}, blackhole_case{"AlwaysProbing", 2}),
                         [](const ::testing::TestParamInfo<blackhole_case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tcpwire
