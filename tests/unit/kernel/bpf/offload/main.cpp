// The offload tests: the board boots through its initcalls, a 100 Hz tick
// runs, user pages are mapped for PID 1 at pkt_test::UBASE (the system
// call's records and instructions go there), and every test runs as PID 1.
#include <gtest/gtest.h>

#include <set>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/time.h>
#include <orvek/host/platform.h>
#include <orvek/sched.h>
#include <orvek/start.h>

#include "lib/workqueue_boot.h"
#include "offload_support.h"
#include "pkt_support.h"

std::set<int> offload_test::caps_denied;

// Link-time wrapper (see test.cmake) of orvek::capable(int).
extern "C" bool __wrap__ZN5orvek7capableEi(int cap) { return !offload_test::caps_denied.count(cap); }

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
