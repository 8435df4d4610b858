// The boot-time block allocator: merging, splitting, flags, limits, array
// growth, top-down and bottom-up allocation and the region views.
#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/host/platform.h>
#include <orvek/init.h>
#include <orvek/memblock.h>
#include <orvek/mm.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/test_support.h"

// Drives the allocator's global state with invented physical addresses and compares the resulting
// region lists and returned addresses with exact values. The fixture puts empty memory and
// reserved arrays, top-down search and no limit in place before each test, so no test sees regions
// left by another. Only the growth test uses real simulated RAM, because a grown array is written
// into the memory it reserves. The two symbols declared here bound the option table that the last
// test walks.
extern "C" const orvek::obs_kernel_param __start_orvek_setup[], __stop_orvek_setup[];

namespace {

using orvek::memblock;
using orvek::phys_addr_t;
using region_list = std::vector<std::pair<phys_addr_t, phys_addr_t>>;  // base, end

// Turns base and size pairs into half-open base and end pairs. Zero-sized entries are skipped
// because an empty array still holds one, so an empty array gives an empty list.
region_list regions(const orvek::memblock_array& t)
{
    region_list out;
    for (unsigned long i = 0; i < t.count; ++i)
        if (t.regions[i].size)
            out.push_back({t.regions[i].base, t.regions[i].base + t.regions[i].size});
    return out;
}

void clear(orvek::memblock_array& t)
{
    // An empty array has a count of 1 and one zeroed entry, the same form that removing the last
    // region leaves. The regions pointer and the capacity stay as they are.
    t.count = 1;
    t.total_size = 0;
    t.regions[0] = {0, 0, 0};
}

class Memblock : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This copies the pointers to the region arrays, not the entries they point to.
        saved_ = memblock;
        saved_resize_ = orvek::can_resize;
        // With resizing off, a full array fails instead of being moved into one of the invented
        // addresses.
        orvek::can_resize = false;
        clear(memblock.memory);
        clear(memblock.reserved);
        memblock.search_upward = false;
        memblock.alloc_limit = orvek::MEMBLOCK_ALLOC_ANYWHERE;
    }
    void TearDown() override
    {
        // Brings back the original array pointers and capacities, which matters after the growth
        // test. The entries were overwritten meanwhile, so the restored counts no longer fit them
        // and both arrays are emptied.
        memblock = saved_;
        clear(memblock.memory);
        clear(memblock.reserved);
        orvek::can_resize = saved_resize_;
    }
    orvek::memblock_state saved_;
    bool saved_resize_;
};

TEST_F(Memblock, OverlappingAddsMerge)
{
    // The ranges are [0x1000, 0x3000) and [0x2000, 0x5000). The shared 0x1000 bytes may count only
    // once, so the total is 0x4000 and not 0x5000.
    ASSERT_EQ(orvek::memblock_add(0x1000, 0x2000), 0);
    ASSERT_EQ(orvek::memblock_add(0x2000, 0x3000), 0);
    EXPECT_EQ(regions(memblock.memory), (region_list{{0x1000, 0x5000}}));
    EXPECT_EQ(memblock.memory.total_size, 0x4000u);
}

TEST_F(Memblock, BridgingAddMergesThree)
{
    orvek::memblock_add(0x1000, 0x1000);
    orvek::memblock_add(0x4000, 0x1000);
    EXPECT_EQ(memblock.memory.count, 2u);
    // [0x1800, 0x4800) overlaps the tail of the first region and the head of the second. Only the
    // gap of 0x2000 bytes is new, which takes the total from 0x2000 to 0x4000.
    orvek::memblock_add(0x1800, 0x3000);
    EXPECT_EQ(regions(memblock.memory), (region_list{{0x1000, 0x5000}}));
    EXPECT_EQ(memblock.memory.total_size, 0x4000u);
}

