// The device-tree reader: look-ups and address translation over a tree
// compiled by dtc.
#include <gtest/gtest.h>

#include <orvek/libfdt.h>

#include <orvek/ioport.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/of_fdt.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Every test gets a fixture that reads the compiled blob, verifies it and unflattens it, leaving a
// global tree that the test then queries. Look-ups by path or alias give nodes, and from those
// nodes the tests go on to compatible scores, match tables, status and bus-to-CPU address
// translation. The tree points into the fixture's blob, so its nodes are good only while that
// fixture lives. The command-line tests at the end depend on the blob verified last.
class Of : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::ifstream in(ORVEK_OF_TEST_DTB, std::ios::binary);
        ASSERT_TRUE(in) << ORVEK_OF_TEST_DTB;
        blob.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Verification comes first because unflattening takes no argument and works on the blob
        // just accepted. A fatal failure in SetUp keeps the test body from running.
        ASSERT_TRUE(orvek::early_init_dt_verify(blob.data(), 0));
        orvek::unflatten_device_tree();
        ASSERT_NE(nullptr, orvek::of_root);
    }

    // The CPU address of a node's first address entry (OF_BAD_ADDR if none).
    static orvek::u64 first_address(const char* path)
    {
        orvek::device_node* np = orvek::of_find_node_by_path(path);
        EXPECT_NE(nullptr, np) << path;
        const void* reg = orvek::of_get_address(np, 0, nullptr, nullptr);
        // A missing entry and a failed translation both come out as OF_BAD_ADDR, so a table of
        // cases can expect either with one value.
        return reg ? orvek::of_translate_address(np, reg) : orvek::OF_BAD_ADDR;
    }

    std::vector<char> blob;
};

TEST_F(Of, RejectsATreeWithABadHeader)
{
    std::vector<char> junk(64, 0);
    EXPECT_FALSE(orvek::early_init_dt_verify(junk.data(), 0));
}

TEST_F(Of, FindsNodesByPathAliasAndOptions)
{
    auto* serial = orvek::of_find_node_by_path("/soc@e0000000/serial@4500");
    ASSERT_NE(nullptr, serial);
    EXPECT_STREQ("serial", serial->name);
    EXPECT_STREQ("serial@4500", serial->node_name);
    EXPECT_TRUE(orvek::of_node_is_type(serial, "serial"));

    const char* opts = nullptr;
    // The text before the colon is resolved as an alias and the rest is handed back through opts:
    // "uart:115200n8" gives the serial node and "115200n8".
    EXPECT_EQ(serial, orvek::of_find_node_opts_by_path("uart:115200n8", &opts));
    EXPECT_STREQ("115200n8", opts);
    // The unit address is part of the name here: "serial" does not find "serial@4500".
    EXPECT_EQ(nullptr, orvek::of_find_node_by_path("/soc@e0000000/serial"));
    EXPECT_EQ(nullptr, orvek::of_find_node_by_path("nosuchalias"));
    EXPECT_EQ(orvek::of_root, orvek::of_find_node_by_path("/"));
}

TEST_F(Of, CompatibleScoresPreferEarlierEntries)
{
    auto* serial = orvek::of_find_node_by_path("uart");
    int fsl = orvek::of_device_is_compatible(serial, "fsl,ns16550");
    int generic = orvek::of_device_is_compatible(serial, "ns16550");
    EXPECT_GT(fsl, generic);
    EXPECT_GT(generic, 0);
    // Entries are compared whole, so "ns1655", a mere prefix of "ns16550", scores 0.
    EXPECT_EQ(0, orvek::of_device_is_compatible(serial, "ns1655"));
    EXPECT_TRUE(orvek::of_machine_is_compatible("orvek,second"));
    EXPECT_FALSE(orvek::of_machine_is_compatible("orvek,third"));
}

TEST_F(Of, MatchesByTypeNameAndCompatible)
{
    // An empty field is not compared, so the first entry matches on type alone. The all-empty
    // entry ends the table and is never returned as a match.
    const orvek::of_device_id table[] = {
        {.name = "", .type = "soc", .compatible = "", .data = nullptr},
        {.name = "", .type = "", .compatible = "ns16550", .data = nullptr},
        {},
    };
    EXPECT_EQ(&table[0], orvek::of_match_node(table, orvek::of_find_node_by_path("/soc@e0000000")));
    EXPECT_EQ(&table[1], orvek::of_match_node(table, orvek::of_find_node_by_path("uart")));
    EXPECT_EQ(nullptr, orvek::of_match_node(table, orvek::of_find_node_by_path("/pci@e0008000")));
}

