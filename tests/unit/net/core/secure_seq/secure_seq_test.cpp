// Secure sequence numbers, timestamp offsets and ephemeral-port offsets on
// the booted simulated board, in virtual time: the hashes against a
// reference computed by python3 from the keys the random generator handed
// out, the 64 ns clock steps of sequence numbers, the 10-second windows of
// port offsets and the timestamps setting.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

#include <orvek/host/platform.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/secure_seq.h>
#include <orvek/timekeeping.h>

namespace {

using namespace orvek;

// Switches the wrapper below between recording and passing on. While it is set, each request for
// random bytes adds one entry to draws, so the size of draws counts the keys drawn.
bool capturing = false;
std::vector<std::vector<unsigned char>> draws;

}  // namespace

extern "C" {
void __real__ZN5orvek16get_random_bytesEPvj(void* buf, size_t len);
// While capturing, the caller gets predictable bytes and a copy is kept, so the reference can be
// given the same keys. At other times the real generator answers.
void __wrap__ZN5orvek16get_random_bytesEPvj(void* buf, size_t len)
{
    if (!capturing) {
        __real__ZN5orvek16get_random_bytesEPvj(buf, len);
        return;
    }
    auto* p = static_cast<unsigned char*>(buf);
    // The draw's number shifts the pattern by 16 positions, one key length, so that two keys
    // differ: the first begins with 0x5a, the second with 0x0a.
    for (size_t i = 0; i < len; ++i)
        p[i] = static_cast<unsigned char>(0x5a ^ ((draws.size() * 16 + i) * 37));
    draws.emplace_back(p, p + len);
}
}

namespace {

std::string hex(const std::vector<unsigned char>& b)
{
    std::string s;
    char buf[3];
    for (unsigned char c : b) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        s += buf;
    }
    return s;
}

// The connection key and the timestamp key, drawn by their first users in
// this order.
struct keys_t {
    std::string conn, ts;
};

// Sets the timestamps setting for one scope and puts the old value back on leaving it, also when
// an ASSERT returns early. The initialiser reads the old value before the body overwrites it.
struct timestamps_setting {
    explicit timestamps_setting(u8 v) : saved(init_net.ipv4.sysctl_tcp_timestamps)
    {
        init_net.ipv4.sysctl_tcp_timestamps = v;
    }
    ~timestamps_setting() { init_net.ipv4.sysctl_tcp_timestamps = saved; }
    u8 saved;
};

// Draws both keys on the first call and returns the stored strings later. It has to run before
// anything else in the process uses these functions, or the keys would be drawn uncaptured; hence
// each test calls it first.
const keys_t& keys()
{
    static keys_t k = [] {
        capturing = true;
        // The arguments do not matter, just the key drawn on first use. This call must stay ahead
        // of the timestamp one, because the keys are told apart by their position in draws.
        secure_tcp_seq(be32(1), be32(2), be16(3), be16(4));
        {
            // With another setting the offset is plain 0, so the setting is forced to 1 for the
            // call that has to draw the timestamp key.
            timestamps_setting on(1);
            secure_tcp_ts_off(&init_net, be32(1), be32(2));
        }
        capturing = false;
        EXPECT_EQ(draws.size(), 2u);
        EXPECT_EQ(draws[0].size(), 16u);
        wq_boot::run_queued_work();  // the run-once sites switch their keys off
        return keys_t{hex(draws.at(0)), hex(draws.at(1))};
    }();
    return k;
}

