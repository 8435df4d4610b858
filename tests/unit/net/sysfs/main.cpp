// The network device sysfs tests' executable: the board boots through its
// initcalls (the device core's start-up registers class "net") and every
// test runs as PID 1, so that a helper thread can hold RTNL against it.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
