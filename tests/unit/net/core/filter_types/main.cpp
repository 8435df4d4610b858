// The network program types' tests: the board boots through its initcalls,
// a 100 Hz tick runs, user pages are mapped for PID 1 at walk_test::UBASE,
// and every test runs as PID 1, holding every capability unless a test
// chooses fewer (walk_env.h).
#include <gtest/gtest.h>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/time.h>
#include <orvek/host/platform.h>
#include <orvek/sched.h>
#include <orvek/start.h>

#include "lib/workqueue_boot.h"
#include "walk_env.h"

namespace walk_test {

std::set<int> caps_held;
bool all_caps = true;

}  // namespace walk_test

// Link-time wrapper (see test.cmake) of orvek::capable(int).
extern "C" bool __wrap__ZN5orvek7capableEi(int cap)
{
    return walk_test::all_caps || walk_test::caps_held.count(cap);
}

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    int rc = 1;
    wq_boot::run_in_kernel([&rc] {
        unsigned long pgdir = orvek::host_pgdir_alloc();
        constexpr orvek::pte_t USER_RW =
            orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;
        if (orvek::host_user_map(pgdir, walk_test::UBASE, walk_test::UPAGES * 4096, USER_RW))
            return;
        orvek::current->thread.page_dir = pgdir;
        rc = RUN_ALL_TESTS();
    });
    return rc;
}
