// Rate precomputation against exact division, and the mini-qdisc pair's
// alternating records.
#include "sched_support.h"

#include <orvek/rcupdate.h>

using namespace orvek;
using namespace schedtest;

// Checks that (len * mult) >> shift gives the nanoseconds a length takes at a rate, by comparing
// it with a floating-point division, and that a rate of 0 gives the neutral pair 1 and 0. The
// mini-qdisc test further down swaps filter lists in and follows which of the two records is
// published and whether the other may be reused.
TEST(rate, the_multiplier_and_shift_give_the_time_of_a_length)
{
    struct row {
        u32 conf_rate;
        uint64_t rate64;
    };
    for (row r : {row{125000000, 0}, row{1250000, 0}, row{1000, 0}, row{1, 0}, row{1000, 5000000000ull},
                  row{0xFFFFFFFF, 0}, row{125000, 125}}) {
        SCOPED_TRACE(r.conf_rate);
        // Of the link layer byte 0x31 only the low four bits are expected in the result, which
        // gives 1.
        tc_ratespec spec{.cell_log = 0, .linklayer = 0x31, .overhead = 8, .cell_align = 0, .mpu = 64,
                         .rate = r.conf_rate};
        psched_ratecfg cfg;
        psched_ratecfg_precompute(&cfg, &spec, r.rate64);
        // The larger of the two rates counts: {1000, 5000000000} runs at the 64-bit rate, while
        // {125000, 125} stays at 125000.
        uint64_t rate = std::max<uint64_t>(r.conf_rate, r.rate64);
        EXPECT_EQ(cfg.rate_bytes_ps, rate);
        EXPECT_EQ(cfg.linklayer, 1u);
        EXPECT_EQ(cfg.overhead, 8u);
        EXPECT_EQ(cfg.mpu, 64u);
        // A set top bit means the multiplier uses all 32 bits, which the error bound below relies
        // on.
        EXPECT_TRUE(cfg.mult & (1u << 31)) << "as precise as 32 bits allow";
        for (uint64_t len : {64ull, 1500ull, 65536ull}) {
            // Exact: len * 1e9 / rate nanoseconds; the multiply-and-shift is
            // within one part in 2^31 of it, plus the truncation.
            double exact = double(len) * 1e9 / double(rate);
            // The product fits in 64 bits: 65536 times a 32-bit multiplier stays below 2^48.
            double got = double((len * cfg.mult) >> cfg.shift);
            EXPECT_NEAR(got, exact, exact / double(1u << 30) + 1.0) << len;
        }
    }
    tc_ratespec gig{.rate = 125000000};
    psched_ratecfg cfg;
    psched_ratecfg_precompute(&cfg, &gig, 0);
    // At 125000000 bytes per second a byte takes 8 ns, a power of two, so 1500 bytes give exactly
    // 12000.
    EXPECT_EQ((1500ull * cfg.mult) >> cfg.shift, 12000u);
    tc_ratespec none{};
    psched_ratecfg_precompute(&cfg, &none, 0);
    EXPECT_EQ(cfg.mult, 1u);
    EXPECT_EQ(cfg.shift, 0u);
    psched_ppscfg pps;
    psched_ppscfg_precompute(&pps, 1000);
    // At 1000 packets per second each takes 1000000 ns, so five take 5000000.
    EXPECT_EQ((5ull * pps.mult) >> pps.shift, 5000000u);
    psched_ppscfg_precompute(&pps, 0);
    EXPECT_EQ(pps.mult, 1u);
    EXPECT_EQ(pps.shift, 0u);
}

TEST(mini_qdisc, swaps_alternate_the_records_and_retire_the_old_one)
{
    nic n({.open = false});
    Qdisc* q = qdisc_create_dflt(n.txq(), &pfifo_fast_ops, TC_H_ROOT, nullptr);
    ASSERT_NE(q, nullptr);
    mini_qdisc* published = nullptr;
    mini_qdisc_pair pair{};
    mini_qdisc_pair_init(&pair, q, &published);
    mini_qdisc_pair_block_init(&pair, nullptr);
    // Both records point at the counters of q, so either one can be published without moving
    // statistics.
    EXPECT_EQ(pair.miniq[0].cpu_qstats, q->cpu_qstats);
    EXPECT_EQ(pair.miniq[1].cpu_bstats, q->cpu_bstats);
    // These addresses serve only as distinct values to compare; no filter lies behind them.
    auto* head1 = reinterpret_cast<tcf_proto*>(0x1000);
    auto* head2 = reinterpret_cast<tcf_proto*>(0x2000);
    mini_qdisc_pair_swap(&pair, head1);
    EXPECT_EQ(published, &pair.miniq[0]);
    mini_qdisc_pair_swap(&pair, head2);
    EXPECT_EQ(published, &pair.miniq[1]);
    EXPECT_FALSE(poll_state_synchronize_rcu(pair.miniq[0].rcu_state)) << "retired, not yet reusable";
    // The third swap reuses the first record once a grace period passed.
    mini_qdisc_pair_swap(&pair, head1);
    EXPECT_EQ(published, &pair.miniq[0]);
    EXPECT_EQ(pair.miniq[0].filter_list, head1);
    // Swapping in nullptr publishes no record at all and retires record 0, which was the live one.
    mini_qdisc_pair_swap(&pair, nullptr);
    EXPECT_EQ(published, nullptr);
    EXPECT_FALSE(poll_state_synchronize_rcu(pair.miniq[0].rcu_state)) << "the last record was retired";
    // The instance goes last, after nothing is published, because the records still point at its
    // counters.
    qdisc_put(q);
}
