// PCI BAR mappings, managed mappings and logical port ranges.
#include <cerrno>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/io.h>
#include <orvek/iomap.h>
#include <orvek/logic_pio.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/pci.h>

#include "../test_support.h"
#include "support/own_process.h"

namespace {

// A PCI device with three ranges set up: BARs 0 and 1 are adjacent memory ranges, BAR 2 is a port
// range. Each instance gets the same addresses, so two of them alive at once compete for the same
// regions.
struct pci_fixture {
    orvek::pci_dev pdev{};
    explicit pci_fixture(const char* name = "0000:00:01.0")
    {
        libtest::init_device(&pdev.dev, name);
        set_bar(0, 0x80000000, 0x1000, orvek::IORESOURCE_MEM);
        set_bar(1, 0x80001000, 0x100, orvek::IORESOURCE_MEM);
        set_bar(2, 0x1000, 0x20, orvek::IORESOURCE_IO);
    }
    // Managed mappings and region claims are recorded on the device, so they must be released
    // while pdev still exists. Claims left behind would also show up in the iomem_resource checks
    // of later tests.
    ~pci_fixture() { orvek::devres_release_all(&pdev.dev); }
    // The stored end is inclusive: start 0x80000000 with length 0x1000 ends at 0x80000fff. Length
    // 0 is stored as end 0; the subtraction would otherwise wrap to 0xffffffff for start 0.
    void set_bar(int bar, uint32_t start, uint32_t len, unsigned long flags)
    {
        pdev.resource[bar] = {.start = start, .end = len ? start + len - 1 : 0, .name = nullptr, .flags = flags};
    }
};

TEST(PciIomap, Bars)
{
    pci_fixture f;
    // A length argument of 0 does not ask for an empty mapping: the call still returns one.
    void* m = orvek::pci_iomap(&f.pdev, 0, 0);
    ASSERT_NE(m, nullptr);
    orvek::pci_iounmap(&f.pdev, m);
    void* io = orvek::pci_iomap(&f.pdev, 2, 0);
    // For a port BAR the cookie is the port number itself, here the start of BAR 2.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(io), 0x1000u);
    orvek::pci_iounmap(&f.pdev, io);
    EXPECT_EQ(orvek::pci_iomap_wc(&f.pdev, 2, 0), nullptr);
    EXPECT_EQ(orvek::pci_iomap_range(&f.pdev, 1, 0x100, 0), nullptr);  // offset at the end
    f.set_bar(3, 0, 0x100, orvek::IORESOURCE_MEM);                    // unassigned
    EXPECT_EQ(orvek::pci_iomap(&f.pdev, 3, 0), nullptr);
    f.set_bar(4, 0x9000, 0, orvek::IORESOURCE_MEM);  // length 0
    EXPECT_EQ(orvek::pci_iomap(&f.pdev, 4, 0), nullptr);
    f.set_bar(5, 0x9000, 0x10, 0);  // neither flag
    EXPECT_EQ(orvek::pci_iomap(&f.pdev, 5, 0), nullptr);
    void* wc = orvek::pci_iomap_wc_range(&f.pdev, 0, 0x800, 0x10);
    EXPECT_NE(wc, nullptr);
    orvek::pci_iounmap(&f.pdev, wc);
}

// The stages share one device and depend on their order: each one has to leave the slot table and
// the region tree as the next expects them.
TEST(Pcim, TableAndRegions)
{
    pci_fixture f;
    void* first = orvek::pcim_iomap(&f.pdev, 0, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(orvek::pcim_iomap(&f.pdev, 0, 0), nullptr);  // mapped already
    EXPECT_EQ(orvek::pcim_iomap_table(&f.pdev)[0], first);
    orvek::pcim_iounmap(&f.pdev, first);
    EXPECT_EQ(orvek::pcim_iomap_table(&f.pdev)[0], nullptr);

    libtest::log_capture log;
    orvek::pcim_iounmap(&f.pdev, reinterpret_cast<void*>(0x1234));  // no slot holds it: warns
    EXPECT_NE(log.text().find("WARNING:"), std::string::npos);

    // The third BAR has length 0: BARs 0 and 1 are unmapped and released again.
    f.set_bar(2, 0x2000, 0, orvek::IORESOURCE_IO);
    EXPECT_EQ(orvek::pcim_iomap_regions(&f.pdev, 0x7, "drv"), -EINVAL);
    EXPECT_EQ(orvek::pcim_iomap_table(&f.pdev)[0], nullptr);
    EXPECT_EQ(orvek::pcim_iomap_table(&f.pdev)[1], nullptr);
    // A null child means that no memory region at all is claimed, by this device or another, so
    // the check needs earlier tests to have released theirs.
    EXPECT_EQ(orvek::iomem_resource.child, nullptr);

    EXPECT_EQ(orvek::pcim_iomap_regions(&f.pdev, 0x3, "drv"), 0);
    EXPECT_NE(orvek::pcim_iomap_table(&f.pdev)[1], nullptr);
    // The second device has the same BAR 0, 0x80000000 to 0x80000fff, which f still holds.
    pci_fixture other("0000:00:02.0");
    EXPECT_EQ(orvek::pcim_iomap_regions(&other.pdev, 0x1, "other"), -EBUSY);  // same range claimed
    orvek::pcim_iounmap_regions(&f.pdev, 0x3);
    EXPECT_EQ(orvek::iomem_resource.child, nullptr);

    // The mask picks what is mapped, not what is requested: only BAR 0 is mapped, yet BAR 1 is
    // claimed as well. Undoing it therefore takes two calls.
    EXPECT_EQ(orvek::pcim_iomap_regions_request_all(&f.pdev, 0x1, "drv"), 0);
    EXPECT_NE(orvek::iomem_resource.child, nullptr);  // BAR 1 requested, BAR 0 mapped
    orvek::pcim_iounmap_regions(&f.pdev, 0x1);
    // 0x3e is bits 1 to 5, the BARs that the call above, with mask 0x1, did not release.
    orvek::pci_release_selected_regions(&f.pdev, 0x3e);
    EXPECT_EQ(orvek::iomem_resource.child, nullptr);
}

TEST(Devm, ManagedMappings)
{
    orvek::device dev{};
    libtest::init_device(&dev, "ff700000.flash");
    void* a = orvek::devm_ioremap(&dev, 0xff700000, 0x100);
    ASSERT_NE(a, nullptr);
    void* b = orvek::devm_ioremap_wc(&dev, 0xff800000, 0x100);
    ASSERT_NE(b, nullptr);
    orvek::devm_iounmap(&dev, a);
    libtest::log_capture log;
    // Only the address of x is used, as a pointer that no port mapping has returned.
    int x;
    orvek::devm_ioport_unmap(&dev, &x);  // no such record: warns, unmaps nothing
    EXPECT_NE(log.text().find("WARNING:"), std::string::npos);
    void* p = orvek::devm_ioport_map(&dev, 0x60, 4);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p), 0x60u);
    orvek::devm_ioport_unmap(&dev, p);
    EXPECT_EQ(orvek::devm_arch_phys_wc_add(&dev, 0x1000, 0x100), 0);
    EXPECT_EQ(orvek::devm_arch_io_reserve_memtype_wc(&dev, 0x1000, 0x100), 0);
    orvek::devres_release_all(&dev);  // unbind: b is unmapped (ASan checks the free)
    EXPECT_TRUE(orvek::list_empty(&dev.devres_head));
}

