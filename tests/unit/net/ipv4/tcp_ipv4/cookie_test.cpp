// SYN cookies made and checked: the MSS index they carry for random tuples
// and MSS values, the minute they were made and the next accepted, older
// ones and changed tuples or sequences refused; cookies and the option bits
// of their timestamps against a Python reference over SipHash-2-4.
#include <random>

#include <orvek/request_sock.h>

#include <orvek/iphdr.h>
#include <orvek/sched.h>

#include "support/python_oracle.h"
#include "tcp4_support.h"

namespace tcp4test {

std::vector<std::vector<u8>>& drawn_keys();

namespace {

class Cookies : public Tcp4Test {};

struct syn {
    iphdr iph{};
    tcphdr th{};
};

syn random_syn(std::mt19937& rng)
{
    syn s;
    s.iph.saddr = be32(rng());
    s.iph.daddr = be32(rng());
    s.th.source = be16(u16(rng()));
    s.th.dest = be16(u16(rng()));
    s.th.seq = cpu_to_be32(rng());
    return s;
}

// The ACK that completes the handshake: the SYN's sequence plus one.
syn ack_of(const syn& s)
{
    syn a = s;
    a.th.seq = cpu_to_be32(be32_to_cpu(s.th.seq) + 1);
    return a;
}

TEST_F(Cookies, TheMssComesBackForTheSameTupleWithinTwoMinutes)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    struct mss_case {
        u16 asked, encoded;
    };
    const mss_case table[] = {{100, 536}, {536, 536}, {1299, 536}, {1300, 1300}, {1439, 1300},
                              {1440, 1440}, {1459, 1440}, {1460, 1460}, {9000, 1460}};
    for (int round = 0; round < 200; round++) {
        const mss_case& m = table[rng() % (sizeof(table) / sizeof(table[0]))];
        syn s = random_syn(rng);
        u16 mss = m.asked;
        u32 cookie = __cookie_v4_init_sequence(&s.iph, &s.th, &mss);
        ASSERT_EQ(mss, m.encoded);
        syn a = ack_of(s);
        ASSERT_EQ(__cookie_v4_check(&a.iph, &a.th, cookie), int(m.encoded)) << round;
        // Another port, address or sequence number: refused (the hash of
        // 24 bits leaves a chance of 4 in 2^24 of a false match).
        syn other = a;
        other.th.source = be16(u16(be16_to_cpu(a.th.source) ^ 1));
        EXPECT_EQ(__cookie_v4_check(&other.iph, &other.th, cookie), 0) << round;
        other = a;
        other.iph.daddr = be32(u32(a.iph.daddr) ^ 0x100);
        EXPECT_EQ(__cookie_v4_check(&other.iph, &other.th, cookie), 0) << round;
        other = a;
        other.th.seq = cpu_to_be32(be32_to_cpu(a.th.seq) + (1u << 24));
        EXPECT_EQ(__cookie_v4_check(&other.iph, &other.th, cookie), 0) << round;
    }
}

TEST_F(Cookies, ACookieLivesInItsMinuteAndTheNext)
{
    std::mt19937 rng(7);
    constexpr u64 MINUTE = 60 * HZ;
    // Long sleeps end on the timer wheel's coarser ticks: close in by
    // steps short enough to end exactly.
    auto sleep_until = [](u64 when) {
        for (u64 now; (now = get_jiffies_64()) < when;)
            schedule_timeout_uninterruptible(long(when - now > 32 ? 32 : when - now));
    };
    syn s = random_syn(rng);
    u16 mss = 1460;
    u32 cookie = __cookie_v4_init_sequence(&s.iph, &s.th, &mss);
    const u64 end = (get_jiffies_64() / MINUTE + 2) * MINUTE;  // the end of the next minute
    syn a = ack_of(s);
    sleep_until(end - 20);
    ASSERT_LT(get_jiffies_64(), end);
    EXPECT_EQ(__cookie_v4_check(&a.iph, &a.th, cookie), 1460);
    sleep_until(end + 1);
    EXPECT_EQ(__cookie_v4_check(&a.iph, &a.th, cookie), 0);
}


std::string dotted(be32 a)
{
    u32 v = be32_to_cpu(a);
    return std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 255) + "." + std::to_string(v >> 8 & 255) + "." +
           std::to_string(v & 255);
}

