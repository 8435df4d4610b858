// Host bridges: registration with its refusals, window coalescing, the
// translation between CPU and bus addresses, and the scan's bus-number range.
#include "pci.h"
#include "pci_support.h"

#include <orvek/errno.h>

using namespace orvek;
using namespace pci_test;

namespace {

TEST(PciHostBridge, ASecondBridgeForAnExistingDomainAndBusIsRefused)
{
    topology t;
    host_ctx ctx;
    ctx.root = t.root;
    pci_bus* first = make_root(&ctx, 0);
    ASSERT_NE(first, nullptr);

    // The bridge is filled in by hand here, not through make_root, so the test sees the exact
    // error code and still holds the pointer after the refusal.
    pci_host_bridge* bridge = pci_alloc_host_bridge(0);
    ASSERT_NE(bridge, nullptr);
    bridge->sysdata = &ctx;
    bridge->ops = &model_ops;
    bridge->busnr = 0;
    EXPECT_EQ(-EEXIST, pci_register_host_bridge(bridge));
    // A refused registration leaves the bridge with the caller, who has to free it. The lookup
    // that follows shows that neither the refusal nor the free disturbed the bus already
    // registered for domain 0, bus 0.
    pci_free_host_bridge(bridge);
    EXPECT_EQ(first, pci_find_bus(0, 0)) << "the first bridge is left as it was";

    // Another domain may use the same number.
    host_ctx other;
    // Both contexts use the same modelled root; only the domain differs. That is enough for a
    // second bus 0, and it shows in the names: 0001:00 for this one, where the first bridge's bus
    // is in domain 0000.
    other.domain = 1;
    other.root = t.root;
    pci_bus* second = make_root(&other, 0, false);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(1, pci_domain_nr(second));
    EXPECT_STREQ("0001:00", dev_name(&second->dev));
    EXPECT_STREQ("pci0001:00", dev_name(second->bridge));
    remove_root(second);
    remove_root(first);
}

TEST(PciHostBridge, ABusDeviceThatCannotRegisterLeavesTheBridgeToItsCaller)
{
    // A device of the bus class already holds the name the new root bus
    // would take, so the bus device cannot be registered.
    pci_bus* squatter = pci_alloc_bus(nullptr);
    ASSERT_NE(squatter, nullptr);
    // Only the embedded device matters here: it is given the class and the name of domain 0, bus
    // 5, and added. The bus itself is never registered with a bridge, so the clash comes from the
    // device name and not from the domain and bus check of the previous test.
    device_initialize(&squatter->dev);
    squatter->dev.cls = &pcibus_class;
    dev_set_name(&squatter->dev, "0000:05");
    ASSERT_EQ(0, device_add(&squatter->dev));

    topology t;
    host_ctx ctx;
    ctx.root = t.root;
    // The context's root bus number is kept equal to the number given to make_root, in both the
    // failing and the succeeding call.
    ctx.root_bus = 5;
    EXPECT_EQ(nullptr, make_root(&ctx, 5)) << "the bus device's name is taken";
    EXPECT_EQ(nullptr, pci_find_bus(0, 5));
    // The name has to be given back before the retry, or the second make_root would meet the same
    // clash.
    device_unregister(&squatter->dev);

    // The failure left no bridge or bus behind: the same bus registers now.
    pci_bus* bus = make_root(&ctx, 5);
    ASSERT_NE(bus, nullptr);
    EXPECT_STREQ("pci0000:05", dev_name(bus->bridge));
    remove_root(bus);
}

TEST(PciHostBridge, AdjacentWindowsWithEqualFlagsAndOffsetsAreJoined)
{
    topology t;
    host_ctx ctx;
    ctx.root = t.root;
    // The four ranges touch end to end (a ends at 0x8fffffff and b starts at 0x90000000, and so
    // on), so adjacency alone never decides: only a difference in flags or offset can keep two of
    // them apart.
    resource a = {0x80000000, 0x8fffffff, "a", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    resource b = {0x90000000, 0x9fffffff, "b", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    resource c = {0xa0000000, 0xafffffff, "c", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    resource d = {0xb0000000, 0xbfffffff, "d", IORESOURCE_MEM | IORESOURCE_PREFETCH, 0, nullptr, nullptr, nullptr};
    LIST_HEAD(windows);
    pci_add_resource(&windows, &a);
    pci_add_resource(&windows, &b);
    // The offset is the CPU address minus the bus address, so this window appears on the bus at
    // 0xa0000000 - 0x10000000 = 0x90000000, as the log line checked below shows.
    pci_add_resource_offset(&windows, &c, 0x10000000);  // another offset: kept apart
    pci_add_resource(&windows, &d);                     // other flags: kept apart
    console_capture log;
    pci_bus* bus = pci_create_root_bus(nullptr, 0, &model_ops, &ctx, &windows);
    ASSERT_NE(bus, nullptr);
    EXPECT_TRUE(list_empty(&windows)) << "the caller's list is moved to the bridge";
    // Four windows go in and three are announced: a with b, then c, then d.
    EXPECT_EQ(3u, log.count("root bus resource")) << log_text;
    EXPECT_TRUE(log.has("root bus resource [mem 0x80000000-0x9fffffff]")) << log_text;
    EXPECT_TRUE(log.has("root bus resource [mem 0xa0000000-0xafffffff] (bus address [0x90000000-0x9fffffff])"))
        << log_text;
    // The join is done in place in the caller's resources: b grows downwards to a's start,
    // 0x80000000, and a is left with no flags. The bus goes on using these local objects, so it
    // must be removed before they go out of scope.
    EXPECT_EQ(0u, a.flags);
    EXPECT_EQ(0x80000000u, b.start);
    unsigned n = 0;
    resource* r;
    pci_bus_for_each_resource(bus, r) n++;
    EXPECT_EQ(3u, n);
    remove_root(bus);
}

TEST(PciHostBridge, AddressesTranslateThroughTheWindowThatHoldsThem)
{
    topology t;
    host_ctx ctx;
    ctx.root = t.root;
    resource mem = {0xc0000000, 0xcfffffff, "mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    resource io = {0x10000, 0x1ffff, "io", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
    LIST_HEAD(windows);
    // Each offset moves its window to a lower bus range: memory 0xc0000000 - 0x40000000 =
    // 0x80000000, and I/O 0x10000 - 0x10000 = 0.
    pci_add_resource_offset(&windows, &mem, 0x40000000);
    pci_add_resource_offset(&windows, &io, 0x10000);
    console_capture log;
    pci_bus* bus = pci_create_root_bus(nullptr, 0, &model_ops, &ctx, &windows);
    ASSERT_NE(bus, nullptr);
    EXPECT_TRUE(log.has("root bus resource [mem 0xc0000000-0xcfffffff] (bus address [0x80000000-0x8fffffff])"))
        << log_text;
    EXPECT_TRUE(log.has("root bus resource [io  0x10000-0x1ffff] (bus address [0x0000-0xffff])")) << log_text;

    const struct {
        unsigned long flags;
        u32 cpu_start, cpu_end;
        u64 bus_start;
    } table[] = {
        {IORESOURCE_MEM, 0xc0001000, 0xc0001fff, 0x80001000},
        {IORESOURCE_IO, 0x10100, 0x101ff, 0x100},
        {IORESOURCE_MEM, 0xd0000000, 0xd0000fff, 0xd0000000},  // outside every window: offset 0
    };
    // Every row goes to the bus address and back. The first gives 0xc0001000 - 0x40000000 =
    // 0x80001000 with end 0x80001fff, and must return to 0xc0001000-0xc0001fff. The last starts
    // one byte past the memory window's end, 0xcfffffff, so both directions leave it unchanged.
    for (const auto& e : table) {
        resource res = {e.cpu_start, e.cpu_end, "bar", e.flags, 0, nullptr, nullptr, nullptr};
        pci_bus_region region;
        pcibios_resource_to_bus(bus, &region, &res);
        EXPECT_EQ(e.bus_start, region.start) << std::hex << e.cpu_start;
        EXPECT_EQ(e.bus_start + (e.cpu_end - e.cpu_start), region.end);
        // The flags are set before the call because a bus address alone does not tell memory from
        // I/O; the same number may exist in both spaces.
        resource back = {0, 0, "back", e.flags, 0, nullptr, nullptr, nullptr};
        pcibios_bus_to_resource(bus, &back, &region);
        EXPECT_EQ(e.cpu_start, back.start) << std::hex << e.cpu_start;
        EXPECT_EQ(e.cpu_end, back.end);
    }
    remove_root(bus);
}

TEST(PciHostBridge, WithoutABusRangeTheScanReservesTheRestAndShrinksIt)
{
    topology t;
    host_ctx ctx;
    ctx.root = t.root;
    host_pci_function* br = t.bridge(t.root, PCI_DEVFN(1, 0));
    t.function(br->secondary, 0, 0x1234, 0x0001, 0x02000000);
    pci_host_bridge* bridge = pci_alloc_host_bridge(0);
    ASSERT_NE(bridge, nullptr);
    bridge->sysdata = &ctx;
    bridge->ops = &model_ops;
    // No bus-number window is added to this bridge, so the scan has to make up its own range from
    // busnr to 0xff. The context's root_bus gets the same number.
    bridge->busnr = 0x10;
    ctx.root_bus = 0x10;
    console_capture log;
    ASSERT_EQ(0, pci_scan_root_bus_bridge(bridge));
    EXPECT_TRUE(log.has("No busn resource found for root bus, will use [bus 10-ff]")) << log_text;
    EXPECT_EQ(0x10u, bridge->bus->busn_res.start);
    // The range shrinks to the highest bus found: the root is 0x10 and the one bridge below it
    // takes 0x11 for its secondary bus.
    EXPECT_EQ(0x11u, bridge->bus->busn_res.end);
    EXPECT_NE(nullptr, pci_find_bus(0, 0x11));
    remove_root(bridge->bus);
}

TEST(PciRecords, BusResourcesAndSpeedTexts)
{
    topology t;
    host_ctx ctx;
    ctx.root = t.root;
    pci_bus* bus = make_root(&ctx, 0, false);
    ASSERT_NE(bus, nullptr);
    // The root bus has no fixed windows and two in its list.
    for (unsigned i = 0; i < 4; i++)
        EXPECT_EQ(nullptr, pci_bus_resource_n(bus, i));
    // Indexes 0 to 3 stand for the fixed windows, so the list begins at 4 in the order the windows
    // were added; an index past its end gives null.
    EXPECT_EQ(&mem_window, pci_bus_resource_n(bus, 4));
    EXPECT_EQ(&io_window, pci_bus_resource_n(bus, 5));
    EXPECT_EQ(nullptr, pci_bus_resource_n(bus, 6));
    // Bus numbers compare as 8 bits.
    EXPECT_EQ(bus, pci_find_bus(0, 0x100));
    remove_root(bus);

    // The table's last entry is 25, and anything above it reads as "Unknown". Index 5 lies inside
    // the table but has no text, so the result there is null and a caller cannot print it
    // unchecked.
    EXPECT_STREQ("64.0 GT/s PCIe", pci_speed_string(25));
    EXPECT_STREQ("Unknown", pci_speed_string(26));
    EXPECT_STREQ("33 MHz PCI", pci_speed_string(0));
    EXPECT_EQ(nullptr, pci_speed_string(5));
    // pcie_link_speed turns a link speed code into an index for pci_speed_string; code 7 has no
    // speed and gives 0xff.
    EXPECT_STREQ("2.5 GT/s PCIe", pci_speed_string(pcie_link_speed[1]));
    EXPECT_EQ(0xff, pcie_link_speed[7]);
}

}  // namespace
