// The regulator framework's tests: the board boots through its initcalls
// from a tree with the tests' nodes, and every test runs as PID 1 (tests
// sleep through ramp and settling times in virtual time).
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_REGULATOR_FIXTURES "/regulator_board.dtb", true);
}
