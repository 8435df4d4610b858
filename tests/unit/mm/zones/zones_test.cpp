// Zone and page-array set-up over a memory layout with a hole, with a
// Movable zone sized by "movablecore".
#include <gtest/gtest.h>

#include <orvek/host/platform.h>
#include <orvek/init.h>
#include <orvek/memblock.h>
#include <orvek/percpu_alloc.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/vmstat.h>

#include "../../lib/test_support.h"

#include <cstring>
#include <string>

// A global environment builds the zones once, before the first test, over RAM with an 8 MiB hole
// at 64 MiB, and keeps the log printed meanwhile. It runs the movablecore option by hand, through
// its record in the setup table, ahead of free_area_init, which lays out the zones by it. The
// tests then inspect the zones, page array and zonelist and allocate from them. They share this
// one memory manager, so a test that takes pages gives them back.
extern "C" const orvek::obs_kernel_param __start_orvek_setup[], __stop_orvek_setup[];

namespace {

constexpr unsigned long MB = 1ul << 20;
// The end is exclusive. With 4 KiB pages the hole is pfn 16384 up to, not including, 18432: 2048
// pages.
constexpr unsigned long HOLE_START = 64 * MB, HOLE_END = 72 * MB;
std::string log_text;

orvek::zone* zone_at(int i) { return &orvek::contig_page_data.zones[i]; }

// The record of a command-line option, as the boot's option passes find it.
const orvek::obs_kernel_param* boot_option(const char* name)
{
    // The two symbols bound the table, the stop symbol lying just past the last record. Names must
    // match whole, and the first match wins.
    for (const orvek::obs_kernel_param* p = __start_orvek_setup; p < __stop_orvek_setup; ++p)
        if (!std::strcmp(p->str, name))
            return p;
    return nullptr;
}

class ZonesEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const orvek::host_memory_map* map = orvek::host_get_memory_map();
        unsigned long ram = map->memory[0].size;
        // Only the RAM on either side of the hole is added, so memblock knows the hole as no
        // memory at all, not as reserved memory. The second size is unsigned, so the host has to
        // offer more than 72 MiB.
        orvek::memblock_add(0, HOLE_START);
        orvek::memblock_add(HOLE_END, ram - HOLE_END);
        // The reserved ranges go in before the steps below that allocate, or those could be handed
        // memory already in use.
        for (unsigned i = 0; i < map->nr_reserved; ++i)
            orvek::memblock_reserve(map->reserved[i].base, map->reserved[i].size);
        orvek::memblock_allow_resize();
        orvek::setup_per_cpu_areas();
        // 1 MiB is only 256 pages; the zone comes out as 2048 pages because the request is rounded
        // up.
        char option[] = "1M";
        const orvek::obs_kernel_param* movablecore = boot_option("movablecore");
        ASSERT_NE(movablecore, nullptr) << "no \"movablecore\" option";
        ASSERT_EQ(movablecore->setup_func(option), 0);
        // Only the first zone gets an end. Movable stays at 0 here, as its pages are carved from
        // the top of the zone below it.
        unsigned long max_zone_pfn[orvek::MAX_NR_ZONES] = {orvek::PFN_DOWN(ram), 0};
        libtest::log_capture log;
        orvek::free_area_init(max_zone_pfn);
        orvek::mm_core_init();
        orvek::setup_per_cpu_pageset();
        orvek::init_per_zone_wmark_min();
        log_text = log.text();
    }
};
// GoogleTest owns the environment from here on and deletes it.
const auto* env = ::testing::AddGlobalTestEnvironment(new ZonesEnvironment);

TEST(Zones, MovablecoreTakesTheTopPageblock)
{
    unsigned long end_pfn = orvek::PFN_DOWN(orvek::host_get_memory_map()->memory[0].size);
    orvek::zone* movable = zone_at(orvek::ZONE_MOVABLE);
    // With 256 MiB of RAM, for example, end_pfn is 65536 and Movable starts at 63488.
    EXPECT_EQ(movable->first_pfn, end_pfn - 2048);
    EXPECT_EQ(movable->spanned, 2048u);
    EXPECT_EQ(movable->present, 2048u);
    EXPECT_EQ(zone_end_pfn(zone_at(orvek::ZONE_NORMAL)), end_pfn - 2048);
    // Each page's own zone number must agree with the zone borders: end_pfn - 2049 is the last
    // page of Normal, one below the first of Movable.
    EXPECT_EQ(orvek::page_zonenum(orvek::pfn_to_page(end_pfn - 1)), orvek::ZONE_MOVABLE);
    EXPECT_EQ(orvek::page_zonenum(orvek::pfn_to_page(end_pfn - 2049)), orvek::ZONE_NORMAL);
    EXPECT_NE(log_text.find("Movable zone start for each node"), std::string::npos);
    // The zonelist lists Movable first.
    EXPECT_EQ(orvek::contig_page_data.node_zonelists[0]._zonerefs[0].zone_, movable);
    EXPECT_EQ(orvek::contig_page_data.node_zonelists[0]._zonerefs[1].zone_, zone_at(orvek::ZONE_NORMAL));
    // Its minimum watermark is managed / 1024, at least 32.
    EXPECT_EQ(movable->watermark[orvek::WMARK_MIN], 32u);
}

