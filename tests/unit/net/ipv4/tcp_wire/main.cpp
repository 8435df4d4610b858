// TCP against lwIP on the impaired wire: the board boots through its
// initcalls (the network core, IPv4 with TCP and the eTSEC driver register
// there) from a tree with the Ethernet controller fixture nodes, and every
// test runs as PID 1. Time is kept as on the board: the timekeeper reads
// the timebase (TCP's clock, its RTT samples and RACK's send times, is
// then finer than a tick; on the tick-driven clock a retransmission and
// the segments it is compared with share one timestamp), and the tick
// advances it (TCP keeps seconds of the monotonic clock: TIME_WAIT's and
// PAWS's timestamp ages).
#include <gtest/gtest.h>

#include <orvek/clocksource.h>
#include <orvek/timekeeping.h>

#include "lib/workqueue_boot.h"

#ifndef ORVEK_TCP_WIRE_V6
#define ORVEK_TCP_WIRE_V6 0
#endif

namespace {

orvek::u64 timebase_read(orvek::clocksource*) { return orvek::get_tb(); }

// The timebase as the clock, so that round-trip times are measured to the
// nanosecond. It is not marked continuous, so the timers stay on the tick
// (low resolution): the connections' timing and the bounds the cases set on
// it (resends under reordering, probe intervals) were measured that way.
orvek::clocksource timebase = {
    .read = timebase_read,
    .mask = orvek::CLOCKSOURCE_MASK(64),
    .name = "timebase",
    .rating = 400,
};

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    orvek::host_boot(ORVEK_TCP_WIRE_BOARD, orvek::BOOT_STAGE_INITCALLS);
    int rc = 1;
    wq_boot::run_in_kernel([&rc] {
        EXPECT_EQ(orvek::__clocksource_register_scale(&timebase, 1, orvek::u32(orvek::HOST_TB_FREQ)), 0);
        if (orvek::early_init_dt_verify(const_cast<void*>(orvek::host_dtb()), 0))
            orvek::unflatten_device_tree();
        // Over IPv4 the controller gets no IPv6 state of its own (no
        // address, group or router frames among the captures); over IPv6
        // it follows address configuration as on the board, which also
        // takes its IPv6 state down with it.
        if (!ORVEK_TCP_WIRE_V6)
            unit_support::addrconf_events_off();
        rc = RUN_ALL_TESTS();
    });
    return rc;
}
