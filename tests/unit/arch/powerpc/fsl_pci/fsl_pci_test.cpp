// The Freescale host controllers against the host platform's model: the
// bridges' set-up (domains, windows, ATMUs, PCICSRBAR, inbound windows),
// indirect configuration access with its flags, the PCIe link, the
// boot-time scan with renumbered buses, the survey's legacy regions, the
// INTx list, legacy I/O, the I/O base call and the machine-check fix-up.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"
#include "support/own_process.h"

#include <orvek/arch/fsl_pci.h>
#include <orvek/arch/pci-bridge.h>
#include <orvek/arch/ptrace.h>
#include <orvek/arch/swiotlb.h>
#include <orvek/console.h>
#include <orvek/errno.h>
#include <orvek/host/pci_model.h>
#include <orvek/host/platform.h>
#include <orvek/io.h>
#include <orvek/irqdomain.h>
#include <orvek/mm_types.h>
#include <orvek/of.h>
#include <orvek/of_platform.h>
#include <orvek/pci.h>

// The tree's RAM: 256 MB.
namespace orvek {
unsigned long host_ram_size = 256ul << 20;
}

using namespace orvek;

namespace {

std::string log_text;
void capture(console*, const char* text, unsigned len) { log_text.append(text, len); }
console cap = {"fslcap", capture, CON_ENABLED, 0, nullptr};

// The PCI controller's I/O window: each port reads its low byte, writes are
// recorded.
struct io_space {
    std::vector<std::pair<u32, u32>> writes;
} io;
u32 io_read(void*, u32 offset, unsigned size)
{
    u32 v = 0;
    for (unsigned i = 0; i < size; i++)
        v = (v << 8) | ((offset + i) & 0xff);
    return v;
}
void io_write(void*, u32 offset, unsigned, u32 value) { io.writes.emplace_back(offset, value); }
constexpr host_mmio_ops io_ops = {io_read, io_write};

host_fsl_pci pci_model, pcie_model;
host_pci_function bridge17, eth, ser, upstream, downstream, nvme;
pci_controller* pci_hose;
pci_controller* pcie_hose;
irq_domain* intx_domain;

void fn(host_pci_function* f, host_pci_segment* seg, unsigned devfn, u16 vendor, u16 device, u32 class_rev, u8 hdr)
{
    host_pci_function_init(f, vendor, device, class_rev, hdr);
    seg->fn[devfn] = f;
}

pci_controller* hose_of(const char* path)
{
    return pci_find_hose_for_OF_device(of_find_node_by_path(path));
}

// The suite's set-up is the board's: the controllers, their platform devices
// and the boot-time scan, once in a boot; the cases look at what it made and
// change it. Each case runs in a process of its own, where the set-up runs
// (the program's own process only starts the copies).
class FslPci : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        if (!std::getenv(test_support::OWN_PROCESS_ENV))
            return;
        register_console(&cap);
        ASSERT_EQ(0, host_fsl_pci_init(&pci_model, 0xe0008000, false));
        ASSERT_EQ(0, host_fsl_pci_init(&pcie_model, 0xe0009000, true));
        ASSERT_EQ(0, host_mmio_register(0xe2000000, 0x1000000, &io_ops, &io));

        // The PCI controller: a bridge at slot 17 with two devices behind it.
        host_pci_segment* bus0 = host_fsl_pci_devices(&pci_model);
        static host_pci_segment behind17;
        bridge17.secondary = &behind17;
        fn(&bridge17, bus0, PCI_DEVFN(17, 0), 0x1b36, 0x0001, 0x06040000, 1);
        fn(&eth, &behind17, PCI_DEVFN(1, 0), 0x8086, 0x100e, 0x02000003, 0);
        host_pci_set_bar(&eth, 0, 0x20000, 0);
        host_pci_put(&eth, PCI_INTERRUPT_PIN, 1, 1);
        host_pci_put(&eth, PCI_INTERRUPT_LINE, 1, 5);
        fn(&ser, &behind17, PCI_DEVFN(2, 0), 0x10ec, 0x8139, 0x02000020, 0);
        host_pci_set_bar(&ser, 0, 0x100, HOST_PCI_BAR_IO);
        host_pci_put(&ser, PCI_INTERRUPT_PIN, 1, 2);
        host_pci_put(&ser, PCI_INTERRUPT_LINE, 1, 5);