// The zone and memory-initialisation options are read in the early pass,
// before the zones are laid out; a missing value is refused.
TEST(Zones, MemoryOptionsAreEarlyOptions)
{
    for (const char* name : {"kernelcore", "movablecore", "init_on_alloc", "init_on_free"}) {
        const orvek::obs_kernel_param* p = boot_option(name);
        ASSERT_NE(p, nullptr) << "no \"" << name << "\" option";
        EXPECT_EQ(p->early, 1) << name;
        EXPECT_EQ(p->setup_func(nullptr), -EINVAL) << name;
    }
    char off[] = "0";
    // The loop above has already asserted that both records exist, so the lookups can be
    // dereferenced directly.
    EXPECT_EQ(boot_option("init_on_alloc")->setup_func(off), 0);
    EXPECT_EQ(boot_option("init_on_free")->setup_func(off), 0);
}

TEST(Zones, HolePagesAreReservedAndNeverHandedOut)
{
    orvek::zone* normal = zone_at(orvek::ZONE_NORMAL);
    unsigned long hole_pages = (HOLE_END - HOLE_START) / orvek::PAGE_SIZE;
    // The span counts the hole and the present pages do not. Equality also shows that Normal has
    // no second gap.
    EXPECT_EQ(normal->spanned - normal->present, hole_pages);
    // The hole's pages have entries in the page array although no memory backs them. The reserved
    // flag must be set on each, and none may sit in the buddy lists.
    for (unsigned long pfn = orvek::PFN_DOWN(HOLE_START); pfn < orvek::PFN_DOWN(HOLE_END); ++pfn) {
        orvek::page* p = orvek::pfn_to_page(pfn);
        ASSERT_TRUE(orvek::PageReserved(p)) << pfn;
        ASSERT_FALSE(orvek::is_free_buddy_page(p)) << pfn;
    }
    // Reported under the zone the hole lies in, not the last zone set up.
    EXPECT_NE(log_text.find("On node 0, zone Normal: " + std::to_string(hole_pages) + " pages in unavailable ranges"),
              std::string::npos)
        << log_text;
    EXPECT_EQ(log_text.find("zone Movable: "), std::string::npos) << log_text;
    // 0x4800000 is 72 MiB, so the second memory range is reported as starting right where the hole
    // ends.
    EXPECT_NE(log_text.find("  node   0: [mem 0x0000000004800000-"), std::string::npos) << log_text;
}

TEST(Zones, MovableRequestsUseTheMovableZone)
{
    orvek::page* p = orvek::alloc_pages(orvek::GFP_HIGHUSER_MOVABLE, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(orvek::page_zonenum(p), orvek::ZONE_MOVABLE);
    orvek::__free_pages(p, 0);
    orvek::page* k = orvek::alloc_pages(orvek::GFP_KERNEL, 0);
    ASSERT_NE(k, nullptr);
    // Kernel allocations cannot be moved, so they must not land in Movable even though it comes
    // first in the zonelist.
    EXPECT_EQ(orvek::page_zonenum(k), orvek::ZONE_NORMAL);
    orvek::__free_pages(k, 0);
}

// Each order-0 page counts one allocation event of the zone it came from,
// and none of the other zone: the first request of a kind may refill the
// per-CPU list, the second is taken from it.
TEST(Zones, OrderZeroAllocationsCountTheirZonesEvent)
{
    struct {
        orvek::gfp_t gfp;
        int zone;
        orvek::vm_event_item event, other;
    } const cases[] = {
        {orvek::GFP_HIGHUSER_MOVABLE, orvek::ZONE_MOVABLE, orvek::PGALLOC_MOVABLE, orvek::PGALLOC_NORMAL},
        {orvek::GFP_KERNEL, orvek::ZONE_NORMAL, orvek::PGALLOC_NORMAL, orvek::PGALLOC_MOVABLE},
    };
    for (const auto& c : cases) {
        // Both pages are held until the case ends, so the second request cannot be served by the
        // first page coming back.
        orvek::page* pages[2];
        for (orvek::page*& p : pages) {
            unsigned long before[orvek::NR_VM_EVENT_ITEMS], after[orvek::NR_VM_EVENT_ITEMS];
            // Nothing but the allocation runs between the two snapshots, so a difference of 1
            // belongs to it.
            orvek::all_vm_events(before);
            p = orvek::alloc_pages(c.gfp, 0);
            orvek::all_vm_events(after);
            ASSERT_NE(p, nullptr) << c.zone;
            EXPECT_EQ(orvek::page_zonenum(p), c.zone);
            EXPECT_EQ(after[c.event] - before[c.event], 1u) << c.zone;
            EXPECT_EQ(after[c.other], before[c.other]) << c.zone;
        }
        for (orvek::page* p : pages)
            orvek::__free_pages(p, 0);
    }
}

TEST(Zones, LargeBootHashTable)
{
    unsigned shift = 0, mask = 0;
    unsigned long saved = orvek::nr_kernel_pages;
    // A fixed page count makes the size predictable: scale 14 means one bucket for each 16 KiB, so
    // 16384 pages of 4 KiB give 4096 buckets. At 8 bytes each that is 32768 bytes, or 8 pages,
    // which is order 3.
    orvek::nr_kernel_pages = 16384;
    libtest::log_capture log;
    void* table = orvek::alloc_large_system_hash("Test", 8, 0, 14, 0, &shift, &mask, 0, 0);
    // Restored before the first assertion, so a failure cannot leave the changed count to later
    // tests.
    orvek::nr_kernel_pages = saved;
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(shift, 12u);
    EXPECT_EQ(mask, 4095u);
    EXPECT_NE(log.text().find("Test hash table entries: 4096 (order: 3, 32768 bytes, linear)"), std::string::npos)
        << log.text();
    orvek::free_pages_exact(table, 32768);
}

}  // namespace
