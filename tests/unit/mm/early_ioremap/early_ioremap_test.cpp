// The boot-time temporary mappings: fixed slots whose pages are entries of
// the fixmap's page tables (the two tables at the top of the kernel
// directory, which the platform installs before the slots are set up).
#include <gtest/gtest.h>

#include <orvek/early_ioremap.h>
#include <orvek/fixmap.h>
#include <orvek/vmalloc.h>

#include "../../lib/test_support.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Page aligned, because SetUp stores the bare table addresses as directory entries, whose low 12
// bits must stay clear.
alignas(4096) orvek::pte_t fixmap_tables[2][orvek::PTRS_PER_PTE];

// The entry of the fixmap page at virt.
orvek::pte_t fixmap_pte(unsigned long virt)
{
    // Directory entry 1022 covers 0xff800000 to 0xffbfffff and 1023 the rest, so 0xffbe0000 is
    // entry 992 of the first table and 0xffc20000 entry 32 of the second. An address below
    // 0xff800000 would index outside the array.
    return fixmap_tables[orvek::pgd_index(virt) - 1022][orvek::pte_index(virt)];
}

class EarlyIoremap : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(fixmap_tables, 0, sizeof fixmap_tables);
        orvek::swapper_pg_dir[1022] = orvek::pgd_t(reinterpret_cast<unsigned long>(fixmap_tables[0]));
        orvek::swapper_pg_dir[1023] = orvek::pgd_t(reinterpret_cast<unsigned long>(fixmap_tables[1]));
        orvek::early_ioremap_setup();
    }
    void TearDown() override
    {
        // Unmapping needs the size given at mapping time, and it comes before the directory
        // entries are cleared, while the tables are still reachable.
        for (auto [p, size] : mapped)
            orvek::early_iounmap(p, size);
        orvek::swapper_pg_dir[1022] = 0;
        orvek::swapper_pg_dir[1023] = 0;
    }
    void* map(orvek::phys_addr_t phys, unsigned long size)
    {
        void* p = orvek::early_ioremap(phys, size);
        // A refused mapping is not recorded, so TearDown unmaps only what holds a slot.
        if (p)
            mapped.push_back({p, size});
        return p;
    }
    // Present entries of the whole fixmap.
    static unsigned present_entries()
    {
        unsigned n = 0;
        for (auto& table : fixmap_tables)
            for (orvek::pte_t pte : table)
                n += (pte & orvek::_PAGE_PRESENT) != 0;
        return n;
    }
    std::vector<std::pair<void*, unsigned long>> mapped;
};

TEST_F(EarlyIoremap, SlotsSitInTheFixedArea)
{
    // The offset within the page, 0x500, is carried into the returned address. The next slot
    // starts 0x40000 bytes (64 pages) higher, which puts it in the second table.
    EXPECT_EQ(reinterpret_cast<void*>(0xffbe0500ul), map(0xe0004500, 0x100));
    EXPECT_EQ(reinterpret_cast<void*>(0xffc20010ul), map(0xe00e0010, 0x10));
    EXPECT_EQ(orvek::pfn_pte(0xe0004, orvek::PAGE_KERNEL_NCG), fixmap_pte(0xffbe0000)) << "uncached, guarded";
    EXPECT_EQ(orvek::pfn_pte(0xe00e0, orvek::PAGE_KERNEL_NCG), fixmap_pte(0xffc20000));
    EXPECT_EQ(2u, present_entries());
}

TEST_F(EarlyIoremap, MemoryMappingsAreNormalKernelMemory)
{
    // This bypasses map(), so TearDown knows nothing of it and the test must unmap it.
    void* p = orvek::early_memremap(0x00100000, 0x2000);
    ASSERT_EQ(reinterpret_cast<void*>(0xffbe0000ul), p);
    EXPECT_EQ(orvek::pfn_pte(0x100, orvek::PAGE_KERNEL), fixmap_pte(0xffbe0000));
    EXPECT_EQ(orvek::pfn_pte(0x101, orvek::PAGE_KERNEL), fixmap_pte(0xffbe1000));
    orvek::early_memunmap(p, 0x2000);
    EXPECT_EQ(0u, present_entries());
}

