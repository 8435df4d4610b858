// Set-up steps enumeration runs for each new function: resources fixed by
// Enhanced Allocation, MSI and MSI-X left off, ARI forwarding on the port
// above, the ACS capability (its redirection cleared on request), and the
// DMA aliases quirks add.
#include "pci.h"

#include <orvek/bitmap.h>
#include <orvek/export.h>
#include <orvek/once.h>
#include <orvek/printk.h>

namespace orvek {

namespace {

// ---- Enhanced Allocation ------------------------------------------------------------

resource* pci_ea_get_resource(pci_dev* dev, u8 bei, u8 prop)
{
    // The indicator doubles as the index into the resource array for the six BARs. Other
    // properties, such as those of virtual functions, get no BAR resource here and the caller
    // reports the entry as unsupported.
    if (bei <= PCI_EA_BEI_BAR5 && prop <= PCI_EA_P_IO)
        return &dev->resource[bei];
    if (bei == PCI_EA_BEI_ROM)
        return &dev->resource[PCI_ROM_RESOURCE];
    return nullptr;
}

// Returns 0 for a property it does not support. That cannot be mistaken for a result, since every
// supported one carries the two fixed flags.
unsigned long pci_ea_flags(u8 prop)
{
    unsigned long flags = IORESOURCE_PCI_FIXED | IORESOURCE_PCI_EA_BEI;
    switch (prop) {
    case PCI_EA_P_MEM:
    case PCI_EA_P_VF_MEM:
        return flags | IORESOURCE_MEM;
    case PCI_EA_P_MEM_PREFETCH:
    case PCI_EA_P_VF_MEM_PREFETCH:
        return flags | IORESOURCE_MEM | IORESOURCE_PREFETCH;
    case PCI_EA_P_IO:
        return flags | IORESOURCE_IO;
    default:
        return 0;
    }
}

// Reads one entry at offset; the offset of the next (by the entry's own
// size, whatever happens).
int pci_ea_read(pci_dev* dev, int offset)
{
    int ent_offset = offset;
    u32 dw0;
    pci_read_config_dword(dev, ent_offset, &dw0);
    ent_offset += 4;
    // The size field counts the dwords after the first: 2 means (2 + 1) << 2 = 12 bytes, for the
    // header, base and maximum offset.
    int ent_size = int(((dw0 & PCI_EA_ES) + 1) << 2);
    if (!(dw0 & PCI_EA_ENABLE))
        return offset + ent_size;

    u8 bei = u8((dw0 & PCI_EA_BEI) >> 4);
    u8 prop = u8((dw0 & PCI_EA_PP) >> 8);
    // A property in the reserved range falls back to the secondary one.
    if (prop > PCI_EA_P_BRIDGE_IO && prop < PCI_EA_P_MEM_RESERVED)
        prop = u8((dw0 & PCI_EA_SP) >> 16);
    // Tested after the fallback, so an entry is skipped without a message only when neither
    // property is usable.
    if (prop > PCI_EA_P_BRIDGE_IO)
        return offset + ent_size;

    resource* res = pci_ea_get_resource(dev, bei, prop);
    if (!res) {
        pci_err(dev, "Unsupported EA entry BEI: %u\n", bei);
        return offset + ent_size;
    }
    unsigned long flags = pci_ea_flags(prop);
    if (!flags) {
        pci_err(dev, "Unsupported EA properties: %#x\n", prop);
        return offset + ent_size;
    }

    u32 base, max_offset;
    pci_read_config_dword(dev, ent_offset, &base);
    // The low bits of the base dword are flags, among them the 64-bit mark tested below, and must
    // not reach the address.
    resource_size_t start = base & PCI_EA_FIELD_MASK;
    ent_offset += 4;
    pci_read_config_dword(dev, ent_offset, &max_offset);
    ent_offset += 4;
    // Resources are 32 bits wide: a non-zero upper half cannot be held.
    if (base & PCI_EA_IS_64) {
        u32 base_upper;
        pci_read_config_dword(dev, ent_offset, &base_upper);
        ent_offset += 4;
        flags |= IORESOURCE_MEM_64;
        // Leaving here is harmless to the resource, which is not written until every check has
        // passed.
        if (base_upper)
            return offset + ent_size;
    }
    // The field gives the last offset, not a length, and its low two bits are not part of it, so
    // they are filled in: base 0x90000000 with 0xffffc ends at 0x900fffff.
    resource_size_t end = start + (max_offset | 0x03);
    if (max_offset & PCI_EA_IS_64) {
        u32 max_offset_upper;
        pci_read_config_dword(dev, ent_offset, &max_offset_upper);
        ent_offset += 4;
        flags |= IORESOURCE_MEM_64;
        if (max_offset_upper)
            return offset + ent_size;
    }
    // Catches a sum that wraps in 32 bits: 0xfffff000 + 0x1fff gives 0xfff, below the start.
    if (end < start) {
        pci_err(dev, "EA Entry crosses address boundary\n");
        return offset + ent_size;
    }
    // The 64-bit marks decide how many dwords were read, and the header must agree. With both
    // upper halves present that is 5 dwords, 20 bytes, so a size field of 4.
    if (ent_size != ent_offset - offset) {
        pci_err(dev, "EA Entry Size (%d) does not match length read (%d)\n", ent_size, ent_offset - offset);
        return offset + ent_size;
    }
    // From here the entry replaces whatever the resource held. The EA and fixed flags set above
    // mark the range as one not to be moved.
    res->name = pci_name(dev);
    res->start = start;
    res->end = end;
    res->flags = flags;
    pci_info(dev, "%s %pR: from Enhanced Allocation, properties %#02x\n",
             pci_resource_name(dev, unsigned(res - dev->resource)), res, prop);
    return offset + ent_size;
}

}  // namespace

void pci_ea_init(pci_dev* dev)
{
    int ea = pci_find_capability(dev, PCI_CAP_ID_EA);
    if (!ea)
        return;
    u8 num_ent;
    pci_bus_read_config_byte(dev->bus, dev->devfn, ea + PCI_EA_NUM_ENT, &num_ent);
    num_ent &= PCI_EA_NUM_ENT_MASK;
    // A bridge's first entry follows its bus-number dword.
    int offset = ea + PCI_EA_FIRST_ENT + (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE ? 4 : 0);
    // Entries differ in length, so each can be found only through the one before it. This is why
    // pci_ea_read returns the next offset even for entries it rejects.
    for (unsigned i = 0; i < num_ent; ++i)
        offset = pci_ea_read(dev, offset);
}

// ---- MSI and MSI-X --------------------------------------------------------------------

// Firmware may leave message interrupts on; this system never uses them.
void pci_msi_init(pci_dev* dev)
{
    dev->msi_cap = pci_find_capability(dev, PCI_CAP_ID_MSI);
    if (!dev->msi_cap)
        return;
    u16 ctrl;
    pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &ctrl);
    if (ctrl & PCI_MSI_FLAGS_ENABLE)
        pci_write_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, u16(ctrl & ~PCI_MSI_FLAGS_ENABLE));
    // ctrl still holds the value read before the write, which changed only the enable bit.
    if (!(ctrl & PCI_MSI_FLAGS_64BIT))
        dev->no_64bit_msi = true;
}

