// The page allocator on the simulated board's RAM: boot hand-over, buddy
// merging against an independent model of the free areas, fragmentation and
// recovery, per-CPU batching, watermarks and the allocation interfaces.
#include <gtest/gtest.h>

#include <orvek/compaction.h>
#include <orvek/coredump.h>
#include <orvek/cpuhotplug.h>
#include <orvek/host/platform.h>
#include <orvek/memblock.h>
#include <orvek/debugfs.h>
#include <orvek/seq_file.h>
#include <orvek/mm.h>
#include <orvek/oom.h>
#include <orvek/page_alloc.h>
#include <orvek/proc_fs.h>
#include <orvek/reclaim.h>
#include <orvek/signal.h>
#include <orvek/stacktrace.h>
#include <orvek/sysctl.h>
#include <orvek/vmstat.h>

#include "lib/debugfs_files.h"
#include "lib/seq_read_support.h"
#include "lib/proc_registrations.h"
#include "../../kernel/sysctl_support.h"
#include "../../lib/test_support.h"
#include "../boot_memory.h"
#include "compaction_internal.h"
#include "internal.h"
#include "support/own_process.h"

#include <orvek/jiffies.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <map>
#include <random>
#include <vector>

namespace {

using orvek::page;
using orvek::zone;

std::vector<bool> initial_free;  // frames free once the memory core is up
unsigned long handed_over_pages;  // frames the boot allocator left free
unsigned long initial_free_pages;
std::string boot_log;

zone* normal() { return &orvek::contig_page_data.zones[orvek::ZONE_NORMAL]; }
unsigned long nr_free() { return orvek::zone_page_state(normal(), orvek::NR_FREE_PAGES); }

class BootEnvironment : public ::testing::Environment {
public:
    // The test framework sets environments up again for each repetition:
    // the memory core starts once, as at boot.
    void SetUp() override
    {
        if (booted)
            return;
        booted = true;
        libtest::log_capture log;
        mmtest::describe_host_memory_and_zones();
        // The model: every frame of memory that nothing reserved, taken from
        // the boot allocator before it hands memory over.
        initial_free.assign(orvek::max_mapnr, false);
        orvek::u64 i = 0;
        orvek::phys_addr_t s, e;
        for (orvek::__next_mem_range(&i, 0, 0, &orvek::memblock.memory, &orvek::memblock.reserved, &s, &e, nullptr);
             i != ~0ull;
             orvek::__next_mem_range(&i, 0, 0, &orvek::memblock.memory, &orvek::memblock.reserved, &s, &e, nullptr))
            for (unsigned long pfn = orvek::PFN_UP(s); pfn < orvek::PFN_DOWN(e); ++pfn)
                initial_free[pfn] = true;
        handed_over_pages = std::count(initial_free.begin(), initial_free.end(), true);
        orvek::mm_core_init();
        orvek::setup_per_cpu_pageset();
        orvek::init_per_zone_wmark_min();
        boot_log = log.text();
        // The slab layer's start-up takes slabs for its first caches: their
        // frames are in use from then on.
        for (unsigned long pfn = 0; pfn < orvek::max_mapnr; ++pfn) {
            page* head = orvek::compound_head(orvek::pfn_to_page(pfn));
            if (orvek::page_flag(head, orvek::PG_slab))
                initial_free[pfn] = false;
        }
        orvek::drain_all_pages(nullptr);
        initial_free_pages = nr_free();
    }

private:
    bool booted = false;
};
const auto* boot_env = ::testing::AddGlobalTestEnvironment(new BootEnvironment);

// Free blocks per order implied by a map of free frames: buddy merging is
// complete, so the free lists must hold exactly the largest aligned blocks
// (up to order 11) whose frames are all free.
std::array<unsigned long, orvek::NR_PAGE_ORDERS> model_free_areas(const std::vector<bool>& free)
{
    std::array<unsigned long, orvek::NR_PAGE_ORDERS> counts{};
    for (unsigned long base = 0; base < free.size(); base += orvek::pageblock_nr_pages) {
        // Split each 2048-frame block recursively.
        std::vector<std::pair<unsigned long, unsigned>> stack{{base, orvek::MAX_ORDER}};
        while (!stack.empty()) {
            auto [start, order] = stack.back();
            stack.pop_back();
            unsigned long n = 1ul << order;
            unsigned long nfree = 0;
            for (unsigned long p = start; p < start + n && p < free.size(); ++p)
                nfree += free[p];
            if (nfree == n)
                counts[order]++;
            else if (nfree && order > 0) {
                stack.push_back({start, order - 1});
                stack.push_back({start + n / 2, order - 1});
            }
        }
    }
    return counts;
}

std::array<unsigned long, orvek::NR_PAGE_ORDERS> actual_free_areas()
{
    std::array<unsigned long, orvek::NR_PAGE_ORDERS> counts{};
    for (unsigned o = 0; o < orvek::NR_PAGE_ORDERS; ++o)
        counts[o] = normal()->free_lists[o].block_count;
    return counts;
}

// Every free block head sits where the model says the frames are free.
void expect_heads_free(const std::vector<bool>& free)
{
    for (unsigned o = 0; o < orvek::NR_PAGE_ORDERS; ++o)
        for (int mt = 0; mt < orvek::MIGRATE_TYPES; ++mt)
            for (orvek::list_head* l = normal()->free_lists[o].free_list[mt].next;
                 l != &normal()->free_lists[o].free_list[mt]; l = l->next) {
                page* p = container_of(l, page, list);
                unsigned long pfn = orvek::page_to_pfn(p);
                ASSERT_TRUE(orvek::PageBuddy(p));
                ASSERT_EQ(p->private_, o);
                ASSERT_EQ(pfn % (1ul << o), 0u);
                for (unsigned long f = pfn; f < pfn + (1ul << o); ++f)
                    ASSERT_TRUE(free[f]) << "frame " << f << " in a free block of order " << o;
            }
}

class PageAlloc : public ::testing::Test {
protected:
    // Death tests run first and may leave pages on the per-CPU lists. The
    // watermark boost an earlier case's fallback raised (reclaim, which
    // would clear it, does not run here) is dropped, with the per-CPU list
    // limits computed from the boosted marks.
    void SetUp() override
    {
        orvek::drain_all_pages(nullptr);
        orvek::clear_bit(orvek::ZONE_BOOSTED_WATERMARK, &normal()->flags);
        orvek::setup_per_zone_wmarks();
    }
    void TearDown() override
    {
        orvek::drain_all_pages(nullptr);
        EXPECT_EQ(nr_free(), initial_free_pages) << "pages leaked";
        EXPECT_EQ(actual_free_areas(), model_free_areas(initial_free));
    }
};

TEST_F(PageAlloc, BootHandsAllFreeMemoryOver)
{
    unsigned long model_pages = std::count(initial_free.begin(), initial_free.end(), true);
    EXPECT_EQ(initial_free_pages, model_pages);
    EXPECT_LT(model_pages, handed_over_pages) << "the first caches hold slabs";
    EXPECT_EQ(orvek::totalram_pages(), handed_over_pages);
    EXPECT_EQ(orvek::zone_managed_pages(normal()), handed_over_pages);
    EXPECT_EQ(actual_free_areas(), model_free_areas(initial_free));
    expect_heads_free(initial_free);
    EXPECT_NE(boot_log.find("Built 1 zonelists, mobility grouping on.  Total pages: "), std::string::npos);
    EXPECT_NE(boot_log.find("mem auto-init: stack:off, heap alloc:off, heap free:off"), std::string::npos);
    char line[160];
    std::snprintf(line, sizeof line, "Memory: %luK/%luK available", handed_over_pages * 4,
                  orvek::contig_page_data.present * 4);
    EXPECT_NE(boot_log.find(line), std::string::npos) << boot_log;
    EXPECT_NE(boot_log.find("Zone ranges:"), std::string::npos);
}

TEST_F(PageAlloc, FramesOutsideMemoryAreReserved)
{
    // The image at the start of RAM stays reserved, with its records set up.
    page* first = orvek::pfn_to_page(0);
    EXPECT_TRUE(orvek::PageReserved(first));
    EXPECT_EQ(orvek::page_count(first), 1);
    EXPECT_EQ(orvek::page_zonenum(first), orvek::ZONE_NORMAL);
}

TEST_F(PageAlloc, RandomOrdersMergeAsTheModelSays)
{
    std::mt19937 rng(7);
    std::vector<bool> free = initial_free;
    std::vector<std::pair<page*, unsigned>> held;
    // The test holds at most half of the free memory, so that every request
    // it makes can be met whatever the size of the image below it.
    unsigned long held_pages = 0;
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 40; ++i) {
            unsigned order = rng() % 11;
            if (held_pages + (1ul << order) > initial_free_pages / 2)
                continue;
            held_pages += 1ul << order;
            page* p = orvek::alloc_pages(orvek::GFP_KERNEL, order);
            ASSERT_NE(p, nullptr) << "order " << order;
            unsigned long pfn = orvek::page_to_pfn(p);
            ASSERT_EQ(pfn % (1ul << order), 0u);
            for (unsigned long f = pfn; f < pfn + (1ul << order); ++f) {
                ASSERT_TRUE(free[f]) << "frame " << f << " handed out twice";
                free[f] = false;
            }
            held.push_back({p, order});
        }
        std::shuffle(held.begin(), held.end(), rng);
        for (size_t i = 0; i < held.size() / 2; ++i) {
            auto [p, order] = held.back();
            held.pop_back();
            held_pages -= 1ul << order;
            unsigned long pfn = orvek::page_to_pfn(p);
            orvek::__free_pages(p, order);
            for (unsigned long f = pfn; f < pfn + (1ul << order); ++f)
                free[f] = true;
        }
        orvek::drain_all_pages(nullptr);
        ASSERT_EQ(actual_free_areas(), model_free_areas(free)) << "round " << round;
        expect_heads_free(free);
    }
    for (auto [p, order] : held)
        orvek::__free_pages(p, order);
}

