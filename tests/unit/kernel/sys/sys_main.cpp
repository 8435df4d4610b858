// The test executable of the process-wide calls: the board boots through its
// initcalls, a 100 Hz tick runs, user pages are mapped for PID 1, and every
// test runs as PID 1. Program execution is the test's own loader.
#include <orvek/arch/pgtable.h>
#include <orvek/arch/time.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/sched/task.h>
#include <orvek/start.h>
#include <orvek/timer.h>

#include "sys_support.h"

// The helper's exec (wrapping the kernel's): a program of the test's table,
// or a missing file.
extern "C" int __wrap__ZN5orvek13kernel_execveEPKcPKS1_S3_(const char* filename, const char* const*,
                                                            const char* const*);
extern "C" int __wrap__ZN5orvek13kernel_execveEPKcPKS1_S3_(const char* filename, const char* const*,
                                                            const char* const*)
{
    using namespace orvek;
    auto it = sys_test::programs.find(filename);
    if (it == sys_test::programs.end())
        return -ENOENT;
    ++sys_test::programs_started;
    switch (it->second.what) {
    case sys_test::program::FAIL:
        return it->second.value;
    case sys_test::program::BLOCK:
        wait_for_completion(sys_test::block_release);
        [[fallthrough]];
    case sys_test::program::EXIT:
    default:
        do_exit(exit_status_code(it->second.value));
    }
}

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    int rc = 1;
    wq_boot::run_in_kernel([&rc] {
        sys_test::user_pgdir = orvek::host_pgdir_alloc();
        constexpr orvek::pte_t USER_RW =
            orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;
        if (orvek::host_user_map(sys_test::user_pgdir, sys_test::UBASE, sys_test::UPAGES * 4096, USER_RW))
            return;
        orvek::current->thread.page_dir = sys_test::user_pgdir;
        rc = RUN_ALL_TESTS();
    });
    return rc;
}
