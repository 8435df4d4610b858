// The MTD tests' executable: the board, with the flash nodes of these tests
// in its tree, boots through its initcalls (the MTD core, its class, the
// character device and the parsers register there) and every test runs as
// PID 1.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_MTD_FIXTURES "/mtd_board.dtb", true);
}
