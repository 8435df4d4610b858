// The I2C controller tests' executable: the board, with the controller nodes
// of these tests in its tree, boots through its initcalls and every test
// runs as PID 1.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_MPC_I2C_FIXTURES "/mpc_board.dtb", true);
}
