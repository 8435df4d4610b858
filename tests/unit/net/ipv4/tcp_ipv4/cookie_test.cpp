// SYN cookies made and checked: the MSS index they carry for random tuples
// and MSS values, the minute they were made and the next accepted, older
// ones and changed tuples or sequences refused.
#include <random>

#include <orvek/iphdr.h>
#include <orvek/sched.h>

#include "tcp4_support.h"

namespace tcp4test {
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

}  // namespace
}  // namespace tcp4test
