// The throttle in virtual time: a writer dirtying pages of a file on a test
// device whose writeback completes at a fixed bandwidth.
#include <gtest/gtest.h>

#include <orvek/backing-dev.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/jiffies.h>
#include <orvek/mmzone.h>
#include <orvek/reclaim.h>
#include <orvek/sched.h>
#include <orvek/timer.h>
#include <orvek/vmstat.h>
#include <orvek/writeback.h>

#include "writeback_internal.h"

namespace {

using orvek::current;

constexpr unsigned long BANDWIDTH = 2560;  // pages per second: 10 MB/s
constexpr unsigned long DIRTY_PAGES = 1024;
constexpr unsigned long BACKGROUND_PAGES = 512;

orvek::superblock test_sb;
orvek::inode test_inode;
orvek::address_space test_mapping;

// The device: every tick it completes the writeback of its share of the
// bandwidth, oldest dirty pages first.
struct fixed_rate_device {
    orvek::backing_dev_info* bdi = nullptr;
    orvek::timer tick;
    bool running = false;
    unsigned long carry = 0;
    unsigned long last_run = 0;
    unsigned long completed = 0;
    unsigned long idle_ticks = 0;  // ticks that found nothing to write
};
fixed_rate_device device;

void device_tick(orvek::timer* t)
{
    orvek::bdi_writeback* wb = &device.bdi->wb;
    // By the time passed: a timer may run later than asked.
    device.carry += BANDWIDTH * (orvek::jiffies - device.last_run);
    device.last_run = orvek::jiffies;
    unsigned long n = device.carry / orvek::HZ;
    device.carry %= orvek::HZ;
    unsigned long dirty = static_cast<unsigned long>(orvek::wb_stat(wb, orvek::WB_RECLAIMABLE));
    if (!dirty)
        ++device.idle_ticks;
    n = std::min(n, dirty);
    for (unsigned long i = 0; i < n; ++i) {
        orvek::wb_stat_mod(wb, orvek::WB_RECLAIMABLE, -1);
        orvek::mod_node_page_state(&orvek::contig_page_data, orvek::NR_FILE_DIRTY, -1);
        orvek::wb_writeout_inc(wb);
    }
    device.completed += n;
    if (device.running)
        orvek::mod_timer(t, orvek::jiffies + 1);
}

// One page dirtied, as the page cache accounts it.
void dirty_one_page()
{
    orvek::bdi_writeback* wb = &device.bdi->wb;
    orvek::mod_node_page_state(&orvek::contig_page_data, orvek::NR_FILE_DIRTY, 1);
    orvek::wb_stat_mod(wb, orvek::WB_RECLAIMABLE, 1);
    orvek::wb_stat_mod(wb, orvek::WB_DIRTIED, 1);
    current->nr_dirtied++;
    orvek::bdp_ratelimits++;
}

unsigned long global_dirty() { return orvek::global_node_page_state(orvek::NR_FILE_DIRTY); }

class Throttle : public ::testing::Test {
protected:
    unsigned long saved_bytes = 0, saved_bg_bytes = 0;
    int saved_ratio = 0, saved_bg_ratio = 0;

    void SetUp() override
    {
        saved_bytes = orvek::vm_dirty_bytes;
        saved_bg_bytes = orvek::dirty_background_bytes;
        saved_ratio = orvek::vm_dirty_ratio;
        saved_bg_ratio = orvek::dirty_background_ratio;
        orvek::vm_dirty_bytes = DIRTY_PAGES * 4096;
        orvek::dirty_background_bytes = BACKGROUND_PAGES * 4096;
        orvek::writeback_set_ratelimit();

        ASSERT_EQ(global_dirty(), 0u);
        device = {};
        device.bdi = orvek::bdi_alloc(-1);
        ASSERT_NE(device.bdi, nullptr);
        ASSERT_EQ(orvek::bdi_register(device.bdi, "throttle%d", 1), 0);
        orvek::timer_setup(&device.tick, device_tick, 0);
        test_sb.s_bdi = device.bdi;
        test_inode.i_sb = &test_sb;
        test_mapping.host = &test_inode;
        current->nr_dirtied = 0;
        current->nr_dirtied_pause = 32;
        current->dirty_paused_when = 0;
        orvek::bdp_ratelimits = 0;
        orvek::dirty_throttle_leaks = 0;
    }

