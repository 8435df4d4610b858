// Address translation over a tree compiled by dtc: the bus kinds, identity
// and missing ranges, resources past 32 bits, range merging and DMA ranges.
#include <gtest/gtest.h>

#include <unistd.h>

#include <orvek/errno.h>
#include <orvek/host/platform.h>
#include <orvek/ioport.h>
#include <orvek/logic_pio.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/of_fdt.h>
#include <orvek/slab.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/test_support.h"
#include "support/own_process.h"

namespace {

using orvek::OF_BAD_ADDR;

class OfAddress : public ::testing::Test {
protected:
    void SetUp() override
    {
        static std::vector<char> blob;
        if (blob.empty()) {
            std::ifstream in(ORVEK_OF_ADDRESS_DTB, std::ios::binary);
            ASSERT_TRUE(in) << ORVEK_OF_ADDRESS_DTB;
            blob.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            ASSERT_TRUE(orvek::early_init_dt_verify(blob.data(), 0));
            orvek::unflatten_device_tree();
        }
        ASSERT_NE(nullptr, orvek::of_root);
    }

    static orvek::device_node* node(const char* path)
    {
        orvek::device_node* np = orvek::of_find_node_by_path(path);
        EXPECT_NE(nullptr, np) << path;
        return np;
    }

    // The CPU address of a node's index-th address entry.
    static orvek::u64 translated(const char* path, int index = 0)
    {
        orvek::device_node* np = node(path);
        const void* reg = orvek::of_get_address(np, index, nullptr, nullptr);
        return reg ? orvek::of_translate_address(np, reg) : OF_BAD_ADDR;
    }

