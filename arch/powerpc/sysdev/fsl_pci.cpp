// The SoC's PCI and PCI Express host controllers: for each controller node a
// `pci_controller` with configuration access through the indirect
// address/data pair, the PCIe link check, the outbound address-translation
// windows (ATMUs) from the node's "ranges" and the inbound windows that let
// devices reach RAM; the board hooks around the bridge; and the recovery of
// loads from PCI space that hit a dead device.
#include <orvek/arch/fsl_pci.h>
#include <orvek/arch/fsl_soc.h>
#include <orvek/arch/machdep.h>
#include <orvek/arch/pci-bridge.h>
#include <orvek/arch/ptrace.h>
#include <orvek/arch/swiotlb.h>
#include <orvek/bitops.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/io.h>
#include <orvek/memblock.h>
#include <orvek/mm.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

// The controller's register block (big-endian).
constexpr u32 PCI_BLOCK_REV1 = 0xbf8;
constexpr u32 PCIE_CSR0 = 0xf14;
constexpr u32 PCIE_LTSSM_L0 = 0x11;
constexpr u32 PCIE_IP_REV_2_2 = 0x02080202;
constexpr u32 PCIE_IP_REV_3_0 = 0x02080300;
constexpr u32 POW_BASE = 0xc00;  // outbound window n at POW_BASE + 0x20 * n
constexpr u32 PIW_BASE = 0xd80;  // inbound window i at PIW_BASE + 0x20 * i
constexpr u32 PIWAR_EN = 0x80000000u;
constexpr u32 PIWAR_PF = 0x20000000u;
constexpr u32 PIWAR_TGI_LOCAL = 0x00f00000u;
constexpr u32 PIWAR_READ_SNOOP = 0x00050000u;
constexpr u32 PIWAR_WRITE_SNOOP = 0x00005000u;
constexpr u32 POWAR_EN = 0x80000000u;
constexpr u32 POWAR_MEM_READ = 0x00040000u;
constexpr u32 POWAR_MEM_WRITE = 0x00004000u;
constexpr u32 POWAR_IO_READ = 0x00080000u;
constexpr u32 POWAR_IO_WRITE = 0x00008000u;
constexpr u32 POWAR_RELAXED = 0x10000000u;

// Configuration registers of the root complex.
constexpr int PCIE_LTSSM = 0x404;
constexpr int PCIE_LTSSM_L0_OLD = 0x16;
constexpr int PCIE_FSL_CSR_CLASSCODE = 0x474;
constexpr int PCI_BUS_FUNCTION = 0x44;
constexpr u32 PCI_BUS_FUNCTION_MDS = 0x400;

// Used twice: the driver binds to these nodes, and fsl_pci_assign_primary accepts a node as
// primary only if it matches here.
const of_device_id pci_ids[] = {
    {"", "", "fsl,mpc8540-pci", nullptr},
    {"", "", "fsl,mpc8548-pcie", nullptr},
    {"", "", "fsl,mpc8610-pci", nullptr},
    {"", "", "fsl,mpc8641-pcie", nullptr},
    {"", "", "fsl,qoriq-pcie", nullptr},
    {"", "", "fsl,qoriq-pcie-v2.1", nullptr},
    {"", "", "fsl,qoriq-pcie-v2.2", nullptr},
    {"", "", "fsl,qoriq-pcie-v2.3", nullptr},
    {"", "", "fsl,qoriq-pcie-v2.4", nullptr},
    {"", "", "fsl,qoriq-pcie-v3.0", nullptr},
    {"", "", "fsl,p1022-pcie", nullptr},
    {"", "", "fsl,p4080-pcie", nullptr},
    {"", "", "", nullptr},
};

volatile u8* regs(pci_controller* hose) { return static_cast<volatile u8*>(hose->private_data); }
u32 reg_read(pci_controller* hose, u32 off) { return in_be32(reinterpret_cast<volatile u32*>(regs(hose) + off)); }
void reg_write(pci_controller* hose, u32 off, u32 v) { out_be32(reinterpret_cast<volatile u32*>(regs(hose) + off), v); }

// Set by quirk_fsl_pcie_early once it has corrected a bridge's class, and read by
// fsl_pcibios_fixup_bus.
bool fsl_pcie_bus_fixup;

bool fsl_pcie_is_pcie(pci_controller* hose) { return early_find_capability(hose, 0, 0, PCI_CAP_ID_EXP) != 0; }

}  // namespace

device_node* fsl_pci_primary;
// PCI address at which the second inbound window shows RAM address 0. It stays 0 until
// setup_pci_atmu makes such a window, and the DMA mask hook is installed at the same time.
u64 fsl_pci_dma64_base;

