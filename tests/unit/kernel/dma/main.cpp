// The DMA tests' executable: the board (with its coherent-pool regions in
// the tree) boots to its workqueues, the driver model starts (the pools'
// devices are platform devices), and every test runs as PID 1.
#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/host/platform.h>
#include <orvek/start.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    orvek::host_boot(ORVEK_DMA_REGIONS_DTB, orvek::BOOT_STAGE_WORKQUEUE);
    int rc = 1;
    wq_boot::run_in_kernel([&rc] {
        orvek::driver_init();
        rc = RUN_ALL_TESTS();
    });
    return rc;
}
