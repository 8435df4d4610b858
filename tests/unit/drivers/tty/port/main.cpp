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
        rc = RUN_ALL_TESTS();
    });
    return rc;
}
