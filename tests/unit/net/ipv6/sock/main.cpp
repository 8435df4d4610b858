// The AF_INET6 tests' executable: the board boots through its initcalls (the
// IPv6 start-up included), a 100 Hz tick is started, and every test runs as
// PID 1.
#include <gtest/gtest.h>

#include <orvek/host/platform.h>

#include "lib/workqueue_boot.h"

// The repeated runs need more memory than the default board leaves beside
// this program's image: 192 MB beside it, however large the image grows.
ORVEK_HOST_RAM_BEYOND_IMAGE(192u << 20)

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