std::string tuple_text(const syn& s)
{
    return dotted(s.iph.saddr) + " " + dotted(s.iph.daddr) + " " + std::to_string(be16_to_cpu(s.th.source)) + " " +
           std::to_string(be16_to_cpu(s.th.dest));
}

std::string hex32(u32 v)
{
    char b[16];
    snprintf(b, sizeof(b), "%x", v);
    return b;
}

u32 cookie_count() { return u32(get_jiffies_64() / (60 * HZ)); }

// To a second into the next minute of the cookie clock, by steps short
// enough to end on time (and a bounded number of them).
void sleep_into_next_minute()
{
    const u64 when = (get_jiffies_64() / (60 * HZ) + 1) * 60 * HZ + HZ;
    for (int steps = 0; steps < int(62 * HZ / 32 + 64); steps++) {
        const u64 now = get_jiffies_64();
        if (now >= when)
            return;
        schedule_timeout_uninterruptible(long(when - now > 32 ? 32 : when - now));
    }
    ADD_FAILURE() << "the clock did not reach " << when << ", at " << get_jiffies_64();
}

TEST_F(Cookies, CookiesAgreeWithTheReferenceAcrossMinutes)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // The keys are drawn at the first cookie: the one 32-byte draw.
    {
        syn s = random_syn(rng);
        u16 mss = 1460;
        __cookie_v4_init_sequence(&s.iph, &s.th, &mss);
    }
    ASSERT_EQ(drawn_keys().size(), 1u);
    const std::string keys = testsupport::oracle_hex(drawn_keys()[0].data(), 32);
    // On the host the 64-bit tick count loses its high word when it passes
    // 2^32, five minutes after boot: the minutes stepped through here stay
    // clear of that point (one long sleep carries past it).
    constexpr u64 WRAP = u64(1) << 32;
    if (get_jiffies_64() < WRAP && WRAP - get_jiffies_64() < 8 * 60 * HZ)
        schedule_timeout_uninterruptible(long(WRAP - get_jiffies_64() + 60 * HZ));
    for (int round = 0; round < 2; round++) {
        sleep_into_next_minute();
        ASSERT_FALSE(HasFailure());
        const u32 made = cookie_count();
        std::vector<syn> syns;
        std::vector<u32> cookies;
        std::vector<u16> mss_of;
        std::vector<std::string> req;
        for (int i = 0; i < 64; i++) {
            syn s = random_syn(rng);
            u16 mss = u16(rng() % 4 ? 400 + rng() % 1200 : rng());
            req.push_back("make " + keys + " " + tuple_text(s) + " " + std::to_string(be32_to_cpu(s.th.seq)) + " " +
                          std::to_string(made) + " " + std::to_string(mss));
            cookies.push_back(__cookie_v4_init_sequence(&s.iph, &s.th, &mss));
            mss_of.push_back(mss);
            syns.push_back(s);
        }
        ASSERT_EQ(cookie_count(), made);
        std::vector<std::string> made_ref = testsupport::python_oracle(ORVEK_PYTHON3, ORVEK_COOKIE_REF, req);
        for (size_t i = 0; i < syns.size(); i++)
            EXPECT_EQ(made_ref[i], hex32(cookies[i]) + " " + std::to_string(mss_of[i])) << req[i];
        // Checked in the minute they were made, the next and the one after:
        // the cookies themselves and ones with a bit flipped.
        for (u32 age = 0; age < 3; age++) {
            SCOPED_TRACE("age " + std::to_string(age));
            if (age)
                sleep_into_next_minute();
            const u32 now = cookie_count();
            ASSERT_EQ(now, made + age);
            std::vector<std::string> checks;
            std::vector<int> got;
            for (size_t i = 0; i < syns.size(); i++) {
                syn a = ack_of(syns[i]);
                for (u32 cookie : {cookies[i], cookies[i] ^ (1u << (rng() % 32))}) {
                    checks.push_back("check " + keys + " " + tuple_text(a) + " " +
                                     std::to_string(be32_to_cpu(syns[i].th.seq)) + " " + hex32(cookie) + " " +
                                     std::to_string(now));
                    got.push_back(__cookie_v4_check(&a.iph, &a.th, cookie));
                }
            }
            ASSERT_EQ(cookie_count(), now);
            std::vector<std::string> want = testsupport::python_oracle(ORVEK_PYTHON3, ORVEK_COOKIE_REF, checks);
            for (size_t i = 0; i < checks.size(); i++)
                EXPECT_EQ(std::to_string(got[i]), want[i]) << checks[i];
            // The plain cookies: their MSS for two minutes, then nothing.
            for (size_t i = 0; i < syns.size(); i++)
                EXPECT_EQ(got[2 * i], age < 2 ? int(mss_of[i]) : 0) << i;
        }
    }
}

