// The early device-tree scan over trees compiled by dtc: the command line,
// the memory ranges and limit, the initrd and firmware reservations, the
// move of the tree and the boot CPU. Each scan runs in a child process (the
// early pass of the options runs once per boot) and reports what it found.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/arch/cputable.h>
#include <orvek/arch/setup.h>
#include <orvek/cpu.h>
#include <orvek/memblock.h>
#include <orvek/of_fdt.h>
#include <orvek/start.h>

#include "arch/powerpc/cpu_setup_fakes.h"

namespace {

std::string reserves;
unsigned long long enforced_limit = ~0ull;
bool all_is_memory = true;

}  // namespace

// The board-only pieces and the allocator's reservations, recorded.
namespace orvek {
char _end[1];
void __setup_e500_ivors() {}
u32 ppc_read_pvr() { return 0x80210022; }
void setup_initial_memory_limit(phys_addr_t, phys_addr_t) {}
}  // namespace orvek

// The allocator's calls the scan makes are wrapped at link time (test.cmake)
// and recorded here.
extern "C" int __wrap__ZN5orvek16memblock_reserveEjj(orvek::phys_addr_t base, orvek::phys_addr_t size)
{
    // The image's own reservation depends on where the host put _end.
    if (base != 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "[%#llx+%#llx]", static_cast<unsigned long long>(base),
                      static_cast<unsigned long long>(size));
        reserves += buf;
    }
    return 0;
}
// The trees describe more memory than the host's simulated RAM holds, so a
// moved tree comes from the host's heap.
extern "C" void* __wrap__ZN5orvek22memblock_alloc_try_nidEjjjji(orvek::phys_addr_t size, orvek::phys_addr_t align,
                                                                orvek::phys_addr_t, orvek::phys_addr_t, int)
{
    std::size_t a = align < 16 ? 16 : align;
    void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
    if (p)
        std::memset(p, 0, size);
    return p;
}
extern "C" bool __wrap__ZN5orvek18memblock_is_memoryEj(orvek::phys_addr_t) { return all_is_memory; }
extern "C" void __wrap__ZN5orvek29memblock_enforce_memory_limitEj(orvek::phys_addr_t limit) { enforced_limit = limit; }

