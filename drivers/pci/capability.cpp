// Finding capabilities in configuration space (bounded walks, so that a
// looping list ends), the payload and read-request sizes of a PCIe device,
// and the MSI and MSI-X capabilities' reset at set-up.
#include "pci.h"

#include <orvek/bitops.h>
#include <orvek/export.h>
#include <orvek/printk.h>

namespace orvek {

namespace {

// Bounds a walk of the capability list. Entries sit on dword boundaries from 0x40 up to 0xff,
// which gives 48 possible places, so a list without a loop is always read to its end.
constexpr int PCI_FIND_CAP_TTL = 48;

// On entry pos is the address of a pointer byte, not of an entry: the first read replaces it with
// the entry's own offset. Returns the offset of the matching entry, or 0 when the list ends or ttl
// runs out.
u8 pci_find_next_cap_ttl(pci_bus* bus, unsigned devfn, u8 pos, int cap, int* ttl)
{
    u8 id;
    u16 ent;
    pci_bus_read_config_byte(bus, devfn, pos, &pos);
    while ((*ttl)--) {
        // A next pointer of 0 ends the list, and any other value below 0x40 would lead back into
        // the standard header.
        if (pos < 0x40)
            break;
        pos &= ~3;
        // One word holds both the ID (low byte) and the next pointer (high byte): 0x5005 is ID
        // 0x05 with the next entry at 0x50.
        pci_bus_read_config_word(bus, devfn, pos, &ent);
        id = u8(ent & 0xff);
        // All ones is what reads give when no device answers, so the walk stops there.
        if (id == 0xff)
            break;
        if (id == cap)
            return pos;
        pos = u8(ent >> 8);
    }
    return 0;
}

u8 pci_find_next_cap(pci_bus* bus, unsigned devfn, u8 pos, int cap)
{
    int ttl = PCI_FIND_CAP_TTL;
    return pci_find_next_cap_ttl(bus, devfn, pos, cap, &ttl);
}

// Returns the address of the byte that points to the first entry, which depends on the header
// layout. 0 means no list, or a header type with no known place for the pointer.
u8 pci_find_cap_start(pci_bus* bus, unsigned devfn, u8 hdr_type)
{
    u16 status;
    pci_bus_read_config_word(bus, devfn, PCI_STATUS, &status);
    if (!(status & PCI_STATUS_CAP_LIST))
        return 0;
    switch (hdr_type) {
    case PCI_HEADER_TYPE_NORMAL:
    case PCI_HEADER_TYPE_BRIDGE:
        return PCI_CAPABILITY_LIST;
    case PCI_HEADER_TYPE_CARDBUS:
        return PCI_CB_CAPABILITY_LIST;
    }
    return 0;
}

}  // namespace

// For use before a pci_dev exists: the header type is read from the device, and masked because its
// top bit marks a multi-function device and would defeat the switch.
u8 pci_bus_find_capability(pci_bus* bus, unsigned devfn, int cap)
{
    u8 hdr_type;
    pci_bus_read_config_byte(bus, devfn, PCI_HEADER_TYPE, &hdr_type);
    u8 pos = pci_find_cap_start(bus, devfn, hdr_type & PCI_HEADER_TYPE_MASK);
    if (pos)
        pos = pci_find_next_cap(bus, devfn, pos, cap);
    return pos;
}

u8 pci_find_capability(pci_dev* dev, int cap)
{
    u8 pos = pci_find_cap_start(dev->bus, dev->devfn, dev->hdr_type);
    if (pos)
        pos = pci_find_next_cap(dev->bus, dev->devfn, pos, cap);
    return pos;
}

u8 pci_find_next_capability(pci_dev* dev, u8 pos, int cap)
{
    // The byte after an entry's ID is its next pointer, so the search resumes behind pos and
    // cannot find the same entry again.
    return pci_find_next_cap(dev->bus, dev->devfn, u8(pos + 1), cap);
}

u16 pci_find_next_ext_capability(pci_dev* dev, u16 start, int cap)
{
    // An extended entry takes at least 8 bytes, so with the usual sizes this allows (4096 - 256) /
    // 8 = 480 steps.
    int ttl = (PCI_CFG_SPACE_EXP_SIZE - PCI_CFG_SPACE_SIZE) / 8;
    u16 pos = start ? start : PCI_CFG_SPACE_SIZE;
    if (dev->cfg_size <= PCI_CFG_SPACE_SIZE)
        return 0;
    u32 header;
    if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
        return 0;
    // A zero first header means that there are no extended capabilities.
    if (header == 0)
        return 0;
    while (ttl-- > 0) {
        // When a search resumes, the entry at start usually has the wanted ID itself and must be
        // passed over. With start 0 the very first entry can match.
        if (int(header & 0xffff) == cap && pos != start)
            return pos;
        // The top 12 bits are the next offset, cut to a dword boundary: header 0x14010001 has ID
        // 0x0001 and leads to 0x140.
        pos = u16((header >> 20) & 0xffc);
        if (pos < PCI_CFG_SPACE_SIZE)
            break;
        if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
            break;
    }
    return 0;
}

u16 pci_find_ext_capability(pci_dev* dev, int cap) { return pci_find_next_ext_capability(dev, 0, cap); }

u16 pci_find_vsec_capability(pci_dev* dev, u16 vendor, int cap)
{
    // Vendor-specific IDs have meaning only within one vendor, so a device of another vendor is
    // never searched.
    if (vendor != dev->vendor)
        return 0;
    u16 vsec = 0;
    // Each result is the start of the next search. The dword after the entry's header carries the
    // vendor's own ID in its low half, and an entry where that read fails is passed over.
    while ((vsec = pci_find_next_ext_capability(dev, vsec, PCI_EXT_CAP_ID_VNDR))) {
        u32 header;
        if (pci_read_config_dword(dev, vsec + 4, &header) == PCIBIOS_SUCCESSFUL && int(header & 0xffff) == cap)
            return vsec;
    }
    return 0;
}

int pcie_get_mps(pci_dev* dev)
{
    u16 ctl;
    pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
    // The field is a power of two above 128 bytes: a value of 2 gives 128 << 2 = 512.
    return 128 << ((ctl & PCI_EXP_DEVCTL_PAYLOAD) >> 5);
}

int pcie_set_mps(pci_dev* dev, int mps)
{
    if (mps < 128 || mps > 4096 || (mps & (mps - 1)))
        return -EINVAL;
    // The inverse of pcie_get_mps: 512 has ffs 10, so v is 2. The check above leaves only powers
    // of two from 128 to 4096, hence v from 0 to 5.
    int v = ffs(mps) - 8;
    if (v > dev->pcie_mpss)
        return -EINVAL;
    int ret = pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_PAYLOAD, u16(v << 5));
    return pcibios_err_to_errno(ret);
}

