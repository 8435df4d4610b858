// Boots the simulated board through its initcalls (squashfs registered, the
// file-system bio set in place) and runs every test as PID 1 with the tick
// on, so that disk requests complete while their submitters sleep.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // A death test runs in a fresh copy of the booted board.
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
