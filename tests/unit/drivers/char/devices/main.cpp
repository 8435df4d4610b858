// The character devices' executable: the board boots through its initcalls
// (the memory devices, the misc core and the random sysctls register
// there), a 100 Hz tick is started, and every test runs as PID 1.
#include <gtest/gtest.h>

#include "devices_support.h"
#include "lib/workqueue_boot.h"

// The generator as built, before any boot-time input.
const orvek::random_state devices_test::built_rng = orvek::rng;

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