// Takes the failures in turn: wrong resource type, null resource, region already claimed, mapping
// refused. Errors come back encoded in the pointer, so a plain null test would miss them.
TEST(Devm, IoremapResource)
{
    orvek::device dev{};
    libtest::init_device(&dev, "ffe04000.i2c");
    libtest::log_capture log;
    orvek::resource io = {.start = 0x100, .end = 0x1ff, .name = "regs", .flags = orvek::IORESOURCE_IO};
    EXPECT_EQ(orvek::PTR_ERR(orvek::devm_ioremap_resource(&dev, &io)), -EINVAL);
    EXPECT_NE(log.text().find("ffe04000.i2c: invalid resource "), std::string::npos) << log.text();
    EXPECT_EQ(orvek::PTR_ERR(orvek::devm_ioremap_resource(&dev, nullptr)), -EINVAL);

    orvek::resource mem = {.start = 0xffe04000, .end = 0xffe04fff, .name = "regs", .flags = orvek::IORESOURCE_MEM};
    void* m = orvek::devm_ioremap_resource(&dev, &mem);
    ASSERT_FALSE(orvek::IS_ERR_OR_NULL(m));
    ASSERT_NE(orvek::iomem_resource.child, nullptr);
    EXPECT_STREQ(orvek::iomem_resource.child->name, "ffe04000.i2c regs");

    orvek::device other{};
    libtest::init_device(&other, "other");
    log.clear();
    EXPECT_EQ(orvek::PTR_ERR(orvek::devm_ioremap_resource(&other, &mem)), -EBUSY);
    EXPECT_NE(log.text().find("other: can't request region for resource "), std::string::npos) << log.text();

    orvek::resource np = {.start = 0xf0000000, .end = 0xf0000fff, .name = nullptr,
                          .flags = orvek::IORESOURCE_MEM | orvek::IORESOURCE_MEM_NONPOSTED};
    log.clear();
    // -ENOMEM rather than -EBUSY: this range is free, and it is the mapping that fails, after the
    // region was requested.
    EXPECT_EQ(orvek::PTR_ERR(orvek::devm_ioremap_resource(&other, &np)), -ENOMEM);
    EXPECT_NE(log.text().find("other: ioremap failed for resource "), std::string::npos) << log.text();
    // The claim of dev is the only child left. A leftover claim on 0xf0000000 would give the child
    // a sibling, whichever of the two came first.
    EXPECT_EQ(orvek::iomem_resource.child->sibling, nullptr);  // the region was released again

    orvek::devres_release_all(&other);
    orvek::devres_release_all(&dev);
    EXPECT_EQ(orvek::iomem_resource.child, nullptr);
}

