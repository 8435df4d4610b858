// TCP-over-IPv6 SYN cookies: the MSS table edges, the minute a cookie was
// made and the next accepted and older ones refused, changed tuples
// refused, cookies against a Python reference over SipHash-2-4 for random
// tuples across minutes, and the segments a listener does not take as a
// cookie ACK.
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/inet_sock.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/sched.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/tcp.h>
#include <orvek/tcp6.h>

#include "support/python_oracle.h"

using namespace orvek;

namespace {

std::vector<std::vector<u8>>& drawn_keys()
{
    // A function-local static exists from its first use, so the wrap below can record a draw
    // however early it comes.
    static std::vector<std::vector<u8>> k;
    return k;
}

}  // namespace

extern "C" void __real__ZN5orvek16get_random_bytesEPvj(void* buf, size_t len);
extern "C" void __wrap__ZN5orvek16get_random_bytesEPvj(void* buf, size_t len)
{
    __real__ZN5orvek16get_random_bytesEPvj(buf, len);
    // The caller still gets real random bytes; only 32-byte draws are copied, because
    // cookie_keys() picks the cookie keys out by that size.
    if (len == 32) {
        const u8* b = static_cast<const u8*>(buf);
        drawn_keys().emplace_back(b, b + len);
    }
}

namespace {

struct syn {
    ipv6hdr iph{};
    tcphdr th{};
};

syn random_syn(std::mt19937& rng)
{
    syn s;
    for (u8& b : s.iph.saddr.s6_addr)
        b = u8(rng());
    for (u8& b : s.iph.daddr.s6_addr)
        b = u8(rng());
    s.th.source = be16(u16(rng()));
    // The random bits are stored as they come, since byte order does not matter for a random port.
    s.th.dest = be16(u16(rng()));
    s.th.seq = cpu_to_be32(rng());
    return s;
}

syn ack_of(const syn& s)
{
    syn a = s;
    // The ACK after a SYN carries the next sequence number, wrapping from 0xffffffff to 0. The
    // cookie is not stored in ack_seq, because __cookie_v6_check takes it as an argument.
    a.th.seq = cpu_to_be32(be32_to_cpu(s.th.seq) + 1);
    return a;
}

// The keys the first cookie drew.
const std::vector<u8>& cookie_keys()
{
    // Runs once, on the first call, and makes a throwaway cookie to force the draw. It must come
    // before any other cookie in the process: the keys are drawn once, so a later call would add
    // nothing to drawn_keys() and the count check would fail.
    static std::vector<u8> keys = [] {
        size_t before = drawn_keys().size();
        syn s{};
        u16 mss = 1440;
        __cookie_v6_init_sequence(&s.iph, &s.th, &mss);
        EXPECT_EQ(drawn_keys().size(), before + 1) << "the cookie keys were drawn before this test ran";
        // With no draw recorded the result is empty, which each test asserts against before going
        // on.
        return drawn_keys().empty() ? std::vector<u8>() : drawn_keys().back();
    }();
    return keys;
}

std::string hex(const u8* p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

std::string text6(const in6_addr& a)
{
    std::string s;
    char b[8];
    for (int i = 0; i < 8; i++) {
        // Joins two bytes into a group without leading zeros, and zero groups are not shortened to
        // "::". Bytes 20 01 become "2001" and 00 01 become "1".
        snprintf(b, sizeof(b), "%x", unsigned(a.s6_addr[2 * i] << 8 | a.s6_addr[2 * i + 1]));
        s += (i ? ":" : "") + std::string(b);
    }
    return s;
}

std::string tuple_text(const syn& s)
{
    return text6(s.iph.saddr) + " " + text6(s.iph.daddr) + " " + std::to_string(be16_to_cpu(s.th.source)) + " " +
           std::to_string(be16_to_cpu(s.th.dest));
}

// Whole minutes on the 64-bit tick counter. At 100 ticks a second a minute is 6000 ticks, so tick
// 12345 falls in minute 2.
u32 cookie_count() { return u32(get_jiffies_64() / (60 * HZ)); }

// To a second into the next minute of the cookie clock, by steps short
// enough to end on time (and a bounded number of them).
void sleep_into_next_minute()
{
    // The extra second keeps the wake-up clear of the minute's edge. At 100 ticks a second, tick
    // 12345 gives (2 + 1) * 6000 + 100 = 18100.
    const u64 when = (get_jiffies_64() / (60 * HZ) + 1) * 60 * HZ + HZ;
    // At 100 ticks a second the bound is 193 + 64 = 257 steps of up to 32 ticks, 8224 in all,
    // while the longest wait is 6100. A stopped clock therefore ends in a failure instead of a
    // hang.
    for (int steps = 0; steps < int(62 * HZ / 32 + 64); steps++) {
        const u64 now = get_jiffies_64();
        if (now >= when)
            return;
        schedule_timeout_uninterruptible(long(when - now > 32 ? 32 : when - now));
    }
    ADD_FAILURE() << "the clock did not reach " << when << ", at " << get_jiffies_64();
}

TEST(Cookies6, TheMssTableEdges)
{
    ASSERT_FALSE(cookie_keys().empty());
    std::mt19937 rng(34122);
    struct mss_case {
        u16 asked, encoded;
    };
    // The pairs sit on both sides of each boundary: the result is the largest of 1220, 1420, 1440
    // and 8940 not above the MSS asked for, and anything smaller than 1220 is raised to it.
    const mss_case table[] = {{100, 1220},  {1219, 1220}, {1220, 1220}, {1419, 1220}, {1420, 1420}, {1439, 1420},
                              {1440, 1440}, {8939, 1440}, {8940, 8940}, {9000, 8940}, {65535, 8940}};
    for (const mss_case& m : table) {
        SCOPED_TRACE(m.asked);
        for (int round = 0; round < 20; round++) {
            syn s = random_syn(rng);
            // In and out: the call replaces the MSS asked for with the one the cookie encodes, so
            // each round starts from a fresh copy.
            u16 mss = m.asked;
            u32 cookie = __cookie_v6_init_sequence(&s.iph, &s.th, &mss);
            ASSERT_EQ(mss, m.encoded);
            syn a = ack_of(s);
            ASSERT_EQ(__cookie_v6_check(&a.iph, &a.th, cookie), int(m.encoded)) << round;
            // Another port, address word or sequence number: refused (the
            // 24-bit hash leaves a chance of 4 in 2^24 of a false match).
            syn other = a;
            other.th.dest = be16(u16(be16_to_cpu(a.th.dest) ^ 1));
            EXPECT_EQ(__cookie_v6_check(&other.iph, &other.th, cookie), 0) << round;
            other = a;
            other.iph.saddr.s6_addr[0] ^= 0x80;
            EXPECT_EQ(__cookie_v6_check(&other.iph, &other.th, cookie), 0) << round;
            other = a;
            other.iph.daddr.s6_addr[15] ^= 1;
            EXPECT_EQ(__cookie_v6_check(&other.iph, &other.th, cookie), 0) << round;
            other = a;
            // Adding 1 << 24 changes only the top byte of the sequence number; the low 24 bits
            // stay as they were.
            other.th.seq = cpu_to_be32(be32_to_cpu(a.th.seq) + (1u << 24));
            EXPECT_EQ(__cookie_v6_check(&other.iph, &other.th, cookie), 0) << round;
        }
    }
}

TEST(Cookies6, CookiesAgreeWithTheReferenceAcrossMinutes)
{
    ASSERT_FALSE(cookie_keys().empty());
    // A new seed each run varies the tuples, and the trace prints it so that a failing run can be
    // repeated.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // The keys are passed as raw bytes in hex, so the reference also needs the host's byte order
    // to read them as words.
    const std::string host = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? ">" : "<";
    const std::string keys = hex(cookie_keys().data(), 32);
    struct made {
        syn s;
        u32 cookie;
        u16 mss;
        u32 count;
    };
    std::vector<made> cookies;
    std::vector<std::string> req;
    const u16 asked[] = {1000, 1220, 1419, 1420, 1440, 1460, 8939, 8940, 9000};
    for (int i = 0; i < 30; i++) {
        made m{random_syn(rng), 0, asked[rng() % 9], 0};
        u16 mss = m.mss;
        // Read right before the cookie is made, as the reference computes its cookie from this
        // count and both must fall in the same minute.
        m.count = cookie_count();
        m.cookie = __cookie_v6_init_sequence(&m.s.iph, &m.s.th, &mss);
        req.push_back("make " + host + " " + keys + " " + tuple_text(m.s) + " " +
                      std::to_string(be32_to_cpu(m.s.th.seq)) + " " + std::to_string(m.count) + " " +
                      std::to_string(m.mss));
        // Until here m.mss held the MSS asked for, which the request needs; from now on it holds
        // the encoded one, which the later checks expect back.
        m.mss = mss;
        cookies.push_back(m);
    }
    // All requests go to the reference in one batch, and its answers are matched to them by
    // position.
    std::vector<std::string> want = testsupport::python_oracle(ORVEK_PYTHON3, ORVEK_COOKIE6_REF, req);
    ASSERT_EQ(want.size(), cookies.size());
    for (size_t i = 0; i < cookies.size(); i++) {
        char b[32];
        snprintf(b, sizeof(b), "%x %u", cookies[i].cookie, cookies[i].mss);
        EXPECT_EQ(want[i], b) << i;
    }
    // Checked one minute and two minutes on: the reference and the kernel
    // agree on acceptance and MSS.
    for (int minute = 1; minute <= 2; minute++) {
        SCOPED_TRACE("minute " + std::to_string(minute));
        // Cookies made in minute n are first checked in n + 1, a difference of 1, then in n + 2, a
        // difference of 2.
        sleep_into_next_minute();
        req.clear();
        std::vector<int> got;
        for (const made& m : cookies) {
            syn a = ack_of(m.s);
            // The kernel gets the ACK's sequence number, one past the SYN's, whereas the request
            // below gives the reference the SYN's own.
            got.push_back(__cookie_v6_check(&a.iph, &a.th, m.cookie));
            char c[16];
            snprintf(c, sizeof(c), "%x", m.cookie);
            req.push_back("check " + host + " " + keys + " " + tuple_text(a) + " " +
                          std::to_string(be32_to_cpu(m.s.th.seq)) + " " + c + " " + std::to_string(cookie_count()));
        }
        want = testsupport::python_oracle(ORVEK_PYTHON3, ORVEK_COOKIE6_REF, req);
        ASSERT_EQ(want.size(), got.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(want[i], std::to_string(got[i])) << i;
            // The first minute after keeps every cookie; the second none
            // of those made in the minute before the first.
            if (cookie_count() - cookies[i].count <= 1)
                EXPECT_EQ(got[i], int(cookies[i].mss)) << i;
            else
                EXPECT_EQ(got[i], 0) << i;
        }
    }
}

// A listener with its IPv6 part, unhashed, and an ACK for it.
struct listener6 {
    tcp_sock tp;
    ipv6_sock_info np;
};

sk_buff* ack_segment(u8 flags, u32 ack)
{
    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    EXPECT_NE(skb, nullptr);
    skb_reserve(skb, 64);
    // One put covers both headers, so they lie back to back and a single memset clears them. Data
    // stays at the IPv6 header.
    auto* iph = static_cast<ipv6hdr*>(skb_put(skb, sizeof(ipv6hdr) + sizeof(tcphdr)));
    std::memset(iph, 0, sizeof(ipv6hdr) + sizeof(tcphdr));
    iph->version_prio = 0x60;
    iph->nexthdr = IPPROTO_TCP;
    iph->saddr.s6_addr[0] = 0x20;
    iph->saddr.s6_addr[15] = 2;
    iph->daddr.s6_addr[0] = 0x20;
    iph->daddr.s6_addr[15] = 1;
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, int(sizeof(ipv6hdr)));
    tcphdr* th = tcp_hdr(skb);
    th->source = cpu_to_be16(40000);
    th->dest = cpu_to_be16(80);
    th->seq = cpu_to_be32(5001);
    th->ack_seq = cpu_to_be32(ack);
    // The header length sits in the upper four bits: five 32-bit words, 20 bytes, so no options.
    th->doff_res = 5 << 4;
    th->flags = flags;
    return skb;
}

TEST(Cookies6, SegmentsThatAreNoCookieAckGoBackToTheListener)
{
    // (Every test draws the keys through cookie_keys first: the tests run
    // in any order.)
    ASSERT_FALSE(cookie_keys().empty());
    auto* l = static_cast<listener6*>(kzalloc(sizeof(listener6), GFP_KERNEL));
    ASSERT_NE(l, nullptr);
    struct sock* sk = tcp_to_sk(&l->tp);
    sk->sk_net = &init_net;
    sk->sk_family = AF_INET6;
    sk->sk_state = TCP_LISTEN;
    // The zeroed allocation leaves this pointer null, so the IPv6 part has to be linked by hand.
    inet_sk(sk)->pinet6 = &l->np;
    // The setting belongs to the shared init_net, so it is put back at the end for tests that run
    // later.
    const u8 saved = init_net.ipv4.sysctl_tcp_syncookies;

    // A good cookie for the segments' tuple.
    syn s{};
    {
        // Copying the headers of a real segment gives the cookie exactly the addresses and ports
        // of the segments checked later. The sequence number is set to 5000 because ack_segment
        // sends 5001, one past the SYN.
        sk_buff* probe = ack_segment(TCPHDR_ACK, 0);
        s.iph = *ipv6_hdr(probe);
        s.th = *tcp_hdr(probe);
        s.th.seq = cpu_to_be32(5000);
        kfree_skb(probe);
    }
    u16 mss = 1440;
    // The cookie serves as the listener's initial sequence number, so the client acknowledges the
    // cookie plus one.
    const u32 good = __cookie_v6_init_sequence(&s.iph, &s.th, &mss) + 1;
    ASSERT_EQ(mss, 1440);
    const u32 now = u32(jiffies);
    struct case_ {
        const char* name;
        u8 syncookies;
        u8 flags;
        u32 ack;
        u32 overflow_age;  // ticks since the listener's last overflow
    };
    // Each case spoils one condition and leaves the others fit for a cookie ACK, so a refusal
    // points to that condition. At 100 ticks a second 120 seconds are 12000 ticks, and the fourth
    // case uses 12002.
    const case_ cases[] = {
        {"cookies off", 0, TCPHDR_ACK, good, 10},
        {"no ACK", 1, TCPHDR_PSH, good, 10},
        {"an ACK with RST", 1, TCPHDR_ACK | TCPHDR_RST, good, 10},
        {"no overflow for more than 120 seconds", 1, TCPHDR_ACK, good, 12001 + 1},
        {"a forged cookie", 1, TCPHDR_ACK, good + (1u << 24), 10},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        init_net.ipv4.sysctl_tcp_syncookies = c.syncookies;
        // On this listener the field holds the tick of the last overflow. The subtraction may wrap
        // early in the tick count, but the 32-bit difference is still the age.
        l->tp.rx_opt.ts_recent_stamp = s32(now - c.overflow_age);
        sk_buff* skb = ack_segment(c.flags, c.ack);
        // Getting the listener itself back means that no connection was made from the segment. The
        // buffer remains the test's own, hence the free below.
        EXPECT_EQ(cookie_v6_check(sk, skb), sk);
        kfree_skb(skb);
    }
    init_net.ipv4.sysctl_tcp_syncookies = saved;
    kfree(l);
}

}  // namespace
