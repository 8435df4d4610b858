// The I2C tests' executable: the board, with the I2C nodes of these tests in
// its tree, boots through its initcalls and every test runs as PID 1.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_I2C_FIXTURES "/i2c_board.dtb", true);
}
