// The routing-netlink tests' executable: the board boots through its initcalls (the
// socket layer and the netlink core included), a 100 Hz tick is started,
// and every test runs as PID 1.
#include <gtest/gtest.h>

#include <orvek/host/platform.h>

#include "lib/workqueue_boot.h"

// The board's RAM holds the program's own image at its start, so the RAM
// left to the kernel shrinks as the program grows: the 300-device dump takes
// some 55 MiB of slab, which with the growth of the kernel's watermarks
// while it allocates left a program that runs it first out of memory. The
// RAM beside the image is given whatever the image's size.
ORVEK_HOST_RAM_BEYOND_IMAGE(128u << 20)

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
