// Fixups that correct what the core believes about a device: class codes,
// BARs and configuration sizes, reset, power and MSI restrictions, link and
// transfer attributes, DMA requester-ID aliases, and interrupt state that
// firmware left enabled in device registers.
#include "quirks.h"

#include "pci.h"

#include <orvek/delay.h>
#include <orvek/device_link.h>
#include <orvek/errno.h>
#include <orvek/io.h>
#include <orvek/iomap.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/swnode.h>

namespace orvek {

namespace {

// Adjusts what the PCI core keeps about a device, such as class_, resource[], dev_flags and the
// power delays, so that later code works from corrected values. Many functions change only those
// fields and leave the hardware alone; others write configuration registers or map BAR 0 to look
// at device state, and unmap it before returning. Shared steps sit in small helpers: set_class,
// reset_bar, quirk_d3hot_delay and quirk_gpu_link.
constexpr u32 PCI_CLASS_SERIAL_USB_DEVICE = 0x0c03fe;

// fmt has to take two 32-bit values, the old class first and the new one second. The old one is
// saved before class_ is overwritten.
void set_class(pci_dev* dev, u32 cls, const char* fmt)
{
    u32 old = dev->class_;
    dev->class_ = cls;
    pci_info(dev, fmt, old, cls);
}

// A BAR the device misreports: start 0 and the given length, to be
// assigned afresh.
void reset_bar(resource* r, resource_size_t len)
{
    // The end is inclusive, so a length of 0x100 gives 0 to 0xff. The type bits in flags are kept,
    // and the device's own BAR register is not written here.
    r->end = len - 1;
    r->start = 0;
    r->flags |= IORESOURCE_UNSET;
}

volatile u8* reg8(void __iomem* base, u32 off) { return static_cast<volatile u8*>(base) + off; }
// off counts bytes, so it is added before the cast to a 16-bit pointer; added after it, the offset
// would be doubled.
volatile u16* reg16(void __iomem* base, u32 off)
{
    return reinterpret_cast<volatile u16*>(static_cast<u8*>(base) + off);
}

}  // namespace

// ---- Class code corrections -------------------------------------------------

void quirk_tw686x_class(pci_dev* dev)
{
    set_class(dev, 0x048001, "TW686x PCI class overridden (%#08x -> %#08x)\n");
}

void fixup_ti816x_class(pci_dev* dev) { set_class(dev, 0x040000, "PCI class overridden (%#08x -> %#08x)\n"); }

// The value is ORed in, not assigned: a class of 0 becomes 0x088000, and bits the device already
// reports stay set.
void apex_pci_fixup_class(pci_dev* dev) { dev->class_ = 0x088000 | dev->class_; }

void quirk_amd_dwc_class(pci_dev* dev)
{
    if (dev->class_ != PCI_CLASS_SERIAL_USB_DEVICE)
        set_class(dev, PCI_CLASS_SERIAL_USB_DEVICE,
                  "PCI class overridden (%#08x -> %#08x) so dwc3 driver can claim this instead of xhci\n");
}

void quirk_synopsys_haps(pci_dev* dev)
{
    switch (dev->device) {
    case 0xabcd:
    case 0xabce:
    case 0xabcf:
        set_class(dev, PCI_CLASS_SERIAL_USB_DEVICE,
                  "PCI class overridden (%#08x -> %#08x) so dwc3 driver can claim this instead of xhci\n");
        break;
    }
}

void fixup_rev1_53c810(pci_dev* dev)
{
    // Only a device that reports no class at all is changed; one with a nonzero class keeps it.
    if (dev->class_ == 0)
        set_class(dev, 0x010000, "NCR 53c810 rev 1 PCI class overridden (%#08x -> %#08x)\n");
}

// The subsystem device ID counts the card's parallel ports (bits 4 to 7) and
// serial ports (bits 0 to 3); a card with parallel ports is a combined
// device, not a plain serial controller.
void quirk_netmos(pci_dev* dev)
{
    unsigned num_parallel = (dev->subsystem_device & 0xf0) >> 4;
    unsigned num_serial = dev->subsystem_device & 0xf;
    switch (dev->device) {
    case 0x9835:
        // The port-count rule does not fit this board: 0x0299 would read as 9 parallel and 9
        // serial ports. It is let out before the count is used.
        if (dev->subsystem_vendor == 0x1014 && dev->subsystem_device == 0x0299)
            return;
        [[fallthrough]];
    case 0x9735:
    case 0x9745:
    case 0x9845:
    case 0x9855:
        if (num_parallel) {
            pci_info(dev, "Netmos %04x (%u parallel, %u serial); changing class SERIAL to OTHER (use parport_serial)\n",
                     dev->device, num_parallel, num_serial);
            // Only the base class and subclass change; the interface byte in the low eight bits is
            // kept. 0x070002 becomes 0x078002.
            dev->class_ = (0x0780u << 8) | (dev->class_ & 0xff);
        }
        break;
    }
}

void quirk_eisa_bridge(pci_dev* dev) { dev->class_ = 0x060200; }

// ---- BAR, resource and configuration-size corrections -------------------------

void quirk_s3_64M(pci_dev* dev)
{
    resource* r = &dev->resource[0];
    // Passes only a range that starts on a 64 MB boundary and is exactly 64 MB long. 0xe0000000 to
    // 0xe3ffffff is left alone; one that ends at 0xe1ffffff is reset to the full length.
    if ((r->start & 0x3ffffff) || r->end != r->start + 0x3ffffff)
        reset_bar(r, 0x4000000);
}

void quirk_extend_bar_to_page(pci_dev* dev)
{
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        resource* r = &dev->resource[i];
        // A memory BAR shorter than a page could share that page with another device. A 256-byte
        // one becomes 0 to 4095, to be placed again; I/O BARs are skipped.
        if ((r->flags & IORESOURCE_MEM) && resource_size(r) < 4096) {
            reset_bar(r, 4096);
            pci_info(dev, "%s %pR: expanded to page size\n", pci_resource_name(dev, unsigned(i)), r);
        }
    }
}