// Returns 1 when the link is down and 0 when it is up, so a true result means trouble. Blocks
// before revision 3.0 show the link state in configuration space, where values from 0x16 up count
// as up; later ones show it in a memory-mapped register, where exactly 0x11 does.
int fsl_pcie_check_link(pci_controller* hose)
{
    u32 val = 0;
    if (hose->indirect_type & PPC_INDIRECT_TYPE_FSL_CFG_REG_LINK) {
        // fsl_indirect_read_config calls this function, so going through the normal read path here
        // would recurse without end. The raw accessor is used as soon as those operations are
        // installed.
        if (hose->config_ops->read == fsl_indirect_read_config)
            __indirect_read_config(hose, u8(hose->first_bus), 0, PCIE_LTSSM, 4, &val);
        else
            early_read_config_dword(hose, 0, 0, PCIE_LTSSM, &val);
        return val < PCIE_LTSSM_L0_OLD ? 1 : 0;
    }
    val = reg_read(hose, PCIE_CSR0);
    // The state sits in bits 2 to 7: a register value of 0x44 gives 0x11, which is link up.
    val = (val & 0xfc) >> 2;
    return val != PCIE_LTSSM_L0 ? 1 : 0;
}

// Refreshes the no-link flag before the read, so a link that drops or comes up after start-up is
// noticed at the next configuration read. Writes go straight to the indirect accessor and use the
// flag as it stands.
int fsl_indirect_read_config(pci_bus* bus, unsigned int devfn, int offset, int len, u32* val)
{
    pci_controller* hose = pci_bus_to_host(bus);
    if (fsl_pcie_check_link(hose))
        hose->indirect_type |= PPC_INDIRECT_TYPE_NO_PCIE_LINK;
    else
        hose->indirect_type &= ~PPC_INDIRECT_TYPE_NO_PCIE_LINK;
    return indirect_read_config(bus, devfn, offset, len, val);
}

