// The USB PHY tests: the board boots through its initcalls (the extcon
// class registers) from a tree with PHY and connector nodes, the live tree
// is made, a 100 Hz tick runs, and every test runs as PID 1.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_USB_PHY_FIXTURES "/usb_phy_board.dtb", true);
}
