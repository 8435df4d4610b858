// The NVMEM tests: the board boots through its initcalls (the buses
// "nvmem" and "nvmem-layout" register at the subsys level) from a tree with
// provider and consumer nodes, the live tree is made, and every test runs
// as PID 1. A CFI chip model answers the tree's NOR window.
#include <gtest/gtest.h>

#include <orvek/host/models.h>

#include "lib/workqueue_boot.h"

orvek::host_cfi_flash nvmem_flash;

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (orvek::host_cfi_flash_init(&nvmem_flash, 0xb8000000, &orvek::host_cfi_qemu_board, 1, 2, false, 1, nullptr))
        return 1;
    return wq_boot::run_all_tests_after_initcalls(ORVEK_NVMEM_FIXTURES "/nvmem_board.dtb", true);
}