TEST_F(Memblock, AddsKeepOrderAndAdjacentRangesMerge)
{
    orvek::memblock_add(0x9000, 0x1000);
    orvek::memblock_add(0x1000, 0x1000);
    orvek::memblock_add(0x5000, 0x1000);
    EXPECT_EQ(regions(memblock.memory), (region_list{{0x1000, 0x2000}, {0x5000, 0x6000}, {0x9000, 0xa000}}));
    // [0x2000, 0x5000) overlaps nothing but touches a region at each end, and touching is enough
    // to merge.
    orvek::memblock_add(0x2000, 0x3000);
    EXPECT_EQ(regions(memblock.memory), (region_list{{0x1000, 0x6000}, {0x9000, 0xa000}}));
}

TEST_F(Memblock, RemoveSplitsARegion)
{
    orvek::memblock_add(0x1000, 0x4000);
    // Cutting [0x2000, 0x3000) out of the middle needs one more entry than before, as both
    // remaining pieces must be kept.
    ASSERT_EQ(orvek::memblock_remove(0x2000, 0x1000), 0);
    EXPECT_EQ(regions(memblock.memory), (region_list{{0x1000, 0x2000}, {0x3000, 0x5000}}));
    EXPECT_EQ(memblock.memory.total_size, 0x3000u);
    // Removing everything leaves the empty array.
    orvek::memblock_remove(0, 0x10000);
    EXPECT_EQ(memblock.memory.count, 1u);
    EXPECT_EQ(memblock.memory.regions[0].size, 0u);
    EXPECT_EQ(memblock.memory.total_size, 0u);
}

TEST_F(Memblock, SizeIsCappedAtTheTopOfTheAddressSpace)
{
    // The end would pass the top of the 32-bit address space, so the size becomes 0xffffffff -
    // 0xfffff000 = 0xfff. Base plus size then still fits without wrapping to 0.
    orvek::memblock_add(0xfffff000u, 0x10000);
    EXPECT_EQ(memblock.memory.regions[0].size, 0xfffu);
    // An empty range is accepted as a success and adds no entry.
    EXPECT_EQ(orvek::memblock_add(0x1000, 0), 0);
    EXPECT_EQ(memblock.memory.count, 1u);
}

TEST_F(Memblock, FlagsSplitAndRejoinRegions)
{
    orvek::memblock_add(0x100000, 0x100000);
    // Neighbours merge only if their flags agree. Marking [0x140000, 0x150000) therefore leaves
    // three touching regions, and clearing the flag lets them become one again.
    ASSERT_EQ(orvek::memblock_mark_nomap(0x140000, 0x10000), 0);
    ASSERT_EQ(memblock.memory.count, 3u);
    EXPECT_EQ(memblock.memory.regions[1].flags, orvek::MEMBLOCK_NOMAP);
    EXPECT_EQ(memblock.memory.regions[1].base, 0x140000u);
    ASSERT_EQ(orvek::memblock_clear_nomap(0x140000, 0x10000), 0);
    EXPECT_EQ(regions(memblock.memory), (region_list{{0x100000, 0x200000}}));
}

TEST_F(Memblock, ReservedArrayGrowsOnlyOnceResizingIsAllowed)
{
    // Growth needs real memory: a range of simulated RAM past the image.
    const orvek::host_memory_map* map = orvek::host_get_memory_map();
    // Rounds up to the next 1 MiB boundary; a size of 0x234567 would give 0x300000.
    phys_addr_t base = (map->reserved[0].size + 0xfffff) & ~0xfffffu;
    // Room for the widely spaced small ranges at the bottom and for the grown arrays, which a
    // top-down search places at the other end.
    orvek::memblock_add(base, 0x800000);
    for (unsigned i = 0; i < orvek::INIT_MEMBLOCK_REGIONS; ++i)
        ASSERT_EQ(orvek::memblock_reserve(base + i * 0x2000, 0x1000), 0);
    EXPECT_EQ(memblock.reserved.count, 128u);
    // The ranges are 0x1000 long and 0x2000 apart, so none merge and each takes an entry. The
    // 129th finds the array full, and the failure must leave the count alone.
    EXPECT_EQ(orvek::memblock_reserve(base + 128 * 0x2000, 0x1000), -ENOMEM);
    EXPECT_EQ(memblock.reserved.count, 128u);

    orvek::memblock_allow_resize();
    ASSERT_EQ(orvek::memblock_reserve(base + 128 * 0x2000, 0x1000), 0);
    EXPECT_EQ(memblock.reserved.capacity, 256u);
    // 129 ranges plus the new array's own reservation.
    EXPECT_EQ(memblock.reserved.count, 130u);
    // The new array lies in memory taken from the allocator itself, so it must be reserved or a
    // later allocation could overwrite it.
    EXPECT_TRUE(orvek::memblock_is_region_reserved(orvek::__pa(memblock.reserved.regions), 1));
    for (unsigned i = 0; i <= 128; ++i)
        EXPECT_TRUE(orvek::memblock_is_region_reserved(base + i * 0x2000, 0x1000)) << i;

    // The next doubling gives back the whole page the outgrown array took.
    phys_addr_t outgrown = orvek::__pa(memblock.reserved.regions);
    // The outgrown address is read before this loop, since the pointer changes when the array
    // moves. The loop ends with the reservation that doubles the capacity again.
    for (unsigned i = 129; memblock.reserved.capacity == 256; ++i)
        ASSERT_EQ(orvek::memblock_reserve(base + i * 0x2000, 0x1000), 0);
    EXPECT_EQ(memblock.reserved.capacity, 512u);
    EXPECT_FALSE(orvek::memblock_is_region_reserved(outgrown, orvek::PAGE_SIZE));
}

