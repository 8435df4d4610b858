// The PCI core's tests: the board boots through its initcalls (the bus
// types and the bus class register there) and every test runs as PID 1, so
// that scans may sleep through a function's retry-status wait.
#include <gtest/gtest.h>

#include <orvek/kobject.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Thousands of functions come and go here: their events go to the
    // netlink side only, not to a user-mode helper each.
    orvek::uevent_helper[0] = 0;
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
