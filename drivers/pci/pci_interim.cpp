// TODO(interim): the steps of a device's life that other PCI code owns,
// as the least enumeration needs of them until that code exists: no
// capability save buffers, power management, VPD, error reporting, event
// collectors or reset methods are set up, and no device-specific way of
// turning ACS redirection off is known; no sysfs or /proc files are made;
// ASPM, bridge D3 and PME are left alone; a bridge is not enabled again
// after its windows change and its secondary bus is never reset. See
// <orvek/pci.h>.
#include "pci.h"

#include <orvek/errno.h>
#include <orvek/printk.h>

namespace orvek {

void pci_allocate_cap_save_buffers(pci_dev*) {}
void pci_pm_init(pci_dev*) {}
void pci_vpd_init(pci_dev*) {}
void pci_aer_init(pci_dev*) {}
void pci_rcec_init(pci_dev*) {}
void pci_init_reset_methods(pci_dev*) {}
int pci_dev_specific_disable_acs_redir(pci_dev*) { return -ENOTTY; }
void pci_create_legacy_files(pci_bus*) {}
void pci_remove_legacy_files(pci_bus*) {}
void pci_device_added_files(pci_dev*) {}
void pci_device_removed_files(pci_dev*) {}
void pcie_aspm_init_link_state(pci_dev*) {}
void pcie_aspm_exit_link_state(pci_dev*) {}
void pci_bridge_d3_update(pci_dev*) {}
void pci_pme_active(pci_dev*, bool) {}
void pci_reassigndev_resource_alignment(pci_dev*) {}
void pcie_failed_link_retrain(pci_dev*) {}

int pci_idt_bus_quirk(pci_bus* bus, int devfn, u32* l, int timeout)
{
    return pci_bus_generic_read_dev_vendor_id(bus, devfn, l, timeout);
}

// Enabling a bridge again after its windows changed, and making it a bus
// master, count on the device enabling code: until it exists the bridge
// keeps the decoding the assignment turned on.
int pci_reenable_device(pci_dev*) { return 0; }
void pci_set_master(pci_dev* dev)
{
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (!(cmd & PCI_COMMAND_MASTER))
        pci_write_config_word(dev, PCI_COMMAND, u16(cmd | PCI_COMMAND_MASTER));
}

void pci_reset_secondary_bus(pci_dev*) {}

}  // namespace orvek
