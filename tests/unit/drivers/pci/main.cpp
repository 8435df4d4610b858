// The PCI core's tests: the board boots through its initcalls (the bus
// types and the bus class register there) and every test runs as PID 1, so
// that scans may sleep through a function's retry-status wait.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