// The 9050 decodes its 128-byte register BARs wrongly when bit 7 of the
// address is set: give them 256 bytes so the bit stays clear.
void quirk_plx_pci9050(pci_dev* dev)
{
    if (dev->revision >= 2)
        return;
    for (unsigned bar = 0; bar <= 1; bar++) {
        resource* r = &dev->resource[bar];
        // Both conditions must hold: a 128-byte BAR at 0xf0000080 is reset, one at 0xf0000000 is
        // already fine. A 256-byte range is aligned to 256 bytes, which is what keeps bit 7 clear.
        if (pci_resource_len(dev, int(bar)) == 0x80 && (pci_resource_start(dev, int(bar)) & 0x80)) {
            pci_info(dev, "Re-allocating PLX PCI 9050 BAR %u to length 256 to avoid bit 7 bug\n", bar);
            reset_bar(r, 0x100);
        }
    }
}

void quirk_tc86c001_ide(pci_dev* dev)
{
    resource* r = &dev->resource[0];
    // Bit 3 set means the start is not on a 16-byte boundary. A length of 0x10 makes the new
    // address aligned to 16, so the bit comes out clear.
    if (r->start & 0x8)
        reset_bar(r, 0x10);
}

void quirk_dunord(pci_dev* dev)
{
    resource* r = &dev->resource[1];
    // Has the same effect as reset_bar with a length of 0x1000000: a 16 MB range without an
    // address.
    r->flags |= IORESOURCE_UNSET;
    r->start = 0;
    r->end = 0xffffff;
}

// The NTB's BAR 2 and BAR 4 sizes are held in two configuration bytes as
// powers of two.
void quirk_intel_ntb(pci_dev* dev)
{
    u8 val;
    if (!pci_read_config_byte(dev, 0x00d0, &val)) {
        // A byte of 20 means 1 MB, so the end becomes start + 0xfffff. A shift by 64 or more is
        // undefined, so such a byte yields size 0, and the end then lands one below the start,
        // which makes the resource empty.
        u64 size = val < 64 ? u64(1) << val : 0;
        dev->resource[2].end = dev->resource[2].start + resource_size_t(size) - 1;
    }
    if (!pci_read_config_byte(dev, 0x00d1, &val)) {
        u64 size = val < 64 ? u64(1) << val : 0;
        dev->resource[4].end = dev->resource[4].start + resource_size_t(size) - 1;
    }
}

// Caps the configuration space size the core works with. 0x600 still keeps part of the extended
// space, which begins at 0x100.
void quirk_nfp6000(pci_dev* dev) { dev->cfg_size = 0x600; }

// 0xa0 is below 0x100, so no extended space is left and even the last part of the standard space
// is cut off.
void quirk_citrine(pci_dev* dev) { dev->cfg_size = 0xa0; }

