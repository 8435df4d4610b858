// The tick of a booted board runs through the clock-event core as on the
// board: the decrementer is the tick device, and each tick advances the
// 64-bit jiffies count and the timekeeper together, past the 32-bit wrap of
// jiffies five minutes after boot.
#include <cstdio>

#include <gtest/gtest.h>

#include <orvek/arch/time.h>
#include <orvek/clockchips.h>
#include <orvek/host/platform.h>
#include <orvek/jiffies.h>
#include <orvek/tick.h>
#include <orvek/timekeeping.h>

#include "lib/debugfs_files.h"
#include "support/own_process.h"
#include "time_internal.h"

namespace {

using namespace orvek;

constexpr u64 TB_PER_TICK = HOST_TB_FREQ / HZ;
constexpr s64 NS_PER_TICK = 1000000000 / HZ;

TEST(BoardTick, TheDecrementerIsTheTickDevice)
{
    clockevent_device* dev = tick_get_device(0)->event_device;
    ASSERT_EQ(dev, &decrementers);
    EXPECT_STREQ(dev->name, "decrementer");
    EXPECT_EQ(dev->event_handler, tick_handle_periodic);
    EXPECT_TRUE(clockevent_state_oneshot(dev)) << "periodic mode emulated on the one-shot device";
}

// Whole ticks of virtual time: the count of jiffies, its low word and the
// monotonic clock move by as many ticks.
void advance_and_check(u64 n)
{
    u64 j0 = get_jiffies_64();
    ktime_t t0 = ktime_get();
    host_time_advance(n * TB_PER_TICK);
    u64 j1 = get_jiffies_64();
    EXPECT_EQ(j1 - j0, n);
    EXPECT_EQ(jiffies, static_cast<unsigned long>(j1));
    EXPECT_EQ(ktime_get() - t0, s64(n) * NS_PER_TICK);
}

TEST(BoardTick, JiffiesAndTheTimekeeperMoveTogether)
{
    for (u64 n : {u64(1), u64(HZ), u64(60 * HZ)}) {
        SCOPED_TRACE(n);
        advance_and_check(n);
    }
}

// Five minutes after boot the low word wraps: the 64-bit count takes the
// carry, and the clock goes on with it. Once in a process (the boot is
// what puts the wrap near).
TEST(BoardTick, TheCountCarriesPastTheWrapOfItsLowWord)
{
    if (test_support::ran_in_own_process())
        return;
    u64 j0 = get_jiffies_64();
    ASSERT_LT(j0, 0x100000000ull) << "booted before the wrap";
    advance_and_check(0x100000000ull - j0 + 2);
    EXPECT_EQ(get_jiffies_64() >> 32, 1u);
    advance_and_check(3 * HZ);
}

// The debugfs file "sleep_time", made at boot, counts sleeps in power-of-two
// bins of seconds; only bins that counted something are shown.
TEST(BoardTick, SleepTimeFileCountsSleepsInPowerOfTwoBins)
{
    timespec64 half = {0, 500000000}, five = {5, 0};
    tk_debug_account_sleep_time(&half);
    tk_debug_account_sleep_time(&five);
    unsigned bin0 = tk_debug_sleep_time_count(0), bin3 = tk_debug_sleep_time_count(3);
    char expected[512];
    std::snprintf(expected, sizeof(expected),
                  "      time (secs)        count\n"
                  "------------------------------\n"
                  "         0 - 1          %4u\n"
                  "         4 - 8          %4u\n",
                  bin0, bin3);
    EXPECT_EQ(debugfs_files::read_text("sleep_time"), expected);
}

}  // namespace
