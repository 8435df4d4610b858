// The test executable of the bpf() call: the board boots through its
// initcalls, user pages are mapped for PID 1 at bpf_test::UBASE, and every
// test runs as PID 1.
#include <orvek/arch/pgtable.h>
#include <orvek/host/platform.h>
#include <orvek/sched.h>
#include <orvek/start.h>

#include "bpf_support.h"
#include "lib/workqueue_boot.h"

namespace bpf_test {

std::set<int> caps_held;
bool all_caps = true;

}  // namespace bpf_test

// Link-time wrapper (see test.cmake) of orvek::capable(int).
extern "C" bool __wrap__ZN5orvek7capableEi(int cap)
{
    return bpf_test::all_caps || bpf_test::caps_held.count(cap);
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    int rc = 1;
    wq_boot::run_in_kernel([&rc] {
        unsigned long pgdir = orvek::host_pgdir_alloc();
        constexpr orvek::pte_t USER_RW =
            orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;
        if (orvek::host_user_map(pgdir, bpf_test::UBASE, bpf_test::UPAGES * 4096, USER_RW))
            return;
        orvek::current->thread.page_dir = pgdir;
        rc = RUN_ALL_TESTS();
    });
    return rc;
}