TEST_F(Of, AvailabilityFollowsStatus)
{
    EXPECT_TRUE(orvek::of_device_is_available(orvek::of_find_node_by_path("/soc@e0000000/sub/dev@3000")));
    EXPECT_FALSE(orvek::of_device_is_available(orvek::of_find_node_by_path("/soc@e0000000/closed/dev@10")));
    EXPECT_TRUE(orvek::of_device_is_available(orvek::of_find_node_by_path("uart")));
}

TEST_F(Of, TranslatesThroughEveryBus)
{
    struct {
        const char* path;
        orvek::u64 cpu;
    } cases[] = {
        {"/soc@e0000000/serial@4500", 0xe0004500},
        {"/soc@e0000000/sub/dev@3000", 0xe0003000},         // empty "ranges": one to one
        {"/soc@e0000000/outside@200000", orvek::OF_BAD_ADDR},  // beyond the window
        {"/soc@e0000000/closed/dev@10", orvek::OF_BAD_ADDR},   // no "ranges": not mapped
        {"/pci@e0008000/uart@11", 0xc0100000},               // PCI memory BAR
        {"/pci@e0008000/isa@12/serial@3f8", 0xe10003f8},     // ISA I/O behind PCI I/O
        {"/pci@e0008000", 0xe0008000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.cpu, first_address(c.path)) << c.path;
}

TEST_F(Of, PciAddressesAreNamedByTheirBar)
{
    auto* np = orvek::of_find_node_by_path("/pci@e0008000/uart@11");
    orvek::u64 size = 0;
    unsigned int flags = 0;
    const void* bar1 = orvek::of_get_pci_address(np, 1, &size, &flags);
    ASSERT_NE(nullptr, bar1);
    EXPECT_EQ(0x100u, size);
    EXPECT_EQ(orvek::IORESOURCE_IO, flags);
    EXPECT_EQ(0xe1001000u, orvek::of_translate_address(np, bar1));
    ASSERT_NE(nullptr, orvek::of_get_pci_address(np, 0, &size, &flags));
    // Memory flags may carry further bits, so only the memory bit is checked, while the I/O flags
    // above must be equal.
    EXPECT_EQ(orvek::IORESOURCE_MEM, flags & orvek::IORESOURCE_MEM);
    EXPECT_EQ(nullptr, orvek::of_get_pci_address(np, 2, nullptr, nullptr));
}

TEST_F(Of, AddressToResource)
{
    orvek::resource r{};
    ASSERT_EQ(0, orvek::of_address_to_resource(orvek::of_find_node_by_path("uart"), 0, &r));
    EXPECT_EQ(0xe0004500u, r.start);
    // The end is inclusive: 0xe0004500 plus 0x100 bytes ends at 0xe00045ff.
    EXPECT_EQ(0xe00045ffu, r.end);
    EXPECT_EQ(-EINVAL, orvek::of_address_to_resource(orvek::of_find_node_by_path("uart"), 1, &r));
}

TEST_F(Of, EmptyBootargsGiveTheBuiltInCommandLine)
{
    char cmdline[2048] = {};
    EXPECT_EQ(0, orvek::early_init_dt_scan_chosen(cmdline));
    EXPECT_STREQ("console=ttyS0,115200", cmdline);
}

TEST_F(Of, ATreeWithoutChosenGetsTheBuiltInCommandLine)
{
    // Deleting a node edits the blob in place, and the live tree still points into the fixture's
    // blob, so a copy is cut instead.
    std::vector<char> copy = blob;
    ASSERT_EQ(0, fdt_del_node(copy.data(), fdt_path_offset(copy.data(), "/chosen")));
    // The scan takes no blob argument; verifying the copy makes it the one that is scanned.
    ASSERT_TRUE(orvek::early_init_dt_verify(copy.data(), 0));
    char cmdline[2048] = {};
    EXPECT_EQ(0, orvek::early_init_dt_scan_chosen(cmdline));
    EXPECT_STREQ("console=ttyS0,115200", cmdline);
}

}  // namespace