// The QAT virtual function hides a PCIe capability at 0x50 behind an MSI
// capability that ends the list.
void quirk_intel_qat_vf_cap(pci_dev* dev)
{
    if (pci_is_pcie(dev))
        return;
    int pos = pci_find_capability(dev, PCI_CAP_ID_MSI);
    if (!pos)
        return;
    u8 next_cap;
    pci_read_config_byte(dev, u16(pos + 1), &next_cap);
    // A nonzero next pointer means the list goes on after the MSI capability, so nothing is hidden
    // behind it.
    if (next_cap)
        return;
    pos = 0x50;
    u16 reg16;
    pci_read_config_word(dev, u16(pos), &reg16);
    // The low byte is the capability ID and the high byte the next pointer, so this accepts only a
    // PCIe capability that ends the list. Anything else at 0x50 leaves the device unchanged.
    if (reg16 != (0x0000 | PCI_CAP_ID_EXP))
        return;
    dev->pcie_cap = u8(pos);
    pci_read_config_word(dev, u16(pos + PCI_EXP_FLAGS), &reg16);
    dev->pcie_flags_reg = reg16;
    pci_read_config_word(dev, u16(pos + PCI_EXP_DEVCAP), &reg16);
    dev->pcie_mpss = reg16 & PCI_EXP_DEVCAP_PAYLOAD;
    dev->cfg_size = PCI_CFG_SPACE_EXP_SIZE;
    u32 status;
    // The extended size is assumed first and then tested by reading the first dword past the
    // standard space. A failed read or all ones means nothing answers there, and the size drops
    // back.
    if (pci_read_config_dword(dev, PCI_CFG_SPACE_SIZE, &status) != PCIBIOS_SUCCESSFUL || status == 0xffffffffu)
        dev->cfg_size = PCI_CFG_SPACE_SIZE;
    // A save buffer that already exists is kept; adding another would put two entries for the same
    // capability on the list.
    if (pci_find_saved_cap(dev, PCI_CAP_ID_EXP))
        return;
    // The seven control words the PCIe state save keeps.
    auto* state = static_cast<pci_cap_buffer*>(kzalloc(sizeof(pci_cap_buffer) + 7 * sizeof(u16), GFP_KERNEL));
    // Without memory the PCIe fields set above still hold; only the saved copy of the control
    // registers is missing.
    if (!state)
        return;
    state->cap.cap_nr = PCI_CAP_ID_EXP;
    state->cap.cap_extended = false;
    // The size counts the data alone, 14 bytes for seven words, and not the structure in front of
    // it.
    state->cap.size = 7 * sizeof(u16);
    u16* cap = reinterpret_cast<u16*>(&state->cap.data[0]);
    static constexpr u16 regs[] = {PCI_EXP_DEVCTL, PCI_EXP_LNKCTL, PCI_EXP_SLTCTL, PCI_EXP_RTCTL,
                                   PCI_EXP_DEVCTL2, PCI_EXP_LNKCTL2, PCI_EXP_SLTCTL2};
    for (int i = 0; i < 7; i++)
        pci_read_config_word(dev, u16(pos + regs[i]), &cap[i]);
    // From here on the device's list owns the buffer, so it must not be freed in this function.
    hlist_add_head(&state->next, &dev->saved_cap_space);
}

void quirk_transparent_bridge(pci_dev* dev) { dev->transparent = true; }

void quirk_hotplug_bridge(pci_dev* dev) { dev->is_hotplug_bridge = true; }

void quirk_p64h2_1k_io(pci_dev* dev)
{
    u16 en1k;
    pci_read_config_word(dev, 0x40, &en1k);
    // Only records that bit 9 is set. The register is not written; the flag tells the core that
    // I/O windows may be finer than the usual 4 KB.
    if (en1k & 0x200) {
        pci_info(dev, "Enable I/O Space to 1KB granularity\n");
        dev->io_window_1k = true;
    }
}

void rom_bar_overlap_defect(pci_dev* dev)
{
    pci_info(dev, "working around ROM BAR overlap defect\n");
    dev->rom_bar_overlap = true;
}

// ---- Reset, power-state and ordering flags -------------------------------------

void quirk_mmio_always_on(pci_dev* dev) { dev->mmio_always_on = true; }

void quirk_no_ata_d3(pci_dev* dev) { dev->dev_flags |= PCI_DEV_FLAGS_NO_D3; }

void quirk_no_flr(pci_dev* dev) { dev->dev_flags |= PCI_DEV_FLAGS_NO_FLR_RESET; }

void quirk_no_flr_snet(pci_dev* dev)
{
    if (dev->revision == 0x1)
        quirk_no_flr(dev);
}

void quirk_no_bus_reset(pci_dev* dev) { dev->dev_flags |= PCI_DEV_FLAGS_NO_BUS_RESET; }

void quirk_nvidia_no_bus_reset(pci_dev* dev)
{
    // The mask ignores the low six bits, so device IDs 0x2340 to 0x237f match.
    if ((dev->device & 0xffc0) == 0x2340)
        quirk_no_bus_reset(dev);
}

// Only a device below a bridge can be reset by its parent's bus reset
// instead; one on a root bus keeps its power-management reset.
void quirk_no_pm_reset(pci_dev* dev)
{
    if (!pci_is_root_bus(dev->bus))
        dev->dev_flags |= PCI_DEV_FLAGS_NO_PM_RESET;
}

