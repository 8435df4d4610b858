// RAM in the resource tree and the dynamic-reconfiguration memory
// description read from trees compiled by dtc.
#include <gtest/gtest.h>

#include "lib/test_support.h"

#include <orvek/arch/drmem.h>
#include <orvek/ioport.h>
#include <orvek/memblock.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/slab.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Covers two readers of memory descriptions, both working on global state. The Drmem tests go
// through load_and_read, which loads a compiled tree, empties dyn_mem_table, runs drmem_init and
// returns what it logged; they then look at the table. The SystemRam tests swap the memblock
// memory list for two small regions, call add_system_ram_resources, walk the children of
// iomem_resource and undo both changes. The blob has file scope so that its bytes outlast the call
// that loads them.
std::vector<char> blob;

std::string load_and_read(const char* tree)
{
    std::ifstream in(std::string(ORVEK_TEST_DTB_DIR) + "/drmem_" + tree + ".dtb", std::ios::binary);
    blob.assign(std::istreambuf_iterator<char>(in), {});
    EXPECT_TRUE(orvek::early_init_dt_verify(blob.data(), 0)) << tree;
    orvek::unflatten_device_tree();
    // The table of the previous tree is freed and cleared first, so a tree that yields no blocks
    // shows a count of 0 and not the earlier one.
    orvek::kfree(orvek::dyn_mem_table.lmbs);
    orvek::dyn_mem_table = {};
    // Capturing from here keeps messages of the tree's unflattening out of the returned text.
    libtest::log_capture log;
    EXPECT_EQ(orvek::drmem_init(), 0);
    return log.text();
}

TEST(Drmem, AbsentOnTheBoards)
{
    // A tree without the description is no error: drmem_init still returns 0 and only logs.
    EXPECT_NE(load_and_read("none").find("drmem: No dynamic reconfiguration memory found"), std::string::npos);
    EXPECT_EQ(orvek::dyn_mem_table.n_lmbs, 0);
}

TEST(Drmem, VersionOneListsEachBlock)
{
    load_and_read("v1");
    EXPECT_EQ(orvek::dyn_mem_table.lmb_size, 0x10000000u);
    ASSERT_EQ(orvek::dyn_mem_table.n_lmbs, 2);
    const orvek::dyn_mem_block* b = orvek::dyn_mem_table.lmbs;
    EXPECT_EQ(b[0].base_addr, 0x10000000u);
    EXPECT_EQ(b[0].drc_index, 0x80000001u);
    EXPECT_EQ(b[0].aa_index, 3u);
    EXPECT_EQ(b[0].flags, 0x8u);
    // This base lies at 4 GiB, so it comes out right only if the upper 32 bits are kept.
    EXPECT_EQ(b[1].base_addr, 0x100000000ull);
    EXPECT_EQ(b[1].drc_index, 0x80000002u);
}

TEST(Drmem, VersionTwoExpandsSets)
{
    load_and_read("v2");
    // One set of three blocks and one single block make four entries.
    ASSERT_EQ(orvek::dyn_mem_table.n_lmbs, 4);
    const orvek::dyn_mem_block* b = orvek::dyn_mem_table.lmbs;
    for (int j = 0; j < 3; ++j) {
        // Within a set the base grows by the block size and the index by one, so the third block
        // is at 0x40000000 with index 0x102; the other two values are shared by the set.
        EXPECT_EQ(b[j].base_addr, 0x20000000u + orvek::u64(j) * 0x10000000u);
        EXPECT_EQ(b[j].drc_index, 0x100u + unsigned(j));
        EXPECT_EQ(b[j].aa_index, 1u);
        EXPECT_EQ(b[j].flags, 0x8u);
    }
    EXPECT_EQ(b[3].base_addr, 0x80000000u);
    EXPECT_EQ(b[3].drc_index, 0x200u);
}

TEST(Drmem, ShortOrUnsizedDescriptionsAreNotRead)
{
    load_and_read("short");
    EXPECT_EQ(orvek::dyn_mem_table.n_lmbs, 0);
    EXPECT_NE(load_and_read("nosize").find("drmem: Could not determine LMB size"), std::string::npos);
    EXPECT_EQ(orvek::dyn_mem_table.n_lmbs, 0);
}