TEST_F(Memblock, TopDownAllocationTakesTheHighestFit)
{
    orvek::memblock_add(0x100000, 0x700000);
    EXPECT_EQ(orvek::memblock_phys_alloc(0x1000, 0x1000), 0x7ff000u);
    EXPECT_TRUE(orvek::memblock_is_region_reserved(0x7ff000, 0x1000));
    EXPECT_EQ(orvek::memblock_phys_alloc(0x1000, 0x1000), 0x7fe000u);
    // Adjacent allocations merge into one reserved region.
    EXPECT_EQ(regions(memblock.reserved), (region_list{{0x7fe000, 0x800000}}));
    // The highest free place for 0x100 bytes starts at 0x7fdf00, and rounding that down to 0x10000
    // gives 0x7f0000.
    EXPECT_EQ(orvek::memblock_phys_alloc(0x100, 0x10000), 0x7f0000u);
}

TEST_F(Memblock, BottomUpAllocationTakesTheLowestFit)
{
    orvek::memblock_add(0x100000, 0x700000);
    orvek::memblock_reserve(0x100000, 0x800);
    orvek::memblock_set_bottom_up(true);
    // Free memory starts at 0x100800, which rounds up to 0x101000. The gap this leaves below stays
    // free, and the next, less strictly aligned request lands in it.
    EXPECT_EQ(orvek::memblock_phys_alloc(0x1000, 0x1000), 0x101000u);
    EXPECT_EQ(orvek::memblock_phys_alloc(0x10, 0x10), 0x100800u);
}

TEST_F(Memblock, AllocationNeverReturnsTheFirstPage)
{
    orvek::memblock_add(0, 0x3000);
    orvek::memblock_set_bottom_up(true);
    // Address 0 means failure, so page 0 cannot be handed out even though it is free memory. Once
    // pages 1 and 2 are taken the last request fails.
    EXPECT_EQ(orvek::memblock_phys_alloc(0x1000, 0x1000), 0x1000u);
    orvek::memblock_set_bottom_up(false);
    EXPECT_EQ(orvek::memblock_phys_alloc(0x1000, 0x1000), 0x2000u);
    EXPECT_EQ(orvek::memblock_phys_alloc(0x1000, 0x1000), 0u);
}

TEST_F(Memblock, LimitsBoundTheSearch)
{
    orvek::memblock_add(0x100000, 0x700000);
    orvek::memblock_set_current_limit(0x400000);
    EXPECT_EQ(orvek::memblock_phys_alloc(0x1000, 0x1000), 0x3ff000u);
    EXPECT_EQ(orvek::memblock_phys_alloc_range(0x1000, 0x1000, 0x200000, 0x300000), 0x2ff000u);
    // A 2 MiB request cannot fit a 1 MiB window, and the failure shows as 0.
    EXPECT_EQ(orvek::memblock_phys_alloc_range(0x200000, 0x1000, 0x700000, 0x800000), 0u);
    // An alignment of 0 is taken as 32.
    orvek::phys_addr_t a = orvek::memblock_phys_alloc_range(0x10, 0, 0x100000, 0x200000);
    // The highest place for 0x10 bytes is 0x1ffff0, which is not a multiple of 32, so the check
    // does depend on the substituted alignment.
    EXPECT_EQ(a % 32, 0u);
}

