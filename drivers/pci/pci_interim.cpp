// TODO(interim): the steps of a device's life that other PCI code owns,
// as the least enumeration, enabling, power management and resets need of
// them until that code exists: no device-specific way of turning ACS
// redirection off is known; a link that failed to train is not retrained,
// and no device has a reset of its own.
// See <orvek/pci.h>.
#include "pci.h"

#include <orvek/errno.h>
#include <orvek/printk.h>

namespace orvek {

int pci_dev_specific_disable_acs_redir(pci_dev*) { return -ENOTTY; }
int pcie_failed_link_retrain(pci_dev*) { return -ENOTTY; }
int pci_dev_specific_reset(pci_dev*, bool) { return -ENOTTY; }

int pci_idt_bus_quirk(pci_bus* bus, int devfn, u32* l, int timeout)
{
    return pci_bus_generic_read_dev_vendor_id(bus, devfn, l, timeout);
}

}  // namespace orvek
