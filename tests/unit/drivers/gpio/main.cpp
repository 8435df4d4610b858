// The GPIO library's tests: the board boots through its initcalls (the
// "gpio" bus, the SoC GPIO, 74x164, gpio-export and eSPI drivers register
// there) from a tree with the tests' nodes, and every test runs as PID 1.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_GPIO_FIXTURES "/gpio_board.dtb", true);
}
