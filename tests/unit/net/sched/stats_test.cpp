// Statistics dumps (the TCA_STATS2 nest and the compatibility records) and
// the rate estimator in virtual time.
#include <cmath>

#include "sched_support.h"

#include <orvek/errno.h>
#include <orvek/gen_stats.h>
#include <orvek/jiffies.h>
#include <orvek/nlattr.h>

using namespace orvek;
using namespace schedtest;

namespace {

// The attribute numbers come from the message ABI header.
struct attr {
    int type;
    std::vector<uint8_t> payload;
};

std::vector<attr> attrs(const uint8_t* p, size_t n)
{
    std::vector<attr> out;
    size_t off = 0;
    while (off + 4 <= n) {
        uint16_t len, type;
        std::memcpy(&len, p + off, 2);
        std::memcpy(&type, p + off + 2, 2);
        if (len < 4 || off + len > n)
            break;
        out.push_back({type & 0x3fff, std::vector<uint8_t>(p + off + 4, p + off + len)});
        off += (len + 3u) & ~3u;
    }
    return out;
}

const attr* find(const std::vector<attr>& v, int type)
{
    for (const attr& a : v)
        if (a.type == type)
            return &a;
    return nullptr;
}

template <typename T>
T as(const attr* a)
{
    T v{};
    std::memcpy(&v, a->payload.data(), std::min(sizeof(T), a->payload.size()));
    return v;
}

void advance_jiffies(unsigned long n, gnet_stats_basic_sync* counter, u64 bytes_per_jiffy)
{
    for (unsigned long k = 0; k < n; k++) {
        _bstats_update(counter, bytes_per_jiffy, 1);
        host_time_advance_ns(1000000000ull / HZ);
        test_nic::run_pending();
    }
}

}  // namespace

TEST(stats, the_nest_holds_basic_queue_and_application_records)
{
    struct row {
        u64 packets;
        bool pkt64;
    };
    for (row r : {row{7, false}, row{0x100000005ull, true}}) {
        gnet_stats_basic_sync b{};
        _bstats_update(&b, 123456789012ull, r.packets);
        gnet_stats_queue q{3, 180, 2, 1, 0};
        u32 app[3] = {1, 2, 3};
        spinlock_t lock;
        spin_lock_init(&lock);
        sk_buff* skb = alloc_skb(512, GFP_KERNEL);
        stats_dump d;
        ASSERT_EQ(gnet_stats_start_copy(skb, TCA_STATS2, &lock, &d, TCA_PAD), 0);
        ASSERT_EQ(gnet_stats_copy_basic(&d, nullptr, &b, true), 0);
        ASSERT_EQ(gnet_stats_copy_queue(&d, nullptr, &q, 4), 0);
        ASSERT_EQ(gnet_stats_copy_app(&d, app, sizeof(app)), 0);
        ASSERT_EQ(gnet_stats_finish_copy(&d), 0);
        EXPECT_TRUE(spin_trylock(&lock)) << "released";
        spin_unlock(&lock);
        auto top = attrs(skb->data, skb->len);
        const attr* nest = find(top, TCA_STATS2);
        ASSERT_NE(nest, nullptr);
        auto in = attrs(nest->payload.data(), nest->payload.size());
        const attr* basic = find(in, TCA_STATS_BASIC);
        ASSERT_NE(basic, nullptr);
        ASSERT_EQ(basic->payload.size(), 16u);
        gnet_stats_basic sb = as<gnet_stats_basic>(basic);
        EXPECT_EQ(sb.bytes, 123456789012ull);
        EXPECT_EQ(sb.packets, u32(r.packets));
        const attr* p64 = find(in, TCA_STATS_PKT64);
        EXPECT_EQ(p64 != nullptr, r.pkt64);
        if (p64) {
            EXPECT_EQ(as<u64>(p64), r.packets);
        }
        const attr* qa = find(in, TCA_STATS_QUEUE);
        ASSERT_NE(qa, nullptr);
        ASSERT_EQ(qa->payload.size(), 20u);
        gnet_stats_queue got = as<gnet_stats_queue>(qa);
        EXPECT_EQ(got.qlen, 4u) << "the given packet count";
        EXPECT_EQ(got.backlog, 180u);
        EXPECT_EQ(got.drops, 2u);
        EXPECT_EQ(got.requeues, 1u);
        const attr* ap = find(in, TCA_STATS_APP);
        ASSERT_NE(ap, nullptr);
        EXPECT_EQ(ap->payload.size(), sizeof(app));
        kfree_skb(skb);
    }
}