// Runs the python reference over the requests, one answer per request.
std::vector<std::uint64_t> reference(const std::vector<std::string>& requests)
{
    // popen() gives a pipe in one direction, here the output, so the requests go in through a
    // temporary file. mkstemp() fills in the six X characters.
    char path[] = "/tmp/secure_seq_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    for (auto& r : requests)
        std::fprintf(f, "%s\n", r.c_str());
    // Closing flushes the requests to the file before the command reads it.
    std::fclose(f);
    std::string cmd = std::string(ORVEK_PYTHON3) + " " + ORVEK_SECURE_SEQ_REF + " < " + path;
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<std::uint64_t> out;
    char line[64];
    while (p && std::fgets(line, sizeof line, p))
        out.push_back(std::strtoull(line, nullptr, 16));
    EXPECT_EQ(p ? pclose(p) : -1, 0);
    unlink(path);
    EXPECT_EQ(out.size(), requests.size());
    // With too few answers the vector is padded with zeros, so callers may index it by request
    // even after the failed check above.
    out.resize(requests.size());
    return out;
}

be32 v4(const char* s)
{
    in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, s, &a), 1);
    // inet_pton() already stores network byte order, so the value is wrapped without swapping.
    return be32(a.s_addr);
}

// The struct lets the four words be returned by value; callers pass w where a pointer is expected.
struct v6addr {
    be32 w[4];
};
v6addr v6(const char* s)
{
    v6addr a;
    EXPECT_EQ(inet_pton(AF_INET6, s, a.w), 1);
    return a;
}

be16 port(unsigned p) { return be16(htons(u16(p))); }

// The part of a sequence number that moves with time: the real-time clock in units of 64 ns, cut
// to 32 bits. It wraps after about 275 seconds, which unsigned subtraction absorbs.
u32 clock_term() { return u32(u64(ktime_get_real()) >> 6); }
// The window number of the port offsets: 1000 ticks of 10 ms make 10 seconds.
u32 time_seed() { return u32(jiffies / 1000); }

// Addresses stay text and ports stay in host order, since both go into the reference's request
// lines as well as into the calls.
struct flow {
    const char *saddr, *daddr;
    unsigned sport, dport;
};

const flow flows4[] = {
    {"10.0.0.1", "10.0.0.2", 40000, 80},
    {"192.168.1.20", "198.51.100.7", 1, 65535},
    {"0.0.0.0", "255.255.255.255", 0, 0},
    {"203.0.113.9", "10.0.0.2", 443, 51234},
};
const flow flows6[] = {
    {"fe80::1", "fe80::2", 40000, 80},
    {"2001:db8::1:2:3:4", "2001:db8:ffff::9", 65535, 1},
    {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0, 0},
};

// One request line: kind, key in hex, both addresses, then what the kind needs, which is nothing
// for timestamps.
std::string request(const char* kind, const std::string& key, const flow& f, std::string extra)
{
    return std::string(kind) + " " + key + " " + f.saddr + " " + f.daddr + " " + extra;
}

TEST(SecureSeq, HashesMatchTheReference)
{
    const keys_t& k = keys();
    timestamps_setting on(1);
    std::vector<std::string> req;
    std::vector<std::uint64_t> got;
    for (const flow& f : flows4) {
        req.push_back(request("seq4", k.conn, f, std::to_string(f.sport) + " " + std::to_string(f.dport)));
        // A sequence number is hash plus clock. Taking the clock away leaves the hash, and as
        // virtual time stands still between the two calls their order does not matter.
        got.push_back(u32(secure_tcp_seq(v4(f.saddr), v4(f.daddr), port(f.sport), port(f.dport)) - clock_term()));
        req.push_back(request("ts4", k.ts, f, ""));
        got.push_back(secure_tcp_ts_off(&init_net, v4(f.saddr), v4(f.daddr)));
        // The source port is left out, because it is what the offset helps to choose; the window
        // number takes its place.
        req.push_back(request("port4", k.conn, f, std::to_string(f.dport) + " " + std::to_string(time_seed())));
        got.push_back(secure_ipv4_port_ephemeral(v4(f.saddr), v4(f.daddr), port(f.dport)));
    }
    for (const flow& f : flows6) {
        v6addr s = v6(f.saddr), d = v6(f.daddr);
        req.push_back(request("seq6", k.conn, f, std::to_string(f.sport) + " " + std::to_string(f.dport)));
        got.push_back(u32(secure_tcpv6_seq(s.w, d.w, port(f.sport), port(f.dport)) - clock_term()));
        req.push_back(request("ts6", k.ts, f, ""));
        got.push_back(secure_tcpv6_ts_off(&init_net, s.w, d.w));
        req.push_back(request("port6", k.conn, f, std::to_string(f.dport) + " " + std::to_string(time_seed())));
        got.push_back(secure_ipv6_port_ephemeral(s.w, d.w, port(f.dport)));
    }
    // All 21 requests, three for each of seven flows, go to one run of the interpreter.
    std::vector<std::uint64_t> want = reference(req);
    for (size_t i = 0; i < req.size(); ++i)
        EXPECT_EQ(got[i], want[i]) << req[i];
}