        // The PCIe controller: a switch with an NVMe controller.
        host_pci_segment* below = host_fsl_pci_devices(&pcie_model);
        static host_pci_segment sw_up, sw_down;
        upstream.secondary = &sw_up;
        fn(&upstream, below, 0, 0x104c, 0x8232, 0x06040002, 1);
        host_pci_add_pcie_cap(&upstream, PCI_EXP_TYPE_UPSTREAM, 0, false, 0);
        downstream.secondary = &sw_down;
        fn(&downstream, &sw_up, 0, 0x104c, 0x8233, 0x06040002, 1);
        host_pci_add_pcie_cap(&downstream, PCI_EXP_TYPE_DOWNSTREAM, 0, false, 0);
        fn(&nvme, &sw_down, 0, 0x1b36, 0x0010, 0x01080202, 0);
        host_pci_add_pcie_cap(&nvme, PCI_EXP_TYPE_ENDPOINT, 0, false, 0);
        host_pci_set_bar(&nvme, 0, 0x4000, HOST_PCI_BAR_MEM64);
        host_pci_put(&nvme, PCI_INTERRUPT_PIN, 1, 1);
        host_pci_put(&nvme, PCI_INTERRUPT_LINE, 1, 0xff);

        // The interrupt lines map in a default domain, as the MPIC's is on
        // the board.
        intx_domain = irq_domain_add_linear(nullptr, 64, &irq_domain_simple_ops, nullptr);
        ASSERT_NE(intx_domain, nullptr);
        irq_set_default_host(intx_domain);

        // As the board's set-up does: the primary bridge, the controllers'
        // platform devices, then the boot-time scan.
        log_text.clear();
        fsl_pci_assign_primary();
        for (const char* path : {"/pci@e0008000", "/pcie@e0009000"})
            ASSERT_NE(nullptr, of_platform_device_create(of_find_node_by_path(path), nullptr, nullptr)) << path;
        pci_hose = hose_of("/pci@e0008000");
        pcie_hose = hose_of("/pcie@e0009000");
        ASSERT_NE(pci_hose, nullptr) << log_text;
        ASSERT_NE(pcie_hose, nullptr) << log_text;
        pcibios_init();
    }

    static bool logged(const std::string& s) { return log_text.find(s) != std::string::npos; }
};

TEST_F(FslPci, BridgesGetTheirDomainsAndWindows)
{
    if (test_support::ran_in_own_process())
        return;
    EXPECT_TRUE(logged("Found FSL PCI host bridge at 0x00000000e0008000. Firmware bus number: 0->255")) << log_text;
    EXPECT_TRUE(logged("PCI host bridge /pci@e0008000 (primary) ranges:")) << log_text;
    EXPECT_TRUE(logged("PCI host bridge /pcie@e0009000  ranges:")) << log_text;
    EXPECT_EQ(3, pci_hose->global_number);
    EXPECT_EQ(0, pcie_hose->global_number) << "domain 3 is taken: the first free one";
    EXPECT_TRUE(logged("Can't get bus-range for /pcie@e0009000, assume bus 0")) << log_text;

    // The 64 MB I/O window is mapped as 16 MB; the second I/O range and the
    // fourth memory range are skipped.
    EXPECT_EQ(0x1000000u, resource_size(&pci_hose->io_resource));
    EXPECT_EQ(0xe2000000u, pci_hose->io_phys_base);
    EXPECT_EQ(isa_io_base, reinterpret_cast<unsigned long>(pci_hose->io_virt_base)) << "the primary's";
    EXPECT_TRUE(logged("  IO 0x00000000e7100000..0x00000000e710ffff -> 0x0000000000010000\n \\--> Skipped (too many) !"))
        << log_text;
    EXPECT_TRUE(logged(" MEM 0x00000000d4000000..0x00000000d4ffffff -> 0x00000000d4000000 \n \\--> Skipped (too many) !"))
        << log_text;
    EXPECT_TRUE(logged(" MEM 0x00000000d2000000..0x00000000d2ffffff -> 0x00000000d2000000 Prefetch")) << log_text;
    // The primary's window at PCI address 0 gives the ISA memory base; a
    // secondary's would only while it is unset.
    EXPECT_EQ(0xd8000000u, isa_mem_base);
    EXPECT_EQ(0xd0000000u, pcie_hose->low_mem_phys);
    EXPECT_EQ(0xd0000000u, pcie_hose->mem_offset[1]);
}