int pcie_get_readrq(pci_dev* dev)
{
    u16 ctl;
    pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
    return 128 << ((ctl & PCI_EXP_DEVCTL_READRQ) >> 12);
}

int pcie_set_readrq(pci_dev* dev, int rq)
{
    if (rq < 128 || rq > 4096 || (rq & (rq - 1)))
        return -EINVAL;
    // In this mode a read request may not exceed the payload size, so a larger one is lowered
    // without an error: 4096 with a payload of 256 becomes 256, encoded as 1.
    if (pcie_bus_config == PCIE_BUS_PERFORMANCE) {
        int mps = pcie_get_mps(dev);
        if (mps < rq)
            rq = mps;
    }
    int v = ffs(rq) - 8;
    pci_host_bridge* bridge = pci_find_host_bridge(dev->bus);
    // Under such a bridge the present setting is a ceiling: the request may lower it or keep it,
    // but a higher value is refused before anything is written.
    if (bridge->no_inc_mrrs) {
        int max_mrrs = pcie_get_readrq(dev);
        if (rq > max_mrrs) {
            pci_info(dev, "can't set Max_Read_Request_Size to %d; max is %d\n", rq, max_mrrs);
            return -EINVAL;
        }
    }
    int ret = pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_READRQ, u16(v << 12));
    return pcibios_err_to_errno(ret);
}

void pci_bridge_reconfigure_ltr(pci_dev* dev)
{
    pci_dev* bridge = pci_upstream_bridge(dev);
    // Only a bridge already marked as part of an LTR path is touched, and the enable bit is
    // written only if it is found clear.
    if (bridge && bridge->ltr_path) {
        u16 ctl;
        pcie_capability_read_word(bridge, PCI_EXP_DEVCTL2, &ctl);
        if (!(ctl & PCI_EXP_DEVCTL2_LTR_EN))
            pcie_capability_clear_and_set_word_unlocked(bridge, PCI_EXP_DEVCTL2, 0, PCI_EXP_DEVCTL2_LTR_EN);
    }
}

unsigned char pci_bus_max_busnr(pci_bus* bus)
{
    unsigned char max = bus->number;
    // Goes down through every bus below this one. A bus without children returns its own number.
    for (pci_bus& child : list_entries<&pci_bus::node>(&bus->children)) {
        unsigned char n = pci_bus_max_busnr(&child);
        if (n > max)
            max = n;
    }
    return max;
}

void pci_msi_init(pci_dev* dev)
{
    // The offset is stored even when it is 0, so a zero msi_cap tells later code that the function
    // has no MSI.
    dev->msi_cap = pci_find_capability(dev, PCI_CAP_ID_MSI);
    if (!dev->msi_cap)
        return;
    u16 ctrl;
    pci_read_config_word(dev, dev->msi_cap + 2, &ctrl);
    if (ctrl & 0x1)
        pci_write_config_word(dev, dev->msi_cap + 2, u16(ctrl & ~0x1));
    if (!(ctrl & 0x80))
        dev->no_64bit_msi = true;
}

void pci_msix_init(pci_dev* dev)
{
    dev->msix_cap = pci_find_capability(dev, PCI_CAP_ID_MSIX);
    if (!dev->msix_cap)
        return;
    u16 ctrl;
    pci_read_config_word(dev, dev->msix_cap + 2, &ctrl);
    // The register is written only if the bit is set, and its other bits keep their values.
    if (ctrl & 0x8000)
        pci_write_config_word(dev, dev->msix_cap + 2, u16(ctrl & ~0x8000));
}

EXPORT_SYMBOL_GPL(pci_bus_find_capability);
EXPORT_SYMBOL(pci_find_capability);
EXPORT_SYMBOL_GPL(pci_find_next_capability);
EXPORT_SYMBOL_GPL(pci_find_next_ext_capability);
EXPORT_SYMBOL_GPL(pci_find_ext_capability);
EXPORT_SYMBOL_GPL(pci_find_vsec_capability);
EXPORT_SYMBOL(pcie_get_mps);
EXPORT_SYMBOL(pcie_set_mps);
EXPORT_SYMBOL(pcie_get_readrq);
EXPORT_SYMBOL(pcie_set_readrq);

}  // namespace orvek