// The window scale, SACK and ECN choices in the low six bits of the
// timestamp, never ahead of the clock; and read back from the echo.
TEST_F(Cookies, TimestampBitsAgreeWithTheReferenceAndDecode)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    tcp_request_sock treq{};
    std::vector<std::string> req;
    std::vector<unsigned long long> got;
    struct choice {
        bool wscale_ok;
        u8 wscale;
        bool sack, ecn;
    };
    std::vector<choice> choices;
    for (int i = 0; i < 300; i++) {
        choice c{rng() % 2 == 0, u8(rng() % 15), rng() % 2 == 0, rng() % 2 == 0};
        // From just after boot to years of uptime, in nanoseconds.
        u64 now = i % 3 ? rng() % (u64(1) << 56) : 64000000 + rng() % 1000000000;
        treq.wscale_ok = c.wscale_ok;
        treq.snd_wscale = c.wscale;
        treq.sack_ok = c.sack;
        treq.ecn_ok = c.ecn;
        got.push_back(cookie_init_timestamp(&treq, now));
        req.push_back("ts " + std::to_string(c.wscale_ok) + " " + std::to_string(c.wscale) + " " +
                      std::to_string(c.sack) + " " + std::to_string(c.ecn) + " " + std::to_string(now));
        choices.push_back(c);
    }
    std::vector<std::string> want = testsupport::python_oracle(ORVEK_PYTHON3, ORVEK_COOKIE_REF, req);
    const u8 saved_ecn = init_net.ipv4.sysctl_tcp_ecn;
    init_net.ipv4.sysctl_tcp_ecn = 1;
    for (size_t i = 0; i < req.size(); i++) {
        EXPECT_EQ(std::to_string(got[i]), want[i]) << req[i];
        // The peer echoes the value in milliseconds.
        tcp_options_received opt{};
        opt.saw_tstamp = 1;
        opt.rcv_tsecr = u32(got[i] / 1000000);
        ASSERT_TRUE(cookie_timestamp_decode(&init_net, &opt)) << req[i];
        EXPECT_EQ(bool(opt.sack_ok), choices[i].sack) << req[i];
        EXPECT_EQ(bool(opt.wscale_ok), choices[i].wscale_ok) << req[i];
        if (choices[i].wscale_ok) {
            EXPECT_EQ(opt.snd_wscale, choices[i].wscale) << req[i];
        }
        EXPECT_EQ(cookie_ecn_ok(&opt, &init_net, nullptr), choices[i].ecn) << req[i];
    }
    init_net.ipv4.sysctl_tcp_ecn = saved_ecn;
}

}  // namespace
}  // namespace tcp4test