void pci_msix_init(pci_dev* dev)
{
    dev->msix_cap = pci_find_capability(dev, PCI_CAP_ID_MSIX);
    if (!dev->msix_cap)
        return;
    u16 ctrl;
    pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &ctrl);
    if (ctrl & PCI_MSIX_FLAGS_ENABLE)
        pci_write_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, u16(ctrl & ~PCI_MSIX_FLAGS_ENABLE));
}

// ---- ARI, ACS and DMA aliases ----------------------------------------------------------

void pci_configure_ari(pci_dev* dev)
{
    // Function 0 alone decides for the port above, so the other functions leave its setting as it
    // is.
    if (pcie_ari_disabled || !pci_is_pcie(dev) || dev->devfn)
        return;
    pci_dev* bridge = dev->bus->self;
    if (!bridge)
        return;
    u32 cap;
    pcie_capability_read_dword(bridge, PCI_EXP_DEVCAP2, &cap);
    if (!(cap & PCI_EXP_DEVCAP2_ARI))
        return;
    // Forwarding is switched off as well as on, so that a setting left from before does not
    // outlive a device without ARI. ari_enabled follows the register in both cases.
    if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI)) {
        pcie_capability_clear_and_set_word_unlocked(bridge, PCI_EXP_DEVCTL2, 0, PCI_EXP_DEVCTL2_ARI);
        bridge->ari_enabled = true;
    } else {
        pcie_capability_clear_and_set_word_unlocked(bridge, PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI, 0);
        bridge->ari_enabled = false;
    }
}