namespace {

pci_config_ops fsl_indirect_pcie_ops = {
    .read = fsl_indirect_read_config,
    .write = indirect_write_config,
};

u32 fsl_pci_block_rev(pci_controller* hose) { return reg_read(hose, PCI_BLOCK_REV1); }

// Covers one memory resource with outbound windows from `index` on: the
// number of windows used, or -1 when they run out.
int setup_one_atmu(pci_controller* hose, unsigned int index, const resource* res, resource_size_t offset)
{
    u64 pci_addr = u64(res->start) - offset;
    u64 phys_addr = res->start;
    u64 size = u64(res->end) - res->start + 1;
    u32 flags = POWAR_EN | POWAR_MEM_READ | POWAR_MEM_WRITE;
    if (res->flags & IORESOURCE_PREFETCH)
        flags |= POWAR_RELAXED;
    unsigned int i;
    for (i = 0; size > 0; i++) {
        // A window is a power of two in size and aligned to it on both sides, so each step takes
        // the largest block that fits the remaining size and both addresses. With offset 0,
        // 0x30000000 bytes at 0xa0000000 become 512 MB (bits 29, size field 28) and then 256 MB at
        // 0xc0000000 (bits 28, field 27). The extra bit 63 keeps the count of trailing zeros
        // defined when both addresses are 0.
        unsigned int bits = min(unsigned(fls64(size) - 1), unsigned(__builtin_ctzll(pci_addr | phys_addr | (1ull << 63))));
        // Windows 1 to 4 are available. On -1 the windows already written stay programmed, but the
        // caller does not advance its index, so the next resource starts again at the same window.
        if (index + i >= 5)
            return -1;
        u32 w = POW_BASE + 0x20 * (index + i);
        reg_write(hose, w + 0x00, u32(pci_addr >> 12));
        reg_write(hose, w + 0x04, u32(pci_addr >> 44));
        reg_write(hose, w + 0x08, u32(phys_addr >> 12));
        reg_write(hose, w + 0x10, flags | (bits - 1));
        pci_addr += 1ull << bits;
        phys_addr += 1ull << bits;
        size -= 1ull << bits;
    }
    return int(i);
}

// True when the memory node limits the usable memory. setup_pci_atmu then leaves the inbound
// window registers as it found them and still works out the DMA limits.
bool is_kdump()
{
    device_node* node = of_find_node_by_type(nullptr, "memory");
    if (!node) {
        pr_warn("%s: No memory node found\n", "is_kdump");
        return false;
    }
    return of_find_property(node, "orvek,usable-memory", nullptr) != nullptr;
}

// Programs the translation windows in an order that matters. Outbound windows come first, since
// their lowest PCI address bounds what is left for inbound traffic; then the controller's own
// registers are placed, which can lower that bound; last come the inbound windows over RAM.
// Without outbound space, or with outbound space from PCI address 0, it returns early and no
// inbound window is set up.
void setup_pci_atmu(pci_controller* hose)
{
    u64 out_lo = ~0ull, out_hi = 0, sz, mem;
    u64 paddr_lo = ~0ull, paddr_hi = 0;
    u32 piwar = PIWAR_EN | PIWAR_PF | PIWAR_TGI_LOCAL | PIWAR_READ_SNOOP | PIWAR_WRITE_SNOOP;
    bool setup_inbound = !is_kdump();
    int start_idx = 1, end_idx = 4, win_idx = 3;

    if (of_device_is_compatible(hose->dt_node, "fsl,bsc9132-pcie"))
        piwar &= ~PIWAR_TGI_LOCAL;
    // PCIe blocks from revision 2.2 on use inbound indexes 0 to 2, filled from 2 downwards; the
    // others use 1 to 3, filled from 3 downwards. end_idx is exclusive.
    if (fsl_pcie_is_pcie(hose) && fsl_pci_block_rev(hose) >= PCIE_IP_REV_2_2) {
        win_idx = 2;
        start_idx = 0;
        end_idx = 3;
    }

    for (int i = 1; i < 5; i++)
        reg_write(hose, POW_BASE + 0x20 * i + 0x10, 0);
    if (setup_inbound) {
        for (int i = start_idx; i < end_idx; i++)
            reg_write(hose, PIW_BASE + 0x20 * i + 0x10, 0);
    }

    unsigned int j = 1;
    resource_size_t offset = 0;
    for (int i = 0; i < 3; i++) {
        resource* res = &hose->mem_resources[i];
        if (!(res->flags & IORESOURCE_MEM))
            continue;
        out_lo = min(out_lo, u64(res->start));
        out_hi = max(out_hi, u64(res->end));
        // The offset of the last memory resource is used below to turn the whole range into PCI
        // addresses, which relies on all memory resources having the same offset.
        offset = hose->mem_offset[i];
        int n = setup_one_atmu(hose, j, res, offset);
        if (n < 0 || j >= 5) {
            pr_err("Ran out of outbound PCI ATMUs for resource %d!\n", i);
            res->flags |= IORESOURCE_DISABLED;
        } else {
            j += unsigned(n);
        }
    }

    if (hose->io_resource.flags & IORESOURCE_IO) {
        if (j >= 5) {
            pr_err("Ran out of outbound PCI ATMUs for IO resource\n");
        } else {
            u32 w = POW_BASE + 0x20 * j;
            reg_write(hose, w + 0x00, hose->io_resource.start >> 12);
            reg_write(hose, w + 0x04, 0);
            reg_write(hose, w + 0x08, hose->io_phys_base >> 12);
            // The size field is again log2 minus 1: a 64 KB I/O range gives 15.
            reg_write(hose, w + 0x10,
                      POWAR_EN | POWAR_IO_READ | POWAR_IO_WRITE | u32(ilog2(resource_size(&hose->io_resource)) - 1));
        }
    }

    paddr_lo = out_lo - offset;
    paddr_hi = out_hi - offset;
    if (paddr_hi == paddr_lo) {
        pr_err("%pOF: No outbound window space\n", hose->dt_node);
        return;
    }
    if (paddr_lo == 0) {
        pr_err("%pOF: No space for inbound window\n", hose->dt_node);
        return;
    }

    // The controller's own registers in PCI space: as high as they go
    // below 4 GB, else just below the outbound windows.
    u32 csrbar_sz;
    // The usual BAR sizing: after writing all ones, the bits that stay 0 give the size. A
    // read-back of 0xfff00000 means 0x100000 bytes, or 1 MB.
    early_write_config_dword(hose, 0, 0, PCI_BASE_ADDRESS_0, 0xffffffffu);
    early_read_config_dword(hose, 0, 0, PCI_BASE_ADDRESS_0, &csrbar_sz);
    csrbar_sz = ~csrbar_sz + 1;
    u32 pcicsrbar;
    // With a 1 MB block, outbound windows at 0x80000000 to 0x9fffffff leave the top free and the
    // block goes to 0xfff00000. Windows at 0xc0000000 to 0xffffffff reach the top, so it goes to
    // 0xbff00000, aligned down to its size.
    if (paddr_hi < (0x100000000ull - csrbar_sz) || paddr_lo > 0x100000000ull)
        pcicsrbar = u32(0x100000000ull - csrbar_sz);
    else
        pcicsrbar = u32((paddr_lo - csrbar_sz) & -u64(csrbar_sz));
    early_write_config_dword(hose, 0, 0, PCI_BASE_ADDRESS_0, pcicsrbar);
    // Inbound RAM must not run into the register block either. This also keeps paddr_lo, and so
    // sz, below 4 GB, which is why the casts to u32 for the DMA window size lose nothing.
    paddr_lo = min(paddr_lo, u64(pcicsrbar));
    pr_info("%pOF: PCICSRBAR @ 0x%x\n", hose->dt_node, pcicsrbar);

    mem = memblock_end_of_DRAM();
    pr_info("%s: end of DRAM %llx\n", "setup_pci_atmu", (unsigned long long)mem);

    int len;
    auto* reg = static_cast<const be32*>(of_get_property(hose->dt_node, "msi-address-64", &len));
    if (reg && len == 8) {
        u64 address = (u64(be32_to_cpu(reg[0])) << 32) | be32_to_cpu(reg[1]);
        // An MSI register in the page right after RAM is reached by stretching the inbound window
        // by one page; at any other address it is only warned about.
        if (address >= mem && address < mem + PAGE_SIZE) {
            pr_info("%pOF: extending DDR ATMU to cover MSIIR\n", hose->dt_node);
            mem += PAGE_SIZE;
        } else {
            pr_warn("%pOF: msi-address-64 address of %llx is unsupported\n", hose->dt_node,
                    (unsigned long long)address);
        }
    }

    sz = min(mem, paddr_lo);
    unsigned int mem_log = unsigned(fls64(sz) - 1);

    if (fsl_pcie_is_pcie(hose)) {
        // PCIe takes one window and rounds up: 768 MB of RAM gives log 29, raised to 30, so a 1 GB
        // window with size field 29. The DMA window size recorded below is still the exact sz, so
        // devices are not sent past the end of RAM.
        if ((1ull << mem_log) != mem) {
            mem_log++;
            if ((1ull << mem_log) > mem)
                pr_info("%pOF: Setting PCI inbound window greater than memory size\n", hose->dt_node);
        }
        piwar |= (mem_log - 1);
        if (setup_inbound) {
            u32 w = PIW_BASE + 0x20 * unsigned(win_idx);
            reg_write(hose, w + 0x00, 0);
            reg_write(hose, w + 0x08, 0);
            reg_write(hose, w + 0x10, piwar);
        }
        win_idx--;
        hose->dma_window_base_cur = 0;
        hose->dma_window_size = u32(sz);

        // RAM beyond the inbound reach gets a second window at a high PCI
        // address that maps all of RAM, for devices that can address it.
        if (sz != mem) {
            // With 4 GB of RAM and outbound space from 0xa0000000, sz is 0xa0000000 and differs
            // from mem. The second window then has log 32: it is 4 GB in size and starts at PCI
            // address 0x100000000, mapping down to RAM address 0.
            mem_log = unsigned(fls64(mem) - 1);
            if ((1ull << mem_log) != mem)
                mem_log++;
            piwar = (piwar & ~0x3fu) | (mem_log - 1);
            if (setup_inbound) {
                u32 w = PIW_BASE + 0x20 * unsigned(win_idx);
                reg_write(hose, w + 0x00, 0);
                reg_write(hose, w + 0x0c, u32((1ull << mem_log) >> 44));
                reg_write(hose, w + 0x08, u32((1ull << mem_log) >> 12));
                reg_write(hose, w + 0x10, piwar);
            }
            fsl_pci_dma64_base = 1ull << mem_log;
            ppc_md.dma_set_mask = fsl_pci_dma_set_mask;
            pr_info("%pOF: Setup 64-bit PCI DMA window\n", hose->dt_node);
        }
    } else {
        // Conventional PCI uses up to two windows that never exceed sz, each the largest power of
        // two left. 768 MB is covered fully by 512 MB and 256 MB; of 896 MB the last 128 MB stay
        // outside, and the recorded size of 768 MB shows it. PCI and RAM addresses are equal in
        // both.
        u64 paddr = 0;
        if (setup_inbound) {
            u32 w = PIW_BASE + 0x20 * unsigned(win_idx);
            reg_write(hose, w + 0x00, u32(paddr >> 12));
            reg_write(hose, w + 0x08, u32(paddr >> 12));
            reg_write(hose, w + 0x10, piwar | (mem_log - 1));
        }
        win_idx--;
        paddr += 1ull << mem_log;
        sz -= 1ull << mem_log;
        if (sz) {
            mem_log = unsigned(fls64(sz) - 1);
            piwar |= (mem_log - 1);
            if (setup_inbound) {
                u32 w = PIW_BASE + 0x20 * unsigned(win_idx);
                reg_write(hose, w + 0x00, u32(paddr >> 12));
                reg_write(hose, w + 0x08, u32(paddr >> 12));
                reg_write(hose, w + 0x10, piwar);
            }
            win_idx--;
            paddr += 1ull << mem_log;
        }
        hose->dma_window_base_cur = 0;
        hose->dma_window_size = u32(paddr);
    }

    // RAM that the low inbound window does not reach needs bounce buffers. The flag is global, so
    // controllers added after this one see it as well.
    if (hose->dma_window_size < mem) {
        platform_bounce_needed = 1;
        if (paddr_hi < 0xffffffffull)
            pr_warn("%pOF: WARNING: Outbound window cfg leaves gaps in memory map. Adjusting the memory map could reduce unnecessary bounce buffering.\n",
                    hose->dt_node);
        pr_info("%pOF: DMA window size is 0x%llx\n", hose->dt_node, (unsigned long long)hose->dma_window_size);
    }
}

// Sets the highest address the device can use directly: a window of 0x30000000 bytes from 0 gives
// 0x2fffffff. Installed as a controller hook when bouncing is needed.
void pci_dma_dev_setup_swiotlb(pci_dev* pdev)
{
    pci_controller* hose = pci_bus_to_host(pdev->bus);
    pdev->dev.bus_limit = u64(hose->dma_window_base_cur) + hose->dma_window_size - 1;
}

// Registers a child device for error reporting with the same resources as the controller. Its
// platform data is the node pointer itself, hence the address of of_node and the size of a
// pointer. A failure is logged and the bridge stays usable.
void fsl_pci_setup_edac(platform_device* pdev, pci_controller* hose)
{
    (void)hose;
    platform_device_info info = {};
    info.parent = &pdev->dev;
    info.name = "mpc85xx-pci-edac";
    info.id = PLATFORM_ID_AUTO;
    info.res = pdev->resource;
    info.num_res = pdev->num_resources;
    info.data = &pdev->dev.of_node;
    info.size_data = sizeof(device_node*);
    platform_device* edac = platform_device_register_full(&info);
    if (IS_ERR(edac))
        dev_err(&pdev->dev, "couldn't register error device: %d\n", int(PTR_ERR(edac)));
}

// Undoes a partly added bridge. It can run before the configuration registers are mapped, so each
// mapping is tested before it is released, and the controller itself goes last.
void no_bridge(pci_controller* hose, resource_size_t rsrc_start)
{
    if (hose->private_data)
        iounmap(const_cast<void*>(hose->private_data));
    // The data page is unmapped only when it is another page than the
    // address register's.
    auto addr_page = reinterpret_cast<unsigned long>(hose->cfg_addr) & PAGE_MASK;
    auto data_page = reinterpret_cast<unsigned long>(hose->cfg_data) & PAGE_MASK;
    (void)rsrc_start;
    if (hose->cfg_data && data_page != addr_page)
        iounmap(reinterpret_cast<void*>(data_page));
    if (hose->cfg_addr)
        iounmap(reinterpret_cast<void*>(addr_page));
    pcibios_free_controller(hose);
}

// Creates the controller for one node and brings it to the point where its bus can be scanned.
// Once the register block is mapped, a controller that is not acting as a host is given up through
// no_bridge with -ENODEV. Configuration access has to work first, because the capability search
// and all later checks go through it.
int fsl_add_bridge(platform_device* pdev, int is_primary)
{
    device_node* dev = pdev->dev.of_node;
    if (!of_device_is_available(dev)) {
        pr_warn("%pOF: disabled\n", dev);
        return -ENODEV;
    }
    pr_debug("Adding PCI host bridge %pOF\n", dev);

    resource rsrc;
    if (of_address_to_resource(dev, 0, &rsrc)) {
        printk(KERN_WARNING "Can't get pci register base!\n");
        return -ENOMEM;
    }

    int len;
    auto* bus_range = static_cast<const be32*>(of_get_property(dev, "bus-range", &len));
    if (bus_range == nullptr || len < int(2 * sizeof(int)))
        printk(KERN_WARNING "Can't get bus-range for %pOF, assume bus 0\n", dev);

    pci_add_flags(PCI_REASSIGN_ALL_BUS);
    pci_controller* hose = pcibios_alloc_controller(dev);
    if (!hose)
        return -ENOMEM;
    hose->parent_dev = &pdev->dev;
    hose->first_bus = bus_range ? int(be32_to_cpu(bus_range[0])) : 0x0;
    hose->last_bus = bus_range ? int(be32_to_cpu(bus_range[1])) : 0xff;

    hose->private_data = ioremap(rsrc.start, resource_size(&rsrc));
    if (!hose->private_data) {
        no_bridge(hose, rsrc.start);
        return -ENODEV;
    }

    setup_indirect_pci(hose, rsrc.start, rsrc.start + 0x4, PPC_INDIRECT_TYPE_BIG_ENDIAN);
    // Has to be set before the first link check, as it selects where fsl_pcie_check_link looks for
    // the state.
    if (fsl_pci_block_rev(hose) < PCIE_IP_REV_3_0)
        hose->indirect_type |= PPC_INDIRECT_TYPE_FSL_CFG_REG_LINK;

    if (fsl_pcie_is_pcie(hose)) {
        hose->config_ops = &fsl_indirect_pcie_ops;
        u8 hdr_type;
        early_read_config_byte(hose, 0, 0, PCI_HEADER_TYPE, &hdr_type);
        if ((hdr_type & PCI_HEADER_TYPE_MASK) != PCI_HEADER_TYPE_BRIDGE) {
            no_bridge(hose, rsrc.start);
            return -ENODEV;
        }
    } else {
        u8 progif;
        early_read_config_byte(hose, 0, 0, PCI_CLASS_PROG, &progif);
        // Bit 0 of the programming interface marks a controller that is not the host; the device
        // tree property forces it to be used all the same.
        if ((progif & 1) && !of_property_read_bool(dev, "fsl,pci-agent-force-enum")) {
            no_bridge(hose, rsrc.start);
            return -ENODEV;
        }
    }

    u16 temp;
    early_read_config_word(hose, 0, 0, PCI_COMMAND, &temp);
    temp |= PCI_COMMAND_SERR | PCI_COMMAND_MASTER | PCI_COMMAND_MEMORY | PCI_COMMAND_IO;
    early_write_config_word(hose, 0, 0, PCI_COMMAND, temp);

    const int pcix = early_find_capability(hose, 0, 0, PCI_CAP_ID_PCIX);
    if (pcix)
        early_write_config_word(hose, 0, 0, pcix + 2, 0x7f);
    else
        early_write_config_byte(hose, 0, 0, PCI_LATENCY_TIMER, 0x80);

    if (fsl_pcie_is_pcie(hose)) {
        hose->indirect_type |= PPC_INDIRECT_TYPE_EXT_REG | PPC_INDIRECT_TYPE_SURPRESS_PRIMARY_BUS;
        if (fsl_pcie_check_link(hose))
            hose->indirect_type |= PPC_INDIRECT_TYPE_NO_PCIE_LINK;
        // Controllers before 3.0 report a class that is not a bridge's.
        if (fsl_pci_block_rev(hose) < PCIE_IP_REV_3_0) {
            u32 cls;
            early_read_config_dword(hose, 0, 0, PCIE_FSL_CSR_CLASSCODE, &cls);
            // Keeps the revision in the low byte and replaces the class above it: a revision of
            // 0x21 gives 0x06040021.
            cls &= 0xff;
            cls |= PCI_CLASS_BRIDGE_PCI << 16;
            early_write_config_dword(hose, 0, 0, PCIE_FSL_CSR_CLASSCODE, cls);
        }
    } else if (!pcix) {
        // The conventional PCI controllers of these SoCs stream wrongly
        // unless told not to.
        u32 svr = fsl_read_svr() & ~0x80000u;
        // The bit cleared above makes two variants of a chip compare equal. The last test drops
        // one more bit, so it accepts both 0x803100 and 0x803101 in the upper 24 bits.
        if ((svr >> 8) == 0x803200 || (svr >> 8) == 0x803102 || (svr >> 9) == (0x80310000u >> 9)) {
            u32 temp32;
            early_read_config_dword(hose, 0, 0, PCI_BUS_FUNCTION, &temp32);
            temp32 |= PCI_BUS_FUNCTION_MDS;
            early_write_config_dword(hose, 0, 0, PCI_BUS_FUNCTION, temp32);
        }
    }

    printk(KERN_INFO "Found FSL PCI host bridge at 0x%016llx. Firmware bus number: %d->%d\n",
           (unsigned long long)rsrc.start, hose->first_bus, hose->last_bus);
    // The ranges fill in the memory and I/O resources from which setup_pci_atmu builds its
    // windows, so this order is fixed.
    pci_process_bridge_OF_ranges(hose, dev, is_primary);
    setup_pci_atmu(hose);
    if (platform_bounce_needed)
        hose->hooks.dev_dma_setup = pci_dma_dev_setup_swiotlb;
    return 0;
}

}  // namespace