TEST_F(PageAlloc, FragmentationThenRecovery)
{
    // Take a run of single pages and give every other one back: no block of
    // order 1 can form from them while the rest are held.
    std::vector<page*> pages;
    for (int i = 0; i < 4096; ++i) {
        page* p = orvek::alloc_pages(orvek::GFP_KERNEL, 0);
        ASSERT_NE(p, nullptr);
        pages.push_back(p);
    }
    std::sort(pages.begin(), pages.end());
    std::vector<page*> kept;
    for (page* p : pages) {
        if (orvek::page_to_pfn(p) % 2)
            orvek::__free_pages(p, 0);
        else
            kept.push_back(p);
    }
    orvek::drain_all_pages(nullptr);
    for (page* p : kept)
        EXPECT_FALSE(orvek::is_free_buddy_page(p + 1) && orvek::PageBuddy(p + 1) && (p + 1)->private_ > 0);
    orvek::fragment_info info;
    orvek::fill_contig_page_info(normal(), 1, &info);
    EXPECT_GT(info.free_pages, 0u);
    // Large blocks still come from untouched memory.
    page* big = orvek::alloc_pages(orvek::GFP_KERNEL, 10);
    ASSERT_NE(big, nullptr);
    orvek::__free_pages(big, 10);
    for (page* p : kept)
        orvek::__free_pages(p, 0);
    // The teardown checks that the free areas are whole again.
}

TEST_F(PageAlloc, PerCpuListsRefillAndFreeInBatches)
{
    orvek::per_cpu_pages* pcp = normal()->pcp;
    int batch = pcp->batch, high = pcp->high;
    // 32768 frames less the image: about 31 managed pages per 1024.
    unsigned long b = std::min(orvek::zone_managed_pages(normal()) / 1024, 256ul);
    unsigned long want = b / 4 + b / 8;
    int want_batch = want ? int(1ul << (31 - __builtin_clzl(want))) - 1 : 1;
    EXPECT_EQ(batch, std::max(want_batch, 1));
    EXPECT_GE(high, 4 * batch);
    ASSERT_GT(batch, 1);

    orvek::drain_all_pages(nullptr);
    ASSERT_EQ(pcp->count, 0);
    unsigned long before = nr_free();
    page* p = orvek::alloc_pages(orvek::GFP_KERNEL, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pcp->count, batch - 1);
    EXPECT_EQ(nr_free(), before - batch);
    // Order 2 refills with max(batch >> 2, 2) blocks.
    page* q = orvek::alloc_pages(orvek::GFP_KERNEL, 2);
    ASSERT_NE(q, nullptr);
    int blocks = std::max(batch >> 2, 2);
    EXPECT_EQ(pcp->count, batch - 1 + (blocks - 1) * 4);
    orvek::__free_pages(q, 2);
    orvek::__free_pages(p, 0);

    // Frees collect on the list until it reaches high, then go back in a batch.
    orvek::drain_all_pages(nullptr);
    std::vector<page*> pages;
    for (int i = 0; i < high + batch; ++i)
        pages.push_back(orvek::alloc_pages(orvek::GFP_KERNEL, 0));
    orvek::drain_all_pages(nullptr);
    int peak = 0;
    for (page* pg : pages) {
        int was = pcp->count;
        orvek::__free_pages(pg, 0);
        peak = std::max(peak, pcp->count);
        if (pcp->count < was) {
            EXPECT_GE(was + 1 - pcp->count, batch);
        }
    }
    EXPECT_LT(peak, high);
}

// Start-up registers the per-CPU lists with CPU hot-plug; the tear-down of a
// CPU that goes away hands its listed pages back to the buddy lists and
// recomputes the lists' limits.
TEST_F(PageAlloc, DeadCpuDrainsItsPerCpuLists)
{
    // The state is taken: a second registration is refused.
    EXPECT_EQ(orvek::cpuhp_setup_state_nocalls(orvek::CPUHP_PAGE_ALLOC, "again", nullptr, nullptr), -EBUSY);

    // The dead-CPU path recomputes the list limits from the low watermark,
    // which a boost left by an earlier test's fallback steals would raise;
    // with the watermarks as at start-up the limits come out unchanged.
    normal()->watermark_boost = 0;
    orvek::per_cpu_pages* pcp = normal()->pcp;
    unsigned long before = nr_free();
    std::vector<page*> pages;
    for (int i = 0; i < 5; ++i)
        pages.push_back(orvek::alloc_pages(orvek::GFP_KERNEL, 0));
    page* big = orvek::alloc_pages(orvek::GFP_KERNEL, 3);
    ASSERT_NE(big, nullptr);
    for (page* p : pages)
        orvek::__free_pages(p, 0);
    orvek::__free_pages(big, 3);
    ASSERT_GT(pcp->count, 0);
    ASSERT_LT(nr_free(), before);
    int batch = pcp->batch, high = pcp->high;

    // Removing the state with its tear-down run is the dead-CPU path.
    orvek::__cpuhp_remove_state(orvek::CPUHP_PAGE_ALLOC, true);
    EXPECT_EQ(pcp->count, 0);
    for (const auto& l : pcp->lists)
        EXPECT_TRUE(orvek::list_empty(&l));
    EXPECT_EQ(nr_free(), before);
    EXPECT_EQ(pcp->batch, batch);
    EXPECT_EQ(pcp->high, high);

    orvek::page_alloc_init_cpuhp();
    EXPECT_EQ(orvek::cpuhp_setup_state_nocalls(orvek::CPUHP_PAGE_ALLOC, "again", nullptr, nullptr), -EBUSY);
}

// A block of an order the per-CPU lists hold (1 to 3) that went back to its
// list, its pages' flags cleared, is the one the next request of that order
// gets, with the list's count down by its pages, cleared and made compound
// when asked; a request the order's watermark test refuses takes nothing from
// the list.
TEST_F(PageAlloc, HigherOrderBlocksComeBackFromTheirPerCpuList)
{
    orvek::per_cpu_pages* pcp = normal()->pcp;
    for (unsigned order : {1u, 2u, 3u}) {
        for (bool zero_comp : {false, true}) {
            SCOPED_TRACE("order " + std::to_string(order) + (zero_comp ? ", cleared and compound" : ""));
            orvek::drain_all_pages(nullptr);
            page* p = orvek::alloc_pages(orvek::GFP_KERNEL, order);
            ASSERT_NE(p, nullptr);
            std::memset(orvek::page_address(p), 0xa5, orvek::PAGE_SIZE << order);
            // State a user left on the block's last page goes with the free.
            p[(1u << order) - 1].flags |= 1ul << orvek::PG_referenced;
            // With no batch freed lately the block stays on its list (a raised
            // free scale sends the lists back to the buddy lists instead).
            pcp->free_scale = 0;
            int listed = pcp->count;
            orvek::__free_pages(p, order);
            int count = pcp->count;
            ASSERT_EQ(count, listed + (1 << order));
            orvek::gfp_t gfp = orvek::GFP_KERNEL;
            if (zero_comp)
                gfp = gfp | orvek::__GFP_ZERO | orvek::__GFP_COMP;
            page* q = orvek::alloc_pages(gfp, order);
            ASSERT_EQ(q, p);
            EXPECT_EQ(pcp->count, count - (1 << order));
            EXPECT_EQ(orvek::page_count(q), 1);
            EXPECT_EQ(orvek::PageHead(q), zero_comp);
            EXPECT_FALSE(q[(1u << order) - 1].flags & (1ul << orvek::PG_referenced));
            if (zero_comp) {
                EXPECT_EQ(orvek::compound_order(q), order);
                const auto* bytes = static_cast<const unsigned char*>(orvek::page_address(q));
                EXPECT_TRUE(std::all_of(bytes, bytes + (orvek::PAGE_SIZE << order), [](unsigned char b) { return b == 0; }));
            }
            orvek::__free_pages(q, order);
        }
    }

    zone* z = normal();
    auto saved = std::to_array(z->watermark);
    orvek::drain_all_pages(nullptr);
    page* p = orvek::alloc_pages(orvek::GFP_KERNEL, 2);
    ASSERT_NE(p, nullptr);
    pcp->free_scale = 0;
    orvek::__free_pages(p, 2);
    int count = pcp->count;
    ASSERT_GT(count, 0);
    unsigned long above = nr_free() + 64;
    z->watermark[orvek::WMARK_MIN] = z->watermark[orvek::WMARK_LOW] = z->watermark[orvek::WMARK_HIGH] = above;
    EXPECT_EQ(orvek::alloc_pages(orvek::GFP_NOWAIT | orvek::__GFP_NOWARN, 2), nullptr);
    EXPECT_EQ(pcp->count, count);
    std::copy(saved.begin(), saved.end(), z->watermark);
    orvek::drain_all_pages(nullptr);
}

