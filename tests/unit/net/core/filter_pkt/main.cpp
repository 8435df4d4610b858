// The packet helpers' tests: the board boots through its initcalls, a
// 100 Hz tick runs, user pages are mapped for PID 1 at pkt_test::UBASE (the
// system call's records and instructions go there), and every test runs
// as PID 1.
#include <gtest/gtest.h>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/time.h>
#include <orvek/host/platform.h>
#include <orvek/sched.h>
#include <orvek/start.h>

#include "lib/workqueue_boot.h"
#include "pkt_support.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    int rc = 1;
    wq_boot::run_in_kernel([&rc] {
        unsigned long pgdir = orvek::host_pgdir_alloc();
        constexpr orvek::pte_t USER_RW =
            orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;
        if (orvek::host_user_map(pgdir, pkt_test::UBASE, pkt_test::UPAGES * 4096, USER_RW))
            return;
        orvek::current->thread.page_dir = pgdir;
        rc = RUN_ALL_TESTS();
    });
    return rc;
}
