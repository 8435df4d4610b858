// The data-path tests' executable: the board boots through its
// initcalls (the device core's start-up included), a 100 Hz tick runs, and
// every test runs as PID 1, so that a test can sleep while an unregistration
// run waits and kernel threads race it.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
