// The bounce pool on a board booted with "swiotlb=1024,force": the pool's
// set-up, forced mappings whose data goes through the slots, the slot
// allocator under random mappings against a model of the used slots (free
// runs, alignment, kept low bits, segment boundaries), a full pool, the
// mapping size limit and the option's parsing.
#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/dma_mapping.h>
#include <orvek/host/platform.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/start.h>
#include <orvek/swiotlb.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/test_support.h"
#include "lib/workqueue_boot.h"
#include "support/own_process.h"

namespace {

using orvek::phys_addr_t;
using orvek::u32;
using orvek::u64;

struct bounce_device {
    orvek::device dev{};
    u64 mask = 0xffffffff;
    orvek::device_dma_parameters parms{};
    bounce_device()
    {
        orvek::device_initialize(&dev);
        orvek::dev_set_name(&dev, "bounce-test");
        dev.dma_mask = &mask;
        dev.coherent_dma_mask = 0xffffffff;
        dev.dma_params = &parms;
    }
};

orvek::bounce_pool& pool() { return orvek::default_bounce_mem.pool; }

TEST(Bounce, TheForcedPoolIsMadeAndKept)
{
    EXPECT_EQ(orvek::default_bounce_mem.nslabs, 1024u);
    EXPECT_TRUE(orvek::default_bounce_mem.force_bounce);
    EXPECT_EQ(pool().end - pool().start, 1024u * 2048);
    EXPECT_EQ(pool().nareas, 1u);
    bounce_device d;
    EXPECT_EQ(d.dev.bounce_mem, &orvek::default_bounce_mem) << "device start-up points at the pool";
    EXPECT_TRUE(orvek::is_swiotlb_active(&d.dev));
    orvek::swiotlb_exit();
    EXPECT_EQ(orvek::default_bounce_mem.nslabs, 1024u) << "a forced pool is never torn down";
}

TEST(Bounce, ForcedMappingsCopyThroughTheSlots)
{
    bounce_device d;
    orvek::page* p = orvek::alloc_pages(orvek::GFP_KERNEL, 0);
    auto* buf = static_cast<unsigned char*>(orvek::page_address(p));
    for (unsigned i = 0; i < 4096; ++i)
        buf[i] = static_cast<unsigned char>(i * 7);
    orvek::dma_addr_t a = orvek::dma_map_page_attrs(&d.dev, p, 100, 1000, orvek::DMADIR_BIDIRECTIONAL, 0);
    ASSERT_NE(a, orvek::DMA_ADDR_INVALID);
    ASSERT_TRUE(orvek::is_swiotlb_buffer(&d.dev, a));
    EXPECT_TRUE(orvek::dma_need_sync(&d.dev, a));
    auto* slot = static_cast<unsigned char*>(orvek::__va(a));
    EXPECT_EQ(std::memcmp(slot, buf + 100, 1000), 0) << "copied in at map time";
    // The device writes; a sync for the processor copies it out.
    std::memset(slot, 0x5a, 10);
    orvek::dma_sync_single_for_cpu(&d.dev, a, 1000, orvek::DMADIR_BIDIRECTIONAL);
    EXPECT_EQ(buf[100], 0x5a);
    buf[101] = 0x11;
    orvek::dma_sync_single_for_device(&d.dev, a, 1000, orvek::DMADIR_BIDIRECTIONAL);
    EXPECT_EQ(slot[1], 0x11);
    slot[999] = 0x77;
    orvek::dma_unmap_page_attrs(&d.dev, a, 1000, orvek::DMADIR_BIDIRECTIONAL, 0);
    EXPECT_EQ(buf[1099], 0x77) << "copied back at unmap";

    orvek::dma_addr_t b = orvek::dma_map_page_attrs(&d.dev, p, 0, 64, orvek::DMADIR_FROM_DEVICE, 0);
    ASSERT_NE(b, orvek::DMA_ADDR_INVALID);
    static_cast<unsigned char*>(orvek::__va(b))[0] = 0x99;
    orvek::dma_unmap_page_attrs(&d.dev, b, 64, orvek::DMADIR_FROM_DEVICE, orvek::DMAATTR_SKIP_CPU_SYNC);
    EXPECT_EQ(buf[0], 0) << "nothing copied back with SKIP_CPU_SYNC";
    EXPECT_EQ(atomic_read(&orvek::default_bounce_mem.used_slots), 0);
    orvek::__free_pages(p, 0);
}

// Expected free runs from the used slots: within a segment, the free slots
// up to the next used slot or the segment's end.
void check_free_runs(const std::vector<bool>& used)
{
    const unsigned n = unsigned(used.size());
    for (unsigned i = 0; i < n; ++i) {
        unsigned expect = 0;
        if (!used[i]) {
            unsigned end = (i / 128 + 1) * 128;
            for (unsigned j = i; j < end && j < n && !used[j]; ++j)
                ++expect;
        }
        ASSERT_EQ(pool().slots[i].free_run, expect) << "slot " << i;
    }
}

TEST(Bounce, RandomMappingsKeepTheSlotInvariants)
{
    struct shape {
        unsigned min_align_mask;
        unsigned long boundary;
    } const shapes[] = {{0, 0}, {0xfff, 0}, {0, 0xffff}, {0x7ff, 0x1ffff}};
    std::mt19937 rng(11);
    orvek::page* backing = orvek::alloc_pages(orvek::GFP_KERNEL, 6);  // 256 KiB of originals
    const phys_addr_t base = phys_addr_t(orvek::page_to_pfn(backing)) << 12;
    for (const auto& s : shapes) {
        bounce_device d;
        d.parms.min_align_mask = s.min_align_mask;
        d.parms.segment_boundary_mask = s.boundary;
        struct live {
            phys_addr_t tlb;
            size_t size;
            unsigned first, count;
        };
        std::vector<live> maps;
        std::vector<bool> used(1024);
        for (int step = 0; step < 400; ++step) {
            if (maps.empty() || rng() % 3) {
                size_t size = 1 + rng() % (rng() % 4 ? 3000 : 20000);
                phys_addr_t orig = base + rng() % (256 * 1024 - size);
                phys_addr_t tlb = orvek::swiotlb_tbl_map_single(&d.dev, orig, size, size, 0, orvek::DMADIR_TO_DEVICE,
                                                                orvek::DMAATTR_NO_WARN);
                if (tlb == orvek::INVALID_PHYS_ADDR)
                    continue;
                ASSERT_GE(tlb, pool().start);
                ASSERT_LE(tlb + size, pool().end);
                if (s.min_align_mask) {
                    EXPECT_EQ(tlb & s.min_align_mask, orig & s.min_align_mask) << "kept low bits";
                } else if (size >= 4096) {
                    EXPECT_EQ(tlb % 4096, 0u) << "page-sized mappings start on a page";
                }
                if (s.boundary) {
                    EXPECT_EQ(tlb / (s.boundary + 1), (tlb + size - 1) / (s.boundary + 1)) << "crosses a boundary";
                }
                // The first slot of the block, lead-ins included.
                unsigned slot = unsigned((tlb - pool().start) / 2048);
                unsigned first = slot - pool().slots[slot].pad_slots;
                unsigned offset = unsigned(tlb & s.min_align_mask & 2047);
                unsigned count = unsigned((pool().slots[first].alloc_size + offset + 2047) / 2048);
                for (unsigned k = first; k < first + count; ++k) {
                    ASSERT_FALSE(used[k]) << "slot " << k << " handed out twice";
                    used[k] = true;
                }
                ASSERT_EQ(std::memcmp(orvek::__va(tlb), orvek::__va(orig), size), 0);
                maps.push_back({tlb, size, first, count});
            } else {
                size_t i = rng() % maps.size();
                orvek::swiotlb_tbl_unmap_single(&d.dev, maps[i].tlb, maps[i].size, orvek::DMADIR_TO_DEVICE, 0);
                for (unsigned k = maps[i].first; k < maps[i].first + maps[i].count; ++k)
                    used[k] = false;
                maps.erase(maps.begin() + long(i));
            }
            check_free_runs(used);
            if (HasFatalFailure())
                return;
        }
        for (const auto& m : maps)
            orvek::swiotlb_tbl_unmap_single(&d.dev, m.tlb, m.size, orvek::DMADIR_TO_DEVICE, 0);
        check_free_runs(std::vector<bool>(1024));
        EXPECT_EQ(atomic_read(&orvek::default_bounce_mem.used_slots), 0);
    }
    orvek::__free_pages(backing, 6);
}

// The no-buffer notice is given once in a boot: the case has a process of
// its own.
TEST(Bounce, FullPoolsAndLimits)
{
    if (test_support::ran_in_own_process())
        return;
    bounce_device d;
    libtest::log_capture log;
    // More than one segment can never be taken.
    EXPECT_EQ(orvek::swiotlb_tbl_map_single(&d.dev, 0x100000, 129 * 2048, 129 * 2048, 0, orvek::DMADIR_TO_DEVICE, 0),
              orvek::INVALID_PHYS_ADDR);
    EXPECT_NE(log.text().find("swiotlb buffer is full (sz: 264192 bytes), total 1024 (slots)"), std::string::npos)
        << log.text();
    EXPECT_EQ(orvek::swiotlb_tbl_map_single(&d.dev, 0x100000, 200, 100, 0, orvek::DMADIR_TO_DEVICE, 0),
              orvek::INVALID_PHYS_ADDR);
    EXPECT_NE(log.text().find("Invalid sizes (mapping: 200 bytes, alloc: 100 bytes)"), std::string::npos);
    EXPECT_EQ(orvek::swiotlb_max_mapping_size(&d.dev), 262144u);
    d.parms.min_align_mask = 0xfff;
    EXPECT_EQ(orvek::swiotlb_max_mapping_size(&d.dev), 262144u - 4096);
    EXPECT_EQ(orvek::dma_max_mapping_size(&d.dev), 262144u - 4096) << "forced bouncing limits mappings";

    // A buffer ending in 0x934 keeps its low bits under a 0xfff mask.
    orvek::page* p = orvek::alloc_pages(orvek::GFP_KERNEL, 0);
    orvek::dma_addr_t a = orvek::dma_map_page_attrs(&d.dev, p, 0x934, 64, orvek::DMADIR_TO_DEVICE, 0);
    ASSERT_NE(a, orvek::DMA_ADDR_INVALID);
    EXPECT_EQ(a & 0xfff, 0x934u);
    orvek::dma_unmap_page_attrs(&d.dev, a, 64, orvek::DMADIR_TO_DEVICE, 0);
    orvek::__free_pages(p, 0);

    bounce_device none;
    none.dev.bounce_mem = nullptr;
    EXPECT_EQ(orvek::swiotlb_tbl_map_single(&none.dev, 0x100000, 16, 16, 0, orvek::DMADIR_TO_DEVICE, 0),
              orvek::INVALID_PHYS_ADDR);
    EXPECT_NE(log.text().find("Can not allocate SWIOTLB buffer earlier"), std::string::npos);
}

TEST(Bounce, OptionAreasAndRoundUp)
{
    EXPECT_EQ(orvek::setup_io_tlb_npages(nullptr), 0) << "a bare option changes nothing";
    EXPECT_EQ(orvek::default_bounce_mem.nslabs, 1024u);
    libtest::log_capture log;
    char areas[] = ",3";
    orvek::setup_io_tlb_npages(areas);
    EXPECT_NE(log.text().find("software IO TLB: area num 4."), std::string::npos) << log.text();
    log.clear();
    char both[] = "100,4";
    orvek::setup_io_tlb_npages(both);
    EXPECT_NE(log.text().find("area num 4."), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("SWIOTLB bounce buffer size roundup to 1MB"), std::string::npos) << log.text();
    // Numbers too large for the pool's 32-bit sizes are cut to the largest
    // pool and area count.
    log.clear();
    char huge[] = "99999999999,99999999999";
    EXPECT_EQ(orvek::setup_io_tlb_npages(huge), 0);
    EXPECT_NE(log.text().find("area num 8192."), std::string::npos) << log.text();
    // Also those whose low 32 bits are 0: they are not a pool of no slabs.
    log.clear();
    char wide[] = "4294967296,1";
    EXPECT_EQ(orvek::setup_io_tlb_npages(wide), 0);
    EXPECT_NE(log.text().find("area num 1."), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("roundup to"), std::string::npos) << log.text();
}

// A pool of no slabs is no pool: the option can ask for 0 slabs after an
// area count, and the set-up then makes nothing.
TEST(Bounce, AnOptionOfNoSlabsMakesNoPool)
{
    if (test_support::ran_in_own_process())
        return;
    orvek::default_bounce_mem = {};
    char areas[] = ",2";
    char none[] = "0";
    orvek::setup_io_tlb_npages(areas);
    orvek::setup_io_tlb_npages(none);
    orvek::swiotlb_init_remap(true, 0, nullptr);
    EXPECT_EQ(orvek::default_bounce_mem.nslabs, 0u);
}

// The late start-up step restarts the high-water mark; a mapping made
// before it and released after it leaves the count of used slots at 0.
TEST(Bounce, AMappingAcrossTheLateStepIsCountedOnce)
{
    if (test_support::ran_in_own_process())
        return;
    bounce_device d;
    orvek::page* p = orvek::alloc_pages(orvek::GFP_KERNEL, 0);
    orvek::dma_addr_t a = orvek::dma_map_page_attrs(&d.dev, p, 0, 1000, orvek::DMADIR_TO_DEVICE, 0);
    ASSERT_NE(a, orvek::DMA_ADDR_INVALID);
    EXPECT_EQ(atomic_read(&orvek::default_bounce_mem.used_slots), 1);
    orvek::swiotlb_create_default_debugfs();
    EXPECT_EQ(orvek::default_bounce_mem.used_hiwater, 0u);
    orvek::dma_unmap_page_attrs(&d.dev, a, 1000, orvek::DMADIR_TO_DEVICE, 0);
    EXPECT_EQ(atomic_read(&orvek::default_bounce_mem.used_slots), 0);
    orvek::__free_pages(p, 0);
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    orvek::host_boot(ORVEK_FORCED_DTB, orvek::BOOT_STAGE_WORKQUEUE);
    int rc = 1;
    wq_boot::run_in_kernel([&rc] { rc = RUN_ALL_TESTS(); });
    return rc;
}