TEST_F(Memblock, NomapMemoryIsSkippedByAllocation)
{
    orvek::memblock_add(0x100000, 0x200000);
    orvek::memblock_mark_nomap(0x200000, 0x100000);
    // The upper half is free but marked, so the highest fit is the last page below it.
    EXPECT_EQ(orvek::memblock_phys_alloc(0x1000, 0x1000), 0x1ff000u);
}

TEST_F(Memblock, EnforcingALimitTrimsBothArrays)
{
    orvek::memblock_add(0x100000, 0x100000);
    orvek::memblock_add(0x400000, 0x100000);
    orvek::memblock_reserve(0x480000, 0x100000);
    orvek::memblock_enforce_memory_limit(0x10000000);
    EXPECT_EQ(regions(memblock.memory), (region_list{{0x100000, 0x200000}, {0x400000, 0x500000}}));
    // The limit is an amount of memory, not an address. The first region uses 0x100000 of it and
    // the second keeps the remaining 0x80000, ending at 0x480000. The reservation starts exactly
    // there and is dropped whole.
    orvek::memblock_enforce_memory_limit(0x180000);
    EXPECT_EQ(regions(memblock.memory), (region_list{{0x100000, 0x200000}, {0x400000, 0x480000}}));
    EXPECT_TRUE(regions(memblock.reserved).empty());
    EXPECT_EQ(orvek::memblock_phys_mem_size(), 0x180000u);
}

TEST_F(Memblock, CapKeepsTheWindowAndNomapRegions)
{
    orvek::memblock_add(0x100000, 0x100000);
    orvek::memblock_add(0x400000, 0x100000);
    orvek::memblock_mark_nomap(0x400000, 0x100000);
    orvek::memblock_reserve(0x100000, 0x1000);
    // The window is [0x180000, 0x200000). The marked region survives although it lies outside,
    // while the reservation below the window goes.
    orvek::memblock_cap_memory_range(0x180000, 0x80000);
    EXPECT_EQ(regions(memblock.memory), (region_list{{0x180000, 0x200000}, {0x400000, 0x500000}}));
    EXPECT_TRUE(regions(memblock.reserved).empty());
}

TEST_F(Memblock, Queries)
{
    orvek::memblock_add(0x100000, 0x100000);
    orvek::memblock_add(0x400000, 0x100000);
    orvek::memblock_reserve(0x150000, 0x1000);
    EXPECT_EQ(orvek::memblock_start_of_DRAM(), 0x100000u);
    EXPECT_EQ(orvek::memblock_end_of_DRAM(), 0x500000u);
    EXPECT_TRUE(orvek::memblock_is_memory(0x1fffff));
    EXPECT_FALSE(orvek::memblock_is_memory(0x200000));
    EXPECT_TRUE(orvek::memblock_is_region_memory(0x400000, 0x100000));
    // A memory query needs the whole range covered, and this one runs past 0x200000 into the hole.
    // The reserved query below needs only an overlap, and merely touching an end is none.
    EXPECT_FALSE(orvek::memblock_is_region_memory(0x1f0000, 0x20000));
    EXPECT_TRUE(orvek::memblock_is_region_reserved(0x14f000, 0x2000));
    EXPECT_FALSE(orvek::memblock_is_region_reserved(0x151000, 0x1000));
}