void quirk_relaxedordering_disable(pci_dev* dev)
{
    dev->dev_flags |= PCI_DEV_FLAGS_NO_RELAXED_ORDERING;
    pci_info(dev, "Disable Relaxed Ordering Attributes to avoid PCIe Completion erratum\n");
}

void quirk_bridge_cavm_thrx2_pcie_root(pci_dev* dev) { dev->dev_flags |= PCI_DEV_FLAGS_BRIDGE_XLATE_ROOT; }

void quirk_enable_clear_retrain_link(pci_dev* dev)
{
    dev->clear_retrain_link = true;
    pci_info(dev, "Enable PCIe Retrain Link quirk\n");
}

void nvidia_ion_ahci_fixup(pci_dev* dev) { dev->dev_flags |= PCI_DEV_FLAGS_HAS_MSI_MASKING; }

void quirk_broken_intx_masking(pci_dev* dev) { dev->broken_intx_masking = true; }

// ConnectX-4 parts mask INTx only from firmware x.14 on; the version is in
// the first words of the initialization segment at the start of BAR 0.
void mellanox_check_broken_intx_masking(pci_dev* pdev)
{
    switch (pdev->device) {
    case 0x6340: case 0x634a: case 0x6354: case 0x6732: case 0x673c: case 0x6368: case 0x6750:
    case 0x6372: case 0x675a: case 0x6764: case 0x6746: case 0x676e: case 0x1003: case 0x1007:
        // For these IDs the answer does not depend on firmware, so the flag is set without
        // touching the device.
        pdev->broken_intx_masking = true;
        return;
    case 0x1013:
    case 0x1015:
        break;
    default:
        return;
    }
    // BAR 0 can be read only with memory decoding on. Each exit after this point has to undo it
    // with pci_disable_device, and a failure here or in the mapping leaves broken_intx_masking as
    // it was.
    if (pci_enable_device_mem(pdev)) {
        pci_warn(pdev, "Can't enable device memory\n");
        return;
    }
    // Both words are read: map them both, and go no further without them.
    void __iomem* fw_ver = pci_iomap(pdev, 0, 8);
    if (!fw_ver) {
        pci_warn(pdev, "Can't map ConnectX-4 initialization segment\n");
        pci_disable_device(pdev);
        return;
    }
    u32 w0 = in_be32(reg32(fw_ver, 0));
    u32 w1 = in_be32(reg32(fw_ver, 4));
    // Each big-endian word holds 16-bit fields. 0x000e000c in the first is major 12, minor 14,
    // which passes; minor 13 would be flagged.
    u16 fw_major = u16(w0 & 0xffff);
    u16 fw_minor = u16(w0 >> 16);
    u16 fw_subminor = u16(w1 & 0xffff);
    // The upper bound catches values that cannot be a real version: a read of all ones gives minor
    // 65535 and is treated as lacking support.
    if (fw_minor < 14 || fw_minor > 99) {
        pci_warn(pdev,
                 "ConnectX-4: FW %u.%u.%u doesn't support INTx masking, disabling. Please upgrade FW to %d.14.1100 and "
                 "up for INTx support\n",
                 fw_major, fw_minor, fw_subminor, pdev->device == 0x1013 ? 12 : 14);
        pdev->broken_intx_masking = true;
    }
    pci_iounmap(pdev, fw_ver);
    pci_disable_device(pdev);
}

// ---- MSI restrictions -----------------------------------------------------------

void quirk_pcie_pxh(pci_dev* dev)
{
    dev->no_msi = true;
    pci_warn(dev, "PXH quirk detected; SHPC device MSI disabled\n");
}

void quirk_fsl_no_msi(pci_dev* dev)
{
    // Limited to root ports; a device of another type keeps MSI.
    if (pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT)
        dev->no_msi = true;
}

void quirk_thunderbolt_hotplug_msi(pci_dev* pdev)
{
    // Applies to hotplug ports only. Among those, the one exemption is device 0x1547 from revision
    // 2 on.
    if (pdev->is_pciehp && (pdev->device != 0x1547 || pdev->revision <= 1))
        pdev->no_msi = true;
}

void quirk_no_msi(pci_dev* dev)
{
    pci_info(dev, "avoiding MSI to work around a hardware defect\n");
    dev->no_msi = true;
}

void quirk_pcie_mch(pci_dev* pdev) { pdev->no_msi = true; }

// ---- Power management -------------------------------------------------------------

void quirk_remove_d3hot_delay(pci_dev* dev) { dev->d3hot_delay = 0; }

// The delay is in milliseconds.
void pci_fixup_d3cold_delay_1sec(pci_dev* pdev) { pdev->d3cold_delay = 1000; }