// Relies on fsl_pci_assign_primary having run during board set-up; otherwise no node equals the
// primary one. The controller is looked up again by its node because fsl_add_bridge returns just a
// status.
int fsl_pci_probe(platform_device* pdev)
{
    device_node* node = pdev->dev.of_node;
    int ret = fsl_add_bridge(pdev, fsl_pci_primary == node);
    if (ret)
        return ret;
    pci_controller* hose = pci_find_hose_for_OF_device(node);
    fsl_pci_setup_edac(pdev, hose);
    return 0;
}

namespace {

platform_driver fsl_pci_driver = {
    .probe = fsl_pci_probe,
    .driver = {.name = "fsl-pci", .of_match_table = pci_ids},
    .no_probe_deferral = false,
};

int fsl_pci_init() { return platform_driver_register(&fsl_pci_driver); }
arch_initcall(fsl_pci_init);

// Gives the root port the class of a PCI-to-PCI bridge and records that this was done. Ports whose
// header is not a bridge header are left alone.
void quirk_fsl_pcie_early(pci_dev* dev)
{
    if (!pci_is_pcie(dev))
        return;
    u8 hdr_type;
    pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr_type);
    if ((hdr_type & PCI_HEADER_TYPE_MASK) != PCI_HEADER_TYPE_BRIDGE)
        return;
    dev->class_ = PCI_CLASS_BRIDGE_PCI << 8;
    fsl_pcie_bus_fixup = true;
}

}  // namespace

