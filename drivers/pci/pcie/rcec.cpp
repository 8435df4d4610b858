// Root-complex event collectors: the devices of the collector's own bus
// named in its association bitmap, and with version 2 of the capability a
// range of further buses, whose integrated endpoints report to it.
#include "portdrv.h"

#include <orvek/printk.h>
#include <orvek/slab.h>

namespace orvek {

struct rcec_range {
    u8 nextbusn;
    u8 lastbusn;
    u32 assoc_bitmap;  // device numbers on the collector's bus
};

namespace {

constexpr int PCI_RCEC_BITMAP = 4;
constexpr int PCI_RCEC_BUSN = 8;

bool rcec_assoc_rciep(pci_dev* rcec, pci_dev* rciep)
{
    // Devices on other buses lie in the collector's range.
    if (rcec->bus->number != rciep->bus->number)
        return true;
    return (rcec->rcec_info->assoc_bitmap >> PCI_SLOT(rciep->devfn)) & 1;
}

int link_rcec_helper(pci_dev* dev, void* data)
{
    auto* rcec = static_cast<pci_dev*>(data);
    if (pci_pcie_type(dev) == PCI_EXP_TYPE_RC_END && rcec_assoc_rciep(rcec, dev))
        dev->rcec = rcec;
    return 0;
}

}  // namespace

void pcie_link_rcec(pci_dev* rcec)
{
    rcec_range* rinfo = rcec->rcec_info;
    if (!rinfo)
        return;
    pci_walk_bus(rcec->bus, link_rcec_helper, rcec);
    if (rinfo->nextbusn == 0xff && rinfo->lastbusn == 0)
        return;
    for (unsigned busn = rinfo->nextbusn; busn <= rinfo->lastbusn; busn++) {
        if (busn == rcec->bus->number)
            continue;
        pci_bus* bus = pci_find_bus(pci_domain_nr(rcec->bus), int(busn));
        if (bus)
            pci_walk_bus(bus, link_rcec_helper, rcec);
    }
}

void pci_rcec_init(pci_dev* dev)
{
    if (pci_pcie_type(dev) != PCI_EXP_TYPE_RC_EC)
        return;
    u16 rcec = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_RCEC);
    if (!rcec)
        return;
    auto* rinfo = static_cast<rcec_range*>(kzalloc(sizeof(rcec_range), GFP_KERNEL));
    if (!rinfo)
        return;
    dev->rcec_info = rinfo;
    pci_read_config_dword(dev, rcec + PCI_RCEC_BITMAP, &rinfo->assoc_bitmap);
    u32 hdr;
    pci_read_config_dword(dev, rcec, &hdr);
    if (((hdr >> 16) & 0xf) >= 2) {
        u32 busn;
        pci_read_config_dword(dev, rcec + PCI_RCEC_BUSN, &busn);
        rinfo->nextbusn = u8(busn >> 8);
        rinfo->lastbusn = u8(busn >> 16);
    } else {
        rinfo->nextbusn = 0xff;
        rinfo->lastbusn = 0;
    }
}

void pci_rcec_exit(pci_dev* dev)
{
    kfree(dev->rcec_info);
    dev->rcec_info = nullptr;
}

}  // namespace orvek
