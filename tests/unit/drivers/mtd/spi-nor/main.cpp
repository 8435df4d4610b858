// The SPI-NOR tests' executable: the board with the eSPI controller and its
// flash nodes boots through its initcalls (the SPI bus, the eSPI driver and
// the "spi-nor" driver register there) and every test runs as PID 1.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_SPINOR_FIXTURES "/spinor_board.dtb", true);
}