DECLARE_PCI_FIXUP_EARLY(0x1957, 0xffff, quirk_fsl_pcie_early);

// Picks the primary controller in three steps: an ancestor of the ISA node, then pci0, then the
// first available match in the tree. A choice already made is kept, so repeated calls do no harm.
void fsl_pci_assign_primary()
{
    if (fsl_pci_primary)
        return;
    // The bridge in front of the ISA bridge, if any, is primary.
    device_node* np = of_find_node_by_type(nullptr, "isa");
    // Climbs one parent at a time. When no ancestor qualifies, the loop ends with fsl_pci_primary
    // null again, so the steps below start clean.
    while ((fsl_pci_primary = of_get_parent(np))) {
        np = fsl_pci_primary;
        if (of_match_node(pci_ids, np) && of_device_is_available(np))
            return;
    }
    np = of_find_node_by_path("pci0");
    if (np && of_match_node(pci_ids, np) && of_device_is_available(np)) {
        fsl_pci_primary = np;
        return;
    }
    for (np = of_find_matching_node_and_match(nullptr, pci_ids, nullptr); np;
         np = of_find_matching_node_and_match(np, pci_ids, nullptr)) {
        if (of_device_is_available(np)) {
            fsl_pci_primary = np;
            return;
        }
    }
}

