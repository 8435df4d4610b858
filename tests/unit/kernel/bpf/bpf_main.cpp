// The test executable of the bpf() call: the board boots through its
// initcalls, a 100 Hz tick runs (grace periods need it), user pages are
// mapped for PID 1 at bpf_test::UBASE, and every test runs as PID 1.
#include <orvek/arch/pgtable.h>
#include <orvek/arch/time.h>
#include <orvek/host/platform.h>
#include <orvek/sched.h>
#include <orvek/start.h>

#include "bpf_support.h"
#include "lib/workqueue_boot.h"

namespace bpf_test {

std::set<int> caps_held;
bool all_caps = true;
const orvek::bpf_map_ops* map_types[orvek::BPF_MAP_TYPE_TABLE_SIZE];

}  // namespace bpf_test

// Link-time wrapper (see test.cmake) of orvek::capable(int).
extern "C" bool __wrap__ZN5orvek7capableEi(int cap)
{
    return bpf_test::all_caps || bpf_test::caps_held.count(cap);
}

// Link-time wrapper (see test.cmake) of orvek::bpf_map_type_ops(u32).
extern "C" const orvek::bpf_map_ops* __real__ZN5orvek16bpf_map_type_opsEj(orvek::u32 type);
extern "C" const orvek::bpf_map_ops* __wrap__ZN5orvek16bpf_map_type_opsEj(orvek::u32 type)
{
    if (type < orvek::BPF_MAP_TYPE_TABLE_SIZE && bpf_test::map_types[type])
        return bpf_test::map_types[type];
    return __real__ZN5orvek16bpf_map_type_opsEj(type);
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
        if (orvek::host_user_map(pgdir, bpf_test::UBASE, bpf_test::UPAGES * 4096, USER_RW))
            return;
        orvek::current->thread.page_dir = pgdir;
        rc = RUN_ALL_TESTS();
    });
    return rc;
}
