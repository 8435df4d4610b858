// The extcon tests: the board boots through its initcalls (the class
// "extcon" registers at the device level) from a tree with a connector node,
// the live tree is made, and every test runs as PID 1.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_EXTCON_FIXTURES "/extcon_board.dtb", true);
}
