// The start-up tests' executable: the board boots through its initcalls
// with backlog threads asked for on its command line, and every test runs
// as PID 1.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_BACKLOG_DTB);
}
