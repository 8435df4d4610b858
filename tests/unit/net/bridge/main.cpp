// The bridge tests' executable: the board boots through its initcalls (the
// bridge's start-up included), a 100 Hz tick runs, and every test runs as
// PID 1, so that a test can sleep through virtual time while the STP timers
// and the FDB ageing run.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
