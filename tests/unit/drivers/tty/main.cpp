// The TTY core's tests: the board boots through its initcalls (the "tty"
// class included), the layer's start-up makes /dev/tty and /dev/console, a
// 100 Hz tick drives virtual time, and every test runs as PID 1. Removals
// of class devices are recorded through a link-time wrapper.
#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/tty.h>

#include "lib/workqueue_boot.h"
#include "tty_support.h"

extern "C" {
void __real__ZN5orvek14device_destroyEPKNS_12device_classEj(const orvek::device_class* cls, orvek::dev_t devt);

void __wrap__ZN5orvek14device_destroyEPKNS_12device_classEj(const orvek::device_class* cls, orvek::dev_t devt)
{
    if (tty_test::destroyed)
        tty_test::destroyed->push_back(devt);
    __real__ZN5orvek14device_destroyEPKNS_12device_classEj(cls, devt);
}
}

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