TEST(SecureSeq, KeysAreDrawnOnceAndNeverAgain)
{
    keys();
    timestamps_setting on(1);
    // Both keys exist by now, so any further draw by the six functions would make draws longer
    // than 2. That also shows that IPv4 and IPv6 share their keys.
    capturing = true;
    v6addr a = v6("fe80::1");
    secure_tcp_seq(v4("10.0.0.1"), v4("10.0.0.2"), port(1), port(2));
    secure_tcpv6_seq(a.w, a.w, port(1), port(2));
    secure_tcp_ts_off(&init_net, v4("10.0.0.1"), v4("10.0.0.2"));
    secure_tcpv6_ts_off(&init_net, a.w, a.w);
    secure_ipv4_port_ephemeral(v4("10.0.0.1"), v4("10.0.0.2"), port(2));
    secure_ipv6_port_ephemeral(a.w, a.w, port(2));
    capturing = false;
    EXPECT_EQ(draws.size(), 2u);
    EXPECT_NE(keys().conn, keys().ts);
}

TEST(SecureSeq, SequenceNumbersStepEvery64NanosecondsAndAdvance15Point6MillionASecond)
{
    keys();
    be32 s = v4("10.1.2.3"), d = v4("10.3.2.1");
    u32 first = secure_tcp_seq(s, d, port(5000), port(80));
    // The connection's hash, which has to stay the same however far the clock moves.
    u32 base = first - clock_term();
    EXPECT_EQ(secure_tcp_seq(s, d, port(5000), port(80)), first);
    // In steps of one 8 ns timebase tick the number stays while the
    // real-time clock stays within its 64 ns step and follows it otherwise.
    u32 prev = first;
    u64 prev_step = u64(ktime_get_real()) >> 6;
    // 64 ticks of 8 ns cover 512 ns, or eight full clock steps, so both outcomes occur: the number
    // staying and the number moving.
    for (int i = 0; i < 64; ++i) {
        host_time_advance(1);
        u32 now = secure_tcp_seq(s, d, port(5000), port(80));
        u64 step = u64(ktime_get_real()) >> 6;
        EXPECT_EQ(now - clock_term(), base);
        if (step == prev_step) {
            EXPECT_EQ(now, prev);
        }
        prev = now;
        prev_step = step;
    }
    // One tick of 10 ms is 156250 steps.
    u32 at = secure_tcp_seq(s, d, port(5000), port(80));
    host_time_advance_ns(10000000ull);
    EXPECT_EQ(u32(secure_tcp_seq(s, d, port(5000), port(80)) - at), 156250u);
    u64 t0 = u64(ktime_get_real());
    u32 before = secure_tcp_seq(s, d, port(5000), port(80));
    host_time_advance_ns(1000000000ull);
    u64 t1 = u64(ktime_get_real());
    u32 after = secure_tcp_seq(s, d, port(5000), port(80));
    EXPECT_EQ(t1 - t0, 1000000000ull);
    // 1,000,000,000 / 64 is exactly 15,625,000, so the result does not depend on where within a
    // step the second began.
    EXPECT_EQ(after - before, 15625000u);
    // Another connection has another number at the same moment.
    EXPECT_NE(secure_tcp_seq(s, d, port(5001), port(80)), after);
}