// Acts on buses directly below the root bus and leaves the root bus and deeper ones alone. Slot 0
// receives the I/O range and slots 1 to 3 the three memory ranges.
void fsl_pcibios_fixup_bus(pci_bus* bus)
{
    pci_controller* hose = pci_bus_to_host(bus);
    if (!bus->parent || bus->parent != hose->root_bus)
        return;
    bool is_pcie = early_find_capability(hose, 0, 0, PCI_CAP_ID_EXP) != 0;
    bool no_link = (hose->indirect_type & PPC_INDIRECT_TYPE_NO_PCIE_LINK) != 0;
    if ((fsl_pcie_bus_fixup && is_pcie) || no_link) {
        // The root complex decodes the controller's windows itself: the
        // bus below it sees them whatever its bridge registers say.
        bus->resource[0]->start = hose->io_resource.start;
        bus->resource[0]->end = hose->io_resource.end;
        bus->resource[0]->flags = hose->io_resource.flags;
        for (int i = 0; i < 3; ++i) {
            bus->resource[i + 1]->start = hose->mem_resources[i].start;
            bus->resource[i + 1]->end = hose->mem_resources[i].end;
            bus->resource[i + 1]->flags = hose->mem_resources[i].flags;
        }
    }
}

// Leaves the controller unchanged; four of the board records name it as their host-bridge hook.
void fsl_pcibios_fixup_phb(pci_controller*) {}