TEST(stats, compatibility_records_follow_the_nest)
{
    gnet_stats_basic_sync b{};
    _bstats_update(&b, 1000, 10);
    gnet_stats_queue q{1, 60, 5, 0, 2};
    u32 app[2] = {9, 8};
    sk_buff* skb = alloc_skb(512, GFP_KERNEL);
    stats_dump d;
    ASSERT_EQ(gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, nullptr, &d, TCA_PAD), 0);
    ASSERT_EQ(gnet_stats_copy_basic(&d, nullptr, &b, false), 0);
    ASSERT_EQ(gnet_stats_copy_queue(&d, nullptr, &q, 1), 0);
    ASSERT_EQ(gnet_stats_copy_app(&d, app, sizeof(app)), 0);
    ASSERT_EQ(gnet_stats_finish_copy(&d), 0);
    auto top = attrs(skb->data, skb->len);
    const attr* compat = find(top, TCA_STATS);
    ASSERT_NE(compat, nullptr);
    ASSERT_EQ(compat->payload.size(), 40u);
    tc_stats st = as<tc_stats>(compat);
    EXPECT_EQ(st.bytes, 1000u);
    EXPECT_EQ(st.packets, 10u);
    EXPECT_EQ(st.drops, 5u);
    EXPECT_EQ(st.overlimits, 2u);
    EXPECT_EQ(st.qlen, 1u);
    EXPECT_EQ(st.backlog, 60u);
    const attr* x = find(top, TCA_XSTATS);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->payload, (std::vector<uint8_t>{9, 0, 0, 0, 8, 0, 0, 0}));
    kfree_skb(skb);
}

TEST(stats, a_full_message_fails_the_dump_and_releases_the_lock)
{
    gnet_stats_basic_sync b{};
    spinlock_t lock;
    spin_lock_init(&lock);
    sk_buff* skb = alloc_skb(24, GFP_KERNEL);
    skb_put(skb, unsigned(skb_tailroom(skb)) - 12);
    stats_dump d;
    int rc = gnet_stats_start_copy(skb, TCA_STATS2, &lock, &d, TCA_PAD);
    if (rc == 0)
        rc = gnet_stats_copy_basic(&d, nullptr, &b, false);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(spin_trylock(&lock)) << "released";
    spin_unlock(&lock);
    kfree_skb(skb);
}

TEST(estimator, parameters_out_of_range_are_refused)
{
    struct row {
        std::vector<uint8_t> payload;
    };
    gnet_stats_basic_sync b{};
    rate_estimator* est = nullptr;
    for (const row& r : {row{{0xFD, 3}}, row{{4, 3}}, row{{0, 0}}, row{{0, 31}}, row{{0}}}) {
        std::vector<uint8_t> a(4 + r.payload.size());
        uint16_t len = uint16_t(a.size()), type = 5;
        std::memcpy(a.data(), &len, 2);
        std::memcpy(a.data() + 2, &type, 2);
        std::memcpy(a.data() + 4, r.payload.data(), r.payload.size());
        EXPECT_EQ(gen_new_estimator(&b, nullptr, &est, nullptr, true, reinterpret_cast<nlattr*>(a.data())), -EINVAL);
        EXPECT_EQ(est, nullptr);
    }
}

TEST(estimator, a_constant_rate_closes_an_eighth_of_the_gap_each_second)
{
    gnet_stats_basic_sync b{};
    rate_estimator* est = nullptr;
    std::vector<uint8_t> a = {6, 0, 5, 0, 0, 3, 0, 0};  // interval 0 (1 s), ewma_log 3
    a[0] = 6;
    ASSERT_EQ(gen_new_estimator(&b, nullptr, &est, nullptr, true, reinterpret_cast<nlattr*>(a.data())), 0);
    ASSERT_TRUE(gen_estimator_active(&est));
    // 10 bytes a jiffy: 1000 bytes and 100 packets a second, read just
    // after each expiry (the timer wheel may run a far timer a little late).
    u64 last = 0;
    for (int n = 1; n <= 4; n++) {
        gnet_stats_rate_est64 s{};
        for (int j = 0; j < 150; j++) {
            advance_jiffies(1, &b, 10);
            ASSERT_TRUE(gen_estimator_read(&est, &s));
            if (s.bps != last)
                break;
        }
        last = s.bps;
        double want = 1000.0 * (1.0 - std::pow(7.0 / 8.0, n));
        EXPECT_NEAR(double(s.bps), want, want * 0.1 + 10) << n;
        EXPECT_NEAR(double(s.pps), want / 10, want / 100 + 2) << n;
    }
    // Dumped through the nest: the 32-bit record only.
    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    stats_dump d;
    ASSERT_EQ(gnet_stats_start_copy(skb, TCA_STATS2, nullptr, &d, TCA_PAD), 0);
    ASSERT_EQ(gnet_stats_copy_rate_est(&d, &est), 0);
    ASSERT_EQ(gnet_stats_finish_copy(&d), 0);
    auto in = attrs(find(attrs(skb->data, skb->len), TCA_STATS2)->payload.data(),
                    find(attrs(skb->data, skb->len), TCA_STATS2)->payload.size());
    EXPECT_NE(find(in, TCA_STATS_RATE_EST), nullptr);
    EXPECT_EQ(find(in, TCA_STATS_RATE_EST64), nullptr);
    kfree_skb(skb);
    gen_kill_estimator(&est);
    EXPECT_EQ(est, nullptr);
    EXPECT_FALSE(gen_estimator_active(&est));
    rcu_barrier();
}