TEST_F(EarlyIoremap, ARangeOverAPageBoundaryMapsBothPages)
{
    // 0xf00 + 0x200 is 0x1100, which reaches 0x100 bytes into a second page.
    ASSERT_NE(nullptr, map(0xe0004f00, 0x200));
    EXPECT_EQ(orvek::pfn_pte(0xe0004, orvek::PAGE_KERNEL_NCG), fixmap_pte(0xffbe0000));
    EXPECT_EQ(orvek::pfn_pte(0xe0005, orvek::PAGE_KERNEL_NCG), fixmap_pte(0xffbe1000)) << "the next page, above";
    EXPECT_EQ(2u, present_entries());
}

TEST_F(EarlyIoremap, UnmapFreesTheSlot)
{
    void* p = orvek::early_ioremap(0xe0004500, 0x100);
    {
        libtest::log_capture log;
        // The size differs from the 0x100 recorded for slot 0, so the call logs the mismatch and
        // the slot stays taken.
        orvek::early_iounmap(p, 0x200);
        EXPECT_NE(log.text().find("early_iounmap("), std::string::npos);
        EXPECT_NE(log.text().find(", 00000200) [0] size not consistent 00000100"), std::string::npos);
        EXPECT_EQ(1u, present_entries()) << "the mapping stays";
    }
    orvek::early_iounmap(p, 0x100);
    EXPECT_EQ(0u, present_entries());
    EXPECT_EQ(p, map(0xe0004500, 0x100)) << "the slot is used again";
}

TEST_F(EarlyIoremap, RefusesWhatCannotBeMapped)
{
    // 0x40001 bytes need 65 pages, one more than a slot has.
    EXPECT_EQ(nullptr, map(0xe0000000, 0x40001)) << "more than one slot";
    EXPECT_EQ(nullptr, map(0xe0000000, 0));
    // The last byte would be at 0x100000fff, past the 32-bit range.
    EXPECT_EQ(nullptr, map(0xfffff000, 0x2000)) << "wraps";
    EXPECT_EQ(0u, present_entries());
}

TEST_F(EarlyIoremap, SixteenSlotsAtMost)
{
    // A mapping takes a whole slot however small it is, so 16 single pages use up all of them.
    for (int i = 0; i < orvek::FIX_BTMAPS_SLOTS; ++i)
        ASSERT_NE(nullptr, map(0xe0000000 + 0x1000 * i, 0x100)) << i;
    libtest::log_capture log;
    EXPECT_EQ(nullptr, map(0xe0100000, 0x100));
    EXPECT_NE(log.text().find("__early_ioremap(0xe0100000, 00000100) not found slot"), std::string::npos);
    EXPECT_EQ(orvek::check_early_ioremap_leak(), 1);
    EXPECT_NE(log.text().find("Debug warning: early ioremap leak of 16 areas detected."), std::string::npos);
}

TEST_F(EarlyIoremap, A256KRangeFitsOnlyWhenPageAligned)
{
    EXPECT_NE(nullptr, map(0xe0000000, 0x40000)) << "64 pages fill one slot";
    EXPECT_EQ(64u, present_entries());
    // The offset counts towards the size: 0x10 + 0x40000 bytes touch a 65th page. Other slots are
    // still free, so the size alone causes the refusal.
    EXPECT_EQ(nullptr, map(0xe0000010, 0x40000)) << "65 pages do not";
}

TEST_F(EarlyIoremap, FixmapIndexBeyondTheTableIsRefused)
{
    libtest::log_capture log;
    orvek::__set_fixmap(1056, 0xe0000000, 0x1);
    EXPECT_NE(log.text().find("WARNING"), std::string::npos);
    EXPECT_EQ(0u, present_entries());
    // The last valid index lies one page above FIXADDR_START, at 0xffbe0000, where the first slot
    // begins.
    EXPECT_EQ(orvek::fix_to_virt(1055), 0xffbdf000ul + 0x1000ul);
    EXPECT_EQ(orvek::FIXADDR_START, 0xffbdf000ul);
}

}  // namespace
