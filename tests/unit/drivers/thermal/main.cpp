// The thermal tests: the board boots through its initcalls (the governor and
// the class "thermal" register at the postcore level) from a tree with
// thermal zones, the live tree is made, a 100 Hz tick runs, and every test
// runs as PID 1.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_THERMAL_FIXTURES "/thermal_board.dtb", true);
}
