// Boots the board through its initcalls (devpts registers itself there) and
// runs every test as PID 1 with the tick on.
#include <gtest/gtest.h>

#include <orvek/arch/time.h>
#include <orvek/start.h>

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