TEST(SystemRam, OneBusyResourcePerRegionWithInclusiveEnds)
{
    // Only the two regions of the test: the host platform may already have
    // registered its RAM for earlier allocations. Its memory comes up first,
    // from its own description, as the allocations below need it.
    orvek::kfree(orvek::kmalloc(1, orvek::GFP_KERNEL));
    auto saved = orvek::memblock.memory;
    // The struct copy holds only a pointer to the region array, so the entries need a copy of
    // their own.
    std::vector<orvek::memblock_region> saved_regions(saved.regions, saved.regions + saved.count);
    // An empty memblock list is one region of size zero, not a count of 0.
    orvek::memblock.memory.count = 1;
    orvek::memblock.memory.total_size = 0;
    orvek::memblock.memory.regions[0] = {};
    orvek::memblock_add(0x00000000, 0x04000000);
    orvek::memblock_add(0x10000000, 0x02000000);
    EXPECT_EQ(orvek::add_system_ram_resources(), 0);
    std::vector<orvek::resource*> ram;
    // Only direct children are visited; a region nested in another resource would not be counted.
    for (orvek::resource* r = orvek::iomem_resource.child; r; r = r->sibling)
        if (std::string(r->name) == "System RAM")
            ram.push_back(r);
    ASSERT_EQ(ram.size(), 2u);
    // Children are kept in address order.
    EXPECT_EQ(ram[0]->start, 0x00000000u);
    // The end is the last byte: 0 + 0x04000000 - 1.
    EXPECT_EQ(ram[0]->end, 0x03ffffffu);
    EXPECT_EQ(ram[1]->start, 0x10000000u);
    EXPECT_EQ(ram[1]->end, 0x11ffffffu);
    EXPECT_EQ(ram[0]->flags, 0x81000200u);
    EXPECT_EQ(ram[1]->flags, 0x81000200u);
    // The struct brings back the count, the total and the pointer; the copy then refills the
    // entries overwritten above.
    orvek::memblock.memory = saved;
    std::copy(saved_regions.begin(), saved_regions.end(), saved.regions);
    // Released by start and size, since the next test claims the range at 0x10000000 for its
    // window.
    orvek::__release_region(&orvek::iomem_resource, 0x00000000, 0x04000000);
    orvek::__release_region(&orvek::iomem_resource, 0x10000000, 0x02000000);
}

// A region that overlaps a resource already in the tree is refused with a
// warning, not nested inside it.
TEST(SystemRam, ARegionOverlappingAnotherResourceIsRefusedWithAWarning)
{
    orvek::kfree(orvek::kmalloc(1, orvek::GFP_KERNEL));
    auto saved = orvek::memblock.memory;
    std::vector<orvek::memblock_region> saved_regions(saved.regions, saved.regions + saved.count);
    // It covers the second region, 0x10000000 to 0x11ffffff, but not the first. It is static
    // because the tree links to the object itself.
    static orvek::resource window = {.start = 0x10000000, .end = 0x1fffffff, .name = "window", .flags = 0x200};
    ASSERT_EQ(orvek::request_resource(&orvek::iomem_resource, &window), 0);
    orvek::memblock.memory.count = 1;
    orvek::memblock.memory.total_size = 0;
    orvek::memblock.memory.regions[0] = {};
    orvek::memblock_add(0x00000000, 0x04000000);
    orvek::memblock_add(0x10000000, 0x02000000);
    libtest::log_capture log;
    // A refused region does not make the call fail; only the warning tells of it.
    EXPECT_EQ(orvek::add_system_ram_resources(), 0);
    EXPECT_NE(log.text().find("WARNING"), std::string::npos) << log.text();
    EXPECT_EQ(window.child, nullptr) << "nothing nested in the window";
    int ram = 0;
    for (orvek::resource* r = orvek::iomem_resource.child; r; r = r->sibling)
        ram += std::string(r->name) == "System RAM";
    EXPECT_EQ(ram, 1);
    orvek::memblock.memory = saved;
    std::copy(saved_regions.begin(), saved_regions.end(), saved.regions);
    orvek::__release_region(&orvek::iomem_resource, 0x00000000, 0x04000000);
    // Needed only when the check above has failed: a nested region has to go before the window is
    // released.
    if (window.child)
        orvek::__release_region(&orvek::iomem_resource, 0x10000000, 0x02000000);
    orvek::release_resource(&window);
}

}  // namespace
