// The I2C tests' executable: the board, with the I2C nodes of these tests in
// its tree, boots through its initcalls and every test runs as PID 1.
#include <gtest/gtest.h>

#include <orvek/host/platform.h>

#include "lib/workqueue_boot.h"

// Adapters added and deleted keep some memory each, and the suite adds many
// in its repeated runs: the board has 64 MB beside the program's image.
ORVEK_HOST_RAM_BEYOND_IMAGE(64u << 20)

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_I2C_FIXTURES "/i2c_board.dtb", true);
}
