// The kobject tests' executable: the board boots through its initcalls (the
// netlink core and the uevent sockets included), a 100 Hz tick is started,
// and every test runs as PID 1, so that events can be read from a uevent
// socket as a device manager reads them.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