void quirk_intel_pcie_pm(pci_dev* dev)
{
    // pci_pm_d3hot_delay is not a field of dev but a core-wide setting, so one matching device
    // changes the delay for others too. no_d1d2 concerns this device alone.
    pci_pm_d3hot_delay = 120;
    dev->no_d1d2 = true;
}

namespace {

void quirk_d3hot_delay(pci_dev* dev, unsigned int delay)
{
    // The delay is only ever raised: 10 becomes 20, while a device already at 120 keeps it.
    if (dev->d3hot_delay >= delay)
        return;
    dev->d3hot_delay = delay;
    pci_info(dev, "extending delay after power-on from D3hot to %d msec\n", dev->d3hot_delay);
}

// Function fn of a GPU's slot (audio, USB, UCSI) may power up only after
// the GPU itself.
void quirk_gpu_link(pci_dev* pdev, unsigned fn)
{
    if (PCI_FUNC(pdev->devfn) != fn)
        return;
    // Looks up function 0 in the same slot. The lookup returns a counted reference, which
    // pci_dev_put at the end releases whether or not a link was made.
    pci_dev* supplier =
        pci_get_domain_bus_and_slot(pci_domain_nr(pdev->bus), pdev->bus->number, PCI_DEVFN(PCI_SLOT(pdev->devfn), 0));
    if (!supplier)
        return;
    // The top byte of the class is the base class, and 0x03 is a display controller. If function 0
    // is anything else, no link is made.
    if ((supplier->class_ >> 16) == 0x03) {
        // pdev is the consumer and the GPU the supplier; swapped, the GPU would wait for its own
        // audio or USB function.
        if (!device_link_add(&pdev->dev, &supplier->dev, LINK_STATELESS | LINK_PM_RUNTIME))
            pci_err(pdev, "Cannot enforce power dependency on %s\n", pci_name(supplier));
        else
            pci_info(pdev, "D0 power state depends on %s\n", pci_name(supplier));
    }
    pci_dev_put(supplier);
}

}  // namespace

void quirk_radeon_pm(pci_dev* dev)
{
    if (dev->subsystem_vendor == 0x106b && dev->subsystem_device == 0x00e2)
        quirk_d3hot_delay(dev, 20);
}

void quirk_nvidia_hda_pm(pci_dev* dev) { quirk_d3hot_delay(dev, 20); }

void quirk_ryzen_xhci_d3hot(pci_dev* dev) { quirk_d3hot_delay(dev, 20); }

void pci_fixup_no_d0_pme(pci_dev* dev)
{
    pci_info(dev, "PME# does not work under D0, disabling it\n");
    // Bit 0 stands for D0. PME# support in the deeper states is kept: 0x1f becomes 0x1e.
    dev->pme_support &= u8(~1u);
}

void pci_fixup_no_msi_no_pme(pci_dev* dev)
{
    pci_info(dev, "PME# is unreliable, disabling it\n");
    dev->pme_support = 0;
}

void quirk_jmicron_async_suspend(pci_dev* dev)
{
    // Only functions that share a device can be powered up in the wrong order, so a
    // single-function device keeps async suspend.
    if (dev->multifunction) {
        device_disable_async_suspend(&dev->dev);
        pci_info(dev, "async suspend disabled to avoid multi-function power-on ordering issue\n");
    }
}

void quirk_gpu_hda(pci_dev* hda) { quirk_gpu_link(hda, 1); }

void quirk_gpu_usb(pci_dev* usb) { quirk_gpu_link(usb, 2); }

void quirk_gpu_usb_typec_ucsi(pci_dev* ucsi) { quirk_gpu_link(ucsi, 3); }

// ---- PCIe link, payload and transfer attributes ------------------------------------

void fixup_mpss_256(pci_dev* dev) { dev->pcie_mpss = 1; }

namespace {

int configure_extended_tags_cb(pci_dev* dev, void*)
{
    pci_configure_extended_tags(dev);
    // Zero lets pci_walk_bus go on to the next device; any other value would end the walk early.
    return 0;
}

}  // namespace

void quirk_no_ext_tags(pci_dev* pdev)
{
    pci_host_bridge* bridge = pci_find_host_bridge(pdev->bus);
    if (!bridge)
        return;
    // Set before the walk, because the callback configures the devices again and has to see the
    // new setting. The limit covers everything below the host bridge, not just pdev.
    bridge->no_ext_tags = true;
    pci_info(pdev, "disabling Extended Tags (this device can't handle them)\n");
    pci_walk_bus(bridge->bus, configure_extended_tags_cb, nullptr);
}

