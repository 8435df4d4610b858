// The device-tree platform-device tests' executable: the board boots through
// its initcalls (the driver model's start-up included), a 100 Hz tick is
// started, and every test runs as PID 1. The board trees put a CFI flash at
// 0xff800000, where "physmap-flash" probes once the bus probe makes its
// device, so a chip model like QEMU's answers that window.
#include <gtest/gtest.h>

#include <orvek/host/models.h>

#include "lib/workqueue_boot.h"

namespace {
orvek::host_cfi_flash board_flash;
}

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (orvek::host_cfi_flash_init(&board_flash, 0xff800000, &orvek::host_cfi_qemu_board, 1, 2, false, 1, nullptr))
        return 1;
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
