// The pcitest module's tests: the board boots through its initcalls and
// every test runs as PID 1.
#include <gtest/gtest.h>

#include <orvek/kobject.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The events are read from the netlink side; no helper runs for them.
    orvek::uevent_helper[0] = 0;
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
