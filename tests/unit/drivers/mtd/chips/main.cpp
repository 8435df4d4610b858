// The NOR chip-driver tests' executable: chip models answer the board
// tree's flash windows, the board boots through its initcalls (the
// "cfi_probe" chip driver and "physmap-flash" register there), the tree's
// devices are made before the first test (physmap probes the windows), a
// 100 Hz tick runs, and every test runs as PID 1, so that a test can sleep
// while a kernel thread erases or programs.
#include <gtest/gtest.h>

#include <orvek/of_platform.h>

#include "lib/workqueue_boot.h"
#include "nor_rig.h"

namespace nortest {
host_cfi_flash board_flash, concat_flash[2];
}

namespace {
struct populate_tree : ::testing::Environment {
    void SetUp() override { ASSERT_EQ(orvek::of_platform_default_populate(nullptr, nullptr, nullptr), 0); }
};
}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    using namespace nortest;
    ::testing::InitGoogleTest(&argc, argv);
    if (host_cfi_flash_init(&board_flash, 0xa0000000, &host_cfi_qemu_board, 1, 2, false, 1, nullptr) ||
        host_cfi_flash_init(&concat_flash[0], 0xa2000000, &no_buffer_chip, 1, 2, false, 1, nullptr) ||
        host_cfi_flash_init(&concat_flash[1], 0xa2100000, &no_buffer_chip, 1, 2, false, 1, nullptr))
        return 1;
    ::testing::AddGlobalTestEnvironment(new populate_tree);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_NOR_DTB, true);
}
