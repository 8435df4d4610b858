// The EDAC tests: the board, with the DDR and L2 controllers in its tree,
// boots through its initcalls (the edac bus, the "mc" root device and the
// poller at the subsys level, the Freescale drivers at the device level),
// the tick runs and every test runs as PID 1.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_EDAC_FIXTURES "/edac_board.dtb", true);
}
