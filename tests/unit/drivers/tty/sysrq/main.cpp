// Boots the simulated board through its initcalls (the SysRq table with its
// power-off key, /proc/sysrq-trigger) and runs every test as PID 1.
#include <gtest/gtest.h>

#include <orvek/reboot.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    // The power-off key's start-up is linked in (and so runs with the other
    // initcalls) only when something names it.
    static int (*volatile power_off_key)() = &orvek::pm_sysrq_init;
    (void)power_off_key;
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
