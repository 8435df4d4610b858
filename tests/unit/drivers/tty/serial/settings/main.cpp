// Boots to the workqueues and runs every test as PID 1 with the tick on.
#include <gtest/gtest.h>

#include <orvek/arch/time.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    wq_boot::boot_to_workqueues();
    int rc = 1;
    wq_boot::run_in_kernel([&rc] {
        orvek::decrementer_event_handler = wq_boot::tick_handler;
        orvek::decrementer_set_next_event(orvek::HOST_TB_FREQ / orvek::HZ);
        rc = RUN_ALL_TESTS();
    });
    return rc;
}