TEST(estimator, a_rate_beyond_32_bits_is_capped_and_given_in_full)
{
    gnet_stats_basic_sync b{};
    rate_estimator* est = nullptr;
    std::vector<uint8_t> a = {6, 0, 5, 0, 0, 3, 0, 0};
    ASSERT_EQ(gen_new_estimator(&b, nullptr, &est, nullptr, true, reinterpret_cast<nlattr*>(a.data())), 0);
    // Averages as the timer would leave them after a 6 GB/s run.
    est->avbps = 6000000000ull << 8;
    est->avpps = 4000000ull << 8;
    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    stats_dump d;
    ASSERT_EQ(gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, 0, nullptr, &d, TCA_PAD), 0);
    ASSERT_EQ(gnet_stats_copy_rate_est(&d, &est), 0);
    ASSERT_EQ(gnet_stats_finish_copy(&d), 0);
    auto top = attrs(skb->data, skb->len);
    const attr* nest = find(top, TCA_STATS2);
    ASSERT_NE(nest, nullptr);
    auto in = attrs(nest->payload.data(), nest->payload.size());
    const attr* r32 = find(in, TCA_STATS_RATE_EST);
    const attr* r64 = find(in, TCA_STATS_RATE_EST64);
    ASSERT_NE(r32, nullptr);
    ASSERT_NE(r64, nullptr);
    EXPECT_EQ(as<gnet_stats_rate_est>(r32).bps, 0xFFFFFFFFu);
    EXPECT_EQ(as<gnet_stats_rate_est>(r32).pps, 4000000u);
    EXPECT_EQ(as<gnet_stats_rate_est64>(r64).bps, 6000000000ull);
    EXPECT_EQ(as<tc_stats>(find(top, TCA_STATS)).bps, 0xFFFFFFFFu);
    kfree_skb(skb);
    gen_kill_estimator(&est);
    rcu_barrier();
}

namespace {

std::vector<uint8_t> rate_option(int8_t interval, uint8_t ewma_log)
{
    std::vector<uint8_t> a = {6, 0, 5, 0, uint8_t(interval), ewma_log, 0, 0};
    return a;
}

// One jiffy of virtual time with the softirqs run after it.
void tick()
{
    host_time_advance_ns(1000000000ull / HZ);
    test_nic::run_pending();
}

}  // namespace

// Each period's bytes arrive in one burst half-way between two expiries, so
// every sample holds exactly one burst however coarsely the timer wheel
// rounds a far expiry; the averages must then follow the weighted moving
// average of the burst rate: after k samples, rate · (1 − (1 − 2^−ewma)^k).
TEST(estimator, a_steady_rate_converges_for_every_interval_and_weight)
{
    struct row {
        int8_t interval;
        uint8_t ewma_log;
        u64 bytes;    // per period
        u64 packets;  // per period
        int samples;
    };
    const row rows[] = {
        {-2, 1, 2500, 25, 12},       // 250 ms: 10000 B/s, 100 pkt/s
        {-1, 2, 125000, 100, 20},    // 500 ms: 250 kB/s, 200 pkt/s
        {0, 3, 1000, 10, 40},        // 1 s
        {1, 4, 3000000, 2000, 90},   // 2 s: 1.5 MB/s
        {3, 2, 80000, 800, 16},      // 8 s: 10 kB/s
        {0, 6, 12500000, 8333, 400},  // 1 s, slow weight: 100 Mbit/s
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "interval " << int(r.interval) << " ewma_log " << int(r.ewma_log));
        gnet_stats_basic_sync b{};
        rate_estimator* est = nullptr;
        auto opt = rate_option(r.interval, r.ewma_log);
        ASSERT_EQ(gen_new_estimator(&b, nullptr, &est, nullptr, true, reinterpret_cast<nlattr*>(opt.data())), 0);
        const unsigned long period = (HZ / 4) << (r.interval + 2);
        const double seconds = double(period) / HZ;
        const double bps = double(r.bytes) / seconds, pps = double(r.packets) / seconds;
        const double keep = 1.0 - std::ldexp(1.0, -r.ewma_log);
        unsigned long start = jiffies;
        unsigned long next = est->next_jiffies;
        EXPECT_EQ(next, start + period);
        for (int k = 1; k <= r.samples; k++) {
            // Half a period in, the burst; the expiry follows within the
            // next half period.
            unsigned long burst_at = next - period / 2;
            while (time_before(jiffies, burst_at))
                tick();
            _bstats_update(&b, r.bytes, r.packets);
            int guard = 0;
            while (est->next_jiffies == next && guard++ < int(period))
                tick();
            ASSERT_EQ(est->next_jiffies, next + period) << "sample " << k << " on the grid";
            next = est->next_jiffies;
            gnet_stats_rate_est64 s{};
            ASSERT_TRUE(gen_estimator_read(&est, &s));
            double f = 1.0 - std::pow(keep, k);
            // Each step truncates twice in 1/256 units: the error stays
            // below one unit per second per sample.
            EXPECT_NEAR(double(s.bps), bps * f, 1.0 + k / 128.0) << "sample " << k;
            EXPECT_NEAR(double(s.pps), pps * f, 1.0 + k / 128.0) << "sample " << k;
        }
        // By the last sample the average is within a percent of the rate.
        gnet_stats_rate_est64 s{};
        ASSERT_TRUE(gen_estimator_read(&est, &s));
        EXPECT_NEAR(double(s.bps), bps, bps * 0.01 + 1);
        gen_kill_estimator(&est);
        rcu_barrier();
    }
}