void aspm_l1_acceptable_latency(pci_dev* dev)
{
    // The field sits in bits 9 to 11, and 7, its largest value, means no limit. ORing in 7
    // therefore gives 7 whatever was there before. Only the cached devcap changes, not the
    // device's register.
    u32 l1_lat = (dev->devcap & PCI_EXP_DEVCAP_L1) >> 9;
    if (l1_lat < 7) {
        dev->devcap |= 7u << 9;
        pci_info(dev, "ASPM: overriding L1 acceptable latency from %#x to 0x7\n", l1_lat);
    }
}

void quirk_disable_aspm_l0s(pci_dev* dev)
{
    pci_info(dev, "Disabling L0s\n");
    pci_disable_link_state(dev, PCIE_LINK_STATE_L0S);
}

void quirk_disable_aspm_l0s_l1(pci_dev* dev)
{
    pci_info(dev, "Disabling ASPM L0s/L1\n");
    pci_disable_link_state(dev, PCIE_LINK_STATE_L0S | PCIE_LINK_STATE_L1);
}

void quirk_brcm_5719_limit_mrrs(pci_dev* dev)
{
    u32 rev;
    pci_read_config_dword(dev, 0xf4, &rev);
    if (rev == 0x05719000) {
        int readrq = pcie_get_readrq(dev);
        // Only lowers the size: 4096 becomes 2048, while 512 stays as it is.
        if (readrq > 2048)
            pcie_set_readrq(dev, 2048);
    }
}

void quirk_chelsio_T5_disable_root_port_attributes(pci_dev* pdev)
{
    // Covers device IDs 0x5400 to 0x54ff only.
    if ((pdev->device & 0xff00) != 0x5400)
        return;
    pci_dev* root_port = pcie_find_root_port(pdev);
    if (!root_port) {
        pci_warn(pdev, "PCIe Completion erratum may cause device errors\n");
        return;
    }
    pci_info(root_port, "Disabling No Snoop/Relaxed Ordering Attributes to avoid PCIe Completion erratum in %s\n",
             dev_name(&pdev->dev));
    // The change is made in the root port, not in pdev, so other devices below the same port are
    // affected as well.
    pcie_capability_clear_and_set_word_unlocked(root_port, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_RELAX_EN | PCI_EXP_DEVCTL_NOSNOOP_EN,
                                       0);
}

void quirk_huawei_pcie_sva(pci_dev* pdev)
{
    if (pdev->revision != 0x21 && pdev->revision != 0x30)
        return;
    pdev->pasid_no_tlp = true;
    // A device tree node can carry the property itself, so it is added only when there is none.
    if (!pdev->dev.of_node) {
        // The second entry stays zeroed and marks the end of the array. The property has length 0:
        // its presence alone is the value.
        property_entry properties[2] = {};
        properties[0].name = "dma-can-stall";
        properties[0].is_inline = true;
        properties[0].type = DEV_PROP_U8;
        properties[0].length = 0;
        if (device_create_managed_software_node(&pdev->dev, properties, nullptr))
            pci_warn(pdev, "could not add stall property");
    }
}

void quirk_intel_mc_errata(pci_dev* dev)
{
    // Under these two policies the function returns before it touches the register.
    if (mps_policy == PCIE_BUS_TUNE_OFF || mps_policy == PCIE_BUS_DEFAULT)
        return;
    u16 rcc;
    // A nonzero result means the read failed and rcc holds nothing usable, so the function stops
    // before it could write a wrong value back.
    if (pci_read_config_word(dev, 0x48, &rcc)) {
        pci_err(dev, "Error attempting to read the read completion coalescing register\n");
        return;
    }
    if (!(rcc & (1 << 10)))
        return;
    rcc &= u16(~(1u << 10));
    if (pci_write_config_word(dev, 0x48, rcc)) {
        pci_err(dev, "Error attempting to write the read completion coalescing register\n");
        return;
    }
    pr_info_once("Read completion coalescing disabled due to hardware erratum relating to 256B MPS\n");
}

// ---- DMA requester-ID aliases --------------------------------------------------------

void quirk_dma_func0_alias(pci_dev* dev)
{
    // Function 0 already uses this requester ID, so it needs no alias. Function 2 of slot 3 gets
    // devfn 0x18, which is slot 3, function 0.
    if (PCI_FUNC(dev->devfn) != 0)
        pci_add_dma_alias(dev, PCI_DEVFN(PCI_SLOT(dev->devfn), 0), 1);
}

void quirk_dma_func1_alias(pci_dev* dev)
{
    if (PCI_FUNC(dev->devfn) != 1)
        pci_add_dma_alias(dev, PCI_DEVFN(PCI_SLOT(dev->devfn), 1), 1);
}

void quirk_fixed_dma_alias(pci_dev* dev)
{
    // The alias is always slot 1, function 0, whatever slot the card itself sits in.
    if (dev->subsystem_vendor == 0x9005 && (dev->subsystem_device == 0x02bb || dev->subsystem_device == 0x02bc))
        pci_add_dma_alias(dev, PCI_DEVFN(1, 0), 1);
}

