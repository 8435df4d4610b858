// The NVMEM tests: the board boots through its initcalls (the buses
// "nvmem" and "nvmem-layout" register at the subsys level) from a tree with
// provider and consumer nodes, the live tree is made, and every test runs
// as PID 1.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_NVMEM_FIXTURES "/nvmem_board.dtb", true);
}
