// The ARP tests' executable: the board boots through its initcalls (ARP
// starts with the AF_INET family there), a 100 Hz tick of virtual time
// is started, and every test runs as PID 1.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
