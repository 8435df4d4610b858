// Enabling functions for drivers, checked in the model's registers: counts
// through a shared bridge chain, the double disable, the managed enable
// undone at unbind, all-or-nothing region requests, INTx masking, MWI, VGA
// routing and the "resource_alignment" entries.
#include "pci_support.h"

#include <orvek/errno.h>

#include "pci.h"

using namespace orvek;
using namespace pci_test;

namespace {

// Reads the model's register directly, so the tests see what reached the device rather than what
// the core has recorded.
u16 command_of(const host_pci_function* f) { return u16(host_pci_get(f, PCI_COMMAND, 2)); }

// Base for the tests below: two functions share one bridge, so enabling either has to go through
// br. The tests compare the core's state in pci_dev with the registers of the matching
// host_pci_function.
class PciEnable : public assigned_bus_test {
protected:
    host_pci_function* br = nullptr;   // 00:01.0, a bridge to bus 1
    host_pci_function* ep0 = nullptr;  // 01:00.0 and 01:00.1, one memory BAR each
    host_pci_function* ep1 = nullptr;

    void SetUp() override
    {
        assigned_bus_test::SetUp();
        br = t.bridge(t.root, PCI_DEVFN(1, 0));
        host_pci_set_bridge_windows(br, HOST_PCI_WIN_32, HOST_PCI_WIN_NONE);
        ep0 = t.function(br->secondary, PCI_DEVFN(0, 0), 0x1af4, 0x1000, 0x02000000, 0x80);
        ep1 = t.function(br->secondary, PCI_DEVFN(0, 1), 0x1af4, 0x1001, 0x02000000);
        for (host_pci_function* f : {ep0, ep1}) {
            // BAR 1 is the only I/O BAR; 0, 2 and 3 are memory. The region and BAR mask tests
            // depend on this mix and on the sizes.
            host_pci_set_bar(f, 0, 4 * KB, 0);
            host_pci_set_bar(f, 1, 256, HOST_PCI_BAR_IO);
            host_pci_set_bar(f, 2, 64 * KB, 0);
            host_pci_set_bar(f, 3, 16 * KB, 0);
            // Gives both functions an interrupt pin; without one, enabling has no INTx to unmask.
            f->cfg[PCI_INTERRUPT_PIN] = 1;
        }
    }
    void TearDown() override
    {
        assigned_bus_test::TearDown();
        // A global that the MWI test changes; reset so that the value does not leak into later
        // tests.
        pci_cache_line_size = 0;
    }
};

TEST_F(PciEnable, FunctionsBehindOneBridgeCountItsEnablesAndMasterItOnlyWhenLost)
{
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* bridge = dev(0, PCI_DEVFN(1, 0));
    pci_dev* f0 = dev(1, PCI_DEVFN(0, 0));
    pci_dev* f1 = dev(1, PCI_DEVFN(0, 1));
    ASSERT_TRUE(bridge && f0 && f1);
    // Assignment left the bridge decoding its windows; the functions not.
    host_pci_put(br, PCI_COMMAND, 2, 0);
    // INTx starts out disabled so that the unmasking done by the enable shows up in the register.
    host_pci_put(ep0, PCI_COMMAND, 2, PCI_COMMAND_INTX_DISABLE);

    ASSERT_EQ(0, pci_enable_device(f0));
    EXPECT_EQ(1, atomic_read(&f0->enable_cnt));
    // The bridge is enabled on behalf of f0, although the test never enables it directly.
    EXPECT_EQ(1, atomic_read(&bridge->enable_cnt));
    EXPECT_EQ(PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, command_of(br));
    EXPECT_TRUE(bridge->is_busmaster);
    // Decoding for its BARs, and INTx unmasked as it has a pin.
    EXPECT_EQ(PCI_COMMAND_IO | PCI_COMMAND_MEMORY, command_of(ep0));

    // The second function finds the bridge enabled and a bus master: no
    // register of it changes, and only the function's own count goes up.
    unsigned writes = br->writes;
    ASSERT_EQ(0, pci_enable_device_mem(f1));
    EXPECT_EQ(1, atomic_read(&f1->enable_cnt));
    // Still 1 with two functions enabled: the count on the bridge does not follow the number of
    // users behind it.
    EXPECT_EQ(1, atomic_read(&bridge->enable_cnt));
    // Counting writes also catches one that stores the value already there, which comparing the
    // register would miss.
    EXPECT_EQ(writes, br->writes);
    EXPECT_EQ(PCI_COMMAND_MEMORY, command_of(ep1)) << "only the memory BARs were asked for";

    // A bridge that lost bus mastering gets it back with the next enable.
    pci_disable_device(f1);
    // Disabling f1 did not disable the bridge, so only the master bit is missing in the next
    // check.
    pci_clear_master(bridge);
    EXPECT_EQ(PCI_COMMAND_IO | PCI_COMMAND_MEMORY, command_of(br));
    ASSERT_EQ(0, pci_enable_device(f1));
    EXPECT_EQ(PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, command_of(br));

    // A second enable of a function changes nothing; the last disable
    // clears its bus mastering.
    pci_set_master(f0);
    // The count of f0 goes 1, 2, then 1 and 0 with the two disables; bus mastering has to survive
    // the step from 2 to 1.
    ASSERT_EQ(0, pci_enable_device(f0));
    EXPECT_EQ(2, atomic_read(&f0->enable_cnt));
    pci_disable_device(f0);
    EXPECT_TRUE(command_of(ep0) & PCI_COMMAND_MASTER);
    pci_disable_device(f0);
    EXPECT_FALSE(command_of(ep0) & PCI_COMMAND_MASTER);
    EXPECT_FALSE(f0->is_busmaster);
    EXPECT_EQ(0, atomic_read(&f0->enable_cnt));
    pci_disable_device(f1);
}

TEST_F(PciEnable, ADoubleDisableWarnsOnceAndTheNextEnableAndDisableStillPair)
{
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* f0 = dev(1, PCI_DEVFN(0, 0));
    ASSERT_NE(f0, nullptr);
    host_pci_put(ep0, PCI_COMMAND, 2, 0);
    ASSERT_EQ(0, pci_enable_device(f0));
    pci_set_master(f0);
    pci_disable_device(f0);
    // Register value and write count are taken after the one valid disable, as the baseline for
    // the extra ones.
    u16 after_first = command_of(ep0);
    unsigned writes = ep0->writes;
    {
        // Opened after the valid disable, so the log covers just the two surplus calls.
        console_capture cap;
        pci_disable_device(f0);
        pci_disable_device(f0);
        size_t first = log_text.find("disabling already-disabled device");
        ASSERT_NE(first, std::string::npos) << log_text;
        // Searching on from one past the first hit finds a second copy of the message if there is
        // one.
        EXPECT_EQ(log_text.find("disabling already-disabled device", first + 1), std::string::npos)
            << "the warning is given once";
    }
    EXPECT_EQ(0, atomic_read(&f0->enable_cnt));
    EXPECT_EQ(after_first, command_of(ep0));
    EXPECT_EQ(writes, ep0->writes) << "a disable of a disabled device touches nothing";

    // The count was left at zero: an enable switches decoding on again and
    // the matching disable clears bus mastering.
    host_pci_put(ep0, PCI_COMMAND, 2, 0);
    ASSERT_EQ(0, pci_enable_device(f0));
    // Had the two extra disables been counted, the value would have been -2 and this enable would
    // have brought it to -1 instead of 1.
    EXPECT_EQ(1, atomic_read(&f0->enable_cnt));
    EXPECT_TRUE(command_of(ep0) & PCI_COMMAND_MEMORY);
    pci_set_master(f0);
    pci_disable_device(f0);
    EXPECT_FALSE(command_of(ep0) & PCI_COMMAND_MASTER);
}

TEST_F(PciEnable, AnEnableThatThePlatformRefusesRestoresTheCount)
{
    // Decoding cannot be turned on for a BAR left unassigned.
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* f0 = dev(1, PCI_DEVFN(0, 0));
    ASSERT_NE(f0, nullptr);
    host_pci_put(ep0, PCI_COMMAND, 2, 0);
    // Marks BAR 3 as having no address. A full enable looks at all BARs, so this one is enough to
    // refuse it.
    f0->resource[3].flags |= IORESOURCE_UNSET;
    EXPECT_EQ(-EINVAL, pci_enable_device(f0));
    // A count left at 1 would make the next enable believe the device is already on and skip the
    // work.
    EXPECT_EQ(0, atomic_read(&f0->enable_cnt));
    EXPECT_FALSE(pci_is_enabled(f0));
    EXPECT_EQ(0, command_of(ep0));
    // The I/O BARs alone can be enabled.
    EXPECT_EQ(0, pci_enable_device_io(f0));
    // The I/O enable considers only BAR 1, so the unassigned memory BAR does not stand in its way.
    EXPECT_EQ(PCI_COMMAND_IO, command_of(ep0));
    pci_disable_device(f0);
    // The flag was set by hand above and BAR 3 still has its address, so clearing it restores the
    // device for teardown.
    f0->resource[3].flags &= ~IORESOURCE_UNSET;
}

TEST_F(PciEnable, RegionRequestsAreAllOrNothing)
{
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* f0 = dev(1, PCI_DEVFN(0, 0));
    ASSERT_NE(f0, nullptr);
    // BAR 3 is taken because it is the last one: the request has already reserved BARs 0 to 2 when
    // it fails and must undo all three.
    resource* other = __request_region(&iomem_resource, pci_resource_start(f0, 3), pci_resource_len(f0, 3),
                                       "other driver", 0);
    ASSERT_NE(other, nullptr);
    {
        console_capture cap;
        EXPECT_EQ(-EBUSY, pci_request_regions(f0, "mine"));
        EXPECT_NE(log_text.find("BAR 3: can't reserve"), std::string::npos) << log_text;
    }
    // BARs 0-2 were given back: someone else can take them.
    for (int bar : {0, 2}) {
        resource* r = __request_region(&iomem_resource, pci_resource_start(f0, bar), pci_resource_len(f0, bar),
                                       "probe", 0);
        EXPECT_NE(r, nullptr) << "BAR " << bar;
        // Released only when obtained, so that a failed check does not free a region belonging to
        // another holder.
        if (r)
            __release_region(&iomem_resource, pci_resource_start(f0, bar), pci_resource_len(f0, bar));
    }
    // BAR 1 is checked apart from the loop, as I/O ports live in a resource tree of their own.
    resource* r = __request_region(&ioport_resource, pci_resource_start(f0, 1), pci_resource_len(f0, 1), "probe", 0);
    EXPECT_NE(r, nullptr);
    if (r)
        __release_region(&ioport_resource, pci_resource_start(f0, 1), pci_resource_len(f0, 1));
    // BAR 3 must be free again for the complete request further down to succeed.
    __release_region(&iomem_resource, pci_resource_start(f0, 3), pci_resource_len(f0, 3));

    // The argument is a bit mask of BARs: 1 << 2 selects BAR 2 alone.
    ASSERT_EQ(0, pci_request_selected_regions_exclusive(f0, 1 << 2, "mine"));
    // A BAR that is held is busy even for the device that holds it; requests do not nest.
    EXPECT_EQ(-EBUSY, pci_request_region(f0, 2, "again"));
    pci_release_selected_regions(f0, 1 << 2);
    ASSERT_EQ(0, pci_request_regions(f0, "mine"));
    pci_release_regions(f0);
    // Bit n stands for BAR n: memory BARs 0, 2 and 3 give 1 + 4 + 8 = 0b1101, and I/O BAR 1 gives
    // 0b0010.
    EXPECT_EQ(0b1101, pci_select_bars(f0, IORESOURCE_MEM));
    EXPECT_EQ(0b0010, pci_select_bars(f0, IORESOURCE_IO));
}

// Passes data between the test and the probe, which is a plain function: pin goes in, and the
// results of the enable and region calls come out.
struct managed_probe {
    bool pin = false;
    int enabled = 0, regions = 0;
} mprobe;

// Takes its resources and leaves them in place. The driver has no remove callback, so what the
// test finds undone after unbinding was undone by the managed release. An error returned here
// makes the bind fail, which the test catches by checking f0->driver.
int managed_probe_fn(pci_dev* dev, const pci_id_entry*)
{
    // The assignment inside the condition is intended: it records the result and returns it when
    // it is not zero.
    if ((mprobe.enabled = pcim_enable_device(dev)))
        return mprobe.enabled;
    // A second managed enable is a no-op.
    EXPECT_EQ(0, pcim_enable_device(dev));
    EXPECT_EQ(1, atomic_read(&dev->enable_cnt));
    if ((mprobe.regions = pci_request_regions(dev, "managed")))
        return mprobe.regions;
    // Disables INTx after the managed enable, so that the earlier setting is put back at unbind.
    pci_intx(dev, 0);
    pci_set_master(dev);
    // Pinning keeps the device enabled past unbind; regions and INTx are still undone.
    if (mprobe.pin)
        pcim_pin_device(dev);
    return 0;
}

TEST_F(PciEnable, AManagedEnableIsUndoneWhenTheDriverUnbindsUnlessPinned)
{
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* f0 = dev(1, PCI_DEVFN(0, 0));
    ASSERT_NE(f0, nullptr);
    static const pci_id_entry ids[] = {{0x1af4, 0x1000, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0, 0}, {}};
    for (bool pin : {false, true}) {
        SCOPED_TRACE(pin ? "pinned" : "not pinned");
        // Both passes start with decoding, bus mastering and INTx disable all off, so bits found
        // after unbind come from this pass.
        host_pci_put(ep0, PCI_COMMAND, 2, 0);
        mprobe = {};
        mprobe.pin = pin;
        pci_driver drv = {};
        drv.name = "managed";
        drv.id_table = ids;
        drv.probe = managed_probe_fn;
        ASSERT_EQ(0, pci_register_driver(&drv));
        ASSERT_EQ(&drv, f0->driver);
        EXPECT_TRUE(f0->is_managed);
        EXPECT_TRUE(command_of(ep0) & PCI_COMMAND_INTX_DISABLE);
        // Unregistering unbinds f0, which triggers the managed release.
        pci_unregister_driver(&drv);
        // The regions are free again in either case.
        resource* r = __request_region(&iomem_resource, pci_resource_start(f0, 0), pci_resource_len(f0, 0),
                                       "probe", 0);
        EXPECT_NE(r, nullptr);
        if (r)
            __release_region(&iomem_resource, pci_resource_start(f0, 0), pci_resource_len(f0, 0));
        EXPECT_FALSE(command_of(ep0) & PCI_COMMAND_INTX_DISABLE) << "INTx as it was before the driver";
        if (pin) {
            EXPECT_EQ(1, atomic_read(&f0->enable_cnt));
            EXPECT_TRUE(command_of(ep0) & PCI_COMMAND_MASTER);
            // Drops the count the pinned enable left behind, from 1 to 0; otherwise the device
            // would stay enabled after the test.
            pci_disable_device(f0);
        } else {
            EXPECT_EQ(0, atomic_read(&f0->enable_cnt));
            EXPECT_FALSE(command_of(ep0) & PCI_COMMAND_MASTER);
        }
        // Cleared by hand so that the check for is_managed in the second pass does not succeed on
        // a value from the first.
        f0->is_managed = false;
    }
}

TEST_F(PciEnable, IntxMaskingFollowsTheInterruptStatus)
{
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* f0 = dev(1, PCI_DEVFN(0, 0));
    ASSERT_NE(f0, nullptr);
    host_pci_put(ep0, PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
    unsigned writes = ep0->writes;
    // With no interrupt pending the call returns false and must not write the register, as on a
    // shared line the interrupt belongs to another device.
    EXPECT_FALSE(pci_check_and_mask_intx(f0)) << "nothing pending";
    EXPECT_EQ(PCI_COMMAND_MEMORY, command_of(ep0));
    EXPECT_EQ(writes, ep0->writes);
    // Set in the model's bytes directly, the way a device raises it; software cannot set this
    // status bit through a config write.
    ep0->cfg[PCI_STATUS] |= PCI_STATUS_INTERRUPT;
    // Unmasking with the interrupt still pending would raise it again at once, so the call refuses
    // and returns false.
    EXPECT_FALSE(pci_check_and_unmask_intx(f0)) << "still pending";
    EXPECT_TRUE(pci_check_and_mask_intx(f0));
    EXPECT_EQ(PCI_COMMAND_MEMORY | PCI_COMMAND_INTX_DISABLE, command_of(ep0));
    ep0->cfg[PCI_STATUS] &= u8(~PCI_STATUS_INTERRUPT);
    EXPECT_TRUE(pci_check_and_unmask_intx(f0));
    EXPECT_EQ(PCI_COMMAND_MEMORY, command_of(ep0));
}

TEST_F(PciEnable, MemoryWriteAndInvalidateNeedsTheCacheLineSize)
{
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* f0 = dev(1, PCI_DEVFN(0, 0));
    ASSERT_NE(f0, nullptr);
    host_pci_put(ep0, PCI_COMMAND, 2, 0);
    // wmask holds the writable bits of a register. Adding this one lets the model keep the bit
    // when the core sets it.
    ep0->wmask[PCI_COMMAND] |= PCI_COMMAND_INVALIDATE;
    pci_cache_line_size = 0;
    EXPECT_EQ(-EINVAL, pci_set_mwi(f0));
    // The line size is checked before the command register is touched, so a failure leaves MWI
    // off.
    EXPECT_EQ(0, command_of(ep0));
    // The register counts 32-bit words, so 8 means a line of 32 bytes.
    pci_cache_line_size = 8;
    EXPECT_EQ(0, pci_try_set_mwi(f0));
    EXPECT_EQ(8, ep0->cfg[PCI_CACHE_LINE_SIZE]);
    EXPECT_EQ(PCI_COMMAND_INVALIDATE, command_of(ep0));
    // A multiple of the line size is kept; a size the register cannot hold
    // fails.
    ep0->cfg[PCI_CACHE_LINE_SIZE] = 16;
    // 16 is a multiple of 8 and therefore already valid; the register keeps it instead of being
    // lowered to 8.
    EXPECT_EQ(0, pci_set_cacheline_size(f0));
    EXPECT_EQ(16, ep0->cfg[PCI_CACHE_LINE_SIZE]);
    // Only bit 2 can be written now. Writing 8 (0b1000) reads back as 0, which is how the core
    // notices that the register cannot hold the size.
    ep0->wmask[PCI_CACHE_LINE_SIZE] = 0x04;
    // Clears the 16 from above, which would be accepted as it stands without any write.
    ep0->cfg[PCI_CACHE_LINE_SIZE] = 0;
    EXPECT_EQ(-EINVAL, pci_set_cacheline_size(f0));
    pci_clear_mwi(f0);
    EXPECT_EQ(0, command_of(ep0));
    EXPECT_EQ(-ENOMEM, pcim_set_mwi(f0)) << "not a managed device";
}

TEST_F(PciEnable, VgaRoutingSetsTheBridgesUpToTheRoot)
{
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* f0 = dev(1, PCI_DEVFN(0, 0));
    ASSERT_NE(f0, nullptr);
    host_pci_put(ep0, PCI_COMMAND, 2, 0);
    // Both flags are given: one applies the command bits to the function itself, the other sets
    // VGA forwarding on the bridges above it.
    EXPECT_EQ(0, pci_set_vga_state(f0, true, PCI_COMMAND_IO | PCI_COMMAND_MEMORY,
                                   PCI_VGA_STATE_CHANGE_DECODES | PCI_VGA_STATE_CHANGE_BRIDGE));
    EXPECT_EQ(PCI_COMMAND_IO | PCI_COMMAND_MEMORY, command_of(ep0));
    EXPECT_TRUE(host_pci_get(br, PCI_BRIDGE_CONTROL, 2) & PCI_BRIDGE_CTL_VGA);
    // Only the bridge flag this time, so the command bits passed along have no effect.
    EXPECT_EQ(0, pci_set_vga_state(f0, false, PCI_COMMAND_IO, PCI_VGA_STATE_CHANGE_BRIDGE));
    EXPECT_FALSE(host_pci_get(br, PCI_BRIDGE_CONTROL, 2) & PCI_BRIDGE_CTL_VGA);
    EXPECT_EQ(PCI_COMMAND_IO | PCI_COMMAND_MEMORY, command_of(ep0)) << "decodes were not asked to change";
}

TEST_F(PciEnable, ResourcesAreFoundInTheirBarsAndWindows)
{
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* f0 = dev(1, PCI_DEVFN(0, 0));
    ASSERT_NE(f0, nullptr);
    // Covers 256 bytes inside the 64 KB BAR 2; the lookup goes by containment, not by equal
    // bounds.
    resource inside = {pci_resource_start(f0, 2) + 0x100, pci_resource_start(f0, 2) + 0x1ff, "part",
                       IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(&f0->resource[2], pci_find_resource(f0, &inside));
    // Same addresses, other type: a memory BAR must not be reported for an I/O range.
    inside.flags = IORESOURCE_IO;
    EXPECT_EQ(nullptr, pci_find_resource(f0, &inside));
    EXPECT_STREQ("BAR 2", pci_resource_name(f0, 2));
    pci_dev* bridge = dev(0, PCI_DEVFN(1, 0));
    EXPECT_STREQ("bridge window", pci_resource_name(bridge, PCI_BRIDGE_MEM_WINDOW));
    // The parent of a BAR on bus 1 is the bridge window that contains it.
    EXPECT_EQ(&bridge->resource[PCI_BRIDGE_MEM_WINDOW], pci_find_parent_resource(f0, &f0->resource[2]));
}

// ---- "resource_alignment" -----------------------------------------------------

struct alignment_case {
    // The text is "order@device", with several entries separated by semicolons. The order is a
    // power of two: 20 asks for 1 MB.
    const char* option;
    resource_size_t start, end;  // BAR 0 (4 KB) after enumeration; 0, 0: assigned as usual
    bool logged;
};

// Reuses the bridge and both functions of PciEnable, with one option string per run.
class PciAlignment : public PciEnable, public ::testing::WithParamInterface<alignment_case> {
protected:
    void TearDown() override
    {
        // The option is a global read during enumeration, so it must not reach the next test's
        // scan.
        resource_alignment_param = nullptr;
        PciEnable::TearDown();
    }
};

TEST_P(PciAlignment, MatchingDevicesGetTheirMemoryBarsAligned)
{
    const alignment_case& c = GetParam();
    // Has to be set before the scan, because the alignment is applied while devices are being
    // found.
    resource_alignment_param = c.option;
    // Builds and scans the bus step by step so that the BARs can be inspected between enumeration
    // and assignment.
    bus = make_root_windows(&ctx, {&mem, &io});
    ASSERT_NE(bus, nullptr);
    {
        console_capture cap;
        pci_scan_child_bus(bus);
        EXPECT_EQ(c.logged, log_text.find("requesting alignment to") != std::string::npos) << log_text;
    }
    pci_dev* f0 = dev(1, PCI_DEVFN(0, 0));
    pci_dev* f1 = dev(1, PCI_DEVFN(0, 1));
    ASSERT_TRUE(f0 && f1);
    // A nonzero end marks a case where the option applies. The BAR is then enlarged to the
    // alignment, so order 16 turns 4 KB into 0 to 0xffff, and it waits without an address, with
    // memory decoding off.
    if (c.end) {
        EXPECT_EQ(c.start, f0->resource[0].start);
        EXPECT_EQ(c.end, f0->resource[0].end);
        EXPECT_TRUE(f0->resource[0].flags & IORESOURCE_UNSET);
        EXPECT_FALSE(command_of(ep0) & PCI_COMMAND_MEMORY);
        // The I/O BAR is never touched.
        EXPECT_FALSE(f0->resource[1].flags & IORESOURCE_UNSET);
    } else {
        EXPECT_EQ(4 * KB - 1, f0->resource[0].end - f0->resource[0].start);
    }
    EXPECT_EQ(4 * KB - 1, f1->resource[0].end - f1->resource[0].start) << "the other function does not match";
    // Now the enlarged BAR gets a real address, which clears the unset flag.
    pci_assign_unassigned_root_bus_resources(bus);
    EXPECT_FALSE(f0->resource[0].flags & IORESOURCE_UNSET);
    if (c.end) {
        // The end is the size minus one, so it serves as the alignment mask: with 0xfffff, any
        // start that is not a multiple of 1 MB leaves a bit set.
        EXPECT_EQ(0u, f0->resource[0].start & c.end);
    }
}

// With no order the 4 KB BAR stays as it is, and orders 32 and 64 have no effect. A device can
// also be named by its address, as in "16@0000:01:00.0". In the last case the first entry names
// another device, so the second one decides and gives order 16.
INSTANTIATE_TEST_SUITE_P(Orders, PciAlignment,
                         ::testing::Values(alignment_case{"20@pci:1af4:1000", 0, 0xfffff, true},
                                           alignment_case{"pci:1af4:1000", 0, 0, false},
                                           alignment_case{"32@pci:1af4:1000", 0, 0, false},
                                           alignment_case{"64@pci:1af4:1000", 0, 0, false},
                                           alignment_case{"16@0000:01:00.0", 0, 0xffff, true},
                                           alignment_case{"20@pci:8086:1234;16@pci:1af4:1000", 0, 0xffff, true}));

TEST(PciAlignmentAttribute, StoresReplaceTheTextUpToTheFirstNewline)
{
    const bus_attribute& attr = bus_attr_resource_alignment;
    auto show = [&] { return read_attribute([&](char* buf) { return attr.show(&pci_bus_type, buf); }); };
    // The earlier text is set aside and replaced by null, so the stores below never see it.
    const char* saved = resource_alignment_param;
    resource_alignment_param = nullptr;
    EXPECT_EQ("", show()) << "nothing set";
    std::string text = "20@pci:1af4:1000\nignored";
    // Returns all 24 characters as consumed, although only the 16 before the newline are kept; a
    // shorter count would make a writer send the rest again.
    EXPECT_EQ(ssize_t(text.size()), attr.store(&pci_bus_type, text.c_str(), text.size()));
    EXPECT_EQ("20@pci:1af4:1000\n", show());
    // The text before the newline is empty here, which counts as clearing the option.
    EXPECT_EQ(1, attr.store(&pci_bus_type, "\n", 1));
    EXPECT_EQ(nullptr, resource_alignment_param) << "empty text clears it";
    EXPECT_EQ("", show());
    // 4094 characters plus the newline that show adds and a NUL fill exactly 4096 bytes; one more
    // would not fit.
    std::string longest(4094, 'x'), too_long(4095, 'x');
    EXPECT_EQ(4094, attr.store(&pci_bus_type, longest.c_str(), longest.size()));
    EXPECT_EQ(-EINVAL, attr.store(&pci_bus_type, too_long.c_str(), too_long.size()));
    EXPECT_EQ(longest + "\n", show()) << "a refused store leaves the text";
    // Clears the long text through the attribute first; just overwriting the pointer below would
    // lose the stored copy.
    attr.store(&pci_bus_type, "\n", 1);
    resource_alignment_param = saved;
}

}  // namespace
