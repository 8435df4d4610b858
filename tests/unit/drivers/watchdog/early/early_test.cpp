// Watchdogs registered before the core is up: a driver that registers from
// an earlier initcall level is queued (the call returns 0) and registered
// when the core starts, in queue order; one unregistered meanwhile is only
// taken off the queue.
#include <cstring>

#include <gtest/gtest.h>

#include <orvek/init.h>
#include <orvek/watchdog.h>

#include "watchdog_core.h"

namespace {

using namespace orvek;

int early_start(watchdog_device*) { return 0; }
int early_stop(watchdog_device*) { return 0; }

const watchdog_ops early_ops = {.start = early_start, .stop = early_stop};
const watchdog_info early_info = {WDIOF_SETTIMEOUT, 0, "early watchdog"};

watchdog_device early_a = {.info = &early_info, .ops = &early_ops, .timeout = 10};
watchdog_device early_b = {.info = &early_info, .ops = &early_ops, .timeout = 10};
watchdog_device early_gone = {.info = &early_info, .ops = &early_ops, .timeout = 10};
int early_results[3] = {-1, -1, -1};

int register_early_watchdogs()
{
    early_results[0] = watchdog_register_device(&early_a);
    early_results[1] = watchdog_register_device(&early_gone);
    early_results[2] = watchdog_register_device(&early_b);
    // Queued only: no data, no number yet.
    if (early_a.wd_data || early_gone.wd_data)
        early_results[0] = -1000;
    watchdog_unregister_device(&early_gone);
    return 0;
}

}  // namespace

core_initcall(register_early_watchdogs);

namespace {

TEST(WatchdogEarly, QueuedDevicesRegisterWhenTheCoreStarts)
{
    EXPECT_EQ(early_results[0], 0);
    EXPECT_EQ(early_results[1], 0);
    EXPECT_EQ(early_results[2], 0);
    // The queue came first: the Book-E watchdog registers later, at the
    // device level, and takes the next number.
    ASSERT_NE(early_a.wd_data, nullptr);
    ASSERT_NE(early_b.wd_data, nullptr);
    EXPECT_EQ(early_a.id, 0);
    EXPECT_EQ(early_b.id, 1);
    EXPECT_STREQ(dev_name(&early_b.wd_data->dev), "watchdog1");
    EXPECT_EQ(early_gone.wd_data, nullptr);
}

}  // namespace
