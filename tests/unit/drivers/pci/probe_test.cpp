// Discovering functions: empty slots, the retry-status wait, BAR sizing and
// its refusals, header-type checks, the IDE compatibility ranges and the
// bridge windows found at set-up.
#include "pci_support.h"

#include <orvek/arch/time.h>
#include <orvek/errno.h>
#include <orvek/host/platform.h>

using namespace orvek;
using namespace pci_test;

namespace {

// Gives each test an empty root bus of its own. A test places functions in the model first and
// then calls add() for one slot or scans the whole bus, since the registers are read at that
// moment.
class PciProbe : public ::testing::Test {
protected:
    topology t;
    host_ctx ctx;
    pci_bus* bus = nullptr;

    void SetUp() override
    {
        // The context has to point at the model's root segment before make_root() gets it.
        ctx.root = t.root;
        bus = make_root(&ctx);
        ASSERT_NE(bus, nullptr);
    }
    void TearDown() override { remove_root(bus); }

    // Returns null when the slot holds no usable device. A devfn is the device number times 8 plus
    // the function, so the steps of 8 in the tests below move on to function 0 of the next device.
    pci_dev* add(unsigned devfn)
    {
        pci_dev* dev = pci_scan_single_device(bus, int(devfn));
        return dev;
    }
};

TEST_F(PciProbe, EmptyAndMalformedVendorIdsMeanNoDevice)
{
    host_pci_function* f = t.function(t.root, 0, 0x1234, 0x5678, 0);
    // All ones is what an absent device reads as. The last two have just one half invalid: vendor
    // 0xffff with device 0, and vendor 0 with device 0xffff.
    const u32 empty[] = {0xffffffff, 0x00000000, 0x0000ffff, 0xffff0000};
    for (u32 v : empty) {
        // One dword holds both IDs, the vendor in the low half, so 0x56781234 is vendor 0x1234,
        // device 0x5678.
        host_pci_put(f, 0, 4, v);
        u32 l;
        EXPECT_FALSE(pci_bus_read_dev_vendor_id(bus, 0, &l, 1000)) << std::hex << v;
    }
    u32 l;
    EXPECT_FALSE(pci_bus_read_dev_vendor_id(bus, 8, &l, 1000)) << "nothing answers";
    // With a valid ID back in place the same slot is found, so the refusals above came from the
    // values and not from the slot.
    host_pci_put(f, 0, 4, 0x56781234);
    EXPECT_TRUE(pci_bus_read_dev_vendor_id(bus, 0, &l, 1000));
    EXPECT_EQ(0x56781234u, l);
}

TEST_F(PciProbe, ARetryingDeviceIsWaitedForWithDoublingDelays)
{
    host_pci_function* f = t.function(t.root, 0, 0x1234, 0x5678, 0);
    // Timebase ticks per millisecond, to turn ready_ms into the clock that crs_until is compared
    // with.
    const u64 ms = HOST_TB_FREQ / 1000;
    // The delays run 1, 2, 4 ms and so on, so the time waited is 1, 3, 7, up to 1023, 2047 and
    // 4095 ms. A device ready at 3000 ms misses the reads at 1023 and 2047, logs both and is found
    // at 4095. One ready at 10 ms is found at 15, too early for any message. With a limit of 1000
    // the next delay, 1024, is over it, so the wait ends at 1023. A timeout of 0 fails at once and
    // silently.
    const struct {
        unsigned ready_ms;
        int timeout;
        bool found;
        unsigned waiting;
        const char* last;
    } table[] = {
        {3000, 60000, true, 2, "ready after 4095ms"},
        {1500, 60000, true, 1, "ready after 2047ms"},
        {10, 60000, true, 0, nullptr},
        {3000, 1000, false, 0, "not ready after 1023ms; giving up"},
        {10, 0, false, 0, nullptr},
    };
    for (const auto& e : table) {
        // An absolute time, so it is worked out afresh for each row from the current clock.
        f->crs_until = get_tb() + e.ready_ms * ms;
        // A new capture per row keeps the "; waiting" counts from adding up across rows.
        console_capture log;
        u32 l;
        EXPECT_EQ(e.found, pci_bus_read_dev_vendor_id(bus, 0, &l, e.timeout)) << e.ready_ms;
        EXPECT_EQ(e.waiting, log.count("; waiting")) << log_text;
        if (e.waiting >= 1) {
            EXPECT_TRUE(log.has("pci 0000:00:00.0: not ready after 1023ms; waiting")) << log_text;
        }
        if (e.waiting >= 2) {
            EXPECT_TRUE(log.has("pci 0000:00:00.0: not ready after 2047ms; waiting")) << log_text;
        }
        if (e.last) {
            EXPECT_TRUE(log.has(e.last)) << log_text;
        }
        if (e.found) {
            // The caller must get the real ID, not the retry value from the earlier reads.
            EXPECT_EQ(0x56781234u, l);
        }
        f->crs_until = 0;
    }
}

TEST_F(PciProbe, BarsAreSizedFromTheirReadBack)
{
    host_pci_function* f = t.function(t.root, 0, 0x1234, 0x5678, 0x02000001);
    // Sizing writes all ones and looks at which bits stick. For 1 MB the low half reads back
    // 0xfff00004; without the four type bits the lowest bit set is 0x100000, the size.
    host_pci_set_bar(f, 0, 0x100000, HOST_PCI_BAR_MEM64);  // BARs 0 and 1
    // Address 0x80000000 with type bits 0x4 for 64-bit memory. The resource must therefore end at
    // 0x800fffff.
    host_pci_put(f, 0x10, 4, 0x80000004);
    host_pci_set_bar(f, 2, 0x100, HOST_PCI_BAR_IO);
    // Offset 0x18 is BAR 2. Bit 0 marks I/O space, so the base is 0x1000, and the 0x1 reappears in
    // the resource flags below.
    host_pci_put(f, 0x18, 4, 0x00001001);
    host_pci_set_bar(f, 3, 0x1000, HOST_PCI_BAR_PREFETCH);
    host_pci_set_rom(f, 0x10000);
    // Both decodes are on before the probe, so the final check can tell a restored command
    // register from one left at 0.
    host_pci_put(f, PCI_COMMAND, 2, PCI_COMMAND_MEMORY | PCI_COMMAND_IO);
    console_capture log;
    pci_dev* dev = add(0);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(0x80000000u, dev->resource[0].start);
    EXPECT_EQ(0x800fffffu, dev->resource[0].end);
    EXPECT_TRUE(dev->resource[0].flags & IORESOURCE_MEM_64);
    EXPECT_EQ(0u, dev->resource[1].flags) << "the upper half of BAR 0";
    EXPECT_EQ(IORESOURCE_IO | IORESOURCE_SIZEALIGN | 0x1, dev->resource[2].flags);
    EXPECT_EQ(0x1000u, dev->resource[2].start);
    EXPECT_EQ(0x10ffu, dev->resource[2].end);
    // BAR 3 was given no address, so its length is checked and not its position; the ROM is
    // handled the same way.
    EXPECT_EQ(0xfffu, dev->resource[3].end - dev->resource[3].start);
    EXPECT_TRUE(dev->resource[3].flags & IORESOURCE_PREFETCH);
    EXPECT_EQ(0u, dev->resource[4].flags) << "unimplemented";
    EXPECT_EQ(0xffffu, dev->resource[PCI_ROM_RESOURCE].end - dev->resource[PCI_ROM_RESOURCE].start);
    EXPECT_TRUE(dev->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_READONLY);
    EXPECT_TRUE(log.has("BAR 0 [mem 0x80000000-0x800fffff 64bit]")) << log_text;
    EXPECT_TRUE(log.has("BAR 2 [io  0x1000-0x10ff]")) << log_text;
    EXPECT_FALSE(log.has("BAR 4")) << "an unused BAR logs nothing";
    EXPECT_TRUE(log.has("[1234:5678] type 00 class 0x020000")) << log_text;
    // The command register is as it was, and the BARs too.
    EXPECT_EQ(PCI_COMMAND_MEMORY | PCI_COMMAND_IO, host_pci_get(f, PCI_COMMAND, 2));
    EXPECT_EQ(0x80000004u, host_pci_get(f, 0x10, 4));
}

TEST_F(PciProbe, BarsThatCannotBeUsedAreLeftUnsetOrDisabled)
{
    host_pci_function* f = t.function(t.root, 0, 0x1234, 0x5678, 0x02000001);
    // BARs 0-1: a 64-bit BAR that reads back its own value, with an upper
    // half that stays 0: its low size bits are not all writable.
    host_pci_put(f, 0x10, 4, 0xfffffff4);
    // A write mask of 0 over both halves makes the sizing write have no effect, so the size read
    // back is the address itself.
    for (unsigned i = 0x10; i < 0x18; i++)
        f->wmask[i] = 0;
    // BARs 2-3: a 64-bit BAR above 4 GB.
    host_pci_set_bar(f, 2, 0x1000, HOST_PCI_BAR_MEM64);
    // Offset 0x1c is the upper half of BAR 2, so the bus address becomes 0x100000000.
    host_pci_put(f, 0x1c, 4, 0x1);
    // BARs 4-5: a 64-bit BAR larger than 4 GB.
    host_pci_set_bar(f, 4, 0x200000000ull, HOST_PCI_BAR_MEM64);
    console_capture log;
    pci_dev* dev = add(0);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(0u, dev->resource[0].flags);
    EXPECT_TRUE(log.has("[Firmware Bug]: BAR 0: invalid; can't size")) << log_text;
    // The address is dropped but the size survives as 0-0xfff, which leaves enough to assign the
    // BAR a new place.
    EXPECT_TRUE(dev->resource[2].flags & IORESOURCE_UNSET);
    EXPECT_EQ(0u, dev->resource[2].start);
    EXPECT_EQ(0xfffu, dev->resource[2].end);
    EXPECT_TRUE(log.has("BAR 2: can't handle BAR above 4GB (bus address 0x100000000)")) << log_text;
    // Unlike BAR 2, this one is disabled as well: its 8 GB size is itself the problem, so a lower
    // address would not help.
    EXPECT_TRUE(dev->resource[4].flags & IORESOURCE_DISABLED);
    EXPECT_TRUE(dev->resource[4].flags & IORESOURCE_UNSET);
    EXPECT_TRUE(log.has("BAR 4: can't handle BAR larger than 4GB (size 0x200000000)")) << log_text;
}

TEST_F(PciProbe, ABridgeClassOnANormalHeaderIsIgnored)
{
    // The last argument is the header type. Class 0x0604 is a PCI-to-PCI bridge, which needs type
    // 1, so type 0 contradicts it. The device is kept with its class cleared, whereas the unknown
    // type 5 further down yields no device at all.
    host_pci_function* f = t.function(t.root, 0, 0x1234, 0x5678, 0x06040000, 0);
    host_pci_set_bar(f, 0, 0x1000, 0);
    console_capture log;
    pci_dev* dev = add(0);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(0u, dev->class_);
    EXPECT_EQ(0u, dev->resource[0].flags) << "no BARs are read";
    EXPECT_TRUE(log.has("ignoring class 0x060400 (doesn't match header type 00)")) << log_text;

    host_pci_function* g = t.function(t.root, 8, 0x1234, 0x5679, 0x02000000, 5);
    console_capture log2;
    EXPECT_EQ(nullptr, add(8));
    EXPECT_TRUE(log2.has("unknown header type 05, ignoring device")) << log_text;
    (void)g;
}

TEST_F(PciProbe, IdeControllersInCompatibilityModeGetTheLegacyRanges)
{
    // Bit 0 of the programming interface puts the primary channel in native mode and bit 2 the
    // secondary; a clear bit means legacy ports. So 0x04 leaves the primary at 0x1f0 and gives the
    // secondary no fixed range.
    const struct {
        u8 progif;
        bool primary, secondary;
    } table[] = {{0x00, true, true}, {0x01, false, true}, {0x04, true, false}, {0x05, false, false}};
    unsigned devfn = 0;
    for (const auto& e : table) {
        // The programming interface is bits 8-15 of the class dword, so 0x05 gives 0x01010500.
        t.function(t.root, devfn, 0x8086, 0x7010, 0x01010000 | (u32(e.progif) << 8));
        console_capture log;
        pci_dev* dev = add(devfn);
        ASSERT_NE(dev, nullptr);
        // Comparing two bools checks both ways: a native channel must not receive the legacy range
        // either.
        EXPECT_EQ(e.primary, dev->resource[0].start == 0x1f0) << int(e.progif);
        EXPECT_EQ(e.primary, log.has("BAR 1 [io  0x03f6]: legacy IDE quirk")) << log_text;
        EXPECT_EQ(e.secondary, dev->resource[2].start == 0x170) << int(e.progif);
        EXPECT_EQ(e.secondary, dev->resource[3].start == 0x376 && dev->resource[3].end == 0x376);
        if (e.primary) {
            // The fixed flag keeps resource assignment from moving ports that legacy mode
            // hard-wires.
            EXPECT_EQ(IORESOURCE_IO | IORESOURCE_PCI_FIXED, dev->resource[0].flags);
        }
        devfn += 8;
    }
}

TEST_F(PciProbe, BridgeWindowsAreProbedAtSetUp)
{
    host_pci_function* with = t.bridge(t.root, 0);
    host_pci_function* without = t.bridge(t.root, 8, 0x1b36, 0x0002);
    // No I/O window: the base/limit pair stays 0 after the probe write.
    without->cfg[0x1c] = without->cfg[0x1d] = 0;
    // Clearing the write mask along with the value makes the registers read-only zeros, which is
    // how a bridge shows that it lacks the window.
    without->wmask[0x1c] = without->wmask[0x1d] = 0;
    // Nor a prefetchable one.
    host_pci_put(without, 0x24, 4, 0);
    for (unsigned i = 0x24; i < 0x28; i++)
        without->wmask[i] = 0;
    console_capture log;
    pci_dev* a = add(0);
    pci_dev* b = add(8);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(a->io_window);
    EXPECT_TRUE(a->pref_window);
    EXPECT_TRUE(a->pref_64_window);
    EXPECT_FALSE(b->io_window);
    EXPECT_FALSE(b->pref_window);
    EXPECT_EQ(0u, host_pci_get(without, 0x1c, 2));
    // The low four bits of the I/O base and limit bytes report the addressing type and are not
    // part of the address, so 0xf0f0 masks them out.
    EXPECT_EQ(0u, host_pci_get(with, 0x1c, 2) & 0xf0f0) << "the probe value is written back as 0";
    EXPECT_TRUE(log.has("PCI bridge to [bus 00]")) << log_text;
    // SERR forwarding is turned on when the bridge is added.
    EXPECT_TRUE(host_pci_get(with, PCI_BRIDGE_CONTROL, 2) & PCI_BRIDGE_CTL_SERR);
}

TEST_F(PciProbe, APrefetchableWindowIsReadFromItsLowHalvesOnly)
{
    // 0x80000000-0x80ffffff in the low halves of a 64-bit window; the upper
    // halves either place it above 4 GB or make no sense (base above limit).
    const struct {
        u32 base_hi, limit_hi;
        const char* line;
    } table[] = {
        {2, 1, "  bridge window [mem 0x80000000-0x80ffffff 64bit pref]"},
        {0, 1, "  bridge window [mem 0x80000000-0x80ffffff 64bit pref]"},
        {1, 1, "can't handle bridge window above 4GB (bus address 0x180000000)"},
    };
    unsigned devfn = 0;
    for (const auto& e : table) {
        host_pci_function* br = t.bridge(t.root, devfn);
        // The top 12 bits are address bits 31-20 and the low 1 means 64-bit. The limit 0x80f1
        // stands for 0x80f00000 plus the last 0xfffff, hence 0x80ffffff.
        host_pci_put(br, 0x24, 2, 0x8001);
        host_pci_put(br, 0x26, 2, 0x80f1);
        host_pci_put(br, 0x28, 4, e.base_hi);
        host_pci_put(br, 0x2c, 4, e.limit_hi);
        console_capture log;
        ASSERT_NE(nullptr, add(devfn));
        EXPECT_TRUE(log.has(e.line)) << e.base_hi << "/" << e.limit_hi << "\n" << log_text;
        devfn += 8;
    }
}

TEST_F(PciProbe, PayloadSizeFollowsTheUpstreamBridgeByDefault)
{
    host_pci_function* rp = t.bridge(t.root, 0, 0x1957, 0x0100);
    // Payload sizes are coded as 128 << n, so 2 is 512, 1 is 256 and 0 is 128. The control
    // register holds the code in bits 5-7.
    u8 rp_cap = host_pci_add_pcie_cap(rp, PCI_EXP_TYPE_ROOT_PORT, 0x2, false, 0);  // 512 supported
    host_pci_put(rp, rp_cap + PCI_EXP_DEVCTL, 2, 2 << 5);                          // set to 512
    host_pci_function* ep = t.function(rp->secondary, 0, 0x1957, 0x0101, 0x02000000);
    u8 ep_cap = host_pci_add_pcie_cap(ep, PCI_EXP_TYPE_ENDPOINT, 0x1 | PCI_EXP_DEVCAP_EXT_TAG, false, 0);
    console_capture log;
    // Scanning the root bus also reaches the endpoint behind the root port. The two must agree:
    // the endpoint can do 256 at most, so the port comes down from 512 and the endpoint goes up
    // from its initial 128.
    pci_scan_child_bus(bus);
    EXPECT_TRUE(log.has("Upstream bridge's Max Payload Size set to 256 (was 512, max 512)")) << log_text;
    EXPECT_TRUE(log.has("Max Payload Size set to 256 (was 128, max 256)")) << log_text;
    EXPECT_EQ(1u << 5, host_pci_get(rp, rp_cap + PCI_EXP_DEVCTL, 2) & PCI_EXP_DEVCTL_PAYLOAD);
    EXPECT_EQ(1u << 5, host_pci_get(ep, ep_cap + PCI_EXP_DEVCTL, 2) & PCI_EXP_DEVCTL_PAYLOAD);
    EXPECT_TRUE(host_pci_get(ep, ep_cap + PCI_EXP_DEVCTL, 2) & PCI_EXP_DEVCTL_EXT_TAG);
    EXPECT_TRUE(log.has("enabling Extended Tags")) << log_text;
}

}  // namespace

