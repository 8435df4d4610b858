// Platform devices from the tree: the boards' bus probe against a script's
// reading of dtc's output, the populate rules on the test tree, the module
// alias and uevent keys, DMA limits and the firmware displays.
#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/kobject.h>
#include <orvek/of_device.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include <sstream>

#include "lib/test_support.h"
#include "tree_fixture.h"

namespace {

// Trees are loaded, turned into platform devices by a bus probe or a populate call, and checked
// through the resulting name and path lists, the device count on the bus, resources, DMA limits
// and sysfs text. The board tests build their match table and expected lists from files, while the
// others use one small tree with its expectations written in place. A device looked up by node
// comes with a reference that must be dropped with put_device, and devices must be destroyed
// before the next tree is loaded. Failed sysfs reads become "error" texts, so they show up in a
// comparison.
std::string read_sys(const std::string& path)
{
    char buf[4096];
    ssize_t n = orvek::sysfs_read_file(path.c_str(), buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

// The boards' bus table, read from the same file the script reads.
std::vector<orvek::of_device_id> board_table()
{
    std::vector<orvek::of_device_id> table;
    std::ifstream in(ORVEK_OFP_TABLE);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // Zeroed, so that a field the line does not give stays empty and takes no part in
        // matching.
        orvek::of_device_id id = {};
        std::istringstream fields(line);
        std::string f;
        while (fields >> f) {
            // For example "type=soc" splits into the key "type" and the value "soc". The split is
            // at the first '=', so a value may hold another.
            std::string key = f.substr(0, f.find('=')), value = f.substr(f.find('=') + 1);
            // Whatever is neither "name" nor "type" is stored as the compatible string.
            char* dest = key == "name" ? id.name : key == "type" ? id.type : id.compatible;
            orvek::strscpy(dest, value.c_str(), key == "compatible" ? sizeof id.compatible : sizeof id.name);
        }
        table.push_back(id);
    }
    // The empty entry ends the table; matching has no other way to know where to stop.
    table.push_back({});
    return table;
}

// A file that cannot be opened gives an empty list, which then differs from the devices of a board
// that has some.
std::vector<std::string> lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Returning 0 keeps the walk going; a non-zero value would end it at that device.
int count_platform(orvek::device*, void* n)
{
    ++*static_cast<int*>(n);
    return 0;
}
// Counts the whole bus, including devices that did not come from the tree, so callers compare two
// counts rather than use one alone.
int platform_devices()
{
    int n = 0;
    orvek::bus_for_each_dev(&orvek::platform_bus_type, nullptr, &n, count_platform);
    return n;
}

TEST(BoardBusProbe, EachBoardGetsTheDevicesAndNamesDerivedFromItsSource)
{
    std::vector<orvek::of_device_id> table = board_table();
    for (const char* board : {"mpc8544ds", "tl-wdr4900-v1", "br200-wp", "ws-ap3715i", "firebox-t10", "red-15w-rev1"}) {
        SCOPED_TRACE(board);
        ofptest::load_tree(std::string(board) + ".dtb");
        int before = platform_devices();
        ASSERT_EQ(orvek::of_platform_bus_probe(nullptr, table.data(), nullptr), 0);
        std::vector<std::string> want = lines(ofptest::fixture(std::string(board) + ".devices"));
        // Vectors are compared element by element, so the order of the devices counts as well as
        // their names and paths.
        EXPECT_EQ(ofptest::devices(), want);
        int after = platform_devices();
        EXPECT_EQ(after - before, int(want.size()));
        ASSERT_EQ(orvek::of_platform_bus_probe(nullptr, table.data(), nullptr), 0);
        EXPECT_EQ(platform_devices(), after) << "a second probe adds nothing";
        ofptest::destroy_all();
        // Back at the starting count, the next board in the loop begins without devices left from
        // this one.
        EXPECT_EQ(platform_devices(), before);
    }
}

TEST(BoardBusProbe, TheReferenceUartHasItsRegistersAsItsOnlyResource)
{
    ofptest::load_tree("mpc8544ds.dtb");
    std::vector<orvek::of_device_id> table = board_table();
    ASSERT_EQ(orvek::of_platform_bus_probe(nullptr, table.data(), nullptr), 0);
    orvek::platform_device* uart = orvek::of_find_device_by_node(orvek::of_find_node_by_path("/soc@e0000000/serial@4500"));
    ASSERT_NE(uart, nullptr);
    // The name is the translated address and the node name: offset 0x4500 in the bus at 0xe0000000
    // gives "e0004500.serial".
    EXPECT_STREQ(orvek::dev_name(&uart->dev), "e0004500.serial");
    EXPECT_STREQ(uart->name, "e0004500.serial");
    // An id of -1 means no instance number, which is why the name above has no suffix.
    EXPECT_EQ(uart->id, -1);
    orvek::resource* r = orvek::platform_get_resource(uart, orvek::IORESOURCE_MEM, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->start, 0xe0004500u);
    EXPECT_EQ(r->end, 0xe00045ffu);
    EXPECT_EQ(uart->num_resources, 1u) << "interrupts are not resources";
    char buf[1024];
    EXPECT_GE(orvek::sysfs_list_dir("/sys/devices/platform/soc@e0000000/e0004500.serial", buf, sizeof buf), 0);
    // The look-up took a reference; dropping it first lets the destruction below release the
    // device.
    orvek::put_device(&uart->dev);
    ofptest::destroy_all();
}

class PlatformTree : public ::testing::Test {
protected:
    void SetUp() override { ofptest::load_tree("platform.dtb"); }
    // Runs even when a fatal assertion leaves the test body early, so one failing test does not
    // pass its devices on to the next.
    void TearDown() override { ofptest::destroy_all(); }
};

TEST_F(PlatformTree, PopulateFollowsTheBusRulesAndIsIdempotent)
{
    ASSERT_EQ(orvek::of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    // A node with a usable address is named by it: 0xffe00000 + 0x24000 gives "ffe24000.ethernet".
    // Without one, the node name is put behind that of its parent, up to the first ancestor with
    // an address: leaf, then sub:leaf, then f0000000.top:sub:leaf. Parents come before their
    // children, and siblings are not sorted by address.
    std::vector<std::string> want = {
        "bus@ffe00000 /bus@ffe00000",
        "ffe24000.ethernet /bus@ffe00000/ethernet@24000",
        "ffe04500.serial /bus@ffe00000/serial@4500",
        "ffe03000.4.masked /bus@ffe00000/masked@3000",
        "f0000000.top /top@f0000000",
        "f0000000.top:sub /top@f0000000/sub",
        "f0000000.top:sub:leaf /top@f0000000/sub/leaf",
        "dmabus /dmabus",
        "e0000000.dma /dmabus/dma@e0000000",
    };
    EXPECT_EQ(ofptest::devices(), want);
    int n = platform_devices();
    ASSERT_EQ(orvek::of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(platform_devices(), n);

    orvek::platform_device* eth =
        orvek::of_find_device_by_node(orvek::of_find_node_by_path("/bus@ffe00000/ethernet@24000"));
    ASSERT_NE(eth, nullptr);
    ASSERT_EQ(eth->num_resources, 2u);
    EXPECT_EQ(eth->resource[0].start, 0xffe24000u);
    EXPECT_EQ(eth->resource[1].start, 0xffe25000u);
    EXPECT_EQ(eth->dev.coherent_dma_mask, 0xFFFFFFFFu);
    orvek::put_device(&eth->dev);
}

TEST_F(PlatformTree, BusProbeTakesNodesWithoutCompatibleThatMatchItsTable)
{
    // The second entry stays zeroed and ends the table.
    orvek::of_device_id by_name[2] = {};
    orvek::strscpy(by_name[0].name, "nocompat", sizeof by_name[0].name);
    orvek::device_node* bus = orvek::of_find_node_by_path("/bus@ffe00000");
    ASSERT_EQ(orvek::of_platform_bus_probe(bus, by_name, nullptr), 0);
    EXPECT_EQ(ofptest::devices(), std::vector<std::string>{"ffe02000.nocompat /bus@ffe00000/nocompat@2000"});
}

TEST_F(PlatformTree, ModaliasAndUeventKeysOfASerialNodeWithoutType)
{
    ASSERT_EQ(orvek::of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    // A node without a type shows as "(null)" in the alias, whereas its uevent leaves the OF_TYPE
    // key out altogether.
    const char* alias = "of:NserialT(null)Cfsl,ns16550Cns16550";
    orvek::device_node* np = orvek::of_find_node_by_path("/bus@ffe00000/serial@4500");
    // A null buffer of length 0 asks for the length only; a null buffer with any other length is
    // refused.
    EXPECT_EQ(orvek::of_modalias(np, nullptr, 0), ssize_t(strlen(alias)));
    EXPECT_EQ(orvek::of_modalias(np, nullptr, 5), -EINVAL);
    char small[8];
    // As with snprintf, the full length is returned although the text is cut: 8 bytes hold
    // "of:Nser" and the terminator.
    EXPECT_EQ(orvek::of_modalias(np, small, sizeof small), ssize_t(strlen(alias)));
    EXPECT_STREQ(small, "of:Nser");

    const std::string dir = "/sys/devices/platform/bus@ffe00000/ffe04500.serial/";
    EXPECT_EQ(read_sys(dir + "modalias"), std::string(alias) + "\n");
    std::string uevent = read_sys(dir + "uevent");
    for (std::string key : {std::string("MODALIAS=") + alias, std::string("OF_NAME=serial"),
                            std::string("OF_FULLNAME=/bus@ffe00000/serial@4500"), std::string("OF_COMPATIBLE_0=fsl,ns16550"),
                            std::string("OF_COMPATIBLE_1=ns16550"), std::string("OF_COMPATIBLE_N=2")})
        EXPECT_NE(uevent.find(key + "\n"), std::string::npos) << key << "\n" << uevent;
    EXPECT_EQ(uevent.find("OF_TYPE="), std::string::npos);
    char listing[1024];
    ssize_t n = orvek::sysfs_list_dir(dir.c_str(), listing, sizeof listing);
    ASSERT_GE(n, 0);
    EXPECT_NE(std::string(listing, size_t(n)).find("of_node@/sys/firmware/devicetree/base/bus@ffe00000/serial@4500\n"),
              std::string::npos)
        << std::string(listing, size_t(n));

    orvek::platform_device* uart = orvek::of_find_device_by_node(np);
    ASSERT_NE(uart, nullptr);
    char buf[64];
    // Unlike of_modalias, this call fails when the text does not fit. The alias has 37 characters
    // and the added newline makes 38, too many for 20 bytes but not for 64.
    EXPECT_EQ(orvek::of_device_modalias(&uart->dev, buf, 20), -ENOMEM);
    EXPECT_EQ(orvek::of_device_modalias(&uart->dev, buf, sizeof buf), ssize_t(strlen(alias) + 1));
    orvek::put_device(&uart->dev);
}

TEST_F(PlatformTree, AnOddDmaRangeSizeIsTakenAsAMask)
{
    ASSERT_EQ(orvek::of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    orvek::platform_device* dma = orvek::of_find_device_by_node(orvek::of_find_node_by_path("/dmabus/dma@e0000000"));
    ASSERT_NE(dma, nullptr);
    {
        // The capture covers just this call, so the message must come from configuring the device
        // again and not from the populate above.
        libtest::log_capture log;
        EXPECT_EQ(orvek::of_dma_configure_id(&dma->dev, dma->dev.of_node, true, nullptr), 0);
        EXPECT_NE(log.text().find("Invalid size 0x3fffffff for dma-range(s)"), std::string::npos) << log.text();
    }
    // 0x3fffffff is 2^30 - 1, an odd size that reads as a 30-bit mask. Both masks and the bus
    // limit end up at that value.
    EXPECT_EQ(dma->dev.coherent_dma_mask, 0x3FFFFFFFu);
    EXPECT_EQ(*dma->dev.dma_mask, 0x3FFFFFFFu);
    EXPECT_EQ(dma->dev.bus_limit, 0x3FFFFFFFu);
    EXPECT_NE(dma->dev.dma_range_map, nullptr);
    orvek::put_device(&dma->dev);
}

TEST_F(PlatformTree, OpenedDisplaysAreNumberedAfterTheBootDisplay)
{
    ASSERT_EQ(orvek::of_platform_default_populate_init(), 0);
    // The boot display keeps the plain name although it is second in the list; the other one is
    // numbered from 1. No bus node appears, so this initcall made devices for the displays alone.
    EXPECT_EQ(ofptest::devices(), (std::vector<std::string>{"of-display.1 /display@1", "of-display /display@2"}));
    EXPECT_EQ(orvek::of_platform_sync_state_init(), 0);
}

}  // namespace
