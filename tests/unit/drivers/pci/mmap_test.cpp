// BARs mapped into an address space (the pages, their protection, the
// bounds in whole pages) and the managed mapping of a configuration-space
// window with its region claim.
#include "pci_support.h"

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ioport.h>
#include <orvek/pte.h>

#include "mm/vma/vma_support.h"

using namespace orvek;
using namespace pci_test;

namespace {

constexpr unsigned long A = 0x10000000;
constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long SHARED_RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_SHARED | VM_MAYSHARE;

// Builds a fresh root bus for each test with one function at 00:01.0 that has three BARs: 16 KiB
// of memory, 256 bytes of memory and 256 bytes of I/O. It sits on the fixture that supplies the
// address space mm, so a test can map a BAR and then read the page table entries back.
class PciMmap : public vma_test::MmTest {
protected:
    topology t;
    host_ctx ctx;
    pci_bus* bus = nullptr;
    // The windows are members because the bus refers to them until TearDown removes it.
    resource mem = {0x80000000, 0x8fffffff, "host mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    resource io = {0x1000, 0xffff, "host io", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
    pci_dev* d = nullptr;

    void SetUp() override
    {
        vma_test::MmTest::SetUp();
        // This is global state, so it is reset before each scan.
        pci_flags = 0;
        ctx.root = t.root;
        host_pci_function* f = t.function(t.root, PCI_DEVFN(1, 0), 0x1af4, 0x1000, 0x02000000);
        host_pci_set_bar(f, 0, 16 * 1024, 0);
        host_pci_set_bar(f, 1, 256, 0);
        host_pci_set_bar(f, 2, 256, HOST_PCI_BAR_IO);
        bus = make_root_windows(&ctx, {&mem, &io});
        ASSERT_NE(bus, nullptr);
        pci_scan_child_bus(bus);
        // The order matters: the scan finds the BARs, this step gives them addresses from the two
        // windows, and only then are the devices added.
        pci_assign_unassigned_root_bus_resources(bus);
        pci_bus_add_devices(bus);
        d = pci_get_slot(bus, PCI_DEVFN(1, 0));
        ASSERT_NE(d, nullptr);
    }
    void TearDown() override
    {
        // The reference taken by pci_get_slot is dropped before the bus goes, and the address
        // space is torn down last, the reverse of SetUp.
        pci_dev_put(d);
        remove_root(bus);
        vma_test::MmTest::TearDown();
    }
    // An address without a page table reads as 0, the same as an empty entry, so tests can compare
    // with 0 in both cases.
    pte_t pte(unsigned long addr)
    {
        pte_t* p = pte_of(mm, addr);
        return p ? *p : 0;
    }
};

// One mapping request: pgoff and pages are counted in whole pages, with pgoff relative to the
// BAR's start, and result is the expected return value.
struct map_case {
    const char* name;
    int bar;
    unsigned long pgoff, pages;
    int wc;
    int result;
    unsigned long first_page;  // of the BAR's start, for a mapping made
};

class PciMmapRange : public PciMmap, public ::testing::WithParamInterface<map_case> {};

TEST_P(PciMmapRange, PagesInsideTheBarAreMappedUncached)
{
    const map_case& c = GetParam();
    bool is_io = pci_resource_flags(d, c.bar) & IORESOURCE_IO;
    vm_area_struct* vma = add_vma(A, A + c.pages * P, SHARED_RW);
    vma->vm_pgoff = c.pgoff;
    EXPECT_EQ(c.result, pci_mmap_resource_range(d, c.bar, vma, is_io ? pci_mmap_io : pci_mmap_mem, c.wc));
    if (c.result) {
        EXPECT_EQ(0u, pte(A)) << "nothing mapped";
        return;
    }
    // The shift drops any offset within the page, so a BAR of 256 bytes is checked by the page
    // that holds it.
    unsigned long start = static_cast<unsigned long>(pci_resource_start(d, c.bar) >> PAGE_SHIFT);
    // For "Tail", pgoff 1 with three pages must give the BAR's pages 1, 2 and 3, so entry i is
    // compared with start + 1 + i.
    for (unsigned long i = 0; i < c.pages; i++) {
        pte_t e = pte(A + i * P);
        EXPECT_EQ(start + c.first_page + i, pte_pfn(e)) << i;
        // Write-combining changes only the guarded bit; the mapping is uncached either way.
        EXPECT_NE(0u, e & _PAGE_NO_CACHE);
        EXPECT_EQ(!c.wc, (e & _PAGE_GUARDED) != 0) << "guarded unless write-combining";
    }
    ASSERT_NE(nullptr, vma->vm_ops);
    EXPECT_EQ(&generic_access_phys, vma->vm_ops->access) << "debuggers read through the physical address";
}

// BAR 0 has four pages, so offset 1 with four pages needs five and is refused. In "WrappingOffset"
// the sum ~0ul + 2 wraps round to 1, which a plain comparison of the sum with the BAR's size would
// accept.
INSTANTIATE_TEST_SUITE_P(
    Cases, PciMmapRange,
    ::testing::Values(map_case{"WholeBar", 0, 0, 4, 0, 0, 0}, map_case{"WriteCombining", 0, 0, 4, 1, 0, 0},
                      map_case{"Tail", 0, 1, 3, 0, 0, 1}, map_case{"PastTheEnd", 0, 1, 4, 0, -EINVAL, 0},
                      map_case{"OffsetPastTheEnd", 0, 4, 1, 0, -EINVAL, 0},
                      map_case{"WrappingOffset", 0, ~0ul, 2, 0, -EINVAL, 0},
                      // A BAR smaller than a page still has one page.
                      map_case{"SmallBar", 1, 0, 1, 0, 0, 0}, map_case{"SmallBarTwoPages", 1, 0, 2, 0, -EINVAL, 0},
                      // The platform gives an I/O BAR's page.
                      map_case{"IoBar", 2, 0, 1, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A configuration window mapped for a device: the region claimed under the
// device's name, released with the device's managed resources.
TEST_F(PciMmap, ACfgResourceIsClaimedMappedAndReleasedWithTheDevice)
{
    device* dev = &d->dev;
    // This range lies outside the host window, which ends at 0x8fffffff, so it cannot clash with
    // the BARs.
    resource cfg = {0xa0000000, 0xa00fffff, "config", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    console_capture log;
    void __iomem* base = devm_pci_remap_cfg_resource(dev, &cfg);
    ASSERT_FALSE(IS_ERR(base)) << PTR_ERR(base);
    ASSERT_NE(nullptr, base);
    // The claim is looked for among the direct children of iomem_resource, by its start address.
    resource* claim = nullptr;
    for (resource* r = iomem_resource.child; r; r = r->sibling)
        if (r->start == cfg.start)
            claim = r;
    ASSERT_NE(nullptr, claim);
    EXPECT_EQ(cfg.end, claim->end);
    EXPECT_STREQ("0000:00:01.0 config", claim->name);

    // The same window again is taken.
    void __iomem* again = devm_pci_remap_cfg_resource(dev, &cfg);
    // The failure comes back as an error pointer, not as null, and the first claim stays in place.
    EXPECT_EQ(-EBUSY, PTR_ERR(again));
    EXPECT_TRUE(log.has("0000:00:01.0: can't request region for resource [mem 0xa0000000-0xa00fffff]"))
        << log_text;

    // Without a name the device's own; not memory, or none: refused.
    resource unnamed = {0xa0100000, 0xa0100fff, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    EXPECT_FALSE(IS_ERR(devm_pci_remap_cfg_resource(dev, &unnamed)));
    bool found = false;
    for (resource* r = iomem_resource.child; r; r = r->sibling)
        if (r->start == unnamed.start)
            found = r->name && std::string(r->name) == "0000:00:01.0";
    EXPECT_TRUE(found);
    resource ports = {0x2000, 0x20ff, "ports", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(-EINVAL, PTR_ERR(devm_pci_remap_cfg_resource(dev, &ports)));
    EXPECT_EQ(-EINVAL, PTR_ERR(devm_pci_remap_cfg_resource(dev, nullptr)));
    // The I/O resource and the null one each log this message; the busy window above logs a
    // different one.
    EXPECT_EQ(2u, log.count("invalid resource")) << log_text;

    // Both successful mappings belong to the device, so this one call must give up both regions.
    // The pointer in base is not to be used after it.
    devres_release_all(dev);
    for (resource* r = iomem_resource.child; r; r = r->sibling) {
        EXPECT_NE(cfg.start, r->start) << "released with the device";
        EXPECT_NE(unnamed.start, r->start);
    }
}

}  // namespace
