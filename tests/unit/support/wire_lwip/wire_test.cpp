// The impaired wire itself: each impairment does what its log says, the
// capture holds what arrived when it arrived, one seed gives one run (the
// same capture twice, from the same start), and the analyser's check fails
// captures with bad checksums, malformed frames, acknowledgements of data
// that never crossed, and flags the log does not explain.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "lwip_pair.h"

namespace wiretest {
namespace {

// Numbered frames sent from end 0 at chosen times, and what arrived at
// end 1, when.
struct arrival {
    uint32_t number;
    uint64_t time_ns;
    size_t len;
};

struct raw_rig {
    impaired_wire wire;
    std::vector<arrival> got;
    std::vector<uint64_t> sent_at;

    explicit raw_rig(uint64_t seed = 0) : wire(test_name(), seed ? seed : wire_seed(test_name()))
    {
        wire.attach(1, rx, this);
    }
    static void rx(void* ctx, const uint8_t* f, size_t len)
    {
        auto* r = static_cast<raw_rig*>(ctx);
        uint32_t n;
        std::memcpy(&n, f + 14, 4);
        r->got.push_back({n, wire_now_ns(), len});
    }
    // A frame of len bytes (its payload beyond the Ethernet header is
    // len - 14) carrying its number.
    void send(uint32_t number, size_t len = 200, uint16_t type = 0x88b5)
    {
        bytes f(len, 0x5a);
        std::memcpy(&f[0], MAC_1, 6);
        std::memcpy(&f[6], MAC_0, 6);
        f[12] = uint8_t(type >> 8), f[13] = uint8_t(type);
        std::memcpy(&f[14], &number, 4);
        if (sent_at.size() <= number)
            sent_at.resize(number + 1);
        sent_at[number] = wire_now_ns();
        wire.send(0, f.data(), f.size());
    }
    // n frames, one every gap_ns, then time for all to arrive.
    void stream(uint32_t n, uint64_t gap_ns, size_t len = 200)
    {
        for (uint32_t i = 0; i < n; i++) {
            send(i, len);
            orvek::host_time_advance_ns(gap_ns);
        }
        advance_ms(100);
    }
    unsigned logged(wire_event_kind k) const
    {
        return unsigned(std::count_if(wire.log().begin(), wire.log().end(),
                                      [k](const wire_event& e) { return e.kind == k; }));
    }
};

TEST(Wire, WithoutImpairmentsEveryFrameArrivesOnceInOrderAfterTheDelay)
{
    raw_rig r;
    r.wire.impair(0).delay_ns = 1000000;
    r.stream(50, 100000);
    ASSERT_EQ(r.got.size(), 50u);
    for (uint32_t i = 0; i < 50; i++) {
        EXPECT_EQ(r.got[i].number, i);
        EXPECT_EQ(r.got[i].time_ns - r.sent_at[i], 1000000u);
    }
    EXPECT_TRUE(r.wire.log().empty());
    EXPECT_EQ(r.wire.sent(0), 50u);
    EXPECT_EQ(r.wire.arrived(1), 50u);
    EXPECT_EQ(r.wire.in_flight(), 0u);
    // The capture holds each frame at its arrival time.
    r.wire.flush();
    auto frames = read_capture(r.wire.capture_path());
    ASSERT_EQ(frames.size(), 50u);
    for (size_t i = 0; i < frames.size(); i++)
        EXPECT_EQ(frames[i].time_ns, r.got[i].time_ns);
}

TEST(Wire, LostFramesAreTheLoggedOnesAndNoOthers)
{
    raw_rig r;
    r.wire.impair(0).loss = 0.1;
    r.stream(2000, 10000);
    unsigned lost = r.logged(wire_event_kind::loss);
    EXPECT_GT(lost, 140u);
    EXPECT_LT(lost, 260u);
    EXPECT_EQ(r.got.size() + lost, 2000u);
    EXPECT_EQ(r.wire.dropped(0), lost);
    // The frames missing are those logged (the log has their send times).
    std::vector<uint64_t> missing;
    size_t k = 0;
    for (uint32_t i = 0; i < 2000; i++) {
        if (k < r.got.size() && r.got[k].number == i)
            k++;
        else
            missing.push_back(r.sent_at[i]);
    }
    std::vector<uint64_t> logged;
    for (const wire_event& e : r.wire.log())
        logged.push_back(e.time_ns);
    EXPECT_EQ(missing, logged);
}

TEST(Wire, DuplicatesArriveTheGapAfterTheFirstCopy)
{
    raw_rig r;
    r.wire.impair(0).duplicate = 0.1;
    r.wire.impair(0).duplicate_gap_ns = 3000;
    r.stream(1000, 10000);
    unsigned dups = r.logged(wire_event_kind::duplicate);
    EXPECT_GT(dups, 60u);
    EXPECT_EQ(r.got.size(), 1000u + dups);
    unsigned twice = 0;
    for (size_t i = 1; i < r.got.size(); i++) {
        if (r.got[i].number == r.got[i - 1].number) {
            EXPECT_EQ(r.got[i].time_ns - r.got[i - 1].time_ns, 3000u);
            twice++;
        }
    }
    EXPECT_EQ(twice, dups);
}

TEST(Wire, AHeldBackFrameIsOvertakenByTheFramesSentAfterIt)
{
    raw_rig r;
    r.wire.impair(0).reorder = 0.1;
    r.wire.impair(0).reorder_ns = 1000000;
    r.stream(500, 100000);
    ASSERT_EQ(r.got.size(), 500u);
    unsigned held = r.logged(wire_event_kind::reorder);
    EXPECT_GT(held, 25u);
    // A frame is late by the hold exactly when it was logged; the others
    // keep their order among themselves.
    unsigned late = 0;
    uint32_t last_on_time = 0;
    bool first = true;
    for (const arrival& a : r.got) {
        uint64_t lag = a.time_ns - r.sent_at[a.number];
        if (lag == 1000000) {
            late++;
        } else {
            EXPECT_EQ(lag, 0u);
            if (!first) {
                EXPECT_GT(a.number, last_on_time);
            }
            last_on_time = a.number;
            first = false;
        }
    }
    EXPECT_EQ(late, held);
}

TEST(Wire, TheRateLimitSpacesFramesAndDropsWhatItsQueueCannotHold)
{
    raw_rig r;
    r.wire.impair(0).rate_bps = 10000000;
    r.wire.impair(0).queue_frames = 8;
    // A burst of 20 frames at one instant: the first goes on the link, 8
    // wait, 11 are dropped.
    uint64_t t0 = wire_now_ns();
    for (uint32_t i = 0; i < 20; i++)
        r.send(i, 1000);
    advance_ms(100);
    ASSERT_EQ(r.got.size(), 9u);
    EXPECT_EQ(r.logged(wire_event_kind::queue_drop), 11u);
    EXPECT_EQ(r.logged(wire_event_kind::queued), 8u);
    // (1000 + 24) bytes at 10 Mbit/s: 819.2 us each, back to back.
    for (uint32_t i = 0; i < 9; i++) {
        EXPECT_EQ(r.got[i].number, i);
        EXPECT_NEAR(double(r.got[i].time_ns - t0), 819200.0 * (i + 1), 16.0);
    }
    // Once the queue has drained, frames pass again.
    r.send(100, 1000);
    advance_ms(10);
    EXPECT_EQ(r.got.size(), 10u);
}

TEST(Wire, TheBlackHoleDropsFramesLongerThanItsLimitAndOnlyThose)
{
    raw_rig r;
    r.wire.impair(0).mtu_blackhole = 1000;
    r.send(0, 14 + 1000);
    r.send(1, 14 + 1001);
    r.send(2, 60);
    advance_ms(1);
    // With a VLAN tag the limit counts from past the tag.
    bytes tagged(18 + 1000, 0);
    std::memcpy(&tagged[0], MAC_1, 6);
    tagged[12] = 0x81, tagged[13] = 0x00, tagged[16] = 0x88, tagged[17] = 0xb5;
    r.wire.send(0, tagged.data(), tagged.size());
    advance_ms(1);
    ASSERT_EQ(r.got.size(), 3u);
    EXPECT_EQ(r.got[0].number, 0u);
    EXPECT_EQ(r.got[1].number, 2u);
    EXPECT_EQ(r.got[2].len, 1018u);
    ASSERT_EQ(r.wire.log().size(), 1u);
    EXPECT_EQ(r.wire.log()[0].kind, wire_event_kind::blackhole);
    EXPECT_EQ(r.wire.log()[0].len, 1015u);
}

TEST(Wire, ImpairmentsOfOneDirectionLeaveTheOtherAlone)
{
    raw_rig r;
    r.wire.impair(1).loss = 1.0;
    r.wire.impair(1).delay_ns = 5000000;
    r.stream(100, 10000);
    EXPECT_EQ(r.got.size(), 100u);
    EXPECT_TRUE(r.wire.log().empty());
}

TEST(Wire, OneSeedGivesOneSequenceOfDecisions)
{
    auto decisions = [](uint64_t seed) {
        raw_rig r(seed);
        wire_impairment& w = r.wire.impair(0);
        w.loss = 0.05;
        w.reorder = 0.05;
        w.duplicate = 0.05;
        r.stream(400, 10000);
        std::vector<std::pair<int, uint64_t>> d;
        for (const wire_event& e : r.wire.log())
            d.push_back({int(e.kind), e.time_ns - r.sent_at[0]});
        return d;
    };
    auto a = decisions(12345), b = decisions(12345), c = decisions(54321);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

TEST(Wire, TheSeedAndTheRunLengthComeFromTheEnvironment)
{
    EXPECT_EQ(wire_seed("a"), wire_seed("a"));
    EXPECT_NE(wire_seed("a"), wire_seed("b"));
    setenv("ORVEK_TCP_WIRE_SEED", "42", 1);
    EXPECT_EQ(wire_seed("a"), 42u);
    EXPECT_EQ(wire_seed("b"), 42u);
    setenv("ORVEK_TCP_WIRE_SEED", "random", 1);
    EXPECT_NE(wire_seed("a"), wire_seed("a"));
    unsetenv("ORVEK_TCP_WIRE_SEED");
    EXPECT_EQ(wire_bytes(1000), 1000u);
    setenv("ORVEK_TCP_WIRE_BYTES", "1048576", 1);
    EXPECT_EQ(wire_bytes(1000), 1048576u);
    unsetenv("ORVEK_TCP_WIRE_BYTES");
}

// ---- One seed, one capture -----------------------------------------------

// A transfer under every impairment at once, run in a child process (a
// copy of this one at this point), its capture copied to path.
bool run_in_child(uint64_t seed, const std::string& path)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        int rc = 1;
        {
            lwip_pair p(lwip_copy_a(), lwip_copy_b(), "seeded", seed);
            for (int d = 0; d < 2; d++) {
                wire_impairment& w = p.wire.impair(d);
                w.loss = w.reorder = w.duplicate = 0.03;
                w.delay_ns = 2000000;
                w.rate_bps = 50000000;
                w.queue_frames = 16;
            }
            transfer t(p, IP4_1, 64 * 1024);
            if (t.run(60000) && t.got == t.data && t.close()) {
                p.wire.flush();
                std::error_code ec;
                std::filesystem::copy_file(p.wire.capture_path(), path,
                                           std::filesystem::copy_options::overwrite_existing, ec);
                rc = ec ? 1 : 0;
            }
        }
        std::fflush(nullptr);
        _exit(rc);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Wire, TheSameSeedGivesTheSameCaptureTwice)
{
    std::string base = "/tmp/orvek-wire-seeded-" + std::to_string(getpid());
    ASSERT_TRUE(run_in_child(777, base + "-1.pcap"));
    ASSERT_TRUE(run_in_child(777, base + "-2.pcap"));
    ASSERT_TRUE(run_in_child(778, base + "-3.pcap"));
    std::string a = file_bytes(base + "-1.pcap"), b = file_bytes(base + "-2.pcap"),
                c = file_bytes(base + "-3.pcap");
    EXPECT_GT(a.size(), 64u * 1024);
    EXPECT_TRUE(a == b) << "two runs with seed 777 differ";
    EXPECT_FALSE(a == c) << "seeds 777 and 778 gave the same capture";
    for (const char* s : {"-1.pcap", "-2.pcap", "-3.pcap"})
        unlink((base + s).c_str());
}

// ---- The check catches what it must --------------------------------------

struct Check : ::testing::Test {
    // A clean transfer's capture and a place to write tampered ones.
    static std::vector<captured_frame>& clean()
    {
        static std::vector<captured_frame> frames;
        return frames;
    }
    std::string path = "/tmp/orvek-wire-tampered-" + std::to_string(getpid()) + ".pcap";