// With one address cell and one size cell, reg holds two big-endian pairs: 0xffe03000 with length
// 0x100 and 0xffe04000 with length 0x20.
TEST(Devm, OfIomap)
{
    static const unsigned char one[4] = {0, 0, 0, 1};
    static const unsigned char reg[16] = {0xff, 0xe0, 0x30, 0x00, 0, 0, 0x01, 0x00,
                                          0xff, 0xe0, 0x40, 0x00, 0, 0, 0x00, 0x20};
    orvek::property size_cells = {"#size-cells", 4, one, nullptr};
    // The properties form a list through their last member, so size_cells has to exist first. Both
    // sit on the parent, whose cell counts say how the child's reg is split.
    orvek::property addr_cells = {"#address-cells", 4, one, &size_cells};
    orvek::device_node soc = {.name = "soc", .node_name = "soc@ffe00000", .properties = &addr_cells};
    orvek::property regp = {"reg", 16, reg, nullptr};
    orvek::device_node node = {.name = "gpio", .node_name = "gpio@ffe03000", .properties = &regp, .parent = &soc};
    orvek::device dev{};
    libtest::init_device(&dev, "ffe03000.gpio");

    orvek::resource_size_t size = 0;
    void* m = orvek::devm_of_iomap(&dev, &node, 1, &size);
    ASSERT_FALSE(orvek::IS_ERR_OR_NULL(m));
    EXPECT_EQ(size, 0x20u);
    EXPECT_STREQ(orvek::iomem_resource.child->name, "ffe03000.gpio gpio@ffe03000");
    EXPECT_EQ(orvek::iomem_resource.child->start, 0xffe04000u);
    EXPECT_EQ(orvek::PTR_ERR(orvek::devm_of_iomap(&dev, &node, 2, nullptr)), -EINVAL);
    orvek::devres_release_all(&dev);
    EXPECT_EQ(orvek::iomem_resource.child, nullptr);
}

// Counts are in words, not bytes: three 32-bit words leave dev[3] at 0, and two 64-bit ones cover
// all 16 bytes of src.
TEST(IoCopy, Words)
{
    uint32_t src[4] = {1, 2, 3, 4}, dev[4] = {}, back[4] = {};
    orvek::__iowrite32_copy(dev, src, 3);
    EXPECT_EQ(dev[2], 3u);
    EXPECT_EQ(dev[3], 0u);
    orvek::__ioread32_copy(back, dev, 2);
    EXPECT_EQ(back[1], 2u);
    EXPECT_EQ(back[2], 0u);
    orvek::__iowrite64_copy(dev, src, 2);
    EXPECT_EQ(dev[3], 4u);
}