TEST_F(PageAlloc, OrderFourBypassesThePerCpuLists)
{
    orvek::drain_all_pages(nullptr);
    page* p = orvek::alloc_pages(orvek::GFP_KERNEL, 4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(normal()->pcp->count, 0);
    orvek::__free_pages(p, 4);
    EXPECT_EQ(normal()->pcp->count, 0);
}

struct mark_case {
    const char* name;
    unsigned alloc_flags;
    unsigned long mark;
    long free_pages;
    bool ok;
};

TEST_F(PageAlloc, WatermarkBoundaries)
{
    using namespace orvek;
    constexpr unsigned ATOMIC = high_priority | cannot_block;  // an order-0 GFP_ATOMIC request
    const mark_case cases[] = {
        {"plain, one above", 0, 800, 801, true},
        {"plain, at the mark", 0, 800, 800, false},
        {"high priority, half", high_priority, 800, 401, true},
        {"high priority, at half", high_priority, 800, 400, false},
        {"atomic, above 3/8", ATOMIC, 800, 301, true},
        {"atomic, at 3/8", ATOMIC, 800, 300, false},
        {"cannot block alone", cannot_block, 800, 700, false},
        {"OOM victim, half", oom_victim, 800, 401, true},
        {"OOM victim, at half", oom_victim, 800, 400, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(__zone_watermark_ok(normal(), 0, c.mark, ZONE_NORMAL, c.alloc_flags, c.free_pages), c.ok) << c.name;
    // Requests without reserve flags do not count the high-order atomic
    // reserve as free.
    unsigned long saved = normal()->reserved_highatomic;
    normal()->reserved_highatomic = 2048;
    EXPECT_FALSE(__zone_watermark_ok(normal(), 0, 800, ZONE_NORMAL, 0, 2848));
    EXPECT_TRUE(__zone_watermark_ok(normal(), 0, 800, ZONE_NORMAL, 0, 2849));
    EXPECT_TRUE(__zone_watermark_ok(normal(), 0, 800, ZONE_NORMAL, high_priority, 801));
    normal()->reserved_highatomic = saved;
    // Higher orders also subtract the block and need a free block that size.
    EXPECT_FALSE(__zone_watermark_ok(normal(), 3, 800, ZONE_NORMAL, 0, 807));
    EXPECT_TRUE(__zone_watermark_ok(normal(), 3, 800, ZONE_NORMAL, 0, 808));
}

TEST_F(PageAlloc, WatermarksFollowTheTunables)
{
    zone* z = normal();
    unsigned long managed = orvek::zone_managed_pages(z);
    int saved_kbytes = orvek::min_free_kbytes;
    orvek::min_free_kbytes = 4096;
    orvek::setup_per_zone_wmarks();
    unsigned long step = std::max(1024ul / 4, managed * 10 / 10000);
    EXPECT_EQ(z->watermark[orvek::WMARK_MIN], 1024u);
    EXPECT_EQ(z->watermark[orvek::WMARK_LOW], 1024 + step);
    EXPECT_EQ(z->watermark[orvek::WMARK_HIGH], 1024 + 2 * step);
    EXPECT_EQ(z->watermark[orvek::WMARK_PROMO], 1024 + 3 * step);
    EXPECT_EQ(z->pcp_high, std::max(int(1024 + step), 4 * z->pcp_batch));
    // A large scale factor spaces the marks by a share of the zone.
    orvek::watermark_scale_factor = 3000;
    orvek::setup_per_zone_wmarks();
    EXPECT_EQ(z->watermark[orvek::WMARK_LOW] - z->watermark[orvek::WMARK_MIN],
              3000 * (managed / 10000) + 3000 * (managed % 10000) / 10000);
    orvek::watermark_scale_factor = 10;
    // A value the user set wins over the boot computation.
    libtest::log_capture log;
    orvek::user_free_kbytes = 1 << 20;
    orvek::min_free_kbytes = 1 << 20;
    orvek::calculate_min_free_kbytes();
    EXPECT_EQ(orvek::min_free_kbytes, 1 << 20);
    EXPECT_NE(log.text().find("min_free_kbytes is not updated to"), std::string::npos);
    orvek::user_free_kbytes = -1;
    orvek::min_free_kbytes = saved_kbytes;
    orvek::setup_per_zone_wmarks();
}

TEST_F(PageAlloc, RequestsJustAboveAndBelowTheWatermarks)
{
    zone* z = normal();
    auto saved = std::to_array(z->watermark);
    orvek::drain_all_pages(nullptr);
    long free_now = long(nr_free());
    auto set_marks = [&](unsigned long min, unsigned long low) {
        z->watermark[orvek::WMARK_MIN] = min;
        z->watermark[orvek::WMARK_LOW] = low;
        z->watermark[orvek::WMARK_HIGH] = low + 1;
    };
    // Free pages one above low: the first attempt succeeds.
    set_marks(unsigned(free_now - 1), unsigned(free_now - 1));
    page* p = orvek::alloc_pages(orvek::GFP_NOWAIT | orvek::__GFP_NOWARN, 0);
    EXPECT_NE(p, nullptr);
    if (p)
        orvek::__free_pages(p, 0);
    orvek::drain_all_pages(nullptr);
    // At the low and the min watermark: a request that cannot block and has
    // no priority fails.
    set_marks(unsigned(free_now), unsigned(free_now));
    EXPECT_EQ(orvek::alloc_pages(orvek::GFP_NOWAIT | orvek::__GFP_NOWARN, 0), nullptr);
    // An atomic request may go down to 3/8 of min.
    unsigned long min = (unsigned long)(free_now) * 8 / 3 - 8;  // 3/8 of it lies below free_now
    set_marks(min, min);
    p = orvek::alloc_pages(orvek::GFP_ATOMIC | orvek::__GFP_NOWARN, 0);
    EXPECT_NE(p, nullptr);
    if (p)
        orvek::__free_pages(p, 0);
    orvek::drain_all_pages(nullptr);
    set_marks(unsigned(free_now) * 8 / 3 + 16, unsigned(free_now) * 8 / 3 + 16);
    EXPECT_EQ(orvek::alloc_pages(orvek::GFP_ATOMIC | orvek::__GFP_NOWARN, 0), nullptr);
    std::copy(saved.begin(), saved.end(), z->watermark);
}

TEST_F(PageAlloc, AtomicHighOrderRequestsReserveAPageblock)
{
    zone* z = normal();
    auto saved = std::to_array(z->watermark);
    long free_now = long(nr_free());
    // The first attempt (low watermark) fails; the slow path's min
    // watermark is what decides.
    z->watermark[orvek::WMARK_MIN] = unsigned(free_now);
    z->watermark[orvek::WMARK_LOW] = z->watermark[orvek::WMARK_HIGH] = unsigned(free_now);
    // No high priority: the full min watermark applies, and it fails.
    EXPECT_EQ(orvek::alloc_pages(orvek::GFP_NOWAIT | orvek::__GFP_NOWARN, 2), nullptr);
    EXPECT_EQ(z->reserved_highatomic, 0u);
    // GFP_ATOMIC goes down to 3/8 of min and may reserve for high orders.
    page* p = orvek::alloc_pages(orvek::GFP_ATOMIC | orvek::__GFP_NOWARN, 2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(z->reserved_highatomic, orvek::pageblock_nr_pages);
    EXPECT_EQ(orvek::get_pageblock_migratetype(p), orvek::MIGRATE_HIGHATOMIC);
    std::copy(saved.begin(), saved.end(), z->watermark);
    orvek::__free_pages(p, 2);
    orvek::drain_all_pages(nullptr);
    orvek::alloc_request ac = {
        .zonelist_ = orvek::contig_page_data.node_zonelists,
        .nodemask = nullptr,
        .preferred = orvek::contig_page_data.node_zonelists[0]._zonerefs,
        .migratetype = orvek::MIGRATE_MOVABLE,
        .highest_zone = orvek::ZONE_NORMAL,
        .spread_dirty = false,
    };
    EXPECT_TRUE(orvek::unreserve_highatomic_pageblock(&ac, true));
    EXPECT_EQ(z->reserved_highatomic, 0u);
    EXPECT_EQ(orvek::get_pageblock_migratetype(p), orvek::MIGRATE_MOVABLE);
}

TEST_F(PageAlloc, OrderAboveTheMaximumIsRefused)
{
    libtest::log_capture log;
    EXPECT_EQ(orvek::alloc_pages(orvek::GFP_KERNEL | orvek::__GFP_NOWARN, 12), nullptr);
    EXPECT_EQ(log.text().find("WARNING"), std::string::npos);
    EXPECT_EQ(orvek::alloc_pages(orvek::GFP_KERNEL, 12), nullptr);
    EXPECT_NE(log.text().find("WARNING"), std::string::npos);
    log.clear();
    EXPECT_EQ(orvek::__get_free_pages(orvek::GFP_KERNEL, 13), 0u);
    EXPECT_EQ(log.text().find("WARNING"), std::string::npos) << "warned twice";
    // Order 11 is the largest block.
    page* p = orvek::alloc_pages(orvek::GFP_KERNEL, 11);
    ASSERT_NE(p, nullptr);
    orvek::__free_pages(p, 11);
}

TEST_F(PageAlloc, FailureIsReportedWithTheMemoryReport)
{
    zone* z = normal();
    auto saved = std::to_array(z->watermark);
    for (auto& w : z->watermark)
        w = 1ul << 30;
    // The report is rate-limited: earlier failures are past its ten-second
    // interval (the program's clock does not tick by itself).
    orvek::jiffies_64 += 11 * orvek::HZ;
    libtest::log_capture log;
    EXPECT_EQ(orvek::alloc_pages(orvek::GFP_KERNEL, 0), nullptr);
    std::copy(saved.begin(), saved.end(), z->watermark);
    EXPECT_NE(log.text().find("page allocation failure: order:0, mode:0x"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("Mem-Info:"), std::string::npos);
    EXPECT_NE(log.text().find("pages RAM"), std::string::npos);
    EXPECT_NE(log.text().find("Normal: "), std::string::npos);
}

// The report names the nodes a request was limited to, or "(null)" when it
// was not limited.
TEST_F(PageAlloc, FailureReportListsTheAllowedNodes)
{
    unsigned long node0 = 1;
    struct {
        void* nodemask;
        const char* shown;
    } const cases[] = {{&node0, "nodemask=0\n"}, {nullptr, "nodemask=(null)\n"}};
    for (const auto& c : cases) {
        orvek::jiffies_64 += 1001;  // past the report's rate limit
        libtest::log_capture log;
        orvek::warn_alloc(orvek::GFP_KERNEL, c.nodemask, "test failure");
        EXPECT_NE(log.text().find(std::string("test failure, mode:0xcc0(GFP_KERNEL), ") + c.shown), std::string::npos)
            << log.text();
    }
}

TEST_F(PageAlloc, SleepingRequestsGiveUpWhenNothingMakesProgress)
{
    // After start-up every request bit is allowed: reclaim and compaction
    // run and report no progress. The requests may fail, so they are not
    // handed to the OOM killer (which, with no process to kill, would stop
    // the system).
    zone* z = normal();
    auto saved = std::to_array(z->watermark);
    orvek::gfp_t saved_mask = orvek::gfp_allowed_mask;
    orvek::gfp_allowed_mask = orvek::__GFP_BITS_MASK;
    for (auto& w : z->watermark)
        w = 1ul << 30;
    for (unsigned order : {0u, 2u, 4u}) {
        libtest::log_capture log;
        EXPECT_EQ(orvek::alloc_pages(orvek::GFP_KERNEL | orvek::__GFP_NOWARN | orvek::__GFP_RETRY_MAYFAIL, order),
                  nullptr)
            << order;
        EXPECT_EQ(log.text().find("page allocation failure"), std::string::npos);
    }
    // With reserves allowed, the watermarks are ignored and the page is
    // marked as taken from the reserves.
    page* p = orvek::alloc_pages(orvek::GFP_KERNEL | orvek::__GFP_MEMALLOC, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(orvek::page_is_pfmemalloc(p));
    EXPECT_TRUE(orvek::gfp_pfmemalloc_allowed(orvek::GFP_KERNEL | orvek::__GFP_MEMALLOC));
    EXPECT_FALSE(orvek::gfp_pfmemalloc_allowed(orvek::GFP_KERNEL | orvek::__GFP_MEMALLOC | orvek::__GFP_NOMEMALLOC));
    orvek::__free_pages(p, 0);
    orvek::gfp_allowed_mask = saved_mask;
    std::copy(saved.begin(), saved.end(), z->watermark);
}

// The task's memalloc flag (set while it reclaims for its own allocation)
// lets it past the watermarks; a real-time task that can wait gets the
// high-priority half of the min reserve; the allocation scopes strip the
// request's I/O and file-system bits.
class PageAllocTaskState : public PageAlloc {
protected:
    void SetUp() override
    {
        PageAlloc::SetUp();
        saved_marks = std::to_array(normal()->watermark);
        saved_mask = orvek::gfp_allowed_mask;
        orvek::gfp_allowed_mask = orvek::__GFP_BITS_MASK;
        task = orvek::current;
        saved_flags = task->flags;
        saved_prio = task->prio;
    }
    void TearDown() override
    {
        task->flags = saved_flags;
        task->prio = saved_prio;
        orvek::gfp_allowed_mask = saved_mask;
        std::copy(saved_marks.begin(), saved_marks.end(), normal()->watermark);
        PageAlloc::TearDown();
    }
    void set_marks(unsigned long mark)
    {
        for (auto& w : normal()->watermark)
            w = mark;
    }
    std::array<unsigned long, orvek::NR_WMARK> saved_marks{};
    orvek::gfp_t saved_mask{};
    orvek::task_struct* task = nullptr;
    unsigned saved_flags = 0;
    int saved_prio = 0;
};

TEST_F(PageAllocTaskState, MemallocFlagIgnoresTheWatermarks)
{
    set_marks(1ul << 30);
    EXPECT_FALSE(orvek::gfp_pfmemalloc_allowed(orvek::GFP_KERNEL));
    task->flags |= orvek::PF_MEMALLOC;
    EXPECT_TRUE(orvek::gfp_pfmemalloc_allowed(orvek::GFP_KERNEL));
    page* p = orvek::alloc_pages(orvek::GFP_KERNEL | orvek::__GFP_NOWARN, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(orvek::page_is_pfmemalloc(p));
    orvek::__free_pages(p, 0);
}

// Softirq processing on behalf of a reclaiming task may use the reserves; a
// section that merely has bottom halves disabled is not such processing.
TEST_F(PageAllocTaskState, MemallocFlagServesSoftirqsNotBottomHalfSections)
{
    task->flags |= orvek::PF_MEMALLOC;
    orvek::preempt_count_add(orvek::SOFTIRQ_DISABLE_OFFSET);
    EXPECT_FALSE(orvek::gfp_pfmemalloc_allowed(orvek::GFP_ATOMIC));
    orvek::preempt_count_sub(orvek::SOFTIRQ_DISABLE_OFFSET);
    orvek::preempt_count_add(orvek::SOFTIRQ_OFFSET);
    EXPECT_TRUE(orvek::gfp_pfmemalloc_allowed(orvek::GFP_ATOMIC));
    orvek::preempt_count_sub(orvek::SOFTIRQ_OFFSET);
}

TEST_F(PageAllocTaskState, RealTimeTaskMayUseHalfOfTheMinReserve)
{
    orvek::drain_all_pages(nullptr);
    unsigned long free_now = nr_free();
    set_marks(free_now * 3 / 2);  // half of it lies below the free count
    // The failing requests may fail: no OOM kill is tried for them.
    const orvek::gfp_t may_fail = orvek::GFP_KERNEL | orvek::__GFP_NOWARN | orvek::__GFP_RETRY_MAYFAIL;
    EXPECT_EQ(orvek::alloc_pages(may_fail, 0), nullptr);
    task->prio = 50;
    page* p = orvek::alloc_pages(orvek::GFP_KERNEL | orvek::__GFP_NOWARN, 0);
    ASSERT_NE(p, nullptr);
    orvek::__free_pages(p, 0);
    // Twice the free count is out of reach even for it.
    orvek::drain_all_pages(nullptr);
    set_marks(free_now * 2 + 16);
    EXPECT_EQ(orvek::alloc_pages(may_fail, 0), nullptr);
}

TEST_F(PageAllocTaskState, AllocationScopesStripTheRequestBits)
{
    set_marks(1ul << 30);
    struct {
        unsigned flag;
        const char* mode;
    } cases[] = {
        {0, "(GFP_KERNEL|__GFP_RETRY_MAYFAIL)"},
        {orvek::PF_MEMALLOC_NOFS, "(GFP_NOFS|__GFP_RETRY_MAYFAIL)"},
        {orvek::PF_MEMALLOC_NOIO, "(GFP_NOIO|__GFP_RETRY_MAYFAIL)"},
        {orvek::PF_MEMALLOC_NOIO | orvek::PF_MEMALLOC_NOFS, "(GFP_NOIO|__GFP_RETRY_MAYFAIL)"},
    };
    for (const auto& c : cases) {
        task->flags = saved_flags | c.flag;
        orvek::jiffies_64 += 1001;  // past the failure report's rate limit
        libtest::log_capture log;
        // A request that may fail, so that no OOM kill is tried.
        EXPECT_EQ(orvek::alloc_pages(orvek::GFP_KERNEL | orvek::__GFP_RETRY_MAYFAIL, 0), nullptr);
        EXPECT_NE(log.text().find(c.mode), std::string::npos) << c.mode << log.text();
    }
}

// The slow path's calls out, replaced by recorders while a case asks: direct
// reclaim reports the progress the case sets, compaction the result it
// sets, and the OOM killer kills nobody.
struct slow_path_stand_ins {
    bool active = false;
    unsigned long reclaimed = 0;
    int compact_result = orvek::COMPACT_SKIPPED;
    int compactions = 0;
    int ooms = 0;
} stand_ins;

}  // namespace

extern "C" {
bool __real__ZN5orvek13out_of_memoryEPNS_11oom_controlE(orvek::oom_control* oc);
bool __wrap__ZN5orvek13out_of_memoryEPNS_11oom_controlE(orvek::oom_control* oc)
{
    if (!stand_ins.active)
        return __real__ZN5orvek13out_of_memoryEPNS_11oom_controlE(oc);
    stand_ins.ooms++;
    return false;
}
unsigned long __real__ZN5orvek17try_to_free_pagesEPNS_8zonelistEiNS_5gfp_tEPv(orvek::zonelist* zl, int order,
                                                                             orvek::gfp_t gfp, void* nodemask);
unsigned long __wrap__ZN5orvek17try_to_free_pagesEPNS_8zonelistEiNS_5gfp_tEPv(orvek::zonelist* zl, int order,
                                                                             orvek::gfp_t gfp, void* nodemask)
{
    if (!stand_ins.active)
        return __real__ZN5orvek17try_to_free_pagesEPNS_8zonelistEiNS_5gfp_tEPv(zl, order, gfp, nodemask);
    return stand_ins.reclaimed;
}
int __real__ZN5orvek20try_to_compact_pagesENS_5gfp_tEjjPviPPNS_4pageE(orvek::gfp_t gfp, unsigned order,
                                                                     unsigned alloc_flags, void* ac, int prio,
                                                                     orvek::page** capture);
int __wrap__ZN5orvek20try_to_compact_pagesENS_5gfp_tEjjPviPPNS_4pageE(orvek::gfp_t gfp, unsigned order,
                                                                     unsigned alloc_flags, void* ac, int prio,
                                                                     orvek::page** capture)
{
    if (!stand_ins.active)
        return __real__ZN5orvek20try_to_compact_pagesENS_5gfp_tEjjPviPPNS_4pageE(gfp, order, alloc_flags, ac, prio,
                                                                                capture);
    stand_ins.compactions++;
    return stand_ins.compact_result;
}
}

namespace {

// Requests that nothing can satisfy (every watermark out of reach), with
// the reclaim, compaction and OOM killer they reach replaced.
class PageAllocSlowPath : public PageAllocTaskState {
protected:
    void SetUp() override
    {
        PageAllocTaskState::SetUp();
        set_marks(1ul << 30);
        stand_ins = {};
        stand_ins.active = true;
    }
    void TearDown() override
    {
        stand_ins.active = false;
        orvek::sigdelset(&task->pending.signal, SIGKILL);
        orvek::fetch_andnot(&task->ti.flags, orvek::TIF_SIGPENDING);
        PageAllocTaskState::TearDown();
    }
};

TEST_F(PageAllocSlowPath, TheOomKillerIsLeftOutForTasksAndRequestsThatMustNotKill)
{
    struct {
        const char* name;
        unsigned task_flags;
        orvek::gfp_t gfp;
        int ooms;
    } cases[] = {
        {"an ordinary request", 0, orvek::GFP_KERNEL, 1},
        {"a task dumping core", orvek::PF_DUMPCORE, orvek::GFP_KERNEL, 0},
        {"a request that may fail", 0, orvek::GFP_KERNEL | orvek::__GFP_RETRY_MAYFAIL, 0},
        {"a request bound to its node", 0, orvek::GFP_KERNEL | orvek::__GFP_THISNODE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        task->flags = saved_flags | c.task_flags;
        stand_ins.ooms = 0;
        // Nobody was killed and nothing reclaimed: the request fails.
        EXPECT_EQ(orvek::alloc_pages(c.gfp | orvek::__GFP_NOWARN, 0), nullptr);
        EXPECT_EQ(stand_ins.ooms, c.ooms);
    }
}

// A request that must not fail goes past the watermarks after the OOM step
// and says once that nobody was killed for it, even when it asked for no
// failure warning: it did not fail. The warning is given once per boot.
TEST_F(PageAllocSlowPath, ANofailRequestWarnsWhenNobodyWasKilled)
{
    if (test_support::ran_in_own_process())
        return;
    libtest::log_capture log;
    page* p = orvek::alloc_pages(orvek::GFP_KERNEL | orvek::__GFP_NOFAIL | orvek::__GFP_NOWARN, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(stand_ins.ooms, 1);
    EXPECT_NE(log.text().find("nofail allocation without an OOM kill"), std::string::npos) << log.text();
    orvek::__free_pages(p, 0);
}

TEST_F(PageAllocSlowPath, AFatalSignalEndsTheCompactionRetries)
{
    // Reclaim keeps making progress and compaction keeps finishing without
    // a block: each finished run raises the priority once, from sync-light
    // to sync-full, and then the request gives up (it may fail, so no OOM
    // kill). A task being killed gets no retry at all.
    stand_ins.reclaimed = 1;
    stand_ins.compact_result = orvek::COMPACT_COMPLETE;
    const orvek::gfp_t gfp = orvek::GFP_KERNEL | orvek::__GFP_NOWARN | orvek::__GFP_RETRY_MAYFAIL;
    EXPECT_EQ(orvek::alloc_pages(gfp, 2), nullptr);
    // The early asynchronous run, then one at sync-light and one at sync-full.
    EXPECT_EQ(stand_ins.compactions, 3);

    stand_ins.compactions = 0;
    orvek::sigaddset(&task->pending.signal, SIGKILL);
    orvek::fetch_or(&task->ti.flags, orvek::TIF_SIGPENDING);
    EXPECT_EQ(orvek::alloc_pages(gfp, 2), nullptr);
    EXPECT_EQ(stand_ins.compactions, 2);
}

TEST_F(PageAlloc, AddressInterfaces)
{
    unsigned long addr = orvek::get_zeroed_page(orvek::GFP_KERNEL);
    ASSERT_NE(addr, 0u);
    auto* bytes = reinterpret_cast<unsigned char*>(addr);
    EXPECT_TRUE(std::all_of(bytes, bytes + 4096, [](unsigned char c) { return c == 0; }));
    std::memset(bytes, 0xa5, 4096);
    orvek::free_page(addr);
    orvek::free_pages(0, 3);  // ignored

    unsigned long block = orvek::__get_free_pages(orvek::GFP_KERNEL | orvek::__GFP_ZERO, 3);
    ASSERT_NE(block, 0u);
    EXPECT_EQ(block % (8 * 4096), 0u);
    orvek::free_pages(block, 3);
}

// The freed tail passes the free checks: it goes back unreferenced.
TEST_F(PageAlloc, ExactAllocationFreesTheTail)
{
    bool saved_checks = orvek::page_checks_enabled;
    orvek::page_checks_enabled = true;
    libtest::log_capture log;
    void* v = orvek::alloc_pages_exact(12288, orvek::GFP_KERNEL);
    ASSERT_NE(v, nullptr);
    page* p = orvek::virt_to_page(v);
    EXPECT_EQ(orvek::page_to_pfn(p) % 4, 0u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(orvek::page_count(p + i), 1);
    EXPECT_TRUE(orvek::is_free_buddy_page(p + 3));
    EXPECT_EQ(orvek::page_count(p + 3), 0);
    orvek::free_pages_exact(v, 12288);
    orvek::page_checks_enabled = saved_checks;
    EXPECT_EQ(log.text().find("Bad page"), std::string::npos);
}

// Only node 0 is online: a silenced request bound to another node is
// reported, every other request for a node is served as node 0's.
TEST_F(PageAlloc, ExactAllocationForAnOfflineNodeIsReported)
{
    struct node_case {
        int nid;
        orvek::gfp_t gfp;
        bool reported;
    };
    const node_case cases[] = {
        {-1, orvek::GFP_KERNEL | orvek::__GFP_THISNODE | orvek::__GFP_NOWARN, false},
        {0, orvek::GFP_KERNEL | orvek::__GFP_THISNODE | orvek::__GFP_NOWARN, false},
        {1, orvek::GFP_KERNEL | orvek::__GFP_THISNODE | orvek::__GFP_NOWARN, true},
        {1, orvek::GFP_KERNEL | orvek::__GFP_THISNODE, false},
        {1, orvek::GFP_KERNEL | orvek::__GFP_NOWARN, false},
    };
    for (const auto& c : cases) {
        libtest::log_capture log;
        void* v = orvek::alloc_pages_exact_nid(c.nid, 8192, c.gfp);
        ASSERT_NE(v, nullptr) << c.nid;
        bool reported = log.text().find("allocation from offline node 1") != std::string::npos;
        EXPECT_EQ(reported, c.reported) << c.nid << " " << log.text();
        if (c.reported) {
            EXPECT_NE(log.text().find("GFP_KERNEL|__GFP_NOWARN|__GFP_THISNODE allocation from offline node 1\n"),
                      std::string::npos)
                << log.text();
        }
        page* p = orvek::virt_to_page(v);
        EXPECT_EQ(orvek::page_count(p), 1);
        EXPECT_EQ(orvek::page_count(p + 1), 1);
        orvek::free_pages_exact(v, 8192);
    }
}

TEST_F(PageAlloc, SharedBlockFreesItsUpperParts)
{
    page* p = orvek::alloc_pages(orvek::GFP_KERNEL, 3);
    ASSERT_NE(p, nullptr);
    orvek::get_page(p);
    unsigned long before = nr_free();
    orvek::__free_pages(p, 3);
    orvek::drain_all_pages(nullptr);
    EXPECT_GE(nr_free(), before + 7);
    for (int i = 1; i < 8; ++i)
        EXPECT_TRUE(orvek::is_free_buddy_page(p + i)) << i;
    EXPECT_FALSE(orvek::is_free_buddy_page(p));
    EXPECT_EQ(orvek::page_count(p), 1);
    orvek::__free_pages(p, 0);
}

// A single page goes back to its per-CPU list only with its last reference,
// and a page that was asked to be zeroed comes back zeroed from that list.
TEST_F(PageAlloc, SinglePageFreedByItsLastReference)
{
    orvek::per_cpu_pages* pcp = normal()->pcp;
    page* p = orvek::alloc_pages(orvek::GFP_KERNEL, 0);
    ASSERT_NE(p, nullptr);
    std::memset(orvek::page_address(p), 0xa5, orvek::PAGE_SIZE);
    orvek::get_page(p);
    int count = pcp->count;
    orvek::__free_pages(p, 0);
    EXPECT_EQ(orvek::page_count(p), 1);
    EXPECT_EQ(pcp->count, count);
    orvek::__free_pages(p, 0);
    EXPECT_EQ(orvek::page_count(p), 0);
    EXPECT_EQ(pcp->count, count + 1);
    // The freed page is at the head of its list and is handed out next.
    page* q = orvek::alloc_pages(orvek::GFP_KERNEL | orvek::__GFP_ZERO, 0);
    ASSERT_EQ(q, p);
    const auto* bytes = static_cast<const unsigned char*>(orvek::page_address(q));
    EXPECT_TRUE(std::all_of(bytes, bytes + orvek::PAGE_SIZE, [](unsigned char b) { return b == 0; }));
    EXPECT_EQ(orvek::page_count(q), 1);
    orvek::__free_pages(q, 0);
}

// A page whose links on the per-CPU list are broken is reported by the
// removal's check, which skips the unlink; the list's other state moves once,
// as for a sound page.
TEST_F(PageAlloc, BrokenPerCpuLinkIsReportedOnce)
{
    orvek::per_cpu_pages* pcp = normal()->pcp;
    page* held[3];
    for (page*& h : held) {
        h = orvek::alloc_pages(orvek::GFP_KERNEL, 0);
        ASSERT_NE(h, nullptr);
    }
    for (page* h : held)
        orvek::__free_pages(h, 0);
    orvek::list_head* list = &pcp->lists[orvek::MIGRATE_UNMOVABLE];
    orvek::list_head* first = list->next;
    orvek::list_head* second = first->next;
    ASSERT_NE(first, list);
    ASSERT_NE(second, list);
    orvek::list_head stray;
    second->prev = &stray;
    short scale = pcp->free_scale;
    pcp->free_scale = 2;
    int count = pcp->count;
    page* p;
    std::string text;
    {
        libtest::log_capture log;
        p = orvek::alloc_pages(orvek::GFP_KERNEL, 0);
        text = log.text();
    }
    ASSERT_EQ(p, container_of(first, page, list));
    EXPECT_NE(text.find("list_del corruption. next->prev should be"), std::string::npos) << text;
    EXPECT_EQ(pcp->free_scale, 1);
    EXPECT_EQ(pcp->count, count - 1);
    EXPECT_EQ(list->next, first);
    // Mend the links (the skipped removal still poisoned the page's own),
    // take the page off the list and give it back.
    first->next = second;
    first->prev = list;
    second->prev = first;
    orvek::list_del(first);
    pcp->free_scale = scale;
    orvek::__free_pages(p, 0);
}

// A boosted watermark is reported to reclaim by the next request that may wake
// it, whether its page comes from a refill or straight off the per-CPU list.
TEST_F(PageAlloc, BoostedWatermarkFlagIsClearedByAWakingRequest)
{
    // As after start-up: requests keep their reclaim bits.
    orvek::gfp_t saved_mask = orvek::gfp_allowed_mask;
    orvek::gfp_allowed_mask = orvek::__GFP_BITS_MASK;
    for (bool list_filled : {false, true}) {
        SCOPED_TRACE(list_filled ? "from the list" : "after a refill");
        page* keep = nullptr;
        if (list_filled) {
            keep = orvek::alloc_pages(orvek::GFP_KERNEL, 0);
            ASSERT_GT(normal()->pcp->count, 0);
        }
        orvek::set_bit(orvek::ZONE_BOOSTED_WATERMARK, &normal()->flags);
        page* quiet = orvek::alloc_pages(orvek::GFP_KERNEL & ~orvek::__GFP_KSWAPD_RECLAIM, 0);
        ASSERT_NE(quiet, nullptr);
        EXPECT_TRUE(orvek::test_bit(orvek::ZONE_BOOSTED_WATERMARK, &normal()->flags));
        page* waking = orvek::alloc_pages(orvek::GFP_KERNEL, 0);
        ASSERT_NE(waking, nullptr);
        EXPECT_FALSE(orvek::test_bit(orvek::ZONE_BOOSTED_WATERMARK, &normal()->flags));
        orvek::__free_pages(waking, 0);
        orvek::__free_pages(quiet, 0);
        if (keep)
            orvek::__free_pages(keep, 0);
        orvek::drain_all_pages(nullptr);
    }
    orvek::gfp_allowed_mask = saved_mask;
}

TEST_F(PageAlloc, SelfTestDrainsAndRefillsEveryZone)
{
    libtest::log_capture log;
    EXPECT_EQ(orvek::page_alloc_selftest(), 0);
    EXPECT_NE(log.text().find("page_alloc_selftest: zone Normal: " + std::to_string(initial_free_pages) +
                              " pages drained and refilled"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("every zone drained and refilled"), std::string::npos);
}

// A page that the allocator cannot hand back (here: one taken from the free
// lists behind its back) makes the self-test fail.
TEST_F(PageAlloc, SelfTestReportsAMissingPage)
{
    page* p = orvek::alloc_pages(orvek::GFP_KERNEL, 0);
    ASSERT_NE(p, nullptr);
    {
        libtest::log_capture log;
        // Counted as free but not on any list: it can never be handed out.
        orvek::mod_zone_page_state(normal(), orvek::NR_FREE_PAGES, 1);
        EXPECT_EQ(orvek::page_alloc_selftest(), -EIO);
        orvek::mod_zone_page_state(normal(), orvek::NR_FREE_PAGES, -1);
        EXPECT_NE(log.text().find("not handed out"), std::string::npos) << log.text();
    }
    orvek::__free_pages(p, 0);
}

TEST_F(PageAlloc, CompoundBlocks)
{
    page* p = orvek::alloc_pages(orvek::GFP_KERNEL | orvek::__GFP_COMP, 2);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(orvek::PageHead(p));
    EXPECT_EQ(orvek::compound_order(p), 2u);
    for (int i = 1; i < 4; ++i) {
        EXPECT_TRUE(orvek::PageTail(p + i));
        EXPECT_EQ(orvek::compound_head(p + i), p);
    }
    EXPECT_EQ(reinterpret_cast<long>(p[1].mapping), -1);
    EXPECT_EQ(reinterpret_cast<unsigned long>(p[3].mapping), orvek::TAIL_MAPPING);
    orvek::__free_pages(p, 2);
    EXPECT_FALSE(orvek::PageTail(p + 1));
}

// A direct compactor's capture slot takes a freed block of its order, the
// largest included, from a straight free and from a per-CPU list drain
// alike, but only in a user task: a kernel thread's frees go to the free
// lists.
TEST_F(PageAlloc, FreedBlocksOfTheCaptureOrderGoToTheCompactor)
{
    struct {
        unsigned order;
        bool kthread;
        bool captured;
    } const cases[] = {{4, false, true}, {1, false, true}, {4, true, false}, {1, true, false}, {11, false, true}};
    unsigned saved_flags = orvek::current->flags;
    for (const auto& c : cases) {
        orvek::compaction_run cc = {};
        cc.zone_ = normal();
        cc.order = int(c.order);
        cc.migratetype = orvek::MIGRATE_UNMOVABLE;
        orvek::capture_control capc = {&cc, nullptr};
        page* p = orvek::alloc_pages(orvek::GFP_KERNEL, c.order);
        ASSERT_NE(p, nullptr);
        orvek::current->flags = c.kthread ? saved_flags | orvek::PF_KTHREAD : saved_flags & ~orvek::PF_KTHREAD;
        orvek::current->capture_control = &capc;
        orvek::__free_pages(p, c.order);
        orvek::drain_all_pages(nullptr);  // orders up to 3 wait on a per-CPU list
        orvek::current->capture_control = nullptr;
        orvek::current->flags = saved_flags;
        EXPECT_EQ(capc.pg != nullptr, c.captured) << "order " << c.order << " kthread " << c.kthread;
        if (capc.pg) {
            EXPECT_FALSE(orvek::PageBuddy(capc.pg));
            orvek::set_page_count(capc.pg, 1);
            orvek::__free_pages(capc.pg, c.order);
        }
    }
}

// An mlocked block leaves the mlock count by its folio's pages: all of a
// compound block's, the first page alone of a plain one.
TEST_F(PageAlloc, FreeingAnMlockedBlockClearsItsFolioPages)
{
    struct {
        unsigned order;
        orvek::gfp_t extra;
        long pages;
    } const cases[] = {{1, {}, 1}, {2, orvek::__GFP_COMP, 4}, {0, {}, 1}};
    for (const auto& c : cases) {
        page* p = orvek::alloc_pages(orvek::GFP_KERNEL | c.extra, c.order);
        ASSERT_NE(p, nullptr);
        orvek::set_page_flag(p, orvek::PG_mlocked);
        orvek::mod_zone_page_state(normal(), orvek::NR_MLOCK, c.pages);
        long mlocked = orvek::zone_page_state(normal(), orvek::NR_MLOCK);
        unsigned long cleared = orvek::vm_event_states.event[orvek::UNEVICTABLE_PGCLEARED];
        orvek::__free_pages(p, c.order);
        EXPECT_EQ(long(orvek::zone_page_state(normal(), orvek::NR_MLOCK)), mlocked - c.pages) << "order " << c.order;
        EXPECT_EQ(orvek::vm_event_states.event[orvek::UNEVICTABLE_PGCLEARED] - cleared, unsigned(c.pages))
            << "order " << c.order;
    }
}

TEST_F(PageAlloc, BulkAllocationFillsTheEmptySlots)
{
    page* array[16] = {};
    array[0] = orvek::alloc_pages(orvek::GFP_KERNEL, 0);
    unsigned long n = orvek::__alloc_pages_bulk(orvek::GFP_KERNEL, 0, nullptr, 16, nullptr, array);
    EXPECT_EQ(n, 16u);
    for (page* p : array) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(orvek::page_count(p), 1);
        orvek::__free_pages(p, 0);
    }
}

TEST_F(PageAlloc, ListFreeReturnsEveryPage)
{
    orvek::list_head list;
    orvek::INIT_LIST_HEAD(&list);
    unsigned long n = orvek::__alloc_pages_bulk(orvek::GFP_KERNEL, 0, nullptr, 100, &list, nullptr);
    EXPECT_EQ(n, 100u);
    // The list free takes pages whose last reference is gone, as a batch
    // release hands them over.
    for (orvek::list_head* l = list.next; l != &list; l = l->next)
        EXPECT_TRUE(orvek::atomic_dec_and_test(&container_of(l, page, list)->_refcount));
    orvek::free_unref_page_list(&list);
    EXPECT_TRUE(orvek::list_empty(&list));
}

TEST_F(PageAlloc, PageFragments)
{
    orvek::page_frag_cache nc{};
    void* a = orvek::page_frag_alloc(&nc, 100, orvek::GFP_KERNEL);
    void* b = orvek::page_frag_alloc(&nc, 100, orvek::GFP_KERNEL);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(static_cast<char*>(a) - static_cast<char*>(b), 100);
    EXPECT_EQ(nc.size, 32768u);
    EXPECT_EQ(orvek::page_frag_alloc(&nc, 40000, orvek::GFP_KERNEL), nullptr);
    orvek::page_frag_free(a);
    orvek::page_frag_free(b);
    orvek::__page_frag_cache_drain(orvek::virt_to_page(nc.base), nc.ref_bias);
}

TEST(PageAllocDeathTest, FreedPagesArePoisoned)
{
    auto* p = reinterpret_cast<volatile char*>(orvek::__get_free_pages(orvek::GFP_KERNEL, 0));
    ASSERT_NE(p, nullptr);
    p[100] = 1;
    orvek::free_page(reinterpret_cast<unsigned long>(p));
    EXPECT_DEATH((void)p[100], "AddressSanitizer: use-after-poison");
}

// Runs in a child process: bad pages stay out of the allocator for good.
TEST(PageAllocDeathTest, BadCompoundFreeIsReportedAndKept)
{
    EXPECT_EXIT(
        {
            orvek::page_checks_enabled = true;
            orvek::debug_locks = 1;
            page* p = orvek::alloc_pages(orvek::GFP_KERNEL | orvek::__GFP_COMP, 2);
            orvek::drain_all_pages(nullptr);
            unsigned long before = nr_free();
            orvek::list_head elsewhere;
            orvek::INIT_LIST_HEAD(&elsewhere);
            orvek::list_add(reinterpret_cast<orvek::list_head*>(&p[2].list_word1), &elsewhere);
            // A tail failing its own check gets the free checks as well.
            p[3].mapping = nullptr;
            orvek::set_page_count(p + 3, 1);
            orvek::__free_pages(p, 2);
            orvek::drain_all_pages(nullptr);
            // Lock debugging cannot be trusted after memory corruption.
            std::exit(nr_free() == before && !orvek::is_free_buddy_page(p) && orvek::debug_locks == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "BUG: Bad page state in process .*on deferred list.*Modules linked in:.*"
        "Disabling lock debugging due to kernel taint.*"
        "corrupted mapping in tail page.*nonzero _refcount");
}

// The count of reports shown is the boot's: the case has a process of its
// own, where no other case has reported a bad page.
TEST(PageAllocDeathTest, BadPageReportsAreRateLimited)
{
    if (test_support::ran_in_own_process())
        return;
    EXPECT_EXIT(
        {
            orvek::page_checks_enabled = true;
            libtest::log_capture log;
            auto bad_free = [] {
                page* p = orvek::alloc_pages(orvek::GFP_KERNEL, 0);
                p->mapping = p;  // a page still attached to a mapping
                orvek::__free_pages(p, 0);
            };
            for (int i = 0; i < 61; ++i)
                bad_free();
            size_t shown = 0;
            for (size_t at = 0; (at = log.text().find("BUG: Bad page state in process", at)) != std::string::npos; ++at)
                shown++;
            orvek::jiffies_64 += 6001;
            bad_free();
            bool suppressed = log.text().find("BUG: Bad page state: 1 messages suppressed") != std::string::npos;
            std::exit(shown == 60 && suppressed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "non-NULL mapping");
}

TEST(Fallback, TableOrderAndStealing)
{
    using namespace orvek;
    page blocks[MIGRATE_TYPES] = {};
    auto area_with = [&](std::initializer_list<int> types) {
        free_area area{};
        for (auto& l : area.free_list)
            INIT_LIST_HEAD(&l);
        for (int t : types) {
            list_add(&blocks[t].list, &area.free_list[t]);
            area.block_count++;
        }
        return area;
    };
    struct fallback_case {
        int want, order;
        std::initializer_list<int> present;
        int found;
        bool can_steal;
    } cases[] = {
        {MIGRATE_MOVABLE, 3, {MIGRATE_UNMOVABLE}, MIGRATE_UNMOVABLE, false},
        {MIGRATE_MOVABLE, 5, {MIGRATE_UNMOVABLE}, MIGRATE_UNMOVABLE, true},
        {MIGRATE_MOVABLE, 3, {MIGRATE_UNMOVABLE, MIGRATE_RECLAIMABLE}, MIGRATE_RECLAIMABLE, false},
        {MIGRATE_UNMOVABLE, 0, {MIGRATE_MOVABLE, MIGRATE_RECLAIMABLE}, MIGRATE_RECLAIMABLE, true},
        {MIGRATE_UNMOVABLE, 0, {MIGRATE_MOVABLE}, MIGRATE_MOVABLE, true},
        {MIGRATE_RECLAIMABLE, 2, {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE}, MIGRATE_UNMOVABLE, true},
        // HighAtomic blocks are never a fallback source.
        {MIGRATE_MOVABLE, 3, {MIGRATE_HIGHATOMIC}, -1, false},
        {MIGRATE_MOVABLE, 3, {}, -1, false},
    };
    for (const auto& c : cases) {
        free_area area = area_with(c.present);
        bool can_steal = false;
        EXPECT_EQ(find_suitable_fallback(&area, unsigned(c.order), c.want, false, &can_steal), c.found)
            << migratetype_names[c.want] << " order " << c.order;
        if (c.found >= 0) {
            EXPECT_EQ(can_steal, c.can_steal) << migratetype_names[c.want] << " order " << c.order;
        }
    }
}

TEST_F(PageAlloc, FreeReservedAreaFreesOnlyWholePages)
{
    page* p = orvek::alloc_pages(orvek::GFP_KERNEL, 2);
    ASSERT_NE(p, nullptr);
    orvek::split_page(p, 2);
    for (int i = 0; i < 4; ++i) {  // as boot-reserved memory looks
        orvek::set_page_flag(p + i, orvek::PG_reserved);
        orvek::adjust_managed_page_count(p + i, -1);
    }
    unsigned long total = orvek::totalram_pages();
    char* start = static_cast<char*>(orvek::page_address(p));
    libtest::log_capture log;
    EXPECT_EQ(orvek::free_reserved_area(start + 100, start + 4 * 4096 - 100, 0xcc, "test"), 2u);
    EXPECT_EQ(orvek::totalram_pages(), total + 2);
    EXPECT_NE(log.text().find("Freeing test memory: 8K"), std::string::npos);
    EXPECT_TRUE(orvek::PageReserved(p));
    EXPECT_FALSE(orvek::PageReserved(p + 1));
    // A range inside one page frees nothing, and says so under its name.
    EXPECT_EQ(orvek::free_reserved_area(start + 100, start + 4000, 0xcc, "inner"), 0u);
    EXPECT_NE(log.text().find("Freeing inner memory: 0K"), std::string::npos);
    // The two partial pages go back by hand.
    for (int i : {0, 3}) {
        orvek::clear_page_flag(p + i, orvek::PG_reserved);
        orvek::adjust_managed_page_count(p + i, 1);
        orvek::__free_pages(p + i, 0);
    }
}

// The boot allocator's arrays stay readable in debugfs after the hand-over,
// each file one line per region as the debug view prints it. In a child
// process: the file-system caches it sets up stay allocated.
TEST(PageAllocDeathTest, MemblockArraysAreShownInDebugfs)
{
    EXPECT_EXIT(
        {
            debugfs_files::ready();
            orvek::seq_file_init();
            orvek::memblock_init_debugfs();
            int bad = 0;
            for (auto [name, type] : {std::pair{"memblock/memory", &orvek::memblock.memory},
                                      std::pair{"memblock/reserved", &orvek::memblock.reserved}}) {
                std::string want(16384, '\0');
                want.resize(size_t(orvek::memblock_debug_show(type, want.data(), want.size())));
                std::string got = debugfs_files::read_text(name);
                orvek::dentry* d = debugfs_files::lookup_below(debugfs_files::mount(), name);
                bool mode_ok = !orvek::IS_ERR(d) && (d->d_inode->i_mode & 0777) == 0444;
                if (got != want || want.find("   0: 0x") != 0 || !mode_ok) {
                    std::fprintf(stderr, "%s: got \"%s\" want \"%s\" mode %s\n", name, got.c_str(), want.c_str(),
                                 mode_ok ? "ok" : "wrong");
                    bad++;
                }
            }
            std::exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(PageAlloc, StatisticsNamesAndEvents)
{
    EXPECT_STREQ(orvek::vmstat_text[0], "nr_free_pages");
    EXPECT_STREQ(orvek::vmstat_text[53 + orvek::PGFREE], "pgfree");
    EXPECT_STREQ(orvek::vmstat_text[53 + orvek::COMPACTSTALL], "compact_stall");
    EXPECT_STREQ(orvek::vmstat_text[orvek::NR_VMSTAT_ITEMS - 1], "unevictable_pgs_stranded");
    unsigned long before[orvek::NR_VM_EVENT_ITEMS];
    orvek::all_vm_events(before);
    page* p = orvek::alloc_pages(orvek::GFP_KERNEL, 1);
    ASSERT_NE(p, nullptr);
    orvek::__free_pages(p, 1);
    unsigned long after[orvek::NR_VM_EVENT_ITEMS];
    orvek::all_vm_events(after);
    EXPECT_EQ(after[orvek::PGALLOC_NORMAL] - before[orvek::PGALLOC_NORMAL], 2u);
    EXPECT_EQ(after[orvek::PGFREE] - before[orvek::PGFREE], 2u);
    unsigned long values[orvek::NR_VMSTAT_ITEMS];
    orvek::vmstat_snapshot(values);
    EXPECT_EQ(values[0], nr_free());
}

TEST(FragmentationIndex, Formula)
{
    // All free memory in single pages: F pages, F blocks.
    const unsigned long F = 64;
    orvek::fragment_info info{F, F, 0};
    EXPECT_EQ(orvek::__fragmentation_index(3, &info), int(1000 - (1000 + F * 1000 / 8) / F));
    EXPECT_EQ(orvek::unusable_free_index(3, &info), 1000);
    info.free_blocks_suitable = 1;
    EXPECT_EQ(orvek::__fragmentation_index(3, &info), -1000);
    orvek::fragment_info none{0, 0, 0};
    EXPECT_EQ(orvek::__fragmentation_index(3, &none), 0);
    EXPECT_EQ(orvek::unusable_free_index(3, &none), 1000);
}

TEST(MemoryInfo, AvailableIsNeverNegative)
{
    EXPECT_GE(orvek::si_mem_available(), 0);
    orvek::sysinfo_mem info;
    orvek::si_meminfo(&info);
    EXPECT_EQ(info.totalram, orvek::totalram_pages());
    EXPECT_EQ(info.mem_unit, 4096u);
}

}  // namespace

// ---- Tunables and /proc/vmstat ---------------------------------------------

namespace sysctl_test {

orvek::ctl_table* entry(const char* name)
{
    orvek::ctl_table* t = orvek::find_sysctl_entry("vm", name);
    EXPECT_NE(t, nullptr) << name;
    return t;
}

}  // namespace sysctl_test

namespace {

class PageAllocSysctl : public PageAlloc {
protected:
    static void SetUpTestSuite()
    {
        if (!orvek::find_sysctl_entry("vm", "min_free_kbytes"))
            orvek::page_alloc_init_late();
    }
    void TearDown() override
    {
        // Back to the boot values.
        orvek::watermark_scale_factor = 10;
        orvek::percpu_pagelist_high_fraction = 0;
        orvek::sysctl_lowmem_reserve_ratio[0] = 32;
        orvek::sysctl_lowmem_reserve_ratio[1] = 0;
        orvek::min_free_kbytes = saved_min_free;
        orvek::user_free_kbytes = -1;
        orvek::setup_per_zone_wmarks();
        orvek::setup_per_zone_lowmem_reserve();
        for (zone* z = orvek::contig_page_data.zones; z; z = orvek::next_zone(z))
            if (orvek::populated_zone(z))
                orvek::zone_pcp_update(z, 0);
        PageAlloc::TearDown();
    }
    int saved_min_free = orvek::min_free_kbytes;
};

TEST_F(PageAllocSysctl, TableNamesAndModes)
{
    for (const char* name : {"min_free_kbytes", "watermark_boost_factor", "watermark_scale_factor",
                             "percpu_pagelist_high_fraction", "lowmem_reserve_ratio"}) {
        orvek::ctl_table* t = sysctl_test::entry(name);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->mode, 0644) << name;
    }
    EXPECT_EQ(sysctl_test::read_entry(sysctl_test::entry("watermark_boost_factor")), "15000\n");
    EXPECT_EQ(sysctl_test::read_entry(sysctl_test::entry("lowmem_reserve_ratio")), "32\t0\n");
}

TEST_F(PageAllocSysctl, MinFreeKbytesIsRememberedAndMovesTheWatermarks)
{
    orvek::ctl_table* t = sysctl_test::entry("min_free_kbytes");
    EXPECT_EQ(sysctl_test::write_entry(t, "-1\n"), -EINVAL);
    EXPECT_EQ(orvek::user_free_kbytes, -1);
    EXPECT_EQ(sysctl_test::write_entry(t, "2048\n"), 0);
    EXPECT_EQ(orvek::min_free_kbytes, 2048);
    EXPECT_EQ(orvek::user_free_kbytes, 2048);
    // All of the minimum lies in the one low-memory zone: 2048 kB is 512 pages.
    EXPECT_EQ(normal()->watermark[orvek::WMARK_MIN], 512u);
    EXPECT_EQ(sysctl_test::read_entry(t), "2048\n");
    EXPECT_EQ(sysctl_test::write_entry(t, "12x"), -EINVAL);
    EXPECT_EQ(orvek::min_free_kbytes, 2048);
}

TEST_F(PageAllocSysctl, ScaleFactorRange)
{
    orvek::ctl_table* t = sysctl_test::entry("watermark_scale_factor");
    unsigned long low = normal()->watermark[orvek::WMARK_LOW];
    EXPECT_EQ(sysctl_test::write_entry(t, "0"), -EINVAL);
    EXPECT_EQ(sysctl_test::write_entry(t, "3001"), -EINVAL);
    EXPECT_EQ(orvek::watermark_scale_factor, 10);
    EXPECT_EQ(normal()->watermark[orvek::WMARK_LOW], low);
    EXPECT_EQ(sysctl_test::write_entry(t, "3000"), 0);
    unsigned long m = orvek::zone_managed_pages(normal());
    unsigned long min = normal()->watermark[orvek::WMARK_MIN];
    EXPECT_EQ(normal()->watermark[orvek::WMARK_LOW] - min, 3000 * (m / 10000) + 3000 * (m % 10000) / 10000);
}

TEST_F(PageAllocSysctl, HighFractionRefusesOneToSeven)
{
    orvek::ctl_table* t = sysctl_test::entry("percpu_pagelist_high_fraction");
    orvek::per_cpu_pages* pcp = normal()->pcp;
    int high = pcp->high;
    EXPECT_EQ(sysctl_test::write_entry(t, "7"), -EINVAL);
    EXPECT_EQ(orvek::percpu_pagelist_high_fraction, 0);
    EXPECT_EQ(pcp->high, high);
    EXPECT_EQ(sysctl_test::write_entry(t, "8"), 0);
    int want = std::max(int(orvek::zone_managed_pages(normal()) / 8), 4 * pcp->batch);
    EXPECT_EQ(pcp->high, want);
    EXPECT_EQ(sysctl_test::write_entry(t, "0"), 0);
    EXPECT_EQ(pcp->high, high);
}

TEST_F(PageAllocSysctl, LowmemReserveRatioClampsBelowOne)
{
    orvek::ctl_table* t = sysctl_test::entry("lowmem_reserve_ratio");
    EXPECT_EQ(sysctl_test::write_entry(t, "-5 -3"), 0);
    EXPECT_EQ(orvek::sysctl_lowmem_reserve_ratio[0], 0);
    EXPECT_EQ(orvek::sysctl_lowmem_reserve_ratio[1], 0);
    EXPECT_EQ(sysctl_test::write_entry(t, "64 1"), 0);
    EXPECT_EQ(orvek::sysctl_lowmem_reserve_ratio[0], 64);
    EXPECT_EQ(orvek::sysctl_lowmem_reserve_ratio[1], 1);
}

TEST_F(PageAlloc, ProcVmstatListsEveryCounterOnce)
{
    orvek::init_mm_internals();
    const proc_registrations::entry* e = proc_registrations::find("vmstat");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mode, 0444);
    std::vector<char> buf(16384);
    // A first read leaves the slab caches of the read's own buffers with
    // room, so that the second read's snapshot takes no pages from the free
    // lists and its free count is the one seen around it.
    ASSERT_GT(seq_read_support::read_all(e->ops, nullptr, buf.data(), buf.size()), 0);
    long len = seq_read_support::read_all(e->ops, nullptr, buf.data(), buf.size());
    ASSERT_GT(len, 0);
    std::string text(buf.data(), size_t(len));
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 118u);
    for (int i = 0; i < orvek::NR_VMSTAT_ITEMS; ++i)
        EXPECT_EQ(lines[i].substr(0, lines[i].find(' ')), orvek::vmstat_text[i]);
    EXPECT_EQ(lines[0], "nr_free_pages " + std::to_string(nr_free()));
    EXPECT_EQ(lines[117], "nr_unstable 0");
    // Too small a buffer is an error, not a cut list.
    EXPECT_EQ(seq_read_support::read_all(e->ops, nullptr, buf.data(), 100), -EFBIG);
}

std::string run_view(const orvek::seq_operations* ops)
{
    std::vector<char> buf(4096);
    long len = seq_read_support::read_all(ops, nullptr, buf.data(), buf.size());
    EXPECT_GE(len, 0);
    return std::string(buf.data(), size_t(std::max(len, 0l)));
}

std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST_F(PageAlloc, FragmentationViewsOfAWholeZone)
{
    // Free memory in order-11 blocks: every request could be served.
    EXPECT_EQ(run_view(&orvek::extfrag_sops), "Node 0, zone   Normal " + repeat("-1.000 ", 12) + "\n");
    std::string unusable = run_view(&orvek::unusable_sops);
    EXPECT_EQ(unusable.rfind("Node 0, zone   Normal 0.000 ", 0), 0u) << unusable;
}

TEST_F(PageAlloc, FragmentationViewsOfScatteredSinglePages)
{
    constexpr orvek::gfp_t gfp = orvek::GFP_KERNEL | orvek::__GFP_MEMALLOC | orvek::__GFP_NOWARN | orvek::__GFP_NORETRY;
    std::vector<page*> taken;
    while (page* p = orvek::alloc_pages(gfp, 0))
        taken.push_back(p);
    std::vector<page*> kept;
    unsigned long freed = 0;
    for (page* p : taken) {
        if (orvek::page_to_pfn(p) % 2) {
            kept.push_back(p);
        } else {
            orvek::__free_pages(p, 0);
            ++freed;
        }
    }
    orvek::drain_all_pages(nullptr);
    ASSERT_EQ(nr_free(), freed);
    ASSERT_EQ(normal()->free_lists[0].block_count, freed);

    EXPECT_EQ(run_view(&orvek::unusable_sops), "Node 0, zone   Normal 0.000 " + repeat("1.000 ", 11) + "\n");
    long f = long(freed);
    int order3 = int(1000 - (1000 + f * 1000 / 8) / f);
    EXPECT_EQ(orvek::fragmentation_index(normal(), 3), order3);
    std::string extfrag = run_view(&orvek::extfrag_sops);
    char want[16];
    std::snprintf(want, sizeof(want), "%2d.%03d ", order3 / 1000, order3 % 1000);
    EXPECT_EQ(extfrag.substr(std::string("Node 0, zone   Normal ").size() + 3 * 7, 7), want) << extfrag;

    for (page* p : kept)
        orvek::__free_pages(p, 0);
}

}  // namespace
