// TCP against lwIP on the impaired wire: the board boots through its
// initcalls (the network core, IPv4 with TCP and the eTSEC driver register
// there) from a tree with the Ethernet controller fixture nodes, and every
// test runs as PID 1. The tick also advances the timekeeper, as the board's
// does: TCP keeps seconds of the monotonic clock (TIME_WAIT's and PAWS's
// timestamp ages), which a tick of jiffies alone would leave at 0.
#include <gtest/gtest.h>

#include <orvek/timekeeping.h>

#include "lib/workqueue_boot.h"

namespace {

void tick_with_clock()
{
    orvek::jiffies = orvek::jiffies + 1;
    orvek::update_wall_time();
    orvek::update_process_times(0);
    orvek::decrementer_set_next_event(orvek::HOST_TB_FREQ / orvek::HZ);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    orvek::host_boot(ORVEK_TCP_WIRE_BOARD, orvek::BOOT_STAGE_INITCALLS);
    int rc = 1;
    wq_boot::run_in_kernel([&rc] {
        orvek::decrementer_event_handler = tick_with_clock;
        orvek::decrementer_set_next_event(orvek::HOST_TB_FREQ / orvek::HZ);
        if (orvek::early_init_dt_verify(const_cast<void*>(orvek::host_dtb()), 0))
            orvek::unflatten_device_tree();
        rc = RUN_ALL_TESTS();
    });
    return rc;
}
