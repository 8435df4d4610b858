// The QUICC Engine tests: the board boots through its initcalls from a tree
// with a QE node (the QE's start-up finds no live tree then), the live tree
// is made, and every test runs as PID 1.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_QE_FIXTURES "/qe_board.dtb", true);
}