TEST(SecureSeq, PortOffsetIsFixedWithinTenSecondWindows)
{
    keys();
    be32 s = v4("192.0.2.1"), d = v4("198.51.100.2");
    v6addr s6 = v6("2001:db8::1"), d6 = v6("2001:db8::2");
    const u64 tick_ns = 1000000000ull / HZ;
    // Starts at the first tick of a window; otherwise the 999 ticks below would run into the next
    // one.
    while (jiffies % 1000 != 0)
        host_time_advance_ns(tick_ns);
    u32 window = time_seed();
    u64 p4 = secure_ipv4_port_ephemeral(s, d, port(53));
    u64 p6 = secure_ipv6_port_ephemeral(s6.w, d6.w, port(53));
    EXPECT_NE(secure_ipv4_port_ephemeral(s, d, port(54)), p4);
    // Moves to the window's last tick. From jiffies 5000, say, this is 5999, still window 5, and
    // one more tick gives 6000 and window 6.
    host_time_advance_ns(999 * tick_ns);
    ASSERT_EQ(time_seed(), window);
    EXPECT_EQ(secure_ipv4_port_ephemeral(s, d, port(53)), p4);
    EXPECT_EQ(secure_ipv6_port_ephemeral(s6.w, d6.w, port(53)), p6);
    host_time_advance_ns(tick_ns);
    ASSERT_EQ(time_seed(), window + 1);
    u64 n4 = secure_ipv4_port_ephemeral(s, d, port(53));
    u64 n6 = secure_ipv6_port_ephemeral(s6.w, d6.w, port(53));
    EXPECT_NE(n4, p4);
    EXPECT_NE(n6, p6);
    const flow f4{"192.0.2.1", "198.51.100.2", 0, 53}, f6{"2001:db8::1", "2001:db8::2", 0, 53};
    // The window is passed explicitly because time_seed() has already moved on when the requests
    // are built.
    std::vector<std::uint64_t> want = reference({
        request("port4", keys().conn, f4, "53 " + std::to_string(window)),
        request("port4", keys().conn, f4, "53 " + std::to_string(window + 1)),
        request("port6", keys().conn, f6, "53 " + std::to_string(window + 1)),
    });
    EXPECT_EQ(p4, want[0]);
    EXPECT_EQ(n4, want[1]);
    EXPECT_EQ(n6, want[2]);
}

TEST(SecureSeq, TimestampOffsetsOnlyWithSettingOne)
{
    keys();
    v6addr s6 = v6("2001:db8::1"), d6 = v6("2001:db8::2");
    struct {
        u8 setting;
        bool offset;
    } rows[] = {{0, false}, {1, true}, {2, false}, {3, false}};
    u32 with4, with6;
    {
        timestamps_setting on(1);
        with4 = secure_tcp_ts_off(&init_net, v4("10.0.0.1"), v4("10.0.0.2"));
        with6 = secure_tcpv6_ts_off(&init_net, s6.w, d6.w);
    }
    // A zero here would make the rows with and without an offset look alike.
    ASSERT_NE(with4, 0u);
    for (auto& r : rows) {
        timestamps_setting set(r.setting);
        EXPECT_EQ(secure_tcp_ts_off(&init_net, v4("10.0.0.1"), v4("10.0.0.2")), r.offset ? with4 : 0u)
            << int(r.setting);
        EXPECT_EQ(secure_tcpv6_ts_off(&init_net, s6.w, d6.w), r.offset ? with6 : 0u) << int(r.setting);
    }
    // The offset is the same for the pair at any time.
    timestamps_setting on(1);
    host_time_advance_ns(5000000000ull);
    EXPECT_EQ(secure_tcp_ts_off(&init_net, v4("10.0.0.1"), v4("10.0.0.2")), with4);
}

}  // namespace

// Google Test takes its own flags out of the arguments first; the tests then run after the
// initcalls, as they need the clock, jiffies and init_net.
int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
