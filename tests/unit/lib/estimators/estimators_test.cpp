// Queue limits, windowed min/max, flexible proportions and interrupt
// moderation.
#include <gtest/gtest.h>

#include <orvek/dim.h>
#include <orvek/dynamic_queue_limits.h>
#include <orvek/flex_proportions.h>
#include <orvek/jiffies.h>
#include <orvek/timekeeping.h>
#include <orvek/win_minmax.h>

// Monotonic time follows the tick counter the tests advance (see test.cmake).
extern "C" orvek::ktime_t __wrap__ZN5orvek9ktime_getEv()
{
    // Converting the tick count to ktime_t first keeps the product in that type. With HZ at 100
    // one tick is 10000000 ns, the 10 ms that the moderation tests below count on.
    return orvek::ktime_t(orvek::jiffies) * (1000000000 / orvek::HZ);
}

#include "../workqueue_boot.h"

namespace {

// ---- dql -------------------------------------------------------------------

TEST(Dql, StarvationRaisesTheLimit)
{
    // The limit starts at 0, so 3000 queued objects exceed it. Completing them all leaves the
    // queue starved, and the limit grows by the 3000 completed.
    orvek::dql d;
    orvek::dql_init(&d, 10);
    EXPECT_EQ(d.limit_max, 0x70000000u);
    orvek::dql_queued(&d, 3000);
    orvek::dql_completed(&d, 3000);  // over the limit, nothing left in progress
    EXPECT_EQ(d.limit, 3000u);
    EXPECT_EQ(orvek::dql_avail(&d), 3000);
}

TEST(Dql, ScriptedCompletionsAdaptTheLimit)
{
    // The clock is set before dql_init so that the hold time of 5 ticks is counted from a known
    // start.
    orvek::jiffies = 1000;
    orvek::dql d;
    orvek::dql_init(&d, 5);
    // Start-up: two starved rounds grow the limit.
    orvek::dql_queued(&d, 1000);
    orvek::dql_completed(&d, 1000);
    EXPECT_EQ(d.limit, 1000u);
    orvek::dql_queued(&d, 1500);
    // The 1500 exceed the limit of 1000 and nothing stays in progress, so the limit rises by 1500
    // to 2500.
    orvek::dql_completed(&d, 1500);
    EXPECT_EQ(d.limit, 2500u);
    // Busy with slack: 2000 more queued than the 400 completed each time.
    orvek::dql_queued(&d, 2400);
    orvek::dql_completed(&d, 400);  // first busy round: no previous in progress
    for (int k = 0; k < 3; ++k) {
        orvek::dql_queued(&d, 400);
        orvek::dql_completed(&d, 400);
        EXPECT_EQ(d.limit, 2500u) << "before the hold time";
    }
    unsigned slack = d.min_slack;
    // Slack is the limit less twice what one round completes: 2500 - 2 * 400 = 1700.
    EXPECT_EQ(slack, 2500u - 800u);
    // Six ticks are more than the hold time of 5, so the next completion may lower the limit, here
    // by 1700 to 800.
    orvek::jiffies_64 += 6;
    orvek::dql_queued(&d, 400);
    orvek::dql_completed(&d, 400);
    EXPECT_EQ(d.limit, 2500u - slack);  // dropped by the smallest slack seen
    // The minimum goes back to the largest unsigned value, so that the next hold period finds its
    // own smallest slack.
    EXPECT_EQ(d.min_slack, 0xffffffffu);
}

TEST(Dql, LimitStaysWithinItsBounds)
{
    orvek::dql d;
    orvek::dql_init(&d, 1);
    // The cap is lowered after dql_init, which sets it to its default. The growth by 5000 is then
    // cut to 2000.
    d.limit_max = 2000;
    orvek::dql_queued(&d, 5000);
    orvek::dql_completed(&d, 5000);
    EXPECT_EQ(d.limit, 2000u);
}

TEST(Dql, CompletingMoreThanInFlightIsFatal)
{
    orvek::dql d;
    orvek::dql_init(&d, 1);
    orvek::dql_queued(&d, 10);
    // One object more than the 10 queued is enough. The statement runs in a child process, so the
    // parent survives to go on with the other tests.
    EXPECT_DEATH(orvek::dql_completed(&d, 11), "");
}

// ---- windowed min/max ------------------------------------------------------

TEST(Minmax, RunningMaximum)
{
    // The window is 100 ticks wide, and the reset puts the value 10 at time 0 into the samples.
    orvek::minmax m;
    orvek::minmax_reset(&m, 0, 10);
    EXPECT_EQ(orvek::minmax_running_max(&m, 100, 10, 10), 10u);  // equal: all samples take the new time
    EXPECT_EQ(m.s[2].t, 10u);
    EXPECT_EQ(orvek::minmax_running_max(&m, 100, 20, 5), 10u);
    EXPECT_EQ(orvek::minmax_running_max(&m, 100, 60, 7), 10u);
    // The maximum 10 was last stamped at time 10, so at 115 it is 105 old and outside the window.
    // The 7 seen at 60 is the best one left, ahead of the new 6.
    EXPECT_EQ(orvek::minmax_running_max(&m, 100, 115, 6), 7u);  // the best left the window
    EXPECT_EQ(orvek::minmax_running_max(&m, 100, 400, 1), 1u);  // a whole window later: reset
    EXPECT_EQ(m.s[0].t, 400u);
}

TEST(Minmax, RunningMinimum)
{
    // This mirrors the maximum test: 40 at time 20 becomes the minimum at once, and at 125 it is
    // 105 old, so the 45 kept from time 50 replaces it.
    orvek::minmax m;
    orvek::minmax_reset(&m, 0, 50);
    EXPECT_EQ(orvek::minmax_running_min(&m, 100, 10, 60), 50u);
    EXPECT_EQ(orvek::minmax_running_min(&m, 100, 20, 40), 40u);
    EXPECT_EQ(orvek::minmax_running_min(&m, 100, 50, 45), 40u);
    EXPECT_EQ(orvek::minmax_running_min(&m, 100, 125, 70), 45u);
}

// ---- flexible proportions --------------------------------------------------

TEST(Fprop, PeriodsAgeCounts)
{
    orvek::fprop_global g;
    ASSERT_EQ(orvek::fprop_global_init(&g, orvek::gfp_t{}), 0);
    // A fresh global count holds a single event, too few to age, so no new period begins.
    EXPECT_FALSE(orvek::fprop_new_period(&g, 1));
    g.aged_events = 1000;
    EXPECT_TRUE(orvek::fprop_new_period(&g, 1));
    EXPECT_EQ(g.aged_events, 500);
    // Each period halves the count, and 64 of them clear it. A shift by 64 would be undefined for
    // a 64-bit value, so this edge is worth its own check.
    EXPECT_TRUE(orvek::fprop_new_period(&g, 64));
    EXPECT_EQ(g.aged_events, 0);
}

TEST(Fprop, LocalCountsCatchUpAndFractions)
{
    orvek::fprop_global g;
    orvek::fprop_global_init(&g, orvek::gfp_t{});
    orvek::fprop_local_percpu a, b;
    orvek::fprop_local_init_percpu(&a, orvek::gfp_t{});
    orvek::fprop_local_init_percpu(&b, orvek::gfp_t{});
    unsigned long num, den;
    orvek::fprop_fraction_percpu(&g, &b, &num, &den);
    EXPECT_EQ(num, 0u);
    // The denominator is 1 even though b has counted nothing, so a caller can divide by it.
    EXPECT_EQ(den, 1u);
    // A maximum of 1024 stands for the whole, so this addition is not capped.
    orvek::__fprop_add_percpu_max(&g, &a, 1024, 800);
    EXPECT_EQ(a.aged_events, 800);
    // Only the period number moves here, not the global count. The local count catches up when it
    // is next read: 800 >> 3 = 100.
    g.period_count += 3;  // three periods behind
    orvek::fprop_fraction_percpu(&g, &a, &num, &den);
    EXPECT_EQ(num, 100u);
    // Another 32 periods halve the remaining 100 events down to nothing.
    g.period_count += 32;
    orvek::fprop_fraction_percpu(&g, &a, &num, &den);
    EXPECT_EQ(num, 0u);
}

TEST(Fprop, CappedAddition)
{
    orvek::fprop_global g;
    orvek::fprop_global_init(&g, orvek::gfp_t{});
    orvek::fprop_local_percpu a, b;
    orvek::fprop_local_init_percpu(&a, orvek::gfp_t{});
    orvek::fprop_local_init_percpu(&b, orvek::gfp_t{});
    orvek::__fprop_add_percpu_max(&g, &a, 1024, 600);
    orvek::__fprop_add_percpu_max(&g, &b, 1024, 399);  // with the initial 1: 1000 in all
    orvek::__fprop_add_percpu_max(&g, &a, 512, 50);   // above half already: nothing
    EXPECT_EQ(a.aged_events, 600);
    orvek::__fprop_add_percpu_max(&g, &b, 512, 1000);  // just enough to reach half
    unsigned long num, den;
    orvek::fprop_fraction_percpu(&g, &b, &num, &den);
    // The share is compared by cross-multiplying, which avoids rounding in a division. 601 of 1202
    // events is exactly half, so both sides come to 615424.
    EXPECT_GE(num * 1024, den * 512);
    EXPECT_EQ(b.aged_events, 601);  // t = 1000 * 512 - 399 * 1024 = 103424; / 512 rounded up = 202
}

// ---- interrupt moderation --------------------------------------------------

TEST(Dim, ProfileTables)
{
    orvek::dim_moderation m = orvek::net_dim_get_def_tx_moderation(1);
    EXPECT_EQ(m.wait_usec, 8);
    EXPECT_EQ(m.wait_packets, 64);
    EXPECT_EQ(m.period_mode, 1);
    m = orvek::net_dim_get_rx_moderation(0, 4);
    EXPECT_EQ(m.wait_usec, 256);
    EXPECT_EQ(m.wait_packets, 256);
}

TEST(Dim, Rates)
{
    // The two samples are 2 ms apart, so every rate is half the count: 300 packets give 150 per ms
    // and 64 events give 32. The percentage is 64 * 100 / 32 = 200.
    orvek::dim_counters a = {0, 0, 0, 0, 0}, b = {2000000, 300, 30000, 64, 128};
    orvek::dim_rates r;
    ASSERT_TRUE(orvek::dim_calc_stats(&a, &b, &r));
    EXPECT_EQ(r.packets_per_ms, 150);
    EXPECT_EQ(r.bytes_per_ms, 15000);
    EXPECT_EQ(r.events_per_ms, 32);
    EXPECT_EQ(r.completions_per_ms, 64);
    EXPECT_EQ(r.completions_per_event_pct, 200);
    // 999 ns is less than one whole microsecond, too short an interval to compute rates from.
    b.time_ns = 999;
    EXPECT_FALSE(orvek::dim_calc_stats(&a, &b, &r));
}

// Feeds net_dim() with running totals, as a driver would. The counters only ever grow, since the
// rates come from the difference between two samples.
class NetDim : public ::testing::Test {
protected:
    void SetUp() override
    {
        wq_boot::boot_to_workqueues();  // a new profile is applied by a work item
        // The reset has to come before INIT_WORK, because assigning the whole structure afterwards
        // would wipe the prepared work item.
        d_ = {};
        orvek::INIT_WORK(&d_.work, [](orvek::work_struct*) {});
        orvek::jiffies = 0;
    }
    // The work item lives inside the fixture, so it must not be pending or running when the
    // fixture goes away.
    void TearDown() override { orvek::cancel_work_sync(&d_.work); }
    // The sample is stamped with the current tick, so a test has to move the clock before it calls
    // this.
    void feed()
    {
        counters_.time_ns = orvek::ktime_get();
        orvek::net_dim(&d_, counters_);
    }
    // One measurement of 64 events over 10 ms with the given byte count.
    void measure(unsigned bytes)
    {
        // The cast keeps the event counter at 16 bits, so that it wraps instead of growing past
        // them.
        counters_.events = orvek::u16(counters_.events + 64);
        counters_.bytes += bytes;
        counters_.packets += bytes / 100;
        orvek::jiffies_64 += 1;
        feed();
        // The work function is empty, so the step a driver's handler would take, asking for a new
        // measurement, is done here. The next call then only takes a start sample, and the one
        // after it measures.
        if (d_.state == orvek::apply_profile)
            d_.state = orvek::start_measure;
    }
    orvek::dim d_;
    orvek::dim_counters counters_{};
};

TEST_F(NetDim, FewerThan64EventsDoNothing)
{
    feed();
    EXPECT_EQ(d_.state, orvek::measuring);
    counters_.events = 63;
    orvek::jiffies = 1;
    feed();
    EXPECT_EQ(d_.state, orvek::measuring);
    // No rates are stored with 63 events, as no decision has been made. The 64th event then yields
    // 1000 bytes over 10 ms, which is 100 per ms.
    EXPECT_EQ(d_.prev_rates.events_per_ms, 0);
    counters_.events = 64;
    counters_.bytes = 1000;
    feed();
    EXPECT_EQ(d_.prev_rates.bytes_per_ms, 100);  // the 64th event decided
}

TEST_F(NetDim, EqualRatesWhileParkedChangeNothing)
{
    measure(0);  // start
    // 10000 bytes in 10 ms are 1000 per ms against a previous rate of 0, which counts as better.
    measure(10000);
    orvek::dim_rates before = d_.prev_rates;
    orvek::u8 tuning = d_.tuning;
    ASSERT_EQ(tuning, orvek::going_right);  // better rates left parking
    d_.tuning = orvek::parked_on_top;
    measure(10000);
    EXPECT_EQ(d_.tuning, orvek::parked_on_top);
    EXPECT_EQ(d_.prev_rates.bytes_per_ms, before.bytes_per_ms);
}

TEST_F(NetDim, WalkingRightParksOnTopAtTheEdge)
{
    measure(0);
    unsigned bytes = 1000;
    // The loop stops once profile 4, the last one, is reached and parked on. The bound of 20 ends
    // it if that never happens, and the bytes of all 20 rounds add up to 2097150000, which still
    // fits 32 unsigned bits.
    for (int k = 0; k < 20 && !(d_.tuning == orvek::parked_on_top && d_.profile == 4); ++k) {
        bytes *= 2;  // always better
        measure(bytes);
    }
    EXPECT_EQ(d_.profile, 4);
    EXPECT_EQ(d_.tuning, orvek::parked_on_top);
}

TEST(RdmaDim, SameRatesWithFewCompletionsPerEventResetTheProfile)
{
    wq_boot::boot_to_workqueues();
    orvek::dim d = {};
    orvek::INIT_WORK(&d.work, [](orvek::work_struct*) {});
    d.tuning = orvek::going_right;
    d.profile = 1;
    // These are the rates the loop below will produce: 30 completions in 10 ms are 3 per ms, 64
    // events are 6.4 rounded up to 7, and 3 * 100 / 7 is 42.
    d.prev_rates.completions_per_ms = 3;  // rates that stay the same
    d.prev_rates.completions_per_event_pct = 42;
    orvek::jiffies = 0;
    orvek::rdma_dim(&d, 0);  // starts measuring
    EXPECT_EQ(d.state, orvek::measuring);
    orvek::jiffies = 1;  // the 64 events take 10 ms
    for (int k = 0; k < 64; ++k)
        orvek::rdma_dim(&d, k < 30 ? 1 : 0);  // 30 completions: 3 per ms, 7 events per ms
    EXPECT_EQ(d.prev_rates.completions_per_ms, 3);
    EXPECT_EQ(d.prev_rates.completions_per_event_pct, 42);
    EXPECT_EQ(d.profile, 0) << "42 per cent is at most 50 x profile";
    EXPECT_EQ(d.state, orvek::apply_profile);
    // A true result means the item was still pending. Cancelling it is also needed because d is a
    // local variable.
    EXPECT_TRUE(orvek::cancel_work_sync(&d.work));  // the work was queued
}

TEST(RdmaDim, MeasurementSpansTheWrapOfTheEventCounter)
{
    // INIT_WORK is left out because the profile does not change here. No work is queued, and the
    // state ends at measuring.
    orvek::dim d = {};
    d.current.events = 65500;  // the 16-bit counter wraps within the measurement
    orvek::jiffies = 0;
    orvek::rdma_dim(&d, 0);  // starts measuring at event 65501
    ASSERT_EQ(d.start.events, 65501);
    orvek::jiffies = 1;
    for (int k = 0; k < 63; ++k)
        orvek::rdma_dim(&d, 1);
    EXPECT_EQ(d.start.events, 65501) << "decided before 64 events";
    // The counter now reads 29, and 29 - 65501 taken modulo 65536 is 64. The 64 completions in 10
    // ms round up to 7 per ms.
    orvek::rdma_dim(&d, 1);  // the 64th event, counted across the wrap
    EXPECT_EQ(d.start.events, d.current.events) << "no decision after 64 events";
    EXPECT_EQ(d.prev_rates.completions_per_ms, 7);
    EXPECT_EQ(d.state, orvek::measuring);
}

}  // namespace