TEST_F(Memblock, FreeRangesAreMemoryMinusReserved)
{
    orvek::memblock_add(0x100000, 0x100000);
    orvek::memblock_add(0x400000, 0x100000);
    orvek::memblock_reserve(0x150000, 0x10000);
    // This reservation covers the hole between the two memory regions and eats into both.
    orvek::memblock_reserve(0x1f0000, 0x220000);
    region_list fwd, rev;
    orvek::u64 i = 0;
    phys_addr_t s, e;
    // The cursor must be handed back unchanged between calls, and all ones marks the end. The
    // backward walk also starts from that value, so it can be tested only after the first call.
    for (orvek::__next_mem_range(&i, 0, 0, &memblock.memory, &memblock.reserved, &s, &e, nullptr); i != ~0ull;
         orvek::__next_mem_range(&i, 0, 0, &memblock.memory, &memblock.reserved, &s, &e, nullptr))
        fwd.push_back({s, e});
    region_list want{{0x100000, 0x150000}, {0x160000, 0x1f0000}, {0x410000, 0x500000}};
    EXPECT_EQ(fwd, want);
    i = ~0ull;
    for (orvek::__next_mem_range_rev(&i, 0, 0, &memblock.memory, &memblock.reserved, &s, &e, nullptr); i != ~0ull;
         orvek::__next_mem_range_rev(&i, 0, 0, &memblock.memory, &memblock.reserved, &s, &e, nullptr))
        rev.insert(rev.begin(), {s, e});
    EXPECT_EQ(rev, want);
}

TEST_F(Memblock, FrameRangesRoundInward)
{
    // [0x100800, 0x102800) rounds up to frame 0x101 and down to 0x102. The next region gives 0x201
    // and 0x200, an empty span, so the walk passes over it and ends with -1.
    orvek::memblock_add(0x100800, 0x2000);  // one whole frame: 0x101
    orvek::memblock_add(0x200100, 0x200);   // no whole frame
    int idx = -1;
    unsigned long s, e;
    orvek::__next_mem_pfn_range(&idx, 0, &s, &e, nullptr);
    ASSERT_GE(idx, 0);
    EXPECT_EQ(s, 0x101u);
    EXPECT_EQ(e, 0x102u);
    orvek::__next_mem_pfn_range(&idx, 0, &s, &e, nullptr);
    EXPECT_EQ(idx, -1);
}

TEST_F(Memblock, DebugViewNamesTheFlags)
{
    orvek::memblock_add(0x100000, 0x1000);
    orvek::memblock_add(0x200000, 0x1000);
    orvek::memblock_mark_nomap(0x200000, 0x1000);
    orvek::memblock_mark_hotplug(0x200000, 0x1000);
    char buf[256];
    orvek::memblock_debug_show(&memblock.memory, buf, sizeof buf);
    // The printed ends are inclusive, unlike the exclusive ends used elsewhere in these tests.
    EXPECT_EQ(std::string(buf), "   0: 0x00100000..0x00100fff    0 NONE\n"
                                "   1: 0x00200000..0x00200fff    0 HOTPLUG|NOMAP\n");
}

// The early option "memblock" with a value holding "debug" logs every
// allocation with its size and caller.
TEST_F(Memblock, TheDebugOptionLogsEachAllocation)
{
    const orvek::obs_kernel_param* opt = nullptr;
    for (const orvek::obs_kernel_param* p = __start_orvek_setup; p < __stop_orvek_setup; ++p)
        if (std::string(p->str) == "memblock")
            opt = p;
    ASSERT_NE(opt, nullptr);
    EXPECT_EQ(opt->early, 1);
    orvek::memblock_add(0x100000, 0x10000);
    // The handler takes a writable string, hence the arrays instead of literals.
    char quiet[] = "on";
    EXPECT_EQ(opt->setup_func(quiet), 0);
    {
        libtest::log_capture log;
        orvek::memblock_phys_alloc_range(0x1000, 0x1000, 0, 0x200000);
        EXPECT_EQ(log.text().find("bytes align="), std::string::npos) << log.text();
    }
    char debug[] = "debug";
    EXPECT_EQ(opt->setup_func(debug), 0);
    libtest::log_capture log;
    orvek::memblock_phys_alloc_range(0x2000, 0x1000, 0, 0x200000);
    // The switch is not part of the state the fixture saves, so it is turned off here before later
    // tests allocate.
    orvek::memblock_debug = false;
    EXPECT_NE(log.text().find("memblock_phys_alloc_range: 8192 bytes align=0x1000 from="), std::string::npos)
        << log.text();
}

}  // namespace
