// The PCI device-tree binding over a tree compiled by dtc: function, port
// and host-bridge properties, probe-only from /chosen, nodes of buses and
// functions, host-bridge windows from "ranges" and "dma-ranges", and INTx
// routing through "interrupt-map" against intx-model's expectations.
#include "drivers/pci/pci_support.h"

#include <orvek/errno.h>
#include <orvek/irq.h>
#include <orvek/irqdomain.h>
#include <orvek/of.h>
#include <orvek/of_pci.h>
#include <orvek/sprintf.h>

using namespace orvek;
using namespace pci_test;

namespace {

// Looks up nodes by path and compares what the PCI code reads from them with values fixed in the
// tests. The property tests call a parser directly on a node. The host-bridge tests wrap a node in
// host_device, run the managed bridge set-up on it and inspect the window lists and the log. The
// INTx tests attach a node to a modelled root bus before scanning it, then follow a device's pin
// to a hardware interrupt number. pci_flags, /chosen and the interrupt domain outlive a single
// test, so they are reset, restored or looked up before use.
device_node* node(const char* path)
{
    device_node* np = of_find_node_by_path(path);
    EXPECT_NE(nullptr, np) << path;
    return np;
}

TEST(PciOf, FunctionAndPortProperties)
{
    // A devfn packs the slot above three function bits, so slot 1, function 0 gives 1 * 8 + 0 = 8.
    EXPECT_EQ(8, of_pci_get_devfn(node("/functions/dev@1,0")));
    // With the expected side first, EXPECT_GT(0, x) demands a negative x, so it accepts whichever
    // error code comes back.
    EXPECT_GT(0, of_pci_get_devfn(node("/functions/short"))) << "fewer than five cells";
    EXPECT_EQ(1, of_pci_get_max_link_speed(node("/ports/speed1")));
    EXPECT_EQ(4, of_pci_get_max_link_speed(node("/ports/speed4")));
    // Speed 4 is the highest value accepted here; one above it gives the same error as a node
    // without the property.
    EXPECT_EQ(-EINVAL, of_pci_get_max_link_speed(node("/ports/speed5")));
    EXPECT_EQ(-EINVAL, of_pci_get_max_link_speed(node("/ports/nospeed")));
    EXPECT_EQ(0x2345, of_get_pci_domain_nr(node("/pci-host")));
    EXPECT_GT(0, of_get_pci_domain_nr(node("/pci-bare")));

    const struct {
        const char* path;
        u32 mw;
        // The limit in watts is value times ten to the power of minus scale: 1234 mW is cut to
        // 1230 and encoded as 123 with scale 2, that is 123 * 0.01 W. From 0xf0 on, value is a
        // code for a fixed step instead of a number, so 245000 falls back to 239 W (0xef) and
        // 260000 to the 250 W step (0xf0). Rounding goes down, so a slot is not credited with more
        // power than its node grants.
        u8 value, scale;
    } power[] = {
        {"/ports/nospeed", 0, 0, 0},      {"/ports/p0", 0, 0, 0},
        {"/ports/p100", 100, 100, 3},     {"/ports/p1234", 1230, 123, 2},
        {"/ports/p25500", 25500, 255, 1}, {"/ports/p30123", 30000, 30, 0},
        {"/ports/p245000", 239000, 0xef, 0}, {"/ports/p250000", 250000, 0xf0, 0},
        {"/ports/p260000", 250000, 0xf0, 0}, {"/ports/p275000", 275000, 0xf1, 0},
        {"/ports/p700000", 600000, 0xfe, 0},
    };
    for (const auto& p : power) {
        // The filler shows that both outputs are written even when the result is zero, as for a
        // node without the property.
        u8 value = 0x55, scale = 0x55;
        EXPECT_EQ(p.mw, of_pci_get_slot_power_limit(node(p.path), &value, &scale)) << p.path;
        EXPECT_EQ(p.value, value) << p.path;
        EXPECT_EQ(p.scale, scale) << p.path;
    }
    // Both output pointers may be null when a caller wants only the milliwatts.
    EXPECT_EQ(250000u, of_pci_get_slot_power_limit(node("/ports/p260000"), nullptr, nullptr));

    resource r = {};
    EXPECT_EQ(0, of_pci_parse_bus_range(node("/pci-host"), &r));
    EXPECT_EQ(0x10u, r.start);
    // The parser reports the range as the node gives it, 0x1f0 buses wide; the cut to 256 buses
    // appears only in the bridge set-up tested further down.
    EXPECT_EQ(0x1ffu, r.end);
    EXPECT_EQ(IORESOURCE_BUS, r.flags);
    EXPECT_STREQ("pci-host", r.name);
}

TEST(PciOf, ChildNodesAreFoundAlsoUnderAMultiFunctionNode)
{
    device_node* parent = node("/functions");
    EXPECT_EQ(node("/functions/dev@1,0"), of_pci_find_child_device(parent, 8));
    // PCI_DEVFN(2, 3) is 2 * 8 + 3 = 19. Its node sits one level deeper than the parent's direct
    // children, so the search has to descend into the multifunc-device node.
    EXPECT_EQ(node("/functions/multifunc-device/fn@2,3"), of_pci_find_child_device(parent, PCI_DEVFN(2, 3)));
    EXPECT_EQ(nullptr, of_pci_find_child_device(parent, PCI_DEVFN(5, 0)));
}

TEST(PciOf, ProbeOnlyComesFromChosen)
{
    // The properties are handed to the tree by address and removed by the same address, so they
    // and their values are static and do not vanish with a stack frame.
    static be32 one = cpu_to_be32(1), zero = cpu_to_be32(0);
    // Gives the empty property a valid value pointer, so its zero length is what makes it invalid.
    static be32 nothing;
    static property empty = {"orvek,pci-probe-only", 0, &nothing, nullptr, {}};
    static property on = {"orvek,pci-probe-only", 4, &one, nullptr, {}};
    static property off = {"orvek,pci-probe-only", 4, &zero, nullptr, {}};
    pci_flags = 0;
    {
        console_capture log;
        of_pci_check_probe_only();
        EXPECT_EQ(0, pci_flags);
        EXPECT_EQ("", log_text) << "no property: nothing said";
    }
    // Added once, then replaced under the same name by the two updates. The order matters: the
    // last step can show that a zero value clears the flag only because the step before it set the
    // flag.
    ASSERT_EQ(0, of_add_property(of_chosen, &empty));
    {
        console_capture log;
        of_pci_check_probe_only();
        EXPECT_TRUE(log.has("PCI: OF: orvek,pci-probe-only without valid value, ignoring")) << log_text;
        EXPECT_EQ(0, pci_flags);
    }
    ASSERT_EQ(0, of_update_property(of_chosen, &on));
    {
        console_capture log;
        of_pci_check_probe_only();
        EXPECT_TRUE(log.has("PCI: OF: PROBE_ONLY enabled")) << log_text;
        EXPECT_TRUE(pci_has_flag(PCI_PROBE_ONLY));
    }
    ASSERT_EQ(0, of_update_property(of_chosen, &off));
    {
        console_capture log;
        of_pci_check_probe_only();
        EXPECT_TRUE(log.has("PCI: OF: PROBE_ONLY disabled")) << log_text;
        EXPECT_FALSE(pci_has_flag(PCI_PROBE_ONLY));
    }
    // off is the property installed at this point; taking it out and zeroing the flags gives later
    // tests the /chosen node and settings this one started from.
    of_remove_property(of_chosen, &off);
    pci_flags = 0;
}

// A device standing for a host controller with a node.
struct host_device {
    orvek::device dev = {};
    // The device is a member of an object on the stack, so dropping its last reference must not
    // free anything.
    static void release(orvek::device*) {}
    explicit host_device(device_node* np)
    {
        device_initialize(&dev);
        dev.release = release;
        dev_set_name(&dev, "%s", np->name);
        dev.of_node = np;
    }
    ~host_device()
    {
        // Managed resources go first, while the device they hang on still holds its reference.
        devres_release_all(&dev);
        put_device(&dev);
    }
};

TEST(PciOf, HostBridgeWindowsComeFromRangesAndDmaRanges)
{
    // Declared before the bridge is allocated and destroyed at the end of the scope, so what the
    // set-up attached to this device is released after the bridge has been freed.
    host_device host(node("/pci-host"));
    pci_host_bridge* bridge = pci_alloc_host_bridge(0);
    ASSERT_NE(bridge, nullptr);
    console_capture log;
    ASSERT_EQ(0, devm_of_pci_bridge_init(&host.dev, bridge));
    EXPECT_EQ(pci_common_swizzle, bridge->swizzle_irq);
    EXPECT_EQ(of_irq_parse_and_map_pci, bridge->map_irq);
    std::vector<std::string> windows;
    // Each window is turned into text, so one comparison covers type, range, flags, offset and
    // order. An offset of 0 means that CPU and bus addresses are the same.
    for (resource_entry& win : list_entries<&resource_entry::node>(&bridge->windows)) {
        char text[96];
        orvek::snprintf(text, sizeof text, "%pR offset %#x", win.res, unsigned(win.offset));
        windows.push_back(text);
    }
    // The bus window comes first: 0x10 plus 255 further buses ends at 0x10f, although the node's
    // range runs to 0x1ff.
    EXPECT_EQ((std::vector<std::string>{"[bus 10-10f] offset 0x0", "[mem 0x40000000-0x4fffffff] offset 0x0",
                                        "[mem 0x50000000-0x57ffffff pref] offset 0x0"}),
              windows)
        << "the bus range cut to 256 buses, the zero-sized range skipped";
    // Must stop the test on failure, since taking the first entry of an empty list would yield a
    // pointer to no real entry.
    ASSERT_FALSE(list_empty(&bridge->dma_ranges));
    resource_entry* ib = list_first_entry(&bridge->dma_ranges, resource_entry, node);
    EXPECT_EQ(0u, ib->res->start);
    EXPECT_EQ(0x07ffffffu, ib->res->end);
    EXPECT_TRUE(log.has("host bridge /pci-host ranges:")) << log_text;
    EXPECT_TRUE(log.has("     MEM 0x0040000000..0x004fffffff -> 0x0040000000")) << log_text;
    EXPECT_TRUE(log.has("  IB MEM 0x0000000000..0x0007ffffff -> 0x0000000000")) << log_text;
    EXPECT_FALSE(log.has("non-prefetchable memory resource required"));
    EXPECT_NE(nullptr, bridge->windows.next) << "the windows are claimed in the system's tree";
    // The first list entry is the bus range, so the one after it is the first memory window; its
    // parent shows that it was inserted under iomem_resource.
    resource* mem = list_entry(bridge->windows.next->next, resource_entry, node)->res;
    EXPECT_EQ(&iomem_resource, mem->parent);
    pci_free_host_bridge(bridge);
}

TEST(PciOf, AHostBridgeNodeWithoutRangesGetsTheWholeBusRange)
{
    host_device host(node("/pci-bare"));
    pci_host_bridge* bridge = pci_alloc_host_bridge(0);
    console_capture log;
    // Missing ranges are not an error: the call succeeds and only the log tells of the default bus
    // range and the absent memory window.
    ASSERT_EQ(0, devm_of_pci_bridge_init(&host.dev, bridge));
    EXPECT_TRUE(log.has("  No bus range found for /pci-bare, using [bus 00-ff]")) << log_text;
    EXPECT_TRUE(log.has("non-prefetchable memory resource required")) << log_text;
    pci_free_host_bridge(bridge);

    orvek::device plain = {};
    device_initialize(&plain);
    // This device is on the stack too, so it borrows the release function that does nothing.
    plain.release = host_device::release;
    bridge = pci_alloc_host_bridge(0);
    EXPECT_EQ(0, devm_of_pci_bridge_init(&plain, bridge));
    EXPECT_EQ(nullptr, bridge->map_irq) << "no node: nothing set";
    pci_free_host_bridge(bridge);
    put_device(&plain);
}

// ---- INTx ---------------------------------------------------------------------

struct intx_case {
    // Number of bridges between the root bus and the endpoint. The first depth slots are the
    // bridges' and slots[depth] is the endpoint's, so depth may be at most 2: depth 1 with slots 4
    // and 2 puts the endpoint in slot 2 behind a bridge in slot 4.
    int depth;
    unsigned slots[3];
    u8 pin;
    unsigned hwirq;
};
// The rows come from a header whose name the build supplies through the macro, included in the
// middle of the initializer.
const intx_case intx_cases[] = {
#include ORVEK_PCI_OF_CASES
};

class PciOfIntx : public ::testing::Test {
protected:
    irq_domain* domain = nullptr;
    void SetUp() override
    {
        pci_flags = 0;
        // The domain stays registered after the fixture object is gone, so a later test finds it
        // here and must not add a second one for the same node.
        domain = irq_find_host(node("/test-intc"));
        if (!domain)
            domain = irq_domain_add_linear(node("/test-intc"), 64, &irq_domain_simple_ops, nullptr);
        ASSERT_NE(domain, nullptr);
    }
    // A root bus over t whose bus device carries the node.
    pci_bus* root(topology& t, host_ctx& ctx, const char* path)
    {
        ctx.root = t.root;
        pci_bus* b = make_root(&ctx);
        EXPECT_NE(b, nullptr);
        // The node has to be in place before pci_scan_child_bus, because the devices found by the
        // scan get their own nodes from the tree below it.
        device_set_node(&b->dev, of_fwnode_handle(node(path)));
        return b;
    }
    unsigned hwirq(int virq)
    {
        if (virq <= 0)
            return 0;
        irq_data* d = irq_get_irq_data(unsigned(virq));
        return d ? unsigned(d->hwirq) : 0;
    }
};

TEST_F(PciOfIntx, PinsAreSwizzledThroughBridgesWithoutNodes)
{
    for (const intx_case& c : intx_cases) {
        SCOPED_TRACE(testing::Message() << c.depth << " " << c.slots[0] << "." << c.slots[1] << "." << c.slots[2]
                                        << " pin " << int(c.pin));
        topology t;
        host_ctx ctx;
        host_pci_segment* seg = t.root;
        // Each pass puts a bridge on the current segment and steps to the bus behind it, so seg
        // ends as the segment that takes the endpoint.
        for (int level = 0; level < c.depth; level++)
            seg = t.bridge(seg, PCI_DEVFN(c.slots[level], 0))->secondary;
        host_pci_function* ep = t.function(seg, PCI_DEVFN(c.slots[c.depth], 0), 0x1af4, 0x1000, 0x02000000);
        ep->cfg[PCI_INTERRUPT_PIN] = c.pin;
        pci_bus* b = root(t, ctx, "/pci-map");
        pci_scan_child_bus(b);
        // Found by its IDs because the bus number depends on the depth. This works only while a
        // single such device exists, hence the new topology and the removal of the bus in each
        // round.
        pci_dev* dev = pci_get_device(0x1af4, 0x1000, nullptr);
        ASSERT_NE(dev, nullptr);
        // Every bridge passed turns the pin by the slot below it, ((pin - 1 + slot) % 4) + 1: pin
        // 1 in slot 2 reaches the parent bus as pin 3.
        EXPECT_EQ(c.hwirq, hwirq(of_irq_parse_and_map_pci(dev, 0, 0)));
        pci_dev_put(dev);
        remove_root(b);
    }
}

TEST_F(PciOfIntx, OwnNodesMapsAndMissingOnes)
{
    topology t;
    host_ctx ctx;
    host_pci_function* own = t.function(t.root, PCI_DEVFN(3, 0), 0x1af4, 0x2000, 0x02000000);
    own->cfg[PCI_INTERRUPT_PIN] = 1;
    // Nothing writes this function's interrupt pin register, and the check below relies on it
    // reading as zero.
    host_pci_function* nopin = t.function(t.root, PCI_DEVFN(5, 0), 0x1af4, 0x2001, 0x02000000);
    (void)nopin;
    host_pci_function* br = t.bridge(t.root, PCI_DEVFN(4, 0));
    host_pci_function* behind = t.function(br->secondary, PCI_DEVFN(2, 0), 0x1af4, 0x2002, 0x02000000);
    behind->cfg[PCI_INTERRUPT_PIN] = 3;
    pci_bus* b = root(t, ctx, "/pci-map");
    pci_scan_child_bus(b);

    console_capture log;
    pci_dev* d = pci_get_slot(b, PCI_DEVFN(3, 0));
    EXPECT_EQ(node("/pci-map/dev@3,0"), d->dev.of_node);
    EXPECT_EQ(33u, hwirq(of_irq_parse_and_map_pci(d, 0, 0))) << "its own interrupt";
    pci_dev_put(d);
    d = pci_get_slot(b, PCI_DEVFN(5, 0));
    EXPECT_EQ(0, of_irq_parse_and_map_pci(d, 0, 0)) << "no pin";
    EXPECT_EQ("", log_text);
    pci_dev_put(d);
    // The bridge's node has a map of its own and marks it external-facing:
    // pin 3 behind it is looked up there as it is, without a swizzle.
    pci_dev* bd = pci_get_slot(b, PCI_DEVFN(4, 0));
    EXPECT_TRUE(bd->external_facing);
    pci_dev_put(bd);
    d = pci_get_domain_bus_and_slot(0, 1, PCI_DEVFN(2, 0));
    ASSERT_NE(d, nullptr);
    // With a swizzle, pin 3 in slot 2 would arrive as ((3 - 1 + 2) % 4) + 1 = 1 and be looked up
    // under another key.
    EXPECT_EQ(42u, hwirq(of_irq_parse_and_map_pci(d, 0, 0)));
    pci_dev_put(d);
    remove_root(b);

    topology t2;
    host_ctx ctx2;
    for (unsigned slot : {1u, 2u}) {
        host_pci_function* f = t2.function(t2.root, PCI_DEVFN(slot, 0), 0x1af4, u16(0x3000 + slot), 0x02000000);
        f->cfg[PCI_INTERRUPT_PIN] = 1;
    }
    b = root(t2, ctx2, "/pci-nomap");
    pci_scan_child_bus(b);
    // Drops what the scan logged, so the counts below cover only the two lookups.
    log_text.clear();
    for (unsigned slot : {1u, 2u}) {
        d = pci_get_slot(b, PCI_DEVFN(slot, 0));
        EXPECT_EQ(0, of_irq_parse_and_map_pci(d, 0, 0));
        pci_dev_put(d);
    }
    EXPECT_EQ(2u, log.count("of_irq_parse_pci: no interrupt-map found, INTx interrupts not available")) << log_text;
    // This message may already have been used up by an earlier lookup in the same process, so zero
    // is as good as one.
    EXPECT_LE(log.count("PCI: OF: of_irq_parse_pci: possibly some PCI slots don't have level triggered interrupts "
                        "capability"),
              1u)
        << "once in the system";
    remove_root(b);
}

}  // namespace