void pci_disable_acs_redir(pci_dev* dev)
{
    if (!disable_acs_redir_param)
        return;
    int ret = 0;
    const char* p = disable_acs_redir_param;
    while (*p) {
        // Tries one pattern and moves p past it: 1 is a match, 0 no match, and a negative result a
        // pattern that cannot be parsed, which ends the scan.
        ret = pci_dev_str_match(dev, p, &p);
        if (ret < 0) {
            pr_info_once("PCI: Can't parse disable_acs_redir parameter: %s\n", disable_acs_redir_param);
            break;
        }
        if (ret == 1)
            break;
        // Patterns are separated by a semicolon or a comma. Anything else, including the end of
        // the string, stops the search with ret still 0.
        if (*p != ';' && *p != ',')
            break;
        p++;
    }
    if (ret != 1)
        return;
    // A result of 0 means that a device-specific handler has done the work. Any refusal falls
    // through to the standard ACS control register.
    if (!pci_dev_specific_disable_acs_redir(dev))
        return;
    int pos = dev->acs_cap;
    if (!pos) {
        pci_warn(dev, "cannot disable ACS redirect for this hardware as it does not have ACS capabilities\n");
        return;
    }
    u16 ctrl;
    pci_read_config_word(dev, pos + PCI_ACS_CTRL, &ctrl);
    ctrl &= u16(~(PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_EC));
    pci_write_config_word(dev, pos + PCI_ACS_CTRL, ctrl);
    pci_info(dev, "disabled ACS redirect\n");
}

void pci_acs_init(pci_dev* dev)
{
    // The offset must be stored first: both the standard path and the device-specific handlers
    // take it from acs_cap.
    dev->acs_cap = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ACS);
    pci_disable_acs_redir(dev);
}

void pci_add_dma_alias(pci_dev* dev, unsigned int devfn_from, unsigned int nr_devfns)
{
    // Cuts the range at the last function number of the bus: with 256 numbers, 16 from 0xf8 become
    // 8, ending at 0xff. devfn_from must itself be below MAX_NR_DEVFNS for the subtraction to
    // hold.
    nr_devfns = min(nr_devfns, MAX_NR_DEVFNS - devfn_from);
    unsigned int devfn_to = devfn_from + nr_devfns - 1;
    // Allocated with the first alias and kept, so later calls add their bits to the same mask. If
    // allocation fails the alias is dropped with a warning.
    if (!dev->dma_alias_mask)
        dev->dma_alias_mask = bitmap_zalloc(MAX_NR_DEVFNS, GFP_KERNEL);
    if (!dev->dma_alias_mask) {
        pci_warn(dev, "Unable to allocate DMA alias mask\n");
        return;
    }
    bitmap_set(dev->dma_alias_mask, devfn_from, nr_devfns);
    // A count of 0 sets no bit and logs nothing, and devfn_to is not used then.
    if (nr_devfns == 1)
        pci_info(dev, "Enabling fixed DMA alias to %02x.%d\n", PCI_SLOT(devfn_from), PCI_FUNC(devfn_from));
    else if (nr_devfns > 1)
        pci_info(dev, "Enabling fixed DMA alias for devfn range from %02x.%d to %02x.%d\n", PCI_SLOT(devfn_from),
                 PCI_FUNC(devfn_from), PCI_SLOT(devfn_to), PCI_FUNC(devfn_to));
}

EXPORT_SYMBOL_GPL(pci_add_dma_alias);

}  // namespace orvek