// With the window at 4 GB the mask must be at least 0x1ffffffff, or 33 bits: a device with a
// 32-bit mask keeps its limit, one with a 64-bit mask has it lifted.
void fsl_pci_dma_set_mask(device* dev, u64 dma_mask)
{
    // Devices that reach the 64-bit window's end use it for all of RAM.
    if (dev->bus == &pci_bus_type && dma_mask >= 2 * fsl_pci_dma64_base - 1) {
        dev->bus_limit = 0;
        dev->dma_offset = u32(fsl_pci_dma64_base);
    }
}

namespace {

// The register of an instruction field.
unsigned rd(u32 inst) { return (inst >> 21) & 0x1f; }
unsigned ra(u32 inst) { return (inst >> 16) & 0x1f; }
unsigned rb(u32 inst) { return (inst >> 11) & 0x1f; }

// Completes a load with all ones, as a dead device's register would read,
// and applies its update form; false for any other instruction.
bool mcheck_handle_load(pt_regs* regs, u32 inst)
{
    unsigned long& d = regs->gpr[rd(inst)];
    unsigned long& a = regs->gpr[ra(inst)];
    // A copy, unlike d and a, which refer to the saved registers. In lwzux r5,r4,r5 the target is
    // also the index, and the update must still add the value from before the load.
    unsigned long b = regs->gpr[rb(inst)];
    // Sign-extended, so 0xfff8 steps back by 8. The instruction 0x84640008 has opcode 33, target
    // r3, base r4 and displacement 8: it sets r3 to all ones and adds 8 to r4.
    auto disp = static_cast<unsigned long>(static_cast<long>(static_cast<s16>(inst & 0xffff)));
    switch (inst >> 26) {
    case 31:
        switch ((inst >> 1) & 0x3ff) {
        case 23:   // lwzx
        case 343:  // lhax
        case 534:  // lwbrx
            // lhax shares the word value because 0xffff sign-extended to 32 bits is 0xffffffff;
            // the zero-extending halfword loads below give 0xffff.
            d = 0xffffffff;
            return true;
        case 55:   // lwzux
        case 375:  // lhaux
            d = 0xffffffff;
            a += b;
            return true;
        case 87:  // lbzx
            d = 0xff;
            return true;
        case 119:  // lbzux
            d = 0xff;
            a += b;
            return true;
        case 279:  // lhzx
        case 790:  // lhbrx
            d = 0xffff;
            return true;
        case 311:  // lhzux
            d = 0xffff;
            a += b;
            return true;
        }
        return false;
    case 32:  // lwz
    case 42:  // lha
        d = 0xffffffff;
        return true;
    case 33:  // lwzu
    case 43:  // lhau
        d = 0xffffffff;
        a += disp;
        return true;
    case 34:  // lbz
        d = 0xff;
        return true;
    case 35:  // lbzu
        d = 0xff;
        a += disp;
        return true;
    case 40:  // lhz
        d = 0xffff;
        return true;
    case 41:  // lhzu
        d = 0xffff;
        a += disp;
        return true;
    }
    return false;
}

// Tells whether an address lies in a memory window of a PCIe controller. The extended-register
// flag stands for PCIe here, since fsl_add_bridge sets it in its PCIe branch. Both ends of a
// window are included.
bool is_in_pci_mem_space(phys_addr_t addr)
{
    for (pci_controller& hose : list_entries<&pci_controller::controller_link>(&pci_controller_list)) {
        if (!(hose.indirect_type & PPC_INDIRECT_TYPE_EXT_REG))
            continue;
        for (const resource& res : hose.mem_resources) {
            if ((res.flags & IORESOURCE_MEM) && addr >= res.start && addr <= res.end)
                return true;
        }
    }
    return false;
}

}  // namespace

// Returns 1 when the failed load was completed and execution can go on, and 0 when the machine
// check is left to the caller. Stores and unknown instructions end in 0, as does an instruction
// that cannot be read.
int fsl_pci_mcheck_exception(pt_regs* regs)
{
    constexpr unsigned long MSR_GS = 0x10000000;
    if (regs->msr & MSR_GS)
        return 0;
    phys_addr_t addr = fsl_read_mcar();
    // Only a load from a PCIe window is completed: anything else is a real
    // bus error and is reported.
    if (!is_in_pci_mem_space(addr))
        return 0;
    u32 inst;
    long ret;
    // The instruction is fetched with the no-fault copies, because a page fault must not be taken
    // in the middle of a machine check.
    if (user_mode(regs))
        ret = copy_from_user_nofault(&inst, reinterpret_cast<const void __user*>(regs->nip), sizeof inst);
    else
        ret = copy_from_kernel_nofault(&inst, reinterpret_cast<const void*>(regs->nip), sizeof inst);
    if (ret)
        return 0;
    if (!mcheck_handle_load(regs, inst))
        return 0;
    // Steps over the load, whose result is already in the registers; returning to it would touch
    // the dead device again.
    regs->nip += 4;
    return 1;
}

}  // namespace orvek
