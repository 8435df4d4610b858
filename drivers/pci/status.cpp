// A function's state as drivers ask for it: whether it still answers, the
// error bits of its Status register, parity checking and hot-plug events.
#include "pci.h"

#include <orvek/export.h>

namespace orvek {

bool pci_device_is_present(pci_dev* pdev)
{
    if (pci_dev_is_disconnected(pdev))
        return false;
    u32 v;
    return pci_bus_read_dev_vendor_id(pdev->bus, int(pdev->devfn), &v, 0);
}

int pci_status_get_and_clear_errors(pci_dev* pdev)
{
    u16 status;
    if (pci_read_config_word(pdev, PCI_STATUS, &status) != PCIBIOS_SUCCESSFUL)
        return -EIO;
    status &= PCI_STATUS_ERROR_BITS;
    // The error bits are cleared by writing ones.
    if (status)
        pci_write_config_word(pdev, PCI_STATUS, status);
    return status;
}

void pci_disable_parity(pci_dev* dev)
{
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (cmd & PCI_COMMAND_PARITY)
        pci_write_config_word(dev, PCI_COMMAND, u16(cmd & ~PCI_COMMAND_PARITY));
}

void pci_ignore_hotplug(pci_dev* dev)
{
    dev->ignore_hotplug = true;
    // The bridge above reports the slot's events.
    if (pci_dev* bridge = dev->bus->self)
        bridge->ignore_hotplug = true;
}

void pci_fixup_cardbus(pci_bus*) {}

EXPORT_SYMBOL_GPL(pci_device_is_present);
EXPORT_SYMBOL_GPL(pci_status_get_and_clear_errors);
EXPORT_SYMBOL_GPL(pci_ignore_hotplug);

}  // namespace orvek