// Ranges stay registered for the boot: the case has a process of its own.
TEST(LogicPio, Registry)
{
    if (test_support::ran_in_own_process())
        return;
    // Never read: their addresses serve as distinct node identities.
    int node_a, node_b, node_c, node_d;
    auto fw = [](int* p) { return reinterpret_cast<orvek::fwnode_handle*>(p); };
    orvek::logic_pio_range a = {.fwnode = fw(&node_a), .hw_start = 0x80000000, .size = 0x10000,
                                .flags = orvek::LOGIC_PIO_CPU_MMIO};
    orvek::logic_pio_range a2 = a;
    // Ends at 0x7fffffff, directly below range a. It shares no address with a and is still refused
    // with -EFAULT.
    orvek::logic_pio_range touching = {.fwnode = fw(&node_c), .hw_start = 0x7ffff000, .size = 0x1000,
                                       .flags = orvek::LOGIC_PIO_CPU_MMIO};
    orvek::logic_pio_range b = {.fwnode = fw(&node_b), .hw_start = 0x90000000, .size = 0x1000,
                                .flags = orvek::LOGIC_PIO_CPU_MMIO};
    orvek::logic_pio_range bad = {.fwnode = fw(&node_d), .hw_start = 0, .size = 0x10, .flags = 7};
    orvek::logic_pio_range indirect = {.fwnode = fw(&node_d), .hw_start = 0, .size = 0x10,
                                       .flags = orvek::LOGIC_PIO_INDIRECT};
    EXPECT_EQ(orvek::logic_pio_register_range(nullptr), -EINVAL);
    EXPECT_EQ(orvek::logic_pio_register_range(&indirect), -EINVAL);  // no host operations
    EXPECT_EQ(orvek::logic_pio_register_range(&bad), -EINVAL);
    EXPECT_EQ(orvek::logic_pio_register_range(&a), 0);
    EXPECT_EQ(orvek::logic_pio_register_range(&a2), -EEXIST);
    EXPECT_EQ(orvek::logic_pio_register_range(&touching), -EFAULT);
    EXPECT_EQ(orvek::logic_pio_register_range(&b), 0);
    EXPECT_EQ(a.io_start, 0u);
    // Tokens are handed out one range after the other: a takes 0 to 0xffff, so b starts at
    // 0x10000.
    EXPECT_EQ(b.io_start, 0x10000u);
    EXPECT_EQ(orvek::find_io_range_by_fwnode(fw(&node_b)), &b);
    EXPECT_EQ(orvek::find_io_range_by_fwnode(fw(&node_c)), nullptr);
    // 0x10010 lies 0x10 into b, which gives 0x90000000 + 0x10; 0x20 lies in a.
    EXPECT_EQ(orvek::logic_pio_to_hwaddr(0x10010), 0x90000010u);
    EXPECT_EQ(orvek::logic_pio_to_hwaddr(0x20), 0x80000020u);

    libtest::log_capture log;
    EXPECT_EQ(orvek::logic_pio_to_hwaddr(0x20000), ~0u);
    EXPECT_NE(log.text().find("LOGIC PIO: PIO entry token 0x20000 invalid\n"), std::string::npos) << log.text();
    log.clear();
    // The address lies inside a, but a is a CPU_MMIO range and this translation refuses it; the
    // indirect range below is accepted.
    EXPECT_EQ(orvek::logic_pio_trans_hwaddr(fw(&node_a), 0x80000010, 4), ~0ul);
    EXPECT_EQ(log.text(), "LOGIC PIO: IO range not found or invalid\n");

    static const orvek::logic_pio_host_ops ops = {};
    indirect.ops = &ops;
    // The range refused above for having no operations is accepted once ops is set.
    EXPECT_EQ(orvek::logic_pio_register_range(&indirect), 0);
    EXPECT_EQ(orvek::logic_pio_trans_hwaddr(fw(&node_d), 0x4, 4), indirect.io_start + 4);
    log.clear();
    EXPECT_EQ(orvek::logic_pio_trans_hwaddr(fw(&node_d), 0x4, 0x100), ~0ul);
    EXPECT_NE(log.text().find("cannot fit in IO range size"), std::string::npos);
}

}  // namespace
