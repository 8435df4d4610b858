// The reserved-memory table: overlaps reported, dynamic regions allocated
// from their allowed ranges, init hooks, the table's limit, and devices
// bound through "memory-region".
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/memblock.h>
#include <orvek/of_reserved_mem.h>

#include "lib/test_support.h"
#include "of_fixture.h"
#include "of_private.h"
#include "support/own_process.h"

namespace {

constexpr orvek::phys_addr_t AREA = 0x60000000, AREA_SIZE = 0x1000000;

// The case gives the memory map an area the board does not have, which
// stays there: later allocations of the early allocator could be placed in
// it. It runs in a process of its own.
TEST(ReservedMem, TheTableIsSortedAllocatedAndReported)
{
    if (test_support::ran_in_own_process())
        return;
    orvek::reserved_mem_count = 0;
    // The tree is unflattened before the area joins the memory map: the
    // early allocator would otherwise place the tree in it.
    std::vector<char>& blob = oftest::boot_tree("reserved.dtb");
    (void)blob;
    ASSERT_EQ(orvek::memblock_add(AREA, AREA_SIZE), 0);
    ASSERT_EQ(orvek::early_init_dt_scan_root(), 0);
    libtest::log_capture log;
    orvek::early_init_fdt_scan_reserved_mem();
    std::string text = log.text();
    SCOPED_TRACE(text);

    EXPECT_NE(text.find("OF: reserved mem: OVERLAP DETECTED!\n"), std::string::npos);
    EXPECT_NE(text.find("first@60000000 (0x60000000--0x60100000) overlaps with second@60080000 (0x60080000--0x60180000)"),
              std::string::npos);
    EXPECT_NE(text.find("OF: reserved mem: invalid size property in 'badsize' node."), std::string::npos);
    EXPECT_NE(text.find("OF: reserved mem: initialized node pool@60200000, compatible id shared-dma-pool"),
              std::string::npos);
    EXPECT_NE(text.find("OF: reserved mem: 0x60200000..0x6020ffff (64 KiB) nomap non-reusable pool@60200000"),
              std::string::npos);
    EXPECT_NE(text.find("OF: reserved mem: 0x60000000..0x600fffff (1024 KiB) map non-reusable first@60000000"),
              std::string::npos) << "a region without a hook is still reported";
    EXPECT_EQ(text.find("off@60300000"), std::string::npos) << "a disabled region is not recorded";

    // Sorted by base, dynamic regions (still at 0) first.
    ASSERT_EQ(orvek::reserved_mem_count, 5);
    orvek::reserved_mem* dyn = orvek::of_reserved_mem_lookup(orvek::of_find_node_by_path("/reserved-memory/dynamic"));
    ASSERT_NE(dyn, nullptr);
    EXPECT_EQ(dyn->size, 0x10000u);
    EXPECT_GE(dyn->base, 0x60800000u) << "the first range is too small";
    EXPECT_LT(dyn->base, 0x60900000u);
    EXPECT_EQ(dyn->base % 0x1000, 0u);
    EXPECT_TRUE(orvek::memblock_is_region_reserved(dyn->base, dyn->size));
    EXPECT_STREQ(orvek::reserved_mem_table[0].name, "dynamic") << "sorted before its allocation, by blob offset";
    EXPECT_STREQ(orvek::reserved_mem_table[1].name, "badsize");
    EXPECT_STREQ(orvek::reserved_mem_table[2].name, "first@60000000");

    // Devices bind through "memory-region"; a disabled target binds nothing.
    orvek::device_node* consumer = orvek::of_find_node_by_path("/consumer");
    orvek::device dev = {};
    libtest::init_device(&dev, "rmem-consumer");
    {
        libtest::log_capture bind_log;
        EXPECT_EQ(orvek::of_reserved_mem_device_init_by_name(&dev, consumer, "pool"), 0);
        EXPECT_NE(bind_log.text().find("assigned reserved memory node pool@60200000"), std::string::npos)
            << bind_log.text();
    }
    EXPECT_EQ(orvek::of_reserved_mem_device_init_by_idx(&dev, consumer, 1), 0);
    EXPECT_EQ(orvek::of_reserved_mem_device_init_by_idx(&dev, consumer, 2), -ENODEV);
    EXPECT_EQ(orvek::of_reserved_mem_device_init_by_name(&dev, consumer, "none"), -ENODEV);
    EXPECT_EQ(orvek::of_reserved_mem_device_init_by_idx(nullptr, consumer, 0), -EINVAL);
    orvek::of_reserved_mem_device_release(&dev);
    orvek::put_device(&dev);

    orvek::memblock_phys_free(dyn->base, dyn->size);
}

TEST(ReservedMem, TheSixtyFifthRegionIsDropped)
{
    orvek::reserved_mem_count = 0;
    libtest::log_capture log;
    for (int i = 0; i < 65; i++)
        orvek::fdt_reserved_mem_save_node(0, "r", 0x1000 * orvek::phys_addr_t(i), 0x1000);
    EXPECT_EQ(orvek::reserved_mem_count, 64);
    EXPECT_NE(log.text().find("OF: reserved mem: not enough space for all defined regions.\n"), std::string::npos)
        << log.text();
    orvek::reserved_mem_count = 0;
}

// A region that ends at the top of the 32-bit physical space still overlaps
// the one that starts inside it: its end does not wrap to 0.
TEST(ReservedMem, AnOverlapWithARegionEndingAtFourGigabytesIsReported)
{
    orvek::reserved_mem_count = 0;
    oftest::boot_tree("reserved.dtb");
    orvek::fdt_reserved_mem_save_node(0, "top", 0xf0000000, 0x10000000);
    orvek::fdt_reserved_mem_save_node(0, "inside", 0xf8000000, 0x1000);
    libtest::log_capture log;
    orvek::fdt_init_reserved_mem();
    EXPECT_NE(log.text().find("OVERLAP DETECTED!\ntop (0xf0000000--"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("overlaps with inside (0xf8000000--0xf8001000)"), std::string::npos) << log.text();
    orvek::reserved_mem_count = 0;
}

}  // namespace