// An expiry that runs late keeps the grid while the next expiry is still
// ahead; once it is due already, the timer restarts one jiffy after the late
// run instead of firing once for every missed period, and the late sample
// counts its whole delta once.
TEST(estimator, a_late_timer_resynchronises_instead_of_catching_up)
{
    struct row {
        unsigned long late;  // jiffies the softirqs are held off past the expiry
        bool resync;
    };
    const unsigned long period = HZ / 4;  // interval −2: 250 ms
    const row rows[] = {
        {period / 2, false},     // next expiry still ahead
        {period - 1, false},     // one jiffy ahead
        {period, true},          // exactly due: resynchronise
        {period * 7 / 2, true},  // three and a half periods missed
        {period * 40, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "late " << r.late);
        gnet_stats_basic_sync b{};
        rate_estimator* est = nullptr;
        auto opt = rate_option(-2, 1);
        ASSERT_EQ(gen_new_estimator(&b, nullptr, &est, nullptr, true, reinterpret_cast<nlattr*>(opt.data())), 0);
        // Two punctual samples of 1000 bytes each.
        for (int k = 0; k < 2; k++) {
            unsigned long next = est->next_jiffies;
            _bstats_update(&b, 1000, 1);
            while (est->next_jiffies == next)
                tick();
        }
        u64 avbps_before = est->avbps;
        unsigned long due = est->next_jiffies;
        while (time_before(jiffies, due))
            tick();
        ASSERT_EQ(est->next_jiffies, due) << "not yet run";
        // The expiry is due; bottom halves stay disabled for `late`
        // jiffies while 1000 bytes arrive.
        _bstats_update(&b, 1000, 1);
        local_bh_disable();
        host_time_advance_ns(r.late * (1000000000ull / HZ));
        EXPECT_EQ(est->next_jiffies, due) << "held off";
        local_bh_enable();
        test_nic::run_pending();
        unsigned long ran_at = jiffies;
        EXPECT_EQ(ran_at, due + r.late);
        // One sample only, carrying the 1000 bytes whole:
        // avbps += ((1000 << 10) >> 1) − (avbps >> 1).
        EXPECT_EQ(est->avbps, avbps_before + ((1000ull << 10) >> 1) - (avbps_before >> 1));
        EXPECT_EQ(est->last_bytes, 3000u);
        unsigned long want = r.resync ? ran_at + 1 : due + period;
        EXPECT_EQ(est->next_jiffies, want);
        // From there every expiry keeps the rule: never early, the next one a
        // period on, or one jiffy after a run that is itself late again. (The
        // wheel may run a timer re-armed while it catches up some jiffies
        // late: such a timer lands in a coarser level.) One expiry per run:
        // a catching-up timer would leave next_jiffies behind now.
        for (int k = 0; k < 4; k++) {
            unsigned long n = est->next_jiffies;
            unsigned guard = 0;
            while (est->next_jiffies == n && guard++ < 4 * period)
                tick();
            ASSERT_NE(est->next_jiffies, n) << "expiry " << k << " ran";
            unsigned long ran = jiffies;
            EXPECT_TRUE(time_after_eq(ran, n)) << "expiry " << k << " not early";
            EXPECT_EQ(est->next_jiffies, time_before(ran, n + period) ? n + period : ran + 1) << "expiry " << k;
            EXPECT_TRUE(time_after(est->next_jiffies, ran)) << "expiry " << k;
        }
        gen_kill_estimator(&est);
        rcu_barrier();
    }
}
