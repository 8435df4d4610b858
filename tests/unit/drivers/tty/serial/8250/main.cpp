// The 8250 port engine's tests: the board boots through its initcalls, a
// 100 Hz tick drives virtual time, and every test runs as PID 1 against the
// board's second 16550 model.
#include <gtest/gtest.h>

#include <orvek/arch/time.h>
#include <orvek/host/platform.h>
#include <orvek/tty.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    int rc = 1;
    wq_boot::run_in_kernel([&rc] {
        rc = RUN_ALL_TESTS();
    });
    return rc;
}