TEST_F(FslPci, OutboundWindowsCoverEachMemoryWindowInPowersOfTwo)
{
    if (test_support::ran_in_own_process())
        return;
    // 512 MB at 0x80000000: one window.
    EXPECT_EQ(0x80000u, pci_model.pow[1][0]);
    EXPECT_EQ(0x80000u, pci_model.pow[1][2]);
    EXPECT_EQ(0x8004401cu, pci_model.pow[1][4]);
    // 16 MB at PCI address 0, then the I/O window: 16 MB of ports from 0.
    EXPECT_EQ(0u, pci_model.pow[2][0]);
    EXPECT_EQ(0xd8000u, pci_model.pow[2][2]);
    EXPECT_EQ(0x80044017u, pci_model.pow[2][4]);
    EXPECT_EQ(0u, pci_model.pow[3][0]);
    EXPECT_EQ(0xe2000u, pci_model.pow[3][2]);
    EXPECT_EQ(0x80088017u, pci_model.pow[3][4]);
    EXPECT_EQ(0u, pci_model.pow[4][4]);

    // 768 MB: 512 MB and 256 MB; then 16 MB at PCI 0, a prefetchable 16 MB,
    // and no window left for I/O.
    EXPECT_EQ(0x8004401cu, pcie_model.pow[1][4]);
    EXPECT_EQ(0xa0000u, pcie_model.pow[1][2]);
    EXPECT_EQ(0x8004401bu, pcie_model.pow[2][4]);
    EXPECT_EQ(0xc0000u, pcie_model.pow[2][2]);
    EXPECT_EQ(0xd0000u, pcie_model.pow[3][2]);
    EXPECT_EQ(0u, pcie_model.pow[3][0]);
    EXPECT_EQ(0x80044017u, pcie_model.pow[3][4]);
    EXPECT_EQ(0x90044017u, pcie_model.pow[4][4]);
    EXPECT_TRUE(logged("Ran out of outbound PCI ATMUs for IO resource")) << log_text;
}

TEST_F(FslPci, InboundWindowsCoverRamAndTheRegistersSitAtTheTop)
{
    if (test_support::ran_in_own_process())
        return;
    EXPECT_TRUE(logged("/pci@e0008000: PCICSRBAR @ 0xfff00000")) << log_text;
    EXPECT_EQ(0xfff00000u, host_pci_get(&pci_model.root, PCI_BASE_ADDRESS_0, 4));
    EXPECT_TRUE(logged("setup_pci_atmu: end of DRAM 10000000")) << log_text;
    // 256 MB of RAM below the outbound windows: one 256 MB window each,
    // at the last index (3 on PCI, 2 on a PCIe controller of 2.2 or later).
    EXPECT_EQ(0xa0f5501bu, pci_model.piw[3][4]);
    EXPECT_EQ(0xa0f5501bu, pcie_model.piw[2][4]);
    EXPECT_EQ(0u, pcie_model.piw[1][4]) << "no 64-bit window";
    EXPECT_FALSE(logged("Setup 64-bit PCI DMA window"));
    EXPECT_EQ(0x10000000u, pcie_hose->dma_window_size);
    EXPECT_EQ(0u, platform_bounce_needed);
}

TEST_F(FslPci, TheScanNumbersTheSecondControllerAfterTheFirst)
{
    if (test_support::ran_in_own_process())
        return;
    EXPECT_EQ(0, pci_hose->first_bus);
    EXPECT_EQ(1, pci_hose->last_bus);
    EXPECT_EQ(2, pcie_hose->first_bus);
    EXPECT_EQ(5, pcie_hose->last_bus);
    EXPECT_EQ(1, bridge17.cfg[PCI_SECONDARY_BUS]);
    EXPECT_EQ(3, pcie_model.root.cfg[PCI_SECONDARY_BUS]);
    EXPECT_EQ(4, upstream.cfg[PCI_SECONDARY_BUS]);
    EXPECT_EQ(5, downstream.cfg[PCI_SUBORDINATE_BUS]);
    EXPECT_TRUE(logged("pci 0000:05:00.0: [1b36:0010] type 00 class 0x010802")) << log_text;
    EXPECT_TRUE(logged("pci 0003:01:01.0: [8086:100e] type 00 class 0x020000")) << log_text;
    // The PCIe root complex's class is corrected to a bridge's by the early
    // quirk, and the controller's own agent BARs are hidden.
    pci_dev* rc = pci_get_domain_bus_and_slot(0, 2, 0);
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(0x060400u, rc->class_);
    pci_dev_put(rc);
    pci_dev* host = pci_get_domain_bus_and_slot(3, 0, 0);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(0u, host->resource[0].flags);
    pci_dev_put(host);
    // BARs firmware left at 0 are assigned by the survey, in the window of
    // the bridge above and written back.
    pci_dev* e = pci_get_domain_bus_and_slot(3, 1, PCI_DEVFN(1, 0));
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->resource[0].flags & IORESOURCE_UNSET);
    EXPECT_EQ(0x1ffffu, e->resource[0].end - e->resource[0].start);
    ASSERT_NE(nullptr, e->resource[0].parent);
    EXPECT_EQ(&e->bus->self->resource[PCI_BRIDGE_MEM_WINDOW], e->resource[0].parent);
    pci_dev_put(e);
}