namespace {

std::vector<char> load(const char* name)
{
    std::ifstream f(std::string(ORVEK_TEST_DTB_DIR) + "/prom_" + name + ".dtb", std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

// Scans a tree in this (child) process and prints the findings on stderr.
[[noreturn]] void scan_and_report(const char* name, bool tree_in_memory = true)
{
    static std::vector<char> tree;
    tree = load(name);
    if (tree.empty())
        std::exit(2);
    all_is_memory = tree_in_memory;
    orvek::identify_cpu(0, 0x80210022);
    orvek::early_init_devtree(tree.data());
    std::fprintf(stderr,
                 "cmdline=[%s] limit=%#llx memstart=%#llx first=%#llx enforce=%#llx initrd=%#llx+%#lx "
                 "reserves=%s hw=[%s] cpu=%d moved=%d features=%#x/%#x/%#x memory=%#llx match=%d%d%d%d\n",
                 orvek::boot_command_line, static_cast<unsigned long long>(orvek::memory_limit),
                 static_cast<unsigned long long>(orvek::memstart_addr),
                 static_cast<unsigned long long>(orvek::first_memblock_size), enforced_limit,
                 static_cast<unsigned long long>(orvek::phys_initrd_start), orvek::phys_initrd_size,
                 reserves.c_str(), orvek::ppc_hw_desc_text(), orvek::boot_cpuid,
                 orvek::of_flat_tree != tree.data(), orvek::cur_cpu_spec->cpu_features,
                 orvek::cur_cpu_spec->mmu_features, orvek::cur_cpu_spec->cpu_user_features,
                 static_cast<unsigned long long>(orvek::memblock_phys_mem_size()),
                 orvek::arch_match_cpu_phys_id(0, 0), orvek::arch_match_cpu_phys_id(1, 0),
                 orvek::arch_match_cpu_phys_id(0, 0x100000000ull), orvek::arch_match_cpu_phys_id(0, 1));
    std::exit(0);
}

using ::testing::ExitedWithCode;

TEST(EarlyDeviceTreeDeathTest, BootargsMemOptionInitrdAndReservations)
{
    EXPECT_EXIT(scan_and_report("basic"), ExitedWithCode(0),
                "cmdline=\\[console=ttyS0 mem=64M root=/dev/x\\] limit=0x4000000 memstart=0 "
                "first=0x4000000 enforce=0x4000000 initrd=0x2000100\\+0xfff00 ");
    // The tree itself, the header's reservation, the initrd's pages; the
    // hardware description holds the model and the CPU.
    EXPECT_EXIT(scan_and_report("basic"), ExitedWithCode(0),
                "reserves=\\[0x[0-9a-f]+\\+0x[0-9a-f]+\\]\\[0x3000000\\+0x1000\\]\\[0x2000000\\+0x100000\\] "
                "hw=\\[Test Board e500v2 0x80210022 \\] cpu=0");
}

TEST(EarlyDeviceTreeDeathTest, MemOptionWinsOverTheChosenLimitAndRoundsUp)
{
    // mem=100000 is rounded up to whole pages; the lowest block is the
    // first one, whatever the node order; zero-size reserved ranges are
    // skipped.
    EXPECT_EXIT(scan_and_report("limits"), ExitedWithCode(0),
                "limit=0x19000 memstart=0 first=0x19000 enforce=0x19000 initrd=0\\+0 "
                "reserves=\\[0x[0-9a-f]+\\+0x[0-9a-f]+\\]\\[0x5000000\\+0x2000\\] hw=\\[Limit Board ");
}

TEST(EarlyDeviceTreeDeathTest, DefaultCommandLineChosenLimitAndTwoThreads)
{
    // No bootargs: the built-in command line. No model: only the CPU part.
    // The second thread of the node is the boot CPU; the thread count is
    // warned about and the CPU accepted.
    EXPECT_EXIT(scan_and_report("threads"), ExitedWithCode(0),
                "nr_cpu_ids was not a multiple of threads_per_core, adjusted to 1(.|\n)*"
                "cmdline=\\[console=ttyS0,115200\\] limit=0x2000000 memstart=0 first=0x2000000 "
                "enforce=0x2000000 (.|\n)*hw=\\[e500v2 0x80210022 \\] cpu=0");
}

TEST(EarlyDeviceTreeDeathTest, TreeOutsideMemoryIsMoved)
{
    // Without a limit the total memory is enforced.
    EXPECT_EXIT(scan_and_report("plain"), ExitedWithCode(0), "limit=0 .*enforce=0x4000000 .*moved=0");
    EXPECT_EXIT(scan_and_report("plain", false), ExitedWithCode(0), "moved=1");
}

TEST(EarlyDeviceTreeDeathTest, MemoryAndLimitsBeyondFourGigabytes)
{
    // Memory at and above 4 GB is not reachable and not added (it must not
    // wrap onto low addresses); a limit above all reachable memory cuts
    // nothing.
    EXPECT_EXIT(scan_and_report("high"), ExitedWithCode(0),
                "limit=0x104000000 memstart=0 first=0x4000000 enforce=0xffffffff .*memory=0x4000000 ");
}

TEST(EarlyDeviceTreeDeathTest, CpuFeaturePropertiesAndLogicalPvr)
{
    // The logical PVR selects the generic entry (keeping the counters);
    // pa-features bytes 0xc2 0x20 set the two user bits and keep CPU bit
    // 0x100, set MMU bit 0x20000000; pi-features sets MMU bit 0x80000000.
    EXPECT_EXIT(scan_and_report("plain"), ExitedWithCode(0), "features=0x10010108/0x20210/0x84e08000");
    EXPECT_EXIT(scan_and_report("features"), ExitedWithCode(0),
                "hw=\\[\\(generic E500 PPC\\) 0x80210022 0xf000004 \\] cpu=0 moved=0 "
                "features=0x10010108/0xa0000210/0x8cc08000");
}

TEST(EarlyDeviceTreeDeathTest, TheBootCpuMatchesItsIdWhateverTheCpuNumber)
{
    // The boot CPU's id is 0 in every tree: its low 32 bits decide, for any
    // CPU number of this one-CPU build.
    EXPECT_EXIT(scan_and_report("plain"), ExitedWithCode(0), "match=1110\n");
}

TEST(EarlyDeviceTreeDeathTest, NoBootCpuIsFatal)
{
    EXPECT_DEATH(scan_and_report("nocpu"), "Failed to identify boot CPU !");
}

TEST(EarlyDeviceTreeDeathTest, BadHeaderPanics)
{
    EXPECT_DEATH(
        {
            static char junk[64] = "not a tree";
            orvek::identify_cpu(0, 0x80210022);
            orvek::early_init_devtree(junk);
        },
        "BUG: Failed verifying flat device tree, bad version\\?");
}

}  // namespace
