// The executable of the socket and FIB helper tests: the board boots
// through its initcalls (both inet families started), a 100 Hz tick is
// started, and every test runs as PID 1. Address configuration follows the
// devices, so loopback has ::1 once it is up.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    wq_boot::follow_addrconf_events() = true;
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