namespace {

// Present so that the request has a handler to pass; since the request is refused, it is not
// expected to run.
unsigned int no_handler(int, void*) { return 1; }

TEST_F(PciProbe, OnlyInterruptVectorZeroCanBeRequested)
{
    t.function(t.root, 0, 0x1234, 0x5678, 0x02000000);
    pci_dev* dev = add(0);
    ASSERT_NE(dev, nullptr);
    console_capture log;
    // A device using its legacy interrupt has vector 0 alone. Asking for vector 1 must return an
    // error and also raise a kernel warning, whose first line is looked for below.
    EXPECT_NE(0, pci_request_irq(dev, 1, nullptr, no_handler, dev, "pci-test-%d", 1));
    EXPECT_TRUE(log.has("------------[ cut here ]------------")) << log_text;
}

}  // namespace

namespace {

TEST_F(PciProbe, TheHierarchyPolicySetsPayloadAndReadRequestSizes)
{
    // The root port supports 512, the first endpoint 256 and the second 128. The two policies that
    // need one size throughout settle on 128. Performance leaves the root port at 512, gives the
    // first endpoint its own 256 and lowers its read requests from 512 to match.
    const struct {
        int policy;
        int rp_mps, ep_mps, ep_mrrs;
    } table[] = {
        {PCIE_BUS_SAFE, 128, 128, 512},         // the smallest supported: the second endpoint's 128
        {PCIE_BUS_PEER2PEER, 128, 128, 512},
        {PCIE_BUS_PERFORMANCE, 512, 256, 256},  // each its own, below its bridge; MRRS follows
        {PCIE_BUS_TUNE_OFF, 512, 128, 512},     // nothing changes
    };
    for (const auto& e : table) {
        topology tt;
        host_ctx c;
        c.root = tt.root;
        // The fixture's own root bus is still alive, so this one gets a different domain to keep
        // the two apart.
        c.domain = 9;
        host_pci_function* rp = tt.bridge(tt.root, 0, 0x1957, 0x0100);
        u8 rcap = host_pci_add_pcie_cap(rp, PCI_EXP_TYPE_ROOT_PORT, 0x2, false, 0);
        host_pci_put(rp, rcap + PCI_EXP_DEVCTL, 2, 2 << 5);
        host_pci_function* sw = tt.bridge(rp->secondary, 0, 0x1957, 0x0101);
        host_pci_add_pcie_cap(sw, PCI_EXP_TYPE_UPSTREAM, 0x2, false, 0);
        host_pci_function* down = tt.bridge(sw->secondary, PCI_DEVFN(0, 0), 0x1957, 0x0102);
        host_pci_add_pcie_cap(down, PCI_EXP_TYPE_DOWNSTREAM, 0x2, false, 0);
        host_pci_function* other = tt.bridge(sw->secondary, PCI_DEVFN(1, 0), 0x1957, 0x0103);
        host_pci_add_pcie_cap(other, PCI_EXP_TYPE_DOWNSTREAM, 0x2, false, 0);
        host_pci_function* ep = tt.function(down->secondary, 0, 0x1957, 0x0200, 0x02000000);
        u8 ecap = host_pci_add_pcie_cap(ep, PCI_EXP_TYPE_ENDPOINT, 0x1, false, 0);
        // Starts above the endpoint's 256 maximum payload, so the performance policy has something
        // to lower.
        host_pci_put(ep, ecap + PCI_EXP_DEVCTL, 2, 2 << 12);  // MRRS 512
        host_pci_function* small = tt.function(other->secondary, 0, 0x1957, 0x0201, 0x02000000);
        host_pci_add_pcie_cap(small, PCI_EXP_TYPE_ENDPOINT, 0x0, false, 0);
        mps_policy = PCIE_BUS_TUNE_OFF;  // nothing set while devices are added
        pci_bus* b = make_root(&c);
        ASSERT_NE(b, nullptr);
        pci_scan_child_bus(b);
        mps_policy = e.policy;
        console_capture log;
        // The policy is applied from the buses below the root ports, as the root bus itself has no
        // bridge above it whose payload could be set.
        for (pci_bus& child : list_entries<&pci_bus::node>(&b->children))
            pcie_bus_configure_settings(&child);
        mps_policy = PCIE_BUS_DEFAULT;
        auto mps = [](host_pci_function* f, u8 cap) {
            // Reverses the 128 << n coding: a field of 2 gives 512. The read request size below
            // uses the same coding in bits 12-14.
            return 128 << ((host_pci_get(f, cap + PCI_EXP_DEVCTL, 2) >> 5) & 7);
        };
        EXPECT_EQ(e.rp_mps, mps(rp, rcap)) << e.policy << "\n" << log_text;
        EXPECT_EQ(e.ep_mps, mps(ep, ecap)) << e.policy << "\n" << log_text;
        EXPECT_EQ(e.ep_mrrs, 128 << ((host_pci_get(ep, ecap + PCI_EXP_DEVCTL, 2) >> 12) & 7)) << e.policy;
        if (e.policy != PCIE_BUS_TUNE_OFF) {
            EXPECT_TRUE(log.has("Max Payload Size set to ")) << log_text;
        }
        // Taken down before the next row, which reuses domain 9, and before this row's topology
        // goes out of scope.
        remove_root(b);
    }
}

}  // namespace