void quirk_mic_x200_dma_alias(pci_dev* pdev)
{
    pci_add_dma_alias(pdev, PCI_DEVFN(0x10, 0x0), 1);
    pci_add_dma_alias(pdev, PCI_DEVFN(0x11, 0x0), 1);
    pci_add_dma_alias(pdev, PCI_DEVFN(0x12, 0x3), 1);
}

void quirk_pex_vca_alias(pci_dev* pdev)
{
    const unsigned num_pci_slots = 0x20;
    // Each call adds five consecutive IDs, functions 0 to 4 of one slot, so the loop covers 160
    // IDs in all.
    for (unsigned slot = 0; slot < num_pci_slots; slot++)
        pci_add_dma_alias(pdev, PCI_DEVFN(slot, 0x0), 5);
}

void quirk_plx_ntb_dma_alias(pci_dev* pdev)
{
    pci_info(pdev, "Setting PLX NTB proxy ID aliases\n");
    // Starting at 0, 256 entries cover every devfn on the bus, 0x00 to 0xff.
    pci_add_dma_alias(pdev, 0, 256);
}

void quirk_use_pcie_bridge_dma_alias(pci_dev* pdev)
{
    // Picks out a bridge that shows no PCIe capability although the port above it is PCIe. Such a
    // bridge is flagged so that DMA from below is looked up under the alias a PCIe-to-PCI bridge
    // would use.
    if (!pci_is_root_bus(pdev->bus) && pdev->hdr_type == PCI_HEADER_TYPE_BRIDGE && !pci_is_pcie(pdev)) {
        pci_dev* parent = pci_upstream_bridge(pdev);
        if (parent && pci_is_pcie(parent) && pci_pcie_type(parent) != PCI_EXP_TYPE_PCI_BRIDGE)
            pdev->dev_flags |= PCI_DEV_FLAGS_PCIE_BRIDGE_ALIAS;
    }
}

namespace {

// The Switchtec NTB's register layout (little-endian, in BAR 0).
constexpr u32 SWITCHTEC_PARTITION = 0x10001;
constexpr u32 SWITCHTEC_EP_MAP_LOW = 0x10004;
constexpr u32 SWITCHTEC_EP_MAP_HIGH = 0x10024;
constexpr u32 SWITCHTEC_CTRL_BASE = 0x14000;
// Partition pp has its block at 0x14000 + pp * 0x2000: partition 3 starts at 0x1a000 and its ID
// table at 0x1a400. A full table of 512 four-byte entries takes 0x800 bytes and so stays inside
// the block.
constexpr u32 SWITCHTEC_CTRL_SIZE = 0x2000;
constexpr u32 SWITCHTEC_REQ_ID_TABLE_SIZE = 0x1c;
constexpr u32 SWITCHTEC_REQ_ID_TABLE = 0x400;
constexpr u16 SWITCHTEC_MAX_TABLE = 512;

}  // namespace

// The NTB forwards the DMA of every peer partition under requester IDs the
// peers' tables name; each becomes an alias of the NTB function.
void quirk_switchtec_ntb_dma_alias(pci_dev* pdev)
{
    if (pci_enable_device(pdev)) {
        pci_err(pdev, "Cannot enable Switchtec device\n");
        return;
    }
    // A length of 0 maps the whole BAR.
    void __iomem* mmio = pci_iomap(pdev, 0, 0);
    if (!mmio) {
        pci_disable_device(pdev);
        pci_err(pdev, "Cannot iomap Switchtec device\n");
        return;
    }
    pci_info(pdev, "Setting Switchtec proxy ID aliases\n");
    u8 partition = in_8(reg8(mmio, SWITCHTEC_PARTITION));
    u64 partition_map = in_le32(reg32(mmio, SWITCHTEC_EP_MAP_LOW));
    partition_map |= u64(in_le32(reg32(mmio, SWITCHTEC_EP_MAP_HIGH))) << 32;
    // Takes the NTB's own partition out of the map, so that the loop visits only peers; partition
    // 2 clears bit 2. The test keeps the shift below 64, beyond which it would be undefined.
    if (partition < 64)
        partition_map &= ~(u64(1) << partition);
    for (unsigned pp = 0; pp < 64; pp++) {
        if (!(partition_map & (u64(1) << pp)))
            continue;
        u32 block = SWITCHTEC_CTRL_BASE + pp * SWITCHTEC_CTRL_SIZE;
        u16 table_sz = in_le16(reg16(mmio, block + SWITCHTEC_REQ_ID_TABLE_SIZE));
        // An empty table skips this peer alone; the remaining partitions are still handled.
        if (!table_sz) {
            pci_warn(pdev, "Partition %d table_sz 0\n", pp);
            continue;
        }
        // Bounds the reads below to the table. A read of all ones gives 65535 and is refused here
        // too.
        if (table_sz > SWITCHTEC_MAX_TABLE) {
            pci_warn(pdev, "Invalid Switchtec partition %d table_sz %d\n", pp, table_sz);
            continue;
        }
        for (u16 te = 0; te < table_sz; te++) {
            u32 rid_entry = in_le32(reg32(mmio, block + SWITCHTEC_REQ_ID_TABLE + te * 4u));
            // The devfn sits in bits 1 to 8 of the entry. 0x31 gives 0x18, slot 3, function 0; the
            // bits above are dropped.
            u8 devfn = u8((rid_entry >> 1) & 0xff);
            pci_add_dma_alias(pdev, devfn, 1);
        }
    }
    // The aliases are held by the core, so the device is no longer needed and can be unmapped and
    // disabled.
    pci_iounmap(pdev, mmio);
    pci_disable_device(pdev);
}

