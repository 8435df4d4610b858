// The platform-bus tests' executable: the board boots through its initcalls
// (the driver model's start-up included), a 100 Hz tick is started, and every
// test runs as PID 1.
#include <gtest/gtest.h>

#include <orvek/arch/time.h>
#include <orvek/host/platform.h>
#include <orvek/jiffies.h>
#include <orvek/start.h>
#include <orvek/timer.h>

#include "lib/workqueue_boot.h"

namespace {

constexpr unsigned long TB_PER_TICK = orvek::HOST_TB_FREQ / orvek::HZ;

void tick_handler()
{
    orvek::jiffies = orvek::jiffies + 1;
    orvek::update_process_times(0);
    orvek::decrementer_set_next_event(TB_PER_TICK);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    int rc = 1;
    wq_boot::run_in_kernel([&rc] {
        orvek::decrementer_event_handler = tick_handler;
        orvek::decrementer_set_next_event(TB_PER_TICK);
        rc = RUN_ALL_TESTS();
    });
    return rc;
}
