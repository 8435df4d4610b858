// The data-path tests' executable: the board boots through its
// initcalls (the device core's start-up included), a 100 Hz tick runs, and
// every test runs as PID 1, so that a test can sleep while an unregistration
// run waits and kernel threads race it.
#include <gtest/gtest.h>

#include <orvek/host/platform.h>

#include "lib/workqueue_boot.h"

// The board's RAM holds the program's own image at its start, so the RAM
// left to the kernel shrinks as the program and the kernel's start-up
// state grow: a shuffled order of the page-pool and XDP frame tests ran the
// board out of memory. The RAM beside the image is given whatever the
// image's size.
ORVEK_HOST_RAM_BEYOND_IMAGE(96u << 20)

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