// ---- Firmware leftovers cleared in device registers --------------------------------

void quirk_e100_interrupt(pci_dev* dev)
{
    switch (dev->device) {
    case 0x1029:
    case 0x1030 ... 0x1034:
    case 0x1038 ... 0x103e:
    case 0x1050 ... 0x1057:
    case 0x1059:
    case 0x1064 ... 0x106b:
    case 0x1091 ... 0x1095:
    case 0x1209:
    case 0x1229:
    case 0x2449:
    case 0x2459:
    case 0x245d:
    case 0x27dc:
        break;
    default:
        return;
    }
    // Only a device whose registers are reachable: memory decoding on, an
    // address in BAR 0, and in D0.
    u16 command;
    pci_read_config_word(dev, PCI_COMMAND, &command);
    if (!(command & PCI_COMMAND_MEMORY) || !pci_resource_start(dev, 0))
        return;
    // A device without the power management capability has no state register to read, so the D0
    // check is skipped.
    if (dev->pm_cap) {
        u16 pmcsr;
        pci_read_config_word(dev, u16(dev->pm_cap + PCI_PM_CTRL), &pmcsr);
        if ((pmcsr & PCI_PM_CTRL_STATE_MASK) != PCI_D0)
            return;
    }
    void __iomem* csr = pci_iomap(dev, 0, 8);
    if (!csr) {
        pci_warn(dev, "Can't map e100 registers\n");
        return;
    }
    // Zero in this byte means interrupts are enabled, and writing 1 masks them. Any other value is
    // left alone. The 8-byte mapping covers offset 3.
    u8 cmd_hi = in_8(reg8(csr, 3));
    if (cmd_hi == 0) {
        pci_warn(dev, "Firmware left e100 interrupts enabled; disabling\n");
        out_8(reg8(csr, 3), 1);
    }
    pci_iounmap(dev, csr);
}

void disable_igfx_irq(pci_dev* dev)
{
    void __iomem* regs = pci_iomap(dev, 0, 0);
    if (!regs) {
        pci_warn(dev, "igfx quirk: Can't iomap PCI device\n");
        return;
    }
    // The register is written only when some interrupt is enabled, so a device left quiet is not
    // touched.
    if (in_le32(reg32(regs, 0x4400c))) {
        pci_warn(dev, "BIOS left Intel GPU interrupts enabled; disabling\n");
        out_le32(reg32(regs, 0x4400c), 0);
    }
    pci_iounmap(dev, regs);
}

void quirk_reset_lenovo_thinkpad_p50_nvgpu(pci_dev* pdev)
{
    if (pdev->subsystem_vendor != 0x17aa || pdev->subsystem_device != 0x222e)
        return;
    // Checked before the device is enabled, so this return has nothing to undo. Without a way to
    // reset the GPU, looking at its state would serve no purpose.
    if (!pci_reset_supported(pdev))
        return;
    if (pci_enable_device_mem(pdev))
        return;
    // 0x23000 bytes are enough to reach the register at 0x2240c.
    void __iomem* map = pci_iomap(pdev, 0, 0x23000);
    if (!map) {
        pci_err(pdev, "Can't map MMIO space\n");
    } else {
        if (in_le32(reg32(map, 0x2240c)) & 0x2) {
            pci_info(pdev, "[Firmware Bug]: GPU left initialized by EFI, resetting\n");
            int ret = pci_reset_bus(pdev);
            if (ret < 0)
                pci_err(pdev, "Failed to reset GPU: %d\n", ret);
        }
        pci_iounmap(pdev, map);
    }
    // Reached on a failed mapping and on a failed reset as well, so the enable above is always
    // balanced.
    pci_disable_device(pdev);
}

}  // namespace orvek