    static void SetUpTestSuite()
    {
        lwip_pair p(lwip_copy_a(), lwip_copy_b(), "check-clean");
        transfer t(p, IP4_1, 20000);
        ASSERT_TRUE(t.run(10000));
        ASSERT_TRUE(t.close());
        p.wire.flush();
        clean() = read_capture(p.wire.capture_path());
    }
    void TearDown() override { unlink(path.c_str()); }

    // The index of the n-th frame from the client carrying data.
    static size_t data_frame(const std::vector<captured_frame>& frames, unsigned n)
    {
        for (size_t i = 0; i < frames.size(); i++) {
            tcp_segment_view s = read_tcp_segment(frames[i].data.data(), frames[i].data.size());
            if (s.tcp && s.sport == 40001 && s.payload > 0 && n-- == 0)
                return i;
        }
        return frames.size();
    }
    wire_check_result check(const std::vector<captured_frame>& frames, const std::vector<wire_event>& log = {})
    {
        EXPECT_TRUE(write_capture(path, frames));
        return wire_check(path, log);
    }
    static bool mentions(const wire_check_result& r, const std::string& what)
    {
        for (const std::string& p : r.problems)
            if (p.find(what) != std::string::npos)
                return true;
        return false;
    }
};

TEST_F(Check, ACleanCapturePasses)
{
    ASSERT_GT(clean().size(), 20u);
    wire_check_result r = check(clean());
    EXPECT_TRUE(r.ok()) << r.report();
    EXPECT_EQ(r.frames, clean().size());
}

// One data frame of the clean capture tampered with, and what the check
// must say of it.
struct tamper_case {
    const char* what;
    void (*tamper)(std::vector<captured_frame>& frames, size_t i);
    const char* finding;
};

const tamper_case TAMPERED[] = {
    {"a payload byte flipped",
     [](std::vector<captured_frame>& f, size_t i) { f[i].data[f[i].data.size() - 7] ^= 0x40; },
     "bad tcp.checksum.status"},
    {"the TTL changed", [](std::vector<captured_frame>& f, size_t i) { f[i].data[14 + 8] ^= 0x01; },
     "bad ip.checksum.status"},
    {"the TCP header cut short", [](std::vector<captured_frame>& f, size_t i) { f[i].data.resize(14 + 20 + 10); },
     "malformed"},
    // The receiver then acknowledges a segment the capture does not have.
    {"the segment gone", [](std::vector<captured_frame>& f, size_t i) { f.erase(f.begin() + long(i)); },
     "acknowledges a segment never seen on the wire"},
};

// The TCP checksum of a data frame made to fold to zero by two payload
// bytes, then stored as 0x0000 or as 0xffff (both valid), or as 0xffff when
// the segment does not fold to zero (bad).
TEST_F(Check, ANegativeZeroTcpChecksumPassesOnlyWhenTheSumIsZero)
{
    auto f = clean();
    size_t i = data_frame(f, 3);
    ASSERT_LT(i, f.size());
    std::vector<uint8_t>& d = f[i].data;
    const size_t tcp = 14 + size_t(d[14] & 15) * 4, sum_at = tcp + 16, last = d.size() - 2;
    ASSERT_GT(last, tcp + 20u);
    auto fold = [&] {
        uint32_t s = 0;
        for (size_t k = 14 + 12; k < 14 + 20; k += 2)
            s += uint32_t(d[k] << 8 | d[k + 1]);
        s += 6 + uint32_t(d.size() - tcp);
        for (size_t k = tcp; k + 1 < d.size(); k += 2)
            s += uint32_t(d[k] << 8 | d[k + 1]);
        if ((d.size() - tcp) & 1)
            s += uint32_t(d.back()) << 8;
        while (s >> 16)
            s = (s & 0xffff) + (s >> 16);
        return uint16_t(s);
    };
    ASSERT_EQ((d.size() - tcp) % 2, 0u) << "the last two payload bytes must be one aligned word";
    // With the field and the last word at 0 the sum is S; a last word of
    // ~S makes it fold to 0xffff, so the computed checksum is 0x0000.
    d[sum_at] = d[sum_at + 1] = 0;
    d[last] = d[last + 1] = 0;
    uint16_t w = uint16_t(~fold());
    d[last] = uint8_t(w >> 8);
    d[last + 1] = uint8_t(w);
    ASSERT_EQ(fold(), 0xffff);
    // The payload change is the sender's: the receiver's acknowledgements
    // still cover the same bytes.
    wire_check_result plain = check(f);
    EXPECT_FALSE(mentions(plain, "bad tcp.checksum.status")) << plain.report();
    d[sum_at] = d[sum_at + 1] = 0xff;
    wire_check_result minus = check(f);
    EXPECT_FALSE(mentions(minus, "bad tcp.checksum.status")) << minus.report();
    // The same field on a segment whose sum does not fold to zero.
    d[last + 1] ^= 0x01;
    wire_check_result bad = check(f);
    EXPECT_TRUE(mentions(bad, "bad tcp.checksum.status")) << bad.report();
}

TEST_F(Check, ATamperedFrameFailsTheCheck)
{
    for (const tamper_case& c : TAMPERED) {
        SCOPED_TRACE(c.what);
        auto f = clean();
        size_t i = data_frame(f, 3);
        ASSERT_LT(i, f.size());
        c.tamper(f, i);
        wire_check_result r = check(f);
        EXPECT_TRUE(mentions(r, c.finding)) << r.report();
    }
}

TEST_F(Check, ARetransmissionNeedsAnImpairmentToExplainIt)
{
    // The same segment twice, a millisecond apart.
    auto f = clean();
    size_t i = data_frame(f, 5);
    ASSERT_LT(i, f.size());
    captured_frame again = f[i];
    again.time_ns += 1000000;
    size_t at = i + 1;
    while (at < f.size() && f[at].time_ns < again.time_ns)
        at++;
    f.insert(f.begin() + long(at), again);
    wire_check_result r = check(f);
    EXPECT_TRUE(mentions(r, "with no impairment on the wire to cause it")) << r.report();
    // A duplicate in the log explains it; one on another connection, or
    // after the frame, does not.
    tcp_segment_view s = read_tcp_segment(f[i].data.data(), f[i].data.size());
    wire_event dup{f[i].time_ns, 0, wire_event_kind::duplicate, f[i].data.size(), 1000000, s};
    EXPECT_TRUE(check(f, {dup}).ok()) << check(f, {dup}).report();
    wire_event late = dup;
    late.time_ns = again.time_ns + 1;
    EXPECT_FALSE(check(f, {late}).ok());
    wire_event other = dup;
    other.seg.sport = 40002;
    EXPECT_FALSE(check(f, {other}).ok());
}

TEST_F(Check, ALostSegmentNeedsALossInItsOwnDirection)
{
    // A segment missing from the middle with its acknowledgements intact
    // would also be acknowledged unseen: drop the segment and every later
    // frame of the server, leaving a gap the next segment shows.
    auto f = clean();
    size_t i = data_frame(f, 2);
    ASSERT_LT(i, f.size());
    tcp_segment_view s = read_tcp_segment(f[i].data.data(), f[i].data.size());
    std::vector<captured_frame> g(f.begin(), f.begin() + long(i));
    for (size_t k = i + 1; k < f.size(); k++) {
        tcp_segment_view t = read_tcp_segment(f[k].data.data(), f[k].data.size());
        if (t.tcp && t.sport == 40001)
            g.push_back(f[k]);
    }
    wire_check_result r = check(g);
    EXPECT_TRUE(mentions(r, "lost_segment with no impairment")) << r.report();
    wire_event loss{f[i].time_ns, 0, wire_event_kind::loss, f[i].data.size(), 0, s};
    wire_check_result with_loss = check(g, {loss});
    EXPECT_FALSE(mentions(with_loss, "lost_segment")) << with_loss.report();
    // A loss of the other direction explains no gap in this one.
    std::swap(loss.seg.src, loss.seg.dst);
    std::swap(loss.seg.sport, loss.seg.dport);
    EXPECT_TRUE(mentions(check(g, {loss}), "lost_segment with no impairment"));
}

}  // namespace
}  // namespace wiretest