TEST_F(FslPci, TheSurveyReservesTheLegacyRegions)
{
    if (test_support::ran_in_own_process())
        return;
    resource* r = pci_hose->io_resource.child;
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ("Legacy IO", r->name);
    EXPECT_EQ(0xfffu, r->end - r->start);
    // VGA memory lies in the window at PCI address 0.
    resource* vga = pci_hose->mem_resources[1].child;
    ASSERT_NE(vga, nullptr);
    EXPECT_STREQ("Legacy VGA memory", vga->name);
    EXPECT_EQ(0xd80a0000u, vga->start);
    EXPECT_EQ(0xd80bffffu, vga->end);
}

TEST_F(FslPci, DevicesSharingAnInterruptLineShareOneMapping)
{
    if (test_support::ran_in_own_process())
        return;
    pci_dev* a = pci_get_domain_bus_and_slot(3, 1, PCI_DEVFN(1, 0));
    pci_dev* b = pci_get_domain_bus_and_slot(3, 1, PCI_DEVFN(2, 0));
    pci_dev* n = pci_get_domain_bus_and_slot(0, 5, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_NE(0u, a->irq);
    EXPECT_EQ(a->irq, b->irq);
    EXPECT_EQ(0u, n->irq) << "line 255 is no interrupt";
    pci_dev_put(a);
    pci_dev_put(b);
    pci_dev_put(n);
}

TEST_F(FslPci, IndirectAccessBuildsTheAddressWordFromItsFlags)
{
    if (test_support::ran_in_own_process())
        return;
    // A scratch controller over the PCIe model's registers.
    pci_controller hose = {};
    setup_indirect_pci(&hose, 0xe0009000, 0xe0009004, PPC_INDIRECT_TYPE_BIG_ENDIAN);
    const struct {
        u32 flags;
        u8 bus;
        unsigned devfn;
        int offset;
        u32 word;
    } table[] = {
        {PPC_INDIRECT_TYPE_SET_CFG_TYPE | PPC_INDIRECT_TYPE_EXT_REG, 1, 0, 0x100, 0x81010001},
        {PPC_INDIRECT_TYPE_EXT_REG, 1, 0x08, 0x244, 0x82010844},
        {0, 0, 0x10, 0x3e, 0x8000103c},
    };
    for (const auto& e : table) {
        hose.indirect_type = PPC_INDIRECT_TYPE_BIG_ENDIAN | e.flags;
        u32 v;
        EXPECT_EQ(0, __indirect_read_config(&hose, e.bus, e.devfn, e.offset, 4, &v));
        EXPECT_EQ(e.word, pcie_model.cfg_addr) << std::hex << e.word;
    }
    // A write of the primary bus register keeps its low byte 0.
    u32 saved = host_pci_get(&pcie_model.root, PCI_PRIMARY_BUS, 4);
    hose.indirect_type = PPC_INDIRECT_TYPE_BIG_ENDIAN | PPC_INDIRECT_TYPE_SURPRESS_PRIMARY_BUS;
    pci_bus fake = {};
    fake.sysdata = &hose;
    fake.number = 0;
    EXPECT_EQ(0, indirect_write_config(&fake, 0, PCI_PRIMARY_BUS, 4, 0x00010203));
    EXPECT_EQ(0x00010200u, host_pci_get(&pcie_model.root, PCI_PRIMARY_BUS, 4));
    host_pci_put(&pcie_model.root, PCI_PRIMARY_BUS, 4, saved);
    // Without a link only the root complex is there.
    hose.indirect_type = PPC_INDIRECT_TYPE_BIG_ENDIAN | PPC_INDIRECT_TYPE_NO_PCIE_LINK;
    u32 v;
    EXPECT_EQ(PCIBIOS_DEVICE_NOT_FOUND, __indirect_read_config(&hose, 1, 0, 0, 4, &v));
    EXPECT_EQ(PCIBIOS_DEVICE_NOT_FOUND, __indirect_read_config(&hose, 0, 8, 0, 4, &v));
    EXPECT_EQ(0, __indirect_read_config(&hose, 0, 0, 0, 4, &v));
    EXPECT_EQ(0x00701957u, v);
}

// Legacy mappings far into the page-offset range: the offset and its sums
// are computed whole, so a range that lies past the I/O window or the low
// memory never wraps back into them.
TEST_F(FslPci, LegacyMappingsFarOutAreRefused)
{
    if (test_support::ran_in_own_process())
        return;
    pci_bus* bus = pci_hose->root_bus;
    ASSERT_EQ(pci_hose->low_mem_size, 0x1000000u);
    vm_area_struct vma{};
    vma.vm_start = 0x10000000;
    vma.vm_end = 0x10002000;
    vma.vm_pgoff = 0xffffe;  // 8 KiB below 4 GiB: the end wraps to 0 in 32 bits
    EXPECT_EQ(-ENXIO, pci_mmap_legacy_page_range(bus, &vma, 0)) << "legacy I/O";
    vma.vm_pgoff = 0xfffff;
    // Memory that does not exist: a private mapping is left as it is.
    EXPECT_EQ(0, pci_mmap_legacy_page_range(bus, &vma, 1)) << "legacy memory";
    EXPECT_EQ(vma.vm_pgoff, 0xfffffu) << "nothing mapped";
}

// A node with no domain property and no "pci" alias asks for the low 16
// bits of its second "reg" cell, whatever its top bit.
TEST_F(FslPci, TheDomainComesFromTheLow16BitsOfTheRegCell)
{
    if (test_support::ran_in_own_process())
        return;
    static const be32 reg[] = {cpu_to_be32(0), cpu_to_be32(0xe0018000), cpu_to_be32(0), cpu_to_be32(0x1000)};
    static property reg_prop = {"reg", sizeof reg, reg, nullptr, {}};
    device_node* np = of_find_node_by_path("/of-scan");
    ASSERT_NE(np, nullptr);
    ASSERT_EQ(0, of_add_property(np, &reg_prop));
    pci_controller* hose = pcibios_alloc_controller(np);
    ASSERT_NE(hose, nullptr);
    EXPECT_EQ(hose->global_number, 0x8000);
    pcibios_free_controller(hose);
}

// A root bus window that no resource can take is cleared, and the warning
// names it by its number among the bus's windows: the four fixed slots
// (empty on a root bus), then the listed ones from 4.
TEST_F(FslPci, AWindowThatCannotBePlacedIsReportedByItsNumber)
{
    if (test_support::ran_in_own_process())
        return;
    static resource busy = {.start = 0x3f000000, .end = 0x3f0fffff, .name = "busy", .flags = IORESOURCE_MEM};
    ASSERT_EQ(0, request_resource(&iomem_resource, &busy));
    static resource window = {.start = 0x3f080000, .end = 0x3f17ffff, .name = "window", .flags = IORESOURCE_MEM};
    pci_bus bus{};
    INIT_LIST_HEAD(&bus.resources);
    INIT_LIST_HEAD(&bus.children);
    pci_bus_add_resource(&bus, &window, 0);
    log_text.clear();
    pcibios_allocate_bus_resources(&bus);
    EXPECT_TRUE(logged("PCI: Cannot allocate resource region 4 of PCI bridge 0, will remap")) << log_text;
    EXPECT_EQ(window.flags, 0ul);
}

// On the SoCs whose PCI controllers stream wrongly, a conventional PCI
// controller is told not to (register 0x44 bit 0x400); a PCI-X one is not.
TEST_F(FslPci, StreamingIsDisabledOnlyOnPciControllersWithoutPciX)
{
    if (test_support::ran_in_own_process())
        return;
    platform_device* pdev = of_find_device_by_node(of_find_node_by_path("/pci@e0008000"));
    ASSERT_NE(pdev, nullptr);
    host_cpu_svr = 0x80310000;
    host_pci_put(&pci_model.root, 0x44, 4, 0);
    ASSERT_EQ(0, fsl_pci_probe(pdev));
    EXPECT_EQ(host_pci_get(&pci_model.root, 0x44, 4) & 0x400u, 0x400u) << "conventional PCI";

    const u8 pcix_body[6] = {};
    ASSERT_NE(0, host_pci_add_cap(&pci_model.root, PCI_CAP_ID_PCIX, pcix_body, sizeof pcix_body));
    host_pci_put(&pci_model.root, 0x44, 4, 0);
    ASSERT_EQ(0, fsl_pci_probe(pdev));
    EXPECT_EQ(host_pci_get(&pci_model.root, 0x44, 4) & 0x400u, 0u) << "PCI-X";
}

// Without an ISA bridge, the node the alias "pci0" names is primary.
TEST_F(FslPci, ThePci0AliasNamesThePrimaryBridge)
{
    if (test_support::ran_in_own_process())
        return;
    static const char target[] = "/pcie@e0009000";
    static property alias = {"pci0", sizeof target, target, nullptr, {}};
    ASSERT_EQ(0, of_add_property(of_find_node_by_path("/aliases"), &alias));
    fsl_pci_primary = nullptr;
    fsl_pci_assign_primary();
    EXPECT_EQ(fsl_pci_primary, of_find_node_by_path("/pcie@e0009000"));
}

TEST_F(FslPci, TheLinkStateIsCheckedOnEveryPcieRead)
{
    if (test_support::ran_in_own_process())
        return;
    EXPECT_EQ(0, fsl_pcie_check_link(pcie_hose));
    pcie_model.link_up = false;
    EXPECT_EQ(1, fsl_pcie_check_link(pcie_hose));
    pci_dev* n = pci_get_domain_bus_and_slot(0, 5, 0);
    ASSERT_NE(n, nullptr);
    u16 w;
    EXPECT_EQ(PCIBIOS_DEVICE_NOT_FOUND, pci_read_config_word(n, PCI_VENDOR_ID, &w));
    EXPECT_TRUE(pcie_hose->indirect_type & PPC_INDIRECT_TYPE_NO_PCIE_LINK);
    pcie_model.link_up = true;
    EXPECT_EQ(0, pci_read_config_word(n, PCI_VENDOR_ID, &w));
    EXPECT_EQ(0x1b36, w);
    EXPECT_FALSE(pcie_hose->indirect_type & PPC_INDIRECT_TYPE_NO_PCIE_LINK);
    pci_dev_put(n);
}

TEST_F(FslPci, LegacyPortsAreReachedInsideTheIoWindowOnly)
{
    if (test_support::ran_in_own_process())
        return;
    pci_bus* bus = pci_hose->root_bus;
    u32 v = 0;
    EXPECT_EQ(-EINVAL, pci_legacy_read(bus, 0x3f9, &v, 2));
    EXPECT_EQ(1, pci_legacy_read(bus, 0xffffff, &v, 1));
    EXPECT_EQ(0xffu, v);
    EXPECT_EQ(-ENXIO, pci_legacy_read(bus, 0x1000000, &v, 1));
    EXPECT_EQ(-EINVAL, pci_legacy_read(bus, 0x10, &v, 3));
    EXPECT_EQ(4, pci_legacy_read(bus, 0x104, &v, 4));
    EXPECT_EQ(0x07060504u, v) << "little-endian";
    io.writes.clear();
    EXPECT_EQ(1, pci_legacy_write(bus, 0x80, 0xab000000, 1));
    EXPECT_EQ(2, pci_legacy_write(bus, 0x82, 0x1234ffff, 2));
    ASSERT_EQ(2u, io.writes.size());
    EXPECT_EQ(0x80u, io.writes[0].first);
    EXPECT_EQ(0xabu, io.writes[0].second) << "a byte write takes the top byte of the word";
    EXPECT_EQ(0x3412u, io.writes[1].second);
    // The PCIe controller's ports follow the primary's in the port space.
    EXPECT_EQ(pcibios_io_space_offset(pcie_hose), pcie_hose->io_resource.start);
    EXPECT_EQ(0x3f8u, pci_address_to_pio(0xe20003f8));
    EXPECT_EQ(pcibios_io_space_offset(pcie_hose) + 0x10, pci_address_to_pio(0xe7000010));
    EXPECT_EQ(~0ul, pci_address_to_pio(0xe7100000));
}

TEST_F(FslPci, TheIoBaseCallAnswersPerBus)
{
    if (test_support::ran_in_own_process())
        return;
    const struct {
        long which;
        unsigned long bus;
        long result;
    } table[] = {
        {0, 0, 0},
        {1, 0, 0},
        {2, 0, long(0xe2000000u)},
        {3, 1, long(isa_io_base)},
        {4, 0, long(0xd8000000u)},
        {5, 0, -EOPNOTSUPP},
        {0, 3, 2},
        {1, 3, 0},
        {2, 5, long(0xe7000000u)},
        {0, 6, -ENODEV},
    };
    for (const auto& e : table)
        EXPECT_EQ(e.result, ksys_pciconfig_iobase(e.which, e.bus, 0)) << e.which << " bus " << e.bus;
}

TEST_F(FslPci, MachineChecksOfLoadsFromPcieWindowsReadAllOnes)
{
    if (test_support::ran_in_own_process())
        return;
    // lwzux r5,r3,r4; lbzu r6,-4(r7); stw r5,0(r3)
    static u32 code[] = {0x7ca3206e, 0x8cc7fffc, 0x90a30000};
    pt_regs regs = {};
    regs.gpr[3] = 0x1000;
    regs.gpr[4] = 0x20;
    regs.gpr[5] = 0x1234;
    regs.gpr[7] = 0x2000;
    regs.nip = reinterpret_cast<unsigned long>(&code[0]);
    host_cpu_mcar = 0xa0001000;  // inside the PCIe window
    EXPECT_EQ(1, fsl_pci_mcheck_exception(&regs));
    EXPECT_EQ(0xffffffffu, regs.gpr[5]);
    EXPECT_EQ(0x1020u, regs.gpr[3]);
    EXPECT_EQ(reinterpret_cast<unsigned long>(&code[1]), regs.nip);
    EXPECT_EQ(1, fsl_pci_mcheck_exception(&regs));
    EXPECT_EQ(0xffu, regs.gpr[6]);
    EXPECT_EQ(0x1ffcu, regs.gpr[7]);
    // A store is no load to complete.
    EXPECT_EQ(0, fsl_pci_mcheck_exception(&regs));
    EXPECT_EQ(reinterpret_cast<unsigned long>(&code[2]), regs.nip);

    // A bus error outside every PCIe window is a real one: nothing is
    // completed (the PCI controller's windows do not count either).
    regs.nip = reinterpret_cast<unsigned long>(&code[0]);
    regs.gpr[5] = 0x1234;
    for (u32 mcar : {0x10000000u, 0x80001000u}) {
        host_cpu_mcar = mcar;
        EXPECT_EQ(0, fsl_pci_mcheck_exception(&regs)) << std::hex << mcar;
        EXPECT_EQ(0x1234u, regs.gpr[5]);
        EXPECT_EQ(reinterpret_cast<unsigned long>(&code[0]), regs.nip);
    }
    // Nor is one taken in guest state.
    host_cpu_mcar = 0xa0001000;
    regs.msr = 0x10000000;
    EXPECT_EQ(0, fsl_pci_mcheck_exception(&regs));
    host_cpu_mcar = 0;
}

TEST_F(FslPci, DeviceTreeNodesBecomeDevicesWithTheirResources)
{
    if (test_support::ran_in_own_process())
        return;
    const struct {
        u32 addr0;
        int bridge;
        unsigned flags;
    } flags[] = {
        {0x02000010, 0, IORESOURCE_MEM | IORESOURCE_SIZEALIGN},
        {0x03000010, 0, IORESOURCE_MEM | IORESOURCE_MEM_64 | 0x4 | IORESOURCE_SIZEALIGN},
        {0x42000010, 0, IORESOURCE_MEM | IORESOURCE_PREFETCH | 0x8 | IORESOURCE_SIZEALIGN},
        {0x22000010, 0, IORESOURCE_MEM | 0x2 | IORESOURCE_SIZEALIGN},
        {0x01000014, 0, IORESOURCE_IO | 0x1 | IORESOURCE_SIZEALIGN},
        {0x02000030, 0, IORESOURCE_MEM | IORESOURCE_SIZEALIGN | IORESOURCE_READONLY},
        {0x02000030, 1, IORESOURCE_MEM | IORESOURCE_SIZEALIGN},
        {0x00000010, 0, 0},
    };
    for (const auto& e : flags)
        EXPECT_EQ(e.flags, pci_parse_of_flags(e.addr0, e.bridge)) << std::hex << e.addr0;

    pci_bus* bus = pci_hose->root_bus;
    device_node* node = of_find_node_by_path("/of-scan");
    ASSERT_NE(node, nullptr);
    log_text.clear();
    of_rescan_bus(node, bus);
    pci_dev* dev = pci_get_slot(bus, 0x40);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(0x1111, dev->vendor);
    EXPECT_EQ(0x2222, dev->device);
    EXPECT_EQ(0x020000u, dev->class_);
    EXPECT_EQ(5, dev->revision);
    EXPECT_EQ(PCI_HEADER_TYPE_NORMAL, dev->hdr_type);
    EXPECT_EQ(0x80100000u, dev->resource[0].start);
    EXPECT_EQ(0x80100fffu, dev->resource[0].end);
    EXPECT_FALSE(dev->resource[0].flags & IORESOURCE_UNSET) << "assigned-addresses are assigned";

    pci_dev* br = pci_get_slot(bus, 0x48);
    ASSERT_NE(br, nullptr);
    EXPECT_EQ(PCI_HEADER_TYPE_BRIDGE, br->hdr_type);
    EXPECT_EQ(PCI_ROM_ADDRESS1, br->rom_base_reg);
    EXPECT_TRUE(br->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_READONLY);
    EXPECT_TRUE(br->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_UNSET) << "from \"reg\"";
    EXPECT_EQ(0xffffu, br->resource[PCI_ROM_RESOURCE].end - br->resource[PCI_ROM_RESOURCE].start);
    EXPECT_TRUE(br->resource[0].flags & IORESOURCE_IO);
    EXPECT_TRUE(logged("PCI: bad cfg reg num 0x40")) << log_text;
    EXPECT_EQ(nullptr, br->subordinate) << "a 12-byte bus-range";

    EXPECT_EQ(nullptr, pci_get_slot(bus, 0x50)) << "no reg";
    EXPECT_EQ(nullptr, pci_get_slot(bus, 0x58)) << "disabled";

    pci_dev* pb = pci_get_slot(bus, 0x60);
    ASSERT_NE(pb, nullptr);
    ASSERT_NE(pb->subordinate, nullptr);
    EXPECT_EQ(0x30, pb->subordinate->number);
    EXPECT_EQ(0, pb->subordinate->primary);
    // Its windows point at the bridge's; the normal scan of the bus then
    // reads them from the bridge's registers.
    EXPECT_EQ(&pb->resource[PCI_BRIDGE_RESOURCES], pb->subordinate->resource[0]);
    EXPECT_STREQ("PCI Bus 0003:30", pb->subordinate->name);

    // Scanning again creates nothing twice.
    size_t before = list_count_nodes(&bus->devices);
    of_rescan_bus(node, bus);
    size_t after = list_count_nodes(&bus->devices);
    EXPECT_EQ(before, after);
    pci_dev_put(dev);
    pci_dev_put(br);
    pci_dev_put(pb);
}

TEST_F(FslPci, EarlyAccessWithoutAControllerFindsNothing)
{
    if (test_support::ran_in_own_process())
        return;
    log_text.clear();
    u32 v = 0;
    EXPECT_EQ(PCIBIOS_DEVICE_NOT_FOUND, early_read_config_dword(nullptr, 7, 0, 0, &v));
    EXPECT_EQ(0xffffffffu, v);
    EXPECT_TRUE(logged("Can't find hose for PCI bus 7!")) << log_text;
    EXPECT_EQ(0, early_read_config_dword(pci_hose, 0, 0, 0, &v));
    EXPECT_EQ(0x00301957u, v);
}

// Last: it removes the devices behind the PCI controller's bridge.
TEST_F(FslPci, TheSharedMappingGoesWithTheLastDeviceUsingIt)
{
    if (test_support::ran_in_own_process())
        return;
    unsigned virq = irq_find_mapping(intx_domain, 5);
    ASSERT_NE(0u, virq);
    pci_dev* a = pci_get_domain_bus_and_slot(3, 1, PCI_DEVFN(1, 0));
    pci_dev* b = pci_get_domain_bus_and_slot(3, 1, PCI_DEVFN(2, 0));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    pci_dev_put(a);
    pci_dev_put(b);
    pci_stop_and_remove_bus_device_locked(a);
    EXPECT_EQ(virq, irq_find_mapping(intx_domain, 5)) << "still used";
    pci_stop_and_remove_bus_device_locked(b);
    EXPECT_EQ(0u, irq_find_mapping(intx_domain, 5));
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_TEST_DTB_DIR "/fsl_pci.dtb", true);
}
