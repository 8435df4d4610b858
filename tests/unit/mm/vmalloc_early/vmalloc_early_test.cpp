// Areas placed before the virtual address allocator starts: they become busy
// areas that vmalloc allocates around, and placing one afterwards is fatal.
#include <gtest/gtest.h>

#include <orvek/irqflags.h>
#include <orvek/mm.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>

#include "support/own_process.h"

#include <cstdlib>
#include <cstring>

namespace {

// The case that places an area past the window runs in a process of its
// own where nothing has started: the boot steps below are left out there.
constexpr const char* PAST_THE_WINDOW_CASE = "EarlyAreasDeathTest.AnAreaPastTheWindowEndIsFatal";

orvek::vm_struct fixed_area, placed_area, second_area;

// Before anything allocates: one area at a chosen address, two placed by the
// allocator; then the memory core comes up with them on the boot list.
// The framework sets environments up again for each repetition: the boot
// steps run once.
class EarlyAreasEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        static bool booted;
        if (booted)
            return;
        booted = true;
        if (const char* own = std::getenv(test_support::OWN_PROCESS_ENV); own && !std::strcmp(own, PAST_THE_WINDOW_CASE))
            return;
        // The platform's memory set-up has found the end of the linear map
        // (128 MB of RAM): the window starts 16 MB above it.
        orvek::lowmem_end_frame = 32768;
        unsigned long start = 0xc9000000;
        fixed_area.addr = reinterpret_cast<void*>(start + 0x2000);
        fixed_area.size = 0x2000;
        orvek::vm_area_add_early(&fixed_area);
        placed_area.size = 0x3000;
        orvek::vm_area_register_early(&placed_area, 0x1000);
        second_area.size = 0x1000;
        orvek::vm_area_register_early(&second_area, 0x1000);
        orvek::kfree(orvek::kmalloc(8, orvek::GFP_KERNEL));
        orvek::local_irq_enable();
    }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new EarlyAreasEnvironment);

TEST(EarlyAreas, PlacedAtTheLowestFittingAddresses)
{
    unsigned long start = orvek::vmalloc_window_start();
    ASSERT_EQ(start, 0xc9000000u);
    EXPECT_EQ(reinterpret_cast<unsigned long>(placed_area.addr), start + 0x4000) << "3 pages fit only above it";
    EXPECT_EQ(reinterpret_cast<unsigned long>(second_area.addr), start) << "1 page fits below the fixed area";
    EXPECT_EQ(second_area.next, &fixed_area) << "the boot list is in address order";
    EXPECT_EQ(fixed_area.next, &placed_area);
}

TEST(EarlyAreas, BecomeBusyAreas)
{
    EXPECT_EQ(orvek::find_vm_area(fixed_area.addr), &fixed_area);
    EXPECT_EQ(orvek::find_vm_area(static_cast<char*>(placed_area.addr) + 0x2fff), &placed_area);
    void* p = orvek::vmalloc(4096);  // two pages with the guard page
    unsigned long a = reinterpret_cast<unsigned long>(p);
    EXPECT_EQ(a, orvek::vmalloc_window_start() + 0x7000) << "the lowest two free pages: the page below the "
                                                              "fixed area is too small";
    orvek::vfree(p);
    // The freed range waits for the lazy purge: purged now, it is free
    // again for the next run.
    orvek::vm_unmap_aliases();
}

// An area placed by its caller must lie below the window's end, where the
// early remappings and the fixed mappings begin.
TEST(EarlyAreasDeathTest, AnAreaPastTheWindowEndIsFatal)
{
    if (test_support::ran_in_own_process())
        return;
    static orvek::vm_struct past;
    past.addr = reinterpret_cast<void*>(orvek::ioremap_bot);
    past.size = 0x1000;
    EXPECT_DEATH(orvek::vm_area_add_early(&past), "kernel BUG at");
    static orvek::vm_struct across;
    across.addr = reinterpret_cast<void*>(orvek::ioremap_bot - 0x1000);
    across.size = 0x2000;
    EXPECT_DEATH(orvek::vm_area_add_early(&across), "kernel BUG at");
}

TEST(EarlyAreasDeathTest, NoneAfterStartUp)
{
    static orvek::vm_struct late;
    late.size = 0x1000;
    EXPECT_DEATH(orvek::vm_area_register_early(&late, 0x1000), "kernel BUG at");
}

}  // namespace