    void TearDown() override
    {
        device.running = false;
        orvek::timer_delete_sync(&device.tick);
        orvek::bdi_writeback* wb = &device.bdi->wb;
        long left = static_cast<long>(orvek::wb_stat(wb, orvek::WB_RECLAIMABLE));
        orvek::mod_node_page_state(&orvek::contig_page_data, orvek::NR_FILE_DIRTY, -left);
        test_sb.s_bdi = &orvek::noop_backing_dev_info;
        orvek::bdi_unregister(device.bdi);
        orvek::bdi_put(device.bdi);
        orvek::vm_dirty_bytes = saved_bytes;
        orvek::dirty_background_bytes = saved_bg_bytes;
        orvek::vm_dirty_ratio = saved_ratio;
        orvek::dirty_background_ratio = saved_bg_ratio;
        orvek::writeback_set_ratelimit();
    }

    void start_device()
    {
        device.running = true;
        device.last_run = orvek::jiffies;
        orvek::mod_timer(&device.tick, orvek::jiffies + 1);
    }
};

TEST_F(Throttle, WriterStaysUnderTheLimitAndFollowsTheBandwidth)
{
    start_device();
    const unsigned long start = orvek::jiffies;
    const unsigned long settle = start + 110 * orvek::HZ;
    const unsigned long end = settle + 10 * orvek::HZ;
    unsigned long max_dirty = 0, dirtied_at_settle = 0, dirtied = 0, idle_at_settle = 0;
    int max_budget = 0;
    bool settled = false;
    while (orvek::time_before(orvek::jiffies, end)) {
        dirty_one_page();
        ++dirtied;
        ASSERT_EQ(orvek::balance_dirty_pages_ratelimited_flags(&test_mapping, 0), 0);
        max_dirty = std::max(max_dirty, global_dirty());
        max_budget = std::max(max_budget, current->nr_dirtied_pause);
        if (!settled && !orvek::time_before(orvek::jiffies, settle)) {
            settled = true;
            dirtied_at_settle = dirtied;
            idle_at_settle = device.idle_ticks;
        }
    }
    unsigned long elapsed = orvek::jiffies - settle;
    unsigned long rate = (dirtied - dirtied_at_settle) * orvek::HZ / elapsed;
    orvek::bdi_writeback* wb = &device.bdi->wb;

    // The count is looked at again only after the pages of the budget
    // handed out: it may pass the limit by that much, no more.
    EXPECT_LE(max_dirty, DIRTY_PAGES + unsigned(max_budget));
    EXPECT_LE(max_budget, 256);
    // Once settled the device never runs dry, and the writer dirties at
    // the device's rate.
    EXPECT_EQ(device.idle_ticks, idle_at_settle);
    EXPECT_NEAR(double(rate), double(BANDWIDTH), BANDWIDTH * 0.05) << rate;
    EXPECT_NEAR(double(wb->avg_write_bandwidth), double(BANDWIDTH), BANDWIDTH * 0.05);
    EXPECT_NEAR(double(wb->balanced_dirty_ratelimit), double(BANDWIDTH), BANDWIDTH * 0.05);
    // The rate limit left the initial 100 MB/s for the balanced rate. It
    // steps only while the dirty count is on the side that calls for the
    // step, so how far it has come depends on the history of the count.
    EXPECT_LT(wb->dirty_ratelimit, orvek::INIT_BW * 3 / 4);
    EXPECT_GE(wb->dirty_ratelimit, BANDWIDTH);
    // It sat between the background threshold and the limit.
    EXPECT_GT(global_dirty(), (DIRTY_PAGES + BACKGROUND_PAGES) / 2 - 64);
}

// The throttle's decision in one state: whether the call without the flag
// slept, and what the call with the flag returned, from the same state.
struct outcome {
    int nowait_ret;
    bool slept;
};

outcome throttle_once(unsigned long pages)
{
    orvek::bdi_writeback* wb = &device.bdi->wb;
    auto reset = [&] {
        current->nr_dirtied = static_cast<int>(pages);
        current->nr_dirtied_pause = 1;
        current->dirty_paused_when = 0;
        wb->bw_time_stamp = orvek::jiffies;  // no estimate update in between
        wb->dirty_exceeded = 0;
        orvek::bdp_ratelimits = 0;
    };
    reset();
    device.bdi->last_bdp_sleep = 0;
    int ret = orvek::balance_dirty_pages_ratelimited_flags(&test_mapping, orvek::DIRTY_THROTTLE_NOWAIT);
    EXPECT_EQ(device.bdi->last_bdp_sleep, 0u) << "a call with the flag never sleeps";
    reset();
    unsigned long before = orvek::jiffies;
    device.bdi->last_bdp_sleep = 0;
    EXPECT_EQ(orvek::balance_dirty_pages_ratelimited_flags(&test_mapping, 0), 0);
    bool slept = device.bdi->last_bdp_sleep != 0;
    EXPECT_EQ(slept, orvek::jiffies != before);
    return {ret, slept};
}

TEST_F(Throttle, NowaitFailsExactlyWhenAPauseIsDue)
{
    int pauses = 0, free_runs = 0;
    // Up to the set point: there the rate is never 0, so the call without
    // the flag returns after one sleep even though nothing is written.
    const unsigned long setpoint = ((DIRTY_PAGES + BACKGROUND_PAGES) / 2 + DIRTY_PAGES) / 2;
    for (unsigned long level = 0; level <= setpoint; level += 16) {
        for (unsigned long pages : {1ul, 8ul, 64ul, 512ul}) {
            long delta = static_cast<long>(level) - static_cast<long>(global_dirty());
            orvek::mod_node_page_state(&orvek::contig_page_data, orvek::NR_FILE_DIRTY, delta);
            orvek::wb_stat_mod(&device.bdi->wb, orvek::WB_RECLAIMABLE, delta);
            outcome o = throttle_once(pages);
            EXPECT_EQ(o.nowait_ret == -EAGAIN, o.slept) << "dirty " << level << " pages " << pages;
            EXPECT_TRUE(o.nowait_ret == 0 || o.nowait_ret == -EAGAIN);
            (o.slept ? pauses : free_runs)++;
        }
    }
    // Both sides were reached: below the free-run ceiling nothing sleeps,
    // above it large batches do.
    EXPECT_GT(pauses, 0);
    EXPECT_GT(free_runs, 0);
}

TEST_F(Throttle, BelowTheFreeRunCeilingOnlyTheBudgetIsReset)
{
    for (int i = 0; i < 100; ++i)
        dirty_one_page();
    current->nr_dirtied_pause = 0;
    device.bdi->last_bdp_sleep = 0;
    unsigned long before = orvek::jiffies;
    EXPECT_EQ(orvek::balance_dirty_pages_ratelimited_flags(&test_mapping, orvek::DIRTY_THROTTLE_NOWAIT), 0);
    EXPECT_EQ(current->nr_dirtied, 0);
    // The square root of the distance to the threshold: 2^(log2(924) / 2).
    EXPECT_EQ(current->nr_dirtied_pause, 16);
    EXPECT_EQ(current->dirty_paused_when, before);
    EXPECT_EQ(device.bdi->last_bdp_sleep, 0u);
    EXPECT_EQ(device.bdi->wb.dirty_exceeded, 0);
}

TEST_F(Throttle, ADeviceWithoutWritebackNeverThrottles)
{
    test_sb.s_bdi = &orvek::noop_backing_dev_info;
    EXPECT_EQ(orvek::inode_to_bdi(nullptr), &orvek::noop_backing_dev_info);
    EXPECT_EQ(orvek::noop_backing_dev_info.capabilities, 0u);
    orvek::mod_node_page_state(&orvek::contig_page_data, orvek::NR_FILE_DIRTY, 4 * DIRTY_PAGES);
    current->nr_dirtied = 1000;
    EXPECT_EQ(orvek::balance_dirty_pages_ratelimited_flags(&test_mapping, orvek::DIRTY_THROTTLE_NOWAIT), 0);
    EXPECT_EQ(current->nr_dirtied, 1000) << "not even looked at";
    orvek::mod_node_page_state(&orvek::contig_page_data, orvek::NR_FILE_DIRTY, -4 * long(DIRTY_PAGES));
}

TEST_F(Throttle, CompletionAgingStopsOnceDecayedAndRestarts)
{
    orvek::wb_domain* dom = &orvek::global_wb_domain;
    orvek::wb_writeout_inc(&device.bdi->wb);
    EXPECT_NE(dom->period_time, 0u);
    // Each period halves the events: a few dozen periods of 3 s decay them.
    orvek::msleep(100 * 3000);
    EXPECT_EQ(dom->period_time, 0u);
    orvek::wb_writeout_inc(&device.bdi->wb);
    EXPECT_EQ(dom->period_time, orvek::jiffies + orvek::VM_COMPLETIONS_PERIOD_LEN);
}

TEST_F(Throttle, PagesOfExitedTasksAndOfOtherTasksAreCharged)
{
    // Pages left by exited tasks fill the budget of a live one first.
    current->nr_dirtied = 0;
    current->nr_dirtied_pause = 32;
    orvek::dirty_throttle_exit_leak(10);
    EXPECT_EQ(orvek::balance_dirty_pages_ratelimited_flags(&test_mapping, 0), 0);
    EXPECT_EQ(current->nr_dirtied, 10);
    EXPECT_EQ(orvek::dirty_throttle_leaks, 0u);
    orvek::dirty_throttle_exit_leak(100);
    current->dirty_paused_when = 0;
    EXPECT_EQ(orvek::balance_dirty_pages_ratelimited_flags(&test_mapping, 0), 0);
    EXPECT_EQ(orvek::dirty_throttle_leaks, 78u);
    EXPECT_EQ(current->nr_dirtied, 0) << "the full budget reached the check";
    EXPECT_EQ(current->dirty_paused_when, orvek::jiffies);
    orvek::dirty_throttle_leaks = 0;

    // Many tasks dirtying a little each: the CPU's count sends the next
    // one to the check.
    current->nr_dirtied = 1;
    current->nr_dirtied_pause = 32;
    current->dirty_paused_when = 0;
    orvek::bdp_ratelimits = orvek::ratelimit_pages;
    EXPECT_EQ(orvek::balance_dirty_pages_ratelimited_flags(&test_mapping, 0), 0);
    EXPECT_EQ(orvek::bdp_ratelimits, 0u);
    EXPECT_EQ(current->nr_dirtied, 0);
    EXPECT_EQ(current->dirty_paused_when, orvek::jiffies);
}

TEST_F(Throttle, NodeAndBackgroundChecksFollowTheDirtyCount)
{
    orvek::pglist_data* pgdat = orvek::first_online_pgdat();
    orvek::bdi_writeback* wb = &device.bdi->wb;
    EXPECT_TRUE(orvek::node_dirty_ok(pgdat));
    EXPECT_FALSE(orvek::wb_over_bg_thresh(wb));
    // Above the background threshold of 512 pages.
    orvek::mod_node_page_state(pgdat, orvek::NR_FILE_DIRTY, 513);
    EXPECT_TRUE(orvek::wb_over_bg_thresh(wb));
    EXPECT_TRUE(orvek::node_dirty_ok(pgdat));
    // One node: its share is the whole limit of 1024 pages, less the
    // rounding of one page of dirtyable memory.
    orvek::mod_node_page_state(pgdat, orvek::NR_WRITEBACK, 511);
    EXPECT_FALSE(orvek::node_dirty_ok(pgdat));
    orvek::mod_node_page_state(pgdat, orvek::NR_WRITEBACK, -2);
    EXPECT_TRUE(orvek::node_dirty_ok(pgdat));
    orvek::mod_node_page_state(pgdat, orvek::NR_WRITEBACK, -509);
    orvek::mod_node_page_state(pgdat, orvek::NR_FILE_DIRTY, -513);
}

TEST_F(Throttle, BandwidthAfterALongGapIsTheRateOverTheGap)
{
    orvek::bdi_writeback* wb = &device.bdi->wb;
    // 5120 pages written over 1000 jiffies: 512 pages per second, for both
    // the estimate and its smoothed form.
    wb->written_stamp = static_cast<unsigned long>(orvek::wb_stat(wb, orvek::WB_WRITTEN));
    orvek::wb_stat_mod(wb, orvek::WB_WRITTEN, 5120);
    wb->bw_time_stamp = orvek::jiffies - 1000;
    orvek::wb_update_bandwidth(wb);
    EXPECT_EQ(wb->write_bandwidth, 512u);
    EXPECT_EQ(wb->avg_write_bandwidth, 512u);
    EXPECT_EQ(wb->bw_time_stamp, orvek::jiffies);
    EXPECT_EQ(wb->dirty_ratelimit, orvek::INIT_BW) << "the rate limit is left alone";

    // Within the averaging period the new rate is blended in.
    orvek::wb_stat_mod(wb, orvek::WB_WRITTEN, 2048);
    wb->bw_time_stamp = orvek::jiffies - 256;
    orvek::wb_update_bandwidth(wb);
    // (2048 * 100 + 512 * 256) >> 9
    EXPECT_EQ(wb->write_bandwidth, 656u);
    EXPECT_EQ(wb->avg_write_bandwidth, 512u) << "the smoothed rate waits for a sustained move";
}

}  // namespace
