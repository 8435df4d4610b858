// The PHY layer and MDIO bus tests: the board boots through its initcalls
// (the device core and the PHY layer included) from a tree with an MDIO bus
// node, and every test runs as PID 1.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_PHY_FIXTURES "/phy_board.dtb", true);
}
