// The test executable of the default line discipline: the board boots
// through its initcalls (the console start-up registers the discipline), a
// 100 Hz tick runs, user pages are mapped for PID 1, the fake serial driver
// is registered, and every test runs as PID 1.
#include <orvek/arch/pgtable.h>
#include <orvek/arch/time.h>
#include <orvek/start.h>
#include <orvek/timer.h>

#include "n_tty_fixture.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    int rc = 1;
    wq_boot::run_in_kernel([&rc] {
        ntty::user_pgdir = orvek::host_pgdir_alloc();
        constexpr orvek::pte_t USER_RW =
            orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;
        if (orvek::host_user_map(ntty::user_pgdir, ntty::UBASE, ntty::UPAGES * 4096, USER_RW))
            return;
        orvek::current->thread.page_dir = ntty::user_pgdir;
        ntty::setup_wire_lines();
        rc = RUN_ALL_TESTS();
    });
    return rc;
}
