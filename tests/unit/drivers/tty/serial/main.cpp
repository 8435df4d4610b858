// The serial core's tests: the board boots through its initcalls (the
// "serial-base" bus and the "tty" class included), the TTY layer's start-up
// makes /dev/tty and /dev/console, a 100 Hz tick drives virtual time, and
// every test runs as PID 1.
#include <gtest/gtest.h>

#include <orvek/tty.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    int rc = 1;
    wq_boot::run_in_kernel([&rc] {
        orvek::tty_init();
        rc = RUN_ALL_TESTS();
    });
    return rc;
}
