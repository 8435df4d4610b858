// The boot-time temporary mappings: fixed slots, each handed to the
// architecture's mapping hook.
#include <gtest/gtest.h>

#include <orvek/early_ioremap.h>
#include <orvek/fixmap.h>

#include "../../lib/test_support.h"

#include <string>
#include <utility>
#include <vector>

namespace {

struct map_call {
    unsigned long virt;
    orvek::phys_addr_t phys;
    unsigned long size;
};
std::vector<map_call> maps, unmaps;
bool hook_fails;

}  // namespace

namespace orvek {

bool arch_early_ioremap_map(unsigned long virt, phys_addr_t phys, unsigned long size)
{
    if (hook_fails)
        return false;
    maps.push_back({virt, phys, size});
    return true;
}

void arch_early_ioremap_unmap(unsigned long virt, unsigned long size) { unmaps.push_back({virt, 0, size}); }

}  // namespace orvek

namespace {

class EarlyIoremap : public ::testing::Test {
protected:
    void SetUp() override
    {
        maps.clear();
        unmaps.clear();
        hook_fails = false;
    }
    void TearDown() override
    {
        for (auto [p, size] : mapped)
            orvek::early_iounmap(p, size);
    }
    void* map(orvek::phys_addr_t phys, unsigned long size)
    {
        void* p = orvek::early_ioremap(phys, size);
        if (p)
            mapped.push_back({p, size});
        return p;
    }
    std::vector<std::pair<void*, unsigned long>> mapped;
};

TEST_F(EarlyIoremap, SlotsSitInTheFixedArea)
{
    orvek::early_ioremap_setup();
    EXPECT_EQ(reinterpret_cast<void*>(0xffbe0500ul), map(0xe0004500, 0x100));
    EXPECT_EQ(reinterpret_cast<void*>(0xffc20010ul), map(0xe00e0010, 0x10));
    ASSERT_EQ(2u, maps.size());
    EXPECT_EQ(0xe0004000u, maps[0].phys);
    EXPECT_EQ(0x1000ul, maps[0].size);
}

TEST_F(EarlyIoremap, ARangeOverAPageBoundaryMapsBothPages)
{
    orvek::early_ioremap_setup();
    ASSERT_NE(nullptr, map(0xe0004f00, 0x200));
    EXPECT_EQ(0x2000ul, maps.at(0).size);
}

TEST_F(EarlyIoremap, UnmapFreesTheSlot)
{
    orvek::early_ioremap_setup();
    void* p = orvek::early_ioremap(0xe0004500, 0x100);
    {
        libtest::log_capture log;
        orvek::early_iounmap(p, 0x200);
        EXPECT_NE(log.text().find("early_iounmap("), std::string::npos);
        EXPECT_NE(log.text().find(", 00000200) [0] size not consistent 00000100"), std::string::npos);
        EXPECT_TRUE(unmaps.empty()) << "the mapping stays";
    }
    orvek::early_iounmap(p, 0x100);
    ASSERT_EQ(1u, unmaps.size());
    EXPECT_EQ(0xffbe0000ul, unmaps[0].virt);
    EXPECT_EQ(p, map(0xe0004500, 0x100)) << "the slot is used again";
}

TEST_F(EarlyIoremap, RefusesWhatCannotBeMapped)
{
    orvek::early_ioremap_setup();
    EXPECT_EQ(nullptr, map(0xe0000000, 0x40001)) << "more than one slot";
    EXPECT_EQ(nullptr, map(0xe0000000, 0));
    hook_fails = true;
    EXPECT_EQ(nullptr, map(0xe0000000, 0x100));
}

TEST_F(EarlyIoremap, SixteenSlotsAtMost)
{
    orvek::early_ioremap_setup();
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
    orvek::early_ioremap_setup();
    EXPECT_NE(nullptr, map(0xe0000000, 0x40000)) << "64 pages fill one slot";
    EXPECT_EQ(nullptr, map(0xe0000010, 0x40000)) << "65 pages do not";
}

TEST_F(EarlyIoremap, FixmapIndexBeyondTheTableIsRefused)
{
    libtest::log_capture log;
    orvek::__set_fixmap(1056, 0xe0000000, 0x1);
    EXPECT_NE(log.text().find("WARNING"), std::string::npos);
    EXPECT_EQ(orvek::fix_to_virt(1055), 0xffbdf000ul + 0x1000ul);
    EXPECT_EQ(orvek::FIXADDR_START, 0xffbdf000ul);
}

}  // namespace
