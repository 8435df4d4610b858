// The Ethernet controller and PHY driver tests: the board boots through its
// initcalls (the device core, the PHY layer and the drivers register there)
// from a tree with the fixture nodes of these tests, which nothing populates
// on its own, and every test runs as PID 1.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_ETH_FIXTURES "/eth_board.dtb", true);
}
