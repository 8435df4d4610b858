// The SPI tests' executable: the board, with the SPI nodes of these tests in
// its tree, boots through its initcalls (the bus, the class and the
// controller drivers register there) and every test runs as PID 1.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_SPI_FIXTURES "/spi_board.dtb", true);
}
