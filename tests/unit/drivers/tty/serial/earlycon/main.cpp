// The early-console tests: the board boots through its initcalls with no
// console chosen on its command line, a 100 Hz tick drives virtual time,
// and every test runs as PID 1.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_EARLYCON_DTB);
}