    libtest::log_capture log;
};

TEST_F(OfAddress, TranslatesThroughEachBusKind)
{
    struct {
        const char* path;
        int index;
        orvek::u64 cpu;
    } cases[] = {
        {"/soc@e0000000/serial@4500", 0, 0xe0004500},
        {"/soc@e0000000/named@5000", 1, 0xe0006000},
        {"/soc@e0000000/identity/dev@3000", 0, 0xe0003000},  // empty "ranges": one to one
        {"/pci@e0008000/uart@11", 0, 0xc0100000},            // 32-bit memory BAR
        {"/pci@e0008000/uart@11", 1, 0xe1001000},            // I/O BAR through the I/O window
        {"/pci@e0008000/uart@11", 2, 0xf0000000},            // 64-bit prefetchable memory
        {"/pci@e0008000/uart@11", 3, 0xf0000010},            // space code 2 matches a code 3 range
        {"/pci@e0008000/isa@12/serial@i3f8", 0, 0xe10003f8},  // ISA I/O through PCI I/O
        {"/high@1,0/dev@100", 0, 0x100000100ull},
        {"/nodma/dev@0", 0, 0x0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.cpu, translated(c.path, c.index)) << c.path << " entry " << c.index;
}

TEST_F(OfAddress, RefusesWhatNoRangeCovers)
{
    struct {
        const char* path;
        int index;
    } cases[] = {
        {"/soc@e0000000/closed/dev@10", 0},   // a bus without "ranges" does not map its children
        {"/pci@e0008000/uart@11", 4},         // an I/O address never matches a memory window
        {"/pci@e0008000/isa@12/mem@0", 0},    // ISA memory: only an I/O range exists
    };
    for (const auto& c : cases)
        EXPECT_EQ(OF_BAD_ADDR, translated(c.path, c.index)) << c.path << " entry " << c.index;
}

TEST_F(OfAddress, ABadParentCellCountIsReported)
{
    EXPECT_EQ(OF_BAD_ADDR, translated("/soc@e0000000/badcells/sub/dev@0"));
    EXPECT_NE(std::string::npos, log.text().find("OF: Bad cell count for /soc@e0000000/badcells/sub"))
        << log.text();
    // A size count that is no count at all leaves no entry to read.
    EXPECT_EQ(nullptr, orvek::of_get_address(node("/soc@e0000000/hugesize/dev@0"), 0, nullptr, nullptr));
}

TEST_F(OfAddress, AddressEntriesCarryTheirSizeAndFlags)
{
    auto* uart = node("/pci@e0008000/uart@11");
    struct {
        int index;
        orvek::u64 size;
        unsigned flags;
    } cases[] = {
        {0, 0x1000, orvek::IORESOURCE_MEM},
        {1, 0x100, orvek::IORESOURCE_IO},
        {2, 0x1000, orvek::IORESOURCE_MEM | orvek::IORESOURCE_MEM_64 | orvek::IORESOURCE_PREFETCH},
        {5, 0x100, 0},  // configuration space
    };
    for (const auto& c : cases) {
        orvek::u64 size = 0;
        unsigned flags = ~0u;
        ASSERT_NE(nullptr, orvek::of_get_address(uart, c.index, &size, &flags)) << c.index;
        EXPECT_EQ(c.size, size) << c.index;
        EXPECT_EQ(c.flags, flags) << c.index;
    }
    EXPECT_EQ(nullptr, orvek::of_get_address(uart, 6, nullptr, nullptr));
    // By base-address register: BAR 1 is the entry at offset 0x14.
    orvek::u64 size = 0;
    const void* bar1 = orvek::of_get_pci_address(uart, 1, &size, nullptr);
    EXPECT_EQ(orvek::of_get_address(uart, 1, nullptr, nullptr), bar1);
    // Only a PCI parent has base-address registers.
    EXPECT_EQ(nullptr, orvek::of_get_pci_address(node("/soc@e0000000/serial@4500"), 0, nullptr, nullptr));
    EXPECT_EQ(nullptr, orvek::of_get_address(orvek::of_root, 0, nullptr, nullptr));
}

TEST_F(OfAddress, ResourcesAreNamedAndTyped)
{
    orvek::resource r;
    ASSERT_EQ(0, orvek::of_address_to_resource(node("/soc@e0000000/named@5000"), 1, &r));
    EXPECT_EQ(0xe0006000u, r.start);
    EXPECT_EQ(0xe000601fu, r.end);
    EXPECT_STREQ("data", r.name);
    EXPECT_EQ(orvek::IORESOURCE_MEM, r.flags);

    ASSERT_EQ(0, orvek::of_address_to_resource(node("/soc@e0000000/serial@4500"), 0, &r));
    EXPECT_STREQ("serial@4500", r.name);

    // An ISA I/O entry becomes an I/O resource of ports inside the host
    // bridge's I/O window; without a window holding it there is none.
    EXPECT_EQ(-EINVAL, orvek::of_address_to_resource(node("/pci@e0008000/isa@12/serial@i3f8"), 0, &r));
    orvek::host_pci_io_phys = 0xe1000000;
    orvek::host_pci_io_size = 0x10000;
    ASSERT_EQ(0, orvek::of_address_to_resource(node("/pci@e0008000/isa@12/serial@i3f8"), 0, &r));
    orvek::host_pci_io_size = 0;
    EXPECT_EQ(orvek::IORESOURCE_IO, r.flags);
    EXPECT_EQ(0x3f8u, r.start);
    EXPECT_EQ(0x3ffu, r.end);

    ASSERT_EQ(0, orvek::of_pci_address_to_resource(node("/pci@e0008000/uart@11"), 0, &r));
    EXPECT_EQ(0xc0100000u, r.start);

    struct {
        const char* path;
        int index;
        int err;
    } errors[] = {
        {"/high@1,0/dev@100", 0, -EOVERFLOW},             // above 4 GiB
        {"/edge@0,fffff000/dev@0", 0, -EOVERFLOW},        // its end is above 4 GiB
        {"/soc@e0000000/closed/dev@10", 0, -EINVAL},      // does not translate
        {"/pci@e0008000/uart@11", 5, -EINVAL},            // neither memory nor I/O
        {"/soc@e0000000/serial@4500", 1, -EINVAL},        // no such entry
    };
    for (const auto& e : errors)
        EXPECT_EQ(e.err, orvek::of_address_to_resource(node(e.path), e.index, &r)) << e.path;
}

TEST_F(OfAddress, ContiguousRangesAreMerged)
{
    orvek::of_range_parser parser;
    ASSERT_EQ(0, orvek::of_range_parser_init(&parser, node("/merged@10000000")));
    std::vector<orvek::of_range> got;
    orvek::of_range range;
    for_each_of_range(&parser, &range)
        got.push_back(range);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(0x0u, got[0].bus_address);
    EXPECT_EQ(0x10000000u, got[0].cpu_address);
    EXPECT_EQ(0x2000u, got[0].size);
    EXPECT_EQ(0x4000u, got[1].bus_address);
    EXPECT_EQ(0x20000000u, got[1].cpu_address);
    EXPECT_EQ(0x100000000ull, got[2].cpu_address);

    orvek::resource r;
    EXPECT_EQ(0, orvek::of_range_to_resource(node("/merged@10000000"), 1, &r));
    EXPECT_EQ(0x20000000u, r.start);
    EXPECT_EQ(0x20000fffu, r.end);
    // A CPU address above 4 GiB makes no resource.
    EXPECT_EQ(-EINVAL, orvek::of_range_to_resource(node("/merged@10000000"), 2, &r));
    EXPECT_EQ(~orvek::resource_size_t(0), r.start);
    EXPECT_EQ(-ENOENT, orvek::of_range_to_resource(node("/merged@10000000"), 3, &r));
    EXPECT_EQ(-ENOENT, orvek::of_range_to_resource(node("/nodma/dev@0"), 0, &r));
}

TEST_F(OfAddress, PciRangesKeepTheirKinds)
{
    orvek::of_pci_range_parser parser;
    ASSERT_EQ(0, orvek::of_pci_range_parser_init(&parser, node("/pci@e0008000")));
    orvek::of_pci_range range;
    std::vector<orvek::of_pci_range> got;
    for_each_of_pci_range(&parser, &range)
        got.push_back(range);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(orvek::IORESOURCE_MEM, got[0].flags);
    EXPECT_EQ(0xc0000000u, got[0].bus_address);
    EXPECT_EQ(orvek::IORESOURCE_IO, got[1].flags);
    EXPECT_EQ(0xe1000000u, got[1].cpu_address);
    EXPECT_EQ(orvek::IORESOURCE_MEM | orvek::IORESOURCE_MEM_64 | orvek::IORESOURCE_PREFETCH, got[2].flags);
    EXPECT_EQ(0x100000000ull, got[2].bus_address);
    EXPECT_EQ(-ENOENT, orvek::of_pci_dma_range_parser_init(&parser, node("/pci@e0008000")));
}

TEST_F(OfAddress, DmaRangesComeFromTheNearestNonEmptyDmaRanges)
{
    for (const char* path : {"/dmaouter/dmabus/dev@1000", "/dmaouter/dmabus/empty/dev@3000"}) {
        const orvek::dma_range_map* map = nullptr;
        log.clear();
        ASSERT_EQ(0, orvek::of_dma_get_range(node(path), &map)) << path;
        ASSERT_NE(nullptr, map);
        // Two contiguous entries merged; the one that does not translate is
        // left out with a message.
        EXPECT_EQ(0x80000000u, map[0].cpu_start);
        EXPECT_EQ(0x0u, map[0].dma_start);
        EXPECT_EQ(0x10000000u, map[0].size);
        EXPECT_EQ(0x80000000u, map[0].offset);
        EXPECT_EQ(0u, map[1].size);
        EXPECT_NE(std::string::npos,
                  log.text().find("OF: translation of DMA address(40000000) to CPU address failed node(/dmaouter/dmabus)"))
            << log.text();
        orvek::kfree(map);
    }
    const orvek::dma_range_map* map = nullptr;
    EXPECT_EQ(-ENODEV, orvek::of_dma_get_range(node("/nodma/dev@0"), &map));
    EXPECT_EQ(-ENODEV, orvek::of_dma_get_range(node("/soc@e0000000/serial@4500"), &map));
}

TEST_F(OfAddress, DmaTranslationFollowsDmaParents)
{
    // A missing "dma-ranges" is one to one.
    auto* dev = node("/nodma/dev@0");
    EXPECT_EQ(0x0u, orvek::of_translate_dma_address(dev, orvek::of_get_address(dev, 0, nullptr, nullptr)));
    dev = node("/dmaouter/dmabus/dev@1000");
    EXPECT_EQ(0x80001000u, orvek::of_translate_dma_address(dev, orvek::of_get_address(dev, 0, nullptr, nullptr)));
    // The "dma-mem" interconnect names the DMA parent.
    dev = node("/nodma/viaic@100");
    EXPECT_EQ(0x80000100u, orvek::of_translate_dma_address(dev, orvek::of_get_address(dev, 0, nullptr, nullptr)));
    // DMA parents that point at each other give up; a hang trips the alarm,
    // whose default action ends the process.
    alarm(20);
    dev = node("/nodma/loopdev@200");
    EXPECT_EQ(OF_BAD_ADDR, orvek::of_translate_dma_address(dev, orvek::of_get_address(dev, 0, nullptr, nullptr)));
    EXPECT_TRUE(orvek::of_dma_is_coherent(dev));
    const orvek::dma_range_map* map = nullptr;
    EXPECT_EQ(-ENODEV, orvek::of_dma_get_range(dev, &map));
    alarm(0);
}

TEST_F(OfAddress, TheNearestCoherencyPropertyWins)
{
    EXPECT_TRUE(orvek::of_dma_is_coherent(node("/dmaouter/dmabus/dev@1000")));
    EXPECT_FALSE(orvek::of_dma_is_coherent(node("/dmaouter/dmabus/nc@2000")));
    EXPECT_TRUE(orvek::of_dma_is_coherent(node("/nodma/dev@0")));  // coherent by default
}

TEST_F(OfAddress, ReadsRegUntranslated)
{
    orvek::u64 addr = 0, size = 0;
    EXPECT_EQ(0, orvek::of_property_read_reg(node("/high@1,0/dev@100"), 0, &addr, &size));
    EXPECT_EQ(0x100u, addr);
    EXPECT_EQ(0x10u, size);
    EXPECT_EQ(-EINVAL, orvek::of_property_read_reg(node("/high@1,0/dev@100"), 1, &addr, &size));
}

TEST_F(OfAddress, ReadsRegWithTheCellsOfItsBus)
{
    // The entry has the PCI bus's three address cells, whatever the bus
    // node's own count says; reading that count's cells would pass the end
    // of "assigned-addresses".
    orvek::u64 addr = 0, size = 0;
    EXPECT_EQ(0, orvek::of_property_read_reg(node("/widepci@f0000000/dev@0"), 0, &addr, &size));
    EXPECT_EQ(0x1234u, addr);
    EXPECT_EQ(0x10u, size);
}

TEST_F(OfAddress, IndirectIoHostsStopTheWalk)
{
    // A host whose ports are reached through host operations: the address on
    // its bus is handed to the logical port registry. The registration stays
    // for the rest of the process, so this case has a process of its own.
    if (test_support::ran_in_own_process())
        return;
    static const orvek::logic_pio_host_ops ops = {};
    static orvek::logic_pio_range range = {};
    range.fwnode = orvek::of_fwnode_handle(node("/pci@e0008000/isa@12"));
    range.size = 0x1000;
    range.flags = orvek::LOGIC_PIO_INDIRECT;
    range.ops = &ops;
    ASSERT_EQ(0, orvek::logic_pio_register_range(&range));
    orvek::resource r;
    ASSERT_EQ(0, orvek::of_address_to_resource(node("/pci@e0008000/isa@12/serial@i3f8"), 0, &r));
    EXPECT_EQ(range.io_start + 0x3f8, r.start);
    // A plain translation cannot go through such a host.
    EXPECT_EQ(OF_BAD_ADDR, translated("/pci@e0008000/isa@12/serial@i3f8"));
}

}  // namespace
